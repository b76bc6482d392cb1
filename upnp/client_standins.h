#pragma once

// Stand-ins for the module the client profiles and SSDP call that is not
// part of this tree yet: the seen-client list (the clients met on the
// network, their stored file, the client lock and the alive-message check).
// Each prototype is the real module's; when that module arrives, it
// replaces client_standins.cpp and the callers stay as they are.

#include <cstdint>

// Creates the client lock once, empties the seen-client and discovered-UDN
// lists and loads the stored clients. Part of upnp_client_db_init.
void upnp_client_table_init() noexcept;

// Frees both lists. Part of upnp_client_db_exit.
void upnp_client_table_exit() noexcept;

// A new text with the view name of the first seen client of that type, or
// null when it has none or no client has the type (taken under the client
// lock).
char *upnp_client_table_view_of_type(int32_t type) noexcept;

// Starts the check of a renderer or remote-UI client that sent an SSDP
// alive message from sender_IP (its description is fetched and matched) on
// a thread of its own; returns at once, 1 when a check was started.
int upnp_client_db_add_by_ssdp_alive(const char *message, const char *sender_IP) noexcept;
