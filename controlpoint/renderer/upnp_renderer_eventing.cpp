#include "upnp_renderer_eventing.h"

#include <inttypes.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_response.h"
#include "http_server.h"
#include "upnp_client_util.h"
#include "upnp_date.h"
#include "upnp_error.h"
#include "upnp_eventing.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_renderer_device.h"
#include "upnp_renderer_lastchange.h"
#include "upnp_run_state.h"
#include "upnp_server.h"
#include "upnp_socket.h"
#include "upnp_socket_timeout.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_xml.h"

namespace upnp_renderer {

namespace {

constexpr int k_clients = UPNP_RENDERER_EVENT_CLIENTS;
// Room of a NOTIFY answer's header; its body is read and dropped.
constexpr size_t k_answer_header_size = 4096;
// Longest answer body read and dropped; a longer one just ends the read.
constexpr int64_t k_answer_body_max = 65536;
// Room of a SID text and of the SUBSCRIBE answer.
constexpr size_t k_sid_size = 48;
constexpr size_t k_answer_size = 512;
// Polls of 10 ms that the stop waits for the eventing threads to end.
constexpr int k_stop_polls = 300;

const char *const k_lastchange_head =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
    "<e:property><LastChange>&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/";
const char *const k_lastchange_tail = "&lt;/Event&gt;</LastChange></e:property></e:propertyset>";

// 1 between init and stop. Every operation tests it before it takes the
// lock and again under the lock, so nothing enters the table or the queues
// once stop has emptied them.
std::atomic<int32_t> g_running{0};
// Raised by every init: a LastChange thread of an earlier run ends when it
// sees another value, so a quick stop and start never runs two.
std::atomic<uint32_t> g_run{0};
// Eventing threads running now (the LastChange thread and initial events).
std::atomic<int32_t> g_threads{0};
std::atomic<uint64_t (*)()> g_clock{nullptr};

// The eventing lock and one delivery lock per entry are made once and live
// as long as the process: a thread that passed the running test before a
// stop may still take them afterwards, and must find them. A delivery lock
// keeps the NOTIFY messages of one subscriber in SEQ order when the
// initial event and the LastChange thread send at once; it is taken before,
// never while holding, the eventing lock.
struct locks {
  CriticalSection eventing;
  CriticalSection delivery[k_clients];
  locks() noexcept {
    InitializeCriticalSection(&eventing);
    for (CriticalSection &section : delivery) InitializeCriticalSection(&section);
  }
};

locks &the_locks() noexcept {
  static locks instance;
  return instance;
}

// Everything below is guarded by the eventing lock.
renderer_event_client g_clients[k_clients];
// Raised whenever an entry is taken or released, so that a sender that
// copied an entry can tell whether it still holds the same subscription.
uint32_t g_generation[k_clients];
// Set while a new subscriber waits for its initial event: events for all
// subscribers skip it, so that its first NOTIFY (SEQ 0) is the complete one.
uint8_t g_initial_pending[k_clients];
// Per entry: the subscriber's address, the order of its subscription (the
// counter below when it was made), its NOTIFY messages in a row that no URL
// took, and those in a row that it took but never answered; they decide
// which subscription gives way to a new one. Only the first kind drops a
// subscription: some control points (the npm upnp-device-client among
// them) read every NOTIFY and never answer one, yet follow every event.
char g_peer[k_clients][HTTP_IP_SIZE];
uint32_t g_order[k_clients];
uint32_t g_failures[k_clients];
uint32_t g_unanswered[k_clients];
uint32_t g_subscription_counter = 0;
upnp_renderer_event_instance *g_queue_avt = nullptr;
upnp_renderer_event_instance *g_queue_rcs = nullptr;
int32_t g_protocol_info_changed = 0;

class eventing_guard {
 public:
  eventing_guard() noexcept { EnterCriticalSection(&the_locks().eventing); }
  ~eventing_guard() { LeaveCriticalSection(&the_locks().eventing); }
  eventing_guard(const eventing_guard &) = delete;
  eventing_guard &operator=(const eventing_guard &) = delete;
};

uint64_t clock_ms() noexcept {
  uint64_t (*clock)() = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : getSystemTime();
}

uint64_t now_seconds() noexcept { return clock_ms() / 1000u; }

// Frees a block of the accounting allocator; nothing for null.
void free_block(void *block) noexcept {
  if (block) upnp_free_impl(block);
}

bool running() noexcept { return g_running.load(std::memory_order_acquire) == 1; }

// Appends text to out; null (out freed) when memory runs out.
upnp_string *append(upnp_string *out, const char *text) noexcept {
  upnp_string *grown = upnp_string_sprintf(out, "%s", text);
  if (!grown) upnp_string_free(out);
  return grown;
}

// Frees an entry's texts and zeroes it; the caller holds the lock.
void releaseEventClient(int index) noexcept {
  renderer_event_client &client = g_clients[index];
  free_block(client.callback);
  free_block(client.local_address);
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "releaseEventClient Removing subscriber %s",
           client.SID ? client.SID : "");
  free_block(client.SID);
  memset(&client, 0, sizeof client);
  ++g_generation[index];
  g_initial_pending[index] = 0;
  g_peer[index][0] = '\0';
  g_order[index] = 0;
  g_failures[index] = 0;
  g_unanswered[index] = 0;
}

// Whether entry a was subscribed before entry b. The counter wraps after
// four billion subscriptions; the difference still orders those in the
// table.
bool older(int a, int b) noexcept { return static_cast<int32_t>(g_order[a] - g_order[b]) < 0; }

// Whether entry a gives way before entry b: more messages that reached no
// one, then more that were never answered, then the older subscription.
bool fails_more(int a, int b) noexcept {
  if (g_failures[a] != g_failures[b]) return g_failures[a] > g_failures[b];
  if (g_unanswered[a] != g_unanswered[b]) return g_unanswered[a] > g_unanswered[b];
  return older(a, b);
}

// The entry for a new subscription of peer to service: its own oldest of
// that service when it holds its share already, else the first free one; in
// a full table the one whose NOTIFY messages fail most (see fails_more),
// else the oldest of the host that holds most, when that host holds
// at least two more than peer. -1 when none gives way. The caller holds the
// lock. Quadratic in the entries (20).
int choose_entry_locked(const char *peer, uint32_t service) noexcept {
  int held = 0;
  int held_of_service = 0;
  int own_oldest = -1;
  int free_entry = -1;
  int failing = -1;
  for (int i = 0; i < k_clients; ++i) {
    if (!g_clients[i].in_use) {
      if (free_entry < 0) free_entry = i;
      continue;
    }
    if ((g_failures[i] > 0 || g_unanswered[i] > 0) && (failing < 0 || fails_more(i, failing))) failing = i;
    if (strcmp(g_peer[i], peer) != 0) continue;
    ++held;
    if (g_clients[i].service != service) continue;
    ++held_of_service;
    if (own_oldest < 0 || older(i, own_oldest)) own_oldest = i;
  }
  if (held_of_service >= UPNP_RENDERER_EVENT_MAX_PER_HOST && own_oldest >= 0) return own_oldest;
  if (free_entry >= 0) return free_entry;
  if (failing >= 0) return failing;
  int most = 0;
  int victim = -1;
  for (int i = 0; i < k_clients; ++i) {
    int count = 0;
    int first = i;
    for (int k = 0; k < k_clients; ++k) {
      if (!g_clients[k].in_use || strcmp(g_peer[k], g_peer[i]) != 0) continue;
      ++count;
      if (older(k, first)) first = k;
    }
    if (count > most) {
      most = count;
      victim = first;
    }
  }
  return most >= held + 2 ? victim : -1;
}

void free_instances(upnp_renderer_event_instance *instance) noexcept {
  while (instance) {
    upnp_renderer_event *event = instance->events;
    while (event) {
      upnp_renderer_event *next = event->next;
      free_block(event->fragment);
      free_block(event);
      event = next;
    }
    upnp_renderer_event_instance *next = instance->next;
    free_block(instance);
    instance = next;
  }
}

// The time-out sweep: releases every entry whose time has run out.
void upnp_eventing_check_clients() noexcept {
  if (!running()) return;
  eventing_guard guard;
  const uint64_t now = now_seconds();
  for (int i = 0; i < k_clients; ++i) {
    renderer_event_client &client = g_clients[i];
    if (!client.in_use || client.expiry >= now) continue;
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "upnp_eventing_check_clients Subscriber %s reached timeout: was: %ld, is: %ld",
             client.SID ? client.SID : "", static_cast<long>(client.expiry), static_cast<long>(now));
    releaseEventClient(i);
  }
}

