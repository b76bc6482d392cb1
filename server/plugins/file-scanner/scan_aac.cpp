/*
 * Turns ADTS AAC files and AMR files into media database objects. For AAC, a record is filled from
 * the ID3 tag, then from the ADTS header, then from the decoder probe, each step refining the one
 * before; its strings then move into the object and the rest is released. For AMR, the magic text
 * at the file start decides rate and channels, and the record holds only numbers. The metadata
 * steps of db_add_aac and db_add_amr report no failure: they stop early, and the object is built
 * from whatever was found by then.
 */
#include "scan_aac.h"

#include <cstring>
#include <iterator>
#include <memory>

#include "aac_scanner_lib_impl.h"
#include "db_object.h"
#include "scan_audio_int.h"
#include "scan_mp3.h"
#include "scan_mp4.h"
#include "scan_picture.h"
#include "scan_picture_int.h"
#include "upnp_cds_createobject.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_thread.h"
#include "upnp_util.h"

// The closing newline keeps any of these texts from being a prefix of another, so the order in
// which they are compared does not matter.
const char magic_amr_wb_multi_id[] = "#!AMR-WB_MC1.0\n";
const char magic_amr_wb_id[] = "#!AMR-WB\n";
const char magic_amr_multi_id[] = "#!AMR_MC1.0\n";
const char magic_amr_id[] = "#!AMR\n";

namespace {

// Blocks from upnp_malloc_impl must go back through upnp_free_impl, not delete.
struct block_freer {
  void operator()(uint8_t *block) const { upnp_free_impl(block); }
};
using block_ptr = std::unique_ptr<uint8_t, block_freer>;

// The frame start is looked for among this many bytes at the audio start.
constexpr int32_t kSyncSearch = 11;

// Reads BUFF_SIZE bytes at offset; false when fewer are there.
bool read_block(upnp_file *file, int64_t offset, uint8_t *buffer) {
  if (upnp_file_seek(file, offset, UPNP_SEEK_SET) != offset) return false;
  // A short read counts as failure, so a file with fewer than BUFF_SIZE bytes after the offset is
  // not examined there.
  return upnp_file_read_fully(file, buffer, BUFF_SIZE) == BUFF_SIZE;
}

// An ID3v2 tag's size field counts 7 bits per byte.
uint32_t id3_tag_size(const uint8_t *p) {
  // The top bit of each byte is masked off. Bytes 00 00 02 01 give 2 * 128 + 1 = 257.
  return ((p[0] & 0x7Fu) << 21) | ((p[1] & 0x7Fu) << 14) | ((p[2] & 0x7Fu) << 7) | (p[3] & 0x7Fu);
}

// The figure is derived, not read from the stream: 44100 Hz with 2 channels gives 529200. If
// either value is zero, the old bitrate stays.
void set_bitrate(mp4_media_info *record) {
  if (record->sampling_rate != 0 && record->channels != 0)
    record->bitrate = record->sampling_rate * record->channels * 6;
}

// Audio values of the ADTS header at the start of buffer; false when there
// is no sync word.
bool read_adts_header(const uint8_t *buffer, mp4_media_info *record) {
  // The sync word is 12 bits long: all of the first byte and the upper half of the second.
  if (buffer[0] != 0xFF || (buffer[1] & 0xF0) != 0xF0) return false;
  // The 3-bit channel field straddles two bytes. With bytes 2 and 3 equal to 0x50 and 0x80, the
  // channels are 2, the rate index is 4 and the profile field is 1, which makes object type 2, AAC
  // LC.
  record->channels = ((buffer[2] & 1) << 2) | (buffer[3] >> 6);
  record->sampling_rate = aac_get_br((buffer[2] >> 2) & 0x0F);
  set_bitrate(record);
  // The header's profile field is the audio object type less one.
  switch ((buffer[2] >> 6) + 1) {
    case 2: record->audio_codec = MP4_AUDIO_AAC_LC; break;
    case 4: record->audio_codec = MP4_AUDIO_AAC_LTP; break;
    // The codec is left as it was and the header still counts as valid, so the probe that follows
    // can supply the kind.
    default: mp4scan_trace("aac_get_metadata - unknown stream type\n"); break;
  }
  return true;
}

// Moves a string out of the record. The null left behind keeps mp4_media_info_release from freeing
// what the object now holds.
char *take(char *&text) {
  char *value = text;
  text = nullptr;
  return value;
}

}  // namespace

