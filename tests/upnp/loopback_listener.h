#pragma once

// A small TCP server on 127.0.0.1 for the tests of the server's own
// outgoing connections: event callbacks and device-description servers. It
// records every request it reads (header and Content-Length body) and can
// answer with a canned response. Every wait has a time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "recorded_request.h"

namespace zm_test {

struct ListenerOptions {
  std::string reply;      // sent after each request; empty: none
  bool read = true;       // false: accept and hold the connection unread
  int receive_buffer = 0; // SO_RCVBUF of the listening socket, 0: default
  int backlog = 16;
  int port = 0;           // 0: one the system gives
  bool gated = false;     // each reply waits for release() (at most 30 s)
  const char *address = nullptr;  // address listened on; null: 127.0.0.1
  // Replies to the first requests in turn ("": the connection is closed
  // unanswered); reply answers the requests after them.
  std::vector<std::string> replies = {};
};

class LoopbackListener {
 public:
  explicit LoopbackListener(ListenerOptions options = ListenerOptions()) : options_(std::move(options)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (options_.receive_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (options_.address) inet_pton(AF_INET, options_.address, &address.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd_, options_.backlog) != 0)
      return;
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~LoopbackListener() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    for (int held : held_) close(held);
    if (fd_ >= 0) close(fd_);
  }

  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;

  int port() const { return port_; }

  // Waits until count requests were read (or, for a holding listener,
  // connections accepted); false when the time ran out first.
  bool wait_for(size_t count, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return requests_.size() + accepted_held_ >= count; });
  }

  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size() + accepted_held_;
  }

  // Opens the gate of a gated listener: the waiting reply and every later
  // one go out.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void run() {
    while (!stop_) {
      pollfd poll_fd = {fd_, POLLIN, 0};
      if (poll(&poll_fd, 1, 50) <= 0) continue;
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      if (!options_.read) {
        held_.push_back(client);
        std::lock_guard<std::mutex> lock(mutex_);
        ++accepted_held_;
        changed_.notify_all();
        continue;
      }
      RecordedRequest request;
      bool complete = read_request(client, &request);
      if (complete && options_.gated) {
        // Recorded at once, answered when the gate opens.
        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(request);
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_ || stop_; });
      }
      const std::string &answer = served_ < options_.replies.size() ? options_.replies[served_] : options_.reply;
      if (complete) ++served_;
      if (complete && !answer.empty()) (void)!send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(client);
      if (!complete || options_.gated) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(request));
      changed_.notify_all();
    }
  }

  // Reads a header and a body of its Content-Length, each byte within 5 s.
  bool read_request(int client, RecordedRequest *request) {
    auto read_byte = [&](char *c) {
      pollfd poll_fd = {client, POLLIN, 0};
      if (poll(&poll_fd, 1, 5000) <= 0) return false;
      return recv(client, c, 1, 0) == 1;
    };
    char c;
    while (request->head.size() < 65536) {
      if (!read_byte(&c)) return false;
      request->head.push_back(c);
      if (request->head.size() >= 4 && request->head.compare(request->head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    const std::string length = request->header("Content-Length");
    size_t want = length.empty() ? 0 : strtoul(length.c_str(), nullptr, 10);
    if (want > (64u << 20)) return false;
    char buffer[4096];
    while (request->body.size() < want) {
      pollfd poll_fd = {client, POLLIN, 0};
      if (poll(&poll_fd, 1, 5000) <= 0) return false;
      size_t piece = want - request->body.size() < sizeof buffer ? want - request->body.size() : sizeof buffer;
      ssize_t got = recv(client, buffer, piece, 0);
      if (got <= 0) return false;
      request->body.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  ListenerOptions options_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  size_t accepted_held_ = 0;
  size_t served_ = 0;  // requests answered, on the listener's thread only
  bool released_ = false;
};

// A port on 127.0.0.1 with nothing listening (bound once, then closed).
inline int closed_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace zm_test
