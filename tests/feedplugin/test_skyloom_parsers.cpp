// The feed parsers and the import-file writer: pages in the service's
// vocabulary go in, import-file records come out, and the media server's
// own reader takes them.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "db_object.h"
#include "skyloom_import.h"
#include "skyloom_parsers.h"
#include "upnp_cds_db_import.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "upnp_xml.h"
#include "zm_test_util.h"

namespace {

using Record = std::map<int, std::string>;

// The records of an import file: the header first, then the items.
// Property lines are "%02X%03X<value>\n"; the length decides where a value
// ends.
std::vector<Record> read_records(const std::string &text) {
  // The first record exists from the start and takes the lines before the first ">>>>". A file
  // without header lines therefore still gives an empty record 0, and the items begin at index 1.
  std::vector<Record> records(1);
  size_t at = 0;
  while (at < text.size()) {
    // Tested only where a line starts, because the loop jumps over values by their length. A
    // ">>>>" inside a value is thus not taken for a new record.
    if (text.compare(at, 5, ">>>>\n") == 0) {
      records.emplace_back();
      at += 5;
      continue;
    }
    if (at + 5 > text.size()) break;
    // Both fields are hexadecimal. In "14005Beach\n" the id is 0x14 and the length 5, so the value
    // is "Beach" and the step is 5 + 5 + 1 = 11 characters, newline included.
    int id = std::stoi(text.substr(at, 2), nullptr, 16);
    size_t length = std::stoul(text.substr(at + 2, 3), nullptr, 16);
    // A property that occurs twice in a record keeps its last value, and the order of the lines is
    // lost; tests that care about order look at the text itself.
    records.back()[id] = text.substr(at + 5, length);
    at += 5 + length + 1;
  }
  return records;
}

// Gives each test a feed with known id, title, service name and URL, which the parsers copy into
// the items they write. The debug flag is global, so it is reset both before and after a test.
class FeedParsers : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    db_object_use_class_fallbacks(0);
    g_DebugMode = 0;
    feed_ = skyloom_new_feed_params();
    skyloom_set_text(&feed_->feed_id, "f1");
    skyloom_set_text(&feed_->title, "My feed");
    skyloom_set_text(&feed_->media_service_name, "Pictures Inc");
    skyloom_set_text(&feed_->url, "http://feeds/radio");
  }
  void TearDown() override {
    upnp_free_feed_params(feed_);
    g_DebugMode = 0;
  }

  // Runs the page parser of type over page; the file's text.
  std::string parse(const char *type, const std::string &page, int *written) {
    std::string path = dir_.file("page.import.online");
    // Calls within one test share this path, so the file of the page before is removed first.
    upnp_file_delete(path.c_str());
    upnp_file *file = upnp_file_open_write(path.c_str());
    upnp_xml_node *tree = upnp_xml_parse(page.c_str());
    // The parser is looked up by the feed's type name. If there is none, or the page is not
    // well-formed XML, written becomes -1, which no case expects.
    skyloom_page_parser parser = skyloom_parser_for_type(type);
    *written = parser && tree ? parser(feed_, tree, file) : -1;
    upnp_xml_release(tree);
    // Closed before the file is read back, so that everything written has reached it.
    upnp_file_close(file);
    return zm_test::read_file(path);
  }

  zm_test::ScratchDir dir_{ZM_BINARY_DIR};
  feed_params *feed_ = nullptr;
};

// A null type or MIME type leaves its element out altogether, which is not the same as an empty
// one; several cases depend on that. Texts go in unescaped, so they must not contain XML special
// characters, while extra is meant to be markup.
std::string resource(const char *type, const char *url, const char *mime, const std::string &extra = "") {
  std::string r = "<resource>";
  if (type) r += std::string("<resourceType>") + type + "</resourceType>";
  if (mime) r += std::string("<mimeType>") + mime + "</mimeType>";
  return r + "<streamUrl>" + url + "</streamUrl>" + extra + "</resource>";
}

std::string dimension(int width, int height) {
  return "<dimension><width>" + std::to_string(width) + "</width><height>" + std::to_string(height) +
         "</height></dimension>";
}

// One photo titled "Beach" around the given resources, so a photo case differs from another only
// in its resources and their order.
std::string photo_resources_page(const std::string &resources) {
  return "<photos><photoList><photo><title>Beach</title><resourceList>" + resources +
         "</resourceList></photo></photoList></photos>";
}

