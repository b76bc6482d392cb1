// HTTP streams of the stream receiver: the receiver thread with its HEAD
// and GET exchange, plain and chunked bodies, pause by closing or
// stalling, resume and seek by new requests; and the stream features of a
// response head or a protocolInfo.

#include "upnp_renderer_http_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_client.h"
#include "http_range.h"
#include "http_server.h"
#include "upnp_client_util.h"
#include "upnp_cp_ini_file.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_renderer_icy.h"
#include "upnp_renderer_stream_int.h"
#include "upnp_string.h"

namespace {

// Plain comparison, so a header byte above 127, which may be a negative char, simply is not a
// digit; isdigit() would be undefined for it.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char k_none[] = "<null>";

// Number of 100 ms sleeps between two one-byte reads of a stalled pause: 290 makes 29 seconds.
// Atomic because it can be set while receiver threads read it, and it has to stay above 0 since
// pause_by_stalling divides by it.
std::atomic<int32_t> g_stall_steps{290};

void release(void *block) {
  if (block) upnp_free_impl(block);
}

// Parses a non-negative decimal 64-bit number at *p (moving it); false when
// there is no digit or it does not fit.
bool read_int64(const char **p, int64_t *value) {
  // Works on a copy of the pointer, so a failed parse leaves both *p and *value as they were.
  const char *c = *p;
  if (!is_digit(*c)) return false;
  int64_t v = 0;
  for (; is_digit(*c); ++c) {
    const int digit = *c - '0';
    // Tested before multiplying, as signed overflow is undefined. With v = 922337203685477580 a
    // digit 7 still passes and gives exactly INT64_MAX, while for a digit 8 the bound drops to
    // 922337203685477579 and the number is refused.
    if (v > (INT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *p = c;
  *value = v;
  return true;
}

// Copies the line of the head that begins at the tag (found without case)
// into out, without its CR; false when the tag is missing or the line has
// no CR before the end of the head.
bool extract_line(const char *head, const char *tag, char *out, size_t size) {
  const char *at = upnp_istrstr(head, tag);
  if (!at) return false;
  const char *cr = strchr(at, '\r');
  if (!cr) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "extractLine Malformed header, does not end with CRLF\n%s", head);
    return false;
  }
  size_t n = static_cast<size_t>(cr - at);
  // A longer line is cut to fit with its terminator, so size must be at least 1.
  if (n >= size) n = size - 1;
  memcpy(out, at, n);
  out[n] = '\0';
  return true;
}

// "bytes" [blanks and '='] start [...] "/" total. true when the total was
// above 0, which ends the search for positions.
bool set_length_and_offset_from_byte_range(upnp_renderer_streaminfo *stream, const char *line) {
  // For "Content-Range: bytes 500-999/2000" the start gives position and start_offset 500, the end
  // 999 is skipped by the search for the slash, and the total gives length 2000.
  const char *p = upnp_istrstr(line, "bytes");
  if (!p) return false;
  p += 5;
  while (*p == ' ' || *p == '\t' || *p == '=') ++p;
  int64_t start = 0;
  if (!read_int64(&p, &start)) return false;
  stream->position = start;
  stream->start_offset = start;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "setLengthAndOffsetFromByteRange Stream position is %" PRId64, start);
  const char *slash = strchr(p, '/');
  int64_t total = 0;
  if (!slash) return false;
  const char *t = slash + 1;
  if (!read_int64(&t, &total)) return false;
  // The length only grows here, so a smaller total in a later answer does not shrink what is
  // already known.
  if (total > stream->length) {
    stream->length = total;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "setLengthAndOffsetFromByteRange Stream length is %" PRId64, total);
  }
  return total != 0;
}

// Position and duration are taken independently: a negative result of the time parser leaves that
// field alone, so a line without a usable duration keeps the one from an earlier head.
void set_time_offset_and_duration(upnp_renderer_streaminfo *stream, const char *line) {
  const char *npt = upnp_istrstr(line, "npt");
  const char *eq = npt ? strchr(npt, '=') : nullptr;
  if (!eq) return;
  const int32_t at = HTTP_parse_time_range(eq + 1, nullptr);
  if (at >= 0) {
    stream->time_position = at;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "setTimeOffsetAndDuration Stream time position is %ld ms",
             static_cast<long>(at));
  }
  const char *slash = strchr(eq, '/');
  if (!slash) return;
  const int32_t duration = HTTP_parse_time_range(slash + 1, nullptr);
  if (duration >= 0) {
    stream->duration = duration;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "setTimeOffsetAndDuration Stream duration is %ld ms",
             static_cast<long>(duration));
  }
}

bool is_http_url(const char *url) { return url && strncasecmp(url, "http://", 7) == 0; }

// A connection that stays open after a HEAD: HTTP/1.1 without
// "Connection: close", or HTTP/1.0 with "Connection: keep-alive".
bool is_persistent(const char *head) {
  // The seven characters of "HTTP/1." are followed by the minor version, so version[7] is '1' for
  // HTTP/1.1. A head without that text, such as an "ICY 200 OK" answer, counts as not persistent.
  const char *version = upnp_istrstr(head, "HTTP/1.");
  if (!version) return false;
  // The leading newline ties the name to the start of a line, so "Proxy-Connection:" does not
  // match; 12 is the length of the tag with that newline and the colon.
  const char *connection = upnp_istrstr(head, "\nconnection:");
  const char *value = connection ? connection + 12 : nullptr;
  if (value)
    while (*value == ' ' || *value == '\t') ++value;
  // The minor version decides the default: above 0 the connection stays unless "close" is given,
  // at 0 it closes unless "keep-alive" is given. If the text ends right after "HTTP/1." both tests
  // fail and the answer is false.
  if (version[7] != '0' && version[7] != '\0') return !(value && strncasecmp(value, "close", 5) == 0);
  return version[7] == '0' && value && strncasecmp(value, "keep-", 5) == 0;
}

