#pragma once

// The state behind the renderer control-point API: the media renderers the
// manager announced (remote ones and the local AV and image renderers) in
// name order, and the renderer contexts through which an application drives
// them. A context follows a position in that list, not a renderer: after a
// change of the list its next operation resolves whatever renderer now holds
// its position. Every operation is one XML command run through the command
// frame (zr_dmrcp_run_command), or a local renderer's hook.
//
// Changes of the list, renderer state reports and queue events become
// notification events; one thread, the "LCX Renderer Context Notifier",
// takes them in order, keeps the contexts' selections and caches in step
// and calls the contexts' callbacks with no lock held.
//
// Locks: the renderer and context lists have a list lock and a lock per
// member. Lookups hand a record or context out with its member lock held
// (the record in the removal slot is never locked). No member lock is held
// while a command runs or a callback is called: operations copy what they
// need, release, run the command and lock again to store the result. When
// both are held, a context's lock is taken before a record's.
//
// The manager starts and stops it with the library and hands it the device
// reports; the local renderers, a layer below, reach it through the
// entries the program installs for them (zr_dmrcp_fill_ldmr_hooks).

#include <cstddef>
#include <cstdint>

#include "upnp_xml.h"
#include "zr_lcx_metadata.h"

struct zr_ldmr_api_hooks;

// The list position and device index that name the renderer being removed.
constexpr uint32_t ZR_DMRCP_REMOVAL_POSITION = 0x7ffffffe;
// The default context, made on its first lookup; others count up from it.
constexpr uint32_t ZR_DMRCP_DEFAULT_CONTEXT = 0x10000;
// The API's internal-error result.
constexpr int32_t ZR_DMRCP_INTERNAL_ERROR = 500;
// Codes of list-change events.
constexpr int32_t ZR_DMRCP_RENDERER_REMOVED = 16385;
constexpr int32_t ZR_DMRCP_RENDERER_ADDED = 16386;
// Play flags of zr_dmrcp_play.
constexpr uint32_t ZR_DMRCP_PLAY_SHUFFLE = 0x1;
constexpr uint32_t ZR_DMRCP_PLAY_CONSUME = 0x100;
constexpr uint32_t ZR_DMRCP_PLAY_REPEAT = 0x200;
constexpr uint32_t ZR_DMRCP_PLAY_REPEAT_ONE = 0x400;
// Seek capability bits.
constexpr uint32_t ZR_DMRCP_SEEK_TIME = 1;
constexpr uint32_t ZR_DMRCP_SEEK_BYTES = 2;
// Hook buffers of the local renderers.
constexpr int32_t ZR_DMRCP_DEVICE_INFO_SIZE = 8192;
constexpr int32_t ZR_DMRCP_TRACK_URI_SIZE = 1024;
constexpr int32_t ZR_DMRCP_TRACK_METADATA_SIZE = 20480;
constexpr int32_t ZR_DMRCP_STATUS_SIZE = 256;
// Timing of the notifier, in ms.
constexpr uint32_t ZR_DMRCP_NOTIFIER_START_DELAY = 4000;
constexpr uint32_t ZR_DMRCP_NOTIFIER_IDLE = 2000;
constexpr uint32_t ZR_DMRCP_NOTIFIER_STEP = 500;
constexpr uint32_t ZR_DMRCP_ADD_WAIT_STEP = 50;
constexpr uint16_t ZR_DMRCP_DEFAULT_SLIDESHOW = 3;

#define ZR_DMRCP_PROP_STATUS "DmrPropStatus"

// Event kinds.
enum zr_dmrcp_event_kind : int32_t {
  ZR_DMRCP_EVENT_UPDATE = 0,
  ZR_DMRCP_EVENT_LIST = 1,
  ZR_DMRCP_EVENT_QUEUE = 2,
};

// Notification modes: renderer updates as keywords or as RendererUpdated
// XML, list changes as bookmarks (UDN) or as "<renderer>" XML.
enum zr_dmrcp_mode : int32_t {
  ZR_DMRCP_UPDATE_KEYWORD = 0,
  ZR_DMRCP_UPDATE_XML = 1,
  ZR_DMRCP_NETWORK_BOOKMARK = 0,
  ZR_DMRCP_NETWORK_XML = 1,
};

// Called as callback(context, code, text) on the notifier thread with no
// lock held; the text lives for the call.
typedef int32_t (*zr_dmrcp_callback)(zr_context context, int32_t code, const char *text);
// Called as callback(context, code, current index, pending): code 1
// playing, 0 stopped.
typedef int32_t (*zr_queue_callback)(zr_context context, int32_t code, uint32_t index, uint32_t pending);

