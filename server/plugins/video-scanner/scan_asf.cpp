/*
 * Reads ASF files (the container of WMA and WMV) for tags, stream properties, the place of the
 * cover picture, a protection flag and a table for time seeks. The header object and the head of
 * the data object are loaded as one block from file offset 0; asf_get_objects walks it and hands
 * each object to a reader chosen by GUID, and the readers fill one asf_media_info.
 * asf_get_metadata2 then moves the requested texts to the caller and frees the rest. The seek path
 * loads the same block, takes packet size and count from the file properties and searches behind
 * the data packets for an index object. The readers move a position cursor that is checked against
 * an end offset, so a size from the file counts only once it fits.
 */
#include "scan_asf.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "dbx_timeseek.h"
#include "upnp_charset.h"
#include "upnp_date.h"
#include "upnp_fileio_buffered.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

// A GUID from its text form 8-4-4-4-12: the first three groups are stored
// little-endian, the last two as written.
constexpr asf_guid make_guid(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4) {
  asf_guid g{};
  // The shift grows with i in the three little-endian groups, so 0x75B22630 is stored as 30 26 B2
  // 75.
  for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  // Here the shift falls from 56 to 0, top byte first: 0xA6D900AA... begins with A6 D9 00 AA.
  for (int i = 0; i < 8; ++i) g.bytes[8 + i] = static_cast<uint8_t>(d4 >> (56 - 8 * i));
  return g;
}

}  // namespace

// Constant arguments to a constexpr function make these objects constant-initialised, so they hold
// their values before any dynamic initialiser runs.
const asf_guid ASF_HEADER_OBJECT = make_guid(0x75B22630, 0x668E, 0x11CF, 0xA6D900AA0062CE6CULL);
const asf_guid ASF_DATA_OBJECT = make_guid(0x75B22636, 0x668E, 0x11CF, 0xA6D900AA0062CE6CULL);
const asf_guid ASF_FILE_PROPERTIES_OBJECT = make_guid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE400C00C205365ULL);
const asf_guid ASF_STREAM_PROPERTIES_OBJECT = make_guid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE600C00C205365ULL);
const asf_guid ASF_HEADER_EXTENSION_OBJECT = make_guid(0x5FBF03B5, 0xA92E, 0x11CF, 0x8EE300C00C205365ULL);
const asf_guid ASF_CONTENT_DESCRIPTION_OBJECT = make_guid(0x75B22633, 0x668E, 0x11CF, 0xA6D900AA0062CE6CULL);
const asf_guid ASF_EXTENDED_CONTENT_DESCRIPTION_OBJECT =
    make_guid(0xD2D0A440, 0xE307, 0x11D2, 0x97F000A0C95EA850ULL);
const asf_guid ASF_METADATA_LIBRARY_OBJECT = make_guid(0x44231C94, 0x9498, 0x49D1, 0xA1411D134E457054ULL);
const asf_guid ASF_EXTENDED_STREAM_PROPERTIES_OBJECT =
    make_guid(0x14E6A5CB, 0xC672, 0x4332, 0x8399A96952065B5AULL);
const asf_guid ASF_STREAM_BITRATE_PROPERTIES_OBJECT =
    make_guid(0x7BF875CE, 0x468D, 0x11D1, 0x8D82006097C9A2B2ULL);
const asf_guid ASF_SIMPLE_INDEX_OBJECT = make_guid(0x33000890, 0xE5B1, 0x11CF, 0x89F400A0C90349CBULL);
const asf_guid ASF_INDEX_OBJECT = make_guid(0xD6E229D3, 0x35DA, 0x11D1, 0x903400A0C90349BEULL);
const asf_guid ASF_AUDIO_MEDIA = make_guid(0xF8699E40, 0x5B4D, 0x11CF, 0xA8FD00805F5C442BULL);
const asf_guid ASF_VIDEO_MEDIA = make_guid(0xBC19EFC0, 0x5B4D, 0x11CF, 0xA8FD00805F5C442BULL);
// read_header_extension expects this value in the reserved field and steps over an extension that
// carries another.
const asf_guid ASF_RESERVED_1 = make_guid(0xABD3D211, 0xA9BA, 0x11CF, 0x8EE600C00C205365ULL);

