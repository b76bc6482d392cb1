#pragma once

#include <cstdarg>
#include <cstdint>

// The AAC configuration probe: tells the audio parsers what kind of AAC a
// stream holds (LC, LTP, with SBR, with SBR and PS), its output sampling rate
// and channel count. It decodes the stream header (ADTS or an
// AudioSpecificConfig) and parses the first raw data block far enough to see
// an SBR payload and a PS extension in it; no audio is synthesised. Every
// call builds and frees its own decoder state, so calls may run at once.

// The probe's answer; the caller zero-fills it and copies each non-zero field.
struct aac_config_params {
  int32_t stream_kind;  // 1 AAC LC (and every other case), 2 with SBR, 3 with SBR and PS, 5 AAC LTP
  int32_t sampling_rate;
  int32_t channels;  // a PS stream counts its mono core plus one
};

// What the probe proper finds.
struct aac_audio_info {
  int32_t sampling_rate;
  int32_t channels;
  int32_t stream_type;  // 0 plain AAC, 1 with SBR, 2 with SBR and PS
  int32_t object_type;
  uint8_t sbr_enable;  // 1 lets the decoder look for SBR
};

// The scanners' trace hook: receives each trace text of the probe with its
// arguments. The default writes nothing.
typedef void (*aac_trace_hook)(const char *format, va_list args);

// Installs the trace hook (null restores the default), before any scan.
// No program installs one yet (the tests do): the probe's traces are
// dropped.
void aac_scanner_set_trace_hook(aac_trace_hook hook) noexcept;

// Probes an ADTS stream, or a bare AudioSpecificConfig, of size bytes at
// buffer. Returns 0 (params filled), 2 bad argument (logged) or 14.
int32_t aac_decode_config(const uint8_t *buffer, int32_t size, aac_config_params *params) noexcept;

// Probes an MP4 track: its decoder-specific configuration (an
// AudioSpecificConfig) and its first access unit, joined in a buffer of the
// accounting allocator that is freed before returning. Returns 0, 2, 8 when
// that buffer cannot be had, or 14.
int32_t mp4_decode_config(const uint8_t *config, int32_t config_size, const uint8_t *frame, int32_t frame_size,
                          aac_config_params *params) noexcept;

// The checks, the probe and the mapping to params; reserved is not read.
// Returns 0, 2 or 14 as aac_decode_config.
int32_t aac_decode_config_impl(const uint8_t *config, int32_t config_size, int32_t reserved,
                               int32_t first_frame_size, aac_config_params *params) noexcept;

// The probe proper: fills info and returns the decoder's status (0 success,
// 1 unusable configuration, -1 no state block, 10 corrupt first frame or SBR
// payload, 30 no header or input overrun, or a syntax step's answer).
int32_t GetAacAudioInfo(const uint8_t *config, int32_t config_size, int32_t reserved, int32_t first_frame_size,
                        aac_audio_info *info) noexcept;
