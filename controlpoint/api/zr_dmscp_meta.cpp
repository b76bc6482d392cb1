/*
 * Reads and changes the metadata of the entry a context has selected, deletes that entry's object
 * and serves the ioctl commands of server contexts. Readers lock the context, take the selected
 * node of the last level, or of the first level for the server itself, and copy what must outlive
 * the lock. Changes and deletions are sent to the server with the context unlocked; after a
 * success the context is looked up again and the last level's cache dropped, so that old data is
 * not shown.
 */
#include "zr_dmscp_meta.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "http_response.h"
#include "upnp_client_util.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_proxy.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zr_dmscp.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"

namespace {

// Declared ahead because the command table needs their addresses, while their bodies stand at the
// end and use the helpers in between.
int32_t handle_set_item_cache(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t handle_get_item_cache(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t handle_get_upload_protocol_info(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t handle_enable_proxy(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t handle_disable_proxy(void *context, const char *argument, size_t size, char *output) noexcept;

}  // namespace

// The row with the null name ends the table, so new commands go before it and the array size grows
// here and in its declaration. The third column is 1 for the two commands whose handlers refuse a
// null argument.
const zr_lcx_ioctl_cmd g_zr_dmscp_ioctl_cmds[6] = {
    {"SetDMSItemCache", ZR_DMSCP_IOCTL_SET_ITEM_CACHE, 1, handle_set_item_cache},
    {"GetDMSItemCache", ZR_DMSCP_IOCTL_GET_ITEM_CACHE, 0, handle_get_item_cache},
    {"GetDMSUploadProtocolInfo", ZR_DMSCP_IOCTL_GET_UPLOAD_PROTOCOL_INFO, 1, handle_get_upload_protocol_info},
    {"EnableDMSProxy", ZR_DMSCP_IOCTL_ENABLE_PROXY, 0, handle_enable_proxy},
    {"DisableDMSProxy", ZR_DMSCP_IOCTL_DISABLE_PROXY, 0, handle_disable_proxy},
    {nullptr, -1, 0, nullptr},
};

namespace {

void clear_text(uint32_t size, char *buffer) {
  if (buffer && size > 0) buffer[0] = '\0';
}

// Ioctl handlers receive the context id packed into the pointer argument. It is a number and must
// not be dereferenced; zr_dmscp_ioctl does the opposite conversion.
uint32_t context_of(void *context) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)); }

// The selected entry of a level of the locked context. At the server list
// the entry is taken from the server record again, so that it describes
// the server selected now.
int32_t entry_of(zr_dmscp_context *context, zr_dmscp_level *level, upnp_xml_node **node) {
  if (level->mode == ZR_DMSCP_MODE_SERVER_LIST) level->current_node = nullptr;
  return zr_dmscp_get_level_node(context, level, node);
}

// Drops the cache of the context's last level after its server changed.
void drop_last_cache(uint32_t id) {
  // Looked up by id again, since the caller has released the context for the request and it may be
  // gone by now. In that case no cache is left to drop.
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return;
  zr_dmscp_level_drop_cache(zr_dmscp_last_level(context));
  zr_dmscp_unlock_context(context);
}

// "&lt;tag&gt;value&lt;/tag&gt;": the element as the text of a SOAP
// argument. The value is escaped for the element and once more for the
// SOAP body, so that a value with "&" or "<" arrives as the element's
// text rather than breaking the fragment. A new text, or null.
char *tag_value(const char *tag, const char *value) {
  char *name = upnp_xml_escape_cond(tag, false);
  char *text = upnp_xml_escape_cond(value, true);
  // A failed escape of either part gives null, which zr_dmscp_set_metadata reports as missing
  // memory.
  char *fragment = name && text ? upnp_string_format("&lt;%s&gt;%s&lt;/%s&gt;", name, text, name) : nullptr;
  zr_lcx__free(name);
  zr_lcx__free(text);
  return fragment;
}

// Reads the current value of a key for a change: 0 with the value (a new
// text, possibly empty), the element's name and whether the value is the
// plain text of an element; 8 without memory.
struct current_value {
  char *text = nullptr;
  char *tag = nullptr;
  int32_t plain = 0;
  int32_t read = UPNP_CLIENT_NOT_FOUND;
};

// Tries the normal size first and the large one only when the value did not fit. Both texts in out
// are freed at the start of each round, so they must be null or owned on entry. The caller frees
// what remains, also after an error.
int32_t read_current(const upnp_xml_node *node, const char *name, uint32_t index, current_value *out) {
  for (uint32_t size : {ZR_DMSCP_VALUE_SIZE, ZR_DMSCP_VALUE_SIZE_LARGE}) {
    zr_lcx__free(out->text);
    zr_lcx__free(out->tag);
    out->tag = nullptr;
    out->text = static_cast<char *>(upnp_malloc_impl(size));
    if (!out->text) return UPNP_CLIENT_OUT_OF_MEMORY;
    out->text[0] = '\0';
    out->read = zr_lcx_get_property(node, name, nullptr, 1, index, -1, ZR_LCX_INFO_SERVER, size, out->text, nullptr,
                                    nullptr, &out->tag, &out->plain);
    if (out->read != UPNP_CLIENT_BUFFER_TOO_SMALL) break;
  }
  // A value that cannot be read counts as empty.
  if (out->read != UPNP_CLIENT_OK) out->text[0] = '\0';
  return UPNP_CLIENT_OK;
}

}  // namespace

// ---- Metadata ----

int32_t zr_dmscp_get_xml_metadata(uint32_t id, upnp_xml_node **node, int32_t *device_index) noexcept {
  zr_dmscp_log_entry(__func__);
  // Set before the checks, so that a caller sees -1 whenever no context was reached.
  if (device_index) *device_index = -1;
  if (!node) return UPNP_CLIENT_INVALID_PARAMETER;
  *node = nullptr;
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  zr_dmscp_level *level = zr_dmscp_last_level(context);
  if (!level) {
    upnp_log_err_impl(LOG_PLUGIN, "LCX: No level for context %u", static_cast<unsigned>(id));
    zr_dmscp_unlock_context(context);
    return ZR_DMSCP_INTERNAL_ERROR;
  }
  upnp_xml_node *entry = nullptr;
  // The node returned belongs to the level and is valid only under the lock. The caller therefore
  // gets a copy, which it has to release.
  int32_t rc = entry_of(context, level, &entry);
  if (rc == UPNP_CLIENT_OK) {
    *node = entry ? upnp_xml_copy_node(entry) : nullptr;
    if (!*node) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // Filled even when the entry could not be read, because the server is known by then.
  if (device_index) *device_index = context->server_index;
  zr_dmscp_unlock_context(context);
  return rc;
}

int32_t zr_dmscp_get_metadata(uint32_t id, uint32_t size, char *buffer) noexcept {
  zr_dmscp_log_entry(__func__);
  clear_text(size, buffer);
  if (!buffer || size == 0) return UPNP_CLIENT_INVALID_PARAMETER;
  upnp_xml_node *node = nullptr;
  int32_t rc = zr_dmscp_get_xml_metadata(id, &node, nullptr);
  if (rc != UPNP_CLIENT_OK) return rc;
  // Works on the private copy, so the context is not locked while the text is built. An empty text
  // is treated like a failed one.
  upnp_string *text = upnp_xml_tree_to_string_valid(node, false, true);
  upnp_xml_release(node);
  rc = text && text->data && *text->data ? upnp_client_store_string(text->data, size, buffer)
                                         : static_cast<int32_t>(UPNP_CLIENT_OUT_OF_MEMORY);
  upnp_string_free(text);
  return rc;
}

int32_t zr_dmscp_get_device_info(uint32_t id, uint32_t size, char *buffer) noexcept {
  zr_dmscp_log_entry(__func__);
  clear_text(size, buffer);
  if (!buffer || size == 0) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_DEVICE_GONE;
  upnp_xml_node *node = nullptr;
  (void)zr_dmscp_get_level_node(context, zr_dmscp_first_level(context), &node);
  // The server is locked after the context and released before it, the same order as in the icon
  // calls.
  zr_dmscp_server_ref ref = zr_dmscp_find_server(context->server_index);
  int32_t rc = UPNP_CLIENT_DEVICE_GONE;
  if (ref.server) {
    // The stored information is wrapped in one serverInfo element. A server without any still
    // gives the empty element, while a failed load returns its own error and leaves the buffer
    // empty.
    rc = zr_dmscp_load_device_info(ref.server);
    char *text = rc == UPNP_CLIENT_OK
                     ? upnp_string_format("<serverInfo>%s</serverInfo>",
                                          ref.server->device_info ? ref.server->device_info : "")
                     : nullptr;
    if (rc == UPNP_CLIENT_OK) rc = text ? upnp_client_store_string(text, size, buffer) : UPNP_CLIENT_OUT_OF_MEMORY;
    zr_lcx__free(text);
  }
  zr_dmscp_unlock_server(&ref);
  zr_dmscp_unlock_context(context);
  return rc;
}

int32_t zr_dmscp_extract_metadata(uint32_t id, const char *key, uint32_t index, uint32_t size,
                                  char *buffer) noexcept {
  // This call and the two after it differ only in the output they pass: a text buffer, a 32-bit
  // number or a 64-bit number. The value itself comes through zr_dmscp_property_accessor.
  zr_dmscp_log_entry(__func__);
  return zr_lcx_extract_metadata(id, zr_dmscp_property_accessor, key, index, size, buffer, nullptr, nullptr, nullptr,
                                 nullptr);
}

int32_t zr_dmscp_extract_metadata_int(uint32_t id, const char *key, uint32_t index, int32_t *out) noexcept {
  zr_dmscp_log_entry(__func__);
  return zr_lcx_extract_metadata(id, zr_dmscp_property_accessor, key, index, 0, nullptr, out, nullptr, nullptr,
                                 nullptr);
}

int32_t zr_dmscp_extract_metadata_uint64(uint32_t id, const char *key, uint32_t index, uint64_t *out) noexcept {
  zr_dmscp_log_entry(__func__);
  return zr_lcx_extract_metadata(id, zr_dmscp_property_accessor, key, index, 0, nullptr, nullptr, out, nullptr,
                                 nullptr);
}

int32_t zr_dmscp_property_accessor(zr_context id, const char *device_element, int32_t count, const char *name,
                                   const char *attribute, uint32_t index, uint32_t size, char *buffer,
                                   int32_t *out32, uint64_t *out64, char **name_out, int32_t *plain_out) noexcept {
  // Serves three questions: a device element from the server's description, the number of values
  // of a key when count is set, or one value of it. The last two look at the selected object first
  // and may then go on to the server.
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  upnp_xml_node *node = nullptr;
  int32_t rc;
  if (device_element) {
    // The server-list entry is the server's description.
    rc = zr_dmscp_get_level_node(context, zr_dmscp_first_level(context), &node);
    if (rc == UPNP_CLIENT_OK)
      rc = count ? zr_lcx_get_property_count(node, device_element, 0, -1, ZR_LCX_INFO_SERVER, size, buffer, out32,
                                             out64)
                 : zr_lcx_get_property(node, device_element, nullptr, 0, index, -1, ZR_LCX_INFO_SERVER, size, buffer,
                                       out32, out64, name_out, plain_out);
    zr_dmscp_unlock_context(context);
    return rc;
  }
  uint32_t counted = 0;
  rc = zr_dmscp_get_level_node(context, zr_dmscp_last_level(context), &node);
  if (rc == UPNP_CLIENT_OK) {
    if (count) {
      rc = zr_lcx_get_property_count(node, name, 1, -1, ZR_LCX_INFO_SERVER, size, buffer, out32, out64);
      // The count was written into whichever output the caller passed, so it is read back from
      // there to see whether it is zero.
      if (rc == UPNP_CLIENT_OK) counted = zr_lcx_getMetadataCount(size, buffer, out32, out64);
    } else {
      rc = zr_lcx_get_property(node, name, attribute, 1, index, -1, ZR_LCX_INFO_SERVER, size, buffer, out32, out64,
                               name_out, plain_out);
    }
  }
  // Remembered before the unlock, because the question to the server below runs without the
  // context's lock.
  const int32_t server_index = context->server_index;
  zr_dmscp_unlock_context(context);
  // A key the object lacks may be one of the server itself.
  const bool ask_server = count ? rc == UPNP_CLIENT_OK && counted == 0 : rc == UPNP_CLIENT_NOT_FOUND;
  // A key with an attribute refers to the object's element, so it is not tried on the server.
  if (attribute || server_index < 0 || !ask_server) return rc;
  // With a null node the server is named by its index instead.
  if (count) return zr_lcx_get_property_count(nullptr, name, 0, server_index, ZR_LCX_INFO_SERVER, size, buffer, out32,
                                              out64);
  return zr_lcx_get_property(nullptr, name, nullptr, 0, index, server_index, ZR_LCX_INFO_SERVER, size, buffer, out32,
                             out64, name_out, plain_out);
}

int32_t zr_dmscp_load_metadata(uint32_t id, zr_lcx_metadata_callback callback, uint32_t type, void *user) noexcept {
  zr_dmscp_log_entry(__func__);
  if (type != 1 && type != 2) return UPNP_CLIENT_INVALID_PARAMETER;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  // Type 1 reads the selected entry of the current level, type 2 the entry of the server list,
  // that is the server.
  zr_dmscp_level *level = type == 1 ? zr_dmscp_last_level(context) : zr_dmscp_first_level(context);
  if (!level) {
    zr_dmscp_unlock_context(context);
    return UPNP_CLIENT_INVALID_INDEX;
  }
  upnp_xml_node *node = nullptr;
  int32_t rc = zr_dmscp_get_level_node(context, level, &node);
  // The callback hears the pairs without the context's lock, so that it
  // may call the API again: it walks a copy.
  upnp_xml_node *copy = rc == UPNP_CLIENT_OK && node ? upnp_xml_copy_node(node) : nullptr;
  if (rc == UPNP_CLIENT_OK && !copy) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  zr_dmscp_unlock_context(context);
  if (rc == UPNP_CLIENT_OK) rc = zr_lcx_load_metadata(id, copy, callback, user);
  upnp_xml_release(copy);
  return rc;
}

// Compares the wanted value with the current one and sends an update only when they differ. The
// server is given both the old and the new element.
int32_t zr_dmscp_set_metadata(uint32_t id, const char *key, uint32_t index, const char *value) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!key || !*key) return UPNP_CLIENT_INVALID_PARAMETER;
  char *name = nullptr;
  char *attribute = nullptr;
  char *command = nullptr;
  int32_t rc = zr_lcx_split_metadatakey(key, &name, &attribute, &command);
  // Only a bare element name can be changed; keys that carry an attribute or a command are
  // refused.
  if (rc == UPNP_CLIENT_OK && (attribute || command || !name)) rc = UPNP_CLIENT_INVALID_PARAMETER;
  upnp_xml_node *node = nullptr;
  int32_t server_index = -1;
  // Supplies a private copy of the entry together with its server index, so nothing is locked
  // during the comparison and the request.
  if (rc == UPNP_CLIENT_OK) rc = zr_dmscp_get_xml_metadata(id, &node, &server_index);
  current_value current;
  if (rc == UPNP_CLIENT_OK) rc = read_current(node, name, index, &current);
  char *current_tag = nullptr;
  char *new_tag = nullptr;
  // Points into the copied node, which must therefore stay until the request is done.
  const char *object_id = node ? upnp_xml_find_attribute_value(node, "id") : nullptr;
  bool send = false;
  if (rc == UPNP_CLIENT_OK) {
    const bool new_empty = !value || !*value;
    // The reader's tag is the element's real name. For an element the object does not have yet,
    // the key's own name is used.
    const char *tag = current.tag && *current.tag ? current.tag : name;
    if (current.read == UPNP_CLIENT_OK && !current.plain) {
      // An attribute, or a value composed or converted from the element.
      rc = UPNP_CLIENT_INVALID_PARAMETER;
    } else if ((new_empty && !*current.text) || (value && std::strcmp(value, current.text) == 0)) {
      // Nothing to change: both are empty, or the texts are equal. Setting "Jazz" over "Jazz"
      // succeeds without a request.
      rc = UPNP_CLIENT_OK;
    } else if (!*tag) {
      rc = UPNP_CLIENT_INVALID_PARAMETER;
    } else if (!object_id) {
      rc = UPNP_CLIENT_NOT_FOUND;
    } else {
      // UpdateObject pairs old and new elements, and an empty side has a meaning. Going from
      // nothing to "Rock" sends an empty old part and adds the element; going from "Rock" to
      // nothing sends an empty new part and removes it.
      current_tag = *current.text ? tag_value(tag, current.text) : upnp_strdup_impl("");
      new_tag = new_empty ? upnp_strdup_impl("") : tag_value(tag, value);
      rc = current_tag && new_tag ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
      send = rc == UPNP_CLIENT_OK;
    }
  }
  if (send) {
    rc = upnp_control_update_object(server_index, object_id, current_tag, new_tag);
    // After a refused update the cache still matches the server and is kept.
    if (rc == UPNP_CLIENT_OK) drop_last_cache(id);
  }
  zr_lcx__free(current_tag);
  zr_lcx__free(new_tag);
  zr_lcx__free(current.text);
  zr_lcx__free(current.tag);
  upnp_xml_release(node);
  zr_lcx__free(name);
  zr_lcx__free(attribute);
  zr_lcx__free(command);
  return rc;
}

