#include "mpeg_ts_walk.h"

#include <cstring>

#include "mpeg_bit_reader.h"
#include "mpeg_es_headers.h"
#include "upnp_fileio.h"

namespace {

// The PID collection buffers live beside the shared MPEG buffer and are
// covered by its lock.
uint8_t g_pid_buffers[TS_PID_ENTRIES][TS_PID_BUFFER_SIZE];

constexpr int32_t kPatPid = 0;
constexpr int32_t kNullPid = 0x1FFF;
// Sections longer than this are dropped (a PSI section has at most 1021).
constexpr int32_t kMaxSectionLength = 1021;
// Video needs its sequence header or parameter sets; they fit in this much.
constexpr int32_t kVideoBytesNeeded = 200;

// Reads the rest of the file behind the bytes from the current packet on.
void refill(ts_reader *r) {
  int32_t held = r->limit + r->packet_size;
  int32_t moved = held > r->packet ? held - r->packet : 0;
  if (moved > MPEG_BUFFER_SIZE) moved = MPEG_BUFFER_SIZE;
  if (moved > 0) memmove(r->buffer, r->buffer + r->packet, static_cast<size_t>(moved));
  r->packet = 0;
  int64_t position = upnp_file_seek(r->file, 0, UPNP_SEEK_CUR);
  int32_t want = MPEG_BUFFER_SIZE - moved;
  int32_t got = position < 0 ? -1 : upnp_file_read_fully(r->file, r->buffer + moved, want);
  // A short read is the end of the file, an error, or a timed call whose
  // caller gave up; in each case nothing more will come.
  if (got < want) r->file = nullptr;
  if (got < 0) got = 0;
  if (position >= 0) r->file_position = position - moved;
  r->limit = moved + got - r->packet_size;
}

bool is_video_type(int32_t type) { return type <= 2 || type == 0x10 || type == 0x1B; }

// Types whose first payload may simply have begun elsewhere and that are
// retried with the next payload unit.
bool is_retried_type(int32_t type) { return type < 5 || type == 0x0F || type == 0x10 || type == 0x1B; }

bool is_followed_type(int32_t type) {
  return type < 5 || type == 0x0F || type == 0x10 || type == 0x1B || type >= 0x80;
}

// Big-endian 32 bits at pos of an entry's bytes; bytes past the fill read 0.
uint32_t word_at(const ts_pid_entry *e, int32_t pos) {
  uint32_t word = 0;
  for (int32_t i = 0; i < 4; ++i) {
    int32_t at = pos + i;
    word = word << 8 | (at >= 0 && at < e->fill ? e->buffer[at] : 0);
  }
  return word;
}

// Offset of the first 16-bit pair from pos to the fill whose masked value
// matches, or -1.
int32_t search_pair(const ts_pid_entry *e, int32_t pos, uint32_t mask, uint32_t value) {
  for (int32_t i = pos < 0 ? 0 : pos; i + 1 < e->fill; ++i)
    if (((static_cast<uint32_t>(e->buffer[i]) << 8 | e->buffer[i + 1]) & mask) == value) return i;
  return -1;
}

void reset_entry(ts_pid_entry *e) {
  e->fill = 0;
  e->state = TS_PID_WAITING;
}

void finish_entry(ts_pid_entry *e) {
  e->stream_type = 0;
  e->state = TS_PID_OFF;
  e->fill = 0;
}

// ---- the walk ----

struct walk_state {
  ts_reader reader;
  ts_pid_entry table[TS_PID_ENTRIES];
  bool pat_done;
  bool pmt_done;
  int32_t programs;
  int32_t stored;
  int32_t video;
  int32_t audio;
  bool seen[256];
};

enum class section { wait, drop, ready };

// Checks the section collected in an entry: complete, still arriving, or
// unusable. Every offset the parsers read afterwards lies before the fill.
section check_section(const ts_pid_entry *e, int32_t min_length, int32_t *start, int32_t *length) {
  int32_t pointer = e->buffer[0];
  int32_t s = 1 + pointer;
  if (e->fill < s + 3) return section::wait;
  int32_t l = (e->buffer[s + 1] & 0x0F) << 8 | e->buffer[s + 2];
  // A section that cannot fit the buffer would keep the entry full for good.
  if (l > kMaxSectionLength || l + pointer + 1 > e->capacity) return section::drop;
  if (e->fill < l + pointer + 1) return section::wait;
  if (l < min_length) return section::drop;
  *start = s;
  *length = l;
  return section::ready;
}

bool all_sections_seen(const walk_state *w, int32_t last_section) {
  for (int32_t i = 0; i <= last_section; ++i)
    if (!w->seen[i]) return false;
  return true;
}

enum class verdict { go_on, stop };

// The program association: the program count and the program map's PID.
verdict read_pat(walk_state *w, mpeg_stream_info *info) {
  ts_pid_entry *e = &w->table[0];
  int32_t s = 0, l = 0;
  // Transport stream id, version, section numbers and the CRC.
  section state = check_section(e, 9, &s, &l);
  if (state == section::wait) return verdict::go_on;
  if (state == section::drop) {
    reset_entry(e);
    return verdict::go_on;
  }
  const uint8_t *b = e->buffer;
  int32_t number = b[s + 6], last = b[s + 7];
  if (w->seen[number]) {
    reset_entry(e);
    return verdict::go_on;
  }
  w->seen[number] = true;
  for (int32_t i = 0, n = (l - 9) / 4; i < n; ++i) {
    const uint8_t *q = b + s + 8 + 4 * i;
    if ((q[0] << 8 | q[1]) == 0) continue;  // the network PID
    ++w->programs;
    w->table[1].pid = (q[2] & 0x1F) << 8 | q[3];
  }
  if (!all_sections_seen(w, last)) {
    reset_entry(e);
    return verdict::go_on;
  }
  if (w->table[1].pid < 0) {
    info->kind = MPEG_KIND_NONE;
    return verdict::stop;
  }
  if (w->programs > 1) {
    info->kind = MPEG_KIND_TS_PROGRAMS;
    return verdict::stop;
  }
  w->pat_done = true;
  e->state = TS_PID_OFF;
  e->fill = 0;
  memset(w->seen, 0, sizeof w->seen);
  return verdict::go_on;
}

// The program map: the elementary streams to follow.
void read_pmt(walk_state *w) {
  ts_pid_entry *e = &w->table[1];
  int32_t s = 0, l = 0;
  // Up to program_info_length, and the CRC.
  section state = check_section(e, 13, &s, &l);
  if (state == section::wait) return;
  if (state == section::drop) {
    reset_entry(e);
    return;
  }
  const uint8_t *b = e->buffer;
  int32_t number = b[s + 6], last = b[s + 7];
  if (w->seen[number]) {
    reset_entry(e);
    return;
  }
  w->seen[number] = true;
  int32_t q = s + 12 + ((b[s + 10] & 0x0F) << 8 | b[s + 11]);
  int32_t crc = s + 3 + l - 4;
  while (q + 5 <= crc) {
    int32_t type = b[q];
    int32_t pid = (b[q + 1] & 0x1F) << 8 | b[q + 2];
    int32_t info_length = (b[q + 3] & 0x0F) << 8 | b[q + 4];
    if (is_followed_type(type) && w->stored < TS_MAX_STREAMS) {
      ts_pid_entry *t = &w->table[2 + w->stored++];
      t->pid = pid;
      t->stream_type = type;
      t->state = TS_PID_WAITING;
      t->fill = 0;
      t->last_counter = -1;
      if (is_video_type(type))
        ++w->video;
      else
        ++w->audio;
    }
    q += 5 + info_length;
  }
  e->fill = 0;
  if (w->audio == 0 || w->video == 0) {
    if (!all_sections_seen(w, last)) {
      e->state = TS_PID_WAITING;
      return;
    }
    // Only programs with both video and audio are examined; any other is
    // looked for again from its association on.
    w->pat_done = false;
    reset_entry(&w->table[0]);
    reset_entry(e);
    e->pid = -1;
    w->programs = w->stored = w->video = w->audio = 0;
    memset(w->seen, 0, sizeof w->seen);
    return;
  }
  w->pmt_done = true;
  e->state = TS_PID_OFF;
  w->video = w->audio = 0;
}

void examine_video(walk_state *w, ts_pid_entry *e, mpeg_bit_reader *r, mpeg_stream_info *info) {
  uint32_t word = mpeg_bits_peek(r, 32);
  int32_t type = e->stream_type;
  if (type == 1 || type == 2) {
    if (word != MPEG_SEQUENCE_HEADER_CODE) {
      reset_entry(e);
      return;
    }
    if (w->video == 0) {
      mpeg_bits_read(r, 32);
      mpeg_parse_sequence_header(r, info);
      info->video_pid = e->pid;
    }
    ++w->video;
    finish_entry(e);
  } else if (type == 0x1B) {
    if ((word >> 8) > 1) {
      reset_entry(e);
    } else if (w->video > 0) {
      e->fill = 0;
    } else if (h264_parse_sps(r, info, e->fill) == 0) {
      w->video = 1;
      finish_entry(e);
    } else {
      reset_entry(e);
    }
  } else {
    ++w->video;
    finish_entry(e);
  }
}

void examine_audio(walk_state *w, ts_pid_entry *e, mpeg_bit_reader *r, mpeg_stream_info *info) {
  int32_t pos = mpeg_bits_buffer_offset(r);
  uint32_t word = word_at(e, pos);
  if ((word >> 21) == 0x7FF) {
    if (w->audio == 0) mpeg_parse_audio_header(info, word);
  } else {
    int32_t at = search_pair(e, pos, 0xFFF6, 0xFFF0);
    if (at < 0) {
      reset_entry(e);
      return;
    }
    if (w->audio == 0) mpeg_parse_adts_header(info, word_at(e, at));
  }
  ++w->audio;
  finish_entry(e);
}

void examine_private(walk_state *w, ts_pid_entry *e, mpeg_bit_reader *r, mpeg_stream_info *info) {
  if (mpeg_bits_peek(r, 32) == 0x7FFE8001) {
    if (w->audio == 0) mpeg_parse_private_audio(r, info, MPEG_SUBSTREAM_DTS, 0);
  } else {
    int32_t pos = mpeg_bits_buffer_offset(r);
    int32_t at = search_pair(e, pos, 0xFFFF, 0x0B77);
    if (at < 0) {
      reset_entry(e);
      return;
    }
    if (w->audio == 0) {
      mpeg_skip_bytes(r, at - pos, 0);
      mpeg_parse_private_audio(r, info, MPEG_SUBSTREAM_AC3, 0);
    }
  }
  ++w->audio;
  finish_entry(e);
}

// Looks at the start of each stream's collected payload unit for the header
// its type promises.
void examine_streams(walk_state *w, mpeg_stream_info *info) {
  for (int32_t i = 0; i < w->stored; ++i) {
    ts_pid_entry *e = &w->table[2 + i];
    int32_t type = e->stream_type;
    if (type == 0 || e->fill == 0) continue;
    if ((type == 1 || type == 2 || type == 0x10 || type == 0x1B) && e->fill < kVideoBytesNeeded)
      continue;
    mpeg_bit_reader r;
    mpeg_bits_init(&r, e->buffer, e->fill, nullptr, 0);
    uint32_t code = mpeg_next_start_code(&r);
    if (code == 0) {
      if (is_retried_type(type))
        reset_entry(e);
      else
        finish_entry(e);
      continue;
    }
    mpeg_bits_read(&r, 16);
    mpeg_skip_pes_header(&r, nullptr, MPEG_PES_MPEG2);
    uint32_t id = code & 0xFF;
    if (id >= 0xE0 && id <= 0xEF)
      examine_video(w, e, &r, info);
    else if (id >= 0xC0 && id <= 0xDF)
      examine_audio(w, e, &r, info);
    else if (id == 0xBD || id == 0xFD)
      examine_private(w, e, &r, info);
    else
      finish_entry(e);
  }
}

// Reads the last packets of the file so that the clock range reaches its end.
void walk_tail(walk_state *w, int64_t file_size, upnp_file *file) {
  ts_reader *r = &w->reader;
  int64_t n = static_cast<int64_t>(r->packet_size) * TS_TAIL_PACKETS;
  if (n > file_size) n = file_size - file_size % r->packet_size;
  if (!file || upnp_file_seek(file, file_size - n, UPNP_SEEK_SET) < 0) return;
  int32_t got = upnp_file_read_fully(file, r->buffer, MPEG_BUFFER_SIZE);
  if (got < 0) got = 0;
  r->file = got == MPEG_BUFFER_SIZE ? file : nullptr;
  r->file_position = file_size - n;
  r->packet = 0;
  r->limit = got - r->packet_size;
  r->end = 0;
  // Payloads are still collected but no longer looked at; bounded by the
  // bytes left in the file.
  while (ts_next_packet(r, w->table, TS_PID_ENTRIES) == 0) {
  }
}

}  // namespace

