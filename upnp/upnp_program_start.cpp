/*
 * Helpers that work on the argument vector and on the process's signal state. The argument helpers
 * share one exact-match search, where 0 can mean "absent" because index 0 is the program itself.
 * The signal helpers form a sequence: block the end signals before threads start, install the
 * handlers, then wait with the mask the blocking call gave back. Handler and wait meet in one
 * flag.
 */
#include "upnp_program_start.h"

#include <cstdio>
#include <cstring>

#include "http_response.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// The first end signal; 0 while none arrived.
volatile sig_atomic_t g_pending_signal = 0;

void record_signal(int sig) {
  if (g_pending_signal == 0) g_pending_signal = sig;
}

}  // namespace

int upnp_program_find_argument(int argc, char **argv, const char *name) noexcept {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && strcmp(argv[i], name) == 0) return i;
  return 0;
}

void upnp_program_apply_homedir(int argc, char **argv) noexcept {
  int at = upnp_program_find_argument(argc, argv, "-homedir");
  if (!at || at + 1 >= argc) return;
  // A program started by its bare name (found through PATH) still gets a
  // path below the folder, not one beside it.
  const char *slash = strrchr(argv[0], '/');
  char path[1024];
  // With "-homedir /opt/x", both "bin/server" and "server" become "/opt/x/server".
  snprintf(path, sizeof path, "%s/%s", argv[at + 1], slash ? slash + 1 : argv[0]);
  // argv[0] outlives this call, so it cannot point into the stack buffer; if the copy fails it
  // keeps its old value.
  char *copy = upnp_strdup_impl(path);
  if (copy) argv[0] = copy;
}

const char *upnp_program_log_target(int argc, char **argv, const char *name, char *buffer, size_t size) noexcept {
  snprintf(buffer, size, "%s%c%s-log.txt", "/tmp", '/', name);
  int logfile = upnp_program_find_argument(argc, argv, "-logfile");
  if (logfile && logfile + 1 < argc) snprintf(buffer, size, "%s", argv[logfile + 1]);
  // "stdout" wins over "-logfile", but buffer holds the path either way.
  return upnp_program_find_argument(argc, argv, "stdout") ? nullptr : buffer;
}

void upnp_program_log_command_line(int argc, char **argv, const char *format) noexcept {
  for (int i = 0; i < argc; ++i) {
    // A password given on the command line never reaches the log.
    bool secret = i > 0 && argv[i - 1] && strcmp(argv[i - 1], "-accesspwd") == 0;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, format, i, secret ? "********" : (argv[i] ? argv[i] : ""));
  }
}

void upnp_program_set_user_agent(const char *name) noexcept {
  char user_agent[128];
  snprintf(user_agent, sizeof user_agent, "Mozilla/4.0 (Compatible, %s)", name);
  HTTP_set_default_user_agent(user_agent);
}

void upnp_program_block_end_signals(sigset_t *previous) noexcept {
  sigset_t end_signals;
  sigemptyset(&end_signals);
  sigaddset(&end_signals, SIGINT);
  sigaddset(&end_signals, SIGABRT);
  sigaddset(&end_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &end_signals, previous);
}

void upnp_program_catch_end_signals(void (*pipe_handler)(int)) noexcept {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  // The flags stay 0, without SA_RESTART, so a blocking call that a signal interrupts can fail
  // with EINTR.
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGABRT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = pipe_handler;
  sigaction(SIGPIPE, &action, nullptr);
}

// The end signals must be blocked on entry and unblocked in previous, otherwise a signal could
// slip in before sigsuspend or never wake it.
int upnp_program_wait_for_end_signal(const sigset_t *previous) noexcept {
  while (g_pending_signal == 0) sigsuspend(previous);
  return g_pending_signal;
}
