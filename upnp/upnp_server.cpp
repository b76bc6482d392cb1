#include "upnp_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http_server.h"
#include "upnp_fileio.h"
#include "upnp_friendly_name.h"
#include "upnp_ini_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_ssdp.h"
#include "upnp_thread.h"

upnp_ip_text g_IPaddress[UPNP_MAX_SERVED_INTERFACES];
int g_nInterfaceCount = 0;
int32_t g_localPort = 0;

namespace {

HTTP_server g_servers[UPNP_MAX_SERVED_INTERFACES];
HTTP_server g_remote_servers[UPNP_MAX_SERVED_INTERFACES];
HTTP_server g_rtsp_servers[UPNP_MAX_SERVED_INTERFACES];
// Whether servers were started on the interface (not skipped for its subnet).
bool g_served[UPNP_MAX_SERVED_INTERFACES];
char g_server_address[128] = "";

// The lock is made by the first start and deleted by every stop; callers
// that waited on a deleted lock must find out, hence the generation.
std::atomic<CriticalSection *> g_global_lock{nullptr};

std::atomic<bool> g_nic_trigger{false};
uint64_t g_last_nic_check = 0;

upnp_rtsp_hooks g_rtsp_hooks = {nullptr, nullptr, nullptr};

// The text of an address up to and including its last '.'.
std::string subnet_of(const char *ip) {
  const char *dot = strrchr(ip, '.');
  return dot ? std::string(ip, static_cast<size_t>(dot - ip + 1)) : std::string();
}

void close_socket(int32_t *socket) {
  if (*socket != 0 && *socket != -1) {
    shutdown(*socket, SHUT_RDWR);
    close(*socket);
  }
  *socket = 0;
}

void write_config_pages(const HTTP_server *server, int index) {
  HTTP_write_HTML_configpage_to_dir(server, index, upnp_ini_file_get_EXE_Dir());
  HTTP_write_HTML_configpage_to_dir(server, index, upnp_ini_file_get_DATA_Dir());
}

// Starts the SSDP threads of one interface, within the rules for the
// loopback address.
void start_ssdp(HTTP_server *server, int count) {
  if (g_bNoSSDP) return;
  bool loopback = strcmp(server->IP, "127.0.0.1") == 0;
  if (loopback && count > 1 && upnp_ini_file_getInt(UPNP_INI_DISABLELOCALSSDP) != 0) return;
  if (upnp_ssdp_getMediaServer() || upnp_ssdp_getRenderer())
    upnp_start_thread(SSDP_heartbeat, server, 3);
  upnp_start_thread(SSDP_listen, server, 5);
}

// Makes a listening socket for server; ends the process when it cannot.
bool listen_or_stop(HTTP_server *server, int32_t port) {
  server->socket = HTTP_create_server_socket(server, &port, server->IP);
  if (server->socket == -1) {
    upnp_request_stop(-1);
    return false;
  }
  server->http_port = port;
  return true;
}

}  // namespace

void upnp_server_set_rtsp_hooks(const upnp_rtsp_hooks *hooks) noexcept {
  g_rtsp_hooks = hooks ? *hooks : upnp_rtsp_hooks{nullptr, nullptr, nullptr};
}

void upnp_server_start(std::atomic<int> *run_flag) noexcept {
  if (!g_global_lock.load()) {
    auto *lock = static_cast<CriticalSection *>(upnp_malloc_impl(sizeof(CriticalSection)));
    if (lock) {
      InitializeCriticalSection(lock);
      g_global_lock.store(lock);
    }
  }
  if (run_flag) run_flag->store(1);

  int count = 0;
  upnp_get_interfaces(&count, g_IPaddress, UPNP_MAX_SERVED_INTERFACES);
  if (count <= 0) {
    count = 1;
    snprintf(g_IPaddress[0], sizeof g_IPaddress[0], "%s", "127.0.0.1");
  }
  g_nInterfaceCount = count;

  for (int i = 0; i < count; ++i) {
    const char *ip = g_IPaddress[i];
    g_served[i] = false;
    std::string subnet = subnet_of(ip);
    bool same_subnet = false;
    for (int j = 0; j < i && !same_subnet; ++j) same_subnet = subnet == subnet_of(g_IPaddress[j]);
    if (same_subnet) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
               "LOG_SYSTEM:upnp_server_start IP skipping, because same subnet as already used IP: %s", ip);
      continue;
    }
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_start IP init: %s", ip);
    HTTP_server *server = &g_servers[i];
    memset(server, 0, sizeof *server);
    snprintf(server->IP, sizeof server->IP, "%.16s", ip);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_start server interface %s", ip);

    if (g_rtsp_hooks.needed && g_rtsp_hooks.needed() && g_rtsp_hooks.create_server_socket) {
      HTTP_server *rtsp = &g_rtsp_servers[i];
      memset(rtsp, 0, sizeof *rtsp);
      snprintf(rtsp->IP, sizeof rtsp->IP, "%.16s", ip);
      rtsp->rtsp_port = upnp_ini_file_getInt(UPNP_INI_RTPPORT);
      if (g_rtsp_hooks.create_server_socket(rtsp) != -1) {
        server->rtsp_port = rtsp->rtsp_port;
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_start RTP Server starting at %s:%d", ip,
                 rtsp->rtsp_port);
        upnp_start_thread(g_rtsp_hooks.accept, rtsp, 5);
      }
    }

    if (!listen_or_stop(server, upnp_ini_file_getInt(UPNP_INI_HTTPPORT))) return;
    g_served[i] = true;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_start HTTP Server starting at %s:%d", ip,
             server->http_port);
    upnp_start_thread(HTTP_accept, server, 6);
    write_config_pages(server, i);

    HTTP_server *remote = &g_remote_servers[i];
    remote->http_port = upnp_ini_file_getInt(UPNP_INI_HTTPREMOTEPORT);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_start remote access port %d", remote->http_port);
    if (remote->http_port != 0) {
      *remote = *server;
      remote->socket = 0;
      remote->authorization_required = 1;
      if (!listen_or_stop(remote, upnp_ini_file_getInt(UPNP_INI_HTTPREMOTEPORT))) return;
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
               "LOG_SYSTEM:upnp_server_start HTTP Server for remote access starting at %s:%d", ip,
               remote->http_port);
      upnp_start_thread(HTTP_accept, remote, 6);
      write_config_pages(remote, i + 1000);
    }

    start_ssdp(server, count);
    if (strcmp(ip, "127.0.0.1") != 0 || count == 1) g_localPort = server->http_port;
  }

  if (upnp_ssdp_getMediaServer() || upnp_ssdp_getControlPoint()) M_Search();
  snprintf(g_server_address, sizeof g_server_address, "%s:%d", g_servers[0].IP, g_servers[0].http_port);
}

