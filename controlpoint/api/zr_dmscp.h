#pragma once

// The state behind the server control-point API: the known media servers
// in name order, the server contexts through which an application browses
// them, and in each context a stack of browse levels whose children are
// fetched a page at a time through the XML command interface and cached.
//
// Two threads keep the application informed: the "LCX DMS Discovery
// Notifier" reports servers that came or went (kinds 4 and 2), the "LCX
// Server Poll Thread" asks every server for its SystemUpdateID every 20 s
// and reports content changes (kind 1). Both hand the context's bookmark to
// its callback, with no lock held.
//
// Locks: the server and context lists have a list lock and a lock per
// member. An API call holds its context's member lock for its whole run.
// Server records are locked while read or changed; the departing server
// (unlinked from the list while the contexts are told about it) is never
// locked. When both are held, a context's lock is taken before a server's.
// The level list of a context has no lock of its own: the context's lock
// guards it.
//
// The manager calls zr_dmscp_init and zr_dmscp_exit as the library starts
// and stops, and the add and remove calls from its device events.

#include <cstddef>
#include <cstdint>

#include "upnp_xml.h"

struct upnp_client_list;

// The API's internal-error result.
constexpr int32_t ZR_DMSCP_INTERNAL_ERROR = 500;

// The pseudo position of the departing server in the server-list level.
constexpr uint32_t ZR_DMSCP_DEPARTING_POSITION = 0x7ffffffe;
// Context ids above this one are renderer contexts.
constexpr uint32_t ZR_DMSCP_MAX_CONTEXT = 0xffff;
// Page sizes of child fetches.
constexpr uint32_t ZR_DMSCP_DEFAULT_ITEM_CACHE = 50;
constexpr uint32_t ZR_DMSCP_MIN_ITEM_CACHE = 1;
constexpr uint32_t ZR_DMSCP_MAX_ITEM_CACHE = 500;
// The threads' bookmark buffers.
constexpr size_t ZR_DMSCP_THREAD_BUFFER = 8192;
// Timing of the threads, in ms.
constexpr uint32_t ZR_DMSCP_NOTIFIER_START_DELAY = 4000;
constexpr uint32_t ZR_DMSCP_NOTIFIER_IDLE = 2000;
constexpr uint32_t ZR_DMSCP_POLL_START_DELAY = 10000;
constexpr uint32_t ZR_DMSCP_POLL_INTERVAL = 20000;
constexpr uint32_t ZR_DMSCP_POLL_STEP = 500;
constexpr uint32_t ZR_DMSCP_ADD_WAIT_STEP = 50;

#define ZR_DMSCP_ROOT_TITLE "Digital Media Servers"
#define ZR_DMSCP_SERVER_ROOT_TITLE "Root"
#define ZR_DMSCP_SEARCH_TITLE "Search Results"
// Sent with every page so that a user interface gets small thumbnails.
#define ZR_DMSCP_THUMBNAIL_ELEMENTS \
  "<MaxTNResolution fallback=\"smallest\">120x120</MaxTNResolution><TNProtocolInfo>http-get:*:image/jpeg</TNProtocolInfo>"

enum zr_dmscp_level_mode : uint32_t {
  ZR_DMSCP_MODE_BROWSE = 0,
  ZR_DMSCP_MODE_SERVER_LIST = 1,
  ZR_DMSCP_MODE_SEARCH = 2,
  ZR_DMSCP_MODE_DETACHED = 3,
};

// Kinds passed to a context callback.
enum zr_dmscp_event_kind : int32_t {
  ZR_DMSCP_EVENT_UPDATED = 1,
  ZR_DMSCP_EVENT_REMOVED = 2,
  ZR_DMSCP_EVENT_ADDED = 4,
};

// Called as callback(context id, kind, bookmark text) with no lock held;
// the text lives for the call. The return value is ignored.
typedef int32_t (*zr_dmscp_callback)(uint32_t context, int32_t kind, const char *bookmark);

// One media server the manager announced. Owned by the server list (or,
// while departing, by the discovery notifier).
struct zr_dmscp_server {
  char *friendly_name;            // never empty
  char *UDN;                      // never empty
  int32_t device_index;           // the engine's server index
  uint32_t system_update_id;      // last known SystemUpdateID
  upnp_xml_node *description;     // "<server><name>..</name>device info</server>", built on first use
  char *device_info;              // one element per device property, fetched on first use
  upnp_xml_node *icon_list;       // fetched on first use by the icon calls
  int32_t removal_pending;
};

// One level of a context's stack. Owns every pointer but current_node,
// which points into page.
struct zr_dmscp_level {
  uint32_t current_index;
  uint32_t mode;                  // zr_dmscp_level_mode
  uint32_t child_count;           // 0 until counted
  char *title;
  char *object_id;                // null for the server list
  uint32_t update_id_at_load;
  char *sort_option;              // the context's sort option when the level was entered
  char *search_criteria;          // search levels
  upnp_xml_node *page;            // the cached entries, siblings
  upnp_xml_node *current_node;    // into page
  uint32_t page_start;
};

struct zr_dmscp_context {
  uint32_t id;
  int32_t server_index;           // -1 when none
  uint32_t saved_position;
  int32_t icon_index;
  uint32_t update_id;
  uint32_t item_cache_size;
  char *sort_option;
  upnp_client_list *levels;       // zr_dmscp_level, no locks; the first is the server list
  zr_dmscp_callback callback;
};

