#include "http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <climits>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "http_handlers.h"
#include "http_int.h"
#include "http_response.h"
#include "http_file_cache_hooks.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_encoding.h"
#include "upnp_fileio.h"
#include "upnp_ini_file.h"
#include "upnp_settings.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_socket.h"
#include "upnp_string.h"
#include "upnp_thread.h"

namespace {

constexpr char k_continue[] = "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n";
constexpr char k_busy[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// A chunk-size line: hexadecimal digits, an optional extension, CR LF.
constexpr size_t k_chunk_line_max = 20;
// Piece sizes: memory bodies in small pieces, files in large ones.
constexpr size_t k_body_piece = 1023;
constexpr size_t k_chunk_file_piece = 1024;
constexpr size_t k_file_piece = 131072;
// A connection beyond the limit waits this long for a free slot, unless
// changed with HTTP_set_slot_wait.
constexpr int32_t k_slot_wait_ms = 1000;
// Waits for request bytes are cut into steps of this length, so that a
// connection thread sees the servers stop within one step.
constexpr int k_wait_step_ms = 200;
// A request whose body was at least this large is followed by a heap trim.
constexpr int64_t k_trim_after_body = 65536;

std::atomic<int32_t> g_connection_count{0};
std::atomic<int32_t> g_max_connections{HTTP_DEFAULT_MAX_CONNECTIONS};
std::atomic<int32_t> g_slot_wait_ms{k_slot_wait_ms};
// Connections that the accept loops hold while they wait for a slot.
std::atomic<int32_t> g_slot_waiters{0};

int servers_running() { return g_server_running.load(); }

int listening_socket(const HTTP_server *server) { return __atomic_load_n(&server->socket, __ATOMIC_ACQUIRE); }

// A connection thread's entry in the list of live connections; it lives on
// that thread's stack. The list lets the accept loop close the connection
// that has waited longest for a request when every thread is taken, so
// that clients that connect and send nothing cannot lock everybody out.
// The list lock guards socket, idle, idle_since and evicted, and the owner
// unlinks the entry before it closes the socket, so the accept loop never
// shuts a descriptor that was closed and reused.
struct live_connection {
  int socket;
  bool idle;            // waiting for the head of a request (or its rest)
  uint64_t idle_since;  // getSystemTime() when it began to wait
  bool evicted;         // its socket was shut to make room
  bool quiet_end;       // ended without a head to answer: no linger
  uint64_t body_since;  // end of the current request's head: its body's bound starts there
  int64_t body_taken;   // bytes of the current request's body read so far
  bool body_late;       // the body fell behind its bound
  char *head;           // the connection's head buffer, owned by its thread
  char peer_IP[HTTP_IP_SIZE];  // the peer's address, asked for once
  live_connection *prev;
  live_connection *next;
};

std::mutex g_live_lock;
live_connection *g_live_first = nullptr;
thread_local live_connection *t_live = nullptr;

void live_add(live_connection *entry) {
  std::lock_guard<std::mutex> hold(g_live_lock);
  entry->prev = nullptr;
  entry->next = g_live_first;
  if (g_live_first) g_live_first->prev = entry;
  g_live_first = entry;
}

void live_remove(live_connection *entry) {
  std::lock_guard<std::mutex> hold(g_live_lock);
  if (entry->prev)
    entry->prev->next = entry->next;
  else
    g_live_first = entry->next;
  if (entry->next) entry->next->prev = entry->prev;
}

void live_set_idle(live_connection *entry) {
  if (!entry) return;
  std::lock_guard<std::mutex> hold(g_live_lock);
  entry->idle = true;
  entry->idle_since = getSystemTime();
}

// Marks the connection as serving a request; false when it was closed to
// make room in the meantime (the request is then dropped unanswered).
bool live_set_busy(live_connection *entry) {
  if (!entry) return true;
  std::lock_guard<std::mutex> hold(g_live_lock);
  entry->idle = false;
  return !entry->evicted;
}

// Shuts the socket of the connection that has waited longest for a request;
// its thread then ends and frees its slot. False when every connection is
// serving a request. Linear in the number of connections, which is small.
bool evict_oldest_idle() {
  std::lock_guard<std::mutex> hold(g_live_lock);
  live_connection *oldest = nullptr;
  for (live_connection *entry = g_live_first; entry; entry = entry->next)
    if (entry->idle && !entry->evicted && (!oldest || entry->idle_since < oldest->idle_since)) oldest = entry;
  if (!oldest) return false;
  oldest->evicted = true;
  shutdown(oldest->socket, SHUT_RDWR);
  return true;
}

bool take_slot() {
  int32_t current = g_connection_count.load();
  while (current < g_max_connections.load())
    if (g_connection_count.compare_exchange_weak(current, current + 1)) return true;
  return false;
}

// Takes a connection slot. When all are taken, the connection that has
// waited longest for a request is closed to make room; when every one is
// serving a request, this waits up to a second for one to end, or for one
// to start waiting for a request, which is then closed: a thread that has
// not yet got to its first wait (a burst of connections on a busy machine)
// is not serving anybody either.
bool acquire_slot() {
  if (take_slot()) return true;
  g_slot_waiters.fetch_add(1);
  bool evicted = evict_oldest_idle();
  const uint64_t until = getSystemTime() + static_cast<uint64_t>(g_slot_wait_ms.load());
  bool taken = false;
  for (;;) {
    // An evicted thread ends within a few milliseconds.
    Sleep(evicted ? 1 : 50);
    taken = take_slot();
    if (taken || getSystemTime() >= until) break;
    if (!evicted) evicted = evict_oldest_idle();
  }
  g_slot_waiters.fetch_sub(1);
  return taken;
}

void release_slot() { g_connection_count.fetch_sub(1); }

// Clears an ip setting that named the address no port could be bound on,
// and saves the settings; false when there was none.
bool forget_ip_setting() {
  const char *ip = upnp_setting_string(UPNP_SETTING_IP);
  if (!ip || !*ip) return false;
  upnp_setting_set(UPNP_SETTING_IP, nullptr);
  writeProperties();
  return true;
}

void close_socket(int socket) {
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

// Ends a connection whose peer may still be sending (a refused or unread
// body): closing with unread data makes the kernel send a reset, which can
// destroy our last answer before the peer has read it. So the sending side
// is shut first and what still arrives is read and dropped, for a bounded
// time and amount.
void close_connection(int socket) {
  constexpr uint64_t k_linger_ms = 2000;
  constexpr size_t k_linger_bytes = 262144;
  shutdown(socket, SHUT_WR);
  setSockOptReceiveTimeout(socket, 500);
  const uint64_t until = getSystemTime() + k_linger_ms;
  size_t dropped = 0;
  char sink[4096];
  while (dropped < k_linger_bytes && getSystemTime() < until) {
    ssize_t n = recv(socket, sink, sizeof sink, MSG_NOSIGNAL);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  close(socket);
}

bool read_exact(int socket, char *buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = upnp_recv(socket, buffer + got, size - got, MSG_NOSIGNAL);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// How long a server connection may wait for request bytes: the first byte
// of a head by idle_until, the rest of the head within head_ms of it. A
// connection whose servers stop waits no longer either.
struct head_wait {
  uint64_t idle_until;
  uint64_t head_ms;
};

enum head_result {
  HEAD_OK,
  HEAD_CLOSED,     // the peer closed, a read failed, or the wait ended
  HEAD_TOO_LARGE,  // no blank line within the buffer
};

// Waits until the socket has bytes (or its end) to read; false when the
// time ran out or the servers stop. Bytes already there are taken whatever
// the time and the run flag say.
bool wait_readable(int socket, uint64_t until) {
  for (;;) {
    uint64_t now = getSystemTime();
    uint64_t left = now < until ? until - now : 0;
    struct pollfd entry = {socket, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(left < static_cast<uint64_t>(k_wait_step_ms) ? left : k_wait_step_ms));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (getSystemTime() >= until || servers_running() != 1) return false;
  }
}

// Reads body bytes of a request. On a connection thread reading its own
// socket, the wait keeps to the body's bound (HTTP_BODY_MIN_RATE): past it
// the read fails and the body counts as late. While it waits, the
// connection may be closed to make room for a new one, as an idle one may:
// clients that announce bodies and send nothing must not lock everybody
// out for the length of the bound. Other sockets (an answer the proxy or
// an import reads) wait as their own time-outs allow.
ssize_t body_recv(int socket, void *buffer, size_t size) {
  live_connection *live = t_live;
  if (!live || live->socket != socket) return upnp_recv(socket, buffer, size, MSG_NOSIGNAL);
  struct pollfd ready = {socket, POLLIN, 0};
  if (poll(&ready, 1, 0) <= 0) {
    const uint64_t until = live->body_since + static_cast<uint64_t>(HTTP_HEAD_TIMEOUT_MS) +
                           static_cast<uint64_t>(live->body_taken) * 1000 / HTTP_BODY_MIN_RATE;
    live_set_idle(live);
    bool readable = wait_readable(socket, until);
    if (!live_set_busy(live)) return -1;
    if (!readable) {
      if (getSystemTime() >= until) live->body_late = true;
      errno = ETIMEDOUT;
      return -1;
    }
  }
  ssize_t n = upnp_recv(socket, buffer, size, MSG_NOSIGNAL);
  if (n > 0) live->body_taken += n;
  return n;
}

// True when the last body read on the socket failed because the body fell
// behind its bound.
bool body_was_late(int socket) {
  const live_connection *live = t_live;
  return live && live->socket == socket && live->body_late;
}

bool read_body_exact(int socket, char *buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = body_recv(socket, buffer + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Reads a head up to and including its blank line into buffer (cap bytes,
// NUL-terminated) and stores its length. It looks at what has arrived with
// MSG_PEEK and takes off the stream only the bytes of the head, so nothing
// of a body or of a pipelined request is consumed, and typically in three
// system calls whatever the head's size. Line ends before the first byte
// (left over from a previous message) are dropped. With wait, the reads
// are bounded in time; without it they block as the socket's own time-outs
// allow. On HEAD_TOO_LARGE the buffer holds the first cap - 1 bytes, which
// were consumed; the rest of the head is still in the stream.
head_result read_head(int socket, char *buffer, size_t cap, const head_wait *wait, size_t *length) {
  size_t have = 0;
  uint64_t head_until = 0;
  for (;;) {
    if (wait && !wait_readable(socket, have == 0 ? wait->idle_until : head_until)) return HEAD_CLOSED;
    ssize_t n = upnp_recv(socket, buffer + have, cap - 1 - have, MSG_PEEK | MSG_NOSIGNAL);
    if (n <= 0) return HEAD_CLOSED;
    size_t seen = static_cast<size_t>(n);
    if (have == 0) {
      size_t skip = 0;
      while (skip < seen && static_cast<unsigned char>(buffer[skip]) < ' ') ++skip;
      if (skip > 0) {
        if (!read_exact(socket, buffer, skip)) return HEAD_CLOSED;
        continue;
      }
      if (wait) head_until = getSystemTime() + wait->head_ms;
    }
    // The blank line may straddle what was read before.
    size_t from = have >= 3 ? have - 3 : 0;
    size_t take = seen;
    bool complete = false;
    for (size_t i = from; i + 4 <= have + seen; ++i) {
      if (memcmp(buffer + i, "\r\n\r\n", 4) == 0) {
        take = i + 4 - have;
        complete = true;
        break;
      }
    }
    if (!read_exact(socket, buffer + have, take)) return HEAD_CLOSED;
    have += take;
    buffer[have] = '\0';
    if (complete) {
      *length = have;
      return HEAD_OK;
    }
    if (have == cap - 1) {
      *length = have;
      return HEAD_TOO_LARGE;
    }
  }
}

// Reads and drops bytes until a blank line has passed; window holds the
// last three bytes already read, so a blank line that straddles is seen.
void drop_rest_of_head(int socket, const char window_in[3]) {
  char window[4] = {window_in[0], window_in[1], window_in[2], 0};
  char block[512];
  for (;;) {
    ssize_t n = upnp_recv(socket, block, sizeof block, MSG_PEEK | MSG_NOSIGNAL);
    if (n <= 0) return;
    size_t take = static_cast<size_t>(n);
    bool done = false;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      window[3] = block[i];
      if (memcmp(window, "\r\n\r\n", 4) == 0) {
        take = i + 1;
        done = true;
        break;
      }
      memmove(window, window + 1, 3);
    }
    if (!read_exact(socket, block, take) || done) return;
  }
}

// After the head of a GET that announces chunked coding, its empty chunked
// body is taken off the stream as well: bytes are read until a '0' has been
// seen and two line feeds in all have passed (or the wait ends).
void drop_empty_chunked_body(int socket, const head_wait *wait, uint64_t until) {
  bool zero = false;
  int line_feeds = 0;
  for (size_t count = 0; !(zero && line_feeds >= 2) && count < HTTP_MAX_HEAD_SIZE; ++count) {
    if (wait && !wait_readable(socket, until)) return;
    char c;
    if (upnp_recv(socket, &c, 1, MSG_NOSIGNAL) != 1) return;
    if (c == '0') zero = true;
    if (c == '\n') ++line_feeds;
  }
}

// Reads one chunk-size line and gives its value. Refuses a line without
// hexadecimal digits, with any other character before the extension, with
// more digits than a 64-bit number holds, or longer than the limit.
HTTP_body_status read_chunk_size(int socket, int64_t *size) {
  char line[k_chunk_line_max + 1];
  size_t n = 0;
  for (;;) {
    char c;
    if (body_recv(socket, &c, 1) <= 0) return HTTP_BODY_BAD;
    if (c == '\n') break;
    if (n == k_chunk_line_max) return HTTP_BODY_BAD;
    line[n++] = c;
  }
  line[n] = '\0';
  const char *p = line;
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t value = 0;
  int digits = 0;
  for (; isxdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
    if (value > (UINT64_MAX >> 4) || value >= (static_cast<uint64_t>(INT64_MAX) >> 4)) return HTTP_BODY_BAD;
    value = (value << 4) | static_cast<uint64_t>(hexchar_to_i(*p));
  }
  if (digits == 0) return HTTP_BODY_BAD;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0' && *p != '\r' && *p != ';') return HTTP_BODY_BAD;
  *size = static_cast<int64_t>(value);
  return HTTP_BODY_OK;
}

bool read_chunk_end(int socket) {
  char end[2];
  return read_body_exact(socket, end, 2) && end[0] == '\r' && end[1] == '\n';
}

// The Content-Length lines of a head: -1 when there is none, 0 with the
// value when every line holds the same number, 1 when a value is not a
// number, 2 when two lines disagree. Every line counts: a second, different
// length is how a request is made to mean two things to two readers.
int content_length_field(const char *header, int64_t *value) {
  int result = -1;
  const char *end = header;
  while (const char *p = http__find_header_value(end, "content-length", &end)) {
    int64_t number = 0;
    if (http__read_decimal(&p, &number) == 0) return 1;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0' && *p != '\r' && *p != '\n') return 1;
    if (result == 0 && number != *value) return 2;
    *value = number;
    result = 0;
  }
  return result;
}

// True when the body runs until the peer closes the connection.
bool body_until_close(const char *header) {
  return has_connection_close(header) || http__find_nocase(header, "HTTP/1.0");
}

// True when the request announces a body that nobody has read yet.
bool announces_body(const char *header) {
  int64_t length = 0;
  int field = content_length_field(header, &length);
  return HTTP_parse_header_chunked(header) || field == 1 || (field == 0 && length != 0);
}

// Appends n bytes and tells whether they were stored: the string's
// appender drops the text silently when it cannot grow.
bool append_checked(upnp_string **string, const char *data, size_t n) {
  uint32_t before = *string ? (*string)->length : 0;
  *string = upnp_string_add(*string, data, static_cast<uint32_t>(n));
  return *string && (*string)->length == before + n;
}

bool is_form_body(const char *header) {
  const char *type = http__find_header_value(header, "content-type", nullptr);
  return type && (strncasecmp(type, "application/x-www-form-urlencoded", 33) == 0 ||
                  strncasecmp(type, "multipart/form-data", 19) == 0);
}

void log_body(const HTTP_request *request) {
  if (!upnp_log_to_appender(LOG_HTTP, LOG_LEVEL_INFO)) return;
  // Form posts carry the web password and similar fields: only their size
  // is logged.
  if (is_form_body(request->header))
    upnp_log_message(LOG_LEVEL_INFO, LOG_HTTP, "LOG_HTTP:HTTP_send_receive - FORM BODY OF %" PRId64 " BYTES -", request->length);
  else
    upnp_log_message(LOG_LEVEL_INFO, LOG_HTTP, "LOG_HTTP:HTTP_send_receive %s",
                     request->body && *request->body ? request->body : "- NO BODY RECEIVED -");
}

uint32_t method_bit(const char *header) {
  struct row {
    const char *name;
    uint32_t bit;
  };
  static const row k_methods[] = {
      {"GET", HTTP_METHOD_GET},        {"HEAD", HTTP_METHOD_HEAD},
      {"POST", HTTP_METHOD_POST},      {"SUBSCRIBE", HTTP_METHOD_SUBSCRIBE},
      {"UNSUBSCRIBE", HTTP_METHOD_UNSUBSCRIBE}, {"NOTIFY", HTTP_METHOD_NOTIFY},
  };
  for (const row &m : k_methods)
    if (strncmp(header, m.name, strlen(m.name)) == 0) return m.bit;
  return 0;
}

// Copies the URL of the request line (first blank to next blank) and
// reduces an absolute URL to its path; returns the byte after the URL.
const char *extract_url(const char *header, char *URL, size_t size) {
  URL[0] = '\0';
  const char *p = header;
  while (*p && *p != ' ' && *p != '\r' && *p != '\n') ++p;
  if (*p != ' ') return p;
  ++p;
  size_t n = 0;
  while (*p && *p != ' ' && *p != '\r' && *p != '\n') {
    if (n + 1 < size) URL[n++] = *p;
    ++p;
  }
  URL[n] = '\0';
  if (strncasecmp(URL, "http://", 7) == 0) {
    const char *path = n > 8 ? strchr(URL + 8, '/') : nullptr;
    if (path)
      memmove(URL, path, strlen(path) + 1);
    else
      URL[0] = '\0';
  }
  return p;
}

int32_t keep_alive_close(const char *header, int32_t version) {
  int32_t close_it = version == 10 ? 1 : 0;
  if (const char *connection = http__find_nocase(header, "\nConnection:")) {
    const char *blank = strchr(connection + 12, ' ');
    if (blank && strncasecmp(blank, " close", 6) == 0)
      close_it = 1;
    else if (blank && strncasecmp(blank, " Keep-Alive", 11) == 0)
      close_it = 0;
    else if (!(http__find_nocase(connection + 1, "close") && http__find_nocase(connection + 1, "Keep-Alive")))
      close_it = 1;
  }
  if (version == 10) close_it = 1;
  return close_it;
}

// The public base URL of the remote-access server, from the dyndns name.
void rewrite_remote_base_url(HTTP_request *request) {
  // A remote base the program set wins over the media server's settings.
  char base[HTTP_REMOTE_HOST_MAX + 1];
  int32_t remote_port = 0;
  const char *dyndns = base;
  if (!upnp_http_get_remote_base(base, sizeof base, &remote_port)) {
    dyndns = upnp_setting_string(UPNP_SETTING_DYNDNS);
    remote_port = upnp_setting_int(UPNP_SETTING_HTTPREMOTEPORT);
  }
  if (!dyndns || !*dyndns) return;
  char name[HTTP_BASE_URL_SIZE];
  http__copy_header_safe(dyndns, name, sizeof name);
  size_t n = strlen(name);
  if (n >= 2 && name[n - 1] == '/') name[--n] = '\0';
  bool whole;
  if (remote_port > 0) {
    if (n > 0 && name[n - 1] == '?')
      whole = http__format(request->base_URL, sizeof request->base_URL, "%s/", name);
    else
      whole = http__format(request->base_URL, sizeof request->base_URL, "%s:%d/", name, remote_port);
  } else {
    whole = http__format(request->base_URL, sizeof request->base_URL, "%s%s", name,
                         (n > 0 && name[n - 1] == '/') ? "" : "/");
  }
  if (!whole)
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "[Problem] - LOG_HTTP:HTTP_send_receive dyndns name too long: %s", name);
}

// An answer the server gives itself while a body it did not read may still
// be on its way: the connection must close, or that body would be read as
// the next request. head is the whole head as received.
int answered_without_body(HTTP_request *request, const char *head, int rc) {
  if (announces_body(head)) request->close = 1;
  return rc;
}

// Answers a request the server refuses by itself, with the error status
// alone.
int refuse(HTTP_request *request, const char *head, int status) {
  if (announces_body(head)) request->close = 1;
  return HTTP_send_error_code(request, status);
}

// The names under which clients may reach this box besides its addresses:
// a page on another site can make a browser on the LAN send requests here
// through a DNS name of the attacker's that resolves to the box (DNS
// rebinding), and such a request names that foreign host in its Host line.
// Built from the host name and the resolver's domains, and built again
// after a minute so that a renamed box is still known; no lookup runs per
// request.
constexpr size_t k_host_name_room = 256;
constexpr int k_host_names = 12;
constexpr uint64_t k_host_names_life_ms = 60000;
constexpr char k_resolver_file[] = "/etc/resolv.conf";

struct host_name_list {
  std::mutex lock;
  bool built = false;
  uint64_t built_at = 0;
  int count = 0;
  char names[k_host_names][k_host_name_room];
};

host_name_list g_host_names;

void add_host_name(host_name_list *list, const char *first, const char *second) {
  if (list->count == k_host_names || !*first) return;
  char *out = list->names[list->count];
  if (!http__format(out, k_host_name_room, "%s%s%s", first, *second ? "." : "", second)) return;
  for (char *p = out; *p; ++p) *p = static_cast<char>(upnp_tolower(static_cast<unsigned char>(*p)));
  size_t n = strlen(out);
  if (n > 0 && out[n - 1] == '.') out[n - 1] = '\0';
  ++list->count;
}

// The domains the resolver searches ("domain" and "search" lines): the
// names a router's DHCP hands out, as in "box.fritz.box" or "box.lan".
void add_resolver_domains(host_name_list *list, const char *short_name) {
  upnp_file *file = upnp_file_open_read(k_resolver_file);
  if (!file) return;
  char line[512];
  // At the end of the file the line comes back empty.
  for (int count = 0; count < 64 && upnp_file_gets(line, sizeof line, file) && line[0]; ++count) {
    const char *p = line;
    if (strncmp(p, "domain", 6) == 0)
      p += 6;
    else if (strncmp(p, "search", 6) == 0)
      p += 6;
    else
      continue;
    if (*p != ' ' && *p != '\t') continue;
    for (;;) {
      while (*p == ' ' || *p == '\t') ++p;
      size_t n = strcspn(p, " \t\r\n");
      if (n == 0) break;
      char domain[k_host_name_room];
      http__format(domain, sizeof domain, "%.*s", static_cast<int>(n), p);
      add_host_name(list, short_name, domain);
      p += n;
    }
  }
  upnp_file_close(file);
}

void build_host_names(host_name_list *list) {
  list->count = 0;
  add_host_name(list, "localhost", "");
  char host[k_host_name_room] = "";
  if (upnp_gethostname(host, sizeof host) != 0) host[0] = '\0';
  char short_name[k_host_name_room];
  http__format(short_name, sizeof short_name, "%.*s", static_cast<int>(strcspn(host, ".")), host);
  add_host_name(list, host, "");
  if (strcmp(short_name, host) != 0) add_host_name(list, short_name, "");
  // Zeroconf names are answered on the LAN only, never by outside DNS.
  add_host_name(list, short_name, "local");
  add_resolver_domains(list, short_name);
}

bool is_host_name_of_box(const char *name) {
  std::lock_guard<std::mutex> hold(g_host_names.lock);
  uint64_t now = getSystemTime();
  if (!g_host_names.built || now - g_host_names.built_at >= k_host_names_life_ms) {
    build_host_names(&g_host_names);
    g_host_names.built = true;
    g_host_names.built_at = now;
  }
  for (int i = 0; i < g_host_names.count; ++i)
    if (strcasecmp(name, g_host_names.names[i]) == 0) return true;
  return false;
}

// The host of the remote-access server's public name ("http://name:port/"
// gives "name"), which clients from outside put in their Host line.
bool is_public_name(const char *name) {
  char base[HTTP_REMOTE_HOST_MAX + 1];
  const char *dyndns = upnp_http_get_remote_base(base, sizeof base, nullptr) ? base : upnp_setting_string(UPNP_SETTING_DYNDNS);
  if (!dyndns || !*dyndns) return false;
  const char *host = strstr(dyndns, "://");
  host = host ? host + 3 : dyndns;
  size_t n = strcspn(host, ":/?");
  return n == strlen(name) && strncasecmp(host, name, n) == 0;
}

// True when a Host value (without blanks around it) names this box: an IP
// address, with or without a port, always does.
bool host_value_allowed(const char *value, size_t n, bool remote_access) {
  if (n == 0) return true;
  char host[k_host_name_room];
  if (n >= sizeof host) return false;
  memcpy(host, value, n);
  host[n] = '\0';
  char *port = nullptr;
  char *name = host;
  if (host[0] == '[') {
    char *close = strchr(host, ']');
    if (!close) return false;
    *close = '\0';
    name = host + 1;
    if (close[1] == ':') port = close + 2;
    else if (close[1] != '\0') return false;
  } else if (char *colon = strrchr(host, ':')) {
    *colon = '\0';
    port = colon + 1;
  }
  if (port && (*port == '\0' || strspn(port, "0123456789") != strlen(port))) return false;
  unsigned char address[16];
  if (inet_pton(host[0] == '[' ? AF_INET6 : AF_INET, name, address) == 1) return true;
  size_t length = strlen(name);
  if (length > 0 && name[length - 1] == '.') name[length - 1] = '\0';
  if (*name == '\0') return false;
  return is_host_name_of_box(name) || (remote_access && is_public_name(name));
}

// Every Host line of the head must name this box; a request without one
// (HTTP/1.0, and many DLNA clients) is not checked.
bool host_allowed(const char *head, bool remote_access) {
  const char *end = head;
  while (const char *value = http__find_header_value(end, "host", &end)) {
    const char *last = end;
    while (last > value && (last[-1] == ' ' || last[-1] == '\t')) --last;
    if (!host_value_allowed(value, static_cast<size_t>(last - value), remote_access)) return false;
  }
  return true;
}

// The body a request may hold in memory. SOAP actions carry a few KB (the
// DIDL-Lite of CreateObject and UpdateObject some KB more), and their parse
// tree costs many times the body, so control requests, known by their URL
// or their SOAPACTION line, get a much smaller bound than uploads of forms.
int64_t body_limit(const HTTP_request *request, const char *head) {
  if (strstr(request->URL, "/Control") || http__find_header_value(head, "SOAPACTION", nullptr))
    return HTTP_CONTROL_BODY_LIMIT;
  return HTTP_MAX_BODY_SIZE;
}

// Copies the head into the request's header field: whole when it fits,
// else its beginning ended with a blank line, which is what handlers that
// look at the header expect.
void store_head(HTTP_request *request, const char *head, size_t length) {
  char *field = request->header;
  const size_t room = sizeof request->header;
  if (length < room) {
    memcpy(field, head, length + 1);
    return;
  }
  memcpy(field, head, room - 5);
  memcpy(field + room - 5, "\r\n\r\n", 5);
}

// Gives memory back to the system after a request that needed much of it:
// the allocator keeps freed blocks in the arena of the thread that used
// them, and a few large requests would otherwise pin their peak for good.
void trim_heap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// What a step of serve_request returns when the request goes on to the
// next; no answer or handler returns it.
constexpr int k_go_on = INT_MIN;

// Reads the head into head and the request record, and refuses what cannot
// be read as one request: a head too large, a NUL byte, two lengths.
// announced receives the Content-Length value.
int take_head(HTTP_request *request, char *head, live_connection *live, int64_t *announced) {
  const int socket = request->socket;
  const uint64_t idle_since = live ? live->idle_since : getSystemTime();
  const head_wait wait = {idle_since + HTTP_IDLE_TIMEOUT_MS, HTTP_HEAD_TIMEOUT_MS};
  size_t length = 0;
  head_result got = read_head(socket, head, HTTP_MAX_HEAD_SIZE + 1, &wait, &length);
  if (got == HEAD_CLOSED || !live_set_busy(live)) {
    if (live) live->quiet_end = true;
    return 1;
  }
  store_head(request, head, length);
  if (live) {
    live->body_since = getSystemTime();
    live->body_taken = 0;
    live->body_late = false;
  }
  if (got == HEAD_TOO_LARGE) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_HTTP:HTTP_get_header head of more than %u bytes from %s refused",
             static_cast<unsigned>(HTTP_MAX_HEAD_SIZE), request->peer_IP);
    request->close = 1;
    HTTP_send_error_code(request, 431);
    return 1;
  }
  if (length > HTTP_HEADER_SIZE - 1)
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:HTTP_get_header head of %u bytes, %u of it kept",
             static_cast<unsigned>(length), static_cast<unsigned>(HTTP_HEADER_SIZE - 5));
  if (strncmp(head, "GET", 3) == 0 && HTTP_parse_header_chunked(head))
    drop_empty_chunked_body(socket, &wait, getSystemTime() + wait.head_ms);

  // A NUL byte would end the text that every later step reads, hiding the
  // lines behind it; two different lengths make the body's end ambiguous.
  if (memchr(head, '\0', length) || content_length_field(head, announced) == 2) {
    request->close = 1;
    HTTP_send_error_code(request, 400);
    return 1;
  }
  return k_go_on;
}

// Fills the request record from the head: URL, version, keep-alive, the
// Host check, the default pages, 100-continue, DLNA version and client.
int read_request_head(HTTP_request *request, const char *head, int64_t announced) {
  const char *header = request->header;
  const char *after_url = extract_url(header, request->URL, sizeof request->URL);
  request->version = (*after_url == ' ' && strncmp(after_url + 1, "HTTP/1.1", 8) == 0) ? 11 : 10;
  request->close = keep_alive_close(head, request->version);
  // An escaped NUL would cut the path short ("/a.xml%00.jpg" would be
  // served as "/a.xml"), and a malformed escape has no meaning to guess.
  if (!HTTP_unescape_url(request->URL)) return refuse(request, head, 400);
  if (!host_allowed(head, request->authorization_required != 0)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "[Problem] - LOG_HTTP:HTTP_send_receive foreign Host refused from %s",
             request->peer_IP);
    return refuse(request, head, 400);
  }
  const bool is_post = strncmp(header, "POST", 4) == 0;
  if (request->URL[0] == '\0' || strcmp(request->URL, "/") == 0) {
    const char *target = is_post ? "/ContentDirectory/Control" : upnp_http_get_default_url();
    if (*target) snprintf(request->URL, sizeof request->URL, "%s", target);
  } else if (strcmp(request->URL, "/favicon.ico") == 0) {
    snprintf(request->URL, sizeof request->URL, "/images/favicon.ico");
  }

  // The create-object upload must announce its body with 100-continue. The
  // test looks at the URL only: a SOAP CreateObject action posted to the
  // ContentDirectory control URL names the action in a header and must
  // reach the dispatcher.
  if (is_post && strncmp(request->URL, "/createobject", 13) == 0 && !http__find_nocase(head, "100-continue")) {
    request->close = 1;
    HTTP_send_error_code(request, 400);
    return 1;
  }
  if (http__find_nocase(head, "100-continue") && !http__find_nocase(head, "application/x-dtcp1"))
    upnp_send(request->socket, k_continue, sizeof k_continue - 1);

  if (strstr(header, "DLNADOC/1.00"))
    request->DLNA_version = 10;
  else if (strstr(header, "DLNADOC/1.50"))
    request->DLNA_version = 15;
  request->client_id = upnp_client_db_add_by_ip(request->peer_IP, header);
  request->method = method_bit(header);
  if (upnp_log_to_appender(LOG_HTTP, LOG_LEVEL_INFO)) {
    char shown[HTTP_HEADER_SIZE + 64];
    HTTP_redact_header(header, shown, sizeof shown);
    upnp_log_message(LOG_LEVEL_INFO, LOG_HTTP, "LOG_HTTP:HTTP_send_receive %s", shown);
  }
  if (request->version == 10 &&
      upnp_client_db_redsonic_compliant(static_cast<unsigned int>(request->client_id)))
    request->close = 0;
  // With both a length and chunked coding the body is read as chunked; a
  // peer that meant the length is out of step afterwards, so the
  // connection ends with this request.
  if (HTTP_parse_header_chunked(head) && announced > 0) request->close = 1;
  return k_go_on;
}

// Takes the body off the stream for a handler that wants one; a body no
// handler reads ends the connection after the answer.
int take_body(HTTP_request *request, const HTTP_handler_entry *entry, const char *head, upnp_string **body) {
  const bool chunked = HTTP_parse_header_chunked(head);
  bool read_body = false;
  if (entry->wants_body) {
    if (request->method == HTTP_METHOD_POST || request->method == HTTP_METHOD_NOTIFY)
      read_body = true;
    else if (request->method == HTTP_METHOD_SUBSCRIBE || request->method == HTTP_METHOD_UNSUBSCRIBE)
      read_body = chunked;
  }
  if (read_body) {
    HTTP_body_status status = HTTP_BODY_OK;
    *body = HTTP_receive_body_limited(request->socket, head, body_limit(request, head), &status);
    if (status != HTTP_BODY_OK) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "[Problem] - LOG_HTTP:HTTP_send_receive body refused with %d for %s",
               static_cast<int>(status), request->URL);
      request->close = 1;
      HTTP_send_error_code(request, status);
      return 1;
    }
    if (*body) {
      request->body = (*body)->data;
      request->length = (*body)->length;
      log_body(request);
    }
  } else if (announces_body(head)) {
    // Nothing here takes the body off the stream, and a handler that reads
    // it may stop short (a refused upload) or see only the beginning of a
    // long head and miss how the body is framed. Left in the stream, the
    // rest would be read as the next request, one the peer could smuggle
    // past whatever looked at this one: the connection ends after the
    // answer instead.
    request->close = 1;
  }
  return k_go_on;
}

