#pragma once

// The console's reports to its operator on standard output: the walk over
// a server's browse levels, the renderer report, the metadata pair printer
// and the queue event line, and the help text of the single-letter
// interpreter. Failing API calls are reported on standard error as
// "*** what: code - text" (console_report_error) and the report goes on.
// They run on the console's main thread, except lcx_queue_callback, which
// the renderer notifier thread calls.

#include <cstdint>

#include "zr_lcx_metadata.h"

// ---- Callbacks ----

// The metadata walks' callback: prints "\t<n>: <key>:\t'<value>'" for a
// pair and "<n> entries available:" when a walk opens with n pairs.
// Returns 1 (go on).
int32_t console_print_property(zr_context context, const char *key, const char *value, uint32_t index,
                               void *user) noexcept;

// The queue callback cp_init registers: one line naming the transport
// state, the context, the play index and the items that remain. Returns 0.
int32_t lcx_queue_callback(zr_context context, int32_t state, uint32_t index, uint32_t pending) noexcept;

// ---- Reports ----

// Prints the current level of server context `context` from entry start,
// at most limit entries (0: to the end), descending into containers when
// recursive is non-zero. Returns 0 at the end of the range, 3 or 9 when
// the selection ran past the level, another selection error, or 11 when
// the library's run state has ended.
int32_t console_traverse_server(zr_context context, int32_t recursive, uint32_t start, uint32_t limit) noexcept;

// Prints the report (information, properties, track, state, seek
// capabilities) of the renderer renderer context 0x10000 stands on, under
// the heading "Renderer <index>:".
void console_print_renderer(uint32_t index) noexcept;

// Prints the renderer count and the report of every renderer, moving
// renderer context 0x10000 over them.
void console_renderer_tests() noexcept;

// Appends the interpreter's help text to pending_output.
void console_help() noexcept;
