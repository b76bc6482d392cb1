// The console's sample local renderer.

#include "lcx_test_ldmr.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "np_message.h"
#include "upnp_client_util.h"
#include "upnp_date.h"
#include "upnp_mem.h"
#include "upnp_renderer_stream.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_xml.h"
#include "zr_ldmr.h"

namespace {

// Transport states the hooks report and move between.
constexpr int32_t k_stopped = 0;
constexpr int32_t k_playing = 1;
constexpr int32_t k_transitioning = 2;
constexpr int32_t k_paused = 3;
constexpr int32_t k_no_media = 6;

// Results of the hooks beyond the control point's codes.
constexpr int32_t k_bad_index = 1;
constexpr int32_t k_action_failed = 500;
constexpr int32_t k_not_in_this_state = 701;

constexpr char k_status_ok[] = "OK";

// Thread priority class of the clock thread.
constexpr int k_clock_priority = 5;

struct sink {
  const char *mime;
  const char *profile;
};

#define LPCM_SETS(type)                                                                              \
  {type ";rate=44100;channels=2", "LPCM"}, {type ";rate=48000;channels=2", "LPCM"},                  \
      {type ";rate=44100;channels=1", "LPCM"}, {type ";rate=48000;channels=1", "LPCM"}

const sink k_sinks[] = {
    {"audio/mpeg", "MP3"},
    {"audio/x-ms-wma", "WMABASE"},
    {"audio/x-ms-wma", "WMAFULL"},
    {"audio/x-ms-wma", "WMAPRO"},
    LPCM_SETS("audio/L16"),
    {"image/jpeg", "JPEG_TN"},
    {"image/jpeg", "JPEG_SM"},
    {"image/jpeg", "JPEG_MED"},
    {"image/jpeg", "JPEG_LRG"},
    {"video/mpeg", "MPEG_PS_PAL"},
    {"video/mpeg", "MPEG_PS_NTSC"},
    {"video/vnd.dlna.mpeg-tts", "MPEG_TS_SD_NA"},
    {"video/vnd.dlna.mpeg-tts", "MPEG_TS_HD_NA"},
    {"video/vnd.dlna.mpeg-tts", "MPEG_TS_HD_NA_T"},
    {"video/mpeg", "MPEG_TS_HD_NA_ISO"},
    {"video/vnd.dlna.mpeg-tts", "MPEG_TS_SD_EU"},
    {"video/vnd.dlna.mpeg-tts", "MPEG_TS_SD_EU_T"},
    {"video/mpeg", "MPEG_TS_SD_EU_ISO"},
    {"video/x-ms-wmv", "WMVHIGH_FULL"},
    {"video/x-ms-wmv", "WMVHIGH_PRO"},
    {"video/x-ms-wmv", "WMVMED_FULL"},
    {"video/x-ms-wmv", "WMVMED_BASE"},
    {"video/x-ms-wmv", "WMVMED_PRO"},
    LPCM_SETS("audio/wav"),
    LPCM_SETS("audio/x-wav"),
    {"image/png", "PNG_TN"},
    {"image/png", "PNG_SM"},
    {"image/png", "PNG_MED"},
    {"image/png", "PNG_LRG"},
};
static_assert(std::size(k_sinks) == LCX_LDMR_PROTOCOL_COUNT, "the sink list has 38 entries");

#undef LPCM_SETS

using clock_type = std::chrono::steady_clock;

// The module's state. Strings are upnp_malloc_impl copies owned here.
//
// The sample decodes nothing, so it keeps the track's clock itself: the
// milliseconds played before the current run plus the time since the run
// began. The clock thread ends a track whose duration the metadata gave
// when the clock reaches it, as a player does at the end of its stream;
// a track without a duration plays until it is stopped.
struct ldmr_state {
  std::mutex lock;
  std::condition_variable clock_changed;  // raised by every change the clock thread must see
  int32_t transport_state = k_no_media;
  int32_t volume = LCX_LDMR_VOLUME_INITIAL;
  int32_t mute = 0;
  char *url = nullptr;
  char *metadata = nullptr;
  int64_t duration = 0;  // milliseconds
  const char *status = k_status_ok;
  upnp_renderer_streaminfo *stream = nullptr;  // nothing in the console creates one
  int64_t played = 0;             // milliseconds of the track before the current run
  clock_type::time_point run_start;  // when the current run began (PLAYING only)
  bool clock_stop = false;        // asks the clock thread to end
  pthread_t clock_thread = 0;     // the clock thread, 0 when none
};

ldmr_state g_state;

// A debug line that names where it was printed.
__attribute__((format(printf, 3, 4))) void trace(int line, const char *function, const char *format, ...) {
  std::printf("[lcx_test_ldmr.cpp:%d %s] ", line, function);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
}
#define LDMR_TRACE(...) trace(__LINE__, __func__, __VA_ARGS__)

int32_t current_state() {
  std::lock_guard<std::mutex> guard(g_state.lock);
  return g_state.transport_state;
}

// The track's clock in milliseconds; the caller holds the lock.
int64_t position_locked() {
  int64_t position = g_state.played;
  if (g_state.transport_state == k_playing)
    position += std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - g_state.run_start).count();
  if (g_state.duration > 0 && position > g_state.duration) position = g_state.duration;
  return position;
}

