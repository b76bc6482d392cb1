// Feeds arbitrary bytes to the AIFF chunk walk as a file and builds the
// catalogue item from what it finds.

#include <cstddef>
#include <cstdint>

#include "db_object.h"
#include "fuzz_media_file.h"
#include "scan_aiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = fuzz_media_file::write(data, size);
  if (!path) return 0;
  aiff_metadata record = {};
  aiff_get_metadata(path, &record);
  db_object_release(aiff_create_object(path, &record));
  aiff_metadata_release(&record);
  return 0;
}
