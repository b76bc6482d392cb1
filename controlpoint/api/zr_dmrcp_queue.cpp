/*
 * Edits and reads a renderer's play queue by turning calls into XML commands and cutting the
 * wanted text out of the answers. A call resolves the context to a device index, runs the command
 * and, where the queue or position changed, updates the position and drops the queue item held in
 * the context, since that item describes the old position. Adds are serialized by a mutex of their
 * own. The metadata functions work on the held item through an accessor or under the context lock
 * rather than building commands here.
 */
#include "zr_dmrcp_queue.h"

#include <cstring>
#include <mutex>

#include "upnp_client_util.h"
#include "upnp_cp_proxy.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zr_dmscp.h"
#include "zr_lcx_bookmark_parts.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_metadata.h"

namespace {

// Adds keep their order: the position an add reads is the one the add
// before it wrote. The member lock of the context is not held across the
// command, so adds are ordered by this lock instead.
std::mutex g_add_mutex;

// Tells an index from an absent or non-numeric answer before upnp_atoui reads it: "12" passes,
// while null, an empty text and "-1" do not.
bool digit_led(const char *text) { return text && *text >= '0' && *text <= '9'; }

// The library check and the resolving of the context.
int32_t begin(zr_context id, int32_t *device_index) {
  *device_index = -1;
  // Checked before resolving, so a library that is going down reports that and not a context
  // error.
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  return zr_dmrcp_resolve(id, device_index);
}

// A queue command with the renderer's QueueID.
int32_t queue_command(int32_t device_index, const char *command, char *extra, const char *index_element,
                      const char *start, const char *end, char **value) {
  // The extra text is handed over with the call: callers here free it themselves only when they
  // return before running the command.
  return zr_dmrcp_run_command(device_index, command, extra, index_element, 1, start, end, 0, 0, value);
}

// One IndexOfQueueObject lookup; the value is the index attribute.
int32_t index_lookup(zr_context id, char *extra, char **value) {
  int32_t device_index = -1;
  const int32_t rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK) {
    // The command never ran, so the text handed in is still owned here.
    zr_lcx__free(extra);
    return rc;
  }
  if (!extra) return UPNP_CLIENT_OUT_OF_MEMORY;
  return queue_command(device_index, "IndexOfQueueObject", extra, nullptr, "index=\"", nullptr, value);
}

// Runs AddToQueue behind the context's position and moves the position to
// the new item; extra_of builds the command's text from position + 1.
template <typename Build>
int32_t add_behind(zr_context id, Build extra_of) {
  // Held from reading the position until the new one is stored. With position 4 the command asks
  // for index 5; if the answer is 5, the next add asks for 6. Without the lock two adds could both
  // read 4 and ask for the same index.
  std::lock_guard<std::mutex> ordered(g_add_mutex);
  int32_t device_index = -1;
  int32_t rc = zr_dmrcp_resolve(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  uint32_t position = 0;
  rc = zr_queue_get_index(id, &position);
  if (rc != UPNP_CLIENT_OK) return rc;
  char *extra = extra_of(position + 1);
  if (!extra) return UPNP_CLIENT_OUT_OF_MEMORY;
  char *value = nullptr;
  rc = queue_command(device_index, "AddToQueue", extra, nullptr, "<Index", "</Index>", &value);
  // The answer's index is stored, not position + 1, since the renderer decides where the item
  // went. An answer without a number still counts as a successful add, but the position stays as
  // it was.
  if (rc == UPNP_CLIENT_OK && digit_led(value)) {
    zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
    // The context is looked up again by its id because it was not locked during the command and
    // may be gone by now. The item has been added either way, so the result does not change.
    if (context) {
      context->queue_position = upnp_atoui(value);
      upnp_xml_release(context->queue_item);
      context->queue_item = nullptr;
      zr_dmrcp_unlock_context(context);
    }
  }
  zr_lcx__free(value);
  return rc;
}

}  // namespace

