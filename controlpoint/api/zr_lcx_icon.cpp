/*
 * Answers questions about a device's icons and delivers the icon bytes to a callback. Device calls
 * first split on whether the context is a renderer, and lists, remote devices and local renderers
 * share the reading helpers below. To fetch bytes, the current icon's URL is read first: a
 * non-empty URL goes through the HTTP download, whose chunks are gathered in memory before the
 * caller sees them, while an empty one starts a thread that reads a local renderer's hook piece by
 * piece. Either way the request record belongs to the running transfer once the start has
 * succeeded, and is freed after the callback's last call.
 */
#include "zr_lcx_icon.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "upnp_client_util.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "zr_dmrcp_api.h"
#include "zr_dmrcp_icon.h"
#include "zr_dmscp_icon.h"
#include "zr_lcx_int.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_xml.h"
#include "zr_ldmr.h"

namespace {

// Called first in each device call with __func__, so the trace shows the call even when it then
// fails on its arguments.
void log_entry(const char *function) {
  upnp_log_info_impl(LOG_PLUGIN, "[TEST_COVERAGE] API : zr_lcx_result_t %s", function);
}

bool is_renderer(zr_context context) { return zr_lcx_is_dmr_context(context) != 0; }

// The n-th icon element of list, or null.
const upnp_xml_node *nth_icon(const upnp_xml_node *list, uint32_t n) {
  if (!list) return nullptr;
  for (const upnp_xml_node *icon = list->child; icon; icon = icon->next) {
    // Other elements and nodes without a name are skipped without using up an index, so n counts
    // in the same way as zr_lcx_get_icon_count.
    if (!icon->name || std::strcmp(icon->name, "icon") != 0) continue;
    // The test uses n before lowering it: with n = 1 the first icon lowers it to 0 and the second
    // is returned.
    if (n-- == 0) return icon;
  }
  return nullptr;
}

// The text of a child element of icon, empty when it has none.
const char *icon_text(const upnp_xml_node *icon, const char *name) {
  // The search starts at the icon's first child, so an icon without children is answered here and
  // the finder is not called.
  const char *value = icon->child ? upnp_xml_find_tag_value(icon->child, name) : nullptr;
  return value ? value : "";
}

int32_t icon_number(const upnp_xml_node *icon, const char *name) {
  return icon->child ? upnp_xml_find_tag_value_int(icon->child, name) : 0;
}

// Passes on the result of the metadata store, which is how a text that was cut reaches the callers
// as an error code.
int32_t store_text(const char *value, uint32_t size, char *buffer) {
  return zr_lcx_storeMetadataString(value, size, buffer, nullptr, nullptr);
}

// Reads the current icon's URL into a new buffer that grows while the URL
// does not fit. 0 with *url set (empty for an icon held by a local
// renderer), 10 when even the largest buffer is too small, 8, or the info
// call's error.
int32_t read_icon_url(zr_context context, char **url) {
  *url = nullptr;
  // The sizes tried are 1024, 2048, 4096 and 8192, so the info call runs at most four times.
  for (uint32_t size = ZR_LCX_ICON_URL_START;; size *= 2) {
    char *buffer = static_cast<char *>(upnp_malloc_impl(size));
    if (!buffer) return UPNP_CLIENT_OUT_OF_MEMORY;
    // Width, height and MIME type are not asked for, so a too-small result can only concern the
    // URL.
    const int32_t rc = zr_get_device_icon_info(context, nullptr, nullptr, 0, nullptr, size, buffer);
    if (rc == UPNP_CLIENT_OK) {
      *url = buffer;
      return rc;
    }
    zr_lcx__free(buffer);
    // Only a too-small buffer is worth another round. Any other error, or a too-small result at
    // 8192 bytes, goes back to the caller with the buffer already freed and *url still null.
    if (rc != UPNP_CLIENT_BUFFER_TOO_SMALL || size >= ZR_LCX_ICON_URL_MAX) return rc;
  }
}

// A remote icon on its way: gathered here, handed to the caller's callback
// at the end when it stayed within ZR_LCX_ICON_MAX_BYTES.
struct remote_icon {
  zr_lcx_download_callback callback;
  void *handle;  // the caller's, handed back by address
  uint32_t chunk_size;
  // Null until the first chunk arrives; grown by gather_icon and freed by finish_icon.
  char *bytes;
  uint32_t length;
  // Bytes allocated at bytes. length never exceeds it, and it never exceeds ZR_LCX_ICON_MAX_BYTES.
  uint32_t room;
};

// Hands the gathered bytes (none when whole is false) and the last call
// to the caller, and frees the icon.
void finish_icon(zr_context context, remote_icon *icon, const char *name, bool whole) {
  // With 10000 bytes gathered and a chunk size of 8192 the caller gets 8192 and then 1808 bytes.
  // The chunk size must not be 0, or the loop would not advance; fetch_remote_icon replaces 0
  // before the transfer starts.
  for (uint32_t at = 0; whole && at < icon->length;) {
    const uint32_t n = icon->length - at < icon->chunk_size ? icon->length - at : icon->chunk_size;
    // A caller that answers 0 stops the chunks but still gets the last call below, so it has one
    // place to release what its handle points to.
    if (!icon->callback(context, &icon->handle, name, icon->bytes + at, n)) break;
    at += n;
  }
  icon->callback(context, &icon->handle, name, nullptr, 0);
  zr_lcx__free(icon->bytes);
  zr_lcx__free(icon);
}

// The download callback of a remote icon. A chunk beyond the bound ends
// the transfer (the download reads no further and makes no last call of
// its own), so the caller's last call is made here.
int32_t gather_icon(zr_context context, void **user, const char *name, const char *data, uint32_t length) {
  // user is the address of the download record's copy of the pointer, so clearing *user here is
  // seen by any later call for the same transfer.
  auto *icon = user ? static_cast<remote_icon *>(*user) : nullptr;
  if (!icon) return 0;
  if (!data) {
    *user = nullptr;
    // *user is cleared first because finish_icon frees the icon; a later call would then find null
    // and return instead of using freed memory.
    finish_icon(context, icon, name, true);
    return 0;
  }
  // Subtracting from the bound avoids an overflow that adding the two lengths could cause. The
  // difference cannot wrap because the gathered length never passes the bound. With 260000 bytes
  // gathered 2144 are left, so a chunk of 8192 does not fit.
  bool fits = length <= ZR_LCX_ICON_MAX_BYTES - icon->length;
  if (fits && icon->length + length > icon->room) {
    // Room doubles from 4096: a first chunk of 8192 bytes gives 8192, and one more byte gives
    // 16384. Doubling keeps the number of reallocations small, and the fits test above keeps the
    // loop bounded.
    uint32_t room = icon->room ? icon->room : ZR_LCX_ICON_DEFAULT_CHUNK;
    while (room < icon->length + length) room *= 2;
    if (room > ZR_LCX_ICON_MAX_BYTES) room = ZR_LCX_ICON_MAX_BYTES;
    // The result goes to a separate variable because a failed realloc leaves the old block
    // allocated; icon->bytes must still point to it for finish_icon to free.
    char *grown = static_cast<char *>(upnp_realloc_impl(icon->bytes, room));
    if (grown) {
      icon->bytes = grown;
      icon->room = room;
    }
    fits = grown != nullptr;
  }
  if (!fits) {
    upnp_log_problem_impl(LOG_PLUGIN, "LCX: icon %s is larger than %u bytes or no memory is left: dropped", name ? name : "",
                          static_cast<unsigned>(ZR_LCX_ICON_MAX_BYTES));
    *user = nullptr;
    // Passing false holds back the bytes gathered so far, so the caller is not given part of an
    // icon that looks complete.
    finish_icon(context, icon, name, false);
    return 0;
  }
  memcpy(icon->bytes + icon->length, data, length);
  icon->length += length;
  return 1;
}

// Starts the download of a remote icon through gather_icon.
int32_t fetch_remote_icon(zr_context context, void *handle, const char *url, uint32_t chunk_size,
                          zr_lcx_download_callback callback) {
  // The zeroed record starts with no bytes, no length and no room, which is the state gather_icon
  // grows from.
  auto *icon = static_cast<remote_icon *>(upnp_calloc_impl(1, sizeof(remote_icon)));
  if (!icon) return UPNP_CLIENT_OUT_OF_MEMORY;
  icon->callback = callback;
  icon->handle = handle;
  icon->chunk_size = chunk_size ? chunk_size : ZR_LCX_DOWNLOAD_DEFAULT_CHUNK;
  // After a successful start the icon must not be touched here: the receiver's thread may already
  // have finished and freed it. If the receiver ended before its record was attached, gather_icon
  // even runs on this thread, inside this call.
  const int32_t rc = zr_lcx_download_uri(context, icon, url, chunk_size, gather_icon);
  // A download that did not start never calls back.
  if (rc != UPNP_CLIENT_OK) zr_lcx__free(icon);
  return rc;
}

// Also used for a half-built request, whose missing parts are null because the record was
// allocated zeroed.
void free_request(zr_lcx_icon_request *request) {
  zr_lcx__free(request->buffer);
  zr_lcx__free(request->index_text);
  zr_lcx__free(request);
}

}  // namespace

