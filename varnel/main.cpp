// The background transcoding service: converts the items the media server
// queued ahead of time, within a disk budget, and takes commands on its
// RPC port on 127.0.0.1.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_response.h"
#include "http_server.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_varnel_scheduler.h"
#include "upnp_varnel_service.h"

namespace {

const char k_service[] = "varnel";

volatile sig_atomic_t g_pending_signal = 0;

void record_signal(int sig) {
  if (g_pending_signal == 0) g_pending_signal = sig;
}

int find_argument(int argc, char **argv, const char *name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && strcmp(argv[i], name) == 0) return i;
  return 0;
}

// The program behaves as if it lay in the -homedir folder: its resources
// and converters are found there.
void apply_homedir(int argc, char **argv) {
  int at = find_argument(argc, argv, "-homedir");
  if (!at || at + 1 >= argc) return;
  const char *slash = strrchr(argv[0], '/');
  char path[1024];
  snprintf(path, sizeof path, "%s%s", argv[at + 1], slash ? slash : argv[0]);
  char *copy = upnp_strdup_impl(path);
  if (copy) argv[0] = copy;
}

int stop_handler(int code) {
  endSignal(code);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  upnp_mem_init();
  char log_path[1024];
  snprintf(log_path, sizeof log_path, "%s%c%s-log.txt", "/tmp", '/', k_service);
  int logfile = find_argument(argc, argv, "-logfile");
  if (logfile && logfile + 1 < argc) snprintf(log_path, sizeof log_path, "%s", argv[logfile + 1]);
  const char *log_target = find_argument(argc, argv, "stdout") ? nullptr : log_path;
  printf("using logfile %s\n", log_target ? log_target : "(null)");
  fflush(stdout);
  if (!upnp_log_init(log_target)) {
    upnp_mem_exit();
    return 1;
  }
  upnp_log_set_mode(1);
  for (int i = 0; i < argc; ++i) {
    // A password given as a setting never reaches the log.
    bool secret = i > 0 && argv[i - 1] && strcmp(argv[i - 1], "-accesspwd") == 0;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "cmdline[%d] \"%s\"", i, secret ? "********" : (argv[i] ? argv[i] : ""));
  }
  apply_homedir(argc, argv);
  upnp_set_exit_callback(stop_handler);
  upnp_ini_file_set_program(UPNP_INI_PROGRAM_VARNEL);
  upnp_ini_file_read_cmdline(argc, argv);
  varnel_set_command_line(argc, argv);
  HTTP_set_server_socket_rule(VARNEL_RPC_PORT_FOR_ZERO, false);

  char user_agent[128];
  snprintf(user_agent, sizeof user_agent, "Mozilla/4.0 (Compatible, %s)", k_service);
  HTTP_set_default_user_agent(user_agent);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "RPC port = %d",
           static_cast<int>(upnp_ini_file_getInt(UPNP_INI_VARNELRPCPORT)));
  upnp_log_set_mode(0);

  // The end signals reach only the main thread, which waits for them below;
  // until then their default action ends the program.
  sigset_t end_signals, previous;
  sigemptyset(&end_signals);
  sigaddset(&end_signals, SIGINT);
  sigaddset(&end_signals, SIGABRT);
  sigaddset(&end_signals, SIGTERM);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGABRT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  pthread_sigmask(SIG_BLOCK, &end_signals, &previous);

  varnel_start();

  atexit(exit_handler);
  while (g_pending_signal == 0) sigsuspend(&previous);
  endSignal(g_pending_signal);
  return 0;
}
