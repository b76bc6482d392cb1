// The import of online feeds into a real catalogue file with the shipped
// view files: 20 import files of 500 items each, as the feed plugin writes
// them, read by the database-directory import with the online service's
// functions installed as the media server installs them; then 20 files of
// other items for the same feeds, which replace the first ones (new items
// stored, the old ones removed as not renewed). One iteration times both
// imports.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_queue.h"
#include "kvs_views.h"
#include "upnp_cds_db_import.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_online_feeds.h"
#include "upnp_online_keystore.h"
#include "upnp_run_state.h"
#include "upnp_stringpool.h"

namespace {

constexpr int k_feeds = 20;
constexpr int k_items = 500;

std::string g_base;

std::string line(int id, const std::string &value) {
  char head[8];
  snprintf(head, sizeof head, "%02X%03X", id, static_cast<unsigned>(value.size()));
  return head + value + "\n";
}

void add_online_item(db_object *item, const char *feed_id, const char *feed_data_id) {
  upnp_online_service_add_or_update_online_object(item, nullptr, feed_id, feed_data_id);
}

bool set_up() {
  upnp_mem_init();
  g_base = std::string(ZM_BINARY_DIR) + "/bench-online-feeds";
  std::error_code error;
  std::filesystem::remove_all(g_base, error);
  std::filesystem::create_directories(g_base + "/db", error);
  std::filesystem::create_directories(g_base + "/online", error);
  std::string data = g_base + "/data";
  const char *argv[] = {"bench", "-appdata", data.c_str()};
  upnp_ini_file_init_DATA_Dir(3, const_cast<char **>(argv));
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, (g_base + "/db").c_str());
  upnp_ini_file_setPropertyByKey(UPNP_INI_SCANTIME, "-1");
  upnp_ini_file_setPropertyByKey(UPNP_INI_ONLINEDIR, (g_base + "/online").c_str());
  if (dbx_init() != 0) return false;
  upnp_database_init_local_sources();
  upnp_database_playlists_init();
  g_file_server_running.store(1);
  init_string_pool();
  g_server_running.store(1);
  upnp_database_read_local_sources();
  views_set_directory(ZM_RESOURCE_DIR "/views");
  views_init();
  upnp_online_keys_load(nullptr);
  upnp_cds_import_hooks hooks{};
  hooks.create_or_update_feed_data = upnp_online_service_create_or_update_feed_data;
  hooks.add_or_update_online_object = add_online_item;
  hooks.remove_not_updated_online_objects = upnp_online_service_remove_not_updated_online_objects;
  hooks.clean_online_feeds = upnp_online_service_clean_online_feeds;
  upnp_cds_set_import_hooks(&hooks);
  return true;
}

// Writes the import files of one plugin run: the items of run carry
// stream URLs of their own.
void write_run(int run) {
  for (int f = 0; f < k_feeds; ++f) {
    std::string id = "feed" + std::to_string(f);
    std::string text = line(140, "skyloom-integration-service") + line(DB_PROP_QH_ONLINE_SERVICE_NAME, "Bench") +
                       line(DB_PROP_QH_ONLINE_SERVICE_ID, id);
    for (int i = 0; i < k_items; ++i) {
      std::string n = std::to_string(run) + "-" + std::to_string(f) + "-" + std::to_string(i);
      text += ">>>>\n" + line(DB_PROP_PROTOCOL, "h") + line(DB_PROP_QH_ONLINE_SERVICE_ID, id) +
              line(DB_PROP_UPNP_CLASS, "object.item.imageItem.online.photo") + line(DB_PROP_MIME_TYPE, "image/jpeg") +
              line(DB_PROP_RESOLUTION, "640x480") + line(DB_PROP_RES_ONLINE, "http://pics.example/" + n + ".jpg") +
              line(DB_PROP_DC_TITLE, "Photo " + n);
    }
    std::ofstream(g_base + "/db/skyloom-integration-service.photo-" + std::to_string(f + 1) + ".import.online",
                  std::ios::binary)
        << text;
  }
}

void BM_ImportTwentyFeedsTwice(benchmark::State &state) {
  static bool ready = set_up();
  if (!ready) {
    state.SkipWithError("catalogue set-up failed");
    return;
  }
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    write_run(++run);
    state.ResumeTiming();
    upnp_cds_db_read_files(&g_file_server_running);
    dbx_queue_flush();
    state.PauseTiming();
    // Modification times count in seconds: the replacing run starts in a
    // later one.
    time_t start = time(nullptr);
    for (int i = 0; i < 400 && time(nullptr) == start; ++i) usleep(10000);
    write_run(++run);
    state.ResumeTiming();
    upnp_cds_db_read_files(&g_file_server_running);
    dbx_queue_flush();
  }
  state.counters["items_per_run"] = k_feeds * k_items;
}
BENCHMARK(BM_ImportTwentyFeedsTwice)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
