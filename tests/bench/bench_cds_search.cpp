// Search requests per second over a library of 10,000 items written
// through the write path into a real catalogue file and placed by the
// shipped view files: the usual search of all audio items (which starts
// in the flat all-tracks container) and "dc:title contains" searches, once
// narrowed to audio items as clients write it and once alone, which walks
// the whole view tree. Each request is answered whole on a socket pair
// whose other end a thread drains. The same criteria through the
// catalogue SELECT are measured beside them.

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
#include <vector>

#include "bench_catalogue.h"
#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_sort.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_search.h"
#include "upnp_database_items.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_stringpool.h"

namespace {

constexpr int k_items = 10000;

const char k_class[] = "upnp:class derivedfrom \"object.item.audioItem\"";
const char k_audio_title[] = "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"77\"";
// Of the titles "Track 0" to "Track 9999", 280 contain "77", more than enough to fill a page of
// 50.
const char k_title[] = "dc:title contains \"77\"";

// Requests write their answers to ends[0] and the drain thread reads them from ends[1]. An ends[0]
// of -1 tells the benchmarks that the setup failed. The byte count is atomic because the drain
// adds to it while a benchmark reads it.
struct library {
  bool ready = false;
  int ends[2] = {-1, -1};
  std::thread drain;
  std::atomic<long long> bytes{0};
};

// Built by the first benchmark that asks and shared by the rest; callers fetch it before their
// timed loop, so the setup is not measured.
library &the_library() {
  static library lib;
  if (lib.ready) return lib;
  // Set before anything can fail, so a failed setup is not tried again for each benchmark, and the
  // drain thread's own call returns at once instead of building a second time.
  lib.ready = true;
  std::string base = std::string(ZM_BINARY_DIR) + "/bench-cds-search";
  if (!bench_catalogue_open(base, "music", "M", {{UPNP_INI_CLIENTAUTOENABLE, "1"}})) return lib;
  // One transaction around all the inserts, so that the setup does not pay for a commit per item.
  dbx_query("BEGIN;", nullptr);
  for (int i = 0; i < k_items; ++i) {
    char text[64];
    std::string path = base + "/music/track" + std::to_string(i) + ".mp3";
    db_object *object = nullptr;
    auto add = [&](int id, const char *value) { object = db_object_add_prop(object, id, upnp_strdup_impl(value), 0); };
    add(DB_PROP_RES, path.c_str());
    add(DB_PROP_UPNP_CLASS, g_strClassTrack);
    add(DB_PROP_QH_LOCATION, "1");
    snprintf(text, sizeof text, "Track %d", i);
    add(DB_PROP_DC_TITLE, text);
    // Integer division groups the tracks: 120 per artist gives artists 0 to 83, the last with 40
    // tracks, and 12 per album gives albums 0 to 833, the last with 4.
    snprintf(text, sizeof text, "Artist %d", i / 120);
    add(DB_PROP_UPNP_ARTIST, text);
    snprintf(text, sizeof text, "Album %d", i / 12);
    add(DB_PROP_UPNP_ALBUM, text);
    add(DB_PROP_UPNP_GENRE, i % 2 ? "Rock" : "Jazz");
    snprintf(text, sizeof text, "%d", i % 12 + 1);
    add(DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, text);
    add(DB_PROP_SIZE, "3000000");
    add(DB_PROP_DURATION, "0:03:25.000");
    add(DB_PROP_MIME_TYPE, "audio/mpeg");
    upnp_database_item_add_or_update(path.c_str(), object);
    // The write leaves this reference with the caller, so it is given back here in each round.
    db_object_release(object);
  }
  dbx_query("COMMIT;", nullptr);
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, lib.ends) != 0) return lib;
  // Without a reader the socket buffer would fill and the search would block in its send.
  lib.drain = std::thread([] {
    library &l = the_library();
    char buffer[65536];
    for (ssize_t n; (n = read(l.ends[1], buffer, sizeof buffer)) > 0;) l.bytes += n;
  });
  // Neither end is closed here, so the thread reads until the process exits. Left joinable, it
  // would make the destructor of the static library call std::terminate.
  lib.drain.detach();
  return lib;
}

// state.range(0): RequestedCount (0: every match).
void run_search(benchmark::State &state, const char *criteria) {
  library &lib = the_library();
  if (lib.ends[0] < 0) {
    state.SkipWithError("no library");
    return;
  }
  HTTP_request request{};
  request.version = 11;
  request.socket = lib.ends[0];
  strcpy(request.base_URL, "http://127.0.0.1:9000/");
  strcpy(request.peer_IP, "127.0.0.1");
  snprintf(request.header, sizeof request.header, "POST /ContentDirectory/Control HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n");
  long long before = lib.bytes.load();
  for (auto _ : state) {
    // The search takes a writable text, so each round gets a fresh copy, terminator included;
    // whatever the call does to it cannot change the next round's criteria.
    std::vector<char> text(criteria, criteria + strlen(criteria) + 1);
    if (upnp_cds_search(&request, "0", text.data(), "*", 0, static_cast<int32_t>(state.range(0)), "") != 0)
      state.SkipWithError("send failed");
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The byte count runs on across benchmarks, so only the growth since this run began is used. The
  // fallback to 1 avoids a division by zero when no iteration ran.
  state.counters["answer_bytes"] =
      static_cast<double>(lib.bytes.load() - before) / static_cast<double>(state.iterations() ? state.iterations() : 1);
}

void BM_SearchClass(benchmark::State &state) { run_search(state, k_class); }
void BM_SearchAudioTitleContains(benchmark::State &state) { run_search(state, k_audio_title); }
void BM_SearchTitleContains(benchmark::State &state) { run_search(state, k_title); }

// Runs the criteria straight against the catalogue. Nothing goes through the socket; ends[0]
// serves only as the sign that the library is there.
void run_select(benchmark::State &state, const char *criteria) {
  if (the_library().ends[0] < 0) {
    state.SkipWithError("no library");
    return;
  }
  std::string text = criteria;
  for (char &c : text)
    if (c == '"') c = '\'';
  for (auto _ : state) {
    int32_t *items = nullptr;
    uint32_t count = 0;
    if (dbx_search_items_impl(text.c_str(), "+dc:title", 0, &items, &count) != 0) state.SkipWithError("failed");
    // The result array belongs to the caller, and freeing it is part of the measured time.
    if (items) upnp_free_impl(items);
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SelectClass(benchmark::State &state) { run_select(state, k_class); }
void BM_SelectTitleContains(benchmark::State &state) { run_select(state, k_title); }

// Each track matches the class criteria, so 50 measures a single page and 0 an answer with all
// 10,000 items.
BENCHMARK(BM_SearchClass)->Arg(50)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAudioTitleContains)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTitleContains)->Arg(50)->Unit(benchmark::kMillisecond);
// No Arg here: run_select never reads state.range(0), so these two are not limited to a page.
BENCHMARK(BM_SelectClass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectTitleContains)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
