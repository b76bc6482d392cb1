/*
 * Reads one track of an MP4 file and cuts its samples into RTP payloads. mp4open walks the boxes
 * into a flat list, remembers the tables of the wanted track, and turns them into one array
 * holding each sample's size, offset and time. mp4read then loads one sample at a time and hands
 * it out in pieces that fit a packet. The state lives in the rtp_mp4_file handle without any lock,
 * so a handle is for one thread at a time. mp4getsdp opens the audio and the video track for
 * itself and closes both again.
 */
#include "upnp_rtp_mp4.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "scan_mp4.h"
#include "upnp_log.h"
#include "upnp_mem.h"

// The order must match the members of rtp_reader: open, read, close, getsdp, rewind.
const rtp_reader rtp_mp4_reader = {mp4open, mp4read, mp4close, mp4getsdp, mp4rewind};

namespace {

using block_ptr = std::unique_ptr<uint8_t, upnp_mem_deleter>;

// A box starts with a 4-byte size and a 4-byte type.
constexpr int64_t k_box_header = 8;
// Places in the stsd box (its header included) of the first sample
// entry's format and of the fields this reader takes from an "mp4v" and
// an "mp4a" entry; the descriptors begin behind the esds box's version.
constexpr int32_t k_entry_format_at = 20;
// The sample entry starts at byte 16 of the stsd box, behind the box header, version and entry
// count; the width stands 32 bytes into the entry.
constexpr int32_t k_video_width_at = 48;
constexpr int32_t k_video_height_at = 50;
// Place of the type field, 4 bytes into the esds box that starts at 102. The descriptors follow 8
// bytes later, past the type and the version and flags.
constexpr int32_t k_video_esds_at = 106;
constexpr int32_t k_video_descriptors_at = 114;
// The audio entry is shorter than the video one: its esds box starts at 52, so the type is at 56
// and the descriptors are at 64.
constexpr int32_t k_audio_sample_size_at = 42;
constexpr int32_t k_audio_rate_at = 48;
constexpr int32_t k_audio_esds_at = 56;
constexpr int32_t k_audio_descriptors_at = 64;
// Fixed fields of a DecoderConfigDescriptor, and the bytes of a video
// configuration kept.
constexpr int32_t k_decoder_config_length = 13;
// Written as hex digits, 127 bytes take 254 characters and the terminator one more.
constexpr int32_t k_video_config_max = 127;
// Enough for the 255 bytes printx shows at most, at three characters each, behind a short name.
constexpr int32_t k_printx_line = 1024;

// The walk goes down into these boxes only; any other box is recorded and its content skipped.
const char *const k_containers[] = {"moov", "trak", "mdia", "minf", "stbl"};

// Tables taken only behind a handler of the wanted kind.
struct track_table {
  const char *type;
  // A pointer to member lets mp4AddBox store a box by looking its type up here. A further table
  // needs just one more row.
  mp4_box *rtp_mp4_file::*field;
};
const track_table k_track_tables[] = {
    {"stco", &rtp_mp4_file::stco}, {"stsz", &rtp_mp4_file::stsz}, {"stsc", &rtp_mp4_file::stsc},
    {"stts", &rtp_mp4_file::stts}, {"stsd", &rtp_mp4_file::stsd}, {"mdhd", &rtp_mp4_file::mdhd},
};

struct handler_name {
  const char type[5];
  int32_t handler;
};
const handler_name k_handlers[] = {{"vide", RTP_MP4_HANDLER_VIDEO}, {"soun", RTP_MP4_HANDLER_AUDIO}};

// Names for the log line of take_audio_config; an object type that is not listed is shown as a
// question mark.
struct aac_mode {
  int32_t object_type;
  const char *name;
};
const aac_mode k_aac_modes[] = {
    {0, "Reserved0"},
    {1, "Main"},
    {2, "AAC-LC"},
    {3, "Scalable Sampling Rate"},
    {4, "AAC-LTP"},
    {5, "High Efficiency (SBR) AAC"},
    {17, "Low Complexity w/ error resilience"},
    {19, "Long Term Prediction w/ error resilience"},
    {23, "Low Delay"},
    {27, "DRM Low Complexity w/ error resilience"},
};

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) {
  // Widened before the shift, because a first byte of 0x80 or more shifted by 24 would overflow an
  // int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
uint64_t be64(const uint8_t *p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

void log_line(const char *format, va_list arguments) {
  if (!upnp_log_to_appender(LOG_HTTP, LOG_LEVEL_INFO)) return;
  char text[4096];
  vsnprintf(text, sizeof text, format, arguments);
  upnp_log_message(LOG_LEVEL_INFO, LOG_HTTP, "[Error] - mp4parser rtp: %s", text);
}

// value x multiplier / divisor (divisor not 0) without overflowing for any
// 64-bit value, as long as the remainder times the multiplier fits.
uint64_t scale(uint64_t value, uint64_t multiplier, uint64_t divisor) {
  // Whole multiples of the divisor are scaled first and the remainder separately. For 90001 x 1000
  // / 600 this is 150 x 1000 + 1 x 1000 / 600 = 150001.
  return value / divisor * multiplier + value % divisor * multiplier / divisor;
}

int32_t smaller(int32_t a, int32_t b) { return a < b ? a : b; }

// Reads the whole box into a new block of *length bytes; null (logged)
// when it is missing, too large or cannot be read.
block_ptr read_box(rtp_mp4_file *mp4, const mp4_box *box, const char *name, int32_t *length) {
  *length = 0;
  if (!box) return nullptr;
  // The walk limits announced sizes, but a box with size 0 runs to the end of the file and can be
  // larger than an int.
  if (box->size > INT32_MAX) {
    mp4trace("%s - box of %lld bytes too large", name, static_cast<long long>(box->size));
    return nullptr;
  }
  const int32_t size = static_cast<int32_t>(box->size);
  block_ptr bytes(static_cast<uint8_t *>(upnp_malloc_impl(static_cast<size_t>(size))));
  if (!bytes) {
    mp4trace("%s - out of memory, requested size=%d", name, static_cast<int>(size));
    return nullptr;
  }
  // Reading starts at the box header, so field positions used on the result count from there and
  // the first field lies at 8.
  if (upnp_file_seek(mp4->file, box->offset, UPNP_SEEK_SET) < 0 ||
      upnp_file_read_fully(mp4->file, bytes.get(), size) != size) {
    mp4trace("%s - can't read %d bytes at %lld", name, static_cast<int>(size), static_cast<long long>(box->offset));
    return nullptr;
  }
  *length = size;
  return bytes;
}

// A table's entry count, checked against the entries its box holds.
bool table_count(const uint8_t *box, int32_t length, int32_t entries_at, int32_t entry_size, const char *name,
                 int32_t *count) {
  *count = 0;
  if (length < entries_at) {
    mp4trace("%s - box of %d bytes too short", name, static_cast<int>(length));
    return false;
  }
  // The count stands in the four bytes before the entries. A box of 28 bytes with entries of 4
  // bytes from 16 on can hold 3, and a higher announced count is refused before anything is
  // allocated for it.
  const uint32_t announced = be32(box + entries_at - 4);
  if (announced > static_cast<uint32_t>((length - entries_at) / entry_size)) {
    mp4trace("%s - %u entries do not fit into %d bytes", name, announced, static_cast<int>(length));
    return false;
  }
  *count = static_cast<int32_t>(announced);
  return true;
}

// Timescale and duration of an mvhd or mdhd box (the same layout).
int32_t load_header_box(rtp_mp4_file *mp4, const mp4_box *box, const char *name) {
  int32_t length = 0;
  block_ptr bytes = read_box(mp4, box, name, &length);
  if (!bytes) return 0;
  const uint8_t *p = bytes.get();
  uint32_t timescale = 0;
  uint64_t duration = 0;
  // Byte 8 is the version. Version 1 has 64-bit times, which moves the timescale from 20 to 28 and
  // makes the duration 8 bytes wide.
  if (length > 8 && p[8] == 1 && length >= 40) {
    timescale = be32(p + 28);
    duration = be64(p + 32);
  } else if (length > 8 && p[8] != 1 && length >= 28) {
    timescale = be32(p + 20);
    duration = be32(p + 24);
  } else {
    mp4trace("%s - box of %d bytes too short", name, static_cast<int>(length));
    return 0;
  }
  // Every send time divides by the timescale.
  if (timescale == 0 || timescale > INT32_MAX || duration > INT64_MAX) {
    mp4trace("%s - timescale %u, duration %llu unusable", name, timescale, static_cast<unsigned long long>(duration));
    return 0;
  }
  // mvhd and mdhd both end up in these two fields, so loading one replaces the values of the
  // other.
  mp4->timescale = static_cast<int32_t>(timescale);
  mp4->duration = static_cast<int64_t>(duration);
  return 1;
}

// Reads an expandable descriptor size (at most four bytes, never past
// length); only its last byte counts, as writers use sizes below 128.
int32_t descriptor_size(const uint8_t *bytes, int32_t length, int32_t *at) {
  int32_t size = 0;
  for (int i = 0; i < 4 && *at < length; ++i) {
    const uint8_t byte = bytes[(*at)++];
    // For the padded size 80 80 80 22 the first three bytes only carry the continuation bit, and
    // the last gives 34.
    size = byte & 0x7F;
    if (!(byte & 0x80)) break;
  }
  return size;
}

void take_video_config(rtp_mp4_file *mp4, const uint8_t *info, int32_t n) {
  // The profile is taken from the full length, before the configuration is shortened for the text
  // form.
  if (n > 4) {
    mp4->profile = info[4];
    mp4info("profile %x", static_cast<unsigned>(mp4->profile));
  }
  n = smaller(n, k_video_config_max);
  // Each call writes two digits and a terminator, which the next byte's digits overwrite.
  for (int32_t i = 0; i < n; ++i) snprintf(mp4->config + 2 * i, 3, "%02x", info[i]);
  // Needed for an empty configuration, where the loop writes nothing.
  mp4->config[2 * n] = '\0';
}

void take_audio_config(rtp_mp4_file *mp4, const uint8_t *info, int32_t n) {
  // The object type, frequency index and channel count fill the first two bytes, so a shorter
  // configuration leaves the fields as they were.
  if (n < 2) return;
  // The 4-bit frequency index crosses the byte border: three bits from the first byte, one from
  // the second. For 12 10 the object type is 2, the index is 2 * 2 + 0 = 4 and the channel count
  // is 2.
  const int32_t frequency = aac_get_br((info[0] & 7) * 2 + (info[1] >> 7));
  mp4->channels = (info[1] >> 3) & 15;
  snprintf(mp4->config, sizeof mp4->config, "%02x%02x", info[0], info[1]);
  mp4info("aac config: mode=%s freq=%d ch=%d", aac_get_mode(info[0] >> 3), static_cast<int>(frequency),
          static_cast<int>(mp4->channels));
}

// Walks the descriptors of an esds box from start, reading only inside
// the length bytes of the stsd box. Every turn moves on by at least the
// tag and size bytes, so the walk ends.
void walk_descriptors(rtp_mp4_file *mp4, const uint8_t *stsd, int32_t length, int32_t start) {
  // Until the first descriptor's size is known, the whole box is the limit.
  int32_t end = length;
  bool first = true;
  int32_t at = start;
  while (at < end) {
    const uint8_t tag = stsd[at++];
    const int32_t size = descriptor_size(stsd, length, &at);
    if (first) {
      // The walk ends where the first descriptor's size, counted from its
      // start, ends.
      end = smaller(length, start + size);
      first = false;
    }
    const int32_t content = at;
    const int32_t available = length - content;
    const uint8_t *bytes = stsd + content;
    switch (tag) {
      case 3:
        printx("ES_Desc3", bytes, smaller(3, available));
        // Only the three fixed bytes are skipped, not the announced size, because the decoder
        // configuration is nested inside this descriptor.
        at = content + 3;
        break;
      case 4:
        printx("Decoder_Config", bytes, smaller(k_decoder_config_length, available));
        // The fixed fields are parsed only when all 13 bytes lie inside the box. The walk then
        // moves on behind them to the nested specific info.
        if (available >= k_decoder_config_length) mp4parse_decoder_config(mp4, bytes);
        at = content + k_decoder_config_length;
        break;
      case 5: {
        // The size comes from the file, so it is cut to what the box still holds before any byte
        // is used.
        const int32_t n = smaller(size, available);
        printx("Decoder_Specific_Info", bytes, n);
        if (mp4->wanted_handler == RTP_MP4_HANDLER_VIDEO)
          take_video_config(mp4, bytes, n);
        else
          take_audio_config(mp4, bytes, n);
        at = content + size;
        break;
      }
      case 6:
        printx("SL_Config", bytes, smaller(size, available));
        at = content + size;
        break;
      default:
        at = content + size;
        break;
    }
  }
}

// Whether the first sample entry has the format and its esds box at the
// place the format puts it, with room for the descriptors behind it.
bool entry_found(const uint8_t *stsd, int32_t length, const char *format, int32_t esds_at, int32_t descriptors_at,
                 const char *caller) {
  // The length is tested before each comparison, so neither reads past the box. Only the first
  // sample entry is looked at, and the esds box must stand directly behind the entry's fixed
  // fields.
  if (length < k_entry_format_at + 4 || memcmp(stsd + k_entry_format_at, format, 4) != 0) {
    mp4trace("%s can't find %s box", caller, format);
    return false;
  }
  if (length < descriptors_at || memcmp(stsd + esds_at, "esds", 4) != 0) {
    mp4trace("%s can't find %s-esds box", caller, format);
    return false;
  }
  return true;
}

int32_t load_stsd(rtp_mp4_file *mp4) {
  int32_t length = 0;
  block_ptr bytes = read_box(mp4, mp4->stsd, "load_stsd", &length);
  if (!bytes) return 0;
  if (length < k_entry_format_at + 4) {
    mp4trace("load_stsd - box of %d bytes too short", static_cast<int>(length));
    return 0;
  }
  // Kept even when the parser below refuses the format.
  mp4->codec = be32(bytes.get() + k_entry_format_at);
  return mp4->wanted_handler == RTP_MP4_HANDLER_VIDEO ? mp4parse_mp4v(mp4, bytes.get(), length)
                                                      : mp4parse_mp4a(mp4, bytes.get(), length);
}

// File offsets of the samples from the chunks; every sample must lie in a
// chunk and inside the file.
bool place_samples(rtp_mp4_file *mp4) {
  // s runs on across the chunks. Samples of 300 and 200 bytes in a chunk at 1000 get the offsets
  // 1000 and 1300, and the next chunk starts again from its own offset.
  int32_t s = 0;
  for (int32_t c = 0; c < mp4->chunk_count && s < mp4->sample_count; ++c) {
    int64_t at = mp4->chunk_offsets[c];
    for (int32_t k = 0; k < mp4->samples_per_chunk[c] && s < mp4->sample_count; ++k, ++s) {
      mp4->samples[s].offset = at;
      at += mp4->samples[s].size;
    }
  }
  if (s < mp4->sample_count) {
    mp4trace("mp4open - sample %d lies in no chunk", static_cast<int>(s));
    return false;
  }
  for (s = 0; s < mp4->sample_count; ++s) {
    // Checked once here for every sample, so an offset outside the file makes the open fail
    // instead of a read in the middle of playing.
    if (mp4->samples[s].offset + mp4->samples[s].size > mp4->file->size) {
      mp4trace("mp4open - sample %d passes the end of the file", static_cast<int>(s));
      return false;
    }
  }
  // A sample's decoding time is the sum of the durations before it, so the first one is at 0.
  int64_t time = 0;
  for (s = 0; s < mp4->sample_count; ++s) {
    mp4->samples[s].decoding_time = time;
    time += mp4->samples[s].duration;
  }
  return true;
}

bool load_track(rtp_mp4_file *mp4) {
  mp4_box *root = mp4->boxes;
  // Each successful mp4GetBox leaves the position at the end of its box, where the next top-level
  // box starts. A result of 0 ends the walk without an error, and the tables found so far decide.
  while (mp4->file->position < root->size) {
    int32_t result = mp4GetBox(mp4, root);
    if (result < 0) return false;
    if (result == 0) break;
  }
  if (!mp4->stsz || !mp4->stco || !mp4->stsc || !mp4->stts || !mp4->mvhd || !mp4->stsd) {
    mp4trace("mp4open - no %s track", mp4->wanted_handler == RTP_MP4_HANDLER_VIDEO ? "video" : "audio");
    return false;
  }
  // load_stsz must come first: it allocates the sample array and sets the count that load_stts
  // fills up to.
  if (!load_stsz(mp4) || !load_stco(mp4) || !load_stsc(mp4) || !load_stts(mp4) || !load_mvhd(mp4)) return false;
  // A fragmented file keeps its samples outside these tables.
  if (mp4->sample_count == 0) {
    mp4trace("mp4open - the track has no samples in its tables");
    return false;
  }
  if (!load_stsd(mp4)) return false;
  // Audio send times divide by the sample rate.
  if (mp4->wanted_handler == RTP_MP4_HANDLER_AUDIO && mp4->sample_rate == 0) {
    mp4trace("mp4open - audio track without a sample rate");
    return false;
  }
  // Offsets need the samples per chunk, which in turn need the chunk and run tables loaded above.
  if (!fillChunkNs(mp4) || !place_samples(mp4)) return false;
  // The buffer is made for the largest sample, so one allocation serves the whole track and
  // mp4read never has to grow it.
  int32_t largest = 0;
  for (int32_t s = 0; s < mp4->sample_count; ++s)
    if (mp4->samples[s].size > largest) largest = mp4->samples[s].size;
  mp4->buffer_size = largest;
  // At least one byte is requested, so that a null result always means a failure even when every
  // sample is empty.
  mp4->sample_buffer = static_cast<uint8_t *>(upnp_malloc_impl(static_cast<size_t>(largest > 0 ? largest : 1)));
  if (!mp4->sample_buffer) {
    mp4trace("mp4open - out of memory, requested size=%d", static_cast<int>(largest));
    return false;
  }
  mp4->au_counter = 0;
  return true;
}

}  // namespace

// ---- Helpers ----

void mp4trace(const char *format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  log_line(format, arguments);
  va_end(arguments);
}

void mp4info(const char *format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  log_line(format, arguments);
  va_end(arguments);
}

const char *aac_get_mode(int32_t object_type) noexcept {
  const int32_t type = object_type & 31;
  for (const aac_mode &mode : k_aac_modes)
    if (mode.object_type == type) return mode.name;
  return "?";
}

void printx(const char *name, const uint8_t *bytes, int32_t count) noexcept {
  if (!upnp_log_to_appender(LOG_HTTP, LOG_LEVEL_INFO)) return;
  char line[k_printx_line];
  int used = snprintf(line, sizeof line, "%s: ", name);
  // At most 255 bytes are shown: a count of 300 prints the first 44.
  count = static_cast<int32_t>(static_cast<uint32_t>(count) % 256);
  for (int32_t i = 0; i < count && used >= 0 && used + 3 < static_cast<int>(sizeof line); ++i)
    used += snprintf(line + used, sizeof line - static_cast<size_t>(used), "%02x ", bytes[i]);
  mp4info("%s", line);
}

// ---- Box walk ----

int32_t mp4GetBox(rtp_mp4_file *mp4, mp4_box *parent) noexcept {
  upnp_file *file = mp4->file;
  // The file must stand at the start of a box inside parent. The result is 1 after a box, 0 when
  // this level has nothing more to read, and -1 on an error that ends the whole walk.
  const int64_t offset = file->position;
  const int64_t parent_end = parent->offset + parent->size;
  // Too few bytes for another header end the level normally, so trailing padding in a parent is
  // accepted.
  if (parent_end - offset < k_box_header) return 0;
  uint8_t header[k_box_header];
  if (upnp_file_read_fully(file, header, k_box_header) != k_box_header) {
    mp4trace("mp4GetUi32 - upnp_file_read failed");
    return -1;
  }
  const uint32_t announced = be32(header);
  if (announced == 1) {
    mp4trace("mp4GetBox - 64-bit size of the box at %lld not read", static_cast<long long>(offset));
    return 0;
  }
  // A size of 0 means that the box reaches to the end of the file. Inside a parent that ends
  // earlier, the test below refuses it.
  const int64_t size = announced == 0 ? file->size - offset : static_cast<int64_t>(announced);
  // At least a header and at most the rest of the parent: the lower bound makes each step move
  // forward, the upper one keeps children inside their parent.
  if (announced > INT32_MAX || size < k_box_header || size > parent_end - offset) {
    mp4trace("mp4GetBox - box size %u at %lld does not fit", announced, static_cast<long long>(offset));
    return -1;
  }
  // Limits the memory that a file made of many tiny boxes can take up.
  if (mp4->box_count >= RTP_MP4_MAX_BOXES) {
    mp4trace("mp4GetBox - more than %d boxes", static_cast<int>(RTP_MP4_MAX_BOXES));
    return -1;
  }
  auto *box = static_cast<mp4_box *>(upnp_calloc_impl(1, sizeof(mp4_box)));
  if (!box) {
    mp4trace("mp4GetBox - out of memory");
    return -1;
  }
  box->offset = offset;
  box->size = size;
  memcpy(box->type, header + 4, 4);
  // Linked before anything else can fail, so from here on mp4close frees the box on every error
  // path.
  mp4AddBox(mp4, parent, box);

  bool container = false;
  for (const char *type : k_containers) container = container || memcmp(box->type, type, 4) == 0;
  if (container) {
    // Each level is one recursive call, so the depth limit also bounds the use of the stack.
    if (mp4->depth >= RTP_MP4_MAX_DEPTH) {
      mp4trace("mp4GetBox - boxes nested deeper than %d", static_cast<int>(RTP_MP4_MAX_DEPTH));
      return -1;
    }
    mp4->depth += 1;
    // Back to just behind the header, as mp4AddBox may have moved the position while reading a
    // handler type.
    int32_t result = upnp_file_seek(file, offset + k_box_header, UPNP_SEEK_SET) < 0 ? -1 : 1;
    // Each child moves the position on by at least its header.
    while (result > 0 && file->position < offset + size) result = mp4GetBox(mp4, box);
    mp4->depth -= 1;
    if (result < 0) return -1;
  }
  // Placed at the end of the box whatever was read inside it, which is what the caller's loop
  // relies on.
  return upnp_file_seek(file, offset + size, UPNP_SEEK_SET) < 0 ? -1 : 1;
}

void mp4AddBox(rtp_mp4_file *mp4, mp4_box *parent, mp4_box *box) noexcept {
  mp4_box *last = mp4->last_box;
  // The list is flat and in file order, whatever the nesting. It hangs on the root box, so
  // mp4close reaches all boxes with one pass.
  if (!last) {
    last = parent;
    while (last->next) last = last->next;
  }
  last->next = box;
  mp4->last_box = box;
  mp4->box_count += 1;
  if (memcmp(box->type, "hdlr", 4) == 0) {
    mp4GetHandlerType(mp4, box);
    return;
  }
  // The movie header belongs to no track, so it is taken whatever handler was seen last.
  if (memcmp(box->type, "mvhd", 4) == 0) {
    mp4->mvhd = box;
    return;
  }
  // A table counts for the handler read last, so those of the other tracks are recorded in the
  // list but not used. If the wanted kind occurs twice, the later table replaces the earlier one.
  if (mp4->current_handler != mp4->wanted_handler) return;
  for (const track_table &table : k_track_tables)
    if (memcmp(box->type, table.type, 4) == 0) mp4->*table.field = box;
}

void mp4GetHandlerType(rtp_mp4_file *mp4, const mp4_box *hdlr) noexcept {
  // Set before the read, so that a handler that cannot be read does not leave the previous track's
  // kind in force.
  mp4->current_handler = RTP_MP4_HANDLER_OTHER;
  char type[4];
  // The handler type takes bytes 16 to 19, behind the header, the version and one more 4-byte
  // field.
  if (hdlr->size < 20 || upnp_file_seek(mp4->file, hdlr->offset + 16, UPNP_SEEK_SET) < 0 ||
      upnp_file_read_fully(mp4->file, type, 4) != 4) {
    mp4trace("mp4GetType - can't read from file (%d)", errno);
    return;
  }
  for (const handler_name &name : k_handlers)
    if (memcmp(type, name.type, 4) == 0) mp4->current_handler = name.handler;
}

// ---- Tables ----

int32_t load_stsz(rtp_mp4_file *mp4) noexcept {
  int32_t length = 0;
  block_ptr bytes = read_box(mp4, mp4->stsz, "load_stsz", &length);
  if (!bytes) return 0;
  const uint8_t *p = bytes.get();
  if (length < 20) {
    mp4trace("load_stsz - box of %d bytes too short", static_cast<int>(length));
    return 0;
  }
  const uint32_t fixed = be32(p + 12);
  int32_t count = 0;
  // A common size of 0 means that a size per sample follows. Otherwise there is no table, and the
  // count has to be checked against the file instead of the box.
  if (fixed == 0) {
    if (!table_count(p, length, 20, 4, "load_stsz", &count)) return 0;
  } else {
    // Samples of a fixed size must all fit into the file.
    const uint32_t announced = be32(p + 16);
    if (fixed > INT32_MAX || announced > INT32_MAX ||
        static_cast<int64_t>(announced) > mp4->file->size / static_cast<int64_t>(fixed)) {
      mp4trace("load_stsz - %u samples of %u bytes do not fit the file", announced, fixed);
      return 0;
    }
    count = static_cast<int32_t>(announced);
  }
  // Zeroed, so samples that the time table does not reach keep a duration of 0.
  mp4->samples = static_cast<mp4_sample *>(upnp_calloc_impl(count > 0 ? static_cast<size_t>(count) : 1, sizeof(mp4_sample)));
  if (!mp4->samples) {
    mp4trace("load_stsz - out of memory2, requested size=%d", static_cast<int>(count));
    return 0;
  }
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t size = fixed != 0 ? fixed : be32(p + 20 + 4 * i);
    if (size > INT32_MAX) {
      mp4trace("load_stsz - sample %d of %u bytes", static_cast<int>(i), size);
      return 0;
    }
    mp4->samples[i].size = static_cast<int32_t>(size);
  }
  // Set only after all sizes were accepted; an array left by a failed load is still freed by
  // mp4close.
  mp4->sample_count = count;
  return 1;
}

