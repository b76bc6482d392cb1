/*
 * Routes requests by URL prefix and method, keeps the functions that may add response header
 * lines, and holds the default URL and the remote-access values. Registration inserts each row in
 * sorted position, so a lookup can stop at the first fitting row and still have the longest
 * prefix. The table, the header list and the default URL have no lock, so changing them must not
 * overlap with reading them. The remote-access values sit behind one mutex, and their getters copy
 * them out.
 */
#include "http_handlers.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// Filled on the main thread before the servers start and only read by the
// connection threads afterwards, so it needs no lock.
HTTP_handler_entry g_handlers[HTTP_MAX_HANDLERS];
// Only rows below this count are valid; rows above it may hold stale data, since unregistering
// resets just the count.
int32_t g_handler_count = 0;

char g_default_url[HTTP_URL_SIZE];

// What the program set for remote access; written during start-up, read by
// the connection threads, so it is guarded.
struct remote_access {
  char host[HTTP_REMOTE_HOST_MAX + 1];
  int32_t host_port;
  bool host_set;
  int32_t port;
  bool port_set;
  char user[HTTP_ACCESS_TEXT_MAX + 1];
  char password[HTTP_ACCESS_TEXT_MAX + 1];
  bool access_set;
  int32_t dtcp_port;
};
remote_access g_remote = {};
std::mutex g_remote_mutex;

// Header handlers, newest first; filled and emptied like the table.
struct header_entry {
  HTTP_header_handler handler;
  header_entry *next;
};
header_entry *g_header_handlers = nullptr;

}  // namespace

// Lengths lie between 0 and HTTP_PREFIX_SIZE - 1, so the subtraction cannot overflow. Lengths 4
// for a and 9 for b give 5: a goes behind b.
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
    // Masks 1 and 3 share a bit and clash under one prefix; masks 1 and 2 do not. A clashing row
    // would lose the shared method to the earlier one.
    if ((g_handlers[i].method_mask & method_mask) == 0 || strcmp(g_handlers[i].URL_prefix, wanted) != 0) continue;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
             "[Error] - LOG_HTTP:upnp_http_register_handler handler already registered for URL %s", wanted);
    return;
  }
  HTTP_handler_entry entry;
  // The zero fill supplies the terminator that the memcpy below leaves out, and turns a null
  // prefix into the empty one.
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
  // Measured on the stored copy, so that a prefix cut above gets the length that sorting and
  // matching really use.
  entry.prefix_length = static_cast<int32_t>(strlen(entry.URL_prefix));
  entry.method_mask = method_mask;
  entry.wants_body = wants_body;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:upnp_http_register_handler registered a handler for %s %d",
           entry.URL_prefix, method_mask);

  // Insertion into the sorted table: the new entry goes behind every entry
  // that does not sort after it, which keeps equal lengths in the order of
  // registration (a stable sort of the whole table gives the same result).
  int32_t position = g_handler_count;
  // With lengths 9, 4, 4, 0 and a new 4, only the 0 moves up and the new row lands at index 3. The
  // full-table check above guarantees the free slot at the end.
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
  // The list owns the entry until http_unregister_all_handlers frees it. There is no duplicate
  // check, so a handler registered twice runs twice.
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
  // The next pointer is read after the handler returns, so a handler must not empty the list.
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
  // An oversized URL is not cut to fit: the one stored earlier stays in place.
  if (!url || strlen(url) >= sizeof g_default_url) return;
  strcpy(g_default_url, url);
}

const char *upnp_http_get_default_url() noexcept { return g_default_url; }

const HTTP_handler_entry *upnp_http_find_handler(uint32_t method, const char *URL) noexcept {
  if (!URL) return nullptr;
  for (int32_t i = 0; i < g_handler_count; ++i) {
    const HTTP_handler_entry &entry = g_handlers[i];
    // Every bit of method must be in the mask; a method of 0 passes any row.
    if ((static_cast<uint32_t>(entry.method_mask) & method) != method) continue;
    // A plain, case-sensitive byte comparison: "/index" also fits "/index2". The empty prefix
    // compares zero bytes and so fits any URL.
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

void upnp_http_set_remote_base(const char *host, int32_t port) noexcept {
  std::lock_guard<std::mutex> lock(g_remote_mutex);
  snprintf(g_remote.host, sizeof g_remote.host, "%s", host ? host : "");
  size_t n = strlen(g_remote.host);
  // Works on the text as already cut to the buffer. "host/" becomes "host" and "host//" becomes
  // "host/", while a lone "/" stays.
  if (n > 1 && g_remote.host[n - 1] == '/') g_remote.host[n - 1] = '\0';
  g_remote.host_port = port;
  // A null or empty host withdraws one set earlier, although the port is still stored.
  g_remote.host_set = g_remote.host[0] != '\0';
}

void upnp_http_set_remote_port(int32_t port) noexcept {
  std::lock_guard<std::mutex> lock(g_remote_mutex);
  g_remote.port = port;
  g_remote.port_set = true;
}

void upnp_http_set_access(const char *user, const char *password) noexcept {
  std::lock_guard<std::mutex> lock(g_remote_mutex);
  if (!g_remote.access_set) {
    snprintf(g_remote.user, sizeof g_remote.user, "%s", user ? user : "");
    snprintf(g_remote.password, sizeof g_remote.password, "%s", password ? password : "");
    g_remote.access_set = true;
    return;
  }
  // Null leaves the stored text alone here, whereas an empty string replaces it.
  if (user && strcmp(user, g_remote.user) != 0) snprintf(g_remote.user, sizeof g_remote.user, "%s", user);
  if (password && strcmp(password, g_remote.password) != 0)
    snprintf(g_remote.password, sizeof g_remote.password, "%s", password);
}

void HTTP_set_dtcp_port(int32_t port) noexcept {
  std::lock_guard<std::mutex> lock(g_remote_mutex);
  g_remote.dtcp_port = port;
}

int32_t HTTP_get_dtcp_port() noexcept {
  std::lock_guard<std::mutex> lock(g_remote_mutex);
  return g_remote.dtcp_port;
}

bool upnp_http_get_remote_base(char *host, size_t size, int32_t *port) noexcept {
  std::lock_guard<std::mutex> lock(g_remote_mutex);
  if (!g_remote.host_set) return false;
  if (host && size > 0) snprintf(host, size, "%s", g_remote.host);
  if (port) *port = g_remote.host_port;
  return true;
}

bool upnp_http_get_remote_port(int32_t *port) noexcept {
  std::lock_guard<std::mutex> lock(g_remote_mutex);
  if (!g_remote.port_set) return false;
  if (port) *port = g_remote.port;
  return true;
}

bool upnp_http_get_access(char *user, size_t user_size, char *password, size_t password_size) noexcept {
  std::lock_guard<std::mutex> lock(g_remote_mutex);
  if (!g_remote.access_set) return false;
  if (user && user_size > 0) snprintf(user, user_size, "%s", g_remote.user);
  if (password && password_size > 0) snprintf(password, password_size, "%s", g_remote.password);
  return true;
}

void upnp_http_clear_remote_access() noexcept {
  std::lock_guard<std::mutex> lock(g_remote_mutex);
  // Writes through volatile must be carried out; a plain loop could be dropped, as the assignment
  // below overwrites the same bytes.
  volatile char *wipe = g_remote.password;
  for (size_t i = 0; i < sizeof g_remote.password; ++i) wipe[i] = 0;
  // Also clears the flags, so the getters report nothing set and the next upnp_http_set_access
  // counts as a first call.
  g_remote = remote_access{};
}
