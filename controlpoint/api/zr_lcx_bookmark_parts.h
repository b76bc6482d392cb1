#pragma once

// The parts of a bookmark text. The renderer, server and queue APIs save a
// position as one text of comma-separated parts; a comma inside a part is
// written "\,". A part may itself end in backslashes (container ids such as
// "0\Music\"): the writer doubles a backslash run that stands directly
// before a separating comma, and writes a comma inside a part after a run of
// n backslashes as 2n+1 backslashes and the comma. The reader takes a comma
// after an odd run as part of the text and after an even run (none
// included) as a separator, halving such runs. Texts without a backslash
// directly before a comma keep their bytes and meaning. These helpers escape
// and unescape parts and take a text apart again; what the parts mean is up
// to the API that wrote them.
//
// New texts come from the accounting allocator (upnp_free_impl); every
// function accepts missing arguments.

#include <cstdint>
#include <string>

// A new escaped copy of a part that a separating comma follows (null for
// null text or without memory).
[[nodiscard]] char *zr_lcx_escapeForBookmark(const char *text) noexcept;

// The same for a part of which separated tells whether a separating comma
// follows it (the last part of a text keeps a final backslash run as it is).
[[nodiscard]] char *zr_lcx_escapeBookmarkPart(const char *text, int32_t separated) noexcept;

// A new copy of a part escaped by zr_lcx_escapeForBookmark, read back (the
// two are each other's inverse).
[[nodiscard]] char *zr_lcx_unescapeFromBookmark(const char *text) noexcept;

// The separating comma that ends the part starting at p, or the text's
// terminating NUL.
const char *zr_lcx_bookmarkPartEnd(const char *p) noexcept;

// The unescaped text of the escaped span [from, to); at_separator tells that
// a separating comma follows it. Empty without memory.
std::string zr_lcx_unescapeBookmarkSpan(const char *from, const char *to, bool at_separator);

// The part at *cursor, unescaped, as a new text; null for an empty part
// (or a null cursor). The part ends at the first separating comma or at the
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
