#include "upnp_client_list.h"

#include <pthread.h>

#include <cstring>
#include <mutex>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_thread.h"

struct upnp_client_mutex {
  CriticalSection section;
  // Both guarded by g_references. refs counts the threads between reading
  // the mutex from its variable and entering it (and the deleter while it
  // lets go); deleted is set once the variable was cleared.
  int32_t refs;
  int32_t deleted;
};

namespace {

// Guards the mutex variables against their deletion and the reference
// counts; held only for a few instructions, never while waiting.
std::mutex g_references;

// The control point is running, or its servers restart after a network
// change.
bool control_point_up() { return g_server_running.load() == 1 || upnp_server_is_in_restart() != 0; }

// A reference to the mutex in *variable, or null when it holds none.
upnp_client_mutex *take_reference(upnp_client_mutex **variable) {
  std::lock_guard<std::mutex> guard(g_references);
  upnp_client_mutex *mutex = *variable;
  if (mutex) ++mutex->refs;
  return mutex;
}

// Gives a reference back; the last one of a deleted mutex frees it.
void drop_reference(upnp_client_mutex *mutex) {
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(g_references);
    last = --mutex->refs == 0 && mutex->deleted;
  }
  if (!last) return;
  DeleteCriticalSection(&mutex->section);
  upnp_free_impl(mutex);
}

// Enters a mutex this thread holds a reference to, and gives the reference
// back. False, with the mutex left again, when it was deleted meanwhile or
// (unless force) the control point is no longer up.
bool enter_referenced(upnp_client_mutex *mutex, bool force) {
  EnterCriticalSection(&mutex->section);
  bool deleted = false;
  {
    std::lock_guard<std::mutex> guard(g_references);
    deleted = mutex->deleted != 0;
  }
  bool held = !deleted && (force || control_point_up());
  if (!held) LeaveCriticalSection(&mutex->section);
  drop_reference(mutex);
  return held;
}

void log_error(const char *text, int32_t count = -1) {
  if (count < 0)
    upnp_log_err_impl(LOG_SYSTEM, "%s", text);
  else
    upnp_log_err_impl(LOG_SYSTEM, text, static_cast<int>(count));
}

// ---- list and member locks with their counts ----

// Raises a lock count after a lock; above 0 already, the same thread held
// the lock before, which is logged and allowed.
void count_locked(uint8_t *count, const char *already) {
  if (*count > 0) log_error(already, *count);
  ++*count;
}

// Lowers a lock count before an unlock; false (logged) when the count says
// the lock is not held, and the mutex is then left alone.
bool count_unlocked(uint8_t *count, const char *not_locked) {
  if (*count == 0) {
    log_error(not_locked);
    return false;
  }
  --*count;
  return true;
}

bool lock_list(upnp_client_list *list, bool force) {
  if (!list->mutex) return true;
  if (!upnp_client_lock_mutex(&list->mutex, force ? 1 : 0)) return false;
  count_locked(&list->lock_count, "lockList: Already locked: %d");
  return true;
}

void unlock_list(upnp_client_list *list) {
  if (list->mutex && count_unlocked(&list->lock_count, "unlockList: Mutex not locked"))
    upnp_client_unlock_mutex(list->mutex);
}

// Under the list lock: a reference to the lock of a lockable member, to be
// entered once the list lock is left (rule 3); null for other members.
upnp_client_mutex *member_reference(upnp_client_list_member *member) {
  return member->lockable && member->mutex ? take_reference(&member->mutex) : nullptr;
}

// Enters a member lock through its reference. Once it is held the member
// cannot be freed, so its count may be touched.
bool enter_member(upnp_client_list_member *member, upnp_client_mutex *reference, bool force) {
  if (!enter_referenced(reference, force)) return false;
  count_locked(&member->lock_count, "lockMember: Already locked: %d");
  return true;
}

void unlock_member(upnp_client_list_member *member) {
  if (member->mutex && count_unlocked(&member->lock_count, "unlockMember: Mutex not locked"))
    upnp_client_unlock_mutex(member->mutex);
}

// ---- finding and linking (under the list lock) ----