int32_t ts_detect(const uint8_t *data, int32_t length, int32_t *packet_size, int32_t *kind) noexcept {
  auto at = [&](int32_t i) { return i < length ? data[i] : 0; };
  auto plain = [&](int32_t p) { return at(p) == TS_SYNC_BYTE && at(p + 188) == TS_SYNC_BYTE; };
  auto prefixed = [&](int32_t p) { return at(p + 4) == TS_SYNC_BYTE && at(p + 196) == TS_SYNC_BYTE; };
  int32_t p = 0;
  while (p < 192 && !plain(p) && !prefixed(p)) ++p;
  if (plain(p)) {
    *packet_size = TS_PACKET_SIZE;
    *kind = MPEG_KIND_TS;
    return p;
  }
  if (!prefixed(p)) return -1;
  *packet_size = TS_PREFIXED_PACKET_SIZE;
  bool zero = true;
  for (int32_t i = 0; i < 4; ++i) zero = zero && at(p + i) == 0 && at(p + 192 + i) == 0;
  *kind = zero ? MPEG_KIND_TS_ZERO_PREFIX : MPEG_KIND_TS_TIMESTAMPED;
  return p;
}

void ts_reader_init(ts_reader *reader, uint8_t *buffer, int32_t held, int32_t first,
                    int32_t packet_size, upnp_file *file, int64_t file_position) noexcept {
  *reader = ts_reader{};
  reader->buffer = buffer;
  reader->packet = first;
  reader->packet_size = packet_size;
  reader->sync_offset = packet_size == TS_PREFIXED_PACKET_SIZE ? 4 : 0;
  reader->limit = held - packet_size;
  reader->file_position = file_position;
  reader->file = file;
  mpeg_clock_init(&reader->clock);
}

