#include "mpeg_bit_reader.h"

#include <cstring>

#include "scan_mpeg.h"
#include "upnp_fileio.h"

namespace {

// Bytes up to the next multiple of 4, which the word loads cover.
int32_t round_up4(int32_t n) { return (n + 3) & ~3; }

uint32_t load_be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t low_bits(uint32_t value, int32_t n) {
  return n >= 32 ? value : value & ((1u << n) - 1u);
}

// Zeroes the bytes between the data and the end of its last word, so that
// a short buffer never shows bytes of an earlier read or an earlier file.
void pad_to_word(uint8_t *data, int32_t length) {
  int32_t rounded = round_up4(length);
  if (rounded > length) memset(data + length, 0, static_cast<size_t>(rounded - length));
}

// Reads the next MPEG_BUFFER_SIZE bytes of the file into the buffer. A short
// read (the end of the file, an error, or a timed call that was given up)
// forgets the file. Returns false when no byte arrived. Bits still in the
// word stay there.
bool refill(mpeg_bit_reader *r) {
  if (!r->file) return false;
  int64_t position = upnp_file_seek(r->file, 0, UPNP_SEEK_CUR);
  int32_t got = position < 0 ? -1 : upnp_file_read_fully(r->file, r->start, MPEG_BUFFER_SIZE);
  if (got < MPEG_BUFFER_SIZE) r->file = nullptr;
  if (got < 0) got = 0;
  pad_to_word(r->start, got);
  if (position >= 0) r->file_position = position;
  r->next = r->start;
  r->end = r->start + round_up4(got);
  return got > 0;
}

// True when a word can be loaded at next, refilling when the buffer is spent.
bool ensure_next(mpeg_bit_reader *r) {
  if (r->next < r->end) return true;
  return refill(r) && r->next < r->end;
}

// Moves to byte offset off of the buffer (0 to the data end).
void seek_in_buffer(mpeg_bit_reader *r, int32_t off) {
  int32_t aligned = off & ~3;
  r->next = r->start + aligned;
  r->bits_left = 0;
  if (off > aligned) {
    r->word = load_be32(r->next);
    r->next += 4;
    r->bits_left = 32 - 8 * (off - aligned);
  }
}

}  // namespace

void mpeg_bits_init(mpeg_bit_reader *reader, uint8_t *data, int32_t length, upnp_file *file,
                    int64_t file_position) noexcept {
  if (length < 0) length = 0;
  pad_to_word(data, length);
  reader->word = 0;
  reader->bits_left = 0;
  reader->start = data;
  reader->next = data;
  reader->end = data + round_up4(length);
  reader->file_position = file_position;
  reader->file = file;
}

int32_t mpeg_bits_buffer_offset(const mpeg_bit_reader *reader) noexcept {
  return static_cast<int32_t>(reader->next - reader->start) - reader->bits_left / 8;
}

int64_t mpeg_bits_file_offset(const mpeg_bit_reader *reader) noexcept {
  return reader->file_position + mpeg_bits_buffer_offset(reader);
}

bool mpeg_bits_at_end(mpeg_bit_reader *reader) noexcept {
  return reader->bits_left == 0 && !ensure_next(reader);
}

void mpeg_bits_align(mpeg_bit_reader *reader) noexcept {
  reader->bits_left -= reader->bits_left % 8;
}

uint32_t mpeg_bits_peek(mpeg_bit_reader *reader, int32_t n) noexcept {
  if (n <= 0) return 0;
  if (n > 32) n = 32;
  if (n <= reader->bits_left) return low_bits(reader->word >> (reader->bits_left - n), n);
  if (!ensure_next(reader)) return 0;
  int32_t rest = n - reader->bits_left;
  uint64_t high = static_cast<uint64_t>(low_bits(reader->word, reader->bits_left)) << rest;
  return static_cast<uint32_t>(high | (load_be32(reader->next) >> (32 - rest)));
}

uint32_t mpeg_bits_read(mpeg_bit_reader *reader, int32_t n) noexcept {
  if (n <= 0) return 0;
  if (n > 32) n = 32;
  if (n <= reader->bits_left) {
    reader->bits_left -= n;
    return low_bits(reader->word >> reader->bits_left, n);
  }
  if (!ensure_next(reader)) {
    reader->bits_left = 0;
    return 0;
  }
  int32_t rest = n - reader->bits_left;
  uint64_t high = static_cast<uint64_t>(low_bits(reader->word, reader->bits_left)) << rest;
  reader->word = load_be32(reader->next);
  reader->next += 4;
  reader->bits_left = 32 - rest;
  return static_cast<uint32_t>(high | (reader->word >> reader->bits_left));
}