TEST_F(FeedParsers, ItemsOfEachFamily) {
  struct Case {
    int line;
    const char *type;
    std::string page;
    int written;
    Record expected;  // properties of the first item ("" = absent)
  };
  // The three sizes leave no doubt about the choice: 1024x768 is the largest and becomes the
  // item's resource, and 100x75 is the thumbnail.
  const std::string small = resource("Small", "http://h/s.jpg", "image/jpeg", dimension(100, 75));
  const std::string medium = resource("Medium", "http://h/m.jpg", "image/jpeg", dimension(500, 375));
  const std::string large = resource("Large", "http://h/l.jpg", "image/jpeg", dimension(1024, 768));
  // Only the properties listed in a case are compared; others the parser may write are not looked
  // at.
  const Case cases[] = {
      {__LINE__, "photo", photo_resources_page(small + medium + large), 1,
       {{DB_PROP_RES_ONLINE, "http://h/l.jpg"},
        {DB_PROP_RESOLUTION, "1024x768"},
        {DB_PROP_THUMBNAIL, "http://h/s.jpg"},
        {DB_PROP_THUMBNAIL_RESOLUTION, "100x75"},
        {DB_PROP_MIME_TYPE, "image/jpeg"},
        {DB_PROP_UPNP_CLASS, "object.item.imageItem.online.photo"},
        {DB_PROP_PROTOCOL, "h"}}},
      // Without dimensions the last counted resource wins with 0x0, and
      // nothing is small enough to be a thumbnail.
      {__LINE__, "photo",
       photo_resources_page(resource("Medium", "http://h/m.jpg", "image/jpeg") +
                            resource("Large", "http://h/l.jpg", "image/jpeg")),
       1,
       {{DB_PROP_RES_ONLINE, "http://h/l.jpg"}, {DB_PROP_RESOLUTION, "0x0"}, {DB_PROP_THUMBNAIL, ""},
        {DB_PROP_THUMBNAIL_RESOLUTION, ""}}},
      // A resource without a type skips the photo, usable ones before it
      // notwithstanding.
      {__LINE__, "photo", photo_resources_page(large + resource(nullptr, "http://h/x.jpg", "image/jpeg")), 0, {}},
      // A download resource without a MIME type is taken for its URL's
      // extension, which gives the type.
      {__LINE__, "video",
       "<videos><videoList><video><videoName>Clip</videoName><resourceList>" +
           resource("download", "http://h/v/clip.mp4", nullptr) + "</resourceList></video></videoList></videos>",
       1,
       {{DB_PROP_RES_ONLINE, "http://h/v/clip.mp4"},
        {DB_PROP_MIME_TYPE, "video/mp4"},
        {DB_PROP_UPNP_CLASS, "object.item.videoItem.online.movie"}}},
      // A flash resource becomes MP4 with its DLNA profile.
      {__LINE__, "video",
       "<videos><videoList><video><videoName>Clip</videoName><resourceList>" +
           resource("stream", "http://h/v/play", "application/x-shockwave-flash") +
           "</resourceList></video></videoList></videos>",
       1,
       {{DB_PROP_MIME_TYPE, "video/mp4"}, {DB_PROP_DLNA_PN, "AVC_TS_BL_CIF15_AAC"}}},
      // The stream resource speaks RTSP: the HTTP one of an audio type is
      // taken. The metadata URL is the feed's, not the "tracks" text.
      {__LINE__, "station",
       "<stations><stationList><station><stationName>Radio</stationName><id>s7</id>"
       "<tracks>http://elsewhere/tracks</tracks><resourceList>" +
           resource("stream", "rtsp://h/live", "audio/mpeg") +
           resource("backup", "http://h/live.aac", "audio/aac", "<bitRate>128</bitRate>") +
           "</resourceList></station></stationList></stations>",
       1,
       {{DB_PROP_RES_ONLINE, "http://h/live.aac"},
        {DB_PROP_MIME_TYPE, "audio/aac"},
        {DB_PROP_BITRATE, "128"},
        {DB_PROP_QH_ONLINE_STREAM, "1"},
        {DB_PROP_QH_SKYLOOM_ID, "s7"},
        {DB_PROP_QH_METADATA_URL, "http://feeds/radio"},
        {DB_PROP_UPNP_CLASS, "object.item.audioItem.online.musicTrack"}}},
      // The artist stands three times; the image list gives the thumbnail.
      {__LINE__, "track",
       "<tracks><trackList><track><trackName>Song</trackName><artistName>Ann</artistName>"
       "<itemImageList><imageFile><small>http://h/small.jpg</small><medium>http://h/medium.jpg</medium></imageFile>"
       "</itemImageList><resourceList>" +
           resource("stream", "http://h/song.mp3", nullptr) + "</resourceList></track></trackList></tracks>",
       1,
       {{DB_PROP_UPNP_ARTIST, "Ann"},
        {DB_PROP_UPNP_ALBUM_ARTIST, "Ann"},
        {DB_PROP_DC_CREATOR, "Ann"},
        {DB_PROP_THUMBNAIL, "http://h/medium.jpg"},
        {DB_PROP_MIME_TYPE, "audio/mpeg"},
        {DB_PROP_DC_TITLE, "Song"}}},
      {__LINE__, "track",
       "<tracks><trackList><track><title>Song</title><resourceList>" + resource("stream", "http://h/song.mp3", nullptr) +
           "</resourceList></track></trackList></tracks>",
       0, {}},
      // An audio clip is written without a track name; its own title is
      // the clip title.
      {__LINE__, "audioclip",
       "<clips><audioClipList><audioClip><title>Intro</title><resourceList>" +
           resource("stream", "http://h/intro.mp3", nullptr) + "</resourceList></audioClip></audioClipList></clips>",
       1,
       {{DB_PROP_DC_TITLE, ""}, {120, "Intro"}, {DB_PROP_RES_ONLINE, "http://h/intro.mp3"}}},
  };
  for (const Case &c : cases) {
    int written = 0;
    std::string text = parse(c.type, c.page, &written);
    EXPECT_EQ(written, c.written) << "line " << c.line;
    std::vector<Record> records = read_records(text);
    // The parser writes no header lines here, but read_records still gives its empty record 0,
    // hence the + 1. The check is fatal because records[1] is read next.
    ASSERT_EQ(records.size(), static_cast<size_t>(c.written) + 1) << "line " << c.line << "\n" << text;
    if (c.written == 0) continue;
    const Record &item = records[1];
    for (const auto &e : c.expected) {
      auto found = item.find(e.first);
      // A missing property reads as "", so an expected "" accepts both an absent line and an empty
      // value.
      EXPECT_EQ(found == item.end() ? "" : found->second, e.second) << "line " << c.line << " property " << e.first;
    }
    // Every item carries the feed's own properties.
    EXPECT_EQ(item.at(DB_PROP_QH_ONLINE_SERVICE_ID), "f1") << "line " << c.line;
    // at() throws when the property is missing, which fails the test instead of comparing with an
    // empty text.
    EXPECT_EQ(item.at(DB_PROP_QH_ONLINE_SERVICE_TITLE), "My feed") << "line " << c.line;
    EXPECT_EQ(item.at(DB_PROP_QH_ONLINE_SERVICE_NAME), "Pictures Inc") << "line " << c.line;
  }
}

