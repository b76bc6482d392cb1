#include "upnp_http_proxyhandler.h"

void upnp_proxy_init() noexcept {}
