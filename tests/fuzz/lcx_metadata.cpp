// Metadata keys come from the application (and, through it, from whoever it
// serves); the objects they are read from are DIDL-Lite that servers and
// renderers send. The input's first line is a key, the rest a DIDL-Lite
// text: the key is split, read from every object of the text into a small
// text buffer and both number outputs, counted, the objects are enumerated,
// and the key is taken apart as a bookmark text. The checks are what
// callers rely on: a text output stays terminated within its buffer, and
// the enumeration reports only non-empty keys and values.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upnp_client_util.h"
#include "upnp_mem.h"
#include "upnp_xml.h"
#include "zr_lcx_bookmark_parts.h"
#include "zr_lcx_metadata.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void release(void *block) {
  if (block) upnp_free_impl(block);
}

int32_t report(zr_context, const char *key, const char *value, uint32_t, void *) {
  if (key) check(key[0] != '\0' && value && value[0] != '\0');
  return 1;
}

void read_key(const upnp_xml_node *object, const char *name, const char *attribute, uint32_t occurrence) {
  char buffer[12];
  std::memset(buffer, 'x', sizeof buffer);
  char *used = nullptr;
  int32_t plain = 0;
  zr_lcx_get_property(object, name, attribute, 1, occurrence, -1, 0, sizeof buffer, buffer, nullptr, nullptr, &used,
                      &plain);
  check(std::memchr(buffer, '\0', sizeof buffer) != nullptr);
  release(used);
  int32_t number = 0;
  uint64_t wide = 0;
  zr_lcx_get_property(object, name, attribute, 1, occurrence, -1, 0, 0, nullptr, &number, nullptr, nullptr, nullptr);
  zr_lcx_get_property(object, name, attribute, 0, occurrence, -1, 0, 0, nullptr, nullptr, &wide, nullptr, nullptr);
  char count[4];
  zr_lcx_get_property_count(object, name, 1, -1, 0, sizeof count, count, nullptr, nullptr);
  check(std::memchr(count, '\0', sizeof count) != nullptr);
  zr_lcx_getMetadataCount(sizeof count, count, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = false;
  if (!initialised) {
    upnp_mem_init();
    upnp_client_register_errors();
    initialised = true;
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  const size_t line_end = text.find('\n');
  const std::string key = text.substr(0, line_end);
  const std::string didl = line_end == std::string::npos ? "" : text.substr(line_end + 1);

  char *name = nullptr;
  char *attribute = nullptr;
  char *command = nullptr;
  zr_lcx_split_metadatakey(key.c_str(), &name, &attribute, &command);
  upnp_xml_node *tree = upnp_xml_parse(didl.c_str());
  const uint32_t occurrence = key.empty() ? 0 : static_cast<uint8_t>(key[0]) % 4;
  // The root and the objects below it, at most a few of them.
  int visited = 0;
  for (const upnp_xml_node *object = tree; object && visited < 8; ++visited) {
    if (name) read_key(object, name, attribute, occurrence);
    zr_lcx_load_metadata(1, object, report, nullptr);
    object = object == tree ? tree->child : object->next;
  }
  upnp_xml_release(tree);
  release(name);
  release(attribute);
  release(command);

  const char *cursor = key.c_str();
  // Every call takes at least one byte or ends the text.
  for (size_t i = 0; i <= key.size() && cursor; ++i) release(zr_lcx_getNextBookmarkPart(&cursor));
  char *first = nullptr;
  char *second = nullptr;
  char *rest = nullptr;
  if (zr_lcx_resolveBookmark(key.c_str(), &first, &second, &rest) == 1) check(first && *first && second && *second);
  release(first);
  release(second);
  release(rest);
  char *escaped = zr_lcx_escapeForBookmark(key.c_str());
  char *back = zr_lcx_unescapeFromBookmark(escaped);
  // Only a key that already held "\," comes back different.
  if (back && key.find("\\,") == std::string::npos && key.find('\0') == std::string::npos)
    check(std::strcmp(back, key.c_str()) == 0);
  release(escaped);
  release(back);
  return 0;
}
