/*
 * Turns catalogue objects into DIDL-Lite text, written with entities because it travels inside the
 * Result element of an answer. upnp_database_coin_xml_object picks the container or the item
 * writer; both put out their tags through database_add_tag. Items go on to build_all_res_elements,
 * which first decides everything in a res_plan and then writes the own file, converted copies and
 * pictures from it. The client's settings and the filter steer what appears. The growing
 * upnp_string is passed from writer to writer; a caller must go on with the returned pointer and
 * stop when it is null.
 */
#include "upnp_cds_didl.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_timeseek.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_database_object_cache.h"
#include "upnp_cds_lookups.h"
#include "upnp_cds_update.h"
#include "upnp_charset.h"
#include "upnp_client_db.h"
#include "upnp_date.h"
#include "upnp_encoding.h"
#include "upnp_fileio.h"
#include "upnp_http_cgi.h"
#include "upnp_ini_file_server.h"
#include "upnp_run_state.h"
#include "upnp_varnel_common.h"
#include "dbx_reselem.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_util.h"
#include "upnp_xml.h"

namespace {

// printf into a std::string; the texts here are short and bounded by their
// sources, so a formatting failure only yields an empty text.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Tries a 512-byte stack buffer first. vsnprintf returns the length the whole text needs, so up to
// 511 characters are copied out directly and a longer text is formatted a second time into a
// string of the right size.
std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // One byte more than the text, for the null that vsnprintf writes; the resize below takes it off
  // again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  // The first pass used up the argument list, so it has to be started anew.
  va_start(args, fmt);
  vsnprintf(&out[0], out.size(), fmt, args);
  va_end(args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// True when a text reads the same escaped: most titles and names, which
// then skip the escaper's copy.
// Bytes of no well-formed character, or of one XML cannot carry, are left
// to the escaper, which drops them.
bool needs_no_escape(const char *text) {
  for (const char *at = text; *at;) {
    unsigned char byte = static_cast<unsigned char>(*at);
    // The limit of 32 takes in tab and line feed, so texts with them go through the escaper too.
    if (byte < 32 || byte == '&' || byte == '<' || byte == '>' || byte == '"' || byte == '\'') return false;
    if (byte < 0x80) {
      ++at;
      continue;
    }
    // A length of 0 marks bytes that form no character. Otherwise the step by the full length
    // lands on the start of the next character, so no continuation byte is tested on its own.
    int32_t length = upnp_utf8_char_length(at);
    if (length == 0 || !upnp_utf8_xml_char(at, length)) return false;
    at += length;
  }
  return true;
}

// An attribute value as it stands in the Result text: escaped twice, so the
// DIDL-Lite document holds it escaped once.
std::string attr(const char *value) {
  // Null gives an empty text, as does a failed escape, so callers can join the result without a
  // test.
  if (!value) return std::string();
  if (needs_no_escape(value)) return value;
  char *escaped = upnp_xml_escape(value);
  std::string out = escaped ? escaped : "";
  if (escaped) upnp_free_impl(escaped);
  return out;
}

// A null text contains nothing, so a missing class can be tested directly.
bool contains(const char *text, const char *part) { return text && strstr(text, part); }

const char *get(const db_object *object, int id) { return db_object_get_prop(object, id); }

// The item's play time, or null when nobody knows it: the class fallback
// of an item without one is "0", which players would show as a track of no
// length (some skip it).
const char *known_duration(const db_object *object) {
  const char *duration = get(object, DB_PROP_DURATION);
  return duration && upnp_convert_time_to_long(duration) != 0 ? duration : nullptr;
}

unsigned client_of(const HTTP_request *request) { return static_cast<unsigned>(request->client_id); }

// Appends raw text; the string is freed and null returned when growing
// fails, so that a caller never goes on with a cut element.
upnp_string *append(upnp_string *s, const std::string &text) {
  // Null in gives null out, so a chain of calls needs only one test at its end.
  if (!s) return nullptr;
  if (text.empty()) return s;
  uint32_t before = s->length;
  s = upnp_string_add(s, text.data(), text.size());
  // Growth that failed shows in the length: 100 characters plus 20 must give 120. Anything else
  // means the text is incomplete and is thrown away as a whole.
  if (s->length != before + text.size()) {
    upnp_string_free(s);
    return nullptr;
  }
  return s;
}

// ---- Album art ----

upnp_string *add_nocover_albumart(upnp_string *s, const db_object *object, const HTTP_request *request,
                                  int conversion) {
  const char *cls = get(object, DB_PROP_UPNP_CLASS);
  const char *path = nullptr;
  if (contains(cls, "audio"))
    path = "resources/nocover_audio.jpg";
  else if (contains(cls, "video"))
    path = "resources/nocover_video.jpg";
  else if (contains(cls, "musicAlbum"))
    path = "resources/nocover_audio.jpg";
  // A class with none of these words, such as that of a picture item, gets no placeholder, and the
  // string goes back unchanged.
  if (!path) return s;
  std::string url = std::string(request->base_URL) + path;
  const char *attributes = upnp_ends_with(path, ".png") ? " dlna:profileID=\"PNG_TN\" " : " dlna:profileID=\"JPEG_TN\" ";
  return database_add_tag(s, DB_PROP_UPNP_ALBUM_ART_URI, attributes, url.c_str(), conversion);
}

// Looks for a picture in this order: the address the user set, the object's own art reference, the
// object itself when its file holds a picture, and last the placeholder for its class.
upnp_string *add_albumart(upnp_string *s, const db_object *object, const HTTP_request *request, int conversion) {
  if (const char *user = get(object, DB_PROP_UPNP_ALBUM_ART_URI_USER)) {
    std::string url = upnp_starts_with(user, "http://") ? user : std::string(request->base_URL) + user;
    return database_add_tag(s, DB_PROP_UPNP_ALBUM_ART_URI, nullptr, url.c_str(), conversion);
  }
  const char *reference = get(object, DB_PROP_UPNP_ALBUM_ART_URI);
  // A container without art stops here: one whose source is HTTP gets no tag, any other the
  // placeholder.
  if (!reference && contains(get(object, DB_PROP_UPNP_CLASS), "object.container")) {
    if (db_is_http(object)) return s;
    return add_nocover_albumart(s, object, request, conversion);
  }
  // No reference but an art offset means the picture lies inside the item's own file, so the item
  // serves as its own reference. One that points to another object uses that object's id.
  if (!reference && get(object, DB_PROP_QH_ALBUM_ART_OFFSET)) {
    reference = get(object, DB_PROP_REF_ID);
    if (!reference) reference = get(object, DB_PROP_ID);
  }
  db_object *art = nullptr;
  if (reference) {
    // The cache is read under the views lock. The object found is still used after the lock is
    // left, and has to be released once its numbers are read.
    EnterCriticalSection(&g_views_section);
    art = upnp_database_object_cache_get_by_index(views_id_to_record(reference));
    LeaveCriticalSection(&g_views_section);
  }
  // A reference whose record is not found falls back to the placeholder as well.
  if (!art) return add_nocover_albumart(s, object, request, conversion);
  // The art may be a picture inside the referenced file (a cover in the
  // tags of a track); the scaler then reads only that region.
  int64_t offset = db_object_get_numprop(art, DB_PROP_QH_ALBUM_ART_OFFSET, 0);
  int64_t length = db_object_get_numprop(art, DB_PROP_QH_ALBUM_ART_LENGTH, 0);
  db_object_release(art);
  unsigned client = client_of(request);
  char *aascale = upnp_client_db_albumart_scaling(client);
  char scaled[UPNP_CDS_FOURTH_FIELD_SIZE] = "";
  // A scaled address is built for DLNA clients and for those with a scaling target of their own.
  // JPEG_TN is tried first, and the client's target replaces it only when it yields an address, so
  // an unusable setting does not lose the picture. If scaled stays empty, the plain albumart
  // address below is used.
  if (upnp_client_db_DLNA_version(client) > 0 || aascale) {
    now_build_albumart_scaled_URL(offset, length, reference, "JPEG_TN", scaled, sizeof scaled);
    if (aascale && *aascale) {
      char own[UPNP_CDS_FOURTH_FIELD_SIZE] = "";
      now_build_albumart_scaled_URL(offset, length, reference, aascale, own, sizeof own);
      if (*own) snprintf(scaled, sizeof scaled, "%s", own);
    }
  }
  if (aascale) upnp_free_impl(aascale);
  if (*scaled) {
    std::string url = format("%s%s/O%s.jpg", request->base_URL, scaled, reference);
    return database_add_tag(s, DB_PROP_UPNP_ALBUM_ART_URI, " dlna:profileID=\"JPEG_TN\" ", url.c_str(), conversion);
  }
  std::string url = format("%salbumart/O%s.jpg", request->base_URL, reference);
  return database_add_tag(s, DB_PROP_UPNP_ALBUM_ART_URI, nullptr, url.c_str(), conversion);
}

// ---- Standard and qh: tags ----

// The genre of a container: that of its first child item in the client's
// view.
upnp_string *add_container_genre(upnp_string *s, db_object *container, const HTTP_request *request,
                                 int conversion) {
  // Walks the children from the first, skips containers and stops at the first item, whether or
  // not that item has a genre. Each child read is released before the next one is read or the loop
  // is left.
  char *view = upnp_client_db_default_view(client_of(request));
  int32_t count = db_object_get_numprop(container, DB_PROP_CHILD_COUNT, 0);
  for (int32_t i = 0; i < count; ++i) {
    db_object *child = views_read_child(view, container, static_cast<unsigned>(i));
    // A child that cannot be read ends the walk, even when the stored count promises more.
    if (!child) break;
    if (db_object_is_container(child)) {
      db_object_release(child);
      continue;
    }
    s = database_add_tag(s, DB_PROP_UPNP_GENRE, nullptr, get(child, DB_PROP_UPNP_GENRE), conversion);
    db_object_release(child);
    break;
  }
  if (view) upnp_free_impl(view);
  return s;
}

// object is a reference to the caller's pointer because cutting the date stores a new property,
// and db_object_set_prop returns the pointer to go on with. Text pointers the caller took from the
// object before this call should not be relied on afterwards.
upnp_string *add_standard_tags(upnp_string *s, db_object *&object, const char *filter, const HTTP_request *request,
                               int conversion, bool container) {
  unsigned client = client_of(request);
  // The title is written whatever the filter says; the other tags need their name in it.
  s = database_add_tag(s, DB_PROP_DC_TITLE, nullptr, get(object, DB_PROP_DC_TITLE), conversion);
  if (db_filter_contains(filter, "date")) {
    const char *date = get(object, DB_PROP_DC_DATE);
    // Clients not set up for a time get the day only: "2011-05-03T14:20:00" is cut after 10
    // characters to "2011-05-03".
    if (date && strlen(date) > 10 && !upnp_client_db_add_time_to_date(client)) {
      std::string day(date, 10);
      object = db_object_set_prop(object, DB_PROP_DC_DATE, upnp_strdup_impl(day.c_str()), 0);
      // Read again, because the earlier pointer belonged to the value just replaced.
      date = get(object, DB_PROP_DC_DATE);
    }
    s = database_add_tag(s, DB_PROP_DC_DATE, nullptr, date, conversion);
  }
  if (db_filter_contains(filter, "artist"))
    s = database_add_tag(s, DB_PROP_UPNP_ARTIST, nullptr, get(object, DB_PROP_UPNP_ARTIST), conversion);
  if (db_filter_contains(filter, "genre")) {
    if (container)
      s = add_container_genre(s, object, request, conversion);
    else
      s = database_add_tag(s, DB_PROP_UPNP_GENRE, nullptr, get(object, DB_PROP_UPNP_GENRE), conversion);
  }
  if (db_filter_contains(filter, "album")) {
    bool title_as_album = upnp_client_db_wmc_compliant(client) && is_video_item(object);
    s = database_add_tag(s, DB_PROP_UPNP_ALBUM, nullptr,
                         get(object, title_as_album ? DB_PROP_DC_TITLE : DB_PROP_UPNP_ALBUM), conversion);
  }
  if (db_filter_contains(filter, "originalTrackNumber") &&
      !upnp_starts_with(get(object, DB_PROP_UPNP_CLASS), "object.container"))
    s = database_add_tag(s, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, nullptr,
                         get(object, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER), conversion);
  if (db_filter_contains(filter, "description"))
    s = database_add_tag(s, DB_PROP_DC_DESCRIPTION, nullptr, get(object, DB_PROP_DC_DESCRIPTION), conversion);
  if (db_filter_contains(filter, "avKeywords"))
    s = database_add_tag(s, DB_PROP_QH_AV_KEYWORDS, nullptr, get(object, DB_PROP_QH_AV_KEYWORDS), conversion);
  if (db_filter_contains(filter, "creator")) {
    const char *creator = get(object, DB_PROP_DC_CREATOR);
    if (!creator) creator = get(object, DB_PROP_UPNP_ARTIST);
    s = database_add_tag(s, DB_PROP_DC_CREATOR, nullptr, creator, conversion);
  }
  // The value is tested here because the role attribute alone would be enough for database_add_tag
  // to write an empty element.
  if ((db_filter_contains(filter, "author") || db_filter_contains(filter, "Composer")) &&
      get(object, DB_PROP_UPNP_AUTHOR))
    s = database_add_tag(s, DB_PROP_UPNP_AUTHOR, " role=\"Composer\"", get(object, DB_PROP_UPNP_AUTHOR), conversion);
  // The art of online items is written by add_online_tags instead.
  if (db_filter_contains(filter, "albumArtURI") && !is_picture_item(object) && !is_online_item(object))
    s = add_albumart(s, object, request, conversion);
  if (db_filter_contains(filter, "upnp:albumArtist"))
    s = database_add_tag(s, DB_PROP_UPNP_ALBUM_ARTIST, nullptr, get(object, DB_PROP_UPNP_ALBUM_ARTIST), conversion);
  if (db_filter_contains(filter, "actor"))
    s = database_add_tag(s, DB_PROP_UPNP_ACTOR, nullptr, get(object, DB_PROP_UPNP_ACTOR), conversion);
  return s;
}

// These tags follow one rule: the filter must name them and they need a value. Exceptions are
// handled in add_qh_tags.
const int k_qh_tags[] = {
    DB_PROP_QH_RATING,        DB_PROP_QH_LAST_PLAYED_TIME, DB_PROP_QH_PLAYCOUNT,
    DB_PROP_QH_MODIFICATION_TIME, DB_PROP_QH_ADDED_TIME, DB_PROP_QH_SMARTPLAYLIST,
    DB_PROP_QH_PLAYLIST_ROOT, DB_PROP_QH_LAST_UPDATED,   DB_PROP_QH_PROTECTED,
    DB_PROP_QH_USER_GENERATED_PLAYLIST, DB_PROP_QH_AGGREGATION_SOURCE,
};

upnp_string *add_qh_tags(upnp_string *s, const db_object *object, const char *filter, int conversion) {
  for (int id : k_qh_tags) {
    if (!db_filter_contains(filter, db_property_to_upnp_string(id))) continue;
    const char *value = get(object, id);
    // A rating that is missing or begins with 0 counts as not rated and gets no tag.
    if (id == DB_PROP_QH_RATING && (!value || value[0] == '0')) continue;
    s = database_add_tag(s, id, nullptr, value, conversion);
  }
  // Custom properties come from clients (CreateObject, UpdateObject): they
  // are shown as text, never spliced in as elements of the document.
  if (db_filter_contains(filter, "qh:custom"))
    s = database_add_tag(s, DB_PROP_QH_CUSTOM, nullptr, get(object, DB_PROP_QH_CUSTOM), conversion);
  return s;
}

// Online items: the marker, what their feed says, the once-only report of
// an advertisement that replaced the item, links and the live stream's
// current song.
upnp_string *add_online_tags(upnp_string *s, db_object *object, const char *filter, const HTTP_request *request,
                             int conversion) {
  // The marker is written before the feed is looked up, so an item whose feed cannot be found
  // still shows as online, but gets none of the tags below.
  if (db_filter_contains(filter, "qh:online_item")) s = database_add_tag(s, DB_PROP_QH_ONLINE_ITEM, nullptr, "1", conversion);
  db_object *feed = db_online_feed_of(object);
  if (!feed) return s;
  if (db_filter_contains(filter, "qh:online_source"))
    s = database_add_tag(s, DB_PROP_QH_ONLINE_SOURCE, nullptr, get(feed, DB_PROP_QH_ONLINE_SOURCE), conversion);
  db_object_release(feed);
  const char *replaced = get(object, DB_PROP_QH_REPLACED_BY_AD);
  if (db_filter_contains(filter, "qh:replaced_by_ad") && replaced && replaced[0] == '1') {
    s = database_add_tag(s, DB_PROP_QH_REPLACED_BY_AD, nullptr, "1", conversion);
    std::string current = replaced;
    // Reporting the mark also clears it: the update goes from the current value to "0", so that
    // later answers do not repeat it. If the update fails this is only logged, and the mark stays
    // to be reported again.
    if (db_update_object(get(object, DB_PROP_ID), "qh:replaced_by_ad", current.c_str(), "0", request->client_id) != 0)
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:the advertisement mark of %s could not be cleared",
               get(object, DB_PROP_ID));
  }
  if (db_filter_contains(filter, "qh:content_info_file") && get(object, DB_PROP_QH_CONTENT_INFO_FILE)) {
    std::string url = format("%shttpproxy/skyloom/info/O%s", request->base_URL, get(object, DB_PROP_ID));
    s = database_add_tag(s, DB_PROP_QH_CONTENT_INFO_URL, nullptr, url.c_str(), conversion);
  }
  if (db_filter_contains(filter, "albumArtURI") && !is_picture_item(object)) {
    const char *ref = get(object, DB_PROP_REF_ID);
    // The thumbnail's address is built from the reference id, so an item that has a thumbnail but
    // no reference gets the placeholder.
    if (get(object, DB_PROP_THUMBNAIL) && ref) {
      std::string url = format("%shttpproxy/skyloom/thumbnail/O%s.jpg", request->base_URL, ref);
      s = database_add_tag(s, DB_PROP_UPNP_ALBUM_ART_URI, nullptr, url.c_str(), conversion);
    } else {
      s = add_nocover_albumart(s, object, request, conversion);
    }
  }
  if (db_filter_contains(filter, "qh:web_link"))
    s = database_add_tag(s, DB_PROP_QH_WEB_LINK, nullptr, get(object, DB_PROP_QH_WEB_LINK), conversion);
  const char *stream = get(object, DB_PROP_QH_ONLINE_STREAM);
  // The current song is shown only while the stream flag begins with 1; the flag itself goes out
  // as a plain "1".
  if (stream && stream[0] == '1') {
    static const int k_song_tags[] = {DB_PROP_QH_ONLINE_STREAM,         DB_PROP_QH_CURRENT_SONG_TITLE,
                                      DB_PROP_QH_CURRENT_SONG_DURATION, DB_PROP_QH_CURRENT_SONG_ALBUM_ART_URI,
                                      DB_PROP_QH_CURRENT_SONG_ALBUM,    DB_PROP_QH_CURRENT_SONG_BEGIN_DATE,
                                      DB_PROP_QH_CURRENT_SONG_PLAYTIME};
    for (int id : k_song_tags)
      if (db_filter_contains(filter, db_property_to_upnp_string(id)))
        s = database_add_tag(s, id, nullptr, id == DB_PROP_QH_ONLINE_STREAM ? "1" : get(object, id), conversion);
  }
  return s;
}

upnp_string *coin_container(upnp_string *s, db_object *object, const char *filter, HTTP_request *request,
                            int conversion) {
  unsigned client = client_of(request);
  // id and parent point into the object and are last used before add_standard_tags, which may
  // change it. The caller has made sure that both and the class exist; a null class could not be
  // turned into a std::string.
  const char *id = get(object, DB_PROP_ID);
  const char *parent = get(object, DB_PROP_PARENT_ID);
  std::string cls = get(object, DB_PROP_UPNP_CLASS);
  // The parent id is compared by its beginning, so deeper levels such as 0$2$5 match too.
  if (upnp_client_db_wmc_compliant(client) && (upnp_starts_with(parent, "0$2") || upnp_starts_with(parent, "0$3")))
    cls = g_strClassStorageFolder;
  std::string optional;
  if (db_filter_contains(filter, "childCount"))
    optional += format(" childCount=\"%d\"", db_object_get_numprop(object, DB_PROP_CHILD_COUNT, 0));
  if (db_filter_contains(filter, "searchable"))
    optional += format(" searchable=\"%d\"", db_object_get_numprop(object, DB_PROP_SEARCHABLE, 0));
  s = append(s, format("&lt;container id=\"%s\" parentID=\"%s\" restricted=\"%d\"%s&gt;", id, parent,
                       db_object_get_numprop(object, DB_PROP_RESTRICTED, 1), optional.c_str()));
  if (!s) return nullptr;
  // Only the root container, whose id is "0", carries the search class.
  if (strcmp(id, "0") == 0 && db_filter_contains(filter, "includeDerived"))
    s = append(s, "&lt;upnp:searchClass includeDerived=\"1\"&gt;object&lt;/upnp:searchClass&gt;");
  s = add_standard_tags(s, object, filter, request, conversion, true);
  s = add_qh_tags(s, object, filter, conversion);
  if (upnp_client_db_needs_philips_srt_style(client)) {
    // Starts from the stored class, since cls may have been changed above. It has to come before
    // the storage folder test below, which must see the class that is finally written.
    const char *stored = get(object, DB_PROP_UPNP_CLASS);
    cls = contains(stored, "picture") || contains(stored, "photo") ? "object.container.library.photoLibrary"
                                                                    : g_strClassStorageFolder;
  }
  // Strict parsers reject a storage folder without its used bytes, whatever
  // the filter asked for; the catalogue does not know them.
  if (upnp_starts_with(cls.c_str(), g_strClassStorageFolder))
    s = append(s, "&lt;upnp:storageUsed&gt;-1&lt;/upnp:storageUsed&gt;");
  s = database_add_tag(s, DB_PROP_UPNP_CLASS, nullptr, cls.c_str(), conversion);
  return append(s, "&lt;/container&gt;");
}

upnp_string *coin_item(upnp_string *s, db_object *object, const char *filter, HTTP_request *request,
                       int conversion) {
  unsigned client = client_of(request);
  // Copied, because they are needed again after or around calls that may change the object.
  std::string id = get(object, DB_PROP_ID);
  std::string parent = get(object, DB_PROP_PARENT_ID);
  std::string managed;
  int32_t managed_value = db_object_get_numprop(object, DB_PROP_DLNA_MANAGED, 0);
  if (db_filter_contains(filter, "dlnaManaged") && upnp_client_db_DLNA_version(client) > 0 && managed_value > 0)
    managed = format(" dlna:dlnaManaged=\"%d\"", managed_value);
  int restricted = db_object_get_numprop(object, DB_PROP_RESTRICTED, 1);
  const char *ref = get(object, DB_PROP_REF_ID);
  if (ref && db_filter_contains(filter, "refID"))
    s = append(s, format("&lt;item id=\"%s\" refID=\"%s\" parentID=\"%s\" restricted=\"%d\"%s&gt;", id.c_str(), ref,
                         parent.c_str(), restricted, managed.c_str()));
  else
    s = append(s, format("&lt;item id=\"%s\" parentID=\"%s\" restricted=\"%d\"%s&gt;", id.c_str(), parent.c_str(),
                         restricted, managed.c_str()));
  if (!s) return nullptr;
  s = add_standard_tags(s, object, filter, request, conversion, false);
  s = add_qh_tags(s, object, filter, conversion);
  if (filter && db_is_http(object)) s = add_online_tags(s, object, filter, request, conversion);
  // The res elements are built as soon as one of their parts is asked for, or when the client is
  // set to get them regardless of the filter.
  if (upnp_client_db_force_res(client) || db_filter_contains(filter, "size") || db_filter_contains(filter, "duration") ||
      db_filter_contains(filter, "resolution") || db_filter_contains(filter, "protocolInfo") ||
      db_filter_contains(filter, "res")) {
    // A reference has no file of its own, so its resources are addressed by the id of the object
    // it points to.
    std::string resource_id = ref ? ref : id;
    std::string extension;
    if (const char *e = get(object, DB_PROP_QH_EXTENSION)) {
      extension = e;
    } else if (const char *path = get(object, DB_PROP_RES)) {
      const char *dot = strrchr(path, '.');
      // The length counts the dot, so at most nine characters pass: ".mp3" gives "mp3", while a
      // long tail after a dot in a name is not taken for an extension.
      if (dot && strlen(dot) < 11) extension = dot + 1;
    }
    std::string import;
    if (const char *uri = get(object, DB_PROP_IMPORT_URI)) import = " importUri=\"" + attr(uri) + "\" ";
    const char *prefix = db_is_http(object) ? "httpproxy/skyloom" : "disk";
    s = build_all_res_elements(request, s, object, conversion, resource_id.c_str(), prefix, filter,
                               extension.empty() ? nullptr : extension.c_str(), import.c_str());
    if (!s) return nullptr;
  }
  std::string cls = get(object, DB_PROP_UPNP_CLASS);
  if (upnp_client_db_wmc_compliant(client) && cls.find("video") != std::string::npos) cls = "object.item.videoItem";
  cls = db_object_shown_class(cls.c_str());
  s = database_add_tag(s, DB_PROP_UPNP_CLASS, nullptr, cls.c_str(), conversion);
  return append(s, "&lt;/item&gt;");
}

// ---- Resources ----

struct res_flags {
  // Values of 0 or 1 that write_res hands to upnp_dlna_offered_fourth_field. plan_own_file fills
  // the struct by position, so the order of the fields must not change without it.
  int byte_seek;
  int time_seek;
  // 1 for a copy made by a converter, 0 for the item's own file.
  int converted;
  int streaming;
  // Pictures set this in place of streaming.
  int interactive;
};

// Everything one res element needs besides its flags.
struct res_context {
  // plan_resources fills this struct by position, so a new field in the middle would shift the
  // values after it. The pointers are borrowed and must outlive the context.
  HTTP_request *request;
  db_object *item;
  const char *filter;
  const char *prefix;
  const char *resource_id;
  // "music", "photo" or "video"; it becomes a folder name in the URL.
  const char *kind;
  int conversion;
  // The attribute texts are complete, with name and quotes, and stay empty when the filter or the
  // item gives no reason to write them.
  std::string subtitle_attributes;
  std::string size_attribute;
  std::string duration_attribute;
  std::string import_attribute;
  // The converter path that replaces prefix in the URL of a converted
  // resource; null for the item's own file.
  const char *converter_path = nullptr;
};

// Writes one res element; returns the string to go on with. The attributes
// and URL written are handed back for the picture's second, JPEG_SM copy.
upnp_string *write_res(upnp_string *s, const res_context &c, const char *mime, const char *extension,
                       const char *profile_in, const char *resolution, const res_flags &f, bool original,
                       std::string *attributes_out, std::string *url_out) {
  // Returns the string unchanged when there is nothing to offer; write_converted recognises this
  // by the unchanged length.
  if (!mime || strcmp(mime, "not-supported") == 0) return s;
  unsigned client = client_of(c.request);
  std::string resolution_attribute;
  // "0x0" is treated as an unknown resolution and left out.
  if (resolution && *resolution && strcmp(resolution, "0x0") != 0 && db_filter_contains(c.filter, "resolution"))
    resolution_attribute = "resolution=\"" + attr(resolution) + "\" ";
  std::string title_part;
  {
    // The title and extension end the URL, so a player sees a file name: "Song" and "mp3" give
    // "/Song.mp3". Without an extension "bin" is used.
    const char *title = get(c.item, DB_PROP_DC_TITLE);
    char *encoded = title ? upnp_string_to_encoded_url(title, 1) : nullptr;
    title_part = format("/%s.%s", encoded ? encoded : "", extension && *extension ? extension : "bin");
    if (encoded) upnp_free_impl(encoded);
    // Bytes outside ASCII and control characters that are still there become '_', which leaves the
    // length as it was.
    for (char &ch : title_part)
      if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7F) ch = '_';
  }
  std::string mime_text = mime;
  std::string mime_parameters, lpcm;
  // Raw samples have no header to tell their format, so rate and channels go both into the MIME
  // type and into the URL: 48000 and 2 give ";rate=48000;channels=2" and "-rate48000-channels2".
  if (mime_text == "audio/L16") {
    int rate = db_object_get_numprop(c.item, DB_PROP_SAMPLE_FREQUENCY, 44100);
    int channels = db_object_get_numprop(c.item, DB_PROP_NR_AUDIO_CHANNELS, 2);
    mime_parameters = format(";rate=%d;channels=%d", rate, channels);
    lpcm = format("-rate%d-channels%d", rate, channels);
  }
  std::string profile = profile_in ? profile_in : "";
  // With a negative DLNA version the profile is dropped, and the fourth field is then built
  // without one.
  if (upnp_client_db_DLNA_version(client) < 0) profile.clear();
  bool viera = upnp_client_db_viera_divxprofile(client);
  // For these clients an AVI or DivX file without a profile goes out with "*" as its type, and one
  // with a DIVX profile as video/divx. Any other profile leaves the type alone.
  if (viera && extension && (strcasecmp(extension, "avi") == 0 || strcasecmp(extension, "divx") == 0)) {
    if (profile.empty())
      mime_text = "*";
    else if (profile.find("DIVX") != std::string::npos)
      mime_text = "video/divx";
  }
  // The delivery answers contentFeatures by the same rule, from the
  // parameters the cache name carries in the URL.
  char fourth[UPNP_CDS_FOURTH_FIELD_SIZE];
  char cache[UPNP_CDS_FOURTH_FIELD_SIZE];
  // One call fills both texts from the same values: fourth ends the protocolInfo attribute, cache
  // becomes a folder in the URL. They have to be made together so that both tell the same.
  upnp_dlna_offered_fourth_field(c.request, profile.empty() ? nullptr : profile.c_str(), f.byte_seek, f.time_seek,
                                 f.converted, f.streaming, f.interactive, 1, fourth, sizeof fourth, cache,
                                 sizeof cache);
  std::string attributes;
  // An item with an import address shows only that address, if the filter names it, and the
  // protocolInfo. The other branch adds the size to the original alone, because the stored size
  // does not hold for a converted copy.
  if (!c.import_attribute.empty())
    attributes = format("%s protocolInfo=\"http-get:*:%s%s:%s\" ",
                        db_filter_contains(c.filter, "importUri") ? c.import_attribute.c_str() : "", mime_text.c_str(),
                        mime_parameters.c_str(), fourth);
  else
    attributes = format("%s%s %s %s %s protocolInfo=\"http-get:*:%s%s:%s\" ", c.subtitle_attributes.c_str(), "",
                        original ? c.size_attribute.c_str() : "", c.duration_attribute.c_str(),
                        resolution_attribute.c_str(), mime_text.c_str(), mime_parameters.c_str(), fourth);
  // plan_converted offers no copies of protected items, so the mark belongs to the own file only.
  if (original) {
    if (const char *protection = get(c.item, DB_PROP_PROTECTION))
      attributes = format("%s protection=\"%s\" ", attributes.c_str(), attr(protection).c_str());
  }
  if (db_filter_contains(c.filter, "dlna:ifoFileURI") && get(c.item, DB_PROP_IFO))
    attributes += format("dlna:ifoFileURI=\"%s%s/%s/%s/O%s.ifo\" ", c.request->base_URL, c.prefix, cache, c.kind,
                         c.resource_id);
  // For resource id 12 an own track reads: base address, "disk/", the cache name, then
  // "/music/O12/Song.mp3". For a converted copy the converter path stands where "disk" does.
  std::string url = format("%s%s/%s%s/%s/O%s%s", c.request->base_URL, c.converter_path ? c.converter_path : c.prefix,
                           cache, lpcm.c_str(), c.kind, c.resource_id, title_part.c_str());
  // Attributes and URL are kept whole: cutting them at a fixed size would
  // split an entity or drop the closing quote and break the document.
  if (attributes_out) *attributes_out = attributes;
  if (url_out) *url_out = url;
  return database_add_tag(s, DB_PROP_RES, attributes.c_str(), url.c_str(), c.conversion);
}