// An entry of the discovery notifier's queue; the record is not owned.
struct zr_dmscp_server_event {
  int32_t kind;
  int32_t device_index;
  zr_dmscp_server *server;
};

// A server found by index or UDN, with whether its member lock is held
// (the departing server is never locked).
struct zr_dmscp_server_ref {
  zr_dmscp_server *server;
  int32_t locked;
};

// ---- Lifecycle ----

// Makes the lists and starts the threads; 0, or 8 when a list cannot be made.
int32_t zr_dmscp_init() noexcept;
// Stops the threads (bounded), releases the lists and clears a proxy base.
int32_t zr_dmscp_exit() noexcept;

// ---- Servers (called by the manager) ----

int32_t zr_dmscp_add_server(int32_t device_index, const char *UDN, const char *friendly_name) noexcept;
int32_t zr_dmscp_remove_server(int32_t device_index) noexcept;
int32_t zr_dmscp_remove_all_servers() noexcept;
// The device index of the server with that UDN, -1 when unknown.
int32_t zr_dmscp_get_index_by_udn(const char *UDN) noexcept;

// ---- Contexts ----

int32_t zr_dmscp_create_context(uint32_t *id) noexcept;
int32_t zr_dmscp_delete_context(uint32_t id) noexcept;
int32_t zr_dmscp_register_callback(uint32_t id, zr_dmscp_callback callback) noexcept;

// The page size given to new contexts (clamped to 1..500); the old one.
uint32_t zr_dmscp_set_default_item_cache(uint32_t size) noexcept;
uint32_t zr_dmscp_get_default_item_cache() noexcept;
// Makes size (clamped as above) the default and gives it to every context
// whose page size was the old default; the old default.
uint32_t zr_dmscp_set_global_item_cache(uint32_t size) noexcept;

// ---- Internal operations of the server API ----

// The context, member lock held, or null. Context 0 is made on first use.
zr_dmscp_context *zr_dmscp_find_context(uint32_t id) noexcept;
void zr_dmscp_unlock_context(zr_dmscp_context *context) noexcept;

// The server by device index (0x7ffffffe or the departing server's index
// give the departing server) or by UDN (exact), locked unless departing.
zr_dmscp_server_ref zr_dmscp_find_server(int32_t device_index) noexcept;
zr_dmscp_server_ref zr_dmscp_find_server_by_udn(const char *UDN) noexcept;
void zr_dmscp_unlock_server(zr_dmscp_server_ref *ref) noexcept;
// Locks the record again when it is still listed; 1 when the ref now
// holds it (the departing server counts as held without a lock).
int32_t zr_dmscp_relock_server(zr_dmscp_server_ref *ref) noexcept;
// The server's position in the list (no member lock taken), -1 when absent.
int32_t zr_dmscp_server_position(const zr_dmscp_server *server) noexcept;
int32_t zr_dmscp_is_departing(const zr_dmscp_server *server) noexcept;

// A new level (all else zero); null when title is null or memory runs out.
[[nodiscard]] zr_dmscp_level *zr_dmscp_level_new(uint32_t mode, const char *title, const char *object_id) noexcept;
void zr_dmscp_level_free(zr_dmscp_level *level) noexcept;
void zr_dmscp_level_drop_cache(zr_dmscp_level *level) noexcept;
zr_dmscp_level *zr_dmscp_first_level(zr_dmscp_context *context) noexcept;
zr_dmscp_level *zr_dmscp_last_level(zr_dmscp_context *context) noexcept;
int32_t zr_dmscp_level_count(zr_dmscp_context *context) noexcept;
// Appends level (taking it over; freed on failure); 0, or 8.
int32_t zr_dmscp_push_level(zr_dmscp_context *context, zr_dmscp_level *level) noexcept;
void zr_dmscp_pop_level(zr_dmscp_context *context) noexcept;
// Destroys every level after the first.
void zr_dmscp_cut_to_server_list(zr_dmscp_context *context) noexcept;

// The node of the level's current entry (owned by the level); 0 or an error.
int32_t zr_dmscp_get_level_node(zr_dmscp_context *context, zr_dmscp_level *level, upnp_xml_node **node) noexcept;
int32_t zr_dmscp_count_level(zr_dmscp_context *context, zr_dmscp_level *level, uint32_t *count) noexcept;
int32_t zr_dmscp_reset_to_server_list(zr_dmscp_context *context, int32_t forget_server) noexcept;
// A new title (upnp_free_impl) of the object; 0 or an error.
int32_t zr_dmscp_get_object_title(int32_t device_index, const char *object_id, char **title) noexcept;

// A new BrowseSimple command for the server; every text is escaped once.
// Null without memory.
[[nodiscard]] char *zr_dmscp_browse_command(int32_t device_index, const char *object_id, const char *browse_flag,
                                            const char *filter, const char *sort, uint32_t start, uint32_t count,
                                            const char *extra) noexcept;

// The record's device info text, fetched and kept when missing; 0 or the
// query's error. Call with the record locked (or departing).
int32_t zr_dmscp_load_device_info(zr_dmscp_server *server) noexcept;

// "object.item.audioItem.musicTrack" and the like for a protocolInfo.
const char *mapMimeToClass(const char *protocol_info) noexcept;

// Logs the "[TEST_COVERAGE] API" line of an API call.
void zr_dmscp_log_entry(const char *function) noexcept;
