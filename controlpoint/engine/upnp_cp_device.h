#pragma once

// The control point's device tables: media servers, media renderers and
// remote-UI servers of the home network, each in a fixed slot whose number
// is the device index every other part of the control point, the API and
// its event callbacks use. Discovery claims and refreshes slots, the
// description threads fill them, validation moves them between states and
// frees them; everything else reads them.
//
// One recursive lock, the control-point lock, guards the three tables and
// the list of pending network events. Records are read and written only
// while it is held; texts needed beyond it are copied. Because the lock is
// recursive, code that holds it may call the queries of this module.
//
// Ownership: every text and the description tree belong to the record and
// go with it when it is released; the friendly name and the device element
// point into the tree and must not outlive it.

#include <cstddef>
#include <cstdint>

#include "upnp_client_util.h"

struct upnp_xml_node;

// The three tables (an integer argument of nearly every operation).
enum upnp_cp_device_type : int32_t {
  UPNP_CP_SERVER = 0,
  UPNP_CP_RENDERER = 1,
  UPNP_CP_RUIS = 2,
};

// Slot sizes of the tables.
constexpr int32_t UPNP_CP_MAX_SERVERS = 30;
constexpr int32_t UPNP_CP_MAX_RENDERERS = 30;
constexpr int32_t UPNP_CP_MAX_RUIS = 5;

// The state of a slot. Valid means 1, 3 or 5 (usable by the actions).
enum upnp_cp_device_state : int32_t {
  UPNP_CP_STATE_FREE = 0,          // never used (no UDN) or released (UDN kept)
  UPNP_CP_STATE_VALID = 1,         // described and usable
  UPNP_CP_STATE_NEW = 2,           // claimed, description being fetched
  UPNP_CP_STATE_REDESCRIBING = 3,  // valid, a fresh description is being fetched
  UPNP_CP_STATE_REVALIDATING = 4,  // failed: must be seen again on the network
  UPNP_CP_STATE_RENEWING = 5,      // network change: must be seen again, usable meanwhile
};

// Bits of the broken-action mask: actions a device is known to answer
// wrongly, which the action layer refuses.
constexpr uint32_t UPNP_CP_BROKEN_GET_POSITION_INFO = 1;
constexpr uint32_t UPNP_CP_BROKEN_GET_MEDIA_INFO = 2;

// Room of a URL made absolute by the description and icon code.
constexpr size_t UPNP_CP_URL_SIZE = 1024;

// The head every record begins with.
struct upnp_cp_device {
  char *UDN;                   // as announced in the USN, without the "::" part
  char *location;              // description URL of the announcement that started the fetch
  char *base_url;              // URLBase or location, cut at its last slash
  char *cm_control_url;        // ConnectionManager control URL as written
  char *callback;              // "address:port" of our interface and HTTP server facing the device
  const char *friendly_name;   // into the description tree
  int32_t state;               // upnp_cp_device_state
  upnp_xml_node *description;  // the parsed device description
  upnp_xml_node *device;       // into the tree: the element carrying the UDN
  int32_t max_age;             // seconds promised (or the revalidation time)
  int32_t last_seen;           // calendar seconds of the last announcement or revalidation
  uint32_t broken_actions;     // UPNP_CP_BROKEN_* bits
  int32_t auto_subscribe;      // 1 while subscriptions are kept alive
  char *protocol_info;         // cached ConnectionManager protocol info
  char *ruis_control_url;      // RemoteUIServer control URL (remote-UI servers only)
  int32_t is_local;            // the base URL's host is one of this host's addresses
};

// One evented service of a record.
struct upnp_cp_service {
  char *control_url;
  char *event_url;
  char *scpd_url;
  char *SID;                // of the current subscription, or null
  uint32_t last_seq;        // all ones: no event under the current subscription
  int32_t timeout;          // seconds granted
  int32_t subscribe_time;   // calendar seconds of the last SUBSCRIBE; above 0 while subscribed
};

struct upnp_cp_renderer {
  upnp_cp_device device;
  upnp_cp_service avt;  // AVTransport
  upnp_cp_service rcs;  // RenderingControl
  int32_t max_volume;   // maximum of Volume's allowedValueRange, 0 when none
  uint16_t screen_width;
  uint16_t screen_height;
};

struct upnp_cp_server {
  upnp_cp_device device;
  upnp_cp_service cds;  // ContentDirectory (its SCPD URL is not filled)
  int32_t playlist;     // CreateObject, CreateReference, DestroyObject and UpdateObject offered
};

struct upnp_cp_ruis {
  upnp_cp_device device;
};

// The tables. Records never move; read and write them only under the lock.
extern upnp_cp_server g_cp_servers[UPNP_CP_MAX_SERVERS];
extern upnp_cp_renderer g_cp_renderers[UPNP_CP_MAX_RENDERERS];
extern upnp_cp_ruis g_cp_ruis[UPNP_CP_MAX_RUIS];

// ---- The control-point lock ----

// Creates the lock (once) and clears the server and renderer tables. Returns
// 1 when the lock exists afterwards.
int32_t upnp_cp_tables_init() noexcept;

// Marks the lock gone (every later and waiting upnp_cp_lock_section fails),
// releases and clears all three tables and deletes the lock. Pending
// network events are dropped by the caller before.
void upnp_cp_tables_exit() noexcept;

// 1 while the lock exists (the control point runs).
int32_t upnp_cp_lock_exists() noexcept;

// Enters the lock and returns 1; 0 without holding anything when it does
// not exist or was torn down while the caller waited.
int32_t upnp_cp_lock_section() noexcept;

