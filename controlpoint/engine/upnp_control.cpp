/*
 * Starts and stops the control point and does its periodic work on two joinable threads.
 * Initialisation creates the tables and the interface mutex, then connects discovery and the
 * servers, and starts the threads last; the exit joins both threads before it releases the tables.
 * Device changes enter a linked list under the control-point lock and leave it through
 * upnp_control_deliver_events, which calls the registered callback with the lock released. Two
 * shared times tie the rest to the scheduler: failures and network changes set the validation
 * deadline, while successful subscriptions lower the next renewal point.
 */
#include "upnp_control.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "upnp_client_list.h"
#include "upnp_cp_device.h"
#include "upnp_cp_eventing.h"
#include "upnp_cp_ini_file.h"
#include "upnp_cp_ssdp.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_result.h"
#include "upnp_run_state.h"
#include "upnp_server.h"
#include "upnp_thread.h"

namespace {

// Atomic because it is read without the control-point lock. The delivery loads it anew for each
// event, so a replaced callback takes effect from the next event on.
std::atomic<upnp_cp_network_callback> g_callback{nullptr};

// Pending network events, guarded by the control-point lock.
upnp_cp_network_event *g_events_head = nullptr;
// Head and tail are null together when the list is empty; upnp_control_notify_callback refuses to
// append when a head exists without a tail.
upnp_cp_network_event *g_events_tail = nullptr;

// Written by several threads and read by the scheduler each second. They
// are 64-bit sums, which a 32-bit target cannot load or store atomically
// without a library: a small lock of their own guards them.
class shared_time {
 public:
  int64_t load() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return value_;
  }
  void store(int64_t value) {
    std::lock_guard<std::mutex> guard(mutex_);
    value_ = value;
  }
  // Lowers the time to point unless it is set and earlier already.
  void lower(int64_t point) {
    // Comparison and store share one lock, so two subscribe threads finishing together cannot lose
    // the earlier point. From 0, lower(500) stores 500, a following lower(800) changes nothing,
    // and lower(300) stores 300.
    std::lock_guard<std::mutex> guard(mutex_);
    if (value_ <= 0 || point < value_) value_ = point;
  }

 private:
  // Mutable so that load can stay const and still take the lock.
  mutable std::mutex mutex_;
  // 0 means not set; the scheduler acts on values above 0 only.
  int64_t value_ = 0;
};

// Calendar seconds after which the scheduler validates at once instead of waiting for its
// 60-second period. The revalidation functions set it and the scheduler clears it when it acts on
// it.
shared_time g_validation_deadline;
// The earliest known renewal point of the subscribed services. The scheduler clears it before a
// renewal pass, and the pass and the subscribe threads build it up again.
shared_time g_next_renewal;

// The scheduler and notifier of the current start.
pthread_t g_scheduler = 0;
// 0 stands for a thread that was not started or is joined already, which stop_threads then skips.
pthread_t g_notifier = 0;
// Keeps a repeated initialisation from starting a second pair; stop_threads resets it only after
// both joins.
std::atomic<bool> g_threads_running{false};
// Set by the exit: the pair ends at its next tick whatever the servers do.
std::atomic<bool> g_stopping{false};

// The interface prefix list and its own mutex.
upnp_client_mutex *g_if_mutex = nullptr;
// Rows 0 to g_prefix_count - 1 are valid, each ended by a null character.
char g_prefixes[UPNP_CP_MAX_PREFIXES][UPNP_CP_PREFIX_SIZE];
int32_t g_prefix_count = 0;

// Wall-clock seconds, the same scale as the last-seen and subscribe times they are compared with.
// The notifier measures its spacing with getSystemTime in milliseconds, so the two must not be
// mixed.
int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

// A restart counts as alive, so servers that go down briefly for a network change do not end the
// two threads. The stop flag overrides both server conditions.
bool servers_alive() {
  return !g_stopping.load() && (g_server_running.load() == 1 || upnp_server_is_in_restart());
}

// The event must be off the list already, since its neighbours are not touched here.
void free_event(upnp_cp_network_event *event) {
  if (!event) return;
  if (event->name) upnp_free_impl(event->name);
  upnp_free_impl(event);
}