// Moves the transport state under the lock and keeps the clock with it:
// a run begins on PLAYING, the time played is kept on PAUSED_PLAYBACK, and
// the track starts again from its beginning after STOPPED or with new
// media. False when the state is so already (nothing is reported then).
bool move_state_locked(int32_t state) {
  const int32_t before = g_state.transport_state;
  if (before == state) return false;
  if (before == k_playing) g_state.played = position_locked();
  if (state == k_playing) g_state.run_start = clock_type::now();
  if (state == k_stopped || state == k_no_media) g_state.played = 0;
  g_state.transport_state = state;
  g_state.clock_changed.notify_all();
  return true;
}

// Moves the transport state and reports it; nothing when it is already so.
// Returns whether it moved.
bool change_state(int32_t state) {
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (!move_state_locked(state)) return false;
  }
  zr_ldmr_event_state(static_cast<uint32_t>(state));
  return true;
}

// A fixed frame text ("main dmr event 1 stop") to the console's client.
void send_console_message(const char *text) {
  np_message *message = np_message_new_with_string(text);
  if (!message) return;
  np_send_message(message);
  np_message_print(message);
  np_message_free(message);
}

// Network texts go into a frame whose items are cut at "|" and which ends
// at "$$$", with nothing escaped: a title or URL holding these would move
// the client's items or end the frame early and let the rest pass as a
// frame of its own. A title keeps its words with "/" for "|" and no
// marker character doubled; a URL gets the percent forms, which mean the
// same to the server that answers it.
std::string frame_safe(const char *text, bool url) {
  std::string out;
  if (!text) return out;
  for (const char *p = text; *p; ++p) {
    const char c = *p;
    const bool doubled = (c == '^' || c == '$') && p > text && p[-1] == c;
    if (url && c == '|')
      out += "%7C";
    else if (url && c == '^')
      out += "%5E";
    else if (url && doubled)
      out += "%24";
    else if (c == '|')
      out += '/';
    else if (doubled)
      out += '_';
    else
      out += c;
  }
  return out;
}

}  // namespace

int64_t lcx_ldmr_metadata_duration(const char *metadata) noexcept {
  static const char k_name[] = "duration=";
  if (!metadata) return 0;
  for (const char *at = std::strstr(metadata, k_name); at; at = std::strstr(at + 1, k_name)) {
    if (at != metadata && !std::strchr(" \t\r\n", at[-1])) continue;
    const char *value = at + sizeof k_name - 1;
    if (*value == '"' || *value == '\'')
      value += 1;
    else if (std::strncmp(value, "&quot;", 6) == 0)
      value += 6;
    else if (std::strncmp(value, "&apos;", 6) == 0)
      value += 6;
    return upnp_convert_time_to_long(value);
  }
  return 0;
}

