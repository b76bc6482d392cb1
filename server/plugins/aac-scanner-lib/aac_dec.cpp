/*
 * Parses the headers of an AAC stream and sets up what decoding a frame needs. A header arrives
 * either as an AudioSpecificConfig or as an ADTS header. Both paths settle the object type, rate
 * and channel count through aac_dec_set_mc_info, which reloads the window tables when the rate
 * index changes. aac_dec_init has to run first, because the parsers rely on its cleared state, its
 * program tag of -1 and its loaded tables. The input position, the program configuration and the
 * channel set-up live in the caller's state block, so a later header is judged against what
 * earlier ones left there.
 */
#include "aac_dec.h"

#include <cstring>

namespace {

// Largest input the reader counts: its bit position is a 32-bit number.
constexpr uint32_t MAX_INPUT_BYTES = 0x1FFFFFFFu;

// ADTS: the 12 sync bits in a 16-bit window, and the 28-bit fixed header
// compared in full once locked.
constexpr uint32_t ADTS_SYNC_PATTERN = 0xFFF0u;
constexpr uint32_t ADTS_SYNC_MASK = 0xFFF0u;
constexpr uint32_t ADTS_FIXED_MASK = 0x0FFFFFFFu;
constexpr int32_t ADTS_ATTEMPTS = 5;
// The 28 fixed and 28 variable header bits together. The validator steps back this far from the
// reader to find where the frame began.
constexpr int32_t ADTS_HEADER_BITS = 56;

constexpr uint32_t SYNC_EXTENSION_SBR = 0x2B7;
constexpr uint32_t SYNC_EXTENSION_PS = 0x548;

constexpr int32_t SAMPLING_RATES[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                        24000, 22050, 16000, 12000, 11025, 8000};

// Bytes past the end read as zero, which lets a peek run over the end of the input without
// touching memory there.
inline uint32_t byte_at(const aac_bits *bits, uint32_t index) {
  return index < bits->avail_bytes ? bits->data[index] : 0u;
}

}  // namespace

int32_t aac_sampling_rate(int32_t index) noexcept {
  return index >= 0 && index < 12 ? SAMPLING_RATES[index] : 0;
}

// ---- Bit reader ----

void aac_bits_init(aac_bits *bits, const uint8_t *data, uint32_t size) noexcept {
  // With a size of zero every later peek takes the checked path, so a null pointer is never
  // dereferenced.
  if (!data) size = 0;
  // At the limit, 0x1FFFFFFF * 8 is 0xFFFFFFF8, the largest whole-byte bit count that still fits
  // avail_bits.
  if (size > MAX_INPUT_BYTES) size = MAX_INPUT_BYTES;
  bits->data = data;
  bits->position = 0;
  bits->avail_bytes = size;
  bits->avail_bits = size * 8u;
}

uint32_t aac_bits_peek(const aac_bits *bits, int32_t n) noexcept {
  // Also keeps the final shift by 32 - n below 32, since shifting a 32-bit value by 32 is
  // undefined.
  if (n <= 0) return 0;
  uint32_t index = bits->position >> 3;
  uint32_t offset = bits->position & 7u;
  uint32_t word;
  // The direct path may load p[4], so five bytes must be available from index. Nearer the end,
  // each byte goes through byte_at instead.
  if (index + 4u < bits->avail_bytes && index < MAX_INPUT_BYTES) {
    const uint8_t *p = bits->data + index;
    word = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    word <<= offset;
    // Four bytes fall short once offset + n passes 32. With offset 6 and n 28, the shift leaves 26
    // valid bits on top, and the fifth byte moved right by 2 supplies the rest.
    if (offset + static_cast<uint32_t>(n) > 32u) word |= uint32_t{p[4]} >> (8u - offset);
  } else {
    word = (byte_at(bits, index) << 24) | (byte_at(bits, index + 1) << 16) | (byte_at(bits, index + 2) << 8) |
           byte_at(bits, index + 3);
    word <<= offset;
    if (offset + static_cast<uint32_t>(n) > 32u) word |= byte_at(bits, index + 4) >> (8u - offset);
  }
  return word >> (32 - n);
}

uint32_t aac_bits_read(aac_bits *bits, int32_t n) noexcept {
  uint32_t value = aac_bits_peek(bits, n);
  // The position advances even when the input has run out, which is what makes aac_bits_overrun
  // work. A caller can read several fields and test once afterwards.
  if (n > 0) bits->position += static_cast<uint32_t>(n);
  return value;
}

