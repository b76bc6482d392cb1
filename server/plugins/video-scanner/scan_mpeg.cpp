#include "scan_mpeg.h"

#include <atomic>
#include <climits>
#include <mutex>

#include "mpeg_bit_reader.h"
#include "mpeg_clock.h"
#include "mpeg_es_headers.h"
#include "mpeg_ts_walk.h"
#include "upnp_fileio.h"

namespace {

// Static rather than per parse: the box's thread stacks are 128 KiB, and a
// parse that the timed call gives up on still owns the buffer until it has
// unwound, which the lock makes the next parse wait for.
std::mutex g_buffer_lock;
uint8_t g_buffer[MPEG_BUFFER_SIZE];

// The file of the running parse, for the clean-up of a parse given up.
std::atomic<upnp_file *> g_open_file{nullptr};

// Stream ids met so far, so that each audio stream is read once.
struct seen_ids {
  int32_t ids[MPEG_SEEN_IDS];
  int32_t count;

  bool contains(int32_t id) const {
    for (int32_t i = 0; i < count; ++i)
      if (ids[i] == id) return true;
    return false;
  }
  bool full() const { return count >= MPEG_SEEN_IDS; }
  void add(int32_t id) { ids[count++] = id; }
};

void lower(int32_t *count, int32_t by) {
  if (by >= 0 && *count >= by) *count -= by;
}

// The state of one program-stream walk.
struct ps_walk {
  mpeg_bit_reader *r;
  mpeg_stream_info *info;
  int64_t file_size;
  bool jump_pending = true;
  bool system_header_pending = true;
  bool video_pending = true;
  bool audio_pending = true;
  bool after_jump = false;
  bool first_pack_offset_pending = true;
  int32_t version = 0;  // MPEG_PES_* of the last pack; 0 before the first
  int32_t audio_bound = 0;
  seen_ids seen{};
  mpeg_clock clock{};
};

// The pack header after its start code: kind, clock reference, mux rate,
// stuffing.
void read_pack_header(ps_walk *w) {
  mpeg_bit_reader *r = w->r;
  if (w->first_pack_offset_pending) {
    int64_t offset = mpeg_bits_file_offset(r) - 4;
    if (offset != 0) {
      w->info->first_pack_offset = offset > INT32_MAX ? INT32_MAX : static_cast<int32_t>(offset);
      w->first_pack_offset_pending = false;
    }
  }
  uint32_t lead = mpeg_bits_peek(r, 4);
  if (lead == 2) {
    mpeg_bits_read(r, 4);
    w->info->kind = MPEG_KIND_PS1;
    w->version = MPEG_PES_MPEG1;
  } else if (lead > 3) {
    mpeg_bits_read(r, 2);
    w->info->kind = MPEG_KIND_PS2;
    w->version = MPEG_PES_MPEG2;
  }
  uint32_t high = mpeg_bits_read(r, 4);
  uint32_t low = mpeg_bits_read(r, 32);
  int64_t scr = static_cast<int64_t>((high >> 1) & 7) << 30 | static_cast<int64_t>((low >> 17) & 0x7FFF) << 15 |
                static_cast<int64_t>((low >> 1) & 0x7FFF);
  if (w->version == MPEG_PES_MPEG2) mpeg_bits_read(r, 9);
  mpeg_clock_update(&w->clock, scr, w->after_jump ? 1 : 0);
  w->after_jump = false;
  uint32_t mux = mpeg_bits_read(r, 24);
  if (w->system_header_pending) w->info->bitrate = static_cast<int32_t>((mux >> 1) & 0x3FFFFF) * 400;
  if (w->version == MPEG_PES_MPEG2) mpeg_skip_bytes(r, mpeg_bits_read(r, 9) & 7, 0);
}

// The system header after its start code; returns the next start code.
uint32_t read_system_header(ps_walk *w) {
  mpeg_bit_reader *r = w->r;
  int32_t length = static_cast<int32_t>(mpeg_bits_read(r, 16));
  if (w->system_header_pending) {
    uint32_t bounds = mpeg_bits_read(r, 32);
    w->audio_bound = static_cast<int32_t>((bounds >> 2) & 0x3F);
    w->info->audio_streams = w->audio_bound;
    w->info->video_streams = static_cast<int32_t>((mpeg_bits_peek(r, 16) >> 8) & 0x1F);
    lower(&length, 4);
    w->system_header_pending = false;
  }
  mpeg_skip_bytes(r, length, 0);
  return mpeg_next_start_code(r);
}

void read_video_packet(ps_walk *w, int32_t *count) {
  mpeg_bit_reader *r = w->r;
  mpeg_skip_pes_header(r, count, w->version);
  uint32_t code = mpeg_bits_read(r, 32);
  lower(count, 4);
  if (code != MPEG_SEQUENCE_HEADER_CODE) return;
  lower(count, mpeg_parse_sequence_header(r, w->info));
  w->video_pending = false;
}

void read_audio_packet(ps_walk *w, int32_t id, int32_t *count) {
  mpeg_bit_reader *r = w->r;
  mpeg_skip_pes_header(r, count, w->version);
  uint32_t word = mpeg_bits_peek(r, 32);
  if ((word >> 21) != 0x7FF || w->seen.contains(id)) return;
  w->audio_pending = false;
  if (w->seen.full()) return;
  w->seen.add(id);
  mpeg_parse_audio_header(w->info, word);
}

// A DVD sub-stream of private stream 1: AC-3, DTS or LPCM.
void read_private_packet(ps_walk *w, int32_t *count) {
  mpeg_bit_reader *r = w->r;
  mpeg_skip_pes_header(r, count, w->version);
  uint32_t head = mpeg_bits_read(r, 32);
  lower(count, 4);
  int32_t sub = static_cast<int32_t>(head >> 24);
  if (sub < 0x80 || sub > 0xAF) return;
  uint32_t pointer = head & 0xFFFF;
  int32_t skip = pointer ? static_cast<int32_t>(pointer) - 1 : 0;
  uint32_t header_word = mpeg_bits_peek(r, 16);
  if (sub == MPEG_SUBSTREAM_AC3 && header_word == 0x0B77) skip = 0;
  if (skip > *count) return;
  *count -= skip;
  mpeg_skip_bytes(r, skip, 0);
  if (w->seen.contains(sub)) return;
  if (w->seen.full()) {
    w->audio_pending = false;
    return;
  }
  w->seen.add(sub);
  lower(count, mpeg_parse_private_audio(r, w->info, sub, header_word));
  int32_t codec = w->info->audio_codec;
  if (codec == MPEG_AUDIO_AC3 || codec == MPEG_AUDIO_LPCM || w->seen.count == w->audio_bound)
    w->audio_pending = false;
}

// Once the headers are found, a large file goes on at its tail. Returns
// true after the jump, with *code the pack found there (0 for none).
bool jump_to_tail(ps_walk *w, uint32_t *code) {
  if (w->file_size <= MPEG_PS_WHOLE_FILE_LIMIT) w->jump_pending = false;
  if (!w->jump_pending || w->system_header_pending || w->video_pending || w->audio_pending) return false;
  w->jump_pending = false;
  mpeg_skip_bytes(w->r, MPEG_PS_TAIL_BYTES, 1);
  *code = mpeg_find_start_code(w->r, MPEG_PACK_START_CODE);
  w->after_jump = true;
  return true;
}

// The packets of one pack, from the start code that follows its headers.
// Returns the start code that ends them: a pack, 0 (search the next pack)
// or anything that ends the walk.
uint32_t read_packets(ps_walk *w, uint32_t code) {
  mpeg_bit_reader *r = w->r;
  // The search's all-ones answer counts as a packet too; the end of the
  // data is checked first, as every read there gives zeros and nothing
  // would end the loop otherwise.
  while (code > MPEG_SYSTEM_HEADER_CODE) {
    if (mpeg_bits_at_end(r)) return 0;
    int32_t id = static_cast<int32_t>(code & 0xFF);
    int32_t count = static_cast<int32_t>(mpeg_bits_read(r, 16));
    if (w->video_pending && id >= 0xE0 && id <= 0xEF) {
      read_video_packet(w, &count);
    } else if (w->audio_pending) {
      if (id >= 0xC0 && id <= 0xDF)
        read_audio_packet(w, id, &count);
      else if (id == 0xBD && w->version == MPEG_PES_MPEG2)
        read_private_packet(w, &count);
    }
    uint32_t after_jump = 0;
    if (jump_to_tail(w, &after_jump)) return after_jump;
    if (mpeg_skip_bytes(r, count, 0) < 0) return 0;
    code = mpeg_next_start_code(r);
  }
  return code;
}

}  // namespace

