/*
 * Keeps play queues: doubly linked chains of media objects, each queue with its own mutex and two
 * chains of renderer bindings that hold play state and point at current and next objects. Objects
 * come in one by one, by copying from another queue, or by browsing a server container page by
 * page. Functions with a lock argument take the mutex when it is nonzero; with 0 the caller must
 * already hold it, which is how the functions here call each other. Chain, end pointers, object
 * count and selected count have to change together, and lookups that run into a broken link
 * rebuild them from the forward links.
 */
#include "upnp_cp_queue.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "upnp_client_list.h"
#include "upnp_client_util.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_device.h"
#include "upnp_cp_res.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_xml.h"

namespace {

// Takes the queue lock when asked; false when it cannot be had.
bool enter(upnp_cp_queue *queue, int32_t lock) { return !lock || upnp_cp_lock_queue(queue); }
// Must get the same lock value as the matching enter(), or the mutex would be released without
// having been taken.
void leave(upnp_cp_queue *queue, int32_t lock) {
  if (lock) upnp_cp_unlock_queue(queue);
}

// Holds the queue lock for a scope when asked to.
class queue_guard {
 public:
  // held_ is also true when no lock was asked for, so held() means "may go on", not "the mutex was
  // taken here".
  queue_guard(upnp_cp_queue *queue, int32_t lock) : queue_(queue), lock_(lock), held_(enter(queue, lock)) {}
  ~queue_guard() {
    if (held_) leave(queue_, lock_);
  }
  // A copy would unlock the same mutex a second time in its destructor.
  queue_guard(const queue_guard &) = delete;
  queue_guard &operator=(const queue_guard &) = delete;
  bool held() const { return held_; }

 private:
  upnp_cp_queue *queue_;
  int32_t lock_;
  bool held_;
};

// Two null texts are equal, while null and an empty text are not.
bool same_text(const char *a, const char *b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

bool filled(const char *text) { return text && *text; }

// A copy of text through the accounting allocator; true when text is null
// or the copy was made.
bool copy_text(const char *text, char **out) {
  *out = text ? upnp_strdup_impl(text) : nullptr;
  // Tells a failed copy apart from a null input, since both leave *out null.
  return !text || *out;
}

void free_text(char *text) {
  if (text) upnp_free_impl(text);
}

bool in_chain(const upnp_cp_queue_renderer *chain, const upnp_cp_queue_renderer *binding) {
  // Chains hold one or two bindings in practice; the bound keeps a
  // corrupt ring from holding a caller for ever.
  int32_t n = 0;
  for (const upnp_cp_queue_renderer *b = chain; b && n < 4096; b = b->next, ++n)
    if (b == binding) return true;
  return false;
}

// Visits the default chain first, then the further one. f must not free the binding it gets,
// because b->next is read after f returns. The caller holds the queue lock.
template <typename F>
void for_each_binding(upnp_cp_queue *queue, F f) {
  for (upnp_cp_queue_renderer *chain : {queue->default_renderer, queue->further_renderers}) {
    int32_t n = 0;
    for (upnp_cp_queue_renderer *b = chain; b && n < 4096; b = b->next, ++n) f(b);
  }
}

// The object at position (0 <= position < count) by walking from the
// nearer end; null when a link runs out first.
upnp_cp_queue_object *walk_to(const upnp_cp_queue *queue, uint32_t position) {
  // With 10 objects, position 7 is not below 5, so the walk starts at the last object (9) and
  // takes two steps back. Position 3 takes three steps from the front.
  if (position < (queue->object_count >> 1)) {
    upnp_cp_queue_object *o = queue->first_object;
    for (uint32_t i = 0; o && i < position; ++i) o = o->next;
    return o;
  }
  upnp_cp_queue_object *o = queue->last_object;
  for (uint32_t i = queue->object_count - 1; o && i > position; --i) o = o->previous;
  return o;
}

// Walks the chain from the first object and sets the last pointer, the
// backward links and the count from what it finds. False when the forward
// links form a ring (nothing is changed then).
bool rebuild_queue(upnp_cp_queue *queue) {
  // A ring is found with two walkers before anything is written.
  const upnp_cp_queue_object *slow = queue->first_object, *fast = queue->first_object;
  // The fast walker takes two steps for each one of the slow walker: in a ring they must meet, in
  // an open chain the fast one runs into null.
  while (fast && fast->next) {
    slow = slow->next;
    fast = fast->next->next;
    if (slow == fast) return false;
  }
  uint32_t counted = 0;
  upnp_cp_queue_object *previous = nullptr;
  // The forward links are taken as the truth here; each backward link is written anew from the
  // object visited before.
  for (upnp_cp_queue_object *o = queue->first_object; o; o = o->next, ++counted) {
    o->previous = previous;
    previous = o;
  }
  // After the walk previous is the true last object, or null for an empty chain.
  if (queue->last_object != previous) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "rebuildQueue: Corrected pLastObject pointer");
    queue->last_object = previous;
  }
  if (counted != queue->object_count) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "rebuildQueue: Corrected number of objects from %u to %u",
             queue->object_count, counted);
    queue->object_count = counted;
  }
  return true;
}

// The lookup of upnp_cp_queue_get_object_at_index with the lock held.
int32_t object_at(upnp_cp_queue *queue, int32_t position, upnp_cp_queue_object **out, int32_t *out_position) {
  // A failed walk gets one repair and one more try. The repair can bring the count down to 0, and
  // the result is then UPNP_CLIENT_OK with *out untouched, so callers preset *out to null and test
  // it besides the return code.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (queue->object_count == 0) {
      // Only a repair can get here: the chain was empty after all.
      return UPNP_CLIENT_OK;
    }
    // A negative position or one past the end means the last object: with 5 objects, -1 and 9 both
    // become 4. The count is not 0 here, so the subtraction cannot wrap.
    const uint32_t used = position < 0 || static_cast<uint32_t>(position) >= queue->object_count
                              ? queue->object_count - 1
                              : static_cast<uint32_t>(position);
    upnp_cp_queue_object *o = queue->first_object && queue->last_object ? walk_to(queue, used) : nullptr;
    if (o) {
      *out = o;
      // Reports the position really used, which differs from the requested one after clamping.
      if (out_position) *out_position = static_cast<int32_t>(used);
      return UPNP_CLIENT_OK;
    }
    // A ring cannot be repaired, so the second try is skipped and the error is returned.
    if (attempt == 0 && !rebuild_queue(queue)) break;
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_cp_get_object_at_index: Queue non-recoverable corrupted");
  return 500;
}

