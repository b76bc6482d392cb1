#include "upnp_log.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "upnp_charset.h"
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
std::atomic<int (*)(int)> g_exit_hook{nullptr};
std::atomic<int32_t> g_line_form{UPNP_LOG_LINE_AS_WRITTEN};

bool leveled() { return g_line_form.load(std::memory_order_relaxed) == UPNP_LOG_LINE_LEVELED; }
// Bytes in the log file, and its bound; both under the log lock.
int64_t g_log_size = 0;
int64_t g_log_max_size = UPNP_LOG_DEFAULT_MAX_SIZE;

int64_t size_of(const upnp_file *file) {
  struct stat info;
  return file && fstat(file->fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

// Moves a full log file aside (replacing the older one) and starts a new
// one; called under the log lock. When no new file opens, the lines go to
// standard output.
void rotate_log() {
  if (!g_log_file || g_log_path[0] == '\0') return;
  upnp_file_close(g_log_file);
  g_log_file = nullptr;
  char older[UPNP_LOG_PATH_MAX + 3];
  snprintf(older, sizeof older, "%s.1", g_log_path);
  upnp_file_delete(older);
  upnp_file_rename(g_log_path, older);
  g_log_file = upnp_file_open_write(g_log_path);
  g_log_size = 0;
  if (!g_log_file) printf("can't open log file (%s)\n", g_log_path);
}

// Lines carry texts from the network (names, titles, headers, bodies), and
// the log is read on terminals: a control character in them could move the
// cursor, recolour or hide lines. Line breaks, tabs and the CR of a CR LF
// stay; every other control character (C0, DEL, and C1 in its UTF-8 form)
// and the line and paragraph separators U+2028 and U+2029, which end a
// line for some readers, become "?" per byte. Texts from the network are
// escaped by their callers (upnp_log_escape); this is the net under the
// lines that are not.
void scrub_controls(char *text) {
  for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p) {
    if (*p == '\n' || *p == '\t' || (*p == '\r' && p[1] == '\n')) continue;
    // A byte that begins no character stays: only whole controls go.
    const char *at = reinterpret_cast<const char *>(p);
    const int32_t length = *p < 0x80 ? 1 : upnp_utf8_char_length(at);
    if (upnp_utf8_is_control(at, length)) {
      memset(p, '?', static_cast<size_t>(length));
      p += length - 1;
    }
  }
}

// Builds "stamp + formatted text" into line, cut to fit the buffer.
void format_line(char *line, size_t size, const char *format, va_list args) {
  upnp_get_logging_timestamp(line, size);
  size_t used = strlen(line);
  if (used < size) vsnprintf(line + used, size - used, format ? format : "", args);
  scrub_controls(line);
}

const char *level_word(int32_t level) {
  if (level < 0 || level >= static_cast<int32_t>(std::size(g_log_level_words))) return UPNP_LOG_UNKNOWN_LEVEL;
  return g_log_level_words[level];
}

// The name of a section that is exactly one known bit.
const char *section_name(int32_t section) {
  for (size_t bit = 0; bit < std::size(g_log_section_names); ++bit)
    if (section == (1 << bit)) return g_log_section_names[bit];
  return UPNP_LOG_UNKNOWN_SECTION;
}

// Skips prefix when text starts with it.
bool skip(const char *&text, const char *prefix) {
  size_t n = strlen(prefix);
  if (strncmp(text, prefix, n) != 0) return false;
  text += n;
  return true;
}

// The shared code writes its own "[Level] - " and "LOG_SECTION:" (with at
// most one blank behind the colon) in front of its texts; the leveled form
// writes both itself, so they are dropped from the text.
const char *bare_text(const char *text) {
  if (text[0] == '[') {
    for (const char *word : g_log_level_words) {
      const char *rest = text;
      if (skip(rest, word) && skip(rest, " - ")) {
        text = rest;
        break;
      }
    }
  }
  if (text[0] == 'L') {
    for (const char *name : g_log_section_names) {
      const char *rest = text;
      if (skip(rest, name) && skip(rest, ":")) {
        skip(rest, " ");
        text = rest;
        break;
      }
    }
  }
  return text;
}

// The leveled line: "<stamp> <level> - <section>" then separator, the bare
// text and a line feed. The stamp ends in a blank, hence two blanks before
// the level word.
void leveled_line(char *line, size_t size, int32_t level, int32_t section, const char *separator,
                  const char *message) {
  char stamp[32];
  upnp_get_logging_timestamp(stamp, sizeof stamp);
  snprintf(line, size, "%s %s - %s%s%s\n", stamp, level_word(level), section_name(section), separator,
           bare_text(message));
}

// Formats into a buffer of UPNP_LOG_LINE_MAX bytes, cutting longer texts.
void format_text(char *text, const char *format, va_list args) {
  vsnprintf(text, UPNP_LOG_LINE_MAX, format ? format : "", args);
  scrub_controls(text);
}

// Room for a leveled line: the stamp, the longest words and the text.
constexpr size_t k_leveled_line_max = UPNP_LOG_LINE_MAX + 192;

void write_leveled(int32_t level, int32_t section, const char *format, va_list args) {
  if (!g_log_open.load()) return;
  char text[UPNP_LOG_LINE_MAX];
  format_text(text, format, args);
  char line[k_leveled_line_max];
  upnp_lock_guard lock(log_lock());
  if (!g_log_open.load()) return;
  leveled_line(line, sizeof line, level, section, ": ", text);
  upnp_log_puts(line);
  if (!g_log_file) fflush(stdout);
}

void print_leveled(int32_t level, int32_t section, const char *format, va_list args) {
  if (!g_log_open.load()) {
    puts("lock_log - critical section not initialized!");
    return;
  }
  char text[UPNP_LOG_LINE_MAX];
  format_text(text, format, args);
  char line[k_leveled_line_max];
  upnp_lock_guard lock(log_lock());
  leveled_line(line, sizeof line, level, section, ":", text);
  fputs(line, stdout);
  fflush(stdout);
}

// The level entry points but critical: decide, format, write.
void log_at(int32_t level, int32_t section, const char *format, va_list args) {
  if (!upnp_log_to_appender(section, level)) return;
  char text[UPNP_LOG_LINE_MAX];
  format_text(text, format, args);
  upnp_log_message(level, section, "%s", text);
}

}  // namespace

