#pragma once

#include <cstddef>
#include <cstdint>

#include "aac_tables.h"

// The stream-parsing half of the MPEG-4 AAC decoder: the caller-allocated
// state block, the bit reader over the input, AudioSpecificConfig, ADTS and
// program config parsing, and the channel and window set-up that the raw
// data block parser needs. Everything runs in fixed point (the box has no
// FPU) and in the one state block; nothing is allocated and nothing is
// static, so any number of states may be used at once.

// ---- Limits of the arrays in the state block ----

constexpr int32_t AAC_FRAME_LENGTH = 1024;
constexpr int32_t AAC_SHORT_LENGTH = 128;
constexpr int32_t AAC_MAX_WINDOWS = 8;
constexpr int32_t AAC_MAX_LONG_SFB = 51;
constexpr int32_t AAC_MAX_SHORT_SFB = 15;
// Band slots of one channel: eight short windows of 15 bands, or one long.
constexpr int32_t AAC_MAX_SFB = 128;
// Sections of one channel: one per band slot at most, plus the codebook-0
// section closing each of the eight groups.
constexpr int32_t AAC_MAX_SECTIONS = AAC_MAX_SFB;
constexpr int32_t AAC_MAX_ELEMENTS = 16;  // entries of one program-config list
constexpr int32_t AAC_LTP_MAX_SFB = 40;
constexpr int32_t AAC_TNS_MAX_FILTERS = 8;  // three per long window, one per short
constexpr int32_t AAC_TNS_MAX_ORDER = 20;
constexpr int32_t AAC_DSE_MAX = 510;
constexpr int32_t AAC_SBR_PAYLOAD_MAX = 1023;
constexpr int32_t AAC_COMMENT_MAX = 255;
// Largest quantised magnitude accepted in spectral data.
constexpr int32_t AAC_MAX_QUANT = 8192;

// SBR and parametric-stereo limits.
constexpr int32_t AAC_SBR_MAX_BANDS = 64;  // bands of the master, high and low tables
constexpr int32_t AAC_SBR_MAX_NOISE_BANDS = 5;
constexpr int32_t AAC_SBR_MAX_ENVELOPES = 5;
constexpr int32_t AAC_SBR_MAX_NOISE_FLOORS = 2;
constexpr int32_t AAC_PS_MAX_ENVELOPES = 5;
constexpr int32_t AAC_PS_MAX_BINS = 34;

// Syntax element ids of a raw data block.
enum aac_element_id : int32_t {
  AAC_ID_SCE = 0,
  AAC_ID_CPE = 1,
  AAC_ID_CCE = 2,
  AAC_ID_LFE = 3,
  AAC_ID_DSE = 4,
  AAC_ID_PCE = 5,
  AAC_ID_FIL = 6,
  AAC_ID_END = 7,
};

enum aac_window_sequence : int32_t {
  AAC_ONLY_LONG_SEQUENCE = 0,
  AAC_LONG_START_SEQUENCE = 1,
  AAC_EIGHT_SHORT_SEQUENCE = 2,
  AAC_LONG_STOP_SEQUENCE = 3,
};

// Audio object types; the names are what the probe traces.
enum aac_object_type : int32_t {
  MP4AUDIO_NULL = 0,
  MP4AUDIO_AAC_MAIN = 1,
  MP4AUDIO_AAC_LC = 2,
  MP4AUDIO_AAC_SSR = 3,
  MP4AUDIO_LTP = 4,
  MP4AUDIO_SBR = 5,
  MP4AUDIO_AAC_SCALABLE = 6,
  MP4AUDIO_TWINVQ = 7,
  MP4AUDIO_CELP = 8,
  MP4AUDIO_HVXC = 9,
  MP4AUDIO_TTSI = 12,
  MP4AUDIO_ER_AAC_LC = 17,
  MP4AUDIO_ER_AAC_LTP = 19,
  MP4AUDIO_ER_AAC_SCALABLE = 20,
  MP4AUDIO_ER_TWINVQ = 21,
  MP4AUDIO_ER_BSAC = 22,
  MP4AUDIO_ER_AAC_LD = 23,
  MP4AUDIO_ER_CELP = 24,
  MP4AUDIO_ER_HVXC = 25,
  MP4AUDIO_ER_HILN = 26,
  MP4AUDIO_PARAMETRIC = 27,
  MP4AUDIO_PS = 29,
};

// Fill element extension types that carry an SBR payload.
constexpr int32_t AAC_EXT_SBR_DATA = 13;
constexpr int32_t AAC_EXT_SBR_DATA_CRC = 14;

// ---- Records ----

