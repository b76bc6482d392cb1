// The main of every test program. Besides GoogleTest's own, a run whose every
// test skipped ends with status 77, which CTest takes for a skip: a program
// that runs a whole suite in one process (the emulated build) is then not
// reported as passed, and one test that skips among others that ran leaves
// the run to pass or fail by those.
//
// Two flags serve the builds that run one suite to a process
// (cmake/zm_gtest_suites.cmake):
//   --zm_list_suites  prints each suite's name and its number of tests, one
//                     suite to a line, and runs nothing. The names come from
//                     the registered tests, never from printed parameters.
//   --zm_supervise=COUNT:SECONDS  runs the tests in a child process and
//                     watches it. The run fails when the child ends before
//                     COUNT tests have reported their end, or before
//                     GoogleTest's own run returned (a test that calls
//                     exit(0) would otherwise end the process with status 0
//                     and hide every test after it), and it names the test
//                     the child was in. A test (or a suite's set-up) that
//                     runs longer than SECONDS is named and its process
//                     stopped: under the emulator a suite's CTest limit is the
//                     sum of its tests' and names nothing.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Writes one line to the supervisor's pipe. A line is far below PIPE_BUF,
// so it arrives whole even when a forked child of a test writes too.
void send_line(int fd, const std::string &line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string full_name(const testing::TestInfo &test) {
  return std::string(test.test_suite_name()) + "." + test.name();
}

// Tells the supervisor which tests will run, and when each starts and ends.
class Reporter : public testing::EmptyTestEventListener {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void OnTestIterationStart(const testing::UnitTest &run, int) override {
    for (int i = 0; i < run.total_test_suite_count(); ++i) {
      const testing::TestSuite &suite = *run.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j)
        if (suite.GetTestInfo(j)->should_run()) send_line(fd_, "listed " + full_name(*suite.GetTestInfo(j)));
    }
  }
  void OnTestSuiteStart(const testing::TestSuite &suite) override {
    send_line(fd_, std::string("begin the set-up of suite ") + suite.name());
  }
  void OnTestStart(const testing::TestInfo &test) override { send_line(fd_, "start " + full_name(test)); }
  void OnTestEnd(const testing::TestInfo &test) override { send_line(fd_, "end " + full_name(test)); }
  void OnTestSuiteEnd(const testing::TestSuite &suite) override {
    send_line(fd_, std::string("begin the time after suite ") + suite.name());
  }

 private:
  int fd_;
};

int run_tests() {
  const int failed = RUN_ALL_TESTS();
  const testing::UnitTest &run = *testing::UnitTest::GetInstance();
  if (failed == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) return 77;
  return failed;
}

// --zm_list_suites: "SUITE COUNT" a line. A test whose name or suite's
// name starts with DISABLED_ does not run and is not counted.
int list_suites() {
  const testing::UnitTest &run = *testing::UnitTest::GetInstance();
  const bool disabled_too = GTEST_FLAG_GET(also_run_disabled_tests);
  for (int i = 0; i < run.total_test_suite_count(); ++i) {
    const testing::TestSuite &suite = *run.GetTestSuite(i);
    const std::string name = suite.name();
    int count = 0;
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const std::string test = suite.GetTestInfo(j)->name();
      const bool disabled = name.find("DISABLED_") == 0 || name.find("/DISABLED_") != std::string::npos ||
                            test.find("DISABLED_") == 0;
      if (disabled_too || !disabled) ++count;
    }
    if (count > 0) printf("%s %d\n", name.c_str(), count);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string joined(const std::vector<std::string> &names, size_t most) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < most; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > most) out += " and " + std::to_string(names.size() - most) + " more";
  return out;
}

// Ends the child that ran past its limit: SIGABRT first, so that it may
// leave a report or a core, then SIGKILL when it is still there after 10 s.
void stop_child(pid_t child, int *status) {
  kill(child, SIGABRT);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(child, status, WNOHANG) == child) return;
    poll(nullptr, 0, 100);
  }
  kill(child, SIGKILL);
  while (waitpid(child, status, 0) < 0 && errno == EINTR) {
  }
}

