#include "upnp_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "upnp_thread.h"

namespace {

// The mode is read without the lock by every logging call; a change takes
// effect for the next decision.
std::atomic<int32_t> g_log_mode{0};
upnp_file *g_log_file = nullptr;
char g_log_path[UPNP_LOG_PATH_MAX + 1] = "";
// The log lock lives as long as the process, like the allocator's: threads
// still log while the stop path closes the log, so it must never be
// destroyed under them. Open from upnp_log_init to upnp_log_exit; the flag
// changes only under the lock.
CriticalSection *log_lock() {
  static struct holder {
    holder() { InitializeCriticalSection(&section); }
    CriticalSection section;
  } lock;
  return &lock.section;
}
std::atomic<bool> g_log_open{false};
std::atomic<int (*)(int)> g_stop_handler{nullptr};

// Builds "stamp + formatted text" into line, cut to fit the buffer.
void format_line(char *line, size_t size, const char *format, va_list args) {
  upnp_get_logging_timestamp(line, size);
  size_t used = strlen(line);
  if (used < size) vsnprintf(line + used, size - used, format ? format : "", args);
}

}  // namespace

void upnp_get_logging_timestamp(char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char clock[16];
  strftime(clock, sizeof clock, "%H:%M:%S", &local);
  snprintf(buffer, size, "%s:%03ld ", clock, static_cast<long>(now.tv_usec) / 1000);
}

int upnp_log_init(const char *path) noexcept {
  upnp_lock_guard lock(log_lock());
  g_log_open.store(true);
  g_log_path[0] = '\0';
  if (g_log_file) upnp_file_close(g_log_file);
  g_log_file = nullptr;
  if (!path) return 1;

  if (strchr(path, '/')) {
    char *dir = upnp_strdup_impl(path);
    if (!dir) {
      puts("upnp_log_init - out of memory ?");
      return 0;
    }
    *strrchr(dir, '/') = '\0';
    if (dir[0] != '\0') upnp_file_create_path(dir);
    upnp_free_impl(dir);
  }
  upnp_file *file = upnp_file_open_append(path);
  if (!file) file = upnp_file_open_write(path);
  if (!file) {
    printf("can't open log file (%s)\n", path);
    fprintf(stderr, "can't open log file (%s)\n", path);
    return 0;
  }
  g_log_file = file;
  snprintf(g_log_path, sizeof g_log_path, "%s", path);
  return 1;
}

void upnp_log_exit() noexcept {
  upnp_lock_guard lock(log_lock());
  if (!g_log_open.load()) return;
  if (g_log_file) {
    upnp_file_close(g_log_file);
    g_log_file = nullptr;
  }
  g_log_path[0] = '\0';
  fflush(stdout);
  g_log_open.store(false);
}

void upnp_log_set_mode(int32_t mode) noexcept { g_log_mode.store(mode); }

int32_t upnp_log_get_mode() noexcept { return g_log_mode.load(); }

bool upnp_log_enabled(int32_t sections) noexcept {
  int32_t mode = g_log_mode.load();
  return (mode & sections) == sections;
}

bool upnp_log_to_appender(int32_t sections, int32_t level) noexcept {
  int32_t mode = g_log_mode.load();
  if (mode == 0) return false;
  if (static_cast<uint32_t>(level) - 2u < 3u) return true;
  return (mode & sections) == sections;
}

void upnp_log_puts(const char *text) noexcept {
  if (!text) return;
  size_t n = strlen(text);
  if (g_log_file) {
    int32_t written = upnp_file_write(g_log_file, text, static_cast<int32_t>(n));
    if (written >= 0 && static_cast<size_t>(written) == n) return;
    // The disk is full or gone: keep the log alive on standard output.
    upnp_file_close(g_log_file);
    g_log_file = nullptr;
    printf("can't write log file\n%s", text);
    return;
  }
  fputs(text, stdout);
}

void upnp_log_message(const void *, const char *format, ...) noexcept {
  if (!g_log_open.load()) {
    fprintf(stderr, "upnp_log_message - LogCriticalSection not initialized! (%s)\n",
            format ? format : "");
    return;
  }
  char line[UPNP_LOG_LINE_MAX];
  va_list args;
  va_start(args, format);
  format_line(line, sizeof line, format, args);
  va_end(args);
  upnp_lock_guard lock(log_lock());
  // Closed while the line was formatted: lost like any line after the exit.
  if (!g_log_open.load()) return;
  upnp_log_puts(line);
  upnp_log_puts("\n");
  // Standard output is often a pipe (a supervisor, a terminal logger),
  // which the C library would otherwise fill block by block.
  if (!g_log_file) fflush(stdout);
}

namespace {

// Prints one time-stamped line on standard output at once; with also_to_file
// the same line goes into the log file when the log has one.
void console_line(bool also_to_file, const char *format, va_list args) {
  char line[UPNP_LOG_LINE_MAX];
  // The line and its newline fit in 8190 bytes.
  format_line(line, UPNP_LOG_LINE_MAX - 2, format, args);
  size_t n = strlen(line);
  line[n] = '\n';
  line[n + 1] = '\0';
  upnp_lock_guard lock(log_lock());
  fputs(line, stdout);
  fflush(stdout);
  if (also_to_file && g_log_open.load() && g_log_file) upnp_log_puts(line);
}

}  // namespace

void upnp_print_message_to_console(const void *, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  console_line(false, format, args);
  va_end(args);
}

void upnp_log_announce(const void *, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  console_line(true, format, args);
  va_end(args);
}

const char *upnp_log_get_filename() noexcept {
  return g_log_path[0] ? g_log_path : nullptr;
}

void upnp_log_clear() noexcept {
  upnp_lock_guard lock(log_lock());
  if (!g_log_open.load() || g_log_path[0] == '\0') return;
  if (g_log_file) upnp_file_close(g_log_file);
  upnp_file_delete(g_log_path);
  g_log_file = upnp_file_open_append(g_log_path);
}

void upnp_set_stop_handler(int (*handler)(int code)) noexcept { g_stop_handler.store(handler); }

int upnp_request_stop(int code) noexcept {
  int (*handler)(int) = g_stop_handler.load();
  return handler ? handler(code) : -1;
}

void upnp_log_shutdown_on_critical_error() noexcept {
  static const char notice[] = "Critical error. Halting Sytstem!\n";
  ssize_t ignored = write(STDERR_FILENO, notice, sizeof notice - 1);
  (void)ignored;
  int (*handler)(int) = g_stop_handler.load();
  if (!handler) return;
  handler(-1);
  // The hook returns only when a stop is already under way elsewhere.
  Sleep(2000);
  _exit(255);
}

void upnp_assert(bool condition, const char *expression, const char *file, long line) noexcept {
  if (condition || g_log_mode.load() == 0) return;
  upnp_log_message(nullptr,
                   "[Problem] - LOG_SYSTEM:Assert failed -- Expression: %s File: %s Line: %ld\n",
                   expression ? expression : "", file ? file : "", line);
}
