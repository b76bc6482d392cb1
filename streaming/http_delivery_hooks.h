#pragma once

// What the file delivery and the album art ask of the modules around them
// that sit above them, as one table.
//
// - The scanner queue that counts the plays: a null entry hands the job to
//   the file scanner's queue. Tests install their own.
// - The converters, which sit above the delivery (they deliver their output
//   through it): the file-lock table a growing output is followed through,
//   the JPEG scaler of scaled album art and the converter handler. A null
//   entry means there is no converter: no file is being written, no scaler
//   exists, and scaled album art falls back to the picture as stored.
//
// The catalogue lookups that turn the object id of a URL into a file are
// the catalogue's one table (db_lookup_hooks, upnp_cds_lookups.h); files
// the catalogue names are given out only when they lie, links resolved,
// inside an enabled shared folder.
//
// Installed by: the media server program at start
// (server/upnp_mediaserver_hooks.cpp), before any server thread runs;
// tests and benchmarks install their own. The table is copied at install;
// every connection thread reads the copy without a lock.

#include <cstdint>

struct HTTP_request;

// Statuses of a converter's output that the delivery tells apart; the
// converters' file-lock table uses the same numbers.
constexpr int32_t HTTP_DELIVERY_OUTPUT_WRITING = 2;
constexpr int32_t HTTP_DELIVERY_OUTPUT_FAILED = 3;

struct HTTP_delivery_hooks {
  // Hands a job to the scanner thread (action 5: a client fetches a file).
  void (*add_to_queue)(const char *location_path, const char *path, const char *extra, int32_t is_directory,
                       int32_t location, int32_t action);

  // Returns when the output file name holds at least offset bytes or is no
  // longer being written.
  void (*file_lock_wait)(const char *name, int64_t offset);
  // The output's status (HTTP_DELIVERY_OUTPUT_WRITING while a converter
  // writes it, HTTP_DELIVERY_OUTPUT_FAILED when the converter failed or was
  // stopped and the output is cut, 0 when unknown) and its detail.
  int32_t (*file_lock_get_status)(const char *name, int32_t *detail);
  // The descriptor name of the JPEG scaler, owned by the converter table;
  // null when none is installed.
  const char *(*find_albumart_scaler)();
  // The "/cgi-bin" handler that serves a converter URL.
  int (*cgi_handler)(HTTP_request *request);
};

// Installs a copy of the table; null goes back to the defaults. Call before
// the servers start.
void HTTP_set_delivery_hooks(const HTTP_delivery_hooks *hooks) noexcept;

// Calls through the tables in force (the defaults for null entries); the
// lookups read the catalogue's table and drop a catalogue file outside the
// shared folders.

void http_delivery_lookup_file(char *id, char **path, int64_t *duration, char **mime,
                               int32_t *wav_header_length) noexcept;
void http_delivery_lookup_subtitle(char *id, char **subtitle_path) noexcept;
void http_delivery_lookup_ifo_uri(char *id, const HTTP_request *request, char **url) noexcept;
void http_delivery_lookup_albumart(char *id, char **path, int64_t *offset, int64_t *length) noexcept;
void http_delivery_count_play(const char *url, const char *path, const char *client_address,
                              int32_t client_id) noexcept;
void http_delivery_file_lock_wait(const char *name, int64_t offset) noexcept;
int32_t http_delivery_file_lock_status(const char *name) noexcept;
// Null when no scaler is installed.
const char *http_delivery_albumart_scaler() noexcept;
// The converter handler's result; the 404 page when there is none.
int http_delivery_cgi_handler(HTTP_request *request) noexcept;
