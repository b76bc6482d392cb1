#pragma once

#include <cstddef>
#include <cstdint>

// SSDP, the discovery side of the UPnP stack: for every served address the
// device and its services are announced on the multicast group (alive at
// start and every minute, byebye at stop and after an unclean earlier stop),
// M-SEARCH requests are answered with delayed unicast responses, and the
// server searches for renderers and servers itself so that the client
// profiles learn the devices of the network. Every datagram received goes to
// every registered datagram handler.

struct HTTP_server;

// The multicast group, its port, the max-age of every announcement and the
// description path that every LOCATION names.
#define SSDP_MULTICAST_ADDRESS "239.255.255.250"
constexpr int SSDP_PORT = 1900;
constexpr uint32_t g_UPNP_SSDP_BEAT_TIME = 1810;
#define SSDP_DESCRIPTION_PATH "/DeviceDescription.xml"
// The description path of the renderer's rows.
#define SSDP_RENDERER_DESCRIPTION_PATH "/KVRDeviceDescription.xml"
// The SERVER token of announcements and responses.
#define SSDP_SERVER_TOKEN "Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0"
// The service type of the media receiver registrar.
#define SSDP_MS_REGISTRAR_TYPE "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"

// Source ports the search thread tries, in order.
constexpr int SSDP_SEARCH_PORT_FIRST = 1030;
constexpr int SSDP_SEARCH_PORT_LAST = 2000;
// Handlers the table holds at most.
constexpr int32_t SSDP_MAX_HANDLERS = 19;
// Room of one packet and of one USN, terminating NUL included.
constexpr size_t SSDP_PACKET_SIZE = 512;
constexpr size_t SSDP_USN_SIZE = 512;
// Longest datagram received, and the longest part of it a handler reads.
constexpr size_t SSDP_DATAGRAM_MAX = 1024;
constexpr size_t SSDP_HANDLER_TEXT_MAX = 1023;
// Longest search target answered, and the largest MX honoured.
constexpr size_t SSDP_TARGET_MAX = 127;
constexpr int32_t SSDP_MX_MAX = 120;
// Longest text of the listen blacklist.
constexpr size_t SSDP_BLACKLIST_MAX = 511;
// Delayed answers waiting at once. Each waits on a thread of its own for up
// to two minutes (and then identifies its searcher, which may take a ping),
// so a flood of searches from the network must not be able to start threads
// without bound; searches beyond it are dropped.
constexpr int32_t SSDP_MAX_PENDING_ANSWERS = 32;
// Polls of 10 ms that SSDP_cancel_answers waits for their threads.
constexpr int32_t SSDP_CANCEL_WAIT_POLLS = 500;
// Heartbeat ticks (100 ms) between two alive sets at most.
constexpr int32_t SSDP_ALIVE_TICKS = 600;

// The roles whose types a process announces.
enum ssdp_role : int32_t {
  SSDP_ROLE_MEDIA_SERVER = 1,
  SSDP_ROLE_RENDERER = 2,
};

// The RenderingControl type of the renderer's rows: the media server's
// stack announces the service form, the control-point program the device
// form its renderer peers know.
#define SSDP_RENDERINGCONTROL_SERVICE_TYPE "urn:schemas-upnp-org:service:RenderingControl:1"
#define SSDP_RENDERINGCONTROL_DEVICE_TYPE "urn:schemas-upnp-org:device:RenderingControl:1"

// The remote-UI and MTP devices a process may announce besides: their
// description paths and types.
#define SSDP_RUIS_DESCRIPTION_PATH "/RemoteUIServerDescription.xml"
#define SSDP_RUIC_DESCRIPTION_PATH "/RemoteUIClientDescription.xml"
#define SSDP_MTP_DESCRIPTION_PATH "/MediaTransferProtocolDescription.xml"
#define SSDP_RUIS_DEVICE_TYPE "urn:schemas-upnp-org:device:RemoteUIServer:1"
#define SSDP_RUIS_SERVICE_TYPE "urn:schemas-upnp-org:service:RemoteUIServer:1"
#define SSDP_RUIC_DEVICE_TYPE "urn:schemas-upnp-org:device:RemoteUIClient:1"
#define SSDP_RUIC_SERVICE_TYPE "urn:schemas-upnp-org:service:RemoteUIClient:1"
#define SSDP_MTP_DEVICE_TYPE "urn:microsoft-com:device:mtp:1"
#define SSDP_MTP_SERVICE_TYPE "urn:microsoft-com:service:MtpNullService:1"

// The identity of each device a process announces, as functions that give
// its UDN text (kept by their module for the life of the process). A null
// entry, and every entry until the program installs its own, is the
// platform runtime's upnp_get_udn. The control-point program installs its
// per-device identities at start.
struct upnp_ssdp_identities {
  const char *(*server)();
  const char *(*renderer)();
  const char *(*ruis)();
  const char *(*ruic)();
  const char *(*mtp)();
};

// One announcement row: its number (1 to 10), the roles that announce it,
// its type (null for the row whose type is the device UDN itself) and
// whether it belongs to the byebye set.
struct ssdp_row {
  int32_t number;
  int32_t roles;
  const char *type;
  int32_t in_byebye;
};

