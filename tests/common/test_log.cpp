#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"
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

// A text from the network escaped for a log line: nothing in it can end
// the line for any reader, and the escapes read back unambiguously.
TEST(LogEscape, LineBreaksAndControlsBecomeVisibleEscapes) {
  struct Case {
    int line;
    std::string text;
    size_t size;  // 0: room for the whole escaped text
    std::string escaped;
  };
  const Case cases[] = {
      {__LINE__, "feed-1 Ferien", 0, "feed-1 Ferien"},
      {__LINE__, "a\nb\rc\td", 0, "a\\nb\\rc\\td"},
      {__LINE__, "back\\slash", 0, "back\\\\slash"},
      {__LINE__, std::string("nul\x01 esc\x1b del\x7f", 14), 0, "nul\\x01 esc\\x1B del\\x7F"},
      // NEL and the other C1 characters, and the two Unicode separators.
      {__LINE__, "a\xc2\x85" "b\xc2\x9f" "c\xe2\x80\xa8" "d\xe2\x80\xa9" "e", 0, "a\\u0085b\\u009Fc\\u2028d\\u2029e"},
      // Other characters stay as they are, four-byte ones included.
      {__LINE__, "\xc3\xa4\xc2\xa0\xe2\x80\xa7\xf0\x9f\x98\x80", 0, "\xc3\xa4\xc2\xa0\xe2\x80\xa7\xf0\x9f\x98\x80"},
      // Bytes that begin no character: a lone NEL byte, a stray continuation
      // byte, an overlong line feed and a character cut short.
      {__LINE__, "x\x85y\xa8z\xc0\x8a!\xe2\x80", 0, "x\\x85y\\xA8z\\xC0\\x8A!\\xE2\\x80"},
      // Cut before the escape or character that does not fit.
      {__LINE__, "ab\ncd", 4, "ab"},
      {__LINE__, "ab\ncd", 5, "ab\\n"},
      {__LINE__, "ab\xc3\xa4", 4, "ab"},
      {__LINE__, "abc", 1, ""},
  };
  for (const Case &c : cases) {
    std::vector<char> out(c.size ? c.size : c.text.size() * UPNP_LOG_ESCAPE_GROWTH + 1, '#');
    size_t written = upnp_log_escape(c.text.c_str(), out.data(), out.size());
    EXPECT_EQ(std::string(out.data()), c.escaped) << "line " << c.line;
    EXPECT_EQ(written, c.escaped.size()) << "line " << c.line;
  }
  char out[8] = "#######";
  EXPECT_EQ(upnp_log_escape(nullptr, out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(upnp_log_escape("abc", out, 0), 0u);
  EXPECT_EQ(upnp_log_escape("abc", nullptr, 8), 0u);
  // The bound holds for the text that grows most.
  std::string worst(100, '\x01');
  std::vector<char> room(worst.size() * UPNP_LOG_ESCAPE_GROWTH + 1);
  EXPECT_EQ(upnp_log_escape(worst.c_str(), room.data(), room.size()), room.size() - 1);
}

// A text logged without escaping still cannot end its line but at a line
// feed, nor move a terminal's cursor.
TEST_F(LogTest, UnescapedControlsAndSeparatorsBecomeQuestionMarks) {
  upnp_log_set_mode(LOG_HTTP);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:%s", "a\rb\x1b[2Jc\xc2\x85" "d\xe2\x80\xa8" "e\xe2\x80\xa9" "f\r\ng\th");
  std::string text = contents();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(^\d\d:\d\d:\d\d:\d\d\d LOG_HTTP:a\?b\?\[2Jc\?\?d\?\?\?e\?\?\?f\r\ng\th\n$)")))
      << text;
}

TEST_F(LogTest, OverlongTextIsCutAndLineStillEnds) {
  upnp_log_set_mode(1);
  std::string big(20000, 'x');
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "%s", big.c_str());
  std::string text = contents();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.size(), UPNP_LOG_LINE_MAX - 1 + 1);
}

TEST_F(LogTest, ExistingFileGrowsAndClearEmptiesIt) {
  upnp_log_set_mode(1);
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "first");
  upnp_log_exit();
  ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "second");
  std::string text = contents();
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  upnp_log_clear();
  EXPECT_EQ(contents(), "");
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "third");
  EXPECT_NE(contents().find("third"), std::string::npos);
  EXPECT_STREQ(upnp_log_get_filename(), dir_.file("log.txt").c_str());
}

