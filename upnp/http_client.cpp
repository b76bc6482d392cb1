/*
 * Sends HTTP requests over TCP and reads the answers. An exchange opens a socket with
 * HTTP_open_ttl, which parses the URL, resolves the host, asks the connect filter and connects; it
 * then sends the header as one text and the body after it, reads past interim answers to the final
 * one and closes the socket. talk runs these steps for GET and SOAP, HTTP_post for its own
 * requests. The request builders work on a socket they are handed, so their caller closes it and
 * sends any body. The time-out and the filter are shared by all threads as atomics.
 */
#include "http_client.h"

#include <errno.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "http_client_int.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_encoding.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "upnp_string.h"
#include "upnp_thread.h"

const char *const HTTP_CLIENT_DEFAULT_USER_AGENT = "Orlenta DLNADOC/1.50";

// A text may stand in two rows, as "zh" does; the look-up in upnp_http_build_language_header stops
// at the first row that matches.
const HTTP_language g_http_languages[] = {
    {"en", "en"}, {"de", "de"}, {"zh", "chs"}, {"zh", "cht"}, {"es", "es"}, {"fi", "fi"},
    {"fr", "fr"}, {"it", "it"}, {"ja", "jp"},  {"ko", "ko"},  {"nl", "nl"},
};
const size_t g_http_language_count = std::size(g_http_languages);

namespace {

const char k_http_scheme[] = "http://";
const char k_ftp_scheme[] = "ftp://";
// sizeof counts the ending NUL, so one is taken off, which leaves 7.
constexpr size_t k_http_scheme_length = sizeof k_http_scheme - 1;
// Limits of the requests whose texts the peers of this system read into
// fixed buffers.
constexpr size_t k_request_1_0_max = 1022;
// The limit covers the request line and the header lines; a body is sent separately and does not
// count.
constexpr size_t k_request_post_max = 1023;

// Written at start-up, read by every client thread.
std::atomic<uint32_t> g_client_timeout{HTTP_CLIENT_DEFAULT_TIMEOUT};
// While this is null, HTTP_open_ttl asks no filter and goes on to connect.
std::atomic<HTTP_connect_filter> g_connect_filter{nullptr};

std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first only measures, the second writes into a buffer of that size
// plus the NUL. The first pass uses up its argument list, hence the copy. A formatting error gives
// an empty text.
std::string format_text(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (needed > 0) {
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    vsnprintf(buffer.data(), buffer.size(), format, args);
    text.assign(buffer.data(), static_cast<size_t>(needed));
  }
  va_end(args);
  return text;
}

// Header lines end with CR LF, so a control character inside a method, URL or content type could
// end its line early and begin another. Tab counts as a control character too. Reading the bytes
// as unsigned lets those from 0x80 up pass.
bool has_control(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    if (*p < ' ' || *p == 0x7F) return true;
  return false;
}

int send_text(int socket, const std::string &text) {
  return http_client__send_all(socket, text.data(), text.size());
}

// Makes the heap copy HTTP_post hands out.
char *copy_body(const upnp_string *body) {
  // The copy is made by length, not as a C string, so NUL bytes inside the body survive. The added
  // NUL is not part of the body's length. The copy belongs to the caller of HTTP_post.
  if (!body || !body->data) return nullptr;
  char *copy = static_cast<char *>(upnp_malloc_impl(body->length + 1));
  if (!copy) return nullptr;
  memcpy(copy, body->data, body->length);
  copy[body->length] = '\0';
  return copy;
}

}  // namespace

// ---- shared helpers ----

bool http_client__split_url(const char *url, std::string *host, std::string *path) {
  if (!url || strncmp(url, k_http_scheme, k_http_scheme_length) != 0) return false;
  size_t length = strlen(url);
  if (length < k_http_scheme_length + 2 || has_control(url)) return false;
  const char *host_start = url + k_http_scheme_length;
  // The path starts at the first '/' from the ninth character on: the host
  // has at least one character.
  const char *slash = strchr(url + k_http_scheme_length + 1, '/');
  size_t host_length = slash ? static_cast<size_t>(slash - host_start) : strlen(host_start);
  // The length is checked before user information is cut off, so that part counts towards the
  // limit.
  if (host_length > HTTP_CLIENT_HOST_MAX) return false;
  // User information is no part of the Host line, which is also logged.
  const char *at = static_cast<const char *>(memchr(host_start, '@', host_length));
  if (at) {
    host_length -= static_cast<size_t>(at + 1 - host_start);
    host_start = at + 1;
  }
  host->assign(host_start, host_length);
  // The leading slash is dropped because the request formats write it themselves. A URL without a
  // path gives an empty text and so asks for "/".
  path->assign(slash ? slash + 1 : "");
  return true;
}

