/*
 * Sends GET and POST requests that carry a Digest Authorization line, and keeps the challenge data
 * behind them in a mutex-guarded list with a node per server key. build_digest_header_fields asks
 * fetch_session for a copy of the node, its count already raised, then hashes the response and
 * puts the cookie line behind it. get_digest and post_once add this text to the caller's lines,
 * send the request and judge the status. When no node matches, fetch_session first sends a GET
 * without authorization to the same URL and reads the challenge from the answer. The retrying
 * entry points drop the node before their second try, because a node that is found gets used again
 * without asking the server.
 */
#include "http_digest.h"

#include <pthread.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http_client.h"
#include "http_client_int.h"
#include "http_digest_int.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_md5.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "upnp_string.h"

const char *const HTTP_DIGEST_USER_AGENT_LINE =
    "User-Agent: Mozilla/4.0 (Compatible, ZavrelMedia/5.1.4, DLNADOC/1.50)\r\n";

namespace {

// An array and not a pointer, so that sizeof gives the text length plus the terminator; the length
// below comes to 7.
const char k_http_scheme[] = "http://";
constexpr size_t k_http_scheme_length = sizeof k_http_scheme - 1;
const char k_cookie_name[] = "JSESSIONID=";
// Longest POST header the service's front end takes.
constexpr size_t k_post_header_max = 1023;

// The session list. It is used by the online-account thread and by RPC
// handler threads at once, so every walk and change holds the mutex; the
// network fetch of a challenge does not.
http_digest_session *g_active_sessions = nullptr;
// Not recursive: code that holds it must not call fetch_session or http_digest_forget_session,
// which take it themselves.
pthread_mutex_t g_sessions_mutex = PTHREAD_MUTEX_INITIALIZER;

// Test hook; read and written by one thread in the tests.
std::string g_fixed_cnonce;

// Holds the mutex for the life of the object, so an early return inside a guarded block still
// releases it.
class session_lock {
 public:
  session_lock() { pthread_mutex_lock(&g_sessions_mutex); }
  ~session_lock() { pthread_mutex_unlock(&g_sessions_mutex); }
  session_lock(const session_lock &) = delete;
  session_lock &operator=(const session_lock &) = delete;
};

// What one request needs of its session, copied under the lock so that
// another thread may forget the session meanwhile.
struct session_copy {
  std::string realm;
  std::string nonce;
  std::string cookie_line;
  int32_t use_count;
  // Serves only to be handed out by http_digest_fetch_challenge; the request code works from the
  // copied fields and does not follow it.
  http_digest_session *node;
};

std::string md5_hex(const std::string &text) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const unsigned char *>(text.data()), static_cast<uint32_t>(text.size()));
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &context);
  char hex[MD5_HEX_LENGTH];
  MD5DigestToHex(digest, hex);
  return hex;
}

