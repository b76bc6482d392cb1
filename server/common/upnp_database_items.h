#pragma once

// The item write path's start and stop. For now empty hooks that keep their
// place in the start-up and stop order; the deferred-write ring joins as the
// media database is built.

void upnp_database_item_start() noexcept;
void upnp_database_item_stop() noexcept;
