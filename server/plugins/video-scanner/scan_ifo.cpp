/*
 * Turns the path of a DVD's VIDEO_TS.IFO into a movie item and hands it to the database. The build
 * step checks the path, derives the disc folder for the title, reads the start of the file in one
 * go and decodes it into a plain struct, of which the item uses only the menu video attributes.
 * The add step times that work and passes a finished object on. The field readers for open files
 * stand apart from this path and share just the byte-order helpers.
 */
#include "scan_ifo.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "db_object.h"
#include "upnp_cds_createobject.h"
#include "upnp_date.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_util.h"

namespace {

// The fields of the video manager information table, big-endian.
struct vmgi_mat {
  char identifier[13];
  uint32_t last_sector_of_vmg;
  uint32_t last_sector_of_ifo;
  uint8_t version;
  uint32_t vmg_category;
  uint16_t volumes;
  uint16_t volume_number;
  uint8_t side;
  uint16_t title_sets;
  char provider[33];
  uint64_t vmg_pos;
  uint32_t table_end;
  uint32_t first_play_pgc;
  uint32_t start_sectors[8];  // menu VOB, TT_SRPT, VMGM_PGCI_UT, PTL_MAIT, VTS_ATRT, TXTDT_MG, C_ADT, VOBU_ADMAP
  uint16_t menu_video_attributes;
  uint8_t menu_audio_streams;
  uint8_t menu_audio_attributes[72];
};

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte of 0x80 or more, promoted to signed int, would
// not fit after a shift by 24.
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t *p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

// Offsets count from the start of the file. The caller must supply at least 332 bytes, since the
// last copy covers 260 to 331.
void parse(const uint8_t *b, vmgi_mat *m) {
  memcpy(m->identifier, b, 12);
  // The file's text fields have a fixed width and need no terminator there, hence the extra byte
  // in the struct.
  m->identifier[12] = '\0';
  m->last_sector_of_vmg = be32(b + 12);
  m->last_sector_of_ifo = be32(b + 28);
  m->version = b[33];
  m->vmg_category = be32(b + 34);
  m->volumes = be16(b + 38);
  m->volume_number = be16(b + 40);
  m->side = b[42];
  m->title_sets = be16(b + 62);
  memcpy(m->provider, b + 64, 32);
  m->provider[32] = '\0';
  m->vmg_pos = be64(b + 96);
  m->table_end = be32(b + 128);
  m->first_play_pgc = be32(b + 132);
  for (int i = 0; i < 8; ++i) m->start_sectors[i] = be32(b + 192 + 4 * i);
  m->menu_video_attributes = be16(b + 256);
  m->menu_audio_streams = b[259];
  memcpy(m->menu_audio_attributes, b + 260, 72);
}

// The folder of the path (up to its last separator), or false without one.
bool parent_of(const std::string &path, std::string *parent) {
  size_t cut = path.rfind('/');
  // A backslash counts only when the path has no slash at all.
  if (cut == std::string::npos) cut = path.rfind('\\');
  if (cut == std::string::npos) return false;
  *parent = path.substr(0, cut);
  return true;
}

bool contains_nocase(const std::string &text, const char *word) {
  size_t n = strlen(word);
  // Adding n to i, rather than subtracting it from the size, keeps the unsigned arithmetic from
  // wrapping when the text is shorter than the word.
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (strncasecmp(text.c_str() + i, word, n) == 0) return true;
  return false;
}

db_object *add_copy(db_object *object, int id, const char *text) {
  return db_object_add_prop(object, id, upnp_strdup_impl(text), 0);
}

}  // namespace

bool ifo_read_be16(upnp_file *file, uint16_t *value) noexcept {
  uint8_t b[2];
  bool ok = upnp_file_read_fully(file, b, 2) == 2;
  // After a short read the local bytes may be unset, so they are decoded only when ok. A null
  // value still consumes the field.
  if (value) *value = ok ? be16(b) : 0;
  return ok;
}

bool ifo_read_be32(upnp_file *file, uint32_t *value) noexcept {
  uint8_t b[4];
  bool ok = upnp_file_read_fully(file, b, 4) == 4;
  if (value) *value = ok ? be32(b) : 0;
  return ok;
}

