// Feeds arbitrary bytes to the picture readers as a file (JPEG marker walk
// with EXIF, thumbnail and XMP; PNG, BMP and TIFF headers) and to the APP1
// decoder as segment data.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "db_object.h"
#include "scan_jpeg.h"
#include "scan_picture.h"
#include "upnp_mem.h"

namespace {

const char *input_path(int *fd_out) {
  static char path[64];
  static int fd = -1;
  static bool ready = [] {
    upnp_mem_init();
    fd = memfd_create("fuzz_exif", 0);
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return fd >= 0;
  }();
  *fd_out = fd;
  return ready ? path : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd;
  const char *path = input_path(&fd);
  if (!path) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  db_object_release(jpg_create_object(path));
  db_object_release(png_create_object(path));
  db_object_release(bmp_create_object(path));
  uint32_t width = 0, height = 0;
  db_get_tiff_image_resolution(path, &width, &height);

  // The same bytes as an APP1 segment on its own, without a file behind it.
  exif_info main = {}, thumb = {};
  do_app1(data, static_cast<uint32_t>(size), 0, nullptr, &main, &thumb);
  exif_info_clear(&main);
  exif_info_clear(&thumb);
  return 0;
}
