// The delivery lookups and the one-property update against a real
// catalogue filled through the item write path.

#include <gtest/gtest.h>

#include <string>

#include "catalogue_test_support.h"
#include "cds_test_support.h"
#include "cds_test_support.h"
#include "dbx_item.h"
#include "kvs_views.h"
#include "upnp_cds_lookups.h"
#include "upnp_cds_didl.h"
#include "upnp_cds_update.h"
#include "upnp_database_items.h"
#include "upnp_error.h"

namespace {

using zm_test::make_object;
using zm_test::prop;

class CdsLookupTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    zm_test::CatalogueTest::SetUp();
    zm_test::start_views();
  }
  // Takes the album art hook away again, since one test installs it and it would otherwise act on
  // later tests. The views stop before the catalogue under them is closed, the reverse of SetUp.
  void TearDown() override {
    db_set_albumart_file_check(nullptr);
    zm_test::stop_views();
    zm_test::CatalogueTest::TearDown();
  }
  // Writes the item through the regular write path and reads it back by path to learn its record
  // number, which the catalogue assigns. The path is put in as DB_PROP_RES, so callers leave that
  // property out.
  int32_t store(const std::string &path, std::vector<std::pair<int, std::string>> properties) {
    properties.insert(properties.begin(), {DB_PROP_RES, path});
    db_object *object = make_object(properties);
    EXPECT_EQ(upnp_database_item_add_or_update(path.c_str(), object), 0);
    db_object_release(object);
    db_object *item = upnp_database_item_get_by_path(path.c_str());
    int32_t record = db_object_get_numprop(item, DB_PROP_ID, 0);
    db_object_release(item);
    return record;
  }
  // Reads the row afresh from the catalogue, so a comparison shows what was written and not the
  // state of an object in memory.
  static std::string stored(int32_t record, int id) {
    db_object *item = upnp_database_item_get_by_record(record);
    std::string value = prop(item, id);
    db_object_release(item);
    return value;
  }
  // The lookups hand out strings from the upnp allocator, which the caller has to free there;
  // outputs that were not found are null and are skipped.
  static void free_text(char *t) {
    if (t) upnp_free_impl(t);
  }
};