int32_t ts_packet_sync(ts_reader *reader) noexcept {
  ts_reader *r = reader;
  if (r->end) return -1;
  if (r->packet > r->limit) {
    if (r->file) refill(r);
    if (r->packet > r->limit) {
      r->end = 1;
      return -1;
    }
  }
  if (r->buffer[r->packet + r->sync_offset] == TS_SYNC_BYTE) return r->packet + r->sync_offset;
  // Lost: look for two sync bytes a packet apart. The candidates are packet
  // starts, so a prefixed packet never begins before the buffer.
  int32_t candidate = r->packet;
  for (int32_t scanned = 0; scanned < 2 * r->packet_size;) {
    if (candidate + r->sync_offset >= r->limit) {
      if (!r->file) {
        r->end = 1;
        return -1;
      }
      r->packet = candidate;
      refill(r);
      candidate = r->packet;
      continue;
    }
    const uint8_t *q = r->buffer + candidate + r->sync_offset;
    if (q[0] == TS_SYNC_BYTE && q[r->packet_size] == TS_SYNC_BYTE) {
      r->packet = candidate;
      return candidate + r->sync_offset;
    }
    ++candidate;
    ++scanned;
  }
  return -1;
}

void ts_packet_advance(ts_reader *reader) noexcept {
  reader->packet += reader->packet_size;
  if (reader->packet <= reader->limit) return;
  if (!reader->file) {
    reader->end = 1;
    return;
  }
  refill(reader);
}

