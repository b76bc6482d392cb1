#include "upnp_server.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "http_handlers.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_fileio.h"
#include "upnp_friendly_name.h"
#include "upnp_ini_file.h"
#include "upnp_settings.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_ssdp.h"
#include "upnp_thread.h"

upnp_ip_text g_IPaddress[UPNP_MAX_SERVED_INTERFACES];
int g_nInterfaceCount = 0;
int32_t g_localPort = 0;

namespace {

// Threads a start makes per interface at most: HTTP accept, remote-access
// accept, RTSP accept, heartbeat, listen and search.
constexpr int k_threads_per_interface = 6;
constexpr int k_max_threads = UPNP_MAX_SERVED_INTERFACES * k_threads_per_interface + 2;

HTTP_server g_servers[UPNP_MAX_SERVED_INTERFACES];
HTTP_server g_remote_servers[UPNP_MAX_SERVED_INTERFACES];
HTTP_server g_rtsp_servers[UPNP_MAX_SERVED_INTERFACES];
// Whether servers were started on the interface (not skipped for its subnet).
bool g_served[UPNP_MAX_SERVED_INTERFACES];
char g_server_address[128] = "";

// Start, stop and the interface restart run one at a time: the stop path
// may come from a signal while the scheduler restarts the servers. The lock
// is recursive because a start that cannot make a socket runs the stop path
// on its own thread.
CriticalSection *lifecycle_lock() {
  static struct holder {
    holder() { InitializeCriticalSection(&section); }
    CriticalSection section;
  } lock;
  return &lock.section;
}

// Guards the address table and the records' addresses and ports against
// the start and stop that rewrite them, for the connection threads that
// look them up. Never held across a call that could block or stop.
std::mutex g_table_mutex;

// The threads a start made; every one of them reads a server record, so
// the stop joins them all before the records are cleared or refilled.
// Guarded by the lifecycle lock.
pthread_t g_threads[k_max_threads];
int g_thread_count = 0;

// Time a stop gives all threads together to end. Each polls its run flag
// or socket at least every second, so this is only reached by a thread
// stuck in a module above (an RTSP accept loop); it is then left running.
constexpr uint32_t k_join_limit_ms = 10000;

// The process-wide lock exists for the life of the process; "exists" in the
// sense of the interface means: the servers are up. The flag changes only
// while the lock is held, so a caller that got the lock can trust it until
// it lets go, and no thread can ever wait on a lock that is freed.
CriticalSection *global_lock_section() {
  static struct holder {
    holder() { InitializeCriticalSection(&section); }
    CriticalSection section;
  } lock;
  return &lock.section;
}
std::atomic<bool> g_global_lock_exists{false};

std::atomic<bool> g_nic_trigger{false};
uint64_t g_last_nic_check = 0;

upnp_rtsp_hooks g_rtsp_hooks = {nullptr, nullptr, nullptr};
bool g_config_pages = false;
std::atomic<upnp_server_cp_callback> g_cp_callback{nullptr};
upnp_server_listen_hook g_tls_hook = nullptr;
upnp_dtcp_hooks g_dtcp_hooks = {};

// Hands the served addresses to a start-listen hook.
void call_listen_hook(upnp_server_listen_hook hook) {
  if (!hook) return;
  const char *addresses[UPNP_MAX_SERVED_INTERFACES];
  int count = 0;
  for (int i = 0; i < g_nInterfaceCount; ++i)
    if (g_served[i]) addresses[count++] = g_servers[i].IP;
  hook(addresses, count);
}

bool announces_devices() {
  return upnp_ssdp_getMediaServer() || upnp_ssdp_getRenderer() || upnp_ssdp_getRemoteUIServer() ||
         upnp_ssdp_getRemoteUIClient() || upnp_ssdp_getMTP();
}

// The text of an address up to and including its last '.'.
std::string subnet_of(const char *ip) {
  const char *dot = strrchr(ip, '.');
  return dot ? std::string(ip, static_cast<size_t>(dot - ip + 1)) : std::string();
}

int load_socket(const HTTP_server *server) { return __atomic_load_n(&server->socket, __ATOMIC_ACQUIRE); }

// Marks the record closed (the threads that poll it end) and wakes a
// thread blocked in accept on it; returns the descriptor to close once those
// threads are joined, or -1. Closing it only then keeps its number from
// being reused under a thread that still uses it.
int close_record(HTTP_server *server) {
  int socket = load_socket(server);
  __atomic_store_n(&server->socket, 0, __ATOMIC_RELEASE);
  if (socket == 0 || socket == -1) return -1;
  shutdown(socket, SHUT_RDWR);
  return socket;
}

// Forgets the tracked threads that have ended (search threads end by
// themselves), so that repeated searches find room.
void reap_ended_threads() {
  int kept = 0;
  for (int i = 0; i < g_thread_count; ++i)
    if (pthread_tryjoin_np(g_threads[i], nullptr) != 0) g_threads[kept++] = g_threads[i];
  g_thread_count = kept;
}

void start_tracked(upnp_thread_entry entry, HTTP_server *server, int priority_class) {
  if (g_thread_count >= k_max_threads) reap_ended_threads();
  if (g_thread_count >= k_max_threads) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "[Problem] - LOG_SYSTEM:upnp_server_start too many server threads");
    return;
  }
  pthread_t id = upnp_start_joinable_thread(entry, server, priority_class);
  if (id != 0) g_threads[g_thread_count++] = id;
}

