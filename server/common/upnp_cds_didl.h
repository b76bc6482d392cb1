#pragma once

// DIDL-Lite rendering of catalogue objects for one client: the container and
// item elements with the tags a Filter admits, the res elements with their
// URLs and DLNA protocolInfo, and the fourth field with the cache name that
// carries the announced flags back to the delivery side.
//
// Everything is written in the escaped form in which it stands inside the
// SOAP Result argument: markup as "&lt;" and "&gt;", attribute values inside
// plain double quotes and escaped twice, tag values escaped twice. Nothing
// here takes a lock of its own except g_views_section around the object
// cache read of the album-art lookup; it runs on many connection threads.

#include <cstddef>
#include <cstdint>

#include "upnp_dlna_fourth_field.h"

struct HTTP_request;
struct db_object;
struct upnp_string;

// The URI of the server's own metadata namespace (prefix qh), the same in
// every answer.
#define UPNP_CDS_QH_NAMESPACE "urn:schemas-zavrelmedia-com:metadata-1-0/qh/"

// Size of the fourth-field and cache-name buffers at every call site.
constexpr size_t UPNP_CDS_FOURTH_FIELD_SIZE = 256;

// ---- Filter and tags ----

// 1 when the Filter admits name: the Filter begins with "*", or name occurs
// in it (case-sensitive) followed by the end, a byte below 0x21 or from 0x80,
// "," or "@". 0 for a null Filter.
int db_filter_contains(const char *filter, const char *name) noexcept;

// Appends "&lt;NAME ATTRIBUTES&gt;VALUE&lt;/NAME&gt;" with the value escaped
// twice and converted (conversion 1: UTF-8, 0: Latin-1). Nothing when the
// value and the attributes are both null or empty. Returns the string to go
// on with (created when null).
[[nodiscard]] upnp_string *database_add_tag(upnp_string *s, int property_id, const char *attributes,
                                            const char *value, int conversion) noexcept;

// 1 when the object's protocol is "h" (an online item served through the
// proxy).
int db_is_http(const db_object *object) noexcept;

// ---- Objects ----

// Appends the DIDL-Lite element of one object for the client of request.
// Returns the string unchanged when the object lacks id, parentID or class;
// null when object or request is null or memory ran out (the string is then
// freed).
[[nodiscard]] upnp_string *upnp_database_coin_xml_object(upnp_string *s, db_object *object, const char *filter,
                                                         HTTP_request *request) noexcept;

// ---- Resources ----

// Appends every res element of an item. extension may be null;
// import_attribute is " importUri=\"...\" " or empty. Returns the string to
// go on with, null for a null item.
[[nodiscard]] upnp_string *build_all_res_elements(HTTP_request *request, upnp_string *s, db_object *item,
                                                  int conversion, const char *resource_id, const char *prefix,
                                                  const char *filter, const char *extension,
                                                  const char *import_attribute) noexcept;

// Room of the attribute text and the URL of one res element.
constexpr size_t UPNP_CDS_RES_TEXT_SIZE = 1024;

// The fourth field of the background-transcoded file at path, whose MIME
// type is mime, for the client of request: the one its res element offers
// and its delivery answers contentFeatures with ("*" when request is null).
void upnp_cds_background_fourth_field(const HTTP_request *request, const char *path, const char *mime,
                                      char *fourth_field, size_t fourth_field_size) noexcept;

// Attribute text and URL (UPNP_CDS_RES_TEXT_SIZE bytes each) of a stored
// background-transcoded resource of an item; both empty when its file is
// missing, does not lie below the varneldir setting, or a text would not
// fit.
void build_background_transcoded_res(const HTTP_request *request, const db_object *stored, const char *filter,
                                     char *attributes, char *url) noexcept;

// Writes into out (cut at size) the converter path of a scaled album-art
// picture of the object reference, for the first target named
// target_name (any target for null) that a converter produces; empty when
// none. offset and length give the picture's place inside its file (0: the
// whole file).
void now_build_albumart_scaled_URL(int64_t offset, int64_t length, const char *reference, const char *target_name,
                                   char *out, size_t size) noexcept;

// Writes into url (cut at size) the converter path through which the feed
// pages offer an item (MP3 for music, JPEG_MED for pictures, FLV for
// videos, else the first target that converts it) and its extension into
// extension (empty when it has none). Both empty when no converter fits;
// nothing is written into a buffer of size 0.
void build_rss_URL(const db_object *item, char *url, size_t url_size, char *extension,
                   size_t extension_size) noexcept;

// The MIME type a client is told for an item's own file, and that the
// delivery sends as its Content-Type: the client's own MIME of the
// extension, else the stored mimeType, else the MIME of the extension for
// the client. Constant or the object's text; null when none is known.
const char *upnp_cds_res_mime_type(const HTTP_request *request, const db_object *item,
                                   const char *extension) noexcept;

// ---- DLNA fourth field ----

// upnp_build_dlna_fourth_field and the rule that offers its result to a
// client (upnp_dlna_offered_fourth_field) are in upnp_dlna_fourth_field.h,
// which the delivery shares.
