#pragma once

#include <cstddef>
#include <cstdint>

#include "http_handlers.h"

// One row of the media server's URL table.
struct HTTP_handler_row {
  const char *prefix;  // null: every URL
  int32_t method_mask;
  int32_t wants_body;
  HTTP_handler handler;
};

// The media server's URLs in the order they are registered. Rows whose
// module is not built yet point at HTTP_not_implemented; each module
// replaces its rows' handler as it arrives.
extern const HTTP_handler_row g_http_mediaserver_handlers[];
extern const size_t g_http_mediaserver_handler_count;

// Registers the table in order and sets default_url ("/index", or
// "/webbrowse" when the startupmb setting is not 0) after the web-browse
// row, as the server's set-up does before the servers start.
void upnp_http_register_mediaserver_handlers(const char *default_url) noexcept;
