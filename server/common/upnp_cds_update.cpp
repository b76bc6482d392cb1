/*
 * Checks an update request, picks the stored object by the form of its id, and routes the change
 * three ways: a playlist container is renamed, a playlist entry is moved, and any other property
 * is merged into the item's row. The rename and the move go through the playlist functions, while
 * the plain path hands a changed copy to the item write path, which compares it with the stored
 * row and refreshes the views. Each failure returns as a UPnP error code.
 */
#include "upnp_cds_update.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "db_object.h"
#include "db_owned.h"
#include "dbx_item.h"
#include "dbx_playlist.h"
#include "kvs_views.h"
#include "upnp_client_db.h"
#include "upnp_database_items.h"
#include "upnp_database_playlists.h"
#include "upnp_error.h"
#include "upnp_mem.h"

namespace {

bool is_item_id(const char *id) { return strchr(id, 'I') || strchr(id, 'R'); }

// The database is renamed first, so a refusal there leaves the views as they were.
int rename_playlist(db_object *container, int32_t playlist, const char *title) {
  if (upnp_database_playlist_rename(playlist, title) != 0) return UPNP_ERROR_ACTION_FAILED;
  db_object_ptr renamed(db_object_copy(container));
  if (!renamed) return UPNP_ERROR_ACTION_FAILED;
  // The setter may return a new list head, so ownership is released into the call and taken back
  // from its result.
  renamed.reset(db_object_set_prop(renamed.release(), DB_PROP_DC_TITLE, upnp_strdup_impl(title ? title : ""), 0));
  // The removal gets the untouched object with the old title; the copy with the new title is added
  // afterwards.
  views_remove_object(container);
  views_add_or_update_object(renamed.get(), nullptr);
  if (db_object_get_numprop(container, DB_PROP_QH_USER_GENERATED_PLAYLIST, 0) == 1 &&
      upnp_playlist_save_user_generated(playlist) != 0)
    return UPNP_ERROR_ACTION_FAILED;
  return 0;
}

// Moves a playlist entry; 1 when the object is no entry of a playlist, so
// that the change goes on as a plain one.
int move_track(const char *view, const char *id, const char *new_value, int *result) {
  db_object_ptr entry(views_read_object(view, id));
  // The text before the first 'R' is the id of the containing playlist: "0$5R12" gives "0$5".
  const char *r = strchr(id, 'R');
  if (!entry || !r) return 1;
  std::string_view container_id(id, static_cast<size_t>(r - id));
  std::string parent(container_id);
  db_object_ptr container(views_read_object(view, parent.c_str()));
  int32_t playlist = db_object_get_numprop(container.get(), DB_PROP_QH_PLAYLIST_CONTAINER_ID, 0);
  if (!playlist) return 1;
  int32_t last = db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0) - 1;
  long to = new_value ? strtol(new_value, nullptr, 10) : 0;
  // Positions outside the list mean the end: with 5 children last is 4, so both 9 and -1 become 4.
  // A null new_value moves the track to 0.
  if (to < 0 || to > last) to = last;
  int32_t from = db_object_get_numprop(entry.get(), DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, 0);
  *result = upnp_database_playlist_change_track(playlist, from, static_cast<int32_t>(to)) == 0
                ? 0
                : UPNP_ERROR_ACTION_FAILED;
  return 0;
}

}  // namespace

int db_update_object(const char *object_id, const char *property_name, const char *current_value,
                     const char *new_value, int client) noexcept {
  if (!object_id) return UPNP_ERROR_NO_SUCH_OBJECT;
  if (!property_name) return UPNP_ERROR_INVALID_ARGS;
  int property = db_object_get_updateable_prop(property_name);
  if (!property) return UPNP_ERROR_TRANSPORT_LOCKED;
  upnp_text_ptr view(upnp_client_db_default_view(static_cast<unsigned>(client)));

  db_object_ptr object;
  bool item = is_item_id(object_id);
  bool container = !item && strchr(object_id, '$');
  if (item)
    object.reset(upnp_database_item_get_by_record(static_cast<int32_t>(views_id_to_record(object_id))));
  else if (container)
    object.reset(views_read_object(view.get(), object_id));
  else
    object.reset(upnp_database_item_get_by_record(static_cast<int32_t>(strtol(object_id, nullptr, 10))));
  if (!object) return UPNP_ERROR_NO_SUCH_OBJECT;

  if (container) {
    int32_t playlist = db_object_get_numprop(object.get(), DB_PROP_QH_PLAYLIST_CONTAINER_ID, 0);
    if (!playlist || property != DB_PROP_DC_TITLE) return UPNP_ERROR_ILLEGAL_SEEK_TARGET;
    return rename_playlist(object.get(), playlist, new_value);
  }

  if (property == DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER) {
    int result = 0;
    // A return of 1 falls through to the plain property change below; 0 means that result holds
    // the answer.
    if (move_track(view.get(), object_id, new_value, &result) == 0) return result;
  }

  const char *stored = db_object_get_prop(object.get(), property);
  if (current_value && stored && strcmp(stored, current_value) != 0) return UPNP_ERROR_NO_CONTENTS;
  db_object_ptr change(db_object_copy(object.get()));
  if (!change) return UPNP_ERROR_ACTION_FAILED;
  // The deleted marker matters: the write path fills in stored properties that have no node in the
  // change, so a property simply left out would come back.
  if (new_value && *new_value)
    change.reset(db_object_set_prop(change.release(), property, upnp_strdup_impl(new_value), 0));
  else
    change.reset(db_object_remove_prop_marked(change.release(), property));
  // These are filled in again from the stored row during the write, which then reads its record
  // number from DB_PROP_ID.
  change.reset(db_object_remove_prop(change.release(), DB_PROP_ID));
  change.reset(db_object_remove_prop(change.release(), DB_PROP_PARENT_ID));
  change.reset(db_object_remove_prop(change.release(), DB_PROP_REF_ID));
  unsigned record = views_id_to_record(object_id);
  if (upnp_database_item_add_or_update_by_record(static_cast<int32_t>(record), change.get()) != 0)
    return UPNP_ERROR_ACTION_FAILED;
  return 0;
}
