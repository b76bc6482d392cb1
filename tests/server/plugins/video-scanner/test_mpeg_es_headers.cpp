// The elementary-stream header readers: MPEG-1/2 sequence headers, H.264
// sequence parameter sets with their VUI, Exp-Golomb codes, MPEG audio and
// ADTS headers, and the AC-3, DTS and LPCM headers of private stream 1.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mpeg_bit_reader.h"
#include "mpeg_es_headers.h"
#include "mpeg_test_support.h"
#include "scan_mpeg.h"

namespace {

using zm_mpeg_test::BitWriter;
using zm_mpeg_test::Bytes;
using zm_mpeg_test::operator+;
using Buffer = zm_mpeg_test::ReaderOverCopy;

// ---- sequence header ----

struct SequenceCase {
  // The tables fill this with __LINE__, so a failure names the row it came from and not just the
  // shared test body.
  int line;
  const char *name;
  int width, height, aspect, rate_code;
  bool intra, non_intra, extension;
  int profile_level, progressive_sequence;
  // expected
  int codec, aspect_ratio, frame_rate_code, profile_level_out, progressive, consumed;
};

// googletest finds PrintTo by argument-dependent lookup and uses it when it prints the parameter;
// without it the failure text would be a dump of the struct's bytes.
void PrintTo(const SequenceCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

// The bytes after the 0x000001B3 start code, a GOP start code behind them.
Bytes sequence_header(const SequenceCase &c) {
  // Without matrices the fixed fields fill exactly 8 bytes: 12+12+4+4 bits, then 18+1+10+1 bits
  // and the two matrix flags. Every optional part adds whole bytes, so both start codes stay byte
  // aligned whatever the flags say.
  BitWriter w;
  w.put(c.width, 12).put(c.height, 12).put(c.aspect, 4).put(c.rate_code, 4);
  // The bit rate is coded in units of 400 bit/s, so 12500 stands for the 5000000 that the test
  // expects. The single 1 after it is the marker bit.
  w.put(12500, 18).put(1, 1).put(112, 10).put(0, 1).put(c.intra, 1);
  if (c.intra)
    for (int i = 0; i < 64; ++i) w.put(8 + i, 8);
  // This flag follows the intra matrix when there is one. The intra matrix therefore starts on the
  // last bit of byte 7 and is not byte aligned, while the non-intra matrix starts on a byte
  // boundary; a reader has to cope with both.
  w.put(c.non_intra, 1);
  if (c.non_intra)
    for (int i = 0; i < 64; ++i) w.put(16, 8);
  // The payload behind the extension start code is 4+8+1+2+17 = 32 bits. The 17 zero bits include
  // the upper bits of width and height, so the size stays what the 12-bit fields say.
  if (c.extension) w.put(0x1B5, 32).put(1, 4).put(c.profile_level, 8).put(c.progressive_sequence, 1).put(1, 2).put(0, 17);
  w.put(0x1B8, 32);
  return w.data();
}

// The last six columns are the expected results. Consumed is 8 bytes for the plain header, 64 more
// for each matrix and 4 more with the extension: both_matrices gives 8 + 128 + 4 = 140. MPEG-1
// rows have no extension to read a profile or scan from and expect the fixed values 74 and
// progressive. The 1280x720 row and the 1920x1080 row with rate code 1 expect progressive although
// their progressive_sequence bit is 0. Rate code 9, outside the defined codes, comes out as 0.
const SequenceCase kSequenceCases[] = {
    {__LINE__, "mpeg1_aspect_12", 352, 240, 12, 4, false, false, false, 0, 0, 1, 2, 4, 74, 1, 8},
    {__LINE__, "mpeg1_aspect_8", 352, 288, 8, 3, false, false, false, 0, 0, 1, 2, 3, 74, 1, 8},
    {__LINE__, "mpeg1_square_pels", 352, 288, 1, 3, false, false, false, 0, 0, 1, 1, 3, 74, 1, 8},
    {__LINE__, "mpeg1_other_aspect", 352, 288, 6, 3, false, false, false, 0, 0, 1, 5, 3, 74, 1, 8},
    {__LINE__, "mpeg2_720p_marked_interlaced", 1280, 720, 3, 7, false, false, true, 0x44, 0, 2, 3, 7, 0x44, 1, 12},
    {__LINE__, "mpeg2_film_rate", 1920, 1080, 3, 1, false, false, true, 0x44, 0, 2, 3, 1, 0x44, 1, 12},
    {__LINE__, "mpeg2_interlaced", 720, 576, 2, 3, false, false, true, 0x48, 0, 2, 2, 3, 0x48, 0, 12},
    {__LINE__, "mpeg2_progressive", 720, 576, 3, 3, false, false, true, 0x48, 1, 2, 3, 3, 0x48, 1, 12},
    {__LINE__, "both_matrices", 720, 480, 2, 4, true, true, true, 0x48, 0, 2, 2, 4, 0x48, 0, 140},
    {__LINE__, "intra_matrix_only", 720, 480, 2, 4, true, false, true, 0x48, 0, 2, 2, 4, 0x48, 0, 76},
    {__LINE__, "non_intra_matrix_only", 720, 480, 2, 4, false, true, true, 0x48, 0, 2, 2, 4, 0x48, 0, 76},
    {__LINE__, "frame_rate_code_9", 720, 480, 2, 9, false, false, true, 0x48, 0, 2, 2, 0, 0x48, 0, 12},
};

class SequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTest, ReadsSizeRateAspectAndScan) {
  const SequenceCase &c = GetParam();
  Buffer b(sequence_header(c));
  mpeg_stream_info info{};
  int32_t consumed = mpeg_parse_sequence_header(&b.reader, &info);
  EXPECT_EQ(consumed, c.consumed);
  // The returned count and the reader's real position are checked separately, since a caller that
  // continues from either one must land on the same byte.
  EXPECT_EQ(mpeg_bits_buffer_offset(&b.reader), c.consumed) << "consumed what it says";
  EXPECT_EQ(info.video_codec, c.codec);
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, c.height);
  EXPECT_EQ(info.aspect_ratio, c.aspect_ratio);
  EXPECT_EQ(info.frame_rate_code, c.frame_rate_code);
  EXPECT_EQ(info.profile_level, c.profile_level_out);
  EXPECT_EQ(info.progressive, c.progressive);
  EXPECT_EQ(info.video_bitrate, 12500 * 400);
}

