#pragma once

// Device icons as the application sees them: how many icons a device has,
// which one is current, its size, MIME type and URL, and its bytes. The
// device functions take any context: server contexts (0 to 0xffff) go to
// the server API's icon calls, renderer contexts (above) to the renderer
// API's.
//
// A remote device's icons come from its description through the
// GetServerIcons or GetRendererIcons command, their bytes over HTTP on the
// download machinery. A local renderer's icons come from the application's
// get-icon hook and are streamed to the caller on a short-lived "LCX Icon
// Loader" thread, one per transfer. In both cases the caller's callback
// hears every chunk and one last call with no data; whatever the caller's
// handle points to must stay valid until that last call.

#include <cstdint>

#include "upnp_client_util.h"
#include "upnp_xml.h"
#include "zr_lcx_download.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_metadata.h"

// Sizes the icon URL buffer of a fetch goes through: it starts at the
// first and doubles while the URL does not fit, up to the last.
constexpr uint32_t ZR_LCX_ICON_URL_START = 1024;
constexpr uint32_t ZR_LCX_ICON_URL_MAX = 8192;
// Chunk size of a local icon transfer when the caller gives 0.
constexpr uint32_t ZR_LCX_ICON_DEFAULT_CHUNK = 4096;
// Most bytes an icon fetched from a device may have. A device names its
// icons and serves their bytes; without a bound one icon could fill the
// memory or the folder it is saved to.
constexpr uint32_t ZR_LCX_ICON_MAX_BYTES = 256 * 1024;
// Priority class of the loader threads.
constexpr int ZR_LCX_ICON_THREAD_CLASS = 5;

// One transfer of a local renderer's icon; owned by its loader thread,
// which frees the buffer, the text and the request at the end.
struct zr_lcx_icon_request {
  zr_context context;
  void *handle;               // the caller's, handed back by address
  char *index_text;           // "%u" of index, the name the callback gets
  uint32_t index;
  uint32_t chunk_size;
  char *buffer;               // chunk_size bytes
  zr_lcx_download_callback callback;
  int32_t image;              // the icon belongs to the local image renderer
};

// ---- Icon lists (shared by the renderer and server sides) ----

// Runs "<command><Index>index</Index></command>" (GetServerIcons or
// GetRendererIcons) in the API session and returns an owned copy of the
// answer's first iconList element (upnp_xml_release), or null when there
// is no answer, it does not parse or it has no icon list.
[[nodiscard]] upnp_xml_node *zr_lcx_get_icon_list(const char *command, uint32_t index) noexcept;

// The number of icon elements of list (0 for no list): 0, or 2 without
// output.
int32_t zr_lcx_get_icon_count(const upnp_xml_node *list, uint32_t *count) noexcept;

// The n-th icon of list (from 0): width and height, its MIME type and URL
// texts, each stored only when its output is given (a text only with a
// size). The result is that of storing the URL when asked, else that of
// the MIME type (10 when cut), else 0. Without an n-th icon every given
// output is cleared and the result is 1.
int32_t zr_lcx_get_icon_info(const upnp_xml_node *list, uint32_t n, int32_t *width, int32_t *height,
                             uint32_t mime_size, char *mime, uint32_t url_size, char *url) noexcept;

// ---- The server and renderer icon calls (zr_dmscp_icon.h, zr_dmrcp_icon.h) ----

// Where the icons of a context's device come from.
enum zr_lcx_icon_source : int32_t {
  ZR_LCX_ICONS_NONE = 0,         // the context has no device
  ZR_LCX_ICONS_LIST = 1,         // a remote device's icon list, kept in its record
  ZR_LCX_ICONS_LOCAL_AV = 2,     // the local AV renderer's icon hooks
  ZR_LCX_ICONS_LOCAL_IMAGE = 3,  // the local image renderer's icon hooks
};

// The icon count of a device (list: its icon list): 1 without a device,
// else the result of counting the list's icons or of the hook.
int32_t zr_lcx_device_icon_count(int32_t source, const upnp_xml_node *list, uint32_t *count) noexcept;

// The width, height, MIME type and URL of a device's icon index (see
// zr_lcx_get_icon_info; a negative index names no icon): 3 with every
// given output cleared without a device, else the result of reading the
// list or of the hook.
int32_t zr_lcx_device_icon_info(int32_t source, const upnp_xml_node *list, int32_t index, int32_t *width,
                                int32_t *height, uint32_t mime_size, char *mime, uint32_t url_size,
                                char *url) noexcept;

// The current icon index of a server or renderer context (its icon_index,
// with the family's lock and unlock), read into *read or, without read,
// set to write: 0; 11 when the library is going down; 1 without context.
template <typename Context>
int32_t zr_lcx_context_icon_index(zr_context id, Context *(*lock)(zr_context), void (*unlock)(Context *),
                                  int32_t *read, int32_t write) noexcept {
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  Context *context = lock(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  if (read)
    *read = context->icon_index;
  else
    context->icon_index = write;
  unlock(context);
  return UPNP_CLIENT_OK;
}

// ---- Device icons (any context) ----

int32_t zr_get_device_icon_count(zr_context context, uint32_t *count) noexcept;
int32_t zr_go_device_icon_index(zr_context context, int32_t index) noexcept;
int32_t zr_get_device_icon_index(zr_context context, int32_t *index) noexcept;
int32_t zr_get_device_icon_info(zr_context context, int32_t *width, int32_t *height, uint32_t mime_size, char *mime,
                                uint32_t url_size, char *url) noexcept;

// Fetches the context's current icon to callback in chunks of chunk_size
// bytes: a remote icon by download (chunk size 0: 8192), a local
// renderer's icon on a loader thread (chunk size 0: 4096). A remote icon
// is gathered first and handed on only once it has arrived whole: one of
// more than ZR_LCX_ICON_MAX_BYTES is not read further, and the callback
// then hears only the last call, with no data. 0 when the
// transfer runs; 2 without callback or for an icon without URL on a
// device that is not local; 10 for a URL of 8192 bytes or more; 8 without
// memory; else the error of reading the icon or starting the transfer.
int32_t zr_get_device_icon(zr_context context, void *handle, uint32_t chunk_size,
                           zr_lcx_download_callback callback) noexcept;

// The manager's ioctl for a device context.
int32_t zr_device_icon_ioctl(zr_context context, const char *command, uint32_t size, char *buffer) noexcept;

// ---- Local icons ----

// Starts a loader thread that streams icon index of the local AV renderer
// (image set: the image renderer) to callback. 0 when it runs; 2 without
// callback; 8 without memory; 14 when no thread could be started (then
// nothing is left and the callback is not called).
int32_t zr_lcx_start_icon_loader(zr_context context, void *handle, uint32_t index, uint32_t chunk_size,
                                 zr_lcx_download_callback callback, int32_t image) noexcept;

// The loader thread's entry; takes over request (a zr_lcx_icon_request).
void *zr_lcx_icon_loader_thread(void *request) noexcept;
