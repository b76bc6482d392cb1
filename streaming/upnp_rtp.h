#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "http_server.h"

// The RTP track engine: ten track slots, and for every playing slot a
// producer that packs the media reader's payloads into a ring of 50
// preallocated RTP packets, a sender that sends them over UDP paced by
// media time (with RTCP sender reports and a closing BYE), and an RTCP
// receiver that rewinds the producer when the client reports losses.
//
// Slot ownership: the RTSP server takes a free slot under the table lock
// (RTP_slot_take) and prepares it; PLAY starts the three threads. A slot is
// released exactly once, by whoever claims it first: TEARDOWN or the
// server stop (RTP_slot_stop), or the sender when its track ends by itself.
// The claimer joins the track's threads before the ring is freed.

// Track slots, packets of a ring, and the longest RTP header (the 12-byte
// fixed header and the 4-byte MPEG audio header of RFC 2250).
constexpr int RTP_SLOT_COUNT = 10;
constexpr int RTP_RING_SIZE = 50;
constexpr int32_t RTP_MAX_HEADER_LENGTH = 16;
// Largest payload: a UDP datagram's largest payload less the longest
// header, so that neither a packet nor the ring's allocation can overflow.
constexpr int32_t RTP_MAX_PAYLOAD = 65507 - RTP_MAX_HEADER_LENGTH;
// Server RTP port of slot i is RTP_FIRST_SERVER_PORT + 2 * i; RTCP is the
// port above.
constexpr int32_t RTP_FIRST_SERVER_PORT = 9020;
// Sender report intervals: the video track (1) and the audio track (0).
constexpr uint32_t RTCP_VIDEO_REPORT_INTERVAL_MS = 1500;
constexpr uint32_t RTCP_AUDIO_REPORT_INTERVAL_MS = 3000;
// Longest RTCP datagram read.
constexpr size_t RTCP_RECEIVE_SIZE = 1024;

// The listening endpoint of the RTSP server: the device stack's server
// record, with the RTSP port in rtsp_port.
using rtsp_server = HTTP_server;

enum rtsp_track_state : int32_t {
  RTSP_TRACK_SET_UP = 0,
  RTSP_TRACK_STOPPING = 1,
  RTSP_TRACK_PLAYING = 2,
  RTSP_TRACK_FAILED = 3,
  RTSP_TRACK_PAUSED = 4,
};

// A media reader: five operations over one file. The handle belongs to the
// reader and is released by close.
struct rtp_reader {
  // Returns a reader handle for the file's track, or null.
  void *(*open)(const char *path, int32_t track);
  // Writes at most capacity payload bytes to destination and the packet's
  // send time (ms of media time), RTP timestamp and marker; returns the
  // bytes written, 0 at the end of the track, negative on error.
  int32_t (*read)(void *handle, uint8_t *destination, int32_t capacity, uint32_t *send_time, uint32_t *timestamp,
                  int32_t *marker);
  void (*close)(void *handle);
  // Writes the media lines of the session description into buffer (size
  // bytes, terminated) and the payload type and payload size; 1, or 0 when
  // the file cannot be streamed.
  int32_t (*getsdp)(const char *path, char *buffer, int32_t size, int32_t *payload_type, int32_t *payload_size);
  // Goes back the given number of packets.
  void (*rewind)(void *handle, int32_t packets);
};

struct rtp_packet {
  uint8_t *buffer;  // RTP header, then the payload
  int32_t payload_length;
  uint32_t send_time;  // ms of media time from the start of the track
  uint32_t timestamp;
  uint16_t sequence;
};

