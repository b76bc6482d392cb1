// The item write path: merge with the stored row and the user's own
// properties, the equality short-cut, time stamps, Keyword rows, deletions
// through the by-record and user forms, and the deferred-write ring.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_test_support.h"
#include "dbx_item.h"
#include "dbx_keywords.h"
#include "dbx_queue.h"
#include "kvs_views.h"
#include "upnp_database_items.h"

namespace {

using zm_test::make_object;
using zm_test::prop;

class ItemWriteTest : public zm_test::CatalogueTest {
 protected:
  // Writes an object of (id, value) pairs through the path form.
  int write(const std::string &path, std::vector<std::pair<int, std::string>> properties) {
    properties.insert(properties.begin(), {DB_PROP_RES, path});
    db_object *object = make_object(properties);
    int rc = upnp_database_item_add_or_update(path.c_str(), object);
    db_object_release(object);
    return rc;
  }
  static db_object *stored(const std::string &path) { return upnp_database_item_get_by_path(path.c_str()); }
  static std::vector<std::string> keywords(int32_t record) {
    return column("SELECT value FROM Keyword WHERE item_id = " + std::to_string(record) + " ORDER BY keyword_id;");
  }
  static int32_t record_of(const std::string &path) {
    db_object *item = stored(path);
    int32_t record = db_object_get_numprop(item, DB_PROP_ID, 0);
    db_object_release(item);
    return record;
  }
  // Puts a stored time stamp into the past, so that a rewrite shows.
  static void age(int32_t record) {
    db_object *change = make_object({{DB_PROP_QH_LAST_UPDATED, "1000"}});
    ASSERT_EQ(upnp_database_item_update_by_record2(record, change, nullptr), 0);
    db_object_release(change);
  }
};

TEST_F(ItemWriteTest, ANewFileGetsItsRowTimesAndKeywords) {
  long before = static_cast<long>(time(nullptr));
  ASSERT_EQ(write("/m/a.mp3", {{DB_PROP_DC_TITLE, "A"}, {DB_PROP_QH_AV_KEYWORDS, "rock,live,"}}), 0);
  db_object *item = stored("/m/a.mp3");
  int32_t record = db_object_get_numprop(item, DB_PROP_ID, 0);
  EXPECT_GT(record, 0);
  for (int id : {DB_PROP_QH_ADDED_TIME, DB_PROP_QH_LAST_UPDATED}) {
    long stamp = db_object_get_numprop(item, id, 0);
    EXPECT_GE(stamp, before) << id;
    EXPECT_LE(stamp, static_cast<long>(time(nullptr))) << id;
  }
  db_object_release(item);
  EXPECT_EQ(keywords(record), (std::vector<std::string>{"rock", "live", ""})) << "a trailing comma gives an empty row";
}

TEST_F(ItemWriteTest, AnUnchangedObjectChangesNothing) {
  ASSERT_EQ(write("/m/a.mp3", {{DB_PROP_DC_TITLE, "A"}}), 0);
  int32_t record = record_of("/m/a.mp3");
  age(record);
  // The stored object handed back unchanged: no write, the stamp stays.
  db_object *item = stored("/m/a.mp3");
  ASSERT_EQ(upnp_database_item_add_or_update("/m/a.mp3", item), 0);
  db_object_release(item);
  EXPECT_EQ(one("SELECT metadata LIKE '%1000%' FROM Item;"), "1");
  // A scanner object lacks the stored-only stamps: it is merged and written.
  ASSERT_EQ(write("/m/a.mp3", {{DB_PROP_DC_TITLE, "A"}}), 0);
  item = stored("/m/a.mp3");
  EXPECT_NE(prop(item, DB_PROP_QH_LAST_UPDATED), "1000");
  EXPECT_EQ(db_object_get_numprop(item, DB_PROP_ID, 0), record);
  db_object_release(item);
}

TEST_F(ItemWriteTest, ARescanMergesWithTheStoredAndTheOwnProperties) {
  ASSERT_EQ(write("/m/a.mp3", {{DB_PROP_DC_TITLE, "Song"}, {DB_PROP_UPNP_ALBUM, "Album"}, {DB_PROP_QH_RATING, "2"}}),
            0);
  int32_t record = record_of("/m/a.mp3");
  // The user's own rating and title.
  db_object *own = make_object({{DB_PROP_QH_RATING, "5"}, {DB_PROP_DC_TITLE, "SONG"}});
  ASSERT_EQ(upnp_database_item_add_or_update_user_generated(record, own), 0);
  db_object_release(own);
  // A rescan without album and with another rating and title.
  ASSERT_EQ(write("/m/a.mp3", {{DB_PROP_DC_TITLE, "Song"}, {DB_PROP_QH_RATING, "3"}}), 0);
  db_object *item = stored("/m/a.mp3");
  EXPECT_EQ(prop(item, DB_PROP_UPNP_ALBUM), "Album") << "the stored album stays";
  EXPECT_EQ(prop(item, DB_PROP_QH_RATING), "5") << "the own rating wins";
  EXPECT_EQ(prop(item, DB_PROP_DC_TITLE), "Song") << "an own title equal but for case does not replace it";
  db_object_release(item);
}

struct keyword_case {
  int line;
  const char *keywords;  // null: the property is left out
  std::vector<std::string> rows;
};

TEST_F(ItemWriteTest, KeywordRowsFollowTheKeywords) {
  ASSERT_EQ(write("/m/a.mp3", {{DB_PROP_DC_TITLE, "A"}, {DB_PROP_QH_AV_KEYWORDS, "a,b"}}), 0);
  int32_t record = record_of("/m/a.mp3");
  const keyword_case cases[] = {
      {__LINE__, "a,b", {"a", "b"}},
      {__LINE__, "b", {"b"}},
      {__LINE__, nullptr, {"b"}},  // a rescan without keywords keeps the stored ones
      {__LINE__, "It's,  x ", {"It's", "  x "}},
  };
  for (const keyword_case &c : cases) {
    std::vector<std::pair<int, std::string>> properties = {{DB_PROP_DC_TITLE, "A"}};
    if (c.keywords) properties.push_back({DB_PROP_QH_AV_KEYWORDS, c.keywords});
    ASSERT_EQ(write("/m/a.mp3", properties), 0) << "line " << c.line;
    EXPECT_EQ(keywords(record), c.rows) << "line " << c.line;
  }
  // Unchanged keywords leave the rows alone.
  std::string ids = one("SELECT group_concat(keyword_id) FROM Keyword;");
  ASSERT_EQ(write("/m/a.mp3", {{DB_PROP_DC_TITLE, "B"}}), 0);
  EXPECT_EQ(one("SELECT group_concat(keyword_id) FROM Keyword;"), ids);
}

TEST_F(ItemWriteTest, TheDeletedMarkerDeletesThroughTheRecordForms) {
  using writer = int (*)(int32_t, const db_object *);
  const writer forms[] = {upnp_database_item_add_or_update_by_record, upnp_database_item_add_or_update_user_generated};
  for (writer form : forms) {
    ASSERT_EQ(write("/m/a.mp3", {{DB_PROP_DC_TITLE, "A"},
                                 {DB_PROP_UPNP_GENRE, "Jazz"},
                                 {DB_PROP_DC_DESCRIPTION, "text"},
                                 {DB_PROP_QH_AV_KEYWORDS, "k"}}),
              0);
    int32_t record = record_of("/m/a.mp3");
    // A paired column (genre), the metadata text (description) and the
    // keywords, each given with the marker only.
    db_object *change = nullptr;
    for (int id : {DB_PROP_UPNP_GENRE, DB_PROP_DC_DESCRIPTION, DB_PROP_QH_AV_KEYWORDS})
      change = db_object_remove_prop_marked(change, id);
    ASSERT_EQ(form(record, change), 0);
    db_object_release(change);
    db_object *item = stored("/m/a.mp3");
    EXPECT_EQ(prop(item, DB_PROP_DC_DESCRIPTION), "<null>");
    EXPECT_EQ(prop(item, DB_PROP_QH_AV_KEYWORDS), "<null>");
    EXPECT_EQ(prop(item, DB_PROP_DC_TITLE), "A") << "what the change does not carry stays";
    db_object_release(item);
    EXPECT_EQ(one("SELECT genre FROM Item;"), "NULL");
    EXPECT_EQ(keywords(record), std::vector<std::string>{});
    ASSERT_EQ(dbx_query("DELETE FROM Item;", nullptr), 0);
  }
}

TEST_F(ItemWriteTest, TheTranscodingStatusLeavesTheStampAlone) {
  ASSERT_EQ(write("/v/a.avi", {{DB_PROP_DC_TITLE, "A"}}), 0);
  int32_t record = record_of("/v/a.avi");
  age(record);
  db_object *item = stored("/v/a.avi");
  item = db_object_set_prop(item, DB_PROP_QH_TRANSCODING_STATUS, "2", 1);
  ASSERT_EQ(upnp_database_item_add_or_update_user_generated(record, item), 0);
  db_object_release(item);
  EXPECT_EQ(one("SELECT transcodingstatus FROM Item;"), "2");
  item = stored("/v/a.avi");
  EXPECT_EQ(prop(item, DB_PROP_QH_LAST_UPDATED), "1000");
  db_object_release(item);
}

TEST_F(ItemWriteTest, FailuresAreReported) {
  // Written, but the views refuse an item without title: the caller hears.
  EXPECT_EQ(write("/m/untitled.mp3", {{DB_PROP_QH_AV_KEYWORDS, "x"}}), 14);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item WHERE filename = '/m/untitled.mp3';"), "1");
  EXPECT_NE(log().find("views_add_or_update_object(*ppObject,pOldObject) failed"), std::string::npos);
  db_object *change = make_object({{DB_PROP_DC_TITLE, "T"}});
  EXPECT_EQ(upnp_database_item_add_or_update_by_record(4711, change), 14) << "no such record";
  EXPECT_EQ(upnp_database_item_add_or_update_user_generated(4711, change), 14);
  EXPECT_EQ(upnp_database_item_add_or_update(nullptr, change), 2);
  dbx_close();
  EXPECT_EQ(upnp_database_item_add_or_update("/m/b.mp3", change), 14) << "a closed catalogue fails";
  db_object_release(change);
  ASSERT_EQ(dbx_init(), 0);
  EXPECT_EQ(upnp_database_item_get_own_by_record(4711), nullptr);
}

// A feed's data object has no title; it is stored and updated without the
// views, and no failure is reported for it.
TEST_F(ItemWriteTest, AFeedDataObjectIsStoredWithoutTheViews) {
  for (const char *count : {"1", "2"}) {
    EXPECT_EQ(write("/o/OSIDf1/feedData",
                    {{DB_PROP_UPNP_CLASS, g_strClassFeedData}, {DB_PROP_QH_ONLINE_SERVICE_ACCESS_COUNT, count}}),
              0)
        << count;
    db_object *item = stored("/o/OSIDf1/feedData");
    EXPECT_EQ(prop(item, DB_PROP_QH_ONLINE_SERVICE_ACCESS_COUNT), count);
    db_object_release(item);
  }
  EXPECT_EQ(log().find("failed"), std::string::npos) << log();
  // Any other object without title is still refused by the views.
  EXPECT_EQ(write("/o/OSIDf1/0123", {{DB_PROP_UPNP_CLASS, "object.item.imageItem.online.photo"}}), 14);
}

TEST_F(ItemWriteTest, TheRingWritesThroughThePath) {
  zm_test::start_item_write_path();
  db_object *object = make_object({{DB_PROP_RES, "/m/q.mp3"}, {DB_PROP_DC_TITLE, "Q"}, {DB_PROP_QH_AV_KEYWORDS, "z"}});
  ASSERT_EQ(upnp_database_item_add_or_update_async("/m/q.mp3", object), 0);
  db_object_release(object);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "0") << "waiting in the ring";
  ASSERT_EQ(dbx_queue_flush(), 0);
  EXPECT_EQ(keywords(record_of("/m/q.mp3")), std::vector<std::string>{"z"});
  upnp_database_item_stop();
}

