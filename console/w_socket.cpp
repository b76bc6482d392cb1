/*
 * Runs a TCP server for one client at a time, with accepts and reads that block but can be given
 * up. A socket is created, given its port and, if wanted, its reuse word, then connected; reads
 * and writes fail until an accept has stored a client. Accept and read both wait in wait_readable,
 * which alternates short polls with the stop check. The lock covers changes of client_fd and whole
 * writes but not those waits, so another thread can write while the reader is blocked.
 */
#include "w_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

#include "upnp_mem.h"
#include "upnp_socket.h"

static_assert(offsetof(w_socket, reuse_address) == 24, "callers store the address-reuse word at offset 24");

namespace {

// Serialises writes with the changes of a socket's client.
std::mutex g_write_lock;
std::atomic<int32_t (*)()> g_stopped{nullptr};

bool stop_asked() {
  int32_t (*stopped)() = g_stopped.load();
  return stopped && stopped() != 0;
}

// Waits until fd is readable: 1 ready, 0 the stop check turned 1, -1 error.
int wait_readable(int fd) {
  for (;;) {
    if (stop_asked()) return 0;
    pollfd entry = {fd, POLLIN, 0};
    const int n = poll(&entry, 1, W_SOCKET_WAKE_MS);
    // A hang-up or socket error also counts as ready; the accept or recv that follows tells which
    // it was. A timeout (0) or EINTR goes round to the stop check again.
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

// Taking the lock lets a running write finish before the close; otherwise its descriptor number
// could be reused and the rest sent elsewhere.
void drop_client(w_socket *socket) {
  std::lock_guard<std::mutex> guard(g_write_lock);
  if (socket->client_fd >= 0) close(socket->client_fd);
  socket->client_fd = -1;
}

}  // namespace

w_socket *w_tcp_socket_new(int32_t kind) noexcept {
  auto *socket = static_cast<w_socket *>(upnp_calloc_impl(1, sizeof(w_socket)));
  if (!socket) return nullptr;
  socket->kind = kind;
  socket->listen_fd = -1;
  socket->client_fd = -1;
  return socket;
}

int32_t w_socket_set_port(w_socket *socket, int32_t port) noexcept {
  if (!socket) return -1;
  socket->port = port;
  return 0;
}

int32_t w_socket_connect(w_socket *socket) noexcept {
  if (!socket || socket->listen_fd >= 0) return -1;
  const int fd = upnp_socket_create_tcp();
  if (fd < 0) return -1;
  if (socket->reuse_address == 1) setSockOptReuseAddr(fd);
  int bound = -1;
  char ip[UPNP_IP_TEXT_SIZE];
  if (upnp_socket_bind(fd, W_SOCKET_ADDRESS, socket->port) != 0 || upnp_socket_listen(fd) != 0 ||
      upnp_util_get_sockname(fd, ip, &bound) != 0) {
    // close may change errno, which the caller reads for the cause.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  socket->bound_port = bound;
  socket->listen_fd = fd;
  return 0;
}

void w_socket_destroy(w_socket *socket) noexcept {
  if (!socket) return;
  drop_client(socket);
  if (socket->listen_fd >= 0) close(socket->listen_fd);
  upnp_free_impl(socket);
}

void w_socket_set_stop_check(int32_t (*stopped)()) noexcept { g_stopped = stopped; }

int32_t w_socket_accept(w_socket *socket) noexcept {
  if (!socket || socket->listen_fd < 0) return -1;
  drop_client(socket);
  // Bounded by the stop check: the loop ends when the library terminates.
  for (;;) {
    const int ready = wait_readable(socket->listen_fd);
    if (ready <= 0) return -1;
    const int fd = upnp_socket_accept(socket->listen_fd);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return -1;
    }
    setSockOptNoSignal(fd);
    // A write holds the lock while it sends, so this timeout also limits how long one stalled send
    // can hold up drop_client.
    setSockOptSendTimeout(fd, W_SOCKET_SEND_TIMEOUT_MS);
    std::lock_guard<std::mutex> guard(g_write_lock);
    socket->client_fd = fd;
    return 0;
  }
}

int32_t w_socket_read(w_socket *socket, char *buffer, int32_t size) noexcept {
  if (!socket || socket->client_fd < 0 || !buffer || size <= 0) return -1;
  for (;;) {
    const int ready = wait_readable(socket->client_fd);
    if (ready == 0) return 0;
    if (ready < 0) return -1;
    const ssize_t n = recv(socket->client_fd, buffer, static_cast<size_t>(size), 0);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    // A reset by the client is a disconnection like an orderly close.
    return errno == ECONNRESET ? 0 : -1;
  }
}

int32_t w_socket_write(w_socket *socket, const char *text, size_t length) noexcept {
  if (!socket || (!text && length)) return -1;
  std::lock_guard<std::mutex> guard(g_write_lock);
  if (socket->client_fd < 0) return -1;
  size_t done = 0;
  // Each pass either moves bytes or ends: a timeout or an error ends it.
  while (done < length) {
    const ssize_t n = send(socket->client_fd, text + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    // send may take only part: of 1000 bytes it accepts 600, and the next pass sends 400 from
    // offset 600.
    done += static_cast<size_t>(n);
  }
  return 0;
}
