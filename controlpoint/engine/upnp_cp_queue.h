#pragma once

// Play queues: ordered lists of media objects that the control point plays
// one after the other on a renderer. An entry names an object on a media
// server (server index and object id, resolved to its best resource only
// when played) or a bare URL with optional DIDL metadata. A queue is bound
// to the renderer that plays it through a renderer binding, which holds the
// play position and the playback settings of that renderer.
//
// The module is a passive data structure: it keeps, finds, moves, selects,
// shuffles and copies entries and fills a queue from a server container.
// Choosing and sending the next entry is upnp_cp_queue_play.h; when to
// advance is decided by the control-point API.
//
// Locking: every queue has its own recursive library mutex, which guards
// the queue's objects, its two binding chains and every field of their
// bindings; nothing reads or writes them without it. Operations with
// a lock flag take and release it themselves when the flag is 1; with 0 the
// caller holds it (the API takes it once, runs several operations and
// releases it). Unless said otherwise a null queue gives 2, a lock that
// cannot be taken (the control point is stopping) gives 11, and out
// parameters are cleared first. The lock is never held during network
// traffic: the container fill browses without it and takes it only to
// append each page. Copying between queues locks the source first.
//
// Walks along the chain are bounded by the object count: a chain whose
// links disagree with its ends or its count is repaired once (logged as a
// problem) and otherwise answered with 500, never walked for ever.
//
// Ownership: the queue owns its objects and bindings and every text in
// them (copies of what the callers hand in). Private data of an object
// belongs to the queue's object callback, which releases it.

#include <cstdint>

struct upnp_client_mutex;
struct upnp_xml_node;

// Lock-flag and list-flag values.
constexpr int32_t UPNP_CP_QUEUE_LOCK = 1;
constexpr int32_t UPNP_CP_QUEUE_CALLER_HOLDS_LOCK = 0;
constexpr int32_t UPNP_CP_QUEUE_DEFAULT_LIST = 1;  // the default binding chain
constexpr int32_t UPNP_CP_QUEUE_FURTHER_LIST = 2;  // the further bindings

// Events of the object callback.
enum upnp_cp_queue_event : int32_t {
  UPNP_CP_QUEUE_EVENT_CLEARED = 0,   // an object dropped by upnp_cp_queue_clear
  UPNP_CP_QUEUE_EVENT_RELEASED = 1,  // an object released with its queue
  UPNP_CP_QUEUE_EVENT_BINDING = 2,   // a renderer binding released (data is the binding)
};

// The items the container fill asks for per Browse.
constexpr int32_t UPNP_CP_QUEUE_PAGE_SIZE = 30;
// The slideshow interval of a new binding, in seconds.
constexpr uint16_t UPNP_CP_QUEUE_SLIDESHOW_INTERVAL = 3;

// Called with (private data, event 0 or 1) for objects that have private
// data, and with (binding, 2) for a binding being released.
typedef void (*upnp_cp_queue_callback)(void *data, int32_t event);

struct upnp_cp_queue_object {
  char *object_id;  // may be null
  char *bookmark;   // may be null
  char *metadata;   // plain or escaped DIDL-Lite, or a bare item or container element; may be null
  char *url;        // may be null
  int32_t server_index;  // -1 when not a server object
  int32_t selected;
  void *private_data;  // the object callback's
  upnp_cp_queue_object *next;
  upnp_cp_queue_object *previous;
};

struct upnp_cp_queue_renderer {
  int32_t device_index;  // renderer index, local renderer index (4096, 4097) or -1
  upnp_cp_queue_object *current_object;
  // The successor of a removed current object, so that next and previous
  // still work after the removal.
  upnp_cp_queue_object *next_object;
  upnp_cp_queue_renderer *next;
  void *slideshow_context;  // owned by the API's slideshow player
  int32_t play_mode;        // upnp_play_mode
  uint16_t slideshow_interval;
  int64_t start_time;  // ms; written by the API under the queue lock
  int32_t repeat;
  int32_t consume;
  int32_t selected_only;
  int32_t active;
  int32_t image;
  int32_t pending;
  int32_t stopped;
  // The URI the queue last set on the renderer through this binding (a
  // copy the binding owns), null before the first, while the queue sends
  // a new one, and after the renderer was taken over by another control
  // point.
  char *uri;
};

