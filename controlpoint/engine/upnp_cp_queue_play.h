#pragma once

// Playing a queue on a renderer: moving a renderer binding to the first,
// last, next, previous or a given object of its queue, preparing that
// object and sending it to the renderer, either only as its transport URI
// or set and played. The control-point API's playback engine calls these
// when it reacts to transport-state events, the slideshow timer and its
// Play, Skip and Next commands.
//
// The queue lock is taken only to choose and prepare the object; it is
// released before the renderer is asked anything, and taken again briefly
// to store the active and image flags. Renderer refusals (9, and UPnP
// codes of 300 and above) mean that the object is skipped: the step answers
// 0 with out playable 0, so that the caller can move on. Results otherwise
// follow upnp_cp_queue.h.

#include <cstdint>

struct upnp_cp_queue;

// Step kinds (the API's targets "first", "last", "next", "previous"); 0
// chooses nothing unless a position is given.
enum upnp_cp_queue_step_kind : int32_t {
  UPNP_CP_QUEUE_STEP_NONE = 0,
  UPNP_CP_QUEUE_STEP_FIRST = 1,
  UPNP_CP_QUEUE_STEP_LAST = 2,
  UPNP_CP_QUEUE_STEP_NEXT = 3,
  UPNP_CP_QUEUE_STEP_PREVIOUS = 4,
};

// The metadata a URL object is sent with, as a new text (upnp_free_impl):
// escaped DIDL-Lite stays, plain DIDL-Lite is escaped once, a bare item or
// container element (plain or escaped) is wrapped into escaped DIDL-Lite;
// null for anything else, a null text or when memory runs out.
[[nodiscard]] char *upnp_cp_normalize_uri_metadata(const char *metadata) noexcept;

// The playback step: chooses the target (by position, or by kind from the
// binding's current or next object, wrapping with the repeat flag and
// reshuffling first in SHUFFLE with play), makes it the binding's current
// object (pending set), prepares it and, without play, reports in out
// playable whether the renderer supports it; with play sends it as the
// transport URI and plays it when start_now is set or the renderer plays
// already. 1 without a binding for the device, 20 for a play while the
// user stopped (the active flag cleared), 9 without a target, 500 for an
// object without object id and URL, 8 out of memory.
int32_t upnp_cp_queue_step(upnp_cp_queue *queue, int32_t device_index, int32_t play, int32_t start_now,
                           int32_t step_kind, int32_t position, int32_t by_position, int32_t *out_position,
                           int32_t *out_playable) noexcept;

// Plays the binding's current object, else its next object, else the first
// (the queue reshuffled first in SHUFFLE); clears the stopped flag. When
// the renderer refuses the object the following objects are tried
// (upnp_cp_queue_play_next_valid). Out position -1 on failure.
int32_t upnp_cp_queue_play(upnp_cp_queue *queue, int32_t device_index, int32_t *out_position) noexcept;

// The step by kind, and by position.
int32_t upnp_cp_queue_skip(upnp_cp_queue *queue, int32_t device_index, int32_t play, int32_t step_kind,
                           int32_t *out_position, int32_t *out_playable) noexcept;
int32_t upnp_cp_queue_skipto(upnp_cp_queue *queue, int32_t device_index, int32_t play, int32_t position,
                             int32_t *out_position, int32_t *out_playable) noexcept;

// Steps to the next object and plays it until the renderer accepts one: 0
// with its position; 9 at the end without repeat or after one round; the
// step's errors (1 to 299) as they are; while the control point stops the
// last result (11 when none was tried).
int32_t upnp_cp_queue_play_next_valid(upnp_cp_queue *queue, int32_t device_index, int32_t *out_position) noexcept;
