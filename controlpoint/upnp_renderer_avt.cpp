// The published renderer's AVTransport actions.

#include "upnp_renderer_avt.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_response.h"
#include "http_server.h"
#include "upnp_client_util.h"
#include "upnp_date.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_renderer_backend.h"
#include "upnp_renderer_lastchange.h"
#include "upnp_server.h"
#include "upnp_string.h"
#include "upnp_xml.h"

// Answers the AVTransport SOAP actions by translating between request bodies and the renderer_*
// backend calls. A handler reads its arguments, calls the backend, and then sends either a
// response element or a fault code; with a null request it returns 1 and does nothing. Response
// elements pass through upnp_renderer_send_response, which wraps them in the envelope and sets the
// content type and length before sending. Getters hold the backend's texts in owned_text until the
// answer has gone out. The only state changed here is the flag that makes a new transport URI
// raise change events.
uint32_t g_a_arg_type_InstanceID = 0;

namespace {

// Off until upnp_avts_enable_stack_events stores a non-zero value. It is atomic so that it can be
// switched while another thread is handling a request.
std::atomic<int32_t> g_report_changes{0};

// The head leaves Envelope and Body open and k_envelope_tail closes them, so the two texts must be
// changed together.
const char k_envelope_head[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n";
const char k_envelope_tail[] = "</s:Body>\r\n</s:Envelope>";
constexpr uint32_t k_response_capacity = 2048;

// Owns one text of the accounting allocator.
struct owned_text {
  // Null means there is nothing to free, which lets a getter hold a failed or absent text without
  // a special case.
  char *text = nullptr;
  owned_text() = default;
  explicit owned_text(char *t) : text(t) {}
  ~owned_text() { if (text) upnp_free_impl(text); }
  // A copy would leave two owners of one text, and the second destructor would free it again.
  owned_text(const owned_text &) = delete;
  owned_text &operator=(const owned_text &) = delete;
};

// Sends a formatted element; the element is the handler's own text, freed
// here on every path.
int send_owned(HTTP_request *request, char *element) {
  // Null arrives here in two ways: formatting the element failed, or a getter passed nullptr on
  // purpose because one of its texts was missing. Both end in the same logged internal error, so
  // getters need no error path of their own.
  if (!element) {
    upnp_log_err_impl(LOG_HTTP, "AVTransport: out of memory building the response");
    return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  }
  int result = upnp_renderer_send_response(request, element);
  if (element) upnp_free_impl(element);
  return result;
}

int send_empty(HTTP_request *request, const char *action) {
  return upnp_renderer_send_empty_response(request, action, RENDERER_AVT_SERVICE_TYPE);
}

// A negative time is shown as zero. The caller supplies the buffer, which must hold
// UPNP_FORMAT_TIME_SIZE characters.
void time_text(int32_t milliseconds, char out[UPNP_FORMAT_TIME_SIZE]) {
  upnp_format_time(milliseconds < 0 ? 0 : milliseconds, out);
}

// A command's answer: its empty response, or the fault of its code (200
// counts as success as well).
int command_answer(HTTP_request *request, const char *action, int32_t code) {
  // Codes 0, -1 and 200 all give the empty response, while 701 is sent as fault 701. The code is
  // computed before this function is entered, so the backend has already acted when the answer is
  // written.
  if (code > 0 && code != 200) return upnp_send_error(request, code);
  return send_empty(request, action);
}

// The value of an argument that is present: an empty element gives "", a
// missing one null. Control points often send an empty metadata argument,
// and the renderer still has to learn the URI that comes with it.
const char *present_argument(const upnp_xml_node *body, const char *name) {
  const upnp_xml_node *node = upnp_xml_find_tag(body, name);
  return node ? (node->value ? node->value : "") : nullptr;
}

// The seek modes the renderer serves, and how Target is read for each.
struct seek_rule {
  int32_t mode;  // upnp_seek_mode code
  char kind;     // RENDERER_SEEK_BYTES, RENDERER_SEEK_TIME, or 0 for a track number
};
// This table decides which units Seek accepts: a mode that upnp_client_convert_seekmode2 knows but
// that has no row here is refused. A new row with a new kind also needs a branch in
// upnp_avts_seek, because any kind other than bytes or time is handled there as a track number.
const seek_rule k_seek_rules[] = {
    {0, 0},                    // TRACK_NR
    {3, RENDERER_SEEK_BYTES},  // REL_COUNT
    {4, RENDERER_SEEK_TIME},   // REL_TIME
};

}  // namespace

// ---- Shared response text ----

upnp_string *upnp_renderer_soap_envelope(const char *element) noexcept {
  // Each step runs only if the one before gave a text, so running out of memory comes out as null.
  // A null element gives an envelope with an empty Body. The caller frees the result with
  // upnp_string_free.
  upnp_string *text = upnp_string_create(k_envelope_head, k_response_capacity);
  if (text) text = upnp_string_concat(text, element ? element : "");
  if (text) text = upnp_string_concat(text, k_envelope_tail);
  return text;
}

int upnp_renderer_send_response(HTTP_request *request, const char *element) noexcept {
  if (!request) return 1;
  upnp_string *text = upnp_renderer_soap_envelope(element);
  // Without an envelope the peer still gets an answer, in the form of a fault.
  if (!text) {
    upnp_log_err_impl(LOG_HTTP, "renderer: out of memory building the response");
    return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  }
  request->content_type = HTTP_CONTENT_TYPE_XML;
  // The length must be set before HTTP_send, which receives only the character data. It covers the
  // whole envelope, not just the element.
  request->length = text->length;
  int result = HTTP_send(request, text->data);
  upnp_string_free(text);
  return result;
}

// For the action "Stop" the element is <u:StopResponse xmlns:u="..." />. Neither argument is
// escaped, so both must be plain names that are valid in XML.
int upnp_renderer_send_empty_response(HTTP_request *request, const char *action, const char *service_type) noexcept {
  return send_owned(request,
                    upnp_string_format("<u:%sResponse xmlns:u=\"%s\" />\r\n", action, service_type));
}

char *upnp_renderer_escape_for_peer(const HTTP_request *request, const char *value) noexcept {
  // A null value is escaped as an empty text, so a null result from this function does not mean
  // that the value was absent.
  char *escaped = upnp_xml_escape(value ? value : "");
  // The text is returned with its addresses unchanged when the peer is unknown or local. A failed
  // escape also leaves here, as null, and the getters check for that.
  if (!escaped || !request || !request->peer_IP[0] || is_local_ip(request->peer_IP)) return escaped;
  char *local = upnp_get_used_local_ip(request->base_URL);
  if (!local) return escaped;
  // Remote peers get the text with this host's local address adapted to them. This comes after
  // escaping, so the call works on the escaped form, and its result replaces that text as what the
  // caller must free.
  char *adapted = upnp_client_adapt_local_ip(escaped, request->peer_IP, local, 1);
  if (local) upnp_free_impl(local);
  return adapted;
}

void upnp_avts_enable_stack_events(int32_t flag) noexcept { g_report_changes.store(flag); }

// ---- Actions ----

int upnp_avts_set_avtransporturi(HTTP_request *request, const upnp_xml_node *body) noexcept {
  if (!request) return 1;
  const char *uri = upnp_xml_find_tag_value(body, "CurrentURI");
  const char *metadata = present_argument(body, "CurrentURIMetaData");
  // A missing URI is refused before the backend has been touched.
  if (!uri) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  int32_t code = renderer_set_AVTransportURI(uri);
  // The four setters run in a fixed order, URI before metadata and transport before current track,
  // and the first positive code stops the chain. Values set before that point are not taken back
  // here.
  if (code <= 0) code = renderer_set_CurrentTrackURI(uri);
  // A missing metadata element skips both metadata setters, while an empty one reaches them as ""
  // and so can replace the metadata of the previous URI.
  if (code <= 0 && metadata) {
    code = renderer_set_AVTransportURIMetaData(metadata);
    if (code <= 0) code = renderer_set_CurrentTrackMetaData(metadata);
  }
  // Any positive code is a fault here, 200 included, unlike in command_answer.
  if (code > 0) return upnp_send_error(request, code);
  int result = send_empty(request, "SetAVTransportURI");
  // The events follow the response, so the control point is answered first. They do not alter the
  // returned value, which is the result of sending the response.
  if (g_report_changes.load()) {
    upnp_event_avtransport_change();
    upnp_event_current_track_change();
  }
  return result;
}

int upnp_avts_set_nextavtransporturi(HTTP_request *request, const upnp_xml_node *body) noexcept {
  if (!request) return 1;
  const char *uri = upnp_xml_find_tag_value(body, "NextURI");
  const char *metadata = present_argument(body, "NextURIMetaData");
  if (!uri) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  int32_t code = renderer_set_NextAVTransportURI(uri);
  // Only the next-track values are set, so there is no current-track counterpart and no change
  // event as in SetAVTransportURI.
  if (code <= 0 && metadata) code = renderer_set_NextAVTransportURIMetaData(metadata);
  if (code > 0) return upnp_send_error(request, code);
  return send_empty(request, "SetNextAVTransportURI");
}

int upnp_avts_get_mediainfo(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  // The raw texts and their escaped forms are separate allocations, each with its own owner. All
  // eight are freed when the function returns, after the response has been sent.
  owned_text uri(renderer_get_AVTransportURI());
  owned_text metadata(renderer_get_AVTransportURIMetaData());
  owned_text next_uri(renderer_get_NextAVTransportURI());
  owned_text next_metadata(renderer_get_NextAVTransportURIMetaData());
  owned_text uri_text(upnp_renderer_escape_for_peer(request, uri.text));
  owned_text metadata_text(upnp_renderer_escape_for_peer(request, metadata.text));
  owned_text next_uri_text(upnp_renderer_escape_for_peer(request, next_uri.text));
  owned_text next_metadata_text(upnp_renderer_escape_for_peer(request, next_metadata.text));
  char duration[UPNP_FORMAT_TIME_SIZE];
  time_text(renderer_get_MediaDuration(), duration);
  // An absent backend text has already become "" through escaping, so a null here means that
  // preparing a text failed, not that no media is set.
  if (!uri_text.text || !metadata_text.text || !next_uri_text.text || !next_metadata_text.text)
    return send_owned(request, nullptr);
  // Metadata is itself XML and has to be escaped to travel as the text of an element. The
  // arguments must keep the order of the placeholders: the track count, the duration, then the
  // four texts.
  return send_owned(request, upnp_string_format(
                                 "    <u:GetMediaInfoResponse xmlns:u=\"" RENDERER_AVT_SERVICE_TYPE "\">\r\n"
                                 "      <NrTracks>%d</NrTracks>\r\n"
                                 "      <MediaDuration>%s</MediaDuration>\r\n"
                                 "      <CurrentURI>%s</CurrentURI>\r\n"
                                 "      <CurrentURIMetaData>%s</CurrentURIMetaData>\r\n"
                                 "      <NextURI>%s</NextURI>\r\n"
                                 "      <NextURIMetaData>%s</NextURIMetaData>\r\n"
                                 "      <PlayMedium></PlayMedium>\r\n"
                                 "      <RecordMedium></RecordMedium>\r\n"
                                 "      <WriteStatus></WriteStatus>\r\n"
                                 "    </u:GetMediaInfoResponse>\r\n",
                                 static_cast<int>(renderer_get_NumberOfTracks()), duration, uri_text.text,
                                 metadata_text.text, next_uri_text.text, next_metadata_text.text));
}

int upnp_avts_get_transportinfo(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  // The state name is a constant text that is not freed here, and a state without a name is
  // reported as "Unknown".
  const char *state = upnp_client_convert_transport_state(renderer_get_CurrentTransportState());
  owned_text status(renderer_get_CurrentTransportStatus());
  // The status is not passed through the escaping helper, so a null status ends in the internal
  // error instead of an empty element.
  if (!status.text) return send_owned(request, nullptr);
  // The speed is always reported as "1"; the backend is not asked for it.
  return send_owned(request, upnp_string_format(
                                 "    <u:GetTransportInfoResponse xmlns:u=\"" RENDERER_AVT_SERVICE_TYPE "\">\r\n"
                                 "      <CurrentTransportState>%s</CurrentTransportState>\r\n"
                                 "      <CurrentTransportStatus>%s</CurrentTransportStatus>\r\n"
                                 "      <CurrentSpeed>%s</CurrentSpeed>\r\n"
                                 "    </u:GetTransportInfoResponse>\r\n",
                                 state ? state : "Unknown", status.text, "1"));
}

int upnp_avts_get_positioninfo(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  // Three buffers are needed because all three times are read by the same format call below.
  char duration[UPNP_FORMAT_TIME_SIZE];
  char relative[UPNP_FORMAT_TIME_SIZE];
  char absolute[UPNP_FORMAT_TIME_SIZE];
  time_text(renderer_get_CurrentTrackDuration(), duration);
  owned_text metadata(renderer_get_CurrentTrackMetaData());
  owned_text uri(renderer_get_CurrentTrackURI());
  owned_text metadata_text(upnp_renderer_escape_for_peer(request, metadata.text));
  owned_text uri_text(upnp_renderer_escape_for_peer(request, uri.text));
  // Each value comes from its own backend call and no lock is held here, so the positions can be
  // slightly later than the track data read above.
  time_text(renderer_get_RelativeTimePosition(), relative);
  time_text(renderer_get_AbsoluteTimePosition(), absolute);
  if (!metadata_text.text || !uri_text.text) return send_owned(request, nullptr);
  // Both counters carry the fixed unknown value, so a control point can follow progress only
  // through the time fields.
  return send_owned(request, upnp_string_format(
                                 "    <u:GetPositionInfoResponse xmlns:u=\"" RENDERER_AVT_SERVICE_TYPE "\">\r\n"
                                 "      <Track>%d</Track>\r\n"
                                 "      <TrackDuration>%s</TrackDuration>\r\n"
                                 "      <TrackMetaData>%s</TrackMetaData>\r\n"
                                 "      <TrackURI>%s</TrackURI>\r\n"
                                 "      <RelTime>%s</RelTime>\r\n"
                                 "      <AbsTime>%s</AbsTime>\r\n"
                                 "      <RelCount>%d</RelCount>\r\n"
                                 "      <AbsCount>%d</AbsCount>\r\n"
                                 "    </u:GetPositionInfoResponse>\r\n",
                                 static_cast<int>(renderer_get_CurrentTrack()), duration, metadata_text.text,
                                 uri_text.text, relative, absolute, static_cast<int>(RENDERER_AVT_COUNTER_UNKNOWN),
                                 static_cast<int>(RENDERER_AVT_COUNTER_UNKNOWN)));
}

int upnp_avts_get_devicecapabilities(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  // The element is a string literal, so it goes straight to upnp_renderer_send_response;
  // send_owned would try to free it.
  return upnp_renderer_send_response(request,
                                     "    <u:GetDeviceCapabilitiesResponse xmlns:u=\"" RENDERER_AVT_SERVICE_TYPE
                                     "\">\r\n"
                                     "      <PlayMedia>NOT_IMPLEMENTED</PlayMedia>\r\n"
                                     "      <RecMedia>NOT_IMPLEMENTED</RecMedia>\r\n"
                                     "      <RecQualityModes>NOT_IMPLEMENTED</RecQualityModes>\r\n"
                                     "    </u:GetDeviceCapabilitiesResponse>\r\n");
}

int upnp_avts_get_transportsettings(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  // Only the play mode comes from the backend, as a number turned into its UPnP name. The
  // recording quality is a fixed text.
  return send_owned(request, upnp_string_format(
                                 "    <u:GetTransportSettingsResponse xmlns:u=\"" RENDERER_AVT_SERVICE_TYPE "\">\r\n"
                                 "      <PlayMode>%s</PlayMode>\r\n"
                                 "      <RecQualityMode>%s</RecQualityMode>\r\n"
                                 "    </u:GetTransportSettingsResponse>\r\n",
                                 upnp_client_convert_playmode(renderer_get_CurrentPlayMode()), "NOT_IMPLEMENTED"));
}

int upnp_avts_stop(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  return command_answer(request, "Stop", renderer_stop());
}

int upnp_avts_play(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  // The body is not read, so a speed sent with Play has no effect, in line with the fixed speed in
  // GetTransportInfo.
  return command_answer(request, "Play", renderer_play());
}

int upnp_avts_pause(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  return command_answer(request, "Pause", renderer_pause());
}

int upnp_avts_next(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  return command_answer(request, "Next", renderer_skip_next());
}

int upnp_avts_previous(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  return command_answer(request, "Previous", renderer_skip_previous());
}

int upnp_avts_seek(HTTP_request *request, const upnp_xml_node *body) noexcept {
  if (!request) return 1;
  const char *unit = upnp_xml_find_tag_value(body, "Unit");
  const char *target = upnp_xml_find_tag_value(body, "Target");
  // Both arguments are required for every unit, so no backend call is made with a default target.
  if (!unit || !target) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  int32_t mode = upnp_client_convert_seekmode2(unit);
  // Unknown units and known but unserved ones get different faults: a mode outside 0 to 9 is an
  // invalid argument, while one inside the range without a rule is refused below.
  if (mode < 0 || mode > 9) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  const seek_rule *rule = nullptr;
  // The modes in the table are distinct, so at most one row matches although the loop runs to the
  // end.
  for (const seek_rule &candidate : k_seek_rules)
    if (candidate.mode == mode) rule = &candidate;
  if (!rule) return upnp_send_error(request, UPNP_ERROR_NO_SUCH_CONTAINER);
  // The rule decides how the same Target text is read. With unit REL_COUNT, "5000000000" is parsed
  // as a 64-bit byte offset and keeps its value, REL_TIME goes through the time parser, and
  // TRACK_NR "7" becomes a skip to track 7. A track target that does not start with a number is
  // read by strtol as 0, and the backend's code then decides the answer.
  int32_t code;
  if (rule->kind == RENDERER_SEEK_BYTES)
    code = renderer_seek(RENDERER_SEEK_BYTES, upnp_ascii_to_long_long(target));
  else if (rule->kind == RENDERER_SEEK_TIME)
    code = renderer_seek(RENDERER_SEEK_TIME, static_cast<int64_t>(upnp_convert_time_to_long(target)));
  else
    code = renderer_skip_toTrack(static_cast<int32_t>(strtol(target, nullptr, 10)));
  return command_answer(request, "Seek", code);
}

int upnp_avts_setplaymode(HTTP_request *request, const upnp_xml_node *body) noexcept {
  if (!request) return 1;
  const char *name = upnp_xml_find_tag_value(body, "NewPlayMode");
  // A missing argument becomes -1, so it shares the invalid-argument fault with an unknown name,
  // and only modes 0 to 6 reach the backend.
  int32_t mode = name ? upnp_client_convert_playmode2(name) : -1;
  if (mode < 0 || mode > 6) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  return command_answer(request, "SetPlayMode", renderer_set_CurrentPlayMode(mode));
}
