// The published renderer's device: start and stop, SOAP dispatch, the
// ConnectionManager answers and the M-SEARCH responder.

#include "upnp_renderer_device.h"

#include <atomic>
#include <cstring>
#include <iterator>

#include "http_handlers.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_client_util.h"
#include "upnp_cms.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_renderer_avt.h"
#include "upnp_renderer_backend.h"
#include "upnp_renderer_description.h"
#include "upnp_renderer_eventing.h"
#include "upnp_renderer_rcs.h"
#include "upnp_run_state.h"
#include "upnp_server.h"
#include "upnp_ssdp.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// A macro instead of a constant, so that the preprocessor can paste it between the string literals
// of the GetCurrentConnectionInfo answer.
#define RENDERER_CMS_SERVICE_TYPE "urn:schemas-upnp-org:service:ConnectionManager:1"

// A printf format whose single %s takes the sink list; a literal percent sign added to this text
// would have to be doubled.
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

// Set while the servers run because the renderer's start started them.
std::atomic<int> g_started_servers{0};

// Fits the public handler, which takes the request alone, to the handler signature of the dispatch
// table. The parsed body goes unused because the answer depends on no argument.
int cms_protocol_info(HTTP_request *request, const upnp_xml_node *) {
  return upnp_cms_get_protocol_info_renderer(request);
}
// Refuses the action in either case; the Direction element only picks the fault. With it the
// caller learns that the action is not implemented, without it that the arguments are invalid.
int cms_prepare_for_connection(HTTP_request *request, const upnp_xml_node *body) {
  // The renderer is a pure sink without connections of its own to prepare.
  return upnp_send_error(request, upnp_xml_find_tag(body, "Direction") ? UPNP_ERROR_OPTIONAL_ACTION_NOT_IMPLEMENTED
                                                                       : UPNP_ERROR_INVALID_ARGS);
}
// Refuses without looking at the body, so the ConnectionID a caller sends makes no difference to
// the fault.
int cms_connection_complete(HTTP_request *request, const upnp_xml_node *) {
  return upnp_send_error(request, UPNP_ERROR_OPTIONAL_ACTION_NOT_IMPLEMENTED);
}
int cms_connection_ids(HTTP_request *request, const upnp_xml_node *) {
  return upnp_cms_get_current_connectionIDs(request);
}
// The renderer's one connection, 0, is the sink of its one AVTransport
// and RenderingControl instance (0 each): what GetCurrentConnectionIDs
// promises and a control point looks up the instances by.
int cms_connection_info(HTTP_request *request, const upnp_xml_node *body) {
  // Starting at 0 makes a missing ConnectionID mean the one connection there is.
  int64_t id = 0;
  const char *text = upnp_xml_find_tag_value(body, "ConnectionID");
  // Text that is no integer and an integer that names no connection get different faults: "abc"
  // ends here, while "1" is read and then refused by the next test.
  if (text && !upnp_renderer_read_integer(text, &id)) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  if (id != 0) return upnp_send_error(request, UPNP_ERROR_INVALID_CONNECTION_REFERENCE);
  // Only the response element is passed, without a SOAP envelope around it. The two zero IDs must
  // agree with the instance that upnp_renderer_check_arguments accepts, and a PeerConnectionID of
  // -1 says that no peer connection is known.
  return upnp_renderer_send_response(request,
                                     "    <u:GetCurrentConnectionInfoResponse xmlns:u=\"" RENDERER_CMS_SERVICE_TYPE
                                     "\">\r\n"
                                     "      <RcsID>0</RcsID>\r\n"
                                     "      <AVTransportID>0</AVTransportID>\r\n"
                                     "      <ProtocolInfo></ProtocolInfo>\r\n"
                                     "      <PeerConnectionManager></PeerConnectionManager>\r\n"
                                     "      <PeerConnectionID>-1</PeerConnectionID>\r\n"
                                     "      <Direction>Input</Direction>\r\n"
                                     "      <Status>OK</Status>\r\n"
                                     "    </u:GetCurrentConnectionInfoResponse>\r\n");
}