upnp_client_list_member *member_in(upnp_client_list_member *chain, const void *item) {
  if (!item) return nullptr;
  for (upnp_client_list_member *m = chain; m; m = m->next)
    if (m->item == item) return m;
  return nullptr;
}

upnp_client_list_member *member_of(const upnp_client_list *list, const void *item) {
  return member_in(list->first, item);
}

void drop_leaving(upnp_client_list *list, upnp_client_list_member *member) {
  for (upnp_client_list_member **at = &list->leaving; *at; at = &(*at)->next) {
    if (*at != member) continue;
    *at = member->next;
    member->next = nullptr;
    return;
  }
}

upnp_client_list_member *member_at(const upnp_client_list *list, int32_t position) {
  upnp_client_list_member *m = position >= 0 ? list->first : nullptr;
  for (int32_t i = 0; m && i < position; ++i) m = m->next;
  return m;
}

bool contains(const upnp_client_list *list, const upnp_client_list_member *member) {
  for (const upnp_client_list_member *m = list->first; m; m = m->next)
    if (m == member) return true;
  return false;
}

// Links member in front of at (null: at the end).
void link_before(upnp_client_list *list, upnp_client_list_member *member, upnp_client_list_member *at) {
  member->next = at;
  member->previous = at ? at->previous : list->last;
  if (member->previous)
    member->previous->next = member;
  else
    list->first = member;
  if (at)
    at->previous = member;
  else
    list->last = member;
}

void unlink(upnp_client_list *list, upnp_client_list_member *member) {
  if (member->previous)
    member->previous->next = member->next;
  else
    list->first = member->next;
  if (member->next)
    member->next->previous = member->previous;
  else
    list->last = member->previous;
  member->previous = member->next = nullptr;
}

// A new member, made before the list lock is taken; a lockable one gets
// its lock, held once when keep_locked is set. No member lock is ever taken
// while the list lock is held (rule 3), not even a new one: lock-order
// checkers then see member locks only before the list lock.
upnp_client_list_member *new_member(void *item, int32_t lockable, int32_t keep_locked) {
  auto *member = static_cast<upnp_client_list_member *>(upnp_calloc_impl(1, sizeof(upnp_client_list_member)));
  if (member && lockable) {
    member->mutex = upnp_client_create_mutex(keep_locked ? 1 : 0);
    if (!member->mutex) {
      upnp_free_impl(member);
      member = nullptr;
    } else {
      member->lock_count = keep_locked ? 1 : 0;
    }
  }
  if (!member) {
    log_error("upnp_client_create_list_member: Out of memory");
    return nullptr;
  }
  member->item = item;
  member->lockable = lockable ? 1 : 0;
  return member;
}

// Frees a new member that was not linked, with its lock.
void discard_member(upnp_client_list_member *member) {
  if (member->mutex) upnp_client_delete_mutex(&member->mutex, member->lock_count > 0 ? 1 : 0);
  upnp_free_impl(member);
}

// Links a new member in front of at (null: at the end), the list lock held,
// and leaves the list lock.
int32_t add_member(upnp_client_list *list, upnp_client_list_member *member, upnp_client_list_member *at) {
  link_before(list, member, at);
  unlock_list(list);
  return 1;
}

// Hands the item of member out and leaves the list lock; with lock_member
// the lock of a lockable member is then taken (not forced).
void *hand_out(upnp_client_list *list, upnp_client_list_member *member, int32_t lock_member) {
  void *item = member ? member->item : nullptr;
  upnp_client_mutex *reference = member && lock_member ? member_reference(member) : nullptr;
  unlock_list(list);
  if (reference && !enter_member(member, reference, false)) return nullptr;
  return item;
}

