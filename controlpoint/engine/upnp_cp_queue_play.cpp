#include "upnp_cp_queue_play.h"

#include <cstring>

#include "upnp_client_util.h"
#include "upnp_cp_queue.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_cp_res.h"
#include "upnp_cp_transport.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// The transport states and play modes by their table positions.
constexpr int32_t k_state_playing = 1;
constexpr int32_t k_state_no_media = 6;
constexpr int32_t k_mode_shuffle = 1;

constexpr int32_t k_all_bindings = UPNP_CP_QUEUE_DEFAULT_LIST | UPNP_CP_QUEUE_FURTHER_LIST;

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// 9 and the UPnP codes from 300 on: the renderer (or the server behind
// it) would not take this object, and playback moves on.
bool refused(int32_t rc) { return rc == UPNP_CLIENT_NOT_FOUND || rc >= 300; }

bool control_point_up() { return g_server_running.load() == 1 || upnp_server_is_in_restart() != 0; }

// What is sent for the chosen object: copies taken under the queue lock,
// used after it is released.
struct prepared {
  int32_t server = -1;
  char *object_id = nullptr;  // a server object
  char *url = nullptr;        // a URL object
  char *metadata = nullptr;   // its normalised metadata, may be null

  prepared() = default;
  prepared(const prepared &) = delete;
  prepared &operator=(const prepared &) = delete;
  ~prepared() {
    upnp_mem_deleter{}(object_id);
    upnp_mem_deleter{}(url);
    upnp_mem_deleter{}(metadata);
  }
};

// 0, 500 for an object with neither object id nor URL, 8 out of memory.
int32_t prepare(const upnp_cp_queue_object *o, prepared *p) {
  if (o->server_index >= 0 && o->object_id && *o->object_id) {
    p->server = o->server_index;
    p->object_id = upnp_strdup_impl(o->object_id);
    return p->object_id ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  if (!o->url || !*o->url) return 500;
  p->url = upnp_strdup_impl(o->url);
  if (!p->url) return UPNP_CLIENT_OUT_OF_MEMORY;
  p->metadata = upnp_cp_normalize_uri_metadata(o->metadata);
  return UPNP_CLIENT_OK;
}

// Makes o the binding's current object and prepares it; the caller holds
// the lock. An object about to be sent makes the binding forget the URI it
// sent last: until the renderer has taken the new one, what the renderer
// reports is neither the old URI nor yet the one kept, and must not be
// taken for another control point's.
int32_t choose(upnp_cp_queue_renderer *binding, upnp_cp_queue_object *o, prepared *p, bool sending) {
  binding->current_object = o;
  binding->pending = 1;
  binding->next_object = nullptr;
  if (sending && binding->uri) {
    upnp_free_impl(binding->uri);
    binding->uri = nullptr;
  }
  const int32_t rc = prepare(o, p);
  if (rc == 500) binding->pending = 0;
  return rc;
}

bool url_is_image(const char *url) {
  char *mime = upnp_client_get_mimetype(url);
  const bool image = mime && strstr(mime, "image/");
  upnp_mem_deleter{}(mime);
  return image;
}

int32_t transport_state(int32_t device_index) {
  if (!zr_is_ldmr(device_index)) return upnp_gettransportstate(device_index);
  int32_t state = k_state_no_media;
  upnp_ldmr_get_state(device_index, &state, nullptr, nullptr, nullptr, nullptr);
  return state;
}

// Sends the prepared object: played (Set and Play) or only set. The image
// flag follows the chosen res (a server object) or the URL's MIME type; the
// binding keeps the URI sent, by which the engine tells its own playback
// from another control point's.
int32_t send(upnp_cp_queue *queue, int32_t device_index, const prepared &p, bool play) {
  int32_t rc;
  if (p.object_id) {
    upnp_xml_node *res = nullptr;
    rc = play ? upnp_cp_play_best_AVTransportURI2(device_index, p.server, p.object_id, nullptr, &res)
              : upnp_cp_put_best_AVTransportURI(device_index, p.server, p.object_id, nullptr, &res);
    if (rc == UPNP_CLIENT_OK) {
      upnp_cp_queue_set_slideshow(queue, device_index, res);
      upnp_cp_queue_set_uri(queue, device_index, res ? res->value : nullptr);
    }
    upnp_xml_release(res);
  } else {
    rc = play ? upnp_cp_play_AVTransportURI(device_index, p.url, p.metadata)
              : upnp_cp_put_AVTransportURI(device_index, p.url, p.metadata);
    if (rc == UPNP_CLIENT_OK) {
      upnp_cp_queue_set_image(queue, device_index, url_is_image(p.url));
      upnp_cp_queue_set_uri(queue, device_index, p.url);
    }
  }
  return rc;
}

// Whether the renderer supports the prepared object, without sending it.
bool check(upnp_cp_queue *queue, int32_t device_index, const prepared &p) {
  if (p.object_id) {
    upnp_xml_node *res = nullptr;
    const bool found =
        upnp_cp_get_supported_res(device_index, p.server, p.object_id, nullptr, nullptr, &res) == UPNP_CLIENT_OK &&
        res;
    if (found) upnp_cp_queue_set_slideshow(queue, device_index, res);
    upnp_xml_release(res);
    return found;
  }
  if (!upnp_cp_renderer_can_play_url(device_index, p.url)) return false;
  upnp_cp_queue_set_image(queue, device_index, url_is_image(p.url));
  return true;
}

}  // namespace

