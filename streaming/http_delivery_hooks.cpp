#include "http_delivery_hooks.h"

#include <atomic>
#include <cstdio>

#include "http_response.h"
#include "http_server.h"
#include "upnp_cds_lookups.h"
#include "upnp_database_locations.h"
#include "upnp_file_scanner.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// Read by every connection thread; a table never changes once installed.
std::atomic<const HTTP_delivery_hooks *> g_hooks{nullptr};

const HTTP_delivery_hooks *hooks() { return g_hooks.load(std::memory_order_acquire); }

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
  g_hooks.store(table, std::memory_order_release);
}

void http_delivery_lookup_file(char *id, char **path, int64_t *duration, char **mime,
                               int32_t *wav_header_length) noexcept {
  const HTTP_delivery_hooks *h = hooks();
  if (h && h->filename_duration_wav_header_length)
    h->filename_duration_wav_header_length(id, path, duration, mime, wav_header_length);
  else {
    db_get_filename_duration_wav_header_length(id, path, duration, mime, wav_header_length);
    keep_only_shared(path);
  }
}

void http_delivery_lookup_subtitle(char *id, char **subtitle_path) noexcept {
  const HTTP_delivery_hooks *h = hooks();
  if (h && h->subtitle_file)
    h->subtitle_file(id, subtitle_path);
  else {
    db_get_subtitle_file(id, subtitle_path);
    keep_only_shared(subtitle_path);
  }
}

void http_delivery_lookup_ifo_uri(char *id, const HTTP_request *request, char **url) noexcept {
  const HTTP_delivery_hooks *h = hooks();
  if (h && h->ifo_uri_for_object)
    h->ifo_uri_for_object(id, request, url);
  else
    db_get_ifo_uri_for_object(id, request, url);
}

void http_delivery_lookup_albumart(char *id, char **path, int64_t *offset, int64_t *length) noexcept {
  const HTTP_delivery_hooks *h = hooks();
  if (h && h->filename_and_albumart)
    h->filename_and_albumart(id, path, offset, length);
  else {
    db_get_filename_and_albumart(id, path, offset, length);
    keep_only_shared(path);
  }
}

void http_delivery_ifo_uri_for_object(const char *object_id, HTTP_request *request, char **uri) noexcept {
  if (!uri) return;
  *uri = nullptr;
  if (!object_id) return;
  char id[HTTP_URL_SIZE];
  snprintf(id, sizeof id, "%s", object_id);
  http_delivery_lookup_ifo_uri(id, request, uri);
}

void http_delivery_count_play(const char *url, const char *path, const char *client_address,
                              int32_t client_id) noexcept {
  const HTTP_delivery_hooks *h = hooks();
  if (h && h->add_to_queue)
    h->add_to_queue(url, path, client_address, 0, client_id, k_action_file_access);
  else
    upnp_file_scanner_add_to_queue(url, path, client_address, 0, client_id, k_action_file_access);
}

void http_delivery_file_lock_wait(const char *name, int64_t offset) noexcept {
  const HTTP_delivery_hooks *h = hooks();
  if (h && h->file_lock_wait) h->file_lock_wait(name, offset);
}

int32_t http_delivery_file_lock_status(const char *name) noexcept {
  const HTTP_delivery_hooks *h = hooks();
  if (!h || !h->file_lock_get_status) return 0;
  int32_t detail = 0;
  return h->file_lock_get_status(name, &detail);
}

const char *http_delivery_albumart_scaler() noexcept {
  const HTTP_delivery_hooks *h = hooks();
  return h && h->find_albumart_scaler ? h->find_albumart_scaler() : nullptr;
}

int http_delivery_cgi_handler(HTTP_request *request) noexcept {
  const HTTP_delivery_hooks *h = hooks();
  if (h && h->cgi_handler) return h->cgi_handler(request);
  return HTTP_send_file_not_found(request);
}
