#pragma once

// Helpers shared by the HTTP client and the digest client, and their tests.

#include <cstddef>
#include <cstdint>
#include <string>

struct upnp_string;

// Splits an "http://host[:port]/path" URL into the host part (port
// included) and the path without its leading '/'. False for a URL that does
// not begin with "http://", is shorter than 9 characters, has a host part
// longer than HTTP_CLIENT_HOST_MAX or holds a control character (which
// would let the URL write header lines of its own).
bool http_client__split_url(const char *url, std::string *host, std::string *path);

// The "User-Agent: ...\r\n" line of the default user agent, or nothing when
// extra_headers already names one; sets the default first when none was set.
std::string http_client__user_agent_line(const char *extra_headers);

// Formats the GET/HEAD request text; false for a bad URL.
bool http_client__format_get(const char *method, const char *url, const char *extra_headers,
                             bool http_1_0, std::string *request);

// Sends all length bytes without raising SIGPIPE. A send interrupted or
// asked to try again is repeated every 50 ms until the client time-out (at
// least a second) has passed. Returns 0, or 1 on failure.
int http_client__send_all(int socket, const void *data, size_t length);

// Logs a request text (level info, section LOG_HTTP) after prefix, with the
// values of Authorization and Cookie lines redacted.
void http_client__log_request(const char *prefix, const char *request);

// True for an interim answer: the header holds "HTTP/1.1 1" and two digits.
bool http_client__is_interim(const char *header);

// Reads answer headers into header (size bytes), skipping at most
// HTTP_CLIENT_MAX_INTERIM interim answers, and, when body is given, the body
// the final header announces (null when none, or when it is malformed or
// larger than the reader's limit). Returns the final header's length, 0
// when none arrived.
size_t http_client__read_answer(int socket, char *header, size_t size, upnp_string **body);

// The URL as it may be logged: user information before an "@" in the
// host part (a name and password) is left out, and the rest is escaped by
// upnp_log_escape.
std::string http_client__loggable_url(const char *url);

// Shuts a socket down and closes it; -1 does nothing.
void http_client__close(int socket);
