// Command documents reach the control-point API from the application and,
// through it, from whatever it forwards; answers are read back with the
// text extractors. The target runs one document through the query and the
// command frame (in a session of its own, outside any session list, so the
// commands that need the session lock answer code 11), builds the update
// events from it as a GENA body, and reads it with every extractor. The
// checks are what callers rely on: an extracted text lies within the input,
// and every answer part starts with an element.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upnp_client_util.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"
#include "zr_lcx_rules.h"
#include "zr_lcx_session.h"
#include "zr_lcx_xml.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void check_within(char *text, size_t size) {
  if (text) check(std::strlen(text) <= size);
  upnp_free_impl(text);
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
  const char *input = text.c_str();
  const size_t length = std::strlen(input);

  upnp_string_free(zr_lcx_api_query(input, 1));
  zr_lcx_session session{};
  session.api = 1;
  session.socket = -1;
  session.current_server = -1;
  session.current_renderer = -1;
  upnp_xml_node *document = upnp_xml_parse(input);
  upnp_string *answer = zr_lcx_process_cmds_simple(document, &session);
  if (answer && answer->data) {
    for (uint32_t at = 0; at < answer->length;) {
      check(answer->data[at] == '<');
      const char *nul = static_cast<const char *>(std::memchr(answer->data + at, '\0', answer->length - at));
      at = nul ? static_cast<uint32_t>(nul - answer->data) + 1 : answer->length;
    }
  }
  upnp_string_free(answer);
  if (document) {
    zr_lcx_device_index(document, "Index", -1, 1, -1);
    zr_lcx_tri_state(zr_lcx_child_value(document, "Enable"), 0);
    int32_t owned = 0;
    const char *value = zr_lcx_serialised_value(zr_lcx_find_wide(document, "SessionInfo"), &owned);
    if (owned) upnp_free_impl(const_cast<char *>(value));
  }
  upnp_xml_release(document);

  upnp_string_free(zr_lcx_subscription_renderer_event(1, 2, input));
  upnp_string_free(zr_lcx_subscription_server_event(0, 2, input));
  zr_lcx_getXmlResultCode(input);
  zr_lcx_extractXmlUintValue(input, "<TotalMatches");
  zr_lcx_extractXmlIntValue(input, "<Index");
  static const char *const starts[] = {"<A", "<Result>", "<LastChange"};
  for (const char *start : starts)
    for (int32_t with_tags = 0; with_tags < 2; ++with_tags)
      check_within(zr_lcx_extractXmlValue(input, start, "</", with_tags, with_tags), length);
  check_within(zr_lcx_extractXmlAttributeValue(input, "id=\""), length);
  upnp_xml_release(zr_lcx_parseXmlValue(input, "<Result>", "</Result>", 0));
  upnp_xml_release(zr_lcx_parseXmlValue(input, "<B", "</B>", 1));
  return 0;
}
