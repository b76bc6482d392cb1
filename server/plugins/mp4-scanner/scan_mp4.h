#pragma once

// The MP4 parser: reads the box structure of an ISO base media file (MP4,
// M4A, M4V, MOV, 3GP) once from the first byte to the end and fills an
// mp4_media_info with what the catalogue and the DLNA profile decision
// need. It decodes no media; the only media bytes it reads are those of the
// first audio sample, which the AAC configuration probe looks at to tell
// plain AAC from HE-AAC.
//
// The AAC file parser fills the same record and reads the same profile
// table (system 7); the RTSP MP4 reader shares aac_get_br.

#include <cstddef>
#include <cstdint>

struct db_object;
struct upnp_buffered_file;

// Read buffer of the box walk.
constexpr uint32_t MP4_READ_BUFFER_SIZE = 4096;
// Container levels the walk enters; deeper levels are skipped whole, so a
// crafted file cannot exhaust the stack. Real files nest about ten deep.
constexpr int32_t MP4_MAX_DEPTH = 32;
// Bytes of the AAC decoder-specific configuration that are kept.
constexpr int32_t MP4_AAC_CONFIG_MAX = 10;
// Largest raw AAC frame per channel: 6144 bits.
constexpr uint32_t MP4_AAC_FRAME_MAX_PER_CHANNEL = 768;
// The most channels an AAC program configuration can describe.
constexpr int32_t MP4_AAC_MAX_CHANNELS = 48;
// Seconds from 1904-01-01 (the box clock) to 1970-01-01.
constexpr uint32_t MP4_EPOCH_OFFSET = 2082844800u;

// Codes of mp4_media_info.audio_codec.
enum mp4_audio_codec : int32_t {
  MP4_AUDIO_UNKNOWN = 0,  // also protected content
  MP4_AUDIO_AAC_LC = 1,
  MP4_AUDIO_AAC_SBR = 2,
  MP4_AUDIO_AAC_SBR_PS = 3,
  MP4_AUDIO_AAC_LTP = 5,
  MP4_AUDIO_AMR = 6,         // "samr"
  MP4_AUDIO_AMR_WBPLUS = 7,  // "sawp"
};

// Codes of mp4_media_info.video_codec.
enum mp4_video_codec : int32_t {
  MP4_VIDEO_MPEG4 = 0,  // "mp4v"
  MP4_VIDEO_H264 = 1,   // "avc1"
  MP4_VIDEO_H263 = 2,   // "s263"
  MP4_VIDEO_OTHER = 3,
};

// Values of mp4_media_info.system (the container family).
enum mp4_system : int32_t {
  MP4_SYSTEM_NONE = 0,
  MP4_SYSTEM_MP4 = 1,
  MP4_SYSTEM_3GPP = 6,
  MP4_SYSTEM_ADTS = 7,  // the AAC file parser's
};

// The result of one parse. The caller zero-fills it; fields the parser
// never reaches stay zero or null. The owned texts are blocks of the
// accounting allocator that belong to the record's owner, who frees them
// with mp4_media_info_release or hands them over to a media object.
struct mp4_media_info {
  const char *path;  // not owned
  int64_t file_size;
  char *title;
  char *artist;
  char *album;
  char *genre;
  char *author;
  char *description;
  char *date;          // creation date or tag date
  char *duration;      // "H:MM:SS"
  char *album_artist;  // only the AAC file parser fills it
  uint32_t track_number;
  uint32_t rating;  // 0 to 5
  uint32_t art_offset;  // embedded JPEG cover: file offset and length
  uint32_t art_length;
  int32_t compilation;
  int64_t modification_time;  // seconds
  int32_t bitrate;            // only the AAC refinement sets it
  int32_t channels;
  int32_t sampling_rate;  // Hz
  int32_t has_video;      // a track with handler "vide" was seen
  int32_t has_audio;      // a track with handler "soun" was seen
  int32_t width;
  int32_t height;
  int32_t video_level_code;  // MPEG-4 Visual: profile/level byte; H.264, H.263: negative codes
  double frame_rate;
  int32_t total_kbps;
  int32_t video_kbps;
  int32_t audio_kbps;
  int32_t audio_codec;  // mp4_audio_codec
  int32_t video_codec;  // mp4_video_codec
  int32_t video_profile;  // keys of the profile decision
  int32_t audio_profile;
  int32_t system;  // mp4_system
  const char *dlna_profile;  // points into g_MP4_Profiles
  const char *mime_type;     // constant
  // 1 for a protected codec ("drms", "drmi"). The field is "protected" in
  // the file-format documentation; that word is reserved in C++.
  int32_t is_protected;
};

// One box header as read.
struct mp4_box_header {
  uint32_t size;  // the 32-bit size field
  char type[5];   // four type bytes and a NUL
  int64_t large_size;  // the 64-bit size for size 1, the file size for size 0, else size
};

