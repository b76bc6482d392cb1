#pragma once

// Online feed items in the catalogue: what the database-directory import
// does with the feed plugin's import files and logs. A feed's header
// becomes its feed data object (enciphered under the feed id), each item
// record an online item under the virtual path
// "<online location>/OSID<feed id>/<MD5 of resOnline>", items an import no
// longer delivers are removed, and so are the feeds an import log no longer
// lists. Nothing here opens, creates or deletes a file at those paths: they
// only name catalogue entries.
//
// The import and the clean-up run on the scanner thread; the feed data
// reads and updates run on connection threads, through the database
// adapter's lock. The media server installs these functions into
// upnp_cds_import_hooks and db_online_feed_hooks at start.

#include <cstddef>
#include <cstdint>

struct db_object;

// Longest feed id stored; the walks read the id of a path whole, between
// "OSID" and the next "/".
constexpr size_t UPNP_ONLINE_FEED_ID_MAX = 63;

// One row of the MIME normalisation of online items.
struct upnp_online_mime_map {
  const char *from;  // compared without regard to case
  const char *to;
};
extern const upnp_online_mime_map mimetype_map[];
extern const size_t mimetype_map_count;

// ---- Queries ----

// 1 when id can name a feed: not empty, at most UPNP_ONLINE_FEED_ID_MAX
// characters, no '/', no control character and no "..".
int upnp_online_service_feed_id_is_valid(const char *id) noexcept;

// The stored MIME type for a record's type: the table's, else type itself
// (constant or type; null for null).
const char *upnp_online_service_normalize_mime_type(const char *type) noexcept;

// A new deciphered copy of the feed data object of an online item (its
// "qh:onlineFeedData"), or null. The caller releases it.
[[nodiscard]] db_object *upnp_online_service_get_feed_data(const db_object *item) noexcept;

// ---- Changes ----

// Stores the feed data object of a feed (header consumed). Returns its
// object id as a new text (accounting allocator), or null: no feed id, a
// refused one, no online location path, or the store failed.
[[nodiscard]] char *upnp_online_service_create_or_update_feed_data(db_object *header, const char *feed_id) noexcept;

// Stores one online item of a feed (item and extra consumed; extra may be
// null). 1 when stored, else 0.
int upnp_online_service_add_or_update_online_object(db_object *item, db_object *extra, const char *feed_id,
                                                    const char *feed_data_id) noexcept;

// Removes every item of the feed (its feed data object included) whose
// modification time is older than time.
void upnp_online_service_remove_not_updated_online_objects(const char *feed_id, int64_t time) noexcept;

// Removes the items of every feed of the import log's source that the log
// does not list with "+" or "-".
void upnp_online_service_clean_online_feeds(const char *log_path) noexcept;

// Sets the feed data property named property_name of the feed data object
// object_id from current_value to new_value, both enciphered under the
// feed id; the result code of db_update_object.
int upnp_online_service_update_feed_data(const char *object_id, const char *feed_id, const char *property_name,
                                         const char *current_value, const char *new_value, int client) noexcept;

// The feed ids an import log keeps: 1 when the log text lists id with "+"
// or "-" (a whole line), else 0. *temporarily_unavailable is set for "-".
int upnp_online_service_log_lists_feed(const char *log_text, const char *id, int *temporarily_unavailable) noexcept;
