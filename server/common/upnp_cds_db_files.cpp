/*
 * Prepares the database directory at start-up, converts an older layout, and wipes directory and
 * catalogue when a rebuild is due. The state between runs is a marker file named after
 * g_strCdsDbVersionMarker: while it exists, upnp_cds_db_initial_check leaves the catalogue alone;
 * when it is missing, the check converts, wipes, recreates the directory, asks for a rescan and
 * writes the marker last. A rebuild is split in two: upnp_cds_db_rebuild sets a flag, and
 * upnp_cds_db_file_exit acts on it at shutdown by saving the user metadata and wiping. Since the
 * wipe takes the marker too, the next start goes through the initial build.
 */
#include "upnp_cds_db_files.h"

#include <stdio.h>

#include <ctime>
#include <memory>
#include <string>

#include "db_object.h"
#include "db_owned.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "dbx_playlist.h"
#include "dbx_queue.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_db_files.h"
#include "upnp_cds_db_import.h"
#include "upnp_cds_destroyobject.h"
#include "upnp_cds_sessions.h"
#include "upnp_charset.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_database_scanner.h"
#include "upnp_error.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"
#include "upnp_varnel_common.h"
#include "upnp_xml.h"

// Changing this text makes the start-up check miss the marker of an existing directory, which
// leads to a wipe and a new build of the catalogue.
const char g_strCdsDbVersionMarker[] = "5.1.4";
// The ending has to stay ".import.items": upnp_cds_db_delete passes that text as the exception to
// its tree removal, and upnp_cds_db_read_files picks its object files by it.
const char g_strCdsRebuildBackupName[] = "rebuild-backup.import.items";

// ---- Database files ----

namespace {

bool g_rebuild_requested = false;
// Numbers converted metadata files and moved playlists alike, so that two files of the same name
// from different folders get different targets within one run.
std::atomic<int> g_legacy_counter{0};

// Turns an unset directory into an empty string, which callers test before they build paths from
// it.
std::string dbdir_setting() {
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  return dbdir ? dbdir : "";
}

// Reads a whole file as one object; null when it cannot be read.
db_object *read_object_file(const std::string &path) {
  FILE *in = fopen(path.c_str(), "rb");
  if (!in) return nullptr;
  std::string data;
  char buffer[4096];
  // A count of 0 ends the loop at the end of the file and on a read error alike, so ferror has to
  // tell the two apart before the file is closed.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;) data.append(buffer, n);
  bool failed = ferror(in) != 0;
  fclose(in);
  if (failed || data.empty()) return nullptr;
  return upnp_database_object_create_from_data(data.data(), data.size());
}

// The folder a legacy playlist moves to: the music upload folder, else the
// first shared folder.
std::string legacy_playlist_folder() {
  const char *upload = upnp_ini_file_getString(UPNP_INI_UPLOADMUSICDIR);
  if (upload && *upload) return upload;
  const char *content = upnp_ini_file_getString(UPNP_INI_CONTENTDIR);
  if (!content) return "";
  std::string first = content;
  // Takes the first entry of the comma-separated list and drops what stands before a bar:
  // "M|/srv/music,/srv/video" gives "M|/srv/music" and then "/srv/music". Without a comma, find
  // returns npos and the whole setting is used.
  first = first.substr(0, first.find(','));
  size_t bar = first.find('|');
  return bar == std::string::npos ? first : first.substr(bar + 1);
}

}  // namespace

void upnp_cds_db_convert_legacy_metadata(const char *folder, const char *target) noexcept {
  if (!folder || !target) return;
  upnp_find_handle *handle = upnp_file_find_first_file(folder);
  while (handle) {
    std::string path = handle->full_path;
    std::string name = handle->name;
    // Linked folders are not entered, so a link that points back up the tree cannot make the
    // recursion endless.
    if (handle->is_dir && !handle->is_link) {
      upnp_cds_db_convert_legacy_metadata(path.c_str(), target);
    } else if (name.find(".dat.qh") != std::string::npos) {
      db_object_ptr user(read_object_file(path));
      upnp_file_unlink(path.c_str());
      // Cutting the three characters ".qh" gives the partner file: "song.dat.qh" belongs to
      // "song.dat". The first holds the user's object, the second the scanned one.
      std::string dat = path.substr(0, path.size() - 3);
      db_object_ptr scanned(read_object_file(dat));
      upnp_file_unlink(dat.c_str());
      if (user && scanned) {
        // Ownership leaves the smart pointer while properties are set, because db_object_set_prop
        // returns the head to go on with; reset takes the final head back. The merged object is
        // the user's, with resource and class taken from the scanned one.
        db_object *merged = user.release();
        const char *res = db_object_get_prop(scanned.get(), DB_PROP_RES);
        const char *cls = db_object_get_prop(scanned.get(), DB_PROP_UPNP_CLASS);
        if (res) merged = db_object_set_prop(merged, DB_PROP_RES, upnp_strdup_impl(res), 0);
        if (cls) merged = db_object_set_prop(merged, DB_PROP_UPNP_CLASS, upnp_strdup_impl(cls), 0);
        user.reset(merged);
        char out[4096];
        // With counter 0 and time 1700000000, "song.dat.qh" becomes
        // "song.dat.qh01700000000.import.items", a name that the import pass picks up and the wipe
        // spares.
        int n = snprintf(out, sizeof out, "%s%c%s%d%ld.import.items", target, '/', name.c_str(),
                         g_legacy_counter.fetch_add(1), static_cast<long>(time(nullptr)));
        // A length at or above the buffer size means that snprintf cut the path, so nothing is
        // written under the shortened name.
        if (n > 0 && static_cast<size_t>(n) < sizeof out) {
          upnp_file *file = upnp_file_open_write(out);
          if (file) {
            db_object_save(user.get(), file);
            upnp_file_close(file);
            UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:dpdb-import: created importfile (%s)", out);
          }
        }
      }
    } else if (name.find(".wpl") != std::string::npos) {
      std::string destination = legacy_playlist_folder();
      if (!destination.empty()) {
        upnp_ini_file_make_folder(destination.c_str());
        char out[4096];
        int n = snprintf(out, sizeof out, "%s%c%d%s", destination.c_str(), '/', g_legacy_counter.fetch_add(1),
                         name.c_str());
        if (n > 0 && static_cast<size_t>(n) < sizeof out) upnp_file_rename(path.c_str(), out);
      }
    }
    handle = upnp_file_find_next_file(handle);
  }
}

