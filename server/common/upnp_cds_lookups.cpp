/*
 * Answers questions about a catalogue object by its id: file, duration, MIME type, subtitle, IFO
 * address, album art, orientation, resolution and feed advertisement. The db_lookup functions pass
 * a question to an installed hook, or else to the matching db_get function, which reads the item,
 * copies out what is asked and releases the item. Returned strings are copies that the caller must
 * free. The hook tables and the album-art check are plain globals read without a lock, so they
 * have to be installed before threads start using them.
 */
#include "upnp_cds_lookups.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db_object.h"
#include "dbx_item.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_date.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

// The folder-image check of the picture reader, which sits above this
// module; none until the program installs it.
db_albumart_file_check g_albumart_file_check = nullptr;

// Shortens the caller's own buffer: "12/large.jpg" becomes "12". Functions that use it therefore
// need a writable id.
void cut_at_slash(char *id) {
  if (!id) return;
  if (char *slash = strchr(id, '/')) *slash = '\0';
}

// Null when the id maps to record 0. Otherwise the caller owns the returned object and must
// release it.
db_object *item_from_database(const char *id) {
  unsigned record = views_id_to_record(id);
  return record ? upnp_database_item_get_by_record(static_cast<int32_t>(record)) : nullptr;
}

// Like item_from_database, but reads the object from the views; the two sources are not
// interchangeable for the callers below.
db_object *item_from_views(const char *id) {
  unsigned record = views_id_to_record(id);
  return record ? upnp_database_views_get_object_by_index(static_cast<int>(record)) : nullptr;
}

// Gives the caller a string that outlives the item it was read from; a missing property stays
// null.
char *copy(const char *text) { return text ? upnp_strdup_impl(text) : nullptr; }

}  // namespace

void db_set_albumart_file_check(db_albumart_file_check check) noexcept { g_albumart_file_check = check; }

// ---- the one table of lookups ----

namespace {

// Copied at install, before the servers run; read without a lock.
db_lookup_hooks g_lookups = {};

}  // namespace

// Copies the table, so the caller's struct need not live on. Null empties it, which brings the
// built-in lookups back.
void db_set_lookup_hooks(const db_lookup_hooks *hooks) noexcept { g_lookups = hooks ? *hooks : db_lookup_hooks{}; }

// Returns false when a hook gave the answer and true when the built-in lookup did. The result does
// not tell whether the object was found; that shows in path.
bool db_lookup_file(char *id, char **path, int64_t *duration, char **mime, int32_t *wav_header_length) noexcept {
  if (g_lookups.filename_duration_wav_header_length) {
    g_lookups.filename_duration_wav_header_length(id, path, duration, mime, wav_header_length);
    return false;
  }
  db_get_filename_duration_wav_header_length(id, path, duration, mime, wav_header_length);
  return true;
}

bool db_lookup_subtitle(char *id, char **subtitle_path) noexcept {
  if (g_lookups.subtitle_file) {
    g_lookups.subtitle_file(id, subtitle_path);
    return false;
  }
  db_get_subtitle_file(id, subtitle_path);
  return true;
}

void db_lookup_ifo_uri(char *id, const HTTP_request *request, char **url) noexcept {
  if (g_lookups.ifo_uri_for_object)
    g_lookups.ifo_uri_for_object(id, request, url);
  else
    db_get_ifo_uri_for_object(id, request, url);
}

// The return value has the same meaning as in db_lookup_file: which side answered, not whether
// there is a picture.
bool db_lookup_albumart(char *id, char **path, int64_t *offset, int64_t *length) noexcept {
  if (g_lookups.filename_and_albumart) {
    g_lookups.filename_and_albumart(id, path, offset, length);
    return false;
  }
  db_get_filename_and_albumart(id, path, offset, length);
  return true;
}

void db_lookup_orientation(const char *id, int32_t *orientation) noexcept {
  if (g_lookups.orientation)
    g_lookups.orientation(id, orientation);
  else
    db_get_orientation(id, orientation);
}

void db_lookup_resolution(const char *id, char **resolution) noexcept {
  if (g_lookups.resolution)
    g_lookups.resolution(id, resolution);
  else
    db_get_resolution(id, resolution);
}