// The file keeps to its bound across a reopen: a full file moves to ".1"
// (replacing the older one) and a new one begins, so the two never hold
// more than twice the bound.
TEST_F(LogTest, FileIsBoundedWithOneRotation) {
  const int64_t bound = 4096;
  upnp_log_set_max_size(bound);
  const std::string line(99, 'x');  // a stamp of 13 bytes and the newline make 113
  for (int i = 0; i < 30; ++i) upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "first %s", line.c_str());
  upnp_log_exit();
  ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 40; ++i) upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "round%d %s", round, line.c_str());
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "last");
  std::string now = contents(), older = zm_test::read_file(dir_.file("log.txt.1"));
  EXPECT_LE(static_cast<int64_t>(now.size()), bound);
  EXPECT_LE(static_cast<int64_t>(older.size()), bound);
  EXPECT_GT(static_cast<int64_t>(older.size()), bound - 200);
  EXPECT_NE(now.find("last"), std::string::npos);
  EXPECT_EQ(now.find("first"), std::string::npos);
  EXPECT_EQ(older.find("first"), std::string::npos);
  // Lines are never cut by a rotation.
  EXPECT_EQ(now.find(":"), 2u);
  EXPECT_EQ(older.find(":"), 2u);
  upnp_log_set_max_size(0);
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
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "to stdout");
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
    upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:first line");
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
      for (int i = 0; i < 3000; ++i) upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM:thread %d line %d end", t, i);
      --running;
    });
  }
  // The churn starts once a line is in the file, so that some are whole
  // however the threads are scheduled: the log stays open until then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat written {};
  for (int i = 0; i < 100000000 && running.load() > 0 && std::chrono::steady_clock::now() < deadline &&
                  (stat(path.c_str(), &written) != 0 || written.st_size == 0);
       ++i)
    std::this_thread::yield();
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
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "nowhere");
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

  upnp_set_exit_callback(record_hook);
  EXPECT_EXIT(upnp_log_shutdown_on_critical_error(), testing::ExitedWithCode(200), "Halting");
  upnp_set_exit_callback(nullptr);
}

}  // namespace

namespace {

// The leveled line form of the control-point console, written to a file.
class LeveledLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    upnp_log_set_line_form(UPNP_LOG_LINE_LEVELED);
    ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
  }
  void TearDown() override {
    upnp_log_exit();
    upnp_log_set_mode(0);
    upnp_log_set_line_form(UPNP_LOG_LINE_AS_WRITTEN);
    upnp_set_exit_callback(nullptr);
  }
  std::string contents() const { return zm_test::read_file(dir_.file("log.txt")); }

  zm_test::ScratchDir dir_;
};

// The line a leveled write gives, the time stamp and its two blanks
// replaced by "T".
std::string without_stamp(const std::string &text) {
  static const std::regex stamp(R"(\d\d:\d\d:\d\d:\d\d\d  )");
  return std::regex_replace(text, stamp, "T ");
}

typedef void (*level_entry)(int32_t section, const char *format, ...);

TEST_F(LeveledLogTest, EntryPointsFollowMaskSectionAndLevel) {
  struct Case {
    int line;
    int32_t mask;
    level_entry entry;
    int32_t section;
    const char *written;  // the line without its stamp, or "" for none
  } cases[] = {
      {__LINE__, 0, upnp_log_debug_impl, LOG_HTTP, ""},
      {__LINE__, 0, upnp_log_info_impl, LOG_HTTP, ""},
      {__LINE__, 0, upnp_log_problem_impl, LOG_HTTP, ""},
      {__LINE__, 0, upnp_log_err_impl, LOG_SSDP, ""},
      {__LINE__, LOG_HTTP, upnp_log_info_impl, LOG_HTTP, "T [Info] - LOG_HTTP: text 7\n"},
      {__LINE__, LOG_HTTP, upnp_log_info_impl, LOG_HTTP | LOG_SYSTEM, ""},
      {__LINE__, LOG_HTTP, upnp_log_debug_impl, LOG_HTTP, "T [Debug] - LOG_HTTP: text 7\n"},
      {__LINE__, LOG_HTTP, upnp_log_debug_impl, LOG_SYSTEM, ""},
      {__LINE__, LOG_HTTP, upnp_log_err_impl, LOG_SSDP, "T [Error] - LOG_SSDP: text 7\n"},
      {__LINE__, LOG_HTTP, upnp_log_problem_impl, LOG_PERF, "T [Problem] - LOG_PERF: text 7\n"},
      // A section of two bits is no name: the writer says so in its place.
      {__LINE__, LOG_HTTP, upnp_log_problem_impl, LOG_SYSTEM | LOG_SSDP,
       "T [Problem] - " UPNP_LOG_UNKNOWN_SECTION ": text 7\n"},
      {__LINE__, LOG_SYSTEM | LOG_HTTP, upnp_log_info_impl, LOG_SYSTEM | LOG_HTTP,
       "T [Info] - " UPNP_LOG_UNKNOWN_SECTION ": text 7\n"},
  };
  for (const Case &c : cases) {
    upnp_log_clear();
    upnp_log_set_mode(c.mask);
    c.entry(c.section, "text %d", 7);
    EXPECT_EQ(without_stamp(contents()), c.written) << "line " << c.line;
  }
}

