#pragma once

// A loopback HTTP peer whose answers the test writes byte for byte: each
// request (head and the body its Content-Length announces) is recorded and
// handed to the test's function, whose text is sent back as it is before
// the connection closes. An empty answer holds the connection open without
// a word until the peer is destroyed (at most 120 s), for time-out tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cp_listener.h"

namespace cp_test {

class RawHttp : public LoopbackPeer {
 public:
  using Answer = std::function<std::string(const std::string &request)>;

  explicit RawHttp(Answer answer, const char *address = "127.0.0.1") : answer_(std::move(answer)) {
    start(address, 16);
  }
  ~RawHttp() {
    finish();
  }
  std::string base() const { return "http://" + address_ + ":" + std::to_string(port_) + "/"; }
  std::string url(const std::string &path) const { return base() + path; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }
  // The recorded requests whose text contains part.
  std::vector<std::string> requests_with(const std::string &part) {
    std::vector<std::string> out;
    for (const std::string &r : requests())
      if (r.find(part) != std::string::npos) out.push_back(r);
    return out;
  }

 private:
  void serve_connection(int c) override { serve(c); }
  static size_t body_length(const std::string &head) {
    for (const char *name : {"\r\nContent-Length:", "\r\nCONTENT-LENGTH:", "\r\ncontent-length:"}) {
      size_t at = head.find(name);
      if (at != std::string::npos) return static_cast<size_t>(strtoul(head.c_str() + at + strlen(name), nullptr, 10));
    }
    return 0;
  }
  void serve(int c) {
    std::string request;
    char buffer[4096];
    size_t head_end = std::string::npos;
    // At most 5 s for a request to arrive whole.
    for (int i = 0; i < 100; ++i) {
      head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos && request.size() >= head_end + 4 + body_length(request.substr(0, head_end)))
        break;
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      requests_.push_back(request);
    }
    const std::string answer = answer_(request);
    if (answer.empty()) {
      for (int i = 0; i < 2400 && !stop_; ++i) usleep(50000);
    } else {
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      shutdown(c, SHUT_WR);
      // Let the client read to the end before the close.
      for (int i = 0; i < 40; ++i) {
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && recv(c, buffer, sizeof buffer, 0) <= 0) break;
      }
    }
    close(c);
  }

  Answer answer_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A whole answer with a status line, header lines (each ending in CRLF) and
// a body with its length.
inline std::string http_answer(const std::string &status, const std::string &headers, const std::string &body = "") {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace cp_test