// Joins the two neighbours, or moves the head or tail when the event is at an end of the list. The
// caller holds the control-point lock and owns the event afterwards; the event's own links stay as
// they were.
void unlink_event(upnp_cp_network_event *event) {
  if (event->previous)
    event->previous->next = event->next;
  else
    g_events_head = event->next;
  if (event->next)
    event->next->previous = event->previous;
  else
    g_events_tail = event->previous;
}

// Filters out the marker for "nothing to renew": lower accepts any point while no time is set and
// would otherwise store it.
void lower_renewal(int64_t point) {
  if (point != UPNP_CP_NO_RENEWAL) g_next_renewal.lower(point);
}

// The renewal points of a record's services: ContentDirectory, or
// AVTransport and RenderingControl.
int32_t renewal_points(int32_t type, const upnp_cp_device *device, int64_t points[2]) {
  if (type == UPNP_CP_SERVER) {
    // The cast relies on the common device part lying at the start of the server record.
    const upnp_cp_server *server = reinterpret_cast<const upnp_cp_server *>(device);
    points[0] = upnp_cp_renewal_point(server->cds.subscribe_time, server->cds.timeout);
    return 1;
  }
  // Any type other than server is read as a renderer here, so a remote UI record must not be
  // passed in.
  const upnp_cp_renderer *renderer = reinterpret_cast<const upnp_cp_renderer *>(device);
  points[0] = upnp_cp_renewal_point(renderer->avt.subscribe_time, renderer->avt.timeout);
  points[1] = upnp_cp_renewal_point(renderer->rcs.subscribe_time, renderer->rcs.timeout);
  return 2;
}

// Called after a successful subscription. For a renderer whose services were both subscribed at
// 1000 with time-outs of 1800 and 600, the points are 1900 and 1300, and the shared time drops to
// 1300 unless it is earlier already.
void schedule_renewal(int32_t type, const upnp_cp_device *device) {
  int64_t points[2];
  const int32_t n = renewal_points(type, device, points);
  for (int32_t i = 0; i < n; ++i) lower_renewal(points[i]);
}

// The argument of the subscribe and unsubscribe threads.
struct subscribe_request {
  int32_t type;
  // Points into the device tables and is not owned. The request around it belongs to the thread
  // once that has started and is freed there.
  upnp_cp_device *device;
};

// Called without the control-point lock: the lock functions are handed on so that the callee can
// lock just the parts that need it.
int32_t subscribe(int32_t type, upnp_cp_device *device) {
  return type == UPNP_CP_SERVER
             ? upnp_cp_subscribe_server(reinterpret_cast<upnp_cp_server *>(device), upnp_cp_lock_section,
                                        upnp_cp_unlock_section)
             : upnp_cp_subscribe_renderer(reinterpret_cast<upnp_cp_renderer *>(device), upnp_cp_lock_section,
                                          upnp_cp_unlock_section);
}

int32_t unsubscribe(int32_t type, upnp_cp_device *device) {
  return type == UPNP_CP_SERVER
             ? upnp_cp_unsubscribe_server(reinterpret_cast<upnp_cp_server *>(device), upnp_cp_lock_section,
                                          upnp_cp_unlock_section)
             : upnp_cp_unsubscribe_renderer(reinterpret_cast<upnp_cp_renderer *>(device), upnp_cp_lock_section,
                                            upnp_cp_unlock_section);
}

// Without the lock the flag keeps its old value, and the caller is not told.
void set_auto_subscribe(upnp_cp_device *device, int32_t value) {
  if (!upnp_cp_lock_section()) return;
  device->auto_subscribe = value;
  upnp_cp_unlock_section();
}

// Copies the friendly name under the lock; false without the lock.
bool copy_name(const upnp_cp_device *device, char *name, size_t size) {
  if (!upnp_cp_lock_section()) return false;
  name[0] = '\0';
  if (device->friendly_name) {
    // strncpy does not terminate a name that fills the buffer, so the last byte is set by hand.
    // With the 256-byte buffers used here, a longer name is cut to 255 bytes.
    strncpy(name, device->friendly_name, size - 1);
    name[size - 1] = '\0';
  }
  upnp_cp_unlock_section();
  return true;
}

