/*
 * Implements the control-point calls for a media renderer chosen through a context id: selection,
 * information, volume, transport, queue and ioctl commands. Typically a call resolves the id to a
 * device index and then branches on it: the two local renderers are served by direct hook
 * functions, while a network renderer gets a named command with XML arguments whose reply is cut
 * out between two tags. Some commands, such as Stop and PlayQueue, skip that branch and send the
 * command for whichever renderer is selected. State shared between calls lives in the context
 * (list position, device index, description tree, queue position, slideshow interval) and is
 * touched only between lock and unlock. Texts taken from a reply are owned here and freed on each
 * path.
 */
#include "zr_dmrcp_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upnp_client_util.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_date.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zr_dmscp.h"
#include "zr_lcx_bookmark_parts.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_metadata.h"
#include "zr_ldmr.h"

namespace {

// Declared ahead because the table below needs their addresses, while their bodies rest on helpers
// defined further down.
int32_t handle_can_play(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t handle_set_update(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t handle_get_update(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t handle_set_network(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t handle_get_network(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t handle_set_slideshow(void *context, const char *argument, size_t size, char *output) noexcept;
int32_t handle_get_slideshow(void *context, const char *argument, size_t size, char *output) noexcept;

}  // namespace

// Lookup table handed to zr_lcx_call_ioctl_handler as a bare pointer, with no length, so the row
// of nulls has to stay last to mark the end. The third column is 1 for the handlers that refuse a
// null argument and 0 for the getters, which answer through the output buffer. A new command needs
// a row before the last one and a larger array size.
const zr_lcx_ioctl_cmd g_zr_dmrcp_ioctl_cmds[8] = {
    {"DMRCanPlay", ZR_DMRCP_IOCTL_CAN_PLAY, 1, handle_can_play},
    {"DMRSetUpdateNotification", ZR_DMRCP_IOCTL_SET_UPDATE_NOTIFICATION, 1, handle_set_update},
    {"DMRGetUpdateNotification", ZR_DMRCP_IOCTL_GET_UPDATE_NOTIFICATION, 0, handle_get_update},
    {"DMRSetNetworkNotification", ZR_DMRCP_IOCTL_SET_NETWORK_NOTIFICATION, 1, handle_set_network},
    {"DMRGetNetworkNotification", ZR_DMRCP_IOCTL_GET_NETWORK_NOTIFICATION, 0, handle_get_network},
    {"DMRSetSlideshowDelay", ZR_DMRCP_IOCTL_SET_SLIDESHOW_DELAY, 1, handle_set_slideshow},
    {"DMRGetSlideshowDelay", ZR_DMRCP_IOCTL_GET_SLIDESHOW_DELAY, 0, handle_get_slideshow},
    {nullptr, -1, 0, nullptr},
};

namespace {

// Who answers for a device index: nobody, the local AV renderer, the local image renderer, or a
// renderer on the network.
enum class target { none, av, image, remote };

// The two reserved local indices are compared first; of the rest, 0 and above means a network
// renderer and a negative index, such as the initial -1, means none.
target kind_of(int32_t device_index) {
  if (device_index == static_cast<int32_t>(ZR_LDMR_DEVICE_INDEX)) return target::av;
  if (device_index == static_cast<int32_t>(ZR_LDMR_IMG_DEVICE_INDEX)) return target::image;
  return device_index >= 0 ? target::remote : target::none;
}

// The common start of an operation: the library check and the resolving
// of the context; 0 with the device index, or the code to answer.
int32_t begin(zr_context id, int32_t *device_index) {
  *device_index = -1;
  // Checked at the start of each operation rather than once, because the library can go down
  // between two calls; the index is already -1 by then, so a failed start never leaves an old
  // index behind.
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  return zr_dmrcp_resolve(id, device_index);
}

// The start of a call the local AV renderer answers through its hook and
// the image renderer does not take: true with *rc the answer when the call
// ends here (a failed start, av() on the AV renderer, 13 on the image
// renderer); false with the device index of a network renderer.
template <class Av>
bool answered_locally(zr_context id, int32_t *device_index, int32_t *rc, Av av) {
  *rc = begin(id, device_index);
  // The failure code is already in *rc, so true here means "return *rc now", not success. Callers
  // test only the returned bool and then hand back *rc unchanged.
  if (*rc != UPNP_CLIENT_OK) return true;
  switch (kind_of(*device_index)) {
    case target::av:
      *rc = av();
      return true;
    case target::image:
      *rc = UPNP_CLIENT_NOT_IMPLEMENTED;
      return true;
    default:
      // *rc is still UPNP_CLIENT_OK here and the caller goes on to build its network command,
      // overwriting it with that command's result.
      return false;
  }
}

// Leaves a valid empty string for callers that ignore the return code; a null buffer or a size of
// 0 is skipped, as there is no byte to write.
void clear_text(uint32_t size, char *buffer) {
  if (buffer && size > 0) buffer[0] = '\0';
}

// A command with the index element `Index` and no value.
int32_t simple(int32_t device_index, const char *command, char *extra) {
  // The extra argument text is handed over for good: callers pass a freshly formatted string
  // straight in and never free it afterwards. Null stands for a command without further arguments,
  // as with Stop.
  return zr_dmrcp_run_command(device_index, command, extra, "Index", 0, nullptr, nullptr, 0, 0, nullptr);
}

// A command with the index element `Index` reading one value.
int32_t read_value(int32_t device_index, const char *command, char *extra, const char *start, const char *end,
                   char **value) {
  // Start tags are passed without their closing bracket, for example "<CurrentVolume", while the
  // end tag is given in full. The text stored in *value belongs to the caller, who frees it on
  // success and on failure alike, so it must be initialised to null.
  return zr_dmrcp_run_command(device_index, command, extra, "Index", 0, start, end, 0, 1, value);
}

// Guards the number conversions: a reply such as "" or "n/a" would otherwise be taken for a
// genuine 0. Only the first character is tested, so "12 global" passes.
bool digit_led(const char *text) { return text && *text >= '0' && *text <= '9'; }

// As digit_led, but with one optional sign in front, for decibel values: "-20" and "+3" pass, "-"
// alone and "--3" do not.
bool signed_number(const char *text) {
  if (!text) return false;
  if (*text == '-' || *text == '+') ++text;
  return digit_led(text);
}

// Turns milliseconds into time text for the caller's buffer. The formatter takes 32 bits, so the
// value is first clamped to 0 to 0x7fffffff; a longer length shows as that limit, about 596 hours
// and 31 minutes, instead of wrapping to a negative time. The size is checked before anything is
// formatted, so a buffer that is too small is refused whatever the value.
int32_t store_time(int64_t milliseconds, uint32_t size, char *buffer) {
  if (size < ZR_DMRCP_TIME_TEXT_SIZE) return UPNP_CLIENT_BUFFER_TOO_SMALL;
  char text[UPNP_FORMAT_TIME_SIZE] = "";
  if (milliseconds < 0) milliseconds = 0;
  if (milliseconds > 0x7fffffff) milliseconds = 0x7fffffff;
  upnp_format_time(static_cast<int32_t>(milliseconds), text);
  return upnp_client_store_string(text, size, buffer);
}

// The ioctl layer carries the context id inside a void pointer; this undoes the cast made in
// zr_dmrcp_ioctl. The pointer is a number in disguise and must never be dereferenced.
zr_context context_of(void *context) { return static_cast<zr_context>(reinterpret_cast<uintptr_t>(context)); }

// Plain substring search, with null text counting as no match, so a handler can pass on an
// argument that was not given.
bool has_word(const char *text, const char *word) { return text && std::strstr(text, word); }

// A bookmark names a server object: "uuid:" (any case) at the start, or a
// number above 0 behind its last '|'.
bool looks_like_bookmark(const char *argument) {
  // Examples: "UUID:abc" matches here; "abc|12" matches by its last part, 12; "abc|0" and "abc|"
  // do not, and can_play then treats them as a stream type.
  if (strncasecmp(argument, "uuid:", 5) == 0) return true;
  const char *bar = std::strrchr(argument, '|');
  return bar && digit_led(bar + 1) && upnp_atoui(bar + 1) > 0;
}

// Asks the selected renderer whether it can play something, picking the question by the form of
// the argument: a URL with a known protocol, then a bookmark of a server object, and otherwise a
// type description. The order matters, since a URL may itself contain '|' followed by a number and
// would pass the bookmark test.
int32_t can_play(zr_context id, const char *argument) {
  if (!argument || !*argument) return UPNP_CLIENT_INVALID_PARAMETER;
  int32_t device_index = -1;
  int32_t rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  char *value = nullptr;
  // The argument goes into XML, so it is escaped once here for the URL and the stream question.
  // The bookmark branch cannot use this text, as it sends the object id taken out of the bookmark,
  // which is escaped separately.
  char *text = upnp_xml_escape_cond(argument, false);
  if (!text) return UPNP_CLIENT_OUT_OF_MEMORY;
  if (upnp_client_get_protocol(argument) > 0) {
    rc = read_value(device_index, "CanPlayURL", upnp_string_format("<SupportsURL>%s</SupportsURL>", text),
                    "<URLSupported", "</URLSupported>", &value);
  } else if (looks_like_bookmark(argument)) {
    char *udn = nullptr;
    char *object_id = nullptr;
    if (!zr_lcx_resolveBookmark(argument, &udn, &object_id, nullptr)) {
      rc = UPNP_CLIENT_INVALID_PARAMETER;
    } else {
      // The renderer command names the server by its current index, not by its UDN, so a bookmark
      // of a server that is no longer listed ends as UPNP_CLIENT_DEVICE_GONE before anything is
      // sent.
      const int32_t server = zr_dmscp_get_index_by_udn(udn);
      char *object_text = upnp_xml_escape_cond(object_id, false);
      if (server < 0)
        rc = UPNP_CLIENT_DEVICE_GONE;
      else if (!object_text)
        rc = UPNP_CLIENT_OUT_OF_MEMORY;
      else
        rc = zr_dmrcp_run_command(device_index, "CanPlayObject",
                                  upnp_string_format("<ServerIndex>%d</ServerIndex><ObjectID>%s</ObjectID>",
                                                     static_cast<int>(server), object_text),
                                  "RendererIndex", 0, "<ObjectSupported", "</ObjectSupported>", 0, 1, &value);
      zr_lcx__free(object_text);
    }
    // Freed outside the inner branches so that a failed resolve and a failed command clean up
    // alike; both pointers start as null.
    zr_lcx__free(udn);
    zr_lcx__free(object_id);
  } else {
    rc = read_value(device_index, "CanPlayStream", upnp_string_format("<SupportsType>%s</SupportsType>", text),
                    "<StreamSupported", "</StreamSupported>", &value);
  }
  zr_lcx__free(text);
  // A command that went through but did not answer exactly "true" becomes 714, so UPNP_CLIENT_OK
  // means "playable" and callers need no separate flag. Codes from a failed command are kept as
  // they are.
  if (rc == UPNP_CLIENT_OK && (!value || std::strcmp(value, "true") != 0)) rc = 714;
  zr_lcx__free(value);
  return rc;
}

int32_t handle_can_play(void *context, const char *argument, size_t, char *) noexcept {
  return can_play(context_of(context), argument);
}

// Shared setter for the two notification modes. Both use the same name for mode 1 and differ only
// in the name for mode 0, which is passed in. The match is exact and case-sensitive; null or an
// unknown name leaves the current mode alone.
int32_t set_mode(const char *argument, const char *zero_name, void (*setter)(int32_t)) {
  if (argument && std::strcmp(argument, "DMRXmlNotification") == 0) {
    setter(1);
    return UPNP_CLIENT_OK;
  }
  if (argument && std::strcmp(argument, zero_name) == 0) {
    setter(0);
    return UPNP_CLIENT_OK;
  }
  return UPNP_CLIENT_INVALID_PARAMETER;
}

// The reverse of set_mode: it answers with the very names set_mode accepts, so a value read can be
// written back unchanged. A mode other than 0 or 1 is logged and refused, rather than reported as
// one of the two names.
int32_t get_mode(int32_t mode, const char *zero_name, const char *what, size_t size, char *output) {
  if (!output || size == 0) return UPNP_CLIENT_INVALID_PARAMETER;
  if (mode != 0 && mode != 1) {
    upnp_log_err_impl(LOG_PLUGIN, "LCX: Invalid internal %s mode: %d", what, static_cast<int>(mode));
    return ZR_DMRCP_INTERNAL_ERROR;
  }
  return upnp_client_store_string(mode ? "DMRXmlNotification" : zero_name, size, output);
}

// The notification modes are global settings, not part of a context, which is why these four
// handlers ignore the context they are given.
int32_t handle_set_update(void *, const char *argument, size_t, char *) noexcept {
  return set_mode(argument, "DMRKeywordNotification", zr_dmrcp_set_update_mode);
}
int32_t handle_get_update(void *, const char *, size_t size, char *output) noexcept {
  return get_mode(zr_dmrcp_get_update_mode(), "DMRKeywordNotification", "update", size, output);
}
int32_t handle_set_network(void *, const char *argument, size_t, char *) noexcept {
  return set_mode(argument, "DMRBookmarkNotification", zr_dmrcp_set_network_mode);
}
int32_t handle_get_network(void *, const char *, size_t size, char *output) noexcept {
  return get_mode(zr_dmrcp_get_network_mode(), "DMRBookmarkNotification", "network", size, output);
}

int32_t handle_set_slideshow(void *context, const char *argument, size_t, char *) noexcept {
  // Requiring a digit in front also keeps out signs and leading blanks, which strtoull would
  // accept; it would read "-1" as a huge positive value.
  if (!digit_led(argument)) return UPNP_CLIENT_INVALID_PARAMETER;
  // Read wide enough that a value beyond 32 bits is refused rather than
  // wrapped into range.
  const unsigned long long value = std::strtoull(argument, nullptr, 10);
  // The delay is stored in 16 bits: 65535 is accepted and 65536 refused. Input too long even for
  // 64 bits comes back from strtoull as its largest value and is refused here too.
  if (value > 0xffff) {
    upnp_log_err_impl(LOG_PLUGIN,
                      "DMRCP_IOCTL_CMD_SET_SLIDESHOW_DELAY: Slideshow delay must be in range [0-%u] but is %llu",
                      0xffffu, value);
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  // The number may be followed by the word "global", as in "5 global": the conversion stops at the
  // blank, and the delay then becomes the default instead of that of this context. In that case
  // the context is not looked at, so its id need not be valid.
  if (has_word(argument, "global")) {
    zr_dmrcp_set_default_slideshow(static_cast<uint16_t>(value));
    return UPNP_CLIENT_OK;
  }
  zr_dmrcp_context *locked = zr_dmrcp_lock_context(context_of(context));
  if (!locked) return UPNP_CLIENT_INVALID_INDEX;
  // Takes effect with the next zr_dmrcp_play, which copies the interval into its command; nothing
  // is sent to the renderer here.
  locked->slideshow_interval = static_cast<uint16_t>(value);
  zr_dmrcp_unlock_context(locked);
  return UPNP_CLIENT_OK;
}

int32_t handle_get_slideshow(void *context, const char *argument, size_t size, char *output) noexcept {
  if (!output || size == 0) return UPNP_CLIENT_INVALID_PARAMETER;
  // Starts from the default, which is the answer for "global"; otherwise the value of the context
  // replaces it. A null argument asks for the context's own delay.
  unsigned value = zr_dmrcp_get_default_slideshow();
  if (!has_word(argument, "global")) {
    zr_dmrcp_context *locked = zr_dmrcp_lock_context(context_of(context));
    if (!locked) return UPNP_CLIENT_INVALID_INDEX;
    value = locked->slideshow_interval;
    zr_dmrcp_unlock_context(locked);
  }
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  return upnp_client_store_string(text, size, output);
}

// The volume of a remote renderer in percent of its maximum and back,
// each rounded to the nearest step: a percent set reads back as set on a
// scale of 100 (or finer), and as near as a coarser scale allows.
uint32_t to_percent(uint32_t volume, uint32_t maximum) {
  // A maximum of 0 is read as a scale of 100, which also avoids dividing by zero. Example with a
  // maximum of 30: volume 7 gives (700 + 15) / 30 = 23 percent, and from_percent turns 23 back
  // into (690 + 50) / 100 = 7. The product is computed in 64 bits because volume * 100 can exceed
  // 32 bits.
  if (maximum == 0) maximum = 100;
  const uint64_t percent = (static_cast<uint64_t>(volume) * 100 + maximum / 2) / maximum;
  // A renderer may report a volume above its stated maximum; callers still get at most 100.
  return percent > 100 ? 100 : static_cast<uint32_t>(percent);
}

uint32_t from_percent(uint32_t percent, uint32_t maximum) {
  if (maximum == 0) maximum = 100;
  if (percent > 100) percent = 100;
  // Adding 50 before dividing by 100 rounds to the nearest step. On a coarse scale the percent can
  // shift: 25 percent of 30 gives (750 + 50) / 100 = 8, which reads back as 27.
  return static_cast<uint32_t>((static_cast<uint64_t>(percent) * maximum + 50) / 100);
}

}  // namespace

// ---- Contexts and selection ----

int32_t zr_dmrcp_create_context(zr_context *id) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  return zr_dmrcp_new_context(id);
}

int32_t zr_dmrcp_delete_context(zr_context id) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  return zr_dmrcp_remove_context(id);
}

// Stores the callback in the context under its lock, replacing the one set before.
int32_t zr_dmrcp_register_callback(zr_context id, zr_dmrcp_callback callback) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  context->renderer_callback = callback;
  zr_dmrcp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

// The context id is unused, since the list of renderers is common to all contexts. *count is set
// to 0 before the library check, so it is defined on that failure too.
int32_t zr_dmrcp_get_count(zr_context, uint32_t *count) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!count) return UPNP_CLIENT_INVALID_PARAMETER;
  *count = 0;
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  *count = zr_dmrcp_renderer_count();
  return UPNP_CLIENT_OK;
}

int32_t zr_dmrcp_go_index(zr_context id, uint32_t position) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  // Positions are signed further down; a larger value would turn negative in the cast, so it is
  // answered as a renderer that does not exist.
  if (position > 0x7fffffff) return UPNP_CLIENT_DEVICE_GONE;
  return zr_dmrcp_select(id, static_cast<int32_t>(position));
}

// Reports the position stored in the context without resolving it, so it does not tell whether a
// renderer is still there.
int32_t zr_dmrcp_get_index(zr_context id, uint32_t *position) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!position) return UPNP_CLIENT_INVALID_PARAMETER;
  *position = 0;
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  *position = static_cast<uint32_t>(context->list_position);
  zr_dmrcp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

