/*
 * Serves three fixed containers of catalogue items through a table of open, render and close
 * functions. Opening runs a query and keeps the matching record numbers as a snapshot; rendering
 * reads one item afresh by its index in that snapshot and passes it to the installed renderer or
 * the default one; closing frees the snapshot. The renderer pointer is the only state shared
 * between requests.
 */
#include "upnp_database_catalogue.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "upnp_cms.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// The containers the ConnectionManager asks for, by the class of their
// items. A scan of the Item table per request: only the few client profiles
// that want an exact list ask for it.
struct media_container {
  const char *name;
  const char *statement;
};

// The trailing % also takes in subclasses such as object.item.audioItem.musicTrack. Each statement
// selects the record number alone, and the ordering makes a child's index follow rising record
// numbers.
constexpr media_container k_containers[] = {
    {"music/all", "SELECT item_id FROM Item WHERE class LIKE 'object.item.audioItem%' ORDER BY item_id;"},
    {"picture/all", "SELECT item_id FROM Item WHERE class LIKE 'object.item.imageItem%' ORDER BY item_id;"},
    {"video/all", "SELECT item_id FROM Item WHERE class LIKE 'object.item.videoItem%' ORDER BY item_id;"},
};

// Null stands for default_renderer.
std::atomic<upnp_database_catalogue_renderer> g_renderer{nullptr};

// An escaped copy of a property for an attribute value, "" when absent.
char *attribute(const db_object *item, int id) {
  const char *value = db_object_get_prop(item, id);
  return upnp_xml_escape_cond(value ? value : "", false);
}

// Attribute values are escaped once for their own element, then the whole element again as text,
// so its opening "<item" leaves here as "&lt;item".
upnp_string *default_renderer(const db_object *item, HTTP_request *) {
  char *id = attribute(item, DB_PROP_ID);
  char *mime = attribute(item, DB_PROP_MIME_TYPE);
  char *profile = attribute(item, DB_PROP_DLNA_PN);
  const char *protocol = db_object_get_prop(item, DB_PROP_PROTOCOL);
  upnp_string *didl = nullptr;
  if (id && mime && profile) {
    // A res element needs both MIME type and profile: audio/mpeg with MP3 from disk gives
    // "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", where 01 announces byte seek. A
    // missing or empty one leaves a bare item.
    if (*mime && *profile)
      didl = upnp_string_sprintf(nullptr,
                                 "<item id=\"%s\"><res protocolInfo=\"http-get:*:%s:DLNA.ORG_PN=%s;DLNA.ORG_OP=%s\"/>"
                                 "</item>",
                                 id, mime, profile, protocol && strcmp(protocol, g_strSourceDisk) == 0 ? "01" : "00");
    else
      didl = upnp_string_sprintf(nullptr, "<item id=\"%s\"/>", id);
  }
  for (char *text : {id, mime, profile})
    if (text) upnp_free_impl(text);
  if (!didl) return nullptr;
  char *escaped = upnp_xml_escape_cond(didl->data, false);
  upnp_string_free(didl);
  if (!escaped) return nullptr;
  upnp_string *result = upnp_string_create(escaped, 0);
  upnp_free_impl(escaped);
  return result;
}

// The returned set belongs to the caller until close_container; child_count is written only on
// success. An unknown name gives null.
void *open_container(const char *name, HTTP_request *, uint32_t *child_count) {
  if (!name || !child_count) return nullptr;
  for (const media_container &container : k_containers) {
    if (strcmp(container.name, name) != 0) continue;
    auto *ids = static_cast<Set *>(upnp_calloc_impl(1, sizeof(Set)));
    upnp_string *sql = upnp_string_create(container.statement, 0);
    if (!ids || !sql || dbx_query2(&sql, ids) != 0) {
      upnp_string_free(sql);
      if (ids) {
        dbx_set_free(ids);
        upnp_free_impl(ids);
      }
      return nullptr;
    }
    *child_count = static_cast<uint32_t>(ids->count);
    return ids;
  }
  return nullptr;
}

upnp_string *render_child(void *container, uint32_t index, HTTP_request *request) {
  const Set *ids = static_cast<const Set *>(container);
  // Null marks an index past the end, unlike the empty string for a deleted item.
  if (!ids || index >= static_cast<uint32_t>(ids->count)) return nullptr;
  db_object *item = upnp_database_item_get_by_record(ids->items[index]);
  // An item deleted since the container was opened adds nothing but does
  // not end the walk.
  if (!item) return upnp_string_create("", 0);
  // Loaded once, so the null test and the call see the same pointer even if another renderer is
  // installed meanwhile.
  upnp_database_catalogue_renderer renderer = g_renderer.load();
  upnp_string *didl = (renderer ? renderer : default_renderer)(item, request);
  db_object_release(item);
  return didl;
}

// Releases the set's contents before the set itself, which open_container allocated separately.
void close_container(void *container) {
  Set *ids = static_cast<Set *>(container);
  if (!ids) return;
  dbx_set_free(ids);
  upnp_free_impl(ids);
}

// The initialisers are positional and must keep the order of the struct's members.
const upnp_cms_catalogue k_catalogue = {open_container, render_child, close_container};

}  // namespace

const upnp_cms_catalogue *upnp_database_catalogue() noexcept { return &k_catalogue; }

void upnp_database_catalogue_set_renderer(upnp_database_catalogue_renderer renderer) noexcept {
  g_renderer.store(renderer);
}
