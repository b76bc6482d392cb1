/*
 * Turns the Huffman-coded spectrum of one channel into scaled 32-bit coefficients with a Q format
 * for each band. aac_spec_decode drives it: codewords are looked up and unpacked into
 * state->quant, short windows are sorted into window order in state->quant_out, pulses are added
 * to long ones, and aac_spec_iquant applies the 4/3 power and the scale factor's fraction. The
 * largest magnitude is gathered along the way, because it sets the headroom shared by the whole
 * channel. The channel's factors and, for short windows, the grouped band table must be filled
 * beforehand.
 */
#include "aac_dec_spectral.h"

#include <cstring>

namespace {

// One row for each spectral codebook: values per codeword, digit base, value
// offset of the signed books, and whether sign bits (and escapes) follow.
struct codebook_row {
  // A codeword's index is a number of dimension digits in base modulus, so a book covers modulus
  // to the power of dimension entries: 81 for book 1, 289 for book 11.
  int32_t dimension;
  int32_t modulus;
  int32_t offset;
  bool is_signed;
  bool escape;
  const aac_huff_book *book;
};

// Row 0 is a filler that lets the codebook number index the table directly; aac_spec_book and
// aac_spec_unpack both turn number 0 away before using it.
const codebook_row CODEBOOKS[12] = {
    {0, 0, 0, false, false, nullptr},
    {4, 3, 1, true, false, &aac_huff_book1},
    {4, 3, 1, true, false, &aac_huff_book2},
    {4, 3, 0, false, false, &aac_huff_book3},
    {4, 3, 0, false, false, &aac_huff_book4},
    {2, 9, 4, true, false, &aac_huff_book5},
    {2, 9, 4, true, false, &aac_huff_book6},
    {2, 8, 0, false, false, &aac_huff_book7},
    {2, 8, 0, false, false, &aac_huff_book8},
    {2, 13, 0, false, false, &aac_huff_book9},
    {2, 13, 0, false, false, &aac_huff_book10},
    {2, 17, 0, false, true, &aac_huff_book11},
};

constexpr int32_t ESCAPE_VALUE = 16;
// Escape prefixes longer than this give magnitudes of 2^14 and more, which
// are refused anyway; stopping here keeps the escape word within one read.
constexpr int32_t MAX_ESCAPE_PREFIX = 9;
// aac_spec_decode passes headroom minus this value as a right shift, so this floor keeps the shift
// from going negative.
constexpr int32_t MIN_HEADROOM = 4;
// A scale factor of 100 stands for a gain of 1; each step of 4 doubles or halves it.
constexpr int32_t SCALE_OFFSET = 100;
// 2^(-3/4), 2^(-1/2), 2^(-1/4) in Q15; entry 0 (1.0) is a halving instead.
constexpr int32_t FRACTION_SCALE[4] = {0, 19485, 23171, 27555};

// Rounds towards minus infinity, where plain division would round towards zero: -5 gives -2, so
// the remainder s - 4 * floor_div4(s) stays within 0 to 3.
inline int32_t floor_div4(int32_t x) { return x >= 0 ? x / 4 : -((-x + 3) / 4); }

// |q|^(1/3) in Q27 for 0 <= a <= 8192: the table up to 1024, above it twice
// the entry of a / 8 with a linear step towards the next entry.
uint32_t cube_root(int32_t a) {
  if (a < 1024) return aac_inverse_quant_table[a];
  int32_t i = a >> 3;
  int32_t rem = a & 7;
  uint32_t base = aac_inverse_quant_table[i];
  // For 1028, i is 128 and rem is 4, so the result is twice the point halfway between entries 128
  // and 129. At 8192 rem is 0, so the entry after the last is not read.
  if (rem) base += ((aac_inverse_quant_table[i + 1] - base) * static_cast<uint32_t>(rem)) >> 3;
  return base << 1;
}

}  // namespace

const aac_huff_book *aac_spec_book(int32_t cb) noexcept {
  return cb >= 1 && cb <= 11 ? CODEBOOKS[cb].book : nullptr;
}

// Peeks as many bits as the longest codeword has, then searches for the last range whose start is
// not above them; this needs the ranges in ascending order. Only the length of the codeword found
// is consumed.
int32_t aac_spec_codeword(const aac_huff_book *book, aac_bits *bits) noexcept {
  uint32_t peeked = aac_bits_peek(bits, book->max_length);
  int32_t lo = 0;
  int32_t hi = book->count - 1;
  while (lo < hi) {
    // Rounding up is needed because lo is set to mid: with lo 3 and hi 4, rounding down would
    // repeat forever.
    int32_t mid = (lo + hi + 1) >> 1;
    if (book->ranges[mid].start <= peeked)
      lo = mid;
    else
      hi = mid - 1;
  }
  aac_bits_skip(bits, book->ranges[lo].length);
  return book->ranges[lo].index;
}

