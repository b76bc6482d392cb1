// The feeds through their URL handlers on a socket pair: the RSS channel and
// its paging, the feed base URL from the request's header, the Media RSS
// channels and pages, the game-console records and the JSON object, over
// items placed into the real view trees, with the shipped converters
// offering the feed conversions. Every answer is read by Python's XML or
// JSON parser as an outside client reads it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "cds_test_support.h"
#include "converter_test_support.h"
#include "feed_test_support.h"
#include "kvs_views.h"
#include "upnp_http_json.h"
#include "upnp_http_mediarss.h"
#include "upnp_http_rss.h"
#include "upnp_http_wii.h"
#include "upnp_ini_file_server.h"
#include "upnp_string.h"

namespace {

using zm_test::feed_answer;
using zm_test::lines_with;
using zm_test::parse_feed;

// One profile text shared by all tests of the fixture. It is a char array rather than a pointer,
// so that sizeof gives its length at compile time.
const char k_profiles[] = "feed profiles\n>>000 plain\nNA:Plain\n>>\n";

// Fixture of the feed tests: a test first places items into the view trees with track, picture or
// place, looks up container ids with id_of, then calls a URL handler through get and reads the
// parsed lines, often through texts. The helpers are static because they keep no state of their
// own; the items live in the server's global trees.
class FeedTest : public zm_test::ConverterTest {
 protected:
  // The size is given less one, so the terminating NUL of the literal is not taken as part of the
  // profile text.
  FeedTest() : ConverterTest(k_profiles, sizeof k_profiles - 1, 1) {}

  void SetUp() override {
    // Checked before the base class sets anything up, so a machine without Python skips the test
    // at once. The 30 is the limit handed to run_command for this trial import.
    if (!zm_test::run_command({"python3", "-c", "import json, xml.etree.ElementTree"}, 30))
      GTEST_SKIP() << "needs python3 (scripts/deps.sh)";
    ConverterTest::SetUp();
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp has skipped, so started_ guards the property calls.
    // The remote port test sets these two properties; clearing them here rather than in that test
    // also covers a run that leaves it early at a failed ASSERT.
    if (started_) {
      upnp_ini_file_setPropertyByKey(UPNP_INI_HTTPREMOTEPORT, nullptr);
      upnp_ini_file_setPropertyByKey(UPNP_INI_DYNDNS, nullptr);
    }
    ConverterTest::TearDown();
  }

  // Places an item (record number record) built from its class, title and
  // further properties.
  static void place(int record, const char *cls, const std::string &title,
                    std::vector<std::pair<int, std::string>> more = {}) {
    // The four basic properties go in front of those given by the caller. The record number serves
    // twice, as the id and in the resource path: record 21 gets the id 21 and the path /m/21, so
    // two items of a test must not share a number.
    more.insert(more.begin(), {{DB_PROP_ID, std::to_string(record)},
                               {DB_PROP_UPNP_CLASS, cls},
                               {DB_PROP_DC_TITLE, title},
                               {DB_PROP_RES, "/m/" + std::to_string(record)}});
    db_object *item = zm_test::make_object(more);
    // A failed ASSERT returns from place only, not from the test that called it; the test then
    // goes on with the item missing from its feeds.
    ASSERT_EQ(views_add_or_update_object(item, nullptr), 0);
    db_object_release(item);
  }
  // Adds the properties of defaults that more does not give.
  static void with_defaults(std::vector<std::pair<int, std::string>> *more,
                            const std::vector<std::pair<int, std::string>> &defaults) {
    // Only the property key is compared, so a value from the caller wins. For the FLAC track the
    // caller gives extension and MIME type, and neither mp3 default is added; without this check
    // the item would be built from two values for the same property.
    for (const auto &d : defaults)
      if (std::none_of(more->begin(), more->end(), [&](const auto &m) { return m.first == d.first; }))
        more->push_back(d);
  }
  // An audio item is an MP3 unless more says otherwise. The class decides which all-items
  // container lists it: tracks are found under music/all.
  static void track(int record, const std::string &title, std::vector<std::pair<int, std::string>> more = {}) {
    with_defaults(&more, {{DB_PROP_QH_EXTENSION, "mp3"}, {DB_PROP_MIME_TYPE, "audio/mpeg"}});
    place(record, "object.item.audioItem.musicTrack", title, more);
  }
  // The counterpart of track for photos, JPEG by default; these items are found under picture/all.
  static void picture(int record, const std::string &title, std::vector<std::pair<int, std::string>> more = {}) {
    with_defaults(&more, {{DB_PROP_QH_EXTENSION, "jpg"}, {DB_PROP_MIME_TYPE, "image/jpeg"}});
    place(record, "object.item.imageItem.photo", title, more);
  }

  // A name without an id gives a visible marker, because building a std::string from a null
  // pointer is undefined. The marker then shows up in the URL of the failing request.
  static std::string id_of(const char *name) {
    const char *id = upnp_database_get_persistant_id(name);
    return id ? id : "<none>";
  }

  // Runs one request through a handler and returns head and body apart. extra holds whole header
  // lines, each ended by CRLF. version is the HTTP version as two digits, 11 for 1.1 and 10 for
  // 1.0, which decides how a long body is framed.
  template <typename Handler>
  static feed_answer get(Handler handler, const std::string &url, const std::string &extra = "",
                         int32_t version = 11) {
    HTTP_request request = zm_test::feed_request(url, extra);
    request.version = version;
    return zm_test::run_feed(handler, request);
  }

