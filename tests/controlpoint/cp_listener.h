#pragma once

// A listening TCP socket on address with a port from the system, for the
// stub devices of the control-point tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace cp_test {

// The socket (already listening with backlog), and the port in *port; a
// socket that could not be bound or made to listen is returned with
// *port left as it is.
inline int listen_on(const char *address, int backlog, int *port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, backlog) != 0) return s;
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &length);
  *port = ntohs(a.sin_port);
  return s;
}

// One HTTP message read from the connection c: until its header and the
// body its Content-Length announces (named in any case) are in, the peer
// closes, or 10 s passed.
inline std::string read_http_message(int c) {
  std::string message;
  char buffer[4096];
  for (int i = 0; i < 200; ++i) {
    const size_t end = message.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string header = message.substr(0, end);
      for (char &ch : header) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      size_t length = 0;
      const size_t at = header.find("content-length:");
      if (at != std::string::npos) length = strtoul(header.c_str() + at + 15, nullptr, 10);
      if (message.size() >= end + 4 + length) break;
    }
    pollfd p = {c, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(c, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
  }
  return message;
}

// The accept side of a stub on loopback: the listening socket, a thread that
// hands every connection to serve_connection() on a worker of its own, and a
// stop that joins them all. A stub calls start() at the end of its
// constructor and finish() first in its destructor, so that no worker runs
// while the stub's own members go.
class LoopbackPeer {
 public:
  LoopbackPeer(const LoopbackPeer &) = delete;
  LoopbackPeer &operator=(const LoopbackPeer &) = delete;
  int port() const { return port_; }

 protected:
  LoopbackPeer() = default;
  virtual ~LoopbackPeer() = default;
  // Listens on address; without a port (bind or listen failed) no thread
  // starts. The accept poll wakes every poll_ms, bounding the stop.
  void start(const char *address, int backlog, int poll_ms = 50) {
    socket_ = listen_on(address, backlog, &port_);
    if (port_ == 0) return;
    address_ = address;
    poll_ms_ = poll_ms;
    thread_ = std::thread([this] { run(); });
  }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread &t : workers_) t.join();
    workers_.clear();
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
  }
  virtual void serve_connection(int c) = 0;

  int socket_ = -1;
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stop_{false};

 private:
  void run() {
    while (!stop_) {
      pollfd p = {socket_, POLLIN, 0};
      if (poll(&p, 1, poll_ms_) <= 0) continue;
      const int c = accept(socket_, nullptr, nullptr);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { serve_connection(c); });
    }
  }

  int poll_ms_ = 50;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace cp_test
