#pragma once

#include <cstdint>

#include "mpeg_clock.h"
#include "scan_mpeg.h"

struct upnp_file;

// The walk over an MPEG-2 transport stream: packet-size detection, the packet
// walker with its resynchronisation over the shared MPEG buffer, the
// reassembly of the program association and program map, the first video
// and audio headers of the single program, and the play time from the
// programme clock references of the start and of the last packets.

constexpr int32_t TS_PACKET_SIZE = 188;
constexpr int32_t TS_PREFIXED_PACKET_SIZE = 192;  // a 4-byte prefix before each packet
constexpr uint8_t TS_SYNC_BYTE = 0x47;
constexpr int32_t TS_PID_ENTRIES = 16;
constexpr int32_t TS_PID_BUFFER_SIZE = 1024;
// Elementary streams of the program that are followed (entries 2 to 9).
constexpr int32_t TS_MAX_STREAMS = 8;
// Packets read at the end of the file for the clock range.
constexpr int32_t TS_TAIL_PACKETS = 16000;

// States of a PID entry.
constexpr int32_t TS_PID_OFF = 0;         // full or finished
constexpr int32_t TS_PID_WAITING = 1;     // for a packet that starts a payload unit
constexpr int32_t TS_PID_COLLECTING = 2;

// The packet walker over a buffer of whole or partial packets, refilled from
// the file. Offsets count from buffer.
struct ts_reader {
  uint8_t *buffer;             // the shared MPEG buffer
  int32_t packet;              // first byte of the current packet (the prefix for 192 bytes)
  int32_t packet_size;         // 188 or 192
  int32_t sync_offset;         // 0 or 4: where the sync byte lies in a packet
  int32_t end;                 // set once no further packet can be read
  int32_t limit;               // last offset at which a whole packet lies; may be negative
  int64_t file_position;       // file offset of buffer
  int64_t last_pcr;            // program_clock_reference_base of the last PCR
  int32_t after_jump;          // the next clock value follows a skip in the file
  int32_t payload_unit_start;  // 0x40 when the last packet of a known PID began a payload unit
  upnp_file *file;             // still to read, or null once a read came back short
  mpeg_clock clock;
};

// One PID followed by the walk, with its collection buffer.
struct ts_pid_entry {
  int32_t pid;           // -1 for a free entry
  int32_t stream_type;   // from the program map; 0 when free or finished
  int32_t last_counter;  // continuity counter of the last packet, -1 initially
  int32_t state;         // TS_PID_*
  int32_t fill;
  int32_t capacity;
  uint8_t *buffer;
};

// ---- detection and the packet walker ----

// Looks for two sync bytes one packet apart among the first 193 positions of
// length bytes of data. Returns the position of the first packet and sets
// *packet_size and *kind (MPEG_KIND_TS, _TS_ZERO_PREFIX or _TS_TIMESTAMPED),
// or returns -1 when the data is no transport stream.
int32_t ts_detect(const uint8_t *data, int32_t length, int32_t *packet_size, int32_t *kind) noexcept;

// Sets up a walker on held bytes of buffer with the current packet at
// first; the file (may be null) continues after them. The clock is emptied.
void ts_reader_init(ts_reader *reader, uint8_t *buffer, int32_t held, int32_t first,
                    int32_t packet_size, upnp_file *file, int64_t file_position) noexcept;

// Makes the current packet a whole packet that begins with a sync byte,
// resynchronising over at most two packet lengths and refilling as needed.
// Returns the offset of its sync byte, or -1 (the end flag is set when the
// data ran out).
int32_t ts_packet_sync(ts_reader *reader) noexcept;

// Moves to the next packet, refilling when the buffer holds no whole packet
// more; sets the end flag when there is no file to refill from.
void ts_packet_advance(ts_reader *reader) noexcept;

// Processes one packet (its PCR goes to the clock, its payload to the entry
// among the first entries of table that has its PID) and moves to the next.
// Returns -1 when no packet could be read, else 0.
int32_t ts_next_packet(ts_reader *reader, ts_pid_entry *table, int32_t entries) noexcept;

// ---- the walk ----

// Walks a transport stream whose first bytes_read bytes are in the shared
// MPEG buffer (the caller holds mpeg_buffer_guard) and that continues in
// file (which stays open; null for none) up to file_size bytes. Fills the
// record's kind, stream counts, video and audio fields and bit rate, and
// stores the play time in *duration_ms (when not null); a stream that is not
// recognised or that carries several programs gets no play time.
void mpeg_ts_walk(int32_t bytes_read, int64_t file_size, upnp_file *file, mpeg_stream_info *info,
                  int64_t *duration_ms) noexcept;
