/*
 * Keeps event subscriptions on remote UPnP devices and carries their NOTIFY messages to the
 * application. The exchange functions build SUBSCRIBE, renewal and UNSUBSCRIBE requests; the
 * service and record levels above them copy record fields under the caller's lock, talk to the
 * device without it and store the outcome under it again. Incoming events go from
 * upnp_eventing_notify(), which checks the SID and reads the body, into a bounded queue that
 * processSubscriptionEvents() empties through the subscription callback. The two sides meet in the
 * pending counters, which let a NOTIFY wait for a SID about to be stored. upnp_cp_eventing_init()
 * has to run first, because a closed queue discards events.
 */
#include "upnp_cp_eventing.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "http_client.h"
#include "http_handlers.h"
#include "http_response.h"
#include "upnp_client_util.h"
#include "upnp_cp_description.h"
#include "upnp_cp_device.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// The allocator notes every null it is asked to free.
void release(void *block) {
  if (block) upnp_free_impl(block);
}

// The three exchanges; the word fills the %s before "subscribe" in their
// log texts.
enum exchange_kind : int32_t {
  EXCHANGE_SUBSCRIBE = 0,
  EXCHANGE_RENEW = 1,
  EXCHANGE_UNSUBSCRIBE = 2,
};
// Indexed by exchange_kind, so the order has to follow the enum values: kind 1 gives "re" and the
// log reads "resubscribe".
const char *const k_exchange_words[] = {"", "re", "un"};

// The event queue. One plain mutex guards the list and the open flag; it
// lives as long as the process, so a NOTIFY that arrives while the control
// point stops finds the queue closed instead of a lock being destroyed.
std::mutex g_queue_mutex;
bool g_queue_open = false;
// Both ends are null when the queue is empty; pop_head() and append() keep them in step with the
// two counters below.
upnp_cp_subscription_event *pFirstSubscriptionEvent = nullptr;
upnp_cp_subscription_event *pLastSubscriptionEvent = nullptr;
int32_t g_queued = 0;
size_t g_queued_bytes = 0;  // body bytes of the queued events

// Fresh subscriptions between their SUBSCRIBE and the SID stored in the
// record, and how many of them have ended: a device may send its first
// NOTIFY before its answer has been read, and that event must not be taken
// for one of a stranger.
std::mutex g_pending_mutex;
std::condition_variable g_pending_changed;
int32_t g_pending_subscribes = 0;
// Compared only for inequality with an earlier sample, so wrapping past UINT32_MAX does no harm.
uint32_t g_finished_subscribes = 0;

// Counts one fresh subscription from its SUBSCRIBE until its SID is stored
// or it failed.
struct pending_subscribe {
  pending_subscribe() {
    std::lock_guard<std::mutex> guard(g_pending_mutex);
    ++g_pending_subscribes;
  }
  // Runs on success and failure alike, so a waiting NOTIFY looks at the records again after each
  // end instead of sleeping until its deadline.
  ~pending_subscribe() {
    std::lock_guard<std::mutex> guard(g_pending_mutex);
    --g_pending_subscribes;
    ++g_finished_subscribes;
    g_pending_changed.notify_all();
  }
  // A copy would run the destructor twice for one increment and drive the pending count below the
  // truth.
  pending_subscribe(const pending_subscribe &) = delete;
  pending_subscribe &operator=(const pending_subscribe &) = delete;
};

// Measures up to the first NUL, not the length received. append() and pop_head() both use this
// measure, so the byte total returns to zero with an empty queue as long as a queued body is left
// unchanged.
size_t body_bytes(const upnp_cp_subscription_event *event) { return event->body ? strlen(event->body) : 0; }

// Set by the application while other threads may read them. Readers load the pointer once into a
// local, so the null test and the call see the same value.
std::atomic<upnp_cp_subscription_callback> g_subscription_callback{nullptr};
std::atomic<upnp_cp_notification_callback> g_notification_callback{nullptr};

// Frees the event with the SID and body it owns; the event must already be off the queue, or never
// have been on it.
void free_event(upnp_cp_subscription_event *event) {
  if (!event) return;
  release(event->SID);
  release(event->body);
  release(event);
}

// Takes the head off the queue; the caller holds the queue mutex.
upnp_cp_subscription_event *pop_head() {
  upnp_cp_subscription_event *event = pFirstSubscriptionEvent;
  if (!event) return nullptr;
  pFirstSubscriptionEvent = event->next;
  // Without this reset append() would link the next event behind one that has been freed.
  if (!pFirstSubscriptionEvent) pLastSubscriptionEvent = nullptr;
  event->next = nullptr;
  --g_queued;
  g_queued_bytes -= body_bytes(event);
  return event;
}

// The caller holds the queue mutex.
void drop_all() {
  while (upnp_cp_subscription_event *event = pop_head()) free_event(event);
}

