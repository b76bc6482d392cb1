#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db_object.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "dbx_test_support.h"
#include "dbx_timeseek.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"

namespace {

using zm_test::make_object;
using zm_test::prop;

// The ring runs in the server's run state; the catalogue is fresh per test.
class QueueTest : public zm_test::DbxTest {
 protected:
  void SetUp() override {
    DbxTest::SetUp();
    g_file_server_running.store(1);
    upnp_database_async_start();
  }
  void TearDown() override {
    upnp_database_async_stop();
    dbx_queue_set_item_writer(nullptr);
    dbx_queue_set_flush_bracket(nullptr);
    g_file_server_running.store(0);
    DbxTest::TearDown();
  }

  static int queue_item(const std::string &path, const std::string &title) {
    db_object *object = make_object({{DB_PROP_DC_TITLE, title}, {DB_PROP_RES, path}});
    int rc = upnp_database_item_add_or_update_async(path.c_str(), object);
    db_object_release(object);
    return rc;
  }

  static upnp_timeseek_info *seek_info() {
    auto *info = static_cast<upnp_timeseek_info *>(upnp_calloc_impl(1, sizeof(upnp_timeseek_info)));
    info->isvbr = 1;
    info->point_count = 1;
    info->points = static_cast<upnp_timeseek_point *>(upnp_calloc_impl(1, sizeof(upnp_timeseek_point)));
    info->points[0] = {250, 3};
    return info;
  }
};

// 999 writes wait; the 1000th first flushes them in one transaction and is
// then the only waiting write.
TEST_F(QueueTest, AFullRingIsFlushedByTheProducerThatMeetsIt) {
  for (int i = 0; i < 999; ++i) ASSERT_EQ(queue_item("/m/" + std::to_string(i) + ".mp3", "T"), 0);
  EXPECT_EQ(dbx_queue_item_count(), 999);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "0");
  ASSERT_EQ(queue_item("/m/last.mp3", "T"), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "999");
  EXPECT_EQ(dbx_queue_item_count(), 1);
  EXPECT_NE(log().find("dbx_queue_flush cache flushed: count=999, success=999, err=0"), std::string::npos);
}

TEST_F(QueueTest, FlushAppliesTheWritesInQueueOrder) {
  EXPECT_EQ(dbx_queue_flush(), 0);
  EXPECT_NE(log().find("dbx_queue_flush cache empty"), std::string::npos);

  ASSERT_EQ(queue_item("/m/a.mp3", "First"), 0);
  ASSERT_EQ(queue_item("/m/a.mp3", "Second"), 0);
  ASSERT_EQ(queue_item("/m/gone.mp3", "Gone"), 0);
  ASSERT_EQ(upnp_database_item_delete_async("/m/gone.mp3"), 0);
  ASSERT_EQ(upnp_timeseek_write_info_async("/m/a.mp3", seek_info()), 0);
  ASSERT_EQ(upnp_database_item_res_delete_all_async(42), 0);
  ASSERT_EQ(upnp_database_item_delete_async("/m/never-stored.mp3"), 0);
  ASSERT_EQ(dbx_query("INSERT INTO ResElem (extrafilename,item_id) VALUES ('/c/x',42);", nullptr), 0);
  ASSERT_EQ(dbx_queue_flush(), 0);
  EXPECT_EQ(dbx_queue_item_count(), 0);
  EXPECT_EQ(column("SELECT filename || ' ' || title FROM Item;"), std::vector<std::string>{"/m/a.mp3 Second"});
  db_object *item = upnp_database_item_get_by_path("/m/a.mp3");
  EXPECT_NE(prop(item, DB_PROP_QH_SEEK_ID), "<null>");
  db_object_release(item);
  EXPECT_EQ(one("SELECT COUNT(*) FROM ResElem;"), "0");
}

TEST_F(QueueTest, BadArgumentsAndTheInstalledWriter) {
  EXPECT_EQ(add_to_queue(nullptr, nullptr, nullptr, 0), 2);
  EXPECT_EQ(upnp_database_item_add_or_update_async(nullptr, nullptr), 2);
  EXPECT_EQ(upnp_timeseek_write_info_async(nullptr, seek_info()), 2) << "the info is freed all the same";
  EXPECT_EQ(upnp_database_item_delete_async(nullptr), 2);

  static std::vector<std::string> seen;
  seen.clear();
  dbx_queue_set_item_writer([](const char *path, db_object **object) {
    seen.push_back(std::string(path) + " " + prop(*object, DB_PROP_DC_TITLE));
    *object = db_object_add_prop(*object, DB_PROP_DC_CREATOR, "the writer may prepend", 1);
    return 0;
  });
  // The bracket encloses the writes of a flush, and an empty flush calls
  // nothing.
  dbx_queue_set_flush_bracket([](bool begin) { seen.push_back(begin ? "begin" : "end"); });
  ASSERT_EQ(dbx_queue_flush(), 0);
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(queue_item("/m/a.mp3", "A"), 0);
  ASSERT_EQ(queue_item("/m/b.mp3", "B"), 0);
  ASSERT_EQ(dbx_queue_flush(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"begin", "/m/a.mp3 A", "/m/b.mp3 B", "end"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "0");
  dbx_queue_set_flush_bracket(nullptr);
}

// Writes still waiting when the server stops reach the catalogue, the
// seek info with them; a write after the stop is applied at once.
TEST_F(QueueTest, TheStopWritesWhatIsWaiting) {
  ASSERT_EQ(queue_item("/m/a.mp3", "A"), 0);
  ASSERT_EQ(upnp_timeseek_write_info_async("/m/a.mp3", seek_info()), 0);
  g_file_server_running.store(0);
  EXPECT_EQ(dbx_queue_flush(), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "0") << "a stopping server's flush leaves the writes waiting";
  upnp_database_async_stop();
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM SeekPoint;"), "1");

  ASSERT_EQ(queue_item("/m/b.mp3", "B"), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "2");
  EXPECT_NE(log().find("dbx_queue_add - pQ->pQueue == NULL"), std::string::npos);
  ASSERT_EQ(upnp_timeseek_write_info_async("/m/none.wmv", seek_info()), 14) << "no item for the table";
}

// Producers on several threads, flushes from another one and the stop:
// every write arrives, none twice.
TEST_F(QueueTest, WritesFromSeveralThreadsAllArrive) {
  constexpr int k_threads = 4;
  constexpr int k_writes = 700;
  std::atomic<int> failures{0};
  std::atomic<bool> producing{true};
  std::thread flusher([&] {
    for (int i = 0; i < 2000 && producing.load(); ++i) {
      if (dbx_queue_flush() != 0) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < k_threads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < k_writes; ++i)
        if (queue_item("/m/" + std::to_string(t) + "/" + std::to_string(i) + ".mp3", "T" + std::to_string(i)) != 0)
          ++failures;
    });
  }
  for (std::thread &p : producers) p.join();
  producing.store(false);
  flusher.join();
  upnp_database_async_stop();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), std::to_string(k_threads * k_writes));
  EXPECT_EQ(one("SELECT COUNT(DISTINCT filename) FROM Item WHERE title = 'T' || "
                "substr(filename, 6, length(filename) - 9);"),
            std::to_string(k_threads * k_writes));
}

}  // namespace