// True when a header line begins with name, case ignored. Looking at line
// starts only keeps "NT:" from matching the end of "USER-AGENT:".
const char *find_header_line(const char *header, const char *name) noexcept {
  for (const char *line = header; line && *line;) {
    if (upnp_starts_with(line, name)) return line;
    line = strchr(line, '\n');
    if (line) ++line;
  }
  return nullptr;
}

bool ends_token(unsigned char c) noexcept { return c <= ' ' || c >= 0x7f; }

// The service a subscription URL names; 0 for none.
uint32_t service_of_url(const char *URL) noexcept {
  if (strstr(URL, "AVTransport")) return RENDERER_SERVICE_AVT;
  if (strstr(URL, "RenderingControl")) return RENDERER_SERVICE_RCS;
  if (strstr(URL, "ConnectionManager")) return RENDERER_SERVICE_CMS;
  return 0;
}

// The callback text of a CALLBACK header: from its first '<' to the end of
// its line (CR dropped), keeping only the URLs that name peer (each as
// "<url>"). Returns a new text, null when the header is unusable
// (*bad_syntax set) or no URL names the subscriber.
char *callback_for_peer(const char *header, const char *peer, bool *bad_syntax) noexcept {
  *bad_syntax = false;
  const char *callback = upnp_istrstr(header, "CALLBACK:");
  const char *end = callback ? strchr(callback, '\n') : nullptr;
  const char *open = callback ? strchr(callback, '<') : nullptr;
  if (!end || !open || open > end) {
    *bad_syntax = true;
    return nullptr;
  }
  upnp_string *kept = nullptr;
  bool out_of_memory = false;
  for (const char *p = open; p < end && !out_of_memory;) {
    const char *http = strstr(p, "http://");
    if (!http || http >= end) break;
    size_t length = 0;
    while (http + length < end && http[length] != '>' && !ends_token(static_cast<unsigned char>(http[length])))
      ++length;
    char *url = upnp_strndup_impl(http, length);
    if (!url) {
      out_of_memory = true;
      break;
    }
    if (upnp_eventing_url_names_peer(url, peer)) {
      upnp_string *grown = upnp_string_sprintf(kept, "<%s>", url);
      if (grown)
        kept = grown;
      else
        out_of_memory = true;
    }
    free_block(url);
    p = http + (length ? length : 7);
  }
  char *result = nullptr;
  if (kept && !out_of_memory && kept->length > 0) result = upnp_strdup_impl(kept->data);
  upnp_string_free(kept);
  return result;
}

