#include "upnp_mediaserver_hooks.h"

#include <cstdio>

#include "dbx_adapter.h"
#include "dbx_queue.h"
#include "http_delivery_hooks.h"
#include "http_file_cache_hooks.h"
#include "http_response.h"
#include "kvs_views.h"
#include "scan_picture.h"
#include "upnp_cds_browse.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_db_import.h"
#include "upnp_cds_destroyobject.h"
#include "upnp_cds_importresource.h"
#include "upnp_cds_hooks.h"
#include "upnp_cds_lookups.h"
#include "upnp_cds_misc.h"
#include "upnp_cds_search.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_database_catalogue.h"
#include "upnp_database_items.h"
#include "upnp_database_scanner.h"
#include "upnp_cms.h"
#include "upnp_description.h"
#include "upnp_eventing.h"
#include "upnp_file_scanner.h"
#include "upnp_friendly_name.h"
#include "upnp_ini_file_server.h"
#include "upnp_http_cgi.h"
#include "upnp_http_file.h"
#include "upnp_cds_update.h"
#include "upnp_http_proxyhandler.h"
#include "upnp_log.h"
#include "upnp_mediaserver.h"
#include "upnp_netif.h"
#include "upnp_online_feeds.h"
#include "upnp_online_keystore.h"
#include "upnp_plugins.h"
#include "upnp_removable_media.h"
#include "upnp_run_state.h"
#include "upnp_rtsp.h"
#include "upnp_server.h"
#include "upnp_varnel.h"

