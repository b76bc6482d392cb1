// Feeds outside bytes to the SSDP datagram readers as the listen and search
// threads would hand them over: the M-SEARCH reader, the renderer-announcement
// test and the client-profile header matching that M-SEARCH senders go
// through. The input is cut like a received datagram (at most 1024 bytes,
// terminated after the received bytes).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "upnp_client_db.h"
#include "upnp_mem.h"
#include "upnp_ssdp.h"

namespace {

// A few profiles with every kind of pattern, so that the matcher walks
// first and second patterns, fixed entries and candidates.
const char k_profiles[] =
    ">>000 zero\nNA:Zero\nHH:zero\n>>001 generic\nNA:Generic\nHH:DLNADOC/1.50\nXM:DLNA15\n"
    ">>002 second\nNA:Second\nH2:CaseKept\nMT:avi,divx video/avi\n>>003 fixed\nNA:Fixed\nHH:Xbox\nDB:FIX\n"
    ">>004 pc\nNA:PC\nHH:Microsoft-Windows\nDB:FIXPC\nMT:mkv video/x-mkv\n>>\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  upnp_mem_init();
  upnp_client_db_load_profiles(k_profiles, sizeof k_profiles - 1);
  upnp_ssdp_isMediaServer();
  upnp_ssdp_setWMDRM();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char datagram[SSDP_DATAGRAM_MAX + 1];
  if (size > SSDP_DATAGRAM_MAX) size = SSDP_DATAGRAM_MAX;
  memcpy(datagram, data, size);
  datagram[size] = '\0';

  char target[SSDP_TARGET_MAX + 1];
  int mx = 0;
  if (SSDP_parse_msearch(datagram, target, sizeof target, &mx)) {
    if (mx < 1 || mx > SSDP_MX_MAX || strlen(target) == 0 || strlen(target) > SSDP_TARGET_MAX) __builtin_trap();
    const ssdp_row *rows[10];
    SSDP_select_rows(target, "uuid:00000000-0000-0000-0000-000000000000", rows, 10);
  }
  SSDP_is_renderer_announcement(datagram);

  int type = -1;
  int fix = 0;
  char *first = nullptr;
  char *second = nullptr;
  char *name = nullptr;
  if (upnp_client_db_check_header(datagram, &type, &fix, &first, &second, &name)) {
    if (type < 0 || type >= UPNP_CLIENT_DB_SLOTS) __builtin_trap();
    upnp_client_db_needs_special_mime_type(static_cast<unsigned int>(type), datagram);
  }
  if (first) upnp_free_impl(first);
  if (second) upnp_free_impl(second);
  if (name) upnp_free_impl(name);
  return 0;
}
