/*
 * Holds the one process-wide table of function pointers through which requests reach the
 * ContentDirectory service. An install merges the given table with the constant defaults in a
 * local copy and then assigns the result to the global one. Callers take that table by value, and
 * the IFO lookup goes through it as well. Nothing locks the global table, so an install has to
 * finish before a thread reads it.
 */
#include "upnp_cds_hooks.h"


#include "upnp_error.h"
#include "upnp_log.h"

namespace {

// The registration's defaults, in force until the program installs the
// service: each action answers the fault 501 "Action Failed" and no object
// has an IFO file.

int not_available(HTTP_request *request, const char *action) {
  // The action text goes only to the log; the client gets the same fault whichever action it asked
  // for.
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "[Problem] - LOG_HTTP:%s is not installed", action);
  // The result of sending the fault becomes the action's own result, which tells the caller
  // whether to close the connection.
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

// Tests uri itself because a caller may reach this entry straight from the table, without the
// check in upnp_cds_ifo_uri_for_object.
void no_ifo(const char *, HTTP_request *, char **uri) {
  if (uri) *uri = nullptr;
}


// Filled by position, so the order must follow the struct's members. Neighbours such as
// browse_children and browse_metadata share a type, and swapping them would still compile.
const upnp_cds_hooks k_not_installed = {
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


// Both parameters deduce the same Function, so a default with another signature does not compile.
template <typename Function>
void fill(Function &entry, Function standin) {
  if (!entry) entry = standin;
}

// The installed table with every null entry filled by its default: copied
// at install, before the servers run, and read by every connection thread
// without a lock.
upnp_cds_hooks g_hooks = k_not_installed;

}  // namespace

void upnp_cds_set_hooks(const upnp_cds_hooks *installed) noexcept {
  // With null the copy starts complete and the fills below change nothing. A table that sets only
  // search keeps it and gets the other fourteen entries from the defaults.
  upnp_cds_hooks hooks = installed ? *installed : k_not_installed;
  const upnp_cds_hooks &s = k_not_installed;
  // Each member needs its own line here; one left out could stay null and crash the caller that
  // calls it untested.
  fill(hooks.get_search_capabilities, s.get_search_capabilities);
  fill(hooks.get_sort_capabilities, s.get_sort_capabilities);
  fill(hooks.get_system_update_id, s.get_system_update_id);
  fill(hooks.browse_children, s.browse_children);
  fill(hooks.browse_metadata, s.browse_metadata);
  fill(hooks.x_browsebyletter_children, s.x_browsebyletter_children);
  fill(hooks.x_browsebyletter_metadata, s.x_browsebyletter_metadata);
  fill(hooks.search, s.search);
  fill(hooks.createobject, s.createobject);
  fill(hooks.destroyobject, s.destroyobject);
  fill(hooks.update_object, s.update_object);
  fill(hooks.import_resource, s.import_resource);
  fill(hooks.get_transfer_progress, s.get_transfer_progress);
  fill(hooks.createreference, s.createreference);
  fill(hooks.ifo_uri_for_object, s.ifo_uri_for_object);
  g_hooks = hooks;
}

upnp_cds_hooks upnp_cds_current_hooks() noexcept { return g_hooks; }

void upnp_cds_ifo_uri_for_object(const char *object_id, HTTP_request *request, char **uri) noexcept {
  // Past this test *uri is cleared first, so an installed function may simply leave it alone when
  // there is no IFO file. A text it held before is not freed.
  if (!uri) return;
  *uri = nullptr;
  upnp_cds_current_hooks().ifo_uri_for_object(object_id, request, uri);
}
