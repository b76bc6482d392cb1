// Resource selection: ranking one res against a renderer's sink list, and
// choosing among the res elements of an object.

#include "upnp_cp_res.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "upnp_client_util.h"
#include "upnp_cp_device.h"
#include "upnp_cp_proxy.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_error.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_util.h"
#include "upnp_xml.h"

// Compares the protocolInfo strings of an object's res elements with the sink list as plain text,
// grades each match best or OK, corrects the grade by screen size and files the node in a slot by
// its kind. Once the scan ends, the highest slot that is filled gives the result. Lookups by
// object id fetch the sink list first, then browse the server, then run this same scan. Slots and
// results point into the item, so a res is either handed over together with its item or
// deep-copied before the item is released. The one state kept between calls is a renderer id for
// logging.
const upnp_cp_media_type g_upnp_cp_media_types[3] = {
    {"object.item.audioItem", ":audio/"},
    {"object.item.imageItem", ":image/"},
    {"object.item.videoItem", ":video/"},
};

namespace {

// The renderer whose sink list was logged last; only decides whether the
// (long) list is written again.
constexpr int32_t k_none_logged = INT32_MIN;
// Atomic, so getMatch can swap it without a lock. Ids such as -1, passed when there is no
// renderer, differ from the start value and are logged the first time too.
std::atomic<int32_t> g_last_logged_renderer{k_none_logged};

// Searched for anywhere in a picture's protocolInfo, so "DLNA.ORG_PN=JPEG_TN" counts through its
// "JPEG_TN".
const char *const k_thumbnail_profiles[] = {"JPEG_TN", "JPEG_SM", "PNG_TN", "PNG_SM"};

bool contains(const char *text, const char *part) { return text && part && strstr(text, part) != nullptr; }

// The sink-list test on a span that need not end in a NUL.
bool sink_has(const char *sink, const char *start, size_t length) {
  if (!sink || length == 0) return false;
  return std::string_view(sink).find(std::string_view(start, length)) != std::string_view::npos;
}

// The decimal number right after key within [begin, end); fallback when the
// key does not occur there.
int32_t number_after(const char *begin, const char *end, const char *key, int32_t fallback) {
  // The view keeps the search inside one entry. A strstr from begin would run past the comma and
  // could take the "rate=" of a later entry.
  const std::string_view span(begin, static_cast<size_t>(end - begin));
  const size_t at = span.find(key);
  if (at == std::string_view::npos) return fallback;
  int64_t value = 0;
  // "rate=44100;channels=2" gives 44100 for the key "rate=". A key with no digit behind it gives
  // 0, not the fallback.
  for (size_t i = at + strlen(key); i < span.size() && span[i] >= '0' && span[i] <= '9'; ++i) {
    value = value * 10 + (span[i] - '0');
    // Checked after every digit, so value is at most INT32_MAX * 10 + 9 here and a long run of
    // digits cannot overflow the 64-bit sum.
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

// The flags of step one of the ranking: how well the protocolInfo matches.
struct match_flags {
  int32_t best = 0;
  int32_t ok = 0;
  // Set for an OK picture that fits the screen and equals it in width or height; place then files
  // it as best.
  int32_t exact_picture = 0;
};

// Link-protected content: the DTCP content type must be listed, then its
// profile (best) or its content format (OK) decides; L16 as a last test.
void match_protected(const char *sink, const char *protocol_info, char *copy, size_t cut, match_flags *flags) {
  // Cutting right behind the content type leaves, for example, "http-get:*:application/x-dtcp1",
  // so protocol, network and type must occur in the list as one piece. protocol_info stays whole
  // for the parameter tests below.
  copy[cut] = '\0';
  if (!contains(sink, copy)) return;
  const char *rest = protocol_info + cut;
  if (getFieldMatch(sink, rest, "DLNA.ORG_PN=", 1, ';')) {
    flags->best = 1;
  } else if (getFieldMatch(sink, rest, "CONTENTFORMAT=\"", 0, '"')) {
    flags->ok = 1;
  } else {
    // Leaves both flags at 0 when the resource is not L16, so the content is then refused.
    getL16Match(sink, protocol_info, &flags->best, &flags->ok);
  }
}

// The usual case: protocol, network, format and profile name listed (best),
// else protocol, network and format (OK).
void match_plain(const char *sink, char *copy, match_flags *flags) {
  if (char *profile = strstr(copy, "DLNA.ORG_PN=")) {
    // "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01" is cut to end in "DLNA.ORG_PN=MP3".
    // Without the cut, the parameters behind the profile would have to be listed in the same form
    // as well.
    if (char *end = strchr(profile, ';')) *end = '\0';
    flags->best = contains(sink, copy) ? 1 : 0;
  }
  if (flags->best) return;
  char *colon = copy;
  // Steps to the third colon, which ends the format field: the text above is now cut to
  // "http-get:*:audio/mpeg". With fewer than three colons the whole copy is tested.
  for (int i = 0; i < 3 && colon; ++i) colon = strchr(i == 0 ? colon : colon + 1, ':');
  if (colon) *colon = '\0';
  flags->ok = contains(sink, copy) ? 1 : 0;
}

// Runs after the list tests because it corrects their grade. On a 1920x1080 screen a best picture
// of 4000x3000 becomes OK, a video of 3840x2160 becomes unacceptable, and an OK picture of
// 1920x1080 is marked exact. A res without a readable resolution keeps its grade.
void apply_screen(const upnp_xml_node *res, bool picture, uint32_t screen_width, uint32_t screen_height,
                  match_flags *flags) {
  if (screen_width == 0 && screen_height == 0) return;
  int32_t width = 0, height = 0;
  upnp_cp_get_resolution(res, &width, &height);
  if (width <= 0 && height <= 0) return;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "getMatch: Res resolution %dx%d vs screen resolution %ux%u", width, height,
           screen_width, screen_height);
  // One side over the limit is enough. The test for a positive value must come before the cast,
  // since a negative number would turn into a huge unsigned one.
  const bool larger = (width > 0 && static_cast<uint32_t>(width) > screen_width) ||
                      (height > 0 && static_cast<uint32_t>(height) > screen_height);
  if (larger) {
    if (picture) {
      if (flags->best) {
        flags->best = 0;
        flags->ok = 1;
      }
    } else {
      flags->best = 0;
      flags->ok = 0;
    }
  } else if (picture && flags->ok &&
             (static_cast<uint32_t>(width) == screen_width || static_cast<uint32_t>(height) == screen_height)) {
    flags->exact_picture = 1;
  }
}

// A missing side gives 0. place still accepts such a thumbnail as the first one, and a later one
// of known size then replaces it.
uint64_t area_of(const upnp_xml_node *res) {
  int32_t width = 0, height = 0;
  upnp_cp_get_resolution(res, &width, &height);
  if (width <= 0 || height <= 0) return 0;
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
}

// Puts the resource into the one slot its kind names (the first that
// applies); a slot that is taken keeps its resource unless the rule says
// the newer one replaces it.
void place(upnp_xml_node *res, const match_flags &flags, bool transcoded, bool thumbnail, bool wrong_type,
           const upnp_cp_match_slots *slots) {
  // Tested before the grade, so a cover picture inside an audio item, even one graded best, cannot
  // fill the best slot and end the scan in upnp_cp_get_best_res.
  if (wrong_type) {
    if (!*slots->wrong_type) {
      *slots->wrong_type = res;
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "getMatch: Set as wrong type");
    }
  } else if (flags.exact_picture) {
    if (slots->best) {
      *slots->best = res;
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "getMatch: Set as best");
    }
  } else if (thumbnail) {
    // With an area slot the largest thumbnail wins instead of the first: 160x160 (25600) gives way
    // to 640x480 (307200), while an equal area keeps the earlier one.
    if (slots->thumbnail_area) {
      const uint64_t area = area_of(res);
      if (!*slots->thumbnail || area > *slots->thumbnail_area) {
        *slots->thumbnail = res;
        *slots->thumbnail_area = area;
        const char *resolution = upnp_xml_find_attribute_value(res, "resolution");
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "getMatch: Set as larger/first thumbnail: %s",
                 resolution ? resolution : "<null>");
      }
    } else if (!*slots->thumbnail) {
      *slots->thumbnail = res;
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "getMatch: Set as thumbnail");
    }
  } else if (transcoded) {
    // A transcoded variant lands here even when graded best, so the scan goes on and an
    // untranscoded resource further down can still win.
    if (!*slots->transcoded) {
      *slots->transcoded = res;
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "getMatch: Set as transcoded");
    }
  } else if (flags.best) {
    // Overwrites an earlier best. In upnp_cp_get_best_res the first one stands, because the scan
    // ends as soon as this slot is filled.
    if (slots->best) {
      *slots->best = res;
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "getMatch: Set as best");
    }
  } else if (slots->ok && !*slots->ok) {
    *slots->ok = res;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "getMatch: Set as OK");
  }
}

}  // namespace

