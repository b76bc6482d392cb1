// Playlist files come from the application, which may hand in any text.
// The target parses a media item as the queue import does and reads its
// parameters, then writes each value found as a parameter line of a fresh
// item and checks that it reads back unchanged.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"
#include "zr_wpl.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void round_trip(const char *name, const char *value) {
  char *escaped = upnp_xml_escape_cond(value, false);
  if (!escaped) return;
  upnp_string *text = zr_wpl_new_item(nullptr);
  text = zr_wpl_add_item_param(text, name, escaped, ZR_WPL_VALUETYPE_DATA);
  text = zr_wpl_close_item(text);
  upnp_free_impl(escaped);
  check(text != nullptr && text->data != nullptr);
  upnp_xml_node *media = upnp_xml_parse(text->data);
  check(media != nullptr);
  const char *back = zr_wpl_get_item_param(media, name);
  // The escaper leaves out bytes XML cannot carry, so only texts made of
  // printable characters must come back byte for byte.
  bool printable = true;
  for (const char *p = value; *p; ++p) printable = printable && static_cast<unsigned char>(*p) >= 32 &&
                                                  static_cast<unsigned char>(*p) < 127;
  if (printable) check(back != nullptr && std::strcmp(back, value) == 0);
  upnp_xml_release(media);
  upnp_string_free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char *>(data), size);
  upnp_xml_node *media = upnp_xml_parse(text.c_str());
  static const char *const names[] = {"URL", "Bookmark", "MetaData"};
  for (const char *name : names) {
    const char *value = zr_wpl_get_item_param(media, name);
    if (value) round_trip(name, value);
  }
  upnp_xml_release(media);
  return 0;
}
