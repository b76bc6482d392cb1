#pragma once

#include <cstddef>
#include <cstdint>

// The Advanced Systems Format reader behind the Windows Media entries (WMA,
// WMV, ASF): the header objects with their tags, stream formats, bit rates,
// embedded picture and protection flag, and the index objects behind the
// data that turn play times into packets for DLNA time seek. Only the
// header, the 50-byte head of the data object and the index objects are
// read; packets never are.
//
// Everything in a file is little-endian and texts are UTF-16LE. Every read
// from a buffer is checked against an end: the buffer's, and inside an
// object the object's or the value's, so a damaged length can never make a
// reader leave the bytes it belongs to.

struct upnp_timeseek_info;

// An object identifier in the byte order the file stores it (the first
// three fields little-endian).
struct asf_guid {
  uint8_t bytes[16];
};
static_assert(sizeof(asf_guid) == 16, "a GUID is 16 bytes in the file");

// Bytes of the header object's own fields and of every object head.
constexpr uint32_t ASF_HEADER_OBJECT_HEAD = 30;
constexpr uint32_t ASF_OBJECT_HEAD = 24;
// The fixed head of the data object that follows the header: the first data
// packet starts this far behind the header object.
constexpr uint32_t ASF_DATA_OBJECT_HEAD = 50;
// Stream numbers are 7 bits.
constexpr uint32_t ASF_MAX_STREAMS = 128;

extern const asf_guid ASF_HEADER_OBJECT;
extern const asf_guid ASF_DATA_OBJECT;
extern const asf_guid ASF_FILE_PROPERTIES_OBJECT;
extern const asf_guid ASF_STREAM_PROPERTIES_OBJECT;
extern const asf_guid ASF_HEADER_EXTENSION_OBJECT;
extern const asf_guid ASF_CONTENT_DESCRIPTION_OBJECT;
extern const asf_guid ASF_EXTENDED_CONTENT_DESCRIPTION_OBJECT;
extern const asf_guid ASF_METADATA_LIBRARY_OBJECT;
extern const asf_guid ASF_EXTENDED_STREAM_PROPERTIES_OBJECT;
extern const asf_guid ASF_STREAM_BITRATE_PROPERTIES_OBJECT;
extern const asf_guid ASF_SIMPLE_INDEX_OBJECT;
extern const asf_guid ASF_INDEX_OBJECT;
extern const asf_guid ASF_AUDIO_MEDIA;
extern const asf_guid ASF_VIDEO_MEDIA;
extern const asf_guid ASF_RESERVED_1;

// What the header walk found. Zero it (asf_media_info_clear) before a walk;
// the texts are UTF-8 on the accounting allocator and belong to the record
// until asf_media_info_clear frees them or a caller takes them over.
struct asf_media_info {
  int64_t play_duration;          // 100-ns units, preroll removed
  uint32_t channels;              // first audio stream
  uint32_t sampling_rate;         // first audio stream
  uint32_t avg_bytes_per_second;  // first audio stream, or stream 1's data rate / 8
  uint32_t width;                 // last video stream read
  uint32_t height;
  int32_t frame_rate;    // frames per second, rounded
  int32_t audio_stream;  // 1 once an audio stream was seen
  int32_t video_stream;  // number of the first video stream
  uint32_t stream_bitrate[ASF_MAX_STREAMS];  // bit/s by stream number
  char *title;
  char *author;
  char *copyright;
  char *description;
  char *album;
  char *album_artist;
  char *genre;
  char *composer;
  char *year;  // "YYYY-01-01"
  uint32_t shared_rating;  // 0..99 of "WM/SharedUserRating"
  char *sdb_rating;        // decimal text, 0..100
  uint32_t track_number;
  uint32_t art_offset;  // file offset of the embedded picture's bytes
  uint32_t art_length;
  uint32_t video_bitrate;  // bit/s
};

// One entry of a small list looked up by name. The list owns the names;
// data stays the caller's.
struct asf_named_entry {
  char *name;
  int32_t value1;
  int32_t value2;
  void *data;
  int32_t flag;
  asf_named_entry *next;
};

// ---- Bounds-checked little-endian readers ----
//
// Each reads at *position of a buffer of length bytes. When the value would
// pass the end it returns -1 and changes nothing; otherwise it stores the
// value (when out is given), moves *position behind it and returns 0.

int asf_read_u8(const uint8_t *buffer, uint32_t length, uint32_t *position, uint8_t *out) noexcept;
int asf_read_u16(const uint8_t *buffer, uint32_t length, uint32_t *position, uint16_t *out) noexcept;
int asf_read_u32(const uint8_t *buffer, uint32_t length, uint32_t *position, uint32_t *out) noexcept;
int asf_read_u64(const uint8_t *buffer, uint32_t length, uint32_t *position, uint64_t *out) noexcept;
int asf_read_guid(const uint8_t *buffer, uint32_t length, uint32_t *position, asf_guid *out) noexcept;

// Copies n bytes into a new block stored in *out (the caller frees it);
// -1 also when memory runs out, *out then null.
int asf_read_block(const uint8_t *buffer, uint32_t length, uint32_t *position, uint32_t n,
                   uint8_t **out) noexcept;

// Copies n bytes of UTF-16 into a new block with two zero bytes behind them
// (the caller frees it); -1 also when memory runs out, *out then null.
int asf_read_utf16(const uint8_t *buffer, uint32_t length, uint32_t *position, uint32_t n,
                   uint8_t **out) noexcept;