TEST_F(CdsLookupTest, FileDurationMimeAndWavHeaderByUrlId) {
  int32_t mp3 = store("/m/Song & <x>.mp3", {{DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"},
                                            {DB_PROP_DC_TITLE, "Song"},
                                            {DB_PROP_DURATION, "0:01:02.500"},
                                            {DB_PROP_MIME_TYPE, "audio/mpeg"}});
  int32_t wav = store("/m/a.wav", {{DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"},
                                   {DB_PROP_DC_TITLE, "W"},
                                   {DB_PROP_QH_WAV_HEADER_SIZE, "58"}});
  int32_t rec = store("/v/show.spts", {{DB_PROP_UPNP_CLASS, "object.item.videoItem"},
                                       {DB_PROP_DC_TITLE, "Show"},
                                       {DB_PROP_DURATION, "1:00:00"}});
  ASSERT_GT(mp3, 0);
  // The lookup takes the text from the id up to the slash and cuts it there. 0:01:02.500 is 62 *
  // 1000 + 500 = 62500 milliseconds. The "R" id of the recording answers -1 although 1:00:00 is
  // stored. The WAV header size is 44 when none is stored, and 0 for an unknown record.
  struct Case {
    int line;
    std::string id;
    std::string cut;
    const char *path;
    int64_t duration;
    const char *mime;
    int32_t wav_header;
  } cases[] = {
      {__LINE__, "0$1$7I" + std::to_string(mp3) + "/Song.mp3", "0$1$7I" + std::to_string(mp3), "/m/Song & <x>.mp3",
       62500, "audio/mpeg", 44},
      {__LINE__, std::to_string(wav) + "/x.wav", std::to_string(wav), "/m/a.wav", 0, nullptr, 58},
      {__LINE__, "0$3$1R" + std::to_string(rec), "0$3$1R" + std::to_string(rec), "/v/show.spts", -1, nullptr, 44},
      {__LINE__, "0$1$7I99999/none.mp3", "0$1$7I99999", nullptr, 0, nullptr, 0},
  };
  for (const Case &c : cases) {
    // A fresh copy, because the lookup writes into the text it is given. The std::string keeps its
    // old length after the cut, so the comparison below goes through c_str().
    std::string id = c.id;
    char *path = nullptr, *mime = nullptr;
    // Starting at 7 shows that the outputs are really set: the unknown record has to turn both
    // numbers into 0.
    int64_t duration = 7;
    int32_t wav_header = 7;
    db_get_filename_duration_wav_header_length(&id[0], &path, &duration, &mime, &wav_header);
    EXPECT_STREQ(id.c_str(), c.cut.c_str()) << "line " << c.line;
    EXPECT_STREQ(path, c.path) << "line " << c.line;
    EXPECT_EQ(duration, c.duration) << "line " << c.line;
    EXPECT_STREQ(mime, c.mime) << "line " << c.line;
    EXPECT_EQ(wav_header, c.wav_header) << "line " << c.line;
    free_text(path);
    free_text(mime);
  }
  // No outputs: nothing happens; a null id only clears them.
  char *path = reinterpret_cast<char *>(1);
  int64_t duration = 5;
  // The path starts as an invalid non-null pointer, so the call must overwrite it without reading
  // or freeing it. The null MIME argument says that this output is not wanted.
  db_get_filename_and_duration(nullptr, &path, &duration, nullptr);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(duration, 0);
}

TEST_F(CdsLookupTest, AlbumArtTakesTheFolderImageWhenThereIsOne) {
  int32_t record = store("/m/b.mp3", {{DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"},
                                      {DB_PROP_DC_TITLE, "B"},
                                      {DB_PROP_QH_ALBUM_ART_OFFSET, "100"},
                                      {DB_PROP_QH_ALBUM_ART_LENGTH, "2000"}});
  std::string id = std::to_string(record) + "/art.jpg";
  char *path = nullptr;
  int64_t offset = -1, length = -1;
  db_get_filename_and_albumart(&id[0], &path, &offset, &length);
  EXPECT_STREQ(path, "/m/b.mp3");
  // Without a hook the art is the part of the music file itself that starts at byte 100 and is
  // 2000 bytes long.
  EXPECT_EQ(offset, 100);
  EXPECT_EQ(length, 2000);
  free_text(path);
  db_set_albumart_file_check([](char **p, int32_t *o, int32_t *l) -> int32_t {
    // The hook owns the exchange of the path: it frees the old string and stores one from the same
    // allocator, which the test frees later. The offset 0 and length 321 describe a separate file
    // instead of a range inside the song.
    upnp_free_impl(*p);
    *p = upnp_strdup_impl("/m/Folder.jpg");
    *o = 0;
    *l = 321;
    return 1;
  });
  // The first lookup was given this text to work on, so the id is built anew.
  id = std::to_string(record);
  db_get_filename_and_albumart(&id[0], &path, &offset, &length);
  EXPECT_STREQ(path, "/m/Folder.jpg");
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(length, 321);
  free_text(path);
}

TEST_F(CdsLookupTest, UpdateChecksNamesValuesAndWritesTheRow) {
  int32_t record = store("/m/c.mp3", {{DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"},
                                      {DB_PROP_DC_TITLE, "Old"},
                                      {DB_PROP_UPNP_GENRE, "Pop"}});
  std::string id = "0$1$7I" + std::to_string(record);
  // The current column is the value the caller believes is stored. Null skips that check, while
  // "Wrong" against the stored "Old" is refused. The resource path cannot be changed by this call
  // and has its own error code.
  struct Case {
    int line;
    const char *id, *name, *current, *value;
    int result;
  } refusals[] = {
      {__LINE__, nullptr, "dc:title", nullptr, "x", UPNP_ERROR_NO_SUCH_OBJECT},
      {__LINE__, id.c_str(), nullptr, nullptr, "x", UPNP_ERROR_INVALID_ARGS},
      {__LINE__, id.c_str(), "res", nullptr, "/etc/passwd", UPNP_ERROR_TRANSPORT_LOCKED},
      {__LINE__, id.c_str(), "dc:title", "Wrong", "New", UPNP_ERROR_NO_CONTENTS},
      {__LINE__, "0$1$7I99999", "dc:title", nullptr, "New", UPNP_ERROR_NO_SUCH_OBJECT},
      // A view container that is no playlist: the stand-in views know none,
      // so it is not found.
      {__LINE__, "0$1$12", "dc:title", nullptr, "New", UPNP_ERROR_NO_SUCH_OBJECT},
  };
  for (const Case &c : refusals)
    EXPECT_EQ(db_update_object(c.id, c.name, c.current, c.value, 0), c.result) << "line " << c.line;
  // After all the refusals the row must still hold its first values, so a refusal cannot have
  // written part of a change.
  EXPECT_EQ(stored(record, DB_PROP_DC_TITLE), "Old");
  EXPECT_EQ(stored(record, DB_PROP_RES), "/m/c.mp3");

  // The given current value matches, so the update goes through. The markup in the new title is
  // stored as plain text; escaping belongs to the rendering.
  EXPECT_EQ(db_update_object(id.c_str(), "dc:title", "Old", "New & <Improved>", 0), 0);
  EXPECT_EQ(stored(record, DB_PROP_DC_TITLE), "New & <Improved>");
  // A bare record number works as an id just like the form with a view path. An empty value
  // removes the property altogether, which the check below tells apart from an empty text.
  EXPECT_EQ(db_update_object(std::to_string(record).c_str(), "upnp:genre", nullptr, "", 0), 0);
  db_object *item = upnp_database_item_get_by_record(record);
  EXPECT_EQ(db_object_prop_exists(item, DB_PROP_UPNP_GENRE), 0);
  db_object_release(item);
  EXPECT_EQ(stored(record, DB_PROP_RES), "/m/c.mp3");
}

// A fake online service: one feed object, and the changes it was asked for.
struct FakeFeed {
  // The hooks are plain function pointers without a context argument, so the state of the fake
  // sits in function-local statics. It outlives a test and has to be reset by the one using it.
  static db_object *&feed() {
    static db_object *f = nullptr;
    return f;
  }
  static std::vector<std::string> &updates() {
    static std::vector<std::string> u;
    return u;
  }
  // Hands out a copy, so the code under test can change or release its object without touching the
  // feed kept here.
  static db_object *get(const db_object *) { return feed() ? db_object_copy(feed()) : nullptr; }
  static int update(const char *feed_id, const char *service_id, const char *name, const char *current,
                    const char *value, int) {
    // Joins the arguments with "|" and writes "-" for a null one, so a whole call can be compared
    // as a single text. Name and value are used without a null check.
    updates().push_back(std::string(feed_id ? feed_id : "-") + "|" + (service_id ? service_id : "-") + "|" + name +
                        "|" + (current ? current : "-") + "|" + value);
    return 0;
  }
};

TEST_F(CdsLookupTest, OnlineItemsReportTheirFeedAndTheAdvertisementOnce) {
  int32_t record = store("/online/abc", {{DB_PROP_UPNP_CLASS, "object.item.audioItem.online.musicTrack"},
                                         {DB_PROP_DC_TITLE, "Stream"},
                                         {DB_PROP_PROTOCOL, "h"},
                                         {DB_PROP_MIME_TYPE, "audio/mpeg"},
                                         {DB_PROP_QH_REPLACED_BY_AD, "1"},
                                         {DB_PROP_QH_ONLINE_STREAM, "1"},
                                         {DB_PROP_QH_CURRENT_SONG_TITLE, "Now & Then"}});
  FakeFeed::feed() = make_object({{DB_PROP_ID, "77"},
                                  {DB_PROP_QH_ONLINE_SERVICE_ID, "svc"},
                                  {DB_PROP_QH_ONLINE_SOURCE, "Radio <1>"},
                                  {DB_PROP_QH_ONLINE_SERVICE_AD_URL, "http://ads/x"},
                                  {DB_PROP_QH_ONLINE_AD_FREQUENCY, "3"}});
  // The list is static, so entries from earlier use would otherwise count in the exact comparison
  // below.
  FakeFeed::updates().clear();
  db_online_feed_hooks hooks{FakeFeed::get, FakeFeed::update};
  db_set_online_feed_hooks(&hooks);

  HTTP_request request = zm_test::make_request(0);
  auto render = [&] {
    db_object *item = upnp_database_item_get_by_record(record);
    // The row read from the catalogue is given a parent here, because an object without a parentID
    // yields no element.
    item = db_object_set_prop(item, DB_PROP_PARENT_ID, upnp_strdup_impl("0$1$7"), 0);
    upnp_string *s = upnp_database_coin_xml_object(nullptr, item, "*", &request);
    std::string out = s ? s->data : "";
    upnp_string_free(s);
    db_object_release(item);
    return out;
  };
  std::string first = render();
  EXPECT_NE(first.find("&lt;qh:replaced_by_ad&gt;1&lt;"), std::string::npos) << first;
  // Shows both escape layers: "Radio <1>" is "Radio &lt;1&gt;" in the document and has its
  // ampersands escaped again in the raw Result text.
  EXPECT_NE(first.find("&lt;qh:online_source&gt;Radio &amp;lt;1&amp;gt;&lt;"), std::string::npos) << first;
  EXPECT_NE(first.find("&lt;qh:current_song_title&gt;Now &amp;amp; Then&lt;"), std::string::npos) << first;
  EXPECT_NE(first.find("&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;"), std::string::npos) << first;
  EXPECT_NE(first.find("/httpproxy/skyloom/"), std::string::npos) << first;
  // Rendering has a side effect: once the advertisement mark was sent, "0" is written to the row.
  // The next rendering reads the row again and leaves the tag out.
  EXPECT_EQ(stored(record, DB_PROP_QH_REPLACED_BY_AD), "0");
  EXPECT_EQ(render().find("qh:replaced_by_ad"), std::string::npos);

  db_object *item = upnp_database_item_get_by_record(record);
  char *url = nullptr;
  int32_t frequency = -5;
  int64_t counter = 0;
  EXPECT_EQ(db_get_update_online_advertisement_data(item, 0, &url, &frequency, &counter), 1);
  EXPECT_STREQ(url, "http://ads/x");
  EXPECT_EQ(frequency, 3);
  EXPECT_EQ(counter, 1);
  // The feed had no access count, so the counter goes from nothing to 1. The new value is passed
  // to the service through the update hook, with "-" for the absent current value.
  EXPECT_EQ(FakeFeed::updates(), std::vector<std::string>{"77|svc|qh:onlineServiceAccessCount|-|1"});
  free_text(url);
  // A feed without an advertisement URL answers 0.
  FakeFeed::feed() = db_object_remove_prop(FakeFeed::feed(), DB_PROP_QH_ONLINE_SERVICE_AD_URL);
  FakeFeed::feed() = db_object_set_prop(FakeFeed::feed(), DB_PROP_QH_ONLINE_SERVICE_ACCESS_COUNT,
                                        upnp_strdup_impl("41"), 0);
  // The stored count of 41 rises to 42 although there is no advertisement to show. The frequency
  // is reported as 0 even though the feed still holds 3.
  EXPECT_EQ(db_get_update_online_advertisement_data(item, 0, &url, &frequency, &counter), 0);
  EXPECT_EQ(url, nullptr);
  EXPECT_EQ(frequency, 0);
  EXPECT_EQ(counter, 42);
  db_object_release(item);
  db_object_release(FakeFeed::feed());
  // The pointer is static and would dangle after the release above, so it is cleared before the
  // hooks are taken out.
  FakeFeed::feed() = nullptr;
  db_set_online_feed_hooks(nullptr);
}

TEST_F(CdsLookupTest, AFailedWriteIsReported) {
  int32_t record = store("/m/d.mp3", {{DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"}, {DB_PROP_DC_TITLE, "D"}});
  std::string id = "0$1$7I" + std::to_string(record);
  // The row can be read but no longer written.
  for (const char *event : {"UPDATE", "INSERT", "DELETE"})
    column(std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
           " ON Item BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
  // The triggers abort whichever statement the update uses to write, while reading still works.
  // The object is therefore found, and the error reports the failed write, not a missing object.
  EXPECT_EQ(db_update_object(id.c_str(), "dc:title", nullptr, "New", 0), UPNP_ERROR_ACTION_FAILED);
  EXPECT_EQ(stored(record, DB_PROP_DC_TITLE), "D");
}

}  // namespace
