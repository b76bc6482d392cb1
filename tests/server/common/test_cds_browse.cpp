// Browse and X_BrowseByLetter answers on a connected socket: the refusals
// and faults in their order, the placeholder answers, and BrowseMetadata.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "catalogue_test_support.h"
#include "cds_test_support.h"
#include "dbx_playlist.h"
#include "kvs_views.h"
#include "upnp_database_object_cache.h"
#include "upnp_database_playlists.h"
#include "upnp_cds_didl.h"
#include "upnp_charset.h"
#include "upnp_run_state.h"
#include "upnp_cds_browse.h"
#include "upnp_cds_render_cache.h"
#include "upnp_client_db.h"
#include "upnp_ini_file_server.h"

namespace {

class CdsBrowseTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    zm_test::CatalogueTest::SetUp();
    zm_test::start_views();
    saved_classified_ = g_strClassifiedID;
    upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, "1");
  }
  void TearDown() override {
    g_strClassifiedID = saved_classified_;
    upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, nullptr);
    zm_test::stop_views();
    zm_test::CatalogueTest::TearDown();
  }

  // Runs one entry point on one end of a socket pair and returns what the
  // other end received.
  template <typename Call>
  static std::string answer_of(Call call) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return "<socketpair failed>";
    // Answers may exceed what the socket holds: the other end reads while
    // the answer is sent.
    std::string out;
    std::thread reader([&out, fd = ends[1]] {
      char buffer[65536];
      for (int i = 0; i < 100000; ++i) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
      }
    });
    HTTP_request request = zm_test::make_request(1);
    request.socket = ends[0];
    call(&request);
    close(ends[0]);
    reader.join();
    close(ends[1]);
    return out;
  }
  static std::string body_of(const std::string &response) {
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
  }

  const char *saved_classified_ = nullptr;
};

TEST_F(CdsBrowseTest, RefusalsComeInTheirOrder) {
  struct Case {
    int line;
    const char *object_id;
    const char *classified;
    const char *autoenable;
    bool shared;
    std::string expected;  // a fault code, or the placeholder title
  } cases[] = {
      {__LINE__, nullptr, "0$3$5", "1", true, "<errorCode>701</errorCode>"},
      // Until the classified container is known every listing is refused.
      {__LINE__, "0", nullptr, "1", true, "<errorCode>401</errorCode>"},
      {__LINE__, "0$3$5", "0$3$5", "1", true, "<errorCode>401</errorCode>"},
      {__LINE__, "0", "0$3$5", "0", true, "access denied"},
      {__LINE__, "0", "0$3$5", "1", false, "no contents shared"},
      {__LINE__, "0$9$99", "0$3$5", "1", true, "<errorCode>701</errorCode>"},
  };
  for (const Case &c : cases) {
    g_strClassifiedID = c.classified;
    upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, c.autoenable);
    share(c.shared ? std::vector<std::string>{"+M|" + media_.path()} : std::vector<std::string>{});
    for (bool by_letter : {false, true}) {
      std::string response = answer_of([&](HTTP_request *r) {
        if (by_letter)
          upnp_cds_x_browsebyletter_children(r, c.object_id, "*", "B", 0, "");
        else
          upnp_cds_browse_children(r, c.object_id, "*", 0, 0, "");
      });
      EXPECT_NE(response.find(c.expected), std::string::npos) << "line " << c.line << "\n" << response;
      if (c.expected[0] == '<') continue;
      // The placeholder: one item, a well-formed answer of the action asked.
      std::string body = body_of(response);
      EXPECT_EQ(zm_test::parse_answer(body), "OK") << "line " << c.line << "\n" << body;
      EXPECT_NE(body.find("<NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches><UpdateID>0</UpdateID>"),
                std::string::npos);
      EXPECT_NE(body.find(by_letter ? "</u:X_BrowseByLetterResponse>" : "</u:BrowseResponse>"), std::string::npos);
      EXPECT_NE(response.find("Content-Type:  text/xml; charset=\"utf-8\""), std::string::npos) << response;
    }
  }
}

