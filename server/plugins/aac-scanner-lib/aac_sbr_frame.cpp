/*
 * Parses the frame data of SBR single and channel pair elements into aac_sbr_frame. The steps must
 * follow the bitstream order and depend on each other: the grid sets the envelope and noise
 * counts, the direction flags select the Huffman tree, and coupling selects level or balance
 * coding. The band counts n_high, n_low and nq have to come from an earlier aac_sbr_reset. Decoded
 * values are stored as read, apart from a scale factor; differences are not summed up.
 */
#include <cstring>

#include "aac_ps.h"
#include "aac_sbr.h"

const aac_tree aac_sbr_tree_env_level10_t = {aac_sbr_env_level10_t, 120};
const aac_tree aac_sbr_tree_env_level10_f = {aac_sbr_env_level10_f, 120};
const aac_tree aac_sbr_tree_env_balance10_t = {aac_sbr_env_balance10_t, 48};
const aac_tree aac_sbr_tree_env_balance10_f = {aac_sbr_env_balance10_f, 48};
const aac_tree aac_sbr_tree_env_level11_t = {aac_sbr_env_level11_t, 62};
const aac_tree aac_sbr_tree_env_level11_f = {aac_sbr_env_level11_f, 62};
const aac_tree aac_sbr_tree_env_balance11_t = {aac_sbr_env_balance11_t, 24};
const aac_tree aac_sbr_tree_env_balance11_f = {aac_sbr_env_balance11_f, 24};
const aac_tree aac_sbr_tree_noise_level11_t = {aac_sbr_noise_level11_t, 62};
const aac_tree aac_sbr_tree_noise_balance11_t = {aac_sbr_noise_balance11_t, 24};

namespace {

// The first half of each name concerns the leading border, the second the trailing one. FIX places
// it at slot 0 or 16, VAR reads an offset of 0 to 3 slots from the bitstream.
enum frame_class : int32_t { FIXFIX = 0, FIXVAR = 1, VARFIX = 2, VARVAR = 3 };

constexpr int32_t TIME_SLOTS = 16;
constexpr int32_t EXTENSION_ID_PS = 2;
// Bits of bs_pointer for 0 to 5 envelopes.
constexpr int32_t POINTER_BITS[AAC_SBR_MAX_ENVELOPES + 1] = {0, 1, 2, 2, 3, 3};

inline int32_t read_bits(aac_bits *bits, int32_t n) { return static_cast<int32_t>(aac_bits_read(bits, n)); }

// The grid of a coupled pair is read once and shared.
void copy_grid(const aac_sbr_frame *from, aac_sbr_frame *to) {
  to->frame_class = from->frame_class;
  to->num_env = from->num_env;
  std::memcpy(to->borders, from->borders, sizeof to->borders);
  std::memcpy(to->freq_res, from->freq_res, sizeof to->freq_res);
  to->num_noise = from->num_noise;
  std::memcpy(to->noise_borders, from->noise_borders, sizeof to->noise_borders);
  to->transient_env = from->transient_env;
  to->pointer = from->pointer;
}

}  // namespace

int32_t aac_sbr_huff(const aac_tree *tree, aac_bits *bits) noexcept {
  int32_t node = 0;
  // Every tree is a complete code of at most 20 bits; the bound only keeps a
  // damaged table from walking outside itself.
  for (int32_t depth = 0; depth < 32 && node < tree->count; ++depth) {
    int32_t entry = tree->nodes[node][aac_bits_read1(bits)];
    // A negative entry is a leaf holding the value minus 64, so -64 decodes to 0 and -60 to 4. Any
    // other entry is the index of the next node.
    if (entry < 0) return entry + 64;
    node = entry;
  }
  return 0;
}

