#pragma once

// Helpers of the MPEG parser tests, fuzz target and benchmark: a bit writer
// for hand-made headers, the walk of a transport stream file entered the way
// the parser's entry enters it, outside tools run with a time limit, and the
// properties of a scanned object.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db_object.h"
#include "mpeg_bit_reader.h"
#include "mpeg_ts_walk.h"
#include "scan_mpeg.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace zm_mpeg_test {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A bit reader over a copy of data. The bytes behind the copy hold 0xEE, as
// an earlier read leaves bytes in the shared buffer; the reader must show
// zeros there.
struct ReaderOverCopy {
  ReaderOverCopy(const uint8_t *data, size_t size) : bytes(data, data + size) {
    bytes.resize(size + 8, 0xEE);
    mpeg_bits_init(&reader, bytes.data(), static_cast<int32_t>(size), nullptr, 0);
  }
  explicit ReaderOverCopy(const Bytes &data) : ReaderOverCopy(data.data(), data.size()) {}
  Bytes bytes;
  mpeg_bit_reader reader;
};

// Writes bits most significant first, with the Exp-Golomb codes of H.264.
class BitWriter {
 public:
  BitWriter &put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bit(static_cast<int>((value >> i) & 1));
    return *this;
  }
  BitWriter &ue(uint32_t value) {
    uint64_t code = static_cast<uint64_t>(value) + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    put(0, length);
    return put(code, length + 1);
  }
  BitWriter &se(int32_t value) {
    return ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * int64_t(value)));
  }
  BitWriter &bytes(const std::vector<uint8_t> &data) {
    for (uint8_t b : data) put(b, 8);
    return *this;
  }
  // Ends the data with a stop bit and zero bits up to the byte boundary.
  BitWriter &trailing() {
    bit(1);
    while (count_ % 8) bit(0);
    return *this;
  }
  // Zero bits up to the byte boundary.
  BitWriter &align() {
    while (count_ % 8) bit(0);
    return *this;
  }
  const std::vector<uint8_t> &data() const { return data_; }

 private:
  void bit(int b) {
    if (count_ % 8 == 0) data_.push_back(0);
    if (b) data_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }
  std::vector<uint8_t> data_;
  int count_ = 0;
};

// Inserts emulation-prevention bytes: a 03 after every 00 00 that a byte of
// 03 or less follows.
inline std::vector<uint8_t> escape_nal(const std::vector<uint8_t> &rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Walks the transport stream at path as the parser's entry does: the first
// buffer read under the buffer lock, the file left open behind it. False
// when the file cannot be examined or opened or is empty.
inline bool walk_ts_file(const std::string &path, mpeg_stream_info *info, int64_t *duration_ms) {
  upnp_file_info st;
  if (upnp_file_stat(path.c_str(), &st) != 0 || st.size == 0) return false;
  upnp_file *file = upnp_file_open_read(path.c_str());
  if (!file) return false;
  {
    mpeg_buffer_guard guard;
    int32_t got = upnp_file_read_fully(file, mpeg_buffer(), MPEG_BUFFER_SIZE);
    *duration_ms = 0;
    mpeg_ts_walk(got < 0 ? 0 : got, st.size, file, info, duration_ms);
  }
  upnp_file_close(file);
  return true;
}

// A resource provider that answers every translation file: the settings
// store takes a language only with its translation, and the tests set
// languages that have none installed.
inline int any_translation(const char *name, uint32_t *size, char **buffer) {
  if (strncmp(name, "strings-", 8) != 0) return 0;
  static const char kText[] = {'|', 0, 'a', 0, '\n', 0};
  *buffer = static_cast<char *>(upnp_malloc_impl(sizeof kText));
  if (!*buffer) return 0;
  memcpy(*buffer, kText, sizeof kText);
  *size = sizeof kText;
  return 1;
}

// The value of a property as the object's getter gives it; "<null>" when the
// object lacks it.
inline std::string prop(db_object *object, int id) {
  return db_object_prop_exists(object, id) ? db_object_get_prop(object, id) : "<null>";
}

// A walk that a test runs through the timed call, and what it found. The
// walk's thread reads the first buffer and waits until the caller has given
// up; close_walked_file, the call's clean-up, makes every later read fail.
struct TimedWalk {
  upnp_file *file = nullptr;
  int64_t size = 0;
  mpeg_stream_info info{};
  int64_t duration = -1;
  bool walked = false;
};

inline void close_walked_file(void *argument) {
  auto *t = static_cast<TimedWalk *>(argument);
  upnp_file_close(t->file);
  t->file = nullptr;
}

inline bool tool_exists(const std::string &name) {
  for (const char *dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
    if (access((dir + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a program with its output in out_path (or discarded) and waits at
// most limit_seconds; the child is killed by its pid when it takes longer.
// Returns its exit status, or -1.
inline int run_program(const std::vector<std::string> &argv, const std::string &out_path = "",
                       int limit_seconds = 120) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int out = open(out_path.empty() ? "/dev/null" : out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null_in = open("/dev/null", O_RDONLY);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    int err = open("/dev/null", O_WRONLY);
    if (err >= 0) dup2(err, STDERR_FILENO);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zm_mpeg_test

#ifdef ZM_BINARY_DIR
namespace zm_mpeg_test {

// A folder for test media where the scanner walks (the scanner skips /tmp, so
// media never lives there), removed with its contents at the end.
class MediaDir {
 public:
  explicit MediaDir(const std::string &name)
      : path_(zm_test::media_base() + "/" + name + "." + std::to_string(getpid())) {
    run_program({"mkdir", "-p", path_});
  }
  ~MediaDir() { run_program({"rm", "-rf", path_}); }
  MediaDir(const MediaDir &) = delete;
  MediaDir &operator=(const MediaDir &) = delete;
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zm_mpeg_test
#endif
