#pragma once

#include <cstdint>

// The gate between the media parsers and the catalogue: every parser ends by
// handing the object it built for a file to db_createobject_add_to_db; the
// database-directory imports and the online-media service use
// db_createobject_add_to_db_persistent. The gate ties the object to the
// content location of its file, gives it the background-transcoding
// defaults, refuses what the location must not hold, and queues the write
// (no database access happens here).

struct db_object;

// Queues the object of the file at path for the catalogue. The location id
// is ignored (the location is found again from the path). Consumes the
// object on every path; the path stays the caller's. Returns 0 when queued,
// skipped or refused, otherwise the queueing call's result (2, 8, 14).
int32_t db_createobject_add_to_db(db_object *object, const char *path, int32_t location) noexcept;

// Same as db_createobject_add_to_db, for imported objects.
int32_t db_createobject_add_to_db_persistent(db_object *object, const char *path) noexcept;

// Returns the object (new head) with the background-transcoding defaults of
// its class: priority 9 for photos, 8 for music tracks, 7 for movies, each
// with status 0; other classes are left as they are.
[[nodiscard]] db_object *db_object_set_transcoding_properties(db_object *object) noexcept;
