#include "upnp_eventing.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "http_response.h"
#include "http_server.h"
#include "upnp_date.h"
#include "upnp_eventing_deps.h"
#include "upnp_eventing_int.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "upnp_string.h"
#include "upnp_thread.h"

namespace {

constexpr const char *k_propertyset_open = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">\n";
// Characters of a SID taken from a request: the field's room. SIDs this
// server makes are 36 characters; a longer one names no subscription.
constexpr size_t k_sid_take = UPNP_EVENT_SID_SIZE - 1;
// Polls of 10 ms that the release waits for initial-event threads.
constexpr int k_release_polls = 500;

// The eventing lock guards the table, the update ids, the changed flag, the
// time of the last update event and the subscription counter. It is never
// held across a connect or a send.
CriticalSection g_eventing_lock;
std::atomic<bool> g_lock_exists{false};

// One delivery lock per slot keeps the NOTIFY messages of one subscriber in
// SEQ order when the initial-event thread and the scanner thread send at the
// same time. Taken before, never while holding, the eventing lock; a slow
// subscriber holds up only senders to itself, and only for the bounded
// connect and send.
CriticalSection g_delivery_locks[UPNP_EVENT_SLOTS];

event_subscription eventClients[UPNP_EVENT_SLOTS];
// Raised each time a slot takes a new subscription, so that a sender that
// looked at the slot before can tell that it now belongs to someone else.
uint32_t g_generation[UPNP_EVENT_SLOTS];

uint32_t g_nSystemUpdateID = 0;
int g_bSystemChanged = 0;
time_t g_last_update_event = 0;
uint32_t g_subscription_counter = 0;

std::atomic<int> g_initial_threads{0};
std::atomic<upnp_event_container_ids_source> g_container_source{nullptr};
std::atomic<uint64_t (*)()> g_clock{nullptr};

// The lock as a guard that goes on without it, as the start-up order allows
// eventing to be reached before its init in the tools and tests.
class eventing_guard {
 public:
  eventing_guard() noexcept : held_(g_lock_exists.load(std::memory_order_acquire)) {
    if (held_)
      EnterCriticalSection(&g_eventing_lock);
    else
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "eventing_lock - critical section not initialized");
  }
  ~eventing_guard() {
    if (held_)
      LeaveCriticalSection(&g_eventing_lock);
    else
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "eventing_unlock - critical section not initialized");
  }
  eventing_guard(const eventing_guard &) = delete;
  eventing_guard &operator=(const eventing_guard &) = delete;

 private:
  bool held_;
};

class delivery_guard {
 public:
  explicit delivery_guard(int slot) noexcept
      : section_(g_lock_exists.load(std::memory_order_acquire) ? &g_delivery_locks[slot] : nullptr) {
    if (section_) EnterCriticalSection(section_);
  }
  ~delivery_guard() {
    if (section_) LeaveCriticalSection(section_);
  }
  delivery_guard(const delivery_guard &) = delete;
  delivery_guard &operator=(const delivery_guard &) = delete;

 private:
  CriticalSection *section_;
};

uint64_t clock_ms() noexcept {
  uint64_t (*clock)() = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : getSystemTime();
}

uint64_t now_seconds() noexcept { return clock_ms() / 1000u; }

// Frees every slot whose time has run out; the caller holds the lock.
void drop_expired_locked(uint64_t now) noexcept {
  for (event_subscription &slot : eventClients) {
    if (slot.in_use && slot.expiry < now) {
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "LOG_EVENTING:subscription uuid:%s expired", slot.SID);
      slot.in_use = 0;
    }
  }
}

void drop_expired() noexcept {
  eventing_guard guard;
  drop_expired_locked(now_seconds());
}

// The end of the header line that line_start lies in (its LF, or the end of
// the text).
const char *line_end(const char *line_start) noexcept {
  const char *end = strchr(line_start, '\n');
  return end ? end : line_start + strlen(line_start);
}

bool stops_url(char c) noexcept { return c == '>' || static_cast<unsigned char>(c) < ' '; }

bool is_dotted_ipv4(const char *text) noexcept {
  struct in_addr address;
  return inet_pton(AF_INET, text, &address) == 1;
}

// SIDs are the only key of a subscription that a request names, so they
// must not be guessable by another host of the network.
bool random_bytes(uint8_t *out, size_t size) noexcept {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == size;
}

}  // namespace