char *upnp_cp_normalize_uri_metadata(const char *metadata) noexcept {
  if (!metadata) return nullptr;
  if (starts_with(metadata, "&lt;DIDL-Lite")) return upnp_strdup_impl(metadata);
  if (starts_with(metadata, "<DIDL-Lite")) return upnp_xml_escape_cond(metadata, false);
  char *element = nullptr;
  if (starts_with(metadata, "&lt;item") || starts_with(metadata, "&lt;container")) {
    element = upnp_strdup_impl(metadata);
    if (element) upnp_xml_unescape(element);
  } else if (starts_with(metadata, "<item") || starts_with(metadata, "<container")) {
    element = upnp_strdup_impl(metadata);
  }
  if (!element) return nullptr;
  upnp_xml_node *node = upnp_xml_parse(element);
  upnp_mem_deleter{}(element);
  upnp_string *wrapped = node ? upnp_control_create_AVTransportURIMetaData(node) : nullptr;
  upnp_xml_release(node);
  char *out = wrapped && wrapped->data ? upnp_strdup_impl(wrapped->data) : nullptr;
  upnp_string_free(wrapped);
  return out;
}

int32_t upnp_cp_queue_step(upnp_cp_queue *queue, int32_t device_index, int32_t play, int32_t start_now,
                           int32_t step_kind, int32_t position, int32_t by_position, int32_t *out_position,
                           int32_t *out_playable) noexcept {
  if (out_position) *out_position = -1;
  if (out_playable) *out_playable = 0;
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!upnp_cp_lock_queue(queue)) return UPNP_CLIENT_GOING_DOWN;
  prepared p;
  int32_t rc = UPNP_CLIENT_OK;
  {
    upnp_cp_queue_object *target = nullptr;
    int32_t at = -1;
    if (by_position) upnp_cp_queue_get_object_at_index(queue, position, 0, &target, &at);
    upnp_cp_queue_renderer *binding = upnp_cp_queue_get_renderer(queue, device_index, k_all_bindings);
    if (!binding) {
      upnp_cp_unlock_queue(queue);
      return UPNP_CLIENT_INVALID_INDEX;
    }
    if (play && binding->stopped) {
      binding->active = 0;
      upnp_cp_unlock_queue(queue);
      return UPNP_CLIENT_ABORTED;
    }
    if (!by_position) {
      upnp_cp_queue_object *current = binding->current_object;
      switch (step_kind) {
        case UPNP_CP_QUEUE_STEP_FIRST:
          target = queue->first_object;
          break;
        case UPNP_CP_QUEUE_STEP_LAST:
          target = queue->last_object;
          break;
        case UPNP_CP_QUEUE_STEP_NEXT:
          target = current && current->next ? current->next : binding->next_object;
          if (!target && binding->repeat) {
            if (play && binding->play_mode == k_mode_shuffle) upnp_cp_shuffle_queue(queue, 0);
            target = queue->first_object;
          }
          break;
        case UPNP_CP_QUEUE_STEP_PREVIOUS:
          target = current ? current->previous : binding->next_object ? binding->next_object->previous : nullptr;
          if (!target && binding->repeat) target = queue->last_object;
          break;
        default:
          break;
      }
      if (target) upnp_cp_queue_get_index(queue, target, 0, &at);
    }
    if (!target) {
      upnp_cp_unlock_queue(queue);
      return UPNP_CLIENT_NOT_FOUND;
    }
    if (out_position) *out_position = at;
    rc = choose(binding, target, &p, play != 0);
  }
  upnp_cp_unlock_queue(queue);
  if (rc != UPNP_CLIENT_OK) return rc;

  if (!play) {
    if (check(queue, device_index, p) && out_playable) *out_playable = 1;
    return UPNP_CLIENT_OK;
  }
  if (start_now || transport_state(device_index) == k_state_playing) {
    rc = send(queue, device_index, p, true);
    upnp_cp_queue_set_active(queue, device_index, rc == UPNP_CLIENT_OK);
  } else {
    rc = send(queue, device_index, p, false);
  }
  if (rc == UPNP_CLIENT_OK) {
    if (out_playable) *out_playable = 1;
    return UPNP_CLIENT_OK;
  }
  return refused(rc) ? UPNP_CLIENT_OK : rc;
}