// Removes member, the list lock held (taken forced), and leaves the list
// lock before waiting for the member lock. Reason 0 calls no destructor.
void remove_member(upnp_client_list *list, upnp_client_list_member *member, int32_t reason, bool member_held) {
  unlink(list, member);
  upnp_client_mutex *reference = nullptr;
  if (member->mutex && !member_held) {
    reference = take_reference(&member->mutex);
    // Out of the list no lookup reaches it any more, but a thread that found
    // it earlier must still find it to give its lock back.
    member->next = list->leaving;
    list->leaving = member;
  }
  unlock_list(list);
  if (reference) {
    // Holding the member lock, waiting for the list lock is safe: no thread
    // waits for a member lock while it holds the list lock.
    if (!enter_member(member, reference, true)) return;
    lock_list(list, true);
    drop_leaving(list, member);
    unlock_list(list);
  }
  if (list->destructor && member->item && reason != 0) list->destructor(member->item, reason);
  if (member->mutex) upnp_client_delete_mutex(&member->mutex, 1);
  memset(member, 0, sizeof *member);
  upnp_free_impl(member);
}

// Removes the members in front of target (from_front) or behind it one by
// one, then target when inclusive; stops when target leaves the list.
void cut_off(upnp_client_list *list, upnp_client_list_member *target, int32_t from_front, int32_t inclusive) {
  for (;;) {
    if (!lock_list(list, true)) return;
    if (!target || !contains(list, target)) {
      unlock_list(list);
      return;
    }
    upnp_client_list_member *victim = from_front ? list->first : list->last;
    if (victim == target) {
      if (inclusive)
        remove_member(list, target, UPNP_CLIENT_LIST_REMOVED, false);
      else
        unlock_list(list);
      return;
    }
    remove_member(list, victim, UPNP_CLIENT_LIST_REMOVED, false);
  }
}

void *pop(upnp_client_list *list, bool first, int32_t member_held) {
  if (!list || !lock_list(list, true)) return nullptr;
  upnp_client_list_member *member = first ? list->first : list->last;
  if (!member) {
    unlock_list(list);
    return nullptr;
  }
  void *item = member->item;
  remove_member(list, member, 0, member_held != 0);
  return item;
}

void remove_end(upnp_client_list *list, bool first, int32_t member_held) {
  if (!list || !lock_list(list, true)) return;
  upnp_client_list_member *member = first ? list->first : list->last;
  if (member)
    remove_member(list, member, UPNP_CLIENT_LIST_REMOVED, member_held != 0);
  else
    unlock_list(list);
}

}  // namespace

// ---- Mutexes ----

upnp_client_mutex *upnp_client_create_mutex(int32_t locked) noexcept {
  auto *mutex = static_cast<upnp_client_mutex *>(upnp_malloc_impl(sizeof(upnp_client_mutex)));
  if (!mutex) return nullptr;
  InitializeCriticalSection(&mutex->section);
  mutex->refs = 0;
  mutex->deleted = 0;
  if (locked) EnterCriticalSection(&mutex->section);
  return mutex;
}

int32_t upnp_client_lock_mutex(upnp_client_mutex **mutex, int32_t force) noexcept {
  if (!mutex) return 0;
  if (!force && !control_point_up()) return 0;
  upnp_client_mutex *held = take_reference(mutex);
  if (!held) return 0;
  return enter_referenced(held, force != 0) ? 1 : 0;
}

void upnp_client_unlock_mutex(upnp_client_mutex *mutex) noexcept {
  if (mutex) LeaveCriticalSection(&mutex->section);
}

int32_t upnp_client_mutex_waiters(upnp_client_mutex **mutex) noexcept {
  std::lock_guard<std::mutex> guard(g_references);
  return mutex && *mutex ? (*mutex)->refs : 0;
}

int32_t upnp_client_delete_mutex(upnp_client_mutex **mutex, int32_t already_held) noexcept {
  if (!mutex) return 0;
  if (!already_held && !upnp_client_lock_mutex(mutex, 1)) return 0;
  upnp_client_mutex *deleted = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_references);
    deleted = *mutex;
    if (!deleted) return 0;
    *mutex = nullptr;
    deleted->deleted = 1;
    ++deleted->refs;
  }
  // Every level this thread holds goes, so that the threads waiting for it
  // get in, see it deleted and back off; the last one out frees it.
  pthread_t self = pthread_self();
  for (int32_t level = 0; level < 1 << 16 && pthread_equal(deleted->section.owner.load(), self); ++level)
    LeaveCriticalSection(&deleted->section);
  drop_reference(deleted);
  return 1;
}

// ---- Lists ----

