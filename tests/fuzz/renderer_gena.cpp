// Feeds arbitrary SUBSCRIBE and UNSUBSCRIBE headers to the published
// renderer's eventing: the service URL, time-out, CALLBACK and SID readers
// and the subscriber table behind them. The answers go to a socket that is
// not open, so every new subscriber is released again at once.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "http_server.h"
#include "upnp_mem.h"
#include "upnp_renderer_eventing.h"
#include "upnp_run_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    // The LastChange thread ends at its first look: no servers run here.
    g_server_running.store(0);
    upnp_renderer::upnp_eventing_init();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  static const char *const k_urls[] = {"/AVTransport/Event", "/RenderingControl/Event", "/ConnectionManager/Event",
                                       "/ContentDirectory/Event"};
  const uint8_t selector = data[0];
  // The HTTP server hands the handlers a terminated header of at most 1023
  // bytes.
  const std::string header(reinterpret_cast<const char *>(data + 1), size - 1 < 1023 ? size - 1 : 1023);

  static HTTP_request request;
  memset(&request, 0, sizeof request);
  request.socket = -1;
  snprintf(request.URL, sizeof request.URL, "%s", k_urls[selector & 3]);
  snprintf(request.peer_IP, sizeof request.peer_IP, "%s", "127.0.0.1");
  memcpy(request.header, header.c_str(), header.size() + 1);
  if (selector & 4) {
    request.method = HTTP_METHOD_UNSUBSCRIBE;
    upnp_renderer::upnp_eventing_unsubscribe(&request);
  } else {
    request.method = HTTP_METHOD_SUBSCRIBE;
    upnp_renderer::upnp_eventing_subscribe(&request);
  }
  if (upnp_renderer::upnp_eventing_client_count() != 0) __builtin_trap();

  char *sid = upnp_renderer::upnp_eventing_get_sid(header.c_str());
  if (sid && (!*sid || strlen(sid) > header.size())) __builtin_trap();
  upnp_free_impl(sid);
  return 0;
}