// The position of object, -1 when it is not in the chain; bounded by the
// count.
int32_t position_of(const upnp_cp_queue *queue, const upnp_cp_queue_object *object) {
  // Only pointers are compared with object, so it is not read itself.
  int32_t i = 0;
  for (const upnp_cp_queue_object *o = queue->first_object; o && static_cast<uint32_t>(i) < queue->object_count;
       o = o->next, ++i)
    if (o == object) return i;
  return -1;
}

// Unlinks the block from first to last (both in the chain) without
// changing the count.
void unlink_block(upnp_cp_queue *queue, upnp_cp_queue_object *first, upnp_cp_queue_object *last) {
  // A null previous marks the block as the head of the chain, so the first pointer has to move
  // instead of a neighbour's link.
  if (first->previous)
    first->previous->next = last->next;
  else
    queue->first_object = last->next;
  if (last->next)
    last->next->previous = first->previous;
  else
    queue->last_object = first->previous;
  // Only the outer links are cut. The links inside the block stay, so it can be put back as one
  // piece by link_block_before.
  first->previous = nullptr;
  last->next = nullptr;
}

// Links the block in front of anchor, or at the end for a null anchor.
void link_block_before(upnp_cp_queue *queue, upnp_cp_queue_object *first, upnp_cp_queue_object *last,
                       upnp_cp_queue_object *anchor) {
  // Expects a block whose outer links are null, as unlink_block or a zeroed new object leaves
  // them; last->next is not written on this path. The object count is left to the caller.
  if (!anchor) {
    first->previous = queue->last_object;
    if (queue->last_object)
      queue->last_object->next = first;
    else
      queue->first_object = first;
    queue->last_object = last;
    return;
  }
  // The block's own links are set while anchor->previous still names the old neighbour; anchor is
  // turned to the block last.
  first->previous = anchor->previous;
  last->next = anchor;
  if (anchor->previous)
    anchor->previous->next = first;
  else
    queue->first_object = first;
  anchor->previous = last;
}

// An index that zr_is_ldmr accepts needs no look at the device list. For the others a section lock
// that cannot be had counts as invalid.
bool renderer_index_valid(int32_t index) {
  if (zr_is_ldmr(index)) return true;
  if (!upnp_cp_lock_section()) return false;
  const bool valid = upnp_cp_isValidIndex(index, UPNP_CP_RENDERER) != 0;
  upnp_cp_unlock_section();
  return valid;
}

// As for renderers, a failed section lock gives the same answer as an unknown index.
bool server_index_valid(int32_t index) {
  if (!upnp_cp_lock_section()) return false;
  const bool valid = upnp_cp_isValidIndex(index, UPNP_CP_SERVER) != 0;
  upnp_cp_unlock_section();
  return valid;
}

}  // namespace

// ---- Queue lifecycle and locking ----

upnp_cp_queue *upnp_cp_create_queue(upnp_cp_queue_callback callback) noexcept {
  // Zeroed memory makes a valid empty queue: no objects, no bindings, both counts 0 and no id.
  upnp_cp_queue *queue = static_cast<upnp_cp_queue *>(upnp_calloc_impl(1, sizeof(upnp_cp_queue)));
  if (!queue) return nullptr;
  queue->mutex = upnp_client_create_mutex(0);
  if (!queue->mutex) {
    upnp_free_impl(queue);
    return nullptr;
  }
  queue->callback = callback;
  return queue;
}

// A null queue gives 0, the same as a lock that could not be had, so queue_guard reports it as not
// held.
int32_t upnp_cp_lock_queue(upnp_cp_queue *queue) noexcept {
  return queue ? upnp_client_lock_mutex(&queue->mutex, 0) : 0;
}

// Differs from upnp_cp_lock_queue in the second argument to the mutex call; upnp_cp_queue_clear
// uses it.
int32_t upnp_cp_force_lock_queue(upnp_cp_queue *queue) noexcept {
  return queue ? upnp_client_lock_mutex(&queue->mutex, 1) : 0;
}

void upnp_cp_unlock_queue(upnp_cp_queue *queue) noexcept {
  if (queue && queue->mutex) upnp_client_unlock_mutex(queue->mutex);
}

// The mutex goes first: if it cannot be deleted, 0 is returned and the queue with all its contents
// is left as it was. The chains are saved in locals because the queue is freed before the
// callbacks run, so a callback must not touch the queue any more.
int32_t upnp_cp_release_queue(upnp_cp_queue *queue) noexcept {
  if (!queue || !upnp_client_delete_mutex(&queue->mutex, 0)) return 0;
  free_text(queue->queue_id);
  upnp_cp_queue_renderer *default_renderer = queue->default_renderer;
  upnp_cp_queue_renderer *further = queue->further_renderers;
  upnp_cp_queue_object *objects = queue->first_object;
  const upnp_cp_queue_callback callback = queue->callback;
  upnp_free_impl(queue);
  upnp_cp_queue_release_renderers(default_renderer, callback);
  upnp_cp_queue_release_renderers(further, callback);
  upnp_cp_queue_release_objectlist(objects, callback, UPNP_CP_QUEUE_EVENT_RELEASED);
  return 1;
}

// Stops at the first queue that cannot be released; that one and those behind it stay allocated.
// next is read beforehand because a released queue is gone.
void upnp_cp_release_queue_list(upnp_cp_queue *first) noexcept {
  while (first) {
    upnp_cp_queue *next = first->next;
    if (!upnp_cp_release_queue(first)) return;
    first = next;
  }
}

// A null id finds the first queue that has no id. No lock is taken, neither for the list nor for
// the queues.
upnp_cp_queue *upnp_cp_find_queue_by_id(upnp_cp_queue *first, const char *queue_id) noexcept {
  for (upnp_cp_queue *q = first; q; q = q->next)
    if (same_text(q->queue_id, queue_id)) return q;
  return nullptr;
}

// A device index of 0 or more looks for a queue bound to that renderer. A negative one looks for a
// queue with no binding in the lists named by list_flags. The queue is returned with its lock
// already released, so the binding can have changed by the time the caller looks.
upnp_cp_queue *upnp_cp_find_queue_by_renderer(upnp_cp_queue *first, int32_t device_index, int32_t active_only,
                                              int32_t list_flags) noexcept {
  for (upnp_cp_queue *q = first; q; q = q->next) {
    // The bindings and their flags change under the queue's lock only (a
    // binding may be freed by SetDefaultQueueRenderer meanwhile).
    queue_guard guard(q, 1);
    // A queue whose lock cannot be had is passed over and the search goes on with the next.
    if (!guard.held()) continue;
    bool found;
    if (device_index >= 0) {
      upnp_cp_queue_renderer *b = upnp_cp_queue_get_renderer(q, device_index, list_flags);
      found = b && (!active_only || b->active);
    } else {
      // A list that was not asked for counts as empty. With only the default flag, a queue with
      // further renderers but no default one is still found.
      const bool no_default = !(list_flags & UPNP_CP_QUEUE_DEFAULT_LIST) || !q->default_renderer;
      const bool no_further = !(list_flags & UPNP_CP_QUEUE_FURTHER_LIST) || !q->further_renderers;
      found = no_default && no_further;
    }
    if (found) return q;
  }
  return nullptr;
}

