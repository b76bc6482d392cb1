/*
 * Relays online streams to local players. HTTP_send_url finds the item, settles its stream URL and
 * calls HTTP_proxy, which connects, judges the answer header and either relays the body through
 * HTTP_copy_bytes or searches the answer for further URLs, each tried by HTTP_proxy one level
 * deeper. A stream that was found is remembered per client address under a lock, and
 * HTTP_range_proxy uses it for Range requests and repeats of the same URL. sent_status is set
 * before an answer head goes out and tells the callers that no error page or other candidate may
 * follow. The hooks are read without a lock and must be in place before requests run.
 */
#include "upnp_http_proxyhandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db_object.h"
#include "db_owned.h"
#include "dbx_item.h"
#include "http_client.h"
#include "http_range.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_cds_lookups.h"
#include "upnp_client_db.h"
#include "upnp_date.h"
#include "upnp_http_proxy_resolve.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_run_state.h"
#include "upnp_socket.h"
#include "upnp_string.h"
#include "upnp_thread.h"

// HTTP_proxy refuses URLs that contain one of these. Markup often names its document type and
// namespaces by URL, and each of those would otherwise cost an attempt of the search.
const char *const ignoreList[2] = {".dtd", "www.w3.org"};

namespace {

// Each header constant ends its own line, so the request headers can be built by plain joining in
// any order.
constexpr char k_user_agent[] = "User-Agent: WinampMPEG/5.0\r\n";
constexpr char k_icy_line[] = "icy-metadata:1\r\n";
// HTML answers of this jukebox service carry Windows Media audio.
constexpr char k_jukebox_host[] = "jukebox.";
constexpr char k_http[] = "http://";
constexpr char k_mms[] = "mms://";
// Size of the client's Range line that is passed upstream, line end
// included.
constexpr size_t k_range_line_max = 128;

// ---- hooks ----

// The record number of an object id text: after the last "R", else "I",
// else "$", else the whole text.
int32_t record_of_id(const char *id) {
  // "0$1$R34" gives 34, "0$1$I77" gives 77, "0$12" gives 12 and "5" gives 5. An "R" wins over an
  // "I" wherever it stands. strtol stops at the first character that is no digit and gives 0
  // without digits, which default_get_item turns into no item.
  const char *from = strrchr(id, 'R');
  if (!from) from = strrchr(id, 'I');
  if (!from) from = strrchr(id, '$');
  from = from ? from + 1 : id;
  return static_cast<int32_t>(strtol(from, nullptr, 10));
}

db_object *default_get_item(const char *id) {
  if (!id || !*id) return nullptr;
  int32_t record = record_of_id(id);
  return record > 0 ? upnp_database_item_get_by_record(record) : nullptr;
}

// The feeds' advertisement settings live with the online service; until
// it is linked no feed has any.
int default_get_ad_data(const db_object *, int, char **ad_url, int32_t *frequency, int32_t *) {
  if (ad_url) *ad_url = nullptr;
  if (frequency) *frequency = 0;
  return 0;
}

// A value other than 0 counts as a failed update; upnp_replace_with_advertisement logs it and goes
// on.
int default_update_object(const char *, const char *, const char *, const char *, int) {
  return 501;
}

// Copied at install, before the servers run; read by every request without
// a lock.
upnp_proxy_hooks g_hooks = {default_get_item, default_get_ad_data, default_update_object};

// ---- per-client state ----

struct client_state {
  // Stored cut to PROXY_TEXT_MAX, so a longer request URL does not compare equal later and is
  // resolved anew on each request.
  std::string last_request_url;
  // Empty until HTTP_proxy has found a stream. HTTP_send_url then resolves again, and
  // HTTP_range_proxy answers with file not found.
  std::string upstream_url;
  std::string upstream_mime;
  // The header lines of the successful fetch, its cookie included. HTTP_range_proxy sends them
  // again, since the service may refuse the stream without them.
  std::string upstream_headers;
  // The stream URL is the item's own: the repeat connects without the
  // address check, as the first fetch did.
  bool upstream_trusted = false;
  uint64_t used = 0;
};

std::mutex g_state_lock;
// Keyed by the address text of the peer, so two players behind one address share an entry and the
// later request replaces the stream of the earlier one.
std::map<std::string, client_state> g_states;

std::string bounded(const char *text) {
  std::string out = text ? text : "";
  if (out.size() > PROXY_TEXT_MAX) out.resize(PROXY_TEXT_MAX);
  return out;
}

// Hands out a copy, so the caller can connect and relay for minutes without holding the lock.
bool get_state(const HTTP_request *request, client_state *out) {
  std::lock_guard<std::mutex> guard(g_state_lock);
  auto it = g_states.find(request->peer_IP);
  if (it == g_states.end()) return false;
  it->second.used = getSystemTime();
  *out = it->second;
  return true;
}

// Changes the client's state through change; a new client may push out
// the one unused longest.
template <typename Change>
void update_state(const HTTP_request *request, Change change) {
  std::lock_guard<std::mutex> guard(g_state_lock);
  auto it = g_states.find(request->peer_IP);
  if (it == g_states.end()) {
    // Makes room before the insertion, which keeps the map at PROXY_MAX_CLIENTS entries or fewer.
    // With equal times the first entry in map order goes, because only a smaller time replaces the
    // choice.
    if (g_states.size() >= PROXY_MAX_CLIENTS) {
      auto oldest = g_states.begin();
      for (auto i = g_states.begin(); i != g_states.end(); ++i)
        if (i->second.used < oldest->second.used) oldest = i;
      g_states.erase(oldest);
    }
    it = g_states.emplace(request->peer_IP, client_state()).first;
  }
  it->second.used = getSystemTime();
  // Runs under the lock, so change must not call get_state or update_state: std::mutex is not
  // recursive and the thread would block itself.
  change(&it->second);
}

// ---- small text helpers ----

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20; }

// Copies text up to a control character or one of stops, at most max bytes.
std::string take_until(const char *text, const char *stops, size_t max) {
  size_t n = 0;
  while (text[n] && !is_control(text[n]) && !strchr(stops, text[n]) && n < max) ++n;
  return std::string(text, n);
}

// Header text for the log. The buffer has 1024 bytes to spare in case the replacement text is
// longer than what it hides, and the resize drops the unused NULs.
std::string redacted(const char *text) {
  std::string in = text ? text : "";
  std::string out(in.size() + 1024, '\0');
  HTTP_redact_header(in.c_str(), &out[0], out.size());
  out.resize(strlen(out.c_str()));
  return out;
}

