#pragma once

#include <cstdint>

#include "aac_dec.h"

// The elements of a raw data block that may precede the fill element with
// the SBR payload: single and channel pair elements with their individual
// channel streams, the data stream element and the fill element. Each parse
// consumes exactly the element's bits and answers 0, or non-zero for input
// it refuses; refused input never writes outside the state's arrays.

// Decodes one SCE (id 0) or CPE (id 1) into the state's channel areas.
// Returns 0, or non-zero (1 refused syntax or set-up, -1 corrupt spectral data).
int32_t aac_ics_channel_element(int32_t id, aac_bits *bits, aac_dec_state *state) noexcept;

// Reads ics_info into ch; with a common window a second channel's LTP data
// follow into ltp_second. Returns 0, or 1 for max_sfb above the band count or
// prediction data other than LTP.
int32_t aac_ics_info(aac_dec_state *state, aac_bits *bits, int32_t common_window, aac_channel *ch,
                     aac_ltp *ltp_second) noexcept;

// Reads scale_factor_grouping into the channel's group ends.
void aac_ics_group(aac_channel *ch, aac_bits *bits) noexcept;

// Reads the M/S mask of a common window; returns ms_mask_present (3 is
// refused by the caller), or 3 when max_sfb exceeds the window's bands.
int32_t aac_ics_ms_mask(const aac_frame_info *fi, aac_bits *bits, const aac_channel *ch, uint8_t *mask) noexcept;

// Reads ltp_data of a long window.
void aac_ics_ltp(aac_bits *bits, int32_t max_sfb, aac_ltp *ltp) noexcept;

// Decodes one individual_channel_stream. Returns 0 or non-zero.
int32_t aac_ics_stream(aac_bits *bits, int32_t common_window, aac_dec_state *state, aac_channel *ch) noexcept;

// Reads section data for groups * bands band slots (bands per window) into
// sections. Returns the number of sections, 0 when they do not end exactly
// at the last slot, pass max_sfb or overflow the list.
int32_t aac_ics_sections(aac_section *sections, aac_bits *bits, int32_t sect_bits, int32_t total, int32_t bands,
                         int32_t max_sfb) noexcept;

// Reads the scale factors of every band slot with a codebook. Returns 0, or
// 1 for the reserved codebook 12 or a scale factor outside 0 to 255.
int32_t aac_ics_scale_factors(const aac_frame_info *fi, aac_bits *bits, aac_channel *ch,
                              int32_t global_gain) noexcept;

// Reads pulse_data (after pulse_data_present).
void aac_ics_pulse_data(aac_pulse *pulse, aac_bits *bits) noexcept;

// Reads tns_data of every window and turns each filter's coefficients into
// LPC form. Returns 0.
int32_t aac_ics_tns(aac_dec_state *state, aac_bits *bits, aac_channel *ch) noexcept;

// Turns order TNS coefficient indexes of coef_bits resolution (3 or 4) into
// LPC coefficients of 16-bit precision in place; returns their Q format.
int32_t aac_ics_tns_decode_coef(int32_t order, int32_t coef_bits, int32_t *coef) noexcept;

// Fills the short window's grouped band ends for the channel's groups.
void aac_ics_group_band_table(aac_frame_info *fi, const aac_channel *ch, const int32_t *widths) noexcept;

// Reads a data stream element into buffer (AAC_DSE_MAX bytes). Returns 0.
int32_t aac_ics_dse(uint8_t *buffer, aac_bits *bits) noexcept;

// Reads a fill element; the first SBR payload of the frame is copied into
// elements, anything else is skipped. Returns 0.
int32_t aac_ics_fill(aac_sbr_elements *elements, aac_bits *bits) noexcept;
