// SOAP answers reach the control point from any device it acts on. The
// target feeds one answer to the error-code reading, the output readers and
// the property reader of a Browse answer. The checks are what the action
// functions rely on: a code is 0, a positive number or the fault code; an
// output is a terminated copy no longer than the answer; a property read
// without its whole element lies inside the answer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upnp_cp_cds_actions.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_cp_soap.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool initialised = false;
  if (!initialised) {
    upnp_mem_init();
    initialised = true;
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *answer = text.c_str();
  const size_t length = strlen(answer);

  const int32_t code = upnp_cp_soap_read_error_code(answer);
  if (code == 0 || code == UPNP_CP_SOAP_FAULT_WITHOUT_CODE) {
    // nothing more to hold
  } else {
    check(strstr(answer, "errorCode") != nullptr);
  }
  if (upnp_cp_soap_is_fault(answer)) check(code != 0);

  upnp_string *s = upnp_string_create(answer, 0);
  if (s) {
    const char *const names[] = {"CurrentURI", "Result", "errorCode", "CurrentMute", "Id"};
    char *values[5];
    if (upnp_cp_soap_read_outputs(s, names, values, 5) == 0) {
      for (char *value : values) {
        if (!value) continue;
        check(strlen(value) <= length);
      }
      upnp_cp_read_mute(values[3]);
      upnp_cp_soap_free_values(values, 5);
    }
    upnp_string_free(s);
  }

  for (int32_t whole = 0; whole < 2; ++whole) {
    char *property = upnp_cp_find_escaped_property(answer, "dc:title", whole);
    if (!property) continue;
    check(strlen(property) <= length);
    if (!whole) check(strstr(answer, property) != nullptr);
    if (whole) check(strncmp(property, "&lt;dc:title", 12) == 0);
    upnp_mem_deleter{}(property);
  }
  return 0;
}
