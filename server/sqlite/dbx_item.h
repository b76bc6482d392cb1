#pragma once

// The Item table: one row per media item, keyed by its file path and
// numbered by item_id, the item's record number. A row reads as two
// objects: the item object (the scanned metadata: the paired columns and
// the metadata column) and the user's own object (the usermetadata column).
// Objects handed out belong to the caller, who releases them.
//
// Results are 0, 2 bad argument, 8 no memory, 14 failed statement.

#include <cstdint>

#include "dbx_adapter.h"

struct db_object;

// Items a walk reads ahead under one read transaction.
constexpr int32_t DBX_ITEM_WALK_AHEAD = 32;

// A walk over the items of a location: the item ids taken at its start and
// the position in them; the number of items to read at a time, the items
// read ahead of the caller (owned by the walk until handed out) and the
// position of each.
struct dbx_item_find_context {
  Set ids;
  int32_t cursor;
  int32_t read_ahead;
  db_object *ahead[DBX_ITEM_WALK_AHEAD];
  int32_t ahead_cursor[DBX_ITEM_WALK_AHEAD];
  int32_t ahead_count;
  int32_t ahead_at;
  // When set, the records for which it is true are stepped over unread.
  bool (*skip)(uint32_t record);
};

// Creates the Item table and its index by location; 0 or 14. Called by
// dbx_modules_init with the lock held.
[[nodiscard]] int dbx_item_init() noexcept;

// ---- Rows and objects ----

// Reads an Item row (all columns in table order) into a new item object
// and, when user is given, the user's object (null when the user set
// nothing). Paired columns stand in front of the metadata properties; the
// record number is property "id". 14 for a row of another shape.
int dbx_item_extract(const Row *row, db_object **object, db_object **user) noexcept;

// Returns a new Row of the Item table's columns for the objects: paired
// columns from the item object's getter (class fallbacks included, a
// property marked deleted gives none), every other property in the
// metadata column, the user's object in usermetadata. An empty slot leaves
// its column as it is. Null for a null object or no memory.
[[nodiscard]] Row *dbx_item_fill(const db_object *object, const db_object *user) noexcept;

// ---- Adding and deleting ----

// Inserts a row holding only the path and stores its record number. A path
// already stored (letter case ignored) gives 14.
int upnp_database_item_add_empty(const char *path, int32_t *record) noexcept;

// Deletes the item of the path with the time-seek table and the keyword
// rows stored for it.
int upnp_database_item_delete_by_path(const char *path) noexcept;

// Deletes every item of a location with their time-seek tables and
// keyword rows.
void upnp_database_item_delete_by_location(int32_t location) noexcept;

// ---- Reading ----

// Reads the row of a record into new objects (user only when asked for).
// 14 when the statement fails or there is no such row.
int upnp_database_item_get_by_record2(int32_t record, db_object **object, db_object **user) noexcept;

// The item object of a record, or null.
[[nodiscard]] db_object *upnp_database_item_get_by_record(int32_t record) noexcept;

// Reads the row of a path. No row gives 0 with both objects null; a failed
// statement gives 14, also with both null.
int upnp_database_item_get_by_path2(const char *path, db_object **object, db_object **user) noexcept;

// The item object of a path, or null.
[[nodiscard]] db_object *upnp_database_item_get_by_path(const char *path) noexcept;

// Reads of the row of a path only the record, the modification time and
// the size, each as the whole object would carry it: what a walk needs to
// tell that a file is unchanged. No row gives 0 with a null stamp; a failed
// statement 14.
int upnp_database_item_get_stamp_by_path(const char *path, db_object **stamp) noexcept;

// ---- Updating ----

// Writes the objects into the row of a record; 14 when no row could be
// filled from them. Columns of properties the object lacks stay as they
// are; a paired property carrying the deleted marker clears its column.
int upnp_database_item_update_by_record2(int32_t record, const db_object *object, const db_object *user) noexcept;

// Writes the objects into the row of a path (as the record form); 2 when no
// row could be filled.
int upnp_database_item_update_by_path2(const char *path, const db_object *object, const db_object *user) noexcept;

// ---- Walking a location ----
//
// first, then next until null, then release (nothing left to do when the
// walk ran to its end). The item ids are taken at the start; an item
// deleted before its turn is stepped over.

// Starts a walk over the items of a location and returns the first item,
// or null (and no context) when there is none or the statement fails.
[[nodiscard]] db_object *upnp_database_item_find_first_by_location(int32_t location,
                                                                    dbx_item_find_context **context) noexcept;

// The same, stepping over unread every record for which skip is true.
[[nodiscard]] db_object *upnp_database_item_find_first_by_location_skipping(int32_t location,
                                                                             bool (*skip)(uint32_t record),
                                                                             dbx_item_find_context **context) noexcept;

// The same for the items below folder (case-sensitive, the folder's name
// whole: "/media/music" does not hold "/media/music2/a.mp3").
[[nodiscard]] db_object *upnp_database_item_find_first_by_location_and_folder(
    int32_t location, const char *folder, dbx_item_find_context **context) noexcept;

// The next item of the walk; at the end the context is freed and *context
// cleared. Null with the context kept when a statement fails.
[[nodiscard]] db_object *upnp_database_item_find_next_by_location(dbx_item_find_context **context) noexcept;

// Lets a walk read the next count items (at most DBX_ITEM_WALK_AHEAD) at a
// time, in one read transaction, instead of one statement per item; 0 or
// 1 reads one at a time. An item read ahead is handed out even when its
// row is deleted before the caller asks for it, so a caller that must not
// see such an item drops what was read ahead (below) whenever another
// thread may have changed the catalogue since. Null is ignored.
void upnp_database_item_find_set_read_ahead(dbx_item_find_context *context, int32_t count) noexcept;

// Forgets the items read ahead and not handed out yet; the walk reads them
// again when it gets there, stepping over rows deleted meanwhile. Null is
// ignored.
void upnp_database_item_find_drop_ahead(dbx_item_find_context *context) noexcept;

// Frees a context that was not walked to its end; null is ignored.
void upnp_database_item_find_by_location_release(dbx_item_find_context **context) noexcept;

// ---- Background transcoding columns ----

// The waiting item with the highest priority (null when none).
int dbx_get_next_transcoding_task(db_object **object) noexcept;

// The number of items with a priority above 0 and the status (0 or below:
// no status yet).
int dbx_get_tasks_by_status(int32_t *count, int32_t status) noexcept;

int dbx_set_transcoding_priority_by_location(int32_t location, int32_t priority) noexcept;
// The item of a file path; *changed (may be null) gets the rows changed.
int dbx_set_transcoding_priority_by_path(const char *path, int32_t priority, int32_t *changed = nullptr) noexcept;
int dbx_set_transcoding_status_by_location(int32_t location, int32_t status) noexcept;
int dbx_change_transcoding_status(int32_t new_status, int32_t old_status) noexcept;

// ---- Rows written by other programs ----

// Takes one row that another program inserted: its item object in *object
// (null when there is none) with the mark cleared in the row and in the
// object.
int dbx_get_next_externally_inserted(db_object **object) noexcept;

// ---- Metadata backup ----

// Writes every item but online and feed-data items, location by location,
// in the object text form without "id" into file_name (replaced). 0, 2
// without a name, 14 when the file cannot be written or a statement fails.
int dbx_create_user_metadata_backup(const char *file_name) noexcept;
