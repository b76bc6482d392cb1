// Feeds arbitrary bytes to the GIF decoder as a whole file, asking for its
// first and its second image, and checks that a picture comes back only
// with buffers of its size and a mask of 0s and 1s.

#include <cstddef>
#include <cstdint>

#include "scan_gif.h"
#include "upnp_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    // A header may announce 65535 x 65535 pixels; the box would refuse such
    // a block, the fuzzing machine would hand it out. Keep pictures small.
    gif_set_pixel_limit(1u << 18);
    return true;
  }();
  (void)ready;
  if (static_cast<uint64_t>(size) > UINT32_MAX) return 0;

  for (int32_t image = 1; image <= 2; ++image) {
    uint8_t *rgb = nullptr;
    uint8_t *mask = nullptr;
    int32_t width = -1;
    int32_t height = -1;
    int result = gif_decode_buffer(data, static_cast<uint32_t>(size), image, &rgb, &mask, &width, &height);
    if (!result) {
      if (rgb || mask || width != 0 || height != 0) __builtin_trap();
      continue;
    }
    if (!rgb || !mask || width < 0 || height < 0 || width > 65535 || height > 65535) __builtin_trap();
    uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    for (uint32_t i = 0; i < pixels; ++i)
      if (mask[i] > 1) __builtin_trap();
    // The promised slack behind both buffers is there to be read.
    volatile uint8_t tail = rgb[pixels * 3 + GIF_BUFFER_SLACK - 1] ^ mask[pixels + GIF_BUFFER_SLACK - 1];
    (void)tail;
    upnp_free_impl(rgb);
    upnp_free_impl(mask);
  }
  return 0;
}
