// Simple browse answers of a 500-item container for a renderer with a
// 200-entry sink list: every item is matched against the list, gets its
// thumbnail and duration, and the listing is written again. Reports
// answers per second; the time per item is the reported time / 500.

#include <benchmark/benchmark.h>

#include <string>

#include "upnp_cp_simple.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

constexpr int k_items = 500;
constexpr int k_sink_entries = 200;

// A sink list of 200 entries whose matching ones come last, as with
// renderers that list many formats before the common ones.
std::string sink_list() {
  std::string sink;
  for (int i = 0; i < k_sink_entries - 2; ++i)
    sink += "http-get:*:audio/x-format-" + std::to_string(i) + ":DLNA.ORG_PN=PROFILE_" + std::to_string(i) + ",";
  return sink + "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,http-get:*:image/jpeg:*";
}

upnp_xml_node *browse_answer() {
  std::string didl = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">";
  for (int i = 0; i < k_items; ++i) {
    const std::string id = std::to_string(i);
    didl += "<item id=\"" + id + "\" parentID=\"1\" restricted=\"1\"><dc:title>Track " + id +
            "</dc:title><upnp:artist>Artist</upnp:artist><upnp:album>Album</upnp:album>"
            "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
            "<res protocolInfo=\"http-get:*:audio/x-flac:*\" duration=\"0:04:10.000\">http://192.168.1.5:9000/disk/" +
            id + ".flac</res><res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\" "
            "duration=\"0:04:10.000\">http://192.168.1.5:9000/disk/" + id +
            ".mp3</res><res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN\" resolution=\"160x160\">"
            "http://192.168.1.5:9000/albumart/" + id + ".jpg</res></item>";
  }
  didl += "</DIDL-Lite>";
  char *escaped = upnp_xml_escape_cond(didl.c_str(), false);
  const std::string text = std::string("<s:Envelope><s:Body><u:BrowseResponse><Result>") + escaped +
                           "</Result><NumberReturned>500</NumberReturned><TotalMatches>500</TotalMatches>"
                           "<UpdateID>1</UpdateID></u:BrowseResponse></s:Body></s:Envelope>";
  upnp_free_impl(escaped);
  return upnp_xml_parse(text.c_str());
}

void BM_SimpleBrowseAnswer(benchmark::State &state) {
  upnp_mem_init();
  const std::string sink = sink_list();
  upnp_xml_node *answer = browse_answer();
  const upnp_cp_simple_options options = {-1, sink.c_str(), 160, 160, 0, nullptr, 1};
  for (auto _ : state) {
    upnp_string *out = nullptr;
    if (upnp_cp_simple_answer(answer, 0, &options, &out) != 0) state.SkipWithError("answer failed");
    benchmark::DoNotOptimize(out);
    upnp_string_free(out);
  }
  upnp_xml_release(answer);
  state.SetItemsProcessed(state.iterations() * k_items);
  state.counters["answers/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimpleBrowseAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