// The bookmark of a renderer is its UDN, the same text zr_dmrcp_go_bookmark takes. The result of
// resolving is dropped on purpose: what decides is whether a renderer can be found for the index.
int32_t zr_dmrcp_get_bookmark(zr_context id, uint32_t size, char *buffer) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!buffer || size == 0) return UPNP_CLIENT_INVALID_PARAMETER;
  buffer[0] = '\0';
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  int32_t device_index = -1;
  (void)zr_dmrcp_resolve(id, &device_index);
  zr_dmrcp_renderer_ref ref = zr_dmrcp_find_renderer(device_index);
  if (!ref.renderer) return UPNP_CLIENT_INVALID_INDEX;
  // Copied while the reference is held, because the UDN belongs to the renderer and must not be
  // read after the release.
  const int32_t rc = upnp_client_store_string(ref.renderer->UDN, size, buffer);
  zr_dmrcp_release_renderer(&ref);
  return rc;
}

// Selects a renderer by its UDN. The list position and the device index are looked up before the
// context is locked, and then written together under the lock, so that other users of the context
// never see one without the other.
int32_t zr_dmrcp_go_bookmark(zr_context id, const char *bookmark) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  if (!bookmark || !*bookmark) return UPNP_CLIENT_INVALID_PARAMETER;
  const int32_t position = zr_dmrcp_position_by_udn(bookmark);
  if (position < 0) return UPNP_CLIENT_DEVICE_GONE;
  int32_t device_index = -1;
  zr_dmrcp_renderer_ref ref = zr_dmrcp_find_renderer_by_udn(bookmark);
  // If the renderer is not found by this second lookup, the index stays -1 and the context is left
  // without a device, although its position is set.
  if (ref.renderer) device_index = ref.renderer->device_index;
  zr_dmrcp_release_renderer(&ref);
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  // Moving to the removal position remembers where the context was. The second test keeps a
  // repeated selection from overwriting the saved position with the removal position itself.
  if (static_cast<uint32_t>(position) == ZR_DMRCP_REMOVAL_POSITION && position != context->list_position)
    context->saved_position = context->list_position;
  context->list_position = position;
  context->device_index = device_index;
  // The description and the queue item describe the previous selection, so they are dropped; the
  // pointers are cleared before the unlock so that nobody can reach the released trees.
  upnp_xml_release(context->description);
  context->description = nullptr;
  upnp_xml_release(context->queue_item);
  context->queue_item = nullptr;
  zr_dmrcp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