upnp_client_list *upnp_client_create_list(upnp_client_list_destructor destructor, int32_t locking) noexcept {
  auto *list = static_cast<upnp_client_list *>(upnp_calloc_impl(1, sizeof(upnp_client_list)));
  if (list && locking) {
    list->mutex = upnp_client_create_mutex(0);
    if (!list->mutex) {
      upnp_free_impl(list);
      list = nullptr;
    }
  }
  if (!list) {
    log_error("upnp_client_create_list: Out of memory");
    return nullptr;
  }
  list->destructor = destructor;
  list->locking = locking ? 1 : 0;
  return list;
}

void upnp_client_release_list(upnp_client_list *list) noexcept {
  if (!list || !lock_list(list, true)) return;
  while (list->last) {
    remove_member(list, list->last, UPNP_CLIENT_LIST_RELEASED, false);
    lock_list(list, true);
  }
  if (list->mutex) {
    list->lock_count = 0;
    upnp_client_delete_mutex(&list->mutex, 1);
  }
  memset(list, 0, sizeof *list);
  upnp_free_impl(list);
}

namespace {

// A new member ready to link, and the list lock taken; null (nothing
// left allocated or held) when either fails.
upnp_client_list_member *prepare_add(upnp_client_list *list, void *item, int32_t lockable, int32_t keep_locked) {
  if (!list) return nullptr;
  upnp_client_list_member *member = new_member(item, lockable, keep_locked);
  if (member && !lock_list(list, false)) {
    discard_member(member);
    member = nullptr;
  }
  return member;
}

}  // namespace

int32_t upnp_client_append_list_item(upnp_client_list *list, void *item, int32_t lockable,
                                     int32_t keep_locked) noexcept {
  upnp_client_list_member *member = prepare_add(list, item, lockable, keep_locked);
  return member ? add_member(list, member, nullptr) : 0;
}

int32_t upnp_client_prepend_list_item(upnp_client_list *list, void *item, int32_t lockable,
                                      int32_t keep_locked) noexcept {
  upnp_client_list_member *member = prepare_add(list, item, lockable, keep_locked);
  return member ? add_member(list, member, list->first) : 0;
}

int32_t upnp_client_add_list_item_sorted(upnp_client_list *list, void *item, int32_t lockable, int32_t keep_locked,
                                         upnp_client_list_callback compare, void *a, void *b, void *c) noexcept {
  if (!compare) return 0;
  upnp_client_list_member *member = prepare_add(list, item, lockable, keep_locked);
  if (!member) return 0;
  for (upnp_client_list_member *m = list->first; m; m = m->next) {
    if (!m->item) continue;
    int32_t answer = compare(list, m->item, a, b, c);
    if (answer == UPNP_CLIENT_LIST_INSERT_BEFORE) return add_member(list, member, m);
    if (answer == UPNP_CLIENT_LIST_INSERT_BEHIND) return add_member(list, member, m->next);
    if (answer != UPNP_CLIENT_LIST_GO_ON) {
      unlock_list(list);
      discard_member(member);
      return 0;
    }
  }
  return add_member(list, member, nullptr);
}

void *upnp_client_list_find_item(upnp_client_list *list, upnp_client_list_callback match, void *a, void *b,
                                 int32_t lock_member, void *c) noexcept {
  if (!list || !match || !lock_list(list, false)) return nullptr;
  upnp_client_list_member *found = nullptr;
  for (upnp_client_list_member *m = list->first; m && !found; m = m->next) {
    if (!m->item) continue;
    int32_t answer = match(list, m->item, a, b, c);
    if (answer == UPNP_CLIENT_LIST_ACCEPT) found = m;
    if (answer != UPNP_CLIENT_LIST_ACCEPT && answer != UPNP_CLIENT_LIST_NEXT) break;
  }
  return hand_out(list, found, lock_member);
}

void *upnp_client_list_get_first_item(upnp_client_list *list, int32_t lock_member) noexcept {
  if (!list || !lock_list(list, false)) return nullptr;
  return hand_out(list, list->first, lock_member);
}

void *upnp_client_list_get_last_item(upnp_client_list *list, int32_t lock_member) noexcept {
  if (!list || !lock_list(list, false)) return nullptr;
  return hand_out(list, list->last, lock_member);
}

