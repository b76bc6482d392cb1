#include "scan_ogg_flac.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db_object.h"
#include "scan_audio_int.h"
#include "scan_mp3.h"
#include "scan_picture_int.h"
#include "upnp_charset.h"
#include "upnp_date.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio_buffered.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_thread.h"
#include "upnp_util.h"

namespace {

// FLAC metadata block types read here.
constexpr int32_t kStreamInfo = 0;
constexpr int32_t kVorbisComment = 4;
constexpr int32_t kPicture = 6;
// Bytes of STREAMINFO that hold the sampling rate and the sample count.
constexpr uint32_t kStreamInfoRead = 18;
// A granule position of all ones (6 bytes here) marks a page on which no
// packet ends; it says nothing of the length.
constexpr uint64_t kNoGranule = 0xFFFFFFFFFFFFull;

void free_text(char *&text) {
  if (text) upnp_free_impl(text);
  text = nullptr;
}

// Everything the reader collects; texts are owned until handed out.
struct ogg_values {
  char *title = nullptr;
  char *artist = nullptr;
  char *composer = nullptr;
  char *album_artist = nullptr;
  char *album = nullptr;
  char *genre = nullptr;
  char *date = nullptr;
  char *duration = nullptr;
  int32_t track = 0;
  int32_t disc = 0;
  int32_t discs = 0;
  int32_t art_offset = 0;
  int32_t art_length = 0;

  char **texts[8] = {&title, &artist, &composer, &album_artist, &album, &genre, &date, &duration};
  ogg_values() = default;
  ogg_values(const ogg_values &) = delete;
  ogg_values &operator=(const ogg_values &) = delete;
  ~ogg_values() {
    for (char **t : texts) free_text(*t);
  }
};

// How a part of the walk ended: go on with the date, the last Ogg page and
// the ID3v1 test, or stop reading altogether.
enum walk_end { WALK_ON, WALK_STOP };

struct reader {
  upnp_buffered_file *file;
  int64_t size;

