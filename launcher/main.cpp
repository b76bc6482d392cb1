// zavrelmedia: keeps the media server running.
//
// The launcher optionally turns itself into a daemon, writes its pid file,
// starts zavrelmediaserver from its own folder with its own arguments and
// starts it again whenever the server's exit code asks for it (0 or 42).
// It is deliberately small and uses nothing but the C library: no settings,
// no log and no threads, so that it keeps working when everything else is
// broken. The only state shared with the signal handlers is the server's
// process id.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Where the init scripts of the device look for the launcher's process id.
const char kDefaultPidFile[] = "/var/run/mediaserver.pid";

// Seconds between the start of the server and the wait for its end, so that
// a server that fails at once is not started more than once in this time.
const unsigned kDefaultRestartPause = 15;

// Seconds a server gets to end after SIGINT before it is killed.
const unsigned kEndGrace = 2;

// Exit codes of the server that ask for another start: a normal end (which
// the device's management software treats as "start it again") and the
// server's own restart request.
const int kExitNormal = 0;
const int kExitRestart = 42;

// Test setups cannot write to /var/run and cannot wait 15 seconds for each
// restart; these variables let them choose another pid file and a shorter
// pause. Without them the launcher behaves exactly as the device expects.
const char kPidFileEnv[] = "ZM_LAUNCHER_PIDFILE";
const char kPauseEnv[] = "ZM_LAUNCHER_PAUSE";

// The longest pause the environment may ask for; anything else falls back
// to the default.
const unsigned long kMaxRestartPause = 3600;

char g_server_path[1024];
const char *g_pid_file = kDefaultPidFile;

// The running server's process id, 0 when none runs. The signal handlers read
// it, so it must be written in one piece.
volatile sig_atomic_t g_server_pid = 0;

const char *pid_file_path() {
  const char *path = getenv(kPidFileEnv);
  return path && *path ? path : kDefaultPidFile;
}

unsigned restart_pause() {
  const char *text = getenv(kPauseEnv);
  if (!text || !*text) return kDefaultRestartPause;
  unsigned long value = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return kDefaultRestartPause;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > kMaxRestartPause) return kDefaultRestartPause;
  }
  return static_cast<unsigned>(value);
}

// sleep() can return early on a signal the process survives (a stop and a
// continue, for instance); sleeping the rest keeps the pause as long as asked.
void pause_seconds(unsigned seconds) {
  while (seconds > 0) seconds = sleep(seconds);
}

void write_pid_file() {
  unlink(g_pid_file);
  FILE *file = fopen(g_pid_file, "w");
  // A launcher without a pid file still keeps the server running; only the
  // init scripts lose their handle on it.
  if (!file) return;
  fprintf(file, "%d\n", static_cast<int>(getpid()));
  fclose(file);
}

// Ends the running server and removes the pid file. Everything here is safe
// to call from a signal handler.
void end_server_and_pid_file() {
  pid_t pid = static_cast<pid_t>(g_server_pid);
  if (pid > 0) {
    kill(pid, SIGINT);
    pause_seconds(kEndGrace);
    // A server that ignored SIGINT or hangs in its orderly end goes now.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    g_server_pid = 0;
  }
  unlink(g_pid_file);
}

void endSignal(int) {
  end_server_and_pid_file();
  // exit() is not safe in a signal handler, and it would run the atexit
  // handler a second time.
  _exit(0);
}

// Runs on every exit() of the launcher. It must not call exit() itself: that
// is undefined inside an atexit handler, and the process is ending anyway.
void endSignal_no_param() { end_server_and_pid_file(); }

void install_end_handlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = endSignal;
  // One end at a time: a second signal during the two-second grace must not
  // start the end again from inside the first.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGABRT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGABRT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// A daemon has no terminal. Descriptors 0 to 2 are pointed at /dev/null
// rather than left closed: otherwise the next file or socket the server
// opens would get one of these numbers, and whatever it prints would land in
// its database or on a client's connection.
void detach_standard_streams() {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    return;
  }
  dup2(null_fd, STDIN_FILENO);
  dup2(null_fd, STDOUT_FILENO);
  dup2(null_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) close(null_fd);
}

// Runs in the new child: becomes the server or ends with 0, which the
// launcher takes for a normal end and so tries again after the pause.
[[noreturn]] void run_server(int argc, char **argv) {
  // The launcher's end handlers belong to the launcher; the server sets up
  // its own, and until the exec a signal simply ends this child.
  signal(SIGINT, SIG_DFL);
  signal(SIGABRT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  char *fallback[] = {g_server_path, nullptr};
  char **server_argv = fallback;
  if (argc > 0) {
    argv[0] = g_server_path;
    server_argv = argv;
  }
  execve(g_server_path, server_argv, environ);
  perror("execve");
  // _exit, not exit: the atexit handler would remove the launcher's pid file
  // from this child while the launcher goes on.
  _exit(0);
}

// The server's exit code as the launcher reads it: the code a server passed
// to exit(), and 0 for a server that was ended by a signal (a crash).
int server_exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 0; }

}  // namespace

int main(int argc, char **argv) {
  snprintf(g_server_path, sizeof g_server_path, "%sserver", argc > 0 && argv[0] ? argv[0] : "");
  g_pid_file = pid_file_path();
  const unsigned pause = restart_pause();

  bool daemon = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && strcmp(argv[i], "-D") == 0) {
      printf("Daemonizing...\n");
      daemon = true;
      break;
    }
  }
  // Every child would otherwise inherit the unwritten text and print it again.
  fflush(stdout);
  fflush(stderr);

  // Whoever started the launcher gets control back at once. When the fork
  // fails, the starting process carries on as the launcher itself.
  if (fork() > 0) _exit(0);

  if (daemon) {
    // A new session without a terminal, and a second fork so that the
    // launcher is not the session leader and can never gain a terminal again.
    setsid();
    if (fork() != 0) _exit(0);
  }

  write_pid_file();
  atexit(endSignal_no_param);
  install_end_handlers();
  if (daemon) detach_standard_streams();

  // The end handlers are held back from the fork until the new server's id is
  // stored; a signal in between would otherwise end the launcher and leave
  // that server running without a watchdog.
  sigset_t end_signals;
  sigemptyset(&end_signals);
  sigaddset(&end_signals, SIGINT);
  sigaddset(&end_signals, SIGABRT);
  sigaddset(&end_signals, SIGTERM);

  for (;;) {
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &end_signals, &previous);
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      sigprocmask(SIG_SETMASK, &previous, nullptr);
      exit(0);
    }
    if (pid == 0) run_server(argc, argv);
    g_server_pid = pid;
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    // The pause comes first, so two starts are always at least this far
    // apart, however fast the server ends.
    pause_seconds(pause);
    int status = 0;
    pid_t ended;
    do {
      ended = waitpid(pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    g_server_pid = 0;
    // A child that cannot be waited for is gone; treat it like a crash.
    int code = ended == pid ? server_exit_code(status) : 0;
    if (code == kExitNormal || code == kExitRestart) continue;

    unlink(g_pid_file);
    exit(0);
  }
}
