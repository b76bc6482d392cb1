#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "upnp_client_list.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "zm_test_log.h"

namespace {

// Every destructor call, in order.
std::mutex g_calls_lock;
std::vector<std::pair<int *, int32_t>> g_calls;

void record(void *item, int32_t reason) {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  g_calls.emplace_back(static_cast<int *>(item), reason);
}

// A list of locking with lockable members over ten numbered items, the
// control point running.
class ClientListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    before_ = upnp_mem_used();
    g_server_running.store(1);
    g_calls.clear();
    for (int i = 0; i < 10; ++i) items_[i] = i;
    list_ = upnp_client_create_list(record, 1);
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override {
    upnp_client_release_list(list_);
    g_server_running.store(0);
    upnp_mem_fail_after(-1);
    EXPECT_EQ(upnp_mem_used(), before_) << "a member, mutex or list was not freed";
  }
  void fill(int n, int32_t lockable = 1) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(upnp_client_append_list_item(list_, &items_[i], lockable, 0), 1);
  }
  // The items from first to last as their numbers, "-" for a null item.
  std::string order() {
    std::string text;
    int32_t n = upnp_client_list_count_items(list_);
    for (int32_t i = 0; i < n; ++i) {
      auto *item = static_cast<int *>(upnp_client_get_list_item(list_, i, 0));
      text += item ? std::to_string(*item) : "-";
    }
    return text;
  }
  std::string calls() {
    std::string text;
    for (const auto &call : g_calls) text += std::to_string(*call.first) + "/" + std::to_string(call.second) + " ";
    return text;
  }

  int items_[10];
  upnp_client_list *list_ = nullptr;
  int32_t before_ = 0;
};

TEST_F(ClientListTest, AddingSteppingAndPositions) {
  EXPECT_EQ(upnp_client_list_get_first_item(list_, 0), nullptr);
  ASSERT_EQ(upnp_client_append_list_item(list_, &items_[1], 1, 0), 1);
  ASSERT_EQ(upnp_client_prepend_list_item(list_, &items_[0], 0, 0), 1);
  ASSERT_EQ(upnp_client_append_list_item(list_, nullptr, 0, 0), 1);
  ASSERT_EQ(upnp_client_append_list_item(list_, &items_[2], 1, 0), 1);
  EXPECT_EQ(order(), "01-2");
  EXPECT_EQ(upnp_client_list_count_items(list_), 4);

  struct Case {
    int line;
    void *got;
    int *expected;
  } cases[] = {
      {__LINE__, upnp_client_list_get_first_item(list_, 0), &items_[0]},
      {__LINE__, upnp_client_list_get_last_item(list_, 0), &items_[2]},
      {__LINE__, upnp_client_list_get_next_item(list_, &items_[0], 0), &items_[1]},
      {__LINE__, upnp_client_list_get_next_item(list_, &items_[1], 0), nullptr},  // the null item
      {__LINE__, upnp_client_list_get_next_item(list_, &items_[2], 0), nullptr},
      {__LINE__, upnp_client_list_get_next_item(list_, &items_[7], 0), nullptr},
      {__LINE__, upnp_client_list_get_previous_item(list_, &items_[1], 0), &items_[0]},
      {__LINE__, upnp_client_list_get_previous_item(list_, &items_[0], 0), nullptr},
      {__LINE__, upnp_client_get_list_item(list_, 3, 0), &items_[2]},
      {__LINE__, upnp_client_get_list_item(list_, 4, 0), nullptr},
      {__LINE__, upnp_client_get_list_item(list_, -1, 0), nullptr},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.expected) << "line " << c.line;
  EXPECT_EQ(upnp_client_list_get_item_index(list_, &items_[2]), 3);
  EXPECT_EQ(upnp_client_list_get_item_index(list_, &items_[7]), -1);
  EXPECT_EQ(upnp_client_list_has_item(list_, &items_[1]), 1);
  EXPECT_EQ(upnp_client_list_has_item(list_, &items_[7]), 0);
  EXPECT_EQ(upnp_client_append_list_item(nullptr, &items_[0], 0, 0), 0);
}