// Joins every tracked thread but the caller's own (a heartbeat that cannot
// bind runs the stop path itself), within k_join_limit_ms in all.
void join_threads() {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += k_join_limit_ms / 1000;
  const pthread_t self = pthread_self();
  for (int i = 0; i < g_thread_count; ++i) {
    if (pthread_equal(g_threads[i], self)) {
      pthread_detach(self);
      continue;
    }
    if (pthread_timedjoin_np(g_threads[i], nullptr, &deadline) != 0) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
               "[Problem] - LOG_SYSTEM:upnp_server_stop a server thread did not end in time, left running");
      pthread_detach(g_threads[i]);
    }
  }
  g_thread_count = 0;
}

void write_config_pages(const HTTP_server *server, int index) {
  if (!g_config_pages) return;
  HTTP_write_HTML_configpage_to_dir(server, index, upnp_ini_file_get_EXE_Dir());
  HTTP_write_HTML_configpage_to_dir(server, index, upnp_ini_file_get_DATA_Dir());
}

// Starts the SSDP threads of one interface, within the rules for the
// loopback address.
void start_ssdp(HTTP_server *server, int count) {
  if (g_bNoSSDP) return;
  bool loopback = strcmp(server->IP, "127.0.0.1") == 0;
  if (loopback && count > 1 && upnp_setting_int(UPNP_SETTING_DISABLELOCALSSDP) != 0) return;
  if (announces_devices()) start_tracked(SSDP_heartbeat, server, 3);
  start_tracked(SSDP_listen, server, 5);
}

// The port a service of this box listens on when its setting says 0.
int32_t configured_or(upnp_setting setting, int32_t default_port) {
  int32_t port = upnp_setting_int(setting);
  return port > 0 && port <= 65535 ? port : default_port;
}

// Makes a listening socket for server (HTTP or remote access): the
// configured port, else the default search, else any free port, never a
// port of another service of this box; ends the process only when not even
// a free port can be bound (no socket, or an address that is gone).
bool listen_or_stop(HTTP_server *server, const char *service, int32_t port, int32_t default_first,
                    const int32_t *avoid, int avoid_count) {
  int32_t bound = 0;
  if (HTTP_listen_with_fallback(server, service, port, default_first, avoid, avoid_count, &bound) >= 0) {
    server->http_port = bound;
    return true;
  }
  // The classic search, which ends the process the way the owner knows:
  // a restart on all interfaces when the ip setting named the address,
  // else the critical halt.
  server->socket = HTTP_create_server_socket(server, &port, server->IP);
  if (server->socket == -1) {
    upnp_exit(-1);
    return false;
  }
  server->http_port = port;
  return true;
}

