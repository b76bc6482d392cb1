#include "client_standins.h"

// Until the seen-client list exists nobody is remembered: there are no
// stored clients, no seen client has a view of its own, and alive messages
// start no check. Until the HTTP client exists nothing can be fetched.

void client_table_read() noexcept {}

void upnp_client_db_release_seen_clients() noexcept {}

char *upnp_client_db_seen_client_view(unsigned int) noexcept { return nullptr; }

void upnp_client_db_add_by_ssdp_alive(const char *) noexcept {}

upnp_string *HTTP_get(const char *) noexcept { return nullptr; }
