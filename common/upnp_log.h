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

// Log levels. In the line form "as written" the caller writes the level
// word into the text itself; in the leveled form the writer puts it there.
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
// Largest log file unless set: the box has little flash. A line that would
// pass it moves the file to the same path with ".1" appended (one older
// file is kept) and starts a new one.
constexpr int64_t UPNP_LOG_DEFAULT_MAX_SIZE = 16 * 1024 * 1024;

// How a line is laid out; each program chooses once at start, before any
// thread logs.
//  - UPNP_LOG_LINE_AS_WRITTEN (the default, the media server and its
//    companions): the time stamp, then the text as the caller wrote it,
//    level word and section name included where the caller put them.
//  - UPNP_LOG_LINE_LEVELED (the control-point console): the time stamp, the
//    level word, " - ", the section name and ": " before a bare text. A
//    text of the shared code that starts with its own level word and
//    section name ("[Error] - LOG_HTTP:...") loses them first, so every
//    line carries the pair once.
enum upnp_log_line_form : int32_t {
  UPNP_LOG_LINE_AS_WRITTEN = 0,
  UPNP_LOG_LINE_LEVELED = 1,
};

// Level words and section names of the leveled form, and the reminders
// written in place of an unknown level or of a section that is not exactly
// one known bit.
extern const char *const g_log_level_words[5];
extern const char *const g_log_section_names[13];
#define UPNP_LOG_UNKNOWN_LEVEL "?don't forget update getLogLevel() ../../../common/upnp_log"
#define UPNP_LOG_UNKNOWN_SECTION "?don't forget update getLogSource() ../../../common/upnp_log"

// Chooses the line form (upnp_log_line_form); other values are taken as
// UPNP_LOG_LINE_AS_WRITTEN.
void upnp_log_set_line_form(int32_t form) noexcept;

// Returns the line form in force.
int32_t upnp_log_get_line_form() noexcept;

// Opens the log: null path means standard output. Returns 1, or 0 when the
// file cannot be opened (the message is printed).
int upnp_log_init(const char *path) noexcept;

// Closes the log file; later lines are lost (with a notice on standard
// error). The log lock itself lives as long as the process, since other
// threads may still be logging while the program ends.
void upnp_log_exit() noexcept;

// Sets the largest size of the log file in bytes (0 or less: the default).
void upnp_log_set_max_size(int64_t bytes) noexcept;

// Sets the mask of enabled sections (0 turns logging off).
void upnp_log_set_mode(int32_t mode) noexcept;

// Returns the current mask of enabled sections.
int32_t upnp_log_get_mode() noexcept;

// Returns true when every bit of sections is enabled.
bool upnp_log_enabled(int32_t sections) noexcept;

// Returns true when a message of this section mask and level is to be
// written; callers ask before formatting anything.
bool upnp_log_to_appender(int32_t sections, int32_t level) noexcept;