// Whether ip is one of addresses (exactly as the interfaces give it).
bool listed(const char *ip, const upnp_ip_text *addresses, int count) {
  for (int i = 0; i < count; ++i)
    if (strcmp(addresses[i], ip) == 0) return true;
  return false;
}

bool is_loopback(const char *ip) { return strncmp(ip, "127.", 4) == 0; }

// The addresses to serve. The ip setting chooses the one network address
// of the box to serve, beside loopback, which stays served so that the
// box's own callers (the launcher, the transcoding service, a browser on
// the box) keep reaching the server. A value that is no network address
// of the box (no address at all, another host's, or loopback, which no
// host of the network reaches) would leave the server unreachable, from
// the network or from the box: it is ignored, with one line when announce
// is set, and every interface is served as without it.
int served_addresses(upnp_ip_text *addresses, int max, bool announce) {
  int count = 0;
  upnp_get_box_addresses(&count, addresses, max);
  const char *ip = upnp_setting_string(UPNP_SETTING_IP);
  if (count < 0) {
    // The interfaces cannot be read: the setting is then the way to start
    // at all, as the critical line of the interface query tells.
    upnp_get_interfaces(&count, addresses, max);
    return count;
  }
  if (!ip || !*ip) return count;
  if (is_loopback(ip) || !listed(ip, addresses, count)) {
    if (announce)
      upnp_log_announce(nullptr,
                        "[Problem] - LOG_SYSTEM:setting ip \"%.40s\" is no network address of this box: ignored, "
                        "serving every interface",
                        ip);
    return count;
  }
  int kept = 0;
  for (int i = 0; i < count; ++i)
    if (is_loopback(addresses[i]) || strcmp(addresses[i], ip) == 0)
      memmove(addresses[kept++], addresses[i], sizeof addresses[i]);
  return kept;
}