// Steps of one request after its record was set up; returns nonzero to
// close. head (HTTP_MAX_HEAD_SIZE + 1 bytes) receives the whole head;
// body receives the body string that the caller frees. live is the
// connection's entry in the live list, or null.
int serve_request(HTTP_request *request, upnp_string **body, char *head, live_connection *live) {
  int64_t announced = 0;
  int result = take_head(request, head, live, &announced);
  if (result == k_go_on) result = read_request_head(request, head, announced);
  if (result != k_go_on) return result;

  if (request->authorization_required) {
    if (!HTTP_has_authorization(request))
      return answered_without_body(request, head, HTTP_send_access_restriced(request));
    rewrite_remote_base_url(request);
  }
  const HTTP_handler_entry *entry = upnp_http_find_handler(request->method, request->URL);
  if (!entry) return answered_without_body(request, head, HTTP_send_file_not_found(request));
  result = take_body(request, entry, head, body);
  return result == k_go_on ? entry->handler(request) : result;
}

}  // namespace

void HTTP_set_max_connections(int32_t count) noexcept { g_max_connections = count < 1 ? 1 : count; }

void HTTP_set_slot_wait(int32_t ms) noexcept { g_slot_wait_ms = ms < 0 ? 0 : ms; }

int32_t HTTP_get_slot_waiters() noexcept { return g_slot_waiters.load(); }

