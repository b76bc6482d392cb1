// The stream receiver's records, their notification rule, the operations
// common to every stream and the file (and descriptor) streams.

#include "upnp_renderer_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upnp_client_util.h"
#include "upnp_cp_transfer.h"
#include "upnp_error.h"
#include "upnp_fileio.h"
#include "upnp_renderer_icy.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_renderer_stream_int.h"

namespace {

// Runs the receiver threads that read a stream into the player's buffer and report blocks and
// state changes through the player's callback. A record is counted by references: one for its
// creator, one for its receiver thread and one during a callback; whoever drops the last frees it.
// The receiver_thread field names the thread in charge, and a thread that no longer finds itself
// there retires silently. A pause ends the thread; resume and seek wait for the old one to leave
// before starting the next, because both use one buffer and one file offset. The record's lock
// must be recursive, since functions holding it call others that take it.
std::atomic<int32_t> g_records{0};

void release(void *block) {
  if (block) upnp_free_impl(block);
}

// The cast may cut the id short, so the number serves log lines and no comparison.
unsigned thread_number(pthread_t thread) { return static_cast<unsigned>(thread); }

// A record with a file object is routed to the file functions, any other to the HTTP ones. The
// file object is set before the receiver starts and stays until destroy.
bool is_file_stream(const upnp_renderer_streaminfo *stream) { return stream->file != nullptr; }

// Frees the record and what it owns; no thread holds it any more.
void destroy(upnp_renderer_streaminfo *stream) {
  if (stream->socket >= 0) {
    shutdown(stream->socket, SHUT_RDWR);
    close(stream->socket);
  }
  if (stream->file) {
    // The descriptor belongs to the caller of the constructor, so it is taken out of the file
    // object before the close and stays open.
    if (stream->flags & UPNP_STREAM_FLAG_NOT_OWNED) stream->file->fd = -1;
    upnp_file_close(stream->file);
  }
  release(stream->url);
  release(stream->seek_text);
  release(stream->extra_headers);
  release(stream->mime_type);
  upnp_renderer_release_icy(stream->icy);
  DeleteCriticalSection(&stream->lock);
  memset(static_cast<void *>(stream), 0, sizeof *stream);
  upnp_free_impl(stream);
  --g_records;
}

// The record whose receiver thread this thread is, while it is one. A
// player callback that seeks or restarts its record from inside a
// notification runs on that thread, which cannot wait for itself; it
// leaves the player buffer once the callback returns.
thread_local const upnp_renderer_streaminfo *t_receiving = nullptr;

// The receivers of the record other than the calling thread; the caller
// holds the lock.
int32_t other_receivers(const upnp_renderer_streaminfo *stream) {
  // When a callback seeks its own record, receivers is 1 and the calling thread is that one, so
  // the result is 0 and the wait ends at once instead of waiting for itself.
  return stream->receivers - (t_receiving == stream ? 1 : 0);
}

// A receiver thread's last word on the record: it has left.
void thread_left(upnp_renderer_streaminfo *stream) {
  t_receiving = nullptr;
  upnp_lock_guard guard(&stream->lock);
  // From here on a waiting resume or seek may start the next thread on the same buffer. The
  // reference is still held, so the record outlives this unlock.
  --stream->receivers;
}

// Reads up to the player buffer size from the file. A descriptor (a pipe)
// is waited on in short steps, so that a stop, a release or a replacement
// is seen at once instead of after the writer's next block. -2 when the
// wait ended for that reason.
int32_t read_source(upnp_stream__thread *self) {
  upnp_renderer_streaminfo *stream = self->stream;
  if (stream->flags & UPNP_STREAM_FLAG_DESCRIPTOR) {
    for (;;) {
      // Looked at before each poll, so the delay in noticing a stop is at most about one poll
      // interval.
      if (upnp_stream__state(stream) > UPNP_STREAM_STATE_LAST_RUNNING || upnp_stream__replaced(self)) return -2;
      pollfd p = {stream->file->fd, POLLIN, 0};
      const int ready = poll(&p, 1, UPNP_STREAM_POLL_MS);
      // A positive result also covers a writer that has closed the pipe; the read below then
      // reports the end. Zero is a timeout and goes round again, as does a poll interrupted by a
      // signal.
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return -1;
    }
  }
  // Gives the number of bytes, 0 at the end of the file or a negative value on error. The record's
  // lock is not held here, so a stop or pause request can get in during a slow read.
  return upnp_file_read(stream->file, stream->player_buffer, stream->player_buffer_size);
}

// The file receiver thread.
void *receive_file_thread(void *argument) {
  static const char k_prefix[] = "receive_file_thread ";
  upnp_stream__thread self;
  // On failure upnp_stream__thread_begin has already given back the thread's reference, so the
  // record must not be touched here.
  if (!upnp_stream__thread_begin(&self, argument, "RENDERER_FILE_STREAM_RECEIVE", k_prefix)) upnp_end_thread();
  upnp_renderer_streaminfo *stream = self.stream;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "receive_file_thread Reading from file %s", stream->url ? stream->url : "<null>");
  bool run = true;
  const uint32_t state = upnp_stream__state(stream);
  if (state >= UPNP_STREAM_STATE_STOP_REQUESTED || upnp_stream__replaced(&self)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "receive_file_thread Streaming aborted concurrently");
    run = false;
  } else if (state != UPNP_STREAM_STATE_TRANSMITTING) {
    // The state tells how this thread was started. After a resume it is TRANSMITTING and nothing
    // is announced; after a seek RESTARTED is announced again; a fresh stream announces CONNECTED.
    const uint32_t announce =
        state == UPNP_STREAM_STATE_RESTARTED ? UPNP_STREAM_STATE_RESTARTED : UPNP_STREAM_STATE_CONNECTED;
    if (upnp_stream__notify(stream, self.me, announce, 0)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "receive_file_thread Data transfer aborted by player");
      upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_STOP_REQUESTED);
      run = false;
    }
  }
  if (run) {
    upnp_lock_guard guard(&stream->lock);
    // The callback above ran without this function holding the lock, so a stop may have come
    // meanwhile. Checking and setting under one lock keeps TRANSMITTING from overwriting it.
    if (stream->state < UPNP_STREAM_STATE_STOP_REQUESTED && !upnp_stream__replaced(&self)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "receive_file_thread Transmitting data ...");
      stream->state = UPNP_STREAM_STATE_TRANSMITTING;
    } else {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "receive_file_thread Streaming aborted concurrently");
      run = false;
    }
  }
  while (run && !upnp_stream__replaced(&self) && upnp_stream__state(stream) <= UPNP_STREAM_STATE_LAST_RUNNING) {
    bool pause;
    {
      upnp_lock_guard guard(&stream->lock);
      // The pause shows up either as a request still open or as the PAUSED state that
      // upnp_stream__notify sets when the request came during a callback.
      pause = stream->pause_request || stream->state == UPNP_STREAM_STATE_PAUSED;
    }
    if (pause) {
      // The file stays open at its position for the resume.
      upnp_stream__notify(stream, self.me, UPNP_STREAM_STATE_PAUSED, 0);
      break;
    }
    const int32_t got = read_source(&self);
    // A block read while a seek or stop came in is dropped without reaching the player, because it
    // belongs to the old position.
    if (got == -2 || upnp_stream__replaced(&self) || upnp_stream__state(stream) >= UPNP_STREAM_STATE_RESTARTED) break;
    if (got <= 0) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "receive_file_stream End of file or read error");
      // This records just the state; the player hears of it from the closing notice in
      // upnp_stream__thread_end.
      upnp_renderer_set_stream_state(stream, got == 0 ? UPNP_STREAM_STATE_END : UPNP_STREAM_STATE_ERROR);
      break;
    }
    if (!upnp_stream__deliver(&self, got, "receive_file_stream ")) break;
  }
  upnp_stream__thread_end(&self, k_prefix);
  upnp_end_thread();
}

