#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "upnp_mem.h"
#include "upnp_thread.h"
#include "zm_test_util.h"

namespace {

TEST(CriticalSectionTest, RecursiveOwnerAndContention) {
  CriticalSection section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);

  // The other thread is known to wait for the section (asleep in the
  // kernel after it said it would enter) before anything is checked: a
  // thread that has not got that far would not have entered either.
  std::atomic<pid_t> other_id{0};
  std::atomic<bool> entered{false};
  std::thread other([&] {
    other_id = zm_test::thread_id();
    EnterCriticalSection(&section);
    entered = true;
    LeaveCriticalSection(&section);
  });
  ASSERT_TRUE(zm_test::wait_until([&] { return other_id.load() != 0; }, 60));
  EXPECT_TRUE(zm_test::wait_thread_sleeping(other_id.load(), [&] { return entered.load(); }));
  EXPECT_FALSE(entered.load());
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  // A leave that gave the section up would have woken the waiter: it is
  // then no longer asleep, and soon inside.
  EXPECT_TRUE(zm_test::wait_thread_sleeping(other_id.load(), [&] { return entered.load(); }))
      << "released one leave too early";
  EXPECT_FALSE(entered.load()) << "released one leave too early";
  LeaveCriticalSection(&section);
  other.join();
  EXPECT_TRUE(entered.load());
  DeleteCriticalSection(&section);
}

TEST(CriticalSectionTest, CountsStayExactUnderContention) {
  CriticalSection section;
  InitializeCriticalSection(&section);
  long counter = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        upnp_lock_guard outer(&section);
        upnp_lock_guard inner(&section);
        ++counter;
      }
    });
  for (auto &w : workers) w.join();
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&section);
}

TEST(ThreadTest, PriorityClasses) {
  const struct {
    int priority_class, priority;
  } cases[] = {{3, 10}, {4, 30}, {5, 50}, {6, 70}, {7, 90}, {0, 50}, {99, 50}};
  for (const auto &c : cases)
    EXPECT_EQ(upnp_thread_priority_for_class(c.priority_class), c.priority) << c.priority_class;
}

void *param_thread(void *raw) {
  upnp_init_thread("param");
  auto *param = static_cast<upnp_thread_param *>(raw);
  static std::atomic<int> seen;
  seen = param->value;
  upnp_free_impl(param);
  upnp_end_thread();
}

TEST(ThreadTest, JoinableThreadGetsItsParameter) {
  upnp_mem_init();
  int32_t start = upnp_mem_used();
  upnp_thread_param *param = upnp_int_thread_param(42);
  ASSERT_NE(param, nullptr);
  pthread_t id = upnp_start_joinable_thread(param_thread, param, 5);
  ASSERT_NE(id, 0u);
  pthread_join(id, nullptr);
  EXPECT_EQ(upnp_mem_used(), start);
}

// The stop waits for the threads it started: a thread that blocks is
// named when the wait ends, one that ended (through its return or through
// upnp_end_thread) is not waited for, and the waiting thread never waits
// for itself.
std::atomic<bool> g_release_held{false};

void *held_thread(void *) {
  upnp_init_thread("held_thread");
  for (int i = 0; i < 3000 * zm_test::k_load_slack && !g_release_held.load(); ++i) Sleep(10);
  return nullptr;
}

void *ending_thread(void *) {
  upnp_init_thread("ending_thread");
  upnp_end_thread();
}

void *waiting_thread(void *result) {
  upnp_init_thread("waiting_thread");
  *static_cast<int *>(result) = upnp_wait_for_threads(30000, nullptr, 0);
  return nullptr;
}