TEST_F(FeedParsers, RecordsKeepTheWritersOrderAndTheReadersLineFormat) {
  int written = 0;
  const std::string small = resource("Small", "http://h/s.jpg", "image/jpeg", dimension(100, 75));
  const std::string large = resource("Large", "http://h/l.jpg", "image/jpeg", dimension(1024, 768));
  std::string text = parse("photo", photo_resources_page(small + large), &written);
  ASSERT_EQ(written, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The lengths count bytes in hexadecimal: 00C is the 12 of "Pictures Inc", and 022 is the 34 of
  // the class name.
  EXPECT_EQ(text.rfind(">>>>\n45001h\n8200CPictures Inc\n81007My feed\n80002f1\n03022object.item.imageItem.online.photo\n", 0), 0u) << text;
  // "43" is the id and "008" the length of "1024x768"; the thumbnail's line below has "006" for
  // "100x75".
  EXPECT_NE(text.find("430081024x768\n"), std::string::npos) << text;
  EXPECT_NE(text.find("53006100x75\n"), std::string::npos) << text;
  // The title must be the last line of the record: five characters of id and length, five of
  // "Beach" and the newline make 11.
  EXPECT_EQ(text.substr(text.size() - 11), "14005Beach\n") << text;
}

TEST_F(FeedParsers, PagesWithoutItemsGiveErrorItemsInDebugMode) {
  struct Case {
    int line;
    int debug;
    const char *type;
    const char *page;
    int records;        // header record included
    const char *title;  // of the error item
  };
  // Without debug mode the file has only the empty header record. With it, one item more carries
  // the reason as its title. A list that is missing and one that is empty give different texts,
  // and the page's error_msg is appended after a colon.
  const Case cases[] = {
      {__LINE__, 0, "photo", "<answer><error_msg>boom</error_msg></answer>", 1, nullptr},
      {__LINE__, 1, "photo", "<answer><error_msg>boom</error_msg></answer>", 2,
       "no photo list in returned feed: boom"},
      {__LINE__, 1, "station", "<answer><stationList/></answer>", 2, "station list empty"},
      {__LINE__, 1, "audioclip", "<answer><other/></answer>", 2, "no audio clip list in returned feed"},
      {__LINE__, 1, "track", "<answer><trackList/></answer>", 2,
       "track list empty"},
  };
  for (const Case &c : cases) {
    g_DebugMode = c.debug;
    // The cases share one feed, so each starts with the same count.
    feed_->received = 0;
    int written = 0;
    std::vector<Record> records = read_records(parse(c.type, c.page, &written));
    // The error item does not count: the parser still answers 0 although a record was written.
    EXPECT_EQ(written, 0) << "line " << c.line;
    ASSERT_EQ(records.size(), static_cast<size_t>(c.records)) << "line " << c.line;
    if (c.title) {
      EXPECT_EQ(records[1].at(DB_PROP_DC_TITLE), c.title) << "line " << c.line;
    }
  }
}

TEST_F(FeedParsers, HeaderLinesFollowTheFeedsFields) {
  struct Case {
    int line;
    bool upload;
    std::vector<int> ids;
  };
  // The ids are listed in the order of the lines in the file. The second case lacks the six from
  // 0x5E to 0x7E that stand between 0x80 and 0x67 in the first; the rest is the same.
  const Case cases[] = {
      {__LINE__, true, {0x8C, 0x82, 0x80, 0x5E, 0x65, 0x66, 0x7C, 0x7D, 0x7E, 0x67, 0x68, 0x75, 0x69, 0x6A, 0x76, 0x5C, 0x70}},
      // Without upload support the upload details stay out.
      {__LINE__, false, {0x8C, 0x82, 0x80, 0x67, 0x68, 0x75, 0x69, 0x6A, 0x76, 0x5C, 0x70}},
  };
  for (const Case &c : cases) {
    // Null takes back the "true" of the case before. The other upload fields are set in both
    // cases, so only this one can explain the missing lines.
    skyloom_set_text(&feed_->supports_upload, c.upload ? "true" : nullptr);
    feed_->supports_target_album = 1;
    skyloom_set_text(&feed_->target_album_list, "A,B");
    feed_->upload_supports_tags = 1;
    feed_->upload_access_rights = 1;
    skyloom_set_text(&feed_->upload_supported_access_rights, "public");
    feed_->user_subscription = 1;
    skyloom_set_text(&feed_->search_users, "ann");
    skyloom_set_text(&feed_->search_users_update_url, "http://u");
    feed_->tag_subscription = 1;
    skyloom_set_text(&feed_->search_tags, "sea");
    skyloom_set_text(&feed_->search_tags_update_url, "http://t");
    feed_->advertisement_frequency = 3;
    skyloom_set_text(&feed_->advertisement_url, "http://ad");
    std::string path = dir_.file("header");
    upnp_file_delete(path.c_str());
    upnp_file *file = upnp_file_open_write(path.c_str());
    // 0 means success here, whereas the page parsers return the number of items written.
    ASSERT_EQ(write_feed_header(feed_, file), 0);
    upnp_file_close(file);
    std::string text = zm_test::read_file(path);
    // A list and not read_records, whose map would sort the ids and hide a line written twice.
    std::vector<int> ids;
    for (size_t at = 0; at + 5 <= text.size();) {
      ids.push_back(std::stoi(text.substr(at, 2), nullptr, 16));
      // The same step as in read_records: five characters of id and length, the value and its
      // newline. No separator needs handling, as only the header was written.
      at += 5 + std::stoul(text.substr(at + 2, 3), nullptr, 16) + 1;
    }
    EXPECT_EQ(ids, c.ids) << "line " << c.line << "\n" << text;
    // The service type comes first; 01B is 27, the length of its text.
    EXPECT_EQ(text.rfind("8C01Bskyloom-integration-service\n", 0), 0u) << "line " << c.line;
    // The advertisement frequency of 3 set above: id 5C, length 001 and the digit itself.
    EXPECT_NE(text.find("5C0013\n"), std::string::npos) << "line " << c.line;
  }
}

// Values are cut to what the media server's reader takes, at a character
// boundary: 1019 bytes in the header, 2041 in items.
TEST_F(FeedParsers, LongValuesAreCutToWhatTheReaderTakes) {
  struct Case {
    int line;
    std::string unit;
    size_t count;
    const char *header_field;  // length field of the header value
    size_t item_bytes;         // bytes of the item value
  };
  // 1020 bytes are one too many for the header, which keeps 0x3FB = 1019, but fit whole into an
  // item. The last case has 5000 bytes in two-byte characters: the header keeps 509 of them, 1018
  // bytes or 0x3FA, and the item 1020 of them, 2040 bytes.
  const Case cases[] = {
      {__LINE__, "a", 1020, "3FB", 1020},
      {__LINE__, "a", 5000, "3FB", 2041},
      // Two-byte characters: 1019 and 2041 would split one.
      {__LINE__, "\xC3\xA9", 2500, "3FA", 2040},
  };
  for (const Case &c : cases) {
    std::string value;
    for (size_t i = 0; i < c.count; ++i) value += c.unit;
    // The same value goes both ways: as the service name into the header, and as the description
    // into the first item.
    skyloom_set_text(&feed_->media_service_name, value.c_str());
    // The second video shows that reading goes on at the right place after a cut value. If the
    // length field gave the uncut size, "Next" would not be found.
    std::string page = "<videos><videoList><video><videoName>Long</videoName><description>" + value +
                       "</description><resourceList>" + resource("stream", "http://h/a.mp4", "video/mp4") +
                       "</resourceList></video><video><videoName>Next</videoName><resourceList>" +
                       resource("stream", "http://h/b.mp4", "video/mp4") + "</resourceList></video></videoList></videos>";
    std::string path = dir_.file("long.import.online");
    upnp_file_delete(path.c_str());
    upnp_file *file = upnp_file_open_write(path.c_str());
    // The header has to be written before the items, because only lines ahead of the first ">>>>"
    // belong to it.
    ASSERT_EQ(write_feed_header(feed_, file), 0);
    upnp_xml_node *tree = upnp_xml_parse(page.c_str());
    EXPECT_EQ(parse_video_nodes(feed_, tree, file), 2) << "line " << c.line;
    upnp_xml_release(tree);
    upnp_file_close(file);
    std::string text = zm_test::read_file(path);
    // The newline anchors the search to the start of a line. Skipping it and the two digits of the
    // id leaves the three digits of the length.
    EXPECT_EQ(text.substr(text.find("\n82") + 3, 3), c.header_field) << "line " << c.line;
    std::vector<Record> records = read_records(text);
    ASSERT_EQ(records.size(), 3u) << "line " << c.line;
    EXPECT_EQ(records[1].at(DB_PROP_DC_DESCRIPTION).size(), c.item_bytes) << "line " << c.line;
    EXPECT_EQ(records[2].at(DB_PROP_DC_TITLE), "Next") << "line " << c.line;

    // The media server's reader takes the whole file: both items, no stop.
    int seen = 0;
    // Opened in binary mode, since a translation of line ends on some platforms would shift the
    // positions that the lengths refer to.
    FILE *in = fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // The lambda captures nothing, so it can be passed as a plain function pointer; the counter
    // reaches it through the context argument.
    int rc = upnp_cds_db_read_records(in, nullptr, false, false,
                                      [](void *context, const char *, size_t) { ++*static_cast<int *>(context); },
                                      &seen);
    fclose(in);
    EXPECT_EQ(rc, 0) << "line " << c.line;
    // Three calls, the same number of records as read_records found in this file.
    EXPECT_EQ(seen, 3) << "line " << c.line;
  }
}

TEST(FeedFileNames, ServiceTextsBecomeOneSafeName) {
  struct Case {
    int line;
    const char *name;
    const char *safe;  // null: refused
  };
  // Separators of either kind and line breaks become "#", so the result stays one path component.
  // The dots in "..#..#x" are harmless there and remain, while a name that is just "." or ".."
  // means a directory and is refused, as is the empty one.
  const Case cases[] = {
      {__LINE__, "photo", "photo"},       {__LINE__, "../../x", "..#..#x"}, {__LINE__, "a/b\\c", "a#b#c"},
      {__LINE__, "line\nfeed", "line#feed"}, {__LINE__, ".", nullptr},       {__LINE__, "..", nullptr},
      {__LINE__, "", nullptr},
  };
  // This test has no fixture, so it sets up the memory functions itself.
  upnp_mem_init();
  for (const Case &c : cases) {
    char *safe = skyloom_safe_file_name(c.name);
    // Null is replaced on both sides before the comparison, because a std::string must not be
    // built from a null pointer.
    EXPECT_EQ(safe ? std::string(safe) : "(refused)", c.safe ? c.safe : "(refused)") << "line " << c.line;
    upnp_free_impl(safe);
  }
}

}  // namespace
