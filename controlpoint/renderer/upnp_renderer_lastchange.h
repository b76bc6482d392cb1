#pragma once

// The LastChange entries of the published renderer's AVTransport and
// RenderingControl services: builders that read one value from the
// renderer backend and queue its entry with the renderer's eventing, and
// the complete sets a new subscriber gets as its initial event.
//
// Threads: any; the eventing lock is taken only inside the queueing.

struct upnp_string;

// ---- AVTransport (service 4, instance g_a_arg_type_InstanceID) ----

void upnp_event_avt_change_CurrentTrackURI() noexcept;
void upnp_event_avt_change_CurrentTrackMetadata() noexcept;
void upnp_event_avt_change_TransportURI() noexcept;
void upnp_event_avt_change_TransportURIMetadata() noexcept;
// No entry is queued for a state code without a name.
void upnp_event_avt_change_TransportState() noexcept;
void upnp_event_avt_change_TransportStatus() noexcept;
void upnp_event_avt_change_CurrentTrackDuration() noexcept;

// The CurrentTrackURI builder, then the CurrentTrackMetaData builder.
void upnp_event_current_track_change() noexcept;
// The AVTransportURI builder, then the AVTransportURIMetaData builder.
void upnp_event_avtransport_change() noexcept;

// Appends every AVTransport entry (CurrentTrackURI, CurrentTrackMetaData,
// CurrentTrackDuration, AVTransportURI, AVTransportURIMetaData,
// TransportState when the code has a name, TransportStatus) to text (null:
// a new string). Returns the string to go on with, or null when memory runs
// out (text is then freed).
[[nodiscard]] upnp_string *upnp_event_avt_create_all(upnp_string *text) noexcept;

// ---- RenderingControl (service 8) ----

void upnp_event_loudness_change() noexcept;
// Volume and VolumeDB of the Master channel, as one entry.
void upnp_event_volume_change() noexcept;
void upnp_event_mute_change() noexcept;
void upnp_event_brightness_change() noexcept;
void upnp_event_contrast_change() noexcept;

// Appends Brightness, Contrast, Loudness, Volume, VolumeDB and Mute (the
// last three with the channel Master) to text, as above.
[[nodiscard]] upnp_string *upnp_event_rcs_create_all(upnp_string *text) noexcept;