int32_t zr_dmscp_download(uint32_t id, void *user, const char *key_or_url, uint32_t index, uint32_t chunk_size,
                          zr_lcx_download_callback callback) noexcept {
  zr_dmscp_log_entry(__func__);
  // The key is resolved through the same accessor as in the extract calls.
  return zr_lcx_download(id, user, zr_dmscp_property_accessor, key_or_url, index, chunk_size, callback);
}

// ---- Delete ----

int32_t zr_dmscp_delete_object(uint32_t id) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  zr_dmscp_level *level = zr_dmscp_last_level(context);
  upnp_xml_node *node = nullptr;
  int32_t rc = level ? zr_dmscp_get_level_node(context, level, &node) : ZR_DMSCP_INTERNAL_ERROR;
  // The id belongs to the level's node, which can disappear once the context is unlocked, so it is
  // copied before the request.
  const char *object_id = rc == UPNP_CLIENT_OK && node ? upnp_xml_find_attribute_value(node, "id") : nullptr;
  if (rc == UPNP_CLIENT_OK && !object_id) rc = UPNP_CLIENT_NOT_FOUND;
  char *copy = object_id ? upnp_strdup_impl(object_id) : nullptr;
  if (object_id && !copy) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  // Read under the lock together with the id, so that both describe the same selection.
  const int32_t server_index = context->server_index;
  zr_dmscp_unlock_context(context);
  if (rc == UPNP_CLIENT_OK) {
    rc = upnp_control_destroy_object(server_index, copy);
    // The deleted object may still be in the cached page, so the page is dropped and the next read
    // fetches again.
    if (rc == UPNP_CLIENT_OK) drop_last_cache(id);
  }
  zr_lcx__free(copy);
  return rc;
}