void upnp_cds_db_delete() noexcept {
  upnp_database_reset_locations();
  dump_db_info();
  std::string dbdir = dbdir_setting();
  std::string marker = dbdir + "/" + g_strCdsDbVersionMarker;
  // The marker goes before the tree, so that a wipe cut short leaves a directory which the next
  // start-up check treats as unbuilt.
  if (!dbdir.empty()) upnp_file_unlink(marker.c_str());
  // The tree is removed only when its path contains "db", a guard against a setting that points at
  // some other folder. With "/srv/data" the three subfolders below are emptied and the rest stays.
  if (!dbdir.empty() && dbdir.find("db") != std::string::npos) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:removing directory tree: %s", dbdir.c_str());
    upnp_file_remove_dir_sub_tree(dbdir.c_str(), ".import.items");
  }
  if (!dbdir.empty()) {
    for (const char *sub : {"watch", "cache", "temp"}) {
      std::string folder = dbdir + "/" + sub;
      upnp_file_empty_dir(folder.c_str());
    }
  }
  dbx_delete_db();
}

int upnp_cds_db_initial_check() noexcept {
  std::string dbdir = dbdir_setting();
  std::string marker = dbdir + "/" + g_strCdsDbVersionMarker;
  if (!dbdir.empty() && upnp_file_exists(marker.c_str())) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:database check ok");
    return 1;
  }
  // Conversion has to come before the wipe, which would remove the old files; its results are
  // written to the same directory as object files and so survive.
  upnp_cds_db_convert_legacy_metadata(dbdir.c_str(), dbdir.c_str());
  upnp_cds_db_delete();
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:invoking initial database build");
  if (upnp_ini_file_create_db_dir() != 0) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:initial database build failed");
    return 0;
  }
  // Read again after upnp_ini_file_create_db_dir, so that the marker goes into the directory the
  // setting names now.
  dbdir = dbdir_setting();
  marker = dbdir + "/" + g_strCdsDbVersionMarker;
  upnp_database_reset_locations();
  upnp_cds_db_trigger_rescan();
  // Written as the last step: a failure further up leaves no marker, and the next start tries the
  // build again. Its existence is what counts, so the file stays empty.
  upnp_file *file = upnp_file_open_write(marker.c_str());
  if (!file) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:initial database build failed");
    return 0;
  }
  upnp_file_close(file);
  return 1;
}

void upnp_cds_db_file_init() noexcept {
  if (!upnp_cds_db_initial_check()) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:(upnp_cds_db_file_init) failed");
    upnp_exit(-1);
    return;
  }
  std::string dbdir = dbdir_setting();
  if (dbdir.empty()) return;
  std::string temp = dbdir + "/temp";
  upnp_ini_file_make_folder(dbdir.c_str());
  upnp_ini_file_make_folder(temp.c_str());
  // Emptied at each start, so that temporary files of an earlier run do not pile up.
  upnp_file_empty_dir(temp.c_str());
}

int upnp_cds_db_rebuild() noexcept {
  g_rebuild_requested = true;
  return 0;
}

void upnp_cds_db_file_exit() noexcept {
  // Without a request, shutdown leaves directory and catalogue untouched. The flag is cleared at
  // the end, so a second call does nothing.
  if (!g_rebuild_requested) return;
  // The user's own metadata (ratings, titles they changed, play counts)
  // lives only in the catalogue; it is saved as an object file, which the
  // wipe keeps and the first pass after the rebuild reads back.
  std::string dbdir = dbdir_setting();
  if (!dbdir.empty()) {
    std::string backup = dbdir + "/" + g_strCdsRebuildBackupName;
    if (dbx_create_user_metadata_backup(backup.c_str()) != 0)
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:user metadata backup before the rebuild failed");
  }
  upnp_cds_db_delete();
  g_rebuild_requested = false;
}

void upnp_cds_db_trigger_rescan() noexcept { upnp_database_scanner().trigger_rescan(); }
