#pragma once

// The control point's GENA client as the engine sees it: the event-queue
// set-up and tear-down, the delivery of received events on the notifier
// thread, and the (un)subscription of a record's services. Until the GENA
// client is built, upnp_cp_eventing_standin.cpp answers every subscription
// with 13 (not implemented), so automatic subscription stays off.

#include <cstdint>

struct upnp_cp_renderer;
struct upnp_cp_server;

// Takes the lock that guards the records (non-zero when held) and gives it
// back; the engine passes the control-point lock's pair.
typedef int32_t (*upnp_cp_lock_function)();
typedef void (*upnp_cp_unlock_function)();

// Sets up and tears down the event queue.
void upnp_cp_eventing_init() noexcept;
void upnp_cp_eventing_exit() noexcept;

// Delivers the queued events; run by the notifier about every 50 ms.
void processSubscriptionEvents() noexcept;

// Subscribe or unsubscribe the evented services of a record; 0 on success,
// else a result code (412, 3, ...).
int32_t upnp_cp_subscribe_renderer(upnp_cp_renderer *renderer, upnp_cp_lock_function lock,
                                   upnp_cp_unlock_function unlock) noexcept;
int32_t upnp_cp_unsubscribe_renderer(upnp_cp_renderer *renderer, upnp_cp_lock_function lock,
                                     upnp_cp_unlock_function unlock) noexcept;
int32_t upnp_cp_subscribe_server(upnp_cp_server *server, upnp_cp_lock_function lock,
                                 upnp_cp_unlock_function unlock) noexcept;
int32_t upnp_cp_unsubscribe_server(upnp_cp_server *server, upnp_cp_lock_function lock,
                                   upnp_cp_unlock_function unlock) noexcept;