int32_t HTTP_get_connection_count() noexcept { return g_connection_count.load(); }

void HTTP_shut_connections() noexcept {
  std::lock_guard<std::mutex> hold(g_live_lock);
  for (live_connection *entry = g_live_first; entry; entry = entry->next) {
    entry->evicted = true;
    shutdown(entry->socket, SHUT_RDWR);
  }
}

ssize_t upnp_recv(int socket, void *buffer, size_t size, int flags) noexcept {
  for (;;) {
    ssize_t n = recv(socket, buffer, size, flags);
    if (n >= 0) return n;
    int error = errno;
    if (error != EAGAIN && error != EINTR) return n;
    // On a blocking socket EAGAIN means that its receive time-out has
    // passed: that is the end of the wait, or the time-outs that the HTTP
    // client sets would never end a read from a peer that stays silent.
    if (error == EAGAIN) {
      int mode = fcntl(socket, F_GETFL);
      if (mode >= 0 && !(mode & O_NONBLOCK)) {
        errno = error;
        return n;
      }
    }
    Sleep(50);
  }
}

namespace {

// The program's rule for its listening sockets (HTTP_set_server_socket_rule).
std::atomic<int32_t> g_first_port{HTTP_DEFAULT_PORT};
std::atomic<bool> g_port_failure_fatal{true};

}  // namespace

