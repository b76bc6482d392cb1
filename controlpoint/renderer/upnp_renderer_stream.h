#pragma once

// The embedded renderer's stream receiver: one record per fetch of a local
// file, an open descriptor (a pipe) or an HTTP resource, and one receiver
// thread per record that fills the player's buffer and hands every filled
// portion to the player's callback. The player pauses, resumes, seeks (by
// bytes, or by time where the server offers it), restarts and stops. The
// control point's downloads run on the same receiver in its download mode.
//
// Lifetime: the creator owns its record and gives it back with
// upnp_renderer_free_streaminfo, also from inside the callback. Every
// receiver thread holds a reference of its own, so a record outlives the
// release until its last thread has left; the release stops the fetch,
// shuts the connection down so that a blocked read returns, and from then
// on no notification reaches the callback. Threads are never cancelled.
//
// Results of the operations are the renderer's action codes: 200 done, 402
// a missing argument, 500 failure, 701 not possible in the current state.

#include <pthread.h>

#include <cstdint>

#include "upnp_thread.h"

struct upnp_file;
struct upnp_renderer_icy;

// Room of the last response head (also the chunk-size lines).
constexpr int32_t UPNP_STREAM_HEAD_SIZE = 8192;
// Longest request header text a stream sends, its NUL not counted.
constexpr int32_t UPNP_STREAM_REQUEST_TEXT_MAX = 1023;
// Wait for a receiver thread to leave before a restart: steps and step.
constexpr int32_t UPNP_STREAM_WAIT_STEPS = 10;
constexpr uint32_t UPNP_STREAM_WAIT_STEP_MS = 50;
// Steps of that length a restart waits at most for the record's previous
// thread to have left (it may be in the player callback), before it
// refuses and stops the fetch: two threads never work on one record.
constexpr int32_t UPNP_STREAM_JOIN_STEPS = 200;
// How often a read of a descriptor looks whether it should stop.
constexpr int32_t UPNP_STREAM_POLL_MS = 100;
// Redirections followed at most, on the HTTP and the ICY side alike.
constexpr int32_t UPNP_STREAM_MAX_REDIRECTS = 10;
// The priority class of the receiver threads.
constexpr int UPNP_STREAM_THREAD_CLASS = 6;

// States of a record. Below 16 the fetch is active; from 32 on it has ended.
enum upnp_renderer_stream_state : uint32_t {
  UPNP_STREAM_STATE_NEW = 0,
  UPNP_STREAM_STATE_CONNECTED = 1,
  UPNP_STREAM_STATE_TRANSMITTING = 2,
  UPNP_STREAM_STATE_PAUSED = 3,
  UPNP_STREAM_STATE_LAST_RUNNING = 15,
  UPNP_STREAM_STATE_RESTARTED = 16,
  UPNP_STREAM_STATE_STOP_REQUESTED = 32,
  UPNP_STREAM_STATE_END = 33,
  UPNP_STREAM_STATE_ERROR = 64,
};

// Capabilities and modes of a record.
enum upnp_renderer_stream_flags : uint64_t {
  UPNP_STREAM_FLAG_BYTE_RANGES = 0x1,
  UPNP_STREAM_FLAG_TIME_SEEK = 0x2,
  UPNP_STREAM_FLAG_TRANSCODED = 0x4,
  UPNP_STREAM_FLAG_LIVE = 0x1000000,         // neither pausable nor seekable
  UPNP_STREAM_FLAG_NOT_OWNED = 0x2000000,    // release leaves the descriptor open
  UPNP_STREAM_FLAG_DESCRIPTOR = 0x4000000,   // a pipe or the like: no seeking
  UPNP_STREAM_FLAG_DOWNLOAD = 0x10000000,
};

struct upnp_renderer_streaminfo;
struct upnp_cp_download_receiver;