// ---- Icon lists ----

upnp_xml_node *zr_lcx_get_icon_list(const char *command, uint32_t index) noexcept {
  if (!command) return nullptr;
  // For GetServerIcons and index 2 the text is
  // "<GetServerIcons><Index>2</Index></GetServerIcons>". The command is inserted as it stands, so
  // it must be a valid element name.
  char *text = upnp_string_format("<%s><Index>%u</Index></%s>", command, static_cast<unsigned>(index), command);
  if (!text) return nullptr;
  upnp_string *answer = zr_lcx_api_query_string(text);
  zr_lcx__free(text);
  upnp_xml_node *tree = answer && answer->data ? upnp_xml_parse(answer->data) : nullptr;
  upnp_string_free(answer);
  const upnp_xml_node *list = tree ? upnp_xml_find_tag(tree, "iconList") : nullptr;
  // The list found is a node inside tree, so it is copied before the tree is released; returning
  // it directly would leave the caller with freed memory.
  upnp_xml_node *copy = list ? upnp_xml_copy_node(list) : nullptr;
  upnp_xml_release(tree);
  return copy;
}

int32_t zr_lcx_get_icon_count(const upnp_xml_node *list, uint32_t *count) noexcept {
  if (!count) return UPNP_CLIENT_INVALID_PARAMETER;
  uint32_t n = 0;
  if (list)
    for (const upnp_xml_node *icon = list->child; icon; icon = icon->next)
      n += icon->name && std::strcmp(icon->name, "icon") == 0;
  *count = n;
  return UPNP_CLIENT_OK;
}

