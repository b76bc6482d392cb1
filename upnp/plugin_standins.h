#pragma once

// Stand-in for the call the plugin launcher makes into a module that is
// not part of this tree yet: the online service's keystore path. Each prototype is the real module's; when
// that module arrives, its file replaces plugin_standins.cpp and the
// launcher stays as it is.

// A new heap text (free with upnp_free_impl) with the path of the online
// service's keystore file in the data directory, or null without memory.
char *upnp_online_service_get_keystore_file_name();
