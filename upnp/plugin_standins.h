#pragma once

#include "upnp_plugins.h"

// The default of the plugin launcher's registration, in use until the online
// service installs its own: the keystore is "skyloom_keystore.dat" in the
// data directory. Read only by upnp_plugins.cpp.
extern const upnp_plugins_hooks g_upnp_plugins_standins;
