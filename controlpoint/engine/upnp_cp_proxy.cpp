// Proxy URLs, home-network test and DIDL-Lite preparation for renderers.

#include "upnp_cp_proxy.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "http_response.h"
#include "upnp_client_util.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_device.h"
#include "upnp_date.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_string.h"
#include "upnp_util.h"
#include "upnp_xml.h"

// One video-sharing and two photo-sharing sites; their media URLs end in
// script names or nothing, while renderers want to see what they get.
const upnp_cp_fixed_extension_site g_upnp_cp_fixed_extension_sites[3] = {
    {"youtube.com", "mp4"},
    {"flickr.com", "jpg"},
    {"picasaweb.google.com", "jpg"},
};

namespace {

// Null means no base is set. The pointer never leaves this file: upnp_cp_get_proxied_url copies
// the text while it holds the lock, so upnp_cp_set_proxy_base may free the old text under the same
// lock without pulling it from under a reader.
char *g_proxy_base = nullptr;  // guarded by the control-point lock

// Takes the address of the string pointer because the call may set it: upnp_cp_create_res_from_url
// passes on a caller's string that may still be null and relies on it being made here.
bool append(upnp_string **s, const char *text) { return upnp_client_append_whole(s, text); }

// Decides whether a URL's own ending is worth keeping. The general binary type says nothing about
// the medium, and a text type describes a page rather than media, so with either one
// choose_extension goes on to its next source.
bool usable_mime(const char *mime) {
  return mime && *mime && strcasecmp(mime, "application/octet-stream") != 0 && strncasecmp(mime, "text/", 5) != 0;
}

// The extension of the MIME type named in a protocolInfo text, or null.
const char *extension_of_protocol_info(const char *protocol_info) {
  // The lookup gets the whole protocolInfo text, not just its MIME field. An empty extension
  // counts as none, so callers only have to test for null.
  const char *extension = protocol_info ? HTTP_get_extension_by_mime_type(protocol_info) : nullptr;
  return extension && *extension ? extension : nullptr;
}

// A new copy of the extension that a proxied URL gets, or null.
char *choose_extension(const char *url, const char *protocol_info, const char *metadata) {
  // The sources are tried from the most to the least specific: the URL's own ending, the
  // protocolInfo, the matching res in the metadata, then the fixed sites. Null can mean that
  // nothing matched or that a copy failed; the proxy URL is then made without an extension.
  if (char *name = upnp_client_get_url_filename(url, 0)) {
    const char *dot = strrchr(name, '.');
    // For "clip.mp4" this is "mp4". A name without a dot is looked up as a whole, as if it were
    // itself an extension.
    const char *own = dot ? dot + 1 : name;
    char *copy = nullptr;
    // The copy has to be made before the name is freed, because own points into it.
    if (*own && usable_mime(HTTP_get_mime_type(nullptr, own))) copy = upnp_strdup_impl(own);
    if (name) upnp_free_impl(name);
    if (copy) return copy;
  }
  if (const char *extension = extension_of_protocol_info(protocol_info)) return upnp_strdup_impl(extension);
  if (metadata && *metadata) {
    // Unescaping works in place and the caller's metadata is const, so it needs a private copy.
    char *text = upnp_strdup_impl(metadata);
    if (text) {
      upnp_xml_unescape(text);
      upnp_xml_node *tree = upnp_xml_parse(text);
      if (text) upnp_free_impl(text);
      const upnp_xml_node *res = upnp_cp_get_selected_res(url, tree);
      // The protocolInfo text belongs to the tree, so the lookup and the copy both come before the
      // release.
      const char *extension = extension_of_protocol_info(upnp_xml_find_attribute_value(res, "protocolInfo"));
      char *copy = extension ? upnp_strdup_impl(extension) : nullptr;
      upnp_xml_release(tree);
      if (copy) return copy;
    }
  }
  for (const upnp_cp_fixed_extension_site &site : g_upnp_cp_fixed_extension_sites)
    if (upnp_istrstr(url, site.domain)) return upnp_strdup_impl(site.extension);
  return nullptr;
}

// The fix of one protocolInfo for renderers that need the DLNA flags; a
// new text, or null when memory runs out.
char *fixed_protocol_info(const char *protocol_info) {
  int length = 0;
  const char *fourth = upnp_get_protocolInfoField(protocol_info, 4, &length);
  upnp_string *s = upnp_string_create(protocol_info, static_cast<uint32_t>(strlen(protocol_info) + 80));
  if (!s) return nullptr;
  bool ok = true;
  // The field pointer runs on to the end of the text, so the check for the terminator proves that
  // "*" is the very last character and that cutting one character removes exactly it.
  // "http-get:*:video/mp4:*" becomes "http-get:*:video/mp4:" plus the flags; a fourth field with
  // content keeps it and gets ";" first.
  if (fourth && length == 1 && fourth[0] == '*' && fourth[1] == '\0')
    s = upnp_string_cut(s, 1);
  else
    ok = append(&s, ";");
  // An operations entry that is already there is kept and only the flags entry is added, so the
  // entry does not appear twice.
  ok = ok && append(&s, strstr(protocol_info, "_OP=") ? UPNP_CP_SAMSUNG_FLAGS : UPNP_CP_SAMSUNG_OP_FLAGS);
  char *result = ok ? upnp_strdup_impl(s->data) : nullptr;
  upnp_string_free(s);
  return result;
}

}  // namespace

