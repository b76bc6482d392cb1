#include "upnp_ssdp.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "http_server.h"
#include "upnp_client_table.h"
#include "upnp_date.h"
#include "upnp_fileio.h"
#include "upnp_ini_file.h"
#include "upnp_server.h"
#include "upnp_settings.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_run_state.h"
#include "upnp_socket.h"
#include "upnp_string.h"
#include "upnp_thread.h"

const ssdp_row g_ssdp_rows[10] = {
    {1, SSDP_ROLE_MEDIA_SERVER | SSDP_ROLE_RENDERER, nullptr, 1},
    {2, SSDP_ROLE_MEDIA_SERVER | SSDP_ROLE_RENDERER, "upnp:rootdevice", 1},
    {3, SSDP_ROLE_MEDIA_SERVER, "urn:schemas-upnp-org:device:MediaServer:1", 1},
    {4, SSDP_ROLE_MEDIA_SERVER, "urn:schemas-upnp-org:service:ContentDirectory:1", 1},
    {5, SSDP_ROLE_MEDIA_SERVER, "urn:schemas-upnp-org:service:ConnectionManager:1", 1},
    {6, SSDP_ROLE_MEDIA_SERVER, SSDP_MS_REGISTRAR_TYPE, 1},
    {7, SSDP_ROLE_RENDERER, "urn:schemas-upnp-org:device:MediaRenderer:1", 1},
    {8, SSDP_ROLE_RENDERER, "urn:schemas-upnp-org:service:ConnectionManager:1", 1},
    {9, SSDP_ROLE_RENDERER, "urn:schemas-upnp-org:service:AVTransport:1", 1},
    {10, SSDP_ROLE_RENDERER, "urn:schemas-upnp-org:service:RenderingControl:1", 1},
};

// Every type that alive announces is withdrawn, or control points keep it
// cached until its max-age runs out.
const int32_t g_ssdp_byebye_order[10] = {1, 2, 3, 4, 5, 6, 7, 10, 8, 9};