// The caller holds the queue mutex. A full queue (by count or by body
// bytes) gives up its oldest events: the newest state of a device is worth
// more than an old one.
void append(upnp_cp_subscription_event *event) {
  // The loop also ends on an empty list, so a body larger than the whole byte limit drops
  // everything before it and is then queued alone. For example, with a limit of 100 bytes, 90
  // queued and 20 arriving, the oldest events go until at most 80 remain.
  const size_t bytes = body_bytes(event);
  while (pFirstSubscriptionEvent &&
         (g_queued >= UPNP_CP_EVENT_QUEUE_MAX || g_queued_bytes + bytes > UPNP_CP_EVENT_QUEUE_BYTES)) {
    upnp_cp_subscription_event *oldest = pop_head();
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "addSubscriptionEvent: event queue full, dropping event %s:%u from %s",
             oldest->SID, oldest->SEQ, oldest->peer_IP);
    free_event(oldest);
  }
  if (pLastSubscriptionEvent)
    pLastSubscriptionEvent->next = event;
  else
    pFirstSubscriptionEvent = event;
  pLastSubscriptionEvent = event;
  ++g_queued;
  g_queued_bytes += bytes;
}

// True when a service of a device record, in any state, holds SID. A
// device that is being revalidated still gets its events answered: a
// refused event makes a device drop the subscription for good.
bool sid_held(const char *SID) {
  // A refused section lock reads as "not held", since the records cannot be looked at without it.
  if (!upnp_cp_lock_section()) return false;
  auto holds = [SID](const upnp_cp_service &service) { return service.SID && strcmp(service.SID, SID) == 0; };
  bool held = false;
  for (int32_t i = 0; i < UPNP_CP_MAX_RENDERERS && !held; ++i)
    held = holds(g_cp_renderers[i].avt) || holds(g_cp_renderers[i].rcs);
  for (int32_t i = 0; i < UPNP_CP_MAX_SERVERS && !held; ++i) held = holds(g_cp_servers[i].cds);
  upnp_cp_unlock_section();
  return held;
}

// True when a subscription of ours holds SID. While fresh subscriptions are
// under way, one of them may be about to store it: the check waits for
// them (each end is looked at again), at most UPNP_CP_EVENT_SID_WAIT_MS.
bool sid_is_ours(const char *SID) {
  // The deadline is fixed once, before the loop, so several subscriptions ending one after another
  // cannot stretch the wait beyond the limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(UPNP_CP_EVENT_SID_WAIT_MS);
  std::unique_lock<std::mutex> lock(g_pending_mutex);
  for (;;) {
    // Both counters are sampled before the records are searched. If a subscription stores its SID
    // and ends during the search, finished moves from, say, 4 to 5, the wait below returns at once
    // and the next pass finds the SID. Sampling afterwards would miss that end.
    const int32_t pending = g_pending_subscribes;
    const uint32_t finished = g_finished_subscribes;
    // The pending mutex is let go around the search, so it is never held together with the section
    // lock, and subscriptions can begin or end meanwhile.
    lock.unlock();
    const bool held = sid_held(SID);
    lock.lock();
    if (held) return true;
    // With nothing pending at the time of the sample, any subscription that ended earlier had
    // already stored its SID, so the search result is final.
    if (pending == 0) return false;
    if (!g_pending_changed.wait_until(lock, deadline, [&] { return g_finished_subscribes != finished; }))
      return false;
  }
}

