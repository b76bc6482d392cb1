#pragma once

// Front end of the background transcoding service: for now the
// settings-reload notice. The transcoding profiles and converter
// descriptors it shares with the service are in upnp_varnel_profiles.h.

#include "upnp_varnel_profiles.h"

// Tells the background transcoding service to reload its settings; does
// not wait and reports nothing when the service is not running.
void upnp_varnel_notify_param_change();
