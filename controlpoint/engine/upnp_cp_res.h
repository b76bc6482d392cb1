#pragma once

// Choosing the resource of a media-server object that a renderer plays.
// An object offers several DIDL-Lite res elements (the file, transcoded
// variants, thumbnails, other sizes); the one handed to a renderer is, in
// this order of preference: one in a format the renderer's sink
// protocolInfo lists with the same DLNA profile (best), one whose MIME type
// it lists (OK), one the server transcodes, the largest thumbnail, and as
// the last resort one of the wrong media type. Pictures larger than the
// renderer's screen are demoted, videos larger than it refused.
//
// The sink-list tests are plain, case-sensitive substring searches in the
// renderer's text, not a parse of its entries, so lists with odd entries
// still match what they name. Nothing here takes a lock of its own; the
// sink-list cache and the device records are read under the control-point
// lock by the modules that keep them.

#include <cstdint>

struct upnp_xml_node;

// The wanted fragment of a resource protocolInfo by the start of the
// object's upnp:class.
struct upnp_cp_media_type {
  const char *class_prefix;
  const char *fragment;
};
extern const upnp_cp_media_type g_upnp_cp_media_types[3];

// The slots getMatch fills: pointers to res nodes inside the caller's item
// (never copies), null while empty. Any slot pointer may be null.
struct upnp_cp_match_slots {
  upnp_xml_node **best;
  upnp_xml_node **ok;
  upnp_xml_node **transcoded;
  upnp_xml_node **thumbnail;
  uint64_t *thumbnail_area;  // width x height of the thumbnail slot's resource
  upnp_xml_node **wrong_type;
};

// ---- Matching one resource ----

// 1 when the res node with protocolInfo protocol_info is acceptable for the
// sink list (best or OK after the screen rules; a null list matches
// nothing), else 0; puts the resource into one of the slots by its rank.
// wanted is the fragment of the object's media type (":audio/" ...) or
// null; a screen of 0 x 0 skips the screen rules. renderer only decides
// whether the sink list is logged again.
int32_t getMatch(int32_t renderer, const char *sink, const char *protocol_info, const char *wanted,
                 uint32_t screen_width, uint32_t screen_height, upnp_xml_node *res,
                 const upnp_cp_match_slots *slots) noexcept;

// 0 when protocol_info is not "audio/L16"; else 1 with *best and *ok set by
// the rate and channel count of the resource and of each L16 entry of the
// sink list.
int32_t getL16Match(const char *sink, const char *protocol_info, int32_t *best, int32_t *ok) noexcept;

// 1 when the field of text that begins at key (keep_key set) or right after
// it, and ends before the next stop character, occurs in the sink list; 0
// when the key is missing or the field is empty.
int32_t getFieldMatch(const char *sink, const char *text, const char *key, int32_t keep_key, char stop) noexcept;

// ---- Choosing among the resources of an object ----

// 0 with *res (when res is given) pointing at the chosen res element inside
// item; 2 without sink list or item; 9 when the item has no res with a URL
// or none is acceptable. Home-network resources are preferred over others
// when both occur. Without res the scan stops at the first acceptable one.
int32_t upnp_cp_get_best_res(int32_t renderer, const char *sink, upnp_xml_node *item, upnp_xml_node **res) noexcept;

// ---- Lookups through the renderer and the server ----

// 0 with *sink a new copy of the renderer's sink list: the local renderer's
// hook for 4096 and 4097, else the cached GetProtocolInfo. Its failure is
// returned as it is (13 for a local renderer without hooks); a missing
// text gives 8.
int32_t upnp_cp_get_sink_list(int32_t renderer, char **sink) noexcept;

// The Browse filter that fetches what the choice needs: no filter gives
// "res,res@protocolInfo,upnp:class"; "*" stays; a filter holding that text
// gets ",res"; any other is put after it and a comma, with ",res". A new
// text, null out of memory.
[[nodiscard]] char *upnp_cp_object_filter(const char *filter) noexcept;

// Fetches the object from the server (with the renderer's fix-ups) and
// chooses its resource for the renderer. With item the caller receives the
// item (and the res inside it in *res) and owns it; without item *res is a
// deep copy (8 when copying fails). *metadata, when asked for, is the
// object's DIDL-Lite after the fix-ups. 0; 2 for an empty object id; 8 out
// of memory; 9 nothing playable; the error of the sink list or the fetch.
int32_t upnp_cp_get_supported_res2(int32_t renderer, int32_t server, const char *object_id, const char *filter,
                                   upnp_xml_node **item, upnp_xml_node **res, char **metadata) noexcept;

// upnp_cp_get_supported_res2 without the metadata text.
int32_t upnp_cp_get_supported_res(int32_t renderer, int32_t server, const char *object_id, const char *filter,
                                  upnp_xml_node **item, upnp_xml_node **res) noexcept;

// 0 when the renderer can play the object.
int32_t upnp_cp_renderer_can_play_object(int32_t renderer, int32_t server, const char *object_id) noexcept;

// upnp_cp_get_best_res with the renderer's own sink list; *res (optional)
// receives a deep copy of the chosen res. 2 without item.
int32_t upnp_cp_get_best_res_for_object(int32_t renderer, upnp_xml_node *item, upnp_xml_node **res) noexcept;

// 1 when url is http and the renderer's sink list holds "http-get:*:",
// the MIME type an HTTP probe of url gives, and ":"; else 0.
int32_t upnp_cp_renderer_can_play_url(int32_t renderer, const char *url) noexcept;

// ---- Small helpers ----

// 0 with the numbers when text reads "<width>x<height>"; 2 for a null or
// empty text or any other form (both outs are then 0).
int32_t upnp_cp_scan_resolution(const char *text, int32_t *width, int32_t *height) noexcept;

// upnp_cp_scan_resolution of the res node's resolution attribute.
int32_t upnp_cp_get_resolution(const upnp_xml_node *res, int32_t *width, int32_t *height) noexcept;

// A new text (upnp_free_impl) with the first IPv4 address of the device's
// URLBase, or null.
[[nodiscard]] char *upnp_cp_get_device_ip(int32_t index, int32_t type) noexcept;
