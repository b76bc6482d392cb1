/*
 * Answers icon questions about the renderer a context has selected, by mapping its device index to
 * one of four icon sources and handing that source to the shared icon readers. The count and info
 * calls resolve the context, take a reference to the renderer record, read and release it. The
 * current icon index lives in the context and is reached through the lock and unlock functions
 * passed along, so those calls need no renderer record.
 */
#include "zr_dmrcp_icon.h"

#include "upnp_client_util.h"
#include "zr_dmrcp.h"
#include "zr_lcx_icon.h"
#include "zr_lcx_manager.h"
#include "zr_ldmr.h"

namespace {

// Where the icons of the renderer at device_index come from.
int32_t icon_source(const zr_dmrcp_renderer_ref &ref, int32_t device_index) {
  // The missing record is tested first, so a local device index without a record also counts as
  // having no icons.
  if (!ref.renderer) return ZR_LCX_ICONS_NONE;
  if (device_index == static_cast<int32_t>(ZR_LDMR_DEVICE_INDEX)) return ZR_LCX_ICONS_LOCAL_AV;
  if (device_index == static_cast<int32_t>(ZR_LDMR_IMG_DEVICE_INDEX)) return ZR_LCX_ICONS_LOCAL_IMAGE;
  return ZR_LCX_ICONS_LIST;
}

// The record of the context's renderer (its resolving error is not
// reported), with the icon list of a network renderer fetched when the
// record has none yet. Release it with zr_dmrcp_release_renderer.
zr_dmrcp_renderer_ref renderer_with_icons(zr_context id, int32_t *device_index) {
  *device_index = -1;
  (void)zr_dmrcp_resolve(id, device_index);
  zr_dmrcp_renderer_ref ref = {nullptr, 0};
  // An unresolved context gives an empty reference, which callers turn into the no-icons source.
  if (*device_index < 0) return ref;
  ref = zr_dmrcp_find_renderer(*device_index);
  zr_dmrcp_renderer *renderer = ref.renderer;
  // The list source implies a non-null record, which makes the second test valid.
  if (icon_source(ref, *device_index) == ZR_LCX_ICONS_LIST && !renderer->icon_list)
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
  const int32_t rc = zr_lcx_device_icon_count(icon_source(ref, device_index),
                                              ref.renderer ? ref.renderer->icon_list : nullptr, count);
  // The icon list belongs to the record, so the reference is held until the reader has finished
  // with it.
  zr_dmrcp_release_renderer(&ref);
  return rc;
}

int32_t zr_dmrcp_go_icon_index(zr_context id, int32_t index) noexcept {
  zr_dmrcp_log_entry(__func__);
  return zr_lcx_context_icon_index(id, zr_dmrcp_lock_context, zr_dmrcp_unlock_context, nullptr, index);
}

int32_t zr_dmrcp_get_icon_index(zr_context id, int32_t *index) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!index) return UPNP_CLIENT_INVALID_PARAMETER;
  return zr_lcx_context_icon_index(id, zr_dmrcp_lock_context, zr_dmrcp_unlock_context, index, 0);
}

int32_t zr_dmrcp_get_icon_info(zr_context id, int32_t *width, int32_t *height, uint32_t mime_size, char *mime,
                               uint32_t url_size, char *url) noexcept {
  zr_dmrcp_log_entry(__func__);
  int32_t index = 0;
  int32_t rc = zr_dmrcp_get_icon_index(id, &index);
  // An index error returns before any output is written.
  if (rc != UPNP_CLIENT_OK) return rc;
  int32_t device_index = -1;
  zr_dmrcp_renderer_ref ref = renderer_with_icons(id, &device_index);
  rc = zr_lcx_device_icon_info(icon_source(ref, device_index), ref.renderer ? ref.renderer->icon_list : nullptr,
                               index, width, height, mime_size, mime, url_size, url);
  zr_dmrcp_release_renderer(&ref);
  return rc;
}
