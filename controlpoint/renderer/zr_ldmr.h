#pragma once

// The local AV renderer: a renderer that lives in the application's own
// process. The library plays nothing itself; the application installs a
// table of 28 hooks that do the playing and answer questions about the
// renderer's state, and every forwarder below calls one hook. The published
// renderer (lcx_renderer_wrapper.h) reaches the application through these
// forwarders, and the application's reports of state changes reach the
// published renderer's eventing through the event listener.
//
// Threads: the table is installed, enabled and cleared by the application;
// the forwarders run on any thread (the renderer's HTTP connection threads
// among them). Every change publishes a whole table under a small lock,
// each forwarder copies the one pointer it needs under that lock and calls
// the hook without it, so a hook may itself call back into this module.

#include <cstdint>

// The device index under which the local AV renderer is listed.
constexpr uint32_t ZR_LDMR_DEVICE_INDEX = 4096;
// Slots of the hook table.
constexpr int32_t ZR_LDMR_HOOK_COUNT = 28;
// The name the renderer has while none is set.
#define ZR_LDMR_DEFAULT_NAME "Local Renderer"
// The property the transport status text is read under (index 0).
#define ZR_LDMR_PROP_STATUS "DmrPropStatus"

// Seek capability bits.
constexpr uint32_t ZR_LDMR_SEEK_TIME = 1;
constexpr uint32_t ZR_LDMR_SEEK_BYTES = 2;

// Service numbers of the event listener.
constexpr int32_t ZR_LDMR_SERVICE_CMS = 2;
constexpr int32_t ZR_LDMR_SERVICE_AVT = 4;
constexpr int32_t ZR_LDMR_SERVICE_RCS = 8;

// State-variable ids the event functions report under.
enum zr_ldmr_event_id : int32_t {
  ZR_LDMR_EVENT_VOLUME = 2,
  ZR_LDMR_EVENT_MUTE = 3,
  ZR_LDMR_EVENT_CURRENT_TRACK = 131,
  ZR_LDMR_EVENT_TRANSPORT_STATE = 133,
  ZR_LDMR_EVENT_TRANSPORT_STATUS = 134,
  ZR_LDMR_EVENT_DURATION = 135,
  ZR_LDMR_EVENT_UPDATE = 8192,  // a whole RendererUpdated text
};

// The hooks in slot order. Each returns 0 or a result code (the control
// point's upnp_client_result codes, or an AVTransport error such as 701).
// Buffers are filled with terminated texts; an answer that does not fit is
// 10. Outputs may be null where the slot says so.
typedef int32_t (*zr_ldmr_text_hook)(char *buffer, int32_t size);
typedef int32_t (*zr_ldmr_state_hook)(uint32_t *state, int64_t *time_position, int64_t *byte_position,
                                      int64_t *duration, int64_t *total_size);
typedef int32_t (*zr_ldmr_icon_count_hook)(uint32_t *count);
typedef int32_t (*zr_ldmr_icon_info_hook)(uint32_t index, int32_t *width, int32_t *height, int32_t mime_size,
                                          char *mime, int32_t url_size, char *url);
typedef int32_t (*zr_ldmr_icon_hook)(uint32_t index, uint32_t offset, void *buffer, uint32_t size,
                                     uint32_t *available);
typedef int32_t (*zr_ldmr_get_int_hook)(int32_t *value);
typedef int32_t (*zr_ldmr_set_uint_hook)(uint32_t value);
typedef int32_t (*zr_ldmr_set_int_hook)(int32_t value);
typedef int32_t (*zr_ldmr_range_hook)(int32_t *minimum, int32_t *maximum);
typedef int32_t (*zr_ldmr_set_playinfo_hook)(const char *url, const char *metadata);
typedef int32_t (*zr_ldmr_get_playinfo_hook)(char *url, int32_t url_size, char *metadata, int32_t metadata_size);
typedef int32_t (*zr_ldmr_set_property_hook)(const char *name, int32_t index, const char *value);
typedef int32_t (*zr_ldmr_get_property_hook)(const char *name, int32_t index, char *buffer, int32_t size);
typedef int32_t (*zr_ldmr_command_hook)();
typedef int32_t (*zr_ldmr_seek_hook)(int64_t target);
typedef int32_t (*zr_ldmr_ioctl_hook)(const char *command, int32_t answer_size, char *answer);

