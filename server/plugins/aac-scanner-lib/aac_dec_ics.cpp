/*
 * Parses the channel, data stream and fill elements of an AAC raw data block into the decoder
 * state. aac_ics_channel_element picks the channel slots and runs aac_ics_stream once for a single
 * channel or twice for a pair. That function reads the side information in bitstream order and
 * then hands the channel to aac_spec_decode for the spectral values. The steps depend on each
 * other through the aac_channel: the window layout fixes the band slots, the sections fill cb_map,
 * and cb_map decides which scale factors are present. A non-zero result ends the element at once,
 * leaving the reader where the refusal happened.
 */
#include "aac_dec_ics.h"

#include <cstring>

#include "aac_dec_spectral.h"

namespace {

// Codebook numbers with a meaning of their own; 1 to 11 are the Huffman books for spectral values.
// Bands with 0, 13, 14 or 15 have no codewords in the spectral data.
constexpr int32_t CB_ZERO = 0;
constexpr int32_t CB_RESERVED = 12;
constexpr int32_t CB_NOISE = 13;
constexpr int32_t CB_INTENSITY2 = 14;
constexpr int32_t CB_INTENSITY = 15;
constexpr int32_t NOISE_OFFSET = 90;
// Codeword index 60 means no change: index 58 lowers the running value by 2, index 63 raises it by
// 3.
constexpr int32_t SCALEFACTOR_DIFF_OFFSET = 60;
// Common scaling of the LPC recursion keeps every value below 2^30, so
// adding two of them cannot overflow.
constexpr int32_t LPC_LIMIT = 1 << 30;

inline int32_t read_bits(aac_bits *bits, int32_t n) { return static_cast<int32_t>(aac_bits_read(bits, n)); }

inline int32_t min3(int32_t a, int32_t b, int32_t c) {
  int32_t m = a < b ? a : b;
  return m < c ? m : c;
}

inline int32_t magnitude(int32_t x) { return x < 0 ? -x : x; }

// Which channel slot an SCE decodes into; -1 when its tag is not one of the
// front elements.
int32_t sce_slot(aac_dec_state *state, int32_t tag) {
  aac_mc_info *mc = &state->mc;
  aac_ele_list *front = &state->prog.front;
  // Without a program config element the tags are learned from the first
  // frames, at most two of them.
  if (state->first_program_tag == -1 && state->frame_count < 2 && mc->front_tags < 2) {
    if (mc->front_tags >= 0 && mc->front_tags < AAC_MAX_ELEMENTS) front->ele_tag[mc->front_tags] = tag;
    ++mc->front_tags;
    // With front_tags at 0 the tag has just been stored in ele_tag[0], so it matches and gets slot
    // 0; a different second tag gets slot 1. The counts only grow here, so another SCE in slot 0
    // does not shrink nch.
    int32_t slot = tag == front->ele_tag[0] ? 0 : 1;
    if (mc->nch < slot + 1) mc->nch = slot + 1;
    if (front->num_ele < slot + 1) front->num_ele = slot + 1;
    return slot;
  }
  if (tag == front->ele_tag[0]) return 0;
  if (tag == front->ele_tag[1]) return 1;
  return -1;
}

}  // namespace

int32_t aac_ics_channel_element(int32_t id, aac_bits *bits, aac_dec_state *state) noexcept {
  aac_mc_info *mc = &state->mc;
  int32_t tag = read_bits(bits, 4);
  int32_t is_cpe = id == AAC_ID_CPE ? 1 : 0;
  int32_t common_window = is_cpe ? read_bits(bits, 1) : 0;
  if (is_cpe != (mc->first_is_cpe != 0 ? 1 : 0)) {
    // An AudioSpecificConfig lets the first channel element decide the
    // channel count; ADTS has said it in its header.
    if (!mc->implicit_channeling) return 1;
    // With implicit channeling a change of element kind resets the channel count: 2 for a CPE, 1
    // for an SCE, which sce_slot may raise to 2 again.
    mc->first_is_cpe = is_cpe;
    mc->nch = is_cpe + 1;
  }

  if (!is_cpe) {
    int32_t slot = sce_slot(state, tag);
    if (slot < 0) return 1;
    // Parametric stereo builds two channels out of one coded channel, so it cannot go with two
    // coded ones.
    if (mc->nch >= 2 && mc->ps_present) return 1;
    return aac_ics_stream(bits, 0, state, &state->ch[slot]);
  }

  aac_channel *left = &state->ch[0];
  aac_channel *right = &state->ch[1];
  // Without a common window no mask is read, and the value of an earlier pair would otherwise stay
  // in force.
  state->ms_mask_present = 0;
  if (common_window) {
    int32_t rc = aac_ics_info(state, bits, 1, left, &right->ltp);
    if (rc != 0) return rc;
    // aac_ics_stream skips aac_ics_info under a common window, so the right channel must receive
    // the whole window layout here; otherwise it would be parsed with the layout of an earlier
    // frame.
    right->window_sequence = left->window_sequence;
    right->window_shape = left->window_shape;
    right->max_sfb = left->max_sfb;
    right->num_groups = left->num_groups;
    std::memcpy(right->group_end, left->group_end, sizeof left->group_end);
    state->ms_mask_present =
        aac_ics_ms_mask(aac_dec_window_info(state, left->window_sequence), bits, left, state->ms_mask);
    if (state->ms_mask_present == 3) return 1;
  }
  int32_t rc = aac_ics_stream(bits, common_window, state, left);
  if (rc != 0) return rc;
  return aac_ics_stream(bits, common_window, state, right);
}

