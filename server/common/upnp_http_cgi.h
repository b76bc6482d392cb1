#pragma once

// Converter runs and the cache of converted media. A request below
// "/cgi-bin" names a converter (descriptor) and an item; the converter runs
// once per output file in the cache directory, requests for the same output
// share it through the file-lock table (also while an asynchronous run still
// writes it), a keeper thread holds the cache to its size budget, and the
// cached conversions of removed items are deleted.
//
// Who sends the files: the file delivery, which sits above this module,
// installs its senders with http_cgi_set_hooks; until then a small sender of
// this module's own serves whole and growing files and WAV as LPCM.

#include <cstddef>
#include <cstdint>

struct HTTP_request;
struct db_object;

// Entries of the file-lock table.
constexpr int32_t FILE_LOCK_MAX = 100;
// Checks without output before a run is stopped, and without growth.
constexpr uint32_t CGI_START_TIMEOUT_CHECKS = 30;
constexpr uint32_t CGI_NOT_GROW_TIMEOUT_CHECKS = 10;
// How far the readable size of a growing file stays behind its size.
constexpr uint64_t CGI_GROWING_MARGIN = 4096;

// Progress of an asynchronous run.
enum file_lock_status : int32_t {
  FILE_LOCK_NONE = 0,  // also every synchronous run
  FILE_LOCK_STARTED = 1,
  FILE_LOCK_GROWING = 2,
  FILE_LOCK_FAILED = 3,
  FILE_LOCK_DONE = 4,
};

// Failure details of FILE_LOCK_FAILED; any other value is an internal error.
enum file_lock_detail : int32_t {
  FILE_LOCK_START_TIMEOUT = 1,
  FILE_LOCK_NOT_GROW_TIMEOUT = 2,
  FILE_LOCK_OUTPUT_MISSING = 3,
  FILE_LOCK_STOPPED = 4,  // the server stopped while the converter ran
};

// Operations of file_lock.
enum file_lock_op : int32_t {
  FILE_LOCK_ADD_READER = 1,
  FILE_LOCK_ADD_WRITER = 2,
  FILE_LOCK_REMOVE_READER = 3,
  FILE_LOCK_REMOVE_WRITER = 4,
};

// One converter output file in use. Free while name is null; guarded by
// the cgi lock.
struct file_lock_entry {
  char *name;
  int32_t nReading;
  int32_t nWriting;
  int32_t bDelete;
  uint64_t size;  // readable while a writer still produces the file
  int32_t status;
  int32_t detail;
};

extern file_lock_entry g_file_lock[FILE_LOCK_MAX];

// Start argument of an asynchronous run, owned by its thread: the program,
// its argument vector (null-terminated, each item one argument), the output
// file.
struct transcode_job {
  char *program;
  char **arguments;
  char *output;
  int32_t priority;
};

// What the monitor of one asynchronous run remembers between checks.
struct transcode_monitor_ctx {
  const char *output;
  uint32_t start_counter;
  uint32_t not_grow_counter;
  uint64_t last_size;
};

// The senders this module calls, which sit above it: the file delivery
// (ranges, output that still grows). A null entry, or no table, keeps the
// module's own small sender (upnp_http_cgi_sender.cpp). The item lookups are
// the catalogue's one table (db_lookup_hooks, upnp_cds_lookups.h).
//
// Installed by: the media server program at start
// (server/upnp_mediaserver_hooks.cpp), before any server thread runs. The
// table is copied at install; connection threads read the copy without a
// lock.
struct http_cgi_hooks {
  // Sends the file at path for the request (kind 'x'); follows it through
  // the file-lock table while request->growing_content is set. 0 keeps
  // the connection, non-zero closes it.
  int (*send_this_file)(HTTP_request *request, const char *path, char kind);
  // Sends the PCM samples of a WAV file behind its header as big-endian
  // "audio/L16".
  int (*send_lpcm)(HTTP_request *request, const char *path, int32_t wav_header_length);
};

// ---- lifecycle ----

// Installs a copy of the senders; null restores the defaults. Call before
// the servers start.
void http_cgi_set_hooks(const http_cgi_hooks *hooks) noexcept;

