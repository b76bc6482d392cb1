#pragma once

// Small helpers shared by the test suites: scratch folders and file contents.

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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

inline bool exists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

inline bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// One word for the shell, single-quoted.
inline std::string shell_quote(const std::string &word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line of words (no shell expansion), its output discarded,
// ended after `seconds`; true on exit status 0.
inline bool run_command(const std::vector<std::string> &argv, int seconds = 120) {
  std::string command = "timeout " + std::to_string(seconds);
  for (const std::string &word : argv) command += " " + shell_quote(word);
  command += " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Standard output of a command line of words, at most limit bytes, ended
// after `seconds`.
inline std::string command_output(const std::vector<std::string> &argv, size_t limit, int seconds = 120) {
  std::string command = "timeout " + std::to_string(seconds);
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

// The resident memory of this process in KiB (VmRSS), or -1 when unknown.
inline long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
  return -1;
}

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

}  // namespace zm_test
