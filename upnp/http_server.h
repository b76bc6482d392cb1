#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct upnp_string;
struct http_file_cache;

// Method bits of a request; a method the server does not know has bit 0.
enum HTTP_METHOD : uint32_t {
  HTTP_METHOD_GET = 1,
  HTTP_METHOD_HEAD = 2,
  HTTP_METHOD_POST = 4,
  HTTP_METHOD_SUBSCRIBE = 8,
  HTTP_METHOD_UNSUBSCRIBE = 16,
  HTTP_METHOD_NOTIFY = 32,
};

// Room of the request line and headers, terminating NUL included.
constexpr size_t HTTP_HEADER_SIZE = 1024;
// Room of the decoded URL and of the extra response headers.
constexpr size_t HTTP_URL_SIZE = 1024;
constexpr size_t HTTP_EXTRA_HEADER_SIZE = 1024;
constexpr size_t HTTP_BASE_URL_SIZE = 128;
constexpr size_t HTTP_IP_SIZE = 20;

// Largest request body the server reads into memory. Bodies that announce
// or grow beyond it are refused, so that one request cannot take the
// memory of the whole box.
constexpr int64_t HTTP_MAX_BODY_SIZE = 4 * 1024 * 1024;

// Largest body of a control (SOAP) request: the actions served carry a few
// KB, and the parse tree of a body costs many times its size.
constexpr int64_t HTTP_CONTROL_BODY_LIMIT = 256 * 1024;

// Largest request head (request line and headers) the server reads; a
// longer one is answered with 431 and the connection closed. Heads are read
// whole so that every line framing the body counts; the request's header
// field keeps what fits in HTTP_HEADER_SIZE.
constexpr size_t HTTP_MAX_HEAD_SIZE = 8192;

// A head must be complete this long after its first byte, and a connection
// that waits for a request (new or kept alive) is closed after the idle
// time, so that silent or very slow clients do not hold connection threads.
constexpr int32_t HTTP_HEAD_TIMEOUT_MS = 5000;
constexpr int32_t HTTP_IDLE_TIMEOUT_MS = 15000;

// A request body must keep up with the head's bound plus one second per
// HTTP_BODY_MIN_RATE bytes already received, counted from the end of the
// head, whichever handler reads it; a body that falls behind ends the
// connection. So a body that never comes holds its connection thread no
// longer than a head would, while a large upload over a slow link goes on.
constexpr int64_t HTTP_BODY_MIN_RATE = 4096;

// Port tried first when the caller passes 0, and how many ports are tried.
constexpr int32_t HTTP_DEFAULT_PORT = 9000;
constexpr int32_t HTTP_PORT_ATTEMPTS = 1001;

// Connection threads that may run at once unless changed with
// HTTP_set_max_connections.
constexpr int32_t HTTP_DEFAULT_MAX_CONNECTIONS = 64;

// Marker of a response length that is not known (live or growing content).
// It is never sent: the header writer states no length for it and delimits
// the body by chunks or by the end of the connection
// (HTTP_settle_body_framing).
constexpr int64_t HTTP_UNKNOWN_LENGTH = 9999999999999999LL;

// Special values of the range fields.
constexpr int64_t HTTP_RANGE_NONE = -1;         // not given; for the end: open
constexpr int64_t HTTP_RANGE_BAD = -2;          // bad syntax or refused: 400
constexpr int64_t HTTP_RANGE_UNSUPPORTED = -3;  // seeking not allowed: 406
// A suffix range ("bytes=-N", the last N bytes): the start holds this value
// and the end holds N. Senders resolve it against the length they know
// (HTTP_resolve_suffix_range); code that does not know it serves the whole
// resource, which a client must accept.
constexpr int64_t HTTP_RANGE_SUFFIX = -4;

// One listening server. The record belongs to the per-interface server set;
// the stop path sets socket to 0 to end the accept loop.
// The stop writes socket while the accept loop runs: it is read and
// written atomically (__atomic builtins), and the accept loop copies the
// record field by field (a new field is added there too).
struct HTTP_server {
  int32_t socket;  // 0 or -1 when there is none
  char IP[HTTP_IP_SIZE];
  int32_t http_port;
  int32_t rtsp_port;
  int32_t authorization_required;
};

// One accepted connection; made by the accept loop and owned (and freed) by
// its connection thread. It keeps a copy of the server it came in on: the
// record itself is refilled when the servers restart after an interface
// change, while a kept-alive connection may still serve requests.
struct HTTP_connection {
  HTTP_server server;
  int32_t socket;
  http_file_cache *file_cache;
};

