#pragma once

// The queue API: work on the play queue of the renderer that a renderer
// context selected. The context keeps a position in that queue; these
// functions move it, look up and add items by bookmark or URL, move and
// delete items, clear the queue and read the playing position and the
// item at the position. Each runs one queue XML command (with the
// renderer's QueueID) and touches no queue directly. Results are
// upnp_client_result codes. The context is locked only while its fields are
// read or written, never across a command.

#include <cstdint>

#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"

int32_t zr_queue_go_index(zr_context id, uint32_t index) noexcept;
int32_t zr_queue_go_bookmark(zr_context id, const char *bookmark) noexcept;
int32_t zr_queue_get_bookmark(zr_context id, uint32_t size, char *buffer) noexcept;
// target 0x7fffffff moves the item to the end of the queue.
int32_t zr_queue_move_to(zr_context id, int32_t target) noexcept;
int32_t zr_queue_clear(zr_context id) noexcept;
int32_t zr_queue_register_callback(zr_context id, zr_queue_callback callback) noexcept;
// Adds the server object behind the position; it becomes the position.
int32_t zr_queue_add_bookmark(zr_context id, const char *bookmark) noexcept;
// Adds a URL (with escaped DIDL-Lite metadata, made from the URL when
// absent) behind the position; it becomes the position.
int32_t zr_queue_add_metadata(zr_context id, const char *metadata, const char *url, const char *bookmark) noexcept;
int32_t zr_queue_get_metadata(zr_context id, uint32_t size, char *buffer) noexcept;
int32_t zr_queue_extract_metadata(zr_context id, const char *key, uint32_t index, uint32_t size,
                                  char *buffer) noexcept;
int32_t zr_queue_extract_metadata_int(zr_context id, const char *key, uint32_t index, int32_t *out) noexcept;
int32_t zr_queue_extract_metadata_uint64(zr_context id, const char *key, uint32_t index, uint64_t *out) noexcept;
// Downloads a URL, or the URL a key of the item at the position names.
int32_t zr_queue_download(zr_context id, void *user, const char *key_or_url, uint32_t index, uint32_t chunk_size,
                          zr_lcx_download_callback callback) noexcept;
// Only type 1 (the item) is known.
int32_t zr_queue_load_metadata(zr_context id, zr_lcx_metadata_callback callback, uint32_t type, void *user) noexcept;
int32_t zr_queue_delete_item(zr_context id) noexcept;
