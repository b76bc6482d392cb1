#pragma once

// The control point's actions towards media renderers (and GetProtocolInfo
// towards media servers): what a renderer plays, handing it a URI with
// metadata, transport control and seeking, volume and mute. Every action
// sends InstanceID 0; the RenderingControl actions also Channel "Master".
// Each goes through invokeSoapAction with the conventions of upnp_cp_soap.h:
// an index of 30 or more gives 1 (-1 for the functions that return a value)
// before anything else, the codes of the invocation pass through, text
// outputs are heap copies (upnp_free_impl) owned by the caller, null when
// the element is missing.
//
// Plain argument values (URIs, seek targets) are escaped for the envelope;
// metadata is XML already escaped by the caller (see
// upnp_control_create_AVTransportURIMetaData) and is sent as given. A URI
// or metadata naming this host's address is rewritten to the address that
// faces the renderer, so that a renderer on another interface can reach it.
//
// The protocolInfo list of a device is cached in its record (a renderer's
// Sink list with the per-model extras, a server's Source list); the lock is
// held only while the cache is read or replaced.

#include <cstddef>
#include <cstdint>

struct upnp_string;
struct upnp_xml_node;

// The ranges of the name tables.
constexpr int32_t UPNP_CP_MAX_PLAY_MODE = 6;
constexpr int32_t UPNP_CP_MAX_SEEK_MODE = 9;

// ---- ConnectionManager ----

// GetProtocolInfo without the cache: the Sink list of a renderer (type 1)
// with its per-model extras appended after a comma, or the Source list of
// any other type. 0, 2 without out-parameter, 7 when the element is
// missing, or the code of the invocation.
int32_t upnp_get_NonCachedProtocolInfo(int32_t index, int32_t type, char **protocol_info) noexcept;

// The cached list of a valid server (type 0) or renderer (type 1), fetched
// and cached when there is none. 1 for a slot that is not valid (also with
// a list cached), 2 without out-parameter, 8 when the copy fails, 11
// without the lock, or the result of the fetch (the cache is kept on
// failure).
int32_t upnp_get_ProtocolInfo(int32_t index, int32_t type, char **protocol_info) noexcept;

// The extra sink entries known for the renderer's modelName (a text of the
// static table, not to be freed), or null.
const char *upnp_cp_get_extra_ProtocolInfo(int32_t index) noexcept;

// The extras of a modelName, or null (the table lookup alone).
const char *upnp_cp_extra_protocol_info_of_model(const char *model) noexcept;

// 1 when the device's list supports the blank-separated patterns (every one
// with all set, else at least one; an empty pattern text gives 1), 0 when
// not or when the list cannot be had.
int32_t upnp_cp_device_supports_types(int32_t index, int32_t type, const char *patterns, int32_t all) noexcept;

// ---- AVTransport: state queries ----

// GetMediaInfo: NrTracks as a number (0 when missing) and the texts; every
// out-parameter may be null.
int32_t upnp_get_MediaInfo(int32_t index, int32_t *NrTracks, char **MediaDuration, char **CurrentURI,
                           char **CurrentURIMetaData, char **NextURI, char **NextURIMetaData, char **PlayMedium,
                           char **RecordMedium, char **WriteStatus) noexcept;

// GetTransportInfo and GetPositionInfo with the whole answer handed out
// (also with a non-zero code; upnp_string_free); 2 without out-parameter.
int32_t upnp_get_TransportInfo_xml(int32_t index, upnp_string **answer) noexcept;
int32_t upnp_get_PositionInfo_xml(int32_t index, upnp_string **answer) noexcept;

// GetTransportInfo's three texts; each out-parameter optional.
int32_t upnp_get_TransportInfo(int32_t index, char **CurrentTransportState, char **CurrentTransportStatus,
                               char **CurrentSpeed) noexcept;

// GetPositionInfo: Track, RelCount and AbsCount as numbers (0 when missing),
// the others as texts; all optional.
int32_t upnp_get_PositionInfo(int32_t index, int32_t *Track, char **TrackDuration, char **TrackMetaData,
                              char **TrackURI, char **RelTime, char **AbsTime, int32_t *RelCount,
                              int32_t *AbsCount) noexcept;

