// Channel elements, data stream and fill elements on hand-made bit strings:
// what each refuses, and that accepted input is consumed to its last bit.

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "aac_dec_spectral.h"
#include "aac_test_support.h"

namespace {

// Test cases print as their source line.
using aac_test::operator<<;

using aac_test::BitWriter;

// Writes the codeword that decodes to an index by searching the decoder's own range table, so the
// tests need no second copy of the codebooks. An index that is not in the table fails the test and
// writes nothing.
void put_codeword(BitWriter &w, const aac_huff_book &book, int index) {
  for (int i = 0; i < book.count; ++i) {
    const aac_huff_range &r = book.ranges[i];
    if (r.index == index) {
      // Range starts are stored left-aligned to the book's longest codeword, so the unused low
      // bits are shifted out. A 5-bit codeword in a book of at most 11 bits is shifted right by 6.
      w.put(r.start >> (book.max_length - r.length), r.length);
      return;
    }
  }
  ADD_FAILURE() << "no codeword " << index;
}

// The book's indexes are offset by 60 so that negative differences can be coded: -6 is index 54,
// and no change is index 60, a single 0 bit.
void put_scalefactor(BitWriter &w, int difference) { put_codeword(w, aac_huff_scalefactor, difference + 60); }

// global_gain and ics_info of a long window.
void put_long(BitWriter &w, int global_gain, int max_sfb, int predictor = 0) {
  // The gain is followed by the reserved bit, the window sequence and the window shape. A long
  // window has a 6-bit max_sfb and a predictor flag, 19 bits in all with the gain.
  w.put(global_gain, 8).put(0, 1).put(AAC_ONLY_LONG_SEQUENCE, 2).put(0, 1).put(max_sfb, 6).put(predictor, 1);
}

// global_gain and ics_info of eight short windows with the grouping bits.
void put_short(BitWriter &w, int global_gain, int max_sfb, uint32_t grouping) {
  // Short windows take a 4-bit max_sfb and seven grouping bits in place of the predictor flag.
  // Each grouping bit says whether windows 1 to 7 join the window before them.
  w.put(global_gain, 8).put(0, 1).put(AAC_EIGHT_SHORT_SEQUENCE, 2).put(0, 1).put(max_sfb, 4).put(grouping, 7);
}

// pulse, TNS and gain control all absent.
void put_no_tools(BitWriter &w) { w.put(0, 3); }

// Codebook 1 zero codewords for lines of spectral data.
void put_zero_lines(BitWriter &w, int lines) {
  // Index 40 is 27 + 9 + 3 + 1, the digit 1 four times, and codebook 1 subtracts one from each
  // digit. One codeword covers four lines, so lines should be a multiple of four.
  for (int i = 0; i < lines; i += 4) put_codeword(w, aac_huff_book1, 40);
}

// Codebook 11 pair (magnitude, 0) with an escape for magnitude 16 and above.
void put_escape_pair(BitWriter &w, int magnitude, int prefix) {
  // Codebook 11 has 17 values per digit, so 16 * 17 is the pair (16, 0), where 16 announces an
  // escape. The zero has no sign bit.
  put_codeword(w, aac_huff_book11, 16 * 17);
  w.put(0, 1);  // sign of the first value: positive
  for (int i = 0; i < prefix; ++i) w.put(1, 1);
  // The escape is prefix ones, a zero, then prefix + 4 bits added to 2^(prefix + 4). The prefix
  // must fit the magnitude: 8192 with prefix 9 is 2^13 plus thirteen zero bits, and 8193 differs
  // in the last of them.
  w.put(0, 1).put(static_cast<uint32_t>(magnitude - (1 << (prefix + 4))), prefix + 4);
}

// A long-window stream of one coded band (band 0, 4 lines at 44100 Hz).
void put_one_band(BitWriter &w, int cb = 1) {
  // With max_sfb 1 there is one section and one scale factor. The spectral data is always written
  // with codebook 1, so another cb is useful where the section itself is to be refused.
  put_long(w, 100, 1);
  w.put(cb, 4).put(1, 5);  // one section of one band
  put_scalefactor(w, 0);
  put_no_tools(w);
  put_zero_lines(w, 4);
}

// One element, written by a function, with the channel set-up it meets. The writers leave out the
// 3-bit element id, because the parsers are called after it has been read.
struct ElementCase {
  int line;
  const char *what;
  int32_t id;                  // AAC_ID_SCE or AAC_ID_CPE; DSE and FIL use their parsers
  int32_t object_type;
  int32_t implicit_channeling; // an AudioSpecificConfig set-up
  int32_t cpe;                 // channel set-up: CPE flag
  std::function<void(BitWriter &)> write;
  int32_t rc;
  // True on a refused row says that the refusal comes exactly after the last written bit; false
  // leaves the position unchecked.
  bool consumed;               // every written bit read, no more
};

class Elements : public ::testing::TestWithParam<ElementCase> {};

TEST_P(Elements, AnswerAndBitsConsumed) {
  const ElementCase &c = GetParam();
  BitWriter w;
  c.write(w);
  // Counted in bits before any padding to whole bytes, so the comparison below notices even one
  // bit too many.
  uint32_t written = w.bit_count();
  aac_test::State state;
  state->prog.sampling_frequency_index = 4;
  ASSERT_EQ(aac_dec_set_mc_info(state.get(), c.object_type, 4, 0, c.cpe), 0);
  // Set after aac_dec_set_mc_info so that the row's value is the one the parser sees.
  state->mc.implicit_channeling = c.implicit_channeling;
  state.read(w.data());
  int32_t rc;
  // Data stream and fill elements have parsers of their own that take no channel state, while SCE
  // and CPE share one that receives the id.
  if (c.id == AAC_ID_DSE)
    rc = aac_ics_dse(state->dse, &state->bits);
  else if (c.id == AAC_ID_FIL)
    rc = aac_ics_fill(&state->sbr_elements, &state->bits);
  else
    rc = aac_ics_channel_element(c.id, &state->bits, state.get());
  EXPECT_EQ(rc, c.rc) << c.what << " (line " << c.line << ")";
  if (c.consumed) {
    EXPECT_EQ(state->bits.position, written) << c.what << " (line " << c.line << ")";
  }
}

// A return of 1 refuses side information such as sections, scale factors and tools. A return of -1
// comes from pulse or spectral data, in several rows after all the bits have been read.
const ElementCase ELEMENT_CASES[] = {
    {__LINE__, "one zero band of codebook 1", AAC_ID_SCE, 2, 0, 0, [](BitWriter &w) { put_one_band(w.put(0, 4)); },
     0, true},
    {__LINE__, "nothing coded (max_sfb 0)", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       // With no bands there are no sections, scale factors or spectral codewords, so the three
       // tool flags directly follow ics_info.
       put_long(w.put(0, 4), 100, 0);
       put_no_tools(w);
     },
     0, true},
    {__LINE__, "max_sfb above the 49 bands of 44100 Hz", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) { put_long(w.put(0, 4), 100, 50); }, 1, false},
    {__LINE__, "predictor data in LC", AAC_ID_SCE, 2, 0, 0, [](BitWriter &w) { put_long(w.put(0, 4), 100, 1, 1); },
     1, false},
    {__LINE__, "LTP data in an LTP stream", AAC_ID_SCE, 4, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 100, 3, 1);
       // The used-band field has one bit per band, three here for max_sfb 3, so a wrong count
       // would shift everything after it.
       w.put(1, 1).put(1234, 11).put(5, 3).put(5, 3);  // ltp_data_present, lag, coef, used bands
       w.put(1, 4).put(3, 5);
       for (int b = 0; b < 3; ++b) put_scalefactor(w, 0);
       put_no_tools(w);
       put_zero_lines(w, 12);
     },
     0, true},
    {__LINE__, "codebook 12 in a section", AAC_ID_SCE, 2, 0, 0, [](BitWriter &w) { put_one_band(w.put(0, 4), 12); },
     1, false},
    {__LINE__, "a section passing max_sfb", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 100, 2);
       // A section of three bands where max_sfb allows two.
       w.put(1, 4).put(3, 5);
     },
     1, false},
    {__LINE__, "zero-length sections until the input ends", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) { put_long(w.put(0, 4), 100, 2); }, 1, false},
    {__LINE__, "scale factor above 255", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       // Scale factors accumulate from the global gain: 250 + 3 = 253 is still in range, and the
       // second step to 256 is the one refused.
       put_long(w.put(0, 4), 250, 2);
       w.put(1, 4).put(2, 5);
       put_scalefactor(w, 3);
       put_scalefactor(w, 3);
     },
     1, false},
    {__LINE__, "scale factor below 0", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 5, 1);
       w.put(1, 4).put(1, 5);
       // 5 - 6 gives -1, one below the lowest scale factor.
       put_scalefactor(w, -6);
     },
     1, false},
    {__LINE__, "noise and intensity bands", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 100, 4);
       // Two noise bands (codebook 13), one intensity band (15) and one ordinary band (1) add up
       // to max_sfb 4.
       w.put(13, 4).put(2, 5).put(15, 4).put(1, 5).put(1, 4).put(1, 5);
       w.put(300, 9);  // first noise energy
       // Noise energies, intensity positions and scale factors are coded as separate running
       // values. Just the first noise energy is a plain 9-bit number; the second is a difference
       // from it.
       put_scalefactor(w, -2);
       put_scalefactor(w, 7);  // intensity position
       put_scalefactor(w, 1);
       put_no_tools(w);
       // Noise and intensity bands have no spectral codewords, so the four lines belong to the
       // last band alone.
       put_zero_lines(w, 4);
     },
     0, true},
    {__LINE__, "pulse data on short windows", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_short(w.put(0, 4), 100, 1, 0x7F);
       // Section lengths are 3 bits wide on short windows, against 5 on long ones.
       w.put(1, 4).put(1, 3);
       put_scalefactor(w, 0);
       w.put(1, 1);
     },
     1, false},
    {__LINE__, "pulse data on a long window", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 100, 1);
       w.put(1, 4).put(1, 5);
       put_scalefactor(w, 0);
       w.put(1, 1).put(1, 2).put(0, 6).put(1, 5).put(3, 4).put(2, 5).put(9, 4);
       w.put(0, 2);
       put_zero_lines(w, 4);
     },
     0, true},
    {__LINE__, "pulse start above the bands", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 100, 1);
       w.put(1, 4).put(1, 5);
       put_scalefactor(w, 0);
       // Start band 60 fits the 6-bit field but lies beyond the 49 bands of 44100 Hz. The rest of
       // the channel is still written, since the row expects it to be consumed before the refusal.
       w.put(1, 1).put(0, 2).put(60, 6).put(0, 5).put(1, 4);
       w.put(0, 2);
       put_zero_lines(w, 4);
     },
     -1, true},
    {__LINE__, "pulse past the last line", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 100, 1);
       w.put(1, 4).put(1, 5);
       put_scalefactor(w, 0);
       w.put(1, 1).put(3, 2).put(48, 6);
       for (int i = 0; i < 4; ++i) w.put(31, 5).put(1, 4);
       w.put(0, 2);
       put_zero_lines(w, 4);
     },
     -1, true},
    {__LINE__, "gain control", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 100, 0);
       // Pulse and TNS are absent and the gain control flag is set; the refusal follows at once,
       // with no gain data read.
       w.put(0, 2).put(1, 1);
     },
     1, true},
    {__LINE__, "TNS filters on a long window", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 100, 1);
       w.put(1, 4).put(1, 5);
       put_scalefactor(w, 0);
       w.put(0, 1).put(1, 1);
       w.put(2, 2).put(1, 1);                  // two filters, 4-bit resolution
       // Length 20, order 4, direction 1 and no compression, so four coefficients of 4 bits fill
       // the 16-bit value.
       w.put(20, 6).put(4, 5).put(1, 1).put(0, 1).put(0x1234, 16);
       // Order 15 with compression on, which shortens each coefficient from 4 bits to 3. Twelve
       // coefficients are written, not fifteen, so the bit count also proves that the clamp
       // applies to reading.
       w.put(10, 6).put(15, 5).put(0, 1).put(1, 1);
       for (int i = 0; i < 12; ++i) w.put(i & 7, 3);  // order clamped to 12 at 44100 Hz
       w.put(0, 1);
       put_zero_lines(w, 4);
     },
     0, true},
    {__LINE__, "eight short windows in three groups", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       // A 0 bit starts a new group, so the zeros for windows 2 and 5 split the windows into 0-1,
       // 2-4 and 5-7.
       put_short(w.put(0, 4), 100, 2, 0x5B);  // 1011011: groups of 2, 3 and 3 windows
       // Sections and scale factors are sent once per group, not per window: three sections of two
       // bands, then two scale factors for each group.
       for (int g = 0; g < 3; ++g) w.put(1, 4).put(2, 3);
       for (int g = 0; g < 3; ++g) put_scalefactor(w, 0), put_scalefactor(w, 0);
       w.put(0, 1).put(1, 1);
       for (int win = 0; win < 8; ++win) {
         w.put(win == 2, 1);  // one filter in window 2, of order 2
         // On short windows the TNS fields shrink: a 1-bit filter count, 4-bit length and 3-bit
         // order. Resolution 0 without compression makes each of the two coefficients 3 bits.
         if (win == 2) w.put(0, 1).put(3, 4).put(2, 3).put(0, 1).put(0, 1).put(5, 3).put(2, 3);
       }
       w.put(0, 1);
       put_zero_lines(w, 8 * 8);  // two 4-line bands in every window
     },
     0, true},
    {__LINE__, "escape magnitude 8192 accepted", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 100, 1);
       w.put(11, 4).put(1, 5);
       put_scalefactor(w, 0);
       put_no_tools(w);
       // 8192 is the largest magnitude accepted, and prefix 9 the one that reaches it. The band's
       // four lines need two pairs, so a zero pair follows.
       put_escape_pair(w, 8192, 9);
       put_codeword(w, aac_huff_book11, 0);
     },
     0, true},
    {__LINE__, "escape magnitude 8193 refused", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 100, 1);
       w.put(11, 4).put(1, 5);
       put_scalefactor(w, 0);
       put_no_tools(w);
       // One above the limit with the same number of bits. The row expects the pair after it to be
       // consumed as well before -1 is returned.
       put_escape_pair(w, 8193, 9);
       put_codeword(w, aac_huff_book11, 0);
     },
     -1, true},
    {__LINE__, "escape prefix of ten", AAC_ID_SCE, 2, 0, 0,
     [](BitWriter &w) {
       put_long(w.put(0, 4), 100, 1);
       w.put(11, 4).put(1, 5);
       put_scalefactor(w, 0);
       put_no_tools(w);
       put_codeword(w, aac_huff_book11, 16 * 17);
       // After the sign bit, eleven ones make a prefix longer than nine, which could describe no
       // magnitude up to 8192.
       w.put(0, 1).put(0x7FF, 11);
     },
     -1, false},
    {__LINE__, "CPE under ADTS channel configuration 1", AAC_ID_CPE, 2, 0, 0,
     [](BitWriter &w) { w.put(0, 4).put(0, 1); }, 1, true},
    {__LINE__, "CPE under an AudioSpecificConfig of one channel", AAC_ID_CPE, 2, 1, 0,
     [](BitWriter &w) {
       // The common-window bit is 0, so both channels bring their own gain and ics_info, and two
       // complete one-band streams follow.
       w.put(0, 4).put(0, 1);
       put_one_band(w);
       put_one_band(w);
     },
     0, true},
    {__LINE__, "CPE with a common window and an M/S mask", AAC_ID_CPE, 2, 0, 1,
     [](BitWriter &w) {
       w.put(0, 4).put(1, 1);
       // The shared ics_info comes before both channels and without a gain: reserved bit, long
       // sequence, shape, max_sfb 2, no predictor. In the loop each channel then starts with its
       // gain and goes straight to its sections.
       w.put(0, 1).put(0, 2).put(0, 1).put(2, 6).put(0, 1);
       w.put(1, 2).put(2, 2);  // ms_mask_present 1, two ms_used bits
       for (int c = 0; c < 2; ++c) {
         w.put(100, 8).put(1, 4).put(2, 5);
         put_scalefactor(w, 0);
         put_scalefactor(w, 0);
         put_no_tools(w);
         put_zero_lines(w, 8);
       }
     },
     0, true},
    {__LINE__, "CPE with ms_mask_present 3", AAC_ID_CPE, 2, 0, 1,
     [](BitWriter &w) {
       w.put(0, 4).put(1, 1);
       w.put(0, 1).put(0, 2).put(0, 1).put(2, 6).put(0, 1);
       // The value 3 is refused as soon as its two bits are read, before any ms_used bits or
       // channel data.
       w.put(3, 2);
     },
     1, true},
    {__LINE__, "SCE under a CPE set-up from ADTS", AAC_ID_SCE, 2, 0, 1,
     [](BitWriter &w) { w.put(0, 4); }, 1, true},
    {__LINE__, "data stream element with escape count", AAC_ID_DSE, 2, 0, 0,
     [](BitWriter &w) {
       // A first count of 255 calls for a second byte that is added to it, 255 + 255 = 510 bytes.
       // The align flag moves the payload from bit 21 to bit 24.
       w.put(3, 4).put(1, 1).put(255, 8).put(255, 8).align();
       for (int i = 0; i < 510; ++i) w.put(i & 0xFF, 8);
     },
     0, true},
    {__LINE__, "fill element of type 13 with count 0", AAC_ID_FIL, 2, 0, 0, [](BitWriter &w) { w.put(0, 4); }, 0,
     true},
    {__LINE__, "fill element with escape count", AAC_ID_FIL, 2, 0, 0,
     [](BitWriter &w) {
       // A count of 15 calls for the escape byte, giving 24 bytes. The type nibble and the nibble
       // after it make up the first of them, so the loop writes the remaining 23.
       w.put(15, 4).put(10, 8);  // 15 + 10 - 1 bytes
       w.put(0, 4).put(0, 4);
       for (int i = 1; i < 24; ++i) w.put(0xA5, 8);
     },
     0, true},
};

