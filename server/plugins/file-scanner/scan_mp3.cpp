#include "scan_mp3.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "db_object.h"
#include "scan_picture.h"
#include "upnp_cds_createobject.h"
#include "upnp_charset.h"
#include "upnp_date.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio_buffered.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_util.h"

const char *const g_GenreList[ID3_GENRE_COUNT] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop",
    "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game",
    "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative",
    "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial",
    "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40",
    "Christian Rap", "Pop/Funk", "Jungle", "Native US", "Cabaret", "New Wave", "Psychadelic", "Rave",
    "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical",
    "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob",
    "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock",
    "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic",
    "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad",
    "Rhytmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A capella", "Euro-House", "Dance Hall",
    "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie", "BritPop", "Afro-Punk",
    "Polsk Punk", "Beat", "Christian Gangsta", "Heavy Metal", "Black Metal", "Crossover",
    "Contemporary C", "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime", "JPop", "SynthPop",
};

const int16_t aBitrate[9 * 16] = {
    // MPEG-1 Layer I, II, III
    0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0,
    0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0,
    0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0,
    // MPEG-2 Layer I, II, III
    0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0,
    0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0,
    0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0,
    // MPEG-2.5 repeats MPEG-2
    0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0,
    0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0,
    0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0,
};

const int32_t aFrequency[3 * 4] = {
    44100, 48000, 32000, 0, 22050, 24000, 16000, 0, 11025, 12000, 8000, 0,
};

namespace {

constexpr int32_t kUnusedGenre = -1;

void free_text(char *&text) {
  if (text) upnp_free_impl(text);
  text = nullptr;
}

void replace_text(char *&field, char *value) {
  free_text(field);
  field = value;
}

char *dup_printf(const char *format, int32_t value) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, format, static_cast<int>(value));
  return upnp_strdup_impl(buffer);
}

uint32_t be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The tag size counts 7 bits per byte; each byte is taken whole, as the
// readers this tag reader replaces did, and the result is capped by the
// caller.
uint32_t syncsafe32(const uint8_t *p) {
  return p[0] * 128u * 128u * 128u + p[1] * 128u * 128u + p[2] * 128u + p[3];
}

int32_t leading_number(const char *text) {
  if (!text) return 0;
  return static_cast<int32_t>(strtol(text, nullptr, 10));
}

bool only_blanks(const char *text) {
  for (; *text; ++text)
    if (*text != ' ') return false;
  return true;
}

