// Stand-in stream receiver: no receive can be started, so a download
// answers 13 (not implemented) and leaves nothing behind.

#include <cinttypes>
#include <cstdio>

#include "upnp_client_util.h"
#include "upnp_mem.h"
#include "upnp_renderer_stream.h"

int32_t upnp_renderer_download_http_stream(char *, int32_t, const char *, const char *, const char *,
                                           upnp_renderer_data_callback, upnp_renderer_streaminfo **stream) noexcept {
  // The output is cleared before the refusal, so a caller can pass it to
  // upnp_renderer_free_streaminfo whatever the result.
  if (stream) *stream = nullptr;
  return UPNP_CLIENT_NOT_IMPLEMENTED;
}

void upnp_renderer_free_streaminfo(upnp_renderer_streaminfo *stream) noexcept {
  if (stream) upnp_free_impl(stream);
}

void upnp_renderer_show_streampos(const upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return;
  // 512 of 2048 bytes give 25; an unknown total gives 0 instead of a division by zero.
  const int percent = stream->total > 0 ? static_cast<int>(stream->received * 100 / stream->total) : 0;
  // The carriage return lets the next call overwrite this line, and without a newline the flush is
  // what makes it appear.
  printf("%03d%% - %" PRId64 " / %" PRId64 "\r", percent, stream->received, stream->total);
  if (stream->total > 0 && stream->received >= stream->total) printf("\n");
  fflush(stdout);
}