// ---- Header and callback parsers (upnp_eventing_int.h) ----

int32_t upnp_eventing_parse_timeout(const char *header) noexcept {
  const char *timeout = upnp_istrstr(header, "TIMEOUT:");
  if (!timeout) return UPNP_EVENT_MIN_TIMEOUT;
  const char *end = line_end(timeout);
  const char *dash = static_cast<const char *>(memchr(timeout, '-', static_cast<size_t>(end - timeout)));
  if (!dash) return UPNP_EVENT_MIN_TIMEOUT;
  int32_t value = 0;
  for (const char *p = dash + 1; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > UPNP_EVENT_MAX_TIMEOUT) return UPNP_EVENT_MAX_TIMEOUT;
  }
  return value < UPNP_EVENT_MIN_TIMEOUT ? UPNP_EVENT_MIN_TIMEOUT : value;
}

namespace {

// True when a header line begins with name (exact case).
bool has_header_line(const char *header, const char *name) noexcept {
  const size_t n = strlen(name);
  if (strncmp(header, name, n) == 0) return true;
  for (const char *p = strchr(header, '\n'); p; p = strchr(p + 1, '\n'))
    if (strncmp(p + 1, name, n) == 0) return true;
  return false;
}

}  // namespace

bool upnp_eventing__extract_sid(const char *header, char sid[UPNP_EVENT_SID_SIZE]) noexcept {
  const char *p = upnp_istrstr(header, "SID:");
  if (!p) return false;
  p = upnp_istrstr(p, "uuid:");
  if (!p) return false;
  p += 5;
  size_t n = 0;
  while (n < k_sid_take && static_cast<unsigned char>(p[n]) > ' ') ++n;
  if (n == 0) return false;
  memcpy(sid, p, n);
  sid[n] = '\0';
  return true;
}

bool upnp_eventing__extract_callback(const char *header, char out[UPNP_EVENT_CALLBACK_SIZE]) noexcept {
  const char *callback = upnp_istrstr(header, "CALLBACK:");
  if (!callback) return false;
  const char *end = line_end(callback);
  if (end - callback < 10) return false;
  const char *start = callback + 10;
  const char *http = nullptr;
  for (const char *p = start; p + 5 <= end; ++p) {
    if (strncmp(p, "http:", 5) == 0) {
      http = p;
      break;
    }
  }
  if (!http) return false;
  size_t n = static_cast<size_t>(end - http);
  if (n > UPNP_EVENT_CALLBACK_MAX) return false;
  if (n > 0 && http[n - 1] == '\r') --n;
  memcpy(out, http, n);
  out[n] = '\0';
  return true;
}

int upnp_eventing_parse_callback_url(const char *text, upnp_event_target *target) noexcept {
  memset(target, 0, sizeof *target);
  if (strncmp(text, "http://", 7) != 0) return 0;
  const char *p = text + 7;
  size_t n = 0;
  while (!stops_url(p[n]) && p[n] != '/') ++n;
  const size_t host_text_length = n < UPNP_EVENT_HOST_TEXT_MAX ? n : UPNP_EVENT_HOST_TEXT_MAX;
  memcpy(target->host_text, p, host_text_length);
  const char *colon = static_cast<const char *>(memchr(p, ':', n));
  const size_t host_length = colon ? static_cast<size_t>(colon - p) : n;
  memcpy(target->host, p, host_length < UPNP_EVENT_HOST_MAX ? host_length : UPNP_EVENT_HOST_MAX);
  if (p[n] != '/') return 0;
  if (colon) {
    int port = 0;
    const char *q = colon + 1;
    if (q == p + n) return 0;
    for (; q < p + n; ++q) {
      if (*q < '0' || *q > '9') return 0;
      port = port * 10 + (*q - '0');
      if (port > 65535) return 0;
    }
    if (port == 0) return 0;
    target->port = port;
  } else {
    target->port = 80;
  }
  const char *path = p + n;
  size_t length = 0;
  while (!stops_url(path[length]) && length < UPNP_EVENT_PATH_MAX) ++length;
  memcpy(target->path, path, length);
  return 1;
}

