#pragma once

// Sessions of the control-point API and their polled event queues, and the
// registry of the play queues all sessions share.
//
// Every XML command runs on behalf of a session: it remembers the client's
// current server and renderer, a free-form information text and its default
// queue, and, while the client polls for events, two queues of pending
// events. The API session serves the application in this process; further
// sessions are keyed by a remote client's MAC, else its IP.
//
// Each session has its own lock (its list member's); the session list has a
// lock of its own. Lock order: a session, then the queue registry, then
// one queue; the registry is left before the session, a queue is handed to
// the caller locked. No lock is held across a callback of the registry's
// walk other than the visited queue's.
//
// Sessions belong to the session list and are freed by zr_lcx_session_exit
// (busy sessions by their closing); event texts passed in are copied.

#include <cstdint>

#include "upnp_client_list.h"
#include "upnp_string.h"
#include "upnp_xml.h"

struct HTTP_request;
struct upnp_cp_queue;

// Sizes of the MAC and IP texts.
constexpr int32_t ZR_LCX_SESSION_MAC_SIZE = 32;
constexpr int32_t ZR_LCX_SESSION_IP_SIZE = 17;

// MAC and IP texts of a client on this host.
#define ZR_LCX_LOCAL_MAC "00:00:00:00:00"
#define ZR_LCX_LOCAL_IP "127.0.0.1"

// Kinds of queued events: network list 0 server, 1 renderer; renderer list
// 1 LastChange event, 16 queue event.
enum zr_lcx_session_event_kind : int32_t {
  ZR_LCX_EVENT_SERVER = 0,
  ZR_LCX_EVENT_RENDERER = 1,
  ZR_LCX_EVENT_QUEUE = 16,
};

struct zr_lcx_session {
  int32_t current_server;    // -1 none
  int32_t current_renderer;  // -1 none
  char *session_info;        // owned; null when none
  char *default_queue_id;    // owned; null when none
  HTTP_request *client_request;
  upnp_client_list *network_events;   // zr_lcx_session_event items; null while polling is off
  upnp_client_list *renderer_events;  // likewise
  int32_t socket;                     // -1 when none
  char MAC[ZR_LCX_SESSION_MAC_SIZE];
  char IP[ZR_LCX_SESSION_IP_SIZE];
  int64_t last_access;  // seconds since 1970
  int32_t busy;
  int32_t api;
  int32_t drop_previous;
};

struct zr_lcx_session_event {
  int32_t kind;
  int32_t device_index;
  char *text;                  // owned; null while held as a merged tree
  upnp_xml_node *merged_tree;  // owned; renderer events only
  int32_t added;               // network events: 1 added, 0 removed; others 1
};

// The play-queue operations the registry needs; the manager installs the
// play queues' own (upnp_cp_queue.h) at its first start. Until then, or
// with an entry missing, the registry operations that need it fail (0 or
// null).
struct zr_lcx_queue_ops {
  upnp_cp_queue *(*next)(const upnp_cp_queue *queue);
  void (*set_next)(upnp_cp_queue *queue, upnp_cp_queue *next);
  const char *(*queue_id)(const upnp_cp_queue *queue);
  // 1 when held (re-entrant for the holding thread); 0 when the library stops.
  int32_t (*lock)(upnp_cp_queue *queue);
  void (*unlock)(upnp_cp_queue *queue);
  // First queue from list on with a binding for the renderer (flags 1
  // default, 2 further, 3 both); a negative index selects the first queue
  // without any such binding.
  upnp_cp_queue *(*find_by_renderer)(upnp_cp_queue *list, int32_t renderer, int32_t require_active,
                                     int32_t flags);
  // The binding of the renderer, null when none.
  void *(*get_renderer)(upnp_cp_queue *queue, int32_t renderer, int32_t flags);
  void (*release)(upnp_cp_queue *queue);
};

// ---- Lifecycle ----

// Installs the queue operations (copied; null restores the empty table).
void zr_lcx_set_queue_ops(const zr_lcx_queue_ops *ops) noexcept;

// Creates the session list once; releases it with every session.
void zr_lcx_session_init() noexcept;
void zr_lcx_session_exit() noexcept;

// Finds, resumes or creates a session (see the source for the rules); null
// while terminating, without memory, or without a socket unless is_api.
zr_lcx_session *zr_lcx_get_session(int32_t socket, int32_t current_server, int32_t current_renderer,
                                   const char *default_queue_id, const char *session_info,
                                   HTTP_request *client_request, int32_t is_api) noexcept;
