/*
 * Turns the place a context stands on into one line of text and brings a context back to such a
 * place. Writing walks the level stack from the server list downwards, adds five parts for each
 * level below it and closes with the number of levels. Restoring finds the server, browses the
 * object and only then cuts and rebuilds the stack, so that a failed browse leaves the old place
 * standing. The context stays locked during the whole call, but the restore gives up the server,
 * which must be locked again before a second attempt.
 */
#include "zr_dmscp_bookmark.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "upnp_client_list.h"
#include "upnp_client_util.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_xml.h"

const zr_dmscp_container_row zr_dmscp_sony_containers[8] = {
    {"3", "PhotoRoot"},  {"2", "VideoRoot"}, {"8", "AllVideos"},         {"9", "AllVideoGenres"},
    {"15", "AllVideoFolders"}, {"B", "AllPhotos"}, {"C", "AllPhotoCalendars"}, {"D", "AllPhotoAlbums"},
};

// Serves also when the device information could not be loaded, since has_sony_info then answers
// false.
const zr_dmscp_container_row zr_dmscp_generic_containers[7] = {
    {"1", "0\\Music\\"},          {"3", "0\\Photo\\"},          {"2", "0\\Movie\\"},
    {"8", "0\\AllMovie\\"},       {"F", "0\\MusicPlaylists\\"}, {"12", "0\\VideoPlaylists\\"},
    {"11", "0\\PhotoPlaylists\\"},
};

// Neither "4" nor "B" has a row in the generic table, so these rows are reached with the error
// that the id gave as written.
const zr_dmscp_container_row zr_dmscp_fallback_containers[2] = {
    {"4", "0\\Music\\"},
    {"B", "0\\Photo\\"},
};

