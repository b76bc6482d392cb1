#pragma once

// Helpers shared by the files of the control-point API.

#include <cstdint>
#include <cstdio>

#include "upnp_client_util.h"
#include "upnp_error.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zr_lcx_rules.h"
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

// The text of a Result code: "OK" for 0, else the code's message.
inline const char *zr_lcx__text_of(int32_t code) noexcept {
  return code == 0 ? ZR_LCX_TEXT_OK : upnp_get_errmsg(code);
}

// The Result of code with its text, the Index when index is 0 or more, and
// the command's closing tag.
inline upnp_string *zr_lcx__finish(upnp_string *answer, const upnp_xml_node *command, int32_t code,
                                   int32_t index) noexcept {
  return zr_lcx_xml_result(answer, command, zr_lcx__text_of(code), static_cast<uint32_t>(code), index);
}

// A new answer to command in the first buffer most answers fit.
inline upnp_string *zr_lcx__open_answer(const upnp_xml_node *command) noexcept {
  return zr_lcx_xml_answer_open(command, nullptr, 256, 1);
}

// Runs body(answer, index) for a command that needs a device: index is the
// device the command names, or the session's current one. Below 0 there is
// neither, and the answer ends instead with the failure "No index specified
// and no default set" (code 1, no Index).
template <typename Body>
upnp_string *zr_lcx__with_device(upnp_string *answer, const upnp_xml_node *command, int32_t index, Body body) {
  if (index < 0)
    return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_NO_INDEX_NO_DEFAULT, UPNP_CLIENT_INVALID_INDEX, -1);
  return body(answer, index);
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

// The command's closing tag; returns the finished answer.
inline upnp_string *zr_lcx__close_answer(upnp_string *answer, const upnp_xml_node *command) noexcept {
  zr_lcx__put_close(answer, command ? command->name : nullptr);
  return answer;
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
