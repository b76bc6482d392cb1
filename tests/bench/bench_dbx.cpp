// Items per second through the deferred-write ring into a real catalogue
// file, and the size of the file afterwards: 100,000 music items of a scan
// (title, artist, album, genre, track, class, path, location, size,
// duration, bitrate) are queued one by one, the ring flushing itself in
// transactions of 999 writes whenever it fills, and the rest at the stop.
//
// Two durability settings are measured side by side: the shipped one (a
// write-ahead log with synchronous=NORMAL) and the old one (rollback
// journal, synchronous=OFF), which could leave a corrupt catalogue after a
// power cut. Each run writes into a fresh folder below the build tree.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_queue.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"

namespace {

constexpr int k_items = 100000;

db_object *scan_result(int i, const std::string &path) {
  char text[64];
  db_object *object = nullptr;
  auto add = [&](int id, const char *value) { object = db_object_add_prop(object, id, upnp_strdup_impl(value), 0); };
  add(DB_PROP_UPNP_CLASS, g_strClassTrack);
  add(DB_PROP_RES, path.c_str());
  snprintf(text, sizeof text, "Track %d", i);
  add(DB_PROP_DC_TITLE, text);
  snprintf(text, sizeof text, "Artist %d", i / 120);
  add(DB_PROP_UPNP_ARTIST, text);
  snprintf(text, sizeof text, "Album %d", i / 12);
  add(DB_PROP_UPNP_ALBUM, text);
  add(DB_PROP_UPNP_GENRE, i % 2 ? "Rock" : "Jazz");
  snprintf(text, sizeof text, "%d", i % 12 + 1);
  add(DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, text);
  add(DB_PROP_QH_LOCATION, "1");
  snprintf(text, sizeof text, "%d", 3000000 + i);
  add(DB_PROP_SIZE, text);
  add(DB_PROP_DURATION, "0:03:25.000");
  add(DB_PROP_BITRATE, "320000");
  add(DB_PROP_QH_EXTENSION, "mp3");
  return object;
}

long long file_bytes(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

// state.range(0): 1 the shipped durability, 0 the old one.
void BM_RingInsert(benchmark::State &state) {
  upnp_mem_init();
  g_file_server_running.store(1);
  for (auto _ : state) {
    std::string folder = std::string(ZM_BINARY_DIR) + "/bench-dbx-" + std::to_string(state.range(0));
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (!std::filesystem::create_directories(folder, error)) state.SkipWithError("no scratch folder");
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, folder.c_str());
    if (dbx_init() != 0) {
      state.SkipWithError("dbx_init failed");
      break;
    }
    if (state.range(0) == 0) {
      dbx_query("PRAGMA journal_mode=DELETE;", nullptr);
      dbx_query("PRAGMA synchronous=OFF;", nullptr);
    }
    upnp_database_async_start();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < k_items; ++i) {
      std::string path = "/share/music/artist" + std::to_string(i / 120) + "/album" + std::to_string(i / 12) +
                         "/track" + std::to_string(i) + ".mp3";
      db_object *object = scan_result(i, path);
      if (upnp_database_item_add_or_update_async(path.c_str(), object) != 0) state.SkipWithError("queue refused");
      db_object_release(object);
    }
    upnp_database_async_stop();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dbx_close();
    state.SetIterationTime(seconds);
    state.counters["items_per_s"] = k_items / seconds;
    state.counters["file_bytes"] =
        static_cast<double>(file_bytes(folder + "/zavrel.db") + file_bytes(folder + "/zavrel.db-wal"));
  }
  g_file_server_running.store(0);
}

BENCHMARK(BM_RingInsert)->ArgName("wal_normal")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
