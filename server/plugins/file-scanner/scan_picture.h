#pragma once

#include <cstdint>

// Picture parsers other than JPEG (PNG, BMP, TIFF, GIF sizes) and the
// album-art helpers that the music and video parsers and album-art delivery
// use: album-art file names are not catalogued as pictures, and a folder
// image takes the place of a picture embedded in a media file.

struct db_object;

// Pictures of at most this size on both sides are icons: PNG files that
// small are not catalogued, and JPEG and PNG files that small are thumbnails.
constexpr uint32_t PICTURE_THUMBNAIL_MAX = 160;
// PNG pictures up to this size on both sides get the profile PNG_LRG.
constexpr uint32_t PNG_LRG_MAX = 4096;
// Bytes of the directory the TIFF size reader searches.
constexpr int32_t TIFF_IFD_SEARCH_SIZE = 511;

// ---- Parser entries (each returns the hand-over's result, or 14 when
//      nothing was handed over; filter is ignored) ----

// TIFF and GIF; a ".tiff" file without TIFF header goes to db_add_jpg.
int32_t db_add_picture(const char *path, int32_t location, char filter) noexcept;
int32_t db_add_png(const char *path, int32_t location, char filter) noexcept;
int32_t db_add_bmp(const char *path, int32_t location, char filter) noexcept;

// The objects those entries hand over, without handing them over; null when
// the entry would catalogue nothing. The caller releases them.
// picture_create_object hands a ".tiff" file without TIFF header to
// jpg_create_object.
[[nodiscard]] db_object *picture_create_object(const char *path) noexcept;
[[nodiscard]] db_object *png_create_object(const char *path) noexcept;
[[nodiscard]] db_object *bmp_create_object(const char *path) noexcept;

// ---- Readers ----

// PNG header: 0, or -1 when the file cannot be read or is no PNG.
int32_t png_get_metadata(const char *path, int64_t *size, uint32_t *width, uint32_t *height, int32_t *bit_depth,
                         int32_t *mtime) noexcept;

// BMP header (BITMAPINFOHEADER only): 0, -1 for a file that is not a
// supported BMP, 2 for a missing argument.
int32_t bmp_get_metadata(const char *path, int64_t *size, int32_t *width, int32_t *height, int32_t *bit_count,
                         int32_t *mtime) noexcept;

// TIFF size from IFD0: 0 when the file does not start with a TIFF header, 1
// otherwise (also when it cannot be opened; the outputs then stay as they
// are).
int32_t db_get_tiff_image_resolution(const char *path, uint32_t *width, uint32_t *height) noexcept;

// ---- Album art ----

// 1 when the file name is an album-art name ("Folder.jpg",
// "AlbumArtSmall.jpg", "AlbumArt_{GUID}_Small.jpg" or "..._Large.jpg", case
// ignored), else 0.
int32_t scan_generic_isAlbumArt(const char *path) noexcept;

// Marks the object as having album art (qh:albumArtOffset and
// qh:albumArtLength 1) when the folder of path holds a folder image; returns
// the object to go on with.
[[nodiscard]] db_object *db_add_albumart(const char *path, db_object *object) noexcept;

// When the folder of *path holds a folder image, replaces *path (a block of
// the accounting allocator, freed here) by the image's path, sets *offset to
// 0 and *length to its size and returns 1; else 0 and nothing changes.
int32_t db_check_albumart_file(char **path, int32_t *offset, int32_t *length) noexcept;