// Returns 1 for either local renderer and 0 otherwise, not an error code. *image tells the two
// apart and is 0 whenever the function returns 0. A library that is not running also yields 0, so
// callers must still do their own start check.
int32_t zr_dmrcp_is_local_dmr(zr_context id, int32_t *image) noexcept {
  if (image) *image = 0;
  if (!zr_lcx_conn_init()) return 0;
  int32_t device_index = -1;
  // Only an invalid context ends the test here; after any other code from resolving, the index
  // itself decides.
  if (zr_dmrcp_resolve(id, &device_index) == UPNP_CLIENT_INVALID_INDEX) return 0;
  if (!zr_is_ldmr(device_index)) return 0;
  if (image) *image = kind_of(device_index) == target::image ? 1 : 0;
  return 1;
}

// ---- Information and metadata ----

int32_t zr_dmrcp_get_device_info(zr_context id, uint32_t size, char *buffer) noexcept {
  zr_dmrcp_log_entry(__func__);
  clear_text(size, buffer);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  int32_t device_index = -1;
  (void)zr_dmrcp_resolve(id, &device_index);
  char *info = nullptr;
  int32_t rc = zr_dmrcp_get_device_text(device_index, &info);
  if (rc != UPNP_CLIENT_OK) return rc;
  // The device text is a run of XML elements without a common parent; the wrapper makes it a
  // single document, which is why it is not escaped.
  char *text = upnp_string_format("<rendererInfo>%s</rendererInfo>", info);
  zr_lcx__free(info);
  rc = text ? upnp_client_store_string(text, size, buffer) : UPNP_CLIENT_OUT_OF_MEMORY;
  zr_lcx__free(text);
  return rc;
}

