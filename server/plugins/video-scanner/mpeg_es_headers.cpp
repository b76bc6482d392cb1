#include "mpeg_es_headers.h"

#include <iterator>

namespace {

// ---- tables ----

// Sample aspect ratios of the H.264 aspect_ratio_idc values 1 to 16.
struct sar_entry {
  uint32_t width, height;
};
const sar_entry kSampleAspects[] = {
    {1, 1},   {12, 11}, {10, 11}, {16, 11},  {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1},
};

// Extended_SAR pairs that broadcast encoders use and that have no index of
// their own; given the codes the profile mapping knows them by.
struct extended_sar {
  uint32_t width, height;
  int32_t code;
};
const extended_sar kExtendedSars[] = {{60, 33, 254}, {44, 33, 253}};

// Frame rate code from a hundredfold frame rate (a range around each rate
// absorbs the rounding of the timing fields); the first matching row holds.
struct rate_row {
  int64_t low, high;
  int32_t code;
};
const rate_row kFrameRates[] = {
    {6000, 6099, 8}, {5990, 5999, 7}, {4990, 5099, 6}, {2999, 3099, 5},
    {2990, 2998, 4}, {2490, 2599, 3}, {2399, 2489, 2}, {2390, 2398, 1},
};

// H.264 profiles whose sequence parameter set carries the chroma format,
// bit depths and scaling matrices.
const uint32_t kHighProfiles[] = {44, 83, 86, 100, 110, 122, 244};

// MPEG audio bit rates in kbit/s by bitrate_index: the three MPEG-1 layers,
// then layer I and layers II/III of the lower sampling frequencies.
const int32_t kAudioRates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};
const int32_t kAudioSampleRates[] = {44100, 48000, 32000, 0};

const int32_t kAdtsSampleRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                      16000, 12000, 11025, 8000,  0,     0,     0,     0};

// AC-3 nominal bit rates in kbit/s by frmsizecod / 2.
const int32_t kAc3Rates[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                             192, 224, 256, 320, 384, 448, 512, 576, 640};
const int32_t kAc3SampleRates[] = {48000, 44100, 32000, 0};
// Full-bandwidth channels by acmod (the LFE channel is not counted).
const int32_t kAc3Channels[] = {2, 1, 2, 3, 3, 4, 4, 5};

const int32_t kLpcmBitsPerSample[] = {16, 20, 24, 0};

// ---- H.264 helpers ----

// A scaling list is read only to pass over it.
void skip_scaling_list(mpeg_bit_reader *r, int32_t size) {
  int64_t last = 8, next = 8;
  for (int32_t j = 0; j < size; ++j) {
    if (next != 0) next = ((last + h264_read_se(r)) % 256 + 256) % 256;
    if (next == 0) break;
    last = next;
  }
}

// hrd_parameters, read and dropped. H.264 allows at most 32 CPBs; a larger
// count is damage, and its loop would otherwise run four billion times.
void skip_hrd(mpeg_bit_reader *r) {
  uint32_t cpb_count = h264_read_ue(r);
  mpeg_bits_read(r, 8);
  for (uint32_t i = 0; i <= cpb_count && i < 32; ++i) {
    h264_read_ue(r);
    h264_read_ue(r);
    mpeg_bits_read(r, 1);
  }
  mpeg_bits_read(r, 20);
}

int32_t aspect_code_of_sar(uint32_t width, uint32_t height) {
  for (const extended_sar &e : kExtendedSars)
    if (e.width == width && e.height == height) return e.code;
  for (size_t i = 0; i < std::size(kSampleAspects); ++i)
    if (kSampleAspects[i].width == width && kSampleAspects[i].height == height)
      return static_cast<int32_t>(i + 1);
  return 255;
}

}  // namespace