namespace {

// ---- The hooks, in slot order ----

int32_t ldmr_get_protocol_info(char *buffer, int32_t size) {
  return upnp_client_store_string(lcx_ldmr_protocol_info(), size < 0 ? 0 : static_cast<size_t>(size), buffer);
}

int32_t ldmr_get_device_info(char *buffer, int32_t size) {
  char *name = zr_ldmr_get_name();
  if (!name) return UPNP_CLIENT_OUT_OF_MEMORY;
  // The name comes from the environment and goes into the device
  // description as element text.
  char *escaped = upnp_xml_escape_cond(name, false);
  upnp_free_impl(name);
  if (!escaped) return UPNP_CLIENT_OUT_OF_MEMORY;
  char *info = upnp_string_format(
      "<friendlyName>%s</friendlyName><manufacturer>Halvenstone</manufacturer><modelName>ZavrelMedia LCX "
      "renderer</modelName><modelNumber>1.1</modelNumber><modelDescription>ZavrelMedia LCX "
      "renderer</modelDescription>",
      escaped);
  upnp_free_impl(escaped);
  if (!info) return UPNP_CLIENT_OUT_OF_MEMORY;
  const int32_t rc = upnp_client_store_string(info, size < 0 ? 0 : static_cast<size_t>(size), buffer);
  upnp_free_impl(info);
  return rc;
}

int32_t get_state(uint32_t *state, int64_t *time_position, int64_t *byte_position, int64_t *duration,
                  int64_t *total_size) {
  int64_t time = 0;
  int64_t bytes = 0;
  int64_t length = 0;
  int64_t track = 0;
  uint32_t current;
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    current = static_cast<uint32_t>(g_state.transport_state);
    // The duration the track's metadata gives holds in every state: a
    // control point reads it as the media's duration before Play and
    // after Stop too.
    track = g_state.duration;
    if (g_state.transport_state == k_playing && g_state.stream) {
      bytes = g_state.stream->position;
      length = g_state.stream->length;
      time = length > 0 ? bytes * track / length : 0;
    } else if (!g_state.stream && (g_state.transport_state == k_playing || g_state.transport_state == k_paused)) {
      time = position_locked();
    }
  }
  if (state) *state = current;
  if (time_position) *time_position = time;
  if (byte_position) *byte_position = bytes;
  if (duration) *duration = track;
  if (total_size) *total_size = length;
  // Asked every second while a track plays: no line of its own.
  return 0;
}

int32_t lcx_ldmr_get_icon_count(uint32_t *count) {
  if (!count) return UPNP_CLIENT_INVALID_PARAMETER;
  *count = LCX_LDMR_ICON_COUNT;
  return 0;
}

int32_t lcx_ldmr_get_icon_info(uint32_t index, int32_t *width, int32_t *height, int32_t mime_size, char *mime,
                               int32_t url_size, char *url) {
  if (index >= LCX_LDMR_ICON_COUNT) return k_bad_index;
  const lcx_ldmr_icon &icon = ldmrIcons[index];
  if (width) *width = icon.width;
  if (height) *height = icon.height;
  if (mime && mime_size > 0) (void)upnp_client_store_string(icon.mime_type, static_cast<size_t>(mime_size), mime);
  // No URL of its own: the library serves the bytes of the data hook.
  if (url && url_size > 0) url[0] = '\0';
  return 0;
}

// Without a buffer the answer is the bytes from offset to the end, so that
// a caller can size its buffer; with one it is the bytes copied, so that a
// caller reading in chunks advances by what it got.
int32_t lcx_ldmr_get_icon(uint32_t index, uint32_t offset, void *buffer, uint32_t size, uint32_t *available) {
  if (index >= LCX_LDMR_ICON_COUNT) return k_bad_index;
  const lcx_ldmr_icon &icon = ldmrIcons[index];
  const uint32_t total = static_cast<uint32_t>(icon.size);
  uint32_t length = 0;
  int32_t rc = UPNP_CLIENT_INVALID_PARAMETER;
  if (offset < total && !buffer) {
    length = total - offset;
    rc = 0;
  } else if (offset < total && size > 0) {
    length = total - offset < size ? total - offset : size;
    std::memcpy(buffer, icon.data + offset, length);
    rc = 0;
  }
  if (available) *available = length;
  return rc;
}

