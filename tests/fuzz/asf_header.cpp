// Feeds arbitrary bytes to the ASF header walk as the header block of a
// file, and to the readers of single objects and values the walk calls,
// the way a damaged or hostile WMA/WMV file would present them.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "scan_asf.h"
#include "upnp_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;
  if (size > 1 << 20) return 0;
  const uint32_t length = static_cast<uint32_t>(size);

  asf_media_info info;
  memset(&info, 0, sizeof info);
  uint32_t position = 0;
  int rc = asf_get_objects(data, length, &position, &info);
  if (rc != 0 && rc != -1) __builtin_trap();
  if (position > length) __builtin_trap();
  if (info.art_length && static_cast<uint64_t>(info.art_offset) + info.art_length > length) __builtin_trap();
  asf_media_info_clear(&info);

  // The lookups of the protection test and the seek information.
  const asf_guid *wanted[] = {&ASF_FILE_PROPERTIES_OBJECT, &ASF_STREAM_PROPERTIES_OBJECT};
  for (const asf_guid *guid : wanted) {
    uint32_t at = 0;
    if (asf_find_header_object(data, length, guid, &at) == 0 && at + 24 > length) __builtin_trap();
  }

  // The whole input as one "WM/Picture" value and as one extended stream
  // properties object.
  position = 0;
  if (parse_wmpicture(data, length, &position, &info, length) == 0 &&
      static_cast<uint64_t>(info.art_offset) + info.art_length > length)
    __builtin_trap();
  asf_media_info_clear(&info);
  position = 0;
  parse_extended_stream_properties(data, length, &position, length, &info);
  asf_media_info_clear(&info);
  return 0;
}