// Reads one bit for each window after the first: 1 joins the window to the current group, 0 ends
// the group before it. With eight windows the bits 1,1,0,1,1,1,0 give the group ends 3, 7, 8. Ends
// are exclusive, and the last one is always AAC_MAX_WINDOWS.
void aac_ics_group(aac_channel *ch, aac_bits *bits) noexcept {
  int32_t groups = 0;
  for (int32_t w = 1; w < AAC_MAX_WINDOWS; ++w)
    if (!aac_bits_read1(bits)) ch->group_end[groups++] = w;
  ch->group_end[groups++] = AAC_MAX_WINDOWS;
  ch->num_groups = groups;
}

void aac_ics_ltp(aac_bits *bits, int32_t max_sfb, aac_ltp *ltp) noexcept {
  ltp->lag = read_bits(bits, 11);
  ltp->coef = read_bits(bits, 3);
  int32_t used = max_sfb < AAC_LTP_MAX_SFB ? max_sfb : AAC_LTP_MAX_SFB;
  // Flags exist in the stream only for bands below max_sfb; the rest are cleared without reading,
  // so no old flags survive.
  for (int32_t b = 0; b < AAC_LTP_MAX_SFB; ++b)
    ltp->long_used[b] = b < used ? static_cast<uint8_t>(aac_bits_read1(bits)) : 0;
}

int32_t aac_ics_info(aac_dec_state *state, aac_bits *bits, int32_t common_window, aac_channel *ch,
                     aac_ltp *ltp_second) noexcept {
  aac_bits_read1(bits);  // ics_reserved_bit
  ch->window_sequence = read_bits(bits, 2);
  ch->window_shape = read_bits(bits, 1);
  // The band count depends on the window sequence, so this lookup has to follow the read of
  // window_sequence.
  const aac_frame_info *fi = aac_dec_window_info(state, ch->window_sequence);
  int32_t predictor_data_present = 0;
  if (ch->window_sequence == AAC_EIGHT_SHORT_SEQUENCE) {
    ch->max_sfb = read_bits(bits, 4);
    aac_ics_group(ch, bits);
  } else {
    // A long window is treated as one group of one window, which lets the later loops over groups
    // serve both kinds.
    ch->num_groups = 1;
    ch->group_end[0] = 1;
    ch->max_sfb = read_bits(bits, 6);
    predictor_data_present = read_bits(bits, 1);
  }
  // Later steps index band arrays up to max_sfb, while the field itself can hold 63 for long
  // windows and 15 for short ones, so the limit is enforced here.
  if (ch->max_sfb > fi->sfb_per_win) return 1;
  if (!predictor_data_present) return 0;
  // AAC Main prediction is not parsed; only LTP shares this flag.
  if (state->mc.object_type != MP4AUDIO_LTP) return 1;
  if ((ch->ltp.data_present = read_bits(bits, 1))) aac_ics_ltp(bits, ch->max_sfb, &ch->ltp);
  // In a pair with a common window the second channel's LTP flag and data directly follow the
  // first's, so they must be read now, before either channel stream.
  if (common_window && ltp_second) {
    if ((ltp_second->data_present = read_bits(bits, 1))) aac_ics_ltp(bits, ch->max_sfb, ltp_second);
  }
  return 0;
}