int32_t ts_next_packet(ts_reader *reader, ts_pid_entry *table, int32_t entries) noexcept {
  int32_t at = ts_packet_sync(reader);
  if (at < 0) return -1;
  reader->payload_unit_start = 0;
  const uint8_t *p = reader->buffer + at;
  if (!(p[1] & 0x80)) {
    int32_t control = (p[3] >> 4) & 3;
    if ((control & 2) && p[4] != 0 && (p[5] & 0x10)) {
      int64_t pcr = static_cast<int64_t>(p[6]) << 25 | static_cast<int64_t>(p[7]) << 17 |
                    static_cast<int64_t>(p[8]) << 9 | static_cast<int64_t>(p[9]) << 1 | p[10] >> 7;
      reader->last_pcr = pcr;
      mpeg_clock_update(&reader->clock, pcr, reader->after_jump);
      reader->after_jump = 0;
    }
    int32_t pid = (p[1] & 0x1F) << 8 | p[2];
    bool payload = (control & 1) && pid != kNullPid && pid != 1 && pid != 2;
    for (int32_t i = 0; payload && i < entries; ++i) {
      ts_pid_entry *e = &table[i];
      if (e->pid != pid) continue;
      reader->payload_unit_start = p[1] & 0x40;
      int32_t counter = p[3] & 0x0F;
      if (reader->payload_unit_start && e->state == TS_PID_WAITING) e->state = TS_PID_COLLECTING;
      // A packet sent twice (same continuity counter) is taken once.
      if (e->state == TS_PID_COLLECTING && counter != e->last_counter) {
        int32_t offset = control == 1 ? 4 : 5 + p[4];
        int32_t length = control == 1 ? 184 : 183 - p[4];
        int32_t room = e->capacity - e->fill;
        if (length > room) length = room;
        if (length > 0) {
          memcpy(e->buffer + e->fill, p + offset, static_cast<size_t>(length));
          e->fill += length;
        }
        if (e->fill >= e->capacity) e->state = TS_PID_OFF;
      }
      e->last_counter = counter;
      break;
    }
  }
  ts_packet_advance(reader);
  return 0;
}

