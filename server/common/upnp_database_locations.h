#pragma once

// Content locations: every folder shared through the contentdir setting,
// the three upload folders (ids 1 to 3) and the folder of imported online
// content (id 4). The list is kept in the locations file beside the
// settings, compared with contentdir once per scanner cycle, and drives the
// per-location work: when a folder is scanned, its folder-watch thread,
// the removal of folders no longer shared and of vanished files. The same
// module writes the db.info status file and keeps the item counts.
//
// Every operation takes the list lock only around its own look at the list
// and never hands out a pointer into a node (folders come as copies), so
// callers see other threads' changes between two calls.

#include <cstdint>
#include <ctime>

#include "dbx_playlist.h"
#include "upnp_thread.h"

// Name of the locations file in the data directory.
constexpr const char *UPNP_LOCATIONS_FILE_NAME = "zavrelmedia-locations.db";
// Name of the status file in the data directory.
constexpr const char *UPNP_DB_INFO_FILE_NAME = "db.info";
// The file written into a watched folder to wake its watch thread.
constexpr const char *UPNP_WATCH_WAKEUP_FILE_NAME = "temp.kvs";
// First id of a shared folder; ids 5 to 9 are never given out.
constexpr int32_t UPNP_FIRST_SHARED_LOCATION = 10;
// Fixed ids.
constexpr int32_t UPNP_LOCATION_UPLOAD_MUSIC = 1;
constexpr int32_t UPNP_LOCATION_UPLOAD_PICTURES = 2;
constexpr int32_t UPNP_LOCATION_UPLOAD_VIDEOS = 3;
constexpr int32_t UPNP_LOCATION_ONLINE = 4;

// One content location, a node of g_db_locations: the locations file's
// records in file order, new locations put at the head. The folder is
// owned; nodes are freed by the list.
struct db_location {
  int32_t id;
  int32_t fsmon_fd;  // change monitor of the watch thread; 0 when none
  char *folder;      // the contentdir entry's text after its three-character prefix
  int32_t type;      // 1: a folder on a disk
  char cFilter;      // 'M', 'P', 'V' or 'A'
  int32_t dFlag;     // the entry carried 'D' (filter then 'A')
  int32_t enabled;   // the entry begins with '+'
  int32_t reserved;  // stored and read back, otherwise unused
  int32_t evented;   // watched by change events
  int32_t rescanTime;      // minutes between rescans; -1 events only, 0 never by time
  int32_t timeOfLastScan;  // start of the last completed scan, seconds; 0 never
  int32_t watchActive;     // 1 while the watch thread runs; cleared to stop it
  int32_t valid;           // cleared when the folder left contentdir
  int32_t initialScanRequired;  // not stored
  db_location *next;
};

extern db_location *g_db_locations;
extern CriticalSection g_database_locations_section;

// Numbers of music, picture and video items as the views last reported them.
extern int32_t g_db_songs;
extern int32_t g_db_pictures;
extern int32_t g_db_videos;

// ---- Life cycle ----

// Creates the list lock once and empties the list (server start).
void upnp_database_init_local_sources() noexcept;

// Loads the locations file and merges the contentdir setting into the list;
// writes the file when it did not exist.
void upnp_database_read_local_sources() noexcept;

// Writes the file (atomically) when a stored field changed; locations that
// are no longer valid are dropped from the list here. A file that cannot be
// written leaves the changed flag set for the next try.
void upnp_database_write_local_sources() noexcept;

// Frees every node; the lock stays.
void upnp_database_clear_locations() noexcept;

// Tells every watch thread to stop and waits for them, at most 3 s.
void upnp_database_stop_watch_threads() noexcept;

// Stops the watch threads that still run, frees every node and deletes the
// lock (shutdown).
void upnp_database_free_local_sources() noexcept;

// Sets every time of last scan to 0 so that each location is scanned again.
void upnp_database_reset_locations() noexcept;

// A new node from a contentdir entry ("+M|/folder") with the given id, put
// at the head of the list; null without memory. The caller holds the lock.
[[nodiscard]] db_location *upnp_database_location_create(const char *entry, int32_t id) noexcept;

// Seeds the random generator (server start); the release does nothing.
void upnp_database_utility_init() noexcept;
void upnp_database_utility_release() noexcept;

// ---- Lookups ----
//
// A folder holds a path when the path is the folder or lies below it,
// compared by whole names: "/data/music" holds "/data/music/a.mp3" but not
// "/data/musicbox/a.mp3". Locations without a folder hold nothing.

// The id after the given one in list order (0: the first); -1 at the end,
// for an empty list and for an unknown id.
int32_t upnp_database_get_next_location(int32_t id) noexcept;

// The location with the longest folder that holds the path (the first in
// list order on equal length); -1 when none.
int32_t upnp_database_location_find_matching_location(const char *path) noexcept;

// True when path, symbolic links resolved, is the folder of an enabled
// location or lies inside one (its folder resolved too). A link in a
// shared folder is followed only when this holds for it: a link to
// /etc/shadow or to / must not make the server list or serve what it can
// read. False for a path that cannot be resolved.
bool upnp_database_location_holds_resolved(const char *path) noexcept;