// The SOAPACTION value of the request: the text after the header's name up
// to the end of its line, without the colon; null without the header.
// A copy of the request's own text, so the line can be ended.
bool soap_action_value(const HTTP_request *request, char *out, size_t size) {
  // The copy starts right behind the name, so the colon, blanks and quotes of the line are still
  // in it. The table lookup searches inside the value and is not disturbed by them.
  const char *at = upnp_istrstr(request->header, "SOAPACTION");
  if (!at) return false;
  at += strlen("SOAPACTION");
  // Stops at CR, LF or the end of the text, so a last line without a line break is measured
  // correctly too.
  size_t length = strcspn(at, "\r\n");
  // A longer value is cut, not refused. The size must be at least 1, since one byte is kept for
  // the terminator.
  if (length >= size) length = size - 1;
  memcpy(out, at, length);
  out[length] = '\0';
  return true;
}

}  // namespace

// Order matters, because a row matches when its text occurs anywhere in the value. A value with
// "RenderingControl:1#GetVolumeDBRange" also holds the texts of GetVolumeDB and GetVolume, so the
// longest name stands first; SetVolumeDB precedes SetVolume for the same reason. A new action
// whose name begins with an existing one goes above it. The size 34 is repeated in the header:
// with fewer rows than that, the rest would be zero-filled and the lookup would hand a null text
// to strstr.
const renderer_soap_action g_renderer_soap_actions[34] = {
    {"AVTransport:1#SetAVTransportURI", upnp_avts_set_avtransporturi, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#SetNextAVTransportURI", upnp_avts_set_nextavtransporturi, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#GetMediaInfo", upnp_avts_get_mediainfo, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#GetTransportInfo", upnp_avts_get_transportinfo, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#GetPositionInfo", upnp_avts_get_positioninfo, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#GetDeviceCapabilities", upnp_avts_get_devicecapabilities, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#GetTransportSettings", upnp_avts_get_transportsettings, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#Stop", upnp_avts_stop, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#Play", upnp_avts_play, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#Pause", upnp_avts_pause, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#Seek", upnp_avts_seek, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#Next", upnp_avts_next, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#Previous", upnp_avts_previous, RENDERER_ARGS_AVT_INSTANCE},
    {"AVTransport:1#SetPlayMode", upnp_avts_setplaymode, RENDERER_ARGS_AVT_INSTANCE},
    {"ConnectionManager:1#GetProtocolInfo", cms_protocol_info, RENDERER_ARGS_NONE},
    {"ConnectionManager:1#PrepareForConnection", cms_prepare_for_connection, RENDERER_ARGS_NONE},
    {"ConnectionManager:1#ConnectionComplete", cms_connection_complete, RENDERER_ARGS_NONE},
    {"ConnectionManager:1#GetCurrentConnectionIDs", cms_connection_ids, RENDERER_ARGS_NONE},
    {"ConnectionManager:1#GetCurrentConnectionInfo", cms_connection_info, RENDERER_ARGS_NONE},
    {"RenderingControl:1#SetMute", upnp_rcs_set_mute, RENDERER_ARGS_RCS_INSTANCE | RENDERER_ARGS_CHANNEL},
    {"RenderingControl:1#GetMute", upnp_rcs_get_mute, RENDERER_ARGS_RCS_INSTANCE | RENDERER_ARGS_CHANNEL},
    {"RenderingControl:1#ListPreset", upnp_rcs_list_preset, RENDERER_ARGS_RCS_INSTANCE},
    {"RenderingControl:1#SelectPreset", upnp_rcs_select_preset, RENDERER_ARGS_RCS_INSTANCE},
    {"RenderingControl:1#GetVolumeDBRange", upnp_rcs_get_volumeDB_range, RENDERER_ARGS_RCS_INSTANCE | RENDERER_ARGS_CHANNEL},
    {"RenderingControl:1#GetVolumeDB", upnp_rcs_get_volumeDB, RENDERER_ARGS_RCS_INSTANCE | RENDERER_ARGS_CHANNEL},
    {"RenderingControl:1#SetVolumeDB", upnp_rcs_set_volumeDB, RENDERER_ARGS_RCS_INSTANCE | RENDERER_ARGS_CHANNEL},
    {"RenderingControl:1#GetVolume", upnp_rcs_get_volume, RENDERER_ARGS_RCS_INSTANCE | RENDERER_ARGS_CHANNEL},
    {"RenderingControl:1#SetVolume", upnp_rcs_set_volume, RENDERER_ARGS_RCS_INSTANCE | RENDERER_ARGS_CHANNEL},
    {"RenderingControl:1#GetLoudness", upnp_rcs_get_loudness, RENDERER_ARGS_RCS_INSTANCE | RENDERER_ARGS_CHANNEL},
    {"RenderingControl:1#SetLoudness", upnp_rcs_set_loudness, RENDERER_ARGS_RCS_INSTANCE | RENDERER_ARGS_CHANNEL},
    {"RenderingControl:1#SetBrightness", upnp_rcs_set_brightness, RENDERER_ARGS_RCS_INSTANCE},
    {"RenderingControl:1#GetBrightness", upnp_rcs_get_brightness, RENDERER_ARGS_RCS_INSTANCE},
    {"RenderingControl:1#SetContrast", upnp_rcs_set_contrast, RENDERER_ARGS_RCS_INSTANCE},
    {"RenderingControl:1#GetContrast", upnp_rcs_get_contrast, RENDERER_ARGS_RCS_INSTANCE},
};

// The result points into the static table, so the caller neither frees it nor has to worry about
// its lifetime.
const renderer_soap_action *upnp_renderer_find_soap_action(const char *value) noexcept {
  if (!value) return nullptr;
  // A plain, case-sensitive substring search, which is why the rows can leave out the
  // "urn:schemas-upnp-org:service:" that comes before the service name.
  for (const renderer_soap_action &row : g_renderer_soap_actions)
    if (strstr(value, row.soap_action)) return &row;
  return nullptr;
}

// The instance is checked before the channel, so a request with both wrong gets the instance
// fault.
int32_t upnp_renderer_check_arguments(uint32_t arguments, const upnp_xml_node *body) noexcept {
  if (arguments & (RENDERER_ARGS_AVT_INSTANCE | RENDERER_ARGS_RCS_INSTANCE)) {
    const char *instance = upnp_xml_find_tag_value(body, "InstanceID");
    int64_t value = 0;
    // Text that is no integer is refused like a wrong number: "0" passes, "1" and "abc" do not.
    // The service bit only selects which of the two fault codes is returned.
    if (instance && (!upnp_renderer_read_integer(instance, &value) || value != 0))
      return (arguments & RENDERER_ARGS_AVT_INSTANCE) ? UPNP_ERROR_INVALID_INSTANCE_ID : RENDERER_RCS_INVALID_INSTANCE_ID;
  }
  if (arguments & RENDERER_ARGS_CHANNEL) {
    const char *channel = upnp_xml_find_tag_value(body, "Channel");
    // The comparison is exact, so "master" in lower case is refused as well.
    if (channel && strcmp(channel, "Master") != 0) return UPNP_ERROR_ARGUMENT_OUT_OF_RANGE;
  }
  return 0;
}

// The service is taken from the SOAPACTION value alone and not from the URL, which lets one
// function serve all three control URLs. The path is header value, table row, parsed body,
// argument check, then the row's handler; each refusal on the way is answered with a fault.
int upnp_soap_dispatcher_renderer(HTTP_request *request) noexcept {
  if (!request) return 1;
  // Lives on the stack, so requests on several connection threads do not share it.
  char value[HTTP_HEADER_SIZE];
  if (!soap_action_value(request, value, sizeof value)) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  const renderer_soap_action *row = upnp_renderer_find_soap_action(value);
  if (!row) {
    // The value still begins with its colon, so the format puts no separator before it.
    upnp_log_problem_impl(LOG_HTTP, "renderer: unknown SOAP action%s", value);
    return upnp_send_error(request, UPNP_ERROR_INVALID_ACTION);
  }
  // An empty or unreadable body reaches the action with no tree: it then
  // finds no arguments.
  upnp_xml_node *body = request->body ? upnp_xml_parse(request->body) : nullptr;
  // Runs before the handler, so an action is entered only with instance 0 or none named, and where
  // the row asks for it, with channel Master or none named.
  const int32_t refused = upnp_renderer_check_arguments(row->arguments, body);
  int result;
  if (refused == RENDERER_RCS_INVALID_INSTANCE_ID)
    // The shared table gives 702 the ContentDirectory's text.
    result = upnp_send_error_text(request, refused, "Invalid InstanceID");
  else if (refused)
    result = upnp_send_error(request, refused);
  else
    result = row->handler(request, body);
  // Reached by refused and handled requests alike. The tree ends here, so a handler must copy
  // whatever it wants to keep from it.
  upnp_xml_release(body);
  return result;
}

void SSDP_renderer_handler(const char *datagram, HTTP_server *server, const char *sender_ip, int sender_port) {
  // The handler stays registered after a stop, so the role test is what silences it once the
  // renderer has been withdrawn from SSDP.
  if (!datagram || !server || !sender_ip || !upnp_ssdp_getRenderer()) return;
  char text[SSDP_HANDLER_TEXT_MAX + 1];
  // Parsing works on a private copy; a datagram longer than SSDP_HANDLER_TEXT_MAX characters is
  // cut to fit.
  snprintf(text, sizeof text, "%s", datagram);
  char target[SSDP_TARGET_MAX + 1];
  int mx = 0;
  if (!SSDP_parse_msearch(text, target, sizeof target, &mx)) return;
  (void)SSDP_queue_answer(target, mx, server, sender_ip, sender_port, nullptr);
}

// The role is set on every call, because a stop may have withdrawn it, while the handler is
// registered only when it is not there yet.
void initialize_renderer_ssdp() noexcept {
  upnp_ssdp_isRenderer();
  upnp_ssdp_set_server_token(RENDERER_SERVER_TOKEN);
  if (!upnp_ssdp_handler_is_registered(SSDP_renderer_handler))
    upnp_ssdp_register_handler(SSDP_renderer_handler, RENDERER_SSDP_HANDLER_NAME);
}

namespace {

// One row per registration; upnp_mediarenderer_register_handlers passes the four fields on
// unchanged.
struct renderer_url {
  const char *prefix;  // null: every URL
  int32_t methods;
  int32_t wants_body;
  HTTP_handler handler;
};

// The SUBSCRIBE and UNSUBSCRIBE rows need no prefix: subscribing finds the service in the URL
// itself, and unsubscribing goes by the SID.
const renderer_url k_renderer_urls[] = {
    {UPNP_RENDERER_DESCRIPTION_URL, HTTP_METHOD_GET | HTTP_METHOD_HEAD, 0, upnp_xml_send_renderer_device_description},
    {UPNP_RENDERER_ICON_URL, HTTP_METHOD_GET | HTTP_METHOD_HEAD, 0, upnp_xml_send_renderer_device_icons},
    {"/ConnectionManager.xml", HTTP_METHOD_GET | HTTP_METHOD_HEAD, 0, upnp_xml_send_renderer_cms},
    {"/ConnectionManager/Control", HTTP_METHOD_POST, 1, upnp_soap_dispatcher_renderer},
    {UPNP_RENDERER_AVT_URL, HTTP_METHOD_GET | HTTP_METHOD_HEAD, 0, upnp_xml_send_avt},
    {"/AVTransport/Control", HTTP_METHOD_POST, 1, upnp_soap_dispatcher_renderer},
    {UPNP_RENDERER_RCS_URL, HTTP_METHOD_GET | HTTP_METHOD_HEAD, 0, upnp_xml_send_renderer_control},
    {"/RenderingControl/Control", HTTP_METHOD_POST, 1, upnp_soap_dispatcher_renderer},
    {nullptr, HTTP_METHOD_SUBSCRIBE, 1, upnp_renderer::upnp_eventing_subscribe},
    {nullptr, HTTP_METHOD_UNSUBSCRIBE, 1, upnp_renderer::upnp_eventing_unsubscribe},
};

}  // namespace

// The dispatcher's registration stands for the whole table, so its rows have to be registered
// together. Test and registration are separate steps, so calls must not overlap.
void upnp_mediarenderer_register_handlers() noexcept {
  // A second call (a second start, or a start after the program's own
  // call) finds them registered and adds nothing.
  if (upnp_http_handler_is_registered(upnp_soap_dispatcher_renderer)) return;
  for (const renderer_url &url : k_renderer_urls)
    upnp_http_register_handler(url.handler, url.methods, url.prefix, url.wants_body);
}

int32_t upnp_mediarenderer_start() noexcept {
  upnp_client_register_errors();
  upnp_ini_file_dmr_init();
  // Comes before the URL handlers, because a SUBSCRIBE that arrives while eventing is not running
  // gets no answer. The LastChange thread started here ends if the server is not running after its
  // first delay, so the server start below must not be put off.
  upnp_renderer::upnp_eventing_init();
  // Has to be tested before the registration below, after which it could not be true. It only
  // logs; the start goes on.
  if (g_server_running.load() == 1 && !upnp_http_handler_is_registered(upnp_soap_dispatcher_renderer))
    upnp_log_problem_impl(LOG_HTTP, "renderer: handlers registered while the HTTP server accepts; the program "
                                    "should register them before the server starts");
  upnp_mediarenderer_register_handlers();
  initialize_renderer_ssdp();
  // Handlers and SSDP role are in place by now, so the first connection and the first search
  // already find them.
  if (g_server_running.load() != 1) {
    upnp_server_start(&g_server_running);
    // Remembered so that the stop shuts down only servers that this start brought up.
    g_started_servers = 1;
  } else {
    // The servers run for the control point: the heartbeats announce the
    // renderer from their next set on, and an alive set goes out now.
    upnp_ssdp_start_heartbeats();
    upnp_ssdp_send_alive();
  }
  return 0;
}

void upnp_mediarenderer_stop() noexcept {
  // Reads and clears the mark in one step, so a second stop takes the other branch and does not
  // stop servers that someone else has started since.
  if (g_started_servers.exchange(0)) {
    // The servers may have been stopped by other code in the meantime; then nothing is left to do
    // for them.
    if (g_server_running.load() == 1) upnp_server_stop(&g_server_running);
  } else {
    upnp_ssdp_withdraw_renderer();
  }
  // Comes last and may block: it polls up to 300 times, 10 ms each, so about 3 seconds, for the
  // eventing threads to end. It returns at once when eventing is not running.
  upnp_renderer::upnp_eventing_stop();
}

// Serves both the GetProtocolInfo answer and the ConnectionManager event, so the two report the
// same sink list. The caller frees the result with upnp_string_free.
upnp_string *getRendererProtocolInfo() noexcept {
  char *text = renderer_copy_supported_mime_types();
  if (!text) return nullptr;
  upnp_string *info = upnp_renderer_expand_protocol_info(text);
  // The backend's list is a copy that belongs to this function; it is freed whether or not the
  // expansion succeeded.
  upnp_free_impl(text);
  return info;
}

int upnp_cms_get_protocol_info_renderer(HTTP_request *request) noexcept {
  if (!request) return 1;
  upnp_string *sink = getRendererProtocolInfo();
  // A missing sink and a failed format both end as a null answer, so a single test below covers
  // every shortage of memory.
  upnp_string *answer = sink ? upnp_string_sprintf(nullptr, k_protocol_info_answer, sink->data ? sink->data : "")
                             : nullptr;
  // The answer holds its own copy of the sink text by now; freeing it before the test covers the
  // failure path too.
  upnp_string_free(sink);
  if (!answer) {
    upnp_log_err_impl(LOG_HTTP, "GetProtocolInfo of the renderer: out of memory");
    return upnp_send_error(request, 500);
  }
  request->content_type = HTTP_CONTENT_TYPE_XML;
  // HTTP_send is given only the text, so type and length have to be on the request before the
  // call.
  request->length = answer->length;
  // The result is kept so that the answer can be freed after the send has finished with its text.
  int result = HTTP_send(request, answer->data);
  upnp_string_free(answer);
  return result;
}
