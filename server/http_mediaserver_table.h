#pragma once

#include <cstddef>
#include <cstdint>

#include "http_handlers.h"

// The media server's URL table. It belongs to the program, not to the device
// stack: its rows name handlers of every module (descriptions, SOAP and
// eventing in upnp/, and the delivery, web and upload handlers above it),
// and the program registers them into the device stack's registry at start.

// One row of the table.
struct HTTP_handler_row {
  const char *prefix;  // null: every URL
  int32_t method_mask;
  int32_t wants_body;
  HTTP_handler handler;
};

// The media server's URLs in the order they are registered. Rows whose
// module is not built yet point at HTTP_not_implemented (the 404 page); a
// module that arrives puts its handler into its rows here.
extern const HTTP_handler_row g_http_mediaserver_handlers[];
extern const size_t g_http_mediaserver_handler_count;

// Registers the table in order and sets default_url ("/index", or
// "/webbrowse" when the startupmb setting is not 0) after the web-browse
// row, as the server's set-up does before the servers start.
void upnp_http_register_mediaserver_handlers(const char *default_url) noexcept;