INSTANTIATE_TEST_SUITE_P(Aac, Elements, ::testing::ValuesIn(ELEMENT_CASES));

TEST(FillElement, OneSbrPayloadPerFrameIsKept) {
  BitWriter w;
  // The count of 3 includes the type nibble: 4 + 4 + 16 bits are three bytes.
  w.put(3, 4).put(AAC_EXT_SBR_DATA, 4).put(0xA, 4).put(0xBCDE, 16);   // collected
  w.put(2, 4).put(AAC_EXT_SBR_DATA_CRC, 4).put(0x123, 12);             // a second one: skipped
  w.put(0, 4);                                                        // count 0: no type read
  w.put(1, 4).put(AAC_EXT_SBR_DATA, 4).put(0x7, 4);                   // skipped too
  aac_test::State state;
  state.read(w.data());
  // Nothing resets sbr_elements between the calls, so they act as four elements of one frame. The
  // skipped ones must still advance by their declared counts, or the next call would start in the
  // wrong place.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(aac_ics_fill(&state->sbr_elements, &state->bits), 0);
  EXPECT_EQ(state->bits.position, w.bit_count());
  const aac_sbr_elements &e = state->sbr_elements;
  EXPECT_EQ(e.count, 1);
  EXPECT_EQ(e.element.ext_type, AAC_EXT_SBR_DATA);
  EXPECT_EQ(e.element.payload_bytes, 3);
  EXPECT_EQ(e.element.payload[0], 0x0A) << "the nibble after the type, padded in front";
  EXPECT_EQ(e.element.payload[1], 0xBC);
  EXPECT_EQ(e.element.payload[2], 0xDE);
}

