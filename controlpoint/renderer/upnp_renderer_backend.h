#pragma once

// The backend through which the published renderer's services and
// descriptions read and change the local AV renderer (zr_ldmr.h): each
// function is a thin layer over one forwarder that adds the UPnP error
// codes the services send and a log line.
//
// Threads: the renderer's HTTP connection threads call these at once. The
// texts they hand out are new copies that belong to the caller, so no two
// requests ever share a buffer; the URIs kept between the two steps of
// setting a track are guarded by a lock of the backend.

#include <cstddef>
#include <cstdint>

// Room of the texts read from the local renderer, terminating NUL included.
constexpr size_t RENDERER_PROTOCOLS_SIZE = 8192;
constexpr size_t RENDERER_URI_SIZE = 1024;
constexpr size_t RENDERER_METADATA_SIZE = 20480;
constexpr size_t RENDERER_STATUS_SIZE = 1024;

// Seek modes of renderer_seek.
constexpr char RENDERER_SEEK_BYTES = 'b';
constexpr char RENDERER_SEEK_TIME = 't';

// AVTransport's "Transition not available" (the number the shared table
// gives to a ContentDirectory fault).
constexpr int32_t RENDERER_ERROR_TRANSITION_NOT_AVAILABLE = 701;
// AVTransport's "Seek mode not supported" (the shared table's 710).
constexpr int32_t RENDERER_ERROR_SEEK_MODE_NOT_SUPPORTED = 710;

// The status reported when the local renderer cannot give its own.
#define RENDERER_STATUS_ERROR "ERROR_OCCURRED"

// ---- Set-up ----

// Reads the local renderer's supported protocols (a MIME list or
// protocolInfo entries) once into the backend; a failing hook leaves an
// empty text.
void renderer_init() noexcept;

// Stops the local renderer, then frees the supported protocols text.
void renderer_release() noexcept;

// The supported protocols text, owned by the backend between renderer_init
// and renderer_release (null outside them). A refresh may change its
// contents in place: readers on other threads take a copy instead.
const char *renderer_get_supported_mime_types() noexcept;

// A new copy of the supported protocols text ("" outside init and
// release); the caller frees it with upnp_free_impl. Null when memory runs
// out.
[[nodiscard]] char *renderer_copy_supported_mime_types() noexcept;

// Reads the local renderer's supported protocols again (between init and
// release): 1 when the text changed, 0 when it is the same, the hook failed
// (the text stays) or the backend is not set up.
int32_t renderer_refresh_supported_mime_types() noexcept;

// ---- Transport (0 or a UPnP error code: 500, 601, 602, 701, 705, 710, 711) ----

// Keeps uri as the current URI in every state (a control point changes a
// playing renderer's track this way); 500 when the state cannot be read or
// uri is missing or longer than RENDERER_URI_SIZE - 1.
int32_t renderer_set_AVTransportURI(const char *uri) noexcept;
// Hands the current URI and metadata to the renderer; 500 when it fails.
int32_t renderer_set_AVTransportURIMetaData(const char *metadata) noexcept;
// Keep nothing; 0.
int32_t renderer_set_CurrentTrackURI(const char *uri) noexcept;
int32_t renderer_set_CurrentTrackMetaData(const char *metadata) noexcept;
// Keeps uri as the next URI (no state check); 500 for a missing or
// overlong uri.
int32_t renderer_set_NextAVTransportURI(const char *uri) noexcept;
// Hands the next URI and metadata to the renderer; 500 when it fails.
int32_t renderer_set_NextAVTransportURIMetaData(const char *metadata) noexcept;

