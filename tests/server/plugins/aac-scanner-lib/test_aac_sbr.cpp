// SBR band tables against a double-precision computation of the standard's
// formulas, the fixed-point helpers, and the SBR header, grid, frame data,
// extension and PS parsers on hand-made payloads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "aac_ps.h"
#include "aac_sbr.h"
#include "aac_test_support.h"

namespace {

using aac_test::BitWriter;

// ---- Fixed-point helpers ----

TEST(SbrFixedPoint, Log2AndPow2FollowTheRealFunctions) {
  // Argument and result both carry 20 fraction bits, so 1 << 20 stands for 1.0 and the sweep runs
  // from 1 up to 64. The odd step keeps changing the low bits of x; a power of two would leave
  // them at zero.
  for (int32_t x = 1 << 20; x < 64 << 20; x += 4099) {
    double expected = std::log2(x / 1048576.0);
    EXPECT_NEAR(aac_sbr_log2(x) / 1048576.0, expected, 3e-4) << x;
  }
  EXPECT_EQ(aac_sbr_log2(1 << 20), 0);
  // Powers of two must come out exact, not just within the tolerance: 8 gives 3 with no error in
  // the last bit.
  EXPECT_EQ(aac_sbr_log2(8 << 20), 3 << 20);
  // Here the argument has 27 fraction bits and the result 25, so the sweep covers exponents from 0
  // to just under 5 in steps of 1/256. Results grow up to 32-fold, hence the check on the ratio, a
  // relative error, instead of the difference.
  for (int32_t x = 0; x < 5 << 27; x += 1 << 19) {
    double expected = std::exp2(x / 134217728.0);
    EXPECT_NEAR(aac_sbr_pow2(x) / 33554432.0 / expected, 1.0, 2e-5) << x;
  }
}

// ---- Band tables against the standard's formulas ----

int nint(double x) { return static_cast<int>(std::floor(x + 0.5)); }

// The answer expected of aac_sbr_reset for one header. When rc is not 0 the other fields may be
// only partly filled, so rc has to be compared first. On success noise holds nq + 1 borders.
struct Tables {
  int rc = 0;  // 0, or the refusal (6 band range impossible, 14 too many noise bands)
  int n_high = 0, n_low = 0, nq = 0, kx = 0;
  std::vector<int> noise;
};

// The standard's start band: a minimum from the rate plus the offset row of
// the rate, which the decoder's table holds as given (minimum included).
int standard_k0(int fs, int start) {
  // Subtracting this minimum leaves only the row's offset, to which the minimum from the formula
  // is added back. The lookup with at() throws for a rate that is not listed, so a new entry in
  // OUTPUT_RATES needs one here too.
  const std::map<int, int> table_minimum = {{16000, 24}, {22050, 17}, {24000, 16}, {32000, 16}, {44100, 12},
                                            {48000, 11}, {64000, 10}, {88200, 7},  {96000, 7}};
  double minimum = fs < 32000 ? 3000 : fs < 64000 ? 4000 : 5000;
  // At 44100 Hz the formula gives 4000 * 128 / 44100 = 11.61, rounded to 12.
  return nint(minimum * 128 / fs) + aac_sbr_start_freq(fs, start) - table_minimum.at(fs);
}

// Values 13 to 15 bypass the width table: the full 64 bands, or a multiple of k0 capped at 64.
// Only these last two depend on the start band; 0 to 12 depend on the rate alone.
int standard_k2(int fs, int stop, int k0) {
  if (stop == 13) return 64;
  if (stop == 14) return std::min(64, 2 * k0);
  if (stop == 15) return std::min(64, 3 * k0);
  int minimum = nint((fs < 32000 ? 6000.0 : fs < 64000 ? 8000.0 : 10000.0) * 128 / fs);
  std::vector<int> dk;
  // Thirteen steps of equal ratio from the minimum to 64. Each width is a difference of two
  // rounded borders, so the rounding errors cancel and the widths add up to exactly 64 - minimum.
  for (int p = 0; p < 13; ++p)
    dk.push_back(nint(minimum * std::pow(64.0 / minimum, (p + 1) / 13.0)) -
                 nint(minimum * std::pow(64.0 / minimum, p / 13.0)));
  // The sum below takes the narrowest widths first, so the order matters. At 44100 Hz the minimum
  // is 23 and the sorted widths are 2,2,2,2,3,3,3,3,4,4,4,4,5; bs_stop_freq 9 adds the first nine,
  // 24, and gives k2 47.
  std::sort(dk.begin(), dk.end());
  int k2 = minimum;
  for (int p = 0; p < stop; ++p) k2 += dk[p];
  return std::min(64, k2);
}

// Splits start to stop into count bands of equal ratio and returns their widths, narrowest first.
// The widths add up to stop - start, so a table built from them ends on stop. From 32 to 64 in two
// bands the middle border is 45.25, rounded to 45, and the widths are 13 and 19. A count of 0
// gives an empty list.
std::vector<int> log_widths(int start, int stop, int count) {
  std::vector<int> widths;
  for (int k = 0; k < count; ++k)
    widths.push_back(nint(start * std::pow(static_cast<double>(stop) / start, (k + 1.0) / count)) -
                     nint(start * std::pow(static_cast<double>(stop) / start, static_cast<double>(k) / count)));
  std::sort(widths.begin(), widths.end());
  return widths;
}

// Returns band borders, one more than there are bands, beginning with k0. A result of one element
// therefore means that there is no band.
std::vector<int> standard_master(int k0, int k2, int freq_scale, int alter_scale) {
  std::vector<int> table = {k0};
  if (freq_scale == 0) {
    int dk = alter_scale ? 2 : 1;
    // Both forms give an even number of bands. The second relies on integer division: a range of
    // 11 gives 2 * 5 = 10 bands of width 1, with one left over for diff.
    int count = alter_scale ? 2 * nint((k2 - k0) / 4.0) : 2 * ((k2 - k0) / 2);
    if (count <= 0) return table;
    std::vector<int> widths(count, dk);
    int diff = k2 - (k0 + count * dk);
    // The even count rarely fits the range exactly. Too much is taken from the lowest bands and
    // too little is added to the highest, so widths never fall towards higher bands. For k0 10, k2
    // 21 and alter_scale 1 there are 6 bands of 2, one too many in total, and the first shrinks to
    // 1: borders 10,11,13,15,17,19,21.
    for (int k = 0; diff < 0; ++k, ++diff) widths[k] -= 1;
    for (int k = count - 1; diff > 0; --k, --diff) widths[k] += 1;
    for (int w : widths) table.push_back(table.back() + w);
    return table;
  }
  int bands = freq_scale == 1 ? 12 : freq_scale == 2 ? 10 : 8;
  double warp = alter_scale ? 1.3 : 1.0;
  // Above this ratio the range is split at one octave over k0, and only the upper region is
  // widened by warp. Below it a single region reaches k2 and alter_scale has no effect.
  bool two = static_cast<double>(k2) / k0 > 2.2449;
  int k1 = two ? 2 * k0 : k2;
  // Halving before the rounding and doubling after it keeps the count even. With two regions the
  // lower one is exactly an octave, so count0 equals bands. With one region, k0 22, k2 37 and 12
  // bands per octave give 6 * log2(37/22) = 4.50017, which rounds to 5 and makes 10 bands.
  int count0 = 2 * nint(bands * std::log(static_cast<double>(k1) / k0) / (2 * std::log(2.0)));
  std::vector<int> w0 = log_widths(k0, k1, std::max(count0, 0));
  for (int w : w0) table.push_back(table.back() + w);
  if (!two) return table;
  // For k0 10, k2 44, freq_scale 3 and alter_scale 1, k1 is 20 and the rounded value is 8 *
  // log2(44/20) / 2.6 = 3.50001. That becomes 4, so 8 bands; a value a hair lower would make it 6.
  int count1 = 2 * nint(bands * std::log(static_cast<double>(k2) / k1) / (2 * std::log(2.0) * warp));
  std::vector<int> w1 = log_widths(k1, k2, std::max(count1, 0));
  // Bands must not get narrower where the upper region begins. Width moves from the widest upper
  // band to the narrowest, which keeps the sum and so the last border at k2. Half the spread is
  // the most that may move, or the two would change places: with 3 below and 2 to 5 above, 1 moves
  // and leaves 3 and 4.
  if (!w0.empty() && !w1.empty() && w1.front() < w0.back()) {
    int change = std::min(w0.back() - w1.front(), (w1.back() - w1.front()) / 2);
    w1.front() += change;
    w1.back() -= change;
    // The two changed widths may no longer be the smallest and the largest, so the order has to be
    // restored before they become borders.
    std::sort(w1.begin(), w1.end());
  }
  for (int w : w1) table.push_back(table.back() + w);
  return table;
}

// The tables the standard derives from a master table: high, low and
// noise-floor bands.
Tables standard_derived(const aac_sbr_header &h, int k2, const std::vector<int> &master) {
  Tables t;
  int n_master = static_cast<int>(master.size()) - 1;
  t.n_high = n_master - h.xover_band;
  // The comma operator sets rc and then returns the whole struct. This check must come before the
  // read of master at xover_band, since at least one remaining band means that the index lies
  // inside the table.
  if (t.n_high < 1) return t.rc = 6, t;
  // Half of n_high rounded up, because an odd count leaves one high band without a partner.
  t.n_low = t.n_high - t.n_high / 2;
  t.kx = master[h.xover_band];
  if (t.kx > 32 || master.back() - t.kx < 1) return t.rc = 6, t;
  // bs_noise_bands counts bands per octave between kx and k2, and 0 asks for a single band. With 2
  // per octave, kx 11 and k2 37 the value is 2 * log2(37/11) = 3.50009, so NQ is 4.
  t.nq = h.noise_bands ? std::max(1, nint(h.noise_bands * std::log2(static_cast<double>(k2) / t.kx))) : 1;
  if (t.nq > AAC_SBR_MAX_NOISE_BANDS) return t.rc = 14, t;
  std::vector<int> high(master.begin() + h.xover_band, master.end());
  std::vector<int> low = {high[0]};
  // Low borders are every second high border, counted back from the top. An odd count keeps the
  // lowest high band on its own: 5 high bands give low borders at high[0], [1], [3] and [5], while
  // 4 give [0], [2] and [4].
  for (int k = 1; k <= t.n_low; ++k) low.push_back(high[2 * k - (t.n_high % 2)]);
  int i = 0;
  t.noise = {low[0]};
  for (int k = 1; k <= t.nq; ++k) {
    // Shares the low bands still left among the noise bands still to come, so the last border is
    // always the top of the low table. Five low bands in two noise bands give i = 2, then 5. With
    // more noise bands than low bands the first steps are 0 and repeat a border.
    i += (t.n_low - i) / (t.nq + 1 - k);
    t.noise.push_back(low[i]);
  }
  return t;
}

// Output rates of SBR over the core rates 8000 to 48000 Hz.
const int OUTPUT_RATES[] = {16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};

// Where the decoder's fixed-point rules and tables part from the standard's
// formulas in double precision, counted per kind and output rate, with the
// first example of each.
struct Differences {
  // Keyed by kind and output rate together, such as "noise 44100", the same form the test's list
  // of known differences uses.
  std::map<std::string, int> counts;
  std::vector<std::string> examples;
  void add(const std::string &kind, int fs, const std::string &example) {
    // The old count is 0 only the first time a key appears, so each key keeps one example however
    // often it occurs.
    if (counts[kind + " " + std::to_string(fs)]++ == 0) examples.push_back(example);
  }
};

std::string list(const std::vector<int> &v) {
  std::string s;
  for (int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

// Compares start and stop bands for every bs_start_freq and bs_stop_freq,
// the master table for every distinct (k0, k2) with every bs_freq_scale and
// bs_alter_scale, and the tables derived from an agreeing master table for
// every bs_xover_band and bs_noise_bands.
Differences compare_band_tables() {
  Differences d;
  for (int fs : OUTPUT_RATES) {
    // Several bs_start_freq and bs_stop_freq values can lead to the same pair, for example through
    // the cap at 64. The master table depends on the pair, the scale and the alter flag, so each
    // pair is worked through once per rate.
    std::map<std::pair<int, int>, bool> seen;
    for (int start = 0; start < 16; ++start) {
      for (int stop = 0; stop < 16; ++stop) {
        int32_t k0 = 0, k2 = 0;
        int32_t rc = aac_sbr_start_stop(fs, start, stop, &k0, &k2);
        int sk0 = standard_k0(fs, start);
        int sk2 = standard_k2(fs, stop, sk0);
        // This comes before the look at rc, so bands of a refused range are compared and counted
        // as well. A differing k0 is counted under the same kind.
        if (k0 != sk0 || k2 != sk2) {
          d.add("stop band", fs,
                "fs " + std::to_string(fs) + " bs_stop_freq " + std::to_string(stop) + ": k2 " + std::to_string(k2) +
                    ", standard " + std::to_string(sk2));
          continue;
        }
        // A refused range has no master table to compare.
        if (rc != 0 || seen[{k0, k2}]) continue;
        seen[{k0, k2}] = true;
        for (int scale = 0; scale < 4; ++scale) {
          for (int alter = 0; alter < 2; ++alter) {
            int32_t master[AAC_SBR_MAX_BANDS + 1];
            int32_t n_master = 0;
            int32_t mrc = aac_sbr_master_table(master, &n_master, k0, k2, scale, alter);
            // A refused table becomes an empty list, so the contents of master are not read when
            // the decoder did not accept the range.
            std::vector<int> ours(master, master + (mrc == 0 ? n_master + 1 : 0));
            std::vector<int> standard = standard_master(k0, k2, scale, alter);
            if (mrc != 0 || ours != standard) {
              d.add("master", fs,
                    "fs " + std::to_string(fs) + " k0 " + std::to_string(k0) + " k2 " + std::to_string(k2) +
                        " scale " + std::to_string(scale) + " alter " + std::to_string(alter) + ": " + list(ours) +
                        " standard " + list(standard));
              // Derived tables would inherit a difference in the master table, so going on would
              // count one cause many times over.
              continue;
            }
            for (int xover = 0; xover < 8; ++xover) {
              for (int noise = 0; noise < 4; ++noise) {
                aac_sbr_header h = {};
                h.start_freq = start;
                h.stop_freq = stop;
                h.freq_scale = scale;
                h.alter_scale = alter;
                h.xover_band = xover;
                h.noise_bands = noise;
                aac_sbr_dec dec = {};
                dec.out_sampling_rate = fs;
                aac_sbr_frame frame = {};
                frame.header = h;  // master_reset 0: the master table above is used
                std::copy(master, master + n_master + 1, frame.f_master);
                frame.n_master = n_master;
                Tables s = standard_derived(h, k2, standard);
                // Reset takes the master table from frame and leaves the band counts and noise
                // borders there, but puts kx into dec, which is why the comparison below reads
                // both.
                int32_t rrc = aac_sbr_reset(&frame, &dec, 2);
                std::vector<int> noise_table(frame.f_noise, frame.f_noise + (rrc == 0 ? frame.nq + 1 : 0));
                if (rrc != s.rc) {
                  d.add("answer", fs,
                        "fs " + std::to_string(fs) + " answer " + std::to_string(rrc) + " standard " +
                            std::to_string(s.rc));
                } else if (rrc == 0 && (frame.n_high != s.n_high || frame.n_low != s.n_low || dec.kx != s.kx ||
                                        frame.nq != s.nq || noise_table != s.noise)) {
                  // This kind also covers differing high and low band counts and a differing kx,
                  // though the example prints only kx and NQ.
                  d.add("noise", fs,
                        "fs " + std::to_string(fs) + " k2 " + std::to_string(k2) + " kx " + std::to_string(dec.kx) +
                            " bs_noise_bands " + std::to_string(noise) + ": NQ " + std::to_string(frame.nq) +
                            ", standard " + std::to_string(s.nq));
                }
              }
            }
          }
        }
      }
    }
  }
  return d;
}

TEST(SbrBandTables, EveryHeaderAtEveryRateAgreesWithTheStandard) {
  Differences d = compare_band_tables();
  std::ostringstream summary;
  for (const auto &c : d.counts) summary << c.first << ": " << c.second << "\n";
  for (const auto &e : d.examples) summary << "  e.g. " << e << "\n";
  // Where the decoder's rules are known to part from the formulas:
  // - the stop band rows: above 48000 Hz the decoder's shared row starts at
  //   23 where the formula's minimum is 20 (64000), 15 (88200), 13 (96000);
  // - its fixed-point log2 is a little low near ties, so a region count or
  //   NQ that is within 2e-4 of a half rounds down where double rounds up
  //   (log2(44/20) * 8 / 2.6 = 3.50001, log2(37/22) * 6 = 4.50017,
  //   2 * log2(37/11) = 3.50009).
  // Any other difference is a fault in a table or a rule.
  const std::map<std::string, int> known = {{"master 32000", 1},     {"master 44100", 1},
                                            {"noise 44100", 69},      {"stop band 64000", 192},
                                            {"stop band 88200", 208}, {"stop band 96000", 208}};
  // The maps must be equal, so a difference that disappears fails the test just as a new one does,
  // and a change to a rule or table means updating the list. The count 208 is 13 stop rows times
  // 16 start values; 192 is 12 rows times 16.
  EXPECT_EQ(d.counts, known) << summary.str();
}

// The line field holds __LINE__ of the row, which lets a failure message point at the row and not
// at the shared loop.
struct StartStopCase {
  int line;
  int fs;
  int start;
  int stop;
  int32_t rc;
  int32_t k0;
  int32_t k2;
};

TEST(SbrBandTables, StartStopBandsAndTheirLimits) {
  const StartStopCase cases[] = {
      {__LINE__, 44100, 3, 9, 0, 12, 47},    // a range of 35 is the most at 44100 Hz
      {__LINE__, 44100, 2, 9, 14, 11, 47},   // 36 is too wide
      {__LINE__, 48000, 15, 14, 0, 31, 62},  // bs_stop_freq 14 doubles k0
      {__LINE__, 32000, 8, 15, 0, 20, 60},   // 15 triples it
      {__LINE__, 24000, 15, 15, 0, 32, 64},  // three times 32, capped at 64
      {__LINE__, 48000, 15, 15, 14, 31, 64}, // but 33 is not
      {__LINE__, 22050, 8, 13, 0, 20, 64},
      {__LINE__, 22050, 0, 13, 14, 12, 64},  // a range of 52
      {__LINE__, 48000, 15, 0, 6, 31, 21},   // stop below start: no range
      {__LINE__, 176400, 0, 0, 6, 0, 23},    // a start band of 0
  };
  for (const StartStopCase &c : cases) {
    // Neither band can be -1, so an output that was not written shows up. Ranges refused with 14
    // are still expected to report both bands.
    int32_t k0 = -1, k2 = -1;
    EXPECT_EQ(aac_sbr_start_stop(c.fs, c.start, c.stop, &k0, &k2), c.rc) << "line " << c.line;
    EXPECT_EQ(k0, c.k0) << "line " << c.line;
    // With a start band of 0 the refusal says nothing about k2, so the value in that row is not
    // compared. A stop band below the start band is still checked.
    if (c.rc != 6 || c.k0) {
      EXPECT_EQ(k2, c.k2) << "line " << c.line;
    }
  }
}

TEST(SbrBandTables, CountsBeyondTheArraysAreRefused) {
  int32_t table[AAC_SBR_MAX_BANDS + 1];
  int32_t n_master = 0;
  // From band 1 to 49 at 12 bands per octave: 68 bands.
  EXPECT_EQ(aac_sbr_master_table(table, &n_master, 1, 49, 1, 0), 14);
  // Starting at band 4 the formulas give 12 bands for the first octave and 2 * nint(6 *
  // log2(49/8)) = 32 above it, 44 together, which the decoder accepts.
  EXPECT_EQ(aac_sbr_master_table(table, &n_master, 4, 49, 1, 0), 0);
  EXPECT_EQ(table[n_master], 49);

  aac_sbr_dec dec = {};
  dec.out_sampling_rate = 16000;
  aac_sbr_frame frame = {};
  frame.header = {1, 1, 0, 2, 1, 0, 13, 0, 2, 0, 3, 0, 2, 2, 1, 1};  // k0 16, k2 64, three noise bands per octave
  // Three noise bands per octave over the two octaves from 16 to 64 make 6, which is refused; two
  // per octave make 4. The second call uses the same frame, so a refusal must not spoil a later
  // reset.
  EXPECT_EQ(aac_sbr_reset(&frame, &dec, 2), 14);
  frame.header.noise_bands = 2;
  EXPECT_EQ(aac_sbr_reset(&frame, &dec, 2), 0);
  EXPECT_EQ(frame.nq, 4);
}

// ---- Header ----

TEST(SbrHeader, StatusTellsNewFromUnchanged) {
  // Writes a header of 27 bits. The two single ones that end the first row are the flags
  // announcing the optional groups of the second row: frequency scale, alter flag and noise bands,
  // then the limiter and smoothing fields.
  auto header_bits = [](int amp_res, int start) {
    BitWriter w;
    w.put(amp_res, 1).put(start, 4).put(14, 4).put(7, 3).put(0, 2).put(1, 1).put(1, 1);
    w.put(3, 2).put(0, 1).put(0, 2).put(1, 2).put(3, 2).put(0, 1).put(0, 1);
    return w;
  };
  // The parser compares with and then overwrites this one struct, so each expectation below
  // depends on the calls before it and their order matters.
  aac_sbr_header h = {2, 1, 0, 2, 1, 5, 0, 0, 2, 1, 2, 0, 2, 2, 1, 1};
  BitWriter first = header_bits(0, 8);
  aac_bits bits;
  aac_bits_init(&bits, first.data().data(), static_cast<uint32_t>(first.data().size()));
  EXPECT_EQ(aac_sbr_header_data(&h, &bits, 2), 1) << "new values";
  EXPECT_EQ(bits.position, first.bit_count());
  EXPECT_EQ(h.limiter_bands, 1);
  EXPECT_EQ(h.limiter_gains, 3);
  // The same bits again: the values now match what h holds, yet with 1 as the last argument they
  // still count as new.
  aac_bits_init(&bits, first.data().data(), static_cast<uint32_t>(first.data().size()));
  EXPECT_EQ(aac_sbr_header_data(&h, &bits, 1), 1) << "no header applied yet";
  BitWriter amp = header_bits(1, 8);
  aac_bits_init(&bits, amp.data().data(), static_cast<uint32_t>(amp.data().size()));
  EXPECT_EQ(aac_sbr_header_data(&h, &bits, 2), 0) << "bs_amp_res is not compared";
  // bs_amp_res stays at 1 here, so the start band, 9 after 8, is the only change that can cause
  // the answer.
  BitWriter start = header_bits(1, 9);
  aac_bits_init(&bits, start.data().data(), static_cast<uint32_t>(start.data().size()));
  EXPECT_EQ(aac_sbr_header_data(&h, &bits, 2), 1);
}

// A payload as the fill element leaves it: the pad nibble, then the data.
aac_sbr_elements payload(const BitWriter &data, int element_id, int ext_type = AAC_EXT_SBR_DATA) {
  aac_sbr_elements e = {};
  BitWriter w;
  // The data begin in the middle of a byte, after the nibble, and align fills the last byte
  // because the payload length is kept in whole bytes.
  w.put(0, 4).append(data).align();
  e.count = 1;
  e.core_count = 1;
  e.element.element_id = element_id;
  e.element.ext_type = ext_type;
  e.element.payload_bytes = static_cast<int32_t>(w.data().size());
  std::copy(w.data().begin(), w.data().end(), e.element.payload);
  return e;
}

TEST(SbrPayload, AnUnchangedHeaderDoesNotRebuildTheTables) {
  aac_sbr_dec dec;
  aac_sbr_channel channels[2];
  aac_ps ps = {};
  aac_sbr_open(24000, &dec, channels, 0);
  aac_test::SbrVector v;
  aac_sbr_elements e = payload(aac_test::sbr_data(v), AAC_ID_SCE);
  ASSERT_EQ(aac_sbr_read_data(channels, &dec, &e, &ps), 0);
  EXPECT_EQ(channels[0].sync_state, 2);
  EXPECT_EQ(channels[0].frame.n_high, 1);
  EXPECT_EQ(channels[0].frame.n_low, 1);
  EXPECT_EQ(channels[0].frame.nq, 1);
  EXPECT_EQ(channels[0].frame.env[0][0], 40);
  EXPECT_EQ(channels[0].frame.noise[0][0], 10);
  // A marker that no table would hold: it survives as long as the tables are left alone and is
  // overwritten as soon as they are rebuilt.
  channels[0].frame.f_master[0] = 99;
  ASSERT_EQ(aac_sbr_read_data(channels, &dec, &e, &ps), 0);
  EXPECT_EQ(channels[0].frame.header.status, 0);
  EXPECT_EQ(channels[0].frame.f_master[0], 99) << "not rebuilt";
  // The payload stays the same for all three reads. Changing the stored header instead makes the
  // unchanged bits look like a new header.
  channels[0].frame.header.start_freq = 7;  // the next header differs from this one
  ASSERT_EQ(aac_sbr_read_data(channels, &dec, &e, &ps), 0);
  EXPECT_EQ(channels[0].frame.f_master[0], 16) << "rebuilt";
}

TEST(SbrPayload, RefusedPayloads) {
  aac_sbr_dec dec;
  aac_sbr_channel channels[2];
  aac_ps ps = {};
  aac_test::SbrVector v;
  BitWriter data = aac_test::sbr_data(v);

  // The decoder is opened again before each payload, so no case sees the synchronisation state or
  // the header of the one before.
  aac_sbr_open(24000, &dec, channels, 0);
  aac_sbr_elements other = payload(data, AAC_ID_LFE);
  EXPECT_EQ(aac_sbr_read_data(channels, &dec, &other, &ps), 10) << "an element other than SCE and CPE";

  aac_sbr_open(24000, &dec, channels, 0);
  aac_sbr_elements cut = payload(data, AAC_ID_SCE);
  cut.element.payload_bytes = 3;  // the frame data run past the payload
  EXPECT_EQ(aac_sbr_read_data(channels, &dec, &cut, &ps), 14);

  aac_sbr_open(24000, &dec, channels, 0);
  aac_sbr_elements crc = payload(BitWriter().put(0, 1), AAC_ID_SCE, AAC_EXT_SBR_DATA_CRC);
  crc.element.payload_bytes = 1;  // fewer bits than the CRC covers
  EXPECT_EQ(aac_sbr_read_data(channels, &dec, &crc, &ps), 14);

  aac_sbr_open(24000, &dec, channels, 0);
  // The first bit says that no header follows. Since none was read since the opening, the 16 set
  // bits after it must not be taken for frame data, and the state stays at 1 where a header would
  // have raised it to 2.
  aac_sbr_elements no_header = payload(BitWriter().put(0, 1).put(0xFFFF, 16), AAC_ID_SCE);
  EXPECT_EQ(aac_sbr_read_data(channels, &dec, &no_header, &ps), 0) << "no header: no frame data";
  EXPECT_EQ(channels[0].sync_state, 1);
}

// ---- Frame data ----

struct GridCase {
  int line;
  // Pairs of value and bit width, in the order in which they are written to the stream.
  std::vector<std::pair<uint32_t, int>> fields;
  int32_t rc;
  int32_t num_env;
  std::vector<int32_t> borders;
  int32_t transient;
};

TEST(SbrGrid, ClassesBordersAndBounds) {
  // Traced for the row with borders 0, 5, 13, 17: class 1 is FIXVAR, the end border is 16 + 1 =
  // 17, and two relative borders make three envelopes. The steps 2 * 1 + 2 = 4 and 2 * 3 + 2 = 8
  // count back from the end to 13 and 5. The pointer 2 then gives the transient envelope 3 + 1 - 2
  // = 2.
  const GridCase cases[] = {
      {__LINE__, {{0, 2}, {2, 2}, {1, 1}}, 0, 4, {0, 4, 8, 12, 16}, -1},
      {__LINE__, {{0, 2}, {3, 2}, {0, 1}}, 14, 0, {}, 0},  // FIXFIX announcing 8 envelopes
      {__LINE__, {{1, 2}, {1, 2}, {2, 2}, {1, 2}, {3, 2}, {2, 2}, {0, 1}, {1, 1}, {0, 1}}, 0, 3, {0, 5, 13, 17}, 2},
      {__LINE__, {{2, 2}, {2, 2}, {1, 2}, {0, 2}, {0, 2}, {1, 1}, {1, 1}}, 0, 2, {2, 4, 16}, -1},
      {__LINE__, {{3, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 1}, {0, 1}, {0, 1}}, 0, 3,
       {1, 3, 15, 17}, -1},
      {__LINE__, {{3, 2}, {0, 2}, {0, 2}, {3, 2}, {3, 2}}, 14, 0, {}, 0},  // VARVAR of 7 envelopes
      {__LINE__, {{1, 2}, {0, 2}, {3, 2}, {0, 6}, {7, 3}}, 14, 0, {}, 0},  // pointer past the envelopes
  };
  for (const GridCase &c : cases) {
    BitWriter w;
    for (const auto &f : c.fields) w.put(f.first, f.second);
    aac_bits bits;
    aac_bits_init(&bits, w.data().data(), static_cast<uint32_t>(w.data().size()));
    aac_sbr_frame frame = {};
    EXPECT_EQ(aac_sbr_grid(&bits, &frame), c.rc) << "line " << c.line;
    // For refused rows only the answer counts; their remaining fields are placeholders.
    if (c.rc != 0) continue;
    EXPECT_EQ(bits.position, w.bit_count()) << "line " << c.line;
    // This has to stop the test on failure, because the next check reads as many borders as the
    // row expects.
    ASSERT_EQ(frame.num_env, c.num_env) << "line " << c.line;
    EXPECT_EQ(std::vector<int32_t>(frame.borders, frame.borders + c.num_env + 1), c.borders) << "line " << c.line;
    EXPECT_EQ(frame.transient_env, c.transient) << "line " << c.line;
    EXPECT_EQ(frame.num_noise, c.num_env > 1 ? 2 : 1) << "line " << c.line;
  }
}

TEST(SbrFrame, FirstEnvelopeValueWidth) {
  struct Case {
    int line;
    int amp_res;
    int envelopes;  // FIXFIX 2^tmp
    int coupling;
    int width;      // bits of the plain first value
  };
  const Case cases[] = {
      {__LINE__, 1, 1, 0, 7},  // one FIXFIX envelope: 1.5 dB steps whatever the header says
      {__LINE__, 1, 2, 0, 6},
      {__LINE__, 0, 2, 0, 7},
      {__LINE__, 1, 2, 2, 5},  // balance channel
      {__LINE__, 0, 1, 2, 6},
  };
  for (const Case &c : cases) {
    aac_sbr_frame frame = {};
    frame.header.amp_res = c.amp_res;
    frame.frame_class = 0;
    frame.num_env = c.envelopes;
    // With a single band each envelope consists of its plain first value alone, so no Huffman
    // codes follow and the bit position shows the width directly.
    frame.n_low = 1;
    frame.n_high = 1;
    frame.coupling = c.coupling;
    BitWriter w;
    for (int e = 0; e < c.envelopes; ++e) w.put(5, c.width);
    aac_bits bits;
    aac_bits_init(&bits, w.data().data(), static_cast<uint32_t>(w.data().size()));
    aac_sbr_envelope(&frame, &bits);
    EXPECT_EQ(bits.position, w.bit_count()) << "line " << c.line;
    // Balance values are stored doubled, so a 5 in the stream becomes 10.
    EXPECT_EQ(frame.env[0][0], c.coupling == 2 ? 10 : 5) << "line " << c.line;
  }
}

TEST(SbrFrame, CoupledPairReadsOneGrid) {
  for (bool coupling : {true, false}) {
    aac_test::SbrVector v;
    v.pair = true;
    v.coupling = coupling;
    v.header = false;
    BitWriter data = aac_test::sbr_data(v);
    aac_sbr_frame left = {}, right = {};
    // Without a header no tables are built, so the band counts the parser needs are set by hand.
    for (aac_sbr_frame *f : {&left, &right}) f->n_high = f->n_low = f->nq = 1;
    // A stale count that must be replaced by 1 in both cases, from the shared grid when coupled
    // and from the channel's own grid otherwise.
    right.num_env = 3;
    aac_bits bits;
    aac_bits_init(&bits, data.data().data(), static_cast<uint32_t>(data.data().size()));
    aac_bits_skip(&bits, 1);  // bs_header_flag
    EXPECT_EQ(aac_sbr_pair_element(&left, &right, &bits), 0);
    EXPECT_EQ(bits.position, data.bit_count()) << "coupling " << coupling;
    EXPECT_EQ(right.num_env, 1);
    EXPECT_EQ(right.coupling, coupling ? 2 : 0);
    EXPECT_EQ(right.env[0][0], coupling ? 24 : 44);
  }
}

TEST(SbrExtendedData, PsOnlyInASingleChannelElement) {
  aac_test::SbrVector v;
  v.ps = true;
  v.header = false;
  BitWriter data = aac_test::sbr_data(v);
  aac_sbr_frame frame = {};
  frame.n_high = frame.n_low = frame.nq = 1;
  aac_ps ps = {};
  aac_bits bits;
  aac_bits_init(&bits, data.data().data(), static_cast<uint32_t>(data.data().size()));
  aac_bits_skip(&bits, 1);
  ASSERT_EQ(aac_sbr_single_element(&frame, &bits, &ps), 0);
  EXPECT_EQ(bits.position, data.bit_count());
  EXPECT_EQ(ps.present, 1);
  EXPECT_EQ(ps.usable, 1);
  EXPECT_EQ(ps.num_env, 1);

  // The same extension after channel pair data: skipped, no PS.
  BitWriter ext;
  // The extension flag, a size of 2 bytes, the id 2 for PS and 14 bits of content. The size covers
  // the id as well: 2 + 14 = 16 bits.
  ext.put(1, 1).put(2, 4).put(2, 2).put(0x3FFF, 14);
  aac_bits_init(&bits, ext.data().data(), static_cast<uint32_t>(ext.data().size()));
  EXPECT_EQ(aac_sbr_extended_data(&bits, nullptr), 4) << "the last bits of the announced size";
  EXPECT_EQ(bits.position, ext.bit_count());
}

struct PsCase {
  int line;
  std::vector<std::pair<uint32_t, int>> fields;
  // The number of bits the parser may use; consumed is the number it must report back.
  int32_t available;
  int32_t consumed;
  int32_t usable;
  int32_t num_env;
};

TEST(PsData, ModesEnvelopesAndExtensions) {
  const PsCase cases[] = {
      // iid_mode 6: unusable, the announced bits are dropped
      {__LINE__, {{1, 1}, {1, 1}, {6, 3}, {0, 1}, {0, 1}, {0, 1}, {1, 2}}, 40, 40, 0, 1},
      // a fixed frame without envelopes reads no IID or ICC data
      {__LINE__, {{1, 1}, {1, 1}, {0, 3}, {1, 1}, {0, 3}, {0, 1}, {0, 1}, {0, 2}}, 40, 13, 1, 0},
      // a variable frame of two envelopes with their borders, no IID/ICC
      {__LINE__, {{1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}, {1, 2}, {3, 5}, {30, 5}}, 40, 17, 1, 2},
      // the extension of 15 + 3 bytes is skipped whole
      {__LINE__, {{1, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 1}, {0, 2}, {15, 4}, {3, 8}}, 200, 19 + 18 * 8, 1, 0},
  };
  for (const PsCase &c : cases) {
    BitWriter w;
    for (const auto &f : c.fields) w.put(f.first, f.second);
    // Zero bits behind the fields give the parser real data to skip. The longest case needs 19 +
    // 18 * 8 = 163 bits.
    w.put(0, 200);
    aac_bits bits;
    aac_bits_init(&bits, w.data().data(), static_cast<uint32_t>(w.data().size()));
    aac_ps ps = {};
    EXPECT_EQ(aac_ps_read_data(&ps, &bits, c.available), c.consumed) << "line " << c.line;
    EXPECT_EQ(ps.usable, c.usable) << "line " << c.line;
    EXPECT_EQ(ps.num_env, c.num_env) << "line " << c.line;
  }
}

TEST(SbrTrees, EveryWalkStaysInsideItsTree) {
  const aac_tree *trees[] = {&aac_sbr_tree_env_level10_t,   &aac_sbr_tree_env_level10_f,
                             &aac_sbr_tree_env_balance10_t, &aac_sbr_tree_env_balance10_f,
                             &aac_sbr_tree_env_level11_t,   &aac_sbr_tree_env_level11_f,
                             &aac_sbr_tree_env_balance11_t, &aac_sbr_tree_env_balance11_f,
                             &aac_sbr_tree_noise_level11_t, &aac_sbr_tree_noise_balance11_t};
  for (const aac_tree *tree : trees) {
    int leaves = 0;
    for (int n = 0; n < tree->count; ++n)
      for (int bit = 0; bit < 2; ++bit) {
        // A negative entry is a leaf, any other the index of the next node. Demanding an index
        // above the current one rules out loops, so a walk ends after at most count steps.
        int entry = tree->nodes[n][bit];
        if (entry < 0)
          ++leaves;
        else
          EXPECT_TRUE(entry > n && entry < tree->count) << "node " << n;
      }
    // Each node except the root is the target of one link, so of the 2 * count entries count - 1
    // are links and count + 1 are leaves. Three nodes have 6 entries, 2 links and 4 leaves.
    EXPECT_EQ(leaves, tree->count + 1) << "a complete code";
  }
}

}  // namespace
