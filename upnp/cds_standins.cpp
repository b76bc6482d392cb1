#include "cds_standins.h"

#include "upnp_error.h"
#include "upnp_log.h"

// One stand-in per action so that the service can replace them one by one.
namespace {

int not_available(HTTP_request *request, const char *action) {
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "[Problem] - LOG_HTTP:%s is not available in this build", action);
  return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
}

}  // namespace

int upnp_cds_get_search_capabilities(HTTP_request *request) noexcept {
  return not_available(request, "GetSearchCapabilities");
}

int upnp_cds_get_sort_capabilities(HTTP_request *request) noexcept {
  return not_available(request, "GetSortCapabilities");
}

int upnp_cds_get_system_update_id(HTTP_request *request) noexcept {
  return not_available(request, "GetSystemUpdateID");
}

int upnp_cds_browse_children(HTTP_request *request, const char *, const char *, int32_t, int32_t,
                             const char *) noexcept {
  return not_available(request, "Browse (BrowseDirectChildren)");
}

int upnp_cds_browse_metadata(HTTP_request *request, const char *, const char *, int32_t, int32_t,
                             const char *) noexcept {
  return not_available(request, "Browse (BrowseMetadata)");
}

int upnp_cds_x_browsebyletter_children(HTTP_request *request, const char *, const char *, const char *,
                                       int32_t, const char *) noexcept {
  return not_available(request, "X_BrowseByLetter (BrowseDirectChildren)");
}

int upnp_cds_x_browsebyletter_metadata(HTTP_request *request, const char *, const char *, const char *,
                                       int32_t, const char *) noexcept {
  return not_available(request, "X_BrowseByLetter (BrowseMetadata)");
}

int upnp_cds_search(HTTP_request *request, const char *, char *, const char *, int32_t, int32_t,
                    const char *) noexcept {
  return not_available(request, "Search");
}

int upnp_cds_createobject(HTTP_request *request, const char *, const char *) noexcept {
  return not_available(request, "CreateObject");
}

int upnp_cds_destroyobject(HTTP_request *request, const char *) noexcept {
  return not_available(request, "DestroyObject");
}

int upnp_cds_update_object(HTTP_request *request, upnp_xml_node *) noexcept {
  return not_available(request, "UpdateObject");
}

int upnp_cds_import_resource(HTTP_request *request, const char *, const char *) noexcept {
  return not_available(request, "ImportResource");
}

int upnp_cds_get_transfer_progress(HTTP_request *request, const char *) noexcept {
  return not_available(request, "GetTransferProgress");
}

int upnp_cds_createreference(HTTP_request *request, const char *, const char *) noexcept {
  return not_available(request, "CreateReference");
}
