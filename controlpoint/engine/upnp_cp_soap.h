#pragma once

// SOAP actions of the control point. Every action towards a media server,
// a media renderer or a remote-UI server goes through invokeSoapAction: it
// checks that the slot is usable, refuses actions the device is known to
// break, works out the request URL from the record, posts the envelope
// with the shared HTTP client (its user agent, time-out and body limit, one
// new connection per action), reads the UPnP error code of the answer and
// marks a device that gives no answer for revalidation.
//
// The action functions (renderer and ContentDirectory modules) describe
// their action with a upnp_cp_soap_action row and their input arguments
// with a table of upnp_cp_soap_argument, and read their outputs with the
// readers below. Conventions they share:
//   - their own argument checks come first: an index of 30 or more gives 1,
//     a missing required argument or out-parameter 2, an envelope that
//     cannot be built 8;
//   - a non-zero result of invokeSoapAction is returned unchanged;
//   - with code 0 outputs are looked up by exact element name anywhere in
//     the answer (first in document order); a needed output that is missing,
//     or an answer that cannot be parsed, gives 7;
//   - output texts are heap copies (upnp_free_impl) owned by the caller.
//
// The control-point lock is held only while the record is read and its
// URLs copied, never during network traffic, so actions on any devices run
// at the same time on any threads.

#include <cstddef>
#include <cstdint>

struct upnp_string;
struct upnp_xml_node;

#define UPNP_CP_SERVICE_TYPE_CM "urn:schemas-upnp-org:service:ConnectionManager:1"
#define UPNP_CP_SERVICE_TYPE_AVT "urn:schemas-upnp-org:service:AVTransport:1"
#define UPNP_CP_SERVICE_TYPE_RCS "urn:schemas-upnp-org:service:RenderingControl:1"
#define UPNP_CP_SERVICE_TYPE_CDS "urn:schemas-upnp-org:service:ContentDirectory:1"
#define UPNP_CP_SERVICE_TYPE_RUIS "urn:schemas-upnp-org:service:RemoteUIServer:1"

// An answer of this many characters or fewer counts as no answer.
constexpr size_t UPNP_CP_SOAP_SHORTEST_ANSWER = 4;
// After an "errorCode" that does not count, the next search starts this
// many characters after the previous start.
constexpr size_t UPNP_CP_SOAP_ERROR_SEARCH_STEP = 10;
// The code of an answer that is a SOAP fault without a readable error code
// ("Action failed"): such a fault must not pass for success.
constexpr int32_t UPNP_CP_SOAP_FAULT_WITHOUT_CODE = 501;

// How an argument value is put into the envelope.
enum upnp_cp_soap_escape : int32_t {
  UPNP_CP_SOAP_AS_GIVEN = 0,      // text that is XML already (metadata, tag values, criteria)
  UPNP_CP_SOAP_ESCAPE_ONCE = 1,   // a plain value: URI, object id, filter, number
  UPNP_CP_SOAP_ESCAPE_TWICE = 2,  // a value inside escaped XML that is itself an argument
};

// One input argument: its element name, its value (null is sent as an
// empty element) and how the value is written.
struct upnp_cp_soap_argument {
  const char *name;
  const char *value;
  int32_t escape;  // upnp_cp_soap_escape
};

// One action: the service it is sent to (a upnp_cp_service_bit; 0 or the
// ConnectionManager bit means the ConnectionManager control URL of the
// device head), the service type, the action name and its bit in the
// broken-action mask (0 is never refused).
struct upnp_cp_soap_action {
  int32_t service;
  const char *service_type;
  const char *name;
  uint32_t broken_bit;
};

// ---- Invocation ----

// Posts envelope with the SOAPACTION value soap_action (quoted
// "type#action") to the control URL of service of the device (type, index).
// Returns 0 when an answer came without an error code, the UPnP error code
// of the answer, or 1 invalid index or type, 2 missing text, 3 device not
// valid or without URLs, 6 no answer (the device is then revalidated), 11
// shutting down, 21 known broken action (nothing sent). *answer (when
// given) is set to null first and receives every answer that arrived, also
// with a non-zero code; the caller frees it with upnp_string_free.
int32_t invokeSoapAction(int32_t index, int32_t type, uint32_t broken_bit, int32_t service, const char *soap_action,
                         const char *envelope, upnp_string **answer) noexcept;

// Builds the SOAPACTION value and the envelope of action with the arguments
// and invokes it: the result of invokeSoapAction, or 8 when the texts cannot
// be built.
int32_t upnp_cp_soap_invoke(int32_t index, int32_t type, const upnp_cp_soap_action *action,
                            const upnp_cp_soap_argument *arguments, size_t count, upnp_string **answer) noexcept;

// upnp_cp_soap_invoke, then with code 0 the outputs named in names are read
// into values (count entries; heap copies, null for a missing element).
// Returns the code of the invocation, 7 for an answer that cannot be
// parsed, 8 when a copy fails (values are then all null).
int32_t upnp_cp_soap_invoke_outputs(int32_t index, int32_t type, const upnp_cp_soap_action *action,
                                    const upnp_cp_soap_argument *arguments, size_t count,
                                    const char *const *names, char **values, size_t value_count) noexcept;

// ---- Texts (pure) ----

// A new string with the envelope of action (service type and name) holding
// the arguments in order, without white space between elements; null when
// memory runs out. Free it with upnp_string_free.
[[nodiscard]] upnp_string *upnp_cp_soap_envelope(const char *service_type, const char *name,
                                                 const upnp_cp_soap_argument *arguments, size_t count) noexcept;

// A new heap text "\"service_type#name\"", null without memory.
[[nodiscard]] char *upnp_cp_soap_action_value(const char *service_type, const char *name) noexcept;

// The UPnP error code an answer text carries: the decimal number after the
// first counting "errorCode" element (unprefixed or prefixed), 501 for a
// SOAP fault without a readable code, 0 otherwise.
int32_t upnp_cp_soap_read_error_code(const char *answer) noexcept;

// 1 when the text holds a SOAP Fault element (any prefix).
int32_t upnp_cp_soap_is_fault(const char *answer) noexcept;

// ---- Outputs ----

// Parses an answer into a tree (null when it holds no element); released by
// the caller with upnp_xml_release.
[[nodiscard]] upnp_xml_node *upnp_cp_soap_parse(const upnp_string *answer) noexcept;

// The value of the first element called name in the tree (document order,
// exact name), or null; it points into the tree. An element that is present
// but empty gives "".
const char *upnp_cp_soap_output(const upnp_xml_node *tree, const char *name) noexcept;

// Reads the outputs named in names out of an answer into values (heap
// copies, null when missing). 0, 7 when the answer cannot be parsed, 8 when
// a copy fails; on failure every value is null.
int32_t upnp_cp_soap_read_outputs(const upnp_string *answer, const char *const *names, char **values,
                                  size_t count) noexcept;

// A signed decimal output ("-12", "+3"; leading blanks skipped), 0 for null
// or a text without digits; values beyond 64 bits are clamped.
int64_t upnp_cp_soap_number(const char *text) noexcept;

// Frees count heap texts of values and sets them to null.
void upnp_cp_soap_free_values(char **values, size_t count) noexcept;
