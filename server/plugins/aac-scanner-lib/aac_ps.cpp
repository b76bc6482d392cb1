/*
 * Parses one parametric stereo block so that the caller can account for its exact length. Flags,
 * modes and the envelope count go into the caller's aac_ps first. A mode check then either skips
 * the rest of the announced bits or lets the IID, ICC and extension parts follow. When the header
 * flag is clear, the enable flags and modes already held in aac_ps apply.
 */
#include "aac_ps.h"

#include "aac_sbr.h"

namespace {

const aac_tree IID_DEFAULT_F = {aac_ps_iid_default_f, 28};
const aac_tree IID_DEFAULT_T = {aac_ps_iid_default_t, 28};
const aac_tree IID_FINE_F = {aac_ps_iid_fine_f, 60};
const aac_tree IID_FINE_T = {aac_ps_iid_fine_t, 60};
const aac_tree ICC_F = {aac_ps_icc_f, 14};
const aac_tree ICC_T = {aac_ps_icc_t, 14};

// IID and ICC bins of modes 0 to 2, and the envelopes of a fixed frame.
constexpr int32_t BINS[3] = {10, 20, 34};
constexpr int32_t FIXED_ENVELOPES[4] = {0, 1, 2, 4};
constexpr int32_t LAST_USABLE_MODE = 2;

inline int32_t read_bits(aac_bits *bits, int32_t n) { return static_cast<int32_t>(aac_bits_read(bits, n)); }

// Drops what is left of the announced bits in reads of at most 8 bits.
void skip_rest(aac_bits *bits, uint32_t start, int32_t available) {
  // The unsigned difference is what has been consumed since start; if that exceeds the announced
  // size, left is negative and nothing is read.
  int32_t left = available - static_cast<int32_t>(bits->position - start);
  while (left > 0) {
    int32_t n = left < 8 ? left : 8;
    aac_bits_read(bits, n);
    left -= n;
  }
}

}  // namespace

int32_t aac_ps_read_data(aac_ps *ps, aac_bits *bits, int32_t bits_available) noexcept {
  uint32_t start = bits->position;
  if (read_bits(bits, 1)) {
    if ((ps->enable_iid = read_bits(bits, 1))) {
      int32_t mode = read_bits(bits, 3);
      // Modes 3 to 5 use the bin counts of 0 to 2 with the fine trees, so mode 4 becomes fine with
      // mode 1, 20 bins. Modes 6 and 7 become 3 and 4, which the check below rejects.
      ps->iid_fine = mode >= 3 ? 1 : 0;
      ps->iid_mode = mode >= 3 ? mode - 3 : mode;
    }
    if ((ps->enable_icc = read_bits(bits, 1))) {
      int32_t mode = read_bits(bits, 3);
      ps->icc_mode = mode >= 3 ? mode - 3 : mode;
    }
    ps->enable_ext = read_bits(bits, 1);
  }
  ps->frame_class = read_bits(bits, 1);
  int32_t env_index = read_bits(bits, 2);
  if (ps->frame_class) {
    ps->num_env = env_index + 1;
    for (int32_t e = 0; e < ps->num_env; ++e) ps->border[e] = read_bits(bits, 5) + 1;
  } else {
    // Index 0 gives no envelopes, so the IID and ICC loops below read nothing.
    ps->num_env = FIXED_ENVELOPES[env_index];
  }

  // This must precede the loops: a mode of 3 or 4 would index past BINS.
  if (ps->iid_mode > LAST_USABLE_MODE || ps->icc_mode > LAST_USABLE_MODE || ps->iid_mode < 0 ||
      ps->icc_mode < 0 || ps->num_env > AAC_PS_MAX_ENVELOPES) {
    ps->usable = 0;
    skip_rest(bits, start, bits_available);
    return static_cast<int32_t>(bits->position - start);
  }
  if (ps->enable_iid) {
    const aac_tree *freq = ps->iid_fine ? &IID_FINE_F : &IID_DEFAULT_F;
    const aac_tree *time = ps->iid_fine ? &IID_FINE_T : &IID_DEFAULT_T;
    for (int32_t e = 0; e < ps->num_env; ++e) {
      ps->iid_dt[e] = read_bits(bits, 1);
      const aac_tree *tree = ps->iid_dt[e] ? time : freq;
      for (int32_t b = 0; b < BINS[ps->iid_mode]; ++b) ps->iid[e][b] = static_cast<int8_t>(aac_sbr_huff(tree, bits));
    }
  }
  if (ps->enable_icc) {
    for (int32_t e = 0; e < ps->num_env; ++e) {
      ps->icc_dt[e] = read_bits(bits, 1);
      const aac_tree *tree = ps->icc_dt[e] ? &ICC_T : &ICC_F;
      for (int32_t b = 0; b < BINS[ps->icc_mode]; ++b) ps->icc[e][b] = static_cast<int8_t>(aac_sbr_huff(tree, bits));
    }
  }
  if (ps->enable_ext) {
    int32_t size = read_bits(bits, 4);
    // A size of 15 is an escape to 8 more bits, so the extension can reach 15 + 255 = 270 bytes.
    if (size == 15) size += read_bits(bits, 8);
    aac_bits_skip(bits, static_cast<uint32_t>(size) * 8u);
  }
  ps->usable = 1;
  return static_cast<int32_t>(bits->position - start);
}
