// The LastChange entries of the published renderer's services.

#include "upnp_renderer_lastchange.h"

#include <iterator>

#include "upnp_client_util.h"
#include "upnp_date.h"
#include "upnp_mem.h"
#include "upnp_renderer_avt.h"
#include "upnp_renderer_backend.h"
#include "upnp_renderer_eventing.h"
#include "upnp_renderer_rcs.h"
#include "upnp_string.h"

using upnp_renderer::upnp_eventing_add_renderer_event;
using upnp_renderer::upnp_eventing_add_to_lastchange_entry;
using upnp_renderer::upnp_eventing_create_lastchange_entry;
using upnp_renderer::upnp_eventing_create_lastchange_int_entry;

namespace {

// One AVTransport value as its entry shows it: an owned text (null shows
// as empty), or no entry at all.
struct avt_value {
  char *text = nullptr;
  bool skip = false;
};

// Takes over the text: append_avt frees it with upnp_free_impl, so only a heap block of that
// allocator or null may be passed.
avt_value owned(char *text) { return avt_value{text, false}; }

avt_value transport_state() {
  const char *name = upnp_client_convert_transport_state(renderer_get_CurrentTransportState());
  // Skipping differs from a null text: a null text still produces an entry with an empty value,
  // while a skipped value produces none.
  if (!name) return avt_value{nullptr, true};
  // The name is copied because append_avt frees the text it is given, and the looked-up name is
  // not ours to free.
  return owned(upnp_strdup_impl(name));
}

avt_value track_duration() {
  char text[UPNP_FORMAT_TIME_SIZE];
  int32_t duration = renderer_get_CurrentTrackDuration();
  // A negative duration is shown as zero time.
  upnp_format_time(duration < 0 ? 0 : duration, text);
  return owned(upnp_strdup_impl(text));
}

// Ties an entry's name and event id to the function that reads its value, so the single change
// events and the full initial set are built from the same description. The reader runs when the
// entry is built, not when the table is set up.
struct avt_entry {
  int32_t id;
  const char *name;
  avt_value (*read)();
  int escape;  // the value is a URI or DIDL-Lite text
};

// The lambda captures nothing and so converts to the plain function pointer in read. The text
// returned by the backend getter is handed on as owned.
const avt_entry k_current_track_uri = {RENDERER_AVT_CURRENT_TRACK_URI, "CurrentTrackURI",
                                       [] { return owned(renderer_get_CurrentTrackURI()); }, 1};
const avt_entry k_current_track_metadata = {RENDERER_AVT_CURRENT_TRACK_METADATA, "CurrentTrackMetaData",
                                            [] { return owned(renderer_get_CurrentTrackMetaData()); }, 1};
const avt_entry k_transport_uri = {RENDERER_AVT_TRANSPORT_URI, "AVTransportURI",
                                   [] { return owned(renderer_get_AVTransportURI()); }, 1};
const avt_entry k_transport_uri_metadata = {RENDERER_AVT_TRANSPORT_URI_METADATA, "AVTransportURIMetaData",
                                            [] { return owned(renderer_get_AVTransportURIMetaData()); }, 1};
// State, status and duration are plain words or times, so their escape flag is 0, unlike the URI
// and metadata entries.
const avt_entry k_transport_state = {RENDERER_AVT_TRANSPORT_STATE, "TransportState", transport_state, 0};
const avt_entry k_transport_status = {RENDERER_AVT_TRANSPORT_STATUS, "TransportStatus",
                                      [] { return owned(renderer_get_CurrentTransportStatus()); }, 0};
const avt_entry k_track_duration = {RENDERER_AVT_CURRENT_TRACK_DURATION, "CurrentTrackDuration", track_duration,
                                    0};

// The order of the initial event.
const avt_entry *const k_avt_all[] = {&k_current_track_uri, &k_current_track_metadata, &k_track_duration,
                                      &k_transport_uri,     &k_transport_uri_metadata, &k_transport_state,
                                      &k_transport_status};

// Appends one entry; a skipped value leaves text as it is.
upnp_string *append_avt(upnp_string *text, const avt_entry &entry) {
  avt_value value = entry.read();
  // Returning text unchanged keeps the entries gathered so far in a full set. In a single change
  // event text is null here, so queue gets null and sends nothing.
  if (value.skip) return text;
  upnp_string *out = upnp_eventing_create_lastchange_entry(text ? text : upnp_string_create("", 256), entry.name,
                                                          value.text ? value.text : "", entry.escape, 1);
  // The value is freed whether or not the entry could be built; out is null when memory ran out.
  if (value.text) upnp_free_impl(value.text);
  return out;
}

// Consumes text in all cases, so callers must not touch it afterwards. Null, from a skipped value
// or a lack of memory, ends quietly, and an empty string is freed without queueing an event.
void queue(uint32_t service, int32_t id, upnp_string *text) {
  if (!text) return;
  if (text->length) upnp_eventing_add_renderer_event(service, g_a_arg_type_InstanceID, id, text->data);
  upnp_string_free(text);
}

// Starting from null gives the change a string of its own, holding just this entry.
void queue_avt(const avt_entry &entry) { queue(upnp_renderer::RENDERER_SERVICE_AVT, entry.id, append_avt(nullptr, entry)); }

upnp_string *channel_entry(upnp_string *text, const char *name, int32_t value) {
  // The closing flag is 0 here, so the entry stays open for the channel attribute. The next call
  // adds channel "Master" and closes it with its final 1; swapping the two would break the entry.
  text = upnp_eventing_create_lastchange_int_entry(text, name, value, 0);
  return text ? upnp_eventing_add_to_lastchange_entry(text, "channel", "Master", 0, 1) : nullptr;
}

upnp_string *brightness_entry(upnp_string *text) {
  return upnp_eventing_create_lastchange_int_entry(text, "Brightness", renderer_getCurrentBrightness(), 1);
}
upnp_string *contrast_entry(upnp_string *text) {
  return upnp_eventing_create_lastchange_int_entry(text, "Contrast", renderer_getCurrentContrast(), 1);
}
upnp_string *loudness_entry(upnp_string *text) {
  // The backend value is reduced to 0 or 1, whatever nonzero number stands for on.
  return upnp_eventing_create_lastchange_int_entry(text, "Loudness", renderer_getLoudness() ? 1 : 0, 1);
}
// Both entries go into one string, so a subscriber gets Volume and VolumeDB in the same event. If
// the first fails, the second is not tried, as there is no string left to append to.
upnp_string *volume_entry(upnp_string *text) {
  text = channel_entry(text, "Volume", renderer_getCurrentVol());
  return text ? channel_entry(text, "VolumeDB", renderer_getCurrentVolDB()) : nullptr;
}
upnp_string *mute_entry(upnp_string *text) { return channel_entry(text, "Mute", renderer_getMute() ? 1 : 0); }

void queue_rcs(int32_t id, upnp_string *(*entry)(upnp_string *)) {
  upnp_string *text = upnp_string_create("", 256);
  // Without memory for the string the builder is not called, and queue ignores the null. Otherwise
  // the string passes through the builder, and only the pointer it returns may be used.
  queue(upnp_renderer::RENDERER_SERVICE_RCS, id, text ? entry(text) : nullptr);
}

}  // namespace

