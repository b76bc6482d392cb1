// The published renderer's backend over the local AV renderer's forwarders.

#include "upnp_renderer_backend.h"

#include <cinttypes>
#include <cstring>
#include <mutex>

#include "upnp_client_util.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zr_ldmr.h"

namespace {

// The supported protocols text: made by renderer_init and freed by
// renderer_release, which run before the device starts and after it
// stopped. In between a refresh may write new contents into the same
// buffer; the text lock guards its contents (never the hook's call), and
// the device's handlers read it through a copy taken under that lock.
char *g_protocols = nullptr;
// This lock and g_uri_lock are not held at the same time in any function here, so there is no
// locking order to keep.
std::mutex g_protocols_lock;

// The URIs kept between the two steps of setting a track (the URI, then
// the metadata that goes to the renderer together with it).
std::mutex g_uri_lock;
// Both arrays begin zeroed, so they hold empty texts until a URI is set. The size includes the
// terminator: the longest URI kept has RENDERER_URI_SIZE - 1 characters.
char g_current_uri[RENDERER_URI_SIZE];
char g_next_uri[RENDERER_URI_SIZE];

// For log arguments that may be null, because formatting a null pointer with %s is undefined.
const char *or_null(const char *text) { return text ? text : "<null>"; }

// Reads one text of the renderer into a new buffer of size bytes through
// read (which fills it and answers a code); null when that fails.
template <typename Read>
char *read_text(size_t size, Read read, int32_t *code) {
  // Zeroed memory makes the buffer an empty text if the hook answers OK without writing into it.
  char *buffer = static_cast<char *>(upnp_calloc_impl(1, size));
  if (!buffer) {
    *code = UPNP_CLIENT_OUT_OF_MEMORY;
    return nullptr;
  }
  *code = read(buffer, static_cast<int32_t>(size));
  // Whatever the hook wrote before it failed is dropped with the buffer. The code stays with the
  // caller, which names it in its log line.
  if (*code != UPNP_CLIENT_OK) {
    if (buffer) upnp_free_impl(buffer);
    return nullptr;
  }
  // Ends the text inside the buffer even if the hook filled it to the last byte; in that case the
  // last character is lost.
  buffer[size - 1] = '\0';
  return buffer;
}

// The four URI and metadata readings share this path: next chooses the hook, metadata chooses
// which of its two outputs is read, and name serves the log. The text is new and belongs to the
// caller.
char *play_info(bool next, bool metadata, const char *name) {
  int32_t code = 0;
  char *text = read_text(
      metadata ? RENDERER_METADATA_SIZE : RENDERER_URI_SIZE,
      [&](char *buffer, int32_t size) {
        // The hook has a pointer and a size for each output, and the unwanted one is passed as
        // null with size 0. For the next URI the call becomes zr_ldmr_get_next_playinfo(buffer,
        // RENDERER_URI_SIZE, nullptr, 0).
        char *url = metadata ? nullptr : buffer;
        char *data = metadata ? buffer : nullptr;
        int32_t url_size = metadata ? 0 : size;
        int32_t data_size = metadata ? size : 0;
        return next ? zr_ldmr_get_next_playinfo(url, url_size, data, data_size)
                    : zr_ldmr_get_playinfo(url, url_size, data, data_size);
      },
      &code);
  if (text)
    upnp_log_info_impl(LOG_HTTP, "%s %s", name, text);
  else
    upnp_log_problem_impl(LOG_HTTP, "%s - %s failed (%d)", name,
                          next ? "zr_ldmr_get_next_playinfo" : "zr_ldmr_get_playinfo", static_cast<int>(code));
  return text;
}

// The state output of the local renderer; false when it cannot be read.
bool read_state(uint32_t *state, int32_t *code) {
  *state = 0;
  *code = zr_ldmr_get_state(state, nullptr, nullptr, nullptr, nullptr);
  return *code == UPNP_CLIENT_OK;
}

// One 64-bit output of the state hook, cut to 32 bits as the services
// write it; 0 when it cannot be read.
int32_t state_value(bool position, const char *name) {
  int64_t value = 0;
  // The hook has five outputs and takes null for those not wanted: the position is the second, the
  // duration the fourth.
  int32_t code = position ? zr_ldmr_get_state(nullptr, &value, nullptr, nullptr, nullptr)
                          : zr_ldmr_get_state(nullptr, nullptr, nullptr, &value, nullptr);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "%s - zr_ldmr_get_state failed (%d)", name, static_cast<int>(code));
    return 0;
  }
  upnp_log_info_impl(LOG_HTTP, "%s = %" PRId64, name, value);
  // Values up to 2147483647 pass unchanged, which is a little under 25 days in milliseconds. For a
  // larger one the cast keeps the low 32 bits; if that gives a negative number, the AVTransport
  // handlers write it as zero time.
  return static_cast<int32_t>(value);
}