int32_t mpeg_parse_sequence_header(mpeg_bit_reader *reader, mpeg_stream_info *info) noexcept {
  uint32_t bits = mpeg_bits_read(reader, 32);
  info->width = static_cast<int32_t>(bits >> 20);
  info->height = static_cast<int32_t>((bits >> 8) & 0xFFF);
  info->aspect_ratio = static_cast<int32_t>((bits >> 4) & 0xF);
  int32_t rate = static_cast<int32_t>(bits & 0xF);
  info->frame_rate_code = rate < 9 ? rate : 0;

  bits = mpeg_bits_read(reader, 32);
  info->video_bitrate = static_cast<int32_t>(bits >> 14) * 400;
  int32_t consumed = 8;
  if (bits & 2) {
    // The intra matrix's first bit was the last bit read; its other 511
    // bits end one bit before load_non_intra_quantiser_matrix.
    mpeg_skip_bytes(reader, 63, 0);
    consumed = 72;
    if (mpeg_bits_read(reader, 8) & 1) {
      mpeg_skip_bytes(reader, 64, 0);
      consumed = 136;
    }
  } else if (bits & 1) {
    mpeg_skip_bytes(reader, 64, 0);
    consumed = 72;
  }

  if (mpeg_bits_peek(reader, 32) != MPEG_EXTENSION_START_CODE) {
    info->video_codec = MPEG_VIDEO_MPEG1;
    // MPEG-1 gives the pel aspect ratio; 8 and 12 are the 4:3 displays on
    // 625 and 525 lines, the rest is taken as unknown.
    int32_t a = info->aspect_ratio;
    if (a == 8 || a == 12)
      info->aspect_ratio = 2;
    else if (a != 0 && a != 1 && a != 3)
      info->aspect_ratio = 5;
    info->progressive = 1;
    info->profile_level = 74;
    return consumed;
  }
  info->video_codec = MPEG_VIDEO_MPEG2;
  mpeg_bits_read(reader, 32);
  bits = mpeg_bits_peek(reader, 13);
  info->profile_level = static_cast<int32_t>((bits >> 1) & 0xFF);
  // Encoders mark 720p and film rates as interlaced sequences although
  // every frame is progressive.
  bool progressive_kind = (info->width == 1280 && info->height == 720) ||
                          info->frame_rate_code == 1 || info->frame_rate_code == 2;
  info->progressive = progressive_kind ? 1 : static_cast<int32_t>(bits & 1);
  return consumed + 4;
}

uint32_t h264_read_ue(mpeg_bit_reader *reader) noexcept {
  int32_t zeros = 0;
  while (mpeg_bits_read(reader, 1) == 0) {
    if (++zeros == 32) return 0;
  }
  if (zeros == 0) return 0;
  return ((1u << zeros) - 1u) + mpeg_bits_read(reader, zeros);
}

int32_t h264_read_se(mpeg_bit_reader *reader) noexcept {
  uint32_t k = h264_read_ue(reader);
  int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
  return static_cast<int32_t>(k & 1 ? magnitude : -magnitude);
}