// The bytes are read as unsigned, so those from 0x80 up (UTF-8 text) pass. CR and LF are what
// matters most: in a value copied into a header they would end the line and start another one.
bool has_control(const std::string &text) {
  for (unsigned char c : text)
    if (c < ' ' || c == 0x7F) return true;
  return false;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Reads name="value" from the challenge line [line, end): the name (not
// the tail of a longer name), blanks, '=', blanks, a double quote, and the
// text up to the next double quote.
bool read_parameter(const char *line, const char *end, const char *name, std::string *value) {
  size_t name_length = strlen(name);
  // Tries each position where the whole name still fits before end, so memcmp does not read past
  // the line. The comparison is case-sensitive.
  for (const char *at = line; at + name_length <= end; ++at) {
    if (memcmp(at, name, name_length) != 0) continue;
    // Looking for nonce in cnonce="x", the match at the second letter is passed over because a 'c'
    // stands before it.
    if (at > line && is_name_char(at[-1])) continue;
    const char *p = at + name_length;
    while (p < end && *p == ' ') ++p;
    // A match without '=' and an opening quote is not the parameter; the search goes on behind it.
    if (p >= end || *p != '=') continue;
    ++p;
    while (p < end && *p == ' ') ++p;
    if (p >= end || *p != '"') continue;
    const char *start = ++p;
    while (p < end && *p != '"') ++p;
    // Once the opening quote is found the result is final: a value without a closing quote, or one
    // over the limit, fails the whole read and is not cut. An empty value is accepted.
    if (p >= end) return false;
    size_t length = static_cast<size_t>(p - start);
    if (length > HTTP_DIGEST_TEXT_MAX) return false;
    value->assign(start, length);
    return true;
  }
  return false;
}

// The caller must hold the mutex, for the walk and for as long as it uses the returned node, since
// another thread may unlink and free it afterwards.
http_digest_session *find_session(const std::string &key) {
  for (http_digest_session *node = g_active_sessions; node; node = node->next)
    if (strcasecmp(node->key, key.c_str()) == 0) return node;
  return nullptr;
}

// Takes null and half-built nodes. A node that was in the list must be unlinked first, as nothing
// here touches the links.
void free_session(http_digest_session *node) {
  if (!node) return;
  if (node->key) upnp_free_impl(node->key);
  if (node->realm) upnp_free_impl(node->realm);
  if (node->nonce) upnp_free_impl(node->nonce);
  if (node->cookie_line) upnp_free_impl(node->cookie_line);
  upnp_free_impl(node);
}

http_digest_session *new_session(const std::string &key, const http_digest__challenge &challenge) {
  // Zeroed memory makes the text pointers null until they are set, so free_session can clean up
  // after a failed copy.
  auto *node = static_cast<http_digest_session *>(upnp_calloc_impl(1, sizeof(http_digest_session)));
  if (!node) return nullptr;
  std::string cookie_line;
  // Without a session id the line stays an empty text, not null, so it can be appended to the
  // headers without a test.
  if (!challenge.session_id.empty()) cookie_line = "Cookie: JSESSIONID=" + challenge.session_id + "\r\n";
  node->key = upnp_strdup_impl(key.c_str());
  node->realm = upnp_strdup_impl(challenge.realm.c_str());
  node->nonce = upnp_strdup_impl(challenge.nonce.c_str());
  node->cookie_line = upnp_strdup_impl(cookie_line.c_str());
  // The node is made for a request that is about to be sent, so that request already counts: its
  // nc is 00000001.
  node->use_count = 1;
  if (!node->key || !node->realm || !node->nonce || !node->cookie_line) {
    free_session(node);
    return nullptr;
  }
  return node;
}

// Runs under the mutex. Assigning the texts relies on new_session never handing out a node with a
// null text.
void copy_session(const http_digest_session *node, session_copy *copy) {
  copy->realm = node->realm;
  copy->nonce = node->nonce;
  copy->cookie_line = node->cookie_line;
  copy->use_count = node->use_count;
  copy->node = const_cast<http_digest_session *>(node);
}

// Finds the session of the URL's server and raises its nonce count, or
// fetches the challenge and makes it.
bool fetch_session(const char *url, session_copy *copy) {
  std::string key;
  if (!http_digest__session_key(url, &key)) return false;
  {
    // This block ends the lock before the fetch below, so a slow server does not stall threads
    // that work with other sessions.
    session_lock lock;
    http_digest_session *node = find_session(key);
    if (node) {
      // Raised and copied under one lock, so two threads that share a nonce get different counts,
      // for example 5 and 6.
      ++node->use_count;
      copy_session(node, copy);
      return true;
    }
  }
  upnp_string *header = nullptr;
  upnp_string *body = nullptr;
  // Asks without authorization, for the sake of the refusal and its challenge. The status is not
  // looked at: an answer without a readable challenge, a plain 200 for instance, ends in the
  // failure below.
  if (!HTTP_get_advanced(url, HTTP_DIGEST_USER_AGENT_LINE, &header, &body)) return false;
  upnp_string_free(body);
  http_digest__challenge challenge;
  bool parsed = header->data && http_digest__parse_challenge(header->data, &challenge);
  upnp_string_free(header);
  if (!parsed) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:no digest challenge from %s",
             http_client__loggable_url(key.c_str()).c_str());
    return false;
  }
  session_lock lock;
  // Another thread may have made the session while this one fetched.
  http_digest_session *node = find_session(key);
  // If two threads fetched at once, the first to get here adds its node with count 1. The second
  // drops its own challenge and takes the first one's nonce with count 2, so the key stays unique
  // in the list.
  if (node) {
    ++node->use_count;
  } else {
    node = new_session(key, challenge);
    if (!node) return false;
    node->next = g_active_sessions;
    g_active_sessions = node;
  }
  copy_session(node, copy);
  return true;
}

