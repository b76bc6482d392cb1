/*
 * Takes items out of the catalogue, puts stored ones into the views without parsing their files,
 * and resolves playlist entries to files on disk. Removing a folder comes down to removing its
 * items one by one by path, and each such removal also deletes the item's transcoded files and the
 * output folders this leaves empty. The additions read database rows, either those of a location
 * or those another program inserted, and hand them to the views. A playlist entry is sought from
 * the playlist's own folder upwards, then in every enabled content folder, until one search finds
 * it. Objects fetched here are released here, and the loops over items yield the processor after
 * each one.
 */
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "db_object.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "dbx_reselem.h"
#include "kvs_views.h"
#include "upnp_database_locations.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio.h"
#include "upnp_http_cgi.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_run_state.h"
#include "upnp_string.h"

namespace {

// Items another program inserted that one scanner cycle takes at most.
constexpr int k_external_items_per_cycle = 10;
// Playlist entries and their folders are looked at in buffers of this size.
constexpr size_t k_entry_buffer = 1024;

// The folder of an enabled contentdir entry, or null.
const char *enabled_entry_folder(const char *entry) {
  // The first character must be '+', the second is the filter letter and the third is not looked
  // at, so "+M?/media/music" gives "/media/music". The result points into the entry and must not
  // be freed.
  if (!entry || entry[0] != '+' || strlen(entry) < 3) return nullptr;
  return entry + 3;
}

// True when the folder lies inside an enabled contentdir entry.
bool inside_enabled_entry(const std::string &folder) {
  for (int32_t i = 0;; ++i) {
    const char *entry = upnp_ini_file_get_next_dir(i);
    if (!entry) return false;
    const char *shared = enabled_entry_folder(entry);
    if (shared && folder.compare(0, strlen(shared), shared) == 0) return true;
  }
}

// Cuts a text at the last '/' or '\' after its first character; false when
// there is none.
bool cut_at_last_separator(std::string *path) {
  // "/media/a.m3u" becomes "/media", but "/media" stays as it is and gives false, because its only
  // separator is the first character. This ends the loops that climb folder by folder.
  size_t cut = path->find_last_of("/\\");
  if (cut == std::string::npos || cut == 0) return false;
  path->resize(cut);
  return true;
}

}  // namespace

bool upnp_file_scanner_is_playlist(const char *path) noexcept {
  return path && (strstr(path, ".m3u") || strstr(path, ".wpl") || strstr(path, ".pls"));
}

int upnp_database_action_remove(const char *path) noexcept {
  if (!path) return 0;
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_database_action_remove(): In %s", path);
  // The item is loaded before anything is deleted, since the views, the cache and the transcoded
  // files are all reached through the object and not through the path.
  db_object *item = upnp_database_item_get_by_path(path);
  if (item) {
    upnp_database_item_delete_async(path);
    views_remove_object(item);
    upnp_delete_from_cache(item);
    upnp_delete_transcoded_resources(item);
    db_object_release(item);
  }
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_database_action_remove(): Out");
  // The object is already released here; only the pointer is tested, never what it points to.
  return item ? 1 : 0;
}

void upnp_database_action_remove_dir(const char *folder, int32_t location) noexcept {
  if (!folder) return;
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_database_action_remove_dir(): In %s", folder);
  // The added slash keeps siblings out: removing "/media/a" must not touch "/media/ab/x.mp3". The
  // folder is therefore expected without a slash at its end.
  char *prefix = upnp_string_append(folder, "/");
  if (!prefix) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_database_action_remove_dir - out of memory");
    return;
  }
  size_t prefix_length = strlen(prefix);
  UPNP_LOG(LOG_PERF, LOG_LEVEL_DEBUG, "LOG_PERF: upnp_database_item_find_first_by_location: IN %s ", prefix);
  dbx_item_find_context *context = nullptr;
  db_object *item = upnp_database_item_find_first_by_location_and_folder(location, prefix, &context);
  while (item) {
    const char *res = db_object_get_prop(item, DB_PROP_RES);
    // The prefix is compared again here, byte for byte, so a row the search yields from elsewhere
    // in the location is left alone.
    if (res && strncmp(res, prefix, prefix_length) == 0) {
      UPNP_LOG(LOG_PERF, LOG_LEVEL_DEBUG, "LOG_PERF: upnp_database_action_remove: IN %s ", res);
      upnp_database_action_remove(res);
    }
    db_object_release(item);
    sched_yield();
    // A null context means the search has no further rows, so the loop ends after the current
    // item.
    item = context ? upnp_database_item_find_next_by_location(&context) : nullptr;
  }
  upnp_database_item_find_by_location_release(&context);
  UPNP_LOG(LOG_PERF, LOG_LEVEL_DEBUG, "LOG_PERF: upnp_database_item_find_first_by_location: OUT ");
  upnp_free_impl(prefix);
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_database_action_remove_dir(): Out");
}

