// The published renderer's RenderingControl actions.

#include "upnp_renderer_rcs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "http_server.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_renderer_avt.h"
#include "upnp_renderer_backend.h"
#include "upnp_renderer_lastchange.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// Answers the RenderingControl SOAP actions by reading or changing the renderer backend. A Get
// handler fetches one backend value and lets send_number wrap it in the reply. A Set handler hands
// its constant set_action row to run_set, which reads the argument, checks it, calls the backend,
// sends the reply and then, while the report switch is on, runs the row's event builder. The
// switch is the one thing kept here between calls, and it is atomic because handlers run on
// several connection threads at once.
std::atomic<int32_t> g_report_changes{0};

// The element of a Get action that reports one number.
int send_number(HTTP_request *request, const char *action, const char *argument, long value) {
  // The action name frames the reply and the argument name frames the value: GetVolume with
  // CurrentVolume and 30 gives <CurrentVolume>30</CurrentVolume> inside u:GetVolumeResponse. The
  // string is allocated, so it is freed below once the send has returned.
  char *element = upnp_string_format("    <u:%sResponse xmlns:u=\"" RENDERER_RCS_SERVICE_TYPE "\">\r\n"
                                           "      <%s>%ld</%s>\r\n"
                                           "    </u:%sResponse>\r\n",
                                           action, argument, value, argument, action);
  if (!element) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  int result = upnp_renderer_send_response(request, element);
  if (element) upnp_free_impl(element);
  return result;
}

enum argument_kind { NUMBER, BOOLEAN };

// The range a number argument of its data type takes, and the range the
// renderer allows now (both ends included).
struct number_range {
  // The bounds are 64 bits wide so that an argument is compared before it is narrowed for the
  // backend. 4294967297 would become 1 as an int32_t; here it is still above 65535 and is refused.
  int64_t low;
  int64_t high;
};

number_range ui2_range() { return {0, 65535}; }
number_range i2_range() { return {-32768, 32767}; }
// The limits are asked of the backend at the time of the action, so a changed maximum holds from
// the next SetVolume on.
number_range volume_range() { return {0, renderer_getMaxVolume()}; }
number_range volume_db_range() { return {renderer_getMinVolDB(), renderer_getMaxVolDB()}; }

// One Set action: its argument, how it is read, the ranges of a number
// argument, the backend call and the builder run after success while the
// report switch is on.
struct set_action {
  const char *action;
  const char *argument;
  argument_kind kind;
  number_range (*type_range)();     // NUMBER: outside is no value of the type (402)
  number_range (*allowed_range)();  // NUMBER: outside is out of range (601); null: any
  // Returns a positive value to refuse, and run_set sends that value as the SOAP fault code; zero
  // or less counts as success.
  int32_t (*backend)(int32_t);
  void (*builder)();
};

const set_action k_set_volume = {"SetVolume", "DesiredVolume", NUMBER, ui2_range, volume_range,
                                 renderer_setCurrentVol, upnp_event_volume_change};
// The argument has the same name as in SetVolume, but its type is signed, so negative values pass
// the type check. Both rows share one builder because Volume and VolumeDB are one event id.
const set_action k_set_volume_db = {"SetVolumeDB", "DesiredVolume", NUMBER, i2_range, volume_db_range,
                                    renderer_setCurrentVolDB, upnp_event_volume_change};
const set_action k_set_mute = {"SetMute", "DesiredMute", BOOLEAN, nullptr, nullptr, renderer_setMute,
                               upnp_event_mute_change};
const set_action k_set_loudness = {"SetLoudness", "DesiredLoudness", BOOLEAN, nullptr, nullptr, renderer_setLoudness,
                                   upnp_event_loudness_change};
// With no allowed range, a number from 0 to 65535 goes straight to the backend, which can still
// refuse it with a fault code of its own.
const set_action k_set_brightness = {"SetBrightness", "DesiredBrightness", NUMBER, ui2_range, nullptr,
                                     renderer_setCurrentBrightness, upnp_event_brightness_change};
const set_action k_set_contrast = {"SetContrast", "DesiredContrast", NUMBER, ui2_range, nullptr,
                                   renderer_setCurrentContrast, upnp_event_contrast_change};

// Carries out one Set action from its table row. The steps are ordered so that a bad argument is
// answered with a fault before the backend is called, and a backend refusal is answered before any
// event is queued. The Set handlers rely on the null check here and have none of their own.
int run_set(HTTP_request *request, const upnp_xml_node *body, const set_action &action) {
  if (!request) return 1;
  int32_t value;
  if (action.kind == BOOLEAN) {
    value = upnp_rcs_read_boolean(upnp_xml_find_tag_value(body, action.argument));
    if (value < 0) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  } else {
    // A missing number, one that is no number or none of the argument's
    // type is refused; so is one the renderer does not take.
    int64_t number = 0;
    const number_range type = action.type_range();
    // The type is checked before the allowed range, and that decides the fault. With a maximum
    // volume of 100, 70000 is no ui2 and gives 402, 150 is a ui2 but too loud and gives 601, and
    // 50 goes to the backend.
    if (!upnp_renderer_read_integer(upnp_xml_find_tag_value(body, action.argument), &number) || number < type.low ||
        number > type.high)
      return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
    if (action.allowed_range) {
      const number_range allowed = action.allowed_range();
      if (number < allowed.low || number > allowed.high)
        return upnp_send_error(request, UPNP_ERROR_ARGUMENT_OUT_OF_RANGE);
    }
    value = static_cast<int32_t>(number);
  }
  int32_t code = action.backend(value);
  if (code > 0) return upnp_send_error(request, code);
  int result = upnp_renderer_send_empty_response(request, action.action, RENDERER_RCS_SERVICE_TYPE);
  // The builder runs after the reply has been sent and whatever the send returned, since the
  // backend has already taken the new value.
  if (g_report_changes.load()) action.builder();
  return result;
}

}  // namespace

