#pragma once

#include <cstddef>
#include <cstdint>

// The media scanner: the job queue that other threads fill, the scanner
// thread that once a second reconciles the content locations, runs the due
// jobs, flushes the deferred writes, launches the plugins and sends the
// update events; the extension table that maps a file to its parser; the
// folder walk with its rules; removals; the scan statistics and the
// media-statistics log.
//
// The catalogue modules below this library reach the scanner only through
// the table upnp_file_scanner_hooks gives, which the program installs
// (upnp_database_scanner.h).

struct db_object;
struct upnp_database_scanner_hooks;
struct upnp_string;

// Job actions.
constexpr int32_t SCAN_JOB_ADD = 1;          // a folder moved in, or a file to add
constexpr int32_t SCAN_JOB_REMOVE = 2;       // a file or folder went away
constexpr int32_t SCAN_JOB_UPDATE = 3;       // a file was written or moved in
constexpr int32_t SCAN_JOB_FILE_ACCESS = 5;  // a client began to fetch a file

// Seconds a job other than a removal waits, so that a file still being
// written is not read half-way.
constexpr int32_t SCAN_JOB_DELAY = 5;

// Jobs that wait at most. A catalogue change that finds the queue full
// becomes a walk of its location's folder (one job per location); a fetch
// is then not counted as a play.
constexpr size_t SCAN_QUEUE_MAX_JOBS = 10000;

// Size of the two status texts, NUL included.
constexpr int32_t SCAN_STATUS_TEXT_SIZE = 1024;

// Bounds of the media-statistics log. Every host that may fetch an item
// adds a line per fetch, so without them a stranger on the network fills
// the box's disk. A day's file takes at most SCAN_STATISTICS_FILE_BYTES
// (about 5,000 ordinary lines; once full, the rest of the day is dropped,
// so the lines already there stay); at most SCAN_STATISTICS_FILES_KEPT
// files of the log (a month of days) stay in the folder, the oldest going
// first, so the log never takes more than their product (31 MiB). Each
// field from outside is cut to SCAN_STATISTICS_FIELD_BYTES as written,
// which a path or a URL of a real player stays well within.
constexpr int64_t SCAN_STATISTICS_FILE_BYTES = 1024 * 1024;
constexpr int32_t SCAN_STATISTICS_FILES_KEPT = 31;
constexpr int32_t SCAN_STATISTICS_FIELD_BYTES = 512;

// One queued job, a node of the first-in-first-out list. Every text is
// owned by the job (accounting allocator).
struct scan_job {
  char *path;           // the file or folder
  char *location_path;  // actions 1-3: folder of the location; 5: request URL; may be null
  int32_t is_directory;
  int32_t queued;  // seconds, when queued
  scan_job *next;
  char *extra;       // action 5: the client's IP address text; may be null
  int32_t location;  // actions 1-3: location id; 5: client id
  int32_t action;
  int32_t plays;  // action 5: fetches this job stands for
};

// A parser entry: reads the file, builds its object and hands it to
// db_createobject_add_to_db. filter is the location's content filter.
typedef int32_t (*file_type_parser)(const char *path, int32_t location, char filter);

// One row of the extension table. The timing fields grow for the life of
// the process and are reset by trigger_rescan.
struct file_type_entry {
  file_type_parser parser;
  const char *pattern;    // when set, the row fits only paths containing it
  const char *extension;  // without the dot; null in the end row
  char class_letter;      // 'M' music, 'P' picture, 'V' video
  float total_ms;         // time spent in the parser
  float scan_ms;          // reading time the parsers report
  float db_ms;            // database writes
  float view_ms;          // view insertion
  int32_t files;          // files parsed through this row
};

// The extension table in lookup order (the first fitting row wins), ended
// by a row whose extension is null.
extern file_type_entry g_File_Types[];

// Folders never scanned or watched, with everything below them, compared by
// whole path components without regard to case; ended by null.
extern const char *const g_Dir_Blacklist[];

// Status texts of the scanner (the web status page reads them without a
// lock; a torn read only affects the display).
extern char g_currentLocationUpdate[SCAN_STATUS_TEXT_SIZE];
extern char g_currentDirectoryUpdate[SCAN_STATUS_TEXT_SIZE];

// ---- Life cycle ----

// Creates the queue lock once and empties the queue head.
void upnp_file_scanner_init() noexcept;

// The scanner's functions as the table the catalogue modules below it call
// (upnp_database_scanner.h); static, never freed. The program installs it
// with upnp_database_set_scanner_hooks among its other registrations.
const upnp_database_scanner_hooks *upnp_file_scanner_hooks() noexcept;

// Waits up to 1000 times 10 ms for the scanner thread to end, then frees
// every queued job and deletes the queue lock.
void upnp_file_scanner_exit() noexcept;

// Thread entry of the scanner; its argument is ignored. Loops while the
// server runs; see the cycle in the source.
void *file_scanner(void *argument);

// ---- Queue ----

// Enter and leave the queue lock; without a lock they log and go on.
void upnp_file_scanner_lock() noexcept;
void upnp_file_scanner_unlock() noexcept;

// Queues a job (actions above). Nothing is queued for a null path, for a
// dot name (except file-access jobs) or for a file whose extension is not in
// the extension table. The job copies the texts. A change of a path that
// is queued already replaces that job's action and restarts its delay; a
// fetch of a path that the same client fetched through the same URL since
// its job was queued adds a play to that job. Constant time.
void upnp_file_scanner_add_to_queue(const char *location_path, const char *path, const char *extra,
                                    int32_t is_directory, int32_t location, int32_t action) noexcept;

