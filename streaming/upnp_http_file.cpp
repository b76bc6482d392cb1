#include "upnp_http_file.h"

#include <errno.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "http_delivery_hooks.h"
#include "http_range.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_http_albumart.h"
#include "upnp_client_db.h"
#include "upnp_fileio_buffered.h"
#include "scan_video.h"
#include "upnp_file_scanner.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_removable_media.h"
#include "upnp_run_state.h"
#include "upnp_socket.h"
#include "upnp_thread.h"

namespace {

constexpr int32_t k_default_wav_header = 44;
constexpr int32_t k_small_buffer = 32000;  // music and photos
constexpr int32_t k_other_buffer = 64000;
constexpr int32_t k_fallback_buffer = 2048;
// Largest piece handed to sendfile at once: the run flag is looked at
// between pieces, so that a stopping server ends long deliveries.
constexpr int64_t k_sendfile_piece = 1 << 20;
// Pause while a converter's output has not grown yet.
constexpr uint32_t k_grow_pause_ms = 100;
// MPEG program-stream padding packet with one stuffing byte, which one
// player model needs in front of an MPEG file that has a DVD structure.
constexpr unsigned char k_mpeg_padding[] = {0x00, 0x00, 0x01, 0xBE, 0x00, 0x01, 0xFF};

int32_t g_stream_buffer = 0;
std::once_flag g_stream_buffer_once;

// The buffer of video deliveries: the streambuffer setting, read once.
int32_t video_buffer_size() {
  std::call_once(g_stream_buffer_once, [] {
    int32_t value = upnp_ini_file_getInt(UPNP_INI_STREAMBUFFER);
    g_stream_buffer = value < 1 ? k_small_buffer : value;
  });
  return g_stream_buffer;
}

char kind_of_url(const char *url) {
  if (strstr(url, "/music")) return 'm';
  if (strstr(url, "/video")) return 'v';
  if (strstr(url, "/photo")) return 'p';
  return 'x';
}

// Last occurrence of needle in text without regard to case, or null.
char *find_last_nocase(char *text, const char *needle) {
  size_t n = strlen(needle);
  char *found = nullptr;
  for (char *p = text; *p; ++p)
    if (strncasecmp(p, needle, n) == 0) found = p;
  return found;
}

// The extension of an LPCM request (".lpcm" or ".pcm", the last in the
// URL), or null for any other request.
char *lpcm_extension(char *url) {
  if (!strstr(url, "-CI1-")) return nullptr;
  char *lpcm = find_last_nocase(url, ".lpcm");
  char *pcm = find_last_nocase(url, ".pcm");
  // ".lpcm" holds ".pcm" one byte further on; the longer name wins there.
  if (lpcm && pcm == lpcm + 1) return lpcm;
  return pcm ? pcm : lpcm;
}

bool is_growing(const HTTP_request *request) { return request->growing_content != 0; }

// The block size of a delivery: the kind's size, or exactly the body when
// that is smaller.
int32_t block_size(char kind, int64_t length) {
  int32_t size = kind == 'm' || kind == 'p' ? k_small_buffer : kind == 'v' ? video_buffer_size() : k_other_buffer;
  return length >= 1 && length <= size ? static_cast<int32_t>(length) : size;
}

// The read buffer of a delivery (block_size bytes); null when even the
// fallback size cannot be had.
char *allocate_buffer(char kind, int64_t length, int32_t *size) {
  int32_t wanted = block_size(kind, length);
  char *buffer = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(wanted)));
  if (!buffer && wanted > k_fallback_buffer) {
    wanted = k_fallback_buffer;
    buffer = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(wanted)));
  }
  *size = buffer ? wanted : 0;
  return buffer;
}

void swap_sample_bytes(char *data, int32_t count) {
  for (int32_t i = 0; i + 1 < count; i += 2) {
    char c = data[i];
    data[i] = data[i + 1];
    data[i + 1] = c;
  }
}

