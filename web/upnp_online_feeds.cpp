/*
 * Keeps online feeds in the catalogue as objects under paths of the form folder/OSID<feed
 * id>/name. An import stores a feed's enciphered feed data object first and gets back its id,
 * which is then passed along with each item so that the item can lead back to the feed data. Each
 * import stamps what it stores with the current time, and removal goes by that stamp: objects of a
 * feed older than a given time are dropped. A feed that the import log no longer lists is emptied
 * the same way. The feed id is not read from a property but cut out of the path, so the path
 * layout and the id check belong together.
 */
#include "upnp_online_feeds.h"

#include <sched.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "http_digest.h"
#include "http_response.h"
#include "kvs_views.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_update.h"
#include "upnp_database_locations.h"
#include "upnp_error.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_online_keystore.h"
#include "upnp_run_state.h"

// Left is a type as a feed may spell it, right the one stored instead. The lookup ignores case and
// takes the first row that matches.
const upnp_online_mime_map mimetype_map[] = {
    {"audio/x-mpeg", "audio/mpeg"}, {"audio/x-mpegurl", "audio/mpeg"}, {"MP3", "audio/mpeg"},
    {"WMA", "audio/x-ms-wma"},      {"video/x-m4v", "video/mp4"},      {"video/MP4V-ES", "video/mp4"},
};
const size_t mimetype_map_count = std::size(mimetype_map);

namespace {

using text_ptr = std::unique_ptr<char, upnp_mem_deleter>;

const char k_marker[] = "OSID";
// The property the feed plugin puts its service name in; it has no table
// row and is stored in plain text.
constexpr int k_source_property = 140;
// Only this many bytes of a path are searched, so a marker or closing slash further on gives no
// feed id.
constexpr size_t k_res_shown = 1023;
// Also the length used when the log has no line break at all, because find then returns npos and
// the smaller value wins.
constexpr size_t k_log_first_line = 1024;

// Releases its object at the end of the scope, which covers the early returns. Assigning to o does
// not release the previous object, and a copy of the holder would release the same object twice.
struct object_holder {
  db_object *o = nullptr;
  ~object_holder() { db_object_release(o); }
};

// The online location's folder, or "" when it has none.
std::string online_folder() {
  text_ptr folder(upnp_database_location_get_location(UPNP_LOCATION_ONLINE));
  return folder ? folder.get() : "";
}

// Seconds since 1970 as decimal text, the unit in which the removal compares modification times. A
// 64-bit value needs at most 20 characters and the terminator, so 24 suffice.
std::string now_text() {
  char text[24];
  snprintf(text, sizeof text, "%ld", static_cast<long>(time(nullptr)));
  return text;
}

// The object that comes back must replace the caller's pointer. A null object is accepted and
// starts a new one, as the enciphering of a single value does; when the copy cannot be had, the
// object stays as it was.
db_object *set_copy(db_object *object, int id, const char *value) {
  char *copy = upnp_strdup_impl(value);
  return copy ? db_object_set_prop(object, id, copy, 0) : object;
}

// The feed id of a path "<folder>/OSID<id>/...", or "".
std::string feed_id_of_path(const char *res) {
  // For "/media/OSID42/feedData" the search stops at "OSID", at moves on to the "4", and the next
  // slash ends the id, giving "42". A path without that slash gives "".
  if (!res) return "";
  std::string shown(res, strnlen(res, k_res_shown));
  size_t at = shown.find(k_marker);
  if (at == std::string::npos) return "";
  at += sizeof k_marker - 1;
  size_t slash = shown.find('/', at);
  return slash == std::string::npos ? "" : shown.substr(at, slash - at);
}

bool refused(const char *feed_id) {
  if (upnp_online_service_feed_id_is_valid(feed_id)) return false;
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: refusing online feed with an unusable feed id");
  return true;
}

// Removes the items of the feed older than time; the walk stops when the
// server stops. Items are read once, in the order of the location walk.
void remove_older_items(const std::string &feed_id, int64_t time) {
  dbx_item_find_context *context = nullptr;
  // Paths are collected as copies, since each item is released at the end of its round, and are
  // removed only after the walk's context is released, so the walk never runs over a catalogue
  // this function is changing.
  std::vector<std::string> doomed;
  for (db_object *item = upnp_database_item_find_first_by_location(UPNP_LOCATION_ONLINE, &context); item;
       item = upnp_database_item_find_next_by_location(&context)) {
    object_holder h{item};
    if (g_file_server_running.load() != 1) break;
    const char *res = db_object_get_prop(item, DB_PROP_RES);
    if (!res || feed_id_of_path(res) != feed_id) continue;
    // The comparison is strict: with time 1000 an item stamped 999 goes and one stamped 1000
    // stays. An item without a stamp counts as 0. The feed data object lies under the same feed id
    // and is judged alike.
    if (db_object_get_numprop(item, DB_PROP_QH_MODIFICATION_TIME, 0) < time) doomed.push_back(res);
    sched_yield();
  }
  upnp_database_item_find_by_location_release(&context);
  for (const std::string &path : doomed) {
    if (g_file_server_running.load() != 1) break;
    upnp_database_action_remove(path.c_str());
  }
}

}  // namespace

