#pragma once

// How the control-point engine reaches the program's own local renderers
// (the audio/video renderer under device index 4096 and the image renderer
// under 4097): the resource selection, the transport-URI operations and
// the simple browse answers call the functions below, which forward to a
// hook table. The local renderers install their table when they are
// enabled (upnp_ldmr_set_hooks) and remove it when they go; the engine
// never includes their headers.
//
// A null entry (or no table) keeps the default: the call answers 13 (not
// implemented) and leaves every out-parameter as the caller set it. The
// table is copied at install under a small lock of its own and read as a
// copy, so that a renderer going away while a queue thread plays through it
// is harmless. The functions may be called from any thread of the engine
// and the API; the hooks run on the caller's thread and must not wait for
// the control-point lock.

#include <cstdint>

// The device indexes of the local renderers.
constexpr int32_t UPNP_LDMR_AV_INDEX = 4096;
constexpr int32_t UPNP_LDMR_IMAGE_INDEX = 4097;

// Room the sink protocolInfo of a local renderer may take.
constexpr int32_t UPNP_LDMR_PROTOCOL_INFO_SIZE = 16384;

struct upnp_ldmr_hooks {
  // Writes the renderer's sink protocolInfo (a comma-separated list) into
  // buffer of size bytes; 0 on success, else a result code.
  int32_t (*get_protocol_info)(int32_t index, char *buffer, int32_t size);
  // Any out may be null; the state is an upnp_transport_state code, the
  // positions and lengths are milliseconds and bytes.
  int32_t (*get_state)(int32_t index, int32_t *state, int64_t *time_position, int64_t *byte_position,
                       int64_t *duration, int64_t *size);
  int32_t (*play)(int32_t index);
  int32_t (*stop)(int32_t index);
  // URL and the track metadata (a DIDL-Lite document, or
  // null); the texts belong to the caller and are valid during the call.
  int32_t (*set_playinfo)(int32_t index, const char *url, const char *metadata);
  int32_t (*set_next_playinfo)(int32_t index, const char *url, const char *metadata);
};

// ---- Lifecycle ----

// Installs a copy of the local renderers' table; null removes it.
void upnp_ldmr_set_hooks(const upnp_ldmr_hooks *hooks) noexcept;

// ---- Queries ----

// True for the device indexes of the local renderers (4096 and 4097).
bool zr_is_ldmr(int32_t index) noexcept;

// 0 with a new text (upnp_free_impl) holding the renderer's sink
// protocolInfo; 2 without out, 8 out of memory, 13 when index is not a
// local renderer or no hook is installed, else the hook's code (the out
// is then null).
int32_t upnp_ldmr_get_protocol_info(int32_t index, char **out) noexcept;

// The hook's answer; 13 when there is none (the outs keep the caller's
// values).
int32_t upnp_ldmr_get_state(int32_t index, int32_t *state, int64_t *time_position, int64_t *byte_position,
                            int64_t *duration, int64_t *size) noexcept;

// ---- Changes ----

// Each forwards to its hook and returns its code; 13 when the index is no
// local renderer or there is no hook.
int32_t upnp_ldmr_play(int32_t index) noexcept;
int32_t upnp_ldmr_stop(int32_t index) noexcept;
int32_t upnp_ldmr_set_playinfo(int32_t index, const char *url, const char *metadata) noexcept;
int32_t upnp_ldmr_set_next_playinfo(int32_t index, const char *url, const char *metadata) noexcept;
