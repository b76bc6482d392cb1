// Feeds a configuration XML as the online service might send it and a form
// body as a browser might post it (the two parts split at the first NUL
// byte) to the form and XML conversions of the online service. Whatever the
// service sends, the form may hold only the markup of its own pieces: every
// tag one of the form's, every attribute one the form writes. What a body
// turns into must read as XML again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "upnp_mem.h"
#include "upnp_online_service.h"
#include "upnp_xml.h"

namespace {

bool one_of(const std::string &word, const char *const *list) {
  for (; *list; ++list)
    if (word == *list) return true;
  return false;
}

// Traps unless every tag and attribute of the form is one the form writes.
void check_markup(const char *form) {
  static const char *const k_tags[] = {"html", "body", "form", "INPUT", "input", "hr", "table",
                                       "tr",   "td",   "b",    "a",     nullptr};
  static const char *const k_attributes[] = {"name", "action", "method", "target", "class",
                                             "type", "value",  "checked", "href",  nullptr};
  for (const char *p = strchr(form, '<'); p; p = strchr(p + 1, '<')) {
    const char *q = p + 1;
    if (*q == '/') ++q;
    size_t n = strspn(q, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    if (!one_of(std::string(q, n), k_tags)) __builtin_trap();
    q += n;
    // Attributes up to the end of the tag: name="value" pairs, the values
    // free of double quotes.
    for (;;) {
      q += strspn(q, " \n/");
      if (*q == '>') break;
      size_t name = strcspn(q, "=> ");
      if (q[name] != '=' || q[name + 1] != '"' || !one_of(std::string(q, name), k_attributes)) __builtin_trap();
      const char *close = strchr(q + name + 2, '"');
      if (!close) __builtin_trap();
      if (memchr(q + name + 2, '<', static_cast<size_t>(close - (q + name + 2)))) __builtin_trap();
      q = close + 1;
    }
    p = q;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;
  const char *bytes = reinterpret_cast<const char *>(data);
  const char *split = static_cast<const char *>(memchr(bytes, '\0', size));
  std::string config(bytes, split ? static_cast<size_t>(split - bytes) : size);
  std::string body = split ? std::string(split + 1, size - static_cast<size_t>(split - bytes) - 1) : "";
  body = body.substr(0, body.find('\0'));

  char *form = upnp_online_service_convert_to_form(config.c_str(), "U1");
  if (form) {
    check_markup(form);
    upnp_free_impl(form);
  }
  char *xml = upnp_online_service_convert_to_xml(body.c_str());
  if (xml) {
    upnp_xml_node *tree = upnp_xml_parse(xml);
    if (!tree) __builtin_trap();
    upnp_xml_release(tree);
    upnp_free_impl(xml);
  }
  upnp_online_service_exit();
  return 0;
}