// The record every URL handler receives. It is allocated zeroed for each
// request by the connection thread, which owns it, the body and the file
// cache it lends, and frees it after the handler returns.
struct HTTP_request {
  int32_t socket;
  uint32_t method;              // one HTTP_METHOD bit or 0
  char URL[HTTP_URL_SIZE];      // decoded path, always terminated
  int32_t version;              // 10 or 11
  char *body;                   // owned by the connection thread, or null
  int64_t length;               // body length in; response length out
  int32_t close;                // close the connection after this response
  const char *content_type;     // constant text set by the handler
  char peer_IP[HTTP_IP_SIZE];
  int32_t client_id;
  char base_URL[HTTP_BASE_URL_SIZE];
  char RTSP_base_URL[HTTP_BASE_URL_SIZE];
  char header[HTTP_HEADER_SIZE];               // request line and headers as received
  char extra_headers[HTTP_EXTRA_HEADER_SIZE];  // lines sent after the standard ones
  int64_t range_start;
  int64_t range_end;
  int64_t total_length;
  int64_t timeseek_start;  // ms
  int64_t timeseek_end;    // ms, -1 open
  int32_t clock_form;
  int32_t duration;        // ms
  int32_t time_seek;
  uint8_t DLNA_version;    // 10, 15 or 0
  http_file_cache *file_cache;
  int32_t no_cache;
  int32_t authorization_required;
  int32_t growing_content;
  int32_t chunked;  // the body goes out in chunks (HTTP_settle_body_framing)
  // Set by a handler whose answer cannot serve byte ranges (a conversion
  // sent as it is made), or by the range parser for a resource whose URL
  // announces no byte seek: the response then announces none.
  int32_t no_byte_ranges;
  // The status HTTP_send_header last sent (0 before). Its checks may turn a
  // success into an error and then send an error body of their own; a
  // caller sends its body only when this is the status it asked for.
  int32_t sent_status;
};

// Lifecycle of a listening server and its connections.

// Makes the listening socket of server on IP, starting at *port (0 means
// 9000) and trying the next ports; writes the bound port back into *port
// and server->http_port and returns the socket, or -1 (the process is then
// stopping through its stop path or critical halt).
int HTTP_create_server_socket(HTTP_server *server, int32_t *port, const char *IP) noexcept;

// The media server's listening sockets, which no setting may keep from
// starting: a socket on server->IP at the configured port or the first
// free one after it (configured 0: default_first), else at default_first
// or the first free one after it, else at any free port; a port in avoid
// (another service's of this box) is never taken. When the port taken is
// not the configured one, one line names both whatever the log mode.
// Writes the port into *port and the socket into server->socket and
// returns it; -1 when not even a free port could be bound (nothing is
// logged then and nothing halts: the caller decides).
int HTTP_listen_with_fallback(HTTP_server *server, const char *service, int32_t configured, int32_t default_first,
                              const int32_t *avoid, int avoid_count, int32_t *port) noexcept;

// Sets the port HTTP_create_server_socket starts from when asked for port 0
// (0: HTTP_DEFAULT_PORT) and whether finding no free port ends the process
// through its critical halt (the default) or only leaves that server
// without a socket (the background transcoding service). Call before the
// servers start.
void HTTP_set_server_socket_rule(int32_t first_port, bool failure_fatal) noexcept;

// Thread entry of the accept loop of one server (the argument is the
// server record, which stays the caller's).
void *HTTP_accept(void *server);

// The accept loop itself; returns when the servers stop or the listening
// socket is closed.
void HTTP_accept_Impl(HTTP_server *server);

// Thread entry of one connection; frees the connection record it is given.
void *HTTP_receive(void *connection);

// Serves one request of a connection; returns nonzero when the connection
// must be closed.
int HTTP_send_receive(HTTP_connection *connection);

// Sets how many connection threads may run at once (at least 1). When all
// are taken, the connection that has waited longest for a request is closed
// to make room; when every one is serving a request, a new connection waits
// up to a second for a free slot, or for a connection to start waiting for
// a request and so make room, and is then answered with 503 and closed.
void HTTP_set_max_connections(int32_t count) noexcept;

// Sets how long a new connection waits for a slot, in milliseconds
// (1000 unless changed).
void HTTP_set_slot_wait(int32_t ms) noexcept;

// Returns the number of new connections waiting for a slot now.
int32_t HTTP_get_slot_waiters() noexcept;