// The fault a hook's failure gives: an action error of the services
// (701 for a transition the renderer cannot make, 710 for a seek it does
// not take, ...) says more than any other, and is passed on; the library's
// own result codes are internal errors to a control point.
int32_t fault_of(int32_t code) {
  // The range includes UPNP_ERROR_BAD_REQUEST and excludes UPNP_ERROR_ACCESS_DENIED. A code inside
  // it reaches the control point unchanged, since the AVTransport handlers send what the backend
  // returns as the fault.
  return code >= UPNP_ERROR_BAD_REQUEST && code < UPNP_ERROR_ACCESS_DENIED ? code : UPNP_ERROR_INTERNAL;
}

// Runs a hook that takes no arguments and translates its result into the backend's convention, 0
// for success and a fault code otherwise. The two texts differ because one is logged on success
// and the other with the code on failure.
int32_t command(int32_t (*forwarder)(), const char *name, const char *failure) {
  int32_t code = forwarder();
  if (code != UPNP_CLIENT_OK) {
    upnp_log_problem_impl(LOG_HTTP, "%s (%d)", failure, static_cast<int>(code));
    return fault_of(code);
  }
  upnp_log_info_impl(LOG_HTTP, "%s", name);
  return 0;
}

}  // namespace

// ---- Set-up ----

void renderer_init() noexcept {
  // A second call without a release in between keeps the first buffer, which would otherwise leak.
  if (g_protocols) return;
  char *buffer = static_cast<char *>(upnp_calloc_impl(1, RENDERER_PROTOCOLS_SIZE));
  // Without memory g_protocols stays null. The rest of the backend copes with that: a copy is an
  // empty text, and a refresh reports no change.
  if (!buffer) {
    upnp_log_err_impl(LOG_HTTP, "LCX renderer_init - out of memory");
    return;
  }
  // A failing hook does not end the set-up. The buffer is still put in place as an empty text, so
  // a later refresh can fill it.
  int32_t code = zr_ldmr_get_protocol_info(buffer, static_cast<int32_t>(RENDERER_PROTOCOLS_SIZE));
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "LCX renderer_init - zr_ldmr_get_protocol_info failed (%d)", static_cast<int>(code));
    // A hook that failed may have left anything; the device reads a text.
    buffer[0] = '\0';
  }
  buffer[RENDERER_PROTOCOLS_SIZE - 1] = '\0';
  // Assigned last, when the contents are complete and terminated.
  g_protocols = buffer;
}

void renderer_release() noexcept {
  (void)renderer_stop();
  if (g_protocols) upnp_free_impl(g_protocols);
  // Null lets a later renderer_init make a new text and leaves a second release with nothing to
  // free.
  g_protocols = nullptr;
  // An empty text needs just its first character cleared. It keeps a URI of this run from being
  // handed to the renderer in the next one.
  std::lock_guard<std::mutex> guard(g_uri_lock);
  g_current_uri[0] = '\0';
  g_next_uri[0] = '\0';
}

