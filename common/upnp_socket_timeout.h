#pragma once

#include <cstdint>

// A watchdog that closes sockets whose blocking call has taken too long.
// Callers arm a time-out before a call that may hang (a connect, an event
// delivery) and release it afterwards; when the deadline passes first, the
// release thread shuts the socket down, which makes the blocking call
// return. It never closes the socket: the owner does, in every case, so
// that the descriptor cannot be reused while the owner still uses it. The list lives under the process-wide lock that
// the program installs through upnp_net_set_hooks (upnp_netif.h); without
// it nothing can be armed.

// One armed time-out; opaque to callers.
struct SocketTimeout;

// Deadlines the release thread looks at least this often.
constexpr uint32_t UPNP_SOCKET_TIMEOUT_TICK_MS = 250;

// Arms a time-out of milliseconds for socket and returns its handle, or
// null for a zero time, a socket of -1, or when the process-wide lock does
// not exist. The handle is given back with upnp_release_socket_timeout.
[[nodiscard]] SocketTimeout *upnp_enforce_socket_timeout(uint32_t milliseconds, int socket) noexcept;

// Disarms a time-out; with close_socket set a socket whose time-out was
// still armed is also shut down and closed here. Returns 0 when the
// time-out was still armed and the socket stays open; 1 when it is closed
// here, or when the deadline had passed (the socket is shut down, still
// open, and its owner closes it); 0 for null. The handle is gone afterwards.
int upnp_release_socket_timeout(SocketTimeout *handle, int close_socket) noexcept;

// The release thread's entry; started by the first arming. It runs while
// the servers run and ends after they stop.
void *SocketRelease(void *argument);
