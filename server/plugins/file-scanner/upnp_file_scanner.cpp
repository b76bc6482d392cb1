#include "upnp_file_scanner.h"

#include <sched.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>

#include "dbx_queue.h"
#include "upnp_cds_db_import.h"
#include "upnp_cds_sessions.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_database_scanner.h"
#include "upnp_eventing.h"
#include "upnp_file_scanner_int.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_plugins.h"
#include "upnp_run_state.h"
#include "upnp_soap.h"
#include "upnp_thread.h"

std::atomic<int> g_scan_active{1};
char g_currentLocationUpdate[SCAN_STATUS_TEXT_SIZE];
char g_currentDirectoryUpdate[SCAN_STATUS_TEXT_SIZE];

namespace {

// The queue lock lives as long as the process: a folder watch or a
// connection thread may still queue a job while the stop path runs.
CriticalSection g_scan_section;
struct scan_lock_setup {
  scan_lock_setup() { InitializeCriticalSection(&g_scan_section); }
} g_scan_lock_setup;
std::atomic<bool> g_scan_section_exists{false};

// The jobs, oldest first, with an index by job key: a catalogue change is
// keyed by its path (the newest event of a path wins), a file access by
// path, request URL, client address and client id (plays of one item by
// one client add up in one job). Guarded by the queue lock.
scan_job *g_scan_queue = nullptr;
scan_job *g_scan_tail = nullptr;
using job_index = std::unordered_map<std::string, scan_job *, std::hash<std::string>, std::equal_to<std::string>,
                                     upnp_mem_allocator<std::pair<const std::string, scan_job *>>>;
job_index g_scan_index;
// Jobs that will not fit are counted here until the queue has room again.
int32_t g_dropped_accesses = 0;
bool g_queue_was_full = false;
// 1 while the thread runs; the stop path waits for it to drop.
std::atomic<int> g_scanner_running{0};
std::atomic<int> g_rescan_requested{0};

// Length of "<b>x</b>" in front of the folder in the location status text.
constexpr size_t k_location_mark_length = 8;
// The idle pause begins when no client has browsed for this many whole
// minutes and more.
constexpr int k_idle_minutes = 15;

bool running() { return g_file_server_running.load() == 1; }

// The scanner runs and the views answer: a stop lowers the server's flag
// first and the scanner's only after the connections are shut.
bool serving() { return running() && g_server_running.load() == 1; }

// A second's pause in short steps: the stop waits for this thread.
void pause_a_second() {
  for (int i = 0; i < 10 && running(); ++i) Sleep(100);
}

void free_job(scan_job *job) {
  if (!job) return;
  for (char *text : {job->path, job->location_path, job->extra})
    if (text) upnp_free_impl(text);
  upnp_free_impl(job);
}

// Copies a text that may be null; false when a given text could not be
// copied.
bool copy_text(const char *text, char **out) {
  *out = nullptr;
  if (!text) return true;
  *out = upnp_strdup_impl(text);
  return *out != nullptr;
}

scan_job *copy_job(const scan_job *job) {
  auto *copy = static_cast<scan_job *>(upnp_calloc_impl(1, sizeof(scan_job)));
  if (!copy) return nullptr;
  *copy = *job;
  copy->next = nullptr;
  bool ok = copy_text(job->path, &copy->path);
  ok = copy_text(job->location_path, &copy->location_path) && ok;
  ok = copy_text(job->extra, &copy->extra) && ok;
  if (!ok) {
    free_job(copy);
    return nullptr;
  }
  return copy;
}

// Only media files and folders are worth a job; file accesses always are.
bool worth_queueing(const char *path, int32_t is_directory, int32_t action) {
  if (action == SCAN_JOB_FILE_ACCESS) return true;
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  if (name[0] == '.') return false;
  if (is_directory) return true;
  return upnp_file_scanner__row_by_extension(upnp_file_scanner__extension(path)) != nullptr;
}

std::string job_key(const char *path, const char *location_path, const char *extra, int32_t location,
                    int32_t action) {
  std::string key(action == SCAN_JOB_FILE_ACCESS ? "A\n" : "C\n");
  key += path;
  if (action != SCAN_JOB_FILE_ACCESS) return key;
  key += '\n';
  if (location_path) key += location_path;
  key += '\n';
  if (extra) key += extra;
  key += '\n' + std::to_string(location);
  return key;
}

// Under the lock: unlinks a job (link points at the pointer to it, prev is
// the job before it or null) and forgets its key; the caller owns it then.
void unlink_job(scan_job **link, scan_job *prev) {
  scan_job *job = *link;
  *link = job->next;
  if (g_scan_tail == job) g_scan_tail = prev;
  job->next = nullptr;
  g_scan_index.erase(job_key(job->path, job->location_path, job->extra, job->location, job->action));
}

// Under the lock: takes the first due job out of the queue (the caller
// frees it); null when none is due or the server stops. A job is taken
// before it runs, so that an event for its path that arrives meanwhile
// makes a new job and is not lost.
scan_job *take_due_job(int32_t now) {
  scan_job *prev = nullptr;
  for (scan_job **link = &g_scan_queue; *link; prev = *link, link = &(*link)->next) {
    if (!running()) return nullptr;
    scan_job *job = *link;
    if (now - job->queued <= SCAN_JOB_DELAY && job->action != SCAN_JOB_REMOVE) continue;
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN working on %s", job->path);
    unlink_job(link, prev);
    return job;
  }
  return nullptr;
}

// True when no enabled location waits for its first walk or listing.
bool every_location_scanned() {
  for (int32_t id = upnp_database_get_next_location(0); id != -1; id = upnp_database_get_next_location(id))
    if (upnp_database_location_get_enabled(id) && upnp_database_location_get_initial_scan_required(id)) return false;
  return true;
}

// Under the lock: a new job at the tail; false when it cannot be made.
bool append_job(const scan_job &model, std::string key) {
  scan_job *job = copy_job(&model);
  if (!job) return false;
  job->plays = 1;
  if (g_scan_tail)
    g_scan_tail->next = job;
  else
    g_scan_queue = job;
  g_scan_tail = job;
  g_scan_index.emplace(std::move(key), job);
  return true;
}

// Under the lock: a newer event of a queued path replaces the job's
// action and restarts its delay (a file still being written is read once,
// when it has been quiet long enough); a play is added to the job's plays,
// which keeps its time so that steady playing does not postpone it.
void merge_job(scan_job *job, const scan_job &model) {
  if (model.action == SCAN_JOB_FILE_ACCESS) {
    ++job->plays;
    return;
  }
  char *location_path = nullptr;
  if (!copy_text(model.location_path, &location_path)) return;
  if (job->location_path) upnp_free_impl(job->location_path);
  job->location_path = location_path;
  job->is_directory = model.is_directory;
  job->location = model.location;
  job->action = model.action;
  job->queued = model.queued;
}

// Under the lock, with the queue full: a catalogue change becomes a walk
// of its location's folder (the walk confirms stored items, so it costs
// little, and it finds every change); a play is counted as lost.
void overflow_job(const scan_job &model) {
  if (!g_queue_was_full) {
    g_queue_was_full = true;
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_PROBLEM,
             "LOG_SCAN: upnp_file_scanner_add_to_queue - %d jobs wait; further changes become walks of their "
             "locations", static_cast<int>(g_scan_index.size()));
  }
  if (model.action == SCAN_JOB_FILE_ACCESS || !model.location_path) {
    ++g_dropped_accesses;
    return;
  }
  scan_job walk = model;
  walk.path = model.location_path;
  walk.is_directory = 1;
  walk.action = SCAN_JOB_ADD;
  std::string key = job_key(walk.path, walk.location_path, nullptr, walk.location, walk.action);
  auto found = g_scan_index.find(key);
  if (found != g_scan_index.end())
    merge_job(found->second, walk);
  else
    append_job(walk, std::move(key));
}

