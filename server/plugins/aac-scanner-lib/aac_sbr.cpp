/*
 * Turns one collected SBR payload into header fields and band tables, and hands the rest to the
 * element parsers. aac_sbr_open has to run first, as it sets the default header, the output rate
 * and sync state 1. aac_sbr_read_data then checks the CRC, parses the header and, if the header
 * reports status 1, rebuilds the tables through aac_sbr_reset and moves the channel to sync state
 * 2. Element data is parsed only in that state, because the number of values to read comes from
 * the tables. The band arithmetic uses integers in several Q formats.
 */
#include "aac_sbr.h"

#include <cstring>
#include <iterator>

#include "aac_ps.h"

namespace {

// Defaults of a header that has not been received; status 2 means none yet.
const aac_sbr_header DEFAULT_HEADER = {2, 1, 0, 2, 1, 5, 0, 0, 2, 1, 2, 0, 2, 2, 1, 1};

// Start band: a minimum per output rate plus an offset chosen by
// bs_start_freq. The last row serves every other rate.
struct start_row {
  int32_t fs;
  int32_t minimum;
  int8_t offsets[16];
};

// The row with fs 0 matches any rate, so it has to stay last: a row placed after it would never be
// found. The same holds for STOP_ROWS.
const start_row START_ROWS[] = {
    {16000, 24, {-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7}},
    {22050, 17, {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13}},
    {24000, 16, {-5, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16}},
    {32000, 16, {-6, -4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16}},
    {44100, 12, {-4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20}},
    {48000, 11, {-4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20}},
    {64000, 10, {-4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20}},
    {88200, 7, {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24}},
    {96000, 7, {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24}},
    {0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24, 28, 33}},
};

// Stop band for bs_stop_freq 0 to 12 per output rate; the last row serves
// every other rate.
struct stop_row {
  int32_t fs;
  uint8_t bands[13];
};

const stop_row STOP_ROWS[] = {
    {48000, {21, 23, 25, 27, 29, 32, 35, 38, 41, 45, 49, 54, 59}},
    {24000, {32, 34, 36, 38, 40, 42, 44, 46, 49, 52, 55, 58, 61}},
    {32000, {32, 34, 36, 38, 40, 42, 44, 46, 49, 52, 55, 58, 61}},
    {22050, {35, 36, 38, 40, 42, 44, 46, 48, 50, 52, 55, 58, 61}},
    {16000, {48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 60, 62}},
    {0, {23, 25, 27, 29, 31, 34, 37, 40, 43, 47, 51, 55, 59}},
};

constexpr int32_t SBR_CRC_BITS = 10;
constexpr uint32_t SBR_CRC_POLY = 0x233;  // x^10 + x^9 + x^5 + x^4 + x + 1
constexpr uint32_t SBR_CRC_TOP = 0x200;
constexpr int32_t PAYLOAD_PAD_BITS = 4;

// log2 polynomial on [1, 2) in Q20, highest power first, then the constant.
constexpr int32_t LOG2_POLY[9] = {-9226, 126070, -764244, 2704381, -6187031, 9594716, -10387368, 8506352, -3583650};
// 2^f polynomial on [0.5, 1) in Q29, highest power first, then the constant.
constexpr int32_t POW2_POLY[6] = {1205334, 4176552, 30805272, 128408880, 372294496, 536851296};
constexpr int64_t SQRT_HALF_Q29 = 0x16A09E60;
// 2.2449 in Q28: above k0 times this, the master table has two regions.
constexpr int64_t TWO_REGION_RATIO_Q28 = 602610755;
constexpr int32_t BANDS_PER_OCTAVE[3] = {12, 10, 8};

const start_row &start_row_for(int32_t fs) {
  for (const start_row &row : START_ROWS)
    if (row.fs == fs || row.fs == 0) return row;
  return START_ROWS[std::size(START_ROWS) - 1];
}

const stop_row &stop_row_for(int32_t fs) {
  for (const stop_row &row : STOP_ROWS)
    if (row.fs == fs || row.fs == 0) return row;
  return STOP_ROWS[std::size(STOP_ROWS) - 1];
}

inline int32_t min2(int32_t a, int32_t b) { return a < b ? a : b; }

// Rounds a Q20 value to the nearest integer.
inline int32_t round_q20(int64_t x) { return static_cast<int32_t>((x + (1 << 19)) >> 20); }

}  // namespace