// ---- State block ----

size_t aac_dec_state_size() noexcept { return sizeof(aac_dec_state); }

int32_t aac_dec_init(aac_dec_io *io, aac_dec_state *state) noexcept {
  std::memset(state, 0, sizeof *state);
  state->frame_length = AAC_FRAME_LENGTH;
  state->first_program_tag = -1;
  // Must name the same index as the tables loaded on the next line, because aac_dec_set_mc_info
  // skips the reload when the index is unchanged.
  state->mc.sampling_index = 4;
  aac_dec_infoinit(state, 4);
  io->out_sampling_rate = 0;
  io->out_channels = 0;
  io->out_config_changed = 0;
  // The parsers clear the state's copy when SBR cannot apply to the stream; the caller's record
  // keeps its own value.
  state->sbr_enable = io->sbr_enable;
  return 0;
}

// The start and stop sequences share the long layout; only eight-short has its own.
aac_frame_info *aac_dec_window_info(aac_dec_state *state, int32_t window_sequence) noexcept {
  return window_sequence == AAC_EIGHT_SHORT_SEQUENCE ? &state->win_short : &state->win_long;
}

int32_t aac_dec_infoinit(aac_dec_state *state, int32_t sampling_index) noexcept {
  // Refused before anything is written, so after a failure the earlier tables remain whole and
  // still match mc.sampling_index.
  if (sampling_index < 0 || sampling_index >= 12) return -1;
  const aac_sfb_table &lt = aac_sfb_long[sampling_index];
  const aac_sfb_table &st = aac_sfb_short[sampling_index];

  aac_frame_info *fi = &state->win_long;
  fi->islong = 1;
  fi->num_win = 1;
  fi->coef_per_win = AAC_FRAME_LENGTH;
  fi->coef_per_frame = AAC_FRAME_LENGTH;
  fi->sfb_per_win = lt.count;
  fi->sect_bits = 5;
  fi->sfb_end = lt.ends;
  for (int32_t b = 0; b < lt.count; ++b) fi->frame_sfb_end[b] = static_cast<int16_t>(lt.ends[b]);

  fi = &state->win_short;
  fi->islong = 0;
  fi->num_win = AAC_MAX_WINDOWS;
  fi->coef_per_win = AAC_SHORT_LENGTH;
  fi->coef_per_frame = AAC_FRAME_LENGTH;
  fi->sfb_per_win = st.count;
  fi->sect_bits = 3;
  fi->sfb_end = st.ends;
  // Window w takes the slots from w * st.count, and its ends are shifted by the 128 coefficients
  // of each window before it. A band ending at 4 in window 2 therefore ends at 2 * 128 + 4 = 260.
  for (int32_t w = 0; w < AAC_MAX_WINDOWS; ++w)
    for (int32_t b = 0; b < st.count; ++b)
      fi->frame_sfb_end[w * st.count + b] = static_cast<int16_t>(w * AAC_SHORT_LENGTH + st.ends[b]);
  for (int32_t b = 0; b < st.count; ++b)
    state->sfb_width_short[b] = st.ends[b] - (b ? st.ends[b - 1] : 0);
  return 0;
}

int32_t aac_dec_set_mc_info(aac_dec_state *state, int32_t object_type, int32_t sampling_index, int32_t tag,
                            int32_t is_cpe) noexcept {
  aac_mc_info *mc = &state->mc;
  mc->object_type = object_type;
  // Headers usually repeat the same rate, so the tables are rebuilt only on a change. The new
  // index is stored only after the load succeeds.
  if (sampling_index != mc->sampling_index) {
    if (aac_dec_infoinit(state, sampling_index) != 0) return 1;
    mc->sampling_index = sampling_index;
  }
  mc->nch = is_cpe + 1;
  mc->front_tags = tag;
  mc->first_is_cpe = is_cpe;
  if (is_cpe) mc->stereo = 1;
  return 0;
}

// ---- AudioSpecificConfig ----