// Creates the cgi and scaler locks (once) and deletes the leftovers of an
// earlier run from the cache directory (names with "T." or ".done").
void http_cgi_init() noexcept;

// Frees the names of every table entry and deletes both locks; a running
// cache keeper ends.
void http_cgi_release() noexcept;

// Thread entry of the cache keeper; its argument is ignored. It ends when
// it has seen the server run flag set and then clear, or at the release.
void *cache_size_keeper(void *argument);

// ---- locks ----

void cgi_lock() noexcept;
void cgi_unlock() noexcept;
// The scaler lock is a gate of scaler_slots() places (one per core, at most
// eight): scaler_lock waits for a free place and takes it, scaler_unlock
// gives it back.
void scaler_lock() noexcept;
void scaler_unlock() noexcept;
int32_t scaler_slots() noexcept;

// ---- the file-lock table (each call holds the cgi lock for itself) ----

// Index of the entry named name, -1 when none; the caller holds the lock.
int32_t file_lock_find(const char *name) noexcept;

// Purges idle entries, then registers name in the first free entry;
// -1 (logged) when the table is full.
int32_t file_lock_add(const char *name) noexcept;

// Registers the caller as reader (true: the file exists or is being
// written; *pbGrow tells whether a writer still produces it) or as the
// writer that must produce it (false, *pbGrow 1).
bool IsTranscoded(const char *name, int32_t *pbGrow) noexcept;

// Adds or removes a reader or the writer (file_lock_op); waits while the
// keeper deletes the file. An entry left unused is removed.
void file_lock(const char *name, int32_t bLock) noexcept;

// Status and detail of an asynchronous run; status 0 when no entry.
int32_t file_lock_get_status(const char *name, int32_t *detail) noexcept;
void file_lock_set_status(const char *name, int32_t status, int32_t detail) noexcept;
void file_lock_set_size(const char *name, uint64_t size) noexcept;

// The readable size while a writer produces the file; 0 otherwise.
uint64_t file_lock_get_size(const char *name) noexcept;

// True while the file has a writer (and an entry).
bool file_lock_has_writer(const char *name) noexcept;

// Waits in 100 ms steps while a writer has published a readable size that
// is not zero and below offset (compared as unsigned numbers).
void file_lock_wait(const char *name, int64_t offset) noexcept;

// Marks the file for deletion when nobody reads or writes it (true).
bool file_lock_for_delete(const char *name) noexcept;

// Ends a deletion begun with file_lock_for_delete and removes the entry.
void file_lock_delete_done(const char *name) noexcept;

// ---- conversion ----

// Splits the template into words (blanks separate, double quotes group) and
// fills the placeholders inside each word; every word becomes exactly one
// argument, whatever the file names hold. Returns the number of arguments
// stored in arguments (each a new text, freed with
// http_cgi_free_arguments), at most max - 1, followed by a null; -1 without
// memory. *scaling tells whether the geometry came from both sizes and is
// not "0x0".
int32_t http_cgi_expand_template(const char *templ, const char *infile, const char *outfile, const char *width,
                                 const char *height, int32_t bitrate, const char *rotation, char **arguments,
                                 int32_t max, bool *scaling) noexcept;

// Frees the texts of an argument vector (not the vector); null does nothing.
void http_cgi_free_arguments(char **arguments) noexcept;

// Produces or reuses the output of one conversion and sends it; returns the
// sender's result. The priority text is not used.
int call_cgi_prog(const char *program, const char *templ, const char *source, const char *infile,
                  const char *target_mime, const char *width, const char *height, int32_t bitrate,
                  int32_t asynchronous, const char *priority, const char *rotation, HTTP_request *request) noexcept;

// Thread body of an asynchronous run; owns and frees the job.
void *transcode_asynch(void *job);

// One check of an asynchronous run: 0 go on, 1 start time-out, 2 not-grow
// time-out.
int transcoding_monitor(void *context);

// Answers 503 with the text of a failure detail.
int http_cgi_send_failure(HTTP_request *request, int32_t detail) noexcept;