// Starts a new file thread; the caller holds the lock.
int32_t restart_file_thread(upnp_renderer_streaminfo *stream, const char *who) {
  return upnp_stream__restart_thread(stream, receive_file_thread, who);
}

}  // namespace

// ---- Shared by the receiver's files ----

void upnp_stream__lower_http_scheme(char *url) noexcept {
  if (url && strncasecmp(url, "http://", 7) == 0) memcpy(url, "http", 4);
}

// Builds a record with one reference, the caller's, and no thread yet. The strings are copied, but
// the player buffer is borrowed and must stay valid until no receiver thread works on it. Returns
// null when memory runs out.
upnp_renderer_streaminfo *upnp_stream__new(char *buffer, int32_t size, const char *url, const char *extra_headers,
                                           int32_t keep_empty, upnp_renderer_data_callback callback,
                                           uint64_t flags) noexcept {
  upnp_renderer_streaminfo *stream =
      static_cast<upnp_renderer_streaminfo *>(upnp_calloc_impl(1, sizeof(upnp_renderer_streaminfo)));
  if (!stream) return nullptr;
  InitializeCriticalSection(&stream->lock);
  // Counted before the first step that can fail, because destroy counts down.
  ++g_records;
  stream->references = 1;
  // The zeroed memory would read as descriptor 0, a valid one, and destroy would close it; -1
  // means no socket.
  stream->socket = -1;
  stream->time_position = -1;
  stream->start_offset = -1;
  stream->state = UPNP_STREAM_STATE_NEW;
  stream->player_buffer = buffer;
  stream->player_buffer_size = size;
  stream->callback = callback;
  stream->flags = flags;
  // An empty header string is kept only if keep_empty is set; otherwise extra_headers stays null,
  // the same as when none were given.
  const bool keep_headers = extra_headers && (keep_empty || *extra_headers);
  if (upnp_renderer_copy_string(&stream->url, url) ||
      (keep_headers && upnp_renderer_copy_string(&stream->extra_headers, extra_headers))) {
    destroy(stream);
    return nullptr;
  }
  upnp_stream__lower_http_scheme(stream->url);
  return stream;
}