// The item's own file as its res element describes it.
struct own_file {
  const char *mime;       // null or "not-supported": not offered
  const char *extension;  // null when unknown
  const char *profile;
  const char *resolution;
  res_flags flags;
};

// Writes the item's own file as a res element.
upnp_string *write_own(upnp_string *s, const res_context &c, const own_file &own) {
  return write_res(s, c, own.mime, own.extension, own.profile, own.resolution, own.flags, true, nullptr, nullptr);
}

// Writes the held-back original of a picture, and its JPEG_SM twin when
// the picture is a thumbnail-sized JPEG.
upnp_string *write_picture_original(upnp_string *s, const res_context &c, const own_file &own) {
  std::string attributes, url;
  s = write_res(s, c, own.mime, own.extension, own.profile, own.resolution, own.flags, true, &attributes, &url);
  // The finished attributes are searched, not the stored profile, so a client whose profile was
  // dropped in write_res gets no twin.
  if (s && attributes.find("JPEG_TN") != std::string::npos) {
    char *twin_attributes = upnp_string_replace(attributes.c_str(), "JPEG_TN", "JPEG_SM");
    char *twin_url = upnp_string_replace(url.c_str(), "JPEG_TN", "JPEG_SM");
    // Profile names stand in the attributes and can stand in the URL, so both are rewritten. If
    // either copy failed, the twin is left out and the first element stays.
    if (twin_attributes && twin_url) s = database_add_tag(s, DB_PROP_RES, twin_attributes, twin_url, c.conversion);
    if (twin_attributes) upnp_free_impl(twin_attributes);
    if (twin_url) upnp_free_impl(twin_url);
  }
  return s;
}

