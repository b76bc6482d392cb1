// Search on a library the test writes through the write path into a real
// catalogue, placed by the shipped view files: the criteria evaluator, the
// Search action answered on a socket (its DIDL-Lite read back with a real
// XML parser), the criteria-to-SQL selection, and criteria meant to harm,
// each of which must end in a result or a fault with the catalogue
// untouched.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_test_support.h"
#include "cds_test_support.h"
#include "dbx_criteria.h"
#include "dbx_item.h"
#include "dbx_sort.h"
#include "kvs_views.h"
#include "upnp_cds_search.h"
#include "upnp_client_db.h"
#include "upnp_database_items.h"
#include "upnp_cds_hooks.h"
#include "upnp_ini_file_server.h"
#include "upnp_run_state.h"
#include "upnp_soap.h"
#include "upnp_stringpool.h"

namespace {

using list = std::vector<std::string>;

// The first entry of properties must be the title: SearchAnswersWhatAWalkFinds reads
// properties[0].second as the title of the track. The titles must also stay distinct, because
// walk_titles collects titles in a set and the tests use its size as a number of items. Adding a
// row changes the expected counts, which today are six audio items and nine items in all.
struct track_data {
  const char *file;
  const char *cls;
  std::vector<std::pair<int, std::string>> properties;
};

// Names that trouble quoting, LIKE patterns and XML, beside plain ones.
const track_data k_library[] = {
    {"lovesong.mp3", g_strClassTrack,
     {{DB_PROP_DC_TITLE, "Lovesong"}, {DB_PROP_UPNP_ARTIST, "The Cure"}, {DB_PROP_UPNP_GENRE, "Rock"},
      {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "9"}, {DB_PROP_DC_DATE, "1989-05-02"}, {DB_PROP_DURATION, "0:03:29.000"}}},
    {"wall.mp3", g_strClassTrack,
     {{DB_PROP_DC_TITLE, "The Wall"}, {DB_PROP_UPNP_ARTIST, "Pink Floyd"}, {DB_PROP_UPNP_GENRE, "Rock"},
      {DB_PROP_UPNP_ALBUM, "The Wall"}, {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "12"},
      {DB_PROP_DC_DATE, "1979-11-30"}, {DB_PROP_DURATION, "0:06:10.000"}}},
    {"wild.mp3", g_strClassTrack,
     {{DB_PROP_DC_TITLE, "Into the Wild"}, {DB_PROP_UPNP_ARTIST, "Guns N' Roses & Friends"},
      {DB_PROP_UPNP_GENRE, "Pop"}, {DB_PROP_UPNP_ALBUM, "Wild"}, {DB_PROP_DC_DATE, "2007-09-21"}}},
    {"pure.mp3", g_strClassTrack,
     {{DB_PROP_DC_TITLE, "100% Pure"}, {DB_PROP_UPNP_ARTIST, "Guns N Roses"}, {DB_PROP_UPNP_GENRE, "Pop"},
      {DB_PROP_UPNP_ALBUM, "Wild"}}},
    {"under.mp3", g_strClassTrack, {{DB_PROP_DC_TITLE, "under_score"}, {DB_PROP_UPNP_GENRE, "Jazz"}}},
    {"back.mp3", g_strClassTrack, {{DB_PROP_DC_TITLE, "back\\slash \"quoted\""}, {DB_PROP_UPNP_GENRE, "Jazz"}}},
    {"beach.jpg", g_strClassPhoto,
     {{DB_PROP_DC_TITLE, "Beach"}, {DB_PROP_DC_DATE, "1999-12-31T23:00:00"}, {DB_PROP_QH_AV_KEYWORDS, "sea,sun"}}},
    {"snow.jpg", g_strClassPhoto,
     {{DB_PROP_DC_TITLE, "Snow"}, {DB_PROP_DC_DATE, "2000-01-02T10:00:00"}, {DB_PROP_QH_AV_KEYWORDS, "winter"}}},
    {"film.avi", g_strClassMovie, {{DB_PROP_DC_TITLE, "Film"}, {DB_PROP_DC_DATE, "2005-06-01"}}},
};

// Each test gets a new catalogue holding k_library with the views loaded, and reads results
// through three helpers: search goes over a socket, sql_titles goes straight to the SQL selection,
// and walk_titles lists the tree without any search. Comparing the first with the last is what
// proves that a search is complete. Tests that change the budget, the client profiles or the hooks
// change state outside the fixture, so it has to be put back before the next test.
class CdsSearchTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    ASSERT_EQ(init_string_pool(), 0);
    g_server_running.store(1);
    folder_ = media_.file("library");
    upnp_file_create_path(folder_.c_str());
    share({"+A|" + folder_});
    upnp_database_read_local_sources();
    upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, "1");
    views_set_directory((std::string(ZM_RESOURCE_DIR) + "/views").c_str());
    ASSERT_EQ(views_init(), 0);
    // A fatal assertion inside add returns from add alone, so after a failed insert this loop
    // still goes on with the next track. The test is marked as failed all the same, with the name
    // of the file.
    for (const track_data &t : k_library) add(t.file, t.cls, t.properties);
  }
  void TearDown() override {
    // A test may end with its own budget still set, as the one for hostile criteria does with 2000
    // ms, so the value -1 is put back here for whatever test follows.
    upnp_cds_search_set_budget_ms(-1);
    views_release();
    views_set_directory(nullptr);
    exit_string_pool();
    g_server_running.store(0);
    upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, nullptr);
    CatalogueTest::TearDown();
  }

  // Writes one catalogue record whose path lies in folder_; it creates no media file. The
  // properties come by value because the three fixed ones are inserted at the front, and the
  // table's own row must keep its title at index 0. The object made here is released here, after
  // the catalogue call has used it.
  void add(const std::string &file, const char *cls, std::vector<std::pair<int, std::string>> properties) {
    std::string path = folder_ + "/" + file;
    properties.insert(properties.begin(), {{DB_PROP_RES, path}, {DB_PROP_UPNP_CLASS, cls}, {DB_PROP_QH_LOCATION, "1"}});
    db_object *object = zm_test::make_object(properties);
    ASSERT_EQ(upnp_database_item_add_or_update(path.c_str(), object), 0) << file;
    db_object_release(object);
  }

  struct answer {
    std::string raw;          // what the socket received
    std::string didl;         // the Result as a client reads it
    list titles;              // dc:title of every returned object, in order
    list items;               // of every returned item, its refID or else its id
    // A count of -1 means that it was not read: the socket pair failed, the answer was a fault, or
    // the Result did not parse. A test that demands total >= 0 therefore also demands a readable
    // answer. A fault of 0 means that no errorCode was found in the body.
    int returned = -1, total = -1, fault = 0;
  };

  // Returns the text between the first open marker at or after from and the next close marker. A
  // missing marker gives the same empty string as an empty element, so a count element that is
  // absent turns into 0 once atoi has read it.
  static std::string between(const std::string &text, const std::string &open, const std::string &close,
                             size_t from = 0) {
    size_t a = text.find(open, from);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = text.find(close, a);
    return b == std::string::npos ? "" : text.substr(a, b - a);
  }
  // Decodes in one pass from left to right and does not look again at what it has written, so
  // "&amp;lt;" becomes "&lt;" and not "<". That single level matters for titles which themselves
  // contain entity text, such as "R&amp;B". Anything outside the five named entities, numeric
  // references included, is copied as it stands.
  static std::string unescape(const std::string &s) {
    const std::pair<const char *, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
      bool done = false;
      for (const auto &e : entities)
        if (s.compare(i, strlen(e.first), e.first) == 0) {
          out += e.second;
          i += strlen(e.first);
          done = true;
          break;
        }
      if (!done) out += s[i++];
    }
    return out;
  }
  // The body of a response, its chunks joined.
  static std::string body_of(const std::string &response) {
    // The blank line ends the headers; without one there is no body and the result is empty. An
    // answer that is not chunked is returned as it is, so callers need not know which form a
    // client profile selected.
    size_t at = response.find("\r\n\r\n");
    if (at == std::string::npos) return "";
    std::string body = response.substr(at + 4);
    if (response.find("Transfer-Encoding: chunked") == std::string::npos) return body;
    std::string joined;
    for (size_t p = 0; p < body.size();) {
      size_t eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      // The chunk size is hexadecimal, and strtoul stops at the first character that is no hex
      // digit. A size of 0 marks the last chunk and ends the loop.
      size_t n = strtoul(body.substr(p, eol - p).c_str(), nullptr, 16);
      if (n == 0) break;
      joined += body.substr(eol + 2, n);
      // Steps over the line end after the size, the data, and the line end after the data. For
      // "5\r\nhello\r\n0\r\n\r\n" eol is 1 and n is 5, so p becomes 1 + 2 + 5 + 2 = 10, which is
      // the "0" of the last chunk.
      p = eol + 2 + n + 2;
    }
    return joined;
  }

  // Runs Search on one end of a socket pair; a thread reads the other end
  // while the answer is written.
  static answer search(const char *container, std::string criteria, const char *sort = "", int32_t start = 0,
                       int32_t count = 0, const char *filter = "*", int client = 1) {
    answer a;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return a;
    // The action writes its whole answer before it returns, and a socket buffer holds only a
    // limited amount. Without a reader running at the same time, a large answer would block the
    // write for good. The thread alone touches a.raw until join, so the calling thread may read it
    // only after that.
    std::thread reader([&] {
      char buffer[65536];
      for (int i = 0; i < 100000; ++i) {
        ssize_t n = read(ends[1], buffer, sizeof buffer);
        if (n <= 0) break;
        a.raw.append(buffer, static_cast<size_t>(n));
      }
    });
    // The client number selects the profile that shapes the answer; ClientProfilesShapeTheAnswer
    // loads profiles for the numbers it passes here.
    HTTP_request request = zm_test::make_request(client);
    request.socket = ends[0];
    snprintf(request.header, sizeof request.header,
             "POST /ContentDirectory/Control HTTP/1.1\r\nHOST: 127.0.0.1\r\n"
             "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Search\"\r\n\r\n");
    // The action gets its own writable copy of the criteria. A vector adds no terminator by
    // itself, hence the null pushed at the end.
    std::vector<char> text(criteria.begin(), criteria.end());
    text.push_back('\0');
    upnp_cds_search(&request, container, text.data(), filter, start, count, sort);
    // Ends the stream for the reader, whose read then returns 0 and lets the thread finish. The
    // order is fixed: without the shutdown join would wait on a read that gets no end of file, and
    // closing ends[1] before join would take the descriptor away from a thread still using it.
    shutdown(ends[0], SHUT_WR);
    reader.join();
    close(ends[0]);
    close(ends[1]);
    std::string body = body_of(a.raw);
    // A fault carries no Result, so its code is looked for first and the rest of the parsing is
    // skipped. The titles stay empty and the counts stay at -1.
    std::string fault = between(body, "<errorCode>", "</errorCode>");
    if (!fault.empty()) {
      a.fault = atoi(fault.c_str());
      return a;
    }
    // parse_answer puts "OK\n" in front of the DIDL-Lite text when the parser accepts the answer.
    // Any other outcome is kept in didl behind a marker, so that the tests which print didl on
    // failure show why nothing was read.
    std::string parsed = zm_test::parse_answer(body, true);
    if (parsed.compare(0, 3, "OK\n") != 0) {
      a.didl = "<unparsable> " + parsed;
      return a;
    }
    a.didl = parsed.substr(3);
    a.returned = atoi(between(body, "<NumberReturned>", "</NumberReturned>").c_str());
    a.total = atoi(between(body, "<TotalMatches>", "</TotalMatches>").c_str());
    // Titles of containers are collected along with those of items, so this list can be longer
    // than items. The ++at moves one character into the tag just handled, which keeps find from
    // returning the same tag again. The text in didl is still escaped at this point, hence
    // unescape.
    for (size_t at = 0; (at = a.didl.find("<dc:title>", at)) != std::string::npos; ++at)
      a.titles.push_back(unescape(between(a.didl, "<dc:title>", "</dc:title>", at)));
    for (size_t at = 0; (at = a.didl.find("<item ", at)) != std::string::npos; ++at) {
      // Cut at the end of the start tag, so that an attribute of a later element cannot be taken
      // for one of this item.
      std::string tag = a.didl.substr(at, a.didl.find('>', at) - at);
      // The views list one item in several containers, each time under another id but with a refID
      // to the same item. Preferring refID gives all those entries the same string, which makes a
      // repeated item show up as a duplicate in items. The leading space makes the match begin at
      // an attribute name.
      std::string ref = between(tag, " refID=\"", "\"");
      a.items.push_back(ref.empty() ? between(tag, " id=\"", "\"") : ref);
    }
    return a;
  }

  // The titles of every item of a class (prefix) met by walking the whole
  // tree from a container, each item once.
  static list walk_titles(const std::string &id, const std::string &cls) {
    // The set drops the repeats that come from an item standing in many containers, and it returns
    // the titles in byte order. Its size equals the number of items only as long as no two items
    // share a title.
    std::set<std::string> seen;
    std::vector<std::string> pending{id};
    // Walks breadth first through a list that grows while it is read, so it is indexed rather than
    // iterated: push_back may move the elements. Containers are not checked for having been met
    // before; the limit of 10000 is what ends the walk if the tree should loop.
    for (size_t n = 0; n < pending.size() && n < 10000; ++n) {
      db_object *container = views_read_object(nullptr, pending[n].c_str());
      int32_t count = db_object_get_numprop(container, DB_PROP_CHILD_COUNT, 0);
      for (int32_t i = 0; i < count; ++i) {
        db_object *child = views_read_child(nullptr, container, static_cast<uint32_t>(i));
        if (db_object_is_container(child))
          pending.push_back(zm_test::prop(child, DB_PROP_ID));
        else if (zm_test::prop(child, DB_PROP_UPNP_CLASS).compare(0, cls.size(), cls) == 0)
          seen.insert(zm_test::prop(child, DB_PROP_DC_TITLE));
        db_object_release(child);
      }
      db_object_release(container);
    }
    return list(seen.begin(), seen.end());
  }

  // Titles of the records that the SQL selection returns, in its order.
  static list sql_titles(const char *criteria, const char *sort, int *rc) {
    // The selection hands back record numbers in an array that the caller frees with
    // upnp_free_impl. On an error items stays null and count 0, so the loop does nothing, the
    // title list is empty and the caller judges by rc.
    int32_t *items = nullptr;
    uint32_t count = 0;
    *rc = dbx_search_items_impl(criteria, sort, 0, &items, &count);
    list titles;
    for (uint32_t i = 0; i < count; ++i) {
      db_object *item = upnp_database_item_get_by_record(items[i]);
      titles.push_back(zm_test::prop(item, DB_PROP_DC_TITLE));
      db_object_release(item);
    }
    if (items) upnp_free_impl(items);
    return titles;
  }

  // Sorts by bytes: digits, then capitals, then small letters, so "100% Pure" comes before "Into
  // the Wild" and that before "back\slash". Expected lists that are compared with this result must
  // be written in the same order.
  static list sorted(list l) {
    std::sort(l.begin(), l.end());
    return l;
  }

  std::string folder_;
};

