#pragma once

// Uploads of local files and playlists into the server a server context
// stands on: the item is made by CreateObject, then its content goes by an
// HTTP POST ("Expect: 100-continue", no length, the end of the body is the
// end of the connection) to the importUri the server gave the new object.
// The body is sent on an "LCX DMS Upload Handler" thread, one per upload,
// which asks the caller's read callback for the data chunk by chunk.
//
// The target must be an "http://" URL on the host of the server's own
// description: an importUri naming any other place is refused before a
// connection is made (the created object stays on the server, empty).
//
// After the last chunk the thread half-closes the connection and waits a
// bounded time for the server's answer; anything but a 2xx answer counts
// as a failed upload, which the read callback hears as a last call with a
// null buffer and count. A created object whose upload fails is not
// removed from the server.

#include <cstddef>
#include <cstdint>

// Chunk size used when the caller gives 0.
constexpr uint32_t ZR_DMSCP_UPLOAD_DEFAULT_CHUNK = 8192;
// Room of the server's answer header.
constexpr size_t ZR_DMSCP_UPLOAD_HEADER_SIZE = 8192;
// How long the thread waits for the answer after the last chunk, in ms.
constexpr uint32_t ZR_DMSCP_UPLOAD_ANSWER_MS = 30000;

#define ZR_DMSCP_ANY_CONTAINER "DLNA.ORG_AnyContainer"
#define ZR_DMSCP_PLAYLIST_PROTOCOL_INFO "*:*:application/vnd.ms-wpl:*"

// The read callback of uploads: fills buffer with up to chunk_size bytes
// and sets *count; returns nonzero while more data follows. A count of 0
// ends the upload. When the upload fails after the callback began to hand
// out data it is called once more with null buffer and count, so that it
// can close its file. Runs on the upload thread.
typedef int32_t (*zr_dmscp_read_callback)(uint32_t context, void **file, uint32_t chunk_size, char *buffer,
                                          uint32_t *count);

// Handed to the upload thread, which owns it and the socket.
struct zr_dmscp_upload_job {
  uint32_t context;
  int32_t socket;
  uint32_t chunk_size;
  zr_dmscp_read_callback read;
  void *file;
  // The server's status when it answered the request header with its final
  // answer rather than an interim 100; 0 after a 100.
  int32_t early_status;
};

// Playlist types of zr_dmscp_upload_playlist.
enum zr_dmscp_playlist_type : uint32_t {
  ZR_DMSCP_PLAYLIST_MUSIC_FOLDER = 1,
  ZR_DMSCP_PLAYLIST_PICTURES = 2,
  ZR_DMSCP_PLAYLIST_MUSIC = 4,
  ZR_DMSCP_PLAYLIST_ANY = 8,
};

// zr_dmscp_upload_to_container into "DLNA.ORG_AnyContainer".
int32_t zr_dmscp_upload(uint32_t context, void *file, const char *title, const char *protocol_info,
                        uint32_t chunk_size, zr_dmscp_read_callback read, uint32_t bookmark_size,
                        char *bookmark) noexcept;

// A WPL playlist (format 0) into the container of its type (1 "F", 2 "11",
// 4 "12", 8 "playlists"); 2 for another type or format.
int32_t zr_dmscp_upload_playlist(uint32_t context, void *file, const char *title, uint32_t type, int32_t format,
                                 uint32_t chunk_size, zr_dmscp_read_callback read, uint32_t bookmark_size,
                                 char *bookmark) noexcept;

// Creates the object in container_id and starts the upload of its content:
// 0 when the thread runs (with the new object's bookmark written when a
// buffer is given); 2 for a missing title or callback or a protocol info
// without class or MIME type; 1 without context; 5 when the context has
// no server; the CreateObject's code; 10 when the bookmark does not fit;
// 7 for a missing importUri or one that is not on the server's host; 400
// when no connection or request header could be made; 500 when no answer
// came; the server's status when it refused the request; 8; 14 when the
// thread cannot start. On failure the bookmark is emptied.
int32_t zr_dmscp_upload_to_container(uint32_t context, void *file, const char *title, const char *protocol_info,
                                     const char *container_id, uint32_t chunk_size, zr_dmscp_read_callback read,
                                     uint32_t bookmark_size, char *bookmark) noexcept;

// The upload thread's entry; takes the job (zr_dmscp_upload_job).
void *zr_dmscp_upload_thread(void *job) noexcept;
