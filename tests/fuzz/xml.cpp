// Feeds arbitrary bytes to the XML reader and runs every consumer of its
// trees over the result: finders, copies, the three writers, and the entity
// decoder and encoder.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "upnp_mem.h"
#include "upnp_xml.h"
#include "upnp_xml_int.h"

namespace {

void write_all_modes(const upnp_xml_node *tree) {
  const upnp_xml__mode modes[] = {UPNP_XML__AS_STORED, UPNP_XML__VALID, UPNP_XML__COMPLIANT};
  for (upnp_xml__mode mode : modes) {
    upnp_xml__buffer buffer;
    if (!upnp_xml__buffer_init(&buffer, UPNP_XML_OUTPUT_CAPACITY)) return;
    if (upnp_xml__write_tree(upnp_xml__buffer_sink(&buffer), tree, mode, mode == UPNP_XML__VALID, false) &&
        mode == UPNP_XML__VALID) {
      // What the valid writer produced must read back as a tree.
      upnp_xml_node *again = upnp_xml_parse(buffer.data);
      if (!again) __builtin_trap();
      upnp_xml_release(again);
    }
    upnp_xml__buffer_release(&buffer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;

  std::vector<char> text(data, data + size);
  text.push_back('\0');

  upnp_xml_node *tree = upnp_xml_parse(text.data());
  if (tree) {
    const char *names[] = {tree->name, "s:Body", "item", "res", "a"};
    for (const char *name : names) {
      upnp_xml_node *found = upnp_xml_find_tag(tree, name);
      if (found) {
        (void)upnp_xml_find_next_tag(found, name);
        (void)upnp_xml_find_attribute_value(found, nullptr);
        (void)upnp_xml_find_tag_value_int(found, name);
      }
      int32_t count = 0;
      upnp_xml_node **all = upnp_xml_find_all_nodes(tree, name, nullptr, &count);
      if (all) upnp_free_impl(all);
    }
    upnp_xml_node *copy = upnp_xml_copy_tree(tree);
    write_all_modes(copy);
    upnp_xml_release(copy);
    upnp_xml_release(tree);
  }

  // Encoding leaves out what XML cannot carry (control characters, broken
  // UTF-8), so decoding gives printable ASCII text back unchanged, and any
  // text back unchanged after one such pass.
  bool printable_ascii = true;
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = data[i];
    if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) printable_ascii = false;
  }
  char *escaped = upnp_xml_escape_cond(text.data(), false);
  if (escaped) {
    upnp_xml_unescape(escaped);
    if (printable_ascii && std::strcmp(escaped, text.data()) != 0) __builtin_trap();
    char *again = upnp_xml_escape_cond(escaped, false);
    if (again) {
      upnp_xml_unescape(again);
      if (std::strcmp(again, escaped) != 0) __builtin_trap();
      upnp_free_impl(again);
    }
    upnp_free_impl(escaped);
  }
  upnp_xml_unescape(text.data());
  return 0;
}