// With the key kept, "DLNA.ORG_PN=MPEG_TS;DLNA.ORG_OP=01" is looked up as "DLNA.ORG_PN=MPEG_TS";
// with it dropped, CONTENTFORMAT="video/mpeg" is looked up as the bare video/mpeg.
int32_t getFieldMatch(const char *sink, const char *text, const char *key, int32_t keep_key, char stop) noexcept {
  if (!sink || !text || !key || !*key) return 0;
  const char *found = strstr(text, key);
  if (!found) return 0;
  const char *after_key = found + strlen(key);
  const char *start = keep_key ? found : after_key;
  // The search for the stop starts behind the key, because a key such as CONTENTFORMAT=" itself
  // contains the stop character. Without a stop the field runs to the end of the text.
  const char *end = strchr(after_key, stop);
  if (!end) end = after_key + strlen(after_key);
  // An empty field would be found in every list.
  return sink_has(sink, start, static_cast<size_t>(end - start)) ? 1 : 0;
}

// The result says whether the resource is L16 at all, not whether it matches. getMatch relies on
// this: an L16 resource that fits no entry keeps both flags at 0 and is not tried again by
// match_plain.
int32_t getL16Match(const char *sink, const char *protocol_info, int32_t *best, int32_t *ok) noexcept {
  if (!contains(protocol_info, "audio/L16")) return 0;
  int32_t is_best = 0, is_ok = 0;
  const char *info_end = protocol_info + strlen(protocol_info);
  const int32_t rate = number_after(protocol_info, info_end, "rate=", 0);
  // A resource that names no channel count is taken as mono. One without a rate gets 0 above and
  // matches no entry.
  const int32_t channels = number_after(protocol_info, info_end, "channels=", 1);
  if (rate != 0 && sink) {
    const char *entry = sink;
    // One pass over the list: each step moves past one entry.
    while (entry && *entry) {
      const char *comma = strchr(entry, ',');
      const char *end = comma ? comma : entry + strlen(entry);
      const std::string_view span(entry, static_cast<size_t>(end - entry));
      if (span.find("audio/L16") != std::string_view::npos) {
        const int32_t entry_rate = number_after(entry, end, "rate=", 0);
        const int32_t entry_channels = number_after(entry, end, "channels=", 0);
        // An entry that leaves out rate or channels reads as 0 here and accepts any value, so a
        // bare "audio/L16" entry fits every resource with a rate.
        if ((entry_rate == rate || entry_rate == 0) && (entry_channels == channels || entry_channels == 0)) {
          // The grade comes from the resource itself: 44100 Hz with 2 channels is best, 22050 Hz
          // or a single channel is OK at most.
          if (rate >= 44100 && channels >= 2) {
            is_best = 1;
            break;
          }
          is_ok = 1;
        }
      }
      entry = comma ? comma + 1 : nullptr;
    }
  }
  if (best) *best = is_best;
  if (ok) *ok = is_ok;
  return 1;
}

