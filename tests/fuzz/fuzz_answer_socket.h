#pragma once

// A fuzz input as a peer's whole answer on a connected socket: the readers
// under test read pair[1] until the end that the peer's half-close gives.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Makes the pair, sends all of data on pair[0] and shuts its writing side.
// Both buffers are sized for max_input, so the send never waits for the
// reader. False (nothing open) when no pair could be made; the caller
// closes both ends.
inline bool fuzz_answer_socket(const uint8_t *data, size_t size, size_t max_input, int pair[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
  int buffer = static_cast<int>(2 * max_input);
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[0], SHUT_WR);
  return true;
}
