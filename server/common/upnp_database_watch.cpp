#include "upnp_database_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>

#include "upnp_database_locations.h"
#include "upnp_database_scanner.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_thread.h"

const upnp_watch_action g_watch_actions[8] = {
    {0x8, UPNP_SCAN_UPDATE},         // closed after writing
    {0x40, UPNP_SCAN_REMOVE},        // moved out
    {0x80, UPNP_SCAN_UPDATE},        // moved in
    {0x200, UPNP_SCAN_REMOVE},       // deleted
    {0x40000040, UPNP_SCAN_REMOVE},  // folder moved out
    {0x40000080, UPNP_SCAN_ADD},     // folder moved in
    {0x40000100, UPNP_SCAN_ADD},     // folder created: watched and walked
    {0x40000200, UPNP_SCAN_REMOVE},  // folder deleted
};

namespace {

// IN_Q_OVERFLOW: the kernel dropped events (its watch descriptor is -1).
constexpr uint32_t k_queue_overflow = 0x4000;
// Size of an event without its name.
constexpr size_t k_event_header = 16;
// How often a blocked read looks at the stop flags, in milliseconds: the
// wake-up file cannot be written into a read-only share.
constexpr int k_poll_ms = 1000;
// Subfolder levels watched below a location, as deep as the scanner walks;
// a loop of folder links ends here.
constexpr int k_max_depth = 20;
// How far file times may lag the system clock (a coarse timer tick).
constexpr long k_file_clock_margin_ns = 50000000L;
// Longest path a map file may give (length with its NUL).
constexpr uint32_t k_map_path_max = 4096;

// Names of the status and locations files, written into the data folder,
// which may itself be shared.
constexpr const char *k_own_files[] = {UPNP_DB_INFO_FILE_NAME, UPNP_LOCATIONS_FILE_NAME};

std::atomic<int32_t> g_watch_threads{0};

bool contains_dbdir(const char *path) {
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  return dbdir && *dbdir && strstr(path, dbdir) != nullptr;
}

void write_map_file(const char *map_folder, int32_t descriptor, const char *path) {
  char name[32];
  snprintf(name, sizeof name, "/%ld", static_cast<long>(descriptor));
  std::string file = std::string(map_folder) + name;
  uint32_t length = static_cast<uint32_t>(strlen(path) + 1);
  std::string data(reinterpret_cast<const char *>(&length), sizeof length);
  data.append(path, length);
  upnp_file_replace(file.c_str(), data.data(), data.size());
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "upnp_database_watch_add_folder: \"%s\" -> %s", path, file.c_str());
}

// The folder of a watch descriptor from its map file, without a trailing
// '/'; empty when the file cannot be read.
std::string read_map_file(const std::string &map_folder, int32_t descriptor) {
  std::string file = map_folder + "/" + std::to_string(descriptor);
  upnp_file *map = upnp_file_open_read(file.c_str());
  std::string folder;
  uint32_t length = 0;
  if (map && upnp_file_read_fully(map, &length, sizeof length) == sizeof length && length > 0 &&
      length <= k_map_path_max) {
    folder.resize(length);
    int32_t n = upnp_file_read_fully(map, &folder[0], static_cast<int32_t>(length));
    folder.resize(n > 0 ? static_cast<size_t>(n) : 0);
    folder = folder.substr(0, folder.find('\0'));
  }
  upnp_file_close(map);
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

bool is_link(const char *path) {
  struct stat64 entry;
  return lstat64(path, &entry) == 0 && S_ISLNK(entry.st_mode);
}

// True unless path is a symbolic link that the settings or its target
// keep the server from following.
bool leads_inside(const char *path) {
  if (!is_link(path)) return true;
  return upnp_ini_file_getInt(UPNP_INI_FOLLOWLINKS) == 1 && upnp_database_location_holds_resolved(path);
}

// Folders whose changes the first watches may have come too late for: the
// location's first walk runs beside the thread that places them, so a
// folder made or filled after the walk had passed its parent but before
// its own watch was placed gives no event and was not walked. A folder
// changed since the placing began is walked once more (the walk confirms
// stored items, so it costs little).
struct late_walks {
  int32_t id;
  const char *location_folder;
  struct timespec since;  // a folder changed at or after this is walked
};

// What a watch thread is started with: the location, and the time its
// start was asked for, which is before the location's walk begins.
struct watch_box {
  int32_t id;
  struct timespec asked;
};

bool changed_since(const char *folder, const struct timespec &since) {
  struct stat64 entry;
  if (stat64(folder, &entry) != 0) return false;
  return entry.st_mtim.tv_sec > since.tv_sec ||
         (entry.st_mtim.tv_sec == since.tv_sec && entry.st_mtim.tv_nsec >= since.tv_nsec);
}

// through_link: the folder is reached through a symbolic link below the
// location, so it may also be reached by its own path.
void add_folder(int32_t monitor, const char *folder, const char *map_folder, int depth, const late_walks *late,
                bool through_link) {
  if (!folder || strcmp(folder, ".") == 0 || strcmp(folder, "..") == 0) return;
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  if (!dbdir || !*dbdir || upnp_database_scanner().folder_check_blacklist(folder)) return;
  if (contains_dbdir(folder)) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "upnp_database_watch_add_folder: files in \"%s\" not watched.", folder);
    return;
  }
  int descriptor = fsmon_add_watch(monitor, folder);
  if (descriptor < 0) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "upnp_database_watch_add_folder: fsmon_add_watch failed for \"%s\"", folder);
    return;
  }
  // A folder reached both by its own path and through a link gets one
  // descriptor, and its events name the path in the map. The folder's own
  // path is kept whichever way the placement came first: else a new file
  // there would be listed only under the link, and under a path that dies
  // with the link.
  if (!through_link || read_map_file(map_folder, descriptor).empty())
    write_map_file(map_folder, descriptor, folder);
  if (late && changed_since(folder, late->since))
    upnp_database_scanner().add_to_queue(late->location_folder, folder, nullptr, 1, late->id, UPNP_SCAN_ADD);
  if (depth >= k_max_depth) return;
  bool follow_links = upnp_ini_file_getInt(UPNP_INI_FOLLOWLINKS) == 1;
  for (upnp_find_handle *entry = upnp_file_find_first_file(folder); entry; entry = upnp_file_find_next_file(entry)) {
    // A linked folder is watched only when it lies in a shared folder.
    if (entry->is_dir && (!entry->is_link || (follow_links && upnp_database_location_holds_resolved(entry->full_path))))
      add_folder(monitor, entry->full_path, map_folder, depth + 1, late, through_link || entry->is_link);
  }
}

