#pragma once

#include <cstddef>
#include <cstdint>

// The MP3 parser and the system's ID3 tag reader. mp3_get_metadata reads an
// ID3v2 tag (2.2, 2.3, 2.4; 2.4 frame sizes 7 bits per byte, with the plain
// reading of 2.3 for writers that kept it; the whole-tag unsynchronisation of
// 2.2 and 2.3 undone as the frames are read, and a cover it changed left to
// the folder image) at the start of a file, the first MPEG audio
// Layer III frame behind it (with a Xing or VBRI header for VBR files) and an
// ID3v1 tag at its end. The AAC and Ogg/FLAC parsers call it for files that
// carry ID3 tags (leaving the frame outputs null); the MP4 tag reader maps
// "gnre" numbers through g_GenreList; album-art delivery reads the embedded
// cover through the qh:albumArtOffset and qh:albumArtLength the parser stores.

struct db_object;
struct upnp_buffered_file;

// Number of ID3v1 genre names (with the Winamp extensions).
constexpr int32_t ID3_GENRE_COUNT = 148;
// The tag walk never reaches past this offset, whatever the header claims.
constexpr uint32_t ID3_TAG_END_MAX = 2500000;
// Text frames longer than this are skipped unread.
constexpr int32_t ID3_TEXT_FRAME_MAX = 2048;
// Rating frames longer than this are skipped unread.
constexpr int32_t ID3_POPM_FRAME_MAX = 1024;
// The search for the first audio frame gives up after this many bytes.
constexpr int32_t MP3_FRAME_SEARCH_MAX = 50000;
// Bytes of a frame handed to mp3_get_frame_info (header and Xing/VBRI area).
constexpr int32_t MP3_FRAME_PROBE_SIZE = 256;
// Read buffer of the tag reader.
constexpr uint32_t MP3_READ_BUFFER_SIZE = 4096;
// Size of the ID3v1 tag at the end of a file.
constexpr int32_t ID3V1_TAG_SIZE = 128;

// Bits of the second flag byte of a version 4 frame header. A group byte
// and then a 4-byte data length lead the body when their bits are set.
constexpr int32_t ID3_V4_FRAME_GROUPED = 0x40;
constexpr int32_t ID3_V4_FRAME_COMPRESSED = 0x08;
constexpr int32_t ID3_V4_FRAME_ENCRYPTED = 0x04;
constexpr int32_t ID3_V4_FRAME_UNSYNCHRONISED = 0x02;
constexpr int32_t ID3_V4_FRAME_DATA_LENGTH = 0x01;

// Genre names of ID3v1, index 0 "Blues" to 147 "SynthPop".
extern const char *const g_GenreList[ID3_GENRE_COUNT];

// Bit rates in kbit/s: 9 rows (version index 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5,
// times 3, plus layer - 1) of 16 bit-rate indices.
extern const int16_t aBitrate[9 * 16];

// Sampling rates in Hz: 3 rows (MPEG-1, MPEG-2, MPEG-2.5) of 4 indices.
extern const int32_t aFrequency[3 * 4];

// ---- Parser entry ----

// Reads the MP3 file at path, builds its music-track object and hands it to
// db_createobject_add_to_db, whose result it returns. filter is ignored.
int32_t db_add_mp3(const char *path, int32_t location, char filter) noexcept;

// Builds the object db_add_mp3 hands over (tags, audio values, compilation
// rule, album art), without handing it over; the caller releases it. Null
// only for a null path or when memory runs out.
[[nodiscard]] db_object *mp3_create_object(const char *path) noexcept;

// ---- Readers ----

// Reads the file's tags and first audio frame into the outputs, which are
// all cleared first. Texts (title, artist, album_artist, album, genre,
// composer, year as "YYYY-01-01", duration as "H:MM:SS") are new blocks of
// the accounting allocator owned by the caller. bitrate, channels and
// sampling_rate may be null: no audio frame is looked for then; every other
// output must be given or nothing is read. compilation is never set. Returns
// 0 when the file was read, 2 for a missing argument, 14 when it cannot be
// stated or opened.
int32_t mp3_get_metadata(const char *path, char **title, char **artist, char **album_artist, char **album,
                         char **genre, char **composer, char **year, char **duration, int32_t *track,
                         int32_t *disc, int32_t *discs, int64_t *size, int32_t *art_offset,
                         int32_t *art_length, int32_t *compilation, int32_t *mtime, int32_t *bitrate,
                         int32_t *channels, int32_t *sampling_rate, int32_t *rating) noexcept;

// Decodes the frame header at frame (length bytes) and a Xing or VBRI header
// behind it. bitrate in kbit/s (0 for a free or forbidden index), duration in
// ms for audio_bytes of audio (Xing/VBRI frame count when found, else the
// byte count over the bit rate), vbr 1 for constant and 2 for a Xing/VBRI
// file. The outputs keep 0, 0, 1 for a frame that is not an MPEG audio header.
void mp3_get_frame_info(const uint8_t *frame, int32_t length, int64_t audio_bytes, int32_t *bitrate,
                        int64_t *duration, int32_t *vbr, int32_t *channels, int32_t *sampling_rate) noexcept;

// Reads the body of one ID3v2 text frame of size bytes at the reader's
// position and returns it as new UTF-8 text (trailing blanks removed), or
// null. version is the tag's major version; flags the frame's second flag
// byte, of which version 4 reads the ID3_V4_FRAME_ bits: the group byte and
// data length are stepped over, unsynchronisation is undone, and compressed
// or encrypted text is null. A frame that is too large is skipped, so the
// reader always ends behind the body unless a read fails.
[[nodiscard]] char *id3_read_text_frame(upnp_buffered_file *file, int32_t size, int32_t version,
                                        int32_t flags) noexcept;

// Resolves an ID3v2 content type: "(17)(18)" becomes "Rock,Techno", "(RX)"
// "Remix", "(CR)" "Cover", "((text)" "text)", "(200)" stays; a text that does
// not begin with '(' is copied. Returns a new text, or null for null or when
// memory runs out.
[[nodiscard]] char *id3_resolve_content_type(const char *text) noexcept;

// Returns the ID3v1 genre name of index, or null outside 0..147.
const char *id3_genre_name(int32_t index) noexcept;
