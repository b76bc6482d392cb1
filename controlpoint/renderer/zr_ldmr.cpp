// The local AV renderer: the application's hook table, its forwarders and
// the events the application reports.

#include "zr_ldmr.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "upnp_client_util.h"
#include "upnp_date.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"
#include "upnp_cp_identity.h"
#include "upnp_ldmr_hooks.h"

namespace {

// One renderer's state: its table, flag, name and the hooks it publishes
// for the control-point engine.
template <typename Table>
struct renderer_state {
  // The application's whole table, kept by value. Disabling leaves it in place, so the renderer
  // can be enabled again without setting the hooks anew.
  Table hooks;
  // Nonzero while the renderer is on. The forwarders look at this flag and at hooks, while the
  // engine's calls look at published alone.
  int32_t enabled;
  // Owned copy, or null when no name was set, in which case readers use the fallback of their
  // renderer. It is replaced only under g_lock, because get_name duplicates it there.
  char *name;
  // The part of hooks the engine may reach now. It can be empty while the renderer is enabled, for
  // example before conn_init has run or after upnp_ldmr_clear_hooks.
  zr_ldmr_cp_pointers published;
};

// Guards both renderers, the listener and the API hooks; never held while
// a hook, the listener or an API hook runs. Every change replaces a whole
// table under it, and readers copy what they need.
std::mutex g_lock;
// Both renderers start zeroed: disabled, without a name, with empty tables and nothing published.
renderer_state<zr_ldmr_hooks> g_av = {};
renderer_state<zr_ldmr_img_hooks> g_img = {};
// Hears the events of the AV renderer only; null when nobody listens.
zr_ldmr_event_listener g_listener = nullptr;
zr_ldmr_api_hooks g_api = {};

// Aliases kept for the AV forwarders below.
zr_ldmr_hooks &g_hooks = g_av.hooks;

// Compares the bytes with a zeroed table, so a single hook in any slot makes a table count as
// filled. This relies on the tables holding nothing but hook pointers: padding between members
// could make an empty table look filled.
template <typename Table>
bool table_empty(const Table &hooks) {
  static const Table empty = {};
  return memcmp(&hooks, &empty, sizeof hooks) == 0;
}

// Returns a copy, so the caller can run an API hook after the lock is gone. Such a hook may call
// back into this renderer, and g_lock is not recursive.
zr_ldmr_api_hooks api() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_api;
}

// The six hooks the engine reaches, from the AV slots 0, 2, 13, 15, 19, 21
// and the image slots 0, 2, 6, 8, 12, 14.
zr_ldmr_cp_pointers pointers_of(const zr_ldmr_hooks &h) {
  // The initialiser goes by position. The two play-info hooks share one type and so do play and
  // stop, so a swapped pair would compile without complaint and send the engine's calls to the
  // wrong hook.
  return {h.get_protocol_info, h.get_state, h.set_play_info, h.set_next_play_info, h.play, h.stop};
}
zr_ldmr_cp_pointers pointers_of(const zr_ldmr_img_hooks &h) {
  // Yields the same structure as the AV overload, which lets publish_locked and the engine's
  // functions serve both renderers with one piece of code.
  return {h.get_protocol_info, h.get_state, h.set_play_info, h.set_next_play_info, h.play, h.stop};
}

// ---- The engine's view (upnp_ldmr_hooks.h) ----

zr_ldmr_cp_pointers published(int32_t index) {
  // Copies the pointers out under the lock. An index of neither renderer gets an empty set, which
  // the engine functions below answer as not implemented.
  std::lock_guard<std::mutex> guard(g_lock);
  if (index == static_cast<int32_t>(ZR_LDMR_DEVICE_INDEX)) return g_av.published;
  if (index == static_cast<int32_t>(ZR_LDMR_IMG_DEVICE_INDEX)) return g_img.published;
  return {};
}

// The engine's calls go by what is published, not by the enabled flag or the stored table, so a
// renderer that was withdrawn answers not implemented even while its table is still there.
int32_t engine_protocol_info(int32_t index, char *buffer, int32_t size) {
  const zr_ldmr_cp_pointers p = published(index);
  return p.getProtocolInfo ? p.getProtocolInfo(buffer, size) : UPNP_CLIENT_NOT_IMPLEMENTED;
}
int32_t engine_state(int32_t index, int32_t *state, int64_t *time_position, int64_t *byte_position,
                     int64_t *duration, int64_t *size) {
  const zr_ldmr_cp_pointers p = published(index);
  if (!p.getState) return UPNP_CLIENT_NOT_IMPLEMENTED;
  // The engine holds the state as signed, the hook as unsigned, so the value passes through a
  // local. It starts with the caller's value: a hook that fails without writing a state leaves the
  // caller's state as it was.
  uint32_t code = state ? static_cast<uint32_t>(*state) : 0;
  const int32_t rc = p.getState(state ? &code : nullptr, time_position, byte_position, duration, size);
  // Copied back whatever the hook returned; a caller that passed null for the state has handed
  // null to the hook as well and gets nothing here.
  if (state) *state = static_cast<int32_t>(code);
  return rc;
}
int32_t engine_play(int32_t index) {
  const zr_ldmr_cp_pointers p = published(index);
  return p.play ? p.play() : UPNP_CLIENT_NOT_IMPLEMENTED;
}
int32_t engine_stop(int32_t index) {
  const zr_ldmr_cp_pointers p = published(index);
  return p.stop ? p.stop() : UPNP_CLIENT_NOT_IMPLEMENTED;
}
int32_t engine_set_playinfo(int32_t index, const char *url, const char *metadata) {
  const zr_ldmr_cp_pointers p = published(index);
  return p.setPlayInfo ? p.setPlayInfo(url, metadata) : UPNP_CLIENT_NOT_IMPLEMENTED;
}
int32_t engine_set_next_playinfo(int32_t index, const char *url, const char *metadata) {
  const zr_ldmr_cp_pointers p = published(index);
  return p.setNextPlayInfo ? p.setNextPlayInfo(url, metadata) : UPNP_CLIENT_NOT_IMPLEMENTED;
}

