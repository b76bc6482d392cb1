// The published renderer's ConnectionManager answers.

#include "upnp_renderer_device.h"

#include <cstring>

#include "http_response.h"
#include "http_server.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_renderer_backend.h"
#include "upnp_string.h"

namespace {

// The one %s takes the sink text. The whole answer is a printf format, so a literal percent sign
// added to it has to be doubled.
const char k_protocol_info_answer[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "  <s:Body>"
    "    <u:GetProtocolInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">"
    "      <Source></Source>"
    "      <Sink>%s</Sink>"
    "    </u:GetProtocolInfoResponse>"
    "  </s:Body>"
    "</s:Envelope>";

}  // namespace

// The joining comma depends on what is already in out, not on the item's position, so empty items
// leave no stray commas: "audio/mpeg,,image/png" becomes
// "http-get:*:audio/mpeg:*,http-get:*:image/png:*".
upnp_string *upnp_renderer_expand_protocol_info(const char *text) noexcept {
  upnp_string *out = upnp_string_create("", 256);
  if (!out || !text || !*text) return out;
  if (strchr(text, ':')) {
    upnp_string *copy = upnp_string_sprintf(out, "%s", text);
    // A failed append leaves out with this function, so it is released here before null goes back.
    if (!copy) upnp_string_free(out);
    return copy;
  }
  const char *item = text;
  // One pass over the text: every comma ends an item, so the number of
  // steps is bounded by its length.
  while (*item) {
    size_t length = strcspn(item, ",");
    if (length) {
      // The item is not terminated at its comma, so the precision limits how much of the text is
      // copied.
      upnp_string *grown = upnp_string_sprintf(out, "%shttp-get:*:%.*s:*", out->length ? "," : "",
                                               static_cast<int>(length), item);
      if (!grown) {
        upnp_string_free(out);
        return nullptr;
      }
      out = grown;
    }
    item += length;
    if (*item == ',') ++item;
  }
  return out;
}

// A backend that answers null yields an empty text, so the action still succeeds with an empty
// Sink.
upnp_string *getRendererProtocolInfo() noexcept {
  return upnp_renderer_expand_protocol_info(renderer_get_supported_mime_types());
}

int upnp_cms_get_protocol_info_renderer(HTTP_request *request) noexcept {
  if (!request) return 1;
  upnp_string *sink = getRendererProtocolInfo();
  // A null sink leaves answer null too, so both allocation failures share the 500 path below.
  upnp_string *answer = sink ? upnp_string_sprintf(nullptr, k_protocol_info_answer, sink->data ? sink->data : "")
                             : nullptr;
  upnp_string_free(sink);
  if (!answer) {
    upnp_log_err_impl(LOG_HTTP, "GetProtocolInfo of the renderer: out of memory");
    return upnp_send_error(request, 500);
  }
  request->content_type = HTTP_CONTENT_TYPE_XML;
  request->length = answer->length;
  // The send reads answer's own buffer, so answer is freed only after HTTP_send has returned.
  int result = HTTP_send(request, answer->data);
  upnp_string_free(answer);
  return result;
}