// Gives a complete line with its CR LF, or nothing when the caller's own headers already hold the
// text "User-Agent", so that the request does not carry two. The search is case-sensitive. A
// missing default agent is installed on the way, and some callers use the function for that effect
// alone.
std::string http_client__user_agent_line(const char *extra_headers) {
  if (extra_headers && strstr(extra_headers, "User-Agent")) return std::string();
  if (!HTTP_get_default_user_agent()) HTTP_set_default_user_agent(HTTP_CLIENT_DEFAULT_USER_AGENT);
  const char *agent = HTTP_get_default_user_agent();
  return format_text("User-Agent: %s\r\n", agent ? agent : HTTP_CLIENT_DEFAULT_USER_AGENT);
}

// The extra headers go in as they are, directly before the blank line that ends the header. Each
// of them must therefore end with its own CR LF, or the last one would swallow that blank line.
bool http_client__format_get(const char *method, const char *url, const char *extra_headers,
                             bool http_1_0, std::string *request) {
  std::string host, path;
  if (!method || has_control(method) || !http_client__split_url(url, &host, &path)) return false;
  std::string agent = http_client__user_agent_line(extra_headers);
  const char *extra = extra_headers ? extra_headers : "";
  // The HTTP/1.0 form writes GET whatever the method says; the method is still checked above.
  if (http_1_0) {
    *request = format_text("GET /%s HTTP/1.0\r\nAccept: */*\r\nHost: %s\r\nConnection: Keep-Alive\r\n%s%s\r\n",
                           path.c_str(), host.c_str(), agent.c_str(), extra);
  } else {
    *request = format_text("%s /%s HTTP/1.1\r\nAccept: */*\r\nHost: %s\r\nConnection: Keep-Alive\r\n%s%s\r\n",
                           method, path.c_str(), host.c_str(), agent.c_str(), extra);
  }
  // An empty text means that formatting failed, since both formats hold fixed characters.
  return !request->empty();
}

// Returns 0 once all bytes are handed to the system and 1 on failure, when part of the data may
// already have gone out. The client time-out limits each stretch without progress, not the whole
// transfer, so a slow peer that keeps reading is served to the end.
int http_client__send_all(int socket, const void *data, size_t length) {
  const char *p = static_cast<const char *>(data);
  uint32_t limit_s = g_client_timeout.load();
  // A time-out of 0 would give up at the first full send buffer, so at least one second is allowed
  // here.
  if (limit_s == 0) limit_s = 1;
  uint64_t give_up = 0;
  while (length > 0) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
    // could end the process.
    ssize_t sent = send(socket, p, length, MSG_NOSIGNAL);
    if (sent > 0) {
      p += sent;
      length -= static_cast<size_t>(sent);
      // Progress clears the deadline. The next stall sets a new one, counted from its own first
      // failed send.
      give_up = 0;
      continue;
    }
    int error = errno;
    if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
      // A peer that takes nothing for the whole time-out is given up on;
      // endless retries would hold the calling thread for good.
      uint64_t now = getSystemTime();
      if (give_up == 0) give_up = now + static_cast<uint64_t>(limit_s) * 1000u;
      if (now >= give_up) return 1;
      Sleep(50);
      continue;
    }
    return 1;
  }
  return 0;
}

void http_client__log_request(const char *prefix, const char *request) {
  if (!upnp_log_to_appender(LOG_HTTP, LOG_LEVEL_INFO)) return;
  // Redaction can make a line longer ("Cookie: a" gives "Cookie: <redacted>").
  std::vector<char> safe(strlen(request) + 1024);
  // The log gets the redacted copy; the request that is sent stays as it was.
  HTTP_redact_header(request, safe.data(), safe.size());
  upnp_log_message(LOG_LEVEL_INFO, LOG_HTTP, "%s%s", prefix, safe.data());
}

