// The published renderer's AVTransport actions.

#include "upnp_renderer_avt.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_response.h"
#include "http_server.h"
#include "upnp_client_util.h"
#include "upnp_date.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_renderer_backend.h"
#include "upnp_renderer_lastchange.h"
#include "upnp_server.h"
#include "upnp_string.h"
#include "upnp_xml.h"

// Answers the AVTransport actions of control points. A handler takes its arguments from the parsed
// body, calls the renderer backend and ends either in a SOAP fault or in
// upnp_renderer_send_response, which puts the envelope around the element. Plain commands get
// there through command_answer, responses with values through send_owned. A URI from a request
// passes upnp_renderer_check_uri before the backend sees it, and is then set in two ordered steps,
// the URI first and its metadata second.
uint32_t g_a_arg_type_InstanceID = 0;

namespace {

// Atomic because the switch is stored by the thread that starts the renderer and loaded by
// handlers on connection threads. It begins at 0, so SetAVTransportURI queues no entries until a
// caller turns them on.
std::atomic<int32_t> g_report_changes{0};

const char k_envelope_head[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n";
const char k_envelope_tail[] = "</s:Body>\r\n</s:Envelope>";
constexpr uint32_t k_response_capacity = 2048;

// Owns one text of the accounting allocator.
struct owned_text {
  // Null is a valid content: it means that the text could not be made or read, and the handlers
  // test this member before they format a response with it.
  char *text = nullptr;
  owned_text() = default;
  explicit owned_text(char *t) : text(t) {}
  ~owned_text() { if (text) upnp_free_impl(text); }
  // Copies are ruled out because two owners would free the same text twice.
  owned_text(const owned_text &) = delete;
  owned_text &operator=(const owned_text &) = delete;
};

// Sends a formatted element; the element is the handler's own text, freed
// here on every path.
int send_owned(HTTP_request *request, char *element) {
  // A null element stands for a failed allocation. Handlers can therefore pass the result of
  // upnp_string_format without a test, or pass nullptr themselves when one of their texts is
  // missing.
  if (!element) {
    upnp_log_err_impl(LOG_HTTP, "AVTransport: out of memory building the response");
    return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  }
  int result = upnp_renderer_send_response(request, element);
  if (element) upnp_free_impl(element);
  return result;
}

// Binds the service type, so a handler names just its action: "Stop" gives the element
// u:StopResponse.
int send_empty(HTTP_request *request, const char *action) {
  return upnp_renderer_send_empty_response(request, action, RENDERER_AVT_SERVICE_TYPE);
}

void time_text(int32_t milliseconds, char out[UPNP_FORMAT_TIME_SIZE]) {
  // A negative reading is written as zero time. The array parameter is a plain pointer to the
  // compiler, so it is up to the caller to bring UPNP_FORMAT_TIME_SIZE characters.
  upnp_format_time(milliseconds < 0 ? 0 : milliseconds, out);
}

// A command's answer: its empty response, or the fault of its code (200
// counts as success as well).
int command_answer(HTTP_request *request, const char *action, int32_t code) {
  // Codes of 0 and below are successes, the same rule the URI handlers apply with their tests for
  // code > 0. So 0 and 200 give the empty response, while 701 is sent as fault 701.
  if (code > 0 && code != 200) return upnp_send_error(request, code);
  return send_empty(request, action);
}

// The value of an argument that is present: an empty element gives "", a
// missing one null. Control points often send an empty metadata argument,
// and the renderer still has to learn the URI that comes with it.
const char *present_argument(const upnp_xml_node *body, const char *name) {
  // The caller tells a missing argument from an empty one by the pointer alone. The result is part
  // of the body's tree or a literal, so it is not freed and must not outlive the body.
  const upnp_xml_node *node = upnp_xml_find_tag(body, name);
  return node ? (node->value ? node->value : "") : nullptr;
}

// The seek modes the renderer serves, and how Target is read for each.
// The renderer holds one track, so a track number is no place to seek to:
// TRACK_NR is answered as every other mode it does not take.
struct seek_rule {
  int32_t mode;  // upnp_seek_mode code
  char kind;     // RENDERER_SEEK_BYTES or RENDERER_SEEK_TIME
};
// A mode without a row here is answered as not supported by upnp_avts_seek. A new row needs a kind
// that renderer_seek knows as well, and a new kind needs its own branch in upnp_avts_seek, which
// reads the target of whatever is not RENDERER_SEEK_BYTES as a time.
const seek_rule k_seek_rules[] = {
    {3, RENDERER_SEEK_BYTES},  // REL_COUNT
    {4, RENDERER_SEEK_TIME},   // REL_TIME
};

}  // namespace

// ---- Shared response text ----

upnp_string *upnp_renderer_soap_envelope(const char *element) noexcept {
  // The pointer returned by one step is the input of the next. Once a step gives null the later
  // ones are skipped, so the caller's single null test covers the three of them.
  upnp_string *text = upnp_string_create(k_envelope_head, k_response_capacity);
  if (text) text = upnp_string_concat(text, element ? element : "");
  if (text) text = upnp_string_concat(text, k_envelope_tail);
  return text;
}

int upnp_renderer_send_response(HTTP_request *request, const char *element) noexcept {
  if (!request) return 1;
  upnp_string *text = upnp_renderer_soap_envelope(element);
  if (!text) {
    upnp_log_err_impl(LOG_HTTP, "renderer: out of memory building the response");
    return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  }
  request->content_type = HTTP_CONTENT_TYPE_XML;
  // HTTP_send is given no length of its own; it travels in the request and has to be set before
  // the call. It counts the envelope together with the element.
  request->length = text->length;
  int result = HTTP_send(request, text->data);
  // The text is freed after the send because HTTP_send works on its data.
  upnp_string_free(text);
  return result;
}

int upnp_renderer_send_empty_response(HTTP_request *request, const char *action, const char *service_type) noexcept {
  // Both names go into the XML unescaped, so they have to be free of markup characters; the calls
  // in this file pass literals.
  return send_owned(request,
                    upnp_string_format("<u:%sResponse xmlns:u=\"%s\" />\r\n", action, service_type));
}

char *upnp_renderer_escape_for_peer(const HTTP_request *request, const char *value) noexcept {
  // Escaping comes first and the change of addresses second, so the second step works on the text
  // in the form it is sent. Null becomes an empty text here, which leaves null as the sign of a
  // failed allocation.
  char *escaped = upnp_xml_escape_cond(value ? value : "", false);
  // The escaped text is returned as it is when there is no peer address to adapt to, and when the
  // peer runs on this machine, where the local addresses already work.
  if (!escaped || !request || !request->peer_IP[0] || is_local_ip(request->peer_IP)) return escaped;
  char *local = upnp_get_used_local_ip(request->base_URL);
  // Without a known local address there is nothing to put in place of the others, so the text goes
  // out unadapted.
  if (!local) return escaped;
  char *adapted = upnp_client_adapt_local_ip(escaped, request->peer_IP, local, 1);
  if (local) upnp_free_impl(local);
  return adapted;
}

// ---- Arguments ----

bool upnp_renderer_read_integer(const char *text, int64_t *value) noexcept {
  if (!text || !value) return false;
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  // The sign is remembered and applied at the end, while the digits are gathered as a positive
  // number. The text " -42 " gives -42; "+", "4 2" and "12a" are refused.
  const bool negative = *p == '-';
  // One sign is skipped at most. In "--5" the second minus is no digit, so the digit count stays 0
  // and the text is refused.
  if (*p == '-' || *p == '+') ++p;
  int64_t number = 0;
  int digits = 0;
  // 18 digits stay inside the 64-bit range whatever they are.
  for (; *p >= '0' && *p <= '9'; ++p) {
    // The limit is on digits and not on the value, so leading zeros use it up too: nineteen zeros
    // are refused. The largest number that passes is 999999999999999999, which leaves the
    // multiplication and the negation below without overflow.
    if (++digits > 18) return false;
    number = number * 10 + (*p - '0');
  }
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  // No digits covers empty and blank texts and a lone sign; a character left over covers
  // everything that follows the number. The caller's value is written after this test, which is
  // why failures leave it untouched.
  if (digits == 0 || *p) return false;
  *value = negative ? -number : number;
  return true;
}

namespace {

// Whether a requester at peer_IP is this machine.
bool from_this_machine(const char *peer_IP) {
  if (!peer_IP || !*peer_IP) return true;
  // The prefix covers the whole 127 loopback block, whichever of its addresses the requester used.
  return strncmp(peer_IP, "127.", 4) == 0 || is_local_ip(peer_IP);
}

// The host of an http or https URL (brackets of an IPv6 literal kept);
// false for any other scheme, user information or an empty host.
bool url_host(const char *uri, std::string *host) {
  size_t skip = 0;
  // Schemes are compared without regard to case, as URL rules have it. The skip is the length of
  // the matched prefix, so the rest begins with the authority.
  if (strncasecmp(uri, "http://", 7) == 0)
    skip = 7;
  else if (strncasecmp(uri, "https://", 8) == 0)
    skip = 8;
  else
    return false;
  const std::string rest = uri + skip;
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  // An IPv6 literal contains colons, so it is cut at its bracket. If the closing bracket is
  // missing, find gives npos, npos + 1 wraps to 0, and the empty host is refused at the end.
  if (authority[0] == '[') {
    *host = authority.substr(0, authority.find(']') + 1);
  } else {
    *host = authority.substr(0, authority.find(':'));
  }
  // Blanks, control characters and bytes outside ASCII are refused. The cast matters where char is
  // signed, because bytes from 0x80 on would be negative there. The host has been written by now,
  // so a caller must not use it after a false result.
  for (char c : *host)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  return !host->empty();
}

// Whether every address host names (it is looked up when it is a name) is
// one of the network outside this machine.
bool names_outside(const std::string &host) {
  // An IPv6 literal may name this machine in many spellings; the player is
  // reached over IPv4 only.
  if (host[0] == '[') return false;
  addrinfo hints{};
  // Asking for IPv4 alone makes each result a sockaddr_in, which the cast in the loop relies on.
  hints.ai_family = AF_INET;
  // One socket type keeps the same address from being listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  // A host that cannot be resolved is refused. Numeric hosts pass through the same call, so
  // shortened spellings are judged by the address they stand for. A name lookup may block, and it
  // does so on the thread of the request.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  bool outside = true;
  for (const addrinfo *a = found; a; a = a->ai_next) {
    uint8_t bytes[4];
    // The address is stored in network byte order, so the first byte is the first number of the
    // dotted form whatever the machine's own order is.
    memcpy(bytes, &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr, sizeof bytes);
    // One address that is not outside refuses the host, whatever the others are: the player may
    // connect to whichever it likes of the addresses a name has.
    if (!upnp_is_outside_address(bytes)) outside = false;
  }
  freeaddrinfo(found);
  return outside;
}

}  // namespace

int32_t upnp_renderer_check_uri(const char *uri, const char *peer_IP) noexcept {
  if (!uri) return UPNP_ERROR_ILLEGAL_MIME_TYPE;
  // An empty URI takes the media out; anyone may.
  if (!*uri) return 0;
  std::string host;
  // The form of the URL is tested before the requester, so a file path or another scheme is
  // refused for programs on this machine too.
  if (!url_host(uri, &host)) return UPNP_ERROR_ILLEGAL_MIME_TYPE;
  // A local requester is answered here, without a lookup of the host.
  if (from_this_machine(peer_IP)) return 0;
  return names_outside(host) ? 0 : UPNP_ERROR_ILLEGAL_MIME_TYPE;
}

void upnp_avts_enable_stack_events(int32_t flag) noexcept { g_report_changes.store(flag); }

// ---- Actions ----

int upnp_avts_set_avtransporturi(HTTP_request *request, const upnp_xml_node *body) noexcept {
  if (!request) return 1;
  const char *uri = present_argument(body, "CurrentURI");
  const char *metadata = present_argument(body, "CurrentURIMetaData");
  if (!uri) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  // Checked before the backend is called, so a refused URI leaves the one kept there in place.
  int32_t code = upnp_renderer_check_uri(uri, request->peer_IP);
  if (code > 0) {
    upnp_log_problem_impl(LOG_HTTP, "SetAVTransportURI from %s refused: not a URL to fetch for it", request->peer_IP);
    return upnp_send_error(request, code);
  }
  code = renderer_set_AVTransportURI(uri);
  // The backend holds a single track, so the two CurrentTrack setters just answer 0. The calls
  // form a chain that stops at the first code above 0, and that code becomes the fault.
  if (code <= 0) code = renderer_set_CurrentTrackURI(uri);
  // The URI reaches the renderer together with its metadata; a URI sent
  // without any is a track the renderer knows nothing more of.
  if (code <= 0) {
    code = renderer_set_AVTransportURIMetaData(metadata ? metadata : "");
    if (code <= 0) code = renderer_set_CurrentTrackMetaData(metadata ? metadata : "");
  }
  if (code > 0) return upnp_send_error(request, code);
  // The control point gets its answer before the change entries are queued. Whether the send
  // worked has no influence on them.
  int result = send_empty(request, "SetAVTransportURI");
  if (g_report_changes.load()) {
    upnp_event_avtransport_change();
    upnp_event_current_track_change();
  }
  return result;
}

int upnp_avts_set_nextavtransporturi(HTTP_request *request, const upnp_xml_node *body) noexcept {
  if (!request) return 1;
  const char *uri = present_argument(body, "NextURI");
  const char *metadata = present_argument(body, "NextURIMetaData");
  if (!uri) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  int32_t code = upnp_renderer_check_uri(uri, request->peer_IP);
  if (code > 0) {
    upnp_log_problem_impl(LOG_HTTP, "SetNextAVTransportURI from %s refused: not a URL to fetch for it",
                          request->peer_IP);
    return upnp_send_error(request, code);
  }
  code = renderer_set_NextAVTransportURI(uri);
  // The URI was kept by the call above; this step makes the backend read it back and hand both to
  // the renderer.
  if (code <= 0 && metadata) code = renderer_set_NextAVTransportURIMetaData(metadata);
  if (code > 0) return upnp_send_error(request, code);
  return send_empty(request, "SetNextAVTransportURI");
}

int upnp_avts_get_mediainfo(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  // The getters give new texts, and the owners free them on whichever return is taken.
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
  // A text the renderer could not give is no failure here, since the escaping turned it into an
  // empty one and the element stays empty. Null at this point means that memory ran out.
  if (!uri_text.text || !metadata_text.text || !next_uri_text.text || !next_metadata_text.text)
    return send_owned(request, nullptr);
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
  const char *state = upnp_client_convert_transport_state(renderer_get_CurrentTransportState());
  owned_text status(renderer_get_CurrentTransportStatus());
  // A status that cannot be read comes back as the text RENDERER_STATUS_ERROR, so null means that
  // even this copy could not be made.
  if (!status.text) return send_owned(request, nullptr);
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
  char duration[UPNP_FORMAT_TIME_SIZE];
  char relative[UPNP_FORMAT_TIME_SIZE];
  char absolute[UPNP_FORMAT_TIME_SIZE];
  time_text(renderer_get_CurrentTrackDuration(), duration);
  owned_text metadata(renderer_get_CurrentTrackMetaData());
  owned_text uri(renderer_get_CurrentTrackURI());
  owned_text metadata_text(upnp_renderer_escape_for_peer(request, metadata.text));
  owned_text uri_text(upnp_renderer_escape_for_peer(request, uri.text));
  time_text(renderer_get_RelativeTimePosition(), relative);
  // The backend reads the same position for both times, once per call, so they can differ a little
  // while a track plays.
  time_text(renderer_get_AbsoluteTimePosition(), absolute);
  if (!metadata_text.text || !uri_text.text) return send_owned(request, nullptr);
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
  // The element is a literal, so it bypasses send_owned, which would free it.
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
  return send_owned(request, upnp_string_format(
                                 "    <u:GetTransportSettingsResponse xmlns:u=\"" RENDERER_AVT_SERVICE_TYPE "\">\r\n"
                                 "      <PlayMode>%s</PlayMode>\r\n"
                                 "      <RecQualityMode>%s</RecQualityMode>\r\n"
                                 "    </u:GetTransportSettingsResponse>\r\n",
                                 upnp_client_convert_playmode(renderer_get_CurrentPlayMode()), "NOT_IMPLEMENTED"));
}

int upnp_avts_stop(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  // The command runs while the arguments are evaluated, so it has succeeded or failed before the
  // answer is sent. Play, Pause, Next and Previous work the same way.
  return command_answer(request, "Stop", renderer_stop());
}

int upnp_avts_play(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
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
  if (!unit || !target) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  int32_t mode = upnp_client_convert_seekmode2(unit);
  // A Unit outside the converter's codes 0 to 9 is a wrong argument. One with a valid code but no
  // row in k_seek_rules gets the other fault below, which tells the control point to try another
  // mode.
  if (mode < 0 || mode > 9) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  const seek_rule *rule = nullptr;
  for (const seek_rule &candidate : k_seek_rules)
    if (candidate.mode == mode) rule = &candidate;
  if (!rule) return upnp_send_error(request, UPNP_ERROR_SEEK_MODE_NOT_SUPPORTED);
  int32_t code;
  // Target is a plain number for a byte seek and a time text such as 0:01:30 for a time seek.
  // Negative results are left to renderer_seek, which refuses them.
  if (rule->kind == RENDERER_SEEK_BYTES)
    code = renderer_seek(RENDERER_SEEK_BYTES, upnp_ascii_to_long_long(target));
  else
    code = renderer_seek(RENDERER_SEEK_TIME, static_cast<int64_t>(upnp_convert_time_to_long(target)));
  return command_answer(request, "Seek", code);
}

int upnp_avts_setplaymode(HTTP_request *request, const upnp_xml_node *body) noexcept {
  if (!request) return 1;
  const char *name = upnp_xml_find_tag_value(body, "NewPlayMode");
  // A missing argument becomes -1 and shares the range test with unknown names.
  int32_t mode = name ? upnp_client_convert_playmode2(name) : -1;
  if (mode < 0 || mode > 6) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  // Modes 1 to 6 pass the range test but are refused by the backend, which takes mode 0 alone.
  return command_answer(request, "SetPlayMode", renderer_set_CurrentPlayMode(mode));
}
