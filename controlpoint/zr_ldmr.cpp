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

namespace {

// Guards the table, the flag, the name and the listener; never held while
// a hook or the listener runs.
std::mutex g_lock;
// An all-null table means that no hook is set. The table survives zr_ldmr_enable(0), so enabling
// again brings the same hooks back.
zr_ldmr_hooks g_hooks = {};
// Non-zero only while g_hooks has at least one hook; zr_ldmr_enable, zr_ldmr_set_hook_table and
// zr_ldmr_clear_hooks keep this together.
int32_t g_enabled = 0;
// Owned copy; null stands for ZR_LDMR_DEFAULT_NAME.
char *g_name = nullptr;
// There is one listener, and registering another replaces it. It stays set through
// zr_ldmr_shutdown and zr_ldmr_clear_hooks.
zr_ldmr_event_listener g_listener = nullptr;

// Compares the whole table with a zeroed one, so a slot added to the struct is covered without a
// change here.
bool table_empty(const zr_ldmr_hooks &hooks) {
  static const zr_ldmr_hooks empty = {};
  return memcmp(&hooks, &empty, sizeof hooks) == 0;
}

// The hook of one slot when the renderer is enabled, else null.
template <typename Hook>
Hook slot_of(Hook zr_ldmr_hooks::*slot) {
  // The flag and the slot are read under one lock, so a hook is never taken from a table that has
  // just been disabled.
  std::lock_guard<std::mutex> guard(g_lock);
  return g_enabled ? g_hooks.*slot : nullptr;
}

// Runs the hook of one slot and returns its result unchanged. When the renderer is disabled or the
// slot is empty it answers not implemented and leaves the caller's output arguments untouched. The
// lock is already released when the hook runs, so a hook may call back into these functions;
// std::mutex is not recursive and would not allow that otherwise.
template <typename Hook, typename... Args>
int32_t forward(Hook zr_ldmr_hooks::*slot, Args... args) {
  Hook hook = slot_of(slot);
  return hook ? hook(args...) : UPNP_CLIENT_NOT_IMPLEMENTED;
}

// The caller must hold g_lock; locking here again would lock the same mutex twice.
void disable_locked() { g_enabled = 0; }

// Escapes the fragment once (it becomes the text of a LastChange element)
// and hands it to the listener.
int32_t post_event(int32_t service, int32_t id, const char *fragment) {
  // A null fragment means that formatting it ran out of memory, so the event functions can pass
  // the result of upnp_string_format on unchecked.
  if (!fragment) return UPNP_CLIENT_OUT_OF_MEMORY;
  zr_ldmr_event_listener listener;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // The pointer is copied out so that the listener runs unlocked and may itself register another
    // listener or call a forwarder.
    listener = g_listener;
  }
  // An event nobody listens to counts as delivered, and the escaping is skipped.
  if (!listener) return UPNP_CLIENT_OK;
  char *escaped = upnp_xml_escape_cond(fragment, false);
  if (!escaped) return UPNP_CLIENT_OUT_OF_MEMORY;
  // The text lives only for the length of this call, so a listener that needs it later has to copy
  // it.
  listener(service, 0, id, escaped);
  if (escaped) upnp_free_impl(escaped);
  return UPNP_CLIENT_OK;
}

// Takes ownership of fragment and frees it on every path, including when no listener is set.
int32_t post_formatted(int32_t service, int32_t id, char *fragment) {
  int32_t result = post_event(service, id, fragment);
  if (fragment) upnp_free_impl(fragment);
  return result;
}

}  // namespace

int32_t zr_ldmr_set_name(const char *name) noexcept {
  char *copy = nullptr;
  // The copy is made before anything changes, so when memory runs out the former name stays in
  // force. A null name skips the copy and restores the default.
  if (name && !(copy = upnp_strdup_impl(name))) return UPNP_CLIENT_OUT_OF_MEMORY;
  char *old;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    old = g_name;
    g_name = copy;
  }
  // The old name is freed after the swap, outside the lock; readers copy under the lock, so none
  // can still be using it.
  if (old) upnp_free_impl(old);
  return UPNP_CLIENT_OK;
}

char *zr_ldmr_get_name() noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  // Copied under the lock, because zr_ldmr_set_name may free g_name as soon as the lock is
  // released. The caller owns the result, which is null when memory runs out.
  return upnp_strdup_impl(g_name ? g_name : ZR_LDMR_DEFAULT_NAME);
}

