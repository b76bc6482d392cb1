// Transport URI and percent seek.

#include "upnp_cp_transport.h"

#include <unistd.h>

#include <cstring>

#include "http_client.h"
#include "http_server.h"
#include "upnp_client_util.h"
#include "upnp_cp_device.h"
#include "upnp_cp_ini_file.h"
#include "upnp_cp_proxy.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_cp_res.h"
#include "upnp_error.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_log.h"
#include "upnp_thread.h"

#include "upnp_date.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// Puts a media URI on a renderer and seeks within its track by percentage. The "best" forms fetch
// a server object, escape its DIDL-Lite and hand its chosen res URL to
// upnp_cp_send_AVTransportURI, which applies the proxy and then lets send_uri pick between the
// local hooks and the network actions. Percent seek gathers features, duration and size into one
// upnp_cp_seek_info, going from the renderer's own answer to the caller's metadata and then to a
// HEAD probe, and stops asking once enough is known. The plan made from that info decides between
// a byte seek and a time seek.
constexpr uint64_t k_seek_bits = UPNP_STREAM_FEATURE_BYTE_SEEK | UPNP_STREAM_FEATURE_TIME_SEEK;

// whole x percent / 100 without passing the 64-bit range on the way.
int64_t share_of(int64_t whole, int32_t percent) { return whole / 100 * percent + whole % 100 * percent / 100; }

}  // namespace

// Starts from all bits set, so a null setting or a text other than these two exact, case-sensitive
// words restricts nothing. The result is meant to be ANDed onto features after each source that
// may add bits.
uint64_t upnp_cp_seek_pct_mask(const char *map_seekpct) noexcept {
  uint64_t mask = ~static_cast<uint64_t>(0);
  if (map_seekpct && strcmp(map_seekpct, "time") == 0) mask &= ~UPNP_STREAM_FEATURE_BYTE_SEEK;
  if (map_seekpct && strcmp(map_seekpct, "bytes") == 0) mask &= ~UPNP_STREAM_FEATURE_TIME_SEEK;
  return mask;
}

void upnp_cp_seek_pct_res_info(const upnp_xml_node *res, upnp_cp_seek_info *info) noexcept {
  if (!res || !info) return;
  // One seek bit already present is enough to skip protocolInfo, so what an earlier source found
  // about seeking is not widened by a later one.
  if ((info->features & k_seek_bits) == 0)
    upnp_renderer_add_stream_features(&info->features, upnp_xml_find_attribute_value(res, "protocolInfo"));
  if (info->duration_ms == 0) {
    const char *duration = upnp_xml_find_attribute_value(res, "duration");
    if (duration && *duration) info->duration_ms = upnp_convert_duration_to_long(duration);
  }
  if (info->size == 0) {
    const char *size = upnp_xml_find_attribute_value(res, "size");
    if (size && *size) {
      const int64_t value = upnp_ascii_to_long_long(size);
      // A negative or unusable size is stored as 0, which the other steps read as unknown.
      info->size = value > 0 ? value : 0;
    }
  }
}

// Stricter than upnp_cp_seek_pct_plan: each seek bit that is set needs its own length. With both
// bits, size 1000, duration 0 and percent 50 this answers 1 and further sources are asked,
// although the plan could already seek to byte 500.
int32_t upnp_cp_seek_pct_missing(const upnp_cp_seek_info *info, int32_t percent) noexcept {
  if (!info || (info->features & k_seek_bits) == 0) return 1;
  if ((info->features & UPNP_STREAM_FEATURE_BYTE_SEEK) && info->size == 0 && percent != 0) return 1;
  if ((info->features & UPNP_STREAM_FEATURE_TIME_SEEK) && info->duration_ms == 0 && percent != 0) return 1;
  return 0;
}

upnp_cp_seek_plan upnp_cp_seek_pct_plan(const upnp_cp_seek_info *info, int32_t percent) noexcept {
  upnp_cp_seek_plan plan = {UPNP_CP_SEEK_PCT_NONE, 0};
  if (!info) return plan;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Bytes win when both ways are open. A byte bit with size 0 and percent 50 fails this test and
  // falls through to the time branch; percent 0 passes without a size because its target is 0
  // anyway.
  if ((info->features & UPNP_STREAM_FEATURE_BYTE_SEEK) && (info->size > 0 || percent == 0)) {
    plan.mode = UPNP_CP_SEEK_PCT_BYTES;
    // For size 1050 and percent 33 this gives 10 * 33 + 50 * 33 / 100 = 330 + 16 = 346, the
    // rounded-down share.
    plan.target = share_of(info->size, percent);
  } else if ((info->features & UPNP_STREAM_FEATURE_TIME_SEEK) && (info->duration_ms > 0 || percent == 0)) {
    plan.mode = UPNP_CP_SEEK_PCT_TIME;
    plan.target = share_of(info->duration_ms, percent);
  }
  return plan;
}