struct upnp_cp_queue {
  upnp_client_mutex *mutex;
  upnp_cp_queue_object *first_object;
  upnp_cp_queue_object *last_object;
  uint32_t object_count;
  uint32_t selected_count;
  upnp_cp_queue_renderer *default_renderer;
  upnp_cp_queue_renderer *further_renderers;
  upnp_cp_queue_callback callback;
  char *queue_id;
  upnp_cp_queue *next;
};

// ---- Queue lifecycle and locking ----

// A new empty queue with its own unlocked mutex; null when memory or the
// mutex cannot be had. Release it with upnp_cp_release_queue.
[[nodiscard]] upnp_cp_queue *upnp_cp_create_queue(upnp_cp_queue_callback callback) noexcept;

// 1 when the queue lock is held (one more level); 0 for a null queue, while
// the control point neither runs nor restarts, or when the mutex was deleted.
int32_t upnp_cp_lock_queue(upnp_cp_queue *queue) noexcept;
// The same, also while the control point stops.
int32_t upnp_cp_force_lock_queue(upnp_cp_queue *queue) noexcept;
// Leaves one level; null ignored.
void upnp_cp_unlock_queue(upnp_cp_queue *queue) noexcept;

// Deletes the mutex (nothing happens when that fails), then frees the queue
// with its bindings (callback event 2 each) and objects (event 1). Returns
// 1 when released, 0 when not; null gives 0.
int32_t upnp_cp_release_queue(upnp_cp_queue *queue) noexcept;
// Releases each queue along the next links; stops at the first whose mutex
// cannot be deleted.
void upnp_cp_release_queue_list(upnp_cp_queue *first) noexcept;

// The first queue of the chain whose QueueID equals queue_id (two nulls are
// equal), else null. No locks.
upnp_cp_queue *upnp_cp_find_queue_by_id(upnp_cp_queue *first, const char *queue_id) noexcept;
// A device index of 0 or more: the first queue with a binding for it in the
// chains of list_flags (and, with active_only, an active one). Below 0: the
// first queue without a binding in the selected chains (no bit: the first
// queue). Null when none. The chain of queues is the caller's to hold
// still; each queue's bindings are read under its own lock (a queue whose
// lock cannot be had is passed over), which is released again before the
// queue is handed back.
upnp_cp_queue *upnp_cp_find_queue_by_renderer(upnp_cp_queue *first, int32_t device_index, int32_t active_only,
                                              int32_t list_flags) noexcept;

// ---- Bindings ----

// 0 and a new binding (play mode NORMAL, interval 3); 2 without out; 1 when
// a device index of 0 or more is neither a valid renderer nor a local one;
// 8 out of memory.
int32_t upnp_cp_queue_create_renderer(int32_t device_index, upnp_cp_queue_renderer **out) noexcept;
// Calls callback(binding, 2), then frees it; null ignored.
void upnp_cp_queue_release_renderer(upnp_cp_queue_renderer *binding, upnp_cp_queue_callback callback) noexcept;
// Releases every binding of a chain.
void upnp_cp_queue_release_renderers(upnp_cp_queue_renderer *first, upnp_cp_queue_callback callback) noexcept;
// The first binding for the device in the default chain (bit 0), else in
// the further list (bit 1); null when none. The caller holds the lock.
upnp_cp_queue_renderer *upnp_cp_queue_get_renderer(upnp_cp_queue *queue, int32_t device_index,
                                                   int32_t list_flags) noexcept;
// Makes binding the default binding; the one it replaces (when different)
// is released with the queue's callback when release_old is set, else
// handed back through old (which the caller then releases).
int32_t upnp_cp_queue_set_default_renderer(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding,
                                           int32_t release_old, int32_t lock, upnp_cp_queue_renderer **old) noexcept;
