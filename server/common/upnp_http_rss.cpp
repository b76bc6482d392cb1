/*
 * Turns catalogue objects into RSS feeds and folder trees, and holds the text, base URL and link
 * helpers those writers share. process_http_rss maps the id in the request URL to a container,
 * settles the base URL and then writes nested nodes or a channel with an entry per child. Output
 * gathers in a feed_text whose failed flag stays set after the first error, so writers append
 * freely and the flag is tested at the end. feed_base_url has to run before any absolute link is
 * written, because it changes request->base_URL, which those links start with.
 */
#include "upnp_http_rss.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>
#include <cctype>

#include "db_object.h"
#include "db_owned.h"
#include "http_response.h"
#include "kvs_views.h"
#include "upnp_cds_didl.h"
#include "upnp_client_db.h"
#include "upnp_date.h"
#include "upnp_database_locations.h"
#include "upnp_http_cgi.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_varnel_profiles.h"
#include "upnp_xml.h"

const char *const FEED_CONTENT_TYPE_XML = " text/xml; charset=\"utf-8\"";
const char *const FEED_CONTENT_TYPE_TEXT = "text/plain; charset=utf-8";
// The name under which feed_scaled_thumbnail looks up the format and box size of picture
// thumbnails.
const char *const FEED_THUMBNAIL_TARGET = "JPEG_TN";

