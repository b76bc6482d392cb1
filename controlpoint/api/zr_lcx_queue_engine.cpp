#include "zr_lcx_queue_engine.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "upnp_client_util.h"
#include "upnp_cp_queue.h"
#include "upnp_control.h"
#include "upnp_cp_proxy.h"
#include "upnp_cp_queue_play.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_error.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"
#include "upnp_xml.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_rules.h"
#include "zr_lcx_session.h"
#include "zr_ldmr.h"

namespace {

constexpr int k_slideshow_priority = 5;
constexpr uint32_t k_slideshow_step_ms = 200;
constexpr uint32_t k_slideshow_moved_ms = 100;
constexpr int64_t k_slideshow_min_wait_ms = 50;
constexpr uint32_t k_subscribe_pause_ms = 50;
// The longest URI read back from the local renderer.
constexpr size_t k_uri_size = 4096;

// The slideshow lock guards the list of live records, their queue and
// binding fields and the uses of queues in flight. It is held only for a
// few steps and never while a queue lock is awaited, so it may be taken
// under any queue lock.
std::mutex g_lock;
std::condition_variable g_uses_done;
zr_lcx_slideshow *g_records = nullptr;
int32_t g_record_count = 0;

// A queue used without its lock, and how many such uses are in flight.
struct queue_use {
  upnp_cp_queue *queue;
  int32_t count;
};
constexpr int32_t k_max_uses = 64;
queue_use g_uses[k_max_uses];

bool use_begin_locked(upnp_cp_queue *queue) {
  queue_use *free_slot = nullptr;
  for (queue_use &use : g_uses) {
    if (use.queue == queue) {
      ++use.count;
      return true;
    }
    if (!use.queue && !free_slot) free_slot = &use;
  }
  if (!free_slot) return false;
  free_slot->queue = queue;
  free_slot->count = 1;
  return true;
}

// Takes a use of a queue known to be alive (its lock is held, or a use of
// it is); false when the table is full, in which case the caller must not
// use the queue without its lock.
bool use_begin(upnp_cp_queue *queue) {
  std::lock_guard<std::mutex> guard(g_lock);
  return use_begin_locked(queue);
}

void use_end(upnp_cp_queue *queue) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (queue_use &use : g_uses)
    if (use.queue == queue && --use.count <= 0) {
      use.queue = nullptr;
      use.count = 0;
      g_uses_done.notify_all();
    }
}

bool in_use(const upnp_cp_queue *queue) {
  for (const queue_use &use : g_uses)
    if (use.queue == queue) return true;
  return false;
}

// The record's queue with a use taken, or null when the record is detached
// (its binding went) or the queue is being released.
upnp_cp_queue *record_queue(zr_lcx_slideshow *record) {
  // The check and the use are one step under the slideshow lock: a release
  // detaches the record under it first and then waits for the uses.
  std::lock_guard<std::mutex> guard(g_lock);
  if (!record->binding || !record->queue) return nullptr;
  return use_begin_locked(record->queue) ? record->queue : nullptr;
}

// The record's binding while it is attached; call with the queue's lock.
upnp_cp_queue_renderer *record_binding(zr_lcx_slideshow *record) {
  std::lock_guard<std::mutex> guard(g_lock);
  return record->binding;
}

// Detaches the binding's record (the thread ends at its next check); the
// caller holds the queue's lock.
void detach_slideshow(upnp_cp_queue_renderer *binding) {
  std::lock_guard<std::mutex> guard(g_lock);
  zr_lcx_slideshow *record = static_cast<zr_lcx_slideshow *>(binding->slideshow_context);
  if (record && record->binding == binding) record->binding = nullptr;
  binding->slideshow_context = nullptr;
}

void forget_record(zr_lcx_slideshow *record) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (zr_lcx_slideshow **link = &g_records; *link; link = &(*link)->next)
      if (*link == record) {
        *link = record->next;
        --g_record_count;
        break;
      }
  }
  upnp_free_impl(record);
}

int32_t stop_renderer(int32_t renderer) {
  if (zr_is_av_ldmr(static_cast<uint32_t>(renderer))) return zr_ldmr_stop();
  if (zr_is_img_ldmr(static_cast<uint32_t>(renderer))) return zr_ldmr_img_stop();
  return upnp_stop(renderer);
}

int32_t play_renderer(int32_t renderer) {
  if (zr_is_av_ldmr(static_cast<uint32_t>(renderer))) return zr_ldmr_play();
  if (zr_is_img_ldmr(static_cast<uint32_t>(renderer))) return zr_ldmr_img_play();
  return upnp_play(renderer);
}