namespace {

const char k_search_renderer[] =
    "M-SEARCH * HTTP/1.1\r\nMX: 10\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nHOST: "
    "239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n\r\n";
const char k_search_server[] =
    "M-SEARCH * HTTP/1.1\r\nMX: 10\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\nHOST: "
    "239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n\r\n";

// Roles, handlers and the heartbeat requests are plain shared words:
// written during start-up or by the RPC thread, read by the SSDP threads
// every 100 ms.
std::atomic<int> g_media_server{0};
std::atomic<int> g_renderer{0};
std::atomic<int> g_control_point{0};
std::atomic<int> g_wmdrm{0};
std::atomic<int> g_announce_ruis{0};
std::atomic<int> g_announce_ruic{0};
std::atomic<int> g_search_ruic{0};
std::atomic<int> g_search_ruis{0};
std::atomic<int> g_announce_mtp{0};
std::atomic<int32_t> g_heartbeats{0};

// Held for one pass of alive or answer packets, from the reading of the
// roles to the last packet, so that a withdrawal can wait for a pass that
// read the roles before it.
std::mutex g_announce_pass;

// Set during start-up, before any SSDP thread runs.
upnp_ssdp_identities g_identities = {nullptr, nullptr, nullptr, nullptr, nullptr};
const char *g_renderingcontrol_type = SSDP_RENDERINGCONTROL_SERVICE_TYPE;
std::atomic<const char *> g_server_token{SSDP_SERVER_TOKEN};

const char k_search_ruic[] =
    "M-SEARCH * HTTP/1.1\r\nMX: 3\r\nST: urn:schemas-upnp-org:device:RemoteUIClient:1\r\nHOST: "
    "239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n\r\n";
const char k_search_ruis[] =
    "M-SEARCH * HTTP/1.1\r\nMX: 3\r\nST: urn:schemas-upnp-org:device:RemoteUIServer:1\r\nHOST: "
    "239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n\r\n";

const char *identity(const char *(*source)()) { return source ? source() : upnp_get_udn(); }
const char *server_udn() { return identity(g_identities.server); }
const char *renderer_udn() { return identity(g_identities.renderer); }

// One extra device: its identity, description path, the four types it
// announces (null for the identity) and whether its byebye set is sent.
struct extra_device {
  const char *(*udn)();
  const char *path;
  const char *types[4];
};
const char *ruis_udn() { return identity(g_identities.ruis); }
const char *ruic_udn() { return identity(g_identities.ruic); }
const char *mtp_udn() { return identity(g_identities.mtp); }
const extra_device k_ruis = {ruis_udn, SSDP_RUIS_DESCRIPTION_PATH,
                             {nullptr, "upnp:rootdevice", SSDP_RUIS_DEVICE_TYPE, SSDP_RUIS_SERVICE_TYPE}};
const extra_device k_ruic = {ruic_udn, SSDP_RUIC_DESCRIPTION_PATH,
                             {nullptr, "upnp:rootdevice", SSDP_RUIC_DEVICE_TYPE, SSDP_RUIC_SERVICE_TYPE}};
const extra_device k_mtp = {mtp_udn, SSDP_MTP_DESCRIPTION_PATH,
                            {nullptr, "upnp:rootdevice", SSDP_MTP_DEVICE_TYPE, SSDP_MTP_SERVICE_TYPE}};

SSDP_handler g_handlers[SSDP_MAX_HANDLERS];
std::atomic<int32_t> g_handler_count{0};

std::atomic<int> g_force_alive{0};
std::atomic<int> g_byebye_requested{0};
std::atomic<int> g_paused{0};
std::atomic<int> g_wakeup_requested{0};

std::atomic<int32_t> g_pending_answers{0};
// Raised by every stop of the servers: an answer made before it names an
// address that may be gone, so it is not sent.
std::atomic<uint32_t> g_answer_epoch{0};

// The listen blacklist and the marker directory are changed by several
// threads; this lock guards both.
struct ssdp_state_lock {
  ssdp_state_lock() { InitializeCriticalSection(&section); }
  CriticalSection section;
};
CriticalSection *state_lock() {
  static ssdp_state_lock lock;
  return &lock.section;
}
char strIFblacklist[SSDP_BLACKLIST_MAX + 1];
std::string g_marker_directory;

// One accepted M-SEARCH, owned by its answer thread. The receiving address
// and port are copied, so the answer does not depend on the server record
// staying as it was. The thread also identifies the searcher, which may
// take a ping: that wait must not hold up the listen thread.
struct ssdp_answer {
  int32_t delay;  // seconds
  char target[SSDP_TARGET_MAX + 1];
  char searcher_ip[UPNP_IP_TEXT_SIZE];
  int32_t searcher_port;
  char server_ip[HTTP_IP_SIZE];
  int32_t http_port;
  uint32_t epoch;       // g_answer_epoch when the search arrived
  int32_t answer;       // the search names a type this process announces
  int32_t identify;     // hand the searcher to the client profiles
  char datagram[SSDP_HANDLER_TEXT_MAX + 1];
};

// The search socket and the terminator that shuts it down after the answer
// window; owned by the search thread, which joins the terminator before it
// closes the socket, so the socket is shut and closed exactly once each.
struct ssdp_search {
  int32_t socket;
  std::atomic<int> done;
};

// The run flag and a server's socket are written by the stop path on
// another thread while these loops poll them.
bool server_running() { return g_server_running.load() == 1; }

bool instance_open(const HTTP_server *server) {
  return server_running() && __atomic_load_n(&server->socket, __ATOMIC_ACQUIRE) != 0;
}

int roles() {
  return (g_media_server.load() ? SSDP_ROLE_MEDIA_SERVER : 0) | (g_renderer.load() ? SSDP_ROLE_RENDERER : 0);
}

// The registrar's row belongs to the media server when it announces it.
bool row_active(const ssdp_row &row, int active) {
  if (!(row.roles & active)) return false;
  return row.number != 6 || g_wmdrm.load() != 0;
}

// The rows of the active roles that answer target, each device with its
// own identity; the shared rows appear once while both roles share one.
int select_rows(const char *target, const char *udn, int active, const ssdp_row **rows, int max) {
  if (!target || !rows) return 0;
  const bool all = strcmp(target, "ssdp:all") == 0;
  int count = 0;
  for (const ssdp_row &row : g_ssdp_rows) {
    if (count >= max) break;
    if (!row_active(row, active)) continue;
    const char *type = row.type ? SSDP_row_type(&row) : udn;
    if (all || (type && strcmp(target, type) == 0)) rows[count++] = &row;
  }
  return count;
}

// The description a row's LOCATION names: the media server's, unless the
// row belongs to the renderer alone in this pass.
const char *row_path(const ssdp_row *row, int pass_roles) {
  return (row->roles & pass_roles & SSDP_ROLE_MEDIA_SERVER) ? SSDP_DESCRIPTION_PATH
                                                             : SSDP_RENDERER_DESCRIPTION_PATH;
}

// The announced devices of the two roles: one pass per identity. While
// both roles use one identity, one pass covers both.
struct role_pass {
  int roles;
  const char *udn;
};
int role_passes(role_pass passes[2]) {
  const int active = roles();
  if (active == 0) return 0;
  const char *server = (active & SSDP_ROLE_MEDIA_SERVER) ? server_udn() : nullptr;
  const char *renderer = (active & SSDP_ROLE_RENDERER) ? renderer_udn() : nullptr;
  if (server && renderer && strcmp(server, renderer) != 0) {
    passes[0] = {SSDP_ROLE_MEDIA_SERVER, server};
    passes[1] = {SSDP_ROLE_RENDERER, renderer};
    return 2;
  }
  passes[0] = {active, server ? server : renderer};
  return 1;
}

int send_extra(const extra_device &device, int socket, const char *server_ip, int http_port,
               const char *destination_ip, int destination_port, const char *target, int notify) {
  if (!target) return 0;
  const char *udn = device.udn();
  const bool all = strcmp(target, "ssdp:all") == 0;
  int sent = 0;
  for (const char *type : device.types) {
    const char *shown = type ? type : udn;
    if (!all && (!shown || strcmp(target, shown) != 0)) continue;
    if (notify)
      SSDP_notify_packet(destination_ip, destination_port, socket, server_ip, http_port, type, udn, device.path);
    else
      SSDP_http_packet(destination_ip, destination_port, socket, server_ip, http_port, type, udn, device.path);
    ++sent;
  }
  return sent;
}

int count_extra(const extra_device &device, const char *target) {
  if (strcmp(target, "ssdp:all") == 0) return static_cast<int>(std::size(device.types));
  const char *udn = device.udn();
  int count = 0;
  for (const char *type : device.types) {
    const char *shown = type ? type : udn;
    if (shown && strcmp(target, shown) == 0) ++count;
  }
  return count;
}

void critical(const char *text) {
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_CRITICAL, "[Critical] - %s", text);
  upnp_print_message_to_console(LOG_LEVEL_CRITICAL, LOG_SSDP, "[Critical] - %s", text);
  upnp_log_shutdown_on_critical_error();
}

void log_packet(const char *function, const char *packet) {
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SSDP:%s ### SSDP sending:\n%s", function, packet);
}

int send_packet(int socket, const char *packet, int length, const char *ip, int port) {
  return upnp_sendto(socket, packet, static_cast<size_t>(length), ip, port) == length ? 0 : -1;
}

