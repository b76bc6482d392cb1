#pragma once

// The control point's locked lists and its recursive mutexes.
//
// A list is doubly linked; a list created with locking has a list lock, and
// a member added as lockable has a lock of its own. Three rules hold for
// every operation:
//  1. The list lock is held only inside one operation.
//  2. An operation with a lock-member (keep-locked) flag may return with the
//     member lock of the returned or added item held; the caller gives it
//     back with upnp_client_unlock_list_item. Holding it keeps the item
//     alive (a removal waits for it before the destructor runs), not in the
//     list.
//  3. No thread takes a member lock while it holds the list lock (a new
//     member's lock is taken before the list lock); giving one back under
//     it is allowed.
//
// Locks taken "not forced" need the control point running (g_server_running
// is 1) or restarting (upnp_server_is_in_restart); otherwise the operation
// changes nothing and answers 0, null or -1. Removals, pops, cut-offs, the
// release and unlocking a member are forced and work at any time, so that
// clean-up succeeds during and after the stop.
//
// A deleted mutex stays allocated while threads that were waiting for it
// still hold a reference: each of them enters it, sees it deleted and backs
// off with 0, and the last one frees it. So a deletion never sleeps, and
// no thread touches freed memory.
//
// Items belong to the caller; the list calls its item destructor (when set)
// for a removed item that is not null, with reason 1 (single removals and
// cut-offs) or 2 (release of the whole list), without the list lock and
// with the member lock held. Pops hand the item back instead.

#include <cstdint>

// A library mutex: a recursive lock on the heap. Code keeps it in a
// variable and passes the variable's address (a mutex reference), so that
// deletion can clear the variable.
struct upnp_client_mutex;

struct upnp_client_list;

// Removal reasons passed to the item destructor.
enum upnp_client_list_reason : int32_t {
  UPNP_CLIENT_LIST_REMOVED = 1,
  UPNP_CLIENT_LIST_RELEASED = 2,
};

// Answers of the compare callback of the sorted insert.
enum upnp_client_list_order : int32_t {
  UPNP_CLIENT_LIST_INSERT_BEFORE = 1,
  UPNP_CLIENT_LIST_INSERT_BEHIND = 2,
  UPNP_CLIENT_LIST_GO_ON = 3,
};

// Answers of the match callback of the find: accept the item, or go on;
// anything else ends the search without a result.
enum upnp_client_list_match : int32_t {
  UPNP_CLIENT_LIST_NEXT = 3,
  UPNP_CLIENT_LIST_ACCEPT = 4,
};

typedef void (*upnp_client_list_destructor)(void *item, int32_t reason);
// Called with the list lock held for every member with an item; must not
// add to or remove from that list, nor wait for threads that use it.
typedef int32_t (*upnp_client_list_callback)(upnp_client_list *list, void *item, void *a, void *b, void *c);

struct upnp_client_list_member {
  void *item;                         // the caller's; members with null are skipped by lookups
  upnp_client_mutex *mutex;           // only for lockable members
  upnp_client_list_member *previous;
  upnp_client_list_member *next;
  int32_t lockable;
  uint8_t lock_count;  // raised by every lock of the member by these operations
};

struct upnp_client_list {
  upnp_client_list_member *first;
  upnp_client_list_member *last;
  upnp_client_mutex *mutex;  // only for a list created with locking
  upnp_client_list_destructor destructor;
  int32_t locking;
  uint8_t lock_count;  // raised by every lock of the list by these operations
  // Members unlinked by a removal that waits for their lock, chained by
  // next: their holder still finds them to give the lock back.
  upnp_client_list_member *leaving;
};

// ---- Mutexes ----

// Returns a new mutex, already entered once by the calling thread when
// locked is set; null when memory runs out.
[[nodiscard]] upnp_client_mutex *upnp_client_create_mutex(int32_t locked) noexcept;

// Enters the mutex in *mutex one more level. Returns 1 when it is held, 0
// for a null reference or variable, when the mutex was deleted while this
// thread waited, or (unless force) when the control point is neither
// running nor restarting.
int32_t upnp_client_lock_mutex(upnp_client_mutex **mutex, int32_t force) noexcept;

// Leaves the mutex one level; null is ignored.
void upnp_client_unlock_mutex(upnp_client_mutex *mutex) noexcept;

// The number of threads that took the mutex in *mutex from its variable
// and have not entered it yet (waiting for it, most likely); 0 for a null
// reference or variable. A deletion lets each of them in to back off.
int32_t upnp_client_mutex_waiters(upnp_client_mutex **mutex) noexcept;

// Deletes the mutex in *mutex and clears the variable: locks it (forced)
// unless already_held, then leaves every level this thread holds. Threads
// still waiting for it get 0. Returns 1, or 0 for a null reference, an
// empty variable or a failed lock.
int32_t upnp_client_delete_mutex(upnp_client_mutex **mutex, int32_t already_held) noexcept;