int32_t load_stco(rtp_mp4_file *mp4) noexcept {
  int32_t length = 0;
  block_ptr bytes = read_box(mp4, mp4->stco, "load_stco", &length);
  int32_t count = 0;
  if (!bytes || !table_count(bytes.get(), length, 16, 4, "load_stco", &count)) return 0;
  mp4->chunk_offsets =
      static_cast<uint32_t *>(upnp_calloc_impl(count > 0 ? static_cast<size_t>(count) : 1, sizeof(uint32_t)));
  if (!mp4->chunk_offsets) {
    mp4trace("load_stco - out of memory, requested size=%d", static_cast<int>(count));
    return 0;
  }
  // Offsets are counted from the start of the file, not from a box.
  for (int32_t i = 0; i < count; ++i) mp4->chunk_offsets[i] = be32(bytes.get() + 16 + 4 * i);
  mp4->chunk_count = count;
  return 1;
}

int32_t load_stsc(rtp_mp4_file *mp4) noexcept {
  int32_t length = 0;
  block_ptr bytes = read_box(mp4, mp4->stsc, "load_stsc", &length);
  int32_t count = 0;
  if (!bytes || !table_count(bytes.get(), length, 16, 12, "load_stsc", &count)) return 0;
  // Three ints per run: the first chunk, the samples per chunk and the sample description index.
  mp4->runs = static_cast<int32_t *>(upnp_calloc_impl(count > 0 ? static_cast<size_t>(count) * 3 : 1, sizeof(int32_t)));
  if (!mp4->runs) {
    mp4trace("load_stsc - out of memory2, requested size=%d", static_cast<int>(count));
    return 0;
  }
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t *entry = bytes.get() + 16 + 12 * i;
    // Chunks count from 1 in the file; a value beyond the int range is
    // past every chunk.
    const uint32_t first = be32(entry);
    // Turned into an index from 0, so a run starting at chunk 4 is stored as 3.
    mp4->runs[3 * i] = first > INT32_MAX ? INT32_MAX : static_cast<int32_t>(first) - 1;
    const uint32_t per_chunk = be32(entry + 4);
    mp4->runs[3 * i + 1] = per_chunk > INT32_MAX ? INT32_MAX : static_cast<int32_t>(per_chunk);
    mp4->runs[3 * i + 2] = static_cast<int32_t>(be32(entry + 8));
  }
  mp4->run_count = count;
  return 1;
}

