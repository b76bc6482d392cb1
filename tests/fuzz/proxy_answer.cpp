// Feeds arbitrary bytes, as an internet server's answer on a socket, to the
// online-content proxy's readers: the answer header and the bounded body
// read for the playlist search, the stream classification, the cookie, the
// candidate URLs of playlists and redirects, the redirect join, and the
// video-page id and advertisement request builders.

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_answer_socket.h"
#include "http_server.h"
#include "upnp_http_proxy_resolve.h"
#include "upnp_http_proxyhandler.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

constexpr size_t k_max_input = 65536;
constexpr int64_t k_body_limit = 8192;

// A URL handed on must be one line of bounded length starting "http://"
// (the scheme in any letter case).
void check_url(const char *url) {
  size_t n = strlen(url);
  if (n == 0 || n > PROXY_TEXT_MAX || strncasecmp(url, "http://", 7) != 0) __builtin_trap();
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(url[i]) < ' ') __builtin_trap();
}

bool visit(const char *url, void *context) {
  check_url(url);
  return ++*static_cast<int *>(context) > 200;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > k_max_input) return 0;
  static bool ready = false;
  if (!ready) {
    upnp_mem_init();
    ready = true;
  }
  int pair[2];
  if (!fuzz_answer_socket(data, size, k_max_input, pair)) return 0;

  char header[PROXY_HEADER_SIZE];
  header[0] = '\0';
  size_t length = HTTP_get_header(pair[1], header, sizeof header);
  if (length >= sizeof header) __builtin_trap();
  upnp_string *body = length ? HTTP_receive_body_part(pair[1], header, k_body_limit) : nullptr;
  if (body && (body->data[body->length] != '\0' || body->length > k_body_limit + 1024)) __builtin_trap();
  close(pair[0]);
  close(pair[1]);

  const char *current = "http://192.0.2.1/list.m3u";
  int32_t buffer_size = 0;
  upnp_proxy_classify(current, header, &buffer_size);
  char cookie[PROXY_TEXT_MAX + 1];
  if (upnp_proxy_cookie(header, cookie, sizeof cookie))
    for (const char *c = cookie; *c; ++c)
      if (static_cast<unsigned char>(*c) < ' ' || *c == ';') __builtin_trap();
  int visited = 0;
  upnp_proxy_candidates(current, header, body ? body->data : nullptr, visit, &visited);
  if (char *location = get_location_redirect_url(current, header)) {
    check_url(location);
    upnp_free_impl(location);
  }
  upnp_string_free(body);

  std::string text(reinterpret_cast<const char *>(data), size);
  char id[256];
  upnp_proxy_video_id(text.c_str(), "youtube.com", id, sizeof id);
  char request[1024];
  upnp_proxy_ad_request_url(text.c_str(), "audio/mpeg", "tawnrig", "tawnrig", request, sizeof request);
  return 0;
}