int32_t aac_dec_ga_specific_config(aac_dec_state *state, aac_bits *bits, int32_t channel_configuration,
                                   int32_t object_type) noexcept {
  aac_bits_read1(bits);  // frameLengthFlag: only 1024-sample frames are parsed
  uint32_t depends_on_core = aac_bits_read1(bits);
  uint32_t extension = aac_bits_read1(bits);
  state->mc.implicit_channeling = 1;
  // The core coder delay that would follow this flag is not read, so the reader would be out of
  // step if parsing went on.
  if (depends_on_core) return 1;

  aac_prog_config *prog = &state->prog;
  // Configuration 1 gives is_cpe 0, a single channel element, and 2 gives is_cpe 1, a channel
  // pair.
  if (channel_configuration > 0) {
    prog->front.num_ele = 1;
    prog->front.ele_is_cpe[0] = channel_configuration - 1;
    prog->front.ele_tag[0] = 0;
    if (aac_dec_set_mc_info(state, object_type, prog->sampling_frequency_index, 0, channel_configuration - 1) != 0)
      return 1;
  } else {
    // Configuration 0 means the layout comes from a program config element in the stream. If that
    // is refused, the set-up falls back to one channel at the rate already read, and parsing fails
    // only if that rate has no tables.
    aac_prog_config pce;
    if (aac_dec_prog_config(state, &pce) != 0 &&
        aac_dec_set_mc_info(state, object_type, prog->sampling_frequency_index, 0, 0) != 0)
      return 1;
  }
  if (object_type == MP4AUDIO_AAC_SCALABLE || object_type == MP4AUDIO_ER_AAC_SCALABLE) return 1;
  if (extension) {
    if (object_type >= MP4AUDIO_ER_AAC_LC && object_type <= MP4AUDIO_ER_AAC_LD) return 1;
    if (aac_bits_read1(bits)) return 1;  // extensionFlag3: a later version of the syntax
  }
  return 0;
}

int32_t aac_dec_audio_specific_config(aac_dec_state *state) noexcept {
  aac_bits *bits = &state->bits;
  aac_mc_info *mc = &state->mc;
  // Reset before parsing, since aac_dec_prog_config accepts a rate index three above the current
  // one when this factor is 2.
  mc->upsampling_factor = 1;

  int32_t object_type = static_cast<int32_t>(aac_bits_read(bits, 5));
  int32_t index = static_cast<int32_t>(aac_bits_read(bits, 4));
  bool unsupported = index >= 12;
  // Index 15 announces an explicit 24-bit rate. It is skipped to keep the following fields
  // aligned, although the configuration is still refused below.
  if (index == 15) aac_bits_skip(bits, 24);
  state->prog.sampling_frequency_index = index;
  int32_t channel_configuration = static_cast<int32_t>(aac_bits_read(bits, 4));
  // aac_dec_init leaves multichannel at 0, so three or more channels are refused unless the flag
  // is set after it.
  if (channel_configuration >= 3 && !state->multichannel) unsupported = true;

  // Here the SBR or PS type wraps the real one: the extension rate follows, then the object type
  // of the core, which replaces object_type for the checks below.
  if (object_type == MP4AUDIO_SBR || object_type == MP4AUDIO_PS) {
    mc->sbr_present = 1;
    if (object_type == MP4AUDIO_PS) mc->ps_present = 1;
    mc->extended_object_type = object_type;
    // The extension rate is not used: the core index stays in force.
    if (aac_bits_read(bits, 4) == 15) aac_bits_skip(bits, 24);
    object_type = static_cast<int32_t>(aac_bits_read(bits, 5));
  }
  if (unsupported || (object_type != MP4AUDIO_AAC_LC && object_type != MP4AUDIO_LTP)) return 1;

  // The result is held back so that an SBR extension after the config is still recorded before a
  // failure is returned.
  int32_t rc = aac_dec_ga_specific_config(state, bits, channel_configuration, object_type);
  // A program config element sets the object type from its own profile, which can differ from the
  // type checked above. Profile 0, for example, becomes type 1, AAC Main, and is refused here.
  if (mc->object_type != MP4AUDIO_AAC_LC && mc->object_type != MP4AUDIO_LTP) return 1;

  // Only peeked, so the reader stays put when no extension follows. A config that ends here reads
  // as zero bits and cannot match.
  if (aac_bits_peek(bits, 11) == SYNC_EXTENSION_SBR) {
    aac_bits_skip(bits, 11);
    if (aac_bits_read(bits, 5) != MP4AUDIO_SBR) return rc;
    mc->sbr_present = static_cast<int32_t>(aac_bits_read1(bits));
    // An explicit 0 states that there is no SBR, and returning here also bypasses the implicit
    // rate doubling further down.
    if (!mc->sbr_present) return rc;
    int32_t extension_index = static_cast<int32_t>(aac_bits_read(bits, 4));
    if (extension_index == 15) aac_bits_skip(bits, 24);
    if (state->sbr_enable) {
      int32_t core_index = state->prog.sampling_frequency_index;
      // Above 48000 Hz, or at a rate without a table row, SBR is not
      // decodable; the core stays a plain AAC stream.
      if (extension_index < 3 || extension_index >= 12) {
        state->sbr_enable = 0;
      } else {
        // With core index 7 (22050 Hz) and extension index 4 (44100 Hz) the factor is 2.
        mc->upsampling_factor =
            aac_sampling_rate(extension_index) == 2 * aac_sampling_rate(core_index) ? 2 : 1;
        if (extension_index == core_index) {
          mc->downsampled_sbr = 1;
          // Equal indexes mean SBR without a rate increase. It stays enabled only from index 6 on,
          // which is 24000 Hz and below.
          if (extension_index < 6) state->sbr_enable = 0;
        }
        // From here the program configuration carries the extension rate, while mc.sampling_index
        // and the window tables stay with the core rate.
        state->prog.sampling_frequency_index = extension_index;
      }
    }
    mc->extended_object_type = MP4AUDIO_SBR;
    if (aac_bits_peek(bits, 11) == SYNC_EXTENSION_PS) {
      aac_bits_skip(bits, 11);
      mc->ps_present = static_cast<int32_t>(aac_bits_read1(bits));
      if (mc->ps_present) mc->extended_object_type = MP4AUDIO_PS;
    }
    return rc;
  }

  if (rc != 0) return rc;
  // Implicit signalling: at 24000 Hz and below an LC stream may carry SBR in
  // its fill elements, which then doubles the output rate.
  if (state->prog.sampling_frequency_index >= 6 && state->sbr_enable && mc->object_type == MP4AUDIO_AAC_LC) {
    mc->upsampling_factor = 2;
    // Three places down the rate table is exactly double for each index from 6 to 11: 7 (22050 Hz)
    // becomes 4 (44100 Hz). The window tables keep the core index.
    state->prog.sampling_frequency_index -= 3;
    mc->sbr_present = 1;
  } else {
    state->sbr_enable = 0;
  }
  return 0;
}

