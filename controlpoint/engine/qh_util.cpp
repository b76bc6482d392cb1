#include "qh_util.h"

#include <cstring>

#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_xml.h"

namespace {

bool separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Frees the entries of array that hold a token, and the array.
void free_array(char **array, int32_t slot_count) {
  for (int32_t i = 0; i < slot_count; ++i)
    if (array[i]) upnp_free_impl(array[i]);
  upnp_free_impl(array);
}

// The next token at *text, its bytes in [*start, *start + *length); moves
// *text behind it. False when only white space is left.
bool next_token(const char **text, const char **start, int32_t *length) {
  const char *p = *text;
  while (separator(*p)) ++p;
  if (!*p) return false;
  if (*p == '"') {
    const char *closing = strchr(p + 1, '"');
    *start = p + 1;
    *length = static_cast<int32_t>(closing ? closing - *start : static_cast<ptrdiff_t>(strlen(*start)));
    *text = closing ? closing + 1 : *start + *length;
    return true;
  }
  const char *end = p;
  while (*end && !separator(*end)) ++end;
  *start = p;
  *length = static_cast<int32_t>(end - p);
  *text = end;
  return true;
}

}  // namespace

int32_t qh_util_create_argv_str(const char *text, int32_t first_index, int32_t slot_count, char ***array,
                                int32_t *count) noexcept {
  if (array) *array = nullptr;
  if (count) *count = 0;
  if (!array || !count || slot_count < 1 || slot_count > QH_UTIL_ARGV_MAX || first_index < 0 ||
      first_index >= slot_count)
    return UPNP_E_BAD_PARAM;
  auto **entries = static_cast<char **>(upnp_calloc_impl(static_cast<size_t>(slot_count), sizeof(char *)));
  if (!entries) return UPNP_E_NO_MEMORY;
  int32_t stored = 0;
  const char *rest = text ? text : "";
  for (int32_t slot = first_index; slot < slot_count && *rest; ++slot) {
    const char *start = nullptr;
    int32_t length = 0;
    // White space only makes no token in the first slot, which is taken
    // as a failure; white space behind tokens just ends the text.
    bool found = next_token(&rest, &start, &length);
    if (!found && stored > 0) break;
    entries[slot] = found ? upnp_xml_strdup(start, length) : nullptr;
    if (!entries[slot]) {
      free_array(entries, slot_count);
      return UPNP_E_NO_MEMORY;
    }
    ++stored;
  }
  *array = entries;
  *count = stored;
  return UPNP_OK;
}

void qh_util_release_argv_str(char ***array, int32_t count) noexcept {
  if (!array || !*array) return;
  char **entries = *array;
  // Tokens stand together behind the null entries of a first index.
  int32_t i = 0;
  while (i <= QH_UTIL_ARGV_MAX && count > 0 && !entries[i]) ++i;
  for (int32_t freed = 0; freed < count && i <= QH_UTIL_ARGV_MAX && entries[i]; ++freed, ++i)
    upnp_free_impl(entries[i]);
  upnp_free_impl(entries);
  *array = nullptr;
}

upnp_string *qh_string_argv_to_string(char *const *arguments, int32_t count, int32_t first_index,
                                      upnp_string **string) noexcept {
  if (!string) return nullptr;
  if (!arguments || count < 1 || count > QH_UTIL_ARGV_MAX || first_index < 0) return *string;
  bool appended = false;
  for (int32_t i = first_index; i < count; ++i) {
    const char *argument = arguments[i];
    const char *lead = (appended || (*string && (*string)->length > 0)) ? " " : "";
    upnp_string *grown = nullptr;
    if (!argument || !*argument)
      grown = upnp_string_sprintf(*string, "%s\"\"", lead);
    else if (strchr(argument, ' '))
      grown = upnp_string_sprintf(*string, "%s\"%s\"", lead, argument);
    else
      grown = upnp_string_sprintf(*string, "%s%s", lead, argument);
    if (!grown) break;
    *string = grown;
    appended = true;
  }
  return *string;
}
