// Feeds arbitrary bytes to the AAC configuration probe as the AAC file parser
// does: an ADTS stream or a bare AudioSpecificConfig of exactly the given
// size. Whatever the bytes, the answer is one of the probe's three and a
// success reports a known kind.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aac_scanner_lib_impl.h"
#include "upnp_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;
  if (size == 0 || size > 65536) return 0;
  std::vector<uint8_t> input(data, data + size);
  aac_config_params params = {0, 0, 0};
  int32_t rc = aac_decode_config(input.data(), static_cast<int32_t>(size), &params);
  if (rc != 0 && rc != 2 && rc != 14) __builtin_trap();
  if (rc == 0 && params.stream_kind != 1 && params.stream_kind != 2 && params.stream_kind != 3 &&
      params.stream_kind != 5)
    __builtin_trap();
  return 0;
}
