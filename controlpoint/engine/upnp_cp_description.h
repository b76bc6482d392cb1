#pragma once

// Description fetch and service details. A slot claimed by discovery is
// only a UDN, a location and a callback address; a description thread per
// claim fetches the device description, checks that it describes the
// announced device, works out the base URL, collects the URLs of the
// services the control point needs and reads a few details from service
// descriptions (a renderer's maximum volume, a server's playlist
// capability). When everything is there the slot becomes valid and, for a
// new device, the network event added is queued; otherwise the slot is
// released with its UDN kept.
//
// Every fetch runs outside the control-point lock: the thread copies what
// it needs under the lock, fetches, and stores the outcome only while the
// slot is still the claim it started from (state and location), so one slow
// device cannot stall the calls on every other one.
//
// This module also holds the other readers of service descriptions and the
// lookup that maps a received GENA event to its device with the SEQ rule.

#include <cstddef>
#include <cstdint>

struct upnp_xml_node;
struct upnp_cp_device;
struct upnp_cp_service;

// Wait before a description thread fetches.
constexpr uint32_t UPNP_CP_DESCRIBE_DELAY_MS = 200;
// Attempts to fetch a device description.
constexpr int32_t UPNP_CP_DESCRIBE_ATTEMPTS = 2;

// Service bits used while collecting and in the event lookup.
enum upnp_cp_service_bit : int32_t {
  UPNP_CP_SERVICE_CM = 1,
  UPNP_CP_SERVICE_RCS = 2,
  UPNP_CP_SERVICE_AVT = 4,
  UPNP_CP_SERVICE_CDS = 8,
  UPNP_CP_SERVICE_RUIS = 16,
};

// Required service bits per table.
constexpr int32_t UPNP_CP_REQUIRED_SERVER = UPNP_CP_SERVICE_CM | UPNP_CP_SERVICE_CDS;
constexpr int32_t UPNP_CP_REQUIRED_RENDERER = UPNP_CP_SERVICE_CM | UPNP_CP_SERVICE_RCS | UPNP_CP_SERVICE_AVT;
constexpr int32_t UPNP_CP_REQUIRED_RUIS = UPNP_CP_SERVICE_RUIS;

// The distance below which a lower SEQ is taken for a wrap-around.
constexpr uint32_t UPNP_CP_SEQ_WRAP = 8000;

// The photo frame that needs a screen size and has two broken actions.
#define UPNP_CP_PHOTO_FRAME_MODEL "Ubicom Digital Photo Frame"
#define UPNP_CP_PHOTO_FRAME_UPC "00000-00001"

// ---- Threads ----

// Starts the description thread of the table for the slot (priority class
// 5). 0 when started, 14 when not.
int32_t upnp_cp_start_description(int32_t type, int32_t index) noexcept;

// The thread bodies; the argument is a upnp_thread_param with the slot
// index, freed by the thread.
void *upnp_control_get_server_description(void *argument);
void *upnp_control_get_renderer_description(void *argument);
void *upnp_control_get_ruis_description(void *argument);

// Describes the slot on the calling thread (what the threads run after
// their start delay).
void upnp_cp_describe_slot(int32_t type, int32_t index) noexcept;

// ---- Description helpers (pure) ----

// The first deviceType element at or after node (pre-order over node, its
// subtree, then its following siblings with theirs) whose value contains
// pattern; null when none.
upnp_xml_node *upnp_control_find_device(const upnp_xml_node *node, const char *pattern) noexcept;

// The first device element from node whose UDN child equals UDN; null when
// none or UDN is null.
upnp_xml_node *upnp_cp_find_device_by_udn(const upnp_xml_node *node, const char *UDN) noexcept;

// Cuts url at its last slash standing at the ninth character or later.
void upnp_cp_cut_base_url(char *url) noexcept;

// The device element of the description that carries UDN: the first device
// element when its UDN matches, else the embedded device with that UDN.
// null when there is none (mismatch tells whether the first one differed).
upnp_xml_node *upnp_cp_description_device(const upnp_xml_node *tree, const char *UDN, bool *mismatch) noexcept;

// 1 when an ContentDirectory description text offers CreateObject,
// CreateReference, DestroyObject and UpdateObject.
int32_t upnp_cp_playlist_capable(const char *scpd) noexcept;

// ---- Service descriptions ----

// A copy of the stateVariable called name from the service description at
// url (already absolute), or null; released with upnp_xml_release.
upnp_xml_node *upnp_cp_get_state_variable(const char *url, const char *name) noexcept;

// The same for a service of a record: its SCPD URL, or the record's base
// URL joined with it. Reads the record: the caller holds the lock (the
// engine itself copies the URL and fetches outside it).
upnp_xml_node *getServiceXML(const upnp_cp_device *record, const upnp_cp_service *service,
                             const char *name) noexcept;

// The maximum of an allowedValueRange of a stateVariable element, 0 when
// none or not above 0.
int32_t upnp_cp_state_variable_maximum(const upnp_xml_node *variable) noexcept;

// 0 and the stored maximum volume; 1 for an index of 30 or more, 2 without
// out-parameter, 4 when the renderer is not valid, 11 without the lock.
int32_t upnp_control_getMaximumVolume(int32_t index, int32_t *maximum) noexcept;

// 0 and the allowed values of the renderer's A_ARG_TYPE_SeekMode joined by
// ","; 1 index above 29, 2 no buffer or size 0, 4 not valid, 10 too long,
// 11 without the lock. The AVTransport description is fetched outside the
// lock on every call.
int32_t upnp_control_getSupportedSeekModes(int32_t index, int32_t size, char *buffer) noexcept;

// ---- Event lookup ----

// The SEQ rule on a service's last SEQ: 0 accept (last_seq updated), 2 drop.
int32_t upnp_cp_accept_seq(uint32_t *last_seq, uint32_t seq) noexcept;

// Finds the valid subscribed renderer (AVTransport before RenderingControl)
// or server whose service holds SID and applies the SEQ rule. 0 accepted,
// 2 dropped or empty SID, 9 no device (index -1, bit 0), 11 without lock.
int32_t upnp_control_get_eventing_device(const char *SID, uint32_t seq, int32_t *index, int32_t *is_renderer,
                                         int32_t *service_bit) noexcept;

// The same, and first the sender: an event whose NOTIFY came from another
// address than the host of the device's base URL is dropped with 5 before
// the SEQ rule sees it, unless device and sender are both on this host
// (loopback or an address of one of its interfaces). A null sender skips
// that check.
int32_t upnp_cp_get_eventing_device_from(const char *SID, uint32_t seq, const char *sender, int32_t *index,
                                         int32_t *is_renderer, int32_t *service_bit) noexcept;

// true when the host of url (after its scheme and any user part, before a
// port or path) is exactly address.
bool upnp_cp_url_host_is(const char *url, const char *address) noexcept;

// The valid renderer or server whose service holds SID (with subscribed
// only, a subscribe time above 0 is needed). 0 found, 9 not found (index
// -1, bit 0), 2 empty SID or no index out, 11 without lock.
int32_t upnp_cp_find_renderer_by_sid(const char *SID, int32_t subscribed_only, int32_t *index,
                                     int32_t *service_bit) noexcept;
int32_t upnp_cp_find_server_by_sid(const char *SID, int32_t subscribed_only, int32_t *index,
                                   int32_t *service_bit) noexcept;