// The bit reader. Reads never touch a byte at or past avail_bytes; such bytes
// read as zero while the position runs on, so a position beyond avail_bits is
// how callers see that the input ran out.
struct aac_bits {
  const uint8_t *data;
  uint32_t position;  // in bits from data
  uint32_t avail_bits;
  uint32_t avail_bytes;
};

struct aac_ele_list {
  int32_t num_ele;
  int32_t ele_is_cpe[AAC_MAX_ELEMENTS];
  int32_t ele_tag[AAC_MAX_ELEMENTS];
};

// A program configuration; the ADTS header and the channel set-up fill the
// state's one as well.
struct aac_prog_config {
  int32_t profile;
  int32_t sampling_frequency_index;
  aac_ele_list front, side, back, lfe, data, coupling;
  int32_t mono_mixdown_present, mono_mixdown_element;
  int32_t stereo_mixdown_present, stereo_mixdown_element;
  int32_t matrix_mixdown_present, matrix_mixdown_idx, pseudo_surround_enable;
  int32_t comment_bytes;
  uint8_t comments[AAC_COMMENT_MAX + 1];
};

// The channel set-up.
struct aac_mc_info {
  int32_t nch;
  int32_t object_type;
  int32_t sampling_index;       // of the loaded window tables, -1 before any
  int32_t implicit_channeling;  // the first channel element may change nch
  int32_t upsampling_factor;    // 2 when the output rate is twice the core rate
  int32_t downsampled_sbr;
  int32_t sbr_present;
  int32_t ps_present;
  int32_t extended_object_type;
  int32_t front_tags;  // the tag given to the set-up, then the learned count
  int32_t first_is_cpe;
  int32_t stereo;
};

// Layout of one window sequence.
struct aac_frame_info {
  int32_t islong;
  int32_t num_win;
  int32_t coef_per_win;
  int32_t coef_per_frame;
  int32_t sfb_per_win;
  int32_t sect_bits;       // section length field: 5 long, 3 short
  const uint16_t *sfb_end; // band ends within one window
  // Band ends across the whole frame in window order, and for short windows
  // the band ends of the current frame's groups (group-interleaved order).
  int16_t frame_sfb_end[AAC_MAX_SFB];
  int16_t group_sfb_end[AAC_MAX_SFB];
};

struct aac_tns_filter {
  int32_t start_band, stop_band;
  int32_t start_coef, stop_coef;
  int32_t order;
  int32_t direction;  // +1 upward, -1 downward
  int32_t q_lpc;      // Q format of the LPC coefficients
  int32_t coef[AAC_TNS_MAX_ORDER];
};

struct aac_tns {
  int32_t n_filt[AAC_MAX_WINDOWS];
  int32_t filters;  // filled entries of filt, window by window
  aac_tns_filter filt[AAC_TNS_MAX_FILTERS];
};

struct aac_pulse {
  int32_t present;
  int32_t number;
  int32_t start_sfb;
  int32_t offset[4];
  int32_t amp[4];
};

struct aac_ltp {
  int32_t data_present;
  int32_t lag;
  int32_t coef;
  uint8_t long_used[AAC_LTP_MAX_SFB];
};

struct aac_section {
  int32_t cb;
  int32_t end;  // band slot after the section (group * bands + band)
};

// One channel's working area.
struct aac_channel {
  int32_t window_sequence;
  int32_t window_shape;
  int32_t max_sfb;
  int32_t num_groups;
  int32_t group_end[AAC_MAX_WINDOWS];
  aac_ltp ltp;
  uint8_t cb_map[AAC_MAX_SFB];
  int32_t factors[AAC_MAX_SFB];  // per window and band
  int32_t qformat[AAC_MAX_SFB];
  aac_tns tns;
  aac_pulse pulse;
  int32_t coef[AAC_FRAME_LENGTH];
};

// One SBR payload collected from a fill element.
struct aac_sbr_element {
  int32_t element_id;  // of the channel element before it: 0 SCE, 1 CPE
  int32_t ext_type;
  int32_t payload_bytes;
  uint8_t payload[AAC_SBR_PAYLOAD_MAX];
};

struct aac_sbr_elements {
  int32_t count;
  int32_t core_count;
  aac_sbr_element element;  // only one payload per frame is kept
};

// The SBR header, four groups of four words.
struct aac_sbr_header {
  int32_t status;  // 1 new or changed, 0 as before, 2 none yet
  int32_t master_reset;
  int32_t unused;
  int32_t frame_size_factor;  // 1 downsampled (32 QMF bands), 2 dual rate (64)
  int32_t amp_res, start_freq, stop_freq, xover_band;
  int32_t freq_scale, alter_scale, noise_bands;
  int32_t noise_band_count;
  int32_t limiter_bands, limiter_gains, interpol_freq, smoothing_mode;
};