// The kernel's queue of events overflowed: changes were lost without a
// trace. The whole location is walked (the walk confirms stored items, so
// it costs little) and its folders are watched again (folders made during
// the burst were never added).
void handle_overflow(int32_t id, int32_t monitor, const std::string &map_folder, const char *location_folder) {
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_PROBLEM,
           "LOG_SCAN: upnp_database_watch_dir - inotify queue overflow on %s; the location is walked again",
           location_folder);
  add_folder(monitor, location_folder, map_folder.c_str(), 0, nullptr, false);
  upnp_database_scanner().add_to_queue(location_folder, location_folder, nullptr, 1, id, UPNP_SCAN_ADD);
}

// Handles one event; location_folder is the watched location's folder.
void handle_event(int32_t id, int32_t monitor, const std::string &map_folder, const char *location_folder,
                  int32_t descriptor, uint32_t mask, const char *name) {
  if (mask & k_queue_overflow) {
    handle_overflow(id, monitor, map_folder, location_folder);
    return;
  }
  if (*name) UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:inotify name=%s mask=%d", name, static_cast<int>(mask));
  for (const char *own : k_own_files)
    if (strcmp(name, own) == 0) return;
  int32_t action = upnp_database_watch_action(mask);
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "\"%s\" on watch dir #%d 0x%x nAction=%d", name, static_cast<int>(descriptor),
           mask, static_cast<int>(action));
  if (action == 0) return;
  std::string folder = read_map_file(map_folder, descriptor);
  std::string full = folder + "/" + name;
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "watch - filename = %s", full.c_str());
  if (contains_dbdir(full.c_str())) return;
  // The wake-up file is this module's own; one that a stop left behind
  // (its writer died before deleting it) goes as soon as it is seen.
  if (strcmp(name, UPNP_WATCH_WAKEUP_FILE_NAME) == 0 && folder == location_folder) {
    if (!(mask & UPNP_WATCH_IS_DIR)) upnp_file_unlink(full.c_str());
    return;
  }
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "watch - filename = %s 1", full.c_str());
  upnp_file_info info{};
  if (upnp_file_stat(full.c_str(), &info) == 0 && (info.mode & 0x4000) && leads_inside(full.c_str()))
    add_folder(monitor, full.c_str(), map_folder.c_str(), 0, nullptr, is_link(full.c_str()));
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "add_to_queue \"%s\"", full.c_str());
  // A folder made, copied or unpacked in is walked once its watches are
  // placed: the files written into it before then give no event of their
  // own. Those written later give one as well, and their job finds the item
  // the walk stored, so nothing is listed twice.
  upnp_database_scanner().add_to_queue(location_folder, full.c_str(), nullptr, (mask & UPNP_WATCH_IS_DIR) ? 1 : 0, id,
                                       action);
}

