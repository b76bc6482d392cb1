#pragma once

// A loopback server for the stream receiver's tests: every request head is
// recorded and handed, with its connection, to the test's function, which
// writes what it likes (a head, a body in pieces, nothing for a while) and
// says whether another request may follow on the same connection. Waits are
// bounded: a connection is given up after 20 s without a request.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cp_listener.h"

namespace cp_test {

// Bytes that differ from position to position (xorshift from seed), so
// that a misplaced or lost byte shows.
inline std::string pattern(size_t size, uint32_t seed = 2463534242u) {
  std::string data(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x);
  }
  return data;
}

// Waits for a condition, at most seconds, in 5-ms steps.
inline bool eventually(const std::function<bool()> &condition, int seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class StreamPeer : public LoopbackPeer {
 public:
  // request: the head as received; index: its number from 0. true keeps
  // the connection for another request.
  using Handler = std::function<bool(int sock, const std::string &request, int index)>;

  // address: a loopback address to listen on.
  explicit StreamPeer(Handler handler, const char *address = "127.0.0.1") : handler_(std::move(handler)) {
    start(address, 16);
  }
  ~StreamPeer() {
    finish();
  }
  std::string url(const std::string &path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/" + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }
  bool stopping() const { return stop_; }

  static bool send_all(int sock, const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::send(sock, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // The byte offset of a "Range: bytes=N-" line, -1 without one.
  static long long range_start(const std::string &request) {
    const size_t at = request.find("Range: bytes=");
    return at == std::string::npos ? -1 : atoll(request.c_str() + at + 13);
  }
  // Waits until the peer closes its side (or 10 s pass).
  static void await_close(int sock) {
    char c[256];
    for (int i = 0; i < 100; ++i) {
      pollfd p = {sock, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && recv(sock, c, sizeof c, 0) <= 0) return;
    }
  }

 private:
  void serve_connection(int c) override { serve(c); }
  void serve(int c) {
    for (;;) {
      std::string head;
      // A request head, byte by byte so that nothing after it is taken.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        if (stop_ || std::chrono::steady_clock::now() > until) break;
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char ch;
        if (recv(c, &ch, 1, 0) != 1) break;
        head += ch;
      }
      if (head.find("\r\n\r\n") == std::string::npos) break;
      int index;
      {
        std::lock_guard<std::mutex> g(mutex_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(head);
      }
      if (!handler_(c, head, index)) break;
    }
    close(c);
  }

  Handler handler_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A StreamPeer handler that answers each request with an empty MP3 and
// closes the connection: for a renderer whose stream only has to start.
inline bool answer_empty_mp3(int sock, const std::string &, int) {
  StreamPeer::send_all(sock,
                       "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  return false;
}

}  // namespace cp_test