mpeg_buffer_guard::mpeg_buffer_guard() noexcept { g_buffer_lock.lock(); }

mpeg_buffer_guard::~mpeg_buffer_guard() { g_buffer_lock.unlock(); }

uint8_t *mpeg_buffer() noexcept { return g_buffer; }

int64_t mpeg_ps_walk(mpeg_bit_reader *reader, int64_t file_size, mpeg_stream_info *info) noexcept {
  ps_walk w;
  w.r = reader;
  w.info = info;
  w.file_size = file_size;
  mpeg_clock_init(&w.clock);
  uint32_t code = MPEG_PACK_START_CODE;
  while (code == MPEG_PACK_START_CODE) {
    read_pack_header(&w);
    code = mpeg_next_start_code(reader);
    if (code == MPEG_SYSTEM_HEADER_CODE) code = read_system_header(&w);
    code = read_packets(&w, code);
    if (code == 0) code = mpeg_find_start_code(reader, MPEG_PACK_START_CODE);
  }
  if (info->bitrate < info->video_bitrate) info->bitrate = info->video_bitrate;
  return mpeg_clock_duration_ps(&w.clock, file_size, info->bitrate, nullptr);
}

void mpeg_get_metadata(const char *path, int64_t *duration_ms, mpeg_stream_info *info) noexcept {
  if (!path || !duration_ms || !info) return;
  *duration_ms = 0;
  upnp_file_info st;
  if (upnp_file_stat(path, &st) != 0 || st.size == 0) return;
  mpeg_buffer_guard guard;
  upnp_file *file = upnp_file_open_read(path);
  if (!file) return;
  g_open_file.store(file);
  info->kind = MPEG_KIND_NONE;
  int32_t got = upnp_file_seek(file, 0, UPNP_SEEK_SET) < 0 ? -1 : upnp_file_read_fully(file, g_buffer, MPEG_BUFFER_SIZE);
  if (got < 0) got = 0;
  mpeg_bit_reader reader;
  mpeg_bits_init(&reader, g_buffer, got, got == MPEG_BUFFER_SIZE ? file : nullptr, 0);
  uint32_t code = mpeg_next_start_code(&reader);
  if (code == MPEG_SEQUENCE_HEADER_CODE) {
    info->kind = MPEG_KIND_ES;
    mpeg_parse_sequence_header(&reader, info);
  } else if (code == MPEG_PACK_START_CODE) {
    *duration_ms = mpeg_ps_walk(&reader, st.size, info);
  } else {
    // A long run of zero bytes may have made the start-code search read
    // on; the transport stream detection looks at the file's first block.
    if (reader.file_position != 0) {
      got = upnp_file_seek(file, 0, UPNP_SEEK_SET) < 0 ? 0 : upnp_file_read_fully(file, g_buffer, MPEG_BUFFER_SIZE);
      if (got < 0) got = 0;
    }
    mpeg_ts_walk(got, st.size, file, info, duration_ms);
  }
  // The clean-up may only close what the parse has not closed itself.
  if (g_open_file.exchange(nullptr) == file) upnp_file_close(file);
}

void mpeg_get_metadata_cleanup() noexcept {
  upnp_file *file = g_open_file.exchange(nullptr);
  if (file) upnp_file_close(file);
}
