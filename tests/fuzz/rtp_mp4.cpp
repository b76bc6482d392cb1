// Feeds arbitrary bytes as a file to the RTP MP4 reader: the box walk and
// table loaders of both tracks, every packet of each at a small payload
// size (so that samples are cut into pieces), a rewind, and the session
// description.

#include <cstddef>
#include <cstdint>

#include "fuzz_media_file.h"
#include "upnp_rtp_mp4.h"

namespace {

// More packets than any input of the fuzzer's size can give.
constexpr int k_max_packets = 100000;
constexpr int32_t k_capacity = 64;

void play(const char *path, int32_t track) {
  void *handle = mp4open(path, track);
  if (!handle) return;
  uint8_t payload[k_capacity];
  uint32_t send_time = 0, timestamp = 0;
  int32_t marker = 0;
  bool rewound = false;
  for (int i = 0; i < k_max_packets; ++i) {
    if (mp4read(handle, payload, k_capacity, &send_time, &timestamp, &marker) <= 0) break;
    if (i == 3 && !rewound) {
      mp4rewind(handle, 2);
      rewound = true;
    }
  }
  mp4close(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *path = fuzz_media_file::write(data, size);
  if (!path) return 0;
  play(path, 1);
  play(path, 0);
  char sdp[2048];
  int32_t payload_type = 0, payload_size = 0;
  mp4getsdp(path, sdp, sizeof sdp, &payload_type, &payload_size);
  return 0;
}