int32_t zr_dmrcp_get_metadata(zr_context id, uint32_t size, char *buffer) noexcept {
  zr_dmrcp_log_entry(__func__);
  clear_text(size, buffer);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  int32_t device_index = -1;
  int32_t rc = zr_dmrcp_resolve(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  // The tree is turned into text under the lock, since another call on this context may release
  // the description. The text is a separate object, so copying it to the caller can wait until
  // after the unlock.
  upnp_string *text = upnp_xml_tree_to_string_valid(context->description, false, false);
  zr_dmrcp_unlock_context(context);
  rc = text && text->data && *text->data ? upnp_client_store_string(text->data, size, buffer)
                                         : UPNP_CLIENT_OUT_OF_MEMORY;
  upnp_string_free(text);
  return rc;
}

// This call and the two after it run the same extraction and differ only in which output pointer
// is set: text buffer, 32-bit integer or 64-bit integer. The accessor lets the shared code reach
// the metadata of a renderer context.
int32_t zr_dmrcp_extract_metadata(zr_context id, const char *key, uint32_t index, uint32_t size,
                                  char *buffer) noexcept {
  zr_dmrcp_log_entry(__func__);
  return zr_lcx_extract_metadata(id, zr_dmrcp_metadata_accessor, key, index, size, buffer, nullptr, nullptr, nullptr,
                                 nullptr);
}

int32_t zr_dmrcp_extract_metadata_int(zr_context id, const char *key, uint32_t index, int32_t *out) noexcept {
  zr_dmrcp_log_entry(__func__);
  return zr_lcx_extract_metadata(id, zr_dmrcp_metadata_accessor, key, index, 0, nullptr, out, nullptr, nullptr,
                                 nullptr);
}

int32_t zr_dmrcp_extract_metadata_uint64(zr_context id, const char *key, uint32_t index, uint64_t *out) noexcept {
  zr_dmrcp_log_entry(__func__);
  return zr_lcx_extract_metadata(id, zr_dmrcp_metadata_accessor, key, index, 0, nullptr, nullptr, out, nullptr,
                                 nullptr);
}

int32_t zr_dmrcp_download(zr_context id, void *user, const char *key_or_url, uint32_t index, uint32_t chunk_size,
                          zr_lcx_download_callback callback) noexcept {
  zr_dmrcp_log_entry(__func__);
  return zr_lcx_download(id, user, zr_dmrcp_metadata_accessor, key_or_url, index, chunk_size, callback);
}

// Properties can be set only on the local renderers, where the hook stores them; a network
// renderer answers UPNP_CLIENT_NOT_FOUND, and no selection UPNP_CLIENT_INVALID_INDEX.
int32_t zr_dmrcp_set_metadata(zr_context id, const char *key, int32_t index, const char *value) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!key || !*key || !value) return UPNP_CLIENT_INVALID_PARAMETER;
  int32_t device_index = -1;
  (void)zr_dmrcp_resolve(id, &device_index);
  switch (kind_of(device_index)) {
    case target::av:
      return zr_ldmr_set_property(key, index, value);
    case target::image:
      return zr_ldmr_img_set_property(key, index, value);
    case target::remote:
      return UPNP_CLIENT_NOT_FOUND;
    default:
      return UPNP_CLIENT_INVALID_INDEX;
  }
}

