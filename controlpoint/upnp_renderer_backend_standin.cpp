// Stand-in backend: what a renderer without hooks reports.

#include "upnp_renderer_backend.h"

int32_t renderer_getMaxVolume() noexcept { return 100; }

int32_t renderer_getMinVolDB() noexcept { return 0; }

int32_t renderer_getMaxVolDB() noexcept { return 0; }

const char *renderer_get_supported_mime_types() noexcept { return nullptr; }
