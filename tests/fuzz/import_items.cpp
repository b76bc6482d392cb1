// Feeds arbitrary bytes as an object file of the database folder to its
// reader: comment, separator and property heads with their lengths, records
// cut short at the end. No location is shared, so every record the reader
// builds is refused by the catalogue's gate after it was read.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "upnp_cds_db_import.h"
#include "upnp_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;
  int fd = memfd_create("import", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    std::atomic<int> running{1};
    upnp_cds_db_read_this_file(&running, path);
  }
  close(fd);
  return 0;
}
