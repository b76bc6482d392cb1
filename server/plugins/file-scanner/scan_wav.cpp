#include "scan_wav.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "db_object.h"
#include "scan_audio_int.h"
#include "scan_picture.h"
#include "scan_picture_int.h"
#include "upnp_charset.h"
#include "upnp_date.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_thread.h"
#include "upnp_util.h"

namespace {

// The head walk looks for chunks below this offset, the tag walk below
// kTailWalkEnd.
constexpr int32_t kHeadWalkEnd = 492;
constexpr int64_t kTailWalkEnd = 500;
// Bytes of a "fmt " chunk that are read: header, the fixed fields and the
// extension size.
constexpr int32_t kFmtRead = 26;
// A format extension larger than this ends the head walk.
constexpr uint32_t kFmtExtensionMax = 100;
// A DISP chunk of this size or more gives no text.
constexpr uint32_t kDispSizeMax = 511;
// Duration of the four known raw PCM layouts.
constexpr uint64_t kPcmLayoutMs = 60000;

uint32_t le16(const uint8_t *p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t le32(const uint8_t *p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool id_at(const uint8_t *buffer, int64_t at, const char *id) {
  return at >= 0 && at + 4 <= WAV_HEADER_READ && memcmp(buffer + at, id, 4) == 0;
}

void set_text(char **field, char *text) {
  if (*field) upnp_free_impl(*field);
  *field = text;
}

// The text of n bytes at offset, cut at the buffer's end and at its first
// 0, as UTF-8 (bytes that are no UTF-8 are taken as Latin-1).
char *text_at(const uint8_t *buffer, int64_t offset, int64_t n) {
  if (n < 0 || offset >= WAV_HEADER_READ) n = 0;
  if (n > WAV_HEADER_READ - offset) n = WAV_HEADER_READ - offset;
  char *raw = upnp_strndup_impl(n > 0 ? reinterpret_cast<const char *>(buffer + offset) : "", static_cast<size_t>(n));
  if (!raw) return nullptr;
  char *text = upnp_strdup_to_utf8(raw);
  upnp_free_impl(raw);
  return text;
}

// One LIST/INFO text: copied when shorter than WAV_TAG_TEXT_MAX, else
// empty.
char *info_text(const uint8_t *buffer, int64_t at, uint32_t size) {
  return text_at(buffer, at + 8, size < WAV_TAG_TEXT_MAX ? size : 0);
}

struct tag_outputs {
  char **title, **artist, **album, **genre, **date;
  int32_t *track;
};

// Walks the sub-chunks of a LIST/INFO chunk at c; returns where the tag
// walk goes on.
int64_t read_info_list(const uint8_t *tail, int64_t c, uint32_t list_size, const tag_outputs &out) {
  struct field {
    const char *id;
    char **target;
  } const fields[] = {
      {"INAM", out.title}, {"IART", out.artist}, {"IGNR", out.genre}, {"IPRD", out.album}, {"ICRD", out.date},
  };
  // A sub-chunk is read while its id and size lie in the buffer: a short
  // text that ends the file (a date, a track number) sits in its last 12
  // bytes.
  int64_t a = c + 8;
  while (a + 8 <= WAV_HEADER_READ && a - (c + 8) != list_size) {
    uint32_t size = le32(tail + a + 4);
    bool known = false;
    for (const field &f : fields) {
      if (!id_at(tail, a, f.id)) continue;
      set_text(f.target, info_text(tail, a, size));
      known = true;
    }
    if (id_at(tail, a, "itrk")) {
      char *text = info_text(tail, a, size);
      *out.track = text ? static_cast<int32_t>(strtol(text, nullptr, 10)) : 0;
      if (text) upnp_free_impl(text);
      known = true;
    }
    a += known ? static_cast<int64_t>(size) + (size & 1u) + 8 : 2;
  }
  return a;
}

// Splits the file-name title at '_' into at most WAV_TITLE_PARTS parts; the
// parts point into title, which is cut in place.
int32_t split_title(char *title, char **parts) {
  int32_t n = 0;
  parts[n++] = title;
  for (char *p = title; *p && n < WAV_TITLE_PARTS; ++p) {
    if (*p != '_') continue;
    *p = '\0';
    parts[n++] = p + 1;
  }
  return n;
}

void drop_empty(char **text) {
  if (*text && !**text) set_text(text, nullptr);
}

struct pcm_layout {
  const char *marks[2];
  int32_t sampling_rate;
  int32_t channels;
};

// Raw PCM test content, recognised by its path (case sensitive).
const pcm_layout kPcmLayouts[] = {
    {{"-1.pcm", "channels_1"}, 44100, 1},
    {{"-2.pcm", "channels_2"}, 44100, 2},
    {{"-3.pcm", nullptr}, 48000, 1},
    {{"-4.pcm", nullptr}, 48000, 2},
};

// The chunk walk that finds a LIST/INFO chunk wherever it stands (ffmpeg
// and most taggers write it before "data") reads at most this many chunk
// headers.
constexpr int32_t kChunkWalkMax = 64;

// Where the first LIST/INFO chunk of the file begins, found by walking the
// chunk list from behind the RIFF header; -1 when there is none.
int64_t find_info_list(upnp_file *file, int64_t file_size) {
  int64_t at = 12;
  for (int32_t i = 0; i < kChunkWalkMax && at + 12 <= file_size; ++i) {
    uint8_t head[12];
    if (upnp_file_seek(file, at, UPNP_SEEK_SET) != at || upnp_file_read_fully(file, head, 12) != 12) return -1;
    uint32_t size = le32(head + 4);
    if (memcmp(head, "LIST", 4) == 0 && memcmp(head + 8, "INFO", 4) == 0) return at;
    at += 8 + static_cast<int64_t>(size) + (size & 1u);
  }
  return -1;
}

const pcm_layout *find_pcm_layout(const char *path) {
  for (const pcm_layout &layout : kPcmLayouts)
    for (const char *mark : layout.marks)
      if (mark && strstr(path, mark)) return &layout;
  return nullptr;
}

}  // namespace

int32_t wav_get_encoding(const uint8_t *header, int32_t length, int32_t *header_length, int32_t *format,
                         uint32_t *seconds, char **duration, int32_t *channels, int32_t *sampling_rate,
                         int32_t *byte_rate, int32_t *bits) noexcept {
  int32_t scratch_length, scratch_format, scratch_channels, scratch_rate, scratch_byte_rate, scratch_bits;
  uint32_t scratch_seconds;
  if (!header_length) header_length = &scratch_length;
  if (!format) format = &scratch_format;
  if (!seconds) seconds = &scratch_seconds;
  if (!channels) channels = &scratch_channels;
  if (!sampling_rate) sampling_rate = &scratch_rate;
  if (!byte_rate) byte_rate = &scratch_byte_rate;
  if (!bits) bits = &scratch_bits;
  *header_length = *format = *channels = *sampling_rate = *byte_rate = *bits = 0;
  *seconds = 0;
  if (duration) *duration = nullptr;
  if (!header || length < WAV_HEADER_READ) return 1;
  if (!id_at(header, 0, "RIFF") || !id_at(header, 8, "WAVE")) return 3;

  uint32_t rate = 0, bytes_per_second = 0, secs = 0;
  int64_t extension = 0;
  int32_t p = 12;
  while (p < kHeadWalkEnd) {
    // A chunk whose fields would lie past the buffer counts as absent.
    if (p + kFmtRead <= WAV_HEADER_READ && id_at(header, p, "fmt ")) {
      uint32_t tag = le16(header + p + 8);
      if (tag < 2) {
        extension = 0;
        p += 24;
      } else {
        extension = le16(header + p + 24);
        if (extension > static_cast<int64_t>(kFmtExtensionMax)) break;
        p += kFmtRead;
      }
      const uint8_t *f = header + (p - (tag < 2 ? 24 : kFmtRead));
      rate = le32(f + 12);
      bytes_per_second = le32(f + 16);
      *channels = static_cast<int32_t>(le16(f + 10));
      *sampling_rate = static_cast<int32_t>(rate);
      *byte_rate = static_cast<int32_t>(bytes_per_second);
      *bits = static_cast<int32_t>(le16(f + 22));
      *format = static_cast<int32_t>(tag);
      continue;
    }
    if (id_at(header, p, "data")) {
      if (secs == 0 && bytes_per_second != 0) secs = le32(header + p + 4) / bytes_per_second;
      *header_length = p + 8;
      break;
    }
    if (p + extension + 12 <= WAV_HEADER_READ && id_at(header, p + extension, "fact")) {
      if (rate != 0) secs = le32(header + p + extension + 8) / rate;
      p += static_cast<int32_t>(extension) + 12;
      continue;
    }
    p += 2;
  }
  *seconds = secs;
  if (secs != 0 && duration) {
    char text[32];
    snprintf(text, sizeof text, "%u:%02u:%02u", secs / 3600, secs / 60 % 60, secs % 60);
    *duration = upnp_strdup_impl(text);
  }
  return 0;
}

int32_t wav_get_tags(const uint8_t *tail, int32_t length, char **title, char **artist, char **album, char **genre,
                     char **date, int32_t *track) noexcept {
  char *scratch_texts[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  int32_t scratch_track = 0;
  tag_outputs out = {title ? title : &scratch_texts[0],   artist ? artist : &scratch_texts[1],
                     album ? album : &scratch_texts[2],   genre ? genre : &scratch_texts[3],
                     date ? date : &scratch_texts[4],     track ? track : &scratch_track};
  *out.title = *out.artist = *out.album = *out.genre = *out.date = nullptr;
  *out.track = 0;
  int32_t rc = 0;
  if (!tail || length < WAV_HEADER_READ) rc = 1;
  int64_t c = 0;
  while (rc == 0 && c < kTailWalkEnd) {
    if (id_at(tail, c, "LIST")) {
      uint32_t size = le32(tail + c + 4);
      if (size != 0 && id_at(tail, c + 8, "INFO")) {
        c = read_info_list(tail, c, size, out);
      } else {
        c += 8;
      }
    } else if (id_at(tail, c, "DISP")) {
      uint32_t size = le32(tail + c + 4);
      if (size < kDispSizeMax) {
        char *text = text_at(tail, c + 12, size < 4 ? 0 : static_cast<int64_t>(size) - 4);
        if (le32(tail + c + 8) == 1) {
          // A title found before the display text names the album.
          if (*out.title) set_text(out.album, *out.title);
          *out.title = text;
        } else if (text) {
          upnp_free_impl(text);
        }
      }
      c += static_cast<int64_t>(size) + 8 + (size & 1u);
    } else {
      c += 2;
    }
  }
  for (char *text : scratch_texts)
    if (text) upnp_free_impl(text);
  return rc;
}

int32_t wav_get_metadata(const char *path, char **title, char **artist, char **album, char **genre,
                         int32_t *format, char **date, int32_t *track, int64_t *size, int32_t *mtime,
                         char **duration, int32_t *channels, int32_t *sampling_rate, int32_t *byte_rate,
                         int32_t *bits, int32_t *header_length) noexcept {
  bool missing = scan_audio__clear_outputs({title, artist, album, genre, date, duration},
                                           {track, mtime, channels, sampling_rate, byte_rate, bits, header_length});
  if (format) *format = 0;
  if (size) *size = 0;
  if (missing || !path || !size) return 1;

  scan_audio__file file(upnp_file_open_read(path));
  upnp_file_info info;
  if (!file || upnp_file_stat(path, &info) != 0) return 2;
  *size = info.size;
  *mtime = info.modification_time;
  uint8_t buffer[WAV_HEADER_READ];
  if (upnp_file_read_fully(file.get(), buffer, WAV_HEADER_READ) != WAV_HEADER_READ) return 2;
  uint32_t seconds = 0;
  int32_t rc = wav_get_encoding(buffer, WAV_HEADER_READ, header_length, format, &seconds, duration, channels,
                                sampling_rate, byte_rate, bits);
  if (rc != 0) return rc == 1 ? 2 : rc;
  // The tags are read from the last 512 bytes, or, when the chunk list holds
  // a LIST/INFO chunk before them (ffmpeg and most taggers write it before
  // "data"), from the first 512 bytes of that chunk.
  int64_t tail_at = file->size - WAV_HEADER_READ;
  int64_t list_at = find_info_list(file.get(), file->size);
  int64_t tags_at = list_at >= 0 && list_at < tail_at ? list_at : tail_at;
  if (upnp_file_seek(file.get(), tags_at, UPNP_SEEK_SET) != tags_at ||
      upnp_file_read_fully(file.get(), buffer, WAV_HEADER_READ) != WAV_HEADER_READ)
    return 2;
  wav_get_tags(buffer, WAV_HEADER_READ, title, artist, album, genre, date, track);
  return 0;
}

db_object *wav_create_object(const char *path) noexcept {
  if (!path) return nullptr;
  bool in_compilation = db_dir_IsCompilationFolder(path) != 0;
  const char *dot = strrchr(path, '.');
  const char *extension = dot ? dot + 1 : nullptr;

  char *title = nullptr, *artist = nullptr, *album = nullptr, *genre = nullptr, *date = nullptr;
  char *duration = nullptr;
  int32_t track = 0, mtime = 0, channels = 0, rate = 0, byte_rate = 0, bits = 0, header_length = 0;
  int64_t size = 0;
  int32_t rc = wav_get_metadata(path, &title, &artist, &album, &genre, nullptr, &date, &track, &size, &mtime,
                                &duration, &channels, &rate, &byte_rate, &bits, &header_length);
  struct texts_freer {
    char **texts[6];
    ~texts_freer() {
      for (char **t : texts) set_text(t, nullptr);
    }
  } owned = {{&title, &artist, &album, &genre, &date, &duration}};

  if (rc != 0 && extension && strcmp(extension, "wav") == 0) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "db_add_wav - %s file seems to be broken,  skipping", path);
    return nullptr;
  }
  bool raw_pcm = extension && (strcmp(extension, "pcm") == 0 || strcmp(extension, "lpcm") == 0);
  if (raw_pcm) {
    const pcm_layout *layout = find_pcm_layout(path);
    if (!layout) {
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "ignore PCM/LPCM %s", path);
      return nullptr;
    }
    set_text(&duration, upnp_duration_to_string(kPcmLayoutMs));
    rate = layout->sampling_rate;
    channels = layout->channels;
  }

