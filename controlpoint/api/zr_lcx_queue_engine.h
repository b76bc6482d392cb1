#pragma once

// The queue playback engine: what a play queue does when its renderer
// reports a transport state (end of an object: the next one, a repeat, a
// consumed object; playing: the start time and the slideshow), the
// "SlideshowPlayer" threads that advance through pictures, the queue events
// that tell the session's clients what a queue plays, and the XML commands
// that set play settings, start, shuffle and skip a queue and report its
// state.
//
// Threads: renderer reports arrive on the control point's event thread and
// on the local renderers' threads, commands on the command thread, and each
// slideshow runs on its own thread. A binding is changed only under its
// queue's lock; device calls and event sending happen after it is released.
//
// A queue that the engine uses without holding its lock (a slideshow that
// sleeps, a play-next after a report) is held by a use: releasing the queue
// (zr_lcx_queue_released, called by the manager before it frees a queue)
// first detaches every slideshow of it and waits until no use is left, so
// a released queue is never touched again.

#include <cstdint>

#include "zr_lcx_xml.h"

struct upnp_cp_queue;
struct upnp_cp_queue_renderer;

// Transport states the engine reacts to, and the one a failed state query
// counts as.
enum zr_lcx_transport_state : int32_t {
  ZR_LCX_TRANSPORT_STOPPED = 0,
  ZR_LCX_TRANSPORT_PLAYING = 1,
  ZR_LCX_TRANSPORT_TRANSITIONING = 2,
  ZR_LCX_TRANSPORT_PAUSED_PLAYBACK = 3,
  ZR_LCX_TRANSPORT_NO_MEDIA_PRESENT = 6,
};

// Play modes of a binding; 0xffff is none.
enum zr_lcx_play_mode : int32_t {
  ZR_LCX_PLAY_NORMAL = 0,
  ZR_LCX_PLAY_SHUFFLE = 1,
  ZR_LCX_PLAY_REPEAT_ONE = 2,
  ZR_LCX_PLAY_REPEAT_ALL = 3,
  ZR_LCX_PLAY_RANDOM = 4,
  ZR_LCX_PLAY_DIRECT_1 = 5,
  ZR_LCX_PLAY_INTRO = 6,
  ZR_LCX_PLAY_NONE = 0xffff,
};

// The record of one slideshow thread: owned by the thread, which frees it
// when it ends. The fields are guarded by the engine's slideshow lock.
struct zr_lcx_slideshow {
  upnp_cp_queue *queue;             // null once the queue is being released
  upnp_cp_queue_renderer *binding;  // null tells the thread to end
  int32_t recorded_position;        // queue position of the object last shown
  zr_lcx_slideshow *next;           // the engine's list of live records
};

// ---- Renderer reports ----

// Reacts to a transport state (0 STOPPED, 1 PLAYING, 2 TRANSITIONING;
// others are ignored) of the renderer that binding drives. The caller
// holds the queue's lock; it is always released here. Null queue: nothing.
// A renderer the user stopped through the queue that reports PLAYING or
// TRANSITIONING is stopped again while it plays the URI the queue set (or
// cannot tell what it plays). A renderer that holds another URI than the
// one the queue set, when it reports PLAYING or TRANSITIONING after a user
// stop, or PLAYING or STOPPED while the queue plays there (not while it
// sends an object of its own), has been taken over by another control
// point: the binding lets go of it (stop requested and active cleared, its
// URI forgotten, no advance) and the clients get a queue event
// "<Stopped/><Released/>". reported (may be null) is the URI the report
// itself named: when the renderer holds no URI by the time it is asked,
// another URI named there is the other control point's.
int32_t zr_lcx_handle_renderer_event(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding, int32_t renderer,
                                     int32_t state, const char *reported) noexcept;

// Reacts to a renderer event that names a URI the renderer was given
// (AVTransportURI or CurrentTrackURI) whatever its transport state: a
// renderer that holds another URI than the one the queue set, while the
// queue plays there, has been taken over, as above. The caller holds the
// queue's lock; it is always released here. Null queue: nothing.
int32_t zr_lcx_handle_renderer_uri(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding, int32_t renderer,
                                   const char *reported) noexcept;

// The object callback of the queues that the commands create: frees an
// object's private data (events 0 and 1) and detaches the slideshow of a
// binding being released (event 2).
void zr_lcx_queue_object_callback(void *data, int32_t event) noexcept;

// Called before a queue is freed: detaches its slideshows and waits until
// no thread uses the queue any more. The caller holds no queue lock.
void zr_lcx_queue_released(upnp_cp_queue *queue) noexcept;

// A new slideshow record for the binding (stored in it), or null without
// memory. The caller holds the queue's lock.
zr_lcx_slideshow *setSlideshow(upnp_cp_queue *queue, upnp_cp_queue_renderer *binding) noexcept;

// The slideshow thread body; the argument is its record.
void *SlideshowPlayer(void *record);

// The number of slideshow threads alive (for tests and the status).
int32_t zr_lcx_slideshow_count() noexcept;

// ---- Queue events ----

// "<QueueEvent><QueueID>id</QueueID><RendererIndex>n</RendererIndex>" then
// "<Stopped/>" (position below 0) or "<Playing>position</Playing>", then
// "</QueueEvent>". With a queue its lock is taken; null when the renderer's
// binding has stop requested and a position is given (no Playing after a
// user stop). Without an id the queue's is used. A new string
// (upnp_string_free), null without memory.
[[nodiscard]] upnp_string *zr_lcx_build_queue_event(upnp_cp_queue *queue, const char *queue_id, int32_t renderer,
                                                    int32_t position) noexcept;

// ---- Play settings and the commands ----

// The play-settings step of PlayQueue and ChangeQueuePlayMode: opens the
// answer, finds the queue and the binding, applies SlideshowInterval,
// PlayMode, Repeat, Consume and SelectedOnly, echoes them with echo. The
// code (0, 1 no binding, 2 no queue or a refused play mode); queue and
// renderer are handed back (the queue unlocked; null when none).
int32_t zr_lcx_apply_queue_settings(upnp_string **answer, const upnp_xml_node *command, zr_lcx_session *session,
                                    int32_t echo, upnp_cp_queue **queue, int32_t *renderer) noexcept;

upnp_string *zr_lcx_cmd_play_queue(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_shuffle_queue(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_skip_queue_object(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_change_queue_play_mode(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_queue_info(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_play_queue_info(const upnp_xml_node *command, zr_lcx_session *session);