TEST(ThreadTest, TheStopWaitsForListedThreadsAndNamesTheOnesThatHang) {
  ASSERT_EQ(upnp_wait_for_threads(30000, nullptr, 0), 0) << "threads of an earlier test still run";
  g_release_held.store(false);
  ASSERT_NE(upnp_start_thread(held_thread, nullptr, 5), 0u);
  ASSERT_NE(upnp_start_thread(ending_thread, nullptr, 5), 0u);
  // Both are listed from their start; the ending one leaves the list when it
  // has run, the held one is named once it runs.
  char names[64] = "";
  EXPECT_TRUE(zm_test::wait_until(
      [&] { return upnp_wait_for_threads(100, names, sizeof names) == 1 && std::string(names) == "held_thread"; },
      30))
      << "still listed: " << names;
  char small[6];
  EXPECT_EQ(upnp_wait_for_threads(0, small, sizeof small), 1);
  EXPECT_STREQ(small, "held_") << "cut to the buffer, terminated";

  // A listed thread that waits does not count itself.
  int result = -1;
  pthread_t waiter = upnp_start_joinable_thread(waiting_thread, &result, 5);
  ASSERT_NE(waiter, 0u);
  g_release_held.store(true);
  pthread_join(waiter, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(upnp_wait_for_threads(30000, nullptr, 0), 0);
  EXPECT_EQ(upnp_running_thread_count(), 0);
}

// The milliseconds of the monotonic clock.
uint64_t monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

TEST(ThreadTest, SystemTimeStartsAtZeroAndGrows) {
  // Measured against the monotonic clock read around it, so that the check
  // holds however long the machine keeps this thread waiting.
  const uint64_t outer_first = monotonic_ms();
  const uint64_t first = getSystemTime();
  Sleep(120);
  const uint64_t later = getSystemTime();
  const uint64_t outer_later = monotonic_ms();
  EXPECT_GE(later - first, 120u);
  // One millisecond for the rounding of each of the two readings.
  EXPECT_LE(later - first, outer_later - outer_first + 2u);
}

struct split_case {
  int line;
  const char *text;
  std::vector<std::string> items;
};

TEST(SplitParameters, QuotesAndBlanks) {
  const split_case cases[] = {
      {__LINE__, "a \"b c\" d", {"a", "b c", "d"}},
      {__LINE__, "   ", {}},
      {__LINE__, "", {}},
      {__LINE__, "one", {"one"}},
      {__LINE__, "  x   y  ", {"x", "y"}},
      {__LINE__, "\"unterminated quote", {"unterminated quote"}},
      {__LINE__, "\"\" z", {"", "z"}},
  };
  for (const auto &c : cases) {
    std::string copy = c.text;
    std::vector<char> text(copy.begin(), copy.end());
    text.push_back('\0');
    char *items[UPNP_MAX_ARGV];
    int n = upnp_split_parameters(text.data(), items, UPNP_MAX_ARGV - 1);
    std::vector<std::string> got(items, items + n);
    EXPECT_EQ(got, c.items) << "line " << c.line;
  }
}

TEST(SplitParameters, StopsAtTheLimit) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "i" + std::to_string(i) + " ";
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char *items[UPNP_MAX_ARGV];
  EXPECT_EQ(upnp_split_parameters(buffer.data(), items, 27), 27);
  EXPECT_STREQ(items[26], "i26");
}

class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
  void TearDown() override { terminate_active_processes(); }
  zm_test::ScratchDir dir_;
};

TEST_F(ChildTest, WaitingCallRunsProgramWithArguments) {
  // A recording script stands in for a converter program.
  std::string script = dir_.file("record.sh");
  zm_test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"$1\"\n");
  chmod(script.c_str(), 0755);
  std::string params = dir_.file("out") + " \"two words\" 'single;rm'";
  std::vector<char> text(params.begin(), params.end());
  text.push_back('\0');
  EXPECT_EQ(system_call_waiting(script.c_str(), text.data()), 0);
  EXPECT_EQ(zm_test::read_file(dir_.file("out")),
            "[" + dir_.file("out") + "]\n[two words]\n['single;rm']\n");
}