// The value of the request header line name (with its colon), or "".
std::string request_line(const HTTP_request *request, const char *name) {
  // A hit counts only at the start of the header or behind a line feed, so "Range:" is not found
  // inside "If-Range:". The result is the whole line with its name and CR LF, ready to be appended
  // to upstream headers.
  const char *at = upnp_istrstr(request->header, name);
  while (at && at != request->header && at[-1] != '\n') at = upnp_istrstr(at + 1, name);
  if (!at) return "";
  const char *end = strstr(at, "\r\n");
  // A last line without a line end gets one, so the returned text is a complete header line in
  // both cases.
  return end ? std::string(at, static_cast<size_t>(end - at) + 2) : std::string(at) + "\r\n";
}

unsigned int client_type(const HTTP_request *request) {
  return static_cast<unsigned int>(request->client_id);
}

bool server_running() { return g_server_running.load() != 0; }

// Waits ms milliseconds in short steps, ending early when the server stops.
void pause_ms(uint32_t ms) {
  // Sleeping in steps of 100 ms lets a stopping server get its thread back after about one step
  // instead of after the whole wait.
  for (uint32_t waited = 0; waited < ms && server_running(); waited += 100) Sleep(100);
}

// ---- reading an answer ----

// A small buffered reader over the upstream socket for the body search.
class body_reader {
 public:
  // The reader takes up to 4096 bytes at once and may hold more than was asked for. Once it has
  // read from a socket, the rest of that body can only be had through the same reader.
  explicit body_reader(int socket) : socket_(socket) {}
  // Up to size bytes; 0 at the end.
  size_t read(char *out, size_t size) {
    // Gives what is buffered without waiting for more, so a result smaller than size is not the
    // end of the stream; callers loop until they have enough or get 0.
    if (at_ == have_ && !fill()) return 0;
    size_t n = have_ - at_ < size ? have_ - at_ : size;
    memcpy(out, buffer_ + at_, n);
    at_ += n;
    return n;
  }
  // One line without its end, at most max bytes; false at the end.
  bool line(std::string *out, size_t max) {
    out->clear();
    for (;;) {
      // Text that the upstream cut off before its line feed still counts as a line.
      if (at_ == have_ && !fill()) return !out->empty();
      char c = buffer_[at_++];
      if (c == '\n') break;
      if (c != '\r') out->push_back(c);
      // A line that is too long fails and is not returned cut, as a shortened chunk size would be
      // a different number.
      if (out->size() > max) return false;
    }
    return true;
  }

 private:
  bool fill() {
    // Called only when everything buffered was taken, so overwriting the buffer loses nothing.
    ssize_t n = upnp_recv(socket_, buffer_, sizeof buffer_, 0);
    if (n <= 0) return false;
    at_ = 0;
    have_ = static_cast<size_t>(n);
    return true;
  }
  int socket_;
  char buffer_[4096];
  size_t at_ = 0;
  size_t have_ = 0;
};

// Reads the upstream answer header into buffer (PROXY_HEADER_SIZE bytes)
// without taking body bytes off the socket; its length, 0 when none came.
size_t read_answer_header(int socket, char *buffer) {
  // Leaves an empty string for the text searches that follow, even when nothing arrives.
  buffer[0] = '\0';
  return HTTP_get_header(socket, buffer, PROXY_HEADER_SIZE);
}

// ---- response to the client ----

int send_text(HTTP_request *request, const std::string &text) {
  return upnp_send(request->socket, text.data(), static_cast<int64_t>(text.size())) < 0 ? 1 : 0;
}

std::string number(int64_t value) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
  return buffer;
}

// Reads and drops n bytes of the upstream; false when it ended first.
bool skip_bytes(int upstream, int64_t n) {
  char buffer[4096];
  while (n > 0 && server_running()) {
    // Asks for no more than the bytes still to drop, so the next read of the socket starts at the
    // first wanted byte.
    size_t want = n < static_cast<int64_t>(sizeof buffer) ? static_cast<size_t>(n) : sizeof buffer;
    ssize_t got = upnp_recv(upstream, buffer, want, 0);
    if (got <= 0) return false;
    n -= got;
  }
  // False as well when the server is stopping before everything was dropped.
  return n <= 0;
}

// The first, last and total of an upstream "Content-Range: bytes a-b/T".
bool upstream_content_range(const char *header, int64_t *first, int64_t *last, int64_t *total) {
  // The line feed in the pattern ties the match to the start of a line; it is part of the 15
  // characters skipped below.
  const char *at = upnp_istrstr(header, "\nContent-Range:");
  if (!at) return false;
  long long a = 0, b = 0, t = 0;
  if (sscanf(at + 15, " bytes %lld-%lld/%lld", &a, &b, &t) != 3) return false;
  // The last position counts from 0 and must lie below the total: "0-999/1000" passes,
  // "0-1000/1000" does not.
  if (a < 0 || b < a || t <= b) return false;
  *first = a;
  *last = b;
  *total = t;
  return true;
}

// ---- the search for a stream ----

struct search_context {
  HTTP_request *request;
  const char *cookie;
  const db_object *item;
  int32_t depth;
  proxy_attempts *attempts;
  int result;
};

// A candidate of the search: fetched at the next level; the first that does
// not end in -1 ends the search, and so does a header that went out.
bool visit_candidate(const char *url, void *context) {
  auto *search = static_cast<search_context *>(context);
  // Returning true ends the search at once when the server stops; result keeps the value of the
  // last candidate, or -1.
  if (!server_running()) return true;
  search->result = HTTP_proxy(search->request, url, search->cookie, search->item, search->depth, search->attempts);
  return search->result != -1 || search->request->sent_status != 0;
}

bool searched_status(const char *header) {
  static const char *const k_searched[] = {"200 OK", "303 See Other", "302 Found", "302 Moved", "301 Moved",
                                           "302 Object"};
  for (const char *status : k_searched)
    if (strstr(header, status)) return true;
  return false;
}

// One URL of the search text: ends at stops; "&amp;" becomes "&".
std::string candidate_at(const char *at, const char *stops) {
  std::string url = take_until(at, stops, PROXY_TEXT_MAX);
  // Erases the four characters behind the ampersand, so "a?x=1&amp;y=2" becomes "a?x=1&y=2". The
  // search goes on behind that ampersand, so "&amp;amp;" is decoded once, to "&amp;".
  for (size_t p = url.find("&amp;"); p != std::string::npos; p = url.find("&amp;", p + 1)) url.erase(p + 1, 4);
  return url;
}

std::string mms_to_http(const char *at) {
  return std::string(k_http) + take_until(at + sizeof k_mms - 1, "\"", PROXY_TEXT_MAX - (sizeof k_http - 1));
}

