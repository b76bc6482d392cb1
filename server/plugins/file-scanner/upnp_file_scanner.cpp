#include "upnp_file_scanner.h"

#include <atomic>
#include <ctime>

#include <cstring>

#include "dbx_queue.h"
#include "upnp_cds_misc.h"
#include "upnp_database_locations.h"
#include "upnp_database_scanner.h"
#include "upnp_eventing.h"
#include "upnp_ini_file.h"
#include "upnp_log.h"
#include "upnp_plugins.h"
#include "upnp_run_state.h"
#include "upnp_thread.h"

namespace {

CriticalSection g_scan_section;
bool g_scan_section_exists = false;
// 1 while the thread runs; the stop path waits for it to drop.
std::atomic<int> g_scanner_running{0};

}  // namespace

void upnp_file_scanner_init() noexcept {
  static const upnp_database_scanner_hooks k_hooks = {
      upnp_filescanner_start_updating, upnp_filescanner_set_location_update, rescan_was_requested,
      scan_directory,                  read_location_data_from_db,           upnp_file_scanner_active,
      upnp_file_scanner_add_to_queue,  upnp_folder_check_blacklist,          upnp_locate_playlist_file,
      db_get_filetype_by_extension,    upnp_filescanner_mark_time,           upnp_database_action_update,
      nullptr,                         nullptr,                              nullptr,
      nullptr,
  };
  upnp_database_set_scanner_hooks(&k_hooks);
  if (g_scan_section_exists) return;
  InitializeCriticalSection(&g_scan_section);
  g_scan_section_exists = true;
}

void upnp_file_scanner_exit() noexcept {
  int waits = 0;
  while (g_scanner_running.load() && waits < 1000) {
    Sleep(10);
    ++waits;
  }
  if (g_scanner_running.load())
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: upnp_file_scanner_exit - file scanner thread stop timeout");
  if (g_scan_section_exists) {
    DeleteCriticalSection(&g_scan_section);
    g_scan_section_exists = false;
  }
}

void *file_scanner(void *) {
  upnp_init_thread("file_scanner");
  g_scanner_running.store(1);
  while (g_file_server_running.load() == 1) {
    upnp_database_check_all_locations();
    dbx_queue_flush();
    if (g_file_server_running.load() != 1) break;
    upnp_cds_db_read_files(&g_file_server_running);
    upnp_launch_plugins(time(nullptr));
    upnp_cds_actions_check_sessions();
    db_event_update_ids(time(nullptr));
    // Sleep in short steps so that a stop is seen at once.
    for (int i = 0; i < 10 && g_file_server_running.load() == 1; ++i) Sleep(100);
  }
  g_scanner_running.store(0);
  upnp_end_thread();
}

void upnp_filescanner_mark_time(const char *, int, uint64_t, uint64_t, uint64_t) noexcept {}

int db_dir_IsCompilationFolder(const char *) noexcept { return 0; }

db_object *add_subtitle_or_ifo(db_object *item, const char *, int) noexcept { return item; }

void upnp_file_scanner_add_to_queue(const char *, const char *, const char *, int32_t, int32_t, int32_t) noexcept {}

void upnp_database_action_update(const char *, int32_t) noexcept {}

int upnp_file_scanner_active() noexcept { return 0; }

void upnp_filescanner_start_updating() noexcept {}

void upnp_filescanner_set_location_update(int32_t, char) noexcept {}

int rescan_was_requested() noexcept { return 0; }

void scan_directory(const char *, char, int32_t, int32_t, int32_t) noexcept {}

void read_location_data_from_db(int32_t) noexcept {}

int upnp_folder_check_blacklist(const char *path) noexcept {
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  if (!path || !dbdir || !*dbdir) return 1;
  return strstr(path, dbdir) ? 1 : 0;
}

int upnp_locate_playlist_file(const char *, const char *, char **found, int32_t *is_url) noexcept {
  if (found) *found = nullptr;
  if (is_url) *is_url = 0;
  return 0;
}

char db_get_filetype_by_extension(const char *) noexcept { return 'X'; }