// Gives the live buffer and not a copy: a refresh may rewrite its contents, and renderer_release
// ends its life. It is null before the first successful renderer_init.
const char *renderer_get_supported_mime_types() noexcept { return g_protocols; }

char *renderer_copy_supported_mime_types() noexcept {
  // The return value is made before the guard is destroyed, so the whole copy happens under the
  // lock. The caller owns the result.
  std::lock_guard<std::mutex> guard(g_protocols_lock);
  return upnp_strdup_impl(g_protocols ? g_protocols : "");
}

int32_t renderer_refresh_supported_mime_types() noexcept {
  // With no text in place there is nothing to compare, and the answer "unchanged" keeps
  // eventCallback from sending an event.
  if (!g_protocols) return 0;
  // The new list goes into a buffer of its own, so the old one stays available for the comparison
  // and readers do not meet a half-filled text while the hook runs.
  char *fresh = static_cast<char *>(upnp_calloc_impl(1, RENDERER_PROTOCOLS_SIZE));
  if (!fresh) {
    upnp_log_err_impl(LOG_HTTP, "LCX renderer refresh - out of memory");
    return 0;
  }
  // The hook runs without the lock; a failing one leaves the text as it was.
  int32_t code = zr_ldmr_get_protocol_info(fresh, static_cast<int32_t>(RENDERER_PROTOCOLS_SIZE));
  int32_t changed = 0;
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "LCX renderer refresh - zr_ldmr_get_protocol_info failed (%d)", static_cast<int>(code));
  } else {
    fresh[RENDERER_PROTOCOLS_SIZE - 1] = '\0';
    std::lock_guard<std::mutex> guard(g_protocols_lock);
    // Just a real difference gives 1, and that result decides whether the ConnectionManager's
    // subscribers are told. A report without a new list therefore causes no event.
    if (g_protocols && strcmp(g_protocols, fresh) != 0) {
      // The contents are replaced and the buffer stays, so a pointer given out by
      // renderer_get_supported_mime_types remains valid. Both buffers have the same size, so the
      // whole of it can be copied.
      memcpy(g_protocols, fresh, RENDERER_PROTOCOLS_SIZE);
      changed = 1;
    }
  }
  upnp_free_impl(fresh);
  return changed;
}

// ---- Transport ----

int32_t renderer_set_AVTransportURI(const char *uri) noexcept {
  uint32_t state = 0;
  int32_t code = 0;
  // No state refuses the URI; the reading serves the log and shows that the renderer answers. If
  // it does not, nothing is stored.
  if (!read_state(&state, &code)) {
    upnp_log_problem_impl(LOG_HTTP, "renderer_set_AVTransportURI - zr_ldmr_get_state failed (%d)",
                          static_cast<int>(code));
    return UPNP_ERROR_INTERNAL;
  }
  // A control point changes the track of a playing renderer by setting a
  // new URI (its own next track, or another control point's): the
  // renderer takes it in every state and stops what plays for it.
  upnp_log_info_impl(LOG_HTTP, "renderer_set_AVTransportURI in state %d", static_cast<int>(state));
  // A URI that does not fit would reach the renderer cut: refused whole,
  // and the kept URI stays as it was.
  if (!uri || strlen(uri) >= RENDERER_URI_SIZE) return UPNP_ERROR_INTERNAL;
  {
    // The URI is just kept here. The renderer hears of it when renderer_set_AVTransportURIMetaData
    // follows, so a caller has to make both calls in this order. The store's result is not needed,
    // because the length was tested above.
    std::lock_guard<std::mutex> guard(g_uri_lock);
    (void)upnp_client_store_string(uri, sizeof g_current_uri, g_current_uri);
  }
  upnp_log_info_impl(LOG_HTTP, "renderer_set_AVTransportURI %s", uri);
  return 0;
}

