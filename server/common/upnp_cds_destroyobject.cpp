/*
 * Carries out the UPnP DestroyObject action. The entry point checks permission and that the record
 * is not busy, maps the id and reads the object from the client's default view. It then takes one
 * of three routes: an uploaded or managed item loses its file, a user playlist container is
 * removed, or one entry is taken out of a user playlist. The last two need a parent container that
 * is not restricted. The file route checks that the path lies in the location's folder, queues it
 * for the database scanner, unlinks the file and polls the catalogue until the record is gone.
 */
#include "upnp_cds_destroyobject.h"

#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "db_object.h"
#include "db_owned.h"
#include "dbx_item.h"
#include "dbx_playlist.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_lookups.h"
#include "upnp_cds_misc.h"
#include "upnp_cds_sessions.h"
#include "upnp_client_db.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_database_scanner.h"
#include "upnp_error.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_thread.h"

namespace {

// Resolves links and dot parts through realpath, so that two spellings of one file compare equal.
// For a missing file only the folder is resolved and the last name put back: if /data/link leads
// to /srv/up, the missing /data/link/a.mp3 gives /srv/up/a.mp3. An empty result means the path
// cannot be judged, and the caller has to treat it as a refusal.
std::string canonical(const std::string &path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  // A file that is gone already is judged by its folder.
  size_t slash = path.rfind('/');
  // A bare name has no folder to resolve, and a slash at index 0 would leave an empty folder text,
  // so both give up here.
  if (slash == std::string::npos || slash == 0) return "";
  if (!realpath(path.substr(0, slash).c_str(), resolved)) return "";
  std::string name = path.substr(slash + 1);
  // The last name is put back unresolved. A "." or ".." would then name another folder than the
  // one resolved, and the prefix comparison in upnp_cds_path_is_inside would judge the wrong
  // place.
  if (name.empty() || name == "." || name == "..") return "";
  return std::string(resolved) + "/" + name;
}

bool in_upload_folder(const char *path) {
  for (upnp_ini_property_key key : {UPNP_INI_UPLOADMUSICDIR, UPNP_INI_UPLOADVIDEODIR, UPNP_INI_UPLOADPICTUREDIR}) {
    const char *folder = upnp_ini_file_getString(key);
    // An empty setting has to be skipped: strstr finds an empty text in any path, which would make
    // each item count as uploaded.
    if (folder && *folder && strstr(path, folder)) return true;
  }
  return false;
}

// DestroyObject has no output arguments, so success is answered with an empty body.
int send_done(HTTP_request *request) { return upnp_cds_send_response(request, "DestroyObject", ""); }

// Length of the container part of a playlist entry id ("<container>P<position>R<record>"), 0 for any other id.
// An entry only points at its track; removing it never touches the track itself.
size_t playlist_entry_container(const std::string &id) {
  // The search for P starts at the last '$', so only the last part of the id is examined. In
  // "0$1$8$12P3R45" P stands at index 8 and R at 10; "3" and "45" are numbers, so 8 is returned
  // and the first 8 characters are the container id "0$1$8$12".
  size_t dollar = id.rfind('$');
  size_t p = id.find('P', dollar == std::string::npos ? 0 : dollar);
  // A P at index 0 would leave an empty container id. As 0 also means "not an entry", callers can
  // use the result as a flag.
  if (p == std::string::npos || p == 0) return 0;
  size_t r = id.find('R', p);
  // A range is a number when it is not empty and the first non-digit lies at or past its end. With
  // digits up to the end of the id the search gives npos, the largest size_t, which passes too.
  auto digits = [&](size_t from, size_t to) {
    return to > from && id.find_first_not_of("0123456789", from) >= to;
  };
  if (r == std::string::npos || !digits(p + 1, r) || !digits(r + 1, id.size())) return 0;
  return p;
}

}  // namespace

