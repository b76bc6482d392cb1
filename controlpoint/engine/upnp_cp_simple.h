#pragma once

// Server listings ready for a small screen: Browse or Search on a media
// server whose every item and container gets three elements of the control
// point's own namespace before its other children: qh:supported (whether
// the chosen renderer can play it; "true" without a renderer), qh:thumbnailURI
// (a thumbnail that fits the application's box) and qh:duration. The
// listing is handed back in a compact answer document:
//   <BrowseResponse><Result>items and containers</Result><NumberReturned>..
//   </NumberReturned><TotalMatches>..</TotalMatches><UpdateID>..</UpdateID>
//   </BrowseResponse>
// (SearchResponse for a search). The answer text is the caller's
// (upnp_string_free).

#include <cstdint>

struct upnp_string;
struct upnp_xml_node;

// The filter used when the caller gives none or an empty one.
#define UPNP_CP_SIMPLE_DEFAULT_FILTER                                                                             \
  "dc:title,upnp:author,upnp:album,upnp:artist,upnp:genre,upnp:originalTrackNumber,res,res@protocolInfo,"      \
  "res@duration,res@resolution,qh:rating,qh:playlistRoot,container@childCount,upnp:albumArtURI,upnp:class"

// How the objects of one listing are enriched.
struct upnp_cp_simple_options {
  int32_t renderer;              // for the log lines of the matching; -1 none
  const char *sink;              // the renderer's sink list; null or empty: every object is supported
  int32_t max_thumbnail_width;   // the thumbnail search runs when both are above 0
  int32_t max_thumbnail_height;
  int32_t no_fallback;           // no oversized thumbnail when none fits
  const char *thumbnail_protocol_info;  // thumbnails must match this list when given
  int32_t keep_res;              // the res elements stay in the objects
};

// ---- The answer from a Browse or Search answer tree (pure) ----

// Enriches one item or container element in place (see above). 0, or 8
// when memory runs out (an element that cannot be made is left out).
int32_t upnp_cp_simple_enrich_object(upnp_xml_node *object, const upnp_cp_simple_options *options) noexcept;

// The thumbnail res of object for a box of max_width x max_height: the
// largest one that fits the box (one of exactly the box size ends the
// search), else, unless no_fallback, the smallest larger one; null when
// none. Candidates need a URL, a resolution and a protocolInfo accepted by
// thumbnail_protocol_info when that is given.
const upnp_xml_node *upnp_cp_simple_thumbnail(const upnp_xml_node *object, int32_t max_width, int32_t max_height,
                                              int32_t no_fallback, const char *thumbnail_protocol_info) noexcept;

// 0 with *out a new answer document for the SOAP answer tree of a Browse
// (search 0) or Search (search 1); an answer without a Result or DIDL-Lite
// gives an empty listing. 2 without out; 8 out of memory.
int32_t upnp_cp_simple_answer(const upnp_xml_node *answer, int32_t search, const upnp_cp_simple_options *options,
                              upnp_string **out) noexcept;

// ---- Browse and Search on a server ----

// Browse (search 0, flag_or_criteria the browse flag) or Search (search 1,
// flag_or_criteria the escaped criteria) of object_id with filter (the
// default filter when null or empty), enriched for the renderer (-1 none)
// and the thumbnail box; *out receives the answer document. 0; 2 without
// out; 6 when no answer came; the error of the sink list, Browse or
// Search; 8 out of memory.
int32_t upnp_control_simple_xml(int32_t server, int32_t renderer, const char *object_id, const char *filter,
                                int32_t start, int32_t count, int32_t max_thumbnail_width,
                                int32_t max_thumbnail_height, int32_t no_fallback,
                                const char *thumbnail_protocol_info, const char *sort_criteria,
                                const char *flag_or_criteria, int32_t keep_res, int32_t search,
                                upnp_string **out) noexcept;
int32_t upnp_control_browse_simple_xml(int32_t server, int32_t renderer, const char *object_id, const char *filter,
                                       int32_t start, int32_t count, int32_t max_thumbnail_width,
                                       int32_t max_thumbnail_height, int32_t no_fallback,
                                       const char *thumbnail_protocol_info, const char *sort_criteria,
                                       const char *browse_flag, int32_t keep_res, upnp_string **out) noexcept;
int32_t upnp_control_search_simple_xml(int32_t server, int32_t renderer, const char *object_id, const char *filter,
                                       int32_t start, int32_t count, int32_t max_thumbnail_width,
                                       int32_t max_thumbnail_height, int32_t no_fallback,
                                       const char *thumbnail_protocol_info, const char *sort_criteria,
                                       const char *search_criteria, int32_t keep_res, upnp_string **out) noexcept;
