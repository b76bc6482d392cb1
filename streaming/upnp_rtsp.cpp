#include "upnp_rtsp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "http_delivery_hooks.h"
#include "http_range.h"
#include "http_response.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_rtp_mp4.h"
#include "upnp_rtp_readers.h"
#include "upnp_server.h"
#include "upnp_socket.h"
#include "upnp_string.h"
#include "upnp_thread.h"

namespace {

constexpr char k_not_implemented[] = "RTSP/2.0 501 NOT IMPLEMENTED\r\n\r\n";
// Waits for a request are cut into steps of this length, so that a
// connection thread sees its server stop.
constexpr int k_wait_step_ms = 200;
// How long the stop of a server waits for its connection threads.
constexpr uint64_t k_connection_join_ms = 20000;

std::atomic<int32_t> g_connections{0};

// The open connections: an entry is set by the accept loop before the
// connection's thread starts and cleared by that thread before it closes
// the socket, so that the accept loop may shut down the socket of an entry
// it sees under the lock.
std::mutex g_open_lock;
rtsp_connection *g_open[RTSP_MAX_CONNECTIONS];
// How long the accept loop waits for a shut-down connection to leave.
constexpr int k_place_wait_steps = 200;
constexpr int k_place_wait_step_ms = 10;

struct reader_entry {
  const char *extension;
  const rtp_reader *reader;
  int32_t header_length;
};

// By the path's last extension, case-sensitive.
const reader_entry k_readers[] = {
    {".wav", &rtp_wav_reader, 12},
    {".mp3", &rtp_mp3_reader, 16},
    {".mp4", &rtp_mp4_reader, 12},
};

struct method_entry {
  const char *name;
  void (*handler)(rtsp_connection *);
};

const method_entry k_methods[] = {
    {"OPTIONS", rtsp_options}, {"DESCRIBE", rtsp_describe}, {"SETUP", rtsp_setup},
    {"PLAY", rtsp_play},       {"PAUSE", rtsp_pause},       {"TEARDOWN", rtsp_teardown},
};

int load_socket(const rtsp_server *server) { return __atomic_load_n(&server->socket, __ATOMIC_ACQUIRE); }

bool server_runs(const rtsp_server *server) {
  int socket = load_socket(server);
  return socket != 0 && socket != -1;
}

// A decimal number after optional blanks, saturated to INT_MAX; 0 when
// there is no digit.
int32_t parse_number(const char *text) {
  while (*text == ' ' || *text == '\t') ++text;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int32_t>(value);
}

// The text behind the header name, or null when the request lacks it.
const char *header_value(const char *request, const char *name) {
  const char *at = upnp_istrstr(request, name);
  return at ? at + strlen(name) : nullptr;
}

int32_t port_or_zero(int32_t port) { return port > 0 && port <= 65535 ? port : 0; }

void send_response(rtsp_connection *connection, int length) {
  if (length <= 0) return;
  if (length >= RTSP_RESPONSE_SIZE) length = RTSP_RESPONSE_SIZE - 1;
  upnp_send(connection->socket, connection->response, length);
}

// The request URI: the text behind the method name and one blank, up to
// the first blank or control character, at most 255 characters.
void request_uri(const rtsp_connection *connection, char uri[RTSP_URI_SIZE]) {
  const char *text = strchr(connection->request, ' ');
  size_t n = 0;
  if (text) {
    ++text;
    while (n < RTSP_URI_SIZE - 1 && static_cast<unsigned char>(text[n]) >= '!') ++n;
    memcpy(uri, text, n);
  }
  uri[n] = '\0';
}

// The path of the object named in uri after "/O"; null when there is none.
char *object_path(const char *uri, char object_id[RTSP_URI_SIZE]) {
  object_id[0] = '\0';
  const char *marker = strstr(uri, "/O");
  if (!marker) return nullptr;
  snprintf(object_id, RTSP_URI_SIZE, "%s", marker + 2);
  char id[RTSP_URI_SIZE];
  snprintf(id, sizeof id, "%s", object_id);
  char *path = nullptr;
  int64_t duration = 0;
  http_delivery_lookup_file(id, &path, &duration, nullptr, nullptr);
  return path;
}

void close_socket(int socket) {
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

// Waits for request bytes; false when the server stops or the socket fails.
bool wait_readable(const rtsp_connection *connection) {
  for (;;) {
    struct pollfd entry = {connection->socket, POLLIN, 0};
    int ready = poll(&entry, 1, k_wait_step_ms);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (!server_runs(connection->server)) return false;
  }
}

// ---- Slot visitors of PLAY and PAUSE ----

struct play_context {
  rtsp_connection *connection;
  int32_t CSeq;
  int32_t session;
};

void play_slot(int slot, RTPthreadInfo *info, void *argument) {
  auto *context = static_cast<play_context *>(argument);
  const rtsp_connection *connection = context->connection;
  info->CSeq = connection->cseq;
  info->bandwidth = connection->bandwidth;
  int32_t size = connection->buffer_size;
  info->payload_size.store(size > info->ring_capacity ? info->ring_capacity : size);
  if (connection->speed_given) {
    info->speed = connection->speed;
    info->speed_given = 1;
  }
  if (connection->range_given) {
    info->range = connection->range;
    info->range_given = 1;
  }
  rtp_trace("rtsp_play request, range %d, speed %d", static_cast<int>(info->range), static_cast<int>(info->speed));
  int32_t state = info->state.load();
  if (state != RTSP_TRACK_PLAYING) {
    info->state.store(RTSP_TRACK_PLAYING);
    if (state != RTSP_TRACK_PAUSED) RTP_slot_start(slot);
  }
  rtp_trace("track %d started\n", static_cast<int>(info->track));
  context->CSeq = info->CSeq;
  context->session = info->session;
}

void pause_slot(int, RTPthreadInfo *info, void *argument) {
  const auto *connection = static_cast<const rtsp_connection *>(argument);
  // A track that never played has no threads to hold; pausing it would
  // keep the next PLAY from starting it.
  if (info->state.load() == RTSP_TRACK_PLAYING) info->state.store(RTSP_TRACK_PAUSED);
  info->CSeq = connection->cseq;
}

void note_slot(int slot, RTPthreadInfo *, void *argument) { *static_cast<int *>(argument) = slot; }

struct idle_probe {
  int slot;
  bool idle;
};

void probe_slot(int slot, RTPthreadInfo *info, void *argument) {
  auto *probe = static_cast<idle_probe *>(argument);
  if (slot == probe->slot && info->state.load() != RTSP_TRACK_PLAYING) probe->idle = true;
}

// Frees the slots the connection set up that do not play: only this
// connection could have played or resumed them. Playing tracks run on to
// their end.
void release_idle_slots(rtsp_connection *connection) {
  for (int32_t i = 0; i < connection->slot_count; ++i) {
    idle_probe probe = {connection->slots[i], false};
    const int32_t session = connection->slot_sessions[i];
    RTP_slot_visit(session, -1, connection->peer_IP, probe_slot, &probe);
    if (probe.idle) RTP_slot_stop(probe.slot, session, connection->peer_IP);
  }
  connection->slot_count = 0;
}

// ---- The connection table ----

// Puts the connection into a free entry; false when all are taken. With
// evict, a full table shuts down the socket of the connection without
// tracks that has been quiet longest, which then leaves.
bool take_place(rtsp_connection *connection, bool evict) {
  std::lock_guard<std::mutex> guard(g_open_lock);
  rtsp_connection *victim = nullptr;
  for (rtsp_connection *&entry : g_open) {
    if (!entry) {
      connection->last_request = getSystemTime();
      entry = connection;
      return true;
    }
    if (!entry->holds_tracks && (!victim || entry->last_request < victim->last_request)) victim = entry;
  }
  if (evict && victim) shutdown(victim->socket, SHUT_RDWR);
  return false;
}

void leave_place(rtsp_connection *connection) {
  std::lock_guard<std::mutex> guard(g_open_lock);
  for (rtsp_connection *&entry : g_open)
    if (entry == connection) entry = nullptr;
}

void note_request(rtsp_connection *connection) {
  std::lock_guard<std::mutex> guard(g_open_lock);
  connection->last_request = getSystemTime();
  connection->holds_tracks = connection->tracks > 0;
}

// Waits for a place in the connection table, making one if it must.
bool wait_for_place(rtsp_connection *connection) {
  if (take_place(connection, true)) return true;
  for (int step = 0; step < k_place_wait_steps && server_runs(connection->server); ++step) {
    Sleep(k_place_wait_step_ms);
    if (take_place(connection, false)) return true;
  }
  return false;
}

// Drops the line ends a client sends between requests.
void skip_line_ends(rtsp_connection *connection) {
  int32_t n = 0;
  while (n < connection->pending_length && (connection->pending[n] == '\r' || connection->pending[n] == '\n')) ++n;
  if (n == 0) return;
  memmove(connection->pending, connection->pending + n, static_cast<size_t>(connection->pending_length - n));
  connection->pending_length -= n;
}

// Moves the next whole request into the request buffer: 1, or 0 when the
// connection ended, or -1 for a request too long to take.
int next_request(rtsp_connection *connection) {
  for (;;) {
    skip_line_ends(connection);
    int32_t length = rtsp_request_length(connection->pending, connection->pending_length);
    if (length < 0) return -1;
    if (length > 0) {
      memcpy(connection->request, connection->pending, static_cast<size_t>(length));
      connection->request[length] = '\0';
      connection->received = length;
      connection->pending_length -= length;
      memmove(connection->pending, connection->pending + length, static_cast<size_t>(connection->pending_length));
      return 1;
    }
    if (!server_runs(connection->server) || !wait_readable(connection)) return 0;
    ssize_t n = recv(connection->socket, connection->pending + connection->pending_length,
                     static_cast<size_t>(RTSP_REQUEST_SIZE - 1 - connection->pending_length), MSG_NOSIGNAL);
    if (n <= 0) return 0;
    connection->pending_length += static_cast<int32_t>(n);
  }
}

}  // namespace

// ---- Lifecycle ----

int32_t RTP_connection_count() noexcept { return g_connections.load(); }

int32_t rtsp_new_session_id() noexcept {
  // The session id is the only key of a session that a request names, so
  // it must not be guessable by another host of the network.
  uint32_t value = 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    for (int attempt = 0; attempt < 8 && (value & 0x7FFFFFFFu) == 0; ++attempt)
      if (read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) value = 0;
    close(fd);
  }
  value &= 0x7FFFFFFFu;
  if (value == 0) {
    // No random source: still unique per process, never 0.
    static std::atomic<uint32_t> counter{0};
    value = (static_cast<uint32_t>(getSystemTime()) + counter.fetch_add(1) + 1) & 0x7FFFFFFFu;
    if (value == 0) value = 1;
  }
  return static_cast<int32_t>(value);
}