  // The values after " =" of the lines of one path.
  static std::vector<std::string> texts(const std::vector<std::string> &lines, const std::string &path) {
    // The blank and equals sign belong to the search text, so the path rss/channel/title does not
    // also pick up longer element names. They are two characters, hence the cut at the path's
    // length plus 2. An element with attributes needs them written into the path, as the
    // media:title path below does.
    std::vector<std::string> out;
    for (const std::string &l : lines_with(lines, path + " ="))
      out.push_back(l.substr(path.size() + 2));
    return out;
  }
};

// Paging of the RSS channel counts from 1, and a start of 0 is taken as 1. The description and
// returneditems elements give the number of items in this answer, not the number in the container:
// with start=3 and count=2 both say 2 although six songs exist.
TEST_F(FeedTest, RssChannelPagesItsChildren) {
  for (int i = 1; i <= 6; ++i) track(i, "Song " + std::to_string(i));
  const std::string feed = "/rss/feed/" + id_of("music/all") + ".rss";
  // The line member names the table row in failure messages. The rows at the edges: start=6 with
  // count=5 runs past the end and gives Song 6 alone, start=7 gives a valid channel with no items,
  // and a count of -1 sets no limit.
  struct Case {
    int line;
    std::string query;
    std::vector<std::string> titles;
  } cases[] = {
      {__LINE__, "", {"Song 1", "Song 2", "Song 3", "Song 4", "Song 5", "Song 6"}},
      {__LINE__, "?start=3&count=2", {"Song 3", "Song 4"}},
      {__LINE__, "?start=0&count=2", {"Song 1", "Song 2"}},
      {__LINE__, "?start=1&count=2", {"Song 1", "Song 2"}},
      {__LINE__, "?start=6&count=5", {"Song 6"}},
      {__LINE__, "?start=7", {}},
      {__LINE__, "?count=-1&minduration=20", {"Song 1", "Song 2", "Song 3", "Song 4", "Song 5", "Song 6"}},
  };
  for (const Case &c : cases) {
    feed_answer a = get(process_http_rss, feed + c.query);
    EXPECT_TRUE(a.has("Content-Type:  text/xml; charset=\"utf-8\"")) << "line " << c.line << "\n" << a.head;
    EXPECT_TRUE(a.has("Expires: 0\r\n")) << "line " << c.line;
    // parse_feed puts its verdict into the first line. It is asserted before anything else, since
    // the other lines mean nothing when the document could not be parsed.
    std::vector<std::string> lines = parse_feed("xml", a.body);
    ASSERT_EQ(lines[0], "OK") << "line " << c.line << "\n" << a.body;
    EXPECT_EQ(texts(lines, "rss/channel/item/title"), c.titles) << "line " << c.line;
    // Derived from the expected titles, so the row start=7 demands the text "0 items" and not a
    // missing element.
    std::string n = std::to_string(c.titles.size());
    EXPECT_EQ(texts(lines, "rss/channel/description"), std::vector<std::string>{n + " items"}) << "line " << c.line;
    EXPECT_EQ(texts(lines, "rss/channel/returneditems"), std::vector<std::string>{n + " returned items"})
        << "line " << c.line;
    EXPECT_EQ(texts(lines, "rss/channel/language"), std::vector<std::string>{"en-us"});
    EXPECT_EQ(texts(lines, "rss/channel/image/url"),
              std::vector<std::string>{"http://127.0.0.1:9000/images/zavrelicon-80x80.jpg"});
    EXPECT_EQ(texts(lines, "rss/channel/title"), std::vector<std::string>{"All Tracks"}) << zm_test::joined(lines);
  }
  // Start 0 and start 1 write the same channel.
  EXPECT_EQ(get(process_http_rss, feed + "?start=0").body, get(process_http_rss, feed + "?start=1").body);
  // The URL forms that name the same container, and the persistent name.
  std::string whole = get(process_http_rss, feed).body;
  // The last entry is spelled out as a std::string because the list in a range-for needs one type
  // for all its entries, and the others are already strings from the concatenation.
  for (const std::string &url : {"/rss/feed" + id_of("music/all"), "/rss/" + id_of("music/all") + ".xml",
                                  "/rss" + id_of("music/all"), std::string("/rss/feed/music/all")})
    EXPECT_EQ(get(process_http_rss, url).body, whole) << url;
  // A well-formed id that names nothing must end in an error status, unlike a start past the end,
  // which is a normal empty channel.
  EXPECT_TRUE(get(process_http_rss, "/rss/feed/0$77$99.rss").has("404")) << "a missing container";
}

// One item of each class, read once as an ordinary client and once with client=NHMA. The ordinary
// client gets the FLAC track through the MP3 conversion; the other gets the link to the file
// itself. The elements that depend on the class, such as frequency, resolution and captureDate,
// are checked for presence and for absence.
TEST_F(FeedTest, RssElementsByClassAndTheOwnLinks) {
  track(21, "Flac Song",
        {{DB_PROP_QH_EXTENSION, "flac"},
         {DB_PROP_MIME_TYPE, "audio/x-flac"},
         {DB_PROP_UPNP_ALBUM, "Album & Co"},
         {DB_PROP_UPNP_ARTIST, "Art Ist"},
         {DB_PROP_SAMPLE_FREQUENCY, "44100"},
         {DB_PROP_SIZE, "12345"},
         {DB_PROP_QH_ALBUM_ART_OFFSET, "100"},
         {DB_PROP_QH_LAST_UPDATED, "1000000000"}});
  picture(22, "Red", {{DB_PROP_RESOLUTION, "640x480"}, {DB_PROP_SIZE, "2048"}, {DB_PROP_DC_DATE, "2008-05-01"}});
  place(23, "object.item.videoItem.movie", "Clip", {{DB_PROP_QH_EXTENSION, "mp4"}, {DB_PROP_MIME_TYPE, "video/mp4"}});
  // Works on the flat list of lines, in which a bare rss/channel/item line starts each item. Lines
  // are taken from the title on, so whatever an item writes before its title is not returned.
  auto item_lines = [](const std::vector<std::string> &lines, const std::string &title) {
    // The lines of the item element whose title is title.
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string &l : lines) {
      // Closing comes before opening, so the next item's start line ends the previous item. The 17
      // below is the length of "rss/channel/item/", which is cut off to leave the element name.
      if (l == "rss/channel/item") inside = false;
      if (l == "rss/channel/item/title =" + title) inside = true;
      if (inside && l.compare(0, 17, "rss/channel/item/") == 0) out.push_back(l.substr(17));
    }
    return out;
  };
  // An empty result stands for a missing line, so the same helper serves the checks that an
  // element is left out.
  auto has_line = [](const std::vector<std::string> &lines, const std::string &prefix) {
    return !lines_with(lines, prefix).empty();
  };
  for (bool nhma : {false, true}) {
    feed_answer a = get(process_http_rss, "/rss/feed/0" + std::string(nhma ? "?client=NHMA" : ""));
    ASSERT_TRUE(a.has("200 OK")) << a.head;
    // The root lists containers; the items are in the all-items containers.
    for (const char *name : {"music/all", "picture/all", "video/all"}) {
      // Each container holds only one of the three items, so on every pass two of the lists below
      // stay empty and their blocks are passed over.
      a = get(process_http_rss, "/rss/feed/" + id_of(name) + ".rss" + (nhma ? "?client=NHMA" : ""));
      std::vector<std::string> lines = parse_feed("xml", a.body);
      ASSERT_EQ(lines[0], "OK") << a.body;
      std::vector<std::string> music = item_lines(lines, "Flac Song");
      std::vector<std::string> photo = item_lines(lines, "Red");
      std::vector<std::string> clip = item_lines(lines, "Clip");
      if (!music.empty()) {
        // The object id is not known beforehand, so it is read back from the guid, after its last
        // slash, and used to build the expected links. Taking the first guid is enough because
        // music/all holds this one track.
        std::string guid = texts(lines, "rss/channel/item/guid")[0];
        std::string id = guid.substr(guid.rfind('/') + 1);
        std::string own = "http://127.0.0.1:9000/disk/O" + id + ".flac";
        std::string converted = "http://127.0.0.1:9000/cgi-bin/Xaudio-mp3.desc/O" + id + ".mp3";
        EXPECT_TRUE(has_line(music, "link =" + (nhma ? own : converted))) << zm_test::joined(music);
        // The length is the own file's; a conversion's is not known.
        std::string enclosure = "enclosure @url=" + (nhma ? own : converted) + " @type=" +
                                (nhma ? "audio/x-flac" : "audio/mpeg");
        // A whole-line comparison, not a prefix search: for the conversion it also proves that no
        // length attribute follows the type. A prefix search would accept a wrong length there.
        EXPECT_TRUE(std::find(music.begin(), music.end(), enclosure + (nhma ? " @length=12345" : "")) != music.end())
            << zm_test::joined(music);
        EXPECT_TRUE(has_line(music, "description =Album & Co"));
        EXPECT_TRUE(has_line(music, "author =Art Ist"));
        EXPECT_TRUE(has_line(music, "frequency =44100"));
        // The stored value is seconds since 1970, and 1000000000 of them is the well-known moment
        // 01:46:40 GMT on 9 September 2001.
        EXPECT_TRUE(has_line(music, "pubDate =Sun, 09 Sep 2001 01:46:40 GMT")) << zm_test::joined(music);
        EXPECT_TRUE(has_line(music, "media:thumbnail @url=http://127.0.0.1:9000/albumart/O" + id + ".jpg"));
        EXPECT_FALSE(has_line(music, "pictureorientation"));
        EXPECT_TRUE(has_line(music, "guid =http://127.0.0.1:9000/guid/" + id));
      }
      if (!photo.empty()) {
        EXPECT_TRUE(has_line(photo, "resolution =640x480")) << zm_test::joined(photo);
        // The stored date 2008-05-01 is written with its weekday, a Thursday, and without a time,
        // as none was stored.
        EXPECT_TRUE(has_line(photo, "captureDate =Thu, 01 May 2008")) << zm_test::joined(photo);
        EXPECT_FALSE(has_line(photo, "frequency"));
        // No embedded art: the thumbnail target, the 640 x 480 picture
        // fitted into its 160 x 160 box, of the size the feed gives.
        std::vector<std::string> thumb = lines_with(photo, "media:thumbnail @url=http://127.0.0.1:9000/cgi-bin/");
        // The object id inside the address is unknown, so the line is checked in parts. Both sides
        // are divided by 4: 640 becomes 160 and 480 becomes 120, and the address and the
        // attributes have to agree on that.
        ASSERT_EQ(thumb.size(), 1u) << zm_test::joined(photo);
        EXPECT_NE(thumb[0].find("/cgi-bin/W160/H120/"), std::string::npos) << thumb[0];
        EXPECT_NE(thumb[0].find(" @width=160 @height=120"), std::string::npos) << thumb[0];
      }
      if (!clip.empty()) {
        EXPECT_FALSE(has_line(clip, "description")) << "no album, no description\n" << zm_test::joined(clip);
      }
      // Guards the three conditional blocks above: if none of the items were found, they would all
      // be skipped and the test would pass without checking anything.
      EXPECT_FALSE(music.empty() && photo.empty() && clip.empty()) << name << "\n" << zm_test::joined(lines);
    }
  }
}

