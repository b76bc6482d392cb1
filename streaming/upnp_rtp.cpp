/*
 * Runs RTP tracks out of a fixed slot table. A slot is taken, given a ring and sockets, published
 * under its session and started. The producer then fills ring entries through the slot's reader,
 * the sender takes them out at their send times, and the receiver turns loss reports into a
 * restart request that the producer carries out. The threads share indexes, restart request and
 * generation under ring_lock, and watch the atomic state to know when to end. Claims are made
 * under g_table_lock, and the claimer joins the other threads before it frees anything.
 */
#include "upnp_rtp.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "upnp_thread.h"

// Static storage starts zeroed, so every slot is free and unclaimed before the first
// RTP_slot_take.
RTPthreadInfo g_RTPthreadInfo[RTP_SLOT_COUNT];

namespace {

// Guards in_use and claimed of every slot: taking, finding and releasing
// slots happen under it, so two requests never take one slot and no slot
// is released under a request that is using it.
std::mutex g_table_lock;

// A claim stays set until release_resources resets it. Meanwhile RTP_slot_visit passes over the
// slot, and RTP_slot_take cannot hand it out.
enum slot_claim : int32_t { CLAIM_NONE = 0, CLAIM_STOP = 1, CLAIM_SENDER = 2 };

// How often the waiting threads look at their slot's state.
constexpr int k_receive_poll_ms = 100;
// Upper bound of one pacing sleep, and so roughly of the delay before the sender notices a stop
// while it waits for a packet's time.
constexpr uint32_t k_pacing_step_ms = 10;
// How long a stop waits for a sender that releases its slot itself.
constexpr int k_release_wait_steps = 400;

// Seconds from 1900, where NTP time starts, to 1970, where the wall clock starts.
constexpr uint32_t k_ntp_offset = 2208988800u;

// A paused track counts as running, so its threads stay alive and can go on after the pause. Set
// up, stopping and failed end their loops.
bool track_running(const RTPthreadInfo *info) {
  int32_t state = info->state.load();
  return state == RTSP_TRACK_PLAYING || state == RTSP_TRACK_PAUSED;
}

void put_u16(uint8_t *out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

void put_u32(uint8_t *out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Takes the slot index out of a thread argument and frees the argument.
int take_index(void *argument) {
  // A missing argument gives -1, which valid_slot refuses, so the thread ends without touching a
  // slot.
  auto *param = static_cast<upnp_thread_param *>(argument);
  int index = param ? param->value : -1;
  if (param) upnp_free_impl(param);
  return index;
}

// The range is tested before the table is indexed, so any int may be passed.
bool valid_slot(int index) { return index >= 0 && index < RTP_SLOT_COUNT && g_RTPthreadInfo[index].in_use.load(); }

// Puts every field of a slot back to its free form; the ring buffers and
// the path must have been freed.
void clear_slot(RTPthreadInfo *info) {
  // in_use and claimed are left alone here: the callers hold the table lock and set them
  // afterwards, so a half cleared slot never looks free.
  info->state.store(RTSP_TRACK_SET_UP);
  info->bandwidth = 0;
  info->payload_size.store(0);
  info->client_RTP_port = 0;
  info->client_RTCP_port = 0;
  info->server_RTP_port = 0;
  info->RTP_socket = 0;
  info->RTCP_socket = 0;
  info->next_sequence = 0;
  info->restart_sequence = 0;
  info->speed = 0;
  info->speed_given = 0;
  info->producer_finished.store(0);
  info->marker = 0;
  info->CSeq = 0;
  info->session = 0;
  info->duration = 0;
  info->range = 0;
  info->range_given = 0;
  info->path = nullptr;
  info->server = nullptr;
  info->server_IP[0] = '\0';
  info->client_IP[0] = '\0';
  info->object_id[0] = '\0';
  info->track = 0;
  info->reader = nullptr;
  info->payload_type = 0;
  info->RTP_header_length = 12;
  for (rtp_packet &packet : info->ring) packet = rtp_packet{nullptr, 0, 0, 0, 0};
  info->ring_capacity = 0;
  info->send_index = 0;
  info->fill_index = 0;
  info->ring_generation = 0;
  info->start_time = 0;
  info->rewind_count = 0;
  info->last_report_time = 0;
  info->report_sent = 0;
  info->last_timestamp = 0;
  info->packets_sent = 0;
  info->octets_sent = 0;
  info->thread_count = 0;
  info->start_gate.store(0);
}

void free_ring(RTPthreadInfo *info) {
  // Null buffers are skipped, so this also serves a ring whose allocation stopped halfway.
  for (rtp_packet &packet : info->ring) {
    if (packet.buffer) upnp_free_impl(packet.buffer);
    packet.buffer = nullptr;
  }
  info->ring_capacity = 0;
}

void close_slot_socket(int32_t *socket) {
  // A descriptor field of 0 stands for no socket. Resetting it keeps a second call from closing a
  // number that may by then belong to someone else.
  if (*socket > 0) close(*socket);
  *socket = 0;
}

// Frees what a slot holds and makes it free. Called by the one claimer of
// the slot after its threads have ended (or when none ran).
void release_resources(RTPthreadInfo *info) {
  close_slot_socket(&info->RTP_socket);
  close_slot_socket(&info->RTCP_socket);
  free_ring(info);
  if (info->path) upnp_free_impl(info->path);
  info->path = nullptr;
  // Closing and freeing are done before the lock is taken, as the claim already keeps others away.
  // in_use is cleared last, and from then on the slot can be taken again.
  std::lock_guard<std::mutex> guard(g_table_lock);
  clear_slot(info);
  info->claimed = CLAIM_NONE;
  info->in_use.store(0);
}

// Joins the listed threads of a slot except the caller.
void join_threads(RTPthreadInfo *info, bool skip_self) {
  for (int i = 0; i < info->thread_count; ++i) {
    // The sender is itself in the list when it releases its own slot, and a thread cannot join
    // itself.
    if (skip_self && pthread_equal(info->threads[i], pthread_self())) continue;
    pthread_join(info->threads[i], nullptr);
  }
  info->thread_count = 0;
}

// Wakes the RTCP receiver at once instead of at its next poll step; the
// socket can still send the BYE.
void wake_receiver(RTPthreadInfo *info) {
  if (info->RTCP_socket > 0) shutdown(info->RTCP_socket, SHUT_RD);
}

// One entry always stays empty, so that equal indexes can only mean an empty ring. At most 49
// packets wait: with send_index 0 and fill_index 49, (49 + 1) % 50 is 0 and the ring is full.
bool ring_full(const RTPthreadInfo *info) { return (info->fill_index + 1) % RTP_RING_SIZE == info->send_index; }

}  // namespace

// ---- Helpers ----

void rtp_trace(const char *format, ...) noexcept {
  if (!upnp_log_to_appender(LOG_HTTP, LOG_LEVEL_INFO)) return;
  char text[4096];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  upnp_log_message(LOG_LEVEL_ERROR, LOG_HTTP, "[Error] - rtp: %s", text);
}

uint32_t rtp_get_time_ms() noexcept { return static_cast<uint32_t>(getSystemTime()); }

uint64_t rtp_get_time_us() noexcept {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

void rtp_write_header(uint8_t *out, int32_t header_length, int32_t payload_type, int32_t marker, uint16_t sequence,
                      uint32_t timestamp, uint32_t ssrc) noexcept {
  // RTP version 2 without padding, extension or contributing sources.
  out[0] = 0x80;
  // The marker shares the byte with the 7-bit payload type: type 96 with the marker gives 0xE0.
  out[1] = static_cast<uint8_t>((payload_type & 0x7F) | (marker ? 0x80 : 0));
  put_u16(out + 2, sequence);
  put_u32(out + 4, timestamp);
  put_u32(out + 8, ssrc);
  if (header_length >= 16) put_u32(out + 12, 0);
}

void rtcp_sender_report(RTPthreadInfo *info) noexcept {
  uint32_t now = rtp_get_time_ms();
  // The first call only starts the interval, so no report goes out before a full interval has
  // passed.
  if (!info->report_sent) {
    info->report_sent = 1;
    info->last_report_time = now;
  }
  uint32_t interval = info->track == 1 ? RTCP_VIDEO_REPORT_INTERVAL_MS : RTCP_AUDIO_REPORT_INTERVAL_MS;
  // The unsigned difference stays right when the clock wraps: from 0xFFFFFF00 to 0x00000500 it is
  // 1536 ms, enough for a video report.
  if (now - info->last_report_time < interval) return;
  uint64_t wall = rtp_get_time_us();
  uint32_t seconds = static_cast<uint32_t>(wall / 1000000u) + k_ntp_offset;
  uint32_t micros = static_cast<uint32_t>(wall % 1000000u);
  // NTP counts fractions of a second in units of 1/2^32. micros / 1000000 * 2^32 equals micros /
  // 15625 * 2^26: half a second, 500000, gives 32 * 67108864 = 2^31.
  uint32_t fraction = static_cast<uint32_t>(micros / 15625.0 * 67108864.0 + 0.5);
  uint8_t report[28];
  report[0] = 0x80;
  report[1] = 200;
  // RTCP lengths count 32-bit words less one: 28 bytes are 7 words, hence 6.
  put_u16(report + 2, 6);
  put_u32(report + 4, static_cast<uint32_t>(info->session));
  put_u32(report + 8, seconds);
  put_u32(report + 12, fraction);
  put_u32(report + 16, info->last_timestamp);
  put_u32(report + 20, info->packets_sent);
  put_u32(report + 24, info->octets_sent);
  int sent = upnp_sendto(info->RTCP_socket, report, sizeof report, info->client_IP, info->client_RTCP_port);
  printf("sr sent %d track %d\n", sent, static_cast<int>(info->track));
  // Set whatever the send returned, so a failed report is not repeated before the next interval.
  info->last_report_time = now;
}

void rtcp_send_bye(RTPthreadInfo *info) noexcept {
  // Version 2 with one source, packet type 203 (BYE), and length 1 for two words. The source id is
  // filled in below.
  uint8_t bye[8] = {0x81, 203, 0x00, 0x01, 0, 0, 0, 0};
  put_u32(bye + 4, static_cast<uint32_t>(info->session));
  int sent = upnp_sendto(info->RTCP_socket, bye, sizeof bye, info->client_IP, info->client_RTCP_port);
  printf("bye sent %s (trackID %d)\n", sent == 8 ? "ok" : "error", static_cast<int>(info->track));
}

// ---- Slots ----

int RTP_slot_take() noexcept {
  std::lock_guard<std::mutex> guard(g_table_lock);
  for (int i = 0; i < RTP_SLOT_COUNT; ++i) {
    RTPthreadInfo *info = &g_RTPthreadInfo[i];
    if (info->in_use.load() || info->claimed != CLAIM_NONE) continue;
    clear_slot(info);
    // The port follows from the slot's index, so two slots never share one: slot 3 gets 9026 for
    // RTP and 9027 for RTCP.
    info->server_RTP_port = RTP_FIRST_SERVER_PORT + 2 * i;
    info->in_use.store(1);
    return i;
  }
  return -1;
}

bool RTP_slot_alloc_ring(int slot, int32_t payload_capacity) noexcept {
  if (slot < 0 || slot >= RTP_SLOT_COUNT || payload_capacity < 1 || payload_capacity > RTP_MAX_PAYLOAD) return false;
  RTPthreadInfo *info = &g_RTPthreadInfo[slot];
  for (rtp_packet &packet : info->ring) {
    packet.buffer =
        static_cast<uint8_t *>(upnp_malloc_impl(static_cast<size_t>(payload_capacity) + RTP_MAX_HEADER_LENGTH));
    if (!packet.buffer) {
      // The buffers made so far are given back at once; the slot itself stays taken and is still
      // the caller's to release.
      free_ring(info);
      return false;
    }
  }
  info->ring_capacity = payload_capacity;
  return true;
}

void RTP_slot_open_sockets(int slot) noexcept {
  RTPthreadInfo *info = &g_RTPthreadInfo[slot];
  int32_t *sockets[2] = {&info->RTP_socket, &info->RTCP_socket};
  for (int i = 0; i < 2; ++i) {
    int s = upnp_socket_create_udp();
    // Without a socket the field keeps the 0 of clear_slot, which closing and waking both treat as
    // nothing to do.
    if (s < 0) continue;
    setSockOptNoSignal(s);
    setSockOptReuseAddr(s);
    if (upnp_socket_bind(s, info->server_IP, info->server_RTP_port + i) != 0)
      rtp_trace("RTP_slot_open_sockets - port %d not bound", static_cast<int>(info->server_RTP_port + i));
    *sockets[i] = s;
  }
}

bool RTP_slot_start(int slot) noexcept {
  RTPthreadInfo *info = &g_RTPthreadInfo[slot];
  // The sender comes last. If any start fails, no sender is running, so no thread releases the
  // slot by itself and it waits for RTP_slot_stop.
  const upnp_thread_entry entries[3] = {RTP_fill_buffer, RTCP_get_data, RTP_send_data};
  info->thread_count = 0;
  info->start_gate.store(0);
  bool started = true;
  for (upnp_thread_entry entry : entries) {
    upnp_thread_param *param = upnp_int_thread_param(slot);
    pthread_t id = param ? upnp_start_joinable_thread(entry, param, 6) : 0;
    if (id == 0) {
      // A started thread frees its argument in take_index; without a thread the argument is still
      // owned here.
      if (param) upnp_free_impl(param);
      started = false;
      break;
    }
    info->threads[info->thread_count++] = id;
  }
  if (!started) {
    rtp_trace("RTP_slot_start - no thread for track %d", static_cast<int>(info->track));
    // Threads that did start see the failed state and leave their loops. They remain in threads[]
    // to be joined.
    info->state.store(RTSP_TRACK_FAILED);
  }
  info->start_gate.store(1);
  return started;
}

void RTP_slot_publish(int slot, int32_t session) noexcept {
  if (slot < 0 || slot >= RTP_SLOT_COUNT) return;
  std::lock_guard<std::mutex> guard(g_table_lock);
  // Written under the lock that RTP_slot_visit holds while comparing. Until then the session is 0,
  // which a visit never matches.
  g_RTPthreadInfo[slot].session = session;
}

int RTP_slot_visit(int32_t session, int32_t track, const char *client_IP,
                   void (*visit)(int slot, RTPthreadInfo *info, void *context), void *context) noexcept {
  std::lock_guard<std::mutex> guard(g_table_lock);
  int visited = 0;
  for (int i = 0; i < RTP_SLOT_COUNT; ++i) {
    RTPthreadInfo *info = &g_RTPthreadInfo[i];
    if (!info->in_use.load() || info->claimed != CLAIM_NONE || info->session == 0 || info->session != session) continue;
    if (track >= 0 && info->track != track) continue;
    if (!client_IP || strcmp(info->client_IP, client_IP) != 0) continue;
    // g_table_lock is held during the call and is not recursive, so visit must not call the slot
    // functions that lock it, such as RTP_slot_stop. RTP_slot_start does not lock it.
    visit(i, info, context);
    ++visited;
  }
  return visited;
}

void RTP_slot_stop(int slot, int32_t session, const char *client_IP) noexcept {
  if (slot < 0 || slot >= RTP_SLOT_COUNT) return;
  RTPthreadInfo *info = &g_RTPthreadInfo[slot];
  bool sender_releases = false;
  {
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (!info->in_use.load()) return;
    // The slot may have been released and taken by another client since the caller looked it up. A
    // null address skips this test and stops the slot whoever owns it.
    if (client_IP && (info->session != session || strcmp(info->client_IP, client_IP) != 0)) return;
    if (info->claimed == CLAIM_STOP) return;
    if (info->claimed == CLAIM_SENDER)
      sender_releases = true;
    else
      info->claimed = CLAIM_STOP;
  }
  if (sender_releases) {
    // The sender is joining its companions and frees the slot itself.
    for (int i = 0; i < k_release_wait_steps && info->in_use.load(); ++i) Sleep(5);
    return;
  }
  // The table lock has been dropped by now, because a sender on its way out needs it and the join
  // below would otherwise never return. The state changes before the gate opens, so a sender still
  // waiting there finds the track stopped and sends no packet.
  info->state.store(RTSP_TRACK_STOPPING);
  info->start_gate.store(1);
  wake_receiver(info);
  join_threads(info, false);
  release_resources(info);
}

void RTP_slot_release(int slot) noexcept {
  if (slot < 0 || slot >= RTP_SLOT_COUNT) return;
  RTPthreadInfo *info = &g_RTPthreadInfo[slot];
  {
    std::lock_guard<std::mutex> guard(g_table_lock);
    // No thread is joined on this path, so it fits only a slot without threads.
    if (!info->in_use.load() || info->claimed != CLAIM_NONE) return;
    info->claimed = CLAIM_STOP;
  }
  release_resources(info);
}

int RTP_slots_in_use() noexcept {
  int count = 0;
  // Counted without the table lock, so the number may be outdated as soon as it is returned.
  for (const RTPthreadInfo &info : g_RTPthreadInfo) count += info.in_use.load() ? 1 : 0;
  return count;
}

// ---- Threads ----

void *RTP_fill_buffer(void *argument) {
  upnp_init_thread("RTP_fill_buffer");
  int index = take_index(argument);
  if (!valid_slot(index)) {
    rtp_trace("RTP_fill_buffer - invalid parameter %d %d", index,
              index >= 0 && index < RTP_SLOT_COUNT ? static_cast<int>(g_RTPthreadInfo[index].in_use.load()) : 0);
    return nullptr;
  }
  RTPthreadInfo *info = &g_RTPthreadInfo[index];
  if (!info->path) {
    rtp_trace("RTP_fill_buffer - Invalid Filename (NULL)");
    info->state.store(RTSP_TRACK_FAILED);
    // Tells the receiver that no packets will follow. The failed state is what ends the sender's
    // loop.
    info->producer_finished.store(1);
    return nullptr;
  }
  void *handle = info->reader->open(info->path, info->track);
  if (!handle) {
    rtp_trace("RTP_fill_buffer - can't open file %s track %d", info->path, static_cast<int>(info->track));
    info->state.store(RTSP_TRACK_FAILED);
    info->producer_finished.store(1);
    return nullptr;
  }
  info->marker = 1;
  info->next_sequence = 0;
  {
    std::lock_guard<std::mutex> guard(info->ring_lock);
    info->restart_sequence = 0;
  }
  while (track_running(info)) {
    int fill = -1;
    {
      std::lock_guard<std::mutex> guard(info->ring_lock);
      // Carries out the receiver's request. With next_sequence 120 and a restart at 100,
      // rewind_count becomes 20, numbering resumes at 100 and the queued packets are dropped. The
      // 16-bit difference also holds across a wrap: 5 less 65530 is 11.
      if (info->restart_sequence != 0) {
        printf("restarting from %d\n", static_cast<int>(info->restart_sequence));
        info->rewind_count = static_cast<uint16_t>(info->next_sequence - info->restart_sequence);
        info->next_sequence = info->restart_sequence;
        info->send_index = 0;
        info->fill_index = 0;
        ++info->ring_generation;
        info->restart_sequence = 0;
      }
      if (!ring_full(info)) fill = info->fill_index;
    }
    if (fill < 0) {
      Sleep(1);
      continue;
    }
    if (info->rewind_count > 0) {
      // Done outside the lock, as this thread alone uses the reader handle. It must precede the
      // next read, so that the data goes back together with the sequence numbers.
      info->reader->rewind(handle, info->rewind_count);
      info->rewind_count = 0;
    }
    rtp_packet *packet = &info->ring[fill];
    int32_t capacity = info->payload_size.load();
    // payload_size can change while the track runs, but the buffers were allocated for
    // ring_capacity, so a larger or non-positive value falls back to that.
    if (capacity > info->ring_capacity || capacity < 1) capacity = info->ring_capacity;
    int32_t marker = info->marker;
    // Reading needs no lock: the sender does not look at this entry until fill_index moves past
    // it, so slow file access does not hold up sending.
    int32_t length = info->reader->read(handle, packet->buffer + info->RTP_header_length, capacity, &packet->send_time,
                                        &packet->timestamp, &marker);
    if (length <= 0) break;
    std::lock_guard<std::mutex> guard(info->ring_lock);
    packet->payload_length = length;
    // The number is assigned only after a successful read, so a failed one leaves no gap in the
    // sequence.
    packet->sequence = info->next_sequence++;
    rtp_write_header(packet->buffer, info->RTP_header_length, info->payload_type, marker, packet->sequence,
                     packet->timestamp, static_cast<uint32_t>(info->session));
    info->marker = 0;
    info->fill_index = (info->fill_index + 1) % RTP_RING_SIZE;
  }
  info->reader->close(handle);
  info->producer_finished.store(1);
  rtp_trace("RTP_fill_buffer thread exited (trackID %d)", static_cast<int>(info->track));
  return nullptr;
}

void *RTP_send_data(void *argument) {
  upnp_init_thread("RTP_send_data");
  int index = take_index(argument);
  if (!valid_slot(index)) {
    rtp_trace("RTP_send_data - invalid parameter %d %d", index,
              index >= 0 && index < RTP_SLOT_COUNT ? static_cast<int>(g_RTPthreadInfo[index].in_use.load()) : 0);
    return nullptr;
  }
  RTPthreadInfo *info = &g_RTPthreadInfo[index];
  while (!info->start_gate.load()) Sleep(1);
  bool started = false;
  while (track_running(info)) {
    int entry = -1;
    uint32_t generation = 0;
    uint32_t send_time = 0;
    {
      std::lock_guard<std::mutex> guard(info->ring_lock);
      if (info->send_index != info->fill_index) {
        entry = info->send_index;
        generation = info->ring_generation;
        send_time = info->ring[entry].send_time;
      }
    }
    if (entry < 0) {
      // Tested only when the ring is empty, so packets queued before the reader ended are still
      // sent.
      if (info->producer_finished.load()) break;
      Sleep(1);
      continue;
    }
    if (!started) {
      started = true;
      info->start_time = rtp_get_time_ms();
    }
    // Paced by media time from the first packet; the wait is cut into
    // steps so that a stop is seen at once.
    for (;;) {
      // With send_time 40 and 25 ms elapsed, 15 are left: the loop sleeps 10, looks at the state
      // again, then sleeps 5.
      uint32_t elapsed = rtp_get_time_ms() - info->start_time;
      if (elapsed >= send_time || !track_running(info)) break;
      uint32_t left = send_time - elapsed;
      Sleep(left < k_pacing_step_ms ? left : k_pacing_step_ms);
    }
    if (!track_running(info)) break;
    {
      // The send happens under the ring lock so that a restart cannot
      // refill this entry while it is on its way out.
      std::lock_guard<std::mutex> guard(info->ring_lock);
      // A restart emptied the ring while this thread waited, so entry now names something else.
      // Nothing is sent and the loop picks a new entry.
      if (generation != info->ring_generation) continue;
      const rtp_packet &packet = info->ring[entry];
      upnp_sendto(info->RTP_socket, packet.buffer, static_cast<size_t>(packet.payload_length + info->RTP_header_length),
                  info->client_IP, info->client_RTP_port);
      info->last_timestamp = packet.timestamp;
      info->octets_sent += static_cast<uint32_t>(packet.payload_length);
      info->packets_sent += 1;
      // The entry is given back to the producer only after the send. The send result is not looked
      // at, so a datagram that failed counts as sent.
      info->send_index = (info->send_index + 1) % RTP_RING_SIZE;
    }
    rtcp_sender_report(info);
    while (info->state.load() == RTSP_TRACK_PAUSED) Sleep(1);
  }
  // Must come before the release below, which closes the socket it is sent through.
  rtcp_send_bye(info);
  rtp_trace("RTP_send_data thread exited (trackID %d)", static_cast<int>(info->track));

  // A track that ended by itself (or failed) releases its slot here, unless
  // a stop has claimed it first; that stop then joins this thread.
  {
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (info->claimed != CLAIM_NONE) return nullptr;
    info->claimed = CLAIM_SENDER;
  }
  // The claim is held, so the producer and receiver can now be told to end. Both must be gone
  // before the ring and sockets are released.
  if (track_running(info)) info->state.store(RTSP_TRACK_STOPPING);
  wake_receiver(info);
  join_threads(info, true);
  // Nobody will join this thread any more, so detaching lets the system reclaim it when it
  // returns.
  pthread_detach(pthread_self());
  release_resources(info);
  return nullptr;
}

void *RTCP_get_data(void *argument) {
  upnp_init_thread("RTCP_get_data");
  int index = take_index(argument);
  if (!valid_slot(index)) return nullptr;
  RTPthreadInfo *info = &g_RTPthreadInfo[index];
  uint8_t datagram[RTCP_RECEIVE_SIZE];
  while (track_running(info) && !info->producer_finished.load()) {
    struct pollfd entry = {info->RTCP_socket, POLLIN, 0};
    int ready = poll(&entry, 1, k_receive_poll_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char sender[UPNP_IP_TEXT_SIZE + 3];
    int n = upnp_recvfrom(info->RTCP_socket, datagram, sizeof datagram, sender, nullptr);
    if (n <= 0) break;
    // Only the client that set the track up may steer it.
    if (strcmp(sender, info->client_IP) != 0) continue;
    // A receiver report with one report block takes 32 bytes: 8 of header and sender id, 24 of
    // block. Shorter datagrams would leave the fields below unset.
    if (n < 32) continue;
    if (datagram[1] == 201) {
      // The low 16 bits of the report block's cumulative loss count, and below them those of its
      // highest received sequence number.
      uint16_t lost = static_cast<uint16_t>(datagram[14] << 8 | datagram[15]);
      uint16_t highest = static_cast<uint16_t>(datagram[18] << 8 | datagram[19]);
      printf("%d pl %d seq %d sent %ld\n", static_cast<int>(info->payload_type), lost, highest,
             static_cast<long>(info->packets_sent));
      if (lost != 0) {
        std::lock_guard<std::mutex> guard(info->ring_lock);
        // A sequence number ahead of what was produced names no packet to
        // go back to.
        uint16_t back = static_cast<uint16_t>(info->next_sequence - highest);
        // With next_sequence 5, a highest of 65530 lies 11 back and is accepted; a highest of 10
        // gives 65531 and is ignored.
        if (back < 0x8000) info->restart_sequence = highest;
      }
    } else {
      rtp_trace("recv pkt tp %d", static_cast<int>(datagram[1]));
    }
  }
  rtp_trace("RTCP_get_data thread exited (trackID %d)", static_cast<int>(info->track));
  return nullptr;
}
