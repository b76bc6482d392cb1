/*
 * Turns typed calls into SOAP actions on a media renderer, or GetProtocolInfo on a media server,
 * and turns the answers back into numbers and heap texts. Index and parameters are checked first;
 * then a stack array of arguments goes with a constant action descriptor to upnp_cp_soap_invoke,
 * or to upnp_cp_soap_invoke_outputs when single elements of the answer are wanted. The shared
 * state is the device table, which is read and changed under the section lock, and no action is
 * sent while that lock is held here. Setting a URI and starting playback are separate actions, so
 * a new object needs upnp_set_AVTransportURI before upnp_play.
 */
#include "upnp_cp_renderer_actions.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "upnp_client_util.h"
#include "upnp_cp_description.h"
#include "upnp_cp_device.h"
#include "upnp_cp_soap.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_util.h"
#include "upnp_xml.h"

namespace {

// Sink entries some renderers play without listing them.
struct model_extras {
  // Compared with strcmp against the whole modelName, so case and any suffix count: "KiSS" does
  // not match "KISS".
  const char *model;
  // Comma-separated entries without a comma at either end, because upnp_get_NonCachedProtocolInfo
  // puts exactly one between the Sink list and this text.
  const char *extras;
};

// Static storage matters here: upnp_cp_get_extra_ProtocolInfo returns these pointers after it has
// released the lock.
const char k_wav_extras[] = "http-get:*:audio/x-wav:*,http-get:*:audio/wav:*,http-get:*:audio/wave:*";
const char k_flac_wav_extras[] =
    "http-get:*:audio/x-flac:*,http-get:*:audio/x-wav:*,http-get:*:audio/wav:*,http-get:*:audio/wave:*";

const model_extras k_model_extras[] = {
    {"NP1100", k_wav_extras},
    {"AVR-3808", k_flac_wav_extras},
    {"S-32/52", k_flac_wav_extras},
    {"KiSS", "http-get:*:image/jpeg:*"},
    {"NOXON iRadio 2", k_wav_extras},
};

const char k_master[] = "Master";

// Each descriptor holds the service, its type, the action name as it goes on the wire and a flag
// word. The flag word is 0 except for GetMediaInfo and GetPositionInfo, which carry a
// UPNP_CP_BROKEN flag of their own.
const upnp_cp_soap_action k_get_protocol_info = {UPNP_CP_SERVICE_CM, UPNP_CP_SERVICE_TYPE_CM, "GetProtocolInfo", 0};
const upnp_cp_soap_action k_get_media_info = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "GetMediaInfo",
                                              UPNP_CP_BROKEN_GET_MEDIA_INFO};
const upnp_cp_soap_action k_get_transport_info = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "GetTransportInfo",
                                                  0};
const upnp_cp_soap_action k_get_position_info = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "GetPositionInfo",
                                                 UPNP_CP_BROKEN_GET_POSITION_INFO};
const upnp_cp_soap_action k_set_uri = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "SetAVTransportURI", 0};
const upnp_cp_soap_action k_set_next_uri = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "SetNextAVTransportURI",
                                            0};
const upnp_cp_soap_action k_play = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "Play", 0};
const upnp_cp_soap_action k_stop = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "Stop", 0};
const upnp_cp_soap_action k_pause = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "Pause", 0};
const upnp_cp_soap_action k_next = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "Next", 0};
const upnp_cp_soap_action k_previous = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "Previous", 0};
const upnp_cp_soap_action k_set_play_mode = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "SetPlayMode", 0};
const upnp_cp_soap_action k_seek = {UPNP_CP_SERVICE_AVT, UPNP_CP_SERVICE_TYPE_AVT, "Seek", 0};
const upnp_cp_soap_action k_get_volume = {UPNP_CP_SERVICE_RCS, UPNP_CP_SERVICE_TYPE_RCS, "GetVolume", 0};
const upnp_cp_soap_action k_get_volume_db = {UPNP_CP_SERVICE_RCS, UPNP_CP_SERVICE_TYPE_RCS, "GetVolumeDB", 0};
const upnp_cp_soap_action k_get_volume_db_range = {UPNP_CP_SERVICE_RCS, UPNP_CP_SERVICE_TYPE_RCS,
                                                   "GetVolumeDBRange", 0};