// ---- Lists: lifecycle ----

// Returns a new empty list, null when memory runs out.
[[nodiscard]] upnp_client_list *upnp_client_create_list(upnp_client_list_destructor destructor,
                                                        int32_t locking) noexcept;

// Removes every member from the last to the first (reason 2), deletes the
// list lock and frees the list; null is ignored. Forced.
void upnp_client_release_list(upnp_client_list *list) noexcept;

// ---- Lists: adding (not forced; 1 added, 0 not) ----

// Add item at the end or the front. A lockable member gets a lock, held on
// return when keep_locked is set.
int32_t upnp_client_append_list_item(upnp_client_list *list, void *item, int32_t lockable,
                                     int32_t keep_locked) noexcept;
int32_t upnp_client_prepend_list_item(upnp_client_list *list, void *item, int32_t lockable,
                                      int32_t keep_locked) noexcept;

// Inserts item where compare(list, member item, a, b, c) first answers 1
// (in front of that member) or 2 (behind it), walking from the first member;
// 3 goes on, at the end item is appended; any other answer inserts nothing
// and gives 0. The new item is not passed: callers pass its key.
int32_t upnp_client_add_list_item_sorted(upnp_client_list *list, void *item, int32_t lockable, int32_t keep_locked,
                                         upnp_client_list_callback compare, void *a, void *b, void *c) noexcept;

// ---- Lists: lookups (not forced) ----

// Returns the first item that match(list, item, a, b, c) accepts (4),
// walking from the first member (3 goes on, else no result); with
// lock_member its member lock is held on return (null when that fails).
void *upnp_client_list_find_item(upnp_client_list *list, upnp_client_list_callback match, void *a, void *b,
                                 int32_t lock_member, void *c) noexcept;

// Return the item of the first, last, next or previous member, or of the
// member at position (from 0); null at either end, for an item not in the
// list, or a position at or past the count. With lock_member a lockable
// member's lock is held on return.
void *upnp_client_list_get_first_item(upnp_client_list *list, int32_t lock_member) noexcept;
void *upnp_client_list_get_last_item(upnp_client_list *list, int32_t lock_member) noexcept;
void *upnp_client_list_get_next_item(upnp_client_list *list, void *item, int32_t lock_member) noexcept;
void *upnp_client_list_get_previous_item(upnp_client_list *list, void *item, int32_t lock_member) noexcept;
void *upnp_client_get_list_item(upnp_client_list *list, int32_t position, int32_t lock_member) noexcept;

// Returns the position of item, -1 when absent.
int32_t upnp_client_list_get_item_index(upnp_client_list *list, void *item) noexcept;

// Returns 1 when item is in the list, else 0.
int32_t upnp_client_list_has_item(upnp_client_list *list, void *item) noexcept;

// Returns the number of members, null items included.
int32_t upnp_client_list_count_items(upnp_client_list *list) noexcept;

// ---- Member locks ----

// Returns 1 when item was found, its member lock then held (for a lockable
// member); else 0. Not forced.
int32_t upnp_client_lock_list_item(upnp_client_list *list, void *item) noexcept;

// Leaves one level of item's member lock, also while a removal of the item
// waits for it. Forced.
void upnp_client_unlock_list_item(upnp_client_list *list, void *item) noexcept;

// ---- Removals (forced) ----
//
// member_held tells that the caller holds the member lock of the member
// removed (taken with upnp_client_lock_list_item or a lock-member lookup);
// the removal gives that level back instead of waiting for the lock.

// Removes item's member (reason 1).
void upnp_client_remove_list_item(upnp_client_list *list, void *item, int32_t member_held) noexcept;

// Remove the first / last member (reason 1).
void upnp_client_remove_first_list_item(upnp_client_list *list, int32_t member_held) noexcept;
void upnp_client_remove_last_list_item(upnp_client_list *list, int32_t member_held) noexcept;

// Remove the first / last member and return its item without calling the
// destructor; null when the list is empty.
void *upnp_client_pop_first_list_item(upnp_client_list *list, int32_t member_held) noexcept;
void *upnp_client_pop_last_list_item(upnp_client_list *list, int32_t member_held) noexcept;

// Removes every member in front of item's member (from_front) or behind it,
// then that member too when inclusive (reason 1).
void upnp_client_cut_off_list(upnp_client_list *list, void *item, int32_t from_front, int32_t inclusive) noexcept;

// The same with the member at position; nothing when the list is shorter.
void upnp_client_cut_off_list_at(upnp_client_list *list, int32_t position, int32_t from_front,
                                 int32_t inclusive) noexcept;
