/*
 * Turns SSDP datagrams into device slots and runs the searches that provoke answers. A datagram is
 * first classified without touching any state; the handler then either removes the device or
 * checks the announced location against the sender and claims or refreshes a slot in the table of
 * its type. Table work happens under the control point's section lock, and the description of a
 * newly claimed slot is started after that lock is given up. Searches run on a thread of their
 * own, which shares two flags with its callers under a separate mutex. The answers come back
 * through the same handler, not through the search thread.
 */
#include "upnp_cp_ssdp.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "http_server.h"
#include "upnp_client_table.h"
#include "upnp_cp_description.h"
#include "upnp_cp_device.h"
#include "upnp_cp_ini_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_server.h"
#include "upnp_ssdp.h"
#include "upnp_string.h"
#include "upnp_thread.h"

namespace {

const char k_server_type[] = "urn:schemas-upnp-org:device:MediaServer";
const char k_renderer_type[] = "urn:schemas-upnp-org:device:MediaRenderer";
const char k_ruis_type[] = "urn:schemas-upnp-org:device:RemoteUIServer";

// Atomic because add_device loads it without holding a lock, while upnp_cp_set_describe_starter
// may store another starter from a different thread.
std::atomic<upnp_cp_describe_starter> g_starter{upnp_cp_start_description};

// The search thread's state: whether one runs and whether a scan was asked
// for after its last search went out.
std::mutex g_scan_mutex;
bool g_scan_running = false;
bool g_scan_pending = false;

// The table whose device type text occurs in text, -1 for none.
int32_t type_in(const char *text) {
  // The texts carry no version, so "…:MediaServer:1" and "…:MediaServer:2" both match. The first
  // hit wins when the text names more than one type.
  if (upnp_istrstr(text, k_server_type)) return UPNP_CP_SERVER;
  if (upnp_istrstr(text, k_renderer_type)) return UPNP_CP_RENDERER;
  if (upnp_istrstr(text, k_ruis_type)) return UPNP_CP_RUIS;
  return -1;
}

// Reads the USN and cuts it at "::" into the UDN.
void read_udn(const char *packet, upnp_cp_announcement *out) {
  // For example "uuid:abc::urn:schemas-upnp-org:device:MediaServer:1" becomes "uuid:abc". A USN
  // without "::" is kept whole.
  upnp_cp_ssdp_read_header(packet, "\r\nUSN:", out->UDN, sizeof out->UDN);
  if (char *cut = strstr(out->UDN, "::")) *cut = '\0';
}

int32_t now_seconds() { return static_cast<int32_t>(time(nullptr)); }

struct table_texts {
  const char *add;         // function name in the logs of the add operation
  const char *full;        // error when the table is full
  const char *remove;      // info when a byebye removes a device
};

// Indexed by the device type, so the rows must stay in the order of the type values. The second
// and third text are used as format strings and must keep exactly one %s, for the UDN.
const table_texts k_texts[3] = {
    {"upnp_control_add_server", "upnp_control_add_server Too many devices-cannot add server %s",
     "upnp_control_delete_server Removing server %s"},
    {"upnp_control_add_renderer", "upnp_control_add_renderer Too many devices-cannot add renderer %s",
     "upnp_control_delete_renderer Removing renderer %s"},
    {"upnp_control_add_ruis", "upnp_control_add_ruic Too many devices-cannot add remote ui client %s",
     "upnp_control_delete_ruis Removing Remote UI Server %s"},
};

// Replaces *field by a copy of text unless they are equal already. False
// when the copy cannot be made.
bool replace_text(char **field, const char *text) {
  if (*field && strcmp(*field, text) == 0) return true;
  // The copy is made before the old text is freed, so a failed allocation leaves the field as it
  // was.
  char *copy = upnp_strdup_impl(text);
  if (!copy) return false;
  if (*field) upnp_free_impl(*field);
  *field = copy;
  return true;
}

// Needs the section lock held. Only a device being revalidated or renewed becomes valid by being
// heard again; one in state NEW stays there, since its description has not been read yet.
void refresh(upnp_cp_device *device, int32_t max_age) {
  device->last_seen = now_seconds();
  device->max_age = max_age;
  if (device->state == UPNP_CP_STATE_REVALIDATING || device->state == UPNP_CP_STATE_RENEWING)
    device->state = UPNP_CP_STATE_VALID;
}

// Looks for the slot to use, writes the texts and the state under the lock, then starts the
// description. Returns 0 both when a known device was merely refreshed and when nothing could be
// claimed, so the result does not tell these apart.
int32_t add_device(int32_t type, const char *location, const char *UDN, const char *callback, int32_t max_age) {
  if (!location || !UDN || !callback) return 0;
  // A remote-UI server is accepted whatever the control-point role is; the other two types need
  // the role set.
  if (type != UPNP_CP_RUIS && !upnp_ssdp_getControlPoint()) return 0;
  if (!upnp_cp_lock_section()) return 0;
  const int32_t max = upnp_cp_getMaxSupported(type);
  // One pass collects three candidates, used in this order: the slot already holding the UDN, the
  // first slot without a UDN, the first free slot that still holds an old UDN. With slot 0 free
  // but holding A, slot 1 empty and slot 2 holding B, an announcement of B takes slot 2 and one of
  // C takes slot 1.
  int32_t never_used = -1, used_before = -1, match = -1;
  for (int32_t i = 0; i < max; ++i) {
    const upnp_cp_device *device = upnp_cp_get_device(i, type);
    if (!device->UDN || !device->UDN[0]) {
      if (never_used < 0) never_used = i;
      continue;
    }
    if (strcmp(device->UDN, UDN) == 0) {
      match = i;
      break;
    }
    if (device->state == UPNP_CP_STATE_FREE && used_before < 0) used_before = i;
  }

  int32_t slot = -1;
  int32_t state = UPNP_CP_STATE_NEW;
  if (match >= 0) {
    upnp_cp_device *device = upnp_cp_get_device(match, type);
    const bool reget = upnp_ini_file_getBoolean(UPNP_INI_KEY_ENABLE_REGET);
    // A device in state NEW is only refreshed even when the reget setting is on, because its
    // description is already under way. With the setting off, the same goes for a known device in
    // any state but FREE.
    if ((!reget && device->state != UPNP_CP_STATE_FREE) || device->state == UPNP_CP_STATE_NEW) {
      refresh(device, max_age);
      upnp_cp_unlock_section();
      return 0;
    }
    slot = match;
    // A device in use keeps its record while it is described again. A match in any other state is
    // released and starts over as NEW.
    if (device->state == UPNP_CP_STATE_VALID || device->state == UPNP_CP_STATE_REVALIDATING ||
        device->state == UPNP_CP_STATE_RENEWING)
      state = UPNP_CP_STATE_REDESCRIBING;
    else
      upnp_cp_release_record(match, type);
  } else if (never_used >= 0) {
    slot = never_used;
  } else if (used_before >= 0) {
    slot = used_before;
    upnp_cp_release_record(used_before, type);
  } else {
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_ERROR, k_texts[type].full, UDN);
    upnp_cp_unlock_section();
    return 0;
  }