// One renderer the manager announced. Owned by the renderer list, or,
// while its removal is delivered, by the notifier.
struct zr_dmrcp_renderer {
  char *name;
  char *UDN;                   // also the renderer's bookmark
  int32_t device_index;        // the engine's index, or 4096 / 4097
  char *queue_id;              // "<QueueID>..</QueueID>", made on first use
  char *device_info;           // filled on first use
  char *track_info;            // filled on first use, dropped on a new track
  upnp_xml_node *icon_list;    // remote renderers, filled by the icon calls
  uint32_t max_volume;         // 0 until read
  int32_t removing;
};

struct zr_dmrcp_context {
  zr_context id;
  int32_t device_index;        // -1 until resolved
  int32_t icon_index;
  zr_dmrcp_callback renderer_callback;
  zr_queue_callback queue_callback;
  int32_t list_position;       // ZR_DMRCP_REMOVAL_POSITION for the renderer being removed
  int32_t saved_position;
  uint32_t queue_position;
  upnp_xml_node *description;  // cache
  upnp_xml_node *queue_item;   // cache
  uint16_t slideshow_interval;
};

struct zr_dmrcp_event {
  int32_t code;
  int32_t device_index;
  char *text;
  zr_dmrcp_renderer *renderer;  // list changes only; not owned
  int32_t kind;                 // zr_dmrcp_event_kind
  int32_t update_mode;
  int32_t network_mode;
  int32_t fetch_state;
};

struct zr_dmrcp_keyword {
  const char *keyword;
  const char *prefixes[4];
};

struct zr_dmrcp_prop {
  const char *name;
  int32_t (*getter)(int32_t device_index, char **text);
};

extern const zr_dmrcp_keyword zr_dmrcp_keywords[6];
extern const zr_dmrcp_prop zr_dmrcp_props[1];

// A record found by device index or UDN, with whether its member lock is
// held (the record in the removal slot is never locked).
struct zr_dmrcp_renderer_ref {
  zr_dmrcp_renderer *renderer;
  int32_t locked;
};

// ---- Lifecycle ----

// Fills the local renderers' list and update entries (the rest stays).
void zr_dmrcp_fill_ldmr_hooks(zr_ldmr_api_hooks *hooks) noexcept;

// Makes the lists and starts the notifier; 0, or 8.
int32_t zr_dmrcp_init() noexcept;
// Shuts the local renderers down, stops the notifier (bounded) and
// releases the lists.
int32_t zr_dmrcp_exit() noexcept;

// ---- Renderers and events (manager and local renderers) ----

int32_t zr_dmrcp_add_renderer(int32_t device_index, const char *UDN, const char *name) noexcept;
int32_t zr_dmrcp_remove_renderer(int32_t device_index) noexcept;
int32_t zr_dmrcp_remove_all_renderers(int32_t keep_local) noexcept;
// A RendererUpdated element (Index, LastChange); always 0.
int32_t zr_dmrcp_renderer_updated(const upnp_xml_node *element) noexcept;
// A QueueEvent element (RendererIndex, Stopped or Playing); always 0.
int32_t zr_dmrcp_queue_event(const upnp_xml_node *element) noexcept;
// A local renderer's RendererUpdated text with its transport state.
int32_t zr_dmrcp_ldmr_updated(int32_t device_index, int32_t code, const char *text) noexcept;
// Appends the events of one report (see the source); 0, or 8.
int32_t zr_dmrcp_post_event(int32_t code, int32_t device_index, const char *text, zr_dmrcp_renderer *renderer,
                            int32_t update_mode, int32_t network_mode, int32_t fetch_state, int32_t kind) noexcept;

// The process-wide notification modes (0 or 1) and slideshow default.
int32_t zr_dmrcp_get_update_mode() noexcept;
void zr_dmrcp_set_update_mode(int32_t mode) noexcept;
int32_t zr_dmrcp_get_network_mode() noexcept;
void zr_dmrcp_set_network_mode(int32_t mode) noexcept;
uint16_t zr_dmrcp_get_default_slideshow() noexcept;
// Sets the default; every context still on the old default follows.
void zr_dmrcp_set_default_slideshow(uint16_t seconds) noexcept;

// ---- Services of the renderer and queue API ----

