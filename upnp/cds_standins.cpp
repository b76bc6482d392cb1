/*
 * Fills the table of ContentDirectory hooks with functions that keep no state and do no catalogue
 * work. Each action function hands its request and a printable action name to not_available, which
 * logs one line and sends the error answer; the other parameters are unnamed because nothing reads
 * them. no_ifo differs: it sends nothing and reports its result through an out parameter.
 */
#include "cds_standins.h"

#include "upnp_error.h"
#include "upnp_log.h"

// One stand-in per action so that the service can replace them one by one.
namespace {

// The result of upnp_send_error goes back unchanged through the action function to whoever called
// the hook. The action text is used in the log line only, not in the answer.
int not_available(HTTP_request *request, const char *action) {
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "[Problem] - LOG_HTTP:%s is not available in this build", action);
  return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
}

int get_search_capabilities(HTTP_request *request) { return not_available(request, "GetSearchCapabilities"); }

int get_sort_capabilities(HTTP_request *request) { return not_available(request, "GetSortCapabilities"); }

int get_system_update_id(HTTP_request *request) { return not_available(request, "GetSystemUpdateID"); }

int browse_children(HTTP_request *request, const char *, const char *, int32_t, int32_t, const char *) {
  return not_available(request, "Browse (BrowseDirectChildren)");
}

int browse_metadata(HTTP_request *request, const char *, const char *, int32_t, int32_t, const char *) {
  return not_available(request, "Browse (BrowseMetadata)");
}

int x_browsebyletter_children(HTTP_request *request, const char *, const char *, const char *, int32_t,
                              const char *) {
  return not_available(request, "X_BrowseByLetter (BrowseDirectChildren)");
}

int x_browsebyletter_metadata(HTTP_request *request, const char *, const char *, const char *, int32_t,
                              const char *) {
  return not_available(request, "X_BrowseByLetter (BrowseMetadata)");
}

int search(HTTP_request *request, const char *, char *, const char *, int32_t, int32_t, const char *) {
  return not_available(request, "Search");
}

int createobject(HTTP_request *request, const char *, const char *) { return not_available(request, "CreateObject"); }

int destroyobject(HTTP_request *request, const char *) { return not_available(request, "DestroyObject"); }

int update_object(HTTP_request *request, upnp_xml_node *) { return not_available(request, "UpdateObject"); }

int import_resource(HTTP_request *request, const char *, const char *) {
  return not_available(request, "ImportResource");
}

int get_transfer_progress(HTTP_request *request, const char *) {
  return not_available(request, "GetTransferProgress");
}

int createreference(HTTP_request *request, const char *, const char *) {
  return not_available(request, "CreateReference");
}

// The out pointer is set to null, so a caller that tests it after the call does not read an old
// value. A null uri is accepted.
void no_ifo(const char *, HTTP_request *, char **uri) {
  if (uri) *uri = nullptr;
}

}  // namespace

// The entries are matched to the structure's fields by position. Several neighbours have the same
// type, such as browse_children and browse_metadata, so a swapped pair would still compile and
// answer under the wrong action name.
const upnp_cds_hooks g_upnp_cds_standins = {
    get_search_capabilities,
    get_sort_capabilities,
    get_system_update_id,
    browse_children,
    browse_metadata,
    x_browsebyletter_children,
    x_browsebyletter_metadata,
    search,
    createobject,
    destroyobject,
    update_object,
    import_resource,
    get_transfer_progress,
    createreference,
    no_ifo,
};