// Finds "HTTP/1.1 1" followed by two more digits, that is a status from 100 to 199. "HTTP/1.1 100
// Continue" leaves "00" after the match and counts; "HTTP/1.1 200 OK" does not match at all.
bool http_client__is_interim(const char *header) {
  static const char k_interim[] = "HTTP/1.1 1";
  const char *at = strstr(header, k_interim);
  while (at) {
    const char *digits = at + sizeof k_interim - 1;
    if (digits[0] >= '0' && digits[0] <= '9' && digits[1] >= '0' && digits[1] <= '9') return true;
    at = strstr(at + 1, k_interim);
  }
  return false;
}

// Returns the length of the final answer's header, or 0 when none came. With a null body pointer
// the body is left unread in the socket. A body that arrives belongs to the caller.
size_t http_client__read_answer(int socket, char *header, size_t size, upnp_string **body) {
  if (body) *body = nullptr;
  // The bound keeps a peer from holding the caller with endless interim answers. Since the count
  // starts at 0, one header more than the maximum of interim answers is read.
  for (int32_t round = 0; round <= HTTP_CLIENT_MAX_INTERIM; ++round) {
    size_t length = HTTP_get_header(socket, header, size);
    if (length == 0) return 0;
    // An interim answer has no body, so the next header follows directly and overwrites this one
    // in the buffer.
    if (http_client__is_interim(header)) continue;
    if (body) {
      HTTP_body_status status = HTTP_BODY_OK;
      *body = HTTP_receive_body_checked(socket, header, &status);
      if (status != HTTP_BODY_OK) {
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:answer body refused (%d)",
                 static_cast<int>(status));
        // A refused body does not fail the call: the header's length is still returned, so the
        // caller can read the status.
        upnp_string_safe_free(body);
      }
    }
    return length;
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:too many interim answers");
  return 0;
}

std::string http_client__loggable_url(const char *url) {
  if (!url) return std::string();
  const char *host = strstr(url, "://");
  host = host ? host + 3 : url;
  // An "@" in the path or the query is no user information, so the search ends at the first of
  // these characters.
  size_t host_end = strcspn(host, "/?#");
  const char *at = static_cast<const char *>(memchr(host, '@', host_end));
  // The last "@" of the host part ends the user information; a password
  // may hold one itself.
  for (const char *next = at; next; next = static_cast<const char *>(memchr(next + 1, '@', host_end - (next + 1 - host))))
    at = next;
  std::string shown = at ? std::string(url, static_cast<size_t>(host - url)) + (at + 1) : std::string(url);
  // The URL may come from a peer (a feed list, a description): escaped, it
  // stays inside the log line it is written in.
  std::string escaped(shown.size() * UPNP_LOG_ESCAPE_GROWTH + 1, '\0');
  // The buffer was sized for the largest growth; this cuts it to the length actually written.
  escaped.resize(upnp_log_escape(shown.c_str(), &escaped[0], escaped.size()));
  return escaped;
}

