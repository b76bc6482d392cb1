#include "upnp_file_scanner.h"

#include <atomic>
#include <ctime>

#include "upnp_eventing.h"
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
    upnp_launch_plugins(time(nullptr));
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
