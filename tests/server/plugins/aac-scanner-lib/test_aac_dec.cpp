// The bit reader, AudioSpecificConfig, ADTS search and program config
// element, on hand-made bit strings.

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <memory>
#include <vector>

#include "aac_test_support.h"

namespace {

// Test cases print as their source line.
using aac_test::operator<<;

using aac_test::BitWriter;

// ---- Bit reader ----

TEST(AacBits, ReadsPastTheEndGiveZerosAndThePositionRunsOn) {
  // A heap block of exactly three bytes: any read beyond it would be an
  // address error under the sanitizers.
  std::unique_ptr<uint8_t[]> data(new uint8_t[3]{0xA5, 0xFF, 0x81});
  aac_bits bits;
  aac_bits_init(&bits, data.get(), 3);
  // The bytes are 10100101 11111111 10000001, most significant bit first. Three bits give 101, the
  // next seven give 0010111 (0x17), and the last fourteen give 11111110000001 (0x3F81), so 3 + 7 +
  // 14 ends on bit 24.
  EXPECT_EQ(aac_bits_read(&bits, 3), 0x5u);
  EXPECT_EQ(aac_bits_read(&bits, 7), 0x17u) << "across a byte boundary";
  EXPECT_EQ(aac_bits_read(&bits, 14), 0x3F81u & 0x3FFFu);
  EXPECT_EQ(bits.position, 24u);
  EXPECT_FALSE(aac_bits_overrun(&bits)) << "ending on the last bit is no overrun";
  // A read past the end still adds its full width, 24 + 28 = 52. That running position is what
  // lets the overrun be told afterwards from the position and the size.
  EXPECT_EQ(aac_bits_read(&bits, 28), 0u);
  EXPECT_EQ(bits.position, 52u);
  EXPECT_TRUE(aac_bits_overrun(&bits));

  // A fresh init on the same block resets the position, so the second half starts from bit 0
  // again.
  aac_bits_init(&bits, data.get(), 3);
  aac_bits_skip(&bits, 20);
  EXPECT_EQ(aac_bits_read(&bits, 8), 0x10u) << "the last nibble, then zeros";
  aac_bits_skip(&bits, 5);
  EXPECT_EQ(bits.position, 33u);
  // Skipping 5 from bit 28 gives 33, and aligning rounds up to the next multiple of 8, which is 40
  // even though the block ends at 24.
  aac_bits_byte_align(&bits);
  EXPECT_EQ(bits.position, 40u);
}

// At offset 7 a 28-bit field covers bits 7 to 34 and so touches five bytes, more than one 32-bit
// load can hold. The loop takes the reader through all eight alignments within a byte.
TEST(AacBits, TwentyEightBitReadsAtEveryOffset) {
  std::vector<uint8_t> data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  uint64_t all = 0;
  for (uint8_t b : data) all = (all << 8) | b;
  for (uint32_t offset = 0; offset < 8; ++offset) {
    aac_bits bits;
    aac_bits_init(&bits, data.data(), 8);
    aac_bits_skip(&bits, offset);
    // The eight bytes form one 64-bit number with the first byte on top, so the field at an offset
    // lies 64 - offset - 28 bits above the bottom: a shift of 36 at offset 0 and 29 at offset 7.
    uint32_t expected = static_cast<uint32_t>((all >> (64 - offset - 28)) & 0x0FFFFFFFu);
    EXPECT_EQ(aac_bits_peek(&bits, 28), expected) << "offset " << offset;
  }
}

// ---- AudioSpecificConfig ----

struct AscCase {
  // One configuration and the state expected after parsing it. A refused row can stop at rc
  // because the test returns before it compares the later fields; an accepted row must give at
  // least index and factor, whose defaults of 0 match no accepted result here.
  int line;
  const char *what;
  std::vector<std::pair<uint32_t, int>> fields;  // value, width
  int32_t rc;
  int32_t index = 0;        // prog sampling index afterwards (rate reported)
  int32_t sbr_enable = 0;   // still allowed to look for SBR in the frame
  int32_t factor = 0;       // upsampling factor
  int32_t downsampled = 0;
  int32_t sbr_present = 0;
  int32_t ps_present = 0;
};

// object type, sampling index, channel configuration, then GASpecificConfig.
std::vector<std::pair<uint32_t, int>> asc(uint32_t ot, uint32_t index, uint32_t channels) {
  // These are 5 + 4 + 4 + 3 = 16 bits, so whatever is appended starts on a byte boundary. The
  // three zero bits are the GASpecificConfig flags; rows that need one set write the fields out by
  // hand.
  return {{ot, 5}, {index, 4}, {channels, 4}, {0, 3}};
}

std::vector<std::pair<uint32_t, int>> with(std::vector<std::pair<uint32_t, int>> a,
                                           std::vector<std::pair<uint32_t, int>> b) {
  // The first list is taken by value, so it can be extended and returned while the caller's list
  // stays as it was. Nested calls build configurations of three parts.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The backward-compatible SBR extension with its extension index.
std::vector<std::pair<uint32_t, int>> sbr_ext(uint32_t index) { return {{0x2B7, 11}, {5, 5}, {1, 1}, {index, 4}}; }

class AudioSpecificConfig : public ::testing::TestWithParam<AscCase> {};

TEST_P(AudioSpecificConfig, SignallingAndRefusals) {
  const AscCase &c = GetParam();
  BitWriter w;
  for (const auto &f : c.fields) w.put(f.first, f.second);
  // Sixteen bits are more than the 11-bit 0x2B7 pattern, so a look for the extension after a plain
  // configuration meets zeros and not the end of the input.
  w.put(0, 16).align();  // a frame would follow; zeros here
  aac_test::State state;
  state.read(w.data());
  EXPECT_EQ(aac_dec_audio_specific_config(state.get()), c.rc) << c.what << " (line " << c.line << ")";
  if (c.rc != 0) return;
  EXPECT_EQ(state->prog.sampling_frequency_index, c.index) << c.what;
  EXPECT_EQ(state->sbr_enable, c.sbr_enable) << c.what;
  EXPECT_EQ(state->mc.upsampling_factor, c.factor) << c.what;
  EXPECT_EQ(state->mc.downsampled_sbr, c.downsampled) << c.what;
  EXPECT_EQ(state->mc.sbr_present, c.sbr_present) << c.what;
  EXPECT_EQ(state->mc.ps_present, c.ps_present) << c.what;
}

// After rc the columns run index, sbr_enable, factor, downsampled, sbr_present, ps_present. Three
// index steps down double the rate, so a 24000 core (6) with SBR reports 3, which is 48000, with
// factor 2. When SBR is signalled but cannot be used, the core index stays, sbr_enable is 0 and
// sbr_present is still 1. An extension rate equal to the core rate gives factor 1 with downsampled
// set.
const AscCase ASC_CASES[] = {
    {__LINE__, "LC 44100 stereo: no SBR search", asc(2, 4, 2), 0, 4, 0, 1, 0, 0, 0},
    {__LINE__, "LC 24000: implicit SBR doubles the rate", asc(2, 6, 1), 0, 3, 1, 2, 0, 1, 0},
    {__LINE__, "LTP 24000: implicit SBR only for LC", asc(4, 6, 1), 0, 6, 0, 1, 0, 0, 0},
    {__LINE__, "explicit rate (index 15) refused", with({{2, 5}, {15, 4}, {24000, 24}}, {{1, 4}, {0, 3}}), 1},
    {__LINE__, "index 13 refused", asc(2, 13, 1), 1},
    {__LINE__, "AAC Main refused", asc(1, 4, 2), 1},
    {__LINE__, "three channels need the multichannel flag", asc(2, 4, 3), 1},
    {__LINE__, "dependsOnCoreCoder refused", {{2, 5}, {4, 4}, {2, 4}, {2, 3}}, 1},
    {__LINE__, "extensionFlag3 refused", with({{2, 5}, {4, 4}, {2, 4}, {1, 3}}, {{1, 1}}), 1},
    {__LINE__, "hierarchical SBR on a 24000 core", {{5, 5}, {6, 4}, {1, 4}, {3, 4}, {2, 5}, {0, 3}}, 0, 3, 1, 2, 0,
     1, 0},
    {__LINE__, "hierarchical PS on a 24000 core", {{29, 5}, {6, 4}, {1, 4}, {3, 4}, {2, 5}, {0, 3}}, 0, 3, 1, 2, 0,
     1, 1},
    {__LINE__, "hierarchical SBR on a 44100 core: disabled", {{5, 5}, {4, 4}, {2, 4}, {15, 4}, {0, 24}, {2, 5}, {0, 3}},
     0, 4, 0, 1, 0, 1, 0},
    {__LINE__, "0x2B7 with extension index 6: downsampled SBR", with(asc(2, 6, 1), sbr_ext(6)), 0, 6, 1, 1, 1, 1, 0},
    {__LINE__, "0x2B7 with extension index 3: 48000", with(asc(2, 6, 1), sbr_ext(3)), 0, 3, 1, 2, 0, 1, 0},
    {__LINE__, "0x2B7 on core and extension index 3: SBR off", with(asc(2, 3, 2), sbr_ext(3)), 0, 3, 0, 1, 1, 1, 0},
    {__LINE__, "0x2B7 above 48000: SBR off", with(asc(2, 4, 2), sbr_ext(1)), 0, 4, 0, 1, 0, 1, 0},
    {__LINE__, "0x2B7 extension index without a rate: SBR off", with(asc(2, 6, 1), sbr_ext(13)), 0, 6, 0, 1, 0, 1,
     0},
    {__LINE__, "0x2B7 then 0x548 with PS", with(with(asc(2, 6, 1), sbr_ext(3)), {{0x548, 11}, {1, 1}}), 0, 3, 1, 2,
     0, 1, 1},
    {__LINE__, "0x2B7 without SBR", with(asc(2, 6, 1), {{0x2B7, 11}, {5, 5}, {0, 1}}), 0, 6, 1, 1, 0, 0, 0},
};

// Each row becomes a test of its own, so a new row needs no other registration.
INSTANTIATE_TEST_SUITE_P(Aac, AudioSpecificConfig, ::testing::ValuesIn(ASC_CASES));

TEST(AudioSpecificConfigChannels, MultichannelFlagAndProgramConfig) {
  BitWriter w;
  for (const auto &f : asc(2, 4, 6)) w.put(f.first, f.second);
  w.put(0, 16);
  aac_test::State state;
  state.read(w.data());
  // The flag has to be set before the parse. Without it the table above expects a configuration of
  // three channels to be refused.
  state->multichannel = 1;
  EXPECT_EQ(aac_dec_audio_specific_config(state.get()), 0);
  EXPECT_EQ(state->mc.nch, 6);

  // Channel configuration 0: a program config element with one CPE.
  BitWriter p;
  // Object type, index, channel configuration 0 and the three flag bits fill exactly 16 bits, so
  // the program config element begins on a byte boundary and its later alignment falls the same
  // way from either starting point.
  p.put(2, 5).put(4, 4).put(0, 4).put(0, 3);
  p.put(3, 4).put(1, 2).put(4, 4);                               // tag, profile, index
  // One front element, then no side, back, LFE, data or coupling elements. The widths differ: four
  // bits for most counts, two for LFE and three for data.
  p.put(1, 4).put(0, 4).put(0, 4).put(0, 2).put(0, 3).put(0, 4);  // counts
  p.put(0, 3);                                                    // no mixdowns
  p.put(1, 1).put(5, 4);                                          // front: CPE tag 5
  // The alignment comes before the 8-bit comment length, here 0. The last 16 zeros stand for the
  // frame that would follow.
  p.align().put(0, 8).put(0, 16);
  aac_test::State pce_state;
  pce_state.read(p.data());
  EXPECT_EQ(aac_dec_audio_specific_config(pce_state.get()), 0);
  EXPECT_EQ(pce_state->mc.nch, 2);
  EXPECT_EQ(pce_state->first_program_tag, 3);
  EXPECT_EQ(pce_state->prog.front.ele_tag[0], 5);
}

// ---- ADTS ----

std::vector<uint8_t> adts_frame(uint32_t profile, uint32_t index, uint32_t channels, uint32_t length,
                                bool protection_absent = true) {
  // The fields add up to 16 + 12 + 28 = 56 bits, a header of 7 bytes, or 9 with the CRC word. The
  // profile is the object type minus one, so 1 is LC and 3 is LTP. The length counts the header
  // too and must not be smaller than it, or the resize below would cut the header off.
  BitWriter w;
  w.put(0xFFF, 12).put(0, 1).put(0, 2).put(protection_absent ? 1 : 0, 1);
  w.put(profile, 2).put(index, 4).put(0, 1).put(channels, 3).put(0, 2);
  w.put(0, 2).put(length, 13).put(0x7FF, 11).put(0, 2);
  if (!protection_absent) w.put(0xBEEF, 16);
  std::vector<uint8_t> frame = w.data();
  frame.resize(length, 0);
  return frame;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// One input and the answer to a header search. The fields after rc are compared when rc is 0, so
// rows that expect a failure leave them out.
struct AdtsCase {
  int line;
  const char *what;
  std::vector<uint8_t> data;
  int32_t rc;
  uint32_t position = 0;  // bits, after the header
  int32_t index = 0;
  int32_t nch = 0;
};

class AdtsHeader : public ::testing::TestWithParam<AdtsCase> {};

TEST_P(AdtsHeader, SearchValidateAccept) {
  const AdtsCase &c = GetParam();
  aac_test::State state;
  state.read(c.data);
  // A zero pattern and a zero lock make this a search with no earlier header to compare against;
  // the first accepted header raises the lock to 1.
  uint32_t pattern = 0;
  int32_t lock = 0;
  EXPECT_EQ(aac_dec_adts_header(state.get(), &pattern, &lock, 3), c.rc) << c.what << " (line " << c.line << ")";
  if (c.rc != 0) return;
  EXPECT_EQ(state->bits.position, c.position) << c.what;
  EXPECT_EQ(state->prog.sampling_frequency_index, c.index) << c.what;
  EXPECT_EQ(state->mc.nch, c.nch) << c.what;
  EXPECT_EQ(lock, 1);
}

// Used for headers that are well formed but unusable. The copies give every header but the last a
// valid successor, so the search fails because of the header's contents (1) and not for want of a
// next header (30).
std::vector<uint8_t> repeat(const std::vector<uint8_t> &frame, int times) {
  std::vector<uint8_t> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), frame.begin(), frame.end());
  return all;
}

// A header whose frame length points at no header, then zeros (no sync),
// then the real stream.
std::vector<uint8_t> false_sync() {
  // The fake header claims 20 bytes, and the resize to 30 leaves zeros at byte 20 where its
  // successor should be. The real frames start at bytes 30 and 70, so the accepted position is (30
  // + 7) * 8 = 296 bits.
  std::vector<uint8_t> fake = adts_frame(1, 4, 2, 20);
  fake.resize(30, 0);
  return join({fake, adts_frame(1, 4, 2, 40), adts_frame(1, 4, 2, 40)});
}

// Positions are the header's start plus its own size: 7 * 8 = 56, or 9 * 8 = 72 with a CRC. A
// result of 30 is the return code for finding no validated header, not a length: the 200-byte row
// and the empty row give it as well.
const AdtsCase ADTS_CASES[] = {
    {__LINE__, "LC 44100 stereo", join({adts_frame(1, 4, 2, 30), adts_frame(1, 4, 2, 30)}), 0, 56, 4, 2},
    {__LINE__, "CRC word read: 9 bytes", join({adts_frame(1, 4, 1, 30, false), adts_frame(1, 4, 1, 30, false)}), 0,
     72, 4, 1},
    {__LINE__, "24000: implicit SBR", join({adts_frame(1, 6, 1, 30), adts_frame(1, 6, 1, 30)}), 0, 56, 3, 1},
    {__LINE__, "LTP accepted", join({adts_frame(3, 4, 2, 30), adts_frame(3, 4, 2, 30)}), 0, 56, 4, 2},
    {__LINE__, "false first syncword", false_sync(), 0, (30 + 7) * 8, 4, 2},
    {__LINE__, "leading bytes before the first header",
     join({std::vector<uint8_t>(5, 0x42), adts_frame(1, 4, 2, 30), adts_frame(1, 4, 2, 30)}), 0, (5 + 7) * 8, 4, 2},
    {__LINE__, "AAC Main unusable", repeat(adts_frame(0, 4, 2, 30), 6), 1},
    {__LINE__, "SSR unusable", repeat(adts_frame(2, 4, 2, 30), 6), 1},
    {__LINE__, "5.1 unusable", repeat(adts_frame(1, 4, 6, 30), 6), 1},
    {__LINE__, "index 12 unusable", repeat(adts_frame(1, 12, 2, 30), 6), 1},
    {__LINE__, "one frame: no next header to validate", adts_frame(1, 4, 2, 30), 30},
    {__LINE__, "no syncword", std::vector<uint8_t>(200, 0x55), 30},
    {__LINE__, "empty input", {}, 30},
};

INSTANTIATE_TEST_SUITE_P(Aac, AdtsHeader, ::testing::ValuesIn(ADTS_CASES));

TEST(AdtsHeaderLocked, TheLockedSearchComparesTheWholeFixedHeader) {
  // Inside the first frame's payload, two headers of another rate that
  // validate each other: only the 12-bit search stops at them.
  std::vector<uint8_t> first = adts_frame(1, 4, 2, 30);
  // A length of 10 makes the copy at byte 10 point to the copy at byte 20, which in turn points to
  // the real header at byte 30, so both pass the next-header check.
  std::vector<uint8_t> fake = adts_frame(1, 3, 2, 10);
  std::copy(fake.begin(), fake.begin() + 7, first.begin() + 10);
  std::copy(fake.begin(), fake.begin() + 7, first.begin() + 20);
  // Three real frames start at bytes 0, 30 and 60. The third is needed because the header at 30 is
  // accepted in the second call and must itself be followed by a header.
  std::vector<uint8_t> data = join({first, adts_frame(1, 4, 2, 30), adts_frame(1, 4, 2, 30)});

  aac_test::State state;
  state.read(data);
  uint32_t pattern = 0;
  int32_t lock = 0;
  ASSERT_EQ(aac_dec_adts_header(state.get(), &pattern, &lock, 0), 0) << "the first frame, unlocked";
  EXPECT_EQ(state->bits.position, 56u);
  // The search resumes at byte 7 and meets the fakes at bytes 10 and 20. The pattern and lock kept
  // from the first call make it pass them, since their sampling index is 3 and not 4.
  ASSERT_EQ(aac_dec_adts_header(state.get(), &pattern, &lock, 0), 0) << "locked";
  EXPECT_EQ(state->bits.position, (30u + 7u) * 8u);
  EXPECT_EQ(lock, 2);

  aac_test::State unlocked;
  unlocked.read(data);
  // The same starting point as the locked search, but with the lock back at 0. The fake at byte 10
  // is now accepted, even though the pattern variable still holds its earlier value.
  unlocked->bits.position = 56;
  lock = 0;
  ASSERT_EQ(aac_dec_adts_header(unlocked.get(), &pattern, &lock, 3), 0);
  EXPECT_EQ(unlocked->bits.position, (10u + 7u) * 8u);
  EXPECT_EQ(unlocked->prog.sampling_frequency_index, 3);
}

// ---- Program config element ----

struct PceCase {
  // One program config element and what the parser makes of it. The front list drives both the
  // element count and the entries written for it.
  int line;
  const char *what;
  int32_t tag;
  int32_t index;
  std::vector<int> front;  // 1 CPE, 0 SCE
  int32_t rc;
  int32_t nch;             // after the call
};

class ProgramConfig : public ::testing::TestWithParam<PceCase> {};

TEST_P(ProgramConfig, AcceptedRefusedOrIgnored) {
  const PceCase &c = GetParam();
  aac_test::State state;
  // The element's own index is checked against this one. The channel count is preset to 1 so that
  // a refused element can be seen to have left it alone.
  state->prog.sampling_frequency_index = 4;
  state->mc.nch = 1;
  BitWriter w;
  w.put(c.tag, 4).put(1, 2).put(c.index, 4);
  // The counts are front, side 0, back 0, LFE 1, data 1 and coupling 0. The LFE and data elements
  // are there so that their tags have to be skipped to reach the comment.
  w.put(c.front.size(), 4).put(0, 4).put(0, 4).put(1, 2).put(1, 3).put(0, 4);
  w.put(1, 1).put(3, 4).put(0, 1).put(0, 1);  // mono mixdown element 3
  for (size_t i = 0; i < c.front.size(); ++i) w.put(c.front[i], 1).put(i, 4);
  w.put(7, 4);  // the LFE tag
  w.put(2, 4);  // the data element tag
  w.align().put(3, 8).put('a', 8).put('b', 8).put('c', 8);
  // Ones after the element act as a marker: the position must stop right before them, hence the 16
  // taken off below.
  w.put(0xFFFF, 16);
  state.read(w.data());
  aac_prog_config pce;
  EXPECT_EQ(aac_dec_prog_config(state.get(), &pce), c.rc) << c.what << " (line " << c.line << ")";
  EXPECT_EQ(state->mc.nch, c.nch) << c.what;
  // The two kinds of refusal differ. A wrong sampling index puts the reader back at the start,
  // while an unsupported front layout returns 1 after the whole element has been read.
  if (c.index != 4) {
    EXPECT_EQ(state->bits.position, 0u) << "a refused index steps back";
  } else {
    EXPECT_EQ(state->bits.position, w.bit_count() - 16) << "every field and the comment consumed";
    EXPECT_EQ(pce.comment_bytes, 3);
    EXPECT_EQ(pce.comments[2], 'c');
  }
}

const PceCase PCE_CASES[] = {
    {__LINE__, "one CPE", 2, 4, {1}, 0, 2},
    {__LINE__, "two SCEs", 2, 4, {0, 0}, 0, 1},
    {__LINE__, "another sampling index", 2, 3, {1}, 1, 1},
    {__LINE__, "three front elements beginning with an SCE", 2, 4, {0, 1, 1}, 1, 1},
    {__LINE__, "two front elements beginning with a CPE", 2, 4, {1, 0}, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Aac, ProgramConfig, ::testing::ValuesIn(PCE_CASES));

TEST(ProgramConfigTags, OnlyTheFirstProgramIsDecoded) {
  aac_test::State state;
  state->prog.sampling_frequency_index = 4;
  // The 17 zeros cover the side, back, LFE, data and coupling counts (4 + 4 + 2 + 3 + 4) in one
  // write. The cpe argument picks a pair or a single channel as the one front element.
  auto pce_bits = [](int tag, int cpe) {
    BitWriter w;
    w.put(tag, 4).put(1, 2).put(4, 4).put(1, 4).put(0, 17).put(0, 3).put(cpe, 1).put(0, 4);
    w.align().put(0, 8);
    return w.data();
  };
  aac_prog_config pce;
  std::vector<uint8_t> first = pce_bits(1, 1);
  state.read(first);
  ASSERT_EQ(aac_dec_prog_config(state.get(), &pce), 0);
  EXPECT_EQ(state->mc.nch, 2);
  // The second program holds a single channel, so had it been taken the count would drop from 2 to
  // 1. It still returns 0, because an ignored program is no error.
  std::vector<uint8_t> second = pce_bits(2, 0);
  state.read(second);
  EXPECT_EQ(aac_dec_prog_config(state.get(), &pce), 0);
  EXPECT_EQ(state->mc.nch, 2) << "a program of another tag is ignored";
  EXPECT_EQ(state->first_program_tag, 1);

  // Under implicit SBR the state's index is the doubled rate's; the PCE
  // carries the core index, three above it.
  aac_test::State sbr;
  sbr->prog.sampling_frequency_index = 3;
  sbr->mc.upsampling_factor = 2;
  std::vector<uint8_t> core = pce_bits(1, 0);
  // Index 6 is 0110 and straddles the two bytes: 01 goes into the low bits of the first and 10
  // into the top bits of the second, replacing the index 4 that the lambda wrote.
  core[0] = static_cast<uint8_t>((core[0] & 0xFC) | 1);  // index 6: bits 6-9
  core[1] = static_cast<uint8_t>((core[1] & 0x3F) | 0x80);
  sbr.read(core);
  EXPECT_EQ(aac_dec_prog_config(sbr.get(), &pce), 0);
  EXPECT_EQ(sbr->mc.sampling_index, 6);
}

}  // namespace