int32_t renderer_state(int32_t renderer) {
  uint32_t state = ZR_LCX_TRANSPORT_NO_MEDIA_PRESENT;
  int32_t code;
  if (zr_is_av_ldmr(static_cast<uint32_t>(renderer)))
    code = zr_ldmr_get_state(&state, nullptr, nullptr, nullptr, nullptr);
  else if (zr_is_img_ldmr(static_cast<uint32_t>(renderer)))
    code = zr_ldmr_img_get_state(&state, nullptr);
  else {
    const int32_t network = upnp_gettransportstate(renderer);
    return network < 0 ? ZR_LCX_TRANSPORT_NO_MEDIA_PRESENT : network;
  }
  return code == 0 ? static_cast<int32_t>(state) : ZR_LCX_TRANSPORT_NO_MEDIA_PRESENT;
}

// The queue event text; released adds "<Released/>" behind "<Stopped/>".
upnp_string *queue_event_text(const char *queue_id, int32_t renderer, int32_t position, bool released) {
  upnp_string *event = upnp_string_create("<QueueEvent>", 160);
  zr_lcx__put_text(event, "QueueID", queue_id);
  zr_lcx__put_int(event, "RendererIndex", renderer);
  if (position < 0)
    zr_lcx__put(event, released ? "<Stopped/><Released/>" : "<Stopped/>");
  else
    zr_lcx__put_int(event, "Playing", position);
  zr_lcx__put(event, "</QueueEvent>");
  return event;
}

// What a renderer plays now, as far as its queue can tell.
enum class playing_uri { ours, other, unknown };

// Whether text (a URI as a renderer reports it, perhaps still escaped for
// XML) names sent, or the proxied form of sent the renderer was given.
bool same_uri(const char *text, const char *sent) {
  if (!text || !sent || !*sent) return false;
  if (std::strcmp(text, sent) == 0) return true;
  std::unique_ptr<char, upnp_mem_deleter> plain(upnp_strdup_impl(text));
  if (plain) upnp_xml_unescape(plain.get());
  if (plain && std::strcmp(plain.get(), sent) == 0) return true;
  char *proxied = nullptr;
  if (!upnp_cp_has_proxy_base() || upnp_cp_get_proxied_url(sent, nullptr, nullptr, &proxied) != 0) return false;
  std::unique_ptr<char, upnp_mem_deleter> kept(proxied);
  return proxied && (std::strcmp(text, proxied) == 0 || (plain && std::strcmp(plain.get(), proxied) == 0));
}