TEST_F(CdsBrowseTest, MetadataFaultsAndTheRefusedClient) {
  g_strClassifiedID = "0$3$5";
  share({"+M|" + media_.path()});
  std::string response = answer_of([](HTTP_request *r) { upnp_cds_browse_metadata(r, nullptr, "*", 0, 0, ""); });
  EXPECT_NE(response.find("<errorCode>701</errorCode>"), std::string::npos) << response;
  response = answer_of([](HTTP_request *r) { upnp_cds_browse_metadata(r, "0$1$7I424242", "*", 0, 0, ""); });
  EXPECT_NE(response.find("<errorCode>701</errorCode>"), std::string::npos) << response;
  response =
      answer_of([](HTTP_request *r) { upnp_cds_x_browsebyletter_metadata(r, "0$1$7I424242", "*", "A", 0, ""); });
  EXPECT_NE(response.find("<errorCode>701</errorCode>"), std::string::npos) << response;
  // A client the seen-client list refuses learns nothing about an object.
  upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, "0");
  response = answer_of([](HTTP_request *r) { upnp_cds_browse_metadata(r, "0$1$7I424242", "*", 0, 0, ""); });
  EXPECT_NE(response.find("access denied"), std::string::npos) << response;
}

// Listings of real view containers filled through the view engine.
class CdsListingTest : public CdsBrowseTest {
 protected:
  // Client types of the profiles below, by position.
  enum { DLNA15 = 0, DLNANO = 1, UNLIMITED = 2, NONE = 3, BRAVIA = 4, CHUNKED = 5 };

  void SetUp() override {
    CdsBrowseTest::SetUp();
    static const char profiles[] =
        "listing profiles\n"
        ">>000 dlna15\nNA:D15\nXM:DLNA15\n"
        ">>001 dlnano\nNA:No\nXM:DLNANO\n"
        ">>002 unlimited\nNA:Unl\nXM:DLNA15\nXM:UNLIMITED\n"
        ">>003 none\nNA:None\n"
        ">>004 bravia\nNA:Bravia\nXM:DLNA15\nXM:BRAVIA_ROOT_DETECTION\n"
        ">>005 chunked\nNA:Chunked\nXM:DLNA15\nHP:chunked\n"
        ">>\n";
    ASSERT_EQ(upnp_client_db_load_profiles(profiles, sizeof profiles - 1), 6);
    zm_test::install_view_hooks();
    g_server_running.store(1);
    share({"+M|" + media_.path()});
  }
  void TearDown() override {
    g_server_running.store(0);
    upnp_client_db_release_profiles();
    CdsBrowseTest::TearDown();
  }

  // Places an item in the views under record number record.
  static void place(int record, const std::string &title, const std::string &pad = "",
                    const std::string &artist = "Artist") {
    db_object *item = zm_test::make_object({{DB_PROP_ID, std::to_string(record).c_str()},
                                            {DB_PROP_UPNP_CLASS, g_strClassTrack},
                                            {DB_PROP_DC_TITLE, title.c_str()},
                                            {DB_PROP_UPNP_ARTIST, artist.c_str()},
                                            {DB_PROP_UPNP_ALBUM, ("Album" + pad).c_str()},
                                            {DB_PROP_RES, ("/m/" + title + ".mp3").c_str()}});
    ASSERT_EQ(views_add_or_update_object(item, nullptr), 0);
    db_object_release(item);
  }

