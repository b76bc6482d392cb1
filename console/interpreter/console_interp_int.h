#pragma once

// Small readers of the console state shared by the interpreter and its
// command bodies.

#include <cstdint>

#include "console_printers.h"
#include "console_state.h"
#include "zr_dmscp_nav.h"

// The queue index that stands for "behind the last item".
constexpr uint32_t console__queue_end = 2147483647u;

inline void console__report(const char *what, int32_t rc) { console_report_error(what, static_cast<uint32_t>(rc)); }

inline char *console__out_buffer() { return g_console_state.output_buffer; }
inline uint32_t console__out_size() {
  return static_cast<uint32_t>(g_console_state.output_size > 0 ? g_console_state.output_size : 0);
}
inline uint32_t console__page_size() {
  return static_cast<uint32_t>(g_console_state.page_size > 0 ? g_console_state.page_size : 1);
}
inline uint32_t console__selected_server() {
  return static_cast<uint32_t>(g_console_state.selected_server_index > 0 ? g_console_state.selected_server_index : 0);
}

inline bool console__starts_with_digit(const char *text) { return *text >= '0' && *text <= '9'; }

// Where the selection of server context 0 stands now (kept when it cannot
// be read).
inline void console__take_server_index() {
  uint32_t index = 0;
  if (zr_dmscp_get_index(CONSOLE_SERVER_CONTEXT, &index) == 0 && index <= INT32_MAX)
    g_console_state.selected_server_index = static_cast<int32_t>(index);
}

// Lists one page of server context 0 from the selection and puts the
// context back on it.
inline void console__list_page_from_selection() {
  console_traverse_server(CONSOLE_SERVER_CONTEXT, 0, console__selected_server(), console__page_size());
  zr_dmscp_go_index(CONSOLE_SERVER_CONTEXT, console__selected_server());
}