// Percent and 1/256 dB of a raw volume, rounded to the nearest step so
// that a value set reads back as it was set.
int32_t percent_of(int32_t raw) { return (raw * 100 + LCX_LDMR_VOLUME_MAX / 2) / LCX_LDMR_VOLUME_MAX; }

int32_t db_of(int32_t raw) {
  return LCX_LDMR_VOLUME_DB_MIN + (raw * -LCX_LDMR_VOLUME_DB_MIN + LCX_LDMR_VOLUME_MAX / 2) / LCX_LDMR_VOLUME_MAX;
}

int32_t ldmr_get_volume_percent(int32_t *out) {
  if (!out) return UPNP_CLIENT_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_state.lock);
  *out = percent_of(g_state.volume);
  return 0;
}

int32_t ldmr_get_volume_db(int32_t *out) {
  if (!out) return UPNP_CLIENT_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_state.lock);
  *out = db_of(g_state.volume);
  return 0;
}

// Stores a raw volume and reports it with its percent and dB.
int32_t set_volume(int32_t volume) {
  int32_t state;
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    g_state.volume = volume;
    state = g_state.transport_state;
  }
  zr_ldmr_event_volume(static_cast<uint32_t>(state), static_cast<uint32_t>(percent_of(volume)), db_of(volume));
  return 0;
}

int32_t ldmr_set_volume_percent(uint32_t percent) {
  if (percent > 100) percent = 100;
  return set_volume(static_cast<int32_t>((percent * LCX_LDMR_VOLUME_MAX + 50) / 100));
}

// The dB scale runs linearly from the range's minimum (silence) to 0 dB
// (the raw maximum); values outside it are held to it.
int32_t ldmr_set_volume_db(int32_t value) {
  if (value < LCX_LDMR_VOLUME_DB_MIN) value = LCX_LDMR_VOLUME_DB_MIN;
  if (value > 0) value = 0;
  const int32_t above = value - LCX_LDMR_VOLUME_DB_MIN;
  return set_volume((above * LCX_LDMR_VOLUME_MAX - LCX_LDMR_VOLUME_DB_MIN / 2) / -LCX_LDMR_VOLUME_DB_MIN);
}

int32_t ldmr_get_volume_db_range(int32_t *minimum, int32_t *maximum) {
  if (!minimum || !maximum) return UPNP_CLIENT_INVALID_PARAMETER;
  *minimum = LCX_LDMR_VOLUME_DB_MIN;
  *maximum = 0;
  return 0;
}

int32_t ldmr_get_mute(int32_t *out) {
  if (!out) return UPNP_CLIENT_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_state.lock);
  *out = g_state.mute;
  return 0;
}

int32_t ldmr_set_mute(int32_t value) {
  int32_t state;
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (g_state.mute == value) return 0;
    g_state.mute = value;
    state = g_state.transport_state;
  }
  zr_ldmr_event_mute(static_cast<uint32_t>(state), static_cast<uint32_t>(value));
  return 0;
}

// New media: a URL stops what plays (the client is told) and leaves the
// renderer STOPPED with the track loaded, as a control point expects after
// SetAVTransportURI; an empty URL unloads it. Metadata alone replaces the
// description of the loaded track.
int32_t ldmr_set_playinfo(const char *url, const char *metadata) {
  char *url_copy = url ? upnp_strdup_impl(url) : nullptr;
  char *metadata_copy = metadata ? upnp_strdup_impl(metadata) : nullptr;
  if ((url && !url_copy) || (metadata && !metadata_copy)) {
    upnp_safe_free(reinterpret_cast<void **>(&url_copy));
    upnp_safe_free(reinterpret_cast<void **>(&metadata_copy));
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  if (url) std::printf("URL: \n %s \n", url);
  if (metadata) std::printf("METADATA: \n %s \n", metadata);
  int32_t state;
  bool status_changed = false;
  bool stopped_playing = false;
  bool state_changed = false;
  bool duration_changed = false;
  int64_t duration = 0;
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (url_copy) {
      const int32_t before = g_state.transport_state;
      stopped_playing = before == k_playing || before == k_paused || before == k_transitioning;
      state_changed = move_state_locked(*url_copy ? k_stopped : k_no_media);
      // The clock starts again for the new track also when it was stopped.
      g_state.played = 0;
      upnp_safe_free(reinterpret_cast<void **>(&g_state.url));
      g_state.url = url_copy;
    }
    if (metadata_copy) {
      upnp_safe_free(reinterpret_cast<void **>(&g_state.metadata));
      g_state.metadata = metadata_copy;
      duration = lcx_ldmr_metadata_duration(metadata_copy);
      duration_changed = duration != g_state.duration;
      g_state.duration = duration;
      g_state.clock_changed.notify_all();
    }
    state = g_state.transport_state;
    if (std::strcmp(g_state.status, k_status_ok) != 0) {
      g_state.status = k_status_ok;
      status_changed = true;
    }
  }
  if (stopped_playing) send_console_message("main dmr event 1 stop");
  zr_ldmr_event_playinfo(static_cast<uint32_t>(state), url, metadata);
  if (duration_changed) zr_ldmr_event_duration(static_cast<uint32_t>(state), duration);
  if (state_changed) zr_ldmr_event_state(static_cast<uint32_t>(state));
  if (status_changed) zr_ldmr_event_status(static_cast<uint32_t>(state), k_status_ok);
  return 0;
}