int32_t getMatch(int32_t renderer, const char *sink, const char *protocol_info, const char *wanted,
                 uint32_t screen_width, uint32_t screen_height, upnp_xml_node *res,
                 const upnp_cp_match_slots *slots) noexcept {
  if (!protocol_info) return 0;
  // The matchers cut this copy with NULs, while protocol_info must stay whole for the later
  // searches for L16, DLNA.ORG_CI=1 and the thumbnail profiles. Without memory for it the resource
  // counts as not acceptable.
  char *copy = upnp_strdup_impl(protocol_info);
  if (!copy) return 0;
  match_flags flags;
  const bool picture = strstr(protocol_info, "image/") != nullptr;
  static const char k_dtcp[] = "application/x-dtcp1";
  const char *dtcp = sink ? strstr(copy, k_dtcp) : nullptr;
  if (dtcp) {
    // The length passed is the offset just behind the type name; sizeof counts the closing NUL,
    // hence the minus one.
    match_protected(sink, protocol_info, copy, static_cast<size_t>(dtcp - copy) + sizeof k_dtcp - 1, &flags);
  } else if (picture || !getL16Match(sink, protocol_info, &flags.best, &flags.ok)) {
    match_plain(sink, copy, &flags);
  }
  if (copy) upnp_free_impl(copy);
  apply_screen(res, picture, screen_width, screen_height, &flags);

  // The exchange stores the new id and yields the old one in a single step. Calls that alternate
  // between two renderers therefore write the list each time.
  if (g_last_logged_renderer.exchange(renderer) != renderer)
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "getMatch:renderer protocol info: %s", sink ? sink : "<null>");
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "getMatch: res protocol info: %s\n--> isBest: %d  -  isOK: %d", protocol_info,
           flags.best, flags.ok);

  if ((flags.best || flags.ok) && slots) {
    // A kind is considered when the caller supplies its slot. With the transcoded, thumbnail and
    // wrong-type slots null, every acceptable resource falls through to best or OK.
    const bool transcoded = slots->transcoded && strstr(protocol_info, "DLNA.ORG_CI=1");
    bool thumbnail = false;
    if (picture && !flags.exact_picture && slots->thumbnail)
      for (const char *profile : k_thumbnail_profiles) thumbnail = thumbnail || strstr(protocol_info, profile);
    const bool wrong_type = slots->wrong_type && wanted && !strstr(protocol_info, wanted);
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "getMatch: transcoded: %d - thumbnail: %d - wrong type: %d", transcoded,
             thumbnail, wrong_type);
    place(res, flags, transcoded, thumbnail, wrong_type, slots);
  }
  return flags.best || flags.ok ? 1 : 0;
}

