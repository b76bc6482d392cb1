#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "upnp_mem.h"

namespace {

class MemTest : public ::testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
  void TearDown() override { upnp_mem_fail_after(-1); }
};

TEST_F(MemTest, TotalFollowsLiveBlocks) {
  int32_t start = upnp_mem_used();
  void *a = upnp_malloc_impl(10);
  void *b = upnp_malloc_impl(20);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(upnp_mem_used(), start + 30);
  upnp_free_impl(a);
  EXPECT_EQ(upnp_mem_used(), start + 20);
  upnp_free_impl(b);
  EXPECT_EQ(upnp_mem_used(), start);
}

TEST_F(MemTest, BlocksKeepEightByteAlignment) {
  for (size_t n : {1u, 3u, 8u, 13u, 4096u}) {
    void *block = upnp_malloc_impl(n);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u) << n;
    upnp_free_impl(block);
  }
}

TEST_F(MemTest, CallocZeroesAndRefusesOverflow) {
  int32_t start = upnp_mem_used();
  auto *block = static_cast<unsigned char *>(upnp_calloc_impl(16, 4));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0);
  EXPECT_EQ(upnp_mem_used(), start + 64);
  upnp_free_impl(block);
  EXPECT_EQ(upnp_calloc_impl(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(upnp_malloc_impl(SIZE_MAX - 4), nullptr);
  EXPECT_EQ(upnp_mem_used(), start);
}

TEST_F(MemTest, StrdupAndRealloc) {
  int32_t start = upnp_mem_used();
  EXPECT_EQ(upnp_strdup_impl(nullptr), nullptr);
  char *copy = upnp_strdup_impl("hello");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "hello");
  EXPECT_EQ(upnp_mem_used(), start + 6);
  char *grown = static_cast<char *>(upnp_realloc_impl(copy, 100));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "hello");
  EXPECT_EQ(upnp_mem_used(), start + 100);
  char *part = upnp_strndup_impl("abcdef", 3);
  EXPECT_STREQ(part, "abc");
  upnp_free_impl(part);
  upnp_free_impl(grown);
  EXPECT_EQ(upnp_mem_used(), start);
}

TEST_F(MemTest, FreeOfNullChangesNothing) {
  int32_t start = upnp_mem_used();
  testing::internal::CaptureStderr();
  upnp_free_impl(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "upnp_free: NULL pointer\n");
  EXPECT_EQ(upnp_mem_used(), start);
}

TEST_F(MemTest, FailAfterSwitchFailsLaterAllocations) {
  int32_t start = upnp_mem_used();
  upnp_mem_fail_after(2);
  void *a = upnp_malloc_impl(4);
  void *b = upnp_strdup_impl("x");
  void *c = upnp_malloc_impl(4);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  upnp_mem_fail_after(-1);
  upnp_free_impl(a);
  upnp_free_impl(b);
  EXPECT_EQ(upnp_mem_used(), start);
}

// Eight threads allocate and free blocks of varying size in an interleaved
// order; a lost update in the total would show as a drift.
TEST_F(MemTest, TotalIsExactUnderConcurrency) {
  int32_t start = upnp_mem_used();
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([t] {
      std::vector<void *> live;
      for (int i = 0; i < 20000; ++i) {
        live.push_back(upnp_malloc_impl(static_cast<size_t>(1 + (i * 7 + t) % 97)));
        if (i % 3 == 2) {
          upnp_free_impl(live.front());
          live.erase(live.begin());
        }
        if (live.size() > 64) {
          for (void *p : live) upnp_free_impl(p);
          live.clear();
        }
      }
      for (void *p : live) upnp_free_impl(p);
    });
  }
  for (auto &w : workers) w.join();
  EXPECT_EQ(upnp_mem_used(), start);
}

// The stop path ends the allocator while other threads still allocate;
// the lock of the total must stay theirs, and a start after it must not
// make a second lock under them. A lost update shows as a drift.
TEST_F(MemTest, ExitAndInitWhileThreadsAllocate) {
  int32_t start = upnp_mem_used();
  std::atomic<int> running{4};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([t, &running] {
      for (int i = 0; i < 50000; ++i) {
        void *block = upnp_malloc_impl(static_cast<size_t>(1 + (i + t) % 61));
        if (block) upnp_free_impl(block);
      }
      --running;
    });
  }
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10000000 && running.load() > 0; ++i) {
    upnp_mem_exit();
    upnp_mem_init();
  }
  for (auto &w : workers) w.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(upnp_mem_used(), start);
}

}  // namespace

namespace {

// The peak the control-point console keeps: raised by every allocation
// while switched on, never lowered by a release.
TEST_F(MemTest, PeakCoversTenBlocksAfterTheyAreFreed) {
  upnp_mem_keep_peak(true);
  int32_t start = upnp_mem_used();
  int32_t start_peak = upnp_max_mem_used();
  std::vector<void *> blocks;
  for (int i = 0; i < 10; ++i) {
    blocks.push_back(upnp_malloc_impl(100));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void *block : blocks) upnp_free_impl(block);
  EXPECT_EQ(upnp_mem_used(), start);
  EXPECT_GE(upnp_max_mem_used(), start + 1000);
  EXPECT_GE(upnp_max_mem_used(), start_peak);

  // Switched off, allocations no longer move it; a block made while it was
  // on may still be freed.
  void *kept = upnp_malloc_impl(50);
  upnp_mem_keep_peak(false);
  int32_t peak = upnp_max_mem_used();
  void *big = upnp_malloc_impl(static_cast<size_t>(peak) + 4096);
  ASSERT_NE(big, nullptr);
  upnp_free_impl(big);
  upnp_free_impl(kept);
  EXPECT_EQ(upnp_max_mem_used(), peak);
}

// Threads raising the peak at once never lose a raise: the peak is at least
// what one thread alone held at its top.
TEST_F(MemTest, PeakIsRaisedAtomicallyAcrossThreads) {
  upnp_mem_keep_peak(true);
  int32_t start = upnp_mem_used();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int round = 0; round < 200; ++round) {
        void *block = upnp_malloc_impl(4000);
        upnp_free_impl(block);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_GE(upnp_max_mem_used(), start + 4000);
  EXPECT_EQ(upnp_mem_used(), start);
  upnp_mem_keep_peak(false);
}

}  // namespace