void db_lookup_ifo_uri_for_object(const char *object_id, HTTP_request *request, char **uri) noexcept {
  if (!uri) return;
  *uri = nullptr;
  if (!object_id) return;
  // The lookup may cut the id at a slash, so it gets a local copy and the caller's constant text
  // stays untouched. A longer id is cut to HTTP_URL_SIZE - 1 characters.
  char id[HTTP_URL_SIZE];
  snprintf(id, sizeof id, "%s", object_id);
  db_lookup_ifo_uri(id, request, uri);
}

// path and duration are required, mime and wav_header_length may be null. The outputs are cleared
// first, so a missing object shows as a null path. A file ending in ".spts" gets the duration -1
// instead of a converted time.
void db_get_filename_duration_wav_header_length(char *id, char **path, int64_t *duration, char **mime,
                                                int32_t *wav_header_length) noexcept {
  if (!path || !duration) return;
  *path = nullptr;
  *duration = 0;
  if (mime) *mime = nullptr;
  if (wav_header_length) *wav_header_length = 0;
  if (!id) return;
  cut_at_slash(id);
  db_object *item = item_from_database(id);
  if (!item) return;
  // This text belongs to the item, so it must not be used after the release below; path gets its
  // own copy.
  const char *file = db_object_get_prop(item, DB_PROP_RES);
  *path = copy(file);
  *duration = upnp_ends_with(file, ".spts") ? -1 : upnp_convert_time_to_long(db_object_get_prop(item, DB_PROP_DURATION));
  if (mime) *mime = copy(db_object_get_prop(item, DB_PROP_MIME_TYPE));
  // 44 is handed in as the fallback for an item that carries no header size.
  if (wav_header_length) *wav_header_length = db_object_get_numprop(item, DB_PROP_QH_WAV_HEADER_SIZE, 44);
  db_object_release(item);
}

void db_get_filename_and_duration(char *id, char **path, int64_t *duration, char **mime) noexcept {
  db_get_filename_duration_wav_header_length(id, path, duration, mime, nullptr);
}

void db_get_subtitle_file(char *id, char **subtitle_path) noexcept {
  if (!subtitle_path) return;
  *subtitle_path = nullptr;
  if (!id) return;
  cut_at_slash(id);
  db_object *item = item_from_views(id);
  if (!item) return;
  // Looked for after the cut, so "12.ifo/x" counts as "12.ifo" and selects the IFO file, while
  // "12.srt" selects the subtitle. The comparison is case-sensitive.
  const char *dot = strrchr(id, '.');
  bool ifo = dot && strcmp(dot, ".ifo") == 0;
  *subtitle_path = copy(db_object_get_prop(item, ifo ? DB_PROP_IFO : DB_PROP_SUBTITLE));
  db_object_release(item);
}

// The answer is built from the URL of the current request, not from the stored IFO path; that
// property only decides whether there is an answer at all.
void db_get_ifo_uri_for_object(char *id, const HTTP_request *request, char **url) noexcept {
  if (!url) return;
  *url = nullptr;
  if (!id || !request) return;
  cut_at_slash(id);
  UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG, "LOG_DB:searching for IFO file for object %s", id);
  db_object *item = item_from_views(id);
  if (item && db_object_get_prop(item, DB_PROP_IFO)) {
    // A leading slash is dropped before joining: "/a/b.mpg" adds "a/b.mpg.ifo" to base_URL.
    const char *path = request->URL[0] == '/' ? request->URL + 1 : request->URL;
    std::string text = std::string(request->base_URL) + path + ".ifo";
    *url = copy(text.c_str());
    UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG, "LOG_DB:found matching IFO file %s", text.c_str());
  } else {
    UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG, "LOG_DB:no IFO file found");
  }
  db_object_release(item);
}

// Unlike its neighbours it leaves the output alone when the object is not found, so the caller has
// to set a default first. The id is not cut at a slash here, nor in db_get_resolution.
void db_get_orientation(const char *id, int32_t *orientation) noexcept {
  if (!id || !orientation) return;
  db_object *item = item_from_views(id);
  if (!item) return;
  *orientation = db_object_get_numprop(item, DB_PROP_QH_ORIENTATION, 1);
  db_object_release(item);
}