int RTP_create_server_socket(rtsp_server *server) noexcept {
  // A port that cannot be used is named and another taken; without any
  // port the interface runs without RTSP, never halting the server.
  int32_t avoid[3];
  const int avoid_count = upnp_server_ports_of_others(UPNP_PORT_RTSP, avoid, 3);
  int32_t port = 0;
  int s = HTTP_listen_with_fallback(server, "RTSP", server->rtsp_port, RTSP_DEFAULT_PORT, avoid, avoid_count, &port);
  if (s < 0) {
    server->socket = 0;
    upnp_log_announce(nullptr, "[Problem] - LOG_HTTP:RTP_create_server_socket no port for the RTSP server on %s",
                      server->IP);
    return -1;
  }
  server->rtsp_port = port;
  return s;
}

void *RTP_accept(void *argument) {
  upnp_init_thread("RTP_accept");
  auto *server = static_cast<rtsp_server *>(argument);
  if (!server_runs(server)) return nullptr;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:RTP_accept RTP server started at rtp://%s:%d/", server->IP,
           static_cast<int>(server->rtsp_port));
  while (server_runs(server)) {
    int listener = load_socket(server);
    struct pollfd entry = {listener, POLLIN, 0};
    int ready = poll(&entry, 1, k_wait_step_ms);
    if (ready <= 0 || !server_runs(server)) continue;
    int socket = upnp_socket_accept(listener);
    if (socket == -1) {
      if (errno != EINTR && errno != EAGAIN) Sleep(50);
      continue;
    }
    setSockOptNoSignal(socket);
    int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto *connection = static_cast<rtsp_connection *>(upnp_calloc_impl(1, sizeof(rtsp_connection)));
    if (!connection) {
      close_socket(socket);
      continue;
    }
    connection->server = server;
    snprintf(connection->server_IP, sizeof connection->server_IP, "%s", server->IP);
    connection->socket = socket;
    upnp_util_get_peername(socket, connection->peer_IP, nullptr);
    if (!wait_for_place(connection)) {
      rtp_trace("RTP_accept - every connection holds a track, connection refused");
      upnp_free_impl(connection);
      close_socket(socket);
      continue;
    }
    g_connections.fetch_add(1);
    if (upnp_start_thread(RTP_send_receive, connection, 5) == 0) {
      g_connections.fetch_sub(1);
      leave_place(connection);
      upnp_free_impl(connection);
      close_socket(socket);
    }
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:RTP_accept RTP server terminated at rtp://%s:%d/", server->IP,
           static_cast<int>(server->rtsp_port));
  // The tracks of this server end with it; their threads are joined before
  // their buffers go. The connection threads end first (each within a wait
  // step, unless a request is being served), so that none sets up or uses
  // a track behind the stop; one that does not end leaves the tracks alone
  // (the stop path then names it and ends the process).
  const uint64_t until = getSystemTime() + k_connection_join_ms;
  while (RTP_connection_count() > 0 && getSystemTime() < until) Sleep(20);
  if (RTP_connection_count() > 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:RTP_accept %d RTSP connection(s) did not end; tracks left running",
             static_cast<int>(RTP_connection_count()));
    return nullptr;
  }
  for (int i = 0; i < RTP_SLOT_COUNT; ++i)
    if (g_RTPthreadInfo[i].in_use.load() && g_RTPthreadInfo[i].server == server) RTP_slot_stop(i, 0, nullptr);
  return nullptr;
}

