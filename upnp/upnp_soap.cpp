/*
 * Turns one SOAP control request into one call of an action: the dispatcher picks a table row by
 * the SOAPACTION line, parses the body and hands the tree to the row's function. Some actions are
 * answered here, with a fixed XML text or an error code; the others go on to the upnp_cms
 * functions or to the hooks that upnp_cds_current_hooks supplies. Argument texts are pointers into
 * the parsed tree, so the tree is released only after the action has returned. The one piece of
 * changing state is the time of the last browse or search, from which the idle time is worked out.
 */
#include "upnp_soap.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "http_response.h"
#include "http_server.h"
#include "upnp_cds_hooks.h"
#include "upnp_cms.h"
#include "upnp_error.h"
#include "upnp_ini_file.h"
#include "upnp_settings.h"
#include "upnp_log.h"
#include "upnp_soap_int.h"
#include "upnp_string.h"
#include "upnp_xml.h"

// A macro rather than a constant, because the answers below are built by joining adjacent string
// literals at compile time.
#define MSREG_XML_DECLARATION "<?xml version=\"1.0\" encoding=\"utf-8\" ?>"
// Leaves the Envelope element open: a text that starts with it has to close it with the same
// SOAP-ENV prefix.
#define MSREG_SOAP_ENV_ENVELOPE                                                     \
  "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" UPNP_SOAP_ENVELOPE_NS                      \
  "\" SOAP-ENV:encodingStyle=\"" UPNP_SOAP_ENCODING_NS "\">"

// Passed to snprintf as the format with a single int, so it must keep exactly one %d, and a
// literal percent sign would have to be doubled.
const char g_strMSRegIsAuthorized[] =
    MSREG_XML_DECLARATION MSREG_SOAP_ENV_ENVELOPE
    "<SOAP-ENV:Body><m:IsAuthorizedResponse xmlns:m=\"" UPNP_MSREG_SERVICE_TYPE "\">"
    "<Result xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"int\">%d</Result>"
    "</m:IsAuthorizedResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Spells out its own envelope because its tags use the prefix s, which the shared macro does not
// declare.
const char g_strMSRegIsValidated[] =
    MSREG_XML_DECLARATION "<s:Envelope xmlns:s=\"" UPNP_SOAP_ENVELOPE_NS "\" s:encodingStyle=\"" UPNP_SOAP_ENCODING_NS
    "\"><s:Body><m:IsValidatedResponse xmlns:m=\"" UPNP_MSREG_SERVICE_TYPE "\">"
    "<Result>%d</Result></m:IsValidatedResponse></s:Body></s:Envelope>";

// Sent as it stands and not used as a format, so a percent sign here would need no doubling.
const char g_strMSRegRegisterDevice[] =
    MSREG_XML_DECLARATION MSREG_SOAP_ENV_ENVELOPE
    "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>UPnPError</faultstring>"
    "<detail><u:UPnPError xmlns:u=\"urn:schemas-upnp-org:control-1-0\"><u:errorCode>501</u:errorCode>"
    "<u:errorDescription>Action Failed</u:errorDescription></u:UPnPError></detail></SOAP-ENV:Fault>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