// The walk's working record; zero-filled by mp4_get_metadata and living
// for one call. Its buffers belong to it and are freed at the end.
struct mp4_parse_state {
  mp4_media_info *info;
  int64_t position;  // bytes consumed; kept equal to the reader's position
  uint8_t *payload;  // body of the box being read (accounting allocator)
  uint32_t payload_size;
  char handler[5];   // handler type of the current track; empty when none
  uint32_t track_id;  // of the last "tkhd" or "tfhd"
  char major_brand[5];       // lower-cased
  char *compatible_brands;   // lower-cased, NUL-terminated (accounting allocator)
  uint32_t compatible_brands_size;
  int64_t video_frames;  // sum of the video track's "stts" sample counts
  int64_t timescale;     // "mvhd" units per second
  int64_t movie_duration;
  int64_t audio_bytes;  // sum of the audio track's sample sizes
  int64_t video_bytes;
  int64_t first_audio_offset;
  uint32_t first_audio_size;
  // Position just behind the header of the last "stsd", "stts" and "stsz"
  // of the current "mdia"; 0 when not seen. Read again when the track's
  // handler comes after its sample tables.
  int64_t stsd_at;
  int64_t stts_at;
  int64_t stsz_at;
  uint32_t audio_track_id;
  uint32_t default_sample_size;  // of the last "tfhd"
  uint8_t aac_config[MP4_AAC_CONFIG_MAX];
  int32_t aac_config_length;
  int32_t depth;  // container levels entered
};

// A box reader: the box's header has been read (position stands behind
// it); end is the absolute offset where the enclosing level ends. The
// reader leaves position and the file at the end of the box, or at end
// when the box ends its level.
typedef void (*mp4_box_reader)(upnp_buffered_file *file, const mp4_box_header *header, int64_t end,
                               mp4_parse_state *state);

// One row of the dispatch table.
struct mp4_box_type {
  char type[5];
  mp4_box_reader reader;
};

// Rows of g_MP4_Box_Types before its zero row.
constexpr size_t MP4_BOX_TYPE_ROWS = 90;

// ---- DLNA profile tables ----

constexpr size_t MP4_AUDIO_PORTION_ROWS = 17;
constexpr size_t MP4_VIDEO_PORTION_ROWS = 24;
// Rows of g_MP4_Profiles before its zero row.
constexpr size_t MP4_PROFILE_ROWS = 341;

// One audio class: it matches a track of its codec whose rate in kbit/s is
// at most max_kbps and whose sampling rate and channel count are listed
// (the lists end with 0; an empty list matches nothing).
struct mp4_audio_portion {
  int32_t audio_id;  // the audio key it gives
  int32_t audio_codec;
  int32_t max_kbps;
  int32_t sampling_rates[12];
  int32_t channels[10];
};

// A video level code with its bit-rate limit in kbit/s (0: none).
struct mp4_video_level {
  int32_t code;
  int32_t max_kbps;
};

// A picture size: exact (width, height and a frame rate of at most
// frame_rate) or, with up_to, any size within it below frame_rate.
struct mp4_video_resolution {
  int16_t width;  // 0 ends the list
  int16_t height;
  int16_t frame_rate;
  int16_t up_to;
};

// One video class: a level code of its list within that code's limit, a
// video rate within max_kbps (0: none) and a listed picture size.
struct mp4_video_portion {
  int32_t video_id;  // the video key it gives
  int32_t level_count;
  mp4_video_level levels[10];
  int32_t max_kbps;
  mp4_video_resolution resolutions[60];
};

// One DLNA profile: the key triple, the name, the MIME type (null for the
// families no parser produces) and the largest total rate in kbit/s (0:
// none).
struct mp4_dlna_profile {
  int32_t video_id;
  int32_t system;
  int32_t audio_id;
  const char *name;
  const char *mime_type;
  int32_t max_total_kbps;
};

extern const mp4_audio_portion AudioPortion[MP4_AUDIO_PORTION_ROWS];
extern const mp4_video_portion VideoPortion[MP4_VIDEO_PORTION_ROWS];
// Searched in order, the first fitting row wins; ended by a zero row. The
// AAC file parser reads the system-7 rows.
extern const mp4_dlna_profile g_MP4_Profiles[MP4_PROFILE_ROWS + 1];

// The box dispatch table: type to reader, ended by a zero row. "\xA9" is
// the byte of the item-list atoms' copyright sign.
extern const mp4_box_type g_MP4_Box_Types[MP4_BOX_TYPE_ROWS + 1];

// ---- Entry ----

// Parses the file at path into a zero-filled info. Nothing happens when an
// argument is null or the file cannot be stat-ed or opened (path, file_size
// and modification_time are set after a successful stat).
void mp4_get_metadata(const char *path, mp4_media_info *info) noexcept;

// Frees the owned texts of the record and sets them to null; null does nothing.
void mp4_media_info_release(mp4_media_info *info) noexcept;

// The parser entry of the scanner's extension table for the MP4 family:
// parses the file, builds its item (title, then the properties of
// mp4_metadata_DbObjects, then the extension) and hands it to
// db_createobject_add_to_db, whose result it returns. filter is not used.
int32_t db_add_mp4(const char *path, int32_t location, char filter) noexcept;