// Reads and handles events until the location's flag drops, the server
// stops or the monitor fails.
void watch_loop(int32_t id, int32_t monitor, const std::string &map_folder, const char *folder, char *buffer) {
  while (upnp_database_location_get_watch_active(id) == 1 && g_file_server_running.load() == 1) {
    struct pollfd ready = {monitor, POLLIN, 0};
    int polled = poll(&ready, 1, k_poll_ms);
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    if (polled < 0) return;
    memset(buffer, 0, UPNP_WATCH_EVENT_BUFFER);
    ssize_t n = read(monitor, buffer, UPNP_WATCH_EVENT_BUFFER);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    size_t bytes = static_cast<size_t>(n);
    for (size_t offset = 0; offset + k_event_header <= bytes;) {
      int32_t descriptor;
      uint32_t mask, name_length;
      memcpy(&descriptor, buffer + offset, 4);
      memcpy(&mask, buffer + offset + 4, 4);
      memcpy(&name_length, buffer + offset + 12, 4);
      if (name_length > bytes - offset - k_event_header) break;
      std::string name(buffer + offset + k_event_header, name_length);
      name = name.substr(0, name.find('\0'));
      handle_event(id, monitor, map_folder, folder, descriptor, mask, name.c_str());
      offset += k_event_header + name_length;
    }
  }
}

void watch(int32_t id, const struct timespec &asked) {
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  if (id == 0 || id == -1) return;
  char *folder = upnp_database_location_get_location(id);
  if (!folder) return;
  if (!dbdir || !*dbdir) {
    upnp_database_location_set_watch_active(id, 0);
    upnp_free_impl(folder);
    return;
  }
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "upnp_database_watch_dir LOC=%s", folder);
  // Every thread opens its own monitor: one of a thread still cleaning up
  // after a stop must not be shared.
  int32_t monitor = fsmon_init();
  upnp_database_location_set_fsmon_fd(id, monitor);
  if (monitor < 0) {
    upnp_print_message_to_console(LOG_LEVEL_PROBLEM, LOG_DB, "inotify not ok on %s, goto end.\n", folder);
    upnp_database_location_set_evented(id, 0);
    upnp_database_location_set_watch_active(id, 0);
    upnp_database_location_set_fsmon_fd(id, 0);
    upnp_free_impl(folder);
    return;
  }
  std::string map_folder = std::string(dbdir) + "/watch" + std::to_string(id);
  // Map files that a stopped process left name descriptors of a monitor
  // that is gone; the placement keeps a folder's own path only against the
  // files of this monitor.
  if (contains_dbdir(map_folder.c_str())) upnp_file_remove_dir_tree(map_folder.c_str(), nullptr);
  upnp_ini_file_make_folder(map_folder.c_str());
  const late_walks late = {id, folder, asked};
  add_folder(monitor, folder, map_folder.c_str(), 0, &late, false);
  upnp_database_location_set_watch_active(id, 1);
  char *buffer = static_cast<char *>(upnp_malloc_impl(UPNP_WATCH_EVENT_BUFFER));
  if (!buffer)
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:upnp_folder_watch_thread out of memory");
  else
    watch_loop(id, monitor, map_folder, folder, buffer);
  if (buffer) upnp_free_impl(buffer);
  upnp_database_location_set_watch_active(id, 0);
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "fsmon_release LOC=%s", folder);
  fsmon_release(monitor);
  if (upnp_database_location_get_fsmon_fd(id) == monitor) upnp_database_location_set_fsmon_fd(id, 0);
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "remove_dir_tree %s", map_folder.c_str());
  if (contains_dbdir(map_folder.c_str())) upnp_file_remove_dir_tree(map_folder.c_str(), nullptr);
  upnp_free_impl(folder);
}

}  // namespace

int32_t upnp_database_watch_action(uint32_t mask) noexcept {
  for (const upnp_watch_action &row : g_watch_actions)
    if (row.mask == mask) return row.action;
  return 0;
}

void *upnp_database_watch_dir(void *argument) {
  upnp_init_thread("upnp_database_watch_dir");
  auto *box = static_cast<watch_box *>(argument);
  int32_t id = box ? box->id : 0;
  struct timespec asked = box ? box->asked : timespec{};
  if (box) upnp_free_impl(box);
  watch(id, asked);
  --g_watch_threads;
  upnp_end_thread();
}

void upnp_database_watch_add_folder(int32_t monitor, const char *folder, const char *map_folder) noexcept {
  if (!map_folder) return;
  add_folder(monitor, folder, map_folder, 0, nullptr, false);
}

bool upnp_database_watch_start(int32_t id) noexcept {
  auto *box = static_cast<watch_box *>(upnp_malloc_impl(sizeof(watch_box)));
  if (!box) return false;
  box->id = id;
  clock_gettime(CLOCK_REALTIME, &box->asked);
  // File times come from a clock that may lag this one by a timer tick; a
  // margin keeps a change made just after this moment from looking older.
  box->asked.tv_nsec -= k_file_clock_margin_ns;
  if (box->asked.tv_nsec < 0) {
    box->asked.tv_nsec += 1000000000L;
    --box->asked.tv_sec;
  }
  // Counted before the thread runs, so that a stop right after the start
  // waits for it too.
  ++g_watch_threads;
  if (upnp_start_thread(upnp_database_watch_dir, box, 3) != 0) return true;
  --g_watch_threads;
  upnp_free_impl(box);
  return false;
}

int32_t upnp_database_watch_thread_count() noexcept { return g_watch_threads.load(); }