// True when peer_IP is the subscriber of client: its kept callback URLs
// all name the subscriber's own address, so the first one tells who may
// renew or end the subscription. The SID alone would not do: its form is
// fixed and guessable on the network.
bool is_subscriber(const renderer_event_client &client, const char *peer_IP) noexcept {
  const char *url = client.callback ? strstr(client.callback, "http://") : nullptr;
  return url && upnp_eventing_url_names_peer(url, peer_IP);
}

// Sends the answer of a successful SUBSCRIBE or renewal on the request's
// socket; true when it went out.
bool send_subscribe_answer(HTTP_request *request, const char *sid, int32_t timeout) noexcept {
  char date[32];
  upnp_date_getGMT(date, sizeof date);
  char answer[k_answer_size];
  const int n = snprintf(answer, sizeof answer,
                         "HTTP/1.1 200 OK\r\nDATE: %s\r\nSERVER: %s\r\nSID: uuid:%s\r\nTIMEOUT: Second-%" PRId32
                         "\r\nContent-Length: 0\r\n\r\n",
                         date, UPNP_RENDERER_SERVER_TEXT, sid, timeout);
  if (n < 0 || static_cast<size_t>(n) >= sizeof answer) return false;
  return upnp_send(request->socket, answer, n) == n;
}

// Connects to the target, sends the message and reads the answer, each
// bounded: the send time-out and a watchdog on the whole exchange. True
// when the message went out; the answer's status is not examined, but
// *answered tells whether an answer came at all (a subscriber that takes
// every message and never answers holds the sending thread each time).
bool upnp_eventing_send_one(const upnp_event_target &target, const upnp_string *message, bool *answered) noexcept {
  *answered = false;
  int s = upnp_socket_create_tcp();
  if (s < 0) return false;
  setSockOptNoSignal(s);
  setSockOptSendTimeout(s, UPNP_RENDERER_EVENT_SEND_TIMEOUT_MS);
  // Bounds of their own as well, for a process without the watchdog.
  setSockOptReceiveTimeout(s, UPNP_RENDERER_EVENT_WATCHDOG_MS);
  SocketTimeout *watchdog = upnp_enforce_socket_timeout(UPNP_RENDERER_EVENT_WATCHDOG_MS, s);
  bool sent = false;
  if (upnp_socket_connect_timeout(s, target.host, target.port, UPNP_RENDERER_EVENT_SEND_TIMEOUT_MS) != 0) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_send_one Could not connect to %s:%d", target.host,
             target.port);
  } else if (upnp_send(s, message->data, message->length) != static_cast<int64_t>(message->length)) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_send_one could not send event to %s:%d:",
             target.host, target.port);
  } else {
    sent = true;
    char header[k_answer_header_size];
    if (HTTP_get_header(s, header, sizeof header) > 0) {
      *answered = true;
      const char *length = upnp_istrstr(header, "\nContent-Length:");
      int64_t left = length ? upnp_ascii_to_long_long(upnp_skip_white_space(length + 16)) : 0;
      if (left > k_answer_body_max) left = k_answer_body_max;
      char scratch[512];
      while (left > 0) {
        const ssize_t got = recv(s, scratch, sizeof scratch, 0);
        if (got <= 0) break;
        left -= got;
      }
    }
  }
  // The watchdog only shuts the socket down; it is closed here, after the
  // last call on it.
  upnp_release_socket_timeout(watchdog, 0);
  close(s);
  return sent;
}

// One more message to entry index that no URL took. A subscriber that is
// gone would otherwise keep its entry until it expires, and every event
// would wait for its connect. The caller holds the lock.
void count_failure_locked(int index) noexcept {
  if (++g_failures[index] < UPNP_RENDERER_EVENT_MAX_FAILURES) return;
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_send Subscriber %s dropped after %u failed events",
           g_clients[index].SID ? g_clients[index].SID : "", static_cast<unsigned>(g_failures[index]));
  releaseEventClient(index);
}

// What a sender copies of an entry under the lock.
struct client_copy {
  char *callback = nullptr;
  char *local_address = nullptr;
  char *SID = nullptr;
  uint32_t SEQ = 0;
  uint32_t generation = 0;
  ~client_copy() {
    free_block(callback);
    free_block(local_address);
    free_block(SID);
  }
};

// Any subscription of the entry; otherwise only the one of that generation.
constexpr int64_t k_any_generation = -1;

