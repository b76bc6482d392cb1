#pragma once

// The parts of a bookmark text. The renderer, server and queue APIs save a
// position as one text of comma-separated parts; a comma inside a part is
// written "\,". These helpers escape and unescape parts and take a text
// apart again; what the parts mean is up to the API that wrote them.
//
// New texts come from the accounting allocator (upnp_free_impl); every
// function accepts missing arguments.

#include <cstdint>

// A new copy of text with every "," written as "\," (null for null text or
// without memory).
[[nodiscard]] char *zr_lcx_escapeForBookmark(const char *text) noexcept;

// A new copy of text with every "\," written as "," again.
[[nodiscard]] char *zr_lcx_unescapeFromBookmark(const char *text) noexcept;

// The part at *cursor, unescaped, as a new text; null for an empty part
// (or a null cursor). The part ends at the first comma that no backslash
// stands before (a comma right at the start always ends it) or at the
// text's end; *cursor moves behind that comma, or becomes null when there
// was none or nothing follows it.
[[nodiscard]] char *zr_lcx_getNextBookmarkPart(const char **cursor) noexcept;

// The next part read as an unsigned decimal (its leading digits); 0 when
// there is no part.
uint32_t zr_lcx_getNextBookmarkUInt(const char **cursor) noexcept;

// Takes the first two parts of bookmark into *first and *second and, when
// rest is given, a copy of what follows them into *rest. 1 when both parts
// are non-empty; otherwise 0 with every output null.
int32_t zr_lcx_resolveBookmark(const char *bookmark, char **first, char **second, char **rest) noexcept;
