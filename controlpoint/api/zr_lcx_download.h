#pragma once

// Downloads of the control-point API: the renderer, server and queue
// families hand a resource, given as a URL or as a metadata key whose value
// is an HTTP URL, to the caller's callback in chunks. Each download runs on
// one thread of the stream receiver in its download mode; the callback is
// called on that thread.
//
// Ownership: the download record (context, callback, user data) and the
// chunk buffer belong to the download from its start to its end. The
// record hangs off the stream record's user data once the starter has
// attached it; the receiver's notifications find it there. The chunk
// buffer and the stream record are given back at the receiver's last
// notification, so nothing is left once a download has ended, however it
// ended (the end of the body, an error, or the callback asking to stop).

#include <cstddef>
#include <cstdint>

#include "zr_lcx_metadata.h"

struct upnp_renderer_streaminfo;

// Chunk size used when the caller gives 0.
constexpr uint32_t ZR_LCX_DOWNLOAD_DEFAULT_CHUNK = 8192;
// Room for a URL read through a metadata key.
constexpr uint32_t ZR_LCX_DOWNLOAD_URL_SIZE = 2048;
// How long a notification waits for its download record to be attached.
constexpr int32_t ZR_LCX_DOWNLOAD_WAIT_STEPS = 100;
constexpr uint32_t ZR_LCX_DOWNLOAD_WAIT_STEP_MS = 50;

// The caller's callback: called as callback(context, pointer to the
// transfer's copy of the user data, name, data, length) once per chunk (a
// nonzero answer asks for more, 0 stops the transfer) and once at the end
// with null data and length 0 (the answer is ignored). name is the URL of
// a download (the icon index for a local icon); data and name are valid
// during the call only.
typedef int32_t (*zr_lcx_download_callback)(zr_context context, void **user, const char *name, const char *data,
                                            uint32_t length);

// One running download; owned by the download until its end.
struct zr_lcx_download_record {
  zr_context context;
  zr_lcx_download_callback callback;
  void *user;
};

// ---- Starting ----

// Downloads key_or_url: a text beginning with "http://" (any case) is the
// URL; anything else is a metadata key read through accessor (with index)
// whose value must begin with "http://". 0 when the download runs; 2
// without key, callback or accessor, or for a value that is no HTTP URL;
// 8 without memory; the metadata reader's or zr_lcx_download_uri's code.
int32_t zr_lcx_download(zr_context context, void *user, zr_lcx_metadata_accessor accessor, const char *key_or_url,
                        uint32_t index, uint32_t chunk_size, zr_lcx_download_callback callback) noexcept;

// Downloads url in chunks of chunk_size bytes (8192 for 0) to callback.
// 0 when the download runs (the callback then hears every chunk and the
// end call); 2 without URL or callback or for a chunk size the receiver
// cannot take; 8 without memory; else the receiver's answer (402 for a URL
// that is not "http://"), and nothing is left.
int32_t zr_lcx_download_uri(zr_context context, void *user, const char *url, uint32_t chunk_size,
                            zr_lcx_download_callback callback) noexcept;

// ---- The receiver's side ----

// The notification handler a download gives the stream receiver: 0 to go
// on, 1 to stop. Runs on the receiver's thread.
int32_t zr_lcx_download_notify(int32_t value, upnp_renderer_streaminfo *stream) noexcept;