char *upnp_cp_local_track_metadata(const char *metadata) noexcept {
  if (!metadata || !*metadata) return nullptr;
  // Unescaping rewrites the text in place, so it works on a copy and the caller's metadata stays
  // as it was.
  char *text = upnp_strdup_impl(metadata);
  if (!text) return nullptr;
  upnp_xml_unescape(text);
  upnp_xml_node *tree = upnp_xml_parse(text);
  if (text) upnp_free_impl(text);
  const upnp_xml_node *didl = upnp_xml_find_tag(tree, "DIDL-Lite");
  // Stays null when no DIDL-Lite element is found or when it has no children, so the caller cannot
  // tell these cases from a lack of memory.
  char *result = nullptr;
  // The renderer hands the metadata on to control points as the
  // CurrentTrackMetaData they read, which is a DIDL-Lite document: the
  // element is kept with its namespace declarations.
  if (didl && didl->child) {
    upnp_string *written = upnp_xml_tree_to_string_valid(didl, false, true);
    // The text is duplicated because written owns its data and is freed next.
    if (written && written->data) result = upnp_strdup_impl(written->data);
    upnp_string_free(written);
  }
  upnp_xml_release(tree);
  return result;
}

// ---- Transport URI ----

namespace {

// Renderers stopped before a new URI get this long to settle.
constexpr uint32_t k_stop_pause_ms = 50;

int32_t send_uri(int32_t renderer, int32_t next, const char *url, const char *metadata) {
  if (zr_is_ldmr(renderer)) {
    // Only a new current URI stops the renderer; queuing the next one must leave the playing track
    // alone.
    if (!next) {
      upnp_ldmr_stop(renderer);
      Sleep(k_stop_pause_ms);
    }
    // A null track does not prevent the call: the hook then gets the URL without metadata.
    char *track = upnp_cp_local_track_metadata(metadata);
    const int32_t rc = next ? upnp_ldmr_set_next_playinfo(renderer, url, track)
                            : upnp_ldmr_set_playinfo(renderer, url, track);
    if (track) upnp_free_impl(track);
    return rc;
  }
  // Network renderers get the metadata still escaped, as the caller passed it, unlike the local
  // hooks, which take the unescaped document.
  if (next) return upnp_set_NextAVTransportURI(renderer, url, metadata);
  // The result of Stop does not matter: a renderer with nothing loaded may
  // refuse it.
  upnp_stop(renderer);
  Sleep(k_stop_pause_ms);
  return upnp_set_AVTransportURI(renderer, url, metadata);
}

}  // namespace

int32_t upnp_cp_send_AVTransportURI(int32_t renderer, int32_t next, const char *url, const char *metadata) noexcept {
  char *proxied_url = nullptr, *proxied_metadata = nullptr;
  if (upnp_cp_has_proxy_base()) {
    int32_t rc = upnp_cp_get_proxied_url(url, nullptr, metadata, &proxied_url);
    if (rc == UPNP_CLIENT_OK) rc = upnp_cp_get_proxied_metadata(metadata, &proxied_metadata);
    // URL and metadata are proxied together or nothing is sent. A failure in the second step still
    // has to free the URL made by the first.
    if (rc != UPNP_CLIENT_OK) {
      if (proxied_url) upnp_free_impl(proxied_url);
      return rc;
    }
  }
  // These two only borrow: they point at the proxied texts when those exist, else at the caller's.
  // The proxied texts may therefore be freed only after the send and the log line below.
  const char *sent_url = proxied_url ? proxied_url : url;
  const char *sent_metadata = proxied_metadata ? proxied_metadata : metadata;
  const int32_t rc = send_uri(renderer, next, sent_url, sent_metadata);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_set_%sAVTransportURI for renderer %d and URI %s: %s\nMetadata: %s",
           next ? "Next" : "", renderer, sent_url ? sent_url : "<null>", upnp_get_errmsg(rc),
           sent_metadata ? sent_metadata : "<null>");
  if (proxied_metadata) upnp_free_impl(proxied_metadata);
  if (proxied_url) upnp_free_impl(proxied_url);
  return rc;
}