// The mask is laid out as g * bands + b, the same slots as cb_map. For value 1 a bit is read for
// each band below max_sfb in each group, for value 2 all slots are set without reading, and for
// value 0 the mask is left untouched.
int32_t aac_ics_ms_mask(const aac_frame_info *fi, aac_bits *bits, const aac_channel *ch, uint8_t *mask) noexcept {
  int32_t present = read_bits(bits, 2);
  int32_t bands = fi->sfb_per_win;
  if (present == 1) {
    if (bands < ch->max_sfb) return 3;
    for (int32_t g = 0; g < ch->num_groups; ++g)
      for (int32_t b = 0; b < bands; ++b)
        mask[g * bands + b] = b < ch->max_sfb ? static_cast<uint8_t>(aac_bits_read1(bits)) : 0;
  } else if (present == 2) {
    for (int32_t g = 0; g < ch->num_groups; ++g)
      for (int32_t b = 0; b < bands; ++b) mask[g * bands + b] = 1;
  }
  return present;
}

// Each section is a 4-bit codebook and a length in steps of sect_bits bits, where a step with all
// bits set means that another follows. With 5 bits a length of 40 is coded as 31 then 9, and a
// length of 31 as 31 then 0. A section cannot cross a group border.
int32_t aac_ics_sections(aac_section *sections, aac_bits *bits, int32_t sect_bits, int32_t total, int32_t bands,
                         int32_t max_sfb) noexcept {
  int32_t escape = (1 << sect_bits) - 1;
  int32_t count = 0;
  int32_t group_start = 0;
  int32_t k = 0;
  while (k < total) {
    // Zero-length sections are accepted and do not advance k, so this limit also ends the loop on
    // a run of them.
    if (count >= AAC_MAX_SECTIONS) return 0;
    int32_t cb = read_bits(bits, 4);
    int32_t length = 0;
    int32_t increment;
    do {
      increment = read_bits(bits, sect_bits);
      length += increment;
      // Tested inside the length loop, so that an endless run of escape steps stops as soon as it
      // passes max_sfb.
      if (k + length - group_start > max_sfb) return 0;
    } while (increment == escape);
    k += length;
    sections[count].cb = cb;
    sections[count].end = k;
    ++count;
    if (k - group_start == max_sfb) {
      // The bands above max_sfb carry nothing: one codebook-0 section closes
      // the group.
      if (max_sfb < bands) {
        if (count >= AAC_MAX_SECTIONS) return 0;
        sections[count].cb = CB_ZERO;
        sections[count].end = group_start + bands;
        ++count;
      }
      // The next group starts at a multiple of bands, not at max_sfb. With 14 bands and max_sfb
      // 10, the first group's coded sections end at 10, the closing section at 14, and the second
      // group starts at 14.
      group_start += bands;
      k = group_start;
    }
  }
  return k == total ? count : 0;
}

// Grouped short windows are coded band by band across the group, so a band takes its width times
// the group's window count. With a first group of three windows and two bands of width 4, the ends
// are 12 and 24. The offset runs on across groups.
void aac_ics_group_band_table(aac_frame_info *fi, const aac_channel *ch, const int32_t *widths) noexcept {
  int32_t offset = 0;
  int32_t previous_end = 0;
  for (int32_t g = 0; g < ch->num_groups; ++g) {
    int32_t length = ch->group_end[g] - previous_end;
    previous_end = ch->group_end[g];
    for (int32_t b = 0; b < fi->sfb_per_win; ++b) {
      offset += widths[b] * length;
      fi->group_sfb_end[g * fi->sfb_per_win + b] = static_cast<int16_t>(offset);
    }
  }
}

