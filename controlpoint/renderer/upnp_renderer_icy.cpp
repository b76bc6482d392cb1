// Live ICY streams: the station connection with its playlist and redirect
// answers, the station data of the head, and the receive loop that takes
// the metadata blocks out of the audio.

#include "upnp_renderer_icy.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_client.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_renderer_backend.h"
#include "upnp_renderer_http_stream.h"
#include "upnp_renderer_stream_int.h"
#include "upnp_string.h"

namespace {

// Sent by upnp_renderer_get_shoutcast_stream with each station request. The Icy-MetaData line asks
// the station to mix metadata blocks into the audio. Their spacing comes back as icy-metaint,
// which upnp_icy_from_head stores and the receive loop later counts against.
const char k_request_headers[] = "User-Agent: WinampMPEG/5.11\r\nIcy-MetaData:1\r\n";

void release(void *block) {
  if (block) upnp_free_impl(block);
}

// The value after tag up to the CR LF of its line, as it stands; null
// when the tag is missing or no memory.
char *header_text(const char *head, const char *tag) {
  const char *at = strstr(head, tag);
  if (!at) return nullptr;
  at += strlen(tag);
  return upnp_strndup_impl(at, strcspn(at, "\r\n"));
}

// Zero stands for a missing tag, text without digits, a negative value and a value above INT32_MAX
// alike, so callers test only for a value above 0. "icy-metaint:16000" gives 16000, "icy-pub:-1"
// gives 0.
int32_t header_number(const char *head, const char *tag) {
  const char *at = strstr(head, tag);
  if (!at) return 0;
  const long value = strtol(at + strlen(tag), nullptr, 10);
  return value > 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
}

// The URL that begins at "http://" in text, up to the first control
// character or blank; empty when there is none.
std::string url_in(const char *text, size_t limit) {
  const char *at = text ? strstr(text, "http://") : nullptr;
  if (!at) return std::string();
  // The terminating NUL also ends the scan, and limit caps the length of the URL, not the distance
  // searched for its start.
  size_t n = 0;
  while (at[n] && static_cast<unsigned char>(at[n]) > ' ' && n < limit) ++n;
  return std::string(at, n);
}

// The MIME type of the last path segment's extension, or null when it is
// not a known one.
const char *type_of_extension(const char *url) {
  const char *slash = strrchr(url, '/');
  const char *name = slash ? slash + 1 : url;
  if (!strchr(name, '.')) return nullptr;
  const char *type = HTTP_get_mime_type(nullptr, HTTP_get_extension(name));
  // The generic binary type counts as unknown, because the caller wants a replacement for exactly
  // such a type.
  return type && strcmp(type, "application/octet-stream") != 0 ? type : nullptr;
}

// Reads exactly n bytes through the ICY reader; false when the stream
// ended or failed first.
bool read_fully(int sock, char *to, int32_t n, upnp_icy_reader *reader) {
  // One receive may return less than asked, so the loop goes on until n is used up. Going through
  // the reader keeps chunk-size lines out of the bytes, even when a metadata block spans two
  // chunks.
  while (n > 0) {
    const ssize_t got = receive_shoutcast_data(sock, to, n, MSG_NOSIGNAL, reader);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<int32_t>(got);
  }
  return true;
}

// Takes one value of the block: after the tag and its quote, up to "';" or
// the block's end. Adds bit to *changes when it differs from *stored.
void take_value(char *block, const char *tag, char **stored, uint32_t bit, uint32_t *changes) {
  char *at = strstr(block, tag);
  if (!at) return;
  at += strlen(tag);
  // The test keeps the pointer on the NUL when the block ends right after the tag.
  if (*at) ++at;  // the opening quote
  // Searching for quote and semicolon together lets an apostrophe stand inside a value:
  // StreamTitle='Don't Stop'; gives Don't Stop.
  char *end = strstr(at, "';");
  const size_t n = end ? static_cast<size_t>(end - at) : strlen(at);
  // Stations may repeat the same block, so an equal value returns before a copy is made or a
  // change bit is set.
  if (*stored && strlen(*stored) == n && memcmp(*stored, at, n) == 0) return;
  char *copy = upnp_strndup_impl(at, n);
  // Without memory the old value stays and no bit is set, so the bits match what is stored.
  if (!copy) return;
  release(*stored);
  *stored = copy;
  *changes |= bit;
}

}  // namespace

