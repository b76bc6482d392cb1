#pragma once

// The bodies of the single-letter interpreter's commands. Each takes the
// whole command text, command letters included, and reads its arguments
// itself: an argument is the text behind the command letters with leading
// blanks, tabs, CR and LF skipped, and a number is its leading decimal
// digits. They work on server context 0, renderer context 0x10000 and that
// renderer's queue; failing API calls are reported on standard error as
// "*** what: code - text" and the command ends or goes on as each says.
// "Append" below means adding to pending_output, "print" writing to
// standard output at once. All run on the console's main thread.

#include <cstdint>

#include "zr_lcx_metadata.h"

// ---- Argument reading ----

// The argument of line behind its first letters characters (never past
// the end of line); empty when none follows.
const char *console_argument(const char *line, size_t letters) noexcept;

// Reads the leading decimal digits of text into *value, saturating at
// maximum. False (and *value 0) when text does not begin with a digit.
bool console_leading_number(const char *text, uint64_t maximum, uint64_t *value) noexcept;

// How a selection moves over count entries: one entry (step 0), a page of
// page_size entries (step 1) or to the first or last page (step 2),
// forwards or backwards. Returns the new index.
uint32_t console_step_index(bool forwards, int32_t step, uint32_t current, uint32_t count,
                            uint32_t page_size) noexcept;

// Runs a line-protocol request handler on a request whose only item is
// item (none when empty), as the commands that share a request's action
// do. Returns the handler's result, 0 without memory.
struct np_message;
int console_run_request(int (*handler)(const np_message *) noexcept, const char *item) noexcept;

// ---- Command bodies ----

// "l": appends the servers of server_list_context and the renderers of
// renderer_list_context with their friendly names.
void console_list_devices(const char *line) noexcept;

// "p" [scro] [index]: plays the queue (at that index) with the play flags
// the letters name.
void console_play(const char *line) noexcept;

// "p<" and "p>": skips to the previous or next queue item and plays it.
void console_skip(const char *line) noexcept;

// "<", ">" and their doubled and tripled forms: moves the selection of
// server context 0 by an entry, a page or to the first or last page, and
// lists what it moved to.
void console_move_server_selection(const char *line) noexcept;

// "b" [index or bookmark]: enters the directory at index (default the
// selection) or goes to the bookmark, then lists one page ("m" runs it
// after going home).
void console_enter(const char *line) noexcept;

// "ir" and "is": appends the icon list of the renderer or the server.
void console_list_icons(const char *line, zr_context context) noexcept;

// "iR" and "iS" [index]: downloads the renderer's or server's icon at that
// index (default the first) into "icon<n>.<subtype>" in the working
// directory.
void console_download_icon(const char *line, zr_context context) noexcept;

// "Ds", "Dr", "Dq" key-or-URL [index]: downloads the URL or the URL that
// the key names on the server object, renderer or queue item into the
// working directory.
void console_download(const char *line) noexcept;

// "r" index or bookmark: selects a renderer in renderer context 0x10000.
void console_select_renderer(const char *line) noexcept;

// "es", "er", "eq" [i|u] key [index]: prints a metadata value of the
// server object (which 0), the renderer (1) or the queue item (2) as text,
// int32 or uint64.
void console_extract_metadata(const char *line, uint32_t which) noexcept;

// "v" [M0|M1|percent|d dB]: changes mute or volume, then prints both.
void console_volume(const char *line) noexcept;

// "Pl" [target]: logs to standard output or to a file, or tells where.
void console_log_target(const char *line) noexcept;

// "Ql": prints the queue's items, then appends the queue status line.
void console_list_queue(const char *line) noexcept;

// "Q<", "Q>" and their doubled and tripled forms: moves the queue index.
void console_move_queue_index(const char *line) noexcept;

// "Qa" [index or URL]: appends a server entry or a URL to the queue.
void console_add_to_queue(const char *line) noexcept;

// "Qg" index or bookmark: moves the queue index.
void console_queue_go(const char *line) noexcept;

// "U" file, "Uwm|p|v|o" playlist: uploads to the server that server
// context 0 stands in, asking title and protocol info on standard input.
void console_upload(const char *line) noexcept;

// "Ts" [server index]: walks a whole server (or the current level) and
// all its containers.
void console_traverse_command(const char *line) noexcept;

// Appends the queue status line of renderer context 0x10000.
void console_queue_status() noexcept;