int32_t zr_queue_go_index(zr_context id, uint32_t index) noexcept {
  uint32_t count = 0;
  const int32_t rc = zr_queue_get_count(id, &count);
  zr_dmrcp_log_entry(__func__);
  if (rc != UPNP_CLIENT_OK) return rc;
  // An index past the end becomes the last item: with 5 items, 9 turns into 4. An empty queue
  // gives position 0. The count comes from before the lock was taken, so the queue may have
  // changed since.
  if (index >= count) index = count ? count - 1 : 0;
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  context->queue_position = index;
  upnp_xml_release(context->queue_item);
  context->queue_item = nullptr;
  zr_dmrcp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

// Tries two lookups: first the bookmark text itself, then the server and object it names, which
// can find an item that was queued under another bookmark or none.
int32_t zr_queue_go_bookmark(zr_context id, const char *bookmark) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!bookmark || !*bookmark) return UPNP_CLIENT_INVALID_PARAMETER;
  char *escaped = upnp_xml_escape(bookmark);
  if (!escaped) return UPNP_CLIENT_OUT_OF_MEMORY;
  char *value = nullptr;
  int32_t rc = index_lookup(id, upnp_string_format("<Bookmark>%s</Bookmark>", escaped), &value);
  zr_lcx__free(escaped);
  // Any failure of the first lookup leads here, and its code is replaced by the outcome of the
  // second. A non-empty answer that is no number skips the second lookup and ends as not found.
  if (rc != UPNP_CLIENT_OK || !value || !*value) {
    zr_lcx__free(value);
    // Cleared because the second lookup may leave it unwritten, and it is freed again at the end.
    value = nullptr;
    char *udn = nullptr;
    char *object_id = nullptr;
    if (!zr_lcx_resolveBookmark(bookmark, &udn, &object_id, nullptr)) {
      rc = UPNP_CLIENT_INVALID_PARAMETER;
    } else {
      const int32_t server = zr_dmscp_get_index_by_udn(udn);
      char *object_text = upnp_xml_escape_cond(object_id, false);
      if (server < 0)
        rc = UPNP_CLIENT_DEVICE_GONE;
      else if (!object_text)
        rc = UPNP_CLIENT_OUT_OF_MEMORY;
      else
        rc = index_lookup(id,
                          upnp_string_format("<ServerIndex>%d</ServerIndex><ObjectID>%s</ObjectID>",
                                             static_cast<int>(server), object_text),
                          &value);
      zr_lcx__free(object_text);
    }
    zr_lcx__free(udn);
    zr_lcx__free(object_id);
  }
  // Moving through zr_queue_go_index applies its clamping and drops the held item.
  if (rc == UPNP_CLIENT_OK) rc = digit_led(value) ? zr_queue_go_index(id, upnp_atoui(value)) : UPNP_CLIENT_NOT_FOUND;
  zr_lcx__free(value);
  return rc;
}

int32_t zr_queue_get_bookmark(zr_context id, uint32_t size, char *buffer) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!buffer || size == 0) return UPNP_CLIENT_INVALID_PARAMETER;
  // Emptied before anything can fail, so error returns after this point leave a valid empty text.
  buffer[0] = '\0';
  uint32_t position = 0;
  int32_t rc = zr_queue_get_index(id, &position);
  if (rc != UPNP_CLIENT_OK) return rc;
  int32_t device_index = -1;
  rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  char *value = nullptr;
  // Browses a single item at the position and takes its bookmark element as the value.
  rc = queue_command(device_index, "BrowseQueue",
                     upnp_string_format("<StartIndex>%u</StartIndex><RequestCount>1</RequestCount>",
                                        static_cast<unsigned>(position)),
                     nullptr, "<Bookmark", "</Bookmark>", &value);
  if (rc == UPNP_CLIENT_OK) rc = upnp_client_store_string(value, size, buffer);
  zr_lcx__free(value);
  return rc;
}

int32_t zr_queue_move_to(zr_context id, int32_t target) noexcept {
  uint32_t position = 0;
  int32_t rc = zr_queue_get_index(id, &position);
  zr_dmrcp_log_entry(__func__);
  if (rc != UPNP_CLIENT_OK) return rc;
  // Moving an item onto itself needs no command. The sign test comes first because a cast would
  // turn -1 into 4294967295, which must not be compared with a position.
  if (target >= 0 && static_cast<uint32_t>(target) == position) return UPNP_CLIENT_OK;
  // The end-of-queue target 0x7fffffff is sent as -1; other targets go out unchanged.
  char *extra = upnp_string_format(
      "<RequestCount>1</RequestCount><StartIndex>%u</StartIndex><TargetIndex>%d</TargetIndex>",
      static_cast<unsigned>(position), static_cast<int>(target == 0x7fffffff ? -1 : target));
  int32_t device_index = -1;
  rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK || !extra) {
    zr_lcx__free(extra);
    return rc != UPNP_CLIENT_OK ? rc : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  rc = queue_command(device_index, "MoveInQueueByIndex", extra, nullptr, nullptr, nullptr, nullptr);
  // After the move another item may stand at the position, so the held one is stale. No new
  // position is stored here: the context does not follow the moved item.
  if (rc == UPNP_CLIENT_OK) (void)zr_dmrcp_drop_queue_item(id);
  return rc;
}

