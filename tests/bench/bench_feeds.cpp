// The feeds over the view trees of the shipped view files: requests per
// second of the RSS and JSON feeds of a container of 500 children, and the
// time and peak resident growth of the Media RSS channel "All Music" over
// 10,000 items, sent chunked while it is built (HTTP/1.1) and whole
// (HTTP/1.0). Each answer goes to a socket pair whose other end a thread
// drains, as a client on the box's loopback would. No converters are
// loaded, so the items offer no feed conversions.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "db_object.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_http_json.h"
#include "upnp_http_mediarss.h"
#include "upnp_http_rss.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_stringpool.h"
#include "zm_test_util.h"

namespace {

db_object *track(int i) {
  char text[96];
  db_object *object = nullptr;
  auto add = [&](int id, const char *value) { object = db_object_add_prop(object, id, upnp_strdup_impl(value), 0); };
  snprintf(text, sizeof text, "%d", i + 1);
  add(DB_PROP_ID, text);
  add(DB_PROP_UPNP_CLASS, g_strClassTrack);
  snprintf(text, sizeof text, "/share/music/artist%d/album%d/track%d.mp3", i / 120, i / 12, i);
  add(DB_PROP_RES, text);
  snprintf(text, sizeof text, "Song & \"Title\" %06d", i);
  add(DB_PROP_DC_TITLE, text);
  snprintf(text, sizeof text, "Artist %d", i / 120);
  add(DB_PROP_UPNP_ARTIST, text);
  snprintf(text, sizeof text, "Album %d", i / 12);
  add(DB_PROP_UPNP_ALBUM, text);
  add(DB_PROP_UPNP_GENRE, "Rock");
  snprintf(text, sizeof text, "%d", i % 12 + 1);
  add(DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, text);
  snprintf(text, sizeof text, "%d", 3000000 + i);
  add(DB_PROP_SIZE, text);
  add(DB_PROP_DURATION, "0:03:25.000");
  add(DB_PROP_BITRATE, "320000");
  add(DB_PROP_SAMPLE_FREQUENCY, "44100");
  add(DB_PROP_QH_EXTENSION, "mp3");
  add(DB_PROP_MIME_TYPE, "audio/mpeg");
  return object;
}

// The view trees, filled up to a number of tracks in music/all; kept for
// the program's life.
void ensure_tracks(int count) {
  static int placed = -1;
  if (placed < 0) {
    upnp_mem_init();
    g_server_running.store(1);
    init_string_pool();
    views_set_directory(ZM_RESOURCE_DIR "/views");
    views_init();
    placed = 0;
  }
  views_begin_batch();
  for (; placed < count; ++placed) {
    db_object *object = track(placed);
    (void)views_add_or_update_object(object, nullptr);
    db_object_release(object);
  }
  views_end_batch();
}

// A socket pair whose reading end a thread drains, counting the bytes.
struct drain {
  int ends[2] = {-1, -1};
  std::atomic<uint64_t> bytes{0};
  std::thread reader;
  drain() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return;
    reader = std::thread([this] {
      char buffer[65536];
      for (;;) {
        ssize_t n = read(ends[1], buffer, sizeof buffer);
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
      }
    });
  }
  ~drain() {
    close(ends[0]);
    if (reader.joinable()) reader.join();
    close(ends[1]);
  }
};

HTTP_request request_for(const char *url, int socket, int32_t version) {
  HTTP_request request{};
  request.socket = socket;
  request.version = version;
  request.method = HTTP_METHOD_GET;
  request.range_start = request.range_end = request.total_length = -1;
  request.timeseek_start = request.timeseek_end = -1;
  snprintf(request.URL, sizeof request.URL, "%s", url);
  snprintf(request.base_URL, sizeof request.base_URL, "http://127.0.0.1:9000/");
  snprintf(request.header, sizeof request.header, "GET %s HTTP/1.1\r\nHost: 192.168.1.20:9000\r\n\r\n", url);
  return request;
}

void feed_500(benchmark::State &state, int (*handler)(HTTP_request *), const char *url) {
  ensure_tracks(500);
  drain sink;
  for (auto _ : state) {
    HTTP_request request = request_for(url, sink.ends[0], 11);
    if (handler(&request) != 0) state.SkipWithError("send failed");
  }
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
  state.counters["bytes_per_answer"] =
      static_cast<double>(sink.bytes.load()) / static_cast<double>(state.iterations() ? state.iterations() : 1);
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void reset_peak() {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  fputs("5", f);
  fclose(f);
}

void BM_AllMusic10000(benchmark::State &state) {
  ensure_tracks(10000);
  const int32_t version = static_cast<int32_t>(state.range(0));
  long growth = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    drain sink;
    reset_peak();
    long before = zm_test::status_kib("VmRSS");
    auto start = std::chrono::steady_clock::now();
    HTTP_request request = request_for("/mediarss/music/all", sink.ends[0], version);
    if (media_rss_feed(&request) != 0) state.SkipWithError("send failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    long peak = zm_test::status_kib("VmHWM") - before;
    if (peak > growth) growth = peak;
    bytes = sink.bytes.load();
  }
  state.counters["peak_rss_growth_kib"] = static_cast<double>(growth);
  state.counters["answer_kib"] = static_cast<double>(bytes) / 1024.0;
  state.counters["rss_mib"] = static_cast<double>(zm_test::status_kib("VmRSS")) / 1024.0;
}

void BM_RssFeed500(benchmark::State &state) { feed_500(state, process_http_rss, "/rss/feed/music/all"); }
void BM_JsonFeed500(benchmark::State &state) { feed_500(state, process_http_json, "/json/feed/music/all"); }

BENCHMARK(BM_RssFeed500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonFeed500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllMusic10000)->Arg(11)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  views_release();
  exit_string_pool();
  return 0;
}
