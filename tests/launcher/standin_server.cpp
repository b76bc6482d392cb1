// A stand-in for the media server that the launcher tests put where the
// launcher looks for its server. Each start appends one record to
// $ZM_STANDIN_DIR/starts and then does what line n of $ZM_STANDIN_DIR/plan
// says, n being the number of earlier starts:
//   exit N      end with exit code N
//   signal N    end by signal N (a crash)
//   hang        run until SIGINT, then end with 2 as the real server does
//   deaf        record SIGINT but keep running; only SIGKILL ends it
// A missing line means "hang", so a test never depends on a server that
// ends by itself unless it asks for one.
//
// The record of one start, one item per line:
//   start <pid> <parent pid> <session id>
//   arg <hex>            for every argument, argument 0 included
//   pidfile <hex>|-      contents of $ZM_LAUNCHER_PIDFILE at the start
//   fd <n> null|closed|other   for descriptors 0 to 2
//   ready                once the SIGINT handler is in place
//   sigint               when SIGINT arrives

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

int g_record_fd = -1;
volatile sig_atomic_t g_exit_on_sigint = 1;

void write_all(const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(g_record_fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string hex(const std::string &text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? std::string("=") : out;
}

bool read_text(const std::string &path, std::string *out) {
  FILE *file = fopen(path.c_str(), "rb");
  if (!file) return false;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) out->append(buffer, n);
  fclose(file);
  return true;
}

const char *fd_kind(int fd) {
  struct stat info, null_info;
  if (fstat(fd, &info) != 0) return "closed";
  if (stat("/dev/null", &null_info) == 0 && info.st_rdev == null_info.st_rdev &&
      S_ISCHR(info.st_mode))
    return "null";
  return "other";
}

void on_sigint(int) {
  static const char text[] = "sigint\n";
  ssize_t ignored = write(g_record_fd, text, sizeof text - 1);
  (void)ignored;
  if (g_exit_on_sigint) _exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  const char *dir = getenv("ZM_STANDIN_DIR");
  if (!dir) return 3;
  const std::string records = std::string(dir) + "/starts";

  std::string earlier;
  read_text(records, &earlier);
  size_t start_index = 0;
  for (size_t at = 0; (at = earlier.find("start ", at)) != std::string::npos; ++at) {
    if (at == 0 || earlier[at - 1] == '\n') ++start_index;
  }

  std::string plan, action = "hang";
  read_text(std::string(dir) + "/plan", &plan);
  size_t line_start = 0;
  for (size_t i = 0; line_start < plan.size(); ++i) {
    size_t end = plan.find('\n', line_start);
    if (end == std::string::npos) end = plan.size();
    if (i == start_index) {
      action = plan.substr(line_start, end - line_start);
      break;
    }
    line_start = end + 1;
  }

  g_record_fd = open(records.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (g_record_fd < 0) return 3;

  std::string record = "start " + std::to_string(getpid()) + " " + std::to_string(getppid()) +
                       " " + std::to_string(getsid(0)) + "\n";
  for (int i = 0; i < argc; ++i) record += "arg " + hex(argv[i]) + "\n";
  std::string pid_file;
  const char *pid_path = getenv("ZM_LAUNCHER_PIDFILE");
  record += "pidfile ";
  record += pid_path && read_text(pid_path, &pid_file) ? hex(pid_file) : std::string("-");
  record += "\n";
  for (int fd = 0; fd <= 2; ++fd) record += "fd " + std::to_string(fd) + " " + fd_kind(fd) + "\n";

  if (action.compare(0, 5, "exit ") == 0) {
    write_all(record);
    return atoi(action.c_str() + 5);
  }
  if (action.compare(0, 7, "signal ") == 0) {
    write_all(record);
    int number = atoi(action.c_str() + 7);
    // No core files in the build tree, and no sanitizer report in place of
    // the crash the test asks for.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(number, SIG_DFL);
    raise(number);
    // Signals that do not end a process by default fall back to SIGKILL.
    raise(SIGKILL);
    return 3;
  }

  g_exit_on_sigint = action == "deaf" ? 0 : 1;
  struct sigaction on_int;
  memset(&on_int, 0, sizeof on_int);
  on_int.sa_handler = on_sigint;
  sigaction(SIGINT, &on_int, nullptr);
  write_all(record + "ready\n");
  // Bounded even when nobody ends it: a forgotten stand-in goes by itself.
  for (int i = 0; i < 600; ++i) sleep(1);
  return 3;
}