int32_t aac_sbr_grid(aac_bits *bits, aac_sbr_frame *frame) noexcept {
  int32_t cls = read_bits(bits, 2);
  int32_t rel0[4] = {0};
  int32_t rel1[4] = {0};
  int32_t n0 = 0;
  int32_t n1 = 0;
  int32_t first = 0;
  int32_t last = TIME_SLOTS;
  int32_t n;
  int32_t pointer = 0;
  frame->frame_class = cls;
  if (cls == FIXFIX) {
    n = 1 << read_bits(bits, 2);
    // The count can be 1, 2, 4 or 8; testing it here keeps 8 from writing past freq_res.
    if (n > AAC_SBR_MAX_ENVELOPES) return 14;
    int32_t res = read_bits(bits, 1);
    for (int32_t l = 0; l < n; ++l) frame->freq_res[l] = res;
  } else {
    if (cls == VARFIX || cls == VARVAR) first = read_bits(bits, 2);
    if (cls == FIXVAR || cls == VARVAR) last += read_bits(bits, 2);
    if (cls == VARFIX || cls == VARVAR) n0 = read_bits(bits, 2);
    if (cls == FIXVAR || cls == VARVAR) n1 = read_bits(bits, 2);
    // Relative borders are coded as distances of 2, 4, 6 or 8 slots.
    for (int32_t i = 0; i < n0; ++i) rel0[i] = 2 * read_bits(bits, 2) + 2;
    for (int32_t i = 0; i < n1; ++i) rel1[i] = 2 * read_bits(bits, 2) + 2;
    n = n0 + n1 + 1;
    // Three borders on either side would make 7 envelopes, so the test has to come before n
    // indexes POINTER_BITS and the frame arrays.
    if (n > AAC_SBR_MAX_ENVELOPES) return 14;
    pointer = read_bits(bits, POINTER_BITS[n]);
    if (cls == FIXVAR) {
      // In this class the flags arrive with the last envelope first.
      for (int32_t l = n - 1; l >= 0; --l) frame->freq_res[l] = read_bits(bits, 1);
    } else {
      for (int32_t l = 0; l < n; ++l) frame->freq_res[l] = read_bits(bits, 1);
    }
  }
  frame->num_env = n;
  frame->pointer = pointer;

  int32_t *b = frame->borders;
  b[0] = first;
  b[n] = last;
  if (cls == FIXFIX) {
    for (int32_t l = 1; l < n; ++l) b[l] = l * TIME_SLOTS / n;
  } else {
    // Leading borders are built forward from the first one, trailing borders backward from the
    // last. With first = 1, one leading distance of 4, last = 18 and one trailing distance of 6, n
    // is 3 and the borders are 1, 5, 12, 18.
    for (int32_t l = 1; l <= n0; ++l) b[l] = b[l - 1] + rel0[l - 1];
    for (int32_t l = 1; l <= n1; ++l) b[n - l] = b[n - l + 1] - rel1[l - 1];
  }

  // Index of the envelope border at which the second noise floor starts; it is used only when
  // there is more than one envelope.
  int32_t middle;
  int32_t transient = -1;
  if (cls == FIXFIX) {
    middle = n / 2;
  } else if (cls == VARFIX) {
    middle = pointer == 0 ? 1 : pointer == 1 ? n - 1 : pointer - 1;
    if (pointer > 1) transient = pointer - 1;
  } else {
    middle = pointer <= 1 ? n - 1 : n + 1 - pointer;
    if (pointer > 0) transient = n + 1 - pointer;
  }
  // A pointer beyond the envelopes names a border that does not exist.
  if (middle < 0 || middle > n || transient >= n || (transient < 0 && transient != -1)) return 14;
  if (b[n] < b[0] || b[0] < 0) return 14;
  frame->transient_env = transient;
  frame->num_noise = n > 1 ? 2 : 1;
  frame->noise_borders[0] = b[0];
  frame->noise_borders[frame->num_noise] = b[n];
  if (frame->num_noise == 2) frame->noise_borders[1] = b[middle];
  return 0;
}

void aac_sbr_dtdf(aac_sbr_frame *frame, aac_bits *bits) noexcept {
  for (int32_t l = 0; l < frame->num_env; ++l) frame->df_env[l] = read_bits(bits, 1);
  for (int32_t l = 0; l < frame->num_noise; ++l) frame->df_noise[l] = read_bits(bits, 1);
}