// A snapshot: the lock is released on return, so another thread may change the flags before the
// caller acts on them.
uint64_t flags_of(upnp_renderer_streaminfo *stream) {
  upnp_lock_guard guard(&stream->lock);
  return stream->flags;
}

void add_flags(upnp_renderer_streaminfo *stream, uint64_t flags) {
  upnp_lock_guard guard(&stream->lock);
  stream->flags |= flags;
}

// Relies on the order of the state constants, where STOP_REQUESTED and the values after it mean
// that the stream is to end. A replaced thread counts as aborted whatever the state, because the
// state then belongs to its successor.
bool aborted(upnp_stream__thread *self) {
  return upnp_stream__state(self->stream) >= UPNP_STREAM_STATE_STOP_REQUESTED || upnp_stream__replaced(self);
}

// Reads a response head into the record's head buffer, skipping interim
// answers; its length, 0 when none came.
size_t read_head(upnp_stream__thread *self) {
  upnp_renderer_streaminfo *stream = self->stream;
  // Allows HTTP_CLIENT_MAX_INTERIM answers of class 1xx and one more head after them. A "100
  // Continue" followed by "200 OK" returns the length of the second head.
  for (int32_t interim = 0; interim <= HTTP_CLIENT_MAX_INTERIM; ++interim) {
    // The buffer is searched as a string and is also used for chunk size lines, so nothing of its
    // former content may remain behind a shorter head.
    memset(stream->head, 0, sizeof stream->head);
    const size_t n = HTTP_get_header(self->sock, stream->head, sizeof stream->head);
    if (n == 0) return 0;
    const int status = HTTP_parse_header_response(stream->head);
    // Any status outside 1xx is handed back, also one that is no success; judging it is left to
    // get_http_header.
    if (status < 100 || status > 199) return n;
  }
  return 0;
}

void log_head(const char *format, const char *head) {
  // Checked first so that the buffer and the redaction cost nothing when the line would not be
  // logged.
  if (!upnp_log_to_appender(LOG_HTTP, LOG_LEVEL_INFO)) return;
  char *shown = static_cast<char *>(upnp_malloc_impl(UPNP_STREAM_HEAD_SIZE + 64));
  if (!shown) return;
  // The log gets this redacted copy and not the head itself. The format passed in must hold
  // exactly one %s.
  HTTP_redact_header(head, shown, UPNP_STREAM_HEAD_SIZE + 64);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, format, shown);
  upnp_free_impl(shown);
}

// The request and response head of one HEAD or GET, following redirects
// of a GET. The head length, or 0 on failure.
size_t get_http_header(upnp_stream__thread *self, bool head, const char *text) {
  // Each round connects if there is no socket, sends the request and reads a head. A further round
  // follows a failed GET send, once per target, or a redirect. After a GET the socket stays open,
  // positioned at the body; after a HEAD it stays open only if the next GET may reuse it.
  upnp_renderer_streaminfo *stream = self->stream;
  // A GET can go out on the connection left from the HEAD, which the server may have closed
  // meanwhile. One resend over a new connection covers that; a failed HEAD is not repeated.
  bool retry = true;
  for (;;) {
    if (self->sock < 0) {
      char url[HTTP_CLIENT_URL_MAX + 1];
      {
        // The URL is copied so that connecting, which can block, happens without the lock. A
        // missing URL becomes an empty string, which fails the check for plain HTTP below.
        upnp_lock_guard guard(&stream->lock);
        snprintf(url, sizeof url, "%s", stream->url ? stream->url : "");
      }
      // Only plain HTTP is fetched, also where a redirection points.
      const int sock = is_http_url(url) ? HTTP_open_ttl(url, 0) : -1;
      if (sock < 0) {
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "get_http_header Failed to get data socket");
        return 0;
      }
      upnp_stream__set_socket(self, sock);
    }
    const int sent = HTTP_head_or_get_request(head ? "HEAD" : "GET", self->sock, stream->url, text);
    // Looked at before the result of the send: a stop or seek can shut the socket down, and the
    // failure this causes must not lead to a retry.
    if (aborted(self)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "get_http_header Stream aborted concurrently");
      upnp_stream__close_own_socket(self);
      return 0;
    }
    if (sent != 0) {
      upnp_stream__close_own_socket(self);
      if (head || !retry) {
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "get_http_header Failed to send request");
        return 0;
      }
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "get_http_header GET failed - retrying");
      retry = false;
      continue;
    }
    const size_t n = read_head(self);
    // Stands in when no head arrived, so that this case takes the same way out as a refused
    // request.
    int status = 404;
    if (n == 0)
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "get_http_header Did not receive a valid header");
    else
      status = HTTP_parse_header_response(stream->head);
    if (n > 0) log_head("Header is:\n%s", stream->head);
    // Redirects are followed for a GET alone. A HEAD answered with 301 or 302 falls through to the
    // status check and fails, after which the receiver thread can still try a GET.
    if (!head && (status == 301 || status == 302)) {
      char *location = nullptr;
      // The count is kept in the thread's data and not reset here, so a second GET attempt by the
      // same thread shares the limit. Beyond the limit get_location is not called, hence no string
      // is left to free.
      if (++self->redirects > UPNP_STREAM_MAX_REDIRECTS || !get_location(stream->head, &location)) {
        if (self->redirects > UPNP_STREAM_MAX_REDIRECTS)
          UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "get_http_header Giving up after %d redirections",
                   static_cast<int>(UPNP_STREAM_MAX_REDIRECTS));
        upnp_stream__close_own_socket(self);
        return 0;
      }
      {
        // The record takes over the string, under the lock since other threads may read the URL.
        // Because the new URL stays in the record, a later resume or seek goes directly to the
        // redirect target.
        upnp_lock_guard guard(&stream->lock);
        release(stream->url);
        stream->url = location;
      }
      upnp_stream__close_own_socket(self);
      // The next round opens a new connection, possibly to another host, so its first send failure
      // may be retried again.
      retry = true;
      continue;
    }
    if (status != 200 && status != 206) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "Failed to receive data: %d", status);
      upnp_stream__close_own_socket(self);
      return 0;
    }
    // Reading the head can block for long, so a stop or a replacement during that time is honoured
    // before the answer is used.
    if (aborted(self)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Stream aborted concurrently");
      upnp_stream__close_own_socket(self);
      return 0;
    }
    if (!head) return n;
    const bool icy = strncmp(stream->head, "ICY ", 4) == 0;
    // Besides marking the record, this tells receive_http_thread, which tests the flag after a
    // successful HEAD, to take the Shoutcast path instead of sending a GET.
    if (icy) add_flags(stream, UPNP_STREAM_FLAG_LIVE);
    // Each condition rules out reuse: an ICY answer, a server whose head contains this User-Agent
    // text, a connection that is not persistent, and the ini setting against persistent
    // connections. Without reuse the GET connects anew.
    const bool keep = !icy && !upnp_istrstr(stream->head, "User-Agent: UPnP/1.0 DLNADOC/1.00") &&
                      is_persistent(stream->head) && !upnp_ini_file_getBoolean(UPNP_INI_KEY_NO_PERSIST_CONN);
    if (!keep) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Closing connection after HEAD as requested");
      upnp_stream__close_own_socket(self);
    }
    return n;
  }
}