std::string client_nonce() {
  if (!g_fixed_cnonce.empty()) return g_fixed_cnonce;
  unsigned now = static_cast<unsigned>(time(nullptr));
  char text[40];
  // Four groups of eight hex digits make 32 characters, which fit the buffer with their
  // terminator. The clock value is added to each rand() result, so the text also varies with the
  // time of the call.
  snprintf(text, sizeof text, "%08x%08x%08x%08x", now + static_cast<unsigned>(rand()),
           now + static_cast<unsigned>(rand()), now + static_cast<unsigned>(rand()),
           now + static_cast<unsigned>(rand()));
  return text;
}

// The caller's lines behind the Authorization line, then the user agent
// unless one was given.
std::string request_lines(const char *authorization, const char *extra_headers) {
  // The parts are joined without separators, so extra_headers has to consist of whole lines that
  // each end in CRLF.
  std::string lines = authorization;
  if (extra_headers) lines += extra_headers;
  if (lines.find("User-Agent:") == std::string::npos) lines += HTTP_DIGEST_USER_AGENT_LINE;
  return lines;
}

// Redirects count as success here, while the -1 of post_once and every status from 400 up count as
// failure.
bool success_status(int status) { return status >= 100 && status <= 399; }

// What one POST sends: a text, or the contents of a file.
struct post_body {
  // One of the two is set; post_once looks at path first and refuses a body with neither.
  const char *text;
  const char *path;
};

