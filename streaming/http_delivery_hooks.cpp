#include "http_delivery_hooks.h"

#include <cstdio>

#include "http_response.h"
#include "http_server.h"
#include "upnp_cds_lookups.h"
#include "upnp_database_locations.h"
#include "upnp_file_scanner.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// Copied at install, before the servers run; read by every connection
// thread without a lock.
HTTP_delivery_hooks g_hooks = {};

// Scanner job of a delivered file: its play is counted on the scanner thread.
constexpr int32_t k_action_file_access = 5;

// Drops a file the catalogue names when it does not lie, links resolved,
// inside an enabled shared folder: a link in a share (or a row stored
// before such links were refused) must not serve /etc/shadow. Lookups a
// program or test installs answer for their own files.
void keep_only_shared(char **path) {
  if (!path || !*path || upnp_database_location_holds_resolved(*path)) return;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "[Problem] - LOG_HTTP:%s lies outside the shared folders, not served", *path);
  upnp_free_impl(*path);
  *path = nullptr;
}

}  // namespace

void HTTP_set_delivery_hooks(const HTTP_delivery_hooks *table) noexcept {
  g_hooks = table ? *table : HTTP_delivery_hooks{};
}

void http_delivery_lookup_file(char *id, char **path, int64_t *duration, char **mime,
                               int32_t *wav_header_length) noexcept {
  if (db_lookup_file(id, path, duration, mime, wav_header_length)) keep_only_shared(path);
}

void http_delivery_lookup_subtitle(char *id, char **subtitle_path) noexcept {
  if (db_lookup_subtitle(id, subtitle_path)) keep_only_shared(subtitle_path);
}

void http_delivery_lookup_ifo_uri(char *id, const HTTP_request *request, char **url) noexcept {
  db_lookup_ifo_uri(id, request, url);
}

void http_delivery_lookup_albumart(char *id, char **path, int64_t *offset, int64_t *length) noexcept {
  if (db_lookup_albumart(id, path, offset, length)) keep_only_shared(path);
}

void http_delivery_count_play(const char *url, const char *path, const char *client_address,
                              int32_t client_id) noexcept {
  if (g_hooks.add_to_queue)
    g_hooks.add_to_queue(url, path, client_address, 0, client_id, k_action_file_access);
  else
    upnp_file_scanner_add_to_queue(url, path, client_address, 0, client_id, k_action_file_access);
}

void http_delivery_file_lock_wait(const char *name, int64_t offset) noexcept {
  if (g_hooks.file_lock_wait) g_hooks.file_lock_wait(name, offset);
}

int32_t http_delivery_file_lock_status(const char *name) noexcept {
  if (!g_hooks.file_lock_get_status) return 0;
  int32_t detail = 0;
  return g_hooks.file_lock_get_status(name, &detail);
}

const char *http_delivery_albumart_scaler() noexcept {
  return g_hooks.find_albumart_scaler ? g_hooks.find_albumart_scaler() : nullptr;
}

int http_delivery_cgi_handler(HTTP_request *request) noexcept {
  if (g_hooks.cgi_handler) return g_hooks.cgi_handler(request);
  return HTTP_send_file_not_found(request);
}