TEST(ChannelElement, SceTagsAreLearnedInTheFirstFrames) {
  aac_test::State state;
  state->prog.sampling_frequency_index = 4;
  ASSERT_EQ(aac_dec_set_mc_info(state.get(), 2, 4, 0, 0), 0);
  // Three tags that differ from one another and from 0, sent through the same state: the first two
  // are taken as channels and the third finds no place left.
  BitWriter first, second, third;
  put_one_band(first.put(5, 4));
  put_one_band(second.put(9, 4));
  put_one_band(third.put(11, 4));
  state.read(first.data());
  EXPECT_EQ(aac_ics_channel_element(AAC_ID_SCE, &state->bits, state.get()), 0);
  state.read(second.data());
  EXPECT_EQ(aac_ics_channel_element(AAC_ID_SCE, &state->bits, state.get()), 0);
  EXPECT_EQ(state->mc.nch, 2) << "a second tag is the second channel";
  state.read(third.data());
  EXPECT_EQ(aac_ics_channel_element(AAC_ID_SCE, &state->bits, state.get()), 1) << "a third tag is unknown";
}

// ---- Spectral decoding ----

TEST(SpectralDecode, ReservedCodebookAndBadSectionsAreRefused) {
  aac_test::State state;
  ASSERT_EQ(aac_dec_set_mc_info(state.get(), 2, 4, 0, 0), 0);
  // The window set-up that parsing ics_info would normally provide is filled in by hand, because
  // the spectral decoder is called directly here.
  aac_channel *ch = &state->ch[0];
  ch->window_sequence = AAC_ONLY_LONG_SEQUENCE;
  ch->num_groups = 1;
  std::vector<uint8_t> zeros(64, 0);
  state.read(zeros);
  const aac_section reserved[] = {{12, 1}, {0, 49}};
  EXPECT_EQ(aac_spec_decode(state.get(), &state->bits, ch, 2, reserved), -1);
  // Sections are a codebook and a length in bands. Sixty bands exceed the 49 there are and would
  // lead past the end of the band table, and a negative length would move backwards.
  const aac_section beyond[] = {{0, 60}};
  EXPECT_EQ(aac_spec_decode(state.get(), &state->bits, ch, 1, beyond), -1);
  const aac_section negative[] = {{0, -1}};
  EXPECT_EQ(aac_spec_decode(state.get(), &state->bits, ch, 1, negative), -1);
  // Codebook 0 covers all 49 bands exactly and carries no codewords, so this shows that the set-up
  // itself is acceptable.
  const aac_section fine[] = {{0, 49}};
  EXPECT_EQ(aac_spec_decode(state.get(), &state->bits, ch, 1, fine), 0);
}

