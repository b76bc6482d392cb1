// Feeds arbitrary bytes to the AAC and AMR file parsers as a file (ID3 tag
// hand-over, frame search, ADTS header, probe, profile choice; magic
// numbers) and checks that an embedded cover lies inside the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "db_object.h"
#include "fuzz_media_file.h"
#include "scan_aac.h"
#include "scan_mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = fuzz_media_file::write(data, size);
  if (!path) return 0;
  mp4_media_info record;
  memset(&record, 0, sizeof record);
  aac_get_metadata(path, &record);
  if (record.art_length != 0 && static_cast<uint64_t>(record.art_offset) + record.art_length > size) abort();
  db_object_release(aac_create_object(path, &record));
  mp4_media_info_release(&record);
  amr_params amr = {0, 0, 0, 0};
  amr_get_params(path, &amr);
  db_object_release(amr_create_object(path, &amr));
  return 0;
}
