/*
 * Wraps the IPv4 socket calls, name lookup and socket options so that callers work with dotted
 * text and host-order ports instead of sockaddr structures. Text for bind, connect and send passes
 * through make_address; addresses read back pass through address_text, or clear_address when there
 * is none. Descriptors are plain ints owned by the caller, and nothing here closes one. System
 * call failures come back as -1 with the reason in errno, which getLastSocketError turns into
 * text, so the connect functions save errno around their logging. A server socket is created,
 * bound, set listening and then accepted on, in that order.
 */
#include "upnp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "upnp_log.h"
#include "upnp_thread.h"

namespace {

// Fills an IPv4 socket address; false (errno EINVAL) for a text that is not
// a dotted address. A null or empty text means every address.
bool make_address(const char *ip, int port, sockaddr_in *address) {
  memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(port));
  if (!ip || !*ip) {
    address->sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  if (inet_pton(AF_INET, ip, &address->sin_addr) == 1) return true;
  // inet_pton returns 0 for malformed text without setting errno, so it is set here; otherwise
  // callers would report a stale error.
  errno = EINVAL;
  return false;
}

// Writes the dotted text and host-order port of an address.
void address_text(const sockaddr_in &address, char *ip_out, int *port_out) {
  // ip_out must have room for UPNP_IP_TEXT_SIZE bytes, since no size is passed along with it.
  // Either output may be null when the caller does not want it.
  if (ip_out && !inet_ntop(AF_INET, &address.sin_addr, ip_out, UPNP_IP_TEXT_SIZE)) ip_out[0] = '\0';
  if (port_out) *port_out = ntohs(address.sin_port);
}

// Gives the outputs a defined value on failure, so a caller that ignores the return code does not
// read an earlier peer's address.
void clear_address(char *ip_out, int *port_out) {
  if (ip_out) ip_out[0] = '\0';
  if (port_out) *port_out = 0;
}

// Takes the error as a parameter because logging may itself change errno.
void log_connect_failure(const char *ip, int port, int error) {
  if (upnp_log_get_mode() != 0)
    upnp_log_message(LOG_LEVEL_ERROR, LOG_SYSTEM, "socket connect failed ip=%s:%d errno=%d\n", ip ? ip : "<null>", port, error);
}

// Splits milliseconds into the seconds and microseconds of a timeval: 1500 becomes 1 s and 500000
// us. Zero yields an all-zero timeval, which the kernel takes as no timeout.
int set_time_option(int socket, int option, uint32_t milliseconds) {
  struct timeval value;
  value.tv_sec = static_cast<time_t>(milliseconds / 1000);
  value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

// Waits until a non-blocking connect has finished; 0 or -1 with errno.
int finish_connect(int socket, uint32_t milliseconds) {
  // The deadline is fixed once, so a poll interrupted by signals resumes with the time left
  // instead of the full timeout. With a deadline at 5000 and now at 4200, the next poll waits 800
  // ms. A timeout of 0 keeps wait at -1, which blocks until the connect ends.
  uint64_t deadline = getSystemTime() + milliseconds;
  for (;;) {
    int wait = -1;
    if (milliseconds != 0) {
      uint64_t now = getSystemTime();
      if (now >= deadline) {
        errno = ETIMEDOUT;
        return -1;
      }
      wait = static_cast<int>(deadline - now);
    }
    struct pollfd entry = {socket, POLLOUT, 0};
    int ready = poll(&entry, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // A writable socket says that the connect has ended, not that it succeeded; SO_ERROR holds the
    // outcome, such as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    if (error != 0) {
      errno = error;
      return -1;
    }
    return 0;
  }
}

}  // namespace

int upnp_socket_create_udp() noexcept { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int upnp_socket_create_tcp() noexcept { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int upnp_socket_bind(int socket, const char *ip, int port) noexcept {
  sockaddr_in address;
  if (!make_address(ip, port, &address)) return -1;
  return bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address);
}

int upnp_socket_listen(int socket) noexcept { return listen(socket, UPNP_LISTEN_BACKLOG); }

// SOCK_CLOEXEC is applied as part of the accept, leaving no gap in which another thread's fork and
// exec could inherit the connection. The peer address is not collected here;
// upnp_util_get_peername reads it from the accepted socket.
int upnp_socket_accept(int socket) noexcept { return accept4(socket, nullptr, nullptr, SOCK_CLOEXEC); }

int upnp_socket_connect(int socket, const char *ip, int port) noexcept {
  sockaddr_in address;
  // Starts as a failure so that a rejected address skips connect and still reaches the logging
  // below with EINVAL.
  int rc = -1;
  if (make_address(ip, port, &address)) {
    do {
      rc = connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    int error = errno;
    log_connect_failure(ip, port, error);
    errno = error;
  }
  return rc;
}

// Switches the socket to non-blocking for the connect, lets finish_connect wait for the result,
// then puts the caller's flags back on success and failure alike. Zero milliseconds means no
// limit.
int upnp_socket_connect_timeout(int socket, const char *ip, int port, uint32_t milliseconds) noexcept {
  sockaddr_in address;
  if (!make_address(ip, port, &address)) {
    log_connect_failure(ip, port, EINVAL);
    errno = EINVAL;
    return -1;
  }
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
    int error = errno;
    log_connect_failure(ip, port, error);
    errno = error;
    return -1;
  }
  int rc = connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address);
  // An interrupted connect carries on in the kernel just like one in progress, so both are waited
  // for instead of calling connect again.
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) rc = finish_connect(socket, milliseconds);
  // Saved before fcntl and the logging, either of which may overwrite it.
  int error = errno;
  fcntl(socket, F_SETFL, flags);
  if (rc != 0) log_connect_failure(ip, port, error);
  errno = error;
  return rc;
}

