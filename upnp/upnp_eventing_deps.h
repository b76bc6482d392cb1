#pragma once

#include <cstdint>

// The calls eventing makes into the SOAP error table, the ConnectionManager
// service, SSDP and the client profiles. Each is one small function so that
// the module it stands for is reached in one place.

struct HTTP_request;
struct upnp_string;

// Sends the UPnP error code as the complete answer to request (the SOAP
// fault of the error table); returns 0, or non-zero when it could not be
// sent.
int upnp_eventing__send_error(HTTP_request *request, int code) noexcept;

// Returns 1 when the client profile of type refuses events.
int upnp_eventing__client_refuses_events(int32_t type) noexcept;

// A new string (the caller frees it) with the source protocol list that
// GetProtocolInfo answers; null without memory.
upnp_string *upnp_eventing__source_protocol_info() noexcept;

// The registrar's service type as SSDP announces it, and the datatypes
// namespace of the party that defined that service (constant texts).
const char *upnp_eventing__registrar_service_type() noexcept;
const char *upnp_eventing__registrar_datatypes() noexcept;
