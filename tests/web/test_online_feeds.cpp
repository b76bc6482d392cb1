// Online feed items in a real catalogue: import files and logs in the feed
// plugin's format read by the database-directory import with the online
// service's functions installed, as the media server installs them.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "cds_test_support.h"
#include "db_object.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "http_digest.h"
#include "upnp_cds_db_import.h"
#include "upnp_cds_lookups.h"
#include "upnp_mem.h"
#include "upnp_online_feeds.h"
#include "upnp_online_keystore.h"

namespace {

// The hook takes a function without a result, while the service's function returns one, so this
// wrapper drops it.
void add_online_item(db_object *item, const char *feed_id, const char *feed_data_id) {
  upnp_online_service_add_or_update_online_object(item, nullptr, feed_id, feed_data_id);
}

// A property line is the id as two hexadecimal digits, the length of the value as three, then the
// value and a newline. line(140, "abc") gives "8C003abc", since 140 is 8C. Three digits hold
// lengths up to 4095, and the five digits with their terminator fit into head.
std::string line(int id, const std::string &value) {
  char head[8];
  snprintf(head, sizeof head, "%02X%03X", id, static_cast<unsigned>(value.size()));
  return head + value + "\n";
}

// The default source is the one that the import logs in the tests name. A log speaks only for
// feeds of its own source, so a test that wants a feed left alone passes another one.
std::string header(const std::string &feed_id, const std::string &source = "skyloom-integration-service") {
  return line(140, source) + line(DB_PROP_QH_ONLINE_SERVICE_NAME, "Pics") + line(DB_PROP_QH_ONLINE_SERVICE_ID, feed_id);
}

// An item record as the feed plugin writes it; it names its feed, whose
// id deciphers the feed data.
std::string item(const std::string &url, const std::string &title, const std::string &mime = "image/jpeg",
                 const std::string &feed_id = "f1") {
  // The line ">>>>" opens an item record, and the lines before the first one describe the feed.
  // The feed id in the record does not decide the path: an item with the default f1 in a file
  // whose header names f2 is expected under OSIDf2.
  return ">>>>\n" + line(DB_PROP_PROTOCOL, "h") + line(DB_PROP_QH_ONLINE_SERVICE_ID, feed_id) + line(DB_PROP_UPNP_CLASS, "object.item.imageItem.online.photo") +
         line(DB_PROP_MIME_TYPE, mime) + line(DB_PROP_RES_ONLINE, url) + line(DB_PROP_DC_TITLE, title);
}

// A null digest becomes an empty string, because std::string must not be built from a null
// pointer.
std::string md5(const std::string &text) {
  char *digest = get_md5_digest_string(text.c_str());
  std::string out = digest ? digest : "";
  upnp_free_impl(digest);
  return out;
}

class OnlineFeeds : public zm_test::CatalogueTest {
 protected:
  // The folder has to exist and be entered under UPNP_INI_ONLINEDIR before the local sources are
  // read, as this reading makes it known as the online location. The base class comes first
  // because it provides media_.
  void SetUp() override {
    CatalogueTest::SetUp();
    upnp_online_keys_load(nullptr);
    online_ = media_.file("online");
    upnp_file_create_path(online_.c_str());
    upnp_ini_file_setPropertyByKey(UPNP_INI_ONLINEDIR, online_.c_str());
    upnp_database_read_local_sources();
    upnp_cds_import_hooks hooks{};
    hooks.create_or_update_feed_data = upnp_online_service_create_or_update_feed_data;
    hooks.add_or_update_online_object = add_online_item;
    hooks.remove_not_updated_online_objects = upnp_online_service_remove_not_updated_online_objects;
    hooks.clean_online_feeds = upnp_online_service_clean_online_feeds;
    upnp_cds_set_import_hooks(&hooks);
  }
  // The hooks and the online folder are taken back before the base class clears up, so that the
  // next test starts without them.
  void TearDown() override {
    upnp_cds_set_import_hooks(nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_ONLINEDIR, nullptr);
    CatalogueTest::TearDown();
  }

