#include "upnp_varnel.h"

void upnp_varnel_init() noexcept {}

void upnp_varnel_release() noexcept {}

// The transcoding service does not exist yet, so nobody listens for the
// notice.
void upnp_varnel_notify_param_change() {}
