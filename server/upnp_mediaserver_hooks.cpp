#include "upnp_mediaserver_hooks.h"

#include <string>

#include "http_file_cache_hooks.h"
#include "kvs_views.h"
#include "scan_picture.h"
#include "upnp_cds_browse.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_destroyobject.h"
#include "upnp_cds_importresource.h"
#include "upnp_cds_misc.h"
#include "upnp_cds_hooks.h"
#include "upnp_cds_lookups.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_database_catalogue.h"
#include "upnp_cms.h"
#include "upnp_description.h"
#include "upnp_eventing.h"
#include "upnp_friendly_name.h"
#include "upnp_plugins.h"
#include "upnp_server.h"

namespace {

// The IFO lookup cuts the id it is given, so it gets a copy.
void cds_ifo_uri_for_object(const char *object_id, HTTP_request *request, char **uri) {
  *uri = nullptr;
  if (!object_id) return;
  std::string id = object_id;
  db_get_ifo_uri_for_object(&id[0], request, uri);
}

// The ContentDirectory service: its SOAP actions and the IFO lookup. Search
// joins with its own module; until then the device stack answers it with
// the fault 501.
upnp_cds_hooks cds_hooks() {
  upnp_cds_hooks hooks{};
  hooks.browse_children = upnp_cds_browse_children;
  hooks.browse_metadata = upnp_cds_browse_metadata;
  hooks.x_browsebyletter_children = upnp_cds_x_browsebyletter_children;
  hooks.x_browsebyletter_metadata = upnp_cds_x_browsebyletter_metadata;
  hooks.get_search_capabilities = upnp_cds_get_search_capabilities;
  hooks.get_sort_capabilities = upnp_cds_get_sort_capabilities;
  hooks.get_system_update_id = upnp_cds_get_system_update_id;
  hooks.createobject = upnp_cds_createobject;
  hooks.destroyobject = upnp_cds_destroyobject;
  hooks.update_object = upnp_cds_update_object;
  hooks.import_resource = upnp_cds_import_resource;
  hooks.get_transfer_progress = upnp_cds_get_transfer_progress;
  hooks.createreference = upnp_cds_createreference;
  hooks.ifo_uri_for_object = cds_ifo_uri_for_object;
  return hooks;
}
const upnp_cds_hooks k_cds_hooks = cds_hooks();

// The file delivery's open-file cache: none is made until the delivery is
// built.
const HTTP_file_cache_hooks k_file_cache_hooks = {};

// The online service's keystore path for the plugin launcher: the stand-in
// path in the data directory until the service is built.
const upnp_plugins_hooks k_plugins_hooks = {};

}  // namespace

void upnp_mediaserver_install_hooks() noexcept {
  upnp_cds_set_hooks(&k_cds_hooks);
  db_set_albumart_file_check(db_check_albumart_file);
  HTTP_set_file_cache_hooks(&k_file_cache_hooks);
  upnp_plugins_set_hooks(&k_plugins_hooks);
  // The view engine answers the settings store, the client profiles and
  // the seen-client list (whose MAC lookup and description check keep their
  // own defaults), and gives eventing its changed containers.
  views_install_hooks();
  // The catalogue the exact protocol list is built from: the media
  // database's items, read only once the servers run, after the set-up has
  // opened the catalogue.
  upnp_cms_set_catalogue(upnp_database_catalogue());
  // The RTSP server of the streaming module: none yet, so no interface
  // starts one.
  upnp_server_set_rtsp_hooks(nullptr);
  upnp_description_set_friendly_name_function(mediaserver_get_friendly_name);
}