// A negative socket is ignored. The shutdown ends the connection in both directions even if
// another descriptor still refers to the same socket.
void http_client__close(int socket) {
  if (socket < 0) return;
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

// ---- settings ----

void HTTP_set_client_timeout(uint32_t seconds) noexcept { g_client_timeout.store(seconds); }

uint32_t HTTP_get_client_timeout() noexcept { return g_client_timeout.load(); }

// Null removes the filter. Connections that are already open are not judged again.
void HTTP_set_connect_filter(HTTP_connect_filter filter) noexcept { g_connect_filter.store(filter); }

// ---- connecting ----

int HTTP_open(const char *url) noexcept { return HTTP_open_ttl(url, 0); }

// The second argument is ignored.
int HTTP_open1(const char *url, int) noexcept { return HTTP_open_ttl(url, 0); }

// Returns a connected socket that the caller must close, or -1. The scheme only chooses the
// default port here: no FTP or HTTP is spoken yet. The checks that need no network come first, so
// a malformed URL costs no name look-up.
int HTTP_open_ttl(const char *url, int ttl) noexcept {
  if (!url) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP: HTTP_open: No url specified\n");
    return -1;
  }
  int port;
  const char *rest;
  if (strncmp(url, k_ftp_scheme, sizeof k_ftp_scheme - 1) == 0) {
    port = 21;
    rest = url + sizeof k_ftp_scheme - 1;
  } else if (strncmp(url, k_http_scheme, k_http_scheme_length) == 0) {
    port = 80;
    rest = url + k_http_scheme_length;
  } else {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP: HTTP_open: Malformed url: %s\n",
               http_client__loggable_url(url).c_str());
    return -1;
  }
  // User information before the host is dropped.
  const char *slash = strchr(rest, '/');
  const char *at = strchr(rest, '@');
  if (at && (!slash || at < slash)) rest = at + 1;
  size_t host_length = strcspn(rest, ":/");
  std::string host(rest, host_length);
  if (rest[host_length] == ':') {
    const char *digits = rest + host_length + 1;
    long value = 0;
    size_t count = 0;
    // The loop stops as soon as the value passes 65535, so a long row of digits cannot overflow
    // it: "99999999999" stops at 99999 and is refused below.
    for (; digits[count] >= '0' && digits[count] <= '9' && value <= 65535; ++count)
      value = value * 10 + (digits[count] - '0');
    // Only the end of the text or a slash may follow the digits, so "box:80x" is refused instead
    // of being read as port 80.
    bool ends_well = digits[count] == '\0' || digits[count] == '/';
    if (value > 65535 || !ends_well) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP: HTTP_open: Malformed url: %s\n",
               http_client__loggable_url(url).c_str());
      return -1;
    }
    if (count > 0) port = static_cast<int>(value);
  }
  if (host.empty() || has_control(host.c_str())) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
             "[Error] - LOG_HTTP: HTTP_open: Failed to parse hostname from url: %s\n",
             http_client__loggable_url(url).c_str());
    return -1;
  }

  // A name that does not resolve is an error: falling back to this machine
  // would hand a request meant for a peer to the box's own services.
  char ip[UPNP_IP_TEXT_SIZE];
  if (upnp_gethostbyname(host.c_str(), ip) != 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP: HTTP_open: Failed to resolve host %s\n",
             host.c_str());
    return -1;
  }
  // The filter judges the very address connected to, so a name that
  // resolves differently from one look-up to the next cannot slip past it.
  HTTP_connect_filter filter = g_connect_filter.load();
  // The filter runs before a socket exists, so a refusal sends nothing to the address and leaves
  // nothing to close.
  if (filter && !filter(url, ip, port)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP: HTTP_open: connection to ip=%s on port=%d refused\n", ip,
             port);
    return -1;
  }
  int socket = upnp_socket_create_tcp();
  if (socket < 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP: HTTP_open: Failed to open tcp socket\n");
    return -1;
  }
  // With 0 the socket keeps the system's own TTL.
  if (ttl != 0) setSockOptTTL(socket, ttl);
  // The connect is limited by the client time-out as well: a peer that is
  // switched off would otherwise hold the caller for the system's minutes.
  uint32_t timeout_ms = g_client_timeout.load() * 1000u;
  if (upnp_socket_connect_timeout(socket, ip, port, timeout_ms) != 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
             "[Error] - LOG_HTTP: HTTP_open: Failed to connect to ip=%s on port=%d\n", ip, port);
    http_client__close(socket);
    return -1;
  }
  // These limits stay on the socket for the requests and answers that follow; callers may replace
  // the receive limit afterwards. With a client time-out of 0 neither is set.
  if (timeout_ms != 0) {
    setSockOptSendTimeout(socket, timeout_ms);
    setSockOptReceiveTimeout(socket, timeout_ms);
  }
  return socket;
}

// ---- request builders ----

int ConstructHTTP_head_or_get_request(char *buffer, const char *method, const char *url,
                                      const char *extra_headers) noexcept {
  // The buffer must hold HTTP_CLIENT_REQUEST_SIZE bytes, as its size is not passed. It is emptied
  // first, so after a refusal it holds an empty text and not an older request.
  if (!buffer) return 1;
  buffer[0] = '\0';
  std::string request;
  if (!http_client__format_get(method, url, extra_headers, false, &request)) return 1;
  // A size equal to the limit is refused as well, because the NUL needs the last byte.
  if (request.size() >= HTTP_CLIENT_REQUEST_SIZE) return 1;
  memcpy(buffer, request.c_str(), request.size() + 1);
  return 0;
}

int HTTP_head_or_get_request(const char *method, int socket, const char *url,
                             const char *extra_headers) noexcept {
  std::string request;
  if (!http_client__format_get(method, url, extra_headers, false, &request)) return 1;
  http_client__log_request("LOG_HTTP:HTTP_head_or_get_request Sending request:\n", request.c_str());
  return send_text(socket, request);
}

int HTTP_get_request(int socket, const char *url, const char *extra_headers) noexcept {
  return HTTP_head_or_get_request("GET", socket, url, extra_headers);
}

