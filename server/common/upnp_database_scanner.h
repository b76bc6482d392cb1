#pragma once

// The calls of the catalogue modules (locations, folder watch, playlists,
// item write path) into the media scanner. The scanner's library sits above
// this one and links it, so the scanner offers its functions as this table
// (upnp_file_scanner_hooks) and the program installs it; the catalogue never
// includes the scanner's header. Until then, and for every entry left null,
// a stand-in answers as a scanner that has nothing to do would.

#include <cstdint>

// Scanner job actions of the folder watch.
enum upnp_scanner_action : int32_t {
  UPNP_SCAN_ADD = 1,     // scan a folder or add a file
  UPNP_SCAN_REMOVE = 2,  // remove a folder's or a file's items
  UPNP_SCAN_UPDATE = 3,  // read a file again
};

// One entry per scanner function the catalogue calls, with the scanner's
// own prototypes. Stand-in behaviour of a null entry in brackets.
struct upnp_database_scanner_hooks {
  // Marks a scan as running (nothing).
  void (*start_updating)();
  // Status text of the location being worked on, mark '+', '-' or '~'
  // (nothing).
  void (*set_location_update)(int32_t location, char mark);
  // Whether the user asked for a full rescan (0).
  int (*rescan_was_requested)();
  // Walks a location's folder and hands its files to the parsers (nothing).
  void (*scan_directory)(const char *folder, char filter, int32_t depth, int32_t last_scan, int32_t location);
  // Puts the stored items of the online location into the views (nothing).
  void (*read_location_data_from_db)(int32_t location);
  // Nonzero while a scan is marked running (0).
  int (*file_scanner_active)();
  // Queues a job for a file or folder (the job is dropped).
  void (*add_to_queue)(const char *location_folder, const char *path, const char *extra, int32_t is_directory,
                       int32_t location, int32_t action);
  // 1 for folders never scanned or watched (1 for a null path, an unset
  // dbdir and paths within it, else 0).
  int (*folder_check_blacklist)(const char *path);
  // Resolves a playlist entry to a file or URL: 1 found, 2 MMS URL, 0 not
  // found; *found gets a new text, *is_url 1 for URLs (0, nothing found).
  int (*locate_playlist_file)(const char *entry, const char *playlist, char **found, int32_t *is_url);
  // Class letter 'M', 'P', 'V' of a file extension, 'X' for none ('X').
  char (*filetype_by_extension)(const char *extension);
  // Adds a file's parse, database and views times to the statistics
  // (nothing).
  void (*mark_time)(const char *path, int unused, uint64_t scan_ms, uint64_t db_ms, uint64_t view_ms);
  // Reads one file again now (nothing).
  void (*action_update)(const char *path, int32_t location);
  // 1 while the settings still share the location's folder, enabled and
  // with the same content filter (1).
  int (*location_still_unchanged)(int32_t location);
  // Removes the item of a file from the database, the views and the caches;
  // 1 when there was one (0).
  int (*action_remove)(const char *path);
  // Scans one file now with the given content filter: uploads, imported
  // resources (nothing).
  void (*add_dir_entry)(const char *path, char filter, int32_t last_scan, int32_t location);
  // Asks the next location pass to rescan every location (nothing).
  void (*trigger_rescan)();
  // Status text of the folder or file being worked on (nothing).
  void (*set_directory_update)(const char *path);
  // qh:lastUpdated of the path's stored item in seconds (0).
  int32_t (*file_last_updated_time)(const char *path);
  // Like add_dir_entry, but the file is always read, even when its stored
  // item looks current: content that a client has just sent (nothing).
  void (*read_dir_entry)(const char *path, char filter, int32_t location);
};

// Installs the scanner's functions (copied); null restores the stand-ins.
// The media server installs the scanner's table (upnp_file_scanner_hooks) in
// upnp_mediaserver_install_hooks (server/upnp_mediaserver_hooks.cpp), before
// the scanner and the location pass run; read without a lock.
void upnp_database_set_scanner_hooks(const upnp_database_scanner_hooks *hooks) noexcept;

// The installed functions with every null entry replaced by its stand-in.
const upnp_database_scanner_hooks &upnp_database_scanner() noexcept;