void upnp_server_stop(std::atomic<int> *run_flag) noexcept {
  if (run_flag) run_flag->store(-1);
  CriticalSection *lock = g_global_lock.load();
  if (lock) {
    EnterCriticalSection(lock);
    bool current = g_global_lock.compare_exchange_strong(lock, nullptr);
    LeaveCriticalSection(lock);
    if (current) {
      DeleteCriticalSection(lock);
      Sleep(20);
      upnp_free_impl(lock);
    }
  }
  Sleep(200);
  for (int i = 0; i < g_nInterfaceCount; ++i) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_stop Server stopping at %s", g_IPaddress[i]);
    close_socket(&g_servers[i].socket);
    close_socket(&g_rtsp_servers[i].socket);
    close_socket(&g_remote_servers[i].socket);
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_server_stop Server terminated");
  Sleep(200);
  if (run_flag) run_flag->store(0);
}

void Server_trigger_NICchange() noexcept { g_nic_trigger.store(true); }

void check_NIC_change(uint64_t now) noexcept {
  bool triggered = g_nic_trigger.load();
  if (!triggered) {
    if (upnp_ini_file_getInt(UPNP_INI_NICRESTART) == 0) return;
    if (now - g_last_nic_check < 30000) return;
  }
  g_last_nic_check = now;
  g_nic_trigger.store(false);

  upnp_ip_text current[UPNP_MAX_SERVED_INTERFACES];
  int count = 0;
  upnp_get_interfaces(&count, current, UPNP_MAX_SERVED_INTERFACES);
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
  upnp_server_stop(nullptr);
  Sleep(1000);
  upnp_server_start(&g_server_running);
}

bool upnp_global_lock() noexcept {
  CriticalSection *lock = g_global_lock.load();
  if (!lock) return false;
  EnterCriticalSection(lock);
  if (g_global_lock.load() != lock) {
    LeaveCriticalSection(lock);
    return false;
  }
  return true;
}

void upnp_global_unlock() noexcept {
  CriticalSection *lock = g_global_lock.load();
  if (lock) LeaveCriticalSection(lock);
}

int HTTP_write_HTML_configpage_to_dir(const HTTP_server *server, int index, const char *directory) noexcept {
  if (!server || !directory || !*directory) return -1;
  char name[64];
  if (index == 0)
    snprintf(name, sizeof name, "zavrelmedia-config.html");
  else
    snprintf(name, sizeof name, "zavrelmedia-config%d.html", index);
  std::string path = std::string(directory) + "/";
  if (g_nInstance > 0) path += "(" + std::to_string(g_nInstance) + ")";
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
  for (int i = 0; i < g_nInterfaceCount; ++i)
    if (g_served[i]) SSDP_m_search(&g_servers[i]);
}

bool is_local_ip(const char *IP) noexcept {
  if (!IP) return false;
  for (int i = 0; i < g_nInterfaceCount; ++i)
    if (strcmp(g_IPaddress[i], IP) == 0) return true;
  return false;
}

char *upnp_get_matching_local_ip(const char *IP) noexcept {
  if (!IP || !strchr(IP, '.')) return nullptr;
  std::string subnet = subnet_of(IP);
  for (int i = 0; i < g_nInterfaceCount; ++i)
    if (subnet_of(g_IPaddress[i]) == subnet) return upnp_strdup_impl(g_IPaddress[i]);
  return nullptr;
}

char *upnp_get_used_local_ip(const char *text) noexcept {
  if (!text) return nullptr;
  for (int i = 0; i < g_nInterfaceCount; ++i)
    if (g_IPaddress[i][0] && strstr(text, g_IPaddress[i])) return upnp_strdup_impl(g_IPaddress[i]);
  return nullptr;
}

int upnp_get_matching_server_address(const char *IP, char **address, int32_t *port) noexcept {
  if (!IP || !address || !port) return 2;
  if (!strchr(IP, '.')) return 14;
  std::string subnet = subnet_of(IP);
  for (int i = 0; i < g_nInterfaceCount; ++i) {
    if (subnet_of(g_IPaddress[i]) != subnet) continue;
    *address = upnp_strdup_impl(g_servers[i].IP);
    if (!*address) return 8;
    *port = g_servers[i].http_port;
    return 0;
  }
  return 14;
}

const char *upnp_server_get_address() noexcept { return g_server_address; }

HTTP_server *upnp_server_get_record(int index) noexcept {
  return index >= 0 && index < g_nInterfaceCount && g_served[index] ? &g_servers[index] : nullptr;
}
