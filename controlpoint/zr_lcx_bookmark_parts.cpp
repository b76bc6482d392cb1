/*
 * Escapes commas within bookmark parts and takes a bookmark text apart from left to right. A
 * caller's cursor carries the position from one part to the next and turns null at the end; the
 * number reader and the resolver both build on that step.
 */
#include "zr_lcx_bookmark_parts.h"

#include <cstring>

#include "upnp_mem.h"
#include "upnp_string.h"
#include "zr_lcx_int.h"

char *zr_lcx_escapeForBookmark(const char *text) noexcept { return upnp_string_replace(text, ",", "\\,"); }

char *zr_lcx_unescapeFromBookmark(const char *text) noexcept { return upnp_string_replace(text, "\\,", ","); }

// For "a\,b,c" the first call returns "a,b" and leaves the cursor at "c". A null result does not
// mean the end: ",b" gives null first and then "b", so a loop has to test the cursor.
char *zr_lcx_getNextBookmarkPart(const char **cursor) noexcept {
  if (!cursor || !*cursor) return nullptr;
  const char *start = *cursor;
  const char *end = start;
  // A comma ends the part unless a backslash of this part stands before it.
  while (*end && !(*end == ',' && (end == start || end[-1] != '\\'))) ++end;
  *cursor = *end == ',' && end[1] ? end + 1 : nullptr;
  if (end == start) return nullptr;
  const size_t n = static_cast<size_t>(end - start);
  char *part = static_cast<char *>(upnp_malloc_impl(n + 1));
  if (!part) return nullptr;
  std::memcpy(part, start, n);
  part[n] = '\0';
  char *plain = zr_lcx_unescapeFromBookmark(part);
  zr_lcx__free(part);
  return plain;
}

uint32_t zr_lcx_getNextBookmarkUInt(const char **cursor) noexcept {
  char *part = zr_lcx_getNextBookmarkPart(cursor);
  if (!part) return 0;
  const uint32_t value = upnp_atoui(part);
  zr_lcx__free(part);
  return value;
}

int32_t zr_lcx_resolveBookmark(const char *bookmark, char **first, char **second, char **rest) noexcept {
  if (first) *first = nullptr;
  if (second) *second = nullptr;
  if (rest) *rest = nullptr;
  if (!first || !second || !bookmark || !*bookmark) return 0;
  const char *cursor = bookmark;
  *first = zr_lcx_getNextBookmarkPart(&cursor);
  *second = zr_lcx_getNextBookmarkPart(&cursor);
  // The remainder is copied still escaped, so it can be split further with the same functions.
  if (rest && cursor && *cursor) *rest = upnp_strdup_impl(cursor);
  if (*first && **first && *second && **second) return 1;
  // A failed resolve hands nothing out, so the caller frees nothing.
  zr_lcx__free(*first);
  zr_lcx__free(*second);
  *first = nullptr;
  *second = nullptr;
  if (rest) {
    zr_lcx__free(*rest);
    *rest = nullptr;
  }
  return 0;
}