// ---- ADTS ----

int32_t aac_dec_find_adts_syncword(uint32_t *pattern, aac_bits *bits, int32_t width, uint32_t mask) noexcept {
  // ADTS headers start on byte boundaries, so a reader left inside a byte is first rounded up.
  uint32_t position = (bits->position + 7u) & ~7u;
  uint32_t wanted = *pattern & mask;
  while (position + static_cast<uint32_t>(width) < bits->avail_bits) {
    bits->position = position;
    if ((aac_bits_peek(bits, width) & mask) == wanted) {
      // The reader ends just behind the window. Callers subtract the width to get the start of the
      // header.
      bits->position = position + static_cast<uint32_t>(width);
      return 0;
    }
    position += 8;
  }
  // The bytes already searched are left behind the reader, so a later call does not scan them
  // again.
  bits->position = position;
  return 30;
}

int32_t aac_dec_validate_adts_syncword(uint32_t variable_header, const uint32_t *pattern, aac_bits *bits,
                                       int32_t *lock) noexcept {
  uint32_t frame_length = (variable_header >> 13) & 0x1FFFu;
  uint32_t start = bits->position - ADTS_HEADER_BITS;
  uint32_t next = start + frame_length * 8u;
  // The first test catches a 32-bit wrap. When the next header lies outside the input nothing has
  // been disproved, so the lock is kept; only a real mismatch below clears it.
  if (next < start || next + 28u > bits->avail_bits) return 30;
  // Looking ahead on a copy leaves the caller's reader where it was.
  aac_bits probe = *bits;
  probe.position = next;
  if (aac_bits_peek(&probe, 28) != (*pattern & ADTS_FIXED_MASK)) {
    *lock = 0;
    return 30;
  }
  return 0;
}

