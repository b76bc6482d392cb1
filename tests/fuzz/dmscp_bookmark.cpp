// Bookmark texts come back from applications, which store them and may
// hand back anything. The target splits one text as every reader does
// (UDN and object, then the parts of the level groups one by one) and
// checks what callers rely on: the split ends within the text, no part is
// longer than the text, and every part written by the escaper reads back
// unchanged, whether a separating comma follows it or the text ends.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upnp_mem.h"
#include "zr_dmscp_bookmark.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void round_trip(const char *part) {
  for (int32_t separated = 0; separated <= 1; ++separated) {
    char *escaped = zr_lcx_escapeBookmarkPart(part, separated);
    check(escaped != nullptr);
    const std::string text = std::string(escaped) + (separated ? ",x" : "");
    const char *cursor = text.c_str();
    char *back = zr_lcx_getNextBookmarkPart(&cursor);
    check(std::string(back ? back : "") == part);
    upnp_free_impl(back);
    upnp_free_impl(escaped);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const size_t length = std::strlen(text.c_str());
  char *UDN = nullptr;
  char *object = nullptr;
  char *rest = nullptr;
  if (zr_lcx_resolveBookmark(text.c_str(), &UDN, &object, &rest)) {
    check(UDN && object && std::strlen(UDN) <= length && std::strlen(object) <= length);
    round_trip(UDN);
    round_trip(object);
  } else {
    check(!UDN && !object && !rest);
  }
  const char *cursor = rest;
  // Each part takes at least one byte or ends the walk.
  for (size_t i = 0; cursor && i <= length; ++i) {
    const char *before = cursor;
    char *part = zr_lcx_getNextBookmarkPart(&cursor);
    check(!cursor || (cursor > before && cursor <= rest + std::strlen(rest)));
    if (part) {
      check(std::strlen(part) <= length);
      round_trip(part);
    }
    upnp_free_impl(part);
    (void)zr_lcx_getNextBookmarkUInt(&cursor);
  }
  upnp_free_impl(UDN);
  upnp_free_impl(object);
  upnp_free_impl(rest);
  return 0;
}
