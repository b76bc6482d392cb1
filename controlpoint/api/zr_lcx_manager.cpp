#include "zr_lcx_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "http_handlers.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_client_list.h"
#include "upnp_client_util.h"
#include "upnp_control.h"
#include "upnp_cp_eventing.h"
#include "upnp_cp_ini_file.h"
#include "upnp_cp_queue.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_ssdp.h"
#include "upnp_thread.h"
#include "zr_dmrcp.h"
#include "zr_dmscp.h"
#include "zr_lcx_proxy.h"
#include "zr_lcx_queue_engine.h"
#include "zr_lcx_session.h"
#include "zr_lcx_xml.h"

namespace {

// Plain words, read by every thread without a lock.
std::atomic<int32_t> g_conn_initialised{0};
std::atomic<int32_t> g_conn_exiting{0};
std::atomic<int32_t> g_started{0};
std::atomic<int32_t> g_termination{ZR_LCX_RUNNING};
std::atomic<int32_t> g_manager_initialised{0};
std::atomic<uint32_t> g_queue_counter{0};

// Serialises starts of the library by several application threads; never
// held across anything but the start itself.
std::mutex g_start_mutex;

std::mutex g_callback_mutex;
zr_lcx_api_callback g_api_callback = nullptr;

upnp_client_mutex *g_registry_mutex = nullptr;
upnp_cp_queue *g_shared_queues = nullptr;

// The end signals reach the library through this pipe: the handler writes
// the signal number, which is all a handler may safely do, and the watch
// thread makes the stop request.
int g_signal_pipe[2] = {-1, -1};
std::once_flag g_signal_watch_once;
std::once_flag g_atexit_once;
std::once_flag g_queue_ops_once;

const int32_t k_priority_terminator = 5;
const uint32_t k_terminator_pause_ms = 1000;
const uint32_t k_queue_release_pause_ms = 100;
// How long the exiting thread waits for a terminator that runs already.
const uint32_t k_exit_wait_ms = 3000;
const uint32_t k_exit_wait_step_ms = 10;
// Longest wait at the stop for the connection threads to leave.
const uint32_t k_connections_wait_ms = 5000;

zr_lcx_api_callback api_callback() {
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  return g_api_callback;
}

zr_lcx_api_callback take_api_callback() {
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  zr_lcx_api_callback old = g_api_callback;
  g_api_callback = nullptr;
  return old;
}

// ---- Log ----

void start_log_on(const char *path) {
  // The log starts afresh for every run of the library.
  unlink(path);
  upnp_log_init(path);
}

void start_log(int argc, char **argv) {
  int32_t at = upnp_client_have_option("--logfile", argc, argv);
  if (!at) at = upnp_client_have_option("-logfile", argc, argv);
  if (at && at + 1 < argc && argv[at + 1]) {
    const char *value = argv[at + 1];
    if (std::strcmp(value, "stdout") == 0 || std::strcmp(value, "-") == 0) {
      if (!upnp_log_initialized()) upnp_log_init(nullptr);
      return;
    }
    char path[ZR_LCX_LOG_PATH_MAX + 1];
    snprintf(path, sizeof path, "%s", value);
    start_log_on(path);
    return;
  }
  if (argc > 0 && argv && argv[0]) {
    char path[ZR_LCX_LOG_PATH_MAX + 1];
    const size_t needed = std::strlen(argv[0]) + std::strlen(ZR_LCX_LOG_SUFFIX);
    // A program path too long for the suffix would name a file that is not
    // the program's log (possibly the program itself): the log goes to
    // standard output instead.
    if (needed <= ZR_LCX_LOG_PATH_MAX) {
      snprintf(path, sizeof path, "%s%s", argv[0], ZR_LCX_LOG_SUFFIX);
      start_log_on(path);
      return;
    }
  }
  if (!upnp_log_initialized()) upnp_log_init(nullptr);
}

// ---- Settings ----

void set_default(int32_t key, const char *value) {
  if (!upnp_ini_file_isModified(key)) upnp_ini_file_setPropertyByKey(key, value);
}

void apply_settings(int argc, char **argv) {
  upnp_ini_file_init();
  upnp_ini_file_dmc_init();
  // The version is a fixed setting (neither the command line nor the file
  // changes it); the library names its own.
  if (!upnp_ini_file_isModified(UPNP_INI_KEY_VERSION)) {
    const bool fixed = upnp_ini_file_is_fixed(UPNP_INI_KEY_VERSION);
    upnp_ini_file_set_fixed(UPNP_INI_KEY_VERSION, 0);
    upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_VERSION, ZR_LCX_VERSION);
    upnp_ini_file_set_fixed(UPNP_INI_KEY_VERSION, fixed ? 1 : 0);
  }
  const char *ininame = upnp_ini_file_getString(UPNP_INI_KEY_ININAME);
  if (!upnp_ini_file_isModified(UPNP_INI_KEY_ININAME) || (ininame && std::strcmp(ininame, ZR_LCX_OLD_ININAME) == 0))
    upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_ININAME, ZR_LCX_ININAME);
  set_default(UPNP_INI_KEY_TELNETPORT, ZR_LCX_TELNETPORT);
  if (!upnp_ssdp_getMediaServer()) {
    set_default(UPNP_INI_KEY_HTTPPORT, ZR_LCX_HTTPPORT);
    set_default(UPNP_INI_KEY_NICRESTART, ZR_LCX_NICRESTART);
  }
  upnp_ini_file_parse_cmdline(argc, argv);
}

