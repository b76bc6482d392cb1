#pragma once

// Playlists. For now empty hooks that keep their place in the start-up and
// stop order.

void upnp_database_playlists_init() noexcept;
void upnp_database_playlists_release() noexcept;