// The media server blocks its end signals in every thread; programs it
// starts must not inherit that, or they could not be stopped with them.
TEST_F(ChildTest, ChildStartsWithNoSignalBlocked) {
  sigset_t end_signals, previous;
  sigemptyset(&end_signals);
  sigaddset(&end_signals, SIGTERM);
  sigaddset(&end_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &end_signals, &previous);
  // cp copies its own status (a shell would reset the mask itself).
  std::string out = dir_.file("status");
  std::string params = "/proc/self/status " + out;
  std::vector<char> text(params.begin(), params.end());
  text.push_back('\0');
  int rc = system_call_waiting("/bin/cp", text.data());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(rc, 0);
  std::string status = zm_test::read_file(out);
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
}

int g_cancel_calls = 0;
int cancel_with_five(void *) {
  ++g_cancel_calls;
  return 5;
}

// A child that would run for ten minutes: a runner that waited for it
// rather than ending it would come back ten minutes late, far past any
// delay of a loaded machine.
TEST_F(ChildTest, CancelTestEndsChildThatRunsTooLong) {
  char params[] = "600";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(system_call_waiting_prio("/bin/sleep", params, 0, cancel_with_five, nullptr), 5);
  EXPECT_EQ(g_cancel_calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
}

int never_cancel(void *) { return 0; }

TEST_F(ChildTest, ChildEndingNormallyGivesZeroAndSignalGivesMinusOne) {
  char ok[] = "-c \"exit 3\"";
  EXPECT_EQ(system_call_waiting_prio("/bin/sh", ok, 0, never_cancel, nullptr), 0);
  char killed[] = "-c \"kill -9 $$\"";
  EXPECT_EQ(system_call_waiting_prio("/bin/sh", killed, 0, never_cancel, nullptr), -1);
}

TEST_F(ChildTest, DetachedChildIsRememberedOnceAndReaped) {
  char params[] = "0.2";
  EXPECT_EQ(system_call_no_wait("/bin/sleep", params), 0);
  EXPECT_EQ(upnp_active_process_count(), 1);
  char again[] = "0.2";
  EXPECT_EQ(system_call_no_wait("/bin/sleep", again), 1);
  EXPECT_EQ(check_active_processes("/bin/sleep"), 1);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    Sleep(50);
    gone = check_active_processes("/bin/sleep") == 0;
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(upnp_active_process_count(), 0);
}

// A detached child that ends is reaped at once, without any later start or
// check: no zombie of it stays behind, and the table forgets it.
TEST_F(ChildTest, DetachedChildIsReapedAsSoonAsItEnds) {
  std::string script = dir_.file("quick.sh");
  std::string mark = dir_.file("ran");
  zm_test::write_file(script, "#!/bin/sh\necho $$ > \"" + mark + ".tmp\"\nmv \"" + mark + ".tmp\" \"" + mark + "\"\n");
  chmod(script.c_str(), 0755);
  char *argv[] = {script.data(), nullptr};
  ASSERT_EQ(system_call_no_wait_argv(script.c_str(), argv), 0);
  ASSERT_TRUE(zm_test::wait_until([&] { return zm_test::exists(mark); }, 30));
  pid_t child = static_cast<pid_t>(atoi(zm_test::read_file(mark).c_str()));
  ASSERT_GT(child, 0);
  // Nothing here calls into the child table until the child is gone.
  auto reaped = [&] {
    std::vector<pid_t> zombies = zm_test::zombie_children(getpid());
    return std::find(zombies.begin(), zombies.end(), child) == zombies.end() &&
           zm_test::child_named(getpid(), "quick.sh") == 0;
  };
  EXPECT_TRUE(zm_test::wait_until(reaped, 30)) << "pid " << child << " stays a zombie";
  EXPECT_TRUE(zm_test::wait_until([] { return upnp_active_process_count() == 0; }, 30));
}

TEST_F(ChildTest, DetachedChildGetsEachVectorEntryAsOneArgument) {
  std::string script = dir_.file("record.sh");
  std::string out = dir_.file("out");
  zm_test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"" + out +
                                  ".tmp\"\nmv \"" + out + ".tmp\" \"" + out + "\"\n");
  chmod(script.c_str(), 0755);
  std::string quoted = "a \"quoted\" value; $(touch " + dir_.file("x") + ")";
  std::string empty;
  char *argv[] = {script.data(), quoted.data(), empty.data(), nullptr};
  ASSERT_EQ(system_call_no_wait_argv(script.c_str(), argv), 0);
  for (int i = 0; i < 200 * zm_test::k_load_slack && !zm_test::exists(out); ++i) Sleep(25);
  EXPECT_EQ(zm_test::read_file(out), "[" + quoted + "]\n[]\n");
  EXPECT_FALSE(zm_test::exists(dir_.file("x")));
}

