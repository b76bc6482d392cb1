// Feeds arbitrary bytes, written to a file, to the MPEG fragment scanner:
// every search and skip must end inside the file, and the fragment list
// must cover the file from its first fragment to its size.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mpeg_frag_scan.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

std::string g_dir;
std::string g_path;

void remove_scratch() {
  unlink(g_path.c_str());
  unlink((g_dir + "/scan.log").c_str());
  unlink((g_dir + "/log.txt").c_str());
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
    g_path = g_dir + "/stream.vob";
    // The trace goes beside the log.
    upnp_log_init((g_dir + "/log.txt").c_str());
    atexit(remove_scratch);
    return true;
  }();
  (void)ready;

  FILE *file = fopen(g_path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  // The trace would grow with every run.
  unlink((g_dir + "/scan.log").c_str());

  MpegFrag *list = nullptr;
  if (!MpegScanFrags(g_path.c_str(), &list)) {
    if (size != 0 || list) __builtin_trap();
    return 0;
  }
  if (!list) __builtin_trap();
  const MpegFrag *last = list;
  while (last->next) last = last->next;
  if (last->end != static_cast<int64_t>(size) || list->start != 0) __builtin_trap();
  MpegPrintFrags(list);
  MpegFreeFrags(list);
  return 0;
}
