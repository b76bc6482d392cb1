#pragma once

// The item write path: every change of an item's metadata (scanner results
// flushed from the deferred-write ring, CreateObject and uploads,
// UpdateObject, online feeds, transcoding status) reaches the Item row, the
// item's Keyword rows and the views through here. A new version is merged
// with the stored row and the user's own properties; a version equal to the
// stored one costs one read and changes nothing.
//
// No lock of its own: the writes of one item's row and keywords run under
// the database lock, which is released before the views step (the views
// lock is always taken before the database lock, never after it). Two
// writers of the same item at once are not serialised: the later write
// wins.
//
// Results are 0, 2 bad argument, 8 no memory, 14 failure.

#include <cstdint>

struct db_object;

// ---- Writing items ----

// Writes the item of a file path, new or known; the caller's object is not
// changed. Callers: the deferred-write flush, CreateObject and upload.
int upnp_database_item_add_or_update(const char *path, const db_object *object) noexcept;

// The same for a known record; a record without row gives 14. A property
// the object carries with the deleted marker is deleted from the row.
// Caller: UpdateObject with a partial object.
int upnp_database_item_add_or_update_by_record(int32_t record, const db_object *object) noexcept;

// Applies the properties of object that differ from the stored item to it
// and keeps object as the item's own properties; the views, the
// last-updated time and the equality test are not involved. A property
// given with the deleted marker is deleted from the row.
int upnp_database_item_add_or_update_user_generated(int32_t record, const db_object *object) noexcept;

// The merge and write shared by the forms above: *object is the new
// version (its list head may change), stored the version of the row (null
// for a new item), own the user's properties (or null). *views_ms, when
// given, receives the milliseconds of the views step (0 when not reached).
int upnp_database_item_add_or_update_impl1(const db_object *stored, db_object **object, const db_object *own,
                                           uint64_t *views_ms) noexcept;

// The user's own properties of a record as a new object, or null (none
// set, no row, failure).
[[nodiscard]] db_object *upnp_database_item_get_own_by_record(int32_t record) noexcept;

// Replaces the Keyword rows of a record by the entries of the object's
// qh:avKeywords when changed is nonzero; nothing otherwise.
int maintain_keywords(int32_t record, const db_object *object, int changed) noexcept;

// ---- Start and stop ----

// Hands every stored item of a location to the views (server start and the
// location pass) in placement batches; stops within one item when the
// server stops.
void upnp_database_item_add_all_to_views(int32_t location) noexcept;

// Before the folder walk of a location's first scan after start: places
// every stored item of the location (that has a title and is not placed
// yet) into the views in batches, so that a restart lists the catalogue
// before the walk has read a folder, and remembers them for the walk to
// confirm. Replaces an earlier set of remembered items.
void upnp_database_item_preplace_location(int32_t location) noexcept;

// True when the record was placed by upnp_database_item_preplace_location
// and is not confirmed yet; marks it confirmed. The walk then skips placing
// its stored object again.
bool upnp_database_item_confirm_preplaced(uint32_t record) noexcept;

// The walk's shortcut for a file that did not change: true when the path
// (byte for byte) belongs to an item placed ahead whose stored modification
// time and size are these and which was not confirmed yet; marks it
// confirmed. False asks nothing more: the walk then reads the catalogue as
// for any other file (a new file, a changed one, a path that differs only
// in letter case).
bool upnp_database_item_confirm_preplaced_file(const char *path, int32_t modification_time, int64_t size) noexcept;

// True when the walk confirmed the record placed ahead: its file was found
// in the walk, so the check for files deleted meanwhile need not read it.
bool upnp_database_item_preplaced_confirmed(uint32_t record) noexcept;

// After the walk: takes the placed items that the walk did not confirm (a
// file it no longer admits, or did not reach) out of the views again, as
// the walk alone would not have placed them; their rows stay. Forgets the
// set.
void upnp_database_item_drop_unconfirmed() noexcept;

// Starts the deferred-write ring and lets its writes take this write path
// (upnp_database_item_queue_writer); after the running flag is set.
void upnp_database_item_start() noexcept;

// Applies the writes still waiting in the ring and stops it; from then on a
// write stores its row alone. Before the views and the adapter are released.
void upnp_database_item_stop() noexcept;

// The item writer of the write queue (dbx_queue_set_item_writer): between
// upnp_database_item_start and _stop the item is written through this write
// path (views, object cache, statistics), otherwise by its row alone
// (dbx_queue_write_row). Returns 0 or an error code.
int upnp_database_item_queue_writer(const char *path, db_object **object) noexcept;

// The flush bracket of the write queue (dbx_queue_set_flush_bracket):
// between upnp_database_item_start and _stop each flush slice places its
// items as one views batch; otherwise it does nothing.
void upnp_database_item_queue_bracket(bool begin) noexcept;