// Null or empty arguments, a folder that cannot be resolved and a path that canonical() gives up
// on all answer false, which the file removal takes as a refusal.
bool upnp_cds_path_is_inside(const char *path, const char *folder) noexcept {
  if (!path || !folder || !*path || !*folder) return false;
  std::string file = canonical(path);
  char resolved[PATH_MAX];
  if (file.empty() || !realpath(folder, resolved)) return false;
  std::string root = resolved;
  // The slash ends the prefix at a folder boundary: /srv/up/ does not match /srv/upper/a.mp3. The
  // root "/" already ends in one, and a second slash would match nothing.
  if (root != "/") root += "/";
  // The size test matters for the root "/": the path "/" begins with it, yet it is the folder
  // itself and not something inside it.
  return file.compare(0, root.size(), root) == 0 && file.size() > root.size();
}

void upnp_cds_remove_file_and_ifo(const char *path) noexcept {
  if (!path || !*path) return;
  // Testing for existence first lets a call for a file that is already gone go on to look for the
  // companion.
  if (upnp_file_exists(path)) upnp_file_unlink(path);
  std::string p = path;
  if (strrchr(path, '.') && p.find(".mpg") != std::string::npos && p.size() > 4) {
    // The last four characters make way for the new ending: /v/film.mpg becomes /v/film.ifo.
    std::string ifo = p.substr(0, p.size() - 4) + ".ifo";
    if (upnp_file_exists(ifo.c_str())) upnp_file_unlink(ifo.c_str());
  }
}

// Works in a fixed order: folder check, scanner queue, session start, unlink, wait, session end. A
// refusal returns before the session starts, so there is nothing to undo. The calling thread is
// blocked while the wait lasts, up to about ten seconds, and the outcome shows in the log only.
void upnp_cds_destroyobject_remove_file(const char *path, uint32_t record, int32_t location) noexcept {
  upnp_text_ptr folder(upnp_database_location_get_location(location));
  // Without the location's folder there is nothing to check the path against, so nothing is
  // removed.
  if (!folder) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:upnp_cds_destroyobject_remove_file failed - invalid location %d",
             static_cast<int>(location));
    return;
  }
  if (!path || !upnp_cds_path_is_inside(path, folder.get())) {
    // Only files of the location are ever deleted, whatever the catalogue
    // row says (a symbolic link may lead anywhere).
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM:upnp_cds_destroyobject_remove_file refused - %s does not lie inside location %s",
             path ? path : "(null)", folder.get());
    return;
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_cds_destroyobject_remove_file - remove file %s from location %s",
           path, folder.get());
  // The catalogue item is not deleted by this function itself: the path is queued here, before the
  // file is unlinked, and the loop below waits for the item to vanish.
  upnp_database_scanner().add_to_queue(folder.get(), path, nullptr, 0, location, 2);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_cds_mark_destroy_in_progress( %u )", record);
  // A failed start is only logged and does not stop the removal.
  if (upnp_cds_action_start(record, CDS_DELETING) != 0)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM: upnp_cds_mark_destroy_in_progress: upnp_cds_action_start failed for record %u. This is "
             "unexpected",
             record);
  upnp_cds_remove_file_and_ifo(path);
  // Reads the record up to ten times, with a pause of a second after each read that still finds
  // it. If it is still there after the tenth pause the loop just ends.
  for (int waits = 0; waits < 10; ++waits) {
    db_object_ptr item(upnp_database_item_get_by_record(static_cast<int32_t>(record)));
    if (!item) break;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM:upnp_cds_destroyobject_remove_file - wait 1000 milliseconds for deletion to complete.");
    Sleep(1000);
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_cds_mark_destroy_complete( %u )", record);
  // Reached both when the item is gone and when the wait ran out, so that the record does not stay
  // marked as being deleted.
  if (upnp_cds_action_terminate(record) != 0)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM: upnp_cds_mark_destroy_complete: upnp_cds_action_terminate failed for record %u. This is "
             "unexpected",
             record);
}