int32_t h264_parse_sps(mpeg_bit_reader *reader, mpeg_stream_info *info, int32_t length) noexcept {
  mpeg_bits_align(reader);
  uint8_t *data = reader->start;
  int32_t held = static_cast<int32_t>(reader->end - reader->start);
  if (length > held) length = held;
  int32_t from = mpeg_bits_buffer_offset(reader);
  if (from < 0) from = 0;

  // Positions just after each 00 00 01.
  int32_t marks[64];
  int32_t count = 0;
  for (int32_t i = from; i + 2 < length && count < 64; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      marks[count++] = i + 3;
      i += 2;
    }
  }
  int32_t nal = -1, stop = 0;
  for (int32_t k = 0; k + 1 < count; ++k) {
    if ((data[marks[k]] & 0x1F) == 7) {
      nal = marks[k];
      stop = marks[k + 1] - 3;
      break;
    }
  }
  if (nal < 0) return -1;

  // Remove the emulation-prevention bytes (03 after 00 00) in place.
  int32_t out = nal + 1, zeros = 0;
  for (int32_t i = nal + 1; i < stop; ++i) {
    uint8_t c = data[i];
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    data[out++] = c;
    zeros = c == 0 ? zeros + 1 : 0;
  }
  // The padding that mpeg_bits_init zeroes lies within the start code that
  // ended the payload, so the reader never sees bytes past the payload.
  mpeg_bits_init(reader, data + nal + 1, out - (nal + 1), nullptr, 0);

  uint32_t profile_idc = mpeg_bits_read(reader, 8);
  uint32_t constraints = mpeg_bits_read(reader, 3);
  mpeg_bits_read(reader, 5);
  uint32_t level_idc = mpeg_bits_read(reader, 8);
  info->profile_level = static_cast<int32_t>(constraints << 16 | profile_idc << 8 | level_idc);

  h264_read_ue(reader);  // seq_parameter_set_id
  bool high = false;
  for (uint32_t p : kHighProfiles) high = high || p == profile_idc;
  if (high) {
    uint32_t chroma_format = h264_read_ue(reader);
    if (chroma_format == 3) mpeg_bits_read(reader, 1);
    h264_read_ue(reader);
    h264_read_ue(reader);
    mpeg_bits_read(reader, 1);
    if (mpeg_bits_read(reader, 1)) {
      int32_t lists = chroma_format == 3 ? 12 : 8;
      for (int32_t i = 0; i < lists; ++i)
        if (mpeg_bits_read(reader, 1)) skip_scaling_list(reader, i < 6 ? 16 : 64);
    }
  }

  h264_read_ue(reader);  // log2_max_frame_num_minus4
  uint32_t poc_type = h264_read_ue(reader);
  if (poc_type == 0) {
    h264_read_ue(reader);
  } else if (poc_type == 1) {
    mpeg_bits_read(reader, 1);
    h264_read_se(reader);
    h264_read_se(reader);
    uint32_t cycle = h264_read_ue(reader) & 0xFF;
    for (uint32_t i = 0; i < cycle; ++i) h264_read_se(reader);
  }

  h264_read_ue(reader);  // max_num_ref_frames
  mpeg_bits_read(reader, 1);
  // Unsigned arithmetic: damaged values wrap instead of overflowing.
  uint32_t width = (h264_read_ue(reader) + 1u) * 16u;
  uint32_t height = (h264_read_ue(reader) + 1u) * 16u;
  uint32_t frame_mbs_only = mpeg_bits_read(reader, 1);
  info->progressive = static_cast<int32_t>(frame_mbs_only);
  if (!frame_mbs_only) mpeg_bits_read(reader, 1);
  mpeg_bits_read(reader, 1);
  if (mpeg_bits_read(reader, 1)) {
    uint32_t left = h264_read_ue(reader);
    uint32_t right = h264_read_ue(reader);
    uint32_t top = h264_read_ue(reader);
    uint32_t bottom = h264_read_ue(reader);
    width -= 2u * (left + right);
    height -= 2u * (top + bottom);
  }
  // Field-coded streams count map units of field pairs.
  if (!frame_mbs_only) height *= 2u;
  info->width = static_cast<int32_t>(width);
  info->height = static_cast<int32_t>(height);

  if (mpeg_bits_read(reader, 1)) h264_parse_vui(reader, info);
  info->video_codec = MPEG_VIDEO_H264;
  return 0;
}

void h264_parse_vui(mpeg_bit_reader *reader, mpeg_stream_info *info) noexcept {
  if (mpeg_bits_read(reader, 1)) {
    int32_t idc = static_cast<int32_t>(mpeg_bits_read(reader, 8));
    info->aspect_ratio = idc;
    if (idc == 255) {
      uint32_t sar_width = mpeg_bits_read(reader, 16);
      uint32_t sar_height = mpeg_bits_read(reader, 16);
      info->aspect_ratio = aspect_code_of_sar(sar_width, sar_height);
    }
  }
  if (mpeg_bits_read(reader, 1)) mpeg_bits_read(reader, 1);  // overscan
  if (mpeg_bits_read(reader, 1)) {                           // video signal type
    mpeg_bits_read(reader, 4);
    if (mpeg_bits_read(reader, 1)) mpeg_bits_read(reader, 24);
  }
  if (mpeg_bits_read(reader, 1)) {  // chroma location
    h264_read_ue(reader);
    h264_read_ue(reader);
  }
  if (mpeg_bits_read(reader, 1)) {
    uint32_t units_in_tick = mpeg_bits_read(reader, 32);
    uint32_t time_scale = mpeg_bits_read(reader, 32);
    if (mpeg_bits_read(reader, 1)) {
      // 64-bit: broadcast time scales times 100 pass the 32-bit range.
      int64_t rate = units_in_tick == 0 ? 0 : 100 * static_cast<int64_t>(time_scale) /
                                                  (2 * static_cast<int64_t>(units_in_tick));
      for (const rate_row &row : kFrameRates) {
        if (rate >= row.low && rate <= row.high) {
          info->frame_rate_code = row.code;
          break;
        }
      }
    }
  }
  bool nal_hrd = mpeg_bits_read(reader, 1) != 0;
  if (nal_hrd) skip_hrd(reader);
  bool vcl_hrd = mpeg_bits_read(reader, 1) != 0;
  if (vcl_hrd) skip_hrd(reader);
  if (nal_hrd || vcl_hrd) mpeg_bits_read(reader, 1);  // low_delay_hrd_flag
  mpeg_bits_read(reader, 1);                           // pic_struct_present_flag
  if (mpeg_bits_read(reader, 1)) {                     // bitstream restriction
    mpeg_bits_read(reader, 1);
    for (int32_t i = 0; i < 6; ++i) h264_read_ue(reader);
  }
}

