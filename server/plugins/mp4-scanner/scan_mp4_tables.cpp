// Sample tables, codec detection, movie fragments and the AAC refinement of
// the MP4 parser.

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include "aac_scanner_lib_impl.h"
#include "scan_mp4.h"
#include "scan_mp4_int.h"
#include "upnp_fileio_buffered.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// Offsets inside the "stsd" body (behind its version, flags and entry
// count the first sample entry begins at 8).
constexpr uint32_t k_entry_at = 8;
constexpr uint32_t k_entry_type_at = 12;
constexpr uint32_t k_audio_channels_at = 32;
constexpr uint32_t k_audio_rate_at = 40;
constexpr uint32_t k_video_width_at = 40;
constexpr uint32_t k_video_height_at = 42;
constexpr uint32_t k_audio_child_type_at = 48;  // "esds" of an "mp4a" entry
constexpr uint32_t k_audio_descriptors_at = 56;
constexpr uint32_t k_video_child_type_at = 98;  // "esds" of an "mp4v" entry

// H.264 profile and level (the avcC bytes) to the video level code.
struct avc_level_row {
  uint8_t profile;
  uint8_t level;
  int32_t code;
};

const avc_level_row k_avc_levels[] = {
    {66, 12, -21},  {66, 13, -22},  {66, 20, -23},  {66, 30, -24},  {66, 31, -25},  {66, 32, -26},
    {77, 10, -30},  {77, 40, -30},  {77, 11, -31},  {77, 41, -31},  {77, 12, -32},  {77, 13, -33},
    {77, 20, -34},  {77, 21, -35},  {77, 22, -36},  {77, 30, -37},  {77, 31, -38},  {77, 32, -39},
    {100, 10, -50}, {100, 40, -50}, {100, 11, -51}, {100, 41, -51}, {100, 12, -52}, {100, 13, -53},
    {100, 20, -54}, {100, 21, -55}, {100, 22, -56}, {100, 30, -57}, {100, 31, -58}, {100, 32, -59},
};

// H.263 profile and level (the d263 bytes) to the video level code; any
// other pair, or no "d263", gives k_h263_other.
struct h263_level_row {
  uint8_t profile;
  uint8_t level;
  int32_t code;
};

const h263_level_row k_h263_levels[] = {{0, 10, -10}, {3, 10, -11}};
constexpr int32_t k_h263_other = -12;

const int32_t k_aac_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

bool handler_is(const mp4_parse_state *state, const char *type) { return memcmp(state->handler, type, 4) == 0; }

// First offset of pattern in body[from, to), or -1. The pattern must end
// before `to`.
int64_t find_bytes(const uint8_t *body, uint32_t from, uint32_t to, const char *pattern, uint32_t n) {
  for (uint32_t i = from; i + n <= to && i + n > i; ++i)
    if (memcmp(body + i, pattern, n) == 0) return i;
  return -1;
}

bool brands_contain(const mp4_parse_state *state, const char *brand) {
  if (!state->compatible_brands) return false;
  return find_bytes(reinterpret_cast<const uint8_t *>(state->compatible_brands), 0, state->compatible_brands_size,
                    brand, 4) >= 0;
}

int32_t h263_code(const uint8_t *body, uint32_t from, uint32_t to) {
  int64_t at = find_bytes(body, from, to, "d263", 4);
  if (at < 0 || static_cast<uint64_t>(at) + 10 >= to) return k_h263_other;
  uint8_t level = body[at + 9];
  uint8_t profile = body[at + 10];
  for (const h263_level_row &row : k_h263_levels)
    if (row.profile == profile && row.level == level) return row.code;
  return k_h263_other;
}

// The profile_and_level_indication byte behind the visual object sequence
// start code of an "mp4v" entry's "esds"; 0 when absent.
int32_t mpeg4_visual_level(const uint8_t *body, uint32_t from, uint32_t to) {
  static const char start_code[] = {0, 0, 1, static_cast<char>(0xB0)};
  int64_t at = find_bytes(body, from, to, start_code, 4);
  if (at < 0 || static_cast<uint64_t>(at) + 4 >= to) return 0;
  return body[at + 4];
}

