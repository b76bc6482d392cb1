#pragma once

// A client of the console's line protocol for the tests that run the
// program: it sends requests and reads the frames that come back, answers
// and unsolicited frames alike, in order, and splits a frame into its
// items as a client does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "zm_test_util.h"

namespace console_test {

// The console's line-protocol port (loopback only, in the test's namespace).
constexpr int k_console_port = 44044;

inline int connect_to(const char *ip, int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &address.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  timeval limit = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

// A line-protocol client: sends requests and reads the frames that come
// back, answers and unsolicited frames alike, in order.
class LineClient {
 public:
  explicit LineClient(int port = k_console_port) : port_(port) {}
  ~LineClient() { disconnect(); }
  LineClient(const LineClient &) = delete;
  LineClient &operator=(const LineClient &) = delete;

  bool connect_within(int seconds) {
    const bool connected = zm_test::wait_until([&] { return (fd_ = zm_test::connect_loopback(port_)) >= 0; }, seconds);
    if (connected) {
      timeval limit = {1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return connected;
  }
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool send_text(const std::string &text) {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The first frame not taken yet that begins with prefix (frames read
  // before it stay for later asks); "" when none came within seconds.
  std::string frame_starting(const std::string &prefix, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].compare(0, prefix.size(), prefix) != 0) continue;
        std::string frame = pending_[i];
        pending_.erase(pending_.begin() + static_cast<long>(i));
        return frame;
      }
      const size_t stop = buffer_.find("$$$");
      if (stop != std::string::npos) {
        const size_t start = buffer_.find("^^^");
        std::string frame = start < stop ? buffer_.substr(start, stop + 3 - start) : "";
        buffer_.erase(0, stop + 3);
        seen_ += frame + "\n";
        pending_.push_back(frame);
        continue;
      }
      if (std::chrono::steady_clock::now() > end) return "";
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
      if (n == 0) return "";
    }
  }
  // Sends a request and returns the first frame with prefix.
  std::string ask(const std::string &request, const std::string &prefix, int seconds = 30) {
    return send_text(request) ? frame_starting(prefix, seconds) : "";
  }
  const std::string &seen() const { return seen_; }

 private:
  int port_;
  int fd_ = -1;
  std::string buffer_;
  std::vector<std::string> pending_;
  std::string seen_;
};

// The items of a frame "^^^o c p n a|b$$$": the data after the blank that
// ends the count, split at every "|".
inline std::vector<std::string> items_of(const std::string &frame) {
  std::vector<std::string> items;
  size_t at = 3;
  for (int blanks = 0; blanks < 4 && at != std::string::npos; ++blanks) at = frame.find(' ', at + 1);
  if (at == std::string::npos || frame.size() < at + 4) return items;
  const std::string body = frame.substr(at + 1, frame.size() - at - 4);
  size_t start = 0;
  for (;;) {
    const size_t bar = body.find('|', start);
    items.push_back(body.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return items;
}

inline bool all_start_with(const std::vector<std::string> &items, const std::string &prefix) {
  if (items.empty()) return false;
  for (const std::string &entry : items)
    if (entry.compare(0, prefix.size(), prefix) != 0) return false;
  return true;
}

// The body of "GET url" (http://ip:port/path), or "" on any failure.
inline std::string http_body(const std::string &url) {
  const size_t host = url.find("://");
  if (host == std::string::npos) return "";
  const size_t path = url.find('/', host + 3);
  const std::string authority = url.substr(host + 3, path - host - 3);
  const size_t colon = authority.find(':');
  const std::string ip = authority.substr(0, colon);
  const int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
  const int s = connect_to(ip.c_str(), port);
  if (s < 0) return "";
  const std::string request = "GET " + url.substr(path) + " HTTP/1.0\r\nHost: " + authority + "\r\n\r\n";
  std::string answer;
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[8192];
    for (int i = 0; i < 4096; ++i) {
      const ssize_t n = recv(s, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<size_t>(n));
    }
  }
  close(s);
  const size_t body = answer.find("\r\n\r\n");
  return answer.compare(0, 12, "HTTP/1.1 200") == 0 || answer.compare(0, 12, "HTTP/1.0 200") == 0
             ? answer.substr(body + 4)
             : "";
}

}  // namespace console_test
