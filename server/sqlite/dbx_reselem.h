#pragma once

// Extra resources of items (converted copies made by the transcoding
// service, other files that belong to an item): one ResElem row per extra
// file, tied to its item by item_id. Resources read and write as media
// objects; their paired columns are res, size, duration, bitrate,
// sampleFrequency, bitsPerSample, nrAudioChannels, resolution, id (the
// item), qh:seek_id and qh:reselem_id, every other property goes into the
// metadata column.
//
// Results are 0, 2 bad argument, 8 no memory, 14 failed statement.

#include <cstdint>

#include "dbx_adapter.h"

struct db_object;

// Creates the ResElem table and its index by item; 0 or 14. Called by
// dbx_modules_init with the lock held.
[[nodiscard]] int dbx_reselem_init() noexcept;

// Returns a new resource object of a ResElem row (all columns in table
// order), or null for a row of another shape or no memory.
[[nodiscard]] db_object *dbx_res_extract(const Row *row) noexcept;

// Returns a new Row of the ResElem columns for a resource object; null for
// a null object or no memory.
[[nodiscard]] Row *dbx_res_fill(const db_object *object) noexcept;

// Stores in *objects a new array (accounting allocator) with one new object
// per extra resource of the item and its length in *count; no array when
// there is none. The caller releases every object and the array.
int upnp_database_item_res_get(int32_t item_id, db_object ***objects, int32_t *count) noexcept;

// Updates the item's row of that extra file, or inserts one. The row is
// tied to item_id and path whatever id or res the object carries. The
// object stays the caller's.
int upnp_database_item_res_add_or_update(int32_t item_id, const char *path, const db_object *object) noexcept;

// Deletes the row of an extra file.
int upnp_database_item_res_delete(const char *path) noexcept;

// Deletes every extra resource row of an item.
int upnp_database_item_res_delete_all(int32_t item_id) noexcept;
