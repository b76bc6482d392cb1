#include "zr_dmrcp_icon.h"

#include <climits>

#include "upnp_client_util.h"
#include "zr_dmrcp.h"
#include "zr_lcx_icon.h"
#include "zr_lcx_manager.h"
#include "zr_ldmr.h"

namespace {

// The hooks count their buffers in signed 32-bit sizes.
int32_t hook_size(uint32_t size) { return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size); }

bool is_av(int32_t device_index) { return device_index == static_cast<int32_t>(ZR_LDMR_DEVICE_INDEX); }
bool is_image(int32_t device_index) { return device_index == static_cast<int32_t>(ZR_LDMR_IMG_DEVICE_INDEX); }

// The record of the context's renderer (its resolving error is not
// reported), with the icon list of a network renderer fetched when the
// record has none yet. Release it with zr_dmrcp_release_renderer.
zr_dmrcp_renderer_ref renderer_with_icons(zr_context id, int32_t *device_index) {
  *device_index = -1;
  (void)zr_dmrcp_resolve(id, device_index);
  zr_dmrcp_renderer_ref ref = {nullptr, 0};
  if (*device_index < 0) return ref;
  ref = zr_dmrcp_find_renderer(*device_index);
  zr_dmrcp_renderer *renderer = ref.renderer;
  if (renderer && !renderer->icon_list && !is_av(*device_index) && !is_image(*device_index))
    renderer->icon_list = zr_lcx_get_icon_list("GetRendererIcons", static_cast<uint32_t>(*device_index));
  return ref;
}

}  // namespace

int32_t zr_dmrcp_get_icon_count(zr_context id, uint32_t *count) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!count) return UPNP_CLIENT_INVALID_PARAMETER;
  *count = 0;
  int32_t device_index = -1;
  zr_dmrcp_renderer_ref ref = renderer_with_icons(id, &device_index);
  int32_t rc = UPNP_CLIENT_INVALID_INDEX;
  if (ref.renderer) {
    if (is_av(device_index))
      rc = zr_ldmr_get_icon_count(count);
    else if (is_image(device_index))
      rc = zr_ldmr_img_get_icon_count(count);
    else
      rc = zr_lcx_get_icon_count(ref.renderer->icon_list, count);
  }
  zr_dmrcp_release_renderer(&ref);
  return rc;
}

int32_t zr_dmrcp_go_icon_index(zr_context id, int32_t index) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  context->icon_index = index;
  zr_dmrcp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

int32_t zr_dmrcp_get_icon_index(zr_context id, int32_t *index) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!index) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  *index = context->icon_index;
  zr_dmrcp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

int32_t zr_dmrcp_get_icon_info(zr_context id, int32_t *width, int32_t *height, uint32_t mime_size, char *mime,
                               uint32_t url_size, char *url) noexcept {
  zr_dmrcp_log_entry(__func__);
  int32_t index = 0;
  int32_t rc = zr_dmrcp_get_icon_index(id, &index);
  if (rc != UPNP_CLIENT_OK) return rc;
  int32_t device_index = -1;
  zr_dmrcp_renderer_ref ref = renderer_with_icons(id, &device_index);
  // A negative index names no icon.
  const uint32_t n = static_cast<uint32_t>(index);
  if (!ref.renderer) {
    (void)zr_lcx_get_icon_info(nullptr, 0, width, height, mime_size, mime, url_size, url);
    rc = UPNP_CLIENT_DEVICE_GONE;
  } else if (is_av(device_index)) {
    rc = zr_ldmr_get_icon_info(n, width, height, hook_size(mime_size), mime, hook_size(url_size), url);
  } else if (is_image(device_index)) {
    rc = zr_ldmr_img_get_icon_info(n, width, height, hook_size(mime_size), mime, hook_size(url_size), url);
  } else {
    rc = zr_lcx_get_icon_info(ref.renderer->icon_list, n, width, height, mime_size, mime, url_size, url);
  }
  zr_dmrcp_release_renderer(&ref);
  return rc;
}