upnp_renderer_icy *upnp_icy_from_head(const char *head) noexcept {
  if (!head) return nullptr;
  // Zeroed memory makes the pointers null and audio_count 0, so the record can be released half
  // filled and counting starts at the first audio byte.
  upnp_renderer_icy *icy = static_cast<upnp_renderer_icy *>(upnp_calloc_impl(1, sizeof(upnp_renderer_icy)));
  if (!icy) return nullptr;
  icy->metaint = header_number(head, "icy-metaint:");
  // The block buffer exists only when metaint is above 0, the same condition under which the
  // receive loop writes to it.
  if (icy->metaint > 0) {
    icy->metadata = static_cast<char *>(upnp_calloc_impl(1, UPNP_ICY_METADATA_SIZE));
    if (!icy->metadata) {
      upnp_renderer_release_icy(icy);
      return nullptr;
    }
  }
  icy->name = header_text(head, "icy-name:");
  icy->genre = header_text(head, "icy-genre:");
  icy->url = header_text(head, "icy-url:");
  icy->pub = header_number(head, "icy-pub:");
  icy->bitrate = header_number(head, "icy-br:");
  return icy;
}

void upnp_renderer_release_icy(upnp_renderer_icy *icy) noexcept {
  if (!icy) return;
  release(icy->name);
  release(icy->genre);
  release(icy->url);
  release(icy->title);
  release(icy->stream_url);
  release(icy->metadata);
  upnp_free_impl(icy);
}

void upnp_icy_parse_metadata(upnp_renderer_icy *icy, char *block) noexcept {
  if (!icy || !block) return;
  uint32_t changes = 0;
  take_value(block, "StreamTitle=", &icy->title, UPNP_ICY_TITLE_CHANGED, &changes);
  // Both values share one local mask, which is then added to the bits already set. A block without
  // one of the tags leaves that stored value alone.
  take_value(block, "StreamUrl=", &icy->stream_url, UPNP_ICY_URL_CHANGED, &changes);
  icy->changes |= changes;
}