// Chooses the row by stream kind and the column by channel count: SBR with 6 channels gives 36. A
// kind without a row is traced and gives 1, the same code as LC with 1 or 2 channels.
int32_t aac_audio_profile(int32_t stream_kind, int32_t channels) noexcept {
  // Columns: 1-2 channels, 3-5 channels, 6 or more.
  struct row {
    int32_t kind;
    int32_t codes[3];
  };
  static const row kProfiles[] = {
      {MP4_AUDIO_AAC_LC, {1, 2, 2}},
      {MP4_AUDIO_AAC_SBR, {3, 4, 36}},
      {MP4_AUDIO_AAC_SBR_PS, {13, 4, 36}},
      {MP4_AUDIO_AAC_LTP, {14, 15, 16}},
  };
  // A channel count of 0 also falls into the first column.
  int32_t column = channels >= 6 ? 2 : (channels >= 3 ? 1 : 0);
  for (const row &r : kProfiles)
    if (r.kind == stream_kind) return r.codes[column];
  mp4scan_trace("aac_get_metadata - this should never happen here\n");
  return 1;
}

// Replaces header values with those of the decoder probe, which can see SBR and PS. buffer must
// hold BUFF_SIZE bytes starting at a frame. On failure the record is left untouched.
int32_t aac_enhance(const uint8_t *buffer, mp4_media_info *record) noexcept {
  static const char kInvalid[] = "Invalid argument %s\nFile: %s\nFunction: %s\nLine: %d";
  if (!buffer) {
    upnp_log_message(LOG_LEVEL_DEBUG, LOG_SCAN, kInvalid, "pBuffer != NULL", __FILE__, __func__, 111);
    return UPNP_E_BAD_PARAM;
  }
  if (!record) {
    upnp_log_message(LOG_LEVEL_DEBUG, LOG_SCAN, kInvalid, "pMetadata != NULL", __FILE__, __func__, 112);
    return UPNP_E_BAD_PARAM;
  }
  aac_config_params params = {0, 0, 0};
  if (aac_decode_config(buffer, BUFF_SIZE, &params) != 0) {
    upnp_log_message(LOG_LEVEL_ERROR, LOG_SCAN, "%s failed\nFile: %s\nFunction: %s\nLine: %d",
                     "aac_decode_config(pBuffer,BUFF_SIZE,&Params)", __FILE__, __func__, 115);
    return UPNP_E_FAILED;
  }
  // The probe's kind is stored without conversion, so the MP4_AUDIO_AAC constants must keep the
  // probe's numbering of 1, 2, 3 and 5; aac_audio_profile compares against them.
  if (params.stream_kind != 0) record->audio_codec = params.stream_kind;
  if (params.channels != 0) record->channels = params.channels;
  if (params.sampling_rate != 0) record->sampling_rate = params.sampling_rate;
  // Derived again because the earlier bitrate came from the header's rate and channels.
  if (params.channels != 0 && params.sampling_rate != 0) set_bitrate(record);
  return UPNP_OK;
}

int32_t aac_get_id3_metadata(const char *path, mp4_media_info *record) noexcept {
  if (!path || !record) return UPNP_E_BAD_PARAM;
  char *composer = nullptr;
  int32_t track = 0, disc = 0, discs = 0, art_offset = 0, art_length = 0, compilation = 0, mtime = 0, rating = 0;
  int64_t size = 0;
  // The tag reader is given the addresses of these same string fields, so strings already held are
  // released before their pointers are overwritten.
  mp4_media_info_release(record);
  int32_t rc = mp3_get_metadata(path, &record->title, &record->artist, &record->album_artist, &record->album,
                                &record->genre, &composer, &record->date, &record->duration, &track, &disc, &discs,
                                &size, &art_offset, &art_length, &compilation, &mtime, nullptr, nullptr, nullptr,
                                &rating);
  // The record now holds the composer string, and it is released or moved out along with the
  // others.
  record->author = composer;
  record->track_number = static_cast<uint32_t>(track);
  record->art_offset = static_cast<uint32_t>(art_offset);
  record->art_length = static_cast<uint32_t>(art_length);
  record->rating = static_cast<uint32_t>(rating);
  // After a failure the locals may still be zero and must not replace the values from the file's
  // stat.
  if (rc == UPNP_OK) {
    record->file_size = size;
    record->modification_time = mtime;
  }
  return rc;
}