int32_t zr_lcx_get_icon_info(const upnp_xml_node *list, uint32_t n, int32_t *width, int32_t *height,
                             uint32_t mime_size, char *mime, uint32_t url_size, char *url) noexcept {
  // A text buffer counts as given only with a nonzero size, since even the terminating null needs
  // one byte.
  const bool want_mime = mime && mime_size > 0;
  const bool want_url = url && url_size > 0;
  const upnp_xml_node *icon = nth_icon(list, n);
  if (!icon) {
    if (width) *width = 0;
    if (height) *height = 0;
    if (want_mime) mime[0] = '\0';
    if (want_url) url[0] = '\0';
    return UPNP_CLIENT_INVALID_INDEX;
  }
  if (width) *width = icon_number(icon, "width");
  if (height) *height = icon_number(icon, "height");
  const int32_t mime_rc = want_mime ? store_text(icon_text(icon, "mimetype"), mime_size, mime) : 0;
  const int32_t url_rc = want_url ? store_text(icon_text(icon, "url"), url_size, url) : 0;
  // Both texts are stored, but a cut MIME type goes unreported when a URL was also asked for: the
  // result is then 0 if the URL fits.
  return want_url ? url_rc : mime_rc;
}

// ---- The server and renderer icon calls ----

namespace {

// The hooks count their buffers in signed 32-bit sizes.
int32_t hook_size(uint32_t size) { return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size); }

}  // namespace