void HTTP_set_server_socket_rule(int32_t first_port, bool failure_fatal) noexcept {
  g_first_port.store(first_port > 0 ? first_port : HTTP_DEFAULT_PORT);
  g_port_failure_fatal.store(failure_fatal);
}

namespace {

bool is_avoided(int32_t port, const int32_t *avoid, int avoid_count) {
  for (int i = 0; i < avoid_count; ++i)
    if (avoid[i] == port) return true;
  return false;
}

// A listening socket on IP: port and the ports after it, attempts in all
// and never past 65535, those in avoid passed over; port 0 takes any free
// port the system gives (then one of avoid is given back and another
// asked for). -1 when none could be bound; logs nothing.
int bind_listener(const char *IP, int32_t *port, int32_t attempts, const int32_t *avoid, int avoid_count) {
  int s = upnp_socket_create_tcp();
  if (s < 0) return -1;
  setSockOptReuseAddr(s);
  setSockOptNoSignal(s);
  bool bound = false;
  if (*port == 0) {
    // An avoided port stays held until the next one is bound, so the
    // system does not give it again at once.
    int held = -1;
    for (int32_t attempt = 0; attempt < attempts && s >= 0; ++attempt) {
      char ignored[HTTP_IP_SIZE];
      int got = 0;
      if (upnp_socket_bind(s, IP, 0) != 0 || upnp_util_get_sockname(s, ignored, &got) != 0) break;
      if (!is_avoided(got, avoid, avoid_count)) {
        *port = got;
        bound = true;
        break;
      }
      if (held >= 0) close(held);
      held = s;
      s = upnp_socket_create_tcp();
      if (s >= 0) {
        setSockOptReuseAddr(s);
        setSockOptNoSignal(s);
      }
    }
    if (held >= 0) close(held);
    if (s < 0) return -1;
  } else {
    // Ports past 65535 would wrap to 0, which binds any free port.
    for (int32_t attempt = 0; attempt < attempts && *port <= 65535; ++attempt, ++*port) {
      if (is_avoided(*port, avoid, avoid_count)) continue;
      if (upnp_socket_bind(s, IP, *port) == 0) {
        bound = true;
        break;
      }
    }
  }
  if (!bound || upnp_socket_listen(s) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Whether this process already named the service's port replaced by got;
// remembers it when not. A handful of services, each remembered once.
bool already_named(const char *service, int32_t wanted, int32_t got) {
  struct named_port {
    char service[16];
    int32_t wanted;
    int32_t got;
  };
  static std::mutex lock;
  static named_port named[8];
  static int count = 0;
  std::lock_guard<std::mutex> hold(lock);
  for (int i = 0; i < count; ++i)
    if (strcmp(named[i].service, service) == 0 && named[i].wanted == wanted && named[i].got == got) return true;
  if (count < 8) {
    snprintf(named[count].service, sizeof named[count].service, "%s", service);
    named[count].wanted = wanted;
    named[count].got = got;
    ++count;
  }
  return false;
}

}  // namespace

int HTTP_listen_with_fallback(HTTP_server *server, const char *service, int32_t configured, int32_t default_first,
                              const int32_t *avoid, int avoid_count, int32_t *port) noexcept {
  if (!server || !service || !port) return -1;
  const int32_t wanted = configured > 0 ? configured : default_first;
  int32_t got = wanted;
  int s = bind_listener(server->IP, &got, HTTP_PORT_ATTEMPTS, avoid, avoid_count);
  if (s < 0) {
    got = default_first;
    s = bind_listener(server->IP, &got, HTTP_PORT_ATTEMPTS, avoid, avoid_count);
  }
  if (s < 0) {
    got = 0;
    s = bind_listener(server->IP, &got, HTTP_PORT_ATTEMPTS, avoid, avoid_count);
  }
  if (s < 0) return -1;
  // The owner set this port, or relies on the default: where the server
  // answers instead must be readable whatever the log mode, once for all
  // the addresses that serve the same port instead.
  if (got != wanted && !already_named(service, wanted, got))
    upnp_log_announce(nullptr,
                      "[Problem] - LOG_HTTP:%s port %d cannot be used (taken by another program, not allowed to this "
                      "user, beyond 65535 or another service's of this box): serving on port %d",
                      service, static_cast<int>(wanted), static_cast<int>(got));
  *port = got;
  __atomic_store_n(&server->socket, s, __ATOMIC_RELEASE);
  return s;
}

int HTTP_create_server_socket(HTTP_server *server, int32_t *port, const char *IP) noexcept {
  tzset();
  int s = upnp_socket_create_tcp();
  if (s < 0) {
    server->socket = -1;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_CRITICAL, "[Critical] - LOG_HTTP:HTTP_create_server_socket no socket for IP: %s",
             IP);
    upnp_log_shutdown_on_critical_error();
    return -1;
  }
  setSockOptReuseAddr(s);
  setSockOptNoSignal(s);
  if (*port == 0) *port = g_first_port.load();
  bool bound = false;
  // Ports past 65535 would wrap to 0, which binds any free port.
  for (int32_t attempt = 0; attempt < HTTP_PORT_ATTEMPTS && *port <= 65535; ++attempt) {
    if (upnp_socket_bind(s, IP, *port) == 0) {
      bound = true;
      break;
    }
    ++*port;
  }
  if (!bound) {
    close(s);
    server->socket = -1;
    if (forget_ip_setting()) {
      // Another address may be free after a restart on all interfaces.
      upnp_exit(42);
      return -1;
    }
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_CRITICAL,
             "[Critical] - LOG_HTTP:HTTP_create_server_socket no free port for HTTP server found on IP: %s", IP);
    upnp_print_message_to_console(
        LOG_LEVEL_CRITICAL, LOG_HTTP, "[Critical] - LOG_HTTP:HTTP_create_server_socket no free port for HTTP server found on IP: %s", IP);
    if (g_port_failure_fatal.load()) upnp_log_shutdown_on_critical_error();
    return -1;
  }
  if (upnp_socket_listen(s) != 0) {
    close_socket(s);
    server->socket = -1;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_CRITICAL,
             "[Critical] - LOG_HTTP:HTTP_create_server_socket Failure on listen on HTTP server port for IP: %s", IP);
    upnp_print_message_to_console(
        LOG_LEVEL_CRITICAL, LOG_HTTP, "[Critical] - LOG_HTTP:HTTP_create_server_socket Failure on listen on HTTP server port for IP: %s",
        IP);
    upnp_log_shutdown_on_critical_error();
    return -1;
  }
  server->http_port = *port;
  __atomic_store_n(&server->socket, s, __ATOMIC_RELEASE);
  return s;
}

