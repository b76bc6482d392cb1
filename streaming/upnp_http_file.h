#pragma once

// HTTP file delivery: the "/disk" handler and the operation that sends a
// named file for the other handlers (album art, converters, background
// transcoding, the metadata backup). It answers byte ranges and DLNA time
// seeks, turns WAV items into big-endian PCM ("LPCM") on request, sends
// chunked bodies to clients that want them, follows converter output that
// is still growing, and keeps the opened file on the connection so that the
// range requests with which players scan a file do not reopen it.
//
// Only files the catalogue names are served: the object id of the URL is
// looked up, and no part of the URL ever becomes a path.

#include <cstdint>

#include "upnp_timeseek.h"

struct HTTP_request;
struct upnp_file;

// The media file open on one HTTP connection. The connection owns it
// (HTTP_connection keeps it between requests and lends it to each request);
// it is freed with http_file_filecache_free when a request for another URL
// replaces it and when the connection ends.
struct http_file_cache {
  char *path;         // file on disk, owned
  char *mime;         // MIME type from the catalogue, owned; null: from the extension
  char *url;          // request URL this cache serves, owned; compared byte for byte
  char kind;          // 'm' music, 'v' video, 'p' photo, 'x' anything else
  upnp_file *file;    // the opened file, owned
  int32_t duration;   // ms; -1: no time seek at all; 0: no duration known
  int64_t size;       // bytes, at opening time
  uint32_t modification_time;     // seconds since the epoch; 0 unknown
  upnp_timeseek_info *timeseek;   // stored time-seek table, owned, may be null
  int32_t wav_header_length;      // bytes before the samples of a WAV item; 0 stands for 44
  uint32_t spare;                 // always 0
};

// Handlers and senders. Each returns 0 to keep the connection, non-zero to
// close it.

// The "/disk" handler (GET, HEAD).
int HTTP_send_file(HTTP_request *request);

// Delivers the media file of the request's object (or the connection's
// cache when it serves the same URL).
int HTTP_send_file_now(HTTP_request *request) noexcept;

// The range a delivery answers, before any time is turned into bytes.
struct http_file_range {
  int status;     // 0: answered; 400, 406 or 416: refused with that status
  int64_t start;  // first byte, or ms of a time seek; negative: the whole resource
  int64_t end;    // last byte, or ms; negative: open
};

// Checks the range start..end of the request (its range fields, with the
// special values of http_server.h) against a resource of length bytes and
// duration ms (a time seek when time_seek): a suffix becomes its first and
// last byte, an end past the resource is cut to it. Pure.
http_file_range http_file_resolve_range(int64_t start, int64_t end, bool time_seek, int64_t length,
                                        int64_t duration) noexcept;

// The last byte and byte count of a partial answer from byte start to end
// (negative: open) of a resource of length bytes. Pure.
struct http_file_span {
  int64_t end;
  int64_t length;
};
http_file_span http_file_byte_span(int64_t start, int64_t end, int64_t length) noexcept;

// Delivers the file at path (a name of our own, never one from a URL) with
// the media kind letter; the 404 page when it cannot be opened. Leaves the
// connection without a cache, unless the cache it had serves this URL.
int HTTP_send_this_file(HTTP_request *request, const char *path, char kind) noexcept;

// The "/resources" handler (GET, HEAD) for the pictures DIDL-Lite names:
// "/resources/NAME.jpg" or ".png" is delivered from the resources folder
// beside the program (404 when it is not there); any other resource URL is
// answered as not implemented.
int HTTP_send_resource_picture(HTTP_request *request);

// Cache lifecycle.

// A new cache for the object named after "/O" in the request URL, or null
// (no "/O", unknown object, file missing or unreadable). Cuts the URL at the
// first '/' behind the object id. The caller frees it.
[[nodiscard]] http_file_cache *http_file_filecache_open(HTTP_request *request) noexcept;

// Closes the file and frees the texts, the time-seek table and the record;
// null is ignored.
void http_file_filecache_free(http_file_cache *cache) noexcept;

// The modification time of the cached file (seconds since the epoch), 0 for
// null; what the response header writes as Last-Modified.
int64_t http_file_filecache_modification_time(const http_file_cache *cache) noexcept;