void strip_trailing_blanks(char *text) {
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

// Latin-1 metadata to UTF-8. Text that looks like Shift-JIS has no
// conversion on the box and is left out rather than stored garbled.
char *latin1_to_utf8(const char *bytes, size_t n) {
  char *copy = upnp_strndup_impl(bytes, n);
  if (!copy) return nullptr;
  strip_trailing_blanks(copy);
  char *text = upnp_util_is_shift_jis(copy) ? upnp_util_convert_shift_jis_to_utf8(copy)
                                            : upnp_util_convert_enhanced_ascii_to_utf8(copy);
  upnp_free_impl(copy);
  return text;
}

// Joins each UTF-16 string of an encoding-1 body (each with its own
// byte-order mark) with ','.
char *utf16_strings_to_utf8(const uint8_t *p, size_t n) {
  upnp_string *joined = nullptr;
  size_t i = 0;
  while (i + 2 <= n) {
    int big_endian = p[i + 1] == 0xFE ? 0 : 1;
    i += 2;
    size_t end = i;
    while (end + 2 <= n && (p[end] != 0 || p[end + 1] != 0)) end += 2;
    if (end > i) {
      char *part = upnp_string_utf16_bytes_to_utf8(p + i, end - i, big_endian);
      if (part && *part) {
        if (joined && joined->length > 0) joined = upnp_string_concat(joined, ",");
        joined = upnp_string_concat(joined, part);
      }
      if (part) upnp_free_impl(part);
    }
    i = end + 2;
  }
  if (!joined) return nullptr;
  char *text = joined->data ? upnp_strdup_impl(joined->data) : nullptr;
  upnp_string_free(joined);
  return text;
}

const char *group_replacement(const char *group, size_t n, char *scratch, size_t scratch_size) {
  if (n == 2 && strncmp(group, "RX", 2) == 0) return "Remix";
  if (n == 2 && strncmp(group, "CR", 2) == 0) return "Cover";
  if (n > 0 && group[0] == '(') {
    snprintf(scratch, scratch_size, "%.*s)", static_cast<int>(n - 1), group + 1);
    return scratch;
  }
  char number[16];
  size_t m = n < sizeof number - 1 ? n : sizeof number - 1;
  memcpy(number, group, m);
  number[m] = '\0';
  int32_t value = leading_number(number);
  if (value >= 0 && value < ID3_GENRE_COUNT) return g_GenreList[value];
  snprintf(scratch, scratch_size, "(%.*s)", static_cast<int>(n), group);
  return scratch;
}

// Genre text as a number: "(17..." and "17..." count, "2Pac"-like texts whose
// second byte is a control or high byte do not. -1 when not a number.
int32_t genre_number(const char *text) {
  if (text[0] == '(') return leading_number(text + 1);
  if (text[0] >= '0' && text[0] <= '9') {
    unsigned char second = static_cast<unsigned char>(text[1]);
    if ((second >= 0x01 && second <= 0x1F) || second >= 0x80) return kUnusedGenre;
    return leading_number(text);
  }
  return kUnusedGenre;
}

struct frame_reader {
  upnp_buffered_file *file;
  int32_t version;
};

// Everything mp3_get_metadata collects; texts are owned until handed out.
struct id3_values {
  char *title = nullptr;
  char *artist = nullptr;
  char *album_artist = nullptr;
  char *album = nullptr;
  char *genre = nullptr;
  char *composer = nullptr;
  char *year = nullptr;
  int32_t track = 0;
  int32_t disc = 0;
  int32_t discs = 0;
  int32_t art_offset = 0;
  int32_t art_length = 0;
  int32_t rating = 0;
  int64_t tlen_ms = 0;

  ~id3_values() {
    free_text(title);
    free_text(artist);
    free_text(album_artist);
    free_text(album);
    free_text(genre);
    free_text(composer);
    free_text(year);
  }
};

enum frame_kind {
  FRAME_GENRE,
  FRAME_COMPOSER,
  FRAME_RATING,
  FRAME_ALBUM,
  FRAME_YEAR,
  FRAME_TITLE,
  FRAME_ARTIST,
  FRAME_ALBUM_ARTIST,
  FRAME_PICTURE,
  FRAME_TRACK,
  FRAME_DISC,
  FRAME_LENGTH,
};

struct frame_rule {
  const char *id;
  size_t compared;  // 3: version 2 names, which also match the longer ids
  frame_kind kind;
};

// First match wins. "TDRC" is the recording time that replaced TYER in
// version 4; its leading number is the year.
const frame_rule kFrameRules[] = {
    {"TCO", 3, FRAME_GENRE},    {"TCOM", 4, FRAME_COMPOSER}, {"POPM", 4, FRAME_RATING},
    {"TAL", 3, FRAME_ALBUM},    {"TYE", 3, FRAME_YEAR},      {"TDRC", 4, FRAME_YEAR},
    {"TT2", 3, FRAME_TITLE},    {"TIT2", 4, FRAME_TITLE},    {"TP1", 3, FRAME_ARTIST},
    {"TPE1", 4, FRAME_ARTIST},  {"TP2", 3, FRAME_ALBUM_ARTIST}, {"TPE2", 4, FRAME_ALBUM_ARTIST},
    {"PIC", 3, FRAME_PICTURE},  {"APIC", 4, FRAME_PICTURE},  {"TRK", 3, FRAME_TRACK},
    {"TRCK", 4, FRAME_TRACK},   {"TPA", 3, FRAME_DISC},      {"TPOS", 4, FRAME_DISC},
    {"TLE", 3, FRAME_LENGTH},   {"TLEN", 4, FRAME_LENGTH},
};

const frame_rule *find_frame_rule(const uint8_t *header) {
  const char *id = reinterpret_cast<const char *>(header);
  // TCOM and TCOP start like the version 2 genre id but are not genres;
  // "TT22" is a version 2 TT2 frame whose first size byte happens to be '2'.
  bool not_genre = strncmp(id, "TCOM", 4) == 0 || strncmp(id, "TCOP", 4) == 0;
  bool not_title = strncmp(id, "TT22", 4) == 0;
  for (const frame_rule &rule : kFrameRules) {
    if (strncmp(id, rule.id, rule.compared) != 0) continue;
    if (rule.kind == FRAME_GENRE && not_genre) continue;
    if (rule.kind == FRAME_TITLE && not_title) continue;
    return &rule;
  }
  return nullptr;
}

// The frames of a tag as a forward stream of bytes. A version 2 or 3 tag
// whose header flag says it is unsynchronised had a 0 put behind every 0xFF
// of its frames, headers and sizes included, and its frame sizes count the
// bytes as written; the stream takes those zeros out as it reads, so that
// the frames are walked as they were written. Only the buffered reader's
// window and a small chunk are held, whatever the tag's size.
struct tag_stream {
  upnp_buffered_file *file;
  uint32_t raw;    // file offset of the next byte
  uint32_t end;    // the tag end: nothing at or behind it is read
  uint32_t pos;    // bytes delivered, counted as written
  bool unsync;
  bool after_ff;     // the last byte delivered was 0xFF
  uint32_t dropped;  // zeros taken out so far
};

// Delivers up to n bytes into out, or steps over them for a null out;
// returns how many. A tag that is not unsynchronised is stepped over
// without reading. The file reader is left anywhere: every call seeks to
// the stream's own offset first.
uint32_t stream_read(tag_stream *s, uint8_t *out, uint32_t n) {
  const uint32_t room = s->raw < s->end ? s->end - s->raw : 0;
  if (!s->unsync) {
    uint32_t want = n < room ? n : room;
    if (out) {
      int32_t got = upnp_file_seek_b(s->file, s->raw, UPNP_SEEK_SET) < 0
                        ? -1
                        : upnp_file_read_b(s->file, out, static_cast<int32_t>(want));
      want = got > 0 ? static_cast<uint32_t>(got) : 0;
    }
    s->raw += want;
    s->pos += want;
    return want;
  }
  if (upnp_file_seek_b(s->file, s->raw, UPNP_SEEK_SET) < 0) return 0;
  uint32_t count = 0;
  uint8_t chunk[256];
  while (count < n && s->raw < s->end) {
    const uint32_t left = s->end - s->raw;
    const uint32_t want = left < sizeof chunk ? left : static_cast<uint32_t>(sizeof chunk);
    const int32_t got = upnp_file_read_b(s->file, chunk, static_cast<int32_t>(want));
    if (got <= 0) break;
    int32_t i = 0;
    for (; i < got && count < n; ++i) {
      if (s->after_ff && chunk[i] == 0) {
        s->after_ff = false;
        ++s->dropped;
        continue;
      }
      s->after_ff = chunk[i] == 0xFF;
      if (out) out[count] = chunk[i];
      ++count;
    }
    s->raw += static_cast<uint32_t>(i);
    // The reader went ahead of the stream; the next call seeks back.
    if (i < got) break;
  }
  s->pos += count;
  return count;
}

// Rating of a POPM body: the byte behind the e-mail's terminating 0, over 51.
int32_t read_popm_rating(tag_stream *s, int32_t size) {
  if (size > ID3_POPM_FRAME_MAX || size < 2) return 0;
  uint8_t body[ID3_POPM_FRAME_MAX];
  if (stream_read(s, body, static_cast<uint32_t>(size)) != static_cast<uint32_t>(size)) return 0;
  for (int32_t i = 0; i < size - 1; ++i)
    if (body[i] == 0) return body[i + 1] / 51;
  return 0;
}

// Finds the embedded picture of an APIC/PIC body of size bytes at the
// stream's position: behind the text encoding, the MIME type (a three-letter
// format in version 2), the picture type and the description come the
// picture's bytes. Only a JPEG is served, since delivery hands the bytes out
// as JPEG; any other picture leaves the item to the folder image. The
// description is stepped over by its encoding: taggers write it in UTF-16 by
// default, whose byte-order mark would otherwise be taken for the picture's
// start. Delivery reads the picture from the file, so a picture that
// unsynchronisation changed (a 0 behind any 0xFF in it) is not offered: its
// bytes in the file are not the picture.
void read_picture(tag_stream *s, int32_t size, int32_t version, id3_values *v) {
  v->art_offset = 0;
  v->art_length = 0;
  if (size <= 0) return;
  uint32_t left = static_cast<uint32_t>(size);
  auto next = [&](uint8_t *byte) {
    if (left == 0 || stream_read(s, byte, 1) != 1) return false;
    --left;
    return true;
  };
  uint8_t encoding = 0, byte = 0, second = 0;
  if (!next(&encoding)) return;
  if (version == 2) {
    for (int i = 0; i < 3; ++i)
      if (!next(&byte)) return;
  } else {
    do {
      if (!next(&byte)) return;
    } while (byte != 0);
  }
  if (!next(&byte)) return;  // the picture type
  const bool wide = encoding == 1 || encoding == 2;
  do {
    if (!next(&byte) || (wide && !next(&second))) return;
  } while (byte != 0 || (wide && second != 0));
  const uint32_t offset = s->raw;
  const uint32_t dropped = s->dropped;
  uint8_t magic[2];
  if (left < 2 || stream_read(s, magic, 2) != 2 || magic[0] != 0xFF || magic[1] != 0xD8) return;
  stream_read(s, nullptr, left - 2);
  if (s->dropped != dropped || offset > INT32_MAX) return;
  // A tag that claims more than the file holds: the cover ends with the
  // file, so delivery never sends bytes that are not there.
  int64_t in_file = s->file->file->size - offset;
  v->art_offset = static_cast<int32_t>(offset);
  v->art_length = left < in_file ? static_cast<int32_t>(left) : static_cast<int32_t>(in_file);
}

void handle_text_frame(const frame_rule &rule, char *text, id3_values *v) {
  switch (rule.kind) {
    case FRAME_GENRE: {
      char *joined = text;
      if (v->genre && text) {
        upnp_string *s = upnp_string_create(v->genre, 0);
        s = upnp_string_sprintf(s, ",%s", text);
        joined = s && s->data ? upnp_strdup_impl(s->data) : nullptr;
        upnp_string_free(s);
        upnp_free_impl(text);
      }
      if (!joined) return;
      replace_text(v->genre, id3_resolve_content_type(joined));
      upnp_free_impl(joined);
      return;
    }
    case FRAME_COMPOSER: replace_text(v->composer, text); return;
    case FRAME_ALBUM: replace_text(v->album, text); return;
    case FRAME_YEAR: replace_text(v->year, text); return;
    case FRAME_TITLE: replace_text(v->title, text); return;
    case FRAME_ARTIST:
      if (text && (!v->album_artist || !*v->album_artist)) replace_text(v->album_artist, upnp_strdup_impl(text));
      replace_text(v->artist, text);
      return;
    case FRAME_ALBUM_ARTIST: replace_text(v->album_artist, text); return;
    case FRAME_TRACK: v->track = leading_number(text) & 0xFF; break;
    case FRAME_DISC:
      if (text) {
        v->disc = leading_number(text) & 0xFF;
        const char *slash = strchr(text, '/');
        if (slash) v->discs = leading_number(slash + 1) & 0xFF;
      }
      break;
    case FRAME_LENGTH: v->tlen_ms = text ? strtoll(text, nullptr, 10) : 0; break;
    default: break;
  }
  if (text) upnp_free_impl(text);
}

// True when the four bytes behind a frame body of size bytes at body, inside
// the tag, are capitals and digits: the id of a next frame.
bool frame_id_behind(upnp_buffered_file *file, uint32_t body, uint32_t size, uint32_t tag_end) {
  if (body > tag_end || size > tag_end - body || tag_end - body - size < 4) return false;
  uint8_t id[4];
  if (upnp_file_seek_b(file, body + size, UPNP_SEEK_SET) < 0 || upnp_file_read_b(file, id, 4) != 4) return false;
  for (uint8_t c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Takes the 0 out of every 0xFF 0x00 pair of bytes; returns the new length.
size_t remove_unsynchronisation(uint8_t *bytes, size_t n) {
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    bytes[out++] = bytes[i];
    if (bytes[i] == 0xFF && i + 1 < n && bytes[i + 1] == 0) ++i;
  }
  return out;
}

// Version 4 counts frame sizes 7 bits per byte, as the tag size; version 3
// wrote plain numbers there, and some version 4 writers still do. A size
// with a byte of 128 or more cannot count 7 bits per byte; a size of 128 or
// more is read plain when the 7-bit reading does not end on the next frame
// id and the plain one does. Leaves the reader anywhere.
uint32_t v4_frame_size(upnp_buffered_file *file, const uint8_t *bytes, uint32_t body, uint32_t tag_end) {
  uint32_t plain = be32(bytes);
  if ((plain & 0x80808080u) != 0) return plain;
  uint32_t syncsafe = syncsafe32(bytes);
  if (syncsafe == plain || frame_id_behind(file, body, syncsafe, tag_end)) return syncsafe;
  return frame_id_behind(file, body, plain, tag_end) ? plain : syncsafe;
}

// Bytes that version 4 puts between a frame header and its content: the
// group byte and the data length.
int32_t v4_frame_prefix(int32_t flags) {
  return ((flags & ID3_V4_FRAME_GROUPED) ? 1 : 0) + ((flags & ID3_V4_FRAME_DATA_LENGTH) ? 4 : 0);
}

// The text of one text frame body of size bytes (modified in place), as
// id3_read_text_frame gives it.
char *text_of_body(uint8_t *body, int32_t size, int32_t version, int32_t flags) {
  const uint8_t *p = body;
  size_t n = static_cast<size_t>(size);
  if (version == 4) {
    if (flags & (ID3_V4_FRAME_COMPRESSED | ID3_V4_FRAME_ENCRYPTED)) return nullptr;
    // Unsynchronisation put a 0 behind every 0xFF (UTF-16 byte-order
    // marks among them); taking those out gives the body as written.
    if (flags & ID3_V4_FRAME_UNSYNCHRONISED) n = remove_unsynchronisation(body, n);
    size_t prefix = static_cast<size_t>(v4_frame_prefix(flags));
    if (prefix >= n) return nullptr;
    p += prefix;
    n -= prefix;
  }
  char *text = nullptr;
  switch (p[0]) {
    case 0: text = latin1_to_utf8(reinterpret_cast<const char *>(p + 1), n - 1); break;
    case 1: text = utf16_strings_to_utf8(p + 1, n - 1); break;
    case 2: text = upnp_string_utf16_bytes_to_utf8(p + 1, n - 1, 1); break;
    case 3: text = upnp_strndup_impl(reinterpret_cast<const char *>(p + 1), n - 1); break;
    default: break;
  }
  if (text) strip_trailing_blanks(text);
  return text;
}

// Reads one text frame body of size bytes from the stream; a frame that is
// too large is left unread for the walk to step over.
char *read_text_frame(tag_stream *s, int32_t size, int32_t version, int32_t flags) {
  if (size < 1 || size > ID3_TEXT_FRAME_MAX) return nullptr;
  uint8_t *body = static_cast<uint8_t *>(upnp_malloc_impl(size));
  if (!body) return nullptr;
  char *text = stream_read(s, body, static_cast<uint32_t>(size)) == static_cast<uint32_t>(size)
                   ? text_of_body(body, size, version, flags)
                   : nullptr;
  upnp_free_impl(body);
  return text;
}

// Reads the body of one frame of size bytes at the stream's position, as
// its rule says; the walk steps over whatever is left of it.
void read_frame(tag_stream *s, const frame_rule &rule, int32_t n, int32_t version, int32_t flags, id3_values *v) {
  // Compressed or encrypted content cannot be read, and unsynchronised
  // picture bytes cannot be handed out as they lie in the file.
  const bool sealed = version == 4 && (flags & (ID3_V4_FRAME_COMPRESSED | ID3_V4_FRAME_ENCRYPTED));
  const int32_t prefix = version == 4 ? v4_frame_prefix(flags) : 0;
  if (rule.kind == FRAME_PICTURE) {
    v->art_offset = 0;
    v->art_length = 0;
    if (sealed || (version == 4 && (flags & ID3_V4_FRAME_UNSYNCHRONISED))) return;
    stream_read(s, nullptr, static_cast<uint32_t>(prefix));
    read_picture(s, n - prefix, version, v);
  } else if (sealed) {
    return;
  } else if (rule.kind == FRAME_RATING) {
    if (prefix < n && stream_read(s, nullptr, static_cast<uint32_t>(prefix)) == static_cast<uint32_t>(prefix))
      v->rating = read_popm_rating(s, n - prefix);
  } else {
    handle_text_frame(rule, read_text_frame(s, n, version, flags), v);
  }
}

// Walks the ID3v2 tag at the start of the file; returns the tag end (0 when
// there is none). Every frame must lie inside the tag: one that claims to run
// past its end ends the walk, since the rest would be audio read as text.
uint32_t read_id3v2(upnp_buffered_file *file, id3_values *v) {
  uint8_t header[10];
  if (upnp_file_read_b(file, header, 10) != 10 || memcmp(header, "ID3", 3) != 0) return 0;
  int32_t version = header[3];
  if (version < 2 || version > 4) return 0;
  uint32_t tag_end = syncsafe32(header + 6) + 10;
  if (tag_end > ID3_TAG_END_MAX) tag_end = ID3_TAG_END_MAX;
  // In version 4 the tag's flag says that every frame is unsynchronised,
  // whether or not the frame's own flag says so too; versions 2 and 3
  // unsynchronised the frames as one run of bytes, which the stream undoes.
  const bool tag_unsync = (header[5] & 0x80) != 0;
  const int32_t tag_flags = version == 4 && tag_unsync ? ID3_V4_FRAME_UNSYNCHRONISED : 0;
  uint32_t position = 10;
  if (header[5] & 0x40) {
    uint8_t ext[4];
    if (upnp_file_read_b(file, ext, 4) != 4) return tag_end;
    // Version 3 counts the extended header without its size field and
    // stores the size as a plain number; version 4 counts it whole.
    uint32_t skip = version == 3 ? be32(ext) + 4 : syncsafe32(ext);
    if (skip > tag_end) return tag_end;
    position = 10 + skip;
    if (position > tag_end) return tag_end;
  }
  tag_stream s{file, position, tag_end, position, version != 4 && tag_unsync, false, 0};
  const uint32_t header_size = version == 2 ? 6 : 10;
  while (s.raw < tag_end) {
    uint8_t fh[10];
    if (stream_read(&s, fh, header_size) != header_size) break;
    if (memcmp(fh, "3DI", 3) == 0 || (fh[0] == 0 && fh[1] == 0 && fh[2] == 0)) break;
    uint32_t size = version == 2   ? (static_cast<uint32_t>(fh[3]) << 16) | (fh[4] << 8) | fh[5]
                    : version == 3 ? be32(fh + 4)
                                   : v4_frame_size(file, fh + 4, s.raw, tag_end);
    int32_t flags = version == 2 ? 0 : fh[9] | tag_flags;
    if (size == 0) continue;
    // Unsynchronised bytes are never fewer than the bytes they stand for.
    if (size > tag_end || size > tag_end - s.raw) break;
    const uint32_t body_end = s.pos + size;
    if (const frame_rule *rule = find_frame_rule(fh))
      read_frame(&s, *rule, static_cast<int32_t>(size), version, flags, v);
    if (s.pos < body_end) stream_read(&s, nullptr, body_end - s.pos);
    if (s.pos != body_end) break;
  }
  return tag_end;
}

// The decoded fields of a frame header.
struct frame_header {
  int32_t version_index = 0;  // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
  int32_t layer = 0;
  int32_t bitrate = 0;  // kbit/s
  int32_t sampling_rate = 0;
  int32_t channels = 0;
  int32_t padding = 0;
};

// Decodes the 4 header bytes at frame; false when they are no header.
bool decode_header(const uint8_t *frame, int32_t length, frame_header *h) {
  if (!frame || length < 4 || frame[0] != 0xFF || frame[1] < 0xE0) return false;
  int32_t version_bits = (frame[1] >> 3) & 3;
  if (version_bits == 1) return false;
  h->version_index = version_bits == 3 ? 0 : (version_bits == 2 ? 1 : 2);
  int32_t layer_bits = (frame[1] >> 1) & 3;
  h->layer = layer_bits == 3 ? 1 : (layer_bits == 2 ? 2 : (layer_bits == 1 ? 3 : 1));
  h->bitrate = aBitrate[(h->version_index * 3 + h->layer - 1) * 16 + (frame[2] >> 4)];
  h->sampling_rate = aFrequency[h->version_index * 4 + ((frame[2] >> 2) & 3)];
  h->channels = (frame[3] >> 6) == 3 ? 1 : 2;
  h->padding = (frame[2] >> 1) & 1;
  return true;
}

// The byte length of a Layer III frame, or 0 when the header gives none.
int32_t layer3_frame_length(const frame_header &h) {
  if (h.layer != 3 || h.bitrate == 0 || h.sampling_rate == 0) return 0;
  int32_t factor = h.version_index == 0 ? 144000 : 72000;
  return factor * h.bitrate / h.sampling_rate + h.padding;
}

// Where a Xing, Info (LAME's constant-rate twin of Xing) or VBRI header
// sits in the first frame: *frames its frame count (-1 without a header),
// *lame_cbr for "Info".
void find_vbr_header(const uint8_t *frame, int32_t length, int64_t *frames, bool *lame_cbr) {
  *frames = -1;
  *lame_cbr = false;
  if (length < 132) return;
  for (int32_t o = 4; o < 124 && *frames < 0; ++o) {
    bool xing = memcmp(frame + o, "Xing", 4) == 0;
    bool info = !xing && memcmp(frame + o, "Info", 4) == 0;
    if ((xing || info) && o + 12 <= length) {
      // The count is there only when the first flag bit says so.
      *frames = (frame[o + 7] & 1) ? be32(frame + o + 8) : 0;
      *lame_cbr = info;
    } else if (memcmp(frame + o, "VBRI", 4) == 0 && o + 6 < 124 && o + 18 <= length) {
      *frames = be32(frame + o + 14);
    }
  }
}

// The bit rate of a constant-rate file whose first frame holds LAME's
// "Info" header, from the header of the frame behind it: the first frame is
// made large enough for the header, so at low rates its own rate is not the
// stream's, and bytes over play time would count the header frame and the
// tags as audio. 0 when the next frame is not found.
int32_t rate_of_second_frame(upnp_buffered_file *file, int64_t first_at, const uint8_t *first, int32_t length) {
  int64_t frames = -1;
  bool lame_cbr = false;
  find_vbr_header(first, length, &frames, &lame_cbr);
  frame_header h, next;
  if (!lame_cbr || !decode_header(first, length, &h)) return 0;
  int32_t first_length = layer3_frame_length(h);
  uint8_t bytes[4];
  if (first_length == 0 || upnp_file_seek_b(file, first_at + first_length, UPNP_SEEK_SET) < 0 ||
      upnp_file_read_b(file, bytes, 4) != 4 || !decode_header(bytes, 4, &next))
    return 0;
  bool same_stream = next.layer == 3 && next.version_index == h.version_index && next.sampling_rate == h.sampling_rate;
  return same_stream ? next.bitrate : 0;
}

// Looks for the first Layer III frame header behind the tag.
bool find_first_frame(upnp_buffered_file *file, int64_t file_size, int32_t *bitrate, int64_t *duration,
                      int32_t *vbr, int32_t *channels, int32_t *rate) {
  uint8_t frame[MP3_FRAME_PROBE_SIZE];
  uint8_t previous = 0;
  int64_t start = upnp_file_tell_b(file);
  for (int32_t i = 0; i < MP3_FRAME_SEARCH_MAX; ++i) {
    uint8_t byte;
    if (upnp_file_read_b(file, &byte, 1) != 1) return false;
    if (i > 0 && previous == 0xFF && (byte & 0xE6) == 0xE2) {
      frame[0] = 0xFF;
      frame[1] = byte;
      int32_t more = upnp_file_read_b(file, frame + 2, MP3_FRAME_PROBE_SIZE - 2);
      if (more < 0) more = 0;
      int64_t sync_offset = start + i - 1;
      mp3_get_frame_info(frame, 2 + more, file_size - (sync_offset + 1), bitrate, duration, vbr, channels, rate);
      int32_t constant = *vbr == 1 ? rate_of_second_frame(file, sync_offset, frame, 2 + more) : 0;
      if (constant != 0) *bitrate = constant;
      return true;
    }
    previous = byte;
  }
  return false;
}

// The ID3v1 tag supplies what the ID3v2 tag did not.
void apply_id3v1(const uint8_t *tag, id3_values *v, int32_t *v1_genre, int32_t *v1_year) {
  // Version 1.1 keeps the track in the last comment byte behind a 0; in
  // version 1.0 that byte is comment text.
  if (v->track == 0 && tag[125] == 0) v->track = tag[126];
  *v1_genre = tag[127];
  char year[5];
  memcpy(year, tag + 93, 4);
  year[4] = '\0';
  *v1_year = leading_number(year);
  struct field {
    char **target;
    int32_t offset;
    bool replace_empty;
  } fields[] = {{&v->album, 63, false}, {&v->artist, 33, false}, {&v->title, 3, true}};
  for (const field &f : fields) {
    if (*f.target && !(f.replace_empty && !**f.target)) continue;
    char *text = latin1_to_utf8(reinterpret_cast<const char *>(tag + f.offset), 30);
    if (text && *text) {
      replace_text(*f.target, text);
    } else if (text) {
      upnp_free_impl(text);
    }
  }
}

}  // namespace

const char *id3_genre_name(int32_t index) noexcept {
  return index >= 0 && index < ID3_GENRE_COUNT ? g_GenreList[index] : nullptr;
}

char *id3_resolve_content_type(const char *text) noexcept {
  if (!text) return nullptr;
  if (text[0] != '(') return upnp_strdup_impl(text);
  upnp_string *out = upnp_string_create("", 64);
  if (!out) return nullptr;
  const char *p = text;
  bool first = true;
  while ((p = strchr(p, '(')) != nullptr) {
    const char *inner = p + 1;
    // An escaped parenthesis "((" belongs to the group's text.
    const char *close = strchr(inner[0] == '(' ? inner + 1 : inner, ')');
    size_t n = close ? static_cast<size_t>(close - inner) : strlen(inner);
    char scratch[128];
    const char *replacement = group_replacement(inner, n, scratch, sizeof scratch);
    if (!first) out = upnp_string_concat(out, ",");
    out = upnp_string_concat(out, replacement);
    first = false;
    if (!close) break;
    p = close + 1;
  }
  char *result = upnp_strdup_impl(out->data ? out->data : "");
  upnp_string_free(out);
  return result;
}

char *id3_read_text_frame(upnp_buffered_file *file, int32_t size, int32_t version, int32_t flags) noexcept {
  if (!file || size < 1) return nullptr;
  uint8_t *body = size <= ID3_TEXT_FRAME_MAX ? static_cast<uint8_t *>(upnp_malloc_impl(size)) : nullptr;
  if (!body) {
    upnp_file_seek_b(file, size, UPNP_SEEK_CUR);
    return nullptr;
  }
  char *text = upnp_file_read_b(file, body, size) == size ? text_of_body(body, size, version, flags) : nullptr;
  upnp_free_impl(body);
  return text;
}

void mp3_get_frame_info(const uint8_t *frame, int32_t length, int64_t audio_bytes, int32_t *bitrate,
                        int64_t *duration, int32_t *vbr, int32_t *channels, int32_t *sampling_rate) noexcept {
  int32_t scratch_rate = 0, scratch_channels = 0;
  if (!channels) channels = &scratch_channels;
  if (!sampling_rate) sampling_rate = &scratch_rate;
  if (!bitrate || !duration || !vbr) return;
  *bitrate = 0;
  *duration = 0;
  *vbr = 1;
  frame_header h;
  if (!decode_header(frame, length, &h)) return;
  int32_t version_index = h.version_index;
  *bitrate = h.bitrate;
  *sampling_rate = h.sampling_rate;
  *channels = h.channels;
  if (*bitrate != 0 && audio_bytes > 0) *duration = audio_bytes * 8 / *bitrate;
  int64_t frames = -1;
  // LAME writes the same header as "Info" into constant-bit-rate files.
  // Their first frame is made large enough for the header, so at low rates
  // its bit rate is not the stream's; the frame count is right.
  bool lame_cbr = false;
  find_vbr_header(frame, length, &frames, &lame_cbr);
  if (frames < 0) return;
  int64_t ms = 0;
  if (*sampling_rate > 0) {
    int64_t samples = version_index == 0 ? 1152 : 576;
    // Exact rate: whole kHz would make an 11025 Hz file 0.2 % too long and
    // a 44100 Hz one a second too long every eight minutes.
    ms = frames * samples * 1000 / *sampling_rate;
  }
  if (lame_cbr) {
    if (ms > 0) {
      *duration = ms;
      *bitrate = static_cast<int32_t>(audio_bytes * 8 / ms);
    }
    return;
  }
  if (ms != 0 || *bitrate == 0) *duration = ms;
  *vbr = 2;
}

int32_t mp3_get_metadata(const char *path, char **title, char **artist, char **album_artist, char **album,
                         char **genre, char **composer, char **year, char **duration, int32_t *track,
                         int32_t *disc, int32_t *discs, int64_t *size, int32_t *art_offset,
                         int32_t *art_length, int32_t *compilation, int32_t *mtime, int32_t *bitrate,
                         int32_t *channels, int32_t *sampling_rate, int32_t *rating) noexcept {
  char **texts[] = {title, artist, album_artist, album, genre, composer, year, duration};
  int32_t *numbers[] = {track, disc, discs, art_offset, art_length, compilation, mtime, bitrate, channels,
                        sampling_rate, rating};
  bool missing = !path || !size;
  for (char **t : texts) {
    if (t) *t = nullptr;
    missing = missing || !t;
  }
  for (int32_t *n : numbers) {
    if (n) *n = 0;
  }
  for (size_t i = 0; i < std::size(numbers) - 4; ++i) missing = missing || !numbers[i];
  missing = missing || !rating;
  if (size) *size = 0;
  if (missing) return UPNP_E_BAD_PARAM;

  upnp_file_info info;
  if (upnp_file_stat(path, &info) != 0) return UPNP_E_FAILED;
  *mtime = info.modification_time;
  *size = info.size;
  upnp_buffered_file *file = upnp_file_open_read_b(path, MP3_READ_BUFFER_SIZE);
  if (!file) return UPNP_E_FAILED;

  id3_values v;
  uint32_t tag_end = read_id3v2(file, &v);
  int64_t frame_ms = 0;
  int32_t frame_bitrate = 0, vbr = 1;
  if (bitrate && channels && sampling_rate && upnp_file_seek_b(file, tag_end, UPNP_SEEK_SET) >= 0)
    find_first_frame(file, info.size, &frame_bitrate, &frame_ms, &vbr, channels, sampling_rate);

  int64_t ms = frame_ms ? frame_ms : v.tlen_ms;
  // A TLEN too large to round to whole seconds is no length at all.
  if (ms > 0 && ms <= INT64_MAX - 500) {
    ms = (ms + 500) / 1000 * 1000;
    if (bitrate) *bitrate = vbr == 2 ? 0 : frame_bitrate;
    *duration = upnp_duration_to_string(static_cast<uint64_t>(ms));
  }

  int32_t v1_genre = kUnusedGenre, v1_year = 0;
  bool have_v1 = false;
  if (!v.title || !v.artist || !v.album || !v.genre || !v.year || v.track == 0) {
    uint8_t tag[ID3V1_TAG_SIZE];
    if (info.size >= ID3V1_TAG_SIZE && upnp_file_seek_b(file, info.size - ID3V1_TAG_SIZE, UPNP_SEEK_SET) >= 0 &&
        upnp_file_read_b(file, tag, ID3V1_TAG_SIZE) == ID3V1_TAG_SIZE && memcmp(tag, "TAG", 3) == 0) {
      have_v1 = true;
      apply_id3v1(tag, &v, &v1_genre, &v1_year);
    }
  }
  upnp_file_close_b(file);

  if (v.genre) {
    int32_t number = genre_number(v.genre);
    if (number >= 0 && number < ID3_GENRE_COUNT) replace_text(v.genre, upnp_strdup_impl(g_GenreList[number]));
  } else if (have_v1 && v1_genre >= 0 && v1_genre < ID3_GENRE_COUNT) {
    v.genre = upnp_strdup_impl(g_GenreList[v1_genre]);
  }
  if (v.year) {
    int32_t number = leading_number(v.year);
    replace_text(v.year, number > 0 ? dup_printf("%04d-01-01", number) : nullptr);
  } else if (have_v1 && v1_year > 1900) {
    v.year = dup_printf("%04d-01-01", v1_year);
  }
  if (v.title && only_blanks(v.title)) free_text(v.title);

  *title = v.title;
  *artist = v.artist;
  *album_artist = v.album_artist;
  *album = v.album;
  *genre = v.genre;
  *composer = v.composer;
  *year = v.year;
  v.title = v.artist = v.album_artist = v.album = v.genre = v.composer = v.year = nullptr;
  *track = v.track;
  *disc = v.disc;
  *discs = v.discs;
  *art_offset = v.art_offset;
  *art_length = v.art_length;
  *rating = v.rating;
  return UPNP_OK;
}

namespace {

db_object *add_owned(db_object *object, int id, char *value) {
  return value ? db_object_add_prop(object, id, value, 0) : object;
}

db_object *add_number(db_object *object, int id, int64_t value) {
  if (value == 0) return object;
  char buffer[24];
  upnp_longlong_to_string(value, buffer, sizeof buffer);
  return db_object_add_prop(object, id, upnp_strdup_impl(buffer), 0);
}

}  // namespace

db_object *mp3_create_object(const char *path) noexcept {
  if (!path) return nullptr;
  char *title = nullptr, *artist = nullptr, *album_artist = nullptr, *album = nullptr, *genre = nullptr;
  char *composer = nullptr, *year = nullptr, *duration = nullptr;
  int32_t track = 0, disc = 0, discs = 0, art_offset = 0, art_length = 0, compilation = 0, mtime = 0;
  int32_t bitrate = 0, channels = 0, rate = 0, rating = 0;
  int64_t size = 0;
  bool in_compilation = db_dir_IsCompilationFolder(path) != 0;
  mp3_get_metadata(path, &title, &artist, &album_artist, &album, &genre, &composer, &year, &duration, &track,
                   &disc, &discs, &size, &art_offset, &art_length, &compilation, &mtime, &bitrate, &channels,
                   &rate, &rating);

  db_object *object = nullptr;
  if (title && *title) {
    object = db_object_add_prop(object, DB_PROP_DC_TITLE, title, 0);
  } else {
    if (title) upnp_free_impl(title);
    object = add_owned(object, DB_PROP_DC_TITLE, upnp_build_title_from_filename(path));
  }
  object = add_owned(object, DB_PROP_UPNP_ALBUM, album);
  object = add_owned(object, DB_PROP_UPNP_GENRE, genre);
  object = add_owned(object, DB_PROP_DC_DATE, year);
  object = add_owned(object, DB_PROP_DURATION, duration);
  object = add_owned(object, DB_PROP_UPNP_AUTHOR, composer);
  object = add_number(object, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, track);
  object = add_number(object, DB_PROP_QH_NUMBER_OF_THIS_DISC, disc);
  object = add_number(object, DB_PROP_QH_NUMBER_OF_DISCS, discs);
  object = add_number(object, DB_PROP_SIZE, size);
  if (art_offset != 0 && art_length != 0) {
    object = add_number(object, DB_PROP_QH_ALBUM_ART_OFFSET, art_offset);
    object = add_number(object, DB_PROP_QH_ALBUM_ART_LENGTH, art_length);
  } else {
    object = db_add_albumart(path, object);
  }
  if (artist) object = db_object_add_prop(object, DB_PROP_DC_CREATOR, upnp_strdup_impl(artist), 0);
  if (in_compilation) {
    if (artist) upnp_free_impl(artist);
    object = db_object_add_prop(object, DB_PROP_UPNP_ARTIST, "Various", 1);
    object = db_object_add_prop(object, DB_PROP_QH_COMPILATION, "1", 1);
  } else {
    object = add_owned(object, DB_PROP_UPNP_ARTIST, artist);
  }
  object = add_owned(object, DB_PROP_UPNP_ALBUM_ARTIST, album_artist);
  object = add_number(object, DB_PROP_QH_MODIFICATION_TIME, mtime);
  object = add_number(object, DB_PROP_BITRATE, bitrate);
  object = add_number(object, DB_PROP_NR_AUDIO_CHANNELS, channels);
  object = add_number(object, DB_PROP_SAMPLE_FREQUENCY, rate);
  object = add_number(object, DB_PROP_QH_RATING, rating);
  object = db_object_add_prop(object, DB_PROP_DLNA_PN, "MP3", 1);
  object = db_object_add_prop(object, DB_PROP_UPNP_CLASS, g_strClassTrack, 1);
  object = db_object_add_prop(object, DB_PROP_RES, upnp_strdup_impl(path), 0);
  object = db_object_add_prop(object, DB_PROP_PROTOCOL, g_strSourceDisk, 1);
  object = add_owned(object, DB_PROP_QH_EXTENSION, upnp_get_extension(path));
  return object;
}

int32_t db_add_mp3(const char *path, int32_t location, char) noexcept {
  uint64_t start = getSystemTime();
  db_object *object = mp3_create_object(path);
  if (!object) return UPNP_E_FAILED;
  upnp_filescanner_mark_time(path, 0, getSystemTime() - start, 0, 0);
  return db_createobject_add_to_db(object, path, location);
}