void mpeg_ts_walk(int32_t bytes_read, int64_t file_size, upnp_file *file, mpeg_stream_info *info,
                  int64_t *duration_ms) noexcept {
  uint8_t *buffer = mpeg_buffer();
  int32_t packet_size = 0, kind = MPEG_KIND_NONE;
  int32_t first = ts_detect(buffer, bytes_read, &packet_size, &kind);
  if (first < 0) return;
  info->kind = kind;

  walk_state w{};
  ts_reader_init(&w.reader, buffer, bytes_read, first, packet_size,
                 bytes_read == MPEG_BUFFER_SIZE ? file : nullptr, 0);
  for (int32_t i = 0; i < TS_PID_ENTRIES; ++i) {
    ts_pid_entry *e = &w.table[i];
    *e = ts_pid_entry{-1, 0, -1, TS_PID_WAITING, 0, TS_PID_BUFFER_SIZE, g_pid_buffers[i]};
  }
  w.table[0].pid = kPatPid;

  while (ts_next_packet(&w.reader, w.table, TS_PID_ENTRIES) == 0) {
    if (w.pmt_done && w.audio > 0 && w.video > 0) break;
    if (!w.pat_done && w.table[0].fill != 0 && read_pat(&w, info) == verdict::stop) return;
    if (w.pat_done && !w.pmt_done && w.table[1].fill != 0) read_pmt(&w);
    if (w.pmt_done) examine_streams(&w, info);
  }

  info->video_streams = w.video;
  info->audio_streams = w.audio;
  w.reader.after_jump = 1;
  if (!w.reader.end) walk_tail(&w, file_size, file);
  int64_t duration = mpeg_clock_duration_ts(&w.reader.clock, file_size, info->video_bitrate,
                                            &info->bitrate);
  if (duration_ms) *duration_ms = duration;
}