// Like the other change functions, this takes no value but reads the backend during the call, so
// the backend must hold the new value before it is called.
void upnp_event_avt_change_CurrentTrackURI() noexcept { queue_avt(k_current_track_uri); }
void upnp_event_avt_change_CurrentTrackMetadata() noexcept { queue_avt(k_current_track_metadata); }
void upnp_event_avt_change_TransportURI() noexcept { queue_avt(k_transport_uri); }
void upnp_event_avt_change_TransportURIMetadata() noexcept { queue_avt(k_transport_uri_metadata); }
void upnp_event_avt_change_TransportState() noexcept { queue_avt(k_transport_state); }
void upnp_event_avt_change_TransportStatus() noexcept { queue_avt(k_transport_status); }
void upnp_event_avt_change_CurrentTrackDuration() noexcept { queue_avt(k_track_duration); }

// Queues two separate entries under their own ids, the URI before its metadata.
void upnp_event_current_track_change() noexcept {
  upnp_event_avt_change_CurrentTrackURI();
  upnp_event_avt_change_CurrentTrackMetadata();
}

void upnp_event_avtransport_change() noexcept {
  upnp_event_avt_change_TransportURI();
  upnp_event_avt_change_TransportURIMetadata();
}

upnp_string *upnp_event_avt_create_all(upnp_string *text) noexcept {
  if (!text) text = upnp_string_create("", 1024);
  for (const avt_entry *entry : k_avt_all) {
    // One test at the top of the loop covers both a failed creation and a failed append in the
    // round before. A failure in the last round reaches the caller through the final return.
    if (!text) return nullptr;
    text = append_avt(text, *entry);
  }
  return text;
}

// The builder is passed as a function pointer, so the single event and the initial set share the
// same code for an entry.
void upnp_event_loudness_change() noexcept { queue_rcs(RENDERER_RCS_LOUDNESS, loudness_entry); }
void upnp_event_volume_change() noexcept { queue_rcs(RENDERER_RCS_VOLUME, volume_entry); }
void upnp_event_mute_change() noexcept { queue_rcs(RENDERER_RCS_MUTE, mute_entry); }
void upnp_event_brightness_change() noexcept { queue_rcs(RENDERER_RCS_BRIGHTNESS, brightness_entry); }
void upnp_event_contrast_change() noexcept { queue_rcs(RENDERER_RCS_CONTRAST, contrast_entry); }

upnp_string *upnp_event_rcs_create_all(upnp_string *text) noexcept {
  // Five builders give six entries, because volume_entry writes both Volume and VolumeDB. The
  // array order is the order in the initial event.
  static upnp_string *(*const k_rcs_all[])(upnp_string *) = {brightness_entry, contrast_entry, loudness_entry,
                                                             volume_entry, mute_entry};
  if (!text) text = upnp_string_create("", 512);
  for (auto entry : k_rcs_all) {
    if (!text) return nullptr;
    // The builder may return a different string, so the old pointer is replaced at once and
    // checked before the next round.
    text = entry(text);
  }
  return text;
}
