#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_stringpool.h"
#include "zm_test_log.h"
#include "zm_test_util.h"

namespace {

using zm_test::LogCapture;

class StringPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    start_ = upnp_mem_used();
    ASSERT_EQ(init_string_pool(), 0);
  }
  void TearDown() override {
    exit_string_pool();
    upnp_mem_fail_after(-1);
    string_pool_set_guard(nullptr);
    // The pool gives back every text, bucket and array it took.
    EXPECT_EQ(upnp_mem_used(), start_);
  }
  int32_t start_ = 0;
};

TEST_F(StringPoolTest, ReferenceCountingKeepsOneEntryPerText) {
  int32_t a = string_pool_add_locked("Artist");
  int32_t b = string_pool_add_locked("Artist");
  EXPECT_EQ(a, 0);  // index 0 is a valid index
  EXPECT_EQ(a, b);
  EXPECT_EQ(string_pool_get_refcount(a), 2);
  const char *text = string_pool_get_string(a);
  EXPECT_STREQ(text, "Artist");
  EXPECT_TRUE(string_pool_is_pooled(text));
  std::string copy = "Artist";
  EXPECT_FALSE(string_pool_is_pooled(copy.c_str()));

  string_pool_remove_locked(a);
  EXPECT_EQ(string_pool_get_refcount(a), 1);
  EXPECT_STREQ(string_pool_get_string(a), "Artist");
  string_pool_remove_locked_by_string("Artist");
  EXPECT_EQ(string_pool_get_refcount(a), 0);
  EXPECT_EQ(string_pool_get_string(a), nullptr);
  // The slot is free; removing again changes nothing.
  string_pool_remove_locked(a);
  string_pool_remove_locked_by_string("Artist");
  EXPECT_EQ(string_pool_entry_count(), 1);
}

TEST_F(StringPoolTest, TextsOfOneBucketStayDistinct) {
  // Short texts that differ in one byte.
  int32_t bat = string_pool_add_locked("bat");
  int32_t cat = string_pool_add_locked("cat");
  int32_t hat = string_pool_add_locked("hat");
  EXPECT_NE(bat, cat);
  EXPECT_NE(cat, hat);
  EXPECT_STREQ(string_pool_get_string(bat), "bat");
  EXPECT_STREQ(string_pool_get_string(cat), "cat");
  // Removing the middle one leaves the others found by text, in its
  // bucket or another.
  string_pool_remove_locked(cat);
  EXPECT_EQ(string_pool_add_locked("hat"), hat);
  EXPECT_EQ(string_pool_add_locked("bat"), bat);
  EXPECT_EQ(string_pool_get_refcount(hat), 2);
  EXPECT_EQ(string_pool_get_refcount(bat), 2);
  // Case matters.
  EXPECT_NE(string_pool_add_locked("Bat"), bat);
}

// Names that differ only in a number, more of them than buckets, so that
// buckets hold several; each is still found as its own entry, a freed one
// is found no more, and a text that takes a freed slot is never mistaken
// for the one that left it.
TEST_F(StringPoolTest, NumberedNamesAreFoundAfterFreesAndReuse) {
  const int count = 3000;
  static_assert(count > static_cast<int>(STRING_POOL_BUCKETS), "more names than buckets");
  auto name = [](const char *stem, int i) {
    char text[32];
    snprintf(text, sizeof text, "%s %05d", stem, i);
    return std::string(text);
  };
  std::vector<int32_t> index(count);
  for (int i = 0; i < count; ++i) {
    index[i] = string_pool_add_locked(name("Track", i).c_str());
    ASSERT_GE(index[i], 0) << i;
  }
  for (int i = 0; i < count; i += 3) string_pool_remove_locked(index[i]);
  for (int i = 0; i < count; ++i) {
    std::string text = name("Track", i);
    if (i % 3 == 0) {
      EXPECT_EQ(string_pool_find_locked(text.c_str()), STRING_POOL_NO_INDEX) << text;
      continue;
    }
    EXPECT_EQ(string_pool_find_locked(text.c_str()), index[i]) << text;
    EXPECT_EQ(string_pool_add_locked(text.c_str()), index[i]) << text;
    EXPECT_EQ(string_pool_get_refcount(index[i]), 2) << text;
  }
  // Fill the first block so that new texts take the freed slots.
  for (int i = string_pool_entry_count(); i < STRING_POOL_BLOCK - 1; ++i)
    ASSERT_GE(string_pool_add_locked(name("Fill", i).c_str()), 0);
  for (int i = 0; i < count; i += 3) {
    std::string album = name("Album", i);
    int32_t taken = string_pool_add_locked(album.c_str());
    ASSERT_GE(taken, 0) << album;
    EXPECT_STREQ(string_pool_get_string(taken), album.c_str());
    EXPECT_EQ(string_pool_find_locked(name("Track", i).c_str()), STRING_POOL_NO_INDEX) << i;
    EXPECT_EQ(string_pool_find_locked(album.c_str()), taken) << album;
  }
  EXPECT_EQ(string_pool_capacity(), STRING_POOL_BLOCK);
  // A text dropped to nothing and added again is a new entry of one
  // reference.
  string_pool_remove_locked(index[1]);
  string_pool_remove_locked_by_string(name("Track", 1).c_str());
  EXPECT_EQ(string_pool_get_refcount(index[1]), 0);
  int32_t again = string_pool_add_locked(name("Track", 1).c_str());
  ASSERT_GE(again, 0);
  EXPECT_EQ(string_pool_get_refcount(again), 1);
  EXPECT_STREQ(string_pool_get_string(again), name("Track", 1).c_str());
}