bool has_control_or_blank(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as blanks without this
    // cast; as written they are accepted.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

// Needs room for the terminator: a size of 8 takes at most 7 characters. A text that is too long
// or holds a blank or control character is refused whole, never shortened, and out stays
// untouched.
bool copy_text(char *out, size_t size, const char *text, size_t length) {
  if (length >= size || has_control_or_blank(text, length)) return false;
  memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

// Reads and throws away a response body of up to UPNP_CP_EVENT_DISCARD_MAX
// bytes; each read is bounded by the socket's receive time-out.
void discard_body(int socket, int64_t length) {
  // A zero or negative length skips the loop, so a response without a usable size costs no read.
  if (length > UPNP_CP_EVENT_DISCARD_MAX) length = UPNP_CP_EVENT_DISCARD_MAX;
  char scrap[1024];
  while (length > 0) {
    const size_t want = length < static_cast<int64_t>(sizeof scrap) ? static_cast<size_t>(length) : sizeof scrap;
    const ssize_t got = upnp_recv(socket, scrap, want, 0);
    // End of stream, an error or a time-out ends the reading quietly, because nothing in the body
    // is needed.
    if (got <= 0) return;
    length -= got;
  }
}

// One SUBSCRIBE, renewal or UNSUBSCRIBE. value is the callback address
// (subscribe) or the SID (the others).
int32_t exchange(int32_t kind, const char *event_url, const char *base_url, const char *value, char **SID,
                 int32_t *timeout) {
  // One buffer serves first for the request and then for the response header. The result is
  // UPNP_CLIENT_OK for a status from 200 to 299, a client code for local and connection failures,
  // or the device's own status, such as 412, for a refusal. SID and timeout are written only on
  // success, and either may be null.
  const char *word = k_exchange_words[kind];
  char *buffer = static_cast<char *>(upnp_malloc_impl(UPNP_CP_EVENT_BUFFER_SIZE));
  if (!buffer) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_%ssubscribe out of memory", word);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // A null, zero or negative timeout asks for the default duration.
  const int32_t requested = timeout && *timeout > 0 ? *timeout : UPNP_CP_DEFAULT_SUBSCRIBE_TIMEOUT;
  char host[HTTP_CLIENT_HOST_MAX + 1];
  char path[HTTP_CLIENT_URL_MAX + 1];
  // A value with a line break would add header lines of its own.
  if (!upnp_cp_event_request_target(event_url, base_url, host, sizeof host, path, sizeof path) ||
      has_control_or_blank(value, strlen(value))) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_%ssubscribe unusable event URL %s or value", word, event_url);
    release(buffer);
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  const int socket = HTTP_open(base_url);
  if (socket < 0) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_%ssubscribe: cannot create connection to %s", word, base_url);
    release(buffer);
    return UPNP_CLIENT_DEVICE_GONE;
  }
  int length;
  if (kind == EXCHANGE_SUBSCRIBE)
    length = snprintf(buffer, UPNP_CP_EVENT_BUFFER_SIZE,
                      "SUBSCRIBE %s HTTP/1.1\r\nHOST: %s\r\nCALLBACK: <http://%s/>\r\nNT: upnp:event\r\n"
                      "TIMEOUT: Second-%" PRId32 "\r\nConnection: close\r\n\r\n",
                      path, host, value, requested);
  else if (kind == EXCHANGE_RENEW)
    length = snprintf(buffer, UPNP_CP_EVENT_BUFFER_SIZE,
                      "SUBSCRIBE %s HTTP/1.1\r\nHOST: %s\r\nSID: %s\r\nTIMEOUT: Second-%" PRId32
                      "\r\nConnection: close\r\n\r\n",
                      path, host, value, requested);
  else
    length = snprintf(buffer, UPNP_CP_EVENT_BUFFER_SIZE,
                      "UNSUBSCRIBE %s HTTP/1.1\r\nHOST: %s\r\nSID: %s\r\nConnection: close\r\n\r\n", path, host,
                      value);
  int32_t rc = UPNP_CLIENT_OK;
  // snprintf returns the length the full text would have had, so a value at or above the buffer
  // size means the request was cut off; it is not sent.
  if (length < 0 || static_cast<size_t>(length) >= UPNP_CP_EVENT_BUFFER_SIZE) {
    rc = UPNP_CLIENT_INVALID_PARAMETER;
  } else {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "upnp_cp_%ssubscribe Sending %ssubscribe:\n%s", word, word, buffer);
    if (upnp_send(socket, buffer, length) < 0) {
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_%ssubscribe CP cannot send %ssubscribe to %s", word, word,
               base_url);
      rc = UPNP_CLIENT_DEVICE_GONE;
    }
  }
  size_t got = 0;
  if (rc == UPNP_CLIENT_OK) {
    // From here the response header replaces the request in the buffer. The body is drained before
    // the close, since many TCP stacks answer a close with unread data by a reset.
    got = HTTP_get_header(socket, buffer, UPNP_CP_EVENT_BUFFER_SIZE);
    if (got > 0) discard_body(socket, HTTP_parse_header_size(buffer));
  }
  // The single close for all outcomes after HTTP_open(); a return added above it would leak the
  // socket.
  close(socket);
  if (rc != UPNP_CLIENT_OK) {
    release(buffer);
    return rc;
  }
  if (got == 0) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_%ssubscribe CP cannot get %ssubscribe response from %s", word,
             word, base_url);
    release(buffer);
    return UPNP_CLIENT_BAD_RESPONSE;
  }
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "upnp_cp_%ssubscribe Received %ssubscribe response from %s:\n%s", word, word,
           base_url, buffer);
  const int status = HTTP_parse_header_response(buffer);
  if (status < 200 || status > 299) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_%ssubscribe CP received error in %ssubscribe response %d from %s",
             word, word, status, base_url);
    release(buffer);
    return status;
  }
  if (timeout) {
    // Starts from the requested duration, so a response without a TIMEOUT line counts as granting
    // it: after asking for 300, "Second-120" stores 120 and a missing line stores 300.
    int32_t granted = requested;
    upnp_cp_get_timeout(buffer, &granted);
    *timeout = granted;
  }
  // The string is a fresh allocation that now belongs to the caller. Renewals pass null here and
  // keep the SID they already have.
  if (SID) *SID = upnp_cp_get_SID(buffer);
  release(buffer);
  return UPNP_CLIENT_OK;
}

bool empty(const char *text) { return !text || !*text; }

// Accepts both functions or neither; a lock without its unlock would stay held after the first
// section.
bool lock_pair_ok(upnp_cp_lock_function lock, upnp_cp_unlock_function unlock) {
  return (lock == nullptr) == (unlock == nullptr);
}

// A null lock counts as taken, which leaves the serialising to the caller. A lock function that
// returns 0 has refused, and callers must then neither touch the record nor call give().
bool take(upnp_cp_lock_function lock) { return !lock || lock() != 0; }
void give(upnp_cp_unlock_function unlock) {
  if (unlock) unlock();
}

// Constructing a std::string from a null pointer is undefined, and record fields may be null.
std::string copy_or_empty(const char *text) { return text ? text : ""; }

// What the record levels read of a record under its lock.
struct record_copy {
  // Held as copies because the record's own strings may be freed or replaced as soon as the lock
  // is released for the network exchange.
  int32_t state = UPNP_CP_STATE_FREE;
  std::string base_url;
  std::string callback;
};

bool read_record(const upnp_cp_device *device, upnp_cp_lock_function lock, upnp_cp_unlock_function unlock,
                 record_copy *out) {
  if (!take(lock)) return false;
  out->state = device->state;
  out->base_url = copy_or_empty(device->base_url);
  out->callback = copy_or_empty(device->callback);
  give(unlock);
  return true;
}