int32_t renderer_set_AVTransportURIMetaData(const char *metadata) noexcept {
  char uri[RENDERER_URI_SIZE];
  {
    std::lock_guard<std::mutex> guard(g_uri_lock);
    // The lock covers the copy alone and is free again before the hook is called, so a slow
    // renderer does not block other requests that set a URI.
    memcpy(uri, g_current_uri, sizeof uri);
  }
  int32_t code = zr_ldmr_set_playinfo(uri, metadata);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_problem_impl(LOG_HTTP, "renderer_set_AVTransportURIMetaData - zr_ldmr_set_playinfo(NULL,%s) failed (%d)",
                          or_null(metadata), static_cast<int>(code));
    // The hook's code goes to the log and is not passed through fault_of: a control point sees an
    // internal error whatever the reason was.
    return UPNP_ERROR_INTERNAL;
  }
  upnp_log_info_impl(LOG_HTTP, "renderer_set_AVTransportURIMetaData %s", or_null(metadata));
  return 0;
}

// There is no separate current track to set: renderer_get_CurrentTrackURI reads the transport URI.
// The 0 lets the chain in SetAVTransportURI go on to the metadata.
int32_t renderer_set_CurrentTrackURI(const char *) noexcept { return 0; }

int32_t renderer_set_CurrentTrackMetaData(const char *) noexcept { return 0; }

int32_t renderer_set_NextAVTransportURI(const char *uri) noexcept {
  // This is the code a null URI is logged with. The three failures, null, too long and not stored,
  // leave through the same test below.
  int32_t code = UPNP_CLIENT_NOT_FOUND;
  if (uri) {
    // A URI of exactly RENDERER_URI_SIZE characters is too long, since the terminator needs a
    // place as well. The test comes before the store, so the kept URI survives a refusal.
    if (strlen(uri) >= RENDERER_URI_SIZE) {
      code = UPNP_CLIENT_BUFFER_TOO_SMALL;
    } else {
      std::lock_guard<std::mutex> guard(g_uri_lock);
      code = upnp_client_store_string(uri, sizeof g_next_uri, g_next_uri);
    }
  }
  if (code != UPNP_CLIENT_OK) {
    upnp_log_problem_impl(LOG_HTTP, "renderer_set_NextAVTransportURI - upnp_client_store_string(%s) failed (%d)",
                          or_null(uri), static_cast<int>(code));
    return UPNP_ERROR_INTERNAL;
  }
  // The pointer can be logged directly, because a null URI has left through the failure branch.
  upnp_log_info_impl(LOG_HTTP, "renderer_set_NextAVTransportURI %s", uri);
  return 0;
}

int32_t renderer_set_NextAVTransportURIMetaData(const char *metadata) noexcept {
  char uri[RENDERER_URI_SIZE];
  {
    std::lock_guard<std::mutex> guard(g_uri_lock);
    // The same hand-over as for the current track: copied under the lock, passed to the hook
    // without it.
    memcpy(uri, g_next_uri, sizeof uri);
  }
  int32_t code = zr_ldmr_set_next_playinfo(uri, metadata);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_problem_impl(LOG_HTTP,
                          "renderer_set_NextAVTransportURIMetaData - zr_ldmr_set_next_playinfo(NULL,%s) failed (%d)",
                          or_null(metadata), static_cast<int>(code));
    return UPNP_ERROR_INTERNAL;
  }
  upnp_log_info_impl(LOG_HTTP, "renderer_set_NextAVTransportURIMetaData %s", or_null(metadata));
  return 0;
}

// Called for the Stop action and once more by renderer_release, which ignores the result because
// the backend is taken down either way.
int32_t renderer_stop() noexcept { return command(zr_ldmr_stop, "renderer_stop", "renderer_stop - zr_ldmr_stop failed"); }