bool answer_current(const ssdp_answer *answer) {
  return server_running() && g_answer_epoch.load() == answer->epoch;
}

// Sleeps milliseconds in steps of 100 ms; false when the servers stopped
// meanwhile (or, for an answer, were stopped since it was made).
bool sleep_while_running(uint32_t milliseconds, const ssdp_answer *answer = nullptr) {
  while (milliseconds > 0) {
    uint32_t step = milliseconds < 100 ? milliseconds : 100;
    Sleep(step);
    milliseconds -= step;
    if (!server_running() || (answer && !answer_current(answer))) return false;
  }
  return true;
}

// Skips blanks and tabs.
const char *skip_blanks(const char *p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

bool blacklisted(const char *ip) {
  upnp_lock_guard guard(state_lock());
  size_t length = strlen(ip);
  for (const char *at = strstr(strIFblacklist, ip); at; at = strstr(at + 1, ip))
    if (at > strIFblacklist && at[-1] == ',' && (at[length] == ',' || at[length] == '\0')) return true;
  return false;
}

void blacklist(const char *ip) {
  upnp_lock_guard guard(state_lock());
  // The text keeps its first 511 characters; later addresses are dropped.
  std::string next = std::string(strIFblacklist) + ',' + ip;
  snprintf(strIFblacklist, sizeof strIFblacklist, "%.*s", static_cast<int>(SSDP_BLACKLIST_MAX), next.c_str());
}

// Hands a datagram to every handler in registration order.
void dispatch(const char *text, HTTP_server *server, const char *ip, int port) {
  int32_t count = g_handler_count.load();
  for (int32_t i = 0; i < count; ++i)
    if (g_handlers[i]) g_handlers[i](text, server, ip, port);
}

// The listen socket: bound to the group's address and port and a member of
// the group on the served address; -1 on failure.
int SSDP_create_listen_socket(const char *server_ip) {
  int s = upnp_socket_create_udp();
  if (s < 0) {
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SOCK:### upnp_socket_create_udp failed");
    return -1;
  }
  setSockOptNoSignal(s);
  setSockOptReuseAddr(s);
  if (upnp_socket_bind(s, SSDP_MULTICAST_ADDRESS, SSDP_PORT) != 0) {
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SOCK:### upnp_socket_bind failed");
    close(s);
    return -1;
  }
  if (upnp_socket_setSockOptAddMembership(s, SSDP_MULTICAST_ADDRESS, server_ip) != 0) {
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SOCK:### setSockOptAddMembership failed");
    close(s);
    return -1;
  }
  // Only the group joined on this address: by default Linux hands every
  // socket bound to the group the datagrams of every membership of the
  // host, and each served address would then answer every search.
  int all = 0;
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
  // A receive time-out lets the thread see a stop within a second even
  // when nothing arrives.
  setSockOptReceiveTimeout(s, 1000);
  return s;
}

void *SSDP_send_notify_packet(void *argument) {
  upnp_init_thread("SSDP_send_notify_packet");
  ssdp_answer *answer = static_cast<ssdp_answer *>(argument);
  int s = answer->answer ? upnp_socket_create_udp() : -1;
  if (s >= 0) {
    setSockOptNoSignal(s);
    if (sleep_while_running(static_cast<uint32_t>(answer->delay) * 1000, answer))
      for (int i = 0; i < 3 && answer_current(answer); ++i)
        SSDP_send_notify(s, answer->server_ip, answer->http_port, answer->searcher_ip, answer->searcher_port,
                         answer->target, 0);
    shutdown(s, SHUT_RDWR);
    close(s);
  }
  // After the answer: the searcher's own requests identify it as well, so
  // this may come late, and the answer's timing stays the searcher's.
  if (answer->identify && server_running()) upnp_client_db_add_by_ip(answer->searcher_ip, answer->datagram);
  upnp_free_impl(answer);
  --g_pending_answers;
  upnp_end_thread();
}

void *SSDP_M_Search_Terminate(void *argument) {
  upnp_init_thread("SSDP_M_Search_Terminate");
  ssdp_search *search = static_cast<ssdp_search *>(argument);
  for (int i = 0; i < 11 && server_running() && !search->done.load(); ++i) Sleep(1000);
  shutdown(search->socket, SHUT_RDWR);
  upnp_end_thread();
}

// Binds s to the served address with the first free port of the search
// range; false when every port is taken.
bool bind_search_port(int s, const char *ip) {
  for (int port = SSDP_SEARCH_PORT_FIRST; port <= SSDP_SEARCH_PORT_LAST; ++port)
    if (upnp_socket_bind(s, ip, port) == 0) return true;
  return false;
}

}  // namespace

void upnp_ssdp_isMediaServer() noexcept { g_media_server = 1; }
void upnp_ssdp_isRenderer() noexcept { g_renderer = 1; }

void upnp_ssdp_isControlPoint(int value) noexcept { g_control_point = value; }
int upnp_ssdp_getMediaServer() noexcept { return g_media_server.load(); }
int upnp_ssdp_getRenderer() noexcept { return g_renderer.load(); }
int upnp_ssdp_getControlPoint() noexcept { return g_control_point.load(); }

void upnp_ssdp_setWMDRM() noexcept { g_wmdrm = 1; }
void upnp_ssdp_setRemoteUIClient(int value) noexcept { g_announce_ruic = value; }
void upnp_ssdp_setSearchRemoteUIClients(int value) noexcept { g_search_ruic = value; }
void upnp_ssdp_setSearchRemoteUIServers(int value) noexcept { g_search_ruis = value; }
void upnp_ssdp_setMTP(int value) noexcept { g_announce_mtp = value; }
int upnp_ssdp_getRemoteUIServer() noexcept { return g_announce_ruis.load(); }
int upnp_ssdp_getRemoteUIClient() noexcept { return g_announce_ruic.load(); }
int upnp_ssdp_getMTP() noexcept { return g_announce_mtp.load(); }

