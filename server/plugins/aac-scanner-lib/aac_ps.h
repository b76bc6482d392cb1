#pragma once

#include <cstdint>

#include "aac_dec.h"

// Parametric stereo data as it travels in the SBR extended data. Only the
// bitstream is parsed (so that the payload's bit count comes out right); the
// parameters are not decoded, since nothing synthesises the stereo image.

// Parses one ps_data within bits_available bits. Data of an unsupported
// IID or ICC mode make the frame's PS unusable and are skipped. Returns the
// bits consumed.
int32_t aac_ps_read_data(aac_ps *ps, aac_bits *bits, int32_t bits_available) noexcept;
