#pragma once

// Stand-ins for the calls the plugin launcher makes into modules that are
// not part of this tree yet: the SOAP dispatcher's last browse time and the
// online service's keystore path. Each prototype is the real module's; when
// that module arrives, its file replaces plugin_standins.cpp and the
// launcher stays as it is.

#include <time.h>

// The time stamp (seconds since the epoch) of the last Browse,
// X_BrowseByLetter or Search request; 0 before the first.
time_t upnp_soap_idle_time();

// A new heap text (free with upnp_free_impl) with the path of the online
// service's keystore file in the data directory, or null without memory.
char *upnp_online_service_get_keystore_file_name();

// Test hook of the stand-in dispatcher: sets the last browse time stamp.
void plugin_standin_set_last_browse(time_t when);
