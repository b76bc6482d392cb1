#pragma once

// A listening TCP socket on address with a port from the system, for the
// stub devices of the control-point tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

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

}  // namespace cp_test