// One table for both renderers, since each function picks the renderer by index. It lives as long
// as the program, so the pointer given to the engine stays valid. The order is positional, with
// play and stop of one type and the two play-info functions of another.
const upnp_ldmr_hooks k_engine_hooks = {engine_protocol_info, engine_state, engine_play, engine_stop,
                                        engine_set_playinfo, engine_set_next_playinfo};

// Publishes a renderer's hooks (from its table, or empty) and hands the
// engine the dispatch table while any renderer publishes something. Called
// with the lock held; the engine's own table has its own lock.
template <typename Table>
void publish_locked(renderer_state<Table> &r, bool from_table) {
  // Replaces the whole published set in one go, so the engine never finds a mix of old and new
  // hooks.
  r.published = from_table ? pointers_of(r.hooks) : zr_ldmr_cp_pointers{};
  static const zr_ldmr_cp_pointers none = {};
  // Looks at both renderers, not just at r: when the AV renderer is withdrawn while the image
  // renderer still publishes, the engine keeps its table, and calls with the AV index answer not
  // implemented.
  const bool any = memcmp(&g_av.published, &none, sizeof none) != 0 ||
                   memcmp(&g_img.published, &none, sizeof none) != 0;
  // Called with g_lock held, which fixes the lock order as g_lock first and the engine's lock
  // second. Code that took them the other way round could deadlock with this.
  upnp_ldmr_set_hooks(any ? &k_engine_hooks : nullptr);
}

// ---- Generic set-up of either renderer ----

template <typename Table>
int32_t set_name(renderer_state<Table> &r, const char *name) {
  // The copy is made before the lock is taken, so running out of memory leaves the previous name
  // in force. A null name is no error: it goes back to the fallback.
  char *copy = nullptr;
  if (name && !(copy = upnp_strdup_impl(name))) return UPNP_CLIENT_OUT_OF_MEMORY;
  char *old;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Only the pointers change under the lock. The old text can be freed after it because get_name
    // duplicates the name while holding the lock and never keeps the pointer itself.
    old = r.name;
    r.name = copy;
  }
  if (old) upnp_free_impl(old);
  return UPNP_CLIENT_OK;
}

template <typename Table>
char *get_name(renderer_state<Table> &r, const char *fallback) {
  // The duplicate is made under the lock, since set_name or shutdown could otherwise free the text
  // during the copy. The caller owns the result, which is null when there was no memory.
  std::lock_guard<std::mutex> guard(g_lock);
  return upnp_strdup_impl(r.name ? r.name : fallback);
}

template <typename Table>
int32_t zr_ldmr_is_enabled_of(renderer_state<Table> &r) {
  std::lock_guard<std::mutex> guard(g_lock);
  return r.enabled;
}

// Announces the renderer to the API; nothing happens while it is disabled. It can be called again
// for a renderer already announced, and it works on a copied name and copied API hooks so that no
// lock is held during the call.
template <typename Table>
void register_renderer(renderer_state<Table> &r, uint32_t index, const char *UDN, const char *fallback) {
  if (!zr_ldmr_is_enabled_of(r)) return;
  char *name = get_name(r, fallback);
  const zr_ldmr_api_hooks hooks = api();
  // A missing UDN becomes an empty string, and a name that could not be duplicated becomes the
  // fallback, so the hook gets no null text.
  if (hooks.add_renderer) hooks.add_renderer(static_cast<int32_t>(index), UDN ? UDN : "", name ? name : fallback);
  upnp_safe_free(reinterpret_cast<void **>(&name));
}

// Switches a renderer on or off in steps with the lock released between them. Switching on goes:
// flag, conn_init, publish, register. Switching off goes: flag and published set together, then
// remove_renderer. Setting the value already in force does nothing, so a repeated enable neither
// connects nor registers again.
template <typename Table>
int32_t enable(renderer_state<Table> &r, int32_t enabled, const char *disabling_text, void (*do_register)(),
               uint32_t index) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (enabled == r.enabled) return UPNP_CLIENT_OK;
    // A renderer without a single hook could answer nothing, so it cannot be enabled; the
    // application has to set a table first.
    if (enabled && table_empty(r.hooks)) {
      upnp_log_info_impl(LOG_SYSTEM, "%s", disabling_text);
      return UPNP_CLIENT_NOT_IMPLEMENTED;
    }
    r.enabled = enabled;
    // Withdrawn in the same locked section that clears the flag, so the engine loses the hooks
    // before the API is told to remove the renderer.
    if (!enabled) publish_locked(r, false);
  }
  // Copied once for the rest of the call; the API hooks set by another thread from here on are not
  // used by this call.
  const zr_ldmr_api_hooks hooks = api();
  if (!enabled) {
    if (hooks.remove_renderer) hooks.remove_renderer(static_cast<int32_t>(index));
    return UPNP_CLIENT_OK;
  }
  // The hook is optional and returns zero for failure. It runs before publishing, so the engine
  // cannot reach the application's hooks until the connection side is up.
  if (hooks.conn_init && !hooks.conn_init()) return UPNP_CLIENT_GOING_DOWN;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // The lock was free during conn_init, so another thread, or conn_init itself, may have
    // disabled the renderer meanwhile. Without this second look its hooks would be published after
    // it was switched off.
    if (r.enabled) publish_locked(r, true);
  }
  // Registering comes last: whoever reacts to the announcement by calling the renderer through the
  // engine finds the hooks already published. The function checks the enabled flag again by
  // itself.
  do_register();
  return UPNP_CLIENT_OK;
}

