#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "http_server.h"
#include "upnp_netif.h"

// The per-interface server set: an HTTP server, an optional remote-access
// server with Basic authorization, an optional RTSP server and the SSDP
// threads on every served interface address, and the process-wide lock
// that exists while they run.
//
// Start, stop and the restart after an interface change run one at a time.
// Every thread a start makes reads its interface's server record, so a stop
// joins them all before the records are cleared or refilled; connection
// threads work on a copy of their record and may outlive a restart.

// Interfaces served at most.
constexpr int UPNP_MAX_SERVED_INTERFACES = 5;

// Served addresses and their number; filled by upnp_server_start and read
// by its own functions under its lock. Other modules use the queries below.
extern upnp_ip_text g_IPaddress[UPNP_MAX_SERVED_INTERFACES];
extern int g_nInterfaceCount;

// HTTP port of the last served interface that is not 127.0.0.1 (or of
// 127.0.0.1 when it is the only one).
extern int32_t g_localPort;

// The RTSP server of the streaming module plugs in here: make its socket
// on the record (port in, bound port out; -1 on failure) and run its accept
// loop, which must end within a second of the record's socket becoming 0.
// The socket maker never ends the process: without any port it answers -1
// and the interface runs without RTSP.
// The media server program installs it at start
// (server/upnp_mediaserver_hooks.cpp); without it no interface runs RTSP.
struct upnp_rtsp_hooks {
  int (*create_server_socket)(HTTP_server *record);
  void *(*accept)(void *record);
  // 1 when a seen client is streamed by RTSP (the server then starts RTSP).
  int (*needed)();
};

// The listening services of this box, whose ports never equal each other.
enum upnp_port_service : int32_t { UPNP_PORT_HTTP, UPNP_PORT_RTSP, UPNP_PORT_REMOTE };

// The ports the service must leave to the others, as the settings give
// them (the transcoding service's, and for RTSP and remote access the HTTP
// port, for RTSP the remote-access port), at most max into out; their
// number.
int upnp_server_ports_of_others(upnp_port_service service, int32_t *out, int max) noexcept;

// Whether a server of this process listens on port (HTTP, RTSP or remote
// access, on any served address).
bool upnp_server_serves_port(int32_t port) noexcept;

// Installs the RTSP hooks (copied); null removes them.
void upnp_server_set_rtsp_hooks(const upnp_rtsp_hooks *hooks) noexcept;

// Whether each start writes the configuration redirect pages (a page per
// served address in the program and data folders, which lead a browser to
// "/config"). Only the media server has that page; off until set.
void upnp_server_set_config_pages(bool enabled) noexcept;

// Called after the check for interface changes has restarted the servers
// (the control point's network-change handler); null removes it.
typedef void (*upnp_server_cp_callback)();
void server_set_cp_callback(upnp_server_cp_callback callback) noexcept;

// Link protection of served connections. No program of this system has
// any: every hook stays null unless a program installs it, and null hooks
// are never called. The start calls the TLS and the DTCP start-listen
// hooks once with the served addresses; the check for interface changes
// calls the DTCP network-change hook instead of its one-second pause; the
// others are kept for the HTTP code.
typedef void (*upnp_server_listen_hook)(const char *const *addresses, int count);
void upnp_server_set_tls_hook(upnp_server_listen_hook hook) noexcept;

struct upnp_dtcp_hooks {
  int (*cb_dtcp_init_source)();
  void (*cb_dtcp_exit_source)();
  upnp_server_listen_hook cb_dtcp_start_listen;
  void (*cb_dtcp_nic_change)();
  int (*cb_dtcp_dlna_hasflag)(const char *protocol_info);
  int (*cb_dtcp_is_dtcp_uri)(const char *uri);
  int (*cb_dtcp_receive_file)(HTTP_request *request);
  int (*cb_dtcp_add_res)(void *object);
  int (*cb_dtcp_add_fields)(HTTP_request *request, char *buffer, size_t size);
  int (*cb_dtcp_send_file)(HTTP_request *request);
  int (*cb_dtcp_support_has_dtcp)();
  int (*cb_dtcp_support_has_move_source)();
  int (*cb_dtcp_support_has_move_sink)();
  int (*cb_dtcp_support_has_dis)();
};

// Installs a copy of the DTCP hooks; null removes them.
void upnp_server_set_dtcp_hooks(const upnp_dtcp_hooks *hooks) noexcept;

// The server record of served interface index, owned by the server set and
// valid until the next stop; null at or beyond the interface count.
const HTTP_server *upnp_server_get_interface(int index) noexcept;

// Starts the servers on every served interface and sets *run_flag to 1.
// A listening socket that cannot be made ends the process through the stop
// path (255, or 42 when the ip setting names an address).
void upnp_server_start(std::atomic<int> *run_flag) noexcept;

// Stops the servers: *run_flag (when given) is -1 while stopping and 0 at
// the end; the process-wide lock is given up (callers find it gone), the
// delayed SSDP answers are dropped, the listening sockets are shut, every
// server thread is joined (bounded; its byebye set goes out first) and the
// sockets are closed.
void upnp_server_stop(std::atomic<int> *run_flag) noexcept;

// Called every second by the scheduler: restarts the servers when the
// interface addresses changed (checked every 30 s with nicrestart set, or
// at the next tick after Server_trigger_NICchange).
void check_NIC_change(uint64_t now) noexcept;

// Asks for an interface check at the next scheduler tick.
void Server_trigger_NICchange() noexcept;

// Takes the process-wide lock; false when the servers are not up or were
// stopped while the caller waited (the caller then holds nothing). The lock
// itself lives as long as the process, so no caller ever waits on a lock
// that goes away.
bool upnp_global_lock() noexcept;

// Releases the process-wide lock when the caller holds it.
void upnp_global_unlock() noexcept;

// Writes the configuration redirect file of one server into directory.
// Returns 0, or -1 when the file cannot be written.
int HTTP_write_HTML_configpage_to_dir(const HTTP_server *server, int index, const char *directory) noexcept;

// Sends the SSDP M-SEARCH set on every served interface while the servers
// run.
void M_Search() noexcept;

// True when the address text is one of the served addresses.
bool is_local_ip(const char *IP) noexcept;

// Returns a heap copy (accounting allocator) of the first served address in
// the same /24 network as IP, or null.
[[nodiscard]] char *upnp_get_matching_local_ip(const char *IP) noexcept;

// Returns a heap copy of the first served address that occurs in text, or
// null.
[[nodiscard]] char *upnp_get_used_local_ip(const char *text) noexcept;

// Gives a heap copy of the served address in the same /24 network as IP and
// its HTTP port. Returns 0, 2 for missing arguments, 14 when none matches,
// 8 without memory.
int upnp_get_matching_server_address(const char *IP, char **address, int32_t *port) noexcept;

// Gives a heap copy of the served address facing peer (same first three
// parts of the dotted address) and its HTTP port; third is only cleared.
// Returns 0; 2 for a missing peer or one not beginning with a digit; 14
// when none faces it; 8 without memory.
int upnp_get_matching_local_server(const char *peer, char **address, int32_t *port, void **third) noexcept;

// True when a served interface faces peer.
bool upnp_has_matching_local_server(const char *peer) noexcept;

// Copies the "address:port" text of the first served interface into out
// (size bytes, terminated).
void upnp_server_get_address(char *out, size_t size) noexcept;

// Copies the HTTP server record of served interface index into out and
// returns 1; 0 when the index is not served.
int upnp_server_get_served(int index, HTTP_server *out) noexcept;