// ---- Termination ----

// Connection threads look their handler up in the table without a lock:
// after the servers stopped, their connections are shut and the table is
// emptied once the last thread has left (bounded; a thread still serving
// then keeps the table as it is, the process ends soon after anyway).
void forget_handlers() {
  HTTP_shut_connections();
  for (uint32_t waited = 0; HTTP_get_connection_count() > 0 && waited < k_connections_wait_ms;
       waited += k_exit_wait_step_ms)
    Sleep(k_exit_wait_step_ms);
  if (HTTP_get_connection_count() > 0) {
    upnp_log_problem_impl(LOG_SYSTEM, "LCX: %d connection threads still serving; handlers kept",
                          static_cast<int>(HTTP_get_connection_count()));
    return;
  }
  http_unregister_all_handlers();
}

// The stop steps; pause lets the engine's last log lines out before the
// log closes (left out at process exit).
void run_termination(bool pause) {
  const bool was_started = g_started.load() != 0;
  upnp_log_info_impl(LOG_SYSTEM, "LCX: Terminating upon signal or explicit request");
  if (was_started) {
    zr_lcx_proxy_await_engine_switch();
    upnp_control_exit();
    forget_handlers();
  }
  zr_lcx_manager_exit();
  // Only a run that took a user of the settings store and opened the log
  // gives them back: a stop before any start leaves the program's own.
  if (was_started) {
    upnp_ini_file_client_release();
    upnp_ini_file_release();
  }
  g_started.store(0);
  if (pause) Sleep(k_terminator_pause_ms);
  if (was_started) upnp_log_exit();
  g_termination.store(ZR_LCX_TERMINATED);
}

void *terminator_thread(void *) {
  upnp_init_thread("LCX Terminator");
  run_termination(true);
  return nullptr;
}

}  // namespace

void zr_lcx_record_signal(int sig) noexcept {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (g_signal_pipe[1] >= 0) {
    ssize_t written = write(g_signal_pipe[1], &byte, 1);
    (void)written;
  }
  errno = saved;
}

namespace {

void *signal_watch_thread(void *) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = read(g_signal_pipe[0], &byte, 1);
    if (n == 1) {
      endSignalLCX(byte);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return nullptr;
  }
}

// The watch thread lives as long as the process and is not one of the
// library's listed threads, so no stop waits for it.
void start_signal_watch() {
  if (pipe(g_signal_pipe) != 0) {
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
    return;
  }
  for (int fd : g_signal_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, signal_watch_thread, nullptr) != 0)
    upnp_log_err_impl(LOG_SYSTEM, "LCX: the signal watch thread did not start");
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
}