// Stores a new table and brings the renderer in line with it. Three cases: disabled, the table
// just waits for a later enable; enabled with a filled table, the new hooks are published at once;
// enabled with an empty table, the renderer is switched off.
template <typename Table>
int32_t set_table(renderer_state<Table> &r, const Table *hooks, const char *disabling_text,
                  int32_t (*do_enable)(int32_t)) {
  // Copied before locking, so the caller's table need not outlive the call. Null stands for an
  // empty table.
  const Table table = hooks ? *hooks : Table{};
  bool disable = false;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    r.hooks = table;
    if (r.enabled && table_empty(table))
      disable = true;
    else if (r.enabled)
      publish_locked(r, true);
  }
  // Done after the locked section because do_enable takes g_lock itself and would deadlock on it.
  // It also tells the API to remove the renderer.
  if (disable) {
    upnp_log_info_impl(LOG_SYSTEM, "%s", disabling_text);
    do_enable(0);
  }
  return UPNP_CLIENT_OK;
}

// Runs the application's shutdown hook, then marks the renderer disabled and drops its name. The
// member pointer lets one function find the shutdown slot in either table type. The table itself
// stays stored.
template <typename Table>
void shutdown(renderer_state<Table> &r, zr_ldmr_command_hook Table::*slot) {
  zr_ldmr_command_hook hook;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // A renderer that is disabled gets no shutdown call, so a second shutdown does not reach the
    // application again.
    hook = r.enabled ? r.hooks.*slot : nullptr;
  }
  // Called while the renderer still counts as enabled, so forwarders and events the application
  // uses during its shutdown still work. Its result is not looked at.
  if (hook) hook();
  char *name;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    r.enabled = 0;
    // Taken out under the lock and freed after it, so a concurrent get_name finds either the whole
    // name or null and then the fallback.
    name = r.name;
    r.name = nullptr;
  }
  upnp_safe_free(reinterpret_cast<void **>(&name));
}

// Disables first, so that the API hears of the removal while the table is still there, and only
// then empties the table. The name is kept.
template <typename Table>
void clear(renderer_state<Table> &r, int32_t (*do_enable)(int32_t)) {
  do_enable(0);
  std::lock_guard<std::mutex> guard(g_lock);
  r.hooks = Table{};
  // The table was just emptied, so publishing from it publishes nothing. This matters for a
  // renderer that was already disabled: do_enable(0) returned early for it and withdrew nothing.
  publish_locked(r, true);
}

// The hook of one slot when the renderer is enabled, else null.
template <typename Table, typename Hook>
Hook slot_in(renderer_state<Table> &r, Hook Table::*slot) {
  std::lock_guard<std::mutex> guard(g_lock);
  // A disabled renderer looks like one whose slot is empty, so callers need only one test. Just
  // the pointer leaves the lock, and the hook then runs without it.
  return r.enabled ? r.hooks.*slot : nullptr;
}

// Fixes the renderer to the AV one, so the forwarders name only the slot.
template <typename Hook>
Hook slot_of(Hook zr_ldmr_hooks::*slot) {
  return slot_in(g_av, slot);
}

// Common path of the AV forwarders: the arguments reach the hook unchanged, without range or null
// checks, and its result is returned as it is. The hook runs on the caller's thread. A table
// replaced after the slot was read does not affect a call already under way.
template <typename Hook, typename... Args>
int32_t forward(Hook zr_ldmr_hooks::*slot, Args... args) {
  Hook hook = slot_of(slot);
  return hook ? hook(args...) : UPNP_CLIENT_NOT_IMPLEMENTED;
}

// The same path over the image renderer's own table and enabled flag.
template <typename Hook, typename... Args>
int32_t forward_img(Hook zr_ldmr_img_hooks::*slot, Args... args) {
  Hook hook = slot_in(g_img, slot);
  return hook ? hook(args...) : UPNP_CLIENT_NOT_IMPLEMENTED;
}

// Hands a RendererUpdated text of an enabled renderer to the API, and to
// the queue engine when it reports the transport state. Every event
// carries the state, but only a change of it is one: a volume change of a
// stopped renderer is no end of a track.
void tell_api(uint32_t index, bool enabled, uint32_t state, const char *text) {
  // Takes a null text as nothing to tell, so callers can pass the result of a failed format call
  // straight on.
  if (!enabled || !text || !*text) return;
  const zr_ldmr_api_hooks hooks = api();
  if (hooks.renderer_updated) hooks.renderer_updated(static_cast<int32_t>(index), state, text);
  // The search includes the space before the attribute, so it finds the state element as
  // post_state writes it. Status, volume, mute and duration texts do not match, and the queue hook
  // stays silent for them although they carry a state value too.
  if (hooks.queue_updated && std::strstr(text, "<TransportState "))
    hooks.queue_updated(static_cast<int32_t>(index), static_cast<int32_t>(state));
}

// Posts one event: escaped once to the listener (AV only, enabled or not),
// then wrapped into RendererUpdated to the API and the queue engine
// (enabled renderers only). The listener hears first: the queue engine
// answers the end of a track by playing the next one at once, and the
// events of that reaction must reach the listener after the one they
// answer, or a STOPPED would replace the PLAYING that followed it in the
// published renderer's LastChange.
int32_t post_event(uint32_t index, uint32_t state, int32_t service, int32_t id, const char *fragment) {
  // Null here means that the caller's upnp_string_format had no memory. Testing it in this one
  // place lets the post functions pass the formatted text on unchecked.
  if (!fragment) return UPNP_CLIENT_OUT_OF_MEMORY;
  zr_ldmr_event_listener listener;
  bool enabled;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Listener and flag are read together in one locked section, so both deliveries below rest on
    // the same moment. For the image renderer the listener stays null.
    listener = index == ZR_LDMR_DEVICE_INDEX ? g_listener : nullptr;
    enabled = (index == ZR_LDMR_DEVICE_INDEX ? g_av.enabled : g_img.enabled) != 0;
  }
  int32_t result = UPNP_CLIENT_OK;
  if (listener) {
    // The listener gets the fragment escaped as a whole, the API gets it unescaped inside its
    // wrapper. When escaping fails, the API is still told and the failure is returned.
    char *escaped = upnp_xml_escape_cond(fragment, false);
    if (escaped)
      listener(service, 0, id, escaped);
    else
      result = UPNP_CLIENT_OUT_OF_MEMORY;
    upnp_safe_free(reinterpret_cast<void **>(&escaped));
  }
  if (enabled) {
    char *update = upnp_string_format("<RendererUpdated>%s</RendererUpdated>", fragment);
    // Without memory this is null, which tell_api ignores; the result then speaks only for the
    // listener's side.
    tell_api(index, true, state, update);
    upnp_safe_free(reinterpret_cast<void **>(&update));
  }
  return result;
}