  struct listing {
    int returned = -1, total = -1, start = -1;
    std::string body;
    std::vector<std::string> titles;
  };
  static listing list(int client, const char *id, int32_t start, int32_t count, const char *sort,
                      const char *letter = nullptr, const char *header = "", const char *filter = "dc:title") {
    std::string response = answer_of([&](HTTP_request *r) {
      r->client_id = client;
      strncat(r->header, header, sizeof r->header - strlen(r->header) - 1);
      if (letter)
        upnp_cds_x_browsebyletter_children(r, id, filter, letter, count, sort);
      else
        upnp_cds_browse_children(r, id, filter, start, count, sort);
    });
    listing out;
    out.body = body_of(response);
    auto number = [&](const char *tag) {
      size_t at = out.body.find(std::string("<") + tag + ">");
      return at == std::string::npos ? -1 : atoi(out.body.c_str() + at + strlen(tag) + 2);
    };
    out.returned = number("NumberReturned");
    out.total = number("TotalMatches");
    out.start = number("StartingIndex");
    const std::string open_tag = "&lt;dc:title&gt;";
    for (size_t at = out.body.find(open_tag); at != std::string::npos; at = out.body.find(open_tag, at + 1)) {
      size_t from = at + open_tag.size();
      size_t end = out.body.find("&lt;/dc:title", from);
      if (end != std::string::npos) out.titles.push_back(out.body.substr(from, end - from));
    }
    return out;
  }
};

TEST_F(CdsListingTest, PagesAndTotals) {
  for (int i = 1; i <= 7; ++i) place(i, "Song " + std::to_string(i));
  const char *all = upnp_database_get_persistant_id("music/all");
  ASSERT_NE(all, nullptr);
  struct Case {
    int line;
    int32_t start, count;
    int returned;
    const char *first;
  } cases[] = {
      {__LINE__, 0, 0, 7, "Song 1"},  {__LINE__, 0, 3, 3, "Song 1"}, {__LINE__, 3, 3, 3, "Song 4"},
      {__LINE__, 6, 3, 1, "Song 7"},  {__LINE__, 7, 3, 0, nullptr},  {__LINE__, 100, 0, 0, nullptr},
      {__LINE__, 2, -1, 0, nullptr},
  };
  for (const Case &c : cases) {
    listing l = list(DLNA15, all, c.start, c.count, "+dc:title");
    EXPECT_EQ(l.returned, c.returned) << "line " << c.line << l.body;
    EXPECT_EQ(l.total, 7) << "line " << c.line;
    EXPECT_EQ(static_cast<int>(l.titles.size()), c.returned) << "line " << c.line;
    if (c.first && !l.titles.empty()) {
      EXPECT_EQ(l.titles[0], c.first) << "line " << c.line;
    }
    EXPECT_EQ(zm_test::parse_answer(l.body), "OK") << "line " << c.line;
  }
  // The chunked form carries the same listing.
  listing chunked = list(CHUNKED, all, 0, 0, "+dc:title");
  EXPECT_NE(chunked.body.find("\r\n&lt;/DIDL-Lite&gt;</Result><NumberReturned>7</NumberReturned>"), std::string::npos)
      << chunked.body;
  // The root for a client that expects a media root: the music container.
  listing root = list(BRAVIA, "0", 0, 0, "");
  listing music = list(DLNA15, upnp_database_get_persistant_id("music"), 0, 0, "");
  EXPECT_GT(music.returned, 0);
  EXPECT_EQ(root.titles, music.titles);
}

TEST_F(CdsListingTest, TheLetterListingStartsAtTheFirstTitleFromTheLetter) {
  place(1, "Cream");
  place(2, "Beatles");
  place(3, "Abba");
  const char *all = upnp_database_get_persistant_id("music/all");
  // The letter compares without regard to case.
  listing l = list(DLNA15, all, 0, 0, "+dc:title", "b");
  EXPECT_EQ(l.start, 1) << l.body;
  EXPECT_EQ(l.returned, 2);
  EXPECT_EQ(l.total, 3);
  ASSERT_FALSE(l.titles.empty());
  EXPECT_EQ(l.titles[0], "Beatles");
  EXPECT_NE(l.body.find("</u:X_BrowseByLetterResponse>"), std::string::npos);
  EXPECT_EQ(zm_test::parse_answer(l.body), "OK") << l.body;
  l = list(DLNA15, all, 0, 0, "+dc:title", "Zz");
  EXPECT_EQ(l.start, 3);
  EXPECT_EQ(l.returned, 0);
}

