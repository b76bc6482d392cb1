#pragma once

// The control point's GENA client: the SUBSCRIBE, renewal and UNSUBSCRIBE
// exchanges with a device's event URL, the bookkeeping of each subscription
// in the device records, the receiver of the NOTIFY requests that arrive
// at the control point's own HTTP server, the queue that carries them to
// the notifier thread, and their hand-over to the API's callback. It also
// holds the readers used on event and DIDL texts (SID, SEQ and TIMEOUT of
// a header, the transport state of a LastChange body, attributes of a
// DIDL object's res element).
//
// Who calls what: the subscribe and unsubscribe threads of the engine (and
// its stop) run the exchanges; they hold the control-point lock only while
// they copy from or write to a record, never during the exchange. NOTIFY
// requests come in on the HTTP connection threads, which take only the
// event-queue lock, briefly, to append. Events are delivered on CP_NOTIFIER
// only, one at a time, in arrival order, with no lock held during the
// callback. The event-queue lock is never held while the control-point
// lock is taken.
//
// Anyone can send a NOTIFY. One whose SID no service of a device record
// holds is answered 412 before its body is read; a body is read up to
// UPNP_CP_EVENT_BODY_MAX (413 beyond). Anyone who has seen a SID on the
// network could send events for it, so an event is delivered only when its
// NOTIFY came from the host of the base URL of the device whose
// subscription holds the SID; others are answered 200 and dropped on
// delivery. The queue is bounded in events and in body bytes: a flood
// drops the oldest events (logged).

#include <cstddef>
#include <cstdint>

#include "http_server.h"

struct upnp_cp_renderer;
struct upnp_cp_server;
struct upnp_cp_service;
struct upnp_xml_node;

// Room of the request and response header texts of an exchange.
constexpr size_t UPNP_CP_EVENT_BUFFER_SIZE = 8192;
// Time-out asked for when the caller gives none.
constexpr int32_t UPNP_CP_DEFAULT_SUBSCRIBE_TIMEOUT = 300;
// Events the queue holds at most; a further one drops the oldest.
constexpr int32_t UPNP_CP_EVENT_QUEUE_MAX = 256;
// Largest NOTIFY body read (a LastChange event takes a few KB).
constexpr int64_t UPNP_CP_EVENT_BODY_MAX = 64 * 1024;
// Body bytes the queue holds at most; a further event drops the oldest.
constexpr size_t UPNP_CP_EVENT_QUEUE_BYTES = 1024 * 1024;
// Longest a NOTIFY with a SID not (yet) ours waits for fresh subscriptions
// under way, one of which may be about to store it.
constexpr int32_t UPNP_CP_EVENT_SID_WAIT_MS = 10000;
// Longest response body of an exchange that is read and thrown away
// before the connection closes.
constexpr int64_t UPNP_CP_EVENT_DISCARD_MAX = 64 * 1024;

// One received NOTIFY, owned by the queue until it is delivered or dropped.
struct upnp_cp_subscription_event {
  char *SID;                         // heap text
  char *body;                        // heap copy of the request body; null when it was empty
  uint32_t SEQ;
  upnp_cp_subscription_event *next;
  char peer_IP[HTTP_IP_SIZE];        // the address the NOTIFY came from
};

// Takes the lock that guards the records (non-zero when held) and gives it
// back; the engine passes the control-point lock's pair.
typedef int32_t (*upnp_cp_lock_function)();
typedef void (*upnp_cp_unlock_function)();

// The API's event callback: device type (0 server, 1 renderer), slot index,
// service bit (8 ContentDirectory, 4 AVTransport, 2 RenderingControl), SEQ
// and the body (null when empty; valid only during the call). Runs on
// CP_NOTIFIER without any lock; its result is ignored.
typedef int32_t (*upnp_cp_subscription_callback)(int32_t type, int32_t index, int32_t service, uint32_t seq,
                                                 const char *body);

// Run for every NOTIFY on its connection thread before the answer; a
// non-zero result closes the connection after it.
typedef int (*upnp_cp_notification_callback)(HTTP_request *request);

// ---- Lifecycle ----

// Opens the event queue (dropping anything left in it) and registers the
// NOTIFY handler for every URL, body read first, unless it is registered
// already. Call before the servers start.
void upnp_cp_eventing_init() noexcept;

// Drops every queued event and closes the queue; NOTIFY requests are then
// answered without being queued.
void upnp_cp_eventing_exit() noexcept;

// Stores the event callback; null unregisters it and drops what is queued.
void upnp_cp_register_subscription_callback(upnp_cp_subscription_callback callback) noexcept;

// Stores the callback run for every NOTIFY; null unregisters it.
void upnp_cp_register_notification_callback(upnp_cp_notification_callback callback) noexcept;

// ---- Receiving and delivering ----

// The NOTIFY handler (registered without the server reading the body):
// while a callback is registered, refuses a NOTIFY whose SID is not ours
// with 412 and a body beyond UPNP_CP_EVENT_BODY_MAX with 413, else reads
// the body and queues {SID, body, SEQ, sender}; runs the notification
// callback and answers 200 with an empty body. A request without any body
// is not answered and its connection closes (result 1), as does one whose
// body was not read.
int upnp_eventing_notify(HTTP_request *request);