void avc_level(const uint8_t *body, uint32_t from, uint32_t to, int32_t *code) {
  int64_t at = find_bytes(body, from, to, "avcC", 4);
  if (at < 0 || static_cast<uint64_t>(at) + 7 >= to) return;
  uint8_t profile = body[at + 5];
  uint8_t level = body[at + 7];
  for (const avc_level_row &row : k_avc_levels) {
    if (row.profile == profile && row.level == level) {
      *code = row.code;
      return;
    }
  }
}

// Bytes of an expandable descriptor length: the value is taken from the
// last byte only, as the writers of these files emit lengths below 128.
// Returns the offset behind the length, or `limit` when it runs out.
uint32_t descriptor_length(const uint8_t *body, uint32_t at, uint32_t limit, uint32_t *length) {
  *length = 0;
  while (at < limit) {
    uint8_t byte = body[at++];
    *length = byte & 0x7F;
    if (!(byte & 0x80)) return at;
  }
  return limit;
}

}  // namespace

int32_t aac_get_br(int32_t index) noexcept {
  uint32_t i = static_cast<uint32_t>(index) & 15u;
  return i < std::size(k_aac_rates) ? k_aac_rates[i] : 0;
}

int32_t get_AAC_profile(const uint8_t *body, uint32_t length, int32_t *channels, int32_t *sampling_rate,
                        mp4_parse_state *state) noexcept {
  if (!body || length < k_audio_descriptors_at + 2 || memcmp(body + k_audio_child_type_at, "esds", 4) != 0)
    return MP4_AUDIO_AAC_LC;
  uint32_t first_length = 0;
  descriptor_length(body, k_audio_descriptors_at + 1, length, &first_length);
  // The first descriptor's length, counted from its tag, bounds where
  // descriptors may begin; their contents never pass the sample entry.
  uint32_t walk_end = k_audio_descriptors_at + first_length;
  if (walk_end > length) walk_end = length;
  // 64-bit so that skipping a descriptor cannot wrap around.
  uint64_t at = k_audio_descriptors_at;
  while (at < walk_end) {
    uint8_t tag = body[at];
    uint32_t size = 0;
    uint32_t content = descriptor_length(body, static_cast<uint32_t>(at) + 1, length, &size);
    switch (tag) {
      case 3:  // ES descriptor: id and flags, then its children
        at = content + 3ull;
        break;
      case 4:  // decoder configuration: fixed fields, then its children
        at = content + 13ull;
        break;
      case 5: {  // decoder-specific information: the AudioSpecificConfig
        uint32_t n = size < MP4_AAC_CONFIG_MAX ? size : MP4_AAC_CONFIG_MAX;
        if (n > length - content) n = length - content;
        memcpy(state->aac_config, body + content, n);
        state->aac_config_length = static_cast<int32_t>(n);
        if (n < 2) return MP4_AUDIO_AAC_LC;
        uint8_t b0 = body[content];
        uint8_t b1 = body[content + 1];
        *sampling_rate = aac_get_br(((b0 * 2) & 15) | (b1 >> 7));
        *channels = (b1 >> 3) & 15;
        switch (b0 >> 3) {
          case 4: return MP4_AUDIO_AAC_LTP;
          case 5: return MP4_AUDIO_AAC_SBR;
          default: return MP4_AUDIO_AAC_LC;
        }
      }
      default:
        at = static_cast<uint64_t>(content) + size;
        break;
    }
  }
  return MP4_AUDIO_AAC_LC;
}