// ---- Lifecycle ----

int32_t aac_sbr_init_dec(int32_t core_rate, int32_t factor, aac_sbr_dec *dec, aac_sbr_frame *frame) noexcept {
  (void)frame;
  dec->out_sampling_rate = 2 * core_rate;
  dec->qmf_bands = 32 * factor;
  return AAC_FRAME_LENGTH * factor;
}

void aac_sbr_open(int32_t core_rate, aac_sbr_dec *dec, aac_sbr_channel *channels, int32_t downsampled) noexcept {
  // A core rate of 22050 without downsampling gives factor 2, hence 64 QMF bands and a frame of 2
  // * 1024 samples; 44100 gives factor 1 and 32 bands.
  int32_t factor = core_rate > 24000 || downsampled ? 1 : 2;
  for (int32_t c = 0; c < 2; ++c) {
    aac_sbr_channel *channel = &channels[c];
    std::memset(channel, 0, sizeof *channel);
    channel->frame.header = DEFAULT_HEADER;
    // Set after the struct copy, which would otherwise overwrite it with the default.
    channel->frame.header.frame_size_factor = factor;
    channel->frame_length = aac_sbr_init_dec(core_rate, factor, dec, &channel->frame);
    // State 1 means that no band tables exist yet; aac_sbr_read_data ignores element data until a
    // header has led to a successful reset.
    channel->sync_state = 1;
  }
}

// ---- CRC ----

uint32_t aac_sbr_crc(uint32_t crc, uint32_t value, int32_t count) noexcept {
  // The polynomial is applied when the bit leaving the top of the register differs from the
  // incoming data bit. Feeding a single 1 into an empty register therefore yields 0x233. The mask
  // keeps the register at 10 bits.
  for (int32_t i = count - 1; i >= 0; --i) {
    uint32_t bit = (value >> i) & 1u;
    uint32_t feedback = ((crc & SBR_CRC_TOP) ? 1u : 0u) ^ bit;
    crc = (crc << 1) & ((SBR_CRC_TOP << 1) - 1u);
    if (feedback) crc ^= SBR_CRC_POLY;
  }
  return crc;
}

int32_t aac_sbr_crc_check(aac_bits *bits, int32_t bits_to_check) noexcept {
  uint32_t expected = aac_bits_read(bits, SBR_CRC_BITS);
  // The check runs on a copy of the reader, so the caller's reader stays right after the CRC field
  // and the same bits can then be parsed.
  aac_bits covered = *bits;
  uint32_t crc = 0;
  int32_t left = bits_to_check > 0 ? bits_to_check : 0;
  for (; left >= 16; left -= 16) crc = aac_sbr_crc(crc, aac_bits_read(&covered, 16), 16);
  // The last 0 to 15 bits go in as one shorter piece, since the length need not be a multiple of
  // 16.
  crc = aac_sbr_crc(crc, aac_bits_read(&covered, left), left);
  return crc == expected ? 1 : 0;
}

// ---- Header ----

int32_t aac_sbr_header_data(aac_sbr_header *header, aac_bits *bits, int32_t sync_state) noexcept {
  // Kept for the comparison at the end, because the fields are overwritten in place.
  aac_sbr_header previous = *header;
  header->amp_res = static_cast<int32_t>(aac_bits_read(bits, 1));
  header->start_freq = static_cast<int32_t>(aac_bits_read(bits, 4));
  header->stop_freq = static_cast<int32_t>(aac_bits_read(bits, 4));
  header->xover_band = static_cast<int32_t>(aac_bits_read(bits, 3));
  aac_bits_skip(bits, 2);  // bs_reserved
  uint32_t extra_1 = aac_bits_read1(bits);
  uint32_t extra_2 = aac_bits_read1(bits);
  if (extra_1) {
    header->freq_scale = static_cast<int32_t>(aac_bits_read(bits, 2));
    header->alter_scale = static_cast<int32_t>(aac_bits_read(bits, 1));
    header->noise_bands = static_cast<int32_t>(aac_bits_read(bits, 2));
  } else {
    // Absent optional fields return to these defaults instead of keeping their last values, so a
    // header that drops them can count as changed and cause a rebuild.
    header->freq_scale = 2;
    header->alter_scale = 1;
    header->noise_bands = 2;
  }
  if (extra_2) {
    header->limiter_bands = static_cast<int32_t>(aac_bits_read(bits, 2));
    header->limiter_gains = static_cast<int32_t>(aac_bits_read(bits, 2));
    header->interpol_freq = static_cast<int32_t>(aac_bits_read(bits, 1));
    header->smoothing_mode = static_cast<int32_t>(aac_bits_read(bits, 1));
  } else {
    header->limiter_bands = 2;
    header->limiter_gains = 2;
    header->interpol_freq = 1;
    header->smoothing_mode = 1;
  }
  // Before sync state 2 even identical fields give status 1, since the tables still have to be
  // built. The amplitude resolution and limiter fields are left out because they do not shape the
  // tables.
  bool same = sync_state == 2 && header->start_freq == previous.start_freq &&
              header->stop_freq == previous.stop_freq && header->xover_band == previous.xover_band &&
              header->freq_scale == previous.freq_scale && header->alter_scale == previous.alter_scale &&
              header->noise_bands == previous.noise_bands;
  header->status = same ? 0 : 1;
  return header->status;
}