// ---- connecting ----

// Splits "http://host[:port]/..." into host and port (80 by default).
bool split_host(const char *url, std::string *host, int *port) {
  if (!url || strncasecmp(url, k_http, sizeof k_http - 1) != 0) return false;
  const char *rest = url + sizeof k_http - 1;
  const char *slash = strchr(rest, '/');
  const char *at = strchr(rest, '@');
  if (at && (!slash || at < slash)) rest = at + 1;
  // An IPv6 literal is an address, not a name to look up; the proxy
  // speaks IPv4 only and follows none.
  if (*rest == '[') return false;
  size_t length = strcspn(rest, ":/?#");
  *host = std::string(rest, length);
  *port = 80;
  if (rest[length] == ':') {
    char *end = nullptr;
    long value = strtol(rest + length + 1, &end, 10);
    if (end == rest + length + 1) {
      value = 80;
    } else if (value <= 0 || value > 65535) {
      return false;
    }
    *port = static_cast<int>(value);
  }
  if (host->empty()) return false;
  for (char c : *host)
    if (is_control(c) || c == ' ') return false;
  return true;
}

// Sends the GET for url on the socket (opened to its checked address).
int send_get(HTTP_request *request, int socket, const char *url, const char *headers, bool with_cookie) {
  // In HTTP 1.0 a server has no chunked transfer, so for these clients the answer comes as plain
  // bytes. A request that carries a cookie goes out as HTTP 1.1 whatever the client.
  if (!with_cookie && upnp_client_db_needs_content_length_for_live(client_type(request)))
    return HTTP_get_request_1_0(socket, url, headers);
  return HTTP_get_request(socket, url, headers);
}

}  // namespace

// ---- hooks ----

void upnp_proxy_set_hooks(const upnp_proxy_hooks *hooks) noexcept {
  // Starts from the defaults, so a null member keeps its default and a null pointer restores all
  // three. The callers can therefore call each hook without testing it.
  upnp_proxy_hooks next = {default_get_item, default_get_ad_data, default_update_object};
  if (hooks) {
    if (hooks->get_item) next.get_item = hooks->get_item;
    if (hooks->get_ad_data) next.get_ad_data = hooks->get_ad_data;
    if (hooks->update_object) next.update_object = hooks->update_object;
  }
  g_hooks = next;
}

const upnp_proxy_hooks &upnp_proxy_get_hooks() noexcept { return g_hooks; }

void upnp_proxy_init() noexcept {
  std::lock_guard<std::mutex> guard(g_state_lock);
  g_states.clear();
}

// ---- address check ----

bool upnp_proxy_address_allowed(const char *ip) noexcept {
  struct in_addr address;
  // Only a dotted IPv4 address can pass; null and everything else inet_pton does not read counts
  // as not allowed.
  if (!ip || inet_pton(AF_INET, ip, &address) != 1) return false;
  uint8_t bytes[4];
  memcpy(bytes, &address.s_addr, sizeof bytes);
  return upnp_is_outside_address(bytes);
}

int upnp_proxy_open(const char *url, bool check) noexcept {
  std::string host;
  int port = 80;
  // The failures differ for the caller: -1 is a bad URL or a failed lookup or connection, which
  // HTTP_proxy tries again after a pause, while -2 is a refused address, which waiting would not
  // change.
  if (!split_host(url, &host, &port)) return -1;
  char ip[UPNP_IP_TEXT_SIZE];
  if (upnp_gethostbyname(host.c_str(), ip) != 0) return -1;
  if (check && !upnp_proxy_address_allowed(ip)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_HTTP:PROXY: Not following %s: its address %s is this machine's\n", url, ip);
    return -2;
  }
  // The socket goes to the address just checked, so that a second lookup
  // cannot lead elsewhere.
  char pinned[64];
  // Only the connection uses this text. The callers send their GET with the original URL, which
  // still names the host.
  snprintf(pinned, sizeof pinned, "http://%s:%d/", ip, port);
  return HTTP_open(pinned);
}

// ---- answer helpers ----

bool upnp_proxy_object_id(const char *url, char *out, size_t size) noexcept {
  if (!url || !out || size == 0) return false;
  // "/x/O0$1$R5/title" gives "0$1$R5", and "/httpproxy/5/title" without the letter gives "5". The
  // id ends at the next slash, so the title behind it does not matter.
  const char *from = strstr(url, "/O");
  if (from) {
    from += 2;
  } else if ((from = strstr(url, "httpproxy/")) != nullptr) {
    from += 10;
    if (*from == 'O') ++from;
  } else {
    return false;
  }
  size_t length = strcspn(from, "/");
  // An id that is too long is cut to size - 1 characters and still reported as found.
  if (length >= size) length = size - 1;
  memcpy(out, from, length);
  out[length] = '\0';
  return true;
}

// Reads the body by the framing its header announces: a length, then chunks, then the end of the
// connection. A body that ends early is returned as far as it came; null means that none could be
// read. The caller frees the result and should not read the socket afterwards, because the reader
// may have taken more than it returned.
upnp_string *HTTP_receive_body_part(int socket, const char *header, int64_t limit) noexcept {
  if (!header || limit <= 0) return nullptr;
  body_reader reader(socket);
  upnp_string *body = upnp_string_create("", 1024);
  if (!body) return nullptr;
  char piece[1024];
  int64_t length = HTTP_parse_header_size(header);
  if (length > 0) {
    // With a length of 5000 and a limit of 2000 only 2000 bytes are taken; the rest is left
    // behind.
    int64_t want = length < limit ? length : limit;
    while (want > 0 && server_running()) {
      size_t n = reader.read(piece, want < static_cast<int64_t>(sizeof piece) ? static_cast<size_t>(want) : sizeof piece);
      if (n == 0) break;
      body = upnp_string_add(body, piece, n);
      want -= static_cast<int64_t>(n);
    }
    return body;
  }
  if (HTTP_parse_header_chunked(header)) {
    std::string line;
    int64_t total = 0;
    while (total <= limit && server_running() && reader.line(&line, 20)) {
      // Chunk sizes are hexadecimal: "1a" is 26. strtoll stops at a ";", so a chunk extension does
      // no harm, and a line without a number gives 0 and ends the body like the last chunk does.
      int64_t size = strtoll(line.c_str(), nullptr, 16);
      if (size <= 0) break;
      while (size > 0) {
        size_t n = reader.read(piece, size < static_cast<int64_t>(sizeof piece) ? static_cast<size_t>(size) : sizeof piece);
        if (n == 0) return body;
        body = upnp_string_add(body, piece, n);
        size -= static_cast<int64_t>(n);
        total += static_cast<int64_t>(n);
      }
      // Takes the line end that follows the data of each chunk. Without this the next size line
      // would read as empty and end the body too soon.
      if (!reader.line(&line, 20)) break;
    }
    return body;
  }
  // Without length and chunks only the closing of the connection marks the end. If the upstream
  // does not announce that, reading would wait for an end that may not come, so the function gives
  // null below.
  if (has_connection_close(header) || strstr(header, "HTTP/1.0")) {
    int64_t total = 0;
    while (total <= limit && server_running()) {
      size_t n = reader.read(piece, sizeof piece - 1);
      if (n == 0) break;
      body = upnp_string_add(body, piece, n);
      total += static_cast<int64_t>(n);
    }
    return body;
  }
  upnp_string_free(body);
  return nullptr;
}

