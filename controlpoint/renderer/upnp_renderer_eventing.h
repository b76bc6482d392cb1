#pragma once

#include <cstdint>

// GENA eventing of the published renderer: the subscriber table of its
// three services, the SUBSCRIBE, renewal and UNSUBSCRIBE handlers, the
// LastChange queues of AVTransport and RenderingControl with the thread
// that sends them every 200 ms, the initial event of a new subscriber and
// the NOTIFY sender.
//
// The media server has eventing functions of the same names
// (upnp/upnp_eventing.h); these live in the namespace upnp_renderer so that
// a program or test can link both.
//
// Threads: the HTTP connection threads call the request handlers; the
// SOAP handlers and the local renderer's event threads add events; the
// LastChange thread and one initial-event thread per subscription send.
// One eventing lock guards the table, the queues and the protocol-info
// flag; it is never held across a connect or a send.

struct HTTP_request;
struct upnp_string;

namespace upnp_renderer {

// Subscribers the renderer keeps at once.
constexpr int UPNP_RENDERER_EVENT_CLIENTS = 20;
// Subscriptions one host may hold of one service. Its next one replaces its
// oldest of that service, so that one host (by mistake or on purpose)
// cannot take every entry from the others.
constexpr int UPNP_RENDERER_EVENT_MAX_PER_HOST = 3;
// NOTIFY messages in a row that no callback URL may take before the
// subscription is dropped. A subscription whose messages fail, or are taken
// and never answered, gives way first when the table is full; one that only
// never answers is kept, since control points that read every NOTIFY and
// never answer one are in use.
constexpr uint32_t UPNP_RENDERER_EVENT_MAX_FAILURES = 3;
// Shortest and longest subscription granted, in seconds. A subscriber that
// is gone holds its entry at most the longest time.
constexpr int32_t UPNP_RENDERER_EVENT_MIN_TIMEOUT = 300;
constexpr int32_t UPNP_RENDERER_EVENT_MAX_TIMEOUT = 1800;
// Timing of the LastChange thread: its first pass, then one pass per period.
// Changes within one period reach a subscriber as one event.
constexpr uint32_t UPNP_RENDERER_EVENT_FIRST_PASS_MS = 500;
constexpr uint32_t UPNP_RENDERER_EVENT_PERIOD_MS = 200;
// Delay of the initial event, so that the SUBSCRIBE answer goes first.
constexpr uint32_t UPNP_RENDERER_EVENT_INITIAL_DELAY_MS = 150;
// Bounds of one NOTIFY delivery: the send time-out and the watchdog on the
// whole exchange (connect, send, reading the answer). A subscriber that is
// gone holds the sending thread at most the watchdog per callback URL.
constexpr uint32_t UPNP_RENDERER_EVENT_SEND_TIMEOUT_MS = 2000;
constexpr uint32_t UPNP_RENDERER_EVENT_WATCHDOG_MS = 2100;
// The SERVER text of the renderer's answers.
constexpr const char *UPNP_RENDERER_SERVER_TEXT =
    "Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0, ZavrelMedia UPnP SDK/1.1";

// Service bits: the queue numbers and a subscriber's service.
enum renderer_event_service : uint32_t {
  RENDERER_SERVICE_CMS = 2,  // ConnectionManager
  RENDERER_SERVICE_AVT = 4,  // AVTransport
  RENDERER_SERVICE_RCS = 8,  // RenderingControl
};

// One entry of the subscriber table; all zero when free. The strings are
// owned by the entry (accounting allocator) and freed when it is released.
struct renderer_event_client {
  char *callback;       // the CALLBACK value from its first '<', without the CR
  char *local_address;  // this machine's address the subscriber reached, or null
  uint32_t service;     // renderer_event_service of the subscription
  char *SID;            // without "uuid:"
  uint64_t expiry;      // process-clock seconds at which the subscription ends
  uint32_t SEQ;         // sequence number of the next NOTIFY
  uint8_t in_use;
};

// One LastChange entry of a queue: a state variable's latest fragment.
struct upnp_renderer_event {
  int32_t id;                 // state-variable id of its service
  char *fragment;             // owned: one or more escaped LastChange entries
  upnp_renderer_event *next;
};

// The entries of one instance of a queue, newest first.
struct upnp_renderer_event_instance {
  uint32_t instance_id;
  upnp_renderer_event *events;
  upnp_renderer_event_instance *next;
};

// ---- Lifecycle ----

// Starts eventing once per run: running flag, lock, an empty table and the
// LastChange thread. A second call while running does nothing.
void upnp_eventing_init() noexcept;

// Stops eventing: releases every subscriber and both queues (no NOTIFY goes
// out), waits for the threads that may still hold the eventing lock, then
// deletes it. Everything afterwards does nothing until the next init.
void upnp_eventing_stop() noexcept;

// ---- Request handlers (HTTP connection threads) ----

// SUBSCRIBE handler for every URL: a new subscription of the service the
// URL names, or a renewal when the request carries a SID. A host that holds
// UPNP_RENDERER_EVENT_MAX_PER_HOST subscriptions of the service gets its
// oldest of them replaced; in a full table a subscription whose NOTIFY
// messages fail, or else the oldest of the host that holds most (at least
// two more than this one), gives way; otherwise status 500. Returns 0 when
// answered 200, 1 when nothing was sent or the send failed, else the fault
// sender's result.
int upnp_eventing_subscribe(HTTP_request *request) noexcept;

// Renews the subscription the request's SID names by timeout seconds when
// the request comes from its subscriber (the address its callback URLs
// name; anyone else is answered 412 as for an unknown SID); results as
// upnp_eventing_subscribe.
int upnp_eventing_resubscribe(HTTP_request *request, int32_t timeout) noexcept;

// UNSUBSCRIBE handler for every URL: ends the subscription the SID names
// when the request comes from its subscriber, else 412; returns the result
// of the send.
int upnp_eventing_unsubscribe(HTTP_request *request) noexcept;

// Returns a new copy (accounting allocator; the caller frees it) of the SID
// that a request header names in its SID line after "uuid:", or null.
[[nodiscard]] char *upnp_eventing_get_sid(const char *header) noexcept;

// ---- Changes (any thread) ----

// Adds the fragment of state variable id of instance to the queue of
// service (RENDERER_SERVICE_AVT or RENDERER_SERVICE_RCS), replacing that
// variable's older fragment. The text is copied; nothing happens while
// eventing is stopped.
void upnp_eventing_add_renderer_event(uint32_t service, uint32_t instance, int32_t id,
                                      const char *fragment) noexcept;

// Asks the LastChange thread to send the ConnectionManager event to every
// ConnectionManager subscriber at its next pass.
void upnp_event_protocol_info_change() noexcept;

// ---- Events (the LastChange thread and initial-event threads) ----

// Sends body as a NOTIFY to subscriber index (-1: every subscriber) of
// service bits, trying its callback URLs in order; never under the eventing
// lock. A subscriber that waits for its initial event is left out of an
// event for all; one that no URL reached UPNP_RENDERER_EVENT_MAX_FAILURES
// times in a row is dropped. Returns the number of subscribers the message
// reached.
int upnp_eventing_send(int index, uint32_t bits, const char *body) noexcept;

// Takes the whole queue of service queue and sends it as one LastChange
// event of the service named name ("AVT" or "RCS") to the subscribers of
// bits; returns as upnp_eventing_send.
int processEventQueue(uint32_t queue, const char *name, uint32_t bits) noexcept;

// ---- Queries and test hooks ----

// Returns the number of subscribers now.
int upnp_eventing_client_count() noexcept;

// The clock in milliseconds that expiry is measured on; null restores the
// process clock.
void upnp_eventing_set_clock(uint64_t (*clock_ms)()) noexcept;

// ---- LastChange entry texts ----
// Each appends to text (null: a new string) and returns the string to go
// on with, or null when memory runs out; the text handed in is then freed,
// so that no cut entry is ever sent.

// Appends "&lt;" + name and the attribute "val" with value (see the next
// function). text unchanged for a null or empty name.
[[nodiscard]] upnp_string *upnp_eventing_create_lastchange_entry(upnp_string *text, const char *name,
                                                                 const char *value, int escape,
                                                                 int close) noexcept;

// Appends " " + name + "=&quot;" + value (escaped twice when escape is set:
// the value sits in the escaped LastChange text) + "&quot;", then "/&gt;"
// when close is set. text unchanged for a null or empty name.
[[nodiscard]] upnp_string *upnp_eventing_add_to_lastchange_entry(upnp_string *text, const char *name,
                                                                 const char *value, int escape,
                                                                 int close) noexcept;

// An entry whose value is the number in signed or unsigned decimal.
[[nodiscard]] upnp_string *upnp_eventing_create_lastchange_int_entry(upnp_string *text, const char *name,
                                                                     int32_t value, int close) noexcept;
[[nodiscard]] upnp_string *upnp_eventing_create_lastchange_uint_entry(upnp_string *text, const char *name,
                                                                      uint32_t value, int close) noexcept;

// An entry whose value is "NOT_IMPLEMENTED".
[[nodiscard]] upnp_string *upnp_eventing_create_lastchange_notimpl_entry(upnp_string *text, const char *name,
                                                                         int close) noexcept;

}  // namespace upnp_renderer