int upnp_sendto(int socket, const void *data, size_t length, const char *ip, int port) noexcept {
  sockaddr_in address;
  if (!make_address(ip, port, &address)) return -1;
  // MSG_NOSIGNAL makes a send on a broken stream fail with EPIPE instead of raising SIGPIPE, which
  // by default ends the process.
  ssize_t sent = sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address),
                        sizeof address);
  return static_cast<int>(sent);
}

int upnp_recvfrom(int socket, void *buffer, size_t size, char *ip_out, int *port_out) noexcept {
  sockaddr_in address;
  // A stream socket delivers data without filling in a sender; the zeroed family then fails the
  // AF_INET test below and the outputs are cleared. An empty datagram returns 0 and clears them
  // too.
  memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  ssize_t got = recvfrom(socket, buffer, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address), &length);
  // After a failed receive the address was never filled in.
  if (got > 0 && address.sin_family == AF_INET) {
    address_text(address, ip_out, port_out);
  } else {
    clear_address(ip_out, port_out);
  }
  return static_cast<int>(got);
}

namespace {

// One of getpeername and getsockname, whose results are read alike.
int socket_address(int (*query)(int, sockaddr *, socklen_t *), int socket, char *ip_out, int *port_out) {
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  // The family check keeps the address of a non-IPv4 socket from being read through the IPv4
  // layout.
  if (query(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.sin_family != AF_INET) {
    clear_address(ip_out, port_out);
    return -1;
  }
  address_text(address, ip_out, port_out);
  return 0;
}

}  // namespace

int upnp_util_get_peername(int socket, char *ip_out, int *port_out) noexcept {
  return socket_address(getpeername, socket, ip_out, port_out);
}

int upnp_util_get_sockname(int socket, char *ip_out, int *port_out) noexcept {
  return socket_address(getsockname, socket, ip_out, port_out);
}

// Resolves a name to the first IPv4 address found; ip_out is empty on each failure. The lookup can
// block while the resolver waits for an answer.
int upnp_gethostbyname(const char *name, char *ip_out) noexcept {
  if (!ip_out) return -1;
  ip_out[0] = '\0';
  struct addrinfo *found = nullptr;
  if (name && *name) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Restricting the family to IPv4 is what makes the sockaddr_in cast of the result valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) found = nullptr;
  }
  if (!found) {
    // Answering with this machine's own address would hand a request meant
    // for a peer to our own services; the caller must see the failure.
    if (upnp_log_get_mode() != 0)
      upnp_log_message(LOG_LEVEL_PROBLEM, LOG_SYSTEM, "[Problem] - LOG_SYSTEM:upnp_gethostbyname cannot get IP of %s ",
                       name ? name : "<null>");
    return -1;
  }
  address_text(*reinterpret_cast<sockaddr_in *>(found->ai_addr), ip_out, nullptr);
  freeaddrinfo(found);
  return ip_out[0] ? 0 : -1;
}