void upnp_eventing__new_sid(char sid[UPNP_EVENT_SID_SIZE]) noexcept {
  uint8_t bytes[16];
  if (!random_bytes(bytes, sizeof bytes)) {
    // Without the system's random source: still unique, though guessable.
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "[Error] - LOG_EVENTING:no random source for the SID");
    static std::atomic<uint32_t> counter{0};
    const uint32_t words[4] = {static_cast<uint32_t>(clock_ms()), ++counter, static_cast<uint32_t>(rand()),
                               static_cast<uint32_t>(time(nullptr))};
    memcpy(bytes, words, sizeof bytes);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // the variant of RFC 4122
  snprintf(sid, UPNP_EVENT_SID_SIZE,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2],
           bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12],
           bytes[13], bytes[14], bytes[15]);
}

bool upnp_eventing_url_names_peer(const char *url, const char *peer_IP) noexcept {
  if (!url || !peer_IP || !*peer_IP) return false;
  upnp_event_target target;
  upnp_eventing_parse_callback_url(url, &target);
  return is_dotted_ipv4(target.host) && strcmp(target.host, peer_IP) == 0;
}

bool upnp_eventing__callback_points_to_peer(const char *callback, const char *peer_IP) noexcept {
  if (!peer_IP || !*peer_IP) return false;
  for (const char *http = strstr(callback, "http:"); http; http = strstr(http + 5, "http:")) {
    if (!upnp_eventing_url_names_peer(http, peer_IP)) return false;
    upnp_event_target target;
    if (upnp_eventing_parse_callback_url(http, &target)) return true;
  }
  return true;
}