// Goes over the children twice: the first pass learns which kinds of URL occur, the second ranks
// the candidates. The preference for home URLs must be settled before the first candidate is
// graded, or an early best from elsewhere would end the scan.
int32_t upnp_cp_get_best_res(int32_t renderer, const char *sink, upnp_xml_node *item, upnp_xml_node **res) noexcept {
  if (res) *res = nullptr;
  if (!sink || !item) return UPNP_CLIENT_INVALID_PARAMETER;
  bool home = false, elsewhere = false, any_res = false;
  for (const upnp_xml_node *n = item->child; n; n = n->next) {
    if (!n->name || strcmp(n->name, "res") != 0) continue;
    any_res = true;
    if (!n->value || !*n->value) continue;
    if (upnp_cp_is_home_network_http_url(n->value))
      home = true;
    else
      elsewhere = true;
  }
  if (!any_res || (!home && !elsewhere)) return UPNP_CLIENT_NOT_FOUND;
  // Filters when both kinds occur; an object with URLs of one kind keeps all its candidates.
  const bool home_only = home && elsewhere;

  // "object.item.videoItem.movie" begins with the video prefix and gives ":video/". Without a
  // known class it stays null and no resource counts as the wrong type.
  const char *wanted = nullptr;
  if (const char *cls = upnp_xml_find_tag_value(item->child, "upnp:class"))
    for (const upnp_cp_media_type &row : g_upnp_cp_media_types)
      if (upnp_starts_with(cls, row.class_prefix)) {
        wanted = row.fragment;
        break;
      }
  uint16_t screen_width = 0, screen_height = 0;
  upnp_cp_get_renderer_resolution(renderer, &screen_width, &screen_height);

  upnp_xml_node *best = nullptr, *ok = nullptr, *transcoded = nullptr, *thumbnail = nullptr, *wrong = nullptr;
  uint64_t area = 0;
  upnp_cp_match_slots slots = {&best, &ok, nullptr, nullptr, nullptr, nullptr};
  if (res) {
    slots.transcoded = &transcoded;
    slots.thumbnail = &thumbnail;
    slots.thumbnail_area = &area;
    slots.wrong_type = &wrong;
  }
  bool stopped = false;
  for (upnp_xml_node *n = item->child; n && !stopped; n = n->next) {
    if (!n->name || strcmp(n->name, "res") != 0 || !n->value || !*n->value) continue;
    if (home_only && !upnp_cp_is_home_network_http_url(n->value)) continue;
    const char *protocol_info = upnp_xml_find_attribute_value(n, "protocolInfo");
    if (!protocol_info) continue;
    const int32_t acceptable =
        getMatch(renderer, sink, protocol_info, wanted, screen_width, screen_height, n, &slots);
    // When a result is wanted, an OK match does not end the scan, since a best one may follow. For
    // a plain yes or no the first acceptable resource is enough.
    stopped = best != nullptr || (!res && acceptable);
  }
  upnp_xml_node *chosen = best ? best : ok ? ok : transcoded ? transcoded : thumbnail ? thumbnail : wrong;
  if (res) *res = chosen;
  return stopped || chosen ? UPNP_CLIENT_OK : UPNP_CLIENT_NOT_FOUND;
}

