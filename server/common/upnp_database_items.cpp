#include "upnp_database_items.h"

#include "dbx_queue.h"

void upnp_database_item_start() noexcept { upnp_database_async_start(); }

void upnp_database_item_stop() noexcept { upnp_database_async_stop(); }
