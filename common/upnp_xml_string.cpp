// The XML writers that produce an upnp_string; the writing itself is done by
// the sink-based writers of upnp_xml_write.cpp.

#include "upnp_string.h"
#include "upnp_xml.h"
#include "upnp_xml_int.h"

namespace {

// Appends to the upnp_string held by context; a string that did not grow
// by count bytes means the memory ran out.
bool append_to_string(void *context, const char *bytes, size_t count) noexcept {
  auto **s = static_cast<upnp_string **>(context);
  if (count == 0) return true;
  // A null *s counts as length 0, so the growth check below also holds when the add starts a new
  // string.
  uint32_t before = *s ? (*s)->length : 0;
  upnp_string *grown = upnp_string_add(*s, bytes, count);
  // *s is left as it was here, so whoever owns the string can still free or use it.
  if (!grown) return false;
  *s = grown;
  return grown->length == before + count;
}

upnp_string *write_tree(const upnp_xml_node *node, upnp_xml__mode mode, bool pretty,
                        bool only_this_node) noexcept {
  if (!node) return nullptr;
  upnp_string *out = upnp_string_create("", UPNP_XML_OUTPUT_CAPACITY);
  if (!out) return nullptr;
  // The sink gets the address of out, not its value, because an append may replace the string; the
  // free and the return below then use the current pointer.
  upnp_xml__sink sink = {append_to_string, &out};
  // A failure part way discards the text written so far, so callers get the whole tree or NULL.
  if (!upnp_xml__write_tree(sink, node, mode, pretty, only_this_node)) {
    upnp_string_free(out);
    return nullptr;
  }
  return out;
}

}  // namespace

void upnp_xml_escape_cond_externout(const char *text, upnp_string **out, bool double_escape,
                                    bool numeric_apostrophe) noexcept {
  if (!out || !*out) return;
  upnp_string_empty(*out);
  upnp_xml__sink sink = {append_to_string, out};
  // The result is dropped: if an append fails, *out keeps the part written before it.
  upnp_xml__escape_to(sink, text, double_escape, numeric_apostrophe);
}

upnp_string *upnp_xml_write_compliant_value(upnp_string *out, const char *name, const char *value) noexcept {
  upnp_xml__sink sink = {append_to_string, &out};
  // The value must already be escaped, as limits count escaped bytes: 300 plain letters for
  // dc:title become 253 plus "...", 256 in all.
  upnp_xml__write_compliant_value(sink, name, value);
  return out;
}

upnp_string *upnp_xml_tree_to_string(const upnp_xml_node *node, bool pretty, bool only_this_node) noexcept {
  return write_tree(node, UPNP_XML__AS_STORED, pretty, only_this_node);
}

upnp_string *upnp_xml_tree_to_string_valid(const upnp_xml_node *node, bool pretty,
                                           bool only_this_node) noexcept {
  return write_tree(node, UPNP_XML__VALID, pretty, only_this_node);
}

upnp_string *upnp_xml_tree_to_compliant_string(const upnp_xml_node *node, bool pretty,
                                               bool only_this_node) noexcept {
  return write_tree(node, UPNP_XML__COMPLIANT, pretty, only_this_node);
}

upnp_string *upnp_xml_node_to_string(const upnp_xml_node *node, bool pretty) noexcept {
  return write_tree(node, UPNP_XML__AS_STORED, pretty, false);
}