// True when no job waits.
bool upnp_file_scanner_queue_empty() noexcept;

// The number of jobs waiting.
int32_t upnp_file_scanner_job_count() noexcept;

// Runs every due job; scanner thread only.
void check_scan_queue() noexcept;

// Reads one file again now with its location's filter.
void upnp_database_action_update(const char *path, int32_t location) noexcept;

// ---- Status ----

// Nonzero when the catalogue changed since the last cycle began.
int upnp_file_scanner_active() noexcept;

// Marks a scan as running, refreshing the item counts first when it was not.
void upnp_filescanner_start_updating() noexcept;

// Sets the location status text ("<b>mark</b>folder") and the directory
// text to "...".
void upnp_filescanner_set_location_update(int32_t location, char mark) noexcept;

// Sets the directory status text to the path relative to the current
// location ("..." for null).
void upnp_filescanner_set_directory_update(const char *path) noexcept;

// Asks the next location pass to rescan every location and resets the
// statistics.
void trigger_rescan() noexcept;

// Whether a rescan was asked for since the last cycle.
int rescan_was_requested() noexcept;

// ---- Extension table and folder walk ----

// Scans one file: rules, parser choice, the unchanged-item shortcut,
// timing. last_scan is not used.
void db_add_dir_entry(const char *path, char filter, int32_t last_scan, int32_t location) noexcept;

// Scans one file like db_add_dir_entry but without the unchanged-item
// shortcut: for content a client has just uploaded, whose stored item was
// written before the content arrived (its qh:lastUpdated may lie in the
// same or a later second than the file's time) and whose location may still
// await its first scan. The item keeps its record number.
void db_read_dir_entry(const char *path, char filter, int32_t location) noexcept;

// Walks a folder (depth 0 at the top) and hands its files to
// db_add_dir_entry.
void scan_directory(const char *path, char filter, int32_t depth, int32_t last_scan, int32_t location) noexcept;

// Class letter ('M', 'P', 'V') of the first row of the extension; 'X' for
// none or null.
char db_get_filetype_by_extension(const char *extension) noexcept;

// 1 when the path contains an entry of the compilationsdir list (letter
// case ignored), else 0.
int db_dir_IsCompilationFolder(const char *path) noexcept;

// 1 when the folder walk skips the path, else 0.
int ignore_dir(const char *path) noexcept;

// 1 for a null path, an unset dbdir, a path within dbdir, or a blacklisted
// prefix; else 0.
int upnp_folder_check_blacklist(const char *path) noexcept;

// 1 while contentdir still has an enabled entry for the location's folder
// with the location's filter; else 0.
int location_still_unchanged(int32_t location) noexcept;

// Adds the companion file of a video (a subtitle for the subtitle property,
// the DVD information file for the ifo property) to the item; returns the
// object's new head. Defined with the video entry (scan_video.h).
[[nodiscard]] db_object *add_subtitle_or_ifo(db_object *item, const char *path, int property) noexcept;

// ---- Removal and database-only additions ----

// Removes the item of a path from the database, the views and the caches;
// 1 when there was one, else 0.
int upnp_database_action_remove(const char *path) noexcept;

// Removes every item of the location below the folder.
void upnp_database_action_remove_dir(const char *folder, int32_t location) noexcept;

// Deletes the background-transcoded files of an item and queues the
// deletion of its resource rows.
void upnp_delete_transcoded_resources(const db_object *object) noexcept;

// Removes the folder of a background-transcoded file when it lies in
// varneldir and is empty.
void delete_empty_folder(const char *path) noexcept;

// qh:lastUpdated of the path's item in seconds; 0 when none.
int32_t upnp_database_get_file_last_updated_time(const char *path) noexcept;

// Puts the stored items of a location into the views without reading files.
void read_location_data_from_db(int32_t location) noexcept;

// Takes at most 10 items that another program inserted into the database
// into the views.
void check_externally_inserted_items() noexcept;

// Resolves a playlist entry: 1 found (file or HTTP URL), 2 MMS URL, 0 not
// found; *found gets a new text (caller frees), *is_url 1 for URLs.
int upnp_locate_playlist_file(const char *entry, const char *playlist, char **found, int32_t *is_url) noexcept;

// 1 when the entry names an existing file below the folder; *found then
// gets its full path (caller frees).
int upnp_locate_playlist_file_by_dir(const char *folder, const char *entry, char **found) noexcept;

// True when the path names a playlist (".m3u", ".wpl", ".pls").
bool upnp_file_scanner_is_playlist(const char *path) noexcept;

// ---- Statistics ----

// Adds the three times (milliseconds) to the row of the path's extension.
void upnp_filescanner_mark_time(const char *path, int unused, uint64_t scan_ms, uint64_t db_ms,
                                uint64_t view_ms) noexcept;

// Builds the statistics text, stores it in *text_out and returns it; the
// caller frees it with upnp_string_free.
upnp_string *upnp_filescanner_get_statistics(upnp_string **text_out) noexcept;

// Raises the play count of the path's item and stamps its last-played time.
void upnp_db_log_file_access(const char *path) noexcept;

// The same for plays fetches at once (plays below 1 do nothing).
void upnp_db_log_file_accesses(const char *path, int32_t plays) noexcept;

// Appends one line to the media-statistics log when enabled, within the
// bounds above: a field's control characters (C0, DEL, C1), U+2028, U+2029,
// bytes that are no UTF-8, the field separator ';' and '%' itself are
// written as %XX per byte, so a line is one line of five fields whatever
// the texts hold.
void file_write_statistics(const char *url, const char *path, const char *ip, int32_t client) noexcept;