// Sends body to entry index when it holds a subscription of service bits
// (of that generation when one is given). Events for all subscribers
// (initial false) skip an entry that waits for its initial event. Returns 1
// when the message was delivered.
int send_to_client(int index, int64_t generation, uint32_t bits, const char *body, bool initial) noexcept {
  upnp_lock_guard delivery(&the_locks().delivery[index]);
  client_copy copy;
  {
    if (!running()) return 0;
    eventing_guard guard;
    const renderer_event_client &client = g_clients[index];
    if (!running() || !client.in_use || client.service != bits) return 0;
    if (generation != k_any_generation && g_generation[index] != static_cast<uint32_t>(generation)) return 0;
    if (!initial && g_initial_pending[index]) return 0;
    if (!client.callback) {
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_send: Empty client - cancel");
      return 0;
    }
    copy.callback = upnp_strdup_impl(client.callback);
    copy.local_address = client.local_address ? upnp_strdup_impl(client.local_address) : nullptr;
    copy.SID = client.SID ? upnp_strdup_impl(client.SID) : nullptr;
    copy.SEQ = client.SEQ;
    copy.generation = g_generation[index];
    if (initial) g_initial_pending[index] = 0;
  }
  if (!copy.callback || !copy.SID) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_send Client %d lost SID!", index);
    return 0;
  }

  for (const char *http = strstr(copy.callback, "http://"); http; http = strstr(http + 7, "http://")) {
    upnp_event_target target;
    if (!upnp_eventing_parse_callback_url(http, &target)) {
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_send Invalid event URL for client %d: %s", index,
               copy.callback);
      return 0;
    }
    // The body names this machine by the address of one interface; the
    // subscriber gets the one under which it reached the renderer.
    char *adapted = upnp_client_adapt_local_ip(const_cast<char *>(body), target.host, copy.local_address, 0);
    if (!adapted) continue;
    upnp_string *message = upnp_string_sprintf(
        nullptr,
        "NOTIFY %s HTTP/1.1\r\nHOST: %s:%d\r\nCONTENT-TYPE: text/xml; charset=\"UTF-8\"\r\nCONTENT-LENGTH: %zu"
        "\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:%s\r\nSEQ: %" PRIu32
        "\r\nUser-Agent: SSDP DMR Events\r\nCache-Control: no-cache\r\n\r\n",
        target.path, target.host, target.port, strlen(adapted), copy.SID, copy.SEQ);
    upnp_string *whole = message ? upnp_string_sprintf(message, "%s", adapted) : nullptr;
    if (!whole) upnp_string_free(message);
    if (adapted != body) free_block(adapted);
    if (!whole) continue;
    bool answered = false;
    const bool delivered = upnp_eventing_send_one(target, whole, &answered);
    upnp_string_free(whole);
    if (!delivered) continue;
    eventing_guard guard;
    if (g_clients[index].in_use && g_generation[index] == copy.generation) {
      ++g_clients[index].SEQ;
      // A message taken is delivered, answered or not: the subscriber
      // stays, but one that never answers gives way first in a full table.
      g_failures[index] = 0;
      if (answered)
        g_unanswered[index] = 0;
      else if (g_unanswered[index] < UINT32_MAX)
        ++g_unanswered[index];
    }
    return 1;
  }
  eventing_guard guard;
  if (g_clients[index].in_use && g_generation[index] == copy.generation) count_failure_locked(index);
  return 0;
}

int send_event(int index, int64_t generation, uint32_t bits, const char *body, bool initial) noexcept {
  if (!body || !*body || !running()) return 0;
  upnp_eventing_check_clients();
  if (index >= k_clients || index < -1) return 0;
  if (index >= 0) return send_to_client(index, generation, bits, body, initial);
  int delivered = 0;
  for (int i = 0; i < k_clients; ++i) delivered += send_to_client(i, k_any_generation, bits, body, false);
  return delivered;
}

// Appends the LastChange entries of one instance; null (text freed) when
// memory runs out.
upnp_string *append_instance(upnp_string *text, uint32_t instance_id, const upnp_renderer_event *events) noexcept {
  text = upnp_eventing_create_lastchange_uint_entry(text, "InstanceID", instance_id, 0);
  upnp_string *grown = text ? upnp_string_sprintf(text, "&gt;") : nullptr;
  if (!grown) {
    upnp_string_free(text);
    return nullptr;
  }
  for (const upnp_renderer_event *event = events; event && grown; event = event->next) {
    upnp_string *next = upnp_string_sprintf(grown, "%s", event->fragment ? event->fragment : "");
    if (!next) upnp_string_free(grown);
    grown = next;
  }
  if (!grown) return nullptr;
  upnp_string *closed = upnp_string_sprintf(grown, "&lt;/InstanceID&gt;");
  if (!closed) upnp_string_free(grown);
  return closed;
}

upnp_string *lastchange_head(const char *name) noexcept {
  upnp_string *text = upnp_string_create("", 2048);
  upnp_string *grown = text ? upnp_string_sprintf(text, "%s%s/&quot;&gt;", k_lastchange_head, name) : nullptr;
  if (!grown) upnp_string_free(text);
  return grown;
}

upnp_string *lastchange_close(upnp_string *text) noexcept {
  if (!text) return nullptr;
  upnp_string *grown = upnp_string_sprintf(text, "%s", k_lastchange_tail);
  if (!grown) upnp_string_free(text);
  return grown;
}