// atoi stops at the first other character, so "1920x1080" gives 1920; null gives 0.
int leading_number(const char *text) { return text ? atoi(text) : 0; }

// "1920x1080" gives 1080. A text without an x gives 0, which write_converted takes as unknown.
int number_after_x(const char *text) {
  const char *x = text ? strchr(text, 'x') : nullptr;
  return x ? atoi(x + 1) : 0;
}

// The names of a comma-separated list, blanks around them dropped.
std::vector<std::string> split_names(const std::string &list) {
  std::vector<std::string> names;
  size_t start = 0;
  // The last name has no comma behind it and ends at the end of the list. Empty names drop out:
  // "MP3, ,LPCM" gives MP3 and LPCM.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    // Neither search stops at the borders of this name: the first may run on into the next name,
    // the second back into the one before. The tests of a against end and b against a below catch
    // both.
    size_t a = list.find_first_not_of(" \t\r", start);
    size_t b = list.find_last_not_of(" \t\r", end == 0 ? 0 : end - 1);
    if (a != std::string::npos && a < end && b != std::string::npos && b >= a)
      names.push_back(list.substr(a, b - a + 1));
    start = end + 1;
  }
  return names;
}

// The transcoding targets offered to a client, in order: its own list
// followed by every family of targets it names none of, or every target
// when it names none at all.
std::vector<std::string> client_target_names(unsigned client) {
  char *own = upnp_client_db_get_supported_transcoding_profiles(client);
  if (!own) return split_names(g_common_tr_string ? g_common_tr_string : "");
  std::string list = own;
  std::vector<std::string> mine = split_names(own);
  // The list was copied into list and mine above, so the client's text can be freed here.
  upnp_free_impl(own);
  for (const char *family : {g_common_tr_image_string, g_common_tr_audio_string, g_common_tr_video_string}) {
    if (!family || !*family) continue;
    bool named = false;
    // One name found in a family is enough to leave that family as the client set it. A client
    // that lists only MP3 keeps it in front, and the families in whose text MP3 does not occur are
    // added behind.
    for (const std::string &name : mine) named = named || strstr(family, name.c_str()) != nullptr;
    if (!named) list += std::string(",") + family;
  }
  return split_names(list);
}