// Serves first subscriptions and renewals alike. Success sets the flag and schedules the next
// renewal; failure clears the remains and then tries afresh, revalidates the device or gives up,
// depending on the error code. The thread owns its argument and frees it on every path.
void *handle_subscribe(void *argument) {
  upnp_init_thread("CP_HANDLE_SUBSCRIBE");
  subscribe_request *request = static_cast<subscribe_request *>(argument);
  char name[256];
  // The name is copied because the record may change once the lock is released. If the lock cannot
  // be taken, the thread does nothing but free its request.
  if (copy_name(request->device, name, sizeof name)) {
    const bool server = request->type == UPNP_CP_SERVER;
    if (name[0])
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO,
               server ? "handleSubscribeRequest (re-)subscribing to server %s"
                      : "handleSubscribeRequest(re-)subscribing to renderer %s",
               name);
    int32_t rc = subscribe(request->type, request->device);
    if (rc == 0) {
      set_auto_subscribe(request->device, 1);
      schedule_renewal(request->type, request->device);
    } else {
      // Clears whatever the failed attempt may have left behind before any further step, so a
      // fresh attempt does not build on half a subscription.
      unsubscribe(request->type, request->device);
      // In GENA this error answers a renewal whose subscription id the device no longer knows, for
      // instance after it restarted. The flag tells a renewal from a first attempt: only a device
      // that was subscribed before gets the second try.
      if (rc == UPNP_ERROR_PRECONDITION_FAILED && request->device->auto_subscribe) {
        UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "handleSubscribeRequest Trying to freshly subscribe");
        rc = subscribe(request->type, request->device);
        set_auto_subscribe(request->device, rc == 0 ? 1 : 0);
        if (rc == 0) schedule_renewal(request->type, request->device);
      } else if (rc == UPNP_CLIENT_DEVICE_GONE && upnp_cp_state_is_valid(request->device->state)) {
        // The device did not answer, so it gets a short remaining life and a search is sent. Its
        // flag is cleared as well, which keeps the scheduler from renewing a subscription that is
        // gone.
        upnp_cp_revalidate_device(request->device);
        set_auto_subscribe(request->device, 0);
      } else {
        set_auto_subscribe(request->device, 0);
      }
    }
  }
  upnp_free_impl(request);
  upnp_end_thread();
}

void *handle_unsubscribe(void *argument) {
  upnp_init_thread("CP_HANDLE_UNSUBSCRIBE");
  subscribe_request *request = static_cast<subscribe_request *>(argument);
  // Cleared ahead of the network exchange, so that a renewal pass running meanwhile skips this
  // device. It stays cleared even when the lock cannot be taken below.
  request->device->auto_subscribe = 0;
  char name[256];
  if (copy_name(request->device, name, sizeof name)) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO,
             request->type == UPNP_CP_SERVER ? "handleUnsubscribeRequest Unsubscribing from server %s"
                                             : "handleUnsubscribeRequest Unsubscribing from renderer %s",
             name);
    unsubscribe(request->type, request->device);
  }
  upnp_free_impl(request);
  upnp_end_thread();
}

// resubscribeDevices of one table.
void resubscribe_devices(int32_t type, int64_t now) {
  // The lock is held for the whole pass, so the threads started here wait in copy_name until the
  // table has been walked.
  if (!upnp_cp_lock_section()) return;
  for (int32_t i = 0; i < upnp_cp_getMaxSupported(type); ++i) {
    upnp_cp_device *device = upnp_cp_get_device(i, type);
    if (!upnp_cp_state_is_valid(device->state) || !device->auto_subscribe) continue;
    int64_t points[2];
    const int32_t n = renewal_points(type, device, points);
    bool due = false;
    // One due service is enough to renew the whole device. A service with nothing to renew has the
    // largest 64-bit point and is never due.
    for (int32_t p = 0; p < n; ++p) due = due || now >= points[p];
    if (!due) {
      // The scheduler has just cleared the shared time, so a device that is not due must enter its
      // points again or its renewal would be forgotten. A device that is due gets new points from
      // handle_subscribe.
      for (int32_t p = 0; p < n; ++p) lower_renewal(points[p]);
      continue;
    }
    subscribe_request *request = static_cast<subscribe_request *>(upnp_malloc_impl(sizeof(subscribe_request)));
    if (!request) {
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "resubscribeDevices Out of memory during automatic resubscription");
      break;
    }
    request->type = type;
    request->device = device;
    // Ownership of the request passes on only when the thread starts; otherwise it is freed here.
    if (!upnp_start_thread(handle_subscribe, request, 5)) upnp_free_impl(request);
  }
  upnp_cp_unlock_section();
}

