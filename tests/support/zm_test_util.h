#pragma once

// Small helpers shared by the test suites: scratch folders and file contents.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zm_test {

// A folder under TMPDIR (or /tmp) that is removed with everything in it when
// the object goes away.
class ScratchDir {
 public:
  ScratchDir() : ScratchDir(default_base()) {}
  // A folder below base instead, which must exist. Media folders for the
  // scanner go below the build tree: the scanner skips /tmp.
  explicit ScratchDir(const std::string &base) {
    std::string pattern = base + "/zmtest.XXXXXX";
    char buffer[512];
    if (pattern.size() >= sizeof buffer) return;
    pattern.copy(buffer, sizeof buffer - 1);
    buffer[pattern.size()] = '\0';
    if (mkdtemp(buffer)) path_ = buffer;
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      std::string command = "rm -rf '" + path_ + "'";
      if (system(command.c_str()) != 0) {
      }
    }
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  static std::string default_base() {
    const char *base = getenv("TMPDIR");
    return base && *base ? base : "/tmp";
  }

  std::string path_;
};

// A JSON string of text (for the configuration files of the check
// scripts; the paths and titles they carry hold no control characters).
inline std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One word for the shell, single-quoted.
inline std::string shell_quote(const std::string &word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The folders whose paths the scanner never walks (its folder blacklist,
// matched as a prefix of the path); file_scanner_test keeps this list equal
// to the scanner's own.
inline const std::vector<std::string> &scanner_skipped_prefixes() {
  static const std::vector<std::string> prefixes = {
      "/proc",      "/dev",      "/sys",      "/lost+found", "/var/preserve",    "/var/cache",    "/var/db",
      "/var/local", "/var/tmp",  "/var/opt",  "/var/run",    "/var/nis",         "/var/lib",      "/var/spool",
      "/var/games", "/var/lock", "/var/log",  "/var/yp",     "/usr/etc",         "/usr/share",    "/usr/lib",
      "/usr/libexec", "/usr/local/share", "/bin", "/etc",     "/lib",             "/sbin",         "/srv",
      "/tmp",       "/boot",     "/opt",      "/Program files", "/Windows",      "/I386",         "/Drivers",
  };
  return prefixes;
}

// True when the scanner would walk a folder at this absolute path.
inline bool scanner_walks(const std::string &path) {
  for (const std::string &prefix : scanner_skipped_prefixes())
    if (path.compare(0, prefix.size(), prefix) == 0) return false;
  return true;
}

namespace detail {

// The folder of this process's media when the build folder is one that the
// scanner skips; removed with its contents when the process that made it
// ends (a forked child leaves it to its parent).
class MediaBase {
 public:
  MediaBase() : owner_(getpid()) {
    std::vector<std::string> homes;
    const char *cache = getenv("XDG_CACHE_HOME");
    if (cache && *cache == '/') homes.push_back(cache);
    const char *home = getenv("HOME");
    if (home && *home == '/') homes.push_back(std::string(home) + "/.cache");
    for (const std::string &base : homes) {
      if (!scanner_walks(base)) continue;
      std::string pattern = base + "/zavrelmedia-tests.XXXXXX";
      std::vector<char> buffer(pattern.begin(), pattern.end());
      buffer.push_back('\0');
      if (system(("mkdir -p " + shell_quote(base)).c_str()) == 0 && mkdtemp(buffer.data())) {
        path_ = buffer.data();
        break;
      }
    }
  }
  ~MediaBase() {
    if (path_.empty() || getpid() != owner_) return;
    if (system(("rm -rf " + shell_quote(path_)).c_str()) != 0) {
    }
  }
  MediaBase(const MediaBase &) = delete;
  MediaBase &operator=(const MediaBase &) = delete;
  const std::string &path() const { return path_; }

 private:
  pid_t owner_;
  std::string path_;
};

}  // namespace detail

#ifdef ZM_BINARY_DIR
// The folder below which tests make media for the scanner and the server,
// created when missing: "test-media" below the build folder when the
// scanner walks that, otherwise a folder of this process below the user's
// cache folder (XDG_CACHE_HOME or ~/.cache), removed when the process ends.
// A build folder under /tmp thus still gets its media scanned.
inline std::string media_base() {
  const std::string build = ZM_BINARY_DIR;
  if (scanner_walks(build)) {
    std::string base = build + "/test-media";
    mkdir(base.c_str(), 0755);
    return base;
  }
  static detail::MediaBase fallback;
  return fallback.path().empty() ? build + "/test-media" : fallback.path();
}
#endif

// The bounds that the tests give their waits suit a machine that runs one
// suite. Two suites side by side, each with twice as many jobs as the
// machine has cores, keep a process waiting several times as long, so the
// waits below stretch every bound by this factor: it costs nothing while
// the awaited condition comes, and only delays the report of one that never
// does.
constexpr int k_load_slack = 4;

// Waits up to seconds (stretched by k_load_slack) for done() to hold, in
// 10-ms steps; whether it holds.
inline bool wait_until(const std::function<bool()> &done, int seconds) {
  for (int i = 0; i < seconds * 100 * k_load_slack; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Joins the chunks of a chunked body; the text unchanged when it does not
// begin with a chunk. *whole (may be null) tells whether the last chunk
// came: a body cut short ends without it, after the chunks that came whole.
inline std::string dechunk(const std::string &body, bool *whole = nullptr) {
  std::string out;
  if (whole) *whole = false;
  size_t at = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    size_t line_end = body.find("\r\n", at);
    char *end = nullptr;
    unsigned long size = line_end == std::string::npos ? 0 : strtoul(body.c_str() + at, &end, 16);
    if (line_end == std::string::npos || end != body.c_str() + line_end) return at == 0 ? body : out;
    if (body.size() < line_end + 2 + size + 2 || body.compare(line_end + 2 + size, 2, "\r\n") != 0) return out;
    if (size == 0) {
      if (whole) *whole = true;
      return out;
    }
    out += body.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return out;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A settings file of ASCII text as the programs write it (UTF-16LE with a
// byte-order mark, or UTF-8), read as plain text with line feeds.
inline std::string read_ini_ascii(const std::string &path) {
  std::string raw = read_file(path), text;
  for (char c : raw)
    if (c != '\0' && c != '\r' && c != '\xFF' && c != '\xFE') text += c;
  return text;
}

inline bool exists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

inline bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// Where the distribution installs the media tools that tests make and probe
// their media with.
inline constexpr char k_ffmpeg[] = "/usr/bin/ffmpeg";
inline constexpr char k_ffprobe[] = "/usr/bin/ffprobe";

// Runs a command line of words (no shell expansion), its output discarded,
// ended after `seconds` (stretched by k_load_slack); true on exit status 0.
inline bool run_command(const std::vector<std::string> &argv, int seconds = 120) {
  std::string command = "timeout " + std::to_string(seconds * k_load_slack);
  for (const std::string &word : argv) command += " " + shell_quote(word);
  command += " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Standard output of a command line of words, at most limit bytes, ended
// after `seconds` (stretched by k_load_slack).
inline std::string command_output(const std::vector<std::string> &argv, size_t limit, int seconds = 120) {
  std::string command = "timeout " + std::to_string(seconds * k_load_slack);
  for (const std::string &word : argv) command += " " + shell_quote(word);
  FILE *child = popen(command.c_str(), "r");
  if (!child) return "";
  std::string out;
  char buffer[65536];
  size_t n;
  while (out.size() < limit && (n = fread(buffer, 1, sizeof buffer, child)) > 0) out.append(buffer, n);
  pclose(child);
  return out;
}

// A value in KiB of this process's status ("VmRSS", "VmHWM"), or -1 when
// unknown.
inline long status_kib(const char *name) {
  std::ifstream in("/proc/self/status");
  const std::string key = std::string(name) + ":";
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return atol(line.c_str() + key.size());
  return -1;
}

// A TCP connection to 127.0.0.1:port from 127.0.0.2, or -1. For a client
// that retries until a server listens on a fixed port: a connect from
// 127.0.0.1 to a port nothing listens on yet may be given that very port
// as its own, and the kernel then joins the socket to itself, which keeps
// the server from listening there.
inline int connect_loopback(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0 ||
      connect(s, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The resident memory of this process in KiB (VmRSS), or -1 when unknown.
inline long resident_kib() { return status_kib("VmRSS"); }

// True when the tests run under user-mode emulation: the cross build's tests
// under qemu-mipsel, whose emulator command sets ZM_UNDER_QEMU. A test that
// needs what the emulator cannot give skips there and says why, e.g.
//   if (zm_test::under_emulation()) GTEST_SKIP() << "qemu-user lacks ...";
inline bool under_emulation() {
  const char *flag = getenv("ZM_UNDER_QEMU");
  return flag && *flag && strcmp(flag, "0") != 0;
}

// The argument vector that starts a program of this build: the program
// alone, or in the cross build the emulator command in front of it, since
// there the kernel cannot start a target program by itself.
inline std::vector<std::string> program_command(const std::string &program) {
  std::vector<std::string> argv;
#ifdef ZM_TEST_EMULATOR
  std::istringstream words(ZM_TEST_EMULATOR);
  for (std::string word; words >> word;) argv.push_back(word);
#endif
  argv.push_back(program);
  return argv;
}

// Starts the command of words (the first a program's path, started as it
// is: no shell, no emulator) with env ("NAME=value" entries) put into its
// environment, its standard output and error in out_path: emptied first,
// or with append written at its end, so that a command whose children
// write there too never writes over them. Returns its pid (-1 when the
// fork failed); the child that cannot start ends with 127.
inline pid_t start_command(std::vector<std::string> words, const std::string &out_path, bool append = false,
                           const std::vector<std::string> &env = {}) {
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  // The environment is made before the fork, so that the child does
  // nothing but redirect and exec.
  std::vector<std::string> env_words = env;
  for (char **entry = environ; *entry; ++entry) {
    const char *equals = strchr(*entry, '=');
    const size_t name = equals ? static_cast<size_t>(equals - *entry) + 1 : strlen(*entry);
    bool replaced = false;
    for (const std::string &word : env) replaced = replaced || word.compare(0, name, *entry, name) == 0;
    if (!replaced) env_words.push_back(*entry);
  }
  std::vector<char *> envp;
  for (std::string &word : env_words) envp.push_back(&word[0]);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

// Starts a program of this build with args (through the emulator in the
// cross build), its standard output and error in out_path; returns its pid.
// Under the emulator the pid is the emulator's, which runs the program in
// its own process: signals and the exit status are the program's.
inline pid_t start_program(const std::string &program, const std::vector<std::string> &args,
                           const std::string &out_path) {
  std::vector<std::string> words = program_command(program);
  words.insert(words.end(), args.begin(), args.end());
  return start_command(words, out_path);
}

// The exit status of a child started by start_program, or -1 when it was
// still running after seconds (stretched by k_load_slack; it is then
// killed) or died by a signal.
inline int wait_status(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20 * k_load_slack; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(50000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Calls fn(pid, command name, state letter) for every child of parent
// that /proc lists.
template <typename Fn>
void for_each_child(pid_t parent, Fn fn) {
  DIR *proc = opendir("/proc");
  if (!proc) return;
  while (struct dirent *entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    int ppid = atoi(stat.c_str() + close + 4);
    if (ppid == parent) fn(pid, stat.substr(open + 1, close - open - 1), stat[close + 2]);
  }
  closedir(proc);
}

// The pid of a running child of parent whose command name is name (as the
// kernel keeps it: at most 15 characters); 0 for none. Zombies do not count.
inline pid_t child_named(pid_t parent, const std::string &name) {
  pid_t found = 0;
  for_each_child(parent, [&](pid_t pid, const std::string &command, char state) {
    if (command == name && state != 'Z') found = pid;
  });
  return found;
}

// The children of parent that ended and were not reaped (zombies).
inline std::vector<pid_t> zombie_children(pid_t parent) {
  std::vector<pid_t> found;
  for_each_child(parent, [&](pid_t pid, const std::string &, char state) {
    if (state == 'Z') found.push_back(pid);
  });
  return found;
}

#ifdef ZM_BINARY_DIR
// The bytes that a command of a media tool (an ffmpeg encode, an
// ImageMagick picture) writes into "{out}", made once per build tree and
// kept there: every test process that needs the same media would otherwise
// make it again, which on a loaded machine is most of what such tests do.
// extension (".mp3") ends the name the tool writes to, since the tools pick
// the format by it. Keyed by the command text; "" when the command fails.
// Safe across processes: a lock file orders them, and a result takes its
// name only once it is whole.
inline std::string made_once(const std::string &command, const std::string &extension) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : command + extension) hash = (hash ^ c) * 1099511628211ull;
  char key[17];
  snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
  const std::string dir = std::string(ZM_BINARY_DIR) + "/test-made";
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + key + extension;
  std::string bytes = read_file(path);
  if (!bytes.empty()) return bytes;
  const int lock = open((dir + "/" + key + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0 && flock(lock, LOCK_EX) != 0) {
  }
  bytes = read_file(path);
  if (bytes.empty()) {
    const std::string partial = dir + "/" + key + ".part" + extension;
    std::string line = command;
    for (size_t at = line.find("{out}"); at != std::string::npos; at = line.find("{out}", at))
      line.replace(at, 5, shell_quote(partial));
    unlink(partial.c_str());
    if (std::system((line + " >/dev/null 2>&1").c_str()) == 0) {
      bytes = read_file(partial);
      if (!bytes.empty() && rename(partial.c_str(), path.c_str()) != 0) bytes.clear();
    }
    unlink(partial.c_str());
  }
  if (lock >= 0) close(lock);
  return bytes;
}
#endif

// The kernel's id of the calling thread, for thread_sleeping.
inline pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The scheduling state letter of thread tid of this process ('R' running,
// 'S' asleep in the kernel, 'D' in an uninterruptible wait...), '?' when it
// cannot be read (the thread has ended).
inline char thread_state(pid_t tid) {
  const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// Waits (bounded) until thread tid sleeps in the kernel. A thread that
// announced the call it is about to make and then sleeps is blocked inside
// that call: a test that must know another thread waits (on a lock, in a
// receive, in a loop that polls a flag) looks for this instead of pausing
// for a while and hoping the thread got that far. False when the thread
// never slept or ended first; done() ends the wait early (the thread went
// past the call) and also gives false.
inline bool wait_thread_sleeping(pid_t tid, const std::function<bool()> &done = nullptr, int seconds = 120) {
  bool sleeping = false;
  wait_until(
      [&] {
        if (done && done()) return true;
        sleeping = thread_state(tid) == 'S';
        return sleeping;
      },
      seconds);
  return sleeping;
}

// Waits (bounded) until the clock's second has moved on from when, for
// checks on time stamps kept in whole seconds.
inline bool wait_next_second(time_t when) {
  return wait_until([when] { return time(nullptr) > when; }, 10);
}

// True once the file at path holds text, polled for at most seconds
// (stretched by k_load_slack).
inline bool wait_for_text(const std::string &path, const std::string &text, int seconds) {
  for (int i = 0; i < seconds * 20 * k_load_slack; ++i) {
    if (read_file(path).find(text) != std::string::npos) return true;
    usleep(50000);
  }
  return false;
}

}  // namespace zm_test