// ---- Small helpers ----

int32_t upnp_cp_scan_resolution(const char *text, int32_t *width, int32_t *height) noexcept {
  // The numbers are read into locals and the outs zeroed first, so a text that fails halfway, like
  // "640x", does not leave a width behind.
  int32_t w = 0, h = 0;
  if (width) *width = 0;
  if (height) *height = 0;
  if (!text || !*text) return UPNP_CLIENT_INVALID_PARAMETER;
  // Two numbers around an "x"; anything else ("640x", "x480", "big") is no
  // resolution.
  auto read_number = [](const char *&p, int32_t *out) {
    const char *start = p;
    if (*p == '-' || *p == '+') ++p;
    // strtol alone would return 0 for a text without digits and would skip blanks, so a digit is
    // required before it is called.
    if (*p < '0' || *p > '9') return false;
    char *end = nullptr;
    const long value = strtol(start, &end, 10);
    p = end;
    *out = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
    return true;
  };
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (!read_number(p, &w)) return UPNP_CLIENT_INVALID_PARAMETER;
  // The "x" must follow the first number directly: "640 x480" is refused, "640x 480" is accepted.
  // Text behind the second number is not looked at, so "640x480x24" gives 640 and 480.
  if (*p != 'x') return UPNP_CLIENT_INVALID_PARAMETER;
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  if (!read_number(p, &h)) return UPNP_CLIENT_INVALID_PARAMETER;
  if (width) *width = w;
  if (height) *height = h;
  return UPNP_CLIENT_OK;
}

int32_t upnp_cp_get_resolution(const upnp_xml_node *res, int32_t *width, int32_t *height) noexcept {
  return upnp_cp_scan_resolution(upnp_xml_find_attribute_value(res, "resolution"), width, height);
}

char *upnp_cp_get_device_ip(int32_t index, int32_t type) noexcept {
  char *base = static_cast<char *>(upnp_malloc_impl(UPNP_CP_URL_SIZE));
  if (!base) return nullptr;
  char *address = nullptr;
  if (upnp_control_get_urlbase(index, base, static_cast<int32_t>(UPNP_CP_URL_SIZE), type) == UPNP_CLIENT_OK)
    address = upnp_copy_ipaddress(base);
  if (base) upnp_free_impl(base);
  return address;
}