upnp_renderer_event_instance **queue_of(uint32_t service) noexcept {
  if (service == RENDERER_SERVICE_AVT) return &g_queue_avt;
  if (service == RENDERER_SERVICE_RCS) return &g_queue_rcs;
  return nullptr;
}

// The ConnectionManager event: the renderer's sink protocol info.
upnp_string *protocol_info_body() noexcept {
  upnp_string *sink = getRendererProtocolInfo();
  if (!sink) return nullptr;
  upnp_string *body = upnp_string_create("", 8192);
  upnp_string *grown =
      body ? upnp_string_sprintf(body,
                                 "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property>"
                                 "<SourceProtocolInfo></SourceProtocolInfo></e:property><e:property>"
                                 "<SinkProtocolInfo>%s</SinkProtocolInfo></e:property><e:property>"
                                 "<CurrentConnectionIDs>0</CurrentConnectionIDs></e:property></e:propertyset>",
                                 sink->data ? sink->data : "")
           : nullptr;
  if (!grown) upnp_string_free(body);
  upnp_string_free(sink);
  return grown;
}

int upnp_event_protocol_info(int index, int64_t generation, bool initial) noexcept {
  upnp_string *body = protocol_info_body();
  if (!body) return 0;
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_DEBUG, "upnp_event_protocol_info sending protocol info:\n%s\n", body->data);
  const int delivered = send_event(index, generation, RENDERER_SERVICE_CMS, body->data, initial);
  upnp_string_free(body);
  return delivered;
}

typedef upnp_string *(*lastchange_builder)(upnp_string *text);

int upnp_eventing_send_initial_lastchange(int index, int64_t generation, const char *name, uint32_t bits,
                                          lastchange_builder builder) noexcept {
  upnp_string *text = lastchange_head(name);
  if (text) text = upnp_eventing_create_lastchange_uint_entry(text, "InstanceID", 0, 0);
  upnp_string *grown = text ? upnp_string_sprintf(text, "&gt;") : nullptr;
  if (!grown) upnp_string_free(text);
  text = grown ? builder(grown) : nullptr;
  grown = text ? upnp_string_sprintf(text, "&lt;/InstanceID&gt;") : nullptr;
  if (!grown) upnp_string_free(text);
  text = lastchange_close(grown);
  if (!text) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_eventing_send_initial_lastchange Out of memory");
    return 0;
  }
  const int delivered = send_event(index, generation, bits, text->data, true);
  upnp_string_free(text);
  return delivered;
}

// Index and generation travel to the initial-event thread in one boxed
// number: the index in the low bits.
constexpr int32_t k_index_bits = 5;
static_assert(k_clients <= (1 << k_index_bits), "the entry index must fit its bits");
constexpr uint32_t k_generation_mask = 0x3ffffffu;

void *initial_event_thread(void *argument) {
  upnp_init_thread("RENDERER_INITIAL_EVENTING");
  int32_t packed = -1;
  if (argument) {
    packed = static_cast<upnp_thread_param *>(argument)->value;
    free_block(argument);
  }
  if (packed >= 0) {
    const int index = packed & ((1 << k_index_bits) - 1);
    const uint32_t low_generation = static_cast<uint32_t>(packed) >> k_index_bits;
    Sleep(UPNP_RENDERER_EVENT_INITIAL_DELAY_MS);
    uint32_t service = 0;
    int64_t generation = 0;
    if (running()) {
      eventing_guard guard;
      if (g_clients[index].in_use && (g_generation[index] & k_generation_mask) == low_generation) {
        service = g_clients[index].service;
        generation = g_generation[index];
      }
    }
    // The delivery lock is taken before the state is read, so that an event
    // for all subscribers that waits for it also carries every later change.
    upnp_lock_guard delivery(&the_locks().delivery[index]);
    if (service == RENDERER_SERVICE_AVT)
      upnp_eventing_send_initial_lastchange(index, generation, "AVT", service, upnp_event_avt_create_all);
    else if (service == RENDERER_SERVICE_RCS)
      upnp_eventing_send_initial_lastchange(index, generation, "RCS", service, upnp_event_rcs_create_all);
    else if (service == RENDERER_SERVICE_CMS)
      upnp_event_protocol_info(index, generation, true);
    // Also when the initial event could not be built: the subscriber then
    // still gets every later event.
    if (service) {
      eventing_guard guard;
      if (g_generation[index] == static_cast<uint32_t>(generation)) g_initial_pending[index] = 0;
    }
  }
  --g_threads;
  upnp_end_thread();
}

void *lastchange_thread(void *argument) {
  upnp_init_thread("RENDERER_LASTCHANGE_EVENT");
  const uint32_t run = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
  auto goes_on = [run] {
    return running() && g_run.load() == run && (g_server_running.load() == 1 || upnp_server_is_in_restart());
  };
  Sleep(UPNP_RENDERER_EVENT_FIRST_PASS_MS);
  while (goes_on()) {
    processEventQueue(RENDERER_SERVICE_AVT, "AVT", RENDERER_SERVICE_AVT);
    processEventQueue(RENDERER_SERVICE_RCS, "RCS", RENDERER_SERVICE_RCS);
    bool protocol_info = false;
    {
      eventing_guard guard;
      protocol_info = g_protocol_info_changed != 0;
      g_protocol_info_changed = 0;
    }
    if (protocol_info) upnp_event_protocol_info(-1, k_any_generation, false);
    Sleep(UPNP_RENDERER_EVENT_PERIOD_MS);
  }
  --g_threads;
  upnp_end_thread();
}

}  // namespace