  upnp_cp_device *device = upnp_cp_get_device(slot, type);
  bool filled = true;
  // When redescribing, the slot was found by this very UDN, so only the location and the callback
  // can differ.
  if (state == UPNP_CP_STATE_NEW) filled = replace_text(&device->UDN, UDN);
  filled = filled && replace_text(&device->location, location) && replace_text(&device->callback, callback);
  device->state = state;
  device->max_age = max_age;
  device->last_seen = now_seconds();
  if (!filled) {
    // A slot in state 2 without its texts would never be described: give
    // it up; the device is claimed again at its next announcement.
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_ERROR, "%s out of memory for %s", k_texts[type].add, UDN);
    upnp_cp_release_record(slot, type);
    upnp_cp_unlock_section();
    return 0;
  }
  // Unlocked before the starter is called, so starting a thread does not hold up other users of
  // the tables.
  upnp_cp_unlock_section();
  return g_starter.load()(type, slot);
}

void delete_device(int32_t type, const char *UDN) {
  if (!UDN) return;
  if (!upnp_cp_lock_section()) return;
  for (int32_t i = 0; i < upnp_cp_getMaxSupported(type); ++i) {
    const upnp_cp_device *device = upnp_cp_get_device(i, type);
    // A free slot may still hold the UDN of its former device, so the state is tested too;
    // otherwise a repeated byebye would remove the device twice.
    if (device->state != UPNP_CP_STATE_FREE && device->UDN && strcmp(device->UDN, UDN) == 0) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, k_texts[type].remove, UDN);
      upnp_cp_remove_device(i, type);
      break;
    }
  }
  upnp_cp_unlock_section();
}

