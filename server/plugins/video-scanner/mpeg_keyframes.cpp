#include "mpeg_keyframes.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "mpeg_bit_reader.h"
#include "mpeg_clock.h"
#include "mpeg_ts_walk.h"
#include "scan_mpeg.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"

namespace {

// The files of the running index, for the clean-up of a run given up.
std::atomic<upnp_file *> g_input{nullptr};
std::atomic<upnp_file *> g_index{nullptr};

// Where the header of a video PES packet still runs on in the transport
// stream: bytes up to its header data length, then that length. Kept from
// packet to packet, and from one run to the next.
int32_t g_ts_skip = 8;
int32_t g_ts_header_left = -1;

// Where a byte of video data lies: its offset (for a transport stream the
// offset of its packet), its pack and its packet.
struct place {
  int64_t offset, pack, packet;
};

struct kf_state {
  bool transport = false;
  upnp_file *index = nullptr;
  int32_t count = 0;
  // timing
  mpeg_clock clock{};
  bool started = false;
  int32_t pictures = 0;
  int64_t deadline = 0;
  bool due = false;
  int64_t last_decided = 0;
  // the byte scan
  uint32_t window = 0;
  place ring[4]{};
  uint32_t fed = 0;
  int64_t last_sequence = 0;
  int64_t last_gop = 0;
  int32_t picture_bytes_left = 0;  // 2 after a picture start code
  place picture{};
  // transport streams: the last video packets scanned, newest first
  int64_t packets[3] = {-1, -1, -1};
};

void put_be64(uint8_t *out, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The video packet scanned before the one at packet, or -1.
int64_t packet_before(const kf_state *s, int64_t packet) {
  for (int i = 0; i < 2; ++i)
    if (s->packets[i] == packet) return s->packets[i + 1];
  return -1;
}

void write_entry(kf_state *s) {
  int64_t values[5];
  if (s->transport) {
    int64_t start = s->last_sequence == packet_before(s, s->picture.offset) && s->last_sequence >= 0
                        ? s->last_sequence
                        : s->picture.offset;
    int64_t t[5] = {start, start, s->last_sequence, s->last_gop, s->picture.offset};
    memcpy(values, t, sizeof values);
  } else {
    int64_t p[5] = {s->picture.pack, s->picture.packet, s->last_sequence, s->last_gop, s->picture.offset};
    memcpy(values, p, sizeof values);
  }
  for (int64_t v : values) {
    uint8_t bytes[8];
    put_be64(bytes, v);
    upnp_file_write(s->index, bytes, 8);
  }
  ++s->count;
}

// A clock value: the one-second spacing of the entries.
void take_clock(kf_state *s, int64_t value, bool timing) {
  mpeg_clock_update(&s->clock, value, 0);
  if (!timing) return;
  int64_t now = s->clock.last;
  if (!s->started || s->pictures > MPEG_KEYFRAME_MAX_PICTURES || s->clock.discontinuity) {
    s->pictures = 0;
    s->deadline = now;
    s->started = true;
  }
  if (now >= s->deadline) {
    s->deadline += MPEG_KEYFRAME_SPACING;
    s->due = true;
  }
}

// The picture's coding type is known: an intra-coded picture takes a due
// entry.
void take_picture_type(kf_state *s, uint8_t second_byte) {
  if (((second_byte >> 3) & 7) != 1 || !s->due) return;
  s->due = false;
  s->pictures = 0;
  if (s->picture.offset > s->last_decided)
    write_entry(s);
  else
    s->started = false;
  s->last_decided = s->picture.offset;
}

// One byte of video data.
void feed(kf_state *s, uint8_t byte, const place &where) {
  if (s->picture_bytes_left > 0 && --s->picture_bytes_left == 0) take_picture_type(s, byte);
  s->ring[s->fed % 4] = where;
  ++s->fed;
  s->window = s->window << 8 | byte;
  if (s->fed < 4 || (s->window >> 8) != 1) return;
  // The start code began three bytes back, perhaps in an earlier packet.
  const place &start = s->ring[(s->fed - 4) % 4];
  switch (s->window) {
    case MPEG_SEQUENCE_HEADER_CODE:
      s->last_sequence = start.offset;
      break;
    case MPEG_GOP_START_CODE:
      s->last_gop = start.offset;
      break;
    case MPEG_PICTURE_START_CODE:
      ++s->pictures;
      s->picture = start;
      s->picture_bytes_left = 2;
      break;
    default:
      break;
  }
}

// ---- program streams ----

void walk_program_stream(kf_state *s, mpeg_bit_reader *r, int32_t kind) {
  int32_t version = kind == MPEG_KIND_PS1 ? MPEG_PES_MPEG1 : MPEG_PES_MPEG2;
  uint32_t code = mpeg_next_start_code(r);
  while (code == MPEG_PACK_START_CODE) {
    int64_t pack = mpeg_bits_file_offset(r) - 4;
    uint32_t high = mpeg_bits_read(r, version == MPEG_PES_MPEG1 ? 8 : 6);
    uint32_t low = mpeg_bits_read(r, 32);
    if (version == MPEG_PES_MPEG2) mpeg_bits_read(r, 9);
    int64_t scr = static_cast<int64_t>((high >> 1) & 7) << 30 | static_cast<int64_t>((low >> 17) & 0x7FFF) << 15 |
                  static_cast<int64_t>((low >> 1) & 0x7FFF);
    take_clock(s, scr, true);
    mpeg_bits_read(r, 24);
    if (version == MPEG_PES_MPEG2) mpeg_skip_bytes(r, mpeg_bits_read(r, 9) & 7, 0);
    for (;;) {
      code = mpeg_next_start_code(r);
      if (code < MPEG_SYSTEM_HEADER_CODE) break;
      // At the end every read gives zeros: nothing would end the packets.
      if (mpeg_bits_at_end(r)) return;
      int64_t packet = mpeg_bits_file_offset(r) - 4;
      int32_t count = static_cast<int32_t>(mpeg_bits_read(r, 16));
      int32_t id = static_cast<int32_t>(code & 0xFF);
      if (id >= 0xE0 && id <= 0xEF) {
        mpeg_skip_pes_header(r, &count, version);
        for (; count > 0 && !mpeg_bits_at_end(r); --count) {
          place where = {mpeg_bits_file_offset(r), pack, packet};
          feed(s, static_cast<uint8_t>(mpeg_bits_read(r, 8)), where);
        }
      }
      if (mpeg_skip_bytes(r, count, 0) < 0) {
        code = 0;
        break;
      }
    }
    if (code == 0) code = mpeg_find_start_code(r, MPEG_PACK_START_CODE);
  }
}

// ---- transport streams ----

void scan_video_payload(kf_state *s, const uint8_t *payload, int32_t length, int64_t packet, bool unit_start) {
  if (unit_start) {
    g_ts_skip = 8;
    g_ts_header_left = -1;
  }
  if (s->packets[0] != packet) {
    s->packets[2] = s->packets[1];
    s->packets[1] = s->packets[0];
    s->packets[0] = packet;
  }
  place where = {packet, packet, packet};
  for (int32_t i = 0; i < length; ++i) {
    if (g_ts_skip > 0) {
      --g_ts_skip;
    } else if (g_ts_header_left < 0) {
      g_ts_header_left = payload[i];
    } else if (g_ts_header_left > 0) {
      --g_ts_header_left;
    } else {
      feed(s, payload[i], where);
    }
  }
}

void walk_transport_stream(kf_state *s, uint8_t *buffer, int32_t got, upnp_file *file, int32_t kind,
                           int32_t video_pid) {
  int32_t packet_size = kind == MPEG_KIND_TS ? TS_PACKET_SIZE : TS_PREFIXED_PACKET_SIZE;
  int32_t detected_size = 0, detected_kind = 0;
  int32_t first = ts_detect(buffer, got, &detected_size, &detected_kind);
  if (first < 0 || detected_size != packet_size) first = 0;
  ts_reader reader;
  ts_reader_init(&reader, buffer, got, first, packet_size, got == MPEG_BUFFER_SIZE ? file : nullptr, 0);
  int64_t last_pcr = -1;
  int32_t last_counter = -1;
  for (int32_t at; (at = ts_packet_sync(&reader)) >= 0; ts_packet_advance(&reader)) {
    const uint8_t *p = buffer + at;
    if (p[1] & 0x80) continue;  // transport error
    int32_t control = (p[3] >> 4) & 3;
    int32_t adaptation = (control & 2) ? p[4] : -1;
    if (adaptation > 0 && (p[5] & 0x10)) {
      int64_t pcr = static_cast<int64_t>(p[6]) << 25 | static_cast<int64_t>(p[7]) << 17 |
                    static_cast<int64_t>(p[8]) << 9 | static_cast<int64_t>(p[9]) << 1 | p[10] >> 7;
      take_clock(s, pcr, pcr != last_pcr);
      last_pcr = pcr;
    }
    int32_t pid = (p[1] & 0x1F) << 8 | p[2];
    if (pid != video_pid || !(control & 1)) continue;
    int32_t counter = p[3] & 0x0F;
    if (counter == last_counter) continue;
    last_counter = counter;
    int32_t offset = control == 1 ? 4 : 5 + adaptation;
    int32_t length = control == 1 ? 184 : 183 - adaptation;
    if (length <= 0) continue;
    int64_t packet = reader.file_position + reader.packet;
    scan_video_payload(s, p + offset, length, packet, (p[1] & 0x40) != 0);
  }
}

void close_slot(std::atomic<upnp_file *> *slot, upnp_file *expected) {
  upnp_file *current = expected;
  if (slot->compare_exchange_strong(current, nullptr)) upnp_file_close(expected);
}

}  // namespace

void findKeyFrames(const char *path, int32_t kind, int32_t video_codec, int32_t video_pid, int64_t *duration_ms,
                   const char *suffix, int32_t *count) noexcept {
  if (count) *count = 0;
  if (!path || !suffix) return;
  bool program = kind == MPEG_KIND_PS1 || kind == MPEG_KIND_PS2;
  bool transport = kind == MPEG_KIND_TS || kind == MPEG_KIND_TS_ZERO_PREFIX || kind == MPEG_KIND_TS_TIMESTAMPED;
  if (!(program || (transport && video_pid != 0))) return;
  if (video_codec != MPEG_VIDEO_MPEG1 && video_codec != MPEG_VIDEO_MPEG2) return;

  size_t name_size = strlen(path) + strlen(suffix) + 1;
  char *index_path = static_cast<char *>(upnp_malloc_impl(name_size));
  if (!index_path) return;
  snprintf(index_path, name_size, "%s%s", path, suffix);

  mpeg_buffer_guard guard;
  uint8_t *buffer = mpeg_buffer();
  upnp_file *input = upnp_file_open_read(path);
  if (!input) {
    upnp_free_impl(index_path);
    return;
  }
  g_input.store(input);
  int32_t got = upnp_file_read_fully(input, buffer, MPEG_BUFFER_SIZE);
  if (got < 0) got = 0;
  // Opening for writing keeps what the file held: an older, longer index
  // would trail the new entries.
  upnp_file_unlink(index_path);
  upnp_file *index = upnp_file_open_write(index_path);
  upnp_free_impl(index_path);
  if (!index) {
    close_slot(&g_input, input);
    return;
  }
  g_index.store(index);

  kf_state *s = new (std::nothrow) kf_state;
  if (s) {
    s->transport = transport;
    s->index = index;
    mpeg_clock_init(&s->clock);
    if (program) {
      mpeg_bit_reader reader;
      mpeg_bits_init(&reader, buffer, got, got == MPEG_BUFFER_SIZE ? input : nullptr, 0);
      walk_program_stream(s, &reader, kind);
    } else {
      walk_transport_stream(s, buffer, got, input, kind, video_pid);
    }
    // The end: the last clock run closes, and the runs give the play time.
    int64_t total = s->clock.total;
    if (s->clock.segment_start >= 0) total += s->clock.last - s->clock.segment_start;
    if (duration_ms && total / 90 != *duration_ms) *duration_ms = total / 90;
    if (count) *count = s->count;
    delete s;
  }
  close_slot(&g_index, index);
  close_slot(&g_input, input);
}

void findKeyFrames_cleanup() noexcept {
  upnp_file *index = g_index.exchange(nullptr);
  if (index) upnp_file_close(index);
  upnp_file *input = g_input.exchange(nullptr);
  if (input) upnp_file_close(input);
}