// The ten rows in announcement order, and the row numbers of the byebye set
// in the order it is sent (every row, so that a byebye withdraws all that
// alive announced).
extern const ssdp_row g_ssdp_rows[10];
extern const int32_t g_ssdp_byebye_order[10];

// A datagram handler: the text (terminated), the served address it arrived
// on, the sender's address text and port.
typedef void (*SSDP_handler)(const char *datagram, HTTP_server *server, const char *sender_ip, int sender_port);

// ---- Roles and handlers (set during start-up, before any SSDP thread) ----

// Turn the media-server and renderer flags on; set the control-point flag.
void upnp_ssdp_isMediaServer() noexcept;
void upnp_ssdp_isRenderer() noexcept;
// Withdraws a renderer while the servers keep running for the rest of the
// program: clears the renderer flag, then sends the renderer's byebye set
// twice on every served interface. Nothing when the flag is clear.
void upnp_ssdp_withdraw_renderer() noexcept;
void upnp_ssdp_isControlPoint(int value) noexcept;

// The flags.
int upnp_ssdp_getMediaServer() noexcept;
int upnp_ssdp_getRenderer() noexcept;
int upnp_ssdp_getControlPoint() noexcept;

// Set the media receiver registrar flag (the media server's rows include
// the registrar's service), the remote-UI client and MTP announce flags,
// and make the search also ask for remote-UI clients or servers.
void upnp_ssdp_setWMDRM() noexcept;
void upnp_ssdp_setRemoteUIClient(int value) noexcept;
void upnp_ssdp_setSearchRemoteUIClients(int value) noexcept;
void upnp_ssdp_setSearchRemoteUIServers(int value) noexcept;
void upnp_ssdp_setMTP(int value) noexcept;
int upnp_ssdp_getRemoteUIServer() noexcept;
int upnp_ssdp_getRemoteUIClient() noexcept;
int upnp_ssdp_getMTP() noexcept;

// Installs a copy of the identities; null restores upnp_get_udn for all.
void upnp_ssdp_set_identities(const upnp_ssdp_identities *identities) noexcept;

// Sets the RenderingControl type of the renderer's rows (copied pointer to
// a constant text); null restores the service form.
void upnp_ssdp_set_renderingcontrol_type(const char *type) noexcept;

// Sets the SERVER token of announcements and responses (a constant text,
// pointer kept); null restores SSDP_SERVER_TOKEN, the media server's.
void upnp_ssdp_set_server_token(const char *token) noexcept;

// The type a row announces (null for the identity row).
const char *SSDP_row_type(const ssdp_row *row) noexcept;

// Appends a handler to the table; a twentieth, or a null handler, is
// refused with an error line. The same handler may be registered twice:
// callers ask upnp_ssdp_handler_is_registered first.
void upnp_ssdp_register_handler(SSDP_handler handler, const char *name) noexcept;

// True when handler is in the table.
bool upnp_ssdp_handler_is_registered(SSDP_handler handler) noexcept;

// 1 while at least one heartbeat thread runs.
int upnp_ssdp_heartbeat_active() noexcept;

// Unless heartbeats run already, starts one heartbeat per served interface
// (for a role set after the servers started).
void upnp_ssdp_start_heartbeats() noexcept;

// The SSDP listening socket for the interface of that address: bound to
// the multicast group's address and port and a member of the group on that
// interface; -1 on failure. The caller closes it.
int upnp_create_listen_socket(const char *interface_ip) noexcept;

// The media server's set-up: media-server and control-point flags on, and
// SSDP_server_handler registered as "M-Search".
void initialize_mediaserver_ssdp() noexcept;

// Forgets the roles, the handlers, the heartbeat requests and the listen
// blacklist, for a program that sets SSDP up again (and for tests).
void upnp_ssdp_clear() noexcept;

// Sets the directory of the heartbeat's byebye marker file; null or empty
// means the data directory of the settings store. The background
// transcoding service sets ".".
void upnp_ssdp_set_marker_directory(const char *directory) noexcept;

// The path of the marker file (new text; the caller frees it).
char *upnp_ssdp_marker_path() noexcept;

// ---- Packets (pure; each returns the length written, or -1 when the
// packet would not fit in size bytes, which a caller never sends) ----

// The USN of a row: the UDN, and "::" and the type unless type is null.
int SSDP_format_usn(char *out, size_t size, const char *type, const char *udn) noexcept;

// NOTIFY ssdp:alive to destination, LOCATION "http://server:port" + path.
int SSDP_format_alive(char *out, size_t size, const char *destination_ip, int destination_port,
                      const char *server_ip, int http_port, const char *type, const char *udn,
                      const char *path) noexcept;

// NOTIFY ssdp:byebye to destination.
int SSDP_format_byebye(char *out, size_t size, const char *destination_ip, int destination_port,
                       const char *type, const char *udn) noexcept;

// The response to an M-SEARCH, with date as the DATE value.
int SSDP_format_response(char *out, size_t size, const char *server_ip, int http_port, const char *type,
                         const char *udn, const char *path, const char *date) noexcept;