// Takes over the fragment and frees it after posting. Null is allowed and comes back as out of
// memory.
int32_t post_formatted(uint32_t index, uint32_t state, int32_t service, int32_t id, char *fragment) {
  int32_t result = post_event(index, state, service, id, fragment);
  upnp_safe_free(reinterpret_cast<void **>(&fragment));
  return result;
}

int32_t post_state(uint32_t index, uint32_t state) {
  // The one code serves twice: its name goes into the text, the number goes to the API and queue
  // hooks.
  const char *name = upnp_client_convert_transport_state(static_cast<int32_t>(state));
  // A code without a name tells a subscriber nothing it could use.
  if (!name) return UPNP_CLIENT_INVALID_PARAMETER;
  return post_formatted(index, state, ZR_LDMR_SERVICE_AVT, ZR_LDMR_EVENT_TRANSPORT_STATE,
                        upnp_string_format("<TransportState val=\"%s\"/>", name));
}

int32_t post_status(uint32_t index, uint32_t state, const char *status) {
  // An empty status is no event and no error.
  if (!status || !*status) return UPNP_CLIENT_OK;
  // The status is free text and sits inside an attribute, so it is escaped here first; a quote or
  // an ampersand in it would otherwise break the element. The whole fragment is escaped again for
  // the listener.
  char *value = upnp_xml_escape_cond(status, false);
  if (!value) return UPNP_CLIENT_OUT_OF_MEMORY;
  int32_t result = post_formatted(index, state, ZR_LDMR_SERVICE_AVT, ZR_LDMR_EVENT_TRANSPORT_STATUS,
                                  upnp_string_format("<TransportStatus val=\"%s\"/>", value));
  upnp_safe_free(reinterpret_cast<void **>(&value));
  return result;
}

int32_t post_playinfo(uint32_t index, uint32_t state, const char *url, const char *metadata) {
  // Each value is escaped once here and once more with the whole fragment,
  // which leaves it in the form a LastChange value needs: a subscriber
  // that reads the LastChange text and then the entry gets the URL back.
  char *url_text = upnp_xml_escape_cond(url ? url : "", false);
  char *metadata_text = upnp_xml_escape_cond(metadata ? metadata : "", false);
  int32_t result = UPNP_CLIENT_OUT_OF_MEMORY;
  // Both texts or none: if one of them could not be escaped, no event goes out. The frees below
  // take a null as well.
  if (url_text && metadata_text)
    result = post_formatted(index, state, ZR_LDMR_SERVICE_AVT, ZR_LDMR_EVENT_CURRENT_TRACK,
                            upnp_string_format("<CurrentTrackURI val=\"%s\"/><CurrentTrackMetaData val=\"%s\"/>",
                                               url_text, metadata_text));
  upnp_safe_free(reinterpret_cast<void **>(&url_text));
  upnp_safe_free(reinterpret_cast<void **>(&metadata_text));
  return result;
}

}  // namespace

// Frees what the pointer refers to and sets it to null, so a second call on the same variable does
// nothing. A null argument or a null pointer behind it is accepted, which the clean-up paths here
// rely on.
void upnp_safe_free(void **p) noexcept {
  if (!p || !*p) return;
  upnp_free_impl(*p);
  *p = nullptr;
}

// Replaces all API hooks at once; null removes them. A call that copied the old set before this
// still runs its old hook.
void zr_ldmr_set_api_hooks(const zr_ldmr_api_hooks *hooks) noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  g_api = hooks ? *hooks : zr_ldmr_api_hooks{};
}

zr_ldmr_cp_pointers zr_ldmr_get_cp_pointers(uint32_t index) noexcept {
  return published(static_cast<int32_t>(index));
}

// Withdraws the AV renderer from the engine only: table, flag and name stay, and the forwarders
// below still reach the application. Setting a filled table while the renderer is enabled
// publishes it again.
void upnp_ldmr_clear_hooks() noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  publish_locked(g_av, false);
}

// The image counterpart; the engine keeps its table as long as the AV renderer still publishes
// something.
void upnp_ldmr_img_clear_hooks() noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  publish_locked(g_img, false);
}

// ---- AV set-up ----

int32_t zr_ldmr_set_name(const char *name) noexcept { return set_name(g_av, name); }

// The caller owns the returned copy and frees it; it may be null without memory.
char *zr_ldmr_get_name() noexcept { return get_name(g_av, ZR_LDMR_DEFAULT_NAME); }

// zr_ldmr_enable is handed in so that an empty table takes the normal way out, including the
// removal at the API.
int32_t zr_ldmr_set_hook_table(const zr_ldmr_hooks *hooks) noexcept {
  return set_table(g_av, hooks, "LCX: Disabling local DMR since no hook is set", zr_ldmr_enable);
}

