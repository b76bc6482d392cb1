/*
 * Holds the media server's routing table and feeds it, row by row, to the HTTP server's handler
 * registry. Each row joins a path prefix and a mask of accepted methods to a handler function and
 * a flag for whether it wants the request body. Registration walks the table in order, so a new
 * route needs only a new row here.
 */
#include "http_mediaserver_table.h"

#include <cstring>
#include <iterator>

#include "http_response.h"
#include "upnp_cds_createobject.h"
#include "upnp_description.h"
#include "upnp_http_albumart.h"
#include "upnp_http_file.h"
#include "upnp_http_proxyhandler.h"
#include "upnp_rpc.h"
#include "upnp_eventing.h"
#include "upnp_http_cgi.h"
#include "upnp_http_config.h"
#include "upnp_http_json.h"
#include "upnp_http_mediarss.h"
#include "upnp_http_rss.h"
#include "upnp_http_webbrowse.h"
#include "upnp_http_wii.h"
#include "upnp_soap.h"
#include "upnp_varnel.h"

namespace {

constexpr int32_t k_get_head = HTTP_METHOD_GET | HTTP_METHOD_HEAD;
constexpr int32_t k_post = HTTP_METHOD_POST;
constexpr int32_t k_get_post = HTTP_METHOD_GET | HTTP_METHOD_POST;
constexpr int32_t k_get_head_post = HTTP_METHOD_GET | HTTP_METHOD_HEAD | HTTP_METHOD_POST;

}  // namespace

// The two eventing rows have no path and are told apart by their method alone. The three Control
// rows share one SOAP dispatcher, so their rows differ only in the path. "/config" is also the
// beginning of "/configpage", but both rows have the same mask, flag and handler, so either match
// leads to the same place.
const HTTP_handler_row g_http_mediaserver_handlers[] = {
    {"/DeviceDescription.xml", k_get_head, 0, upnp_xml_send_device_description},
    {"/ConnectionManager.xml", k_get_head, 0, upnp_xml_send_cms},
    {"/ConnectionManager/Control", k_post, 1, upnp_soap_dispatcher},
    {"/ContentDirectory.xml", k_get_head, 0, upnp_xml_send_cds},
    {"/ContentDirectory/Control", k_post, 1, upnp_soap_dispatcher},
    {"/MediaReceiverRegistrar.xml", k_get_head, 0, upnp_xml_send_msreg},
    {"/MediaReceiverRegistrar/Control", k_post, 1, upnp_soap_dispatcher},
    {nullptr, HTTP_METHOD_SUBSCRIBE, 1, upnp_eventing_subscribe},
    {nullptr, HTTP_METHOD_UNSUBSCRIBE, 1, upnp_eventing_unsubscribe},
    {"/disk", k_get_head, 0, HTTP_send_file},
    {"/httpproxy", k_get_head, 0, HTTP_send_url},
    {"/albumart", k_get_head, 0, HTTP_send_albumart},
    {"/configpage", k_get_head_post, 1, process_http_config_page},
    {"/config", k_get_head_post, 1, process_http_config_page},
    {"/setup", k_get_head_post, 1, process_http_config_page},
    {"/images", k_get_head_post, 1, process_http_config_page},
    {"/index", k_get_head_post, 1, process_http_config_page},
    {"/resources", k_get_head_post, 1, process_http_config_page},
    {"/webbrowse", k_get_head_post, 0, process_http_webbrowse},
    {"/cgi-bin", k_get_head_post, 1, http_cgi_handler},
    {"/varnel", k_get_head, 1, http_varnel_handler},
    {"/createobject", k_get_head_post, 0, HTTP_get_create_object_file},
    {"/rpc", k_get_post, 1, HTTP_answer_rpc},
    {"/rss", k_get_head, 1, process_http_rss},
    {"/mediarss", k_get_head, 1, media_rss_feed},
    {"/wii/feed", k_get_head, 1, process_http_wii},
    {"/json/feed/", k_get_head, 1, process_http_json},
};
// Taken from the array itself, so the count follows when rows are added or removed.
const size_t g_http_mediaserver_handler_count = std::size(g_http_mediaserver_handlers);

void upnp_http_register_mediaserver_handlers(const char *default_url) noexcept {
  for (const HTTP_handler_row &row : g_http_mediaserver_handlers) {
    upnp_http_register_handler(row.handler, row.method_mask, row.prefix, row.wants_body);
    // The null test must come first, since strcmp on the eventing rows' null prefix would be
    // undefined. The default URL is set right after the "/webbrowse" row is registered and before
    // the rows below it; if that row were renamed, default_url would go unused.
    if (row.prefix && strcmp(row.prefix, "/webbrowse") == 0) upnp_http_set_default_url(default_url);
  }
}