void *cp_m_search(void *) {
  upnp_init_thread("CP_M_SEARCH");
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "Started CP m_search thread");
  // Each round sends two searches, so four rounds bound one thread to eight, however many scans
  // are asked for meanwhile.
  for (int32_t round = 0; round < UPNP_CP_SEARCH_ROUNDS_MAX; ++round) {
    {
      std::lock_guard<std::mutex> guard(g_scan_mutex);
      // Cleared before the search goes out: a request made earlier is answered by it, and one made
      // later sets the flag again.
      g_scan_pending = false;
    }
    M_Search();
    Sleep(UPNP_CP_SEARCH_PAUSE_MS);
    // A scan asked for up to here is answered by the search that follows.
    {
      std::lock_guard<std::mutex> guard(g_scan_mutex);
      g_scan_pending = false;
    }
    M_Search();
    // The pending flag is tested and the running flag cleared under one lock. A concurrent
    // upnp_control_scan_net therefore either sets pending in time for this test or finds no thread
    // running and starts its own. The guard ends with the loop body, before the next round locks
    // the mutex again.
    std::lock_guard<std::mutex> guard(g_scan_mutex);
    if (!g_scan_pending || round + 1 == UPNP_CP_SEARCH_ROUNDS_MAX) {
      g_scan_running = false;
      g_scan_pending = false;
      break;
    }
  }
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "Terminating CP m_search thread");
  upnp_end_thread();
}

}  // namespace

// ---- Readers ----

int32_t upnp_cp_ssdp_read_header(const char *packet, const char *header, char *out, size_t size) noexcept {
  // Emptied first, so the caller has a valid text even when the header is missing.
  if (out && size > 0) out[0] = '\0';
  if (!packet || !header || !out || size == 0) return 0;
  // The "\r\n" in front ties the name to the start of a line, so the same word inside another
  // value does not match.
  const char *at = upnp_istrstr(packet, header);
  if (!at) return 0;
  const char *value = at + strlen(header);
  while (*value == ' ' || *value == '\t') ++value;
  // Stops at the line end or the terminator, both below a blank, and leaves room for the closing
  // zero: with size 4, "abcdef" gives "abc". The cast keeps bytes from 0x80 up from counting as
  // negative and ending the value early.
  size_t n = 0;
  while (n + 1 < size && static_cast<unsigned char>(value[n]) >= ' ') ++n;
  memcpy(out, value, n);
  out[n] = '\0';
  return 1;
}

int32_t upnp_cp_ssdp_max_age(const char *packet) noexcept {
  const char *at = packet ? upnp_istrstr(packet, "\r\nCACHE-CONTROL: max-age=") : nullptr;
  if (!at) return UPNP_CP_DEFAULT_MAX_AGE;
  const char *digits = at + strlen("\r\nCACHE-CONTROL: max-age=");
  int64_t value = 0;
  // Saturates: a huge number must not wrap into a small or negative one.
  for (int i = 0; i < 12 && digits[i] >= '0' && digits[i] <= '9'; ++i) {
    value = value * 10 + (digits[i] - '0');
    if (value > INT32_MAX) value = INT32_MAX;
  }
  // No digits leave 0 and so give the default. "30" gives 1800, "86400" gives 86400, and
  // "99999999999" gives 2147483647.
  return value < UPNP_CP_MIN_MAX_AGE ? UPNP_CP_DEFAULT_MAX_AGE : static_cast<int32_t>(value);
}

