#include "upnp_online_service.h"

#include "upnp_thread.h"

void *upnp_online_create_or_update_skyloom_account(void *) {
  upnp_init_thread("upnp_online_create_or_update_skyloom_account");
  // No account is kept until the online service client exists.
  upnp_end_thread();
}

void upnp_online_service_exit() noexcept {}