zr_lcx_session *zr_lcx_get_api_session() noexcept;

// Ends one request's use of a session: the socket is closed, a busy
// session is removed and freed, any other one unlocked.
void zr_lcx_close_session(zr_lcx_session *session, int32_t already_locked) noexcept;

int32_t zr_lcx_is_valid_session(const zr_lcx_session *session) noexcept;
// 1 with the session's lock held; 0 when it is gone or no longer valid.
int32_t zr_lcx_lock_session(zr_lcx_session *session) noexcept;
void zr_lcx_unlock_session(zr_lcx_session *session) noexcept;

// Iterate the sessions in creation order (not locked).
zr_lcx_session *zr_lcx_get_first_session() noexcept;
zr_lcx_session *zr_lcx_get_next_session(zr_lcx_session *session) noexcept;

void zr_lcx_session_update_last_access(zr_lcx_session *session, int32_t take_lock) noexcept;
int32_t zr_lcx_session_is_polling(zr_lcx_session *session, int32_t already_locked) noexcept;

// Appends one line per session to text (a new string when null); returns
// the text (null when nothing could be written to a null text).
[[nodiscard]] upnp_string *zr_lcx_list_sessions(upnp_string *text) noexcept;

// The session of a remote client (locked), null when none; mac and ip (at
// least 32 and 17 bytes, or null) get the client's texts.
zr_lcx_session *zr_lcx_find_client_session(int32_t socket, HTTP_request *client_request, char *mac, char *ip,
                                           int32_t skip_busy) noexcept;

// Destroy functions of the two kinds of list.
void zr_lcx_session_destroy(void *session, int32_t reason) noexcept;
void zr_lcx_session_event_destroy(void *event, int32_t reason) noexcept;

// ---- Polled events ----

void zr_lcx_session_enable_polling_events(zr_lcx_session *session, int32_t enable) noexcept;
void zr_lcx_session_fill_network_events(zr_lcx_session *session) noexcept;
void zr_lcx_session_store_network_event(zr_lcx_session *session, const char *text, int32_t kind, int32_t index,
                                        int32_t added, int32_t already_locked) noexcept;
void zr_lcx_session_store_renderer_event(zr_lcx_session *session, int32_t renderer, const char *text) noexcept;
void zr_lcx_session_store_queue_event(zr_lcx_session *session, int32_t renderer, const char *text) noexcept;
void zr_lcx_session_remove_network_events(zr_lcx_session *session, int32_t kind) noexcept;
int32_t zr_lcx_session_get_network_event_count(zr_lcx_session *session) noexcept;
int32_t zr_lcx_session_get_renderer_event_count(zr_lcx_session *session) noexcept;

// Append up to maximum (0: all) of the oldest events to *answer (a new
// string when null) and remove them. 0, 2 (no answer pointer or the
// session cannot be locked) or 8 (events taken but not written).
int32_t zr_lcx_session_get_network_events(zr_lcx_session *session, uint32_t maximum, upnp_string **answer,
                                          uint32_t *returned, uint32_t *total) noexcept;
int32_t zr_lcx_session_get_renderer_events(zr_lcx_session *session, uint32_t maximum, upnp_string **answer,
                                           uint32_t *returned, uint32_t *total) noexcept;

// ---- Queue registry (queues come back locked; the caller unlocks) ----

upnp_cp_queue *zr_lcx_get_queue_for_renderer(zr_lcx_session *session, int32_t renderer, void **binding) noexcept;
upnp_cp_queue *zr_lcx_get_queue_by_id(zr_lcx_session *session, const char *queue_id, int32_t use_default) noexcept;
int32_t zr_lcx_add_queue(zr_lcx_session *session, upnp_cp_queue *queue, int32_t make_default) noexcept;
int32_t zr_lcx_remove_queue(zr_lcx_session *session, const char *queue_id) noexcept;
[[nodiscard]] char *zr_lcx_get_default_queue_id(zr_lcx_session *session) noexcept;
void zr_lcx_set_default_queue_id(zr_lcx_session *session, const char *queue_id) noexcept;

// Visits queues under the session and registry locks; a callback result of
// 0 ends the walk.
typedef int32_t (*zr_lcx_queue_visitor)(upnp_cp_queue *queue, void *user, int32_t is_default);
void zr_lcx_iterate_queues(zr_lcx_session *session, zr_lcx_queue_visitor callback, int32_t renderer,
                           int32_t default_only, void *user) noexcept;

// The installed queue operations (for the manager's release of the list).
const zr_lcx_queue_ops *zr_lcx_get_queue_ops() noexcept;
