/*
 * Reads the pixel size of PNG, BMP, GIF and TIFF pictures from their first bytes and builds
 * catalogue objects from it, and finds the folder image that serves as album art for a media file.
 * Each db_add_ entry notes the start time, lets its create function build the object and passes
 * the result to scan_picture__hand_over, which reports the time and stores it. An object begins as
 * null and grows through calls that return the pointer to go on with, so every result has to be
 * carried to the next call. Allocated texts are added with a last argument of 0 and not freed
 * here, constants with 1.
 */
#include "scan_picture.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "db_object.h"
#include "scan_jpeg.h"
#include "scan_picture_int.h"
#include "upnp_cds_createobject.h"
#include "upnp_charset.h"
#include "upnp_date.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio_buffered.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_util.h"

namespace {

// Signature, then the length (13) and the type of the first chunk. Comparing all 16 bytes also
// proves that the width, height and depth read behind them belong to IHDR.
constexpr uint8_t kPngHeader[16] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'};
// Ends right behind the bit depth: 16 bytes of kPngHeader, 4 of width, 4 of height, 1 of depth.
constexpr int32_t kPngHeaderRead = 25;
// Ends right behind the 2-byte bit count at offset 28.
constexpr int32_t kBmpHeaderRead = 30;
constexpr uint32_t kBmpInfoHeaderSize = 40;
// 6 bytes of signature and two 2-byte sides.
constexpr int32_t kGifHeaderRead = 10;
constexpr uint32_t kSmallReadBuffer = 4096;

// Folder images, in the order they are looked for.
const char *const kFolderImages[] = {"Folder.jpg", "folder.jpg", "AlbumArtSmall.jpg"};

// Album-art names that other players leave beside the music. The GUID
// template: 'x' is a hexadecimal digit, '-' itself.
const char *const kAlbumArtNames[] = {"Folder.jpg", "AlbumArtSmall.jpg"};
constexpr char kGuidTemplate[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
constexpr size_t kGuidLength = sizeof kGuidTemplate - 1;  // 36
const char *const kAlbumArtGuidSuffixes[] = {"}_Small.jpg", "}_Large.jpg"};

// Each byte is widened before the shift, since a first byte of 0x80 or more shifted by 24 would
// overflow a plain int.
uint32_t be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The result is signed because a BMP height may be negative: the bytes 9C FF FF FF give -100.
// Callers that need an unsigned field cast it back.
int32_t le32(const uint8_t *p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

uint32_t le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

// Needs no length check of its own: the terminating 0 is neither '-' nor a hexadecimal digit, so a
// short text fails there and nothing behind it is read. The cast matters because isxdigit is
// undefined for negative char values.
bool matches_guid(const char *text) {
  for (size_t i = 0; i < kGuidLength; ++i) {
    if (kGuidTemplate[i] == '-' ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The folder part of path with a trailing '/', or null when it has none.
char *folder_of(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? upnp_strndup_impl(path, static_cast<size_t>(slash - path) + 1) : nullptr;
}

// The path of the first folder image beside path, or null.
char *find_folder_image(const char *path) {
  // Both album-art functions pass their path on unchecked, so null has to end here.
  if (!path) return nullptr;
  char *folder = folder_of(path);
  if (!folder) return nullptr;
  char *found = nullptr;
  for (const char *name : kFolderImages) {
    // The '/' kept by folder_of lets the name be appended directly. Each candidate that does not
    // exist is freed before the next is tried; the one found goes to the caller, who frees it.
    char *candidate = upnp_string_append(folder, name);
    if (candidate && upnp_file_exists(candidate)) {
      found = candidate;
      break;
    }
    if (candidate) upnp_free_impl(candidate);
  }
  upnp_free_impl(folder);
  return found;
}

char *extension_of(const char *path) {
  const char *dot = strrchr(path, '.');
  // A dot followed by a '/' belongs to a folder: "/a.b/c" has no extension. The text is a copy
  // that the caller frees.
  return dot && !strchr(dot, '/') ? upnp_strdup_impl(dot + 1) : nullptr;
}

bool extension_is(const char *extension, const char *name) {
  return extension && strcasecmp(extension, name) == 0;
}

}  // namespace

// ---- helpers shared with the JPEG parser ----

bool scan_picture__read_head(const char *path, uint8_t *buffer, int32_t n) noexcept {
  upnp_buffered_file *file = upnp_file_open_read_b(path, kSmallReadBuffer);
  if (!file) return false;
  // A short read counts as failure, so on true all n bytes are valid and the parsers can index the
  // buffer without further checks. The file is closed either way.
  bool ok = upnp_file_read_b(file, buffer, n) == n;
  upnp_file_close_b(file);
  return ok;
}

// For "/music/Album/x.jpg" the last two slashes enclose "Album", which is the result.
char *scan_picture__folder_name(const char *path) noexcept {
  if (!path) return nullptr;
  const char *last = strrchr(path, '/');
  if (!last || last == path) return nullptr;
  const char *second = last - 1;
  while (second >= path && *second != '/') --second;
  if (second < path) return nullptr;
  // The folder's name is shown as the album, so it is UTF-8 as the titles.
  return upnp_strndup_name_to_utf8(second + 1, static_cast<size_t>(last - second - 1));
}

db_object *scan_picture__add_number(db_object *object, int id, int64_t value) noexcept {
  // 0 stands for an unknown value and leaves the property out.
  if (value == 0) return object;
  char buffer[24];
  upnp_longlong_to_string(value, buffer, sizeof buffer);
  return db_object_add_prop(object, id, upnp_strdup_impl(buffer), 0);
}

db_object *scan_picture__add_resolution(db_object *object, int id, int64_t width, int64_t height) noexcept {
  // Room for two 64-bit numbers of up to 20 characters, the 'x' and the terminating 0. The 64-bit
  // parameters take the unsigned PNG sides as well as the signed BMP ones.
  char buffer[48];
  snprintf(buffer, sizeof buffer, "%lldx%lld", static_cast<long long>(width), static_cast<long long>(height));
  return db_object_add_prop(object, id, upnp_strdup_impl(buffer), 0);
}

db_object *scan_picture__add_mtime_date(db_object *object, int32_t mtime) noexcept {
  char buffer[16];
  // The conversion takes a pointer, so the 32-bit time is first copied into a real time_t.
  time_t t = mtime;
  upnp_date_convertToGMT(&t, buffer, sizeof buffer);
  return db_object_add_prop(object, DB_PROP_DC_DATE, upnp_strdup_impl(buffer), 0);
}

db_object *scan_picture__add_tail(db_object *object, const char *path) noexcept {
  object = db_object_add_prop(object, DB_PROP_UPNP_CLASS, g_strClassPhoto, 1);
  object = db_object_add_prop(object, DB_PROP_RES, upnp_strdup_impl(path), 0);
  object = db_object_add_prop(object, DB_PROP_PROTOCOL, g_strSourceDisk, 1);
  char *extension = upnp_get_extension(path);
  return extension ? db_object_add_prop(object, DB_PROP_QH_EXTENSION, extension, 0) : object;
}

// start_ms has to be taken before parsing begins. The time is reported before the object is
// stored, so it covers the parsing but not the database work, and a rejected file reports none.
int32_t scan_picture__hand_over(db_object *object, const char *path, int32_t location, uint64_t start_ms) noexcept {
  if (!object) return UPNP_E_FAILED;
  upnp_filescanner_mark_time(path, 0, getSystemTime() - start_ms, 0, 0);
  return db_createobject_add_to_db(object, path, location);
}

// ---- readers ----

int32_t png_get_metadata(const char *path, int64_t *size, uint32_t *width, uint32_t *height, int32_t *bit_depth,
                         int32_t *mtime) noexcept {
  // The outputs are written only after every check has passed, so on -1 they keep their former
  // values.
  if (!path || !size || !width || !height || !bit_depth || !mtime) return -1;
  upnp_file_info info;
  if (upnp_file_stat(path, &info) != 0) return -1;
  uint8_t head[kPngHeaderRead];
  if (!scan_picture__read_head(path, head, kPngHeaderRead) || memcmp(head, kPngHeader, sizeof kPngHeader) != 0)
    return -1;
  *size = info.size;
  *mtime = info.modification_time;
  *width = be32(head + 16);
  *height = be32(head + 20);
  *bit_depth = head[24];
  return 0;
}

int32_t bmp_get_metadata(const char *path, int64_t *size, int32_t *width, int32_t *height, int32_t *bit_count,
                         int32_t *mtime) noexcept {
  struct argument {
    const void *pointer;
    const char *text;
  } const arguments[] = {{path, "pFilename != NULL"}, {size, "pSize != NULL"},         {width, "pWidth != NULL"},
                         {height, "pHeight != NULL"}, {bit_count, "pBitCount != NULL"}, {mtime, "pMTime != NULL"}};
  // The first null argument in table order is logged by its text and ends the call.
  for (const argument &a : arguments) {
    if (!a.pointer) {
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "Invalid argument %s\nFile: %s\nFunction: %s\nLine: %d", a.text,
               __FILE__, __func__, __LINE__);
      return UPNP_E_BAD_PARAM;
    }
  }
  upnp_file_info info;
  if (upnp_file_stat(path, &info) != 0) return -1;
  uint8_t head[kBmpHeaderRead];
  if (!scan_picture__read_head(path, head, kBmpHeaderRead) || head[0] != 'B' || head[1] != 'M') return -1;
  // A file shorter than its header declares is refused as cut off: declared 1000, present 600
  // gives -1. The unsigned cast keeps declared sizes of 2 GiB and more from turning negative and
  // passing.
  if (static_cast<int64_t>(static_cast<uint32_t>(le32(head + 2))) > info.size) return -1;
  // Other header sizes are refused because the offsets 18, 22 and 28 used below hold for the
  // 40-byte header.
  if (static_cast<uint32_t>(le32(head + 14)) != kBmpInfoHeaderSize) return -1;
  *size = info.size;
  *mtime = info.modification_time;
  *width = le32(head + 18);
  *height = le32(head + 22);
  *bit_count = static_cast<int32_t>(le16(head + 28));
  return 0;
}

int32_t db_get_tiff_image_resolution(const char *path, uint32_t *width, uint32_t *height) noexcept {
  if (!path || !width || !height) return 0;
  upnp_buffered_file *file = upnp_file_open_read_b(path, kSmallReadBuffer);
  if (!file) return 1;
  uint8_t head[8];
  // Too short for a TIFF header, so the answer is the same as for a wrong signature.
  if (upnp_file_read_b(file, head, 8) != 8) {
    upnp_file_close_b(file);
    return 0;
  }
  int32_t big_endian;
  if (head[0] == 'I' && head[1] == 'I' && head[2] == '*' && head[3] == 0) {
    big_endian = 0;
  } else if (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == '*') {
    big_endian = 1;
  } else {
    upnp_file_close_b(file);
    return 0;
  }
  // The byte order found in the signature applies to this offset and to every field of the
  // directory.
  uint32_t ifd0 = get_int32(head + 4, big_endian);
  uint8_t dir[TIFF_IFD_SEARCH_SIZE];
  int32_t n = 0;
  // With an offset outside the file n stays 0, the loop below does not run and the outputs keep
  // their values, yet the result is 1 because the header was valid.
  if (ifd0 < file->file->size && upnp_file_seek_b(file, ifd0, UPNP_SEEK_SET) == ifd0)
    n = upnp_file_read_b(file, dir, TIFF_IFD_SEARCH_SIZE);
  upnp_file_close_b(file);
  // Entries are 12 bytes behind a 2-byte count, so every tag sits on an
  // even offset; the value needs its 4 bytes inside what was read.
  for (int32_t p = 0; p + 12 <= n; p += 2) {
    uint32_t tag = get_int16(dir + p, big_endian);
    // 256 is the width tag, 257 the height tag.
    if (tag != 256 && tag != 257) continue;
    uint32_t type = get_int16(dir + p + 2, big_endian);
    uint32_t value;
    // Type 3 is a 16-bit value placed at the start of the 4-byte field. Reading all 4 bytes would
    // be wrong in big-endian files: 04 00 00 00 is 1024 as 16 bits but 67108864 as 32.
    if (type == 3) {
      value = get_int16(dir + p + 8, big_endian);
    } else if (type == 4) {
      value = get_int32(dir + p + 8, big_endian);
    } else {
      continue;
    }
    // TIFF sorts directory entries by tag, so the width has come before the height and the search
    // can end.
    if (tag == 257) {
      *height = value;
      break;
    }
    *width = value;
    // Together with the loop's own 2 this steps over the value, so that its bytes are not taken
    // for a tag. A 32-bit width at p = 2 continues at 14, the next entry; a 16-bit one at 12, the
    // entry's two unused bytes.
    p += type == 4 ? 10 : 8;
  }
  return 1;
}

// ---- album art ----

int32_t scan_generic_isAlbumArt(const char *path) noexcept {
  if (!path) return 0;
  for (const char *name : kAlbumArtNames)
    if (upnp_istrstr(path, name)) return 1;
  const char *p = upnp_istrstr(path, "AlbumArt_{");
  if (!p) return 0;
  p += strlen("AlbumArt_{");
  // Fewer than 36 characters cannot hold a GUID; after this check p + kGuidLength lies within the
  // text or on its end.
  if (strlen(p) <= kGuidLength - 1 || !matches_guid(p)) return 0;
  const char *rest = p + kGuidLength;
  for (const char *suffix : kAlbumArtGuidSuffixes)
    if (strlen(rest) == strlen(suffix) && upnp_starts_with(rest, suffix)) return 1;
  return 0;
}

db_object *db_add_albumart(const char *path, db_object *object) noexcept {
  char *image = find_folder_image(path);
  if (!image) return object;
  // Only the existence of the image matters here. The two values set below are marks, not a byte
  // range; db_check_albumart_file delivers the actual path and size.
  upnp_free_impl(image);
  object = db_object_set_prop(object, DB_PROP_QH_ALBUM_ART_OFFSET, "1", 1);
  return db_object_set_prop(object, DB_PROP_QH_ALBUM_ART_LENGTH, "1", 1);
}

int32_t db_check_albumart_file(char **path, int32_t *offset, int32_t *length) noexcept {
  if (!path || !offset || !length) return 0;
  char *image = find_folder_image(*path);
  if (!image) return 0;
  upnp_file_info info;
  // The length is handed out as int32_t, so a larger image is refused rather than cut. Up to here
  // nothing of the caller's has changed.
  if (upnp_file_stat(image, &info) != 0 || info.size > INT32_MAX) {
    upnp_free_impl(image);
    return 0;
  }
  if (*path) upnp_free_impl(*path);
  *path = image;
  *offset = 0;
  *length = static_cast<int32_t>(info.size);
  return 1;
}

// ---- parser entries ----

namespace {

db_object *add_title_and_album(const char *path, bool with_album) {
  db_object *object = nullptr;
  char *title = upnp_build_title_from_filename(path);
  if (title) object = db_object_add_prop(object, DB_PROP_DC_TITLE, title, 0);
  // The album is the name of the enclosing folder; BMP files go without one.
  char *album = with_album ? scan_picture__folder_name(path) : nullptr;
  if (album) object = db_object_add_prop(object, DB_PROP_UPNP_ALBUM, album, 0);
  return object;
}

}  // namespace

db_object *png_create_object(const char *path) noexcept {
  if (!path) return nullptr;
  int64_t size = 0;
  uint32_t width = 0, height = 0;
  int32_t depth = 0, mtime = 0;
  // Icons and files without a readable header are not catalogued.
  if (png_get_metadata(path, &size, &width, &height, &depth, &mtime) != 0) return nullptr;
  // Both sides have to be small: 160x160 is dropped, 161x20 is kept.
  if (width <= PICTURE_THUMBNAIL_MAX && height <= PICTURE_THUMBNAIL_MAX) return nullptr;
  db_object *object = add_title_and_album(path, true);
  object = scan_picture__add_number(object, DB_PROP_SIZE, size);
  if (width > 0 && height > 0) object = scan_picture__add_resolution(object, DB_PROP_RESOLUTION, width, height);
  if (width <= PICTURE_THUMBNAIL_MAX && height <= PICTURE_THUMBNAIL_MAX) {
    object = db_object_add_prop(object, DB_PROP_DLNA_PN, "PNG_TN", 1);
  } else if (width <= PNG_LRG_MAX && height <= PNG_LRG_MAX) {
    // A picture with a side above 4096, such as 5000x100, gets no profile.
    object = db_object_add_prop(object, DB_PROP_DLNA_PN, "PNG_LRG", 1);
  }
  object = scan_picture__add_number(object, DB_PROP_QH_MODIFICATION_TIME, mtime);
  object = scan_picture__add_mtime_date(object, mtime);
  return scan_picture__add_tail(object, path);
}

db_object *bmp_create_object(const char *path) noexcept {
  if (!path) return nullptr;
  int64_t size = 0;
  int32_t width = 0, height = 0, bits = 0, mtime = 0;
  db_object *object = add_title_and_album(path, false);
  // Unlike a PNG, a BMP with an unreadable header is still catalogued, with its title and the
  // common tail but no size or date.
  if (bmp_get_metadata(path, &size, &width, &height, &bits, &mtime) == 0) {
    object = scan_picture__add_number(object, DB_PROP_SIZE, size);
    // A negative height is a top-down bitmap; only bottom-up ones get a size.
    if (width > 0 && height > 0) object = scan_picture__add_resolution(object, DB_PROP_RESOLUTION, width, height);
    object = scan_picture__add_number(object, DB_PROP_QH_MODIFICATION_TIME, mtime);
    object = scan_picture__add_mtime_date(object, mtime);
  }
  return scan_picture__add_tail(object, path);
}

db_object *picture_create_object(const char *path) noexcept {
  upnp_file_info info;
  if (!path || upnp_file_stat(path, &info) != 0) return nullptr;
  char *extension = extension_of(path);
  bool gif = extension_is(extension, "gif");
  bool tiff_name = extension_is(extension, "tiff");
  bool tiff = tiff_name || extension_is(extension, "tif");
  // Only the flags are needed from here on, and freeing now leaves nothing to release on the early
  // return below.
  if (extension) upnp_free_impl(extension);
  bool has_resolution = false;
  uint32_t width = 0, height = 0;
  if (gif) {
    uint8_t head[kGifHeaderRead];
    // A file named .gif without a GIF signature stays in the catalogue, just without a resolution.
    if (scan_picture__read_head(path, head, kGifHeaderRead) &&
        (memcmp(head, "GIF89a", 6) == 0 || memcmp(head, "GIF87a", 6) == 0)) {
      // GIF stores its sides little-endian: 40 01 F0 00 is 320x240.
      width = le16(head + 6);
      height = le16(head + 8);
      has_resolution = true;
    }
  } else if (tiff) {
    if (db_get_tiff_image_resolution(path, &width, &height)) {
      has_resolution = true;
    } else if (tiff_name) {
      return jpg_create_object(path);
    }
  }
  db_object *object = add_title_and_album(path, true);
  if (has_resolution) object = scan_picture__add_resolution(object, DB_PROP_RESOLUTION, width, height);
  object = scan_picture__add_number(object, DB_PROP_QH_MODIFICATION_TIME, info.modification_time);
  object = scan_picture__add_number(object, DB_PROP_SIZE, info.size);
  object = scan_picture__add_mtime_date(object, info.modification_time);
  return scan_picture__add_tail(object, path);
}

int32_t db_add_picture(const char *path, int32_t location, char) noexcept {
  uint64_t start = getSystemTime();
  return scan_picture__hand_over(picture_create_object(path), path, location, start);
}

// A PNG that is unreadable or icon-sized yields a null object, which the hand-over turns into
// UPNP_E_FAILED.
int32_t db_add_png(const char *path, int32_t location, char) noexcept {
  uint64_t start = getSystemTime();
  return scan_picture__hand_over(png_create_object(path), path, location, start);
}

int32_t db_add_bmp(const char *path, int32_t location, char) noexcept {
  uint64_t start = getSystemTime();
  return scan_picture__hand_over(bmp_create_object(path), path, location, start);
}