// Feeds metadata to a callback. Type 1 is the current track and type 2 the renderer itself, both
// built as XML text, parsed and walked by the shared loader; type 4 is the status text alone,
// delivered here without a tree. Other types are refused.
int32_t zr_dmrcp_load_metadata(zr_context id, zr_lcx_metadata_callback callback, uint32_t type, void *user) noexcept {
  zr_dmrcp_log_entry(__func__);
  int32_t device_index = -1;
  (void)zr_dmrcp_resolve(id, &device_index);
  if (kind_of(device_index) == target::none) return UPNP_CLIENT_INVALID_INDEX;
  if (type == 4) {
    if (!callback || device_index < 0) return ZR_DMRCP_INTERNAL_ERROR;
    int32_t rc = UPNP_CLIENT_OK;
    // The fourth callback argument brackets the delivery: 1 opens it, 0 carries an entry or closes
    // it. If the opening call returns 0 or the library is terminating, no status is fetched, but
    // the closing call is still made so that the receiver can finish.
    if (callback(id, nullptr, nullptr, 1, user) && !zr_lcx_is_terminating()) {
      char *status = nullptr;
      rc = zr_dmrcp_get_status(device_index, &status);
      // The status text is lent to the callback for this call only; it is freed right after.
      if (rc == UPNP_CLIENT_OK) callback(id, ZR_DMRCP_PROP_STATUS, status, 0, user);
      zr_lcx__free(status);
    }
    callback(id, nullptr, nullptr, 0, user);
    return rc;
  }
  if (type != 1 && type != 2) return UPNP_CLIENT_INVALID_PARAMETER;
  char *part = nullptr;
  int32_t rc = type == 1 ? zr_dmrcp_get_track_text(device_index, &part) : zr_dmrcp_get_device_text(device_index, &part);
  if (rc != UPNP_CLIENT_OK) return rc;
  char *text = nullptr;
  if (type == 1) {
    text = upnp_string_format("<track>%s</track>", part);
  } else {
    zr_dmrcp_renderer_ref ref = zr_dmrcp_find_renderer(device_index);
    // The name is plain text and must be escaped, while part is already XML and goes in as it is.
    // A renderer that has vanished or has no name gives an empty name element instead of a
    // failure.
    char *name = upnp_xml_escape_cond(ref.renderer && ref.renderer->name ? ref.renderer->name : "", false);
    zr_dmrcp_release_renderer(&ref);
    text = name ? upnp_string_format("<renderer><name>%s</name>%s</renderer>", name, part) : nullptr;
    zr_lcx__free(name);
  }
  zr_lcx__free(part);
  upnp_xml_node *tree = text ? upnp_xml_parse(text) : nullptr;
  zr_lcx__free(text);
  if (!tree) return UPNP_CLIENT_OUT_OF_MEMORY;
  // The loader only walks the tree; it is released here once the loader has returned.
  rc = zr_lcx_load_metadata(id, tree, callback, user);
  upnp_xml_release(tree);
  return rc;
}

// Hands out a deep copy of the description, owned by the caller and released with
// upnp_xml_release. The index and the tree are read under one lock, so they belong to the same
// selection even if another thread changes it after begin.
int32_t zr_dmrcp_copy_info(zr_context id, upnp_xml_node **tree, int32_t *device_index) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (device_index) *device_index = -1;
  if (!tree) return UPNP_CLIENT_INVALID_PARAMETER;
  *tree = nullptr;
  int32_t index = -1;
  int32_t rc = begin(id, &index);
  if (rc != UPNP_CLIENT_OK) return rc;
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  *tree = upnp_xml_copy_tree(context->description);
  // Taken from the context rather than from begin, whose index may be outdated by now. It is set
  // even if the copy then fails.
  if (device_index) *device_index = context->device_index;
  zr_dmrcp_unlock_context(context);
  return *tree ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
}

// ---- Volume and mute ----

int32_t zr_dmrcp_get_volume_percent(zr_context id, uint32_t *percent) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!percent) return UPNP_CLIENT_INVALID_PARAMETER;
  *percent = 0;
  int32_t device_index = -1;
  int32_t rc = UPNP_CLIENT_OK;
  // The local hook reports a signed volume; a negative one becomes 0 instead of a huge unsigned
  // number.
  const auto local = [percent] {
    int32_t volume = 0;
    const int32_t result = zr_ldmr_get_volume_percent(&volume);
    if (result == UPNP_CLIENT_OK) *percent = volume < 0 ? 0 : static_cast<uint32_t>(volume);
    return result;
  };
  if (answered_locally(id, &device_index, &rc, local)) return rc;
  char *value = nullptr;
  rc = read_value(device_index, "GetVolume", nullptr, "<CurrentVolume", "</CurrentVolume>", &value);
  if (rc == UPNP_CLIENT_OK && !digit_led(value)) rc = UPNP_CLIENT_BAD_RESPONSE;
  // Network renderers use their own scale, so the raw volume is converted with the maximum of this
  // renderer. With a maximum of 50, a reply of 20 gives (2000 + 25) / 50 = 40 percent.
  if (rc == UPNP_CLIENT_OK) *percent = to_percent(upnp_atoui(value), zr_dmrcp_get_max_volume(id));
  zr_lcx__free(value);
  return rc;
}

