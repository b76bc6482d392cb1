/*
 * Runs the background transcoding service around its scheduler thread. varnel_start creates the
 * profiles lock, registers the command handler and opens the local port before it waits for usable
 * settings, so status and commands are already answered during that wait. The handler steers the
 * scheduler through the shared atomic flags and, except for quit, answers with a page built from
 * the shared figures. Quit, a refused folder lock and the exit hook all end in endSignal, which
 * closes the port before it releases profiles, settings and log and then ends the process.
 */
#include "upnp_varnel_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_handlers.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_thread.h"
#include "upnp_varnel_profiles.h"
#include "upnp_varnel_scheduler.h"

// The status page lists its links in this order. "help" must stay last, because command_of returns
// the last row when no word matches.
const varnel_rpc_command g_varnel_rpc_commands[8] = {
    {"start", "start background transcoding scheduler"},
    {"stop", "stop background transcoding scheduler"},
    {"pause", "pause background transcoding"},
    {"unpause", "continue background transcoding (no effect, if stopped)"},
    {"reload", "reload ini file"},
    {"log_clear", "clear log file"},
    {"quit", "quit background transcoding"},
    {"help", "this help/status page"},
};

namespace {

constexpr char k_rpc_address[] = "127.0.0.1";
constexpr char k_farewell[] = "transcoding terminating!\n";
constexpr char k_not_set[] = "*** not set ***";
constexpr int64_t k_megabyte = 1048576;

// 0 running, 1 ending, 2 ended: the end sequence runs once.
std::atomic<int> g_end_state{0};
HTTP_server g_rpc_server;
// -1 until varnel_lock_folder succeeds. The descriptor then stays open, since closing it would
// drop the lock.
int g_lock_descriptor = -1;

// Never returns null, so the status page can append the result to a std::string directly.
const char *setting_or_not_set(int32_t key) {
  const char *value = upnp_ini_file_getString(key);
  return value ? value : k_not_set;
}

// The order in which the command words are looked for in a URL, which is
// not the table's: "unpause" must be found before the "pause" inside it.
const char *const k_url_order[] = {"reload", "start", "stop", "unpause", "pause", "log_clear", "quit"};

// The command of a URL: the row of the first word of k_url_order found in
// it, or the last row (the status page).
size_t command_of(const char *url) {
  // The word may stand anywhere in the URL. "/rpc/unpause" contains neither "reload", "start" nor
  // "stop", matches "unpause" next and gives row 3 of the table.
  for (const char *word : k_url_order)
    if (strstr(url, word))
      for (size_t i = 0; i < std::size(g_varnel_rpc_commands); ++i)
        if (strcmp(g_varnel_rpc_commands[i].word, word) == 0) return i;
  return std::size(g_varnel_rpc_commands) - 1;
}

// Returns 1 whatever becomes of the sending. The length counts the bytes up to the terminating
// NUL, so the text cannot hold binary data.
int send_page(HTTP_request *request, const char *text) {
  request->content_type = "text/html; charset=utf-8";
  request->length = static_cast<int64_t>(strlen(text));
  request->close = 1;
  HTTP_set_no_cache(request);
  HTTP_send(request, text);
  return 1;
}

}  // namespace

char *varnel_status_page(const char *base_url) noexcept {
  const int64_t used = g_varnel_used_bytes.load();
  const long budget = static_cast<long>(g_varnel_max_mb.load());
  // Multiplying before dividing keeps the percentage from being cut to 0: 1500 MB used of 2000
  // gives 1500 * 100 = 150000, then / 2000 = 75. A budget of 0 shows 0 instead of dividing by
  // zero.
  const long percent = budget == 0 ? 0 : static_cast<long>(used * 100 / k_megabyte / budget);
  char usage[128];
  snprintf(usage, sizeof usage, " %lld MB of %ld MB, %3ld %%", static_cast<long long>(used / k_megabyte), budget,
           percent);
  std::string page = "<h2>Background transcoding status</h2>";
  page += std::string("<br><b>INI_VARNEL_DIR  : </b>") + setting_or_not_set(UPNP_INI_VARNELDIR);
  page += std::string("<br><b>INI_DBDIR        : </b>") + setting_or_not_set(UPNP_INI_DBDIR);
  page += std::string("<br><b>INI_VARNEL      : </b>") + setting_or_not_set(UPNP_INI_VARNEL);
  page += std::string("<br><b>disk usage       : </b>") + usage;
  page += g_varnel_running.load() == 1 ? "<br><b>varnel is running</b>" : "<br><b>varnel is idle</b>";
  page += varnel_last_message();
  page += "<br><b>outstanding files: </b>" + std::to_string(g_varnel_outstanding.load());
  page += "<br><b>finished files   : </b>" + std::to_string(g_varnel_finished.load());
  page += "<br><b>files in progress: </b>" + std::to_string(g_varnel_in_progress.load());
  page += "<br><b>current file     : </b>" + varnel_current_file();
  page += "<br><b>current target   : </b>" + varnel_current_target();
  page += "<h2>RPC calls</h2>";
  // "rpc/" is joined on without a separator, so the base URL has to end in a slash. A null base
  // gives relative links.
  for (const varnel_rpc_command &c : g_varnel_rpc_commands)
    page += std::string("<a href=\"") + (base_url ? base_url : "") + "rpc/" + c.word + "\">" + c.help + "</a><br>";
  return upnp_strdup_impl(page.c_str());
}