void run_job(const scan_job *job) {
  if (job->action == SCAN_JOB_FILE_ACCESS) {
    upnp_db_log_file_accesses(job->path, job->plays);
    for (int32_t i = 0; i < job->plays; ++i)
      file_write_statistics(job->location_path, job->path, job->extra, job->location);
    return;
  }
  int32_t location = job->location;
  if (!upnp_database_location_get_is_valid(location) || !upnp_database_location_get_enabled(location)) return;
  int32_t last_scan = upnp_database_location_get_timeOfLastScan(location);
  char filter = upnp_database_location_get_cFilter(location);
  switch (job->action) {
    case SCAN_JOB_ADD:
      upnp_filescanner_set_location_update(location, '+');
      upnp_filescanner_set_directory_update(job->path);
      if (job->is_directory)
        scan_directory(job->path, filter, 0, last_scan, location);
      else
        db_add_dir_entry(job->path, filter, last_scan, location);
      break;
    case SCAN_JOB_REMOVE:
      upnp_filescanner_set_location_update(location, '-');
      upnp_filescanner_set_directory_update(job->path);
      if (job->is_directory)
        upnp_database_action_remove_dir(job->path, location);
      else if (upnp_file_scanner_is_playlist(job->path))
        upnp_database_playlist_remove_by_filename(job->path);
      else
        upnp_database_action_remove(job->path);
      break;
    case SCAN_JOB_UPDATE:
      if (job->is_directory) break;
      upnp_filescanner_set_location_update(location, '~');
      upnp_filescanner_set_directory_update(job->path);
      upnp_database_action_update(job->path, location);
      break;
    default:
      break;
  }
}

}  // namespace

