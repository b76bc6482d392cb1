#include "zr_dmscp_icon.h"

#include "upnp_client_util.h"
#include "zr_dmscp.h"
#include "zr_lcx_icon.h"
#include "zr_lcx_manager.h"

namespace {

// The context's server, found through the selected entry of its server
// list (a failing lookup only leaves no server), with its icon list
// fetched when the record has none yet. The caller unlocks both.
zr_dmscp_server_ref server_with_icons(zr_dmscp_context *context) {
  upnp_xml_node *node = nullptr;
  (void)zr_dmscp_get_level_node(context, zr_dmscp_first_level(context), &node);
  zr_dmscp_server_ref ref = {nullptr, 0};
  if (context->server_index < 0) return ref;
  ref = zr_dmscp_find_server(context->server_index);
  zr_dmscp_server *server = ref.server;
  if (server && !server->icon_list && server->device_index >= 0)
    server->icon_list = zr_lcx_get_icon_list("GetServerIcons", static_cast<uint32_t>(server->device_index));
  return ref;
}

}  // namespace

int32_t zr_dmscp_get_icon_count(uint32_t id, uint32_t *count) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!count) return UPNP_CLIENT_INVALID_PARAMETER;
  *count = 0;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  zr_dmscp_server_ref ref = server_with_icons(context);
  const int32_t rc =
      ref.server ? zr_lcx_get_icon_count(ref.server->icon_list, count) : static_cast<int32_t>(UPNP_CLIENT_INVALID_INDEX);
  zr_dmscp_unlock_server(&ref);
  zr_dmscp_unlock_context(context);
  return rc;
}

int32_t zr_dmscp_go_icon_index(uint32_t id, int32_t index) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  context->icon_index = index;
  zr_dmscp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

int32_t zr_dmscp_get_icon_index(uint32_t id, int32_t *index) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!index) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  *index = context->icon_index;
  zr_dmscp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

int32_t zr_dmscp_get_icon_info(uint32_t id, int32_t *width, int32_t *height, uint32_t mime_size, char *mime,
                               uint32_t url_size, char *url) noexcept {
  zr_dmscp_log_entry(__func__);
  int32_t index = 0;
  int32_t rc = zr_dmscp_get_icon_index(id, &index);
  if (rc != UPNP_CLIENT_OK) return rc;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  zr_dmscp_server_ref ref = {nullptr, 0};
  if (context) ref = server_with_icons(context);
  if (ref.server) {
    // A negative index names no icon.
    rc = zr_lcx_get_icon_info(ref.server->icon_list, static_cast<uint32_t>(index), width, height, mime_size, mime,
                              url_size, url);
  } else {
    (void)zr_lcx_get_icon_info(nullptr, 0, width, height, mime_size, mime, url_size, url);
    rc = UPNP_CLIENT_DEVICE_GONE;
  }
  zr_dmscp_unlock_server(&ref);
  zr_dmscp_unlock_context(context);
  return rc;
}