void install_signal_handlers() {
  zr_lcx_start_signal_watch();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = zr_lcx_record_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGABRT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// At process exit no thread may be started: a running library is stopped
// here, a terminator already under way is awaited (bounded), and a
// completed stop is left alone.
void stop_at_exit() {
  int32_t expected = ZR_LCX_RUNNING;
  if (g_started.load() && g_termination.compare_exchange_strong(expected, ZR_LCX_TERMINATING)) {
    run_termination(false);
    return;
  }
  for (uint32_t waited = 0; g_termination.load() == ZR_LCX_TERMINATING && waited < k_exit_wait_ms;
       waited += k_exit_wait_step_ms)
    Sleep(k_exit_wait_step_ms);
}

void register_at_exit() { atexit(stop_at_exit); }

// Every session in creation order gets the event.
void send_to_sessions(upnp_string *event) {
  for (zr_lcx_session *session = zr_lcx_get_first_session(); session; session = zr_lcx_get_next_session(session))
    zr_lcx_send_xml_event(session, event, nullptr, nullptr);
}

// The registry hands out a queue's binding untyped; the queue engine takes
// the locked queue over and unlocks it. reported: the URI the renderer's
// event named, or null.
int32_t hand_to_queue_engine(upnp_cp_queue *queue, void *binding, int32_t renderer, int32_t state,
                             const char *reported = nullptr) {
  return zr_lcx_handle_renderer_event(queue, static_cast<upnp_cp_queue_renderer *>(binding), renderer, state,
                                      reported);
}

int32_t hand_uri_to_queue_engine(upnp_cp_queue *queue, void *binding, int32_t renderer, const char *reported) {
  return zr_lcx_handle_renderer_uri(queue, static_cast<upnp_cp_queue_renderer *>(binding), renderer, reported);
}

// The index attribute of a device element: decimal, first character a
// digit; -1 otherwise.
int32_t element_index(const upnp_xml_node *element) {
  if (!element || !element->name) return -1;
  const char *index = upnp_xml_find_attribute_value(element, "index");
  if (!index || index[0] < '0' || index[0] > '9') return -1;
  return static_cast<int32_t>(upnp_atoui(index));
}

const char *child_text(const upnp_xml_node *element, const char *name) {
  for (const upnp_xml_node *child = element->child; child; child = child->next)
    if (child->name && std::strcmp(child->name, name) == 0)
      return child->value && child->value[0] != '\0' ? child->value : nullptr;
  return nullptr;
}

// ---- The registry's view of the play queues ----

upnp_cp_queue *queue_next(const upnp_cp_queue *queue) { return queue->next; }
void queue_set_next(upnp_cp_queue *queue, upnp_cp_queue *next) { queue->next = next; }
const char *queue_id(const upnp_cp_queue *queue) { return queue->queue_id; }
void *queue_binding(upnp_cp_queue *queue, int32_t renderer, int32_t flags) {
  return upnp_cp_queue_get_renderer(queue, renderer, flags);
}
void queue_release(upnp_cp_queue *queue) {
  zr_lcx_queue_released(queue);
  upnp_cp_release_queue(queue);
}

const zr_lcx_queue_ops k_play_queue_ops = {
    queue_next, queue_set_next, queue_id, upnp_cp_lock_queue, upnp_cp_unlock_queue, upnp_cp_find_queue_by_renderer,
    queue_binding, queue_release};

// Installed once per process: the table never changes afterwards, so
// threads that read it while the library restarts see the same entries.
void install_queue_ops() { zr_lcx_set_queue_ops(&k_play_queue_ops); }

}  // namespace

void zr_lcx_start_signal_watch() noexcept { std::call_once(g_signal_watch_once, start_signal_watch); }

// ---- Lifecycle ----

int32_t zr_lcx_conn_init() noexcept { return zr_lcx_conn_init_with_args(0, nullptr, 1, 0); }

int32_t zr_lcx_conn_restart(int argc, char **argv, int32_t install_signals) noexcept {
  return zr_lcx_conn_init_with_args(argc, argv, install_signals, 1);
}

int32_t zr_lcx_conn_init_with_args(int argc, char **argv, int32_t install_signals, int32_t allow_restart) noexcept {
  // The common case, a running library, takes no lock.
  if (g_conn_initialised.load() && g_termination.load() == ZR_LCX_RUNNING) return 1;
  std::lock_guard<std::mutex> lock(g_start_mutex);
  const int32_t state = g_termination.load();
  if (!g_conn_initialised.load() && !g_conn_exiting.load() &&
      (state == ZR_LCX_RUNNING || (state == ZR_LCX_TERMINATED && allow_restart))) {
    g_conn_initialised.store(1);
    upnp_client_register_errors();
    HTTP_set_default_user_agent(ZR_LCX_USER_AGENT);
    g_termination.store(ZR_LCX_RUNNING);
    zr_lcx_proxy_init();
    (void)zr_dmscp_init();
    (void)zr_dmrcp_init();
    {
      std::lock_guard<std::mutex> callback_lock(g_callback_mutex);
      g_api_callback = zr_lcx_api_event_handler;
    }
    zr_lcx_start(argc, argv, install_signals);
  }
  return g_conn_initialised.load() && g_termination.load() == ZR_LCX_RUNNING ? 1 : 0;
}