// ---- Bindings ----

int32_t upnp_cp_queue_create_renderer(int32_t device_index, upnp_cp_queue_renderer **out) noexcept {
  if (!out) return UPNP_CLIENT_INVALID_PARAMETER;
  *out = nullptr;
  // A negative index is accepted without a check and makes a binding that belongs to no device.
  if (device_index >= 0 && !renderer_index_valid(device_index)) return UPNP_CLIENT_INVALID_INDEX;
  upnp_cp_queue_renderer *b =
      static_cast<upnp_cp_queue_renderer *>(upnp_calloc_impl(1, sizeof(upnp_cp_queue_renderer)));
  if (!b) return UPNP_CLIENT_OUT_OF_MEMORY;
  b->device_index = device_index;
  b->play_mode = 0;  // NORMAL
  b->slideshow_interval = UPNP_CP_QUEUE_SLIDESHOW_INTERVAL;
  *out = b;
  return UPNP_CLIENT_OK;
}

void upnp_cp_queue_release_renderer(upnp_cp_queue_renderer *binding, upnp_cp_queue_callback callback) noexcept {
  if (!binding) return;
  // The callback runs before anything is freed, so it can still read the binding and its uri.
  if (callback) callback(binding, UPNP_CP_QUEUE_EVENT_BINDING);
  free_text(binding->uri);
  upnp_free_impl(binding);
}

void upnp_cp_queue_release_renderers(upnp_cp_queue_renderer *first, upnp_cp_queue_callback callback) noexcept {
  while (first) {
    // The link has to be read before the binding that holds it is freed.
    upnp_cp_queue_renderer *next = first->next;
    upnp_cp_queue_release_renderer(first, callback);
    first = next;
  }
}

// Takes no lock, so the caller must hold it for as long as it uses the binding. The default chain
// is searched first and wins when the device is in both; list_flags may combine both lists.
upnp_cp_queue_renderer *upnp_cp_queue_get_renderer(upnp_cp_queue *queue, int32_t device_index,
                                                   int32_t list_flags) noexcept {
  if (!queue) return nullptr;
  const upnp_cp_queue_renderer *chains[2] = {
      list_flags & UPNP_CP_QUEUE_DEFAULT_LIST ? queue->default_renderer : nullptr,
      list_flags & UPNP_CP_QUEUE_FURTHER_LIST ? queue->further_renderers : nullptr};
  for (const upnp_cp_queue_renderer *chain : chains) {
    int32_t n = 0;
    for (const upnp_cp_queue_renderer *b = chain; b && n < 4096; b = b->next, ++n)
      if (b->device_index == device_index) return const_cast<upnp_cp_queue_renderer *>(b);
  }
  return nullptr;
}

// The queue takes over the new binding, and a null one clears the default. The old binding is
// either freed here, with the callback, or handed to the caller through old, who then owns it.
int32_t upnp_cp_queue_set_default_renderer(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding,
                                           int32_t release_old, int32_t lock,
                                           upnp_cp_queue_renderer **old) noexcept {
  if (old) *old = nullptr;
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  queue_guard guard(queue, lock);
  if (!guard.held()) return UPNP_CLIENT_GOING_DOWN;
  upnp_cp_queue_renderer *previous = queue->default_renderer;
  queue->default_renderer = binding;
  // Setting the binding that is already the default must not free it, as the queue still points at
  // it.
  if (previous && previous != binding) {
    if (release_old)
      upnp_cp_queue_release_renderer(previous, queue->callback);
    else if (old)
      *old = previous;
  }
  return UPNP_CLIENT_OK;
}

int32_t upnp_cp_queue_create_default_renderer(upnp_cp_queue *queue, int32_t device_index, int32_t release_old,
                                              int32_t lock, upnp_cp_queue_renderer **created,
                                              upnp_cp_queue_renderer **old) noexcept {
  if (created) *created = nullptr;
  if (old) *old = nullptr;
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  queue_guard guard(queue, lock);
  if (!guard.held()) return UPNP_CLIENT_GOING_DOWN;
  // A default for the same device is kept, so its play state survives. created and old then both
  // name the binding still in use; a caller that frees old has to compare the two first.
  if (queue->default_renderer && queue->default_renderer->device_index == device_index) {
    if (created) *created = queue->default_renderer;
    if (old) *old = queue->default_renderer;
    return UPNP_CLIENT_OK;
  }
  upnp_cp_queue_renderer *binding = nullptr;
  const int32_t rc = upnp_cp_queue_create_renderer(device_index, &binding);
  if (rc != UPNP_CLIENT_OK) return rc;
  if (created) *created = binding;
  // The guard above already covers this call, hence lock 0.
  return upnp_cp_queue_set_default_renderer(queue, binding, release_old, 0, old);
}

int32_t upnp_cp_queue_add_renderer(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding, int32_t lock) noexcept {
  if (!queue || !binding) return UPNP_CLIENT_INVALID_PARAMETER;
  queue_guard guard(queue, lock);
  if (!guard.held()) return UPNP_CLIENT_GOING_DOWN;
  // Linking a binding that is already in the chain would bend its next pointer back and could
  // close a ring, so a second add changes nothing and still succeeds.
  if (!in_chain(queue->further_renderers, binding)) {
    binding->next = queue->further_renderers;
    queue->further_renderers = binding;
  }
  return UPNP_CLIENT_OK;
}

// Changes the binding without taking the queue lock, so the caller has to hold it. RANDOM and
// INTRO are refused like unknown numbers, unless the binding already has that mode, which returns
// early with success.
int32_t upnp_cp_queue_set_playmode(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding, int32_t mode) noexcept {
  // Modes by their position in g_upnp_play_modes.
  enum { NORMAL, SHUFFLE, REPEAT_ONE, REPEAT_ALL, RANDOM, DIRECT_1, INTRO };
  if (!queue || !binding) return UPNP_CLIENT_INVALID_PARAMETER;
  if (binding->play_mode == mode) return UPNP_CLIENT_OK;
  switch (mode) {
    case NORMAL:
    case SHUFFLE:
    case DIRECT_1:
      binding->play_mode = mode;
      return UPNP_CLIENT_OK;
    // The repeat modes also switch on repeat; the other modes leave it as it was.
    case REPEAT_ONE:
    case REPEAT_ALL:
      binding->play_mode = mode;
      binding->repeat = 1;
      return UPNP_CLIENT_OK;
    default:
      return UPNP_CLIENT_INVALID_PARAMETER;
  }
}