  // One pass of the database-directory import over the files given.
  void import(const std::vector<std::pair<std::string, std::string>> &files) {
    // A file given under the name of an earlier one replaces its content, which is how the tests
    // play a newer delivery of the same feed.
    for (const auto &f : files) zm_test::write_file(db_dir_ + "/" + f.first, f.second);
    upnp_cds_db_read_files(&g_file_server_running);
    // Catalogue writes go through a queue. Without the flush, the queries after an import could
    // miss what it has just stored.
    dbx_queue_flush();
  }

  // A later import must come in a later second: modification times count
  // in seconds.
  static void next_second() {
    // Waits for the clock to turn to the next second, at most 400 steps of 10 ms or about four
    // seconds. Without this, items of two imports could carry the same time, and the later import
    // could not tell which of them it had not touched.
    time_t start = time(nullptr);
    for (int i = 0; i < 400 && time(nullptr) == start; ++i) usleep(10000);
  }

  // The condition is put into the statement as it stands. The sorted result lets the tests compare
  // it with a sorted list of paths.
  std::vector<std::string> res_of(const std::string &where) {
    return column("SELECT filename FROM Item WHERE " + where + " ORDER BY filename");
  }
  // The path is made of the feed id and the MD5 digest of the URL, so the slashes of the URL do
  // not matter. The same URL in the same feed gives the same path, and in another feed a different
  // one.
  std::string path(const std::string &feed, const std::string &url) { return online_ + "/OSID" + feed + "/" + md5(url); }

