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
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "aac_dec.h"
#include "aac_dec_ics.h"
#include "aac_sbr.h"
#include "zm_test_util.h"

namespace aac_test {

// Test cases print as their source line in test names and failures. The
// printer finds this through the namespace of the case struct, so a file
// whose cases live in its anonymous namespace names it there with
// `using aac_test::operator<<;`.
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.line, os) {
  return os << "line " << c.line;
}

// Writes bits most significant first.
class BitWriter {
 public:
  BitWriter &put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if (i < 32 && ((value >> i) & 1u)) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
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
  // Appends another writer's bits.
  BitWriter &append(const BitWriter &other) {
    for (uint32_t i = 0; i < other.bits_; ++i) put(other.bit(i), 1);
    return *this;
  }
  uint32_t bit(uint32_t i) const { return (bytes_[i / 8] >> (7 - i % 8)) & 1u; }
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

// Folder of the media these tests make, where the scanner walks.
inline std::string media_dir() {
  std::string dir = zm_test::media_base() + "/aac-media";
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

// ---- HE-AAC vectors ----
//
// No HE-AAC encoder is at hand, so SBR payloads are written here from the
// syntax and put into LC frames. The header is chosen so that every envelope
// and noise value is a plain number: at 48000 Hz output, bs_start_freq 8 and
// bs_stop_freq 14 give k0 16 and k2 32, eight bands per octave give a master
// table of 8 bands, and crossover band 7 leaves one high-resolution band, so
// one low-resolution band and one noise band.

// Writes the bits of a tree's leaf value (depth first).
inline bool put_tree_value(BitWriter &w, const aac_tree &tree, int32_t value, int32_t node = 0,
                           std::vector<int> *path = nullptr) {
  std::vector<int> local;
  if (!path) path = &local;
  for (int bit = 0; bit < 2; ++bit) {
    int32_t entry = tree.nodes[node][bit];
    path->push_back(bit);
    if (entry < 0 ? entry + 64 == value : put_tree_value(w, tree, value, entry, path)) {
      if (path == &local)
        for (int b : local) w.put(static_cast<uint32_t>(b), 1);
      return true;
    }
    path->pop_back();
  }
  return false;
}

struct SbrVector {
  bool pair = false;      // CPE data (the frame's channel element is a CPE)
  bool coupling = false;  // coupled stereo: one grid for both channels
  bool ps = false;        // a PS extension after single channel data
  int iid_mode = 0;       // of the PS header
  int ps_envelopes = 1;   // num_env_idx of a fixed PS frame
  bool crc = false;       // EXT_SBR_DATA_CRC
  bool wrong_crc = false;
  bool header = true;     // bs_header_flag
};

inline void put_sbr_header(BitWriter &w) {
  w.put(0, 1).put(8, 4).put(14, 4).put(7, 3).put(0, 2);  // amp_res, start, stop, xover, reserved
  w.put(1, 1).put(0, 1);                                 // extra 1 only
  w.put(3, 2).put(0, 1).put(0, 2);                       // 8 bands per octave, no warp, one noise band
}

// One FIXFIX envelope of low resolution, coded along frequency.
inline void put_sbr_grid(BitWriter &w) { w.put(0, 2).put(0, 2).put(0, 1); }

// ps_data with one fixed envelope of zero IID and ICC deltas, or a header of
// another IID mode whose data the parser skips.
inline BitWriter ps_data(const SbrVector &v) {
  BitWriter ps;
  ps.put(1, 1).put(1, 1).put(static_cast<uint32_t>(v.iid_mode), 3).put(1, 1).put(0, 3).put(0, 1);
  ps.put(0, 1).put(static_cast<uint32_t>(v.ps_envelopes), 2);
  const int envelopes[4] = {0, 1, 2, 4};
  int bins = v.iid_mode % 3 == 0 ? 10 : v.iid_mode % 3 == 1 ? 20 : 34;
  if (v.iid_mode <= 2) {
    for (int e = 0; e < envelopes[v.ps_envelopes]; ++e) {
      ps.put(0, 1);
      for (int b = 0; b < bins; ++b) put_tree_value(ps, aac_tree{aac_ps_iid_default_f, 28}, 0);
    }
    for (int e = 0; e < envelopes[v.ps_envelopes]; ++e) {
      ps.put(0, 1);
      for (int b = 0; b < 10; ++b) put_tree_value(ps, aac_tree{aac_ps_icc_f, 14}, 0);
    }
  } else {
    ps.put(0x5A5A, 16);  // data of a mode the parser does not decode
  }
  return ps;
}

// The SBR data after the extension type (and CRC): header and frame data.
inline BitWriter sbr_data(const SbrVector &v) {
  BitWriter w;
  w.put(v.header ? 1 : 0, 1);
  if (v.header) put_sbr_header(w);
  if (!v.pair) {
    w.put(0, 1);
    put_sbr_grid(w);
    w.put(0, 1).put(0, 1);  // dtdf
    w.put(0, 2);            // invf
    w.put(40, 7);           // envelope: one plain 7-bit value
    w.put(10, 5);           // noise: one plain 5-bit value
    w.put(0, 1);            // no added harmonics
    if (!v.ps) {
      w.put(0, 1);
    } else {
      BitWriter ps = ps_data(v);
      uint32_t size = (2 + ps.bit_count() + 7) / 8;
      w.put(1, 1);
      if (size < 15)
        w.put(size, 4);
      else
        w.put(15, 4).put(size - 15, 8);
      w.put(2, 2).append(ps);
      for (uint32_t i = 2 + ps.bit_count(); i < size * 8; ++i) w.put(0, 1);
    }
  } else if (v.coupling) {
    w.put(0, 1).put(1, 1);
    put_sbr_grid(w);
    w.put(0, 2).put(0, 2);  // dtdf of both
    w.put(0, 2);            // one invf
    w.put(40, 7).put(10, 5);
    w.put(12, 6).put(6, 5);  // balance: 6-bit envelope, 5-bit noise
    w.put(0, 2).put(0, 1);
  } else {
    w.put(0, 1).put(0, 1);
    put_sbr_grid(w);
    put_sbr_grid(w);
    w.put(0, 4).put(0, 4);
    w.put(40, 7).put(44, 7).put(10, 5).put(11, 5);
    w.put(0, 2).put(0, 1);
  }
  return w;
}

// A fill element (id included) carrying the SBR payload.
inline void put_sbr_fill(BitWriter &w, const SbrVector &v) {
  BitWriter data = sbr_data(v);
  uint32_t head = v.crc ? 10 : 0;
  uint32_t count = (4 + head + data.bit_count() + 7) / 8;
  while (data.bit_count() + head + 4 < count * 8) data.put(0, 1);
  w.put(AAC_ID_FIL, 3);
  if (count < 15)
    w.put(count, 4);
  else
    w.put(15, 4).put(count - 14, 8);
  w.put(v.crc ? AAC_EXT_SBR_DATA_CRC : AAC_EXT_SBR_DATA, 4);
  if (v.crc) {
    uint32_t crc = 0;
    for (uint32_t i = 0; i < data.bit_count(); ++i) crc = aac_sbr_crc(crc, data.bit(i), 1);
    w.put(v.wrong_crc ? crc ^ 1u : crc, 10);
  }
  w.append(data);
}

// Puts an SBR fill element before END in every frame of an ADTS stream
// (protection absent) and fixes the frame lengths. Empty when a frame does
// not parse.
inline std::vector<uint8_t> add_sbr(const std::vector<uint8_t> &adts, const SbrVector &v) {
  std::vector<uint8_t> out;
  State state;
  state.read(adts);
  uint32_t pattern = 0;
  int32_t lock = 0;
  if (aac_dec_adts_header(state.get(), &pattern, &lock, 3) != 0) return {};
  for (const AdtsFrame &frame : split_adts(adts)) {
    if (!frame.protection_absent) return {};
    aac_bits_init(&state->bits, adts.data() + frame.offset, frame.length);
    aac_bits_skip(&state->bits, 56);
    if (walk_raw_data_block(state.get()) != 0) return {};
    uint32_t end = state->bits.position - 3;
    ++state->frame_count;
    BitWriter w;
    for (uint32_t i = 56; i < end; ++i) w.put((adts[frame.offset + i / 8] >> (7 - i % 8)) & 1u, 1);
    put_sbr_fill(w, v);
    w.put(AAC_ID_END, 3).align();
    uint32_t length = 7 + static_cast<uint32_t>(w.data().size());
    std::vector<uint8_t> header(adts.begin() + frame.offset, adts.begin() + frame.offset + 7);
    header[3] = static_cast<uint8_t>((header[3] & 0xFC) | ((length >> 11) & 3));
    header[4] = static_cast<uint8_t>(length >> 3);
    header[5] = static_cast<uint8_t>((header[5] & 0x1F) | ((length & 7) << 5));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), w.data().begin(), w.data().end());
  }
  return out;
}

// Runs a program and returns what it wrote on standard output (at most
// limit_s seconds; empty on failure).
inline std::string capture(const std::vector<std::string> &args, int limit_s = 60) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(fds[1], STDOUT_FILENO);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDERR_FILENO);
    }
    close(fds[0]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  int status = 0;
  bool done = false;
  for (int waited_ms = 0; !done; waited_ms += 10) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
      done = true;
    } else if (ended < 0 || waited_ms >= limit_s * 1000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      out.clear();
      done = true;
    } else {
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  close(fds[0]);
  return out;
}

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace aac_test