int upnp_gethostname(char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return -1;
  int rc = gethostname(buffer, size);
  // gethostname may leave a truncated name unterminated.
  buffer[size - 1] = '\0';
  return rc;
}

const char *getLastSocketError() noexcept {
  // One buffer per thread keeps threads from overwriting each other's text; a later call on the
  // same thread may replace it. Call this directly after the failing function, before anything
  // else changes errno.
  thread_local char text[128];
  int error = errno;
  // The GNU strerror_r may return a static text instead of filling ours.
  const char *message = strerror_r(error, text, sizeof text);
  return message ? message : "";
}

// Has to be called before upnp_socket_bind, because the option is consulted when the address is
// bound.
int setSockOptReuseAddr(int socket) noexcept {
  int on = 1;
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int setSockOptMulticast(int socket, int ttl, const char *interface_ip) noexcept {
  struct in_addr address;
  // The address is checked before any option is set, so a bad one leaves the socket unchanged.
  if (!interface_ip || inet_pton(AF_INET, interface_ip, &address) != 1) {
    errno = EINVAL;
    return -1;
  }
  unsigned char hops = static_cast<unsigned char>(ttl);
  int rc = setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
  if (rc != 0) return rc;
  return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
}

// Returns the TTL read back from the kernel, not 0, on success: setting 4 returns 4. Test for a
// negative result to detect failure.
int setSockOptTTL(int socket, int ttl) noexcept {
  if (setsockopt(socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return -1;
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(socket, IPPROTO_IP, IP_TTL, &value, &length) != 0) return -1;
  return value;
}

// Both addresses must be dotted text. Membership belongs to this socket and interface, so serving
// several interfaces takes one call for each, and closing the socket ends it.
int upnp_socket_setSockOptAddMembership(int socket, const char *group_ip, const char *interface_ip) noexcept {
  if (upnp_log_enabled(LOG_SSDP))
    upnp_log_message(LOG_LEVEL_INFO, LOG_SSDP, "LOG_SSDP:### joining SSDP multicast group %s on if %s ",
                     group_ip ? group_ip : "<null>", interface_ip ? interface_ip : "<null>");
  struct ip_mreq request;
  memset(&request, 0, sizeof request);
  if (!group_ip || !interface_ip || inet_pton(AF_INET, group_ip, &request.imr_multiaddr) != 1 ||
      inet_pton(AF_INET, interface_ip, &request.imr_interface) != 1) {
    errno = EINVAL;
    return -1;
  }
  return setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

int setSockOptSendTimeout(int socket, uint32_t milliseconds) noexcept {
  return set_time_option(socket, SO_SNDTIMEO, milliseconds);
}

// The limit applies to each blocking receive, which then fails with EAGAIN or EWOULDBLOCK, not to
// a whole exchange.
int setSockOptReceiveTimeout(int socket, uint32_t milliseconds) noexcept {
  return set_time_option(socket, SO_RCVTIMEO, milliseconds);
}

// Reports success without touching the socket; SIGPIPE is suppressed per call instead, by the
// MSG_NOSIGNAL flag in upnp_sendto.
int setSockOptNoSignal(int) noexcept { return 0; }

int setSockOptAVPriority(int) noexcept { return 0; }

int setSockOptInteractivePriority(int) noexcept { return 0; }

int setSockOptBackgroundPriority(int) noexcept { return 0; }