// One authenticated POST; returns the answer status, or -1 when no answer
// header came (or nothing could be sent).
int post_once(const char *url, const char *extra_headers, const post_body &body, const char *content_type_line,
              const char *user, const char *password, upnp_string **answer, bool authorize = true) {
  if (!url || strncmp(url, k_http_scheme, k_http_scheme_length) != 0 || !content_type_line) return -1;
  const char *slash = strchr(url + k_http_scheme_length, '/');
  std::string host = slash ? std::string(url + k_http_scheme_length, slash) : std::string(url + k_http_scheme_length);
  // A URL without a path posts to the root: the host part is no request
  // target.
  std::string path = slash ? slash : "/";
  // User information is no part of the Host line, which is also logged.
  size_t at = host.find('@');
  // "user:pw@nas:80" becomes "nas:80".
  if (at != std::string::npos) host.erase(0, at + 1);
  // Both parts are printed into the request head, where a line break would add header lines.
  if (has_control(path) || has_control(host)) return -1;

  upnp_file *file = nullptr;
  long long length = 0;
  if (body.path) {
    // Opened before the session and the socket are touched, so a missing file costs neither a
    // nonce count nor a connection. The size is needed now because Content-Length goes out ahead
    // of the contents.
    file = upnp_file_open_read(body.path);
    if (!file) return -1;
    length = static_cast<long long>(file->size);
  } else if (body.text) {
    length = static_cast<long long>(strlen(body.text));
  } else {
    return -1;
  }
  // Closes the file on each of the return paths below; for a text body the pointer it holds is
  // null.
  struct file_closer {
    upnp_file *file;
    ~file_closer() { upnp_file_close(file); }
  } closer{file};

  std::string lines;
  if (authorize) {
    char *authorization = nullptr;
    // Each call takes a new nonce count, so the line is built anew for every POST and cannot be
    // kept for a repeat.
    if (!build_digest_header_fields(HTTP_DIGEST_POST, url, user, password, &authorization)) return -1;
    lines = request_lines(authorization, extra_headers);
    upnp_free_impl(authorization);
  } else {
    // Without authorization neither the session list nor user and password are used, so these two
    // may be null.
    lines = extra_headers ? extra_headers : "";
    // This text is the bare value, so the header name and the line end are added here;
    // HTTP_DIGEST_USER_AGENT_LINE already holds both.
    const char *agent = HTTP_get_default_user_agent();
    if (lines.find("User-Agent:") == std::string::npos && agent) lines += std::string("User-Agent: ") + agent + "\r\n";
  }

  // The buffer is larger than k_post_header_max, so a head that passes the check below was written
  // whole. snprintf returns the length the full text needs even when it cuts it, so an overlong
  // head is noticed too. The last CRLF of the format makes the blank line that ends the head.
  std::vector<char> request(k_post_header_max + lines.size() + 512);
  int written = snprintf(request.data(), request.size(),
                         "POST %s HTTP/1.1\r\nAccept: */*\r\n%sHost: %s\r\nContent-Length: %lld\r\n"
                         "Connection: Keep-Alive\r\n%s\r\n",
                         path.c_str(), content_type_line, host.c_str(), length, lines.c_str());
  // A header cut short would send a request the server cannot parse.
  if (written < 0 || static_cast<size_t>(written) > k_post_header_max) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:upnp_post: header too long for %s",
             http_client__loggable_url(url).c_str());
    return -1;
  }

  int socket = HTTP_open(url);
  if (socket < 0) return -1;
  bool failed = http_client__send_all(socket, request.data(), static_cast<size_t>(written)) != 0;
  if (!failed && file) {
    // Sending in pieces keeps the memory use the same for a file of any size.
    char piece[HTTP_DIGEST_FILE_PIECE];
    for (;;) {
      int32_t got = upnp_file_read(file, piece, static_cast<int32_t>(sizeof piece));
      if (got <= 0) break;
      if (http_client__send_all(socket, piece, static_cast<size_t>(got)) != 0) {
        failed = true;
        break;
      }
    }
  } else if (!failed && length > 0) {
    // The text follows the head as it is; an empty text sends the head alone.
    failed = http_client__send_all(socket, body.text, static_cast<size_t>(length)) != 0;
  }
  if (failed) {
    http_client__close(socket);
    return -1;
  }

  char header[HTTP_CLIENT_HEADER_SIZE + 1];
  upnp_string *received = nullptr;
  size_t header_length = http_client__read_answer(socket, header, sizeof header, &received);
  http_client__close(socket);
  if (header_length == 0) {
    upnp_string_free(received);
    return -1;
  }
  int status = HTTP_parse_header_response(header);
  // The log level is asked first, so the redacted copy is made only when it will be written.
  if (!success_status(status) && upnp_log_to_appender(LOG_HTTP, LOG_LEVEL_INFO)) {
    // The answer may set a cookie: its values are not logged.
    char safe[HTTP_CLIENT_HEADER_SIZE + 1024];
    HTTP_redact_header(header, safe, sizeof safe);
    upnp_log_message(LOG_LEVEL_INFO, LOG_HTTP, body.path ? "upnp_post: POST returned an error URL=%s\nheader:\n%s"
                                        : "upnp_post: POST returned an error URL=%s\n header:\n%s",
                     http_client__loggable_url(url).c_str(), safe);
  }
  if (received && received->data)
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_post: POST answer, URL=%s\n body:\n%s",
             http_client__loggable_url(url).c_str(), received->data);
  // Reached once an answer header came, whatever its status, so an error body is handed over too.
  // The returns with -1 above leave *answer as the caller set it.
  if (answer)
    *answer = received;
  else
    upnp_string_free(received);
  return status;
}

}  // namespace

// ---- pieces shared with the tests ----