// An answer to HEAD ends after its header even when it states a Content-Length, so whoever reads
// it must not wait for a body.
int HTTP_head_request(int socket, const char *url, const char *extra_headers) noexcept {
  return HTTP_head_or_get_request("HEAD", socket, url, extra_headers);
}

int HTTP_get_request_1_0(int socket, const char *url, const char *extra_headers) noexcept {
  std::string request;
  if (!http_client__format_get("GET", url, extra_headers, true, &request)) return 1;
  // A request that is too long is refused before a byte is sent, so the socket can still carry
  // another one.
  if (request.size() > k_request_1_0_max) return 1;
  return send_text(socket, request);
}

// Sends only the header. Its Content-Length is taken from body, so the caller must send exactly
// that text next, as talk does; a null body announces 0.
int HTTP_post_request(int socket, const char *url, const char *soap_action, const char *body) noexcept {
  std::string host, path;
  if (!http_client__split_url(url, &host, &path)) return 1;
  // The SOAP control URL always has a path.
  if (!strchr(url + k_http_scheme_length + 1, '/')) return 1;
  if (!soap_action || has_control(soap_action)) return 1;
  // Called only so that a default agent exists; the line it returns is not used.
  http_client__user_agent_line(nullptr);
  const char *agent = HTTP_get_default_user_agent();
  std::string request = format_text(
      "POST /%s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\nSOAPACTION: %s\r\n"
      "CONTENT-TYPE: %s\r\nContent-Length: %d\r\nConnection: Keep-Alive\r\n\r\n",
      path.c_str(), agent ? agent : HTTP_CLIENT_DEFAULT_USER_AGENT, host.c_str(), soap_action,
      HTTP_CONTENT_TYPE_XML, static_cast<int>(body ? strlen(body) : 0));
  if (request.size() > k_request_post_max) return 1;
  http_client__log_request("LOG_HTTP:HTTP_post_request Sending request:\n", request.c_str());
  return send_text(socket, request);
}

// Sends the header of a POST whose body the caller streams afterwards. With a known length, say
// 500, it writes "Content-Length: 500" and keeps the connection alive. With 0 or less it writes no
// length and "Connection: Close", so the peer finds the end of the body when the sending side
// closes.
int HTTP_post_header(int socket, const char *url, const char *content_type, int64_t length,
                     int expect_continue, const char *extra_headers) noexcept {
  std::string host, path;
  if (!http_client__split_url(url, &host, &path) || !content_type || has_control(content_type)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
             "[Error] - LOG_HTTP: HTTP_post_header: Could not create request for %s\n",
             http_client__loggable_url(url).c_str());
    return 1;
  }
  std::string length_line;
  if (length > 0) length_line = format_text("Content-Length: %lld\r\n", static_cast<long long>(length));
  std::string agent = http_client__user_agent_line(extra_headers);
  // With expect_continue set, the header only asks for the interim answer; this function does not
  // wait for it.
  std::string request = format_text(
      "POST /%s HTTP/1.1\r\nAccept: */*\r\nHost: %s\r\nConnection: %s\r\nContent-Type: %s\r\n%s%s%s%s\r\n",
      path.c_str(), host.c_str(), length > 0 ? "Keep-Alive" : "Close", content_type, length_line.c_str(),
      expect_continue ? "Expect: 100-continue\r\n" : "", agent.c_str(), extra_headers ? extra_headers : "");
  if (request.size() > k_request_post_max) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
             "[Error] - LOG_HTTP: HTTP_post_header: Buffer too small for request: %s\n",
             http_client__loggable_url(url).c_str());
    return 1;
  }
  http_client__log_request("LOG_HTTP: HTTP_post_header Sending request:\n", request.c_str());
  if (send_text(socket, request) != 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
             "[Error] - LOG_HTTP: HTTP_post_header: Failed to send request to %s\n",
             http_client__loggable_url(url).c_str());
    return 1;
  }
  return 0;
}

// ---- exchanges ----