// Builds the item of a file that mp4_get_metadata has parsed into info:
// the title (the file name when the tags give none), the properties of
// mp4_metadata_DbObjects and the extension. The caller owns the object and
// still releases the record, whose texts the object has taken over.
[[nodiscard]] db_object *mp4_create_object(const char *path, mp4_media_info *info) noexcept;

// Adds the properties of a parsed file to object and returns the new head.
// The record's texts are handed over to the object (the record's fields
// are null afterwards); path stays the caller's.
[[nodiscard]] db_object *mp4_metadata_DbObjects(db_object *object, mp4_media_info *info,
                                                const char *path) noexcept;

// Returns a new copy (accounting allocator) of the DLNA profile name of the
// file at path, or null when it has none.
[[nodiscard]] char *mp4_get_dlna_profile(const char *path) noexcept;

// ---- DLNA profile decision ----

// Sets audio_profile, video_profile, dlna_profile and mime_type from the
// record's codec, rate and size facts; nothing is chosen without audio.
void mp4_map_profile(mp4_media_info *info) noexcept;

// The first row of g_MP4_Profiles with the key triple whose maximum allows
// total_kbps (0 passes every maximum), or null.
const mp4_dlna_profile *mp4_profile_lookup(int32_t video_id, int32_t system, int32_t audio_id,
                                           int32_t total_kbps) noexcept;

// ---- Walk ----

// Reads one header at the current position. With count 1 the header length
// (8, or 16 for a 64-bit size) is added to position. Returns 0, or 14 when
// fewer bytes than the header needs are left in the file.
int32_t mp4_read_box_header(upnp_buffered_file *file, mp4_parse_state *state, mp4_box_header *header,
                            int32_t count) noexcept;

// Walks the boxes from position up to end, dispatching by type.
void mp4_atom_get_metadata(upnp_buffered_file *file, const mp4_box_header *parent, int64_t end,
                           mp4_parse_state *state) noexcept;

// The trace hook of the MP4 and AAC code; it writes nothing.
void mp4scan_trace(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// ---- Box readers (rows of g_MP4_Box_Types) ----

void mp4_parse_container_box(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_meta(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_skip_to_next_box(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_ftyp(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_mvhd(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_tkhd(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_hdlr(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_mehd(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;

// Boxes that are skipped: nothing of them is kept. The readers of "vmhd"
// and "smhd" carry each other's names, as they always have.
constexpr mp4_box_reader mp4_parse_mdat = mp4_skip_to_next_box;
constexpr mp4_box_reader mp4_parse_drm = mp4_skip_to_next_box;
constexpr mp4_box_reader mp4_parse_mdhd = mp4_skip_to_next_box;
constexpr mp4_box_reader mp4_parse_smhd = mp4_skip_to_next_box;
constexpr mp4_box_reader mp4_parse_vmhd = mp4_skip_to_next_box;

// Sample tables, codec detection and movie fragments.
void mp4_parse_stsd(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_stts(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_stsz(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_stco(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_tfhd(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_trun(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;

// Tags and cover art (item-list atoms, 3GPP user data).
void mp4_parse__nam(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse__ART(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse__alb(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse__gen(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse__day(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_gnre(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_trkn(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_cpil(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_covr(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_rate(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_titl(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_auth(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_dscp(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_perf(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_yrrc(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;
void mp4_parse_cprt(upnp_buffered_file *, const mp4_box_header *, int64_t, mp4_parse_state *) noexcept;

// Keeps the cover at *art_offset (length *art_length) only when it is a
// JFIF JPEG: both become 0 otherwise and when its first 12 bytes cannot be
// read. The reader's position is restored.
void mp4_parse_scan_cover(upnp_buffered_file *file, uint32_t *art_length, uint32_t *art_offset) noexcept;

// Replaces *field (freeing it) with the text of a 3GPP text box: UTF-16
// with a byte-order mark is converted to UTF-8; other text is taken as it
// stands up to its first 0 byte, every byte below 32 turned into '.'. An
// empty text leaves *field null.
void mp4_3gpp_text(const uint8_t *bytes, uint32_t length, char **field) noexcept;

// ---- Codec details ----

// Reads the "esds" of an "mp4a" sample entry. body is the "stsd" body cut
// at the end of its first entry (the entry's "esds" type sits at 48).
// Keeps the decoder-specific configuration in the state and may set
// channels and sampling rate; returns the mp4_audio_codec code (AAC LC when
// there is no usable "esds").
int32_t get_AAC_profile(const uint8_t *body, uint32_t length, int32_t *channels, int32_t *sampling_rate,
                        mp4_parse_state *state) noexcept;

// The AAC sampling frequency of an index (its low 4 bits): 0 to 11 give
// 96000 down to 8000 Hz, any other index 0.
int32_t aac_get_br(int32_t index) noexcept;

// Runs the AAC configuration probe over the track's configuration and its
// first audio sample and takes its kind, channels and rate. Returns 0 (also
// when there is nothing to refine), 2 for a null argument, 8 without
// memory, 14 when the sample cannot be read or probed.
int32_t mp4_enhance_aac(mp4_parse_state *state, upnp_buffered_file *file) noexcept;