void mp4_parse_stsd(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  int64_t at = state->position;
  if (!mp4__read_body(file, header, end, state)) return;
  state->stsd_at = at;
  bool sound = handler_is(state, "soun");
  bool video = handler_is(state, "vide");
  if (!sound && !video) return;
  const uint8_t *body = state->payload;
  uint32_t size = state->payload_size;
  if (size < k_entry_type_at + 4) return;
  // Only the first sample entry is read; searches stay inside it.
  uint32_t entry_size = mp4__be32(body + k_entry_at);
  uint32_t entry_end = size;
  if (entry_size >= 16 && entry_size <= size - k_entry_at) entry_end = k_entry_at + entry_size;
  const uint8_t *type = body + k_entry_type_at;
  mp4_media_info *info = state->info;

  if (sound) {
    if (entry_end >= k_audio_channels_at + 2) info->channels = mp4__be16(body + k_audio_channels_at);
    if (entry_end >= k_audio_rate_at + 2) info->sampling_rate = mp4__be16(body + k_audio_rate_at);
    if (memcmp(type, "mp4a", 4) == 0) {
      info->audio_codec = get_AAC_profile(body, entry_end, &info->channels, &info->sampling_rate, state);
    } else if (memcmp(type, "samr", 4) == 0) {
      info->sampling_rate = 8000;
      info->audio_codec = MP4_AUDIO_AMR;
    } else if (memcmp(type, "sawp", 4) == 0) {
      info->audio_codec = MP4_AUDIO_AMR_WBPLUS;
    } else {
      info->audio_codec = MP4_AUDIO_UNKNOWN;
      if (memcmp(type, "drms", 4) == 0) info->is_protected = 1;
    }
    return;
  }

  if (entry_end >= k_video_height_at + 2) {
    info->width = mp4__be16(body + k_video_width_at);
    info->height = mp4__be16(body + k_video_height_at);
  }
  bool avc1 = memcmp(type, "avc1", 4) == 0;
  if (avc1) {
    info->video_codec = MP4_VIDEO_H264;
    info->video_level_code = -21;
  } else if (memcmp(type, "mp4v", 4) == 0) {
    info->video_codec = MP4_VIDEO_MPEG4;
    info->video_level_code = 3;
  } else if (memcmp(type, "s263", 4) == 0) {
    info->video_codec = MP4_VIDEO_H263;
    info->video_level_code = h263_code(body, k_entry_at, entry_end);
  } else {
    info->video_codec = MP4_VIDEO_OTHER;
    if (memcmp(type, "drmi", 4) == 0) info->is_protected = 1;
  }
  if (info->video_codec != MP4_VIDEO_MPEG4) {
    if (avc1 || memcmp(state->major_brand, "avc1", 4) == 0 || brands_contain(state, "avc1"))
      avc_level(body, k_entry_at, entry_end, &info->video_level_code);
  } else if (entry_end >= k_video_child_type_at + 4 && memcmp(body + k_video_child_type_at, "esds", 4) == 0) {
    info->video_level_code = mpeg4_visual_level(body, k_video_child_type_at, entry_end);
  }
}

void mp4_parse_stts(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  int64_t at = state->position;
  if (!mp4__read_body(file, header, end, state)) return;
  state->stts_at = at;
  if (!state->handler[0] || state->payload_size < 8) return;
  const uint8_t *body = state->payload;
  // Entries of 8 bytes; a count larger than the body holds is cut to it.
  uint32_t count = mp4__be32(body + 4);
  uint32_t fits = (state->payload_size - 8) / 8;
  if (count > fits) count = fits;
  int64_t frames = 0;
  for (uint32_t i = 0; i < count; ++i) frames += mp4__be32(body + 8 + 8 * i);
  if (handler_is(state, "vide")) state->video_frames = frames;
}

void mp4_parse_stsz(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  int64_t at = state->position;
  if (!mp4__read_body(file, header, end, state)) return;
  state->stsz_at = at;
  bool sound = handler_is(state, "soun");
  bool video = handler_is(state, "vide");
  if ((!sound && !video) || state->payload_size < 12) return;
  const uint8_t *body = state->payload;
  uint32_t sample_size = mp4__be32(body + 4);
  uint32_t count = mp4__be32(body + 8);
  // 64-bit totals: a long recording passes 4 GiB.
  int64_t total = 0;
  uint32_t first = 0;
  if (sample_size != 0) {
    // Two 32-bit factors fit an unsigned 64-bit product; a table that
    // claims more than a signed total can hold is capped.
    uint64_t product = static_cast<uint64_t>(sample_size) * count;
    total = product > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(product);
    first = sample_size;
  } else {
    uint32_t fits = (state->payload_size - 12) / 4;
    if (count > fits) count = fits;
    for (uint32_t i = 0; i < count; ++i) total += mp4__be32(body + 12 + 4 * i);
    if (count > 0) first = mp4__be32(body + 12);
  }
  if (sound) {
    state->audio_bytes = total;
    if (sample_size != 0 || count > 0) state->first_audio_size = first;
  } else {
    state->video_bytes = total;
  }
}

void mp4_parse_stco(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (!mp4__read_body(file, header, end, state)) return;
  if (!handler_is(state, "soun") || state->payload_size < 12) return;
  if (mp4__be32(state->payload + 4) != 0) state->first_audio_offset = mp4__be32(state->payload + 8);
}