namespace {

// The view the RSS feed reads.
constexpr char k_view[] = "advanceddefault";
// Children read under one hold of the views lock.
constexpr size_t k_batch = 32;

// May give null for a property the object lacks, so results go through has_text or to a writer
// that skips null.
const char *get(const db_object *object, int id) { return db_object_get_prop(object, id); }

bool has_text(const char *value) { return value && *value; }

// The length of the whole UTF-8 character that XML 1.0 can carry starting
// at p (n bytes are there), or 0 when the bytes are no such character.
size_t xml_character_length(const unsigned char *p, size_t n) {
  // Below 0x20 XML 1.0 admits tab, LF and CR alone; a form feed (0x0C), for example, gives 0 and
  // is dropped by feed_text_xml.
  unsigned char b = p[0];
  if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return 0;
  size_t length = feed_utf8_char_length(p, n);
  // U+FFFE and U+FFFF are no characters of XML either.
  if (length == 3 && b == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;
  return length;
}

// Whether text holds only what XML can carry, so that it can be escaped as
// it is.
bool xml_clean(const char *text, size_t n) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  // Advances by whole characters and stops at the first bad one. Empty text counts as fit, as the
  // loop body does not run.
  for (size_t i = 0; i < n;) {
    size_t length = xml_character_length(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Finds the header line named name (without the colon, compared without
// case) at the start of a line; returns its value behind the colon, with
// one blank skipped when skip_blank, and its end (CR, LF or end of text)
// in *end. The request line is never taken for a header.
const char *find_header_line(const char *header, const char *name, bool skip_blank, bool lf_ends,
                             const char **end) {
  size_t n = strlen(name);
  // Starting at the first line feed is what skips the request line. The pointer then stands just
  // behind a line feed, so the next search finds the end of the current line, also when that line
  // is empty.
  for (const char *line = strchr(header, '\n'); line; line = strchr(line, '\n')) {
    ++line;
    // line[n] is read only after all n characters matched, so it cannot lie behind the terminating
    // NUL. The colon must follow at once: "Host" does not match a line "Hostname: x".
    if (strncasecmp(line, name, n) != 0 || line[n] != ':') continue;
    // With lf_ends false a value runs on to the next CR, so a bare LF stays inside it. Both
    // original_host_ok and host_ok then refuse the value for that character.
    const char *value = line + n + 1;
    if (skip_blank && *value == ' ') ++value;
    *end = value + strcspn(value, lf_ends ? "\r\n" : "\r");
    return value;
  }
  return nullptr;
}

// An OriginalHost value fit to stand at the front of every link: an http or
// https URL prefix of printable ASCII without blanks, quotes, angle brackets
// or backslashes.
bool original_host_ok(const char *value, size_t n) {
  if (!((n > 7 && strncasecmp(value, "http://", 7) == 0) || (n > 8 && strncasecmp(value, "https://", 8) == 0)))
    return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // The range test comes first, so a NUL never reaches strchr, which would find it as the end of
    // its list. Bytes from 0x7F up are refused too, which leaves no room for UTF-8 host names.
    if (c <= 0x20 || c >= 0x7F || strchr("\"'<>\\`", c)) return false;
  }
  return true;
}

// A Host value: a host name, IPv4 literal or bracketed IPv6 literal with an
// optional port.
bool host_ok(const char *value, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // Looks at the characters and not at their order. As slash, blank, quote and "@" are not in
    // the set, a Host value cannot add a path or user part to the base URL.
    if (!(isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']')) return false;
  }
  return true;
}

// Reads a decimal number after key in text, saturated to the 32-bit range
// (a leading '-' gives a negative number).
int32_t number_after(const char *text, const char *key) {
  // The first place where key stands counts. A missing key gives 0, the same as a written 0, so
  // callers cannot tell the two apart.
  const char *at = strstr(text, key);
  if (!at) return 0;
  const char *p = at + strlen(key);
  bool negative = *p == '-';
  if (negative) ++p;
  // 64 bits hold the one step that passes the limit: "99999999999" grows to 9999999999, the last
  // digit is then ignored, and the result is cut to 2147483647. With a '-' in front it is
  // -2147483647.
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (value < INT32_MAX) value = value * 10 + (*p - '0');
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace

// ---- feed_text ----

size_t feed_utf8_char_length(const unsigned char *p, size_t n) noexcept {
  // Returns 0 for anything but a complete, shortest-form character, so a caller can skip a single
  // byte and try again at the next one.
  if (n == 0) return 0;
  unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t length;
  // The allowed range of the second byte. Some lead bytes narrow it below: 0xE0 and 0xF0 to shut
  // out overlong forms, 0xED surrogates, 0xF4 values above U+10FFFF. E2 82 AC gives 3, while E0 80
  // 80 gives 0 because 80 lies below A0.
  unsigned char low = 0x80, high = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte characters begin at 0xC2.
  // Stray continuation bytes (0x80 to 0xBF) match no branch and give 0.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested before p[1] is read, so a character cut off at the end of the buffer
  // gives 0 and nothing behind the buffer is touched.
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

// Clears the pointer after freeing, so the text holds no freed string. The failed flag stays as it
// was.
void feed_text_release(feed_text *t) noexcept {
  if (!t) return;
  upnp_string_free(t->s);
  t->s = nullptr;
}

// Appends n bytes, which need no terminating NUL. After a failure every later call returns false
// without touching the text, which lets callers write a whole run of pieces and test failed once.
bool feed_text_add(feed_text *t, const char *bytes, size_t n) noexcept {
  if (t->failed) return false;
  if (n == 0) return true;
  uint32_t before = t->s ? t->s->length : 0;
  // The length field has 32 bits. Comparing n with the room left, instead of adding first, keeps
  // the test itself from overflowing.
  if (n >= UINT32_MAX - 1 - before) {
    t->failed = 1;
    return false;
  }
  upnp_string *grown = upnp_string_add(t->s, bytes, n);
  // A result whose length is not the expected sum counts as a failure, but the string is still
  // stored, so that feed_text_release frees the one that exists. On null the old string stays in
  // t->s for the same reason.
  if (!grown || grown->length != before + n) {
    if (grown) t->s = grown;
    t->failed = 1;
    return false;
  }
  t->s = grown;
  return true;
}

// Null adds nothing and returns true, even on a text that has already failed, so t->failed is what
// tells whether the whole text is good.
bool feed_text_concat(feed_text *t, const char *text) noexcept {
  return text ? feed_text_add(t, text, strlen(text)) : true;
}

// Formats into a stack buffer and takes heap memory only for longer results. Nothing is escaped
// here: text from the catalogue or the request belongs in feed_text_xml.
bool feed_text_printf(feed_text *t, const char *format, ...) noexcept {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    t->failed = 1;
    return false;
  }
  // n excludes the terminating NUL, so 511 characters still fit the 512 bytes and 512 need the
  // heap buffer.
  if (static_cast<size_t>(n) < sizeof small) return feed_text_add(t, small, static_cast<size_t>(n));
  char *large = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(n) + 1));
  if (!large) {
    t->failed = 1;
    return false;
  }
  // The first vsnprintf used up the argument list, so it has to be started anew for the second
  // pass.
  va_start(args, format);
  vsnprintf(large, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  bool ok = feed_text_add(t, large, static_cast<size_t>(n));
  upnp_free_impl(large);
  return ok;
}

// Writes value as XML text. Bytes that XML cannot carry are dropped first, since a single one
// would make a parser reject the whole feed.
bool feed_text_xml(feed_text *t, const char *value) noexcept {
  if (!value || !*value) return true;
  size_t n = strlen(value);
  std::string cleaned;
  if (!xml_clean(value, n)) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(value);
    for (size_t i = 0; i < n;) {
      size_t length = xml_character_length(p + i, n - i);
      // Just one byte is skipped, so a good character right behind a bad byte survives: C3 41
      // loses the C3 and keeps "A".
      if (length == 0) {
        ++i;
        continue;
      }
      cleaned.append(value + i, length);
      i += length;
    }
    // value now points into cleaned, which therefore has to live until the escaping below is done.
    value = cleaned.c_str();
  }
  upnp_text_ptr escaped(upnp_xml_escape_cond(value, false));
  if (!escaped) {
    t->failed = 1;
    return false;
  }
  return feed_text_concat(t, escaped.get());
}

// A text that failed is answered with 500 rather than sent cut off. The length is taken from the
// string, with 0 and an empty body for a text that got no bytes. The caller still releases the
// text.
int feed_send_text(HTTP_request *request, const char *content_type, const feed_text *t) noexcept {
  if (t->failed) return HTTP_send_error_code(request, 500);
  request->length = t->s ? t->s->length : 0;
  request->content_type = content_type;
  return HTTP_send(request, t->s ? t->s->data : "");
}

// ---- URL parts ----

void feed_parse_query(const char *url, feed_query *out) noexcept {
  *out = feed_query{};
  const char *query = url ? strchr(url, '?') : nullptr;
  // Without a query all fields stay zero, which process_http_rss_items takes as "from the first
  // child, without a limit".
  if (!query) return;
  // start counts from 1. A count of 0 or less sets no limit.
  out->start = number_after(query, "start=");
  out->count = number_after(query, "count=");
  out->getnumitems = strstr(query, "getnumitems") ? 1 : 0;
  out->nhma = strstr(query, "client=NHMA") ? 1 : 0;
}

// Copies what follows prefix up to the query, cut to size - 1 characters. The extension stays on
// for feed_strip_extension: "/rss/feed/music/albums.rss?start=5" with prefix "/rss/feed/" gives
// "music/albums.rss". Without the prefix out is empty.
void feed_copy_id_text(const char *url, const char *prefix, char *out, size_t size) noexcept {
  if (!out || size == 0) return;
  out[0] = '\0';
  const char *at = url && prefix ? strstr(url, prefix) : nullptr;
  if (!at) return;
  at += strlen(prefix);
  size_t n = strcspn(at, "?");
  if (n >= size) n = size - 1;
  memcpy(out, at, n);
  out[n] = '\0';
}

// Cuts at the last dot, wherever it stands: "a.b.rss" becomes "a.b". Text without a dot is left
// alone.
void feed_strip_extension(char *text) noexcept {
  if (char *dot = text ? strrchr(text, '.') : nullptr) *dot = '\0';
}

// ---- base URL ----

int feed_base_from_header(const char *header, int32_t form, char *base, size_t size) noexcept {
  // Returns 1 when base was written and 0 when it was left untouched. OriginalHost takes
  // precedence, and when it is present but refused, Host is not tried in its place. A base written
  // here ends in one added "/", so links are made by appending a relative path.
  if (!header || !base || size == 0) return 0;
  const bool loose = form == FEED_BASE_LOOSE;
  const char *end = nullptr;
  if (const char *value = find_header_line(header, "OriginalHost", true, !loose, &end)) {
    // A value that does not pass leaves the connection's own base: a
    // forwarding proxy writes a plain URL, and anything else would end up
    // inside every link of the feed.
    size_t n = static_cast<size_t>(end - value);
    // n + 2 counts the slash and the NUL, which the second memcpy below writes together.
    if (n > FEED_HOST_VALUE_MAX || !original_host_ok(value, n) || n + 2 > size) return 0;
    memcpy(base, value, n);
    memcpy(base + n, "/", 2);
    return 1;
  }
  if (const char *value = find_header_line(header, "Host", true, !loose, &end)) {
    while (*value == ' ' || *value == '\t') ++value;
    size_t n = static_cast<size_t>(end - value);
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) --n;
    if (n > FEED_HOST_VALUE_MAX || !host_ok(value, n) || n + 9 > size) return 0;
    memcpy(base, "http://", 7);
    memcpy(base + 7, value, n);
    memcpy(base + 7 + n, "/", 2);
    return 1;
  }
  return 0;
}

// The port written in the base URL, or 0 when there is none. A scheme's default port is not filled
// in, so callers treat 0 as unknown.
int32_t feed_base_port(const char *base) noexcept {
  if (!base || strlen(base) <= 7) return 0;
  const char *host = base + 7;
  if (const char *scheme = strstr(base, "://")) host = scheme + 3;
  // The colons of an IPv6 literal stand inside the brackets, so the search for the port's colon
  // starts at the closing one.
  if (*host == '[') {
    host = strchr(host, ']');
    if (!host) return 0;
  }
  const char *colon = strchr(host, ':');
  const char *slash = strchr(host, '/');
  // A colon behind the first slash belongs to the path and starts no port.
  if (!colon || (slash && slash < colon)) return 0;
  int32_t port = 0;
  // The bound stops after six digits at most, so a long run of digits cannot overflow the 32-bit
  // value.
  for (const char *p = colon + 1; *p >= '0' && *p <= '9' && port < 100000; ++p) port = port * 10 + (*p - '0');
  return port;
}

// Settles request->base_URL from the request's headers and returns 1 when its port is the
// configured remote port, that is, when the client came from outside. process_http_rss passes this
// on as remote, which marks the links to further feeds.
int feed_base_url(HTTP_request *request, int32_t form) noexcept {
  if (!request) return 0;
  // Works on a copy that is written back only when a header gave a usable base. Otherwise the
  // connection's own base stays in force.
  char base[HTTP_BASE_URL_SIZE];
  memcpy(base, request->base_URL, sizeof base);
  base[sizeof base - 1] = '\0';
  if (feed_base_from_header(request->header, form, base, sizeof base)) memcpy(request->base_URL, base, sizeof base);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "(B) URLBase: %s", request->base_URL);
  int32_t port = feed_base_port(request->base_URL);
  int32_t remote_port = upnp_ini_file_getInt(UPNP_INI_HTTPREMOTEPORT);
  if (port != 0)
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "nPort %d, remotePort: %d, URL= %s", static_cast<int>(port),
             static_cast<int>(remote_port), request->URL);
  // Port 0 is tested by itself, so that a base without a port does not match a remote port setting
  // of 0.
  if (port == 0 || port != remote_port) return 0;
  const char *dyndns = upnp_ini_file_getString(UPNP_INI_DYNDNS);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "DynDNS= %s", dyndns ? dyndns : "");
  // For remote clients the configured name replaces the whole base, port included. It is copied as
  // it stands, with no scheme put in front; closing slashes are cut and one is added. A name that
  // is too long leaves the base as it was, and the result is still 1.
  if (dyndns && *dyndns) {
    size_t n = strlen(dyndns);
    while (n > 0 && dyndns[n - 1] == '/') --n;
    if (n + 2 <= sizeof request->base_URL) {
      memcpy(request->base_URL, dyndns, n);
      memcpy(request->base_URL + n, "/", 2);
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "(C) URLBase: %s", request->base_URL);
    }
  }
  return 1;
}