// Only record 32 has art. Zed owns records 31 and 32 and shows the art of 32, while Ann has none;
// among the albums only Omega shows art. So both lists hold exactly one thumbnail, and its address
// ends in 32.jpg.
TEST_F(FeedTest, ArtistAndAlbumContainersShowTheArtOfTheirLastTrack) {
  track(31, "First", {{DB_PROP_UPNP_ARTIST, "Zed"}, {DB_PROP_UPNP_ALBUM, "Alpha"}});
  track(32, "Last", {{DB_PROP_UPNP_ARTIST, "Zed"}, {DB_PROP_UPNP_ALBUM, "Omega"}, {DB_PROP_QH_ALBUM_ART_OFFSET, "9"}});
  track(33, "Bare", {{DB_PROP_UPNP_ARTIST, "Ann"}, {DB_PROP_UPNP_ALBUM, "Plain"}});
  for (const char *name : {"music/artists", "music/albums"}) {
    std::vector<std::string> lines = parse_feed("xml", get(process_http_rss, "/rss/feed/" + id_of(name)).body);
    ASSERT_EQ(lines[0], "OK");
    std::vector<std::string> thumbs = lines_with(lines, "rss/channel/item/media:thumbnail @url=");
    // Asserted rather than expected, because the next lines read element 0. A second thumbnail
    // would mean that Ann, Alpha or Plain had been given art that is not theirs.
    ASSERT_EQ(thumbs.size(), 1u) << name << "\n" << zm_test::joined(lines);
    EXPECT_NE(thumbs[0].find("/albumart/O"), std::string::npos) << thumbs[0];
    EXPECT_NE(thumbs[0].find("32.jpg"), std::string::npos) << thumbs[0];
    // A container entry counts the children of its child containers.
    EXPECT_FALSE(lines_with(lines, "rss/channel/item/subchildcount =").empty());
  }
}

// Every header is tried twice, directly on feed_base_from_header and through both kinds of feed,
// so the parser and its use cannot drift apart. OriginalHost goes before Host wherever it stands,
// and a refused OriginalHost does not fall back to a good Host: the row with a quote in it expects
// the connection's own base although Host is 10.0.0.2.
TEST_F(FeedTest, TheBaseUrlComesFromAHeaderThatPasses) {
  track(41, "Song");
  const std::string own = "http://127.0.0.1:9000/";
  struct Case {
    int line;
    std::string header;  // lines, each ended by CRLF
    // The expected base ends in a slash in every row, also where the header has none: the proxy
    // address ending in /box becomes /box/. A Host without a port stays without one, and the
    // upper-case HOST row shows that the header name's case does not matter.
    std::string base;
  } cases[] = {
      {__LINE__, "", own},
      {__LINE__, "Host: 192.168.7.9:8200\r\n", "http://192.168.7.9:8200/"},
      {__LINE__, "HOST: 10.0.0.2\r\n", "http://10.0.0.2/"},
      {__LINE__, "Host: [fe80::1]:9000\r\n", "http://[fe80::1]:9000/"},
      {__LINE__, "Host: 127.0.0.1:9000\r\nOriginalHost: https://proxy.example:8443/box\r\n",
       "https://proxy.example:8443/box/"},
      // Values that would change the documents or the links: the
      // connection's own base.
      {__LINE__, "OriginalHost: http://a\"b\r\nHost: 10.0.0.2\r\n", own},
      {__LINE__, "OriginalHost: http://a<b>\r\n", own},
      {__LINE__, "OriginalHost: http://a'b\r\n", own},
      {__LINE__, "OriginalHost: http://a b\r\n", own},
      {__LINE__, "OriginalHost: http://a\tb\r\n", own},
      {__LINE__, "OriginalHost: http://a\x1f" "b\r\n", own},
      {__LINE__, "OriginalHost: javascript:alert(1)\r\n", own},
      {__LINE__, "OriginalHost: http://a\\b\r\n", own},
      {__LINE__, "OriginalHost: http://" + std::string(130, 'a') + "\r\n", own},
      {__LINE__, "OriginalHost: \r\n", own},
      {__LINE__, "Host: <script>\r\n", own},
      {__LINE__, "Host: a\"b\r\n", own},
      {__LINE__, "X-Forwarded-Host: evil.example\r\n", own},
  };
  for (const Case &c : cases) {
    // Preset to a recognisable word: if the call reported success without writing, the comparison
    // would show "untouched". When it returns 0 the buffer is not looked at.
    char base[HTTP_BASE_URL_SIZE] = "untouched";
    // The header lines of the row already end in CRLF, so the CRLF added here makes the blank line
    // that ends the head.
    std::string header = "GET /rss HTTP/1.1\r\n" + c.header + "\r\n";
    int taken = feed_base_from_header(header.c_str(), FEED_BASE_STRICT, base, sizeof base);
    EXPECT_EQ(taken ? std::string(base) : own, c.base) << "line " << c.line;
    // Through the feeds: every link lies under that base.
    std::vector<std::string> lines =
        parse_feed("xml", get(process_http_rss, "/rss/feed/" + id_of("music/all"), c.header).body);
    ASSERT_EQ(lines[0], "OK") << "line " << c.line;
    EXPECT_EQ(texts(lines, "rss/channel/image/url"), std::vector<std::string>{c.base + "images/zavrelicon-80x80.jpg"})
        << "line " << c.line;
    for (const std::string &link : texts(lines, "rss/channel/item/link"))
      EXPECT_EQ(link.compare(0, c.base.size(), c.base), 0) << "line " << c.line << ": " << link;
    // The Media RSS index is built by another handler, so it has to take the same base on its own
    // account.
    lines = parse_feed("xml", get(media_rss_feed, "/mediarss", c.header).body);
    ASSERT_EQ(lines[0], "OK") << "line " << c.line;
    EXPECT_EQ(texts(lines, "rss/channel/link"), std::vector<std::string>{c.base + "webbrowse"}) << "line " << c.line;
  }
}

