// info_status requests per second over a catalogue of 10,000 items (6,000
// tracks, 3,000 photos, 1,000 movies) written through the write path into
// a real catalogue file and placed by the shipped view files. Every request
// goes through the RPC handler, refreshes the item counts from the views as
// the command does, and is answered whole on a socket pair whose other end
// a thread drains.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "bench_catalogue.h"
#include "db_object.h"
#include "dbx_adapter.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_database_items.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_rpc.h"
#include "upnp_run_state.h"
#include "upnp_stringpool.h"

namespace {

constexpr int k_items = 10000;

struct catalogue {
  bool ready = false;
  int ends[2] = {-1, -1};
  std::atomic<long long> bytes{0};
  std::string first_answer;
};

// The kind of item i: tracks, photos and movies in the ratio 6:3:1.
void item_kind(int i, const char **kind_class, const char **extension, const char **mime) {
  if (i % 10 < 6) {
    *kind_class = g_strClassTrack, *extension = ".mp3", *mime = "audio/mpeg";
  } else if (i % 10 < 9) {
    *kind_class = g_strClassPhoto, *extension = ".jpg", *mime = "image/jpeg";
  } else {
    *kind_class = g_strClassMovie, *extension = ".avi", *mime = "video/avi";
  }
}

catalogue &the_catalogue() {
  static catalogue cat;
  if (cat.ready) return cat;
  cat.ready = true;
  std::string base = std::string(ZM_BINARY_DIR) + "/bench-rpc";
  if (!bench_catalogue_open(base, "media", "A", {{UPNP_INI_ENABLEWEB, "2"}})) return cat;
  dbx_query("BEGIN;", nullptr);
  for (int i = 0; i < k_items; ++i) {
    const char *kind_class, *extension, *mime;
    item_kind(i, &kind_class, &extension, &mime);
    std::string path = base + "/media/item" + std::to_string(i) + extension;
    char title[32];
    snprintf(title, sizeof title, "Item %d", i);
    db_object *object = nullptr;
    auto add = [&](int id, const char *value) { object = db_object_add_prop(object, id, upnp_strdup_impl(value), 0); };
    add(DB_PROP_RES, path.c_str());
    add(DB_PROP_UPNP_CLASS, kind_class);
    add(DB_PROP_QH_LOCATION, "1");
    add(DB_PROP_DC_TITLE, title);
    add(DB_PROP_SIZE, "3000000");
    add(DB_PROP_MIME_TYPE, mime);
    upnp_database_item_add_or_update(path.c_str(), object);
    db_object_release(object);
  }
  dbx_query("COMMIT;", nullptr);
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, cat.ends) != 0) return cat;
  std::thread([] {
    catalogue &c = the_catalogue();
    char buffer[65536];
    for (ssize_t n; (n = read(c.ends[1], buffer, sizeof buffer)) > 0;) {
      if (c.first_answer.empty()) c.first_answer.assign(buffer, static_cast<size_t>(n));
      c.bytes += n;
    }
  }).detach();
  return cat;
}

void BM_InfoStatus(benchmark::State &state) {
  catalogue &cat = the_catalogue();
  if (cat.ends[0] < 0) {
    state.SkipWithError("no catalogue");
    return;
  }
  long long before = cat.bytes.load();
  for (auto _ : state) {
    HTTP_request request{};
    request.version = 11;
    request.method = HTTP_METHOD_GET;
    request.socket = cat.ends[0];
    strcpy(request.URL, "/rpc/info_status");
    strcpy(request.base_URL, "http://127.0.0.1:9000/");
    strcpy(request.peer_IP, "127.0.0.1");
    snprintf(request.header, sizeof request.header, "GET /rpc/info_status HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n");
    HTTP_answer_rpc(&request);
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["answer_bytes"] =
      static_cast<double>(cat.bytes.load() - before) / static_cast<double>(state.iterations() ? state.iterations() : 1);
  // The counts the answers carry, so that a run shows what it measured.
  size_t at = cat.first_answer.find("musictracks|");
  if (at != std::string::npos)
    state.SetLabel(cat.first_answer.substr(at, cat.first_answer.find("\nuptime") - at));
}

BENCHMARK(BM_InfoStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
