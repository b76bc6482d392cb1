/*
 * Turns a video file into a catalogue object. The stat gives size and date, the extension picks
 * the AVI header reader, the MPEG parser or the recording-name reader, and companion files and
 * folder data complete the entry. db_add_video runs video_build_object, which gathers findings in
 * a video_facts record and writes title, date, resolution and duration from it once the fallbacks
 * are filled in. MPEG parsing goes through safe_fun_call with a clean-up that closes a file left
 * open. Adding a property returns the list's new head, so the result must replace the old pointer.
 */
#include "scan_video.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "db_object.h"
#include "http_response.h"
#include "mpeg_dlna_profile.h"
#include "mpeg_keyframes.h"
#include "scan_picture.h"
#include "upnp_cds_createobject.h"
#include "upnp_charset.h"
#include "upnp_date.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_util.h"

namespace {

// ---- AVI ----

// Fixed places of the usual AVI header layout: the main header, then the
// first stream list with its stream header and format.
constexpr int64_t kAviFormType = 8;
// The main header's data begins at 32, so the frame count is 16 bytes into it and the width 32
// bytes.
constexpr int64_t kAviMicrosecondsPerFrame = 32;
constexpr int64_t kAviTotalFrames = 48;
constexpr int64_t kAviWidth = 64;
constexpr int64_t kAviHeight = 68;
// The main header's 56 bytes of data end here (32 + 56 = 88). The list's tag, size and type and
// the stream header's tag take 16 more bytes, which puts the stream header's size at 104.
constexpr int64_t kAviStreamList = 88;
constexpr int64_t kAviStreamHeaderSize = 104;
constexpr int64_t kAviStreamType = 108;
constexpr int64_t kAviHandler = 112;
constexpr int64_t kAviScale = 128;
constexpr int64_t kAviRate = 132;
constexpr int64_t kAviLength = 140;
// The stream header's data begins at 108: its size S puts the format's
// compression at 132 + S and the chunk after a 40-byte bitmap header at
// 156 + S.
constexpr int64_t kAviCompressionBase = 132;
// With the usual S of 56 the compression is read at 188 and the following chunk's tag at 212.
constexpr int64_t kAviChunkAfterFormatBase = 156;
constexpr int64_t kAviStreamHeaderMin = 12;

const char *const kDivxHandlers[] = {"DIV3", "DIV4", "DIVX", "DX50"};

// Reads n bytes at offset; false when the file has not all of them.
bool read_at(upnp_file *file, int64_t offset, void *buffer, int32_t n) {
  // The range is checked against the size taken at opening, so a damaged offset fails here without
  // a seek.
  if (offset < 0 || offset + n > file->size) return false;
  if (upnp_file_seek(file, offset, UPNP_SEEK_SET) < 0) return false;
  // A short read counts as failure, so callers do not work on a half-filled value.
  return upnp_file_read_fully(file, buffer, n) == n;
}

// The little-endian 32-bit value at offset; 0 outside the file.
uint32_t le32_at(upnp_file *file, int64_t offset) {
  uint8_t b[4];
  if (!read_at(file, offset, b, 4)) return 0;
  // The bytes are widened before the shift, since b[3] << 24 in plain int could reach the sign
  // bit.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// The four characters at offset, NUL-terminated; empty outside the file.
void fourcc_at(upnp_file *file, int64_t offset, char out[5]) {
  // Five bytes are cleared but four are read, so the last one stays the terminator.
  memset(out, 0, 5);
  // A read that failed midway may have left characters behind; clearing the first makes the text
  // empty again.
  if (!read_at(file, offset, out, 4)) out[0] = '\0';
}

bool is_divx_handler(const char *fourcc) {
  for (const char *h : kDivxHandlers)
    if (strcasecmp(fourcc, h) == 0) return true;
  return false;
}

// a * b * 1000 / c without overflow of the product; 0 when c is 0.
int64_t scaled_ms(uint32_t a, uint32_t b, uint32_t c) {
  if (c == 0) return 0;
  // Two 32-bit factors fit in 64 bits. The factor 1000 is applied after the division, to quotient
  // and remainder apart: 300 * 1001 / 30000 gives whole 10 and rest 300, so 10000 + 10 = 10010 ms.
  uint64_t product = static_cast<uint64_t>(a) * b;
  uint64_t whole = product / c, rest = product % c;
  // The 1 taken off leaves room for the remainder's share, which is below 1000; larger results are
  // capped at INT64_MAX.
  if (whole > static_cast<uint64_t>(INT64_MAX) / 1000 - 1) return INT64_MAX;
  return static_cast<int64_t>(whole * 1000 + rest * 1000 / c);
}

// The DivX profile of the first video stream, or null.
char *divx_profile(upnp_file *file) {
  char handler[5];
  fourcc_at(file, kAviHandler, handler);
  // This cheap test on the handler comes first, so other codecs cost one read.
  if (!is_divx_handler(handler)) return nullptr;
  uint32_t header_size = le32_at(file, kAviStreamHeaderSize);
  // A size that points before the stream header's own fields or out of the
  // file is damage: the test ends there.
  if (header_size < kAviStreamHeaderMin || kAviCompressionBase + header_size + 4 > file->size) return nullptr;
  char compression[5];
  fourcc_at(file, kAviCompressionBase + header_size, compression);
  // A handler of DIVX or DX50 is enough by itself, while DIV3 or DIV4 as handler needs one of
  // these two as compression as well. Handler DIV3 with compression XVID therefore gives null.
  bool divx = strcasecmp(compression, "DIV3") == 0 || strcasecmp(compression, "DIV4") == 0 ||
              strcasecmp(handler, "DIVX") == 0 || strcasecmp(handler, "DX50") == 0;
  if (!divx) return nullptr;
  // The compression, not the handler, goes into the name, and in upper case: handler DIVX with
  // compression dx50 gives QH_DIVX_DX50.
  for (char *c = compression; *c; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  char next[5];
  fourcc_at(file, kAviChunkAfterFormatBase + header_size, next);
  char name[50];
  // A strd chunk right after the 40-byte bitmap header selects the DRM form of the name.
  snprintf(name, sizeof name, strcmp(next, "strd") == 0 ? "QH_DRM_DIVX_%s" : "QH_DIVX_%s", compression);
  return upnp_strdup_impl(name);
}

// ---- subtitles ----

struct subtitle_row {
  const char *extension;  // without the dot
  const char *type;
};

// The first existing companion in this order wins.
const subtitle_row kSubtitles[] = {
    {"srt", "SRT"}, {"sub", "SUB"}, {"txt", "TXT"}, {"smi", "SMI"},
    {"ssa", "SSA"}, {"psb", "PSB"}, {"ass", "ASS"}, {"ifo", "IFO"},
};
// The ifo row counts for recognising extensions, but the subtitle search compares with this text
// to leave it out.
const char kIfoExtension[] = "ifo";

// Returns a pointer into name, valid only as long as name is; null without a dot, and an empty
// text when the dot comes last.
const char *extension_of(const char *name) {
  const char *dot = strrchr(name, '.');
  return dot ? dot + 1 : nullptr;
}

// The path without its extension: cut at the last '.' of the file name.
size_t stem_length(const char *path) {
  const char *dot = strrchr(path, '.');
  const char *slash = strrchr(path, '/');
  // A dot before the last slash belongs to a folder: "/a.b/movie" keeps its full length, while
  // "/v/movie.avi" is cut to 8 characters.
  if (!dot || (slash && dot < slash)) return strlen(path);
  return static_cast<size_t>(dot - path);
}

// Adds the companion with extension when it exists; true when added.
bool add_companion(db_object **item, const char *path, size_t stem, const char *extension, int property) {
  // The 2 covers the dot and the terminator.
  size_t size = stem + strlen(extension) + 2;
  char *name = static_cast<char *>(upnp_malloc_impl(size));
  if (!name) return false;
  snprintf(name, size, "%.*s.%s", static_cast<int>(stem), path, extension);
  upnp_file_info info;
  if (upnp_file_stat(name, &info) != 0) {
    // Until it is added to the item the name belongs to this function, so it is freed when no such
    // file exists.
    upnp_free_impl(name);
    return false;
  }
  *item = db_object_add_prop(*item, property, name, 0);
  return true;
}

// ---- items ----

// Takes over text; null adds nothing.
db_object *add_owned(db_object *object, int id, char *text) {
  // The last argument 0 gives the heap text to the object; constant text such as g_strClassMovie
  // is passed with 1 instead.
  return text ? db_object_add_prop(object, id, text, 0) : object;
}

// The folder holding the file: the text between the last two '/'; none
// for a file in a top-level folder or a path with fewer than two '/'.
char *folder_album(const char *path) {
  const char *last = strrchr(path, '/');
  if (!last) return nullptr;
  const char *earlier = last;
  while (earlier > path && earlier[-1] != '/') --earlier;
  // Reaching the start means there is no second slash, as in "Films/a.avi". The next test rejects
  // "/Films/a.avi", whose earlier slash is the path's first character; "/media/Films/a.avi" gives
  // "Films".
  if (earlier == path) return nullptr;
  --earlier;
  if (earlier == path) return nullptr;
  // The album is shown as the titles are: a folder named in Windows-1252
  // is given in UTF-8, as the Folders view gives it.
  return upnp_strndup_name_to_utf8(earlier + 1, static_cast<size_t>(last - earlier - 1));
}

bool is_mpeg_mime(const char *mime) {
  return mime && (strcmp(mime, "video/mpeg") == 0 || strcmp(mime, "video/vnd.dlna.mpeg-tts") == 0 ||
                  strcmp(mime, "video/mpeg2") == 0);
}

// What the extension-specific readers found.
struct video_facts {
  int64_t duration_ms = 0;
  int32_t width = 0;
  int32_t height = 0;
  // Title and date are heap texts owned by this record until add_owned takes them; null makes the
  // builder use its fallback.
  char *title = nullptr;
  char *date = nullptr;
};

// A dvr-ms recording named Title_Channel_DD_MM_YYYY_hh_mm_ss: title, the
// channel as album and the recording date.
db_object *read_dvr_ms_name(db_object *object, const char *path, video_facts *facts) {
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  const char *first = strchr(name, '_');
  if (!first) return object;
  // For News_One_24_12_2009_20_15_00 the title is News, the album One and the date 2009-12-24. A
  // name with fewer underscores keeps the parts read so far.
  facts->title = upnp_strndup_impl(name, static_cast<size_t>(first - name));
  const char *second = strchr(first + 1, '_');
  if (!second) return object;
  object = add_owned(object, DB_PROP_UPNP_ALBUM, upnp_strndup_impl(first + 1, static_cast<size_t>(second - first - 1)));
  // DD_MM_YYYY: read only when the name holds all ten characters.
  const char *date = second + 1;
  // The format starts reading at offsets 6 and 3, which would lie beyond the terminator of a
  // shorter text.
  if (strnlen(date, 10) == 10)
    facts->date = upnp_string_format_short("%.4s-%.2s-%.2s", date + 6, date + 3, date);
  return object;
}

// The MPEG details of the file, measured on the timed worker.
db_object *read_mpeg(db_object *object, const char *path, video_facts *facts) {
  mpeg_stream_info info;
  // The parser fills only the fields it reaches, so the zeros here are what marks a value as not
  // found.
  memset(&info, 0, sizeof info);
  int64_t duration = 0;
  // The result is not needed: after a run that was given up, the fields already filled are still
  // used.
  video_scan_mpeg_guarded(path, &duration, &info);
  facts->duration_ms = duration;
  facts->width = info.width;
  facts->height = info.height;
  char *mime = nullptr;
  mpeg_map_mimetype(&info, &mime);
  object = add_owned(object, DB_PROP_MIME_TYPE, mime);
  char *profile = mpeg_map_dlna_profile(&info);
  // Compared before the profile is handed over, since the object owns the text from then on.
  bool dvd = profile && (strcmp(profile, "MPEG_PS_NTSC") == 0 || strcmp(profile, "MPEG_PS_PAL") == 0);
  object = add_owned(object, DB_PROP_DLNA_PN, profile);
  if (dvd) object = add_subtitle_or_ifo(object, path, DB_PROP_IFO);
  // The PID is set for transport streams only, so program streams get no such entry. Kind 5, codec
  // 2 and PID 256 give "5,2,256".
  if (info.kind && info.video_codec && info.video_pid)
    object = add_owned(object, DB_PROP_TIMESEEK_INFO,
                       upnp_string_format_short("%d,%d,%d", info.kind, info.video_codec, info.video_pid));
  return object;
}

// The parser itself remembers its open file, so the argument of the timed call is not needed.
void cleanup_mpeg(void *) { mpeg_get_metadata_cleanup(); }

void cleanup_keyframes(void *) { findKeyFrames_cleanup(); }

}  // namespace

int32_t parse_avi(const char *path, int64_t *duration_ms, int32_t *width, int32_t *height, char **profile,
                  char **mime) noexcept {
  // Outputs are cleared before the first possible return, so a caller may read them after a
  // failure too. Each of them may be null.
  if (duration_ms) *duration_ms = 0;
  if (width) *width = 0;
  if (height) *height = 0;
  if (profile) *profile = nullptr;
  if (mime) *mime = nullptr;
  if (!path) return 0;
  upnp_file *file = upnp_file_open_read(path);
  if (!file) return 0;
  char form[4] = {0};
  if (!read_at(file, kAviFormType, form, 3) || strncasecmp(form, "AVI", 3) != 0) {
    upnp_file_close(file);
    return 0;
  }
  // The general name stands unless the DivX test supplies a better one.
  char *name = upnp_strdup_impl("AVI");
  // Microseconds per frame times frames, in milliseconds.
  int64_t duration = scaled_ms(le32_at(file, kAviMicrosecondsPerFrame), le32_at(file, kAviTotalFrames), 1000000);
  int32_t w = static_cast<int32_t>(le32_at(file, kAviWidth));
  int32_t h = static_cast<int32_t>(le32_at(file, kAviHeight));
  char list[5], type[5];
  fourcc_at(file, kAviStreamList, list);
  fourcc_at(file, kAviStreamType, type);
  if (strcmp(list, "LIST") == 0 && strcmp(type, "vids") == 0) {
    uint32_t scale = le32_at(file, kAviScale), rate = le32_at(file, kAviRate);
    // The stream's own time base is preferred to the main header's microseconds per frame. With no
    // stream length, the main header's frame count is used on the same base.
    if (scale != 0 && rate != 0) {
      duration = scaled_ms(le32_at(file, kAviLength), scale, rate);
      if (duration == 0) duration = scaled_ms(le32_at(file, kAviTotalFrames), scale, rate);
    }
    char *divx = divx_profile(file);
    if (divx) {
      // The replaced name is freed, so just one text leaves the function.
      upnp_free_impl(name);
      name = divx;
    }
  }
  upnp_file_close(file);
  if (duration_ms) *duration_ms = duration;
  if (width) *width = w;
  if (height) *height = h;
  if (profile)
    *profile = name;
  else
    upnp_free_impl(name);
  return 1;
}

int has_subtitle_extension(const char *name) noexcept {
  const char *extension = name ? extension_of(name) : nullptr;
  if (!extension) return 0;
  for (const subtitle_row &row : kSubtitles)
    if (strcasecmp(extension, row.extension) == 0) return 1;
  return 0;
}

const char *get_subtitle_filetype(const char *name) noexcept {
  const char *extension = name ? extension_of(name) : nullptr;
  if (extension)
    for (const subtitle_row &row : kSubtitles)
      if (strcmp(extension, row.extension) == 0) return row.type;
  return "SRT";
}

db_object *add_subtitle_or_ifo(db_object *item, const char *path, int property) noexcept {
  if (!path || (property != DB_PROP_SUBTITLE && property != DB_PROP_IFO)) return item;
  size_t stem = stem_length(path);
  if (property == DB_PROP_IFO) {
    // The item is updated through the pointer, so it is right whether or not the file was found.
    add_companion(&item, path, stem, kIfoExtension, property);
    return item;
  }
  for (const subtitle_row &row : kSubtitles) {
    if (strcmp(row.extension, kIfoExtension) == 0) continue;
    // One subtitle per video: with both movie.srt and movie.sub present, only the first is added.
    if (add_companion(&item, path, stem, row.extension, property)) break;
  }
  return item;
}

void safe_fun_with_mpeg(void *arguments) {
  mpeg_scan_args *a = static_cast<mpeg_scan_args *>(arguments);
  mpeg_get_metadata(a->path, a->duration_ms, a->info);
}

int32_t video_scan_mpeg_guarded(const char *path, int64_t *duration_ms, mpeg_stream_info *info) noexcept {
  // The record lives in this stack frame, so it must not be used once safe_fun_call has returned.
  mpeg_scan_args arguments = {path, duration_ms, info};
  if (safe_fun_call(safe_fun_with_mpeg, &arguments, cleanup_mpeg, MPEG_SCAN_TIMEOUT_MS)) return 1;
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "mpeg scanner failed for %s", path);
  return 0;
}

void safe_fun_findkframe(void *arguments) {
  mpeg_keyframe_args *a = static_cast<mpeg_keyframe_args *>(arguments);
  findKeyFrames(a->path, a->kind, a->video_codec, a->video_pid, a->duration_ms, a->suffix, a->count);
}

int32_t video_find_keyframes_guarded(const mpeg_keyframe_args *arguments) noexcept {
  if (!arguments) return 0;
  // The worker takes a non-const pointer, hence the copy. It is shallow: duration_ms and count
  // still point to the caller's variables.
  mpeg_keyframe_args copy = *arguments;
  if (safe_fun_call(safe_fun_findkframe, &copy, cleanup_keyframes, MPEG_KEYFRAME_TIMEOUT_MS)) return 1;
  UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "mpeg keyframe finder failed for %s", copy.path ? copy.path : "");
  return 0;
}