// When the port in the request's Host equals the remote port property, links go under the dynamic
// name and end in ?wan. A name with or without a closing slash gives the same link. Without a name
// the request's own host stays, still with ?wan; on another port the property changes nothing.
TEST_F(FeedTest, TheRemotePortLinksContainersUnderTheDynamicName) {
  track(51, "Song");
  struct Case {
    int line;
    // A null dyndns is handed on as it stands and takes the property away again.
    const char *remote_port, *dyndns, *host;
    std::string link_start, link_end;
  } cases[] = {
      {__LINE__, "9050", "http://home.example.org", "127.0.0.1:9050", "http://home.example.org/rss/feed/", ".rss?wan"},
      {__LINE__, "9050", "http://home.example.org/", "127.0.0.1:9050", "http://home.example.org/rss/feed/",
       ".rss?wan"},
      {__LINE__, "9050", nullptr, "127.0.0.1:9050", "http://127.0.0.1:9050/rss/feed/", ".rss?wan"},
      {__LINE__, "9050", "http://home.example.org", "127.0.0.1:9000", "http://127.0.0.1:9000/rss/feed/", ".rss"},
  };
  for (const Case &c : cases) {
    // Both properties are set for every row, since they are global: otherwise the third row would
    // still see the name from the second.
    upnp_ini_file_setPropertyByKey(UPNP_INI_HTTPREMOTEPORT, c.remote_port);
    upnp_ini_file_setPropertyByKey(UPNP_INI_DYNDNS, c.dyndns);
    std::vector<std::string> lines =
        parse_feed("xml", get(process_http_rss, "/rss/feed/0", std::string("Host: ") + c.host + "\r\n").body);
    ASSERT_EQ(lines[0], "OK") << "line " << c.line;
    std::vector<std::string> links = texts(lines, "rss/channel/item/link");
    ASSERT_FALSE(links.empty()) << "line " << c.line;
    // Comparing the end of the link also covers the last row, where the link has to stop at .rss:
    // one that ended in ?wan would fail.
    for (const std::string &link : links) {
      EXPECT_EQ(link.compare(0, c.link_start.size(), c.link_start), 0) << "line " << c.line << ": " << link;
      // The size is tested first. For a link shorter than the ending the subtraction would wrap
      // around, and compare would throw instead of reporting a failure.
      EXPECT_TRUE(link.size() > c.link_end.size() &&
                  link.compare(link.size() - c.link_end.size(), c.link_end.size(), c.link_end) == 0)
          << "line " << c.line << ": " << link;
    }
  }
}

// Titles full of markup, controls, separators and broken UTF-8 are sent through all four feed
// formats. Each format has its own way of keeping them harmless to its syntax, so every title has
// its expected text per format.
TEST_F(FeedTest, HostileTitlesLeaveEveryFeedReadable) {
  // The read column is in the form parse_feed prints, which keeps each value on one line: a stored
  // tab appears as a backslash and a t, and a stored backslash as two. A control that XML 1.0
  // cannot carry, such as 0x1f, is dropped altogether, also on the JSON side of the raw column
  // only when it is not escaped there.
  struct Title {
    const char *stored;
    const char *read;       // as an XML or JSON parser reads it back
    const char *wii;        // the game-console title field
    const char *json_raw;   // as the JSON text writes it
  } titles[] = {
      {"Tom & \"Jerry\" <b>", "Tom & \"Jerry\" <b>", "Tom & \"Jerry\" <b>", "Tom & \\\"Jerry\\\" <b>"},
      // The game console's records carry no control character: each one
      // goes out as a blank, as the line ends do.
      {"Tab\there", "Tab\\there", "Tab here", "Tab\\u0009here"},
      {"Unit\x1fsep", "Unitsep", "Unit sep", "Unit\\u001fsep"},
      {"Back\\slash's", "Back\\\\slash's", "Back\\slash's", "Back\\\\slash's"},
      {"A|B", "A|B", "A_B", "A|B"},
      {"Line\r\nbreak", "Line\\r\\nbreak", "Line  break", "Line\\u000d\\u000abreak"},
      // The game console's records are UTF-8 too: bytes that are no UTF-8
      // are taken as the Latin-1 of a file name and converted.
      {"Bad \xff\xfe byte", "Bad  byte", "Bad \xc3\xbf\xc3\xbe byte", "Bad  byte"},
      {"Caf\xc3\xa9", "Caf\xc3\xa9", "Caf\xc3\xa9", "Caf\xc3\xa9"},
      {"Latin \xe9t\xe9", "Latin t", "Latin \xc3\xa9t\xc3\xa9", "Latin t"},
  };
  int record = 60;
  // The title is stored as the album as well, so the same text also passes through the elements
  // made from the album. Records run from 61 upwards.
  for (const Title &t : titles) track(++record, t.stored, {{DB_PROP_UPNP_ALBUM, t.stored}});
  const std::string all = id_of("music/all");
  struct Feed {
    const char *kind;
    std::string url;
    std::string path;  // of the title texts
  } feeds[] = {
      {"xml", "/rss/feed/" + all, "rss/channel/item/title"},
      {"xml", "/mediarss/music/all", "rss/channel/item/media:title @type=plain"},
  };
  for (const Feed &f : feeds) {
    // The second character of the URL picks the handler: an r for /rss and an m for /mediarss.
    feed_answer a = get(f.url[1] == 'r' ? process_http_rss : media_rss_feed, f.url);
    std::vector<std::string> lines = parse_feed(f.kind, a.body);
    ASSERT_EQ(lines[0], "OK") << f.url << "\n" << a.body;
    std::vector<std::string> seen = texts(lines, f.path);
    for (const Title &t : titles)
      EXPECT_NE(std::find(seen.begin(), seen.end(), t.read), seen.end()) << f.url << ": " << t.read << "\n"
                                                                         << zm_test::joined(seen);
  }
  feed_answer json = get(process_http_json, "/json/feed/music/all");
  std::vector<std::string> lines = parse_feed("json", json.body);
  ASSERT_EQ(lines[0], "OK") << json.body;
  for (const Title &t : titles) {
    // Searched in the raw body, because the parser would undo the escapes this column is about.
    // The closing quote is part of the search, so a title with something left over at its end is
    // not accepted.
    EXPECT_NE(json.body.find(std::string("\"title\":\"") + t.json_raw + "\""), std::string::npos) << t.json_raw;
    EXPECT_FALSE(lines_with(lines, std::string("record")).empty());
  }
  // The bar separates the fields of a record, so a bar in a title goes out as an underscore: A|B
  // becomes A_B. Searching with a bar on each side proves that the field holds the title and
  // nothing more.
  feed_answer wii = get(process_http_wii, "/wii/feed/music/all");
  for (const Title &t : titles)
    EXPECT_NE(wii.body.find(std::string("|") + t.wii + "|"), std::string::npos) << t.wii << "\n" << wii.body;
  // Every record keeps its nine fields on one line.
  std::istringstream records(wii.body);
  // Counting lines as well as bars catches a line end left in a title, which would split one
  // record into two.
  int count = 0;
  for (std::string line; std::getline(records, line); ++count)
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 9) << line;
  EXPECT_EQ(count, static_cast<int>(std::size(titles)));
}