void upnp_delete_transcoded_resources(const db_object *object) noexcept {
  if (!object) return;
  int32_t record = db_object_get_numprop(object, DB_PROP_ID, 0);
  // Resource rows are keyed by the item's record number; without a positive one there is nothing
  // to look up or delete.
  if (record <= 0) return;
  db_object **resources = nullptr;
  int32_t count = 0;
  if (upnp_database_item_res_get(record, &resources, &count) != UPNP_OK) return;
  for (int32_t i = 0; i < count; ++i) {
    const char *path = resources ? db_object_get_prop(resources[i], DB_PROP_RES) : nullptr;
    if (path) {
      // The file goes first, because its folder can be removed only once it is empty.
      upnp_file_unlink(path);
      delete_empty_folder(path);
    }
    if (resources) db_object_release(resources[i]);
  }
  if (resources) upnp_free_impl(resources);
  upnp_database_item_res_delete_all_async(record);
}

void delete_empty_folder(const char *path) noexcept {
  const char *varneldir = upnp_ini_file_getString(UPNP_INI_VARNELDIR);
  if (!varneldir || !*varneldir || !path || !*path) return;
  std::string folder = path;
  // A slash at the end is dropped first, so that the cut yields the parent: "/out/12/" and
  // "/out/12" both give "/out".
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!cut_at_last_separator(&folder)) return;
  // Only a folder of the output tree goes; anything else stays.
  if (folder.compare(0, strlen(varneldir), varneldir) == 0) upnp_dir_unlink(folder.c_str());
}

int32_t upnp_database_get_file_last_updated_time(const char *path) noexcept {
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_database_get_file_last_updated_time(): In");
  db_object *item = path ? upnp_database_item_get_by_path(path) : nullptr;
  int32_t updated = item ? db_object_get_numprop(item, DB_PROP_QH_LAST_UPDATED, 0) : 0;
  // Reached with a null item too, when the path is null or has no stored item.
  db_object_release(item);
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_database_get_file_last_updated_time(): Out");
  return updated;
}

void read_location_data_from_db(int32_t location) noexcept {
  if (location == 0 || location == -1) return;
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: adding items of location %d based on db data",
           static_cast<int>(location));
  int added = 0;
  dbx_item_find_context *context = nullptr;
  db_object *item = upnp_database_item_find_first_by_location(location, &context);
  while (item) {
    const char *title = db_object_get_prop(item, DB_PROP_DC_TITLE);
    if (title) {
      // Only UPNP_E_FAILED counts as an error; any other result is counted as added. Items without
      // a title are passed over silently.
      if (views_add_or_update_object(item, nullptr) == UPNP_E_FAILED)
        UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN: error adding item: %s from location %d", title,
                 static_cast<int>(location));
      else
        ++added;
    }
    db_object_release(item);
    sched_yield();
    item = context ? upnp_database_item_find_next_by_location(&context) : nullptr;
  }
  upnp_database_item_find_by_location_release(&context);
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: added %d items from location %d database", added,
           static_cast<int>(location));
}

void check_externally_inserted_items() noexcept {
  // Rejected items count towards the limit as well, so a run of unusable rows cannot hold up the
  // scanner cycle.
  for (int taken = 0; taken < k_external_items_per_cycle && g_file_server_running.load() == 1; ++taken) {
    db_object *item = nullptr;
    if (dbx_get_next_externally_inserted(&item) != UPNP_OK) {
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "check_externally_inserted_items - dbx_get_next_externaly_inserted failed");
      db_object_release(item);
      return;
    }
    // Success with a null item means that nothing more is waiting.
    if (!item) return;
    const char *res = db_object_get_prop(item, DB_PROP_RES);
    if (!res) {
      upnp_string *text = db_object_serialize(item);
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "check_externally_inserted_items - no res in %s",
               text ? text->data : "");
      upnp_string_free(text);
    } else if (upnp_database_location_find_matching_location(res) < 0) {
      // Another program may write any row; only files that the owner shares
      // may reach the clients.
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "check_externally_inserted_items - %s lies in no content location", res);
    } else {
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "check_externally_inserted_items - adding %s", res);
      if (views_add_or_update_object(item, nullptr) != UPNP_OK)
        UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "views_add_or_update_object - failed for %s", res);
    }
    db_object_release(item);
    sched_yield();
  }
}