int32_t aac_dec_adts_header(aac_dec_state *state, uint32_t *pattern, int32_t *lock, int32_t lock_threshold) noexcept {
  aac_bits *bits = &state->bits;
  aac_mc_info *mc = &state->mc;
  int32_t status = 30;
  bool unusable_seen = false;
  uint32_t fixed = 0;
  uint32_t variable = 0;
  for (int32_t attempt = 0; attempt < ADTS_ATTEMPTS; ++attempt) {
    // Without a lock, any 12 sync bits are a candidate and the channels are set up from the
    // header. Beyond the threshold, the whole 28-bit fixed header from earlier calls must recur.
    // With a threshold of 0, one accepted header is enough.
    bool locked = *lock > lock_threshold;
    uint32_t start;
    if (!locked) {
      uint32_t sync = ADTS_SYNC_PATTERN;
      if (aac_dec_find_adts_syncword(&sync, bits, 16, ADTS_SYNC_MASK) != 0) break;
      start = bits->position - 16;
      // The sync search consumed 16 bits, so the reader steps back to take the complete fixed
      // header as the new pattern.
      bits->position = start;
      *pattern = aac_bits_read(bits, 28);
    } else {
      if (aac_dec_find_adts_syncword(pattern, bits, 28, ADTS_FIXED_MASK) != 0) break;
      start = bits->position - 28;
    }
    fixed = *pattern & ADTS_FIXED_MASK;
    variable = aac_bits_read(bits, 28);
    if (aac_dec_validate_adts_syncword(variable, pattern, bits, lock) != 0) {
      status = 30;
      // The next search resumes two bytes into the rejected candidate.
      bits->position = locked ? bits->position - 28 : start + 16;
      continue;
    }
    // The fixed header equals the one the channels were set up from, so the existing set-up still
    // holds.
    if (locked) {
      ++*lock;
      status = 0;
      break;
    }
    // A fixed header of 0xFFF1508 gives profile 1, index 4 (44100 Hz) and channel configuration 2,
    // with bit 12 set to say that no CRC follows.
    int32_t profile = static_cast<int32_t>((fixed >> 10) & 3u);
    int32_t index = static_cast<int32_t>((fixed >> 6) & 15u);
    int32_t channel_configuration = static_cast<int32_t>((fixed >> 2) & 7u);
    // Main and SSR need prediction and gain control, which are not parsed;
    // above two channels the set-up is not the single front element.
    bool usable = profile != 0 && profile != 2 && channel_configuration < 3 && index < 12;
    int32_t is_cpe = channel_configuration > 0 ? channel_configuration - 1 : 0;
    if (usable) {
      aac_prog_config *prog = &state->prog;
      std::memset(prog, 0, sizeof *prog);
      prog->profile = profile;
      prog->sampling_frequency_index = index;
      prog->front.num_ele = 1;
      prog->front.ele_is_cpe[0] = is_cpe;
      prog->front.ele_tag[0] = 0;
      // The ADTS profile is one less than the MPEG-4 object type, so profile 1 becomes type 2, AAC
      // LC.
      usable = aac_dec_set_mc_info(state, profile + 1, index, 0, is_cpe) == 0;
    }
    if (!usable) {
      *lock = 0;
      // Remembered across the remaining attempts so that the caller can tell an unsupported stream
      // from one without headers.
      unusable_seen = true;
      continue;
    }
    mc->extended_object_type = profile + 1;
    mc->upsampling_factor = 1;
    // The same implicit SBR assumption as for an AudioSpecificConfig: at 24000 Hz and below the
    // output index moves to the doubled rate.
    if (index >= 6 && state->sbr_enable) {
      state->prog.sampling_frequency_index = index - 3;
      mc->sbr_present = 1;
      mc->upsampling_factor = 2;
    }
    ++*lock;
    status = 0;
    break;
  }
  // Headers that were found but could not be used say more than a search
  // that found nothing.
  if (status != 0) return unusable_seen ? 1 : 30;
  state->adts_buffer_fullness = static_cast<int32_t>((variable >> 2) & 0x7FFu);
  state->adts_raw_blocks = static_cast<int32_t>(variable & 3u);
  state->adts_protection_absent = static_cast<int32_t>((fixed >> 12) & 1u);
  // The CRC exists only when the absent bit is 0. Reading it here leaves the reader at the first
  // raw data block in both cases.
  if (!state->adts_protection_absent) state->adts_crc = static_cast<int32_t>(aac_bits_read(bits, 16));
  return 0;
}

// ---- Program config element ----

