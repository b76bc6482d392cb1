#pragma once

// The published renderer's RenderingControl service: fifteen SOAP actions
// for volume (percent and dB), mute, loudness, presets, brightness and
// contrast over the renderer backend, and the builders of the service's
// LastChange entries.
//
// Threads: the handlers run on the HTTP connection threads, several at
// once, each with buffers of its own; they share only the report switch
// and the backend.

#include <cstdint>

struct HTTP_request;
struct upnp_xml_node;

#define RENDERER_RCS_SERVICE_TYPE "urn:schemas-upnp-org:service:RenderingControl:1"
// The one preset, and the one the service description lists besides it.
#define RENDERER_RCS_PRESET "FactoryDefaults"

// The fault of an InstanceID other than 0 in RenderingControl (its own
// code; AVTransport's is 718).
constexpr int32_t RENDERER_RCS_INVALID_INSTANCE_ID = 702;

// State-variable ids of the RenderingControl LastChange queue.
enum renderer_rcs_event_id : int32_t {
  RENDERER_RCS_LOUDNESS = 1,
  RENDERER_RCS_VOLUME = 2,  // Volume and VolumeDB together
  RENDERER_RCS_MUTE = 3,
  RENDERER_RCS_BRIGHTNESS = 4,
  RENDERER_RCS_CONTRAST = 5,
};

// Reads a boolean argument: 1 or 0 by the first character '1' or '0', else
// "true"/"yes" and "false"/"no" without regard to case; -1 for anything
// else and for null.
int32_t upnp_rcs_read_boolean(const char *text) noexcept;

// ---- Actions ----
// As the AVTransport actions: request and parsed body in, the send's result
// out (1 for a null request); failures are SOAP faults.

int upnp_rcs_list_preset(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_select_preset(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_get_mute(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_set_mute(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_get_volume(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_set_volume(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_get_volumeDB(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_set_volumeDB(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_get_volumeDB_range(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_get_loudness(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_set_loudness(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_get_brightness(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_set_brightness(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_get_contrast(HTTP_request *request, const upnp_xml_node *body) noexcept;
int upnp_rcs_set_contrast(HTTP_request *request, const upnp_xml_node *body) noexcept;

// While nonzero, every successful Set action queues its own LastChange
// entry. The renderer wrapper sets 0.
void upnp_rcs_enable_stack_events(int32_t flag) noexcept;
