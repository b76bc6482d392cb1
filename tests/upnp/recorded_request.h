#pragma once

// One HTTP request as the test servers on loopback read and record it.

#include <strings.h>

#include <string>

namespace zm_test {

struct RecordedRequest {
  std::string head;  // request line and headers, blank line included
  std::string body;

  std::string request_line() const { return head.substr(0, head.find("\r\n")); }

  // The value of the first header called name (without case), or "".
  std::string header(const char *name) const {
    std::string key = std::string("\r\n") + name + ":";
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      if (strncasecmp(head.c_str() + at, key.c_str(), key.size()) != 0) continue;
      size_t value = at + key.size();
      while (value < head.size() && head[value] == ' ') ++value;
      return head.substr(value, head.find("\r\n", value) - value);
    }
    return "";
  }
  bool has_header(const char *name) const {
    std::string key = std::string("\r\n") + name + ":";
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
      if (strncasecmp(head.c_str() + at, key.c_str(), key.size()) == 0) return true;
    return false;
  }
};

}  // namespace zm_test