namespace {

char *copy_text(const std::string &text) { return upnp_strdup_impl(text.c_str()); }

// Compares whole ids, so "1" does not match the rows "11" or "12". A null id, or one without a
// row, gives null.
const char *find_row(const zr_dmscp_container_row *rows, size_t count, const char *symbolic_id) {
  for (size_t i = 0; symbolic_id && i < count; ++i)
    if (std::strcmp(rows[i].symbolic_id, symbolic_id) == 0) return rows[i].object_id;
  return nullptr;
}

// Shows the context at the server list with server selected (steps shared
// by a departing server, the server form and a pending removal). The
// server is not released here.
void show_at_server_list(zr_dmscp_context *context, zr_dmscp_server *server) {
  zr_dmscp_cut_to_server_list(context);
  zr_dmscp_level *first = zr_dmscp_first_level(context);
  if (!first) return;
  if (zr_dmscp_is_departing(server)) {
    // The user's index is saved only when the list is not yet at the departing position. Otherwise
    // a second call would overwrite the saved index with the marker itself.
    if (first->current_index != ZR_DMSCP_DEPARTING_POSITION) context->saved_position = first->current_index;
    first->current_index = ZR_DMSCP_DEPARTING_POSITION;
  } else {
    const int32_t position = zr_dmscp_server_position(server);
    // A negative position means that the server has no place in the list; the old index then
    // stays.
    if (position >= 0) first->current_index = static_cast<uint32_t>(position);
  }
  // The cached page describes the server selected before, so it is replaced only when the server
  // changes.
  if (context->server_index != server->device_index) {
    zr_dmscp_level_drop_cache(first);
    context->server_index = server->device_index;
    context->update_id = server->system_update_id;
    // The level gets its own copy because the description belongs to the server record. The page
    // then holds one entry, the selected one, hence page_start equals the index, and current_node
    // points into the page rather than owning anything.
    upnp_xml_node *copy = server->description ? upnp_xml_copy_tree(server->description) : nullptr;
    if (copy) {
      first->page = copy;
      first->page_start = first->current_index;
      first->current_node = copy;
    }
  }
}

// The index and object id of the last level group of a temporary bookmark:
// separating commas counted from the end of the groups. 0 or 2.
int32_t read_temporary_groups(const char *groups, uint32_t *index, char **object_id) {
  // For "0,1,Music,5,,3,1,Jazz,64,,|3" there are ten commas. The last index starts after commas[4]
  // and is 3; the last id lies between commas[7] and commas[8] and is 64.
  std::vector<const char *> commas;
  for (const char *p = groups;;) {
    const char *end = zr_lcx_bookmarkPartEnd(p);
    if (!*end) break;
    commas.push_back(end);
    p = end + 1;
  }
  const size_t n = commas.size();
  // One group and the closing count are separated by exactly five commas, so fewer cannot hold a
  // complete level.
  if (n < 5) return UPNP_CLIENT_INVALID_PARAMETER;
  const char *index_text = n == 5 ? groups : commas[n - 6] + 1;
  // An empty or non-numeric index is refused here instead of being converted to some number.
  if (*index_text < '0' || *index_text > '9') return UPNP_CLIENT_INVALID_PARAMETER;
  *index = upnp_atoui(index_text);
  const char *id_from = commas[n - 3] + 1;
  // The stored part is still escaped, while the id is compared and browsed in its plain form. The
  // caller frees the new text.
  const std::string id = zr_lcx_unescapeBookmarkSpan(id_from, commas[n - 2], true);
  if (id.empty()) return UPNP_CLIENT_INVALID_PARAMETER;
  *object_id = copy_text(id);
  return *object_id ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
}

// Pushes the levels of the groups text; the number of levels expected
// (0 when the tail is missing).
uint32_t push_groups(zr_dmscp_context *context, const char *groups) {
  const char *cursor = groups;
  while (cursor && *cursor) {
    if (*cursor == '|') return upnp_atoui(cursor + 1);
    // Each call moves the cursor past one part, so these five reads must keep the order in which
    // zr_dmscp_write_bookmark adds them.
    const uint32_t index = zr_lcx_getNextBookmarkUInt(&cursor);
    const uint32_t mode = zr_lcx_getNextBookmarkUInt(&cursor);
    char *title = zr_lcx_getNextBookmarkPart(&cursor);
    char *object_id = zr_lcx_getNextBookmarkPart(&cursor);
    char *criteria = zr_lcx_getNextBookmarkPart(&cursor);
    // A missing title or id gives no level. The 0 returned for it makes the caller discard the
    // levels pushed so far.
    zr_dmscp_level *level = title && object_id ? zr_dmscp_level_new(mode, title, object_id) : nullptr;
    zr_lcx__free(title);
    zr_lcx__free(object_id);
    if (!level) {
      zr_lcx__free(criteria);
      return 0;
    }
    level->current_index = index;
    // The level takes over the criteria text, unlike the title and id, which are freed above.
    level->search_criteria = criteria;
    if (zr_dmscp_push_level(context, level) != UPNP_CLIENT_OK) return 0;
  }
  return 0;
}

// Runs the search for the first sub-container holding a plain item below
// the container on top of the stack.
int32_t search_sub_container(zr_dmscp_context *context) {
  zr_dmscp_level *top = zr_dmscp_last_level(context);
  uint32_t count = 0;
  int32_t rc = zr_dmscp_count_level(context, top, &count);
  if (rc != UPNP_CLIENT_OK) return rc;
  for (uint32_t i = 0; i < count && !zr_lcx_is_terminating(); ++i) {
    // The index stays on the child being tried, so on success the upper level already selects the
    // container that was entered. The node is cleared because it still belongs to the previous
    // index.
    top->current_index = i;
    top->current_node = nullptr;
    upnp_xml_node *entry = nullptr;
    rc = zr_dmscp_get_level_node(context, top, &entry);
    if (rc != UPNP_CLIENT_OK) continue;
    rc = UPNP_CLIENT_OK;
    const char *id = upnp_xml_find_attribute_value(entry, "id");
    const char *title = upnp_xml_find_tag_value(entry->child, "dc:title");
    // An entry that is not a container, or has no id or title, cannot become a level and is passed
    // over.
    if (!entry->name || std::strcmp(entry->name, "container") != 0 || !id || !title) continue;
    zr_dmscp_level *level = zr_dmscp_level_new(ZR_DMSCP_MODE_BROWSE, title, id);
    if (!level) continue;
    const char *child_count = upnp_xml_find_attribute_value(entry, "childCount");
    if (child_count) level->child_count = upnp_atoui(child_count);
    level->sort_option = context->sort_option ? upnp_strdup_impl(context->sort_option) : nullptr;
    level->update_id_at_load = context->update_id;
    if (zr_dmscp_push_level(context, level) != UPNP_CLIENT_OK) continue;
    upnp_xml_node *first = nullptr;
    rc = zr_dmscp_get_level_node(context, level, &first);
    // In ContentDirectory a refID marks an item that refers to another one, so only an item
    // without it counts. The context then stays inside this container.
    if (rc == UPNP_CLIENT_OK && first->name && std::strcmp(first->name, "item") == 0 &&
        !upnp_xml_find_attribute_value(first, "refID"))
      return UPNP_CLIENT_OK;
    // A rejected container must leave the stack, because the next round pushes its candidate on
    // the same parent.
    zr_dmscp_pop_level(context);
  }
  return rc;
}

// Loads the device information on first need. The comparison ends after "Sony", so longer
// manufacturer names that begin with it match too.
bool has_sony_info(zr_dmscp_server *server) {
  if (!server->device_info) (void)zr_dmscp_load_device_info(server);
  return server->device_info && std::strstr(server->device_info, "<manufacturer>Sony");
}

// The well-known containers of a "." bookmark whose own id failed with
// rc; the server is locked (or departing) on entry and released on return.
int32_t go_well_known(zr_dmscp_context *context, zr_dmscp_server_ref *ref, const char *object_id, int32_t rc) {
  // Up to two more ids are tried: the row of the table that suits the server and, for other makes
  // than Sony, the fallback row.
  const bool sony = has_sony_info(ref->server);
  const char *mapped = sony ? find_row(zr_dmscp_sony_containers, std::size(zr_dmscp_sony_containers), object_id)
                            : find_row(zr_dmscp_generic_containers, std::size(zr_dmscp_generic_containers), object_id);
  zr_dmscp_server *server = ref->server;
  if (mapped) {
    rc = zr_dmscp_restore_position(ref, mapped, 1, nullptr, context);
    ref->server = server;
  }
  // ContentDirectory uses 701 for an unknown object and 710 for an unknown container. With other
  // errors a different id would not help, so the fallback is left out.
  const char *fallback =
      sony ? nullptr : find_row(zr_dmscp_fallback_containers, std::size(zr_dmscp_fallback_containers), object_id);
  if (!fallback || (rc != 701 && rc != 710)) {
    zr_dmscp_unlock_server(ref);
    return rc;
  }
  // When the server cannot be locked again, the error of the earlier attempt is the result.
  if (!zr_dmscp_relock_server(ref)) return rc;
  rc = zr_dmscp_restore_position(ref, fallback, 1, nullptr, context);
  if (rc != UPNP_CLIENT_OK) return rc;
  return search_sub_container(context);
}

// The common opening of the bookmark calls.
int32_t open_context(uint32_t id, zr_dmscp_context **context) {
  // On success the context comes back locked, and the caller has to unlock it on each path out.
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  *context = zr_dmscp_find_context(id);
  return *context ? UPNP_CLIENT_OK : UPNP_CLIENT_INVALID_INDEX;
}

int32_t get_bookmark(uint32_t id, size_t size, char *buffer, int32_t permanent) {
  if (!buffer || size == 0) return UPNP_CLIENT_INVALID_PARAMETER;
  // Emptied before the context is looked up, so that the caller finds an empty text after an
  // error.
  buffer[0] = '\0';
  zr_dmscp_context *context = nullptr;
  int32_t rc = open_context(id, &context);
  if (rc != UPNP_CLIENT_OK) return rc;
  rc = zr_dmscp_write_bookmark(context, nullptr, 0, permanent, size, buffer);
  zr_dmscp_unlock_context(context);
  return rc;
}

}  // namespace