int32_t load_stts(rtp_mp4_file *mp4) noexcept {
  int32_t length = 0;
  block_ptr bytes = read_box(mp4, mp4->stts, "load_stts", &length);
  int32_t count = 0;
  if (!bytes || !table_count(bytes.get(), length, 16, 8, "load_stts", &count)) return 0;
  int32_t s = 0;
  // Expands the runs: the entries (3, 512) and (2, 1024) give three samples of 512 and two of
  // 1024. Stopping at sample_count keeps a huge run count from writing past the array or looping
  // for long.
  for (int32_t i = 0; i < count && s < mp4->sample_count; ++i) {
    const uint8_t *entry = bytes.get() + 16 + 8 * i;
    const uint32_t samples = be32(entry);
    const uint32_t duration = be32(entry + 4);
    for (uint32_t k = 0; k < samples && s < mp4->sample_count; ++k) mp4->samples[s++].duration = duration;
  }
  // A single run means one duration for all samples, and mp4readsample then computes video times
  // from the frame number.
  mp4->variable_durations = count != 1;
  return 1;
}

int32_t load_mvhd(rtp_mp4_file *mp4) noexcept { return load_header_box(mp4, mp4->mvhd, "load_mvhd"); }

int32_t load_mdhd(rtp_mp4_file *mp4) noexcept { return load_header_box(mp4, mp4->mdhd, "load_mdhd"); }