void *HTTP_accept(void *server) {
  upnp_init_thread("HTTP_accept");
  HTTP_accept_Impl(static_cast<HTTP_server *>(server));
  return nullptr;
}

void HTTP_accept_Impl(HTTP_server *server) {
  int first = listening_socket(server);
  if (first == 0 || first == -1) return;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:HTTP_accept HTTP server started at http://%s:%d/", server->IP,
           server->http_port);
  while (servers_running() == 1) {
    int listener = listening_socket(server);
    if (listener == 0 || listener == -1) break;
    int socket = upnp_socket_accept(listener);
    if (socket == -1) {
      int error = errno;
      // Out of descriptors and similar lasting failures would spin.
      if (error != EINTR) Sleep(50);
      continue;
    }
    setSockOptNoSignal(socket);
    // Headers and bodies go out in separate sends; without this the second
    // waits for the peer's delayed acknowledgement (about 40 ms on Linux)
    // on every keep-alive request.
    int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!acquire_slot()) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM,
               "[Problem] - LOG_HTTP:HTTP_accept all %d connection threads busy, refusing a connection",
               static_cast<int>(g_max_connections.load()));
      upnp_send(socket, k_busy, sizeof k_busy - 1);
      // Drop what the peer already sent, so that the close does not turn
      // into a reset that destroys the answer; the accept loop never waits.
      shutdown(socket, SHUT_WR);
      char sink[2048];
      while (recv(socket, sink, sizeof sink, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
      close(socket);
      continue;
    }
    HTTP_connection *connection = static_cast<HTTP_connection *>(upnp_calloc_impl(1, sizeof(HTTP_connection)));
    if (!connection) {
      release_slot();
      close_socket(socket);
      continue;
    }
    // The record's socket is written by the stop while this loop runs, so
    // it is read atomically like every other read of it; the rest of the
    // record changes only while no accept loop runs.
    connection->server.socket = listener;
    memcpy(connection->server.IP, server->IP, sizeof connection->server.IP);
    connection->server.http_port = server->http_port;
    connection->server.rtsp_port = server->rtsp_port;
    connection->server.authorization_required = server->authorization_required;
    connection->socket = socket;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "HTTP entering receive module");
    if (upnp_start_thread(HTTP_receive, connection, 5) == 0) {
      upnp_free_impl(connection);
      release_slot();
      close_socket(socket);
    }
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:HTTP_accept HTTP server terminated at http://%s:%d/", server->IP,
           server->http_port);
}

