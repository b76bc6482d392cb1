#pragma once

#include <cstddef>
#include <cstdint>

#include "http_server.h"

// A URL handler: writes its whole response on request->socket and returns 0
// to keep the connection open, anything else to close it.
typedef int (*HTTP_handler)(HTTP_request *request);

// Entries the registry holds at most.
constexpr int32_t HTTP_MAX_HANDLERS = 39;
constexpr size_t HTTP_PREFIX_SIZE = 1024;

// One row of the registry.
struct HTTP_handler_entry {
  HTTP_handler handler;
  int32_t method_mask;           // HTTP_METHOD bits accepted
  char URL_prefix[HTTP_PREFIX_SIZE];  // empty: every URL
  int32_t prefix_length;
  int32_t wants_body;            // read the body before the handler runs
};

// Registration happens on the main thread before any server accepts
// connections; lookups afterwards read the table without a lock.

// Adds an entry and keeps the table sorted by descending prefix length
// (stable), so a longer prefix wins over a shorter one that begins it and
// the empty prefix, which fits every URL, comes last. A null prefix is the
// empty one. An entry with the same prefix as one registered already and a
// method mask sharing a bit with it is refused with an error line; the
// same prefix with a disjoint mask is accepted. A fortieth entry is a
// critical error.
void upnp_http_register_handler(HTTP_handler handler, int32_t method_mask, const char *prefix,
                                int32_t wants_body) noexcept;

// A header handler: called with the request record whenever a response
// header is built for it (it may add header lines to the record).
typedef void (*HTTP_header_handler)(HTTP_request *request);

// Puts handler at the head of the header handlers (newest first); a null
// handler or one that cannot be stored is refused with an error line.
void upnp_http_register_header_handler(HTTP_header_handler handler) noexcept;

// Calls every header handler with request, newest first. Called by the
// response header builder.
void upnp_http_call_header_handlers(HTTP_request *request) noexcept;

// Empties the table and the header handlers.
void http_unregister_all_handlers() noexcept;

// True when handler is in the table.
bool upnp_http_handler_is_registered(HTTP_handler handler) noexcept;

// Stores the URL that replaces an empty request URL or "/"; null or one of
// 1024 characters or more is ignored.
void upnp_http_set_default_url(const char *url) noexcept;

// Returns the default URL (empty until set); owned by the registry.
const char *upnp_http_get_default_url() noexcept;

// ---- Remote access and link protection set by the program ----
//
// A program that has no settings of the media server (the control point)
// sets these during start-up; every value it set is preferred to the media
// server's setting of the same meaning (httpremoteport, accessuser,
// accesspwd, dyndns). Nothing here is ever logged.

constexpr size_t HTTP_ACCESS_TEXT_MAX = 63;
constexpr size_t HTTP_REMOTE_HOST_MAX = 127;

// Stores the remote base host (null as empty; a host of more than one byte
// loses a last "/") and its port; the host counts as set when not empty.
void upnp_http_set_remote_base(const char *host, int32_t port) noexcept;

// Stores the remote-access port (0 for none).
void upnp_http_set_remote_port(int32_t port) noexcept;

// The first call stores the user name and the (scrambled) password, null as
// empty; later calls replace each one that is given and differs.
void upnp_http_set_access(const char *user, const char *password) noexcept;

// Stores the port named in DTCP1PORT of link-protected content types.
void HTTP_set_dtcp_port(int32_t port) noexcept;
int32_t HTTP_get_dtcp_port() noexcept;

// Copies the values the program set; false (outputs untouched) when it set
// none of that kind.
bool upnp_http_get_remote_base(char *host, size_t size, int32_t *port) noexcept;
bool upnp_http_get_remote_port(int32_t *port) noexcept;
bool upnp_http_get_access(char *user, size_t user_size, char *password, size_t password_size) noexcept;

// Forgets every value set (for a program that sets up again, and tests).
void upnp_http_clear_remote_access() noexcept;

// Sort order: positive when a sorts after b (a's prefix is shorter).
int compare_handler(const HTTP_handler_entry *a, const HTTP_handler_entry *b) noexcept;

// Returns the first entry whose mask admits method and whose prefix begins
// URL, or null. Owned by the registry.
const HTTP_handler_entry *upnp_http_find_handler(uint32_t method, const char *URL) noexcept;

// Returns the number of entries and entry i (null out of range), for tests
// and the status pages.
int32_t upnp_http_handler_count() noexcept;
const HTTP_handler_entry *upnp_http_handler_at(int32_t index) noexcept;