namespace {

// The service bits of a subscription URL; the event URLs of the service
// descriptions contain the service names.
uint8_t services_of_url(const char *URL) noexcept {
  uint8_t bits = 0;
  if (strstr(URL, "ConnectionManager")) bits = bCMS;
  if (strstr(URL, "ContentDirectory")) bits |= bCDS;
  if (strstr(URL, "MediaReceiverRegistrar")) bits |= bXREG;
  return bits;
}

// Whether subscription a is older than b. The counter wraps after four
// billion subscriptions; the difference still orders those in the table.
bool older(const event_subscription &a, const event_subscription &b) {
  return static_cast<int32_t>(a.order - b.order) < 0;
}

// The slot for a new subscription of peer: its own oldest when it holds its
// share already (that SID is copied into replaced), else the first free
// one. In a full table a subscription gives way to a host that holds fewer:
// first one whose NOTIFY messages fail (most failures, then oldest), else
// the oldest of the host that holds most, when that host holds at least
// two more than peer; so a few hosts cannot keep every TV out. -1 when
// none gives way. The caller holds the lock. Quadratic in the slots (50).
int choose_slot_locked(const char *peer, char replaced[UPNP_EVENT_SID_SIZE]) noexcept {
  int held = 0;
  int oldest = -1;
  int free_slot = -1;
  int failing = -1;
  for (int i = 0; i < UPNP_EVENT_SLOTS; ++i) {
    const event_subscription &s = eventClients[i];
    if (!s.in_use) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (s.failures > 0 && (failing < 0 || s.failures > eventClients[failing].failures ||
                           (s.failures == eventClients[failing].failures && older(s, eventClients[failing]))))
      failing = i;
    if (strcmp(s.peer_IP, peer) != 0) continue;
    ++held;
    if (oldest < 0 || older(s, eventClients[oldest])) oldest = i;
  }
  int victim = -1;
  if (held >= UPNP_EVENT_MAX_PER_HOST && oldest >= 0) {
    victim = oldest;
  } else if (free_slot >= 0) {
    return free_slot;
  } else if (failing >= 0) {
    victim = failing;
  } else {
    // The host holding most, and its oldest subscription.
    int most = 0;
    for (int i = 0; i < UPNP_EVENT_SLOTS; ++i) {
      const event_subscription &s = eventClients[i];
      int count = 0;
      int first = i;
      for (int k = 0; k < UPNP_EVENT_SLOTS; ++k) {
        const event_subscription &t = eventClients[k];
        if (!t.in_use || strcmp(t.peer_IP, s.peer_IP) != 0) continue;
        ++count;
        if (older(t, eventClients[first])) first = k;
      }
      if (count > most) {
        most = count;
        victim = first;
      }
    }
    if (most < held + 2) victim = -1;
  }
  if (victim >= 0) snprintf(replaced, UPNP_EVENT_SID_SIZE, "%s", eventClients[victim].SID);
  return victim;
}

// Sends the answer of a successful SUBSCRIBE or renewal; 1 when it failed.
int send_subscribe_answer(HTTP_request *request, const char *sid, int32_t timeout) noexcept {
  char date[64];
  upnp_date_getGMT(date, sizeof date);
  char answer[512];
  int n = snprintf(answer, sizeof answer,
                   "HTTP/1.1 200 OK\r\nDATE: %s\r\nSERVER: %s\r\nSID: uuid:%s\r\nTIMEOUT: Second-%" PRId32
                   "\r\nContent-Length: 0\r\n\r\n",
                   date, HTTP_SERVER_TOKEN, sid, timeout);
  if (n < 0 || static_cast<size_t>(n) >= sizeof answer) return 1;
  return upnp_send(request->socket, answer, n) < 0 ? 1 : 0;
}

// Sends all of data within the socket's send time-out; false on failure.
bool send_bounded(int socket, const char *data, size_t length) noexcept {
  while (length > 0) {
    ssize_t sent = send(socket, data, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;  // EAGAIN here means the send time-out ran out
    }
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// Connects to the target and sends the request, each bounded by its
// time-out; true when the whole request went out.
bool deliver(const upnp_event_target &target, const upnp_string *request) noexcept {
  int s = upnp_socket_create_tcp();
  if (s < 0) return false;
  bool delivered = false;
  if (upnp_socket_connect_timeout(s, target.host, target.port, UPNP_EVENT_CONNECT_TIMEOUT_MS) == 0) {
    setSockOptSendTimeout(s, UPNP_EVENT_SEND_TIMEOUT_MS);
    delivered = send_bounded(s, request->data, request->length);
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_DEBUG, "LOG_EVENTING:sending\n%s", request->data);
    shutdown(s, SHUT_RDWR);
  }
  close(s);
  return delivered;
}

// Any generation: the sender does not ask which subscription it reaches.
constexpr int64_t k_any_generation = -1;

// Sends body to one slot when it is in use with the service bit and (when
// generation is not k_any_generation) still holds that subscription.
// Returns 1 when the message was delivered.
int send_to_slot(int slot, int64_t generation, uint8_t service, const char *body) noexcept {
  delivery_guard delivery(slot);
  char callback[UPNP_EVENT_CALLBACK_SIZE];
  char sid[UPNP_EVENT_SID_SIZE];
  uint32_t seq;
  uint32_t taken_generation;
  {
    eventing_guard guard;
    const event_subscription &s = eventClients[slot];
    if (!s.in_use || !(s.services & service)) return 0;
    if (generation != k_any_generation && g_generation[slot] != static_cast<uint32_t>(generation)) return 0;
    memcpy(callback, s.callback, sizeof callback);
    callback[sizeof callback - 1] = '\0';
    memcpy(sid, s.SID, sizeof sid);
    sid[sizeof sid - 1] = '\0';
    seq = s.SEQ;
    taken_generation = g_generation[slot];
  }

  upnp_event_target target;
  bool usable = false;
  for (const char *http = strstr(callback, "http:"); http && !usable; http = strstr(http + 5, "http:"))
    usable = upnp_eventing_parse_callback_url(http, &target) && is_dotted_ipv4(target.host);
  if (!usable) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_EVENTING:no usable callback URL in (%s), subscription uuid:%s dropped", callback, sid);
    eventing_guard guard;
    if (g_generation[slot] == taken_generation) eventClients[slot].in_use = 0;
    return 0;
  }

  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_DEBUG, "LOG_EVENTING:port is\n%d %s\n", target.port, target.host);
  const size_t body_length = strlen(body);
  upnp_string *request = upnp_string_sprintf(
      nullptr,
      "NOTIFY %s HTTP/1.1\r\nHOST: %s\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: %zu\r\n"
      "NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:%s\r\nSEQ: %" PRIu32
      "\r\nUser-Agent: SSDP CD Events\r\nCache-Control: no-cache\r\n\r\n",
      target.path, target.host_text, body_length, sid, seq);
  if (request) request = upnp_string_concat(request, body);
  const bool delivered = request && request->length > 0 && deliver(target, request);
  upnp_string_free(request);