struct aac_sbr_dec {
  int32_t out_sampling_rate;
  int32_t qmf_bands;
  int32_t kx;
  int32_t stop_band;
  int32_t m;
  int32_t qmf_bands_in_use;
};

struct aac_sbr_frame {
  aac_sbr_header header;
  int32_t k0, k2;
  int32_t n_master, n_high, n_low, nq, low_odd;
  int32_t f_master[AAC_SBR_MAX_BANDS + 1];
  int32_t f_high[AAC_SBR_MAX_BANDS + 1];
  int32_t f_low[AAC_SBR_MAX_BANDS + 1];
  int32_t f_noise[AAC_SBR_MAX_NOISE_BANDS + 1];
  // Frame grid.
  int32_t frame_class;
  int32_t num_env;
  int32_t borders[AAC_SBR_MAX_ENVELOPES + 1];
  int32_t freq_res[AAC_SBR_MAX_ENVELOPES];
  int32_t num_noise;
  int32_t noise_borders[AAC_SBR_MAX_NOISE_FLOORS + 1];
  int32_t transient_env;  // -1 none
  int32_t pointer;
  int32_t df_env[AAC_SBR_MAX_ENVELOPES];
  int32_t df_noise[AAC_SBR_MAX_NOISE_FLOORS];
  int32_t invf_mode[AAC_SBR_MAX_NOISE_BANDS];
  int32_t invf_mode_prev[AAC_SBR_MAX_NOISE_BANDS];
  int32_t env[AAC_SBR_MAX_ENVELOPES][AAC_SBR_MAX_BANDS];
  int32_t noise[AAC_SBR_MAX_NOISE_FLOORS][AAC_SBR_MAX_NOISE_BANDS];
  int32_t add_harmonic_flag;
  uint8_t add_harmonic[AAC_SBR_MAX_BANDS];
  int32_t coupling;  // 0 none, 1 level channel, 2 balance channel
  int32_t amp_res;
};

struct aac_sbr_channel {
  int32_t frame_length;
  int32_t sync_state;  // 1 opened, 2 a header was applied
  aac_sbr_frame frame;
};

// Parametric stereo decoder state.
struct aac_ps {
  int32_t present;  // an extension of id 2 was seen
  int32_t usable;
  int32_t time_slots;
  int32_t enable_iid, enable_icc, enable_ext;
  int32_t iid_fine;
  int32_t iid_mode, icc_mode;
  int32_t frame_class;
  int32_t num_env;
  int32_t border[AAC_PS_MAX_ENVELOPES];
  int32_t iid_dt[AAC_PS_MAX_ENVELOPES];
  int32_t icc_dt[AAC_PS_MAX_ENVELOPES];
  int8_t iid[AAC_PS_MAX_ENVELOPES][AAC_PS_MAX_BINS];
  int8_t icc[AAC_PS_MAX_ENVELOPES][AAC_PS_MAX_BINS];
  int8_t iid_prev[AAC_PS_MAX_BINS];
  int8_t icc_prev[AAC_PS_MAX_BINS];
};

// The decoder's external record: where the input is and what came out.
struct aac_dec_io {
  const uint8_t *input;
  int32_t input_length;
  int32_t input_max;
  int32_t used_bytes;
  int32_t remainder_bits;
  uint8_t sbr_enable;
  int32_t out_sampling_rate;
  int32_t out_channels;
  int32_t out_config_changed;
};

// The decoder state block; the caller allocates aac_dec_state_size() bytes.
struct aac_dec_state {
  uint32_t frame_count;
  int32_t status;
  uint8_t sbr_enable;
  uint8_t multichannel;
  int32_t first_program_tag;
  int32_t frame_length;
  aac_bits bits;
  aac_prog_config prog;
  int32_t adts_buffer_fullness;
  int32_t adts_raw_blocks;
  int32_t adts_protection_absent;
  int32_t adts_crc;
  int32_t sfb_width_short[AAC_MAX_SHORT_SFB];
  aac_frame_info win_long;
  aac_frame_info win_short;
  aac_mc_info mc;
  aac_channel ch[2];
  // Scratch shared by the channels of one element.
  int16_t quant[AAC_FRAME_LENGTH];
  int16_t quant_out[AAC_FRAME_LENGTH];
  aac_section sections[AAC_MAX_SECTIONS];
  int32_t ms_mask_present;
  uint8_t ms_mask[AAC_MAX_SFB];
  aac_sbr_elements sbr_elements;
  aac_sbr_dec sbr_dec;
  aac_sbr_channel sbr_ch[2];
  aac_ps ps;
  uint8_t dse[AAC_DSE_MAX + 2];
  uint32_t adts_pattern;
  int32_t adts_lock;
};