int32_t aac_spec_scalefactor_codeword(aac_bits *bits) noexcept {
  return aac_spec_codeword(&aac_huff_scalefactor, bits);
}

int32_t aac_spec_unpack(int32_t cb, int32_t index, int16_t *values, aac_bits *bits, int32_t *max) noexcept {
  if (cb < 1 || cb > 11) return -1;
  const codebook_row &row = CODEBOOKS[cb];
  int32_t digits[4];
  // Digits come out last value first. In book 1, index 41 gives the digits 1, 1, 1, 2 and, after
  // the offset of 1, the values 0, 0, 0, 1.
  for (int32_t i = row.dimension - 1; i >= 0; --i) {
    digits[i] = index % row.modulus;
    index /= row.modulus;
  }
  for (int32_t i = 0; i < row.dimension; ++i) {
    int32_t v = digits[i] - row.offset;
    // Sign bits for the whole codeword come before any escape word, so this loop has to finish
    // first. Zero values have no sign bit.
    if (!row.is_signed && v != 0 && aac_bits_read1(bits)) v = -v;
    digits[i] = v;
  }
  if (row.escape) {
    for (int32_t i = 0; i < row.dimension; ++i) {
      int32_t v = digits[i] < 0 ? -digits[i] : digits[i];
      if (v != ESCAPE_VALUE) continue;
      int32_t prefix = 0;
      while (aac_bits_read1(bits)) {
        if (++prefix > MAX_ESCAPE_PREFIX) return -1;
      }
      int32_t word = static_cast<int32_t>(aac_bits_read(bits, prefix + 4));
      // A prefix of n ones and a closing zero is followed by n + 4 bits: prefix 1 and word 5 give
      // 32 + 5 = 37. The longest accepted prefix gives at most 16383, which still fits int16_t.
      v = (1 << (prefix + 4)) + word;
      digits[i] = digits[i] < 0 ? -v : v;
    }
  }
  for (int32_t i = 0; i < row.dimension; ++i) {
    int32_t v = digits[i] < 0 ? -digits[i] : digits[i];
    // max is only raised, never reset, so the caller can collect the peak over many codewords.
    if (v > *max) *max = v;
    values[i] = static_cast<int16_t>(digits[i]);
  }
  return row.dimension;
}

int32_t aac_spec_pulse(int16_t *quant, const aac_pulse *pulse, const aac_frame_info *fi, int32_t *max) noexcept {
  if (pulse->start_sfb >= fi->sfb_per_win) return -1;
  int32_t k = pulse->start_sfb ? fi->sfb_end[pulse->start_sfb - 1] : 0;
  for (int32_t i = 0; i < pulse->number && i < 4; ++i) {
    // Each offset counts from the previous pulse, the first from the start of band start_sfb.
    k += pulse->offset[i];
    if (k >= AAC_FRAME_LENGTH) return -1;
    int32_t v = quant[k];
    // Moves the value away from zero; a zero coefficient becomes negative.
    v = v > 0 ? v + pulse->amp[i] : v - pulse->amp[i];
    quant[k] = static_cast<int16_t>(v);
    if (v < 0) v = -v;
    if (v > *max) *max = v;
  }
  return 0;
}

// Input runs group by group, band by band, with the windows of the group side by side in each
// band. For a group of two windows and a first band of width 4, values 0 to 3 go to the first
// window and 4 to 7 to the start of the second.
void aac_spec_deinterleave(const int16_t *in, int16_t *out, const aac_frame_info *fi, const aac_channel *ch,
                           const int32_t *widths) noexcept {
  int32_t source = 0;
  int32_t window = 0;
  for (int32_t g = 0; g < ch->num_groups; ++g) {
    int32_t length = ch->group_end[g] - window;
    for (int32_t b = 0; b < fi->sfb_per_win; ++b) {
      int32_t start = b ? fi->sfb_end[b - 1] : 0;
      for (int32_t w = 0; w < length; ++w) {
        std::memcpy(out + (window + w) * AAC_SHORT_LENGTH + start, in + source,
                    static_cast<size_t>(widths[b]) * sizeof *in);
        source += widths[b];
      }
    }
    window = ch->group_end[g];
  }
}

// Counts the leading zero bits less one, the room a positive value has below the sign bit: 1 gives
// 30, and 0 gives 31.
int32_t aac_spec_normalize(uint32_t x) noexcept {
  if (x == 0) return 31;
  int32_t zeros = 0;
  while (!(x & 0x80000000u)) {
    x <<= 1;
    ++zeros;
  }
  return zeros - 1;
}