  eventing_guard guard;
  event_subscription &s = eventClients[slot];
  if (g_generation[slot] != taken_generation) return delivered ? 1 : 0;
  if (delivered) {
    // The event key wraps to 1: 0 is kept for the initial event.
    s.SEQ = s.SEQ == UINT32_MAX ? 1 : s.SEQ + 1;
    s.failures = 0;
    return 1;
  }
  ++s.failures;
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM,
           "[Problem] - LOG_EVENTING:NOTIFY SEQ %" PRIu32 " to %s:%d for uuid:%s not delivered (%" PRIu32
           " in a row)",
           seq, target.host, target.port, sid, s.failures);
  // A subscriber that is gone would otherwise keep its slot until it
  // expires, and every event would wait for its connect.
  if (s.failures >= UPNP_EVENT_MAX_FAILURES) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "[Problem] - LOG_EVENTING:subscription uuid:%s dropped", sid);
    s.in_use = 0;
  }
  return 0;
}

int send_event(int slot, int64_t generation, uint8_t service, const char *body) noexcept {
  if (!body) return 0;
  if (slot >= 0) return slot < UPNP_EVENT_SLOTS ? send_to_slot(slot, generation, service, body) : 0;
  if (slot != -1) return 0;
  int delivered = 0;
  for (int i = 0; i < UPNP_EVENT_SLOTS; ++i) delivered += send_to_slot(i, k_any_generation, service, body);
  return delivered;
}

upnp_string *system_update_id_body(uint32_t system_update_id, const char *container_ids) noexcept {
  return upnp_string_sprintf(nullptr,
                             "%s<e:property>\n<SystemUpdateID>%" PRIu32
                             "</SystemUpdateID>\n</e:property>\n<e:property>\n<ContainerUpdateIDs>%s"
                             "</ContainerUpdateIDs>\n</e:property>\n<e:property>\n<TransferIDs></TransferIDs>\n"
                             "</e:property>\n</e:propertyset>\n",
                             k_propertyset_open, system_update_id, container_ids ? container_ids : "");
}

upnp_string *protocol_info_body(const char *source, const char *sink) noexcept {
  return upnp_string_sprintf(nullptr,
                             "%s<e:property>\n<SourceProtocolInfo>%s</SourceProtocolInfo>\n</e:property>\n"
                             "<e:property>\n<SinkProtocolInfo>%s</SinkProtocolInfo>\n</e:property>\n"
                             "<e:property>\n<CurrentConnectionIDs>0</CurrentConnectionIDs>\n</e:property>\n"
                             "</e:propertyset>\n",
                             k_propertyset_open, source ? source : "", sink ? sink : "");
}

upnp_string *registrar_body(const uint32_t ids[4]) noexcept {
  // The first three properties are indented by one blank, the last is not;
  // the registrar's clients have always seen it so.
  static const struct {
    const char *name;
    const char *indent;
  } k_properties[4] = {{"AuthorizationGrantedUpdateID", " "},
                       {"AuthorizationDeniedUpdateID", " "},
                       {"ValidationSucceededUpdateID", " "},
                       {"ValidationRevokedUpdateID", ""}};
  upnp_string *body =
      upnp_string_sprintf(nullptr, "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\" xmlns:s=\"%s\">\n",
                          upnp_eventing__registrar_service_type());
  for (int i = 0; i < 4 && body; ++i) {
    if (ids[i] == 0) continue;
    upnp_string *grown = upnp_string_sprintf(
        body, "<e:property>\n%s<s:%s xmlns:dt=\"%s\" dt:dt=\"ui4\">%" PRIu32 "</s:%s>\n</e:property>\n",
        k_properties[i].indent, k_properties[i].name, upnp_eventing__registrar_datatypes(), ids[i],
        k_properties[i].name);
    if (!grown) {
      upnp_string_free(body);
      return nullptr;
    }
    body = grown;
  }
  if (!body) return nullptr;
  upnp_string *grown = upnp_string_sprintf(body, "</e:propertyset>\n");
  if (!grown) upnp_string_free(body);
  return grown;
}

int event_system_update_id(int slot, int64_t generation, uint32_t id, const char *container_ids) noexcept {
  drop_expired();
  upnp_string *body = system_update_id_body(id, container_ids);
  if (!body) return 0;
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_DEBUG, "LOG_EVENTING:sending update ID event:\n%s\n", body->data);
  int delivered = send_event(slot, generation, bCDS, body->data);
  upnp_string_free(body);
  return delivered;
}