// The held item is dropped before the command, so it is gone even when resolving or clearing
// fails. The position is not reset here.
int32_t zr_queue_clear(zr_context id) noexcept {
  zr_dmrcp_log_entry(__func__);
  (void)zr_dmrcp_drop_queue_item(id);
  int32_t device_index = -1;
  const int32_t rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  return queue_command(device_index, "ClearQueue", nullptr, nullptr, nullptr, nullptr, nullptr);
}

int32_t zr_queue_get_playindex(zr_context id, uint32_t *index, uint32_t *pending) noexcept {
  zr_dmrcp_log_entry(__func__);
  // Either output may be null. Both start at 0 and keep that value on errors and when the answer
  // is empty.
  if (index) *index = 0;
  if (pending) *pending = 0;
  int32_t device_index = -1;
  int32_t rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  char *value = nullptr;
  // Unlike the other queue commands here, this one names the element that carries the device index
  // instead of passing null.
  rc = queue_command(device_index, "GetPlayQueueInfo", nullptr, "RendererIndex", "<GetPlayQueueInfo",
                     "</GetPlayQueueInfo>", &value);
  if (rc == UPNP_CLIENT_OK && value && *value) {
    if (index) *index = zr_lcx_extractXmlUintValue(value, "<CurrentIndex");
    if (pending) *pending = zr_lcx_extractXmlUintValue(value, "<Pending");
  }
  zr_lcx__free(value);
  return rc;
}

int32_t zr_queue_register_callback(zr_context id, zr_queue_callback callback) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  // Replaces the callback set before; a null pointer is stored as it is.
  context->queue_callback = callback;
  zr_dmrcp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

int32_t zr_queue_add_bookmark(zr_context id, const char *bookmark) noexcept {
  zr_dmrcp_log_entry(__func__);
  char *udn = nullptr;
  char *object_id = nullptr;
  const bool split = zr_lcx_resolveBookmark(bookmark, &udn, &object_id, nullptr) != 0;
  // The object ID is compared only after a successful split, since it stays null otherwise. An ID
  // of "-" marks a temporary bookmark, which cannot be queued.
  const bool temporary = split && std::strcmp(object_id, "-") == 0;
  if (temporary) upnp_log_err_impl(LOG_PLUGIN, "zr_queue_add_bookmark(): Temporary bookmarks not supported");
  int32_t rc = UPNP_CLIENT_OK;
  const int32_t server = split && !temporary ? zr_dmscp_get_index_by_udn(udn) : -1;
  // The server index is also -1 for an unusable bookmark, so that case is tested first; otherwise
  // it would be reported as a missing device.
  if (!split || temporary)
    rc = UPNP_CLIENT_INVALID_PARAMETER;
  else if (server < 0)
    rc = UPNP_CLIENT_DEVICE_GONE;
  // The escaped texts are separate strings, which lets the UDN and object ID be freed before the
  // add.
  char *object_text = rc == UPNP_CLIENT_OK ? upnp_xml_escape_cond(object_id, false) : nullptr;
  char *bookmark_text = rc == UPNP_CLIENT_OK ? upnp_xml_escape(bookmark) : nullptr;
  zr_lcx__free(udn);
  zr_lcx__free(object_id);
  if (rc == UPNP_CLIENT_OK && (!object_text || !bookmark_text)) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  // The lambda borrows the escaped texts by reference. That works because add_behind calls it
  // before returning, and they are freed after that.
  if (rc == UPNP_CLIENT_OK)
    rc = add_behind(id, [&](uint32_t at) {
      return upnp_string_format(
          "<ServerIndex>%d</ServerIndex><ObjectID>%s</ObjectID><Index>%u</Index><Bookmark>%s</Bookmark>",
          static_cast<int>(server), object_text, static_cast<unsigned>(at), bookmark_text);
    });
  zr_lcx__free(object_text);
  zr_lcx__free(bookmark_text);
  return rc;
}

int32_t zr_queue_add_metadata(zr_context id, const char *metadata, const char *url, const char *bookmark) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!url || !*url) return UPNP_CLIENT_INVALID_PARAMETER;
  char *bookmark_text = upnp_xml_escape(bookmark ? bookmark : "");
  char *url_text = upnp_xml_escape_cond(url, false);
  char *made = nullptr;
  // Failing to make metadata is no error: the item is then added with an empty MetaData element.
  if (!metadata && upnp_cp_create_metadata_from_url(url, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, &made) != UPNP_CLIENT_OK) {
    zr_lcx__free(made);
    made = nullptr;
  }
  const char *didl = metadata ? metadata : (made ? made : "");
  int32_t rc = bookmark_text && url_text ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
  if (rc == UPNP_CLIENT_OK)
    rc = add_behind(id, [&](uint32_t at) {
      // URL and bookmark were escaped above, but the metadata goes in as it is, so a caller must
      // pass it already escaped.
      return upnp_string_format("<URL>%s</URL><MetaData>%s</MetaData><Index>%u</Index><Bookmark>%s</Bookmark>",
                                url_text, didl, static_cast<unsigned>(at), bookmark_text);
    });
  zr_lcx__free(made);
  zr_lcx__free(url_text);
  zr_lcx__free(bookmark_text);
  return rc;
}

