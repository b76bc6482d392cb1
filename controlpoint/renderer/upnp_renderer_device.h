#pragma once

// The published renderer's device: its start and stop on the control
// point's HTTP and SSDP servers, the SOAP dispatch of its three control
// URLs, the ConnectionManager answers and the M-SEARCH responder.
//
// Threads: start and stop run on the application's thread; the handlers on
// the HTTP connection threads, several at once, each with its own parsed
// body; the M-SEARCH handler on the SSDP listen threads, which it never
// blocks (its answers wait in the SSDP layer's bounded pending answers).

#include <cstdint>

struct HTTP_request;
struct HTTP_server;
struct upnp_string;

// The name the M-SEARCH handler is registered under.
#define RENDERER_SSDP_HANDLER_NAME "Renderer"
// The SERVER token of the renderer's answers and announcements.
#define RENDERER_SERVER_TOKEN "Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0, ZavrelMedia UPnP SDK/1.1"

// The arguments every action of a service names, checked by the
// dispatcher before the action runs (bits of renderer_soap_action).
enum renderer_soap_arguments : uint32_t {
  RENDERER_ARGS_NONE = 0,
  RENDERER_ARGS_AVT_INSTANCE = 1,  // InstanceID of AVTransport: a wrong one is fault 718
  RENDERER_ARGS_RCS_INSTANCE = 2,  // InstanceID of RenderingControl: a wrong one is fault 702
  RENDERER_ARGS_CHANNEL = 4,       // Channel: only "Master", else fault 601
};

// One row of the SOAP dispatch: the text the SOAPACTION value must hold,
// the action it selects and the arguments checked first. The rows are
// tested in order; the first whose text occurs wins.
struct renderer_soap_action {
  const char *soap_action;
  int (*handler)(HTTP_request *request, const struct upnp_xml_node *body);
  uint32_t arguments;  // renderer_soap_arguments bits
};
extern const renderer_soap_action g_renderer_soap_actions[34];

// ---- Lifecycle ----

// Registers the renderer's URL handlers once (later calls add nothing).
// Connection threads read the handler table without a lock, so a program
// whose HTTP server starts before the renderer (the control point's) calls
// this before that server accepts its first connection.
void upnp_mediarenderer_register_handlers() noexcept;

// Registers the renderer's error texts, settings, eventing, URL handlers
// (unless registered already) and SSDP role, then starts the HTTP and SSDP
// servers unless they run already (then the renderer's announcements join
// them). Returns 0.
int32_t upnp_mediarenderer_start() noexcept;

// Stops the servers when the renderer's start started them, else takes the
// renderer role out of SSDP; then stops eventing. Handler registrations
// stay.
void upnp_mediarenderer_stop() noexcept;

// Sets the SSDP renderer role and registers SSDP_renderer_handler (once).
void initialize_renderer_ssdp() noexcept;

// ---- Handlers ----

// Routes one SOAP action by the SOAPACTION header (see
// g_renderer_soap_actions): 402 without the header, 401 for an action not
// in the table. Returns the action's result, 1 for a null request.
int upnp_soap_dispatcher_renderer(HTTP_request *request) noexcept;

// Looks up the action a SOAPACTION value selects; null for none.
const renderer_soap_action *upnp_renderer_find_soap_action(const char *value) noexcept;

// Checks the InstanceID and Channel arguments that the bits name in body:
// 0 when they are acceptable, else the fault code (718 or 702 for an
// InstanceID other than the one instance 0, 601 for a channel other than
// Master). A missing argument counts as the only value there is, as every
// control point means it.
int32_t upnp_renderer_check_arguments(uint32_t arguments, const struct upnp_xml_node *body) noexcept;

// The SSDP datagram handler: a valid M-SEARCH (renderer role set,
// HTTP/1.1, HOST, MAN, ST and an MX of at least 1) is answered after a
// random delay below MX seconds; anything else is ignored.
void SSDP_renderer_handler(const char *datagram, HTTP_server *server, const char *sender_ip, int sender_port);

// The renderer's sink protocol info from the backend, expanded by
// upnp_renderer_expand_protocol_info (upnp_client_util.h); a new string, or
// null when memory runs out.
[[nodiscard]] upnp_string *getRendererProtocolInfo() noexcept;

// Answers GetProtocolInfo with an empty Source and the renderer's Sink;
// 500 fault when memory runs out. Returns the send's result, 1 for a null
// request.
int upnp_cms_get_protocol_info_renderer(HTTP_request *request) noexcept;
