#pragma once

// The published renderer's AVTransport service: fourteen SOAP actions over
// the renderer backend, and the builders of the service's LastChange
// entries.
//
// Threads: the handlers run on the HTTP connection threads, several at
// once; each builds its answer in buffers of its own. They share only the
// report switch (set once, at start) and the backend.

#include <cstdint>

struct HTTP_request;
struct upnp_string;
struct upnp_xml_node;

// The service type every response element names.
#define RENDERER_AVT_SERVICE_TYPE "urn:schemas-upnp-org:service:AVTransport:1"

// RelCount and AbsCount of GetPositionInfo: the counters are not kept.
constexpr int32_t RENDERER_AVT_COUNTER_UNKNOWN = 2147483647;

// State-variable ids of the AVTransport LastChange queue.
enum renderer_avt_event_id : int32_t {
  RENDERER_AVT_CURRENT_TRACK_URI = 129,
  RENDERER_AVT_CURRENT_TRACK_METADATA = 130,
  RENDERER_AVT_TRANSPORT_URI = 131,
  RENDERER_AVT_TRANSPORT_URI_METADATA = 132,
  RENDERER_AVT_TRANSPORT_STATE = 133,
  RENDERER_AVT_TRANSPORT_STATUS = 134,
  RENDERER_AVT_CURRENT_TRACK_DURATION = 135,
};

// The one transport instance of the renderer.
extern uint32_t g_a_arg_type_InstanceID;

// ---- Actions ----
// Each takes the request and its parsed body (arguments are found by
// element name anywhere in it; the tree may be null for an empty body) and
// returns the send's result (0: keep the connection), 1 for a null request.
// A failure, and a response that cannot be built for lack of memory, is
// answered with a SOAP fault.

int upnp_avts_set_avtransporturi(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_set_nextavtransporturi(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_get_mediainfo(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_get_transportinfo(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_get_positioninfo(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_get_devicecapabilities(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_get_transportsettings(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_stop(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_play(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_pause(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_seek(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_next(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_previous(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_avts_setplaymode(HTTP_request *request, const upnp_xml_node *body) noexcept;

// ---- Report switch ----

// While nonzero, a successful SetAVTransportURI queues its own LastChange
// entries. The renderer wrapper sets 0: the local renderer reports its
// changes itself.
void upnp_avts_enable_stack_events(int32_t flag) noexcept;

// ---- Shared response text ----

// Wraps element in the SOAP envelope of the renderer's responses; a new
// string, or null when memory runs out.
[[nodiscard]] upnp_string *upnp_renderer_soap_envelope(const char *element) noexcept;

// Sends element in the envelope with status 200 and the XML content type;
// a 500 fault when memory runs out. Returns the send's result.
int upnp_renderer_send_response(HTTP_request *request, const char *element) noexcept;

// Sends "<u:" action "Response xmlns:u=\"" service_type "\" />\r\n" as
// above.
int upnp_renderer_send_empty_response(HTTP_request *request, const char *action, const char *service_type) noexcept;

// The value escaped once (it sits in XML as element text, so a peer's
// parser gives back the value as it was set) and, for a requester that is
// not this machine, with this machine's addresses turned into the one the
// requester reached: a new text (null text as empty), null when memory
// runs out.
[[nodiscard]] char *upnp_renderer_escape_for_peer(const HTTP_request *request, const char *value) noexcept;

// ---- Arguments ----

// Reads a whole decimal integer argument: blanks around it, an optional
// sign, at most 18 digits and nothing else. False (value untouched) for
// null, empty or anything else.
bool upnp_renderer_read_integer(const char *text, int64_t *value) noexcept;

// Whether the renderer may be asked to fetch uri for a requester at
// peer_IP: an http or https URL whose host is a name or an address of the
// network; loopback, link-local and this machine's own addresses only when
// the requester is this machine itself, so that a stranger cannot make the
// renderer reach services that answer this machine alone. Returns 0 or the
// fault code 714.
int32_t upnp_renderer_check_uri(const char *uri, const char *peer_IP) noexcept;