namespace {

// Buffer sizes of the buffered reader: the metadata parse reads little
// beyond the header; the header block of the protection test and the seek
// information is read in larger steps.
constexpr uint32_t k_metadata_buffer = 4096;
constexpr uint32_t k_header_block_buffer = 8192;
constexpr uint32_t k_index_buffer = 4096;

// Value types of the extended content description.
constexpr uint16_t k_type_text = 0;
constexpr uint16_t k_type_bytes = 1;
// Attributes of types 2, 4 and 5 are accepted but their values are stepped over; a type above 5
// fails the whole description.
constexpr uint16_t k_type_bool = 2;
constexpr uint16_t k_type_dword = 3;
constexpr uint16_t k_type_qword = 4;
constexpr uint16_t k_type_word = 5;

// Stream properties: bit 15 of the flags marks encrypted content.
constexpr uint16_t k_stream_flag_encrypted = 0x8000;
// File properties flags: bit 0 broadcast, bit 1 seekable.
constexpr uint32_t k_file_flags_mask = 3;
// Compared after masking with both bits, so a file passes only with seekable set and broadcast
// clear: flags & 3 must be exactly 2.
constexpr uint32_t k_file_flags_seekable = 2;

// The three getters build little-endian values byte by byte, so p needs no alignment and the
// host's byte order does not matter. They check no bounds; the range must be established before
// the call.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t *p) {
  // Each byte is widened before its shift: as a plain int, p[3] << 24 could reach the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get64(const uint8_t *p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

// True when n bytes from position lie inside a buffer of length bytes.
bool fits(uint32_t length, uint32_t position, uint64_t n) {
  // Testing position first keeps the subtraction from wrapping, and n is 64 bits wide so that an
  // object size from the file can be passed uncut. With length 100 and position 90, n = 10 fits
  // and n = 11 does not.
  return position <= length && n <= length - position;
}

// Needs 16 readable bytes at bytes. The comparison is bytewise, which works because make_guid
// builds the stored layout and not the text order.
bool same_guid(const uint8_t *bytes, const asf_guid &guid) {
  return memcmp(bytes, guid.bytes, sizeof guid.bytes) == 0;
}

// Reads n bytes of the file into a new block; null on a short read or
// without memory.
uint8_t *read_file_block(upnp_buffered_file *reader, uint32_t n) {
  // The read call takes a signed 32-bit length, which a larger n would turn negative.
  if (n > static_cast<uint32_t>(INT32_MAX)) return nullptr;
  // A length of 0 still allocates one byte, so null stands for failure alone.
  auto *block = static_cast<uint8_t *>(upnp_malloc_impl(n ? n : 1));
  if (!block) return nullptr;
  // A file that ends early counts as a failure and the partial block is freed here; the caller
  // owns a block only when one is returned.
  if (upnp_file_read_b(reader, block, static_cast<int32_t>(n)) != static_cast<int32_t>(n)) {
    upnp_free_impl(block);
    return nullptr;
  }
  return block;
}

// Reads the header object and the data object's head from the start of the
// file, once its first 30 bytes declared header_size. The size is checked
// against the file before anything is allocated, and the 50 bytes are added
// in 64 bits: a size near 4 GiB must not wrap into a small block.
uint8_t *read_header_block(upnp_buffered_file *reader, uint64_t header_size, uint32_t *length) {
  if (header_size > static_cast<uint64_t>(reader->file->size)) return nullptr;
  uint64_t total = header_size + ASF_DATA_OBJECT_HEAD;
  if (total > static_cast<uint64_t>(INT32_MAX)) return nullptr;
  // The caller has already consumed the first 30 bytes, so the reader goes back to the start. The
  // block therefore begins at file offset 0, which parse_wmpicture relies on.
  if (upnp_file_seek_b(reader, 0, UPNP_SEEK_SET) != 0) return nullptr;
  uint8_t *block = read_file_block(reader, static_cast<uint32_t>(total));
  // The length is written only on success; on failure the caller's value stays as it was.
  if (block) *length = static_cast<uint32_t>(total);
  return block;
}

// Reads the 30 bytes of the header object's own fields.
bool read_header_head(upnp_buffered_file *reader, uint8_t (&head)[ASF_HEADER_OBJECT_HEAD]) {
  // The array is passed by reference so that sizeof gives its full size and not that of a pointer.
  return upnp_file_read_b(reader, head, sizeof head) == static_cast<int32_t>(sizeof head);
}

// Reads a UTF-16 text of n bytes as new UTF-8 in *out; an empty text gives
// null. -1 when the text passes the end or memory runs out.
int read_text(const uint8_t *buffer, uint32_t end, uint32_t *position, uint32_t n, char **out) {
  *out = nullptr;
  uint8_t *units = nullptr;
  // This copies the units with a zero unit behind them and moves the position by n. The copy is
  // needed only for the conversion and is freed right after it.
  if (asf_read_utf16(buffer, end, position, n, &units) != 0) return -1;
  char *text = upnp_string_utf16_bytes_to_utf8(units, n, 0);
  upnp_free_impl(units);
  if (!text) return -1;
  // Turning an empty text into null matters to keep_if_empty: an empty tag then does not occupy
  // the field, and a later tag with content can still fill it.
  if (!*text) {
    upnp_free_impl(text);
    return 0;
  }
  *out = text;
  return 0;
}

// Moves a text into a field that is still empty; otherwise frees it.
void keep_if_empty(char *&field, char *text) {
  // Takes ownership of text in every case. The first text with content wins, so the order of
  // objects in the file decides between duplicates.
  if (!text) return;
  if (field) {
    upnp_free_impl(text);
    return;
  }
  field = text;
}

// ---- Object readers: each reads inside [start, end) of the buffer ----

typedef int (*object_reader)(const uint8_t *buffer, uint32_t start, uint32_t end, asf_media_info *info);

// Offsets count from the object's GUID: play duration at 64 in units of 100 ns, preroll at 80 in
// milliseconds, hence the factor 10000. A play value of 50,000,000 with a preroll of 3000 gives
// 20,000,000, which is 2 seconds.
int read_file_properties(const uint8_t *buffer, uint32_t start, uint32_t end, asf_media_info *info) {
  uint32_t p = start + 64;
  uint64_t play = 0;
  uint64_t preroll = 0;
  if (asf_read_u64(buffer, end, &p, &play) != 0) return -1;
  p = start + 80;
  if (asf_read_u64(buffer, end, &p, &preroll) != 0) return -1;
  // Both come from the file: unsigned arithmetic, so a preroll larger than
  // the play time wraps into a negative duration instead of overflowing.
  info->play_duration = static_cast<int64_t>(play - preroll * 10000u);
  return 0;
}

// Serves top-level objects and also the one that parse_extended_stream_properties may find nested.
// The type GUID at 24 decides how the type-specific data at 78 is read; a type that is neither
// audio nor video succeeds without storing anything.
int read_stream_properties(const uint8_t *buffer, uint32_t start, uint32_t end, asf_media_info *info) {
  uint32_t p = start + 24;
  asf_guid type;
  uint16_t flags = 0;
  if (asf_read_guid(buffer, end, &p, &type) != 0) return -1;
  p = start + 72;
  if (asf_read_u16(buffer, end, &p, &flags) != 0) return -1;
  // The low seven bits hold the stream number, so flags of 0x8002 give stream 2.
  int32_t stream = flags & 0x7F;
  uint32_t data = start + 78;
  if (memcmp(&type, &ASF_AUDIO_MEDIA, sizeof type) == 0) {
    // A second audio stream is passed over, which leaves the values of the first in place.
    if (info->audio_stream) return 0;
    info->audio_stream = 1;
    uint16_t channels = 0;
    // The data begins with a 16-bit format tag, which is skipped. Channels, sampling rate and
    // bytes per second follow without gaps, so each read leaves p at the next field.
    p = data + 2;
    if (asf_read_u16(buffer, end, &p, &channels) != 0) return -1;
    info->channels = channels;
    if (asf_read_u32(buffer, end, &p, &info->sampling_rate) != 0) return -1;
    return asf_read_u32(buffer, end, &p, &info->avg_bytes_per_second);
  }
  if (memcmp(&type, &ASF_VIDEO_MEDIA, sizeof type) == 0) {
    // The first non-zero number is kept; asf_get_metadata2 later uses it as the index into
    // stream_bitrate.
    if (stream != 0 && info->video_stream == 0) info->video_stream = stream;
    p = data;
    if (asf_read_u32(buffer, end, &p, &info->width) != 0) return -1;
    return asf_read_u32(buffer, end, &p, &info->height);
  }
  return 0;
}

int read_content_description(const uint8_t *buffer, uint32_t start, uint32_t end, asf_media_info *info) {
  uint32_t p = start + 24;
  uint16_t lengths[5] = {};
  // The five lengths stand together before the texts, so they must all be read before p reaches
  // the first text.
  for (uint16_t &n : lengths)
    if (asf_read_u16(buffer, end, &p, &n) != 0) return -1;
  // The fields are in file order and pair with the lengths by index. The fifth length is read to
  // move p past it, but its text is not taken.
  char *asf_media_info::*fields[] = {&asf_media_info::title, &asf_media_info::author,
                                     &asf_media_info::copyright, &asf_media_info::description};
  for (size_t i = 0; i < std::size(fields); ++i) {
    char *text = nullptr;
    // Each read moves p to the next text, so a text must be read even when its field is already
    // filled.
    if (read_text(buffer, end, &p, lengths[i], &text) != 0) return -1;
    keep_if_empty(info->*fields[i], text);
  }
  return 0;
}

// How one attribute of the extended content description is taken.
enum attribute_rule : int8_t {
  RULE_TEXT,     // the text, kept while the field is empty
  RULE_YEAR,     // the first January of the text's year, kept while empty
  RULE_NUMBER,   // text: its decimal value (+ add) replaces the field
  RULE_DWORD,    // DWORD: the value (+ add), kept while the field is 0
  RULE_PICTURE,  // byte array: the embedded picture
};

// The text and year rules use the member pointer text, the number and DWORD rules use number, and
// the picture rule uses neither. apply_attribute follows the pointer its rule needs without a null
// check, so a new row has to set the right one.
struct attribute_entry {
  const char *name;
  uint16_t type;
  attribute_rule rule;
  char *asf_media_info::*text;
  uint32_t asf_media_info::*number;
  uint32_t add;
};

// A "WM/Track" counts from 0, a "WM/TrackNumber" from 1.
const attribute_entry k_attributes[] = {
    {"WM/AlbumTitle", k_type_text, RULE_TEXT, &asf_media_info::album, nullptr, 0},
    {"WM/AlbumGenre", k_type_text, RULE_TEXT, &asf_media_info::genre, nullptr, 0},
    {"WM/Genre", k_type_text, RULE_TEXT, &asf_media_info::genre, nullptr, 0},
    {"WM/OriginalReleaseYear", k_type_text, RULE_YEAR, &asf_media_info::year, nullptr, 0},
    {"WM/Year", k_type_text, RULE_YEAR, &asf_media_info::year, nullptr, 0},
    {"WM/AlbumArtist", k_type_text, RULE_TEXT, &asf_media_info::album_artist, nullptr, 0},
    {"WM/Composer", k_type_text, RULE_TEXT, &asf_media_info::composer, nullptr, 0},
    {"SDB/Rating", k_type_text, RULE_TEXT, &asf_media_info::sdb_rating, nullptr, 0},
    {"WM/TrackNumber", k_type_text, RULE_NUMBER, nullptr, &asf_media_info::track_number, 0},
    {"WM/Track", k_type_text, RULE_NUMBER, nullptr, &asf_media_info::track_number, 1},
    {"WM/TrackNumber", k_type_dword, RULE_DWORD, nullptr, &asf_media_info::track_number, 0},
    {"WM/Track", k_type_dword, RULE_DWORD, nullptr, &asf_media_info::track_number, 1},
    {"WM/SharedUserRating", k_type_dword, RULE_DWORD, nullptr, &asf_media_info::shared_rating, 0},
    {"WM/Picture", k_type_bytes, RULE_PICTURE, nullptr, nullptr, 0},
};

// Name and type must both match, so "WM/Track" as text and as DWORD lead to different rows. The
// comparison is case-sensitive, and a null name, which read_text gives for an empty one, matches
// nothing.
const attribute_entry *find_attribute(const char *name, uint16_t type) {
  if (!name) return nullptr;
  for (const attribute_entry &entry : k_attributes)
    if (entry.type == type && strcmp(entry.name, name) == 0) return &entry;
  return nullptr;
}

// Applies one attribute whose value lies at [value, value_end).
int apply_attribute(const attribute_entry &entry, const uint8_t *buffer, uint32_t value,
                    uint32_t value_end, asf_media_info *info) {
  uint32_t p = value;
  // The caller has checked that the value fits, so value_end is not below value.
  uint32_t n = value_end - value;
  switch (entry.rule) {
    case RULE_TEXT:
    case RULE_YEAR:
    case RULE_NUMBER: {
      char *text = nullptr;
      if (read_text(buffer, value_end, &p, n, &text) != 0) return -1;
      // An empty value is no error; the field keeps what it has.
      if (!text) return 0;
      if (entry.rule == RULE_NUMBER) {
        // This replaces an earlier number, unlike the DWORD rule, so a text value wins over a
        // DWORD whichever comes first. "WM/Track" with the text "4" gives 4 + 1 = 5.
        info->*entry.number = upnp_atoui(text) + entry.add;
        upnp_free_impl(text);
        return 0;
      }
      if (entry.rule == RULE_YEAR) {
        // The year alone: taggers also write whole dates here, and
        // "2004-05-06" must not become "2004-05-06-01-01".
        char date[32];
        // The precision takes at most four characters, so "2004-05-06" becomes "2004-01-01", and
        // the result of at most 10 characters fits the buffer.
        snprintf(date, sizeof date, "%.4s-01-01", text);
        // The date buffer holds its own copy by now, so the original can go before the new text is
        // allocated.
        upnp_free_impl(text);
        text = upnp_strdup_impl(date);
        if (!text) return -1;
      }
      keep_if_empty(info->*entry.text, text);
      return 0;
    }
    case RULE_DWORD: {
      uint32_t number = 0;
      // A DWORD value shorter than 4 bytes is not one; it is left alone.
      if (asf_read_u32(buffer, value_end, &p, &number) != 0) return 0;
      // Zero means not set yet. A DWORD "WM/Track" of 4 is stored as 5, and a later DWORD does not
      // change it.
      if (info->*entry.number == 0) info->*entry.number = number + entry.add;
      return 0;
    }
    case RULE_PICTURE:
      // Passing value_end as the buffer length keeps the picture parser from reading past this
      // attribute.
      return parse_wmpicture(buffer, value_end, &p, info, n);
  }
  return 0;
}

// Each record is a name length, the name, a type, a value length and the value. A count larger
// than the records present ends in a failed read and -1; what earlier records stored stays in info
// and is still used by asf_get_metadata2.
int read_extended_content_description(const uint8_t *buffer, uint32_t start, uint32_t end,
                                      asf_media_info *info) {
  uint32_t p = start + 24;
  uint16_t count = 0;
  if (asf_read_u16(buffer, end, &p, &count) != 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t name_length = 0;
    uint16_t type = 0;
    uint16_t value_length = 0;
    char *name = nullptr;
    if (asf_read_u16(buffer, end, &p, &name_length) != 0) return -1;
    if (read_text(buffer, end, &p, name_length, &name) != 0) return -1;
    // The name is owned here from the read above, so this exit has to free it. The fits test also
    // guarantees that value_end below neither wraps nor passes end.
    if (asf_read_u16(buffer, end, &p, &type) != 0 || asf_read_u16(buffer, end, &p, &value_length) != 0 ||
        !fits(end, p, value_length)) {
      upnp_free_impl(name);
      return -1;
    }
    uint32_t value = p;
    uint32_t value_end = p + value_length;
    int rc = 0;
    switch (type) {
      case k_type_text:
      case k_type_bytes:
      case k_type_dword: {
        const attribute_entry *entry = find_attribute(name, type);
        if (entry) rc = apply_attribute(*entry, buffer, value, value_end, info);
        break;
      }
      case k_type_bool:
      case k_type_qword:
      case k_type_word:
        break;
      default:
        rc = -1;
        break;
    }
    // Freed before the result is looked at, so that success and failure both release it.
    upnp_free_impl(name);
    if (rc != 0) return -1;
    // The next record starts where the declared length says, however much of the value was
    // consumed.
    p = value_end;
  }
  return 0;
}

// The records are six bytes each, 16-bit flags and a 32-bit rate. asf_get_metadata2 falls back on
// these rates when a stream's own properties gave none.
int read_stream_bitrate_properties(const uint8_t *buffer, uint32_t start, uint32_t end,
                                   asf_media_info *info) {
  uint32_t p = start + 24;
  uint16_t count = 0;
  if (asf_read_u16(buffer, end, &p, &count) != 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t flags = 0;
    uint32_t rate = 0;
    if (asf_read_u16(buffer, end, &p, &flags) != 0 || asf_read_u32(buffer, end, &p, &rate) != 0) return -1;
    // The mask keeps the index within 0 to 127, so stream_bitrate needs an entry for each of
    // those. A stream listed twice keeps its last rate.
    info->stream_bitrate[flags & 0x7F] = rate;
  }
  return 0;
}

// Only the embedded picture is taken from the metadata library; its other
// records repeat per stream what the content descriptions already hold.
int read_metadata_library(const uint8_t *buffer, uint32_t start, uint32_t end, asf_media_info *info) {
  uint32_t p = start + 24;
  uint16_t count = 0;
  if (asf_read_u16(buffer, end, &p, &count) != 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t name_length = 0;
    uint16_t type = 0;
    uint32_t data_length = 0;
    char *name = nullptr;
    // The first two 16-bit fields, language index and stream number, are skipped. The data length
    // is 32 bits wide here, against 16 in the extended content description, which leaves room for
    // larger pictures.
    if (asf_read_u16(buffer, end, &p, nullptr) != 0 || asf_read_u16(buffer, end, &p, nullptr) != 0 ||
        asf_read_u16(buffer, end, &p, &name_length) != 0 || asf_read_u16(buffer, end, &p, &type) != 0 ||
        asf_read_u32(buffer, end, &p, &data_length) != 0)
      return -1;
    if (read_text(buffer, end, &p, name_length, &name) != 0) return -1;
    // The name can be null after an empty text, so it is tested before strcmp.
    bool picture = type == k_type_bytes && name && strcmp(name, "WM/Picture") == 0;
    upnp_free_impl(name);
    if (!fits(end, p, data_length)) return -1;
    // The picture parser moves its own cursor; p advances by the declared length alone.
    uint32_t data = p;
    if (picture && parse_wmpicture(buffer, end, &data, info, data_length) != 0) return -1;
    p += data_length;
  }
  return 0;
}

// Adapts the exported parser, which takes a position and an object size, to the signature the
// reader tables need.
int read_extended_stream_properties(const uint8_t *buffer, uint32_t start, uint32_t end,
                                    asf_media_info *info) {
  uint32_t p = start;
  return parse_extended_stream_properties(buffer, end, &p, end - start, info);
}

// Declared ahead because the top-level table names it, while its body needs the extension table
// and dispatch, which come later.
int read_header_extension(const uint8_t *buffer, uint32_t start, uint32_t end, asf_media_info *info);

struct object_entry {
  const asf_guid *guid;
  object_reader reader;
};

const object_entry k_header_objects[] = {
    {&ASF_FILE_PROPERTIES_OBJECT, read_file_properties},
    {&ASF_STREAM_PROPERTIES_OBJECT, read_stream_properties},
    {&ASF_HEADER_EXTENSION_OBJECT, read_header_extension},
    {&ASF_CONTENT_DESCRIPTION_OBJECT, read_content_description},
    {&ASF_EXTENDED_CONTENT_DESCRIPTION_OBJECT, read_extended_content_description},
    {&ASF_STREAM_BITRATE_PROPERTIES_OBJECT, read_stream_bitrate_properties},
};

// Searched only for objects inside a header extension. It does not list the header extension
// itself, so one nested in another is skipped and the recursion cannot go deeper than one level.
const object_entry k_extension_objects[] = {
    {&ASF_METADATA_LIBRARY_OBJECT, read_metadata_library},
    {&ASF_EXTENDED_STREAM_PROPERTIES_OBJECT, read_extended_stream_properties},
};

// Reads the object of [start, end) with the reader its GUID names in the
// table; unknown objects are skipped.
template <size_t N>
int dispatch(const object_entry (&table)[N], const uint8_t *buffer, uint32_t start, uint32_t end,
             asf_media_info *info) {
  // Compares 16 bytes at start, so callers must first have checked that the object's head lies in
  // the buffer. The reader's result is passed on, and a failure there ends the caller's walk.
  for (const object_entry &entry : table)
    if (same_guid(buffer + start, *entry.guid)) return entry.reader(buffer, start, end, info);
  return 0;
}

int read_header_extension(const uint8_t *buffer, uint32_t start, uint32_t end, asf_media_info *info) {
  // Behind the object head come a reserved GUID, a reserved 16-bit field and the 32-bit size of
  // the nested objects.
  uint32_t p = start + 24;
  asf_guid reserved;
  uint32_t data_size = 0;
  if (asf_read_guid(buffer, end, &p, &reserved) != 0 || asf_read_u16(buffer, end, &p, nullptr) != 0 ||
      asf_read_u32(buffer, end, &p, &data_size) != 0)
    return -1;
  // An unexpected reserved value skips the extension without failing, so the rest of the header is
  // still read.
  if (memcmp(&reserved, &ASF_RESERVED_1, sizeof reserved) != 0) return 0;
  if (!fits(end, p, data_size)) return -1;
  // Cannot wrap, since the size was just checked against end. The nested objects are measured
  // against data_end, not end, so none can reach past the declared data.
  uint32_t data_end = p + data_size;
  while (p < data_end) {
    uint32_t object = p;
    uint64_t size = 0;
    if (asf_read_guid(buffer, data_end, &p, nullptr) != 0 || asf_read_u64(buffer, data_end, &p, &size) != 0)
      return -1;
    // A nested object must be larger than its bare head; this also makes each round advance. Once
    // the size fits the buffer, the cast to 32 bits below loses nothing.
    if (size <= ASF_OBJECT_HEAD || !fits(data_end, object, size)) return -1;
    uint32_t object_end = object + static_cast<uint32_t>(size);
    if (dispatch(k_extension_objects, buffer, object, object_end, info) != 0) return -1;
    p = object_end;
  }
  return 0;
}

// Skips a UTF-16 text ended by a zero unit; false when no zero unit comes
// before end.
bool skip_terminated_text(const uint8_t *buffer, uint32_t end, uint32_t *position) {
  // Works on a copy, so *position is unchanged when no terminator is found. Steps go by whole
  // units: the bytes 41 00 00 42 hold two adjacent zeros but no zero unit.
  uint32_t p = *position;
  while (fits(end, p, 2)) {
    bool zero = buffer[p] == 0 && buffer[p + 1] == 0;
    p += 2;
    if (zero) {
      *position = p;
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- Readers ----

int asf_read_u8(const uint8_t *buffer, uint32_t length, uint32_t *position, uint8_t *out) noexcept {
  // The contract shared by the fixed-size readers: check the range, store if out is not null, then
  // advance. A failure changes neither the position nor *out, and a null out skips the field.
  if (!buffer || !position || !fits(length, *position, 1)) return -1;
  if (out) *out = buffer[*position];
  *position += 1;
  return 0;
}

int asf_read_u16(const uint8_t *buffer, uint32_t length, uint32_t *position, uint16_t *out) noexcept {
  if (!buffer || !position || !fits(length, *position, 2)) return -1;
  if (out) *out = get16(buffer + *position);
  *position += 2;
  return 0;
}

int asf_read_u32(const uint8_t *buffer, uint32_t length, uint32_t *position, uint32_t *out) noexcept {
  if (!buffer || !position || !fits(length, *position, 4)) return -1;
  if (out) *out = get32(buffer + *position);
  *position += 4;
  return 0;
}

int asf_read_u64(const uint8_t *buffer, uint32_t length, uint32_t *position, uint64_t *out) noexcept {
  if (!buffer || !position || !fits(length, *position, 8)) return -1;
  if (out) *out = get64(buffer + *position);
  *position += 8;
  return 0;
}

int asf_read_guid(const uint8_t *buffer, uint32_t length, uint32_t *position, asf_guid *out) noexcept {
  if (!buffer || !position || !fits(length, *position, sizeof(asf_guid))) return -1;
  // The bytes are copied in file order, which is the layout of the ASF_* constants, so both can be
  // compared with memcmp.
  if (out) memcpy(out->bytes, buffer + *position, sizeof out->bytes);
  *position += sizeof(asf_guid);
  return 0;
}

// Copies n bytes into a new block that the caller must free with upnp_free_impl. *out is null
// after a failure and the position has not moved; n = 0 gives a valid one-byte block, not null.
int asf_read_block(const uint8_t *buffer, uint32_t length, uint32_t *position, uint32_t n,
                   uint8_t **out) noexcept {
  if (out) *out = nullptr;
  if (!buffer || !position || !out || !fits(length, *position, n)) return -1;
  auto *block = static_cast<uint8_t *>(upnp_malloc_impl(n ? n : 1));
  if (!block) return -1;
  memcpy(block, buffer + *position, n);
  *out = block;
  *position += n;
  return 0;
}

int asf_read_utf16(const uint8_t *buffer, uint32_t length, uint32_t *position, uint32_t n,
                   uint8_t **out) noexcept {
  if (out) *out = nullptr;
  if (!buffer || !position || !out || !fits(length, *position, n)) return -1;
  // The two extra bytes are added in size_t, so the sum does not wrap in 32 bits where size_t is
  // wider.
  auto *text = static_cast<uint8_t *>(upnp_malloc_impl(static_cast<size_t>(n) + 2));
  if (!text) return -1;
  memcpy(text, buffer + *position, n);
  // Two zero bytes make one terminating UTF-16 unit. They exist only in the copy, so the position
  // advances by n and not by n + 2.
  text[n] = 0;
  text[n + 1] = 0;
  *out = text;
  *position += n;
  return 0;
}

// The code is not a byte count throughout: codes 0, 1, 2 and 3 stand for 0, 1, 2 and 4 bytes. Code
// 0 reads nothing, leaves the position alone and yields 0; shorter values are widened to 32 bits,
// and any other code fails.
int asf_read_sized(const uint8_t *buffer, uint32_t length, uint32_t *position, int size_code,
                   uint32_t *out) noexcept {
  switch (size_code) {
    case 0:
      if (out) *out = 0;
      return 0;
    case 1: {
      uint8_t value = 0;
      if (asf_read_u8(buffer, length, position, &value) != 0) return -1;
      if (out) *out = value;
      return 0;
    }
    case 2: {
      uint16_t value = 0;
      if (asf_read_u16(buffer, length, position, &value) != 0) return -1;
      if (out) *out = value;
      return 0;
    }
    case 3:
      return asf_read_u32(buffer, length, position, out);
    default:
      return -1;
  }
}

// ---- Header ----

uint8_t *asf_read_header_block(const char *path, uint32_t *length) noexcept {
  // The caller owns the returned block and frees it with upnp_free_impl. With valid arguments
  // *length is 0 whenever null is returned.
  if (!path || !length) return nullptr;
  *length = 0;
  upnp_buffered_file *reader = upnp_file_open_read_b(path, k_header_block_buffer);
  if (!reader) return nullptr;
  uint8_t head[ASF_HEADER_OBJECT_HEAD];
  uint8_t *block = nullptr;
  // The 64-bit object size stands at offset 16, right behind the GUID.
  if (read_header_head(reader, head)) block = read_header_block(reader, get64(head + 16), length);
  upnp_file_close_b(reader);
  return block;
}

void asf_media_info_clear(asf_media_info *info) noexcept {
  if (!info) return;
  // These are the texts the record owns. A new text field has to be listed here, or the memset
  // below would drop its pointer without freeing it.
  char *asf_media_info::*texts[] = {
      &asf_media_info::title,  &asf_media_info::author,       &asf_media_info::copyright,
      &asf_media_info::description, &asf_media_info::album, &asf_media_info::album_artist,
      &asf_media_info::genre,  &asf_media_info::composer,     &asf_media_info::year,
      &asf_media_info::sdb_rating,
  };
  for (char *asf_media_info::*text : texts)
    if (info->*text) upnp_free_impl(info->*text);
  // Zeroing the record leaves it ready for reuse, and a second clear finds nothing to free.
  memset(info, 0, sizeof *info);
}

// Returns -2 without a record, -1 on malformed data and 0 when the header and the data object's
// head were read. *position moves after the header's own fields and after each finished object, so
// on failure it shows how far the walk came, and info keeps what was read until then.
int asf_get_objects(const uint8_t *buffer, uint32_t length, uint32_t *position,
                    asf_media_info *info) noexcept {
  if (!info) return -2;
  if (!buffer || !position) return -1;
  uint32_t p = *position;
  uint32_t count = 0;
  if (asf_read_guid(buffer, length, &p, nullptr) != 0 || asf_read_u64(buffer, length, &p, nullptr) != 0 ||
      asf_read_u32(buffer, length, &p, &count) != 0 || asf_read_u8(buffer, length, &p, nullptr) != 0 ||
      asf_read_u8(buffer, length, &p, nullptr) != 0)
    return -1;
  *position = p;
  // Every object takes at least its head, so the walk ends with the buffer
  // whatever count the file claims.
  for (uint32_t i = 0; i < count; ++i) {
    // The start is remembered because readers address fields relative to the object's GUID, while
    // p moves on through the head.
    uint32_t start = p;
    uint64_t size = 0;
    if (asf_read_guid(buffer, length, &p, nullptr) != 0 || asf_read_u64(buffer, length, &p, &size) != 0)
      return -1;
    // A bare head is accepted here. The lower bound makes each round advance, and the fits test
    // makes the 32-bit cast below lossless.
    if (size < ASF_OBJECT_HEAD || !fits(length, start, size)) return -1;
    uint32_t end = start + static_cast<uint32_t>(size);
    if (dispatch(k_header_objects, buffer, start, end, info) != 0) return -1;
    p = end;
    *position = p;
  }
  // The data object's head: GUID, size, file id, total data packets, reserved.
  if (asf_read_guid(buffer, length, &p, nullptr) != 0 || asf_read_u64(buffer, length, &p, nullptr) != 0 ||
      asf_read_guid(buffer, length, &p, nullptr) != 0 || asf_read_u64(buffer, length, &p, nullptr) != 0 ||
      asf_read_u16(buffer, length, &p, nullptr) != 0)
    return -1;
  *position = p;
  // Success shows that the data object's head, 16 + 8 + 16 + 8 + 2 = 50 bytes, was present as
  // well.
  return 0;
}

// Records where the picture lies in the file without copying it. The value holds a type byte, a
// 32-bit data length, two zero-terminated UTF-16 texts and the image. For "image/jpeg" and an
// empty second text the head is 1 + 4 + 22 + 2 = 29 bytes, so a value of 1000 bytes at 5000 gives
// art_offset 5029 and art_length 971.
int parse_wmpicture(const uint8_t *buffer, uint32_t length, uint32_t *position, asf_media_info *info,
                    uint32_t value_length) noexcept {
  if (!buffer || !position || !info || !fits(length, *position, value_length)) return -1;
  uint32_t start = *position;
  uint32_t value_end = start + value_length;
  // The buffer starts at the beginning of the file, so buffer offsets are
  // file offsets.
  info->art_offset = start;
  info->art_length = value_length;
  uint32_t p = start;
  uint32_t data_length = 0;
  // The short-circuit chain reads the fields in file order and stops at the first one that passes
  // the value's end.
  bool head_read = asf_read_u8(buffer, value_end, &p, nullptr) == 0 &&
                   asf_read_u32(buffer, value_end, &p, &data_length) == 0 &&
                   skip_terminated_text(buffer, value_end, &p) && skip_terminated_text(buffer, value_end, &p);
  uint32_t head = p - start;
  // Head and image must fill the value exactly. The sum is made in 64 bits so that a huge
  // data_length cannot wrap round to a match.
  if (!head_read || static_cast<uint64_t>(head) + data_length != value_length) {
    upnp_print_message_to_console(LOG_LEVEL_PROBLEM, LOG_SCAN, "bad thumbnail section at (%d + %d)\n", static_cast<int>(data_length),
                                  static_cast<int>(head));
    // A malformed picture clears both fields but still returns 0, so the caller goes on with the
    // remaining tags.
    info->art_offset = 0;
    info->art_length = 0;
  } else {
    info->art_offset += head;
    info->art_length -= head;
  }
  *position = value_end;
  return 0;
}

// Fixed fields are read by offset from the GUID: bit rate at 40, stream number at 72, time per
// frame at 76, then the two counts. The variable parts after them are walked only to find where a
// nested stream properties object may begin.
int parse_extended_stream_properties(const uint8_t *buffer, uint32_t length, uint32_t *position,
                                     uint64_t object_size, asf_media_info *info) noexcept {
  if (!buffer || !position || !info) return -1;
  uint32_t start = *position;
  if (object_size < ASF_OBJECT_HEAD || !fits(length, start, object_size)) return -1;
  uint32_t end = start + static_cast<uint32_t>(object_size);
  uint32_t p = start + 40;
  uint32_t data_bitrate = 0;
  uint16_t stream = 0;
  uint64_t time_per_frame = 0;
  uint16_t names = 0;
  uint16_t extensions = 0;
  if (asf_read_u32(buffer, end, &p, &data_bitrate) != 0) return -1;
  p = start + 72;
  if (asf_read_u16(buffer, end, &p, &stream) != 0) return -1;
  p = start + 76;
  if (asf_read_u64(buffer, end, &p, &time_per_frame) != 0 || asf_read_u16(buffer, end, &p, &names) != 0 ||
      asf_read_u16(buffer, end, &p, &extensions) != 0)
    return -1;
  // Stream 1 is taken as audio, in line with the value read_stream_properties puts in
  // audio_stream; other numbers are taken as video. The rate is in bits, so 128000 is stored as
  // 16000 bytes per second.
  if (stream == 1) {
    info->avg_bytes_per_second = data_bitrate / 8;
  } else {
    info->video_bitrate = data_bitrate;
    // The time per frame is in units of 100 ns: 400,000 gives 25 frames per second, and 333,667
    // gives 29.97, rounded to 30. Zero would divide by zero and leaves the frame rate unset.
    if (time_per_frame != 0)
      info->frame_rate = static_cast<int32_t>(10000000.0 / static_cast<double>(time_per_frame) + 0.5);
  }
  // Each stream name is a language index, a length in bytes and the text.
  for (uint32_t i = 0; i < names; ++i) {
    uint16_t name_length = 0;
    if (asf_read_u16(buffer, end, &p, nullptr) != 0 || asf_read_u16(buffer, end, &p, &name_length) != 0 ||
        !fits(end, p, name_length))
      return -1;
    p += name_length;
  }
  // Each payload extension entry is a GUID, a 16-bit data size, the length of its extra
  // information and that information.
  for (uint32_t i = 0; i < extensions; ++i) {
    uint32_t info_length = 0;
    if (asf_read_guid(buffer, end, &p, nullptr) != 0 || asf_read_u16(buffer, end, &p, nullptr) != 0 ||
        asf_read_u32(buffer, end, &p, &info_length) != 0 || !fits(end, p, info_length))
      return -1;
    p += info_length;
  }
  // A stream properties object may follow inside this one.
  if (fits(end, p, ASF_OBJECT_HEAD) && same_guid(buffer + p, ASF_STREAM_PROPERTIES_OBJECT)) {
    // The fits test above covers the whole object head, so this unchecked read stays inside the
    // object.
    uint64_t size = get64(buffer + p + 16);
    if (size < ASF_OBJECT_HEAD || !fits(end, p, size)) return -1;
    // The nested object is read with its own end as the bound, so it cannot take bytes from what
    // follows it.
    if (read_stream_properties(buffer, p, p + static_cast<uint32_t>(size), info) != 0) return -1;
  }
  *position = end;
  return 0;
}

// Finds the first object with this GUID directly under the header; objects inside the header
// extension are not searched. Only the object's head is known to lie in the buffer, so callers
// must check the range of later fields themselves.
int asf_find_header_object(const uint8_t *buffer, uint32_t length, const asf_guid *guid,
                           uint32_t *position) noexcept {
  if (!buffer || !guid || !position) return -1;
  // Starts behind the header object's own 30 bytes. The offset is 64 bits wide so that adding a
  // 32-bit size cannot wrap it back into the buffer.
  uint64_t p = ASF_HEADER_OBJECT_HEAD;
  while (p + ASF_OBJECT_HEAD <= length) {
    const uint8_t *object = buffer + p;
    if (same_guid(object, *guid)) {
      *position = static_cast<uint32_t>(p);
      return 0;
    }
    uint32_t size = get32(object + 16);
    // A zero size would keep the walk on the same object for ever.
    if (size == 0) break;
    p += size;
  }
  return -1;
}

// ---- Files ----

namespace {

// Hands a text of the record out (the field is cleared), or leaves it to be
// freed with the record.
void hand_out(char **out, char *&field) {
  // Clearing the field is what transfers ownership: asf_media_info_clear then no longer sees the
  // text and does not free it under the caller.
  if (!out) return;
  *out = field;
  field = nullptr;
}

template <typename T>
void clear_out(T *out) {
  if (out) *out = T();
}

// A rating of 0..5 stars from the shared user rating (0..99) or, without
// one, from a percentage text.
uint32_t stars(const asf_media_info &info) {
  // Each step gives the highest rating that still earns its stars: 1 gives one star, 2 to 25 two,
  // 26 to 50 three, 51 to 75 four, and anything above falls through to five.
  struct step {
    uint32_t up_to;
    uint32_t stars;
  };
  static const step k_steps[] = {{1, 1}, {25, 2}, {50, 3}, {75, 4}};
  // A shared rating of 0 cannot be told from a missing one, so the percentage text gets its turn.
  if (info.shared_rating != 0) {
    for (const step &s : k_steps)
      if (info.shared_rating <= s.up_to) return s.stars;
    return 5;
  }
  if (info.sdb_rating) {
    int64_t percent = upnp_ascii_to_long_long(info.sdb_rating);
    // Negative values are raised to 0 before the cast, which would otherwise make them huge. The
    // division drops the remainder: 80 gives 4 stars and 19 gives none.
    if (percent < 0) percent = 0;
    return static_cast<uint32_t>(percent / 20);
  }
  return 0;
}

// Stream 0 means that no such stream was found. The upper bound protects the index into
// stream_bitrate.
bool valid_stream(int32_t stream) { return stream >= 1 && stream < static_cast<int32_t>(ASF_MAX_STREAMS); }

}  // namespace

// Each output may be null when it is not wanted. No status is returned: outputs that could not be
// read stay zero or null, and the texts handed out belong to the caller.
void asf_get_metadata2(const char *path, char **title, char **artist, char **album, char **album_artist,
                       char **genre, char **composer, char **date, char **duration, uint32_t *track_number,
                       int64_t *size, uint32_t *art_offset, uint32_t *art_length, int32_t *modification_time,
                       uint32_t *channels, uint32_t *sampling_rate, uint32_t *audio_kbps, uint32_t *width,
                       uint32_t *height, uint32_t *video_kbps, uint32_t *rating, char **description,
                       int32_t *frame_rate) noexcept {
  // The outputs are cleared before anything can fail, so the early returns below leave defined
  // values.
  clear_out(title);
  clear_out(artist);
  clear_out(album);
  clear_out(album_artist);
  clear_out(genre);
  clear_out(composer);
  clear_out(date);
  clear_out(duration);
  clear_out(track_number);
  clear_out(size);
  clear_out(art_offset);
  clear_out(art_length);
  clear_out(modification_time);
  clear_out(channels);
  clear_out(sampling_rate);
  clear_out(audio_kbps);
  clear_out(width);
  clear_out(height);
  clear_out(video_kbps);
  clear_out(rating);
  clear_out(description);
  clear_out(frame_rate);

  asf_media_info info;
  memset(&info, 0, sizeof info);
  upnp_file_info stat_info;
  // Size and modification time come from the file system, so they are delivered even when the file
  // turns out not to be ASF.
  if (upnp_file_stat(path, &stat_info) == 0) {
    if (size) *size = stat_info.size;
    if (modification_time) *modification_time = stat_info.modification_time;
  }
  upnp_buffered_file *reader = upnp_file_open_read_b(path, k_metadata_buffer);
  if (!reader) return;

  uint8_t head[ASF_HEADER_OBJECT_HEAD];
  uint32_t length = 0;
  uint8_t *block = nullptr;
  // Besides the GUID, the two reserved bytes that end the 30-byte head must be 1 and 2; otherwise
  // nothing is parsed.
  if (read_header_head(reader, head) && same_guid(head, ASF_HEADER_OBJECT) && head[28] == 1 && head[29] == 2)
    block = read_header_block(reader, get64(head + 16), &length);
  upnp_file_close_b(reader);
  if (!block) return;
  uint32_t position = 0;
  int rc = asf_get_objects(block, length, &position, &info);
  // The record holds copies of the texts and only offsets for the picture, so the block is no
  // longer needed.
  upnp_free_impl(block);
  if (rc < 0)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "asf_get_mandatory_objects returns %d, some metadata might be not set\n",
             rc);

  // The album artist stands in for a missing artist. It is duplicated because both outputs are
  // freed separately, and this must come before hand_out clears album_artist.
  if (artist && !info.author && info.album_artist) info.author = upnp_strdup_impl(info.album_artist);
  hand_out(title, info.title);
  hand_out(artist, info.author);
  hand_out(album, info.album);
  hand_out(album_artist, info.album_artist);
  hand_out(genre, info.genre);
  hand_out(composer, info.composer);
  hand_out(date, info.year);
  hand_out(description, info.description);
  if (track_number) *track_number = info.track_number;
  if (art_offset) *art_offset = info.art_offset;
  if (art_length) *art_length = info.art_length;
  if (channels) *channels = info.channels;
  if (sampling_rate) *sampling_rate = info.sampling_rate;
  if (width) *width = info.width;
  if (height) *height = info.height;
  if (frame_rate) *frame_rate = info.frame_rate;
  // The duration is in units of 100 ns and is divided down to milliseconds. A zero or negative
  // value, as from a preroll larger than the play time, gives no duration text.
  if (duration && info.play_duration > 0)
    *duration = upnp_duration_to_string(static_cast<uint64_t>(info.play_duration / 10000));
  // Dividing bytes per second by 125 is the same as times 8 and then by 1000: 16000 gives 128
  // kbit/s. If that comes to 0, the rate from the stream bitrate object is used.
  if (audio_kbps && valid_stream(info.audio_stream)) {
    // The mask keeps bytes * 8 within 32 bits.
    *audio_kbps = (info.avg_bytes_per_second & 0x1FFFFFFF) / 125;
    if (*audio_kbps == 0) *audio_kbps = info.stream_bitrate[info.audio_stream] / 1000;
  }
  // The rate from the extended stream properties comes first and the stream bitrate object second,
  // both in bits per second.
  if (video_kbps && valid_stream(info.video_stream)) {
    *video_kbps = info.video_bitrate / 1000;
    if (*video_kbps == 0) *video_kbps = info.stream_bitrate[info.video_stream] / 1000;
  }
  if (rating) *rating = stars(info);
  asf_media_info_clear(&info);
}

// The same call without the frame rate, which is passed as null and therefore skipped.
void asf_get_metadata(const char *path, char **title, char **artist, char **album, char **album_artist,
                      char **genre, char **composer, char **date, char **duration, uint32_t *track_number,
                      int64_t *size, uint32_t *art_offset, uint32_t *art_length, int32_t *modification_time,
                      uint32_t *channels, uint32_t *sampling_rate, uint32_t *audio_kbps, uint32_t *width,
                      uint32_t *height, uint32_t *video_kbps, uint32_t *rating, char **description) noexcept {
  asf_get_metadata2(path, title, artist, album, album_artist, genre, composer, date, duration, track_number, size,
                    art_offset, art_length, modification_time, channels, sampling_rate, audio_kbps, width, height,
                    video_kbps, rating, description, nullptr);
}

// Returns 1 when the first stream properties object in the header has the encryption bit set. A
// file that cannot be read, or that has no such object, gives 0 just like an unprotected one.
int asf_is_protected(const char *path) noexcept {
  uint32_t length = 0;
  uint8_t *block = asf_read_header_block(path, &length);
  if (!block) return 0;
  int result = 0;
  uint32_t p = 0;
  if (asf_find_header_object(block, length, &ASF_STREAM_PROPERTIES_OBJECT, &p) == 0) {
    // The flags stand 72 bytes into the object, beyond the head that the search vouches for, so
    // they are fetched with the checked reader.
    p += 72;
    uint16_t flags = 0;
    if (asf_read_u16(block, length, &p, &flags) == 0 && (flags & k_stream_flag_encrypted)) result = 1;
  }
  upnp_free_impl(block);
  return result;
}

// ---- Time seek ----

int asf_get_seek_info(const char *path, upnp_timeseek_info **out) noexcept {
  // Returns 1 with a record in *out that the caller releases with upnp_timeseek_free, or 0 with
  // *out null.
  if (!out) return 0;
  *out = nullptr;
  upnp_file_info stat_info;
  if (upnp_file_stat(path, &stat_info) != 0) return 0;
  // Zeroed memory matters: without an index, points stays null and point_count 0, and the loop at
  // the end does nothing.
  auto *info = static_cast<upnp_timeseek_info *>(upnp_calloc_impl(1, sizeof(upnp_timeseek_info)));
  if (!info) return 0;
  uint32_t length = 0;
  uint8_t *block = asf_read_header_block(path, &length);
  if (!block) {
    upnp_timeseek_free(info);
    return 0;
  }
  // The block is the header plus the data object's head: its length is
  // where the first packet starts.
  info->headerlength = length;
  uint32_t p = 0;
  bool usable = false;
  uint64_t preroll = 0;
  // The search checks only the object's head; 104 bytes cover the fields read below, the last of
  // them at 96.
  if (asf_find_header_object(block, length, &ASF_FILE_PROPERTIES_OBJECT, &p) == 0 && fits(length, p, 104)) {
    const uint8_t *object = block + p;
    uint32_t flags = get32(object + 88);
    uint32_t packets = get32(object + 56);
    // Requiring at least one packet also keeps the division below from dividing by zero.
    if ((flags & k_file_flags_mask) == k_file_flags_seekable && packets != 0) {
      uint64_t play = get64(object + 64);
      preroll = get64(object + 80);
      info->packetlength = get32(object + 96);
      info->packetcount = packets;
      // The play time is brought from 100 ns to milliseconds, the unit of the preroll, before the
      // subtraction. With 630,000,000, a preroll of 3000 and 6000 packets this is (63000 - 3000) /
      // 6000 = 10 ms per packet.
      info->packetduration = static_cast<uint32_t>((play / 10000 - preroll) / packets);
      usable = true;
    }
  }
  upnp_free_impl(block);
  if (!usable) {
    upnp_timeseek_free(info);
    return 0;
  }
  // The factor is widened before the multiplication, since packet length times count can exceed 32
  // bits. The result is the offset just behind the last packet, where index objects may follow.
  uint64_t data_end = info->headerlength + static_cast<uint64_t>(info->packetlength) * info->packetcount;
  if (data_end < static_cast<uint64_t>(stat_info.size))
    info->isvbr = asf_get_index(path, static_cast<int64_t>(data_end), info);
  // Index times count from the start of the presentation, which begins the
  // preroll before the first sample; requests name times of the media, so
  // the preroll is taken off (the entries inside it all start at 0).
  for (int32_t i = 0; i < info->point_count; ++i) {
    // With a preroll of 3000, an index time of 4000 becomes 1000, while 2000 and 3000 both become
    // 0. The comparison prevents the unsigned subtraction from wrapping.
    uint32_t &time = info->points[i].timeoffset;
    time = time > preroll ? static_cast<uint32_t>(time - preroll) : 0;
  }
  *out = info;
  return 1;
}

// Walks the objects from offset, which must be the start of one, to the first index of either
// kind. Returns 1 only when a point table was stored in info, which must already hold the packet
// length and count that the parsers use.
int asf_get_index(const char *path, int64_t offset, upnp_timeseek_info *info) noexcept {
  if (!info || offset < 0) return 0;
  upnp_buffered_file *reader = upnp_file_open_read_b(path, k_index_buffer);
  if (!reader) return 0;
  const uint64_t file_size = static_cast<uint64_t>(reader->file->size);
  uint64_t at = static_cast<uint64_t>(offset);
  int result = 0;
  // Every step skips a whole object of at least its head, so the walk ends
  // with the file.
  while (at + ASF_OBJECT_HEAD <= file_size) {
    if (upnp_file_seek_b(reader, static_cast<int64_t>(at), UPNP_SEEK_SET) != static_cast<int64_t>(at)) break;
    uint8_t head[ASF_OBJECT_HEAD];
    if (upnp_file_read_b(reader, head, sizeof head) != static_cast<int32_t>(sizeof head)) break;
    uint64_t size = get64(head + 16);
    // The loop condition keeps at below file_size, so the subtraction cannot wrap. The lower bound
    // guarantees progress, the upper one that the object ends inside the file.
    if (size < ASF_OBJECT_HEAD || size > file_size - at) break;
    bool simple = same_guid(head, ASF_SIMPLE_INDEX_OBJECT);
    if (simple || same_guid(head, ASF_INDEX_OBJECT)) {
      // The body length is checked against the file above, before it is
      // allocated.
      uint64_t body_length = size - ASF_OBJECT_HEAD;
      if (body_length > static_cast<uint64_t>(INT32_MAX)) break;
      uint8_t *body = read_file_block(reader, static_cast<uint32_t>(body_length));
      if (body) {
        // The body starts behind the object head, but the parsers are given the full object size
        // and subtract the head themselves.
        result = simple ? asf_parse_simple_index(body, size, info) : asf_parse_index(body, size, info);
        upnp_free_impl(body);
      }
      // The first index found ends the search, even when it could not be used.
      break;
    }
    at += size;
  }
  upnp_file_close_b(reader);
  return result;
}

namespace {

// Stores a finished point table in info.
int store_points(upnp_timeseek_info *info, upnp_timeseek_point *points, uint32_t count) {
  // Takes ownership of points and frees an older table first. The count must fit a signed 32-bit
  // integer, which both parsers check beforehand.
  if (info->points) upnp_free_impl(info->points);
  info->points = points;
  info->point_count = static_cast<int32_t>(count);
  return 1;
}

}  // namespace

int asf_parse_simple_index(const uint8_t *body, uint64_t object_size, upnp_timeseek_info *info) noexcept {
  // Body: file id (16), entry time interval (64, 100 ns), maximum packet
  // count (32), entry count (32), then entries of packet number (32) and
  // packet count (16).
  constexpr uint64_t k_fixed = ASF_OBJECT_HEAD + 32;
  if (!body || !info || object_size < k_fixed) return 0;
  // The interval is converted from 100 ns to milliseconds: 10,000,000 becomes 1000.
  uint64_t interval_ms = get64(body + 16) / 10000;
  uint32_t count = get32(body + 28);
  // The product is made in 64 bits so that a large count cannot wrap past the test. With 100
  // entries the object needs at least 100 * 6 + 56 = 656 bytes.
  if (count == 0 || object_size < static_cast<uint64_t>(count) * 6 + k_fixed) return 0;
  if (count > static_cast<uint32_t>(INT32_MAX)) return 0;
  auto *points = static_cast<upnp_timeseek_point *>(upnp_calloc_impl(count, sizeof(upnp_timeseek_point)));
  if (!points) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Entries are six bytes apart; the last two bytes of each, its packet count, are not used.
    uint32_t packet = get32(body + 32 + 6 * static_cast<size_t>(i));
    // One entry beyond the packet count rejects the whole table. It has not been stored in info
    // yet, so it is freed here.
    if (packet > info->packetcount) {
      upnp_free_impl(points);
      return 0;
    }
    // Entries are evenly spaced in time, so the index gives the time: with an interval of 1000,
    // entry 5 stands for 5000 ms.
    points[i].timeoffset = static_cast<uint32_t>(i * interval_ms);
    points[i].packet = packet;
  }
  return store_points(info, points, count);
}

int asf_parse_index(const uint8_t *body, uint64_t object_size, upnp_timeseek_info *info) noexcept {
  // Body: entry time interval (32, ms), specifier count (16), block count
  // (32), one specifier (4), then the block: entry count (32), block
  // position (64) and 32-bit offsets.
  constexpr uint64_t k_fixed = 26;
  if (!body || !info || object_size < ASF_OBJECT_HEAD + k_fixed) return 0;
  uint64_t body_length = object_size - ASF_OBJECT_HEAD;
  uint32_t interval = get32(body);
  // Just one specifier and one block are accepted; the fixed offsets 14, 18 and 26 used below hold
  // only for that layout.
  if (get16(body + 4) != 1 || get32(body + 6) != 1) return 0;
  uint32_t count = get32(body + 14);
  uint64_t block_position = get64(body + 18);
  // Packets are counted from byte offsets; without a packet length there is
  // nothing to divide by.
  if (info->packetlength == 0 || count == 0) return 0;
  // The size test above leaves body_length at 26 or more, so the subtraction cannot wrap.
  if (static_cast<uint64_t>(count) * 4 > body_length - k_fixed) return 0;
  if (count > static_cast<uint32_t>(INT32_MAX)) return 0;
  auto *points = static_cast<upnp_timeseek_point *>(upnp_calloc_impl(count, sizeof(upnp_timeseek_point)));
  if (!points) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Turns a byte offset into a packet number: a block position of 0 and an offset of 16000 with
    // packets of 3200 bytes give packet 5. The sum is 64 bits wide because block_position is.
    uint64_t packet = (block_position + get32(body + k_fixed + 4 * static_cast<size_t>(i))) / info->packetlength;
    if (packet > info->packetcount) {
      upnp_free_impl(points);
      return 0;
    }
    // The interval of this index is already in milliseconds, so unlike in the simple index nothing
    // is divided.
    points[i].timeoffset = i * interval;
    points[i].packet = packet;
  }
  return store_points(info, points, count);
}

// ---- Named entries ----

asf_named_entry *asf_named_entry_find(asf_named_entry *list, const char *name) noexcept {
  // Walks from the head, where asf_named_entry_prepend puts new entries, so of several with the
  // same name the newest is found.
  if (!name) return nullptr;
  for (asf_named_entry *entry = list; entry; entry = entry->next)
    if (entry->name && strcmp(entry->name, name) == 0) return entry;
  return nullptr;
}

// Returns the new head, or null without memory. In that case the old list is untouched and still
// the caller's, so the result must be tested before it replaces the only pointer to the list.
asf_named_entry *asf_named_entry_prepend(asf_named_entry *list, const char *name, int32_t value1, int32_t value2,
                                         void *data, int32_t flag) noexcept {
  auto *entry = static_cast<asf_named_entry *>(upnp_calloc_impl(1, sizeof(asf_named_entry)));
  if (!entry) return nullptr;
  // The name is copied, and a null name is stored as an empty one. The data pointer is kept as
  // given.
  entry->name = upnp_strdup_impl(name ? name : "");
  if (!entry->name) {
    upnp_free_impl(entry);
    return nullptr;
  }
  entry->value1 = value1;
  entry->value2 = value2;
  entry->data = data;
  entry->flag = flag;
  entry->next = list;
  return entry;
}

// Frees the entries and their names but not what data points to, which stays the caller's concern.
// A null list is fine.
void asf_named_entry_release(asf_named_entry *list) noexcept {
  while (list) {
    // The link must be saved before the entry that holds it is freed.
    asf_named_entry *next = list->next;
    upnp_free_impl(list->name);
    upnp_free_impl(list);
    list = next;
  }
}
