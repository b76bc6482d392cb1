#pragma once

// Discovery: SSDP traffic becomes device slots. Every datagram the SSDP
// layer receives on its multicast listen sockets and every unicast answer
// to a search reaches SSDP_cp_handler with the interface record it came in
// on and the sender's address. The handler recognises media servers,
// renderers and remote-UI servers by their device type, claims or refreshes
// a slot for an alive announcement or a search answer, and removes the
// device for a byebye. A claimed slot gets a description thread.
//
// A device is described only from the host that announced it: a LOCATION
// naming another host is ignored, so no host of the network can make the
// control point fetch an arbitrary URL.

#include <cstddef>
#include <cstdint>

struct HTTP_server;

// The max-age used when an announcement gives none or less than a minute.
constexpr int32_t UPNP_CP_DEFAULT_MAX_AGE = 1800;
constexpr int32_t UPNP_CP_MIN_MAX_AGE = 60;
// Longest callback address "address:port".
constexpr size_t UPNP_CP_CALLBACK_MAX = 127;
// Pause between the two searches of one scan.
constexpr uint32_t UPNP_CP_SEARCH_PAUSE_MS = 2000;
// Scans merged into one search thread at most before it ends.
constexpr int32_t UPNP_CP_SEARCH_ROUNDS_MAX = 4;

// What the handler makes of one datagram.
enum upnp_cp_packet_kind : int32_t {
  UPNP_CP_PACKET_IGNORED = 0,
  UPNP_CP_PACKET_ALIVE = 1,
  UPNP_CP_PACKET_BYEBYE = 2,
  UPNP_CP_PACKET_ANSWER = 3,
};

// The values of an announcement or search answer; texts cut to their room.
struct upnp_cp_announcement {
  int32_t kind;      // upnp_cp_packet_kind
  int32_t type;      // upnp_cp_device_type, -1 when none of the three
  int32_t max_age;
  char UDN[256];
  char location[1024];
};

// ---- Pure readers (no state) ----

// Copies the value of the header whose "\r\nNAME:" text is header (found
// without regard to case) into out: blanks after the colon skipped, up to
// the first control character. Returns 1 when the header is there.
int32_t upnp_cp_ssdp_read_header(const char *packet, const char *header, char *out, size_t size) noexcept;

// The max-age of "\r\nCACHE-CONTROL: max-age=": 1800 when missing or
// below 60.
int32_t upnp_cp_ssdp_max_age(const char *packet) noexcept;

// Reads one datagram into the announcement: the kind, the table, the UDN
// (the USN cut at "::"), the location and the max-age. Returns the kind.
int32_t upnp_cp_ssdp_classify(const char *packet, upnp_cp_announcement *out) noexcept;

// ---- Handler and registration ----

// Sets the control-point role to the negation of the flag and registers
// SSDP_cp_handler as "Controlpoint" unless it is registered already.
void upnp_cp_ssdp_init(int32_t proxy_client) noexcept;
// Does nothing: the handler stays registered.
void upnp_cp_ssdp_exit() noexcept;

// The datagram handler; ignores a datagram without an interface record or
// HTTP port, and one whose LOCATION does not name the sender.
void SSDP_cp_handler(const char *datagram, HTTP_server *server, const char *sender_ip, int sender_port);

// ---- Slots ----

// Claim or refresh a slot; the result of the description thread's start,
// or 0 when nothing was started.
int32_t upnp_control_add_server(const char *location, const char *UDN, const char *callback,
                                int32_t max_age) noexcept;
int32_t upnp_control_add_renderer(const char *location, const char *UDN, const char *callback,
                                  int32_t max_age) noexcept;
int32_t upnp_control_add_ruis(const char *location, const char *UDN, const char *callback,
                              int32_t max_age) noexcept;

// Remove the device with that UDN (byebye).
void upnp_control_delete_server(const char *UDN) noexcept;
void upnp_control_delete_renderer(const char *UDN) noexcept;
void upnp_control_delete_ruis(const char *UDN) noexcept;

// Starts the search thread CP_M_SEARCH (two searches 2 s apart) unless one
// runs; a request while one runs is merged into it (it searches once more
// when the request came after its last search). Returns 0, or 14 when no
// thread could be started.
int32_t upnp_control_scan_net(int32_t unused) noexcept;

// 1 while a search thread runs.
int32_t upnp_control_scan_running() noexcept;

// Starts the description thread of a claimed slot; the default starts the
// real threads. Tests install their own to see claims without fetching.
typedef int32_t (*upnp_cp_describe_starter)(int32_t type, int32_t index);
void upnp_cp_set_describe_starter(upnp_cp_describe_starter starter) noexcept;