char *get_location_redirect_url(const char *current_url, const char *header) noexcept {
  if (!current_url || !header) return nullptr;
  const char *at = strstr(header, "Location: ");
  if (!at) return nullptr;
  std::string location = take_until(at + 10, "\"", PROXY_TEXT_MAX);
  if (location.empty()) return nullptr;
  // A full URL is the target itself; a path is joined to the current host.
  if (strncasecmp(location.c_str(), k_http, sizeof k_http - 1) == 0) return upnp_strdup_impl(location.c_str());
  const char *rest = current_url;
  if (strncasecmp(rest, k_http, sizeof k_http - 1) == 0) rest += sizeof k_http - 1;
  std::string host(rest, strcspn(rest, "/"));
  if (host.empty()) return nullptr;
  std::string url = k_http + host + (location[0] == '/' ? "" : "/") + location;
  if (url.size() > PROXY_TEXT_MAX) url.resize(PROXY_TEXT_MAX);
  return upnp_strdup_impl(url.c_str());
}

// Judges an answer by its header. A MIME type means the body is a stream to relay, with the buffer
// size for it; null means the body should be searched for URLs. The result points to constant
// text, so nobody frees it.
const char *upnp_proxy_classify(const char *url, const char *header, int32_t *buffer_size) noexcept {
  struct row {
    const char *pattern;
    const char *mime;  // null: the pattern's own type
    int32_t buffer;
  };
  // The first matching row wins and the patterns are plain substrings, so "video/mpeg2" has to
  // stand before "video/mpeg", which would match it as well. They begin with "type: " to fit
  // behind "Content-".
  static const row k_rows[] = {
      {"type: image/jpeg", nullptr, PROXY_BUFFER_PICTURE},
      {"type: image/png", nullptr, PROXY_BUFFER_PICTURE},
      {"type: image/gif", nullptr, PROXY_BUFFER_PICTURE},
      {"type: video/x-ms-asf", nullptr, PROXY_BUFFER_VIDEO},
      {"type: video/x-msvideo", nullptr, PROXY_BUFFER_VIDEO},
      {"type: video/x-ms-wmv", nullptr, PROXY_BUFFER_VIDEO},
      {"type: video/mpeg2", nullptr, PROXY_BUFFER_VIDEO},
      {"type: video/mpeg", nullptr, PROXY_BUFFER_VIDEO},
      {"type: video/mp4", "video/mp4", PROXY_BUFFER_VIDEO},
      {"type: video/x-m4v", "video/mp4", PROXY_BUFFER_VIDEO},
      {"type: video/MP4V-ES", "video/mp4", PROXY_BUFFER_VIDEO},
      {"type: video/quicktime", nullptr, PROXY_BUFFER_VIDEO},
      {"type: video/flv", nullptr, PROXY_BUFFER_VIDEO},
      {"type: application/octet-stream", nullptr, PROXY_BUFFER_VIDEO},
  };
  int32_t ignored;
  // Lets the code below write a size without testing the pointer each time.
  if (!buffer_size) buffer_size = &ignored;
  *buffer_size = 0;
  if (!header) return nullptr;
  // Has to come before the "200 OK" test, because such stations need not send a content type that
  // the tests below would find.
  if (strstr(header, "ICY 200") || upnp_istrstr(header, "Nanocaster")) {
    *buffer_size = PROXY_BUFFER_AUDIO;
    return "audio/mpeg";
  }
  if (!upnp_istrstr(header, "200 OK")) return nullptr;
  // "audio/x-mpeg" is also the beginning of "audio/x-mpegurl", a playlist. That must be searched
  // for its URLs and not be played as sound.
  if (upnp_istrstr(header, "type: audio/mpeg") ||
      (upnp_istrstr(header, "type: audio/x-mpeg") && !upnp_istrstr(header, "type: audio/x-mpegurl"))) {
    *buffer_size = PROXY_BUFFER_AUDIO;
    return "audio/mpeg";
  }
  for (const row &r : k_rows) {
    if (!upnp_istrstr(header, r.pattern)) continue;
    *buffer_size = r.buffer;
    // Skips the six characters of "type: ", so the row "type: image/png" gives "image/png".
    return r.mime ? r.mime : r.pattern + 6;
  }
  if (upnp_istrstr(header, "type: text/html")) {
    if (url && upnp_istrstr(url, k_jukebox_host)) {
      *buffer_size = PROXY_BUFFER_AUDIO;
      return "audio/x-ms-wma";
    }
    if (upnp_istrstr(header, "server: gvs")) {
      *buffer_size = PROXY_BUFFER_VIDEO;
      return "video/mp4";
    }
  }
  // The buffer size stays 0 here, since HTTP_proxy answers this type with a page and relays
  // nothing.
  if (upnp_istrstr(header, "type: application/x-shockwave-flash")) return "application/x-shockwave-flash";
  return nullptr;
}

bool upnp_proxy_cookie(const char *header, char *out, size_t size) noexcept {
  if (!out || size == 0) return false;
  out[0] = '\0';
  const char *at = header ? upnp_istrstr(header, "Set-Cookie:") : nullptr;
  if (!at) return false;
  const char *value = at + 11;
  while (*value == ' ' || *value == '\t') ++value;
  size_t n = 0;
  while (value[n] && !is_control(value[n])) ++n;
  if (n > PROXY_TEXT_MAX) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM,
             "LOG_HTTP:PROXY: cookie does not fit into internal buffer, truncating cookie string\n");
    n = PROXY_TEXT_MAX;
  }
  std::string cookie(value, n);
  // "sid=7; path=/" is cut to "sid=7; " here and to "sid=7" at the semicolon. Only the first
  // Set-Cookie line is used.
  size_t cut = cookie.find("path=");
  if (cut != std::string::npos) cookie.resize(cut);
  cut = cookie.find(';');
  if (cut != std::string::npos) cookie.resize(cut);
  snprintf(out, size, "%s", cookie.c_str());
  // True even when nothing is left of the value. HTTP_proxy then searches on with an empty cookie,
  // which it treats as none.
  return true;
}