  int64_t left() const { return size - upnp_file_tell_b(file); }
  bool read(void *buffer, int32_t n) { return upnp_file_read_b(file, buffer, n) == n; }
  bool byte(uint8_t *b) { return read(b, 1); }
  bool le32(uint32_t *value) {
    uint8_t p[4];
    if (!read(p, 4)) return false;
    *value = p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
             (static_cast<uint32_t>(p[3]) << 24);
    return true;
  }
  bool be32(uint32_t *value) {
    uint8_t p[4];
    if (!read(p, 4)) return false;
    *value = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
             (static_cast<uint32_t>(p[2]) << 8) | p[3];
    return true;
  }
  // Lengths come from the file and are trusted only as far as the file
  // reaches: a skip past its end fails.
  bool skip(uint64_t n) {
    if (n > static_cast<uint64_t>(left())) return false;
    return upnp_file_seek_b(file, static_cast<int64_t>(n), UPNP_SEEK_CUR) >= 0;
  }
  bool seek(int64_t position) { return upnp_file_seek_b(file, position, UPNP_SEEK_SET) == position; }
};

char *duration_text(uint64_t samples, uint32_t rate) {
  uint64_t ms = samples * 1000 / rate;
  return upnp_duration_to_string((ms + 500) / 1000 * 1000);
}

struct comment_key {
  const char *key;
  char *ogg_values::*field;  // null: the track number
};

// Compared without regard to case; a later comment replaces an earlier one.
const comment_key kCommentKeys[] = {
    {"TITLE=", &ogg_values::title},         {"ARTIST=", &ogg_values::artist},
    {"COMPOSER=", &ogg_values::composer},   {"ALBUMARTIST=", &ogg_values::album_artist},
    {"ALBUM ARTIST=", &ogg_values::album_artist}, {"ALBUM=", &ogg_values::album},
    {"TRACKNUMBER=", nullptr},              {"GENRE=", &ogg_values::genre},
    {"DATE=", &ogg_values::date},
};

void apply_comment(const char *comment, ogg_values *v) {
  for (const comment_key &k : kCommentKeys) {
    size_t n = strlen(k.key);
    if (strncasecmp(comment, k.key, n) != 0) continue;
    const char *value = comment + n;
    if (!k.field) {
      v->track = static_cast<int32_t>(strtol(value, nullptr, 10)) & 0xFF;
    } else {
      free_text(v->*k.field);
      v->*k.field = upnp_strdup_to_utf8(value);
    }
    return;
  }
}

// The comment block: vendor, count, comments. False when the file ends
// (or a length runs past it) inside the block.
bool read_comments(reader *r, ogg_values *v) {
  uint32_t vendor = 0, count = 0;
  if (!r->le32(&vendor) || !r->skip(vendor) || !r->le32(&count)) return false;
  char *text = static_cast<char *>(upnp_malloc_impl(OGG_FLAC_COMMENT_MAX + 1));
  if (!text) return false;
  bool ok = true;
  for (; count > 0 && r->left() > 0; --count) {
    uint32_t length = 0;
    if (!r->le32(&length)) {
      ok = false;
      break;
    }
    if (length == 0) break;
    if (length > static_cast<uint64_t>(r->left())) {
      ok = false;
      break;
    }
    if (length > OGG_FLAC_COMMENT_MAX) {
      r->skip(length);
      continue;
    }
    if (!r->read(text, static_cast<int32_t>(length))) {
      ok = false;
      break;
    }
    text[length] = '\0';
    apply_comment(text, v);
  }
  upnp_free_impl(text);
  return ok;
}

// A PICTURE block's body: picture type, MIME type, description, four size
// fields, then the data. Its data is taken when it is a JPEG (begins with
// 0xFF 0xD8); delivery sends the bytes as a JPEG, so any other kind is left
// to the folder picture.
void read_picture(reader *r, uint32_t length, ogg_values *v) {
  // The cover never reaches past the block or the file.
  int64_t end = upnp_file_tell_b(r->file) + length;
  if (end > r->size) end = r->size;
  uint32_t type = 0, mime = 0, description = 0, data_length = 0;
  if (!r->be32(&type) || !r->be32(&mime) || !r->skip(mime) || !r->be32(&description) || !r->skip(description) ||
      !r->skip(16) || !r->be32(&data_length))
    return;
  int64_t data = upnp_file_tell_b(r->file);
  uint8_t magic[2];
  if (data + 2 > end || !r->read(magic, 2) || magic[0] != 0xFF || magic[1] != 0xD8) return;
  int64_t available = end - data;
  int64_t n = data_length < available ? data_length : available;
  if (data > INT32_MAX || n > INT32_MAX) return;
  v->art_offset = static_cast<int32_t>(data);
  v->art_length = static_cast<int32_t>(n);
}

// Native FLAC from its first block header on (also FLAC inside Ogg, whose
// STREAMINFO sets *ogg_rate). The first PICTURE block gives the cover
// whether it comes before the comments (as ffmpeg writes them) or after.
// Without a comment block the walk ends at the last block and the file is
// done; with one it goes on to the date, the last Ogg page and the ID3v1 test.
walk_end read_flac(reader *r, ogg_values *v, bool in_ogg, uint32_t *ogg_rate) {
  bool comments = false, picture = false;
  while (!(comments && picture)) {
    uint8_t h[4];
    if (!r->read(h, 4)) return WALK_ON;
    int32_t type = h[0] & 0x7F;
    bool last = (h[0] & 0x80) != 0;
    uint32_t length = (static_cast<uint32_t>(h[1]) << 16) | (h[2] << 8) | h[3];
    int64_t block_end = upnp_file_tell_b(r->file) + length;
    if (type == kStreamInfo && !comments) {
      if (length < kStreamInfoRead) return WALK_STOP;
      uint8_t s[kStreamInfoRead];
      if (!r->read(s, kStreamInfoRead)) return WALK_ON;
      uint32_t rate = (static_cast<uint32_t>(s[10]) << 12) | (s[11] << 4) | (s[12] >> 4);
      uint64_t total = (static_cast<uint64_t>(s[13] & 0x0F) << 32) | (static_cast<uint64_t>(s[14]) << 24) |
                       (static_cast<uint32_t>(s[15]) << 16) | (s[16] << 8) | s[17];
      if (rate != 0 && total != 0) {
        free_text(v->duration);
        v->duration = duration_text(total, rate);
      }
      if (in_ogg) *ogg_rate = rate;
    } else if (type == kVorbisComment && !comments) {
      comments = true;
      if (!read_comments(r, v)) return WALK_ON;
    } else if (type == kPicture && !picture) {
      picture = true;
      read_picture(r, length, v);
    }
    // A block cut short by the end of the file ends the walk; what it gave
    // up to there stays.
    if (block_end > r->size || !r->seek(block_end)) return WALK_ON;
    if (last) break;
  }
  return comments ? WALK_ON : WALK_STOP;
}

// Ogg: a window of the last 6 bytes slides over the stream until it shows
// FLAC's signature or the second "vorbis" (the comment header); the first
// "vorbis" is the identification header with the sampling rate.
walk_end read_ogg(reader *r, const uint8_t *first, ogg_values *v, uint32_t *rate) {
  uint8_t window[6] = {0, 0, first[0], first[1], first[2], first[3]};
  int32_t vorbis_seen = 0;
  uint8_t b;
  while (r->byte(&b)) {
    memmove(window, window + 1, 5);
    window[5] = b;
    if (memcmp(window + 2, "fLaC", 4) == 0) return read_flac(r, v, true, rate);
    if (memcmp(window, "vorbis", 6) != 0) continue;
    if (vorbis_seen++ == 0) {
      uint8_t id[5];
      uint32_t sampling_rate = 0;
      if (!r->read(id, 5) || !r->le32(&sampling_rate)) return WALK_ON;
      *rate = sampling_rate;
      continue;
    }
    read_comments(r, v);
    return WALK_ON;
  }
  return WALK_ON;
}

// The granule position of the last page within the file's last bytes.
void read_last_granule(reader *r, uint32_t rate, ogg_values *v) {
  int64_t start = r->size > OGG_LAST_PAGE_SEARCH ? r->size - OGG_LAST_PAGE_SEARCH : 0;
  if (!r->seek(start)) return;
  uint8_t window[4] = {0, 0, 0, 0};
  uint8_t b;
  while (r->byte(&b)) {
    memmove(window, window + 1, 3);
    window[3] = b;
    if (memcmp(window, "OggS", 4) != 0) continue;
    uint8_t page[8];
    if (!r->read(page, 8)) return;
    uint64_t granule = 0;
    for (int i = 7; i >= 2; --i) granule = (granule << 8) | page[i];
    if (granule != 0 && granule != kNoGranule) {
      free_text(v->duration);
      v->duration = duration_text(granule, rate);
    }
    memset(window, 0, sizeof window);
  }
}

void format_date(ogg_values *v) {
  if (!v->date) return;
  long year = strtol(v->date, nullptr, 10);
  free_text(v->date);
  if (year <= 0 || year > 9999) return;
  char text[16];
  snprintf(text, sizeof text, "%04d-01-01", static_cast<int>(year));
  v->date = upnp_strdup_impl(text);
}

// The MP3 parser's tag reader over the whole file; its values replace
// everything read so far except the duration.
void read_id3(const char *path, ogg_values *v) {
  char *duration = nullptr, *texts[7] = {};
  int32_t track = 0, disc = 0, discs = 0, offset = 0, length = 0, compilation = 0, mtime = 0, rating = 0;
  int64_t size = 0;
  mp3_get_metadata(path, &texts[0], &texts[1], &texts[2], &texts[3], &texts[4], &texts[5], &texts[6], &duration,
                   &track, &disc, &discs, &size, &offset, &length, &compilation, &mtime, nullptr, nullptr, nullptr,
                   &rating);
  free_text(duration);
  char **fields[7] = {&v->title, &v->artist, &v->album_artist, &v->album, &v->genre, &v->composer, &v->date};
  for (int i = 0; i < 7; ++i) {
    free_text(*fields[i]);
    *fields[i] = texts[i];
  }
  v->track = track;
  v->disc = disc;
  v->discs = discs;
  v->art_offset = offset;
  v->art_length = length;
}

// The codec of an Ogg stream, named by the first bytes of its first packet.
struct ogg_codec {
  const char *magic;
  uint32_t length;
  int32_t kind;  // 1 audio, 0 a skeleton that only describes the others
};

const ogg_codec kOggCodecs[] = {
    {"\x01vorbis", 7, 1}, {"OpusHead", 8, 1}, {"\x7F" "FLAC", 5, 1}, {"Speex   ", 8, 1}, {"fishead", 8, 0},
};

// Whether the Ogg file at path carries audio only. Every stream of the file
// begins with a page flagged as its first, and all of them come before any
// other page; the packet on each names the codec. Theora video, Kate text
// or a codec not known here make the file not known to be audio.
bool ogg_audio_only(const char *path) {
  upnp_buffered_file *file = upnp_file_open_read_b(path, OGG_FLAC_READ_BUFFER_SIZE);
  if (!file) return false;
  reader r = {file, file->file->size};
  bool audio = false, other = false;
  for (int32_t page = 0; page < OGG_FIRST_PAGES_MAX && !other; ++page) {
    uint8_t header[27], segments[255], magic[8];
    if (!r.read(header, 27) || memcmp(header, "OggS", 4) != 0 || (header[5] & 0x02) == 0) break;
    if (!r.read(segments, header[26])) break;
    uint32_t body = 0;
    for (uint32_t i = 0; i < header[26]; ++i) body += segments[i];
    uint32_t n = body < sizeof magic ? body : static_cast<uint32_t>(sizeof magic);
    if (!r.read(magic, static_cast<int32_t>(n)) || !r.skip(body - n)) break;
    const ogg_codec *codec = nullptr;
    for (const ogg_codec &c : kOggCodecs)
      if (n >= c.length && memcmp(magic, c.magic, c.length) == 0) codec = &c;
    if (!codec) other = true;
    else if (codec->kind == 1) audio = true;
  }
  upnp_file_close_b(file);
  return audio && !other;
}

}  // namespace