int32_t zr_dmrcp_set_volume_percent(zr_context id, uint32_t percent) noexcept {
  zr_dmrcp_log_entry(__func__);
  // Limited before the branch, so the local hook and the network conversion both see at most 100.
  if (percent > 100) percent = 100;
  int32_t device_index = -1;
  int32_t rc = UPNP_CLIENT_OK;
  if (answered_locally(id, &device_index, &rc, [percent] { return zr_ldmr_set_volume_percent(percent); })) return rc;
  const uint32_t volume = from_percent(percent, zr_dmrcp_get_max_volume(id));
  return simple(device_index, "SetVolume", upnp_string_format("<Volume>%u</Volume>", static_cast<unsigned>(volume)));
}

// Decibel values go through unscaled. *db starts at -32767, which is what the caller finds if the
// start fails or a network reply is unusable; since that is also a possible number, the return
// code has to be checked.
int32_t zr_dmrcp_get_volume_db(zr_context id, int32_t *db) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!db) return UPNP_CLIENT_INVALID_PARAMETER;
  *db = -32767;
  int32_t device_index = -1;
  int32_t rc = UPNP_CLIENT_OK;
  if (answered_locally(id, &device_index, &rc, [db] { return zr_ldmr_get_volume_db(db); })) return rc;
  char *value = nullptr;
  rc = read_value(device_index, "GetVolumeDB", nullptr, "<CurrentVolume", "</CurrentVolume>", &value);
  // Unlike the percent volume, the reply may carry a minus sign, so the test allows one.
  if (rc == UPNP_CLIENT_OK && !signed_number(value)) rc = UPNP_CLIENT_BAD_RESPONSE;
  if (rc == UPNP_CLIENT_OK) *db = static_cast<int32_t>(std::strtol(value, nullptr, 10));
  zr_lcx__free(value);
  return rc;
}

int32_t zr_dmrcp_set_volume_db(zr_context id, int32_t db) noexcept {
  zr_dmrcp_log_entry(__func__);
  int32_t device_index = -1;
  int32_t rc = UPNP_CLIENT_OK;
  if (answered_locally(id, &device_index, &rc, [db] { return zr_ldmr_set_volume_db(db); })) return rc;
  return simple(device_index, "SetVolumeDB", upnp_string_format("<Volume>%d</Volume>", static_cast<int>(db)));
}

int32_t zr_dmrcp_get_volume_db_range(zr_context id, int32_t *minimum, int32_t *maximum) noexcept {
  zr_dmrcp_log_entry(__func__);
  // The widest range is preset, so a caller that ignores a failed network query still has limits
  // that shut nothing out.
  if (!minimum || !maximum) return UPNP_CLIENT_INVALID_PARAMETER;
  *minimum = -32767;
  *maximum = 32767;
  int32_t device_index = -1;
  int32_t rc = UPNP_CLIENT_OK;
  if (answered_locally(id, &device_index, &rc, [=] { return zr_ldmr_get_volume_db_range(minimum, maximum); }))
    return rc;
  char *value = nullptr;
  // The whole response element is fetched once and both limits are cut out of it, so they come
  // from the same answer.
  rc = read_value(device_index, "GetVolumeDBRange", nullptr, "<GetVolumeDBRange", "</GetVolumeDBRange>", &value);
  if (rc == UPNP_CLIENT_OK && (!value || !*value)) rc = UPNP_CLIENT_BAD_RESPONSE;
  if (rc == UPNP_CLIENT_OK) {
    *minimum = zr_lcx_extractXmlIntValue(value, "<MinVolume");
    *maximum = zr_lcx_extractXmlIntValue(value, "<MaxVolume");
  }
  zr_lcx__free(value);
  return rc;
}

int32_t zr_dmrcp_get_mute(zr_context id, int32_t *mute) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!mute) return UPNP_CLIENT_INVALID_PARAMETER;
  int32_t device_index = -1;
  int32_t rc = UPNP_CLIENT_OK;
  if (answered_locally(id, &device_index, &rc, [mute] { return zr_ldmr_get_mute(mute); })) return rc;
  char *value = nullptr;
  rc = read_value(device_index, "GetMute", nullptr, "<CurrentMute", "</CurrentMute>", &value);
  *mute = rc == UPNP_CLIENT_OK && value && std::strcmp(value, "true") == 0 ? 1 : 0;
  zr_lcx__free(value);
  return rc;
}

int32_t zr_dmrcp_set_mute(zr_context id, int32_t mute) noexcept {
  zr_dmrcp_log_entry(__func__);
  int32_t device_index = -1;
  int32_t rc = UPNP_CLIENT_OK;
  if (answered_locally(id, &device_index, &rc, [mute] { return zr_ldmr_set_mute(mute); })) return rc;
  // The command takes the words "true" and "false"; any nonzero mute value counts as true.
  return simple(device_index, "SetMute", upnp_string_format("<Mute>%s</Mute>", mute ? "true" : "false"));
}

// ---- Queue playback and transport ----

int32_t zr_queue_get_index(zr_context id, uint32_t *index) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!index) return UPNP_CLIENT_INVALID_PARAMETER;
  *index = 0;
  // Reads only the context, so it neither resolves a renderer nor needs one to be present.
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  *index = context->queue_position;
  zr_dmrcp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

int32_t zr_queue_get_count(zr_context id, uint32_t *count) noexcept {
  zr_dmrcp_log_entry(__func__);
  if (!count) return UPNP_CLIENT_INVALID_PARAMETER;
  *count = 0;
  int32_t device_index = -1;
  int32_t rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  char *value = nullptr;
  rc = zr_dmrcp_run_command(device_index, "GetQueueInfo", nullptr, "RendererIndex", 1, "<Count", "</Count>", 0, 0,
                            &value);
  // A reply without a number leaves the count at 0 and still returns success, so an unreadable
  // count looks like an empty queue.
  if (rc == UPNP_CLIENT_OK && digit_led(value)) *count = upnp_atoui(value);
  zr_lcx__free(value);
  return rc;
}