// The number after a marker such as "/W" in a converter path; -1 when the
// path lacks it.
int path_number(const char *path, const char *marker) {
  const char *p = strstr(path, marker);
  // The markers are two characters long, so the number starts at p[2]: "/W640/H480" gives 640 for
  // "/W" and 480 for "/H". Without a digit there the marker does not count.
  if (!p || !isdigit(static_cast<unsigned char>(p[2]))) return -1;
  return atoi(p + 2);
}

// The stored background results of an item; empty unless a background
// group is switched on or when the read fails.
struct stored_resources {
  db_object **objects = nullptr;
  int32_t count = 0;
  // The object owns the array and what it points to; a copy would release both a second time.
  stored_resources(const stored_resources &) = delete;
  stored_resources &operator=(const stored_resources &) = delete;
  explicit stored_resources(const char *resource_id) {
    if (!upnp_varnel_background_enabled() || !resource_id) return;
    int rc = upnp_database_item_res_get(static_cast<int32_t>(views_id_to_record(resource_id)), &objects, &count);
    if (rc != 0) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB: upnp_database_item_res_get returns %d ", rc);
      // After a failed read the pointer and count are reset, so that find() and the destructor see
      // an empty list.
      objects = nullptr;
      count = 0;
    }
  }
  ~stored_resources() {
    for (int32_t i = 0; objects && i < count; ++i) db_object_release(objects[i]);
    if (objects) upnp_free_impl(objects);
  }
  // The first stored result whose property id equals value, or null.
  const db_object *find(int id, const char *value) const {
    // A null value finds nothing, so callers may pass a target's text untested.
    for (int32_t i = 0; objects && value && i < count; ++i) {
      const char *v = db_object_get_prop(objects[i], id);
      if (v && strcmp(v, value) == 0) return objects[i];
    }
    return nullptr;
  }
};

