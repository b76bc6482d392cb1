/*
 * Forwards eventing's calls straight to the modules that answer them and keeps no state; only the
 * client check adds a condition of its own.
 */
#include "upnp_eventing_deps.h"

#include "http_response.h"
#include "upnp_client_db.h"
#include "upnp_cms.h"
#include "upnp_error.h"
#include "upnp_ssdp.h"

int upnp_eventing__send_error(HTTP_request *request, int code) noexcept {
  return upnp_send_error(request, code);
}

// A negative type yields 0 before the cast; otherwise -1 would reach the profile lookup as
// 4294967295.
int upnp_eventing__client_refuses_events(int32_t type) noexcept {
  return type >= 0 && upnp_client_db_suppress_events(static_cast<unsigned int>(type));
}

upnp_string *upnp_eventing__source_protocol_info() noexcept { return upnp_cms_source_protocol_info(); }

const char *upnp_eventing__registrar_service_type() noexcept { return SSDP_MS_REGISTRAR_TYPE; }

const char *upnp_eventing__registrar_datatypes() noexcept { return "urn:schemas-microsoft-com:datatypes"; }