// One track slot. Plain fields are written by the connection thread while
// no track thread runs (SETUP, PLAY before the start) or are owned by one
// track thread; the fields the threads share are atomic or under ring_lock.
struct RTPthreadInfo {
  std::atomic<int32_t> in_use;
  std::atomic<int32_t> state;  // rtsp_track_state
  int32_t bandwidth;
  std::atomic<int32_t> payload_size;
  int32_t client_RTP_port;
  int32_t client_RTCP_port;
  int32_t server_RTP_port;
  int32_t RTP_socket;
  int32_t RTCP_socket;
  uint16_t next_sequence;
  uint16_t restart_sequence;  // under ring_lock; 0 = none asked for
  int32_t speed;
  int32_t speed_given;
  std::atomic<int32_t> producer_finished;
  int32_t marker;
  int32_t CSeq;
  int32_t session;  // also the SSRC of the slot's packets
  int32_t duration;
  int32_t range;
  int32_t range_given;
  char *path;  // owned (accounting allocator)
  const rtsp_server *server;
  char server_IP[HTTP_IP_SIZE];  // local address of the slot's sockets
  char client_IP[HTTP_IP_SIZE];
  char object_id[256];
  int32_t track;  // 1 = MP4 video, 0 = the audio or only track
  const rtp_reader *reader;
  int32_t payload_type;
  int32_t RTP_header_length;
  rtp_packet ring[RTP_RING_SIZE];
  int32_t ring_capacity;  // payload bytes each ring buffer holds
  int32_t send_index;     // under ring_lock
  int32_t fill_index;     // under ring_lock
  // Raised (under ring_lock) when a restart drops the queued packets, so
  // that the sender never sends or passes an entry of the dropped ring.
  uint32_t ring_generation;
  std::mutex ring_lock;
  uint32_t start_time;
  int32_t rewind_count;
  uint32_t last_report_time;
  int32_t report_sent;
  uint32_t last_timestamp;
  uint32_t packets_sent;
  uint32_t octets_sent;
  // Thread bookkeeping: the three threads of a playing track, and who
  // releases the slot (0 nobody yet, 1 a stop, 2 the sender itself).
  // The sender waits for start_gate, so that the ids are stored before
  // a short track can end.
  pthread_t threads[3];  // producer, receiver, sender
  int32_t thread_count;
  std::atomic<int32_t> start_gate;
  int32_t claimed;  // under the table lock
};

extern RTPthreadInfo g_RTPthreadInfo[RTP_SLOT_COUNT];

// ---- Thread entries (argument: a upnp_thread_param with the slot index,
// freed by the thread) ----

void *RTP_fill_buffer(void *argument);
void *RTP_send_data(void *argument);
void *RTCP_get_data(void *argument);

// ---- Slots ----

// Takes the first free slot under the table lock, clears it, marks it in
// use (state set up) and returns its index, or -1 when all are taken.
int RTP_slot_take() noexcept;

// Allocates the ring of a taken slot, each buffer payload_capacity +
// RTP_MAX_HEADER_LENGTH bytes; false (nothing kept) without memory.
[[nodiscard]] bool RTP_slot_alloc_ring(int slot, int32_t payload_capacity) noexcept;

// Makes and binds the slot's RTP and RTCP sockets on the server address
// (a failed bind is not an error: the socket then sends from any port).
void RTP_slot_open_sockets(int slot) noexcept;

// Makes a prepared slot findable by its session (never 0): the last step
// of SETUP, so that no request meets a slot that is half set up.
void RTP_slot_publish(int slot, int32_t session) noexcept;

// Starts the three threads of a prepared slot; false when one could not be
// started: the slot is then failed, and its stop joins the threads that
// did start. Called under RTP_slot_visit (the slot cannot go away).
bool RTP_slot_start(int slot) noexcept;

// Calls visit for every slot in use (and not being released) with this
// session, track number (-1: any) and client address, under the table
// lock so that no slot is released meanwhile; visit must not wait for a
// track thread. Returns how many slots were visited.
int RTP_slot_visit(int32_t session, int32_t track, const char *client_IP,
                   void (*visit)(int slot, RTPthreadInfo *info, void *context), void *context) noexcept;

// Stops the slot's track (if one runs), joins its threads, closes its
// sockets, frees its ring and path and frees the slot. With a client
// address, only while the slot still belongs to that session and client.
// Nothing happens when the slot is free or already being stopped; a slot
// whose sender is releasing it itself is waited for (bounded).
void RTP_slot_stop(int slot, int32_t session, const char *client_IP) noexcept;

// Releases a taken slot that never started (a failed SETUP).
void RTP_slot_release(int slot) noexcept;

// Number of slots in use.
int RTP_slots_in_use() noexcept;

// ---- Reports and helpers ----

// Sends a sender report when the slot's report interval has passed.
void rtcp_sender_report(RTPthreadInfo *info) noexcept;

// Sends the BYE of the slot.
void rtcp_send_bye(RTPthreadInfo *info) noexcept;

// Writes "[Error] - rtp: " and the formatted text (at most 4095 bytes) to
// the log at LOG_HTTP, level 1.
void rtp_trace(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Process clock in ms (monotonic; wraps after 49 days, callers take
// differences).
uint32_t rtp_get_time_ms() noexcept;

// Wall-clock microseconds since 1970.
uint64_t rtp_get_time_us() noexcept;

// Writes the 12-byte RTP header (and with header_length 16 the four zero
// bytes of the MPEG audio header) into out.
void rtp_write_header(uint8_t *out, int32_t header_length, int32_t payload_type, int32_t marker, uint16_t sequence,
                      uint32_t timestamp, uint32_t ssrc) noexcept;