// ---- Band tables ----

int32_t aac_sbr_start_freq(int32_t fs, int32_t start_freq) noexcept {
  const start_row &row = start_row_for(fs);
  // At 44100 a start_freq of 5 gives 12 + 2 = 14. The mask keeps the index within the 16 offsets.
  return row.minimum + row.offsets[start_freq & 15];
}

int32_t aac_sbr_stop_freq(int32_t fs, int32_t stop_freq) noexcept {
  return stop_row_for(fs).bands[stop_freq < 13 ? stop_freq : 12];
}

int32_t aac_sbr_start_stop(int32_t fs, int32_t start_freq, int32_t stop_freq, int32_t *k0, int32_t *k2) noexcept {
  *k0 = aac_sbr_start_freq(fs, start_freq);
  if (*k0 <= 0) return 6;
  if (stop_freq < 13)
    *k2 = aac_sbr_stop_freq(fs, stop_freq);
  else if (stop_freq == 13)
    *k2 = 64;
  else
    *k2 = (stop_freq == 14 ? 2 : 3) * *k0;
  // Values 14 and 15 make the stop band a multiple of k0, which can pass the top: k0 = 30 with 15
  // gives 90, cut to 64.
  if (*k2 > 64) *k2 = 64;
  // A stop band at or below the start band leaves no SBR range; the master
  // table would be built over a negative width.
  if (*k2 <= *k0) return 6;
  int32_t range = *k2 - *k0;
  // The permitted width shrinks as the rate rises: 48 bands in general, 35 at 44100 and 32 from
  // 48000 up.
  if (range > 48 || (fs == 44100 && range > 35) || (fs >= 48000 && range > 32)) return 14;
  return 0;
}

// Shifts x into [1, 2) while counting the shifts, then evaluates the polynomial by Horner's rule
// and adds the count as the integer part. For 3.0 the mantissa is 1.5 and the count 1, giving
// about 1.585. Zero and negative input return 0.
int32_t aac_sbr_log2(int32_t x) noexcept {
  if (x <= 0) return 0;
  uint32_t v = static_cast<uint32_t>(x);
  int32_t integer = 0;
  while (v >= (1u << 21)) {
    v >>= 1;
    ++integer;
  }
  while (v < (1u << 20)) {
    v <<= 1;
    --integer;
  }
  if (v == (1u << 20)) return integer * (1 << 20);
  int64_t y = LOG2_POLY[0];
  // v converts to int64_t in the product, so negative partial sums keep their sign through the
  // shift.
  for (int32_t i = 1; i < 9; ++i) y = ((y * v) >> 20) + LOG2_POLY[i];
  return static_cast<int32_t>(y) + integer * (1 << 20);
}

// Splits x into an integer part, capped at 4, and a fraction. The polynomial only covers [0.5, 1),
// so a smaller fraction is raised by 0.5 and the result multiplied by the square root of one half
// to undo that. The final shift combines the change from Q29 to Q25 with the integer power. For x
// = 1.0 the fraction 0 is raised to 0.5, y comes back to about 1.0, and a shift by 3 leaves about
// 2.0 in Q25.
int32_t aac_sbr_pow2(int32_t x) noexcept {
  if (x < 0) x = 0;
  int32_t integer = x >> 27;
  if (integer > 4) integer = 4;
  int64_t fraction = x & ((1 << 27) - 1);
  bool low = fraction < (1 << 26);
  if (low) fraction += 1 << 26;
  int64_t t = fraction << 2;  // Q29
  int64_t y = POW2_POLY[0];
  for (int32_t i = 1; i < 6; ++i) y = ((y * t) >> 29) + POW2_POLY[i];
  if (low) y = (y * SQRT_HALF_Q29) >> 29;
  return static_cast<int32_t>(y >> (4 - integer));
}