bool http_digest__parse_challenge(const char *header, http_digest__challenge *challenge) {
  if (!header) return false;
  static const char k_authenticate[] = "WWW-Authenticate:";
  const char *at = upnp_istrstr(header, k_authenticate);
  if (!at) return false;
  // sizeof counts the terminator, so taking 1 off leaves the position right behind the colon.
  const char *line = at + sizeof k_authenticate - 1;
  while (*line == ' ') ++line;
  // A quote in front of the whole challenge is tolerated.
  if (*line == '"') ++line;
  // The line must be complete up to its CR; a header that breaks off inside it is refused, so a
  // shortened nonce is not taken for a whole one.
  const char *end = strchr(line, '\r');
  if (!end) return false;

  // Filled apart from the caller's struct, which therefore stays unchanged on failure.
  http_digest__challenge result;
  // With "Digest realm" as the name, the realm has to come directly behind the scheme word, so a
  // Basic challenge is not accepted. Digest realm="tv", nonce="ab12" gives tv and ab12.
  if (!read_parameter(line, end, "Digest realm", &result.realm) || !read_parameter(line, end, "nonce", &result.nonce))
    return false;
  // Both go back to the server inside a header line.
  if (has_control(result.realm) || has_control(result.nonce)) return false;

  // Only the lines up to the challenge are searched for the cookie.
  std::string before(header, static_cast<size_t>(end - header));
  size_t cookie = before.find(k_cookie_name);
  if (cookie != std::string::npos) {
    size_t start = cookie + sizeof k_cookie_name - 1;
    // From "JSESSIONID=A1B2; Path=/" the id is A1B2: it ends at the semicolon or the line end.
    size_t stop = before.find_first_of(";\r\n", start);
    if (stop == std::string::npos) stop = before.size();
    std::string id = before.substr(start, stop - start);
    // An unusable id is dropped without failing the challenge; the session then simply has no
    // cookie line. The id must be free of blanks and control characters because it goes back
    // inside a Cookie line.
    if (!id.empty() && id.size() <= HTTP_DIGEST_TEXT_MAX && !has_control(id) &&
        id.find(' ') == std::string::npos)
      result.session_id = id;
  }
  *challenge = result;
  return true;
}

bool http_digest__session_key(const char *url, std::string *key) {
  if (!url || strlen(url) > HTTP_DIGEST_TEXT_MAX) return false;
  const char *scheme = strstr(url, k_http_scheme);
  if (!scheme) return false;
  const char *slash = strchr(scheme + k_http_scheme_length, '/');
  key->assign(url, slash ? static_cast<size_t>(slash - url) : strlen(url));
  return true;
}

std::string http_digest__response(const std::string &user, const std::string &realm, const std::string &password,
                                  const std::string &method, const std::string &uri, const std::string &nonce,
                                  const std::string &nc, const std::string &cnonce) {
  // The arguments are hashed character by character, so uri, nc and cnonce must be the same texts
  // that stand in the Authorization line; nc as "1" instead of "00000001" would give another
  // digest.
  std::string ha1 = md5_hex(user + ':' + realm + ':' + password);
  std::string ha2 = md5_hex(method + ':' + uri);
  return md5_hex(ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ":auth:" + ha2);
}

void http_digest__set_fixed_cnonce(const std::string &cnonce) { g_fixed_cnonce = cnonce; }

// ---- queries ----

char *get_md5_digest_string(const char *text) noexcept {
  if (!text) return nullptr;
  return upnp_strdup_impl(md5_hex(text).c_str());
}

int HTTP_get_advanced(const char *url, const char *extra_headers, upnp_string **header,
                      upnp_string **body) noexcept {
  if (!header || !body) return 0;
  *header = nullptr;
  *body = nullptr;
  int socket = HTTP_open(url);
  if (socket < 0) return 0;
  // Set before the answer is read, so that a server which accepts the connection and then stays
  // silent cannot hold the thread without limit.
  setSockOptReceiveTimeout(socket, HTTP_DIGEST_RECEIVE_TIMEOUT_MS);
  std::string request;
  if (!http_client__format_get("GET", url, extra_headers, false, &request)) {
    http_client__close(socket);
    return 0;
  }
  // The services behind digest authentication take credentials in the
  // query too (an account is made with enciphered ones): the log shows the
  // request line without it.
  std::string shown = request;
  size_t line_end = shown.find("\r\n");
  size_t query = shown.find('?');
  // A question mark behind the first line belongs to some header and is left alone.
  if (query != std::string::npos && query < line_end) {
    // The last blank before the line end stands in front of the protocol version, so "GET /a?u=x
    // HTTP/1.1" is logged as "GET /a?<query not logged> HTTP/1.1".
    size_t target_end = shown.rfind(' ', line_end);
    shown.replace(query, target_end - query, "?<query not logged>");
  }
  http_client__log_request("LOG_HTTP:HTTP_get_advanced Sending request:\n", shown.c_str());
  if (http_client__send_all(socket, request.data(), request.size()) != 0) {
    http_client__close(socket);
    return 0;
  }
  char buffer[HTTP_CLIENT_HEADER_SIZE];
  upnp_string *received = nullptr;
  size_t length = http_client__read_answer(socket, buffer, sizeof buffer, &received);
  http_client__close(socket);
  if (length == 0) return 0;
  *header = upnp_string_create(buffer, static_cast<uint32_t>(length + 1));
  // The body is given up as well, so the caller sees either a header or two null results.
  if (!*header) {
    upnp_string_free(received);
    return 0;
  }
  *body = received;
  return 1;
}

