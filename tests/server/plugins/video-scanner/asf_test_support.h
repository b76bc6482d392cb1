#pragma once

// Helpers of the ASF tests: a writer of ASF objects for hand-built headers
// and index objects, outside tools run with a time limit, and a media
// folder under the build tree.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scan_asf.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace asf_test {

typedef std::vector<uint8_t> bytes;

inline void put(bytes &out, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline bytes u16(uint16_t v) { bytes b; put(b, v, 2); return b; }
inline bytes u32(uint32_t v) { bytes b; put(b, v, 4); return b; }
inline bytes u64(uint64_t v) { bytes b; put(b, v, 8); return b; }
inline bytes guid(const asf_guid &g) { return bytes(g.bytes, g.bytes + 16); }
inline bytes zeros(size_t n) { return bytes(n, 0); }

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// ASCII as UTF-16LE, with the terminating zero unit when asked.
inline bytes utf16(const std::string &text, bool terminated = true) {
  bytes out;
  for (char c : text) put(out, static_cast<uint8_t>(c), 2);
  if (terminated) put(out, 0, 2);
  return out;
}

// An object: GUID, 64-bit size with the 24-byte head, body.
inline bytes object(const asf_guid &id, const bytes &body) {
  return cat({guid(id), u64(body.size() + 24), body});
}

struct file_properties_fields {
  uint64_t play_duration;  // 100 ns
  uint64_t preroll;        // ms
  uint32_t flags;          // 2: seekable; 1: broadcast
  uint64_t packets;
  uint32_t packet_size;
};

inline bytes file_properties(const file_properties_fields &f) {
  return object(ASF_FILE_PROPERTIES_OBJECT,
                cat({zeros(16), u64(0), u64(0), u64(f.packets), u64(f.play_duration), u64(f.play_duration),
                     u64(f.preroll), u32(f.flags), u32(f.packet_size), u32(f.packet_size), u32(0)}));
}

inline bytes waveformatex(uint16_t channels, uint32_t rate, uint32_t bytes_per_second) {
  return cat({u16(0x161), u16(channels), u32(rate), u32(bytes_per_second), u16(0), u16(16), u16(0)});
}

inline bytes video_format(uint32_t width, uint32_t height) {
  return cat({u32(width), u32(height), bytes{2}, u16(40), zeros(40)});
}

constexpr uint16_t k_encrypted = 0x8000;

inline bytes stream_properties_body(const asf_guid &type, uint16_t flags, const bytes &format) {
  return cat({guid(type), zeros(16), u64(0), u32(static_cast<uint32_t>(format.size())), u32(0), u16(flags), u32(0),
              format});
}

inline bytes stream_properties(const asf_guid &type, uint16_t flags, const bytes &format) {
  return object(ASF_STREAM_PROPERTIES_OBJECT, stream_properties_body(type, flags, format));
}

inline bytes audio_stream(uint16_t number, uint16_t channels, uint32_t rate, uint32_t bytes_per_second,
                          uint16_t extra_flags = 0) {
  return stream_properties(ASF_AUDIO_MEDIA, number | extra_flags, waveformatex(channels, rate, bytes_per_second));
}

inline bytes video_stream(uint16_t number, uint32_t width, uint32_t height) {
  return stream_properties(ASF_VIDEO_MEDIA, number, video_format(width, height));
}

// Texts of the content description; an empty text has length 0.
inline bytes content_description(const std::string &title, const std::string &author,
                                 const std::string &copyright = "", const std::string &description = "") {
  bytes texts[4] = {title.empty() ? bytes() : utf16(title), author.empty() ? bytes() : utf16(author),
                    copyright.empty() ? bytes() : utf16(copyright),
                    description.empty() ? bytes() : utf16(description)};
  bytes body;
  for (const bytes &t : texts) put(body, t.size(), 2);
  put(body, 0, 2);
  for (const bytes &t : texts) body.insert(body.end(), t.begin(), t.end());
  return object(ASF_CONTENT_DESCRIPTION_OBJECT, body);
}

struct descriptor {
  std::string name;
  uint16_t type;
  bytes value;
};

inline descriptor text_attribute(const std::string &name, const std::string &text) {
  return {name, 0, utf16(text)};
}
inline descriptor dword_attribute(const std::string &name, uint32_t value) { return {name, 3, u32(value)}; }

inline bytes extended_content_description(const std::vector<descriptor> &descriptors) {
  bytes body = u16(static_cast<uint16_t>(descriptors.size()));
  for (const descriptor &d : descriptors) {
    bytes name = utf16(d.name);
    body = cat({body, u16(static_cast<uint16_t>(name.size())), name, u16(d.type),
                u16(static_cast<uint16_t>(d.value.size())), d.value});
  }
  return object(ASF_EXTENDED_CONTENT_DESCRIPTION_OBJECT, body);
}

// The value of "WM/Picture": type, data length, MIME type, description,
// data. declared_length is what the value claims for the data.
inline bytes wm_picture(const bytes &data, uint32_t declared_length) {
  return cat({bytes{3}, u32(declared_length), utf16("image/jpeg"), utf16("cover"), data});
}

// A metadata library object with one byte-array record.
inline bytes metadata_library_record(const std::string &name, const bytes &value) {
  bytes n = utf16(name);
  return object(ASF_METADATA_LIBRARY_OBJECT, cat({u16(1), u16(0), u16(0), u16(static_cast<uint16_t>(n.size())),
                                                  u16(1), u32(static_cast<uint32_t>(value.size())), n, value}));
}

struct extended_stream_fields {
  uint16_t stream;
  uint32_t data_bitrate;
  uint64_t time_per_frame;  // 100 ns
  bytes nested;             // a stream properties object carried inside, or nothing
};

inline bytes extended_stream_properties(const extended_stream_fields &f) {
  // start, end time; data bitrate, buffer size, fullness; alternates;
  // maximum object size, flags; stream number, language; time per frame;
  // one stream name; no payload extension system.
  return object(ASF_EXTENDED_STREAM_PROPERTIES_OBJECT,
                cat({u64(0), u64(0), u32(f.data_bitrate), u32(0), u32(0), u32(0), u32(0), u32(0), u32(0), u32(0),
                     u16(f.stream), u16(0), u64(f.time_per_frame), u16(1), u16(0), u16(0),
                     u16(static_cast<uint16_t>(utf16("s").size())), utf16("s"), f.nested}));
}

inline bytes header_extension(const std::vector<bytes> &objects, const asf_guid &reserved = ASF_RESERVED_1) {
  bytes data;
  for (const bytes &o : objects) data.insert(data.end(), o.begin(), o.end());
  return object(ASF_HEADER_EXTENSION_OBJECT,
                cat({guid(reserved), u16(6), u32(static_cast<uint32_t>(data.size())), data}));
}

inline bytes stream_bitrates(const std::vector<std::pair<uint16_t, uint32_t>> &records) {
  bytes body = u16(static_cast<uint16_t>(records.size()));
  for (const auto &r : records) body = cat({body, u16(r.first), u32(r.second)});
  return object(ASF_STREAM_BITRATE_PROPERTIES_OBJECT, body);
}

// The header object with its objects, then the data object's 50-byte head
// and packets of zero bytes.
inline bytes header(const std::vector<bytes> &objects, uint32_t packets = 0, uint32_t packet_size = 0) {
  bytes body = cat({u32(static_cast<uint32_t>(objects.size())), bytes{1, 2}});
  for (const bytes &o : objects) body.insert(body.end(), o.begin(), o.end());
  uint64_t data_size = 50 + static_cast<uint64_t>(packets) * packet_size;
  return cat({guid(ASF_HEADER_OBJECT), u64(body.size() + 24), body, guid(ASF_DATA_OBJECT), u64(data_size),
              zeros(16), u64(packets), bytes{1, 1}, zeros(static_cast<size_t>(packets) * packet_size)});
}

inline bytes simple_index(uint64_t interval, const std::vector<uint32_t> &packets) {
  bytes body = cat({zeros(16), u64(interval), u32(1), u32(static_cast<uint32_t>(packets.size()))});
  for (uint32_t p : packets) body = cat({body, u32(p), u16(1)});
  return object(ASF_SIMPLE_INDEX_OBJECT, body);
}

// An index object with one block; specifiers and blocks give the counts
// the object claims (the body always carries one specifier).
inline bytes index_object(uint32_t interval_ms, uint16_t specifiers, uint32_t blocks, uint64_t block_position,
                          const std::vector<uint32_t> &offsets, uint32_t claimed_entries = 0) {
  bytes body = cat({u32(interval_ms), u16(specifiers), u32(blocks), u16(1), u16(3),
                    u32(claimed_entries ? claimed_entries : static_cast<uint32_t>(offsets.size())),
                    u64(block_position)});
  for (uint32_t o : offsets) body = cat({body, u32(o)});
  return object(ASF_INDEX_OBJECT, body);
}

inline void write(const std::string &path, const bytes &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// ---- Outside tools ----

inline bool tool_exists(const std::string &name) {
  for (const char *dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
    if (access((dir + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a program with its standard output in out_path (or discarded) and
// waits at most limit_seconds; a child that takes longer is killed by its
// pid. Returns its exit status, or -1.
inline int run(const std::vector<std::string> &argv, const std::string &out_path = "", int limit_seconds = 120) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int out = open(out_path.empty() ? "/dev/null" : out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    int err = open("/dev/null", O_WRONLY);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    if (in >= 0) dup2(in, STDIN_FILENO);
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

// The "key=value" lines ffprobe prints for the entries asked for (format
// and tag keys as ffprobe names them, "TAG:" dropped), or an empty map.
inline std::map<std::string, std::string> ffprobe(const std::string &path, const std::string &entries,
                                                  const std::string &out_path) {
  std::map<std::string, std::string> values;
  if (run({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=noprint_wrappers=1", path},
          out_path, 60) != 0)
    return values;
  std::ifstream in(out_path);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    if (key.compare(0, 4, "TAG:") == 0) key = key.substr(4);
    values.emplace(key, line.substr(eq + 1));
  }
  return values;
}

}  // namespace asf_test

#ifdef ZM_BINARY_DIR
namespace asf_test {

// A folder for test media where the scanner walks (the scanner skips /tmp, so
// media never lives there), removed with its contents at the end.
class MediaDir {
 public:
  explicit MediaDir(const std::string &name)
      : path_(zm_test::media_base() + "/" + name + "." + std::to_string(getpid())) {
    run({"mkdir", "-p", path_});
  }
  ~MediaDir() { run({"rm", "-rf", path_}); }
  MediaDir(const MediaDir &) = delete;
  MediaDir &operator=(const MediaDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file properties of a seekable file of 20.015 s with a preroll of
// 3.1 s, packets of 3200 bytes.
const file_properties_fields k_seekable = {231150000, 3100, 2, 0, 3200};

// Tests on hand-built files in one media folder, with the memory check.
class HandBuiltFileTest : public zm_test::MemCheckedTest {
 protected:
  static void SetUpTestSuite() { media_ = new MediaDir("asf"); }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  std::string write_file(const std::string &name, const bytes &data) {
    std::string path = media_->file(name);
    write(path, data);
    return path;
  }
  static inline MediaDir *media_ = nullptr;
};

}  // namespace asf_test
#endif