void upnp_ssdp_set_identities(const upnp_ssdp_identities *identities) noexcept {
  g_identities = identities ? *identities : upnp_ssdp_identities{nullptr, nullptr, nullptr, nullptr, nullptr};
}

void upnp_ssdp_set_renderingcontrol_type(const char *type) noexcept {
  g_renderingcontrol_type = type ? type : SSDP_RENDERINGCONTROL_SERVICE_TYPE;
}

void upnp_ssdp_set_server_token(const char *token) noexcept {
  g_server_token.store(token ? token : SSDP_SERVER_TOKEN);
}

const char *SSDP_row_type(const ssdp_row *row) noexcept {
  if (!row) return nullptr;
  return row->number == 10 ? g_renderingcontrol_type : row->type;
}

bool upnp_ssdp_handler_is_registered(SSDP_handler handler) noexcept {
  int32_t count = g_handler_count.load();
  for (int32_t i = 0; i < count; ++i)
    if (g_handlers[i] == handler) return true;
  return false;
}

int upnp_ssdp_heartbeat_active() noexcept { return g_heartbeats.load() > 0 ? 1 : 0; }

int upnp_create_listen_socket(const char *interface_ip) noexcept { return SSDP_create_listen_socket(interface_ip); }

void upnp_ssdp_register_handler(SSDP_handler handler, const char *name) noexcept {
  int32_t count = g_handler_count.load();
  if (count >= SSDP_MAX_HANDLERS) {
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_ERROR,
             "[Error] - LOG_SSDP:upnp_ssdp_register_handler Too many callback handlers registered");
    return;
  }
  if (!handler) {
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_ERROR,
             "[Error] - LOG_SSDP:upnp_ssdp_register_handler missing handler function for %s", name ? name : "");
    return;
  }
  g_handlers[count] = handler;
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SSDP:upnp_ssdp_register_handler registered handler %s", name ? name : "");
  g_handler_count = count + 1;
}

void initialize_mediaserver_ssdp() noexcept {
  upnp_ssdp_isMediaServer();
  upnp_ssdp_setWMDRM();
  upnp_ssdp_isControlPoint(1);
  upnp_ssdp_register_handler(SSDP_server_handler, "M-Search");
}

void upnp_ssdp_clear() noexcept {
  g_media_server = 0;
  g_renderer = 0;
  g_control_point = 0;
  g_wmdrm = 0;
  g_announce_ruis = 0;
  g_announce_ruic = 0;
  g_search_ruic = 0;
  g_search_ruis = 0;
  g_announce_mtp = 0;
  g_handler_count = 0;
  for (SSDP_handler &handler : g_handlers) handler = nullptr;
  g_force_alive = 0;
  g_byebye_requested = 0;
  g_paused = 0;
  g_wakeup_requested = 0;
  upnp_lock_guard guard(state_lock());
  strIFblacklist[0] = '\0';
}

void upnp_ssdp_set_marker_directory(const char *directory) noexcept {
  upnp_lock_guard guard(state_lock());
  g_marker_directory = directory ? directory : "";
}

char *upnp_ssdp_marker_path() noexcept {
  std::string directory;
  {
    upnp_lock_guard guard(state_lock());
    directory = g_marker_directory;
  }
  if (directory.empty()) {
    const char *data = upnp_ini_file_get_DATA_Dir();
    directory = data ? data : "";
  }
  std::string path = directory + '/' + "byebye";
  return upnp_strdup_impl(path.c_str());
}

