// Feeds arbitrary bytes to the MP3 parser as a file (tags, frame search,
// ID3v1), to the frame-header decoder as a frame and to the content-type
// resolver as a text.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "db_object.h"
#include "scan_mp3.h"
#include "upnp_mem.h"

namespace {

// The parser reads through the file layer, so the input goes into an
// in-memory file that is reopened by its /proc name.
const char *input_path() {
  static char path[64];
  static bool ready = [] {
    upnp_mem_init();
    int fd = memfd_create("fuzz_mp3", 0);
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return fd >= 0;
  }();
  return ready ? path : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = input_path();
  if (!path) return 0;
  int fd = -1;
  sscanf(path, "/proc/self/fd/%d", &fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  db_object_release(mp3_create_object(path));

  int32_t bitrate, vbr, channels, rate;
  int64_t duration;
  mp3_get_frame_info(data, static_cast<int32_t>(size > 4096 ? 4096 : size), static_cast<int64_t>(size), &bitrate,
                     &duration, &vbr, &channels, &rate);

  std::string text(reinterpret_cast<const char *>(data), size);
  char *genre = id3_resolve_content_type(text.c_str());
  if (genre) upnp_free_impl(genre);
  return 0;
}
