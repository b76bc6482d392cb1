#pragma once

// The online-content proxy. For now its start-up hook only.

// Resets the state of the online-content proxy.
void upnp_proxy_init() noexcept;