struct zr_ldmr_hooks {
  zr_ldmr_text_hook get_protocol_info;        // 0: sink protocol info or MIME list
  zr_ldmr_text_hook get_device_info;          // 1
  zr_ldmr_state_hook get_state;               // 2: state code, ms, bytes, ms, bytes
  zr_ldmr_icon_count_hook get_icon_count;     // 3
  zr_ldmr_icon_info_hook get_icon_info;       // 4: an empty URL: data from slot 5
  zr_ldmr_icon_hook get_icon;                 // 5: no buffer and size 0 asks the size
  zr_ldmr_get_int_hook get_volume_percent;    // 6
  zr_ldmr_get_int_hook get_volume_db;         // 7
  zr_ldmr_set_uint_hook set_volume_percent;   // 8
  zr_ldmr_set_int_hook set_volume_db;         // 9
  zr_ldmr_range_hook get_volume_db_range;     // 10
  zr_ldmr_get_int_hook get_mute;              // 11
  zr_ldmr_set_int_hook set_mute;              // 12
  zr_ldmr_set_playinfo_hook set_play_info;    // 13
  zr_ldmr_get_playinfo_hook get_play_info;    // 14
  zr_ldmr_set_playinfo_hook set_next_play_info;  // 15
  zr_ldmr_get_playinfo_hook get_next_play_info;  // 16
  zr_ldmr_set_property_hook set_property;     // 17
  zr_ldmr_get_property_hook get_property;     // 18
  zr_ldmr_command_hook play;                  // 19
  zr_ldmr_set_int_hook pause;                 // 20: 0 pauses, nonzero resumes
  zr_ldmr_command_hook stop;                  // 21
  zr_ldmr_command_hook skip_to_next;          // 22
  zr_ldmr_command_hook skip_to_prev;          // 23
  zr_ldmr_seek_hook seek_bytes;               // 24
  zr_ldmr_seek_hook seek_time;                // 25: milliseconds
  zr_ldmr_command_hook shutdown;              // 26: its result is not read
  zr_ldmr_ioctl_hook ioctl;                   // 27
};

// Receives every state change the application reports: service 4
// (AVTransport) or 8 (RenderingControl), instance 0, the state-variable id
// and the change as escaped LastChange entries, valid during the call.
// Service 2 (ConnectionManager) with id 0 and an empty text: the renderer
// was listed again (enabled, or registered after a restart), so its sink
// protocol info may have changed.
typedef int32_t (*zr_ldmr_event_listener)(int32_t service, int32_t instance, int32_t id, const char *fragment);

// ---- Set-up ----

// Replaces the name with a copy (null clears it); 8 when no copy can be
// made, else 0.
int32_t zr_ldmr_set_name(const char *name) noexcept;

// A new copy of the name, or of ZR_LDMR_DEFAULT_NAME while none is set; the
// caller frees it with upnp_free_impl. Null only when memory runs out.
[[nodiscard]] char *zr_ldmr_get_name() noexcept;

// Installs the 28 hooks in slot order (any may be null); always 0. A table
// without any hook disables an enabled renderer.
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
                          zr_ldmr_ioctl_hook ioctl) noexcept;

// The same from a table (copied).
int32_t zr_ldmr_set_hook_table(const zr_ldmr_hooks *hooks) noexcept;

// Enables (nonzero) or disables the renderer: 0 when done or nothing
// changes; 13 when enabling a renderer without any hook (the flag stays);
// 11 when the library cannot be started (the flag is set, nothing is
// published). Enabling publishes the engine's hooks and lists the
// renderer; disabling empties them and takes it off the list.
int32_t zr_ldmr_enable(int32_t enabled) noexcept;

// The enabled flag.
int32_t zr_ldmr_is_enabled() noexcept;

// Stores the one event listener (null removes it).
void zr_ldmr_register_event_listener(zr_ldmr_event_listener listener) noexcept;

// Calls the shutdown hook of an enabled renderer, then clears the flag and
// the name.
void zr_ldmr_shutdown() noexcept;

// Disables the renderer and empties the table.
void zr_ldmr_clear_hooks() noexcept;