int32_t zr_ldmr_set_hook_table(const zr_ldmr_hooks *hooks) noexcept {
  // The hooks are copied, so the caller's table may go away after the call. A null pointer acts
  // like an empty table.
  zr_ldmr_hooks table = hooks ? *hooks : zr_ldmr_hooks{};
  std::lock_guard<std::mutex> guard(g_lock);
  g_hooks = table;
  // An enabled renderer must have a hook, so an empty table switches it off. The reverse does not
  // happen: setting hooks leaves a disabled renderer disabled until zr_ldmr_enable is called.
  if (g_enabled && table_empty(table)) {
    upnp_log_info_impl(LOG_SYSTEM, "LCX: Disabling local DMR since no hook is set");
    disable_locked();
  }
  return UPNP_CLIENT_OK;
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
  // The values are matched to the struct by position, so this order must follow the members of
  // zr_ldmr_hooks. Neighbours of the same type, such as seek_bytes and seek_time or skip_to_next
  // and skip_to_prev, could be swapped without a compile error.
  const zr_ldmr_hooks table = {get_protocol_info,  get_device_info, get_state,          get_icon_count,
                               get_icon_info,      get_icon,        get_volume_percent, get_volume_db,
                               set_volume_percent, set_volume_db,   get_volume_db_range, get_mute,
                               set_mute,           set_play_info,   get_play_info,      set_next_play_info,
                               get_next_play_info, set_property,    get_property,       play,
                               pause,              stop,            skip_to_next,       skip_to_prev,
                               seek_bytes,         seek_time,       shutdown,           ioctl};
  return zr_ldmr_set_hook_table(&table);
}

int32_t zr_ldmr_enable(int32_t enabled) noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  // The values are compared as they are, not as true or false: 2 after 1 passes this test and is
  // stored, and zr_ldmr_is_enabled then returns 2.
  if (enabled == g_enabled) return UPNP_CLIENT_OK;
  // Hooks have to be set first; enabling an empty table is refused and the flag stays 0.
  if (enabled && table_empty(g_hooks)) {
    upnp_log_info_impl(LOG_SYSTEM, "LCX: Disabling local DMR since no hook is set");
    return UPNP_CLIENT_NOT_IMPLEMENTED;
  }
  g_enabled = enabled;
  return UPNP_CLIENT_OK;
}

int32_t zr_ldmr_is_enabled() noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_enabled;
}

void zr_ldmr_register_event_listener(zr_ldmr_event_listener listener) noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  g_listener = listener;
}

void zr_ldmr_shutdown() noexcept {
  // The hook is fetched while the flag is still set, since slot_of returns null once the renderer
  // is disabled. For the same reason a second shutdown finds no hook and does not call the
  // application again.
  zr_ldmr_command_hook hook = slot_of(&zr_ldmr_hooks::shutdown);
  if (hook) hook();
  char *name;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Only the flag and the name are reset. The hook table stays, so the renderer can be enabled
    // again without setting its hooks anew.
    g_enabled = 0;
    name = g_name;
    g_name = nullptr;
  }
  if (name) upnp_free_impl(name);
}

// Drops the table without telling the application. Where its shutdown hook should run,
// zr_ldmr_shutdown has to come first, because afterwards there is no hook left to call.
void zr_ldmr_clear_hooks() noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  disable_locked();
  g_hooks = zr_ldmr_hooks{};
}

// ---- Forwarders ----

int32_t zr_ldmr_get_protocol_info(char *buffer, int32_t size) noexcept {
  // As in the other forwarders, the arguments reach the hook unchecked, so null buffers and sizes
  // are for the hook to judge.
  return forward(&zr_ldmr_hooks::get_protocol_info, buffer, size);
}
int32_t zr_ldmr_get_device_info(char *buffer, int32_t size) noexcept {
  return forward(&zr_ldmr_hooks::get_device_info, buffer, size);
}
int32_t zr_ldmr_get_state(uint32_t *state, int64_t *time_position, int64_t *byte_position, int64_t *duration,
                          int64_t *total_size) noexcept {
  // The five outputs are filled by the hook alone. On a not-implemented answer they keep their
  // former contents, so a caller checks the result before reading them.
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
// With no arguments the pack in forward is empty and the hook is called bare; stop and the two
// skips work the same way.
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

// Answers from which seek slots are filled and calls no hook, so the lock can be held throughout.
// An enabled renderer with neither seek hook succeeds with 0, while a disabled one answers not
// implemented and leaves *caps alone.
int32_t zr_ldmr_get_seek_capabilities(uint32_t *caps) noexcept {
  if (!caps) return UPNP_CLIENT_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_enabled) return UPNP_CLIENT_NOT_IMPLEMENTED;
  *caps = (g_hooks.seek_time ? ZR_LDMR_SEEK_TIME : 0) | (g_hooks.seek_bytes ? ZR_LDMR_SEEK_BYTES : 0);
  return UPNP_CLIENT_OK;
}