void *cp_scheduler(void *) {
  upnp_init_thread("CP_SCHEDULER");
  // Counting from the thread's start puts the first regular validation a full period later.
  int64_t last_validation = now_seconds();
  for (;;) {
    Sleep(UPNP_CP_SCHEDULER_TICK_MS);
    if (!servers_alive()) break;
    int64_t now = now_seconds();
    bool forced = false;
    const int64_t deadline = g_validation_deadline.load();
    // The strict comparison matches the expiry test in upnp_cp_validate_devices. A device
    // revalidated at 100 for 15 seconds has the deadline 115: at 115 neither test holds, at 116
    // both do. Acting at 115 would use up the deadline on a pass that removes nothing.
    if (deadline > 0 && deadline < now && upnp_cp_lock_section()) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "Enforcing validation of devices after device failure");
      g_validation_deadline.store(0);
      upnp_cp_unlock_section();
      now = now_seconds();
      forced = true;
    }
    if (now - last_validation >= UPNP_CP_VALIDATION_PERIOD_S || forced) {
      // A forced pass restarts the regular period too.
      last_validation = now;
      upnp_cp_validate_devices(UPNP_CP_SERVER, now);
      upnp_cp_validate_devices(UPNP_CP_RENDERER, now);
      upnp_cp_validate_devices(UPNP_CP_RUIS, now);
    }
    const int64_t renewal = g_next_renewal.load();
    if (renewal > 0 && now >= renewal) {
      // Cleared before the passes, not after: subscribe threads started by them lower the time
      // again, and a later reset would wipe out their points.
      g_next_renewal.store(0);
      resubscribe_devices(UPNP_CP_SERVER, now);
      resubscribe_devices(UPNP_CP_RENDERER, now);
    }
    // Left out while the servers restart, although the loop itself goes on then.
    if (g_server_running.load() == 1 && !g_stopping.load()) check_NIC_change(getSystemTime());
  }
  upnp_end_thread();
}

void *cp_notifier(void *) {
  upnp_init_thread("CP_NOTIFIER");
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "Started notifier thread");
  Sleep(UPNP_CP_NOTIFIER_START_DELAY_MS);
  uint64_t last_delivery = 0;
  bool first = true;
  while (servers_alive()) {
    Sleep(UPNP_CP_NOTIFIER_TICK_MS);
    const uint64_t now = getSystemTime();
    // The first flag allows a delivery whatever the clock shows, and a clock that stepped back
    // counts as elapsed. With the last delivery at 10000, a tick at 10200 waits and one at 10250
    // delivers.
    if (first || now < last_delivery || now - last_delivery >= UPNP_CP_EVENT_SPACING_MS) {
      first = false;
      last_delivery = now;
      // When something was delivered, the spacing counts from the end of the callbacks, so a slow
      // callback does not use up the pause.
      if (upnp_control_deliver_events() > 0) last_delivery = getSystemTime();
    }
    // Runs on every tick, independent of the spacing of the network events.
    processSubscriptionEvents();
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "Terminating notifier thread");
  upnp_end_thread();
}

// The flag must be set before the joins, or they would wait for as long as the servers run. The
// caller must not hold the control-point lock, which both threads take, and must not be one of the
// two threads, since a thread cannot join itself.
void stop_threads() {
  g_stopping = true;
  if (g_scheduler) pthread_join(g_scheduler, nullptr);
  if (g_notifier) pthread_join(g_notifier, nullptr);
  g_scheduler = 0;
  g_notifier = 0;
  g_threads_running = false;
}

}  // namespace

// ---- Network events ----

int32_t upnp_control_has_callback() noexcept { return g_callback.load() ? 1 : 0; }