// Keeps three independent running sums, for spectral bands, noise energies and intensity
// positions; each coded value is a difference to the last one of its own kind, even across groups.
// With global_gain 120 and a first codeword index of 58, the first spectral band gets 118.
int32_t aac_ics_scale_factors(const aac_frame_info *fi, aac_bits *bits, aac_channel *ch,
                              int32_t global_gain) noexcept {
  int32_t bands = fi->sfb_per_win;
  int32_t scale_factor = global_gain;
  int32_t noise_energy = global_gain - NOISE_OFFSET;
  int32_t intensity_position = 0;
  bool noise_first = true;
  int32_t window = 0;
  for (int32_t g = 0; g < ch->num_groups; ++g) {
    bool out_of_range = false;
    int32_t group_end = ch->group_end[g];
    for (int32_t b = 0; b < bands; ++b) {
      int32_t cb = ch->cb_map[g * bands + b];
      int32_t factor = 0;
      if (cb == CB_ZERO) {
        factor = 0;
      } else if (cb == CB_RESERVED) {
        return 1;
      } else if (cb == CB_NOISE) {
        if (noise_first) {
          // The first noise value of a channel is a plain 9-bit number centred on 256 rather than
          // a Huffman codeword; the later ones are differences.
          noise_energy += read_bits(bits, 9) - 256;
          noise_first = false;
        } else {
          noise_energy += aac_spec_scalefactor_codeword(bits) - SCALEFACTOR_DIFF_OFFSET;
        }
        factor = noise_energy;
      } else if (cb == CB_INTENSITY || cb == CB_INTENSITY2) {
        intensity_position += aac_spec_scalefactor_codeword(bits) - SCALEFACTOR_DIFF_OFFSET;
        factor = intensity_position;
      } else {
        scale_factor += aac_spec_scalefactor_codeword(bits) - SCALEFACTOR_DIFF_OFFSET;
        // Only noted here: the rest of the group is still read and the refusal comes at the
        // group's end, even if a later difference brings the sum back into range.
        if (scale_factor < 0 || scale_factor > 255) out_of_range = true;
        factor = scale_factor;
      }
      // cb_map has one slot per group and band, but factors has one per window and band, so the
      // value is repeated for each window of the group. aac_spec_decode relies on this when it
      // walks window by window.
      for (int32_t w = window; w < group_end; ++w) ch->factors[w * bands + b] = factor;
    }
    window = group_end;
    if (out_of_range) return 1;
  }
  return 0;
}

// The count is stored as 1 to 4. Neither start_sfb nor the offsets are checked against the band
// table here; aac_spec_pulse does that when it applies them.
void aac_ics_pulse_data(aac_pulse *pulse, aac_bits *bits) noexcept {
  pulse->number = read_bits(bits, 2) + 1;
  pulse->start_sfb = read_bits(bits, 6);
  for (int32_t i = 0; i < pulse->number; ++i) {
    pulse->offset[i] = read_bits(bits, 5);
    pulse->amp[i] = read_bits(bits, 4);
  }
}

int32_t aac_ics_tns_decode_coef(int32_t order, int32_t coef_bits, int32_t *coef) noexcept {
  const int32_t *table = coef_bits == 4 ? aac_tns_coef_res4 : aac_tns_coef_res3;
  int32_t half = coef_bits == 4 ? 8 : 4;
  if (order > AAC_TNS_MAX_ORDER) order = AAC_TNS_MAX_ORDER;
  int32_t reflection[AAC_TNS_MAX_ORDER];
  for (int32_t i = 0; i < order; ++i) {
    // Coefficients are signed, so adding half the table size gives the position: at 4 bits, -8 to
    // 7 become 0 to 15.
    int32_t index = coef[i] + half;
    reflection[i] = index >= 0 && index < 2 * half ? table[index] : 0;
  }
  // Step-up recursion from reflection to LPC coefficients; a[0] = 1 is
  // implicit. Values are kept in Q(q) and scaled down together whenever one
  // reaches 2^30.
  int32_t a[AAC_TNS_MAX_ORDER + 1] = {0};
  int32_t b[AAC_TNS_MAX_ORDER + 1] = {0};
  int32_t q = 30;
  for (int32_t m = 1; m <= order; ++m) {
    int64_t k = reflection[m - 1];
    // Each step needs the old a[i] and a[m - i] together, so results go to b first and are copied
    // back afterwards. The reflection value is in Q31, so the shift by 31 leaves the product in
    // Q(q).
    for (int32_t i = 1; i < m; ++i) b[i] = a[i] + static_cast<int32_t>((k * a[m - i]) >> 31);
    // Brings the Q31 reflection value to the Q(q) shared by the other coefficients.
    b[m] = static_cast<int32_t>(k >> (31 - q));
    int32_t largest = 0;
    for (int32_t i = 1; i <= m; ++i) {
      a[i] = b[i];
      if (magnitude(a[i]) > largest) largest = magnitude(a[i]);
    }
    while (largest >= LPC_LIMIT) {
      for (int32_t i = 1; i <= m; ++i) a[i] >>= 1;
      largest >>= 1;
      --q;
    }
  }
  // 16-bit precision is what a filter in 32-bit arithmetic can use.
  int32_t largest = 0;
  for (int32_t i = 1; i <= order; ++i)
    if (magnitude(a[i]) > largest) largest = magnitude(a[i]);
  // Finds the smallest shift that brings the largest magnitude below 2^15. For order 1 and a
  // reflection of 0.5, a[1] is 2^29 in Q30, the shift becomes 15, and the result is 16384 in Q15.
  int32_t shift = 0;
  while ((largest >> shift) >= (1 << 15)) ++shift;
  for (int32_t i = 0; i < order; ++i) coef[i] = a[i + 1] >> shift;
  return q - shift;
}