namespace {

// Sets one flag of the renderer's binding to 0 or 1 under the queue lock.
int32_t set_binding_flag(upnp_cp_queue *queue, int32_t device_index, int32_t upnp_cp_queue_renderer::*flag,
                         int32_t value) {
  // Takes the queue lock itself and keeps it from the search to the write, so the binding cannot
  // be freed in between by a caller that follows the same lock. The member pointer picks the
  // field, which lets active and image share this code.
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  queue_guard guard(queue, 1);
  if (!guard.held()) return UPNP_CLIENT_GOING_DOWN;
  upnp_cp_queue_renderer *b =
      upnp_cp_queue_get_renderer(queue, device_index, UPNP_CP_QUEUE_DEFAULT_LIST | UPNP_CP_QUEUE_FURTHER_LIST);
  if (!b) return UPNP_CLIENT_INVALID_INDEX;
  b->*flag = value ? 1 : 0;
  return UPNP_CLIENT_OK;
}

}  // namespace

int32_t upnp_cp_queue_set_active(upnp_cp_queue *queue, int32_t device_index, int32_t active) noexcept {
  return set_binding_flag(queue, device_index, &upnp_cp_queue_renderer::active, active);
}

// Goes on to the next queue when one fails. The result is that of the last queue in the list, and
// UPNP_CLIENT_OK for an empty list.
int32_t upnp_cp_queue_set_active_all(upnp_cp_queue *first, int32_t device_index, int32_t active) noexcept {
  int32_t rc = UPNP_CLIENT_OK;
  for (upnp_cp_queue *q = first; q; q = q->next) rc = upnp_cp_queue_set_active(q, device_index, active);
  return rc;
}

int32_t upnp_cp_queue_set_image(upnp_cp_queue *queue, int32_t device_index, int32_t image) noexcept {
  return set_binding_flag(queue, device_index, &upnp_cp_queue_renderer::image, image);
}

// The text is copied before the lock is taken, so running out of memory leaves the old uri in
// place. A null uri clears it.
int32_t upnp_cp_queue_set_uri(upnp_cp_queue *queue, int32_t device_index, const char *uri) noexcept {
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  char *copy = nullptr;
  if (!copy_text(uri, &copy)) return UPNP_CLIENT_OUT_OF_MEMORY;
  queue_guard guard(queue, 1);
  // A failed lock and an unknown device both give a null binding, which lets one branch free the
  // copy; held() then tells which error to return.
  upnp_cp_queue_renderer *b =
      guard.held() ? upnp_cp_queue_get_renderer(queue, device_index,
                                                UPNP_CP_QUEUE_DEFAULT_LIST | UPNP_CP_QUEUE_FURTHER_LIST)
                   : nullptr;
  if (!b) {
    free_text(copy);
    return guard.held() ? UPNP_CLIENT_INVALID_INDEX : UPNP_CLIENT_GOING_DOWN;
  }
  free_text(b->uri);
  b->uri = copy;
  return UPNP_CLIENT_OK;
}

// Looks for ":image/" in the protocolInfo: "http-get:*:image/jpeg:*" sets the flag,
// "http-get:*:audio/mpeg:*" clears it. A missing attribute clears it too.
int32_t upnp_cp_queue_set_slideshow(upnp_cp_queue *queue, int32_t device_index, const upnp_xml_node *res) noexcept {
  const char *info = upnp_xml_find_attribute_value(res, "protocolInfo");
  return upnp_cp_queue_set_image(queue, device_index, info && strstr(info, ":image/") ? 1 : 0);
}

// ---- Objects ----