int32_t renderer_play() noexcept { return command(zr_ldmr_play, "zr_ldmr_play", "renderer_play - zr_ldmr_play failed"); }

int32_t renderer_pause() noexcept {
  upnp_log_info_impl(LOG_HTTP, "renderer_pause");
  uint32_t state = 0;
  int32_t code = 0;
  // The state decides whether the hook is called at all: in a state other than 1, 2 or 3 the pause
  // is refused without asking the renderer.
  if (!read_state(&state, &code)) {
    upnp_log_problem_impl(LOG_HTTP, "renderer_pause - zr_ldmr_get_state failed (%d)", static_cast<int>(code));
    return UPNP_ERROR_INTERNAL;
  }
  // Pause is no toggle: a paused renderer stays paused, as other renderers
  // keep it, and only Play resumes it.
  if (state != 1 && state != 2 && state != 3) return RENDERER_ERROR_TRANSITION_NOT_AVAILABLE;
  code = zr_ldmr_pause(0);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "zr_ldmr_pause(0) failed (%d)", static_cast<int>(code));
    // A pause the hook refuses is reported as an unavailable transition whatever its code was,
    // whereas stop and play pass the services' own errors on.
    return RENDERER_ERROR_TRANSITION_NOT_AVAILABLE;
  }
  return 0;
}

int32_t renderer_seek(char mode, int64_t target) noexcept {
  // Target 0 is valid. A negative one is refused before the renderer is asked for its
  // capabilities.
  if (target < 0) {
    upnp_log_err_impl(LOG_HTTP, "renderer_seek - Negative offsets (%" PRId64 ") not supported", target);
    return UPNP_ERROR_ILLEGAL_SEEK_TARGET;
  }
  uint32_t caps = 0;
  // Asked again for each seek and not kept, so a change in what the renderer can do takes effect
  // at once.
  int32_t code = zr_ldmr_get_seek_capabilities(&caps);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "renderer_seek - zr_ldmr_get_seek_capabilities failed (%d)", static_cast<int>(code));
    return UPNP_ERROR_INTERNAL;
  }
  // A row ties the mode letter to its capability bit, its hook and its two log texts. To add a
  // kind, add a row here and a rule to k_seek_rules in the AVTransport actions.
  struct seek_kind {
    char mode;
    uint32_t capability;
    int32_t (*seek)(int64_t);
    const char *missing;
    const char *failed;
  };
  static const seek_kind kinds[] = {
      {RENDERER_SEEK_BYTES, ZR_LDMR_SEEK_BYTES, zr_ldmr_seek_bytes, "renderer_seek - byte seek not supported",
       "renderer_seek - zr_ldmr_seek_bytes failed"},
      {RENDERER_SEEK_TIME, ZR_LDMR_SEEK_TIME, zr_ldmr_seek_time, "renderer_seek - time seek not supported",
       "renderer_seek - zr_ldmr_seek_time failed"},
  };
  for (const seek_kind &kind : kinds) {
    // A row that matches returns in every case, so the code after the loop is reached just for a
    // mode that has no row.
    if (kind.mode != mode) continue;
    // The description lists only the kinds the renderer has: another one
    // is a seek mode it does not support.
    if (!(caps & kind.capability)) {
      upnp_log_err_impl(LOG_HTTP, "%s", kind.missing);
      return RENDERER_ERROR_SEEK_MODE_NOT_SUPPORTED;
    }
    code = kind.seek(target);
    if (code != UPNP_CLIENT_OK) {
      upnp_log_err_impl(LOG_HTTP, "%s (%d)", kind.failed, static_cast<int>(code));
      // Lets the hook's own fault for a target it does not take, 710, reach the control point.
      return fault_of(code);
    }
    return 0;
  }
  upnp_log_err_impl(LOG_HTTP, "renderer_seek - Unsupported mode: %c", mode);
  return RENDERER_ERROR_SEEK_MODE_NOT_SUPPORTED;
}