int32_t upnp_cp_put_AVTransportURI(int32_t renderer, const char *url, const char *metadata) noexcept {
  return upnp_cp_send_AVTransportURI(renderer, 0, url, metadata);
}

int32_t upnp_cp_play_AVTransportURI(int32_t renderer, const char *url, const char *metadata) noexcept {
  const int32_t rc = upnp_cp_put_AVTransportURI(renderer, url, metadata);
  // Play is skipped after a failed put, since it would act on whatever the renderer had loaded
  // before.
  if (rc != UPNP_CLIENT_OK) return rc;
  return zr_is_ldmr(renderer) ? upnp_ldmr_play(renderer) : upnp_play(renderer);
}

const char *upnp_cp_renderer_filter(int32_t renderer) noexcept {
  char manufacturer[UPNP_CP_MANUFACTURER_SIZE] = "";
  // If the attribute cannot be read, the name is reset to empty, which matches neither test below
  // and so selects "*".
  if (upnp_control_get_device_attribute(renderer, "manufacturer", manufacturer, sizeof manufacturer,
                                        UPNP_CP_RENDERER) != UPNP_CLIENT_OK)
    manufacturer[0] = '\0';
  // Roku has to match in full, while a Sonos name may carry any ending. Both results are string
  // literals, so the caller must not free them.
  if (strcmp(manufacturer, "Roku") == 0 || upnp_starts_with(manufacturer, "Sonos")) return UPNP_CP_FIXED_FILTER;
  return "*";
}