// Makes the records of one interface in local copies and publishes them,
// so that no reader ever sees a half-made record. False when the process
// is stopping.
bool set_up_interface(int i, const char *ip, int count) {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_start IP init: %s", ip);
  HTTP_server server;
  memset(&server, 0, sizeof server);
  snprintf(server.IP, sizeof server.IP, "%.16s", ip);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_start server interface %s", ip);

  HTTP_server rtsp;
  memset(&rtsp, 0, sizeof rtsp);
  if (g_rtsp_hooks.needed && g_rtsp_hooks.needed() && g_rtsp_hooks.create_server_socket) {
    snprintf(rtsp.IP, sizeof rtsp.IP, "%.16s", ip);
    rtsp.rtsp_port = upnp_setting_int(UPNP_SETTING_RTPPORT);
    if (g_rtsp_hooks.create_server_socket(&rtsp) > 0) {
      server.rtsp_port = rtsp.rtsp_port;
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_start RTP Server starting at %s:%d", ip,
               rtsp.rtsp_port);
    } else {
      rtsp.socket = 0;
    }
  }

  int32_t avoid[3];
  int avoid_count = upnp_server_ports_of_others(UPNP_PORT_HTTP, avoid, 3);
  if (!listen_or_stop(&server, "HTTP", upnp_setting_int(UPNP_SETTING_HTTPPORT), HTTP_DEFAULT_PORT, avoid,
                      avoid_count)) {
    if (rtsp.socket > 0) close(rtsp.socket);
    return false;
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_start HTTP Server starting at %s:%d", ip,
           server.http_port);

  HTTP_server remote;
  memset(&remote, 0, sizeof remote);
  int32_t remote_port = 0;
  if (!upnp_http_get_remote_port(&remote_port)) remote_port = upnp_setting_int(UPNP_SETTING_HTTPREMOTEPORT);
  remote.http_port = remote_port;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_start remote access port %d", remote.http_port);
  if (remote.http_port != 0) {
    remote = server;
    remote.socket = 0;
    remote.authorization_required = 1;
    avoid_count = upnp_server_ports_of_others(UPNP_PORT_REMOTE, avoid, 3);
    // Taken by then, here: this interface's HTTP and RTSP ports.
    if (avoid_count < 3) avoid[avoid_count++] = server.http_port;
    if (avoid_count < 3 && rtsp.socket > 0) avoid[avoid_count++] = rtsp.rtsp_port;
    if (!listen_or_stop(&remote, "remote-access", remote_port, remote_port, avoid, avoid_count)) {
      close(server.socket);
      if (rtsp.socket > 0) close(rtsp.socket);
      return false;
    }
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM:upnp_server_start HTTP Server for remote access starting at %s:%d", ip, remote.http_port);
  }

  {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    g_servers[i] = server;
    g_remote_servers[i] = remote;
    g_rtsp_servers[i] = rtsp;
    g_served[i] = true;
    if (strcmp(ip, "127.0.0.1") != 0 || count == 1) g_localPort = server.http_port;
  }
  if (load_socket(&g_rtsp_servers[i]) > 0 && g_rtsp_hooks.accept)
    start_tracked(g_rtsp_hooks.accept, &g_rtsp_servers[i], 5);
  start_tracked(HTTP_accept, &g_servers[i], 6);
  write_config_pages(&g_servers[i], i);
  if (load_socket(&g_remote_servers[i]) > 0) {
    start_tracked(HTTP_accept, &g_remote_servers[i], 6);
    write_config_pages(&g_remote_servers[i], i + 1000);
  }
  start_ssdp(&g_servers[i], count);
  // What a user needs to find the device: its description on this address,
  // with the port that was taken when the set one was in use.
  if (announces_devices()) {
    upnp_log_announce(nullptr, "device description http://%s:%d%s (HTTP port %d)", ip, server.http_port,
                      SSDP_DESCRIPTION_PATH, server.http_port);
    // Without credentials the remote port asks for none: the owner should
    // read that here rather than trust the port to be closed to others.
    if (remote.socket > 0 && HTTP_has_authorization(nullptr))
      upnp_log_announce(nullptr, "remote access on %s port %d without an access password: no RPC there, the rest open to anyone", ip,
                        remote.http_port);
    else if (remote.socket > 0)
      upnp_log_announce(nullptr, "remote access on %s port %d, with the access password", ip, remote.http_port);
  }
  return true;
}

void search_all() {
  for (int i = 0; i < g_nInterfaceCount; ++i)
    if (g_served[i]) start_tracked(SSDP_M_Search_T, &g_servers[i], 5);
}

}  // namespace

void upnp_server_set_rtsp_hooks(const upnp_rtsp_hooks *hooks) noexcept {
  upnp_lock_guard guard(lifecycle_lock());
  g_rtsp_hooks = hooks ? *hooks : upnp_rtsp_hooks{nullptr, nullptr, nullptr};
}

void upnp_server_set_config_pages(bool enabled) noexcept {
  upnp_lock_guard guard(lifecycle_lock());
  g_config_pages = enabled;
}

void server_set_cp_callback(upnp_server_cp_callback callback) noexcept { g_cp_callback.store(callback); }

void upnp_server_set_tls_hook(upnp_server_listen_hook hook) noexcept {
  upnp_lock_guard guard(lifecycle_lock());
  g_tls_hook = hook;
}

void upnp_server_set_dtcp_hooks(const upnp_dtcp_hooks *hooks) noexcept {
  upnp_lock_guard guard(lifecycle_lock());
  g_dtcp_hooks = hooks ? *hooks : upnp_dtcp_hooks{};
}

const HTTP_server *upnp_server_get_interface(int index) noexcept {
  std::lock_guard<std::mutex> table(g_table_mutex);
  if (index < 0 || index >= g_nInterfaceCount) return nullptr;
  return &g_servers[index];
}

void upnp_ssdp_start_heartbeats() noexcept {
  upnp_lock_guard guard(lifecycle_lock());
  if (g_server_running.load() != 1 || g_bNoSSDP || upnp_ssdp_heartbeat_active()) return;
  for (int i = 0; i < g_nInterfaceCount; ++i)
    if (g_served[i]) start_tracked(SSDP_heartbeat, &g_servers[i], 3);
}