int32_t fillChunkNs(rtp_mp4_file *mp4) noexcept {
  const int32_t chunks = mp4->chunk_count;
  mp4->samples_per_chunk =
      static_cast<int32_t *>(upnp_calloc_impl(chunks > 0 ? static_cast<size_t>(chunks) : 1, sizeof(int32_t)));
  if (!mp4->samples_per_chunk) {
    mp4trace("fillChunkNs - out of memory, requested size=%d", static_cast<int>(chunks));
    return 0;
  }
  const int32_t *runs = mp4->runs;
  if (mp4->run_count == 1) {
    // A single run covers all chunks, whatever first chunk it names.
    for (int32_t c = 0; c < chunks; ++c) mp4->samples_per_chunk[c] = runs[1];
  } else if (mp4->run_count > 1) {
    int32_t run = 0;
    // A run holds until the next one begins. Runs at 0 with 3 samples and at 3 with 2, over five
    // chunks, give 3, 3, 3, 2, 2. Chunks before the first run keep the 0 of the allocation.
    for (int32_t c = runs[0] > 0 ? runs[0] : 0; c < chunks; ++c) {
      while (run + 1 < mp4->run_count && c >= runs[3 * (run + 1)]) ++run;
      mp4->samples_per_chunk[c] = runs[3 * run + 1];
    }
  }
  // A different total is only logged. Too few places are caught by place_samples, and places
  // beyond the last sample are not used.
  int64_t total = 0;
  for (int32_t c = 0; c < chunks; ++c) total += mp4->samples_per_chunk[c];
  if (total != mp4->sample_count)
    mp4trace("fillChunkNs: Corrupted file ? t = %lld ns = %d\n", static_cast<long long>(total),
             static_cast<int>(mp4->sample_count));
  return 1;
}