void upnp_stream__unref(upnp_renderer_streaminfo *stream) noexcept {
  bool last;
  {
    upnp_lock_guard guard(&stream->lock);
    // The decision is made under the lock but destroy runs after the guard has gone, since it
    // deletes the lock the guard would otherwise still have to release.
    last = --stream->references == 0;
  }
  if (last) destroy(stream);
}

// Starts a receiver and makes it the one in charge, provided no other thread still works on the
// record; the calling thread itself does not count. Gives false with the counts restored if the
// thread cannot be created.
bool upnp_stream__start_thread(upnp_renderer_streaminfo *stream, void *(*entry)(void *)) noexcept {
  // The caller holds the lock, so the new thread finds itself in the field
  // when it first looks.
  if (other_receivers(stream) > 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "upnp_renderer_stream: a receiver thread still works on the record");
    return false;
  }
  // The reference taken here belongs to the new thread, which gives it back in
  // upnp_stream__thread_end, or in upnp_stream__thread_begin when it finds itself aborted.
  ++stream->references;
  ++stream->receivers;
  const pthread_t thread = upnp_start_joinable_thread(entry, stream, UPNP_STREAM_THREAD_CLASS);
  // On failure this leaves 0 in the field, which is the identity that the error notice in
  // upnp_stream__restart_thread presents.
  stream->receiver_thread = thread;
  if (thread) return true;
  --stream->references;
  --stream->receivers;
  return false;
}

// Waits a bounded time until no other receiver is left. The caller must hold the lock exactly
// once: it is let go around each sleep, and with a second level held the old thread could never
// get in to leave. Because of that gap, callers must not rely on state they read before the call.
int32_t upnp_stream__await_receivers(upnp_renderer_streaminfo *stream, const char *who) noexcept {
  for (int32_t i = 0; i < UPNP_STREAM_JOIN_STEPS && other_receivers(stream) > 0; ++i) {
    LeaveCriticalSection(&stream->lock);
    Sleep(UPNP_STREAM_WAIT_STEP_MS);
    EnterCriticalSection(&stream->lock);
  }
  if (other_receivers(stream) > 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "%s The receiver thread did not leave, stopping the stream", who);
    // The old thread may still write to the player buffer, so no new one may start; the stream is
    // stopped instead. A state already at or past the stop is kept.
    if (stream->state < UPNP_STREAM_STATE_STOP_REQUESTED) stream->state = UPNP_STREAM_STATE_STOP_REQUESTED;
    return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  }
  // A stop or a release while the lock was let go ends the fetch here.
  if (stream->state >= UPNP_STREAM_STATE_STOP_REQUESTED || !stream->callback) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "%s Stream stopped meanwhile", who);
    return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  }
  return UPNP_CLIENT_HTTP_OK;
}

// Replaces the receiver under the caller's lock: first waits for the old one, then starts the new
// one. A wait that fails is passed on without a notice to the player.
int32_t upnp_stream__restart_thread(upnp_renderer_streaminfo *stream, void *(*entry)(void *),
                                    const char *who) noexcept {
  const int32_t awaited = upnp_stream__await_receivers(stream, who);
  if (awaited != UPNP_CLIENT_HTTP_OK) return awaited;
  if (upnp_stream__start_thread(stream, entry)) return UPNP_CLIENT_HTTP_OK;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "%s Cannot create receiver thread", who);
  // Identity 0 matches because the failed start left no thread in charge. The caller's lock is
  // still held, so the player's callback runs under it here.
  upnp_stream__notify(stream, 0, UPNP_STREAM_STATE_ERROR, 0);
  return UPNP_ERROR_INTERNAL;
}