  std::string online_;
};

TEST_F(OnlineFeeds, ImportFilesBecomeItemsUnderTheirFeedsPaths) {
  import({{"a.import.online", header("f1") + item("http://p/1.jpg", "one") + item("http://p/2.jpg", "two") +
                                 item("http://p/1.jpg", "one again")},
          {"b.import.online", header("f2") + item("http://p/1.jpg", "other feed")}});
  db_object *one = upnp_database_item_get_by_path(path("f1", "http://p/1.jpg").c_str());
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(zm_test::prop(one, DB_PROP_DC_TITLE), "one again");
  EXPECT_EQ(zm_test::prop(one, DB_PROP_PROTOCOL), "h");
  EXPECT_EQ(zm_test::prop(one, DB_PROP_QH_EXTENSION), "jpg");

  // The feed data object holds the feed id and service name enciphered.
  db_object *feed = upnp_online_service_get_feed_data(one);
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(zm_test::prop(feed, DB_PROP_QH_ONLINE_SERVICE_ID), "f1");
  EXPECT_EQ(zm_test::prop(feed, DB_PROP_QH_ONLINE_SERVICE_NAME), "Pics");
  EXPECT_EQ(zm_test::prop(feed, 140), "skyloom-integration-service");
  db_object_release(feed);
  db_object *stored = upnp_database_item_get_by_path((online_ + "/OSIDf1/feedData").c_str());
  ASSERT_NE(stored, nullptr);
  std::string id = zm_test::prop(stored, DB_PROP_QH_ONLINE_SERVICE_ID);
  EXPECT_NE(id, "f1");
  // Enciphered values are written as hexadecimal digits of whole blocks of 8 bytes, so even the
  // two characters of "f1" take a multiple of 16 digits.
  EXPECT_EQ(id.size() % 16, 0u) << id;
  EXPECT_EQ(zm_test::prop(stored, DB_PROP_UPNP_CLASS), "object.item.feedDataItem");
  db_object_release(stored);
  db_object_release(one);

  // One URL twice in a feed is one item; in two feeds two.
  EXPECT_EQ(res_of("filename LIKE '" + online_ + "/OSIDf1/%' AND filename NOT LIKE '%feedData'").size(), 2u);
  EXPECT_EQ(res_of("filename LIKE '" + online_ + "/OSIDf2/%' AND filename NOT LIKE '%feedData'").size(), 1u);
}

// The feed ids are 1 and 12 on purpose, since the path OSID12 begins with OSID1. The second import
// drops an item of feed 1, and a removal that compared only the beginning of the path would take
// the item of feed 12 with it.
TEST_F(OnlineFeeds, ALaterImportRemovesWhatItNoLongerHolds) {
  import({{"a.import.online", header("1") + item("http://p/1.jpg", "one") + item("http://p/2.jpg", "two")},
          {"b.import.online", header("12") + item("http://p/3.jpg", "three")}});
  next_second();
  import({{"a.import.online", header("1") + item("http://p/2.jpg", "two")}});
  EXPECT_EQ(res_of("filename LIKE '" + online_ + "/%' AND filename NOT LIKE '%feedData'"),
            (std::vector<std::string>{path("1", "http://p/2.jpg"), path("12", "http://p/3.jpg")}));
}

// Online items live in the catalogue only: their paths under the online
// folder are names, not files. Importing feeds, replacing a feed's items
// and dropping a feed leave that folder on disk as it was, even files that
// lie at the very paths of items that come and go.
TEST_F(OnlineFeeds, TheOnlineFolderOnDiskIsLeftAlone) {
  // These are the exact paths that the imports below give to three items and two feed data
  // objects, and one file that belongs to no item.
  const std::vector<std::string> planted = {
      path("f1", "http://p/1.jpg"), path("f1", "http://p/2.jpg"), online_ + "/OSIDf1/feedData",
      path("gone", "http://p/3.jpg"), online_ + "/OSIDgone/feedData", online_ + "/notes.txt"};
  // put takes a path relative to the media folder, so the folder's own path and the slash after it
  // are cut off.
  for (const std::string &file : planted) media_.put(file.substr(media_.path().size() + 1), "kept " + file);
  // Every file and folder below the online folder with its content.
  auto tree = [this] {
    std::map<std::string, std::string> found;
    std::error_code error;
    // The calls with an error code end the walk on a failure instead of throwing. A tree cut short
    // this way differs from the expected one and fails the comparison.
    for (auto it = std::filesystem::recursive_directory_iterator(online_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
      found[it->path().string()] = it->is_regular_file() ? zm_test::read_file(it->path().string()) : "<folder>";
    return found;
  };
  const std::map<std::string, std::string> before = tree();
  // Six files and the two folders OSIDf1 and OSIDgone make eight entries.
  ASSERT_EQ(before.size(), planted.size() + 2);

  import({{"a.import.online", header("f1") + item("http://p/1.jpg", "one") + item("http://p/2.jpg", "two")},
          {"b.import.online", header("gone") + item("http://p/3.jpg", "three", "image/jpeg", "gone")}});
  // Three items and the feed data of two feeds make five rows.
  EXPECT_EQ(res_of("filename LIKE '" + online_ + "/%'").size(), 5u);
  EXPECT_EQ(tree(), before) << "after the first import";
  next_second();
  import({{"a.import.online", header("f1") + item("http://p/2.jpg", "two")}});
  EXPECT_EQ(tree(), before) << "after an import without one of the items";
  next_second();
  import({{"skyloom-integration-service.import.log", "source:skyloom-integration-service\nstart:1\n+f1\n"}});
  // The log names f1 alone, so the feed "gone" loses its item and its feed data, while f1 keeps
  // the item left from the second import. The list is sorted because the place of a digest beside
  // "feedData" depends on its first digit.
  std::vector<std::string> left = {online_ + "/OSIDf1/feedData", path("f1", "http://p/2.jpg")};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(res_of("filename LIKE '" + online_ + "/%'"), left);
  EXPECT_EQ(tree(), before) << "after a log that drops a feed";
}

// Four feeds stand for the four outcomes: "plus" and "minus" are listed and stay, whether marked +
// or -, "gone" is not listed and goes, and "theirs" comes from another source and stays unlisted.
// The line "+gonealso" must not save "gone", although it begins with that name.
TEST_F(OnlineFeeds, ImportLogsKeepListedFeedsAndDropTheOthersOfTheirSource) {
  import({{"a.import.online", header("plus") + item("http://p/1.jpg", "one")},
          {"b.import.online", header("minus") + item("http://p/2.jpg", "two")},
          {"c.import.online", header("gone") + item("http://p/3.jpg", "three")},
          {"d.import.online", header("theirs", "another-service") + item("http://p/4.jpg", "four")}});
  next_second();
  import({{"skyloom-integration-service.import.log",
           "source:skyloom-integration-service\nstart:1\n+plus\n-minus\n+gonealso\n"}});
  std::vector<std::string> left = res_of("filename LIKE '" + online_ + "/%'");
  std::vector<std::string> expected = {online_ + "/OSIDminus/feedData", path("minus", "http://p/2.jpg"),
                                       online_ + "/OSIDplus/feedData",  path("plus", "http://p/1.jpg"),
                                       online_ + "/OSIDtheirs/feedData", path("theirs", "http://p/4.jpg")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // The log is removed once it has been worked through, so the next pass does not apply it again.
  EXPECT_FALSE(zm_test::exists(db_dir_ + "/skyloom-integration-service.import.log"));
}

TEST_F(OnlineFeeds, MimeTypesAreNormalisedWithTheirExtension) {
  struct Case {
    int line;
    const char *mime;
    const char *stored;
    const char *extension;
  };
  // The source line of a case is also part of its URL, so each case has to stand on a line of its
  // own. Two cases on one line would share a path and become one item.
  const Case cases[] = {
      {__LINE__, "MP3", "audio/mpeg", "mp3"},
      {__LINE__, "audio/x-mpegurl", "audio/mpeg", "mp3"},
      {__LINE__, "video/MP4V-ES", "video/mp4", "mp4"},
      {__LINE__, "image/jpeg", "image/jpeg", "jpg"},
  };
  std::string file = header("m");
  // The URLs have no file extension, so the extension that is checked below can only come from the
  // MIME type.
  for (const Case &c : cases) file += item(std::string("http://p/") + std::to_string(c.line), "x", c.mime);
  import({{"m.import.online", file}});
  for (const Case &c : cases) {
    db_object *stored = upnp_database_item_get_by_path(path("m", "http://p/" + std::to_string(c.line)).c_str());
    EXPECT_EQ(zm_test::prop(stored, DB_PROP_MIME_TYPE), c.stored) << "line " << c.line;
    EXPECT_EQ(zm_test::prop(stored, DB_PROP_QH_EXTENSION), c.extension) << "line " << c.line;
    db_object_release(stored);
  }
}

TEST_F(OnlineFeeds, RefusedFeedsAndAMissingLocationStoreNothing) {
  struct Case {
    int line;
    std::string feed_id;
  };
  // The id becomes part of a path, so one with a slash and one that names a parent folder are
  // refused. The third is one character too long: 64 are refused, and the 63 tried after the loop
  // are accepted.
  const Case cases[] = {{__LINE__, "a/b"}, {__LINE__, ".."}, {__LINE__, std::string(64, 'x')}};
  for (const Case &c : cases) {
    import({{"r.import.online", header(c.feed_id) + item("http://p/r.jpg", "r")}});
    EXPECT_TRUE(res_of("filename LIKE '" + online_ + "/%'").empty()) << "line " << c.line;
  }
  import({{"r.import.online", header(std::string(63, 'y')) + item("http://p/r.jpg", "r")}});
  // The two rows are the item and the feed data of its feed.
  EXPECT_EQ(res_of("filename LIKE '" + online_ + "/%'").size(), 2u);
  // Without the online location's path nothing is stored.
  upnp_ini_file_setPropertyByKey(UPNP_INI_ONLINEDIR, nullptr);
  // The list of sources is emptied and read again, as the location read in SetUp would otherwise
  // still be known. The locations file is first written and then deleted, so that the deletion
  // works whether or not the file was there, and the reading finds no saved location.
  upnp_database_free_local_sources();
  upnp_database_init_local_sources();
  zm_test::write_file(locations_file(), "");
  upnp_file_delete(locations_file().c_str());
  upnp_database_read_local_sources();
  db_object *header_object = zm_test::make_object({{DB_PROP_QH_ONLINE_SERVICE_ID, "f1"}});
  EXPECT_EQ(upnp_online_service_create_or_update_feed_data(header_object, "f1"), nullptr);
  EXPECT_EQ(upnp_online_service_add_or_update_online_object(
                zm_test::make_object({{DB_PROP_RES_ONLINE, "http://p/1.jpg"}}), nullptr, "f1", "7"),
            0);
  // Flushed before the query, so that a write queued in spite of the refusals would be seen.
  dbx_queue_flush();
  EXPECT_TRUE(res_of("filename LIKE '%OSIDf1/%'").empty());
}

// The advertisement replacement counts a feed's plays in its feed data,
// enciphered like the rest of it.
TEST_F(OnlineFeeds, TheAccessCountIsStoredEnciphered) {
  zm_test::start_views();
  import({{"a.import.online", header("f1") + line(DB_PROP_QH_ONLINE_AD_FREQUENCY, "2") +
                                 line(DB_PROP_QH_ONLINE_SERVICE_AD_URL, "http://ads/clip") +
                                 item("http://p/1.jpg", "one")}});
  db_object *one = upnp_database_item_get_by_path(path("f1", "http://p/1.jpg").c_str());
  ASSERT_NE(one, nullptr);
  // The item carries the id of its feed data object, and the update addresses the object by this
  // id together with the feed id.
  std::string feed_data_id = zm_test::prop(one, DB_PROP_QH_ONLINE_FEED_DATA);
  EXPECT_EQ(upnp_online_service_update_feed_data(feed_data_id.c_str(), "f1", "qh:onlineServiceAccessCount", nullptr,
                                                 "3", 0),
            0)
      << log();
  dbx_queue_flush();
  db_object *stored = upnp_database_item_get_by_path((online_ + "/OSIDf1/feedData").c_str());
  // The raw value is read by path, past the deciphering. It must be neither the plain "3" nor
  // "<null>", which would mean that nothing was stored, and the feed data fetched through the item
  // must give "3" again.
  std::string raw = zm_test::prop(stored, DB_PROP_QH_ONLINE_SERVICE_ACCESS_COUNT);
  EXPECT_NE(raw, "3");
  EXPECT_NE(raw, "<null>");
  db_object *feed = upnp_online_service_get_feed_data(one);
  EXPECT_EQ(zm_test::prop(feed, DB_PROP_QH_ONLINE_SERVICE_ACCESS_COUNT), "3");
  db_object_release(feed);
  db_object_release(stored);

  // Through the feed hooks the media server installs, each play of an item
  // of an advertising feed counts once.
  const db_online_feed_hooks hooks = {upnp_online_service_get_feed_data, upnp_online_service_update_feed_data};
  db_set_online_feed_hooks(&hooks);
  // The stored count is 3 from the update above, so the first play is counted as 4 and the second
  // as 5.
  for (int play = 4; play <= 5; ++play) {
    char *ad_url = nullptr;
    int32_t frequency = 0;
    int64_t counter = 0;
    EXPECT_EQ(db_get_update_online_advertisement_data(one, 0, &ad_url, &frequency, &counter), 1);
    EXPECT_STREQ(ad_url, "http://ads/clip");
    EXPECT_EQ(frequency, 2);
    EXPECT_EQ(counter, play);
    upnp_free_impl(ad_url);
    // The new count is queued like other writes and has to be in the catalogue before the next
    // play reads it, or that play would start from the old number.
    dbx_queue_flush();
  }
  db_set_online_feed_hooks(nullptr);
  db_object_release(one);
  zm_test::stop_views();
}

TEST(OnlineFeedLog, FeedsAreListedByWholeLines) {
  struct Case {
    int line;
    const char *log;
    const char *id;
    int listed;
    int unavailable;
  };
  // An id counts only as a whole line after its sign: "2" is not found in "+12", nor "1" in
  // "+a+1". A line with a minus lists the feed as well but marks it unavailable.
  const Case cases[] = {
      {__LINE__, "source:s\nstart:1\n+12\n", "12", 1, 0},
      {__LINE__, "source:s\nstart:1\n+12\n", "2", 0, 0},
      {__LINE__, "source:s\nstart:1\n+a+1\n", "1", 0, 0},
      {__LINE__, "source:s\nstart:1\n-7\n", "7", 1, 1},
      {__LINE__, "source:s\nstart:1\n", "7", 0, 0},
  };
  for (const Case &c : cases) {
    // Starting from -1 shows that the function sets the flag to 0 even for a feed that is not
    // listed.
    int unavailable = -1;
    EXPECT_EQ(upnp_online_service_log_lists_feed(c.log, c.id, &unavailable), c.listed) << "line " << c.line;
    EXPECT_EQ(unavailable, c.unavailable) << "line " << c.line;
  }
}

}  // namespace