// ---- Sample entries ----

int32_t mp4parse_mp4v(rtp_mp4_file *mp4, const uint8_t *stsd, int32_t length) noexcept {
  // Checks that the box reaches to the descriptors, which covers the width and height read below.
  if (!entry_found(stsd, length, "mp4v", k_video_esds_at, k_video_descriptors_at, "mp4parse_mp4v")) return 0;
  mp4->width = be16(stsd + k_video_width_at);
  mp4->height = be16(stsd + k_video_height_at);
  mp4info("resolution %d x %d", static_cast<int>(mp4->width), static_cast<int>(mp4->height));
  walk_descriptors(mp4, stsd, length, k_video_descriptors_at);
  return 1;
}

int32_t mp4parse_mp4a(rtp_mp4_file *mp4, const uint8_t *stsd, int32_t length) noexcept {
  if (!entry_found(stsd, length, "mp4a", k_audio_esds_at, k_audio_descriptors_at, "mp4parse_mp4a")) return 0;
  mp4->sample_size = be16(stsd + k_audio_sample_size_at);
  // The rate is a 16.16 fixed-point number, and only its whole part is read.
  mp4->sample_rate = be16(stsd + k_audio_rate_at);
  mp4info("freq %d", static_cast<int>(mp4->sample_rate));
  walk_descriptors(mp4, stsd, length, k_audio_descriptors_at);
  return 1;
}