// Filters of successive windows are packed into one list; n_filt[w] tells how many of them belong
// to window w. Field widths and the order limit depend on long or short windows.
int32_t aac_ics_tns(aac_dec_state *state, aac_bits *bits, aac_channel *ch) noexcept {
  const aac_frame_info *fi = aac_dec_window_info(state, ch->window_sequence);
  int32_t index = state->mc.sampling_index;
  bool islong = fi->islong != 0;
  int32_t filt_bits = islong ? 2 : 1;
  int32_t length_bits = islong ? 6 : 4;
  int32_t order_bits = islong ? 5 : 3;
  int32_t max_order = !islong ? 7 : index <= 4 ? 12 : AAC_TNS_MAX_ORDER;
  int32_t max_band = 0;
  // A sampling index outside the tables leaves max_band at 0, which gives each filter an empty
  // range.
  if (index >= 0 && index < 12) max_band = islong ? aac_tns_max_bands_long[index] : aac_tns_max_bands_short[index];
  aac_tns *tns = &ch->tns;
  tns->filters = 0;
  for (int32_t w = 0; w < fi->num_win; ++w) {
    int32_t n_filt = read_bits(bits, filt_bits);
    tns->n_filt[w] = n_filt;
    int32_t coef_res = n_filt ? read_bits(bits, 1) : 0;
    // Filters are coded from the highest band downwards, each starting where the last one stopped.
    // With 49 bands and lengths 20 and 15 they cover bands 29 to 48 and 14 to 28, before min3 cuts
    // them to max_band and max_sfb.
    int32_t bottom = fi->sfb_per_win;
    for (int32_t f = 0; f < n_filt; ++f) {
      if (tns->filters >= AAC_TNS_MAX_FILTERS) return 1;
      aac_tns_filter *filt = &tns->filt[tns->filters++];
      int32_t length = read_bits(bits, length_bits);
      int32_t order = read_bits(bits, order_bits);
      if (order > max_order) order = max_order;
      int32_t top = bottom;
      bottom = top - length > 0 ? top - length : 0;
      filt->start_band = min3(bottom, max_band, ch->max_sfb);
      filt->stop_band = min3(top, max_band, ch->max_sfb);
      filt->start_coef = filt->start_band ? fi->sfb_end[filt->start_band - 1] : 0;
      filt->stop_coef = filt->stop_band ? fi->sfb_end[filt->stop_band - 1] : 0;
      filt->order = order;
      filt->direction = 1;
      filt->q_lpc = 0;
      // Order 0 has no direction or coefficients in the stream, but its length has already moved
      // bottom, leaving a gap between filters.
      if (!order) continue;
      filt->direction = read_bits(bits, 1) ? -1 : 1;
      int32_t coef_compress = read_bits(bits, 1);
      // Compression drops one bit per coefficient without changing the resolution, so the decode
      // below still gets coef_res + 3. The value is then sign-extended: 6 read with 3 bits becomes
      // -2.
      int32_t coef_bits = coef_res + 3 - coef_compress;
      for (int32_t i = 0; i < order; ++i) {
        int32_t v = read_bits(bits, coef_bits);
        filt->coef[i] = v >= (1 << (coef_bits - 1)) ? v - (1 << coef_bits) : v;
      }
      // A filter with an empty range is not converted: its coef keeps the raw indexes and q_lpc
      // stays 0.
      if (filt->stop_coef > filt->start_coef)
        filt->q_lpc = aac_ics_tns_decode_coef(order, coef_res + 3, filt->coef);
    }
  }
  return 0;
}