int32_t zr_lcx_conn_exit() noexcept {
  if (!g_conn_initialised.load() || g_conn_exiting.exchange(1)) return g_conn_initialised.load();
  take_api_callback();
  (void)zr_dmrcp_exit();
  (void)zr_dmscp_exit();
  const int32_t rc = zr_lcx_proxy_exit();
  g_conn_initialised.store(0);
  g_conn_exiting.store(0);
  return rc;
}

int32_t zr_lcx_start(int argc, char **argv, int32_t install_signals) noexcept {
  if (g_started.exchange(1)) return 0;
  g_termination.store(ZR_LCX_RUNNING);
  start_log(argc, argv);
  apply_settings(argc, argv);
  const int32_t client = upnp_client_have_option("-client", argc, argv);
  const bool has_client = client && client + 1 < argc && argv[client + 1];
  bool connect = false;
  if (zr_lcx_is_proxy_client(1) || has_client) {
    upnp_control_init2(1);
    if (!zr_lcx_is_proxy_client(1)) connect = zr_lcx_set_proxy_mode(ZR_LCX_PROXY_MOBILE) == 0;
  } else {
    zr_lcx_proxy_server_init();
    zr_lcx_proxy_client_init();
    if (upnp_control_init() != 0) upnp_log_err_impl(LOG_SYSTEM, "LCX: the control point did not start");
  }
  std::call_once(g_atexit_once, register_at_exit);
  if (install_signals) install_signal_handlers();
  zr_lcx_manager_init();
  if (connect && has_client) zr_lcx_set_proxy_ip(argv[client + 1], 0);
  return 0;
}

int32_t zr_lcx_stop() noexcept { return endSignalLCX(0); }

int32_t endSignalLCX(int) noexcept {
  int32_t expected = ZR_LCX_RUNNING;
  if (!g_termination.compare_exchange_strong(expected, ZR_LCX_TERMINATING)) return expected;
  return upnp_start_thread(terminator_thread, nullptr, k_priority_terminator) != 0 ? 0 : UPNP_CLIENT_FAILED;
}

void zr_lcx_reset_termination_flag() noexcept { g_termination.store(ZR_LCX_RUNNING); }
int32_t zr_lcx_is_terminating() noexcept { return g_termination.load() > ZR_LCX_RUNNING ? 1 : 0; }
int32_t zr_lcx_is_terminated() noexcept { return g_termination.load() == ZR_LCX_TERMINATED ? 1 : 0; }

int32_t zr_lcx_manager_init() noexcept {
  if (!g_registry_mutex) g_registry_mutex = upnp_client_create_mutex(0);
  std::call_once(g_queue_ops_once, install_queue_ops);
  zr_lcx_session_init();
  zr_lcx_xml_init();
  if (api_callback()) zr_lcx_get_api_session();
  upnp_control_register_and_fire_callback(zr_lcx_network_callback, 1, 1);
  upnp_cp_register_subscription_callback(zr_lcx_device_callback);
  g_manager_initialised.store(1);
  return 0;
}

int32_t zr_lcx_manager_exit() noexcept {
  upnp_log_info_impl(LOG_PLUGIN, "LCX about to exit\n");
  if (g_manager_initialised.exchange(0)) {
    upnp_control_register_callback(nullptr);
    upnp_cp_register_subscription_callback(nullptr);
  }
  zr_lcx_xml_exit();
  zr_lcx_session_exit();
  zr_lcx_api_callback old = take_api_callback();
  if (old) old(ZR_LCX_API_SHUTDOWN, nullptr, nullptr, nullptr);
  upnp_cp_queue *taken = nullptr;
  if (g_registry_mutex && upnp_client_lock_mutex(&g_registry_mutex, 1)) {
    taken = g_shared_queues;
    g_shared_queues = nullptr;
    upnp_client_unlock_mutex(g_registry_mutex);
  }
  if (taken) {
    Sleep(k_queue_release_pause_ms);
    const zr_lcx_queue_ops *ops = zr_lcx_get_queue_ops();
    while (taken) {
      upnp_cp_queue *next = ops->next ? ops->next(taken) : nullptr;
      if (ops->release) ops->release(taken);
      taken = next;
    }
  }
  if (g_registry_mutex) upnp_client_delete_mutex(&g_registry_mutex, 0);
  upnp_log_info_impl(LOG_PLUGIN, "LCX exit done\n");
  return 0;
}