int event_protocol_info(int slot, int64_t generation, const char *source, const char *sink) noexcept {
  drop_expired();
  upnp_string *body = protocol_info_body(source, sink);
  if (!body) return 0;
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_DEBUG, "LOG_EVENTING:sending protocol info:\n%s\n", body->data);
  int delivered = send_event(slot, generation, bCMS, body->data);
  upnp_string_free(body);
  return delivered;
}

int event_registrar(int slot, int64_t generation, const uint32_t ids[4]) noexcept {
  drop_expired();
  if (!ids[0] && !ids[1] && !ids[2] && !ids[3]) return 0;
  upnp_string *body = registrar_body(ids);
  if (!body) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "LOG_EVENTING: upnp_event_registar - out of memory\n");
    return 0;
  }
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_DEBUG, "LOG_EVENTING: sending X_MS_Registrar events:\n%s\n", body->data);
  int delivered = send_event(slot, generation, bXREG, body->data);
  upnp_string_free(body);
  return delivered;
}

// Slot index and generation travel to the initial-event thread in one
// boxed number: the index in the low bits.
constexpr int32_t k_slot_bits = 6;
static_assert(UPNP_EVENT_SLOTS <= (1 << k_slot_bits), "slot index must fit its bits");

int32_t pack_slot(int slot, uint32_t generation) noexcept {
  return static_cast<int32_t>(((generation & 0x1ffffffu) << k_slot_bits) | static_cast<uint32_t>(slot));
}

}  // namespace

// ---- Lifecycle ----

void upnp_eventing_init() noexcept {
  if (!g_lock_exists.load(std::memory_order_acquire)) {
    InitializeCriticalSection(&g_eventing_lock);
    for (CriticalSection &section : g_delivery_locks) InitializeCriticalSection(&section);
    g_lock_exists.store(true, std::memory_order_release);
  }
  eventing_guard guard;
  memset(eventClients, 0, sizeof eventClients);
  g_bSystemChanged = 0;
  g_nSystemUpdateID = 0;
  g_last_update_event = 0;
}

void upnp_eventing_release() noexcept {
  // An initial-event thread still asleep would otherwise wake up to a lock
  // that no longer exists.
  for (int i = 0; i < k_release_polls && g_initial_threads.load() > 0; ++i) Sleep(10);
  if (g_initial_threads.load() > 0) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_EVENTING:initial events still running, eventing lock kept");
    return;
  }
  if (!g_lock_exists.exchange(false)) return;
  DeleteCriticalSection(&g_eventing_lock);
  for (CriticalSection &section : g_delivery_locks) DeleteCriticalSection(&section);
}

void upnp_eventing_set_container_ids_source(upnp_event_container_ids_source source) noexcept {
  g_container_source.store(source, std::memory_order_release);
}

void upnp_eventing_set_clock(uint64_t (*clock)()) noexcept { g_clock.store(clock, std::memory_order_release); }

// ---- Request handlers ----