// When the default binding names the device already, it is handed back as
// both created and old; otherwise a new binding becomes the default.
int32_t upnp_cp_queue_create_default_renderer(upnp_cp_queue *queue, int32_t device_index, int32_t release_old,
                                              int32_t lock, upnp_cp_queue_renderer **created,
                                              upnp_cp_queue_renderer **old) noexcept;
// Puts binding at the head of the further list unless it is there; 2 for a
// null binding.
int32_t upnp_cp_queue_add_renderer(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding, int32_t lock) noexcept;
// 0 when stored (or already set); REPEAT_ONE and REPEAT_ALL also set the
// repeat flag; RANDOM, INTRO, modes above 6 and null arguments give 2. The
// caller holds the lock.
int32_t upnp_cp_queue_set_playmode(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding, int32_t mode) noexcept;
// Take the lock (11); 1 when the queue has no binding for the device; else
// set the active flag (non-zero as 1) and give 0.
int32_t upnp_cp_queue_set_active(upnp_cp_queue *queue, int32_t device_index, int32_t active) noexcept;
int32_t upnp_cp_queue_set_active_all(upnp_cp_queue *first, int32_t device_index, int32_t active) noexcept;
// Image flag := the res node's protocolInfo contains ":image/" (false for
// null); takes the lock (11); 1 without a binding; 0.
int32_t upnp_cp_queue_set_slideshow(upnp_cp_queue *queue, int32_t device_index, const upnp_xml_node *res) noexcept;
// The same with the flag given.
int32_t upnp_cp_queue_set_image(upnp_cp_queue *queue, int32_t device_index, int32_t image) noexcept;
// Stores a copy of the URI just set on the renderer in its binding (null
// clears it); takes the lock (11); 1 without a binding; 8 without memory.
int32_t upnp_cp_queue_set_uri(upnp_cp_queue *queue, int32_t device_index, const char *uri) noexcept;

// ---- Objects ----

// 0 and a new unlinked object with copies of the texts; 2 without out or
// when both object id and URL are null or empty; 1 for a server index of 0
// or more that is not a valid server; 8 out of memory.
int32_t upnp_cp_queue_create_object(const char *object_id, const char *bookmark, const char *metadata,
                                    const char *url, int32_t server_index, int32_t selected, void *private_data,
                                    upnp_cp_queue_object **out) noexcept;
// callback(private data, event) when both are present, then frees the
// object; null ignored.
void upnp_cp_queue_release_object(upnp_cp_queue_object *object, upnp_cp_queue_callback callback,
                                  int32_t event) noexcept;
void upnp_cp_queue_release_objectlist(upnp_cp_queue_object *first, upnp_cp_queue_callback callback,
                                      int32_t event) noexcept;

// Creates an object and inserts it at position (below 0 or not below the
// count appends; 0 puts it in front); out object and out position (each
// optional) receive it and where it went. On failure nothing changes.
int32_t upnp_cp_queue_add_object(upnp_cp_queue *queue, const char *object_id, const char *bookmark,
                                 const char *metadata, const char *url, int32_t server_index, int32_t position,
                                 int32_t selected, void *private_data, int32_t lock, upnp_cp_queue_object **out,
                                 int32_t *out_position) noexcept;

// Appends the items of a server container, in pages of 30, keeping with a
// renderer (index 0 or more) only the items it can play. The browses run
// without the queue lock; each page is appended under it. Out added count
// and out first position (-1 when nothing was added) are optional. The
// first failing browse or add ends the fill with its result (items added
// so far stay); a page that claims items but carries no usable Result ends
// it with 0.
int32_t upnp_cp_queue_add_children(upnp_cp_queue *queue, const char *container_id, int32_t server_index,
                                   int32_t selected, int32_t renderer_index, int32_t lock, int32_t *added,
                                   int32_t *first_position) noexcept;

// 9 for an empty queue; a position below 0 or not below the count names the
// last object; out position (optional) receives the position used. A
// broken chain is repaired once; 500 when it cannot be.
int32_t upnp_cp_queue_get_object_at_index(upnp_cp_queue *queue, int32_t position, int32_t lock,
                                          upnp_cp_queue_object **out, int32_t *out_position) noexcept;
