// End-to-end tests of the launcher: the real zavrelmedia program runs from a
// scratch folder beside a stand-in server (standin_server.cpp), named as the
// launcher derives its server's name. The test process makes itself a child
// subreaper, so the detached launcher and every server it starts stay its
// descendants: the test can wait for them and end them by pid.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "zm_test_util.h"

extern char **environ;

namespace {

using zm_test::exists;
using zm_test::read_file;
using zm_test::ScratchDir;
using zm_test::write_file;

// The pause between starts that the tests ask for, in seconds; the launcher's
// own default of 15 would make every restart case slow.
const char kShortPause[] = "1";

// Generous bounds for everything the tests wait for; they only cut a hung
// run short, no case is expected to come near them.
const double kStartBound = 20.0;
const double kEndBound = 30.0;

const uid_t kNobody = 65534;

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits until done() holds, at most seconds (stretched by k_load_slack).
bool wait_for(const std::function<bool()> &done, double seconds) {
  const double until = now_seconds() + seconds * zm_test::k_load_slack;
  for (;;) {
    if (done()) return true;
    if (now_seconds() > until) return false;
    usleep(20 * 1000);
  }
}

// Waits for the child `pid` to end; false when it still runs after `seconds`
// or is not a child of this process.
bool reap(pid_t pid, int *status, double seconds) {
  bool ended = false;
  wait_for(
      [&] {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
          ended = r == pid;
          return true;
        }
        return false;
      },
      seconds);
  return ended;
}

// True when a process that is not this one's child has ended: it is gone,
// or a zombie that waits for its parent.
bool ended(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  return stat.empty() || (close_paren != std::string::npos && stat.compare(close_paren, 3, ") Z") == 0);
}

// Whether pid runs as a child of this process. A daemon launcher becomes
// one (this process is a subreaper) only once the process that forked it
// has exited, which a loaded machine may delay past the server's start:
// it is awaited, bounded. The check reaps nothing.
bool alive_child(pid_t pid) {
  if (pid <= 0) return false;
  const double until = now_seconds() + kStartBound;
  for (int i = 0; i < 100000; ++i) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == 0;
    if (errno != ECHILD && errno != EINTR) return false;
    if (now_seconds() > until) return false;
    usleep(10000);
  }
  return false;
}

// True while the process pid sleeps in the kernel's sleep call (the
// launcher's pause between starts), read from its current system call.
bool in_sleep_call(pid_t pid) {
  const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
  if (call.empty() || call.rfind("running", 0) == 0) return false;
  const long number = strtol(call.c_str(), nullptr, 10);
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

bool gone(pid_t pid) { return kill(pid, 0) < 0 && errno == ESRCH; }

// The processes whose parent is this one: children it started and orphans of
// its descendants that it inherited as subreaper.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  DIR *proc = opendir("/proc");
  if (!proc) return children;
  const pid_t self = getpid();
  while (struct dirent *entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) == 2 && parent == self)
      children.push_back(static_cast<pid_t>(atoi(entry->d_name)));
  }
  closedir(proc);
  return children;
}

std::string unhex(const std::string &text) {
  if (text == "=") return std::string();
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// One start of the stand-in server as it recorded itself.
struct ServerStart {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t session = 0;
  std::vector<std::string> args;
  bool has_pid_file = false;
  std::string pid_file;
  std::string fd_kind[3];
  bool ready = false;
  bool got_sigint = false;
};

std::vector<ServerStart> parse_starts(const std::string &text) {
  std::vector<ServerStart> starts;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a record still being written
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (key == "start") {
      ServerStart start;
      int pid = 0, parent = 0, session = 0;
      sscanf(value.c_str(), "%d %d %d", &pid, &parent, &session);
      start.pid = pid;
      start.parent = parent;
      start.session = session;
      starts.push_back(start);
      continue;
    }
    if (starts.empty()) continue;
    ServerStart &start = starts.back();
    if (key == "arg") {
      start.args.push_back(unhex(value));
    } else if (key == "pidfile") {
      start.has_pid_file = value != "-";
      if (start.has_pid_file) start.pid_file = unhex(value);
    } else if (key == "fd") {
      int fd = value[0] - '0';
      if (fd >= 0 && fd <= 2) start.fd_kind[fd] = value.substr(2);
    } else if (key == "ready") {
      start.ready = true;
    } else if (key == "sigint") {
      start.got_sigint = true;
    }
  }
  return starts;
}