// One piece straight from the file to the socket: bytes sent, 0 at the end
// of the file, -1 on a send failure, -2 when the file or socket does not
// take sendfile (the caller reads and sends instead).
int64_t send_piece_direct(int socket, int fd, int64_t *offset, int64_t want) {
  for (;;) {
    off_t position = static_cast<off_t>(*offset);
    ssize_t n = sendfile(socket, fd, &position, static_cast<size_t>(want));
    if (n >= 0) {
      *offset = static_cast<int64_t>(position);
      return n;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      Sleep(50);
      if (g_server_running.load() != 1) return -1;
      continue;
    }
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return -2;
    return -1;
  }
}

struct delivery {
  HTTP_request *request;
  http_file_cache *cache;
  bool lpcm;
  int32_t header_length;  // file bytes before resource byte 0
  bool padding_pending;
  char *buffer;           // read buffer, owned; null while the kernel copies
  int32_t buffer_size;
};

// Whether the body must pass through the read buffer: the samples of an
// LPCM answer are swapped and a chunked body is framed; everything else
// goes from the file to the socket in the kernel.
bool needs_buffer(const delivery &d) { return d.lpcm || d.request->chunked != 0; }

// Sends the body of request->length bytes (unknown when negative) from the
// range start on and ends a chunked body that went out whole. Returns 0
// when the body went out whole, 1 when the connection must close.
int send_body(delivery &d) {
  HTTP_request *request = d.request;
  http_file_cache *cache = d.cache;
  const int64_t length = request->length;
  const bool growing = is_growing(request);
  const int32_t chunked = request->chunked;
  int64_t start = request->range_start < 0 ? 0 : request->range_start;
  int64_t offset = start + (d.lpcm ? d.header_length : 0);
  bool direct = !d.buffer;
  // Converter output is followed in steps of the kind's buffer size.
  const int32_t step = d.buffer ? d.buffer_size : block_size(cache->kind, length);

  int64_t sent = 0;
  int rc = 0;
  // Whether the body went out whole: a stopping server, a converter that
  // failed or a file that came up short leave it cut.
  bool whole = false;
  // Set once the converter was seen to have stopped writing: the reads
  // after that take what it wrote last, and their end is the end.
  bool writer_done = false;
  while (g_server_running.load() == 1) {
    int64_t remaining = length >= 0 ? length - sent : step;
    if (remaining <= 0) {
      whole = true;
      break;
    }
    if (growing && !writer_done) http_delivery_file_lock_wait(cache->path, sent + step);
    if (d.padding_pending) {
      bool ok = HTTP_send_body_part(request->socket, chunked, k_mpeg_padding, sizeof k_mpeg_padding) == 0;
      if (!ok) {
        rc = 1;
        break;
      }
      d.padding_pending = false;
      sent += static_cast<int64_t>(sizeof k_mpeg_padding);
      continue;
    }
    int64_t count;
    if (direct) {
      int64_t piece = growing ? step : k_sendfile_piece;
      count = send_piece_direct(request->socket, cache->file->fd, &offset, remaining < piece ? remaining : piece);
      if (count == -2) {
        d.buffer = allocate_buffer(cache->kind, length, &d.buffer_size);
        if (!d.buffer) {
          rc = 1;
          break;
        }
        direct = false;
        continue;
      }
      if (count < 0) {
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:send (%s)", request->peer_IP);
        rc = 1;
        break;
      }
    } else {
      if (cache->file->position != offset && upnp_mediafile_seek(cache->file, offset, UPNP_SEEK_SET) < 0) {
        rc = 1;
        break;
      }
      int32_t want = static_cast<int32_t>(remaining < d.buffer_size ? remaining : d.buffer_size);
      count = upnp_mediafile_read(cache->file, d.buffer, want);
      if (count < 0) {
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:read less than 0 bytes! send (%s)", request->peer_IP);
        rc = 1;
        break;
      }
      if (count > 0) {
        offset += count;
        if (d.lpcm) swap_sample_bytes(d.buffer, static_cast<int32_t>(count));
        if (HTTP_send_body_part(request->socket, chunked, d.buffer, count) != 0) {
          UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:send (%s)", request->peer_IP);
          rc = 1;
          break;
        }
      }
    }
    if (count > 0) {
      sent += count;
      continue;
    }
    if (!growing) {
      // A file shorter than announced came up short; one of unknown length
      // ends here.
      whole = length < 0;
      break;
    }
    // The end of the file: a converter may still be writing it.
    const int32_t status = http_delivery_file_lock_status(cache->path);
    if (status == HTTP_DELIVERY_OUTPUT_WRITING) {
      Sleep(k_grow_pause_ms);
      continue;
    }
    if (status == HTTP_DELIVERY_OUTPUT_FAILED) break;
    if (writer_done) {
      whole = true;
      break;
    }
    // It stopped between the last read and this look: read once more.
    writer_done = true;
  }
  if (rc != 0) return rc;
  // A body that ends before its end (the file shrank, the converter failed
  // or the server stops) leaves the client waiting for bytes that never
  // come or, chunked, without its last chunk; the connection cannot carry
  // another answer.
  if (!whole) return 1;
  if (HTTP_send_body_end(request->socket, chunked) != 0) return 1;
  return 0;
}

