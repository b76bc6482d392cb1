#pragma once

#include <cstdint>

struct upnp_file;

// A most-significant-bit-first reader over a byte buffer, optionally backed
// by the file the buffer was read from (then the buffer is the shared MPEG
// buffer and refills read its next MPEG_BUFFER_SIZE bytes). Reads past the
// end of the data give zero bits and leave the reader at the end, so every
// caller that loops on what it reads must also stop at mpeg_bits_at_end.

// Start codes the parsers look for (the 0x000001 prefix and the code byte).
constexpr uint32_t MPEG_PICTURE_START_CODE = 0x00000100;
constexpr uint32_t MPEG_SEQUENCE_HEADER_CODE = 0x000001B3;
constexpr uint32_t MPEG_EXTENSION_START_CODE = 0x000001B5;
constexpr uint32_t MPEG_GOP_START_CODE = 0x000001B8;
constexpr uint32_t MPEG_PACK_START_CODE = 0x000001BA;
constexpr uint32_t MPEG_SYSTEM_HEADER_CODE = 0x000001BB;
// What mpeg_next_start_code answers when zero bytes lead to no start code.
constexpr uint32_t MPEG_NO_START_CODE = 0xFFFFFFFF;

// Packet-header syntax of mpeg_skip_pes_header.
constexpr int32_t MPEG_PES_MPEG1 = 1;
constexpr int32_t MPEG_PES_MPEG2 = 2;

struct mpeg_bit_reader {
  uint32_t word;          // current word, loaded most significant byte first
  int32_t bits_left;      // unread bits of word; 0 when the next word is due
  uint8_t *next;          // next word to load
  uint8_t *start;         // first byte of the buffer
  uint8_t *end;           // past the last word (the data rounded up to 4 bytes)
  int64_t file_position;  // file offset of start
  upnp_file *file;        // file behind the buffer, null when no more data follows
};

// ---- set-up and position ----

// Points the reader at length bytes of data. The bytes up to the next
// multiple of 4 are zeroed, so data must have room for them; with a file,
// data is the shared MPEG buffer and file_position the offset it was read at.
void mpeg_bits_init(mpeg_bit_reader *reader, uint8_t *data, int32_t length, upnp_file *file,
                    int64_t file_position) noexcept;

// Returns the offset of the next unread byte from the buffer start; a byte
// still held in the word from before a refill gives a negative offset.
int32_t mpeg_bits_buffer_offset(const mpeg_bit_reader *reader) noexcept;

// Returns the file offset of the next unread byte.
int64_t mpeg_bits_file_offset(const mpeg_bit_reader *reader) noexcept;

// Returns true when no byte is left, refilling from the file first if it can.
bool mpeg_bits_at_end(mpeg_bit_reader *reader) noexcept;

// Drops the unread bits of a partly read byte.
void mpeg_bits_align(mpeg_bit_reader *reader) noexcept;

// ---- reads ----

// Returns the next n bits (1 to 32) and consumes them; 0 when they would
// need a word past the end of the data.
uint32_t mpeg_bits_read(mpeg_bit_reader *reader, int32_t n) noexcept;

// Returns what mpeg_bits_read would, consuming nothing.
uint32_t mpeg_bits_peek(mpeg_bit_reader *reader, int32_t n) noexcept;

// ---- start codes and skips ----

// Byte-aligns, then: a start code at the position is consumed and returned;
// other non-zero bytes give 0 and consume nothing; zero bytes are passed
// over to the start code that ends them (returned, positioned after it), or
// MPEG_NO_START_CODE when something else or the end of the data ends them.
uint32_t mpeg_next_start_code(mpeg_bit_reader *reader) noexcept;

// Byte-aligns and searches forward for the four bytes of code; returns code,
// positioned after it, or 0 when the data ends first.
uint32_t mpeg_find_start_code(mpeg_bit_reader *reader, uint32_t code) noexcept;

// from_end 0: byte-aligns and skips n bytes forward, seeking the file when
// they leave the buffer; -1 when the data ends before them (the reader then
// stands at the end), else 0. from_end 1: seeks the file to n bytes before
// its end and refills there; -1 without a file or data there.
int32_t mpeg_skip_bytes(mpeg_bit_reader *reader, int64_t n, int32_t from_end) noexcept;

// Skips the header of a packet whose start code and PES_packet_length have
// been read, in MPEG-1 or MPEG-2 syntax, lowering *count (bytes left in the
// packet; may be null) by what it skips while it is large enough.
void mpeg_skip_pes_header(mpeg_bit_reader *reader, int32_t *count, int32_t version) noexcept;