// What the converted resources of an item are made from.
struct conversion_source {
  const char *mime;  // built-in MIME of the item's own format
  // Taken from a resolution such as "1920x1080"; 0 when unknown, and the comparison with the
  // target's size is then skipped.
  int width;
  int height;
  int thumb_width;
  int thumb_height;
  int thumb_offset;
  int thumb_length;
  int bitrate;
  int sample_rate;
};

// Writes one converted resource per target the client accepts that a
// converter produces, a stored background result in place of its
// on-the-fly conversion. A picture smaller than a target's box is offered
// itself at that place (written_original). Returns the string to go on
// with; *on_the_fly tells whether a converter resource was written.
upnp_string *write_converted(upnp_string *s, const res_context &c, const conversion_source &src, bool picture,
                             bool music, const own_file &own, bool held_back, bool *written_original,
                             bool *on_the_fly) {
  unsigned client = client_of(c.request);
  stored_resources stored(c.resource_id);
  // Starts from the own file's flags so that streaming or interactive stays right for the kind.
  // Seeking is switched off, because the copy is made while it is sent and its positions are not
  // known beforehand.
  res_flags f = own.flags;
  f.byte_seek = 0;
  f.time_seek = 0;
  f.converted = 1;
  // Targets are chosen by the beginning of their MIME type, so a track gets only audio targets
  // even though the list may name all families.
  const char *family = music ? "audio/" : picture ? "image/" : "video/";
  for (const std::string &name : client_target_names(client)) {
    if (!s) return nullptr;
    // A shutdown ends the loop early; what has been written so far is still returned.
    if (!g_server_running.load()) break;
    const transcode_target *target = upnp_varnel_get_target_by_name(name.c_str());
    if (!target || !target->mime || strncmp(target->mime, family, strlen(family)) != 0) continue;
    std::string target_profile = target->dlna_profile ? target->dlna_profile : "";
    // A rate of 44099 or less selects LPCM_low. 44100, which is also the value assumed when the
    // rate is unknown, keeps LPCM.
    if (target_profile == "LPCM" && src.sample_rate <= 44099) target_profile = "LPCM_low";
    int fitted_width = 0, fitted_height = 0;
    get_proportional_scale(src.width, src.height, target->width, target->height, &fitted_width, &fitted_height);
    // A 320x240 picture for which the fitted size comes out as 640x480 would only be enlarged. The
    // original is written in that place once, and further targets that are too large are just
    // skipped.
    if (picture && src.width && src.height && (src.width < fitted_width || src.height < fitted_height)) {
      if (held_back && !*written_original) {
        s = write_picture_original(s, c, own);
        *written_original = true;
      }
      continue;
    }
    char path[UPNP_CDS_FOURTH_FIELD_SIZE];
    http_cgi_build_url(c.resource_id, src.width, src.height, src.thumb_width, src.thumb_height, src.thumb_offset,
                       src.thumb_length, src.mime, src.bitrate, target->mime, target->dlna_profile, target->width,
                       target->height, path, sizeof path);
    // An empty path means that no converter makes this target from the source.
    if (!*path) continue;
    std::string converted_resolution;
    const db_object *background = nullptr;
    if (picture) {
      // The size is read back from the converter path, so that the resolution advertised and the
      // one looked up among the stored results are those the converter was given.
      int w = path_number(path, "/W"), h = path_number(path, "/H");
      if (w >= 0 && h >= 0) {
        converted_resolution = format("%dx%d", w, h);
        background = stored.find(DB_PROP_RESOLUTION, converted_resolution.c_str());
      }
    } else {
      // Audio and video results are matched by MIME type alone, so two targets of one type find
      // the same stored result.
      background = stored.find(DB_PROP_MIME_TYPE, target->mime);
    }
    if (background) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB: on-the-fly %s skipped, already background reselem", path);
      char attributes[UPNP_CDS_RES_TEXT_SIZE], url[UPNP_CDS_RES_TEXT_SIZE];
      build_background_transcoded_res(c.request, background, c.filter, attributes, url);
      // Because of that, an address already in the text is not written again. An empty url comes
      // with empty attributes, and database_add_tag then adds nothing.
      if (picture || !*url || !strstr(s->data ? s->data : "", url))
        s = database_add_tag(s, DB_PROP_RES, attributes, url, c.conversion);
      continue;
    }
    const char *target_mime = target->extension ? HTTP_get_mime_type(c.request, target->extension) : nullptr;
    if (!target_mime) continue;
    // Changed in a copy, so that the converter path holds for this element only and the shared
    // context still leads to the own file.
    res_context converted = c;
    converted.converter_path = path;
    size_t before = s->length;
    s = write_res(s, converted, target_mime, target->extension,
                  target_profile.empty() ? nullptr : target_profile.c_str(),
                  converted_resolution.empty() ? nullptr : converted_resolution.c_str(), f, false, nullptr, nullptr);
    // write_res may have added nothing, so only a longer text counts. The flag later keeps
    // write_album_art from adding the embedded picture.
    if (s && s->length != before) *on_the_fly = true;
  }
  return s;
}