void aac_sbr_invf(aac_sbr_frame *frame, aac_bits *bits) noexcept {
  for (int32_t i = 0; i < frame->nq; ++i) {
    // The previous modes are saved before the new ones replace them, so this must run once per
    // frame and channel.
    frame->invf_mode_prev[i] = frame->invf_mode[i];
    frame->invf_mode[i] = read_bits(bits, 2);
  }
}

void aac_sbr_envelope(aac_sbr_frame *frame, aac_bits *bits) noexcept {
  int32_t amp_res = frame->header.amp_res;
  // A fixed grid with a single envelope uses resolution 0 whatever the header says. The header
  // field stays untouched, so later frames still see it.
  if (frame->frame_class == FIXFIX && frame->num_env == 1) amp_res = 0;
  frame->amp_res = amp_res;
  bool balance = frame->coupling == 2;
  const aac_tree *time_tree;
  const aac_tree *freq_tree;
  if (amp_res == 0) {
    time_tree = balance ? &aac_sbr_tree_env_balance10_t : &aac_sbr_tree_env_level10_t;
    freq_tree = balance ? &aac_sbr_tree_env_balance10_f : &aac_sbr_tree_env_level10_f;
  } else {
    time_tree = balance ? &aac_sbr_tree_env_balance11_t : &aac_sbr_tree_env_level11_t;
    freq_tree = balance ? &aac_sbr_tree_env_balance11_f : &aac_sbr_tree_env_level11_f;
  }
  int32_t scale = balance ? 2 : 1;
  // The width of the absolute start value depends on both choices: 7 or 6 bits for levels, 6 or 5
  // for balance.
  int32_t start_bits = (amp_res ? 6 : 7) - (balance ? 1 : 0);
  for (int32_t l = 0; l < frame->num_env; ++l) {
    int32_t bands = frame->freq_res[l] ? frame->n_high : frame->n_low;
    int32_t *values = frame->env[l];
    // Flag 0 means coding along frequency: an absolute first value, then Huffman differences.
    // Otherwise all bands, the first included, come from the time tree.
    if (frame->df_env[l] == 0) {
      values[0] = read_bits(bits, start_bits) * scale;
      for (int32_t k = 1; k < bands; ++k) values[k] = aac_sbr_huff(freq_tree, bits) * scale;
    } else {
      for (int32_t k = 0; k < bands; ++k) values[k] = aac_sbr_huff(time_tree, bits) * scale;
    }
  }
}

void aac_sbr_noise(aac_sbr_frame *frame, aac_bits *bits) noexcept {
  bool balance = frame->coupling == 2;
  const aac_tree *time_tree = balance ? &aac_sbr_tree_noise_balance11_t : &aac_sbr_tree_noise_level11_t;
  // Noise coded along frequency borrows the envelope trees of resolution 1, whatever amp_res is;
  // only the time direction has noise trees of its own.
  const aac_tree *freq_tree = balance ? &aac_sbr_tree_env_balance11_f : &aac_sbr_tree_env_level11_f;
  int32_t scale = balance ? 2 : 1;
  for (int32_t l = 0; l < frame->num_noise; ++l) {
    int32_t *values = frame->noise[l];
    if (frame->df_noise[l] == 0) {
      values[0] = read_bits(bits, 5) * scale;
      for (int32_t k = 1; k < frame->nq; ++k) values[k] = aac_sbr_huff(freq_tree, bits) * scale;
    } else {
      for (int32_t k = 0; k < frame->nq; ++k) values[k] = aac_sbr_huff(time_tree, bits) * scale;
    }
  }
}

void aac_sbr_sinusoidal(aac_sbr_frame *frame, aac_bits *bits) noexcept {
  // Clearing first keeps flags of an earlier frame from surviving when the flag is 0 or fewer
  // bands are read.
  std::memset(frame->add_harmonic, 0, sizeof frame->add_harmonic);
  frame->add_harmonic_flag = read_bits(bits, 1);
  if (!frame->add_harmonic_flag) return;
  for (int32_t k = 0; k < frame->n_high; ++k) frame->add_harmonic[k] = static_cast<uint8_t>(aac_bits_read1(bits));
}