// ---- Ioctl ----

int32_t zr_dmscp_ioctl(uint32_t id, const char *command, uint32_t size, char *buffer) noexcept {
  zr_dmscp_log_entry(__func__);
  void *context = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
  // Commands of this table are tried first. UPNP_CLIENT_NOT_FOUND passes the command on to the
  // general ioctl, also when a handler here returned it.
  const int32_t rc = zr_lcx_call_ioctl_handler(context, g_zr_dmscp_ioctl_cmds, command, size, buffer);
  if (rc != UPNP_CLIENT_NOT_FOUND) return rc;
  return zr_lcx_ioctl(context, command, size, buffer);
}

namespace {

int32_t handle_set_item_cache(void *context, const char *argument, size_t, char *) noexcept {
  // The first character must be a digit because strtoul would also accept blanks and a sign, and
  // would turn "-1" into a huge number.
  if (!argument || !std::isdigit(static_cast<unsigned char>(argument[0]))) return UPNP_CLIENT_INVALID_PARAMETER;
  const unsigned long parsed = std::strtoul(argument, nullptr, 10);
  // Where unsigned long has 64 bits, a plain cast would turn 4294967297 into 1 and let it pass the
  // range check. Capped at UINT32_MAX it stays large.
  const uint32_t n = parsed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(parsed);
  if (n < ZR_DMSCP_MIN_ITEM_CACHE || n > ZR_DMSCP_MAX_ITEM_CACHE) {
    upnp_log_err_impl(LOG_PLUGIN, "Number of requested items must be in range [1-%u] but is %u",
                      static_cast<unsigned>(ZR_DMSCP_MAX_ITEM_CACHE), static_cast<unsigned>(n));
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  // The word may follow the number anywhere in the argument. It changes the global size and needs
  // no context, so the id is not looked up.
  if (std::strstr(argument, "global")) {
    (void)zr_dmscp_set_global_item_cache(n);
    return UPNP_CLIENT_OK;
  }
  zr_dmscp_context *found = zr_dmscp_find_context(context_of(context));
  if (!found) return UPNP_CLIENT_INVALID_INDEX;
  found->item_cache_size = n;
  zr_dmscp_unlock_context(found);
  return UPNP_CLIENT_OK;
}

int32_t handle_get_item_cache(void *context, const char *argument, size_t size, char *output) noexcept {
  if (!output || size == 0) return UPNP_CLIENT_INVALID_PARAMETER;
  uint32_t n = 0;
  // A missing argument means the context's own size, as does a text without the word.
  if (argument && std::strstr(argument, "global")) {
    n = zr_dmscp_get_default_item_cache();
  } else {
    zr_dmscp_context *found = zr_dmscp_find_context(context_of(context));
    if (!found) return UPNP_CLIENT_INVALID_INDEX;
    n = found->item_cache_size;
    zr_dmscp_unlock_context(found);
  }
  // Sixteen characters hold the ten digits of the largest 32-bit number and the closing zero.
  char text[16];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(n));
  return upnp_client_store_string(text, size, output);
}

int32_t handle_get_upload_protocol_info(void *, const char *argument, size_t size, char *output) noexcept {
  if (!output || size == 0 || !argument || !*argument) return UPNP_CLIENT_INVALID_PARAMETER;
  // The type follows from the file extension in the argument alone; the file is not opened.
  const char *mime = HTTP_get_mime_type(nullptr, HTTP_get_extension(argument));
  if (!mime) return UPNP_CLIENT_NOT_FOUND;
  // A protocolInfo has four fields, of which only the third, the content format, is filled: for
  // image/jpeg the text is "*:*:image/jpeg:*".
  char *text = upnp_string_format("*:*:%s:*", mime);
  const int32_t rc = text ? upnp_client_store_string(text, size, output) : UPNP_CLIENT_OUT_OF_MEMORY;
  zr_lcx__free(text);
  return rc;
}

int32_t handle_enable_proxy(void *context, const char *, size_t, char *) noexcept {
  char *url = static_cast<char *>(upnp_malloc_impl(ZR_DMSCP_PROXY_URL_SIZE));
  if (!url) {
    upnp_log_err_impl(LOG_PLUGIN, "DMSCP_IOCTL_ENABLE_PROXY: Failed to allocate URL buffer of %u bytes",
                      static_cast<unsigned>(ZR_DMSCP_PROXY_URL_SIZE));
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // Takes the base URL of the context's server through the normal metadata path, so a missing
  // context or key is reported before the proxy is touched.
  int32_t rc = zr_dmscp_extract_metadata(context_of(context), "baseURL", 0, ZR_DMSCP_PROXY_URL_SIZE, url);
  // The call takes no context: the base set here replaces the earlier one for the whole control
  // point, whichever context asked for it.
  if (rc == UPNP_CLIENT_OK) rc = upnp_cp_set_proxy_base(url);
  zr_lcx__free(url);
  return rc;
}

// The null base switches the proxy off, and the context is ignored because the setting is shared.
int32_t handle_disable_proxy(void *, const char *, size_t, char *) noexcept { return upnp_cp_set_proxy_base(nullptr); }

}  // namespace
