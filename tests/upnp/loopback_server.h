#pragma once

// A small scripted HTTP server on 127.0.0.1 for the client tests: it
// accepts connections one after the other, reads one request from each
// (header and a Content-Length body), records it and writes what the test's
// handler returns, then closes. A handler may also keep the connection
// silent, for time-out tests. Every wait is bounded, and the destructor
// stops the thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorded_request.h"

namespace zm_test {

// What the server does with one request.
struct ScriptedAnswer {
  std::string bytes;    // written as they are
  bool silent = false;  // write nothing and keep the connection open
};

class LoopbackServer {
 public:
  using Handler = std::function<ScriptedAnswer(const RecordedRequest &request, int index)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 16) != 0)
      return;
    socklen_t length = sizeof address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~LoopbackServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string &path) const { return base() + path; }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  static bool wait_readable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, milliseconds) > 0;
  }

  void run() {
    // At most a few hundred connections and 60 s, whatever the test does.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int index = 0;
    while (!stop_.load() && index < 500 && std::chrono::steady_clock::now() < until) {
      if (!wait_readable(listen_fd_, 50)) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      serve(fd, index++);
      close(fd);
    }
  }

  bool read_request(int fd, RecordedRequest *request) {
    std::string data;
    char c;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (data.size() < 65536 && std::chrono::steady_clock::now() < until && !stop_.load()) {
      if (!wait_readable(fd, 50)) continue;
      if (recv(fd, &c, 1, 0) != 1) return false;
      data += c;
      if (data.size() >= 4 && data.compare(data.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    if (data.size() < 4 || data.compare(data.size() - 4, 4, "\r\n\r\n") != 0) return false;
    request->head = data;
    long length = atol(request->header("Content-Length").c_str());
    while (static_cast<long>(request->body.size()) < length && length < (1L << 24) &&
           std::chrono::steady_clock::now() < until && !stop_.load()) {
      if (!wait_readable(fd, 50)) continue;
      char piece[4096];
      size_t want = std::min(sizeof piece, static_cast<size_t>(length) - request->body.size());
      ssize_t n = recv(fd, piece, want, 0);
      if (n <= 0) break;
      request->body.append(piece, static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd, int index) {
    RecordedRequest request;
    if (!read_request(fd, &request)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    ScriptedAnswer answer = handler_(request, index);
    if (answer.silent) {
      // Hold the connection until the client gives up or the test ends.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stop_.load() && std::chrono::steady_clock::now() < until) {
        if (!wait_readable(fd, 50)) continue;
        char sink[256];
        if (recv(fd, sink, sizeof sink, 0) <= 0) break;
      }
      return;
    }
    size_t sent = 0;
    while (sent < answer.bytes.size()) {
      ssize_t n = send(fd, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // Let the client read everything before the close.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_.load() && std::chrono::steady_clock::now() < until) {
      if (!wait_readable(fd, 50)) continue;
      char sink[4096];
      if (recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A whole answer with a Content-Length body.
inline ScriptedAnswer answer_with_length(const std::string &status, const std::string &body,
                                         const std::string &headers = "") {
  return {"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
              "\r\n" + body,
          false};
}

}  // namespace zm_test
