// Stand-in for the GENA client: no event queue, and every subscription
// answers 13 (not implemented), so the engine switches automatic
// subscription off again for any device it was asked for.

#include "upnp_cp_device.h"
#include "upnp_cp_eventing.h"

void upnp_cp_eventing_init() noexcept {}
void upnp_cp_eventing_exit() noexcept {}
void processSubscriptionEvents() noexcept {}

int32_t upnp_cp_subscribe_renderer(upnp_cp_renderer *, upnp_cp_lock_function, upnp_cp_unlock_function) noexcept {
  return UPNP_CLIENT_NOT_IMPLEMENTED;
}
int32_t upnp_cp_unsubscribe_renderer(upnp_cp_renderer *, upnp_cp_lock_function, upnp_cp_unlock_function) noexcept {
  return UPNP_CLIENT_NOT_IMPLEMENTED;
}
int32_t upnp_cp_subscribe_server(upnp_cp_server *, upnp_cp_lock_function, upnp_cp_unlock_function) noexcept {
  return UPNP_CLIENT_NOT_IMPLEMENTED;
}
int32_t upnp_cp_unsubscribe_server(upnp_cp_server *, upnp_cp_lock_function, upnp_cp_unlock_function) noexcept {
  return UPNP_CLIENT_NOT_IMPLEMENTED;
}