// A hook's failure is the hook's code when it is a UPnP action error (701
// for a transition the renderer cannot make, ...), else 500; so for seek
// and the skips below.
int32_t renderer_stop() noexcept;
int32_t renderer_play() noexcept;
// Pauses a PLAYING or TRANSITIONING renderer and keeps a PAUSED_PLAYBACK
// one paused (only Play resumes); 701 in any other state or when the hook
// fails, 500 when the state cannot be read.
int32_t renderer_pause() noexcept;
// Seeks by RENDERER_SEEK_BYTES (target in bytes) or RENDERER_SEEK_TIME
// (milliseconds): 711 for a negative target, 710 for a kind the renderer
// lacks (the AVTransport description does not list it) or another mode,
// the hook's UPnP code or 500 when the renderer fails.
int32_t renderer_seek(char mode, int64_t target) noexcept;
int32_t renderer_skip_next() noexcept;
int32_t renderer_skip_previous() noexcept;
// 601 for a track below 1; the renderer holds one track, so nothing else
// happens. The Seek action does not use it: TRACK_NR is no seek mode of a
// renderer of one track.
int32_t renderer_skip_toTrack(int32_t track) noexcept;
// 0 for NORMAL (0), 500 for every other mode.
int32_t renderer_set_CurrentPlayMode(int32_t mode) noexcept;

// ---- Transport readings ----

// New copies of the renderer's texts (the caller frees them with
// upnp_free_impl), or null when the renderer cannot give them or memory
// runs out.
[[nodiscard]] char *renderer_get_AVTransportURI() noexcept;
[[nodiscard]] char *renderer_get_AVTransportURIMetaData() noexcept;
[[nodiscard]] char *renderer_get_CurrentTrackURI() noexcept;
[[nodiscard]] char *renderer_get_CurrentTrackMetaData() noexcept;
[[nodiscard]] char *renderer_get_NextAVTransportURI() noexcept;
[[nodiscard]] char *renderer_get_NextAVTransportURIMetaData() noexcept;
// The renderer's status text, or RENDERER_STATUS_ERROR when it cannot give
// it; a new copy (null only when memory runs out).
[[nodiscard]] char *renderer_get_CurrentTransportStatus() noexcept;

// Always 1: the renderer holds one track.
int32_t renderer_get_CurrentTrack() noexcept;
int32_t renderer_get_NumberOfTracks() noexcept;
// Durations and positions in milliseconds; 0 when the state cannot be read.
int32_t renderer_get_CurrentTrackDuration() noexcept;
int32_t renderer_get_MediaDuration() noexcept;
int32_t renderer_get_RelativeTimePosition() noexcept;
int32_t renderer_get_AbsoluteTimePosition() noexcept;
// The transport state code; 0 (STOPPED) when it cannot be read.
int32_t renderer_get_CurrentTransportState() noexcept;
// Always 0 (NORMAL).
int32_t renderer_get_CurrentPlayMode() noexcept;

// ---- Rendering ----

// Loudness is always off; setting it, brightness or contrast is 602.
int32_t renderer_getLoudness() noexcept;
int32_t renderer_setLoudness(int32_t loudness) noexcept;
// The mute flag, 0 when it cannot be read; setting answers the hook's
// code.
int32_t renderer_getMute() noexcept;
int32_t renderer_setMute(int32_t mute) noexcept;
// The ends of the dB range, 0 each when it cannot be read.
int32_t renderer_getMinVolDB() noexcept;
int32_t renderer_getMaxVolDB() noexcept;
// The dB volume; the hook's code when it cannot be read (the value and a
// code cannot be told apart, as the local renderer defines it).
int32_t renderer_getCurrentVolDB() noexcept;
int32_t renderer_setCurrentVolDB(int32_t volume) noexcept;
// Always 100.
int32_t renderer_getMaxVolume() noexcept;
// The volume in percent, 0 when it cannot be read; setting answers the
// hook's code.
int32_t renderer_getCurrentVol() noexcept;
int32_t renderer_setCurrentVol(int32_t volume) noexcept;
// Always 0; setting is 602.
int32_t renderer_getCurrentBrightness() noexcept;
int32_t renderer_getCurrentContrast() noexcept;
int32_t renderer_setCurrentBrightness(int32_t value) noexcept;
int32_t renderer_setCurrentContrast(int32_t value) noexcept;

// Accepted and ignored.
void renderer_set_title(const char *text) noexcept;
void renderer_set_artist(const char *text) noexcept;
