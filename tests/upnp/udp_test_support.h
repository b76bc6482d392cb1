#pragma once

// A UDP socket for the SSDP tests, with a collector of the datagrams that
// arrive within bounded times.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace zm_test {

// A UDP socket on 127.0.0.1 with a port of its own.
struct UdpSocket {
  int fd = -1;
  int port = 0;
  explicit UdpSocket(const char *ip = "127.0.0.1", int wanted_port = 0) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(wanted_port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    // Address reuse only for a port asked for by number. Linux may give a
    // UDP socket with SO_REUSEADDR a system-chosen port that another such
    // socket already holds, and then only one of the two gets the
    // datagrams: tests running side by side would take each other's.
    int one = 1;
    if (wanted_port != 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~UdpSocket() {
    if (fd >= 0) close(fd);
  }
  UdpSocket(const UdpSocket &) = delete;
  UdpSocket &operator=(const UdpSocket &) = delete;

  bool send_to(const std::string &data, const char *ip, int to_port) const {
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(to_port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&address), sizeof address) ==
           static_cast<ssize_t>(data.size());
  }

  // Collects datagrams: the first within first_ms, each further one within
  // quiet_ms of the one before, all within limit_ms.
  std::vector<std::string> collect(int quiet_ms, int limit_ms, int first_ms = -1) const {
    if (first_ms < 0) first_ms = quiet_ms;
    std::vector<std::string> packets;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int guard = 0; guard < 10000; ++guard) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long elapsed = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
      long left = limit_ms - elapsed;
      if (left <= 0) break;
      pollfd entry = {fd, POLLIN, 0};
      int wait = packets.empty() ? first_ms : quiet_ms;
      int ready = poll(&entry, 1, static_cast<int>(left < wait ? left : wait));
      if (ready <= 0) break;
      char buffer[2048];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      packets.emplace_back(buffer, static_cast<size_t>(n));
    }
    return packets;
  }
};

// Sends to the group through loopback.
inline bool multicast(const UdpSocket &from, const std::string &data) {
  in_addr interface_address;
  inet_pton(AF_INET, "127.0.0.1", &interface_address);
  setsockopt(from.fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof interface_address);
  return from.send_to(data, "239.255.255.250", 1900);
}

}  // namespace zm_test
