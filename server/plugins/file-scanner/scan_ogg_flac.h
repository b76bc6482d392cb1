#pragma once

#include <cstdint>

// The Ogg Vorbis and FLAC parser. It reads three layouts: an Ogg stream
// carrying Vorbis, an Ogg stream carrying FLAC, and a native FLAC file. It
// takes the Vorbis comments (the tag format both codecs share), the
// duration (from the FLAC STREAMINFO block, or from the granule position of
// the last Ogg page) and a JPEG cover from a FLAC PICTURE block; files that
// carry ID3 tags go to the MP3 parser's tag reader. The file is read
// through a 4096-byte buffered reader, mostly byte by byte.

struct db_object;

// Read buffer of the parser.
constexpr uint32_t OGG_FLAC_READ_BUFFER_SIZE = 4096;
// Comments longer than this (typically pictures kept in comments) are
// skipped unread.
constexpr uint32_t OGG_FLAC_COMMENT_MAX = 8192;
// The last Ogg page is looked for in this many bytes at the end of the file.
constexpr int64_t OGG_LAST_PAGE_SEARCH = 8192;
// At most this many streams of an Ogg file are looked at for their codec.
constexpr int32_t OGG_FIRST_PAGES_MAX = 16;
// The MIME type of an Ogg file that carries audio only; the extension's type
// (application/ogg) stays for the others.
constexpr const char *OGG_AUDIO_MIME_TYPE = "audio/ogg";

// ---- Parser entry ----

// Reads the file, builds its music-track object and hands it to
// db_createobject_add_to_db, whose result it returns; 14 for a null path.
// filter is ignored.
int32_t db_add_ogg_flac(const char *path, int32_t location, char filter) noexcept;

// The object db_add_ogg_flac hands over, without handing it over; the
// caller releases it. Null for a null path.
[[nodiscard]] db_object *ogg_flac_create_object(const char *path) noexcept;

// ---- Reader ----

// Fills the outputs, all cleared first. Texts are new blocks of the
// accounting allocator owned by the caller (date as "YYYY-01-01", duration
// as "H:MM:SS"); disc and discs only come from ID3 tags and may be null.
// Nothing is read when the path or another output is null.
void ogg_flac_get_metadata(const char *path, char **title, char **artist, char **composer, char **album_artist,
                           char **album, char **genre, char **date, char **duration, int32_t *track,
                           int32_t *disc, int32_t *discs, int64_t *size, int32_t *art_offset,
                           int32_t *art_length, int32_t *mtime) noexcept;