// The player callback: called after the record's state was set, with the
// bytes now in the player buffer (transmitting), the response head length
// (connected or restarted, HTTP) or 0. Nonzero stops the fetch. The last
// call of a receiver thread comes after the thread field was cleared.
typedef int32_t (*upnp_renderer_data_callback)(int32_t value, upnp_renderer_streaminfo *stream);

// One fetch; see the lifetime note above. Fields marked "lock" change only
// under the record's lock.
struct upnp_renderer_streaminfo {
  uint32_t state;               // lock; upnp_renderer_stream_state
  int32_t pause_request;        // lock
  int32_t socket;               // the current thread's connection, -1 when none
  upnp_file *file;              // source of a file stream, null for HTTP
  pthread_t receiver_thread;    // lock; the current thread, 0 when none
  CriticalSection lock;
  char *player_buffer;          // the caller's
  int32_t player_buffer_size;
  char head[UPNP_STREAM_HEAD_SIZE];
  char *url;                    // owned; "<pipe>" for a descriptor without a path
  char *seek_text;              // lock; owned
  char *extra_headers;          // owned
  char *mime_type;              // owned
  uint64_t flags;               // upnp_renderer_stream_flags
  int64_t length;               // 0 when unknown
  int64_t position;             // offset of the next byte delivered
  int64_t received;             // bytes read since the record was made
  int32_t time_position;        // ms, -1 when unknown
  int64_t start_offset;         // -1 when unknown
  int32_t duration;             // ms
  upnp_renderer_data_callback callback;  // lock; null once released
  upnp_renderer_icy *icy;       // live ICY station data, owned
  void *user_data;              // lock; the creator's
  int32_t references;           // lock; the creator's and one per receiver thread
  int32_t receivers;            // lock; receiver threads that have not left yet: 0 or 1, or 2 for a moment
                                // when a callback restarts its own record and its thread then leaves
};

// ---- Constructors ----
// Each answers 402 for a missing buffer, size or source, 500 when memory
// or the thread could not be had (nothing is left), else 200 with the
// record in *stream before its thread runs.

// A file stream of path, or of descriptor fd when it is not -1 (owned and
// closed at the release only when owns_fd is set). mime_type is required.
int32_t upnp_renderer_create_file_stream(char *buffer, int32_t size, const char *path, int fd,
                                         const char *mime_type, int64_t start_offset, int32_t owns_fd,
                                         upnp_renderer_data_callback callback,
                                         upnp_renderer_streaminfo **stream) noexcept;

// HTTP streams of url: seek text (a complete Range or TimeSeekRange line)
// and extra header lines may be null; empty extra headers are dropped
// except by upnp_renderer_open_http_stream. flags are set as given.
int32_t upnp_renderer_create_http_stream(char *buffer, int32_t size, const char *url, const char *seek_text,
                                         const char *extra_headers, upnp_renderer_data_callback callback,
                                         uint64_t flags, upnp_renderer_streaminfo **stream) noexcept;
int32_t upnp_renderer_get_http_stream(char *buffer, int32_t size, const char *url, const char *seek_text,
                                      const char *extra_headers, upnp_renderer_data_callback callback,
                                      upnp_renderer_streaminfo **stream) noexcept;
int32_t upnp_renderer_get_live_http_stream(char *buffer, int32_t size, const char *url, const char *extra_headers,
                                           upnp_renderer_data_callback callback,
                                           upnp_renderer_streaminfo **stream) noexcept;
int32_t upnp_renderer_download_http_stream(char *buffer, int32_t size, const char *url, const char *seek_text,
                                           const char *extra_headers, upnp_renderer_data_callback callback,
                                           upnp_renderer_streaminfo **stream) noexcept;
int32_t upnp_renderer_open_http_stream(char *buffer, int32_t size, const char *url, const char *seek_text,
                                       const char *extra_headers, upnp_renderer_data_callback callback,
                                       upnp_renderer_streaminfo **stream) noexcept;