void varnel_start_scheduler() noexcept {
  if (g_varnel_running.load() == 1) return;
  // Set before the thread exists: set afterwards, it could overwrite the 0 of a thread that had
  // already ended, and the service would look busy for good.
  g_varnel_running.store(1);
  if (upnp_start_thread(schedule_jobs, nullptr, 3) == 0) {
    // Taken back so that a later start or reload command can try again.
    g_varnel_running.store(0);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "schedule_jobs could not be started");
  }
}

int varnel_rpc_handler(HTTP_request *request) {
  if (!request) return 1;
  const size_t command = command_of(request->URL);
  const char *word = g_varnel_rpc_commands[command].word;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "varnel rpc %s", word);
  if (strcmp(word, "reload") == 0) {
    // Reload also applies a changed varnel setting: it starts an idle scheduler or clears the flag
    // of a running one.
    reload_settings();
    if (upnp_varnel_background_enabled())
      varnel_start_scheduler();
    else
      g_varnel_running.store(0);
  } else if (strcmp(word, "start") == 0) {
    const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
    // Without a database folder the command changes nothing, yet the caller still gets the status
    // page.
    if (g_varnel_running.load() != 1 && dbdir && *dbdir) {
      if (upnp_varnel_background_enabled())
        varnel_start_scheduler();
      else
        g_varnel_running.store(0);
    }
  } else if (strcmp(word, "stop") == 0) {
    if (g_varnel_running.load() == 1) g_varnel_running.store(0);
  } else if (strcmp(word, "unpause") == 0) {
    g_varnel_paused.store(0);
  } else if (strcmp(word, "pause") == 0) {
    g_varnel_paused.store(1);
  } else if (strcmp(word, "log_clear") == 0) {
    upnp_log_clear();
  } else if (strcmp(word, "quit") == 0) {
    // Sent before endSignal, which does not come back from its first call. The return below is
    // reached only when another thread is already ending the service.
    send_page(request, k_farewell);
    // The answer is complete before the program ends under it.
    shutdown(request->socket, SHUT_WR);
    endSignal(0);
    return 1;
  }
  char *page = varnel_status_page(request->base_URL);
  int rc = send_page(request, page ? page : "");
  upnp_free_impl(page);
  return rc;
}

void upnp_rpcserver_start() noexcept {
  g_server_running.store(1);
  memset(&g_rpc_server, 0, sizeof g_rpc_server);
  snprintf(g_rpc_server.IP, sizeof g_rpc_server.IP, "%s", k_rpc_address);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "upnp_rpcserver_start IP init: %s", k_rpc_address);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "upnp_rpcserver_start server interface %s", k_rpc_address);
  int32_t port = upnp_ini_file_getInt(UPNP_INI_VARNELRPCPORT);
  // An out-of-range setting such as 70000 is treated like 0. The port goes to the socket call by
  // pointer and is read again afterwards for the log and console lines.
  if (port < 0 || port > 65535) port = 0;
  int socket = HTTP_create_server_socket(&g_rpc_server, &port, k_rpc_address);
  if (socket < 0) {
    // Keeps upnp_rpcserver_stop from shutting down or closing a socket that was never opened.
    g_rpc_server.socket = -1;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:upnp_rpcserver_start Ignoring failing IP %s", k_rpc_address);
    return;
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "upnp_rpcserver_start HTTP Server starting at %s:%d", k_rpc_address,
           static_cast<int>(port));
  // The console line lets whoever started the service find its port.
  printf("varnel RPC at http://%s:%d/rpc/help\n", k_rpc_address, static_cast<int>(port));
  // When stdout is a pipe or a file it is fully buffered, and the line would otherwise not arrive
  // until much later.
  fflush(stdout);
  if (upnp_start_thread(HTTP_accept, &g_rpc_server, 6) == 0)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_rpcserver_start: no accept thread");
}

