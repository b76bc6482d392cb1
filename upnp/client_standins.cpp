#include "client_standins.h"

// Until the seen-client list exists nobody is remembered: there are no
// stored clients, no seen client has a view of its own, and alive messages
// start no check.

void upnp_client_table_init() noexcept {}

void upnp_client_table_exit() noexcept {}

char *upnp_client_table_view_of_type(int32_t) noexcept { return nullptr; }

int upnp_client_db_add_by_ssdp_alive(const char *, const char *) noexcept { return 0; }