// ---- Lookups through the renderer and the server ----

int32_t upnp_cp_get_sink_list(int32_t renderer, char **sink) noexcept {
  if (!sink) return UPNP_CLIENT_INVALID_PARAMETER;
  *sink = nullptr;
  const int32_t rc = zr_is_ldmr(renderer) ? upnp_ldmr_get_protocol_info(renderer, sink)
                                          : upnp_get_ProtocolInfo(renderer, UPNP_CP_RENDERER, sink);
  // Text delivered along with an error is released, so the caller has nothing to free after a
  // failure.
  if (rc != UPNP_CLIENT_OK) {
    if (*sink) upnp_free_impl(*sink);
    *sink = nullptr;
    return rc;
  }
  if (*sink && zr_is_ldmr(renderer) && !strchr(*sink, ':')) {
    // A local renderer may name its sink as a list of MIME types, as its
    // published device does: match against the same entries it publishes.
    upnp_string *entries = upnp_renderer_expand_protocol_info(*sink);
    upnp_free_impl(*sink);
    *sink = entries && entries->data ? upnp_strdup_impl(entries->data) : nullptr;
    if (entries) upnp_string_free(entries);
  }
  return *sink ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
}

char *upnp_cp_object_filter(const char *filter) noexcept {
  static const char k_needed[] = "res,res@protocolInfo,upnp:class";
  if (!filter) return upnp_strdup_impl(k_needed);
  if (strcmp(filter, "*") == 0) return upnp_strdup_impl("*");
  if (strstr(filter, k_needed)) return upnp_string_append(filter, ",res");
  upnp_string *s = upnp_string_create(k_needed, static_cast<uint32_t>(strlen(filter) + sizeof k_needed + 8));
  if (!s) return nullptr;
  s = upnp_string_concat(s, ",");
  s = upnp_string_concat(s, filter);
  s = upnp_string_concat(s, ",res");
  // The exact length shows that every concat added its text. For the filter "dc:title" it is 31 +
  // 1 + 8 + 4 = 44; any other length gives null instead of a truncated filter.
  char *text = s->length == sizeof k_needed - 1 + 1 + strlen(filter) + 4 ? upnp_strdup_impl(s->data) : nullptr;
  upnp_string_free(s);
  return text;
}

int32_t upnp_cp_get_supported_res2(int32_t renderer, int32_t server, const char *object_id, const char *filter,
                                   upnp_xml_node **item, upnp_xml_node **res, char **metadata) noexcept {
  if (item) *item = nullptr;
  if (res) *res = nullptr;
  if (metadata) *metadata = nullptr;
  if (!object_id || !*object_id) return UPNP_CLIENT_INVALID_PARAMETER;
  char *sink = nullptr;
  int32_t rc = upnp_cp_get_sink_list(renderer, &sink);
  if (rc != UPNP_CLIENT_OK) return rc;
  char *browse_filter = upnp_cp_object_filter(filter);
  if (!browse_filter) {
    if (sink) upnp_free_impl(sink);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_xml_node *didl = nullptr;
  char *text = nullptr;
  rc = upnp_cp_get_object_metadata(server, renderer, object_id, browse_filter, &didl, metadata ? &text : nullptr);
  if (browse_filter) upnp_free_impl(browse_filter);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_cp_get_object_info for server %d and object ID %s: %s", server, object_id,
           upnp_get_errmsg(rc));
  upnp_xml_node *object = nullptr;
  if (rc == UPNP_CLIENT_OK && didl) {
    // The item (or container) is taken out of the DIDL-Lite element.
    object = didl->child;
    if (object) {
      // Unlinks the first object from its parent and siblings so that it outlives the release of
      // the DIDL-Lite element. If there was none, object stays null and upnp_cp_get_best_res
      // answers UPNP_CLIENT_INVALID_PARAMETER.
      didl->child = object->next;
      object->next = nullptr;
    }
  }
  upnp_xml_release(didl);
  if (rc == UPNP_CLIENT_OK) {
    upnp_xml_node *chosen = nullptr;
    // With neither item nor res wanted, the null argument turns this into the shorter yes-or-no
    // scan.
    rc = upnp_cp_get_best_res(renderer, sink, object, (item || res) ? &chosen : nullptr);
    if (rc == UPNP_CLIENT_OK && item) {
      *item = object;
      if (res) *res = chosen;
      // The caller owns the item now; clearing the pointer keeps the release below from freeing
      // it, and the chosen res inside it, under the caller.
      object = nullptr;
    } else if (rc == UPNP_CLIENT_OK && res && chosen) {
      *res = upnp_xml_copy_node(chosen);
      if (!*res) rc = UPNP_CLIENT_OUT_OF_MEMORY;
    }
  }
  // Must come after the copy above, since chosen points into this object.
  upnp_xml_release(object);
  if (sink) upnp_free_impl(sink);
  // The text is handed over last, so a failed choice or copy frees it and leaves *metadata null.
  if (rc == UPNP_CLIENT_OK && metadata) {
    *metadata = text;
    text = nullptr;
  }
  if (text) upnp_free_impl(text);
  return rc;
}

