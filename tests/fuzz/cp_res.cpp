// Sink lists, protocolInfo texts, resolutions and Browse answers reach the
// control point's resource selection from the devices it talks to. The
// first byte picks the operation; texts are separated by line feeds. The
// checks are what callers rely on: a resource lands in a slot only when it
// is acceptable, the flags are 0 or 1, an answer document always parses,
// and the stream features stay within their three bits.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "upnp_client_util.h"
#include "upnp_cp_res.h"
#include "upnp_cp_simple.h"
#include "upnp_cp_transport.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

std::vector<std::string> split(const std::string &text, size_t parts) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < parts) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  out.push_back(text.substr(start));
  while (out.size() < parts) out.push_back("");
  return out;
}

void fuzz_match(const std::string &text, uint8_t screen) {
  const std::vector<std::string> parts = split(text, 3);
  upnp_xml_node *res = upnp_xml_new_node("res", "http://a/b");
  if (!res) return;
  res->attributes = upnp_xml_new_attribute("resolution", parts[2].c_str());
  upnp_xml_node *best = nullptr, *ok = nullptr, *transcoded = nullptr, *thumbnail = nullptr, *wrong = nullptr;
  uint64_t area = 0;
  const upnp_cp_match_slots slots = {&best, &ok, &transcoded, &thumbnail, &area, &wrong};
  const int32_t accepted = getMatch(1, parts[0].c_str(), parts[1].c_str(), ":audio/", (screen & 0x0f) * 100u,
                                    (screen >> 4) * 100u, res, &slots);
  check(accepted == 0 || accepted == 1);
  const int filled = (best != nullptr) + (ok != nullptr) + (transcoded != nullptr) + (thumbnail != nullptr) +
                     (wrong != nullptr);
  check(filled <= 1);
  if (!accepted) check(filled == 0);
  upnp_xml_release(res);
  int32_t is_best = -1, is_ok = -1;
  if (getL16Match(parts[0].c_str(), parts[1].c_str(), &is_best, &is_ok)) {
    check(is_best == 0 || is_best == 1);
    check(is_ok == 0 || is_ok == 1);
  }
}

void fuzz_answer(const std::string &text) {
  upnp_xml_node *answer = upnp_xml_parse(text.c_str());
  const upnp_cp_simple_options options = {-1, "http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*", 160, 160, 0,
                                          nullptr, 0};
  upnp_string *out = nullptr;
  if (upnp_cp_simple_answer(answer, 0, &options, &out) == 0) {
    upnp_xml_node *tree = upnp_xml_parse(out->data);
    check(tree != nullptr);
    upnp_xml_release(tree);
  }
  upnp_string_free(out);
  upnp_xml_release(answer);
}

void fuzz_track(const std::string &text) {
  char *track = upnp_cp_local_track_metadata(text.c_str());
  // The DIDL-Lite document, whole.
  if (track) {
    check(strncmp(track, "<DIDL-Lite", 10) == 0);
    upnp_xml_node *tree = upnp_xml_parse(track);
    check(tree != nullptr);
    upnp_xml_release(tree);
  }
  upnp_free_impl(track);
}

void fuzz_small(const std::string &text) {
  uint64_t features = 0;
  upnp_renderer_add_stream_features(&features, text.c_str());
  check((features & ~static_cast<uint64_t>(7)) == 0);
  int32_t width = -1, height = -1;
  if (upnp_cp_scan_resolution(text.c_str(), &width, &height) != 0) check(width == 0 && height == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = false;
  if (!initialised) {
    upnp_mem_init();
    initialised = true;
  }
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
  if (text.find('\0') != std::string::npos) return 0;
  switch (data[0] % 4) {
    case 0:
      fuzz_match(text, data[1]);
      break;
    case 1:
      fuzz_answer(text);
      break;
    case 2:
      fuzz_track(text);
      break;
    default:
      fuzz_small(text);
      break;
  }
  return 0;
}
