#pragma once

// The console's single-letter command interpreter for an operator typing
// at a terminal: one line is one command, dispatched on its first letter
// (the help text lists them). Results go to pending_output, standard
// output and, for failing API calls, standard error. The line-protocol
// console does not use it; it runs on whatever thread calls it, one line
// at a time.

#include <cstdint>
#include <string>

#include "zr_lcx_metadata.h"

// The ioctl an "M" line of the manager table stands for.
struct console_manager_call {
  std::string text;    // the command text as issued
  zr_context context;  // server context 0 or renderer context 0x10000
};

// Executes one command line. Returns 1 for the quit command "q", else 0;
// every other command ends with the selection status lines in
// pending_output.
int32_t console_interpret(const char *line) noexcept;

// Executes a line beginning with "M": a mode, cache, slideshow, proxy,
// notification or can-play ioctl, the version, a rescan or a restart of
// the library. The ioctl's answer text goes to pending_output.
void console_manager_command(const char *line) noexcept;

// Fills call with the ioctl of a manager-table line; false for a line the
// table does not hold, which gets the usage text ("Mp" and "Mr" are
// handled apart and give false too).
bool console_manager_plan(const char *line, console_manager_call *call) noexcept;