int32_t mpeg_parse_private_audio(mpeg_bit_reader *reader, mpeg_stream_info *info,
                                 int32_t substream_id, uint32_t header_word) noexcept {
  if (substream_id >= 0x80 && substream_id <= 0x87) {
    int32_t consumed = 4;
    // The caller may stand on the sync word or just after it.
    if (mpeg_bits_peek(reader, 16) == 0x0B77) {
      mpeg_bits_read(reader, 16);
      consumed = 6;
    }
    uint32_t bits = mpeg_bits_read(reader, 32);
    uint32_t fscod = (bits >> 14) & 3;
    uint32_t rate_index = ((bits >> 8) & 0x3F) / 2;
    if (rate_index >= std::size(kAc3Rates)) rate_index = 0;
    info->audio_bitrate = kAc3Rates[rate_index] * 1000;
    info->sample_rate = kAc3SampleRates[fscod];
    info->audio_codec = MPEG_AUDIO_AC3;
    info->audio_channels = kAc3Channels[mpeg_bits_peek(reader, 3)];
    return consumed;
  }
  if (substream_id >= 0x88 && substream_id <= 0x8F) {
    mpeg_bits_read(reader, 32);
    info->audio_codec = MPEG_AUDIO_DTS;
    return 4;
  }
  if (substream_id >= 0xA0 && substream_id <= 0xA7) {
    uint32_t b = header_word & 0xFF;
    info->audio_codec = MPEG_AUDIO_LPCM;
    info->audio_channels = static_cast<int32_t>(b & 7) + 1;
    info->sample_rate = (b >> 4) & 3 ? 96000 : 48000;
    info->audio_bitrate = kLpcmBitsPerSample[b >> 6] * info->sample_rate * info->audio_channels;
    return 0;
  }
  return 0;
}

void mpeg_parse_audio_header(mpeg_stream_info *info, uint32_t word) noexcept {
  uint32_t layer_bits = (word >> 17) & 3;
  if (layer_bits == 0) {
    mpeg_parse_adts_header(info, word);
    return;
  }
  uint32_t version = (word >> 19) & 3;
  if (version == 1) {
    info->audio_codec = MPEG_AUDIO_RESERVED;
    return;
  }
  int32_t layer = 4 - static_cast<int32_t>(layer_bits);
  int32_t base = version == 3 ? MPEG_AUDIO_MPEG1_BASE
                 : version == 2 ? MPEG_AUDIO_MPEG2_BASE
                                : MPEG_AUDIO_MPEG25_BASE;
  info->audio_codec = base + layer;
  int32_t rate = kAudioSampleRates[(word >> 10) & 3];
  info->sample_rate = version == 2 ? rate / 2 : rate;
  int32_t column = version == 3 ? layer - 1 : layer == 1 ? 3 : 4;
  info->audio_bitrate = kAudioRates[column][(word >> 12) & 0xF] * 1000;
  info->audio_channels = ((word >> 6) & 3) == 3 ? 1 : 2;
}

void mpeg_parse_adts_header(mpeg_stream_info *info, uint32_t word) noexcept {
  uint32_t profile = (word >> 14) & 3;
  info->audio_codec = profile == 3 ? MPEG_AUDIO_RESERVED
                                   : MPEG_AUDIO_AAC_BASE + static_cast<int32_t>(profile);
  info->sample_rate = kAdtsSampleRates[(word >> 10) & 0xF];
  info->audio_channels = static_cast<int32_t>((word >> 6) & 7);
}