const char *zr_lcx_run_state() noexcept {
  const int32_t state = g_termination.load();
  if (g_conn_initialised.load() || state == ZR_LCX_TERMINATING)
    return state > ZR_LCX_RUNNING ? ZR_LCX_STATE_TERMINATING : ZR_LCX_STATE_RUNNING;
  return ZR_LCX_STATE_STOPPED;
}

// ---- Events ----

void zr_lcx_register_api_callback(zr_lcx_api_callback callback) noexcept {
  {
    std::lock_guard<std::mutex> lock(g_callback_mutex);
    g_api_callback = callback;
  }
  if (callback && g_manager_initialised.load()) zr_lcx_get_api_session();
}

void zr_lcx_send_xml_event(zr_lcx_session *session, upnp_string *event, void *a, void *b) noexcept {
  if (!session || !session->api || !event) return;
  // Called without any of the library's locks: the application may call
  // back into the API from its callback.
  zr_lcx_api_callback callback = api_callback();
  if (callback) callback(ZR_LCX_API_EVENT, event, a, b);
}

void zr_lcx_send_queue_event(upnp_string *event, int32_t renderer) noexcept {
  if (upnp_string_is_empty(event)) return;
  if (zr_is_ldmr(renderer)) {
    zr_lcx_session *api = zr_lcx_get_api_session();
    if (api) zr_lcx_send_xml_event(api, event, nullptr, nullptr);
    return;
  }
  send_to_sessions(event);
}

int32_t zr_lcx_ldmr_updated(int32_t renderer, int32_t state) noexcept {
  void *binding = nullptr;
  upnp_cp_queue *queue = zr_lcx_get_queue_for_renderer(zr_lcx_get_api_session(), renderer, &binding);
  return queue ? hand_to_queue_engine(queue, binding, renderer, state) : 0;
}

int32_t zr_lcx_network_callback(int32_t type, int32_t kind, int32_t index, const char *name) noexcept {
  if (type == 2) return 2;
  if (kind != ZR_LCX_KIND_SERVER && kind != ZR_LCX_KIND_RENDERER) return 0;
  upnp_string *event = nullptr;
  const char *what = "updated";
  if (type == UPNP_CP_EVENT_ADDED) {
    if (zr_lcx_proxy_in_detection()) return 1;
    event = zr_lcx_event_device_added_simple(nullptr, index, 0, kind);
    what = "added  ";
  } else if (type == UPNP_CP_EVENT_REMOVED) {
    event = zr_lcx_event_device_removed_simple(nullptr, index, 0, kind, name);
    what = "removed";
  }
  upnp_log_info_impl(LOG_PLUGIN, "%s %s: [%d] %s", kind == ZR_LCX_KIND_SERVER ? "Server  " : "Renderer", what,
                     static_cast<int>(index), name ? name : "");
  if (!upnp_string_is_empty(event)) send_to_sessions(event);
  upnp_string_free(event);
  return 0;
}

