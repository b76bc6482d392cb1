#include "upnp_mediaserver.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbx_adapter.h"
#include "http_digest.h"
#include "http_handlers.h"
#include "http_mediaserver_table.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_db_files.h"
#include "upnp_cds_sessions.h"
#include "upnp_client_db.h"
#include "upnp_cms.h"
#include "upnp_database_items.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_description.h"
#include "upnp_eventing.h"
#include "upnp_file_scanner.h"
#include "upnp_http_cgi.h"
#include "upnp_http_proxyhandler.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mediaserver_hooks.h"
#include "upnp_mem.h"
#include "upnp_online_service.h"
#include "upnp_plugins.h"
#include "upnp_removable_media.h"
#include "upnp_run_state.h"
#include "upnp_server.h"
#include "upnp_ssdp.h"
#include "upnp_stringpool.h"
#include "upnp_thread.h"
#include "upnp_varnel.h"

time_t g_tServerStart = 0;

namespace {

// 0 running, 1 stop path under way, 2 stop path finished.
std::atomic<int> g_stop_state{0};
int g_exit_code = 0;

// How long the stop path waits for the server's threads (connections,
// scanner, folder watches, RTSP sessions, converters, command threads) to
// end before it releases what they use. Each polls a run flag or a socket
// at least every second, or is woken by the stop; a thread still running
// after this hangs, and the process then ends without releasing anything.
constexpr uint32_t k_thread_join_ms = 30000;

// The lock file in the application-data folder that keeps a second server
// from using the same folder (and, later, the same database).
constexpr const char *k_data_dir_lock_name = "zavrelmedia.lock";

// The device's auxiliary import programs that must not outlive the server,
// by program name (comma separated). They belong to the device image, so
// the list comes from the environment; nothing is killed when it is empty.
constexpr const char *k_aux_programs_variable = "ZAVRELMEDIA_AUX_PROGRAMS";

// Kills every process whose program name (as the kernel keeps it in
// /proc/<pid>/comm) equals name, with SIGKILL, without a shell.
void kill_by_name(const std::string &name) {
  if (name.empty()) return;
  DIR *proc = opendir("/proc");
  if (!proc) return;
  pid_t self = getpid();
  while (struct dirent *entry = readdir(proc)) {
    char *end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0 || pid == self) continue;
    std::string path = std::string("/proc/") + entry->d_name + "/comm";
    FILE *comm = fopen(path.c_str(), "r");
    if (!comm) continue;
    char text[64] = "";
    bool read = fgets(text, sizeof text, comm) != nullptr;
    fclose(comm);
    if (!read) continue;
    text[strcspn(text, "\n")] = '\0';
    // The kernel keeps the first 15 bytes of the name.
    if (name.compare(0, 15, text) == 0) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  closedir(proc);
}

void kill_auxiliary_programs() {
  const char *list = getenv(k_aux_programs_variable);
  if (!list) return;
  std::string names(list);
  size_t start = 0;
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    kill_by_name(names.substr(start, comma - start));
    start = comma + 1;
  }
}

// Waits for every thread of the server but the caller; when one hangs, it
// is named, and the process ends at once with the stop's status, leaving
// the modules, the catalogue and the memory of the hanging thread alone
// (the kernel releases them; SQLite's log keeps the catalogue whole).
void join_threads_or_leave(int code) {
  char names[512];
  int left = upnp_wait_for_threads(k_thread_join_ms, names, sizeof names);
  if (left == 0) return;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_CRITICAL,
           "[Critical] - LOG_SYSTEM:upnp_mediaserver_stop - %d thread(s) still running after %u ms: %s; "
           "ending without releasing the modules",
           left, static_cast<unsigned>(k_thread_join_ms), names);
  fprintf(stderr, "stop: %d thread(s) still running after %u ms: %s\n", left, static_cast<unsigned>(k_thread_join_ms),
          names);
  fflush(nullptr);
  _exit(code);
}

// The lock file of the application-data folder, held open (and locked) for
// the life of the process; the kernel lets go of it when the process ends,
// however it ends.
int g_data_dir_lock = -1;

}  // namespace

bool upnp_mediaserver_claim_data_dir(const char *directory) noexcept {
  if (!directory || !*directory) return true;
  std::string path = std::string(directory) + "/";
  if (g_nInstance > 0) path += "(" + std::to_string(g_nInstance) + ")";
  path += k_data_dir_lock_name;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // A folder that cannot take the file cannot take the settings or the
    // database either; that start-up step says so in its own words.
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "[Problem] - LOG_SYSTEM:cannot open %s, no lock on the folder",
             path.c_str());
    return true;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    if (error != EWOULDBLOCK) return true;
    fprintf(stderr, "another ZavrelMedia server uses the application-data folder %s; this one ends\n", directory);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "[Error] - LOG_SYSTEM:another ZavrelMedia server uses the application-data folder %s; this one ends",
             directory);
    return false;
  }
  // The holder's process id, for whoever wonders which server it is.
  char pid[32];
  int n = snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) == 0 && write(fd, pid, static_cast<size_t>(n)) != n)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "[Problem] - LOG_SYSTEM:cannot write %s", path.c_str());
  if (g_data_dir_lock >= 0) close(g_data_dir_lock);
  g_data_dir_lock = fd;
  return true;
}

