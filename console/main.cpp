// The control-point console's start and end. The line protocol joins here
// as it is built; for now the program starts the control-point library
// through its "StartLCX" command with the program's own command line (the
// library opens its log, reads its settings, starts the engine with the
// program's device identities and finds the servers and renderers of the
// network) and waits until the library reports "Stopped". SIGINT, SIGTERM
// or SIGABRT stop it through the library's own signal handling.

#include <cstdio>
#include <cstring>
#include <string>

#include "lcx_renderer_wrapper.h"
#include "qh_util.h"
#include "upnp_cp_identity.h"
#include "upnp_client_util.h"
#include "upnp_cp_ini_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_run_state.h"
#include "upnp_server.h"
#include "upnp_settings.h"
#include "upnp_thread.h"
#include "upnp_cp_queue.h"
#include "upnp_ldmr_hooks.h"
#include "zr_dmrcp.h"
#include "zr_dmscp.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_queue_engine.h"
#include "zr_ldmr.h"

namespace {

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

int32_t queue_engine_event(upnp_cp_queue *queue, void *binding, int32_t renderer, int32_t state) {
  return zr_lcx_handle_renderer_event(queue, static_cast<upnp_cp_queue_renderer *>(binding), renderer, state);
}

int32_t is_local_renderer(int32_t renderer) { return zr_is_ldmr(renderer) ? 1 : 0; }

// The server API takes the manager's server reports, the queue playback
// engine its renderer reports, and the local renderers reach the library
// and the engine.
void install_api_hooks() {
  zr_lcx_api_hooks api = {};
  api.handle_renderer_event = queue_engine_event;
  api.is_ldmr = is_local_renderer;
  api.queue_released = zr_lcx_queue_released;
  zr_dmscp_fill_api_hooks(&api);
  zr_dmrcp_fill_api_hooks(&api);
  zr_lcx_set_api_hooks(&api);
  zr_ldmr_api_hooks local = {};
  local.conn_init = zr_lcx_conn_init;
  local.queue_updated = zr_lcx_ldmr_updated;
  zr_dmrcp_fill_ldmr_hooks(&local);
  zr_ldmr_set_api_hooks(&local);
}

// An argument holding "?" or "help" asks for the usage text, which ends
// the program with status 1 before anything starts.
bool usage_asked(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && (strchr(argv[i], '?') || strstr(argv[i], "help"))) return true;
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (usage_asked(argc, argv)) {
    upnp_mem_init();
    upnp_ini_file_init();
    upnp_ini_file_dmc_init();
    upnp_ini_file_usage(argv[0]);
    upnp_ini_file_release();
    return 1;
  }
  upnp_mem_init();
  upnp_mem_keep_peak(true);
  upnp_log_set_line_form(UPNP_LOG_LINE_LEVELED);
  install_net_hooks();
  install_api_hooks();
  upnp_cp_install_identities();

  // The library takes its command line as one text and splits it again.
  upnp_string *line = upnp_string_create("StartLCX", 256);
  if (line) qh_string_argv_to_string(argv, argc, 0, &line);
  const int32_t rc = zr_lcx_ioctl(nullptr, line && line->data ? line->data : "StartLCX", 0, nullptr);
  upnp_string_free(line);
  if (rc != 0) {
    fprintf(stderr, "lcx_console: the control-point library did not start (%d)\n", static_cast<int>(rc));
    return 1;
  }
  // The local renderer goes on the network beside the control point, on
  // the library's HTTP server; its settings are written with the others.
  lcx_renderer_wrapper_init();
  // The settings as the library settled them, written once.
  upnp_ini_file_write_properties();
  upnp_log_info_impl(LOG_SYSTEM, "lcx_console started, settings in %s",
                     upnp_ini_file_get_path() ? upnp_ini_file_get_path() : "(none)");
  char state[32] = "";
  for (;;) {
    zr_lcx_ioctl(nullptr, "GetLCXRunState", sizeof state, state);
    if (std::string(state) == "Stopped") break;
    Sleep(200);
  }
  lcx_renderer_wrapper_release();
  fprintf(stdout, "lcx_console stopped, peak memory %d bytes\n", static_cast<int>(upnp_max_mem_used()));
  upnp_mem_exit();
  return 0;
}
