#pragma once

#include <cstdint>

// The scanner queue and thread. For now the queue's lifecycle and the
// thread's loop; the scan itself joins as the scanner is built.

// Creates the scan-queue lock once and empties the queue.
void upnp_file_scanner_init() noexcept;

// Waits up to 1000 times 10 ms for the scanner thread to end, then frees
// the queue and deletes its lock.
void upnp_file_scanner_exit() noexcept;

// Thread entry of the scanner; its argument is ignored. It loops while the
// module run flag is 1, runs the plugin launcher and sends the eventing
// updates once a second, and marks itself ended when it leaves.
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
// object's new head. For now no companion is looked for; the lookup joins
// with the video entry.
[[nodiscard]] db_object *add_subtitle_or_ifo(db_object *item, const char *path, int property) noexcept;