const upnp_database_scanner_hooks *upnp_file_scanner_hooks() noexcept {
  static const upnp_database_scanner_hooks k_hooks = {
      upnp_filescanner_start_updating, upnp_filescanner_set_location_update, rescan_was_requested,
      scan_directory,                  read_location_data_from_db,           upnp_file_scanner_active,
      upnp_file_scanner_add_to_queue,  upnp_folder_check_blacklist,          upnp_locate_playlist_file,
      db_get_filetype_by_extension,    upnp_filescanner_mark_time,           upnp_database_action_update,
      location_still_unchanged,        upnp_database_action_remove,          db_add_dir_entry,
      trigger_rescan,                  upnp_filescanner_set_directory_update, upnp_database_get_file_last_updated_time,
      db_read_dir_entry,
  };
  return &k_hooks;
}

void upnp_file_scanner_init() noexcept {
  g_scan_section_exists.store(true);
  g_scan_queue = nullptr;
  g_scan_tail = nullptr;
  g_scan_index.clear();
}

void upnp_file_scanner_exit() noexcept {
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_file_scanner_exit(): In");
  int waits = 0;
  while (g_scanner_running.load() && waits < 1000) {
    Sleep(10);
    ++waits;
  }
  if (g_scanner_running.load())
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: upnp_file_scanner_exit - file scanner thread stop timeout");
  if (g_scanner_running.load()) {
    // The thread still works on the queue: it and its lock stay.
  } else if (g_scan_section_exists.exchange(false)) {
    EnterCriticalSection(&g_scan_section);
    while (g_scan_queue) {
      scan_job *job = g_scan_queue;
      g_scan_queue = job->next;
      free_job(job);
    }
    g_scan_tail = nullptr;
    job_index().swap(g_scan_index);
    LeaveCriticalSection(&g_scan_section);
  } else {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: upnp_file_scanner_exit - critical section not initialized");
  }
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_file_scanner_exit(): Out");
}

void upnp_file_scanner_lock() noexcept {
  if (!g_scan_section_exists.load())
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: upnp_file_scanner_lock - critical section not initialized");
  EnterCriticalSection(&g_scan_section);
}

void upnp_file_scanner_unlock() noexcept {
  if (!g_scan_section_exists.load())
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: upnp_file_scanner_unlock - critical section not initialized");
  LeaveCriticalSection(&g_scan_section);
}

void upnp_file_scanner_add_to_queue(const char *location_path, const char *path, const char *extra,
                                    int32_t is_directory, int32_t location, int32_t action) noexcept {
  if (!path || !worth_queueing(path, is_directory, action)) return;
  scan_job model{};
  model.path = const_cast<char *>(path);
  model.location_path = const_cast<char *>(location_path);
  model.extra = const_cast<char *>(extra);
  model.is_directory = is_directory;
  model.queued = static_cast<int32_t>(time(nullptr));
  model.location = location;
  model.action = action;
  std::string key = job_key(path, location_path, extra, location, action);
  upnp_file_scanner_lock();
  auto found = g_scan_index.find(key);
  if (found != g_scan_index.end())
    merge_job(found->second, model);
  else if (g_scan_index.size() >= SCAN_QUEUE_MAX_JOBS)
    overflow_job(model);
  else
    append_job(model, std::move(key));
  upnp_file_scanner_unlock();
}

int32_t upnp_file_scanner_job_count() noexcept {
  upnp_file_scanner_lock();
  int32_t count = static_cast<int32_t>(g_scan_index.size());
  upnp_file_scanner_unlock();
  return count;
}

bool upnp_file_scanner_queue_empty() noexcept {
  upnp_file_scanner_lock();
  bool empty = g_scan_queue == nullptr;
  upnp_file_scanner_unlock();
  return empty;
}

void check_scan_queue() noexcept {
  for (;;) {
    int32_t now = static_cast<int32_t>(time(nullptr));
    if (!running()) return;
    // A waiting job marks the scanner active. The item counts that this
    // refreshes come from the views, whose lock is never taken under the
    // queue lock.
    if (!upnp_file_scanner_queue_empty()) upnp_filescanner_start_updating();
    upnp_file_scanner_lock();
    scan_job *job = take_due_job(now);
    if (g_queue_was_full && g_scan_index.size() < SCAN_QUEUE_MAX_JOBS / 2) {
      g_queue_was_full = false;
      if (g_dropped_accesses)
        UPNP_LOG(LOG_SCAN, LOG_LEVEL_PROBLEM, "LOG_SCAN: check_scan_queue - %d plays were not counted",
                 static_cast<int>(g_dropped_accesses));
      g_dropped_accesses = 0;
    }
    upnp_file_scanner_unlock();
    if (!job) return;
    run_job(job);
    free_job(job);
    sched_yield();
  }
}

