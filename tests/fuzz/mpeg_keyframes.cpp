// Feeds arbitrary bytes, written to a file, to the key-frame index as a
// program or a transport stream (the first byte picks the kind and the
// video PID): every walk must end, and the index must hold whole entries
// in increasing picture order.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mpeg_keyframes.h"
#include "scan_mpeg.h"
#include "upnp_mem.h"

namespace {

std::string g_dir;
std::string g_path;
const char kSuffix[] = ".kfi";

void remove_scratch() {
  unlink(g_path.c_str());
  unlink((g_path + kSuffix).c_str());
  rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zmfuzz.XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) abort();
    g_dir = dir.data();
    g_path = g_dir + "/stream.mpg";
    atexit(remove_scratch);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;

  static const int32_t kKinds[] = {MPEG_KIND_PS1, MPEG_KIND_PS2, MPEG_KIND_TS, MPEG_KIND_TS_TIMESTAMPED};
  int32_t kind = kKinds[data[0] & 3];
  int32_t pid = 0x100 + (data[0] >> 2);
  FILE *file = fopen(g_path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data + 1, 1, size - 1, file);
  fclose(file);

  int64_t duration = 0;
  int32_t count = -1;
  findKeyFrames(g_path.c_str(), kind, MPEG_VIDEO_MPEG2, pid, &duration, kSuffix, &count);
  if (count < 0) __builtin_trap();
  FILE *index = fopen((g_path + kSuffix).c_str(), "rb");
  if (!index) return 0;
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, index)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(index);
  if (bytes.size() != static_cast<size_t>(count) * MPEG_KEYFRAME_ENTRY_SIZE) __builtin_trap();
  uint64_t previous = 0;
  for (size_t at = 0; at < bytes.size(); at += MPEG_KEYFRAME_ENTRY_SIZE) {
    uint64_t picture = 0;
    for (int i = 32; i < 40; ++i) picture = picture << 8 | bytes[at + i];
    if (picture <= previous || picture >= size) __builtin_trap();
    previous = picture;
  }
  return 0;
}
