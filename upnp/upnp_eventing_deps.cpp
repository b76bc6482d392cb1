#include "upnp_eventing_deps.h"

#include "http_response.h"
#include "upnp_client_db.h"
#include "upnp_ssdp.h"

// Until the SOAP error table is linked into this library the error goes out
// as a bare status line of the same HTTP status the fault would carry (412
// and 400 keep their number); the fault body joins with the table.
int upnp_eventing__send_error(HTTP_request *request, int code) noexcept {
  const int status = (code == 400 || code == 412 || code == 501) ? code : 500;
  return HTTP_send_error_code(request, status);
}

int upnp_eventing__client_refuses_events(int32_t type) noexcept {
  return type >= 0 && upnp_client_db_suppress_events(static_cast<unsigned int>(type));
}

const char *upnp_eventing__simple_protocol_info() noexcept {
  return "http-get:*:audio/mpeg:*,http-get:*:audio/wav:*,http-get:*:audio/mp4:*,http-get:*:image/jpeg:*,"
         "http-get:*:video/mpeg:*,http-get:*:video/avi:*";
}

const char *upnp_eventing__registrar_service_type() noexcept { return SSDP_MS_REGISTRAR_TYPE; }

const char *upnp_eventing__registrar_datatypes() noexcept { return "urn:schemas-microsoft-com:datatypes"; }