TEST_F(StringPoolTest, FailuresAreNotIndexZero) {
  EXPECT_LT(string_pool_add_locked(nullptr), 0);
  EXPECT_EQ(string_pool_entry_count(), 0);
  upnp_mem_fail_after(0);
  EXPECT_LT(string_pool_add_locked("first"), 0);
  // The copy succeeds, the bucket array does not: nothing is kept.
  upnp_mem_fail_after(1);
  EXPECT_LT(string_pool_add_locked("first"), 0);
  upnp_mem_fail_after(-1);
  EXPECT_EQ(string_pool_entry_count(), 0);
  EXPECT_EQ(string_pool_add_locked("first"), 0);
  exit_string_pool();
  EXPECT_LT(string_pool_add_locked("after exit"), 0);
  EXPECT_EQ(string_pool_get_string(0), nullptr);
}

TEST_F(StringPoolTest, GrowsPastFirstBlockOnlyWhenNoSlotIsFree) {
  // Fill all but the last slot of the first block.
  for (int i = 0; i < STRING_POOL_BLOCK - 1; ++i)
    ASSERT_EQ(string_pool_add_locked(("t" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(string_pool_entry_count(), STRING_POOL_BLOCK - 1);
  EXPECT_EQ(string_pool_capacity(), STRING_POOL_BLOCK);

  // With a freed slot, the next new text takes it instead of growing.
  string_pool_remove_locked_by_string("t100");
  EXPECT_EQ(string_pool_add_locked("reuse"), 100);
  EXPECT_EQ(string_pool_capacity(), STRING_POOL_BLOCK);

  // With none free the array grows by one block, old texts intact.
  int32_t grown = string_pool_add_locked("grow");
  EXPECT_EQ(grown, STRING_POOL_BLOCK - 1);
  EXPECT_EQ(string_pool_capacity(), 2 * STRING_POOL_BLOCK);
  EXPECT_STREQ(string_pool_get_string(0), "t0");
  EXPECT_STREQ(string_pool_get_string(100), "reuse");
  EXPECT_STREQ(string_pool_get_string(STRING_POOL_BLOCK - 2), ("t" + std::to_string(STRING_POOL_BLOCK - 2)).c_str());
  EXPECT_EQ(string_pool_add_locked("t5000"), 5000);

  // A failed growth leaves the pool as it was.
  for (int i = STRING_POOL_BLOCK; i < 2 * STRING_POOL_BLOCK - 1; ++i)
    ASSERT_GE(string_pool_add_locked(("u" + std::to_string(i)).c_str()), 0);
  int32_t count = string_pool_entry_count();
  upnp_mem_fail_after(2);  // text copy and bucket array, not the new block
  EXPECT_LT(string_pool_add_locked("no room"), 0);
  upnp_mem_fail_after(-1);
  EXPECT_EQ(string_pool_entry_count(), count);
  EXPECT_EQ(string_pool_capacity(), 2 * STRING_POOL_BLOCK);
  EXPECT_GE(string_pool_add_locked("room"), 0);
}

TEST_F(StringPoolTest, IndexesOutsideTheEntriesAreLoggedAndIgnored) {
  LogCapture log;
  string_pool_add_locked("x");
  EXPECT_EQ(string_pool_get_string(5), nullptr);
  EXPECT_EQ(string_pool_get_string(-1), nullptr);
  string_pool_remove_locked(7);
  EXPECT_STREQ(string_pool_get_string(0), "x");
  std::string text = log.text();
  EXPECT_NE(text.find("Expression: string pool index outside its entries File: common/upnp_stringpool.cpp Line: "),
            std::string::npos)
      << text;
}

TEST_F(StringPoolTest, GuardLockIsCheckedWhenSet) {
  LogCapture log;
  CriticalSection views;
  InitializeCriticalSection(&views);
  string_pool_set_guard(&views);
  {
    upnp_lock_guard lock(&views);
    EXPECT_EQ(string_pool_add_locked("held"), 0);
  }
  EXPECT_EQ(log.text().find("views lock"), std::string::npos);
  string_pool_remove_locked(0);  // without the lock: logged, still done
  EXPECT_NE(log.text().find("string pool used without the views lock"), std::string::npos);
  string_pool_set_guard(nullptr);
  DeleteCriticalSection(&views);
}

}  // namespace