void upnp_server_start(std::atomic<int> *run_flag) noexcept {
  upnp_lock_guard guard(lifecycle_lock());
  // The records are about to be refilled: no thread of an earlier start may
  // still read them.
  if (g_thread_count > 0) upnp_server_stop(nullptr);
  {
    upnp_lock_guard global(global_lock_section());
    g_global_lock_exists.store(true);
  }
  if (run_flag) run_flag->store(1);

  upnp_ip_text addresses[UPNP_MAX_SERVED_INTERFACES];
  int count = served_addresses(addresses, UPNP_MAX_SERVED_INTERFACES, true);
  if (count <= 0) {
    count = 1;
    snprintf(addresses[0], sizeof addresses[0], "%s", "127.0.0.1");
  }
  {
    std::lock_guard<std::mutex> table(g_table_mutex);
    memcpy(g_IPaddress, addresses, sizeof addresses);
    g_nInterfaceCount = count;
    for (int i = 0; i < UPNP_MAX_SERVED_INTERFACES; ++i) {
      g_served[i] = false;
      memset(&g_servers[i], 0, sizeof g_servers[i]);
      memset(&g_remote_servers[i], 0, sizeof g_remote_servers[i]);
      memset(&g_rtsp_servers[i], 0, sizeof g_rtsp_servers[i]);
    }
  }

  for (int i = 0; i < count; ++i) {
    const char *ip = addresses[i];
    std::string subnet = subnet_of(ip);
    bool same_subnet = false;
    for (int j = 0; j < i && !same_subnet; ++j) same_subnet = subnet == subnet_of(addresses[j]);
    if (same_subnet) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
               "LOG_SYSTEM:upnp_server_start IP skipping, because same subnet as already used IP: %s", ip);
      continue;
    }
    if (!set_up_interface(i, ip, count)) return;
  }

  if (upnp_ssdp_getMediaServer() || upnp_ssdp_getControlPoint()) search_all();
  {
    std::lock_guard<std::mutex> table(g_table_mutex);
    snprintf(g_server_address, sizeof g_server_address, "%s:%d", g_servers[0].IP, g_servers[0].http_port);
  }
  call_listen_hook(g_tls_hook);
  call_listen_hook(g_dtcp_hooks.cb_dtcp_start_listen);
}

void upnp_server_stop(std::atomic<int> *run_flag) noexcept {
  upnp_lock_guard guard(lifecycle_lock());
  if (run_flag) run_flag->store(-1);
  {
    // Waits for the holders; afterwards callers find the lock gone.
    upnp_lock_guard global(global_lock_section());
    g_global_lock_exists.store(false);
  }
  // Delayed SSDP answers name addresses that may be gone after a restart.
  SSDP_cancel_answers();
  int sockets[3 * UPNP_MAX_SERVED_INTERFACES];
  int closing = 0;
  for (int i = 0; i < g_nInterfaceCount; ++i) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_stop Server stopping at %s", g_IPaddress[i]);
    for (HTTP_server *record : {&g_servers[i], &g_rtsp_servers[i], &g_remote_servers[i]}) {
      int socket = close_record(record);
      if (socket != -1) sockets[closing++] = socket;
    }
  }
  join_threads();
  for (int i = 0; i < closing; ++i) close(sockets[i]);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_stop Server terminated");
  if (run_flag) run_flag->store(0);
}

int upnp_server_ports_of_others(upnp_port_service service, int32_t *out, int max) noexcept {
  if (!out || max <= 0) return 0;
  int count = 0;
  auto add = [&](int32_t port) {
    if (port > 0 && port <= 65535 && count < max) out[count++] = port;
  };
  // The transcoding service's port: the server calls it, so it may never
  // be one the server answers on itself.
  add(upnp_setting_int(UPNP_SETTING_VARNELRPCPORT));
  // RTSP starts first on each interface and leaves HTTP its port; the
  // remote-access server comes last and avoids both.
  if (service != UPNP_PORT_HTTP) add(configured_or(UPNP_SETTING_HTTPPORT, HTTP_DEFAULT_PORT));
  if (service == UPNP_PORT_RTSP) add(upnp_setting_int(UPNP_SETTING_HTTPREMOTEPORT));
  return count;
}