int32_t upnp_cp_get_supported_res(int32_t renderer, int32_t server, const char *object_id, const char *filter,
                                  upnp_xml_node **item, upnp_xml_node **res) noexcept {
  return upnp_cp_get_supported_res2(renderer, server, object_id, filter, item, res, nullptr);
}

int32_t upnp_cp_renderer_can_play_object(int32_t renderer, int32_t server, const char *object_id) noexcept {
  return upnp_cp_get_supported_res(renderer, server, object_id, nullptr, nullptr, nullptr);
}

int32_t upnp_cp_get_best_res_for_object(int32_t renderer, upnp_xml_node *item, upnp_xml_node **res) noexcept {
  if (res) *res = nullptr;
  if (!item) return UPNP_CLIENT_INVALID_PARAMETER;
  char *sink = nullptr;
  int32_t rc = upnp_cp_get_sink_list(renderer, &sink);
  if (rc != UPNP_CLIENT_OK) return rc;
  upnp_xml_node *chosen = nullptr;
  // chosen points into the caller's item, which stays the caller's; the copy made below can
  // outlive it.
  rc = upnp_cp_get_best_res(renderer, sink, item, res ? &chosen : nullptr);
  if (sink) upnp_free_impl(sink);
  if (rc == UPNP_CLIENT_OK && res && chosen) {
    *res = upnp_xml_copy_node(chosen);
    if (!*res) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  return rc;
}

int32_t upnp_cp_renderer_can_play_url(int32_t renderer, const char *url) noexcept {
  if (upnp_client_get_protocol(url) != 1) return 0;
  char *mime = upnp_client_get_mimetype(url);
  if (!mime || !*mime) {
    if (mime) upnp_free_impl(mime);
    return 0;
  }
  // For audio/mpeg the finished pattern is "http-get:*:audio/mpeg:". If either append fails, full
  // is null and the answer is 0 without a request for the sink list.
  char *pattern = upnp_string_append("http-get:*:", mime);
  char *full = pattern ? upnp_string_append(pattern, ":") : nullptr;
  if (pattern) upnp_free_impl(pattern);
  if (mime) upnp_free_impl(mime);
  char *sink = nullptr;
  int32_t can = 0;
  // The MIME type is one token of the pattern list: a blank in a
  // Content-Type would split it into two patterns.
  if (full && !strchr(full, ' ') && upnp_cp_get_sink_list(renderer, &sink) == UPNP_CLIENT_OK)
    can = upnp_cp_supports_types(sink, full, 0) ? 1 : 0;
  if (sink) upnp_free_impl(sink);
  if (full) upnp_free_impl(full);
  return can;
}