int32_t ldmr_get_playinfo(char *url, int32_t url_size, char *metadata, int32_t metadata_size) {
  const bool want_url = url && url_size > 0;
  const bool want_metadata = metadata && metadata_size > 0;
  if (!want_url && !want_metadata) return UPNP_CLIENT_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_state.lock);
  // The published renderer asks for one of the two at a time.
  if (want_url) {
    const int32_t rc = upnp_client_store_string(g_state.url ? g_state.url : "", static_cast<size_t>(url_size), url);
    if (rc != 0) return rc;
  }
  if (!want_metadata) return 0;
  return upnp_client_store_string(g_state.metadata ? g_state.metadata : "", static_cast<size_t>(metadata_size),
                                  metadata);
}

int32_t ldmr_set_next_playinfo(const char *url, const char *metadata) {
  if (!url && !metadata) return UPNP_CLIENT_INVALID_PARAMETER;
  std::printf("\n LOCAL DMR SET NEXT TRACK PLAYINFO \n%s\n%s", url ? url : "", metadata ? metadata : "");
  return UPNP_CLIENT_NOT_IMPLEMENTED;
}

int32_t ldmr_get_next_playinfo(char *url, int32_t url_size, char *metadata, int32_t metadata_size) {
  // Asked every second while a track plays: no line of its own.
  if ((!url || url_size <= 0) && (!metadata || metadata_size <= 0)) return UPNP_CLIENT_INVALID_PARAMETER;
  return UPNP_CLIENT_NOT_IMPLEMENTED;
}

int32_t ldmr_set_property(const char *name, int32_t, const char *) {
  return name ? UPNP_CLIENT_NOT_FOUND : UPNP_CLIENT_INVALID_PARAMETER;
}

int32_t ldmr_get_property(const char *name, int32_t index, char *buffer, int32_t size) {
  if (!name) return UPNP_CLIENT_INVALID_PARAMETER;
  if (std::strcmp(name, ZR_LDMR_PROP_STATUS) != 0 || index != 0) return UPNP_CLIENT_NOT_FOUND;
  std::lock_guard<std::mutex> guard(g_state.lock);
  return upnp_client_store_string(g_state.status, size < 0 ? 0 : static_cast<size_t>(size), buffer);
}

void trace_url(int line, const char *function) {
  std::string url;
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    url = g_state.url ? g_state.url : "(none)";
  }
  trace(line, function, "URL %s", url.c_str());
}

int32_t ldmr_pause(int32_t resume);

// The kind the client renders, from the item's class.
const char *kind_of(const char *upnp_class) {
  if (!upnp_class) return "none";
  if (std::strstr(upnp_class, "imageItem")) return "image";
  if (std::strstr(upnp_class, "videoItem")) return "video";
  if (std::strstr(upnp_class, "audioItem")) return "music";
  return "none";
}

