// The renderer wrapper over the local AV renderer.

#include "lcx_renderer_wrapper.h"

#include <cstring>

#include "upnp_client_util.h"
#include "upnp_cp_ini_file.h"
#include "upnp_ini_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_renderer_avt.h"
#include "upnp_renderer_backend.h"
#include "upnp_renderer_description.h"
#include "upnp_renderer_device.h"
#include "upnp_renderer_eventing.h"
#include "upnp_renderer_rcs.h"
#include "zr_ldmr.h"

// Connects the application's local renderer to the published UPnP device. Start-up puts the name
// and the icons into the device first, then registers the event callback and prepares the backend,
// and starts the device last, so that it has its description and backend when it goes live. From
// then on change reports arrive in eventCallback, which queues them for the device's subscribers
// or, for the ConnectionManager, lets the backend compare its sink list again. Release stops the
// device before it frees what the handlers read.
int32_t eventCallback(int32_t service, int32_t instance, int32_t id, const char *fragment) noexcept {
  if (service == ZR_LDMR_SERVICE_CMS) {
    // ConnectionManager subscribers hear of a new sink list only.
    if (renderer_refresh_supported_mime_types()) upnp_renderer::upnp_event_protocol_info_change();
    return 0;
  }
  upnp_renderer::upnp_eventing_add_renderer_event(static_cast<uint32_t>(service), static_cast<uint32_t>(instance), id,
                                                  fragment);
  return 0;
}

void lcx_renderer_wrapper_get_icon(uint32_t index, void **data, uint32_t *size) noexcept {
  if (!data || !size) return;
  // Two calls are made: the first passes no buffer and just learns the length, the second fills a
  // buffer of that length. The code of the first can be ignored, because a length still at 0 tells
  // of the failure.
  uint32_t length = 0;
  (void)zr_ldmr_get_icon(index, 0, nullptr, 0, &length);
  if (length == 0) {
    upnp_log_err_impl(LOG_HTTP, "lcx_renderer_wrapper_get_icon - zr_ldmr_get_icon failed");
    return;
  }
  void *buffer = upnp_malloc_impl(length);
  if (!buffer) {
    upnp_log_err_impl(LOG_HTTP, "lcx_renderer_wrapper_get_icon - out of memory");
    return;
  }
  uint32_t copied = 0;
  int32_t code = zr_ldmr_get_icon(index, 0, buffer, length, &copied);
  // A byte count that differs from the announced length is a failure even with an OK code, since
  // the icon would be served with a wrong size.
  if (code != UPNP_CLIENT_OK || copied != length) {
    upnp_log_err_impl(LOG_HTTP, "lcx_renderer_wrapper_get_icon - zr_ldmr_get_icon failed (%d %u %u)",
                      static_cast<int>(code), static_cast<unsigned>(length), static_cast<unsigned>(copied));
    if (buffer) upnp_free_impl(buffer);
    return;
  }
  *data = buffer;
  *size = length;
}

void lcx_renderer_wrapper_set_icons() noexcept {
  uint32_t count = 0;
  int32_t code = zr_ldmr_get_icon_count(&count);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "lcx_renderer_wrapper_set_icons - zr_ldmr_get_icon_count failed (%d)",
                      static_cast<int>(code));
    return;
  }
  // The device keeps ten icons; asking for more would only be refused.
  if (count > UPNP_RENDERER_ICON_COUNT) count = UPNP_RENDERER_ICON_COUNT;
  for (uint32_t i = 0; i < count; ++i) {
    int32_t width = 0;
    int32_t height = 0;
    char mime[LCX_RENDERER_ICON_TEXT_SIZE] = {};
    char url[LCX_RENDERER_ICON_TEXT_SIZE] = {};
    code = zr_ldmr_get_icon_info(i, &width, &height, sizeof mime, mime, sizeof url, url);
    if (code != UPNP_CLIENT_OK) {
      upnp_log_err_impl(LOG_HTTP, "lcx_renderer_wrapper_set_icons - zr_ldmr_get_icon_info failed (%d)",
                        static_cast<int>(code));
      // Ends the loop: icons before the failing one stay set, those after it are not read.
      break;
    }
    mime[sizeof mime - 1] = '\0';
    url[sizeof url - 1] = '\0';
    void *data = nullptr;
    uint32_t size = 0;
    // An icon whose bytes cannot be read still goes to setIconData, with null data and size 0.
    if (!url[0]) lcx_renderer_wrapper_get_icon(i, &data, &size);
    setIconData(i, width < 0 ? 0 : static_cast<uint32_t>(width), height < 0 ? 0 : static_cast<uint32_t>(height),
                LCX_RENDERER_ICON_DEPTH, mime, url, data, size);
    if (data) upnp_free_impl(data);
  }
}

int32_t lcx_renderer_wrapper_init() noexcept {
  char *name = zr_ldmr_get_name();
  (void)upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_FRIENDLYNAME, name);
  if (name) upnp_free_impl(name);
  lcx_renderer_wrapper_set_icons();
  zr_ldmr_register_event_listener(eventCallback);
  renderer_init();
  upnp_avts_enable_stack_events(0);
  upnp_rcs_enable_stack_events(0);
  return upnp_mediarenderer_start();
}

void lcx_renderer_wrapper_release() noexcept {
  upnp_mediarenderer_stop();
  renderer_release();
  setUDN(nullptr);
  releaseIconsData();
}
