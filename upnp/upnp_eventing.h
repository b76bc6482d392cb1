#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

// GENA eventing of the media server: the subscription table, the SUBSCRIBE,
// renewal and UNSUBSCRIBE handlers, the initial event of a new subscriber,
// the NOTIFY sender, and the ContentDirectory update event that the scanner
// thread raises at most every 2 s.

struct HTTP_request;
struct upnp_string;
struct upnp_thread_param;

// Slots of the subscription table.
constexpr int UPNP_EVENT_SLOTS = 50;
constexpr size_t UPNP_EVENT_CALLBACK_SIZE = 512;
constexpr size_t UPNP_EVENT_SID_SIZE = 47;
// Longest CALLBACK text taken, its last character included.
constexpr size_t UPNP_EVENT_CALLBACK_MAX = 511;
// Shortest subscription; shorter or missing time-outs get it.
constexpr int32_t UPNP_EVENT_MIN_TIMEOUT = 300;
// Longest subscription granted: a control point renews well before, and a
// subscriber that is gone holds its slot at most this long.
constexpr int32_t UPNP_EVENT_MAX_TIMEOUT = 1800;
// Slots one host may hold. Its next subscription replaces its oldest, so one
// host (by mistake or on purpose) cannot take every slot from the others.
constexpr int UPNP_EVENT_MAX_PER_HOST = 10;
// NOTIFY messages in a row that may fail before the subscription is dropped.
constexpr uint32_t UPNP_EVENT_MAX_FAILURES = 3;
// Seconds that must pass between two ContentDirectory update events.
constexpr int32_t UPNP_EVENT_UPDATE_INTERVAL = 2;
// A ContainerUpdateIDs text longer than this is not sent.
constexpr size_t UPNP_EVENT_MAX_CONTAINER_IDS = 132000;
// Delay of the initial event, so that the SUBSCRIBE answer goes first.
constexpr uint32_t UPNP_EVENT_INITIAL_DELAY_MS = 150;
// Bounds of one NOTIFY delivery. A subscriber that is slow or gone must not
// hold up the scanner thread, which sends the update events.
constexpr uint32_t UPNP_EVENT_CONNECT_TIMEOUT_MS = 2000;
constexpr uint32_t UPNP_EVENT_SEND_TIMEOUT_MS = 2000;
// The registrar's four update ids.
constexpr uint32_t UPNP_EVENT_REGISTRAR_UPDATE_ID = 1;

// Service bits of a subscription, taken from its request URL.
enum upnp_event_service : uint8_t {
  bCDS = 1,   // ContentDirectory
  bCMS = 2,   // ConnectionManager
  bXREG = 4,  // media receiver registrar
};

// Room of the subscriber's address text, terminating NUL included.
constexpr size_t UPNP_EVENT_PEER_SIZE = 20;

// One slot of the subscription table. A freed slot keeps its SID until it
// is used again.
struct event_subscription {
  char callback[UPNP_EVENT_CALLBACK_SIZE];  // from "http:" on, as received
  uint8_t services;                         // upnp_event_service bits
  char SID[UPNP_EVENT_SID_SIZE];            // without "uuid:"; a random uuid
  uint64_t expiry;                          // process seconds
  uint32_t SEQ;                             // event key of the next NOTIFY
  uint8_t in_use;
  int32_t client_id;
  uint32_t failures;  // NOTIFY messages in a row that could not be delivered
  char peer_IP[UPNP_EVENT_PEER_SIZE];  // the subscriber; only it may renew or end
  uint32_t order;     // raised by every new subscription: which is older
};

// Returns the ContainerUpdateIDs text of the containers changed since
// last_event (seconds since the epoch) for the new SystemUpdateID, as a new
// string that eventing frees, or null for none. The view engine provides it.
typedef upnp_string *(*upnp_event_container_ids_source)(time_t last_event, uint32_t system_update_id);

// ---- Lifecycle ----

// Creates the eventing lock once, clears the table, the changed flag, the
// SystemUpdateID and the time of the last update event. Server start-up.
void upnp_eventing_init() noexcept;

// Waits (at most a few seconds) for running initial-event threads, then
// deletes the eventing lock. Server shutdown.
void upnp_eventing_release() noexcept;

// Installs the source of the ContainerUpdateIDs text (null: always empty).
// Call before the scanner thread starts.
void upnp_eventing_set_container_ids_source(upnp_event_container_ids_source source) noexcept;

// Test hook: the clock in milliseconds that subscription expiry is measured
// on; null restores getSystemTime.
void upnp_eventing_set_clock(uint64_t (*clock_ms)()) noexcept;

