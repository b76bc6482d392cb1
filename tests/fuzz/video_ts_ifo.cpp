// Feeds arbitrary bytes, written as a DVD folder's VIDEO_TS.IFO, to the IFO
// reader: every field must be read inside the file, and the item must hold
// a title and a resolution of the reader's form.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "db_object.h"
#include "scan_ifo.h"
#include "upnp_mem.h"

namespace {

std::string g_dir;
std::string g_path;

void remove_scratch() {
  unlink(g_path.c_str());
  rmdir((g_dir + "/Film/VIDEO_TS").c_str());
  rmdir((g_dir + "/Film").c_str());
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
    mkdir((g_dir + "/Film").c_str(), 0755);
    mkdir((g_dir + "/Film/VIDEO_TS").c_str(), 0755);
    g_path = g_dir + "/Film/VIDEO_TS/VIDEO_TS.IFO";
    atexit(remove_scratch);
    return true;
  }();
  (void)ready;

  FILE *file = fopen(g_path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);

  db_object *object = nullptr;
  video_ts_ifo_build_object(g_path.c_str(), &object);
  if (object) {
    if (size < static_cast<size_t>(IFO_VMGI_MAT_BYTES)) __builtin_trap();
    if (strcmp(db_object_get_prop(object, DB_PROP_DC_TITLE), "Film") != 0) __builtin_trap();
    if (strlen(db_object_get_prop(object, DB_PROP_RESOLUTION)) < 1) __builtin_trap();
    db_object_release(object);
  }
  return 0;
}