void mp4parse_decoder_config(rtp_mp4_file *mp4, const uint8_t *config) noexcept {
  const uint32_t max_bit_rate = be32(config + 5);
  mp4info("objectTypeIndication %x", static_cast<unsigned>(config[0]));
  // The byte holds the stream type in its upper six bits and the upstream flag in the bit below
  // them.
  mp4info("streamType %x", static_cast<unsigned>(config[1] >> 2));
  mp4info("upstream   %x", static_cast<unsigned>((config[1] >> 1) & 1));
  mp4info("bufferSizeDB %d", static_cast<int>(config[2] << 16 | config[3] << 8 | config[4]));
  mp4info("maxBitrate   %u", max_bit_rate);
  mp4info("avgBitrate   %u", be32(config + 9));
  // Kept in kbit/s, the unit of the b=AS lines that mp4getsdp writes.
  mp4->max_bit_rate = static_cast<int32_t>(max_bit_rate / 1000);
}

// ---- Reading ----

int32_t mp4readsample(rtp_mp4_file *mp4, uint8_t *buffer, int32_t capacity, uint32_t *send_time,
                      uint32_t *timestamp) noexcept {
  while (mp4->next_sample < mp4->sample_count && mp4->samples[mp4->next_sample].size == 0) ++mp4->next_sample;
  // Empty samples were passed over above because a length of 0 is the sign for the end of the
  // track.
  if (mp4->next_sample >= mp4->sample_count) return 0;
  const int32_t index = mp4->next_sample;
  const mp4_sample &sample = mp4->samples[index];
  uint64_t ms = 0;
  if (mp4->wanted_handler == RTP_MP4_HANDLER_VIDEO) {
    // The movie header's clock; with constant durations every frame lasts
    // the movie's length over the frame count, in whole milliseconds.
    const uint64_t timescale = static_cast<uint64_t>(mp4->timescale);
    // With constant durations, a movie of 6000 units at timescale 600 and 250 frames gives 10000 /
    // 250 = 40 ms per frame: frame 3 is due at 120 ms and has timestamp 120 * 90 = 10800.
    if (mp4->variable_durations)
      ms = scale(static_cast<uint64_t>(sample.decoding_time), 1000, timescale);
    else
      ms = static_cast<uint64_t>(index) *
           (scale(static_cast<uint64_t>(mp4->duration), 1000, timescale) / static_cast<uint64_t>(mp4->sample_count));
    *send_time = static_cast<uint32_t>(ms);
    *timestamp = static_cast<uint32_t>(ms * 90);
  } else {
    // Audio timestamps run at the sample rate, so the decoding time is used as it is. At 44100 Hz
    // a decoding time of 10240 is due after 232 ms.
    ms = scale(static_cast<uint64_t>(sample.decoding_time), 1000, static_cast<uint64_t>(mp4->sample_rate));
    *send_time = static_cast<uint32_t>(ms);
    *timestamp = static_cast<uint32_t>(sample.decoding_time);
  }
  if (sample.size > capacity || upnp_file_seek(mp4->file, sample.offset, UPNP_SEEK_SET) < 0 ||
      upnp_file_read_fully(mp4->file, buffer, sample.size) != sample.size)
    return -1;
  // Moved on only after a complete read, so a failed call leaves the track at the same sample.
  mp4->next_sample = index + 1;
  return sample.size;
}

