#pragma once

#include <cstdint>

#include "mpeg_bit_reader.h"
#include "scan_mpeg.h"

// Readers of the first video and audio headers of an MPEG stream: MPEG-1/2
// sequence header, H.264 sequence parameter set and VUI, MPEG audio, ADTS,
// and the AC-3, DTS and LPCM headers of private stream 1. Each writes into
// the record only the fields it knows and leaves the others as they were.

// Private-stream-1 sub-stream ids as DVDs number them.
constexpr int32_t MPEG_SUBSTREAM_AC3 = 0x80;
constexpr int32_t MPEG_SUBSTREAM_DTS = 0x88;
constexpr int32_t MPEG_SUBSTREAM_LPCM = 0xA0;

// Reads a video sequence header (its start code already consumed) and, when
// one follows, the sequence extension's profile, level and scan; returns the
// bytes consumed.
int32_t mpeg_parse_sequence_header(mpeg_bit_reader *reader, mpeg_stream_info *info) noexcept;

// Return an Exp-Golomb ue(v) and se(v) code. After 32 leading zero bits the
// code is taken as 0: reads past the end give zeros, so it would never end.
uint32_t h264_read_ue(mpeg_bit_reader *reader) noexcept;
int32_t h264_read_se(mpeg_bit_reader *reader) noexcept;

// Searches the reader's buffer from its position up to length bytes from the
// buffer start for a sequence parameter set that another start code follows,
// removes its emulation-prevention bytes in place, points the reader at the
// result and parses it. Returns 0 when one was found, -1 otherwise.
int32_t h264_parse_sps(mpeg_bit_reader *reader, mpeg_stream_info *info, int32_t length) noexcept;

// Parses vui_parameters: the aspect ratio and, for a fixed frame rate, the
// frame rate code.
void h264_parse_vui(mpeg_bit_reader *reader, mpeg_stream_info *info) noexcept;

// Reads the audio header of a private-stream-1 sub-stream (header_word: the
// 16 bits after the sub-stream's access unit pointer); returns the bytes
// consumed.
int32_t mpeg_parse_private_audio(mpeg_bit_reader *reader, mpeg_stream_info *info,
                                 int32_t substream_id, uint32_t header_word) noexcept;

// Reads an MPEG audio frame header from the 32 bits at the frame start, or an
// ADTS header when the layer bits are 00.
void mpeg_parse_audio_header(mpeg_stream_info *info, uint32_t word) noexcept;

// Reads an ADTS header from the 32 bits at the frame start.
void mpeg_parse_adts_header(mpeg_stream_info *info, uint32_t word) noexcept;
