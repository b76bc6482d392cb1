/*
 * Turns an action description and its arguments into a SOAP request, posts it to a device of the
 * control point and digests what comes back. A call that starts from an action row first builds
 * the header value and the envelope, then goes through the one invocation function, which checks
 * the slot and copies the URLs under the control-point lock and sends after releasing it. The
 * answer text is scanned for an error code by plain string search; the XML parser runs only when
 * outputs are read. Strings and trees made on the way are freed here, while answers and output
 * copies handed back belong to the caller.
 */
#include "upnp_cp_soap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_client.h"
#include "upnp_client_util.h"
#include "upnp_control.h"
#include "upnp_cp_description.h"
#include "upnp_cp_device.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// Ends inside the open Body element, so a request is complete only once k_envelope_tail has been
// appended.
const char k_envelope_head[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
const char k_envelope_tail[] = "</s:Body></s:Envelope>";

const char k_http[] = "http://";
// The last slash of an absolute control URL is looked for from its end
// down to this position (the ninth character), behind "http://host".
constexpr size_t k_first_path_slash = 8;

// The control URL an action on service reaches; the caller holds the lock.
const char *control_url(int32_t type, int32_t index, const upnp_cp_device *device, int32_t service) {
  if (type == UPNP_CP_RUIS) return device->ruis_control_url;
  if (type == UPNP_CP_RENDERER && service == UPNP_CP_SERVICE_AVT) return g_cp_renderers[index].avt.control_url;
  if (type == UPNP_CP_RENDERER && service == UPNP_CP_SERVICE_RCS) return g_cp_renderers[index].rcs.control_url;
  if (type == UPNP_CP_SERVER && service == UPNP_CP_SERVICE_CDS) return g_cp_servers[index].cds.control_url;
  // Also the fallback for a combination not handled above, such as a renderer with the
  // ContentDirectory bit.
  return device->cm_control_url;
}

bool present(const char *text) { return text && *text; }

// Splits the control URL into the base and path HTTP_soap_action joins
// again: an absolute one at its last slash, a relative one below the
// device's base URL.
void request_parts(const char *base_url, const char *control, std::string *base, std::string *path) {
  if (strncmp(control, k_http, sizeof k_http - 1) != 0) {
    *base = base_url;
    *path = control;
    return;
  }
  const size_t length = strlen(control);
  for (size_t i = length; i-- > k_first_path_slash;) {
    if (control[i] != '/') continue;
    base->assign(control, i);
    path->assign(control + i + 1);
    return;
  }
  *base = control;
  *path = control;
}

// The decimal number at text ("" and non-digits give 0); clamped to the
// 32-bit range.
int32_t leading_code(const char *text) {
  errno = 0;
  char *end = nullptr;
  const long value = strtol(text, &end, 10);
  if (end == text) return 0;
  // Matters where long has 64 bits: 4294967296 would otherwise be cut down to 0 and read as
  // success.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

// ---- Invocation ----

int32_t invokeSoapAction(int32_t index, int32_t type, uint32_t broken_bit, int32_t service, const char *soap_action,
                         const char *envelope, upnp_string **answer) noexcept {
  // Cleared before the first check, so each early return leaves the caller with null rather than a
  // stale pointer.
  if (answer) *answer = nullptr;
  // The range check must come before control_url, which indexes the renderer and server tables
  // directly.
  if (index < 0 || index >= upnp_cp_getMaxSupported(type)) return UPNP_CLIENT_INVALID_INDEX;
  if (!soap_action || !envelope) return UPNP_CLIENT_INVALID_PARAMETER;
  // Without the lock there is nothing to release; from here to the unlock before the request, each
  // return has to unlock first.
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  upnp_cp_device *device = upnp_cp_get_device(index, type);
  const char *control = control_url(type, index, device, service);
  if (!upnp_cp_state_is_valid(device->state) || !present(device->base_url) || !present(control)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "invokeSoapAction invalid state for %s", soap_action);
    upnp_cp_unlock_section();
    return UPNP_CLIENT_DEVICE_GONE;
  }
  // One shared bit is enough to refuse: a broken_bit of 4 against a mask of 6 gives 4, against a
  // mask of 3 gives 0 and the action is sent.
  if (broken_bit & device->broken_actions) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "invokeSoapAction rejecting invocation of broken action %s for %s",
             soap_action, device->friendly_name ? device->friendly_name : "<null>");
    upnp_cp_unlock_section();
    return UPNP_CLIENT_BROKEN_ACTION;
  }
  // The record may change once the lock is released: the request works on
  // copies.
  std::string base, path;
  request_parts(device->base_url, control, &base, &path);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "invokeSoapAction leaving critical section for %s", soap_action);
  // The device and control pointers must not be read after this point, since both refer to the
  // record the lock protects.
  upnp_cp_unlock_section();

  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "invokeSoapAction invoking HTTP_soap_action for %s", soap_action);
  upnp_string *received = HTTP_soap_action(base.c_str(), path.c_str(), soap_action, envelope);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "invokeSoapAction HTTP_soap_action returned for %s", soap_action);

  // A text of 4 characters is dropped and one of 5 is examined. The dropped text is freed here, so
  // *answer stays null.
  if (!received || !received->data || received->length <= UPNP_CP_SOAP_SHORTEST_ANSWER) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "invokeSoapAction HTTP_soap_action invalid/no response for %s",
             soap_action);
    upnp_string_free(received);
    // The record is looked up again: the slot may have changed meanwhile,
    // and revalidation leaves anything not valid alone.
    upnp_cp_revalidate_device(upnp_cp_get_device(index, type));
    return UPNP_CLIENT_NO_RESPONSE;
  }
  const int32_t code = upnp_cp_soap_read_error_code(received->data);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "invokeSoapAction HTTP_soap_action response code %u for %s, response:\n%s",
           static_cast<unsigned>(code), soap_action, received->data);
  if (answer)
    *answer = received;
  else
    upnp_string_free(received);
  return code;
}

