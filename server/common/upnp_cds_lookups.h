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
struct db_object;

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

// A copy of the object's catalogued resolution text ("640x480", as stored,
// before any EXIF turn), or null when the object is not found or has none.
void db_get_resolution(const char *id, char **resolution) noexcept;

// Cuts id at "/"; path = copy of the file, offset and length of the embedded
// picture (0 when none), or the folder image of the item's folder when there
// is one.
void db_get_filename_and_albumart(char *id, char **path, int64_t *offset, int64_t *length) noexcept;

// ---- The one table of these lookups the serving side reads ----
//
// The file delivery, the album art, time seek and RTSP (streaming/), the
// converters (upnp_http_cgi) and the proxy (upnp_http_proxyhandler) turn the
// object id of a URL into a file through this table, and the device stack's
// response header gets its IFO address through it (db_lookup_ifo_uri_for_object,
// the entry of upnp_cds_hooks). A null entry, or no table, reads the
// catalogue with the db_get_ function of the same meaning above.
//
// Installed by: nobody in the programs (the catalogue answers); tests and
// benchmarks install lookups of their own files, before any server thread
// runs. The table is copied at install; every connection thread reads the
// copy without a lock.
struct db_lookup_hooks {
  void (*filename_duration_wav_header_length)(char *id, char **path, int64_t *duration, char **mime,
                                              int32_t *wav_header_length);
  void (*subtitle_file)(char *id, char **subtitle_path);
  void (*ifo_uri_for_object)(char *id, const HTTP_request *request, char **url);
  void (*filename_and_albumart)(char *id, char **path, int64_t *offset, int64_t *length);
  void (*orientation)(const char *id, int32_t *orientation);
  void (*resolution)(const char *id, char **resolution);
};

// Installs a copy of the table; null goes back to the catalogue's lookups.
void db_set_lookup_hooks(const db_lookup_hooks *hooks) noexcept;

// The lookups through the table in force, with the meaning of the db_get_
// functions above. Those that give a file return true when the catalogue
// answered (its files are given out only inside the shared folders, which
// the caller checks) and false when an installed lookup answered for its
// own files.
bool db_lookup_file(char *id, char **path, int64_t *duration, char **mime, int32_t *wav_header_length) noexcept;
bool db_lookup_subtitle(char *id, char **subtitle_path) noexcept;
void db_lookup_ifo_uri(char *id, const HTTP_request *request, char **url) noexcept;
bool db_lookup_albumart(char *id, char **path, int64_t *offset, int64_t *length) noexcept;
void db_lookup_orientation(const char *id, int32_t *orientation) noexcept;
void db_lookup_resolution(const char *id, char **resolution) noexcept;

// The IFO lookup of the device stack's response header (upnp_cds_hooks): the
// lookup above on a copy of the id, so the caller's text stays whole; *uri
// is null when the object has no IFO file.
void db_lookup_ifo_uri_for_object(const char *object_id, HTTP_request *request, char **uri) noexcept;

// ---- Online items ----

// What the online service client gives the ContentDirectory: the feed
// object of an online item (a new object the caller releases, or null), and
// the change of one feed property (0 on success, else an error code).
struct db_online_feed_hooks {
  db_object *(*get_feed_data)(const db_object *item);
  int (*update_feed_data)(const char *feed_id, const char *service_id, const char *property_name,
                          const char *current_value, const char *new_value, int client);
};

// Installs the online service client's functions (null: no feed is known);
// the program does so at start. The table is copied.
void db_set_online_feed_hooks(const db_online_feed_hooks *hooks) noexcept;

// The feed object of an online item through the installed hooks, or null.
[[nodiscard]] db_object *db_online_feed_of(const db_object *item) noexcept;

// The advertisement settings of an online item's feed: *ad_url a new copy
// of the feed's advertisement URL, *frequency its frequency (unchanged when
// the feed has none), and the feed's access count raised by one and stored
// (the caller's *play_counter, 0 at first, stands in for a feed without a
// count and follows it). Returns 1 when an advertisement is due to be
// considered (a URL and a frequency of 0 or more), else 0 with *ad_url null
// and *frequency 0. Every argument is required.
int db_get_update_online_advertisement_data(const db_object *item, int client, char **ad_url, int32_t *frequency,
                                            int64_t *play_counter) noexcept;