namespace {

// Written by the connection threads without a lock: one word, and a reader
// that sees the previous value is only a second off.
std::atomic<time_t> g_last_browse_time{0};

// Relaxed order is enough because no other data is published through this value.
void record_browse_time() { g_last_browse_time.store(time(nullptr), std::memory_order_relaxed); }

// The value of the first element called name anywhere in the body, or null.
// Not const: the search rewrites its criteria text in place.
char *argument(upnp_xml_node *body, const char *name) {
  upnp_xml_node *node = upnp_xml_find_tag(body, name);
  return node ? node->value : nullptr;
}

// The length and type go into the request first, since HTTP_send is given only the request and the
// text. The length leaves out the terminating null.
int send_xml(HTTP_request *request, const char *text) {
  request->length = static_cast<int64_t>(strlen(text));
  request->content_type = HTTP_CONTENT_TYPE_XML;
  return HTTP_send(request, text);
}

// The registrar keeps no state: everybody is authorized and validated.
constexpr int k_registrar_result = 1;

int send_registrar_result(HTTP_request *request, const char *format) {
  // snprintf cuts a longer result instead of overrunning, so a format that grows past 1023
  // characters would go out as incomplete XML.
  char text[1024];
  snprintf(text, sizeof text, format, k_registrar_result);
  return send_xml(request, text);
}

// Serves the rows whose actions are known by name but not provided; the client gets a different
// error code than for a name that matches no row.
int not_offered(HTTP_request *request, upnp_xml_node *) {
  return upnp_send_error(request, UPNP_ERROR_OPTIONAL_ACTION_NOT_IMPLEMENTED);
}

int unknown_action(HTTP_request *request, upnp_xml_node *) {
  return upnp_send_error(request, UPNP_ERROR_INVALID_ACTION);
}

int search_capabilities(HTTP_request *request, upnp_xml_node *) {
  return upnp_cds_current_hooks().get_search_capabilities(request);
}

int sort_capabilities(HTTP_request *request, upnp_xml_node *) {
  return upnp_cds_current_hooks().get_sort_capabilities(request);
}

int system_update_id(HTTP_request *request, upnp_xml_node *) {
  return upnp_cds_current_hooks().get_system_update_id(request);
}

// The time is stamped before the arguments are checked, so a request that ends in a fault also
// restarts the idle time.
int browse_by_letter(HTTP_request *request, upnp_xml_node *body) {
  record_browse_time();
  return upnp_soap_browsebyletter(request, body);
}

// The stamp is made here and not in upnp_soap_browse, so calling that function directly leaves the
// idle time alone.
int browse(HTTP_request *request, upnp_xml_node *body) {
  record_browse_time();
  return upnp_soap_browse(request, body);
}

int search(HTTP_request *request, upnp_xml_node *body) {
  record_browse_time();
  // Unlike Browse, nothing is checked here: the hook receives null for each missing text and has
  // to judge the arguments itself.
  return upnp_cds_current_hooks().search(request, argument(body, "ContainerID"), argument(body, "SearchCriteria"),
                                         argument(body, "Filter"), upnp_xml_find_tag_value_int(body, "StartingIndex"),
                                         upnp_xml_find_tag_value_int(body, "RequestedCount"),
                                         argument(body, "SortCriteria"));
}

int create_object(HTTP_request *request, upnp_xml_node *body) {
  // The setting is read on each request, before any argument is looked up. When it is 0 the client
  // sees the same error as for an action that is not offered.
  if (upnp_setting_int(UPNP_SETTING_UPLOADENABLED) == 0)
    return upnp_send_error(request, UPNP_ERROR_OPTIONAL_ACTION_NOT_IMPLEMENTED);
  return upnp_cds_current_hooks().createobject(request, argument(body, "ContainerID"),
                                               argument(body, "Elements"));
}

int destroy_object(HTTP_request *request, upnp_xml_node *body) {
  return upnp_cds_current_hooks().destroyobject(request, argument(body, "ObjectID"));
}

// The hook gets the whole tree and picks its own arguments; it must not keep pointers into it, as
// the dispatcher releases the tree afterwards.
int update_object(HTTP_request *request, upnp_xml_node *body) {
  return upnp_cds_current_hooks().update_object(request, body);
}

int import_resource(HTTP_request *request, upnp_xml_node *body) {
  return upnp_cds_current_hooks().import_resource(request, argument(body, "SourceURI"),
                                                  argument(body, "DestinationURI"));
}

int transfer_progress(HTTP_request *request, upnp_xml_node *body) {
  return upnp_cds_current_hooks().get_transfer_progress(request, argument(body, "TransferID"));
}

int create_reference(HTTP_request *request, upnp_xml_node *body) {
  return upnp_cds_current_hooks().createreference(request, argument(body, "ContainerID"),
                                                  argument(body, "ObjectID"));
}

int protocol_info(HTTP_request *request, upnp_xml_node *) { return upnp_cms_get_protocol_info(request); }

int connection_ids(HTTP_request *request, upnp_xml_node *) { return upnp_cms_get_current_connectionIDs(request); }

int connection_info(HTTP_request *request, upnp_xml_node *) {
  return upnp_cms_get_current_connection_info(request);
}

int is_authorized(HTTP_request *request, upnp_xml_node *) {
  return send_registrar_result(request, g_strMSRegIsAuthorized);
}

int is_validated(HTTP_request *request, upnp_xml_node *) {
  return send_registrar_result(request, g_strMSRegIsValidated);
}

int register_device(HTTP_request *request, upnp_xml_node *) { return send_xml(request, g_strMSRegRegisterDevice); }

// Tried in this order; the first row one of whose names the SOAPACTION
// value contains decides. X_BrowseByLetter stands before Browse because its
// name contains the other; a BrowseByLetter without X_ is thereby a Browse.
const upnp_soap__row k_actions[] = {
    {{"ConnectionManager:1#PrepareForConnection", "ConnectionManager:1#ConnectionComplete"}, not_offered,
     "PrepareForConnection/ConnectionComplete"},
    {{"ContentDirectory:1#GetSearchCapabilities", nullptr}, search_capabilities, "GetSearchCapabilities"},
    {{"ContentDirectory:1#GetSortCapabilities", nullptr}, sort_capabilities, "GetSortCapabilities"},
    {{"ContentDirectory:1#GetSystemUpdateID", nullptr}, system_update_id, "GetSystemUpdateID"},
    {{"ContentDirectory:1#X_BrowseByLetter", nullptr}, browse_by_letter, "X_BrowseByLetter"},
    {{"ContentDirectory:1#Browse", nullptr}, browse, "Browse"},
    {{"ContentDirectory:1#Search", nullptr}, search, "Search"},
    {{"ContentDirectory:1#CreateObject", nullptr}, create_object, "CreateObject"},
    {{"ContentDirectory:1#DestroyObject", nullptr}, destroy_object, "DestroyObject"},
    {{"ContentDirectory:1#UpdateObject", nullptr}, update_object, "UpdateObject"},
    {{"ContentDirectory:1#ImportResource", nullptr}, import_resource, "ImportResource"},
    {{"ContentDirectory:1#ExportResource", "ContentDirectory:1#StopTransferResource"}, not_offered,
     "ExportResource/StopTransferResource"},
    {{"ContentDirectory:1#GetTransferProgress", nullptr}, transfer_progress, "GetTransferProgress"},
    {{"ContentDirectory:1#DeleteResource", nullptr}, not_offered, "DeleteResource"},
    {{"ContentDirectory:1#CreateReference", nullptr}, create_reference, "CreateReference"},
    {{"ConnectionManager:1#GetProtocolInfo", nullptr}, protocol_info, "GetProtocolInfo"},
    {{"ConnectionManager:1#GetCurrentConnectionIDs", nullptr}, connection_ids, "GetCurrentConnectionIDs"},
    {{"ConnectionManager:1#GetCurrentConnectionInfo", nullptr}, connection_info, "GetCurrentConnectionInfo"},
    {{"X_MS_MediaReceiverRegistrar:1#IsAuthorized", nullptr}, is_authorized, "IsAuthorized"},
    {{"X_MS_MediaReceiverRegistrar:1#IsValidated", nullptr}, is_validated, "IsValidated"},
    {{"X_MS_MediaReceiverRegistrar:1#RegisterDevice", nullptr}, register_device, "RegisterDevice"},
};

// Kept out of k_actions because it has no name to match; the lookup returns it explicitly after
// the loop.
const upnp_soap__row k_unknown_action = {{nullptr, nullptr}, unknown_action, "unknown"};

const char k_browse_children[] = "BrowseDirectChildren";
const char k_browse_metadata[] = "BrowseMetadata";

// 1 for BrowseMetadata, 0 for BrowseDirectChildren, -1 for anything else.
int browse_kind(const char *flag) {
  // Must come before the comparisons, as strcmp does not accept null; a missing flag thus counts
  // as a bad one.
  if (!flag) return -1;
  if (strcmp(flag, k_browse_children) == 0) return 0;
  if (strcmp(flag, k_browse_metadata) == 0) return 1;
  return -1;
}

}  // namespace