void *upnp_client_list_get_next_item(upnp_client_list *list, void *item, int32_t lock_member) noexcept {
  if (!list || !item || !lock_list(list, false)) return nullptr;
  upnp_client_list_member *member = member_of(list, item);
  return hand_out(list, member ? member->next : nullptr, lock_member);
}

void *upnp_client_list_get_previous_item(upnp_client_list *list, void *item, int32_t lock_member) noexcept {
  if (!list || !item || !lock_list(list, false)) return nullptr;
  upnp_client_list_member *member = member_of(list, item);
  return hand_out(list, member ? member->previous : nullptr, lock_member);
}

void *upnp_client_get_list_item(upnp_client_list *list, int32_t position, int32_t lock_member) noexcept {
  if (!list || !lock_list(list, false)) return nullptr;
  return hand_out(list, member_at(list, position), lock_member);
}

int32_t upnp_client_list_get_item_index(upnp_client_list *list, void *item) noexcept {
  if (!list || !item || !lock_list(list, false)) return -1;
  int32_t position = 0;
  upnp_client_list_member *m = list->first;
  for (; m && m->item != item; m = m->next) ++position;
  unlock_list(list);
  return m ? position : -1;
}

int32_t upnp_client_list_has_item(upnp_client_list *list, void *item) noexcept {
  return upnp_client_list_get_item_index(list, item) >= 0 ? 1 : 0;
}

int32_t upnp_client_list_count_items(upnp_client_list *list) noexcept {
  if (!list || !lock_list(list, false)) return 0;
  int32_t count = 0;
  for (upnp_client_list_member *m = list->first; m; m = m->next) ++count;
  unlock_list(list);
  return count;
}

int32_t upnp_client_lock_list_item(upnp_client_list *list, void *item) noexcept {
  if (!list || !item || !lock_list(list, false)) return 0;
  upnp_client_list_member *member = member_of(list, item);
  upnp_client_mutex *reference = member ? member_reference(member) : nullptr;
  unlock_list(list);
  if (!member) return 0;
  return !reference || enter_member(member, reference, false) ? 1 : 0;
}

void upnp_client_unlock_list_item(upnp_client_list *list, void *item) noexcept {
  if (!list || !item || !lock_list(list, true)) return;
  // Given back under the list lock: the caller holds the member lock, and
  // leaving a lock never waits.
  upnp_client_list_member *member = member_of(list, item);
  if (!member) member = member_in(list->leaving, item);
  if (member) unlock_member(member);
  unlock_list(list);
}

void upnp_client_remove_list_item(upnp_client_list *list, void *item, int32_t member_held) noexcept {
  if (!list || !item || !lock_list(list, true)) return;
  upnp_client_list_member *member = member_of(list, item);
  if (member)
    remove_member(list, member, UPNP_CLIENT_LIST_REMOVED, member_held != 0);
  else
    unlock_list(list);
}

void upnp_client_remove_first_list_item(upnp_client_list *list, int32_t member_held) noexcept {
  remove_end(list, true, member_held);
}

void upnp_client_remove_last_list_item(upnp_client_list *list, int32_t member_held) noexcept {
  remove_end(list, false, member_held);
}

void *upnp_client_pop_first_list_item(upnp_client_list *list, int32_t member_held) noexcept {
  return pop(list, true, member_held);
}

void *upnp_client_pop_last_list_item(upnp_client_list *list, int32_t member_held) noexcept {
  return pop(list, false, member_held);
}

void upnp_client_cut_off_list(upnp_client_list *list, void *item, int32_t from_front, int32_t inclusive) noexcept {
  if (!list || !item || !lock_list(list, true)) return;
  upnp_client_list_member *target = member_of(list, item);
  unlock_list(list);
  cut_off(list, target, from_front, inclusive);
}

void upnp_client_cut_off_list_at(upnp_client_list *list, int32_t position, int32_t from_front,
                                 int32_t inclusive) noexcept {
  if (!list || !lock_list(list, true)) return;
  upnp_client_list_member *target = member_at(list, position);
  unlock_list(list);
  cut_off(list, target, from_front, inclusive);
}