// Without a device the result is an invalid index and *count is left as it was, unlike the info
// call below, which clears its outputs.
int32_t zr_lcx_device_icon_count(int32_t source, const upnp_xml_node *list, uint32_t *count) noexcept {
  switch (source) {
    case ZR_LCX_ICONS_LIST:
      return zr_lcx_get_icon_count(list, count);
    case ZR_LCX_ICONS_LOCAL_AV:
      return zr_ldmr_get_icon_count(count);
    case ZR_LCX_ICONS_LOCAL_IMAGE:
      return zr_ldmr_img_get_icon_count(count);
    default:
      return UPNP_CLIENT_INVALID_INDEX;
  }
}

int32_t zr_lcx_device_icon_info(int32_t source, const upnp_xml_node *list, int32_t index, int32_t *width,
                                int32_t *height, uint32_t mime_size, char *mime, uint32_t url_size,
                                char *url) noexcept {
  // A negative index names no icon.
  const uint32_t n = static_cast<uint32_t>(index);
  // An index of -1 has become 4294967295, far past the end of a list, so the list lookup ends as
  // for any missing icon. The local hooks receive the same large value.
  switch (source) {
    case ZR_LCX_ICONS_LIST:
      return zr_lcx_get_icon_info(list, n, width, height, mime_size, mime, url_size, url);
    case ZR_LCX_ICONS_LOCAL_AV:
      return zr_ldmr_get_icon_info(n, width, height, hook_size(mime_size), mime, hook_size(url_size), url);
    case ZR_LCX_ICONS_LOCAL_IMAGE:
      return zr_ldmr_img_get_icon_info(n, width, height, hook_size(mime_size), mime, hook_size(url_size), url);
    default:
      (void)zr_lcx_get_icon_info(nullptr, 0, width, height, mime_size, mime, url_size, url);
      // The call above, with a null list, is made only to clear the given outputs; its own result
      // is dropped in favour of this one.
      return UPNP_CLIENT_DEVICE_GONE;
  }
}

// ---- Device icons ----

int32_t zr_get_device_icon_count(zr_context context, uint32_t *count) noexcept {
  log_entry(__func__);
  // The same split is used by the other device calls: the context alone decides which family
  // answers, and its result is passed on unchanged.
  return is_renderer(context) ? zr_dmrcp_get_icon_count(context, count) : zr_dmscp_get_icon_count(context, count);
}

int32_t zr_go_device_icon_index(zr_context context, int32_t index) noexcept {
  log_entry(__func__);
  return is_renderer(context) ? zr_dmrcp_go_icon_index(context, index) : zr_dmscp_go_icon_index(context, index);
}

int32_t zr_get_device_icon_index(zr_context context, int32_t *index) noexcept {
  log_entry(__func__);
  return is_renderer(context) ? zr_dmrcp_get_icon_index(context, index) : zr_dmscp_get_icon_index(context, index);
}

int32_t zr_get_device_icon_info(zr_context context, int32_t *width, int32_t *height, uint32_t mime_size, char *mime,
                                uint32_t url_size, char *url) noexcept {
  log_entry(__func__);
  if (is_renderer(context)) return zr_dmrcp_get_icon_info(context, width, height, mime_size, mime, url_size, url);
  return zr_dmscp_get_icon_info(context, width, height, mime_size, mime, url_size, url);
}

namespace {

// The icon of a local renderer: streamed by a loader thread.
int32_t fetch_local_icon(zr_context context, void *handle, uint32_t chunk_size, zr_lcx_download_callback callback) {
  int32_t image = 0;
  // An empty URL is expected only from a local renderer, so a server context or a remote renderer
  // is refused here. The check also fills image, which later selects the hook the loader reads.
  if (!is_renderer(context) || !zr_dmrcp_is_local_dmr(context, &image)) return UPNP_CLIENT_INVALID_PARAMETER;
  int32_t index = 0;
  // The index is read once, at the start; moving to another icon afterwards does not affect the
  // running transfer.
  const int32_t rc = zr_get_device_icon_index(context, &index);
  if (rc != UPNP_CLIENT_OK) return rc;
  return zr_lcx_start_icon_loader(context, handle, static_cast<uint32_t>(index), chunk_size, callback, image);
}

}  // namespace