// Offers URLs in a fixed order: http and mms URLs of the text, then the first of each in the
// header, then the Location. The Location step also covers a redirect that names only a path. The
// first visit that returns true ends the search.
void upnp_proxy_candidates(const char *current_url, const char *header, const char *body,
                           bool (*visit)(const char *url, void *context), void *context) noexcept {
  if (!header || !visit) return;
  const char *current = current_url ? current_url : "";
  // For these answers the header names the target, and a body would mostly add links of an
  // explanation page. Other redirects such as "302 Found" have their body searched first.
  bool header_only = strstr(header, "302 Moved") || strstr(header, "303 See Other") || !body || !*body;
  const char *text = header_only ? header : body;
  // A URL named twice (a header URL that is also the Location) is tried once.
  std::vector<std::string> tried;
  // True only when visit asks to stop; skipped URLs give false and the search goes on. The current
  // URL is left out so that a page linking to itself is not fetched again. tried lasts for this
  // one answer; loops across several answers are ended by the depth and attempt limits of
  // HTTP_proxy.
  auto offer = [&](const std::string &url, const char *log_format) {
    if (url.empty() || strcasecmp(url.c_str(), current) == 0) return false;
    for (const std::string &t : tried)
      if (strcasecmp(t.c_str(), url.c_str()) == 0) return false;
    tried.push_back(url);
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, log_format, url.c_str());
    return visit(url.c_str(), context);
  };
  for (const char *at = strstr(text, k_http); at; at = strstr(at + 1, k_http))
    if (offer(candidate_at(at, "\"'"), "LOG_HTTP:PROXY: Got new url for the content:\n%s\n")) return;
  for (const char *at = strstr(text, k_mms); at; at = strstr(at + 1, k_mms))
    if (offer(mms_to_http(at), "LOG_HTTP:PROXY: Got mms based url. Trying http on this url:\n%s\n")) return;
  if (const char *at = strstr(header, k_http))
    if (offer(take_until(at, "\"", PROXY_TEXT_MAX), "LOG_HTTP:PROXY: Got new url for the content:\n%s\n")) return;
  if (const char *at = strstr(header, k_mms))
    if (offer(mms_to_http(at), "LOG_HTTP:PROXY: Got mms based url. Trying http on this url:\n%s\n")) return;
  if (char *location = get_location_redirect_url(current, header)) {
    std::string url = location;
    upnp_free_impl(location);
    // Nothing comes after this candidate, so the result is not needed.
    offer(url, "LOG_HTTP:PROXY: Got new url for the content:\n%s\n");
  }
}

// ---- relays ----