int32_t aac_dec_ele_list(aac_ele_list *list, aac_bits *bits, bool with_flag) noexcept {
  // The caller must have read the count beforehand. The bound protects the fixed arrays that the
  // loop fills.
  if (list->num_ele < 0 || list->num_ele > AAC_MAX_ELEMENTS) return 1;
  for (int32_t i = 0; i < list->num_ele; ++i) {
    list->ele_is_cpe[i] = with_flag ? static_cast<int32_t>(aac_bits_read1(bits)) : 0;
    list->ele_tag[i] = static_cast<int32_t>(aac_bits_read(bits, 4));
  }
  return 0;
}

int32_t aac_dec_prog_config(aac_dec_state *state, aac_prog_config *pce) noexcept {
  aac_bits *bits = &state->bits;
  std::memset(pce, 0, sizeof *pce);
  int32_t tag = static_cast<int32_t>(aac_bits_read(bits, 4));
  pce->profile = static_cast<int32_t>(aac_bits_read(bits, 2));
  pce->sampling_frequency_index = static_cast<int32_t>(aac_bits_read(bits, 4));
  int32_t current = state->prog.sampling_frequency_index;
  // When SBR doubles the rate, the state's index has been moved down by 3, while the element still
  // names the core rate. With 4 in the state, an element saying 7 is therefore accepted.
  if (pce->sampling_frequency_index != current &&
      !(pce->sampling_frequency_index == current + 3 && state->mc.upsampling_factor == 2)) {
    // Gives back the tag, profile and index (4 + 2 + 4 bits), so a refused element leaves the
    // reader where it began.
    bits->position -= 10;
    return 1;
  }
  pce->front.num_ele = static_cast<int32_t>(aac_bits_read(bits, 4));
  pce->side.num_ele = static_cast<int32_t>(aac_bits_read(bits, 4));
  pce->back.num_ele = static_cast<int32_t>(aac_bits_read(bits, 4));
  pce->lfe.num_ele = static_cast<int32_t>(aac_bits_read(bits, 2));
  pce->data.num_ele = static_cast<int32_t>(aac_bits_read(bits, 3));
  pce->coupling.num_ele = static_cast<int32_t>(aac_bits_read(bits, 4));
  if ((pce->mono_mixdown_present = static_cast<int32_t>(aac_bits_read1(bits))))
    pce->mono_mixdown_element = static_cast<int32_t>(aac_bits_read(bits, 4));
  if ((pce->stereo_mixdown_present = static_cast<int32_t>(aac_bits_read1(bits))))
    pce->stereo_mixdown_element = static_cast<int32_t>(aac_bits_read(bits, 4));
  if ((pce->matrix_mixdown_present = static_cast<int32_t>(aac_bits_read1(bits)))) {
    pce->matrix_mixdown_idx = static_cast<int32_t>(aac_bits_read(bits, 2));
    pce->pseudo_surround_enable = static_cast<int32_t>(aac_bits_read1(bits));
  }
  if (aac_dec_ele_list(&pce->front, bits, true) || aac_dec_ele_list(&pce->side, bits, true) ||
      aac_dec_ele_list(&pce->back, bits, true) || aac_dec_ele_list(&pce->lfe, bits, false) ||
      aac_dec_ele_list(&pce->data, bits, false) || aac_dec_ele_list(&pce->coupling, bits, true))
    return 1;
  aac_bits_byte_align(bits);
  pce->comment_bytes = static_cast<int32_t>(aac_bits_read(bits, 8));
  // The 8-bit count is at most 255, so the comment fits the 256-byte array, which the earlier
  // clearing leaves zero-terminated.
  for (int32_t i = 0; i < pce->comment_bytes; ++i) pce->comments[i] = static_cast<uint8_t>(aac_bits_read(bits, 8));

  // Only the first program is decoded; elements of another one are ignored.
  if (state->first_program_tag != -1 && tag != state->first_program_tag) return 0;
  const aac_ele_list &front = pce->front;
  // Together the two tests accept one front element of either kind, or two when the first is a
  // single channel.
  if (front.num_ele >= 3 && !front.ele_is_cpe[0]) return 1;
  if (front.num_ele >= 2 && front.ele_is_cpe[0]) return 1;
  // Claimed only after the layout has passed, so a refused element does not fix which program is
  // followed.
  state->first_program_tag = tag;
  state->prog = *pce;
  return aac_dec_set_mc_info(state, pce->profile + 1, pce->sampling_frequency_index, front.ele_tag[0],
                             front.ele_is_cpe[0]);
}
