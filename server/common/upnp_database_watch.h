#pragma once

// The folder watch: one thread per evented content location receives the
// kernel's change events for the location's folder and all its subfolders
// and turns each relevant one into a scanner job. Events name only a watch
// descriptor and a file name, so the thread keeps a watch map on disk: in
// "<dbdir>/watch<id>" one file per watched folder, named after its watch
// descriptor, holding the folder's path (a 4-byte length in host order,
// then the path and its NUL).

#include <cstddef>
#include <cstdint>

// Bytes the thread reads events into.
constexpr size_t UPNP_WATCH_EVENT_BUFFER = 16384;
// The folder bit of an event mask.
constexpr uint32_t UPNP_WATCH_IS_DIR = 0x40000000;

// One row of the mask-to-action table: an event mask, compared whole, and
// the scanner action it asks for (0: the event is skipped).
struct upnp_watch_action {
  uint32_t mask;
  int32_t action;
};

extern const upnp_watch_action g_watch_actions[8];

// The scanner action of an event mask; 0 when the event is skipped.
int32_t upnp_database_watch_action(uint32_t mask) noexcept;

// Thread entry: takes the location id and the time of the start out of the
// box upnp_database_watch_start made (and frees the box) and watches the
// location until its watch-active flag
// is cleared or the server stops. Started by upnp_database_watch_start.
void *upnp_database_watch_dir(void *argument);

// Starts the watch thread of a location, detached with priority class 3;
// false when it could not be started.
bool upnp_database_watch_start(int32_t id) noexcept;

// Watches a folder and, recursively, its subfolders on the monitor, writing
// one map file per watched folder into map_folder.
void upnp_database_watch_add_folder(int32_t monitor, const char *folder, const char *map_folder) noexcept;

// Watch threads running now; the shutdown waits for them.
int32_t upnp_database_watch_thread_count() noexcept;