// Returns the number of connection threads running now.
int32_t HTTP_get_connection_count() noexcept;

// At the stop, after the accept loops have ended: shuts the socket of every
// open connection (both ways), so that a thread waiting for a request or
// sending a file to a slow client ends at once instead of at its time-out.
// Each thread still closes its own socket.
void HTTP_shut_connections() noexcept;

// Reading requests.

// Reads one header into buffer (size bytes, NUL-terminated) without taking
// anything after its blank line off the stream; returns its length, 0 when
// the connection failed or ended first. A header longer than the buffer is
// logged, cut (ended with a blank line) and its rest dropped from the
// stream; the result is then size - 1.
size_t HTTP_get_header(int socket, char *buffer, size_t size) noexcept;

// Result of reading a body into memory: HTTP status to answer on failure.
enum HTTP_body_status : int32_t {
  HTTP_BODY_OK = 0,
  HTTP_BODY_BAD = 400,       // malformed chunk size or framing
  HTTP_BODY_LATE = 408,      // the body fell behind its bound (HTTP_BODY_MIN_RATE)
  HTTP_BODY_TOO_LARGE = 413, // beyond the limit
  HTTP_BODY_NO_MEMORY = 500,
};

// Reads the body the header announces, at most limit bytes, into a new
// string (freed by the caller with upnp_string_free); null when there is
// none or on failure. status (may be null) tells which; after a failure the
// connection is out of step and must be closed. On a connection thread of
// the server, reads from its own socket keep to the body's bound.
[[nodiscard]] upnp_string *HTTP_receive_body_limited(int socket, const char *header, int64_t limit,
                                                     HTTP_body_status *status) noexcept;

// As above with the limit HTTP_MAX_BODY_SIZE.
[[nodiscard]] upnp_string *HTTP_receive_body_checked(int socket, const char *header, HTTP_body_status *status) noexcept;

// As above without the status.
[[nodiscard]] upnp_string *HTTP_receive_body(int socket, const char *header) noexcept;

// Saves the body the header announces into the file path (overwriting it
// in place), taking at most limit bytes; returns 1 on success, 0 on failure
// (also when the body is longer than limit). After a failure the file is
// gone, except that an empty file that was there before stays, empty.
// Keeps to the body's bound as HTTP_receive_body_limited does.
int HTTP_receive_file(int socket, const char *header, const char *path, int64_t limit) noexcept;

// recv that waits 50 ms and retries while it fails with EAGAIN or EINTR;
// on a blocking socket EAGAIN (its receive time-out passed) is returned.
ssize_t upnp_recv(int socket, void *buffer, size_t size, int flags) noexcept;

// Header texts.

// Decodes %XX escapes and '+' in place. Returns false, with the text cut
// before the fault, for an escape that is not two hexadecimal digits or
// that decodes to NUL (and for null).
bool HTTP_unescape_url(char *text) noexcept;

// True when the text holds "chunked\r\n" and "Transfer-Encoding".
bool HTTP_parse_header_chunked(const char *header) noexcept;

// The Content-Length value (saturated at INT64_MAX); 0 when missing, zero
// or negative.
int64_t HTTP_parse_header_size(const char *header) noexcept;

// The status number of a response header; 500 when it has none.
int HTTP_parse_header_response(const char *header) noexcept;

// A new text (free with upnp_free_impl) with the Content-Type value, or null.
[[nodiscard]] char *HTTP_parse_header_mime_type(const char *header) noexcept;

// True when the Connection value begins with or contains "close".
bool has_connection_close(const char *header) noexcept;

// Moves *cursor over blanks and tabs.
void skip_spaces(const char **cursor) noexcept;

// Copies header into out (size bytes, terminated) with the values of
// Authorization, Proxy-Authorization, Cookie and Set-Cookie lines replaced by
// "<redacted>", for logging.
void HTTP_redact_header(const char *header, char *out, size_t size) noexcept;

// Access checks.

// True when the host of the request's base URL equals IP exactly.
bool upnp_check_ip(const HTTP_request *request, const char *IP) noexcept;

// True when the request came in on the loopback address: read from the
// connection itself, so that no header and no setting can fake it.
bool HTTP_reached_on_loopback(const HTTP_request *request) noexcept;

// The web-page access rule of the enableweb setting. The device itself
// (a request on loopback) always passes, so that no value of the setting
// locks out its own management software.
bool upnp_check_client(const HTTP_request *request) noexcept;
