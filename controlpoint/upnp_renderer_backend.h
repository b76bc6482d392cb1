#pragma once

// The backend through which the published renderer's services and
// descriptions read the local AV renderer. Until the local renderer hooks
// are built, upnp_renderer_backend_standin.cpp answers these with the
// values a renderer without hooks reports; the real backend replaces that
// file behind the same prototypes.

#include <cstdint>

// Returns the renderer's supported protocols text as its protocol-info hook
// gave it (a comma-separated list of MIME types or of protocolInfo
// entries), owned by the backend; null before the backend starts.
const char *renderer_get_supported_mime_types() noexcept;

// Returns the largest volume percentage the renderer takes (always 100).
int32_t renderer_getMaxVolume() noexcept;

// Returns the lower and upper end of the renderer's volume range in dB; 0
// each when the renderer cannot report it.
int32_t renderer_getMinVolDB() noexcept;
int32_t renderer_getMaxVolDB() noexcept;