// The key is the item's number; the callback answers at the first member
// whose key is greater (the usual ascending use), or always the same.
int32_t g_fixed_answer = 0;
int32_t before_greater(upnp_client_list *, void *item, void *key, void *, void *) {
  return *static_cast<int *>(item) > *static_cast<int *>(key) ? UPNP_CLIENT_LIST_INSERT_BEFORE
                                                               : UPNP_CLIENT_LIST_GO_ON;
}
int32_t fixed(upnp_client_list *, void *, void *, void *, void *) { return g_fixed_answer; }

TEST_F(ClientListTest, SortedInsertFollowsTheAnswers) {
  int keys[] = {5, 1, 5, 3, 9};
  int values[] = {5, 1, 5, 3, 9};
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(upnp_client_add_list_item_sorted(list_, &values[i], 1, 0, before_greater, &keys[i], nullptr, nullptr), 1);
  EXPECT_EQ(order(), "13559");
  // Equal keys keep the order of insertion.
  EXPECT_EQ(upnp_client_get_list_item(list_, 2, 0), &values[0]);
  EXPECT_EQ(upnp_client_get_list_item(list_, 3, 0), &values[2]);
  upnp_client_release_list(list_);
  list_ = upnp_client_create_list(nullptr, 1);

  struct Case {
    int line;
    int32_t answer;
    int32_t result;
    const char *order;
  } cases[] = {
      {__LINE__, 0, 0, "01"},  {__LINE__, 7, 0, "01"},   {__LINE__, 3, 1, "017"},
      {__LINE__, 1, 1, "701"}, {__LINE__, 2, 1, "071"},
  };
  for (const Case &c : cases) {
    upnp_client_release_list(list_);
    list_ = upnp_client_create_list(nullptr, 1);
    fill(2);
    g_fixed_answer = c.answer;
    EXPECT_EQ(upnp_client_add_list_item_sorted(list_, &items_[7], 0, 0, fixed, nullptr, nullptr, nullptr), c.result)
        << "line " << c.line;
    EXPECT_EQ(order(), c.order) << "line " << c.line;
  }
  // Into an empty list whatever the callback says.
  upnp_client_release_list(list_);
  list_ = upnp_client_create_list(nullptr, 1);
  g_fixed_answer = 0;
  EXPECT_EQ(upnp_client_add_list_item_sorted(list_, &items_[4], 0, 0, fixed, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(upnp_client_add_list_item_sorted(list_, &items_[4], 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
}

// Accepts the item whose number is *a, passes over the others, and stops
// at the number *b.
int32_t number_is(upnp_client_list *, void *item, void *a, void *b, void *) {
  int number = *static_cast<int *>(item);
  if (number == *static_cast<int *>(a)) return UPNP_CLIENT_LIST_ACCEPT;
  return b && number == *static_cast<int *>(b) ? 0 : UPNP_CLIENT_LIST_NEXT;
}

TEST_F(ClientListTest, FindAcceptsGoesOnOrStops) {
  fill(5);
  int wanted = 3, stop = 2, missing = 8;
  EXPECT_EQ(upnp_client_list_find_item(list_, number_is, &wanted, nullptr, 0, nullptr), &items_[3]);
  EXPECT_EQ(upnp_client_list_find_item(list_, number_is, &wanted, &stop, 0, nullptr), nullptr);
  EXPECT_EQ(upnp_client_list_find_item(list_, number_is, &missing, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(upnp_client_list_find_item(list_, nullptr, &wanted, nullptr, 0, nullptr), nullptr);
  // With the member lock taken: it is held until given back.
  EXPECT_EQ(upnp_client_list_find_item(list_, number_is, &wanted, nullptr, 1, nullptr), &items_[3]);
  upnp_client_unlock_list_item(list_, &items_[3]);
}

TEST_F(ClientListTest, RemovalsPopsAndCutOffs) {
  struct Case {
    int line;
    void (*operation)(upnp_client_list *list, int *items);
    const char *order;
    const char *calls;
  } cases[] = {
      {__LINE__, [](upnp_client_list *l, int *i) { upnp_client_remove_list_item(l, &i[2], 0); }, "0134", "2/1 "},
      {__LINE__, [](upnp_client_list *l, int *i) { upnp_client_remove_list_item(l, &i[8], 0); }, "01234", ""},
      {__LINE__, [](upnp_client_list *l, int *) { upnp_client_remove_first_list_item(l, 0); }, "1234", "0/1 "},
      {__LINE__, [](upnp_client_list *l, int *) { upnp_client_remove_last_list_item(l, 0); }, "0123", "4/1 "},
      {__LINE__, [](upnp_client_list *l, int *i) { EXPECT_EQ(upnp_client_pop_first_list_item(l, 0), &i[0]); },
       "1234", ""},
      {__LINE__, [](upnp_client_list *l, int *i) { EXPECT_EQ(upnp_client_pop_last_list_item(l, 0), &i[4]); },
       "0123", ""},
      {__LINE__, [](upnp_client_list *l, int *i) { upnp_client_cut_off_list(l, &i[2], 1, 0); }, "234", "0/1 1/1 "},
      {__LINE__, [](upnp_client_list *l, int *i) { upnp_client_cut_off_list(l, &i[2], 1, 1); }, "34",
       "0/1 1/1 2/1 "},
      {__LINE__, [](upnp_client_list *l, int *i) { upnp_client_cut_off_list(l, &i[2], 0, 0); }, "012", "4/1 3/1 "},
      {__LINE__, [](upnp_client_list *l, int *i) { upnp_client_cut_off_list(l, &i[2], 0, 1); }, "01",
       "4/1 3/1 2/1 "},
      {__LINE__, [](upnp_client_list *l, int *i) { upnp_client_cut_off_list(l, &i[9], 0, 1); }, "01234", ""},
      // Position 0 from the end keeps only the first member; inclusive
      // empties the list.
      {__LINE__, [](upnp_client_list *l, int *) { upnp_client_cut_off_list_at(l, 0, 0, 0); }, "0",
       "4/1 3/1 2/1 1/1 "},
      {__LINE__, [](upnp_client_list *l, int *) { upnp_client_cut_off_list_at(l, 0, 0, 1); }, "",
       "4/1 3/1 2/1 1/1 0/1 "},
      {__LINE__, [](upnp_client_list *l, int *) { upnp_client_cut_off_list_at(l, 4, 1, 0); }, "4",
       "0/1 1/1 2/1 3/1 "},
      {__LINE__, [](upnp_client_list *l, int *) { upnp_client_cut_off_list_at(l, 5, 1, 1); }, "01234", ""},
  };
  for (const Case &c : cases) {
    upnp_client_release_list(list_);
    list_ = upnp_client_create_list(record, 1);
    fill(5);
    g_calls.clear();
    c.operation(list_, items_);
    EXPECT_EQ(order(), c.order) << "line " << c.line;
    EXPECT_EQ(calls(), c.calls) << "line " << c.line;
  }
  EXPECT_EQ(upnp_client_pop_first_list_item(nullptr, 0), nullptr);
  upnp_client_release_list(list_);
  list_ = upnp_client_create_list(record, 1);
  EXPECT_EQ(upnp_client_pop_last_list_item(list_, 0), nullptr);
}

TEST_F(ClientListTest, ReleaseCallsTheDestructorLastItemFirst) {
  fill(3);
  ASSERT_EQ(upnp_client_append_list_item(list_, nullptr, 1, 0), 1);
  upnp_client_release_list(list_);
  list_ = nullptr;
  EXPECT_EQ(calls(), "2/2 1/2 0/2 ");
}

// Stopped, the control point refuses every operation that is not forced;
// clean-up still works, and so does a list without locking.
TEST_F(ClientListTest, NotForcedOperationsNeedTheControlPointUp) {
  fill(3);
  g_server_running.store(0);
  int wanted = 1;
  EXPECT_EQ(upnp_client_append_list_item(list_, &items_[5], 0, 0), 0);
  EXPECT_EQ(upnp_client_prepend_list_item(list_, &items_[5], 0, 0), 0);
  EXPECT_EQ(upnp_client_add_list_item_sorted(list_, &items_[5], 0, 0, fixed, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(upnp_client_list_find_item(list_, number_is, &wanted, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(upnp_client_list_get_first_item(list_, 0), nullptr);
  EXPECT_EQ(upnp_client_get_list_item(list_, 0, 0), nullptr);
  EXPECT_EQ(upnp_client_list_get_item_index(list_, &items_[0]), -1);
  EXPECT_EQ(upnp_client_list_has_item(list_, &items_[0]), 0);
  EXPECT_EQ(upnp_client_list_count_items(list_), 0);
  EXPECT_EQ(upnp_client_lock_list_item(list_, &items_[0]), 0);
  // Forced ones.
  upnp_client_remove_list_item(list_, &items_[1], 0);
  EXPECT_EQ(upnp_client_pop_first_list_item(list_, 0), &items_[0]);
  g_server_running.store(1);
  EXPECT_EQ(order(), "2");
  g_server_running.store(0);

  upnp_client_list *plain = upnp_client_create_list(record, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->mutex, nullptr);
  EXPECT_EQ(upnp_client_append_list_item(plain, &items_[8], 0, 0), 1);
  EXPECT_EQ(upnp_client_list_count_items(plain), 1);
  EXPECT_EQ(upnp_client_list_get_first_item(plain, 1), &items_[8]);
  upnp_client_release_list(plain);
  // Restarting counts as up once the SSDP runtime reports it; until then
  // the run flag alone decides.
  g_server_running.store(-1);
  EXPECT_EQ(upnp_client_list_count_items(list_), 0);
}

TEST_F(ClientListTest, OutOfMemoryLeavesTheListAsItWas) {
  zm_test::LogCapture log;
  fill(2);
  upnp_mem_fail_after(0);
  EXPECT_EQ(upnp_client_append_list_item(list_, &items_[5], 0, 0), 0);
  upnp_mem_fail_after(1);
  EXPECT_EQ(upnp_client_append_list_item(list_, &items_[5], 1, 0), 0);
  upnp_mem_fail_after(1);
  EXPECT_EQ(upnp_client_create_list(nullptr, 1), nullptr);
  upnp_mem_fail_after(-1);
  EXPECT_EQ(order(), "01");
  std::string text = log.text();
  EXPECT_NE(text.find("upnp_client_create_list_member: Out of memory"), std::string::npos) << text;
  EXPECT_NE(text.find("upnp_client_create_list: Out of memory"), std::string::npos) << text;
}

int32_t counts_while_matching(upnp_client_list *list, void *item, void *a, void *, void *) {
  // Reading the same list from a callback nests the list lock.
  *static_cast<int32_t *>(a) = upnp_client_list_count_items(list);
  return item ? UPNP_CLIENT_LIST_ACCEPT : UPNP_CLIENT_LIST_NEXT;
}

TEST_F(ClientListTest, LockCountAnomaliesAreLoggedAndChangeNothing) {
  zm_test::LogCapture log;
  fill(2);
  upnp_client_unlock_list_item(list_, &items_[0]);
  int32_t counted = 0;
  EXPECT_EQ(upnp_client_list_find_item(list_, counts_while_matching, &counted, nullptr, 0, nullptr), &items_[0]);
  EXPECT_EQ(counted, 2);
  std::string text = log.text();
  EXPECT_NE(text.find("unlockMember: Mutex not locked"), std::string::npos) << text;
  EXPECT_NE(text.find("lockList: Already locked: 1"), std::string::npos) << text;
  EXPECT_EQ(upnp_client_lock_list_item(list_, &items_[1]), 1);
  EXPECT_EQ(upnp_client_lock_list_item(list_, &items_[1]), 1);
  EXPECT_NE(log.text().find("lockMember: Already locked: 1"), std::string::npos);
  upnp_client_unlock_list_item(list_, &items_[1]);
  upnp_client_unlock_list_item(list_, &items_[1]);
  EXPECT_EQ(order(), "01");
}

// Bounded wait for a condition another thread makes true.
template <typename Condition>
bool await(Condition condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

TEST_F(ClientListTest, RemovalWaitsForAMemberLockHeldElsewhere) {
  fill(3);
  int wanted = 1;
  ASSERT_EQ(upnp_client_list_find_item(list_, number_is, &wanted, nullptr, 1, nullptr), &items_[1]);
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    upnp_client_remove_list_item(list_, &items_[1], 0);
    removed.store(true);
  });
  // Gone from the list at once, while the removal waits for the lock; other
  // operations go on meanwhile.
  EXPECT_TRUE(await([&] { return upnp_client_list_has_item(list_, &items_[1]) == 0; }));
  EXPECT_EQ(order(), "02");
  ASSERT_EQ(upnp_client_append_list_item(list_, &items_[5], 1, 0), 1);
  EXPECT_FALSE(removed.load());
  {
    std::lock_guard<std::mutex> guard(g_calls_lock);
    EXPECT_TRUE(g_calls.empty());
  }
  // The holder still finds the item to give its lock back.
  upnp_client_unlock_list_item(list_, &items_[1]);
  EXPECT_TRUE(await([&] { return removed.load(); }));
  remover.join();
  EXPECT_EQ(calls(), "1/1 ");

  // Removing an item whose lock this thread holds gives that level back.
  ASSERT_EQ(upnp_client_lock_list_item(list_, &items_[2]), 1);
  upnp_client_remove_list_item(list_, &items_[2], 1);
  EXPECT_EQ(order(), "05");
  EXPECT_EQ(calls(), "1/1 2/1 ");
}

TEST(ClientMutex, LockingAndDeletion) {
  upnp_mem_init();
  int32_t before = upnp_mem_used();
  g_server_running.store(0);
  upnp_client_mutex *mutex = upnp_client_create_mutex(0);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(upnp_client_lock_mutex(&mutex, 0), 0);
  EXPECT_EQ(upnp_client_lock_mutex(&mutex, 1), 1);
  upnp_client_unlock_mutex(mutex);
  g_server_running.store(1);
  EXPECT_EQ(upnp_client_lock_mutex(&mutex, 0), 1);
  EXPECT_EQ(upnp_client_lock_mutex(&mutex, 0), 1);

  // A thread blocked on the mutex while it is deleted backs off with 0.
  // The deletion starts only once the waiter holds its reference: before
  // that it would find the variable empty and give 0 without ever
  // waiting.
  EXPECT_EQ(upnp_client_mutex_waiters(&mutex), 0);
  std::atomic<int32_t> got{-1};
  std::thread waiter([&] { got.store(upnp_client_lock_mutex(&mutex, 1)); });
  EXPECT_TRUE(await([&] { return upnp_client_mutex_waiters(&mutex) == 1; }));
  EXPECT_EQ(got.load(), -1);
  EXPECT_EQ(upnp_client_delete_mutex(&mutex, 1), 1);
  EXPECT_EQ(mutex, nullptr);
  waiter.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(upnp_client_lock_mutex(&mutex, 1), 0);
  EXPECT_EQ(upnp_client_delete_mutex(&mutex, 0), 0);
  EXPECT_EQ(upnp_client_delete_mutex(nullptr, 0), 0);
  EXPECT_EQ(upnp_client_lock_mutex(nullptr, 1), 0);
  upnp_client_unlock_mutex(nullptr);

  upnp_client_mutex *locked = upnp_client_create_mutex(1);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(upnp_client_delete_mutex(&locked, 1), 1);
  g_server_running.store(0);
  EXPECT_EQ(upnp_mem_used(), before);
}

// Lookups that hold member locks for a moment against removals, additions
// and finally the release of the list, which waits for the locks still
// held. Bounded in time; run under ASan, a member or mutex touched after it
// was freed shows up here.
TEST_F(ClientListTest, LookupsRemovalsAndReleaseUnderContention) {
  constexpr int k_items = 10;
  for (int i = 0; i < k_items; ++i) ASSERT_EQ(upnp_client_append_list_item(list_, &items_[i], 1, 0), 1);
  upnp_client_list *list = list_;
  std::atomic<bool> stop{false};
  std::atomic<bool> removers_done{false};
  std::atomic<int> holding{0};
  std::atomic<int> let_go{0};
  std::atomic<long> lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&, t] {
      int rounds = 0;
      while (!stop.load() && ++rounds < 200000) {
        int wanted = (t + rounds) % k_items;
        void *item = (rounds % 2) ? upnp_client_list_find_item(list, number_is, &wanted, nullptr, 1, nullptr)
                                  : upnp_client_list_get_first_item(list, 1);
        if (!item) continue;
        void *next = upnp_client_list_get_next_item(list, item, 0);
        (void)next;
        ++lookups;
        upnp_client_unlock_list_item(list, item);
      }
      // The last lookup holds its lock into the release. It is made once
      // the removers have stopped, so that the item is surely listed.
      EXPECT_TRUE(await([&] { return removers_done.load(); }));
      // Taken by its item: a walk of the list (a find) would wait at the
      // members the other holders hold already, for as long as they hold them.
      void *held = upnp_client_lock_list_item(list, &items_[t]) ? &items_[t] : nullptr;
      EXPECT_EQ(held, &items_[t]);
      ++holding;
      if (!held) return;
      // The holder lets go once the release has taken its member out of the
      // list, that is when the release waits for this lock, and counts that
      // just before: a release that returned without waiting for every lock
      // would find a holder that had not let go yet.
      EXPECT_TRUE(await([&] { return upnp_client_list_has_item(list, held) == 0; }));
      ++let_go;
      upnp_client_unlock_list_item(list, held);
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      int rounds = 0;
      while (!stop.load() && ++rounds < 200000) {
        // Each remover owns its own items, so no item is ever listed twice
        // (members are known by their item).
        int *item = &items_[t + 3 * (rounds % 3)];
        if (rounds % 3 == 0) {
          if (upnp_client_lock_list_item(list, item)) upnp_client_remove_list_item(list, item, 1);
        } else {
          upnp_client_remove_list_item(list, item, 0);
        }
        if (!upnp_client_list_has_item(list, item)) upnp_client_append_list_item(list, item, 1, 0);
      }
    });
  }
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.store(true);
  for (size_t t = 5; t < threads.size(); ++t) threads[t].join();
  removers_done.store(true);
  EXPECT_TRUE(await([&] { return holding.load() == 5; }));
  int32_t listed = upnp_client_list_count_items(list_);
  EXPECT_EQ(listed, k_items);
  g_calls.clear();
  upnp_client_release_list(list_);
  list_ = nullptr;
  // Read before the holders are joined: the release alone had to wait.
  EXPECT_EQ(let_go.load(), 5);
  for (size_t t = 0; t < 5; ++t) threads[t].join();
  EXPECT_GT(lookups.load(), 0);
  // The release called the destructor once per member it found.
  EXPECT_EQ(static_cast<int32_t>(g_calls.size()), listed);
  for (const auto &call : g_calls) EXPECT_EQ(call.second, UPNP_CLIENT_LIST_RELEASED);
}

}  // namespace