int32_t zr_ldmr_set_hooks(zr_ldmr_text_hook get_protocol_info, zr_ldmr_text_hook get_device_info,
                          zr_ldmr_state_hook get_state, zr_ldmr_icon_count_hook get_icon_count,
                          zr_ldmr_icon_info_hook get_icon_info, zr_ldmr_icon_hook get_icon,
                          zr_ldmr_get_int_hook get_volume_percent, zr_ldmr_get_int_hook get_volume_db,
                          zr_ldmr_set_uint_hook set_volume_percent, zr_ldmr_set_int_hook set_volume_db,
                          zr_ldmr_range_hook get_volume_db_range, zr_ldmr_get_int_hook get_mute,
                          zr_ldmr_set_int_hook set_mute, zr_ldmr_set_playinfo_hook set_play_info,
                          zr_ldmr_get_playinfo_hook get_play_info, zr_ldmr_set_playinfo_hook set_next_play_info,
                          zr_ldmr_get_playinfo_hook get_next_play_info, zr_ldmr_set_property_hook set_property,
                          zr_ldmr_get_property_hook get_property, zr_ldmr_command_hook play,
                          zr_ldmr_set_int_hook pause, zr_ldmr_command_hook stop, zr_ldmr_command_hook skip_to_next,
                          zr_ldmr_command_hook skip_to_prev, zr_ldmr_seek_hook seek_bytes,
                          zr_ldmr_seek_hook seek_time, zr_ldmr_command_hook shutdown,
                          zr_ldmr_ioctl_hook ioctl) noexcept {
  // The order must be that of the members of zr_ldmr_hooks. Several neighbours have the same type,
  // such as the percent and dB getters or the two skip commands, so a wrong order would not show
  // when compiling. set_table copies the table, so a local is enough.
  const zr_ldmr_hooks table = {get_protocol_info,  get_device_info, get_state,          get_icon_count,
                               get_icon_info,      get_icon,        get_volume_percent, get_volume_db,
                               set_volume_percent, set_volume_db,   get_volume_db_range, get_mute,
                               set_mute,           set_play_info,   get_play_info,      set_next_play_info,
                               get_next_play_info, set_property,    get_property,       play,
                               pause,              stop,            skip_to_next,       skip_to_prev,
                               seek_bytes,         seek_time,       shutdown,           ioctl};
  return zr_ldmr_set_hook_table(&table);
}

// Zero disables, any other value enables. With an empty table enabling answers not implemented.
int32_t zr_ldmr_enable(int32_t enabled) noexcept {
  return enable(g_av, enabled, "LCX: Disabling local DMR since no hook is set", zr_ldmr_register,
                ZR_LDMR_DEVICE_INDEX);
}

int32_t zr_ldmr_is_enabled() noexcept { return zr_ldmr_is_enabled_of(g_av); }

void zr_ldmr_register() noexcept {
  register_renderer(g_av, ZR_LDMR_DEVICE_INDEX, upnp_get_renderer_udn(), ZR_LDMR_DEFAULT_NAME);
  // A renderer listed again may come with other hooks, and so with another
  // sink list; the listener (the published device) reads it again.
  zr_ldmr_event_listener listener;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Read anew after the announcement, since the add_renderer hook ran without the lock and may
    // have disabled the renderer or changed the listener.
    listener = g_av.enabled ? g_listener : nullptr;
  }
  if (listener) listener(ZR_LDMR_SERVICE_CMS, 0, 0, "");
}

// Null removes the listener. An event that copied the old listener before this can still call it
// once afterwards, so what the old one uses must outlive such a call.
void zr_ldmr_register_event_listener(zr_ldmr_event_listener listener) noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  g_listener = listener;
}

void zr_ldmr_shutdown() noexcept { shutdown(g_av, &zr_ldmr_hooks::shutdown); }

void zr_ldmr_clear_hooks() noexcept { clear(g_av, zr_ldmr_enable); }

// ---- Image set-up ----

int32_t zr_ldmr_img_set_name(const char *name) noexcept { return set_name(g_img, name); }

char *zr_ldmr_img_get_name() noexcept { return get_name(g_img, ZR_LDMR_IMG_DEFAULT_NAME); }

int32_t zr_ldmr_img_set_hook_table(const zr_ldmr_img_hooks *hooks) noexcept {
  return set_table(g_img, hooks, "LCX: Disabling local image DMR since no hook is set", zr_ldmr_img_enable);
}

int32_t zr_ldmr_img_set_hooks(zr_ldmr_text_hook get_protocol_info, zr_ldmr_text_hook get_device_info,
                              zr_ldmr_state_hook get_state, zr_ldmr_icon_count_hook get_icon_count,
                              zr_ldmr_icon_info_hook get_icon_info, zr_ldmr_icon_hook get_icon,
                              zr_ldmr_set_playinfo_hook set_play_info, zr_ldmr_get_playinfo_hook get_play_info,
                              zr_ldmr_set_playinfo_hook set_next_play_info,
                              zr_ldmr_get_playinfo_hook get_next_play_info, zr_ldmr_set_property_hook set_property,
                              zr_ldmr_get_property_hook get_property, zr_ldmr_command_hook play,
                              zr_ldmr_set_int_hook pause, zr_ldmr_command_hook stop,
                              zr_ldmr_command_hook skip_to_next, zr_ldmr_command_hook skip_to_prev,
                              zr_ldmr_command_hook shutdown, zr_ldmr_ioctl_hook ioctl) noexcept {
  // Shorter than the AV table, as it has no volume, mute or seek slots; the same rule of matching
  // member order applies.
  const zr_ldmr_img_hooks table = {get_protocol_info, get_device_info,    get_state,    get_icon_count,
                                   get_icon_info,     get_icon,           set_play_info, get_play_info,
                                   set_next_play_info, get_next_play_info, set_property, get_property,
                                   play,              pause,              stop,         skip_to_next,
                                   skip_to_prev,      shutdown,           ioctl};
  return zr_ldmr_img_set_hook_table(&table);
}

int32_t zr_ldmr_img_enable(int32_t enabled) noexcept {
  return enable(g_img, enabled, "LCX: Disabling local image DMR since no hook is set", zr_ldmr_img_register,
                ZR_LDMR_IMG_DEVICE_INDEX);
}

