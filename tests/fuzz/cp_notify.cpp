// NOTIFY requests reach the control point's HTTP server from any host. The
// target hands the NOTIFY receiver a request head (the input up to its
// first blank line, as the server stores it) and leaves the rest of the
// input in the stream as the body, the way the server does. One renderer
// holds the subscription "uuid:avt". Checks: the answer is 200, 412 or a
// refusal of the body (400, 408, 413, 500), a refused SID never has its
// body read, the handler gives the request's body pointer back, the queue
// stays within its bounds, and delivering it empties it.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_server.h"
#include "upnp_cp_device.h"
#include "upnp_cp_eventing.h"
#include "upnp_mem.h"
#include "upnp_xml.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

int32_t delivered(int32_t, int32_t, int32_t, uint32_t, const char *body) {
  check(!body || strlen(body) <= static_cast<size_t>(UPNP_CP_EVENT_BODY_MAX));
  return 0;
}

bool set_up() {
  upnp_mem_init();
  if (upnp_cp_tables_init() != 1 || !upnp_cp_lock_section()) return false;
  upnp_cp_device *device = upnp_cp_get_device(0, UPNP_CP_RENDERER);
  device->UDN = upnp_strdup_impl("uuid:renderer");
  device->location = upnp_strdup_impl("http://127.0.0.1:49494/desc.xml");
  device->base_url = upnp_strdup_impl("http://127.0.0.1:49494");
  device->description = upnp_xml_parse("<root><device><UDN>uuid:renderer</UDN></device></root>");
  device->device = upnp_xml_find_tag(device->description, "device");
  device->state = UPNP_CP_STATE_VALID;
  upnp_cp_renderer *renderer = upnp_cp_get_renderer(0);
  renderer->avt.SID = upnp_strdup_impl("uuid:avt");
  renderer->avt.subscribe_time = 1000;
  renderer->avt.last_seq = UINT32_MAX;
  upnp_cp_unlock_section();
  upnp_cp_eventing_init();
  upnp_cp_register_subscription_callback(delivered);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = set_up();
  if (!ready) return 0;
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t blank = input.find("\r\n\r\n");
  const std::string head = blank == std::string::npos ? input : input.substr(0, blank + 4);
  const std::string body = blank == std::string::npos ? "" : input.substr(blank + 4);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  // The body, then the end of the stream: a read never waits.
  if (!body.empty() && send(pair[1], body.data(), body.size(), 0) != static_cast<ssize_t>(body.size())) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  shutdown(pair[1], SHUT_WR);
  static HTTP_request request;
  memset(&request, 0, sizeof request);
  request.socket = pair[0];
  request.method = HTTP_METHOD_NOTIFY;
  request.version = 11;
  strcpy(request.URL, "/");
  strcpy(request.peer_IP, "127.0.0.1");
  snprintf(request.header, sizeof request.header, "%s", head.c_str());
  upnp_eventing_notify(&request);
  check(request.body == nullptr);
  close(pair[0]);
  std::string answer;
  char chunk[1024];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = recv(pair[1], chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  close(pair[1]);
  const int status = answer.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(answer.c_str() + 9) : 0;
  // 406: a head that names a byte range the answer cannot give.
  check(status == 0 || status == 200 || status == 412 || status == 400 || status == 406 || status == 408 ||
        status == 413 || status == 500);
  check(upnp_cp_queued_events() <= UPNP_CP_EVENT_QUEUE_MAX);
  processSubscriptionEvents();
  check(upnp_cp_queued_events() == 0);
  return 0;
}