void upnp_control_notify_callback(int32_t kind, int32_t type, int32_t index, const char *name) noexcept {
  if (!g_callback.load() || kind == 2) return;
  // One pending event per device: an added and a removed cancel each other,
  // while a second event of the same kind is merged into the pending one
  // (two added events used to cancel as well, and the API then never
  // learnt of a device that is there).
  for (upnp_cp_network_event *event = g_events_head; event; event = event->next) {
    // Type and index together identify a device. At most one event per pair is ever queued, so the
    // first match settles the call.
    if (event->type != type || event->index != index) continue;
    if (event->kind != kind) {
      unlink_event(event);
      free_event(event);
      return;
    }
    if (name && *name) {
      // The new name is copied before the old one is released, so that running out of memory
      // leaves the pending event with its earlier name.
      char *copy = upnp_strdup_impl(name);
      if (copy) {
        if (event->name) upnp_free_impl(event->name);
        event->name = copy;
      }
    }
    return;
  }
  // Checked only after the loop: an event without a name is never queued, but it can still cancel
  // a pending one of the other kind.
  if (!name || !*name) return;
  if (g_events_head && !g_events_tail) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_CRITICAL, "upnp_control_notify_callback: network event list corrupted");
    return;
  }
  upnp_cp_network_event *event = static_cast<upnp_cp_network_event *>(upnp_calloc_impl(1, sizeof *event));
  char *copy = upnp_strdup_impl(name);
  // Either allocation may have failed alone, so each is released separately and the event is
  // dropped.
  if (!event || !copy) {
    if (event) upnp_free_impl(event);
    if (copy) upnp_free_impl(copy);
    return;
  }
  event->kind = kind;
  event->type = type;
  event->index = index;
  event->name = copy;
  // Appending at the tail delivers events in the order they arose. The next pointer is null
  // already from the zeroed allocation.
  event->previous = g_events_tail;
  if (g_events_tail)
    g_events_tail->next = event;
  else
    g_events_head = event;
  g_events_tail = event;
}

int32_t upnp_control_register_and_fire_callback(upnp_cp_network_callback callback, int32_t fire_servers,
                                                int32_t fire_renderers) noexcept {
  if (!upnp_cp_lock_section()) {
    // The callback is stored even without the lock; the result 0 then says that no events were
    // queued.
    g_callback = callback;
    return 0;
  }
  // Must precede the queueing below, because upnp_control_notify_callback drops everything while
  // no callback is set.
  g_callback = callback;
  if (callback) {
    if (fire_servers)
      for (int32_t i = 0; i < UPNP_CP_MAX_SERVERS; ++i)
        if (const upnp_cp_server *server = upnp_cp_get_server(i))
          upnp_control_notify_callback(UPNP_CP_EVENT_ADDED, UPNP_CP_SERVER, i, server->device.friendly_name);
    if (fire_renderers)
      for (int32_t i = 0; i < UPNP_CP_MAX_RENDERERS; ++i)
        if (const upnp_cp_renderer *renderer = upnp_cp_get_renderer(i))
          upnp_control_notify_callback(UPNP_CP_EVENT_ADDED, UPNP_CP_RENDERER, i, renderer->device.friendly_name);
  }
  upnp_cp_unlock_section();
  return 1;
}

int32_t upnp_control_register_callback(upnp_cp_network_callback callback) noexcept {
  return upnp_control_register_and_fire_callback(callback, 0, 0);
}

int32_t upnp_control_deliver_events() noexcept {
  int32_t delivered = 0;
  // Bounded by the events queued; each round takes one off the list.
  for (int32_t round = 0; round < 100000; ++round) {
    if (!upnp_cp_lock_section()) break;
    upnp_cp_network_event *event = g_events_head;
    if (event) unlink_event(event);
    // The event is off the list and belongs to this thread now, so the callback can run without
    // the lock and may queue new events itself.
    upnp_cp_unlock_section();
    if (!event) break;
    // With no callback registered any more, the event is still taken off, freed and counted.
    if (upnp_cp_network_callback callback = g_callback.load())
      callback(event->kind, event->type, event->index, event->name);
    free_event(event);
    ++delivered;
  }
  return delivered;
}

void upnp_control_clear_events() noexcept {
  while (upnp_cp_network_event *event = g_events_head) {
    unlink_event(event);
    free_event(event);
  }
}