void upnp_rpcserver_stop() noexcept {
  g_server_running.store(-1);
  Sleep(200);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "upnp_server_stop Server stopping at %s", g_rpc_server.IP);
  int socket = __atomic_load_n(&g_rpc_server.socket, __ATOMIC_ACQUIRE);
  if (socket > 0) {
    // The shared field is cleared before the close, because the system may give the same
    // descriptor number to the next file opened. The shutdown wakes a thread blocked in accept on
    // Linux, which close alone does not do.
    __atomic_store_n(&g_rpc_server.socket, 0, __ATOMIC_RELEASE);
    shutdown(socket, SHUT_RDWR);
    close(socket);
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "upnp_server_stop Server terminated");
  Sleep(200);
  g_server_running.store(0);
}

bool varnel_lock_folder(const char *folder) noexcept {
  // Once a lock is held, further calls succeed whatever folder they name.
  if (g_lock_descriptor >= 0) return true;
  if (!folder || !*folder) return false;
  // A first start may come before the media server made the folder.
  upnp_file_create_path(folder);
  std::string path = std::string(folder) + '/' + VARNEL_LOCK_FILE;
  // Close-on-exec matters here: a flock belongs to the open file, so a converter that inherited
  // the descriptor would keep the folder locked after the service ended.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, as the logging calls may change errno.
    int error = errno;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_CRITICAL, "cannot create the lock file %s: %s", path.c_str(), strerror(error));
    upnp_print_message_to_console(LOG_LEVEL_ERROR, LOG_SYSTEM, "cannot create the lock file %s: %s", path.c_str(), strerror(error));
    return false;
  }
  // Fails at once instead of waiting for the holder. The file's mere existence means nothing; the
  // kernel drops the lock when the process ends.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_CRITICAL, "another varnel runs on the database folder %s (lock %s)", folder,
             path.c_str());
    upnp_print_message_to_console(LOG_LEVEL_ERROR, LOG_SYSTEM, "another varnel runs on the database folder %s (lock %s)",
                                  folder, path.c_str());
    close(fd);
    return false;
  }
  g_lock_descriptor = fd;
  return true;
}

void varnel_start() noexcept {
  if (!g_varnel_section_exists.load()) {
    InitializeCriticalSection(&g_varnel_section);
    // Published only after the lock is initialized, so whoever reads true finds it usable. It must
    // precede reload_settings, which takes the lock only if this is set.
    g_varnel_section_exists.store(true);
  }
  upnp_http_register_handler(varnel_rpc_handler, HTTP_METHOD_GET | HTTP_METHOD_POST, "/rpc", 1);
  upnp_varnel_init();
  reload_settings();
  upnp_rpcserver_start();
  for (;;) {
    const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
    if (!dbdir || !*dbdir) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "INI_DBDIR not set, sleeping %d ms", static_cast<int>(VARNEL_IDLE_MS));
    } else if (!g_bg_transcoding_group[0]) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "g_bg_transcoding_group not set: sleeping %d ms",
               static_cast<int>(VARNEL_IDLE_MS));
    } else {
      break;
    }
    Sleep(VARNEL_IDLE_MS);
    {
      // Release and init form one step under the lock, so no job list is built from half-loaded
      // profiles. The block ends before reload_settings, which takes the lock itself.
      upnp_lock_guard lock(&g_varnel_section);
      upnp_varnel_release();
      upnp_varnel_init();
    }
    reload_settings();
  }
  // Two schedulers on one catalogue would take the same items.
  if (!varnel_lock_folder(upnp_ini_file_getString(UPNP_INI_DBDIR))) endSignal(1);
  if (upnp_varnel_background_enabled()) varnel_start_scheduler();
}

void varnel_stop() noexcept {
  upnp_rpcserver_stop();
  http_unregister_all_handlers();
  if (g_varnel_section_exists.load()) {
    // The guard's scope closes before the lock is deleted below, as a lock must not be destroyed
    // while held.
    upnp_lock_guard lock(&g_varnel_section);
    upnp_varnel_release();
  } else {
    upnp_varnel_release();
  }
  // The exchange lets just one caller delete the lock, even if varnel_stop runs again.
  if (g_varnel_section_exists.exchange(false)) DeleteCriticalSection(&g_varnel_section);
}

void endSignal(int status) {
  int expected = 0;
  // The first caller moves the state from 0 to 1 and carries on; a later one returns while the end
  // may still be in progress.
  if (!g_end_state.compare_exchange_strong(expected, 1)) return;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "varnel ends with status %d", status);
  g_varnel_running.store(0);
  varnel_stop();
  upnp_ini_file_release();
  // Comes after varnel_stop, whose steps still write to the log.
  upnp_log_exit();
  g_end_state.store(2);
  Sleep(150);
  // _exit does not flush stdio buffers, so pending console output would be lost without this. It
  // also skips atexit functions, so exit_handler is not entered from here.
  fflush(stdout);
  // Converter runs and connection threads may still be under way; nothing
  // of the process is torn down under them.
  _exit(status);
}

void exit_handler() { endSignal(0); }
