#pragma once

// The embedded renderer's stream receiver as the control point's download
// sees it: a receive of an HTTP URL in download mode on a receiver thread
// that places what arrives in the caller's player buffer and calls the
// caller's data callback with the number of bytes and the stream record.
// Until the stream receiver is built, upnp_renderer_stream_standin.cpp
// answers every start with 13 (not implemented); the real receiver
// replaces that file behind the same prototypes.

#include <cstdint>

struct upnp_file;

// States of a stream record; above UPNP_STREAM_STATE_LAST_RUNNING the
// receive has ended.
enum upnp_renderer_stream_state : int32_t {
  UPNP_STREAM_STATE_TRANSMITTING = 2,
  UPNP_STREAM_STATE_LAST_RUNNING = 15,
  UPNP_STREAM_STATE_RESTARTED = 16,
  UPNP_STREAM_STATE_STOP_REQUESTED = 32,
  UPNP_STREAM_STATE_END = 33,
  UPNP_STREAM_STATE_ERROR = 64,
};

// One receive; made by the receiver and released with
// upnp_renderer_free_streaminfo. The player buffer stays the caller's.
struct upnp_renderer_streaminfo {
  int32_t state;              // upnp_renderer_stream_state
  char *player_buffer;        // where each block is placed
  int32_t buffer_size;
  upnp_file *download_file;   // the download's target, set by its starter
  int64_t received;           // bytes so far
  int64_t total;              // announced length, 0 when unknown
};

// The data callback: bytes placed in the player buffer and the record.
// Returns 1 when the receive has ended and the caller released everything
// (the record included), else 0.
typedef int32_t (*upnp_renderer_data_callback)(int32_t length, upnp_renderer_streaminfo *stream);

// Starts receiving url into buffer (size bytes) with the extra request
// headers (may be null); further is passed on as it is. The new record goes
// to *stream. 200 or 0 when the receive has started, another result
// otherwise (nothing is left running).
int32_t upnp_renderer_download_http_stream(char *buffer, int32_t size, const char *url, const char *extra_headers,
                                           const char *further, upnp_renderer_data_callback callback,
                                           upnp_renderer_streaminfo **stream) noexcept;

// Releases a record, stopping its receiver thread first; null does nothing.
void upnp_renderer_free_streaminfo(upnp_renderer_streaminfo *stream) noexcept;

// Prints the progress of a record to standard output.
void upnp_renderer_show_streampos(const upnp_renderer_streaminfo *stream) noexcept;