bool upnp_stream__thread_begin(upnp_stream__thread *self, void *argument, const char *name,
                               const char *prefix) noexcept {
  upnp_init_thread(name);
  // Nobody joins a receiver; those who wait for it watch the receivers count instead.
  pthread_detach(pthread_self());
  self->stream = static_cast<upnp_renderer_streaminfo *>(argument);
  self->me = pthread_self();
  self->sock = -1;
  self->redirects = 0;
  upnp_renderer_streaminfo *stream = self->stream;
  EnterCriticalSection(&stream->lock);
  // The starter holds the lock until it has stored the thread id, so a zero seen here means the
  // thread was retired before it got going, for example by an early release.
  const bool aborted = !stream->receiver_thread;
  const uint32_t state = stream->state;
  LeaveCriticalSection(&stream->lock);
  if (aborted) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "%sReceiver thread aborted during startup", prefix);
    // Must come before the unref, which may free the record.
    thread_left(stream);
    upnp_stream__unref(stream);
    return false;
  }
  // Set before the first notice, because the player may already seek from inside that callback.
  t_receiving = stream;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "%sNew receiver thread with ID %u", prefix, thread_number(self->me));
  // A notice also writes the state. Sending NEW after a resume or seek would wipe out the
  // TRANSMITTING or RESTARTED that tells the thread how to begin.
  if (state != UPNP_STREAM_STATE_TRANSMITTING && state != UPNP_STREAM_STATE_RESTARTED)
    upnp_stream__notify(stream, self->me, UPNP_STREAM_STATE_NEW, 0);
  return true;
}

// For callers that do not hold the lock, such as the file constructor.
bool upnp_stream__start_locked(upnp_renderer_streaminfo *stream, void *(*entry)(void *)) noexcept {
  upnp_lock_guard guard(&stream->lock);
  return upnp_stream__start_thread(stream, entry);
}

// Every receiver that passed upnp_stream__thread_begin must finish here. It closes its socket,
// gives up its place in the record, sends the closing notice if it was still in charge, and last
// drops its count and its reference.
void upnp_stream__thread_end(upnp_stream__thread *self, const char *prefix) noexcept {
  upnp_renderer_streaminfo *stream = self->stream;
  upnp_stream__close_own_socket(self);
  bool replaced;
  {
    upnp_lock_guard guard(&stream->lock);
    replaced = !pthread_equal(stream->receiver_thread, self->me);
    // Clearing the field ends the wait in upnp_stream__wait_for_thread and lets the closing notice
    // below go out under identity 0.
    if (!replaced) stream->receiver_thread = 0;
  }
  if (replaced) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "%sTerminating receiver thread - replaced by new one", prefix);
  } else {
    // Repeats the state the stream ended in, with value 0, for example END after the last block.
    // If a new thread has taken over in between, identity 0 no longer matches and the notice is
    // dropped.
    upnp_stream__notify(stream, 0, upnp_stream__state(stream), 0);
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "%sTerminating receiver thread with ID %u", prefix, thread_number(self->me));
  }
  // Neither the player buffer nor the callback is touched after this.
  thread_left(stream);
  // This may free the record, so nothing may use it afterwards.
  upnp_stream__unref(stream);
}

// Also true when the field is 0, so a release or a resume retires the thread before any successor
// exists.
bool upnp_stream__replaced(const upnp_stream__thread *self) noexcept {
  upnp_lock_guard guard(&self->stream->lock);
  return !pthread_equal(self->stream->receiver_thread, self->me);
}

uint32_t upnp_stream__state(upnp_renderer_streaminfo *stream) noexcept {
  upnp_lock_guard guard(&stream->lock);
  return stream->state;
}

// Sets the state and calls the player, giving 0 to go on and 1 to stop. The identity must match
// the receiver in charge both before and after the callback, so a retired thread can neither
// change the state nor carry on.
int32_t upnp_stream__notify(upnp_renderer_streaminfo *stream, pthread_t identity, uint32_t state,
                            int32_t value) noexcept {
  if (!stream) return 1;
  upnp_renderer_data_callback callback;
  {
    upnp_lock_guard guard(&stream->lock);
    // Once a stop, end or error is recorded, a late notice of a running state is refused; notices
    // at or above the stop level still pass.
    if (stream->state >= UPNP_STREAM_STATE_STOP_REQUESTED && state < UPNP_STREAM_STATE_STOP_REQUESTED) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO,
               "upnp_renderer_notify_stream_callback Aborting notification to prevent invalid state change from %u to "
               "%u",
               stream->state, state);
      return 1;
    }
    if (!pthread_equal(stream->receiver_thread, identity)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO,
               "upnp_renderer_notify_stream_callback Aborting notification since new stream thread was created");
      return 1;
    }
    stream->state = state;
    if (state == UPNP_STREAM_STATE_PAUSED) stream->pause_request = 0;
    callback = stream->callback;
    // The callback may give the record back; it stays until this call is
    // done with it.
    ++stream->references;
  }
  int32_t result = 1;
  // This function has released its own lock here, so the player can take time, seek or release the
  // record. No callback counts as consent; a nonzero answer means stop.
  if (!callback || !callback(value, stream)) {
    upnp_lock_guard guard(&stream->lock);
    // If the callback released the record or restarted it with another thread, the result stays 1
    // and the old thread leaves.
    if (pthread_equal(stream->receiver_thread, identity)) {
      // A pause asked for while the player had the block takes effect now, after that block has
      // been accepted, so no data is lost.
      if (state == UPNP_STREAM_STATE_TRANSMITTING && stream->pause_request) {
        stream->state = UPNP_STREAM_STATE_PAUSED;
        stream->pause_request = 0;
      }
      result = 0;
    }
  }
  upnp_stream__unref(stream);
  return result;
}

