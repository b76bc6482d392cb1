/*
 * Turns a command string into a handler call and leaves any text result in the caller's buffer.
 * The lookup finds the table row and the argument behind the name; the dispatch empties the
 * buffer, brings the library up where the command needs it and runs the row's handler. Handlers
 * share no state of their own here: they reach the manager, session and settings modules and
 * return a client error code.
 */
#include "zr_lcx_ioctl.h"

#include <cstring>

#include "qh_util.h"
#include "upnp_client_util.h"
#include "upnp_cp_ini_file.h"
#include "upnp_error.h"
#include "upnp_string.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_proxy.h"
#include "zr_lcx_session.h"
#include "zr_lcx_xml.h"

// The lookup stops at the null name, so new rows go before it, and the array size here and in the
// header must grow with them.
const zr_lcx_ioctl_cmd g_zr_lcx_ioctl_cmds[11] = {
    {"SetLCXMode", ZR_LCX_IOCTL_SETMODE, 1, zr_lcx_proxy_ioctl_setmode},
    {"GetLCXState", ZR_LCX_IOCTL_GETSTATE, 0, zr_lcx_proxy_ioctl_getstate},
    {"GetLCXStationaryExists", ZR_LCX_IOCTL_GETSTATIONARYEXISTS, 0, zr_lcx_proxy_ioctl_getstationary},
    {"GetLCXStationaryURL", ZR_LCX_IOCTL_GETSTATIONARYURL, 0, zr_lcx_proxy_ioctl_getstationaryurl},
    {"GetLCXVersion", ZR_LCX_IOCTL_GETVERSION, 0, zr_lcx_ioctl_get_version},
    {"StartLCX", ZR_LCX_IOCTL_START, 0, zr_lcx_ioctl_start},
    {"StopLCX", ZR_LCX_IOCTL_STOP, 0, zr_lcx_ioctl_stop},
    {"GetLCXRunState", ZR_LCX_IOCTL_GETRUNSTATE, 0, zr_lcx_ioctl_get_run_state},
    {"LCXRescan", ZR_LCX_IOCTL_RESCAN, 0, zr_lcx_ioctl_rescan},
    {"GetLCXClients", ZR_LCX_IOCTL_GETCLIENTS, 0, zr_lcx_ioctl_get_clients},
    {nullptr, -1, 0, nullptr},
};

int32_t zr_lcx_get_ioctl_cmd(const char *command, const zr_lcx_ioctl_cmd *table, const zr_lcx_ioctl_cmd **row,
                             int32_t *code, const char **argument) noexcept {
  if (row) *row = nullptr;
  if (code) *code = -1;
  if (argument) *argument = nullptr;
  if (!command || !*command || !table) return UPNP_CLIENT_INVALID_PARAMETER;
  for (const zr_lcx_ioctl_cmd *r = table; r->name; ++r) {
    const size_t n = std::strlen(r->name);
    // A matching prefix is not enough: "GetLCXStateX" matches the first 11 characters of
    // GetLCXState, but the "X" behind them rejects the row. Row order therefore doesn't matter.
    if (n == 0 || std::strncmp(command, r->name, n) != 0) continue;
    const char behind = command[n];
    if (behind != '\0' && !upnp_is_white_space(behind)) continue;
    const char *rest = upnp_skip_white_space(command + n);
    if (row) *row = r;
    if (code) *code = r->code;
    if (argument) *argument = rest;
    return r->needs_argument && (!rest || !*rest) ? UPNP_CLIENT_INVALID_PARAMETER : UPNP_CLIENT_OK;
  }
  return UPNP_CLIENT_NOT_FOUND;
}

int32_t zr_lcx_call_ioctl_handler(void *context, const zr_lcx_ioctl_cmd *table, const char *command, size_t size,
                                  char *output) noexcept {
  if (!command || !*command) return UPNP_CLIENT_INVALID_PARAMETER;
  // Cleared before the lookup, so a failed command or a handler that writes nothing leaves an
  // empty string, not old text.
  if (output && size > 0) output[0] = '\0';
  const zr_lcx_ioctl_cmd *row = nullptr;
  int32_t code = -1;
  const char *argument = nullptr;
  const int32_t rc = zr_lcx_get_ioctl_cmd(command, table, &row, &code, &argument);
  if (rc != UPNP_CLIENT_OK) return rc;
  // Starting the library first would make StopLCX start what it is to stop and keep GetLCXRunState
  // from reporting a stopped library. The plain init doesn't restart after a completed stop; only
  // StartLCX does here.
  const bool lifecycle = code == ZR_LCX_IOCTL_START || code == ZR_LCX_IOCTL_STOP || code == ZR_LCX_IOCTL_GETRUNSTATE;
  if (!lifecycle && !zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  return row->handler ? row->handler(context, argument, size, output) : UPNP_CLIENT_OK;
}

int32_t zr_lcx_ioctl(void *context, const char *command, size_t size, char *output) noexcept {
  return zr_lcx_call_ioctl_handler(context, g_zr_lcx_ioctl_cmds, command, size, output);
}

int32_t zr_lcx_ioctl_get_version(void *, const char *, size_t size, char *output) noexcept {
  const char *version = upnp_ini_file_getString(UPNP_INI_KEY_VERSION);
  if (!version || !*version) return UPNP_ERROR_INTERNAL;
  return upnp_client_store_string(version, size, output);
}

int32_t zr_lcx_ioctl_start(void *, const char *argument, size_t, char *) noexcept {
  char **words = nullptr;
  int32_t count = 0;
  // A line that can't be split still starts the library, just without words.
  if (argument && *argument &&
      qh_util_create_argv_str(argument, 0, ZR_LCX_START_ARGS_MAX, &words, &count) != UPNP_CLIENT_OK) {
    words = nullptr;
    count = 0;
  }
  // If the library already runs, this returns 1 without reading the words. They are released only
  // after the call, because the start reads them.
  const int32_t up = zr_lcx_conn_init_with_args(count, words, 1, 1);
  qh_util_release_argv_str(&words, count);
  return up ? UPNP_CLIENT_OK : UPNP_CLIENT_FAILED;
}

int32_t zr_lcx_ioctl_stop(void *, const char *, size_t, char *) noexcept {
  // Only requests the stop: a terminator thread does the work, so OK doesn't mean that it has
  // finished.
  zr_lcx_stop();
  return UPNP_CLIENT_OK;
}

int32_t zr_lcx_ioctl_get_run_state(void *, const char *, size_t size, char *output) noexcept {
  return upnp_client_store_string(zr_lcx_run_state(), size, output);
}

int32_t zr_lcx_ioctl_rescan(void *, const char *, size_t, char *) noexcept {
  // The answer is dropped unread, so a failed scan also returns OK.
  upnp_string_free(zr_lcx_api_query_string("<NetworkScan reload=\"true\"/>"));
  return UPNP_CLIENT_OK;
}

int32_t zr_lcx_ioctl_get_clients(void *, const char *, size_t size, char *output) noexcept {
  upnp_string *list = zr_lcx_list_sessions(nullptr);
  // No sessions is a success; the buffer stays as the dispatch emptied it.
  if (upnp_string_is_empty(list)) {
    upnp_string_free(list);
    return UPNP_CLIENT_OK;
  }
  const int32_t rc = upnp_client_store_string(list->data, size, output);
  upnp_string_free(list);
  return rc;
}