// Play starts the loaded track from the clock's position (its beginning
// after a stop) and tells the client what to render; a paused track
// resumes; a playing one plays on. Without media there is nothing to play.
int32_t ldmr_play() {
  trace_url(__LINE__, __func__);
  const int32_t state = current_state();
  if (state == k_paused) return ldmr_pause(1);
  if (state == k_playing) return 0;
  std::string metadata;
  std::string url;
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (g_state.metadata) metadata = g_state.metadata;
    if (g_state.url) url = g_state.url;
  }
  if (url.empty()) return k_not_in_this_state;
  upnp_xml_node *tree = metadata.empty() ? nullptr : upnp_xml_parse(metadata.c_str());
  const char *title = tree ? upnp_xml_find_tag_value(tree, "dc:title") : nullptr;
  const char *upnp_class = tree ? upnp_xml_find_tag_value(tree, "upnp:class") : nullptr;
  LDMR_TRACE("--------");
  LDMR_TRACE("title %s", title ? title : "(none)");
  LDMR_TRACE("class %s", upnp_class ? upnp_class : "(none)");
  LDMR_TRACE("--------");
  np_message *message = np_message_new();
  if (message && np_message_set_owner(message, "main") && np_message_set_command(message, "dmr") &&
      np_message_set_option(message, "event") && np_message_append_data(message, "play") &&
      np_message_append_data(message, kind_of(upnp_class)) &&
      np_message_append_data(message, frame_safe(title, false).c_str()) &&
      np_message_append_data(message, frame_safe(url.c_str(), true).c_str()) && np_message_make_string(message))
    np_send_message(message);
  np_message_free(message);
  upnp_xml_release(tree);
  change_state(k_playing);
  return 0;
}

int32_t pause_answer(int32_t rc) {
  std::printf("\n LOCAL DMR PAUSED \n");
  return rc;
}

// Pause and resume. A stream of the receiver is paused and resumed itself;
// without one the client, which renders, is told, and the clock stops and
// runs on with it.
int32_t ldmr_pause(int32_t resume) {
  trace_url(__LINE__, __func__);
  int32_t state;
  upnp_renderer_streaminfo *stream;
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    state = g_state.transport_state;
    stream = g_state.stream;
  }
  if (state == k_playing || state == k_transitioning) {
    if (resume) return pause_answer(0);
    if (stream && stream->state >= UPNP_STREAM_STATE_RESTARTED) return pause_answer(k_not_in_this_state);
    if (stream && upnp_renderer_pause_stream(stream) != 200) return pause_answer(k_action_failed);
    send_console_message("main dmr event 1 pause");
    change_state(k_paused);
    return pause_answer(0);
  }
  if (state == k_paused) {
    if (!resume) return pause_answer(0);
    if (stream && upnp_renderer_resume_stream(stream) != 200) return pause_answer(k_action_failed);
    send_console_message("main dmr event 1 resume");
    change_state(k_playing);
    return pause_answer(0);
  }
  return pause_answer(k_not_in_this_state);
}

// Stop ends what plays or is paused and tells the client once; a renderer
// that is stopped or holds no media has nothing to stop.
int32_t ldmr_stop() {
  std::printf("\n LOCAL DMR STOPPED \n");
  LDMR_TRACE("==== stop ====");
  upnp_renderer_streaminfo *stream;
  bool stopping;
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    stream = g_state.stream;
    stopping = g_state.transport_state == k_playing || g_state.transport_state == k_paused ||
               g_state.transport_state == k_transitioning;
    if (stopping) move_state_locked(k_stopped);
  }
  if (stream) upnp_renderer_stop_stream(stream);
  if (!stopping) return 0;
  send_console_message("main dmr event 1 stop");
  zr_ldmr_event_state(static_cast<uint32_t>(k_stopped));
  return 0;
}

int32_t ldmr_next() {
  std::printf("\n LOCAL DMR SKIP TO NEXT TRACK \n");
  return UPNP_CLIENT_NOT_IMPLEMENTED;
}

int32_t ldmr_previous() {
  std::printf("\n LOCAL DMR SKIP TO PREVIOUS TRACK \n");
  return UPNP_CLIENT_NOT_IMPLEMENTED;
}