// The context with its member lock held, or null; 0x10000 is made on its
// first lookup (not while terminating).
zr_dmrcp_context *zr_dmrcp_lock_context(zr_context id) noexcept;
void zr_dmrcp_unlock_context(zr_dmrcp_context *context) noexcept;
// Appends a new context with the next id; 0, 2 or 8.
int32_t zr_dmrcp_new_context(zr_context *id) noexcept;
int32_t zr_dmrcp_remove_context(zr_context id) noexcept;

// Resolves the context: its description is built when missing. 0 with
// *device_index set (-1 on failure), 1 without context, 3 without renderer
// at its position, or the device information's code.
int32_t zr_dmrcp_resolve(zr_context id, int32_t *device_index) noexcept;
// Points the context at position, building the description there; 0, or
// the build's code (the context then keeps its selection). The cached
// queue item is dropped in every case.
int32_t zr_dmrcp_select(zr_context id, int32_t position) noexcept;
// A new parsed description of the renderer at position (or the removal
// slot's record) and its device index; 0, 3, 8 or the device information's
// code. No lock is held on entry or return.
int32_t zr_dmrcp_build_info(int32_t position, upnp_xml_node **description, int32_t *device_index) noexcept;

// The record by device index (the removal slot first), locked unless it is
// the slot's; by UDN likewise; release with zr_dmrcp_release_renderer.
zr_dmrcp_renderer_ref zr_dmrcp_find_renderer(int32_t device_index) noexcept;
zr_dmrcp_renderer_ref zr_dmrcp_find_renderer_by_udn(const char *UDN) noexcept;
void zr_dmrcp_release_renderer(zr_dmrcp_renderer_ref *ref) noexcept;
// The number of records in the list.
uint32_t zr_dmrcp_renderer_count() noexcept;
// The list position of the record with that UDN, ZR_DMRCP_REMOVAL_POSITION
// for the slot's, -1 when none.
int32_t zr_dmrcp_position_by_udn(const char *UDN) noexcept;

// Runs "<command>[<index_element>device index</..>][extra][queue id]</command>"
// (extra is taken over and freed on every path). With value_start the
// value (between value_start's tag and value_end, or without value_end the
// attribute value named by value_start) goes to *value as a new text, empty
// when absent. 0, 2, 6 (no answer), 8, or the answer's result code.
int32_t zr_dmrcp_run_command(int32_t device_index, const char *command, char *extra, const char *index_element,
                             int32_t with_queue_id, const char *value_start, const char *value_end,
                             int32_t with_tags, int32_t unescape, char **value) noexcept;

// A new copy of the renderer's "<QueueID>..</QueueID>", made on first use;
// null when there is none.
[[nodiscard]] char *zr_dmrcp_get_queue_id(int32_t device_index) noexcept;
// The renderer's maximum volume; 100 when it has none or is local.
uint32_t zr_dmrcp_get_max_volume(zr_context id) noexcept;
// The transport status text (new, caller frees); 0, 500, 8 or the code.
int32_t zr_dmrcp_get_status(int32_t device_index, char **text) noexcept;
// The renderer's device information text (new, caller frees); 0, 3 or the
// reading's code.
int32_t zr_dmrcp_get_device_text(int32_t device_index, char **text) noexcept;
// The renderer's track information text (new, caller frees); 0, 3 or the
// reading's code.
int32_t zr_dmrcp_get_track_text(int32_t device_index, char **text) noexcept;

// The accessor of renderer contexts for zr_lcx_extract_metadata.
int32_t zr_dmrcp_metadata_accessor(zr_context context, const char *device_element, int32_t count, const char *name,
                                   const char *attribute, uint32_t index, uint32_t size, char *buffer,
                                   int32_t *out32, uint64_t *out64, char **name_out, int32_t *plain_out) noexcept;

// The item at the context's queue position, read when not cached; 0 with
// *tree set and *locked the context, still locked (the caller unlocks it),
// else 1, 7 or the reading's code with nothing locked.
int32_t zr_dmrcp_get_queue_item(zr_context id, upnp_xml_node **tree, zr_dmrcp_context **locked) noexcept;
int32_t zr_dmrcp_queue_item_accessor(zr_context context, const char *device_element, int32_t count,
                                     const char *name, const char *attribute, uint32_t index, uint32_t size,
                                     char *buffer, int32_t *out32, uint64_t *out64, char **name_out,
                                     int32_t *plain_out) noexcept;
// Drops the context's cached queue item; 1 without context.
int32_t zr_dmrcp_drop_queue_item(zr_context id) noexcept;

// Logs the "[TEST_COVERAGE] API" line of an API call.
void zr_dmrcp_log_entry(const char *function) noexcept;