// The MIME type the feed pages and converters take an item's own file for.
const char *source_mime_of(const db_object *item) {
  // The stored type comes first, the extension is only a fallback, and null is returned when
  // neither tells. The lookup gets no request, so no client's special type can take part.
  const char *mime = db_object_get_prop(item, DB_PROP_MIME_TYPE);
  if (!mime) {
    const char *extension = db_object_get_prop(item, DB_PROP_QH_EXTENSION);
    if (extension) mime = HTTP_get_mime_type(nullptr, extension);
  }
  return mime;
}

// What an item offers as res elements, decided before any is written: the
// attributes every element shares, the item's own file, whether converted
// resources follow and which pictures are added at the end.
struct res_plan {
  res_context c;
  own_file own;
  std::string extension;  // own.extension points into it
  bool picture = false;
  bool music = false;
  bool online = false;
  // The own file is offered: written first, except a picture's, which
  // waits until the converted ones are known (a smaller picture takes a
  // target's place).
  bool own_offered = false;
  // Converted resources may be offered; they are when src.mime is known.
  bool converted = false;
  // Filled by plan_converted; stays all zero when no conversion is allowed.
  conversion_source src{};
  // After the converted ones: a held-back picture not yet written (unless
  // the client wants converted pictures only), an online picture's
  // thumbnail and the album-art picture inside the file.
  bool own_last = false;
  bool online_thumbnail = false;
  bool album_art = false;
  // Set for pictures only. For other items they stay 0, which also keeps album_art off.
  int thumb_offset = 0, thumb_length = 0, thumb_width = 0, thumb_height = 0;

  res_plan() = default;
  // own.extension points into this plan's extension, so a copy would hold a pointer into another
  // plan's string.
  res_plan(const res_plan &) = delete;
  res_plan &operator=(const res_plan &) = delete;
};

// The attributes every res element of the item shares: size, duration and
// subtitle file.
void plan_shared_attributes(res_plan &p, unsigned client) {
  res_context &c = p.c;
  const char *filter = c.filter;
  if (db_filter_contains(filter, "size") && get(c.item, DB_PROP_SIZE))
    c.size_attribute = "size=\"" + attr(get(c.item, DB_PROP_SIZE)) + "\" ";
  if (db_filter_contains(filter, "duration")) {
    const char *duration = known_duration(c.item);
    // Clients that insist on a duration get 99:59:59 for an unknown one, except for pictures. WMC
    // clients get a fraction added: "0:03:25" becomes "0:03:25.000", while "0:03:25.5" stays as it
    // is.
    if (upnp_client_db_needs_duration(client) && !p.picture && !duration)
      c.duration_attribute = "duration=\"99:59:59\" ";
    else if (duration && upnp_client_db_wmc_compliant(client) && !strchr(duration, '.'))
      c.duration_attribute = "duration=\"" + attr(duration) + ".000\" ";
    else if (duration)
      c.duration_attribute = "duration=\"" + attr(duration) + "\" ";
  }
  const char *subtitle = get(c.item, DB_PROP_SUBTITLE);
  if (subtitle && (db_filter_contains(filter, "subtitleFileType") || db_filter_contains(filter, "subtitleFileUri"))) {
    const char *dot = strrchr(subtitle, '.');
    // The type is the ending in capitals: film.sub gives SUB, and a name without a dot gives SRT.
    std::string type = dot ? dot + 1 : "srt";
    for (char &ch : type) ch = static_cast<char>(upnp_toupper(ch));
    c.subtitle_attributes = format(" qh:subtitleFileType=\"%s\" qh:subtitleFileUri=\"%s%s/O%s.srt\"",
                                   attr(type.c_str()).c_str(), c.request->base_URL, c.prefix, c.resource_id);
  }
}

// The item's own file: its MIME type (the client's own type for the
// extension first), the extension named by that type when none was given,
// its profile, resolution and flags.
void plan_own_file(res_plan &p, unsigned client, const char *extension_in) {
  const db_object *item = p.c.item;
  res_flags &f = p.own.flags;
  // By position: byte seek and streaming on, the rest off. The lines below adjust this for the
  // kind of item.
  f = res_flags{1, 0, 0, 1, 0};
  if (p.picture) f.streaming = 0, f.interactive = 1;
  // Comes after the line for pictures, so an online picture stays interactive but loses byte
  // seeking, and an online track has neither byte seeking nor streaming.
  if (p.online) f.byte_seek = 0, f.streaming = 0;
  f.time_seek = upnp_timeseek_is_supported(item);
  p.extension = extension_in ? extension_in : "";
  p.own.profile = get(item, DB_PROP_DLNA_PN);
  if (upnp_client_db_force_mp4_profile(client) && p.extension == "wav") p.own.profile = "WAV";
  p.own.resolution = get(item, DB_PROP_RESOLUTION);
  // Without an extension no request is passed either, so the stored type decides alone.
  p.own.mime = upnp_cds_res_mime_type(p.extension.empty() ? nullptr : p.c.request, item,
                                      p.extension.empty() ? nullptr : p.extension.c_str());
  // Finding an extension from the type keeps write_res from falling back to "bin", and gives
  // plan_converted something to look up.
  if (p.own.mime && p.extension.empty()) {
    const char *e = HTTP_get_extension_by_mime_type(p.own.mime);
    if (e) p.extension = e;
  }
  // Taken only after the last change to p.extension, because an assignment can move the text and
  // leave an older pointer dangling.
  p.own.extension = p.extension.empty() ? nullptr : p.extension.c_str();
  p.own_offered = p.own.mime && strcmp(p.own.mime, "not-supported") != 0;
}

// Converted resources: none for imported or protected items, and no
// converted pictures for clients that refuse them or for online ones.
void plan_converted(res_plan &p, unsigned client) {
  const db_object *item = p.c.item;
  p.converted = false;
  if (get(item, DB_PROP_IFOIMPORT_URI) || !p.c.import_attribute.empty() || get(item, DB_PROP_PROTECTION) ||
      (p.picture && (p.online || upnp_client_db_give_no_transcoded_pictures(client))))
    return;
  conversion_source &src = p.src;
  // Looked up without the request: the converters need the real format of the file, not the name a
  // particular client wants for it.
  src.mime = p.own.extension ? HTTP_get_mime_type(nullptr, p.own.extension) : nullptr;
  if (!src.mime) src.mime = get(item, DB_PROP_MIME_TYPE);
  // A missing resolution gives 0 for both sides.
  src.width = leading_number(p.own.resolution);
  src.height = number_after_x(p.own.resolution);
  src.thumb_width = p.thumb_width;
  src.thumb_height = p.thumb_height;
  src.thumb_offset = p.thumb_offset;
  src.thumb_length = p.thumb_length;
  src.bitrate = db_object_get_numprop(item, DB_PROP_BITRATE, 0);
  src.sample_rate = db_object_get_numprop(item, DB_PROP_SAMPLE_FREQUENCY, 44100);
  p.converted = true;
}

