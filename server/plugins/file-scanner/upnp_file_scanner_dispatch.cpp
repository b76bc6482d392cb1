#include <sched.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>

#include "db_object.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "kvs_views.h"
#include "upnp_database_items.h"
#include "upnp_database_locations.h"
#include "upnp_database_object_cache.h"
#include "upnp_file_scanner_int.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_result.h"
#include "upnp_run_state.h"
#include "upnp_string.h"
#include "upnp_thread.h"

const char *const g_Dir_Blacklist[] = {
    ".",          "..",           "/proc",         "/dev",         "/sys",          "/lost+found", "/var/preserve",
    "/var/cache", "/var/db",      "/var/local",    "/var/tmp",     "/var/opt",      "/var/run",    "/var/nis",
    "/var/lib",   "/var/spool",   "/var/games",    "/var/lock",    "/var/log",      "/var/yp",     "/usr/etc",
    "/usr/share", "/usr/lib",     "/usr/libexec",  "/usr/local/share", "/bin",      "/etc",        "/lib",
    "/sbin",      "/srv",         "/tmp",          "/boot",        "/opt",          "/Program files", "/Windows",
    "/I386",      "/Drivers",     "AppleDouble",   nullptr,
};

namespace {

// Folders deeper than this below a location's folder are not entered; this
// also ends a loop of symbolic links.
constexpr int32_t k_max_depth = 20;
// The walk yields the processor once per this many folder entries.
constexpr uint32_t k_entries_per_yield = 64;
thread_local uint32_t t_walk_entries = 0;

// The timing fields are plain floats that several threads add to; the lock
// keeps the additions whole.
std::mutex g_statistics_lock;

// A listed folder excludes itself and everything below it, compared by whole
// path components: "/lib" excludes /lib/x but not /library.
bool blacklisted(const char *path) {
  for (const char *const *prefix = g_Dir_Blacklist; *prefix; ++prefix) {
    if (!upnp_starts_with(path, *prefix)) continue;
    char next = path[strlen(*prefix)];
    if (next == '\0' || next == '/') return true;
  }
  return false;
}

// True when the path contains, without regard to case, a non-empty entry of
// a list setting.
bool contains_list_entry(const char *path, int32_t key) {
  for (int32_t i = 0;; ++i) {
    const char *entry = upnp_ini_file_get_next_CSV(key, i);
    if (!entry) return false;
    if (*entry && upnp_istrstr(path, entry)) return true;
  }
}

bool last_component_hidden(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  return name[0] == '.';
}

bool filter_admits(char filter, char class_letter) {
  return filter == 'A' || filter == 'D' || filter == class_letter;
}

// The row for a file of a location with the given filter, or null.
file_type_entry *row_for(const char *path, const char *ext, char filter) {
  for (file_type_entry *row = g_File_Types; row->extension; ++row) {
    if (strcasecmp(row->extension, ext) != 0) continue;
    if (row->pattern && !strstr(path, row->pattern)) continue;
    if (filter_admits(filter, row->class_letter)) return row;
  }
  return nullptr;
}

// Only a file whose modification time and size are those stored counts as
// unchanged: a copy restored from a backup (or moved, or synchronised with
// its times kept) is older than what was stored, and must still be read
// again.
bool unchanged(const db_object *stored, const upnp_file_info &info) {
  const char *size = db_object_get_prop(stored, DB_PROP_SIZE);
  return db_object_get_numprop(stored, DB_PROP_QH_MODIFICATION_TIME, 0) == info.modification_time && size &&
         strtoll(size, nullptr, 10) == info.size;
}

// The unchanged-item shortcut: true when the stored item went into the
// views and the file needs no parse.
bool added_from_database(const char *path, const upnp_file_info &info) {
  // After a restart nearly every file is unchanged and listed ahead of the
  // walk: for those the stamp that the listing read from the row suffices,
  // without a statement per file. Else the stamp of the row; whatever else
  // (a property the stamp lacks, a change, an item not listed yet) takes
  // the whole row, which decides as before.
  if (upnp_database_item_confirm_preplaced_file(path, info.modification_time, info.size)) {
    upnp_filescanner_start_updating();
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: adding file based on db data %s", path);
    return true;
  }
  db_object *stamp = nullptr;
  if (upnp_database_item_get_stamp_by_path(path, &stamp) != UPNP_OK || !stamp) return false;
  bool listed = db_object_prop_exists(stamp, DB_PROP_SIZE) &&
                db_object_prop_exists(stamp, DB_PROP_QH_MODIFICATION_TIME) && unchanged(stamp, info) &&
                upnp_database_item_confirm_preplaced(getRecord(db_object_get_prop(stamp, DB_PROP_ID)));
  db_object_release(stamp);
  if (listed) {
    upnp_filescanner_start_updating();
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: adding file based on db data %s", path);
    return true;
  }
  db_object *stored = upnp_database_item_get_by_path(path);
  if (!stored) return false;
  bool done = false;
  if (unchanged(stored, info)) {
    upnp_filescanner_start_updating();
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: adding file based on db data %s", path);
    // Listed ahead of the walk already: nothing to place again.
    done = upnp_database_item_confirm_preplaced(getRecord(db_object_get_prop(stored, DB_PROP_ID))) ||
           views_add_or_update_object(stored, nullptr) != UPNP_E_FAILED;
  } else {
    // Listed ahead of the walk, the item stays listed: the parse that
    // follows replaces it rather than the end of the walk dropping it.
    upnp_database_item_confirm_preplaced(getRecord(db_object_get_prop(stored, DB_PROP_ID)));
  }
  db_object_release(stored);
  return done;
}

}  // namespace