int32_t upnp_control_pending_events() noexcept {
  if (!upnp_cp_lock_section()) return -1;
  int32_t count = 0;
  for (const upnp_cp_network_event *event = g_events_head; event; event = event->next) ++count;
  upnp_cp_unlock_section();
  return count;
}

// ---- Validation ----

int64_t upnp_cp_renewal_point(int32_t subscribe_time, int32_t timeout) noexcept {
  // A service that is not subscribed, or whose subscription never lapses
  // (an infinite time-out is stored as 0), has nothing to renew: with a
  // point of "now" the scheduler would renew it every second.
  if (subscribe_time <= 0 || timeout <= 0) return UPNP_CP_NO_RENEWAL;
  // Widened before the addition so that the sum cannot overflow 32 bits. Subscribed at 1000 with a
  // time-out of 1800 gives 1900, which leaves 900 seconds before the subscription lapses.
  return static_cast<int64_t>(subscribe_time) + timeout / 2;
}

void upnp_cp_validate_devices(int32_t type, int64_t now) noexcept {
  static const char *const words[3] = {"server", "renderer", "ruis"};
  // The type is checked first because it indexes both the tables and the words above.
  if (!upnp_cp_isValidDeviceType(type) || !upnp_cp_lock_section()) return;
  for (int32_t i = 0; i < upnp_cp_getMaxSupported(type); ++i) {
    const upnp_cp_device *device = upnp_cp_get_device(i, type);
    // The two revalidation states belong here, since those records carry the short max-age that is
    // meant to run out.
    if (device->state != UPNP_CP_STATE_VALID && device->state != UPNP_CP_STATE_REVALIDATING &&
        device->state != UPNP_CP_STATE_RENEWING)
      continue;
    // Without a known lifetime or last sighting there is nothing to compute an expiry from, so the
    // record stays.
    if (device->max_age <= 0 || device->last_seen <= 0) continue;
    // In 64 bits: a max-age near 2^31 must not wrap the sum.
    if (static_cast<int64_t>(device->last_seen) + device->max_age >= now) continue;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "validateDevices Removing %s (timeout) %s", words[type],
             device->friendly_name ? device->friendly_name : "<null>");
    upnp_cp_remove_device(i, type);
  }
  upnp_cp_unlock_section();
}

int64_t upnp_cp_renew_device_lists() noexcept {
  int64_t deadline = 0;
  if (upnp_cp_lock_section()) {
    int32_t revalidate_time = upnp_ini_file_getInt(UPNP_INI_KEY_REVALIDATE_TIME);
    // A missing or non-positive setting falls back to 15 seconds here, whereas
    // upnp_cp_revalidate_device does nothing in that case.
    if (revalidate_time <= 0) revalidate_time = UPNP_CP_DEFAULT_REVALIDATE_TIME;
    const int64_t now = now_seconds();
    bool changed = false;
    for (int32_t type = UPNP_CP_SERVER; type <= UPNP_CP_RUIS; ++type)
      for (int32_t i = 0; i < upnp_cp_getMaxSupported(type); ++i) {
        upnp_cp_device *device = upnp_cp_get_device(i, type);
        if (!upnp_cp_state_is_valid(device->state)) continue;
        // A fresh sighting time with a short max-age makes the record expire at now plus
        // revalidate_time unless it is refreshed before then.
        device->last_seen = static_cast<int32_t>(now);
        device->state = UPNP_CP_STATE_RENEWING;
        device->max_age = revalidate_time;
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "In-/Revalidating device %s",
                 device->friendly_name ? device->friendly_name : "<null>");
        changed = true;
      }
    // When no device was affected, a deadline set earlier is left alone and the result is 0.
    if (changed) {
      deadline = now + revalidate_time;
      g_validation_deadline.store(deadline);
    }
    upnp_cp_unlock_section();
  }
  // Sent after the lock is released, and also when no device was changed or the lock could not be
  // taken.
  upnp_control_scan_net(0);
  return deadline;
}