TEST(SpectralDecode, ZeroBitsPastTheEndDecodeAsCodewords) {
  // Codebook 1 maps a single 0 bit to the all-zero quadruple: past the end
  // of the input every band decodes to zeros while the position runs on.
  std::vector<uint8_t> none;
  aac_bits bits;
  // With a size of 0 the data pointer may be null, so the reader must give its zeros without
  // touching it.
  aac_bits_init(&bits, none.data(), 0);
  EXPECT_EQ(aac_spec_codeword(&aac_huff_book1, &bits), 40);
  EXPECT_EQ(aac_spec_scalefactor_codeword(&bits), 60);
  // The quadruple and the scale factor difference of 0 (index 60) each take one bit. Bad input
  // therefore does not stop the decoder by itself, and the overrun has to be asked for.
  EXPECT_EQ(bits.position, 2u);
  EXPECT_TRUE(aac_bits_overrun(&bits));
}

// One codeword index and the bits that follow it. The bits are listed in stream order, all signs
// before any escape, and the number of values, four or two, is also the expected return value.
struct UnpackCase {
  int line;
  int cb;
  int index;
  std::vector<std::pair<uint32_t, int>> sign_bits;
  std::vector<int> values;
};

class Unpack : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(Unpack, DigitsSignsAndEscapes) {
  const UnpackCase &c = GetParam();
  BitWriter w;
  for (const auto &s : c.sign_bits) w.put(s.first, s.second);
  aac_bits bits;
  aac_bits_init(&bits, w.data().data(), static_cast<uint32_t>(w.data().size()));
  int16_t values[4] = {0};
  // Starts at 0 and must come back as the largest magnitude among the values, whatever their
  // signs.
  int32_t max = 0;
  ASSERT_EQ(aac_spec_unpack(c.cb, c.index, values, &bits, &max), static_cast<int32_t>(c.values.size()))
      << "line " << c.line;
  int expected_max = 0;
  for (size_t i = 0; i < c.values.size(); ++i) {
    EXPECT_EQ(values[i], c.values[i]) << "line " << c.line << " value " << i;
    expected_max = std::max(expected_max, std::abs(c.values[i]));
  }
  EXPECT_EQ(max, expected_max) << "line " << c.line;
  // Signed codebooks must read nothing here, and unsigned ones exactly one sign bit per nonzero
  // value plus any escapes.
  EXPECT_EQ(bits.position, w.bit_count()) << "line " << c.line;
}