int SSDP_format_usn(char *out, size_t size, const char *type, const char *udn) noexcept {
  if (!out || size == 0 || !udn) return -1;
  int n = type ? snprintf(out, size, "%s::%s", udn, type) : snprintf(out, size, "%s", udn);
  return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

int SSDP_format_alive(char *out, size_t size, const char *destination_ip, int destination_port, const char *server_ip,
                      int http_port, const char *type, const char *udn, const char *path) noexcept {
  char usn[SSDP_USN_SIZE];
  if (!out || !destination_ip || !server_ip || !path || SSDP_format_usn(usn, sizeof usn, type, udn) < 0) return -1;
  int n = snprintf(out, size,
                   "NOTIFY * HTTP/1.1\r\nHOST: %s:%d\r\nCACHE-CONTROL: max-age=%u\r\nLOCATION: http://%s:%d%s\r\nNT: "
                   "%s\r\nNTS: ssdp:alive\r\nSERVER: %s\r\nUSN: %s\r\n\r\n",
                   destination_ip, destination_port, g_UPNP_SSDP_BEAT_TIME, server_ip, http_port, path,
                   type ? type : udn, g_server_token.load(), usn);
  return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

int SSDP_format_byebye(char *out, size_t size, const char *destination_ip, int destination_port, const char *type,
                       const char *udn) noexcept {
  char usn[SSDP_USN_SIZE];
  if (!out || !destination_ip || SSDP_format_usn(usn, sizeof usn, type, udn) < 0) return -1;
  int n = snprintf(out, size, "NOTIFY * HTTP/1.1\r\nHOST: %s:%d\r\nNT: %s\r\nNTS: ssdp:byebye\r\nUSN: %s\r\n\r\n",
                   destination_ip, destination_port, type ? type : udn, usn);
  return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

int SSDP_format_response(char *out, size_t size, const char *server_ip, int http_port, const char *type,
                         const char *udn, const char *path, const char *date) noexcept {
  char usn[SSDP_USN_SIZE];
  if (!out || !server_ip || !path || !date || SSDP_format_usn(usn, sizeof usn, type, udn) < 0) return -1;
  int n = snprintf(out, size,
                   "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%u\r\nDATE: %s\r\nEXT:\r\nLOCATION: http://%s:%d%s\r\n"
                   "SERVER: %s\r\nST: %s\r\nUSN: %s\r\nContent-Length: 0\r\n\r\n",
                   g_UPNP_SSDP_BEAT_TIME, date, server_ip, http_port, path, g_server_token.load(), type ? type : udn,
                   usn);
  return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

int SSDP_select_rows(const char *target, const char *udn, const ssdp_row **rows, int max) noexcept {
  return select_rows(target, udn, roles(), rows, max);
}

int SSDP_parse_msearch(const char *datagram, char *target, size_t target_size, int *mx) noexcept {
  if (!datagram || !target || target_size == 0 || !mx) return 0;
  if (!upnp_istrstr(datagram, "M-SEARCH") || !strchr(datagram, '*') || !strstr(datagram, "HTTP/1.1") ||
      !upnp_istrstr(datagram, "\nHOST") || !upnp_istrstr(datagram, "\nMX") || !upnp_istrstr(datagram, "\nST") ||
      !upnp_istrstr(datagram, "\nMAN"))
    return 0;

  const char *st = upnp_istrstr(datagram, "\nST:");
  if (!st) return 0;
  st = skip_blanks(st + 4);
  size_t length = 0;
  while (static_cast<unsigned char>(st[length]) >= '!') ++length;
  // An empty target is no search; an overlong one names no type of ours.
  if (length == 0 || length > SSDP_TARGET_MAX || length >= target_size) return 0;

  const char *mx_text = upnp_istrstr(datagram, "\nMX:");
  if (!mx_text) return 0;
  mx_text = skip_blanks(mx_text + 4);
  int32_t value = 0;
  for (; *mx_text >= '0' && *mx_text <= '9'; ++mx_text)
    if (value <= SSDP_MX_MAX) value = value * 10 + (*mx_text - '0');
  if (value <= 0) return 0;
  if (value > SSDP_MX_MAX) value = SSDP_MX_MAX;

  memcpy(target, st, length);
  target[length] = '\0';
  *mx = value;
  return 1;
}

int SSDP_is_renderer_announcement(const char *datagram) noexcept {
  if (!datagram) return 0;
  if (strstr(datagram, "NOTIFY *") &&
      (strstr(datagram, "MediaRenderer:1") || strstr(datagram, "RemoteUIClientDevice:1")) &&
      strstr(datagram, "ssdp:alive"))
    return 1;
  return strstr(datagram, "urn:schemas-upnp-org:device:MediaRenderer:1") && upnp_istrstr(datagram, "Location:")
             ? 1
             : 0;
}

int SSDP_notify_packet(const char *destination_ip, int destination_port, int socket, const char *server_ip,
                       int http_port, const char *type, const char *udn, const char *path) noexcept {
  char packet[SSDP_PACKET_SIZE];
  int n = SSDP_format_alive(packet, sizeof packet, destination_ip, destination_port, server_ip, http_port, type, udn,
                            path);
  if (n < 0) {
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_ERROR, "[Error] - LOG_SSDP:SSDP_notify_packet packet too long, not sent");
    return -1;
  }
  log_packet("SSDP_notify_packet", packet);
  return send_packet(socket, packet, n, destination_ip, destination_port);
}

int SSDP_byebye_packet(const char *destination_ip, int destination_port, int socket, const char *type,
                       const char *udn) noexcept {
  char packet[SSDP_PACKET_SIZE];
  int n = SSDP_format_byebye(packet, sizeof packet, destination_ip, destination_port, type, udn);
  if (n < 0) {
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_ERROR, "[Error] - LOG_SSDP:SSDP_byebye_packet packet too long, not sent");
    return -1;
  }
  log_packet("SSDP_byebye_packet", packet);
  return send_packet(socket, packet, n, destination_ip, destination_port);
}

int SSDP_http_packet(const char *destination_ip, int destination_port, int socket, const char *server_ip,
                     int http_port, const char *type, const char *udn, const char *path) noexcept {
  char date[64];
  upnp_date_getGMT(date, sizeof date);
  char packet[SSDP_PACKET_SIZE];
  int n = SSDP_format_response(packet, sizeof packet, server_ip, http_port, type, udn, path, date);
  if (n < 0) {
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_ERROR, "[Error] - LOG_SSDP:SSDP_http_packet packet too long, not sent");
    return -1;
  }
  log_packet("SSDP_http_packet", packet);
  return send_packet(socket, packet, n, destination_ip, destination_port);
}

int SSDP_send_notify(int socket, const char *server_ip, int http_port, const char *destination_ip,
                     int destination_port, const char *target, int notify) noexcept {
  if (!target) {
    critical("LOG_SSDP:SSDP_send_notify called with invalid argument");
    return 0;
  }
  std::lock_guard<std::mutex> pass(g_announce_pass);
  role_pass passes[2];
  int pass_count = role_passes(passes);
  int sent = 0;
  for (int p = 0; p < pass_count; ++p) {
    const ssdp_row *rows[std::size(g_ssdp_rows)];
    int count = select_rows(target, passes[p].udn, passes[p].roles, rows, static_cast<int>(std::size(rows)));
    for (int i = 0; i < count; ++i) {
      const char *type = SSDP_row_type(rows[i]);
      if (notify)
        SSDP_notify_packet(destination_ip, destination_port, socket, server_ip, http_port, type, passes[p].udn,
                           row_path(rows[i], passes[p].roles));
      else
        SSDP_http_packet(destination_ip, destination_port, socket, server_ip, http_port, type, passes[p].udn,
                         row_path(rows[i], passes[p].roles));
    }
    sent += count;
  }
  if (g_announce_ruis.load())
    sent += SSDP_RemoteUIServer(socket, server_ip, http_port, destination_ip, destination_port, target, notify);
  if (g_announce_ruic.load())
    sent += SSDP_RemoteUIClient(socket, server_ip, http_port, destination_ip, destination_port, target, notify);
  if (g_announce_mtp.load())
    sent += SSDP_MediaTransferProtocol(socket, server_ip, http_port, destination_ip, destination_port, target,
                                       notify);
  return sent;
}

int SSDP_count_answers(const char *target) noexcept {
  if (!target) return 0;
  role_pass passes[2];
  int pass_count = role_passes(passes);
  int count = 0;
  for (int p = 0; p < pass_count; ++p) {
    const ssdp_row *rows[std::size(g_ssdp_rows)];
    count += select_rows(target, passes[p].udn, passes[p].roles, rows, static_cast<int>(std::size(rows)));
  }
  if (g_announce_ruis.load()) count += count_extra(k_ruis, target);
  if (g_announce_ruic.load()) count += count_extra(k_ruic, target);
  if (g_announce_mtp.load()) count += count_extra(k_mtp, target);
  return count;
}

int SSDP_RemoteUIServer(int socket, const char *server_ip, int http_port, const char *destination_ip,
                        int destination_port, const char *target, int notify) noexcept {
  return send_extra(k_ruis, socket, server_ip, http_port, destination_ip, destination_port, target, notify);
}

int SSDP_RemoteUIClient(int socket, const char *server_ip, int http_port, const char *destination_ip,
                        int destination_port, const char *target, int notify) noexcept {
  return send_extra(k_ruic, socket, server_ip, http_port, destination_ip, destination_port, target, notify);
}

int SSDP_MediaTransferProtocol(int socket, const char *server_ip, int http_port, const char *destination_ip,
                               int destination_port, const char *target, int notify) noexcept {
  return send_extra(k_mtp, socket, server_ip, http_port, destination_ip, destination_port, target, notify);
}

int SSDP_send_byebye(int socket, const char *destination_ip, int destination_port) noexcept {
  role_pass passes[2];
  int pass_count = role_passes(passes);
  int sent = 0;
  for (int p = 0; p < pass_count; ++p) {
    for (int32_t number : g_ssdp_byebye_order) {
      const ssdp_row &row = g_ssdp_rows[number - 1];
      if (!row_active(row, passes[p].roles) || !row.in_byebye) continue;
      SSDP_byebye_packet(destination_ip, destination_port, socket, SSDP_row_type(&row), passes[p].udn);
      ++sent;
    }
  }
  // The extra devices withdraw their identity, root device and device type
  // (the MTP device its first two); their other types are left to expire.
  struct extra_byebye {
    bool announced;
    const extra_device *device;
    int types;
  };
  const extra_byebye extras[] = {{g_announce_ruis.load() != 0, &k_ruis, 3},
                                 {g_announce_ruic.load() != 0, &k_ruic, 3},
                                 {g_announce_mtp.load() != 0, &k_mtp, 2}};
  for (const extra_byebye &extra : extras) {
    if (!extra.announced) continue;
    const char *udn = extra.device->udn();
    for (int i = 0; i < extra.types; ++i) {
      SSDP_byebye_packet(destination_ip, destination_port, socket, extra.device->types[i], udn);
      ++sent;
    }
  }
  return sent;
}

int SSDP_send_renderer_byebye(int socket, const char *destination_ip, int destination_port) noexcept {
  const char *renderer = renderer_udn();
  if (!renderer) return 0;
  // Rows the media server announces under the same identity stay: they
  // still stand for a device that is there.
  const char *server = g_media_server.load() ? server_udn() : nullptr;
  const bool shared = server && strcmp(server, renderer) == 0;
  int sent = 0;
  for (int32_t number : g_ssdp_byebye_order) {
    const ssdp_row &row = g_ssdp_rows[number - 1];
    if (!(row.roles & SSDP_ROLE_RENDERER) || !row.in_byebye) continue;
    if (shared && (row.roles & SSDP_ROLE_MEDIA_SERVER)) continue;
    SSDP_byebye_packet(destination_ip, destination_port, socket, SSDP_row_type(&row), renderer);
    ++sent;
  }
  return sent;
}

void upnp_ssdp_withdraw_renderer() noexcept {
  // The role goes first, so that neither the heartbeats nor the search
  // answers name the renderer after its byebye; a pass that read it before
  // ends before the byebye.
  if (!g_renderer.exchange(0)) return;
  { std::lock_guard<std::mutex> settle(g_announce_pass); }
  if (!server_running()) return;
  for (int i = 0; i < UPNP_MAX_SERVED_INTERFACES; ++i) {
    const HTTP_server *server = upnp_server_get_interface(i);
    if (!server) break;
    int s = upnp_socket_create_udp();
    if (s < 0) {
      UPNP_LOG(LOG_SSDP, LOG_LEVEL_PROBLEM, "LOG_SSDP:renderer byebye: no UDP socket for %s", server->IP);
      continue;
    }
    setSockOptReuseAddr(s);
    if (upnp_socket_bind(s, server->IP, SSDP_PORT) != 0) {
      const int error = errno;
      UPNP_LOG(LOG_SSDP, LOG_LEVEL_PROBLEM, "LOG_SSDP:renderer byebye: could not bind to %s:%d (%d)", server->IP,
               SSDP_PORT, error);
      close(s);
      continue;
    }
    setSockOptMulticast(s, upnp_setting_int(UPNP_SETTING_SSDPTTL), server->IP);
    setSockOptNoSignal(s);
    // Twice, as at a stop: a single datagram may be lost.
    SSDP_send_renderer_byebye(s, SSDP_MULTICAST_ADDRESS, SSDP_PORT);
    SSDP_send_renderer_byebye(s, SSDP_MULTICAST_ADDRESS, SSDP_PORT);
    close(s);
  }
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SSDP:renderer withdrawn");
}

void *SSDP_heartbeat(void *argument) {
  upnp_init_thread("SSDP_heartbeat");
  HTTP_server *server = static_cast<HTTP_server *>(argument);
  int s = upnp_socket_create_udp();
  if (s < 0) {
    critical("LOG_SSDP:SSDP_heartbeat could create UDP socket");
    upnp_end_thread();
  }
  setSockOptReuseAddr(s);
  if (upnp_socket_bind(s, server->IP, SSDP_PORT) != 0) {
    char text[128];
    snprintf(text, sizeof text, "LOG_SSDP:SSDP_heartbeat could not bind to %s:%d", server->IP, SSDP_PORT);
    close(s);
    critical(text);
    upnp_end_thread();
  }
  setSockOptMulticast(s, upnp_setting_int(UPNP_SETTING_SSDPTTL), server->IP);
  setSockOptNoSignal(s);
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SSDP:SSDP_heartbeat SSDP heartbeat started for %s:%d", server->IP,
           SSDP_PORT);
  ++g_heartbeats;

  // The marker is left behind by a run that did not stop cleanly (or made by
  // the heartbeat of another address that started first); clients may still
  // hold the old announcements, so they are withdrawn first.
  char *marker = upnp_ssdp_marker_path();
  if (marker && upnp_file_exists(marker)) {
    SSDP_send_byebye(s, SSDP_MULTICAST_ADDRESS, SSDP_PORT);
    SSDP_send_byebye(s, SSDP_MULTICAST_ADDRESS, SSDP_PORT);
  }
  if (marker) {
    upnp_file *file = upnp_file_open_write(marker);
    if (file) upnp_file_close(file);
  }

  if (sleep_while_running(1000)) {
    SSDP_send_notify(s, server->IP, server->http_port, SSDP_MULTICAST_ADDRESS, SSDP_PORT, "ssdp:all", 1);
    Sleep(210);
    SSDP_send_notify(s, server->IP, server->http_port, SSDP_MULTICAST_ADDRESS, SSDP_PORT, "ssdp:all", 1);
    Sleep(210);
  }

  const int32_t beat_ticks = static_cast<int32_t>(g_UPNP_SSDP_BEAT_TIME / 3) * 10;
  int32_t ticks = 0;
  while (instance_open(server)) {
    Sleep(100);
    if (!instance_open(server)) break;
    if (g_byebye_requested.exchange(0)) {
      SSDP_send_byebye(s, SSDP_MULTICAST_ADDRESS, SSDP_PORT);
      g_paused = 1;
    }
    if (g_paused.load()) continue;
    if (g_wakeup_requested.exchange(0))
      SSDP_send_notify(s, server->IP, server->http_port, SSDP_MULTICAST_ADDRESS, SSDP_PORT, "ssdp:all", 1);
    ++ticks;
    if (ticks >= SSDP_ALIVE_TICKS || ticks > beat_ticks || g_force_alive.exchange(0)) {
      SSDP_send_notify(s, server->IP, server->http_port, SSDP_MULTICAST_ADDRESS, SSDP_PORT, "ssdp:all", 1);
      ticks = 0;
    }
  }

  SSDP_send_byebye(s, SSDP_MULTICAST_ADDRESS, SSDP_PORT);
  SSDP_send_byebye(s, SSDP_MULTICAST_ADDRESS, SSDP_PORT);
  if (marker) {
    upnp_file_delete(marker);
    upnp_free_impl(marker);
  }
  --g_heartbeats;
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SSDP:SSDPheartbeat SSDP heartbeat stopped for %s", server->IP);
  shutdown(s, SHUT_RDWR);
  close(s);
  upnp_end_thread();
}

