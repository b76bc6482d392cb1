#pragma once

// What the test servers that speak Digest authentication share: the MD5
// digest as hex text and the fields of an Authorization header.

#include <map>
#include <string>

#include "upnp_md5.h"

namespace zm_test {

inline std::string md5_hex(const std::string &text) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const unsigned char *>(text.data()), static_cast<uint32_t>(text.size()));
  unsigned char digest[16];
  MD5Final(digest, &context);
  char hex[33];
  MD5DigestToHex(digest, hex);
  return hex;
}

// The fields of a "Digest a="b", c=d" header value.
inline std::map<std::string, std::string> digest_fields(const std::string &value) {
  std::map<std::string, std::string> fields;
  if (value.compare(0, 7, "Digest ") != 0) return fields;
  size_t at = 7;
  while (at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == ',')) ++at;
    size_t equals = value.find('=', at);
    if (equals == std::string::npos) break;
    std::string name = value.substr(at, equals - at);
    at = equals + 1;
    std::string text;
    if (at < value.size() && value[at] == '"') {
      size_t close = value.find('"', at + 1);
      if (close == std::string::npos) break;
      text = value.substr(at + 1, close - at - 1);
      at = close + 1;
    } else {
      size_t comma = value.find(',', at);
      if (comma == std::string::npos) comma = value.size();
      text = value.substr(at, comma - at);
      at = comma;
    }
    fields[name] = text;
  }
  return fields;
}

// The response a client must send for the fields of its Authorization
// header, with the password the server keeps for the user (qop "auth").
inline std::string expected_digest_response(const std::map<std::string, std::string> &f, const std::string &method,
                                            const std::string &password) {
  auto field = [&](const char *name) {
    auto it = f.find(name);
    return it == f.end() ? std::string() : it->second;
  };
  return md5_hex(md5_hex(field("username") + ":" + field("realm") + ":" + password) + ":" + field("nonce") + ":" +
                 field("nc") + ":" + field("cnonce") + ":" + field("qop") + ":" +
                 md5_hex(method + ":" + field("uri")));
}

}  // namespace zm_test