void aac_sbr_shellsort(int32_t *values, int32_t count) noexcept {
  int32_t gap = 1;
  while (gap < count / 3) gap = 3 * gap + 1;
  // Integer division walks the gap sequence back down, for example 13, 4, 1, 0. The last pass with
  // gap 1 is a plain insertion sort, which guarantees the order.
  for (; gap > 0; gap /= 3) {
    for (int32_t i = gap; i < count; ++i) {
      int32_t v = values[i];
      int32_t j = i;
      for (; j >= gap && values[j - gap] > v; j -= gap) values[j] = values[j - gap];
      values[j] = v;
    }
  }
}

// Edge j is start * (stop / start)^(j / count), rounded, and each width is the difference of two
// neighbouring edges, so rounding errors do not add up. From 10 to 20 in 2 bands the middle edge
// is 14.14, rounded to 14, and the widths are 4 and 6. Start must not be zero, as it is a divisor.
void aac_sbr_log_band_widths(int32_t *widths, int32_t start, int32_t stop, int32_t count) noexcept {
  if (count <= 0) return;
  int64_t log_ratio = aac_sbr_log2(static_cast<int32_t>((static_cast<int64_t>(stop) << 20) / start));
  int32_t previous = start;
  for (int32_t j = 1; j <= count; ++j) {
    int32_t exponent = static_cast<int32_t>((log_ratio * j * 128) / count);  // Q27
    int64_t power = aac_sbr_pow2(exponent);                                   // Q25
    // Q25 shifted by 20 leaves Q5; adding 16 is adding one half before the last 5 bits are
    // dropped.
    int32_t edge = static_cast<int32_t>((((static_cast<int64_t>(start) * power) >> 20) + 16) >> 5);
    widths[j - 1] = edge - previous;
    previous = edge;
  }
  // Rounding can leave a wider band below a narrower one; sorting makes the widths grow with
  // frequency without changing their sum.
  aac_sbr_shellsort(widths, count);
}

// The table needs room for count + 1 entries, the last one being the upper edge of the top band.
void aac_sbr_cumulate(int32_t start, const int32_t *widths, int32_t count, int32_t *table) noexcept {
  table[0] = start;
  for (int32_t i = 0; i < count; ++i) table[i + 1] = table[i] + widths[i];
}