TEST_F(CdsSearchTest, EvaluatorComparesOneObjectAsClientsExpect) {
  // Each value sits close to a border in the cases below: track number 12 against 10, a date one
  // hour before 2000, a duration just over five minutes, and a title that contains "song" but does
  // not begin with it.
  db_object *song = zm_test::make_object({{DB_PROP_UPNP_CLASS, g_strClassTrack},
                                          {DB_PROP_DC_TITLE, "Lovesong"},
                                          {DB_PROP_UPNP_GENRE, "Rock"},
                                          {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "12"},
                                          {DB_PROP_DURATION, "0:06:10.000"},
                                          {DB_PROP_DC_DATE, "1999-12-31T23:00:00"}});
  // The missing album is deliberate: it compares equal to "Unknown" and still counts as not
  // existing. The keywords mix upper and lower case, so that "sun" has to match "Sun" while "su",
  // only a part of it, must not.
  db_object *photo = zm_test::make_object({{DB_PROP_UPNP_CLASS, g_strClassPhoto},
                                           {DB_PROP_DC_TITLE, "The Wall"},
                                           {DB_PROP_REF_ID, "I12"},
                                           {DB_PROP_QH_AV_KEYWORDS, "sea,Sun"}});
  db_object *online = zm_test::make_object(
      {{DB_PROP_UPNP_CLASS, "object.item.audioItem.online.musicTrack"}, {DB_PROP_DC_TITLE, "Stream"}});
  // Expected is 1 for a match, 0 for none and -1 for criteria that cannot be read; an empty string
  // gives 0 and "*" gives 1. The case that tells the binding order apart is the third under "and":
  // title Lovesong is true, so true or (false and false) gives 1, whereas reading from left to
  // right would give (true or false) and false, which is 0.
  struct Case {
    int line;
    const db_object *object;
    const char *criteria;
    int expected;
  } cases[] = {
      {__LINE__, song, "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"love\"", 1},
      {__LINE__, photo, "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"love\"", 0},
      {__LINE__, photo, "dc:title contains \"^the\"", 1},
      {__LINE__, song, "dc:title contains \"^song\"", 0},
      {__LINE__, song, "upnp:originalTrackNumber >= 10", 1},
      {__LINE__, song, "upnp:originalTrackNumber < 10", 0},
      {__LINE__, song, "dc:date < \"2000-01-01\"", 1},
      {__LINE__, song, "dc:date >= \"2000-01-01\"", 0},
      {__LINE__, song, "res@duration > \"0:05:00\"", 1},
      {__LINE__, photo, "upnp:album = \"Unknown\"", 1},
      {__LINE__, photo, "upnp:album exists false", 1},
      {__LINE__, photo, "upnp:album exists true", 0},
      // "and" binds first; parentheses change that.
      {__LINE__, song, "dc:title = \"x\" or dc:title = \"Lovesong\" and upnp:genre = Pop", 0},
      {__LINE__, song, "(dc:title = \"x\" or dc:title = \"Lovesong\") and upnp:genre = Rock", 1},
      {__LINE__, song, "dc:title = \"Lovesong\" or dc:title = \"x\" and upnp:genre = Pop", 1},
      {__LINE__, song, "*", 1},
      // An item's own record is no reference; online items search as the
      // class they stand for; keywords are compared whole.
      {__LINE__, photo, "@refID exists false", 1},
      {__LINE__, online, "upnp:class = \"object.item.audioItem.musicTrack\"", 1},
      {__LINE__, photo, "qh:avKeywords has \"sun\"", 1},
      {__LINE__, photo, "qh:avKeywords has \"su\"", 0},
      {__LINE__, song, "dc:foo = \"x\"", -1},
      {__LINE__, song, "dc:title = \"x\")", -1},
      {__LINE__, song, "(dc:title = \"x\"", -1},
      {__LINE__, song, "and dc:title = \"x\"", -1},
      {__LINE__, song, "dc:title \"x\"", -1},
      {__LINE__, song, "", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(item_meets_search_criteria(c.object, c.criteria), c.expected) << "line " << c.line;
  db_object_release(song);
  db_object_release(photo);
  db_object_release(online);
}

TEST_F(CdsSearchTest, SearchAnswersWhatAWalkFinds) {
  struct Case {
    int line;
    const char *criteria;  // as it stands in the SOAP body
    list titles;           // sorted
  } cases[] = {
      {__LINE__, "upnp:class derivedfrom \"object.item.audioItem\"", walk_titles("0", "object.item.audioItem")},
      {__LINE__, "upnp:class derivedfrom \"object.item.imageItem\"", walk_titles("0", "object.item.imageItem")},
      {__LINE__, "upnp:class derivedfrom \"object.item.videoItem\"", walk_titles("0", "object.item.videoItem")},
      {__LINE__, "upnp:class derivedfrom \"object.item.audioItem\" and @refID exists false",
       walk_titles("0", "object.item.audioItem")},
      {__LINE__, "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"WILD\"", {"Into the Wild"}},
      {__LINE__, "upnp:class derivedfrom \"object.item.audioItem\" and upnp:artist = \"Guns N' Roses & Friends\"",
       {"Into the Wild"}},
      {__LINE__, "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"%\"", {"100% Pure"}},
      {__LINE__, "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"_\"", {"under_score"}},
      {__LINE__, "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"\\\\slash \\\"q\"",
       {"back\\slash \"quoted\""}},
      {__LINE__,
       "upnp:class derivedfrom \"object.item.imageItem\" and dc:date >= \"2000-01-01\" and "
       "dc:date < \"2001-01-01\"",
       {"Snow"}},
      {__LINE__,
       "upnp:class derivedfrom \"object.item.audioItem\" and (upnp:genre = \"Jazz\" or upnp:genre = \"Pop\") "
       "and upnp:album = \"wild\"",
       {"100% Pure", "Into the Wild"}},
      {__LINE__, "upnp:class derivedfrom \"object.item.audioItem\" and upnp:genre = \"Jazz\" or upnp:genre = \"Pop\"",
       {"100% Pure", "Into the Wild", "back\\slash \"quoted\"", "under_score"}},
      // Tracks without album show the server's own album text; pictures
      // have none.
      {__LINE__, "upnp:class derivedfrom \"object.item.imageItem\" and upnp:album exists false", {"Beach", "Snow"}},
      {__LINE__, "upnp:class derivedfrom \"object.item.audioItem\" and upnp:album exists false", {}},
      {__LINE__, "upnp:class derivedfrom \"object.item.audioItem\" and upnp:originalTrackNumber > 10", {"The Wall"}},
  };
  for (const Case &c : cases) {
    answer a = search("0", c.criteria);
    EXPECT_EQ(a.fault, 0) << "line " << c.line << "\n" << a.raw.substr(0, 600);
    // No sort was asked for, so both sides are sorted and only the set of titles counts. The two
    // counts below must agree with each other as well, because a requested count of 0 asks for
    // every match.
    EXPECT_EQ(sorted(a.titles), sorted(c.titles)) << "line " << c.line << "\n" << a.didl.substr(0, 600);
    EXPECT_EQ(a.total, static_cast<int>(c.titles.size())) << "line " << c.line;
    EXPECT_EQ(a.returned, static_cast<int>(c.titles.size())) << "line " << c.line;
  }
  // Several expected lists above come from walk_titles itself. If the walk found nothing, an empty
  // search would agree with it, so its size is pinned to the six tracks of the library here.
  EXPECT_EQ(walk_titles("0", "object.item.audioItem").size(), 6u);

  // "*" from the top walks the whole tree, where the views list each item
  // in many containers: every item shows up once.
  answer all = search("0", "*");
  for (const track_data &t : k_library)
    EXPECT_NE(std::find(all.titles.begin(), all.titles.end(), unescape(t.properties[0].second)), all.titles.end())
        << t.file;
  // Counted by items and not by titles, because "*" also returns containers. For the same reason
  // total is compared with returned below and not with the size of the library.
  EXPECT_EQ(all.items.size(), std::size(k_library));
  EXPECT_EQ(std::set<std::string>(all.items.begin(), all.items.end()).size(), all.items.size());
  EXPECT_EQ(all.total, all.returned);

  // Searches that no start container narrows: each matching item once,
  // TotalMatches the number of matching items, and pages that together
  // hold every item.
  const struct {
    int line;
    const char *criteria;
    list titles;  // sorted
  } once[] = {
      {__LINE__, "upnp:class derivedfrom \"object.item\"", sorted(walk_titles("0", "object.item"))},
      {__LINE__, "upnp:class derivedfrom \"object.item\" and upnp:artist = \"Pink Floyd\"", {"The Wall"}},
      {__LINE__, "upnp:artist = \"The Cure\" and @refID exists false", {"Lovesong"}},
  };
  for (const auto &c : once) {
    answer a = search("0", c.criteria);
    list titles;
    // Criteria that name no item class can also match containers, as an artist's name may. Titles
    // outside the expected list are dropped here, while a repeated expected title is kept and
    // makes the comparison fail. Criteria that do name object.item are held to exact counts
    // further down, which catches any surplus.
    for (const std::string &t : a.titles)
      if (std::find(c.titles.begin(), c.titles.end(), t) != c.titles.end()) titles.push_back(t);
    EXPECT_EQ(sorted(titles), c.titles) << "line " << c.line << "\n" << a.didl.substr(0, 600);
    EXPECT_EQ(std::set<std::string>(a.items.begin(), a.items.end()).size(), a.items.size()) << "line " << c.line;
    if (std::string(c.criteria).find("object.item") != std::string::npos) {
      EXPECT_EQ(a.total, static_cast<int>(c.titles.size())) << "line " << c.line;
      EXPECT_EQ(a.returned, a.total) << "line " << c.line;
    }
    list paged;
    // Reads pages of two until one comes back empty. With nine matches, starts 0 to 8 return 2, 2,
    // 2, 2 and 1 titles, and start 10 returns none and ends the loop. That last page must still
    // report the full total. The joined pages are compared unsorted with the single answer, so the
    // order has to be the same from one request to the next.
    for (int32_t start = 0; start < 100; start += 2) {
      answer page = search("0", c.criteria, "", start, 2);
      EXPECT_EQ(page.total, a.total) << "line " << c.line << " from " << start;
      if (page.returned <= 0) break;
      paged.insert(paged.end(), page.titles.begin(), page.titles.end());
    }
    EXPECT_EQ(paged, a.titles) << "line " << c.line;
  }
  EXPECT_EQ(walk_titles("0", "object.item").size(), std::size(k_library));

  // Album containers from the top: the flat album list, not its tracks.
  answer albums = search("0", "upnp:class = \"object.container.album.musicAlbum\"");
  for (const char *album : {"The Wall", "Wild"})
    EXPECT_NE(std::find(albums.titles.begin(), albums.titles.end(), album), albums.titles.end()) << album;
  // "The Wall" is missing from this list because it is both a track and an album, so finding that
  // title would prove nothing.
  for (const char *track : {"Lovesong", "Into the Wild", "100% Pure"})
    EXPECT_EQ(std::find(albums.titles.begin(), albums.titles.end(), track), albums.titles.end()) << track;
}

TEST_F(CdsSearchTest, PagingSortingAndFaults) {
  const char *audio = "upnp:class derivedfrom \"object.item.audioItem\"";
  answer up = search("0", audio, "+dc:title");
  // With case folded the order is 100% Pure, back\slash, Into the Wild, Lovesong, The Wall,
  // under_score; in byte order the second would come after The Wall. No two titles are equal under
  // folding, so the descending answer must be the exact reverse.
  list by_title = sorted(walk_titles("0", "object.item.audioItem"));
  // The views compare titles with case folded.
  std::sort(by_title.begin(), by_title.end(),
            [](const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  EXPECT_EQ(up.titles, by_title);
  answer down = search("0", audio, "-dc:title");
  EXPECT_EQ(down.titles, list(by_title.rbegin(), by_title.rend()));

  // Skips two and takes three, which gives Into the Wild, Lovesong and The Wall. The total remains
  // 6 whatever the page holds. The unsorted page below starts at 4 and asks for 5, so just the
  // last two tracks are left for it.
  answer page = search("0", audio, "+dc:title", 2, 3);
  EXPECT_EQ(page.titles, list(by_title.begin() + 2, by_title.begin() + 5));
  EXPECT_EQ(page.returned, 3);
  EXPECT_EQ(page.total, 6);
  answer unsorted_page = search("0", audio, "", 4, 5);
  EXPECT_EQ(unsorted_page.returned, 2);
  EXPECT_EQ(unsorted_page.total, 6);

  // The music container's direct children are containers only.
  std::string music = upnp_database_get_persistant_id("music");
  // The recursion term keeps the search to the direct children of the container. The same title
  // test without it reaches the tracks deeper down, so its total has to be larger.
  answer shallow = search(music.c_str(), "dc:title contains \"e\" and qh:recursion prohibited true");
  EXPECT_EQ(shallow.fault, 0);
  for (const std::string &t : shallow.titles)
    EXPECT_EQ(std::find(by_title.begin(), by_title.end(), t), by_title.end()) << t;
  EXPECT_GT(search(music.c_str(), "dc:title contains \"e\"").total, shallow.total);

  struct Fault {
    int line;
    const char *container;
    const char *criteria;
    int fault;
  } faults[] = {
      {__LINE__, nullptr, "*", 701},
      {__LINE__, "0", nullptr, 708},
      {__LINE__, "0", "dc:foo = \"x\"", 708},
      {__LINE__, "0", "upnp:class derivedfrom \"object.item.audioItem\" and", 708},
      {__LINE__, "0", "dc:title = \"unterminated", 708},
      {__LINE__, "0", "dc:title = \"x\") or (1", 708},
      {__LINE__, g_strClassifiedID, "*", 401},
  };
  for (const Fault &f : faults) {
    answer a = search(f.container, f.criteria ? f.criteria : "");
    // search takes the criteria as a string and cannot pass a null pointer, so this case calls the
    // action by itself and overwrites the fault found with empty criteria. No thread is needed: a
    // fault is short enough to wait in the socket buffer, and it can still be read after the
    // writing end is closed.
    if (!f.criteria) {
      int ends[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
      HTTP_request request = zm_test::make_request(1);
      request.socket = ends[0];
      upnp_cds_search(&request, f.container, nullptr, "*", 0, 0, "");
      close(ends[0]);
      char buffer[4096];
      ssize_t n = read(ends[1], buffer, sizeof buffer - 1);
      close(ends[1]);
      a.fault = n > 0 && std::string(buffer, static_cast<size_t>(n)).find("<errorCode>708</errorCode>") != std::string::npos
                    ? 708 : 0;
    }
    EXPECT_EQ(a.fault, f.fault) << "line " << f.line << "\n" << a.raw.substr(0, 400);
  }
  // A container that is not there is a fault, whatever names it.
  for (const char *container : {"0$1$999", "no-such-container-7"}) {
    answer none = search(container, "*");
    EXPECT_EQ(none.fault, 710) << container;
  }
}

TEST_F(CdsSearchTest, CriteriaSelectItemsFromTheCatalogue) {
  // Here the criteria go to the SQL selection without a socket or a view. Text may stand in single
  // or double quotes, and inside single quotes a doubled quote means one quote, so 'Guns N''
  // Roses' looks for Guns N' Roses. The result is 0 for a query that ran and 14 for criteria or a
  // sort that are refused.
  struct Case {
    int line;
    const char *criteria;
    // Each key needs its sign: "+dc:title" sorts and a bare "dc:title" is refused with 14. Track
    // numbers sort as numbers, so 9 comes before 12, where text order would turn them round. With
    // "-upnp:genre, +dc:title" the groups run Rock, Pop, Jazz, and the titles rise within each.
    const char *sort;
    int rc;
    // The case with month 11 or day 2 shows that "and" binds first. The Wall matches by its month
    // alone, although it is a track, and Snow by its day and its class. Lovesong is also dated on
    // a 2nd, but it is no picture and stays out.
    list titles;  // in order when sort is given, else sorted
  } cases[] = {
      {__LINE__, "upnp:class derivedfrom 'object.item.audioItem'", "", 0,
       {"100% Pure", "Into the Wild", "Lovesong", "The Wall", "back\\slash \"quoted\"", "under_score"}},
      {__LINE__, "dc:title contains 'wild'", "", 0, {"Into the Wild"}},
      {__LINE__, "dc:title contains \"%\"", "", 0, {"100% Pure"}},
      {__LINE__, "dc:title contains '_'", "", 0, {"under_score"}},
      {__LINE__, "dc:title contains \"\\\\\"", "", 0, {"back\\slash \"quoted\""}},
      {__LINE__, "dc:title startswith 'the'", "", 0, {"The Wall"}},
      {__LINE__, "upnp:artist = 'Guns N'' Roses & Friends'", "", 0, {"Into the Wild"}},
      {__LINE__, "upnp:artist = \"Guns N' Roses & Friends\"", "", 0, {"Into the Wild"}},
      {__LINE__, "dc:date >= '2000-01-01' and dc:date < '2006-01-01'", "", 0, {"Film", "Snow"}},
      {__LINE__, "qh:year = 1999", "", 0, {"Beach"}},
      {__LINE__, "qh:month = 11 or qh:day = 2 and upnp:class derivedfrom 'object.item.imageItem'", "", 0,
       {"Snow", "The Wall"}},
      {__LINE__, "upnp:genre = 'Jazz' or upnp:genre = 'Pop' and upnp:album exists true", "", 0,
       {"100% Pure", "Into the Wild", "back\\slash \"quoted\"", "under_score"}},
      {__LINE__, "qh:avKeywords has 'sea' and upnp:class = 'object.item.imageItem.photo'", "", 0, {"Beach"}},
      {__LINE__, "qh:avKeywords has 'winter'", "", 0, {"Snow"}},
      {__LINE__, "qh:relpath contains 'snow.jpg'", "", 0, {"Snow"}},
      {__LINE__, "upnp:class derivedfrom 'object.item.imageItem'", "-dc:date", 0, {"Snow", "Beach"}},
      {__LINE__, "upnp:genre = 'Rock'", "+upnp:originalTrackNumber", 0, {"Lovesong", "The Wall"}},
      {__LINE__, "upnp:class derivedfrom 'object.item.audioItem' and upnp:genre exists true", "-upnp:genre, +dc:title", 0,
       {"Lovesong", "The Wall", "100% Pure", "Into the Wild", "back\\slash \"quoted\"", "under_score"}},
      {__LINE__, "upnp:class = 'object.item.videoItem.movie' and qh:addedLast60 = 0", "+qh:addedTime", 0, {"Film"}},
      {__LINE__, "dc:foo = 'x'", "", 14, {}},
      {__LINE__, "upnp:genre has 'x'", "", 14, {}},
      {__LINE__, "*", "dc:title", 14, {}},
      {__LINE__, "*", "+dc:nosuch", 14, {}},
  };
  for (const Case &c : cases) {
    int rc = -1;
    list titles = sql_titles(c.criteria, c.sort, &rc);
    EXPECT_EQ(rc, c.rc) << "line " << c.line << "\n" << log();
    // An empty sort leaves the order open, so the titles are sorted before they are compared. With
    // a sort given they must arrive in exactly the listed order.
    EXPECT_EQ(*c.sort ? titles : sorted(titles), c.titles) << "line " << c.line;
  }
  // The count form and the limit.
  uint32_t count = 0;
  // Without an array to fill, the call reports just the number of matches, and there is nothing to
  // free.
  EXPECT_EQ(dbx_search_items_impl("upnp:class derivedfrom 'object.item'", nullptr, 0, nullptr, &count), 0);
  EXPECT_EQ(count, 9u);
  int32_t *items = nullptr;
  EXPECT_EQ(dbx_search_items_limited("*", "+dc:title", 5, &items, &count), 0);
  EXPECT_EQ(count, 5u);
  upnp_free_impl(items);
  EXPECT_EQ(dbx_search_items_impl(nullptr, nullptr, 0, nullptr, &count), 2);
  EXPECT_NE(log().find("Invalid argument strSearchCriteria != NULL"), std::string::npos);

  char *sql = nullptr;
  // Pins the exact text of the statement. Property names turn into column names, the bare number 5
  // is written as quoted text, and with no sort and zeros for the other arguments neither ORDER BY
  // nor LIMIT appears. The two spaces before the semicolon are part of the comparison.
  ASSERT_EQ(dbx_search_build_sql("((upnp:class = 'object.item.feedDataItem') and (location = 5))", nullptr, 0, 0, &sql),
            0);
  EXPECT_STREQ(sql, "SELECT item_id FROM Item WHERE ((class = 'object.item.feedDataItem') AND (location = '5'))  ;");
  upnp_free_impl(sql);
}

TEST_F(CdsSearchTest, HostileCriteriaGetAResultOrAFaultAndChangeNothing) {
  upnp_cds_search_set_budget_ms(2000);
  std::string many;
  // Ten thousand comparisons joined by "or" make a very long expression, while the 5000
  // parentheses below make a very deep one. They put different strains on a parser, one on length
  // and the other on recursion.
  for (int i = 0; i < 10000; ++i) many += std::string(i ? " or " : "") + "dc:title = \"t" + std::to_string(i) + "\"";
  std::string nested(5000, '(');
  nested += "dc:title = \"x\"" + std::string(5000, ')');
  std::string megabyte = "dc:title contains \"" + std::string(1 << 20, 'a') + "\"";
  std::string garbage;
  // The remainder lies between 0 and 254, so each byte lies between 1 and 255: i = 0 gives 1, and
  // i = 1 gives 7919 % 255 = 14, hence 15. No byte is zero, which would end the C string early and
  // leave most of the megabyte unread. The multiplication may wrap, which is well defined for
  // unsigned values.
  for (uint32_t i = 0; i < (1u << 20); ++i) garbage += static_cast<char>(1 + (i * 7919u) % 255);
  const std::string cases[] = {
      "dc:title = \"x'; DROP TABLE Item; --\"",
      "dc:title = 'x'') OR 1=1; DELETE FROM Item; --'",
      "dc:title = x; DELETE FROM Item",
      "title) OR (1 = 1",
      "dc:title = \"x\" or 1=1",
      "upnp:class = 'a' union select filename from Item",
      "qh:avKeywords has 'x'' OR ''1''=''1'",
      "dc:title = \"",
      "dc:title = '",
      "dc:title = 'a\" and \"b",
      "((((",
      "))))",
      "dc:title contains \"%\" or dc:title contains \"_\" or dc:title contains \"\\\\\"",
      "dc:title = \"&amp;&lt;&gt;&quot;&apos;&#39;&#0;\"",
      many,
      nested,
      megabyte,
      garbage,
  };
  // Three values taken before the cases run and compared again after them: the text of the whole
  // schema, the number of items together with the summed length of their titles, and the number of
  // keywords. A dropped table, a deleted row or a title of another length would change at least
  // one of them.
  std::string schema = one("SELECT group_concat(sql, '|') FROM sqlite_master;");
  std::string rows = one("SELECT COUNT(*) || ':' || total(length(title)) FROM Item;");
  std::string keywords = one("SELECT COUNT(*) FROM Keyword;");
  for (const std::string &criteria : cases) {
    // Some cases are a megabyte long, so the messages show no more than the first 80 characters.
    std::string shown = criteria.substr(0, 80);
    auto begun = std::chrono::steady_clock::now();
    answer a = search("0", criteria);
    // Generous (and stretched for a loaded machine): only a walk that
    // ignores its budget gets near it.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60 * zm_test::k_load_slack)) << shown;
    // Being refused with 708 and being answered are both accepted. The check on total is what
    // excludes an answer that did not parse, since total then stays at -1.
    EXPECT_TRUE(a.fault == 708 || (a.fault == 0 && a.total >= 0)) << shown << "\n" << a.raw.substr(0, 300);
    // Every criteria string runs with no sort, with a valid one and with one that has a statement
    // appended, each time both for the records and for the count alone. A return of 0 or 14 is
    // accepted; any other value would mean that an error of another kind got through.
    for (const char *sort : {"", "+dc:title", "-dc:title;DROP TABLE Item"}) {
      int32_t *items = nullptr;
      uint32_t count = 0;
      int rc = dbx_search_items_impl(criteria.c_str(), sort, 0, &items, &count);
      EXPECT_TRUE(rc == 0 || rc == 14) << shown << " rc " << rc;
      if (items) upnp_free_impl(items);
      rc = dbx_search_items_impl(criteria.c_str(), sort, 0, nullptr, &count);
      EXPECT_TRUE(rc == 0 || rc == 14) << shown << " rc " << rc;
    }
  }
  EXPECT_EQ(one("SELECT group_concat(sql, '|') FROM sqlite_master;"), schema);
  EXPECT_EQ(one("SELECT COUNT(*) || ':' || total(length(title)) FROM Item;"), rows);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Keyword;"), keywords);
  // Values are searched for as themselves.
  int rc = -1;
  // The doubled quote does not end the text, so everything up to the last quote is one title to
  // look for. No item has it, and the right outcome is an empty list with result 0, not a refusal.
  EXPECT_EQ(sql_titles("dc:title = 'x'') OR 1=1; DELETE FROM Item; --'", "", &rc), list{});
  EXPECT_EQ(rc, 0);
}

TEST_F(CdsSearchTest, ClientProfilesShapeTheAnswer) {
  // Enough tracks with long titles to pass the size limit of clients that
  // declare a DLNA level.
  std::string padding(400, 'x');
  // Together with the six tracks of the library this makes 306 audio items, the number used in the
  // checks below. The padding alone adds 120,000 characters of title to a full answer.
  for (int i = 0; i < 300; ++i)
    add("long" + std::to_string(i) + ".mp3", g_strClassTrack,
        {{DB_PROP_DC_TITLE, "long " + std::to_string(i) + " " + padding}, {DB_PROP_UPNP_ARTIST, "Filler"}});
  const char profiles[] = ">>0\n>>1\nHP:chunked\nXM:DLNA15\n>>2\nXM:DLNA15\nXM:UNLIMITED\n>>3\nSC:roku\n"
                          "XM:PHILIPSSEARCH\n>>\n";
  // The size leaves out the terminating null of the array, and the result is the number of
  // profiles, here those numbered 0 to 3.
  ASSERT_EQ(upnp_client_db_load_profiles(profiles, sizeof profiles - 1), 4);
  const char *audio = "upnp:class derivedfrom \"object.item.audioItem\"";
  answer cut = search("0", audio, "", 0, 0, "*", 1);
  EXPECT_NE(cut.raw.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_GT(cut.returned, 100);
  EXPECT_LT(cut.returned, 306) << "the answer ends after the object that passed the limit";
  EXPECT_EQ(cut.total, 306) << "the walk goes on counting, so a client can page to the rest";
  EXPECT_EQ(cut.titles.size(), static_cast<size_t>(cut.returned));
  answer whole = search("0", audio, "", 0, 0, "*", 2);
  EXPECT_EQ(whole.raw.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(whole.returned, 306);
  EXPECT_EQ(whole.total, 306);
  // Descending order has to begin with under_score, which sorts after The Wall and all the long
  // titles. It was added before the 300 long tracks, so its place at the front comes from sorting
  // and not from the order of the walk.
  answer sorted_cut = search("0", audio, "-dc:title", 0, 0, "*", 1);
  EXPECT_EQ(sorted_cut.titles.front(), "under_score");
  EXPECT_LT(sorted_cut.returned, 306);
  EXPECT_EQ(sorted_cut.total, 306) << "sorting met every match before answering";

  // Without any time to walk, the answer is empty but whole.
  upnp_cds_search_set_budget_ms(0);
  // Running out of time is not a fault: the client receives a well-formed answer that holds no
  // objects. The budget is restored right after this, since the searches that follow need time to
  // walk.
  answer hurried = search("0", audio, "", 0, 0, "*", 2);
  EXPECT_EQ(hurried.fault, 0);
  EXPECT_EQ(hurried.total, 0);
  upnp_cds_search_set_budget_ms(-1);

  // Clients that search albums by "upnp:album contains" get the album list.
  answer philips = search("0", "upnp:album contains \"wall\"", "", 0, 0, "*", 3);
  EXPECT_EQ(philips.titles, list{"The Wall"}) << philips.didl.substr(0, 400);
  // Client 2 lacks the album search setting of client 3, so the same criteria return the album
  // container and also the track whose album property is "The Wall".
  answer plain = search("0", "upnp:album contains \"wall\"", "", 0, 0, "*", 2);
  EXPECT_GT(plain.titles.size(), 1u) << "the whole tree: the album and its track";

  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  HTTP_request request = zm_test::make_request(3);
  request.socket = ends[0];
  upnp_cds_get_search_capabilities(&request);
  close(ends[0]);
  char buffer[4096] = {};
  ssize_t n = read(ends[1], buffer, sizeof buffer - 1);
  close(ends[1]);
  // Client 3 is told "*", whereas client 1 in CapabilitiesAndTheChildLookup, where no profiles are
  // loaded, gets the full list in g_strCdsSearchCaps. A failed read gives an empty string here,
  // which fails the check.
  EXPECT_NE(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0).find("<SearchCaps>*</SearchCaps>"),
            std::string::npos);
  upnp_client_db_release_profiles();
}

// The road of a request: the SOAP body's entities are decoded once, by the
// XML reader, so a value searches for exactly the text it encodes.
TEST_F(CdsSearchTest, SoapBodiesSearchForWhatTheyEncode) {
  add("amp.mp3", g_strClassTrack, {{DB_PROP_DC_TITLE, "R&amp;B"}});
  add("rb.mp3", g_strClassTrack, {{DB_PROP_DC_TITLE, "R&B"}});
  upnp_cds_hooks hooks{};
  hooks.search = upnp_cds_search;
  // The dispatcher reaches the Search action through these hooks. They are cleared at the end of
  // the test, before the local structure goes out of scope.
  upnp_cds_set_hooks(&hooks);
  // The first two cases tell one decoding from two. In the first, "R&amp;amp;B" in the body
  // decodes once to "R&amp;B" and finds amp.mp3; decoded twice it would become "R&B" and find
  // rb.mp3 instead.
  struct Case {
    int line;
    const char *criteria;  // as written in the body
    list titles;
  } cases[] = {
      {__LINE__, "upnp:class derivedfrom &quot;object.item.audioItem&quot; and dc:title = &quot;R&amp;amp;B&quot;",
       {"R&amp;B"}},
      {__LINE__, "upnp:class derivedfrom &quot;object.item.audioItem&quot; and dc:title = &quot;R&amp;B&quot;", {"R&B"}},
      {__LINE__,
       "upnp:class derivedfrom &quot;object.item.audioItem&quot; and "
       "upnp:artist = &quot;Guns N&apos; Roses &amp; Friends&quot;",
       {"Into the Wild"}},
      {__LINE__,
       "upnp:class derivedfrom &quot;object.item.audioItem&quot; and dc:title &gt;= &quot;R&quot; and "
       "dc:title &lt; &quot;S&quot;",
       {"R&B", "R&amp;B"}},
  };
  for (const Case &c : cases) {
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:Search xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ContainerID>0</ContainerID>"
        "<SearchCriteria>" + std::string(c.criteria) + "</SearchCriteria><Filter>*</Filter>"
        "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>"
        "</u:Search></s:Body></s:Envelope>";
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::string raw;
    std::thread reader([&] {
      char buffer[65536];
      for (ssize_t n; (n = read(ends[1], buffer, sizeof buffer)) > 0;) raw.append(buffer, static_cast<size_t>(n));
    });
    // Unlike search, this hands the dispatcher a whole request, so the method, the header, the URL
    // and the body are all filled in. The body points into the local string, which has to live
    // until the dispatcher returns.
    HTTP_request request = zm_test::make_request(1);
    request.socket = ends[0];
    request.method = HTTP_METHOD_POST;
    snprintf(request.header, sizeof request.header,
             "POST /ContentDirectory/Control HTTP/1.1\r\nHOST: 127.0.0.1\r\n"
             "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Search\"\r\n\r\n");
    strcpy(request.URL, "/ContentDirectory/Control");
    request.body = &body[0];
    request.length = static_cast<int64_t>(body.size());
    upnp_soap_dispatcher(&request);
    shutdown(ends[0], SHUT_WR);
    reader.join();
    close(ends[0]);
    close(ends[1]);
    std::string parsed = zm_test::parse_answer(body_of(raw), true);
    ASSERT_EQ(parsed.substr(0, 3), "OK\n") << "line " << c.line << "\n" << raw.substr(0, 500);
    list titles;
    for (size_t at = 0; (at = parsed.find("<dc:title>", at)) != std::string::npos; ++at)
      titles.push_back(unescape(between(parsed, "<dc:title>", "</dc:title>", at)));
    EXPECT_EQ(sorted(titles), c.titles) << "line " << c.line;
  }
  upnp_cds_set_hooks(nullptr);
}

TEST_F(CdsSearchTest, CapabilitiesAndTheChildLookup) {
  // Writes first and reads afterwards without a thread, which works because a capabilities answer
  // is small enough for the socket buffer. Closing the writing end before the loop is what lets
  // read return 0 in the end. Use search or a reader thread for anything large.
  auto exchange = [](int (*action)(HTTP_request *)) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return std::string();
    HTTP_request request = zm_test::make_request(1);
    request.socket = ends[0];
    action(&request);
    close(ends[0]);
    std::string out;
    char buffer[8192];
    for (ssize_t n; (n = read(ends[1], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    close(ends[1]);
    return out;
  };
  std::string search_caps = exchange(upnp_cds_get_search_capabilities);
  EXPECT_NE(search_caps.find(std::string("<SearchCaps>") + g_strCdsSearchCaps + "</SearchCaps>"), std::string::npos)
      << search_caps;
  EXPECT_EQ(search_caps.substr(search_caps.size() - 2), "\r\n");
  std::string sort_caps = exchange(upnp_cds_get_sort_capabilities);
  EXPECT_NE(sort_caps.find("<SortCaps>dc:title,dc:creator,upnp:artist,"), std::string::npos) << sort_caps;

  // The lookup ignores case, so "POP" finds the genre container titled "Pop". A child that is
  // found has to be released by the caller; a title that does not exist and a null container both
  // give a null pointer.
  db_object *child = upnp_database_find_child("music/genre", "POP", DB_PROP_DC_TITLE, views_get_default_view_name());
  EXPECT_EQ(zm_test::prop(child, DB_PROP_DC_TITLE), "Pop");
  db_object_release(child);
  EXPECT_EQ(upnp_database_find_child("music/genre", "Blues", DB_PROP_DC_TITLE, views_get_default_view_name()), nullptr);
  EXPECT_EQ(upnp_database_find_child(nullptr, "Pop", DB_PROP_DC_TITLE, "x"), nullptr);
}

}  // namespace
