#pragma once

// The icons of the renderer a renderer context stands on: the count, the
// context's current icon index and that icon's size, MIME type and URL. A
// network renderer's icon list is asked for with the GetRendererIcons
// command on first use and kept in its record; the local renderers answer
// through their icon hooks. The device icon API (zr_lcx_icon.h) calls
// these for renderer contexts.

#include <cstdint>

#include "zr_lcx_metadata.h"

// The icon count of the context's renderer: 0 or the hook's code; 1
// (count 0) without renderer; 2 without output.
int32_t zr_dmrcp_get_icon_count(zr_context context, uint32_t *count) noexcept;

// Stores index as the context's current icon (not checked against the
// count): 0; 11 when the library is going down; 1 without context.
int32_t zr_dmrcp_go_icon_index(zr_context context, int32_t index) noexcept;

// The context's current icon index: 0; 2 without output; 11; 1.
int32_t zr_dmrcp_get_icon_index(zr_context context, int32_t *index) noexcept;

// The current icon's width, height, MIME type and URL (an empty URL: the
// bytes come from a local renderer's get-icon hook): the index's error, 3
// (outputs cleared) without renderer, else the hook's or the icon list
// reader's result (1 for an index beyond the icons of a network renderer).
int32_t zr_dmrcp_get_icon_info(zr_context context, int32_t *width, int32_t *height, uint32_t mime_size, char *mime,
                               uint32_t url_size, char *url) noexcept;