struct LaunchOptions {
  std::vector<std::string> args;  // after argument 0
  std::string pause = kShortPause;  // empty: leave the launcher's default
  bool relative_argv0 = false;      // start as "./zavrelmedia" from the folder
  bool as_nobody = false;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher starts the server with execve; user-mode emulation
    // without binfmt cannot follow a target program into another one.
    if (zm_test::under_emulation())
      GTEST_SKIP() << "launcher tests need native exec of target programs; not under qemu-user";
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)) << strerror(errno);
    ASSERT_FALSE(scratch_.path().empty());
    // Open enough for a launcher that runs as nobody.
    ASSERT_EQ(0, chmod(scratch_.path().c_str(), 0755));
    records_ = scratch_.file("rec");
    ASSERT_EQ(0, mkdir(records_.c_str(), 0777));
    ASSERT_EQ(0, chmod(records_.c_str(), 0777));
    ASSERT_EQ(0, mkdir(scratch_.file("run").c_str(), 0755));
    pid_file_ = scratch_.file("run/mediaserver.pid");
    launcher_ = scratch_.file("zavrelmedia");
    // A copy, not a link: a launcher that runs as nobody must be able to
    // reach its program, and the build tree may lie where nobody cannot
    // (a clone in root's home).
    std::error_code copied;
    ASSERT_TRUE(std::filesystem::copy_file(ZM_LAUNCHER_PATH, launcher_, copied)) << copied.message();
    ASSERT_EQ(0, chmod(launcher_.c_str(), 0755));
  }

  void TearDown() override {
    // Whatever still runs was started by this test: the launcher first, then
    // the servers it leaves behind, which become this process's children.
    for (int round = 0; round < 20; ++round) {
      std::vector<pid_t> children = own_children();
      if (children.empty()) break;
      for (pid_t child : children) kill(child, SIGKILL);
      for (pid_t child : children) {
        int status;
        reap(child, &status, 5.0);
      }
    }
  }

  // A copy too, for the launcher that runs as nobody.
  void install_server() {
    const std::string server = scratch_.file("zavrelmediaserver");
    std::error_code copied;
    ASSERT_TRUE(std::filesystem::copy_file(ZM_STANDIN_PATH, server, copied)) << copied.message();
    ASSERT_EQ(0, chmod(server.c_str(), 0755));
  }

  void set_plan(const std::vector<std::string> &actions) {
    std::string plan;
    for (const std::string &action : actions) plan += action + "\n";
    write_file(records_ + "/plan", plan);
  }

  // Starts the launcher with standard output and error going to files in the
  // scratch folder; returns the pid of the process started, which is not the
  // launcher itself once it has forked.
  pid_t launch(const LaunchOptions &options) {
    std::vector<std::string> env_texts;
    for (char **e = environ; *e; ++e) {
      if (strncmp(*e, "ZM_LAUNCHER_", 12) == 0 || strncmp(*e, "ZM_STANDIN_", 11) == 0) continue;
      env_texts.push_back(*e);
    }
    env_texts.push_back("ZM_LAUNCHER_PIDFILE=" + pid_file_);
    env_texts.push_back("ZM_STANDIN_DIR=" + records_);
    if (!options.pause.empty()) env_texts.push_back("ZM_LAUNCHER_PAUSE=" + options.pause);

    const std::string argv0 = options.relative_argv0 ? "./zavrelmedia" : launcher_;
    std::vector<std::string> arg_texts{argv0};
    arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());

    std::vector<char *> argv, envp;
    for (std::string &a : arg_texts) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string &e : env_texts) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    const std::string out = scratch_.file("out.txt"), err = scratch_.file("err.txt");
    const std::string dir = scratch_.path();
    pid_t pid = fork();
    if (pid == 0) {
      int in_fd = open("/dev/null", O_RDONLY);
      int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(127);
      dup2(in_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      if (options.as_nobody && getuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
          _exit(127);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  std::vector<ServerStart> starts() const { return parse_starts(read_file(records_ + "/starts")); }

  // Waits until the stand-in has been started `count` times and the last one
  // is past its set-up; false when that does not happen in time.
  bool wait_for_starts(size_t count, bool until_ready) {
    return wait_for(
        [&] {
          std::vector<ServerStart> s = starts();
          return s.size() >= count && (!until_ready || s[count - 1].ready);
        },
        kStartBound);
  }

  // The pid of the launcher, read from what the first server recorded.
  pid_t launcher_pid() {
    if (!wait_for_starts(1, false)) return 0;
    return starts()[0].parent;
  }

  std::string pid_text(pid_t pid) const { return std::to_string(pid) + "\n"; }

  ScratchDir scratch_;
  std::string records_;
  std::string pid_file_;
  std::string launcher_;
};

// The process that was started hands control back at once with status 0.
void expect_quick_return(pid_t started) {
  int status = -1;
  ASSERT_TRUE(reap(started, &status, kStartBound));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

void expect_clean_end(pid_t launcher) {
  int status = -1;
  ASSERT_TRUE(reap(launcher, &status, kEndBound)) << "the launcher did not end";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// ---------------------------------------------------------------------------
// What the server's end makes the launcher do.

struct ExitCase {
  int line;
  std::vector<std::string> plan;  // what each start of the server does
  size_t expected_starts;         // the last one ends the launcher
};

void PrintTo(const ExitCase &c, std::ostream *out) { *out << "case at line " << c.line; }

class LauncherExitTest : public LauncherTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(LauncherExitTest, RestartsAfterZeroOr42AndACrashEndsAfterAnyOtherCode) {
  const ExitCase &c = GetParam();
  SCOPED_TRACE(testing::Message() << "case at line " << c.line);
  install_server();
  set_plan(c.plan);
  pid_t started = launch({{"-x", "1"}});
  expect_quick_return(started);
  pid_t launcher = launcher_pid();
  ASSERT_GT(launcher, 0);
  EXPECT_NE(started, launcher);

  expect_clean_end(launcher);
  std::vector<ServerStart> s = starts();
  ASSERT_EQ(c.expected_starts, s.size());
  for (const ServerStart &start : s) {
    EXPECT_EQ(launcher, start.parent);
    // The pid file names the launcher, not the server, for all its life.
    EXPECT_TRUE(start.has_pid_file);
    EXPECT_EQ(pid_text(launcher), start.pid_file);
  }
  EXPECT_FALSE(exists(pid_file_));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LauncherExitTest,
    ::testing::Values(
        // Stop by command, start-up failure, critical failure: stay down.
        ExitCase{__LINE__, {"exit 41"}, 1},
        ExitCase{__LINE__, {"exit 1"}, 1},
        ExitCase{__LINE__, {"exit 255"}, 1},
        // The server's own answer to SIGINT and SIGTERM: stay down too.
        ExitCase{__LINE__, {"exit 2"}, 1},
        ExitCase{__LINE__, {"exit 15"}, 1},
        // A normal end and a restart request are followed by another start.
        ExitCase{__LINE__, {"exit 0", "exit 42", "exit 41"}, 3},
        // A crash reads as exit code 0 and is started again, whatever the
        // signal, SIGTERM without the server's handler included.
        ExitCase{__LINE__, {"signal 11", "exit 1"}, 2},
        ExitCase{__LINE__, {"signal 9", "exit 255"}, 2},
        ExitCase{__LINE__, {"signal 15", "exit 41"}, 2}),
    [](const ::testing::TestParamInfo<ExitCase> &info) {
      return "Line" + std::to_string(info.param.line);
    });

// ---------------------------------------------------------------------------
// The command line.

TEST_F(LauncherTest, PassesEveryArgumentOnUnchangedWithTheServerPathFirst) {
  struct Case {
    int line;
    bool relative_argv0;
    std::vector<std::string> args;
    std::string server_path;  // relative to the scratch folder when it starts with "./"
  };
  const Case cases[] = {
      {__LINE__,
       false,
       {"-inifile", "my settings.ini", "", "-httpport", "9000", "--", "-Dx", "-d",
        "tab\there\nnew line", "$(touch x);'\"", "\xc3\xa4\xc3\xb6"},
       ""},
      {__LINE__, true, {"-utf8"}, "./zavrelmediaserver"},
  };
  install_server();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    unlink((records_ + "/starts").c_str());
    set_plan({"exit 1"});
    LaunchOptions options;
    options.args = c.args;
    options.relative_argv0 = c.relative_argv0;
    pid_t started = launch(options);
    expect_quick_return(started);
    pid_t launcher = launcher_pid();
    ASSERT_GT(launcher, 0);
    expect_clean_end(launcher);

    std::vector<ServerStart> s = starts();
    ASSERT_EQ(1u, s.size());
    std::vector<std::string> expected{c.server_path.empty() ? launcher_ + "server"
                                                            : c.server_path};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(expected, s[0].args);
  }
  // Nothing was given to a shell.
  EXPECT_FALSE(exists(scratch_.file("x")));
  EXPECT_EQ(std::string::npos, read_file(scratch_.file("out.txt")).find("Daemonizing"));
}

TEST_F(LauncherTest, DetachesOnlyWithTheDaemonFlagAtAnyPosition) {
  struct Case {
    int line;
    std::vector<std::string> args;
    bool daemon;
  };
  const Case cases[] = {
      {__LINE__, {"-D"}, true},
      {__LINE__, {"-x", "-D", "y"}, true},
      {__LINE__, {"a", "b", "-D"}, true},
      {__LINE__, {"-x", "-DD", "d"}, false},
  };
  install_server();
  const pid_t own_session = getsid(0);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    unlink((records_ + "/starts").c_str());
    unlink(scratch_.file("out.txt").c_str());
    set_plan({"hang"});
    pid_t started = launch({c.args});
    expect_quick_return(started);
    ASSERT_TRUE(wait_for_starts(1, true));
    ServerStart s = starts()[0];
    const pid_t launcher = s.parent;
    EXPECT_NE(started, launcher);
    EXPECT_TRUE(alive_child(launcher));

    std::vector<std::string> expected{launcher_ + "server"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(expected, s.args);
    EXPECT_EQ(pid_text(launcher), s.pid_file);
    if (c.daemon) {
      // A session of its own, and the launcher is not its leader, so it can
      // never gain a terminal again.
      EXPECT_NE(own_session, s.session);
      EXPECT_NE(launcher, s.session);
      // The server inherits no terminal and no free descriptor numbers.
      for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ("null", s.fd_kind[fd]) << "fd " << fd;
    } else {
      EXPECT_EQ(own_session, s.session);
    }

    ASSERT_EQ(0, kill(launcher, SIGTERM));
    expect_clean_end(launcher);
    // Printed once, before the first fork, however the output is buffered.
    EXPECT_EQ(c.daemon ? "Daemonizing...\n" : "", read_file(scratch_.file("out.txt")));
  }
}

// ---------------------------------------------------------------------------
// The end of the launcher.

TEST_F(LauncherTest, EndSignalStopsTheServerWithSigintThenSigkill) {
  struct Case {
    int line;
    int signal;
    std::string server;  // "hang" ends on SIGINT, "deaf" only on SIGKILL
  };
  const Case cases[] = {
      {__LINE__, SIGTERM, "hang"},
      {__LINE__, SIGTERM, "deaf"},
      {__LINE__, SIGINT, "deaf"},
      {__LINE__, SIGABRT, "hang"},
  };
  install_server();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    unlink((records_ + "/starts").c_str());
    set_plan({c.server});
    pid_t started = launch({{"-D"}});
    expect_quick_return(started);
    ASSERT_TRUE(wait_for_starts(1, true));
    ServerStart s = starts()[0];
    const pid_t launcher = s.parent;
    ASSERT_TRUE(exists(pid_file_));

    ASSERT_EQ(0, kill(launcher, c.signal));
    expect_clean_end(launcher);
    std::vector<ServerStart> after = starts();
    ASSERT_EQ(1u, after.size()) << "the server must not be started again";
    EXPECT_TRUE(after[0].got_sigint);
    // The launcher waited for its server: a deaf one can only have gone by
    // SIGKILL, and none is left to this process as an orphan.
    EXPECT_TRUE(gone(s.pid));
    EXPECT_FALSE(exists(pid_file_));
  }
}

// ---------------------------------------------------------------------------
// Trouble around the launcher.

TEST_F(LauncherTest, GoesOnWithoutAPidFileItCannotWrite) {
  struct Case {
    int line;
    std::string folder;
    mode_t mode;     // of the folder when the case creates it
    bool as_nobody;  // root writes anywhere, so a read-only folder needs a user
  };
  const Case cases[] = {
      {__LINE__, "missing", 0, false},
      {__LINE__, "readonly", 0555, true},
  };
  install_server();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    unlink((records_ + "/starts").c_str());
    const std::string folder = scratch_.file(c.folder);
    if (c.mode) {
      ASSERT_EQ(0, mkdir(folder.c_str(), c.mode));
      ASSERT_EQ(0, chmod(folder.c_str(), c.mode));
    }
    pid_file_ = folder + "/mediaserver.pid";
    set_plan({"exit 0", "exit 41"});
    LaunchOptions options;
    options.args = {"-D"};
    options.as_nobody = c.as_nobody;
    pid_t started = launch(options);
    expect_quick_return(started);
    pid_t launcher = launcher_pid();
    ASSERT_GT(launcher, 0);
    expect_clean_end(launcher);

    std::vector<ServerStart> s = starts();
    ASSERT_EQ(2u, s.size()) << "the watchdog must keep working without its pid file";
    for (const ServerStart &start : s) EXPECT_FALSE(start.has_pid_file);
    EXPECT_FALSE(exists(pid_file_));
  }
}

TEST_F(LauncherTest, MissingServerIsTriedAgainWithoutLosingThePidFile) {
  set_plan({});
  pid_t started = launch({{"-x"}});
  expect_quick_return(started);
  const std::string err = scratch_.file("err.txt");
  auto attempts = [&] {
    std::string text = read_file(err);
    size_t count = 0;
    for (size_t at = 0; (at = text.find("execve", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  ASSERT_TRUE(wait_for([&] { return attempts() >= 2; }, kStartBound)) << read_file(err);

  // A failed start must not take the launcher's pid file with it.
  ASSERT_TRUE(exists(pid_file_));
  const pid_t launcher = atoi(read_file(pid_file_).c_str());
  ASSERT_GT(launcher, 0);
  EXPECT_TRUE(alive_child(launcher));
  EXPECT_EQ(pid_text(launcher), read_file(pid_file_));

  ASSERT_EQ(0, kill(launcher, SIGTERM));
  expect_clean_end(launcher);
  EXPECT_FALSE(exists(pid_file_));
}

TEST_F(LauncherTest, WithoutAValidPauseOverrideTheNextStartWaitsFifteenSeconds) {
  struct Case {
    int line;
    std::string pause;  // empty: not set at all
  };
  const Case cases[] = {
      {__LINE__, ""},
      {__LINE__, "1x"},
  };
  install_server();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    unlink((records_ + "/starts").c_str());
    set_plan({"exit 0", "exit 0"});
    LaunchOptions options;
    options.args = {"-D"};
    options.pause = c.pause;
    timespec launched;
    clock_gettime(CLOCK_REALTIME, &launched);
    pid_t started = launch(options);
    expect_quick_return(started);
    pid_t launcher = launcher_pid();
    ASSERT_GT(launcher, 0);

    // A second start only fifteen seconds after the first, which came after
    // `launched`, however long this test is held up. The stand-in writes
    // its record as it starts, so the record's time is that of the last
    // start (file times may lag the clock by a tick).
    const auto check_starts = [&](int line) {
      const std::vector<ServerStart> now = starts();
      if (now.size() < 2) return;
      EXPECT_EQ(now.size(), 2u) << "line " << line;
      struct stat info;
      ASSERT_EQ(stat((records_ + "/starts").c_str(), &info), 0);
      const double apart = static_cast<double>(info.st_mtim.tv_sec - launched.tv_sec) +
                           static_cast<double>(info.st_mtim.tv_nsec - launched.tv_nsec) / 1e9;
      EXPECT_GE(apart, 14.95) << "line " << line;
    };
    // Once the first server has ended (a zombie until the launcher reaps
    // it, or gone), the launcher sleeps in its pause rather than waiting
    // for a second server.
    ASSERT_TRUE(wait_for([&] { return ended(starts()[0].pid); }, kStartBound)) << "the first server did not end";
    EXPECT_TRUE(wait_for([&] { return in_sleep_call(launcher); }, kStartBound)) << "the launcher does not pause";
    check_starts(__LINE__);
    EXPECT_TRUE(alive_child(launcher));

    ASSERT_EQ(0, kill(launcher, SIGTERM));
    expect_clean_end(launcher);
    check_starts(__LINE__);
    EXPECT_FALSE(exists(pid_file_));
  }
}

}  // namespace