// ---- queries ----

int upnp_online_service_feed_id_is_valid(const char *id) noexcept {
  // The id becomes one folder name in the path and is read back up to the next slash, so a slash
  // would cut it short and ".." could lead out of the folder.
  if (!id || !*id || strlen(id) > UPNP_ONLINE_FEED_ID_MAX || strchr(id, '/') || strstr(id, "..")) return 0;
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and UTF-8
  // ids would be refused. A line break is refused too, which keeps an id on one line of the log.
  for (const char *p = id; *p; ++p)
    if (static_cast<unsigned char>(*p) < ' ') return 0;
  return 1;
}

const char *upnp_online_service_normalize_mime_type(const char *type) noexcept {
  if (!type) return nullptr;
  // The result is either text of the table or the caller's own pointer, so it must not be freed
  // and lives no longer than the argument.
  for (const upnp_online_mime_map &row : mimetype_map)
    if (strcasecmp(type, row.from) == 0) return row.to;
  return type;
}

int upnp_online_service_log_lists_feed(const char *log_text, const char *id, int *temporarily_unavailable) noexcept {
  if (temporarily_unavailable) *temporarily_unavailable = 0;
  if (!log_text || !id) return 0;
  // The log names a feed as "+id" or "-id" on a line of its own, the minus meaning temporarily
  // unavailable. Plus is tried first, so a feed listed both ways counts as available.
  for (char mark : {'+', '-'}) {
    std::string line = std::string(1, mark) + id + "\n";
    for (const char *at = strstr(log_text, line.c_str()); at; at = strstr(at + 1, line.c_str())) {
      // A hit must start a line. Looking for "+42", the line "+a+42" contains the text but is
      // passed over. The line break at the end of the pattern likewise keeps "+421" from matching,
      // and a last line without one is not found.
      if (at != log_text && at[-1] != '\n') continue;
      if (mark == '-' && temporarily_unavailable) *temporarily_unavailable = 1;
      return 1;
    }
  }
  return 0;
}

db_object *upnp_online_service_get_feed_data(const db_object *item) noexcept {
  const char *feed_data_id = db_object_get_prop(item, DB_PROP_QH_ONLINE_FEED_DATA);
  if (!feed_data_id) return nullptr;
  // Record 0 means the id names no record, and the lookup is then skipped.
  uint32_t record = views_id_to_record(feed_data_id);
  object_holder stored{record ? upnp_database_item_get_by_record(static_cast<int32_t>(record)) : nullptr};
  if (!stored.o) return nullptr;
  return upnp_online_decrypt_object(stored.o, db_object_get_prop(item, DB_PROP_QH_ONLINE_SERVICE_ID));
}

// ---- changes ----

