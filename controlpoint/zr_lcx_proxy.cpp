/*
 * Holds the proxy mode and the stationary's URL and serves them to direct callers and ioctl
 * handlers. Mode queries read one word without a lock, while the URL functions work under the
 * proxy mutex and hand out copies. The two are linked: going to Standalone drops the URL, and
 * losing the URL moves an active mobile mode to Mobile Offline. zr_lcx_proxy_init has to run
 * before the URL functions, and zr_lcx_proxy_exit resets everything.
 */
#include "zr_lcx_proxy.h"

#include <cstdio>
#include <cstring>

#include "upnp_client_list.h"
#include "upnp_client_util.h"
#include "upnp_ini_file.h"
#include "upnp_cp_ini_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zr_lcx_int.h"

namespace {

// The mode is one word read without the lock by every thread.
volatile uint32_t g_mode = ZR_LCX_PROXY_STANDALONE;
upnp_client_mutex *g_proxy_mutex = nullptr;
// Owned here and replaced under g_proxy_mutex, so callers get a copy and never this pointer.
char *g_url = nullptr;
int32_t g_connected = 0;

bool mobile_family(uint32_t mode) {
  return mode == ZR_LCX_PROXY_MOBILE || mode == ZR_LCX_PROXY_MOBILE_OFFLINE || mode == ZR_LCX_PROXY_MOBILE_DISCOVERY;
}

struct mode_name {
  const char *name;
  uint32_t mode;
};

// Names the setmode ioctl understands. The offline and discovery states can be reported through
// k_getter but not requested by name.
const mode_name k_setter[] = {
    {"Standalone", ZR_LCX_PROXY_STANDALONE},
    {"Mobile", ZR_LCX_PROXY_MOBILE},
    {"Stationary", ZR_LCX_PROXY_STATIONARY},
};

const mode_name k_getter[] = {
    {"Standalone", ZR_LCX_PROXY_STANDALONE}, {"Stationary", ZR_LCX_PROXY_STATIONARY},
    {"Mobile", ZR_LCX_PROXY_MOBILE},         {"Mobile Offline", ZR_LCX_PROXY_MOBILE_OFFLINE},
    {"Mobile Discovery", ZR_LCX_PROXY_MOBILE_DISCOVERY},
};

}  // namespace

int32_t zr_lcx_proxy_init() noexcept {
  // A repeated call keeps the existing mutex.
  if (!g_proxy_mutex) g_proxy_mutex = upnp_client_create_mutex(0);
  return g_proxy_mutex ? 0 : UPNP_CLIENT_OUT_OF_MEMORY;
}

int32_t zr_lcx_proxy_server_init() noexcept { return 0; }
int32_t zr_lcx_proxy_client_init() noexcept { return 0; }

int32_t zr_lcx_proxy_exit() noexcept {
  // The state is reset whether or not the lock was obtained, but the mutex is deleted only when
  // this call holds it.
  const bool held = upnp_client_lock_mutex(&g_proxy_mutex, 1) != 0;
  g_mode = ZR_LCX_PROXY_STANDALONE;
  zr_lcx__free(g_url);
  g_url = nullptr;
  g_connected = 0;
  if (held) upnp_client_delete_mutex(&g_proxy_mutex, 1);
  return 0;
}

uint32_t zr_lcx_get_proxy_mode() noexcept { return g_mode; }

int32_t zr_lcx_is_proxy_client(int32_t strict) noexcept {
  const uint32_t mode = g_mode;
  return strict ? mode == ZR_LCX_PROXY_MOBILE : mobile_family(mode);
}

int32_t zr_lcx_proxy_in_detection() noexcept { return g_mode == ZR_LCX_PROXY_MOBILE_DISCOVERY; }
int32_t zr_lcx_is_standalone() noexcept { return g_mode == ZR_LCX_PROXY_STANDALONE; }
int32_t zr_lcx_is_stationary() noexcept { return g_mode == ZR_LCX_PROXY_STATIONARY; }
int32_t zr_lcx_is_mobile_offline() noexcept { return g_mode == ZR_LCX_PROXY_MOBILE_OFFLINE; }

int32_t zr_lcx_set_proxy_mode(uint32_t mode) noexcept {
  const uint32_t current = g_mode;
  if (mode == current) return 0;
  // Mobile, Mobile Offline and Mobile Discovery count as one request: asking for Mobile while
  // Mobile Offline is in force returns 0 and leaves the mode as it is.
  if (mobile_family(mode) && mobile_family(current)) return 0;
  if (mode == ZR_LCX_PROXY_STANDALONE) {
    // The mode changes before the URL is dropped; in the other order zr_lcx_set_proxy_url would
    // first turn an active mobile mode into Mobile Offline, and other threads could see that.
    g_mode = ZR_LCX_PROXY_STANDALONE;
    zr_lcx_set_proxy_url(nullptr);
    return 0;
  }
  upnp_log_info_impl(LOG_PLUGIN, "[LCX] Invalid proxy mode: %u", static_cast<unsigned>(mode));
  return UPNP_CLIENT_INVALID_PARAMETER;
}

