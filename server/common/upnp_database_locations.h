#pragma once

// Content locations and the database utilities. For now empty hooks that
// keep their place in the start-up and stop order.

void upnp_database_utility_init() noexcept;
void upnp_database_utility_release() noexcept;
void upnp_database_init_local_sources() noexcept;
void upnp_database_read_local_sources() noexcept;
void upnp_database_free_local_sources() noexcept;
