#pragma once

// The icons of the server a server context stands on: the count, the
// context's current icon index and that icon's size, MIME type and URL.
// The server's icon list is asked for with the GetServerIcons command on
// first use and kept in the server record for its life. The device icon
// API (zr_lcx_icon.h) calls these for server contexts.

#include <cstdint>

// The icon count of the context's server: 0; 1 (count 0) when the context
// or its server is missing; 2 without output.
int32_t zr_dmscp_get_icon_count(uint32_t context, uint32_t *count) noexcept;

// Stores index as the context's current icon (it is not checked against
// the count): 0; 11 when the library is going down; 1 without context.
int32_t zr_dmscp_go_icon_index(uint32_t context, int32_t index) noexcept;

// The context's current icon index: 0; 2 without output; 11; 1.
int32_t zr_dmscp_get_icon_index(uint32_t context, int32_t *index) noexcept;

// The current icon's width, height, MIME type and URL (see
// zr_lcx_get_icon_info): the index's error, 3 (outputs cleared) when the
// context has no server, else the icon reader's result (1 for an index
// beyond the icons).
int32_t zr_dmscp_get_icon_info(uint32_t context, int32_t *width, int32_t *height, uint32_t mime_size, char *mime,
                               uint32_t url_size, char *url) noexcept;