// Takes MIME type and features of the head into the record.
void take_mime_and_features(upnp_renderer_streaminfo *stream) {
  char *mime = HTTP_parse_header_mime_type(stream->head);
  // Gathered in a local value so that the head is parsed before the lock is taken.
  uint64_t features = 0;
  upnp_renderer_add_stream_features(&features, stream->head);
  upnp_lock_guard guard(&stream->lock);
  // The record becomes owner of the returned string. A head without a MIME type keeps the former
  // one.
  if (mime) {
    release(stream->mime_type);
    stream->mime_type = mime;
  }
  // Features are only added, so flags given at creation or found in an earlier head survive.
  stream->flags |= features;
}

// Waits while the player holds the stream paused on a server without byte
// ranges, reading one byte every stall period so that the server keeps
// the connection; the bytes stay in the player buffer. The bytes read when
// the pause ends with the stream running, -1 when it ends otherwise.
int32_t pause_by_stalling(upnp_stream__thread *self, int32_t limit) {
  upnp_renderer_streaminfo *stream = self->stream;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "pauseByStalling...");
  uint32_t state = upnp_stream__state(stream);
  // The state may have changed since the player was told of the pause. If the stream runs again, 0
  // lets the caller read on normally; any other state ends the thread.
  if (state != UPNP_STREAM_STATE_PAUSED) return state <= UPNP_STREAM_STATE_LAST_RUNNING ? 0 : -1;
  int32_t got = 0;
  // At most limit reads, each after one stall period: the loop is bounded.
  for (int32_t steps = 1; !upnp_stream__replaced(self); ++steps) {
    // The state is looked at after every sleep, so a resume or stop is noticed after about 100 ms
    // even though bytes are read far less often.
    Sleep(100);
    state = upnp_stream__state(stream);
    if (state != UPNP_STREAM_STATE_PAUSED) return state <= UPNP_STREAM_STATE_LAST_RUNNING ? got : -1;
    // Steps count from 1, so the first byte is read after a full period: with 290 steps at about
    // 29 s, the next at about 58 s.
    if (steps % g_stall_steps.load() != 0) continue;
    // The limit is the room left for stalled bytes. A player buffer of 16384 bytes and 29 s per
    // byte would last about five and a half days; the period after the last allowed byte stops the
    // stream.
    if (got >= limit) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "pauseByStalling Cannot stall any longer");
      upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_STOP_REQUESTED);
      return -1;
    }
    // Bytes are appended from the start of the player buffer, so the caller can deliver them as
    // one block when the pause ends.
    if (upnp_recv(self->sock, stream->player_buffer + got, 1, MSG_NOSIGNAL) != 1) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "pauseByStalling Failed to read data");
      upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_ERROR);
      return -1;
    }
    ++got;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "pauseByStalling reading one byte (total %d)", static_cast<int>(got));
  }
  // Reached when another thread has taken over. The state is left alone, as it now describes that
  // thread's work.
  return -1;
}