TEST_F(LeveledLogTest, UnknownLevelIsNamedByTheReminder) {
  upnp_log_set_mode(LOG_SYSTEM);
  upnp_log_message(9, LOG_SYSTEM, "odd");
  EXPECT_EQ(without_stamp(contents()), "T " UPNP_LOG_UNKNOWN_LEVEL " - LOG_SYSTEM: odd\n");
}

// The shared code writes its own level word and section name; each form
// gives it one pair.
TEST(LogLineForm, SharedTextInBothForms) {
  struct Case {
    int line;
    int32_t level;
    int32_t section;
    const char *text;
    const char *as_written;
    const char *leveled;
  } cases[] = {
      {__LINE__, LOG_LEVEL_ERROR, LOG_SSDP, "[Error] - LOG_SSDP:joining %s", "[Error] - LOG_SSDP:joining x",
       " [Error] - LOG_SSDP: joining x"},
      {__LINE__, LOG_LEVEL_INFO, LOG_HTTP, "LOG_HTTP:HTTP_send_header %s", "LOG_HTTP:HTTP_send_header x",
       " [Info] - LOG_HTTP: HTTP_send_header x"},
      {__LINE__, LOG_LEVEL_INFO, LOG_SYSTEM, "LOG_SYSTEM: INI value %s", "LOG_SYSTEM: INI value x",
       " [Info] - LOG_SYSTEM: INI value x"},
      // Only the text's own prefix goes; a section name inside it stays.
      {__LINE__, LOG_LEVEL_PROBLEM, LOG_SYSTEM, "[Problem] - said LOG_DB:%s", "[Problem] - said LOG_DB:x",
       " [Problem] - LOG_SYSTEM: said LOG_DB:x"},
      {__LINE__, LOG_LEVEL_INFO, LOG_SCAN, "LOG_INI:old ini %s", "LOG_INI:old ini x",
       " [Info] - LOG_SCAN: LOG_INI:old ini x"},
      {__LINE__, LOG_LEVEL_DEBUG, LOG_DB, "plain %s", "plain x", " [Debug] - LOG_DB: plain x"},
  };
  upnp_mem_init();
  for (const Case &c : cases) {
    for (int32_t form : {UPNP_LOG_LINE_AS_WRITTEN, UPNP_LOG_LINE_LEVELED}) {
      zm_test::ScratchDir dir;
      upnp_log_set_line_form(form);
      ASSERT_EQ(upnp_log_init(dir.file("log.txt").c_str()), 1);
      upnp_log_set_mode(c.section);
      UPNP_LOG(c.section, c.level, c.text, "x");
      upnp_log_exit();
      std::string got = zm_test::read_file(dir.file("log.txt"));
      std::string expected = form == UPNP_LOG_LINE_LEVELED ? c.leveled : c.as_written;
      ASSERT_GT(got.size(), 13u) << "line " << c.line;
      EXPECT_TRUE(std::regex_match(got.substr(0, 13), std::regex(R"(\d\d:\d\d:\d\d:\d\d\d )"))) << got;
      EXPECT_EQ(got.substr(13), expected + "\n") << "line " << c.line << " form " << form;
    }
  }
  upnp_log_set_line_form(UPNP_LOG_LINE_AS_WRITTEN);
  upnp_log_set_mode(0);
}