void upnp_stream__set_socket(upnp_stream__thread *self, int sock) noexcept {
  upnp_renderer_streaminfo *stream = self->stream;
  // Kept even when the record refuses the socket below, so that the thread still closes it on its
  // way out.
  self->sock = sock;
  upnp_lock_guard guard(&stream->lock);
  if (!pthread_equal(stream->receiver_thread, self->me) || stream->state >= UPNP_STREAM_STATE_STOP_REQUESTED) {
    // A release or a new thread came while this one was connecting.
    if (sock >= 0) shutdown(sock, SHUT_RDWR);
    return;
  }
  // Published so that a release can shut the socket down and wake a blocked read; closing it
  // remains the receiver's task.
  stream->socket = sock;
}

void upnp_stream__close_own_socket(upnp_stream__thread *self) noexcept {
  if (self->sock < 0) return;
  upnp_renderer_streaminfo *stream = self->stream;
  upnp_lock_guard guard(&stream->lock);
  // Withdrawn under the lock before the close. Otherwise a release could shut down an unrelated
  // descriptor that had been given the same number.
  if (stream->socket == self->sock) stream->socket = -1;
  shutdown(self->sock, SHUT_RDWR);
  close(self->sock);
  self->sock = -1;
}

// Asks the receiver to leave by setting RESTARTED and waits a limited number of steps for the
// field to clear. The caller must not hold the lock, which the thread needs to leave, and must
// check the returned state, since a stop or pause may have replaced RESTARTED.
uint32_t upnp_stream__wait_for_thread(upnp_renderer_streaminfo *stream) noexcept {
  upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_RESTARTED);
  for (int32_t i = 0; i < UPNP_STREAM_WAIT_STEPS; ++i) {
    {
      upnp_lock_guard guard(&stream->lock);
      if (!stream->receiver_thread) break;
    }
    Sleep(UPNP_STREAM_WAIT_STEP_MS);
  }
  return upnp_stream__state(stream);
}

bool upnp_stream__deliver(upnp_stream__thread *self, int32_t count, const char *prefix) noexcept {
  upnp_renderer_streaminfo *stream = self->stream;
  // Counts what arrived, accepted or not; position below moves only after the player has taken the
  // block.
  stream->received += count;
  if (upnp_stream__notify(stream, self->me, UPNP_STREAM_STATE_TRANSMITTING, count)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "%sStreaming aborted by renderer", prefix);
    upnp_lock_guard guard(&stream->lock);
    // The state is touched only while this thread is in charge and the stream is running, so a
    // restart made from the callback is not stopped by the old thread.
    if (stream->state <= UPNP_STREAM_STATE_LAST_RUNNING && pthread_equal(stream->receiver_thread, self->me)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "%sStopping stream due to failed notification", prefix);
      stream->state = UPNP_STREAM_STATE_STOP_REQUESTED;
    }
    return false;
  }
  stream->position += count;
  // With length 1000 and position 900, a block of 100 reaches 1000 and ends the stream without
  // another read. A length of 0 means unknown, as for a pipe, and the end then comes from the
  // read.
  if (stream->length > 0 && stream->position >= stream->length) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "%sEnd of stream (%" PRId64 "/%" PRId64 ")", prefix, stream->position,
             stream->length);
    upnp_renderer_set_stream_state(stream, UPNP_STREAM_STATE_END);
    return false;
  }
  return true;
}

// ---- Constructors ----