// Before every read: honours a pause. -1 ends the thread (a refusal, a
// pause by closing, a stall that ended the stream); otherwise the bytes a
// stall left in the player buffer (0 without a pause).
int32_t check_for_pause(upnp_stream__thread *self, int32_t limit) {
  upnp_renderer_streaminfo *stream = self->stream;
  {
    upnp_lock_guard guard(&stream->lock);
    // A request not yet honoured and a pause already in force both count; without either the
    // caller reads at once.
    if (!stream->pause_request && stream->state != UPNP_STREAM_STATE_PAUSED) return 0;
  }
  if (upnp_stream__notify(stream, self->me, UPNP_STREAM_STATE_PAUSED, 0)) return -1;
  // With byte ranges the connection is not needed during the pause: this thread ends, and
  // upnp_renderer_resume_http_stream starts a new one with a range from the stored position.
  if (flags_of(stream) & UPNP_STREAM_FLAG_BYTE_RANGES) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "checkForPause Pause by stop/seek");
    upnp_stream__close_own_socket(self);
    return -1;
  }
  return pause_by_stalling(self, limit);
}

bool running(upnp_stream__thread *self) {
  return !upnp_stream__replaced(self) && upnp_stream__state(self->stream) <= UPNP_STREAM_STATE_LAST_RUNNING;
}

// The end of the body before the announced length is a broken transfer,
// not the end of the resource.
void end_of_body(upnp_renderer_streaminfo *stream, ssize_t got, const char *prefix) {
  // With length 1000 and position 600 a closed connection is an error. With length 0 the size is
  // unknown, and the close is the regular end of the body.
  const bool short_body = got == 0 && stream->length > 0 && stream->position < stream->length;
  if (got < 0 || short_body) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "%sReading failure (%" PRId64 " of %" PRId64 " bytes)", prefix,
             stream->position, stream->length);
    upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_ERROR);
    return;
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "%sEnd of stream (socket closed by server)", prefix);
  upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_END);
}

// Plain body: one read of at most the buffer size per round, handed on before the next read. The
// body ends when the server closes the connection, and end_of_body decides whether that was the
// proper end.
void receive_http_stream(upnp_stream__thread *self) {
  static const char k_prefix[] = "receive_http_stream ";
  upnp_renderer_streaminfo *stream = self->stream;
  while (running(self)) {
    const int32_t stalled = check_for_pause(self, stream->player_buffer_size);
    if (stalled < 0) return;
    if (stalled > 0) {
      // The stalled bytes must go out before another read, which would write over them from the
      // start of the same buffer.
      if (!upnp_stream__deliver(self, stalled, k_prefix)) return;
      continue;
    }
    const ssize_t got =
        upnp_recv(self->sock, stream->player_buffer, static_cast<size_t>(stream->player_buffer_size), MSG_NOSIGNAL);
    // Tested before the result is judged: a seek, resume or stop may have shut the socket down,
    // and the 0 or -1 that follows must not be recorded as end or error of the stream.
    if (!running(self)) return;
    if (got <= 0) {
      end_of_body(stream, got, k_prefix);
      return;
    }
    if (!upnp_stream__deliver(self, static_cast<int32_t>(got), k_prefix)) return;
  }
}

// Reads exactly n bytes; false when the connection failed or ended first.
bool recv_exact(int sock, char *to, size_t n) {
  while (n > 0) {
    // A stream socket may return fewer bytes than asked for, for instance the CR alone, hence the
    // loop.
    const ssize_t got = upnp_recv(sock, to, n, MSG_NOSIGNAL);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Each round reads a size line, then that many data bytes, then the CRLF that closes the chunk.
// For "1a\r\n" 26 bytes follow. The loop stays in step with the server only if every byte is
// counted against its chunk.
void receive_http_chunked(upnp_stream__thread *self) {
  static const char k_prefix[] = "receive_http_chunked ";
  upnp_renderer_streaminfo *stream = self->stream;
  while (running(self)) {
    // The size line overwrites the response head, so everything needed from the head must have
    // been taken before the body starts. The zero fill also terminates the line, as at most all
    // but the last byte are written.
    memset(stream->head, 0, sizeof stream->head);
    int32_t n = 0;
    bool failed = false;
    while (n < UPNP_STREAM_HEAD_SIZE - 1) {
      char c;
      // Read byte by byte, since a larger read could swallow data behind the line end that belongs
      // in the player buffer.
      if (upnp_recv(self->sock, &c, 1, MSG_NOSIGNAL) != 1) {
        failed = true;
        break;
      }
      if (!running(self)) return;
      stream->head[n++] = c;
      if (c == '\n') break;
    }
    int64_t size = 0;
    if (failed || !upnp_renderer_parse_chunk_size(stream->head, &size)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "receive_http_chunked Reading failure");
      upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_ERROR);
      return;
    }
    // A chunk of size 0 ends the body. Trailer lines that may follow it are not read.
    if (size == 0) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "receive_http_chunked End of chunked encoding");
      upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_END);
      return;
    }
    while (size > 0) {
      // A chunk larger than the buffer is delivered in parts: 5000 bytes with a buffer of 2048
      // allow at most 2048, 2048 and then 904. The comparison is made in 64 bits, so the cast
      // can't cut a large size.
      const int32_t piece =
          size < stream->player_buffer_size ? static_cast<int32_t>(size) : stream->player_buffer_size;
      // The limit is the piece and not the whole buffer, so a stalled pause can't read past the
      // chunk into its closing CRLF.
      const int32_t stalled = check_for_pause(self, piece);
      if (stalled < 0) return;
      // Stalled bytes are chunk data too: they are subtracted from the size and delivered like
      // bytes from a normal read.
      ssize_t got = stalled;
      if (stalled == 0) {
        got = upnp_recv(self->sock, stream->player_buffer, static_cast<size_t>(piece), MSG_NOSIGNAL);
        if (!running(self)) return;
        if (got < 0) {
          UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "receive_http_chunked Reading failure");
          upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_ERROR);
          return;
        }
        if (got == 0) {
          // The chunk announced more: the body is cut short.
          UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "receive_http_chunked End of stream inside a chunk");
          upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_ERROR);
          return;
        }
      }
      size -= got;
      if (!upnp_stream__deliver(self, static_cast<int32_t>(got), k_prefix)) return;
    }
    char crlf[2];
    // Anything but CRLF here means the count no longer matches the server's chunks, and the next
    // size line would be read from the wrong place.
    if (!recv_exact(self->sock, crlf, 2) || crlf[0] != '\r' || crlf[1] != '\n') {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "receive_http_chunked Reading failure");
      upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_ERROR);
      return;
    }
  }
}

