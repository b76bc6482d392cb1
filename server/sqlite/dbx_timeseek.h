#pragma once

#include <cstdint>

// The time-seek table of a media file: how a play time becomes a byte
// offset for DLNA time seek. The parsers that can compute it (the Windows
// Media reader) build one while scanning and queue it for the catalogue;
// the streaming code reads it back when it serves a time-seek request.
//
// The byte offset of packet p is headerlength + p * packetlength. Record and
// point array are on the accounting allocator and have one owner at a time:
// the parser until it queues the table, then the write queue.

// One seek point: the packet that holds the given play time.
struct upnp_timeseek_point {
  uint32_t timeoffset;  // milliseconds
  uint64_t packet;      // packet number
};

struct upnp_timeseek_info {
  uint32_t headerlength;    // bytes before the first data packet
  uint32_t packetlength;    // bytes per data packet (all packets have this size)
  uint32_t packetcount;     // data packets in the file
  uint32_t packetduration;  // milliseconds of play time per packet
  int32_t isvbr;            // nonzero: the points decide; 0: time / packetduration
  int32_t point_count;
  upnp_timeseek_point *points;  // ascending by time, owned by the record
};

// Frees the point array, then the record; null is ignored.
void upnp_timeseek_free(upnp_timeseek_info *info) noexcept;
