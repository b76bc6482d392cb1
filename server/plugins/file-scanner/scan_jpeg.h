#pragma once

#include <cstddef>
#include <cstdint>

// JPEG metadata: the marker walk, EXIF (TIFF-structured APP1 data with the
// embedded thumbnail) and XMP packets, and the JPEG parser entry. The
// readers have no catalogue side effects; album-art delivery and the
// converters use exif_get_metadata and scan_jpeg_marker to find a picture's
// size and its thumbnail inside the file.

struct db_object;
struct upnp_buffered_file;

// Read buffer of the marker walk.
constexpr uint32_t EXIF_READ_BUFFER_SIZE = 8192;
// A skipped segment longer than this makes a following filler byte end the
// walk: the file is then taken as damaged rather than searched further.
constexpr int32_t JPEG_LONG_SEGMENT = 50000;
// Pictures whose sides are both at most these sizes get the DLNA profiles
// JPEG_TN, JPEG_SM (width by height), JPEG_MED (width by height), JPEG_LRG.
constexpr uint32_t JPEG_TN_MAX = 160;
constexpr uint32_t JPEG_SM_MAX_WIDTH = 640;
constexpr uint32_t JPEG_SM_MAX_HEIGHT = 480;
constexpr uint32_t JPEG_MED_MAX_WIDTH = 1024;
constexpr uint32_t JPEG_MED_MAX_HEIGHT = 768;
constexpr uint32_t JPEG_LRG_MAX = 4096;

// What the marker walk collects for one image: the main picture or its EXIF
// thumbnail. The texts are owned by the record; exif_info_clear frees them.
struct exif_info {
  uint32_t width;        // frame header; TIFF tag 256 when not yet set
  uint32_t height;       // frame header; TIFF tag 257 when not yet set
  uint32_t pixel_x;      // tag 40962
  uint32_t pixel_y;      // tag 40963
  int32_t orientation;   // tag 274, last one wins
  int32_t thumb_offset;  // tag 513; a file offset once IFD1 is decoded
  int32_t thumb_length;  // tag 514, cut to the data behind the offset
  char *xp_title;        // tag 40091, UTF-16 in the file
  char *xp_keywords;     // tag 40094, UTF-16 in the file
  char *datetime_original;  // tag 36867, first one
  char *datetime;           // tag 306, first one
  char *xmp;                // first XMP packet, UTF-8
  int32_t rating;           // tag 18246, 0-5
  int32_t rating_percent;   // tag 18249, 0-100
  int32_t exif_ifd;         // tag 34665: offset of the Exif sub-IFD
  int32_t thumb_scanned;    // the thumbnail's own markers were read
};

// ---- Parser entry ----

// Catalogues the JPEG file at path (album-art names and empty files are
// skipped) and returns the hand-over's result, or 14 when nothing was handed
// over. filter is ignored.
int32_t db_add_jpg(const char *path, int32_t location, char filter) noexcept;

// Builds the object db_add_jpg hands over, without handing it over; null
// for album-art names, empty or missing files. The caller releases it.
[[nodiscard]] db_object *jpg_create_object(const char *path) noexcept;

// ---- Readers ----

// Reads size, picture and thumbnail dimensions, orientation, date
// ("YYYY-MM-DDTHH:MM:SS" from EXIF, else "YYYY-MM-DD" of the modification
// time), modification time, XMP title, description, keywords and rating.
// Every output is cleared first; the texts are new blocks the caller frees.
// Returns 0 when the file was read, 2 for a missing output, 14 when the file
// is missing or empty (size 0).
int32_t exif_get_metadata(const char *path, int64_t *size, uint32_t *width, uint32_t *height,
                          int32_t *thumb_offset, int32_t *thumb_length, uint32_t *thumb_width,
                          uint32_t *thumb_height, int32_t *orientation, char **date, int32_t *mtime,
                          char **title, char **description, char **keywords, int32_t *rating) noexcept;

// Walks the markers from the reader's position into main (and the EXIF
// thumbnail into thumb). 0 when image data or the end marker was reached,
// -1 on the end of the file, a failed read or a damaged file.
int32_t scan_jpeg_marker(upnp_buffered_file *file, exif_info *main, exif_info *thumb) noexcept;

// Decodes one APP1 segment's data (length bytes; length_field_position is
// the file offset of the segment's length field): EXIF into main and thumb,
// the first XMP packet into main. May run the walk over the thumbnail and
// leaves the reader behind it then. Returns 0, or -1 when that walk failed.
int32_t do_app1(const uint8_t *data, uint32_t length, int64_t length_field_position, upnp_buffered_file *file,
                exif_info *main, exif_info *thumb) noexcept;

// Decodes the IFD at *position of the TIFF data (length bytes) into record
// and leaves *position on the following next-IFD offset. Returns the number
// of entries decoded; nothing is read outside the data.
int32_t do_IFD(const uint8_t *tiff, uint32_t length, uint32_t *position, int32_t big_endian,
               exif_info *record) noexcept;

// The numeric value of the 12-byte IFD entry at entry (SHORT, LONG, SLONG,
// RATIONAL, SRATIONAL); 0 for other types or a value outside the data.
uint32_t exif_get_int(const uint8_t *tiff, uint32_t length, uint32_t entry, int32_t big_endian) noexcept;

// The text of an ASCII or UNDEFINED entry as a new block, or null.
[[nodiscard]] char *exif_get_string(const uint8_t *tiff, uint32_t length, uint32_t entry,
                                    int32_t big_endian) noexcept;

// 16- and 32-bit values, big-endian when big_endian is 1, else little-endian.
uint32_t get_int16(const uint8_t *p, int32_t big_endian) noexcept;
uint32_t get_int32(const uint8_t *p, int32_t big_endian) noexcept;

// Frees the record's texts and zeroes it.
void exif_info_clear(exif_info *record) noexcept;

// The DLNA profile of a JPEG picture's size, or null when it is larger than
// every profile allows (or a side is 0).
const char *jpeg_dlna_profile(uint32_t width, uint32_t height) noexcept;
