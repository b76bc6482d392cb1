// Feeds arbitrary bytes to the probe as the MP4 parser does: the first byte
// says how many of the following bytes are the decoder-specific
// configuration, the rest is the first access unit. The joined buffer must
// be given back to the accounting allocator on every path.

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
  if (size < 2 || size > 65536) return 0;
  size_t config_size = data[0] % 16 + 1;
  if (config_size > size - 1) config_size = size - 1;
  std::vector<uint8_t> config(data + 1, data + 1 + config_size);
  std::vector<uint8_t> frame(data + 1 + config_size, data + size);
  int32_t before = upnp_mem_used();
  aac_config_params params = {0, 0, 0};
  int32_t rc = mp4_decode_config(config.data(), static_cast<int32_t>(config.size()), frame.data(),
                                 static_cast<int32_t>(frame.size()), &params);
  if (rc != 0 && rc != 2 && rc != 8 && rc != 14) __builtin_trap();
  if (upnp_mem_used() != before) __builtin_trap();
  return 0;
}
