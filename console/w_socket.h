#pragma once

// The console's TCP line-protocol socket: one listening socket on a
// loopback port and at most one connected client. The device ships a
// socket wrapper library for this; this file stands in for it behind the
// same calls, so the real one can replace it without touching callers.
//
// The port has no authentication, so the socket listens on 127.0.0.1 only:
// the device's own user interface is the client.
//
// Threads: one thread (the console's read loop) connects, accepts, reads
// and destroys; any thread may write. Writes and the changes of the client
// are serialised by one lock of this layer.

#include <cstddef>
#include <cstdint>

// Listening address of every socket of this layer.
#define W_SOCKET_ADDRESS "127.0.0.1"
// How often a blocked accept or read looks at the stop check.
constexpr int W_SOCKET_WAKE_MS = 200;
// Longest a write waits for a client that does not read.
constexpr uint32_t W_SOCKET_SEND_TIMEOUT_MS = 10000;

// The socket object. The word at byte offset 24 is the address-reuse
// setting: a caller that stores 1 there before w_socket_connect gets a
// listening socket that binds again at once after a restart.
struct w_socket {
  int32_t kind;           // the argument of w_tcp_socket_new
  int32_t port;           // host order
  int32_t listen_fd;      // -1 until connected
  int32_t client_fd;      // -1 without a client
  int32_t bound_port;     // the port actually bound (for port 0: the system's choice)
  int32_t reserved;       // unused; keeps reuse_address at offset 24
  int32_t reuse_address;  // offset 24: 1 turns SO_REUSEADDR on
};

// ---- Lifecycle ----

// Returns a new socket object (accounting allocator), or none without
// memory. kind is kept and not otherwise used.
[[nodiscard]] w_socket *w_tcp_socket_new(int32_t kind) noexcept;

// Sets the port to listen on (0: one the system picks). Returns 0, or -1
// for none.
int32_t w_socket_set_port(w_socket *socket, int32_t port) noexcept;

// Binds W_SOCKET_ADDRESS and the port and listens. Returns 0, or -1 (errno
// tells why).
int32_t w_socket_connect(w_socket *socket) noexcept;

// Closes the client and the listening socket and frees the object; none
// does nothing.
void w_socket_destroy(w_socket *socket) noexcept;

// ---- Stop ----

// Installs the check that a blocked accept or read asks every
// W_SOCKET_WAKE_MS (1 to give up); none never gives up. Call before the
// first accept.
void w_socket_set_stop_check(int32_t (*stopped)()) noexcept;

// ---- Client ----

// Waits for a client (a former one is closed first). Returns 0 once one is
// connected; -1 when the socket does not listen or the stop check turned 1.
int32_t w_socket_accept(w_socket *socket) noexcept;

// Reads up to size bytes from the client. Returns the count (> 0), 0 when
// the client has gone (or the stop check turned 1), < 0 on an error or
// without a client.
int32_t w_socket_read(w_socket *socket, char *buffer, int32_t size) noexcept;

// Writes length bytes to the client. Returns 0 when all were written, -1
// without a client or when the write failed or timed out.
int32_t w_socket_write(w_socket *socket, const char *text, size_t length) noexcept;