// Every early return leaves the record with what was gathered so far. The stat comes first, so
// size and time are there even if the file cannot be opened or is too short.
void aac_get_metadata(const char *path, mp4_media_info *record) noexcept {
  if (!path || !record) return;
  upnp_file_info info;
  if (upnp_file_stat(path, &info) != 0) return;
  record->file_size = info.size;
  record->modification_time = info.modification_time;
  scan_audio__file file(upnp_file_open_read(path));
  if (!file) return;
  block_ptr buffer(static_cast<uint8_t *>(upnp_malloc_impl(BUFF_SIZE)));
  if (!buffer || !read_block(file.get(), 0, buffer.get())) return;

  int64_t audio_start = 0;
  if (memcmp(buffer.get(), "ID3", 3) == 0) {
    // The result is ignored: an unreadable tag must not keep the audio data from being examined.
    aac_get_id3_metadata(path, record);
    // The size field, at bytes 6 to 9, leaves out the tag's own 10-byte header. A field of 257
    // puts the audio at offset 267.
    audio_start = static_cast<int64_t>(id3_tag_size(buffer.get() + 6)) + 10;
  }
  if (!read_block(file.get(), audio_start, buffer.get())) return;
  // If no 0xFF turns up, the last position searched is used; its byte is not 0xFF, so
  // read_adts_header then refuses the block.
  int32_t sync = kSyncSearch - 1;
  for (int32_t i = 0; i < kSyncSearch; ++i) {
    if (buffer.get()[i] == 0xFF) {
      sync = i;
      break;
    }
  }
  // Read again from the sync byte, so that the header sits at index 0 and a full BUFF_SIZE bytes
  // follow for the probe.
  if (!read_block(file.get(), audio_start + sync, buffer.get())) return;
  if (!read_adts_header(buffer.get(), record)) return;
  // If the probe fails, the values from the ADTS header stand.
  aac_enhance(buffer.get(), record);

  record->system = MP4_SYSTEM_ADTS;
  record->video_profile = 1;
  // Must follow aac_enhance, which may change both the codec and the channel count.
  record->audio_profile = aac_audio_profile(record->audio_codec, record->channels);
  // The ADTS rows carry no rate limit; no neighbouring key is tried.
  const mp4_dlna_profile *row = mp4_profile_lookup(1, MP4_SYSTEM_ADTS, record->audio_profile, 0);
  if (row) {
    record->dlna_profile = row->name;
    record->mime_type = row->mime_type;
  }
}

// Empties the record as it goes: each text passed through take() belongs to the object afterwards.
// The numbers and the two profile strings stay in the record.
db_object *aac_create_object(const char *path, mp4_media_info *record) noexcept {
  if (!path || !record) return nullptr;
  bool in_compilation = db_dir_IsCompilationFolder(path) != 0;
  db_object *object = nullptr;
  // An empty title is treated like a missing one and replaced by the file name; the empty string
  // stays in the record until its release.
  if (record->title && *record->title) {
    object = db_object_add_prop(object, DB_PROP_DC_TITLE, take(record->title), 0);
  } else {
    object = scan_audio__add_text(object, DB_PROP_DC_TITLE, upnp_build_title_from_filename(path));
  }
  object = scan_audio__add_text(object, DB_PROP_DC_DATE, take(record->date));
  object = scan_audio__add_text(object, DB_PROP_DURATION, take(record->duration));
  object = scan_audio__add_text(object, DB_PROP_UPNP_ALBUM, take(record->album));
  object = scan_audio__add_text(object, DB_PROP_UPNP_GENRE, take(record->genre));
  object = scan_audio__add_text(object, DB_PROP_UPNP_AUTHOR, take(record->author));
  object = scan_audio__add_text(object, DB_PROP_UPNP_ALBUM_ARTIST, take(record->album_artist));
  object = scan_picture__add_number(object, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, record->track_number);
  object = scan_picture__add_number(object, DB_PROP_SIZE, record->file_size);
  object = scan_picture__add_number(object, DB_PROP_QH_MODIFICATION_TIME, record->modification_time);
  object = scan_picture__add_number(object, DB_PROP_BITRATE, record->bitrate);
  object = scan_picture__add_number(object, DB_PROP_NR_AUDIO_CHANNELS, record->channels);
  object = scan_picture__add_number(object, DB_PROP_SAMPLE_FREQUENCY, record->sampling_rate);
  object = scan_audio__add_artist(object, take(record->artist), in_compilation);
  // The profile name and MIME type point into the lookup row, which the record does not own, so
  // the object gets copies.
  if (record->dlna_profile) object = db_object_add_prop(object, DB_PROP_DLNA_PN, upnp_strdup_impl(record->dlna_profile), 0);
  if (record->mime_type) object = db_object_add_prop(object, DB_PROP_MIME_TYPE, upnp_strdup_impl(record->mime_type), 0);
  object = scan_audio__add_art(object, path, record->art_offset, record->art_length);
  return scan_audio__add_tail(object, path);
}

