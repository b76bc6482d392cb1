#pragma once

#include "upnp_cds_hooks.h"

// The defaults of the ContentDirectory registration, in use until the
// service installs its own: every action answers the fault 501 "Action
// Failed", and no object has an IFO file. Read only by upnp_cds_hooks.cpp.
extern const upnp_cds_hooks g_upnp_cds_standins;
