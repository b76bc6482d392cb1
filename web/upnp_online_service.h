#pragma once

// The online media service client. For now the account thread's place in
// the start-up and the stop hook.

// Thread entry (argument ignored): creates or updates the online account
// once and ends.
void *upnp_online_create_or_update_skyloom_account(void *argument);

// Frees the online service's cached text.
void upnp_online_service_exit() noexcept;