// Common part of the HTTP constructors.
int32_t create(char *buffer, int32_t size, const char *url, const char *seek_text, const char *extra_headers,
               int32_t keep_empty, upnp_renderer_data_callback callback, uint64_t flags,
               upnp_renderer_streaminfo **stream) {
  // Cleared before the checks, so the caller finds a null pointer after every failure.
  if (stream) *stream = nullptr;
  // Only plain HTTP is fetched.
  if (!buffer || size <= 0 || !is_http_url(url) || !stream) return UPNP_ERROR_INVALID_ARGS;
  upnp_renderer_streaminfo *s = upnp_stream__new(buffer, size, url, extra_headers, keep_empty, callback, flags);
  if (!s) return UPNP_ERROR_INTERNAL;
  // A non-zero result is a failure; dropping the reference gives up the record just made.
  if (upnp_renderer_copy_string(&s->seek_text, seek_text)) {
    upnp_stream__unref(s);
    return UPNP_ERROR_INTERNAL;
  }
  *stream = s;
  // The caller's pointer is already set at this point, because the new thread can call the player
  // back before this function returns. It is cleared again if the thread does not start.
  if (upnp_stream__start_locked(s, receive_http_thread)) return UPNP_CLIENT_HTTP_OK;
  *stream = nullptr;
  upnp_stream__unref(s);
  return UPNP_ERROR_INTERNAL;
}

// Starts a new HTTP thread on the locked record (upnp_stream__restart_thread).
int32_t restart_http_thread(upnp_renderer_streaminfo *stream, const char *who) {
  return upnp_stream__restart_thread(stream, receive_http_thread, who);
}

// Call with the lock held. RESTARTED means an earlier seek is still under way, so a second one is
// refused until its thread has begun to transmit.
bool refuses_seek(const upnp_renderer_streaminfo *stream) {
  return stream->state == UPNP_STREAM_STATE_RESTARTED ||
         (stream->flags & (UPNP_STREAM_FLAG_LIVE | UPNP_STREAM_FLAG_DESCRIPTOR));
}

}  // namespace

// ---- Request texts and response heads ----

char *upnp_renderer_create_byte_range(int64_t offset) noexcept {
  // Offset 1000 gives "Range: bytes=1000-" and a line end: an open range up to the end of the
  // resource. The result is a heap string the caller owns, and callers check it for null.
  char text[64];
  snprintf(text, sizeof text, "Range: bytes=%" PRId64 "-\r\n", offset);
  return upnp_strdup_impl(text);
}

char *upnp_renderer_create_time_range(int64_t milliseconds) noexcept {
  char text[80];
  // 83005 ms gives npt=83.005-; without the padding to three digits it would read 83.5. The value
  // must not be negative, as the remainder would then carry a second minus sign.
  snprintf(text, sizeof text, "TimeSeekRange.dlna.org: npt=%" PRId64 ".%03" PRId64 "-\r\n", milliseconds / 1000,
           milliseconds % 1000);
  return upnp_strdup_impl(text);
}

// Returns 1 with a heap copy the caller owns, or 0 with *location null when there is no such line
// or no memory.
int32_t get_location(const char *head, char **location) noexcept {
  if (!location) return 0;
  *location = nullptr;
  // The newline keeps "Content-Location:" from matching; the 10 characters skipped next are the
  // newline, the name and the colon.
  const char *at = head ? upnp_istrstr(head, "\nLocation:") : nullptr;
  if (!at) return 0;
  at += 10;
  while (*at == ' ' || *at == '\t') ++at;
  size_t n = strcspn(at, "\r\n");
  *location = upnp_strndup_impl(at, n);
  upnp_stream__lower_http_scheme(*location);
  return *location ? 1 : 0;
}

// "1F4;name=x" gives 500: hexadecimal digits in either case, then an optional extension that is
// ignored. *size is written on success alone.
bool upnp_renderer_parse_chunk_size(const char *line, int64_t *size) noexcept {
  if (!line || !size) return false;
  const char *p = line;
  while (*p == ' ' || *p == '\t') ++p;
  int64_t value = 0;
  int digits = 0;
  for (;; ++p, ++digits) {
    int d;
    if (*p >= '0' && *p <= '9')
      d = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      d = *p - 'A' + 10;
    else
      break;
    // A further digit shifts the value by four bits, so it must still fit below that. 7 followed
    // by fifteen F gives exactly INT64_MAX; 8 followed by fifteen zeros is refused at its last
    // digit.
    if (value > (INT64_MAX >> 4)) return false;
    value = (value << 4) | d;
  }
  // An empty line must not pass as size 0, which would be taken for the regular end of the body.
  if (digits == 0) return false;
  while (*p == ' ' || *p == '\t') ++p;
  // Digits followed by other text, as in "12xyz", are refused instead of being read as a shorter
  // number.
  if (*p != ';' && *p != '\r' && *p != '\n' && *p != '\0') return false;
  *size = value;
  return true;
}

