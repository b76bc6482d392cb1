#pragma once

#include <cstdint>
#include <string>

// DestroyObject: removes what a control point may remove (items it
// uploaded with their files, user playlists and their entries); the
// removal of an uploaded file is shared with the upload paths, which clean
// up after a failed transfer with it.

struct HTTP_request;

// The DestroyObject action; sends the answer or fault and returns the send
// result.
int upnp_cds_destroyobject(HTTP_request *request, const char *object_id) noexcept;

// Removes an uploaded file (and the ".ifo" companion of an MPEG file) and
// its catalogue item, holding the record's session in CDS_DELETING
// meanwhile. Only a file that lies, with symbolic links resolved, inside
// the location's folder is touched.
void upnp_cds_destroyobject_remove_file(const char *path, uint32_t record, int32_t location) noexcept;

// True when path, with every symbolic link resolved, lies inside folder
// (also resolved). A path that does not exist is judged by its resolved
// parent folder.
bool upnp_cds_path_is_inside(const char *path, const char *folder) noexcept;

// Deletes a file and, for an MPEG file, its ".ifo" companion, when they
// exist.
void upnp_cds_remove_file_and_ifo(const char *path) noexcept;