// The first character decides for digits, so "10" reads as 1, while words must match whole: "TRUE"
// gives 1, "truly" gives -1. run_set turns -1 into the invalid-arguments fault.
int32_t upnp_rcs_read_boolean(const char *text) noexcept {
  if (!text) return -1;
  if (text[0] == '1') return 1;
  if (text[0] == '0') return 0;
  static const struct {
    const char *name;
    int32_t value;
  } k_names[] = {{"true", 1}, {"yes", 1}, {"false", 0}, {"no", 0}};
  for (const auto &name : k_names)
    if (strcasecmp(text, name.name) == 0) return name.value;
  return -1;
}

// Takes effect at once, also for a Set action in progress that has not yet reached its check of
// the switch.
void upnp_rcs_enable_stack_events(int32_t flag) noexcept { g_report_changes.store(flag); }

int upnp_rcs_list_preset(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  return upnp_renderer_send_response(request,
                                     "    <u:ListPresetsResponse xmlns:u=\"" RENDERER_RCS_SERVICE_TYPE "\">\r\n"
                                     "      <CurrentPresetNameList>" RENDERER_RCS_PRESET "</CurrentPresetNameList>\r\n"
                                     "    </u:ListPresetsResponse>\r\n");
}

int upnp_rcs_select_preset(HTTP_request *request, const upnp_xml_node *body) noexcept {
  if (!request) return 1;
  // The name must match exactly, upper and lower case included; a missing name gets the same fault
  // as a wrong one.
  const char *name = upnp_xml_find_tag_value(body, "PresetName");
  // Selecting the one preset resets nothing: the renderer's settings are
  // the application's.
  if (!name || strcmp(name, RENDERER_RCS_PRESET) != 0)
    return upnp_send_error(request, UPNP_ERROR_ARGUMENT_VALUE_INVALID);
  return upnp_renderer_send_empty_response(request, "SelectPreset", RENDERER_RCS_SERVICE_TYPE);
}

int upnp_rcs_get_mute(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  // The backend's flag is reduced to 1 or 0, so any other nonzero value still goes out as a valid
  // boolean.
  return send_number(request, "GetMute", "CurrentMute", renderer_getMute() ? 1 : 0);
}

int upnp_rcs_set_mute(HTTP_request *request, const upnp_xml_node *body) noexcept {
  return run_set(request, body, k_set_mute);
}

int upnp_rcs_get_volume(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  return send_number(request, "GetVolume", "CurrentVolume", renderer_getCurrentVol());
}

int upnp_rcs_set_volume(HTTP_request *request, const upnp_xml_node *body) noexcept {
  return run_set(request, body, k_set_volume);
}

int upnp_rcs_get_volumeDB(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  // The reply element is called CurrentVolume as in GetVolume; the action name alone tells the
  // client that the number is in dB units.
  return send_number(request, "GetVolumeDB", "CurrentVolume", renderer_getCurrentVolDB());
}

int upnp_rcs_set_volumeDB(HTTP_request *request, const upnp_xml_node *body) noexcept {
  return run_set(request, body, k_set_volume_db);
}

int upnp_rcs_get_volumeDB_range(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  // Two values go into this reply, so it is formatted here instead of in send_number. The element
  // is freed after the send in the same way.
  char *element = upnp_string_format(
      "    <u:GetVolumeDBRangeResponse xmlns:u=\"" RENDERER_RCS_SERVICE_TYPE "\">\r\n"
      "      <MinValue>%d</MinValue>\r\n"
      "      <MaxValue>%d</MaxValue>\r\n"
      "    </u:GetVolumeDBRangeResponse>\r\n",
      static_cast<int>(renderer_getMinVolDB()), static_cast<int>(renderer_getMaxVolDB()));
  if (!element) return upnp_send_error(request, UPNP_ERROR_INTERNAL);
  int result = upnp_renderer_send_response(request, element);
  if (element) upnp_free_impl(element);
  return result;
}

int upnp_rcs_get_loudness(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  return send_number(request, "GetLoudness", "CurrentLoudness", renderer_getLoudness() ? 1 : 0);
}

int upnp_rcs_set_loudness(HTTP_request *request, const upnp_xml_node *body) noexcept {
  return run_set(request, body, k_set_loudness);
}

int upnp_rcs_get_brightness(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  return send_number(request, "GetBrightness", "CurrentBrightness", renderer_getCurrentBrightness());
}

int upnp_rcs_set_brightness(HTTP_request *request, const upnp_xml_node *body) noexcept {
  return run_set(request, body, k_set_brightness);
}

int upnp_rcs_get_contrast(HTTP_request *request, const upnp_xml_node *) noexcept {
  if (!request) return 1;
  return send_number(request, "GetContrast", "CurrentContrast", renderer_getCurrentContrast());
}

int upnp_rcs_set_contrast(HTTP_request *request, const upnp_xml_node *body) noexcept {
  return run_set(request, body, k_set_contrast);
}
