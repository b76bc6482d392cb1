// The parser's seams to modules that are built beside it: each call goes to
// the real module when its header is part of the build. Until then the
// call answers as that module does when it has nothing to give, so the
// parser keeps the values it read itself.

#include "scan_mp4_int.h"

#if __has_include("scan_mp3.h")
#include "scan_mp3.h"
#define MP4_HAVE_GENRE_LIST 1
#endif

#if __has_include("aac_scanner_lib.h")
#include "aac_scanner_lib.h"
#define MP4_HAVE_AAC_PROBE 1
#endif

int32_t mp4__probe_aac(const uint8_t *config, int32_t config_size, const uint8_t *frame, int32_t frame_size,
                       int32_t *stream_kind, int32_t *channels, int32_t *sampling_rate) noexcept {
  *stream_kind = 0;
  *channels = 0;
  *sampling_rate = 0;
#ifdef MP4_HAVE_AAC_PROBE
  aac_config_params params = {};
  int32_t rc = mp4_decode_config(config, config_size, frame, frame_size, &params);
  if (rc == 0) {
    *stream_kind = params.stream_kind;
    *channels = params.channels;
    *sampling_rate = params.sampling_rate;
  }
  return rc;
#else
  (void)config;
  (void)config_size;
  (void)frame;
  (void)frame_size;
  return 14;
#endif
}

const char *mp4__genre_name(uint32_t index) noexcept {
#ifdef MP4_HAVE_GENRE_LIST
  return index < static_cast<uint32_t>(ID3_GENRE_COUNT) ? g_GenreList[index] : nullptr;
#else
  (void)index;
  return nullptr;
#endif
}
