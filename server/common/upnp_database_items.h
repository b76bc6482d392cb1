#pragma once

// The item write path's start and stop: the deferred-write ring runs
// between them.

// Starts the deferred-write ring; after the running flag is set.
void upnp_database_item_start() noexcept;

// Applies the writes still waiting in the ring and stops it; before the
// adapter closes.
void upnp_database_item_stop() noexcept;