void setStreamParameters(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return;
  // Both describe a single response, so they start as unknown (-1) for each head, while length and
  // duration carry over from earlier heads.
  stream->time_position = -1;
  stream->start_offset = -1;
  char line[UPNP_STREAM_HEAD_SIZE];
  // This line can hold time and bytes together: "npt=10.0-60.0/60.0 bytes=1000-5999/6000" sets
  // position 1000 and length 6000, and the other headers are then not consulted.
  if (extract_line(stream->head, "TimeSeekRange.dlna.org:", line, sizeof line)) {
    set_time_offset_and_duration(stream, line);
    if (set_length_and_offset_from_byte_range(stream, line)) return;
  }
  if (extract_line(stream->head, "Content-Range", line, sizeof line) &&
      set_length_and_offset_from_byte_range(stream, line))
    return;
  const int64_t length = HTTP_parse_header_size(stream->head);
  // Last resort, and again only upwards: a partial answer that carries the remaining 400 of 1000
  // bytes must not reduce the length to 400.
  if (length > stream->length) stream->length = length;
}

// Builds the extra header lines of a request, each with its own line end. The player's lines come
// first, so they have the first claim on the space.
void createRequestHeaders(const upnp_renderer_streaminfo *stream, int32_t head, char *out, size_t size) noexcept {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!stream) return;
  // One byte is kept for the terminator, and even a larger buffer is filled no further than
  // UPNP_STREAM_REQUEST_TEXT_MAX.
  const size_t room = size - 1 < static_cast<size_t>(UPNP_STREAM_REQUEST_TEXT_MAX)
                          ? size - 1
                          : static_cast<size_t>(UPNP_STREAM_REQUEST_TEXT_MAX);
  size_t used = 0;
  // A line that does not fit is left out whole: half a header line would
  // corrupt the request.
  auto add = [&](const char *text) {
    if (!text) return;
    const size_t n = strlen(text);
    if (used + n > room) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "createRequestHeaders Request header text too long, left out");
      return;
    }
    memcpy(out + used, text, n);
    used += n;
    out[used] = '\0';
  };
  // The record is const for its content, yet the lock must be taken: a seek can free and replace
  // seek_text while it is being copied here.
  CriticalSection *lock = const_cast<CriticalSection *>(&stream->lock);
  upnp_lock_guard guard(lock);
  add(stream->extra_headers);
  const char *mime = stream->mime_type;
  if (!head) {
    // A HEAD carries no range, as it asks about the whole resource. The range is also left out for
    // the MIME type application/force-download.
    if (stream->seek_text && !(mime && upnp_istrstr(mime, "application/force-download"))) add(stream->seek_text);
    // A transferMode line given by the player takes precedence. Otherwise a download asks for
    // Background, an image for Interactive and any other known type for Streaming; with an unknown
    // type no mode is sent.
    if (!(stream->extra_headers && upnp_istrstr(stream->extra_headers, "transferMode.dlna.org"))) {
      if (stream->flags & UPNP_STREAM_FLAG_DOWNLOAD)
        add("transferMode.dlna.org: Background\r\n");
      else if (mime)
        add(upnp_istrstr(mime, "image") ? "transferMode.dlna.org: Interactive\r\n"
                                        : "transferMode.dlna.org: Streaming\r\n");
    }
  }
  // A GET asks for the features too when no MIME type is known, as after a failed HEAD.
  if (head || !mime) add("getcontentFeatures.dlna.org: 1\r\n");
}

// Zero or less restores the default of 290, since pause_by_stalling takes a remainder by this
// value. A change also reaches pauses already in progress, because the value is loaded anew in
// every step.
void upnp_renderer_set_stall_steps(int32_t steps) noexcept { g_stall_steps = steps > 0 ? steps : 290; }

// ---- The receiver thread ----