void *RTP_send_receive(void *argument) {
  upnp_init_thread("RTP_send_receive");
  auto *connection = static_cast<rtsp_connection *>(argument);
  connection->speed = 4;
  connection->buffer_size = RTSP_DEFAULT_BUFFER_SIZE;
  connection->RTP_header_length = 12;
  while (server_runs(connection->server)) {
    int taken = next_request(connection);
    if (taken < 0) rtsp_not_implemented(connection);
    if (taken <= 0) break;
    rtp_trace("RTP_send_receive RTP request: %s", connection->request);
    rtsp_handle_request(connection);
    note_request(connection);
  }
  release_idle_slots(connection);
  leave_place(connection);
  close_socket(connection->socket);
  upnp_free_impl(connection);
  rtp_trace("RTP_send_receive thread exited");
  g_connections.fetch_sub(1);
  return nullptr;
}

int32_t rtsp_request_length(const char *data, int32_t length) noexcept {
  constexpr int32_t limit = RTSP_REQUEST_SIZE - 1;
  int32_t head = -1;
  for (int32_t i = 0; i + 1 < length && head < 0; ++i) {
    if (data[i] != '\n') continue;
    if (data[i + 1] == '\n') head = i + 2;
    else if (data[i + 1] == '\r' && i + 2 < length && data[i + 2] == '\n') head = i + 3;
  }
  if (head < 0) return length >= limit ? -1 : 0;
  if (head > limit) return -1;
  // The body length of a "Content-Length:" line of the head.
  static const char name[] = "content-length:";
  const int32_t name_length = static_cast<int32_t>(sizeof name - 1);
  int64_t body = 0;
  for (int32_t line = 0; line < head; ++line) {
    if (line > 0 && data[line - 1] != '\n') continue;
    if (head - line < name_length) break;
    int32_t k = 0;
    while (k < name_length && (data[line + k] | 0x20) == name[k]) ++k;
    if (k < name_length) continue;
    int32_t at = line + name_length;
    while (at < head && (data[at] == ' ' || data[at] == '\t')) ++at;
    for (; at < head && data[at] >= '0' && data[at] <= '9' && body <= limit; ++at) body = body * 10 + (data[at] - '0');
    break;
  }
  if (head + body > limit) return -1;
  return head + body <= length ? head + static_cast<int32_t>(body) : 0;
}