void *SSDP_listen(void *argument) {
  upnp_init_thread("SSDP_listen");
  HTTP_server *server = static_cast<HTTP_server *>(argument);
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SSDP:### starting SSDP listen thread");
  // A socket that cannot be made gets one more attempt per address; a
  // receive that fails makes a new socket. Both happen on this thread, so
  // that the stop that joins it knows that no listener is left behind.
  char datagram[SSDP_DATAGRAM_MAX + 1];
  while (server_running()) {
    int s = SSDP_create_listen_socket(server->IP);
    if (s < 0) {
      UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SSDP:### Could not create listen socket for IP %s!", server->IP);
      if (blacklisted(server->IP)) break;
      blacklist(server->IP);
      Sleep(50);
      continue;
    }
    bool failed = false;
    while (!failed && instance_open(server)) {
      char sender[UPNP_IP_TEXT_SIZE];
      int port = 0;
      int received = upnp_recvfrom(s, datagram, SSDP_DATAGRAM_MAX, sender, &port);
      int error = errno;
      if (received <= 0) {
        // The receive time-out only gives the loop a chance to look at the
        // run flag.
        if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) continue;
        UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SSDP:### socket received bad value: %i bytes", received);
        failed = true;
        continue;
      }
      datagram[received] = '\0';
      dispatch(datagram, server, sender, port);
    }
    shutdown(s, SHUT_RDWR);
    close(s);
    if (!failed || !instance_open(server)) break;
    Sleep(50);
  }
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SSDP:### SSDP terminated listen thread");
  upnp_end_thread();
}

