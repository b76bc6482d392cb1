#pragma once

// The configuration and start pages, their images and the other files of
// the resources folder, under "/configpage", "/config", "/setup", "/index",
// "/images" and "/resources". The pages are files of the resources folder
// that change settings through the RPC commands from the browser; this
// handler only delivers files and guards the pages with the credentials and
// the web-access setting. RSS URLs below "/resources/rss" go to the RSS
// handler, and the start page goes to the web browser when the owner chose
// it as the start page.
//
// Every file name taken from a URL is resolved inside the resources folder
// (upnp_resource_get); "/crossdomain.xml" is not served, since a permissive
// policy would open the RPC to scripts of other sites.

struct HTTP_request;

// The page that a caller refused by the web-access setting gets, with
// status 200.
extern const char *const CONFIG_RESTRICTED_PAGE;

// The URL handler. Returns the send result; 1 for a null request.
int process_http_config_page(HTTP_request *request);

// The configuration and start pages ("config.htm", "index.htm" and the
// files they load by name).
int send_http_config_page(HTTP_request *request) noexcept;

// The files named after "images/".
int send_http_config_images(HTTP_request *request) noexcept;

// The files named after "resources/", and the RSS hand-over.
int send_http_config_resources(HTTP_request *request) noexcept;