void ogg_flac_get_metadata(const char *path, char **title, char **artist, char **composer, char **album_artist,
                           char **album, char **genre, char **date, char **duration, int32_t *track,
                           int32_t *disc, int32_t *discs, int64_t *size, int32_t *art_offset,
                           int32_t *art_length, int32_t *mtime) noexcept {
  char **texts[] = {title, artist, composer, album_artist, album, genre, date, duration};
  bool missing = scan_audio__clear_outputs({title, artist, composer, album_artist, album, genre, date, duration},
                                           {track, art_offset, art_length, mtime});
  scan_audio__clear_outputs({}, {disc, discs});
  if (size) *size = 0;
  if (missing || !path || !size) return;

  upnp_file_info info;
  if (upnp_file_stat(path, &info) != 0) return;
  *size = info.size;
  *mtime = info.modification_time;
  upnp_buffered_file *file = upnp_file_open_read_b(path, OGG_FLAC_READ_BUFFER_SIZE);
  if (!file) return;
  reader r = {file, file->file->size};

  ogg_values v;
  uint32_t ogg_rate = 0;
  walk_end end = WALK_ON;
  uint8_t head[4] = {0, 0, 0, 0};
  bool have_head = r.read(head, 4);
  if (have_head && strncasecmp(reinterpret_cast<const char *>(head), "ID3", 3) == 0) {
    upnp_file_close_b(file);
    read_id3(path, &v);
    end = WALK_STOP;
    file = nullptr;
  } else if (have_head && strncasecmp(reinterpret_cast<const char *>(head), "Ogg", 3) == 0) {
    end = read_ogg(&r, head, &v, &ogg_rate);
  } else if (have_head && memcmp(head, "fLaC", 4) == 0) {
    end = read_flac(&r, &v, false, &ogg_rate);
  }
  if (end == WALK_ON) {
    format_date(&v);
    if (ogg_rate != 0) read_last_granule(&r, ogg_rate, &v);
    uint8_t tag[ID3V1_TAG_SIZE];
    if (r.size >= ID3V1_TAG_SIZE && r.seek(r.size - ID3V1_TAG_SIZE) && r.read(tag, ID3V1_TAG_SIZE) &&
        memcmp(tag, "TAG", 3) == 0)
      read_id3(path, &v);
  }
  if (file) upnp_file_close_b(file);

  for (size_t i = 0; i < 8; ++i) {
    *texts[i] = *v.texts[i];
    *v.texts[i] = nullptr;
  }
  *track = v.track;
  if (disc) *disc = v.disc;
  if (discs) *discs = v.discs;
  *art_offset = v.art_offset;
  *art_length = v.art_length;
}

