#pragma once

#include <cstdint>

// Constant tables of the AAC decoder. The Huffman codebooks, band offsets and
// TNS limits are those of ISO/IEC 14496-3; aac_tables.cpp is generated from
// the standard's table files by scripts/gen_aac_tables.py and not edited by
// hand.

// One codeword of a range table: its code left-aligned to the book's longest
// length (start), the codeword index and its length in bits. Because every
// book is a complete prefix code, the entries tile the whole peek space in
// ascending order and the match is the last entry whose start is not above
// the peeked bits.
struct aac_huff_range {
  uint32_t start;
  uint16_t index;
  uint8_t length;
};

// A spectral or scalefactor codebook in range form.
struct aac_huff_book {
  const aac_huff_range *ranges;
  int32_t count;
  int32_t max_length;  // bits peeked per codeword
};

// Band ends of one window length for one sampling rate.
struct aac_sfb_table {
  const uint16_t *ends;
  int32_t count;
};

// Entries of the cube-root table: x^(1/3) in Q27 for x = 0 .. 1024.
constexpr int32_t AAC_INVERSE_QUANT_ENTRIES = 1025;

extern const aac_huff_book aac_huff_book1, aac_huff_book2, aac_huff_book3, aac_huff_book4,
    aac_huff_book5, aac_huff_book6, aac_huff_book7, aac_huff_book8, aac_huff_book9,
    aac_huff_book10, aac_huff_book11;
extern const aac_huff_book aac_huff_scalefactor;

// SBR and parametric-stereo codebooks as trees: entry [node][bit] is the
// next node when not negative, else the decoded value minus 64.
extern const int8_t aac_sbr_env_level10_t[120][2];
extern const int8_t aac_sbr_env_level10_f[120][2];
extern const int8_t aac_sbr_env_balance10_t[48][2];
extern const int8_t aac_sbr_env_balance10_f[48][2];
extern const int8_t aac_sbr_env_level11_t[62][2];
extern const int8_t aac_sbr_env_level11_f[62][2];
extern const int8_t aac_sbr_env_balance11_t[24][2];
extern const int8_t aac_sbr_env_balance11_f[24][2];
extern const int8_t aac_sbr_noise_level11_t[62][2];
extern const int8_t aac_sbr_noise_balance11_t[24][2];
extern const int8_t aac_ps_iid_default_f[28][2];
extern const int8_t aac_ps_iid_default_t[28][2];
extern const int8_t aac_ps_iid_fine_f[60][2];
extern const int8_t aac_ps_iid_fine_t[60][2];
extern const int8_t aac_ps_icc_f[14][2];
extern const int8_t aac_ps_icc_t[14][2];

// Band ends per sampling-frequency index 0 to 11 (96000 to 8000 Hz).
extern const aac_sfb_table aac_sfb_long[12];
extern const aac_sfb_table aac_sfb_short[12];

// Highest band TNS may reach per sampling-frequency index (Main and LC).
extern const uint8_t aac_tns_max_bands_long[12];
extern const uint8_t aac_tns_max_bands_short[12];

extern const uint32_t aac_inverse_quant_table[AAC_INVERSE_QUANT_ENTRIES];

// TNS reflection coefficients in Q31, indexed by the signed coefficient plus
// 4 (3-bit resolution) or plus 8 (4-bit resolution).
extern const int32_t aac_tns_coef_res3[8];
extern const int32_t aac_tns_coef_res4[16];