// ---- Requests ----

void rtsp_parse_header(rtsp_connection *connection) noexcept {
  const char *request = connection->request;
  connection->cseq = 0;
  connection->session = 0;
  connection->range_given = 0;
  connection->speed_given = 0;
  if (const char *value = header_value(request, "CSeq:")) connection->cseq = parse_number(value);
  if (const char *value = header_value(request, "Bandwidth:")) connection->bandwidth = parse_number(value);
  if (const char *value = header_value(request, "BufSize:")) {
    // The ring is allocated from this; a size beyond one datagram is
    // refused and the last size kept.
    int32_t size = parse_number(value);
    if (size >= 1 && size <= RTP_MAX_PAYLOAD) connection->buffer_size = size;
  }
  if (const char *value = header_value(request, "Session:")) connection->session = parse_number(value);
  if (const char *value = header_value(request, "Speed:")) {
    connection->speed = parse_number(value);
    connection->speed_given = 1;
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:RTP_send_receive RTP speed is %d",
             static_cast<int>(connection->speed));
  }
  if (const char *value = header_value(request, "Range:")) {
    while (*value == ' ') ++value;
    connection->range = HTTP_parse_time_range(value, nullptr);
    connection->range_given = 1;
  }
  if (const char *value = header_value(request, "client_port=")) {
    connection->client_RTP_port = port_or_zero(parse_number(value));
    const char *dash = strchr(value, '-');
    const char *end = value + strcspn(value, ";\r\n");
    // A single port means the usual pair: RTCP on the port above.
    int32_t rtcp = dash && dash < end ? port_or_zero(parse_number(dash + 1)) : 0;
    if (rtcp == 0 && connection->client_RTP_port > 0 && connection->client_RTP_port < 65535)
      rtcp = connection->client_RTP_port + 1;
    connection->client_RTCP_port = rtcp;
  }
}