char *upnp_online_service_create_or_update_feed_data(db_object *header, const char *feed_id) noexcept {
  // The header is taken over from here on and released on every way out, failures included. The
  // enciphered object is a separate one, handed on to the database call.
  object_holder plain{header};
  if (!feed_id || !header) return nullptr;
  std::string folder = online_folder();
  if (folder.empty() || refused(feed_id)) return nullptr;
  // The name is fixed, so a feed has one feed data object and a later import writes to the same
  // path.
  std::string path = folder + '/' + k_marker + feed_id + '/' + "feedData";
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: setting res elem to %s", path.c_str());
  plain.o = set_copy(plain.o, DB_PROP_RES, path.c_str());
  plain.o = set_copy(plain.o, DB_PROP_PROTOCOL, "h");
  plain.o = set_copy(plain.o, DB_PROP_UPNP_CLASS, g_strClassFeedData);
  plain.o = set_copy(plain.o, DB_PROP_QH_MODIFICATION_TIME, now_text().c_str());
  db_object *enciphered = upnp_online_service_encrypt_object(plain.o, feed_id);
  if (!enciphered) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO,
             "LOG_DB:IMPORT: encrypted object is NULL? Maybe the encryption failed, nothing will be added.");
    return nullptr;
  }
  if (db_createobject_add_to_db_persistent(enciphered, path.c_str()) == 0) {
    // The write goes through a queue; without the flush the lookup by path could miss the object
    // just added and no id would be returned.
    dbx_queue_flush();
    object_holder stored{upnp_database_item_get_by_path(path.c_str())};
    const char *id = db_object_get_prop(stored.o, DB_PROP_ID);
    if (id) return upnp_strdup_impl(id);
  }
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: failed to create feed data file");
  return nullptr;
}

int upnp_online_service_add_or_update_online_object(db_object *item, db_object *extra, const char *feed_id,
                                                    const char *feed_data_id) noexcept {
  // Both objects are taken over, whatever the result.
  object_holder owned{item}, second{extra};
  if (!feed_id || !item || !feed_data_id) return 0;
  std::string folder = online_folder();
  if (folder.empty() || refused(feed_id)) return 0;
  owned.o = set_copy(owned.o, DB_PROP_QH_ONLINE_FEED_DATA, feed_data_id);
  const char *source = db_object_get_prop(owned.o, DB_PROP_RES_ONLINE);
  if (!source) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: ignoring online item without source url");
    return 0;
  }
  // The name is the digest of the source URL, so the same URL updates its item. A changed URL
  // gives a new path, and the item under the old one keeps its old stamp until the removal by time
  // takes it.
  text_ptr digest(get_md5_digest_string(source));
  if (!digest) return 0;
  std::string path = folder + '/' + k_marker + feed_id + '/' + digest.get();
  owned.o = set_copy(owned.o, DB_PROP_RES, path.c_str());
  owned.o = set_copy(owned.o, DB_PROP_QH_MODIFICATION_TIME, now_text().c_str());
  if (!db_object_prop_exists(owned.o, DB_PROP_QH_EXTENSION)) {
    const char *mime = upnp_online_service_normalize_mime_type(db_object_get_prop(owned.o, DB_PROP_MIME_TYPE));
    if (mime) {
      // The type may be text owned by the object, which setting properties can replace, so a copy
      // is kept for the calls below.
      std::string stored_mime = mime;
      const char *extension = HTTP_get_extension_by_mime_type(stored_mime.c_str());
      if (extension) owned.o = set_copy(owned.o, DB_PROP_QH_EXTENSION, extension);
      else UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: can't map extention for mimetype %s\n", stored_mime.c_str());
      owned.o = set_copy(owned.o, DB_PROP_MIME_TYPE, stored_mime.c_str());
    }
  }
  db_object *handed = owned.o;
  // The database call takes the object over, also when it fails; the holder must let go first or
  // it would be released twice.
  owned.o = nullptr;
  if (db_createobject_add_to_db_persistent(handed, path.c_str()) != 0) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: failed to add or update online");
    return 0;
  }
  return 1;
}

void upnp_online_service_remove_not_updated_online_objects(const char *feed_id, int64_t time) noexcept {
  if (!upnp_online_service_feed_id_is_valid(feed_id) || online_folder().empty()) return;
  remove_older_items(feed_id, time);
}