// ---- Forwarders: 13 when the renderer is disabled or the slot is empty,
// otherwise the hook's result (arguments passed unchanged) ----

int32_t zr_ldmr_get_protocol_info(char *buffer, int32_t size) noexcept;
int32_t zr_ldmr_get_device_info(char *buffer, int32_t size) noexcept;
int32_t zr_ldmr_get_state(uint32_t *state, int64_t *time_position, int64_t *byte_position, int64_t *duration,
                          int64_t *total_size) noexcept;
int32_t zr_ldmr_get_icon_count(uint32_t *count) noexcept;
int32_t zr_ldmr_get_icon_info(uint32_t index, int32_t *width, int32_t *height, int32_t mime_size, char *mime,
                              int32_t url_size, char *url) noexcept;
int32_t zr_ldmr_get_icon(uint32_t index, uint32_t offset, void *buffer, uint32_t size, uint32_t *available) noexcept;
int32_t zr_ldmr_get_volume_percent(int32_t *volume) noexcept;
int32_t zr_ldmr_get_volume_db(int32_t *volume) noexcept;
int32_t zr_ldmr_set_volume_percent(uint32_t volume) noexcept;
int32_t zr_ldmr_set_volume_db(int32_t volume) noexcept;
int32_t zr_ldmr_get_volume_db_range(int32_t *minimum, int32_t *maximum) noexcept;
int32_t zr_ldmr_get_mute(int32_t *mute) noexcept;
int32_t zr_ldmr_set_mute(int32_t mute) noexcept;
int32_t zr_ldmr_set_playinfo(const char *url, const char *metadata) noexcept;
int32_t zr_ldmr_get_playinfo(char *url, int32_t url_size, char *metadata, int32_t metadata_size) noexcept;
int32_t zr_ldmr_set_next_playinfo(const char *url, const char *metadata) noexcept;
int32_t zr_ldmr_get_next_playinfo(char *url, int32_t url_size, char *metadata, int32_t metadata_size) noexcept;
int32_t zr_ldmr_set_property(const char *name, int32_t index, const char *value) noexcept;
int32_t zr_ldmr_get_property(const char *name, int32_t index, char *buffer, int32_t size) noexcept;
int32_t zr_ldmr_play() noexcept;
int32_t zr_ldmr_pause(int32_t resume) noexcept;
int32_t zr_ldmr_stop() noexcept;
int32_t zr_ldmr_skip_to_next() noexcept;
int32_t zr_ldmr_skip_to_prev() noexcept;
int32_t zr_ldmr_seek_bytes(int64_t offset) noexcept;
int32_t zr_ldmr_seek_time(int64_t milliseconds) noexcept;
int32_t zr_ldmr_ioctl(const char *command, int32_t answer_size, char *answer) noexcept;

// Seek capabilities: ZR_LDMR_SEEK_TIME when the seek-time hook is set, plus
// ZR_LDMR_SEEK_BYTES when the seek-bytes hook is; 2 for a null output, 13
// when disabled, else 0.
int32_t zr_ldmr_get_seek_capabilities(uint32_t *caps) noexcept;

// ---- Events from the application (any thread) ----
// Each hands the change to the listener as escaped LastChange entries; the
// first argument is the renderer's transport state code. The results carry
// no meaning.

int32_t zr_ldmr_event_state(uint32_t state) noexcept;
// A null or empty status reports nothing.
int32_t zr_ldmr_event_status(uint32_t state, const char *status) noexcept;
int32_t zr_ldmr_event_duration(uint32_t state, int64_t duration_ms) noexcept;
int32_t zr_ldmr_event_volume(uint32_t state, uint32_t volume, int32_t volume_db) noexcept;
// Any nonzero mute is reported as 1.
int32_t zr_ldmr_event_mute(uint32_t state, uint32_t mute) noexcept;
// The current track: its URL and its DIDL-Lite metadata (either may be
// null, then reported empty).
int32_t zr_ldmr_event_playinfo(uint32_t state, const char *url, const char *metadata) noexcept;

// A finished RendererUpdated element text, passed on unchanged.
int32_t zr_ldmr_event_update(uint32_t state, const char *text) noexcept;