// The returned row has static storage and is not to be freed. Names include the service version,
// so a value with ContentDirectory:2#Browse contains none of them and ends at the unknown row.
const upnp_soap__row *upnp_soap__find_action(const char *header) noexcept {
  if (!header) return nullptr;
  const char *at = upnp_istrstr(header, "SOAPACTION");
  if (!at) return nullptr;
  // Only the SOAPACTION line names the action; a later header that happens
  // to hold an action name must not decide.
  char line[HTTP_HEADER_SIZE];
  // Stops at the first CR or LF, or at the end of the text when there is neither.
  size_t length = strcspn(at, "\r\n");
  // Keeps one byte for the terminator. A longer line is cut, and an action name beyond the cut is
  // not seen.
  if (length >= sizeof line) length = sizeof line - 1;
  memcpy(line, at, length);
  line[length] = '\0';
  for (const upnp_soap__row &row : k_actions)
    for (const char *name : row.names)
      if (name && strstr(line, name)) return &row;
  // Null is reserved for a header without SOAPACTION, which the dispatcher answers with a
  // different error.
  return &k_unknown_action;
}

int upnp_soap__browse_args(const upnp_xml_node *body, upnp_soap__browse_arguments *args) noexcept {
  // Leaves starting_letter null, which this action does not use, and the numbers 0 when a fault
  // returns early.
  memset(args, 0, sizeof *args);
  args->browse_flag = upnp_xml_find_tag_value(body, "BrowseFlag");
  args->object_id = upnp_xml_find_tag_value(body, "ObjectID");
  if (!args->object_id) args->object_id = upnp_xml_find_tag_value(body, "ContainerID");
  args->filter = upnp_xml_find_tag_value(body, "Filter");
  args->sort_criteria = upnp_xml_find_tag_value(body, "SortCriteria");
  // Looked up as text only to see whether they are there: the integer lookup gives 0 both for a
  // missing element and for text such as "abc", yet only the missing one is a fault.
  const char *start = upnp_xml_find_tag_value(body, "StartingIndex");
  const char *count = upnp_xml_find_tag_value(body, "RequestedCount");
  // Held in a local until it is known to be valid; a stored -1 would pass the caller's truth test
  // as a metadata browse.
  int kind = browse_kind(args->browse_flag);
  // Checked first, so a body that lacks both the object id and a valid flag is answered with the
  // container fault.
  if (!args->object_id) return UPNP_ERROR_NO_SUCH_CONTAINER;
  if (!start || !count || kind < 0) return UPNP_ERROR_INVALID_ARGS;
  // Both are the leading decimal number of their element; text that is no
  // number counts as 0.
  args->starting_index = upnp_xml_find_tag_value_int(body, "StartingIndex");
  args->requested_count = upnp_xml_find_tag_value_int(body, "RequestedCount");
  args->metadata = kind;
  return 0;
}