// Ends the clock thread and waits for it (unless the caller is that thread,
// which a report that reaches back here could make it).
void stop_clock() {
  pthread_t thread;
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    thread = g_state.clock_thread;
    g_state.clock_thread = 0;
    g_state.clock_stop = true;
    g_state.clock_changed.notify_all();
  }
  if (!thread) return;
  if (pthread_equal(thread, pthread_self()))
    pthread_detach(thread);
  else
    pthread_join(thread, nullptr);
}

int32_t ldmr_shutdown() {
  stop_clock();
  upnp_renderer_streaminfo *stream;
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    upnp_safe_free(reinterpret_cast<void **>(&g_state.url));
    upnp_safe_free(reinterpret_cast<void **>(&g_state.metadata));
    stream = g_state.stream;
    g_state.stream = nullptr;
  }
  upnp_renderer_free_streaminfo(stream);
  return 0;
}

// The clock thread: waits for the end of a playing track whose duration is
// known, bounded by that duration and woken by every change, and then ends
// the track as a player does: STOPPED, reported, and the client told.
void *clock_thread(void *) {
  upnp_init_thread("LCX_SAMPLE_RENDERER_CLOCK");
  std::unique_lock<std::mutex> guard(g_state.lock);
  while (!g_state.clock_stop) {
    if (g_state.transport_state != k_playing || g_state.duration <= 0 || g_state.stream) {
      g_state.clock_changed.wait(guard);
      continue;
    }
    const int64_t left = g_state.duration - position_locked();
    if (left > 0) {
      g_state.clock_changed.wait_for(guard, std::chrono::milliseconds(left));
      continue;
    }
    move_state_locked(k_stopped);
    guard.unlock();
    LDMR_TRACE("end of track");
    send_console_message("main dmr event 1 stop");
    zr_ldmr_event_state(static_cast<uint32_t>(k_stopped));
    guard.lock();
  }
  return nullptr;
}

}  // namespace

const char *lcx_ldmr_protocol_info() noexcept {
  // Built once; the function-local static is initialised thread-safely.
  static const std::string text = [] {
    std::string joined;
    for (const sink &s : k_sinks) {
      if (!joined.empty()) joined += ',';
      joined += std::string("http-get:*:") + s.mime + ":DLNA.ORG_PN=" + s.profile;
    }
    return joined;
  }();
  return text.c_str();
}

int32_t lcx_ldmr_init(const char *name) noexcept {
  const int32_t rc = zr_ldmr_set_name(name);
  if (rc != 0) return rc;
  // No seek hooks: the sample fetches no stream it could seek in, and the
  // published renderer advertises the seek modes of the hooks it has.
  zr_ldmr_set_hooks(ldmr_get_protocol_info, ldmr_get_device_info, get_state, lcx_ldmr_get_icon_count,
                    lcx_ldmr_get_icon_info, lcx_ldmr_get_icon, ldmr_get_volume_percent, ldmr_get_volume_db,
                    ldmr_set_volume_percent, ldmr_set_volume_db, ldmr_get_volume_db_range, ldmr_get_mute,
                    ldmr_set_mute, ldmr_set_playinfo, ldmr_get_playinfo, ldmr_set_next_playinfo,
                    ldmr_get_next_playinfo, ldmr_set_property, ldmr_get_property, ldmr_play, ldmr_pause, ldmr_stop,
                    ldmr_next, ldmr_previous, nullptr, nullptr, ldmr_shutdown, nullptr);
  (void)ldmr_shutdown();
  {
    std::lock_guard<std::mutex> guard(g_state.lock);
    g_state.transport_state = k_no_media;
    g_state.volume = LCX_LDMR_VOLUME_INITIAL;
    g_state.mute = 0;
    g_state.duration = 0;
    g_state.played = 0;
    g_state.status = k_status_ok;
    g_state.clock_stop = false;
    g_state.clock_thread = upnp_start_joinable_thread(clock_thread, nullptr, k_clock_priority);
  }
  return zr_ldmr_enable(1);
}

sighandler_t install_signal_handler(int signal, sighandler_t handler) noexcept {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // An alarm should end a blocking call; other signals let it go on.
  action.sa_flags = signal == SIGALRM ? 0 : SA_RESTART;
  if (sigaction(signal, &action, &previous) != 0) return SIG_ERR;
  return previous.sa_handler;
}
