/*
 * Builds the entries of a LastChange text by appending to a growing string, with the angle
 * brackets and quotes of each tag written as entities. An entry starts with its element name and a
 * val attribute; further attributes can be added until one call passes close. The integer and
 * not-implemented variants only prepare the value and use the same path. Each builder takes over
 * the string it is given, so a caller goes on with the returned pointer alone. The subscription
 * and event functions keep no state: requests are refused and events dropped.
 */
#include "upnp_renderer_eventing.h"

#include <inttypes.h>

#include <cstdio>

#include "http_server.h"
#include "upnp_error.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace upnp_renderer {

namespace {

// Appends text to out; null (out freed) when memory runs out.
upnp_string *append(upnp_string *out, const char *text) noexcept {
  // The text goes through "%s" because a value such as a URL may itself hold percent signs.
  upnp_string *grown = upnp_string_sprintf(out, "%s", text);
  if (!grown) upnp_string_free(out);
  return grown;
}

}  // namespace

// ---- LastChange entry texts ----

upnp_string *upnp_eventing_create_lastchange_entry(upnp_string *text, const char *name, const char *value,
                                                   int escape, int close) noexcept {
  // Without a name nothing is appended and text comes back unchanged, still usable.
  if (!name || !*name) return text;
  upnp_string *grown = upnp_string_sprintf(text, "&lt;%s", name);
  if (!grown) {
    upnp_string_free(text);
    return nullptr;
  }
  // With close 0 the element stays open: Volume with value 50, then channel with value Master and
  // close 1, gives one element with two attributes.
  return upnp_eventing_add_to_lastchange_entry(grown, "val", value, escape, close);
}

upnp_string *upnp_eventing_add_to_lastchange_entry(upnp_string *text, const char *name, const char *value,
                                                   int escape, int close) noexcept {
  if (!name || !*name) return text;
  upnp_string *grown = upnp_string_sprintf(text, " %s=&quot;", name);
  if (!grown) {
    upnp_string_free(text);
    return nullptr;
  }
  if (value && *value) {
    if (escape) {
      char *escaped = upnp_xml_escape(value);
      if (!escaped) {
        // The new attribute is already in grown, so grown is what must be released here.
        upnp_string_free(grown);
        return nullptr;
      }
      grown = append(grown, escaped);
      upnp_free_impl(escaped);
    } else {
      grown = append(grown, value);
    }
    if (!grown) return nullptr;
  }
  return append(grown, close ? "&quot;/&gt;" : "&quot;");
}

upnp_string *upnp_eventing_create_lastchange_int_entry(upnp_string *text, const char *name, int32_t value,
                                                       int close) noexcept {
  char number[16];
  // The longest value, -2147483648, needs 11 characters and the terminator, which fits the 16
  // bytes. Digits and a sign need no escaping, hence escape 0.
  snprintf(number, sizeof number, "%" PRId32, value);
  return upnp_eventing_create_lastchange_entry(text, name, number, 0, close);
}

upnp_string *upnp_eventing_create_lastchange_uint_entry(upnp_string *text, const char *name, uint32_t value,
                                                        int close) noexcept {
  char number[16];
  snprintf(number, sizeof number, "%" PRIu32, value);
  return upnp_eventing_create_lastchange_entry(text, name, number, 0, close);
}

upnp_string *upnp_eventing_create_lastchange_notimpl_entry(upnp_string *text, const char *name,
                                                           int close) noexcept {
  return upnp_eventing_create_lastchange_entry(text, name, "NOT_IMPLEMENTED", 0, close);
}

// ---- Stand-ins until the subscriber table and the queues are built ----

void upnp_eventing_init() noexcept {}

void upnp_eventing_stop() noexcept {}

int upnp_eventing_subscribe(HTTP_request *request) noexcept {
  // A null request cannot be answered, so it yields 1 without a send.
  return request ? upnp_send_error(request, 412) : 1;
}

int upnp_eventing_resubscribe(HTTP_request *request, int32_t) noexcept {
  return request ? upnp_send_error(request, 412) : 1;
}

int upnp_eventing_unsubscribe(HTTP_request *request) noexcept {
  return request ? upnp_send_error(request, 412) : 1;
}

void upnp_eventing_add_renderer_event(uint32_t, uint32_t, int32_t, const char *) noexcept {}

void upnp_event_protocol_info_change() noexcept {}

}  // namespace upnp_renderer
