// Feeds arbitrary bytes, written to a file, to the MPEG parser's entry: the
// program-stream walk with its pack, system-header and packet loops, the
// private-stream sub-streams and the jump to the tail of a large file. Every
// loop must end at the end of the data and the record must stay plausible.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "scan_mpeg.h"
#include "upnp_mem.h"

namespace {

std::string g_dir;
std::string g_path;

void remove_scratch() {
  unlink(g_path.c_str());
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

  // An odd last byte repeats the input past the whole-file limit, so that
  // the refills and the jump to the last bytes run too.
  FILE *file = fopen(g_path.c_str(), "wb");
  if (!file) return 0;
  size_t written = 0;
  do {
    written += fwrite(data, 1, size, file);
  } while (size > 0 && (data[size - 1] & 1) && written <= MPEG_PS_WHOLE_FILE_LIMIT + 65536);
  fclose(file);

  mpeg_stream_info info{};
  int64_t duration = 0;
  mpeg_get_metadata(g_path.c_str(), &duration, &info);
  if (info.kind < MPEG_KIND_NONE || info.kind > MPEG_KIND_TS_PROGRAMS) __builtin_trap();
  if (info.first_pack_offset < 0 || duration < 0) __builtin_trap();
  if (info.audio_streams < 0 || info.audio_streams > 63 || info.video_streams < 0 || info.video_streams > 31)
    __builtin_trap();
  return 0;
}
