// Transport URI and percent seek.

#include "upnp_cp_transport.h"

#include <cstring>

#include "upnp_date.h"
#include "upnp_mem.h"
#include "upnp_renderer_http_stream.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// Turns a percentage into a seek target in small steps built around one upnp_cp_seek_info. The
// mask narrows the feature bits, a res fills the fields that are still empty, the missing check
// tells whether more must be learned first, and the plan picks bytes or time and computes the
// target. The last function stands apart: it rewraps DIDL-Lite metadata for local renderers.
constexpr uint64_t k_seek_bits = UPNP_STREAM_FEATURE_BYTE_SEEK | UPNP_STREAM_FEATURE_TIME_SEEK;

// whole x percent / 100 without passing the 64-bit range on the way.
int64_t share_of(int64_t whole, int32_t percent) { return whole / 100 * percent + whole % 100 * percent / 100; }

}  // namespace

uint64_t upnp_cp_seek_pct_mask(const char *map_seekpct) noexcept {
  // Starting from all ones keeps the bits that have nothing to do with seeking when the mask is
  // ANDed with a feature set.
  uint64_t mask = ~static_cast<uint64_t>(0);
  if (map_seekpct && strcmp(map_seekpct, "time") == 0) mask &= ~UPNP_STREAM_FEATURE_BYTE_SEEK;
  if (map_seekpct && strcmp(map_seekpct, "bytes") == 0) mask &= ~UPNP_STREAM_FEATURE_TIME_SEEK;
  return mask;
}

void upnp_cp_seek_pct_res_info(const upnp_xml_node *res, upnp_cp_seek_info *info) noexcept {
  if (!res || !info) return;
  // One known seek bit is enough to leave protocolInfo unread, so features learned earlier take
  // precedence over the res.
  if ((info->features & k_seek_bits) == 0)
    upnp_renderer_add_stream_features(&info->features, upnp_xml_find_attribute_value(res, "protocolInfo"));
  if (info->duration_ms == 0) {
    const char *duration = upnp_xml_find_attribute_value(res, "duration");
    if (duration && *duration) info->duration_ms = upnp_convert_duration_to_long(duration);
  }
  if (info->size == 0) {
    const char *size = upnp_xml_find_attribute_value(res, "size");
    if (size && *size) {
      const int64_t value = upnp_ascii_to_long_long(size);
      // A negative size counts as unknown, so it cannot lead to a negative byte target.
      info->size = value > 0 ? value : 0;
    }
  }
}

int32_t upnp_cp_seek_pct_missing(const upnp_cp_seek_info *info, int32_t percent) noexcept {
  if (!info || (info->features & k_seek_bits) == 0) return 1;
  // Stricter than the plan: with both seek bits, a duration but no size, 50 percent is still
  // reported as missing, although the plan would fall back to time.
  if ((info->features & UPNP_STREAM_FEATURE_BYTE_SEEK) && info->size == 0 && percent != 0) return 1;
  if ((info->features & UPNP_STREAM_FEATURE_TIME_SEEK) && info->duration_ms == 0 && percent != 0) return 1;
  return 0;
}

upnp_cp_seek_plan upnp_cp_seek_pct_plan(const upnp_cp_seek_info *info, int32_t percent) noexcept {
  upnp_cp_seek_plan plan = {UPNP_CP_SEEK_PCT_NONE, 0};
  if (!info) return plan;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if ((info->features & UPNP_STREAM_FEATURE_BYTE_SEEK) && (info->size > 0 || percent == 0)) {
    plan.mode = UPNP_CP_SEEK_PCT_BYTES;
    // For a size of 250 and 33 percent, share_of adds 2 * 33 = 66 and 50 * 33 / 100 = 16, giving
    // byte 82.
    plan.target = share_of(info->size, percent);
  } else if ((info->features & UPNP_STREAM_FEATURE_TIME_SEEK) && (info->duration_ms > 0 || percent == 0)) {
    plan.mode = UPNP_CP_SEEK_PCT_TIME;
    plan.target = share_of(info->duration_ms, percent);
  }
  return plan;
}

char *upnp_cp_local_track_metadata(const char *metadata) noexcept {
  if (!metadata || !*metadata) return nullptr;
  // Unescaping rewrites the text in place, so it needs a private copy of the caller's constant
  // text.
  char *text = upnp_strdup_impl(metadata);
  if (!text) return nullptr;
  upnp_xml_unescape(text);
  upnp_xml_node *tree = upnp_xml_parse(text);
  if (text) upnp_free_impl(text);
  const upnp_xml_node *didl = upnp_xml_find_tag(tree, "DIDL-Lite");
  char *result = nullptr;
  if (didl && didl->child) {
    upnp_string *items = upnp_xml_tree_to_string_valid(didl->child, false, false);
    // The two tags take 15 + 16 = 31 characters, so 40 extra leaves room for both around the
    // items.
    upnp_string *wrapped = items ? upnp_string_create("<TrackMetaData>", items->length + 40) : nullptr;
    if (wrapped) {
      wrapped = upnp_string_concat(wrapped, items->data);
      wrapped = upnp_string_concat(wrapped, "</TrackMetaData>");
      if (wrapped->length == items->length + strlen("<TrackMetaData></TrackMetaData>"))
        result = upnp_strdup_impl(wrapped->data);
    }
    upnp_string_free(wrapped);
    upnp_string_free(items);
  }
  upnp_xml_release(tree);
  return result;
}