// Looser than the Browse version: only the flag can cause a fault. ContainerID is not tried as a
// substitute, object_id may stay null and starting_index stays 0.
int upnp_soap__browsebyletter_args(const upnp_xml_node *body, upnp_soap__browse_arguments *args) noexcept {
  memset(args, 0, sizeof *args);
  args->browse_flag = upnp_xml_find_tag_value(body, "BrowseFlag");
  int kind = browse_kind(args->browse_flag);
  // Returns before the other elements are read, so after a fault only browse_flag can be set.
  if (kind < 0) return UPNP_ERROR_INVALID_ARGS;
  args->object_id = upnp_xml_find_tag_value(body, "ObjectID");
  args->filter = upnp_xml_find_tag_value(body, "Filter");
  args->starting_letter = upnp_xml_find_tag_value(body, "StartingLetter");
  args->requested_count = upnp_xml_find_tag_value_int(body, "RequestedCount");
  args->sort_criteria = upnp_xml_find_tag_value(body, "SortCriteria");
  args->metadata = kind;
  return 0;
}

void upnp_soap__set_idle_time(time_t when) noexcept { g_last_browse_time.store(when, std::memory_order_relaxed); }

int upnp_soap_browse(HTTP_request *request, upnp_xml_node *body) noexcept {
  upnp_soap__browse_arguments args;
  int fault = upnp_soap__browse_args(body, &args);
  if (fault) return upnp_send_error(request, fault);
  const upnp_cds_hooks cds = upnp_cds_current_hooks();
  // Both hooks must share one signature, since a single call below serves whichever is chosen.
  auto action = args.metadata ? cds.browse_metadata : cds.browse_children;
  return action(request, args.object_id, args.filter, args.starting_index, args.requested_count,
                args.sort_criteria);
}

int upnp_soap_browsebyletter(HTTP_request *request, upnp_xml_node *body) noexcept {
  upnp_soap__browse_arguments args;
  int fault = upnp_soap__browsebyletter_args(body, &args);
  if (fault) return upnp_send_error(request, fault);
  const upnp_cds_hooks cds = upnp_cds_current_hooks();
  auto action = args.metadata ? cds.x_browsebyletter_metadata : cds.x_browsebyletter_children;
  // The starting letter takes the place that the starting index has in Browse, which is why this
  // action needs its own pair of hooks.
  return action(request, args.object_id, args.filter, args.starting_letter, args.requested_count,
                args.sort_criteria);
}

int upnp_soap_dispatcher(HTTP_request *request) noexcept {
  // Without a request there is nothing to send an answer on, so only the return value tells the
  // caller.
  if (!request) return 1;
  const upnp_soap__row *row = upnp_soap__find_action(request->header);
  if (!row) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "[Problem] - LOG_HTTP:upnp_soap_dispatcher no SOAPACTION from %s",
             request->peer_IP);
    return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:upnp_soap_dispatcher %s", row->label);
  // A body that does not parse gives no tree: every argument is missing.
  upnp_xml_node *body = request->body ? upnp_xml_parse(request->body) : nullptr;
  // The result is held while the tree is released: the action may use texts inside the tree until
  // it returns.
  int rc = row->action(request, body);
  // Also reached with null, when the request had no body or the body did not parse.
  upnp_xml_release(body);
  return rc;
}

time_t upnp_soap_idle_time() noexcept { return g_last_browse_time.load(std::memory_order_relaxed); }

// With a last browse at 1000, a clock at 1045 gives 45 and a clock at 990 gives 0. A result of 0
// can therefore mean just now or not yet; upnp_soap_idle_time tells these apart.
int upnp_get_idle_time() noexcept {
  time_t last = upnp_soap_idle_time();
  // Without this test the result before the first browse would be the whole time since the epoch.
  if (last == 0) return 0;
  time_t now = time(nullptr);
  // A clock set back must not give a negative idle time.
  return now > last ? static_cast<int>(now - last) : 0;
}
