#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
  }
  void TearDown() override {
    upnp_log_exit();
    upnp_log_set_mode(0);
  }
  std::string contents() const { return zm_test::read_file(dir_.file("log.txt")); }

  zm_test::ScratchDir dir_;
};

struct decision_case {
  int line;
  int32_t mode;
  int32_t sections;
  int32_t level;
  bool written;
};

TEST(LogDecision, FollowsModeSectionsAndLevel) {
  const decision_case cases[] = {
      {__LINE__, 0, LOG_SYSTEM, LOG_LEVEL_CRITICAL, false},
      {__LINE__, 0, 0, LOG_LEVEL_DEBUG, false},
      {__LINE__, 1, LOG_HTTP, LOG_LEVEL_PROBLEM, true},
      {__LINE__, 1, LOG_HTTP, LOG_LEVEL_ERROR, true},
      {__LINE__, 1, LOG_HTTP, LOG_LEVEL_CRITICAL, true},
      {__LINE__, 1, LOG_HTTP, LOG_LEVEL_INFO, false},
      {__LINE__, 1, LOG_SYSTEM, LOG_LEVEL_INFO, true},
      {__LINE__, 1, LOG_SYSTEM, LOG_LEVEL_DEBUG, true},
      {__LINE__, 1, 0, LOG_LEVEL_DEBUG, true},
      {__LINE__, LOG_HTTP, LOG_HTTP | LOG_DB, LOG_LEVEL_INFO, false},
      {__LINE__, LOG_HTTP | LOG_DB, LOG_HTTP | LOG_DB, LOG_LEVEL_INFO, true},
      {__LINE__, LOG_HTTP, LOG_HTTP, 5, true},
      {__LINE__, LOG_HTTP, LOG_DB, 5, false},
      {__LINE__, LOG_HTTP, LOG_DB, -1, false},
  };
  for (const auto &c : cases) {
    upnp_log_set_mode(c.mode);
    EXPECT_EQ(upnp_log_to_appender(c.sections, c.level), c.written) << "line " << c.line;
  }
  upnp_log_set_mode(0);
}

TEST_F(LogTest, LinesCarryTimeStampAndAreFiltered) {
  upnp_log_set_mode(LOG_HTTP);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:test shown %d", 1);
  UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG, "LOG_DB:test hidden %d", 2);
  UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "[Error] - LOG_DB:test shown %d", 3);
  std::string text = contents();
  std::regex line_re(R"(^\d\d:\d\d:\d\d:\d\d\d LOG_HTTP:test shown 1\n\d\d:\d\d:\d\d:\d\d\d \[Error\] - LOG_DB:test shown 3\n$)");
  EXPECT_TRUE(std::regex_match(text, line_re)) << text;
}

TEST_F(LogTest, ArgumentsAreNotEvaluatedWhenDropped) {
  upnp_log_set_mode(LOG_HTTP);
  int evaluated = 0;
  UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG, "LOG_DB:%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
}

TEST_F(LogTest, OverlongTextIsCutAndLineStillEnds) {
  upnp_log_set_mode(1);
  std::string big(20000, 'x');
  upnp_log_message(nullptr, "%s", big.c_str());
  std::string text = contents();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.size(), UPNP_LOG_LINE_MAX - 1 + 1);
}

TEST_F(LogTest, ExistingFileGrowsAndClearEmptiesIt) {
  upnp_log_set_mode(1);
  upnp_log_message(nullptr, "first");
  upnp_log_exit();
  ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
  upnp_log_message(nullptr, "second");
  std::string text = contents();
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  upnp_log_clear();
  EXPECT_EQ(contents(), "");
  upnp_log_message(nullptr, "third");
  EXPECT_NE(contents().find("third"), std::string::npos);
  EXPECT_STREQ(upnp_log_get_filename(), dir_.file("log.txt").c_str());
}

TEST(LogInit, CreatesMissingDirectoriesAndReportsFailure) {
  upnp_mem_init();
  zm_test::ScratchDir dir;
  std::string nested = dir.file("a/b/c/log.txt");
  ASSERT_EQ(upnp_log_init(nested.c_str()), 1);
  EXPECT_TRUE(zm_test::exists(nested));
  upnp_log_exit();

  zm_test::write_file(dir.file("plain"), "x");
  testing::internal::CaptureStdout();
  EXPECT_EQ(upnp_log_init(dir.file("plain/log.txt").c_str()), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("can't open log file"), std::string::npos);
  upnp_log_exit();
}

