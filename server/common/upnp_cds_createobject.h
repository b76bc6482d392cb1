#pragma once

#include <cstdint>
#include <string>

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

// ---- CreateObject and the upload receiver ----
//
// CreateObject adds a user playlist below one of the playlist containers,
// or prepares an upload: an empty file in the upload folder of the item's
// class, a catalogue item with an import URI and an action session that
// waits for the content, which arrives by POST to that URI.

struct HTTP_request;
struct upnp_string;

// The action: runs upnp_cds_createobject_now and sends its answer or the
// fault. Returns the send result.
int upnp_cds_createobject(HTTP_request *request, const char *container_id, const char *elements) noexcept;

// The body: 0 and *answer (when answer is given; the caller frees it with
// upnp_string_free) or a UPnP error code (501, 512, 710, 712, 715).
int upnp_cds_createobject_now(HTTP_request *request, const char *container_id, const char *elements,
                              upnp_string **answer) noexcept;

// The file name an upload title gives: path separators, "..", control
// characters and leading dots removed, the characters file systems refuse
// replaced by '#'; "upload" when nothing is left.
std::string upnp_cds_upload_file_name(const char *title);

// The handler of "/createobject": receives the content of a created object
// by POST, once, into its file inside an upload folder; any other object
// (one without a session waiting for content, or whose file lies elsewhere
// with links resolved) is refused with 403 and left as it is. Returns the
// send result (0 keeps the connection).
int HTTP_get_create_object_file(HTTP_request *request) noexcept;

// Once an upload or import has delivered the content of object_id (its
// catalogue record), drops its import addresses from the stored item, the
// user's properties and the views.
void upnp_cds_drop_import_uris(uint32_t record, const char *object_id) noexcept;

// Room an upload may take in the folder: the free space of its file
// system less a reserve that keeps the catalogue writable; 0 when unknown.
int64_t upnp_cds_upload_room(const char *folder) noexcept;

// Most bytes one upload or import may bring into the folder: its room,
// and no more than the uploadmaxsize setting (megabytes) when that is
// above 0.
int64_t upnp_cds_upload_limit(const char *folder) noexcept;