void *HTTP_receive(void *argument) {
  upnp_init_thread("HTTP_receive");
  HTTP_connection *connection = static_cast<HTTP_connection *>(argument);
  live_connection live;
  memset(&live, 0, sizeof live);
  live.socket = connection->socket;
  live.idle = true;
  live.idle_since = getSystemTime();
  // One head buffer for all requests of the connection: heads are read
  // whole, so that no line that frames the body is lost.
  live.head = static_cast<char *>(upnp_malloc_impl(HTTP_MAX_HEAD_SIZE + 1));
  live_add(&live);
  t_live = &live;
  if (live.head) {
    while (servers_running() == 1)
      if (HTTP_send_receive(connection) != 0) break;
  }
  t_live = nullptr;
  live_remove(&live);
  // A connection that sent nothing to answer has nothing to protect from a
  // reset; the others get their last answer delivered first.
  if (live.quiet_end || !live.head)
    close_socket(connection->socket);
  else
    close_connection(connection->socket);
  if (live.head) upnp_free_impl(live.head);
  HTTP_file_cache_free(connection->file_cache);
  upnp_free_impl(connection);
  release_slot();
  upnp_end_thread();
}

int HTTP_send_receive(HTTP_connection *connection) {
  live_connection *live = t_live;
  char *head = live ? live->head : nullptr;
  char *own_head = nullptr;
  if (!head) {
    own_head = static_cast<char *>(upnp_malloc_impl(HTTP_MAX_HEAD_SIZE + 1));
    if (!own_head) return 1;
    head = own_head;
  }
  HTTP_request *request = static_cast<HTTP_request *>(upnp_calloc_impl(1, sizeof(HTTP_request)));
  if (!request) {
    if (own_head) upnp_free_impl(own_head);
    return 1;
  }
  const HTTP_server *server = &connection->server;
  if (live && live->peer_IP[0]) {
    memcpy(request->peer_IP, live->peer_IP, sizeof request->peer_IP);
  } else {
    int peer_port = 0;
    upnp_util_get_peername(connection->socket, request->peer_IP, &peer_port);
    if (live) memcpy(live->peer_IP, request->peer_IP, sizeof live->peer_IP);
  }
  request->socket = connection->socket;
  snprintf(request->base_URL, sizeof request->base_URL, "http://%s:%d/", server->IP, server->http_port);
  snprintf(request->RTSP_base_URL, sizeof request->RTSP_base_URL, "rtsp://%s:%d/", server->IP, server->rtsp_port);
  request->authorization_required = server->authorization_required;
  request->file_cache = connection->file_cache;
  connection->file_cache = nullptr;

  upnp_string *body = nullptr;
  int result = serve_request(request, &body, head, live);

  const bool large = body && body->capacity >= k_trim_after_body;
  upnp_string_free(body);
  connection->file_cache = request->file_cache;
  if (request->close) result = 1;
  upnp_free_impl(request);
  if (own_head) upnp_free_impl(own_head);
  if (large) trim_heap();
  live_set_idle(live);
  return result;
}