// ---- Home network ----

int32_t upnp_cp_url_has_prefix(const char *url, const char prefixes[][UPNP_CP_PREFIX_SIZE], int32_t count) noexcept {
  if (!url || !prefixes || upnp_client_get_protocol(url) != 1) return 0;
  const char *host = url + strlen("http://");
  if (*host < '0' || *host > '9') return 0;
  // Empty slots are skipped, because an empty prefix would begin every host and make each numeric
  // address look local.
  for (int32_t i = 0; i < count; ++i)
    if (prefixes[i][0] && upnp_starts_with(host, prefixes[i])) return 1;
  return 0;
}

int32_t upnp_cp_is_home_network_http_url(const char *url) noexcept {
  char prefixes[UPNP_CP_MAX_PREFIXES][UPNP_CP_PREFIX_SIZE];
  // The prefixes are copied into a local array, so the comparison runs on a snapshot.
  const int32_t count = upnp_cp_get_prefixes(prefixes);
  return upnp_cp_url_has_prefix(url, prefixes, count);
}

// ---- Proxy base ----

int32_t upnp_cp_set_proxy_base(const char *base) noexcept {
  const bool setting = base && *base;
  if (!upnp_cp_lock_section()) {
    if (setting) return UPNP_CLIENT_GOING_DOWN;
    // Without the lock no other thread of the control point is left to
    // read the base.
    if (g_proxy_base) upnp_free_impl(g_proxy_base);
    g_proxy_base = nullptr;
    return UPNP_CLIENT_OK;
  }
  // The old base goes before the new one is checked, so a rejected text or a failed copy leaves no
  // base at all rather than the previous one.
  if (g_proxy_base) upnp_free_impl(g_proxy_base);
  g_proxy_base = nullptr;
  int32_t rc = UPNP_CLIENT_OK;
  if (setting) {
    if (upnp_client_get_protocol(base) != 1) {
      rc = UPNP_CLIENT_INVALID_PARAMETER;
    } else {
      g_proxy_base = upnp_strdup_impl(base);
      if (!g_proxy_base) rc = UPNP_CLIENT_OUT_OF_MEMORY;
    }
  }
  upnp_cp_unlock_section();
  return rc;
}

// The answer can be out of date as soon as the lock is released. It serves as an early test only;
// upnp_cp_get_proxied_url looks at the base again under the lock.
int32_t upnp_cp_has_proxy_base() noexcept {
  if (!upnp_cp_lock_section()) return 0;
  const int32_t set = g_proxy_base ? 1 : 0;
  upnp_cp_unlock_section();
  return set;
}