// The order of the steps counts. The kind and online flags must be set before the own file is
// planned, and plan_converted reads the import attribute, the thumbnail numbers and the own file's
// extension and resolution, so it comes after them all.
void plan_resources(res_plan &p, HTTP_request *request, db_object *item, int conversion, const char *resource_id,
                    const char *prefix, const char *filter, const char *extension_in, const char *import_attribute) {
  unsigned client = client_of(request);
  const char *cls = get(item, DB_PROP_UPNP_CLASS);
  // An item whose class names neither image nor audio is handled as video.
  p.picture = contains(cls, "image");
  p.music = contains(cls, "audio");
  p.online = db_is_http(item);
  p.c = res_context{request, item, filter, prefix, resource_id,
                    p.music ? "music" : p.picture ? "photo" : "video", conversion, {}, {}, {}, {}};
  p.c.import_attribute = import_attribute ? import_attribute : "";
  plan_shared_attributes(p, client);
  // Read for pictures only, where the numbers describe a smaller picture inside the same file.
  if (p.picture) {
    p.thumb_offset = db_object_get_numprop(item, DB_PROP_QH_ALBUM_ART_OFFSET, 0);
    p.thumb_length = db_object_get_numprop(item, DB_PROP_QH_ALBUM_ART_LENGTH, 0);
    const char *r = get(item, DB_PROP_QH_ALBUM_ART_RESOLUTION);
    p.thumb_width = leading_number(r);
    p.thumb_height = number_after_x(r);
  }
  plan_own_file(p, client, extension_in);
  plan_converted(p, client);
  bool converted_pictures = !upnp_client_db_give_no_transcoded_pictures(client);
  p.own_last = p.own_offered && p.picture && !upnp_client_db_give_only_transcoded_pictures(client);
  p.online_thumbnail = p.picture && p.online && converted_pictures && get(item, DB_PROP_THUMBNAIL);
  // All four numbers must be known: the first two say where the picture lies, the others are
  // written as its resolution.
  p.album_art = p.picture && converted_pictures && p.thumb_offset && p.thumb_length && p.thumb_width &&
                p.thumb_height && db_filter_contains(filter, "resolution");
}

// The thumbnail an online picture's feed names, served through the proxy.
upnp_string *write_online_thumbnail(upnp_string *s, const res_plan &p) {
  const res_context &c = p.c;
  std::string res_attribute;
  if (db_filter_contains(c.filter, "resolution") && get(c.item, DB_PROP_THUMBNAIL_RESOLUTION))
    res_attribute = "resolution=\"" + attr(get(c.item, DB_PROP_THUMBNAIL_RESOLUTION)) + "\" ";
  // The thumbnail is given the picture's own MIME type, or image/jpeg when that is unknown.
  std::string attributes =
      format(" %s protocolInfo=\"http-get:*:%s:*\" ", res_attribute.c_str(), p.own.mime ? p.own.mime : "image/jpeg");
  std::string url = format("%s%s/thumbnail/O%s.jpg", c.request->base_URL, c.prefix, c.resource_id);
  return database_add_tag(s, DB_PROP_RES, attributes.c_str(), url.c_str(), c.conversion);
}

// The album-art picture stored inside the picture's file.
upnp_string *write_album_art(upnp_string *s, const res_plan &p) {
  std::string attributes = format(" resolution=\"%dx%d\" protocolInfo=\"http-get:*:%s:*\" ", p.thumb_width,
                                  p.thumb_height, "image/jpeg");
  std::string url = format("%salbumart/O%s.jpg", p.c.request->base_URL, p.c.resource_id);
  return database_add_tag(s, DB_PROP_RES, attributes.c_str(), url.c_str(), p.c.conversion);
}

}  // namespace

// A name counts when it ends there: at the end of the filter, before a comma, an '@', a blank or
// control character or a byte outside ASCII. "album" is thus not found in "upnp:albumArtURI", but
// "res" is found in "res@size". What stands in front is not compared, so "date" finds "dc:date".
int db_filter_contains(const char *filter, const char *name) noexcept {
  if (!filter || !name || !*name) return 0;
  if (filter[0] == '*') return 1;
  size_t n = strlen(name);
  // A hit inside a longer name does not end the search: in "upnp:albumArtURI,upnp:album" the
  // second hit for "album" counts.
  for (const char *p = strstr(filter, name); p; p = strstr(p + 1, name)) {
    unsigned char next = static_cast<unsigned char>(p[n]);
    if (next == 0 || next < 0x21 || next >= 0x80 || next == ',' || next == '@') return 1;
  }
  return 0;
}

upnp_string *database_add_tag(upnp_string *s, int property_id, const char *attributes, const char *value,
                              int conversion) noexcept {
  bool has_value = value && *value;
  bool has_attributes = attributes && *attributes;
  // With neither value nor attributes no element is written, so callers can pass a missing
  // property without a test. Attributes alone do produce an empty element.
  if (!has_value && !has_attributes) return s;
  const char *name = db_property_to_upnp_string(property_id);
  if (!name) return s;
  // The string is created only when there is something to write, so a null s can come back as null
  // without an error.
  if (!s) s = upnp_string_create(nullptr, 256);
  if (!s) return nullptr;
  s = upnp_string_concat(s, "&lt;");
  s = upnp_string_concat(s, name);
  // The attributes go in as they stand. Values from the catalogue must have passed attr() before,
  // or a quote in them would end the attribute early.
  s = upnp_string_concat(s, attributes);
  s = upnp_string_concat(s, "&gt;");
  if (has_value && needs_no_escape(value)) {
    // Plain ASCII reads the same in either character set.
    bool ascii = true;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p && ascii; ++p) ascii = *p < 0x80;
    s = ascii ? upnp_string_concat(s, value) : upnp_string_concat_and_convert(s, value, conversion);
  } else if (has_value) {
    // If escaping fails the element stays empty, but it is still closed below.
    char *escaped = upnp_xml_escape(value);
    if (escaped) {
      s = upnp_string_concat_and_convert(s, escaped, conversion);
      upnp_free_impl(escaped);
    }
  }
  s = upnp_string_concat(s, "&lt;/");
  s = upnp_string_concat(s, name);
  return upnp_string_concat(s, "&gt;");
}

// An object without a protocol counts as not HTTP.
int db_is_http(const db_object *object) noexcept {
  const char *protocol = db_object_get_prop(object, DB_PROP_PROTOCOL);
  return protocol && strcmp(protocol, g_strSourceHttp) == 0;
}

upnp_string *upnp_database_coin_xml_object(upnp_string *s, db_object *object, const char *filter,
                                           HTTP_request *request) noexcept {
  if (!object || !request) return nullptr;
  // The writers turn these three into text without testing them. An object that lacks one is left
  // out and the string returned as it was, so a list can go on with the next.
  if (!get(object, DB_PROP_ID) || !get(object, DB_PROP_PARENT_ID) || !get(object, DB_PROP_UPNP_CLASS)) return s;
  if (!s) s = upnp_string_create(nullptr, 1024);
  if (!s) return nullptr;
  int conversion = upnp_client_db_no_utf(client_of(request)) ? 0 : 1;
  if (db_object_is_container(object)) return coin_container(s, object, filter, request, conversion);
  return coin_item(s, object, filter, request, conversion);
}

// The first answer wins: the client's own type for the extension, the stored type, then the table
// entry for the extension. The first step needs both a request and an extension. The result may be
// null.
const char *upnp_cds_res_mime_type(const HTTP_request *request, const db_object *item,
                                   const char *extension) noexcept {
  const char *mime = nullptr;
  if (extension && request) mime = upnp_client_db_needs_special_mime_type(client_of(request), extension);
  if (!mime) mime = db_object_get_prop(item, DB_PROP_MIME_TYPE);
  if (!mime && extension) mime = HTTP_get_mime_type(request, extension);
  return mime;
}