// Gives the creator's record back: stops the fetch, wakes a blocked
// receiver thread and frees everything once no thread holds the record.
// Null does nothing; callable from inside the callback.
void upnp_renderer_free_streaminfo(upnp_renderer_streaminfo *stream) noexcept;

// ---- Queries ----

// Prints "%03d%% - position / length\r" (and a line feed at the end) to
// standard output.
void upnp_renderer_show_streampos(const upnp_renderer_streaminfo *stream) noexcept;

// The number of records not yet freed (released ones whose thread is still
// leaving included).
int32_t upnp_renderer_stream_count() noexcept;

// ---- The control point's downloads ----

// The receiver the control point's downloads run on: download mode of the
// HTTP stream, the release and the progress print above, and readers of the
// record's state and player buffer. The program installs it at start with
// upnp_cp_set_download_receiver (upnp_cp_transfer.h).
const upnp_cp_download_receiver *upnp_renderer_download_receiver() noexcept;

// ---- Changes ----

void upnp_renderer_lock_section(upnp_renderer_streaminfo *stream) noexcept;
void upnp_renderer_unlock_section(upnp_renderer_streaminfo *stream) noexcept;

// Sets the state under the lock, without the notification rule.
void upnp_renderer_set_stream_state(upnp_renderer_streaminfo *stream, uint32_t state) noexcept;

// Sets the state and calls the callback with value: 0 when delivered and
// the player wants more; 1 when refused (an ended record does not go back
// below 32), dropped (another thread took over the record), stopped by the
// player or null.
int32_t upnp_renderer_notify_stream_callback(uint32_t state, int32_t value,
                                             upnp_renderer_streaminfo *stream) noexcept;

// A state below 32 becomes 32.
void upnp_renderer_stop_stream(upnp_renderer_streaminfo *stream) noexcept;

// 200 pause requested; 701 when not transmitting or live (or null).
int32_t upnp_renderer_pause_stream(upnp_renderer_streaminfo *stream) noexcept;

// Dispatch to the file or HTTP variant by the record's file; 402 for null.
int32_t upnp_renderer_resume_stream(upnp_renderer_streaminfo *stream) noexcept;
// mode 0: target is a byte offset; mode 1: milliseconds.
int32_t upnp_renderer_seek_stream(upnp_renderer_streaminfo *stream, int32_t mode, int64_t target) noexcept;
int32_t upnp_renderer_seek_stream_internal(upnp_renderer_streaminfo *stream) noexcept;
int32_t upnp_renderer_reget_stream(upnp_renderer_streaminfo *stream) noexcept;

int32_t upnp_renderer_resume_file_stream(upnp_renderer_streaminfo *stream) noexcept;
int32_t upnp_renderer_seek_file_stream(upnp_renderer_streaminfo *stream, int32_t mode, int64_t target) noexcept;
int32_t upnp_renderer_seek_file_stream_internal(upnp_renderer_streaminfo *stream) noexcept;
int32_t upnp_renderer_reget_file_stream(upnp_renderer_streaminfo *stream) noexcept;

int32_t upnp_renderer_resume_http_stream(upnp_renderer_streaminfo *stream) noexcept;
int32_t upnp_renderer_seek_http_stream(upnp_renderer_streaminfo *stream, int32_t mode, int64_t target) noexcept;
int32_t upnp_renderer_seek_http_stream_internal(upnp_renderer_streaminfo *stream) noexcept;
int32_t upnp_renderer_reget_http_stream(upnp_renderer_streaminfo *stream) noexcept;

// Shuts the connection down (unless the descriptor is not owned) and wakes
// a receiver thread blocked on it; the thread that owns the connection and
// the file closes them.
void upnp_renderer_close_socket(upnp_renderer_streaminfo *stream) noexcept;

// *out becomes a new copy of text (null for null): 0; 1 without memory.
int32_t upnp_renderer_copy_string(char **out, const char *text) noexcept;
