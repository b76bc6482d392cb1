// A poll answer of the stationary, as any text: its counts, DropPrevious
// and the event elements, handed to the real routers (device added and
// removed events to the manager, renderer updates with their LastChange
// and queue events to the renderer API, none of them listing anything
// while the library is not running).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "upnp_mem.h"
#include "zr_lcx_proxy.h"

namespace {

uint32_t g_routed = 0;
int32_t g_dropped = 0;

int32_t route(const upnp_xml_node *element) {
  ++g_routed;
  zr_lcx_proxy_route_network_event(element);
  return zr_lcx_proxy_route_renderer_event(element);
}

void drop() { ++g_dropped; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = false;
  if (!ready) {
    upnp_mem_init();
    ready = true;
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  g_routed = 0;
  g_dropped = 0;
  zr_lcx_proxy_poll_result result = {};
  const int32_t rc = zr_lcx_proxy_read_poll_answer(text.c_str(), route, drop, &result);
  if (rc != 0 && rc != 7) abort();
  // Events are routed only when the answer says it returned some, and
  // every routed one is counted.
  if (g_routed != result.routed || (result.returned == 0 && g_routed != 0)) abort();
  if (g_dropped != result.drop_previous) abort();
  return 0;
}