void mp4_parse_tfhd(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (!mp4__read_body(file, header, end, state)) return;
  if (state->first_audio_size != 0 || state->payload_size < 8) return;
  const uint8_t *body = state->payload;
  uint32_t size = state->payload_size;
  state->track_id = mp4__be32(body + 4);
  uint8_t flags = body[3];
  uint32_t at = 8;
  if (flags & 0x01) {
    if (size >= at + 8) {
      int64_t base = static_cast<int64_t>(mp4__be64(body + at));
      if (base != 0) state->first_audio_offset = base;
    }
    at += 8;
  }
  if (flags & 0x02) at += 4;
  if (flags & 0x08) at += 4;
  state->default_sample_size = 0;
  if ((flags & 0x10) && size >= at + 4) state->default_sample_size = mp4__be32(body + at);
}

void mp4_parse_trun(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                    mp4_parse_state *state) noexcept {
  if (!mp4__read_body(file, header, end, state)) return;
  if (state->first_audio_size != 0 || state->track_id != state->audio_track_id || state->payload_size < 8) return;
  const uint8_t *body = state->payload;
  uint32_t size = state->payload_size;
  uint32_t flags = mp4__be32(body) & 0xFFFFFF;
  uint32_t at = 8;
  if (flags & 0x000001) {
    if (size >= at + 4) state->first_audio_offset += static_cast<int32_t>(mp4__be32(body + at));
    at += 4;
  }
  if (flags & 0x000004) at += 4;
  if (flags & 0x000100) at += 4;
  uint32_t first = 0;
  if ((flags & 0x000200) && size >= at + 4) first = mp4__be32(body + at);
  state->first_audio_size = first != 0 ? first : state->default_sample_size;
}

int32_t mp4_enhance_aac(mp4_parse_state *state, upnp_buffered_file *file) noexcept {
  if (!state) {
    upnp_log_message(LOG_LEVEL_DEBUG, LOG_SCAN, "Invalid argument %s\nFile: %s\nFunction: %s\nLine: %d", "pContext != NULL",
                     MP4__SOURCE, __func__, __LINE__);
    return 2;
  }
  if (!file) {
    upnp_log_message(LOG_LEVEL_DEBUG, LOG_SCAN, "Invalid argument %s\nFile: %s\nFunction: %s\nLine: %d", "pFile != NULL",
                     MP4__SOURCE, __func__, __LINE__);
    return 2;
  }
  mp4_media_info *info = state->info;
  int32_t codec = info->audio_codec;
  if (codec != MP4_AUDIO_AAC_LC && codec != MP4_AUDIO_AAC_SBR && codec != MP4_AUDIO_AAC_LTP) return 0;
  if (state->first_audio_offset == 0 || state->first_audio_size == 0 || state->aac_config_length == 0) return 0;
  // The sample is read only when it lies inside the file and is no larger
  // than one AAC frame can be, so a crafted table cannot make the probe
  // read far or allocate much.
  int32_t channels = info->channels;
  if (channels < 1) channels = 1;
  if (channels > MP4_AAC_MAX_CHANNELS) channels = MP4_AAC_MAX_CHANNELS;
  uint32_t size = state->first_audio_size;
  if (size > MP4_AAC_FRAME_MAX_PER_CHANNEL * static_cast<uint32_t>(channels)) return 14;
  if (state->first_audio_offset < 0 || state->first_audio_offset > info->file_size - size) return 14;
  std::unique_ptr<uint8_t, upnp_mem_deleter> sample(static_cast<uint8_t *>(upnp_malloc_impl(size)));
  if (!sample) return 8;
  if (upnp_file_seek_b(file, state->first_audio_offset, UPNP_SEEK_SET) < 0 ||
      upnp_file_read_b(file, sample.get(), static_cast<int32_t>(size)) != static_cast<int32_t>(size))
    return 14;
  aac_config_params params = {};
  int32_t rc = mp4_decode_config(state->aac_config, state->aac_config_length, sample.get(),
                                 static_cast<int32_t>(size), &params);
  if (rc != 0) return rc;
  if (params.stream_kind != 0) info->audio_codec = params.stream_kind;
  if (params.channels != 0) info->channels = params.channels;
  if (params.sampling_rate != 0) info->sampling_rate = params.sampling_rate;
  if (params.channels != 0 && params.sampling_rate != 0)
    info->bitrate = params.channels * params.sampling_rate * 6;
  return 0;
}