// Turns an absent field, copied as "", back into null so that the service level rejects it as a
// missing parameter. The pointer is valid only as long as text lives unchanged.
const char *or_null(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

// Subscribing or unsubscribing the services of one record in order. The
// renderer rule: the result is that of the last service when every one
// failed, 3 when the last one gave 3, else 0.
int32_t record_level(bool subscribing, const char *name, upnp_cp_device *device, upnp_cp_service *const *services,
                     int32_t count, upnp_cp_lock_function lock, upnp_cp_unlock_function unlock) {
  // This check comes before services is touched: the wrappers pass a null device together with
  // null service pointers when their record is null.
  if (!device) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "%s: NULL parameter", name);
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  if (!lock_pair_ok(lock, unlock)) return UPNP_CLIENT_INVALID_PARAMETER;
  record_copy record;
  if (!read_record(device, lock, unlock, &record)) return UPNP_CLIENT_GOING_DOWN;
  if (record.state == UPNP_CP_STATE_FREE) return UPNP_CLIENT_DEVICE_GONE;
  int32_t first = UPNP_CLIENT_OK, rc = UPNP_CLIENT_OK;
  for (int32_t i = 0; i < count; ++i) {
    // The exchange for the previous service ran without the lock and may have taken long, so the
    // record can have been freed since. Only the state is taken from this second look; the URL and
    // callback of the first copy stay in use.
    if (i > 0) {
      record_copy now;
      if (!read_record(device, lock, unlock, &now)) return UPNP_CLIENT_GOING_DOWN;
      if (now.state == UPNP_CP_STATE_FREE) return UPNP_CLIENT_DEVICE_GONE;
    }
    rc = subscribing ? upnp_cp_subscribe_service(services[i], or_null(record.base_url), or_null(record.callback),
                                                 lock, unlock)
                     : upnp_cp_unsubscribe_service(services[i], or_null(record.base_url), lock, unlock);
    if (i == 0) first = rc;
  }
  // Worked through for two services: 412 then 500 gives 500; 412 then OK gives OK; OK then 412
  // gives OK, as one service succeeded; OK then UPNP_CLIENT_DEVICE_GONE gives
  // UPNP_CLIENT_DEVICE_GONE. A single service passes its result straight through.
  if (count == 1) return rc;
  if (rc == UPNP_CLIENT_OK) return UPNP_CLIENT_OK;
  if (first != UPNP_CLIENT_OK) return rc;
  return rc == UPNP_CLIENT_DEVICE_GONE ? UPNP_CLIENT_DEVICE_GONE : UPNP_CLIENT_OK;
}

// The value behind "val=" in a LastChange text: in double quotes or in
// escaped ones (to the next "&"). false for anything else.
bool lastchange_value(const char *text, char *out, size_t size) {
  // text must point just behind "val=". A value with no closing mark, or too long for out with its
  // terminator, gives false and leaves out untouched.
  const char *end;
  if (*text == '"') {
    ++text;
    end = strchr(text, '"');
  } else if (strncmp(text, "&quot;", 6) == 0) {
    text += 6;
    end = strchr(text, '&');
  } else {
    return false;
  }
  if (!end || static_cast<size_t>(end - text) >= size) return false;
  memcpy(out, text, static_cast<size_t>(end - text));
  out[end - text] = '\0';
  return true;
}

// Queues {SID, copy of the body, SEQ, sender}; takes over SID.
void queue_event(const HTTP_request *request, char *SID, uint32_t seq) {
  // Everything is allocated and filled before the queue mutex is taken, which keeps the locked
  // part short. The zeroed memory also leaves next null, as append() needs for a new tail.
  auto *event = static_cast<upnp_cp_subscription_event *>(upnp_calloc_impl(1, sizeof(upnp_cp_subscription_event)));
  char *body = nullptr;
  if (event && request->body && request->length > 0) {
    const size_t length = static_cast<size_t>(request->length);
    body = static_cast<char *>(upnp_malloc_impl(length + 1));
    if (body) {
      memcpy(body, request->body, length);
      body[length] = '\0';
    }
  }
  // A null body is an error only if the request had one; an event with an empty body is queued
  // with body null.
  if (!event || (!body && request->body && request->length > 0)) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "addSubscriptionEvent: out of memory");
    release(body);
    release(event);
    release(SID);
    return;
  }
  event->SID = SID;
  event->body = body;
  event->SEQ = seq;
  snprintf(event->peer_IP, sizeof event->peer_IP, "%s", request->peer_IP);
  std::lock_guard<std::mutex> guard(g_queue_mutex);
  // A closed queue is no error for the sender: the event is freed, SID included, and the NOTIFY is
  // still answered as accepted.
  if (g_queue_open) {
    append(event);
    return;
  }
  free_event(event);
}

}  // namespace

// ---- Lifecycle ----

void upnp_cp_eventing_init() noexcept {
  {
    // Events left from an earlier run are dropped and the queue is opened before the handler is
    // registered, so the first NOTIFY to reach the handler finds it open.
    std::lock_guard<std::mutex> guard(g_queue_mutex);
    drop_all();
    g_queue_open = true;
  }
  // upnp_cp_eventing_exit() leaves the handler registered, so a second init would otherwise
  // register it twice.
  if (!upnp_http_handler_is_registered(upnp_eventing_notify))
    upnp_http_register_handler(upnp_eventing_notify, HTTP_METHOD_NOTIFY, "", 0);
}