void *SSDP_M_Search_T(void *argument) {
  upnp_init_thread("SSDP_M_Search_T");
  HTTP_server *server = static_cast<HTTP_server *>(argument);
  int s = upnp_socket_create_udp();
  if (s < 0 || !bind_search_port(s, server->IP)) {
    if (s >= 0) close(s);
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SSDP: SSDP terminated M-Search thread - no free port found");
    upnp_end_thread();
  }
  setSockOptNoSignal(s);
  setSockOptMulticast(s, upnp_setting_int(UPNP_SETTING_SSDPTTL), server->IP);
  for (int i = 0; i < 2; ++i) {
    Sleep(100);
    upnp_sendto(s, k_search_renderer, sizeof k_search_renderer - 1, SSDP_MULTICAST_ADDRESS, SSDP_PORT);
    Sleep(10);
    upnp_sendto(s, k_search_server, sizeof k_search_server - 1, SSDP_MULTICAST_ADDRESS, SSDP_PORT);
    Sleep(10);
    if (g_search_ruic.load()) {
      upnp_sendto(s, k_search_ruic, sizeof k_search_ruic - 1, SSDP_MULTICAST_ADDRESS, SSDP_PORT);
      Sleep(10);
    }
    if (g_search_ruis.load()) {
      upnp_sendto(s, k_search_ruis, sizeof k_search_ruis - 1, SSDP_MULTICAST_ADDRESS, SSDP_PORT);
      Sleep(10);
    }
  }
  setSockOptReceiveTimeout(s, 1000);

  ssdp_search search;
  search.socket = s;
  search.done = 0;
  pthread_t terminator = upnp_start_joinable_thread(SSDP_M_Search_Terminate, &search, 5);
  // Without a terminator the loop ends by the clock alone.
  const uint64_t deadline = getSystemTime() + 12000;
  char datagram[SSDP_DATAGRAM_MAX + 1];
  while (instance_open(server) && getSystemTime() < deadline) {
    char sender[UPNP_IP_TEXT_SIZE];
    int port = 0;
    int received = upnp_recvfrom(s, datagram, SSDP_DATAGRAM_MAX, sender, &port);
    int error = errno;
    if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) continue;
    if (received <= 0) break;
    datagram[received] = '\0';
    dispatch(datagram, server, sender, port);
  }
  search.done = 1;
  if (terminator) pthread_join(terminator, nullptr);
  close(s);
  UPNP_LOG(LOG_SSDP, LOG_LEVEL_INFO, "LOG_SSDP: SSDP terminated M-Search thread");
  upnp_end_thread();
}

