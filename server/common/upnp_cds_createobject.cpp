#include "upnp_cds_createobject.h"

#include <cstdio>
#include <cstring>

#include "db_object.h"
#include "dbx_queue.h"
#include "upnp_database_locations.h"
#include "upnp_database_scanner.h"
#include "upnp_log.h"
#include "upnp_varnel_common.h"

namespace {

// A location's content filter admits the object; logs why not.
bool filter_admits(char filter, const db_object *object, const char *path) {
  switch (filter) {
    case 'M':
      if (is_music_item(object)) return true;
      UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:db_createobject_add_to_db_persistent skipping item [%s] as it is not a song",
               path);
      return false;
    case 'P':
      if (is_picture_item(object)) return true;
      UPNP_LOG(LOG_DB, LOG_LEVEL_INFO,
               "LOG_DB:db_createobject_add_to_db_persistent skipping item [%s] as it is not a picture", path);
      return false;
    case 'V':
      if (is_video_item(object)) return true;
      UPNP_LOG(LOG_DB, LOG_LEVEL_INFO,
               "LOG_DB:db_createobject_add_to_db_persistent skipping item [%s] as it is not a video", path);
      return false;
    default:
      return true;
  }
}

}  // namespace

db_object *db_object_set_transcoding_properties(db_object *object) noexcept {
  const char *cls = object && db_object_prop_exists(object, DB_PROP_UPNP_CLASS)
                        ? db_object_get_prop(object, DB_PROP_UPNP_CLASS)
                        : nullptr;
  if (!cls) return object;
  int32_t priority = strcmp(cls, g_strClassPhoto) == 0   ? VARNEL_PRIORITY_PHOTO
                     : strcmp(cls, g_strClassTrack) == 0 ? VARNEL_PRIORITY_TRACK
                     : strcmp(cls, g_strClassMovie) == 0 ? VARNEL_PRIORITY_MOVIE
                                                         : 0;
  if (priority == 0) return object;
  object = db_object_set_numprop(object, DB_PROP_QH_TRANSCODING_PRIORITY, priority);
  return db_object_set_numprop(object, DB_PROP_QH_TRANSCODING_STATUS, TRANSCODE_OUTSTANDING);
}

int32_t db_createobject_add_to_db_persistent(db_object *object, const char *path) noexcept {
  if (!object) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:db_createobject_add_to_db_persistent - pObject is NULL");
    return 0;
  }
  if (!path) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:db_createobject_add_to_db_persistent - strFilename is NULL");
    db_object_release(object);
    return 0;
  }
  int32_t location = upnp_database_location_find_matching_location(path);
  if (location == -1) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:db_createobject_add_to_db_persistent - no matching location for %s",
             path);
    db_object_release(object);
    return 0;
  }
  object = db_object_set_numprop(object, DB_PROP_QH_LOCATION, location);
  object = db_object_set_transcoding_properties(object);
  int32_t rc = 0;
  if (location == upnp_database_get_location_for_online_content() || upnp_database_is_upload_location(location)) {
    rc = upnp_database_item_add_or_update_async(path, object);
  } else if (upnp_database_scanner().location_still_unchanged(location) &&
             filter_admits(upnp_database_location_get_cFilter(location), object, path)) {
    rc = upnp_database_item_add_or_update_async(path, object);
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB: Added data for item %s to update queue rc=%d", path,
             static_cast<int>(rc));
  }
  db_object_release(object);
  return rc;
}

int32_t db_createobject_add_to_db(db_object *object, const char *path, int32_t) noexcept {
  return db_createobject_add_to_db_persistent(object, path);
}