// An index is a number whose digits are the values. Codebook 2 uses base 3 minus one: 27 * 2 + 9 +
// 2 has digits 2, 1, 0, 2 and gives 1, 0, -1, 1. In codebook 11, 17 * 16 + 16 is two escapes:
// after signs 0 and 1, a 0 and the 4-bit 5 give 16 + 5 = 21, then 1, 0 and the 5-bit 3 give 32 + 3
// = 35, made negative.
const UnpackCase UNPACK_CASES[] = {
    {__LINE__, 1, 0, {}, {-1, -1, -1, -1}},
    {__LINE__, 2, 27 * 2 + 9 * 1 + 3 * 0 + 2, {}, {1, 0, -1, 1}},
    {__LINE__, 3, 27 * 2 + 1, {{1, 1}, {0, 1}}, {-2, 0, 0, 1}},
    {__LINE__, 5, 9 * 0 + 8, {}, {-4, 4}},
    {__LINE__, 7, 8 * 7 + 3, {{0, 1}, {1, 1}}, {7, -3}},
    {__LINE__, 9, 13 * 12, {{1, 1}}, {-12, 0}},
    {__LINE__, 11, 17 * 16 + 16, {{0, 1}, {1, 1}, {0, 1}, {5, 4}, {1, 1}, {0, 1}, {3, 5}}, {21, -35}},
    {__LINE__, 11, 17 * 15 + 16, {{1, 1}, {0, 1}, {0, 1}, {0, 4}}, {-15, 16}},
};