// ---- LastChange entry texts ----

upnp_string *upnp_eventing_create_lastchange_entry(upnp_string *text, const char *name, const char *value,
                                                   int escape, int close) noexcept {
  if (!name || !*name) return text;
  upnp_string *grown = upnp_string_sprintf(text, "&lt;%s", name);
  if (!grown) {
    upnp_string_free(text);
    return nullptr;
  }
  return upnp_eventing_add_to_lastchange_entry(grown, "val", value, escape, close);
}

upnp_string *upnp_eventing_add_to_lastchange_entry(upnp_string *text, const char *name, const char *value,
                                                   int escape, int close) noexcept {
  if (!name || !*name) return text;
  upnp_string *grown = upnp_string_sprintf(text, " %s=&quot;", name);
  if (!grown) {
    upnp_string_free(text);
    return nullptr;
  }
  if (value && *value) {
    if (escape) {
      char *escaped = upnp_xml_escape(value);
      if (!escaped) {
        upnp_string_free(grown);
        return nullptr;
      }
      grown = append(grown, escaped);
      free_block(escaped);
    } else {
      grown = append(grown, value);
    }
    if (!grown) return nullptr;
  }
  return append(grown, close ? "&quot;/&gt;" : "&quot;");
}

upnp_string *upnp_eventing_create_lastchange_int_entry(upnp_string *text, const char *name, int32_t value,
                                                       int close) noexcept {
  char number[16];
  snprintf(number, sizeof number, "%" PRId32, value);
  return upnp_eventing_create_lastchange_entry(text, name, number, 0, close);
}

upnp_string *upnp_eventing_create_lastchange_uint_entry(upnp_string *text, const char *name, uint32_t value,
                                                        int close) noexcept {
  char number[16];
  snprintf(number, sizeof number, "%" PRIu32, value);
  return upnp_eventing_create_lastchange_entry(text, name, number, 0, close);
}

upnp_string *upnp_eventing_create_lastchange_notimpl_entry(upnp_string *text, const char *name,
                                                           int close) noexcept {
  return upnp_eventing_create_lastchange_entry(text, name, "NOT_IMPLEMENTED", 0, close);
}

// ---- Lifecycle ----

void upnp_eventing_init() noexcept {
  the_locks();
  {
    eventing_guard guard;
    if (g_running.load() == 1) return;
    for (int i = 0; i < k_clients; ++i) {
      if (g_clients[i].in_use) releaseEventClient(i);
      memset(&g_clients[i], 0, sizeof g_clients[i]);
      g_initial_pending[i] = 0;
    }
    g_running.store(1, std::memory_order_release);
  }
  const uint32_t run = ++g_run;
  ++g_threads;
  if (upnp_start_thread(lastchange_thread, reinterpret_cast<void *>(static_cast<uintptr_t>(run)), 5) == 0) {
    --g_threads;
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_eventing_init no thread for the LastChange events");
  }
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "upnp_eventing_init Renderer eventing initialized");
}

void upnp_eventing_stop() noexcept {
  {
    eventing_guard guard;
    if (g_running.load() != 1) return;
    g_running.store(0, std::memory_order_release);
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "upnp_eventing_stop Renderer eventing being stopped");
    for (int i = 0; i < k_clients; ++i)
      if (g_clients[i].in_use) releaseEventClient(i);
    free_instances(g_queue_avt);
    free_instances(g_queue_rcs);
    g_queue_avt = nullptr;
    g_queue_rcs = nullptr;
    g_protocol_info_changed = 0;
  }
  // The locks stay: a thread past its running test may still take them.
  // The threads end at their next test; waiting for them (bounded) lets a
  // following start begin with none of them left.
  for (int i = 0; i < k_stop_polls && g_threads.load() > 0; ++i) Sleep(10);
  if (g_threads.load() > 0)
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_stop %d eventing threads still running",
             static_cast<int>(g_threads.load()));
}

void upnp_eventing_set_clock(uint64_t (*clock)()) noexcept { g_clock.store(clock, std::memory_order_release); }

// ---- Request handlers ----

char *upnp_eventing_get_sid(const char *header) noexcept {
  const char *p = header ? upnp_istrstr(header, "\nSID:") : nullptr;
  if (!p) return nullptr;
  p += 5;
  while (*p == ' ' || *p == '\t') ++p;
  if (strncmp(p, "uuid:", 5) != 0) return nullptr;
  p += 5;
  while (*p == ' ' || *p == '\t') ++p;
  size_t n = 0;
  while (p[n] && !ends_token(static_cast<unsigned char>(p[n]))) ++n;
  return n ? upnp_strndup_impl(p, n) : nullptr;
}