int32_t upnp_cp_queue_create_object(const char *object_id, const char *bookmark, const char *metadata,
                                    const char *url, int32_t server_index, int32_t selected, void *private_data,
                                    upnp_cp_queue_object **out) noexcept {
  if (!out) return UPNP_CLIENT_INVALID_PARAMETER;
  *out = nullptr;
  // An object needs an id or a url, and an empty text counts as missing.
  if (!filled(object_id) && !filled(url)) return UPNP_CLIENT_INVALID_PARAMETER;
  // A negative server index is taken without a check, which allows an object known by its url
  // alone.
  if (server_index >= 0 && !server_index_valid(server_index)) return UPNP_CLIENT_INVALID_INDEX;
  upnp_cp_queue_object *o = static_cast<upnp_cp_queue_object *>(upnp_calloc_impl(1, sizeof(upnp_cp_queue_object)));
  if (!o) return UPNP_CLIENT_OUT_OF_MEMORY;
  // The object starts zeroed, so when one copy fails the release below frees just the texts made
  // so far.
  if (!copy_text(object_id, &o->object_id) || !copy_text(bookmark, &o->bookmark) ||
      !copy_text(metadata, &o->metadata) || !copy_text(url, &o->url)) {
    upnp_cp_queue_release_object(o, nullptr, 0);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  o->server_index = server_index;
  o->selected = selected ? 1 : 0;
  // Set only once nothing can fail any more; on an error private_data stays with the caller.
  o->private_data = private_data;
  *out = o;
  return UPNP_CLIENT_OK;
}

// The callback gets private_data, not the object, and is skipped when there is none. The object
// must already be out of its chain, as no link or count is changed here.
void upnp_cp_queue_release_object(upnp_cp_queue_object *object, upnp_cp_queue_callback callback,
                                  int32_t event) noexcept {
  if (!object) return;
  if (callback && object->private_data) callback(object->private_data, event);
  free_text(object->object_id);
  free_text(object->bookmark);
  free_text(object->metadata);
  free_text(object->url);
  upnp_free_impl(object);
}

void upnp_cp_queue_release_objectlist(upnp_cp_queue_object *first, upnp_cp_queue_callback callback,
                                      int32_t event) noexcept {
  while (first) {
    upnp_cp_queue_object *next = first->next;
    upnp_cp_queue_release_object(first, callback, event);
    first = next;
  }
}

// The object is built before the queue lock is taken. On any error it is released with a null
// callback, so private_data is not reported and stays the caller's.
int32_t upnp_cp_queue_add_object(upnp_cp_queue *queue, const char *object_id, const char *bookmark,
                                 const char *metadata, const char *url, int32_t server_index, int32_t position,
                                 int32_t selected, void *private_data, int32_t lock, upnp_cp_queue_object **out,
                                 int32_t *out_position) noexcept {
  if (out) *out = nullptr;
  if (out_position) *out_position = -1;
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  upnp_cp_queue_object *o = nullptr;
  int32_t rc = upnp_cp_queue_create_object(object_id, bookmark, metadata, url, server_index, selected,
                                           private_data, &o);
  if (rc != UPNP_CLIENT_OK) return rc;
  queue_guard guard(queue, lock);
  if (!guard.held()) {
    upnp_cp_queue_release_object(o, nullptr, 0);
    return UPNP_CLIENT_GOING_DOWN;
  }
  int32_t at = 0;
  // A count of 0 with objects in the chain would make the next branch overwrite the first pointer
  // and lose them, so they are counted again first.
  if (queue->first_object && queue->object_count == 0 && !rebuild_queue(queue)) {
    upnp_cp_queue_release_object(o, nullptr, 0);
    return 500;
  }
  if (queue->object_count == 0 || !queue->first_object) {
    // An empty chain; a count left over from a corruption is taken as 0.
    queue->first_object = queue->last_object = o;
    queue->object_count = 0;
    queue->selected_count = 0;
  } else if (position < 0 || static_cast<uint32_t>(position) >= queue->object_count) {
    // The old count is the new last position: with 5 objects the added one gets position 5.
    at = static_cast<int32_t>(queue->object_count);
    link_block_before(queue, o, o, nullptr);
  } else if (position == 0) {
    link_block_before(queue, o, o, queue->first_object);
  } else {
    // The object now at that position becomes the anchor and moves back by one. With 5 objects and
    // position 2, the new one takes 2 and the old one becomes 3. at gets the position really used,
    // which a repair may have changed.
    upnp_cp_queue_object *anchor = nullptr;
    rc = object_at(queue, position, &anchor, &at);
    // A null anchor with a good return code means that the repair found the chain empty.
    if (rc != UPNP_CLIENT_OK || !anchor) {
      upnp_cp_queue_release_object(o, nullptr, 0);
      return rc != UPNP_CLIENT_OK ? rc : UPNP_CLIENT_NOT_FOUND;
    }
    if (anchor == queue->first_object) {
      // Position 0 was handled above, so the first pointer is wrong.
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "upnp_cp_queue_create_object: pFirstObject pointer corrupt");
      o->previous = nullptr;
      o->next = anchor;
      anchor->previous = o;
      queue->first_object = o;
      at = 0;
    } else {
      link_block_before(queue, o, o, anchor);
    }
  }
  // The link helpers leave the counts alone, so both are raised here for all the branches above.
  ++queue->object_count;
  if (o->selected) ++queue->selected_count;
  if (out) *out = o;
  if (out_position) *out_position = at;
  return UPNP_CLIENT_OK;
}

// Asks for page after page, calling visit for each item and page_done after each page. If a list
// of 70 objects comes as pages of 30, 30 and 10, start goes 0, 30, 60 and the paging ends at 70.
// Any return code other than UPNP_CLIENT_OK from a browse or a visitor ends it and is passed on.
int32_t upnp_cp_browse_container_items(int32_t server_index, const char *container_id, const char *filter,
                                       upnp_cp_item_visitor visit, upnp_cp_page_visitor page_done,
                                       void *context) noexcept {
  if (!container_id || !visit) return UPNP_CLIENT_INVALID_PARAMETER;
  int32_t start = 0;
  // Each round either advances start by the objects it took (at least one)
  // or ends, so the paging ends with the server's list; the bound only
  // guards against a server that never stops returning items.
  for (int32_t round = 0; round < 1000000; ++round) {
    upnp_xml_node *answer = nullptr;
    int32_t rc = upnp_cp_browse_children(server_index, container_id, filter ? filter : "", start,
                                         UPNP_CP_QUEUE_PAGE_SIZE, "", &answer);
    if (rc != UPNP_CLIENT_OK) {
      upnp_xml_release(answer);
      return rc;
    }
    const int32_t returned = upnp_xml_find_tag_value_int(answer, "NumberReturned");
    const int32_t total = upnp_xml_find_tag_value_int(answer, "TotalMatches");
    const char *result = upnp_xml_find_tag_value(answer, "Result");
    // Result holds a second XML document as text, which is parsed while the answer it was read
    // from still exists.
    upnp_xml_node *didl = returned > 0 && result && *result ? upnp_xml_parse(result) : nullptr;
    upnp_xml_release(answer);
    if (returned <= 0) return UPNP_CLIENT_OK;
    if (!didl) {
      // Items claimed but none readable: asking again for the same start
      // would get the same page, so the paging ends here.
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "Browse of %s returned %d items without a usable Result",
               container_id, returned);
      return UPNP_CLIENT_OK;
    }
    // A page counts the objects it holds, as far as it says it returned and
    // as many as were asked for: a server that sends more than it counts
    // (or than a page holds) gets no more taken, and the next page starts
    // after the objects read, so none is taken twice or skipped.
    const int32_t limit = std::min(returned, UPNP_CP_QUEUE_PAGE_SIZE);
    int32_t taken = 0;
    rc = UPNP_CLIENT_OK;
    for (upnp_xml_node *n = didl->child; n && rc == UPNP_CLIENT_OK && taken < limit; n = n->next) {
      if (!n->name) continue;
      const bool is_item = strcmp(n->name, "item") == 0;
      // Containers are not visited but do count, because start counts all children of the
      // container. A page with 3 containers and 7 items gives 7 visits and moves start by 10.
      if (!is_item && strcmp(n->name, "container") != 0) continue;
      ++taken;
      if (is_item) rc = visit(n, context);
    }
    upnp_xml_release(didl);
    // The page's nodes are already released here, so page_done can use only what visit copied. A
    // failed visit skips it.
    if (rc == UPNP_CLIENT_OK && page_done) rc = page_done(context);
    if (rc != UPNP_CLIENT_OK) return rc;
    if (taken == 0) return UPNP_CLIENT_OK;
    start += taken;
    // A total of 0 or less is taken as not known; the paging then runs on until a page brings
    // nothing.
    if (total > 0 && start >= total) return UPNP_CLIENT_OK;
  }
  return UPNP_CLIENT_OK;
}