// Seeks to percent (above 100 counts as 100) of the track: by time when
// the duration is known and time seek exists, else by bytes; 13 without
// any seek hook, else the state query's or the seek's code.
int32_t zr_ldmr_seek_percent(uint32_t percent) noexcept;

// Adds the enabled renderer to the API's renderer list under its device
// index, UDN and name.
void zr_ldmr_register() noexcept;

// ---- The local image renderer: the same life with 19 hooks ----

constexpr uint32_t ZR_LDMR_IMG_DEVICE_INDEX = 4097;
constexpr int32_t ZR_LDMR_IMG_HOOK_COUNT = 19;
#define ZR_LDMR_IMG_DEFAULT_NAME "Local Image Renderer"

struct zr_ldmr_img_hooks {
  zr_ldmr_text_hook get_protocol_info;         // 0
  zr_ldmr_text_hook get_device_info;           // 1
  zr_ldmr_state_hook get_state;                // 2
  zr_ldmr_icon_count_hook get_icon_count;      // 3
  zr_ldmr_icon_info_hook get_icon_info;        // 4
  zr_ldmr_icon_hook get_icon;                  // 5
  zr_ldmr_set_playinfo_hook set_play_info;     // 6
  zr_ldmr_get_playinfo_hook get_play_info;     // 7
  zr_ldmr_set_playinfo_hook set_next_play_info;  // 8
  zr_ldmr_get_playinfo_hook get_next_play_info;  // 9
  zr_ldmr_set_property_hook set_property;      // 10
  zr_ldmr_get_property_hook get_property;      // 11
  zr_ldmr_command_hook play;                   // 12
  zr_ldmr_set_int_hook pause;                  // 13
  zr_ldmr_command_hook stop;                   // 14
  zr_ldmr_command_hook skip_to_next;           // 15
  zr_ldmr_command_hook skip_to_prev;           // 16
  zr_ldmr_command_hook shutdown;               // 17
  zr_ldmr_ioctl_hook ioctl;                    // 18
};

int32_t zr_ldmr_img_set_name(const char *name) noexcept;
[[nodiscard]] char *zr_ldmr_img_get_name() noexcept;
int32_t zr_ldmr_img_set_hooks(zr_ldmr_text_hook get_protocol_info, zr_ldmr_text_hook get_device_info,
                              zr_ldmr_state_hook get_state, zr_ldmr_icon_count_hook get_icon_count,
                              zr_ldmr_icon_info_hook get_icon_info, zr_ldmr_icon_hook get_icon,
                              zr_ldmr_set_playinfo_hook set_play_info, zr_ldmr_get_playinfo_hook get_play_info,
                              zr_ldmr_set_playinfo_hook set_next_play_info,
                              zr_ldmr_get_playinfo_hook get_next_play_info, zr_ldmr_set_property_hook set_property,
                              zr_ldmr_get_property_hook get_property, zr_ldmr_command_hook play,
                              zr_ldmr_set_int_hook pause, zr_ldmr_command_hook stop,
                              zr_ldmr_command_hook skip_to_next, zr_ldmr_command_hook skip_to_prev,
                              zr_ldmr_command_hook shutdown, zr_ldmr_ioctl_hook ioctl) noexcept;
int32_t zr_ldmr_img_set_hook_table(const zr_ldmr_img_hooks *hooks) noexcept;
int32_t zr_ldmr_img_enable(int32_t enabled) noexcept;
int32_t zr_ldmr_img_is_enabled() noexcept;
void zr_ldmr_img_register() noexcept;
void zr_ldmr_img_shutdown() noexcept;
void zr_ldmr_img_clear_hooks() noexcept;

int32_t zr_ldmr_img_get_protocol_info(char *buffer, int32_t size) noexcept;
int32_t zr_ldmr_img_get_device_info(char *buffer, int32_t size) noexcept;
// The state hook with the time and byte positions and the duration absent.
int32_t zr_ldmr_img_get_state(uint32_t *state, int64_t *total_size) noexcept;
int32_t zr_ldmr_img_get_icon_count(uint32_t *count) noexcept;
int32_t zr_ldmr_img_get_icon_info(uint32_t index, int32_t *width, int32_t *height, int32_t mime_size, char *mime,
                                  int32_t url_size, char *url) noexcept;