int32_t upnp_cp_get_proxied_url(const char *url, const char *protocol_info, const char *metadata,
                                char **out) noexcept {
  if (!out) return UPNP_CLIENT_INVALID_PARAMETER;
  *out = nullptr;
  if (!url || !*url) return UPNP_CLIENT_INVALID_PARAMETER;
  // The home-network test comes first, so its prefix lookup runs before this function takes the
  // control-point lock. Both early exits leave without the lock held, so neither has to unlock.
  if (upnp_cp_is_home_network_http_url(url) || !upnp_cp_lock_section()) return UPNP_CLIENT_OK;
  char *base = g_proxy_base ? upnp_strdup_impl(g_proxy_base) : nullptr;
  // Remembered under the lock to tell the two reasons for a null copy apart: no base means the URL
  // goes out unchanged, while a base that could not be copied is an error.
  const bool had_base = g_proxy_base != nullptr;
  upnp_cp_unlock_section();
  if (!had_base) return UPNP_CLIENT_OK;
  if (!base) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "Out of memory creating proxy URL for '%s'", url);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // Works on the local copy of the base after unlocking, so parsing the metadata does not hold up
  // other users of the lock.
  char *extension = choose_extension(url, protocol_info, metadata);
  *out = upnp_util_create_embedded_url(base, url, extension);
  if (extension) upnp_free_impl(extension);
  if (base) upnp_free_impl(base);
  if (!*out) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "Out of memory creating proxy URL for '%s'", url);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Proxying URL '%s' to '%s'", url, *out);
  return UPNP_CLIENT_OK;
}

int32_t upnp_cp_get_proxied_metadata(const char *metadata, char **out) noexcept {
  if (!out) return UPNP_CLIENT_INVALID_PARAMETER;
  *out = nullptr;
  const char *from = metadata ? strstr(metadata, "&lt;res") : nullptr;
  if (!from || !upnp_cp_has_proxy_base()) return UPNP_CLIENT_OK;
  bool home = false, elsewhere = false;
  static const char k_http[] = "http://";
  // Each match is tested in place: the prefix test looks only at the start of the text, so
  // whatever follows the URL does not matter. The step of 7 characters moves past the match just
  // found.
  for (const char *at = strstr(from, k_http); at; at = strstr(at + sizeof k_http - 1, k_http)) {
    if (upnp_cp_is_home_network_http_url(at))
      home = true;
    else
      elsewhere = true;
  }
  if (home || !elsewhere) return UPNP_CLIENT_OK;
  char *text = upnp_strdup_impl(metadata);
  if (!text) return UPNP_CLIENT_OUT_OF_MEMORY;
  upnp_xml_unescape(text);
  upnp_xml_node *tree = upnp_xml_parse(text);
  if (text) upnp_free_impl(text);
  // Metadata that cannot be parsed is not an error; the null output tells the caller to send it as
  // it is.
  if (!tree) return UPNP_CLIENT_OK;
  int32_t rc = UPNP_CLIENT_OK;
  for (upnp_xml_node *res = upnp_xml_find_tag(tree, "res"); res && rc == UPNP_CLIENT_OK;
       res = upnp_xml_find_next_tag(res, "res")) {
    if (!res->value || !*res->value) continue;
    char *proxied = nullptr;
    // No metadata is passed, as the res's own protocolInfo is at hand. If the base was cleared in
    // the meantime, the call succeeds with null and the res keeps its URL.
    rc = upnp_cp_get_proxied_url(res->value, upnp_xml_find_attribute_value(res, "protocolInfo"), nullptr, &proxied);
    if (proxied) {
      upnp_free_impl(res->value);
      // The tree takes over the new text and frees it with the res.
      res->value = proxied;
    }
  }
  if (rc == UPNP_CLIENT_OK) {
    upnp_string *written = upnp_xml_tree_to_compliant_string(tree, false, false);
    *out = written ? upnp_xml_escape_cond(written->data, false) : nullptr;
    upnp_string_free(written);
    if (!*out) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_xml_release(tree);
  return rc;
}

// ---- DIDL-Lite helpers ----

upnp_xml_node *upnp_cp_get_selected_res(const char *url, const upnp_xml_node *node) noexcept {
  // The comparison is exact, including case and query, and is made against the parsed value, so
  // url must be in its unescaped form.
  upnp_xml_node *res = url ? upnp_xml_find_tag(node, "res") : nullptr;
  while (res && !(res->value && strcmp(res->value, url) == 0)) res = upnp_xml_find_next_tag(res, "res");
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_cp_get_selected_res: Res %s found for %s", res ? "" : "not",
           url ? url : "<null>");
  return res;
}

