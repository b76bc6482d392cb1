#pragma once

#include <cstddef>
#include <cstdint>

#include "upnp_string.h"

struct HTTP_request;

// The UPnP error codes of the shared error table. They share one number
// space with the small result codes of common/upnp_result.h (0, 2, 8, 14),
// which the table also holds so that every result code has a text.
enum upnp_error_code : int32_t {
  UPNP_ERROR_BAD_REQUEST = 400,
  UPNP_ERROR_INVALID_ACTION = 401,
  UPNP_ERROR_INVALID_ARGS = 402,
  UPNP_ERROR_PRECONDITION_FAILED = 412,
  UPNP_ERROR_INTERNAL = 500,
  UPNP_ERROR_ACTION_FAILED = 501,
  UPNP_ERROR_ARGUMENT_VALUE_INVALID = 600,
  UPNP_ERROR_ARGUMENT_OUT_OF_RANGE = 601,
  UPNP_ERROR_OPTIONAL_ACTION_NOT_IMPLEMENTED = 602,
  UPNP_ERROR_OUT_OF_MEMORY = 603,
  UPNP_ERROR_HUMAN_INTERVENTION_REQUIRED = 604,
  UPNP_ERROR_STRING_ARGUMENT_TOO_LONG = 605,
  UPNP_ERROR_ACTION_NOT_AUTHORIZED = 606,
  UPNP_ERROR_SIGNATURE_FAILURE = 607,
  UPNP_ERROR_SIGNATURE_MISSING = 608,
  UPNP_ERROR_NOT_ENCRYPTED = 609,
  UPNP_ERROR_INVALID_SEQUENCE = 610,
  UPNP_ERROR_INVALID_CONTROL_URL = 611,
  UPNP_ERROR_NO_SUCH_SESSION = 612,
  UPNP_ERROR_NO_SUCH_OBJECT = 701,
  UPNP_ERROR_NO_CONTENTS = 702,
  UPNP_ERROR_READ_ERROR = 703,
  UPNP_ERROR_FORMAT_NOT_SUPPORTED = 704,
  UPNP_ERROR_TRANSPORT_LOCKED = 705,
  UPNP_ERROR_INVALID_CONNECTION_REFERENCE = 706,
  UPNP_ERROR_INVALID_SEARCH_CRITERIA = 708,
  UPNP_ERROR_NO_SUCH_CONTAINER = 710,
  UPNP_ERROR_ILLEGAL_SEEK_TARGET = 711,
  UPNP_ERROR_BAD_METADATA = 712,
  UPNP_ERROR_RESTRICTED_PARENT = 713,
  UPNP_ERROR_ILLEGAL_MIME_TYPE = 714,
  UPNP_ERROR_CONTENT_BUSY = 715,
  UPNP_ERROR_RESOURCE_NOT_FOUND = 716,
  UPNP_ERROR_PLAY_SPEED_NOT_SUPPORTED = 717,
  UPNP_ERROR_INVALID_INSTANCE_ID = 718,
  UPNP_ERROR_ACCESS_DENIED = 801,
};

// ContentDirectory faults whose numbers the table gives to other services
// (717 is also AVTransport's "Play speed not supported") or does not hold;
// they are sent with upnp_send_error_text and the texts below.
constexpr int32_t UPNP_ERROR_BAD_SORT_CRITERIA = 709;
constexpr int32_t UPNP_ERROR_NO_SUCH_FILE_TRANSFER = 717;
extern const char g_strBadSortCriteria[];      // "Unsupported or invalid sort criteria"
extern const char g_strNoSuchFileTransfer[];   // "No such file transfer"

// AVTransport's "Seek mode not supported" has ContentDirectory's number for
// "No such container". The published renderer sends it through the control
// point's table, whose text for 710 names both.
constexpr int32_t UPNP_ERROR_SEEK_MODE_NOT_SUPPORTED = 710;


// Room the fault body is formatted in, terminating NUL included.
constexpr size_t UPNP_ERROR_BODY_SIZE = 1024;

// The SOAP 1.1 namespaces every envelope of the server names.
#define UPNP_SOAP_ENVELOPE_NS "http://schemas.xmlsoap.org/soap/envelope/"
#define UPNP_SOAP_ENCODING_NS "http://schemas.xmlsoap.org/soap/encoding/"

// One row of an error table.
struct upnp_errmsg {
  int32_t code;
  const char *text;
};

// The error table in its fixed order; its last row has the code -1 and an
// empty text, and lookups stop at the first negative code.
extern const upnp_errmsg g_error_codes[];
extern const size_t g_error_code_count;  // rows, the closing one included

// The fault body: a printf format taking the code (%d) and its text (%s).
extern const char g_strUPnPError[];

// Registration.

// Makes table (ended by a row with a negative code or a null text) the
// program's own error table, looked up before g_error_codes; null removes
// it. The table is not copied: it must outlive every lookup. A table whose
// first row already ends it is ignored. Called once at start, before any
// thread looks a code up (the media server registers none).
void upnp_set_errmsgs(const upnp_errmsg *table) noexcept;

// Queries.

// Returns the constant text of the first row with code, in the registered
// table first, then in g_error_codes; a negative or unknown code gives the
// first row's text, "Bad request". Never null.
const char *upnp_get_errmsg(int code) noexcept;

// Returns a new string (free with upnp_string_free) holding the fault body
// g_strUPnPError filled with the row upnp_get_errmsg finds, so an unknown
// code gives a fault of 400 "Bad request"; null when memory runs out.
[[nodiscard]] upnp_string *upnp_create_error_body(int code) noexcept;

// Returns the HTTP status a fault for code is sent with: the code itself for
// 400, 412 and 501, 500 for every other code.
int upnp_error_http_status(int code) noexcept;

// Sending.

// Sends the fault for code as the complete response to request: the body is
// g_strUPnPError filled with the row of code (an unknown code uses the first
// row, 400 "Bad request"), the status that of upnp_error_http_status. When
// the body cannot be made only a 501 header goes out. Returns 0 when the
// answer was sent, non-zero when the header or the body could not be sent
// (the connection is then to be closed); 1 for a null request.
int upnp_send_error(HTTP_request *request, int code) noexcept;

// As upnp_send_error, with code and text as given whatever the table holds
// for the code; the HTTP status follows upnp_error_http_status.
int upnp_send_error_text(HTTP_request *request, int code, const char *text) noexcept;