void aac_spec_iquant(const int16_t *quant, int32_t *out, int32_t count, int32_t shift, int32_t frac) noexcept {
  for (int32_t i = 0; i < count; ++i) {
    int32_t q = quant[i];
    if (q == 0) {
      out[i] = 0;
      continue;
    }
    int32_t a = q < 0 ? -q : q;
    int64_t value = (static_cast<int64_t>(a) * cube_root(a)) >> shift;
    int32_t v = static_cast<int32_t>(value);
    // Each case includes a halving, since the factors are 2^(frac/4) / 2; the extra -1 in the
    // caller's qformat accounts for it.
    v = frac == 0 ? v >> 1 : static_cast<int32_t>((static_cast<int64_t>(v) * FRACTION_SCALE[frac & 3]) >> 15);
    out[i] = q < 0 ? -v : v;
  }
}

int32_t aac_spec_decode(aac_dec_state *state, aac_bits *bits, aac_channel *ch, int32_t sections,
                        const aac_section *section) noexcept {
  aac_frame_info *fi = aac_dec_window_info(state, ch->window_sequence);
  const int16_t *ends = fi->islong ? fi->frame_sfb_end : fi->group_sfb_end;
  int32_t total = ch->num_groups * fi->sfb_per_win;
  int16_t *quant = state->quant;
  int32_t max = 0;
  int32_t band = 0;
  for (int32_t s = 0; s < sections; ++s) {
    int32_t cb = section[s].cb;
    int32_t end = section[s].end;
    // Section ends index the band table, so they are checked before that lookup.
    if (cb >= 16 || end < 0 || end > total) return -1;
    if (end <= band) continue;
    int32_t first = band ? ends[band - 1] : 0;
    int32_t last = ends[end - 1];
    if (cb == 0 || cb >= 13) {
      if (last - first > AAC_FRAME_LENGTH || first < 0 || last > AAC_FRAME_LENGTH) return -1;
      // Quantised values from an earlier channel may still be here, and the final loop reads these
      // bands whatever their codebook, so they are zeroed.
      std::memset(quant + first, 0, static_cast<size_t>(last - first) * sizeof *quant);
      std::memset(state->quant_out + first, 0, static_cast<size_t>(last - first) * sizeof *quant);
      band = end;
      continue;
    }
    if (cb == 12) return -1;
    const aac_huff_book *book = aac_spec_book(cb);
    for (; band < end; ++band) {
      int32_t k = band ? ends[band - 1] : 0;
      int32_t stop = ends[band];
      while (stop - k >= 1 && stop - k < AAC_FRAME_LENGTH) {
        int32_t index = aac_spec_codeword(book, bits);
        int32_t n = aac_spec_unpack(cb, index, quant + k, bits, &max);
        if (n < 0) return -1;
        k += n;
      }
    }
  }

  const int16_t *values = quant;
  if (!fi->islong) {
    aac_spec_deinterleave(quant, state->quant_out, fi, ch, state->sfb_width_short);
    values = state->quant_out;
  } else if (ch->pulse.present) {
    if (aac_spec_pulse(quant, &ch->pulse, fi, &max) != 0) return -1;
  }
  // Comes after the pulses, which can raise max, and before aac_spec_iquant, whose cube root only
  // covers magnitudes up to 8192.
  if (max > AAC_MAX_QUANT) return -1;

  // Headroom from an upper bound of max^(4/3): twice the cube root of
  // max / 8 + 1, rounded up. The table ends at 1024, whose doubled root is
  // already the root of the largest accepted magnitude, 8192.
  int32_t index = max / 8 + 1;
  if (index > AAC_INVERSE_QUANT_ENTRIES - 1) index = AAC_INVERSE_QUANT_ENTRIES - 1;
  uint32_t root_bound = (aac_inverse_quant_table[index] + (1u << 27) - 1u) >> 26;
  // This is the bit length of the bound on max^(4/3). For max 7 the root bound is 3, the product
  // 21 and the headroom 5, so values below 32 fit in Q26.
  int32_t headroom = 31 - aac_spec_normalize(static_cast<uint32_t>(max) * root_bound);
  if (headroom < MIN_HEADROOM) headroom = MIN_HEADROOM;

  int32_t bands = fi->sfb_per_win;
  for (int32_t w = 0; w < fi->num_win; ++w) {
    int32_t base = w * fi->coef_per_win;
    for (int32_t b = 0; b < bands; ++b) {
      int32_t start = b ? fi->sfb_end[b - 1] : 0;
      int32_t width = fi->sfb_end[b] - start;
      if (width > AAC_FRAME_LENGTH) return -1;
      int32_t s = ch->factors[w * bands + b] - SCALE_OFFSET;
      // The whole steps of the gain go into the Q format and only the fraction is multiplied in. A
      // factor of 106 gives s = 6: one whole step lowers the format by 1, and the remainder 2
      // selects 2^(-1/2).
      ch->qformat[w * bands + b] = 31 - headroom - floor_div4(s) - 1;
      aac_spec_iquant(values + base + start, ch->coef + base + start, width, headroom - MIN_HEADROOM,
                      s - 4 * floor_div4(s));
    }
  }
  return 0;
}
