#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// Every node of a list, in order: id, value, and whether it is owned.
std::string nodes_of(const db_object *object) {
  std::string text;
  for (const db_object *node = object; node; node = node->next)
    text += std::to_string(node->id) + (node->is_static ? "s=" : "=") + node->value + ";";
  return text;
}

// The writer is handed what db_object_copy makes of the queued object:
// the same nodes in reversed order, every value owned, whatever their text
// (long, non-ASCII, repeated ids, a static value, the deletion marker).
TEST_F(QueueTest, TheWriterGetsACopyOfTheQueuedObject) {
  const std::string long_text(5000, 'x');
  struct Case {
    const char *name;
    std::vector<std::pair<int, std::string>> properties;
    bool marked;  // the genre removed with the deletion marker
  };
  const Case cases[] = {
      {"plain", {{DB_PROP_DC_TITLE, "Song"}, {DB_PROP_RES, "/m/a.mp3"}, {DB_PROP_QH_RATING, "4"}}, false},
      {"non-ASCII and long",
       {{DB_PROP_DC_TITLE, "KÃ¶nig â«"}, {DB_PROP_UPNP_ALBUM, long_text}, {DB_PROP_DC_DATE, "2024-01-02"}},
       false},
      {"a repeated id", {{DB_PROP_DC_TITLE, "First"}, {DB_PROP_DC_TITLE, "Second"}}, false},
      {"one property", {{DB_PROP_DC_TITLE, "Only"}}, false},
      {"static and marked", {{DB_PROP_DC_TITLE, "T"}}, true},
  };
  static std::vector<std::string> seen;
  dbx_queue_set_item_writer([](const char *, db_object **object) {
    seen.push_back(nodes_of(*object));
    // What the writer adds goes with the object.
    *object = db_object_add_prop(*object, DB_PROP_DC_CREATOR, upnp_strdup_impl("added"), 0);
    return 0;
  });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    db_object *object = make_object(c.properties);
    if (c.marked) {
      object = db_object_add_prop(object, DB_PROP_UPNP_GENRE, "Static", 1);
      object = db_object_remove_prop_marked(object, DB_PROP_UPNP_GENRE);
      object = db_object_add_prop(object, DB_PROP_UPNP_ARTIST, "Static", 1);
    }
    db_object *expected = db_object_copy(object);
    ASSERT_EQ(upnp_database_item_add_or_update_async("/m/a.mp3", object), 0);
    db_object_release(object);
    ASSERT_EQ(dbx_queue_flush(), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], nodes_of(expected));
    db_object_release(expected);
  }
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