// ---- Request handlers (return 1 when the answer could not be sent) ----

// SUBSCRIBE handler for every URL: a new subscription or a renewal. The
// time-out granted lies between 300 and 1800 s; the SID is a random uuid. A
// host that holds UPNP_EVENT_MAX_PER_HOST slots gets its oldest replaced;
// in a full table a subscription whose NOTIFY messages fail, or the oldest
// of the host holding most, gives way to a host that holds fewer.
int upnp_eventing_subscribe(HTTP_request *request) noexcept;

// Renews the subscription the request's SID names by timeout seconds; only
// its subscriber's address may (others get 412, as for an unknown SID).
int upnp_eventing_resubscribe(HTTP_request *request, int32_t timeout) noexcept;

// UNSUBSCRIBE handler for every URL; only the subscriber's address may end
// a subscription (others get 412).
int upnp_eventing_unsubscribe(HTTP_request *request) noexcept;

// ---- GENA request readers, shared with the published renderer ----

constexpr size_t UPNP_EVENT_HOST_MAX = 63;
constexpr size_t UPNP_EVENT_HOST_TEXT_MAX = 255;
constexpr size_t UPNP_EVENT_PATH_MAX = 255;

// Where a NOTIFY goes: the parts of one callback URL.
struct upnp_event_target {
  char host_text[UPNP_EVENT_HOST_TEXT_MAX + 1];  // host and port as the URL gives them
  char host[UPNP_EVENT_HOST_MAX + 1];            // the host alone
  int port;
  char path[UPNP_EVENT_PATH_MAX + 1];
};

// Parses the URL that starts at text ("http://..."), up to the first '>',
// control character or end. Returns 1 when it has a path and a usable
// port (1 to 65535; none means 80), 0 when it is unusable. The host is
// taken as it stands.
int upnp_eventing_parse_callback_url(const char *text, upnp_event_target *target) noexcept;

// Returns the TIMEOUT of a request header in seconds: the number after the
// first '-' of the TIMEOUT line. Missing, without a number, "infinite" or
// below UPNP_EVENT_MIN_TIMEOUT: that minimum; above UPNP_EVENT_MAX_TIMEOUT:
// that maximum.
int32_t upnp_eventing_parse_timeout(const char *header) noexcept;

// True when the callback URL at url ("http://...", ending at a '>', a
// control character or the end) names peer_IP, the subscriber's own
// address, as a dotted IPv4 host. A control point may only ask for events
// to itself; anything else would let it aim NOTIFY traffic at a third host.
bool upnp_eventing_url_names_peer(const char *url, const char *peer_IP) noexcept;

// ---- Catalogue state ----

// Sets (flag non-zero) or clears the catalogue-changed flag.
void upnp_eventing_set_system_changed(int flag) noexcept;

// Returns the current SystemUpdateID.
uint32_t upnp_eventing_get_system_update_id() noexcept;

// The ContentDirectory update event; the scanner thread calls it once per
// round with the current time in seconds since the epoch. Sends only when
// the catalogue changed and 2 s have passed since the last update event.
void db_event_update_ids(time_t now) noexcept;

// ---- Events ----

// Sends body as a NOTIFY to the subscription in slot (-1: every slot) when
// it is in use and subscribed to service. Called without any eventing lock
// held; the lock is never held across a connect or a send. Returns the
// number of subscribers the message reached; failed deliveries are logged
// and counted in the slot's failures, and do not advance its SEQ. A
// delivery clears the count; UPNP_EVENT_MAX_FAILURES in a row drop the
// subscription.
int upnp_eventing_send(int slot, uint8_t service, const char *body) noexcept;

// The ContentDirectory event with SystemUpdateID and ContainerUpdateIDs
// (null: empty); returns as upnp_eventing_send.
int upnp_event_system_update_id(int slot, uint32_t system_update_id, const char *container_ids) noexcept;

// The ConnectionManager event with the source and sink protocol info.
int upnp_event_protocol_info(int slot, const char *source, const char *sink) noexcept;

// The registrar event; only non-zero ids are sent, nothing when all are 0.
int upnp_event_registrar(int slot, uint32_t granted, uint32_t denied, uint32_t validation_succeeded,
                         uint32_t validation_revoked) noexcept;

// Thread entry of the initial event; frees its boxed slot index.
void *upnp_event_initial(void *param);

// ---- Queries ----

// Copies slot into out and returns 1 when it is in use, else 0 (out is
// then untouched). For the status pages and tests.
int upnp_eventing_get_subscription(int slot, event_subscription *out) noexcept;

// Returns the number of subscriptions in use.
int upnp_eventing_subscription_count() noexcept;
