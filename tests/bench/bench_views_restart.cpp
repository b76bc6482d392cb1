// A catalogue of 100,000 tracks (ZM_BENCH_ITEMS) and the restart that lists
// it again. First the tracks are written through the write path into a real
// catalogue file below the build tree, which places each into the view
// trees of the shipped view files; then the catalogue is closed and this
// program runs again in a new process, as the server starts after a reboot:
// it opens the catalogue and places every stored item of the location into
// the views in batches, before any folder walk.
//
// Printed, one line a phase: the seconds (catalogue open, placement, whole
// phase), the objects in the views afterwards, the resident size at the end
// and its peak (VmHWM) of that process. Plain program, run by hand:
//   bench_views_restart            make the catalogue, then restart on it
//   bench_views_restart --restart  restart on the catalogue made before

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_catalogue.h"
#include "db_object.h"
#include "dbx_adapter.h"
#include "kvs_views.h"
#include "upnp_database_items.h"
#include "upnp_database_locations.h"
#include "upnp_database_object_cache.h"
#include "upnp_database_playlists.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_stringpool.h"
#include "zm_test_util.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

int item_count() {
  const char *text = getenv("ZM_BENCH_ITEMS");
  return text && atoi(text) > 0 ? atoi(text) : 100000;
}

const std::string &base() {
  static const std::string path = std::string(ZM_BENCH_SCRATCH) + "/bench-views-restart";
  return path;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void report(const char *phase, int items, double open_s, double place_s, double total_s) {
  printf("%-8s items=%d open_s=%.3f place_s=%.3f total_s=%.3f items_per_s=%.0f objects=%u rss_mib=%.1f "
         "peak_rss_mib=%.1f\n",
         phase, items, open_s, place_s, total_s, place_s > 0 ? items / place_s : 0.0,
         upnp_database_object_cache_count(), zm_test::status_kib("VmRSS") / 1024.0,
         zm_test::status_kib("VmHWM") / 1024.0);
  fflush(stdout);
}

// The stop the server makes, for what the views, the pool and the
// catalogue hold.
void close_catalogue() {
  g_file_server_running.store(0);
  upnp_database_free_local_sources();
  views_release();
  upnp_database_playlists_release();
  dbx_close();
  exit_string_pool();
  g_server_running.store(0);
}

int make_catalogue(int items) {
  auto start = clock_type::now();
  if (!bench_catalogue_open(base(), "music", "M", {})) {
    fprintf(stderr, "the catalogue below %s does not open\n", base().c_str());
    return 1;
  }
  double open_s = seconds_since(start);
  auto place_start = clock_type::now();
  // Written in transactions of a scan's size; every item is placed in the
  // views as it is written.
  constexpr int k_transaction = 1000;
  char path[512];
  for (int i = 0; i < items; ++i) {
    if (i % k_transaction == 0) dbx_query("BEGIN;", nullptr);
    snprintf(path, sizeof path, "%s/music/artist%d/album%d/track%d.mp3", base().c_str(), i / 120, i / 12, i);
    db_object *object = bench_music_track(i, path);
    object = db_object_add_prop(object, DB_PROP_QH_LOCATION, upnp_strdup_impl("1"), 0);
    object = db_object_add_prop(object, DB_PROP_MIME_TYPE, upnp_strdup_impl("audio/mpeg"), 0);
    int result = upnp_database_item_add_or_update(path, object);
    db_object_release(object);
    if (result != 0) {
      fprintf(stderr, "track %d not written (%d)\n", i, result);
      dbx_query("COMMIT;", nullptr);
      close_catalogue();
      return 1;
    }
    if (i % k_transaction == k_transaction - 1 || i == items - 1) dbx_query("COMMIT;", nullptr);
  }
  report("make", items, open_s, seconds_since(place_start), seconds_since(start));
  close_catalogue();
  return 0;
}

int restart(int items) {
  auto start = clock_type::now();
  if (!bench_catalogue_open(base(), "music", "M", {}, false)) {
    fprintf(stderr, "the catalogue below %s does not open\n", base().c_str());
    return 1;
  }
  double open_s = seconds_since(start);
  auto place_start = clock_type::now();
  upnp_database_item_preplace_location(1);
  report("restart", items, open_s, seconds_since(place_start), seconds_since(start));
  // The walk that would follow confirms nothing here: the set is let go.
  close_catalogue();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int items = item_count();
  if (argc > 1 && strcmp(argv[1], "--restart") == 0) return restart(items);
  if (int result = make_catalogue(items)) return result;
  // A new process, so that the restart's peak is its own.
  char restart_flag[] = "--restart";
  char *child_argv[] = {argv[0], restart_flag, nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) {
    perror("posix_spawn");
    return 1;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}
