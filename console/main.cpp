// The control-point console's start and end. The line protocol and the
// control point itself join here as they are built; for now the program
// brings up the control point's runtime (allocator with its peak, the log
// on standard output in the leveled form, the settings store and its
// command line), writes the ini file once and waits for SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>

#include "upnp_cp_ini_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// Blocks the end signals in every thread and waits for one of them here,
// so no handler runs on an arbitrary thread.
int wait_for_end_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int received = 0;
  if (sigwait(&set, &received) != 0) return 0;
  return received;
}

}  // namespace

int main(int argc, char **argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  upnp_mem_init();
  upnp_mem_keep_peak(true);
  upnp_log_set_line_form(UPNP_LOG_LINE_LEVELED);
  upnp_log_init(nullptr);

  upnp_ini_file_init();
  if (upnp_ini_file_parse_cmdline(argc, argv) == 1) {
    upnp_ini_file_release();
    upnp_log_exit();
    return 0;
  }
  upnp_ini_file_write_properties();
  upnp_log_info_impl(LOG_SYSTEM, "lcx_console started, settings in %s", upnp_ini_file_get_path() ? upnp_ini_file_get_path() : "(none)");

  int received = wait_for_end_signal();
  upnp_log_info_impl(LOG_SYSTEM, "lcx_console stopping on signal %d, peak memory %d bytes", received,
                     static_cast<int>(upnp_max_mem_used()));
  upnp_ini_file_release();
  upnp_log_exit();
  upnp_mem_exit();
  return 0;
}