int32_t upnp_cp_soap_invoke(int32_t index, int32_t type, const upnp_cp_soap_action *action,
                            const upnp_cp_soap_argument *arguments, size_t count, upnp_string **answer) noexcept {
  if (answer) *answer = nullptr;
  if (!action || (count > 0 && !arguments)) return UPNP_CLIENT_INVALID_PARAMETER;
  char *value = upnp_cp_soap_action_value(action->service_type, action->name);
  upnp_string *envelope = upnp_cp_soap_envelope(action->service_type, action->name, arguments, count);
  // Stays in force when either text is null. A null service type or name therefore also ends in
  // this code, because both builders return null for it.
  int32_t rc = UPNP_CLIENT_OUT_OF_MEMORY;
  if (value && envelope)
    rc = invokeSoapAction(index, type, action->broken_bit, action->service, value, envelope->data, answer);
  upnp_mem_deleter{}(value);
  upnp_string_free(envelope);
  return rc;
}

int32_t upnp_cp_soap_invoke_outputs(int32_t index, int32_t type, const upnp_cp_soap_action *action,
                                    const upnp_cp_soap_argument *arguments, size_t count,
                                    const char *const *names, char **values, size_t value_count) noexcept {
  // Done before invoking, so the values can be passed to upnp_cp_soap_free_values even when the
  // action fails before any output is read.
  for (size_t i = 0; values && i < value_count; ++i) values[i] = nullptr;
  upnp_string *answer = nullptr;
  int32_t rc = upnp_cp_soap_invoke(index, type, action, arguments, count, &answer);
  // Outputs are read only after success, but the answer is freed on both paths because it also
  // arrives with a non-zero code.
  if (rc == UPNP_CLIENT_OK) rc = upnp_cp_soap_read_outputs(answer, names, values, value_count);
  upnp_string_free(answer);
  return rc;
}

// ---- Texts ----

upnp_string *upnp_cp_soap_envelope(const char *service_type, const char *name,
                                   const upnp_cp_soap_argument *arguments, size_t count) noexcept {
  if (!service_type || !name || (count > 0 && !arguments)) return nullptr;
  // The new string starts with the action element still open; it is closed after the last
  // argument. The namespace prefix u is bound to the service type here.
  upnp_string *out = upnp_string_sprintf(nullptr, "%s<u:%s xmlns:u=\"%s\">", k_envelope_head, name, service_type);
  for (size_t i = 0; out && i < count; ++i) {
    const upnp_cp_soap_argument &argument = arguments[i];
    const char *value = argument.value ? argument.value : "";
    char *escaped = nullptr;
    // With one pass & is sent as &amp;, with two as &amp;amp;, so that one level of escaping is
    // left after the receiver has parsed the envelope. A value given as is must already be well
    // formed, or it breaks the envelope around it.
    if (argument.escape != UPNP_CP_SOAP_AS_GIVEN) {
      escaped = upnp_xml_escape_cond(value, argument.escape == UPNP_CP_SOAP_ESCAPE_TWICE);
      if (!escaped) {
        upnp_string_free(out);
        return nullptr;
      }
      value = escaped;
    }
    // Element names are written unescaped and must be plain XML names. A failed append is taken to
    // leave the old string with this function, which is why out is freed when grown is null.
    upnp_string *grown = upnp_string_sprintf(out, "<%s>%s</%s>", argument.name, value, argument.name);
    upnp_mem_deleter{}(escaped);
    if (!grown) upnp_string_free(out);
    out = grown;
  }
  if (!out) return nullptr;
  upnp_string *done = upnp_string_sprintf(out, "</u:%s>%s", name, k_envelope_tail);
  if (!done) upnp_string_free(out);
  return done;
}

