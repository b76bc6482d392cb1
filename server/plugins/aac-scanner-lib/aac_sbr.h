#pragma once

#include <cstdint>

#include "aac_dec.h"

// Spectral band replication: the payload a fill element carries, its header
// and the frequency band tables the header defines, and the frame data of a
// single or channel pair element with its extended data (where parametric
// stereo travels). Only what is needed to parse the payload exactly is
// computed; no audio is synthesised. The payload is read with the decoder's
// bit reader over the bounded copy, so reads past it give zero bits.

// A Huffman tree of the SBR and PS codebooks with its node count.
struct aac_tree {
  const int8_t (*nodes)[2];
  int32_t count;
};

extern const aac_tree aac_sbr_tree_env_level10_t, aac_sbr_tree_env_level10_f, aac_sbr_tree_env_balance10_t,
    aac_sbr_tree_env_balance10_f, aac_sbr_tree_env_level11_t, aac_sbr_tree_env_level11_f,
    aac_sbr_tree_env_balance11_t, aac_sbr_tree_env_balance11_f, aac_sbr_tree_noise_level11_t,
    aac_sbr_tree_noise_balance11_t;

// ---- Lifecycle ----

// Clears both channels, gives them the default header and the frame size
// factor for the core rate (1 above 24000 Hz or for downsampled SBR, else 2)
// and sets their sync state to 1.
void aac_sbr_open(int32_t core_rate, aac_sbr_dec *dec, aac_sbr_channel *channels, int32_t downsampled) noexcept;

// Sets the output rate (twice the core rate) and the QMF band count; returns
// the frame length in samples (1024 * factor).
int32_t aac_sbr_init_dec(int32_t core_rate, int32_t factor, aac_sbr_dec *dec, aac_sbr_frame *frame) noexcept;

// ---- Payload, header and band tables ----

// Parses the one collected payload for the channel element before it.
// Returns 0, 10 for an element other than SCE or CPE, 14 when the parse ran
// past the payload or met a count beyond its array, 6 or 14 from the band
// tables. A payload whose CRC does not match is left unparsed (0).
int32_t aac_sbr_read_data(aac_sbr_channel *channels, aac_sbr_dec *dec, const aac_sbr_elements *elements,
                          aac_ps *ps) noexcept;

// Reads bs_sbr_crc_bits and compares them with the CRC of the bits_to_check
// bits after them (the reader then stands right after the CRC bits).
// Returns 1 when equal, 0 when not.
int32_t aac_sbr_crc_check(aac_bits *bits, int32_t bits_to_check) noexcept;

// Feeds count bits of value, most significant first, into a 10-bit CRC
// register and returns the new register.
uint32_t aac_sbr_crc(uint32_t crc, uint32_t value, int32_t count) noexcept;

// Parses sbr_header into header; returns its status: 0 when sync_state is 2
// and the fields that shape the band tables are unchanged, else 1.
int32_t aac_sbr_header_data(aac_sbr_header *header, aac_bits *bits, int32_t sync_state) noexcept;

// Builds the band tables of a channel from its header. Returns 0, 6 for an
// impossible band range, 14 for a range too wide or a table beyond its array.
int32_t aac_sbr_reset(aac_sbr_frame *frame, aac_sbr_dec *dec, int32_t factor) noexcept;

// The start and stop bands for an output rate; returns 0, 6 or 14 as reset.
int32_t aac_sbr_start_stop(int32_t fs, int32_t start_freq, int32_t stop_freq, int32_t *k0, int32_t *k2) noexcept;
int32_t aac_sbr_start_freq(int32_t fs, int32_t start_freq) noexcept;
int32_t aac_sbr_stop_freq(int32_t fs, int32_t stop_freq) noexcept;

// Fills the master table (n_master + 1 edges) from k0 to k2. Returns 0, or
// 14 when it would need more than AAC_SBR_MAX_BANDS bands.
int32_t aac_sbr_master_table(int32_t *table, int32_t *n_master, int32_t k0, int32_t k2, int32_t freq_scale,
                             int32_t alter_scale) noexcept;

// Sorts count values ascending.
void aac_sbr_shellsort(int32_t *values, int32_t count) noexcept;

// Picks nq + 1 noise-floor band edges from the low-resolution table.
void aac_sbr_noise_table(int32_t *noise, int32_t nq, const int32_t *low, int32_t n_low) noexcept;

// log2 of a positive Q20 value, in Q20.
int32_t aac_sbr_log2(int32_t x) noexcept;

// 2^x of a Q27 value 0 <= x < 5.0, in Q25.
int32_t aac_sbr_pow2(int32_t x) noexcept;

// Widths of count bands from start to stop, spaced logarithmically, sorted.
void aac_sbr_log_band_widths(int32_t *widths, int32_t start, int32_t stop, int32_t count) noexcept;

// Writes start and the running sums of count widths into table.
void aac_sbr_cumulate(int32_t start, const int32_t *widths, int32_t count, int32_t *table) noexcept;

// ---- Frame data ----

// sbr_single_channel_element with its extended data; a PS extension is
// parsed into ps. Returns 0 or 14.
int32_t aac_sbr_single_element(aac_sbr_frame *frame, aac_bits *bits, aac_ps *ps) noexcept;

// sbr_channel_pair_element with its extended data. Returns 0 or 14.
int32_t aac_sbr_pair_element(aac_sbr_frame *left, aac_sbr_frame *right, aac_bits *bits) noexcept;

// sbr_grid. Returns 0, or 14 for borders out of order or counts beyond the
// arrays.
int32_t aac_sbr_grid(aac_bits *bits, aac_sbr_frame *frame) noexcept;

void aac_sbr_dtdf(aac_sbr_frame *frame, aac_bits *bits) noexcept;
void aac_sbr_invf(aac_sbr_frame *frame, aac_bits *bits) noexcept;
void aac_sbr_envelope(aac_sbr_frame *frame, aac_bits *bits) noexcept;
void aac_sbr_noise(aac_sbr_frame *frame, aac_bits *bits) noexcept;
void aac_sbr_sinusoidal(aac_sbr_frame *frame, aac_bits *bits) noexcept;

// Decodes one value of a codebook tree.
int32_t aac_sbr_huff(const aac_tree *tree, aac_bits *bits) noexcept;

// Reads the extended data; an extension of id 2 is parametric stereo when
// ps is given. Returns the bits left unread of the announced size (negative
// when the PS data read more).
int32_t aac_sbr_extended_data(aac_bits *bits, aac_ps *ps) noexcept;