void *mp4open(const char *path, int32_t track) noexcept {
  mp4info("mp4open %s/%d\n", path ? path : "", static_cast<int>(track));
  // Zeroed, so mp4close can tell what exists after a failure at any later step, and equal position
  // and current_length make the first mp4read load a sample.
  auto *mp4 = static_cast<rtp_mp4_file *>(upnp_calloc_impl(1, sizeof(rtp_mp4_file)));
  if (!mp4) return nullptr;
  mp4->boxes = static_cast<mp4_box *>(upnp_calloc_impl(1, sizeof(mp4_box)));
  // Track 1 selects the video; every other number selects the audio.
  mp4->wanted_handler = track == 1 ? RTP_MP4_HANDLER_VIDEO : RTP_MP4_HANDLER_AUDIO;
  mp4->file = mp4->boxes && path ? upnp_file_open_read(path) : nullptr;
  if (!mp4->file) {
    mp4trace("mp4open: can't open file %s\n", path ? path : "");
    mp4close(mp4);
    return nullptr;
  }
  // The root spans the file, so that every top-level box must end in it.
  mp4->boxes->size = mp4->file->size;
  if (!load_track(mp4)) {
    mp4close(mp4);
    return nullptr;
  }
  return mp4;
}

int32_t mp4read(void *handle, uint8_t *destination, int32_t capacity, uint32_t *send_time, uint32_t *timestamp,
                int32_t *marker) noexcept {
  auto *mp4 = static_cast<rtp_mp4_file *>(handle);
  // Nothing is left of the current sample, so the next one is loaded. While pieces remain, the
  // saved send time and timestamp are repeated for all of them.
  if (mp4->position >= mp4->current_length) {
    const int32_t n = mp4readsample(mp4, mp4->sample_buffer, mp4->buffer_size, &mp4->send_time, &mp4->timestamp);
    if (n <= 0) return n;
    mp4->current_length = n;
    mp4->position = 0;
  }
  *marker = 1;
  *send_time = mp4->send_time;
  *timestamp = mp4->timestamp;
  const bool audio = mp4->wanted_handler == RTP_MP4_HANDLER_AUDIO;
  // AAC payloads begin with the length field and one AU header, which come out of the packet's
  // capacity; video samples are sent bare.
  const int32_t header = audio ? RTP_MP4_AU_HEADER_LENGTH : 0;
  int32_t room = capacity - header;
  // The AU-size field holds 13 bits: a larger AAC frame cannot be sent.
  if (room <= 0 || (audio && mp4->current_length > RTP_MP4_MAX_AU_SIZE)) return -1;
  // A video sample of 3000 bytes with a capacity of 1400 leaves in three packets of 1400, 1400 and
  // 200 bytes, and only the last has the marker set.
  const int32_t rest = mp4->current_length - mp4->position;
  int32_t n = rest;
  if (rest > room) {
    n = room;
    *marker = 0;  // the sample goes on in the next packet
  }
  if (audio) {
    // Every fragment names the size of the whole access unit, so that the
    // receiver can join the fragments again.
    const uint32_t au = static_cast<uint32_t>(mp4->current_length) * 8 + static_cast<uint32_t>(mp4->au_counter % 8);
    // The first two bytes say that 16 bits of AU header follow: 13 bits of size and 3 of index.
    // For a frame of 300 bytes and counter 5 the value is 300 * 8 + 5 = 2405, sent as 09 65.
    destination[0] = 0x00;
    destination[1] = 0x10;
    destination[2] = static_cast<uint8_t>(au >> 8);
    destination[3] = static_cast<uint8_t>(au);
    mp4->au_counter += 1;
  }
  memcpy(destination + header, mp4->sample_buffer + mp4->position, static_cast<size_t>(n));
  mp4->position += n;
  // The header counts as payload here, since the caller adds only the RTP header to this length.
  return n + header;
}

