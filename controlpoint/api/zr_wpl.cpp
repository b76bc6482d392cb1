#include "zr_wpl.h"

#include <cstring>
#include <initializer_list>

#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// The head up to the title and from the title on. Readers match these lines
// literally, so every blank and line feed matters.
const char k_head_start[] =
    "<?wpl version=\"1.0\"?>\n<smil>\n <head>\n"
    "  <meta name=\"Generator\" content=\"ZavrelMedia LCX\"/>\n"
    "  <meta name=\"IsUserGenerated\" content=\"1\"/>\n"
    "  <title>";
const char k_head_end[] = "</title>\n </head>\n <body>\n  <seq>\n";
const char k_item_open[] = "   <media>\n";
const char k_item_close[] = "   </media>\n";
const char k_tail[] = "  </seq>\n </body>\n</smil>\n";

const char *valuetype_name(int32_t type) {
  switch (type) {
    case ZR_WPL_VALUETYPE_REF:
      return "ref";
    case ZR_WPL_VALUETYPE_OBJECT:
      return "object";
    default:
      return "data";
  }
}

// Appends every piece in order; a text that cannot grow keeps what fit.
upnp_string *append_all(upnp_string *text, std::initializer_list<const char *> pieces) {
  for (const char *piece : pieces) text = upnp_string_concat(text, piece);
  return text;
}

}  // namespace

upnp_string *zr_wpl_create_head(const char *title) noexcept {
  // A queue id or title may hold markup characters; written raw they would
  // break the whole file for every reader, so the title is escaped like the
  // parameter values are.
  char *escaped = upnp_xml_escape_cond(title ? title : "Unknown", false);
  if (!escaped) return nullptr;
  upnp_string *text = upnp_string_concat(nullptr, k_head_start);
  if (text) text = append_all(text, {escaped, k_head_end});
  upnp_free_impl(escaped);
  return text;
}

upnp_string *zr_wpl_new_item(upnp_string *text) noexcept {
  return upnp_string_concat(text, k_item_open);
}

upnp_string *zr_wpl_close_item(upnp_string *text) noexcept {
  return upnp_string_concat(text, k_item_close);
}

upnp_string *zr_wpl_add_tail(upnp_string *text) noexcept {
  return upnp_string_concat(text, k_tail);
}

upnp_string *zr_wpl_add_item_param(upnp_string *text, const char *name, const char *value,
                                   int32_t type) noexcept {
  if (!name || !*name) return text;
  return append_all(text, {"      <param name=\"", name, "\" value=\"", value ? value : "",
                           "\" valuetype=\"", valuetype_name(type), "\" />\n"});
}

upnp_string *zr_wpl_add_item_xml_param(upnp_string *text, const char *name,
                                       const upnp_xml_node *tree, int32_t type) noexcept {
  if (!name || !*name) return text;
  const upnp_xml_node *element = upnp_xml_find_tag(tree, name);
  if (!element) return text;
  upnp_string *children = nullptr;
  const char *value = element->value;
  if (!value || !*value) {
    if (!element->child) return text;
    children = upnp_xml_tree_to_string_valid(element->child, false, false);
    if (!children || !children->data) {
      upnp_string_free(children);
      return text;
    }
    value = children->data;
  }
  char *escaped = upnp_xml_escape_cond(value, false);
  upnp_string_free(children);
  if (!escaped) return text;
  text = zr_wpl_add_item_param(text, name, escaped, type);
  upnp_free_impl(escaped);
  return text;
}

const char *zr_wpl_get_item_param(const upnp_xml_node *media, const char *name) noexcept {
  if (!media || !name) return nullptr;
  // Collect the params in document order; a media item holds a handful.
  int32_t count = 0;
  upnp_xml_node **params = upnp_xml_find_all_nodes(media->child, "param", nullptr, &count);
  const char *value = nullptr;
  for (int32_t i = 0; params && i < count; ++i) {
    const char *param_name = upnp_xml_find_attribute_value(params[i], "name");
    if (param_name && std::strcmp(param_name, name) == 0) {
      value = upnp_xml_find_attribute_value(params[i], "value");
      break;
    }
  }
  if (params) upnp_free_impl(params);
  return value;
}
