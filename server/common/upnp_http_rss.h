#pragma once

// The RSS feed under "/rss": every container of the catalogue as an RSS 2.0
// channel with Media RSS thumbnails, and the folder tree of a container for
// feed choosers. It also holds what every feed of the server shares: the
// feed base URL taken from the request's Host or OriginalHost line, the
// item link rule, the paging parameters of a feed URL and the text builder
// that keeps every document well-formed whatever the catalogue holds.
//
// The handlers run on the connection threads of their requests and keep no
// state between requests; the catalogue is read through the view trees,
// which take their own locks.

#include <cstddef>
#include <cstdint>

struct HTTP_request;
struct db_object;
struct upnp_string;

// Room of an id text read from a feed URL (63 characters), and of an id
// taken as it is written (255 characters).
constexpr size_t FEED_ID_TEXT_SIZE = 64;
constexpr size_t FEED_LONG_ID_TEXT_SIZE = 256;
// Longest Host or OriginalHost value taken for the base URL.
constexpr size_t FEED_HOST_VALUE_MAX = 127;
// Room of the parts of an item link.
constexpr size_t FEED_ITEM_ID_SIZE = 128;
constexpr size_t FEED_EXTENSION_SIZE = 32;
constexpr size_t FEED_LINK_SIZE = 512;
// Side of the scaled thumbnails of pictures without embedded art, and the
// transcoding target that makes them.
constexpr int32_t FEED_THUMBNAIL_SIDE = 160;
extern const char *const FEED_THUMBNAIL_TARGET;  // "JPEG_TN"

// The content type of the XML feeds; the leading blank is part of the text.
extern const char *const FEED_CONTENT_TYPE_XML;
// The content type of the plain-text and JSON feeds.
extern const char *const FEED_CONTENT_TYPE_TEXT;

// ---- the text an answer is built in ----

// A growing answer that remembers whether any append failed for lack of
// memory, so that a builder can append without checking each step and the
// sender can refuse a document with a hole in it.
struct feed_text {
  upnp_string *s;
  int32_t failed;
};

// The length of the whole UTF-8 character that starts at p (n bytes are
// there; any ASCII byte is one), or 0 when the bytes are none: a stray
// continuation byte, an overlong form, a surrogate or a cut sequence.
size_t feed_utf8_char_length(const unsigned char *p, size_t n) noexcept;

// Frees the text of t (t itself belongs to the caller); null does nothing.
void feed_text_release(feed_text *t) noexcept;

