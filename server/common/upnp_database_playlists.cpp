#include "upnp_database_playlists.h"

void upnp_database_playlists_init() noexcept {}
void upnp_database_playlists_release() noexcept {}
