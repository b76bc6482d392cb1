// The MP4 family's catalogue entry: turns a parsed file into its media
// object and hands it to the catalogue.

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "db_object.h"
#include "http_response.h"
#include "scan_mp4.h"
#include "scan_picture.h"
#include "scan_mp4_int.h"
#include "upnp_cds_createobject.h"
#include "upnp_file_scanner.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_util.h"

namespace {

// Static texts like these go into the object with a last argument of 1, allocated texts that the
// object takes over with 0; the two must not be mixed up.
const char k_unknown_genre[] = "Unknown";
const char k_various_artists[] = "Various";
const char k_protection_itunes[] = "iTunes";

// Extensions whose class is fixed; every other one follows the video track.
struct class_row {
  const char *extension;
  bool video;
};

// Shared containers such as mp4 are left out on purpose: with no row here, the same extension
// gives a movie or a track depending on has_video.
const class_row k_classes[] = {
    {"mpa", false}, {"m1v", true}, {"mov", true}, {"m4a", false}, {"m4b", false},
};

// The text after the last '.' of the path (not a copy), or "".
const char *extension_of(const char *path) {
  const char *dot = strrchr(path, '.');
  return dot ? dot + 1 : "";
}

bool is_video_class(const char *path, const mp4_media_info *info) {
  const char *extension = extension_of(path);
  // The length test turns the prefix test into a whole match, so "m4" or "m4ab" does not pass for
  // "m4a".
  for (const class_row &row : k_classes)
    if (strlen(extension) == strlen(row.extension) && upnp_starts_with(extension, row.extension)) return row.video;
  return info->has_video != 0;
}

// Hands the record's text over to the object; the field is null afterwards.
db_object *hand_over(db_object *object, int id, char **text) {
  // The object owns the block from here on. Clearing the field keeps mp4_media_info_release from
  // freeing it a second time.
  object = db_object_add_prop(object, id, *text, 0);
  *text = nullptr;
  return object;
}

db_object *add_formatted(db_object *object, int id, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The formatted text is a fresh allocation that passes straight to the object, so callers have
// nothing to free.
db_object *add_formatted(db_object *object, int id, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *text = upnp_string_vformat_short(format, arguments);
  va_end(arguments);
  return db_object_add_prop(object, id, text, 0);
}

// The extension's MIME type for an audio item: the table names the video
// type for extensions shared by both ("video/mp4" for .mp4), which is
// turned into its audio twin; other types are not stored.
char *audio_mime_type(const char *path) {
  const char *type = HTTP_get_mime_type(nullptr, extension_of(path));
  const char *video = type ? strstr(type, "video") : nullptr;
  if (!video) return nullptr;
  char *copy = upnp_strdup_impl(type);
  // Both words have five letters, so the copy is patched in place at the same offset: "video/mp4"
  // becomes "audio/mp4" with the subtype and terminator untouched.
  if (copy) memcpy(copy + (video - type), "audio", 5);
  return copy;
}

}  // namespace

// Consumes the record's texts but only reads its numbers, apart from compilation. A second call
// with the same record would find the texts gone and store the genre as "Unknown". The title is
// not added here; mp4_create_object does that first.
db_object *mp4_metadata_DbObjects(db_object *object, mp4_media_info *info, const char *path) noexcept {
  if (!info || !path) return object;
  int32_t compilation_folder = db_dir_IsCompilationFolder(path);
  object = hand_over(object, DB_PROP_UPNP_ALBUM, &info->album);
  if (info->genre && *info->genre) {
    object = hand_over(object, DB_PROP_UPNP_GENRE, &info->genre);
  } else {
    mp4__replace_text(&info->genre, nullptr);
    object = db_object_add_prop(object, DB_PROP_UPNP_GENRE, k_unknown_genre, 1);
  }
  object = hand_over(object, DB_PROP_DC_DATE, &info->date);
  object = hand_over(object, DB_PROP_DURATION, &info->duration);
  object = hand_over(object, DB_PROP_UPNP_AUTHOR, &info->author);
  object = hand_over(object, DB_PROP_DC_DESCRIPTION, &info->description);
  if (info->rating != 0) object = add_formatted(object, DB_PROP_QH_RATING, "%u", info->rating);
  if (info->track_number != 0)
    object = add_formatted(object, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "%u", info->track_number);
  object = add_formatted(object, DB_PROP_SIZE, "%" PRId64, info->file_size);
  // An embedded cover needs both values, as the cover check zeroes the pair when it rejects the
  // picture; artwork is then looked up by path.
  if (info->art_offset != 0 && info->art_length != 0) {
    object = add_formatted(object, DB_PROP_QH_ALBUM_ART_OFFSET, "%u", info->art_offset);
    object = add_formatted(object, DB_PROP_QH_ALBUM_ART_LENGTH, "%u", info->art_length);
  } else {
    object = db_add_albumart(path, object);
  }
  if (info->artist) {
    // The copy has to be made before hand_over clears the field. Artist and creator each need a
    // block of their own because the object owns both.
    char *creator = upnp_strdup_impl(info->artist);
    object = hand_over(object, DB_PROP_UPNP_ARTIST, &info->artist);
    object = db_object_add_prop(object, DB_PROP_DC_CREATOR, creator, 0);
  }
  // The file's own tag comes first; the folder test only fills in when the tag gave 0.
  if (info->compilation == 0) info->compilation = compilation_folder;
  if (info->compilation != 0) {
    object = db_object_set_prop(object, DB_PROP_QH_COMPILATION, "1", 1);
    // Must come after the artist was added above. The track's real artist remains available as the
    // creator.
    object = db_object_set_prop(object, DB_PROP_UPNP_ARTIST, k_various_artists, 1);
  }
  object = add_formatted(object, DB_PROP_QH_MODIFICATION_TIME, "%lld",
                         static_cast<long long>(info->modification_time));
  if (info->bitrate != 0) object = add_formatted(object, DB_PROP_BITRATE, "%d", info->bitrate);
  if (info->channels != 0) object = add_formatted(object, DB_PROP_NR_AUDIO_CHANNELS, "%d", info->channels);
  if (info->sampling_rate != 0)
    object = add_formatted(object, DB_PROP_SAMPLE_FREQUENCY, "%d", info->sampling_rate);
  if (info->width > 0 && info->height > 0)
    object = add_formatted(object, DB_PROP_RESOLUTION, "%dx%d", info->width, info->height);
  bool video = is_video_class(path, info);
  object = db_object_add_prop(object, DB_PROP_UPNP_CLASS, video ? g_strClassMovie : g_strClassTrack, 1);
  object = db_object_add_prop(object, DB_PROP_RES, upnp_strdup_impl(path), 0);
  if (info->is_protected) object = db_object_add_prop(object, DB_PROP_PROTECTION, k_protection_itunes, 1);
  // The profile name points into a constant table, so the object gets its own copy.
  if (info->dlna_profile) object = db_object_add_prop(object, DB_PROP_DLNA_PN, upnp_strdup_impl(info->dlna_profile), 0);
  // A type from the profile decision wins. Without one, an audio item falls back to its extension,
  // while a video item gets no MIME type here.
  if (info->mime_type)
    object = db_object_add_prop(object, DB_PROP_MIME_TYPE, upnp_strdup_impl(info->mime_type), 0);
  else if (!video)
    object = db_object_add_prop(object, DB_PROP_MIME_TYPE, audio_mime_type(path), 0);
  object = db_object_add_prop(object, DB_PROP_PROTOCOL, g_strSourceDisk, 1);
  return object;
}

db_object *mp4_create_object(const char *path, mp4_media_info *info) noexcept {
  if (!path || !info) return nullptr;
  // An empty title counts as missing. The file name goes into the record first, so both cases
  // continue through the same hand-over.
  if (!info->title || !*info->title) mp4__replace_text(&info->title, upnp_build_title_from_filename(path));
  db_object *object = hand_over(nullptr, DB_PROP_DC_TITLE, &info->title);
  object = mp4_metadata_DbObjects(object, info, path);
  return db_object_add_prop(object, DB_PROP_QH_EXTENSION, upnp_get_extension(path), 0);
}

int32_t db_add_mp4(const char *path, int32_t location, char) noexcept {
  if (!path) return UPNP_E_BAD_PARAM;
  mp4_media_info info;
  // The parser leaves fields it never reaches untouched, so without this they would hold stray
  // values and the release would free wild pointers.
  memset(&info, 0, sizeof info);
  // No result comes back: a file that cannot be opened leaves the record nearly empty, and an item
  // titled after its file name is still built.
  mp4_get_metadata(path, &info);
  // The statistics count the building of the object, not the parse.
  uint64_t start = getSystemTime();
  db_object *object = mp4_create_object(path, &info);
  upnp_filescanner_mark_time(path, 0, getSystemTime() - start, 0, 0);
  // Frees just the texts that were not handed over, since the others are null by now; the object
  // stays valid for the call below.
  mp4_media_info_release(&info);
  return db_createobject_add_to_db(object, path, location);
}