// The views sort titles by the rule the letter listing starts by, so a
// title in lower case stands with its letter, not after every capital.
TEST_F(CdsListingTest, TitlesSortAndGroupByOneRule) {
  const char *titles[] = {"Cream", "beatles", "Abba", "bach", "Blur", "cars", "ABBA", "\xC3\x89" "cole", "Eagles"};
  for (int i = 0; i < static_cast<int>(std::size(titles)); ++i) place(i + 1, titles[i]);
  const char *all = upnp_database_get_persistant_id("music/all");
  listing whole = list(DLNA15, all, 0, 0, "+dc:title");
  const std::vector<std::string> sorted = {"ABBA", "Abba", "bach", "beatles", "Blur", "cars", "Cream",
                                           "Eagles", "\xC3\x89" "cole"};
  EXPECT_EQ(whole.titles, sorted) << whole.body;
  const struct {
    int line;
    const char *letter;
    int start;
  } cases[] = {
      {__LINE__, "a", 0}, {__LINE__, "B", 2}, {__LINE__, "b", 2}, {__LINE__, "C", 5},
      {__LINE__, "E", 7}, {__LINE__, "F", 9},
  };
  for (const auto &c : cases) {
    listing l = list(DLNA15, all, 0, 0, "+dc:title", c.letter);
    EXPECT_EQ(l.start, c.start) << "line " << c.line << l.body;
    // Every title before the start is below the letter, every one from it
    // on is not.
    EXPECT_EQ(l.returned, static_cast<int>(sorted.size()) - c.start) << "line " << c.line;
  }
}

TEST_F(CdsListingTest, LongListingsAreCutForClientsWithADlnaLevel) {
  const int count = 3000;
  std::string pad(40, 'x');
  for (int i = 1; i <= count; ++i) {
    char title[32];
    snprintf(title, sizeof title, "Title %05d", i);
    place(i, title, pad);
  }
  const char *all = upnp_database_get_persistant_id("music/all");
  listing cut = list(DLNA15, all, 0, 0, "+dc:title");
  EXPECT_EQ(cut.total, count);
  EXPECT_GT(cut.returned, 0);
  EXPECT_LT(cut.returned, count);
  // The object that crossed the limit is the last one sent.
  listing one_less = list(DLNA15, all, 0, cut.returned - 1, "+dc:title");
  EXPECT_LE(one_less.body.size(), UPNP_CDS_BROWSE_LIMIT + 1000u);
  EXPECT_GT(cut.body.size(), UPNP_CDS_BROWSE_LIMIT);
  for (int client : {DLNANO, UNLIMITED, NONE}) {
    listing whole = list(client, all, 0, 0, "+dc:title");
    EXPECT_EQ(whole.returned, count) << "client " << client;
  }
}

// A chunked body decoded; the text itself when it is not chunked.
std::string dechunk(const std::string &response, bool *was_chunked = nullptr) {
  size_t at = response.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  bool chunked = response.substr(0, at).find("Transfer-Encoding: chunked") != std::string::npos;
  if (was_chunked) *was_chunked = chunked;
  if (!chunked) return response.substr(at + 4);
  std::string out;
  size_t pos = at + 4;
  for (int i = 0; i < 1000000 && pos < response.size(); ++i) {
    size_t line = response.find("\r\n", pos);
    if (line == std::string::npos) return "<bad chunk line>";
    size_t size = strtoul(response.c_str() + pos, nullptr, 16);
    if (size == 0) return out;
    out.append(response, line + 2, size);
    pos = line + 2 + size + 2;
  }
  return "<no last chunk>";
}

