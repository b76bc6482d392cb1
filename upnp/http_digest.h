#pragma once

// GET and POST towards a server that protects its HTTP interface with
// Digest access authentication (RFC 2617, MD5, qop "auth"): the server's
// challenge is fetched once per server and kept, with its session cookie,
// in a list of active sessions; every request carries an Authorization
// header with a growing nonce count, and a refused request is repeated once
// with a fresh challenge. Credentials and session cookies never reach the
// log: request and answer headers are logged with those values redacted,
// and a GET's request line without its query.

#include <cstddef>
#include <cstdint>

struct upnp_string;

// Longest URL, parameter value and session id taken over from a peer.
constexpr size_t HTTP_DIGEST_TEXT_MAX = 1023;
// Receive time-out of the digest client's GET, in milliseconds.
constexpr uint32_t HTTP_DIGEST_RECEIVE_TIMEOUT_MS = 60000;
// Pieces in which a file is posted.
constexpr size_t HTTP_DIGEST_FILE_PIECE = 4096;

// Method kinds of build_digest_header_fields.
enum http_digest_method : int32_t {
  HTTP_DIGEST_GET = 1,
  HTTP_DIGEST_POST = 4,
};

// One active session: the server part of its URLs, the challenge and the
// cookie line the challenge answer set. Nodes and texts are on the
// accounting allocator and belong to the list.
struct http_digest_session {
  char *key;          // "http://host[:port]", compared without case
  char *realm;
  char *nonce;
  char *cookie_line;  // "Cookie: JSESSIONID=...\r\n" or ""
  int32_t use_count;  // the nonce count of the last request
  http_digest_session *next;
};

// The user agent line of the digest client's requests.
extern const char *const HTTP_DIGEST_USER_AGENT_LINE;

// Queries.

// Returns a new heap text with the 32 lower-case hex digits of the MD5
// digest of text (free with upnp_free_impl), or null for null.
char *get_md5_digest_string(const char *text) noexcept;

// Sends a GET with the extra header lines (may be null) and returns 1 when
// an answer header arrived, with the header and the body (null when there
// is none) as new strings in the out arguments, which must be given; 0
// otherwise, with both null. The caller frees both with upnp_string_free.
int HTTP_get_advanced(const char *url, const char *extra_headers, upnp_string **header,
                      upnp_string **body) noexcept;

// Sessions.

// Finds the session of the URL's server, raising its nonce count, or makes
// it by fetching the server's challenge. Returns 1 with the session in
// *session (may be null), which stays valid until it is forgotten; 0 when
// no challenge could be had.
int http_digest_fetch_challenge(const char *url, http_digest_session **session) noexcept;

// Returns a new heap text with the nonce of the URL's session (made when
// needed; raises the nonce count), or null.
char *upnp_http_get_nonce_of_active_session(const char *url) noexcept;

// Removes the session of the URL's server; 1 when one was removed.
int http_digest_forget_session(const char *url) noexcept;

// Frees every session; the program calls it before it ends.
void upnp_http_digest_destroy_all_active_sessions() noexcept;

// Requests.

// Builds the Authorization line (with the session's cookie line behind it)
// of one request of method kind to url. Returns 1 with a new heap text in
// *header (free with upnp_free_impl), or 0.
int build_digest_header_fields(int32_t kind, const char *url, const char *user, const char *password,
                               char **header) noexcept;

// One authenticated GET. Returns 0 when the answer is "200 OK" with a
// body, with the body and header in the out arguments that are given
// (strings the caller frees), else 1 with both untouched.
int get_digest(const char *url, const char *extra_headers, const char *user, const char *password,
               upnp_string **body, upnp_string **header) noexcept;

// get_digest, and after a failure a second one with a fresh challenge.
int upnp_http_get_digest(const char *url, const char *extra_headers, const char *user, const char *password,
                         upnp_string **body, upnp_string **header) noexcept;

// One authenticated POST of a text body; content_type_line is a whole
// header line ("Content-Type: ...\r\n"). Returns 1 for an answer status from
// 100 to 399, else 0. The answer body goes to *answer when given (the
// caller frees it), also on an error status.
int post_digest(const char *url, const char *extra_headers, const char *body, const char *content_type_line,
                const char *user, const char *password, upnp_string **answer) noexcept;

// post_digest, and after a failure a second one with a fresh challenge.
int upnp_http_post_digest(const char *url, const char *extra_headers, const char *body,
                          const char *content_type_line, const char *user, const char *password,
                          upnp_string **answer) noexcept;

// One authenticated POST of a file's contents; a 401 answer (the server
// dropped the nonce) is repeated once with a fresh challenge. Returns 1 for
// an answer status from 100 to 399, else 0 (also for a missing file).
int post_digest_file(const char *url, const char *extra_headers, const char *path,
                     const char *content_type_line, const char *user, const char *password,
                     upnp_string **answer) noexcept;

// POSTs the contents of the file at path without authorization (the
// control point's upload), with the header line text (content_type_line)
// and the extra header lines, a User-Agent line of the default user agent
// unless they hold one. Returns 1 when the server answered 401, else 0
// (every other failure is logged). The answer body goes to *answer when
// given (the caller frees it).
int upnp_post(const char *url, const char *extra_headers, const char *path, const char *content_type_line,
              upnp_string **answer) noexcept;
