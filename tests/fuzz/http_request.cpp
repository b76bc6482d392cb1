// Feeds outside bytes to the HTTP request reader as a client would send
// them: the input is written into one end of a socket pair and the server
// serves requests from the other end (head read, URL decoding, Host check,
// keep-alive and method rules, Basic authorization, body reading, dispatch,
// and the response writers with their range and DLNA rules) until it would
// close. A body announced to a handler that leaves it unread (or reads only
// part of it) must end the connection: otherwise its bytes would be served
// as the next request; the target stops on such a keep-alive.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "http_handlers.h"
#include "http_range.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_encoding.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"

namespace {

// Answers with the decoded URL as an in-memory body, so that ranges and the
// DLNA header rules run on every request that reaches it.
int echo_handler(HTTP_request *request) {
  request->content_type = request->body ? "text/plain" : "audio/L16";
  request->length = static_cast<int64_t>(strlen(request->URL));
  return HTTP_send(request, request->URL);
}

int seek_handler(HTTP_request *request) {
  HTTP_get_range_header(request);
  request->content_type = "video/mpeg";
  request->duration = 3723000;
  request->length = request->range_start < 0 ? HTTP_UNKNOWN_LENGTH : 10;
  // A range may start as late as INT64_MAX: the ten bytes end there.
  request->range_end = request->range_start > INT64_MAX - 9 ? INT64_MAX : request->range_start + 9;
  request->total_length = 100;
  return HTTP_send_header(request, request->range_start < 0 ? 200 : 206);
}

// What the last body-ignoring handler saw: a positive Content-Length whose
// body the server did not read for it.
bool g_unread_body = false;

// Takes no body from the server; with the method POST it reads at most 8
// bytes of the body itself, as a refusing upload receiver would.
int partial_reader(HTTP_request *request) {
  g_unread_body = !request->body && HTTP_parse_header_size(request->header) > 0;
  if (request->method == HTTP_METHOD_POST) {
    char some[8];
    (void)!upnp_recv(request->socket, some, sizeof some, MSG_DONTWAIT);
  }
  request->content_type = "text/plain";
  request->length = 2;
  return HTTP_send(request, "ok");
}

bool set_up() {
  upnp_mem_init();
  upnp_http_register_handler(echo_handler, HTTP_METHOD_GET | HTTP_METHOD_HEAD | HTTP_METHOD_POST, "/e", 1);
  upnp_http_register_handler(seek_handler, HTTP_METHOD_GET | HTTP_METHOD_HEAD, "/s", 0);
  upnp_http_register_handler(partial_reader, HTTP_METHOD_GET | HTTP_METHOD_HEAD | HTTP_METHOD_POST, "/n", 0);
  upnp_http_register_handler(echo_handler, HTTP_METHOD_SUBSCRIBE | HTTP_METHOD_NOTIFY, nullptr, 1);
  upnp_http_set_default_url("/e/default");
  upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSUSER, "admin");
  char stored[64];
  upnp_string_encrypt("pw", stored, sizeof stored);
  upnp_ini_file_setPropertyByKey(UPNP_INI_ACCESSPWD, stored);
  upnp_ini_file_setPropertyByKey(UPNP_INI_DYNDNS, "http://home.example.org/");
  upnp_ini_file_setPropertyByKey(UPNP_INI_HTTPREMOTEPORT, "443");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  if (size < 1 || size > 8192) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;

  HTTP_server server;
  memset(&server, 0, sizeof server);
  strcpy(server.IP, "127.0.0.1");
  server.http_port = 9000;
  server.authorization_required = data[0] & 1;
  HTTP_connection connection;
  memset(&connection, 0, sizeof connection);
  connection.server = server;
  connection.socket = pair[0];

  // The answers are read away on another thread so that the server never
  // waits for room in the socket.
  std::thread drain([&] {
    char sink[4096];
    while (recv(pair[1], sink, sizeof sink, 0) > 0) {
    }
  });
  size_t sent = 0;
  while (sent + 1 < size) {
    ssize_t n = send(pair[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);
  for (int i = 0; i < 64; ++i) {
    g_unread_body = false;
    int close_after = HTTP_send_receive(&connection);
    if (g_unread_body && close_after == 0) __builtin_trap();
    if (close_after != 0) break;
  }
  shutdown(pair[0], SHUT_RDWR);
  drain.join();
  close(pair[0]);
  close(pair[1]);
  return 0;
}