void rtsp_handle_request(rtsp_connection *connection) noexcept {
  rtsp_parse_header(connection);
  for (const method_entry &method : k_methods) {
    if (strncmp(connection->request, method.name, strlen(method.name)) == 0) {
      method.handler(connection);
      return;
    }
  }
  rtsp_not_implemented(connection);
}

void rtsp_options(rtsp_connection *connection) noexcept {
  int n = snprintf(connection->response, sizeof connection->response,
                   "RTSP/2.0 200 OK\r\nCSeq: %ld\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n",
                   static_cast<long>(connection->cseq));
  rtp_trace("rtsp_options answer %s", connection->response);
  send_response(connection, n);
}

void RTP_file_not_found(rtsp_connection *connection) noexcept {
  int n = snprintf(connection->response, sizeof connection->response, "RTSP/2.0 404 NOT FOUND\r\nCSeq: %ld\r\n\r\n",
                   static_cast<long>(connection->cseq));
  rtp_trace("RTP_file_not_found %s", connection->response);
  send_response(connection, n);
}

void RTP_session_not_found(rtsp_connection *connection) noexcept {
  int n = snprintf(connection->response, sizeof connection->response,
                   "RTSP/2.0 454 SESSION NOT FOUND\r\nCSeq: %ld\r\n\r\n", static_cast<long>(connection->cseq));
  rtp_trace("RTP_session_not_found %s", connection->response);
  send_response(connection, n);
}

void rtsp_not_implemented(rtsp_connection *connection) noexcept {
  int n = snprintf(connection->response, sizeof connection->response, "%s", k_not_implemented);
  rtp_trace("rtsp_not_implemented %s", connection->response);
  send_response(connection, n);
}

void rtsp_describe(rtsp_connection *connection) noexcept {
  rtp_trace("rtsp_describe request %s", connection->request);
  char uri[RTSP_URI_SIZE];
  request_uri(connection, uri);
  char object_id[RTSP_URI_SIZE];
  std::unique_ptr<char, upnp_mem_deleter> path(object_path(uri, object_id));
  // The extension of the file name; a dot in a folder name is none.
  const char *name = path ? strrchr(path.get(), '/') : nullptr;
  const char *dot = path ? strrchr(name ? name : path.get(), '.') : nullptr;
  if (!dot) {
    RTP_file_not_found(connection);
    return;
  }
  const reader_entry *entry = nullptr;
  for (const reader_entry &row : k_readers)
    if (strcmp(dot, row.extension) == 0) entry = &row;
  char media[RTSP_SDP_SIZE];
  int32_t payload_type = 0;
  int32_t payload_size = 0;
  if (!entry || !entry->reader->getsdp(path.get(), media, sizeof media, &payload_type, &payload_size)) {
    rtsp_not_implemented(connection);
    return;
  }
  if (payload_size < 1 || payload_size > RTP_MAX_PAYLOAD) payload_size = RTSP_DEFAULT_BUFFER_SIZE;
  connection->reader = entry->reader;
  connection->RTP_header_length = entry->header_length;
  connection->payload_type = payload_type;
  connection->buffer_size = payload_size;
  connection->generated_session = rtsp_new_session_id();
  connection->SDP_version = rtsp_new_session_id();

  char body[RTSP_SDP_SIZE];
  int length = snprintf(body, sizeof body,
                        "v=0\r\no=ZavrelMediaServer %ld %ld IN IP4 %s\r\ns=\\%s\r\nu=http:///\r\ne=admin@\r\n"
                        "c=IN IP4 0.0.0.0\r\nt=0 0\r\n%s",
                        static_cast<long>(connection->generated_session), static_cast<long>(connection->SDP_version),
                        connection->server_IP, uri, media);
  if (length >= static_cast<int>(sizeof body)) {
    rtp_trace("rtsp_describe - strBody too long");
    length = static_cast<int>(sizeof body) - 1;
  }
  int n = snprintf(connection->response, sizeof connection->response,
                   "RTSP/2.0 200 OK\r\nCSeq: %ld\r\nContent-Base: %s/\r\nContent-type: application/sdp\r\n"
                   "Content-Length: %ld\r\n\r\n%s",
                   static_cast<long>(connection->cseq), uri, static_cast<long>(length), body);
  if (n >= static_cast<int>(sizeof connection->response)) rtp_trace("rtsp_describe - strResponse too long");
  rtp_trace("rtsp_describe answer %s", connection->response);
  send_response(connection, n);
}