const char *const g_log_level_words[5] = {"[Debug]", "[Info]", "[Problem]", "[Error]", "[Critical]"};
const char *const g_log_section_names[13] = {
    "LOG_SYSTEM",  "LOG_SSDP",   "LOG_DB",      "LOG_HTTP", "LOG_CLIENT_DB", "LOG_EVENTING", "LOG_XML",
    "LOG_PLUGIN",  "LOG_SCAN",   "LOG_RMEDIA",  "LOG_SKYLOOM", "LOG_CGI",    "LOG_PERF",
};

void upnp_log_set_line_form(int32_t form) noexcept {
  g_line_form.store(form == UPNP_LOG_LINE_LEVELED ? UPNP_LOG_LINE_LEVELED : UPNP_LOG_LINE_AS_WRITTEN);
}

int32_t upnp_log_get_line_form() noexcept { return g_line_form.load(); }

void upnp_get_logging_timestamp(char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char clock[16];
  strftime(clock, sizeof clock, "%H:%M:%S", &local);
  // Milliseconds: 0 to 999, three digits.
  const unsigned milliseconds = static_cast<unsigned>(now.tv_usec / 1000) % 1000u;
  snprintf(buffer, size, "%s:%03u ", clock, milliseconds);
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
  g_log_size = size_of(file);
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

void upnp_log_set_max_size(int64_t bytes) noexcept {
  upnp_lock_guard lock(log_lock());
  g_log_max_size = bytes > 0 ? bytes : UPNP_LOG_DEFAULT_MAX_SIZE;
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
  if (g_log_file && g_log_size > 0 && g_log_size + static_cast<int64_t>(n) > g_log_max_size) rotate_log();
  if (g_log_file) {
    g_log_size += static_cast<int64_t>(n);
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

size_t upnp_log_escape(const char *text, char *out, size_t size) noexcept {
  if (!out || size == 0) return 0;
  static const char k_hex[] = "0123456789ABCDEF";
  size_t used = 0;
  for (const char *at = text ? text : ""; *at;) {
    const auto byte = static_cast<unsigned char>(*at);
    int32_t length = upnp_utf8_char_length(at);
    char piece[8];
    size_t n = 0;
    if (byte == '\\' || byte == '\n' || byte == '\r' || byte == '\t') {
      piece[n++] = '\\';
      piece[n++] = byte == '\n' ? 'n' : byte == '\r' ? 'r' : byte == '\t' ? 't' : '\\';
    } else if (length == 0 || (length == 1 && upnp_utf8_is_control(at, 1))) {
      piece[n++] = '\\';
      piece[n++] = 'x';
      piece[n++] = k_hex[byte >> 4];
      piece[n++] = k_hex[byte & 15];
      length = 1;
    } else if (upnp_utf8_is_control(at, length)) {
      // C1 or a line separator: two or three bytes, written as the code.
      const auto *p = reinterpret_cast<const unsigned char *>(at);
      const uint32_t code = length == 2 ? ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu)
                                        : ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      piece[n++] = '\\';
      piece[n++] = 'u';
      for (int shift = 12; shift >= 0; shift -= 4) piece[n++] = k_hex[(code >> shift) & 15];
    } else {
      memcpy(piece, at, static_cast<size_t>(length));
      n = static_cast<size_t>(length);
    }
    if (used + n >= size) break;
    memcpy(out + used, piece, n);
    used += n;
    at += length;
  }
  out[used] = '\0';
  return used;
}

void upnp_log_message(int32_t level, int32_t section, const char *format, ...) noexcept {
  if (leveled()) {
    va_list args;
    va_start(args, format);
    write_leveled(level, section, format, args);
    va_end(args);
    return;
  }
  if (!g_log_open.load()) {
    fprintf(stderr, "upnp_log_message - LogCriticalSection not initialized! (%s)\n",
            format ? format : "");
    return;
  }
  // Room for the line and its newline, which go out in one write, so that
  // a rotation of the file never falls between them.
  char line[UPNP_LOG_LINE_MAX + 1];
  va_list args;
  va_start(args, format);
  format_line(line, UPNP_LOG_LINE_MAX, format, args);
  va_end(args);
  size_t n = strlen(line);
  line[n] = '\n';
  line[n + 1] = '\0';
  upnp_lock_guard lock(log_lock());
  // Closed while the line was formatted: lost like any line after the exit.
  if (!g_log_open.load()) return;
  upnp_log_puts(line);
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

void upnp_print_message_to_console(int32_t level, int32_t section, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  if (leveled())
    print_leveled(level, section, format, args);
  else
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
  if (leveled() && !g_log_open.load() && g_log_path[0] != '\0') {
    puts("lock_log - critical section not initialized!");
    return;
  }
  upnp_lock_guard lock(log_lock());
  if (!g_log_open.load() || g_log_path[0] == '\0') return;
  if (g_log_file) upnp_file_close(g_log_file);
  upnp_file_delete(g_log_path);
  g_log_file = upnp_file_open_append(g_log_path);
  g_log_size = 0;
}

void upnp_set_exit_callback(int (*hook)(int status)) noexcept { g_exit_hook.store(hook); }

int upnp_exit(int status) noexcept {
  int (*hook)(int) = g_exit_hook.load();
  if (hook) return hook(status);
  // Other threads may still run: end here without the static destructors
  // they could still be using.
  fflush(nullptr);
  _exit(status);
}

void upnp_log_shutdown_on_critical_error() noexcept {
  if (leveled()) {
    upnp_exit(UPNP_EXIT_CRITICAL);
    return;
  }
  static const char notice[] = "Critical error. Halting Sytstem!\n";
  ssize_t ignored = write(STDERR_FILENO, notice, sizeof notice - 1);
  (void)ignored;
  int (*hook)(int) = g_exit_hook.load();
  if (!hook) return;
  hook(-1);
  // The hook returns only when a stop is already under way elsewhere.
  Sleep(2000);
  _exit(UPNP_EXIT_CRITICAL);
}

void upnp_log_debug_impl(int32_t section, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  log_at(LOG_LEVEL_DEBUG, section, format, args);
  va_end(args);
}

void upnp_log_info_impl(int32_t section, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  log_at(LOG_LEVEL_INFO, section, format, args);
  va_end(args);
}

void upnp_log_problem_impl(int32_t section, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  log_at(LOG_LEVEL_PROBLEM, section, format, args);
  va_end(args);
}

void upnp_log_err_impl(int32_t section, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  log_at(LOG_LEVEL_ERROR, section, format, args);
  va_end(args);
}

void upnp_log_critical_impl(int32_t section, const char *format, ...) noexcept {
  char text[UPNP_LOG_LINE_MAX];
  va_list args;
  va_start(args, format);
  format_text(text, format, args);
  va_end(args);
  if (g_log_mode.load() != 0) upnp_log_message(LOG_LEVEL_CRITICAL, section, "%s", text);
  upnp_print_message_to_console(LOG_LEVEL_CRITICAL, section, "%s", text);
  upnp_log_shutdown_on_critical_error();
}

void upnp_log_init_lock() noexcept {
  upnp_lock_guard lock(log_lock());
  g_log_open.store(true);
}

void upnp_log_exit_lock() noexcept {
  upnp_lock_guard lock(log_lock());
  g_log_open.store(false);
}

bool upnp_log_initialized() noexcept { return g_log_open.load(); }

void lock_log() noexcept {
  if (!g_log_open.load()) {
    puts("lock_log - critical section not initialized!");
    return;
  }
  EnterCriticalSection(log_lock());
}

void unlock_log() noexcept {
  if (!g_log_open.load()) {
    puts("unlock_log - critical section not initialized!");
    return;
  }
  LeaveCriticalSection(log_lock());
}

void upnp_assert(bool condition, const char *expression, const char *file, long line) noexcept {
  if (condition || g_log_mode.load() == 0) return;
  upnp_log_message(LOG_LEVEL_PROBLEM, LOG_SYSTEM,
                   "[Problem] - LOG_SYSTEM:Assert failed -- Expression: %s File: %s Line: %ld\n",
                   expression ? expression : "", file ? file : "", line);
}
