#pragma once

// Ioctl commands: free-form command strings ("Name" or "Name argument")
// with a caller buffer for a text result. Each API family has a table of
// rows; this module holds the row format, the lookup, the dispatch with its
// connection rule and the manager's own table. The renderer and server
// tables fall back to the manager's, so any manager command may be sent
// through them.

#include <cstddef>
#include <cstdint>

// A handler: the caller's context, the argument (behind the name and its
// white space; null or empty when none), the output size and buffer.
typedef int32_t (*zr_lcx_ioctl_handler)(void *context, const char *argument, size_t size, char *output);

struct zr_lcx_ioctl_cmd {
  const char *name;  // matched at the start of the command string; null ends the table
  int32_t code;      // -1 in the end row
  int32_t needs_argument;
  zr_lcx_ioctl_handler handler;  // may be null
};

// Codes of the manager table.
enum zr_lcx_ioctl_code : int32_t {
  ZR_LCX_IOCTL_SETMODE = 1,
  ZR_LCX_IOCTL_GETSTATE = 2,
  ZR_LCX_IOCTL_GETSTATIONARYEXISTS = 3,
  ZR_LCX_IOCTL_GETVERSION = 4,
  ZR_LCX_IOCTL_START = 5,
  ZR_LCX_IOCTL_STOP = 6,
  ZR_LCX_IOCTL_GETRUNSTATE = 7,
  ZR_LCX_IOCTL_RESCAN = 8,
  ZR_LCX_IOCTL_GETCLIENTS = 9,
  ZR_LCX_IOCTL_GETSTATIONARYURL = 10,
};

// Most words a StartLCX command line is split into.
constexpr int32_t ZR_LCX_START_ARGS_MAX = 16;

extern const zr_lcx_ioctl_cmd g_zr_lcx_ioctl_cmds[11];

// Finds the row of a command string: 0 (row, code, argument set), 2 (no
// command or table, or a missing required argument: row and code still
// set), 9 (no row).
int32_t zr_lcx_get_ioctl_cmd(const char *command, const zr_lcx_ioctl_cmd *table, const zr_lcx_ioctl_cmd **row,
                             int32_t *code, const char **argument) noexcept;

// Finds and runs a row; codes other than StartLCX, StopLCX and
// GetLCXRunState first need the library up (else 11).
int32_t zr_lcx_call_ioctl_handler(void *context, const zr_lcx_ioctl_cmd *table, const char *command, size_t size,
                                  char *output) noexcept;

// The manager's ioctl.
int32_t zr_lcx_ioctl(void *context, const char *command, size_t size, char *output) noexcept;

// Handlers of the manager table (the proxy's four are in zr_lcx_proxy.h).
int32_t zr_lcx_ioctl_get_version(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t zr_lcx_ioctl_start(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t zr_lcx_ioctl_stop(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t zr_lcx_ioctl_get_run_state(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t zr_lcx_ioctl_rescan(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t zr_lcx_ioctl_get_clients(void *context, const char *argument, size_t size, char *output) noexcept;
