#pragma once

// The small blocking HTTP/1.1 client the programs share: connecting to the
// host of a URL, writing GET, HEAD and POST request headers, one-shot GET
// and SOAP POST exchanges that return the answer body, and helpers for URL
// query parameters and the Accept-Language header. Every exchange opens its
// own socket and closes it; the only shared values are the default user
// agent (http_response.h) and the client time-out, both set at start-up.
// Redirections are not followed: a 3xx answer's body is returned like any
// other.

#include <cstddef>
#include <cstdint>

struct upnp_string;

// Seconds of the send and receive time-out of every socket HTTP_open1 makes,
// and of its connect, unless changed with HTTP_set_client_timeout.
constexpr uint32_t HTTP_CLIENT_DEFAULT_TIMEOUT = 30;
// Room of the buffer ConstructHTTP_head_or_get_request writes into.
constexpr size_t HTTP_CLIENT_REQUEST_SIZE = 2048;
// Longest host part of a URL (port included) and longest URL formed here.
constexpr size_t HTTP_CLIENT_HOST_MAX = 255;
constexpr size_t HTTP_CLIENT_URL_MAX = 1023;
// Room of an answer header read by the exchanges, terminating NUL included.
constexpr size_t HTTP_CLIENT_HEADER_SIZE = 1024;
// Interim answers ("HTTP/1.1 1xx") skipped before the real one at most.
constexpr int32_t HTTP_CLIENT_MAX_INTERIM = 8;
// Receive time-out of HTTP_post, in milliseconds.
constexpr int32_t HTTP_CLIENT_POST_TIMEOUT_MS = 30000;

// The user agent the request builders set when none was ever set.
extern const char *const HTTP_CLIENT_DEFAULT_USER_AGENT;

// The kinds of _HTTP_talk.
enum HTTP_talk_kind : int32_t {
  HTTP_TALK_SOAP = 1,
  HTTP_TALK_GET = 2,
};

// One row of the language table: the code sent and the name the settings
// use for the language.
struct HTTP_language {
  const char *code;
  const char *name;
};
extern const HTTP_language g_http_languages[];
extern const size_t g_http_language_count;

// A program's rule for the peers its requests may reach: called by
// HTTP_open_ttl with the URL, the dotted address its host resolved to and
// the port, right before the connect; a zero result refuses the
// connection. The feed plugin installs one at start, before its first
// request (it takes what the online service names, so it keeps off this
// box's own services); without one (null, the default) every peer is
// taken. Read by every client thread without a lock.
typedef int (*HTTP_connect_filter)(const char *url, const char *ip, int port);

// Settings.

// Sets the client time-out in seconds; 0 means none (blocking calls wait as
// long as the system lets them).
void HTTP_set_client_timeout(uint32_t seconds) noexcept;

// Returns the client time-out in seconds.
uint32_t HTTP_get_client_timeout() noexcept;

// Installs the connect filter; null removes it.
void HTTP_set_connect_filter(HTTP_connect_filter filter) noexcept;

// Connecting.

// Returns a TCP socket connected to the host and port of an "http://" or
// "ftp://" URL (user information before an "@" is skipped and never
// logged), with the client time-out as its connect, send and receive
// time-out (none while it is 0) and, unless ttl is 0, ttl as the IP
// time-to-live of its packets; or -1, with nothing left open. A host that
// cannot be resolved, or that the connect filter refuses, is an error. The
// caller closes the socket.
int HTTP_open_ttl(const char *url, int ttl) noexcept;

// HTTP_open_ttl without a time-to-live.
int HTTP_open(const char *url) noexcept;

// The same; the second argument has no effect.
int HTTP_open1(const char *url, int unused) noexcept;

// Request builders: each returns 0 when the whole request was sent (or
// written) and 1 on failure, also for a URL that is not "http://host/..."
// or holds a control character.

// Sends a request header for method ("GET" or "HEAD") with the caller's
// extra header lines (may be null).
int HTTP_head_or_get_request(const char *method, int socket, const char *url,
                             const char *extra_headers) noexcept;
int HTTP_get_request(int socket, const char *url, const char *extra_headers) noexcept;
int HTTP_head_request(int socket, const char *url, const char *extra_headers) noexcept;

// Writes the request HTTP_head_or_get_request would send into buffer
// (HTTP_CLIENT_REQUEST_SIZE bytes) without sending it.
int ConstructHTTP_head_or_get_request(char *buffer, const char *method, const char *url,
                                      const char *extra_headers) noexcept;

// Sends an HTTP/1.0 GET request.
int HTTP_get_request_1_0(int socket, const char *url, const char *extra_headers) noexcept;

// Sends the header of a SOAP POST whose body is body (sent by the caller);
// the URL needs a path.
int HTTP_post_request(int socket, const char *url, const char *soap_action, const char *body) noexcept;

// Sends the header of a general POST: content type, length (none when 0),
// "Expect: 100-continue" when expect_continue is set, extra header lines.
int HTTP_post_header(int socket, const char *url, const char *content_type, int64_t length,
                     int expect_continue, const char *extra_headers) noexcept;

// Exchanges.

// Runs one whole exchange: kind HTTP_TALK_SOAP posts body with the SOAP
// action, HTTP_TALK_GET gets the URL. A time-out above 0 (milliseconds)
// replaces the receive time-out. Returns the answer body whatever the
// status (free with upnp_string_free), or null when no answer came, the
// answer had no body or the body was too large.
upnp_string *_HTTP_talk(int32_t kind, const char *url, const char *soap_action, const char *body,
                        int32_t timeout_ms) noexcept;

// _HTTP_talk GET without, and with, a receive time-out in milliseconds.
upnp_string *HTTP_get(const char *url) noexcept;
upnp_string *HTTP_get_with_timeout(const char *url, int32_t timeout_ms) noexcept;

// HTTP_get_with_timeout that also tells the answer's status: *status is
// the status code of the final answer header, 0 when none arrived. Callers
// that take only a good answer test it: the body of an error answer comes
// back like any other.
upnp_string *HTTP_get_with_status(const char *url, int32_t timeout_ms, int32_t *status) noexcept;

// HTTP_get_with_timeout that sends extra header lines (each ending in
// CRLF) after the standard ones.
upnp_string *HTTP_get_with_headers(const char *url, int32_t timeout_ms, const char *extra_headers) noexcept;

// Posts a SOAP body to the control URL formed from the base URL and the
// control path; returns the answer body as _HTTP_talk, null when an
// argument is null.
upnp_string *HTTP_soap_action(const char *base_url, const char *control_path, const char *soap_action,
                              const char *body) noexcept;

// Posts body_length bytes with the caller's header lines (each ending in
// CRLF, may be null). Returns 1 when an answer header arrived, with the
// answer body as a new heap text (free with upnp_free_impl; null when there
// was none) and its length in the out arguments that are given; else 0.
int HTTP_post(const char *url, const char *header_lines, const char *body, int32_t body_length,
              char **answer, int32_t *answer_length) noexcept;

// Helpers.

// Returns a new string: url with the query parameter name set to value
// (URL-encoded) at its end, any earlier parameter of that name removed.
// url is consumed. With a null argument the result is null and url is left
// to the caller.
upnp_string *HTTP_set_url_parameter(upnp_string *url, const char *name, const char *value) noexcept;

// Returns a new heap text "Accept-Language: <code>\r\n" for a language code
// or name of the table, "*" for any other (free with upnp_free_impl).
char *upnp_http_build_language_header(const char *language) noexcept;
