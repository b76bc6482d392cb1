#pragma once

// Shared by the targets of parsers that read files rather than buffers: the
// input goes into an in-memory file that the parser opens by its /proc
// name, rewritten for every input.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "upnp_mem.h"

namespace fuzz_media_file {

// Returns the path of the file holding the input, or null when the file
// cannot be made or written.
inline const char *write(const uint8_t *data, size_t size) {
  static char path[64];
  static int fd = [] {
    upnp_mem_init();
    int made = memfd_create("fuzz_media", 0);
    snprintf(path, sizeof path, "/proc/self/fd/%d", made);
    return made;
  }();
  if (fd < 0) return nullptr;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return nullptr;
  return path;
}

}  // namespace fuzz_media_file