int32_t zr_ldmr_img_is_enabled() noexcept { return zr_ldmr_is_enabled_of(g_img); }

void zr_ldmr_img_register() noexcept {
  // No listener call follows as it does for the AV renderer, because the listener is told of AV
  // events only.
  register_renderer(g_img, ZR_LDMR_IMG_DEVICE_INDEX, upnp_get_renderer2_udn(), ZR_LDMR_IMG_DEFAULT_NAME);
}

void zr_ldmr_img_shutdown() noexcept { shutdown(g_img, &zr_ldmr_img_hooks::shutdown); }

void zr_ldmr_img_clear_hooks() noexcept { clear(g_img, zr_ldmr_img_enable); }

// ---- Forwarders ----

int32_t zr_ldmr_get_protocol_info(char *buffer, int32_t size) noexcept {
  // Unlike engine_protocol_info, which reads the published set, this and the forwarders below read
  // the stored table and need the renderer enabled.
  return forward(&zr_ldmr_hooks::get_protocol_info, buffer, size);
}
int32_t zr_ldmr_get_device_info(char *buffer, int32_t size) noexcept {
  return forward(&zr_ldmr_hooks::get_device_info, buffer, size);
}
int32_t zr_ldmr_get_state(uint32_t *state, int64_t *time_position, int64_t *byte_position, int64_t *duration,
                          int64_t *total_size) noexcept {
  // The pointers go on as given, nulls included. zr_ldmr_seek_percent asks for duration and size
  // alone, so a state hook has to cope with null for the values not wanted.
  return forward(&zr_ldmr_hooks::get_state, state, time_position, byte_position, duration, total_size);
}
int32_t zr_ldmr_get_icon_count(uint32_t *count) noexcept { return forward(&zr_ldmr_hooks::get_icon_count, count); }
int32_t zr_ldmr_get_icon_info(uint32_t index, int32_t *width, int32_t *height, int32_t mime_size, char *mime,
                              int32_t url_size, char *url) noexcept {
  return forward(&zr_ldmr_hooks::get_icon_info, index, width, height, mime_size, mime, url_size, url);
}
int32_t zr_ldmr_get_icon(uint32_t index, uint32_t offset, void *buffer, uint32_t size, uint32_t *available) noexcept {
  return forward(&zr_ldmr_hooks::get_icon, index, offset, buffer, size, available);
}
int32_t zr_ldmr_get_volume_percent(int32_t *volume) noexcept {
  return forward(&zr_ldmr_hooks::get_volume_percent, volume);
}
int32_t zr_ldmr_get_volume_db(int32_t *volume) noexcept { return forward(&zr_ldmr_hooks::get_volume_db, volume); }
int32_t zr_ldmr_set_volume_percent(uint32_t volume) noexcept {
  return forward(&zr_ldmr_hooks::set_volume_percent, volume);
}
int32_t zr_ldmr_set_volume_db(int32_t volume) noexcept { return forward(&zr_ldmr_hooks::set_volume_db, volume); }
int32_t zr_ldmr_get_volume_db_range(int32_t *minimum, int32_t *maximum) noexcept {
  return forward(&zr_ldmr_hooks::get_volume_db_range, minimum, maximum);
}
int32_t zr_ldmr_get_mute(int32_t *mute) noexcept { return forward(&zr_ldmr_hooks::get_mute, mute); }
int32_t zr_ldmr_set_mute(int32_t mute) noexcept { return forward(&zr_ldmr_hooks::set_mute, mute); }
int32_t zr_ldmr_set_playinfo(const char *url, const char *metadata) noexcept {
  return forward(&zr_ldmr_hooks::set_play_info, url, metadata);
}
int32_t zr_ldmr_get_playinfo(char *url, int32_t url_size, char *metadata, int32_t metadata_size) noexcept {
  return forward(&zr_ldmr_hooks::get_play_info, url, url_size, metadata, metadata_size);
}
int32_t zr_ldmr_set_next_playinfo(const char *url, const char *metadata) noexcept {
  return forward(&zr_ldmr_hooks::set_next_play_info, url, metadata);
}
int32_t zr_ldmr_get_next_playinfo(char *url, int32_t url_size, char *metadata, int32_t metadata_size) noexcept {
  return forward(&zr_ldmr_hooks::get_next_play_info, url, url_size, metadata, metadata_size);
}
int32_t zr_ldmr_set_property(const char *name, int32_t index, const char *value) noexcept {
  return forward(&zr_ldmr_hooks::set_property, name, index, value);
}
int32_t zr_ldmr_get_property(const char *name, int32_t index, char *buffer, int32_t size) noexcept {
  return forward(&zr_ldmr_hooks::get_property, name, index, buffer, size);
}
int32_t zr_ldmr_play() noexcept { return forward(&zr_ldmr_hooks::play); }
int32_t zr_ldmr_pause(int32_t resume) noexcept { return forward(&zr_ldmr_hooks::pause, resume); }
int32_t zr_ldmr_stop() noexcept { return forward(&zr_ldmr_hooks::stop); }
int32_t zr_ldmr_skip_to_next() noexcept { return forward(&zr_ldmr_hooks::skip_to_next); }
int32_t zr_ldmr_skip_to_prev() noexcept { return forward(&zr_ldmr_hooks::skip_to_prev); }
int32_t zr_ldmr_seek_bytes(int64_t offset) noexcept { return forward(&zr_ldmr_hooks::seek_bytes, offset); }
int32_t zr_ldmr_seek_time(int64_t milliseconds) noexcept {
  return forward(&zr_ldmr_hooks::seek_time, milliseconds);
}
int32_t zr_ldmr_ioctl(const char *command, int32_t answer_size, char *answer) noexcept {
  return forward(&zr_ldmr_hooks::ioctl, command, answer_size, answer);
}

