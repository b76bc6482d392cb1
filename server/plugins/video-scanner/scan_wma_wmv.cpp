/*
 * Turns a Windows Media file into a catalogue item, a linked list of property texts taken from the
 * ASF header, the file's own data and its folder. Control enters at db_add_wma or db_add_wmv,
 * which run add_file with their builder. The builders own the texts the header reader fills in, so
 * a text must go into the object or be freed, exactly once. Since properties are prepended, one
 * added later hides an earlier one of the same id. The profile functions depend on their arguments
 * and the constant table alone.
 */
#include "scan_wma_wmv.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "db_object.h"
#include "dbx_queue.h"
#include "dbx_timeseek.h"
#include "scan_asf.h"
#include "scan_picture.h"
#include "upnp_cds_createobject.h"
#include "upnp_charset.h"
#include "upnp_date.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_util.h"

// Bit rate limits rise down the table. Names repeat where size trades against frame rate: 720x576
// at 25 frames fails the row that ends at 480 lines and takes the next, still WMVMED, while at 30
// frames it falls through to WMVHIGH.
const wmv_profile_entry g_WMV_Profiles[WMV_PROFILE_ROWS] = {
    {"WMVSPLL", 96, 176, 144, 15},    {"WMVSPML", 384, 240, 176, 30},    {"WMVSPML", 384, 352, 288, 15},
    {"WMVMED", 2000, 320, 240, 24},   {"WMVMED", 10000, 720, 480, 30},   {"WMVMED", 10000, 720, 576, 25},
    {"WMVHIGH", 20000, 1920, 1080, 30},
};

namespace {

// These constants go into objects as static values, without a copy, so they must stay valid as
// long as the objects do.
const char k_protection[] = "Microsoft WM DRM";
const char k_compilation_artist[] = "Various";
const char k_one[] = "1";

// Titles some encoders leave in the header of their test files; the file
// name says more.
const char *const k_placeholder_titles[] = {"06_CBR_192_48_2.wma", "07_VBR_192_48_2.wma"};

// Consumes profile: the result is either the same block or a new one with the prefix, the old one
// being freed. Null passes through, so the profile functions need no check before the call.
char *drm_name(char *profile, int is_protected) {
  if (!profile || !is_protected) return profile;
  char *name = upnp_string_format_short("WMDRM_%s", profile);
  upnp_free_impl(profile);
  return name;
}

bool empty(const char *text) { return !text || !*text; }

// Takes over the text as the property's value; an empty one is dropped.
db_object *add_text(db_object *object, int id, char *text) {
  if (!text) return object;
  return db_object_add_prop(object, id, text, 0);
}

// For a text that is needed again: the object gets its own block and the caller still owns the
// original.
db_object *add_copy(db_object *object, int id, const char *text) {
  return empty(text) ? object : db_object_add_prop(object, id, upnp_strdup_impl(text), 0);
}

db_object *add_unsigned(db_object *object, int id, uint32_t value) {
  return db_object_add_prop(object, id, upnp_string_format_short("%u", value), 0);
}

db_object *add_size(db_object *object, int64_t size) {
  char text[32];
  upnp_longlong_to_string(size, text, sizeof text);
  return db_object_add_prop(object, DB_PROP_SIZE, upnp_strdup_impl(text), 0);
}

db_object *add_modification_time(db_object *object, int32_t modification_time) {
  return db_object_add_prop(object, DB_PROP_QH_MODIFICATION_TIME,
                            upnp_string_format_short("%ld", static_cast<long>(modification_time)), 0);
}

// The name of the folder holding the file (the path component before the
// file name), or null.
char *folder_name(const char *path) {
  // For "/video/trip/a.wmv" slash stands on the last '/', begin moves back to the start of "trip",
  // and the four characters between them are taken.
  const char *slash = strrchr(path, '/');
  if (!slash) return nullptr;
  const char *begin = slash;
  while (begin > path && begin[-1] != '/') --begin;
  // Shown as the album: UTF-8 as the folder's own title is.
  return upnp_strndup_name_to_utf8(begin, static_cast<size_t>(slash - begin));
}

bool is_placeholder_title(const char *title) {
  for (const char *placeholder : k_placeholder_titles)
    if (strcmp(title, placeholder) == 0) return true;
  return false;
}

// Queues the file's time-seek table; the queue owns it from here on.
int32_t queue_seek_info(const char *path) {
  upnp_timeseek_info *info = nullptr;
  // Just the result 1 means that info was filled in; anything else is reported as 0, a file
  // without seek information.
  if (asf_get_seek_info(path, &info) != 1) return 0;
  return upnp_timeseek_write_info_async(path, info);
}

}  // namespace