// Only the control point's log names threads as they start.
TEST_F(LeveledLogTest, ThreadPrologueNamesTheThread) {
  upnp_log_set_mode(LOG_SYSTEM);
  upnp_init_thread("CP_SCHEDULER");
  upnp_init_thread(nullptr);
  EXPECT_EQ(without_stamp(contents()),
            "T [Debug] - LOG_SYSTEM: upnp_init_thread with name CP_SCHEDULER \n"
            "T [Debug] - LOG_SYSTEM: upnp_init_thread with name <null> \n");
  upnp_log_clear();
  upnp_log_set_line_form(UPNP_LOG_LINE_AS_WRITTEN);
  upnp_init_thread("upnp_restart_server");
  EXPECT_EQ(contents(), "");
}

TEST_F(LeveledLogTest, OverlongTextIsCutTo8191Bytes) {
  upnp_log_set_mode(LOG_SYSTEM);
  std::string big(20000, 'x');
  upnp_log_info_impl(LOG_SYSTEM, "%s", big.c_str());
  std::string text = without_stamp(contents());
  const std::string head = "T [Info] - LOG_SYSTEM: ";
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text.substr(0, 40);
  EXPECT_EQ(text.size(), head.size() + UPNP_LOG_LINE_MAX - 1 + 1);
  EXPECT_EQ(text.back(), '\n');
}

TEST(LeveledLogClosed, NothingIsWrittenBeforeTheLogIsOpen) {
  upnp_log_set_line_form(UPNP_LOG_LINE_LEVELED);
  upnp_log_set_mode(LOG_SYSTEM);
  EXPECT_FALSE(upnp_log_initialized());
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  upnp_log_message(LOG_LEVEL_INFO, LOG_SYSTEM, "nowhere");
  upnp_print_message_to_console(LOG_LEVEL_INFO, LOG_SYSTEM, "nowhere");
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "lock_log - critical section not initialized!\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Opened without choosing an output, the log writes on standard output.
  upnp_log_init_lock();
  EXPECT_TRUE(upnp_log_initialized());
  testing::internal::CaptureStdout();
  upnp_log_message(LOG_LEVEL_ERROR, LOG_HTTP, "now %d", 1);
  upnp_print_message_to_console(LOG_LEVEL_ERROR, LOG_HTTP, "[Error] - LOG_HTTP:console %d", 2);
  EXPECT_EQ(without_stamp(testing::internal::GetCapturedStdout()),
            "T [Error] - LOG_HTTP: now 1\nT [Error] - LOG_HTTP:console 2\n");
  upnp_log_exit_lock();
  EXPECT_FALSE(upnp_log_initialized());
  upnp_log_set_mode(0);
  upnp_log_set_line_form(UPNP_LOG_LINE_AS_WRITTEN);
}

int g_exit_status = 0;
int returning_hook(int status) {
  g_exit_status = status;
  return 0;
}

TEST_F(LeveledLogTest, CriticalEndsWith255UnlessAHookIsSet) {
  upnp_log_set_mode(LOG_SYSTEM);
  EXPECT_EXIT(upnp_log_critical_impl(LOG_DB, "broken %d", 1), testing::ExitedWithCode(UPNP_EXIT_CRITICAL), "");
  upnp_log_set_mode(0);
  EXPECT_EXIT(upnp_log_critical_impl(LOG_DB, "broken %d", 2), testing::ExitedWithCode(UPNP_EXIT_CRITICAL), "");
  EXPECT_EXIT(upnp_exit(7), testing::ExitedWithCode(7), "");

  // With a hook, the hook runs with the status and the call returns; the
  // line is printed whatever the mask and written only when it is not 0.
  upnp_set_exit_callback(returning_hook);
  for (int32_t mask : {0, static_cast<int>(LOG_SYSTEM)}) {
    upnp_log_clear();
    upnp_log_set_mode(mask);
    g_exit_status = 0;
    testing::internal::CaptureStdout();
    upnp_log_critical_impl(LOG_DB, "broken %d", 3);
    EXPECT_EQ(without_stamp(testing::internal::GetCapturedStdout()), "T [Critical] - LOG_DB:broken 3\n");
    EXPECT_EQ(g_exit_status, UPNP_EXIT_CRITICAL);
    EXPECT_EQ(without_stamp(contents()), mask ? "T [Critical] - LOG_DB: broken 3\n" : "") << mask;
  }
  EXPECT_EQ(upnp_exit(9), 0);
  EXPECT_EQ(g_exit_status, 9);
}

}  // namespace
