#pragma once

#include "scan_mpeg.h"

// The DLNA profile name and MIME type of an MPEG stream from what the
// parser found. The transport-stream names of the 60 Hz family depend on
// the "language" setting: exactly "ko" offers the Korean broadcast
// profiles, exactly "jp" the Japanese ones.

// Returns a new text (the caller frees it) with the profile name, or null
// when the stream fits no profile.
[[nodiscard]] char *mpeg_map_dlna_profile(const mpeg_stream_info *info) noexcept;

// Stores in *mime a new text with the MIME type of the container ("video/
// vnd.dlna.mpeg-tts" for time-stamped and zero-prefixed transport streams,
// "video/mpeg" for the other known kinds), or null for an unknown kind or a
// multi-program stream. What *mime held is overwritten, not freed.
void mpeg_map_mimetype(const mpeg_stream_info *info, char **mime) noexcept;