int32_t upnp_cp_ssdp_classify(const char *packet, upnp_cp_announcement *out) noexcept {
  if (!out) return UPNP_CP_PACKET_IGNORED;
  // Fields that a kind does not carry stay zero or empty; a byebye, for instance, leaves with no
  // location and a max-age of 0.
  memset(out, 0, sizeof *out);
  out->type = -1;
  if (!packet) return UPNP_CP_PACKET_IGNORED;

  int32_t kind = UPNP_CP_PACKET_IGNORED;
  if (upnp_istrstr(packet, "NOTIFY") && strstr(packet, "HTTP/1.1")) {
    const char *nts = upnp_istrstr(packet, "\r\nNTS:");
    if (nts) {
      if (strstr(nts, "ssdp:alive"))
        kind = UPNP_CP_PACKET_ALIVE;
      else if (strstr(nts, "ssdp:byebye"))
        kind = UPNP_CP_PACKET_BYEBYE;
    }
    // The checks on NT, SERVER, Location and USN only reset the kind. The packet then still goes
    // through the search answer test below.
    if (!upnp_istrstr(packet, "\r\nNT:")) kind = UPNP_CP_PACKET_IGNORED;
    if (kind == UPNP_CP_PACKET_ALIVE &&
        (!upnp_istrstr(packet, "\r\nSERVER") || !upnp_istrstr(packet, "\r\nLocation:")))
      kind = UPNP_CP_PACKET_IGNORED;
    if (!upnp_istrstr(packet, "\r\nUSN:")) kind = UPNP_CP_PACKET_IGNORED;
  }

  if (kind != UPNP_CP_PACKET_IGNORED) {
    char nt[256];
    upnp_cp_ssdp_read_header(packet, "\r\nNT:", nt, sizeof nt);
    out->type = type_in(nt);
    // An announcement for something else, such as "upnp:rootdevice" or a service, ends here and is
    // not tried as a search answer.
    if (out->type < 0) return UPNP_CP_PACKET_IGNORED;
    read_udn(packet, out);
    if (kind == UPNP_CP_PACKET_ALIVE) {
      out->max_age = upnp_cp_ssdp_max_age(packet);
      upnp_cp_ssdp_read_header(packet, "\r\nLocation:", out->location, sizeof out->location);
    }
    out->kind = kind;
    return kind;
  }

  // Anything that is not a complete announcement is tried as a search
  // answer.
  if (!upnp_istrstr(packet, "\r\nUSN:") || !upnp_istrstr(packet, "\r\nLocation:")) return UPNP_CP_PACKET_IGNORED;
  // A search answer has no NT header, so the whole packet is searched for the device type.
  out->type = type_in(packet);
  if (out->type < 0 || !upnp_istrstr(packet, "\nSERVER")) {
    out->type = -1;
    return UPNP_CP_PACKET_IGNORED;
  }
  out->max_age = upnp_cp_ssdp_max_age(packet);
  read_udn(packet, out);
  upnp_cp_ssdp_read_header(packet, "\r\nLocation:", out->location, sizeof out->location);
  out->kind = UPNP_CP_PACKET_ANSWER;
  return UPNP_CP_PACKET_ANSWER;
}

// ---- Handler ----

void upnp_cp_ssdp_init(int32_t proxy_client) noexcept {
  upnp_ssdp_isControlPoint(proxy_client ? 0 : 1);
  // The test lets init be called repeatedly, for instance to change the role, without a second
  // registration.
  if (!upnp_ssdp_handler_is_registered(SSDP_cp_handler)) upnp_ssdp_register_handler(SSDP_cp_handler, "Controlpoint");
}

void upnp_cp_ssdp_exit() noexcept {}