bool upnp_server_serves_port(int32_t port) noexcept {
  if (port <= 0) return false;
  std::lock_guard<std::mutex> table(g_table_mutex);
  for (int i = 0; i < g_nInterfaceCount; ++i) {
    if (!g_served[i]) continue;
    const bool rtsp = load_socket(&g_rtsp_servers[i]) > 0 && g_rtsp_servers[i].rtsp_port == port;
    const bool remote = load_socket(&g_remote_servers[i]) > 0 && g_remote_servers[i].http_port == port;
    if (g_servers[i].http_port == port || rtsp || remote) return true;
  }
  return false;
}

void Server_trigger_NICchange() noexcept { g_nic_trigger.store(true); }

void check_NIC_change(uint64_t now) noexcept {
  bool triggered = g_nic_trigger.load();
  if (!triggered) {
    if (upnp_setting_int(UPNP_SETTING_NICRESTART) == 0) return;
    if (now - g_last_nic_check < 30000) return;
  }
  g_last_nic_check = now;
  g_nic_trigger.store(false);

  upnp_ip_text current[UPNP_MAX_SERVED_INTERFACES];
  int count = served_addresses(current, UPNP_MAX_SERVED_INTERFACES, false);
  if (count < 0) count = 0;
  upnp_lock_guard guard(lifecycle_lock());
  // The stop path may have run meanwhile; the servers then stay down.
  if (g_server_running.load() != 1) return;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:check_NIC_change IP count: %d / %d", count, g_nInterfaceCount);
  // With no interface at all the servers run on the loopback address.
  bool changed = count != g_nInterfaceCount && !(count == 0 && g_nInterfaceCount == 1 &&
                                                  strcmp(g_IPaddress[0], "127.0.0.1") == 0);
  for (int i = 0; !changed && count > 0 && i < g_nInterfaceCount; ++i) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:check_NIC_change IP verify: %s", g_IPaddress[i]);
    bool found = false;
    for (int j = 0; j < count && !found; ++j) found = strcmp(g_IPaddress[i], current[j]) == 0;
    changed = !found;
  }
  if (!changed) return;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:check_NIC_change Server restarting due to NIC changes");
  g_nic_trigger.store(false);
  g_server_in_restart.store(1);
  upnp_server_stop(nullptr);
  if (g_dtcp_hooks.cb_dtcp_nic_change)
    g_dtcp_hooks.cb_dtcp_nic_change();
  else
    Sleep(1000);
  upnp_server_start(&g_server_running);
  g_server_in_restart.store(0);
  upnp_server_cp_callback callback = g_cp_callback.load();
  if (callback) callback();
}

bool upnp_global_lock() noexcept {
  if (!g_global_lock_exists.load()) return false;
  CriticalSection *lock = global_lock_section();
  EnterCriticalSection(lock);
  if (!g_global_lock_exists.load()) {
    LeaveCriticalSection(lock);
    return false;
  }
  return true;
}

void upnp_global_unlock() noexcept {
  CriticalSection *lock = global_lock_section();
  // Only the holder may let go; a caller that got false holds nothing.
  if (lock->owner.load() == pthread_self()) LeaveCriticalSection(lock);
}

