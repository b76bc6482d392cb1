#include "upnp_mediaserver_hooks.h"

#include "http_delivery_hooks.h"
#include "http_file_cache_hooks.h"
#include "upnp_cds_hooks.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_database_catalogue.h"
#include "upnp_cms.h"
#include "upnp_description.h"
#include "upnp_eventing.h"
#include "upnp_friendly_name.h"
#include "upnp_http_cgi.h"
#include "upnp_http_file.h"
#include "upnp_plugins.h"
#include "upnp_server.h"

namespace {

// The ContentDirectory service: its SOAP actions, null while the service is
// not built, so every action answers the device stack's fault 501; and the
// IFO lookup of the response header, which the delivery answers from the
// catalogue.
upnp_cds_hooks cds_hooks() {
  upnp_cds_hooks hooks{};
  hooks.ifo_uri_for_object = http_delivery_ifo_uri_for_object;
  return hooks;
}
const upnp_cds_hooks k_cds_hooks = cds_hooks();

// The file delivery's open-file cache, kept on each connection.
const HTTP_file_cache_hooks k_file_cache_hooks = {http_file_filecache_free, http_file_filecache_modification_time};

// What the delivery asks of its neighbours: the catalogue's lookups and the
// scanner queue (the null entries' defaults), and the converters: their
// file-lock table for output that still grows, the JPEG scaler for scaled
// album art and the "/cgi-bin" handler.
HTTP_delivery_hooks delivery_hooks() {
  HTTP_delivery_hooks hooks{};
  hooks.file_lock_wait = file_lock_wait;
  hooks.file_lock_get_status = file_lock_get_status;
  hooks.find_albumart_scaler = http_cgi_find_albumart_scaler;
  hooks.cgi_handler = http_cgi_handler;
  return hooks;
}
const HTTP_delivery_hooks k_delivery_hooks = delivery_hooks();

// The converters send their output through the file delivery (ranges,
// growing files); WAV as LPCM keeps the converter module's own sender.
http_cgi_hooks cgi_hooks() {
  http_cgi_hooks hooks{};
  hooks.send_this_file = HTTP_send_this_file;
  return hooks;
}
const http_cgi_hooks k_cgi_hooks = cgi_hooks();

// The online service's keystore path for the plugin launcher: the stand-in
// path in the data directory until the service is built.
const upnp_plugins_hooks k_plugins_hooks = {};

// The view engine's answers for the client profiles and the seen-client
// list: no view exists until the engine is built. The seen-client list's MAC
// lookup and description check keep their own defaults.
const upnp_client_db_hooks k_client_db_hooks = {};
const upnp_client_table_hooks k_client_table_hooks = {};

}  // namespace

void upnp_mediaserver_install_hooks() noexcept {
  upnp_cds_set_hooks(&k_cds_hooks);
  HTTP_set_file_cache_hooks(&k_file_cache_hooks);
  HTTP_set_delivery_hooks(&k_delivery_hooks);
  http_cgi_set_hooks(&k_cgi_hooks);
  upnp_plugins_set_hooks(&k_plugins_hooks);
  upnp_client_db_set_hooks(&k_client_db_hooks);
  upnp_client_table_set_hooks(&k_client_table_hooks);
  // The catalogue the exact protocol list is built from: the media
  // database's items, read only once the servers run, after the set-up has
  // opened the catalogue.
  upnp_cms_set_catalogue(upnp_database_catalogue());
  // The changed containers of the update event: the view trees install
  // them; until then ContainerUpdateIDs stays empty.
  upnp_eventing_set_container_ids_source(nullptr);
  // The RTSP server of the streaming module: none yet, so no interface
  // starts one.
  upnp_server_set_rtsp_hooks(nullptr);
  upnp_description_set_friendly_name_function(mediaserver_get_friendly_name);
}