int32_t zr_queue_get_metadata(zr_context id, uint32_t size, char *buffer) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!buffer || size == 0) return UPNP_CLIENT_INVALID_PARAMETER;
  buffer[0] = '\0';
  upnp_xml_node *tree = nullptr;
  zr_dmrcp_context *context = nullptr;
  // Success hands back the context still locked, with the tree belonging to it. The tree must be
  // turned into text before the unlock, and error returns have nothing to unlock.
  int32_t rc = zr_dmrcp_get_queue_item(id, &tree, &context);
  if (rc != UPNP_CLIENT_OK) return rc;
  upnp_string *text = upnp_xml_tree_to_string_valid(tree, false, true);
  zr_dmrcp_unlock_context(context);
  // The text is a separate string, so storing it needs no lock.
  rc = text && text->data ? upnp_client_store_string(text->data, size, buffer) : UPNP_CLIENT_OUT_OF_MEMORY;
  upnp_string_free(text);
  return rc;
}

int32_t zr_queue_extract_metadata(zr_context id, const char *key, uint32_t index, uint32_t size,
                                  char *buffer) noexcept {
  zr_dmrcp_log_entry(__func__);
  // The three extract functions share this reader; the one output pointer that is not null selects
  // text, int32 or uint64.
  return zr_lcx_extract_metadata(id, zr_dmrcp_queue_item_accessor, key, index, size, buffer, nullptr, nullptr,
                                 nullptr, nullptr);
}

int32_t zr_queue_extract_metadata_int(zr_context id, const char *key, uint32_t index, int32_t *out) noexcept {
  zr_dmrcp_log_entry(__func__);
  return zr_lcx_extract_metadata(id, zr_dmrcp_queue_item_accessor, key, index, 0, nullptr, out, nullptr, nullptr,
                                 nullptr);
}

int32_t zr_queue_extract_metadata_uint64(zr_context id, const char *key, uint32_t index, uint64_t *out) noexcept {
  zr_dmrcp_log_entry(__func__);
  return zr_lcx_extract_metadata(id, zr_dmrcp_queue_item_accessor, key, index, 0, nullptr, nullptr, out, nullptr,
                                 nullptr);
}

int32_t zr_queue_download(zr_context id, void *user, const char *key_or_url, uint32_t index, uint32_t chunk_size,
                          zr_lcx_download_callback callback) noexcept {
  zr_dmrcp_log_entry(__func__);
  // The accessor lets a key be looked up in the item at the position, as an alternative to a plain
  // URL.
  return zr_lcx_download(id, user, zr_dmrcp_queue_item_accessor, key_or_url, index, chunk_size, callback);
}

int32_t zr_queue_load_metadata(zr_context id, zr_lcx_metadata_callback callback, uint32_t type, void *user) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (type != 1) return UPNP_CLIENT_INVALID_PARAMETER;
  upnp_xml_node *tree = nullptr;
  zr_dmrcp_context *context = nullptr;
  const int32_t rc = zr_dmrcp_get_queue_item(id, &tree, &context);
  if (rc != UPNP_CLIENT_OK || !tree) return rc != UPNP_CLIENT_OK ? rc : UPNP_CLIENT_INVALID_INDEX;
  // The callback runs while the context holds the item; a copy lets it run
  // with no lock held.
  upnp_xml_node *copy = upnp_xml_copy_tree(tree);
  zr_dmrcp_unlock_context(context);
  // Tested after the unlock, so a failed copy does not leave the context locked.
  if (!copy) return UPNP_CLIENT_OUT_OF_MEMORY;
  const int32_t loaded = zr_lcx_load_metadata(id, copy, callback, user);
  upnp_xml_release(copy);
  return loaded;
}

// Reads the position first, then drops the held item and removes the entry at that index. The drop
// happens even if the command fails later, and no new position is stored here.
int32_t zr_queue_delete_item(zr_context id) noexcept {
  uint32_t position = 0;
  int32_t rc = zr_queue_get_index(id, &position);
  zr_dmrcp_log_entry(__func__);
  if (rc != UPNP_CLIENT_OK) return rc;
  (void)zr_dmrcp_drop_queue_item(id);
  int32_t device_index = -1;
  rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  return queue_command(device_index, "RemoveFromQueue",
                       upnp_string_format("<Index>%u</Index>", static_cast<unsigned>(position)), nullptr, nullptr,
                       nullptr, nullptr);
}