int32_t zr_lcx_set_proxy_ip(const char *ip, uint32_t port) noexcept {
  if (!ip || !*ip) return UPNP_CLIENT_INVALID_PARAMETER;
  if (port == 0) {
    const int32_t setting = upnp_ini_file_getInt(UPNP_INI_KEY_HTTPPORT);
    // A setting of 0 or below falls back to the default port.
    port = setting > 0 ? static_cast<uint32_t>(setting) : ZR_LCX_PROXY_DEFAULT_PORT;
  }
  char *url = upnp_string_format("http://%s:%u%s", ip, static_cast<unsigned>(port), ZR_LCX_PROXY_COMMAND_PATH);
  if (!url) return UPNP_CLIENT_OUT_OF_MEMORY;
  const int32_t rc = zr_lcx_set_proxy_url(url);
  // zr_lcx_set_proxy_url stores its own copy, so this text is released whatever the result.
  zr_lcx__free(url);
  return rc;
}

int32_t zr_lcx_set_proxy_url(const char *url) noexcept {
  if (!upnp_client_lock_mutex(&g_proxy_mutex, 0)) return UPNP_CLIENT_GOING_DOWN;
  g_connected = 0;
  // The old URL goes before the new one is copied, so url must not point into g_url, and a failed
  // copy leaves no URL at all.
  zr_lcx__free(g_url);
  g_url = url ? upnp_strdup_impl(url) : nullptr;
  const int32_t rc = url && !g_url ? UPNP_CLIENT_OUT_OF_MEMORY : UPNP_CLIENT_OK;
  // Without an address a mobile client cannot reach its stationary. Standalone and Stationary keep
  // their mode.
  if (!g_url && (g_mode == ZR_LCX_PROXY_MOBILE || g_mode == ZR_LCX_PROXY_MOBILE_DISCOVERY))
    g_mode = ZR_LCX_PROXY_MOBILE_OFFLINE;
  upnp_client_unlock_mutex(g_proxy_mutex);
  return rc;
}

char *zr_lcx_get_proxy_url() noexcept {
  if (!upnp_client_lock_mutex(&g_proxy_mutex, 0)) return nullptr;
  char *copy = g_url ? upnp_strdup_impl(g_url) : nullptr;
  upnp_client_unlock_mutex(g_proxy_mutex);
  return copy;
}

int32_t zr_lcx_proxy_request_string(const char *, upnp_string **answer) noexcept {
  if (answer) *answer = nullptr;
  return UPNP_CLIENT_NOT_IMPLEMENTED;
}

int32_t zr_lcx_proxy_ioctl_setmode(void *, const char *argument, size_t, char *) noexcept {
  if (!argument) return UPNP_CLIENT_INVALID_PARAMETER;
  // The match is exact, including case. A known name may still be refused by
  // zr_lcx_set_proxy_mode.
  for (const mode_name &row : k_setter)
    if (std::strcmp(argument, row.name) == 0) return zr_lcx_set_proxy_mode(row.mode);
  return UPNP_CLIENT_INVALID_PARAMETER;
}

int32_t zr_lcx_proxy_ioctl_getstate(void *, const char *, size_t size, char *output) noexcept {
  const uint32_t mode = g_mode;
  // The rows cover all values of zr_lcx_proxy_mode, so a mode missing here would surface as the
  // internal error below.
  for (const mode_name &row : k_getter)
    if (row.mode == mode) return upnp_client_store_string(row.name, size, output);
  return UPNP_ERROR_INTERNAL;
}

int32_t zr_lcx_proxy_ioctl_getstationary(void *, const char *, size_t size, char *output) noexcept {
  return upnp_client_store_string("0", size, output);
}

int32_t zr_lcx_proxy_ioctl_getstationaryurl(void *, const char *, size_t size, char *output) noexcept {
  if (!upnp_client_lock_mutex(&g_proxy_mutex, 0)) return UPNP_CLIENT_GOING_DOWN;
  char *copy = nullptr;
  // This result stands when no URL is set, which keeps that case apart from a failed copy.
  int32_t rc = UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  if (g_url) {
    copy = upnp_strdup_impl(g_url);
    rc = copy ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_client_unlock_mutex(g_proxy_mutex);
  // The copy lets the caller's buffer be filled after the lock is released.
  if (copy) rc = upnp_client_store_string(copy, size, output);
  zr_lcx__free(copy);
  return rc;
}
