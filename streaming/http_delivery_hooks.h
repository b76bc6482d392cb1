#pragma once

// What the file delivery and the album art ask of the modules around them,
// as one table the program installs at start (server/upnp_mediaserver_hooks.cpp).
//
// - The catalogue lookups that turn the object id of a URL into a file
//   (upnp_cds_lookups.h) and the scanner queue that counts the plays: a
//   null entry calls the catalogue's own function, whose files are given
//   out only when they lie, links resolved, inside an enabled shared
//   folder. Tests install lookups of their own here.
// - The converters, which sit above the delivery (they deliver their output
//   through it): the file-lock table a growing output is followed through,
//   the JPEG scaler of scaled album art and the converter handler. A null
//   entry means there is no converter: no file is being written, no scaler
//   exists, and scaled album art falls back to the picture as stored.

#include <cstdint>

struct HTTP_request;

struct HTTP_delivery_hooks {
  // Cuts id at its first '/'; path, duration (ms, -1 for an open
  // recording), MIME type and WAV header length of the object, heap copies
  // the caller frees; path null when there is no such object.
  void (*filename_duration_wav_header_length)(char *id, char **path, int64_t *duration, char **mime,
                                              int32_t *wav_header_length);
  // Cuts id at its first '/'; a copy of the subtitle (or ".ifo") file, or null.
  void (*subtitle_file)(char *id, char **subtitle_path);
  // Cuts id at its first '/'; the address of the object's DVD information
  // file, or null.
  void (*ifo_uri_for_object)(char *id, const HTTP_request *request, char **url);
  // Cuts id at its first '/'; the file holding the object's picture with
  // the picture's offset and length in it (a folder image: offset 0).
  void (*filename_and_albumart)(char *id, char **path, int64_t *offset, int64_t *length);
  // Hands a job to the scanner thread (action 5: a client fetches a file).
  void (*add_to_queue)(const char *location_path, const char *path, const char *extra, int32_t is_directory,
                       int32_t location, int32_t action);

  // Returns when the output file name holds at least offset bytes or is no
  // longer being written.
  void (*file_lock_wait)(const char *name, int64_t offset);
  // The output's status (2 while a converter writes it, 0 when unknown)
  // and its detail.
  int32_t (*file_lock_get_status)(const char *name, int32_t *detail);
  // The descriptor name of the JPEG scaler, owned by the converter table;
  // null when none is installed.
  const char *(*find_albumart_scaler)();
  // The "/cgi-bin" handler that serves a converter URL.
  int (*cgi_handler)(HTTP_request *request);
};

// Installs the table, which stays the caller's and must outlive every
// request (a static table); null goes back to the defaults. Call before the
// servers start.
void HTTP_set_delivery_hooks(const HTTP_delivery_hooks *hooks) noexcept;

// Calls through the table in force (the defaults for null entries).

void http_delivery_lookup_file(char *id, char **path, int64_t *duration, char **mime,
                               int32_t *wav_header_length) noexcept;
void http_delivery_lookup_subtitle(char *id, char **subtitle_path) noexcept;
void http_delivery_lookup_ifo_uri(char *id, const HTTP_request *request, char **url) noexcept;
void http_delivery_lookup_albumart(char *id, char **path, int64_t *offset, int64_t *length) noexcept;
void http_delivery_count_play(const char *url, const char *path, const char *client_address,
                              int32_t client_id) noexcept;
void http_delivery_file_lock_wait(const char *name, int64_t offset) noexcept;
int32_t http_delivery_file_lock_status(const char *name) noexcept;
// The IFO lookup of the device stack's header writer (upnp_cds_hooks): the
// catalogue's lookup on a copy of the id, so the caller's text stays whole.
void http_delivery_ifo_uri_for_object(const char *object_id, HTTP_request *request, char **uri) noexcept;
// Null when no scaler is installed.
const char *http_delivery_albumart_scaler() noexcept;
// The converter handler's result; the 404 page when there is none.
int http_delivery_cgi_handler(HTTP_request *request) noexcept;