int32_t aac_sbr_extended_data(aac_bits *bits, aac_ps *ps) noexcept {
  if (!aac_bits_read1(bits)) return 0;
  int32_t size = read_bits(bits, 4);
  if (size == 15) size += read_bits(bits, 8);
  int32_t left = size * 8;
  // At least one whole byte must remain for another extension. With size 1, the id leaves 6 bits,
  // nothing is skipped, and the read after the loop takes those 6.
  while (left > 7) {
    int32_t id = read_bits(bits, 2);
    left -= 2;
    if (id == EXTENSION_ID_PS) {
      // Parametric stereo belongs to a single channel element only.
      if (ps) {
        ps->present = 1;
        left -= aac_ps_read_data(ps, bits, left);
      }
    } else {
      int32_t skip = (left >> 3) << 3;
      aac_bits_skip(bits, static_cast<uint32_t>(skip));
      left -= skip;
    }
  }
  // The PS parser may consume more than was left and turn the count negative, in which case there
  // is nothing to discard.
  if (left > 0) aac_bits_read(bits, left);
  return left;
}

int32_t aac_sbr_single_element(aac_sbr_frame *frame, aac_bits *bits, aac_ps *ps) noexcept {
  if (aac_bits_read1(bits)) aac_bits_skip(bits, 4);  // bs_reserved
  // Has to be set before the envelope and noise steps, which test it to choose their trees.
  frame->coupling = 0;
  int32_t rc = aac_sbr_grid(bits, frame);
  if (rc != 0) return rc;
  aac_sbr_dtdf(frame, bits);
  aac_sbr_invf(frame, bits);
  aac_sbr_envelope(frame, bits);
  aac_sbr_noise(frame, bits);
  aac_sbr_sinusoidal(frame, bits);
  aac_sbr_extended_data(bits, ps);
  return 0;
}

int32_t aac_sbr_pair_element(aac_sbr_frame *left, aac_sbr_frame *right, aac_bits *bits) noexcept {
  if (aac_bits_read1(bits)) aac_bits_skip(bits, 8);  // bs_reserved of both channels
  int32_t coupling = read_bits(bits, 1);
  left->coupling = coupling ? 1 : 0;
  // The value 2 makes the right channel use the balance trees and the doubled scale; the left
  // channel of a coupled pair keeps the level trees.
  right->coupling = coupling ? 2 : 0;
  int32_t rc;
  if (coupling) {
    if ((rc = aac_sbr_grid(bits, left)) != 0) return rc;
    copy_grid(left, right);
    aac_sbr_dtdf(left, bits);
    aac_sbr_dtdf(right, bits);
    aac_sbr_invf(left, bits);
    // The right channel shares the left's modes, so no bits are read for it. Its old modes have to
    // be saved before they are overwritten, as aac_sbr_invf does for the left.
    std::memcpy(right->invf_mode_prev, right->invf_mode, sizeof right->invf_mode);
    std::memcpy(right->invf_mode, left->invf_mode, sizeof right->invf_mode);
    // A coupled pair sends envelope and noise of the left channel before those of the right,
    // whereas separate channels send both envelopes first and then both noise parts. Swapping
    // these calls would misread every later field.
    aac_sbr_envelope(left, bits);
    aac_sbr_noise(left, bits);
    aac_sbr_envelope(right, bits);
    aac_sbr_noise(right, bits);
  } else {
    if ((rc = aac_sbr_grid(bits, left)) != 0) return rc;
    if ((rc = aac_sbr_grid(bits, right)) != 0) return rc;
    aac_sbr_dtdf(left, bits);
    aac_sbr_dtdf(right, bits);
    aac_sbr_invf(left, bits);
    aac_sbr_invf(right, bits);
    aac_sbr_envelope(left, bits);
    aac_sbr_envelope(right, bits);
    aac_sbr_noise(left, bits);
    aac_sbr_noise(right, bits);
  }
  aac_sbr_sinusoidal(left, bits);
  aac_sbr_sinusoidal(right, bits);
  aac_sbr_extended_data(bits, nullptr);
  return 0;
}
