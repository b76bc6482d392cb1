// Placement of 100,000 items into the view trees of the shipped view files,
// one by one and in placement batches, and what the trees cost: items
// placed per second, the bytes per item that the process grew by (object
// cache, string pool, container lists and containers) and the resident
// size afterwards, which must fit the box.
//
// The library is a scan's worth of music (bench_music_track); every item
// has its own title and path, so the pool holds at least one text per item.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_catalogue.h"
#include "db_object.h"
#include "kvs_views.h"
#include "upnp_database_object_cache.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_stringpool.h"

namespace {

// ZM_BENCH_ITEMS overrides the count for a quick look.
int item_count() {
  const char *text = getenv("ZM_BENCH_ITEMS");
  return text && atoi(text) > 0 ? atoi(text) : 100000;
}

db_object *track(int i) {
  char text[64];
  snprintf(text, sizeof text, "/share/music/artist%d/album%d/track%d.mp3", i / 120, i / 12, i);
  db_object *object = bench_music_track(i, text);
  snprintf(text, sizeof text, "%d", i + 1);
  return db_object_add_prop(object, DB_PROP_ID, upnp_strdup_impl(text), 0);
}

long rss_bytes() {
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_PlaceItems(benchmark::State &state) {
  upnp_mem_init();
  g_server_running.store(1);
  const int k_items = item_count();
  for (auto _ : state) {
    if (init_string_pool() != 0) state.SkipWithError("no pool");
    views_set_directory(ZM_RESOURCE_DIR "/views");
    views_init();
    long rss_before = rss_bytes();
    size_t heap_before = mallinfo2().uordblks;
    int32_t accounted_before = upnp_mem_used();
    // The argument is the items per placement batch, as a restart lists
    // the stored items; 0 places them one by one, as a scan does.
    const int batch = static_cast<int>(state.range(0));
    auto start = std::chrono::steady_clock::now();
    if (batch) views_begin_batch();
    for (int i = 0; i < k_items; ++i) {
      db_object *object = track(i);
      if (views_add_or_update_object(object, nullptr) != 0) state.SkipWithError("placement refused");
      db_object_release(object);
      if (batch && (i + 1) % batch == 0) {
        views_end_batch();
        views_begin_batch();
      }
    }
    if (batch) views_end_batch();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long rss_after = rss_bytes();
    size_t heap_after = mallinfo2().uordblks;
    state.SetIterationTime(seconds);
    state.counters["items_per_s"] = k_items / seconds;
    state.counters["rss_bytes_per_item"] = static_cast<double>(rss_after - rss_before) / k_items;
    state.counters["heap_bytes_per_item"] = static_cast<double>(heap_after - heap_before) / k_items;
    state.counters["accounted_bytes_per_item"] = static_cast<double>(upnp_mem_used() - accounted_before) / k_items;
    state.counters["cache_bytes_per_item"] = static_cast<double>(upnp_database_object_cache_bytes()) / k_items;
    state.counters["rss_mib"] = static_cast<double>(rss_after) / (1024.0 * 1024.0);
    views_release();
    exit_string_pool();
  }
  g_server_running.store(0);
}

BENCHMARK(BM_PlaceItems)->Arg(0)->Arg(4096)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