// Emptying and closing happen under one lock, so no event can slip in between. A delivery in
// progress finishes its current event and stops at the next round.
void upnp_cp_eventing_exit() noexcept {
  std::lock_guard<std::mutex> guard(g_queue_mutex);
  drop_all();
  g_queue_open = false;
}

void upnp_cp_register_subscription_callback(upnp_cp_subscription_callback callback) noexcept {
  // The pointer is cleared before the queue is emptied; with no receiver left, the waiting events
  // have nowhere to go.
  g_subscription_callback = callback;
  if (callback) return;
  std::lock_guard<std::mutex> guard(g_queue_mutex);
  drop_all();
}

void upnp_cp_register_notification_callback(upnp_cp_notification_callback callback) noexcept {
  g_notification_callback = callback;
}

int32_t upnp_cp_queued_events() noexcept {
  std::lock_guard<std::mutex> guard(g_queue_mutex);
  return g_queued;
}

// ---- Receiving and delivering ----

int upnp_eventing_notify(HTTP_request *request) {
  // Checks the SID, then SEQ, then reads and queues the body, and finally calls the notification
  // callback and answers. A request that announces no body returns 1 without a callback or an
  // answer from here.
  if (!request) return 1;
  // The server leaves the body in the stream: it is read here, and only
  // for a subscription of ours. An announced empty body is queued as none.
  const bool announced = request->body || HTTP_parse_header_chunked(request->header) ||
                         upnp_istrstr(request->header, "\nContent-Length:");
  if (!announced) return 1;
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "upnp_eventing_notify CP Notification Header:\n%s", request->header);

  int status = 200;
  bool body_read = request->body != nullptr;
  upnp_string *received = nullptr;
  // Without a subscription callback the SID is not checked and nothing is queued, yet the
  // notification callback still runs and the answer is 200.
  if (g_subscription_callback.load()) {
    char *SID = upnp_cp_get_SID(request->header);
    uint32_t seq = 0;
    const bool has_seq = upnp_cp_get_event_sequence(request->header, &seq) == UPNP_CLIENT_OK;
    if (!SID || !sid_is_ours(SID)) {
      // Refused before its body is read: anyone can send NOTIFY requests,
      // and only events of our own subscriptions are worth memory.
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_notify: refusing event for %s %s from %s",
               SID ? "unknown SID" : "no SID", SID ? SID : "", request->peer_IP);
      status = 412;
    } else if (!has_seq) {
      // The status stays 200 here: the sender gets a normal answer, but without a sequence number
      // the event is not queued.
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "addSubscriptionEvent: Event contains no SID or SEQ");
    } else if (!body_read) {
      HTTP_body_status read_status = HTTP_BODY_OK;
      received = HTTP_receive_body_limited(request->socket, request->header, UPNP_CP_EVENT_BODY_MAX, &read_status);
      body_read = read_status == HTTP_BODY_OK;
      // The body status values double as HTTP status codes, so the failure goes to the sender as
      // it is.
      if (!body_read) status = static_cast<int>(read_status);
      if (received) {
        // The request only borrows this buffer, so that queue_event() and the notification
        // callback can read it; it is detached again before being freed below. An empty body can
        // leave received null.
        request->body = received->data;
        request->length = received->length;
      }
    } else if (request->length > UPNP_CP_EVENT_BODY_MAX) {
      status = HTTP_BODY_TOO_LARGE;
    }
    if (status == 200 && has_seq && body_read) {
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "upnp_eventing_notify CP Notification Body:\n%s",
               request->body ? request->body : "");
      queue_event(request, SID, seq);
      // queue_event() has taken the SID over, even where it failed, so the release below must not
      // see it.
      SID = nullptr;
    } else if (status != 200) {
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_notify: answering %d to %s", status,
               request->peer_IP);
    }
    release(SID);
  }

  int rc = 0;
  // Called for refused events too, and before the answer is sent, while the body is still attached
  // to the request.
  if (upnp_cp_notification_callback callback = g_notification_callback.load()) rc = callback(request);
  // A body left in the stream would be read as the next request.
  if (!body_read) request->close = 1;
  // A refusal overrides whatever the notification callback returned and ends the connection.
  if (status != 200) {
    request->close = 1;
    HTTP_send_error_code(request, status);
    rc = 1;
  } else {
    request->content_type = HTTP_CONTENT_TYPE_HTML;
    if (HTTP_send_error_code(request, 200) != 0) rc = 1;
  }
  // The request outlives this function, so its borrowed pointer is cleared before the buffer goes.
  if (received) {
    request->body = nullptr;
    request->length = 0;
    upnp_string_free(received);
  }
  return request->close ? 1 : rc;
}