// --zm_supervise: runs the tests in a child and judges how it ended.
int supervise(long expected, long limit) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    perror("zm_gtest_main: pipe");
    return 1;
  }
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    perror("zm_gtest_main: fork");
    return 1;
  }
  if (child == 0) {
    close(pipe_fds[0]);
    // The tests go with the supervisor when CTest ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(1);
    testing::UnitTest::GetInstance()->listeners().Append(new Reporter(pipe_fds[1]));
    const int rc = run_tests();
    send_line(pipe_fds[1], "done");
    return rc;
  }
  close(pipe_fds[1]);

  std::vector<std::string> listed;
  std::set<std::string> ended;
  std::string current = "the program's start, before any test";
  std::string pending;
  bool done = false, timed_out = false, eof = false;
  int status = 0;
  double since = now_seconds();
  // Reads what the pipe holds now (false at its end) and takes each whole
  // line of it: the item the child is in, and the tests listed and ended.
  const auto take = [&]() {
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      since = now_seconds();
      if (line.compare(0, 7, "listed ") == 0) {
        listed.push_back(line.substr(7));
      } else if (line.compare(0, 6, "start ") == 0) {
        current = "test " + line.substr(6);
      } else if (line.compare(0, 4, "end ") == 0) {
        ended.insert(line.substr(4));
        current = "the time after test " + line.substr(4);
      } else if (line.compare(0, 6, "begin ") == 0) {
        current = line.substr(6);
      } else if (line == "done") {
        done = true;
        current = "the program's end, after its tests";
      }
    }
    return true;
  };
  for (;;) {
    // The child's end decides; the pipe may stay open in a process a
    // test left behind.
    if (waitpid(child, &status, WNOHANG) == child) break;
    const double left = static_cast<double>(limit) - (now_seconds() - since);
    if (left <= 0) {
      timed_out = true;
      stop_child(child, &status);
      break;
    }
    // Without the pipe (all its writers gone) only the child's end is
    // awaited, a tenth of a second at a time.
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int wait_ms = eof ? 100 : static_cast<int>(left < 1 ? left * 1000 + 1 : 1000);
    const int ready = eof ? poll(nullptr, 0, wait_ms) : poll(&p, 1, wait_ms);
    if (ready > 0 && !eof) eof = !take();
  }
  // What the child wrote before it ended is in the pipe still: read it
  // without waiting for writers it may have left behind.
  if (!timed_out) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    while (!eof && poll(&p, 1, 0) > 0) eof = !take();
  }
  close(pipe_fds[0]);

  std::vector<std::string> missing;
  for (const std::string &name : listed)
    if (!ended.count(name)) missing.push_back(name);
  const long reported = static_cast<long>(ended.size());
  std::string how;
  if (WIFEXITED(status))
    how = "with status " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    how = std::string("by signal ") + strsignal(WTERMSIG(status));
  if (timed_out) {
    fprintf(stderr,
            "\nzm_gtest_main: %s ran past its limit of %ld s; its process was stopped (%s).\n"
            "zm_gtest_main: %ld of %ld tests reported; not reported: %s\n",
            current.c_str(), limit, how.c_str(), reported, expected, joined(missing, 20).c_str());
    return 1;
  }
  const bool all = done && missing.empty() && reported == expected;
  if (!all) {
    fprintf(stderr,
            "\nzm_gtest_main: the process ended %s in %s, before every test had reported: "
            "%ld of %ld tests reported%s%s\n",
            how.c_str(), current.c_str(), reported, expected,
            missing.empty() ? "" : "; not reported: ", joined(missing, 20).c_str());
    return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  fprintf(stderr, "\nzm_gtest_main: the process ended %s after its tests\n", how.c_str());
  return 1;
}

// The value of --NAME=VALUE among the arguments GoogleTest left; "" when
// absent, and *given tells whether it was there.
std::string take_flag(int argc, char **argv, const std::string &name, bool *given) {
  const std::string prefix = "--" + name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == prefix) {
      *given = true;
      return "";
    }
    if (arg.compare(0, prefix.size() + 1, prefix + "=") == 0) {
      *given = true;
      return arg.substr(prefix.size() + 1);
    }
  }
  return "";
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  bool list = false, watched = false;
  take_flag(argc, argv, "zm_list_suites", &list);
  if (list) return list_suites();
  const std::string watch = take_flag(argc, argv, "zm_supervise", &watched);
  if (watched) {
    char *rest = nullptr;
    const long expected = strtol(watch.c_str(), &rest, 10);
    const long limit = rest && *rest == ':' ? strtol(rest + 1, &rest, 10) : 0;
    if (expected < 0 || limit <= 0 || !rest || *rest) {
      fprintf(stderr, "zm_gtest_main: --zm_supervise=COUNT:SECONDS, not '%s'\n", watch.c_str());
      return 2;
    }
    return supervise(expected, limit);
  }
  return run_tests();
}