int32_t upnp_renderer_create_file_stream(char *buffer, int32_t size, const char *path, int fd,
                                         const char *mime_type, int64_t start_offset, int32_t owns_fd,
                                         upnp_renderer_data_callback callback,
                                         upnp_renderer_streaminfo **stream) noexcept {
  if (stream) *stream = nullptr;
  // Either a path or a descriptor is needed. If both are given the descriptor is read and the path
  // serves just as the record's url.
  if (!buffer || size <= 0 || (!path && fd < 0) || !mime_type || !stream) return UPNP_ERROR_INVALID_ARGS;
  uint64_t flags = fd >= 0 ? UPNP_STREAM_FLAG_DESCRIPTOR : UPNP_STREAM_FLAG_BYTE_RANGES;
  if (fd >= 0 && !owns_fd) flags |= UPNP_STREAM_FLAG_NOT_OWNED;
  upnp_renderer_streaminfo *s =
      upnp_stream__new(buffer, size, path ? path : "<pipe>", nullptr, 0, callback, flags);
  if (!s) return UPNP_ERROR_INTERNAL;
  if (upnp_renderer_copy_string(&s->mime_type, mime_type)) {
    upnp_stream__unref(s);
    return UPNP_ERROR_INTERNAL;
  }
  if (fd >= 0) {
    s->file = static_cast<upnp_file *>(upnp_calloc_impl(1, sizeof(upnp_file)));
    if (s->file) {
      struct stat info;
      s->file->fd = fd;
      // Only a regular file has a size to go by; anything else gets 0, so its end is found by
      // reading.
      s->file->size = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : 0;
    }
  } else {
    s->file = upnp_file_open_read(path);
  }
  if (!s->file) {
    upnp_stream__unref(s);
    return UPNP_ERROR_INTERNAL;
  }
  if (start_offset > 0) upnp_file_seek(s->file, start_offset, SEEK_SET);
  s->length = s->file->size;
  // Position counts from the start of the file, not from the offset, so that it can be compared
  // with length.
  s->position = start_offset > 0 ? start_offset : 0;
  *stream = s;
  // The out parameter is filled before the start because the callback may run before this function
  // returns.
  if (upnp_stream__start_locked(s, receive_file_thread)) return UPNP_CLIENT_HTTP_OK;
  *stream = nullptr;
  // A failed start has already taken back the thread's reference, so this one is the last and
  // frees the record.
  upnp_stream__unref(s);
  return UPNP_ERROR_INTERNAL;
}

// ---- Release and queries ----

void upnp_renderer_free_streaminfo(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return;
  {
    upnp_lock_guard guard(&stream->lock);
    if (stream->receiver_thread) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "killReceiverThread Waiting for receiver thread ...");
      if (stream->state < UPNP_STREAM_STATE_STOP_REQUESTED) stream->state = UPNP_STREAM_STATE_STOP_REQUESTED;
      // The thread finds itself retired and leaves without a word; a read
      // it is blocked in returns at once. It frees the record if it is the
      // last to hold it.
      stream->receiver_thread = 0;
      // Wakes a receiver blocked on the network. The descriptor is not closed here because the
      // thread may still be using it and closes it itself.
      if (stream->socket >= 0) shutdown(stream->socket, SHUT_RDWR);
    }
    // Notices that take the lock from now on find no callback; one already under way may still
    // finish, and this function does not wait for it.
    stream->callback = nullptr;
  }
  upnp_stream__unref(stream);
}

void upnp_renderer_show_streampos(const upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return;
  // Multiplying first keeps the fraction: 250 of 1000 gives 25, whereas dividing first would give
  // 0. An unknown length shows 0 percent.
  const int percent = stream->length > 0 ? static_cast<int>(stream->position * 100 / stream->length) : 0;
  printf("%03d%% - %" PRId64 " / %" PRId64 "\r", percent, stream->position, stream->length);
  if (stream->position >= stream->length) printf("\n");
  fflush(stdout);
}

// Includes records already released whose receiver thread has not yet let go.
int32_t upnp_renderer_stream_count() noexcept { return g_records.load(); }

namespace {

// The states a download tells apart are the receiver's own.
static_assert(UPNP_CP_DOWNLOAD_TRANSMITTING == UPNP_STREAM_STATE_TRANSMITTING, "download state");
// The download code reads states through download_state and compares them with its own constants,
// so a change on one side must break the build here.
static_assert(UPNP_CP_DOWNLOAD_LAST_RUNNING == UPNP_STREAM_STATE_LAST_RUNNING, "download state");

// Read as the receiver's callback runs, unlocked, as the receiver's own
// callers do.
uint32_t download_state(const upnp_renderer_streaminfo *stream) { return stream->state; }
char *download_buffer(const upnp_renderer_streaminfo *stream) { return stream->player_buffer; }

// The entries are positional: start, release, show progress, read state, get buffer. The order
// must follow the struct's declaration.
const upnp_cp_download_receiver k_download_receiver = {upnp_renderer_download_http_stream,
                                                       upnp_renderer_free_streaminfo, upnp_renderer_show_streampos,
                                                       download_state, download_buffer};

}  // namespace