namespace {

// _HTTP_talk, with the final answer's status in *status when given (0
// when no answer header came).
upnp_string *talk(int32_t kind, const char *url, const char *soap_action, const char *body, int32_t timeout_ms,
                  int32_t *status, const char *extra_headers = nullptr) {
  // Set before the first check, so each early return leaves 0. A null result with another status
  // means that an answer came but brought no usable body.
  if (status) *status = 0;
  if (!url || (kind != HTTP_TALK_SOAP && kind != HTTP_TALK_GET)) return nullptr;
  int socket = HTTP_open1(url, 0);
  if (socket < 0) return nullptr;
  // Replaces only the receive limit that opening the socket has set; connecting and sending keep
  // the client time-out. With 0 or less the limit stays as it is.
  if (timeout_ms > 0) setSockOptReceiveTimeout(socket, static_cast<uint32_t>(timeout_ms));
  int failed;
  if (kind == HTTP_TALK_GET) {
    failed = HTTP_get_request(socket, url, extra_headers);
  } else {
    // The header goes first because it announces the length of the body sent after it. A null SOAP
    // action is refused in this call, with the connection already open, and ends in the failure
    // path below.
    failed = HTTP_post_request(socket, url, soap_action, body);
    if (!failed && body) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:HTTP_talk Sending body:\n%s\n", body);
      failed = http_client__send_all(socket, body, strlen(body));
    }
  }
  if (failed) {
    http_client__close(socket);
    return nullptr;
  }
  char header[HTTP_CLIENT_HEADER_SIZE];
  upnp_string *answer = nullptr;
  size_t length = http_client__read_answer(socket, header, sizeof header, &answer);
  // The body has been received into memory by now, so the socket is closed before the result is
  // looked at, and both outcomes below share this one call.
  http_client__close(socket);
  if (length == 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:HTTP_talk received no header in HTTP_talk!");
    return nullptr;
  }
  if (status) *status = HTTP_parse_header_response(header);
  return answer;
}

}  // namespace

upnp_string *_HTTP_talk(int32_t kind, const char *url, const char *soap_action, const char *body,
                        int32_t timeout_ms) noexcept {
  return talk(kind, url, soap_action, body, timeout_ms, nullptr);
}

upnp_string *HTTP_get(const char *url) noexcept { return _HTTP_talk(HTTP_TALK_GET, url, nullptr, nullptr, 0); }

upnp_string *HTTP_get_with_timeout(const char *url, int32_t timeout_ms) noexcept {
  return _HTTP_talk(HTTP_TALK_GET, url, nullptr, nullptr, timeout_ms);
}

upnp_string *HTTP_get_with_status(const char *url, int32_t timeout_ms, int32_t *status) noexcept {
  return talk(HTTP_TALK_GET, url, nullptr, nullptr, timeout_ms, status);
}

upnp_string *HTTP_get_with_headers(const char *url, int32_t timeout_ms, const char *extra_headers) noexcept {
  return talk(HTTP_TALK_GET, url, nullptr, nullptr, timeout_ms, nullptr, extra_headers);
}

upnp_string *HTTP_soap_action(const char *base_url, const char *control_path, const char *soap_action,
                              const char *body) noexcept {
  if (!base_url || !control_path || !soap_action || !body) return nullptr;
  std::string url;
  if (control_path[0] == '/') {
    // An absolute path replaces the whole path of the base URL.
    const char *slash = strncmp(base_url, k_http_scheme, k_http_scheme_length) == 0
                            ? strchr(base_url + k_http_scheme_length, '/')
                            : nullptr;
    // Without a slash after the host, or with another scheme, the whole base is kept.
    url.assign(base_url, slash ? static_cast<size_t>(slash - base_url) : strlen(base_url));
    url += control_path;
  } else {
    url = std::string(base_url) + '/' + control_path;
  }
  if (url.size() > HTTP_CLIENT_URL_MAX) return nullptr;
  return _HTTP_talk(HTTP_TALK_SOAP, url.c_str(), soap_action, body, 0);
}