// The CurrentTransportState text, or null.
[[nodiscard]] char *upnp_gettransportinfo(int32_t index) noexcept;

// The upnp_transport_state code of the CurrentTransportState (any case), -1
// when the action fails or the name is none of the seven.
int32_t upnp_gettransportstate(int32_t index) noexcept;

// ---- AVTransport: changes ----

// SetAVTransportURI and SetNextAVTransportURI with the URI and its escaped
// metadata (null sends an empty element). 2 without URI, 8 when the
// envelope cannot be built, else the code of the invocation.
int32_t upnp_set_AVTransportURI(int32_t index, const char *uri, const char *metadata) noexcept;
int32_t upnp_set_NextAVTransportURI(int32_t index, const char *uri, const char *metadata) noexcept;

int32_t upnp_play(int32_t index) noexcept;
int32_t upnp_stop(int32_t index) noexcept;
int32_t upnp_pause(int32_t index) noexcept;
int32_t upnp_next(int32_t index) noexcept;
int32_t upnp_previous(int32_t index) noexcept;

// SetPlayMode with the name of mode (upnp_play_mode); 2 for a mode outside
// 0 to 6, nothing sent.
int32_t upnp_set_PlayMode(int32_t index, int32_t mode) noexcept;

// Seek with the name of the seek mode (upnp_seek_mode) as Unit; 2 for a mode
// outside 0 to 9 or an empty target, nothing sent.
int32_t upnp_control_seek(int32_t index, int32_t mode, const char *target) noexcept;

// Seek to a time: the target is hours (at least two digits, not limited),
// minutes and seconds, the milliseconds dropped; ABS_TIME when absolute is
// set, else REL_TIME.
int32_t upnp_control_seek_time(int32_t index, int32_t absolute, uint32_t milliseconds) noexcept;

// Seek to a count in signed decimal; ABS_COUNT when absolute is set, else
// REL_COUNT.
int32_t upnp_control_seek_count(int32_t index, int32_t absolute, int64_t count) noexcept;

// The Seek target of upnp_control_seek_time ("HH:MM:SS"), written into
// buffer (size bytes); false when it does not fit.
bool upnp_cp_format_seek_time(uint32_t milliseconds, char *buffer, size_t size) noexcept;

// ---- RenderingControl ----

// CurrentVolume, or -1 on any failure.
int32_t upnp_getvolume(int32_t index) noexcept;

// GetVolumeDB's CurrentVolume; 2 without out-parameter, 7 when missing.
int32_t upnp_getvolumedb(int32_t index, int32_t *value) noexcept;

// GetVolumeDBRange's MinValue and MaxValue; 2 without either out-parameter,
// 7 unless both are present (the out-parameters are then untouched).
int32_t upnp_getvolumedb_range(int32_t index, int32_t *minimum, int32_t *maximum) noexcept;

// 1 muted, 0 not, another number as the renderer said it; -1 on any
// failure.
int32_t upnp_getmute(int32_t index) noexcept;

// The value of a CurrentMute text: "true"/"yes" 1, "false"/"no" 0 (any
// case), else its signed decimal; -1 for null.
int32_t upnp_cp_read_mute(const char *text) noexcept;

// SetMute sends DesiredMute 1 for any non-zero mute.
int32_t upnp_set_Mute(int32_t index, int32_t mute) noexcept;
int32_t upnp_set_Volume(int32_t index, int32_t volume) noexcept;
int32_t upnp_set_VolumeDB(int32_t index, int32_t value) noexcept;

// ---- Metadata and locality ----

// The escaped DIDL-Lite text for CurrentURIMetaData or NextURIMetaData of
// an item or container element, as a new string (upnp_string_free); null
// for a null node, one that writes out as nothing, or without memory.
[[nodiscard]] upnp_string *upnp_control_create_AVTransportURIMetaData(const upnp_xml_node *node) noexcept;

// 1 when the device's is-local flag is set; 0 for a bad index or type or
// without the lock.
int32_t upnp_cp_is_local_device(int32_t index, int32_t type) noexcept;
