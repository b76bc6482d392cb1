#pragma once

#include <cstdint>

// The scanner queue and thread. For now the queue's lifecycle and the
// thread's loop; the scan itself joins as the scanner is built.

// Creates the scan-queue lock once and empties the queue, and installs the
// scanner's functions for the catalogue modules below it (content
// locations, folder watch, playlists, item write path).
void upnp_file_scanner_init() noexcept;

// Waits up to 1000 times 10 ms for the scanner thread to end, then frees
// the queue and deletes its lock.
void upnp_file_scanner_exit() noexcept;

// Thread entry of the scanner; its argument is ignored. It loops while the
// module run flag is 1: the pass over the content locations, the deferred
// writes, the plugin launcher and the eventing updates once a second; it
// marks itself ended when it leaves.
void *file_scanner(void *argument);

// Adds the three times (milliseconds) to the scanner statistics row of the
// path's extension. For now it records nothing; the statistics join with the
// scanner.
void upnp_filescanner_mark_time(const char *path, int unused, uint64_t scan_ms, uint64_t db_ms,
                                uint64_t view_ms) noexcept;

// 1 when the file's folder holds a compilation (its tracks get the artist
// "Various"). For now no folder does; the rule joins with the scanner.
int db_dir_IsCompilationFolder(const char *path) noexcept;

struct db_object;

// Adds the companion file of a video (a subtitle for the subtitle property,
// the DVD information file for the ifo property) to the item; returns the
// object's new head. Defined with the video entry (scan_video.h).
[[nodiscard]] db_object *add_subtitle_or_ifo(db_object *item, const char *path, int property) noexcept;

// ---- Calls of the catalogue modules ----
//
// For now stand-ins with the real prototypes: the queue, the folder walk and
// the playlist-entry lookup join as the scanner is built.

// Queues a job for a file or folder of a location (1 add, 2 remove,
// 3 update). For now the job is dropped.
void upnp_file_scanner_add_to_queue(const char *location_path, const char *path, const char *extra,
                                    int32_t is_directory, int32_t location, int32_t action) noexcept;

// Reads one file again now. For now nothing is read.
void upnp_database_action_update(const char *path, int32_t location) noexcept;

// Nonzero while a scan is marked running; for now never.
int upnp_file_scanner_active() noexcept;

// Marks a scan as running; for now nothing is marked.
void upnp_filescanner_start_updating() noexcept;

// Status text of the location being worked on; for now none is kept.
void upnp_filescanner_set_location_update(int32_t location, char mark) noexcept;

// Whether a full rescan was requested; for now never.
int rescan_was_requested() noexcept;

// Walks a folder of a location and hands its files to the parsers. For now
// nothing is walked.
void scan_directory(const char *path, char filter, int32_t depth, int32_t last_scan, int32_t location) noexcept;

// Puts the stored items of a location into the views; for now nothing.
void read_location_data_from_db(int32_t location) noexcept;

// 1 for folders that are never scanned or watched: for now a null path,
// an unset dbdir and the paths within it.
int upnp_folder_check_blacklist(const char *path) noexcept;

// Resolves a playlist entry: 1 found (file or HTTP URL), 2 MMS URL, 0 not
// found; *found gets a new text. For now nothing is found.
int upnp_locate_playlist_file(const char *entry, const char *playlist, char **found, int32_t *is_url) noexcept;

// Class letter of an extension ('M', 'P', 'V'); for now 'X' for all.
char db_get_filetype_by_extension(const char *extension) noexcept;
