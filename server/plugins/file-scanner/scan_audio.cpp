/*
 * Builds the properties that audio parsers have in common by chaining calls, each taking the
 * object's current head and returning the new one, which the caller must keep. Allocated texts are
 * passed to db_object_add_prop with 0 and given up; string constants are passed with 1.
 */
#include "db_object.h"
#include "scan_audio_int.h"
#include "scan_picture.h"
#include "scan_picture_int.h"
#include "upnp_mem.h"
#include "upnp_util.h"

db_object *scan_audio__add_text(db_object *object, int id, char *value) noexcept {
  return value ? db_object_add_prop(object, id, value, 0) : object;
}

db_object *scan_audio__add_artist(db_object *object, char *artist, bool in_compilation) noexcept {
  // The creator needs its own copy, because the original is either given to upnp:artist or freed
  // below.
  if (artist) object = db_object_add_prop(object, DB_PROP_DC_CREATOR, upnp_strdup_impl(artist), 0);
  if (!in_compilation) return scan_audio__add_text(object, DB_PROP_UPNP_ARTIST, artist);
  if (artist) upnp_free_impl(artist);
  object = db_object_add_prop(object, DB_PROP_UPNP_ARTIST, "Various", 1);
  return db_object_add_prop(object, DB_PROP_QH_COMPILATION, "1", 1);
}

db_object *scan_audio__add_tail(db_object *object, const char *path) noexcept {
  object = db_object_add_prop(object, DB_PROP_UPNP_CLASS, g_strClassTrack, 1);
  object = db_object_add_prop(object, DB_PROP_RES, upnp_strdup_impl(path), 0);
  object = db_object_add_prop(object, DB_PROP_PROTOCOL, g_strSourceDisk, 1);
  return scan_audio__add_text(object, DB_PROP_QH_EXTENSION, upnp_get_extension(path));
}

db_object *scan_audio__add_art(db_object *object, const char *path, int64_t offset, int64_t length) noexcept {
  // One zero is enough to reject the embedded picture: offset 4096 with length 0 still leads to
  // the folder picture.
  if (offset == 0 || length == 0) return db_add_albumart(path, object);
  object = scan_picture__add_number(object, DB_PROP_QH_ALBUM_ART_OFFSET, offset);
  return scan_picture__add_number(object, DB_PROP_QH_ALBUM_ART_LENGTH, length);
}

bool scan_audio__clear_outputs(std::initializer_list<char **> texts,
                               std::initializer_list<int32_t *> numbers) noexcept {
  bool missing = false;
  // The loops do not stop at a missing pointer, so every output that was given is cleared even
  // when the answer is true.
  for (char **text : texts) {
    if (text) *text = nullptr;
    missing = missing || !text;
  }
  for (int32_t *number : numbers) {
    if (number) *number = 0;
    missing = missing || !number;
  }
  return missing;
}