// Formats and writes one time-stamped line of level and section (a single
// upnp_log_section bit) in the line form in force; the text is cut to
// UPNP_LOG_LINE_MAX - 1 bytes. Before the log is open (upnp_log_init or
// upnp_log_init_lock) nothing is written: the form "as written" says so on
// standard error, the leveled form stays silent.
void upnp_log_message(int32_t level, int32_t section, const char *format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// Formats and prints one time-stamped line on standard output whatever the
// log mode. In the leveled form the line is "<stamp> <level> - <section>:"
// and the text without a blank, and before the log is open only the notice
// "lock_log - critical section not initialized!" is printed.
void upnp_print_message_to_console(int32_t level, int32_t section, const char *format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// The entry points of one level each: they decide like
// upnp_log_to_appender, format the text into UPNP_LOG_LINE_MAX bytes (cut
// to one byte less) and write it with upnp_log_message. The critical one
// always formats, writes the line when the mode is not 0, prints it on
// standard output in any case and then calls
// upnp_log_shutdown_on_critical_error.
void upnp_log_debug_impl(int32_t section, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
void upnp_log_info_impl(int32_t section, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
void upnp_log_problem_impl(int32_t section, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
void upnp_log_err_impl(int32_t section, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
void upnp_log_critical_impl(int32_t section, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Tells the user something the first run needs (where the server answers,
// what the first scan found) or a fault of the installation that no log
// setting may hide (a description it cannot read): one time-stamped line on
// standard output whatever the log mode, and the same line in the log file
// when the log goes to a file; first is not read.
void upnp_log_announce(const void *first, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

// Opens the log without choosing its output (the file stays as it is,
// standard output when none was opened) and closes it again without
// closing the file; upnp_log_initialized tells whether it is open.
void upnp_log_init_lock() noexcept;
void upnp_log_exit_lock() noexcept;
bool upnp_log_initialized() noexcept;

// Take and leave the log lock around several lines that must stay
// together; each prints "lock_log - critical section not initialized!"
// ("unlock_log - ...") and does nothing while the log is not open.
void lock_log() noexcept;
void unlock_log() noexcept;

// Returns the log path owned by the log, or null when logging to stdout.
const char *upnp_log_get_filename() noexcept;

// Empties the log file; nothing when logging to standard output.
void upnp_log_clear() noexcept;

// The process's critical status: the launcher keeps a server that ended
// with it down.
constexpr int UPNP_EXIT_CRITICAL = 255;

// The halt after a critical error. In the form "as written": prints the
// notice and calls the exit hook with -1; with no hook installed (programs
// that carry on after a critical message) it returns; with one, it ends the
// process with UPNP_EXIT_CRITICAL if the hook returns. In the leveled form:
// upnp_exit(UPNP_EXIT_CRITICAL), which returns only when a hook is set.
void upnp_log_shutdown_on_critical_error() noexcept;

// Installs the program's one exit hook (the media server's endSignal), so
// that modules below the program can end it with an exit status without
// depending on the program; null removes it.
void upnp_set_exit_callback(int (*hook)(int status)) noexcept;

// Runs the installed exit hook with status and returns what it returns (the
// media server's returns only while a stop is already under way). With no
// hook set, standard output is flushed and the process ends with status.
int upnp_exit(int status) noexcept;

// Soft assertion: logs a problem line when condition is false; never stops.
void upnp_assert(bool condition, const char *expression, const char *file, long line) noexcept;

// Writes a finished text to the log file or standard output.
void upnp_log_puts(const char *text) noexcept;

// Most bytes that one byte of text becomes in upnp_log_escape: an out
// buffer of 4 * strlen(text) + 1 bytes always takes the whole text.
constexpr size_t UPNP_LOG_ESCAPE_GROWTH = 4;

// Writes text (null taken as empty) into out as one log line may carry it,
// and returns the bytes written without the NUL. A text from the network
// could otherwise end the line and write lines of its own, or move the
// cursor of a terminal the log is read on: a backslash becomes "\\", line
// feed, carriage return and tab "\n", "\r" and "\t", any other control
// character (C0 and DEL) "\xHH", U+0080 to U+009F (NEL among them), U+2028
// and U+2029 "\uHHHH", and a byte that begins no well-formed UTF-8
// character "\xHH", so that readers taking the file for Latin-1 see no
// NEL either. The text is cut before the escape or character that would
// not fit into size - 1 bytes; out is always terminated when size > 0.
size_t upnp_log_escape(const char *text, char *out, size_t size) noexcept;

// Writes the "HH:MM:SS:mmm " prefix of a log line into buffer.
void upnp_get_logging_timestamp(char *buffer, size_t size) noexcept;

// The one call shape of a log line: the arguments are evaluated only when
// the line will be written.
#define UPNP_LOG(sections, level, ...)                                  \
  do {                                                                  \
    if (upnp_log_to_appender((sections), (level)))                      \
      upnp_log_message((level), (sections), __VA_ARGS__);               \
  } while (0)

#define UPNP_ASSERT(cond) upnp_assert(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