// ---- item link ----

void feed_item_link_build(const HTTP_request *request, const db_object *item, bool radio_mp3, bool stored_mime,
                          feed_item_link *link) noexcept {
  *link = feed_item_link{};
  const char *cls = get(item, DB_PROP_UPNP_CLASS);
  const char *extension = get(item, DB_PROP_QH_EXTENSION);
  // Radio items are given an mp3 link when the caller asks for it, whatever extension the
  // catalogue stores.
  if (radio_mp3 && cls && strstr(cls, "object.item.radio")) extension = "mp3";
  snprintf(link->extension, sizeof link->extension, "%s", has_text(extension) ? extension : "bin");
  // An item that refers to another is linked by the id of the original. The fallback texts for id
  // and extension keep the path well formed when properties are missing.
  const char *id = get(item, DB_PROP_REF_ID);
  if (!has_text(id)) id = get(item, DB_PROP_ID);
  snprintf(link->item_id, sizeof link->item_id, "%s", has_text(id) ? id : "_BAD_REF_ID");
  // Online items go through the proxy handler and all others to the disk path. The "/O" in front
  // of the id is the mark upnp_proxy_object_id searches for; item 12 with extension mp3 gives
  // "disk/O12.mp3".
  link->prefix = db_is_http(item) ? "httpproxy" : "disk";
  snprintf(link->path, sizeof link->path, "%s/O%s.%s", link->prefix, link->item_id, link->extension);
  const char *stored = stored_mime ? get(item, DB_PROP_MIME_TYPE) : nullptr;
  link->has_extension = has_text(extension) ? 1 : 0;
  // The stored type wins when wanted and present. Else the extension decides, and null is passed
  // when the item has none, so that the filler "bin" is not looked up as if it were real. The
  // pointer may belong to item, so item must be held while link is in use.
  link->mime = has_text(stored) ? stored : HTTP_get_mime_type(request, link->has_extension ? link->extension : nullptr);
  build_rss_URL(item, link->conversion, sizeof link->conversion, link->conversion_extension,
                sizeof link->conversion_extension);
  static const struct {
    const char *extension, *mime;
  } k_conversion_types[] = {{"mp3", "audio/mpeg"}, {"jpg", "image/jpeg"}, {"flv", "video/flv"}};
  // An empty conversion means the item is served as it is. An extension that is not in the table
  // leaves conversion_mime null, and add_item_entry then links the item's own file too.
  if (!link->conversion[0]) return;
  for (const auto &row : k_conversion_types)
    if (strcmp(row.extension, link->conversion_extension) == 0) link->conversion_mime = row.mime;
}