// The waiting runner with a vector: each entry is one argument, the
// cancel test works as with the text form, and a vector too long for the
// runner starts nothing.
TEST_F(ChildTest, WaitingRunnerTakesAnArgumentVector) {
  std::string script = dir_.file("record.sh");
  std::string out = dir_.file("out");
  zm_test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"" + out + "\"\n");
  chmod(script.c_str(), 0755);
  std::string odd = "a \"b\" -c.mp3", empty;
  char *arguments[] = {odd.data(), empty.data(), nullptr};
  EXPECT_EQ(system_call_waiting_argv(script.c_str(), arguments, nullptr, nullptr), 0);
  EXPECT_EQ(zm_test::read_file(out), "[" + odd + "]\n[]\n");
  // Ended, not waited for: ten minutes of sleep come back long before.
  char seconds[] = "600";
  char *sleep_arguments[] = {seconds, nullptr};
  auto start = std::chrono::steady_clock::now();
  upnp_cancel_test stop_at_once = [](void *) { return 7; };
  EXPECT_EQ(system_call_waiting_argv("/bin/sleep", sleep_arguments, stop_at_once, nullptr), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
  std::vector<char *> many(UPNP_MAX_CONVERTER_ARGV, seconds);
  many.back() = nullptr;
  EXPECT_EQ(system_call_waiting_argv("/bin/sleep", many.data(), nullptr, nullptr), -1);
}

TEST_F(ChildTest, TableHoldsFiftyChildren) {
  // Fifty different program paths: links to sleep in the scratch folder.
  std::vector<std::string> paths;
  for (int i = 0; i < UPNP_MAX_CHILDREN + 1; ++i) {
    std::string path = dir_.file("sleep" + std::to_string(i));
    ASSERT_EQ(symlink("/bin/sleep", path.c_str()), 0);
    paths.push_back(path);
  }
  // Children that outlast any start of the fifty, however slow: one that
  // ended would free its entry.
  for (int i = 0; i < UPNP_MAX_CHILDREN; ++i) {
    char params[] = "600";
    ASSERT_EQ(system_call_no_wait(paths[i].c_str(), params), 0) << i;
  }
  char params[] = "600";
  EXPECT_EQ(system_call_no_wait(paths.back().c_str(), params), 2);
  terminate_active_processes();
  EXPECT_EQ(upnp_active_process_count(), 0);
}

void quick(void *arg) { *static_cast<int *>(arg) = 1; }
// Stands in for a parser that reads until its reads fail: ten minutes
// unless cancelled.
void slow(void *) {
  for (int i = 0; i < 30000 && !upnp_thread_cancelled(); ++i) Sleep(20);
}
int g_cleaned = 0;
void cleanup(void *) { ++g_cleaned; }

TEST(SafeFunCall, ReturnsOneWhenDoneAndZeroOnTimeOut) {
  int flag = 0;
  EXPECT_EQ(safe_fun_call(quick, &flag, cleanup, 1000), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(g_cleaned, 0);

  // The call gives up at its time-out, long before the ten minutes the
  // function would take, however loaded the machine.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(safe_fun_call(slow, nullptr, cleanup, 1500), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(300));
  EXPECT_EQ(g_cleaned, 1);
}

}  // namespace
