#pragma once

#include <cstdint>

#include "upnp_fileio.h"
#include "upnp_rtp.h"

// RTP reader for MP4 files with one MPEG-4 Part 2 video track (payload
// type 96, MP4V-ES of RFC 3016) and one AAC track (payload type 97,
// mpeg4-generic in the AAC-hbr mode of RFC 3640). It walks the boxes
// itself and loads the sample tables of one track per handle: track 1 is
// the video track, any other number the audio track.
//
// Every size, count and offset read from the file is checked against the
// file and against the box it comes from before it is used; a file that
// fails a check cannot be opened, and DESCRIBE answers it as not
// implemented.

// Containers the walk enters, and how deep they may nest. Real files nest
// five deep (moov, trak, mdia, minf, stbl).
constexpr int32_t RTP_MP4_MAX_DEPTH = 16;
// Boxes a file may have: the walk keeps a node per box, and a file made of
// nothing but empty boxes must not fill the memory.
constexpr int32_t RTP_MP4_MAX_BOXES = 65536;
// Payload size announced to the RTSP server at most.
constexpr int32_t RTP_MP4_MAX_PAYLOAD = 1500;
// The AU header section of an AAC packet: AU-headers-length (16 bits),
// then one header of a 13-bit AU-size and a 3-bit AU-Index.
constexpr int32_t RTP_MP4_AU_HEADER_LENGTH = 4;
constexpr int32_t RTP_MP4_MAX_AU_SIZE = 8191;
// Room of the decoder configuration text (two hex digits per byte).
constexpr int32_t RTP_MP4_CONFIG_SIZE = 256;

// Handlers of a track.
enum rtp_mp4_handler : int32_t {
  RTP_MP4_HANDLER_OTHER = 0,
  RTP_MP4_HANDLER_VIDEO = 1,  // "vide"
  RTP_MP4_HANDLER_AUDIO = 2,  // "soun"
};

// One box of the file. All boxes are in one list in file order, starting
// at an empty root node; the list belongs to the reader.
struct mp4_box {
  int64_t offset;  // of the box's size field
  int64_t size;    // whole box, header included
  char type[5];    // four characters and a terminator
  mp4_box *children;  // always empty: the list is flat
  mp4_box *next;
};

// One sample of the open track.
struct mp4_sample {
  int64_t offset;
  int32_t size;
  int64_t decoding_time;  // sum of the durations of all earlier samples
  int64_t duration;       // in the track's time units
};

// One open track; made by mp4open, freed by mp4close.
struct rtp_mp4_file {
  upnp_file *file;
  mp4_box *boxes;  // root of the box list
  mp4_box *last_box;
  int32_t box_count;
  int32_t depth;        // nesting depth during the walk
  uint32_t *chunk_offsets;
  int32_t *samples_per_chunk;  // one entry per chunk
  int32_t chunk_count;
  int32_t *runs;  // {first chunk counted from 0, samples per chunk, description index}
  int32_t run_count;
  mp4_sample *samples;
  int32_t sample_count;
  int32_t next_sample;
  int32_t wanted_handler;   // rtp_mp4_handler
  int32_t current_handler;  // of the last hdlr box walked
  mp4_box *mvhd, *stco, *stsz, *stsc, *stts, *stsd, *mdhd;
  uint32_t codec;  // four bytes of the sample entry's format
  int32_t timescale;
  int64_t duration;
  int32_t variable_durations;
  int32_t max_bit_rate;  // kbit/s
  char config[RTP_MP4_CONFIG_SIZE];  // decoder-specific information as lowercase hex
  int32_t channels;
  int32_t sample_size;  // bits per audio sample
  int32_t sample_rate;
  int32_t width, height;
  int32_t profile;
  uint8_t *sample_buffer;  // owned; holds the current sample
  int32_t current_length;
  int32_t buffer_size;  // largest sample of the track
  int32_t position;     // bytes of the current sample already sent
  uint32_t send_time, timestamp;
  int32_t au_counter;
};

extern const rtp_reader rtp_mp4_reader;

// ---- The reader's operations ----

// Returns a handle on the video track (track 1) or the audio track (any
// other number) of the file, or null when it cannot be streamed.
void *mp4open(const char *path, int32_t track) noexcept;
int32_t mp4read(void *handle, uint8_t *destination, int32_t capacity, uint32_t *send_time, uint32_t *timestamp,
                int32_t *marker) noexcept;
void mp4close(void *handle) noexcept;
int32_t mp4getsdp(const char *path, char *buffer, int32_t size, int32_t *payload_type, int32_t *payload_size) noexcept;
// Goes back the given number of samples (not below the first); the rest of
// a sample being sent is dropped.
void mp4rewind(void *handle, int32_t packets) noexcept;

// ---- Box walk and tables ----

// Reads one box at the file position into the list and walks a container's
// children. Returns 1, 0 when the walk of the enclosing box ends here (no
// room for a box, or a 64-bit size, which is not read), -1 when the file
// is damaged (a size that is negative, below the header or beyond the
// enclosing box, nesting too deep, too many boxes, no memory).
int32_t mp4GetBox(rtp_mp4_file *mp4, mp4_box *parent) noexcept;

// Appends box to the list and remembers the wanted track's tables.
void mp4AddBox(rtp_mp4_file *mp4, mp4_box *parent, mp4_box *box) noexcept;

// Sets the current handler from the hdlr box.
void mp4GetHandlerType(rtp_mp4_file *mp4, const mp4_box *hdlr) noexcept;

// Each loads one remembered table; 1, or 0 when the box is missing, does
// not hold what its counts announce, or memory ran out.
int32_t load_stsz(rtp_mp4_file *mp4) noexcept;
int32_t load_stco(rtp_mp4_file *mp4) noexcept;
int32_t load_stsc(rtp_mp4_file *mp4) noexcept;
int32_t load_stts(rtp_mp4_file *mp4) noexcept;
int32_t load_mvhd(rtp_mp4_file *mp4) noexcept;
int32_t load_mdhd(rtp_mp4_file *mp4) noexcept;

// Fills the samples of each chunk from the sample-to-chunk runs; 1, or 0
// without memory.
int32_t fillChunkNs(rtp_mp4_file *mp4) noexcept;

// Reads the next sample into buffer; its size, 0 at the end of the track,
// -1 when it is larger than capacity or cannot be read. Empty samples are
// passed over.
int32_t mp4readsample(rtp_mp4_file *mp4, uint8_t *buffer, int32_t capacity, uint32_t *send_time,
                      uint32_t *timestamp) noexcept;

// Parse the first sample entry of the stsd box (its bytes, length bytes);
// 1 on success, else 0.
int32_t mp4parse_mp4v(rtp_mp4_file *mp4, const uint8_t *stsd, int32_t length) noexcept;
int32_t mp4parse_mp4a(rtp_mp4_file *mp4, const uint8_t *stsd, int32_t length) noexcept;

// Logs the 13 bytes of a DecoderConfigDescriptor and keeps its maximum bit
// rate in kbit/s.
void mp4parse_decoder_config(rtp_mp4_file *mp4, const uint8_t *config) noexcept;

// ---- Helpers ----

// Name of an AAC audio object type (low 5 bits); "?" for types without one.
const char *aac_get_mode(int32_t object_type) noexcept;

// Logs name and the bytes as hexadecimal pairs (count modulo 256).
void printx(const char *name, const uint8_t *bytes, int32_t count) noexcept;

// Write "[Error] - mp4parser rtp: " and the text to the log at LOG_HTTP,
// level 1.
void mp4trace(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
void mp4info(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
