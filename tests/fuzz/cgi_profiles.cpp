// The transcoding profile text and converter descriptor parsers. The input
// is split at its first NUL byte: the part before is read as transcoding.db,
// the part after as one descriptor (whose program is never found, so that
// only the parse runs).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "upnp_mem.h"
#include "upnp_varnel_profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (upnp_mem_init(), true);
  (void)ready;
  const char *text = reinterpret_cast<const char *>(data);
  const void *nul = memchr(data, 0, size);
  size_t first = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
  upnp_varnel_parse_profiles(text, first);
  upnp_varnel_build_name_lists();
  upnp_varnel_get_target_by_name("MP3");
  if (first < size)
    upnp_varnel_read_desc_text("/nonexistent-cgi-bin", text + first + 1, size - first - 1, "fuzz.desc");
  upnp_varnel_release();
  g_bg_transcoding_group[0] = '\0';
  return 0;
}