int32_t aac_ics_stream(aac_bits *bits, int32_t common_window, aac_dec_state *state, aac_channel *ch) noexcept {
  int32_t global_gain = read_bits(bits, 8);
  if (!common_window) {
    int32_t rc = aac_ics_info(state, bits, 0, ch, nullptr);
    if (rc != 0) return rc;
  }
  aac_frame_info *fi = aac_dec_window_info(state, ch->window_sequence);
  int32_t bands = fi->sfb_per_win;
  int32_t total = ch->num_groups * bands;
  aac_section *sections = state->sections;
  int32_t count;
  // aac_ics_sections reports failure as 0 sections, so a channel with max_sfb 0 has to be handled
  // apart from it.
  if (ch->max_sfb > 0) {
    count = aac_ics_sections(sections, bits, fi->sect_bits, total, bands, ch->max_sfb);
    if (count == 0) return 1;
  } else {
    // Nothing coded: one empty section per group keeps the spectral
    // decoder's walk uniform.
    for (count = 0; count < ch->num_groups; ++count) {
      sections[count].cb = CB_ZERO;
      sections[count].end = (count + 1) * bands;
    }
  }
  int32_t band = 0;
  for (int32_t s = 0; s < count; ++s) {
    for (; band < sections[s].end; ++band) ch->cb_map[band] = static_cast<uint8_t>(sections[s].cb);
  }
  // The grouped table sits in the window info rather than in the channel, so it is rebuilt for
  // each short stream before aac_spec_decode uses it.
  if (!fi->islong) aac_ics_group_band_table(fi, ch, state->sfb_width_short);

  if (aac_ics_scale_factors(fi, bits, ch, global_gain) != 0) return 1;

  ch->pulse.present = read_bits(bits, 1);
  if (ch->pulse.present) {
    // Pulses exist for long windows only.
    if (!fi->islong) return 1;
    aac_ics_pulse_data(&ch->pulse, bits);
  }
  if (read_bits(bits, 1)) {
    if (aac_ics_tns(state, bits, ch) != 0) return 1;
  } else {
    // Clears the filters of an earlier frame, which would otherwise still count for this one.
    std::memset(ch->tns.n_filt, 0, sizeof ch->tns.n_filt);
    ch->tns.filters = 0;
  }
  // Gain control belongs to the SSR object type, which is not parsed.
  if (read_bits(bits, 1)) return 1;
  return aac_spec_decode(state, bits, ch, count, sections);
}

int32_t aac_ics_dse(uint8_t *buffer, aac_bits *bits) noexcept {
  aac_bits_read(bits, 4);  // element_instance_tag
  int32_t align = read_bits(bits, 1);
  int32_t count = read_bits(bits, 8);
  // 255 announces a second byte to add, so the count reaches at most 510. It is compared with
  // AAC_DSE_MAX before anything is written to buffer.
  if (count == 255) count += read_bits(bits, 8);
  if (align) aac_bits_byte_align(bits);
  if (count > AAC_DSE_MAX) return 1;
  for (int32_t i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>(aac_bits_read(bits, 8));
  return 0;
}

int32_t aac_ics_fill(aac_sbr_elements *elements, aac_bits *bits) noexcept {
  int32_t count = read_bits(bits, 4);
  // 15 announces another byte, and the sum is one less than plain addition: 15 followed by 20
  // means 34 bytes.
  if (count == 15) count += read_bits(bits, 8) - 1;
  if (count > 0 && count <= AAC_SBR_PAYLOAD_MAX && elements->count == 0) {
    // The type is only peeked at, so that a payload of another kind can be skipped below as count
    // whole bytes, type bits included.
    int32_t type = static_cast<int32_t>(aac_bits_peek(bits, 4));
    if (type == AAC_EXT_SBR_DATA || type == AAC_EXT_SBR_DATA_CRC) {
      aac_bits_skip(bits, 4);
      aac_sbr_element *element = &elements->element;
      element->ext_type = type;
      element->payload_bytes = count;
      // The four bits after the type fill the low half of the first byte.
      element->payload[0] = static_cast<uint8_t>(aac_bits_read(bits, 4));
      for (int32_t i = 1; i < count; ++i) element->payload[i] = static_cast<uint8_t>(aac_bits_read(bits, 8));
      ++elements->count;
      return 0;
    }
  }
  // Also reached for a second SBR payload or one that is too long; the reader still moves past the
  // whole element.
  aac_bits_skip(bits, static_cast<uint32_t>(count) * 8u);
  return 0;
}