// Listings of big containers (a playlist, a container of containers) give
// exactly what reading them child by child gives: the head, each child's
// element, the trailer. The pages, the letter start and the whole listing
// streamed to a client without a length limit all agree with it.
TEST_F(CdsListingTest, BigListingsMatchTheChildByChildReading) {
  const int count = 1200;
  for (int i = 1; i <= count; ++i) {
    char title[32], artist[32];
    snprintf(title, sizeof title, "Title %05d", i);
    snprintf(artist, sizeof artist, "Artist %05d", (i * 7) % count);
    place(i, title, "", artist);
  }
  // A playlist in its own order, with repeats.
  upnp_playlist *record = nullptr;
  ASSERT_EQ(upnp_playlist_alloc(count, &record), 0);
  record->strFileName = upnp_strdup_impl(media_.file("Big.m3u").c_str());
  record->title = upnp_strdup_impl("Big");
  record->type = 1;
  for (int i = 0; i < count; ++i) record->tracks[i] = 1 + (i * 13) % (count / 2);
  int added = upnp_database_playlist_add(record);
  upnp_playlist *stored = nullptr;
  if (added == 0) added = upnp_database_playlist_get_by_path(record->strFileName, &stored);
  upnp_playlist_release(record);
  ASSERT_EQ(added, 0);
  db_object *playlist = upnp_playlist_to_view_object(stored);
  upnp_playlist_release(stored);
  ASSERT_NE(playlist, nullptr);
  ASSERT_EQ(views_add_or_update_object(playlist, nullptr), 0);
  db_object_release(playlist);
  db_object *folder = views_read_object(nullptr, upnp_database_get_persistant_id("music/playlists"));
  db_object *first = views_read_child(nullptr, folder, 0);
  db_object_release(folder);
  ASSERT_NE(first, nullptr);
  const std::string playlist_id = db_object_get_prop(first, DB_PROP_ID);
  db_object_release(first);

  const char *filter = "*";
  for (const std::string &id : {playlist_id, std::string(upnp_database_get_persistant_id("music/artists"))}) {
    SCOPED_TRACE(id);
    // The reading child by child.
    HTTP_request request = zm_test::make_request(DLNA15);
    db_object *container = views_read_object(nullptr, id.c_str());
    ASSERT_NE(container, nullptr);
    int total = db_object_get_numprop(container, DB_PROP_CHILD_COUNT, 0);
    int update_id = db_object_get_numprop(container, DB_PROP_UPDATE_ID, 0);
    ASSERT_EQ(total, count);
    views_set_sort(container, "");
    std::vector<std::string> elements, titles;
    for (int i = 0; i < total; ++i) {
      db_object *child = views_read_child(nullptr, container, static_cast<uint32_t>(i));
      ASSERT_NE(child, nullptr) << i;
      const char *title = db_object_get_prop(child, DB_PROP_DC_TITLE);
      titles.push_back(title ? title : "");
      upnp_string *text = upnp_string_create("", 1024);
      text = upnp_database_coin_xml_object(text, child, filter, &request);
      ASSERT_NE(text, nullptr);
      elements.emplace_back(text->data, text->length);
      upnp_string_free(text);
      db_object_release(child);
    }
    db_object_release(container);
    auto expected = [&](int from, int n, bool by_letter) {
      std::string out = by_letter ? g_strCdsBrowseByLetterHead : g_strCdsBrowseHead;
      for (int i = from; i < from + n; ++i) out += elements[static_cast<size_t>(i)];
      if (n == 0) out += "\n";
      char trailer[512];
      snprintf(trailer, sizeof trailer, by_letter ? g_strCdsBrowseByLetterTrailer : g_strCdsBrowseTrailer, n, total,
               update_id, from);
      return out + trailer;
    };

    for (int start : {0, 50, 600, count - 50}) {
      listing page = list(DLNA15, id.c_str(), start, 50, "", nullptr, "", filter);
      EXPECT_EQ(page.body, expected(start, 50, false)) << "page at " << start;
    }
    // A client without a length limit gets everything, streamed.
    bool chunked = false;
    std::string whole = dechunk(answer_of([&](HTTP_request *r) {
                                  r->client_id = UNLIMITED;
                                  upnp_cds_browse_children(r, id.c_str(), filter, 0, 0, "");
                                }),
                                &chunked);
    EXPECT_TRUE(chunked);
    EXPECT_EQ(whole, expected(0, count, false));
    // The letter start is the first title not below the letter.
    for (const char *letter : {"A", "Artist 00600", "title 00100", "Z"}) {
      int from = 0;
      while (from < total && upnp_utf8_stricmp(titles[static_cast<size_t>(from)].c_str(), letter) < 0) ++from;
      listing l = list(DLNA15, id.c_str(), 0, 20, "", letter, "", filter);
      EXPECT_EQ(l.start, from) << letter;
      EXPECT_EQ(l.body, expected(from, std::min(20, total - from), true)) << letter;
    }
  }
}

