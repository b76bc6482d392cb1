// Feeds arbitrary bytes to the two ASF index readers as the body of an
// index object. The first byte picks the reader, the next eight give the
// packet length and count of the file; every point read must name a packet
// of the file.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dbx_timeseek.h"
#include "scan_asf.h"
#include "upnp_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;
  if (size < 9 || size > 1 << 20) return 0;
  upnp_timeseek_info info;
  memset(&info, 0, sizeof info);
  memcpy(&info.packetlength, data + 1, 4);
  memcpy(&info.packetcount, data + 5, 4);
  const uint8_t *body = data + 9;
  uint64_t object_size = size - 9 + 24;
  int found = (data[0] & 1) ? asf_parse_index(body, object_size, &info)
                            : asf_parse_simple_index(body, object_size, &info);
  if (found != 0 && found != 1) __builtin_trap();
  if (found == 1 && (info.point_count <= 0 || !info.points)) __builtin_trap();
  if (found == 0 && (info.point_count != 0 || info.points)) __builtin_trap();
  for (int32_t i = 0; i < info.point_count; ++i)
    if (info.points[i].packet > info.packetcount) __builtin_trap();
  if (info.points) upnp_free_impl(info.points);
  return 0;
}