uint32_t mpeg_next_start_code(mpeg_bit_reader *reader) noexcept {
  mpeg_bits_align(reader);
  uint32_t bits = mpeg_bits_peek(reader, 32);
  if ((bits >> 8) == 1) return mpeg_bits_read(reader, 32);
  if (bits != 0) return 0;
  // Zero stuffing before the next start code: pass over it a byte at a time.
  uint32_t window = mpeg_bits_read(reader, 32);
  while (!mpeg_bits_at_end(reader)) {
    window = window << 8 | mpeg_bits_read(reader, 8);
    if ((window >> 8) == 1) return window;
    if ((window & 0xFFFFFF) > 1) return MPEG_NO_START_CODE;
  }
  return MPEG_NO_START_CODE;
}

uint32_t mpeg_find_start_code(mpeg_bit_reader *reader, uint32_t code) noexcept {
  mpeg_bits_align(reader);
  if (!mpeg_bits_at_end(reader) && mpeg_bits_peek(reader, 32) == code) {
    mpeg_bits_read(reader, 32);
    return code;
  }
  uint32_t window = 0;
  int32_t taken = 0;
  while (!mpeg_bits_at_end(reader)) {
    window = window << 8 | mpeg_bits_read(reader, 8);
    if (taken < 4) ++taken;
    if (taken == 4 && window == code) return code;
  }
  return 0;
}

int32_t mpeg_skip_bytes(mpeg_bit_reader *reader, int64_t n, int32_t from_end) noexcept {
  if (n < 0) return -1;
  if (from_end) {
    if (!reader->file) return -1;
    if (upnp_file_seek(reader->file, -n, UPNP_SEEK_END) < 0) return -1;
    reader->bits_left = 0;
    reader->next = reader->end;
    return refill(reader) ? 0 : -1;
  }
  mpeg_bits_align(reader);
  // The bytes still in the word come first; they may predate a refill.
  while (n > 0 && reader->bits_left >= 8) {
    reader->bits_left -= 8;
    --n;
  }
  if (n == 0) return 0;
  int64_t in_buffer = reader->end - reader->next;
  if (n <= in_buffer) {
    seek_in_buffer(reader, static_cast<int32_t>(reader->next - reader->start + n));
    return 0;
  }
  if (reader->file) {
    int64_t target = reader->file_position + (reader->next - reader->start) + n;
    reader->next = reader->end;
    if (upnp_file_seek(reader->file, target, UPNP_SEEK_SET) >= 0 && refill(reader)) return 0;
    reader->file = nullptr;
  }
  reader->next = reader->end;
  reader->bits_left = 0;
  return -1;
}

namespace {

void lower(int32_t *count, int32_t by) {
  if (*count >= by) *count -= by;
}

}  // namespace

void mpeg_skip_pes_header(mpeg_bit_reader *reader, int32_t *count, int32_t version) noexcept {
  int32_t unused = 0;
  if (!count) count = &unused;
  if (version == MPEG_PES_MPEG2) {
    int32_t length = static_cast<int32_t>(mpeg_bits_read(reader, 24) & 0xFF);
    lower(count, length + 3);
    mpeg_skip_bytes(reader, length, 0);
    return;
  }
  // MPEG-1: stuffing bytes, an optional STD buffer field, then the time
  // stamps; the leading bits of each byte tell which.
  uint32_t bits = mpeg_bits_peek(reader, 4);
  while (bits >= 8) {
    mpeg_skip_bytes(reader, 1, 0);
    lower(count, 1);
    bits = mpeg_bits_peek(reader, 4);
  }
  if ((bits & 0xC) == 0x4) {
    mpeg_skip_bytes(reader, 2, 0);
    lower(count, 2);
    bits = mpeg_bits_peek(reader, 4);
  }
  int32_t skip = bits < 2 ? 1 : bits == 2 ? 5 : 10;
  mpeg_skip_bytes(reader, skip, 0);
  lower(count, skip);
}
