/*
 * Turns a JPEG file into a catalogue object carrying its size, date, rating, texts and embedded
 * thumbnail. db_add_jpg has jpg_create_object build it from the values of exif_get_metadata, which
 * runs scan_jpeg_marker over the file. APP1 segments go to do_app1, which keeps an XMP packet as
 * text or has do_IFD read the EXIF directories. Two exif_info records carry the results: main for
 * the picture, thumb for the thumbnail, whose own markers the same walk reads. The XMP text is
 * parsed after the walk, when the EXIF values it is merged with are known.
 */
#include "scan_jpeg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "db_object.h"
#include "scan_picture.h"
#include "scan_picture_int.h"
#include "upnp_charset.h"
#include "upnp_date.h"
#include "upnp_fileio_buffered.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_util.h"
#include "upnp_xml.h"

namespace {

// Listed byte by byte so that sizeof gives exactly the 6 bytes to compare, without the extra NUL
// of a string literal. The TIFF data starts right behind them.
constexpr char kExifSignature[6] = {'E', 'x', 'i', 'f', 0, 0};
// The XMP namespace identifier with its terminating NUL.
constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";
constexpr uint32_t kXmpSignatureSize = sizeof kXmpSignature;  // 29
// One directory entry: tag (2 bytes), type (2), count (4), then the value itself or its offset
// (4). This is where the +2, +4 and +8 in the readers come from.
constexpr uint32_t kEntrySize = 12;

enum exif_tag : uint32_t {
  TAG_IMAGE_WIDTH = 256,
  TAG_IMAGE_LENGTH = 257,
  TAG_ORIENTATION = 274,
  TAG_DATETIME = 306,
  TAG_THUMB_OFFSET = 513,
  TAG_THUMB_LENGTH = 514,
  TAG_RATING = 18246,
  TAG_RATING_PERCENT = 18249,
  TAG_EXIF_IFD = 34665,
  TAG_DATETIME_ORIGINAL = 36867,
  TAG_XP_TITLE = 40091,
  TAG_XP_KEYWORDS = 40094,
  TAG_PIXEL_X = 40962,
  TAG_PIXEL_Y = 40963,
};

// Codes of an entry's type field. They decide which reader accepts the entry and whether the last
// 4 bytes hold the value or an offset to it.
enum exif_type : uint32_t {
  TYPE_BYTE = 1,
  TYPE_ASCII = 2,
  TYPE_SHORT = 3,
  TYPE_LONG = 4,
  TYPE_RATIONAL = 5,
  TYPE_UNDEFINED = 7,
  TYPE_SLONG = 9,
  TYPE_SRATIONAL = 10,
};

// Takes the pointer by reference and sets it to null, so a field can be cleared twice or filled
// again.
void free_text(char *&text) {
  if (text) upnp_free_impl(text);
  text = nullptr;
}

// Answers 0 to 255, or -1 at the end of the file or on a read error. The byte is unsigned, so 0xFF
// stays distinct from -1.
int read_byte(upnp_buffered_file *file) {
  uint8_t byte;
  return upnp_file_read_b(file, &byte, 1) == 1 ? byte : -1;
}

// Skips n bytes; false when that would pass the end of the file.
bool skip_bytes(upnp_buffered_file *file, int64_t n) {
  // The target is checked against the file size before the seek, so a segment length reaching past
  // the end counts as a failure. Landing exactly on the end is allowed.
  int64_t target = upnp_file_tell_b(file) + n;
  if (target > file->file->size) return false;
  return upnp_file_seek_b(file, target, UPNP_SEEK_SET) == target;
}

// The offset field of an entry, checked to hold count bytes inside the data.
bool value_offset(const uint8_t *tiff, uint32_t length, uint32_t entry, int32_t big_endian, uint32_t count,
                  uint32_t *offset) {
  uint32_t o = get_int32(tiff + entry + 8, big_endian);
  // Subtracting instead of adding o and count keeps huge values from wrapping around. With 100
  // bytes of data, offset 90 and count 20 fail because only 10 bytes remain.
  if (o > length || count > length - o) return false;
  *offset = o;
  return true;
}

// Windows XP title and keywords: UTF-16 little-endian whatever the file's
// byte order, in the value field when exactly 4 bytes long.
char *exif_get_xp_text(const uint8_t *tiff, uint32_t length, uint32_t entry, int32_t big_endian) {
  // big_endian applies to the entry's own fields, not to the text. The caller must already have
  // checked that the 12 bytes of the entry lie inside the data, as do_IFD does.
  uint32_t type = get_int16(tiff + entry + 2, big_endian);
  uint32_t count = get_int32(tiff + entry + 4, big_endian);
  if ((type != TYPE_BYTE && type != TYPE_UNDEFINED) || count < 4) return nullptr;
  const uint8_t *bytes = tiff + entry + 8;
  if (count > 4) {
    uint32_t offset;
    if (!value_offset(tiff, length, entry, big_endian, count, &offset)) return nullptr;
    bytes = tiff + offset;
  }
  return upnp_string_utf16_bytes_to_utf8(bytes, count, 0);
}

// Takes over text: it is stored when the field is still empty and freed otherwise, so the first
// value found wins. A null text changes nothing, and a later entry can still fill the field.
void keep_first(char *&field, char *text) {
  if (!field) {
    field = text;
  } else if (text) {
    upnp_free_impl(text);
  }
}

bool only_blanks_or_empty(const char *text) {
  for (; *text; ++text)
    if (*text != ' ') return false;
  return true;
}

// EXIF dates "YYYY:MM:DD HH:MM:SS" count only with a plausible year.
bool usable_date(const char *text) { return text && atoi(text) > 1930; }

// Copies at most 19 characters and replaces the separators in place: "2019:05:01 10:20:30" becomes
// "2019-05-01T10:20:30". The length tests keep a shorter text from being written beyond its end.
// The caller owns the result.
char *iso_date_from_exif(const char *text) {
  char *date = upnp_strndup_impl(text, 19);
  if (!date) return nullptr;
  size_t n = strlen(date);
  if (n > 4) date[4] = '-';
  if (n > 7) date[7] = '-';
  if (n > 10) date[10] = 'T';
  return date;
}

// The limits are exclusive: 90 gives 4 and 91 gives 5. Values up to 10 give 0, which leaves the
// rating open for read_xmp.
int32_t rating_from_percent(int32_t percent) {
  if (percent > 90) return 5;
  if (percent > 70) return 4;
  if (percent > 50) return 3;
  if (percent > 30) return 2;
  if (percent > 10) return 1;
  return 0;
}

// The XMP packet's title, rating and keywords. Adobe's namespace was
// prefixed "xap" before 2004 and "xmp" since; both prefixes are read.
void read_xmp(const char *packet, char **title, char **description, char **keywords, int32_t *rating) {
  upnp_xml_node *tree = upnp_xml_parse(packet);
  if (!tree) return;
  // A title in the packet replaces the one passed in, but fills the description only when that is
  // still null. The text is either in dc:title itself or in the first rdf:li below it.
  const upnp_xml_node *title_node = upnp_xml_find_tag(tree, "dc:title");
  if (title_node) {
    const char *value = title_node->value;
    if (!value && title_node->child) {
      const upnp_xml_node *li = upnp_xml_find_tag(title_node->child, "rdf:li");
      if (li) value = li->value;
    }
    if (value && *value) {
      free_text(*title);
      *title = upnp_strdup_impl(value);
      if (!*description) *description = upnp_strdup_impl(value);
    }
  }
  // An EXIF rating takes precedence, so the packet is asked only while the rating is 0. The -1 for
  // an absent attribute fails the range check and leaves it at 0.
  if (*rating == 0) {
    const upnp_xml_node *description_node = upnp_xml_find_tag(tree, "rdf:Description");
    if (description_node) {
      const char *value = upnp_xml_find_attribute_value(description_node, "xap:Rating");
      if (!value) value = upnp_xml_find_attribute_value(description_node, "xmp:Rating");
      int32_t r = value ? atoi(value) : -1;
      if (r >= 0 && r <= 5) *rating = r;
    }
  }
  const upnp_xml_node *subject = upnp_xml_find_tag(tree, "dc:subject");
  if (subject && subject->child) {
    // Joins the list items with commas, so "sea" and "sun" give "sea,sun"; items without a value
    // add no comma. The joined string starts as null and each concatenation's result replaces it.
    upnp_string *joined = nullptr;
    // The number of list items is bounded by the packet's size.
    for (const upnp_xml_node *li = upnp_xml_find_tag(subject->child, "rdf:li"); li;
         li = upnp_xml_find_next_tag(li, "rdf:li")) {
      if (!li->value) continue;
      if (joined && joined->length) joined = upnp_string_concat(joined, ",");
      joined = upnp_string_concat(joined, li->value);
    }
    if (joined && joined->data && *joined->data) {
      free_text(*keywords);
      *keywords = upnp_strdup_impl(joined->data);
    }
    upnp_string_free(joined);
  }
  upnp_xml_release(tree);
}

// Runs the walk over the thumbnail to learn its size, then leaves the reader
// behind it, where the outer walk goes on.
int32_t scan_thumbnail(upnp_buffered_file *file, exif_info *thumb) {
  thumb->thumb_scanned = 1;
  int64_t end = static_cast<int64_t>(thumb->thumb_offset) + thumb->thumb_length;
  if (end > file->file->size) return -1;
  // Saved because thumb takes the role of main in the walk below, where an EXIF segment inside the
  // thumbnail could overwrite both fields. They are put back afterwards.
  int32_t offset = thumb->thumb_offset, length = thumb->thumb_length;
  int32_t rc = -1;
  if (upnp_file_seek_b(file, offset, UPNP_SEEK_SET) == offset) {
    // The thumbnail's own EXIF thumbnail, if any, is not followed.
    exif_info nested = {};
    nested.thumb_scanned = 1;
    rc = scan_jpeg_marker(file, thumb, &nested);
    exif_info_clear(&nested);
  }
  // A failed walk is only logged: the position and length remain usable without the thumbnail's
  // size. The outer walk is stopped only when the thumbnail reaches past the file or a seek to its
  // end fails.
  if (rc < 0) UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:EXIF: scan_jpeg_marker < 0 for thumbnail\n");
  thumb->thumb_offset = offset;
  thumb->thumb_length = length;
  thumb->thumb_scanned = 1;
  if (upnp_file_seek_b(file, end, UPNP_SEEK_SET) != end) return -1;
  return 0;
}

}  // namespace