// What the first run tells the user reaches the terminal with the log off,
// and the log file too when there is one; with the log on standard output
// the line comes once.
TEST(LogInit, AnnouncementsReachStandardOutputAndTheLogFileWhateverTheMode) {
  upnp_mem_init();
  zm_test::ScratchDir dir;
  std::string path = dir.file("log.txt");
  ASSERT_EQ(upnp_log_init(path.c_str()), 1);
  upnp_log_set_mode(0);
  testing::internal::CaptureStdout();
  upnp_log_announce(nullptr, "served at %s:%d", "10.0.0.2", 9001);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("served at 10.0.0.2:9001\n"), std::string::npos);
  upnp_log_exit();
  EXPECT_NE(zm_test::read_file(path).find("served at 10.0.0.2:9001\n"), std::string::npos);

  ASSERT_EQ(upnp_log_init(nullptr), 1);
  upnp_log_set_mode(1);
  testing::internal::CaptureStdout();
  upnp_log_announce(nullptr, "once");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("once\n"), std::string::npos);
  EXPECT_EQ(out.find("once\n"), out.rfind("once\n"));
  upnp_log_set_mode(0);
  upnp_log_exit();
}

TEST(LogInit, StdoutLogHasNoFileAndClearDoesNothing) {
  upnp_mem_init();
  ASSERT_EQ(upnp_log_init(nullptr), 1);
  EXPECT_EQ(upnp_log_get_filename(), nullptr);
  upnp_log_clear();
  upnp_log_set_mode(1);
  testing::internal::CaptureStdout();
  upnp_log_message(nullptr, "to stdout");
  fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("to stdout\n"), std::string::npos);
  upnp_log_set_mode(0);
  upnp_log_exit();
}

// A log on standard output that is a pipe (a supervisor reading it) gets
// each line as it is written, not when the C library's block fills. The
// writer is a child that keeps running after its line.
TEST(LogInit, StdoutLogReachesAPipeLineByLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    static char buffer[8192];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    upnp_mem_init();
    upnp_log_init(nullptr);
    upnp_log_set_mode(LOG_SYSTEM);
    upnp_log_message(nullptr, "LOG_SYSTEM:first line");
    pause();
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  for (int i = 0; i < 50 && got.find('\n') == std::string::npos; ++i) {
    pollfd entry = {fds[0], POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    char chunk[256];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  EXPECT_NE(got.find("LOG_SYSTEM:first line\n"), std::string::npos) << got;
}

// The stop path closes the log while other threads still log: their lines
// are either whole in the file or lost, and the log lock stays usable.
TEST(LogInit, ExitWhileThreadsLog) {
  upnp_mem_init();
  zm_test::ScratchDir dir;
  std::string path = dir.file("log.txt");
  ASSERT_EQ(upnp_log_init(path.c_str()), 1);
  upnp_log_set_mode(LOG_SYSTEM);
  std::atomic<int> running{3};
  std::vector<std::thread> loggers;
  testing::internal::CaptureStderr();
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([t, &running] {
      for (int i = 0; i < 3000; ++i) upnp_log_message(nullptr, "LOG_SYSTEM:thread %d line %d end", t, i);
      --running;
    });
  }
  for (int i = 0; i < 1000000 && running.load() > 0; ++i) {
    upnp_log_exit();
    ASSERT_EQ(upnp_log_init(path.c_str()), 1);
  }
  for (auto &l : loggers) l.join();
  testing::internal::GetCapturedStderr();
  upnp_log_set_mode(0);
  upnp_log_exit();
  std::istringstream lines(zm_test::read_file(path));
  const std::regex whole("\\d\\d:\\d\\d:\\d\\d:\\d{3} LOG_SYSTEM:thread \\d line \\d+ end");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_GT(count, 0);
}

TEST(LogInit, MessageWithoutLogIsLostWithNotice) {
  testing::internal::CaptureStderr();
  upnp_log_message(nullptr, "nowhere");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "upnp_log_message - LogCriticalSection not initialized! (nowhere)\n");
}

TEST_F(LogTest, AssertWritesOnlyWhenFalse) {
  upnp_log_set_mode(1);
  UPNP_ASSERT(1 + 1 == 2);
  EXPECT_EQ(contents(), "");
  UPNP_ASSERT(1 + 1 == 3);
  EXPECT_NE(contents().find("[Problem] - LOG_SYSTEM:Assert failed -- Expression: 1 + 1 == 3"),
            std::string::npos);
}

int g_hook_code = 0;
int record_hook(int code) {
  g_hook_code = code;
  _exit(200);
}

TEST(LogCritical, WithoutHookReturnsAndWithHookCallsStopPath) {
  testing::internal::CaptureStderr();
  upnp_log_shutdown_on_critical_error();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Critical error. Halting Sytstem!\n");

  upnp_set_stop_handler(record_hook);
  EXPECT_EXIT(upnp_log_shutdown_on_critical_error(), testing::ExitedWithCode(200), "Halting");
  upnp_set_stop_handler(nullptr);
}

}  // namespace