// Once the chunked header of a listing has gone out, a failure can no
// longer be answered with a fault (it would read as part of the 200 body):
// the connection is closed instead and the body is left unfinished. An
// item whose cached object went away is such a failure for the letter
// listing; a whole answer still gets its fault.
TEST_F(CdsListingTest, AFailureAfterTheChunkedHeaderClosesTheConnection) {
  for (int i = 1; i <= 5; ++i) place(i, "Song " + std::to_string(i));
  upnp_database_object_cache_remove(3);
  const char *all = upnp_database_get_persistant_id("music/all");
  const struct {
    int line;
    int client;
    bool chunked;
  } cases[] = {{__LINE__, CHUNKED, true}, {__LINE__, DLNA15, false}};
  for (const auto &c : cases) {
    int rc = 0;
    bool close_flag = false;
    std::string response = answer_of([&](HTTP_request *r) {
      r->client_id = c.client;
      rc = upnp_cds_x_browsebyletter_children(r, all, "*", "Z", 0, "+dc:title");
      close_flag = r->close != 0;
    });
    if (c.chunked) {
      EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << "line " << c.line << response;
      EXPECT_EQ(response.find("errorCode"), std::string::npos) << "line " << c.line << response;
      EXPECT_EQ(response.find("\r\n0\r\n\r\n"), std::string::npos) << "line " << c.line;
      EXPECT_NE(rc, 0) << "line " << c.line;
      EXPECT_TRUE(close_flag) << "line " << c.line;
    } else {
      EXPECT_NE(response.find("<errorCode>701</errorCode>"), std::string::npos) << "line " << c.line << response;
    }
  }
}