int32_t upnp_cp_put_best_uri(int32_t renderer, int32_t server, const char *object_id, int32_t next,
                             upnp_xml_node **item, upnp_xml_node **res) noexcept {
  // The outs are cleared first so that a failed fetch does not leave stale pointers with the
  // caller.
  if (item) *item = nullptr;
  if (res) *res = nullptr;
  upnp_xml_node *object = nullptr, *chosen = nullptr;
  char *didl = nullptr;
  int32_t rc = upnp_cp_get_supported_res2(renderer, server, object_id, upnp_cp_renderer_filter(renderer), &object,
                                          &chosen, &didl);
  if (rc == UPNP_CLIENT_OK && chosen && chosen->value && *chosen->value) {
    // The send expects escaped metadata. An object without DIDL-Lite is sent with null metadata,
    // but a failed escape ends the call rather than silently dropping the metadata.
    char *escaped = didl ? upnp_xml_escape_cond(didl, false) : nullptr;
    if (didl && !escaped)
      rc = UPNP_CLIENT_OUT_OF_MEMORY;
    else
      rc = upnp_cp_send_AVTransportURI(renderer, next, chosen->value, escaped);
    if (escaped) upnp_free_impl(escaped);
  }
  if (didl) upnp_free_impl(didl);
  // chosen lies inside object, so *res is valid only as long as *item and must not be released
  // separately. The item is handed over even when the send failed, so the caller has to check and
  // release it on errors too.
  if (item) {
    *item = object;
    if (res) *res = chosen;
    return rc;
  }
  // Without item the object is released below, which would leave chosen dangling; hence the deep
  // copy. A failed copy is reported only if nothing failed earlier, and by then the renderer may
  // already have the new URI.
  if (res && chosen) {
    *res = upnp_xml_copy_node(chosen);
    if (!*res && rc == UPNP_CLIENT_OK) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_xml_release(object);
  return rc;
}

int32_t upnp_cp_put_best_AVTransportURI(int32_t renderer, int32_t server, const char *object_id,
                                        upnp_xml_node **item, upnp_xml_node **res) noexcept {
  return upnp_cp_put_best_uri(renderer, server, object_id, 0, item, res);
}

int32_t upnp_cp_put_best_NextAVTransportURI(int32_t renderer, int32_t server, const char *object_id,
                                            upnp_xml_node **item, upnp_xml_node **res) noexcept {
  return upnp_cp_put_best_uri(renderer, server, object_id, 1, item, res);
}

int32_t upnp_cp_set_best_AVTransportURI(int32_t renderer, int32_t server, const char *object_id) noexcept {
  return upnp_cp_put_best_AVTransportURI(renderer, server, object_id, nullptr, nullptr);
}

int32_t upnp_cp_play_best_AVTransportURI2(int32_t renderer, int32_t server, const char *object_id,
                                          upnp_xml_node **item, upnp_xml_node **res) noexcept {
  const int32_t rc = upnp_cp_put_best_AVTransportURI(renderer, server, object_id, item, res);
  // item and res are already filled here, so the caller owns them whether the put or the Play
  // fails.
  if (rc != UPNP_CLIENT_OK) return rc;
  return zr_is_ldmr(renderer) ? upnp_ldmr_play(renderer) : upnp_play(renderer);
}

int32_t upnp_cp_play_best_AVTransportURI(int32_t renderer, int32_t server, const char *object_id) noexcept {
  return upnp_cp_play_best_AVTransportURI2(renderer, server, object_id, nullptr, nullptr);
}

// ---- Percent seek ----

namespace {

// Fills info from the res of an escaped (or plain) DIDL-Lite text whose
// URL is uri.
void info_from_metadata(const char *metadata, const char *uri, upnp_cp_seek_info *info) {
  if (!metadata || !*metadata || !uri || !*uri) return;
  char *text = upnp_strdup_impl(metadata);
  if (!text) return;
  upnp_xml_unescape(text);
  upnp_xml_node *tree = upnp_xml_parse(text);
  if (text) upnp_free_impl(text);
  // The selected res belongs to the tree, so its values are read into info before the tree is
  // released.
  upnp_cp_seek_pct_res_info(upnp_cp_get_selected_res(uri, tree), info);
  upnp_xml_release(tree);
}

// Tells a real position from a placeholder: "0:01:05" gives true, while "0:00:00",
// "NOT_IMPLEMENTED" and null give false.
bool has_nonzero_digit(const char *text) {
  for (const char *p = text; p && *p; ++p)
    if (*p >= '1' && *p <= '9') return true;
  return false;
}

}  // namespace

int32_t upnp_cp_seek_pct_probe(const char *uri, upnp_cp_seek_info *info) noexcept {
  if (!uri || !info) return UPNP_CLIENT_INVALID_PARAMETER;
  char *head = static_cast<char *>(upnp_malloc_impl(UPNP_CLIENT_PROBE_HEADER_SIZE));
  if (!head) return UPNP_CLIENT_OUT_OF_MEMORY;
  // This value stands when the connection or the request fails, so those cases return like a
  // missing resource.
  int status = 404;
  // The socket carries the HTTP client's time-out, which bounds every wait.
  const int socket = HTTP_open(uri);
  if (socket >= 0 && HTTP_head_request(socket, uri, "getcontentFeatures.dlna.org: 1\r\n") == 0) {
    // Reads at most HTTP_CLIENT_MAX_INTERIM + 1 heads, which leaves room for a final one after the
    // allowed interim answers. Each read overwrites head, so after the loop it holds the last
    // answer. If that is still a 1xx, its status is returned as a failure.
    for (int32_t i = 0; i <= HTTP_CLIENT_MAX_INTERIM; ++i) {
      if (HTTP_get_header(socket, head, UPNP_CLIENT_PROBE_HEADER_SIZE) == 0) {
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "get_http_header Did not receive a valid header");
        status = 404;
        break;
      }
      status = HTTP_parse_header_response(head);
      if (status < 100 || status > 199) break;
    }
  } else {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "get_http_header Did not receive a valid header");
  }
  if (socket >= 0) close(socket);
  if (status == 200 || status == 206) {
    upnp_renderer_add_stream_features(&info->features, head);
    // A size learned from a res is kept; the header only fills a gap.
    if (info->size == 0) {
      const int64_t length = HTTP_parse_header_size(head);
      if (length > 0) info->size = length;
    }
    // From here status carries a client result code instead of the HTTP status.
    status = UPNP_CLIENT_OK;
  } else {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "Failed to receive data: %d", status);
  }
  if (head) upnp_free_impl(head);
  return status;
}