void upnp_online_service_clean_online_feeds(const char *log_path) noexcept {
  if (!log_path || online_folder().empty()) return;
  upnp_file_info info;
  // A log that cannot be found or opened ends the cleaning here. Going on with an empty text would
  // make every feed look unlisted and remove it.
  if (upnp_file_stat(log_path, &info) != 0) return;
  upnp_file *file = upnp_file_open_read(log_path);
  if (!file) return;
  std::string text;
  char buffer[4096];
  for (int32_t n; (n = upnp_file_read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  upnp_file_close(file);
  std::string first = text.substr(0, std::min(text.find('\n'), k_log_first_line));
  std::string source;
  size_t tag = first.find("source:");
  bool has_source = tag != std::string::npos;
  // Skips the seven characters of "source:", so "source:radio" leaves "radio".
  if (has_source) source = first.substr(tag + 7);
  // Taken once before any removal, so objects an import stores from this second on are kept.
  int64_t now = static_cast<int64_t>(::time(nullptr));

  // The feed data objects of the location, read once.
  std::vector<std::string> feeds;
  dbx_item_find_context *context = nullptr;
  for (db_object *item = upnp_database_item_find_first_by_location(UPNP_LOCATION_ONLINE, &context); item;
       item = upnp_database_item_find_next_by_location(&context)) {
    object_holder h{item};
    if (g_file_server_running.load() != 1) break;
    const char *type = db_object_get_prop(item, DB_PROP_UPNP_CLASS);
    if (!type || strcmp(type, g_strClassFeedData) != 0) continue;
    const char *owner = db_object_get_prop(item, k_source_property);
    // A log that names a source speaks only for feeds whose service name contains it; feeds of
    // other services are left alone. A feed without a service name, or a log without a source, is
    // not filtered.
    if (owner && has_source && !strstr(owner, source.c_str())) continue;
    std::string id = feed_id_of_path(db_object_get_prop(item, DB_PROP_RES));
    if (!id.empty()) feeds.push_back(id);
  }
  upnp_database_item_find_by_location_release(&context);
  for (const std::string &id : feeds) {
    int unavailable = 0;
    if (upnp_online_service_log_lists_feed(text.c_str(), id.c_str(), &unavailable)) {
      if (unavailable)
        UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: keeping temprarily unavailable online feed id=%s", id.c_str());
      continue;
    }
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: removing no longer available online feed id=%s", id.c_str());
    remove_older_items(id, now);
  }
}

int upnp_online_service_update_feed_data(const char *object_id, const char *feed_id, const char *property_name,
                                         const char *current_value, const char *new_value, int client) noexcept {
  int id = db_upnp_string_to_property(property_name);
  // The encryption works on whole objects, so the value is wrapped in one with just this property
  // and read back from the result. It does not take over its argument, which is released here.
  auto encipher = [&](const char *value) -> std::string {
    db_object *one = set_copy(nullptr, id, value);
    object_holder enciphered{upnp_online_service_encrypt_object(one, feed_id)};
    db_object_release(one);
    const char *text = db_object_get_prop(enciphered.o, id);
    return text ? text : value;
  };
  std::string current = current_value ? encipher(current_value) : "", fresh = new_value ? encipher(new_value) : "";
  // The strings cannot tell null from empty, so null is restored here: a null current value means
  // no comparison.
  const char *current_text = current_value ? current.c_str() : nullptr;
  const char *new_text = new_value ? fresh.c_str() : nullptr;
  // A feed data object has no title, which the views refuse to take: its
  // change is written the way the import stored it, by its path.
  uint32_t record = object_id ? views_id_to_record(object_id) : 0;
  object_holder stored{record ? upnp_database_item_get_by_record(static_cast<int32_t>(record)) : nullptr};
  const char *type = db_object_get_prop(stored.o, DB_PROP_UPNP_CLASS);
  if (!stored.o || !type || strcmp(type, g_strClassFeedData) != 0)
    return db_update_object(object_id, property_name, current_text, new_text, client);
  if (!id || !db_object_get_updateable_prop(property_name))
    return db_update_object(object_id, property_name, current_text, new_text, client);
  const char *old = db_object_get_prop(stored.o, id);
  // Both sides are enciphered text. A differing stored value means the caller worked from an
  // outdated one, and nothing is written; a property not stored yet passes.
  if (current_text && old && strcmp(old, current_text) != 0) return UPNP_ERROR_NO_CONTENTS;
  std::string res = db_object_get_prop(stored.o, DB_PROP_RES) ? db_object_get_prop(stored.o, DB_PROP_RES) : "";
  if (res.empty()) return UPNP_ERROR_ACTION_FAILED;
  db_object *change = db_object_copy(stored.o);
  // A null or empty new value removes the property instead of storing an empty one.
  change = new_text && *new_text ? set_copy(change, id, new_text) : db_object_remove_prop_marked(change, id);
  change = db_object_remove_prop(change, DB_PROP_ID);
  if (db_createobject_add_to_db_persistent(change, res.c_str()) != 0) return UPNP_ERROR_ACTION_FAILED;
  dbx_queue_flush();
  return 0;
}