const upnp_cp_soap_action k_get_mute = {UPNP_CP_SERVICE_RCS, UPNP_CP_SERVICE_TYPE_RCS, "GetMute", 0};
const upnp_cp_soap_action k_set_mute = {UPNP_CP_SERVICE_RCS, UPNP_CP_SERVICE_TYPE_RCS, "SetMute", 0};
const upnp_cp_soap_action k_set_volume = {UPNP_CP_SERVICE_RCS, UPNP_CP_SERVICE_TYPE_RCS, "SetVolume", 0};
const upnp_cp_soap_action k_set_volume_db = {UPNP_CP_SERVICE_RCS, UPNP_CP_SERVICE_TYPE_RCS, "SetVolumeDB", 0};

// Copied as the first entry into the argument arrays below. UPnP wants the arguments of a request
// in the order of the service description, so keep InstanceID first and Channel second when adding
// an action.
const upnp_cp_soap_argument k_instance = {"InstanceID", "0", UPNP_CP_SOAP_ESCAPE_ONCE};
const upnp_cp_soap_argument k_channel = {"Channel", k_master, UPNP_CP_SOAP_ESCAPE_ONCE};

// The wrapper is stored already escaped because metadata is sent as given; only the element
// between start and end still has to be escaped at run time.
const char k_didl_start[] =
    "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite&quot; "
    "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
    "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;";
const char k_didl_end[] = "&lt;/DIDL-Lite&gt;";

bool renderer_index_ok(int32_t index) { return index >= 0 && index < UPNP_CP_MAX_RENDERERS; }

// Hands a value to an optional out-parameter, or frees it.
void hand_out(char *value, char **out) {
  // Ownership passes to the caller only when there is somewhere to put the pointer; otherwise the
  // text is freed here, so an unwanted output does not leak.
  if (out)
    *out = value;
  else
    upnp_mem_deleter{}(value);
}

