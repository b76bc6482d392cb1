#include "console_hooks.h"

#include <cstdio>

#include "upnp_cp_identity.h"
#include "upnp_cp_ini_file.h"
#include "upnp_cp_queue.h"
#include "upnp_cp_transfer.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_netif.h"
#include "upnp_renderer_device.h"
#include "upnp_renderer_stream.h"
#include "upnp_run_state.h"
#include "upnp_server.h"
#include "upnp_settings.h"
#include "upnp_thread.h"
#include "zr_dmrcp.h"
#include "zr_dmscp.h"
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

}  // namespace

void console_install_api_hooks() noexcept {
  // The API library wires its own parts together; what crosses layers is
  // the local renderers' calls up into the API.
  zr_ldmr_api_hooks local = {};
  local.conn_init = zr_lcx_conn_init;
  local.queue_updated = zr_lcx_ldmr_updated;
  zr_dmrcp_fill_ldmr_hooks(&local);
  zr_ldmr_set_api_hooks(&local);
  // The engine's downloads run on the renderer's stream receiver.
  upnp_cp_set_download_receiver(upnp_renderer_download_receiver());
}

void console_install_hooks() noexcept {
  install_net_hooks();
  console_install_api_hooks();
  upnp_cp_install_identities();
  // The published renderer serves on the library's HTTP server, whose
  // connection threads read the handler table without a lock: its handlers
  // go in before that server accepts anything.
  upnp_mediarenderer_register_handlers();
}

void console_install_settings_store() noexcept { upnp_ini_file_set_store(upnp_cp_ini_file_store()); }