// True when the request asks for the DVD padding packet in front of the
// body: the MPEG file of a player model that uploads, with an IFO file.
bool wants_mpeg_padding(HTTP_request *request) {
  if (upnp_ini_file_getInt(UPNP_INI_UPLOADENABLED) == 0) return false;
  if (!strcasestr(request->header, ".mpg") || !strcasestr(request->header, "7_03_128_04")) return false;
  const char *object = strstr(request->URL, "/O");
  if (!object) return false;
  char id[HTTP_URL_SIZE];
  snprintf(id, sizeof id, "%s", object + 2);
  char *uri = nullptr;
  http_delivery_lookup_ifo_uri(id, request, &uri);
  bool found = uri && uri[0];
  if (uri) upnp_free_impl(uri);
  return found;
}

}  // namespace

int HTTP_send_file(HTTP_request *request) {
  const unsigned int client = static_cast<unsigned int>(request->client_id);
  if (upnp_client_db_redsonic_compliant(client)) {
    // These players ask for index and subtitle files that no item has; an
    // empty answer lets them go on.
    if (strstr(request->URL, ".idx") || strstr(request->URL, ".srt")) {
      request->length = 0;
      request->content_type = HTTP_CONTENT_TYPE_OCTET;
      return HTTP_send_header(request, 200);
    }
  } else if (strstr(request->URL, "?albumArt=true") && upnp_client_db_wmc_compliant(client)) {
    return HTTP_send_albumart(request);
  }
  // A "/disk" URL carries the operation digits of its resource's
  // protocolInfo; without them the resource announced no time seek, and a
  // slice cut in proportion to the time is no stream a player can decode.
  // Announced or refused seeks are judged by the delivery itself.
  HTTP_get_range_header(request);
  if (request->time_seek && !strstr(request->URL, "-OP")) {
    request->chunked = 0;
    return HTTP_send_error_code(request, 406);
  }
  return HTTP_send_file_now(request);
}

http_file_cache *http_file_filecache_open(HTTP_request *request) noexcept {
  if (!request) return nullptr;
  char *object = strstr(request->URL, "/O");
  if (!object) return nullptr;
  const char kind = kind_of_url(request->URL);
  char *url = upnp_strdup_impl(request->URL);
  if (!url) return nullptr;

  char *path = nullptr;
  char *mime = nullptr;
  int64_t duration = 0;
  int32_t wav_header_length = k_default_wav_header;
  http_delivery_lookup_file(object + 2, &path, &duration, &mime, &wav_header_length);
  auto fail = [&]() -> http_file_cache * {
    if (path) upnp_free_impl(path);
    if (mime) upnp_free_impl(mime);
    if (url) upnp_free_impl(url);
    return nullptr;
  };
  if (!path) return fail();

  upnp_file_info info{};
  if (upnp_mediafile_stat(path, &info) != 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP: file %s, id %s in database but not accessable", path, object + 2);
    upnp_rm_check_path(path);
    return fail();
  }
  if (has_subtitle_extension(request->URL)) {
    if (path) upnp_free_impl(path);
    if (mime) upnp_free_impl(mime);
    path = nullptr;
    mime = nullptr;
    duration = 0;
    http_delivery_lookup_subtitle(object + 2, &path);
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:SBR %s --> %s", request->URL, path ? path : "");
    if (!path || upnp_mediafile_stat(path, &info) != 0) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:SBR %s --> SRT DOES NOT EXIST", request->URL);
      return fail();
    }
  }

  auto *cache = static_cast<http_file_cache *>(upnp_calloc_impl(1, sizeof(http_file_cache)));
  if (!cache) return fail();
  cache->path = path;
  cache->mime = mime;
  cache->url = url;
  cache->kind = kind;
  cache->duration = static_cast<int32_t>(duration < INT32_MIN ? INT32_MIN : duration > INT32_MAX ? INT32_MAX : duration);
  cache->size = info.size;
  cache->modification_time = static_cast<uint32_t>(info.modification_time);
  cache->wav_header_length = wav_header_length;
  cache->file = upnp_mediafile_open_read(path);
  if (!cache->file) {
    http_file_filecache_free(cache);
    return nullptr;
  }
  if (upnp_timeseek_read_info(path, &cache->timeseek) != 0) cache->timeseek = nullptr;
  if (request->method != HTTP_METHOD_HEAD)
    http_delivery_count_play(cache->url, cache->path, request->peer_IP, request->client_id);
  return cache;
}

