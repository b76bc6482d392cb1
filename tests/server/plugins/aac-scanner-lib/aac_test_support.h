#pragma once

// Helpers shared by the AAC decoder tests, fuzz target and benchmark: a bit
// writer for hand-made streams, a raw data block walk over the element
// parsers, ADTS frame splitting and media made with ffmpeg.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "aac_dec.h"
#include "aac_dec_ics.h"

namespace aac_test {

// Writes bits most significant first.
class BitWriter {
 public:
  BitWriter &put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
      ++bits_;
    }
    return *this;
  }
  BitWriter &align() {
    while (bits_ % 8) put(0, 1);
    return *this;
  }
  BitWriter &bytes(const std::vector<uint8_t> &data) {
    for (uint8_t b : data) put(b, 8);
    return *this;
  }
  uint32_t bit_count() const { return bits_; }
  const std::vector<uint8_t> &data() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t bits_ = 0;
};

// A zero-filled state in a heap block of the size the library asks for.
class State {
 public:
  State() : block_(aac_dec_state_size() / sizeof(uint64_t) + 1) {
    io_ = aac_dec_io{};
    io_.sbr_enable = 1;
    aac_dec_init(&io_, get());
  }
  aac_dec_state *get() { return reinterpret_cast<aac_dec_state *>(block_.data()); }
  aac_dec_state *operator->() { return get(); }
  aac_dec_io *io() { return &io_; }
  // Points the state's reader at data.
  void read(const std::vector<uint8_t> &data) {
    aac_bits_init(&get()->bits, data.data(), static_cast<uint32_t>(data.size()));
  }

 private:
  std::vector<uint64_t> block_;
  aac_dec_io io_;
};

// Parses the elements of one raw data block from the state's reader up to
// END. Returns 0 at END, the first non-zero answer of an element, 40 for an
// element these tests do not expect (CCE, LFE) and 30 when the reader ran
// past its input.
inline int32_t walk_raw_data_block(aac_dec_state *state) {
  aac_bits *bits = &state->bits;
  for (int element = 0; element < 4096; ++element) {
    int32_t id = static_cast<int32_t>(aac_bits_read(bits, 3));
    int32_t rc = 0;
    switch (id) {
      case AAC_ID_SCE:
      case AAC_ID_CPE:
        rc = aac_ics_channel_element(id, bits, state);
        break;
      case AAC_ID_DSE:
        rc = aac_ics_dse(state->dse, bits);
        break;
      case AAC_ID_PCE: {
        aac_prog_config pce;
        rc = aac_dec_prog_config(state, &pce);
        break;
      }
      case AAC_ID_FIL:
        rc = aac_ics_fill(&state->sbr_elements, bits);
        break;
      case AAC_ID_END:
        return aac_bits_overrun(bits) ? 30 : 0;
      default:
        return 40;
    }
    if (rc != 0) return rc;
    if (aac_bits_overrun(bits)) return 30;
  }
  return 30;
}

// One ADTS frame of a file: where it starts and its header fields.
struct AdtsFrame {
  size_t offset;
  uint32_t length;
  bool protection_absent;
};

// Splits an ADTS stream at its frame lengths; stops at the first byte that
// is not a header.
inline std::vector<AdtsFrame> split_adts(const std::vector<uint8_t> &data) {
  std::vector<AdtsFrame> frames;
  size_t at = 0;
  while (at + 7 <= data.size() && data[at] == 0xFF && (data[at + 1] & 0xF0) == 0xF0) {
    uint32_t length = ((data[at + 3] & 3u) << 11) | (uint32_t{data[at + 4]} << 3) | (data[at + 5] >> 5);
    if (length < 7 || at + length > data.size()) break;
    frames.push_back({at, length, (data[at + 1] & 1) != 0});
    at += length;
  }
  return frames;
}

inline std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool have_program(const char *name) {
  const char *path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a program with an argument vector, its output discarded, and waits at
// most limit_s seconds (then kills it). True on exit status 0.
inline bool run(const std::vector<std::string> &args, int limit_s = 60) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 20) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 || waited_ms >= limit_s * 1000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Folder of the media these tests make, under the build tree.
inline std::string media_dir() {
  std::string dir = std::string(ZM_BINARY_DIR) + "/aac-media";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// Makes (once per build tree) a short stream with ffmpeg from a lavfi source
// and returns its path, or "" when ffmpeg is missing or fails. name must be
// unique per argument set; concurrent test processes each write a private
// file and rename it into place.
inline std::string ffmpeg_media(const std::string &name, const std::string &source,
                                const std::vector<std::string> &options) {
  std::string path = media_dir() + "/" + name;
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && info.st_size > 0) return path;
  if (!have_program("ffmpeg")) return "";
  std::string temporary = path + ".part" + std::to_string(getpid());
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", source};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(temporary);
  if (!run(args) || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return "";
  }
  return path;
}

// A lavfi source of seconds of audio at rate with clicks (for short
// windows), tones and some noise; the channels differ a little.
inline std::string test_signal(int rate, int channels, double seconds = 2.0) {
  std::string left = "0.25*sin(2*PI*440*t)+0.2*sin(2*PI*3150*t)*sin(2*PI*0.5*t)"
                     "+0.6*lt(mod(t\\,0.31)\\,0.004)*random(0)+0.03*random(1)";
  std::string right = "0.22*sin(2*PI*440*t+0.3)+0.2*sin(2*PI*5100*t)*lt(mod(t\\,0.5)\\,0.2)"
                      "+0.6*lt(mod(t\\,0.31)\\,0.004)*random(2)+0.05*random(3)";
  std::string exprs = channels == 1 ? left : left + "|" + right;
  char tail[96];
  std::snprintf(tail, sizeof tail, ":s=%d:d=%.2f", rate, seconds);
  return "aevalsrc=exprs=" + exprs + tail;
}

}  // namespace aac_test