void upnp_database_action_update(const char *path, int32_t location) noexcept {
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_database_action_update(): In");
  db_add_dir_entry(path, upnp_database_location_get_cFilter(location),
                   upnp_database_location_get_timeOfLastScan(location), location);
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN: upnp_database_action_update(): Out");
}

int upnp_file_scanner_active() noexcept { return g_scan_active.load(); }

void upnp_filescanner_start_updating() noexcept {
  if (g_scan_active.load()) return;
  db_get_item_counts(nullptr, nullptr, nullptr);
  g_scan_active.store(1);
}

void upnp_filescanner_set_location_update(int32_t location, char mark) noexcept {
  char *folder = upnp_database_location_get_location(location);
  snprintf(g_currentLocationUpdate, sizeof g_currentLocationUpdate, "<b>%c</b>%s", mark, folder ? folder : "...");
  if (folder) upnp_free_impl(folder);
  snprintf(g_currentDirectoryUpdate, sizeof g_currentDirectoryUpdate, "%s", "...");
}

void upnp_filescanner_set_directory_update(const char *path) noexcept {
  if (!path) {
    snprintf(g_currentDirectoryUpdate, sizeof g_currentDirectoryUpdate, "%s", "...");
    return;
  }
  size_t shown = strlen(g_currentLocationUpdate);
  size_t skip = shown > k_location_mark_length ? shown - k_location_mark_length : 0;
  // A path outside the location last set is shown whole rather than read
  // beyond its end.
  if (skip > strlen(path)) skip = 0;
  snprintf(g_currentDirectoryUpdate, sizeof g_currentDirectoryUpdate, "%s", path + skip);
}

void trigger_rescan() noexcept {
  g_rescan_requested.store(1);
  upnp_file_scanner__reset_statistics();
}

int rescan_was_requested() noexcept { return g_rescan_requested.load(); }

void *file_scanner(void *) {
  g_scanner_running.store(1);
  upnp_init_thread("file_scanner");
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN filescanner thread started");
  bool first_scan_told = false;
  for (int32_t pass = 1; running(); ++pass) {
    if (g_scan_active.load()) {
      g_scan_active.store(0);
      db_update_item_counts();
      dump_db_info();
    }
    upnp_database_check_all_locations();
    // The first pass may only add the locations of the settings; once a
    // later one finds every location walked or listed, the user learns what
    // the server lists. The counts come from the views, which answer only
    // while the server serves: once a stop has begun (a restart asked for
    // before this line, as the launcher's management software does) they
    // read as 0 although every item is still listed. So the line waits for
    // a serving server, and a stop that begins while it counts leaves the
    // line out.
    if (!first_scan_told && pass >= 2 && serving() && every_location_scanned()) {
      int32_t music = 0, pictures = 0, videos = 0;
      db_get_item_counts(&music, &pictures, &videos);
      if (serving()) {
        first_scan_told = true;
        upnp_log_announce(nullptr, "first scan done: %d items listed (%d music, %d pictures, %d videos)",
                          static_cast<int>(music + pictures + videos), static_cast<int>(music),
                          static_cast<int>(pictures), static_cast<int>(videos));
      }
    }
    g_rescan_requested.store(0);
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN filescanner thread checking scan queue");
    check_scan_queue();
    dbx_queue_flush();
    if (!running()) break;
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN filescanner thread reading external import items");
    upnp_cds_db_read_files(&g_file_server_running);
    dbx_queue_flush();
    if (!running()) break;
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_DEBUG, "LOG_SCAN filescanner thread checking plugins");
    time_t now = time(nullptr);
    upnp_launch_plugins(now);
    if (!running()) break;
    if (upnp_ini_file_getInt(UPNP_INI_CHECKEXTERNALITEMS) != 0) check_externally_inserted_items();
    if (!running()) break;
    upnp_cds_actions_check_sessions();
    if (!running()) break;
    db_event_update_ids(now);
    // Memory freed after a load goes back to the system once a minute;
    // the box has little of it.
    if (pass % 60 == 0) upnp_mem_give_back();
    while (upnp_get_idle_time() / 60 > k_idle_minutes && running()) pause_a_second();
    pause_a_second();
  }
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN filescanner thread terminated");
  g_scanner_running.store(0);
  upnp_end_thread();
}
