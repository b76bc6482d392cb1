#pragma once

#include <cstdint>

// The WAV and PCM parser. RIFF/WAVE files give their format, duration and
// the offset of the audio data (stored so that delivery can send the
// samples as LPCM) from their first 512 bytes, and LIST/INFO and DISP tags
// from their last 512 bytes. Raw ".pcm"/".lpcm" files carry no header: only
// those whose path names one of four known test-content layouts are
// catalogued. MPEG-1/2 audio files (mp1, mp2) pass through the same entry
// and get what the file name and the file system give. Titles of all these
// files can be taken apart from the file name ("Genre_Artist_Album_03_Song").

struct db_object;

// Bytes read from each end of a file.
constexpr int32_t WAV_HEADER_READ = 512;
// A file-name title is cut into at most this many parts.
constexpr int32_t WAV_TITLE_PARTS = 5;
// Tag texts of this size or more are stored empty.
constexpr uint32_t WAV_TAG_TEXT_MAX = 127;

// ---- Parser entry ----

// Reads the file and hands its object to db_createobject_add_to_db, whose
// result it returns. A broken ".wav" and a ".pcm"/".lpcm" file of no known
// layout are refused (logged, nothing stored, 14). filter is ignored.
int32_t db_add_wav(const char *path, int32_t location, char filter) noexcept;

// The object db_add_wav hands over, or null when it refuses the file (or
// for a null path). The caller releases it.
[[nodiscard]] db_object *wav_create_object(const char *path) noexcept;

// ---- Readers ----

// Reads a file's head and tail. Texts are new blocks of the accounting
// allocator owned by the caller (null when absent); format may be null.
// Returns 0, 1 for a null path or output, 2 when the file cannot be opened
// or stated or fewer than 512 bytes can be read at its start or end, 3 when
// it is not RIFF/WAVE. Size and time are set once the file is stated.
int32_t wav_get_metadata(const char *path, char **title, char **artist, char **album, char **genre,
                         int32_t *format, char **date, int32_t *track, int64_t *size, int32_t *mtime,
                         char **duration, int32_t *channels, int32_t *sampling_rate, int32_t *byte_rate,
                         int32_t *bits, int32_t *header_length) noexcept;

// Reads the format, duration and audio data offset from the first 512 bytes
// of a file (header, length bytes). Every output may be null; the duration
// is a new text "H:MM:SS". Returns 0, 1 for a null or short buffer, 3 when it
// is not RIFF/WAVE. Nothing past the buffer is read.
int32_t wav_get_encoding(const uint8_t *header, int32_t length, int32_t *header_length, int32_t *format,
                         uint32_t *seconds, char **duration, int32_t *channels, int32_t *sampling_rate,
                         int32_t *byte_rate, int32_t *bits) noexcept;

// Reads LIST/INFO and DISP tags from the last 512 bytes of a file (tail,
// length bytes). Texts are new (null when absent); returns 0, or 1 for a
// null or short buffer. Nothing past the buffer is read.
int32_t wav_get_tags(const uint8_t *tail, int32_t length, char **title, char **artist, char **album, char **genre,
                     char **date, int32_t *track) noexcept;