// The table is static and constant, so the pointer stays valid and is not to be freed.
const upnp_cp_download_receiver *upnp_renderer_download_receiver() noexcept { return &k_download_receiver; }

// ---- Changes ----

void upnp_renderer_lock_section(upnp_renderer_streaminfo *stream) noexcept {
  // Must not be held across a resume or seek of a file stream: their waits release one level of
  // the lock, and the old receiver could not leave.
  if (stream) EnterCriticalSection(&stream->lock);
}

void upnp_renderer_unlock_section(upnp_renderer_streaminfo *stream) noexcept {
  if (stream) LeaveCriticalSection(&stream->lock);
}

// Writes the state unchecked, even from stopped back to running; the rule against that is kept in
// upnp_stream__notify.
void upnp_renderer_set_stream_state(upnp_renderer_streaminfo *stream, uint32_t state) noexcept {
  if (!stream) return;
  upnp_lock_guard guard(&stream->lock);
  stream->state = state;
}

int32_t upnp_renderer_notify_stream_callback(uint32_t state, int32_t value,
                                             upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return 1;
  pthread_t identity;
  {
    upnp_lock_guard guard(&stream->lock);
    // Speaks for whichever thread is in charge now, or for none if the field is 0. If a new thread
    // takes over before the notice is made, it is refused.
    identity = stream->receiver_thread;
  }
  return upnp_stream__notify(stream, identity, state, value);
}

void upnp_renderer_stop_stream(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return;
  upnp_lock_guard guard(&stream->lock);
  // Only asks for the stop: the receiver sees it at its next check, and the record stays until it
  // is released. An end or error already recorded is kept.
  if (stream->state < UPNP_STREAM_STATE_STOP_REQUESTED) stream->state = UPNP_STREAM_STATE_STOP_REQUESTED;
}

int32_t upnp_renderer_pause_stream(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  upnp_lock_guard guard(&stream->lock);
  if (stream->state != UPNP_STREAM_STATE_TRANSMITTING || (stream->flags & UPNP_STREAM_FLAG_LIVE))
    return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  // A request, not yet a pause. The receiver turns it into PAUSED before its next read or right
  // after the callback in progress.
  stream->pause_request = 1;
  return UPNP_CLIENT_HTTP_OK;
}

int32_t upnp_renderer_resume_stream(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return UPNP_ERROR_INVALID_ARGS;
  return is_file_stream(stream) ? upnp_renderer_resume_file_stream(stream) : upnp_renderer_resume_http_stream(stream);
}

int32_t upnp_renderer_seek_stream(upnp_renderer_streaminfo *stream, int32_t mode, int64_t target) noexcept {
  if (!stream) return UPNP_ERROR_INVALID_ARGS;
  return is_file_stream(stream) ? upnp_renderer_seek_file_stream(stream, mode, target)
                                : upnp_renderer_seek_http_stream(stream, mode, target);
}

// Repeats the seek to the target already stored in seek_text, without setting a new one.
int32_t upnp_renderer_seek_stream_internal(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return UPNP_ERROR_INVALID_ARGS;
  return is_file_stream(stream) ? upnp_renderer_seek_file_stream_internal(stream)
                                : upnp_renderer_seek_http_stream_internal(stream);
}

int32_t upnp_renderer_reget_stream(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return UPNP_ERROR_INVALID_ARGS;
  return is_file_stream(stream) ? upnp_renderer_reget_file_stream(stream) : upnp_renderer_reget_http_stream(stream);
}

// ---- File streams ----

int32_t upnp_renderer_resume_file_stream(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream || upnp_stream__state(stream) >= UPNP_STREAM_STATE_ERROR) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_renderer_resume_file_stream Resume rejected due to non-busy state");
    return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  }
  // A pause the thread has not yet honoured is simply withdrawn: the
  // thread reads on. Starting a second one beside it would drop the block
  // the first is reading.
  {
    upnp_lock_guard guard(&stream->lock);
    if (stream->pause_request && stream->state == UPNP_STREAM_STATE_TRANSMITTING && stream->receiver_thread) {
      stream->pause_request = 0;
      return UPNP_CLIENT_HTTP_OK;
    }
  }
  upnp_lock_guard guard(&stream->lock);
  if (stream->state != UPNP_STREAM_STATE_PAUSED && !stream->pause_request) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_renderer_resume_file_stream Resume rejected due to non-busy state: %u",
             stream->state);
    return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  }
  // Retires the old thread even if it is still on its way out, so its closing notice cannot reach
  // the player after the resume.
  stream->receiver_thread = 0;
  // Tells the new thread to read on from the file's current offset without announcing NEW or
  // CONNECTED.
  stream->state = UPNP_STREAM_STATE_TRANSMITTING;
  stream->pause_request = 0;
  return restart_file_thread(stream, "upnp_renderer_resume_file_stream");
}