// The first test that matches decides, in the order music, picture, video; "U" stands for whatever
// is none of them.
const char *feed_item_kind(const db_object *item) noexcept {
  if (is_music_item(item)) return "M";
  if (is_picture_item(item)) return "P";
  if (is_video_item(item)) return "V";
  return "U";
}

// Reads "1920x1080" as 1920 and 1080; what follows the second number is ignored. On false the
// outputs are untouched, so a caller's preset zeros mean "unknown".
bool feed_dimensions(const char *text, int32_t *width, int32_t *height) noexcept {
  if (!text || !width || !height) return false;
  char *end = nullptr;
  long w = strtol(text, &end, 10);
  if (end == text || (*end != 'x' && *end != 'X')) return false;
  const char *second = end + 1;
  long h = strtol(second, &end, 10);
  // The upper bound also keeps both values well inside 32 bits before they are narrowed.
  if (end == second || w <= 0 || h <= 0 || w > 1000000 || h > 1000000) return false;
  *width = static_cast<int32_t>(w);
  *height = static_cast<int32_t>(h);
  return true;
}

// Writes the relative path of a scaled JPEG of the picture into out, to which the caller adds base
// URL, "/O", id and extension. out is empty for items that are no pictures or when the target is
// not usable. Width and height stay 0 when the resulting size is not known, even if a path was
// written.
void feed_scaled_thumbnail(const db_object *item, const char *item_id, char *out, size_t size, int32_t *width,
                           int32_t *height) noexcept {
  if (width) *width = 0;
  if (height) *height = 0;
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!item_id || !is_picture_item(item)) return;
  // By name, as DIDL asks for it: the first target of the picture family
  // would be whichever the list holds first (the largest).
  const transcode_target *target = upnp_varnel_get_target_by_name(FEED_THUMBNAIL_TARGET);
  if (!target || !target->mime || target->width <= 0 || target->height <= 0) return;
  int32_t source_width = 0, source_height = 0;
  feed_dimensions(get(item, DB_PROP_RESOLUTION), &source_width, &source_height);
  const char *source_mime = get(item, DB_PROP_MIME_TYPE);
  if (!has_text(source_mime)) source_mime = HTTP_get_mime_type(nullptr, get(item, DB_PROP_QH_EXTENSION));
  http_cgi_build_url(item_id, source_width, source_height, 0, 0, 0, 0, has_text(source_mime) ? source_mime : "image/jpeg",
                     0, target->mime, target->dlna_profile, target->width, target->height, out, size);
  // Without a source size the link still works, but the fitted size cannot be computed, so none is
  // reported.
  if (!out[0] || source_width == 0) return;
  // The box is read back from the finished path, so the announced size matches what the link asks
  // for.
  const char *w = strstr(out, "/W");
  const char *h = strstr(out, "/H");
  if (!w || !h) return;
  int32_t fitted_width = 0, fitted_height = 0;
  if (!feed_scaled_size(item, atoi(w + 2), atoi(h + 2), &fitted_width, &fitted_height)) return;
  if (width) *width = fitted_width;
  if (height) *height = fitted_height;
}

// Computes the size a picture has after scaling into the box. False, with the outputs untouched,
// when an output pointer is null, the box is not positive or the item has no usable resolution.
bool feed_scaled_size(const db_object *item, int32_t box_width, int32_t box_height, int32_t *width,
                      int32_t *height) noexcept {
  int32_t source_width = 0, source_height = 0;
  if (!width || !height || box_width <= 0 || box_height <= 0 ||
      !feed_dimensions(get(item, DB_PROP_RESOLUTION), &source_width, &source_height))
    return false;
  // The converter turns the picture upright first (EXIF orientations 6 and
  // 8 are quarter turns) and then fits it into the box, keeping its aspect,
  // each side rounded, and never enlarging it.
  int32_t orientation = db_object_get_numprop(item, DB_PROP_QH_ORIENTATION, 0);
  // With 4000x3000, orientation 6 and a 160x160 box the sides become 3000x4000, the scales are
  // 0.053 and 0.04, and the smaller one gives 120x160. Without the swap it would be 160x120.
  if (orientation == 6 || orientation == 8) std::swap(source_width, source_height);
  double scale = static_cast<double>(box_width) / source_width;
  if (static_cast<double>(box_height) / source_height < scale) scale = static_cast<double>(box_height) / source_height;
  // A 100x80 picture in the same box keeps its size.
  if (scale > 1) scale = 1;
  int32_t fitted_width = static_cast<int32_t>(std::floor(source_width * scale + 0.5));
  // Very flat pictures could round to 0 on one side, so each side is kept at 1 or more below:
  // 5000x10 in a 160x160 box gives 160x1.
  int32_t fitted_height = static_cast<int32_t>(std::floor(source_height * scale + 0.5));
  *width = fitted_width < 1 ? 1 : fitted_width;
  *height = fitted_height < 1 ? 1 : fitted_height;
  return true;
}