int upnp_eventing_subscribe(HTTP_request *request) noexcept {
  if (!request) return 1;
  const char *header = request->header;
  upnp_eventing_check_clients();
  const int32_t timeout = upnp_eventing_parse_timeout(header);
  if (find_header_line(header, "SID:")) return upnp_renderer::upnp_eventing_resubscribe(request, timeout);

  const uint32_t service = service_of_url(request->URL);
  if (!service) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_subscribe Cannot subscribe %s - invalid service URL%s",
             request->peer_IP, request->URL);
    return upnp_send_error(request, 412);
  }
  if (!upnp_istrstr(header, "CALLBACK:")) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_subscribe Cannot subscribe %s - no callback",
             request->peer_IP);
    return upnp_send_error(request, 412);
  }
  bool bad_syntax = false;
  char *callback = callback_for_peer(header, request->peer_IP, &bad_syntax);
  if (!callback) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_subscribe Cannot subscribe %s - invalid callback: %s",
             request->peer_IP, bad_syntax ? "no <URL> line" : "no URL names the subscriber");
    return upnp_send_error(request, 412);
  }
  if (!running()) {
    free_block(callback);
    return 1;
  }
  char *local_address = upnp_get_used_local_ip(request->base_URL);

  int index = -1;
  uint32_t generation = 0;
  char sid[k_sid_size] = "";
  char replaced[k_sid_size] = "";
  {
    eventing_guard guard;
    // Stop changes the running flag under this lock only.
    index = running() ? choose_entry_locked(request->peer_IP, service) : -3;
    if (index >= 0 && g_clients[index].in_use) {
      snprintf(replaced, sizeof replaced, "%s", g_clients[index].SID ? g_clients[index].SID : "");
      releaseEventClient(index);
    }
    if (index >= 0) {
      renderer_event_client &client = g_clients[index];
      ++g_subscription_counter;
      uint8_t mac[6];
      upnp_get_mac(mac);
      snprintf(sid, sizeof sid, "%08x-%02x%02x-%02x%02x%02x%02x-%04x-%08x",
               static_cast<uint32_t>(clock_ms() & 0xffffffffu), static_cast<uint32_t>(index) + g_subscription_counter,
               mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], static_cast<uint32_t>(timeout));
      client.SID = upnp_strdup_impl(sid);
      if (client.SID) {
        client.in_use = 1;
        client.callback = callback;
        client.local_address = local_address;
        client.service = service;
        client.expiry = now_seconds() + static_cast<uint64_t>(timeout);
        client.SEQ = 0;
        callback = nullptr;
        local_address = nullptr;
        generation = ++g_generation[index];
        g_initial_pending[index] = 1;
        snprintf(g_peer[index], sizeof g_peer[index], "%s", request->peer_IP);
        g_order[index] = g_subscription_counter;
        g_failures[index] = 0;
        g_unanswered[index] = 0;
      } else {
        index = -2;
      }
    }
  }
  free_block(callback);
  free_block(local_address);
  if (replaced[0])
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_subscribe Subscription %s gives way to a new one from %s",
             replaced, request->peer_IP);
  if (index == -3) return 1;
  if (index == -1) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_subscribe Cannot subscribe %s - too many subscribers",
             request->peer_IP);
    return HTTP_send_error_code(request, 500);
  }
  if (index == -2) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_eventing_subscribe Out of memory allocating %u bytes",
             static_cast<unsigned>(strlen(sid) + 1));
    return HTTP_send_error_code(request, 500);
  }

  if (!send_subscribe_answer(request, sid, timeout)) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_subscribe Cannot subscribe %s - failed to send response",
             request->peer_IP);
    eventing_guard guard;
    if (g_clients[index].in_use && g_generation[index] == generation) releaseEventClient(index);
    return 1;
  }
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "upnp_eventing_subscribe Subscribed %s with SID %s at index %d",
           request->peer_IP, sid, index);
  upnp_thread_param *param =
      upnp_int_thread_param(static_cast<int32_t>(((generation & k_generation_mask) << k_index_bits) |
                                                 static_cast<uint32_t>(index)));
  ++g_threads;
  if (!param || upnp_start_thread(initial_event_thread, param, 5) == 0) {
    --g_threads;
    free_block(param);
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "upnp_eventing_subscribe no initial event for index %d", index);
    // Without its initial event the subscriber still gets every later one.
    eventing_guard guard;
    if (g_generation[index] == generation) g_initial_pending[index] = 0;
  }
  return 0;
}

int upnp_eventing_resubscribe(HTTP_request *request, int32_t timeout) noexcept {
  if (!request) return 1;
  if (find_header_line(request->header, "NT:")) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_resubscribe Flag NT not allowed for resubscribe, client %s",
             request->peer_IP);
    return upnp_send_error(request, 400);
  }
  char *sid = upnp_eventing_get_sid(request->header);
  if (!sid) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_resubscribe Cannot resubscribe %s - no SID",
             request->peer_IP);
    return upnp_send_error(request, 412);
  }
  if (!running()) {
    free_block(sid);
    return 1;
  }
  int index = -1;
  uint32_t generation = 0;
  {
    eventing_guard guard;
    for (int i = 0; i < k_clients && running(); ++i) {
      renderer_event_client &client = g_clients[i];
      // Another host's renewal is answered as for an unknown SID.
      if (!client.in_use || !client.SID || strcmp(client.SID, sid) != 0 || !is_subscriber(client, request->peer_IP))
        continue;
      client.expiry = now_seconds() + static_cast<uint64_t>(timeout);
      index = i;
      generation = g_generation[i];
      break;
    }
  }
  if (index < 0) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_resubscribe Cannot resubscribe: %s sent unknown SID %s",
             request->peer_IP, sid);
    free_block(sid);
    return upnp_send_error(request, 412);
  }
  int result = 0;
  if (send_subscribe_answer(request, sid, timeout)) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "upnp_eventing_resubscribe Resubscribed %s with SID %s", request->peer_IP,
             sid);
  } else {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_resubscribe Could not send resubscribe response to %s",
             request->peer_IP);
    eventing_guard guard;
    if (g_clients[index].in_use && g_generation[index] == generation) releaseEventClient(index);
    result = 1;
  }
  free_block(sid);
  return result;
}