namespace {

// Shared by fill_item and fill_page through the void pointer of the browse. ids lives for one
// page, while added and first_position run over the whole container.
struct fill_context {
  upnp_cp_queue *queue;
  int32_t server_index;
  int32_t selected;
  int32_t renderer_index;
  int32_t lock;
  // The renderer's sink list; null takes items without comparing formats.
  const char *sink;
  std::vector<std::string> ids;  // the page's items to append
  int32_t added;
  // Has a meaning only when added is above 0.
  int32_t first_position;
};

// Collects ids only and does not touch the queue, so no lock is needed while a page is read. An
// item without an id, or without a resource fitting the sink list, is skipped with a success code
// so that the browse goes on.
int32_t fill_item(upnp_xml_node *item, void *context) {
  fill_context *c = static_cast<fill_context *>(context);
  const char *id = upnp_xml_find_attribute_value(item, "id");
  if (!id || !*id) return UPNP_CLIENT_OK;
  if (c->sink && upnp_cp_get_best_res(c->renderer_index, c->sink, item, nullptr) != UPNP_CLIENT_OK)
    return UPNP_CLIENT_OK;
  // Stored as a string copy because the item's node is released before fill_page runs.
  c->ids.push_back(id);
  return UPNP_CLIENT_OK;
}

// Appends a whole page under one lock, so no other holder of the lock can put objects between
// those of a page. Between pages the lock taken here is free, and the queue may change.
int32_t fill_page(void *context) {
  fill_context *c = static_cast<fill_context *>(context);
  queue_guard guard(c->queue, c->lock);
  if (!guard.held()) return UPNP_CLIENT_GOING_DOWN;
  int32_t rc = UPNP_CLIENT_OK;
  for (const std::string &id : c->ids) {
    int32_t position = -1;
    // Position -1 appends, and lock 0 relies on the guard above. Only the id and server index are
    // stored; metadata, url and bookmark stay null.
    rc = upnp_cp_queue_add_object(c->queue, id.c_str(), nullptr, nullptr, nullptr, c->server_index, -1,
                                  c->selected, nullptr, 0, nullptr, &position);
    if (rc != UPNP_CLIENT_OK) break;
    // The old value is compared, so just the first object of the whole run sets the position.
    if (c->added++ == 0) c->first_position = position;
  }
  // Without this the next page would append these ids again.
  c->ids.clear();
  return rc;
}

}  // namespace

// Objects already appended stay in the queue when a later page fails, and added tells how many
// there are even with an error code. A negative renderer index takes all items that have an id.
int32_t upnp_cp_queue_add_children(upnp_cp_queue *queue, const char *container_id, int32_t server_index,
                                   int32_t selected, int32_t renderer_index, int32_t lock, int32_t *added,
                                   int32_t *first_position) noexcept {
  if (added) *added = 0;
  if (first_position) *first_position = -1;
  if (!queue || !container_id) return UPNP_CLIENT_INVALID_PARAMETER;
  char *sink = nullptr;
  if (renderer_index >= 0) {
    const int32_t rc = upnp_cp_get_sink_list(renderer_index, &sink);
    if (rc != UPNP_CLIENT_OK) return rc;
  }
  // Checked once before the first browse, so that a stopping control point
  // sends nothing.
  if (lock && !upnp_cp_lock_queue(queue)) {
    free_text(sink);
    return UPNP_CLIENT_GOING_DOWN;
  }
  leave(queue, lock);
  fill_context c;
  c.queue = queue;
  c.server_index = server_index;
  c.selected = selected;
  c.renderer_index = renderer_index;
  c.lock = lock;
  c.sink = sink;
  c.added = 0;
  c.first_position = -1;
  // The resource attribute is requested only when there is a sink list to compare it with in
  // fill_item.
  const int32_t rc = upnp_cp_browse_container_items(server_index, container_id, sink ? "res@protocolInfo" : "",
                                                    fill_item, fill_page, &c);
  free_text(sink);
  if (added) *added = c.added;
  if (first_position) *first_position = c.added > 0 ? c.first_position : -1;
  return rc;
}

// A negative position or one past the end gives the last object, and out_position tells which one
// it was. To use the object safely against removal, hold the lock around the call and pass lock 0,
// since a lock taken here is released on return.
int32_t upnp_cp_queue_get_object_at_index(upnp_cp_queue *queue, int32_t position, int32_t lock,
                                          upnp_cp_queue_object **out, int32_t *out_position) noexcept {
  if (out) *out = nullptr;
  if (out_position) *out_position = -1;
  if (!queue || !out) return UPNP_CLIENT_INVALID_PARAMETER;
  queue_guard guard(queue, lock);
  if (!guard.held()) return UPNP_CLIENT_GOING_DOWN;
  // A queue known to be empty is an error here, while object_at reports success with a null object
  // if a repair empties it. Callers should test both the code and the object.
  if (queue->object_count == 0) return UPNP_CLIENT_NOT_FOUND;
  return object_at(queue, position, out, out_position);
}

namespace {

// The linear search behind the three lookups below; the first match in queue order wins. The walk
// ends at the count as well as at a null link, so a ring cannot hold it.
template <typename Match>
int32_t find_first(upnp_cp_queue *queue, int32_t lock, upnp_cp_queue_object **out, int32_t *out_position,
                   Match match) {
  if (out) *out = nullptr;
  if (out_position) *out_position = -1;
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  queue_guard guard(queue, lock);
  if (!guard.held()) return UPNP_CLIENT_GOING_DOWN;
  int32_t i = 0;
  for (upnp_cp_queue_object *o = queue->first_object; o && static_cast<uint32_t>(i) < queue->object_count;
       o = o->next, ++i)
    if (match(o)) {
      if (out) *out = o;
      if (out_position) *out_position = i;
      return UPNP_CLIENT_OK;
    }
  return UPNP_CLIENT_NOT_FOUND;
}

}  // namespace

// Ids are unique only within a server, so both the server index and the id have to match. A null
// id finds an object of that server stored without one.
int32_t upnp_cp_queue_find_object(upnp_cp_queue *queue, int32_t server_index, const char *object_id, int32_t lock,
                                  upnp_cp_queue_object **out, int32_t *out_position) noexcept {
  return find_first(queue, lock, out, out_position, [&](const upnp_cp_queue_object *o) {
    return o->server_index == server_index && same_text(o->object_id, object_id);
  });
}

// A null bookmark finds the first object that has none.
int32_t upnp_cp_queue_find_object_by_bookmark(upnp_cp_queue *queue, const char *bookmark, int32_t lock,
                                              upnp_cp_queue_object **out, int32_t *out_position) noexcept {
  return find_first(queue, lock, out, out_position,
                    [&](const upnp_cp_queue_object *o) { return same_text(o->bookmark, bookmark); });
}