int32_t upnp_cp_make_absolute_res(int32_t server, char **url) noexcept {
  if (!url || !*url || !**url) return UPNP_CLIENT_INVALID_PARAMETER;
  // Anything but -1 is a scheme the client knows, so the text is already absolute and stays
  // untouched.
  if (upnp_client_get_protocol(*url) != -1) return UPNP_CLIENT_OK;
  char *buffer = static_cast<char *>(upnp_malloc_impl(UPNP_CP_URL_SIZE));
  if (!buffer) return UPNP_CLIENT_OUT_OF_MEMORY;
  int32_t rc = upnp_cp_make_absolute_url(server, *url, buffer, static_cast<int32_t>(UPNP_CP_URL_SIZE),
                                         UPNP_CP_SERVER);
  if (rc == UPNP_CLIENT_OK) {
    char *copy = upnp_strdup_impl(buffer);
    if (copy) {
      // The old text is freed only once the copy exists, so on every error *url still holds its
      // former value.
      if (*url) upnp_free_impl(*url);
      *url = copy;
    } else {
      rc = UPNP_CLIENT_OUT_OF_MEMORY;
    }
  }
  if (buffer) upnp_free_impl(buffer);
  return rc;
}

int32_t upnp_cp_make_absolute_res_elems(int32_t server, upnp_xml_node *node) noexcept {
  if (!node) return UPNP_CLIENT_INVALID_PARAMETER;
  for (upnp_xml_node *res = upnp_xml_find_tag(node, "res"); res; res = upnp_xml_find_next_tag(res, "res")) {
    if (!res->value || !*res->value) continue;
    const int32_t rc = upnp_cp_make_absolute_res(server, &res->value);
    // The res elements handled before the error keep their absolute URLs.
    if (rc != UPNP_CLIENT_OK) return rc;
  }
  return UPNP_CLIENT_OK;
}

int32_t upnp_cp_renderer_needs_res_fixes(int32_t renderer) noexcept {
  // A negative index stands for no renderer, which lets upnp_cp_get_object_metadata pass its
  // argument on unchecked.
  if (renderer < 0) return 0;
  char model[256];
  if (upnp_control_get_device_attribute(renderer, "modelName", model, sizeof model, UPNP_CP_RENDERER) != 0) return 0;
  return strncasecmp(model, UPNP_CP_SAMSUNG_MODEL_PREFIX, strlen(UPNP_CP_SAMSUNG_MODEL_PREFIX)) == 0 ? 1 : 0;
}

int32_t upnp_cp_fix_res_elems(upnp_xml_node *node) noexcept {
  for (upnp_xml_node *res = upnp_xml_find_tag(node, "res"); res; res = upnp_xml_find_next_tag(res, "res")) {
    upnp_xml_attribute *info = upnp_xml_find_attribute(res->attributes, "protocolInfo");
    // A protocolInfo that already has flags is left alone, so running the function again on the
    // same tree adds nothing.
    if (info && info->value && !strstr(info->value, "_FLAGS=")) {
      char *fixed = fixed_protocol_info(info->value);
      if (!fixed) return UPNP_CLIENT_OUT_OF_MEMORY;
      upnp_free_impl(info->value);
      info->value = fixed;
    }
    if (!upnp_xml_find_attribute(res->attributes, "duration")) {
      upnp_xml_attribute *duration = upnp_xml_new_attribute("duration", UPNP_CP_SAMSUNG_DURATION);
      if (!duration) return UPNP_CLIENT_OUT_OF_MEMORY;
      // Walking the link pointers instead of the nodes lets an empty attribute list take the same
      // path as a filled one.
      upnp_xml_attribute **last = &res->attributes;
      while (*last) last = &(*last)->next;
      *last = duration;
    }
  }
  return UPNP_CLIENT_OK;
}