// Tries the entry below the folder, then drops its leading components one by one until a file
// exists. For "/media" and "D:\Rock\x.mp3" it checks "/media/D:/Rock/x.mp3", "/media/Rock/x.mp3"
// and "/media/x.mp3", so lists written on another machine still resolve.
int upnp_locate_playlist_file_by_dir(const char *folder, const char *entry, char **found) noexcept {
  if (found) *found = nullptr;
  if (!folder || !entry || !found) return 0;
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_locate_playlist_file_by_dir(): In");
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: locate_playlist_file_by_dir [%s] [%s]", folder, entry);
  std::string dir(folder, strnlen(folder, k_entry_buffer - 1));
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  std::string name(entry, strnlen(entry, k_entry_buffer - 1));
  for (size_t i = 0; i < name.size(); ++i) {
    // The first control character ends the name, for instance the carriage return left from a
    // Windows line end. Without the cast, UTF-8 bytes from 0x80 up would be negative where char is
    // signed and would end it too.
    if (static_cast<unsigned char>(name[i]) < 0x20) {
      name.resize(i);
      break;
    }
    if (name[i] == '\\') name[i] = '/';
  }
  // Everything up to the last "../" is discarded, not followed: "../../Rock/x.mp3" becomes
  // "Rock/x.mp3". Parent folders are covered by the caller, which climbs from the playlist's
  // folder.
  size_t parent = name.rfind("../");
  if (parent != std::string::npos) name.erase(0, parent + 3);
  size_t current = name.rfind("./");
  if (current != std::string::npos) name.erase(0, current + 2);

  int result = 0;
  const char *rest = name.c_str();
  for (;;) {
    while (*rest == '/') ++rest;
    // Both parts were cut to 1023 bytes, so with the slash and the NUL at most 2048 of these 2050
    // bytes are used and no path is truncated.
    char candidate[2 * k_entry_buffer + 2];
    snprintf(candidate, sizeof candidate, "%s%c%s", dir.c_str(), '/', rest);
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "locate_playlist_file_by_dir check=[%s]", candidate);
    upnp_file_info info;
    if (upnp_file_stat(candidate, &info) == 0) {
      *found = upnp_file_fullpath(candidate);
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: locate_playlist_file_by_dir found [%s]", candidate);
      result = *found ? 1 : 0;
      break;
    }
    // When nothing is left of the entry, rest + 1 would lie beyond the NUL, hence the test before
    // the search.
    const char *next = *rest ? strchr(rest + 1, '/') : nullptr;
    if (!next) break;
    rest = next;
  }
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_locate_playlist_file_by_dir(): Out");
  return result;
}

int upnp_locate_playlist_file(const char *entry, const char *playlist, char **found, int32_t *is_url) noexcept {
  if (found) *found = nullptr;
  if (is_url) *is_url = 0;
  if (!entry || !playlist || !found || !is_url) return 0;
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_locate_playlist_file(): In");
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "upnp_locate_playlist_file playlistfile=[%s] file=[%s]", playlist, entry);
  int result = 0;
  // URLs are copied without checking that they can be reached. The prefixes are compared with
  // regard to case, and whatever else the entry holds is treated as a file name.
  if (strncmp(entry, "http://", 7) == 0 || strncmp(entry, "mms://", 6) == 0) {
    *found = upnp_strdup_impl(entry);
    *is_url = 1;
    result = !*found ? 0 : entry[0] == 'h' ? 1 : 2;
  } else {
    std::string folder = playlist;
    bool have_folder = cut_at_last_separator(&folder);
    // With "/media/music" shared, "/media/music/lists/a.m3u" has "/media/music/lists" searched,
    // then "/media/music"; "/media" lies outside and ends the climb. The nearest match wins.
    while (have_folder && inside_enabled_entry(folder)) {
      if (upnp_locate_playlist_file_by_dir(folder.c_str(), entry, found)) {
        result = 1;
        break;
      }
      have_folder = cut_at_last_separator(&folder);
    }
    // Last resort: the enabled content folders in the order of the setting, stopping at the first
    // hit. Skipped when the climb has already found the file.
    for (int32_t i = 0; !result; ++i) {
      const char *content = upnp_ini_file_get_next_dir(i);
      if (!content) break;
      const char *shared = enabled_entry_folder(content);
      if (shared && upnp_locate_playlist_file_by_dir(shared, entry, found)) result = 1;
    }
  }
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_locate_playlist_file(): Out");
  return result;
}
