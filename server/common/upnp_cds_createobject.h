#pragma once

#include <cstdint>

// The gate between the media parsers and the catalogue: every parser ends by
// handing the object it built for a file to db_createobject_add_to_db.
//
// For now the gate drops every object (the catalogue's write path joins as
// the scanner is built); the prototypes are the real ones.

struct db_object;

// Queues the object of the file at path for the catalogue. The location id
// is ignored (the location is found again from the path). Consumes the
// object on every path; the path stays the caller's. Returns 0 when queued,
// skipped or refused, otherwise the queueing call's result (2, 8, 14).
int32_t db_createobject_add_to_db(db_object *object, const char *path, int32_t location) noexcept;

// Same as db_createobject_add_to_db, for imported objects.
int32_t db_createobject_add_to_db_persistent(db_object *object, const char *path) noexcept;
