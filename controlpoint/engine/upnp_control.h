#pragma once

// The control point's start and stop, its two long-lived threads and the
// network events it hands to the API.
//
// CP_SCHEDULER ticks once a second: it expires devices whose max-age ran
// out, enforces an early validation after a device failed, renews event
// subscriptions before they lapse and lets the SSDP layer check the network
// interfaces. CP_NOTIFIER ticks every 50 ms: it hands the pending network
// events (a device was added or removed) to the API's callback, at most one
// burst per 250 ms, and drives the delivery of received GENA events.
//
// Both threads run while the servers run or restart and end within a tick
// once they are stopped.

#include <climits>
#include <cstdint>

struct upnp_cp_device;

// Network event kinds.
enum upnp_cp_event_kind : int32_t {
  UPNP_CP_EVENT_ADDED = 0,
  UPNP_CP_EVENT_REMOVED = 1,
};

// One pending network event; guarded by the control-point lock.
struct upnp_cp_network_event {
  int32_t kind;     // upnp_cp_event_kind
  int32_t type;     // upnp_cp_device_type
  int32_t index;
  char *name;       // owned copy of the friendly name
  upnp_cp_network_event *next;
  upnp_cp_network_event *previous;
};

// The API's network callback: kind, device type, index, friendly name (only
// valid during the call). Called on CP_NOTIFIER without the lock, so it may
// call back into the control point. Its result is ignored.
typedef int32_t (*upnp_cp_network_callback)(int32_t kind, int32_t type, int32_t index, const char *name);

// Time constants.
constexpr uint32_t UPNP_CP_SCHEDULER_TICK_MS = 1000;
constexpr int32_t UPNP_CP_VALIDATION_PERIOD_S = 60;
constexpr uint32_t UPNP_CP_NOTIFIER_START_DELAY_MS = 200;
constexpr uint32_t UPNP_CP_NOTIFIER_TICK_MS = 50;
constexpr uint64_t UPNP_CP_EVENT_SPACING_MS = 250;
constexpr int32_t UPNP_CP_DEFAULT_REVALIDATE_TIME = 15;
constexpr uint32_t UPNP_CP_EXIT_PAUSE_MS = 500;
// A renewal point that is never reached.
constexpr int64_t UPNP_CP_NO_RENEWAL = INT64_MAX;

// Interface prefix list: at most 5 entries of at most 16 characters.
constexpr int32_t UPNP_CP_MAX_PREFIXES = 5;
constexpr int32_t UPNP_CP_PREFIX_SIZE = 17;

// ---- Lifecycle ----

// Starts the control point; a proxy client (flag set) does not track
// servers and renderers. On a running control point it refreshes the
// prefix list, registers the SSDP handler and the server hook again and
// starts the servers when they are down; it starts no second scheduler and
// notifier. Returns 0 when the threads run, else the failed start's 14.
int32_t upnp_control_init2(int32_t proxy_client) noexcept;
int32_t upnp_control_init() noexcept;

// Stops the control point: unsubscribes the auto-subscribed devices, stops
// the servers, waits for the scheduler and notifier, releases the tables
// and the lock. Pending network events are dropped.
void upnp_control_exit() noexcept;

// 1 while the scheduler and notifier pair of the current start runs.
int32_t upnp_control_threads_running() noexcept;

// ---- Network events ----

// Stores the callback (null unregisters); with a callback and a flag set,
// queues the event added for every valid server and/or renderer in index
// order. Returns 0 when the lock cannot be taken, else 1.
int32_t upnp_control_register_and_fire_callback(upnp_cp_network_callback callback, int32_t fire_servers,
                                                int32_t fire_renderers) noexcept;
int32_t upnp_control_register_callback(upnp_cp_network_callback callback) noexcept;

// 1 when a callback is registered.
int32_t upnp_control_has_callback() noexcept;

// Queues a network event; the caller holds the control-point lock. A new
// event for a device that still has one of the other kind pending cancels
// both; one of the same kind is merged into the pending one (the newer name
// kept), so the API learns of each device once. Nothing without a callback,
// for kind 2 or for a null or empty name.
void upnp_control_notify_callback(int32_t kind, int32_t type, int32_t index, const char *name) noexcept;

// Hands every pending event to the callback now, as CP_NOTIFIER does, and
// returns how many were delivered.
int32_t upnp_control_deliver_events() noexcept;

// Drops every pending event; the caller holds the lock.
void upnp_control_clear_events() noexcept;

// The number of pending events (takes the lock; -1 without it).
int32_t upnp_control_pending_events() noexcept;

// ---- Validation ----

// Removes every record of the table in state 1, 4 or 5 whose max-age and
// last-seen time are above 0 and whose last-seen time plus max-age (64-bit
// sum) lies below now. Takes the lock.
void upnp_cp_validate_devices(int32_t type, int64_t now) noexcept;

// Revalidates every valid device after a network change (state 5, max-age
// revalidate_time or 15, deadline now + that) and sends a search. Returns
// the new deadline, or 0 when no device was affected.
int64_t upnp_cp_renew_device_lists() noexcept;

// Revalidates one device after a failure (state 4) when revalidate_time is
// above 0, and sends a search.
void upnp_cp_revalidate_device(upnp_cp_device *device) noexcept;

// The hook the servers call after a network change: refreshes the prefix
// list and revalidates every device.
void upnp_cp_network_changed() noexcept;

// The forced-validation deadline (calendar seconds, 0 when none).
int64_t upnp_cp_get_validation_deadline() noexcept;

// Subscription renewal point of a service: subscribe time plus half its
// granted time-out, in 64 bits; UPNP_CP_NO_RENEWAL when it is not
// subscribed or its time-out is infinite (0).
int64_t upnp_cp_renewal_point(int32_t subscribe_time, int32_t timeout) noexcept;

// ---- Interface prefixes ----

// Refills the prefix list from the interfaces that are up (at most 5).
void upnp_cp_fill_prefix_list() noexcept;

// Copies the prefixes into out and returns their count.
int32_t upnp_cp_get_prefixes(char out[UPNP_CP_MAX_PREFIXES][UPNP_CP_PREFIX_SIZE]) noexcept;

// The prefix of an address: the text up to and including its last "."
// (at most 16 characters); empty without a ".".
void upnp_cp_address_prefix(const char *address, char out[UPNP_CP_PREFIX_SIZE]) noexcept;

// ---- Automatic subscription ----

// 1 index out of range, 2 type not 0 or 1, 0 without action when the flag
// already matches, 8 without memory; else starts a CP_HANDLE_SUBSCRIBE or
// CP_HANDLE_UNSUBSCRIBE thread and answers 0.
int32_t upnp_control_enable_auto_subscription(int32_t index, int32_t enable, int32_t type) noexcept;