// ---- Events ----

int32_t zr_ldmr_event_state(uint32_t state) noexcept {
  const char *name = upnp_client_convert_transport_state(static_cast<int32_t>(state));
  // A code without a name tells a subscriber nothing it could use.
  if (!name) return UPNP_CLIENT_INVALID_PARAMETER;
  return post_formatted(ZR_LDMR_SERVICE_AVT, ZR_LDMR_EVENT_TRANSPORT_STATE,
                        upnp_string_format("<TransportState val=\"%s\"/>", name));
}

int32_t zr_ldmr_event_status(uint32_t, const char *status) noexcept {
  // An empty status is not an error; it just posts nothing.
  if (!status || !*status) return UPNP_CLIENT_OK;
  // The status is the application's own text, so it is escaped for the attribute here and once
  // more with the whole fragment in post_event.
  char *value = upnp_xml_escape_cond(status, false);
  if (!value) return UPNP_CLIENT_OUT_OF_MEMORY;
  int32_t result = post_formatted(ZR_LDMR_SERVICE_AVT, ZR_LDMR_EVENT_TRANSPORT_STATUS,
                                  upnp_string_format("<TransportStatus val=\"%s\"/>", value));
  // The fragment holds its own copy of the value and is freed by post_formatted, which leaves only
  // the value to release.
  if (value) upnp_free_impl(value);
  return result;
}

int32_t zr_ldmr_event_duration(uint32_t, int64_t duration_ms) noexcept {
  char text[UPNP_FORMAT_TIME_SIZE];
  // The formatter takes 32 bits, so durations up to 2147483647 ms, a little under 25 days, reach
  // it unchanged.
  upnp_format_time(static_cast<int32_t>(static_cast<uint32_t>(duration_ms & 0xffffffff)), text);
  return post_formatted(ZR_LDMR_SERVICE_AVT, ZR_LDMR_EVENT_DURATION,
                        upnp_string_format("<CurrentTrackDuration val=\"%s\"/>", text));
}

int32_t zr_ldmr_event_volume(uint32_t, uint32_t volume, int32_t volume_db) noexcept {
  // Percent and dB travel in one fragment, so the listener gets both in a single call. Neither
  // value is checked against a range here.
  return post_formatted(ZR_LDMR_SERVICE_RCS, ZR_LDMR_EVENT_VOLUME,
                        upnp_string_format("<Volume val=\"%u\" channel=\"Master\"/>"
                                                 "<VolumeDB val=\"%d\" channel=\"Master\"/>",
                                                 static_cast<unsigned>(volume), static_cast<int>(volume_db)));
}

int32_t zr_ldmr_event_mute(uint32_t, uint32_t mute) noexcept {
  // Any non-zero mute is reported as 1.
  return post_formatted(ZR_LDMR_SERVICE_RCS, ZR_LDMR_EVENT_MUTE,
                        upnp_string_format("<Mute val=\"%d\" channel=\"Master\"/>", mute ? 1 : 0));
}

int32_t zr_ldmr_event_playinfo(uint32_t, const char *url, const char *metadata) noexcept {
  // Each value is escaped once here and once more with the whole fragment,
  // which leaves it in the form a LastChange value needs: a subscriber
  // that reads the LastChange text and then the entry gets the URL back.
  char *url_text = upnp_xml_escape_cond(url ? url : "", false);
  // A null URL or metadata becomes an empty attribute, so the entry always carries both elements.
  char *metadata_text = upnp_xml_escape_cond(metadata ? metadata : "", false);
  // Stands when either escaped copy could not be made; the event is then not posted at all.
  int32_t result = UPNP_CLIENT_OUT_OF_MEMORY;
  if (url_text && metadata_text)
    result = post_formatted(ZR_LDMR_SERVICE_AVT, ZR_LDMR_EVENT_CURRENT_TRACK,
                            upnp_string_format("<CurrentTrackURI val=\"%s\"/><CurrentTrackMetaData val=\"%s\"/>",
                                                     url_text, metadata_text));
  // Each text is tested by itself, since one may exist when the other failed.
  if (url_text) upnp_free_impl(url_text);
  if (metadata_text) upnp_free_impl(metadata_text);
  return result;
}

uint32_t zr_ldmr_get_device_index() noexcept { return ZR_LDMR_DEVICE_INDEX; }

// Compares with the same constant that zr_ldmr_get_device_index hands out, so the answer does not
// depend on whether the renderer is enabled.
int32_t zr_is_av_ldmr(uint32_t index) noexcept { return index == ZR_LDMR_DEVICE_INDEX ? 1 : 0; }
