#pragma once

// Helpers shared by the files of the control-point API.

#include <cstdint>
#include <cstdio>

#include "upnp_error.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zr_lcx_xml.h"

// Frees a block of the accounting allocator; null is ignored quietly (the
// allocator's own free reports it).
inline void zr_lcx__free(void *block) noexcept {
  if (block) upnp_free_impl(block);
}

// Appends text to an answer; a failed growth keeps the answer as it was
// (it comes back shortened, which readers treat like any bad answer).
inline void zr_lcx__put(upnp_string *&answer, const char *text) noexcept {
  upnp_string *grown = upnp_string_concat(answer, text);
  if (grown) answer = grown;
}

// Appends <name>index</name>, or <name>none</name> for an index below 0.
inline void zr_lcx__put_index(upnp_string *&answer, const char *name, int32_t index) noexcept {
  char number[16];
  snprintf(number, sizeof number, "%d", static_cast<int>(index));
  upnp_string *grown = upnp_string_sprintf(answer, "<%s>%s</%s>", name, index < 0 ? "none" : number, name);
  if (grown) answer = grown;
}

// The Result of code with its text ("OK" for 0), the Index when index is 0
// or more, and the command's closing tag.
inline upnp_string *zr_lcx__finish(upnp_string *answer, const upnp_xml_node *command, int32_t code,
                                   int32_t index) noexcept {
  return zr_lcx_xml_result(answer, command, code == 0 ? "OK" : upnp_get_errmsg(code), static_cast<uint32_t>(code),
                           index);
}

// The success Result and the Index (when 0 or more) of an answer whose
// payload follows them; zr_lcx__put_close ends it.
inline void zr_lcx__put_success(upnp_string *&answer, int32_t index) noexcept {
  answer = zr_lcx_xml_result(answer, nullptr, "OK", 0, index);
}

inline void zr_lcx__put_close(upnp_string *&answer, const char *name) noexcept {
  upnp_string *grown = upnp_string_sprintf(answer, "</%s>", name ? name : "");
  if (grown) answer = grown;
}

// <name>%d</name>.
inline void zr_lcx__put_int(upnp_string *&answer, const char *name, int32_t value) noexcept {
  upnp_string *grown = upnp_string_sprintf(answer, "<%s>%d</%s>", name, static_cast<int>(value), name);
  if (grown) answer = grown;
}

// <name>true</name> or <name>false</name>.
inline void zr_lcx__put_bool(upnp_string *&answer, const char *name, int32_t value) noexcept {
  upnp_string *grown = upnp_string_sprintf(answer, "<%s>%s</%s>", name, value ? "true" : "false", name);
  if (grown) answer = grown;
}

// <name>text</name> with the text raw; an absent text writes an empty element.
inline void zr_lcx__put_text(upnp_string *&answer, const char *name, const char *text) noexcept {
  upnp_string *grown = zr_lcx_xml_add_element(answer, name, text ? text : "");
  if (grown) answer = grown;
}