char *wma_map_dlna_profile(uint32_t audio_kbps, uint32_t sampling_rate, uint32_t channels,
                           int is_protected) noexcept {
  const char *name = nullptr;
  bool stereo_48k = sampling_rate <= 48000 && channels <= 2;
  // The first branch that holds decides. 128 kbit/s at 44100 Hz in stereo is WMABASE and 256 is
  // WMAFULL; 128 kbit/s at 96000 Hz misses the first class, reaches the branch below 384 and gets
  // no profile.
  if (audio_kbps == 0)
    name = nullptr;
  else if (audio_kbps <= 192 && stereo_48k)
    name = "WMABASE";
  else if (audio_kbps < 384)
    name = stereo_48k ? "WMAFULL" : nullptr;
  else
    name = sampling_rate <= 1500000 && channels <= 8 ? "WMAPRO" : nullptr;
  if (!name) return nullptr;
  return drm_name(upnp_strdup_impl(name), is_protected);
}

char *wmv_map_dlna_profile(uint32_t audio_kbps, uint32_t sampling_rate, uint32_t channels, uint32_t video_kbps,
                           int32_t frame_rate, uint32_t width, uint32_t height, int is_protected) noexcept {
  // The audio name is asked for without protection, since its first three characters are cut off
  // below and a "WMDRM_" in front would shift them. The prefix is added once, to the joined name.
  char *audio = wma_map_dlna_profile(audio_kbps, sampling_rate, channels, 0);
  if (!audio) return nullptr;
  char *name = nullptr;
  for (const wmv_profile_entry &row : g_WMV_Profiles) {
    // Unknown values are 0 and fit the first row. 1500 kbit/s at 640x480 and 30 frames fails three
    // rows by bit rate and one by width, then takes the fifth: "WMVMED_BASE" with WMABASE audio.
    if (video_kbps <= row.max_video_kbps && frame_rate <= row.max_frame_rate && width <= row.max_width &&
        height <= row.max_height) {
      // "WMABASE" contributes "BASE".
      name = upnp_string_format_short("%s_%s", row.name, audio + 3);
      break;
    }
  }
  upnp_free_impl(audio);
  return drm_name(name, is_protected);
}

int32_t wma_build_object(const char *path, db_object **object) noexcept {
  if (!object) return 2;
  *object = nullptr;
  if (!path || !strrchr(path, '.')) return 0;
  int compilation = db_dir_IsCompilationFolder(path);

  char *title = nullptr, *artist = nullptr, *album = nullptr, *album_artist = nullptr, *genre = nullptr;
  char *composer = nullptr, *date = nullptr, *duration = nullptr, *description = nullptr;
  uint32_t track = 0, art_offset = 0, art_length = 0, channels = 0, sampling_rate = 0, audio_kbps = 0, rating = 0;
  int64_t size = 0;
  int32_t modification_time = 0;
  // The result is not looked at: the variables start at null or 0, and what stays that way is left
  // out or replaced below. Size and modification time are written as they are.
  asf_get_metadata(path, &title, &artist, &album, &album_artist, &genre, &composer, &date, &duration, &track, &size,
                   &art_offset, &art_length, &modification_time, &channels, &sampling_rate, &audio_kbps, nullptr,
                   nullptr, nullptr, &rating, &description);
  if (empty(title) || is_placeholder_title(title)) {
    if (title) upnp_free_impl(title);
    title = upnp_build_title_from_filename(path);
  }

  db_object *o = nullptr;
  o = add_text(o, DB_PROP_DC_TITLE, title);
  o = add_text(o, DB_PROP_UPNP_ALBUM, album);
  o = add_text(o, DB_PROP_UPNP_ALBUM_ARTIST, album_artist);
  o = add_text(o, DB_PROP_UPNP_GENRE, genre);
  o = add_text(o, DB_PROP_DC_DATE, date);
  // Two properties need two blocks, since the object frees each value by itself. The copy has to
  // come first, as add_text gives the original away.
  if (composer) {
    o = add_copy(o, DB_PROP_UPNP_AUTHOR, composer);
    o = add_text(o, DB_PROP_UPNP_ACTOR, composer);
  }
  o = add_text(o, DB_PROP_DC_DESCRIPTION, description);
  o = db_object_add_prop(o, DB_PROP_QH_SEEK_ID, k_one, 1);
  if (rating) o = add_unsigned(o, DB_PROP_QH_RATING, rating);
  if (track) o = add_unsigned(o, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, track);
  o = add_text(o, DB_PROP_DURATION, duration);
  o = add_size(o, size);
  if (audio_kbps) o = add_unsigned(o, DB_PROP_BITRATE, audio_kbps);

  char *extension = upnp_get_extension(path);
  // A "pya" file counts as protected by its extension alone; the header is asked just for the
  // others.
  int is_protected = (extension && strcasecmp(extension, "pya") == 0) || asf_is_protected(path) == 1;
  if (is_protected) o = db_object_add_prop(o, DB_PROP_PROTECTION, k_protection, 1);
  o = add_text(o, DB_PROP_DLNA_PN, wma_map_dlna_profile(audio_kbps, sampling_rate, channels, is_protected));

  if (art_offset && art_length) {
    o = add_unsigned(o, DB_PROP_QH_ALBUM_ART_OFFSET, art_offset);
    o = add_unsigned(o, DB_PROP_QH_ALBUM_ART_LENGTH, art_length);
  } else {
    o = db_add_albumart(path, o);
  }
  // In a compilation folder "Various" takes the artist's place, and the artist from the header,
  // which no property takes over, is freed here.
  if (compilation) {
    o = db_object_add_prop(o, DB_PROP_QH_COMPILATION, k_one, 1);
    o = db_object_add_prop(o, DB_PROP_UPNP_ARTIST, k_compilation_artist, 1);
    if (artist) upnp_free_impl(artist);
  } else {
    o = add_text(o, DB_PROP_UPNP_ARTIST, artist);
  }
  o = add_modification_time(o, modification_time);
  if (channels) o = add_unsigned(o, DB_PROP_NR_AUDIO_CHANNELS, channels);
  if (sampling_rate) o = add_unsigned(o, DB_PROP_SAMPLE_FREQUENCY, sampling_rate);
  o = db_object_add_prop(o, DB_PROP_UPNP_CLASS, g_strClassTrack, 1);
  o = db_object_add_prop(o, DB_PROP_RES, upnp_strdup_impl(path), 0);
  o = db_object_add_prop(o, DB_PROP_PROTOCOL, g_strSourceDisk, 1);
  o = add_text(o, DB_PROP_QH_EXTENSION, extension);
  *object = o;
  return 0;
}

