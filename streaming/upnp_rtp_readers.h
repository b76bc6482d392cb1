#pragma once

#include <cstdint>

#include "upnp_fileio.h"
#include "upnp_rtp.h"

// RTP media readers for WAV (raw PCM as L16/L8) and MP3 (MPEG audio,
// RFC 2250). Each file has one track; the track number given to open is
// ignored.

// Largest payload a WAV packet carries (20 ms of audio, capped).
constexpr int32_t RTP_WAV_MAX_PAYLOAD = 1400;
// Payload size announced for MP3: the largest Layer III frame (320 kbit/s
// at 32 kHz, with padding), so that every frame fits into one packet.
constexpr int32_t RTP_MP3_MAX_PAYLOAD = 1441;
// MP3 read buffer and the frames remembered for rewinds.
constexpr int32_t RTP_MP3_BUFFER_SIZE = 7000;
constexpr int32_t RTP_MP3_HISTORY_SIZE = 300;

// Open WAV track; made by wavopen, freed by wavclose.
struct rtp_wav_file {
  upnp_file *file;
  uint8_t header[44];
  int32_t samples_delivered;
  int32_t payload_size;
  int32_t marker;
  int32_t last_read;  // bytes of the last payload, for rewinds
};

struct rtp_mp3_history_entry {
  int64_t offset;  // file offset of the frame
  int32_t frame;
};

// Open MP3 track; made by mp3open, freed by mp3close.
struct rtp_mp3_file {
  uint8_t buffer[RTP_MP3_BUFFER_SIZE];
  upnp_file *file;
  int64_t audio_start;
  int64_t audio_end;     // file size, less an ID3v1 tag
  int64_t buffer_start;  // file offset of buffer[0]
  int32_t bit_rate;      // kbit/s of the first frame
  int32_t sample_rate;
  int32_t mpeg2;
  int32_t read_position;
  int32_t fill_length;
  int32_t frame_counter;
  rtp_mp3_history_entry history[RTP_MP3_HISTORY_SIZE];
  int32_t history_next;
  int32_t history_count;
  int32_t marker;
};

// MPEG audio tables by header index (kbit/s and Hz).
extern const int32_t gBitRateArray[16];
extern const int32_t gBitRateArrayv2[16];
extern const int32_t gFrequencyArray[4];
extern const int32_t gFrequencyArrayv2[4];
extern const int32_t gFrequencyArrayv2_5[4];

extern const rtp_reader rtp_wav_reader;
extern const rtp_reader rtp_mp3_reader;

// ---- WAV ----

// 1 when the 44-byte header describes PCM data that starts at byte 44,
// else 0 after printing the reason.
int32_t wavParseHeader(const uint8_t header[44]) noexcept;

void *wavopen(const char *path, int32_t track) noexcept;
int32_t wavread(void *handle, uint8_t *destination, int32_t capacity, uint32_t *send_time, uint32_t *timestamp,
                int32_t *marker) noexcept;
void wavclose(void *handle) noexcept;
int32_t wavgetsdp(const char *path, char *buffer, int32_t size, int32_t *payload_type, int32_t *payload_size) noexcept;
void wavrewind(void *handle, int32_t packets) noexcept;

// ---- MP3 ----

// 1 with bit rate (kbit/s), sample rate and frame length when the four
// bytes are a Layer III frame header, else 0. Sets the record's MPEG-2/2.5
// flag.
int32_t mp3ParseHeader(rtp_mp3_file *mp3, const uint8_t header[4], int32_t *bit_rate, int32_t *sample_rate,
                       int32_t *frame_length) noexcept;

// Moves the unread rest of the buffer to its start and reads behind it; 1
// after a successful refill, 0 at the end of the audio.
int32_t mp3FillBuffer(rtp_mp3_file *mp3) noexcept;

void *mp3open(const char *path, int32_t track) noexcept;
int32_t mp3read(void *handle, uint8_t *destination, int32_t capacity, uint32_t *send_time, uint32_t *timestamp,
                int32_t *marker) noexcept;
void mp3close(void *handle) noexcept;
int32_t mp3getsdp(const char *path, char *buffer, int32_t size, int32_t *payload_type, int32_t *payload_size) noexcept;
void mp3rewind(void *handle, int32_t packets) noexcept;