int32_t zr_lcx_device_callback(int32_t kind, int32_t index, int32_t, uint32_t sequence, const char *body) noexcept {
  upnp_string *event = nullptr;
  if (kind == ZR_LCX_KIND_SERVER)
    event = zr_lcx_subscription_server_event(index, sequence, body);
  else if (kind == ZR_LCX_KIND_RENDERER)
    event = zr_lcx_subscription_renderer_event(index, sequence, body);
  if (upnp_string_is_empty(event)) {
    upnp_string_free(event);
    return 0;
  }
  send_to_sessions(event);
  upnp_string_free(event);
  if (kind != ZR_LCX_KIND_RENDERER) return 0;
  // One queue per event drives the playback engine. A URI the renderer
  // was given without a PLAYING or STOPPED (a renderer that switches from
  // one URI to the next while it plays) is handed on first: it may be
  // another control point's.
  const int32_t state = upnp_cp_get_event_TransportState(body);
  for (zr_lcx_session *session = zr_lcx_get_first_session(); session; session = zr_lcx_get_next_session(session)) {
    void *binding = nullptr;
    upnp_cp_queue *queue = zr_lcx_get_queue_for_renderer(session, index, &binding);
    if (!queue) continue;
    // Read only for a renderer a queue plays on.
    std::unique_ptr<char, upnp_mem_deleter> reported(upnp_cp_get_event_uri(body));
    if (state != ZR_LCX_TRANSPORT_PLAYING && state != ZR_LCX_TRANSPORT_STOPPED && reported) {
      hand_uri_to_queue_engine(queue, binding, index, reported.get());
      queue = zr_lcx_get_queue_for_renderer(session, index, &binding);
      if (!queue) break;
    }
    hand_to_queue_engine(queue, binding, index, state, reported.get());
    break;
  }
  return 0;
}

int32_t zr_lcx_device_added_handler(const upnp_xml_node *element) noexcept {
  const int32_t index = element_index(element);
  if (index < 0) return 0;
  const char *UDN = child_text(element, "UDN");
  const char *name = child_text(element, "Name");
  if (!UDN || !name) return 0;
  if (std::strcmp(element->name, "Server") == 0) zr_dmscp_add_server(index, UDN, name);
  if (std::strcmp(element->name, "Renderer") == 0) zr_dmrcp_add_renderer(index, UDN, name);
  return 0;
}

int32_t zr_lcx_device_removed_handler(const upnp_xml_node *element) noexcept {
  const int32_t index = element_index(element);
  if (index < 0) return 0;
  if (std::strcmp(element->name, "Server") == 0) zr_dmscp_remove_server(index);
  if (std::strcmp(element->name, "Renderer") == 0) zr_dmrcp_remove_renderer(index);
  return 0;
}

int32_t zr_lcx_api_event_handler(int32_t kind, upnp_string *event, void *, void *) noexcept {
  if (kind == ZR_LCX_API_SHUTDOWN) return zr_lcx_conn_exit();
  if (kind != ZR_LCX_API_EVENT || !event || !event->data) return 1;
  upnp_xml_node *root = upnp_xml_parse(event->data);
  if (!root) return 0;
  const char *name = root->name ? root->name : "";
  if (std::strcmp(name, "RendererUpdated") == 0) {
    zr_dmrcp_renderer_updated(root);
  } else if (std::strcmp(name, "QueueEvent") == 0) {
    zr_dmrcp_queue_event(root);
  } else if (std::strstr(name, "Added")) {
    zr_lcx_device_added_handler(root->child);
  } else if (std::strstr(name, "Removed")) {
    zr_lcx_device_removed_handler(root->child);
  }
  upnp_xml_release(root);
  return 0;
}

void zr_lcx_fire_network_callback() noexcept {
  upnp_control_register_and_fire_callback(zr_lcx_network_callback, 1, 1);
}

// ---- Queue registry and identifiers ----

char *zr_lcx_gen_queue_id() noexcept {
  const uint32_t counter = g_queue_counter.fetch_add(1) + 1;
  return upnp_string_format("%llu-%u", static_cast<unsigned long long>(getSystemTime()),
                            static_cast<unsigned>(counter));
}

int32_t zr_lcx_lock_queues() noexcept { return upnp_client_lock_mutex(&g_registry_mutex, 0); }

void zr_lcx_unlock_queues() noexcept { upnp_client_unlock_mutex(g_registry_mutex); }

upnp_cp_queue **zr_lcx_get_shared_queues() noexcept {
  if (!zr_lcx_lock_queues()) return nullptr;
  zr_lcx_unlock_queues();
  return &g_shared_queues;
}

// ---- Helpers ----

int32_t zr_lcx_sleep(uint32_t total, uint32_t step) noexcept {
  if (total && step)
    for (uint32_t slept = 0; slept < total && !zr_lcx_is_terminating(); slept += step) Sleep(step);
  return zr_lcx_is_terminating();
}

int32_t zr_lcx_is_dmr_context(uintptr_t context) noexcept { return context > 0xffff ? 1 : 0; }