// Starts the queue on the selected renderer. The flags are reduced to a play mode, a start index
// and two booleans, and everything goes out as one PlayQueue command. The context values are
// copied out under the lock first, so that the lock is not held during the network call.
int32_t zr_dmrcp_play(zr_context id, uint32_t flags) noexcept {
  zr_dmrcp_log_entry(__func__);
  const char *repeat_one = upnp_client_convert_playmode(2);
  uint32_t start = 0;
  const char *mode;
  uint32_t interval = 0;
  if (flags & ZR_DMRCP_PLAY_SHUFFLE) {
    mode = "Shuffle";
    if (flags & ZR_DMRCP_PLAY_REPEAT_ONE) {
      uint32_t count = 0;
      const int32_t rc = zr_queue_get_count(id, &count);
      if (rc != UPNP_CLIENT_OK) return rc;
      // Repeating one track fixes the mode to that track, so shuffle can only act through the
      // choice of the first one: with 5 entries, a random number of 13 starts at index 3. With
      // fewer than 2 entries the start stays 0, which also avoids a division by zero.
      if (count >= 2) start = static_cast<uint32_t>(std::rand()) % count;
      mode = repeat_one;
    }
    zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
    if (!context) return UPNP_CLIENT_INVALID_INDEX;
    interval = context->slideshow_interval;
    zr_dmrcp_unlock_context(context);
  } else {
    zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
    if (!context) return UPNP_CLIENT_DEVICE_GONE;
    // Without shuffle, playback begins at the context's current queue position; plain shuffle
    // starts from index 0 and leaves the order to the mode.
    start = context->queue_position;
    interval = context->slideshow_interval;
    zr_dmrcp_unlock_context(context);
    mode = flags & ZR_DMRCP_PLAY_REPEAT_ONE ? repeat_one : "Normal";
  }
  // Repeating one track also sets the Repeat element, so that flag need not be combined with
  // ZR_DMRCP_PLAY_REPEAT.
  const bool repeat = (flags & (ZR_DMRCP_PLAY_REPEAT | ZR_DMRCP_PLAY_REPEAT_ONE)) != 0;
  const bool consume = (flags & ZR_DMRCP_PLAY_CONSUME) != 0;
  int32_t device_index = -1;
  const int32_t rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  char *extra = upnp_string_format(
      "<StartIndex>%u</StartIndex><PlayMode>%s</PlayMode><SlideshowInterval>%u</SlideshowInterval>"
      "<Repeat>%s</Repeat><Consume>%s</Consume>",
      static_cast<unsigned>(start), mode, static_cast<unsigned>(interval), repeat ? "true" : "false",
      consume ? "true" : "false");
  if (!extra) return UPNP_CLIENT_OUT_OF_MEMORY;
  return zr_dmrcp_run_command(device_index, "PlayQueue", extra, "RendererIndex", 1, nullptr, nullptr, 0, 0, nullptr);
}

int32_t zr_dmrcp_stop(zr_context id) noexcept {
  zr_dmrcp_log_entry(__func__);
  int32_t device_index = -1;
  const int32_t rc = begin(id, &device_index);
  return rc != UPNP_CLIENT_OK ? rc : simple(device_index, "Stop", nullptr);
}

// Pauses when resume is 0 and continues otherwise. Local renderers decide for themselves; for a
// network renderer the transport state is read first, so that a command is sent only where it
// changes something.
int32_t zr_dmrcp_pause(zr_context id, int32_t resume) noexcept {
  zr_dmrcp_log_entry(__func__);
  int32_t image = 0;
  if (zr_dmrcp_is_local_dmr(id, &image)) return image ? zr_ldmr_img_pause(resume) : zr_ldmr_pause(resume);
  uint32_t state = 0;
  // With both texts null this asks for the transport state alone and saves the position query.
  int32_t rc = zr_dmrcp_get_state(id, &state, 0, nullptr, 0, nullptr);
  if (rc != UPNP_CLIENT_OK) return rc;
  int32_t device_index = -1;
  rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  switch (state) {
    case 1:  // PLAYING
    case 2:  // TRANSITIONING
    case 5:  // RECORDING
      // Asking a running renderer to resume, or a paused one to pause, succeeds without a command.
      // In other states, such as 6 for no media, there is nothing to pause or resume.
      return resume ? UPNP_CLIENT_OK : simple(device_index, "Pause", nullptr);
    case 3:  // PAUSED_PLAYBACK
    case 4:  // PAUSED_RECORDING
      return resume ? simple(device_index, "Play", nullptr) : UPNP_CLIENT_OK;
    default:
      return UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  }
}

int32_t zr_dmrcp_get_state(zr_context id, uint32_t *state, uint32_t position_size, char *position,
                           uint32_t duration_size, char *duration) noexcept {
  zr_dmrcp_log_entry(__func__);
  int32_t device_index = -1;
  const int32_t resolved = begin(id, &device_index);
  // The outputs are reset before the result of begin is looked at, so that a failed start also
  // leaves empty texts and state 6.
  clear_text(position_size, position);
  clear_text(duration_size, duration);
  if (state) *state = 6;  // NO_MEDIA_PRESENT
  if (resolved != UPNP_CLIENT_OK) return resolved;
  const target kind = kind_of(device_index);
  if (kind == target::av || kind == target::image) {
    uint32_t code = 6;
    int64_t at = 0;
    int64_t length = 0;
    int32_t rc = kind == target::av ? zr_ldmr_get_state(&code, &at, nullptr, &length, nullptr)
                                    : zr_ldmr_img_get_state(&code, nullptr);
    if (rc != UPNP_CLIENT_OK) return rc;
    if (state) *state = code;
    // The image renderer has no running time, so its position and duration are stored as 0.
    if (position) rc = store_time(kind == target::av ? at : 0, position_size, position);
    if (rc == UPNP_CLIENT_OK && duration) rc = store_time(kind == target::av ? length : 0, duration_size, duration);
    return rc;
  }
  // This code is returned if a network caller asks for nothing at all; otherwise one of the
  // queries below replaces it.
  int32_t rc = UPNP_CLIENT_INVALID_PARAMETER;
  if (state) {
    char *value = nullptr;
    rc = read_value(device_index, "GetTransportInfo", nullptr, "<CurrentTransportState", "</CurrentTransportState>",
                    &value);
    const int32_t code = rc == UPNP_CLIENT_OK ? upnp_client_convert_transport_state2(value) : -1;
    zr_lcx__free(value);
    if (rc != UPNP_CLIENT_OK) return rc;
    // An unknown state name is a bad reply; *state then keeps the 6 set above.
    if (code < 0) return UPNP_CLIENT_BAD_RESPONSE;
    *state = static_cast<uint32_t>(code);
  }
  if (!position && !duration) return rc;
  char *value = nullptr;
  rc = read_value(device_index, "GetPositionInfo", nullptr, "<GetPositionInfoResponse", "</GetPositionInfoResponse>",
                  &value);
  // A renderer that cannot answer the position query still counts as a success: the state is
  // already stored and both texts remain empty.
  if (rc == UPNP_CLIENT_BROKEN_ACTION) {
    zr_lcx__free(value);
    return UPNP_CLIENT_OK;
  }
  if (rc != UPNP_CLIENT_OK) {
    zr_lcx__free(value);
    return rc;
  }
  if (position) {
    char *at = zr_lcx_extractXmlValue(value, "<RelTime", "</RelTime>", 0, 1);
    rc = upnp_client_store_string(at ? at : "", position_size, position);
    zr_lcx__free(at);
  }
  if (rc == UPNP_CLIENT_OK && duration) {
    char *length = zr_lcx_extractXmlValue(value, "<TrackDuration", "</TrackDuration>", 0, 1);
    char *fallback = nullptr;
    // Renderers may leave the duration out or send NOT_IMPLEMENTED. The duration in the context's
    // own description then steps in; if there is none, the renderer's text is passed on as it
    // came.
    if (!length || !*length || std::strcmp(length, "NOT_IMPLEMENTED") == 0) {
      zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
      const char *own = context ? upnp_xml_find_tag_value(context->description, "qh:duration") : nullptr;
      // Duplicated under the lock, because the found text lies inside the description tree, which
      // may be released once the context is unlocked.
      if (own) fallback = upnp_strdup_impl(own);
      zr_dmrcp_unlock_context(context);
    }
    rc = upnp_client_store_string(fallback ? fallback : (length ? length : ""), duration_size, duration);
    zr_lcx__free(fallback);
    zr_lcx__free(length);
  }
  zr_lcx__free(value);
  return rc;
}

