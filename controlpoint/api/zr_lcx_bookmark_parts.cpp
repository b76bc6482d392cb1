/*
 * Writing and reading both count runs of backslashes and decide what a run means only at the
 * character that ends it. zr_lcx_getNextBookmarkPart finds the end of a part with
 * zr_lcx_bookmarkPartEnd, decodes the span and moves the caller's cursor, the only state kept
 * between parts. The number reader and zr_lcx_resolveBookmark are built on it.
 */
#include "zr_lcx_bookmark_parts.h"

#include <cstring>
#include <new>
#include <string>

#include "upnp_mem.h"
#include "upnp_string.h"
#include "zr_lcx_int.h"

namespace {

char *copy_text(const std::string &text) { return upnp_strdup_impl(text.c_str()); }

}  // namespace

const char *zr_lcx_bookmarkPartEnd(const char *p) noexcept {
  uint32_t run = 0;
  for (; *p; ++p) {
    // In a\,b the run is 1, so the comma is text and the search goes on. In a\\,b the run is 2 and
    // the part ends at the comma.
    if (*p == ',' && run % 2 == 0) return p;
    run = *p == '\\' ? run + 1 : 0;
  }
  return p;
}

std::string zr_lcx_unescapeBookmarkSpan(const char *from, const char *to, bool at_separator) {
  std::string out;
  try {
    for (const char *p = from; p < to;) {
      if (*p != '\\') {
        out += *p++;
        continue;
      }
      const char *run_end = p;
      while (run_end < to && *run_end == '\\') ++run_end;
      const size_t run = static_cast<size_t>(run_end - p);
      if (run_end < to && *run_end == ',') {
        // A run of 2n+1 gives back n: three backslashes and a comma become one backslash and the
        // comma.
        out.append((run - 1) / 2, '\\');
        out += ',';
        p = run_end + 1;
      } else if (run_end == to) {
        out.append(at_separator ? run / 2 : run, '\\');
        p = run_end;
      } else {
        out.append(run, '\\');
        p = run_end;
      }
    }
  } catch (const std::bad_alloc &) {
    out.clear();
  }
  return out;
}

char *zr_lcx_escapeBookmarkPart(const char *text, int32_t separated) noexcept {
  if (!text) return nullptr;
  try {
    std::string out;
    uint32_t run = 0;
    for (const char *p = text;; ++p) {
      if (*p == '\\') {
        ++run;
        continue;
      }
      if (*p == ',') {
        // The mirror of the reader: one backslash before a comma is written as three, none as one.
        out.append(2 * run + 1, '\\');
        out += ',';
      } else if (*p == '\0') {
        out.append(separated ? 2 * run : run, '\\');
        break;
      } else {
        out.append(run, '\\');
        out += *p;
      }
      run = 0;
    }
    return copy_text(out);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

char *zr_lcx_escapeForBookmark(const char *text) noexcept { return zr_lcx_escapeBookmarkPart(text, 1); }

char *zr_lcx_unescapeFromBookmark(const char *text) noexcept {
  if (!text) return nullptr;
  return copy_text(zr_lcx_unescapeBookmarkSpan(text, text + std::strlen(text), true));
}

char *zr_lcx_getNextBookmarkPart(const char **cursor) noexcept {
  if (!cursor || !*cursor) return nullptr;
  const char *from = *cursor;
  const char *end = zr_lcx_bookmarkPartEnd(from);
  const bool separator = *end == ',';
  *cursor = separator && end[1] ? end + 1 : nullptr;
  // The cursor has already moved, so an empty part is stepped over and not met again: a,,b yields
  // a, null, then b.
  if (end == from) return nullptr;
  return copy_text(zr_lcx_unescapeBookmarkSpan(from, end, separator));
}

uint32_t zr_lcx_getNextBookmarkUInt(const char **cursor) noexcept {
  char *part = zr_lcx_getNextBookmarkPart(cursor);
  if (!part) return 0;
  // An empty part and a written 0 give the same result; the cursor moves on in both cases.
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
  if (rest && cursor && *cursor) *rest = upnp_strdup_impl(cursor);
  // An empty part fails the whole text: for a,,b the second part is null, so the copies of a and b
  // are freed again.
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