// Meant to be called periodically. Events are taken off one at a time and the callback runs
// without the queue mutex, so it may itself call functions here that take that mutex, and NOTIFY
// requests can be queued during a slow callback.
void processSubscriptionEvents() noexcept {
  {
    std::lock_guard<std::mutex> guard(g_queue_mutex);
    if (!pFirstSubscriptionEvent) return;
    if (!g_subscription_callback.load()) {
      drop_all();
      return;
    }
  }
  // At most what the queue can hold plus what arrives meanwhile; the rest
  // waits for the next tick.
  for (int32_t round = 0; round < 2 * UPNP_CP_EVENT_QUEUE_MAX; ++round) {
    upnp_cp_subscription_event *event;
    {
      std::lock_guard<std::mutex> guard(g_queue_mutex);
      // Checked in each round so that delivery stops once upnp_cp_eventing_exit() has closed the
      // queue.
      if (!g_queue_open) return;
      event = pop_head();
    }
    if (!event) return;
    int32_t index = -1, renderer = 0, bit = 0;
    // An event that cannot be matched to a device is dropped without a callback. The lookup also
    // gets the sequence number and the sender's address.
    if (upnp_cp_get_eventing_device_from(event->SID, event->SEQ, event->peer_IP, &index, &renderer, &bit) ==
        UPNP_CLIENT_OK) {
      // Loaded anew for each event, since the callback may be unregistered between two of them.
      // The body is freed right after the call, so a receiver has to copy what it wants to keep.
      if (upnp_cp_subscription_callback callback = g_subscription_callback.load())
        callback(renderer ? UPNP_CP_RENDERER : UPNP_CP_SERVER, index, bit, event->SEQ, event->body);
    }
    free_event(event);
  }
}

// ---- Exchanges ----

bool upnp_cp_event_request_target(const char *event_url, const char *base_url, char *host, size_t host_size,
                                  char *path, size_t path_size) noexcept {
  // Splits the target into the HOST value and the request path. An absolute event URL supplies
  // both; otherwise the host comes from base_url and the path is either event_url itself, if it
  // starts with a slash, or event_url appended to the base path. On false the outputs must not be
  // used, as host may be filled already.
  if (!event_url || !base_url || !host || !path || host_size == 0 || path_size == 0) return false;
  if (strncmp(event_url, "http://", 7) == 0) {
    const char *rest = event_url + 7;
    const char *slash = strchr(rest, '/');
    // An absolute URL without a path asks for the root.
    if (!slash) return copy_text(host, host_size, rest, strlen(rest)) && copy_text(path, path_size, "/", 1);
    return copy_text(host, host_size, rest, static_cast<size_t>(slash - rest)) &&
           copy_text(path, path_size, slash, strlen(slash));
  }
  const char *scheme = strstr(base_url, "://");
  const char *base_host = scheme ? scheme + 3 : base_url;
  const char *base_path = strchr(base_host, '/');
  const size_t host_length = base_path ? static_cast<size_t>(base_path - base_host) : strlen(base_host);
  if (!copy_text(host, host_size, base_host, host_length)) return false;
  if (*event_url == '/') return copy_text(path, path_size, event_url, strlen(event_url));
  // Exactly one slash is added where the base path does not end in one: "/dev" with "evt" gives
  // "/dev/evt", as does "/dev/" with "evt", and no base path gives "/evt".
  std::string joined = base_path ? base_path : "";
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += event_url;
  return copy_text(path, path_size, joined.c_str(), joined.size());
}

int32_t upnp_cp_subscribe(const char *event_url, const char *base_url, const char *callback, char **SID,
                          int32_t *timeout) noexcept {
  if (empty(event_url) || empty(base_url) || empty(callback) || !SID) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_subscribe NULL or empty parameter");
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  *SID = nullptr;
  return exchange(EXCHANGE_SUBSCRIBE, event_url, base_url, callback, SID, timeout);
}

int32_t upnp_cp_resubscribe(const char *event_url, const char *base_url, const char *SID,
                            int32_t *timeout) noexcept {
  if (empty(event_url) || empty(base_url) || empty(SID)) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_resubscribe upnp_cp_resubscribe: NULL or empty parameter");
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  // The null SID argument means that a SID in the renewal's response is ignored; the known one
  // stays valid.
  return exchange(EXCHANGE_RENEW, event_url, base_url, SID, nullptr, timeout);
}

int32_t upnp_cp_unsubscribe(const char *event_url, const char *base_url, const char *SID, void *) noexcept {
  if (empty(event_url) || empty(base_url) || empty(SID)) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_unsubscribe NULL or empty parameter");
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  return exchange(EXCHANGE_UNSUBSCRIBE, event_url, base_url, SID, nullptr, nullptr);
}