db_object *ogg_flac_create_object(const char *path) noexcept {
  if (!path) return nullptr;
  bool in_compilation = db_dir_IsCompilationFolder(path) != 0;
  char *title = nullptr, *artist = nullptr, *composer = nullptr, *album_artist = nullptr, *album = nullptr;
  char *genre = nullptr, *date = nullptr, *duration = nullptr;
  int32_t track = 0, disc = 0, discs = 0, art_offset = 0, art_length = 0, mtime = 0;
  int64_t size = 0;
  ogg_flac_get_metadata(path, &title, &artist, &composer, &album_artist, &album, &genre, &date, &duration, &track,
                        &disc, &discs, &size, &art_offset, &art_length, &mtime);

  db_object *object = nullptr;
  if (title && *title) {
    object = db_object_add_prop(object, DB_PROP_DC_TITLE, title, 0);
  } else {
    free_text(title);
    object = scan_audio__add_text(object, DB_PROP_DC_TITLE, upnp_build_title_from_filename(path));
  }
  object = scan_audio__add_text(object, DB_PROP_UPNP_ALBUM, album);
  object = scan_audio__add_text(object, DB_PROP_UPNP_GENRE, genre);
  object = scan_audio__add_text(object, DB_PROP_DC_DATE, date);
  object = scan_audio__add_text(object, DB_PROP_DURATION, duration);
  object = scan_picture__add_number(object, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, track);
  object = scan_picture__add_number(object, DB_PROP_QH_NUMBER_OF_THIS_DISC, disc);
  object = scan_picture__add_number(object, DB_PROP_QH_NUMBER_OF_DISCS, discs);
  object = scan_picture__add_number(object, DB_PROP_SIZE, size);
  object = scan_audio__add_artist(object, artist, in_compilation);
  object = scan_audio__add_text(object, DB_PROP_UPNP_ALBUM_ARTIST, album_artist);
  object = scan_audio__add_text(object, DB_PROP_UPNP_AUTHOR, composer);
  object = scan_audio__add_art(object, path, art_offset, art_length);
  object = scan_picture__add_number(object, DB_PROP_QH_MODIFICATION_TIME, mtime);
  // Players take application/ogg, the type of the extension, for video; an
  // Ogg file known to hold only audio is catalogued with the audio type,
  // which its protocolInfo and its delivery then name.
  if (ogg_audio_only(path)) object = db_object_add_prop(object, DB_PROP_MIME_TYPE, OGG_AUDIO_MIME_TYPE, 1);
  return scan_audio__add_tail(object, path);
}

int32_t db_add_ogg_flac(const char *path, int32_t location, char) noexcept {
  uint64_t start = getSystemTime();
  db_object *object = ogg_flac_create_object(path);
  return scan_picture__hand_over(object, path, location, start);
}