// Compares addresses and does not read object, so it can also tell whether a pointer is still in
// the queue.
int32_t upnp_cp_queue_get_index(upnp_cp_queue *queue, const upnp_cp_queue_object *object, int32_t lock,
                                int32_t *out_position) noexcept {
  if (out_position) *out_position = -1;
  if (!queue || !object) return UPNP_CLIENT_INVALID_PARAMETER;
  return find_first(queue, lock, nullptr, out_position,
                    [&](const upnp_cp_queue_object *o) { return o == object; });
}

// Begins with the given object itself; to go on after a hit, pass its next object and its position
// plus 1. Starting at position 2 with the first selected object at 4, it returns that one and 4.
// When none is left it returns null, with the position counted past the last object. No lock is
// taken.
upnp_cp_queue_object *upnp_cp_queue_next_selected(upnp_cp_queue_object *object, int32_t position,
                                                  int32_t *out_position) noexcept {
  for (; object; object = object->next, ++position)
    if (object->selected) break;
  if (out_position) *out_position = position;
  return object;
}

int32_t upnp_cp_queue_remove_object(upnp_cp_queue *queue, upnp_cp_queue_object *object, int32_t lock) noexcept {
  if (!object) return UPNP_CLIENT_INVALID_PARAMETER;
  // Without a queue there is nothing to unlink, so the object is freed and the call still reports
  // an invalid parameter. The caller must not use the object afterwards.
  if (!queue) {
    upnp_cp_queue_release_object(object, nullptr, 0);
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  {
    queue_guard guard(queue, lock);
    if (!guard.held()) return UPNP_CLIENT_GOING_DOWN;
    // An object whose neighbours do not point back at it is not in this
    // queue; unlinking it would corrupt the chain.
    const bool linked = (object->previous ? object->previous->next == object : queue->first_object == object) &&
                        (object->next ? object->next->previous == object : queue->last_object == object);
    if (!linked) return UPNP_CLIENT_NOT_FOUND;
    // No binding may keep a pointer to an object about to be freed. If it was the current one, its
    // follower becomes next, so play can go on from there; at the end of the queue that is null.
    for_each_binding(queue, [&](upnp_cp_queue_renderer *b) {
      if (b->current_object == object) {
        b->current_object = nullptr;
        b->next_object = object->next;
      } else if (b->next_object == object) {
        b->next_object = object->next;
      }
    });
    unlink_block(queue, object, object);
    if (queue->object_count > 0) --queue->object_count;
    if (object->selected && queue->selected_count > 0) --queue->selected_count;
  }
  // Freed after the scope above has ended, so a lock taken here is not held meanwhile. The null
  // callback means that private_data is not reported.
  upnp_cp_queue_release_object(object, nullptr, 0);
  return UPNP_CLIENT_OK;
}

// One lock covers both the lookup and the removal, so the object cannot go away between the two;
// the inner calls get lock 0. As in the lookup, -1 removes the last object.
int32_t upnp_cp_queue_remove_object_at(upnp_cp_queue *queue, int32_t position, int32_t lock) noexcept {
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  queue_guard guard(queue, lock);
  if (!guard.held()) return UPNP_CLIENT_GOING_DOWN;
  upnp_cp_queue_object *o = nullptr;
  const int32_t rc = upnp_cp_queue_get_object_at_index(queue, position, 0, &o, nullptr);
  if (rc != UPNP_CLIENT_OK) return rc;
  if (!o) return UPNP_CLIENT_NOT_FOUND;
  return upnp_cp_queue_remove_object(queue, o, 0);
}

// Detaches the whole chain under the lock and frees it afterwards. When the caller holds the lock,
// the callbacks run with it held.
void upnp_cp_queue_clear(upnp_cp_queue *queue, int32_t caller_holds_lock) noexcept {
  if (!queue) return;
  if (!caller_holds_lock && !upnp_cp_force_lock_queue(queue)) return;
  upnp_cp_queue_object *objects = queue->first_object;
  queue->first_object = queue->last_object = nullptr;
  queue->object_count = 0;
  queue->selected_count = 0;
  // The bindings stay, but must not point into the chain that is about to be freed.
  for_each_binding(queue, [](upnp_cp_queue_renderer *b) {
    b->current_object = nullptr;
    b->next_object = nullptr;
  });
  // Read before the unlock, as the queue may change or go away after it.
  const upnp_cp_queue_callback callback = queue->callback;
  if (!caller_holds_lock) upnp_cp_unlock_queue(queue);
  upnp_cp_queue_release_objectlist(objects, callback, UPNP_CP_QUEUE_EVENT_CLEARED);
}

// to is the position the block's first object has after the move. In A B C D E, moving 2 objects
// from 1 to 2 gives A D B C E, with B at 2. A negative count takes everything from from to the
// end, and a count too large is cut there. Bindings need no change because the objects keep their
// addresses.
int32_t upnp_cp_queue_move_objects(upnp_cp_queue *queue, int32_t from, int32_t to, int32_t count, int32_t lock,
                                   int32_t *moved, int32_t *new_position) noexcept {
  if (moved) *moved = 0;
  if (new_position) *new_position = -1;
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  queue_guard guard(queue, lock);
  if (!guard.held()) return UPNP_CLIENT_GOING_DOWN;
  if (queue->object_count == 0) return UPNP_CLIENT_NOT_FOUND;
  if (count == 0) return UPNP_CLIENT_OK;
  if (from == to) {
    if (new_position) *new_position = to;
    return UPNP_CLIENT_OK;
  }
  upnp_cp_queue_object *first = nullptr;
  int32_t at = -1;
  int32_t rc = object_at(queue, from, &first, &at);
  if (rc != UPNP_CLIENT_OK || !first) return rc;
  // The block: up to count objects from first on.
  upnp_cp_queue_object *last = first;
  uint32_t n = 1;
  const uint32_t wanted = count < 0 ? queue->object_count : static_cast<uint32_t>(count);
  while (n < wanted && last->next && n < queue->object_count) {
    last = last->next;
    ++n;
  }
  // There is nothing left to move around, so moved stays 0 and new_position stays -1.
  if (n >= queue->object_count) return UPNP_CLIENT_OK;  // the whole queue
  const uint32_t total = queue->object_count;
  // Compares the clamped position, because a negative from stands for the last object.
  const bool forward = at < to;
  if (to == 0) {
    if (first != queue->first_object) {
      unlink_block(queue, first, last);
      link_block_before(queue, first, last, queue->first_object);
    }
  } else if (to < 0 || static_cast<uint32_t>(to) >= total || (forward && static_cast<uint32_t>(to) >= total - n)) {
    // A forward move ends here once the block would reach the end. With 5 objects and a block of
    // 2, three others remain, so to 3 means behind all of them.
    if (last != queue->last_object) {
      unlink_block(queue, first, last);
      link_block_before(queue, first, last, nullptr);
    }
  } else {
    // Reached when a clamped from lands on to: with 5 objects, from -1 and to 4 both mean the last
    // one, which is already in place.
    if (to >= at && last == queue->last_object) return UPNP_CLIENT_OK;
    upnp_cp_queue_object *anchor = nullptr;
    // Found before the unlinking, so positions still count the block. Going forward, its n objects
    // will vanish from in front of the target: in A B C D E with B C going to 2, the anchor is at
    // 2 + 2 = 4, which is E. Going backward, the object at to is itself the anchor.
    rc = object_at(queue, forward ? to + static_cast<int32_t>(n) : to, &anchor, nullptr);
    if (rc != UPNP_CLIENT_OK || !anchor) return rc;
    unlink_block(queue, first, last);
    link_block_before(queue, first, last, anchor);
  }
  if (moved) *moved = static_cast<int32_t>(n);
  // Counted afresh from the front, so the result is right for clamped and end positions too.
  if (new_position) *new_position = position_of(queue, first);
  return UPNP_CLIENT_OK;
}

// Takes no lock, so the caller must hold it. selected_count changes only when the flag really
// flips; selecting an object twice counts it once. The object must belong to this queue, which is
// not checked.
int32_t upnp_cp_queue_set_selection(upnp_cp_queue *queue, upnp_cp_queue_object *object, int32_t selected,
                                    int32_t *previous) noexcept {
  if (previous) *previous = 0;
  if (!queue || !object) return UPNP_CLIENT_INVALID_PARAMETER;
  const int32_t was = object->selected;
  if (previous) *previous = was;
  object->selected = selected ? 1 : 0;
  if (!was && object->selected) ++queue->selected_count;
  if (was && !object->selected && queue->selected_count > 0) --queue->selected_count;
  return UPNP_CLIENT_OK;
}

// Returns the state before the toggle, not the new one: 0 means the object is selected now.
int32_t upnp_cp_queue_toggle_selection(upnp_cp_queue *queue, upnp_cp_queue_object *object) noexcept {
  if (!queue || !object) return 0;
  int32_t previous = 0;
  upnp_cp_queue_set_selection(queue, object, !object->selected, &previous);
  return previous;
}

// Relinks the same objects in a random order. Their addresses and selected flags stay, so the
// bindings and selected_count remain valid.
int32_t upnp_cp_shuffle_queue(upnp_cp_queue *queue, int32_t lock) noexcept {
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  queue_guard guard(queue, lock);
  if (!guard.held()) return UPNP_CLIENT_GOING_DOWN;
  // Restarts the rand() sequence for the whole process, not just for this queue.
  srand(static_cast<unsigned>(time(nullptr)));
  // The remaining objects in chain order; drawing the k-th of them and
  // closing the gap keeps the order of the others as the chain would. The
  // walk stops at the count, or earlier at a null link.
  std::vector<upnp_cp_queue_object *> remaining;
  int32_t n = 0;
  for (upnp_cp_queue_object *o = queue->first_object; o && static_cast<uint32_t>(n) <= queue->object_count;
       o = o->next, ++n)
    remaining.push_back(o);
  upnp_cp_queue_object *head = nullptr, *tail = nullptr;
  uint32_t shuffled = 0;
  while (!remaining.empty()) {
    const size_t r = remaining.size();
    // From A B C D, a k of 2 draws C and leaves A B D for the next round. The last object needs no
    // draw.
    const size_t k = r > 1 ? static_cast<size_t>(rand()) % r : 0;
    upnp_cp_queue_object *o = remaining[k];
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(k));
    // Both links are written from scratch, so nothing of the old order is left in the chain.
    o->previous = tail;
    o->next = nullptr;
    if (tail)
      tail->next = o;
    else
      head = o;
    tail = o;
    ++shuffled;
  }
  queue->first_object = head;
  queue->last_object = tail;
  if (shuffled != queue->object_count) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_cp_shuffle_queue: queue corrupted (counter: %u, shuffled: %u)",
             queue->object_count, shuffled);
    queue->object_count = shuffled;
  }
  return UPNP_CLIENT_OK;
}