int upnp_eventing_subscribe(HTTP_request *request) noexcept {
  if (!request) return 1;
  const char *header = request->header;
  if (upnp_eventing__client_refuses_events(request->client_id)) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "LOG_EVENTING:events refused for client type %d", request->client_id);
    return upnp_eventing__send_error(request, 400);
  }
  drop_expired();
  const int32_t timeout = upnp_eventing_parse_timeout(header);
  // NT and SID together are incompatible header fields. Both are looked for
  // at the start of a line: "NT:" also ends the name of an upper-case
  // USER-AGENT header.
  if (has_header_line(header, "NT:") && has_header_line(header, "SID:"))
    return upnp_eventing__send_error(request, 400);
  if (upnp_istrstr(header, "SID: uuid:")) return upnp_eventing_resubscribe(request, timeout);

  char callback[UPNP_EVENT_CALLBACK_SIZE];
  if (!upnp_eventing__extract_callback(header, callback)) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "[Problem] - LOG_EVENTING:SUBSCRIBE without usable CALLBACK");
    return upnp_eventing__send_error(request, 412);
  }
  if (!upnp_eventing__callback_points_to_peer(callback, request->peer_IP)) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_EVENTING:SUBSCRIBE from %s refused, CALLBACK (%s) names another host",
             request->peer_IP, callback);
    return upnp_eventing__send_error(request, 412);
  }

  int slot = -1;
  char sid[UPNP_EVENT_SID_SIZE];
  uint32_t generation = 0;
  char replaced[UPNP_EVENT_SID_SIZE] = "";
  {
    eventing_guard guard;
    slot = choose_slot_locked(request->peer_IP, replaced);
    if (slot >= 0) {
      event_subscription &s = eventClients[slot];
      memset(&s, 0, sizeof s);
      snprintf(s.callback, sizeof s.callback, "%s", callback);
      s.in_use = 1;
      s.client_id = request->client_id;
      snprintf(s.peer_IP, sizeof s.peer_IP, "%s", request->peer_IP);
      s.order = ++g_subscription_counter;
      upnp_eventing__new_sid(s.SID);
      s.SEQ = 0;
      s.expiry = now_seconds() + static_cast<uint64_t>(timeout);
      s.services = services_of_url(request->URL);
      generation = ++g_generation[slot];
      snprintf(sid, sizeof sid, "%s", s.SID);
    }
  }
  if (replaced[0])
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_EVENTING:subscription uuid:%s gives way to a new one from %s", replaced,
             request->peer_IP);
  if (slot < 0) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "[Problem] - LOG_EVENTING:all %d subscription slots in use",
             UPNP_EVENT_SLOTS);
    return HTTP_send_error_code(request, 500);
  }
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "LOG_EVENTING:new subscription uuid:%s in slot %d for %s (%s)", sid, slot,
           request->URL, callback);

  upnp_thread_param *param = upnp_int_thread_param(pack_slot(slot, generation));
  if (param) {
    ++g_initial_threads;
    if (upnp_start_thread(upnp_event_initial, param, 5) == 0) {
      --g_initial_threads;
      upnp_free_impl(param);
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_ERROR, "[Error] - LOG_EVENTING:no thread for the initial event of slot %d",
               slot);
    }
  }
  return send_subscribe_answer(request, sid, timeout);
}

int upnp_eventing_resubscribe(HTTP_request *request, int32_t timeout) noexcept {
  if (!request) return 1;
  char sid[UPNP_EVENT_SID_SIZE];
  if (!upnp_eventing__extract_sid(request->header, sid)) return upnp_eventing__send_error(request, 412);
  bool renewed = false;
  {
    eventing_guard guard;
    const uint64_t now = now_seconds();
    for (event_subscription &s : eventClients) {
      // A slot freed by UNSUBSCRIBE keeps its SID; renewing it would answer
      // 200 for a subscription that gets no events. Another host's renewal
      // is answered as for an unknown SID.
      if (!s.in_use || strcmp(s.SID, sid) != 0 || strcmp(s.peer_IP, request->peer_IP) != 0) continue;
      if (s.expiry >= now) {
        s.expiry = now + static_cast<uint64_t>(timeout);
        renewed = true;
      } else {
        s.in_use = 0;
      }
      break;
    }
  }
  if (!renewed) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "[Problem] - LOG_EVENTING:renewal of unknown or expired uuid:%s",
             sid);
    return upnp_eventing__send_error(request, 412);
  }
  return send_subscribe_answer(request, sid, timeout);
}

int upnp_eventing_unsubscribe(HTTP_request *request) noexcept {
  if (!request) return 1;
  char sid[UPNP_EVENT_SID_SIZE];
  if (!upnp_eventing__extract_sid(request->header, sid)) return upnp_eventing__send_error(request, 412);
  bool found = false;
  {
    eventing_guard guard;
    for (event_subscription &s : eventClients) {
      // Only the subscriber may end its subscription.
      if (s.in_use && strcmp(s.SID, sid) == 0 && strcmp(s.peer_IP, request->peer_IP) == 0) {
        s.in_use = 0;
        found = true;
        break;
      }
    }
  }
  if (!found) return upnp_eventing__send_error(request, 412);
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "LOG_EVENTING:subscription uuid:%s ended", sid);
  request->content_type = HTTP_CONTENT_TYPE_XML;
  request->length = 0;
  return HTTP_send_header(request, 200);
}

// ---- Catalogue state ----

void upnp_eventing_set_system_changed(int flag) noexcept {
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_DEBUG, "LOG_EVENTING:upnp_eventing_set_system_changed( %d )", flag);
  eventing_guard guard;
  g_bSystemChanged = flag ? 1 : 0;
}

uint32_t upnp_eventing_get_system_update_id() noexcept {
  eventing_guard guard;
  return g_nSystemUpdateID;
}