namespace {

// The container an object to destroy lies in: a reference's or playlist
// entry's id names it, any other object names it in its properties. Gives
// the fault to answer (after its log line), or 0 with *parent read from
// the view.
int destroy_parent(const char *view, const db_object *object, const std::string &id, size_t entry,
                   const char *object_id, db_object_ptr *parent_out) {
  std::string parent_id;
  // An R in the id marks a reference, and the container's id is what stands before it, or before
  // the P of a playlist entry. "5$7R90" gives "5$7"; "5$7P2R90" has entry 3 and gives "5$7" too.
  size_t r = id.find('R');
  if (r != std::string::npos) {
    parent_id = id.substr(0, entry ? entry : r);
  } else {
    // Only an object named by its own id is tested for its own restriction; a reference is judged
    // by its container alone. A missing property counts as 1, so an object that says nothing is
    // kept.
    if (db_object_get_numprop(object, DB_PROP_RESTRICTED, 1) != 0) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:stopping attempt to delete restricted object %s", object_id);
      return UPNP_ERROR_ILLEGAL_SEEK_TARGET;
    }
    const char *parent = db_object_get_prop(object, DB_PROP_PARENT_ID);
    if (!parent) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "LOG_SYSTEM:id of parent container not found for object %s", object_id);
      return UPNP_ERROR_INVALID_ACTION;
    }
    parent_id = parent;
  }
  db_object_ptr parent(views_read_object(view, parent_id.c_str()));
  if (!parent) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM:unable to load parent container of object %s. stopping attempt to destroy.", object_id);
    return UPNP_ERROR_NO_SUCH_OBJECT;
  }
  // The default is 1 here as well: a container that does not state otherwise counts as restricted.
  if (db_object_get_numprop(parent.get(), DB_PROP_RESTRICTED, 1) != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM:stopping attempt to delete object %s. the object is located in a restricted container %s.",
             object_id, r != std::string::npos ? "" : parent_id.c_str());
    return UPNP_ERROR_RESTRICTED_PARENT;
  }
  *parent_out = std::move(parent);
  // Only this return has filled *parent_out; after a fault it is left as the caller passed it.
  return 0;
}

// Destroys a playlist container the user made: its playlist is emptied,
// saved and removed, and the container leaves the views.
int destroy_playlist(HTTP_request *request, db_object *object, const char *object_id) {
  const char *cls = db_object_get_prop(object, DB_PROP_UPNP_CLASS);
  if (!cls) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM:DestroyObject: Cannot retrieve \"class\" attribute of object %s. Stopping attempt to delete "
             "container.",
             object_id);
    return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  }
  // The class has to match exactly, so a more specific class name is refused as well.
  if (strcmp(cls, "object.container.playlistContainer") != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:stopping attempt to delete a non playlist container %s",
             object_id);
    return upnp_send_error(request, UPNP_ERROR_ILLEGAL_SEEK_TARGET);
  }
  // A playlist without the mark reads as 0 and is kept.
  if (db_object_get_numprop(object, DB_PROP_QH_USER_GENERATED_PLAYLIST, 0) != 1) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM:stopping attempt to delete a not user generated playlist container %s", object_id);
    return upnp_send_error(request, UPNP_ERROR_ILLEGAL_SEEK_TARGET);
  }
  // 0 stands for no playlist behind the container; nothing is removed then and the request is
  // still answered as done.
  int32_t playlist = db_object_get_numprop(object, DB_PROP_QH_PLAYLIST_CONTAINER_ID, 0);
  if (playlist != 0) {
    // The order matters: the save must follow the rename to store the empty name, and both work
    // through the playlist record, so it is deleted after them.
    upnp_database_playlist_rename(playlist, "");
    upnp_playlist_save_user_generated(playlist);
    upnp_database_playlist_delete_by_record(playlist);
    views_remove_object(object);
  }
  return send_done(request);
}