void mp4close(void *handle) noexcept {
  auto *mp4 = static_cast<rtp_mp4_file *>(handle);
  if (!mp4) return;
  // Also called on a handle that mp4open could not finish, where the parts not reached are still
  // null.
  upnp_file_close(mp4->file);
  upnp_mem_deleter release;
  release(mp4->sample_buffer);
  release(mp4->samples);
  release(mp4->runs);
  release(mp4->samples_per_chunk);
  release(mp4->chunk_offsets);
  for (mp4_box *box = mp4->boxes; box;) {
    // Read before the box is freed, as the link is part of the box.
    mp4_box *next = box->next;
    upnp_free_impl(box);
    box = next;
  }
  upnp_free_impl(mp4);
}

int32_t mp4getsdp(const char *path, char *buffer, int32_t size, int32_t *payload_type, int32_t *payload_size) noexcept {
  if (!buffer || size <= 0) return 0;
  // Both tracks must open, so a file with only sound or only pictures is reported as not
  // streamable. mp4close ignores the null handle of the one that failed.
  auto *audio = static_cast<rtp_mp4_file *>(mp4open(path, 0));
  auto *video = static_cast<rtp_mp4_file *>(mp4open(path, 1));
  if (!audio || !video) {
    mp4close(audio);
    mp4close(video);
    return 0;
  }
  // The playing time comes from the movie header and is written as seconds with three decimals:
  // 61005 ms become 61.005.
  const uint64_t ms = scale(static_cast<uint64_t>(video->duration), 1000, static_cast<uint64_t>(video->timescale));
  char range[32];
  snprintf(range, sizeof range, "%llu.%03u", static_cast<unsigned long long>(ms / 1000),
           static_cast<unsigned>(ms % 1000));
  const int written = snprintf(
      buffer, static_cast<size_t>(size),
      "b=AS:%d\r\n"
      "a=control:*\r\n"
      "a=isma-compliance:1,1.0,1\r\n"
      "a=range:npt=0-%s\r\n"
      "m=video 0 RTP/AVP 96\r\n"
      "b=AS:%d\r\n"
      "a=rtpmap:96 MP4V-ES/90000\r\n"
      "a=control:trackID=1\r\n"
      "a=cliprect:0,0,%d,%d\r\n"
      "a=framesize:96 %d-%d\r\n"
      "a=fmtp:96 profile-level-id=%d;config=%s\r\n"
      "a=mpeg4-esid:201\r\n"
      "m=audio 0 RTP/AVP 97\r\n"
      "b=AS:%d\r\n"
      "a=rtpmap:97 mpeg4-generic/%d/%d\r\n"
      "a=control:trackID=2\r\n"
      "a=fmtp:97 profile-level-id=%d;mode=%s;sizelength=13;indexlength=3;indexdeltalength=3;config=%s\r\n"
      "a=mpeg4-esid:101\r\n",
      static_cast<int>(audio->max_bit_rate + video->max_bit_rate), range, static_cast<int>(video->max_bit_rate),
      static_cast<int>(video->height), static_cast<int>(video->width), static_cast<int>(video->width),
      static_cast<int>(video->height), static_cast<int>(video->profile), video->config,
      static_cast<int>(audio->max_bit_rate), static_cast<int>(audio->sample_rate), static_cast<int>(audio->channels),
      15, "AAC-hbr", audio->config);
  *payload_type = 96;
  // The larger of both tracks' biggest samples, up to the limit, so that samples below it travel
  // in one packet.
  const int32_t largest = audio->buffer_size > video->buffer_size ? audio->buffer_size : video->buffer_size;
  *payload_size = smaller(largest, RTP_MP4_MAX_PAYLOAD);
  mp4info("%s\n", buffer);
  mp4info("mp4a bufsize %d\n", static_cast<int>(audio->buffer_size));
  mp4info("mp4v bufsize %d\n", static_cast<int>(video->buffer_size));
  mp4close(audio);
  mp4close(video);
  // snprintf returns the length the full text would need, so a buffer that is too small is
  // recognised here and reported as a failure instead of passing on a cut description.
  return written > 0 && written < size ? 1 : 0;
}

void mp4rewind(void *handle, int32_t packets) noexcept {
  auto *mp4 = static_cast<rtp_mp4_file *>(handle);
  if (!mp4 || packets <= 0) return;
  // Drops what is left of the loaded sample, so that the next mp4read loads a new one.
  mp4->position = mp4->current_length;
  // next_sample already points past the loaded sample, so going back by 1 repeats that one. With
  // next_sample 12 and 5 packets, reading resumes at sample 7; a larger step stops at the first
  // sample.
  mp4->next_sample = mp4->next_sample > packets ? mp4->next_sample - packets : 0;
}