void *receive_http_thread(void *argument) {
  upnp_stream__thread self;
  // If the start fails the thread ends right here; the code below relies on upnp_end_thread not
  // returning.
  if (!upnp_stream__thread_begin(&self, argument, "RENDERER_HTTP_STREAM_RECEIVE", "")) upnp_end_thread();
  upnp_renderer_streaminfo *stream = self.stream;
  {
    // A connection an earlier thread still holds is its to close; this
    // one only makes sure that thread stops reading.
    upnp_lock_guard guard(&stream->lock);
    if (stream->socket >= 0) shutdown(stream->socket, SHUT_RDWR);
    stream->socket = -1;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Receiving %s", stream->url ? stream->url : k_none);
  }
  char text[UPNP_STREAM_REQUEST_TEXT_MAX + 1];
  bool run = true, icy = false, head_ok = false;
  size_t head_length = 0;
  const uint32_t first = upnp_stream__state(stream);
  // Only a new stream that is not live begins with a HEAD. Threads of a resume or seek find
  // another state and go straight to the GET.
  if (first == UPNP_STREAM_STATE_NEW && !(flags_of(stream) & UPNP_STREAM_FLAG_LIVE)) {
    createRequestHeaders(stream, 1, text, sizeof text);
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Issueing HEAD request");
    if (get_http_header(&self, true, text) > 0) {
      head_ok = true;
      // The flag was clear before the HEAD, so the answer itself was an ICY one and the stream has
      // to be fetched as Shoutcast.
      if (flags_of(stream) & UPNP_STREAM_FLAG_LIVE) {
        icy = upnp_renderer_get_shoutcast_stream(&self) == 1;
        if (!icy) {
          upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_ERROR);
          run = false;
        }
      } else {
        take_mime_and_features(stream);
        setStreamParameters(stream);
      }
    } else if (upnp_stream__state(stream) != UPNP_STREAM_STATE_NEW || upnp_stream__replaced(&self)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Streaming aborted concurrently");
      run = false;
    } else if (upnp_renderer_get_shoutcast_stream(&self) == 1) {
      icy = true;
      add_flags(stream, UPNP_STREAM_FLAG_LIVE);
    }
  } else if (flags_of(stream) & UPNP_STREAM_FLAG_LIVE) {
    icy = upnp_renderer_get_shoutcast_stream(&self) == 1;
    if (!icy) {
      upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_ERROR);
      run = false;
    }
  }
  if (run && aborted(&self)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Streaming aborted concurrently");
    run = false;
  }
  if (run && !icy) {
    createRequestHeaders(stream, 0, text, sizeof text);
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Issueing GET request");
    head_length = get_http_header(&self, false, text);
    // One more full attempt over a new connection, unless the failure came from a stop or a
    // replacement. In that case the state is left as it is and no error is set.
    if (head_length == 0 && !aborted(&self)) {
      upnp_stream__close_own_socket(&self);
      head_length = get_http_header(&self, false, text);
      if (head_length == 0 && !aborted(&self)) upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_ERROR);
    }
    if (head_length == 0) {
      run = false;
    } else {
      // Needed when no HEAD succeeded, which includes each resumed or restarted thread.
      if (!head_ok) take_mime_and_features(stream);
      // Taken again even after a good HEAD, since the answer to the GET tells where its body
      // really starts.
      setStreamParameters(stream);
    }
  }
  if (run) {
    const uint32_t state = upnp_stream__state(stream);
    // A resume sets TRANSMITTING before it starts the thread, so the player gets no second
    // announcement of a connection. After a seek it is told of the restart instead.
    if (state != UPNP_STREAM_STATE_TRANSMITTING) {
      const uint32_t announce =
          state == UPNP_STREAM_STATE_RESTARTED ? UPNP_STREAM_STATE_RESTARTED : UPNP_STREAM_STATE_CONNECTED;
      if (upnp_stream__notify(stream, self.me, announce, icy ? 0 : static_cast<int32_t>(head_length))) {
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Data transfer aborted by player");
        upnp_lock_guard guard(&stream->lock);
        // The state is only moved forward: an end or error set meanwhile stays.
        if (stream->state < UPNP_STREAM_STATE_STOP_REQUESTED) stream->state = UPNP_STREAM_STATE_STOP_REQUESTED;
        run = false;
      }
    }
  }
  if (run) {
    upnp_lock_guard guard(&stream->lock);
    // Check and change happen under one lock, so a stop or a newer thread that came in during the
    // player's callback is not overwritten with TRANSMITTING.
    if (stream->state < UPNP_STREAM_STATE_STOP_REQUESTED && pthread_equal(stream->receiver_thread, self.me)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Transmitting data ...");
      stream->state = UPNP_STREAM_STATE_TRANSMITTING;
    } else {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "Streaming aborted concurrently");
      run = false;
    }
  }
  if (run) {
    if (icy)
      upnp_renderer_receive_shoutcast_stream(&self);
    else if (HTTP_parse_header_chunked(stream->head))
      receive_http_chunked(&self);
    else
      receive_http_stream(&self);
  }
  // Every path after a successful start comes through here, also the failed and aborted ones.
  upnp_stream__thread_end(&self, "");
  upnp_end_thread();
}

// ---- Constructors ----

int32_t upnp_renderer_create_http_stream(char *buffer, int32_t size, const char *url, const char *seek_text,
                                         const char *extra_headers, upnp_renderer_data_callback callback,
                                         uint64_t flags, upnp_renderer_streaminfo **stream) noexcept {
  return create(buffer, size, url, seek_text, extra_headers, 0, callback, flags, stream);
}

// Ordinary playback without flags: the thread starts with a HEAD and learns type and features from
// the answers.
int32_t upnp_renderer_get_http_stream(char *buffer, int32_t size, const char *url, const char *seek_text,
                                      const char *extra_headers, upnp_renderer_data_callback callback,
                                      upnp_renderer_streaminfo **stream) noexcept {
  return create(buffer, size, url, seek_text, extra_headers, 0, callback, 0, stream);
}

int32_t upnp_renderer_get_live_http_stream(char *buffer, int32_t size, const char *url, const char *extra_headers,
                                           upnp_renderer_data_callback callback,
                                           upnp_renderer_streaminfo **stream) noexcept {
  // The live flag skips the HEAD and makes the thread try Shoutcast alone. There is no seek text,
  // and seeks on such a record are refused.
  return create(buffer, size, url, nullptr, extra_headers, 0, callback, UPNP_STREAM_FLAG_LIVE, stream);
}

int32_t upnp_renderer_download_http_stream(char *buffer, int32_t size, const char *url, const char *seek_text,
                                           const char *extra_headers, upnp_renderer_data_callback callback,
                                           upnp_renderer_streaminfo **stream) noexcept {
  // The download flag changes the transfer mode of the GET to Background.
  return create(buffer, size, url, seek_text, extra_headers, 0, callback, UPNP_STREAM_FLAG_DOWNLOAD, stream);
}

int32_t upnp_renderer_open_http_stream(char *buffer, int32_t size, const char *url, const char *seek_text,
                                       const char *extra_headers, upnp_renderer_data_callback callback,
                                       upnp_renderer_streaminfo **stream) noexcept {
  // Differs from upnp_renderer_get_http_stream only in the keep_empty argument of 1.
  return create(buffer, size, url, seek_text, extra_headers, 1, callback, 0, stream);
}