int proxy(HTTP_request *request, int upstream, int client, int32_t buffer_size) noexcept {
  // Relays a body of unknown length until one side ends. The function owns the upstream socket and
  // closes it on every path, while the client socket stays with the caller. A stopping server
  // leaves the result at PROXY_RELAY_DONE.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(buffer_size > 0 ? buffer_size : 2048)]);
  int result = PROXY_RELAY_DONE;
  if (!buffer) result = PROXY_RELAY_UPSTREAM_CLOSED;
  bool watch_client = true;
  while (buffer && server_running()) {
    struct pollfd sides[2] = {{upstream, POLLIN, 0}, {client, POLLIN, 0}};
    // The timeout of one second brings the loop back to the server_running test even when both
    // sides are silent. With a count of 1 the client is left out, and its revents stay 0 from the
    // initialisation.
    int ready = poll(sides, watch_client ? 2 : 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result = PROXY_RELAY_UPSTREAM_CLOSED;
      break;
    }
    if (watch_client && (sides[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char c;
      // Peeking leaves the bytes in place: 0 means that the client closed, a positive count that
      // it sent something. MSG_DONTWAIT keeps a false wake-up from stopping the relay.
      ssize_t n = recv(client, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        result = PROXY_RELAY_CLIENT_CLOSED;
        break;
      }
      // Bytes a client sends during the stream are not ours to read; from
      // now on a failed send tells that it went away.
      if (n > 0) watch_client = false;
    }
    // Also taken after a timeout, when nothing is ready and a recv would block.
    if (!(sides[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = recv(upstream, buffer.get(), static_cast<size_t>(buffer_size), 0);
    if (got <= 0) {
      result = PROXY_RELAY_UPSTREAM_CLOSED;
      // An upstream that ends its stream ends the relayed body; one that
      // fails leaves it cut, and a chunked body then lacks its last chunk.
      if (got == 0 && HTTP_send_body_end(client, request->chunked) != 0) result = PROXY_RELAY_CLIENT_CLOSED;
      break;
    }
    if (HTTP_send_body_part(client, request->chunked, buffer.get(), got) != 0) {
      result = PROXY_RELAY_CLIENT_CLOSED;
      break;
    }
  }
  close(upstream);
  if (result == PROXY_RELAY_CLIENT_CLOSED) UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:proxy client close\n");
  if (result == PROXY_RELAY_UPSTREAM_CLOSED)
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "[Problem] - LOG_HTTP:proxy server problem\n");
  return result;
}

namespace {

// The answer head the client gets for an upstream answer, chosen by what the
// client needs; the body's framing follows from it.
struct proxy_answer {
  std::string head;
  int64_t length = 0;  // body bytes relayed; 0 or less relays until the upstream ends
  int64_t skip = 0;    // bytes of the upstream body the client did not ask for
  int32_t status = 200;
};

// The head for a body of known length: the upstream's own range, a range
// cut here from the whole body, or the whole body. A range past the end is
// answered here (416) and gives false.
bool plan_known_length(HTTP_request *request, const char *upstream_header, const std::string &mime,
                       const char *date, proxy_answer *answer) {
  int64_t length = answer->length;
  int64_t first = 0, last = 0, total = 0;
  bool ranged = false;
  if (HTTP_parse_header_response(upstream_header) == 206 &&
      upstream_content_range(upstream_header, &first, &last, &total)) {
    // The upstream answered the range itself: its body is the range.
    ranged = true;
    // Both ends are included: 100-199 is 100 bytes. skip stays 0, as the upstream body already
    // begins at the first wanted byte.
    length = last - first + 1;
  } else if (request->range_start != HTTP_RANGE_NONE && request->range_start != HTTP_RANGE_BAD &&
             request->range_start != HTTP_RANGE_UNSUPPORTED && HTTP_resolve_suffix_range(request, length) &&
             request->range_start >= 0) {
    // The upstream sent the whole body: the range is cut from it here.
    if (request->range_start >= length) {
      // Set before sending, so that the callers do not add a page even if the send fails.
      request->sent_status = 416;
      send_text(request, "HTTP/1.1 416 Requested range not satisfiable\r\nContent-Range: bytes */" +
                             number(length) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    ranged = true;
    first = request->range_start;
    // An open end, or one past the body, becomes the last byte. With a length of 1000, "200-"
    // gives last 999, length 800 and skip 200.
    last = request->range_end >= first && request->range_end < length ? request->range_end : length - 1;
    total = length;
    answer->skip = first;
    length = last - first + 1;
  }
  answer->length = length;
  if (ranged) {
    answer->status = 206;
    answer->head = "HTTP/1.1 206 Partial content\r\nContent-Type: " + mime + "\r\nDate: " + date +
                   "\r\nContent-Range: bytes " + number(first) + "-" + number(last) + "/" + number(total) +
                   "\r\nContent-Length: " + number(length) + "\r\nConnection: close\r\n\r\n";
  } else {
    answer->head = "HTTP/1.1 200 OK\r\nContent-Type: " + mime + "\r\nDate: " + date +
                   "\r\nContent-Length: " + number(length) + "\r\nConnection: close\r\n\r\n";
  }
  return true;
}

// Plans the answer to the client; false when it was answered already.
bool plan_answer(HTTP_request *request, const char *upstream_header, const char *mime_type, proxy_answer *answer) {
  // The order of the branches decides: an ICY header and chunked bodies go through in the
  // upstream's own form, then come the clients that need a special length, and only then a real
  // length and the unknown one. A new client rule must be placed with the earlier tests in mind.
  unsigned int type = client_type(request);
  const std::string mime = mime_type ? mime_type : "application/octet-stream";
  char date[64];
  upnp_date_getGMT(date, sizeof date);
  answer->length = HTTP_parse_header_size(upstream_header);
  const bool live_with_length = upnp_client_db_needs_content_length_for_live(type) != 0;
  HTTP_get_range_header(request);
  // Only a body of unknown length that this relay frames itself goes out
  // in chunks; every other form passes the upstream's bytes as they come.
  request->chunked = 0;

  if (upnp_client_db_supports_icy_data(type) && strstr(upstream_header, "ICY 200 OK")) {
    // The station's own header goes to the client, at most 1023 bytes of it, because it carries
    // the ICY lines this client understands.
    answer->head = std::string(upstream_header, strnlen(upstream_header, 1023));
    answer->length = 0;
  } else if (upnp_istrstr(upstream_header, "chunked")) {
    answer->head = "HTTP/1.1 200 OK\r\nContent-Type: " + mime + "\r\nDate: " + date +
                   "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // The upstream's chunks, size lines included, are passed on unread. A length of 0 selects the
    // relay that runs until the upstream ends, and chunked being 0 keeps it from framing them a
    // second time.
    answer->length = 0;
  } else if (live_with_length && answer->length <= 0) {
    answer->head = "HTTP/1.1 200 OK\r\nContent-Type: " + mime + "\r\nDate: " + date +
                   "\r\nConnection: close\r\nContent-length: 9999999999\r\n\r\n";
  } else if (upnp_client_db_needs_psp_sytle_content_length(type)) {
    // These clients are told PROXY_PSP_LENGTH, whatever the upstream says. A request that starts
    // at 500 is told that length less 500, so that its sum comes out the same.
    int64_t start = request->range_start > 0 ? request->range_start : 0;
    if (start > 0) {
      answer->status = 206;
      answer->head = "HTTP/1.1 206 Partial Content\r\nContent-Type: " + mime + "\r\nDate: " + date +
                     "\r\nContent-length: " + number(PROXY_PSP_LENGTH - start) + "\r\nConnection: close\r\n\r\n";
    } else {
      answer->head = "HTTP/1.1 200 OK\r\nContent-Type: " + mime + "\r\nDate: " + date +
                     "\r\nContent-length: " + number(PROXY_PSP_LENGTH) + "\r\nConnection: close\r\n\r\n";
    }
  } else if (answer->length > 0) {
    return plan_known_length(request, upstream_header, mime, date, answer);
  } else if (upnp_client_db_needs_1_0_response(type) || upnp_client_db_needs_1_0_proxyresponse(type)) {
    answer->head = "HTTP/1.0 200 OK\r\nContent-Type: " + mime + "\r\nDate: " + date + "\r\n\r\n";
  } else {
    // The length must be marked unknown before the framing is settled. The head has to announce
    // what was decided there, because proxy() frames the body by request->chunked.
    request->length = HTTP_UNKNOWN_LENGTH;
    const bool chunked = HTTP_settle_body_framing(request) != 0;
    answer->head = "HTTP/1.1 200 OK\r\nContent-Type: " + mime + "\r\nDate: " + date +
                   (chunked ? "\r\nTransfer-Encoding: chunked" : "") + "\r\nConnection: close\r\n\r\n";
  }
  // A live stream announced with a made-up length is relayed until it ends.
  if (live_with_length && HTTP_parse_header_size(upstream_header) <= 0) answer->length = 0;
  return true;
}

// Relays length bytes of the upstream body after skipping skip of them.
int relay_length(HTTP_request *request, int upstream, int64_t length, int64_t skip, int32_t buffer_size) {
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: entering loop with content length = %lld\n",
           static_cast<long long>(length));
  if (skip > 0 && !skip_bytes(upstream, skip)) return PROXY_RELAY_UPSTREAM_CLOSED;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(buffer_size > 0 ? buffer_size : 2048)]);
  if (!buffer) return PROXY_RELAY_UPSTREAM_CLOSED;
  int result = PROXY_RELAY_DONE;
  int64_t remain = length;
  while (remain > 0 && server_running()) {
    // Never asks past the announced length. On a connection the upstream keeps open, a read for
    // more would wait for bytes that do not come.
    size_t want = remain < buffer_size ? static_cast<size_t>(remain) : static_cast<size_t>(buffer_size);
    ssize_t got = upnp_recv(upstream, buffer.get(), want, 0);
    if (got <= 0) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM,
               "LOG_HTTP:PROXY: streaming stopped because the online service closed the connection\n");
      result = PROXY_RELAY_UPSTREAM_CLOSED;
      break;
    }
    if (upnp_send(request->socket, buffer.get(), got) < 0) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO,
               "LOG_HTTP:PROXY: streaming stopped because the local client closed the connection\n");
      result = PROXY_RELAY_CLIENT_CLOSED;
      break;
    }
    remain -= got;
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO,
           "LOG_HTTP:PROXY: exit loop with content length, bytes (content legnth - received bytes) = %lld\n",
           static_cast<long long>(remain));
  return result;
}

}  // namespace