void db_event_update_ids(time_t now) noexcept {
  uint32_t id;
  time_t last;
  {
    eventing_guard guard;
    if (!g_bSystemChanged) return;
    // A clock set back must not hold the events until it catches up again.
    if (now >= g_last_update_event && now - g_last_update_event < UPNP_EVENT_UPDATE_INTERVAL) return;
    id = ++g_nSystemUpdateID;
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_DEBUG, "LOG_EVENTING:Setting SystemUpdateID to %" PRIu32, id);
    // Cleared together with the increment: a change made while the ids are
    // collected sets the flag again and is evented next round.
    g_bSystemChanged = 0;
    last = g_last_update_event;
    g_last_update_event = now;
  }
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "LOG_EVENTING:SystemUpdateID incremented to %" PRIu32, id);

  upnp_event_container_ids_source source = g_container_source.load(std::memory_order_acquire);
  upnp_string *ids = source ? source(last, id) : nullptr;
  const char *text = ids && ids->data ? ids->data : "";
  if (ids && ids->length > UPNP_EVENT_MAX_CONTAINER_IDS) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM,
             "[Problem] - LOG_EVENTING:ContainerUpdateIDs of %" PRIu32 " characters not sent", ids->length);
    text = "";
  }
  upnp_event_system_update_id(-1, id, text);
  upnp_string_free(ids);
}

// ---- Events ----

int upnp_eventing_send(int slot, uint8_t service, const char *body) noexcept {
  return send_event(slot, k_any_generation, service, body);
}

int upnp_event_system_update_id(int slot, uint32_t system_update_id, const char *container_ids) noexcept {
  return event_system_update_id(slot, k_any_generation, system_update_id, container_ids);
}

int upnp_event_protocol_info(int slot, const char *source, const char *sink) noexcept {
  return event_protocol_info(slot, k_any_generation, source, sink);
}

int upnp_event_registrar(int slot, uint32_t granted, uint32_t denied, uint32_t validation_succeeded,
                         uint32_t validation_revoked) noexcept {
  const uint32_t ids[4] = {granted, denied, validation_succeeded, validation_revoked};
  return event_registrar(slot, k_any_generation, ids);
}

void *upnp_event_initial(void *param) {
  upnp_init_thread("upnp_event_initial");
  int32_t packed = -1;
  if (param) {
    packed = static_cast<upnp_thread_param *>(param)->value;
    upnp_free_impl(param);
  }
  if (packed >= 0) {
    const int slot = packed & ((1 << k_slot_bits) - 1);
    const int64_t generation = static_cast<uint32_t>(packed) >> k_slot_bits;
    Sleep(UPNP_EVENT_INITIAL_DELAY_MS);
    uint8_t services = 0;
    uint32_t id = 0;
    bool same = false;
    int64_t full_generation = 0;
    {
      eventing_guard guard;
      id = g_nSystemUpdateID;
      // Only the low bits of the generation travelled with the index.
      same = eventClients[slot].in_use && (g_generation[slot] & 0x1ffffffu) == generation;
      services = eventClients[slot].services;
      full_generation = g_generation[slot];
    }
    if (same) {
      if (services & bCDS) event_system_update_id(slot, full_generation, id, "");
      if (services & bCMS) {
        // The same list GetProtocolInfo answers: a subscriber replaces what
        // it knew with the evented one.
        upnp_string *source = upnp_eventing__source_protocol_info();
        if (source) event_protocol_info(slot, full_generation, source->data, "");
        upnp_string_free(source);
      }
      if (services & bXREG) {
        const uint32_t ids[4] = {UPNP_EVENT_REGISTRAR_UPDATE_ID, UPNP_EVENT_REGISTRAR_UPDATE_ID,
                                 UPNP_EVENT_REGISTRAR_UPDATE_ID, UPNP_EVENT_REGISTRAR_UPDATE_ID};
        event_registrar(slot, full_generation, ids);
      }
    }
  }
  --g_initial_threads;
  upnp_end_thread();
}

// ---- Queries ----

int upnp_eventing_get_subscription(int slot, event_subscription *out) noexcept {
  if (slot < 0 || slot >= UPNP_EVENT_SLOTS || !out) return 0;
  eventing_guard guard;
  if (!eventClients[slot].in_use) return 0;
  *out = eventClients[slot];
  return 1;
}

int upnp_eventing_subscription_count() noexcept {
  eventing_guard guard;
  int count = 0;
  for (const event_subscription &s : eventClients) count += s.in_use ? 1 : 0;
  return count;
}