int32_t zr_ldmr_get_seek_capabilities(uint32_t *caps) noexcept {
  // The output is left untouched on both error returns, so it must not be read unless the result
  // is OK.
  if (!caps) return UPNP_CLIENT_INVALID_PARAMETER;
  // Holding the lock is fine here since the slots are only tested, not called. Both bits come from
  // one table, even if another thread replaces it. An enabled renderer with neither seek hook
  // answers OK with 0.
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_av.enabled) return UPNP_CLIENT_NOT_IMPLEMENTED;
  *caps = (g_hooks.seek_time ? ZR_LDMR_SEEK_TIME : 0) | (g_hooks.seek_bytes ? ZR_LDMR_SEEK_BYTES : 0);
  return UPNP_CLIENT_OK;
}

// ---- Events ----

int32_t zr_ldmr_event_state(uint32_t state) noexcept { return post_state(ZR_LDMR_DEVICE_INDEX, state); }

int32_t zr_ldmr_event_status(uint32_t state, const char *status) noexcept {
  return post_status(ZR_LDMR_DEVICE_INDEX, state, status);
}

int32_t zr_ldmr_event_duration(uint32_t state, int64_t duration_ms) noexcept {
  char text[UPNP_FORMAT_TIME_SIZE];
  // The formatter takes a 32-bit count, so only the low 32 bits are passed on. Durations from 0 to
  // 2147483647 ms, about 24.8 days, keep their value.
  upnp_format_time(static_cast<int32_t>(static_cast<uint32_t>(duration_ms & 0xffffffff)), text);
  return post_formatted(ZR_LDMR_DEVICE_INDEX, state, ZR_LDMR_SERVICE_AVT, ZR_LDMR_EVENT_DURATION,
                        upnp_string_format("<CurrentTrackDuration val=\"%s\"/>", text));
}

int32_t zr_ldmr_event_volume(uint32_t state, uint32_t volume, int32_t volume_db) noexcept {
  // Percent and dB travel in one fragment, so a subscriber does not see one of them without the
  // other. The state is not part of the text; only the API hook receives it.
  return post_formatted(ZR_LDMR_DEVICE_INDEX, state, ZR_LDMR_SERVICE_RCS, ZR_LDMR_EVENT_VOLUME,
                        upnp_string_format("<Volume val=\"%u\" channel=\"Master\"/>"
                                           "<VolumeDB val=\"%d\" channel=\"Master\"/>",
                                           static_cast<unsigned>(volume), static_cast<int>(volume_db)));
}

int32_t zr_ldmr_event_mute(uint32_t state, uint32_t mute) noexcept {
  // Any nonzero value is reported as 1.
  return post_formatted(ZR_LDMR_DEVICE_INDEX, state, ZR_LDMR_SERVICE_RCS, ZR_LDMR_EVENT_MUTE,
                        upnp_string_format("<Mute val=\"%d\" channel=\"Master\"/>", mute ? 1 : 0));
}

int32_t zr_ldmr_event_playinfo(uint32_t state, const char *url, const char *metadata) noexcept {
  return post_playinfo(ZR_LDMR_DEVICE_INDEX, state, url, metadata);
}

// For a text the application has already wrapped in RendererUpdated. The API gets it as it stands,
// while the listener gets only what is inside, escaped like the fragments of post_event.
int32_t zr_ldmr_event_update(uint32_t state, const char *text) noexcept {
  zr_ldmr_event_listener listener;
  bool enabled;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    listener = g_listener;
    enabled = g_av.enabled != 0;
  }
  tell_api(ZR_LDMR_DEVICE_INDEX, enabled, state, text);
  // Unlike post_event, this tells the listener nothing while the renderer is disabled. Having
  // nobody to tell counts as success.
  if (!listener || !enabled || !text) return UPNP_CLIENT_OK;
  // Takes off the wrapper. A text without it gives null here, and then the listener is not called
  // and the result is still OK.
  char *inner = zr_lcx_extractXmlValue(text, "<RendererUpdated", "</RendererUpdated>", 0, 0);
  char *escaped = inner ? upnp_xml_escape_cond(inner, false) : nullptr;
  if (escaped) listener(ZR_LDMR_SERVICE_AVT, 0, ZR_LDMR_EVENT_UPDATE, escaped);
  upnp_safe_free(reinterpret_cast<void **>(&escaped));
  upnp_safe_free(reinterpret_cast<void **>(&inner));
  return UPNP_CLIENT_OK;
}

int32_t zr_ldmr_img_event_state(uint32_t state) noexcept { return post_state(ZR_LDMR_IMG_DEVICE_INDEX, state); }

int32_t zr_ldmr_img_event_status(uint32_t state, const char *status) noexcept {
  return post_status(ZR_LDMR_IMG_DEVICE_INDEX, state, status);
}

int32_t zr_ldmr_img_event_playinfo(uint32_t state, const char *url, const char *metadata) noexcept {
  return post_playinfo(ZR_LDMR_IMG_DEVICE_INDEX, state, url, metadata);
}

int32_t zr_ldmr_img_event_update(uint32_t state, const char *text) noexcept {
  // Only the API, and the queue hook when the text holds a transport state, can hear of this.
  tell_api(ZR_LDMR_IMG_DEVICE_INDEX, zr_ldmr_img_is_enabled() != 0, state, text);
  return UPNP_CLIENT_OK;
}

// ---- Seeking by percent ----