// The stored values are converted on their way out: 320000 bits per second becomes 320, 44100 Hz
// becomes 44.1, and 0:03:05.500 becomes 185 seconds, as 3 times 60 plus 5 with the fraction
// dropped. The film has no MIME type stored, and its channel still names one.
TEST_F(FeedTest, MediaRssIndexChannelsAndGalleryPages) {
  track(71, "Rate", {{DB_PROP_SAMPLE_FREQUENCY, "44100"}, {DB_PROP_BITRATE, "320000"}, {DB_PROP_DURATION, "0:03:05.500"},
                     {DB_PROP_NR_AUDIO_CHANNELS, "1"}, {DB_PROP_SIZE, "999"}});
  // A rate of 800 Hz would come out as 0.8; the check further down wants the attribute left out
  // instead.
  track(72, "Low", {{DB_PROP_SAMPLE_FREQUENCY, "800"}});
  track(73, "Lossless", {{DB_PROP_QH_EXTENSION, "flac"}, {DB_PROP_MIME_TYPE, "audio/x-flac"},
                         {DB_PROP_QH_ALBUM_ART_OFFSET, "10"}, {DB_PROP_QH_ALBUM_ART_RESOLUTION, "300x200"}});
  picture(74, "Wide", {{DB_PROP_RESOLUTION, "640x480"}, {DB_PROP_SIZE, "5000"}, {DB_PROP_QH_AV_KEYWORDS, "sea & sky"}});
  place(75, "object.item.videoItem.movie", "Film",
        {{DB_PROP_QH_EXTENSION, "avi"}, {DB_PROP_RESOLUTION, "320x240"}, {DB_PROP_DURATION, "1:00:00"}});
  // The index answers every URL no other row takes.
  for (const char *url : {"/mediarss", "/mediarss/", "/mediarss/anything"}) {
    feed_answer a = get(media_rss_feed, url);
    std::vector<std::string> lines = parse_feed("xml", a.body);
    ASSERT_EQ(lines[0], "OK") << url << "\n" << a.body;
    EXPECT_EQ(texts(lines, "rss/channel/item/title"),
              (std::vector<std::string>{"All music", "All photos", "All videos"}));
    EXPECT_EQ(texts(lines, "rss/channel/item/link"),
              (std::vector<std::string>{"http://127.0.0.1:9000/mediarss/music/all",
                                        "http://127.0.0.1:9000/mediarss/photos/all",
                                        "http://127.0.0.1:9000/mediarss/videos/all"}));
    EXPECT_TRUE(a.has("Content-Type:  text/xml; charset=\"utf-8\""));
  }
  struct Case {
    int line;
    const char *url, *title;
    std::vector<std::string> contents;  // the media:content lines, in order
  } cases[] = {
      {__LINE__, "/mediarss/music/all", "All Music",
       {"@medium=audio @isDefault=true @expression=full @url=http://127.0.0.1:9000/disk/O*.flac @fileSize=0 "
        "@type=audio/x-flac",
        "@url=http://127.0.0.1:9000/cgi-bin/Xaudio-mp3.desc/O*.mp3 @type=audio/mpeg",
        "@medium=audio @isDefault=true @expression=full @url=http://127.0.0.1:9000/disk/O*.mp3 @fileSize=0 "
        "@type=audio/mpeg",
        "@medium=audio @isDefault=true @expression=full @url=http://127.0.0.1:9000/disk/O*.mp3 @fileSize=999 "
        "@type=audio/mpeg @bitrate=320 @samplingrate=44.1 @channels=1 @duration=185"}},
      {__LINE__, "/mediarss/photos/all", "All Photos",
       {"@medium=image @isDefault=true @expression=full @url=http://127.0.0.1:9000/disk/O*.jpg @fileSize=5000 "
        "@type=image/jpeg @height=480 @width=640"}},
      {__LINE__, "/mediarss/videos/all", "All Videos",
       {"@medium=video @isDefault=true @expression=full @url=http://127.0.0.1:9000/disk/O*.avi @fileSize=0 "
        "@type=video/x-msvideo "
        "@duration=3600 @height=240 @width=320"}},
  };
  for (const Case &c : cases) {
    feed_answer a = get(media_rss_feed, c.url);
    std::vector<std::string> lines = parse_feed("xml", a.body);
    ASSERT_EQ(lines[0], "OK") << "line " << c.line << "\n" << a.body;
    EXPECT_EQ(texts(lines, "rss/channel/title"), std::vector<std::string>{c.title});
    std::vector<std::string> contents = lines_with(lines, "rss/channel/item/media:content ");
    std::string all = zm_test::joined(contents);
    // Each expected line, with * for the item id, is found among them.
    for (const std::string &want : c.contents) {
      // The unknown object id splits the expected line in two. The order of the lines plays no
      // part here.
      size_t star = want.find('*');
      std::string head = want.substr(0, star), tail = want.substr(star + 1);
      bool found = false;
      for (const std::string &l : contents) {
        size_t h = l.find(head);
        // The head may start anywhere, since the line begins with its element path. The tail has
        // to reach the exact end of the line, so an attribute too many after the expected ones
        // fails as well.
        if (h != std::string::npos && l.find(tail, h + head.size()) != std::string::npos &&
            l.size() == l.find(tail, h + head.size()) + tail.size())
          found = true;
      }
      EXPECT_TRUE(found) << "line " << c.line << ": " << want << "\n" << all;
    }
  }
  std::vector<std::string> music = parse_feed("xml", get(media_rss_feed, "/mediarss/music/all").body);
  EXPECT_TRUE(lines_with(music, "rss/channel/item/media:content @medium=audio @isDefault=true @expression=full "
                                "@url=http://127.0.0.1:9000/disk/O*.mp3 @type=audio/mpeg @samplingrate")
                  .empty());
  std::string low = zm_test::joined(lines_with(music, "rss/channel/item/media:content"));
  // Four lines for three tracks: one each for the two MP3 files, and two for the FLAC file, its
  // own and its conversion.
  EXPECT_EQ(std::count(low.begin(), low.end(), '\n'), 4) << low;
  EXPECT_EQ(low.find("samplingrate=0.8"), std::string::npos) << low;
  // Thumbnails: the embedded art with its size, the scaled picture.
  std::vector<std::string> thumbs = lines_with(music, "rss/channel/item/media:thumbnail");
  // Only the FLAC track has art, so the two others must not bring a thumbnail.
  ASSERT_EQ(thumbs.size(), 1u) << zm_test::joined(music);
  EXPECT_NE(thumbs[0].find("/albumart/O"), std::string::npos);
  EXPECT_NE(thumbs[0].find(" @width=300 @height=200"), std::string::npos) << thumbs[0];
  std::vector<std::string> photos = parse_feed("xml", get(media_rss_feed, "/mediarss/photos/all").body);
  thumbs = lines_with(photos, "rss/channel/item/media:thumbnail");
  ASSERT_EQ(thumbs.size(), 1u) << zm_test::joined(photos);
  // For the same 640 x 480 picture the RSS channel names the fitted 160 x 120; this channel names
  // the whole 160 x 160 box, in the address and in the attributes alike.
  EXPECT_NE(thumbs[0].find("@url=http://127.0.0.1:9000/cgi-bin/W160/H160/"), std::string::npos) << thumbs[0];
  EXPECT_NE(thumbs[0].find(" @width=160 @height=160"), std::string::npos) << thumbs[0];
  EXPECT_EQ(texts(photos, "rss/channel/item/media:keywords"), std::vector<std::string>{"sea & sky"});
  // The gallery pages.
  for (const char *which : {"photos", "videos"}) {
    feed_answer a = get(media_rss_feed, std::string("/mediarss/") + which + "/cooliris");
    EXPECT_TRUE(a.has("Content-Type: text/html; charset=utf-8")) << a.head;
    EXPECT_NE(a.body.find(std::string("<link rel=\"alternate\" href=\"http://127.0.0.1:9000/mediarss/") + which +
                          "/all\" type=\"application/rss+xml\" id=\"gallery\">\r\n"),
              std::string::npos)
        << a.body;
    // Nothing from elsewhere and no script: a notice that names the channel.
    EXPECT_EQ(a.body.find("<script"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("onload"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(std::string("<a href=\"http://127.0.0.1:9000/mediarss/") + which + "/all\">"),
              std::string::npos)
        << a.body;
  }
}

// The same large body is framed by the HTTP version: chunked for 1.1, and with a Content-Length
// for 1.0, which knows no chunked coding. The two heads exclude each other, so each check demands
// one value and forbids the other.
TEST_F(FeedTest, ALargeMediaRssChannelGoesOutInChunks) {
  const int count = 3000;
  // Records 1001 to 4000. The count of titles in the answer proves that nothing is lost or
  // repeated where one piece of the body meets the next.
  for (int i = 1; i <= count; ++i) track(1000 + i, "Track " + std::to_string(i), {{DB_PROP_SIZE, "123456"}});
  for (int32_t version : {11, 10}) {
    feed_answer a = get(media_rss_feed, "/mediarss/music/all", "", version);
    EXPECT_EQ(a.has("Transfer-Encoding: chunked"), version == 11) << a.head;
    EXPECT_EQ(a.has("Content-Length: "), version == 10) << a.head;
    std::vector<std::string> lines = parse_feed("xml", a.body);
    ASSERT_EQ(lines[0], "OK") << version;
    EXPECT_EQ(lines_with(lines, "rss/channel/item/title =").size(), static_cast<size_t>(count));
  }
  // A HEAD answer sends the head alone.
  HTTP_request head = zm_test::feed_request("/mediarss/music/all");
  // Set on the request by hand, because get offers no parameter for the method.
  head.method = HTTP_METHOD_HEAD;
  feed_answer a = zm_test::run_feed(media_rss_feed, head);
  EXPECT_TRUE(a.has("200 OK"));
  EXPECT_EQ(a.body, "");
}

// Records in this format are lines of fields closed by bars. Paging counts from 1 as in the RSS
// channel, and links are paths without a host.
TEST_F(FeedTest, GameConsoleRecords) {
  // The numbers are padded to two digits so that the order by title equals the order by number;
  // unpadded, Song 10 would come before Song 2.
  for (int i = 1; i <= 11; ++i) track(80 + i, "Song " + (i < 10 ? "0" + std::to_string(i) : std::to_string(i)),
                                      {{DB_PROP_DURATION, "0:01:00"}});
  track(92, "Z A|B", {{DB_PROP_QH_ALBUM_ART_OFFSET, "5"}});
  // The only picture, with a title far longer than a record may be, so the whole answer of
  // picture/all is this one cut record.
  picture(93, "Zz" + std::string(5000, 'x'));
  const std::string all = id_of("music/all");
  feed_answer a = get(process_http_wii, "/wii/feed/music/all?getnumitems");
  // Eleven songs and the one with the bar in its title; the picture belongs to another container.
  // The answer is the bare number without a line end.
  EXPECT_EQ(a.body, "12");
  EXPECT_TRUE(a.has("Content-Type: text/plain; charset=utf-8")) << a.head;
  EXPECT_TRUE(a.has("Cache-Control: max-age=0,private,no-store,no-cache,must-revalidate\r\n")) << a.head;
  // A record longer than the room is cut and keeps its line end.
  a = get(process_http_wii, "/wii/feed/picture/all");
  EXPECT_EQ(a.body.size(), static_cast<size_t>(WII_RECORD_SIZE - 1));
  EXPECT_EQ(a.body.back(), '\n');
  a = get(process_http_wii, "/wii/feed/music/all?start=11&count=5");
  std::vector<std::string> records;
  std::istringstream in(a.body);
  for (std::string line; std::getline(in, line);) records.push_back(line);
  // Twelve tracks read from the 11th on leave two, although five were asked for.
  ASSERT_EQ(records.size(), 2u) << a.body;
  // L|kind|MIME|duration|link|id|title|position|thumbnail|
  std::string id = all + "I92";
  // The 30 is the length of the expected start, up to the O before the object id, which is not
  // known here.
  EXPECT_EQ(records[0].compare(0, 30, "L|M|audio/mpeg|0:01:00|/disk/O"), 0) << records[0];
  // Title, position in the whole container and an empty thumbnail. The position is 11 and not 1:
  // it does not start again with each page.
  EXPECT_NE(records[0].find("|Song 11|11||"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("|Z A_B|12|/albumart/O"), std::string::npos) << records[1];
  // The same records by the container's id, with or without an extension.
  EXPECT_EQ(get(process_http_wii, "/wii/feed/" + all + "?start=11&count=5").body, a.body);
  EXPECT_EQ(get(process_http_wii, "/wii/feed/" + all + ".txt?start=11&count=5").body, a.body);
  // Container records at the root.
  a = get(process_http_wii, "/wii/feed");
  // A container leaves kind, MIME type and duration empty, so four bars stand between the B and
  // its link. The link leads to the container's own feed, not to a file.
  EXPECT_EQ(a.body.compare(0, 10, "B||||/wii/"), 0) << a.body;
  EXPECT_NE(a.body.find("|1||\n"), std::string::npos) << a.body;
  EXPECT_TRUE(get(process_http_wii, "/wii/feed/0$77$99").has("404"));
  EXPECT_TRUE(get(process_http_wii, "/wiifeed").has("404"));
}

// A game-console field is UTF-8 without controls and cut before a character
// that does not fit, never inside it.
TEST(GameConsoleField, IsWholeUtf8) {
  // This test has no fixture, so it starts the memory layer itself before calling into the server
  // code.
  upnp_mem_init();
  // size counts the terminating NUL. The Latin-1 byte 0xe9 grows to two bytes, so Caf and that
  // letter need 3 + 2 + 1 = 6: size 6 holds it, size 5 gives Caf alone. The euro sign takes three
  // bytes and needs 4, so with size 3 nothing is copied. A control shrinks to one blank, yet ab
  // and a blank still need 4, so size 3 cuts it.
  struct Case {
    int line;
    const char *field;
    size_t size;
    const char *copied;
  } cases[] = {
      {__LINE__, "Caf\xe9", 16, "Caf\xc3\xa9"},
      {__LINE__, "Caf\xe9", 5, "Caf"},
      {__LINE__, "Caf\xe9", 6, "Caf\xc3\xa9"},
      {__LINE__, "\xd0\x96\xd0\x96", 4, "\xd0\x96"},
      {__LINE__, "\xe2\x82\xac|x", 3, ""},
      {__LINE__, "\xe2\x82\xac|x", 6, "\xe2\x82\xac_x"},
      {__LINE__, "a\r\nb", 16, "a  b"},
      // Controls go out as blanks, whatever their length in UTF-8.
      {__LINE__, "a\x01" "b\x1f" "c\x7f", 16, "a b c "},
      {__LINE__, "x\xc2\x85y\xe2\x80\xa8z\xc2\x9f", 16, "x y z "},
      {__LINE__, "ab\xc2\x92", 3, "ab"},
      {__LINE__, "", 16, ""},
  };
  for (const Case &c : cases) {
    char out[64];
    // Filled with a letter no row uses, so bytes that the copy did not write stand out in the
    // comparison.
    memset(out, 'Z', sizeof out);
    wii_copy_field(c.field, out, c.size);
    EXPECT_STREQ(out, c.copied) << "line " << c.line;
  }
  // Preset to a text, so that the empty result for a null field must have been written by the
  // call.
  char out[8] = "x";
  wii_copy_field(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "");
}

// Here start counts from 0, unlike the RSS and game-console feeds. The track without an extension
// sorts before the songs by its title, so it has index 0 and music/all holds 13 items.
TEST_F(FeedTest, JsonRecords) {
  for (int i = 1; i <= 12; ++i) track(100 + i, "Song " + std::string(i < 10 ? "0" : "") + std::to_string(i),
                                      {{DB_PROP_DURATION, "0:02:00"}});
  picture(120, "P1");
  picture(121, "P2", {{DB_PROP_QH_ALBUM_ART_OFFSET, "7"}});
  picture(122, "P3");
  place(130, "object.item.videoItem", "No Duration Clip");
  place(131, "object.item.audioItem.musicTrack", "No Extension");
  feed_answer a = get(process_http_json, "/json/feed/music/all?getnumitems");
  EXPECT_EQ(a.body, "{\"numItemsInFeed\":13}");
  EXPECT_TRUE(a.has("Content-Type: text/plain; charset=utf-8"));
  struct Case {
    int line;
    std::string url;
    // first is the index the first record must carry. With 13 items, start=5 leaves the indexes 5
    // to 12, which are 8 records though ten were asked for.
    int first, records;
  } cases[] = {
      {__LINE__, "/json/feed/music/all?start=5&count=10", 5, 8},
      {__LINE__, "/json/feed/music/all?start=0&count=3", 0, 3},
      {__LINE__, "/json/feed/music/all", 0, 13},
      {__LINE__, "/json/feed/picture/all?count=50", 0, 3},
      {__LINE__, "/json/feed/music/all?start=40", 0, 0},
  };
  for (const Case &c : cases) {
    a = get(process_http_json, c.url);
    std::vector<std::string> lines = parse_feed("json", a.body);
    ASSERT_EQ(lines[0], "OK") << "line " << c.line << "\n" << a.body;
    EXPECT_EQ(lines_with(lines, "containerItemCount=" + std::to_string(c.records) + "").size(), 1u)
        << "line " << c.line << "\n" << zm_test::joined(lines);
    std::vector<std::string> records = lines_with(lines, "record ");
    ASSERT_EQ(records.size(), static_cast<size_t>(c.records)) << "line " << c.line;
    // The text up to the index is 13 characters, and the blank and n after it are 2 more, hence 15
    // plus the digits. The blank matters: without it index 1 would also accept 10.
    for (int i = 0; i < c.records; ++i)
      EXPECT_EQ(records[i].compare(0, 15 + std::to_string(c.first + i).size(),
                                   "record index=" + std::to_string(c.first + i) + " n"),
                0)
          << "line " << c.line << ": " << records[i];
    // The last record is followed directly by a line end and "]".
    EXPECT_EQ(a.body.substr(a.body.size() - 4), c.records ? "}\n]}" : "\n\n]}") << "line " << c.line;
    EXPECT_EQ(a.body.find(",,"), std::string::npos);
    auto occurrences = [&](const std::string &text) {
      size_t n = 0;
      for (size_t at = a.body.find(text); at != std::string::npos; at = a.body.find(text, at + 1)) ++n;
      return n;
    };
    // Both counts are equal only if each empty member in the body is a thumbnail; any other empty
    // member would raise the first count alone.
    EXPECT_EQ(occurrences(":\"\""), occurrences("\"thumbnail\":\"\"")) << "no empty member but the thumbnail";
  }
  // Sorted by title, so index 1 is P2, the one with embedded art. P1 has none and points to a
  // scaled picture instead.
  std::vector<std::string> pictures = lines_with(parse_feed("json", get(process_http_json, "/json/feed/picture/all").body),
                                                 "record ");
  ASSERT_EQ(pictures.size(), 3u);
  for (const std::string &r : pictures) {
    EXPECT_EQ(r.find(" duration="), std::string::npos) << r;
    EXPECT_NE(r.find(" objType=P mime=image/jpeg "), std::string::npos) << r;
  }
  EXPECT_NE(pictures[1].find(" thumbnail=/albumart/O"), std::string::npos) << pictures[1];
  EXPECT_NE(pictures[0].find(" thumbnail=/cgi-bin/"), std::string::npos) << pictures[0];
  std::vector<std::string> music = lines_with(parse_feed("json", get(process_http_json, "/json/feed/music/all").body),
                                              "record ");
  // With no extension and no MIME type stored, the mime member is left out, the link ends in .bin,
  // and the missing duration reads Unknown. A picture, by contrast, has no duration member at all.
  std::string bare = zm_test::joined(lines_with(music, "record index=0 "));
  EXPECT_NE(bare.find(" title=No Extension thumbnail= duration=Unknown"), std::string::npos) << bare;
  EXPECT_EQ(bare.find(" mime="), std::string::npos) << bare;
  EXPECT_NE(bare.find(" link=/disk/O"), std::string::npos) << bare;
  EXPECT_NE(bare.find(".bin "), std::string::npos) << bare;
  // Containers at the root, with their child counts.
  std::vector<std::string> root = lines_with(parse_feed("json", get(process_http_json, "/json/feed/").body), "record ");
  ASSERT_FALSE(root.empty());
  EXPECT_NE(root[0].find("record index=0 nodeType=branch objId=0$"), std::string::npos) << root[0];
  EXPECT_NE(root[0].find(" childCount="), std::string::npos) << root[0];
  EXPECT_TRUE(get(process_http_json, "/json/feed/0$77$99").has("404"));
}

// Memory that runs out while an answer is built never sends half a document:
// the answer is whole and readable, or an error without a body, or nothing.
TEST_F(FeedTest, RunningOutOfMemoryNeverSendsAHalfDocument) {
  // Enough tracks for an answer that takes many allocations, so that the failures can fall at many
  // different points of building it.
  for (int i = 1; i <= 8; ++i) track(140 + i, "Song " + std::to_string(i), {{DB_PROP_UPNP_ALBUM, "Album"}});
  struct Feed {
    int (*handler)(HTTP_request *);
    const char *url, *kind;
  } feeds[] = {
      {process_http_rss, "/rss/feed/music/all", "xml"},
      {media_rss_feed, "/mediarss/music/all", "xml"},
      {process_http_json, "/json/feed/music/all", "json"},
  };
  for (const Feed &f : feeds) {
    int whole = 0;
    // Each step lets more allocations succeed, up to the first answers
    // that could be built whole.
    for (int32_t n = 0; n < 2000 && whole < 2; n += 3) {
      // Memory in use has to return to this value after each request, whether it succeeded or was
      // given up halfway, so every error path must free what it took.
      int32_t before = upnp_mem_used();
      upnp_mem_fail_after(n);
      feed_answer a = get(f.handler, f.url);
      // The limit is lifted before any check, so that nothing but the request itself runs under
      // it.
      upnp_mem_fail_after(-1);
      EXPECT_EQ(upnp_mem_used(), before) << f.url << " after " << n << " allocations";
      // An answer without status 200 is not looked into further; for those only the memory balance
      // counts. A 200 must carry a document that parses to its end.
      if (a.head.find(" 200 ") == std::string::npos) continue;
      ++whole;
      EXPECT_EQ(parse_feed(f.kind, a.body)[0], "OK") << f.url << " after " << n << " allocations\n" << a.body;
    }
    // Without this, a handler that answered every request with an error would pass, because the
    // check of the document would never run.
    EXPECT_GT(whole, 0) << f.url;
  }
}

// Pure steps of the URL handling.
TEST(FeedUrl, QueryAndIdText) {
  // Only text after the question mark is a query, so start=5 in the path is ignored. A number too
  // large for 32 bits stops at INT32_MAX, a negative count is passed on as it is, and an empty
  // value reads as 0. getnumitems counts by its presence and needs no value.
  struct Case {
    int line;
    const char *url;
    int32_t start, count, getnumitems, nhma;
  } cases[] = {
      {__LINE__, "/rss/feed/0$1.rss", 0, 0, 0, 0},
      {__LINE__, "/rss/feed/0$1.rss?start=3&count=2", 3, 2, 0, 0},
      {__LINE__, "/json/feed/music/all?getnumitems", 0, 0, 1, 0},
      {__LINE__, "/rss/feed/0?client=NHMA&count=-4", 0, -4, 0, 1},
      {__LINE__, "/rss/start=5?count=99999999999999", 0, INT32_MAX, 0, 0},
      {__LINE__, "/rss?start=", 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    feed_query q;
    feed_parse_query(c.url, &q);
    EXPECT_EQ(q.start, c.start) << "line " << c.line;
    EXPECT_EQ(q.count, c.count) << "line " << c.line;
    EXPECT_EQ(q.getnumitems, c.getnumitems) << "line " << c.line;
    EXPECT_EQ(q.nhma, c.nhma) << "line " << c.line;
  }
  char id[FEED_ID_TEXT_SIZE];
  // The id text is what lies between the prefix and the question mark.
  feed_copy_id_text("/wii/feed/music/all?start=1", "/wii/feed/", id, sizeof id);
  EXPECT_STREQ(id, "music/all");
  // A hundred digits do not fit: the copy keeps FEED_ID_TEXT_SIZE - 1 of them and leaves the last
  // place for the NUL.
  feed_copy_id_text(("/wii/feed/" + std::string(100, '7')).c_str(), "/wii/feed/", id, sizeof id);
  EXPECT_EQ(std::string(id), std::string(FEED_ID_TEXT_SIZE - 1, '7'));
  // id still holds the sevens from the call before, so an empty result proves that a URL without
  // the prefix clears the buffer instead of leaving the old id in it.
  feed_copy_id_text("/json/other", "/json/feed/", id, sizeof id);
  EXPECT_STREQ(id, "");
  struct Port {
    const char *base;
    int32_t port;
  } ports[] = {{"http://1.2.3.4:9050/", 9050}, {"http://host/", 0}, {"http://[::1]:81/", 81},
               {"http://[::1]/", 0}, {"https://h:443/x:5", 443}, {"http://h/a:5", 0}, {"", 0}};
  for (const Port &p : ports) EXPECT_EQ(feed_base_port(p.base), p.port) << p.base;
}

}  // namespace