int32_t upnp_cp_seek_pct(int32_t renderer, int32_t percent, const char *metadata, uint64_t *features,
                         int32_t *mode, int64_t *target, int64_t *duration_ms, int64_t *size) noexcept {
  const uint64_t mask = upnp_cp_seek_pct_mask(upnp_ini_file_getString(UPNP_INI_KEY_MAP_SEEKPCT));
  // The outs are reset before the first return, so each failure leaves them at zero and NONE.
  if (features) *features = 0;
  if (mode) *mode = UPNP_CP_SEEK_PCT_NONE;
  if (target) *target = 0;
  if (duration_ms) *duration_ms = 0;
  if (size) *size = 0;
  if (!upnp_cp_isValidIndex(renderer, UPNP_CP_RENDERER)) return UPNP_CLIENT_INVALID_INDEX;
  // upnp_cp_seek_pct_missing does not clamp, so it is done here: -5 must become 0 to count as the
  // start, which needs no length.
  if (percent > 100) percent = 100;
  if (percent < 0) percent = 0;
  upnp_cp_seek_info info = {0, 0, 0};
  int32_t result = UPNP_CLIENT_SEEK_MODE_NOT_SUPPORTED;
  char *track_duration = nullptr, *track_metadata = nullptr, *track_uri = nullptr, *rel_time = nullptr;
  int32_t rel_count = 0;
  if (upnp_get_PositionInfo(renderer, nullptr, &track_duration, &track_metadata, &track_uri, &rel_time, nullptr,
                            &rel_count, nullptr) == UPNP_CLIENT_OK) {
    // A renderer that reports a usable byte counter is taken to accept byte seeks, and below, one
    // that reports a running time is taken to accept time seeks.
    if (rel_count > 0 && rel_count != UPNP_CP_REL_COUNT_NOT_IMPLEMENTED) info.features |= UPNP_STREAM_FEATURE_BYTE_SEEK;
    if (has_nonzero_digit(rel_time)) info.features |= UPNP_STREAM_FEATURE_TIME_SEEK;
    char model[64] = "";
    if (upnp_control_get_device_attribute(renderer, "modelName", model, sizeof model, UPNP_CP_RENDERER) ==
            UPNP_CLIENT_OK &&
        strcmp(model, UPNP_CP_DIXIM_MODEL) == 0) {
      // Its position answer names a track that is not the one playing.
      if (track_metadata) upnp_free_impl(track_metadata);
      if (track_uri) upnp_free_impl(track_uri);
      // Nulling avoids a second free at the end and makes have_uri false, so for this model the
      // caller's metadata and the probe are skipped too. Only the counters and the track duration
      // remain.
      track_metadata = track_uri = nullptr;
    } else {
      info_from_metadata(track_metadata, track_uri, &info);
    }
    // The duration from the res takes precedence; the one in the position answer is a fallback.
    if (info.duration_ms == 0 && track_duration) info.duration_ms = upnp_convert_duration_to_long(track_duration);
  }
  // Each source may add both seek bits, so the mask is applied again after every one. If it
  // removes the last seek bit, the info counts as missing and the next source is asked.
  info.features &= mask;
  const bool have_uri = track_uri && *track_uri;
  if (upnp_cp_seek_pct_missing(&info, percent) && have_uri && metadata) {
    info_from_metadata(metadata, track_uri, &info);
    info.features &= mask;
  }
  // The probe comes last because it costs another network exchange.
  if (upnp_cp_seek_pct_missing(&info, percent) && have_uri) {
    const int32_t probe = upnp_cp_seek_pct_probe(track_uri, &info);
    info.features &= mask;
    // Out of memory ends the seek. Another probe error is only a provisional result: with a known
    // size and byte seeking, the plan below still works and the Seek's own result replaces it.
    if (probe == UPNP_CLIENT_OUT_OF_MEMORY) result = UPNP_CLIENT_OUT_OF_MEMORY;
    else if (probe != UPNP_CLIENT_OK) result = probe;
  }
  if (result != UPNP_CLIENT_OUT_OF_MEMORY) {
    // A time target is capped at UINT32_MAX milliseconds, about 49.7 days, because the time seek
    // is given a 32-bit value.
    const upnp_cp_seek_plan plan = upnp_cp_seek_pct_plan(&info, percent);
    if (plan.mode == UPNP_CP_SEEK_PCT_BYTES)
      result = upnp_control_seek_count(renderer, 0, plan.target);
    else if (plan.mode == UPNP_CP_SEEK_PCT_TIME)
      result = upnp_control_seek_time(renderer, 0, plan.target > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(plan.target));
    // The outs describe a seek that was accepted; after a refused one they keep their zeros.
    if (plan.mode != UPNP_CP_SEEK_PCT_NONE && result == UPNP_CLIENT_OK) {
      if (features) *features = info.features;
      if (mode) *mode = plan.mode;
      if (target) *target = plan.target;
      if (duration_ms) *duration_ms = info.duration_ms;
      if (size) *size = info.size;
    }
  }
  if (track_duration) upnp_free_impl(track_duration);
  if (track_metadata) upnp_free_impl(track_metadata);
  if (track_uri) upnp_free_impl(track_uri);
  if (rel_time) upnp_free_impl(rel_time);
  return result;
}