// Sampling rate of a sampling-frequency index 0 to 11; 0 for any other.
int32_t aac_sampling_rate(int32_t index) noexcept;

// ---- Bit reader ----

// Points the reader at size bytes from data, position 0. Sizes beyond what a
// 32-bit bit position can count are treated as that many bytes.
void aac_bits_init(aac_bits *bits, const uint8_t *data, uint32_t size) noexcept;

// Returns the next n bits (0 to 28), most significant first, and advances.
uint32_t aac_bits_read(aac_bits *bits, int32_t n) noexcept;

// Returns the next n bits (0 to 28) without advancing.
uint32_t aac_bits_peek(const aac_bits *bits, int32_t n) noexcept;

inline uint32_t aac_bits_read1(aac_bits *bits) noexcept { return aac_bits_read(bits, 1); }

inline void aac_bits_skip(aac_bits *bits, uint32_t n) noexcept { bits->position += n; }

// Rounds the position up to a multiple of 8 (relative to the first byte).
inline void aac_bits_byte_align(aac_bits *bits) noexcept { bits->position = (bits->position + 7u) & ~7u; }

// True once the position stands beyond the available bits.
inline bool aac_bits_overrun(const aac_bits *bits) noexcept { return bits->position > bits->avail_bits; }

// ---- State block ----

// Returns the size in bytes of the state block the caller allocates.
size_t aac_dec_state_size() noexcept;

// Zero-fills the state, sets frame length 1024, no program tag, window tables
// of 44100 Hz, clears the interface record's outputs and copies its SBR-enable
// byte. Returns 0.
int32_t aac_dec_init(aac_dec_io *io, aac_dec_state *state) noexcept;

// Returns the window layout of a window sequence.
aac_frame_info *aac_dec_window_info(aac_dec_state *state, int32_t window_sequence) noexcept;

// ---- Stream headers ----

// Parses an AudioSpecificConfig at the reader's position. Returns 0, or 1
// when the configuration is not supported.
int32_t aac_dec_audio_specific_config(aac_dec_state *state) noexcept;

// Parses a GASpecificConfig; 0 or 1.
int32_t aac_dec_ga_specific_config(aac_dec_state *state, aac_bits *bits, int32_t channel_configuration,
                                   int32_t object_type) noexcept;

// Finds and validates an ADTS header (at most five attempts) and sets up the
// channels from it. Returns 0, 1 when the headers found were unusable, 30
// when no valid header was found.
int32_t aac_dec_adts_header(aac_dec_state *state, uint32_t *pattern, int32_t *lock, int32_t lock_threshold) noexcept;

// Moves the reader past the next window whose bits under mask equal pattern
// (width 16 or 28 bits, sliding by whole bytes). Returns 0, or 30 when the
// window would reach the last bit of the input first.
int32_t aac_dec_find_adts_syncword(uint32_t *pattern, aac_bits *bits, int32_t width, uint32_t mask) noexcept;

// Checks that the next ADTS header starts aac_frame_length bytes after the
// one that started 56 bits before the reader's position and repeats its fixed
// header. Returns 0, or 30 (the reader is left where it was).
int32_t aac_dec_validate_adts_syncword(uint32_t variable_header, const uint32_t *pattern, aac_bits *bits,
                                       int32_t *lock) noexcept;

// Parses a program_config_element into pce and, when accepted, into the
// state and the channel set-up. Returns 0 or 1.
int32_t aac_dec_prog_config(aac_dec_state *state, aac_prog_config *pce) noexcept;

// Reads list->num_ele entries (a cpe or ind_sw bit when with_flag, and a
// 4-bit tag each). Returns 0, or 1 when the count exceeds the list.
int32_t aac_dec_ele_list(aac_ele_list *list, aac_bits *bits, bool with_flag) noexcept;

// Records the channel set-up and loads the window tables of sampling_index
// when they differ. Returns 0, or 1 when the index has no tables.
int32_t aac_dec_set_mc_info(aac_dec_state *state, int32_t object_type, int32_t sampling_index, int32_t tag,
                            int32_t is_cpe) noexcept;

// Fills the long and short window layouts and the short band widths for a
// sampling index. Returns 0, or -1 for an index without tables.
int32_t aac_dec_infoinit(aac_dec_state *state, int32_t sampling_index) noexcept;