int32_t upnp_cp_subscribe_service(upnp_cp_service *service, const char *base_url, const char *callback,
                                  upnp_cp_lock_function lock, upnp_cp_unlock_function unlock) noexcept {
  // A service without a SID is subscribed afresh, one with a SID is renewed. The fields are copied
  // under the lock, the exchange runs without it, and the result is stored only if the service
  // still has the same event URL.
  if (!service || !base_url || !callback) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_subscribe_service NULL parameter");
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  if (!lock_pair_ok(lock, unlock)) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!take(lock)) return UPNP_CLIENT_GOING_DOWN;
  if (!service->event_url) {
    give(unlock);
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_subscribe_service No eventSubURL provided");
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  const std::string base = base_url;
  const std::string event_url = service->event_url;
  const std::string old_SID = copy_or_empty(service->SID);
  const std::string address = old_SID.empty() ? callback : "";
  int32_t timeout = service->timeout;
  // The sequence of a new subscription starts at 0, which is what UINT32_MAX + 1 wraps to. It is
  // set before the request goes out, because the first event can overtake the response.
  if (old_SID.empty()) service->last_seq = UINT32_MAX;
  give(unlock);
  // Taken before the request, so the computed expiry errs on the early side: sent at 100 and
  // granted at 103 for 60 seconds, the record expires at 160 and the device at 163.
  const int32_t started = static_cast<int32_t>(time(nullptr));

  // A fresh subscription's first event may arrive before its SID is
  // stored; the NOTIFY receiver waits for this scope to end.
  std::unique_ptr<pending_subscribe> pending(old_SID.empty() ? new pending_subscribe : nullptr);
  char *new_SID = nullptr;
  const int32_t rc = old_SID.empty()
                         ? upnp_cp_subscribe(event_url.c_str(), base.c_str(), address.c_str(), &new_SID, &timeout)
                         : upnp_cp_resubscribe(event_url.c_str(), base.c_str(), old_SID.c_str(), &timeout);
  // On failure the stored SID, timeout and subscribe time stay as they were, so a failed renewal
  // does not forget the old SID.
  if (rc != UPNP_CLIENT_OK) return rc;
  if (!take(lock)) {
    release(new_SID);
    return UPNP_CLIENT_GOING_DOWN;
  }
  // While the lock was free the record may have been cleared or reused for another device; storing
  // the SID then would attach it to the wrong service.
  if (service->event_url && event_url == service->event_url) {
    if (old_SID.empty()) {
      // Another thread may have stored a SID in the meantime; it is freed rather than leaked.
      release(service->SID);
      service->SID = new_SID;
      new_SID = nullptr;
    }
    service->subscribe_time = started;
    service->timeout = timeout;
  } else {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_cp_subscribe_service: Service info deleted/changed during subscription");
  }
  give(unlock);
  // Still set only if the record changed during the exchange; otherwise the record owns the string
  // by now.
  release(new_SID);
  return UPNP_CLIENT_OK;
}

int32_t upnp_cp_unsubscribe_service(upnp_cp_service *service, const char *base_url, upnp_cp_lock_function lock,
                                    upnp_cp_unlock_function unlock) noexcept {
  if (!service || !base_url) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_unsubscribe_service: NULL parameter");
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  if (!lock_pair_ok(lock, unlock)) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!take(lock)) return UPNP_CLIENT_GOING_DOWN;
  if (!service->event_url || !service->SID) {
    give(unlock);
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_cp_unsubscribe_service: No eventSubURL or SID provided");
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  const std::string base = base_url;
  const std::string event_url = service->event_url;
  const std::string SID = service->SID;
  give(unlock);
  // The SID is a copy, because the record's string may be freed while the lock is not held.
  const int32_t rc = upnp_cp_unsubscribe(event_url.c_str(), base.c_str(), SID.c_str(), nullptr);
  if (!take(lock)) return rc;
  // The subscription is forgotten whatever rc says, so a device that is unreachable or refuses
  // does not leave a SID behind. The exchange's result is still returned.
  service->timeout = 0;
  service->subscribe_time = 0;
  release(service->SID);
  service->SID = nullptr;
  give(unlock);
  return rc;
}

int32_t upnp_cp_subscribe_renderer(upnp_cp_renderer *renderer, upnp_cp_lock_function lock,
                                   upnp_cp_unlock_function unlock) noexcept {
  // The array order is the order of the exchanges, and the last entry weighs most in
  // record_level()'s result.
  upnp_cp_service *services[2] = {renderer ? &renderer->avt : nullptr, renderer ? &renderer->rcs : nullptr};
  return record_level(true, "upnp_cp_subscribe_renderer", renderer ? &renderer->device : nullptr, services, 2, lock,
                      unlock);
}

int32_t upnp_cp_unsubscribe_renderer(upnp_cp_renderer *renderer, upnp_cp_lock_function lock,
                                     upnp_cp_unlock_function unlock) noexcept {
  upnp_cp_service *services[2] = {renderer ? &renderer->avt : nullptr, renderer ? &renderer->rcs : nullptr};
  return record_level(false, "upnp_cp_unsubscribe_renderer", renderer ? &renderer->device : nullptr, services, 2,
                      lock, unlock);
}

int32_t upnp_cp_subscribe_server(upnp_cp_server *server, upnp_cp_lock_function lock,
                                 upnp_cp_unlock_function unlock) noexcept {
  upnp_cp_service *services[1] = {server ? &server->cds : nullptr};
  return record_level(true, "upnp_cp_subscribe_server", server ? &server->device : nullptr, services, 1, lock,
                      unlock);
}

int32_t upnp_cp_unsubscribe_server(upnp_cp_server *server, upnp_cp_lock_function lock,
                                   upnp_cp_unlock_function unlock) noexcept {
  upnp_cp_service *services[1] = {server ? &server->cds : nullptr};
  return record_level(false, "upnp_cp_unsubscribe_server", server ? &server->device : nullptr, services, 1, lock,
                      unlock);
}

// ---- Readers ----