int32_t aac_sbr_master_table(int32_t *table, int32_t *n_master, int32_t k0, int32_t k2, int32_t freq_scale,
                             int32_t alter_scale) noexcept {
  int32_t widths[AAC_SBR_MAX_BANDS];
  *n_master = 0;
  if (freq_scale == 0) {
    // Linear: bands of one QMF band (two with bs_alter_scale), the rounding
    // difference taken from the first bands or given to the last ones.
    int32_t range = k2 - k0;
    int32_t width = alter_scale ? 2 : 1;
    // The count is always even. A range of 15 with bands of two gives 2 * (17 >> 2) = 8 bands
    // covering 16, so the difference is -1 and the first band shrinks to 1.
    int32_t count = alter_scale ? 2 * ((range + 2) >> 2) : 2 * (range >> 1);
    if (count > AAC_SBR_MAX_BANDS) return 14;
    // A range of one QMF band without alter_scale ends here; with no bands in the master table,
    // aac_sbr_reset returns 6.
    if (count <= 0) {
      table[0] = k0;
      return 0;
    }
    for (int32_t i = 0; i < count; ++i) widths[i] = width;
    int32_t difference = range - count * width;
    for (int32_t i = 0; difference < 0 && i < count; ++i, ++difference) --widths[i];
    for (int32_t i = count - 1; difference > 0 && i >= 0; --i, --difference) ++widths[i];
    aac_sbr_cumulate(k0, widths, count, table);
    *n_master = count;
    return 0;
  }

  // freq_scale is 1 to 3 here, as 0 was handled above.
  int32_t bands = BANDS_PER_OCTAVE[freq_scale - 1];
  bool two_regions = static_cast<int64_t>(k2) > ((static_cast<int64_t>(k0) * TWO_REGION_RATIO_Q28) >> 28);
  // A wide range is split one octave above k0. With k0 = 10 the threshold is 22, so k2 = 23 gives
  // the regions 10 to 20 and 20 to 23.
  int32_t k1 = two_regions ? 2 * k0 : k2;
  int64_t log0 = aac_sbr_log2(static_cast<int32_t>((static_cast<int64_t>(k1) << 20) / k0));
  // Halving before rounding and doubling afterwards makes the count even: one octave at 10 bands
  // per octave gives 2 * 5 = 10.
  int32_t count0 = 2 * round_q20(bands * log0 / 2);
  if (count0 > AAC_SBR_MAX_BANDS) return 14;
  if (count0 < 0) count0 = 0;
  aac_sbr_log_band_widths(widths, k0, k1, count0);
  aac_sbr_cumulate(k0, widths, count0, table);
  *n_master = count0;
  if (!two_regions) return 0;

  int64_t log1 = aac_sbr_log2(static_cast<int32_t>((static_cast<int64_t>(k2) << 20) / k1));
  // The warp of 1.3 thins the upper region when bs_alter_scale is set.
  int32_t count1 = 2 * round_q20(alter_scale ? bands * log1 * 10 / 26 : bands * log1 / 2);
  if (count1 < 0) count1 = 0;
  if (count0 + count1 > AAC_SBR_MAX_BANDS) return 14;
  // Both regions share the widths array, the upper one following the lower, which is why the sum
  // of the counts is checked first.
  int32_t *upper = widths + count0;
  aac_sbr_log_band_widths(upper, k1, k2, count1);
  // Both parts are sorted, so this compares the narrowest upper band with the widest lower one.
  // Width moves from the last upper band to the first, which keeps the sum. With a widest lower
  // band of 3 and upper widths 2, 3, 6, the change is min(2, 1) = 1 and the result 3, 3, 5. The
  // limit of half the spread keeps the last band from becoming narrower than the first.
  if (count0 > 0 && count1 > 0 && upper[0] < widths[count0 - 1]) {
    int32_t change = min2((upper[count1 - 1] - upper[0]) / 2, widths[count0 - 1] - upper[0]);
    upper[0] += change;
    upper[count1 - 1] -= change;
    aac_sbr_shellsort(upper, count1);
  }
  aac_sbr_cumulate(table[count0], upper, count1, table + count0);
  *n_master = count0 + count1;
  return 0;
}

// Spreads the low-resolution bands over nq noise bands by dividing what remains by the bands still
// to fill, so the last edge is always low[n_low]. With n_low = 7 and nq = 3 the indexes are 0, 2,
// 4 and 7.
void aac_sbr_noise_table(int32_t *noise, int32_t nq, const int32_t *low, int32_t n_low) noexcept {
  int32_t i = 0;
  noise[0] = low[0];
  for (int32_t k = 1; k <= nq; ++k) {
    i += (n_low - i) / (nq + 1 - k);
    noise[k] = low[i];
  }
}

