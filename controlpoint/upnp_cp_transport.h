#pragma once

// Putting media on a renderer and moving within it: the current and next
// transport URI (through the renderer's AVTransport actions, or the local
// renderers' hooks, and through the proxy when a proxy base is set), the
// forms that fetch a server object and send its best resource, and the
// seek to a percentage of the current track by byte offset or by time.
//
// The operations hold no lock of their own and block the calling thread
// for their network exchanges.

#include <cstdint>

struct upnp_xml_node;

// Browse filter for renderers that cannot take every property.
#define UPNP_CP_FIXED_FILTER                                                                                     \
  "dc:title,upnp:author,upnp:album,upnp:artist,upnp:genre,upnp:originalTrackNumber,res,res@protocolInfo,"      \
  "res@duration,res@resolution,container@childCount,upnp:albumArtURI,upnp:class"

// RelCount of renderers that do not count bytes.
constexpr int32_t UPNP_CP_REL_COUNT_NOT_IMPLEMENTED = 2147483647;

// The seek mode percent seek reports.
enum upnp_cp_seek_pct_mode : int32_t {
  UPNP_CP_SEEK_PCT_NONE = 0,
  UPNP_CP_SEEK_PCT_BYTES = 1,  // Seek unit REL_COUNT
  UPNP_CP_SEEK_PCT_TIME = 2,   // Seek unit REL_TIME
};

// What percent seek knows about the playing track.
struct upnp_cp_seek_info {
  uint64_t features;    // UPNP_STREAM_FEATURE_* bits
  int64_t duration_ms;  // 0 while unknown
  int64_t size;         // bytes, 0 while unknown
};

// What percent seek sends.
struct upnp_cp_seek_plan {
  int32_t mode;    // upnp_cp_seek_pct_mode; NONE: nothing can be sent
  int64_t target;  // bytes or milliseconds
};

// ---- Percent seek, its pure steps ----

// The features a renderer may use by the map_seekpct text: "time" removes
// byte seeking, "bytes" time seeking; anything else keeps both.
uint64_t upnp_cp_seek_pct_mask(const char *map_seekpct) noexcept;

// Fills what info still lacks from a res: the features of its protocolInfo
// when neither seek bit is set, the duration of its duration attribute when
// 0, the size of its size attribute when 0. Nothing for a null res or info.
void upnp_cp_seek_pct_res_info(const upnp_xml_node *res, upnp_cp_seek_info *info) noexcept;

// 1 while info does not yet allow a seek to percent: no seek bit, or byte
// seeking without a size, or time seeking without a duration (percent 0
// needs neither).
int32_t upnp_cp_seek_pct_missing(const upnp_cp_seek_info *info, int32_t percent) noexcept;

// The seek to percent (0 to 100): by bytes when byte seeking is possible and
// the size known (or percent 0), else by time when time seeking is possible
// and the duration known (or percent 0), else none. Integer division.
upnp_cp_seek_plan upnp_cp_seek_pct_plan(const upnp_cp_seek_info *info, int32_t percent) noexcept;

// ---- Local renderers ----

// The track metadata a local renderer takes for an escaped DIDL-Lite text:
// "<TrackMetaData>", the children of the DIDL-Lite element with escaped
// values, "</TrackMetaData>". A new text (upnp_free_impl), null for a
// missing or unusable text or when memory runs out.
[[nodiscard]] char *upnp_cp_local_track_metadata(const char *metadata) noexcept;
