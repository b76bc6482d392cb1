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

// Room of a renderer's manufacturer text.
constexpr int32_t UPNP_CP_MANUFACTURER_SIZE = 65;
// The renderer whose position answer names another track than it plays.
#define UPNP_CP_DIXIM_MODEL "DiXiM Media Renderer"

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

// ---- Transport URI ----

// Sends url with its metadata (escaped DIDL-Lite or null) as the current
// (next 0) or next (next 1) transport URI: through the proxy when a proxy
// base is set (the metadata rewritten when its URLs all lie elsewhere); a
// local renderer is stopped (current URI only), given 50 ms and handed the
// URL with its track metadata; a network renderer gets Stop, 50 ms and
// SetAVTransportURI, or SetNextAVTransportURI alone. The result of the
// action or hook; a proxying failure (2, 8) before anything is sent.
int32_t upnp_cp_send_AVTransportURI(int32_t renderer, int32_t next, const char *url, const char *metadata) noexcept;
int32_t upnp_cp_put_AVTransportURI(int32_t renderer, const char *url, const char *metadata) noexcept;
// Put, then Play (the play hook for a local renderer); the first error.
int32_t upnp_cp_play_AVTransportURI(int32_t renderer, const char *url, const char *metadata) noexcept;

// The Browse filter of the best forms for the renderer: the fixed list for
// a manufacturer "Roku" or one beginning with "Sonos", else "*".
const char *upnp_cp_renderer_filter(int32_t renderer) noexcept;

// Fetches the object, chooses its res for the renderer and sends the res
// URL with the object's DIDL-Lite escaped once. With item the caller
// receives the item and the res inside it and owns the item; without it
// *res (optional) is a deep copy. The send's result, or the error of the
// fetch or the choice (9 nothing playable; nothing is sent then).
int32_t upnp_cp_put_best_uri(int32_t renderer, int32_t server, const char *object_id, int32_t next,
                             upnp_xml_node **item, upnp_xml_node **res) noexcept;
int32_t upnp_cp_put_best_AVTransportURI(int32_t renderer, int32_t server, const char *object_id,
                                        upnp_xml_node **item, upnp_xml_node **res) noexcept;
int32_t upnp_cp_put_best_NextAVTransportURI(int32_t renderer, int32_t server, const char *object_id,
                                            upnp_xml_node **item, upnp_xml_node **res) noexcept;
int32_t upnp_cp_set_best_AVTransportURI(int32_t renderer, int32_t server, const char *object_id) noexcept;
// Put best, then Play.
int32_t upnp_cp_play_best_AVTransportURI2(int32_t renderer, int32_t server, const char *object_id,
                                          upnp_xml_node **item, upnp_xml_node **res) noexcept;
int32_t upnp_cp_play_best_AVTransportURI(int32_t renderer, int32_t server, const char *object_id) noexcept;

// ---- Percent seek ----

// Seeks the renderer to percent (above 100 counts as 100) of its track, by
// bytes or by time as the setting map_seekpct, the renderer's position
// answer, the res of the playing item (from the renderer or from metadata,
// escaped DIDL-Lite) and a HEAD probe of the track URI allow. 0 and the
// outs (each optional); 1 invalid renderer; 710, or the status of a failed
// probe, when neither way is possible; 8 when the probe's buffer cannot be
// had; the Seek action's error.
int32_t upnp_cp_seek_pct(int32_t renderer, int32_t percent, const char *metadata, uint64_t *features,
                         int32_t *mode, int64_t *target, int64_t *duration_ms, int64_t *size) noexcept;

// HEAD of uri with "getcontentFeatures.dlna.org: 1": interim answers are
// skipped, a 200 or 206 head adds its stream features to info and its
// length when the size is unknown (0); any other status is returned (404
// when no head could be read). Waits no longer than the HTTP client's
// time-out. 8 when the head buffer cannot be had.
int32_t upnp_cp_seek_pct_probe(const char *uri, upnp_cp_seek_info *info) noexcept;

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
// the DIDL-Lite element with its attributes and children, values escaped
// (the document a control point reads back as CurrentTrackMetaData). A new
// text (upnp_free_impl), null for a missing or unusable text or when
// memory runs out.
[[nodiscard]] char *upnp_cp_local_track_metadata(const char *metadata) noexcept;