// Leaves the lock; nothing when it does not exist.
void upnp_cp_unlock_section() noexcept;

// ---- Checks (no lock) ----

// 30, 30, 5, or 0 for an invalid type.
int32_t upnp_cp_getMaxSupported(int32_t type) noexcept;
int32_t upnp_cp_isValidDeviceType(int32_t type) noexcept;
int32_t upnp_cp_isValidMediaDeviceType(int32_t type) noexcept;
// 1 when the state is 1, 3 or 5.
int32_t upnp_cp_state_is_valid(int32_t state) noexcept;
// 1 when index names a valid server (type 0) or renderer (type 1); callers
// that act on the answer hold the lock.
int32_t upnp_cp_isValidIndex(int32_t index, int32_t type) noexcept;

// Pattern test on a protocol-info list: the blank-separated tokens of
// patterns are plain, case-sensitive substrings of list; 1 when one is
// found (all 0) or every one is (all set). No list gives 0; no pattern or
// one of white space only gives 1.
int32_t upnp_cp_supports_types(const char *list, const char *patterns, int32_t all) noexcept;

// ---- Iteration and lookup (take the lock; -1 when none or no lock) ----

int32_t upnp_control_get_next_server_index(int32_t index) noexcept;
int32_t upnp_control_get_next_renderer_index(int32_t index) noexcept;

// The index of the server (type 0) or renderer (type 1 or 2) whose slot is
// in use and holds UDN.
int32_t upnp_control_get_index_by_udn(const char *UDN, int32_t type) noexcept;

// The record of a valid server or renderer, else null; the caller holds the
// lock.
upnp_cp_server *upnp_cp_get_server(int32_t index) noexcept;
upnp_cp_renderer *upnp_cp_get_renderer(int32_t index) noexcept;

// The head of any slot of the table (in use or not), or null for a bad type
// or index; the caller holds the lock.
upnp_cp_device *upnp_cp_get_device(int32_t index, int32_t type) noexcept;

// ---- Queries on one device (upnp_client_result; texts are copied: the buffer
// is emptied first, a missing text gives 9, a cut one 10) ----

int32_t upnp_control_get_device_info(int32_t index, char *name, int32_t name_size, char *UDN, int32_t UDN_size,
                                     int32_t type) noexcept;
int32_t upnp_control_get_friendly_name(int32_t index, char *name, int32_t name_size, int32_t type) noexcept;
int32_t upnp_control_get_urlbase(int32_t index, char *buffer, int32_t size, int32_t type) noexcept;

// A URL with a protocol prefix is copied; any other is joined to the
// device's base URL.
int32_t upnp_cp_make_absolute_url(int32_t index, const char *url, char *buffer, int32_t size,
                                  int32_t type) noexcept;

// The same with an explicit base text.
int32_t upnp_cp_make_absolute_url_with_base(const char *base, const char *url, char *buffer,
                                            int32_t size) noexcept;

// The value of the first element called name under the device element, or
// its children written out as XML; 0 with an empty buffer when there is no
// such element.
int32_t upnp_control_get_device_attribute(int32_t index, const char *name, char *buffer, int32_t size,
                                          int32_t type) noexcept;

// Copies of every element called name under the device element, chained by
// their next links; the caller releases the list with upnp_xml_release.
int32_t upnp_control_get_device_attributes(int32_t index, const char *name, upnp_xml_node **list,
                                           int32_t type) noexcept;

// Copies of the icon elements, their url made absolute where it can be;
// released by the caller with upnp_xml_release.
int32_t upnp_control_get_device_iconlist(int32_t index, upnp_xml_node **list, int32_t type) noexcept;

// specVersion's major and minor; 9 when missing or major is 0.
int32_t upnp_control_get_upnp_version(int32_t index, int32_t type, int32_t *major, int32_t *minor) noexcept;

// The screen size of a valid renderer (0 x 0 when none is set).
int32_t upnp_cp_get_renderer_resolution(int32_t index, uint16_t *width, uint16_t *height) noexcept;

// ---- Record maintenance (the caller holds the lock) ----

// Frees the UDN; for a slot in use also the tree and every text of the
// head. Returns 1 when the record was in use (and released), 0 when it was
// free.
int32_t upnp_cp_release_device(upnp_cp_device *device) noexcept;

// Release a whole record, services included, and clear it.
void upnp_cp_release_renderer(int32_t index) noexcept;
void upnp_cp_release_server(int32_t index) noexcept;
void upnp_cp_release_ruis(int32_t index) noexcept;
// The same by type.
void upnp_cp_release_record(int32_t index, int32_t type) noexcept;

// Forgets a device but keeps its UDN in the slot (state 0), and queues the
// network event removed when a callback is registered.
void upnp_cp_remove_device(int32_t index, int32_t type) noexcept;

// ---- URLs ----

// Joins relative to the base already in buffer (size bytes): a text
// beginning with "/" or "\" replaces the path of the base, any other is
// appended after one "/". 0 joined; 2 empty base; 10 when it would not fit
// (logged; the buffer is then no usable URL). A null or empty relative text
// leaves the base.
int32_t upnp_cp_join_url(char *buffer, size_t size, const char *relative) noexcept;

// A device on the network names the URLs the control point then calls, and
// a hostile one names those of other hosts, of this box's loopback-only
// services among them. So every URL of a description must name the device
// itself: true when url, made absolute against base as the control point
// fetches it, is "http://" followed by exactly the host of location (a
// dotted address; any port) and a path. A null or empty url is false.
bool upnp_cp_device_url_allowed(const char *location, const char *base, const char *url) noexcept;