int upnp_eventing_unsubscribe(HTTP_request *request) noexcept {
  if (!request) return 1;
  char *sid = upnp_eventing_get_sid(request->header);
  if (!sid) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_unsubscribe Cannot unsubscribe %s - no SID",
             request->peer_IP);
    return upnp_send_error(request, 412);
  }
  bool found = false;
  if (running()) {
    eventing_guard guard;
    for (int i = 0; i < k_clients && running(); ++i) {
      // Only the subscriber may end its subscription.
      if (!g_clients[i].in_use || !g_clients[i].SID || strcmp(g_clients[i].SID, sid) != 0 ||
          !is_subscriber(g_clients[i], request->peer_IP))
        continue;
      releaseEventClient(i);
      found = true;
      break;
    }
  }
  if (!found) {
    free_block(sid);
    return upnp_send_error(request, 412);
  }
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "upnp_eventing_unsubscribe Unsubscribing %s/%s on request", request->peer_IP,
           sid);
  free_block(sid);
  request->content_type = HTTP_CONTENT_TYPE_XML;
  request->length = 0;
  return HTTP_send_header(request, 200);
}

// ---- Changes ----

void upnp_eventing_add_renderer_event(uint32_t service, uint32_t instance, int32_t id,
                                      const char *fragment) noexcept {
  if (!running()) return;
  if (service != RENDERER_SERVICE_AVT && service != RENDERER_SERVICE_RCS) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "upnp_eventing_add_event: Invalid nEventQueue: %u",
             static_cast<unsigned>(service));
    return;
  }
  if (!fragment) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "addToEventQueue: queue or event missing");
    return;
  }
  char *copy = upnp_strdup_impl(fragment);
  if (!copy) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "%s: Out of memory!", "addOrReplaceEvent");
    return;
  }
  eventing_guard guard;
  if (!running()) {
    free_block(copy);
    return;
  }
  upnp_renderer_event_instance **link = queue_of(service);
  while (*link && (*link)->instance_id != instance) link = &(*link)->next;
  if (!*link) {
    auto *record = static_cast<upnp_renderer_event_instance *>(upnp_calloc_impl(1, sizeof(upnp_renderer_event_instance)));
    if (!record) {
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "%s: Out of memory!", "addEvent");
      free_block(copy);
      return;
    }
    record->instance_id = instance;
    *link = record;
  }
  upnp_renderer_event_instance *record = *link;
  for (upnp_renderer_event *event = record->events; event; event = event->next) {
    if (event->id != id) continue;
    free_block(event->fragment);
    event->fragment = copy;
    return;
  }
  auto *event = static_cast<upnp_renderer_event *>(upnp_calloc_impl(1, sizeof(upnp_renderer_event)));
  if (!event) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "%s: Out of memory!", "addOrReplaceEvent");
    free_block(copy);
    return;
  }
  event->id = id;
  event->fragment = copy;
  event->next = record->events;
  record->events = event;
}

void upnp_event_protocol_info_change() noexcept {
  if (!running()) return;
  eventing_guard guard;
  if (running()) g_protocol_info_changed = 1;
}

// ---- Events ----

int upnp_eventing_send(int index, uint32_t bits, const char *body) noexcept {
  return send_event(index, k_any_generation, bits, body, false);
}

int processEventQueue(uint32_t queue, const char *name, uint32_t bits) noexcept {
  upnp_renderer_event_instance *taken = nullptr;
  {
    if (!running()) return 0;
    eventing_guard guard;
    upnp_renderer_event_instance **head = queue_of(queue);
    if (!head) return 0;
    taken = *head;
    *head = nullptr;
  }
  if (!taken) return 0;
  upnp_string *text = lastchange_head(name);
  for (const upnp_renderer_event_instance *instance = taken; instance && text; instance = instance->next)
    text = append_instance(text, instance->instance_id, instance->events);
  text = lastchange_close(text);
  free_instances(taken);
  if (!text) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "processEventQueue Out of memory, %s event lost", name);
    return 0;
  }
  const int delivered = send_event(-1, k_any_generation, bits, text->data, false);
  upnp_string_free(text);
  return delivered;
}

// ---- Queries ----

int upnp_eventing_client_count() noexcept {
  eventing_guard guard;
  int count = 0;
  for (const renderer_event_client &client : g_clients) count += client.in_use ? 1 : 0;
  return count;
}

}  // namespace upnp_renderer