  char *name_title = upnp_build_title_from_filename(path);
  if (strstr(path, "O-LPCM") && (!title || !*title)) {
    set_text(&title, name_title);
  } else if (name_title) {
    for (char **text : {&genre, &artist, &album, &title}) drop_empty(text);
    char *parts[WAV_TITLE_PARTS];
    int32_t n = split_title(name_title, parts);
    // From the last part backwards: title, track, album, artist, genre.
    char **fields[WAV_TITLE_PARTS] = {&title, nullptr, &album, &artist, &genre};
    for (int32_t i = 0; i < n; ++i) {
      const char *part = parts[n - 1 - i];
      if (i == 1) {
        track = static_cast<int32_t>(strtol(part, nullptr, 10));
      } else if (!*fields[i]) {
        *fields[i] = upnp_strdup_impl(part);
      }
    }
    upnp_free_impl(name_title);
  }

  db_object *object = nullptr;
  if (raw_pcm) object = db_object_add_prop(object, DB_PROP_DLNA_PN, "LPCM", 1);
  if (title && *title) {
    object = db_object_add_prop(object, DB_PROP_DC_TITLE, title, 0);
    title = nullptr;
  } else {
    object = scan_audio__add_text(object, DB_PROP_DC_TITLE, upnp_build_title_from_filename(path));
  }
  object = scan_audio__add_artist(object, artist, in_compilation);
  artist = nullptr;
  object = scan_audio__add_text(object, DB_PROP_UPNP_ALBUM, album);
  object = scan_audio__add_text(object, DB_PROP_UPNP_GENRE, genre);
  object = scan_audio__add_text(object, DB_PROP_DC_DATE, date);
  object = scan_audio__add_text(object, DB_PROP_DURATION, duration);
  album = genre = date = duration = nullptr;
  object = scan_picture__add_number(object, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, track);
  object = scan_picture__add_number(object, DB_PROP_SIZE, size);
  object = scan_picture__add_number(object, DB_PROP_QH_MODIFICATION_TIME, mtime);
  object = scan_picture__add_number(object, DB_PROP_NR_AUDIO_CHANNELS, channels);
  object = scan_picture__add_number(object, DB_PROP_SAMPLE_FREQUENCY, rate);
  object = scan_picture__add_number(object, DB_PROP_BITRATE, static_cast<int64_t>(static_cast<uint32_t>(byte_rate)) * 8);
  object = scan_picture__add_number(object, DB_PROP_BITS_PER_SAMPLE, bits);
  object = scan_picture__add_number(object, DB_PROP_QH_WAV_HEADER_SIZE, header_length);
  object = db_add_albumart(path, object);
  return scan_audio__add_tail(object, path);
}

int32_t db_add_wav(const char *path, int32_t location, char) noexcept {
  uint64_t start = getSystemTime();
  db_object *object = wav_create_object(path);
  return scan_picture__hand_over(object, path, location, start);
}
