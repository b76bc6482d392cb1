// Feeds arbitrary bytes to the readers of SUBSCRIBE and UNSUBSCRIBE headers
// and of callback URLs: the time-out, the SID, the CALLBACK text, each URL
// a NOTIFY could be sent to, and the check that they name the subscriber.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "upnp_eventing.h"
#include "upnp_eventing_int.h"
#include "upnp_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;
  // The HTTP server hands the handlers a terminated header of at most 1023
  // bytes.
  const std::string header(reinterpret_cast<const char *>(data), size < 1023 ? size : 1023);
  const char *text = header.c_str();

  const int32_t timeout = upnp_eventing_parse_timeout(text);
  if (timeout < UPNP_EVENT_MIN_TIMEOUT || timeout > UPNP_EVENT_MAX_TIMEOUT) __builtin_trap();

  char sid[UPNP_EVENT_SID_SIZE];
  if (upnp_eventing__extract_sid(text, sid) && strlen(sid) >= sizeof sid) __builtin_trap();

  char callback[UPNP_EVENT_CALLBACK_SIZE];
  const char *urls = text;
  if (upnp_eventing__extract_callback(text, callback)) {
    if (strlen(callback) > UPNP_EVENT_CALLBACK_MAX) __builtin_trap();
    urls = callback;
    upnp_eventing__callback_points_to_peer(callback, "192.168.1.20");
  }
  for (const char *http = strstr(urls, "http:"); http; http = strstr(http + 5, "http:")) {
    upnp_event_target target;
    if (upnp_eventing_parse_callback_url(http, &target) && (target.port < 1 || target.port > 65535))
      __builtin_trap();
    if (strlen(target.path) > UPNP_EVENT_PATH_MAX || strlen(target.host) > UPNP_EVENT_HOST_MAX) __builtin_trap();
  }
  return 0;
}
