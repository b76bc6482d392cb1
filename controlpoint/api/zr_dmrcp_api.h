#pragma once

// The public renderer functions: contexts and their callbacks, choosing a
// renderer by position or bookmark, renderer information and metadata,
// volume, mute, queue playback, stop, pause and resume, seeking, transport
// state and the renderer ioctl commands. Each resolves its context
// (zr_dmrcp.h), then calls a local renderer's hook (device index 4096 the
// AV renderer, 4097 the image renderer) or runs one XML command for a
// network renderer. Results are upnp_client_result codes; text outputs go
// into the caller's buffer (10 when the text does not fit). All functions
// may be called from any application thread and from the callbacks.

#include <cstddef>
#include <cstdint>

#include "zr_dmrcp.h"
#include "zr_lcx_download.h"
#include "zr_lcx_ioctl.h"

// Codes of the renderer ioctl table.
enum zr_dmrcp_ioctl_code : int32_t {
  ZR_DMRCP_IOCTL_CAN_PLAY = 0x1001,
  ZR_DMRCP_IOCTL_SET_UPDATE_NOTIFICATION = 0x1002,
  ZR_DMRCP_IOCTL_GET_UPDATE_NOTIFICATION = 0x1003,
  ZR_DMRCP_IOCTL_SET_NETWORK_NOTIFICATION = 0x1004,
  ZR_DMRCP_IOCTL_GET_NETWORK_NOTIFICATION = 0x1005,
  ZR_DMRCP_IOCTL_SET_SLIDESHOW_DELAY = 0x1006,
  ZR_DMRCP_IOCTL_GET_SLIDESHOW_DELAY = 0x1007,
};

// Text outputs of the time formats ("%02d:%02d:%02d") need this room.
constexpr uint32_t ZR_DMRCP_TIME_TEXT_SIZE = 9;

extern const zr_lcx_ioctl_cmd g_zr_dmrcp_ioctl_cmds[8];

// ---- Contexts and selection ----

int32_t zr_dmrcp_create_context(zr_context *id) noexcept;
int32_t zr_dmrcp_delete_context(zr_context id) noexcept;
int32_t zr_dmrcp_register_callback(zr_context id, zr_dmrcp_callback callback) noexcept;
int32_t zr_dmrcp_get_count(zr_context id, uint32_t *count) noexcept;
int32_t zr_dmrcp_go_index(zr_context id, uint32_t position) noexcept;
int32_t zr_dmrcp_get_index(zr_context id, uint32_t *position) noexcept;
int32_t zr_dmrcp_get_bookmark(zr_context id, uint32_t size, char *buffer) noexcept;
int32_t zr_dmrcp_go_bookmark(zr_context id, const char *bookmark) noexcept;
// 1 when the context's renderer is local (*image 1 for the image renderer).
int32_t zr_dmrcp_is_local_dmr(zr_context id, int32_t *image) noexcept;

// ---- Information and metadata ----

int32_t zr_dmrcp_get_device_info(zr_context id, uint32_t size, char *buffer) noexcept;
int32_t zr_dmrcp_get_metadata(zr_context id, uint32_t size, char *buffer) noexcept;
int32_t zr_dmrcp_extract_metadata(zr_context id, const char *key, uint32_t index, uint32_t size,
                                  char *buffer) noexcept;
int32_t zr_dmrcp_extract_metadata_int(zr_context id, const char *key, uint32_t index, int32_t *out) noexcept;
int32_t zr_dmrcp_extract_metadata_uint64(zr_context id, const char *key, uint32_t index, uint64_t *out) noexcept;
// Downloads a URL, or the URL a key of the renderer's description names
// (see zr_lcx_download).
int32_t zr_dmrcp_download(zr_context id, void *user, const char *key_or_url, uint32_t index, uint32_t chunk_size,
                          zr_lcx_download_callback callback) noexcept;
int32_t zr_dmrcp_set_metadata(zr_context id, const char *key, int32_t index, const char *value) noexcept;
// Type 1 the current track, 2 the renderer, 4 its properties.
int32_t zr_dmrcp_load_metadata(zr_context id, zr_lcx_metadata_callback callback, uint32_t type, void *user) noexcept;
// A copy of the context's description (the caller releases it).
int32_t zr_dmrcp_copy_info(zr_context id, upnp_xml_node **tree, int32_t *device_index) noexcept;

// ---- Volume and mute ----

int32_t zr_dmrcp_get_volume_percent(zr_context id, uint32_t *percent) noexcept;
int32_t zr_dmrcp_set_volume_percent(zr_context id, uint32_t percent) noexcept;
int32_t zr_dmrcp_get_volume_db(zr_context id, int32_t *db) noexcept;
int32_t zr_dmrcp_set_volume_db(zr_context id, int32_t db) noexcept;
int32_t zr_dmrcp_get_volume_db_range(zr_context id, int32_t *minimum, int32_t *maximum) noexcept;
int32_t zr_dmrcp_get_mute(zr_context id, int32_t *mute) noexcept;
int32_t zr_dmrcp_set_mute(zr_context id, int32_t mute) noexcept;

// ---- Queue playback and transport ----

int32_t zr_queue_get_index(zr_context id, uint32_t *index) noexcept;
int32_t zr_queue_get_count(zr_context id, uint32_t *count) noexcept;
int32_t zr_dmrcp_play(zr_context id, uint32_t flags) noexcept;
int32_t zr_dmrcp_stop(zr_context id) noexcept;
// resume 0 pauses, nonzero resumes.
int32_t zr_dmrcp_pause(zr_context id, int32_t resume) noexcept;
// The state code and the position and duration texts (each output may be
// absent).
int32_t zr_dmrcp_get_state(zr_context id, uint32_t *state, uint32_t position_size, char *position,
                           uint32_t duration_size, char *duration) noexcept;
int32_t zr_dmrcp_get_seek_capabilities(zr_context id, uint32_t *bits) noexcept;
int32_t zr_dmrcp_seek_percent(zr_context id, uint32_t percent) noexcept;
int32_t zr_dmrcp_seek_bytes(zr_context id, int64_t offset) noexcept;
int32_t zr_dmrcp_seek_time(zr_context id, int64_t milliseconds) noexcept;

// ---- Ioctl ----

// The renderer table, then the manager's, then the local renderer's ioctl.
int32_t zr_dmrcp_ioctl(zr_context id, const char *command, uint32_t size, char *buffer) noexcept;

// The queue playing position (declared with the queue API).
int32_t zr_queue_get_playindex(zr_context id, uint32_t *index, uint32_t *pending) noexcept;
