#pragma once

#include <cstddef>
#include <cstdint>

// Thin wrappers through which every network module creates, binds, connects
// and tunes IPv4 sockets. Addresses cross this interface as dotted-decimal
// texts in 17-byte buffers (UPNP_IP_TEXT_SIZE) and ports as host-order
// integers. No state: every function may be called from any thread.

constexpr size_t UPNP_IP_TEXT_SIZE = 17;
// Backlog of every listening socket.
constexpr int UPNP_LISTEN_BACKLOG = 128;

// ---- Creating and connecting (the system call's result: a descriptor or 0,
// -1 on failure). Sockets are not inherited by the programs the server
// starts, so a plugin never keeps a server port open across a restart. ----

// Returns a new IPv4 datagram socket or -1.
int upnp_socket_create_udp() noexcept;

// Returns a new IPv4 stream socket or -1.
int upnp_socket_create_tcp() noexcept;

// Binds to the address text (null or empty: every address) and port.
int upnp_socket_bind(int socket, const char *ip, int port) noexcept;

// Listens with a backlog of UPNP_LISTEN_BACKLOG.
int upnp_socket_listen(int socket) noexcept;

// Returns the accepted socket or -1; see upnp_util_get_peername for the peer.
int upnp_socket_accept(int socket) noexcept;

// Connects; a failure is logged when the log mode is not 0.
int upnp_socket_connect(int socket, const char *ip, int port) noexcept;

// Connects, giving up after milliseconds (0: no limit) with errno
// ETIMEDOUT. The socket is blocking again afterwards. Returns 0 or -1 and
// logs a failure like upnp_socket_connect.
int upnp_socket_connect_timeout(int socket, const char *ip, int port, uint32_t milliseconds) noexcept;

// ---- Datagrams and names ----

// Returns the bytes sent or -1. Never raises SIGPIPE.
int upnp_sendto(int socket, const void *data, size_t length, const char *ip, int port) noexcept;

// Returns the receive result. When it is positive, the sender's address
// text and port go into the out parameters that are not null; otherwise
// the text is made empty and the port 0.
int upnp_recvfrom(int socket, void *buffer, size_t size, char *ip_out, int *port_out) noexcept;

// Stores the peer address text and port of a connected socket; returns 0,
// or -1 with an empty text and port 0.
int upnp_util_get_peername(int socket, char *ip_out, int *port_out) noexcept;

// The same for the local address of a connected or bound socket: the
// address of this host that the peer reached.
int upnp_util_get_sockname(int socket, char *ip_out, int *port_out) noexcept;

// Resolves a host name (or a dotted address) to the text of its first IPv4
// address. Returns 0, or -1 with an empty text when the name cannot be
// resolved: a name that does not resolve is an error, never this machine.
// A null out buffer does nothing and gives -1.
int upnp_gethostbyname(const char *name, char *ip_out) noexcept;

// Stores the host name (always terminated); returns 0 or -1.
int upnp_gethostname(char *buffer, size_t size) noexcept;

// Returns the system's text for the calling thread's last error number; the
// text belongs to the thread and is valid until its next call.
const char *getLastSocketError() noexcept;

// ---- Options (the option call's result: 0 or -1) ----

// Turns address reuse on.
int setSockOptReuseAddr(int socket) noexcept;

// Multicast sends leave through the interface of that address with that TTL.
int setSockOptMulticast(int socket, int ttl, const char *interface_ip) noexcept;

// Sets the time-to-live of the socket's outgoing unicast packets; returns
// the value read back afterwards, or -1 when either call failed.
int setSockOptTTL(int socket, int ttl) noexcept;

// Joins the multicast group on the interface of that address.
int upnp_socket_setSockOptAddMembership(int socket, const char *group_ip, const char *interface_ip) noexcept;

// Send and receive time-outs in milliseconds (0: none).
int setSockOptSendTimeout(int socket, uint32_t milliseconds) noexcept;
int setSockOptReceiveTimeout(int socket, uint32_t milliseconds) noexcept;

// Does nothing: every send passes MSG_NOSIGNAL instead, so a closed peer
// never raises SIGPIPE.
int setSockOptNoSignal(int socket) noexcept;

// Traffic classes of audio/video, interactive and background sockets; the
// box's network has no use for them, so they do nothing.
int setSockOptAVPriority(int socket) noexcept;
int setSockOptInteractivePriority(int socket) noexcept;
int setSockOptBackgroundPriority(int socket) noexcept;