// The first object with that server index and object id (two nulls equal);
// 9 when none.
int32_t upnp_cp_queue_find_object(upnp_cp_queue *queue, int32_t server_index, const char *object_id, int32_t lock,
                                  upnp_cp_queue_object **out, int32_t *out_position) noexcept;
int32_t upnp_cp_queue_find_object_by_bookmark(upnp_cp_queue *queue, const char *bookmark, int32_t lock,
                                              upnp_cp_queue_object **out, int32_t *out_position) noexcept;
// Out position -1 first; 2 for a null object; 9 for an empty queue or an
// object not in it.
int32_t upnp_cp_queue_get_index(upnp_cp_queue *queue, const upnp_cp_queue_object *object, int32_t lock,
                                int32_t *out_position) noexcept;
// From object onward, the first selected object and its position; null and
// the position after the last when none. No lock.
upnp_cp_queue_object *upnp_cp_queue_next_selected(upnp_cp_queue_object *object, int32_t position,
                                                  int32_t *out_position) noexcept;

// Unlinks the object (bindings that pointed at it keep its successor as
// their next object) and releases it without callback. 2 for a null object;
// with a null queue the object is released and 2 returned.
int32_t upnp_cp_queue_remove_object(upnp_cp_queue *queue, upnp_cp_queue_object *object, int32_t lock) noexcept;
int32_t upnp_cp_queue_remove_object_at(upnp_cp_queue *queue, int32_t position, int32_t lock) noexcept;
// Drops every object (callback event 0, after the lock is released) and
// clears the bindings' current and next objects. caller_holds_lock 0 takes
// the lock forced.
void upnp_cp_queue_clear(upnp_cp_queue *queue, int32_t caller_holds_lock) noexcept;

// Moves a block of count objects from one position to another; out moved
// and out new position (optional) tell what moved where.
int32_t upnp_cp_queue_move_objects(upnp_cp_queue *queue, int32_t from, int32_t to, int32_t count, int32_t lock,
                                   int32_t *moved, int32_t *new_position) noexcept;

// Selection: the caller holds the lock.
int32_t upnp_cp_queue_set_selection(upnp_cp_queue *queue, upnp_cp_queue_object *object, int32_t selected,
                                    int32_t *previous) noexcept;
// Flips the flag; the previous flag (0 for null arguments).
int32_t upnp_cp_queue_toggle_selection(upnp_cp_queue *queue, upnp_cp_queue_object *object) noexcept;

// Reorders all objects at random; bindings keep their objects. 0.
int32_t upnp_cp_shuffle_queue(upnp_cp_queue *queue, int32_t lock) noexcept;

// Appends copies (without private data) of the source's objects, only the
// selected ones with selected_only, selected in the target only with
// keep_selection. Out copied and out first position (-1 when nothing was
// copied) are optional. The source lock is taken before the target's.
int32_t upnp_cp_copy_queue_objects(upnp_cp_queue *source, upnp_cp_queue *target, int32_t selected_only,
                                   int32_t keep_selection, int32_t lock, int32_t *copied,
                                   int32_t *first_position) noexcept;

// ---- Paging through a container (shared with the server playlists) ----

// Called once per <item> element of a page; a non-zero answer ends the
// paging with that answer.
typedef int32_t (*upnp_cp_item_visitor)(upnp_xml_node *item, void *context);
// Called once per page after its items, with the number of items visited;
// a non-zero answer ends the paging with it. May be null.
typedef int32_t (*upnp_cp_page_visitor)(void *context);

// Browses the container's children in pages of 30 from start 0 with the
// filter and empty sort, and hands each item to visit: ends on a failed
// browse (its code), a NumberReturned of 0, the start reaching a non-zero
// TotalMatches, a page whose Result is missing or unusable (0), or a
// visitor's non-zero answer. No lock is held.
int32_t upnp_cp_browse_container_items(int32_t server_index, const char *container_id, const char *filter,
                                       upnp_cp_item_visitor visit, upnp_cp_page_visitor page_done,
                                       void *context) noexcept;
