#pragma once

#include <cstdint>

// Lookups that turn the object id of a request URL back into what the
// serving side sends: file path, duration, MIME type, WAV header length,
// companions, orientation and album-art location. Each returns heap copies
// (upnp_malloc_impl) that the caller frees with upnp_free_impl.
//
// The file lookups read the item's row from the database; the companion
// and orientation lookups read the cached view object.
//
// The id is the object-id text as found in the URL; the lookups that say so
// cut it at its first "/" in place.

struct HTTP_request;

// The folder-image check of the picture reader: when the folder of *path
// holds a folder image, replaces *path (freed) by the image's path with its
// offset 0 and length, and returns 1; else 0 and nothing changes.
typedef int32_t (*db_albumart_file_check)(char **path, int32_t *offset, int32_t *length);

// Installs the folder-image check (null: none); the program does so at start.
void db_set_albumart_file_check(db_albumart_file_check check) noexcept;

// Cuts id at "/"; path = copy of the file, duration in milliseconds (-1 for a
// recording without end), MIME = copy of the MIME type (when mime is given),
// WAV header length (44 when unknown; when wav_header_length is given). A
// null path or duration does nothing; a missing object leaves the outputs
// cleared.
void db_get_filename_duration_wav_header_length(char *id, char **path, int64_t *duration, char **mime,
                                                int32_t *wav_header_length) noexcept;

// The same without the WAV header length.
void db_get_filename_and_duration(char *id, char **path, int64_t *duration, char **mime) noexcept;

// Cuts id at "/"; a copy of the subtitle file (or of the DVD information file
// when the id ends in ".ifo"), null when none.
void db_get_subtitle_file(char *id, char **subtitle_path) noexcept;

// Cuts id at "/"; when the object has a DVD information file, url = the
// request's base URL and the request URL (without its leading "/") followed
// by ".ifo".
void db_get_ifo_uri_for_object(char *id, const HTTP_request *request, char **url) noexcept;

// The picture's orientation (1 when the object has none); unchanged when the
// object is not found.
void db_get_orientation(const char *id, int32_t *orientation) noexcept;

// Cuts id at "/"; path = copy of the file, offset and length of the embedded
// picture (0 when none), or the folder image of the item's folder when there
// is one.
void db_get_filename_and_albumart(char *id, char **path, int64_t *offset, int64_t *length) noexcept;