void rtsp_setup(rtsp_connection *connection) noexcept {
  rtp_trace("rtsp_setup request %s", connection->request);
  char uri[RTSP_URI_SIZE];
  request_uri(connection, uri);
  const char *track_part = strstr(uri, "/track");
  if (!track_part) track_part = "";
  // Without DESCRIBE no reader is chosen: nothing can be set up.
  if (!strstr(uri, "/O") || !connection->reader) {
    RTP_file_not_found(connection);
    return;
  }
  int slot = RTP_slot_take();
  if (slot < 0) {
    rtp_trace("rtsp_setup - no free connections left");
    RTP_file_not_found(connection);
    return;
  }
  RTPthreadInfo *info = &g_RTPthreadInfo[slot];
  info->server = connection->server;
  snprintf(info->server_IP, sizeof info->server_IP, "%s", connection->server_IP);
  snprintf(info->client_IP, sizeof info->client_IP, "%s", connection->peer_IP);
  info->path = object_path(uri, info->object_id);
  if (!info->path) {
    rtp_trace("rtsp_setup - invalid file name (NULL)");
    RTP_slot_release(slot);
    RTP_file_not_found(connection);
    return;
  }
  if (!RTP_slot_alloc_ring(slot, connection->buffer_size)) {
    rtp_trace("rtsp_setup - out of memory");
    RTP_slot_release(slot);
    RTP_file_not_found(connection);
    return;
  }
  RTP_slot_open_sockets(slot);
  info->CSeq = connection->cseq;
  info->bandwidth = connection->bandwidth;
  info->payload_size.store(connection->buffer_size);
  info->speed = connection->speed;
  info->speed_given = connection->speed_given;
  info->range = connection->range;
  info->range_given = connection->range_given;
  info->client_RTP_port = connection->client_RTP_port;
  info->client_RTCP_port = connection->client_RTCP_port;
  info->reader = connection->reader;
  info->payload_type = connection->payload_type;
  info->RTP_header_length = connection->RTP_header_length;
  info->track = 0;
  if (strstr(track_part, "/trackID=1")) {
    info->track = 1;
  } else if (strstr(track_part, "/trackID=2")) {
    info->track = 0;
    info->payload_type += 1;
  }
  const int32_t session = connection->session != 0 ? connection->session : connection->generated_session;
  RTP_slot_publish(slot, session);
  connection->tracks += 1;
  if (connection->slot_count == RTP_SLOT_COUNT) {
    // Tracks that ended by themselves left their entries; the oldest goes.
    memmove(connection->slots, connection->slots + 1, sizeof connection->slots - sizeof connection->slots[0]);
    memmove(connection->slot_sessions, connection->slot_sessions + 1,
            sizeof connection->slot_sessions - sizeof connection->slot_sessions[0]);
    --connection->slot_count;
  }
  connection->slots[connection->slot_count] = slot;
  connection->slot_sessions[connection->slot_count] = session;
  ++connection->slot_count;
  printf("new track ID %d payloadtype %d\n", static_cast<int>(info->track), static_cast<int>(info->payload_type));
  int n = snprintf(connection->response, sizeof connection->response,
                   "RTSP/2.0 200 OK\r\nCSeq: %ld\r\nSession: %ld\r\n"
                   "Transport: RTP/AVP;unicast;source=%s;client_port=%d-%d;server_port=%d-%d\r\n\r\n",
                   static_cast<long>(connection->cseq), static_cast<long>(session), connection->server_IP,
                   static_cast<int>(info->client_RTP_port), static_cast<int>(info->client_RTP_port + 1),
                   static_cast<int>(info->server_RTP_port), static_cast<int>(info->server_RTP_port + 1));
  rtp_trace("rtsp_setup answer %s", connection->response);
  send_response(connection, n);
}