const char *upnp_file_scanner__extension(const char *path) noexcept {
  const char *dot = path ? strrchr(path, '.') : nullptr;
  return dot ? dot + 1 : nullptr;
}

file_type_entry *upnp_file_scanner__row_by_extension(const char *ext) noexcept {
  if (!ext) return nullptr;
  for (file_type_entry *row = g_File_Types; row->extension; ++row)
    if (strcasecmp(row->extension, ext) == 0) return row;
  return nullptr;
}

void upnp_file_scanner__add_parse(file_type_entry *row, uint64_t total_ms) noexcept {
  std::lock_guard<std::mutex> hold(g_statistics_lock);
  row->total_ms += static_cast<float>(total_ms);
  row->files += 1;
}

void upnp_filescanner_mark_time(const char *path, int, uint64_t scan_ms, uint64_t db_ms, uint64_t view_ms) noexcept {
  file_type_entry *row = upnp_file_scanner__row_by_extension(upnp_file_scanner__extension(path));
  if (!row) return;
  std::lock_guard<std::mutex> hold(g_statistics_lock);
  row->scan_ms += static_cast<float>(scan_ms);
  row->db_ms += static_cast<float>(db_ms);
  row->view_ms += static_cast<float>(view_ms);
}

void upnp_file_scanner__reset_statistics() noexcept {
  std::lock_guard<std::mutex> hold(g_statistics_lock);
  for (file_type_entry *row = g_File_Types;; ++row) {
    row->total_ms = row->scan_ms = row->db_ms = row->view_ms = 0;
    row->files = 0;
    if (!row->extension) break;
  }
}

char db_get_filetype_by_extension(const char *extension) noexcept {
  const file_type_entry *row = upnp_file_scanner__row_by_extension(extension);
  return row ? row->class_letter : 'X';
}

int db_dir_IsCompilationFolder(const char *path) noexcept {
  if (!path) return 0;
  return contains_list_entry(path, UPNP_INI_COMPILATIONSDIR) ? 1 : 0;
}

int upnp_folder_check_blacklist(const char *path) noexcept {
  if (!path) return 1;
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  if (!dbdir || !*dbdir || strstr(path, dbdir)) return 1;
  return blacklisted(path) ? 1 : 0;
}

int ignore_dir(const char *path) noexcept {
  if (!path) return 1;
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  if (!dbdir || !*dbdir || strstr(path, dbdir) || blacklisted(path)) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: ignored directory in black list %s", path);
    return 1;
  }
  if (upnp_istrstr(path, dbdir)) return 1;
  const char *exe_dir = upnp_ini_file_get_EXE_Dir();
  if (exe_dir && *exe_dir) {
    std::string resources = std::string(exe_dir) + "/resources";
    if (upnp_istrstr(path, resources.c_str())) return 1;
  }
  return contains_list_entry(path, UPNP_INI_IGNOREDIR) ? 1 : 0;
}