namespace {

// The ContentDirectory service: its SOAP actions, and the IFO lookup of the
// response header, the catalogue's one lookup table (upnp_cds_lookups.h).
upnp_cds_hooks cds_hooks() {
  upnp_cds_hooks hooks{};
  hooks.browse_children = upnp_cds_browse_children;
  hooks.browse_metadata = upnp_cds_browse_metadata;
  hooks.x_browsebyletter_children = upnp_cds_x_browsebyletter_children;
  hooks.x_browsebyletter_metadata = upnp_cds_x_browsebyletter_metadata;
  hooks.search = upnp_cds_search;
  hooks.get_search_capabilities = upnp_cds_get_search_capabilities;
  hooks.get_sort_capabilities = upnp_cds_get_sort_capabilities;
  hooks.get_system_update_id = upnp_cds_get_system_update_id;
  hooks.createobject = upnp_cds_createobject;
  hooks.destroyobject = upnp_cds_destroyobject;
  hooks.update_object = upnp_cds_update_object;
  hooks.import_resource = upnp_cds_import_resource;
  hooks.get_transfer_progress = upnp_cds_get_transfer_progress;
  hooks.createreference = upnp_cds_createreference;
  hooks.ifo_uri_for_object = db_lookup_ifo_uri_for_object;
  return hooks;
}
const upnp_cds_hooks k_cds_hooks = cds_hooks();

// After an I/O error the database adapter asks whether the drive holding
// the database has gone; the removal plan then moves the database.
void check_database_folder(const char *folder) { upnp_rm_check_path(folder); }

// The file delivery's open-file cache, kept on each connection.
const HTTP_file_cache_hooks k_file_cache_hooks = {http_file_filecache_free, http_file_filecache_modification_time};

// What the delivery asks of the converters above it: their file-lock table
// for output that still grows, the JPEG scaler for scaled album art and the
// "/cgi-bin" handler. The scanner queue keeps its default, and the
// catalogue's lookups are read by every handler from the catalogue's one
// table, which the program leaves to the catalogue.
HTTP_delivery_hooks delivery_hooks() {
  HTTP_delivery_hooks hooks{};
  hooks.file_lock_wait = file_lock_wait;
  hooks.file_lock_get_status = file_lock_get_status;
  hooks.find_albumart_scaler = http_cgi_find_albumart_scaler;
  hooks.cgi_handler = http_cgi_handler;
  return hooks;
}
const HTTP_delivery_hooks k_delivery_hooks = delivery_hooks();
// The delivery reads the converters' statuses by number.
static_assert(HTTP_DELIVERY_OUTPUT_WRITING == FILE_LOCK_GROWING && HTTP_DELIVERY_OUTPUT_FAILED == FILE_LOCK_FAILED,
              "the delivery's output statuses are the file-lock table's");

// The converters send their output through the file delivery (ranges,
// growing files); WAV as LPCM keeps the converter module's own sender.
http_cgi_hooks cgi_hooks() {
  http_cgi_hooks hooks{};
  hooks.send_this_file = HTTP_send_this_file;
  return hooks;
}
const http_cgi_hooks k_cgi_hooks = cgi_hooks();

// The advertisement data of an online item's feed, whose plays the feed
// data counts (through the online service's feed hooks).
int proxy_ad_data(const db_object *item, int client, char **ad_url, int32_t *frequency, int32_t *play_counter) {
  int64_t count = *play_counter;
  int result = db_get_update_online_advertisement_data(item, client, ad_url, frequency, &count);
  *play_counter = static_cast<int32_t>(count);
  return result;
}

// The proxy's one-property update (the advertisement flag of an item) goes
// to the ContentDirectory's, its advertisement data to the feed of the
// item; its item lookup keeps its default.
upnp_proxy_hooks proxy_hooks() {
  upnp_proxy_hooks hooks{};
  hooks.update_object = db_update_object;
  hooks.get_ad_data = proxy_ad_data;
  return hooks;
}
const upnp_proxy_hooks k_proxy_hooks = proxy_hooks();

// The online service's keystore path for the plugin launcher (the feed
// plugin's "keystore" variable), copied from the program directory on
// first use.
const upnp_plugins_hooks k_plugins_hooks = {upnp_online_service_get_keystore_file_name};

// The online feed items: the database-directory import hands the feed
// plugin's files to the online service (the transcoding pause keeps its
// default), and the renderer and the proxy read and count feed data
// through it.
void add_online_item(db_object *item, const char *feed_id, const char *feed_data_id) {
  upnp_online_service_add_or_update_online_object(item, nullptr, feed_id, feed_data_id);
}
upnp_cds_import_hooks import_hooks() {
  upnp_cds_import_hooks hooks{};
  hooks.create_or_update_feed_data = upnp_online_service_create_or_update_feed_data;
  hooks.add_or_update_online_object = add_online_item;
  hooks.remove_not_updated_online_objects = upnp_online_service_remove_not_updated_online_objects;
  hooks.clean_online_feeds = upnp_online_service_clean_online_feeds;
  return hooks;
}
const upnp_cds_import_hooks k_import_hooks = import_hooks();
const db_online_feed_hooks k_feed_hooks = {upnp_online_service_get_feed_data, upnp_online_service_update_feed_data};

// The RTSP server: started on every interface once a client of the
// RTP-streaming player model has been seen.
const upnp_rtsp_hooks k_rtsp_hooks = {RTP_create_server_socket, RTP_accept, upnp_client_db_have_netgear_rtp_client};

// The settings store tells the modules above it about changes: the
// transcoding service reloads, the database folder's default comes from the
// removable-media module, and the client list is reset.
upnp_ini_file_hooks ini_hooks() {
  upnp_ini_file_hooks hooks{};
  hooks.notify_param_change = upnp_varnel_notify_param_change;
  hooks.set_default_db_dir = rm_set_default_db_dir;
  hooks.reset_clients = reset_clients;
  return hooks;
}
const upnp_ini_file_hooks k_ini_hooks = ini_hooks();

// The view engine answers the client profiles and the seen-client list
// (whose MAC lookup and description check keep their defaults) with the
// settings' tree view name and change mark.
upnp_client_db_hooks client_db_hooks() {
  upnp_client_db_hooks hooks{};
  hooks.view_exists = views_view_exists;
  hooks.default_view_name = views_get_default_view_name;
  hooks.tree_view_name = upnp_ini_file_get_tree_view_name;
  hooks.settings_changed = upnp_settings_changed;
  return hooks;
}
const upnp_client_db_hooks k_client_db_hooks = client_db_hooks();

upnp_client_table_hooks client_table_hooks() {
  upnp_client_table_hooks hooks{};
  hooks.view_exists = views_view_exists;
  hooks.tree_view_name = upnp_ini_file_get_tree_view_name;
  return hooks;
}
const upnp_client_table_hooks k_client_table_hooks = client_table_hooks();

bool setting_by_name(const char *key, char *out, size_t size) {
  const char *value = upnp_ini_file_getString(upnp_ini_file_getPropertyKey(key));
  if (!value) return false;
  snprintf(out, size, "%s", value);
  return true;
}

int server_running() { return g_server_running.load(); }

}  // namespace

