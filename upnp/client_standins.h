#pragma once

// Stand-ins for the modules the client profiles and SSDP call that are not
// part of this tree yet: the seen-client list (the clients met on the
// network, their stored file and the alive-message check) and the HTTP
// client's one-shot GET. Each prototype is the real module's; when that
// module arrives, it replaces the matching part of client_standins.cpp and
// the callers stay as they are.

struct upnp_string;

// Frees every seen client, then loads the stored clients file (under the
// client lock).
void client_table_read() noexcept;

// Frees the seen clients and the discovered UDNs, each under the client
// lock.
void upnp_client_db_release_seen_clients() noexcept;

// A new text with the view name of the first seen client of that type when
// it has one, else null.
char *upnp_client_db_seen_client_view(unsigned int type) noexcept;

// Starts the check of an SSDP alive message of a renderer or remote-UI
// client (the device's description is fetched and matched) on a thread of
// its own, with a copy of the message; returns at once.
void upnp_client_db_add_by_ssdp_alive(const char *message) noexcept;

// Fetches url with GET and returns the body (free with upnp_string_free),
// or null.
upnp_string *HTTP_get(const char *url) noexcept;