// Follows the result rule of command, but logs a failure as an error and a success not at all.
int32_t renderer_skip_next() noexcept {
  int32_t code = zr_ldmr_skip_to_next();
  if (code == UPNP_CLIENT_OK) return 0;
  upnp_log_err_impl(LOG_HTTP, "renderer_skip_next - zr_ldmr_skip_to_next() failed (%d)", static_cast<int>(code));
  return fault_of(code);
}

int32_t renderer_skip_previous() noexcept {
  int32_t code = zr_ldmr_skip_to_prev();
  if (code == UPNP_CLIENT_OK) return 0;
  upnp_log_err_impl(LOG_HTTP, "renderer_skip_previous - zr_ldmr_skip_to_prev() failed (%d)", static_cast<int>(code));
  return fault_of(code);
}

int32_t renderer_skip_toTrack(int32_t track) noexcept {
  // Tests the number and calls no hook: 1 and above are accepted, 0 and negative numbers are out
  // of range.
  return track >= 1 ? 0 : UPNP_ERROR_ARGUMENT_OUT_OF_RANGE;
}

int32_t renderer_set_CurrentPlayMode(int32_t mode) noexcept {
  // Nothing is stored for mode 0, since renderer_get_CurrentPlayMode answers 0 as a constant. To
  // take another mode, both functions have to change.
  if (mode == 0) {
    upnp_log_info_impl(LOG_HTTP, "renderer_set_CurrentPlayMode %d", static_cast<int>(mode));
    return 0;
  }
  upnp_log_info_impl(LOG_HTTP, "renderer_set_CurrentPlayMode - unsupported mode %d", static_cast<int>(mode));
  return UPNP_ERROR_INTERNAL;
}

// ---- Transport readings ----

char *renderer_get_AVTransportURI() noexcept { return play_info(false, false, "renderer_get_AVTransportURI"); }

char *renderer_get_AVTransportURIMetaData() noexcept {
  return play_info(false, true, "renderer_get_AVTransportURIMetaData");
}

// With a single track the current track is the transport's media. The log line shows the transport
// getter's name for this reading too.
char *renderer_get_CurrentTrackURI() noexcept { return renderer_get_AVTransportURI(); }

char *renderer_get_CurrentTrackMetaData() noexcept { return renderer_get_AVTransportURIMetaData(); }

char *renderer_get_NextAVTransportURI() noexcept { return play_info(true, false, "renderer_get_NextAVTransportURI"); }

char *renderer_get_NextAVTransportURIMetaData() noexcept {
  return play_info(true, true, "renderer_get_NextAVTransportURIMetaData");
}

char *renderer_get_CurrentTransportStatus() noexcept {
  int32_t code = 0;
  char *text = read_text(
      RENDERER_STATUS_SIZE,
      [](char *buffer, int32_t size) { return zr_ldmr_get_property(ZR_LDMR_PROP_STATUS, 0, buffer, size); }, &code);
  if (text) {
    upnp_log_info_impl(LOG_HTTP, "renderer_get_CurrentTransportStatus = %s", text);
    return text;
  }
  upnp_log_err_impl(LOG_HTTP, "renderer_get_CurrentTransportStatus - zr_ldmr_get_property failed (%d)",
                    static_cast<int>(code));
  // A copy and not the literal itself, because the caller frees the result whether the reading
  // worked or not.
  return upnp_strdup_impl(RENDERER_STATUS_ERROR);
}

// The track number is constant and agrees with renderer_get_NumberOfTracks: the first of one.
int32_t renderer_get_CurrentTrack() noexcept {
  upnp_log_info_impl(LOG_HTTP, "renderer_get_CurrentTrack %d", 1);
  return 1;
}

int32_t renderer_get_NumberOfTracks() noexcept {
  upnp_log_info_impl(LOG_HTTP, "renderer_get_NumberOfTracks %d", 1);
  return 1;
}