// Delivers the queued events: each is looked up by SID, checked against the
// sender and the SEQ rule, and handed to the callback when accepted. Run by
// the notifier about every 50 ms.
void processSubscriptionEvents() noexcept;

// The number of queued events (for tests and the status).
int32_t upnp_cp_queued_events() noexcept;

// ---- Exchanges ----

// SUBSCRIBE with the callback address ("address:port"); the granted SID
// goes to *SID (a new heap text, freed by the caller). timeout, when given
// and above 0, is the time-out asked for (else 300) and receives the
// granted one (0 for infinite). 0 on success; 2 for a missing argument, 3
// no connection or send failed, 7 no response, 8 no memory, or the HTTP
// status outside 2xx (412, ...).
int32_t upnp_cp_subscribe(const char *event_url, const char *base_url, const char *callback, char **SID,
                          int32_t *timeout) noexcept;

// Renewal of the subscription SID; results as above.
int32_t upnp_cp_resubscribe(const char *event_url, const char *base_url, const char *SID,
                            int32_t *timeout) noexcept;

// UNSUBSCRIBE of SID; the fourth argument is not read.
int32_t upnp_cp_unsubscribe(const char *event_url, const char *base_url, const char *SID, void *unused) noexcept;

// The host (with port) and path a request for event_url goes to, relative
// URLs taken from base_url: an absolute event URL gives its own host and
// path, "/x" the base URL's host and "/x", "x" the base URL's path joined
// to "x" by one slash. The connection itself always goes to the base URL.
// false when a text does not fit.
bool upnp_cp_event_request_target(const char *event_url, const char *base_url, char *host, size_t host_size,
                                  char *path, size_t path_size) noexcept;

// Subscribes (or renews, when the service holds a SID) one service of a
// record; lock and unlock guard the record and are given both or neither.
// 0 on success (also when the service changed meanwhile and the new SID was
// dropped), 2 bad arguments or no event URL, 11 the lock failed, or the
// exchange's result; on failure the record is not touched.
int32_t upnp_cp_subscribe_service(upnp_cp_service *service, const char *base_url, const char *callback,
                                  upnp_cp_lock_function lock, upnp_cp_unlock_function unlock) noexcept;

// Unsubscribes one service and clears its SID and times whatever the
// exchange gives; 2 without event URL or SID, 11 the lock failed.
int32_t upnp_cp_unsubscribe_service(upnp_cp_service *service, const char *base_url, upnp_cp_lock_function lock,
                                    upnp_cp_unlock_function unlock) noexcept;

// Both services of a renderer (AVTransport first) or the ContentDirectory
// of a server. A renderer's result is 0 unless RenderingControl failed:
// then its result when AVTransport failed too, 3 when it gave 3; 3 when the
// record became free in between. 2 for a missing record or unpaired lock
// functions, 3 for a free record.
int32_t upnp_cp_subscribe_renderer(upnp_cp_renderer *renderer, upnp_cp_lock_function lock,
                                   upnp_cp_unlock_function unlock) noexcept;
int32_t upnp_cp_unsubscribe_renderer(upnp_cp_renderer *renderer, upnp_cp_lock_function lock,
                                     upnp_cp_unlock_function unlock) noexcept;
int32_t upnp_cp_subscribe_server(upnp_cp_server *server, upnp_cp_lock_function lock,
                                 upnp_cp_unlock_function unlock) noexcept;
int32_t upnp_cp_unsubscribe_server(upnp_cp_server *server, upnp_cp_lock_function lock,
                                   upnp_cp_unlock_function unlock) noexcept;

// ---- Readers ----

// A new heap copy of the SID of a request or response header (freed by the
// caller), or null.
[[nodiscard]] char *upnp_cp_get_SID(const char *header) noexcept;

// 0 with the SEQ of a header; 2 for a missing argument, 7 when there is no
// SEQ (or it is not a 32-bit decimal number).
int32_t upnp_cp_get_event_sequence(const char *header, uint32_t *seq) noexcept;

// 1 with the seconds of the header's TIMEOUT "Second-" value (0 for
// infinite, clamped to the 32-bit range); 0 without such a header.
int32_t upnp_cp_get_timeout(const char *header, int32_t *timeout) noexcept;

// The upnp_transport_state code of the TransportState in a LastChange
// body (plain or escaped), -1 when there is none or it is unknown.
int32_t upnp_cp_get_event_TransportState(const char *body) noexcept;

// The non-empty URI a LastChange body (plain or escaped) names as the one
// the renderer was given, by whichever control point: AVTransportURI
// first, else CurrentTrackURI (never NextAVTransportURI), its escapes
// resolved, for upnp_free_impl; null when it names none (an emptied URI,
// gmediarender's at the end of a track, names none), for a null body, or
// out of memory.
[[nodiscard]] char *upnp_cp_get_event_uri(const char *body) noexcept;

// The value of attribute name of the first res element in node, its
// children and following siblings (depth first), pointing into the tree;
// null when missing.
const char *upnp_cp_get_res_attribute(const upnp_xml_node *node, const char *name) noexcept;
const char *upnp_cp_get_importuri(const upnp_xml_node *node) noexcept;