// ---- RSS ----

void rss_add_element(feed_text *text, const char *name, const char *value) noexcept {
  // Empty values write no element at all, so a feed omits tags instead of carrying blank ones.
  // name goes out unescaped and must be a valid element name; value is escaped.
  if (!has_text(value)) return;
  feed_text_printf(text, "<%s>", name);
  feed_text_xml(text, value);
  feed_text_printf(text, "</%s>\n", name);
}

// Writes the property as a feed date, or leaves out empty when there is none. The two properties
// tested below hold seconds since 1970; others are taken as ISO 8601 text.
void rss_format_date(const db_object *object, int property_id, char *out, size_t size) noexcept {
  if (!out || size == 0) return;
  out[0] = '\0';
  const char *value = get(object, property_id);
  if (!value) return;
  if (property_id == DB_PROP_QH_MODIFICATION_TIME || property_id == DB_PROP_QH_LAST_UPDATED) {
    int64_t seconds = upnp_ascii_to_long_long(value);
    // Zero, negative or non-numeric values count as "no date", so no entry claims to be from 1970.
    if (seconds <= 0) return;
    upnp_string *date = nullptr;
    upnp_date_formatGMT(static_cast<time_t>(seconds), &date);
    if (date && date->data) snprintf(out, size, "%s", date->data);
    upnp_string_free(date);
    return;
  }
  // The conversion rewrites its buffer in place, hence the copy: the property text belongs to the
  // object.
  char iso[256];
  snprintf(iso, sizeof iso, "%s", value);
  convert_time_iso8601_to_rfc822(iso, sizeof iso);
  snprintf(out, size, "%s", iso);
}