int HTTP_copy_bytes(HTTP_request *request, int upstream, size_t header_length, const char *upstream_header,
                    const char *mime_type, int32_t buffer_size, const db_object *) noexcept {
  (void)header_length;
  if (!request || !upstream_header) return PROXY_RELAY_UPSTREAM_CLOSED;
  proxy_answer answer;
  // False means that a 416 already went out, so the request is done and nothing is relayed.
  if (!plan_answer(request, upstream_header, mime_type, &answer)) return PROXY_RELAY_DONE;
  // From here on the client has an answer: no other page may follow.
  request->sent_status = answer.status;
  if (send_text(request, answer.head) != 0) return PROXY_RELAY_CLIENT_CLOSED;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: answer: \n%s\n", answer.head.c_str());
  if (request->method == HTTP_METHOD_HEAD) return PROXY_RELAY_DONE;
  if (answer.length > 0) return relay_length(request, upstream, answer.length, answer.skip, buffer_size);

  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: entering loop without content length\n");
  // proxy() closes the socket it is given, and the callers of HTTP_copy_bytes close upstream
  // themselves. The duplicate gives each its own descriptor; without it the second close could hit
  // one that another thread has just opened.
  int dup_socket = dup(upstream);
  int result = dup_socket >= 0 ? proxy(request, dup_socket, request->socket, buffer_size)
                               : static_cast<int>(PROXY_RELAY_UPSTREAM_CLOSED);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: leaving loop without content length %d\n", result);
  return result;
}

int HTTP_range_proxy(HTTP_request *request, const db_object *item) noexcept {
  client_state state;
  bool known = get_state(request, &state);
  const char *title = item ? db_object_get_prop(item, DB_PROP_DC_TITLE) : nullptr;
  const char *id = item ? db_object_get_prop(item, DB_PROP_ID) : nullptr;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO,
           "LOG_HTTP:PROXY: Range request handler called for item %s with title %s and url %s\n",
           id ? id : "<null>", title ? title : "<no title>",
           known && !state.upstream_url.empty() ? state.upstream_url.c_str() : "<null>");
  request->close = 1;
  if (!known || state.upstream_url.empty()) return HTTP_send_file_not_found(request);
  std::string headers = state.upstream_headers;
  std::string range = request_line(request, "Range:");
  // The line already ends in CR LF and is appended as it is. A line of 128 bytes or more is left
  // out; if the upstream then sends a whole body of known length, plan_known_length can cut the
  // range itself.
  if (!range.empty() && range.size() < k_range_line_max) headers += range + "X-rba:\r\n";
  // A stream reached through an answer is checked again: its host may
  // resolve differently now.
  int upstream = upnp_proxy_open(state.upstream_url.c_str(), !state.upstream_trusted);
  if (upstream < 0) return HTTP_send_file_not_found(request);
  if (HTTP_get_request(upstream, state.upstream_url.c_str(), headers.c_str()) != 0) {
    close(upstream);
    return HTTP_send_file_not_found(request);
  }
  char header[PROXY_HEADER_SIZE];
  size_t header_length = read_answer_header(upstream, header);
  if (header_length == 0) {
    close(upstream);
    return HTTP_send_file_not_found(request);
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: launching byte range loop with %s ## %s\n",
           state.upstream_url.c_str(), redacted(headers.c_str()).c_str());
  // Uses the stored MIME type, because a 206 answer gets no type from upnp_proxy_classify, which
  // wants "200 OK".
  int result = HTTP_copy_bytes(request, upstream, header_length, header, state.upstream_mime.c_str(),
                               PROXY_BUFFER_AUDIO, item);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: loop exit %d bytes received\n", result);
  close(upstream);
  return 1;
}