// Removes an entry from a playlist the user made (parent), where the
// entry still stands.
int destroy_playlist_entry(HTTP_request *request, const db_object *parent, const std::string &id, size_t entry,
                           const char *object_id) {
  const char *parent_class = db_object_get_prop(parent, DB_PROP_UPNP_CLASS);
  if (!parent_class) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM:DestroyObject: Cannot retrieve \"class\" attribute. Stopping attempt to delete object %s",
             object_id);
    return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  }
  // The tests here look at the parent, because the playlist class and the user mark belong to the
  // container. That is also why the faults speak of a restricted parent, unlike those of
  // destroy_playlist.
  if (strcmp(parent_class, "object.container.playlistContainer") != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM:DestroyObject: stopping attempt to delete an item from a non playlist container %s",
             object_id);
    return upnp_send_error(request, UPNP_ERROR_RESTRICTED_PARENT);
  }
  if (db_object_get_numprop(parent, DB_PROP_QH_USER_GENERATED_PLAYLIST, 0) != 1) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:stopping attempt to delete a item from not user generated playlist %s",
             object_id);
    return upnp_send_error(request, UPNP_ERROR_RESTRICTED_PARENT);
  }
  int32_t playlist = db_object_get_numprop(parent, DB_PROP_QH_PLAYLIST_CONTAINER_ID, 0);
  if (playlist != 0 && entry) {
    // The id names the position the entry was listed at; once an entry in
    // front of it went, that position holds the next one. Only the entry
    // that still stands where its id says is removed, never a neighbour,
    // and an id that names nothing any more is answered as such.
    int32_t position = static_cast<int32_t>(strtol(id.c_str() + entry + 1, nullptr, 10));
    // For "5$7P2R90" entry is 3: strtol starts at index 4 and stops at the R, giving position 2,
    // while the record is taken from the whole id.
    int32_t item = static_cast<int32_t>(views_id_to_record(id.c_str()));
    int rc = upnp_database_playlist_remove_entry(playlist, position, item);
    if (rc == UPNP_E_BAD_PARAM) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
               "LOG_SYSTEM:DestroyObject: playlist entry %s is not at its position any more. Stopping attempt to "
               "delete.",
               object_id);
      return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
    }
    if (rc != UPNP_OK) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
    // Saved only after a removal that worked, so a failed one does not rewrite the stored
    // playlist.
    upnp_playlist_save_user_generated(playlist);
  }
  return send_done(request);
}

}  // namespace

int upnp_cds_destroyobject(HTTP_request *request, const char *object_id) noexcept {
  if (!request || !object_id) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  if (!upnp_cds_changes_allowed(request)) return upnp_send_error(request, UPNP_ERROR_ACTION_NOT_AUTHORIZED);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:DestroyObject requested to delete object %s", object_id);
  uint32_t record = views_id_to_record(object_id);
  // A busy record gets the same fault as a missing object.
  if (!upnp_cds_can_browse_this_item_now(record)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO,
             "LOG_SYSTEM:DestroyObject for object %s not allowed now, it is already being deleted or updated",
             object_id);
    return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  }
  upnp_text_ptr view(upnp_client_db_default_view(static_cast<unsigned>(request->client_id)));
  // The mapped id is used for the lookups from here on; the client's own spelling goes into the
  // log lines.
  const char *mapped = upnp_database_map_object_id(object_id, 0);
  std::string id = mapped ? mapped : "";
  db_object_ptr object(mapped ? views_read_object(view.get(), id.c_str()) : nullptr);
  if (!object) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:DestroyObject: Object %s not found from CDS. Stopping attempt to delete.",
             object_id);
    return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  }
  // The lookup takes a writable buffer, so it gets a copy. id must stay intact, as the entry and
  // parent are cut out of it below.
  std::string lookup = id;
  char *path_text = nullptr;
  int64_t duration = 0;
  db_get_filename_and_duration(&lookup[0], &path_text, &duration, nullptr);
  upnp_text_ptr path(path_text);

  // A non-zero entry switches the file route off, so an entry for an uploaded track ends in
  // destroy_playlist_entry and the file stays.
  size_t entry = playlist_entry_container(id);
  if (!entry &&
      (db_object_get_numprop(object.get(), DB_PROP_DLNA_MANAGED, 0) == 4 || (path && in_upload_folder(path.get())))) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:DestroyObject: object %s is user created/uploaded. Proceeding to delete.",
             object_id);
    UPNP_ASSERT(!db_object_is_container(object.get()));
    // path may be null for an item that came here by its managed value alone; the callee refuses
    // that.
    upnp_cds_destroyobject_remove_file(path.get(), views_id_to_record(id.c_str()),
                                       db_object_get_numprop(object.get(), DB_PROP_QH_LOCATION, -1));
    return send_done(request);
  }

  db_object_ptr parent;
  if (int refused = destroy_parent(view.get(), object.get(), id, entry, object_id, &parent))
    return upnp_send_error(request, refused);
  // An item that is neither an upload nor a playlist entry also ends in the last call, which
  // refuses it unless its parent is a user playlist.
  if (db_object_is_container(object.get())) return destroy_playlist(request, object.get(), object_id);
  return destroy_playlist_entry(request, parent.get(), id, entry, object_id);
}