// ---- Resume, seek and restart ----

int32_t upnp_renderer_resume_http_stream(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream || upnp_stream__state(stream) >= UPNP_STREAM_STATE_ERROR) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_renderer_resume_http_streamResume rejected due to non-busy state");
    return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  }
  upnp_lock_guard guard(&stream->lock);
  // A pause the thread has not yet honoured is withdrawn: the thread reads on.
  if (stream->pause_request && stream->state == UPNP_STREAM_STATE_TRANSMITTING && stream->receiver_thread) {
    // The connection and its thread are still at work, so dropping the request is enough and no
    // new GET is needed.
    stream->pause_request = 0;
    return UPNP_CLIENT_HTTP_OK;
  }
  // With byte ranges a pause closes the connection, so resuming means a new thread and a GET from
  // the stored position: position 4096 sends "Range: bytes=4096-".
  if ((stream->flags & UPNP_STREAM_FLAG_BYTE_RANGES) &&
      (stream->state == UPNP_STREAM_STATE_PAUSED || stream->pause_request)) {
    if (stream->receiver_thread) {
      // A thread still registered gives up the record, and the shutdown wakes it from a blocked
      // read. The socket is not closed here, since that is left to the thread that holds it.
      stream->receiver_thread = 0;
      if (stream->socket >= 0) shutdown(stream->socket, SHUT_RDWR);
    }
    char *range = upnp_renderer_create_byte_range(stream->position);
    if (!range) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_renderer_resume_http_stream Seek: OUT OF MEMORY");
      return UPNP_ERROR_INTERNAL;
    }
    release(stream->seek_text);
    stream->seek_text = range;
    // Set before the thread starts: it then sees a state other than NEW, skips the HEAD and does
    // not announce a connection.
    stream->state = UPNP_STREAM_STATE_TRANSMITTING;
    stream->pause_request = 0;
    return restart_http_thread(stream, "upnp_renderer_resume_http_stream");
  }
  // Pause by stalling: thread and connection are still there, so changing the state suffices.
  // pause_by_stalling sees it after its next sleep and returns the bytes it collected.
  if (stream->state < UPNP_STREAM_STATE_STOP_REQUESTED && stream->receiver_thread && stream->socket >= 0) {
    stream->pause_request = 0;
    if (stream->state == UPNP_STREAM_STATE_PAUSED) stream->state = UPNP_STREAM_STATE_TRANSMITTING;
    return UPNP_CLIENT_HTTP_OK;
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_renderer_resume_http_stream Resume rejected due to non-busy state: %u",
           stream->state);
  return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
}

// Mode 0 takes the target as a byte offset, mode 1 as milliseconds. The request line is only
// stored here; the restarted thread sends it with its GET.
int32_t upnp_renderer_seek_http_stream(upnp_renderer_streaminfo *stream, int32_t mode, int64_t target) noexcept {
  if (!stream) return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  {
    upnp_lock_guard guard(&stream->lock);
    if (refuses_seek(stream)) return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
    release(stream->seek_text);
    stream->seek_text = nullptr;
    if (mode != 0 && mode != 1) return UPNP_ERROR_INTERNAL;
    stream->seek_text =
        mode == 0 ? upnp_renderer_create_byte_range(target) : upnp_renderer_create_time_range(target);
    if (!stream->seek_text) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "Seek: OUT OF MEMORY");
      return UPNP_ERROR_INTERNAL;
    }
  }
  // Called after the lock is released, as a restart waits for the receiver thread, which needs the
  // same lock to finish.
  return upnp_renderer_seek_stream_internal(stream);
}

int32_t upnp_renderer_reget_http_stream(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  {
    upnp_lock_guard guard(&stream->lock);
    if (refuses_seek(stream)) return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
    // Without a seek text the new GET has no range and asks for the resource from its beginning.
    release(stream->seek_text);
    stream->seek_text = nullptr;
  }
  return upnp_renderer_seek_stream_internal(stream);
}

int32_t upnp_renderer_seek_http_stream_internal(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  {
    upnp_lock_guard guard(&stream->lock);
    // Checked again because the lock was free since the caller's check, and another seek may have
    // begun in between.
    if (refuses_seek(stream)) return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
    // The running thread's read returns at once, so it leaves in time and
    // tells the player of the restart; the state is set first so that the
    // thread does not take the closed connection for the end of the body.
    stream->state = UPNP_STREAM_STATE_RESTARTED;
    if (stream->receiver_thread && stream->socket >= 0) shutdown(stream->socket, SHUT_RDWR);
  }
  // Waits without the lock, which the old thread needs on its way out.
  const uint32_t found = upnp_stream__wait_for_thread(stream);
  // If the state became something else during the wait, for example by a stop, that takes
  // precedence: no new thread is started and the call still reports success.
  if (found != UPNP_STREAM_STATE_RESTARTED && found != UPNP_STREAM_STATE_PAUSED) return UPNP_CLIENT_HTTP_OK;
  upnp_lock_guard guard(&stream->lock);
  // The state may be PAUSED by now. RESTARTED makes the new thread skip the HEAD and announce a
  // restart, and a pause meant for the old connection is dropped with it.
  stream->state = UPNP_STREAM_STATE_RESTARTED;
  stream->pause_request = 0;
  return restart_http_thread(stream, "upnp_renderer_seek_http_stream_internal");
}
