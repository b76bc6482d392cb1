/*
 * Answers icon questions for a server context by finding its server, making sure the icon list is
 * there and passing it to the shared icon functions. The counting and info calls hold the context
 * and then the server, and release them in reverse order. The current index is kept by the shared
 * context code, which gets this module's find and unlock functions.
 */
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
  // The node is not used; server_index is read only after this fetch.
  upnp_xml_node *node = nullptr;
  (void)zr_dmscp_get_level_node(context, zr_dmscp_first_level(context), &node);
  zr_dmscp_server_ref ref = {nullptr, 0};
  if (context->server_index < 0) return ref;
  ref = zr_dmscp_find_server(context->server_index);
  zr_dmscp_server *server = ref.server;
  // Stored in the record, so later calls skip the command. A null result leaves the field empty
  // and the next call asks again.
  if (server && !server->icon_list && server->device_index >= 0)
    server->icon_list = zr_lcx_get_icon_list("GetServerIcons", static_cast<uint32_t>(server->device_index));
  return ref;
}

int32_t icon_source(const zr_dmscp_server_ref &ref) { return ref.server ? ZR_LCX_ICONS_LIST : ZR_LCX_ICONS_NONE; }

const upnp_xml_node *icon_list(const zr_dmscp_server_ref &ref) { return ref.server ? ref.server->icon_list : nullptr; }

}  // namespace

int32_t zr_dmscp_get_icon_count(uint32_t id, uint32_t *count) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!count) return UPNP_CLIENT_INVALID_PARAMETER;
  *count = 0;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  zr_dmscp_server_ref ref = server_with_icons(context);
  // Without a server the source is ZR_LCX_ICONS_NONE and the list null, and the shared function
  // decides the result.
  const int32_t rc = zr_lcx_device_icon_count(icon_source(ref), icon_list(ref), count);
  zr_dmscp_unlock_server(&ref);
  zr_dmscp_unlock_context(context);
  return rc;
}

int32_t zr_dmscp_go_icon_index(uint32_t id, int32_t index) noexcept {
  zr_dmscp_log_entry(__func__);
  // The null pointer makes this the storing form; zr_dmscp_get_icon_index passes a pointer to read
  // instead.
  return zr_lcx_context_icon_index(id, zr_dmscp_find_context, zr_dmscp_unlock_context, nullptr, index);
}

int32_t zr_dmscp_get_icon_index(uint32_t id, int32_t *index) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!index) return UPNP_CLIENT_INVALID_PARAMETER;
  return zr_lcx_context_icon_index(id, zr_dmscp_find_context, zr_dmscp_unlock_context, index, 0);
}

int32_t zr_dmscp_get_icon_info(uint32_t id, int32_t *width, int32_t *height, uint32_t mime_size, char *mime,
                               uint32_t url_size, char *url) noexcept {
  zr_dmscp_log_entry(__func__);
  int32_t index = 0;
  // Read before the context is locked here, because the call finds and unlocks the context itself.
  // The context may vanish in between, hence the second null test.
  int32_t rc = zr_dmscp_get_icon_index(id, &index);
  if (rc != UPNP_CLIENT_OK) return rc;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  zr_dmscp_server_ref ref = {nullptr, 0};
  if (context) ref = server_with_icons(context);
  rc = zr_lcx_device_icon_info(icon_source(ref), icon_list(ref), index, width, height, mime_size, mime, url_size,
                               url);
  zr_dmscp_unlock_server(&ref);
  zr_dmscp_unlock_context(context);
  return rc;
}
