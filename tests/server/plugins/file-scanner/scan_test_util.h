#pragma once

// Helpers of the parser tests: a media folder under the build tree (the
// scanner skips /tmp, and the parsers are tested on the same kind of folder
// they read), the Debian tools that make media, and what ffprobe and
// exiftool report about a file.

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db_object.h"
#include "zm_test_util.h"

namespace scan_test {

// A folder where the scanner walks (zm_test::media_base), removed with its
// contents at the end.
class MediaDir {
 public:
  MediaDir() {
    std::string base = zm_test::media_base();
    std::string pattern = base + "/scanXXXXXX";
    char buffer[1024];
    snprintf(buffer, sizeof buffer, "%s", pattern.c_str());
    if (mkdtemp(buffer)) path_ = buffer;
  }
  ~MediaDir() {
    if (path_.empty()) return;
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) {
    }
  }
  MediaDir(const MediaDir &) = delete;
  MediaDir &operator=(const MediaDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Creates a subfolder and returns its path.
  std::string folder(const std::string &name) const {
    std::string p = file(name);
    mkdir(p.c_str(), 0777);
    return p;
  }

 private:
  std::string path_;
};

inline bool tool_present(const char *path) { return access(path, X_OK) == 0; }

// Runs a shell command of the test's own making; its standard output, or
// nullopt-like empty text with ok false when it failed.
inline bool run(const std::string &command, std::string *output = nullptr) {
  FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (output) *output = text;
  return status == 0;
}

// "key=value" lines into a map (the first value of a key wins).
inline std::map<std::string, std::string> parse_key_values(const std::string &text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return values;
}

// What ffprobe reports: duration, bit_rate (stream), channels, sample_rate
// and the tags as "TAG:title" and so on.
inline std::map<std::string, std::string> ffprobe(const std::string &path) {
  std::string out;
  run("/usr/bin/ffprobe -v error -select_streams a:0 -show_entries "
      "format=duration:format_tags:stream=channels,sample_rate,bit_rate -of default=noprint_wrappers=1 '" +
          path + "'",
      &out);
  return parse_key_values(out);
}

// What soxi reports: channels ("c"), sampling rate ("r"), bits ("b") and
// duration in seconds ("D"), one run per value.
inline std::map<std::string, std::string> soxi(const std::string &path) {
  std::map<std::string, std::string> values;
  for (const char *key : {"c", "r", "b", "D"}) {
    std::string out;
    if (!run("/usr/bin/soxi -" + std::string(key) + " '" + path + "'", &out)) continue;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    values[key] = out;
  }
  return values;
}

// Seconds of a duration text "H:MM:SS" or "H:MM:SS.mmm"; -1 when it is none.
inline double duration_seconds(const std::string &text) {
  int h = 0, m = 0;
  double s = 0;
  if (sscanf(text.c_str(), "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600.0 + m * 60.0 + s;
}

// What exiftool reports about each of the files, numeric values, as
// "Tag=value", in one run (the tool starts slowly).
inline std::vector<std::map<std::string, std::string>> exiftool(const std::vector<std::string> &paths) {
  std::string command = "/usr/bin/exiftool -n -S -f -ImageWidth -ImageHeight -Orientation -DateTimeOriginal -Title";
  for (const std::string &path : paths) command += " '" + path + "'";
  std::string out;
  run(command, &out);
  std::vector<std::map<std::string, std::string>> all(paths.size());
  size_t index = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 9, "======== ") == 0) {
      for (size_t i = 0; i < paths.size(); ++i)
        if (line.substr(9) == paths[i]) index = i;
      continue;
    }
    size_t colon = line.find(": ");
    if (colon != std::string::npos && index < all.size())
      all[index].emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  return all;
}

inline void write_bytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const std::string &path, int64_t offset, int64_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::string bytes(static_cast<size_t>(length), '\0');
  in.read(&bytes[0], length);
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// The value of a property as the object holds it; "-" when absent (the
// getter's class fallbacks are not wanted here).
inline std::string prop(const db_object *object, int id) {
  if (!db_object_prop_exists(object, id)) return "-";
  const char *value = db_object_get_prop(object, id);
  return value ? value : "-";
}

// Property ids with the values expected of them ("-": absent).
using ExpectedProps = std::vector<std::pair<int, std::string>>;

// Expects each property of expected in object, naming the property that
// differs.
inline void expect_props(const db_object *object, const ExpectedProps &expected) {
  for (const auto &[id, value] : expected) EXPECT_EQ(prop(object, id), value) << "property " << id;
}

// Owns an object for the length of a test.
struct ObjectHolder {
  db_object *object;
  explicit ObjectHolder(db_object *o) : object(o) {}
  ~ObjectHolder() { db_object_release(object); }
  ObjectHolder(const ObjectHolder &) = delete;
  ObjectHolder &operator=(const ObjectHolder &) = delete;
};

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

inline std::string le16(uint32_t v) {
  std::string s(2, '\0');
  s[0] = static_cast<char>(v);
  s[1] = static_cast<char>(v >> 8);
  return s;
}

inline std::string be16(uint32_t v) {
  std::string s(2, '\0');
  s[0] = static_cast<char>(v >> 8);
  s[1] = static_cast<char>(v);
  return s;
}

// The three low bytes of v, most significant first.
inline std::string be24(uint32_t v) { return be32(v).substr(1); }

// v in four bytes of seven bits each, most significant first, as an ID3v2
// tag gives its size: no byte then has its high bit set.
inline std::string syncsafe(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 7) s[i] = static_cast<char>(v & 0x7F);
  return s;
}

}  // namespace scan_test
