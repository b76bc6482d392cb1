#pragma once

#include <cstddef>
#include <cstdint>

// Log section bits; the log mode is a mask of them (0 = off).
enum upnp_log_section : int32_t {
  LOG_SYSTEM = 1,
  LOG_SSDP = 2,
  LOG_DB = 4,
  LOG_HTTP = 8,
  LOG_CLIENT_DB = 16,
  LOG_EVENTING = 32,
  LOG_XML = 64,
  LOG_PLUGIN = 128,
  LOG_SCAN = 256,
  LOG_RMEDIA = 512,
  LOG_SKYLOOM = 1024,
  LOG_CGI = 2048,
  LOG_PERF = 4096,
};

// Log levels; the level word itself is written by the caller in the text.
enum upnp_log_level : int32_t {
  LOG_LEVEL_DEBUG = 0,
  LOG_LEVEL_INFO = 1,
  LOG_LEVEL_PROBLEM = 2,
  LOG_LEVEL_ERROR = 3,
  LOG_LEVEL_CRITICAL = 4,
};

// Size of the buffer one log line is built in, terminating NUL included.
constexpr size_t UPNP_LOG_LINE_MAX = 8192;
// Longest log path kept.
constexpr size_t UPNP_LOG_PATH_MAX = 1023;

// Opens the log: null path means standard output. Returns 1, or 0 when the
// file cannot be opened (the message is printed).
int upnp_log_init(const char *path) noexcept;

// Closes the log file; later lines are lost (with a notice on standard
// error). The log lock itself lives as long as the process, since other
// threads may still be logging while the program ends.
void upnp_log_exit() noexcept;

// Sets the mask of enabled sections (0 turns logging off).
void upnp_log_set_mode(int32_t mode) noexcept;

// Returns the current mask of enabled sections.
int32_t upnp_log_get_mode() noexcept;

// Returns true when every bit of sections is enabled.
bool upnp_log_enabled(int32_t sections) noexcept;

// Returns true when a message of this section mask and level is to be
// written; callers ask before formatting anything.
bool upnp_log_to_appender(int32_t sections, int32_t level) noexcept;

// Formats and writes one time-stamped line; first is not read.
void upnp_log_message(const void *first, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Formats and prints one time-stamped line on standard output whatever the
// log mode; first is not read.
void upnp_print_message_to_console(const void *first, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Tells the user something the first run needs (where the server answers,
// what the first scan found): one time-stamped line on standard output
// whatever the log mode, and the same line in the log file when the log
// goes to a file; first is not read.
void upnp_log_announce(const void *first, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

// Returns the log path owned by the log, or null when logging to stdout.
const char *upnp_log_get_filename() noexcept;

// Empties the log file; nothing when logging to standard output.
void upnp_log_clear() noexcept;

// The halt after a critical error: prints the notice and calls the
// program's stop path with -1. With no stop path installed (programs that
// carry on after a critical message) it returns; with one, it ends the
// process with 255 if the stop path returns.
void upnp_log_shutdown_on_critical_error() noexcept;

// Installs the program's one stop path (the media server's endSignal), so
// that modules below the program can end it with an exit status without
// depending on the program; null removes it.
void upnp_set_stop_handler(int (*handler)(int code)) noexcept;

// Runs the installed stop path with code and returns what it returns (it
// returns only while a stop is already under way); -1 when none is set.
int upnp_request_stop(int code) noexcept;

// Soft assertion: logs a problem line when condition is false; never stops.
void upnp_assert(bool condition, const char *expression, const char *file, long line) noexcept;

// Writes a finished text to the log file or standard output.
void upnp_log_puts(const char *text) noexcept;

// Writes the "HH:MM:SS:mmm " prefix of a log line into buffer.
void upnp_get_logging_timestamp(char *buffer, size_t size) noexcept;

// The one call shape of a log line: the arguments are evaluated only when
// the line will be written.
#define UPNP_LOG(sections, level, ...)                                  \
  do {                                                                  \
    if (upnp_log_to_appender((sections), (level)))                      \
      upnp_log_message(nullptr, __VA_ARGS__);                           \
  } while (0)

#define UPNP_ASSERT(cond) upnp_assert(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