void http_file_filecache_free(http_file_cache *cache) noexcept {
  if (!cache) return;
  upnp_file_close(cache->file);
  if (cache->path) upnp_free_impl(cache->path);
  if (cache->mime) upnp_free_impl(cache->mime);
  if (cache->url) upnp_free_impl(cache->url);
  upnp_timeseek_free(cache->timeseek);
  upnp_free_impl(cache);
}

int64_t http_file_filecache_modification_time(const http_file_cache *cache) noexcept {
  return cache ? cache->modification_time : 0;
}

http_file_range http_file_resolve_range(int64_t start, int64_t end, bool time_seek, int64_t length,
                                        int64_t duration) noexcept {
  http_file_range r{0, start, end};
  if (start == HTTP_RANGE_BAD || end == HTTP_RANGE_BAD) {
    r.status = 400;
  } else if (start == HTTP_RANGE_UNSUPPORTED || end == HTTP_RANGE_UNSUPPORTED) {
    r.status = 406;
  } else if (!time_seek && start == HTTP_RANGE_SUFFIX) {
    // The last end bytes: none is no range at all.
    if (end <= 0 || length <= 0) {
      r.status = 416;
    } else {
      r.start = end >= length ? 0 : length - end;
      r.end = length - 1;
    }
  }
  if (r.status) return r;
  if (r.start >= 0 && r.end >= 0 && r.end < r.start)
    r.status = 400;
  else if (!time_seek && r.start >= 0 && r.start >= length)
    // A start at the length selects no byte at all.
    r.status = 416;
  else if (time_seek && r.start >= 0 && r.start > duration)
    r.status = 416;
  if (r.status) return r;
  // Times are compared with the duration, bytes with the length.
  if (time_seek) {
    if (r.end >= 0 && duration > 0 && r.end > duration) r.end = duration;
  } else if (r.end > length) {
    r.end = length;
  }
  return r;
}

http_file_span http_file_byte_span(int64_t start, int64_t end, int64_t length) noexcept {
  http_file_span span{end, 0};
  if (end < 0 || end >= length) span.end = length - 1 < 0 ? 0 : length - 1;
  int64_t count = span.end - start + 1;
  span.length = count > length ? length : count;
  return span;
}