// Fetches one URL and relays it or searches its answer. -1 means that this URL led to no complete
// relay and another candidate may be tried unless sent_status is set; other values end the search.
// attempts must not be null. The function calls itself through visit_candidate, so depth and count
// limit the recursion.
int HTTP_proxy(HTTP_request *request, const char *url, const char *cookie, const db_object *item,
               int32_t depth, proxy_attempts *attempts) noexcept {
  if (!url || !*url) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: No url specified. Exiting.\n");
    return -1;
  }
  for (const char *fragment : ignoreList) {
    if (upnp_istrstr(url, fragment)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Matched url filter %s ignoring url: %s\n", fragment,
               url);
      return -1;
    }
  }
  int32_t level = depth + 1;
  if (level > PROXY_MAX_DEPTH) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Max redirect depth %d reached. Stopping here: %s \n",
             PROXY_MAX_DEPTH, url);
    return -1;
  }
  // Counts over the whole search, not per level, so a page with many links cannot keep the thread
  // busy without end.
  if (++attempts->count > PROXY_MAX_RETRIES) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Max retries reached: %d Stopping here: %s \n",
             PROXY_MAX_RETRIES, url);
    return -1;
  }
  request->close = 1;
  unsigned int type = client_type(request);
  std::string headers;
  if (upnp_client_db_supports_icy_data(type)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Client supports ICY data, including icy header.\n");
    headers = k_icy_line;
  }
  headers += k_user_agent;
  bool with_cookie = cookie && *cookie;
  if (with_cookie) headers = "Cookie: " + std::string(cookie) + "\r\n" + headers;

  // Only the item's own URL may skip the address check, and only while top_trusted is set. Every
  // URL found in an answer has a higher level and is checked.
  bool check = !(level == 1 && attempts->top_trusted);
  int upstream = -1;
  static const uint32_t k_waits_ms[] = {1000, 2000, 3000};
  // Up to four tries with pauses of 1, 2 and 3 seconds between them. After the last try there is
  // no pause, and a refused address (-2) is not tried again.
  for (size_t attempt = 0; attempt <= std::size(k_waits_ms) && server_running(); ++attempt) {
    upstream = upnp_proxy_open(url, check);
    if (upstream >= 0 || upstream == -2 || attempt == std::size(k_waits_ms)) break;
    pause_ms(k_waits_ms[attempt]);
  }
  if (upstream < 0) return -1;
  if (send_get(request, upstream, url, headers.c_str(), with_cookie) != 0) {
    close(upstream);
    return -1;
  }
  char header[PROXY_HEADER_SIZE];
  size_t header_length = read_answer_header(upstream, header);
  if (header_length == 0) {
    close(upstream);
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: received 0 bytes from %s\n", url);
    return -1;
  }
  if (strstr(header, "ICY 404")) {
    close(upstream);
    return -1;
  }
  int32_t buffer_size = 0;
  const char *mime = upnp_proxy_classify(url, header, &buffer_size);
  if (mime && strcmp(mime, "application/x-shockwave-flash") == 0) {
    close(upstream);
    // The player is sent to the URL itself with a refresh page, as this type is not relayed.
    std::string page = "<html><head><meta http-equiv=\"Refresh\" content=\"0; URL=" + std::string(url) +
                       "\"/></head><body></body></html>";
    request->content_type = "text/html; charset=utf-8";
    request->length = static_cast<int64_t>(page.size());
    return HTTP_send(request, page.c_str());
  }
  if (mime) {
    // Stored only now that a stream is certain, and before the Range branch, because
    // HTTP_range_proxy takes its URL and headers from this state.
    update_state(request, [&](client_state *state) {
      state->upstream_mime = bounded(mime);
      state->upstream_url = bounded(url);
      state->upstream_headers = bounded(headers.c_str());
      state->upstream_trusted = !check;
    });
    if (!request_line(request, "Range:").empty()) {
      // This connection was asked without the Range line, so it is dropped and HTTP_range_proxy
      // connects again with it.
      close(upstream);
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: processing range request\n");
      HTTP_range_proxy(request, item);
      // HTTP_range_proxy has answered by now, if only with file not found. 0 keeps the search from
      // trying another candidate on top of that.
      return 0;
    }
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: launching loop with %s ## %s\n", url,
             redacted(headers.c_str()).c_str());
    int result = HTTP_copy_bytes(request, upstream, header_length, header, mime, buffer_size, item);
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: loop exit %d bytes received\n", result);
    close(upstream);
    // A client that left is a normal end. An upstream end gives -1 even for a live stream that
    // ended properly, but sent_status is set by then, so visit_candidate stops and HTTP_send_url
    // sends no page.
    return result == PROXY_RELAY_DONE || result == PROXY_RELAY_CLIENT_CLOSED ? 0 : -1;
  }

  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: No content detected, checking if this is a playlist/redirect.\n");
  if (!searched_status(header)) {
    close(upstream);
    return -1;
  }
  upnp_string *body = HTTP_receive_body_part(upstream, header, PROXY_SEARCH_BODY_LIMIT);
  // Closed before the search, so that nested calls do not pile up open upstream connections.
  close(upstream);
  char next_cookie[PROXY_TEXT_MAX + 1];
  const char *use_cookie = cookie;
  // A new cookie replaces the old one for the candidates of this answer. The pointer refers to the
  // local buffer, which lasts until the search is over.
  if (upnp_proxy_cookie(header, next_cookie, sizeof next_cookie)) use_cookie = next_cookie;
  search_context search = {request, use_cookie, item, level, attempts, -1};
  // An empty body is passed as null, which makes the search use the header alone. Without any
  // candidate result keeps its initial -1.
  upnp_proxy_candidates(url, header, body && body->length ? body->data : nullptr, visit_candidate, &search);
  upnp_string_free(body);
  return search.result;
}

int HTTP_send_url(HTTP_request *request) {
  if (!request) return 1;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Proxy called with: %s\n", request->URL);
  char id[128];
  if (!upnp_proxy_object_id(request->URL, id, sizeof id)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:PROXY:Error: malformed url\n");
    return HTTP_send_file_not_found(request);
  }

  const upnp_proxy_hooks &hooks = upnp_proxy_get_hooks();
  db_object *item = hooks.get_item(id);
  if (!item) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:PROXY:Error: item not found\n");
    return HTTP_send_file_not_found(request);
  }
  db_object_ptr item_guard(item);

  // A repeat of a request that found no stream resolves anew.
  client_state state;
  if (get_state(request, &state) && state.last_request_url == request->URL && !state.upstream_url.empty()) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Using range request handler\n");
    return HTTP_range_proxy(request, item);
  }
  // Clears the client's old stream before the new one is resolved. If resolving fails,
  // upstream_url stays empty and a later Range request cannot fetch the previous item's stream.
  update_state(request, [&](client_state *s) {
    *s = client_state();
    s->last_request_url = bounded(request->URL);
  });

  // No attempts used yet, and the first URL counts as the item's own, so it is opened without the
  // address check.
  proxy_attempts attempts = {0, 1};
  char *stream_url = nullptr;
  // The form words stand before the object id; the title behind it may
  // hold any word ("Radio info") without changing the form.
  const char *id_at = strstr(request->URL, "/O");
  std::string form(request->URL, id_at ? static_cast<size_t>(id_at - request->URL) : strlen(request->URL));
  if (form.find("skyloom") != std::string::npos) {
    bool thumbnail = form.find("thumbnail") != std::string::npos;
    if (!thumbnail && form.find("info") != std::string::npos) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Client requested content info\n");
      return 1;
    }
    const char *own = db_object_get_prop(item, thumbnail ? DB_PROP_THUMBNAIL : DB_PROP_RES_ONLINE);
    if (own && *own) {
      if (thumbnail) {
        stream_url = upnp_strdup_impl(own);
      } else {
        char *replaced = upnp_replace_with_advertisement(item, own, request);
        // A changed URL came from the advertisement server and not from the item, so it has to
        // pass the address check like any URL found in an answer.
        if (replaced && strcmp(replaced, own) != 0) attempts.top_trusted = 0;
        char *resolved = process_youtube_url(request, replaced ? replaced : own, nullptr);
        if (replaced) upnp_free_impl(replaced);
        stream_url = resolved;
      }
    }
  } else {
    int64_t duration = 0;
    char lookup_id[128];
    // The lookup gets its own copy, so id still names the object in the log lines below. Both
    // arrays are 128 bytes long.
    memcpy(lookup_id, id, sizeof id);
    db_lookup_file(lookup_id, &stream_url, &duration, nullptr, nullptr);
  }
  if (!stream_url || !*stream_url) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: No URL found in data base for object %s\n", id);
    // An empty text is still an allocation and has to be freed.
    if (stream_url) upnp_free_impl(stream_url);
    return HTTP_send_file_not_found(request);
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:PROXY: Streaming URL %s for object %s\n", stream_url, id);
  // Starts at depth 0, which makes this URL level 1, the only level that may go without the
  // address check.
  int result = HTTP_proxy(request, stream_url, nullptr, item, 0, &attempts);
  upnp_free_impl(stream_url);
  if (result < 0) {
    // Bytes already relayed cannot be followed by a page: the connection
    // just closes.
    if (request->sent_status != 0) return 1;
    HTTP_send_file_not_found(request);
    return 1;
  }
  return 1;
}