char *upnp_cp_soap_action_value(const char *service_type, const char *name) noexcept {
  if (!service_type || !name) return nullptr;
  // The double quotes are part of the header value, as in
  // "urn:schemas-upnp-org:service:AVTransport:1#Play" with its quotes.
  upnp_string *s = upnp_string_sprintf(nullptr, "\"%s#%s\"", service_type, name);
  if (!s) return nullptr;
  char *text = upnp_strdup_impl(s->data);
  upnp_string_free(s);
  return text;
}

int32_t upnp_cp_soap_read_error_code(const char *answer) noexcept {
  if (!answer) return 0;
  static const char k_name[] = "errorCode";
  const size_t length = strlen(answer);
  int32_t code = 0;
  bool found = false;
  // Each round starts a fixed step further, so the loop ends within
  // length / step rounds.
  for (size_t start = 0; start < length && !found; start += UPNP_CP_SOAP_ERROR_SEARCH_STEP) {
    const char *match = strstr(answer + start, k_name);
    if (!match) break;
    // At offset 0 there is no character before the match, and match[-1] would read in front of the
    // text.
    if (match == answer + start) continue;
    const char before = match[-1];
    // Searching for the bracket skips attributes of the element. A closing tag is rejected by the
    // character before the name, which is a slash when there is no prefix.
    const char *close = strchr(match + sizeof k_name - 1, '>');
    if ((before != '<' && before != ':') || !close) continue;
    // A prefixed element (u:errorCode) counts as well as an unprefixed one:
    // a fault must not be taken for success whatever its code.
    code = leading_code(close + 1);
    // Set even when the code reads as 0, so the first element that counts ends the search.
    found = true;
  }
  // An empty or non-numeric errorCode inside a fault reads as 0 and becomes 501 here; the same 0
  // without a fault means success.
  if (code == 0 && upnp_cp_soap_is_fault(answer)) return UPNP_CP_SOAP_FAULT_WITHOUT_CODE;
  return code;
}

int32_t upnp_cp_soap_is_fault(const char *answer) noexcept {
  if (!answer) return 0;
  static const char k_fault[] = "Fault";
  for (const char *p = strstr(answer, k_fault); p; p = strstr(p + 1, k_fault)) {
    if (p == answer) continue;
    const char before = p[-1];
    // At the end of the text this reads the terminating null, which matches none of the accepted
    // characters. The test keeps longer names such as FaultCode from counting, while a prefixed
    // closing tag does count.
    const char after = p[sizeof k_fault - 1];
    if ((before == '<' || before == ':') &&
        (after == '>' || after == '/' || after == ' ' || after == '\t' || after == '\r' || after == '\n'))
      return 1;
  }
  return 0;
}

// ---- Outputs ----

upnp_xml_node *upnp_cp_soap_parse(const upnp_string *answer) noexcept {
  if (!answer || !answer->data) return nullptr;
  return upnp_xml_parse(answer->data);
}

const char *upnp_cp_soap_output(const upnp_xml_node *tree, const char *name) noexcept {
  if (!tree || !name) return nullptr;
  const upnp_xml_node *node = upnp_xml_find_tag(tree, name);
  if (!node) return nullptr;
  // The empty text keeps a present but empty element apart from a missing one, which gives null.
  return node->value ? node->value : "";
}

int32_t upnp_cp_soap_read_outputs(const upnp_string *answer, const char *const *names, char **values,
                                  size_t count) noexcept {
  // Repeated here because this function can be called without upnp_cp_soap_invoke_outputs, and the
  // cleanup below frees every entry.
  for (size_t i = 0; values && i < count; ++i) values[i] = nullptr;
  upnp_xml_node *tree = upnp_cp_soap_parse(answer);
  if (!tree) return UPNP_CLIENT_BAD_RESPONSE;
  int32_t rc = UPNP_CLIENT_OK;
  for (size_t i = 0; names && values && i < count && rc == UPNP_CLIENT_OK; ++i) {
    const char *value = upnp_cp_soap_output(tree, names[i]);
    // A missing element is no error at this level: the entry stays null, and a caller that needs
    // the output has to test for it.
    if (!value) continue;
    // The value points into the tree, so it is copied before the tree is released.
    values[i] = upnp_strdup_impl(value);
    if (!values[i]) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_xml_release(tree);
  // All or nothing: when the third copy fails, the first two are freed as well.
  if (rc != UPNP_CLIENT_OK) upnp_cp_soap_free_values(values, count);
  return rc;
}

int64_t upnp_cp_soap_number(const char *text) noexcept {
  if (!text) return 0;
  errno = 0;
  char *end = nullptr;
  // Reading stops at the first character that is not a digit, so "12abc" gives 12; strtoll itself
  // limits a number that is too large to the nearest end of the range.
  const long long value = strtoll(text, &end, 10);
  if (end == text) return 0;
  return static_cast<int64_t>(value);
}

void upnp_cp_soap_free_values(char **values, size_t count) noexcept {
  for (size_t i = 0; values && i < count; ++i) {
    upnp_mem_deleter{}(values[i]);
    // Nulling the entry means a second call on the same array does not free a text twice.
    values[i] = nullptr;
  }
}
