#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbx_adapter.h"
#include "http_response.h"
#include "upnp_client_table.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mediaserver.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_server.h"
#include "upnp_removable_media.h"
#include "upnp_run_state.h"
#include "upnp_varnel.h"

namespace {

constexpr const char *k_product = "ZavrelMedia";
constexpr const char *k_version = "5.1.4";
constexpr const char *k_server_name = "ZavrelMediaServer";

// The signal that asked the process to stop, 0 while none did. The
// handler only records it; the main thread runs the stop path on its own
// stack, where no lock can be held by interrupted code.
volatile sig_atomic_t g_pending_signal = 0;

void record_signal(int sig) {
  if (g_pending_signal == 0) g_pending_signal = sig;
}

// Index of the first argument equal to name (from 1), or 0.
int find_argument(int argc, char **argv, const char *name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && strcmp(argv[i], name) == 0) return i;
  return 0;
}

void read_early_switches(int argc, char **argv) {
  if (find_argument(argc, argv, "-utf8")) g_FORCE_UTF8_INIFILE = 1;
  if (find_argument(argc, argv, "-nossdp")) g_bNoSSDP = 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-instance") != 0 && strcmp(argv[i], "-serviceversion") != 0) continue;
    if (i + 1 < argc) g_nInstance = atoi(argv[i + 1]);
    break;
  }
}

// Replaces the program path by the same name below the -homedir folder, so
// that everything found beside the program is found there.
void apply_homedir(int argc, char **argv) {
  int at = find_argument(argc, argv, "-homedir");
  if (!at || at + 1 >= argc) return;
  const char *dir = argv[at + 1];
  const char *slash = strrchr(argv[0], '/');
  char path[1024];
  snprintf(path, sizeof path, "%s%s", dir, slash ? slash : argv[0]);
  char *copy = upnp_strdup_impl(path);
  if (copy) argv[0] = copy;
}

bool setting_by_name(const char *key, char *out, size_t size) {
  const char *value = upnp_ini_file_getString(upnp_ini_file_getPropertyKey(key));
  if (!value) return false;
  snprintf(out, size, "%s", value);
  return true;
}

int server_running() { return g_server_running.load(); }

// The network layer reads settings and the server state through hooks, as
// it sits below both.
void install_net_hooks() {
  upnp_net_hooks hooks = {};
  hooks.get_setting = setting_by_name;
  hooks.global_lock = upnp_global_lock;
  hooks.global_unlock = upnp_global_unlock;
  hooks.server_running = server_running;
  hooks.instance = g_nInstance;
  hooks.udn_kind = UPNP_UDN_MEDIA_SERVER;
  upnp_net_set_hooks(&hooks);
}

void install_signal_handlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGABRT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = ignoreSignal;
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  // Standard output is often a pipe or a file (a supervisor, the demo's
  // terminal logger): every line goes out when it is complete, not when a
  // buffer is full or the server ends.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("%s Version %s\n", k_product, k_version);
  upnp_mem_init();
  upnp_mem_bound_arenas();
  // The end signals reach only the main thread: every thread started from
  // here on inherits this mask, and the main thread waits for them below.
  sigset_t end_signals, previous;
  sigemptyset(&end_signals);
  sigaddset(&end_signals, SIGINT);
  sigaddset(&end_signals, SIGABRT);
  sigaddset(&end_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &end_signals, &previous);

  read_early_switches(argc, argv);

  char log_path[1024];
  snprintf(log_path, sizeof log_path, "%s%c%s-log.txt", "/tmp", '/', k_server_name);
  int logfile = find_argument(argc, argv, "-logfile");
  if (logfile && logfile + 1 < argc) snprintf(log_path, sizeof log_path, "%s", argv[logfile + 1]);
  const char *log_target = find_argument(argc, argv, "stdout") ? nullptr : log_path;
  printf("using logfile %s\n", log_target ? log_target : "stdout");
  if (!upnp_log_init(log_target)) {
    upnp_mem_exit();
    return 1;
  }
  // "-logmaxsize N": the log file's bound in MiB (16 unless given).
  int log_max = find_argument(argc, argv, "-logmaxsize");
  if (log_max && log_max + 1 < argc) upnp_log_set_max_size(static_cast<int64_t>(atol(argv[log_max + 1])) << 20);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:using logfile %s\n", log_target ? log_target : "stdout");
  for (int i = 0; i < argc; ++i) {
    // The web password may be given on the command line; it never reaches the log.
    bool secret = i > 0 && argv[i - 1] && strcmp(argv[i - 1], "-accesspwd") == 0;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:cmdline %d:%s", i,
             secret ? "********" : (argv[i] ? argv[i] : ""));
  }

  apply_homedir(argc, argv);
  int backup = find_argument(argc, argv, "-backupusermetadata");
  if (backup && backup + 1 < argc) dbx_request_backup(argv[backup + 1]);

  // The settings store sits below the modules it tells about changes.
  upnp_ini_file_hooks hooks = {};
  hooks.notify_param_change = upnp_varnel_notify_param_change;
  hooks.set_default_db_dir = rm_set_default_db_dir;
  hooks.reset_clients = reset_clients;
  upnp_ini_file_set_hooks(&hooks);
  upnp_set_exit_callback(endSignal);
  // The folder is claimed before the settings are read, since reading them
  // writes the settings file (and may delete the client file) there.
  upnp_ini_file_init_DATA_Dir(argc, argv);
  if (!upnp_mediaserver_claim_data_dir(upnp_ini_file_get_DATA_Dir())) endSignal(SERVER_EXIT_STARTUP_FAILED);
  upnp_ini_file_read_cmdline(argc, argv);
  install_net_hooks();

  char readme[1200];
  snprintf(readme, sizeof readme, "%s%ccgi-bin%cconvert-readme.txt", upnp_ini_file_get_EXE_Dir(), '/', '/');
  struct stat info;
  if (stat(readme, &info) == 0)
    printf("\nFor image conversion and scaling the KVS utilizes ImageMagick. For details on the license please see %s\n",
           readme);

  char user_agent[128];
  snprintf(user_agent, sizeof user_agent, "Mozilla/4.0 (Compatible, %s)", k_product);
  HTTP_set_default_user_agent(user_agent);

  upnp_mediaserver_start();

  atexit(endExit);
  install_signal_handlers();
  // Wait for an end signal with it unblocked only while waiting, so that
  // one arriving between the test and the wait is not lost.
  while (g_pending_signal == 0) sigsuspend(&previous);
  endSignal(g_pending_signal);
  return 0;
}