int32_t upnp_renderer_get_shoutcast_stream(upnp_stream__thread *self) noexcept {
  upnp_renderer_streaminfo *stream = self->stream;
  std::string url;
  {
    // The URL is copied under the lock, so the network calls below run without holding it and
    // redirects change only the local copy.
    upnp_lock_guard guard(&stream->lock);
    url = stream->url ? stream->url : "";
  }
  if (url.compare(0, 7, "http://") != 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "Shoutcast invocation failed");
    return 0;
  }
  int32_t redirects = 0;
  // Each round either accepts, gives up or follows one of at most
  // UPNP_STREAM_MAX_REDIRECTS redirections.
  for (;;) {
    const int sock = HTTP_open_ttl(url.c_str(), 0);
    if (sock < 0) return 0;
    upnp_stream__set_socket(self, sock);
    if (HTTP_get_request(sock, url.c_str(), k_request_headers) != 0) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "Shoutcast connection to %s failed", url.c_str());
      upnp_stream__close_own_socket(self);
      return 0;
    }
    memset(stream->head, 0, sizeof stream->head);
    const size_t n = HTTP_get_header(sock, stream->head, sizeof stream->head);
    // The forced NUL bounds the string searches below even when the head fills the whole buffer.
    stream->head[sizeof stream->head - 1] = '\0';
    if (n == 0 || strstr(stream->head, "ICY 404") || strstr(stream->head, "ICY 400")) {
      upnp_stream__close_own_socket(self);
      return 0;
    }
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Shoutcast response header:\n%s", stream->head);
    const int status = HTTP_parse_header_response(stream->head);
    char *mime = HTTP_parse_header_mime_type(stream->head);
    // An "ICY 200" answer is accepted whatever its type, even without one. A plain 200 needs a
    // type that is not text, since a text answer is taken for a playlist and searched for an
    // address below.
    const bool accepted =
        strstr(stream->head, "ICY 200") || (status == 200 && mime && !upnp_istrstr(mime, "text/"));
    if (accepted) {
      upnp_renderer_icy *icy = upnp_icy_from_head(stream->head);
      if (!icy) {
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "OUT OF MEMORY creating Shoutcast struct");
        release(mime);
        upnp_stream__close_own_socket(self);
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "Shoutcast invocation failed");
        return 0;
      }
      if (mime && (strcasecmp(mime, "application/octet-stream") == 0 ||
                   strcasecmp(mime, "application/force-download") == 0)) {
        upnp_lock_guard guard(&stream->lock);
        // The extension comes from the URL in the record, not from a redirect target held in url.
        // For a path ending in .mp3 the generic type gives way to the one HTTP_get_mime_type knows
        // for that extension; without one, mime stays as received.
        const char *better = stream->url ? type_of_extension(stream->url) : nullptr;
        char *copy = better ? upnp_strdup_impl(better) : nullptr;
        if (copy) {
          UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Replacing shoutcast mime-type %s with %s", mime, copy);
          release(mime);
          mime = copy;
        }
      }
      {
        // The record takes over mime and icy here, so neither is released on this path. The old
        // values are freed and replaced under one lock, so a reader holding it sees a matching
        // pair.
        upnp_lock_guard guard(&stream->lock);
        release(stream->mime_type);
        stream->mime_type = mime;
        upnp_renderer_release_icy(stream->icy);
        stream->icy = icy;
      }
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Valid Shoutcast response");
      return 1;
    }
    release(mime);
    // A 200 gets past this test because it may be a playlist whose body names the station.
    if (status != 200 && status != 301 && status != 302 && status != 307) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "No Shoutcast response from %s", url.c_str());
      upnp_stream__close_own_socket(self);
      return 0;
    }
    // The counter rises before the test: with a limit of 10 the tenth redirect is still followed
    // and the eleventh gives up.
    if (++redirects > UPNP_STREAM_MAX_REDIRECTS) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "Giving up on Shoutcast - too many redirections");
      upnp_stream__close_own_socket(self);
      return 0;
    }
    std::string next = url_in(stream->head, UPNP_STREAM_HEAD_SIZE);
    if (next.empty()) {
      // A playlist: the station's address is in the body.
      upnp_string *body = HTTP_receive_body_limited(sock, stream->head, UPNP_STREAM_HEAD_SIZE, nullptr);
      next = url_in(body ? body->data : nullptr, UPNP_STREAM_HEAD_SIZE);
      upnp_string_free(body);
    }
    upnp_stream__close_own_socket(self);
    if (next.empty()) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "No Shoutcast response from %s", url.c_str());
      return 0;
    }
    url = next;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Following Shoutcast redirect to %s", url.c_str());
    // Checked before the next connection is opened, so a stop or a replacement during the
    // redirects ends the chain with no socket left open.
    if (upnp_stream__replaced(self) || upnp_stream__state(stream) >= UPNP_STREAM_STATE_STOP_REQUESTED) return 0;
  }
}

ssize_t receive_shoutcast_data(int socket, char *buffer, int32_t count, int flags, upnp_icy_reader *reader) noexcept {
  if (!buffer || count <= 0) return 0;
  if (!reader || !reader->chunked) return upnp_recv(socket, buffer, static_cast<size_t>(count), flags);
  int32_t placed = 0;
  // A chunked read goes on across chunk borders until count bytes are placed or the body ends,
  // whereas the plain path above returns whatever one receive gives.
  while (placed < count) {
    if (reader->chunk_left <= 0) {
      char line[UPNP_ICY_CHUNK_LINE_MAX + 1];
      int32_t n = 0;
      for (;;) {
        // The line is read byte by byte so that no body data is taken with it. This limit leaves
        // room for the NUL in the array.
        if (n == UPNP_ICY_CHUNK_LINE_MAX) return -1;
        if (upnp_recv(socket, line + n, 1, flags) != 1) return -1;
        if (line[n++] == '\n') break;
      }
      line[n] = '\0';
      int64_t size = 0;
      if (!upnp_renderer_parse_chunk_size(line, &size)) return -1;
      // A size of 0 marks the last chunk. Bytes already placed are returned first; with none
      // placed the result is -1, which the callers here treat like an end.
      if (size <= 0) return placed > 0 ? placed : -1;
      reader->chunk_left = size;
    }
    // With 1000 bytes still wanted and 300 left in the chunk, this asks for 300, and the loop then
    // reads the next size line.
    const int64_t want64 = count - placed < reader->chunk_left ? count - placed : reader->chunk_left;
    const ssize_t got = upnp_recv(socket, buffer + placed, static_cast<size_t>(want64), flags);
    if (got < 0) return -1;
    if (got == 0) return placed;
    placed += static_cast<int32_t>(got);
    reader->chunk_left -= got;
    // The CR LF after the chunk data is consumed at once, so the next call starts exactly at a
    // size line.
    if (reader->chunk_left == 0) {
      char crlf[2];
      if (upnp_recv(socket, crlf, 1, flags) != 1 || upnp_recv(socket, crlf + 1, 1, flags) != 1 || crlf[0] != '\r' ||
          crlf[1] != '\n')
        return -1;
    }
  }
  return placed;
}