int32_t zr_ldmr_img_get_icon(uint32_t index, uint32_t offset, void *buffer, uint32_t size,
                             uint32_t *available) noexcept;
int32_t zr_ldmr_img_set_playinfo(const char *url, const char *metadata) noexcept;
int32_t zr_ldmr_img_get_playinfo(char *url, int32_t url_size, char *metadata, int32_t metadata_size) noexcept;
int32_t zr_ldmr_img_set_next_playinfo(const char *url, const char *metadata) noexcept;
int32_t zr_ldmr_img_get_next_playinfo(char *url, int32_t url_size, char *metadata, int32_t metadata_size) noexcept;
int32_t zr_ldmr_img_set_property(const char *name, int32_t index, const char *value) noexcept;
int32_t zr_ldmr_img_get_property(const char *name, int32_t index, char *buffer, int32_t size) noexcept;
int32_t zr_ldmr_img_play() noexcept;
int32_t zr_ldmr_img_pause(int32_t resume) noexcept;
int32_t zr_ldmr_img_stop() noexcept;
int32_t zr_ldmr_img_skip_to_next() noexcept;
int32_t zr_ldmr_img_skip_to_prev() noexcept;
int32_t zr_ldmr_img_ioctl(const char *command, int32_t answer_size, char *answer) noexcept;

// The image renderer's events: they reach the API and the queue engine,
// never a listener.
int32_t zr_ldmr_img_event_state(uint32_t state) noexcept;
int32_t zr_ldmr_img_event_status(uint32_t state, const char *status) noexcept;
int32_t zr_ldmr_img_event_playinfo(uint32_t state, const char *url, const char *metadata) noexcept;
int32_t zr_ldmr_img_event_update(uint32_t state, const char *text) noexcept;

// ---- Identity ----

uint32_t zr_ldmr_get_device_index() noexcept;
uint32_t zr_ldmr_img_get_device_index() noexcept;
int32_t zr_is_av_ldmr(uint32_t index) noexcept;
int32_t zr_is_img_ldmr(uint32_t index) noexcept;

// ---- What the control-point engine reaches ----

// The six hooks each renderer publishes for the engine, taken from its
// table when it is enabled (or its table changes while enabled) and
// emptied when it is disabled or cleared. Shutdown leaves them.
struct zr_ldmr_cp_pointers {
  zr_ldmr_text_hook getProtocolInfo;
  zr_ldmr_state_hook getState;
  zr_ldmr_set_playinfo_hook setPlayInfo;
  zr_ldmr_set_playinfo_hook setNextPlayInfo;
  zr_ldmr_command_hook play;
  zr_ldmr_command_hook stop;
};

// A copy of the published hooks of 4096 or 4097 (all empty for another
// index).
zr_ldmr_cp_pointers zr_ldmr_get_cp_pointers(uint32_t index) noexcept;

// Empty the six published hooks of the AV (image) renderer.
void upnp_ldmr_clear_hooks() noexcept;
void upnp_ldmr_img_clear_hooks() noexcept;

// ---- The API the renderers report to ----

// How the renderers reach the control-point API: the library's start, the
// renderer list and the renderer notifications, and the queue engine. The
// program installs them at start (copied); a missing entry does nothing,
// and a missing conn_init counts as a running library.
struct zr_ldmr_api_hooks {
  // 1 when the library runs (started when needed), 0 when it cannot.
  int32_t (*conn_init)();
  int32_t (*add_renderer)(int32_t index, const char *UDN, const char *name);
  int32_t (*remove_renderer)(int32_t index);
  // A RendererUpdated text of a local renderer, with its transport state.
  int32_t (*renderer_updated)(int32_t index, uint32_t state, const char *text);
  // A change of the transport state, for the queue that plays on the
  // renderer; events of other variables (volume, track, status) do not
  // come here.
  int32_t (*queue_updated)(int32_t index, int32_t state);
};

void zr_ldmr_set_api_hooks(const zr_ldmr_api_hooks *hooks) noexcept;

// ---- Shared ----

// Frees *p with upnp_free_impl and clears it; nothing for a null p or *p.
void upnp_safe_free(void **p) noexcept;