// Clamps instead of truncating: "3000000000" becomes 2147483647, where a plain cast would give a
// negative number. A null text stands for a missing element and counts as 0, so callers that must
// tell the two apart test for null first.
int32_t number_of(const char *text) {
  const int64_t value = upnp_cp_soap_number(text);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// An action with InstanceID 0 alone.
int32_t instance_action(int32_t index, const upnp_cp_soap_action &action, upnp_string **answer) {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  return upnp_cp_soap_invoke(index, UPNP_CP_RENDERER, &action, &k_instance, 1, answer);
}

// A RenderingControl query of one output with InstanceID 0 and Channel
// Master; value gets a copy of the output (null when missing).
int32_t channel_query(int32_t index, const upnp_cp_soap_action &action, const char *output, char **value) {
  // The index is not checked here; the callers do that first, since some of them answer -1 and
  // others an error code.
  const upnp_cp_soap_argument arguments[] = {k_instance, k_channel};
  return upnp_cp_soap_invoke_outputs(index, UPNP_CP_RENDERER, &action, arguments, std::size(arguments), &output,
                                     value, 1);
}

// A RenderingControl change with InstanceID 0, Channel Master and one value.
int32_t channel_change(int32_t index, const upnp_cp_soap_action &action, const char *name, int32_t value) {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  // The longest value, -2147483648, takes 11 characters and the terminator, so 16 bytes hold every
  // int32_t.
  char text[16];
  snprintf(text, sizeof text, "%" PRId32, value);
  const upnp_cp_soap_argument arguments[] = {k_instance, k_channel, {name, text, UPNP_CP_SOAP_ESCAPE_ONCE}};
  return upnp_cp_soap_invoke(index, UPNP_CP_RENDERER, &action, arguments, std::size(arguments), nullptr);
}

// The renderer's address, taken from its base URL; null when none.
char *renderer_address(int32_t index) {
  char base[UPNP_CP_URL_SIZE];
  // A failure here is not an error for set_uri: without an address it sends the URI and metadata
  // unchanged.
  if (upnp_control_get_urlbase(index, base, sizeof base, UPNP_CP_RENDERER) != UPNP_CLIENT_OK) return nullptr;
  return upnp_copy_ipaddress(base);
}

// SetAVTransportURI and SetNextAVTransportURI: this host's address in the
// URI (and then in the metadata) becomes the one facing the renderer.
int32_t set_uri(int32_t index, const upnp_cp_soap_action &action, const char *uri_name, const char *metadata_name,
                const char *uri, const char *metadata) {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (!uri) return UPNP_CLIENT_INVALID_PARAMETER;
  // The casts only fit the parameter type of the adapting helper. As long as these pointers equal
  // the caller's, they are borrowed and must not be freed.
  char *sent_uri = const_cast<char *>(uri);
  char *sent_metadata = const_cast<char *>(metadata);
  // A renderer flagged as local gets the URI as it is. A zero answer also covers the case where
  // the lock could not be had, and then the address is adapted as for a remote renderer.
  if (!upnp_cp_is_local_device(index, UPNP_CP_RENDERER)) {
    char *peer = renderer_address(index);
    if (peer) {
      sent_uri = upnp_client_adapt_local_ip(sent_uri, peer, nullptr, 0);
      // The metadata is adapted only when the URI was, which shows as a changed pointer. A URI
      // that does not name this host therefore leaves the metadata untouched, even if that
      // mentions the host.
      if (sent_uri != uri && metadata) sent_metadata = upnp_client_adapt_local_ip(sent_metadata, peer, nullptr, 0);
      upnp_mem_deleter{}(peer);
    }
  }
  // The URI is plain text and is escaped for the envelope, but the metadata arrives escaped;
  // escaping it again would make the renderer see entities instead of DIDL-Lite.
  const upnp_cp_soap_argument arguments[] = {k_instance,
                                             {uri_name, sent_uri, UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {metadata_name, sent_metadata, UPNP_CP_SOAP_AS_GIVEN}};
  const int32_t rc = upnp_cp_soap_invoke(index, UPNP_CP_RENDERER, &action, arguments, std::size(arguments), nullptr);
  // A pointer that differs from the caller's is a new text owned by this function. It may be freed
  // only now, after the invocation, because the argument array points at it.
  if (sent_uri != uri) upnp_mem_deleter{}(sent_uri);
  if (sent_metadata != metadata) upnp_mem_deleter{}(sent_metadata);
  return rc;
}

}  // namespace

// ---- ConnectionManager ----

const char *upnp_cp_extra_protocol_info_of_model(const char *model) noexcept {
  if (!model) return nullptr;
  for (const model_extras &row : k_model_extras)
    if (strcmp(row.model, model) == 0) return row.extras;
  return nullptr;
}

const char *upnp_cp_get_extra_ProtocolInfo(int32_t index) noexcept {
  // The index test comes first, so a bad index neither takes the lock nor reaches the table.
  if (!renderer_index_ok(index) || !upnp_cp_lock_section()) return nullptr;
  const upnp_cp_device *device = &g_cp_renderers[index].device;
  // The model name points into the device's description tree, so it must be looked up before the
  // lock is released. A device without a description gives null, which the lookup answers with
  // null.
  const char *model =
      device->device ? upnp_xml_find_tag_value(device->device->child, "modelName") : nullptr;
  const char *extras = upnp_cp_extra_protocol_info_of_model(model);
  upnp_cp_unlock_section();
  return extras;
}

int32_t upnp_get_NonCachedProtocolInfo(int32_t index, int32_t type, char **protocol_info) noexcept {
  if (index < 0 || index >= upnp_cp_getMaxSupported(type)) return UPNP_CLIENT_INVALID_INDEX;
  if (!protocol_info) return UPNP_CLIENT_INVALID_PARAMETER;
  *protocol_info = nullptr;
  // A renderer is asked for what it can receive, a server for what it can send; the answer carries
  // both elements and only this one is copied out.
  const char *output = type == UPNP_CP_RENDERER ? "Sink" : "Source";
  char *list = nullptr;
  // GetProtocolInfo has no input arguments, hence the null array with count 0 instead of
  // k_instance.
  const int32_t rc =
      upnp_cp_soap_invoke_outputs(index, type, &k_get_protocol_info, nullptr, 0, &output, &list, 1);
  if (rc != UPNP_CLIENT_OK) return rc;
  // The action can succeed without the element being present; this is reported as a bad response
  // so that a caller with code 0 always has a list.
  if (!list) return UPNP_CLIENT_BAD_RESPONSE;
  const char *extras = type == UPNP_CP_RENDERER ? upnp_cp_get_extra_ProtocolInfo(index) : nullptr;
  if (extras) {
    // For example, a list "A,B" and extras "C" give "A,B,C". The result is copied into a plain
    // heap text because callers free it with the ordinary deleter and not with upnp_string_free.
    upnp_string *joined = upnp_string_sprintf(nullptr, "%s,%s", list, extras);
    char *copy = joined ? upnp_strdup_impl(joined->data) : nullptr;
    upnp_string_free(joined);
    // Without memory for the joined text the Sink list alone is kept.
    if (copy) {
      upnp_mem_deleter{}(list);
      list = copy;
    }
  }
  *protocol_info = list;
  return UPNP_CLIENT_OK;
}

int32_t upnp_get_ProtocolInfo(int32_t index, int32_t type, char **protocol_info) noexcept {
  if (!protocol_info) return UPNP_CLIENT_INVALID_PARAMETER;
  *protocol_info = nullptr;
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  // Checked under the lock and before the record is used, so that a cached list is not handed out
  // for a slot that is no longer valid.
  if (!upnp_cp_isValidIndex(index, type)) {
    upnp_cp_unlock_section();
    return UPNP_CLIENT_INVALID_INDEX;
  }
  upnp_cp_device *device = upnp_cp_get_device(index, type);
  // The caller gets a copy, since the cached text may be freed and replaced as soon as the lock is
  // released.
  if (device->protocol_info) {
    *protocol_info = upnp_strdup_impl(device->protocol_info);
    upnp_cp_unlock_section();
    return *protocol_info ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // The fetch is a network exchange and takes the lock itself for the model extras, so the lock is
  // given up first. Two threads may then both fetch; the later one replaces the cached text.
  upnp_cp_unlock_section();
  char *list = nullptr;
  const int32_t rc = upnp_get_NonCachedProtocolInfo(index, type, &list);
  if (rc != UPNP_CLIENT_OK) return rc;
  // Storing in the cache is optional: if the lock or the memory for the copy is missing, the
  // caller still gets the fetched list and code 0.
  if (upnp_cp_lock_section()) {
    // The slot may have been released while the list was fetched.
    if (device->state != UPNP_CP_STATE_FREE) {
      // The cache needs its own copy, because the fetched list goes to the caller. The old text is
      // freed only once the copy exists, so a failed copy leaves the cache as it was.
      char *copy = upnp_strdup_impl(list);
      if (copy) {
        upnp_mem_deleter{}(device->protocol_info);
        device->protocol_info = copy;
      }
    }
    upnp_cp_unlock_section();
  }
  *protocol_info = list;
  return UPNP_CLIENT_OK;
}

int32_t upnp_cp_device_supports_types(int32_t index, int32_t type, const char *patterns, int32_t all) noexcept {
  // Null or blank patterns ask for nothing, so the answer is 1 without contacting the device, even
  // for a bad index.
  if (!patterns || !*upnp_skip_white_space(patterns)) return 1;
  char *list = nullptr;
  if (upnp_get_ProtocolInfo(index, type, &list) != UPNP_CLIENT_OK || !list) return 0;
  const int32_t supported = upnp_cp_supports_types(list, patterns, all);
  upnp_mem_deleter{}(list);
  return supported;
}

// ---- AVTransport: state queries ----

int32_t upnp_get_MediaInfo(int32_t index, int32_t *NrTracks, char **MediaDuration, char **CurrentURI,
                           char **CurrentURIMetaData, char **NextURI, char **NextURIMetaData, char **PlayMedium,
                           char **RecordMedium, char **WriteStatus) noexcept {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  // The order must follow the names below from their second entry on, since the two arrays are
  // matched by position alone.
  char **texts[] = {MediaDuration, CurrentURI, CurrentURIMetaData, NextURI, NextURIMetaData,
                    PlayMedium,    RecordMedium, WriteStatus};
  for (char **out : texts)
    if (out) *out = nullptr;
  if (NrTracks) *NrTracks = 0;
  const char *const names[] = {"NrTracks",        "MediaDuration", "CurrentURI",   "CurrentURIMetaData", "NextURI",
                               "NextURIMetaData", "PlayMedium",    "RecordMedium", "WriteStatus"};
  // Left uninitialised: the invocation fills it, and on an error code the function returns without
  // reading or freeing the entries.
  char *values[std::size(names)];
  const int32_t rc = upnp_cp_soap_invoke_outputs(index, UPNP_CP_RENDERER, &k_get_media_info, &k_instance, 1, names,
                                                 values, std::size(names));
  if (rc != UPNP_CLIENT_OK) return rc;
  if (NrTracks) *NrTracks = number_of(values[0]);
  upnp_mem_deleter{}(values[0]);
  // NrTracks takes values[0], so text i is found at i + 1: MediaDuration, text 0, comes from
  // values[1].
  for (size_t i = 0; i < std::size(texts); ++i) hand_out(values[i + 1], texts[i]);
  return UPNP_CLIENT_OK;
}

int32_t upnp_get_TransportInfo_xml(int32_t index, upnp_string **answer) noexcept {
  // Tested here as well as in instance_action, so that a call with both a bad index and no
  // out-parameter gets the index error.
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (!answer) return UPNP_CLIENT_INVALID_PARAMETER;
  return instance_action(index, k_get_transport_info, answer);
}

int32_t upnp_get_PositionInfo_xml(int32_t index, upnp_string **answer) noexcept {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (!answer) return UPNP_CLIENT_INVALID_PARAMETER;
  return instance_action(index, k_get_position_info, answer);
}

int32_t upnp_get_TransportInfo(int32_t index, char **CurrentTransportState, char **CurrentTransportStatus,
                               char **CurrentSpeed) noexcept {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  char **texts[] = {CurrentTransportState, CurrentTransportStatus, CurrentSpeed};
  for (char **out : texts)
    if (out) *out = nullptr;
  const char *const names[] = {"CurrentTransportState", "CurrentTransportStatus", "CurrentSpeed"};
  char *values[std::size(names)];
  const int32_t rc = upnp_cp_soap_invoke_outputs(index, UPNP_CP_RENDERER, &k_get_transport_info, &k_instance, 1,
                                                 names, values, std::size(names));
  if (rc != UPNP_CLIENT_OK) return rc;
  for (size_t i = 0; i < std::size(texts); ++i) hand_out(values[i], texts[i]);
  return UPNP_CLIENT_OK;
}

int32_t upnp_get_PositionInfo(int32_t index, int32_t *Track, char **TrackDuration, char **TrackMetaData,
                              char **TrackURI, char **RelTime, char **AbsTime, int32_t *RelCount,
                              int32_t *AbsCount) noexcept {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  char **texts[] = {TrackDuration, TrackMetaData, TrackURI, RelTime, AbsTime};
  int32_t *numbers[] = {Track, RelCount, AbsCount};
  for (char **out : texts)
    if (out) *out = nullptr;
  for (int32_t *out : numbers)
    if (out) *out = 0;
  // The five texts come first and the three numbers after them, each group in the order of its
  // array above; the loops below depend on this.
  const char *const names[] = {"TrackDuration", "TrackMetaData", "TrackURI", "RelTime",
                               "AbsTime",       "Track",         "RelCount", "AbsCount"};
  char *values[std::size(names)];
  const int32_t rc = upnp_cp_soap_invoke_outputs(index, UPNP_CP_RENDERER, &k_get_position_info, &k_instance, 1,
                                                 names, values, std::size(names));
  if (rc != UPNP_CLIENT_OK) return rc;
  for (size_t i = 0; i < std::size(texts); ++i) hand_out(values[i], texts[i]);
  for (size_t i = 0; i < std::size(numbers); ++i) {
    // The numbers start behind the texts: with five texts, Track is values[5], RelCount values[6]
    // and AbsCount values[7]. The text is freed whether or not its number was wanted.
    char *text = values[std::size(texts) + i];
    if (numbers[i]) *numbers[i] = number_of(text);
    upnp_mem_deleter{}(text);
  }
  return UPNP_CLIENT_OK;
}

char *upnp_gettransportinfo(int32_t index) noexcept {
  char *state = nullptr;
  if (upnp_get_TransportInfo(index, &state, nullptr, nullptr) != UPNP_CLIENT_OK) {
    upnp_mem_deleter{}(state);
    return nullptr;
  }
  return state;
}

int32_t upnp_gettransportstate(int32_t index) noexcept {
  char *state = upnp_gettransportinfo(index);
  // Covers both a failed action and a successful answer without the element.
  if (!state) return -1;
  const int32_t code = upnp_client_convert_transport_state2(state);
  upnp_mem_deleter{}(state);
  return code;
}

// ---- AVTransport: changes ----

int32_t upnp_set_AVTransportURI(int32_t index, const char *uri, const char *metadata) noexcept {
  return set_uri(index, k_set_uri, "CurrentURI", "CurrentURIMetaData", uri, metadata);
}

int32_t upnp_set_NextAVTransportURI(int32_t index, const char *uri, const char *metadata) noexcept {
  return set_uri(index, k_set_next_uri, "NextURI", "NextURIMetaData", uri, metadata);
}

int32_t upnp_play(int32_t index) noexcept {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  // Play needs a Speed argument; "1" is normal speed.
  const upnp_cp_soap_argument arguments[] = {k_instance, {"Speed", "1", UPNP_CP_SOAP_ESCAPE_ONCE}};
  return upnp_cp_soap_invoke(index, UPNP_CP_RENDERER, &k_play, arguments, std::size(arguments), nullptr);
}

int32_t upnp_stop(int32_t index) noexcept { return instance_action(index, k_stop, nullptr); }
int32_t upnp_pause(int32_t index) noexcept { return instance_action(index, k_pause, nullptr); }
int32_t upnp_next(int32_t index) noexcept { return instance_action(index, k_next, nullptr); }
int32_t upnp_previous(int32_t index) noexcept { return instance_action(index, k_previous, nullptr); }

int32_t upnp_set_PlayMode(int32_t index, int32_t mode) noexcept {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  // The range is checked before the mode is turned into its name, so a number without a name is
  // never sent.
  if (mode < 0 || mode > UPNP_CP_MAX_PLAY_MODE) return UPNP_CLIENT_INVALID_PARAMETER;
  const upnp_cp_soap_argument arguments[] = {
      k_instance, {"NewPlayMode", upnp_client_convert_playmode(mode), UPNP_CP_SOAP_ESCAPE_ONCE}};
  return upnp_cp_soap_invoke(index, UPNP_CP_RENDERER, &k_set_play_mode, arguments, std::size(arguments), nullptr);
}

int32_t upnp_control_seek(int32_t index, int32_t mode, const char *target) noexcept {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (mode < 0 || mode > UPNP_CP_MAX_SEEK_MODE || !target || !*target) return UPNP_CLIENT_INVALID_PARAMETER;
  const upnp_cp_soap_argument arguments[] = {k_instance,
                                             {"Unit", upnp_client_convert_seekmode(mode), UPNP_CP_SOAP_ESCAPE_ONCE},
                                             {"Target", target, UPNP_CP_SOAP_ESCAPE_ONCE}};
  return upnp_cp_soap_invoke(index, UPNP_CP_RENDERER, &k_seek, arguments, std::size(arguments), nullptr);
}

// Works in whole seconds: 3725900 ms are 3725 s, which gives 1 h, 2 min and 5 s, written
// "01:02:05". The hours are not reduced modulo 24.
bool upnp_cp_format_seek_time(uint32_t milliseconds, char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return false;
  const uint32_t seconds = milliseconds / 1000u;
  const int n = snprintf(buffer, size, "%02" PRIu32 ":%02" PRIu32 ":%02" PRIu32, seconds / 3600u,
                         (seconds / 60u) % 60u, seconds % 60u);
  // snprintf returns the length without the terminator, so equality with size already means that
  // the text was cut. "01:02:05" needs a buffer of at least 9 bytes.
  return n > 0 && static_cast<size_t>(n) < size;
}

int32_t upnp_control_seek_time(int32_t index, int32_t absolute, uint32_t milliseconds) noexcept {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  // The largest input, 4294967295 ms, gives "1193:02:47", well within 32 bytes.
  char target[32];
  if (!upnp_cp_format_seek_time(milliseconds, target, sizeof target)) return UPNP_CLIENT_OUT_OF_MEMORY;
  // These are seek mode numbers that upnp_control_seek turns into the Unit name: 2 is ABS_TIME and
  // 4 is REL_TIME. The time is unsigned, so a relative seek made here can only go forward.
  return upnp_control_seek(index, absolute ? 2 : 4, target);
}

int32_t upnp_control_seek_count(int32_t index, int32_t absolute, int64_t count) noexcept {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  // The longest int64_t, with its sign, has 20 characters, so the target cannot be cut.
  char target[32];
  snprintf(target, sizeof target, "%" PRId64, count);
  // Mode 1 is ABS_COUNT and 3 is REL_COUNT; a negative count keeps its sign in the target.
  return upnp_control_seek(index, absolute ? 1 : 3, target);
}

// ---- RenderingControl ----

int32_t upnp_getvolume(int32_t index) noexcept {
  if (!renderer_index_ok(index)) return -1;
  char *value = nullptr;
  const int32_t rc = channel_query(index, k_get_volume, "CurrentVolume", &value);
  // The null test keeps a missing element apart from a real volume of 0, which number_of would
  // return for both.
  const int32_t volume = rc == UPNP_CLIENT_OK && value ? number_of(value) : -1;
  upnp_mem_deleter{}(value);
  return volume;
}

int32_t upnp_getvolumedb(int32_t index, int32_t *value) noexcept {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (!value) return UPNP_CLIENT_INVALID_PARAMETER;
  char *text = nullptr;
  int32_t rc = channel_query(index, k_get_volume_db, "CurrentVolume", &text);
  // An answer without the element becomes an error before the conversion, so *value is written
  // only from a text that was really received.
  if (rc == UPNP_CLIENT_OK && !text) rc = UPNP_CLIENT_BAD_RESPONSE;
  if (rc == UPNP_CLIENT_OK) *value = number_of(text);
  upnp_mem_deleter{}(text);
  return rc;
}

int32_t upnp_getvolumedb_range(int32_t index, int32_t *minimum, int32_t *maximum) noexcept {
  if (!renderer_index_ok(index)) return UPNP_CLIENT_INVALID_INDEX;
  if (!minimum || !maximum) return UPNP_CLIENT_INVALID_PARAMETER;
  const upnp_cp_soap_argument arguments[] = {k_instance, k_channel};
  const char *const names[] = {"MinValue", "MaxValue"};
  char *values[2];
  int32_t rc = upnp_cp_soap_invoke_outputs(index, UPNP_CP_RENDERER, &k_get_volume_db_range, arguments,
                                           std::size(arguments), names, values, 2);
  // Both ends are required before either is stored, so the caller never sees a new minimum beside
  // an old maximum.
  if (rc == UPNP_CLIENT_OK && (!values[0] || !values[1])) rc = UPNP_CLIENT_BAD_RESPONSE;
  if (rc == UPNP_CLIENT_OK) {
    *minimum = number_of(values[0]);
    *maximum = number_of(values[1]);
  }
  // Runs on every path, also when only one of the two values arrived, so that one is not leaked.
  upnp_cp_soap_free_values(values, 2);
  return rc;
}

int32_t upnp_cp_read_mute(const char *text) noexcept {
  if (!text) return -1;
  struct word {
    const char *text;
    int32_t value;
  };
  // Renderers may write the boolean as a word or as a number. The whole text must match, in any
  // case: "TRUE" gives 1, while "1" matches no row and is read as a number below.
  static const word k_words[] = {{"true", 1}, {"false", 0}, {"yes", 1}, {"no", 0}};
  for (const word &w : k_words)
    if (strcasecmp(text, w.text) == 0) return w.value;
  return number_of(text);
}

int32_t upnp_getmute(int32_t index) noexcept {
  if (!renderer_index_ok(index)) return -1;
  char *value = nullptr;
  const int32_t rc = channel_query(index, k_get_mute, "CurrentMute", &value);
  // A missing element leaves value null, which upnp_cp_read_mute turns into -1, so no separate
  // test is needed.
  const int32_t mute = rc == UPNP_CLIENT_OK ? upnp_cp_read_mute(value) : -1;
  upnp_mem_deleter{}(value);
  return mute;
}

int32_t upnp_set_Mute(int32_t index, int32_t mute) noexcept {
  // Any non-zero value is reduced to 1 because DesiredMute is a boolean on the wire.
  return channel_change(index, k_set_mute, "DesiredMute", mute ? 1 : 0);
}

int32_t upnp_set_Volume(int32_t index, int32_t volume) noexcept {
  return channel_change(index, k_set_volume, "DesiredVolume", volume);
}

int32_t upnp_set_VolumeDB(int32_t index, int32_t value) noexcept {
  return channel_change(index, k_set_volume_db, "DesiredVolume", value);
}

// ---- Metadata and locality ----

upnp_string *upnp_control_create_AVTransportURIMetaData(const upnp_xml_node *node) noexcept {
  if (!node) return nullptr;
  upnp_string *element = upnp_xml_tree_to_compliant_string(node, false, true);
  // A text without any '<' holds no element, so it is dropped here instead of being sent as an
  // empty DIDL-Lite wrapper.
  if (!element || !element->data || !strchr(element->data, '<')) {
    upnp_string_free(element);
    return nullptr;
  }
  // Escaped exactly once, to match the stored wrapper: "<item>" becomes "&lt;item&gt;". The result
  // can go straight to upnp_set_AVTransportURI, which does not escape metadata again.
  char *escaped = upnp_xml_escape_cond(element->data, false);
  upnp_string_free(element);
  if (!escaped) return nullptr;
  upnp_string *out = upnp_string_sprintf(nullptr, "%s%s%s", k_didl_start, escaped, k_didl_end);
  upnp_mem_deleter{}(escaped);
  return out;
}

int32_t upnp_cp_is_local_device(int32_t index, int32_t type) noexcept {
  // The bound depends on the device type. The lock is taken last in the condition, so an early
  // return for a bad index has nothing to release.
  if (index < 0 || index >= upnp_cp_getMaxSupported(type) || !upnp_cp_lock_section()) return 0;
  // The flag is copied while the lock is held, so the record is not touched after the release.
  const int32_t local = upnp_cp_get_device(index, type)->is_local ? 1 : 0;
  upnp_cp_unlock_section();
  return local;
}