int32_t renderer_get_CurrentTrackDuration() noexcept {
  return state_value(false, "renderer_get_CurrentTrackDuration");
}

// With one track the media is as long as the track, so both durations read the same output of the
// hook.
int32_t renderer_get_MediaDuration() noexcept { return state_value(false, "renderer_get_MediaDuration"); }

int32_t renderer_get_RelativeTimePosition() noexcept {
  return state_value(true, "renderer_get_RelativeTimePosition");
}

// Positions are not counted across tracks, so the absolute position is the relative one, read
// anew.
int32_t renderer_get_AbsoluteTimePosition() noexcept { return renderer_get_RelativeTimePosition(); }

int32_t renderer_get_CurrentTransportState() noexcept {
  uint32_t state = 0;
  int32_t code = 0;
  if (!read_state(&state, &code)) {
    upnp_log_err_impl(LOG_HTTP, "renderer_get_CurrentTransportState - zr_ldmr_get_state failed (%d)",
                      static_cast<int>(code));
    // A failed reading and a real state 0 look the same to the caller; the log tells them apart.
    return 0;
  }
  upnp_log_info_impl(LOG_HTTP, "renderer_get_CurrentTransportState = %d", static_cast<int>(state));
  return static_cast<int32_t>(state);
}

int32_t renderer_get_CurrentPlayMode() noexcept {
  upnp_log_info_impl(LOG_HTTP, "renderer_get_CurrentPlayMode = %d", 0);
  return 0;
}

// ---- Rendering ----

int32_t renderer_getLoudness() noexcept {
  upnp_log_info_impl(LOG_HTTP, "renderer_getLoudness %d", 0);
  return 0;
}

int32_t renderer_setLoudness(int32_t loudness) noexcept {
  upnp_log_info_impl(LOG_HTTP, "renderer_setLoudness %d", static_cast<int>(loudness));
  // Loudness reads as a constant 0, and refusing the change tells the control point that it stays
  // so.
  return UPNP_ERROR_OPTIONAL_ACTION_NOT_IMPLEMENTED;
}

int32_t renderer_getMute() noexcept {
  int32_t mute = 0;
  int32_t code = zr_ldmr_get_mute(&mute);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "LCX: zr_ldmr_get_mute failed (%d)", static_cast<int>(code));
    // A mute state that cannot be read is reported as not muted.
    return 0;
  }
  upnp_log_info_impl(LOG_HTTP, "renderer_getMute %d", static_cast<int>(mute));
  return mute;
}

int32_t renderer_setMute(int32_t mute) noexcept {
  int32_t code = zr_ldmr_set_mute(mute);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "LCX: zr_ldmr_set_mute failed (%d)", static_cast<int>(code));
    // Returned as the hook gave it and not passed through fault_of, so it may be a library result
    // code and not a fault of the services. The volume setters below do the same.
    return code;
  }
  upnp_log_info_impl(LOG_HTTP, "renderer_setMute %d", static_cast<int>(mute));
  return 0;
}

namespace {

// The hook gives both ends in one call and the one not asked for is dropped. When it fails, both
// ends read as 0.
int32_t db_range_end(bool maximum) {
  int32_t low = 0;
  int32_t high = 0;
  int32_t code = zr_ldmr_get_volume_db_range(&low, &high);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "LCX: zr_ldmr_get_volume_db_range failed (%d)", static_cast<int>(code));
    return 0;
  }
  int32_t value = maximum ? high : low;
  upnp_log_info_impl(LOG_HTTP, "%s %d", maximum ? "renderer_getMaxVolDB" : "renderer_getMinVolDB",
                     static_cast<int>(value));
  return value;
}

}  // namespace

int32_t renderer_getMinVolDB() noexcept { return db_range_end(false); }

int32_t renderer_getMaxVolDB() noexcept { return db_range_end(true); }