INSTANTIATE_TEST_SUITE_P(Aac, Unpack, ::testing::ValuesIn(UNPACK_CASES));

TEST(InverseQuantisation, MatchesTheRealValuesWithinFixedPointPrecision) {
  const int magnitudes[] = {1, 2, 7, 100, 1023, 1024, 1025, 4097, 8191, 8192};
  const int scale_factors[] = {100, 101, 102, 103, 60, 137, 255, 0};
  for (int shift : {0, 6, 13}) {
    for (int q : magnitudes) {
      for (int sf : scale_factors) {
        int32_t s = sf - 100;
        // Rounds down for negative values too, where C++ division would round towards zero. For s
        // = -3 this gives -1, leaving a remainder of 1, so the quarter step passed to
        // aac_spec_iquant stays between 0 and 3.
        int32_t floor4 = s >= 0 ? s / 4 : -((-s + 3) / 4);
        int16_t in[2] = {static_cast<int16_t>(q), static_cast<int16_t>(-q)};
        int32_t out[2];
        // The result must stay below 2^31. At shift 0 a magnitude of 7 fits, as 7^(4/3) is about
        // 13.4 and the limit is 16, while 100 needs a larger shift.
        if (static_cast<double>(q) * std::cbrt(static_cast<double>(q)) * std::ldexp(1.0, 27 - shift) >= 2147483647.0)
          continue;  // outside the headroom this shift is chosen for
        aac_spec_iquant(in, out, 2, shift, s - 4 * floor4);
        // The whole powers of two of the scale factor go into the number format and not into the
        // output, so scale factors as far apart as 0 and 255 do not overflow. With q 1, sf 100 and
        // shift 0 the format is 26 fraction bits.
        int32_t qformat = 31 - (shift + 4) - floor4 - 1;
        double real = q * std::cbrt(static_cast<double>(q)) * std::pow(2.0, s / 4.0);
        double got = std::ldexp(static_cast<double>(out[0]), -qformat);
        // At shift 13 a magnitude of 1 comes out near 2^13 = 8192, where one unit is already about
        // 1.2e-4 of the value, so small magnitudes get the wider tolerance.
        EXPECT_NEAR(got / real, 1.0, q < 8 && shift >= 13 ? 2e-3 : 1e-4) << "q " << q << " sf " << sf << " shift " << shift;
        EXPECT_EQ(out[1], -out[0]);
      }
    }
  }
}