namespace {

// An empty date writes no element, because rss_add_element skips it.
void add_date_element(feed_text *text, const char *name, const db_object *object, int property_id) {
  char date[256];
  rss_format_date(object, property_id, date, sizeof date);
  rss_add_element(text, name, date);
}

// Expects the id from item_id_of or feed_item_link, so that a reference shows the art of its
// original. Id 12 gives "albumart/O12.jpg" behind the base URL.
void add_thumbnail_line(feed_text *text, const HTTP_request *request, const char *item_id) {
  feed_text_concat(text, "<media:thumbnail url=\"");
  feed_text_xml(text, request->base_URL);
  feed_text_concat(text, "albumart/O");
  feed_text_xml(text, item_id);
  feed_text_concat(text, ".jpg\" />\n");
}

// The item id of an object's link: refID, else id.
const char *item_id_of(const db_object *object) {
  const char *id = get(object, DB_PROP_REF_ID);
  return has_text(id) ? id : get(object, DB_PROP_ID);
}

// The last child of container, or null.
db_object_ptr last_child(const char *view, const db_object *container) {
  int32_t count = db_object_get_numprop(container, DB_PROP_CHILD_COUNT, 0);
  // Guards the subtraction below: with 0 children the index would wrap to the largest unsigned
  // value.
  if (count <= 0) return nullptr;
  return db_object_ptr(views_read_child(view, container, static_cast<uint32_t>(count - 1)));
}

// The sum of the childCount of the children of container. Child
// containers stand before the items, which count nothing, so reading stops
// at the first item.
int64_t sub_child_count(const char *view, const db_object *container) {
  // With three containers of 10, 5 and 0 children followed by 40 items, the first batch of 32
  // already meets an item and the sum is 15.
  int64_t sum = 0;
  uint32_t total = static_cast<uint32_t>(db_object_get_numprop(container, DB_PROP_CHILD_COUNT, 0));
  db_object *batch[k_batch];
  for (uint32_t index = 0; index < total;) {
    size_t want = total - index < k_batch ? total - index : k_batch;
    size_t got = views_read_children(view, container, index, want, batch);
    bool items_reached = false;
    for (size_t i = 0; i < got; ++i) {
      if (db_object_is_container(batch[i]))
        sum += db_object_get_numprop(batch[i], DB_PROP_CHILD_COUNT, 0);
      else
        items_reached = true;
      // Each object of a batch is the caller's to release, also those behind the first item.
      db_object_release(batch[i]);
    }
    // Fewer objects than asked for means the view has no more to give, whatever childCount said.
    // Stopping here also keeps a read that returns nothing from looping without progress.
    if (got < want || items_reached) break;
    index += static_cast<uint32_t>(got);
  }
  return sum;
}

// Whether a container holds containers: its qh:childCountContainer when it
// carries one, else whether its first child (containers come first) is one.
bool has_child_containers(const char *view, const db_object *container, uint32_t count) {
  // The stored count, where present, saves reading a child from the view.
  if (db_object_prop_exists(container, DB_PROP_QH_CHILD_COUNT_CONTAINER))
    return db_object_get_numprop(container, DB_PROP_QH_CHILD_COUNT_CONTAINER, 0) > 0;
  if (count == 0) return false;
  db_object_ptr first(views_read_child(view, container, 0));
  return first && db_object_is_container(first.get());
}

// Writes the elements inside one <item> for a media item; process_http_rss_items puts the tags
// around them. With nhma set the link is the item's own file even when a conversion is available.
void add_item_entry(feed_text *text, const db_object *item, HTTP_request *request, bool nhma) {
  feed_item_link link;
  feed_item_link_build(request, item, true, true, &link);
  std::string url = std::string(request->base_URL) + link.path;
  const char *mime = link.mime;
  // A conversion without a known MIME type is passed over, since the enclosure has to state a type
  // that fits its URL.
  const bool converted = !nhma && link.conversion[0] && link.conversion_mime;
  if (converted) {
    // link and enclosure share this URL, so both name the converted stream with its own extension.
    url = std::string(request->base_URL) + link.conversion + "/O" + link.item_id + "." + link.conversion_extension;
    mime = link.conversion_mime;
  }
  rss_add_element(text, "title", get(item, DB_PROP_DC_TITLE));
  rss_add_element(text, "link", url.c_str());
  rss_add_element(text, "description", get(item, DB_PROP_UPNP_ALBUM));
  rss_add_element(text, "author", get(item, DB_PROP_UPNP_ARTIST));
  feed_text_concat(text, "<enclosure url=\"");
  feed_text_xml(text, url.c_str());
  feed_text_concat(text, "\" type=\"");
  feed_text_xml(text, mime ? mime : HTTP_CONTENT_TYPE_OCTET);
  feed_text_concat(text, "\"");
  // The length is that of what the URL serves: the item's own file. A
  // conversion's length is known only once it has run, so it is left out.
  if (!converted) {
    const char *size_text = get(item, DB_PROP_SIZE);
    long long size = size_text ? upnp_ascii_to_long_long(size_text) : 0;
    feed_text_printf(text, " length=\"%lld\"", size < 0 ? 0 : size);
  }
  feed_text_concat(text, " />\n");
  add_date_element(text, "pubDate", item, DB_PROP_QH_LAST_UPDATED);
  add_date_element(text, "modDateTime", item, DB_PROP_QH_MODIFICATION_TIME);
  add_date_element(text, "playeddatetime", item, DB_PROP_QH_LAST_PLAYED_TIME);
  rss_add_element(text, "class", get(item, DB_PROP_UPNP_CLASS));
  rss_add_element(text, "rating", get(item, DB_PROP_QH_RATING));
  const bool music = is_music_item(item) != 0;
  // Music is tested first, so an item counted as music gets no picture elements.
  const bool picture = !music && is_picture_item(item);
  if (music || is_video_item(item)) {
    rss_add_element(text, "duration", get(item, DB_PROP_DURATION));
    rss_add_element(text, "bitrate", get(item, DB_PROP_BITRATE));
    rss_add_element(text, "playcount", get(item, DB_PROP_QH_PLAYCOUNT));
    rss_add_element(text, "albumartist", get(item, DB_PROP_UPNP_ALBUM_ARTIST));
  }
  if (music) {
    rss_add_element(text, "composer", get(item, DB_PROP_UPNP_AUTHOR));
    rss_add_element(text, "genre", get(item, DB_PROP_UPNP_GENRE));
    rss_add_element(text, "longdescription", get(item, DB_PROP_DC_DESCRIPTION));
    rss_add_element(text, "tracknumber", get(item, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER));
    rss_add_element(text, "frequency", get(item, DB_PROP_SAMPLE_FREQUENCY));
    rss_add_element(text, "audiochannels", get(item, DB_PROP_NR_AUDIO_CHANNELS));
  }
  if (picture) {
    rss_add_element(text, "pictureorientation", get(item, DB_PROP_QH_ORIENTATION));
    rss_add_element(text, "picturetags", get(item, 42));
    rss_add_element(text, "resolution", get(item, DB_PROP_RESOLUTION));
    char date[256];
    rss_format_date(item, DB_PROP_QH_CAPTUREDATE, date, sizeof date);
    // The capture date falls back to the general date of the item when it is missing or could not
    // be formatted.
    if (!date[0]) rss_format_date(item, DB_PROP_DC_DATE, date, sizeof date);
    rss_add_element(text, "captureDate", date);
  }
  // Built from the id and not from the media URL, so it stays the same whether or not a conversion
  // is linked. References carry the id of their original and so share its guid.
  feed_text_concat(text, "<guid>");
  feed_text_xml(text, request->base_URL);
  feed_text_concat(text, "guid/");
  feed_text_xml(text, link.item_id);
  feed_text_concat(text, "</guid>\n");
  char scaled[FEED_LINK_SIZE];
  int32_t width = 0, height = 0;
  // Embedded album art is preferred. Otherwise the comma expression first fills scaled and then
  // tests whether a path came out, so pictures get a scaled version of themselves and other items
  // no thumbnail.
  if (has_text(get(item, DB_PROP_QH_ALBUM_ART_OFFSET))) {
    add_thumbnail_line(text, request, link.item_id);
  } else if (feed_scaled_thumbnail(item, link.item_id, scaled, sizeof scaled, &width, &height), scaled[0]) {
    feed_text_concat(text, "<media:thumbnail url=\"");
    feed_text_xml(text, request->base_URL);
    feed_text_xml(text, scaled);
    feed_text_concat(text, "/O");
    feed_text_xml(text, link.item_id);
    feed_text_concat(text, ".jpg\"");
    // Both stay 0 when the size is unknown; the attributes are then left out rather than written
    // as 0.
    if (width > 0 && height > 0) feed_text_printf(text, " width=\"%d\" height=\"%d\"", width, height);
    feed_text_concat(text, " />\n");
  }
  rss_add_element(text, "custom", get(item, DB_PROP_QH_CUSTOM));
}

void add_container_entry(feed_text *text, const db_object *container, const HTTP_request *request, int remote,
                         const char *view) {
  const char *id = get(container, DB_PROP_ID);
  // Leads to the feed of this container, so a client can walk down the catalogue. Remote clients
  // get "?wan" behind it: "rss/feed/5.rss?wan" for id 5.
  std::string link = std::string(request->base_URL) + "rss/feed/" + (id ? id : "") + ".rss" + (remote ? "?wan" : "");
  rss_add_element(text, "title", get(container, DB_PROP_DC_TITLE));
  rss_add_element(text, "link", link.c_str());
  rss_add_element(text, "description", get(container, DB_PROP_UPNP_ALBUM));
  rss_add_element(text, "author", get(container, DB_PROP_UPNP_ARTIST));
  rss_add_element(text, "class", get(container, DB_PROP_UPNP_CLASS));
  feed_text_concat(text, "<enclosure url=\"");
  feed_text_xml(text, link.c_str());
  feed_text_concat(text, "\" type=\"application/rss+xml\" />\n");
  add_date_element(text, "pubDate", container, DB_PROP_QH_LAST_UPDATED);
  rss_add_element(text, "childcount", get(container, DB_PROP_CHILD_COUNT));
  // Written even when the sum is 0, unlike the elements that go through rss_add_element.
  feed_text_printf(text, "<subchildcount>%lld</subchildcount>\n",
                   static_cast<long long>(sub_child_count(view, container)));
  feed_text_concat(text, "<guid>");
  feed_text_xml(text, request->base_URL);
  feed_text_concat(text, "guid/");
  feed_text_xml(text, id);
  feed_text_concat(text, "</guid>\n");
  rss_add_element(text, "custom", get(container, DB_PROP_QH_CUSTOM));
  rss_container_thumbnail(container, request, view, text);
}

}  // namespace