// Puts the elements out in a fixed order: own file unless it is a picture, converted copies, the
// held-back picture, an online thumbnail and the embedded picture. Needs an existing string, as a
// null s ends in null.
upnp_string *build_all_res_elements(HTTP_request *request, upnp_string *s, db_object *item, int conversion,
                                    const char *resource_id, const char *prefix, const char *filter,
                                    const char *extension_in, const char *import_attribute) noexcept {
  if (!item || !request) return nullptr;
  res_plan p;
  plan_resources(p, request, item, conversion, resource_id, prefix, filter, extension_in, import_attribute);
  if (p.own_offered) {
    if (!p.picture) s = write_own(s, p.c, p.own);
    if (!s) return nullptr;
  }
  bool written_original = false, on_the_fly = false;
  if (p.converted) {
    // A source whose type is unknown cannot be matched to a converter, so nothing is converted.
    if (p.src.mime)
      s = write_converted(s, p.c, p.src, p.picture, p.music, p.own, p.own_offered, &written_original, &on_the_fly);
    if (!s) return nullptr;
  }
  // write_converted may have put the picture in a target's place already; without this test it
  // would be listed twice.
  if (p.own_last && !written_original) s = write_picture_original(s, p.c, p.own);
  if (!s) return nullptr;
  if (p.online_thumbnail) s = write_online_thumbnail(s, p);
  // The embedded picture is offered only when no on-the-fly copy was written.
  if (p.album_art && !on_the_fly) s = write_album_art(s, p);
  return s;
}

void upnp_cds_background_fourth_field(const HTTP_request *request, const char *path, const char *mime,
                                      char *fourth_field, size_t fourth_field_size) noexcept {
  if (!fourth_field || fourth_field_size == 0) return;
  // Set first, so that the early return below leaves a usable "*" in the buffer.
  snprintf(fourth_field, fourth_field_size, "*");
  if (!request || !path) return;
  // Its URL names no DLNA parameters: the profile comes from the folder
  // the service wrote it to, and the flags from its kind, as for a copy
  // made on request.
  char *profile = upnp_varnel_get_dlna_profile(path);
  const bool image = upnp_starts_with(mime, "image/");
  char cache[UPNP_CDS_FOURTH_FIELD_SIZE];
  // Byte seeking is on, unlike for a copy made on request, because this one is a finished file of
  // known length. Images are marked interactive, everything else streaming.
  upnp_dlna_offered_fourth_field(request, profile, 1, 0, 1, image ? 0 : 1, image ? 1 : 0, 1, fourth_field,
                                 fourth_field_size, cache, sizeof cache);
  if (profile) upnp_free_impl(profile);
}

// Both buffers must hold UPNP_CDS_RES_TEXT_SIZE bytes, which the function cannot check. Both come
// back empty when the result is not to be offered, and write_converted relies on that.
void build_background_transcoded_res(const HTTP_request *request, const db_object *stored, const char *filter,
                                     char *attributes, char *url) noexcept {
  if (attributes) attributes[0] = '\0';
  if (url) url[0] = '\0';
  if (!request || !stored || !attributes || !url) return;
  const char *path = db_object_get_prop(stored, DB_PROP_RES);
  const char *root = upnp_ini_file_getString(UPNP_INI_VARNELDIR);
  const char *below = path && root && *root ? strstr(path, root) : nullptr;
  if (!below || !upnp_file_exists(path)) return;
  // Cuts the path down to what lies below the root: with root /srv/varnel, /srv/varnel/5/a.mp3
  // leaves /5/a.mp3, and the next line drops the slash to give 5/a.mp3.
  below += strlen(root);
  if (*below) ++below;
  const char *mime = db_object_get_prop(stored, DB_PROP_MIME_TYPE);
  std::string duration, size, resolution;
  if (db_filter_contains(filter, "duration") && known_duration(stored))
    duration = " duration=\"" + attr(known_duration(stored)) + "\"";
  int32_t bytes = db_object_get_numprop(stored, DB_PROP_SIZE, 0);
  if (db_filter_contains(filter, "size") && bytes > 0) size = format(" size=\"%d\"", bytes);
  if (db_filter_contains(filter, "resolution") && get(stored, DB_PROP_RESOLUTION))
    resolution = " resolution=\"" + attr(get(stored, DB_PROP_RESOLUTION)) + "\"";
  char fourth[UPNP_CDS_FOURTH_FIELD_SIZE];
  upnp_cds_background_fourth_field(request, path, mime, fourth, sizeof fourth);
  int n = snprintf(attributes, UPNP_CDS_RES_TEXT_SIZE, "%s%s %s %s %s protocolInfo=\"http-get:*:%s:%s\" ", "", "",
                   size.c_str(), duration.c_str(), resolution.c_str(), attr(mime ? mime : "*").c_str(), fourth);
  // Each folder name is encoded on its own, so that the path keeps its
  // slashes and reads back unchanged once the delivery decodes it.
  std::string relative = below;
  // Backslashes become slashes first, so that the loop below splits at them too.
  for (char &ch : relative)
    if (ch == '\\') ch = '/';
  std::string encoded;
  size_t start = 0;
  // The bound lets the last part through, which has no slash behind it; start is then one past the
  // size and the loop ends. "5/a.mp3" is encoded as "5" and "a.mp3", with the slash put back
  // between them.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    char *part = upnp_string_to_encoded_url(relative.substr(start, end - start).c_str(), 1);
    if (part) encoded += part;
    if (part) upnp_free_impl(part);
    if (end < relative.size()) encoded += '/';
    start = end + 1;
  }
  int m = snprintf(url, UPNP_CDS_RES_TEXT_SIZE, "%svarnel/%s", request->base_URL, encoded.c_str());
  // A cut text would leave an attribute open or name a file that is not
  // there: such a resource is not offered.
  const int room = static_cast<int>(UPNP_CDS_RES_TEXT_SIZE);
  // snprintf returns the length it wanted to write, so a value equal to the room already means
  // that the last character was cut.
  if (n < 0 || m < 0 || n >= room || m >= room) {
    attributes[0] = '\0';
    url[0] = '\0';
  }
}

// Takes the first target for which an address can be built; a null target_name accepts any. The
// reference's picture region is described by offset and length, and the source is always given as
// image/jpeg.
void now_build_albumart_scaled_URL(int64_t offset, int64_t length, const char *reference, const char *target_name,
                                   char *out, size_t size) noexcept {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!reference) return;
  for (const transcode_target *t = g_transcode_targets; t; t = t->next) {
    if (target_name && (!t->name || strcmp(t->name, target_name) != 0)) continue;
    if (!t->mime) continue;
    if (http_cgi_build_url(reference, 0, 0, t->width, t->height, offset, length, "image/jpeg", 0, t->mime,
                           t->dlna_profile, t->width, t->height, out, size) > 0)
      return;
  }
  // A failed attempt may have left text behind, and callers tell success by a text that is not
  // empty.
  out[0] = '\0';
}

// Finds one converted form for a feed: MP3 for audio, JPEG_MED for images and FLV for video.
// Success fills both buffers; otherwise both come back empty.
void build_rss_URL(const db_object *item, char *url, size_t url_size, char *extension,
                   size_t extension_size) noexcept {
  if (!url || url_size == 0 || !extension || extension_size == 0) return;
  url[0] = '\0';
  extension[0] = '\0';
  const char *id = item ? db_object_get_prop(item, DB_PROP_ID) : nullptr;
  const char *source = item ? source_mime_of(item) : nullptr;
  if (!id || !source) return;
  const char *cls = get(item, DB_PROP_UPNP_CLASS);
  const char *profile = nullptr, *ext = "";
  if (contains(cls, "audio"))
    profile = "MP3", ext = "mp3";
  else if (contains(cls, "image"))
    profile = "JPEG_MED", ext = "jpg";
  else if (contains(cls, "video"))
    profile = "FLV", ext = "flv";
  for (const transcode_target *t = g_transcode_targets; t; t = t->next) {
    if (!t->dlna_profile || !t->mime) continue;
    // For any other class profile is null, so the first target that can be built is taken, and the
    // extension stays empty.
    if (profile && strcmp(t->dlna_profile, profile) != 0) continue;
    // The source's size and bitrate are passed as 0, so only its type and the target shape this
    // address.
    if (http_cgi_build_url(id, 0, 0, 0, 0, 0, 0, source, 0, t->mime, t->dlna_profile, t->width, t->height, url,
                           url_size) > 0) {
      snprintf(extension, extension_size, "%s", ext);
      return;
    }
  }
  // Clears what a failed attempt may have left; extension is written on success only and is still
  // empty.
  url[0] = '\0';
}