void upnp_cp_revalidate_device(upnp_cp_device *device) noexcept {
  const int32_t revalidate_time = upnp_ini_file_getInt(UPNP_INI_KEY_REVALIDATE_TIME);
  if (revalidate_time <= 0 || !device || !upnp_cp_lock_section()) return;
  bool changed = false;
  // Tested again under the lock, because handle_subscribe looked at the state without it.
  if (upnp_cp_state_is_valid(device->state)) {
    device->state = UPNP_CP_STATE_REVALIDATING;
    device->last_seen = static_cast<int32_t>(now_seconds());
    device->max_age = revalidate_time;
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "In-/Revalidating device %s",
             device->friendly_name ? device->friendly_name : "<null>");
    // Equals the expiry time of this record, so the forced pass finds it expired if it was not
    // refreshed.
    g_validation_deadline.store(static_cast<int64_t>(device->last_seen) + revalidate_time);
    changed = true;
  }
  upnp_cp_unlock_section();
  if (changed) upnp_control_scan_net(0);
}

void upnp_cp_network_changed() noexcept {
  // Refreshed first, so the list already describes the new interfaces when the search goes out.
  upnp_cp_fill_prefix_list();
  upnp_cp_renew_device_lists();
}

int64_t upnp_cp_get_validation_deadline() noexcept { return g_validation_deadline.load(); }

// ---- Interface prefixes ----

void upnp_cp_address_prefix(const char *address, char out[UPNP_CP_PREFIX_SIZE]) noexcept {
  out[0] = '\0';
  const char *dot = address ? strrchr(address, '.') : nullptr;
  if (!dot) return;
  // The + 1 keeps the dot: for "a.b.c.d" the last dot is at index 5, so 6 characters, "a.b.c.",
  // are copied.
  size_t n = static_cast<size_t>(dot - address) + 1;
  // Leaves room for the terminating null character.
  if (n > UPNP_CP_PREFIX_SIZE - 1) n = UPNP_CP_PREFIX_SIZE - 1;
  memcpy(out, address, n);
  out[n] = '\0';
}

void upnp_cp_fill_prefix_list() noexcept {
  if (!upnp_client_lock_mutex(&g_if_mutex, 1)) {
    g_prefix_count = 0;
    return;
  }
  upnp_ip_text addresses[UPNP_CP_MAX_PREFIXES];
  int count = 0;
  upnp_get_interfaces(&count, addresses, UPNP_CP_MAX_PREFIXES);
  // The count is limited before it is used as an index into both arrays. A negative count skips
  // the loop and is stored as 0 below.
  if (count > UPNP_CP_MAX_PREFIXES) count = UPNP_CP_MAX_PREFIXES;
  for (int i = 0; i < count; ++i) upnp_cp_address_prefix(addresses[i], g_prefixes[i]);
  g_prefix_count = count < 0 ? 0 : count;
  upnp_client_unlock_mutex(g_if_mutex);
}

int32_t upnp_cp_get_prefixes(char out[UPNP_CP_MAX_PREFIXES][UPNP_CP_PREFIX_SIZE]) noexcept {
  if (!upnp_client_lock_mutex(&g_if_mutex, 1)) return 0;
  const int32_t count = g_prefix_count;
  // Only the first count rows of out are written; the caller provides room for all five.
  for (int32_t i = 0; i < count; ++i) memcpy(out[i], g_prefixes[i], UPNP_CP_PREFIX_SIZE);
  upnp_client_unlock_mutex(g_if_mutex);
  return count;
}

// ---- Automatic subscription ----

int32_t upnp_control_enable_auto_subscription(int32_t index, int32_t enable, int32_t type) noexcept {
  // A bad index is reported only for a media type, because the table size is looked up by type.
  // Any other type gives the parameter error whatever the index.
  if (upnp_cp_isValidMediaDeviceType(type) && (index < 0 || index >= upnp_cp_getMaxSupported(type)))
    return UPNP_CLIENT_INVALID_INDEX;
  if (!upnp_cp_isValidMediaDeviceType(type)) return UPNP_CLIENT_INVALID_PARAMETER;
  upnp_cp_device *device = upnp_cp_get_device(index, type);
  // Both sides are reduced to true or false, so enabling with 5 matches a stored 1 and starts no
  // thread.
  if ((device->auto_subscribe != 0) == (enable != 0)) return UPNP_CLIENT_OK;
  subscribe_request *request = static_cast<subscribe_request *>(upnp_malloc_impl(sizeof(subscribe_request)));
  if (!request) return UPNP_CLIENT_OUT_OF_MEMORY;
  request->type = type;
  request->device = device;
  // The subscription runs on its own thread, so the result says nothing about its outcome; that
  // shows later in the device's auto_subscribe flag.
  if (!upnp_start_thread(enable ? handle_subscribe : handle_unsubscribe, request, 5)) upnp_free_impl(request);
  return UPNP_CLIENT_OK;
}