// Returns 1 when an answer header came and 0 on failure, the reverse of the request builders. The
// status is not judged, so an error answer from the peer also gives 1. The body is sent by its
// length and may hold NUL bytes.
int HTTP_post(const char *url, const char *header_lines, const char *body, int32_t body_length,
              char **answer, int32_t *answer_length) noexcept {
  if (answer) *answer = nullptr;
  if (answer_length) *answer_length = 0;
  std::string host, path;
  if (!http_client__split_url(url, &host, &path) || body_length < 0 || (body_length > 0 && !body))
    return 0;
  if (!strchr(url + k_http_scheme_length + 1, '/')) return 0;
  http_client__user_agent_line(nullptr);
  const char *agent = HTTP_get_default_user_agent();
  // header_lines is put in unchecked between two lines, so each line in it needs its own CR LF.
  // The peer is asked to close, as the socket serves this one exchange.
  std::string request = format_text(
      "POST /%s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n%sContent-Length: %d\r\n"
      "Connection: close\r\n\r\n",
      path.c_str(), agent ? agent : HTTP_CLIENT_DEFAULT_USER_AGENT, host.c_str(),
      header_lines ? header_lines : "", static_cast<int>(body_length));

  int socket = HTTP_open1(url, 0);
  if (socket < 0) return 0;
  setSockOptReceiveTimeout(socket, HTTP_CLIENT_POST_TIMEOUT_MS);
  http_client__log_request("LOG_HTTP:HTTP_post_request_neutral Sending request:\n", request.c_str());
  int failed = send_text(socket, request);
  if (!failed && body_length > 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:HTTP_post Sending body:\n%.*s\n", static_cast<int>(body_length),
             body);
    failed = http_client__send_all(socket, body, static_cast<size_t>(body_length));
  }
  if (failed) {
    http_client__close(socket);
    return 0;
  }
  char header[HTTP_CLIENT_HEADER_SIZE];
  upnp_string *received = nullptr;
  size_t length = http_client__read_answer(socket, header, sizeof header, &received);
  http_client__close(socket);
  if (length == 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:HTTP_post received no header in HTTP_post!");
    return 0;
  }
  http_client__log_request("LOG_HTTP:HTTP_post response header:\n", header);
  if (received && received->data)
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:HTTP_post answer:\n%s", received->data);
  // A failed copy leaves *answer null and the length 0, while the call still returns 1. The caller
  // must test the pointer and not only the result.
  if (answer && received) {
    *answer = copy_body(received);
    if (answer_length && *answer) *answer_length = static_cast<int32_t>(received->length);
  }
  // Freed in each case, since the caller gets a copy of its own.
  upnp_string_free(received);
  return 1;
}

// ---- helpers ----

upnp_string *HTTP_set_url_parameter(upnp_string *url, const char *name, const char *value) noexcept {
  // With a null argument nothing is freed and url stays with the caller. Past this check url is
  // used up, even when the result is null, so the caller must go on with the returned string only.
  if (!url || !name || !value) return nullptr;
  std::string text = url->data ? std::string(url->data, url->length) : std::string();
  // The text was copied above, so the old string can go before the new one is built.
  upnp_string_free(url);

  std::string result;
  size_t question = text.find('?');
  if (question == std::string::npos) {
    result = text;
  } else {
    result = text.substr(0, question);
    std::string prefix = std::string(name) + '=';
    bool first = true;
    size_t start = question + 1;
    while (start <= text.size()) {
      size_t end = text.find('&', start);
      if (end == std::string::npos) end = text.size();
      std::string parameter = text.substr(start, end - start);
      // The prefix includes the equals sign, so setting "x" keeps "xy=1" and a bare "x". Empty
      // parameters, as between two "&", are dropped.
      if (!parameter.empty() && parameter.compare(0, prefix.size(), prefix) != 0) {
        result += first ? '?' : '&';
        result += parameter;
        first = false;
      }
      // Behind the last parameter this is one past the size, which ends the loop.
      start = end + 1;
    }
  }
  char *encoded_name = upnp_string_to_encoded_url(name, 1);
  char *encoded_value = upnp_string_to_encoded_url(value, 1);
  upnp_string *out = nullptr;
  if (encoded_name && encoded_value) {
    result += result.find('?') == std::string::npos ? '?' : '&';
    result += encoded_name;
    result += '=';
    result += encoded_value;
    // The length passed counts the ending NUL.
    out = upnp_string_create(result.c_str(), static_cast<uint32_t>(result.size() + 1));
  }
  if (encoded_name) upnp_free_impl(encoded_name);
  if (encoded_value) upnp_free_impl(encoded_value);
  return out;
}

// Accepts either text of a table row and writes the row's code. "de" gives "Accept-Language: de";
// null or an unknown language gives "*", which means any language. The line includes its CR LF, so
// it can be used as an extra header, and the returned copy belongs to the caller.
char *upnp_http_build_language_header(const char *language) noexcept {
  const char *code = "*";
  if (language) {
    for (const HTTP_language &row : g_http_languages) {
      if (strcmp(language, row.code) == 0 || strcmp(language, row.name) == 0) {
        code = row.code;
        break;
      }
    }
  }
  std::string line = format_text("Accept-Language: %s\r\n", code);
  return upnp_strdup_impl(line.c_str());
}
