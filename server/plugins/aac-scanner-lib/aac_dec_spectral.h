#pragma once

#include <cstdint>

#include "aac_dec.h"

// Spectral data of an individual channel stream: the spectral and
// scalefactor Huffman codebooks, unpacking of codeword indexes with signs
// and escapes, pulse addition, short-window de-interleaving and the
// fixed-point inverse quantisation (no floating point: the box has no FPU).

// Returns the range table of spectral codebook 1 to 11, null for any other.
const aac_huff_book *aac_spec_book(int32_t cb) noexcept;

// Decodes one codeword of book and returns its index; bits past the end of
// the input decode as zeros.
int32_t aac_spec_codeword(const aac_huff_book *book, aac_bits *bits) noexcept;

// Decodes one scalefactor codeword; returns its index 0 to 120 (60: no change).
int32_t aac_spec_scalefactor_codeword(aac_bits *bits) noexcept;

// Turns one codeword index of codebook cb into 4 or 2 values, reading sign
// bits and escapes, and raises max to the largest magnitude. Returns the
// number of values, or -1 for an escape longer than a 13-bit word.
int32_t aac_spec_unpack(int32_t cb, int32_t index, int16_t *values, aac_bits *bits, int32_t *max) noexcept;

// Decodes the spectral data of one channel stream from its sections and
// leaves the coefficients and the Q format of every band in ch. Returns 0,
// or -1 for a corrupt section, pulse position or magnitude above 8192.
int32_t aac_spec_decode(aac_dec_state *state, aac_bits *bits, aac_channel *ch, int32_t sections,
                        const aac_section *section) noexcept;

// Adds the pulses of a long window. Returns 0, or -1 for a pulse outside the
// window.
int32_t aac_spec_pulse(int16_t *quant, const aac_pulse *pulse, const aac_frame_info *fi, int32_t *max) noexcept;

// Reorders short-window values from group-interleaved to window order.
void aac_spec_deinterleave(const int16_t *in, int16_t *out, const aac_frame_info *fi, const aac_channel *ch,
                           const int32_t *widths) noexcept;

// Inverse quantisation of count values: q * |q|^(1/3) with 31 - (shift + 4)
// fractional bits, times the fractional scale frac (0 to 3) of the band.
void aac_spec_iquant(const int16_t *quant, int32_t *out, int32_t count, int32_t shift, int32_t frac) noexcept;

// Returns the count of leading zero bits of x minus 1 (31 for 0).
int32_t aac_spec_normalize(uint32_t x) noexcept;