TEST(TnsCoefficients, LpcConversionMatchesTheRecursion) {
  const std::vector<std::vector<int32_t>> cases = {{3}, {-4, 3}, {7, -8, 5, 2, -1}, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
  for (int coef_bits : {3, 4}) {
    for (const auto &indexes : cases) {
      int32_t half = coef_bits == 4 ? 8 : 4;
      std::vector<int32_t> coef;
      // The same index lists serve both resolutions, so they are clamped to what fits: -8 to 7 for
      // 4 bits and -4 to 3 for 3 bits, where 7 becomes 3.
      for (int32_t i : indexes) coef.push_back(std::max(-half, std::min(half - 1, i)));
      std::vector<double> k;
      for (int32_t c : coef) {
        // The index is turned into a sine with a different step for each sign, half - 0.5 or half
        // + 0.5 per quarter turn. With 4 bits, index 3 gives sin(3 / 7.5 * 90 degrees), about
        // 0.588.
        double iq = ((half - (c >= 0 ? 0.5 : -0.5)) / (M_PI / 2.0));
        k.push_back(std::sin(c / iq));
      }
      std::vector<double> a(coef.size() + 1, 0.0);
      a[0] = 1.0;
      for (size_t m = 1; m <= k.size(); ++m) {
        // Each order needs the previous order's values from both ends, so the new ones go into a
        // copy; updating in place would mix the two. For two coefficients the result is a1 = k1 +
        // k2 * k1 and a2 = k2.
        std::vector<double> b = a;
        for (size_t i = 1; i < m; ++i) b[i] = a[i] + k[m - 1] * a[m - i];
        b[m] = k[m - 1];
        a = b;
      }
      std::vector<int32_t> lpc = coef;
      // The conversion overwrites the indexes with the filter coefficients and returns the one
      // number format they all share.
      int32_t qformat = aac_ics_tns_decode_coef(static_cast<int32_t>(lpc.size()), coef_bits, lpc.data());
      double largest = 0;
      for (size_t i = 1; i < a.size(); ++i) largest = std::max(largest, std::fabs(a[i]));
      for (size_t i = 0; i < lpc.size(); ++i) {
        EXPECT_LE(std::abs(lpc[i]), 32767);
        // The leading 1 of the filter is not stored, so lpc[i] matches a[i + 1]. Because the
        // format is shared, precision depends on the largest coefficient, and the tolerance is
        // scaled by it.
        EXPECT_NEAR(std::ldexp(static_cast<double>(lpc[i]), -qformat), a[i + 1], largest * 1e-3 + 1e-4)
            << "coefficient " << i << " of " << lpc.size() << ", " << coef_bits << " bits";
      }
    }
  }
}

}  // namespace