char *upnp_cp_get_SID(const char *header) noexcept {
  // Returns a newly allocated copy that the caller must release, or null if the line is missing or
  // empty.
  if (!header) return nullptr;
  // The line break in the pattern keeps a header whose name merely ends in "SID" from matching; p
  // then skips the pattern's 6 characters.
  const char *p = upnp_istrstr(header, "\r\nSID:");
  if (!p) return nullptr;
  p += 6;
  while (*p == ' ' || *p == '\t') ++p;
  // An empty value stops here, since neither a carriage return nor the terminator is alphanumeric.
  if (!isalnum(static_cast<unsigned char>(*p))) return nullptr;
  const char *end = p;
  while (static_cast<unsigned char>(*end) > ' ' && *end != 0x7f) ++end;
  return upnp_strndup_impl(p, static_cast<size_t>(end - p));
}

int32_t upnp_cp_get_event_sequence(const char *header, uint32_t *seq) noexcept {
  if (!header || !seq) return UPNP_CLIENT_INVALID_PARAMETER;
  const char *p = upnp_istrstr(header, "\nSEQ:");
  if (!p) return UPNP_CLIENT_BAD_RESPONSE;
  p += 5;
  while (*p == ' ' || *p == '\t') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return UPNP_CLIENT_BAD_RESPONSE;
  // The 64-bit value makes overflow visible: 4294967295 is accepted, while 4294967296 fails the
  // check after its last digit. On failure *seq keeps its old value.
  uint64_t value = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX) return UPNP_CLIENT_BAD_RESPONSE;
  }
  *seq = static_cast<uint32_t>(value);
  return UPNP_CLIENT_OK;
}

int32_t upnp_cp_get_timeout(const char *header, int32_t *timeout) noexcept {
  // Returns 1 if a value was found and 0 otherwise, leaving *timeout alone in that case;
  // exchange() relies on this for its preset duration.
  if (!header || !timeout) return 0;
  // The first line that begins with TIMEOUT: and its Second- value on it.
  for (const char *line = header; *line;) {
    const char *end = strchr(line, '\n');
    const size_t length = end ? static_cast<size_t>(end - line) : strlen(line);
    if (length >= 8 && strncasecmp(line, "TIMEOUT:", 8) == 0) {
      for (const char *p = line + 8; p + 7 <= line + length; ++p) {
        if (strncasecmp(p, "Second-", 7) != 0) continue;
        // Digits stop being added once the value passes INT32_MAX, so a long number cannot
        // overflow: "Second-9999999999" ends as INT32_MAX. No digits at all give 0.
        uint64_t value = 0;
        for (p += 7; p < line + length && isdigit(static_cast<unsigned char>(*p)); ++p)
          if (value <= INT32_MAX) value = value * 10 + static_cast<uint64_t>(*p - '0');
        *timeout = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
        return 1;
      }
      return 0;
    }
    if (!end) break;
    line = end + 1;
  }
  return 0;
}

int32_t upnp_cp_get_event_TransportState(const char *body) noexcept {
  if (!body) return -1;
  // Takes the first "val=" after the name, so TransportState val="PLAYING" converts "PLAYING". A
  // missing or overlong value gives -1.
  const char *p = strstr(body, "TransportState");
  if (p) p = strstr(p, "val=");
  char name[64];
  if (!p || !lastchange_value(p + 4, name, sizeof name)) return -1;
  return upnp_client_convert_transport_state2(name);
}

char *upnp_cp_get_event_uri(const char *body) noexcept {
  if (!body) return nullptr;
  // The order is the preference: CurrentTrackURI is tried only if no usable AVTransportURI was
  // found.
  static const char *const k_names[] = {"AVTransportURI val=", "CurrentTrackURI val="};
  for (const char *name : k_names) {
    for (const char *p = strstr(body, name); p; p = strstr(p + 1, name)) {
      // NextAVTransportURI names the one to come, not the one held.
      if (p > body && (isalnum(static_cast<unsigned char>(p[-1])) || p[-1] == '_')) continue;
      const char *value = p + strlen(name);
      // In the GENA property the LastChange document is escaped once more,
      // its quotes with it.
      const bool escaped = strncmp(value, "&quot;", 6) == 0;
      if (!escaped && *value != '"') continue;
      value += escaped ? 6 : 1;
      // The escaped form looks for the whole closing entity rather than the next ampersand,
      // because the URI may contain escaped ampersands itself.
      const char *end = escaped ? strstr(value, "&quot;") : strchr(value, '"');
      // An empty or unterminated value is passed over, so a later occurrence or the second name
      // can still supply the URI.
      if (!end || end == value) continue;
      char *uri = upnp_strndup_impl(value, static_cast<size_t>(end - value));
      if (!uri) return nullptr;
      // One pass per level of escaping: "a&amp;amp;b" becomes "a&amp;b" and then "a&b". The string
      // belongs to the caller.
      upnp_xml_unescape(uri);
      if (escaped) upnp_xml_unescape(uri);
      return uri;
    }
  }
  return nullptr;
}

const char *upnp_cp_get_res_attribute(const upnp_xml_node *node, const char *name) noexcept {
  if (!node || !name) return nullptr;
  return upnp_xml_find_attribute_value(upnp_xml_find_tag(node, "res"), name);
}

// A null node gives null through the check in upnp_cp_get_res_attribute().
const char *upnp_cp_get_importuri(const upnp_xml_node *node) noexcept {
  return upnp_cp_get_res_attribute(node, "importUri");
}
