#pragma once

// Shared by the files of the stream receiver (records and file streams,
// HTTP streams, ICY streams); not for other callers.

#include <cstdint>

#include "upnp_renderer_stream.h"

// What one receiver thread knows of itself: its record, its identity and
// the connection it opened. The connection belongs to the thread: others
// only shut it down (through the record's socket field, under the lock),
// the thread alone closes it, so a number is never read after its reuse.
struct upnp_stream__thread {
  upnp_renderer_streaminfo *stream;
  pthread_t me;
  int sock;
  int32_t redirects;  // followed by this thread, retries included
};

// Writes the scheme of an "http://" URL given in any case in lower case:
// the HTTP client reads only the lower-case form.
void upnp_stream__lower_http_scheme(char *url) noexcept;

// A zero-filled record with its lock, copies of url (its HTTP scheme in
// lower case) and extra headers
// (extra headers dropped when empty unless keep_empty), flags, socket -1,
// time position and start offset -1, state 0 and the creator's reference;
// null without memory.
upnp_renderer_streaminfo *upnp_stream__new(char *buffer, int32_t size, const char *url, const char *extra_headers,
                                           int32_t keep_empty, upnp_renderer_data_callback callback,
                                           uint64_t flags) noexcept;

// Drops one reference; the last one frees the record and what it owns.
void upnp_stream__unref(upnp_renderer_streaminfo *stream) noexcept;

// Starts a receiver thread on the record, which the caller holds locked:
// the thread takes a reference and becomes the record's current thread.
// false (the field cleared) when it could not be started.
bool upnp_stream__start_thread(upnp_renderer_streaminfo *stream, void *(*entry)(void *)) noexcept;

// The same, taking the lock itself.
bool upnp_stream__start_locked(upnp_renderer_streaminfo *stream, void *(*entry)(void *)) noexcept;

// Waits, on the record the caller holds locked, for its previous receiver
// thread to have left, letting the lock go meanwhile (UPNP_STREAM_JOIN_STEPS
// steps at most): 200 then; 701 when the record was stopped or released
// meanwhile, or when the thread did not leave in time (the fetch is stopped
// then, logged with who).
int32_t upnp_stream__await_receivers(upnp_renderer_streaminfo *stream, const char *who) noexcept;

// Starts the next receiver thread of a seek, restart or resume on the
// record, which the caller holds locked: the record's previous thread may
// still be on its way out (in the player callback, say), and two threads
// would write the one player buffer at once, so it waits for that thread
// to have left, letting the lock go meanwhile (UPNP_STREAM_JOIN_STEPS
// steps at most). 200 when the new thread runs; 701 when the record was
// stopped meanwhile, or when the previous thread did not leave in time
// (the fetch is stopped then, logged with who); 500 when no thread could
// be started (the player hears 64).
int32_t upnp_stream__restart_thread(upnp_renderer_streaminfo *stream, void *(*entry)(void *), const char *who) noexcept;

// The first steps of a receiver thread: names and detaches it, checks that
// the record still wants it (logging with prefix) and announces a fresh
// fetch with state 0. false when the thread is to leave at once (its
// reference is dropped then).
bool upnp_stream__thread_begin(upnp_stream__thread *self, void *argument, const char *name,
                               const char *prefix) noexcept;

// The last steps: closes the thread's connection; when the thread is still
// the record's, clears the field and notifies the state with value 0. Drops
// the thread's reference.
void upnp_stream__thread_end(upnp_stream__thread *self, const char *prefix) noexcept;

// True when another thread has taken over the record (or the field was
// cleared).
bool upnp_stream__replaced(const upnp_stream__thread *self) noexcept;

// The state, read under the lock.
uint32_t upnp_stream__state(upnp_renderer_streaminfo *stream) noexcept;

// The notification rule with the identity given (0 for a thread's last
// notification, after it cleared the field).
int32_t upnp_stream__notify(upnp_renderer_streaminfo *stream, pthread_t identity, uint32_t state,
                            int32_t value) noexcept;

// Records the thread's new connection in the record (unless the record
// was stopped meanwhile, when it is shut down at once).
void upnp_stream__set_socket(upnp_stream__thread *self, int sock) noexcept;

// Closes the thread's connection, clearing the record's field when it is
// this one.
void upnp_stream__close_own_socket(upnp_stream__thread *self) noexcept;

// Sets 16 and waits up to 10 x 50 ms for the current thread to leave.
// Returns the state found then.
uint32_t upnp_stream__wait_for_thread(upnp_renderer_streaminfo *stream) noexcept;

// Delivery of a block the thread placed in the player buffer: counts it,
// notifies 2, and on a refusal sets 32 (logging with prefix) when the
// stream is still running and the thread current. Then advances the
// position and ends the stream (33) when the announced length is reached.
// false when the loop should stop.
bool upnp_stream__deliver(upnp_stream__thread *self, int32_t count, const char *prefix) noexcept;

// Entry of the HTTP receiver thread (in the HTTP streams file).
void *receive_http_thread(void *argument);