// The queue's item writer takes the write path (which stamps a new row with
// its added time) only between start and stop; before and after, the row
// alone is written, as with no writer installed.
TEST_F(ItemWriteTest, TheQueueWriterTakesThePathOnlyWhileItRuns) {
  auto write_queued = [](const std::string &path) {
    db_object *object = make_object({{DB_PROP_RES, path}, {DB_PROP_DC_TITLE, "T"}});
    int rc = upnp_database_item_queue_writer(path.c_str(), &object);
    db_object_release(object);
    return rc;
  };
  auto added = [](const std::string &path) {
    db_object *item = stored(path);
    bool has = item && db_object_prop_exists(item, DB_PROP_QH_ADDED_TIME);
    db_object_release(item);
    return has;
  };
  ASSERT_EQ(write_queued("/m/before.mp3"), 0);
  zm_test::start_item_write_path();
  ASSERT_EQ(write_queued("/m/during.mp3"), 0);
  upnp_database_item_stop();
  ASSERT_EQ(write_queued("/m/after.mp3"), 0);
  EXPECT_FALSE(added("/m/before.mp3"));
  EXPECT_TRUE(added("/m/during.mp3"));
  EXPECT_FALSE(added("/m/after.mp3"));
}

// A flush bracket closes the views batch its begin opened, also when the
// path stopped in between, and nested brackets close in their order: after
// them another thread can open and close a batch.
TEST_F(ItemWriteTest, FlushBracketsCloseWhatTheyOpened) {
  struct Case {
    bool stop_before_first_end;
    int line;
  } cases[] = {{false, __LINE__}, {true, __LINE__}};
  for (const Case &c : cases) {
    zm_test::start_item_write_path();
    upnp_database_item_queue_bracket(true);
    upnp_database_item_queue_bracket(true);
    if (c.stop_before_first_end) upnp_database_item_stop();
    upnp_database_item_queue_bracket(false);
    upnp_database_item_queue_bracket(false);
    if (!c.stop_before_first_end) upnp_database_item_stop();
    // Outside the run a bracket opens nothing, so its end closes nothing.
    upnp_database_item_queue_bracket(true);
    upnp_database_item_queue_bracket(false);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread other([done] {
      views_begin_batch();
      views_end_batch();
      done->set_value();
    });
    bool free = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(free) << "line " << c.line;
    if (free)
      other.join();
    else
      other.detach();
  }
}

TEST(CsvSplit, PiecesBetweenCommas) {
  struct split_case {
    int line;
    const char *text;
    std::vector<std::string> pieces;
  };
  const split_case cases[] = {
      {__LINE__, "", {""}},
      {__LINE__, ",x", {"", "x"}},
      {__LINE__, "a,b,", {"a", "b", ""}},
      {__LINE__, "one", {"one"}},
  };
  upnp_mem_init();
  for (const split_case &c : cases) {
    int32_t count = -1;
    char **pieces = dbx_csv_split(c.text, &count);
    ASSERT_NE(pieces, nullptr);
    EXPECT_EQ(std::vector<std::string>(pieces, pieces + count), c.pieces) << "line " << c.line;
    dbx_csv_free(pieces, count);
  }
}

}  // namespace