void rtsp_play(rtsp_connection *connection) noexcept {
  rtp_trace("rtsp_play request %s", connection->request);
  play_context context = {connection, connection->cseq, connection->session};
  if (connection->tracks == 0) {
    RTP_session_not_found(connection);
    return;
  }
  for (int32_t track = 0; track < connection->tracks; ++track) {
    if (RTP_slot_visit(connection->session, track, connection->peer_IP, play_slot, &context) == 0) {
      RTP_session_not_found(connection);
      return;
    }
  }
  int n =
      snprintf(connection->response, sizeof connection->response, "RTSP/2.0 200 OK\r\nCSeq: %ld\r\nSession: %ld\r\n",
               static_cast<long>(context.CSeq), static_cast<long>(context.session));
  if (connection->speed_given) {
    if (connection->speed == 0)
      n += snprintf(connection->response + n, sizeof connection->response - static_cast<size_t>(n), "Speed: 0.5\r\n");
    else
      n += snprintf(connection->response + n, sizeof connection->response - static_cast<size_t>(n), "Speed: %d.0\r\n",
                    static_cast<int>(connection->speed));
  }
  if (connection->range_given)
    n += snprintf(connection->response + n, sizeof connection->response - static_cast<size_t>(n), "Range: %ld.000-\r\n",
                  static_cast<long>(connection->range / 1000));
  n += snprintf(connection->response + n, sizeof connection->response - static_cast<size_t>(n), "\r\n");
  rtp_trace("rtsp_play answer %s", connection->response);
  send_response(connection, n);
}

void rtsp_pause(rtsp_connection *connection) noexcept {
  // Every track of the session pauses: a session of two tracks would
  // otherwise drift apart.
  if (RTP_slot_visit(connection->session, -1, connection->peer_IP, pause_slot, connection) == 0) {
    RTP_session_not_found(connection);
    return;
  }
  int n = snprintf(connection->response, sizeof connection->response,
                   "RTSP/2.0 200 OK\r\nCSeq: %ld\r\nSession: %ld\r\n\r\n", static_cast<long>(connection->cseq),
                   static_cast<long>(connection->session));
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:RTP_send_receive RTP answer %s", connection->response);
  send_response(connection, n);
}

void rtsp_teardown(rtsp_connection *connection) noexcept {
  rtp_trace("RTP TEARDOWN");
  // A connection that set up nothing has no slot to touch.
  int slots[RTP_SLOT_COUNT];
  int found = 0;
  bool missing = connection->tracks == 0;
  const int32_t tracks = connection->tracks;
  for (int32_t track = 0; track < tracks && found < RTP_SLOT_COUNT; ++track) {
    int slot = -1;
    if (RTP_slot_visit(connection->session, track, connection->peer_IP, note_slot, &slot) == 0)
      missing = true;
    else
      slots[found++] = slot;
  }
  // The tracks that are there are stopped even when one has already ended
  // by itself: the client asked for all of them to go.
  for (int i = 0; i < found; ++i) RTP_slot_stop(slots[i], connection->session, connection->peer_IP);
  // Once its tracks are gone the connection may set up new ones.
  if (found > 0) {
    connection->tracks = 0;
    connection->slot_count = 0;
  }
  if (missing) {
    RTP_session_not_found(connection);
    return;
  }
  int n = snprintf(connection->response, sizeof connection->response,
                   "RTSP/2.0 200 OK\r\nCSeq: %ld\r\nSession: %ld\r\n\r\n", static_cast<long>(connection->cseq),
                   static_cast<long>(connection->session));
  rtp_trace("rtsp_teardown answer %s", connection->response);
  send_response(connection, n);
  rtp_trace("rtp teardown completed");
}