// Items rendered once are handed out again from the kept renderings: the
// second listing is the same text, and whatever changes the item, the
// client's profile, the Filter or the address asked is shown at once.
TEST_F(CdsListingTest, KeptRenderingsFollowEveryChange) {
  place(1, "Caf\xc3\xa9");
  place(2, "Second");
  const char *all = upnp_database_get_persistant_id("music/all");
  ASSERT_NE(all, nullptr);
  auto browse = [&](int client, const char *filter, const char *base = nullptr) {
    return body_of(answer_of([&](HTTP_request *r) {
      r->client_id = client;
      if (base) snprintf(r->base_URL, sizeof r->base_URL, "%s", base);
      upnp_cds_browse_children(r, all, filter, 0, 0, "+dc:title");
    }));
  };
  upnp_cds_render_cache_clear();
  const std::string first = browse(DLNA15, "*");
  ASSERT_NE(first.find("Caf\xc3\xa9"), std::string::npos) << first;
  EXPECT_EQ(upnp_cds_render_cache_count(), 2u);
  EXPECT_EQ(browse(DLNA15, "*"), first);
  EXPECT_EQ(zm_test::parse_answer(first), "OK");

  struct Case {
    int line;
    int client;
    const char *filter;
    const char *base;
    const char *present;  // in the listing
    const char *absent;
  } cases[] = {
      // The Filter and the address are part of what is kept.
      {__LINE__, DLNA15, "dc:title", nullptr, "Second", "upnp:artist"},
      {__LINE__, DLNA15, "*", "http://10.0.0.7:9000/", "http://10.0.0.7:9000/", "http://127.0.0.1:9000/"},
      {__LINE__, DLNA15, "*", nullptr, "http://127.0.0.1:9000/", "http://10.0.0.7:9000/"},
  };
  for (const Case &c : cases) {
    std::string body = browse(c.client, c.filter, c.base);
    EXPECT_NE(body.find(c.present), std::string::npos) << "line " << c.line << body;
    EXPECT_EQ(body.find(c.absent), std::string::npos) << "line " << c.line << body;
  }

  // A changed item.
  auto second = [](const char *artist) {
    return zm_test::make_object({{DB_PROP_ID, "2"},
                                 {DB_PROP_UPNP_CLASS, g_strClassTrack},
                                 {DB_PROP_DC_TITLE, "Second"},
                                 {DB_PROP_UPNP_ARTIST, artist},
                                 {DB_PROP_UPNP_ALBUM, "Album"},
                                 {DB_PROP_RES, "/m/Second.mp3"}});
  };
  db_object *old_item = second("Artist");
  db_object *new_item = second("Other Artist");
  ASSERT_EQ(views_add_or_update_object(new_item, old_item), 0);
  db_object_release(old_item);
  db_object_release(new_item);
  std::string changed = browse(DLNA15, "*");
  EXPECT_NE(changed.find("Other Artist"), std::string::npos) << changed;

  // The same client number with another profile: this one wants Latin-1.
  static const char latin[] = "latin profiles\n>>000 latin\nNA:Latin\nXM:noutf8\n>>\n";
  ASSERT_EQ(upnp_client_db_load_profiles(latin, sizeof latin - 1), 1);
  std::string converted = browse(DLNA15, "*");
  EXPECT_EQ(converted.find("Caf\xc3\xa9"), std::string::npos) << converted;
  EXPECT_NE(converted.find("Caf\xe9"), std::string::npos) << converted;
}

TEST(CdsRenderCacheTest, KeepsWithinItsBoundAndStartsOverPastIt) {
  HTTP_request request = zm_test::make_request(1);
  int saved = g_server_running.exchange(1);
  upnp_cds_render_cache_clear();
  cds_render_context context = upnp_cds_render_cache_context(&request, "*");
  ASSERT_NE(context.index, 0u);
  const std::string text(UPNP_CDS_RENDER_CACHE_BYTES / 5, 'x');
  size_t stored = 0;
  for (int i = 0; i < 10 && upnp_cds_render_cache_count() == stored; ++i) {
    upnp_cds_render_cache_store(context, ("0$1R" + std::to_string(i)).c_str(), text.data(), text.size());
    if (upnp_cds_render_cache_count() == stored + 1) ++stored;
    EXPECT_LE(upnp_cds_render_cache_bytes(), UPNP_CDS_RENDER_CACHE_BYTES);
  }
  EXPECT_EQ(stored, 4u);
  EXPECT_EQ(upnp_cds_render_cache_count(), 0u);
  // The context of before the new start is no longer used.
  upnp_string *answer = upnp_string_create("", 16);
  ASSERT_NE(answer, nullptr);
  upnp_cds_render_cache_store(context, "0$1R1", "abc", 3);
  EXPECT_EQ(upnp_cds_render_cache_append(context, "0$1R1", &answer), 0);
  // A fresh one is, and a kept text is appended whole.
  context = upnp_cds_render_cache_context(&request, "*");
  upnp_cds_render_cache_store(context, "0$1R1", "abc", 3);
  EXPECT_EQ(upnp_cds_render_cache_append(context, "0$1R1", &answer), 1);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(std::string(answer->data, answer->length), "abc");
  upnp_string_free(answer);
  upnp_cds_render_cache_clear();
  g_server_running.store(saved);
}

}  // namespace