int32_t upnp_renderer_receive_shoutcast_stream(upnp_stream__thread *self) noexcept {
  upnp_renderer_streaminfo *stream = self->stream;
  upnp_renderer_icy *icy = stream->icy;
  if (!icy || !stream->player_buffer || upnp_stream__replaced(self)) return 0;
  upnp_icy_reader reader = {0, 0};
  const char *encoding = upnp_istrstr(stream->head, "Transfer-Encoding:");
  if (encoding) {
    // Cutting the copy at the line end keeps the word "chunked" in a later header from switching
    // the decoding on.
    const size_t n = strcspn(encoding, "\r\n");
    const std::string line(encoding, n);
    reader.chunked = upnp_istrstr(line.c_str(), "chunked") ? 1 : 0;
  }
  while (upnp_stream__state(stream) <= UPNP_STREAM_STATE_LAST_RUNNING && !upnp_stream__replaced(self)) {
    int32_t want = stream->player_buffer_size;
    // A read never crosses into a metadata block: with metaint 16000 and 15900 bytes counted, at
    // most 100 are asked for. That is why audio_count can reach metaint but not pass it.
    if (icy->metaint > 0 && icy->metaint - icy->audio_count < want) want = icy->metaint - icy->audio_count;
    const ssize_t got = receive_shoutcast_data(self->sock, stream->player_buffer, want, MSG_NOSIGNAL, &reader);
    if (got > 0 && icy->metaint > 0) {
      icy->audio_count += static_cast<int32_t>(got);
      if (icy->audio_count >= icy->metaint) {
        unsigned char length = 0;
        // The length byte is present even when no block follows. Neither it nor the block counts
        // as audio, so the counter restarts at 0.
        if (!read_fully(self->sock, reinterpret_cast<char *>(&length), 1, &reader)) break;
        icy->audio_count = 0;
        if (length > 0) {
          // 255 x 16 bytes at most: the block always fits its 4097 bytes.
          memset(icy->metadata, 0, UPNP_ICY_METADATA_SIZE);
          // The length byte counts units of 16 bytes, so 3 means 48. The buffer was zeroed first,
          // which leaves the text NUL-terminated for the parser.
          if (!read_fully(self->sock, icy->metadata, length * 16, &reader)) break;
          UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Metadata update:\n%s", icy->metadata);
          upnp_icy_parse_metadata(icy, icy->metadata);
        }
      }
    }
    if (got <= 0) break;
    if (!upnp_stream__deliver(self, static_cast<int32_t>(got), "")) return 0;
  }
  // The end state is set only while the stream still counts as running and belongs to this thread,
  // so a stop request or a newer thread's state is not overwritten.
  if (!upnp_stream__replaced(self) && upnp_stream__state(stream) <= UPNP_STREAM_STATE_LAST_RUNNING) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "End of stream");
    upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_END);
  }
  return 0;
}

void upnp_renderer_set_icy_title(const char *text) noexcept {
  // An empty title clears both fields, so the previous song does not stay on show.
  if (!text || !*text) {
    renderer_set_title("");
    renderer_set_artist("");
    return;
  }
  const char *dash = strstr(text, " - ");
  if (!dash) {
    renderer_set_title(text);
    renderer_set_artist("");
    return;
  }
  const std::string artist(text, static_cast<size_t>(dash - text));
  // Skips the three characters of the separator. "Band - Song - Live" gives the artist "Band" and
  // the title "Song - Live", as only the first separator splits.
  renderer_set_title(dash + 3);
  renderer_set_artist(artist.c_str());
}