int32_t upnp_cp_create_res_from_url(const char *url, int64_t duration_ms, const char *extra_attributes,
                                    int32_t with_class, upnp_string **text) noexcept {
  if (!text || !url || !*url) return UPNP_CLIENT_INVALID_PARAMETER;
  char *mime = nullptr;
  int64_t length = 0;
  const int32_t probe = upnp_client_get_http_info(url, &mime, &length);
  // Both 0 and a 2xx status count as success. The MIME type may be set even when the probe fails,
  // so it is freed on this path too.
  if (probe != UPNP_CLIENT_OK && (probe < 200 || probe > 299)) {
    if (mime) upnp_free_impl(mime);
    return probe;
  }
  if (!mime || !*mime) {
    if (mime) upnp_free_impl(mime);
    return UPNP_CLIENT_BAD_RESPONSE;
  }
  // The type and the URL come from outside: escaped, so that a quote in a
  // Content-Type or an "&" in a query keeps the metadata well-formed.
  char *mime_text = upnp_xml_escape_cond(mime, false);
  char *url_text = upnp_xml_escape_cond(url, false);
  // The res is built in a string of its own and reaches *text in a single append at the end, so a
  // failure midway leaves no half-written element with the caller.
  upnp_string *s = upnp_string_create("<res protocolInfo=\"http-get:*:", UPNP_XML_OUTPUT_CAPACITY);
  bool ok = s && mime_text && url_text && append(&s, mime_text) && append(&s, ":*\"");
  if (ok && duration_ms > 0) {
    char duration[UPNP_FORMAT_TIME_SIZE] = "";
    // The formatter takes 32-bit milliseconds, so longer durations are held at 2147483647 ms,
    // about 596 and a half hours, instead of wrapping to a negative value.
    upnp_format_time(duration_ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(duration_ms), duration);
    if (*duration) ok = append(&s, " duration=\"") && append(&s, duration) && append(&s, "\"");
  }
  // A length that is zero or unknown leaves the size attribute out rather than stating a wrong
  // one.
  if (ok && length > 0) {
    char size[32];
    snprintf(size, sizeof size, " size=\"%lld\"", static_cast<long long>(length));
    ok = append(&s, size);
  }
  ok = ok && append(&s, " ") && append(&s, extra_attributes) && append(&s, ">") && append(&s, url_text) &&
       append(&s, "</res>");
  if (ok && with_class) {
    static const struct {
      const char *prefix;
      const char *cls;
    } k_classes[] = {{"audio", "object.item.audioItem"}, {"video", "object.item.videoItem"},
                     {"image", "object.item.imageItem"}};
    // The class goes after the closing res tag, as its sibling inside the item. "audio/mpeg" gives
    // the audio class; a type outside the three groups, such as "application/ogg", gets none.
    for (const auto &row : k_classes)
      if (strncasecmp(mime, row.prefix, strlen(row.prefix)) == 0) {
        ok = append(&s, "<upnp:class>") && append(&s, row.cls) && append(&s, "</upnp:class>");
        break;
      }
  }
  ok = ok && append(text, s->data);
  upnp_string_free(s);
  if (url_text) upnp_free_impl(url_text);
  if (mime_text) upnp_free_impl(mime_text);
  if (mime) upnp_free_impl(mime);
  return ok ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
}

int32_t upnp_cp_create_metadata_from_url(const char *url, int64_t duration_ms, const char *extra_attributes,
                                         const char *title, const char *artist, const char *album,
                                         const char *genre, const char *album_art_uri, const char *extra_xml,
                                         char **out) noexcept {
  if (!out) return UPNP_CLIENT_INVALID_PARAMETER;
  *out = nullptr;
  upnp_string *s = upnp_string_create(
      "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
      "<item restricted=\"1\" parentID=\"-1\" id=\"" UPNP_CP_BARE_URL_ITEM_ID "\">",
      UPNP_XML_OUTPUT_CAPACITY);
  if (!s) return UPNP_CLIENT_OUT_OF_MEMORY;
  // The flag 1 asks for the class as well, since the item needs one and only the probe inside that
  // call knows the MIME type.
  int32_t rc = upnp_cp_create_res_from_url(url, duration_ms, extra_attributes, 1, &s);
  if (rc != UPNP_CLIENT_OK) {
    upnp_string_free(s);
    return rc;
  }
  bool ok = append(&s, extra_xml);
  if (ok && !title) {
    // The title made here from the URL's file name is escaped like the URL.
    char *name = upnp_client_get_url_filename(url, 0);
    if (name) {
      // Only the last ending is dropped: "song.live.mp3" gives the title "song.live".
      if (char *dot = strrchr(name, '.')) *dot = '\0';
      char *escaped = upnp_xml_escape_cond(name, false);
      ok = escaped && append(&s, "<dc:title>") && append(&s, escaped) && append(&s, "</dc:title>");
      if (escaped) upnp_free_impl(escaped);
      if (name) upnp_free_impl(name);
    }
  } else if (ok && *title) {
    ok = append(&s, "<dc:title>") && append(&s, title) && append(&s, "</dc:title>");
  }
  static const char *const k_names[] = {"upnp:artist", "upnp:album", "upnp:genre", "upnp:albumArtURI"};
  const char *const values[] = {artist, album, genre, album_art_uri};
  for (size_t i = 0; ok && i < std::size(k_names); ++i)
    if (values[i] && *values[i])
      ok = append(&s, "<") && append(&s, k_names[i]) && append(&s, ">") && append(&s, values[i]) &&
           append(&s, "</") && append(&s, k_names[i]) && append(&s, ">");
  ok = ok && append(&s, "</item></DIDL-Lite>");
  // The finished document is escaped as a whole because it travels as text inside another XML
  // document; this is the form in which upnp_cp_get_proxied_metadata looks for "&lt;res".
  if (ok) *out = upnp_xml_escape_cond(s->data, false);
  upnp_string_free(s);
  // A failed append and a failed escape both leave *out null, so this one test covers them.
  return *out ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
}