// ---- API ----

int32_t zr_dmscp_get_bookmark(uint32_t context, size_t size, char *buffer) noexcept {
  zr_dmscp_log_entry(__func__);
  return get_bookmark(context, size, buffer, 1);
}

int32_t zr_dmscp_get_temp_bookmark(uint32_t context, size_t size, char *buffer) noexcept {
  zr_dmscp_log_entry(__func__);
  // The 0 writes "-" in place of the object id. This needs no fetch of the entry, but the bookmark
  // then relies on the stored index still meaning the same entry.
  return get_bookmark(context, size, buffer, 0);
}

// Splits the text, finds the server and lets zr_dmscp_restore_position do the work. Only after a
// failure there does it look further: a server waiting for removal is shown in the list and counts
// as success, and a "." bookmark without level groups goes through the container tables.
int32_t zr_dmscp_go_bookmark(uint32_t id, const char *bookmark) noexcept {
  zr_dmscp_log_entry(__func__);
  zr_dmscp_context *context = nullptr;
  int32_t rc = open_context(id, &context);
  if (rc != UPNP_CLIENT_OK) return rc;
  char *UDN = nullptr;
  char *object_id = nullptr;
  char *rest = nullptr;
  if (!zr_lcx_resolveBookmark(bookmark, &UDN, &object_id, &rest)) {
    zr_dmscp_unlock_context(context);
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  const bool selected = std::strcmp(UDN, ".") == 0;
  zr_dmscp_server_ref ref =
      selected ? zr_dmscp_find_server(context->server_index) : zr_dmscp_find_server_by_udn(UDN);
  if (!ref.server) {
    rc = UPNP_CLIENT_DEVICE_GONE;
  } else {
    zr_dmscp_server *server = ref.server;
    rc = zr_dmscp_restore_position(&ref, object_id, selected ? 1 : 0, rest, context);
    // The restore has released the reference, so the server is entered again for the relock below.
    ref.server = server;
    if (rc != UPNP_CLIENT_OK && zr_dmscp_relock_server(&ref)) {
      if (server->removal_pending) {
        show_at_server_list(context, server);
        zr_dmscp_unlock_server(&ref);
        rc = UPNP_CLIENT_OK;
      } else if (selected && !rest) {
        rc = go_well_known(context, &ref, object_id, rc);
      } else {
        zr_dmscp_unlock_server(&ref);
      }
    }
  }
  zr_lcx__free(UDN);
  zr_lcx__free(object_id);
  zr_lcx__free(rest);
  zr_dmscp_unlock_context(context);
  return rc;
}

// ---- Writing ----

int32_t zr_dmscp_write_bookmark(zr_dmscp_context *context, const char *UDN, int32_t UDN_escaped, int32_t permanent,
                                size_t size, char *buffer) noexcept {
  zr_dmscp_level *last = zr_dmscp_last_level(context);
  if (!context || !last || !buffer || size == 0) return ZR_DMSCP_INTERNAL_ERROR;
  buffer[0] = '\0';
  const bool at_list = last->mode == ZR_DMSCP_MODE_SERVER_LIST;
  // At the server list the result is "UDN,0" whichever form was asked for, and the entry is
  // fetched in both cases.
  if (at_list) permanent = 1;
  upnp_xml_node *node = nullptr;
  if (permanent) {
    const int32_t rc = zr_dmscp_get_level_node(context, last, &node);
    if (rc != UPNP_CLIENT_OK) return rc;
  }
  char *udn_text = nullptr;
  if (UDN) {
    // An escaped UDN is only copied, since escaping it twice would change it. Both ways give a new
    // text that is freed below.
    udn_text = UDN_escaped ? upnp_strdup_impl(UDN) : zr_lcx_escapeBookmarkPart(UDN, 1);
    if (!udn_text) return UPNP_CLIENT_OUT_OF_MEMORY;
  } else {
    zr_dmscp_server_ref ref = zr_dmscp_find_server(context->server_index);
    if (!ref.server) return UPNP_CLIENT_DEVICE_GONE;
    int32_t rc = UPNP_CLIENT_OK;
    if (!ref.server->UDN) {
      rc = ZR_DMSCP_INTERNAL_ERROR;
    } else {
      // Copied while the server is locked, because the UDN belongs to its record.
      udn_text = zr_lcx_escapeBookmarkPart(ref.server->UDN, 1);
      if (!udn_text) rc = UPNP_CLIENT_OUT_OF_MEMORY;
    }
    zr_dmscp_unlock_server(&ref);
    if (rc != UPNP_CLIENT_OK) return rc;
  }
  if (!*udn_text) {
    zr_lcx__free(udn_text);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  std::string text;
  bool built = true;
  if (at_list) {
    text = std::string(udn_text) + ",0";
  } else {
    const char *object = permanent ? upnp_xml_find_attribute_value(node, "id") : "-";
    // An entry without an id leaves the text empty; the call then returns 0 with an empty buffer.
    if (object && *object) {
      char *part = zr_lcx_escapeBookmarkPart(object, 1);
      built = part != nullptr;
      if (part) text = std::string(udn_text) + "," + part;
      zr_lcx__free(part);
      int32_t levels = 0;
      // With UDN U, object 64 and one level below the server list (index 3, mode 1, title Jazz, id
      // 7, no criteria) the text becomes "U,64,3,1,Jazz,7,,|2".
      for (zr_dmscp_level *level = zr_dmscp_first_level(context); level && built;
           level = static_cast<zr_dmscp_level *>(upnp_client_list_get_next_item(context->levels, level, 0))) {
        // Counted before the server list is skipped, because the reader compares this number with
        // its whole stack, server list included.
        ++levels;
        if (level->mode == ZR_DMSCP_MODE_SERVER_LIST) continue;
        char *title = zr_lcx_escapeBookmarkPart(level->title ? level->title : "", 1);
        char *id = zr_lcx_escapeBookmarkPart(level->object_id ? level->object_id : "", 1);
        char *criteria = zr_lcx_escapeBookmarkPart(level->search_criteria ? level->search_criteria : "", 1);
        // One failed escape ends the loop, and the text begun is thrown away rather than stored
        // with a level missing.
        built = title && id && criteria;
        if (built)
          text += "," + std::to_string(level->current_index) + "," + std::to_string(level->mode) + "," + title + "," +
                  id + "," + criteria;
        zr_lcx__free(title);
        zr_lcx__free(id);
        zr_lcx__free(criteria);
      }
      text += ",|" + std::to_string(levels);
    }
  }
  zr_lcx__free(udn_text);
  if (!built) return UPNP_CLIENT_OUT_OF_MEMORY;
  if (text.empty()) return UPNP_CLIENT_OK;
  return upnp_client_store_string(text.c_str(), size, buffer);
}

int32_t zr_dmscp_write_object_bookmark(int32_t device_index, const char *UDN, int32_t UDN_escaped,
                                       const char *object_id, int32_t object_escaped, size_t size,
                                       char *buffer) noexcept {
  if (!buffer || size == 0 || !object_id || !*object_id) return ZR_DMSCP_INTERNAL_ERROR;
  char *udn_text = nullptr;
  if (UDN) {
    udn_text = UDN_escaped ? upnp_strdup_impl(UDN) : zr_lcx_escapeBookmarkPart(UDN, 1);
  } else {
    zr_dmscp_server_ref ref = zr_dmscp_find_server(device_index);
    if (ref.server && ref.server->UDN) udn_text = zr_lcx_escapeBookmarkPart(ref.server->UDN, 1);
    zr_dmscp_unlock_server(&ref);
  }
  char *object = object_escaped ? upnp_strdup_impl(object_id) : zr_lcx_escapeBookmarkPart(object_id, 0);
  // Replaced only when both parts exist, so a server that is not found gives this result as well.
  int32_t rc = UPNP_CLIENT_OUT_OF_MEMORY;
  if (udn_text && *udn_text && object) rc = upnp_client_store_string((std::string(udn_text) + "," + object).c_str(), size, buffer);
  zr_lcx__free(udn_text);
  zr_lcx__free(object);
  return rc;
}

// ---- Restoring ----

int32_t zr_dmscp_restore_position(zr_dmscp_server_ref *ref, const char *object_id, int32_t symbolic,
                                  const char *groups, zr_dmscp_context *context) noexcept {
  if (!ref || !ref->server || !context) {
    zr_dmscp_unlock_server(ref);
    return ZR_DMSCP_INTERNAL_ERROR;
  }
  zr_dmscp_server *server = ref->server;
  if (zr_dmscp_is_departing(server)) {
    show_at_server_list(context, server);
    zr_dmscp_unlock_server(ref);
    return UPNP_CLIENT_OK;
  }
  if (!object_id) {
    zr_dmscp_unlock_server(ref);
    return UPNP_CLIENT_DEVICE_GONE;
  }
  // Without groups, "0" after a real UDN means the server itself and leads to the server list.
  // After "." the same "0" is browsed as an object. Setting symbolic makes a container open
  // instead of being selected in its parent.
  if (!groups) {
    if (!symbolic && std::strcmp(object_id, "0") == 0) {
      show_at_server_list(context, server);
      zr_dmscp_unlock_server(ref);
      return UPNP_CLIENT_OK;
    }
    symbolic = 1;
  }
  char *command = nullptr;
  if (std::strcmp(object_id, "-") == 0) {
    uint32_t index = 0;
    char *last_id = nullptr;
    // The "-" names no object by itself, so without level groups there is nothing to look for.
    int32_t rc = groups ? read_temporary_groups(groups, &index, &last_id) : UPNP_CLIENT_INVALID_PARAMETER;
    if (rc != UPNP_CLIENT_OK) {
      zr_dmscp_unlock_server(ref);
      return rc;
    }
    zr_dmscp_level *last = zr_dmscp_last_level(context);
    // Needs the same server too, since two servers may use the same id.
    if (last && last->object_id && std::strcmp(last->object_id, last_id) == 0 &&
        context->server_index == server->device_index) {
      // The container already shown: only the selection moves.
      zr_dmscp_unlock_server(ref);
      zr_lcx__free(last_id);
      uint32_t count = 0;
      rc = zr_dmscp_count_level(context, last, &count);
      if (rc != UPNP_CLIENT_OK) return rc;
      // The container may have shrunk since the bookmark was written; an index past its end leaves
      // the selection unchanged.
      if (index >= count) return UPNP_CLIENT_NOT_FOUND;
      last->current_index = index;
      last->current_node = nullptr;
      return UPNP_CLIENT_OK;
    }
    // Asks for one child at the stored index, so the object found is whatever stands at that
    // position now.
    command = zr_dmscp_browse_command(server->device_index, last_id, "BrowseDirectChildren", "*", "", index, 1,
                                      ZR_DMSCP_THUMBNAIL_ELEMENTS);
    zr_lcx__free(last_id);
  } else {
    command = zr_dmscp_browse_command(server->device_index, object_id, "BrowseMetadata", "*", "", 0, 1,
                                      ZR_DMSCP_THUMBNAIL_ELEMENTS);
  }
  upnp_xml_node *object = nullptr;
  uint32_t total = 0;
  int32_t rc = zr_lcx_read_browse_result(command, &object, 0, &total);
  if (rc != UPNP_CLIENT_OK) {
    upnp_xml_release(object);
    zr_dmscp_unlock_server(ref);
    return rc;
  }
  // Only the first node is the object.
  upnp_xml_release(object->next);
  object->next = nullptr;
  const bool container = object->name && std::strcmp(object->name, "container") == 0;
  // A symbolic container becomes the level itself. In the other cases the parent becomes the level
  // and the object its selected entry.
  const bool itself = container && symbolic;
  const char *level_id = nullptr;
  char *title = nullptr;
  if (itself) {
    level_id = upnp_xml_find_attribute_value(object, "id");
    const char *t = upnp_xml_find_tag_value(object->child, "dc:title");
    title = t ? upnp_strdup_impl(t) : nullptr;
  } else {
    level_id = upnp_xml_find_attribute_value(object, "parentID");
    if (!level_id) rc = UPNP_CLIENT_BAD_RESPONSE;
    if (rc == UPNP_CLIENT_OK) rc = zr_dmscp_get_object_title(server->device_index, level_id, &title);
  }
  if (rc == UPNP_CLIENT_OK && (!level_id || !title)) rc = UPNP_CLIENT_BAD_RESPONSE;
  if (rc != UPNP_CLIENT_OK) {
    zr_lcx__free(title);
    upnp_xml_release(object);
    zr_dmscp_unlock_server(ref);
    return rc;
  }
  const int32_t position = zr_dmscp_server_position(server);
  // Everything that can fail on the server's side is done by now, so the old levels may go.
  zr_dmscp_cut_to_server_list(context);
  bool detached = !groups;
  if (groups) {
    // The tail counts the server list: two groups must end in "|3" and leave three levels on the
    // stack.
    const uint32_t expected = push_groups(context, groups);
    const uint32_t found = static_cast<uint32_t>(zr_dmscp_level_count(context));
    if (expected == 0 || expected != found) {
      // A partly restored path is dropped as a whole, and the object is shown on a detached level
      // instead.
      zr_dmscp_cut_to_server_list(context);
      upnp_log_problem_impl(LOG_PLUGIN, "LCX: Cannot recover bookmark levels, expected %u levels, restored: %u",
                            static_cast<unsigned>(expected), static_cast<unsigned>(found));
      detached = true;
    } else if (itself) {
      // The groups lead only as far as the parent here, so the container is pushed on top of them.
      zr_dmscp_level *level = zr_dmscp_level_new(ZR_DMSCP_MODE_BROWSE, title, level_id);
      rc = level ? zr_dmscp_push_level(context, level) : UPNP_CLIENT_OUT_OF_MEMORY;
    }
  }
  if (detached) {
    zr_dmscp_level *level = zr_dmscp_level_new(ZR_DMSCP_MODE_DETACHED, title, level_id);
    // The level takes over the object as its page, and clearing the pointer keeps the release at
    // the end from freeing it. A container opened itself is no entry of its own level, so it is
    // not used as a page.
    if (level && !itself) {
      level->page = object;
      level->current_node = object;
      object = nullptr;
    }
    rc = level ? zr_dmscp_push_level(context, level) : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  zr_dmscp_level *first = zr_dmscp_first_level(context);
  if (first && position >= 0) first->current_index = static_cast<uint32_t>(position);
  // A page cached for another server must not survive the change of server_index.
  if (first && context->server_index != server->device_index) {
    zr_dmscp_level_drop_cache(first);
    context->server_index = server->device_index;
  }
  zr_lcx__free(title);
  zr_dmscp_unlock_server(ref);
  // Released last because level_id points into this node.
  upnp_xml_release(object);
  return rc;
}