// Adds a thumbnail for an album or artist, borrowed from a track inside it. For other classes, or
// when no track with album art is found, nothing is written and the entry stays valid without it.
void rss_container_thumbnail(const db_object *container, const HTTP_request *request, const char *view,
                             feed_text *text) noexcept {
  const char *cls = get(container, DB_PROP_UPNP_CLASS);
  if (!cls) return;
  db_object_ptr track;
  if (strstr(cls, "object.container.album.musicAlbum")) {
    // Albums get art only where they stand directly below the container known as "music/albums";
    // the same class in another place of the view is passed over.
    const char *albums = upnp_database_get_persistant_id("music/albums");
    const char *parent = get(container, DB_PROP_PARENT_ID);
    if (!albums || !parent || strcmp(albums, parent) != 0) return;
    track = last_child(view, container);
  } else if (strstr(cls, "object.container.person.musicArtist")) {
    // From the artist down through the last child of each level; the view
    // nests a few levels at most, the bound only guards against a loop.
    track = last_child(view, container);
    for (int depth = 0; depth < 16 && track && db_object_is_container(track.get()); ++depth)
      track = last_child(view, track.get());
  }
  // The walk may end on a container, when the depth bound was reached, or on nothing, when a level
  // was empty. Only an item with album art is usable.
  if (!track || db_object_is_container(track.get()) || !has_text(get(track.get(), DB_PROP_QH_ALBUM_ART_OFFSET)))
    return;
  add_thumbnail_line(text, request, item_id_of(track.get()));
}

void rss_folder_tree(feed_text *text, const db_object *container, const char *view) noexcept {
  // Folders nest as deep as the shared folders do; an explicit stack keeps
  // the depth off the connection thread's stack.
  struct level {
    // An owned object, so the parent stays valid while its children are read one by one.
    db_object_ptr container;
    // Index of the child to read next; setting it to count ends the level.
    uint32_t next;
    uint32_t count;
  };
  std::vector<level> stack;
  // Writes the start of one node. A folder without subfolders is closed at once and not pushed;
  // any other is pushed, and the loop below writes its </node> when its children are done.
  auto open = [&](const db_object *node, db_object_ptr owned) {
    const char *id = get(node, DB_PROP_ID);
    feed_text_concat(text, "<node label=\"");
    feed_text_xml(text, get(node, DB_PROP_DC_TITLE));
    feed_text_concat(text, "\" url=\"/rss/feed/");
    feed_text_xml(text, id);
    uint32_t count = static_cast<uint32_t>(db_object_get_numprop(node, DB_PROP_CHILD_COUNT, 0));
    if (!has_child_containers(view, node, count)) {
      feed_text_concat(text, ".rss\"/>\n");
      return;
    }
    feed_text_concat(text, ".rss\">\n");
    // The outermost container belongs to the caller, so the stack takes a copy; deeper nodes hand
    // over their own object.
    if (!owned) owned.reset(db_object_copy(node));
    if (!owned) {
      text->failed = 1;
      return;
    }
    stack.push_back(level{std::move(owned), 0, count});
  };
  open(container, nullptr);
  // Each step writes one node or closes one; the catalogue is finite, and
  // the bound only guards against a view that would loop.
  for (uint32_t steps = 0; !stack.empty() && !text->failed && steps < 10000000; ++steps) {
    // This reference is valid until open pushes a level, which may move the vector's contents. It
    // must not be used after that call.
    level &top = stack.back();
    db_object_ptr child;
    // child stays null when the level is used up or the read fails. Either way the node is closed,
    // so the tags stay balanced.
    if (top.next < top.count) child.reset(views_read_child(view, top.container.get(), top.next++));
    if (!child) {
      feed_text_concat(text, "</node>\r\n");
      stack.pop_back();
      continue;
    }
    if (!db_object_is_container(child.get())) {
      // Items stand after the containers: nothing further to write here.
      top.next = top.count;
      continue;
    }
    // The plain pointer is taken before the move, which leaves child empty; the object itself
    // lives on in the owned argument.
    const db_object *node = child.get();
    open(node, std::move(child));
  }
}