int32_t db_add_aac(const char *path, int32_t location, char) noexcept {
  if (!path) return UPNP_E_FAILED;
  uint64_t start = getSystemTime();
  mp4_media_info record;
  // The metadata step can return before setting most fields, and both aac_create_object and the
  // release read them.
  memset(&record, 0, sizeof record);
  record.path = path;
  aac_get_metadata(path, &record);
  db_object *object = aac_create_object(path, &record);
  // Has to come after the object is built, since it frees the strings that were not moved out.
  mp4_media_info_release(&record);
  if (!object) return UPNP_E_FAILED;
  return scan_picture__hand_over(object, path, location, start);
}

// ---- AMR ----

void amr_get_params(const char *path, amr_params *record) noexcept {
  if (!record) return;
  // Set before anything can fail, so a file that is unreadable, too short or without a known magic
  // is described as mono at 8000 Hz.
  record->channels = 1;
  record->sampling_rate = 8000;
  upnp_file_info info;
  if (!path || upnp_file_stat(path, &info) != 0) return;
  record->modification_time = info.modification_time;
  record->file_size = info.size;
  scan_audio__file file(upnp_file_open_read(path));
  if (!file) return;
  // AMR_HEADER_READ must be at least 19: the longest magic has 15 characters, and the channel byte
  // follows at index 15 + 3 = 18.
  uint8_t head[AMR_HEADER_READ];
  if (upnp_file_read_fully(file.get(), head, AMR_HEADER_READ) != AMR_HEADER_READ) return;

  struct magic {
    const char *text;
    size_t length;
    int32_t rate;
    bool multichannel;
  } const kMagics[] = {
      {magic_amr_wb_multi_id, sizeof magic_amr_wb_multi_id - 1, 16000, true},
      {magic_amr_wb_id, sizeof magic_amr_wb_id - 1, 16000, false},
      {magic_amr_multi_id, sizeof magic_amr_multi_id - 1, 8000, true},
      {magic_amr_id, sizeof magic_amr_id - 1, 8000, false},
  };
  for (const magic &m : kMagics) {
    if (memcmp(head, m.text, m.length) != 0) continue;
    record->sampling_rate = m.rate;
    // The channel description's low 4 bits sit in its last byte.
    record->channels = m.multichannel ? head[m.length + 3] & 0x0F : 1;
    return;
  }
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: Filename: %s not a AMR file", path);
}

db_object *amr_create_object(const char *path, const amr_params *record) noexcept {
  if (!path || !record) return nullptr;
  // The record carries no texts, so the title is built from the file name.
  db_object *object = scan_audio__add_text(nullptr, DB_PROP_DC_TITLE, upnp_build_title_from_filename(path));
  object = scan_audio__add_artist(object, nullptr, db_dir_IsCompilationFolder(path) != 0);
  object = scan_picture__add_number(object, DB_PROP_SIZE, record->file_size);
  object = scan_picture__add_number(object, DB_PROP_QH_MODIFICATION_TIME, record->modification_time);
  object = scan_picture__add_number(object, DB_PROP_NR_AUDIO_CHANNELS, record->channels);
  object = scan_picture__add_number(object, DB_PROP_SAMPLE_FREQUENCY, record->sampling_rate);
  object = db_add_albumart(path, object);
  return scan_audio__add_tail(object, path);
}

// Adds an object for a record that is already filled in. A null path or record shows up here as a
// null object.
int32_t add_amr_data(const char *path, const amr_params *record, int32_t location) noexcept {
  db_object *object = amr_create_object(path, record);
  if (!object) return UPNP_E_FAILED;
  return db_createobject_add_to_db(object, path, location);
}

int32_t db_add_amr(const char *path, int32_t location, char) noexcept {
  if (!path) return UPNP_E_FAILED;
  uint64_t start = getSystemTime();
  amr_params record = {0, 0, 0, 0};
  amr_get_params(path, &record);
  // The time is taken before the object is built, so it covers only the reading of the file.
  upnp_filescanner_mark_time(path, 0, getSystemTime() - start, 0, 0);
  // amr_get_params returns no status, so a file without a known magic is still added, with the
  // default rate and channel count.
  return add_amr_data(path, &record, location);
}