void SSDP_m_search(HTTP_server *server) noexcept {
  if (server) upnp_start_thread(SSDP_M_Search_T, server, 5);
}

void upnp_ssdp_send_alive() noexcept {
  g_force_alive = 1;
  Sleep(500);
  g_force_alive = 0;
}

int SSDP_trigger_wakeup() noexcept {
  g_wakeup_requested = 1;
  g_paused = 0;
  return 1;
}

void SSDP_trigger_byebye() noexcept { g_byebye_requested = 1; }

int32_t SSDP_pending_answers() noexcept { return g_pending_answers.load(); }

int SSDP_queue_answer(const char *target, int mx, const HTTP_server *server, const char *sender_ip,
                      int sender_port, const char *identify_datagram) noexcept {
  if (!target || mx <= 0 || !server || !sender_ip) return 0;
  ssdp_answer candidate;
  snprintf(candidate.target, sizeof candidate.target, "%s", target);
  // A search for a type this process does not announce gets no answer; its
  // sender may still be identified.
  candidate.answer = SSDP_count_answers(candidate.target) > 0 ? 1 : 0;
  candidate.identify = identify_datagram && strcmp(sender_ip, "127.0.0.1") != 0 ? 1 : 0;
  if (!candidate.answer && !candidate.identify) return 0;
  if (++g_pending_answers > SSDP_MAX_PENDING_ANSWERS) {
    --g_pending_answers;
    UPNP_LOG(LOG_SSDP, LOG_LEVEL_PROBLEM, "LOG_SSDP:SSDP_queue_answer too many searches waiting, %s from %s dropped",
             candidate.target, sender_ip);
    return 0;
  }
  ssdp_answer *answer = static_cast<ssdp_answer *>(upnp_malloc_impl(sizeof(ssdp_answer)));
  if (answer) {
    *answer = candidate;
    answer->delay = (rand() & 0xffff) % (mx > SSDP_MX_MAX ? SSDP_MX_MAX : mx);
    snprintf(answer->searcher_ip, sizeof answer->searcher_ip, "%s", sender_ip);
    answer->searcher_port = sender_port;
    snprintf(answer->server_ip, sizeof answer->server_ip, "%s", server->IP);
    answer->http_port = server->http_port;
    answer->epoch = g_answer_epoch.load();
    snprintf(answer->datagram, sizeof answer->datagram, "%s", identify_datagram ? identify_datagram : "");
  }
  if (!answer || !upnp_start_thread(SSDP_send_notify_packet, answer, 5)) {
    if (answer) upnp_free_impl(answer);
    --g_pending_answers;
    return 0;
  }
  return 1;
}

void SSDP_server_handler(const char *datagram, HTTP_server *server, const char *sender_ip, int sender_port) {
  if (!datagram || !server || !sender_ip) return;
  char text[SSDP_HANDLER_TEXT_MAX + 1];
  snprintf(text, sizeof text, "%s", datagram);

  if (SSDP_is_renderer_announcement(text)) upnp_client_db_add_by_ssdp_alive(text, sender_ip);

  char target[SSDP_TARGET_MAX + 1];
  int mx = 0;
  if (!SSDP_parse_msearch(text, target, sizeof target, &mx)) return;
  (void)SSDP_queue_answer(target, mx, server, sender_ip, sender_port, text);
}

void SSDP_cancel_answers() noexcept {
  ++g_answer_epoch;
  // The threads end within a tick of their wait, or after the
  // identification of their searcher, whose MAC lookup is bounded.
  for (int i = 0; i < SSDP_CANCEL_WAIT_POLLS && g_pending_answers.load() > 0; ++i) Sleep(10);
}
