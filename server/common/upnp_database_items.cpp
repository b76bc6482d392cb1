#include "upnp_database_items.h"

void upnp_database_item_start() noexcept {}
void upnp_database_item_stop() noexcept {}