int32_t video_build_object(const char *path, db_object **object) noexcept {
  if (!object) return 0;
  *object = nullptr;
  if (!path) return 0;
  upnp_file_info st;
  int result = upnp_file_stat(path, &st);
  if (result != 0) return result;
  if (st.size == 0) return 0;

  char size_text[32];
  upnp_longlong_to_string(st.size, size_text, sizeof size_text);
  // Starting from null creates the object; the calls that follow extend it.
  db_object *o = db_object_add_prop(nullptr, DB_PROP_QH_MODIFICATION_TIME,
                                    upnp_string_format_short("%ld", static_cast<long>(st.modification_time)), 0);
  o = db_object_add_prop(o, DB_PROP_SIZE, upnp_strdup_impl(size_text), 0);

  video_facts facts;
  const char *extension = extension_of(path);
  if (extension && (strcasecmp(extension, "avi") == 0 || strcasecmp(extension, "divx") == 0)) {
    char *profile = nullptr, *mime = nullptr;
    if (!parse_avi(path, &facts.duration_ms, &facts.width, &facts.height, &profile, &mime)) {
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN:db_add_video %s file is invalid", path);
      db_object_release(o);
      return 0;
    }
    if (facts.duration_ms == 0) {
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_ERROR, "LOG_SCAN:db_add_video %s file has 0 duration, skipping", path);
      // The profile is not yet part of the object, so releasing the object would not free it.
      upnp_free_impl(profile);
      db_object_release(o);
      return 0;
    }
    o = add_owned(o, DB_PROP_DLNA_PN, profile);
  }
  const char *mime = extension ? HTTP_get_mime_type(nullptr, extension) : "";
  // An AVI that got this far has a duration, so it is not parsed a second time as MPEG.
  if (is_mpeg_mime(mime) && facts.duration_ms == 0) o = read_mpeg(o, path, &facts);
  // Such files carry no header worth reading; their size is fixed.
  if (extension && strcasecmp(extension, "spts") == 0) {
    facts.width = 720;
    facts.height = 576;
  } else if (extension && strcasecmp(extension, "dvr-ms") == 0) {
    o = read_dvr_ms_name(o, path, &facts);
  }
  // A recording name that begins with an underscore yields an empty title, which is freed and
  // replaced like a missing one.
  if (!facts.title || !*facts.title) {
    if (facts.title) upnp_free_impl(facts.title);
    facts.title = upnp_build_title_from_filename(path);
  }
  o = add_owned(o, DB_PROP_DC_TITLE, facts.title);
  if (!facts.date) {
    char date[16];
    time_t modified = st.modification_time;
    upnp_date_convertToGMT(&modified, date, sizeof date);
    facts.date = upnp_strdup_impl(date);
  }
  o = add_owned(o, DB_PROP_DC_DATE, facts.date);
  // Sizes that were not found are 0, and damaged headers can give negative ones; neither is
  // written.
  if (facts.width > 0 && facts.height > 0)
    o = add_owned(o, DB_PROP_RESOLUTION, upnp_string_format_short("%dx%d", facts.width, facts.height));
  if (facts.duration_ms > 0)
    o = add_owned(o, DB_PROP_DURATION, upnp_duration_to_string(static_cast<uint64_t>(facts.duration_ms)));
  o = db_object_add_prop(o, DB_PROP_UPNP_CLASS, g_strClassMovie, 1);
  o = db_object_add_prop(o, DB_PROP_RES, upnp_strdup_impl(path), 0);
  o = db_object_add_prop(o, DB_PROP_PROTOCOL, g_strSourceDisk, 1);
  o = add_owned(o, DB_PROP_UPNP_ALBUM, folder_album(path));
  if (db_dir_IsCompilationFolder(path)) {
    o = db_object_add_prop(o, DB_PROP_QH_COMPILATION, "1", 1);
    o = db_object_add_prop(o, DB_PROP_UPNP_ARTIST, "Various", 1);
  }
  o = db_add_albumart(path, o);
  o = add_subtitle_or_ifo(o, path, DB_PROP_SUBTITLE);
  o = db_object_add_prop(o, DB_PROP_QH_EXTENSION, upnp_get_extension(path), 0);
  *object = o;
  return 0;
}

int32_t db_add_video(const char *path, int32_t location, char) noexcept {
  uint64_t start = getSystemTime();
  db_object *object = nullptr;
  int32_t result = video_build_object(path, &object);
  // Without an object the builder's result says why: the stat's error, or 0 for a file that was
  // skipped.
  if (!object) return result;
  // The time covers the building alone, as it is taken before the hand-over to the catalogue.
  upnp_filescanner_mark_time(path, 0, getSystemTime() - start, 0, 0);
  return db_createobject_add_to_db(object, path, location);
}

bool vdr_file_is_video(const char *path) noexcept {
  // The names are looked for anywhere in the path; a null path counts as no video.
  return path && !strstr(path, "index.vdr") && !strstr(path, "summary.vdr");
}

int32_t db_add_vdr(const char *path, int32_t location, char filter) noexcept {
  if (!vdr_file_is_video(path)) return 0;
  return db_add_video(path, location, filter);
}