// Does not use answered_locally, because the image renderer is to succeed with no bits set,
// meaning that it cannot seek, rather than answer "not implemented".
int32_t zr_dmrcp_get_seek_capabilities(zr_context id, uint32_t *bits) noexcept {
  zr_dmrcp_log_entry(__func__);
  int32_t device_index = -1;
  int32_t rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  if (!bits) return UPNP_CLIENT_INVALID_PARAMETER;
  *bits = 0;
  switch (kind_of(device_index)) {
    case target::av:
      return zr_ldmr_get_seek_capabilities(bits);
    case target::image:
      return UPNP_CLIENT_OK;
    default:
      break;
  }
  char *value = nullptr;
  rc = read_value(device_index, "GetSeekCapabilities", nullptr, "<SeekCaps", "</SeekCaps", &value);
  if (rc == UPNP_CLIENT_OK && value) {
    // The reply is a list of mode names, so both bits may be set together; unknown names are
    // ignored.
    if (std::strstr(value, "REL_TIME")) *bits |= ZR_DMRCP_SEEK_TIME;
    if (std::strstr(value, "REL_COUNT")) *bits |= ZR_DMRCP_SEEK_BYTES;
  }
  zr_lcx__free(value);
  return rc;
}

int32_t zr_dmrcp_seek_percent(zr_context id, uint32_t percent) noexcept {
  zr_dmrcp_log_entry(__func__);
  int32_t device_index = -1;
  int32_t rc = UPNP_CLIENT_OK;
  if (answered_locally(id, &device_index, &rc, [percent] { return zr_ldmr_seek_percent(percent); })) return rc;
  // The limit of 100 applies to the network command; the local hook receives the percent as the
  // caller gave it.
  return simple(device_index, "SeekPct",
                upnp_string_format("<Position>%u</Position>", static_cast<unsigned>(percent > 100 ? 100 : percent)));
}

namespace {

// Common body of the time and byte seeks, which differ only in the local hook and the command
// name. The position is a plain number in both: milliseconds or a byte offset. For a network
// renderer a negative target becomes 0, the start; the local hooks get it unchanged.
int32_t seek(zr_context id, int64_t target_value, bool by_time) {
  int32_t device_index = -1;
  int32_t rc = UPNP_CLIENT_OK;
  const auto local = [=] { return by_time ? zr_ldmr_seek_time(target_value) : zr_ldmr_seek_bytes(target_value); };
  if (answered_locally(id, &device_index, &rc, local)) return rc;
  return simple(device_index, by_time ? "SeekTime" : "SeekByte",
                upnp_string_format("<Position>%lld</Position>",
                                   static_cast<long long>(target_value < 0 ? 0 : target_value)));
}

}  // namespace

int32_t zr_dmrcp_seek_bytes(zr_context id, int64_t offset) noexcept {
  zr_dmrcp_log_entry(__func__);
  return seek(id, offset, false);
}

int32_t zr_dmrcp_seek_time(zr_context id, int64_t milliseconds) noexcept {
  zr_dmrcp_log_entry(__func__);
  return seek(id, milliseconds, true);
}

// ---- Ioctl ----

int32_t zr_dmrcp_ioctl(zr_context id, const char *command, uint32_t size, char *buffer) noexcept {
  zr_dmrcp_log_entry(__func__);
  void *context = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
  // Only UPNP_CLIENT_NOT_FOUND passes a command on to the next stage; any other code, success or
  // error, is final. A handler returning that code would therefore let a later stage run the same
  // command.
  int32_t rc = zr_lcx_call_ioctl_handler(context, g_zr_dmrcp_ioctl_cmds, command, size, buffer);
  if (rc != UPNP_CLIENT_NOT_FOUND) return rc;
  rc = zr_lcx_ioctl(context, command, size, buffer);
  if (rc != UPNP_CLIENT_NOT_FOUND) return rc;
  int32_t device_index = -1;
  // Resolving is left until here so that commands such as the global notification modes work
  // without a selected renderer.
  rc = begin(id, &device_index);
  if (rc != UPNP_CLIENT_OK) return rc;
  switch (kind_of(device_index)) {
    case target::av:
      return zr_ldmr_ioctl(command, static_cast<int32_t>(size), buffer);
    case target::image:
      return zr_ldmr_img_ioctl(command, static_cast<int32_t>(size), buffer);
    default:
      // There is no further stage for a network renderer, so a command unknown to the two tables
      // ends as not found.
      return UPNP_CLIENT_NOT_FOUND;
  }
}