// Writes an <item> for each child in the requested range and then closes channel and rss, whose
// opening tags process_http_rss writes. returned is counted up and compared with the limit, so the
// caller sets it to 0 first.
bool process_http_rss_items(const db_object *container, HTTP_request *request, int remote, const char *view,
                            int32_t *returned, feed_text *text) noexcept {
  feed_query query;
  feed_parse_query(request->URL, &query);
  uint32_t total = static_cast<uint32_t>(db_object_get_numprop(container, DB_PROP_CHILD_COUNT, 0));
  // The query counts from 1: start=11 begins at index 10, and 0, 1 or a missing start at index 0.
  uint32_t index = query.start > 1 ? static_cast<uint32_t>(query.start - 1) : 0;
  db_object *batch[k_batch];
  bool done = false;
  while (!done && index < total && !text->failed) {
    size_t want = total - index < k_batch ? total - index : k_batch;
    size_t got = views_read_children(view, container, index, want, batch);
    for (size_t i = 0; i < got; ++i) {
      // Once the limit is reached the rest of the batch is still walked through, because each
      // object has to be released.
      if (!done) {
        feed_text_concat(text, "\n<item>\n");
        if (db_object_is_container(batch[i]))
          add_container_entry(text, batch[i], request, remote, view);
        else
          add_item_entry(text, batch[i], request, query.nhma != 0);
        feed_text_concat(text, "</item>\n");
        ++*returned;
        if (query.count > 0 && *returned >= query.count) done = true;
      }
      db_object_release(batch[i]);
    }
    if (got < want) break;
    index += static_cast<uint32_t>(got);
  }
  // Written even for an empty container, so without a failure the text is not empty.
  // process_http_rss relies on that when it takes a missing string for an error.
  feed_text_concat(text, "</channel>\n</rss>\n");
  return !text->failed;
}

// Handles a feed request from the URL to the sent answer. An object that is not in the view is
// answered as not found before anything is built.
int process_http_rss(HTTP_request *request) {
  if (!request) return 1;
  // Longest first: "/rss" is found in all of these URLs and would leave "/feed/..." in the id.
  static const char *const k_prefixes[] = {"/rss/feed/", "/rss/feed", "/rss/", "/rss"};
  char id[FEED_ID_TEXT_SIZE] = "";
  for (const char *prefix : k_prefixes) {
    if (!strstr(request->URL, prefix)) continue;
    feed_copy_id_text(request->URL, prefix, id, sizeof id);
    break;
  }
  // Stays "0" when the URL has no id, or one that neither maps to an object nor contains ".rss" or
  // ".xml".
  char mapped[FEED_LONG_ID_TEXT_SIZE] = "0";
  if (id[0]) {
    // Names such as "music/albums" are mapped to the id of this catalogue. An unmapped id with an
    // extension is taken as a plain object id: "5.rss" becomes "5" after the cut below.
    const char *found =
        upnp_database_map_object_id(id, upnp_client_db_is_musicclient(static_cast<unsigned>(request->client_id)));
    if (found)
      snprintf(mapped, sizeof mapped, "%s", found);
    else if (strstr(id, ".rss") || strstr(id, ".xml"))
      snprintf(mapped, sizeof mapped, "%s", id);
    feed_strip_extension(mapped);
  }
  db_object_ptr container(views_read_object(k_view, mapped));
  if (!container) return HTTP_send_file_not_found(request);
  // Has to come before the writers, which put request->base_URL into the links and need remote for
  // the container links.
  int remote = feed_base_url(request, FEED_BASE_STRICT);

  feed_text text{};
  if (strstr(request->URL, "music/folders") || strstr(request->URL, "picture/folders")) {
    rss_folder_tree(&text, container.get(), k_view);
    if (text.failed) {
      feed_text_release(&text);
      return 0;
    }
  } else {
    // The items are built first and in a text of their own, because the channel head in front of
    // them states how many were returned.
    feed_text items{};
    int32_t returned = 0;
    process_http_rss_items(container.get(), request, remote, k_view, &returned, &items);
    if (items.failed || !items.s) {
      // text has not been written to yet, so items is the one string to free here.
      feed_text_release(&items);
      return HTTP_send_error_code(request, 500);
    }
    upnp_string *date = nullptr;
    upnp_date_formatGMT(static_cast<time_t>(upnp_cds_db_get_last_updatetime()), &date);
    feed_text_concat(&text,
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<rss version=\"2.0\" xmlns:media=\"http://search.yahoo.com/mrss/\">\n<channel>\n<title>");
    const char *title = get(container.get(), DB_PROP_DC_TITLE);
    feed_text_xml(&text, has_text(title) ? title : "Unknown");
    feed_text_concat(&text, "</title>\n<link>http://www.zavrelmedia.com/</link>\n<pubDate>");
    feed_text_xml(&text, date && date->data ? date->data : "");
    upnp_string_free(date);
    feed_text_printf(&text,
                     "</pubDate>\n<description>%ld items</description>\n"
                     "<returneditems>%ld returned items</returneditems>\n<language>en-us</language>\n"
                     "<image>\n<url>",
                     static_cast<long>(returned), static_cast<long>(returned));
    feed_text_xml(&text, request->base_URL);
    feed_text_concat(&text,
                     "images/zavrelicon-80x80.jpg</url>\n</image>\n"
                     "<copyright>Copyright ZavrelMedia</copyright>\n");
    if (items.s) feed_text_add(&text, items.s->data, items.s->length);
    feed_text_release(&items);
  }
  HTTP_set_no_cache(request);
  // Sends while text is still held; the result is kept so that the string can be released before
  // returning.
  int rc = feed_send_text(request, FEED_CONTENT_TYPE_XML, &text);
  feed_text_release(&text);
  return rc;
}