int32_t zr_ldmr_seek_percent(uint32_t percent) noexcept {
  // The seek hooks may change between this query and the seek itself; the forwarder looks at the
  // slot again and answers not implemented if it has gone.
  uint32_t caps = 0;
  int32_t code = zr_ldmr_get_seek_capabilities(&caps);
  if (code != UPNP_CLIENT_OK) return code;
  if (caps == 0) return UPNP_CLIENT_NOT_IMPLEMENTED;
  const bool by_time = (caps & ZR_LDMR_SEEK_TIME) != 0;
  const bool by_bytes = (caps & ZR_LDMR_SEEK_BYTES) != 0;
  // The start needs neither duration nor size, so this works even when the application cannot tell
  // them yet. Time is preferred where both ways exist.
  if (percent == 0) return by_time ? zr_ldmr_seek_time(0) : zr_ldmr_seek_bytes(0);
  int64_t duration = 0;
  int64_t size = 0;
  code = zr_ldmr_get_state(nullptr, nullptr, nullptr, &duration, &size);
  if (code != UPNP_CLIENT_OK) return code;
  // Values above 100 count as 100. The signed 64-bit type keeps the products below from being
  // computed in 32 bits.
  const int64_t share = percent > 100 ? 100 : static_cast<int64_t>(percent);
  // Multiplied before dividing, so that whole hundreds are not lost: 25 percent of 200000 ms is
  // 5000000 / 100 = 50000 ms, and 33 percent of 250 is 82, where dividing first would give 66.
  if (duration > 0 && by_time) return zr_ldmr_seek_time(share * duration / 100);
  // Reached when there is no time seek or the duration is unknown. For 50 percent of 3000001 bytes
  // it seeks to 1500000, rounded down.
  if (by_bytes) return zr_ldmr_seek_bytes(share * size / 100);
  // The renderer can seek by time only, but reported no duration to take the share from.
  return UPNP_CLIENT_NOT_IMPLEMENTED;
}

// ---- Image forwarders ----

int32_t zr_ldmr_img_get_protocol_info(char *buffer, int32_t size) noexcept {
  return forward_img(&zr_ldmr_img_hooks::get_protocol_info, buffer, size);
}
int32_t zr_ldmr_img_get_device_info(char *buffer, int32_t size) noexcept {
  return forward_img(&zr_ldmr_img_hooks::get_device_info, buffer, size);
}
int32_t zr_ldmr_img_get_state(uint32_t *state, int64_t *total_size) noexcept {
  // The image state hook has the same parameters as the AV one. The two positions and the duration
  // are passed as null, so an image hook must accept null there.
  return forward_img(&zr_ldmr_img_hooks::get_state, state, static_cast<int64_t *>(nullptr),
                     static_cast<int64_t *>(nullptr), static_cast<int64_t *>(nullptr), total_size);
}
int32_t zr_ldmr_img_get_icon_count(uint32_t *count) noexcept {
  return forward_img(&zr_ldmr_img_hooks::get_icon_count, count);
}
int32_t zr_ldmr_img_get_icon_info(uint32_t index, int32_t *width, int32_t *height, int32_t mime_size, char *mime,
                                  int32_t url_size, char *url) noexcept {
  return forward_img(&zr_ldmr_img_hooks::get_icon_info, index, width, height, mime_size, mime, url_size, url);
}
int32_t zr_ldmr_img_get_icon(uint32_t index, uint32_t offset, void *buffer, uint32_t size,
                             uint32_t *available) noexcept {
  return forward_img(&zr_ldmr_img_hooks::get_icon, index, offset, buffer, size, available);
}
int32_t zr_ldmr_img_set_playinfo(const char *url, const char *metadata) noexcept {
  return forward_img(&zr_ldmr_img_hooks::set_play_info, url, metadata);
}
int32_t zr_ldmr_img_get_playinfo(char *url, int32_t url_size, char *metadata, int32_t metadata_size) noexcept {
  return forward_img(&zr_ldmr_img_hooks::get_play_info, url, url_size, metadata, metadata_size);
}
int32_t zr_ldmr_img_set_next_playinfo(const char *url, const char *metadata) noexcept {
  return forward_img(&zr_ldmr_img_hooks::set_next_play_info, url, metadata);
}
int32_t zr_ldmr_img_get_next_playinfo(char *url, int32_t url_size, char *metadata, int32_t metadata_size) noexcept {
  return forward_img(&zr_ldmr_img_hooks::get_next_play_info, url, url_size, metadata, metadata_size);
}
int32_t zr_ldmr_img_set_property(const char *name, int32_t index, const char *value) noexcept {
  return forward_img(&zr_ldmr_img_hooks::set_property, name, index, value);
}
int32_t zr_ldmr_img_get_property(const char *name, int32_t index, char *buffer, int32_t size) noexcept {
  return forward_img(&zr_ldmr_img_hooks::get_property, name, index, buffer, size);
}
int32_t zr_ldmr_img_play() noexcept { return forward_img(&zr_ldmr_img_hooks::play); }
int32_t zr_ldmr_img_pause(int32_t resume) noexcept { return forward_img(&zr_ldmr_img_hooks::pause, resume); }
int32_t zr_ldmr_img_stop() noexcept { return forward_img(&zr_ldmr_img_hooks::stop); }
int32_t zr_ldmr_img_skip_to_next() noexcept { return forward_img(&zr_ldmr_img_hooks::skip_to_next); }
int32_t zr_ldmr_img_skip_to_prev() noexcept { return forward_img(&zr_ldmr_img_hooks::skip_to_prev); }
int32_t zr_ldmr_img_ioctl(const char *command, int32_t answer_size, char *answer) noexcept {
  return forward_img(&zr_ldmr_img_hooks::ioctl, command, answer_size, answer);
}

// ---- Identity ----

uint32_t zr_ldmr_get_device_index() noexcept { return ZR_LDMR_DEVICE_INDEX; }
uint32_t zr_ldmr_img_get_device_index() noexcept { return ZR_LDMR_IMG_DEVICE_INDEX; }
// Tells callers that hold only an index whether it is the local AV renderer; the answer does not
// depend on the renderer being enabled.
int32_t zr_is_av_ldmr(uint32_t index) noexcept { return index == ZR_LDMR_DEVICE_INDEX ? 1 : 0; }
int32_t zr_is_img_ldmr(uint32_t index) noexcept { return index == ZR_LDMR_IMG_DEVICE_INDEX ? 1 : 0; }