void ignoreSignal(int) {}

void *upnp_mediaserver_scheduler(void *) {
  upnp_init_thread("upnp_mediaserver_scheduler");
  while (g_file_server_running.load() == 1) {
    // A second in short steps: the stop waits for this thread.
    for (int i = 0; i < 10 && g_file_server_running.load() == 1; ++i) Sleep(100);
    uint64_t now = getSystemTime();
    if (g_file_server_running.load() != 1) break;
    check_NIC_change(now);
  }
  upnp_end_thread();
}

void upnp_mediaserver_setup() noexcept {
  upnp_mediaserver_install_hooks();
  // Read as every switch is read (the configuration page's check of "/"
  // too), so that "/" and "/index.htm" never disagree.
  const bool webbrowse = upnp_ini_file_isSet(UPNP_INI_STARTUPMB) != 0;
  upnp_http_register_mediaserver_handlers(webbrowse ? "/webbrowse" : "/index");
  init_string_pool();
  upnp_rm_init();
  if (dbx_init() != 0) {
    fputs("dbx_init failed\n", stderr);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:dbx_init failed");
    // The one stop path releases the little that is started and ends the
    // process with the status the launcher reads as "stay down".
    endSignal(SERVER_EXIT_STARTUP_FAILED);
    return;
  }
  // A -backupusermetadata run ends once the backup is written.
  if (dbx_backup_done()) endSignal(0);
  initialize_mediaserver_ssdp();
  upnp_proxy_init();
  upnp_varnel_init();
  http_cgi_init();
  upnp_eventing_init();
  upnp_cds_actions_init();
  upnp_file_scanner_init();
  upnp_database_utility_init();
  upnp_client_db_init();
  // Every description is read once here, with the client profiles that may
  // name their own: a missing or broken one stops the start with its name,
  // rather than failing each client that asks for it later.
  char missing[256];
  if (upnp_description_check_templates(missing, sizeof missing) != 0) {
    fprintf(stderr, "cannot start: the resources folder lacks a readable %s\n", missing);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_CRITICAL, "[Critical] - LOG_SYSTEM:cannot start: the resources folder lacks a readable %s",
             missing);
    endSignal(SERVER_EXIT_STARTUP_FAILED);
    return;
  }
  upnp_cds_db_file_init();
  upnp_database_playlists_init();
  upnp_database_init_local_sources();
  upnp_database_read_local_sources();
  views_init();
  upnp_online_service_init();
  g_file_server_running.store(1);
  upnp_start_thread(cache_size_keeper, nullptr, 3);
}

void upnp_mediaserver_start() noexcept {
  g_tServerStart = time(nullptr);
  upnp_database_set_server_start_time(g_tServerStart);
  upnp_mediaserver_setup();
  upnp_database_item_start();
  upnp_start_thread(upnp_online_create_or_update_skyloom_account, nullptr, 5);
  upnp_server_start(&g_server_running);
  upnp_start_thread(upnp_mediaserver_scheduler, nullptr, 5);
  upnp_start_thread(file_scanner, nullptr, 5);
}

void upnp_mediaserver_cleanup() noexcept {
  // The folder watches queue scanner jobs: they end before the queue goes.
  upnp_database_stop_watch_threads();
  upnp_file_scanner_exit();
  upnp_database_item_stop();
  upnp_database_utility_release();
  upnp_varnel_release();
  upnp_cds_db_file_exit();
  upnp_database_free_local_sources();
  views_release();
  upnp_database_playlists_release();
  http_unregister_all_handlers();
  upnp_cms_release();
  http_cgi_release();
  upnp_eventing_release();
  upnp_rm_release();
  upnp_client_db_exit();
  upnp_cds_actions_release();
  upnp_online_service_exit();
  upnp_plugins_release();
  upnp_http_digest_destroy_all_active_sessions();
  dbx_close();
  exit_string_pool();
}

void upnp_mediaserver_stop() noexcept {
  upnp_server_stop(&g_server_running);
  g_file_server_running.store(0);
  // The threads that wait on something of their own are woken: connections
  // waiting for a request or sending to a slow client, the folder watches
  // in their read, converter threads waiting for their program.
  HTTP_shut_connections();
  upnp_database_stop_watch_threads();
  terminate_active_processes();
  // Nothing that a thread uses is released before every thread has ended.
  join_threads_or_leave(g_exit_code);
  upnp_mediaserver_cleanup();
}

namespace {

// Runs the stop path once; false when it was already under way.
bool run_stop_path(int code) {
  int expected = 0;
  if (!g_stop_state.compare_exchange_strong(expected, 1)) return false;
  g_exit_code = code;
  upnp_mediaserver_stop();
  terminate_active_processes();
  kill_auxiliary_programs();
  upnp_ini_file_release();
  upnp_log_exit();
  g_stop_state.store(2);
  Sleep(150);
  upnp_mem_exit();
  return true;
}

}  // namespace

int endSignal(int code) {
  if (!run_stop_path(code)) return g_stop_state.load();
  exit(g_exit_code);
}

// The process is already leaving through exit, so the status stands and
// exit must not be called again from inside an atexit handler.
void endExit() { run_stop_path(0); }