bool ifo_read_be64(upnp_file *file, uint64_t *value) noexcept {
  uint8_t b[8];
  bool ok = upnp_file_read_fully(file, b, 8) == 8;
  if (value) *value = ok ? be64(b) : 0;
  return ok;
}

// The result is 0 in every case, so callers must test *object. It is set only after the last
// property was added.
int32_t video_ts_ifo_build_object(const char *path, db_object **object) noexcept {
  if (!object) return 0;
  *object = nullptr;
  if (!path) return 0;
  upnp_file_info st;
  if (upnp_file_stat(path, &st) != 0 || st.size == 0) return 0;
  try {
    const std::string file_path = path;
    if (!contains_nocase(file_path, "video_ts.ifo")) return 0;
    std::string folder, dvd;
    if (!parent_of(file_path, &folder)) return 0;
    // With /m/Film/VIDEO_TS/VIDEO_TS.IFO the title comes from /m/Film; with /m/Film/VIDEO_TS.IFO
    // the first parent already is that folder.
    if (contains_nocase(folder, "video_ts")) {
      if (!parent_of(folder, &dvd)) return 0;
    } else {
      dvd = folder;
    }

    // Every field lies inside the table's first bytes; a shorter file is
    // no video manager.
    uint8_t table[IFO_VMGI_MAT_BYTES];
    upnp_file *file = upnp_file_open_read(path);
    if (!file) return 0;
    int32_t got = upnp_file_read_fully(file, table, IFO_VMGI_MAT_BYTES);
    upnp_file_close(file);
    if (got != IFO_VMGI_MAT_BYTES) return 0;
    vmgi_mat mat;
    parse(table, &mat);

    // Example: 0x5C18 gives aspect 3 (16:9), standard 1 (576 lines) and resolution 3, so width
    // 352, height halved to 288 and the text "352x288".
    uint32_t attributes = mat.menu_video_attributes;
    uint32_t aspect = (attributes >> 10) & 3;
    uint32_t standard = (attributes >> 12) & 3;
    uint32_t resolution = (attributes >> 3) & 3;
    // Standards other than 0 and 1 leave the height at 0.
    int32_t height = standard == 0 ? 480 : standard == 1 ? 576 : 0;
    static const int32_t kWidths[] = {720, 704, 352, 352};
    int32_t width = kWidths[resolution];
    if (resolution == 3) height /= 2;

    db_object *o = db_object_add_prop(nullptr, DB_PROP_DC_TITLE, upnp_build_title_from_filename(dvd.c_str()), 0);
    char text[32];
    time_t modified = st.modification_time;
    upnp_date_convertToGMT(&modified, text, sizeof text);
    // The buffer is local and used again for the resolution, so the object gets its own copy.
    o = add_copy(o, DB_PROP_DC_DATE, text);
    o = db_object_add_prop(o, DB_PROP_UPNP_CLASS, g_strClassMovie, 1);
    // Aspect codes 1 and 2 add no property.
    if (aspect == 3) o = db_object_add_prop(o, DB_PROP_QH_ASPECT_RATIO, "16:9", 1);
    if (aspect == 0) o = db_object_add_prop(o, DB_PROP_QH_ASPECT_RATIO, "4:3", 1);
    snprintf(text, sizeof text, "%03dx%03d", width, height);
    o = add_copy(o, DB_PROP_RESOLUTION, text);
    if (attributes & 0x20) o = db_object_add_prop(o, DB_PROP_RESOLUTION, "1", 1);
    o = db_object_add_prop(o, DB_PROP_QH_EXTENSION, upnp_get_extension(path), 0);
    *object = o;
  } catch (...) {
    // The string work can throw, and an exception leaving a noexcept function would end the
    // process.
    return 0;
  }
  return 0;
}

int32_t db_add_video_ts_ifo(const char *path, int32_t location, char) noexcept {
  uint64_t start = getSystemTime();
  db_object *object = nullptr;
  video_ts_ifo_build_object(path, &object);
  if (!object) return 0;
  upnp_filescanner_mark_time(path, 0, getSystemTime() - start, 0, 0);
  return db_createobject_add_to_db(object, path, location);
}
