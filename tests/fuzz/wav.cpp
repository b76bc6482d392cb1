// Feeds arbitrary bytes to the WAV readers: the head and tail readers on
// exactly 512 bytes each (so that a read past them is caught), and the
// whole parser on the bytes as a file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "db_object.h"
#include "fuzz_media_file.h"
#include "scan_wav.h"
#include "upnp_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> head(WAV_HEADER_READ, 0), tail(WAV_HEADER_READ, 0);
  size_t n = size < head.size() ? size : head.size();
  memcpy(head.data(), data, n);
  memcpy(tail.data() + tail.size() - n, data + size - n, n);

  char *duration = nullptr;
  wav_get_encoding(head.data(), WAV_HEADER_READ, nullptr, nullptr, nullptr, &duration, nullptr, nullptr, nullptr,
                   nullptr);
  if (duration) upnp_free_impl(duration);
  char *texts[5] = {};
  int32_t track = 0;
  wav_get_tags(tail.data(), WAV_HEADER_READ, &texts[0], &texts[1], &texts[2], &texts[3], &texts[4], &track);
  for (char *text : texts)
    if (text) upnp_free_impl(text);

  const char *path = fuzz_media_file::write(data, size);
  if (path) db_object_release(wav_create_object(path));
  return 0;
}