int HTTP_write_HTML_configpage_to_dir(const HTTP_server *server, int index, const char *directory) noexcept {
  if (!server || !directory || !*directory) return -1;
  char name[64];
  if (index == 0)
    snprintf(name, sizeof name, "zavrelmedia-config.html");
  else
    snprintf(name, sizeof name, "zavrelmedia-config%d.html", index);
  std::string path = std::string(directory) + "/";
  const int32_t instance = upnp_net_get_hooks().instance;
  if (instance > 0) path += "(" + std::to_string(instance) + ")";
  path += name;
  char friendly[256];
  mediaserver_get_friendly_name(friendly, sizeof friendly);
  char page[2048];
  snprintf(page, sizeof page,
           "<html><head><meta http-equiv=\"refresh\" content=\"0; URL=http://%s:%d/config\">\n"
           "<meta http-equiv=\"cache-control\" content=\"no-cache\"><meta http-equiv=\"Content-Type\" "
           "content=\"text/html; charset=UTF-8\"></head><body><a href=\"http://%s:%d/config\">%s "
           "configuration</a></body></html>\n",
           server->IP, server->http_port, server->IP, server->http_port, friendly);
  upnp_file_delete(path.c_str());
  upnp_file *file = upnp_file_open_write(path.c_str());
  if (!file) return -1;
  int32_t n = static_cast<int32_t>(strlen(page));
  int rc = upnp_file_write(file, page, n) == n ? 0 : -1;
  upnp_file_close(file);
  return rc;
}

void M_Search() noexcept {
  upnp_lock_guard guard(lifecycle_lock());
  if (g_server_running.load() == 1) search_all();
}

bool is_local_ip(const char *IP) noexcept {
  if (!IP) return false;
  std::lock_guard<std::mutex> table(g_table_mutex);
  for (int i = 0; i < g_nInterfaceCount; ++i)
    if (strcmp(g_IPaddress[i], IP) == 0) return true;
  return false;
}

char *upnp_get_matching_local_ip(const char *IP) noexcept {
  if (!IP || !strchr(IP, '.')) return nullptr;
  std::string subnet = subnet_of(IP);
  std::lock_guard<std::mutex> table(g_table_mutex);
  for (int i = 0; i < g_nInterfaceCount; ++i)
    if (subnet_of(g_IPaddress[i]) == subnet) return upnp_strdup_impl(g_IPaddress[i]);
  return nullptr;
}

char *upnp_get_used_local_ip(const char *text) noexcept {
  if (!text) return nullptr;
  std::lock_guard<std::mutex> table(g_table_mutex);
  for (int i = 0; i < g_nInterfaceCount; ++i)
    if (g_IPaddress[i][0] && strstr(text, g_IPaddress[i])) return upnp_strdup_impl(g_IPaddress[i]);
  return nullptr;
}

int upnp_get_matching_server_address(const char *IP, char **address, int32_t *port) noexcept {
  if (!IP || !address || !port) return 2;
  if (!strchr(IP, '.')) return 14;
  std::string subnet = subnet_of(IP);
  std::lock_guard<std::mutex> table(g_table_mutex);
  for (int i = 0; i < g_nInterfaceCount; ++i) {
    if (subnet_of(g_IPaddress[i]) != subnet) continue;
    *address = upnp_strdup_impl(g_servers[i].IP);
    if (!*address) return 8;
    *port = g_servers[i].http_port;
    return 0;
  }
  return 14;
}

void upnp_server_get_address(char *out, size_t size) noexcept {
  if (!out || size == 0) return;
  std::lock_guard<std::mutex> table(g_table_mutex);
  snprintf(out, size, "%s", g_server_address);
}

int upnp_server_get_served(int index, HTTP_server *out) noexcept {
  if (!out) return 0;
  std::lock_guard<std::mutex> table(g_table_mutex);
  if (index < 0 || index >= g_nInterfaceCount || !g_served[index]) return 0;
  *out = g_servers[index];
  return 1;
}

int upnp_get_matching_local_server(const char *peer, char **address, int32_t *port, void **third) noexcept {
  if (third) *third = nullptr;
  if (!peer || !address || !port || peer[0] < '0' || peer[0] > '9') return 2;
  return upnp_get_matching_server_address(peer, address, port);
}

bool upnp_has_matching_local_server(const char *peer) noexcept {
  char *address = nullptr;
  int32_t port = 0;
  bool found = upnp_get_matching_local_server(peer, &address, &port, nullptr) == 0;
  upnp_free_impl(address);
  return found;
}
