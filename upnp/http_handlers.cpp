#include "http_handlers.h"

#include <cstring>

#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// Filled on the main thread before the servers start and only read by the
// connection threads afterwards, so it needs no lock.
HTTP_handler_entry g_handlers[HTTP_MAX_HANDLERS];
int32_t g_handler_count = 0;

char g_default_url[HTTP_URL_SIZE];

// Header handlers, newest first; filled and emptied like the table.
struct header_entry {
  HTTP_header_handler handler;
  header_entry *next;
};
header_entry *g_header_handlers = nullptr;

}  // namespace

int compare_handler(const HTTP_handler_entry *a, const HTTP_handler_entry *b) noexcept {
  return b->prefix_length - a->prefix_length;
}

void upnp_http_register_handler(HTTP_handler handler, int32_t method_mask, const char *prefix,
                                int32_t wants_body) noexcept {
  if (g_handler_count >= HTTP_MAX_HANDLERS) {
    const char *shown = prefix ? prefix : "";
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_CRITICAL,
             "[Critical] - LOG_HTTP:upnp_http_register_handler Too many callback handlers registered %s",
             shown);
    upnp_print_message_to_console(
        LOG_LEVEL_CRITICAL, LOG_HTTP, "[Critical] - LOG_HTTP:upnp_http_register_handler Too many callback handlers registered %s",
        shown);
    upnp_log_shutdown_on_critical_error();
    return;
  }
  if (!handler) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
             "[Error] - LOG_HTTP:upnp_http_register_handler Missing handler function for URL %s",
             prefix ? prefix : "");
    return;
  }
  const char *wanted = prefix ? prefix : "";
  for (int32_t i = 0; i < g_handler_count; ++i) {
    if ((g_handlers[i].method_mask & method_mask) == 0 || strcmp(g_handlers[i].URL_prefix, wanted) != 0) continue;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
             "[Error] - LOG_HTTP:upnp_http_register_handler handler already registered for URL %s", wanted);
    return;
  }
  HTTP_handler_entry entry;
  memset(&entry, 0, sizeof entry);
  entry.handler = handler;
  if (prefix) {
    size_t n = strlen(prefix);
    if (n >= HTTP_PREFIX_SIZE) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
               "[Error] - LOG_HTTP:upnp_http_register_handler URL too long for registration %s", prefix);
      n = HTTP_PREFIX_SIZE - 1;
    }
    memcpy(entry.URL_prefix, prefix, n);
  }
  entry.prefix_length = static_cast<int32_t>(strlen(entry.URL_prefix));
  entry.method_mask = method_mask;
  entry.wants_body = wants_body;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:upnp_http_register_handler registered a handler for %s %d",
           entry.URL_prefix, method_mask);

  // Insertion into the sorted table: the new entry goes behind every entry
  // that does not sort after it, which keeps equal lengths in the order of
  // registration (a stable sort of the whole table gives the same result).
  int32_t position = g_handler_count;
  while (position > 0 && compare_handler(&g_handlers[position - 1], &entry) > 0) {
    g_handlers[position] = g_handlers[position - 1];
    --position;
  }
  g_handlers[position] = entry;
  ++g_handler_count;
}

void upnp_http_register_header_handler(HTTP_header_handler handler) noexcept {
  if (!handler) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
             "[Error] - LOG_HTTP:upnp_http_register_header_handler Missing handler function");
    return;
  }
  header_entry *entry = static_cast<header_entry *>(upnp_malloc_impl(sizeof(header_entry)));
  if (!entry) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:upnp_http_register_header_handler out of memory");
    return;
  }
  entry->handler = handler;
  entry->next = g_header_handlers;
  g_header_handlers = entry;
}

void upnp_http_call_header_handlers(HTTP_request *request) noexcept {
  for (header_entry *entry = g_header_handlers; entry; entry = entry->next) entry->handler(request);
}

void http_unregister_all_handlers() noexcept {
  g_handler_count = 0;
  while (g_header_handlers) {
    header_entry *next = g_header_handlers->next;
    upnp_free_impl(g_header_handlers);
    g_header_handlers = next;
  }
}

bool upnp_http_handler_is_registered(HTTP_handler handler) noexcept {
  for (int32_t i = 0; i < g_handler_count; ++i)
    if (g_handlers[i].handler == handler) return true;
  return false;
}

void upnp_http_set_default_url(const char *url) noexcept {
  if (!url || strlen(url) >= sizeof g_default_url) return;
  strcpy(g_default_url, url);
}

const char *upnp_http_get_default_url() noexcept { return g_default_url; }

const HTTP_handler_entry *upnp_http_find_handler(uint32_t method, const char *URL) noexcept {
  if (!URL) return nullptr;
  for (int32_t i = 0; i < g_handler_count; ++i) {
    const HTTP_handler_entry &entry = g_handlers[i];
    if ((static_cast<uint32_t>(entry.method_mask) & method) != method) continue;
    if (strncmp(entry.URL_prefix, URL, static_cast<size_t>(entry.prefix_length)) != 0) continue;
    return &entry;
  }
  return nullptr;
}

int32_t upnp_http_handler_count() noexcept { return g_handler_count; }

const HTTP_handler_entry *upnp_http_handler_at(int32_t index) noexcept {
  if (index < 0 || index >= g_handler_count) return nullptr;
  return &g_handlers[index];
}
