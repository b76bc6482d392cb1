// Stream features of an HTTP response head or a protocolInfo.

#include "upnp_renderer_http_stream.h"

#include "upnp_log.h"
#include "upnp_string.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void upnp_renderer_add_stream_features(uint64_t *features, const char *text) noexcept {
  if (!features || !text) return;
  if (upnp_istrstr(text, "\r\nAccept-Ranges: bytes\r\n")) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_renderer_add_stream_features Detected HTTP range bytes support");
    *features |= UPNP_STREAM_FEATURE_BYTE_SEEK;
  }
  static const char k_op[] = "DLNA.ORG_OP=";
  if (const char *op = upnp_istrstr(text, k_op)) {
    op += sizeof k_op - 1;
    if (is_digit(op[0]) && op[0] != '0') {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_renderer_add_stream_features Detected DLNA range time support");
      *features |= UPNP_STREAM_FEATURE_TIME_SEEK;
    }
    // op[1] is read only after op[0] was found to be a digit, so the text's
    // end is never passed.
    if (is_digit(op[0]) && is_digit(op[1]) && op[1] != '0') {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_renderer_add_stream_features Detected DLNA range bytes support");
      *features |= UPNP_STREAM_FEATURE_BYTE_SEEK;
    }
  }
  if (upnp_istrstr(text, "DLNA.ORG_CI=1")) *features |= UPNP_STREAM_FEATURE_TRANSCODED;
}
