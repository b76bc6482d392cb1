#pragma once

// GENA eventing of the media server. For now its start-up and stop hooks;
// subscriptions join as eventing is built.

// Creates the eventing lock and empties the subscription table.
void upnp_eventing_init() noexcept;

// Frees the subscriptions and deletes the eventing lock.
void upnp_eventing_release() noexcept;