// ---- sessions ----

int http_digest_fetch_challenge(const char *url, http_digest_session **session) noexcept {
  session_copy copy;
  if (!fetch_session(url, &copy)) return 0;
  // The lock is already released here, so another thread's request can change use_count while the
  // caller reads the node.
  if (session) *session = copy.node;
  return 1;
}

char *upnp_http_get_nonce_of_active_session(const char *url) noexcept {
  session_copy copy;
  if (!fetch_session(url, &copy)) return nullptr;
  return upnp_strdup_impl(copy.nonce.c_str());
}

int http_digest_forget_session(const char *url) noexcept {
  std::string key;
  if (!http_digest__session_key(url, &key)) return 0;
  http_digest_session *found = nullptr;
  {
    session_lock lock;
    // link points at the pointer that leads to the current node, the list head at first, so
    // removing the first node needs no case of its own.
    for (http_digest_session **link = &g_active_sessions; *link; link = &(*link)->next) {
      if (strcasecmp((*link)->key, key.c_str()) == 0) {
        found = *link;
        *link = found->next;
        break;
      }
    }
  }
  // Freed outside the lock: once unlinked, the node can no longer be found by another thread's
  // search. found is null when nothing matched.
  free_session(found);
  return found ? 1 : 0;
}

void upnp_http_digest_destroy_all_active_sessions() noexcept {
  // The whole list is detached under the lock and freed after it; a request that comes later finds
  // an empty list and starts a new session.
  http_digest_session *list;
  {
    session_lock lock;
    list = g_active_sessions;
    g_active_sessions = nullptr;
  }
  while (list) {
    // Read before the node is freed, as the link lies inside it.
    http_digest_session *next = list->next;
    free_session(list);
    list = next;
  }
}

// ---- requests ----

int build_digest_header_fields(int32_t kind, const char *url, const char *user, const char *password,
                               char **header) noexcept {
  if (!url || !user || !password || !header) return 0;
  *header = nullptr;
  // A kind other than the two known ones gives null and fails before a session is fetched. The
  // name is hashed into the response, so it must match the method the caller really sends.
  const char *method = kind == HTTP_DIGEST_GET ? "GET" : kind == HTTP_DIGEST_POST ? "POST" : nullptr;
  if (!method) return 0;
  if (strncmp(url, k_http_scheme, k_http_scheme_length) != 0) return 0;
  // The user name goes between quotes into a header line.
  if (has_control(user) || strchr(user, '"')) return 0;
  session_copy session;
  if (!fetch_session(url, &session)) return 0;

  const char *slash = strchr(url + k_http_scheme_length, '/');
  std::string uri = slash ? slash : url + k_http_scheme_length;
  if (has_control(uri) || uri.find('"') != std::string::npos) return 0;
  std::string cnonce = client_nonce();
  char nc[16];
  // Eight hex digits with leading zeros: a count of 26 gives 0000001A. The same text goes into the
  // hash and the line.
  snprintf(nc, sizeof nc, "%08X", static_cast<unsigned>(session.use_count));
  std::string response =
      http_digest__response(user, session.realm, password, method, uri, session.nonce, nc, cnonce);
  // The texts stand between quotes, hence the tests above for quotes in user and uri. The cookie
  // line is empty or a whole line with its CRLF, so the result can be followed directly by more
  // header lines.
  std::string line = std::string("Authorization: Digest username=\"") + user + "\", realm=\"" + session.realm +
                     "\", qop=\"auth\", algorithm=\"MD5\", uri=\"" + uri + "\", nonce=\"" + session.nonce +
                     "\", nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" + response + "\"\r\n" +
                     session.cookie_line;
  *header = upnp_strdup_impl(line.c_str());
  return *header ? 1 : 0;
}

