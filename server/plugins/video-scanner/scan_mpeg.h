#pragma once

#include <cstdint>

// What the MPEG parser reports of a program or transport stream, and the
// one read buffer that its walks, its bit reader and the key-frame index
// share. The buffer is process-wide, so one MPEG parse runs at a time: a
// parse holds mpeg_buffer_guard from its first read to its last.

// Bytes of the shared read buffer; every file read of the parser fills it.
constexpr int32_t MPEG_BUFFER_SIZE = 65536;

// The video bit rate of a sequence header whose bit_rate_value is 0x3FFFF:
// MPEG-2 encoders (ffmpeg's by default) write it for variable-rate streams,
// so it says nothing about the stream's size per second.
constexpr int32_t MPEG_VBR_MARKER_BITRATE = 0x3FFFF * 400;

// Container kinds of mpeg_stream_info::kind.
constexpr int32_t MPEG_KIND_NONE = 0;
constexpr int32_t MPEG_KIND_ES = 1;
constexpr int32_t MPEG_KIND_PS1 = 2;
constexpr int32_t MPEG_KIND_PS2 = 3;
constexpr int32_t MPEG_KIND_TS_ZERO_PREFIX = 4;
constexpr int32_t MPEG_KIND_TS = 5;
constexpr int32_t MPEG_KIND_TS_TIMESTAMPED = 6;
constexpr int32_t MPEG_KIND_TS_PROGRAMS = 7;

// Video codecs of mpeg_stream_info::video_codec.
constexpr int32_t MPEG_VIDEO_MPEG1 = 1;
constexpr int32_t MPEG_VIDEO_MPEG2 = 2;
constexpr int32_t MPEG_VIDEO_H264 = 4;

// Audio codecs of mpeg_stream_info::audio_codec. MPEG audio is the base of
// its version plus the layer (1 to 3); ADTS AAC is the base plus the profile.
constexpr int32_t MPEG_AUDIO_RESERVED = 1;
constexpr int32_t MPEG_AUDIO_MPEG25_BASE = 1;
constexpr int32_t MPEG_AUDIO_MPEG1_BASE = 4;
constexpr int32_t MPEG_AUDIO_MPEG2_BASE = 8;
constexpr int32_t MPEG_AUDIO_AC3 = 16;
constexpr int32_t MPEG_AUDIO_DTS = 32;
constexpr int32_t MPEG_AUDIO_LPCM = 64;
constexpr int32_t MPEG_AUDIO_AAC_BASE = 128;

// The findings of one parse. The caller zero-fills it; the parser fills the
// fields it reaches and leaves the others 0. Every field is signed 32-bit
// because the profile mapping and the catalogue read it as such.
struct mpeg_stream_info {
  int32_t kind;               // MPEG_KIND_*
  int32_t bitrate;            // bit/s of the whole stream
  int32_t first_pack_offset;  // program streams: first pack met at a non-zero offset
  int32_t video_streams;
  int32_t video_codec;        // MPEG_VIDEO_*, 0 none found
  int32_t width;
  int32_t height;
  int32_t video_bitrate;      // from the sequence header, bit/s
  int32_t aspect_ratio;       // MPEG-2 aspect code, MPEG-1 mapped onto it, H.264 aspect_ratio_idc
  int32_t profile_level;
  int32_t frame_rate_code;    // 1 23.976 ... 8 60 frames/s, 0 unknown
  int32_t progressive;        // 1 progressive, 0 interlaced
  int32_t video_pid;          // transport streams: PID of the MPEG-1/2 video read
  int32_t audio_streams;
  int32_t audio_codec;        // MPEG_AUDIO_*, 0 none found
  int32_t audio_bitrate;
  int32_t audio_channels;
  int32_t sample_rate;
};
static_assert(sizeof(mpeg_stream_info) == 72, "eighteen 32-bit fields");

// Holds the lock of the shared read buffer for its lifetime. Scanner
// threads that meet MPEG files at the same time parse one after the other.
class mpeg_buffer_guard {
 public:
  mpeg_buffer_guard() noexcept;
  ~mpeg_buffer_guard();
  mpeg_buffer_guard(const mpeg_buffer_guard &) = delete;
  mpeg_buffer_guard &operator=(const mpeg_buffer_guard &) = delete;
};

// Returns the shared read buffer of MPEG_BUFFER_SIZE bytes. Only the holder
// of an mpeg_buffer_guard may touch it.
uint8_t *mpeg_buffer() noexcept;

// ---- the parse ----

// Parses the MPEG file at path: container kind, first video and audio
// stream, stream counts, bit rate, and the play time in milliseconds into
// *duration_ms (0 when none is found). Any null argument: nothing happens.
// The caller zero-fills *info. Reads stop once the timed call that runs the
// parse gives up (safe_fun_call), and the walk then ends at once.
void mpeg_get_metadata(const char *path, int64_t *duration_ms, mpeg_stream_info *info) noexcept;

// Closes the file of a parse that was given up, if it is still open. The
// clean-up of the timed call; it runs after the worker has returned.
void mpeg_get_metadata_cleanup() noexcept;

// Files up to this size are walked to their end; larger program streams
// are read at their start and over their last MPEG_PS_TAIL_BYTES.
constexpr int64_t MPEG_PS_WHOLE_FILE_LIMIT = 2097152;
constexpr int64_t MPEG_PS_TAIL_BYTES = 1000000;

// Stream ids of the private-stream-1 sub-streams and audio streams the
// program-stream walk remembers.
constexpr int32_t MPEG_SEEN_IDS = 64;

// Walks a program stream whose first pack start code the reader has just
// consumed, over a file of file_size bytes. Fills the record and returns
// the play time in milliseconds. The caller holds mpeg_buffer_guard.
struct mpeg_bit_reader;
int64_t mpeg_ps_walk(mpeg_bit_reader *reader, int64_t file_size, mpeg_stream_info *info) noexcept;
