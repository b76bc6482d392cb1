#pragma once

// Live internet radio of the SHOUTcast kind: a station answers "ICY 200"
// (or a plain 200 with an audio type) and, when asked with Icy-MetaData,
// puts a metadata block after every metaint audio bytes. The HTTP receiver
// thread turns here when a HEAD fails or says "ICY", and for live streams.

#include <sys/types.h>

#include <cstdint>

struct upnp_renderer_streaminfo;
struct upnp_stream__thread;

// Room of the last metadata block: 255 x 16 bytes and its NUL.
constexpr int32_t UPNP_ICY_METADATA_SIZE = 4097;
// Longest chunk-size line the ICY reader accepts.
constexpr int32_t UPNP_ICY_CHUNK_LINE_MAX = 20;

// Change bits of a station.
constexpr uint32_t UPNP_ICY_TITLE_CHANGED = 0x1;
constexpr uint32_t UPNP_ICY_URL_CHANGED = 0x2;

// The station data of a live stream, owned by its stream record.
struct upnp_renderer_icy {
  char *name;
  char *genre;
  char *url;
  int32_t pub;
  int32_t metaint;       // audio bytes between two metadata blocks, 0: none
  int32_t bitrate;
  char *title;           // current StreamTitle
  char *stream_url;      // current StreamUrl
  uint32_t changes;      // UPNP_ICY_*_CHANGED bits; only ever added
  char *metadata;        // the last block, UPNP_ICY_METADATA_SIZE bytes; null when metaint is 0
  int32_t audio_count;   // audio bytes since the last block
};

// How the ICY reader takes the body apart: plain, or chunked with the
// bytes left in the open chunk.
struct upnp_icy_reader {
  int32_t chunked;
  int64_t chunk_left;
};

// Opens the ICY connection of the thread's record (playlist answers and
// redirects followed, at most 10): 1 with the record's socket, MIME type
// and station data set, 0 on failure (nothing left open).
int32_t upnp_renderer_get_shoutcast_stream(upnp_stream__thread *self) noexcept;

// Runs the ICY receive loop until the stream ends, fails or is stopped;
// the outcome is in the record's state. Always 0.
int32_t upnp_renderer_receive_shoutcast_stream(upnp_stream__thread *self) noexcept;

// Frees the station data; null does nothing.
void upnp_renderer_release_icy(upnp_renderer_icy *icy) noexcept;

// Reads up to count bytes of the body into buffer, undoing chunked coding
// when the reader says so: the bytes placed, 0 at the end, -1 on failure
// (a broken chunk line among them).
ssize_t receive_shoutcast_data(int socket, char *buffer, int32_t count, int flags, upnp_icy_reader *reader) noexcept;

// Takes StreamTitle and StreamUrl from the NUL-terminated metadata block
// (which is left as it was) and adds the change bits; a value without its
// closing "';" runs to the block's end.
void upnp_icy_parse_metadata(upnp_renderer_icy *icy, char *block) noexcept;

// The station data of a response head as a new record (metadata buffer
// included when metaint is above 0); null without memory.
upnp_renderer_icy *upnp_icy_from_head(const char *head) noexcept;

// Splits a stream title at the first " - " into artist and title and hands
// them to the renderer backend's title and artist setters.
void upnp_renderer_set_icy_title(const char *text) noexcept;
