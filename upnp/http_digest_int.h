#pragma once

// Pieces of the digest client shared with its tests and fuzz target: the
// challenge reader and the RFC 2617 computation, free of sockets and state.

#include <string>

// What a challenge answer carries.
struct http_digest__challenge {
  std::string realm;
  std::string nonce;
  std::string session_id;  // JSESSIONID, empty when none was set
};

// Reads realm, nonce and the session cookie from an answer header. False
// when the header has no complete "WWW-Authenticate:" line or the line
// lacks realm or nonce, or they hold control characters.
bool http_digest__parse_challenge(const char *header, http_digest__challenge *challenge);

// The "http://host[:port]" part of a URL; false for a URL without "http://"
// or longer than HTTP_DIGEST_TEXT_MAX.
bool http_digest__session_key(const char *url, std::string *key);

// The request-digest of RFC 2617 section 3.2.2 with algorithm MD5 and qop
// "auth", as 32 lower-case hex digits.
std::string http_digest__response(const std::string &user, const std::string &realm,
                                  const std::string &password, const std::string &method,
                                  const std::string &uri, const std::string &nonce, const std::string &nc,
                                  const std::string &cnonce);

// Test hook: the client nonce every header gets from now on; empty goes
// back to fresh random ones.
void http_digest__set_fixed_cnonce(const std::string &cnonce);