// Reads a value whose size code is 1, 2 or 3 (8, 16 or 32 bits); code 0
// reads nothing and stores 0.
int asf_read_sized(const uint8_t *buffer, uint32_t length, uint32_t *position, int size_code,
                   uint32_t *out) noexcept;

// ---- Header block ----

// Returns a new block with the header object and the head of the data
// object behind it (the caller frees it) and its length in *length; null
// when the file cannot be read, is not long enough, or declares a header
// larger than itself (refused before anything is allocated).
[[nodiscard]] uint8_t *asf_read_header_block(const char *path, uint32_t *length) noexcept;

// Zeroes the record after freeing its texts; null is ignored.
void asf_media_info_clear(asf_media_info *info) noexcept;

// Walks the header held in buffer from *position: the header object's
// fields, every header object, then the data object's head. Returns 0 when
// all of it was read, -1 when the buffer ended inside an object, an object
// size did not fit, or a value had an unknown type, -2 without record.
// Whatever was found before an error stays in info.
int asf_get_objects(const uint8_t *buffer, uint32_t length, uint32_t *position,
                    asf_media_info *info) noexcept;

// Reads the value of "WM/Picture" at *position (value_length bytes) and
// sets art_offset and art_length to the picture's bytes, or both to 0 when
// the value's lengths disagree. Returns -1 when the value does not fit in
// the buffer, else 0.
int parse_wmpicture(const uint8_t *buffer, uint32_t length, uint32_t *position,
                    asf_media_info *info, uint32_t value_length) noexcept;

// Reads the extended stream properties object starting at *position
// (object_size bytes, head included), with the stream properties object it
// may carry. Returns 0 with *position behind the object, or -1.
int parse_extended_stream_properties(const uint8_t *buffer, uint32_t length, uint32_t *position,
                                     uint64_t object_size, asf_media_info *info) noexcept;

// Finds the first object with the guid among the header objects of a header
// block (from the header object's head on; a size of 0 ends the search).
// Returns 0 with its offset in *position, or -1.
int asf_find_header_object(const uint8_t *buffer, uint32_t length, const asf_guid *guid,
                           uint32_t *position) noexcept;

// ---- Files ----

// Parses the file and hands out what it found. Every out-argument may be
// null. Texts are new UTF-8 texts the caller frees; all outs are cleared
// first, so a file that is not ASF gives only size and modification time.
// Durations are "H:MM:SS.mmm" texts; bit rates kbit/s; rating 0..5.
void asf_get_metadata2(const char *path, char **title, char **artist, char **album,
                       char **album_artist, char **genre, char **composer, char **date,
                       char **duration, uint32_t *track_number, int64_t *size,
                       uint32_t *art_offset, uint32_t *art_length, int32_t *modification_time,
                       uint32_t *channels, uint32_t *sampling_rate, uint32_t *audio_kbps,
                       uint32_t *width, uint32_t *height, uint32_t *video_kbps, uint32_t *rating,
                       char **description, int32_t *frame_rate) noexcept;

// asf_get_metadata2 without the frame rate.
void asf_get_metadata(const char *path, char **title, char **artist, char **album,
                      char **album_artist, char **genre, char **composer, char **date,
                      char **duration, uint32_t *track_number, int64_t *size,
                      uint32_t *art_offset, uint32_t *art_length, int32_t *modification_time,
                      uint32_t *channels, uint32_t *sampling_rate, uint32_t *audio_kbps,
                      uint32_t *width, uint32_t *height, uint32_t *video_kbps, uint32_t *rating,
                      char **description) noexcept;

// 1 when the first stream properties object of the file's header has its
// encrypted-content flag set, else 0 (also when the header cannot be read).
int asf_is_protected(const char *path) noexcept;

// ---- Time seek ----

// Builds the time-seek table of the file: packet geometry from the file
// properties, seek points from an index object behind the data when there
// is one. Returns 1 and a new record in *out that the caller owns (free
// with upnp_timeseek_free), or 0 when the file is not seekable ASF with
// packets (broadcast files included), cannot be read, or memory runs out.
int asf_get_seek_info(const char *path, upnp_timeseek_info **out) noexcept;

// Looks for a simple index or index object from the file offset on and
// fills the seek points of info from it. 1 on success, 0 otherwise (info
// then has no points).
int asf_get_index(const char *path, int64_t offset, upnp_timeseek_info *info) noexcept;

// Fill the seek points of info from one index object: body is what follows
// its 24-byte head, object_size the object's size with the head. 1 on
// success; 0 for a malformed object or packet numbers beyond the packet
// count, info then without points.
int asf_parse_simple_index(const uint8_t *body, uint64_t object_size, upnp_timeseek_info *info) noexcept;
int asf_parse_index(const uint8_t *body, uint64_t object_size, upnp_timeseek_info *info) noexcept;

// ---- Named entries ----

// Returns the first entry whose name equals name, or null.
asf_named_entry *asf_named_entry_find(asf_named_entry *list, const char *name) noexcept;

// Puts a new entry with a copy of name in front of list and returns the new
// head, or null when memory runs out (the list is then unchanged).
[[nodiscard]] asf_named_entry *asf_named_entry_prepend(asf_named_entry *list, const char *name,
                                                       int32_t value1, int32_t value2, void *data,
                                                       int32_t flag) noexcept;

// Frees every entry and its name; null is ignored.
void asf_named_entry_release(asf_named_entry *list) noexcept;