// Any big_endian value other than 1 means little-endian: the bytes 01 02 read as 258 with 1 and as
// 513 with 0. The caller guarantees that the bytes exist.
uint32_t get_int16(const uint8_t *p, int32_t big_endian) noexcept {
  return big_endian == 1 ? (static_cast<uint32_t>(p[0]) << 8) | p[1] : (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

// Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
// would overflow a signed int.
uint32_t get_int32(const uint8_t *p, int32_t big_endian) noexcept {
  return big_endian == 1 ? (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                               (static_cast<uint32_t>(p[2]) << 8) | p[3]
                         : (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
                               (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

// Frees the five texts the record owns and zeroes all its fields, so it can be called again on the
// same record. A null record is accepted.
void exif_info_clear(exif_info *record) noexcept {
  if (!record) return;
  free_text(record->xp_title);
  free_text(record->xp_keywords);
  free_text(record->datetime_original);
  free_text(record->datetime);
  free_text(record->xmp);
  *record = exif_info{};
}

// Reads an entry as a whole number, with fractions cut towards zero: 7/2 gives 3. Signed values
// come back as their 32-bit pattern, which callers cast to int32_t. A malformed entry, another
// type or a zero denominator gives 0, the same as a real 0.
uint32_t exif_get_int(const uint8_t *tiff, uint32_t length, uint32_t entry, int32_t big_endian) noexcept {
  if (!tiff || entry > length || length - entry < kEntrySize) return 0;
  uint32_t type = get_int16(tiff + entry + 2, big_endian);
  switch (type) {
    case TYPE_SHORT: return get_int16(tiff + entry + 8, big_endian);
    case TYPE_LONG:
    case TYPE_SLONG: return get_int32(tiff + entry + 8, big_endian);
    case TYPE_RATIONAL:
    case TYPE_SRATIONAL: {
      uint32_t offset;
      if (!value_offset(tiff, length, entry, big_endian, 8, &offset)) return 0;
      uint32_t numerator = get_int32(tiff + offset, big_endian);
      uint32_t denominator = get_int32(tiff + offset + 4, big_endian);
      if (denominator == 0) return 0;
      if (type == TYPE_SRATIONAL) {
        // 64-bit so that the most negative numerator over -1 cannot overflow.
        int64_t quotient = static_cast<int64_t>(static_cast<int32_t>(numerator)) /
                           static_cast<int64_t>(static_cast<int32_t>(denominator));
        return static_cast<uint32_t>(quotient);
      }
      return numerator / denominator;
    }
    default: return 0;
  }
}

char *exif_get_string(const uint8_t *tiff, uint32_t length, uint32_t entry, int32_t big_endian) noexcept {
  if (!tiff || entry > length || length - entry < kEntrySize) return nullptr;
  uint32_t type = get_int16(tiff + entry + 2, big_endian);
  uint32_t count = get_int32(tiff + entry + 4, big_endian);
  if (type != TYPE_ASCII && type != TYPE_UNDEFINED) return nullptr;
  // A text of up to 4 bytes sits in the entry itself; a longer one is found through its offset.
  // The result is a copy that the caller frees.
  if (count <= 4) return upnp_strndup_impl(reinterpret_cast<const char *>(tiff + entry + 8), count);
  uint32_t offset;
  if (!value_offset(tiff, length, entry, big_endian, count, &offset)) return nullptr;
  return upnp_strndup_impl(reinterpret_cast<const char *>(tiff + offset), count);
}

// Reads the directory at *position into record and returns the number of entries visited, known
// tags or not. *position ends behind the last of them, where do_app1 looks for the next
// directory's offset: a directory at 8 with 2 entries has them at 10 and 22 and leaves 34.
int32_t do_IFD(const uint8_t *tiff, uint32_t length, uint32_t *position, int32_t big_endian,
               exif_info *record) noexcept {
  if (!tiff || !position || !record) return 0;
  uint32_t start = *position;
  if (start > length || length - start < 2) return 0;
  uint32_t count = get_int16(tiff + start, big_endian);
  uint32_t entry = start + 2;
  *position = entry;
  // 14 is the 2-byte count plus one entry. Past this check length is at least 14, so length -
  // kEntrySize in the loop cannot wrap.
  if (count == 0 || length - start < 14) return 0;
  int32_t decoded = 0;
  // At most count entries, and never past the data: count is a 16-bit
  // number from the file and the data may be cut short.
  for (uint32_t i = 0; i < count && entry <= length - kEntrySize; ++i, entry += kEntrySize) {
    ++decoded;
    uint32_t tag = get_int16(tiff + entry, big_endian);
    switch (tag) {
      case TAG_IMAGE_WIDTH:
        // Set only while still 0, so the tag does not replace a size already read from a frame
        // header. A frame header read later does replace the tag's value.
        if (record->width == 0) record->width = exif_get_int(tiff, length, entry, big_endian);
        break;
      case TAG_IMAGE_LENGTH:
        if (record->height == 0) record->height = exif_get_int(tiff, length, entry, big_endian);
        break;
      case TAG_PIXEL_X: record->pixel_x = exif_get_int(tiff, length, entry, big_endian); break;
      case TAG_PIXEL_Y: record->pixel_y = exif_get_int(tiff, length, entry, big_endian); break;
      case TAG_ORIENTATION:
        record->orientation = static_cast<int32_t>(exif_get_int(tiff, length, entry, big_endian));
        break;
      case TAG_THUMB_OFFSET: {
        uint32_t offset = exif_get_int(tiff, length, entry, big_endian);
        if (offset < length) record->thumb_offset = static_cast<int32_t>(offset);
        break;
      }
      case TAG_THUMB_LENGTH: {
        uint32_t n = exif_get_int(tiff, length, entry, big_endian);
        // For IFD1 the length is cut to what lies behind the offset read so far: with 1000 bytes
        // of data and offset 900, a length of 300 becomes 100. If this tag precedes the offset
        // tag, the offset still reads 0 and the whole data is the limit.
        uint32_t room = length - static_cast<uint32_t>(record->thumb_offset);
        if (n > room) n = room;
        if (n != 0) record->thumb_length = static_cast<int32_t>(n);
        break;
      }
      case TAG_XP_TITLE: keep_first(record->xp_title, exif_get_xp_text(tiff, length, entry, big_endian)); break;
      case TAG_XP_KEYWORDS:
        keep_first(record->xp_keywords, exif_get_xp_text(tiff, length, entry, big_endian));
        break;
      case TAG_DATETIME_ORIGINAL:
        keep_first(record->datetime_original, exif_get_string(tiff, length, entry, big_endian));
        break;
      case TAG_DATETIME: keep_first(record->datetime, exif_get_string(tiff, length, entry, big_endian)); break;
      case TAG_RATING: record->rating = static_cast<int32_t>(exif_get_int(tiff, length, entry, big_endian)); break;
      case TAG_RATING_PERCENT:
        record->rating_percent = static_cast<int32_t>(exif_get_int(tiff, length, entry, big_endian));
        break;
      // Only noted here; do_app1 follows it once this directory is done.
      case TAG_EXIF_IFD: record->exif_ifd = static_cast<int32_t>(exif_get_int(tiff, length, entry, big_endian)); break;
      default: break;
    }
  }
  *position = entry;
  return decoded;
}

// Handles one APP1 payload without its length field. Unknown or malformed content gives 0 so that
// the walk goes on; a negative answer comes only from scan_thumbnail. Without a file the thumbnail
// is located but not walked.
int32_t do_app1(const uint8_t *data, uint32_t length, int64_t length_field_position, upnp_buffered_file *file,
                exif_info *main, exif_info *thumb) noexcept {
  if (!data || !main || !thumb || length <= 5) return 0;
  if (length >= kXmpSignatureSize && memcmp(data, kXmpSignature, kXmpSignatureSize) == 0) {
    // Kept as UTF-8: the catalogue stores UTF-8, and the title taken from
    // the packet goes there unchanged.
    if (!main->xmp)
      main->xmp = upnp_strndup_impl(reinterpret_cast<const char *>(data + kXmpSignatureSize),
                                    length - kXmpSignatureSize);
    return 0;
  }
  // Requires the signature and the 8-byte TIFF header, so tiff_length is at least 8 and the
  // tiff_length - 4 below cannot wrap.
  if (memcmp(data, kExifSignature, sizeof kExifSignature) != 0 || length < 6 + 8) return 0;
  const uint8_t *tiff = data + 6;
  uint32_t tiff_length = length - 6;
  int32_t big_endian;
  if (memcmp(tiff, "II*\0", 4) == 0) {
    big_endian = 0;
  } else if (memcmp(tiff, "MM\0*", 4) == 0) {
    big_endian = 1;
  } else {
    return 0;
  }
  uint32_t ifd0 = get_int32(tiff + 4, big_endian);
  if (ifd0 == 0 || ifd0 >= tiff_length) return 0;
  // Cleared so that a pointer left by an earlier APP1 segment is not applied to this segment's
  // data.
  main->exif_ifd = 0;
  uint32_t position = ifd0;
  do_IFD(tiff, tiff_length, &position, big_endian, main);
  if (position <= tiff_length - 4) {
    uint32_t ifd1 = get_int32(tiff + position, big_endian);
    if (ifd1 != 0 && ifd1 < tiff_length) {
      // An older value is a file position, while do_IFD works with offsets inside the TIFF data,
      // so the field is 0 during the read. If IFD1 names no thumbnail, the older value returns.
      int32_t before = thumb->thumb_offset;
      thumb->thumb_offset = 0;
      uint32_t p = ifd1;
      do_IFD(tiff, tiff_length, &p, big_endian, thumb);
      if (thumb->thumb_offset != 0) {
        // The 2 length bytes and 6 signature bytes precede the TIFF data, hence 8: with the length
        // field at 4 and an offset of 500, the thumbnail begins at 512. A position above INT32_MAX
        // becomes 0, meaning no thumbnail.
        int64_t file_offset = length_field_position + 8 + thumb->thumb_offset;
        thumb->thumb_offset = file_offset <= INT32_MAX ? static_cast<int32_t>(file_offset) : 0;
      } else {
        thumb->thumb_offset = before;
      }
    }
  }
  // The Exif directory fills the same record after IFD0: texts found in IFD0 stay, while
  // orientation and ratings take the later value. A further pointer inside it is not followed, so
  // a directory pointing at itself cannot cause a loop.
  if (main->exif_ifd > 0 && static_cast<uint32_t>(main->exif_ifd) < tiff_length) {
    uint32_t p = static_cast<uint32_t>(main->exif_ifd);
    do_IFD(tiff, tiff_length, &p, big_endian, main);
  }
  if (file && thumb->thumb_offset > 0 && !thumb->thumb_scanned) return scan_thumbnail(file, thumb);
  return 0;
}

// Walks the markers from the reader's current position. Returns 0 at the end of the image, the
// start of the scan data or a 0xD2 or 0xD3 marker, and -1 when the data ends early or memory runs
// out. What was gathered before a failure stays in the records, and exif_get_metadata still uses
// it.
int32_t scan_jpeg_marker(upnp_buffered_file *file, exif_info *main, exif_info *thumb) noexcept {
  if (!file || !main || !thumb) return -1;
  bool long_skip = false;
  // Every turn consumes at least one byte and only the one thumbnail walk
  // moves back, so the walk ends within the file's size.
  for (;;) {
    int byte;
    // Bytes other than 0xFF are passed over, which lets the walk find the next marker after a
    // segment whose payload was not skipped.
    do {
      byte = read_byte(file);
      if (byte < 0) return -1;
    } while (byte != 0xFF);
    int marker = read_byte(file);
    if (marker == 0xFF) marker = read_byte(file);
    if (marker < 0) return -1;
    // 0xFF 0x00 is no marker and is normally ignored. Once a segment above JPEG_LONG_SEGMENT has
    // been skipped, it ends the walk as a failure; long_skip is not reset.
    if (marker == 0x00) {
      if (long_skip) return -1;
      continue;
    }
    if (marker == 0xD8) continue;
    if (marker == 0xD9 || marker == 0xDA) return 0;
    int64_t length_field = upnp_file_tell_b(file);
    uint8_t field[2];
    if (upnp_file_read_b(file, field, 2) != 2) return -1;
    // The length is big-endian and includes its own 2 bytes, hence length - 2 in the branches:
    // 0x00 0x11 is 17 and leaves 15 bytes of payload.
    int32_t length = (field[0] << 8) | field[1];
    if (marker >= 0xC0 && marker <= 0xC3) {
      // 7 is the least that holds the precision byte, height and width; 17 is the most that fits
      // the 15 bytes of frame. Otherwise the search for a marker goes on right behind the length
      // field.
      if (length < 7 || length > 17) continue;
      uint8_t frame[15];
      if (upnp_file_read_b(file, frame, length - 2) != length - 2) return -1;
      main->height = (static_cast<uint32_t>(frame[1]) << 8) | frame[2];
      main->width = (static_cast<uint32_t>(frame[3]) << 8) | frame[4];
    } else if (marker == 0xC4 || marker == 0xDB || marker == 0xDD || (marker >= 0xE2 && marker <= 0xEF)) {
      if (length < 2) continue;
      if (length > JPEG_LONG_SEGMENT) long_skip = true;
      // Jumping over the payload keeps 0xFF bytes inside it from being taken for markers.
      if (!skip_bytes(file, length - 2)) return -1;
    } else if (marker == 0xD2 || marker == 0xD3) {
      return 0;
    } else if (marker == 0xE0) {
      if (length >= 16 && !skip_bytes(file, length - 2)) return -1;
    } else if (marker == 0xE1) {
      if (length < 6) continue;
      uint32_t n = static_cast<uint32_t>(length - 2);
      uint8_t *data = static_cast<uint8_t *>(upnp_malloc_impl(n));
      if (!data) return -1;
      if (upnp_file_read_b(file, data, static_cast<int32_t>(n)) != static_cast<int32_t>(n)) {
        upnp_free_impl(data);
        return -1;
      }
      // do_app1 copies the texts it keeps, so data is freed whatever it answers. It may also move
      // the reader back to the end of the thumbnail, from where this loop continues.
      int32_t rc = do_app1(data, n, length_field, file, main, thumb);
      upnp_free_impl(data);
      if (rc < 0) return -1;
    }
  }
}

int32_t exif_get_metadata(const char *path, int64_t *size, uint32_t *width, uint32_t *height,
                          int32_t *thumb_offset, int32_t *thumb_length, uint32_t *thumb_width,
                          uint32_t *thumb_height, int32_t *orientation, char **date, int32_t *mtime,
                          char **title, char **description, char **keywords, int32_t *rating) noexcept {
  // Once the pointers pass, every output is cleared before anything can fail, so the caller may
  // test and free the texts whatever the result.
  if (!size || !width || !height || !thumb_offset || !thumb_length || !thumb_width || !thumb_height ||
      !orientation || !date || !mtime || !title || !description || !keywords || !rating)
    return UPNP_E_BAD_PARAM;
  *size = 0;
  *width = *height = *thumb_width = *thumb_height = 0;
  *thumb_offset = *thumb_length = *orientation = *mtime = *rating = 0;
  *date = *title = *description = *keywords = nullptr;
  upnp_file_info info;
  if (!path || upnp_file_stat(path, &info) != 0 || info.size <= 0) return UPNP_E_FAILED;
  *size = info.size;
  *mtime = info.modification_time;

  exif_info main = {}, thumb = {};
  upnp_buffered_file *file = upnp_file_open_read_b(path, EXIF_READ_BUFFER_SIZE);
  // A file that cannot be opened or is only partly readable is no error here: size, modification
  // time and whatever the walk gathered are still returned.
  if (file) {
    if (scan_jpeg_marker(file, &main, &thumb) < 0)
      UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:EXIF: scan_jpeg_marker < 0\n");
    upnp_file_close_b(file);
  }

  if (usable_date(main.datetime_original)) {
    *date = iso_date_from_exif(main.datetime_original);
  } else if (usable_date(main.datetime)) {
    *date = iso_date_from_exif(main.datetime);
  } else {
    char buffer[16];
    time_t t = info.modification_time;
    upnp_date_convertToGMT(&t, buffer, sizeof buffer);
    *date = upnp_strdup_impl(buffer);
  }
  if (thumb.thumb_offset != 0) {
    *thumb_offset = thumb.thumb_offset;
    *thumb_length = thumb.thumb_length;
    *thumb_width = thumb.width;
    *thumb_height = thumb.height;
  }
  // The star rating comes first, then the percentage; if both leave 0, read_xmp may still supply
  // one.
  if (main.rating >= 1 && main.rating <= 5) {
    *rating = main.rating;
  } else if (main.rating_percent >= 1 && main.rating_percent <= 100) {
    *rating = rating_from_percent(main.rating_percent);
  }
  *width = main.width > main.pixel_x ? main.width : main.pixel_x;
  *height = main.height > main.pixel_y ? main.height : main.pixel_y;
  *orientation = main.orientation;
  // Must run before read_xmp, which fills the description only when it is null. The XP title thus
  // becomes the description, not the title.
  if (main.xp_title && !only_blanks_or_empty(main.xp_title)) *description = upnp_strdup_impl(main.xp_title);
  if (main.xmp) read_xmp(main.xmp, title, description, keywords, rating);
  // The XP keywords are a fallback for a packet that gave none.
  if (!*keywords && main.xp_keywords && *main.xp_keywords) *keywords = upnp_strdup_impl(main.xp_keywords);
  exif_info_clear(&main);
  exif_info_clear(&thumb);
  return UPNP_OK;
}

// Tests from the smallest profile up, so the first one that holds both sides wins. Width and
// height are compared as given, without swapping them for upright pictures. Null means that a side
// is 0 or the picture exceeds the largest profile.
const char *jpeg_dlna_profile(uint32_t width, uint32_t height) noexcept {
  if (width == 0 || height == 0) return nullptr;
  if (width <= JPEG_TN_MAX && height <= JPEG_TN_MAX) return "JPEG_TN";
  if (width <= JPEG_SM_MAX_WIDTH && height <= JPEG_SM_MAX_HEIGHT) return "JPEG_SM";
  if (width <= JPEG_MED_MAX_WIDTH && height <= JPEG_MED_MAX_HEIGHT) return "JPEG_MED";
  if (width <= JPEG_LRG_MAX && height <= JPEG_LRG_MAX) return "JPEG_LRG";
  return nullptr;
}

db_object *jpg_create_object(const char *path) noexcept {
  if (!path || scan_generic_isAlbumArt(path)) return nullptr;
  // A file named as a picture that does not begin as one holds no picture
  // to list (a text file, or a link to one).
  uint8_t start[3];
  if (!scan_picture__read_head(path, start, sizeof start) || start[0] != 0xFF || start[1] != 0xD8 ||
      start[2] != 0xFF) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:db_add_jpg - %s holds no JPEG picture, skipping\n", path);
    return nullptr;
  }
  int64_t size = 0;
  uint32_t width = 0, height = 0, thumb_width = 0, thumb_height = 0;
  int32_t thumb_offset = 0, thumb_length = 0, orientation = 0, mtime = 0, rating = 0;
  char *date = nullptr, *title = nullptr, *description = nullptr, *keywords = nullptr;
  exif_get_metadata(path, &size, &width, &height, &thumb_offset, &thumb_length, &thumb_width, &thumb_height,
                    &orientation, &date, &mtime, &title, &description, &keywords, &rating);
  // The result code is not looked at: a size of 0 already covers a file that is empty or cannot be
  // examined.
  if (size == 0) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:db_add_jpg - %s has zero length, skipping\n", path);
    char *texts[] = {date, title, description, keywords};
    for (char *t : texts)
      if (t) upnp_free_impl(t);
    return nullptr;
  }
  // The object starts as null and each call's result replaces it. Texts passed with a last
  // argument of 0 are not freed here afterwards; the constant profile name is passed with 1.
  db_object *object = nullptr;
  if (title && *title) {
    object = db_object_add_prop(object, DB_PROP_DC_TITLE, title, 0);
  } else {
    // An empty title is not handed to the object, so it is freed here before the file name takes
    // its place.
    if (title) upnp_free_impl(title);
    char *name = upnp_build_title_from_filename(path);
    if (name) object = db_object_add_prop(object, DB_PROP_DC_TITLE, name, 0);
  }
  char *album = scan_picture__folder_name(path);
  if (album) object = db_object_add_prop(object, DB_PROP_UPNP_ALBUM, album, 0);
  object = scan_picture__add_number(object, DB_PROP_SIZE, size);
  if (description) object = db_object_add_prop(object, DB_PROP_DC_DESCRIPTION, description, 0);
  if (width != 0 && height != 0) {
    object = scan_picture__add_resolution(object, DB_PROP_RESOLUTION, width, height);
    const char *profile = jpeg_dlna_profile(width, height);
    if (profile) object = db_object_add_prop(object, DB_PROP_DLNA_PN, profile, 1);
  }
  if (thumb_offset != 0 && thumb_length > 4) {
    object = scan_picture__add_number(object, DB_PROP_QH_ALBUM_ART_OFFSET, thumb_offset);
    object = scan_picture__add_number(object, DB_PROP_QH_ALBUM_ART_LENGTH, thumb_length);
    if (thumb_width != 0 && thumb_height != 0)
      object = scan_picture__add_resolution(object, DB_PROP_QH_ALBUM_ART_RESOLUTION, thumb_width, thumb_height);
  }
  object = scan_picture__add_number(object, DB_PROP_QH_ORIENTATION, orientation);
  if (date) object = db_object_add_prop(object, DB_PROP_DC_DATE, date, 0);
  object = scan_picture__add_number(object, DB_PROP_QH_MODIFICATION_TIME, mtime);
  if (rating >= 1 && rating <= 5) object = scan_picture__add_number(object, DB_PROP_QH_RATING, rating);
  if (keywords) object = db_object_add_prop(object, DB_PROP_QH_AV_KEYWORDS, keywords, 0);
  return scan_picture__add_tail(object, path);
}

int32_t db_add_jpg(const char *path, int32_t location, char) noexcept {
  // Read before the object is built, so the start time handed on also covers the parsing. A
  // skipped file reaches scan_picture__hand_over as a null object.
  uint64_t start = getSystemTime();
  return scan_picture__hand_over(jpg_create_object(path), path, location, start);
}