// googletest builds the test names from these strings, so a row's name must be unique in its table
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SequenceHeaders, SequenceTest, ::testing::ValuesIn(kSequenceCases),
                         [](const ::testing::TestParamInfo<SequenceCase> &i) { return std::string(i.param.name); });

// ---- Exp-Golomb ----

struct GolombCase {
  int line;
  const char *name;
  Bytes data;
  bool is_signed;
  // 64 bits wide so that one column holds both the largest unsigned code, 0xFFFFFFFE, and the
  // negative signed values.
  int64_t value;
  int32_t bits_consumed;
};

void PrintTo(const GolombCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

// A code is n zero bits, a 1 and n more bits, with the value 2^n - 1 plus those bits. 0x60 starts
// 011: n = 1, 1 + 1 = 2, in 3 bits. The largest has 31 zeros, the 1 and 31 ones: 2 * (2^31 - 1) =
// 0xFFFFFFFE in 63 bits. Signed codes map the unsigned value k to +(k+1)/2 when odd and -k/2 when
// even, so 0x28, starting 00101, is k = 4 and reads as -2.
const GolombCase kGolombCases[] = {
    {__LINE__, "ue_0", {0x80}, false, 0, 1},
    {__LINE__, "ue_1", {0x40}, false, 1, 3},
    {__LINE__, "ue_2", {0x60}, false, 2, 3},
    {__LINE__, "ue_3", {0x20}, false, 3, 5},
    {__LINE__, "ue_largest", {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE}, false, 0xFFFFFFFE, 63},
    // Zeros without end (as past the end of the data) stop after 32.
    {__LINE__, "ue_32_zeros", {0, 0, 0, 0, 0xFF}, false, 0, 32},
    {__LINE__, "ue_at_the_end", {}, false, 0, 0},
    {__LINE__, "se_0", {0x80}, true, 0, 1},
    {__LINE__, "se_plus_1", {0x40}, true, 1, 3},
    {__LINE__, "se_minus_1", {0x60}, true, -1, 3},
    {__LINE__, "se_plus_2", {0x20}, true, 2, 5},
    {__LINE__, "se_minus_2", {0x28}, true, -2, 5},
};

class GolombTest : public ::testing::TestWithParam<GolombCase> {};

TEST_P(GolombTest, ReadsCode) {
  const GolombCase &c = GetParam();
  Buffer b(c.data);
  int64_t value = c.is_signed ? h264_read_se(&b.reader) : static_cast<int64_t>(h264_read_ue(&b.reader));
  EXPECT_EQ(value, c.value);
  // Bits of the bytes the reader has taken so far, less those it still holds unread. With one byte
  // taken and 7 bits left, 8 - 7 = 1 bit was consumed.
  int32_t bits = 8 * (static_cast<int32_t>(b.reader.next - b.reader.start)) - b.reader.bits_left;
  // With no data at all only the value is checked, so the bits_consumed of ue_at_the_end is not
  // compared.
  if (!c.data.empty()) {
    EXPECT_EQ(bits, c.bits_consumed);
  }
}

INSTANTIATE_TEST_SUITE_P(ExpGolomb, GolombTest, ::testing::ValuesIn(kGolombCases),
                         [](const ::testing::TestParamInfo<GolombCase> &i) { return std::string(i.param.name); });

// ---- H.264 sequence parameter set ----

struct Vui {
  int aspect_idc = -1;  // -1: no aspect information
  // Written to the stream only when aspect_idc is 255, the code for an explicit sample aspect
  // ratio.
  int sar_width = 0, sar_height = 0;
  bool timing = false;
  // H.264 counts two ticks per frame, so the frame rate is time_scale / (2 * units_in_tick).
  uint32_t units_in_tick = 0, time_scale = 0;
  bool fixed = false;
  int64_t cpb_count_minus1 = -1;  // -1: no NAL HRD
};

struct SpsCase {
  int line;
  const char *name;
  int profile_idc, constraints, level_idc;
  // Height in units of 16 lines when frame_mbs_only is set and of 32 lines when it is not: 68 * 16
  // and 34 * 32 both give 1088.
  int width_mbs, height_units;
  bool frame_mbs_only;
  // Crops count 2 pixels across, and 2 lines down for frame coding or 4 lines when fields are
  // allowed. So 1088 - 4 * 2 and 1088 - 2 * 4 both give 1080, and side crops of 4 and 4 turn 720
  // into 704.
  int crop_left, crop_right, crop_top, crop_bottom;
  bool scaling, poc_type_1;
  bool with_vui;
  Vui vui;
  // expected
  int width, height, progressive, aspect_ratio, frame_rate_code;
};

void PrintTo(const SpsCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

// Writes the payload behind the NAL header byte, without escape bytes, in the order the standard
// gives. None of the fields carries a length, so a reader that skips one wrongly misreads
// everything after it; the filler fields are there to show that up in the expected size or rate.
Bytes sps_rbsp(const SpsCase &c) {
  BitWriter w;
  w.put(c.profile_idc, 8).put(c.constraints, 3).put(0, 5).put(c.level_idc, 8).ue(0);
  // Of the profiles in the table only High (100) carries the chroma format, bit depths and scaling
  // lists. For profile 77 these bits must not be written, as the reader would take them for the
  // fields that follow.
  if (c.profile_idc == 100) {
    w.ue(1).ue(0).ue(0).put(0, 1).put(c.scaling, 1);
    if (c.scaling) {
      for (int i = 0; i < 8; ++i) {
        // Lists with an even index are present and those with an odd index are flagged absent, so
        // both branches of the reader run. The first six lists have 16 entries, the last two 64.
        w.put(i % 2 == 0, 1);
        if (i % 2) continue;
        int size = i < 6 ? 16 : 64;
        // List 0 ends early (next scale 0); the others run to their size.
        if (i == 0) {
          // Scales start from 8, so a delta of -8 makes the next scale 0 and no further deltas
          // follow in this list. A reader that still expected 16 would run into the next list.
          w.se(-8);
        } else {
          // The deltas repeat -1, 0, 1, so the scale goes 7, 7, 8 and round again. It never
          // reaches 0, and all 16 or 64 deltas have to be read.
          for (int j = 0; j < size; ++j) w.se(j % 3 - 1);
        }
      }
    }
  }
  w.ue(0);
  if (c.poc_type_1) {
    // Picture order count type 1: a flag, two signed offsets, then a count of 3 with that many
    // signed offsets behind it. The reader must loop by that count to reach the size fields.
    w.ue(1).put(0, 1).se(-3).se(5).ue(3).se(1).se(-2).se(7);
  } else {
    w.ue(0).ue(2);
  }
  w.ue(2).put(0, 1).ue(c.width_mbs - 1).ue(c.height_units - 1).put(c.frame_mbs_only, 1);
  // The macroblock-adaptive flag exists only when frame_mbs_only is 0.
  if (!c.frame_mbs_only) w.put(1, 1);
  w.put(1, 1);
  bool crop = c.crop_left || c.crop_right || c.crop_top || c.crop_bottom;
  w.put(crop, 1);
  if (crop) w.ue(c.crop_left).ue(c.crop_right).ue(c.crop_top).ue(c.crop_bottom);
  w.put(c.with_vui, 1);
  if (c.with_vui) {
    const Vui &v = c.vui;
    w.put(v.aspect_idc >= 0, 1);
    if (v.aspect_idc >= 0) {
      w.put(v.aspect_idc, 8);
      if (v.aspect_idc == 255) w.put(v.sar_width, 16).put(v.sar_height, 16);
    }
    // Overscan absent, then a video signal type with its 24-bit colour description, then no chroma
    // location. These must be skipped bit by bit to reach the timing flag.
    w.put(0, 1).put(1, 1).put(5, 3).put(0, 1).put(1, 1).put(0x010101, 24).put(0, 1);
    w.put(v.timing, 1);
    if (v.timing) w.put(v.units_in_tick, 32).put(v.time_scale, 32).put(v.fixed, 1);
    w.put(v.cpb_count_minus1 >= 0, 1);
    if (v.cpb_count_minus1 >= 0) {
      w.ue(static_cast<uint32_t>(v.cpb_count_minus1)).put(0x42, 8);
      // Writes at most four CPB entries even when the declared count is far larger, so the damaged
      // case announces billions of entries in a short stream.
      for (int64_t i = 0; i <= v.cpb_count_minus1 && i < 4; ++i) w.ue(1000).ue(2000).put(0, 1);
      w.put(0, 20);
    }
    w.put(0, 1);
    // The low-delay flag follows only if one of the two HRD blocks is present; the VCL one is
    // always flagged absent on the line before.
    if (v.cpb_count_minus1 >= 0) w.put(0, 1);
    w.put(0, 1).put(1, 1).put(1, 1).ue(2).ue(1).ue(16).ue(16).ue(2).ue(4);
  }
  w.trailing();
  return w.data();
}

// Access unit delimiter, the parameter set, a picture parameter set.
Bytes sps_stream(const SpsCase &c) {
  // Escaping applies to the payload only. The start codes must stay bare, and the zero bytes
  // inside the payload must not look like one.
  return Bytes{0, 0, 0, 1, 0x09, 0xF0} + Bytes{0, 0, 0, 1, 0x67} + zm_mpeg_test::escape_nal(sps_rbsp(c)) +
         Bytes{0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
}

Vui timing(uint32_t units, uint32_t scale, bool fixed) {
  Vui v;
  v.timing = true;
  v.units_in_tick = units;
  v.time_scale = scale;
  v.fixed = fixed;
  return v;
}

Vui sar(int idc, int width = 0, int height = 0) {
  Vui v;
  v.aspect_idc = idc;
  v.sar_width = width;
  v.sar_height = height;
  return v;
}

// The HRD comes after the timing fields, so an expected rate code of 3 (50 / (2 * 1) = 25 frames
// per second) shows that a hard HRD does not spoil the rate already read.
Vui hrd(int64_t cpb_count_minus1) {
  Vui v = timing(1, 50, true);
  v.cpb_count_minus1 = cpb_count_minus1;
  return v;
}

// frame_rate_code holds 7 before each parse, aspect_ratio 0.
const SpsCase kSpsCases[] = {
    {__LINE__, "high_1080p_cropped", 100, 0, 40, 120, 68, true, 0, 0, 0, 4, false, false, false, {},
     1920, 1080, 1, 0, 7},
    {__LINE__, "main_1080i_field_pairs", 77, 0, 40, 120, 34, false, 0, 0, 0, 2, false, false, false, {},
     1920, 1080, 0, 0, 7},
    {__LINE__, "side_crops", 77, 0, 30, 45, 36, true, 4, 4, 0, 0, false, false, false, {}, 704, 576, 1, 0, 7},
    {__LINE__, "fixed_rate_2500", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true,
     timing(1000, 50000, true), 720, 576, 1, 0, 3},
    {__LINE__, "rate_not_fixed", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true,
     timing(1000, 50000, false), 720, 576, 1, 0, 7},
    {__LINE__, "rate_59_94", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true,
     timing(1001, 120000, true), 720, 576, 1, 0, 7},
    {__LINE__, "rate_23_976", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true,
     timing(1001, 48000, true), 720, 576, 1, 0, 1},
    // Escaped in the stream: time_scale 50 is written 00 00 00 32.
    {__LINE__, "time_scale_with_zero_bytes", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true,
     timing(1, 50, true), 720, 576, 1, 0, 3},
    // 100 times the time scale passes the 32-bit range.
    {__LINE__, "large_time_scale", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true,
     timing(1000000, 50000000, true), 720, 576, 1, 0, 3},
    {__LINE__, "extended_sar_40_33", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true, sar(255, 40, 33),
     720, 576, 1, 5, 7},
    {__LINE__, "extended_sar_60_33", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true, sar(255, 60, 33),
     720, 576, 1, 254, 7},
    {__LINE__, "extended_sar_44_33", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true, sar(255, 44, 33),
     720, 576, 1, 253, 7},
    {__LINE__, "extended_sar_unlisted", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true, sar(255, 7, 5),
     720, 576, 1, 255, 7},
    {__LINE__, "aspect_idc", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true, sar(14), 720, 576, 1, 14, 7},
    {__LINE__, "scaling_lists", 100, 0, 41, 120, 68, true, 0, 0, 0, 4, true, false, false, {}, 1920, 1080, 1, 0, 7},
    {__LINE__, "poc_type_1", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, true, false, {}, 720, 576, 1, 0, 7},
    {__LINE__, "hrd", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true, hrd(1), 720, 576, 1, 0, 3},
    // A CPB count far beyond H.264's 32 must not loop billions of times.
    {__LINE__, "hrd_cpb_count_damaged", 77, 0, 30, 45, 36, true, 0, 0, 0, 0, false, false, true,
     hrd(0xFFFFFFFE), 720, 576, 1, 0, 3},
};

// Rates are compared through frame_rate_code: 50000 / (2 * 1000) is 25 and gives 3, 48000 / (2 *
// 1001) is about 23.976 and gives 1.
class SpsTest : public ::testing::TestWithParam<SpsCase> {};

TEST_P(SpsTest, ReadsSizeScanAspectAndRate) {
  const SpsCase &c = GetParam();
  Buffer b(sps_stream(c));
  mpeg_stream_info info{};
  // A value other than 0 makes it visible when the parser leaves the field alone, as it must for
  // rate_not_fixed and for sets without a VUI.
  info.frame_rate_code = 7;
  // The 8 bytes left out are the picture parameter set at the end. Its start code is still in the
  // reader's buffer and marks where the set ends.
  ASSERT_EQ(h264_parse_sps(&b.reader, &info, static_cast<int32_t>(b.bytes.size() - 8)), 0);
  EXPECT_EQ(info.video_codec, MPEG_VIDEO_H264);
  EXPECT_EQ(info.profile_level, c.constraints << 16 | c.profile_idc << 8 | c.level_idc);
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, c.height);
  EXPECT_EQ(info.progressive, c.progressive);
  EXPECT_EQ(info.aspect_ratio, c.aspect_ratio);
  EXPECT_EQ(info.frame_rate_code, c.frame_rate_code);
}

INSTANTIATE_TEST_SUITE_P(SequenceParameterSets, SpsTest, ::testing::ValuesIn(kSpsCases),
                         [](const ::testing::TestParamInfo<SpsCase> &i) { return std::string(i.param.name); });

TEST(SpsSearchTest, NeedsAParameterSetThatAnotherStartCodeFollows) {
  SpsCase c = kSpsCases[0];
  Bytes sps = Bytes{0, 0, 0, 1, 0x67} + zm_mpeg_test::escape_nal(sps_rbsp(c));
  mpeg_stream_info info{};
  Buffer last(Bytes{0, 0, 1, 0x09, 0xF0} + sps);
  // The set is complete but is the last unit in the buffer. With no start code behind it its end
  // is unknown, and the search reports -1.
  EXPECT_EQ(h264_parse_sps(&last.reader, &info, static_cast<int32_t>(sps.size() + 5)), -1);
  Buffer none(Bytes{0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88});
  EXPECT_EQ(h264_parse_sps(&none.reader, &info, 15), -1);
  // Both failed searches share this info, so a codec still at 0 shows that neither of them marked
  // the stream as H.264.
  EXPECT_EQ(info.video_codec, 0);
}

TEST(SpsSearchTest, TruncatedParameterSetReadsZerosNotTheNextUnit) {
  // The set ends after level_idc; the unit behind it would give a size of
  // its own if the reader went on into it.
  Bytes data = Bytes{0, 0, 1, 0x67, 77, 0x40, 30} + Bytes{0, 0, 1, 0x68, 0x0A, 0xBC, 0xDE, 0xF1, 0x23};
  Buffer b(data);
  mpeg_stream_info info{};
  EXPECT_EQ(h264_parse_sps(&b.reader, &info, static_cast<int32_t>(data.size())), 0);
  EXPECT_EQ(info.video_codec, MPEG_VIDEO_H264);
  // The byte 0x40 holds the constraint bits 010, which is 2, and 2 << 16 equals 1 << 17.
  EXPECT_EQ(info.profile_level, 1 << 17 | 77 << 8 | 30);
  // Fields read as zeros decode to 0, so width is (0 + 1) * 16. The frame_mbs_only bit also reads
  // 0, which makes the single height unit 32 lines and the scan interlaced.
  EXPECT_EQ(info.width, 16);
  EXPECT_EQ(info.height, 32);
  EXPECT_EQ(info.progressive, 0);
}

// ---- audio headers ----

struct AudioCase {
  int line;
  const char *name;
  // The four header bytes with the first one on top, so the sync bits are the highest.
  uint32_t word;
  bool adts_only;  // mpeg_parse_adts_header instead of mpeg_parse_audio_header
  int codec, sample_rate, bitrate, channels;
};

void PrintTo(const AudioCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

// Fields a reader leaves alone keep these values.
constexpr int kUntouched = 777;

// In 0xFFFB90C0 the byte FB holds version 11 (MPEG-1) and layer 01 (layer 3), 9 is the rate index
// for 128000, the next two bits 00 mean 44100, and the mode bits 11 in C0 mean mono. In the ADTS
// word 0xFFF15080 the byte 50 holds profile 1, giving codec 128 + 1, and rate index 4, 44100; the
// channel count 2 spans the last bit of that byte and the top two of the next. Rate indexes 0 and
// 15 expect a bit rate of 0.
const AudioCase kAudioCases[] = {
    {__LINE__, "mpeg2_layer2_22050", 0xFFF58000, false, 10, 22050, 64000, 2},
    {__LINE__, "mpeg1_layer2_48000", 0xFFFDA400, false, 6, 48000, 192000, 2},
    {__LINE__, "mpeg1_layer3_mono", 0xFFFB90C0, false, 7, 44100, 128000, 1},
    {__LINE__, "mpeg1_layer1_32000", 0xFFFFE800, false, 5, 32000, 448000, 2},
    {__LINE__, "mpeg2_layer1", 0xFFF74400, false, 9, 24000, 64000, 2},
    {__LINE__, "mpeg25_layer3", 0xFFE35000, false, 4, 44100, 40000, 2},
    {__LINE__, "free_format_index_0", 0xFFFD0400, false, 6, 48000, 0, 2},
    {__LINE__, "bad_index_15", 0xFFFDF400, false, 6, 48000, 0, 2},
    {__LINE__, "reserved_version", 0xFFEBA400, false, 1, kUntouched, kUntouched, kUntouched},
    {__LINE__, "layer_bits_00_is_adts", 0xFFF15080, false, 129, 44100, kUntouched, 2},
    {__LINE__, "adts_main_48000", 0xFFF10C80, true, 128, 48000, kUntouched, 2},
    {__LINE__, "adts_lc_six_channels", 0xFFF15180, true, 129, 44100, kUntouched, 6},
    {__LINE__, "adts_ssr", 0xFFF18C40, true, 130, 48000, kUntouched, 1},
    {__LINE__, "adts_profile_3", 0xFFF1CC80, true, 1, 48000, kUntouched, 2},
    {__LINE__, "adts_rate_index_12", 0xFFF17080, true, 129, 0, kUntouched, 2},
};

class AudioTest : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioTest, ReadsFrameHeader) {
  const AudioCase &c = GetParam();
  mpeg_stream_info info{};
  info.sample_rate = info.audio_bitrate = info.audio_channels = kUntouched;
  // Layer bits 00 are not an MPEG audio layer but mark ADTS, so a word sent through the general
  // reader must end with the same result as one given to the ADTS reader directly.
  if (c.adts_only)
    mpeg_parse_adts_header(&info, c.word);
  else
    mpeg_parse_audio_header(&info, c.word);
  EXPECT_EQ(info.audio_codec, c.codec);
  EXPECT_EQ(info.sample_rate, c.sample_rate);
  EXPECT_EQ(info.audio_bitrate, c.bitrate);
  EXPECT_EQ(info.audio_channels, c.channels);
}

INSTANTIATE_TEST_SUITE_P(AudioHeaders, AudioTest, ::testing::ValuesIn(kAudioCases),
                         [](const ::testing::TestParamInfo<AudioCase> &i) { return std::string(i.param.name); });

struct PrivateCase {
  int line;
  const char *name;
  Bytes data;
  int32_t substream;
  // The LPCM rows have no data in the reader; their format comes from this word alone.
  uint32_t header_word;
  int32_t consumed;
  int codec, sample_rate, bitrate, channels;
};

void PrintTo(const PrivateCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

// AC-3 sync info and bit stream info: fscod and frmsizecod, bsid 8, acmod.
Bytes ac3(int fscod, int frmsizecod, int acmod) {
  // Two CRC bytes, the rate codes, 0x40 for bsid 8 in the top five bits, then acmod in the top
  // three bits of its byte. The consumed count ends just before the acmod byte: 2 + 4 = 6 with the
  // sync word, 4 without.
  return Bytes{0x12, 0x34, static_cast<uint8_t>(fscod << 6 | frmsizecod), 0x40,
               static_cast<uint8_t>(acmod << 5), 0, 0, 0};
}

// AC-3 frame size codes come in pairs per bit rate, so 28 is entry 14, 384000, and 37 is entry 18,
// 640000. Mode 7 expects 5 channels and mode 0, two separate mono channels, expects 2. For LPCM
// the low byte 0x95 is 10 01 0 101: 24 bits, 96000 Hz and 5 + 1 channels, hence 96000 * 24 * 6 =
// 13824000. A reserved width leaves no sample size to multiply, so its bit rate is 0.
const PrivateCase kPrivateCases[] = {
    {__LINE__, "ac3_from_sync_word", Bytes{0x0B, 0x77} + ac3(0, 28, 7), 0x80, 0, 6, 16, 48000, 384000, 5},
    {__LINE__, "ac3_after_sync_word", ac3(0, 28, 7), 0x81, 0, 4, 16, 48000, 384000, 5},
    {__LINE__, "ac3_44100_stereo", Bytes{0x0B, 0x77} + ac3(1, 18, 2), 0x80, 0, 6, 16, 44100, 160000, 2},
    {__LINE__, "ac3_mono_640", Bytes{0x0B, 0x77} + ac3(2, 37, 1), 0x80, 0, 6, 16, 32000, 640000, 1},
    {__LINE__, "ac3_bad_rate_code", Bytes{0x0B, 0x77} + ac3(3, 40, 0), 0x80, 0, 6, 16, 0, 32000, 2},
    {__LINE__, "dts", Bytes{0x7F, 0xFE, 0x80, 0x01, 0, 0}, 0x88, 0, 4, 32, kUntouched, kUntouched, kUntouched},
    {__LINE__, "lpcm_16_bit_48k_stereo", Bytes{}, 0xA0, 0x01, 0, 64, 48000, 1536000, 2},
    {__LINE__, "lpcm_24_bit_96k_six", Bytes{}, 0xA1, 0x0195, 0, 64, 96000, 13824000, 6},
    {__LINE__, "lpcm_reserved_width", Bytes{}, 0xA0, 0xC1, 0, 64, 48000, 0, 2},
    {__LINE__, "other_substream", Bytes{0x0B, 0x77, 0, 0}, 0x20, 0, 0, 0, kUntouched, kUntouched, kUntouched},
};

class PrivateAudioTest : public ::testing::TestWithParam<PrivateCase> {};

TEST_P(PrivateAudioTest, ReadsSubstreamHeader) {
  const PrivateCase &c = GetParam();
  Buffer b(c.data);
  mpeg_stream_info info{};
  info.sample_rate = info.audio_bitrate = info.audio_channels = kUntouched;
  EXPECT_EQ(mpeg_parse_private_audio(&b.reader, &info, c.substream, c.header_word), c.consumed);
  // A substream of another kind must leave the reader where it was, with 0 consumed, even if its
  // data starts with the AC-3 sync word.
  EXPECT_EQ(mpeg_bits_buffer_offset(&b.reader), c.consumed);
  EXPECT_EQ(info.audio_codec, c.codec);
  EXPECT_EQ(info.sample_rate, c.sample_rate);
  EXPECT_EQ(info.audio_bitrate, c.bitrate);
  EXPECT_EQ(info.audio_channels, c.channels);
}

INSTANTIATE_TEST_SUITE_P(PrivateStreamAudio, PrivateAudioTest, ::testing::ValuesIn(kPrivateCases),
                         [](const ::testing::TestParamInfo<PrivateCase> &i) { return std::string(i.param.name); });

}  // namespace