size_t HTTP_get_header(int socket, char *buffer, size_t size) noexcept {
  if (!buffer || size < 5) return 0;
  size_t n = 0;
  head_result got = read_head(socket, buffer, size, nullptr, &n);
  if (got == HEAD_CLOSED) return 0;
  if (got == HEAD_TOO_LARGE) {
    if (upnp_log_to_appender(LOG_HTTP, LOG_LEVEL_ERROR)) {
      char shown[HTTP_HEADER_SIZE + 64];
      HTTP_redact_header(buffer, shown, sizeof shown);
      upnp_log_message(LOG_LEVEL_ERROR, LOG_HTTP, "[Error] - LOG_HTTP:HTTP_get_header header buffer too small!\n%s", shown);
    }
    // The blank line may straddle the cut: the last bytes stored start the
    // window.
    drop_rest_of_head(socket, buffer + n - 3);
    memcpy(buffer + size - 5, "\r\n\r\n", 5);
    return size - 1;
  }
  if (strncmp(buffer, "GET", 3) == 0 && HTTP_parse_header_chunked(buffer))
    drop_empty_chunked_body(socket, nullptr, 0);
  return n;
}

upnp_string *HTTP_receive_body_limited(int socket, const char *header, int64_t limit,
                                       HTTP_body_status *status) noexcept {
  HTTP_body_status ignored;
  if (!status) status = &ignored;
  *status = HTTP_BODY_OK;
  if (!header) return nullptr;
  upnp_string *result = nullptr;
  auto fail = [&](HTTP_body_status why) -> upnp_string * {
    *status = why == HTTP_BODY_BAD && body_was_late(socket) ? HTTP_BODY_LATE : why;
    upnp_string_free(result);
    return nullptr;
  };

  if (HTTP_parse_header_chunked(header)) {
    int64_t total = 0;
    result = upnp_string_create("", 1024);
    if (!result) return fail(HTTP_BODY_NO_MEMORY);
    char piece[k_body_piece];
    for (;;) {
      int64_t size = 0;
      HTTP_body_status rc = read_chunk_size(socket, &size);
      if (rc != HTTP_BODY_OK) return fail(rc);
      if (size == 0) break;
      if (size > limit - total) return fail(HTTP_BODY_TOO_LARGE);
      total += size;
      while (size > 0) {
        size_t want = static_cast<size_t>(size < static_cast<int64_t>(sizeof piece) ? size : sizeof piece);
        if (!read_body_exact(socket, piece, want)) return fail(HTTP_BODY_BAD);
        if (!append_checked(&result, piece, want)) return fail(HTTP_BODY_NO_MEMORY);
        size -= static_cast<int64_t>(want);
      }
      if (!read_chunk_end(socket)) return fail(HTTP_BODY_BAD);
    }
    return result;
  }

  int64_t length = 0;
  int field = content_length_field(header, &length);
  if (field == 1) return fail(HTTP_BODY_BAD);
  if (field == 0) {
    // An explicit length of 0 is an empty body, never "until close".
    if (length == 0) return nullptr;
    if (length > limit) return fail(HTTP_BODY_TOO_LARGE);
    result = upnp_string_create("", static_cast<uint32_t>(length + 1));
    if (!result || result->capacity < static_cast<uint32_t>(length + 1)) return fail(HTTP_BODY_NO_MEMORY);
    char piece[k_body_piece];
    int64_t left = length;
    while (left > 0) {
      size_t want = static_cast<size_t>(left < static_cast<int64_t>(sizeof piece) ? left : sizeof piece);
      ssize_t n = body_recv(socket, piece, want);
      if (n <= 0) return fail(HTTP_BODY_BAD);
      if (!append_checked(&result, piece, static_cast<size_t>(n))) return fail(HTTP_BODY_NO_MEMORY);
      left -= n;
    }
    return result;
  }

  if (body_until_close(header)) {
    result = upnp_string_create("", 1024);
    if (!result) return fail(HTTP_BODY_NO_MEMORY);
    char piece[k_body_piece];
    for (;;) {
      ssize_t n = body_recv(socket, piece, sizeof piece);
      if (n < 0) return fail(HTTP_BODY_BAD);
      if (n == 0) break;
      if (static_cast<int64_t>(result->length) + n > limit) return fail(HTTP_BODY_TOO_LARGE);
      if (!append_checked(&result, piece, static_cast<size_t>(n))) return fail(HTTP_BODY_NO_MEMORY);
    }
    return result;
  }
  return nullptr;
}

upnp_string *HTTP_receive_body_checked(int socket, const char *header, HTTP_body_status *status) noexcept {
  return HTTP_receive_body_limited(socket, header, HTTP_MAX_BODY_SIZE, status);
}

upnp_string *HTTP_receive_body(int socket, const char *header) noexcept {
  return HTTP_receive_body_checked(socket, header, nullptr);
}