void upnp_mediaserver_install_runtime_hooks() noexcept {
  upnp_ini_file_set_store(upnp_ini_file_server_store());
  upnp_ini_file_set_hooks(&k_ini_hooks);
  upnp_set_exit_callback(endSignal);
}

void upnp_mediaserver_install_net_hooks() noexcept {
  upnp_net_hooks hooks = {};
  hooks.get_setting = setting_by_name;
  hooks.global_lock = upnp_global_lock;
  hooks.global_unlock = upnp_global_unlock;
  hooks.server_running = server_running;
  hooks.instance = g_nInstance;
  hooks.udn_kind = UPNP_UDN_MEDIA_SERVER;
  upnp_net_set_hooks(&hooks);
}

void upnp_mediaserver_install_hooks() noexcept {
  upnp_cds_set_hooks(&k_cds_hooks);
  upnp_proxy_set_hooks(&k_proxy_hooks);
  db_set_albumart_file_check(db_check_albumart_file);
  dbx_set_io_check(check_database_folder);
  HTTP_set_file_cache_hooks(&k_file_cache_hooks);
  HTTP_set_delivery_hooks(&k_delivery_hooks);
  http_cgi_set_hooks(&k_cgi_hooks);
  upnp_plugins_set_hooks(&k_plugins_hooks);
  upnp_cds_set_import_hooks(&k_import_hooks);
  db_set_online_feed_hooks(&k_feed_hooks);
  // The view engine answers the settings store (its view entries, set once
  // the settings are read), the client profiles and the seen-client list,
  // and gives eventing its changed containers.
  upnp_ini_file_set_view_hooks(views_view_exists, views_get_default_view_name);
  upnp_client_db_set_hooks(&k_client_db_hooks);
  upnp_client_table_set_hooks(&k_client_table_hooks);
  upnp_eventing_set_container_ids_source(views_collect_container_update_ids);
  // The catalogue's calls into the media scanner above it.
  upnp_database_set_scanner_hooks(upnp_file_scanner_hooks());
  // The write queue writes items through the catalogue's write path (its
  // views and object cache) while that runs, each flush slice as one views
  // batch.
  dbx_queue_set_item_writer(upnp_database_item_queue_writer);
  dbx_queue_set_flush_bracket(upnp_database_item_queue_bracket);
  // The catalogue the exact protocol list is built from: the media
  // database's items, read only once the servers run, after the set-up has
  // opened the catalogue.
  upnp_cms_set_catalogue(upnp_database_catalogue());
  upnp_server_set_rtsp_hooks(&k_rtsp_hooks);
  // Redirect pages in the program and data folders lead to "/config".
  upnp_server_set_config_pages(true);
  upnp_description_set_friendly_name_function(mediaserver_get_friendly_name);
  // The 404 and 401 pages in the language of the settings.
  HTTP_set_page_text_hook(upnp_ini_file_translate);
}