int32_t renderer_getCurrentVolDB() noexcept {
  int32_t volume = 0;
  int32_t code = zr_ldmr_get_volume_db(&volume);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "LCX: zr_ldmr_get_volume_db failed (%d)", static_cast<int>(code));
    return code;
  }
  upnp_log_info_impl(LOG_HTTP, "renderer_getCurrentVolDB %d", static_cast<int>(volume));
  return volume;
}

int32_t renderer_setCurrentVolDB(int32_t volume) noexcept {
  int32_t code = zr_ldmr_set_volume_db(volume);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "LCX: zr_ldmr_set_volume_db failed (%d)", static_cast<int>(code));
    return code;
  }
  upnp_log_info_impl(LOG_HTTP, "renderer_setCurrentVolDB %d", static_cast<int>(volume));
  return 0;
}

// The current volume goes through the hook's percent functions, so 100 is the matching upper end
// and no scaling takes place.
int32_t renderer_getMaxVolume() noexcept { return 100; }

int32_t renderer_getCurrentVol() noexcept {
  int32_t volume = 0;
  int32_t code = zr_ldmr_get_volume_percent(&volume);
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "LCX: zr_ldmr_get_volume_percent failed (%d)", static_cast<int>(code));
    // A volume that cannot be read is reported as silence, within the 0 to 100 scale.
    return 0;
  }
  upnp_log_info_impl(LOG_HTTP, "renderer_getCurrentVol %d", static_cast<int>(volume));
  return volume;
}

int32_t renderer_setCurrentVol(int32_t volume) noexcept {
  // The hook takes an unsigned number, and the cast would turn -1 into 4294967295. The caller has
  // to bring a volume of 0 or more.
  int32_t code = zr_ldmr_set_volume_percent(static_cast<uint32_t>(volume));
  if (code != UPNP_CLIENT_OK) {
    upnp_log_err_impl(LOG_HTTP, "LCX: zr_ldmr_set_volume_percent failed (%d)", static_cast<int>(code));
    return code;
  }
  upnp_log_info_impl(LOG_HTTP, "renderer_setCurrentVol %d", static_cast<int>(volume));
  return 0;
}

namespace {

// Every RenderingControl subscription reads brightness and contrast for
// its initial event; that they are not kept is said once per run.
std::once_flag g_brightness_said;
// Brightness and contrast have a flag each, so saying the one does not silence the other.
std::once_flag g_contrast_said;

}  // namespace

int32_t renderer_getCurrentBrightness() noexcept {
  // Subscriptions may arrive on several threads at once; call_once lets one of them log and the
  // others pass once that is done.
  std::call_once(g_brightness_said,
                 [] { upnp_log_info_impl(LOG_HTTP, "renderer_getCurrentBrightness not implemented, reported as 0"); });
  return 0;
}

int32_t renderer_getCurrentContrast() noexcept {
  std::call_once(g_contrast_said,
                 [] { upnp_log_info_impl(LOG_HTTP, "renderer_getCurrentContrast not implemented, reported as 0"); });
  return 0;
}

// A refused change is logged each time, unlike the reading, because it comes from a control
// point's request and not from routine subscriptions.
int32_t renderer_setCurrentBrightness(int32_t) noexcept {
  upnp_log_err_impl(LOG_HTTP, "renderer_setCurrentBrightness not implemented");
  return UPNP_ERROR_OPTIONAL_ACTION_NOT_IMPLEMENTED;
}

int32_t renderer_setCurrentContrast(int32_t) noexcept {
  upnp_log_err_impl(LOG_HTTP, "renderer_setCurrentContrast not implemented");
  return UPNP_ERROR_OPTIONAL_ACTION_NOT_IMPLEMENTED;
}

// Title and artist are dropped here; what the renderer learns of a track comes with the metadata
// passed to zr_ldmr_set_playinfo.
void renderer_set_title(const char *) noexcept {}

void renderer_set_artist(const char *) noexcept {}