int HTTP_receive_file(int socket, const char *header, const char *path, int64_t limit) noexcept {
  if (!header || !path) return 0;
  // An empty file that is already there is a prepared target (an object
  // waiting for its content): it is filled in place and stays as it was if
  // the transfer fails. Folder watchers then see one file changing, not one
  // deleted and another created, which would take the waiting object's
  // catalogue item away.
  upnp_file_info before{};
  bool prepared = upnp_file_stat(path, &before) == 0 && before.size == 0;
  upnp_file *file = upnp_file_open_write(path);
  if (!file) return 0;
  // Writing over a longer old file would leave its tail behind the new data.
  if (ftruncate64(file->fd, 0) != 0) {
    upnp_file_close(file);
    return 0;
  }
  int ok = 0;
  char *buffer = nullptr;

  if (HTTP_parse_header_chunked(header)) {
    char piece[k_chunk_file_piece];
    int64_t total = 0;
    for (;;) {
      int64_t size = 0;
      if (read_chunk_size(socket, &size) != HTTP_BODY_OK) break;
      if (size == 0) {
        ok = 1;
        break;
      }
      if (size > limit - total) break;
      total += size;
      bool failed = false;
      while (size > 0 && !failed) {
        size_t want = static_cast<size_t>(size < static_cast<int64_t>(sizeof piece) ? size : sizeof piece);
        ssize_t n = body_recv(socket, piece, want);
        if (n <= 0) {
          failed = true;
        } else if (upnp_file_write(file, piece, static_cast<int32_t>(n)) != n) {
          UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:HTTP_receive_file: can't save recieved data");
          failed = true;
        } else {
          size -= n;
        }
      }
      if (failed || !read_chunk_end(socket)) break;
    }
  } else {
    int64_t length = 0;
    int field = content_length_field(header, &length);
    bool until_close = field == -1 && body_until_close(header);
    if ((field == 0 && length <= limit) || until_close) {
      buffer = static_cast<char *>(upnp_malloc_impl(k_file_piece));
    }
    if (buffer && field == 0) {
      int64_t got = 0;
      while (got < length) {
        size_t want = static_cast<size_t>(length - got < static_cast<int64_t>(k_file_piece) ? length - got
                                                                                              : k_file_piece);
        ssize_t n = body_recv(socket, buffer, want);
        if (n <= 0) break;
        if (upnp_file_write(file, buffer, static_cast<int32_t>(n)) != n) {
          UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:HTTP_receive_file: can't save recieved data (2)");
          break;
        }
        got += n;
      }
      ok = got == length ? 1 : 0;
    } else if (buffer && until_close) {
      int64_t got = 0;
      for (;;) {
        ssize_t n = body_recv(socket, buffer, k_file_piece);
        if (n == 0) {
          ok = 1;
          break;
        }
        if (n < 0 || n > limit - got) break;
        if (upnp_file_write(file, buffer, static_cast<int32_t>(n)) != n) {
          UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:HTTP_receive_file: can't save recieved data (3)");
          break;
        }
        got += n;
      }
    }
  }
  if (buffer) upnp_free_impl(buffer);
  // A cut or refused upload must not be left behind looking like a file.
  bool emptied = !ok && prepared && ftruncate64(file->fd, 0) == 0;
  upnp_file_close(file);
  if (!ok && !emptied) upnp_file_delete(path);
  return ok;
}

bool HTTP_unescape_url(char *text) noexcept {
  if (!text) return false;
  char *out = text;
  const char *in = text;
  bool ok = true;
  while (*in) {
    if (*in == '%') {
      if (!isxdigit(static_cast<unsigned char>(in[1])) || !isxdigit(static_cast<unsigned char>(in[2]))) {
        // A cut or malformed escape is dropped with what follows it.
        ok = false;
        break;
      }
      char c = static_cast<char>(hexchar_to_i(in[1]) * 16 + hexchar_to_i(in[2]));
      if (c == '\0') {
        ok = false;
        break;
      }
      *out++ = c;
      in += 3;
    } else if (*in == '+') {
      *out++ = ' ';
      ++in;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return ok;
}

bool HTTP_parse_header_chunked(const char *header) noexcept {
  return http__find_nocase(header, "chunked\r\n") && http__find_nocase(header, "Transfer-Encoding");
}

int64_t HTTP_parse_header_size(const char *header) noexcept {
  const char *p = http__find_header_value(header, "content-length", nullptr);
  if (!p) return 0;
  int64_t value = 0;
  http__read_decimal(&p, &value);
  return value;
}

int HTTP_parse_header_response(const char *header) noexcept {
  if (!header) return 500;
  const char *blank = strchr(header, ' ');
  if (!blank || !blank[1]) return 500;
  const char *p = blank + 1;
  int64_t value = 0;
  http__read_decimal(&p, &value);
  return value > 999 ? 500 : static_cast<int>(value);
}

char *HTTP_parse_header_mime_type(const char *header) noexcept {
  const char *end = nullptr;
  const char *value = http__find_header_value(header, "content-type", &end);
  if (!value || end[0] != '\r' || end[1] != '\n') return nullptr;
  return upnp_strndup_impl(value, static_cast<size_t>(end - value));
}

bool has_connection_close(const char *header) noexcept {
  const char *end = nullptr;
  const char *value = http__find_header_value(header, "connection", &end);
  if (!value) return false;
  for (const char *p = value; p + 5 <= end; ++p)
    if (strncasecmp(p, "close", 5) == 0) return true;
  return false;
}

void skip_spaces(const char **cursor) noexcept {
  if (!cursor || !*cursor) return;
  while (**cursor == ' ' || **cursor == '\t') ++*cursor;
}

void HTTP_redact_header(const char *header, char *out, size_t size) noexcept {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!header) return;
  static const char *const k_secret[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
  size_t n = 0;
  const char *line = header;
  auto put = [&](const char *text, size_t length) {
    if (n + length >= size) length = size - 1 - n;
    memcpy(out + n, text, length);
    n += length;
  };
  while (*line && n + 1 < size) {
    const char *end = line;
    while (*end && *end != '\r' && *end != '\n') ++end;
    const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<size_t>(end - line)));
    bool secret = false;
    if (colon)
      for (const char *name : k_secret)
        if (static_cast<size_t>(colon - line) == strlen(name) && strncasecmp(line, name, strlen(name)) == 0)
          secret = true;
    if (secret) {
      put(line, static_cast<size_t>(colon - line) + 1);
      put(" <redacted>", 11);
    } else {
      put(line, static_cast<size_t>(end - line));
    }
    const char *next = end;
    while (*next == '\r' || *next == '\n') ++next;
    put(end, static_cast<size_t>(next - end));
    line = next;
  }
  out[n] = '\0';
}

bool upnp_check_ip(const HTTP_request *request, const char *IP) noexcept {
  if (!request || !IP) return false;
  const char *host = strstr(request->base_URL, "://");
  if (!host) return false;
  host += 3;
  size_t n = strcspn(host, ":/");
  return strlen(IP) == n && strncmp(host, IP, n) == 0;
}

bool HTTP_reached_on_loopback(const HTTP_request *request) noexcept {
  char local[HTTP_IP_SIZE];
  int port = 0;
  return request && upnp_util_get_sockname(request->socket, local, &port) == 0 && strcmp(local, "127.0.0.1") == 0;
}

bool upnp_check_client(const HTTP_request *request) noexcept {
  if (HTTP_reached_on_loopback(request)) return true;
  int mode = upnp_setting_int(UPNP_SETTING_ENABLEWEB);
  switch (mode) {
    case 0:
      return false;
    case 2:
      return true;
    case 1:
      // Only a browser on the device itself, which connects to the
      // interface address from that same address.
      return upnp_check_ip(request, request->peer_IP);
    default:
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:upnp_check_client invalid INI_ENABLE_WEB = %d", mode);
      return false;
  }
}
