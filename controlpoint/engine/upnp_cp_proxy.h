#pragma once

// Routing URLs through a media server's HTTP proxy, and preparing DIDL-Lite
// metadata for renderers.
//
// Renderers cannot always reach what a server or an application hands out
// (online content, a server reachable only through this device). With a
// proxy base set (a media server's base URL), every URL that does not point
// into one of this host's own networks is sent as an embedded proxy URL
// under that base, with a file extension added for renderers that judge
// media by the URL's ending. The proxy base is one process-wide text
// guarded by the control-point lock; the home-network prefixes are the
// interface prefix list of the engine with its own mutex.
//
// New texts and trees belong to the caller (upnp_free_impl,
// upnp_xml_release).

#include <cstdint>

#include "upnp_control.h"

struct upnp_string;
struct upnp_xml_node;

// Sites whose URLs carry no usable ending but whose media type is known,
// matched as a part of the URL without regard to case.
struct upnp_cp_fixed_extension_site {
  const char *domain;
  const char *extension;
};
extern const upnp_cp_fixed_extension_site g_upnp_cp_fixed_extension_sites[3];

// The protocolInfo additions and the duration a renderer whose modelName
// begins with "Samsung DTV" needs on every res to play or seek it.
#define UPNP_CP_SAMSUNG_MODEL_PREFIX "Samsung DTV"
#define UPNP_CP_SAMSUNG_OP_FLAGS "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000"
#define UPNP_CP_SAMSUNG_FLAGS "DLNA.ORG_FLAGS=01700000000000000000000000000000"
#define UPNP_CP_SAMSUNG_DURATION "99:59:59"

// The id, parent id and restricted flag of the item made for a bare URL.
#define UPNP_CP_BARE_URL_ITEM_ID "9085"

// ---- Home network ----

// 1 when url is an http URL whose host begins with a decimal digit and
// starts with one of the count prefixes; else 0.
int32_t upnp_cp_url_has_prefix(const char *url, const char prefixes[][UPNP_CP_PREFIX_SIZE], int32_t count) noexcept;

// upnp_cp_url_has_prefix with this host's interface prefixes; 0 also when
// the prefix list cannot be read.
int32_t upnp_cp_is_home_network_http_url(const char *url) noexcept;

// ---- Proxy base ----

// Sets the proxy base to a copy of base (an http URL), or clears it for
// null or an empty text. 0; 2 for a text that is not an http URL (the base
// stays cleared); 8 out of memory; 11 when the control-point lock cannot be
// taken while setting (clearing then still clears).
int32_t upnp_cp_set_proxy_base(const char *base) noexcept;

// 1 while a proxy base is set.
int32_t upnp_cp_has_proxy_base() noexcept;

// 0 with *out a new embedded proxy URL for url, or 0 with *out null when url
// is not to be proxied (no base, a home-network URL, no lock). The
// extension comes from the URL's own ending, the MIME type in protocol_info,
// that of the res carrying url in the escaped metadata, or the fixed sites.
// 2 without out or for an empty url; 8 out of memory.
int32_t upnp_cp_get_proxied_url(const char *url, const char *protocol_info, const char *metadata,
                                char **out) noexcept;

// The metadata (escaped DIDL-Lite) a proxied transport URI is sent with:
// when the "http://" URLs from its first res on all lie outside the home
// network, 0 with *out a new escaped text in which the text of every res
// is its proxied form (the res's protocolInfo giving the extension);
// otherwise (also without a proxy base, or with home or mixed URLs) 0 with
// *out null, meaning the metadata goes as it is. 2 without out; 8 out of
// memory.
int32_t upnp_cp_get_proxied_metadata(const char *metadata, char **out) noexcept;

// ---- DIDL-Lite helpers ----

// The first res element in node (its subtree and following siblings) whose
// text equals url, or null; points into the tree.
upnp_xml_node *upnp_cp_get_selected_res(const char *url, const upnp_xml_node *node) noexcept;

// Makes the text in *url absolute against the server's base URL unless it
// has a known scheme; the text is then replaced by a new copy (the old one
// freed). 0; 2 for a missing or empty text; 8 out of memory; the join's
// error otherwise.
int32_t upnp_cp_make_absolute_res(int32_t server, char **url) noexcept;

// upnp_cp_make_absolute_res on every res element below node (empty ones
// pass); the first error is returned; 2 for a null node.
int32_t upnp_cp_make_absolute_res_elems(int32_t server, upnp_xml_node *node) noexcept;

// Fetches one object's DIDL-Lite (BrowseMetadata with filter), makes its
// res URLs absolute against the server and, for a renderer (index 0 or
// more) that needs them, applies the DLNA-flag fixes. *tree receives the
// DIDL-Lite element; *text (optional) the tree written as compliant XML.
// 0 (with nothing for an empty answer); 2 for an empty object id or no
// filter; 8 out of memory; the server's error.
int32_t upnp_cp_get_object_metadata(int32_t server, int32_t renderer, const char *object_id, const char *filter,
                                    upnp_xml_node **tree, char **text) noexcept;

// upnp_cp_get_object_metadata handing back the DIDL-Lite element's first
// child (the item or container), detached; 2 without an output pointer;
// 0 with *item null when the answer holds no element.
int32_t upnp_cp_get_object_item(int32_t server, int32_t renderer, const char *object_id, const char *filter,
                                upnp_xml_node **item) noexcept;

// 1 when the renderer's modelName begins with "Samsung DTV" in any case.
int32_t upnp_cp_renderer_needs_res_fixes(int32_t renderer) noexcept;

// Gives every res below node the DLNA flags in its protocolInfo and a
// duration when it has none, as those renderers need. 0, or 8 when memory
// runs out (the res fixed so far stay fixed).
int32_t upnp_cp_fix_res_elems(upnp_xml_node *node) noexcept;

// Appends to *text (made when null) a res element for url with the MIME
// type and length a probe of the URL gives, a duration (ms, 0 for none) and
// the extra attributes text as given; with the class flag a upnp:class for
// audio, video and image types follows. 0; 2 for no text variable or an
// empty url; the probe's status when it is neither 0 nor 2xx (6 no answer);
// 7 without a MIME type; 8 out of memory (*text is then unchanged).
int32_t upnp_cp_create_res_from_url(const char *url, int64_t duration_ms, const char *extra_attributes,
                                    int32_t with_class, upnp_string **text) noexcept;

// *out = a new escaped DIDL-Lite document with one item for url (its res
// from upnp_cp_create_res_from_url). Title, artist, album, genre, album-art
// URI and the extra XML are inserted as given, so the caller passes text
// that is safe inside XML; without a title (null) the URL's file name
// without its extension is the title. 2 without out, 8 out of memory, or
// the error of the res.
int32_t upnp_cp_create_metadata_from_url(const char *url, int64_t duration_ms, const char *extra_attributes,
                                         const char *title, const char *artist, const char *album,
                                         const char *genre, const char *album_art_uri, const char *extra_xml,
                                         char **out) noexcept;