// ---- the cache ----

// The cache file of a conversion (new text, upnp_free_impl); null without
// memory or for a null source.
[[nodiscard]] char *upnp_http_cgi_cache_filename(const char *source, const char *target_mime, const char *width,
                                                 const char *height, int32_t temporary) noexcept;

// A new temporary name "<cachedir>/#temp<n>.<extension>" (upnp_free_impl).
[[nodiscard]] char *cache_create_tmpfile(const char *extension) noexcept;

// Total bytes of the regular files below dir; when oldest_time and
// oldest_name are given, also the file with the smallest access time (its
// path cut to name_size - 1). Stops early when the server stops.
uint64_t get_dir_size(const char *dir, int32_t *oldest_time, char *oldest_name, size_t name_size) noexcept;

// Deletes the cached conversions and scaled album art of an item (its res
// and id properties).
void upnp_delete_from_cache(const db_object *object) noexcept;

// ---- the "/cgi-bin" handler and conversion URLs ----

// Room of the descriptor name and object id read from a conversion URL.
constexpr size_t HTTP_CGI_NAME_SIZE = 256;

// What a conversion URL asks for. Numbers below 0 count as 0, so that no
// argument made from a URL begins with "-".
struct http_cgi_url {
  char desc_name[HTTP_CGI_NAME_SIZE];  // after "/X", cut after ".desc"
  char object_id[HTTP_CGI_NAME_SIZE];  // after "/O" up to "/" or "."
  int32_t has_desc;
  int32_t has_object;
  int32_t width;
  int32_t height;
  int64_t start;
  int64_t length;
  int32_t bitrate;
  int32_t has_bitrate;
};

// Largest width or height any converter is asked for, whatever the client:
// the box of the largest DLNA JPEG size (JPEG_LRG). A larger side asked in a
// URL is cut to it rather than refused, so that a client asking to fit its
// screen still gets a picture, while a URL cannot make the box spend seconds
// of a core and megabytes of cache on one picture.
constexpr int32_t HTTP_CGI_SIDE_MAX = 4096;

// A width and height in pixels.
struct http_cgi_size {
  int32_t width;
  int32_t height;
};

// The box a converter is asked to fit its output into, which also names
// its cache file. Each side asked is cut to HTTP_CGI_SIDE_MAX; a side of 0
// (not asked) stays 0. For a picture whose size is known (both source sides
// above 0, as catalogued) and a box of two sides, each side is also cut to
// the side of the picture turned upright (EXIF orientations 6 and 8 are
// quarter turns). The scaler keeps the aspect ratio and never enlarges, so
// the output stays the same, while every box that holds the whole picture
// becomes the picture's own size: one output and one cache file.
http_cgi_size http_cgi_bound_size(int32_t width, int32_t height, int32_t source_width, int32_t source_height,
                                  int32_t orientation) noexcept;

// Reads the options of a decoded conversion URL; false when it lacks
// "cgi-bin/" or "/X". A name too long for its room is cut.
bool http_cgi_parse_url(const char *url, http_cgi_url *out) noexcept;

// Writes the converter part of a conversion URL into buffer and returns its
// length; the buffer stays empty (result 0) when no conversion applies.
int32_t http_cgi_build_url(const char *reference, int32_t source_width, int32_t source_height,
                           int32_t picture_width, int32_t picture_height, int64_t start, int64_t length,
                           const char *source_mime, int32_t bitrate, const char *target_mime,
                           const char *target_profile, int32_t target_width, int32_t target_height, char *buffer,
                           size_t size) noexcept;

// The handler of "/cgi-bin" (GET, HEAD, POST). 1 without a request.
int http_cgi_handler(HTTP_request *request);

// Descriptor name of the first converter from "image/jpeg" or "image/all"
// to "image/jpeg", or null. Owned by the converter table.
const char *http_cgi_find_albumart_scaler() noexcept;

// Index of the first converter writing mime with a bit-rate threshold that
// applies to bitrate (kbit/s; 0 takes any); -1 when none.
int32_t http_cgi_find_bitrate_converter(const char *mime, int32_t bitrate) noexcept;