// Collects the rows that answer target under the current roles ("ssdp:all"
// selects every announced row; otherwise the type, or for row 1 the UDN,
// must equal the target exactly). Returns how many were stored in rows (at
// most max).
int SSDP_select_rows(const char *target, const char *udn, const ssdp_row **rows, int max) noexcept;

// Reads an M-SEARCH datagram. Returns 1 when it is one that gets an answer
// (every required part present, a search target of at most 127 characters
// and an MX above 0) and stores the target and the MX (at most 120);
// returns 0 otherwise.
int SSDP_parse_msearch(const char *datagram, char *target, size_t target_size, int *mx) noexcept;

// 1 when the datagram is an alive message of a renderer or remote-UI client,
// or a search response of a renderer, which the client profiles want to
// see.
int SSDP_is_renderer_announcement(const char *datagram) noexcept;

// ---- Sending (0 when sent, -1 otherwise) ----

int SSDP_notify_packet(const char *destination_ip, int destination_port, int socket, const char *server_ip,
                       int http_port, const char *type, const char *udn, const char *path) noexcept;
int SSDP_byebye_packet(const char *destination_ip, int destination_port, int socket, const char *type,
                       const char *udn) noexcept;
int SSDP_http_packet(const char *destination_ip, int destination_port, int socket, const char *server_ip,
                     int http_port, const char *type, const char *udn, const char *path) noexcept;

// Sends the rows that answer target: NOTIFY ssdp:alive packets when notify
// is set, M-SEARCH responses otherwise. Returns the number of rows sent. A
// null target is critical.
int SSDP_send_notify(int socket, const char *server_ip, int http_port, const char *destination_ip,
                     int destination_port, const char *target, int notify) noexcept;

// Sends the byebye set of every announced device; returns the number of
// packets sent.
int SSDP_send_byebye(int socket, const char *destination_ip, int destination_port) noexcept;

// Sends the byebye set of the renderer's device alone (without the rows the
// media server shares when both use one identity); returns the number of
// packets sent.
int SSDP_send_renderer_byebye(int socket, const char *destination_ip, int destination_port) noexcept;

// Send the alive announcements (notify set) or the search answers of one
// extra device for target: all four of its types for "ssdp:all", else the
// one type equal to target (its identity counts as the first). Return the
// number of packets sent.
int SSDP_RemoteUIServer(int socket, const char *server_ip, int http_port, const char *destination_ip,
                        int destination_port, const char *target, int notify) noexcept;
int SSDP_RemoteUIClient(int socket, const char *server_ip, int http_port, const char *destination_ip,
                        int destination_port, const char *target, int notify) noexcept;
int SSDP_MediaTransferProtocol(int socket, const char *server_ip, int http_port, const char *destination_ip,
                               int destination_port, const char *target, int notify) noexcept;

// The number of packets SSDP_send_notify would send for target.
int SSDP_count_answers(const char *target) noexcept;

// ---- Threads (entries take the served address's HTTP_server record,
// which stays the caller's; each ends within about a second of the record's
// socket becoming 0 or the servers' run flag leaving 1, and then no longer
// touches the record, so that the stop can join it before the record is
// used again) ----

void *SSDP_heartbeat(void *server);
void *SSDP_listen(void *server);
void *SSDP_M_Search_T(void *server);

// Starts the search thread for the served address, detached; the record
// must stay as it is for the thread's life (about 12 s). The server set
// starts and joins its own search threads instead (upnp_server.h).
void SSDP_m_search(HTTP_server *server) noexcept;

// ---- Requests of the RPC interface ----

// Makes every heartbeat send an alive set now (force-alive on for 500 ms).
void upnp_ssdp_send_alive() noexcept;

// Ends a pause after a byebye request; the next heartbeat tick sends an
// alive set. Returns 1.
int SSDP_trigger_wakeup() noexcept;

// Makes the heartbeats send one byebye set and then pause.
void SSDP_trigger_byebye() noexcept;

// ---- The media server's datagram handler ----

void SSDP_server_handler(const char *datagram, HTTP_server *server, const char *sender_ip, int sender_port);

// Queues the delayed answer to one accepted M-SEARCH for target: after a
// random delay below mx seconds (mx capped at SSDP_MX_MAX) the rows that
// answer target go to the sender three times from the served address of
// server. With identify_datagram (the search's text) a sender other than
// 127.0.0.1 is handed to the client profiles as well. Returns 1 when
// queued; 0 when nothing would be sent, SSDP_MAX_PENDING_ANSWERS answers
// wait already, or memory or a thread cannot be had.
int SSDP_queue_answer(const char *target, int mx, const HTTP_server *server, const char *sender_ip,
                      int sender_port, const char *identify_datagram) noexcept;

// Delayed answers currently waiting (for tests and the status pages).
int32_t SSDP_pending_answers() noexcept;

// Drops every delayed answer not yet sent (they name the addresses of
// servers that are being stopped) and waits, a few seconds at most, until
// their threads have ended. Called by the stop of the servers.
void SSDP_cancel_answers() noexcept;
