#pragma once

// Server restart and stop requests of the RPC interface.

// Ends the server with exit status 42 (the launcher starts it again) from
// a new thread after 500 ms, so that the request that asked can be answered.
void upnp_restart_server() noexcept;

// As upnp_restart_server with exit status 41 (the launcher stays down).
void upnp_stop_server() noexcept;