void db_get_resolution(const char *id, char **resolution) noexcept {
  if (!resolution) return;
  *resolution = nullptr;
  if (!id) return;
  db_object *item = item_from_views(id);
  if (!item) return;
  *resolution = copy(db_object_get_prop(item, DB_PROP_RESOLUTION));
  db_object_release(item);
}

void db_get_filename_and_albumart(char *id, char **path, int64_t *offset, int64_t *length) noexcept {
  if (path) *path = nullptr;
  if (offset) *offset = 0;
  if (length) *length = 0;
  if (!id || !path) return;
  cut_at_slash(id);
  db_object *item = item_from_database(id);
  if (!item) return;
  *path = copy(db_object_get_prop(item, DB_PROP_RES));
  int32_t art_offset = db_object_get_numprop(item, DB_PROP_QH_ALBUM_ART_OFFSET, 0);
  int32_t art_length = db_object_get_numprop(item, DB_PROP_QH_ALBUM_ART_LENGTH, 0);
  db_object_release(item);
  // The check gets the addresses of all three values and may change them, which is why offset and
  // length are handed out after it. The path is a copy, so the item can be released before.
  if (*path && g_albumart_file_check) g_albumart_file_check(path, &art_offset, &art_length);
  if (offset) *offset = art_offset;
  if (length) *length = art_length;
}

namespace {

db_online_feed_hooks g_feed_hooks = {};

}  // namespace

void db_set_online_feed_hooks(const db_online_feed_hooks *hooks) noexcept {
  g_feed_hooks = hooks ? *hooks : db_online_feed_hooks{};
}

// The caller must release the returned feed object. Null stands for no item, no hook or no feed.
db_object *db_online_feed_of(const db_object *item) noexcept {
  return item && g_feed_hooks.get_feed_data ? g_feed_hooks.get_feed_data(item) : nullptr;
}

// Returns 1 with the address and frequency when the feed has an advertisement. frequency and
// play_counter also carry values in, used where the feed stores none. Each call that finds a feed
// raises the access count, even when it then returns 0.
int db_get_update_online_advertisement_data(const db_object *item, int client, char **ad_url, int32_t *frequency,
                                            int64_t *play_counter) noexcept {
  if (!item || !ad_url || !frequency || !play_counter) return 0;
  *ad_url = nullptr;
  db_object *feed = db_online_feed_of(item);
  if (!feed) return 0;
  *ad_url = copy(db_object_get_prop(feed, DB_PROP_QH_ONLINE_SERVICE_AD_URL));
  if (db_object_prop_exists(feed, DB_PROP_QH_ONLINE_AD_FREQUENCY))
    *frequency = db_object_get_numprop(feed, DB_PROP_QH_ONLINE_AD_FREQUENCY, *frequency);
  const char *stored = db_object_get_prop(feed, DB_PROP_QH_ONLINE_SERVICE_ACCESS_COUNT);
  // A stored "41" gives 42, which goes both to the caller and back into the feed. Without a stored
  // count the caller's own counter is the start.
  int64_t count = stored ? strtoll(stored, nullptr, 10) : *play_counter;
  *play_counter = count + 1;
  char text[24];
  snprintf(text, sizeof text, "%lld", static_cast<long long>(*play_counter));
  // The old text in stored still belongs to the feed, so the feed is released after this call. A
  // failed update is logged and does not change the result.
  if (g_feed_hooks.update_feed_data &&
      g_feed_hooks.update_feed_data(db_object_get_prop(feed, DB_PROP_ID),
                                    db_object_get_prop(feed, DB_PROP_QH_ONLINE_SERVICE_ID),
                                    "qh:onlineServiceAccessCount", stored, text, client) != 0)
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:the access count %s of a feed could not be stored", text);
  db_object_release(feed);
  if (*ad_url && *frequency >= 0) return 1;
  // There was an address but the frequency is negative, so the copy is freed here and the caller
  // gets nothing to free.
  if (*ad_url) upnp_free_impl(*ad_url);
  *ad_url = nullptr;
  *frequency = 0;
  return 0;
}