int get_digest(const char *url, const char *extra_headers, const char *user, const char *password,
               upnp_string **body, upnp_string **header) noexcept {
  char *authorization = nullptr;
  // The return values are turned round here: the builder gives 1 for success, this function 0.
  if (!build_digest_header_fields(HTTP_DIGEST_GET, url, user, password, &authorization)) return 1;
  std::string lines = request_lines(authorization, extra_headers);
  upnp_free_impl(authorization);
  upnp_string *received_header = nullptr;
  upnp_string *received_body = nullptr;
  if (!HTTP_get_advanced(url, lines.c_str(), &received_header, &received_body)) return 1;
  // A status other than 200, even 204, and a 200 without body bytes count as failure. The out
  // arguments are written only past this test, so a retry has nothing to free.
  bool ok = received_header->data && HTTP_parse_header_response(received_header->data) == 200 &&
            received_body && received_body->length > 0;
  if (!ok) {
    upnp_string_free(received_header);
    upnp_string_free(received_body);
    return 1;
  }
  if (body)
    *body = received_body;
  else
    upnp_string_free(received_body);
  if (header)
    *header = received_header;
  else
    upnp_string_free(received_header);
  return 0;
}

int upnp_http_get_digest(const char *url, const char *extra_headers, const char *user, const char *password,
                         upnp_string **body, upnp_string **header) noexcept {
  // Any failure leads to the second try, not just a 401, since the result does not tell why the
  // first one failed.
  if (get_digest(url, extra_headers, user, password, body, header) == 0) return 0;
  // The server may have dropped its nonce: the next try fetches a new one.
  http_digest_forget_session(url);
  return get_digest(url, extra_headers, user, password, body, header);
}

int post_digest(const char *url, const char *extra_headers, const char *body, const char *content_type_line,
                const char *user, const char *password, upnp_string **answer) noexcept {
  if (!body) return 0;
  int status = post_once(url, extra_headers, post_body{body, nullptr}, content_type_line, user, password, answer);
  return success_status(status) ? 1 : 0;
}

int upnp_http_post_digest(const char *url, const char *extra_headers, const char *body,
                          const char *content_type_line, const char *user, const char *password,
                          upnp_string **answer) noexcept {
  if (!body) return 0;
  // The second try follows a send error or a 500 as well as a 401, so the server may receive the
  // same body twice.
  if (post_digest(url, extra_headers, body, content_type_line, user, password, answer)) return 1;
  // The first try may have left an error body here, which the second would overwrite and leak.
  if (answer) upnp_string_safe_free(answer);
  http_digest_forget_session(url);
  return post_digest(url, extra_headers, body, content_type_line, user, password, answer);
}

int post_digest_file(const char *url, const char *extra_headers, const char *path,
                     const char *content_type_line, const char *user, const char *password,
                     upnp_string **answer) noexcept {
  // Unlike in post_digest, extra_headers must be given, though it may be an empty text.
  if (!path || !user || !password || !extra_headers) return 0;
  post_body body{nullptr, path};
  int status = post_once(url, extra_headers, body, content_type_line, user, password, answer);
  if (status == 401) {
    // The server no longer knows the nonce: one more try with a fresh one.
    if (answer) upnp_string_safe_free(answer);
    http_digest_forget_session(url);
    // post_once opens the file again, so the repeat sends it from the start. The forgotten session
    // makes it fetch a new challenge unless another thread has just done so.
    status = post_once(url, extra_headers, body, content_type_line, user, password, answer);
  }
  return success_status(status) ? 1 : 0;
}

int upnp_post(const char *url, const char *extra_headers, const char *path, const char *content_type_line,
              upnp_string **answer) noexcept {
  if (answer) *answer = nullptr;
  if (!url || !extra_headers || !path || !content_type_line || strncmp(url, k_http_scheme, k_http_scheme_length) != 0)
    return 0;
  // The last argument switches authorization off, so no session is looked up or made and the null
  // user and password are not read.
  int status = post_once(url, extra_headers, post_body{nullptr, path}, content_type_line, nullptr, nullptr, answer,
                         false);
  // The result answers whether authorization is wanted, not whether the upload worked: 401 gives
  // 1, while 200, 500 and the -1 for no answer all give 0.
  return status == 401 ? 1 : 0;
}