namespace {

// Takes the connection's cache when it serves this URL, else opens the
// file of the request's object (the ".wav" file of an LPCM URL). False when
// there is no such file.
bool take_cache(HTTP_request *request, delivery &d) {
  if (request->file_cache && strcmp(request->file_cache->url, request->URL) != 0) {
    http_file_filecache_free(request->file_cache);
    request->file_cache = nullptr;
  }
  if (char *extension = lpcm_extension(request->URL)) {
    // The samples of the WAV file, without its header: the cache is keyed
    // by the ".wav" form of the URL.
    memcpy(extension, ".wav", 4);
    extension[4] = '\0';
    http_file_filecache_free(request->file_cache);
    request->file_cache = http_file_filecache_open(request);
    if (!request->file_cache) return false;
    d.lpcm = true;
  }
  if (!request->file_cache) {
    request->file_cache = http_file_filecache_open(request);
    if (!request->file_cache) return false;
  }
  d.cache = request->file_cache;
  d.header_length = d.cache->wav_header_length > 0 ? d.cache->wav_header_length : k_default_wav_header;
  return true;
}

// Sets the length, duration and content type of the whole resource; returns
// its length in bytes.
int64_t describe_content(HTTP_request *request, const delivery &d) {
  const http_file_cache *cache = d.cache;
  request->duration = cache->duration;
  int64_t total = cache->size;
  if (d.lpcm) total = total > d.header_length ? total - d.header_length : 0;
  request->total_length = total;
  request->length = total;
  if (d.lpcm)
    request->content_type = "audio/L16";
  else if (cache->mime && cache->mime[0])
    request->content_type = cache->mime;
  else
    request->content_type = HTTP_get_mime_type(request, HTTP_get_extension(cache->path));
  if (!request->content_type) request->content_type = HTTP_CONTENT_TYPE_OCTET;
  // Every file goes out through here: the owner's media, uploads, album
  // art and the pictures of the resources folder.
  HTTP_add_file_safety_headers(request);
  return total;
}

// Turns the times of a time seek into bytes of total: through the stored
// time-seek table, else in proportion to the duration. False when the start
// lands at or past the end of the file.
bool seek_to_time(HTTP_request *request, const http_file_cache *cache, int64_t total) {
  int64_t &start = request->range_start;
  int64_t &end = request->range_end;
  if (cache->timeseek) {
    upnp_timeseek_set_range(request, cache->timeseek);
  } else if (request->duration > 0) {
    const float duration = static_cast<float>(request->duration);
    start = static_cast<int64_t>(static_cast<float>(start) / duration * static_cast<float>(total));
    if (end >= 0) end = static_cast<int64_t>(static_cast<float>(end) / duration * static_cast<float>(total));
  }
  // Rounding or a table that reaches past the file may land the start at
  // its end.
  if (start >= total) return false;
  if (end >= 0 && end < start) end = start;
  return true;
}

// Sends the header under status asked and then the body.
int send_answer(delivery &d, int asked) {
  HTTP_request *request = d.request;
  // The buffer is taken before the header goes out, so that a shortage can
  // still be answered with a page of its own.
  if (request->method != HTTP_METHOD_HEAD && needs_buffer(d)) {
    d.buffer = allocate_buffer(d.cache->kind, request->length, &d.buffer_size);
    if (!d.buffer) return HTTP_send_file_not_found(request);
  }
  int rc = HTTP_send_header(request, asked);
  // The header writer may answer with an error page of its own (the DLNA
  // checks); the body goes out only under the status asked for.
  if (rc == 0 && request->sent_status == asked && request->method != HTTP_METHOD_HEAD) rc = send_body(d);
  if (d.buffer) upnp_free_impl(d.buffer);
  return rc;
}

// The socket priority of a media answer; DLNA 1.5 clients get the one of
// their transfer mode from the header writer.
void set_priority(const HTTP_request *request) {
  if (request->DLNA_version == 15) return;
  setSockOptInteractivePriority(request->socket);
  if (strcasestr(request->content_type, "audio/") || strcasestr(request->content_type, "video/"))
    setSockOptAVPriority(request->socket);
}

// A converter's output that is still being written: its length is not known
// yet, so none is stated, no range is promised or served, and the body
// follows the file as it grows.
int send_growing(delivery &d) {
  HTTP_request *request = d.request;
  request->no_byte_ranges = 1;
  const int32_t status = HTTP_unknown_length_status(request);
  if (status != 200) return HTTP_send_error_code(request, status);
  request->range_start = request->range_end = HTTP_RANGE_NONE;
  request->time_seek = 0;
  request->total_length = HTTP_UNKNOWN_LENGTH;
  request->length = HTTP_UNKNOWN_LENGTH;
  HTTP_add_header(request, "Pragma: no-cache\r\nCache-Control: no-cache\r\nExpires: -1\r\n");
  d.padding_pending = wants_mpeg_padding(request);
  set_priority(request);
  // The framing is settled now, so that the buffer chunks need is taken
  // before the header goes out.
  HTTP_settle_body_framing(request);
  return send_answer(d, 200);
}

}  // namespace