// Asks the renderer for the URI it plays and compares it with the one the
// queue sent. The image renderer is driven by this console alone.
playing_uri renderer_plays(int32_t renderer, const char *sent) {
  if (zr_is_img_ldmr(static_cast<uint32_t>(renderer))) return playing_uri::ours;
  char *current = nullptr;
  int32_t rc;
  if (zr_is_av_ldmr(static_cast<uint32_t>(renderer))) {
    current = static_cast<char *>(upnp_calloc_impl(1, k_uri_size));
    rc = current ? zr_ldmr_get_playinfo(current, static_cast<int32_t>(k_uri_size), nullptr, 0)
                 : UPNP_CLIENT_OUT_OF_MEMORY;
  } else {
    rc = upnp_get_MediaInfo(renderer, nullptr, nullptr, &current, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  std::unique_ptr<char, upnp_mem_deleter> kept(current);
  // A renderer that holds no URI (gmediarender forgets it at the end of a
  // track) was not given another one.
  if (rc != 0 || !current || !*current) return playing_uri::unknown;
  return same_uri(current, sent) ? playing_uri::ours : playing_uri::other;
}

// Lets the binding go of a renderer that another control point has taken
// over, when the binding still stands as it was when the renderer was
// asked (stopped by the user, or playing for the queue; the URI sent the
// same): it forgets the renderer (inactive, no stop requested, no URI, no
// slideshow) and does not advance, and the clients get a queue event
// "<Stopped/><Released/>". The caller holds a use of the queue and no
// lock; the use ends here before the event goes out, since a client's
// callback may release the queue.
void let_go(upnp_cp_queue *queue, int32_t renderer, const char *sent, bool after_stop) {
  upnp_string *event = nullptr;
  if (upnp_cp_lock_queue(queue)) {
    // The binding may have gone or been played again meanwhile.
    upnp_cp_queue_renderer *binding = upnp_cp_queue_get_renderer(queue, renderer, 3);
    const bool same_sent =
        binding && (binding->uri && sent ? std::strcmp(binding->uri, sent) == 0 : binding->uri == sent);
    const bool as_asked =
        same_sent && (after_stop ? binding->stopped != 0 : binding->active != 0 && binding->stopped == 0);
    if (as_asked) {
      binding->stopped = 0;
      binding->active = 0;
      if (binding->uri) upnp_free_impl(binding->uri);
      binding->uri = nullptr;
      if (binding->slideshow_context) detach_slideshow(binding);
      event = queue_event_text(queue->queue_id, renderer, -1, true);
    }
    upnp_cp_unlock_queue(queue);
  }
  use_end(queue);
  if (event) {
    if (after_stop)
      upnp_log_info_impl(LOG_SYSTEM, "LCX: renderer %d plays another control point's URI; the queue lets it go",
                         static_cast<int>(renderer));
    else
      upnp_log_info_impl(LOG_SYSTEM, "LCX: another control point took renderer %d over; the queue lets it go",
                         static_cast<int>(renderer));
    zr_lcx_send_queue_event(event, renderer);
  }
  upnp_string_free(event);
}

// The answer to a PLAYING or TRANSITIONING report of a renderer the user
// stopped through the queue, made with the queue's lock released (a use of
// the queue held when used is set): the queue's own URI is stopped again;
// another control point's playback is left alone and the binding lets go
// of the renderer.
void answer_play_after_stop(upnp_cp_queue *queue, int32_t renderer, const char *sent, bool used) {
  const playing_uri plays = renderer_plays(renderer, sent);
  // A renderer that cannot tell what it plays is stopped as before: it is
  // not known to play anything of another control point.
  if (plays != playing_uri::other) {
    upnp_log_info_impl(LOG_SYSTEM, "LCX: renderer %d plays %s after a stop; it is stopped again",
                       static_cast<int>(renderer), plays == playing_uri::ours ? "the queue's URI" : "an unknown URI");
    stop_renderer(renderer);
  }
  if (plays != playing_uri::other || !used) {
    if (used) use_end(queue);
    return;
  }
  let_go(queue, renderer, sent, true);
}

// Whether a report of the binding's renderer may tell of another control
// point: the queue plays there (active, not stopped by the user) and knows
// the URI it sent. While the queue sends a new URI it knows none (the
// renderer may hold either), and the renderer is asked what it holds now,
// so a report that comes late still compares the renderer's present URI
// with the one the queue set last.
bool watches_renderer(const upnp_cp_queue_renderer *binding) {
  return binding->active && !binding->stopped && binding->uri && binding->uri[0];
}

// Builds the event for the queue (a use of it held) and sends it after the
// use is given back: a client's callback may release the queue.
void send_event_and_end_use(upnp_cp_queue *queue, int32_t renderer, int32_t position, int32_t event_renderer) {
  upnp_string *event = zr_lcx_build_queue_event(queue, nullptr, event_renderer, position);
  use_end(queue);
  if (event) zr_lcx_send_queue_event(event, renderer);
  upnp_string_free(event);
}

int32_t position_of(upnp_cp_queue *queue, const upnp_cp_queue_object *object) {
  int32_t position = -1;
  if (object) upnp_cp_queue_get_index(queue, object, 0, &position);
  return position;
}

// Starts the slideshow thread of a new record; without a thread the
// record is detached and freed again.
void start_slideshow(upnp_cp_queue *queue, zr_lcx_slideshow *record) {
  if (upnp_start_thread(SlideshowPlayer, record, k_slideshow_priority) != 0) return;
  upnp_log_err_impl(LOG_SYSTEM, "LCX: SlideshowPlayer could not be started");
  if (upnp_cp_lock_queue(queue)) {
    upnp_cp_queue_renderer *binding = record_binding(record);
    if (binding) detach_slideshow(binding);
    upnp_cp_unlock_queue(queue);
  }
  forget_record(record);
}

const char *play_mode_name(int32_t mode) {
  static const char *const names[] = {"Normal", "Shuffle", "REPEAT_ONE", "REPEAT_ALL", "RANDOM", "DIRECT_1", "INTRO"};
  return mode >= 0 && mode < static_cast<int32_t>(std::size(names)) ? names[mode] : "None";
}

upnp_string *finish(upnp_string *answer, const upnp_xml_node *command, int32_t code, const char *text = nullptr) {
  return zr_lcx_xml_result(answer, command, text ? text : zr_lcx__text_of(code), static_cast<uint32_t>(code), -1);
}

// The renderer of a queue command: RendererIndex (child) with a value, else
// the queue's default renderer (-1 without one).
int32_t queue_renderer(const upnp_xml_node *command, upnp_cp_queue *queue) {
  return zr_lcx_device_index(command, "RendererIndex",
                             queue->default_renderer ? queue->default_renderer->device_index : -1, 0, -1);
}

bool is_position(const char *text) { return text && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')); }

// GetQueueInfo and GetPlayQueueInfo share their body.
upnp_string *queue_info(const upnp_xml_node *command, zr_lcx_session *session, bool with_position) {
  upnp_string *answer = zr_lcx__open_answer(command);
  upnp_cp_queue *queue = zr_lcx_get_queue_by_id(session, zr_lcx_child_value(command, "QueueID"), 1);
  if (!queue) return finish(answer, command, UPNP_CLIENT_INVALID_PARAMETER);
  const char *value = zr_lcx_child_value(command, "RendererIndex");
  const int32_t renderer = value && std::strcmp(value, "none") == 0 ? -1 : queue_renderer(command, queue);
  upnp_cp_queue_renderer *binding =
      value && std::strcmp(value, "none") == 0 ? nullptr : upnp_cp_queue_get_renderer(queue, renderer, 3);
  if (!binding) {
    upnp_cp_unlock_queue(queue);
    return finish(answer, command, UPNP_CLIENT_INVALID_INDEX, ZR_LCX_TEXT_RENDERER_MISSING);
  }
  zr_lcx__put_success(answer, -1);
  zr_lcx__put_text(answer, "QueueID", queue->queue_id);
  zr_lcx__put_int(answer, "RendererIndex", renderer);
  zr_lcx__put_int(answer, "SlideshowInterval", binding->slideshow_interval);
  zr_lcx__put_text(answer, "PlayMode", play_mode_name(binding->play_mode));
  zr_lcx__put_bool(answer, "Repeat", binding->repeat);
  zr_lcx__put_bool(answer, "Consume", binding->consume);
  zr_lcx__put_bool(answer, "SelectedOnly", binding->selected_only);
  const int32_t count = static_cast<int32_t>(queue->object_count);
  zr_lcx__put_int(answer, "Count", count);
  if (with_position) {
    if (binding->play_mode == ZR_LCX_PLAY_NONE) {
      zr_lcx__put(answer, "<Pending>0</Pending>");
    } else {
      // The current position, and the object the pending ones count from.
      int32_t current = -1;
      upnp_cp_queue_object *from = queue->first_object;
      if (binding->current_object) {
        current = position_of(queue, binding->current_object);
        from = current >= 0 ? binding->current_object->next : nullptr;
      } else if (binding->next_object) {
        const int32_t pending = position_of(queue, binding->next_object);
        current = pending > 0 ? pending - 1 : pending;
        from = pending >= 0 ? binding->next_object : nullptr;
      }
      int32_t waiting = 0;
      if (from && binding->play_mode != ZR_LCX_PLAY_REPEAT_ONE && binding->play_mode != ZR_LCX_PLAY_DIRECT_1) {
        if (binding->selected_only) {
          int32_t steps = 0;
          for (const upnp_cp_queue_object *o = from; o && steps <= count; o = o->next, ++steps)
            if (o->selected) ++waiting;
        } else {
          waiting = current < 0 ? count : count - current - 1;
        }
      }
      if (current >= 0) zr_lcx__put_int(answer, "CurrentIndex", current);
      zr_lcx__put_int(answer, "Pending", waiting < 0 ? 0 : waiting);
    }
  }
  upnp_cp_unlock_queue(queue);
  return zr_lcx__close_answer(answer, command);
}

// Asks the renderer what it holds while the queue plays there (the caller
// holds the queue's lock): another URI than the one the queue sent means
// another control point took the renderer over, and the binding lets it
// go. True when the caller is done (the lock released); false when it goes
// on with the lock held and *binding looked up again. The use that keeps
// the queue while it is unlocked ends once the lock is held again, before
// the caller's reaction, whose events may reach a client that releases
// the queue (a release waits for every use).
bool let_go_when_taken_over(upnp_cp_queue *queue, upnp_cp_queue_renderer **binding, int32_t renderer,
                            const char *reported) {
  if (!*binding || !watches_renderer(*binding)) return false;
  std::unique_ptr<char, upnp_mem_deleter> sent(upnp_strdup_impl((*binding)->uri));
  if (!sent || !use_begin(queue)) return false;
  upnp_cp_unlock_queue(queue);
  // A renderer that holds no URI any more may have played another control
  // point's to its end before the report was handled (on a loaded box,
  // seconds later): the URI the report itself named tells then.
  const playing_uri plays = renderer_plays(renderer, sent.get());
  if (plays == playing_uri::other ||
      (plays == playing_uri::unknown && reported && *reported && !same_uri(reported, sent.get()))) {
    let_go(queue, renderer, sent.get(), false);
    return true;
  }
  const bool locked = upnp_cp_lock_queue(queue) != 0;
  use_end(queue);
  if (!locked) return true;
  *binding = upnp_cp_queue_get_renderer(queue, renderer, 3);
  return false;
}

// The reaction to a report once the renderer is known to play for the
// queue (or cannot tell): the steps of a transport state. The caller holds
// the queue's lock; it is always released here.
void react(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding, int32_t renderer, int32_t state) {
  if (!binding) {
    upnp_cp_unlock_queue(queue);
    return;
  }
  const bool stopped_report = state == ZR_LCX_TRANSPORT_STOPPED;
  if (state == ZR_LCX_TRANSPORT_PLAYING || state == ZR_LCX_TRANSPORT_TRANSITIONING) {
    if (binding->stopped) {
      std::unique_ptr<char, upnp_mem_deleter> sent(binding->uri ? upnp_strdup_impl(binding->uri) : nullptr);
      const bool used = use_begin(queue);
      upnp_cp_unlock_queue(queue);
      answer_play_after_stop(queue, renderer, sent.get(), used);
      return;
    }
    binding->start_time = static_cast<int64_t>(getSystemTime());
    if (state == ZR_LCX_TRANSPORT_TRANSITIONING) {
      upnp_cp_unlock_queue(queue);
      return;
    }
  } else if (!stopped_report) {
    upnp_cp_unlock_queue(queue);
    return;
  }
  const int32_t mode = binding->play_mode;
  bool advance = true;
  int32_t noted = -1;
  if (stopped_report) {
    if (binding->pending || !binding->active || binding->stopped || mode == ZR_LCX_PLAY_DIRECT_1 ||
        (mode == ZR_LCX_PLAY_REPEAT_ONE && binding->consume))
      advance = false;
    if (advance && mode == ZR_LCX_PLAY_REPEAT_ONE) noted = position_of(queue, binding->current_object);
    if (binding->consume && !binding->pending && binding->current_object)
      upnp_cp_queue_remove_object(queue, binding->current_object, 0);
  }
  binding->pending = 0;
  zr_lcx_slideshow *record = nullptr;
  if (binding->image && binding->slideshow_interval > 0 && advance) {
    if (!binding->slideshow_context) record = setSlideshow(queue, binding);
    // The slideshow thread advances through the pictures.
    advance = false;
  } else if (binding->slideshow_context) {
    detach_slideshow(binding);
  }
  const bool tell_stop =
      stopped_report && !advance && (mode == ZR_LCX_PLAY_DIRECT_1 || (mode == ZR_LCX_PLAY_REPEAT_ONE && binding->consume));
  const bool used = stopped_report && (advance || tell_stop) && use_begin(queue);
  // A new slideshow's start may have to undo it under the queue's lock.
  const bool record_use = record && use_begin(queue);
  upnp_cp_unlock_queue(queue);
  if (record) start_slideshow(queue, record);
  if (record_use) use_end(queue);
  if (!used) return;
  if (!advance) {
    send_event_and_end_use(queue, renderer, -1, renderer);
    return;
  }
  int32_t position = -1;
  if (mode == ZR_LCX_PLAY_REPEAT_ONE) {
    position = play_renderer(renderer) == 0 ? noted : -1;
  } else if (upnp_cp_queue_play_next_valid(queue, renderer, &position) != 0) {
    upnp_cp_queue_set_active(queue, renderer, 0);
    position = -1;
  }
  send_event_and_end_use(queue, renderer, position, renderer);
}

}  // namespace

// ---- Renderer reports ----

int32_t zr_lcx_handle_renderer_event(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding, int32_t renderer,
                                     int32_t state, const char *reported) noexcept {
  if (!queue) return 0;
  // A PLAYING or STOPPED report while the queue plays there is checked
  // against the URI it sent before anything moves on: another control
  // point that set its own URI has taken the renderer over (its
  // SetAVTransportURI stops what played, and its track's end is no end of
  // the queue's).
  if ((state == ZR_LCX_TRANSPORT_PLAYING || state == ZR_LCX_TRANSPORT_STOPPED) &&
      let_go_when_taken_over(queue, &binding, renderer, reported))
    return 0;
  react(queue, binding, renderer, state);
  return 0;
}

int32_t zr_lcx_handle_renderer_uri(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding, int32_t renderer,
                                   const char *reported) noexcept {
  if (!queue) return 0;
  if (!let_go_when_taken_over(queue, &binding, renderer, reported)) upnp_cp_unlock_queue(queue);
  return 0;
}

void zr_lcx_queue_object_callback(void *data, int32_t event) noexcept {
  if (!data) return;
  if (event == UPNP_CP_QUEUE_EVENT_BINDING) {
    detach_slideshow(static_cast<upnp_cp_queue_renderer *>(data));
    return;
  }
  upnp_free_impl(data);
}

void zr_lcx_queue_released(upnp_cp_queue *queue) noexcept {
  if (!queue) return;
  std::unique_lock<std::mutex> guard(g_lock);
  for (zr_lcx_slideshow *record = g_records; record; record = record->next)
    if (record->queue == queue) {
      record->queue = nullptr;
      record->binding = nullptr;
    }
  // Every use in flight ends within the control point's time-outs: a
  // thread that waits for the queue's lock gets it, or sees it deleted.
  g_uses_done.wait(guard, [queue] { return !in_use(queue); });
}

zr_lcx_slideshow *setSlideshow(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding) noexcept {
  if (!queue || !binding) return nullptr;
  zr_lcx_slideshow *record = static_cast<zr_lcx_slideshow *>(upnp_calloc_impl(1, sizeof(zr_lcx_slideshow)));
  if (!record) return nullptr;
  record->queue = queue;
  record->binding = binding;
  record->recorded_position = position_of(queue, binding->current_object);
  std::lock_guard<std::mutex> guard(g_lock);
  binding->slideshow_context = record;
  record->next = g_records;
  g_records = record;
  ++g_record_count;
  return record;
}

int32_t zr_lcx_slideshow_count() noexcept {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_record_count;
}

void *SlideshowPlayer(void *argument) {
  upnp_init_thread("SlideshowPlayer");
  zr_lcx_slideshow *record = static_cast<zr_lcx_slideshow *>(argument);
  for (;;) {
    // Step 1: the library runs and the slideshow is attached.
    if (zr_lcx_is_terminating()) break;
    upnp_cp_queue *queue = record_queue(record);
    if (!queue) break;
    // Step 2: the interval, then the wait, counted from the later of its
    // start and the picture's last start.
    uint32_t interval = 0;
    if (upnp_cp_lock_queue(queue)) {
      upnp_cp_queue_renderer *binding = record_binding(record);
      interval = binding ? binding->slideshow_interval : 0;
      upnp_cp_unlock_queue(queue);
    }
    use_end(queue);
    if (interval > 0) {
      const int64_t t0 = static_cast<int64_t>(getSystemTime());
      const int64_t full = static_cast<int64_t>(interval) * 1000;
      int64_t remaining = full;
      while (remaining >= k_slideshow_min_wait_ms && !zr_lcx_is_terminating()) {
        Sleep(k_slideshow_step_ms);
        upnp_cp_queue *q = record_queue(record);
        if (!q) break;
        int64_t started = 0;
        if (upnp_cp_lock_queue(q)) {
          upnp_cp_queue_renderer *binding = record_binding(record);
          started = binding ? binding->start_time : 0;
          upnp_cp_unlock_queue(q);
        }
        use_end(q);
        if (started > t0) {
          const int64_t left = started + full - static_cast<int64_t>(getSystemTime());
          if (left <= full) remaining = left;
        } else {
          remaining -= k_slideshow_step_ms;
        }
      }
    }
    // Step 3.
    if (zr_lcx_is_terminating()) continue;
    queue = record_queue(record);
    if (!queue) continue;
    if (!upnp_cp_lock_queue(queue)) {
      use_end(queue);
      continue;
    }
    // Step 4: still valid?
    upnp_cp_queue_renderer *binding = record_binding(record);
    // An interval set to 0 while the slideshow runs ends it, rather than
    // advancing through the pictures without a pause.
    const bool valid = binding && binding->image && binding->active && !binding->stopped &&
                       binding->slideshow_interval > 0 && binding->slideshow_context == record &&
                       binding->device_index >= 0;
    int32_t shown = -1;
    int32_t renderer = -1;
    int32_t mode = ZR_LCX_PLAY_NORMAL;
    bool consume = false;
    if (valid) {
      shown = position_of(queue, binding->current_object);
      renderer = binding->device_index;
      mode = binding->play_mode;
      consume = binding->consume != 0;
      if (consume && binding->current_object) upnp_cp_queue_remove_object(queue, binding->current_object, 0);
    } else if (binding && binding->slideshow_context == record) {
      detach_slideshow(binding);
    }
    upnp_cp_unlock_queue(queue);
    // Step 5.
    if (!valid) {
      send_event_and_end_use(queue, -1, -1, -1);
      break;
    }
    // Step 6.
    if (mode == ZR_LCX_PLAY_DIRECT_1 || (mode == ZR_LCX_PLAY_REPEAT_ONE && consume)) {
      send_event_and_end_use(queue, renderer, -1, renderer);
      break;
    }
    // Steps 7 and 8: a paused renderer, or one the user moved, waits a new
    // full interval.
    const int32_t state = renderer_state(renderer);
    if (state == ZR_LCX_TRANSPORT_PAUSED_PLAYBACK || shown != record->recorded_position) {
      use_end(queue);
      Sleep(k_slideshow_moved_ms);
      record->recorded_position = shown;
      continue;
    }
    // Step 9: the same picture stays.
    if (mode == ZR_LCX_PLAY_REPEAT_ONE) {
      use_end(queue);
      record->recorded_position = shown;
      continue;
    }
    // Step 10: the next picture.
    int32_t position = -1;
    if (upnp_cp_queue_play_next_valid(queue, renderer, &position) != 0) {
      upnp_cp_queue_set_active(queue, renderer, 0);
      position = -1;
    }
    record->recorded_position = position;
    send_event_and_end_use(queue, renderer, position, renderer);
  }
  forget_record(record);
  return nullptr;
}

// ---- Queue events ----

upnp_string *zr_lcx_build_queue_event(upnp_cp_queue *queue, const char *queue_id, int32_t renderer,
                                      int32_t position) noexcept {
  char *own_id = nullptr;
  if (queue) {
    if (!upnp_cp_lock_queue(queue)) return nullptr;
    if (renderer >= 0 && position >= 0) {
      upnp_cp_queue_renderer *binding = upnp_cp_queue_get_renderer(queue, renderer, 3);
      if (binding && binding->stopped) {
        upnp_cp_unlock_queue(queue);
        return nullptr;
      }
    }
    if (!queue_id && queue->queue_id) own_id = upnp_strdup_impl(queue->queue_id);
    upnp_cp_unlock_queue(queue);
  }
  upnp_string *event = queue_event_text(queue_id ? queue_id : own_id, renderer, position, false);
  zr_lcx__free(own_id);
  return event;
}

// ---- Play settings and the commands ----

int32_t zr_lcx_apply_queue_settings(upnp_string **answer, const upnp_xml_node *command, zr_lcx_session *session,
                                    int32_t echo, upnp_cp_queue **out_queue, int32_t *out_renderer) noexcept {
  if (out_queue) *out_queue = nullptr;
  if (out_renderer) *out_renderer = -1;
  upnp_string *text = zr_lcx__open_answer(command);
  upnp_cp_queue *queue = zr_lcx_get_queue_by_id(session, zr_lcx_child_value(command, "QueueID"), 1);
  if (!queue) {
    *answer = text;
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  const int32_t renderer = queue_renderer(command, queue);
  upnp_cp_queue_renderer *binding = upnp_cp_queue_get_renderer(queue, renderer, 3);
  zr_lcx__put_text(text, "QueueID", queue->queue_id);
  zr_lcx__put_int(text, "RendererIndex", renderer);
  if (!binding) {
    upnp_cp_unlock_queue(queue);
    *answer = text;
    return UPNP_CLIENT_INVALID_INDEX;
  }
  const char *interval = zr_lcx_wide_value(command, "SlideshowInterval");
  if (zr_lcx_digit_led(interval)) binding->slideshow_interval = static_cast<uint16_t>(upnp_atoui(interval));
  const int32_t mode = upnp_client_convert_playmode2(zr_lcx_child_value(command, "PlayMode"));
  int32_t code = UPNP_CLIENT_OK;
  if (mode != ZR_LCX_PLAY_NONE) code = upnp_cp_queue_set_playmode(queue, binding, mode);
  // The flags apply also when the play mode was refused.
  binding->repeat = zr_lcx_tri_state(zr_lcx_child_value(command, "Repeat"), binding->repeat);
  binding->consume = zr_lcx_tri_state(zr_lcx_child_value(command, "Consume"), binding->consume);
  binding->selected_only = zr_lcx_tri_state(zr_lcx_child_value(command, "SelectedOnly"), binding->selected_only);
  if (echo) {
    zr_lcx__put_int(text, "SlideshowInterval", binding->slideshow_interval);
    zr_lcx__put_text(text, "PlayMode", play_mode_name(binding->play_mode));
    zr_lcx__put_bool(text, "Repeat", binding->repeat);
    zr_lcx__put_bool(text, "Consume", binding->consume);
    zr_lcx__put_bool(text, "SelectedOnly", binding->selected_only);
  }
  if (out_queue) *out_queue = queue;
  if (out_renderer) *out_renderer = renderer;
  upnp_cp_unlock_queue(queue);
  *answer = text;
  return code;
}

upnp_string *zr_lcx_cmd_change_queue_play_mode(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = nullptr;
  const int32_t code = zr_lcx_apply_queue_settings(&answer, command, session, 1, nullptr, nullptr);
  return finish(answer, command, code, code == UPNP_CLIENT_INVALID_INDEX ? ZR_LCX_TEXT_RENDERER_MISSING : nullptr);
}

upnp_string *zr_lcx_cmd_play_queue(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = nullptr;
  upnp_cp_queue *queue = nullptr;
  int32_t renderer = -1;
  int32_t code = zr_lcx_apply_queue_settings(&answer, command, session, 0, &queue, &renderer);
  if (code != UPNP_CLIENT_OK)
    return finish(answer, command, code, code == UPNP_CLIENT_INVALID_INDEX ? ZR_LCX_TEXT_RENDERER_MISSING : nullptr);
  // The queue was handed back unlocked; it is taken again for the play.
  queue = zr_lcx_get_queue_by_id(session, zr_lcx_child_value(command, "QueueID"), 1);
  if (!queue) return finish(answer, command, UPNP_CLIENT_INVALID_PARAMETER);
  const char *start = zr_lcx_child_value(command, "StartIndex");
  if (start) {
    code = is_position(start) ? upnp_cp_queue_skipto(queue, renderer, 0, zr_lcx_as_integer(start), nullptr, nullptr)
                              : UPNP_CLIENT_INVALID_PARAMETER;
    if (code != UPNP_CLIENT_OK) {
      upnp_cp_unlock_queue(queue);
      return finish(answer, command, code);
    }
  }
  const bool used = use_begin(queue);
  upnp_cp_unlock_queue(queue);
  if (!used) return finish(answer, command, UPNP_CLIENT_FAILED);
  if (!zr_is_ldmr(renderer)) {
    upnp_control_enable_auto_subscription(renderer, 1, 1);
    Sleep(k_subscribe_pause_ms);
  }
  int32_t position = -1;
  code = upnp_cp_queue_play(queue, renderer, &position);
  if (position >= 0) zr_lcx__put_int(answer, "CurrentIndex", position);
  if (code == UPNP_CLIENT_OK && upnp_cp_lock_queue(queue)) {
    upnp_cp_queue_renderer *binding = upnp_cp_queue_get_renderer(queue, renderer, 3);
    if (binding && binding->image && binding->slideshow_interval > 0)
      zr_lcx_handle_renderer_event(queue, binding, renderer, ZR_LCX_TRANSPORT_PLAYING, nullptr);
    else
      upnp_cp_unlock_queue(queue);
  }
  use_end(queue);
  return finish(answer, command, code);
}

upnp_string *zr_lcx_cmd_shuffle_queue(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx_xml_answer_open(command, nullptr, 128, 1);
  upnp_cp_queue *queue = zr_lcx_get_queue_by_id(session, zr_lcx_child_value(command, "QueueID"), 1);
  if (!queue) return finish(answer, command, UPNP_CLIENT_INVALID_PARAMETER);
  const int32_t code = upnp_cp_shuffle_queue(queue, 0);
  zr_lcx__put_text(answer, "QueueID", queue->queue_id);
  upnp_cp_unlock_queue(queue);
  return finish(answer, command, code);
}

upnp_string *zr_lcx_cmd_skip_queue_object(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx__open_answer(command);
  const char *target = zr_lcx_child_value(command, "Target");
  if (!target) return finish(answer, command, UPNP_CLIENT_INVALID_PARAMETER);
  upnp_cp_queue *queue = zr_lcx_get_queue_by_id(session, zr_lcx_child_value(command, "QueueID"), 1);
  if (!queue) return finish(answer, command, UPNP_CLIENT_INVALID_PARAMETER);
  const int32_t renderer = queue_renderer(command, queue);
  zr_lcx__put_text(answer, "QueueID", queue->queue_id);
  zr_lcx__put_int(answer, "RendererIndex", renderer);
  const bool used = use_begin(queue);
  upnp_cp_unlock_queue(queue);
  if (!used) return finish(answer, command, UPNP_CLIENT_FAILED);
  static const struct {
    const char *name;
    int32_t kind;
  } k_directions[] = {{"next", UPNP_CP_QUEUE_STEP_NEXT},
                      {"previous", UPNP_CP_QUEUE_STEP_PREVIOUS},
                      {"first", UPNP_CP_QUEUE_STEP_FIRST},
                      {"last", UPNP_CP_QUEUE_STEP_LAST}};
  int32_t current = -1;
  int32_t supported = 0;
  int32_t code;
  if (is_position(target)) {
    code = upnp_cp_queue_skipto(queue, renderer, 1, zr_lcx_as_integer(target), &current, &supported);
  } else {
    int32_t kind = UPNP_CP_QUEUE_STEP_NONE;
    for (const auto &direction : k_directions)
      if (std::strcmp(direction.name, target) == 0) kind = direction.kind;
    code = upnp_cp_queue_skip(queue, renderer, 1, kind, &current, &supported);
  }
  use_end(queue);
  if (code != UPNP_CLIENT_OK && code != UPNP_CLIENT_NOT_FOUND) return finish(answer, command, code);
  zr_lcx__put_int(answer, "CurrentIndex", current);
  if (code != UPNP_CLIENT_OK) return finish(answer, command, code);
  zr_lcx__put_bool(answer, "qh:supported", supported);
  return finish(answer, command, code);
}

upnp_string *zr_lcx_cmd_get_queue_info(const upnp_xml_node *command, zr_lcx_session *session) {
  return queue_info(command, session, false);
}

upnp_string *zr_lcx_cmd_get_play_queue_info(const upnp_xml_node *command, zr_lcx_session *session) {
  return queue_info(command, session, true);
}
