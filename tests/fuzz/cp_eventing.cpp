// NOTIFY requests reach the control point from any host, and SUBSCRIBE
// answers from any device it subscribes to. The readers of their SID, SEQ
// and TIMEOUT and of a LastChange body get the input as it came. The
// checks are what the GENA client relies on: a SID is non-empty and holds
// no blank or control character, a time-out is not negative, a transport
// state is -1 or a row of the state table.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upnp_cp_eventing.h"
#include "upnp_mem.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = false;
  if (!ready) {
    upnp_mem_init();
    ready = true;
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (char *SID = upnp_cp_get_SID(text.c_str())) {
    check(*SID != '\0');
    for (const char *p = SID; *p; ++p) check(static_cast<unsigned char>(*p) > ' ' && *p != 0x7f);
    upnp_free_impl(SID);
  }
  uint32_t seq = 0;
  const int32_t rc = upnp_cp_get_event_sequence(text.c_str(), &seq);
  check(rc == 0 || rc == 7);
  int32_t timeout = -1;
  if (upnp_cp_get_timeout(text.c_str(), &timeout)) check(timeout >= 0);
  const int32_t state = upnp_cp_get_event_TransportState(text.c_str());
  check(state >= -1 && state <= 6);
  return 0;
}