int HTTP_send_file_now(HTTP_request *request) noexcept {
  if (!request) return 1;
  request->chunked = 0;
  delivery d{request, nullptr, false, 0, false, nullptr, 0};
  if (!take_cache(request, d)) return HTTP_send_file_not_found(request);
  int64_t total = describe_content(request, d);

  HTTP_get_range_header(request);
  if (is_growing(request)) return send_growing(d);
  const http_file_range range = http_file_resolve_range(request->range_start, request->range_end,
                                                        request->time_seek != 0, total, request->duration);
  if (range.status) return HTTP_send_error_code(request, range.status);
  request->range_start = range.start;
  request->range_end = range.end;
  if (request->time_seek && request->range_start >= 0 && !seek_to_time(request, d.cache, total))
    return HTTP_send_error_code(request, 416);

  set_priority(request);
  if (request->range_start < 0) {
    const unsigned int client = static_cast<unsigned int>(request->client_id);
    request->chunked = request->version > 10 && upnp_client_db_supports_chunked(client) ? 1 : 0;
    if (wants_mpeg_padding(request)) {
      d.padding_pending = true;
      if (request->length >= 0) request->length += static_cast<int64_t>(sizeof k_mpeg_padding);
    }
    return send_answer(d, 200);
  }
  request->chunked = 0;
  const http_file_span span = http_file_byte_span(request->range_start, request->range_end, total);
  request->range_end = span.end;
  request->length = span.length;
  return send_answer(d, 206);
}

int HTTP_send_this_file(HTTP_request *request, const char *path, char kind) noexcept {
  if (!request) return 1;
  if (request->file_cache) {
    if (strcmp(request->file_cache->url, request->URL) == 0) return HTTP_send_file_now(request);
    http_file_filecache_free(request->file_cache);
    request->file_cache = nullptr;
  }
  upnp_file_info info{};
  if (!path || upnp_mediafile_stat(path, &info) != 0) return HTTP_send_file_not_found(request);
  auto *cache = static_cast<http_file_cache *>(upnp_calloc_impl(1, sizeof(http_file_cache)));
  if (!cache) return HTTP_send_file_not_found(request);
  cache->path = upnp_strdup_impl(path);
  cache->url = upnp_strdup_impl(request->URL);
  cache->kind = kind;
  cache->duration = request->growing_content ? 0 : -1;
  cache->size = info.size;
  cache->modification_time = static_cast<uint32_t>(info.modification_time);
  cache->file = cache->path && cache->url ? upnp_mediafile_open_read(path) : nullptr;
  if (!cache->file) {
    http_file_filecache_free(cache);
    return HTTP_send_file_not_found(request);
  }
  request->file_cache = cache;
  int rc = HTTP_send_file_now(request);
  http_file_filecache_free(request->file_cache);
  request->file_cache = nullptr;
  return rc;
}

namespace {

// Pictures of the resources folder that DIDL-Lite names (the placeholder
// album art) and so must be served to any client.
const char *const k_resource_picture_extensions[] = {"jpg", "png"};

// True for a plain file name of the resources folder: no folder part, no
// leading dot, no query, only the characters the shipped names use.
bool plain_resource_name(const char *name) {
  if (!*name || *name == '.') return false;
  for (const char *c = name; *c; ++c)
    if (!isalnum(static_cast<unsigned char>(*c)) && *c != '_' && *c != '-' && *c != '.') return false;
  return true;
}

}  // namespace

int HTTP_send_resource_picture(HTTP_request *request) {
  if (!request) return 1;
  const char *prefix = "/resources/";
  const char *name = strncmp(request->URL, prefix, strlen(prefix)) == 0 ? request->URL + strlen(prefix) : nullptr;
  const char *extension = name ? HTTP_get_extension(name) : nullptr;
  bool picture = false;
  for (const char *known : k_resource_picture_extensions)
    picture = picture || (extension && strcasecmp(extension, known) == 0);
  // The other files of the folder belong to the configuration pages.
  if (!picture || !plain_resource_name(name)) return HTTP_not_implemented(request);
  const char *program_dir = upnp_ini_file_get_EXE_Dir();
  std::string path = std::string(program_dir ? program_dir : ".") + "/resources/" + name;
  return HTTP_send_this_file(request, path.c_str(), 'x');
}