int location_still_unchanged(int32_t location) noexcept {
  char *folder = upnp_database_location_get_location(location);
  if (!folder) return 0;
  char filter = upnp_database_location_get_cFilter(location);
  int result = 0;
  for (int32_t i = 0;; ++i) {
    const char *entry = upnp_ini_file_get_next_dir(i);
    if (!entry) break;
    if (strlen(entry) < 3 || strcmp(entry + 3, folder) != 0) continue;
    result = entry[0] == '+' && entry[1] == filter ? 1 : 0;
    break;
  }
  upnp_free_impl(folder);
  return result;
}

namespace {

// link_checked: the walk found the entry in its folder and has dealt with
// it being a link already.
void add_entry(const char *path, char filter, int32_t location, bool reuse_stored, bool link_checked = false) {
  int32_t max_items = upnp_ini_file_getInt(UPNP_INI_MAXITEMS);
  if (!path || last_component_hidden(path)) return;
  if (max_items > 0) {
    int32_t music = 0, pictures = 0, videos = 0;
    db_get_item_counts(&music, &pictures, &videos);
    int64_t total = static_cast<int64_t>(music) + pictures + videos + dbx_queue_item_count();
    if (total >= max_items) return;
  }
  const char *ext = upnp_file_scanner__extension(path);
  if (!ext) return;
  upnp_file_info info;
  if (upnp_file_stat(path, &info) != 0 || info.size <= 0) return;
  file_type_entry *row = row_for(path, ext, filter);
  if (!row) return;
  // A link reaches the catalogue only when it leads into a shared folder;
  // the walk checks the links it meets, this the files that the folder
  // watch or a client hand over.
  struct stat64 entry;
  if (!link_checked && lstat64(path, &entry) == 0 && S_ISLNK(entry.st_mode) &&
      !upnp_database_location_holds_resolved(path)) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: ignored link leading out of the shared folders %s", path);
    return;
  }
  if (reuse_stored && added_from_database(path, info)) return;

  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: adding file %s", path);
  upnp_filescanner_start_updating();
  uint64_t start = getSystemTime();
  row->parser(path, location, filter);
  upnp_file_scanner__add_parse(row, getSystemTime() - start);
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: processed %s", path);
}

}  // namespace

void db_add_dir_entry(const char *path, char filter, int32_t, int32_t location) noexcept {
  add_entry(path, filter, location, true);
}

void db_read_dir_entry(const char *path, char filter, int32_t location) noexcept {
  add_entry(path, filter, location, false);
}

void scan_directory(const char *path, char filter, int32_t depth, int32_t last_scan, int32_t location) noexcept {
  if (!path) return;
  int32_t follow_links = upnp_ini_file_getInt(UPNP_INI_FOLLOWLINKS);
  if (depth > k_max_depth) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: do not descend further %s", path);
    return;
  }
  if (!upnp_database_is_upload_location(location) && !location_still_unchanged(location)) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: canceling current recursion on scan as location got updated %s",
             path);
    return;
  }
  // A folder handed over by the folder watch may itself be a new link.
  struct stat64 folder;
  if (lstat64(path, &folder) == 0 && S_ISLNK(folder.st_mode) && !upnp_database_location_holds_resolved(path)) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: ignored link leading out of the shared folders %s", path);
    return;
  }
  upnp_filescanner_set_directory_update(path);
  upnp_find_handle *handle = upnp_file_find_first_file(path);
  while (handle) {
    // The walk gives way to the HTTP threads now and then; a yield per
    // entry cost as much as the status read of an unchanged file, and on a
    // busy processor each hands the rest of the time slice away.
    if (++t_walk_entries % k_entries_per_yield == 0) sched_yield();
    const char *full = handle->full_path;
    if (ignore_dir(full)) {
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: ignored directory %s", full);
    } else if (handle->is_link && !follow_links) {
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: ignored link %s", full);
    } else if (handle->is_link && !upnp_database_location_holds_resolved(full)) {
      // A link to /etc (or to /) would have the whole of it walked, and
      // one to /etc/shadow listed and served.
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: ignored link leading out of the shared folders %s", full);
    } else if (handle->is_dir) {
      scan_directory(full, filter, depth + 1, last_scan, location);
    } else {
      add_entry(full, filter, location, true, true);
    }
    if (g_file_server_running.load() != 1) {
      upnp_file_find_close(handle);
      return;
    }
    handle = upnp_file_find_next_file(handle);
  }
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: scanned %s", path);
}