// ---- Object metadata from a server ----

int32_t upnp_cp_get_object_metadata(int32_t server, int32_t renderer, const char *object_id, const char *filter,
                                    upnp_xml_node **tree, char **text) noexcept {
  // Both outputs are cleared before the arguments are checked, so a caller may release them after
  // any result.
  if (tree) *tree = nullptr;
  if (text) *text = nullptr;
  if (!object_id || !*object_id || !filter) return UPNP_CLIENT_INVALID_PARAMETER;
  char *didl_text = nullptr;
  int32_t rc = upnp_cp_get_filtered_object_property(server, object_id, filter, "DIDL-Lite", 1, &didl_text);
  if (rc != UPNP_CLIENT_OK || !didl_text || !*didl_text) {
    if (didl_text) upnp_free_impl(didl_text);
    return rc;
  }
  upnp_xml_unescape(didl_text);
  upnp_xml_node *didl = upnp_xml_parse(didl_text);
  if (didl_text) upnp_free_impl(didl_text);
  // An answer that does not parse is treated like an empty one: success with both outputs null.
  // Callers must therefore test the tree as well as the result.
  if (!didl) return UPNP_CLIENT_OK;
  rc = upnp_cp_make_absolute_res_elems(server, didl);
  if (rc == UPNP_CLIENT_OK && upnp_cp_renderer_needs_res_fixes(renderer)) rc = upnp_cp_fix_res_elems(didl);
  if (rc == UPNP_CLIENT_OK && text) {
    // Written after the URLs and flags have been changed, so the text and the tree handed back
    // describe the same state.
    upnp_string *written = upnp_xml_tree_to_compliant_string(didl, false, true);
    *text = written && written->data ? upnp_strdup_impl(written->data) : nullptr;
    upnp_string_free(written);
    if (!*text) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  if (rc != UPNP_CLIENT_OK) {
    upnp_xml_release(didl);
    if (text) {
      if (*text) upnp_free_impl(*text);
      *text = nullptr;
    }
    return rc;
  }
  // Ownership passes to the caller only here, after the last step that can fail; a caller that
  // wants just the text has the tree released for it.
  if (tree)
    *tree = didl;
  else
    upnp_xml_release(didl);
  return UPNP_CLIENT_OK;
}

int32_t upnp_cp_get_object_item(int32_t server, int32_t renderer, const char *object_id, const char *filter,
                                upnp_xml_node **item) noexcept {
  if (!item) return UPNP_CLIENT_INVALID_PARAMETER;
  *item = nullptr;
  upnp_xml_node *didl = nullptr;
  const int32_t rc = upnp_cp_get_object_metadata(server, renderer, object_id, filter, &didl, nullptr);
  if (rc == UPNP_CLIENT_OK && didl && didl->child) {
    *item = didl->child;
    // The item is unlinked in both directions: the DIDL-Lite element now starts at the next
    // sibling, and the item no longer points to it. Releasing the element then frees the other
    // children but not the item, and releasing the item later does not reach freed siblings.
    didl->child = (*item)->next;
    (*item)->next = nullptr;
  }
  upnp_xml_release(didl);
  return rc;
}