// ---- Lifecycle ----

int32_t upnp_control_init2(int32_t proxy_client) noexcept {
  // An existing control-point lock marks an earlier start. The tables, pending events and both
  // shared times are then left untouched.
  if (upnp_cp_lock_exists()) {
    upnp_cp_fill_prefix_list();
  } else {
    upnp_client_register_errors();
    if (!upnp_cp_tables_init()) return UPNP_E_FAILED;
    if (!g_if_mutex) g_if_mutex = upnp_client_create_mutex(0);
    upnp_cp_fill_prefix_list();
    if (upnp_cp_lock_section()) {
      // Drops events left from before, so a new start begins with an empty list.
      upnp_control_clear_events();
      upnp_cp_unlock_section();
    }
    g_validation_deadline.store(0);
    g_next_renewal.store(0);
    upnp_ini_file_dmc_init();
    upnp_cp_eventing_init();
  }
  upnp_cp_ssdp_init(proxy_client);
  // After the servers restarted for a network change, the device lists are
  // renewed for the new interfaces.
  server_set_cp_callback(upnp_cp_network_changed);
  // Must come before the threads: they end at their first check when the servers neither run nor
  // restart.
  if (g_server_running.load() != 1) upnp_server_start(&g_server_running);
  // A control point that runs already keeps its one scheduler and notifier
  // (a second pair used to be started by every further start).
  if (g_threads_running.load()) return 0;
  // A previous exit leaves this set, and threads started with it would end at once.
  g_stopping = false;
  g_scheduler = upnp_start_joinable_thread(cp_scheduler, nullptr, 5);
  g_notifier = upnp_start_joinable_thread(cp_notifier, nullptr, 5);
  g_threads_running = g_scheduler != 0 || g_notifier != 0;
  return g_notifier ? 0 : UPNP_E_FAILED;
}

int32_t upnp_control_init() noexcept { return upnp_control_init2(0); }

int32_t upnp_control_threads_running() noexcept { return g_threads_running.load() ? 1 : 0; }

void upnp_control_exit() noexcept {
  upnp_cp_ssdp_exit();
  int32_t started = 0;
  if (upnp_cp_lock_section()) {
    // Only renderers and servers are walked, because remote UI devices have no automatic
    // subscription.
    for (int32_t type = UPNP_CP_RENDERER; type >= UPNP_CP_SERVER; --type)
      for (int32_t i = 0; i < upnp_cp_getMaxSupported(type); ++i) {
        const upnp_cp_device *device = upnp_cp_get_device(i, type);
        // The unsubscribe threads start while this thread holds the lock, so they get past
        // copy_name only after the walk is finished.
        if (upnp_cp_state_is_valid(device->state) && device->auto_subscribe &&
            upnp_control_enable_auto_subscription(i, 0, type) == UPNP_CLIENT_OK)
          ++started;
      }
    upnp_cp_unlock_section();
  }
  // No handle to the unsubscribe threads is kept, so they cannot be joined. The pause gives them
  // time to send their requests before the servers and tables go away.
  if (started > 0) Sleep(UPNP_CP_EXIT_PAUSE_MS);
  // Runs with the lock released and before the tables are, because both threads use the lock and
  // the tables until they end.
  stop_threads();
  // Removed before the servers stop, so they can no longer trigger a renewal of lists that are
  // about to be released.
  server_set_cp_callback(nullptr);
  if (g_server_running.load() == 1) upnp_server_stop(&g_server_running);
  upnp_cp_eventing_exit();
  // The events must go while the lock still exists, since upnp_cp_tables_exit releases it.
  if (upnp_cp_lock_section()) {
    upnp_control_clear_events();
    upnp_cp_unlock_section();
  }
  upnp_cp_tables_exit();
  if (g_if_mutex) upnp_client_delete_mutex(&g_if_mutex, 0);
  g_prefix_count = 0;
}
