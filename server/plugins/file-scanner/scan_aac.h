#pragma once

#include <cstdint>

// The parsers of audio streams without a container: AAC in ADTS framing
// (possibly behind an ID3v2 tag) and AMR / AMR-WB in the storage format of
// RFC 4867. The AAC parser reads the tags through the MP3 parser's tag
// reader, the audio values from the first ADTS header, refined by the AAC
// configuration probe (which tells plain AAC from HE-AAC and HE-AAC v2),
// and picks the DLNA profile from the MP4 parser's table (system 7). The
// AMR parser only recognises the file's magic number.

struct db_object;
struct mp4_media_info;

// Bytes the AAC parser reads at a time and hands to the probe.
constexpr int32_t BUFF_SIZE = 6288;
// Bytes read from the start of an AMR file.
constexpr int32_t AMR_HEADER_READ = 32;

// AMR magic numbers, tested in this order at offset 0. In the
// multichannel forms a 32-bit big-endian channel description follows; its
// low 4 bits are the channel count.
extern const char magic_amr_wb_multi_id[];  // "#!AMR-WB_MC1.0\n"
extern const char magic_amr_wb_id[];        // "#!AMR-WB\n"
extern const char magic_amr_multi_id[];     // "#!AMR_MC1.0\n"
extern const char magic_amr_id[];           // "#!AMR\n"

// What amr_get_params finds.
struct amr_params {
  int32_t modification_time;  // seconds
  int64_t file_size;
  int32_t channels;       // 1 unless a multichannel header says otherwise
  int32_t sampling_rate;  // 8000 for AMR, 16000 for AMR-WB
};

// ---- Parser entries (filter is ignored; each returns the hand-over's
//      result, or 14 when nothing could be built) ----

int32_t db_add_aac(const char *path, int32_t location, char filter) noexcept;
int32_t db_add_amr(const char *path, int32_t location, char filter) noexcept;

// ---- Readers ----

// Fills a zero-filled record from the file at path: size and time, the
// tags of an ID3v2 tag, the ADTS header's audio values refined by the
// probe, the audio-profile code and the DLNA profile. Texts go to the
// record's owner (mp4_media_info_release). A file that cannot be read
// keeps what was found up to then.
void aac_get_metadata(const char *path, mp4_media_info *record) noexcept;

// Fills the record's texts, duration, track, rating and embedded picture
// (and size and time) from the file's ID3 tags alone. Returns what
// mp3_get_metadata returns.
int32_t aac_get_id3_metadata(const char *path, mp4_media_info *record) noexcept;

// Runs the probe over BUFF_SIZE bytes of buffer (the start of an ADTS
// frame) and copies each non-zero value it finds (stream kind, channels,
// sampling rate) into the record, computing the bit rate again when it gave
// both channels and rate. Returns 0, 2 for a null argument, 14 when the
// probe fails (the record then keeps its values).
int32_t aac_enhance(const uint8_t *buffer, mp4_media_info *record) noexcept;

// The audio-profile code of an AAC stream kind (1 LC, 2 SBR, 3 SBR and PS,
// 5 LTP) and channel count.
int32_t aac_audio_profile(int32_t stream_kind, int32_t channels) noexcept;

// Fills the record (defaults 1 channel and 8000 Hz first) from the file's
// magic number.
void amr_get_params(const char *path, amr_params *record) noexcept;

// ---- Objects ----

// The item db_add_aac hands over, without handing it over; the record's
// texts are taken over (its fields are null afterwards). Null for a null
// path.
[[nodiscard]] db_object *aac_create_object(const char *path, mp4_media_info *record) noexcept;

// The item of an AMR file; null for a null path.
[[nodiscard]] db_object *amr_create_object(const char *path, const amr_params *record) noexcept;

// Builds the AMR item and hands it to db_createobject_add_to_db, whose
// result it returns.
int32_t add_amr_data(const char *path, const amr_params *record, int32_t location) noexcept;
