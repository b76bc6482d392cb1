// Feeds arbitrary bytes to the Ogg Vorbis and FLAC reader as a file (Ogg
// window, FLAC block walk, comments, pictures, last page, ID3 hand-over)
// and checks that an embedded cover lies inside the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "db_object.h"
#include "fuzz_media_file.h"
#include "scan_ogg_flac.h"
#include "upnp_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = fuzz_media_file::write(data, size);
  if (!path) return 0;
  char *texts[8] = {};
  int32_t track = 0, disc = 0, discs = 0, offset = 0, length = 0, mtime = 0;
  int64_t file_size = 0;
  ogg_flac_get_metadata(path, &texts[0], &texts[1], &texts[2], &texts[3], &texts[4], &texts[5], &texts[6],
                        &texts[7], &track, &disc, &discs, &file_size, &offset, &length, &mtime);
  for (char *text : texts)
    if (text) upnp_free_impl(text);
  if (offset < 0 || length < 0 || static_cast<int64_t>(offset) + length > static_cast<int64_t>(size)) abort();
  db_object_release(ogg_flac_create_object(path));
  return 0;
}