// A write that another thread makes while a flush runs is never part of
// the flush's transaction: when the flush's commit fails and its writes
// are rolled back, the other thread's acknowledged write stays.
TEST_F(QueueTest, AnotherThreadsWriteSurvivesAFlushThatRollsBack) {
  ASSERT_EQ(dbx_query("PRAGMA foreign_keys=ON;", nullptr), 0);
  ASSERT_EQ(dbx_query("CREATE TABLE Parent (id INTEGER PRIMARY KEY);"
                      "CREATE TABLE Child (parent INTEGER REFERENCES Parent(id) DEFERRABLE INITIALLY DEFERRED);"
                      "CREATE TABLE Acknowledged (value TEXT);",
                      nullptr),
            0);
  static std::mutex m;
  static std::condition_variable cv;
  static bool done;
  static int other_rc;
  static std::thread other;
  done = false;
  other_rc = -1;
  // The flush's writer breaks a deferred constraint, so its commit fails,
  // and meanwhile lets another thread write (waiting a little for it).
  dbx_queue_set_item_writer([](const char *, db_object **) {
    if (dbx_query("INSERT INTO Child VALUES (7);", nullptr) != 0) return 14;
    other = std::thread([] {
      int rc = dbx_query("INSERT INTO Acknowledged VALUES ('client');", nullptr);
      std::lock_guard<std::mutex> hold(m);
      other_rc = rc;
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> hold(m);
    cv.wait_for(hold, std::chrono::milliseconds(300), [] { return done; });
    return 0;
  });
  ASSERT_EQ(queue_item("/m/a.mp3", "A"), 0);
  EXPECT_NE(dbx_queue_flush(), 0) << "the commit fails on the broken constraint";
  other.join();
  dbx_queue_set_item_writer(nullptr);
  EXPECT_EQ(other_rc, 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Acknowledged;"), "1") << "the acknowledged write was rolled back";
  EXPECT_EQ(one("SELECT COUNT(*) FROM Child;"), "0");
  EXPECT_NE(log().find("dbx_queue_flush failed for item /m/a.mp3"), std::string::npos)
      << "a write lost with its transaction is named";
  // The connection is usable again: no transaction was left open.
  ASSERT_EQ(queue_item("/m/b.mp3", "B"), 0);
  dbx_queue_set_item_writer(nullptr);
  ASSERT_EQ(dbx_query("PRAGMA foreign_keys=OFF;", nullptr), 0);
  EXPECT_EQ(dbx_queue_flush(), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "1");
}

// The transcoding service commits to the same catalogue through its own
// connection while the ring is flushed. Each flush's first write reads the
// catalogue and then lets the service commit before it writes: a deferred
// transaction would now fail busy at once (the busy handler cannot help a
// reader whose snapshot is stale), and the rest of the flush with it.
// Nothing of the flush nor of the service may be lost.
TEST_F(QueueTest, FlushesAndTheOtherProcessLoseNoWrite) {
  constexpr int k_seeded = 50;
  constexpr int k_rounds = 3;
  for (int i = 0; i < k_seeded; ++i) ASSERT_EQ(queue_item("/m/seed" + std::to_string(i) + ".mp3", "S"), 0);
  ASSERT_EQ(dbx_queue_flush(), 0);

  static std::mutex m;
  static std::condition_variable cv;
  static int reads, commits;  // rendezvous counters, guarded by m
  static bool first_of_flush;
  reads = commits = 0;
  sqlite3 *service = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &service), SQLITE_OK);
  sqlite3_busy_timeout(service, DBX_BUSY_TIMEOUT_MS);
  std::atomic<bool> writing{true};
  std::atomic<int> service_failures{0};
  // The service: one status change per rendezvous, then more in a loop.
  std::thread writer([&] {
    for (int i = 0; i < 100000 && writing.load(); ++i) {
      {
        std::unique_lock<std::mutex> hold(m);
        cv.wait_for(hold, std::chrono::milliseconds(20), [] { return reads > commits; });
      }
      std::string sql = "UPDATE Item SET transcodingstatus = " + std::to_string(i % 5) +
                        " WHERE item_id = " + std::to_string(1 + i % k_seeded) + ";";
      if (sqlite3_exec(service, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ++service_failures;
      std::lock_guard<std::mutex> hold(m);
      commits = std::max(commits, reads);
      cv.notify_all();
    }
  });
  dbx_queue_set_item_writer([](const char *path, db_object **object) {
    if (first_of_flush) {
      first_of_flush = false;
      if (dbx_query("SELECT COUNT(*) FROM Item;", nullptr) != 0) return 14;
      std::unique_lock<std::mutex> hold(m);
      int wanted = ++reads;
      cv.notify_all();
      // The service cannot commit while the flush holds the write lock.
      cv.wait_for(hold, std::chrono::milliseconds(300), [wanted] { return commits >= wanted; });
    }
    int32_t record = 0;
    int rc = upnp_database_item_add_empty(path, &record);
    return rc != 0 ? rc : upnp_database_item_update_by_record2(record, *object, nullptr);
  });
  for (int round = 0; round < k_rounds; ++round) {
    for (int i = 0; i < 998; ++i)
      ASSERT_EQ(queue_item("/m/" + std::to_string(round) + "/" + std::to_string(i) + ".mp3", "T"), 0);
    first_of_flush = true;
    EXPECT_EQ(dbx_queue_flush(), 0);
  }
  writing.store(false);
  writer.join();
  sqlite3_close(service);
  dbx_queue_set_item_writer(nullptr);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), std::to_string(k_seeded + k_rounds * 998));
  EXPECT_EQ(log().find("dbx_queue_flush failed for item"), std::string::npos);
  EXPECT_EQ(service_failures.load(), 0);
}

}  // namespace