void SSDP_cp_handler(const char *datagram, HTTP_server *server, const char *sender_ip, int) {
  // The address and port of the interface record form the callback given to the device, so without
  // a port nothing can be claimed.
  if (!datagram || !server || server->http_port <= 0) return;
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "SSDP_cp_handler ### SSDP CP handler received:\n%s", datagram);
  upnp_cp_announcement a;
  const int32_t kind = upnp_cp_ssdp_classify(datagram, &a);
  if (kind == UPNP_CP_PACKET_IGNORED) return;
  // Handled ahead of the location check, since a byebye carries no location to compare.
  if (kind == UPNP_CP_PACKET_BYEBYE) {
    if (a.type == UPNP_CP_SERVER) upnp_control_delete_server(a.UDN);
    if (a.type == UPNP_CP_RENDERER) upnp_control_delete_renderer(a.UDN);
    if (a.type == UPNP_CP_RUIS) upnp_control_delete_ruis(a.UDN);
    return;
  }
  // The description is fetched only from the host that sent the packet.
  char rebuilt[sizeof a.location + 32];
  if (!upnp_client_own_description_url(a.location, sender_ip, rebuilt, sizeof rebuilt)) {
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_PROBLEM, "SSDP_cp_handler: %s from %s names its description at %s, ignored",
             a.UDN, sender_ip ? sender_ip : "<null>", a.location);
    return;
  }
  char callback[UPNP_CP_CALLBACK_MAX + 1];
  snprintf(callback, sizeof callback, "%s:%d", server->IP, server->http_port);
  if (a.type == UPNP_CP_SERVER) upnp_control_add_server(a.location, a.UDN, callback, a.max_age);
  if (a.type == UPNP_CP_RENDERER) upnp_control_add_renderer(a.location, a.UDN, callback, a.max_age);
  if (a.type == UPNP_CP_RUIS) upnp_control_add_ruis(a.location, a.UDN, callback, a.max_age);
}

// ---- Slots ----

int32_t upnp_control_add_server(const char *location, const char *UDN, const char *callback,
                                int32_t max_age) noexcept {
  return add_device(UPNP_CP_SERVER, location, UDN, callback, max_age);
}
int32_t upnp_control_add_renderer(const char *location, const char *UDN, const char *callback,
                                  int32_t max_age) noexcept {
  return add_device(UPNP_CP_RENDERER, location, UDN, callback, max_age);
}
int32_t upnp_control_add_ruis(const char *location, const char *UDN, const char *callback,
                              int32_t max_age) noexcept {
  return add_device(UPNP_CP_RUIS, location, UDN, callback, max_age);
}

void upnp_control_delete_server(const char *UDN) noexcept { delete_device(UPNP_CP_SERVER, UDN); }
void upnp_control_delete_renderer(const char *UDN) noexcept { delete_device(UPNP_CP_RENDERER, UDN); }
void upnp_control_delete_ruis(const char *UDN) noexcept { delete_device(UPNP_CP_RUIS, UDN); }

int32_t upnp_control_scan_net(int32_t) noexcept {
  {
    std::lock_guard<std::mutex> guard(g_scan_mutex);
    if (g_scan_running) {
      g_scan_pending = true;
      return 0;
    }
    // Set under the same lock as the test above, so two callers at once cannot both start a
    // thread.
    g_scan_running = true;
  }
  // Called without the mutex, which the new thread takes as its first step in each round. A
  // nonzero result means the thread started.
  if (upnp_start_thread(cp_m_search, nullptr, 6)) return 0;
  std::lock_guard<std::mutex> guard(g_scan_mutex);
  // Taken back so that a later call can try again; left set, it would turn each further scan into
  // a pending request that no thread serves.
  g_scan_running = false;
  return UPNP_E_FAILED;
}

int32_t upnp_control_scan_running() noexcept {
  std::lock_guard<std::mutex> guard(g_scan_mutex);
  return g_scan_running ? 1 : 0;
}

void upnp_cp_set_describe_starter(upnp_cp_describe_starter starter) noexcept {
  // Null brings back the default. The change affects later claims only, as the starter is loaded
  // once per claim.
  g_starter = starter ? starter : upnp_cp_start_description;
}
