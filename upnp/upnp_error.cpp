/*
 * Turns numeric result codes into texts, SOAP fault bodies and complete HTTP error responses. A
 * code is first resolved to a table row, and the row's number and text fill the fault template.
 * Sending then picks an HTTP status from the caller's code, writes the header and after it the
 * body. The only state that changes is the pointer to a registered table, which lookups read
 * without a lock.
 */
#include "upnp_error.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "http_response.h"
#include "http_server.h"
#include "upnp_log.h"
#include "upnp_string.h"

// Row order matters in two places: the first row answers for codes no table holds, and the search
// ends at the -1 row, so a row added after that one is never found.
const upnp_errmsg g_error_codes[] = {
    {400, "Bad request"},
    {401, "Invalid Action"},
    {402, "Invalid Args"},
    {412, "Precondition failed"},
    {500, "Internal error"},
    {501, "Action Failed"},
    {600, "Argument Value Invalid"},
    {601, "Argument Value Out of Range"},
    {602, "Optional Action Not implemented"},
    {603, "Out of Memory"},
    {604, "Human Intervention Required"},
    {605, "String Argument Too Long"},
    {606, "Action not authorized"},
    {607, "Signature failure"},
    {608, "Signature missing"},
    {609, "Not encrypted"},
    {610, "Invalid Sequence"},
    {611, "Invalid control URL"},
    {612, "No such session"},
    {701, "No such object"},
    {702, "No contents"},
    {703, "Read error"},
    {704, "Format not supported for playback"},
    {705, "Transport is locked"},
    {706, "Invalid connection reference."},
    {708, "Invalid search criteria"},
    {710, "No such container"},
    {711, "Illegal seek target"},
    {712, "Bad metadata"},
    {713, "Restricted parent object"},
    {714, "Illegal MIME-type"},
    {715, "Content BUSY"},
    {716, "Resource not found"},
    {717, "Play speed not supported"},
    {718, "Invalid InstanceID"},
    {801, "Access denied"},
    // The program's own small result codes, so that any result has a text.
    {0, "Success"},
    {2, "Bad parameter"},
    {8, "Out of memory"},
    {14, "Failed"},
    {-1, ""},
};
const size_t g_error_code_count = std::size(g_error_codes);

const char g_strBadSortCriteria[] = "Unsupported or invalid sort criteria";
const char g_strNoSuchFileTransfer[] = "No such file transfer";

// The placeholders must stay in the order number, then text, as fault_body passes them. A literal
// percent sign added here would have to be doubled.
const char g_strUPnPError[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" UPNP_SOAP_ENVELOPE_NS
    "\" s:encodingStyle=\"" UPNP_SOAP_ENCODING_NS "\">\n"
    " <s:Body>\n"
    "  <s:Fault>\n"
    "   <faultcode>s:Client</faultcode>\n"
    "   <faultstring>UPnPError</faultstring>\n"
    "   <detail>\n"
    "    <UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\n"
    "     <errorCode>%d</errorCode>\n"
    "     <errorDescription>%s</errorDescription>\n"
    "    </UPnPError>\n"
    "   </detail>\n"
    "  </s:Fault>\n"
    " </s:Body>\n"
    "</s:Envelope>\n";

namespace {

constexpr int k_http_internal_error = 500;
constexpr int k_http_not_implemented = 501;

std::atomic<const upnp_errmsg *> g_registered_errors{nullptr};

// The fault body of body_code and text; null when memory runs out.
upnp_string *fault_body(int body_code, const char *text) {
  char buffer[UPNP_ERROR_BODY_SIZE];
  // A null text becomes an empty description, because %s needs a valid string.
  int n = snprintf(buffer, sizeof buffer, g_strUPnPError, body_code, text ? text : "");
  return n > 0 ? upnp_string_create(buffer, static_cast<uint32_t>(n) + 1) : nullptr;
}

// The row of code in table, which ends at a negative code or a null text.
const upnp_errmsg *find_in(const upnp_errmsg *table, int code) {
  for (const upnp_errmsg *row = table; row->code >= 0 && row->text; ++row)
    if (row->code == code) return row;
  return nullptr;
}

// The row of code, the registered table winning, or the first row of the
// built-in table for a code neither holds.
const upnp_errmsg *find_row(int code) {
  if (code < 0) return &g_error_codes[0];
  const upnp_errmsg *row = nullptr;
  // The acquire load pairs with the release store in upnp_set_errmsgs, so a thread that sees the
  // pointer also sees rows filled in before registration.
  if (const upnp_errmsg *own = g_registered_errors.load(std::memory_order_acquire)) row = find_in(own, code);
  if (!row) row = find_in(g_error_codes, code);
  // For example, 709 is not in the built-in table, so unless a registered table has it, the result
  // is the row 400 "Bad request".
  return row ? row : &g_error_codes[0];
}

}  // namespace

void upnp_set_errmsgs(const upnp_errmsg *table) noexcept {
  g_registered_errors.store(table, std::memory_order_release);
}

const char *upnp_get_errmsg(int code) noexcept { return find_row(code)->text; }

upnp_string *upnp_create_error_body(int code) noexcept {
  const upnp_errmsg *row = find_row(code);
  return fault_body(row->code, row->text);
}

int upnp_error_http_status(int code) noexcept {
  // These three codes double as HTTP statuses; others such as 402 or 718 go out as 500 and show
  // their number only in the body.
  switch (code) {
    case UPNP_ERROR_BAD_REQUEST:
    case UPNP_ERROR_PRECONDITION_FAILED:
    case UPNP_ERROR_ACTION_FAILED:
      return code;
    default:
      return k_http_internal_error;
  }
}

namespace {

// Sends the fault body with body_code and text, under the status of code.
int send_fault(HTTP_request *request, int code, int body_code, const char *text) {
  if (!request) return 1;
  upnp_string *body = fault_body(body_code, text);
  if (!body) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:upnp_send_error out of memory for error %d", code);
    // This fallback sends the fixed status 501, whatever code was asked for.
    return HTTP_send_error_code(request, k_http_not_implemented);
  }
  request->length = body->length;
  request->content_type = HTTP_CONTENT_TYPE_XML;
  int rc = HTTP_send_header(request, upnp_error_http_status(code));
  // The body is sent only after the header succeeded. A header failure keeps its own return value,
  // a failed body send becomes 1, and the body string is freed either way.
  if (rc == 0 && upnp_send(request->socket, body->data, body->length) < 0) rc = 1;
  upnp_string_free(body);
  return rc;
}

}  // namespace

int upnp_send_error(HTTP_request *request, int code) noexcept {
  const upnp_errmsg *row = find_row(code);
  // Status and body may differ: an unknown 709 gives status 500 from the caller's code, but
  // errorCode 400 from the fallback row.
  return send_fault(request, code, row->code, row->text);
}

int upnp_send_error_text(HTTP_request *request, int code, const char *text) noexcept {
  // No lookup happens here, so 717 can carry "No such file transfer" instead of the table's "Play
  // speed not supported".
  return send_fault(request, code, code, text);
}