int32_t aac_sbr_reset(aac_sbr_frame *frame, aac_sbr_dec *dec, int32_t factor) noexcept {
  aac_sbr_header *h = &frame->header;
  int32_t rc = aac_sbr_start_stop(dec->out_sampling_rate, h->start_freq, h->stop_freq, &frame->k0, &frame->k2);
  if (rc != 0) return rc;
  if (h->master_reset) {
    rc = aac_sbr_master_table(frame->f_master, &frame->n_master, frame->k0, frame->k2, h->freq_scale,
                              h->alter_scale);
    if (rc != 0) return rc;
  }
  // The crossover band must leave at least one band above it.
  int32_t n_high = frame->n_master - h->xover_band;
  if (n_high < 1) return 6;
  for (int32_t i = 0; i <= n_high; ++i) frame->f_high[i] = frame->f_master[h->xover_band + i];
  // Each low band joins two high bands, and with an odd count the first low band covers just one.
  // Five high bands give the edges 0, 1, 3, 5 of f_high; four give 0, 2, 4.
  int32_t odd = n_high & 1;
  int32_t n_low = (n_high + odd) / 2;
  frame->f_low[0] = frame->f_high[0];
  for (int32_t k = 1; k <= n_low; ++k) frame->f_low[k] = frame->f_high[2 * k - odd];

  int32_t kx = frame->f_high[0];
  int32_t m = frame->f_high[n_high] - kx;
  if (kx > 32 || m < 1) return 6;

  int32_t nq = 1;
  if (h->noise_bands) {
    int64_t log_ratio = aac_sbr_log2(static_cast<int32_t>((static_cast<int64_t>(frame->k2) << 20) / kx));
    // Noise bands per octave times the octaves between kx and k2, rounded to the nearest integer:
    // 2 per octave from 16 to 32 gives 2. A result of 0 is raised to 1.
    nq = static_cast<int32_t>((((h->noise_bands * log_ratio) >> 15) + 16) >> 5);
    if (nq < 1) nq = 1;
  }
  if (nq > AAC_SBR_MAX_NOISE_BANDS) return 14;
  aac_sbr_noise_table(frame->f_noise, nq, frame->f_low, n_low);

  // The counts that the element parsers loop over are stored only after the last check, so a
  // failed call leaves them as they were.
  frame->n_high = n_high;
  frame->n_low = n_low;
  frame->nq = nq;
  frame->low_odd = 2 * n_low - n_high;
  h->noise_band_count = nq;
  dec->kx = kx;
  dec->m = m;
  dec->stop_band = frame->f_high[n_high];
  dec->qmf_bands_in_use = min2(32 * factor, kx);
  return 0;
}

// ---- Payload ----

int32_t aac_sbr_read_data(aac_sbr_channel *channels, aac_sbr_dec *dec, const aac_sbr_elements *elements,
                          aac_ps *ps) noexcept {
  const aac_sbr_element *element = &elements->element;
  int32_t bytes = element->payload_bytes;
  if (bytes < 0) bytes = 0;
  if (bytes > AAC_SBR_PAYLOAD_MAX) bytes = AAC_SBR_PAYLOAD_MAX;
  aac_bits bits;
  aac_bits_init(&bits, element->payload, static_cast<uint32_t>(bytes));
  aac_bits_skip(&bits, PAYLOAD_PAD_BITS);
  // The check covers what follows the 4 padding bits and the 10 CRC bits, so a payload of 100
  // bytes has 800 - 14 = 786 covered bits.
  if (element->ext_type == AAC_EXT_SBR_DATA_CRC &&
      !aac_sbr_crc_check(&bits, static_cast<int32_t>(bits.avail_bits) - PAYLOAD_PAD_BITS - SBR_CRC_BITS))
    return 0;

  aac_sbr_channel *left = &channels[0];
  aac_sbr_channel *right = &channels[1];
  bool header_present = aac_bits_read1(&bits) != 0;
  int32_t header_status = 0;
  if (header_present) header_status = aac_sbr_header_data(&left->frame.header, &bits, left->sync_state);

  int32_t rc = 0;
  if (element->element_id == AAC_ID_SCE) {
    // The reset has to come before the element parser, which takes its band counts from the new
    // tables. With an unchanged header or none, the existing tables serve, provided the channel
    // has reached state 2.
    if (header_status == 1) {
      rc = aac_sbr_reset(&left->frame, dec, left->frame.header.frame_size_factor);
      if (rc != 0) return rc;
      left->sync_state = 2;
      rc = aac_sbr_single_element(&left->frame, &bits, ps);
    } else if (left->sync_state == 2) {
      rc = aac_sbr_single_element(&left->frame, &bits, ps);
    }
  } else if (element->element_id == AAC_ID_CPE) {
    // A pair carries one header, parsed into the left channel. Copying it before the resets gives
    // both channels the same tables.
    if (header_present) right->frame.header = left->frame.header;
    if (header_status == 1) {
      for (aac_sbr_channel *channel : {left, right}) {
        rc = aac_sbr_reset(&channel->frame, dec, channel->frame.header.frame_size_factor);
        if (rc != 0) return rc;
        channel->sync_state = 2;
      }
    }
    if (left->sync_state == 2) rc = aac_sbr_pair_element(&left->frame, &right->frame, &bits);
  } else {
    return 10;
  }
  // The position is rounded up to whole bytes before the comparison: in a payload of 80 bits,
  // ending at bit 73 passes and ending at bit 81 counts as 88 and fails.
  if (bits.avail_bits < ((bits.position + 7u) & ~7u)) return 14;
  return rc;
}