// The first location in list order whose folder holds the path; -1 when none.
int32_t upnp_database_get_location_by_path(const char *path) noexcept;

// The upload location (ids 1 to 4) whose folder holds path, by its text
// (links are not resolved here); -1 when none.
int32_t upnp_database_get_upload_location(const char *path) noexcept;

// The first location whose folder equals the text; 0 when none.
int32_t upnp_database_location_find_by_folder(const char *folder) noexcept;

// Getters; the value in brackets for an id not in the list.
int32_t upnp_database_location_get_enabled(int32_t id) noexcept;       // (0)
int32_t upnp_database_location_get_rescanTime(int32_t id) noexcept;    // (-1)
int32_t upnp_database_location_get_evented(int32_t id) noexcept;       // (0)
// A new copy of the folder (accounting allocator; the caller frees it).
[[nodiscard]] char *upnp_database_location_get_location(int32_t id) noexcept;  // (null)
char upnp_database_location_get_cFilter(int32_t id) noexcept;  // 'D' with the D flag, else the filter ('A')
int32_t upnp_database_location_get_dFlag(int32_t id) noexcept;                 // (0)
int32_t upnp_database_location_get_watch_active(int32_t id) noexcept;          // (0)
int32_t upnp_database_location_get_timeOfLastScan(int32_t id) noexcept;        // (0)
int32_t upnp_database_location_get_initial_scan_required(int32_t id) noexcept; // (0)
int32_t upnp_database_location_get_type(int32_t id) noexcept;                  // (-1)
int32_t upnp_database_location_get_is_valid(int32_t id) noexcept;              // (0)
int32_t upnp_database_location_get_fsmon_fd(int32_t id) noexcept;              // (-1)

// The largest time of last scan of all locations; 0 for an empty list.
int32_t upnp_database_location_get_latest_scantime() noexcept;

// ---- Setters (an unknown id changes nothing) ----
//
// Setters of stored fields mark the file for writing when the value changes.

void upnp_database_location_set_timeOfLastScan(int32_t id, int32_t time) noexcept;
void upnp_database_location_set_enabled(int32_t id, int32_t enabled) noexcept;
// 'D' sets the D flag with filter 'A'; any other letter clears the D flag.
void upnp_database_location_set_cFilter(int32_t id, char filter) noexcept;
void upnp_database_location_set_is_valid(int32_t id, int32_t valid) noexcept;
void upnp_database_location_set_rescanTime(int32_t id, int32_t minutes) noexcept;
// Clearing also sets the rescan interval to 60 minutes (rescans by time).
void upnp_database_location_set_evented(int32_t id, int32_t evented) noexcept;
void upnp_database_location_set_initial_scan_required(int32_t id, int32_t required) noexcept;
void upnp_database_location_set_fsmon_fd(int32_t id, int32_t fd) noexcept;
// Clearing the flag stops the watch thread: a wake-up file is written into
// the folder and deleted again, whose events end the thread's blocking read.
void upnp_database_location_set_watch_active(int32_t id, int32_t active) noexcept;

// ---- Fixed ids ----

bool upnp_database_is_upload_location(int32_t id) noexcept;         // 1 to 4
bool upnp_database_is_user_playlist_location(int32_t id) noexcept;  // 1 to 3
// "music/playlists" 1, "picture/playlists" 2, "video/playlists" 3, else 1.
int32_t upnp_database_get_location_for_user_generated_playlists(const char *name) noexcept;
int32_t upnp_database_get_location_for_online_content() noexcept;  // 4

// True when a contentdir entry begins with '+'.
bool upnp_database_is_content_shared() noexcept;

// The time of the catalogue's last change: the latest time of last scan.
int32_t upnp_cds_db_get_last_updatetime() noexcept;

// The folder of a file below a location, relative to the location's folder,
// as a new text: "a/b" for "<folder>/a/b/c.mp3". Null for a null path, an
// unknown id or a file directly in the folder.
[[nodiscard]] char *upnp_database_translate_full_path_to_relative_path(const char *path, int32_t id) noexcept;

// ---- Scanner-thread work ----

// One pass over every location (once per scanner cycle): removed, disabled
// and changed folders, watch threads, due scans, vanished files; then new
// contentdir entries become locations and the file is written.
void upnp_database_check_all_locations() noexcept;

// Starts the folder-watch thread of an enabled, evented disk location with
// a nonzero rescan interval.
void upnp_database_setup_watch_thread_for_location(int32_t id) noexcept;

// Removes every item of the location from the views and deletes its rows.
void upnp_database_all_files_from_location(int32_t id) noexcept;

// Deletes the items of the location whose files no longer exist.
void upnp_database_remove_deleted_files_from_location(int32_t id) noexcept;

// ---- Status and counts ----

// The server start time db.info reports; the program sets it at start.
void upnp_database_set_server_start_time(time_t start) noexcept;

// The server start time set above (0 before it was set).
time_t upnp_database_get_server_start_time() noexcept;

// Rewrites the db.info status file in the data directory.
void dump_db_info() noexcept;

// Refreshes the three counts from the views.
void db_update_item_counts() noexcept;

// Refreshes the counts and stores them through the pointers that are given.
void db_get_item_counts(int32_t *music, int32_t *pictures, int32_t *videos) noexcept;
