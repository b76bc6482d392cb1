#include "zr_lcx_rules.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

// Walks a chain of siblings and everything below them in document order
// (pre-order) and returns the first element called name that comes after
// `after` (from the start when after is null). The parser bounds the depth,
// and the walk keeps its own stack, so no document can exhaust the thread's.
const upnp_xml_node *find_in_order(const upnp_xml_node *chain, const char *name, const upnp_xml_node *after) {
  if (!chain || !name) return nullptr;
  bool passed = after == nullptr;
  std::vector<const upnp_xml_node *> pending;
  pending.push_back(chain);
  while (!pending.empty()) {
    const upnp_xml_node *node = pending.back();
    pending.pop_back();
    // The sibling waits below the children, so the children come first.
    if (node->next) pending.push_back(node->next);
    if (node->child) pending.push_back(node->child);
    if (node == after) {
      passed = true;
      continue;
    }
    if (passed && node->name && std::strcmp(node->name, name) == 0) return node;
  }
  return nullptr;
}

const char *value_of(const upnp_xml_node *node) {
  return node && node->value && node->value[0] != '\0' ? node->value : nullptr;
}

}  // namespace

const upnp_xml_node *zr_lcx_find_wide(const upnp_xml_node *command, const char *name) noexcept {
  // The command itself, its descendants, then the later commands of the
  // document and theirs: exactly the pre-order from the command on.
  return find_in_order(command, name, nullptr);
}

const upnp_xml_node *zr_lcx_find_child(const upnp_xml_node *command, const char *name) noexcept {
  return command ? find_in_order(command->child, name, nullptr) : nullptr;
}

const upnp_xml_node *zr_lcx_find_next(const upnp_xml_node *command, const upnp_xml_node *found, const char *name,
                                      int32_t wide) noexcept {
  if (!command || !found) return nullptr;
  return find_in_order(wide ? command : command->child, name, found);
}

const char *zr_lcx_wide_value(const upnp_xml_node *command, const char *name) noexcept {
  return value_of(zr_lcx_find_wide(command, name));
}

const char *zr_lcx_child_value(const upnp_xml_node *command, const char *name) noexcept {
  return value_of(zr_lcx_find_child(command, name));
}

const char *zr_lcx_serialised_value(const upnp_xml_node *element, int32_t *owned) noexcept {
  if (owned) *owned = 0;
  if (!element) return nullptr;
  if (value_of(element)) return element->value;
  if (!element->child || !owned) return nullptr;
  upnp_string *xml = upnp_xml_tree_to_string_valid(element->child, false, false);
  if (!xml) return nullptr;
  char *text = upnp_strdup_impl(xml->data ? xml->data : "");
  upnp_string_free(xml);
  if (text) *owned = 1;
  return text;
}

int32_t zr_lcx_as_integer(const char *text) noexcept {
  if (!text) return 0;
  errno = 0;
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t zr_lcx_device_index(const upnp_xml_node *command, const char *name, int32_t fallback, int32_t wide,
                            int32_t none_value) noexcept {
  const char *value = value_of(wide ? zr_lcx_find_wide(command, name) : zr_lcx_find_child(command, name));
  if (!value) return fallback;
  if (std::strcmp(value, "none") == 0) return none_value;
  return zr_lcx_as_integer(value);
}

int32_t zr_lcx_true_flag(const char *text) noexcept { return text && std::strcmp(text, "true") == 0 ? 1 : 0; }

int32_t zr_lcx_tri_state(const char *text, int32_t present) noexcept {
  if (!text) return present;
  if (std::strcmp(text, "true") == 0) return 1;
  if (std::strcmp(text, "false") == 0) return 0;
  return present;
}

int32_t zr_lcx_digit_led(const char *text) noexcept { return text && text[0] >= '0' && text[0] <= '9' ? 1 : 0; }

const char *zr_lcx_attribute(const upnp_xml_node *command, const char *name) noexcept {
  return upnp_xml_find_attribute_value(command, name);
}