int32_t upnp_cp_queue_skip(upnp_cp_queue *queue, int32_t device_index, int32_t play, int32_t step_kind,
                           int32_t *out_position, int32_t *out_playable) noexcept {
  return upnp_cp_queue_step(queue, device_index, play, 0, step_kind, 0, 0, out_position, out_playable);
}

int32_t upnp_cp_queue_skipto(upnp_cp_queue *queue, int32_t device_index, int32_t play, int32_t position,
                             int32_t *out_position, int32_t *out_playable) noexcept {
  return upnp_cp_queue_step(queue, device_index, play, 0, UPNP_CP_QUEUE_STEP_NONE, position, 1, out_position,
                            out_playable);
}

int32_t upnp_cp_queue_play_next_valid(upnp_cp_queue *queue, int32_t device_index, int32_t *out_position) noexcept {
  if (out_position) *out_position = -1;
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  // One round of the queue at most, however the renderer answers: the
  // bound is read once and covers a wrap back to the first position tried.
  if (!upnp_cp_lock_queue(queue)) return UPNP_CLIENT_GOING_DOWN;
  const uint32_t bound = queue->object_count + 2;
  upnp_cp_unlock_queue(queue);
  int32_t rc = UPNP_CLIENT_GOING_DOWN, first = -2;
  for (uint32_t attempt = 0; attempt < bound && control_point_up(); ++attempt) {
    int32_t at = -1, playable = 0;
    rc = upnp_cp_queue_step(queue, device_index, 1, 1, UPNP_CP_QUEUE_STEP_NEXT, 0, 0, &at, &playable);
    if (rc > 0 && rc < 300) return rc;
    if (rc == UPNP_CLIENT_OK && playable) {
      if (out_position) *out_position = at;
      return UPNP_CLIENT_OK;
    }
    if (at == -1 || at == first) return UPNP_CLIENT_NOT_FOUND;
    if (first == -2) first = at;
  }
  return control_point_up() ? UPNP_CLIENT_NOT_FOUND : rc;
}

int32_t upnp_cp_queue_play(upnp_cp_queue *queue, int32_t device_index, int32_t *out_position) noexcept {
  if (out_position) *out_position = -1;
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!upnp_cp_lock_queue(queue)) return UPNP_CLIENT_GOING_DOWN;
  prepared p;
  int32_t rc, at = -1;
  {
    upnp_cp_queue_renderer *binding = upnp_cp_queue_get_renderer(queue, device_index, k_all_bindings);
    if (!binding) {
      upnp_cp_unlock_queue(queue);
      return UPNP_CLIENT_INVALID_INDEX;
    }
    binding->stopped = 0;
    upnp_cp_queue_object *target = binding->current_object ? binding->current_object : binding->next_object;
    if (!target) {
      if (binding->play_mode == k_mode_shuffle) upnp_cp_shuffle_queue(queue, 0);
      target = queue->first_object;
    }
    if (!target) {
      upnp_cp_unlock_queue(queue);
      return UPNP_CLIENT_NOT_FOUND;
    }
    upnp_cp_queue_get_index(queue, target, 0, &at);
    rc = choose(binding, target, &p, true);
  }
  upnp_cp_unlock_queue(queue);
  if (rc != UPNP_CLIENT_OK) return rc;
  rc = send(queue, device_index, p, true);
  if (refused(rc)) return upnp_cp_queue_play_next_valid(queue, device_index, out_position);
  upnp_cp_queue_set_active(queue, device_index, rc == UPNP_CLIENT_OK);
  if (rc == UPNP_CLIENT_OK && out_position) *out_position = at;
  return rc;
}