// Append n bytes, a NUL-terminated text, or a formatted text. Each returns
// false (and marks t failed) when memory ran out.
bool feed_text_add(feed_text *t, const char *bytes, size_t n) noexcept;
bool feed_text_concat(feed_text *t, const char *text) noexcept;
bool feed_text_printf(feed_text *t, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

// Appends value escaped for XML element text or a double-quoted attribute
// (quote, apostrophe, ampersand and angle brackets as entities). Bytes that
// XML 1.0 cannot carry in any form (control characters other than TAB, LF
// and CR, and bytes that are no part of a whole UTF-8 character) are left
// out. Null appends nothing.
bool feed_text_xml(feed_text *t, const char *value) noexcept;

// Sends the text whole with content_type (a constant) and the extra header
// lines already set on the request (a text never appended to is an empty
// body); status 500 without a body when the text failed. Returns the send result (nonzero closes the connection).
int feed_send_text(HTTP_request *request, const char *content_type, const feed_text *t) noexcept;

// ---- the parts of a feed URL ----

// Paging and switches of a feed URL.
struct feed_query {
  int32_t start;        // "start=", 0 when absent
  int32_t count;        // "count=", 0 when absent
  int32_t getnumitems;  // "getnumitems" present
  int32_t nhma;         // "client=NHMA" present
};

// Reads "start=", "count=" (decimal, saturated to the 32-bit range),
// "getnumitems" and "client=NHMA" from the text after the first '?' of url;
// all 0 when url has no '?' or is null.
void feed_parse_query(const char *url, feed_query *out) noexcept;

// Writes into out (cut at size) the id text that follows prefix in url, up
// to the first '?' or the end; empty when url does not contain prefix.
void feed_copy_id_text(const char *url, const char *prefix, char *out, size_t size) noexcept;

// Cuts text at its last '.'.
void feed_strip_extension(char *text) noexcept;

// ---- the feed base URL ----

// How the request header is read for the base URL.
enum feed_base_form : int32_t {
  // "OriginalHost: " and "Host: " with one blank, values up to CR or LF.
  FEED_BASE_STRICT = 0,
  // "OriginalHost:" and "Host:" with or without the blank.
  FEED_BASE_LOOSE = 1,
};

// The base the request's header names, written into base (size bytes): an
// OriginalHost value followed by a slash when it is an http or https URL
// prefix without quotes, angle brackets, blanks, backslashes or control
// characters; else "http://" and the value of the Host line followed by a
// slash when that is a host name, IP literal or bracketed IPv6 literal with
// an optional port. Returns 1 when base was written; 0 leaves base
// untouched (no such line, a value refused, or one too long).
int feed_base_from_header(const char *header, int32_t form, char *base, size_t size) noexcept;

// The port a base URL names after its scheme ("http://h:9050/" gives 9050),
// 0 when it names none.
int32_t feed_base_port(const char *base) noexcept;

// Sets the request's base URL for the links of a feed: the one the header
// names (feed_base_from_header), else the connection's own. When the port
// it names is the remote-access port (httpremoteport), the request counts
// as remote and, with a dyndns name set, the base becomes that name
// followed by a slash. Returns 1 for a remote request, else 0.
int feed_base_url(HTTP_request *request, int32_t form) noexcept;

// ---- the item link ----

// Where an item's media is found and under which MIME type, and the feed
// conversion of its class when a converter offers one.
struct feed_item_link {
  char item_id[FEED_ITEM_ID_SIZE];        // refID, else id, else "_BAD_REF_ID"
  const char *prefix;                     // "disk" or "httpproxy"
  char extension[FEED_EXTENSION_SIZE];    // qh:extension, else "bin"
  char path[FEED_LINK_SIZE];              // "<prefix>/O<item id>.<extension>"
  const char *mime;                       // the own file's MIME type, or null
  int32_t has_extension;                  // the item names an extension
  char conversion[FEED_LINK_SIZE];        // converter path, empty when none
  char conversion_extension[8];           // "mp3", "jpg", "flv" or empty
  const char *conversion_mime;            // its MIME type, or null
};

// Fills link for item as the client of request sees it. radio_mp3 gives the
// class "object.item.radio" the extension "mp3"; stored_mime takes
// mimeType before the MIME type of the extension.
void feed_item_link_build(const HTTP_request *request, const db_object *item, bool radio_mp3, bool stored_mime,
                          feed_item_link *link) noexcept;

// The feed kind letter of an item: "M", "P", "V" or "U".
const char *feed_item_kind(const db_object *item) noexcept;

// Reads the two numbers of a "<w>x<h>" text (a resolution) into *width and
// *height; false, leaving them as they were, unless both are there, above
// 0 and at most 1,000,000.
bool feed_dimensions(const char *text, int32_t *width, int32_t *height) noexcept;

// Writes into out the converter path of the scaled thumbnail of a picture:
// the thumbnail target FEED_THUMBNAIL_TARGET (the one DIDL offers too) with
// the picture fitted into its box. *width and *height, when given, get the
// size of the thumbnail the converter makes (feed_scaled_size of the box of
// the path), 0 when the picture's own size is not known (the converter
// then fits it into the target's box). Empty when the
// item is no picture or no converter makes the target.
void feed_scaled_thumbnail(const db_object *item, const char *item_id, char *out, size_t size,
                           int32_t *width = nullptr, int32_t *height = nullptr) noexcept;

// The size the picture scaler makes of the item's picture for a box: the
// picture turned upright, fitted into the box with its aspect kept, each
// side rounded, never larger than the picture. False, leaving *width and
// *height as they were, when the item's resolution is not known or a box
// side is not above 0.
bool feed_scaled_size(const db_object *item, int32_t box_width, int32_t box_height, int32_t *width,
                      int32_t *height) noexcept;

// ---- the RSS feed ----

// The URL handler of "/rss"; the send result, 1 for a null request.
int process_http_rss(HTTP_request *request);

// Appends the entries of container from the URL's "start=" on, at most
// "count=" of them, and the closing "</channel>\n</rss>\n"; *returned counts
// the entries written. False when memory ran out.
bool process_http_rss_items(const db_object *container, HTTP_request *request, int remote, const char *view,
                            int32_t *returned, feed_text *text) noexcept;

// Appends "<name>value</name>\n" with the value escaped when the value is
// present and not empty; nothing otherwise.
void rss_add_element(feed_text *text, const char *name, const char *value) noexcept;

// Appends the folder tree of container (containers only).
void rss_folder_tree(feed_text *text, const db_object *container, const char *view) noexcept;

// Writes into out (size bytes) the RFC 1123 form of a date property of
// object, or an empty text.
void rss_format_date(const db_object *object, int property_id, char *out, size_t size) noexcept;

// Appends the media:thumbnail line of an album or artist container when its
// last track has embedded art.
void rss_container_thumbnail(const db_object *container, const HTTP_request *request, const char *view,
                             feed_text *text) noexcept;