// Appends copies to the end of target with new texts of their own; private_data is not passed on,
// so source and target never share it. If a copy fails, those made before stay in target and are
// still reported.
int32_t upnp_cp_copy_queue_objects(upnp_cp_queue *source, upnp_cp_queue *target, int32_t selected_only,
                                   int32_t keep_selection, int32_t lock, int32_t *copied,
                                   int32_t *first_position) noexcept {
  if (copied) *copied = 0;
  if (first_position) *first_position = -1;
  if (!source || !target) return UPNP_CLIENT_INVALID_PARAMETER;
  if (lock && !upnp_cp_lock_queue(source)) return UPNP_CLIENT_GOING_DOWN;
  // If the target's lock cannot be had, the source's has to be given back before returning.
  if (lock && !upnp_cp_lock_queue(target)) {
    upnp_cp_unlock_queue(source);
    return UPNP_CLIENT_GOING_DOWN;
  }
  // Copies are appended, so the old count is the position of the first one: with 4 objects in
  // target, three copies land at 4, 5 and 6.
  const int32_t before = static_cast<int32_t>(target->object_count);
  int32_t rc = UPNP_CLIENT_OK, n = 0;
  // Bounded by the source's count at the start, so that copying a queue
  // into itself ends.
  const uint32_t limit = source->object_count;
  uint32_t i = 0;
  for (upnp_cp_queue_object *o = source->first_object; o && i < limit && rc == UPNP_CLIENT_OK; o = o->next, ++i) {
    // An object with neither id nor url would be refused by upnp_cp_queue_create_object and end
    // the whole copy, so it is passed over.
    if (!filled(o->object_id) && !filled(o->url)) continue;
    if (selected_only && !o->selected) continue;
    // Lock 0, because the target's lock is either held from above or is the caller's.
    rc = upnp_cp_queue_add_object(target, o->object_id, o->bookmark, o->metadata, o->url, o->server_index, -1,
                                  keep_selection ? o->selected : 0, nullptr, 0, nullptr, nullptr);
    if (rc == UPNP_CLIENT_OK) ++n;
  }
  if (copied) *copied = n;
  if (first_position) *first_position = n > 0 ? before : -1;
  if (lock) {
    upnp_cp_unlock_queue(target);
    upnp_cp_unlock_queue(source);
  }
  return rc;
}