int32_t zr_get_device_icon(zr_context context, void *handle, uint32_t chunk_size,
                           zr_lcx_download_callback callback) noexcept {
  log_entry(__func__);
  if (!callback) return UPNP_CLIENT_INVALID_PARAMETER;
  char *url = nullptr;
  int32_t rc = read_icon_url(context, &url);
  if (rc != UPNP_CLIENT_OK) return rc;
  // An icon without URL is held by a local renderer.
  rc = url[0] ? fetch_remote_icon(context, handle, url, chunk_size, callback)
              : fetch_local_icon(context, handle, chunk_size, callback);
  zr_lcx__free(url);
  return rc;
}

int32_t zr_device_icon_ioctl(zr_context context, const char *command, uint32_t size, char *buffer) noexcept {
  log_entry(__func__);
  (void)context;
  // The context plays no part: the command goes to the manager without a session.
  return zr_lcx_ioctl(nullptr, command, size, buffer);
}

// ---- Local icons ----

int32_t zr_lcx_start_icon_loader(zr_context context, void *handle, uint32_t index, uint32_t chunk_size,
                                 zr_lcx_download_callback callback, int32_t image) noexcept {
  if (!callback) return UPNP_CLIENT_INVALID_PARAMETER;
  if (chunk_size == 0) chunk_size = ZR_LCX_ICON_DEFAULT_CHUNK;
  zr_lcx_icon_request *request =
      static_cast<zr_lcx_icon_request *>(upnp_calloc_impl(1, sizeof(zr_lcx_icon_request)));
  if (!request) return UPNP_CLIENT_OUT_OF_MEMORY;
  request->buffer = static_cast<char *>(upnp_malloc_impl(chunk_size));
  request->index_text = upnp_string_format("%u", static_cast<unsigned>(index));
  // Both allocations are checked together, so one cleanup path covers either failing.
  if (!request->buffer || !request->index_text) {
    free_request(request);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  request->context = context;
  request->handle = handle;
  request->index = index;
  request->chunk_size = chunk_size;
  request->callback = callback;
  request->image = image;
  // The request is filled in completely before this call because the new thread may use it at
  // once. After success the thread owns it and may already have freed it, so it is not touched
  // again.
  if (upnp_start_thread(zr_lcx_icon_loader_thread, request, ZR_LCX_ICON_THREAD_CLASS)) return UPNP_CLIENT_OK;
  upnp_log_err_impl(LOG_PLUGIN, "LCX: Cannot start the icon loader thread");
  free_request(request);
  return UPNP_CLIENT_FAILED;
}

void *zr_lcx_icon_loader_thread(void *argument) noexcept {
  upnp_init_thread("LCX Icon Loader");
  zr_lcx_icon_request *request = static_cast<zr_lcx_icon_request *>(argument);
  uint32_t offset = 0;
  for (;;) {
    // Reset each round because the hook's result is ignored: a hook that fails without storing a
    // length then ends the transfer instead of repeating the previous chunk.
    uint32_t length = 0;
    if (request->image)
      (void)zr_ldmr_img_get_icon(request->index, offset, request->buffer, request->chunk_size, &length);
    else
      (void)zr_ldmr_get_icon(request->index, offset, request->buffer, request->chunk_size, &length);
    // The hook tells how many bytes remain from the offset; no more than
    // the chunk are in the buffer.
    if (length > request->chunk_size) length = request->chunk_size;
    // For an icon of 10000 bytes and chunks of 4096 the hook reports 10000, 5904 and 1808, the
    // callback gets 4096, 4096 and 1808, and the length of 0 at offset 10000 ends the loop.
    if (length == 0) break;
    if (!request->callback(request->context, &request->handle, request->index_text, request->buffer, length)) break;
    offset += length;
  }
  // Reached from both exits of the loop, so the caller hears the end even after stopping the
  // transfer itself. It comes before free_request because the handle and the index text live in
  // the request.
  request->callback(request->context, &request->handle, request->index_text, nullptr, 0);
  free_request(request);
  return nullptr;
}
