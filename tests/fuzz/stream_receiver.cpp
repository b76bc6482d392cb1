// What a server sends reaches the stream receiver: response heads (status,
// positions, redirections, features, station data), chunk-size lines and
// ICY metadata blocks, and a body taken apart by the ICY reader. The first
// byte picks the reader. The checks are what the receiver relies on:
// positions and lengths never go negative, a parsed chunk size is not
// negative, metadata values stay within their block, and the reader never
// places more than it was asked for.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upnp_mem.h"
#include "upnp_renderer_http_stream.h"
#include "upnp_renderer_icy.h"
#include "upnp_renderer_stream.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void heads(const std::string &text) {
  upnp_renderer_streaminfo *s =
      static_cast<upnp_renderer_streaminfo *>(upnp_calloc_impl(1, sizeof(upnp_renderer_streaminfo)));
  if (!s) return;
  const size_t n = text.size() < sizeof s->head - 1 ? text.size() : sizeof s->head - 1;
  memcpy(s->head, text.data(), n);
  setStreamParameters(s);
  check(s->length >= 0);
  check(s->start_offset >= -1);
  check(s->position >= 0);
  char *location = nullptr;
  if (get_location(s->head, &location)) check(location && strlen(location) < n);
  upnp_free_impl(location);
  uint64_t features = 0;
  upnp_renderer_add_stream_features(&features, s->head);
  check((features & ~uint64_t{7}) == 0);
  upnp_renderer_icy *icy = upnp_icy_from_head(s->head);
  if (icy) {
    check(icy->metaint >= 0 && (icy->metaint == 0) == (icy->metadata == nullptr));
    upnp_renderer_release_icy(icy);
  }
  upnp_free_impl(s);
}

void chunk_line(const std::string &text) {
  int64_t size = -1;
  if (upnp_renderer_parse_chunk_size(text.c_str(), &size)) check(size >= 0);
}

void metadata(const std::string &text) {
  // As the receive loop holds it: at most 255 x 16 bytes and a NUL.
  std::string block = text.substr(0, UPNP_ICY_METADATA_SIZE - 1);
  const std::string before = block;
  upnp_renderer_icy icy = {};
  upnp_icy_parse_metadata(&icy, &block[0]);
  upnp_icy_parse_metadata(&icy, &block[0]);
  check(block == before);
  check(!icy.title || strlen(icy.title) <= block.size());
  check(!icy.stream_url || strlen(icy.stream_url) <= block.size());
  check((icy.changes & ~uint32_t{3}) == 0);
  upnp_free_impl(icy.title);
  upnp_free_impl(icy.stream_url);
}

void chunked_body(const std::string &text) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  // The whole input fits the socket's buffer; the end is a closed peer.
  if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  close(fds[1]);
  upnp_icy_reader reader = {1, 0};
  char buffer[64];
  for (int i = 0; i < 10000; ++i) {
    const int32_t want = 1 + i % static_cast<int32_t>(sizeof buffer);
    const ssize_t got = receive_shoutcast_data(fds[0], buffer, want, 0, &reader);
    check(got <= want);
    if (got <= 0) break;
  }
  close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  static bool ready = (upnp_mem_init(), true);
  (void)ready;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: heads(text); break;
    case 1: chunk_line(text); break;
    case 2: metadata(text); break;
    default: chunked_body(text); break;
  }
  return 0;
}
