// The control-point console's start and end. The line protocol joins here
// as it is built; for now the program brings up the control point's
// runtime (allocator with its peak, the log on standard output in the
// leveled form, the settings store with the controller's settings and its
// command line), writes the ini file once, and starts the control point
// with the program's own device identities: it runs the linked HTTP and
// SSDP servers and finds the servers and renderers of the network (-v 1
// shows them come and go). SIGINT or SIGTERM stops it.

#include <signal.h>

#include <cstdio>

#include "upnp_client_util.h"
#include "upnp_control.h"
#include "upnp_cp_identity.h"
#include "upnp_cp_ini_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_run_state.h"
#include "upnp_server.h"
#include "upnp_settings.h"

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

bool setting_by_name(const char *key, char *out, size_t size) {
  int32_t found = upnp_setting_key_of_name(key);
  const char *value = found < 0 ? nullptr : upnp_ini_file_getString(found);
  if (!value) return false;
  snprintf(out, size, "%s", value);
  return true;
}

int server_running() { return g_server_running.load(); }

// The network layer reads the settings and the server state through hooks;
// the control point finds its peers' MACs by the ARP ioctl.
void install_net_hooks() {
  upnp_net_hooks hooks = {};
  hooks.get_setting = setting_by_name;
  hooks.global_lock = upnp_global_lock;
  hooks.global_unlock = upnp_global_unlock;
  hooks.server_running = server_running;
  hooks.instance = 0;
  hooks.udn_kind = UPNP_UDN_MEDIA_SERVER;
  hooks.mac_lookup = UPNP_MAC_LOOKUP_ARP_IOCTL;
  upnp_net_set_hooks(&hooks);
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
  upnp_ini_file_dmc_init();
  // The usage text ends the program with status 1.
  upnp_client_parse_cmdline(argc, argv);
  upnp_client_register_errors();
  upnp_ini_file_write_properties();
  install_net_hooks();
  upnp_cp_install_identities();
  if (upnp_control_init() != 0) upnp_log_err_impl(LOG_SYSTEM, "lcx_console: the control point did not start");
  upnp_log_info_impl(LOG_SYSTEM, "lcx_console started, settings in %s", upnp_ini_file_get_path() ? upnp_ini_file_get_path() : "(none)");

  int received = wait_for_end_signal();
  upnp_control_exit();
  upnp_log_info_impl(LOG_SYSTEM, "lcx_console stopping on signal %d, peak memory %d bytes", received,
                     static_cast<int>(upnp_max_mem_used()));
  upnp_ini_file_release();
  upnp_log_exit();
  upnp_mem_exit();
  return 0;
}