int32_t wmv_build_object(const char *path, db_object **object) noexcept {
  if (!object) return 2;
  *object = nullptr;
  if (!path) return 2;
  char *extension = upnp_get_extension(path);
  if (!extension) return 8;
  bool is_asf = strcasecmp(extension, "asf") == 0;
  if (!is_asf && strcasecmp(extension, "wmv") != 0) {
    upnp_free_impl(extension);
    return 2;
  }
  upnp_file_info stat_info;
  int stat_result = upnp_file_stat(path, &stat_info);
  // An empty file returns the stat's 0: no error, but no object either. The extension is still
  // owned here, so it is freed first.
  if (stat_result != 0 || stat_info.size == 0) {
    upnp_free_impl(extension);
    return stat_result;
  }
  int compilation = db_dir_IsCompilationFolder(path);

  db_object *o = nullptr;
  o = add_modification_time(o, stat_info.modification_time);
  o = add_size(o, stat_info.size);

  char *title = nullptr, *artist = nullptr, *album = nullptr, *album_artist = nullptr, *genre = nullptr;
  char *composer = nullptr, *date = nullptr, *duration = nullptr, *description = nullptr;
  uint32_t art_offset = 0, art_length = 0, channels = 0, sampling_rate = 0, audio_kbps = 0;
  uint32_t width = 0, height = 0, video_kbps = 0, rating = 0;
  int32_t frame_rate = 0;
  asf_get_metadata2(path, &title, &artist, &album, &album_artist, &genre, &composer, &date, &duration, nullptr,
                    nullptr, &art_offset, &art_length, nullptr, &channels, &sampling_rate, &audio_kbps, &width,
                    &height, &video_kbps, &rating, &description, &frame_rate);

  if (audio_kbps && video_kbps) o = add_unsigned(o, DB_PROP_BITRATE, video_kbps);
  // A "wmv" file without video values stays a movie. For an audio-only "asf" the zeros fit the
  // first table row and give a video profile name, which the audio_only branch further down
  // replaces.
  bool audio_only = is_asf && video_kbps == 0 && frame_rate == 0 && width == 0 && height == 0;
  int is_protected = !is_asf && asf_is_protected(path) == 1;
  if (is_protected) o = db_object_add_prop(o, DB_PROP_PROTECTION, k_protection, 1);
  o = add_text(o, DB_PROP_DLNA_PN, wmv_map_dlna_profile(audio_kbps, sampling_rate, channels, video_kbps, frame_rate,
                                                        width, height, is_protected));

  if (empty(title)) {
    if (title) upnp_free_impl(title);
    title = upnp_build_title_from_filename(path);
  }
  o = add_text(o, DB_PROP_DC_TITLE, title);
  if (!empty(artist)) {
    o = add_copy(o, DB_PROP_DC_CREATOR, artist);
    o = add_copy(o, DB_PROP_UPNP_ACTOR, artist);
  }
  o = add_text(o, DB_PROP_UPNP_ARTIST, artist);
  o = add_text(o, DB_PROP_DC_DESCRIPTION, description);
  o = db_object_add_prop(o, DB_PROP_QH_SEEK_ID, k_one, 1);
  if (rating) o = add_unsigned(o, DB_PROP_QH_RATING, rating);

  // The header's date, added further down, hides this one. If that is shorter than ten characters,
  // db_object_add_prop refuses it and the file's date stays visible.
  char file_date[32];
  time_t modified = stat_info.modification_time;
  upnp_date_convertToGMT(&modified, file_date, sizeof file_date);
  o = add_copy(o, DB_PROP_DC_DATE, file_date);
  if (width > 0 && height > 0) o = db_object_add_prop(o, DB_PROP_RESOLUTION, upnp_string_format_short("%ux%u", width, height), 0);
  if (art_offset > 0 && art_length > 0) {
    o = add_unsigned(o, DB_PROP_QH_ALBUM_ART_OFFSET, art_offset);
    o = add_unsigned(o, DB_PROP_QH_ALBUM_ART_LENGTH, art_length);
  }
  o = add_text(o, DB_PROP_DURATION, duration);

  if (audio_only) {
    o = db_object_add_prop(o, DB_PROP_UPNP_CLASS, g_strClassTrack, 1);
    if (channels) o = add_unsigned(o, DB_PROP_NR_AUDIO_CHANNELS, channels);
    if (sampling_rate) o = add_unsigned(o, DB_PROP_SAMPLE_FREQUENCY, sampling_rate);
    // When this gives null, wmv_map_dlna_profile found no audio name either, so no video name is
    // left behind. Otherwise the earlier value is replaced in its node.
    char *profile = wma_map_dlna_profile(audio_kbps, sampling_rate, channels, is_protected);
    if (profile) o = db_object_set_prop(o, DB_PROP_DLNA_PN, profile, 0);
  } else {
    o = db_object_add_prop(o, DB_PROP_UPNP_CLASS, g_strClassMovie, 1);
  }
  o = db_object_add_prop(o, DB_PROP_RES, upnp_strdup_impl(path), 0);
  o = db_object_add_prop(o, DB_PROP_PROTOCOL, g_strSourceDisk, 1);

  o = add_text(o, DB_PROP_UPNP_ALBUM_ARTIST, album_artist);
  o = add_text(o, DB_PROP_UPNP_GENRE, genre);
  o = add_text(o, DB_PROP_UPNP_AUTHOR, composer);
  // Added after the file's date, so the header's date is the one read.
  o = add_text(o, DB_PROP_DC_DATE, date);
  if (empty(album)) {
    if (album) upnp_free_impl(album);
    album = folder_name(path);
  }
  o = add_text(o, DB_PROP_UPNP_ALBUM, album);
  if (compilation) {
    o = db_object_add_prop(o, DB_PROP_QH_COMPILATION, k_one, 1);
    // Replaces the artist added above, or adds one if there was none; creator and actor keep the
    // name from the header.
    o = db_object_set_prop(o, DB_PROP_UPNP_ARTIST, k_compilation_artist, 1);
  }
  // A folder picture replaces the embedded art.
  o = db_add_albumart(path, o);
  o = add_subtitle_or_ifo(o, path, DB_PROP_SUBTITLE);
  o = add_text(o, DB_PROP_QH_EXTENSION, extension);
  *object = o;
  return 0;
}

namespace {

// A builder leaves *object null when it makes no item; add_file goes by that, not by the result.
typedef int32_t (*object_builder)(const char *path, db_object **object);

// The common tail of both entries: the parse time goes to the scanner
// statistics, the item to the catalogue, then the seek table is queued
// (after the item, so the write that stores it finds the item).
int32_t add_file(object_builder build, const char *path, int32_t location) {
  uint64_t start = getSystemTime();
  db_object *object = nullptr;
  int32_t result = build(path, &object);
  if (!object) return result;
  upnp_filescanner_mark_time(path, 0, getSystemTime() - start, 0, 0);
  db_createobject_add_to_db(object, path, location);
  return queue_seek_info(path);
}

}  // namespace

int32_t db_add_wma(const char *path, int32_t location, char) noexcept {
  return add_file(wma_build_object, path, location);
}

int32_t db_add_wmv(const char *path, int32_t location, char) noexcept {
  return add_file(wmv_build_object, path, location);
}