// Stores the byte target as text and then performs the seek. Only mode 0, a byte offset, is
// carried out; a pipe or live stream is refused, as is a seek while another is under way.
int32_t upnp_renderer_seek_file_stream(upnp_renderer_streaminfo *stream, int32_t mode, int64_t target) noexcept {
  if (!stream) return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  {
    upnp_lock_guard guard(&stream->lock);
    if (stream->state == UPNP_STREAM_STATE_RESTARTED || target < 0 ||
        (stream->flags & (UPNP_STREAM_FLAG_LIVE | UPNP_STREAM_FLAG_DESCRIPTOR)))
      return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
    release(stream->seek_text);
    stream->seek_text = nullptr;
    if (mode == 1) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "upnp_renderer_seek_file_stream Time based file seek not supported");
      return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
    }
    if (mode != 0) return UPNP_ERROR_INTERNAL;
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, target);
    if (upnp_renderer_copy_string(&stream->seek_text, text)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_renderer_seek_file_stream Seek: OUT OF MEMORY");
      return UPNP_ERROR_INTERNAL;
    }
  }
  // The guard's block has ended on purpose: the seek waits for the receiver, which needs the lock
  // to leave.
  return upnp_renderer_seek_file_stream_internal(stream);
}

int32_t upnp_renderer_seek_file_stream_internal(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  {
    upnp_lock_guard guard(&stream->lock);
    if (stream->state == UPNP_STREAM_STATE_RESTARTED || !stream->seek_text ||
        (stream->flags & (UPNP_STREAM_FLAG_LIVE | UPNP_STREAM_FLAG_DESCRIPTOR)))
      return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  }
  const uint32_t found = upnp_stream__wait_for_thread(stream);
  // Any other state means the stream was stopped, ended or failed while waiting; it is left that
  // way and no new thread starts.
  if (found != UPNP_STREAM_STATE_RESTARTED && found != UPNP_STREAM_STATE_PAUSED) return UPNP_CLIENT_HTTP_OK;
  upnp_lock_guard guard(&stream->lock);
  stream->state = UPNP_STREAM_STATE_RESTARTED;
  stream->pause_request = 0;
  // The file's offset is the running thread's until it has left.
  const int32_t awaited = upnp_stream__await_receivers(stream, "upnp_renderer_seek_file_stream_internal");
  if (awaited != UPNP_CLIENT_HTTP_OK) return awaited;
  const char *text = stream->seek_text ? stream->seek_text : "<null>";
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would spoil
  // the check below.
  errno = 0;
  const long long offset = stream->seek_text ? strtoll(stream->seek_text, &end, 10) : -1;
  // Refuses a missing, negative or oversized number and text without digits. Whatever follows the
  // digits is ignored, so "4096-" gives 4096.
  if (offset < 0 || errno == ERANGE || end == stream->seek_text) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_renderer_seek_file_stream_internal Invalid file seek request: %s", text);
    return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  }
  if (upnp_file_seek(stream->file, offset, SEEK_SET) < 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_renderer_seek_file_stream_internal File seek failed for range: %s", text);
    return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  }
  // Kept in step with the file's offset, as upnp_stream__deliver finds the end by it: after a seek
  // to 900 in a file of 1000, the next 100 bytes finish the stream.
  stream->position = offset;
  stream->start_offset = offset;
  // The state is still RESTARTED, so the new thread announces that to the player. If the seek came
  // from a callback, storing the new thread id is what makes the calling receiver leave.
  return restart_file_thread(stream, "upnp_renderer_seek_file_stream_internal");
}

// Starts over by seeking to byte 0, so it is refused where a seek is, for example on a pipe.
int32_t upnp_renderer_reget_file_stream(upnp_renderer_streaminfo *stream) noexcept {
  return upnp_renderer_seek_file_stream(stream, 0, 0);
}

// ---- Helpers ----

void upnp_renderer_close_socket(upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return;
  upnp_lock_guard guard(&stream->lock);
  // Only shut down, so that a blocked receiver wakes; it then closes the descriptor itself.
  if (stream->socket >= 0 && !(stream->flags & UPNP_STREAM_FLAG_NOT_OWNED)) shutdown(stream->socket, SHUT_RDWR);
}

// Null text is no failure: it gives 0 and leaves *out null. The old pointer is overwritten, not
// freed, so a caller that replaces a string must release it first, as the file seek does with
// seek_text.
int32_t upnp_renderer_copy_string(char **out, const char *text) noexcept {
  if (!out) return 1;
  *out = nullptr;
  if (!text) return 0;
  *out = upnp_strdup_impl(text);
  return *out ? 0 : 1;
}
