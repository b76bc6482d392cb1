/*
 * Turns M3U, WPL and PLS playlists into one normalised WPL form, loads that form into playlist
 * records, and keeps the database rows, the view trees and the user's own playlist files in step
 * with them. An import reads the source whole, resolves each entry through the scanner and writes
 * a numbered temporary file in the database folder; parse_playlist later turns such a file into a
 * record, which upnp_database_add_or_update_playlist stores and shows in the views. Edits go the
 * other way, from the row back to the user's file. The shared state is the counter behind the
 * temporary names, guarded by a lock that exists between init and release.
 */
#include "upnp_database_playlists.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "kvs_views.h"
#include "upnp_charset.h"
#include "upnp_database_locations.h"
#include "upnp_database_scanner.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_run_state.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_util.h"
#include "upnp_wpl.h"
#include "upnp_xml.h"

namespace {

constexpr char k_source[] = "server/common/upnp_database_playlists";
constexpr char k_winamp_file[] = "playlists.xml";
// Caps, in bytes, both the file name searched for in playlists.xml and the title taken from it.
constexpr size_t k_winamp_text_max = 255;

CriticalSection g_playlists_section;
// Tells upnp_database_create_playlist_filename whether the lock can be entered; init and release
// swap it atomically, so a repeated call of either does nothing.
std::atomic<bool> g_section_exists{false};
int32_t g_file_counter = 0;  // guarded by g_playlists_section

// The caller passes its own __func__ and __LINE__, since taken here they would name this helper.
void log_invalid(const char *what, const char *function, int line) {
  upnp_log_message(LOG_LEVEL_DEBUG, LOG_DB, "Invalid argument %s\nFile: %s\nFunction: %s\nLine: %d", what, k_source, function, line);
}

void log_failed(const char *what, const char *function, int line) {
  upnp_log_message(LOG_LEVEL_ERROR, LOG_DB, "%s failed\nFile: %s\nFunction: %s\nLine: %d", what, k_source, function, line);
}

// Reads a file whole; false when it is missing, unreadable or too large.
bool read_whole(const char *path, std::string *text) {
  upnp_file *file = upnp_file_open_read(path);
  if (!file) return false;
  // The size is tested before the buffer is made, so an oversized file costs no memory; the sign
  // test comes first because a negative size would turn huge in the unsigned comparison.
  bool ok = file->size >= 0 && static_cast<uint64_t>(file->size) <= UPNP_PLAYLIST_MAX_FILE;
  if (ok) {
    text->resize(static_cast<size_t>(file->size));
    // The count goes in as int32_t, so UPNP_PLAYLIST_MAX_FILE must stay within that range. An
    // empty file skips the read and succeeds with an empty text.
    int32_t n = text->empty() ? 0 : upnp_file_read_fully(file, &(*text)[0], static_cast<int32_t>(text->size()));
    ok = n >= 0;
    // A read that delivers fewer bytes than the size is accepted, and the text shrinks to what
    // arrived.
    text->resize(ok ? static_cast<size_t>(n) : 0);
  }
  upnp_file_close(file);
  return ok;
}

// Takes over a heap text and frees it after copying. Null becomes an empty string, so callers test
// for failure and for emptiness in one go.
std::string take_text(char *text) {
  if (!text) return std::string();
  std::string copy(text);
  upnp_free_impl(text);
  return copy;
}

std::string title_from_filename(const char *path) { return take_text(upnp_build_title_from_filename(path)); }

// The path with "." and ".." resolved by name alone, without following
// links (the scanner follows folder links, so an entry reached through one
// is as shared as the scanner sees it); empty for a relative path or one
// that climbs above the root.
std::string normalised(const std::string &path) {
  // Works on a stack of names: "/a/./b/../c" pushes a and b, drops b at "..", pushes c and gives
  // "/a/c".
  if (path.empty() || path[0] != '/') return std::string();
  std::vector<std::string> names;
  size_t p = 1;
  // The bound includes path.size() so that a path ending in a slash takes one last turn with an
  // empty name, which is skipped; the step past the missing slash then ends the loop.
  while (p <= path.size()) {
    size_t slash = path.find('/', p);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(p, slash - p);
    if (name == "..") {
      if (names.empty()) return std::string();
      names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    p = slash + 1;
  }
  std::string result;
  for (const std::string &name : names) result += "/" + name;
  // No names left means the root itself, as for "/" or "/a/..", and must not look like the empty
  // refusal.
  return result.empty() ? "/" : result;
}

// The track text for a resolved entry, or empty when the entry must not be
// written: URLs other than http and https, and files outside the enabled
// content locations.
std::string allowed_entry(const char *found, int32_t is_url) {
  if (!found) return std::string();
  // A URL is judged by its scheme alone and never reaches the location test below.
  if (is_url) return upnp_starts_with(found, "http://") || upnp_starts_with(found, "https://") ? found : "";
  std::string path = normalised(found);
  if (path.empty()) return path;
  // The match is made on the resolved path, so "/share/../other/x" is looked up as "/other/x" and
  // not as something below "/share".
  int32_t location = upnp_database_location_find_matching_location(path.c_str());
  if (location < 0 || !upnp_database_location_get_enabled(location)) return std::string();
  return path;
}

// A normalised file being written: the head goes out before the first
// track.
struct wpl_output {
  upnp_file *file = nullptr;
  // Set once the head has been attempted, even if that write failed, so it is not written twice.
  bool head = false;
  // Stays false after the first failed write. The writers call first and then combine with the old
  // value, so later lines are still attempted but cannot hide the failure.
  bool ok = true;
};

bool open_output(wpl_output *out, std::string *name) {
  *name = take_text(upnp_database_create_playlist_filename());
  if (name->empty()) return false;
  // The counter starts again at 0 after an init, so a file from an earlier run may still carry
  // this name.
  upnp_file_unlink(name->c_str());
  out->file = upnp_file_open_write(name->c_str());
  return out->file != nullptr;
}

// Ends the output, reports the time spent since start to the scanner and turns ok into the result
// code. The written file stays on disk.
int32_t close_output(wpl_output *out, bool tail, const char *path, uint64_t start) {
  if (tail) out->ok = upnp_wpl_write_tail(out->file) && out->ok;
  upnp_file_close(out->file);
  out->file = nullptr;
  upnp_database_scanner().mark_time(path, 0, getSystemTime() - start, 0, 0);
  return out->ok ? static_cast<int32_t>(UPNP_OK) : static_cast<int32_t>(UPNP_E_FAILED);
}

// Resolves one entry and writes its track line; true when it was written.
bool write_entry(wpl_output *out, const char *entry, const char *playlist) {
  char *found = nullptr;
  int32_t is_url = 0;
  // A result of 0 means that the entry was not found, which is the one case in which this function
  // returns false.
  int rc = upnp_database_scanner().locate_playlist_file(entry, playlist, &found, &is_url);
  std::string track = rc != 0 ? allowed_entry(found, is_url) : std::string();
  if (found) upnp_free_impl(found);
  if (rc == 0) return false;
  if (track.empty()) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB: playlist %s - entry %s dropped", playlist, entry);
    // A found but refused entry counts as handled, so the M3U reader does not try it again in
    // another encoding.
    return true;
  }
  out->ok = upnp_wpl_write_item(out->file, track.c_str()) && out->ok;
  return true;
}

// Calls line for every line of the text: a line ends at the first byte
// below 32, the control bytes after it are skipped, the text ends at a NUL.
template <typename F>
void for_each_line(const char *text, size_t size, F line) {
  // "a", CR, LF, CR, LF, "b" gives the two lines "a" and "b". Empty lines are never passed on, so
  // a callback may read line[0] without a test. A tab is a control byte too and splits a line. The
  // casts to unsigned char keep bytes from 128 up, as in UTF-8 text, from counting as negative and
  // so as control bytes.
  size_t p = 0;
  while (p < size && text[p] != '\0') {
    size_t start = p;
    while (p < size && static_cast<unsigned char>(text[p]) >= 32) ++p;
    if (p > start) line(std::string(text + start, p - start));
    while (p < size && text[p] != '\0' && static_cast<unsigned char>(text[p]) < 32) ++p;
  }
}

bool is_m3u8(const char *path) {
  const char *dot = strrchr(path, '.');
  // Looks at the fourth character after the last dot: ".m3u8" has '8' there, while ".m3u" is too
  // short, and the length test keeps dot[4] within the text.
  return dot && strlen(dot) >= 5 && dot[4] == '8';
}

// The content of the meta element of a name, or null.
const char *meta_content(upnp_xml_node *const *metas, int32_t count, const char *name) {
  // The first element of the name decides, even when it has no content; the comparison is
  // case-sensitive.
  for (int32_t i = 0; i < count; ++i) {
    const char *meta_name = upnp_xml_find_attribute_value(metas[i], "name");
    if (meta_name && strcmp(meta_name, name) == 0) return upnp_xml_find_attribute_value(metas[i], "content");
  }
  return nullptr;
}

// The elements of a name in document order; the caller frees the array.
std::vector<upnp_xml_node *> all_nodes(const upnp_xml_node *tree, const char *name) {
  int32_t count = 0;
  upnp_xml_node **nodes = upnp_xml_find_all_nodes(tree, name, nullptr, &count);
  // The array is copied and freed here, so callers have nothing to free; the elements themselves
  // are used until the tree is released. A null array gives an empty vector.
  std::vector<upnp_xml_node *> result(nodes, nodes + (nodes ? count : 0));
  if (nodes) upnp_free_impl(nodes);
  return result;
}

// Runs pass on every playlist of a location; stops when the server stops.
template <typename F>
void for_each_playlist(int32_t location, F pass) {
  // The walk context is created by the first call, carried through the next ones and released
  // after the loop, also when the loop stops early.
  upnp_playlist_find_context *walk = nullptr;
  for (upnp_playlist *record = upnp_database_find_first_playlist(location, &walk); record;
       record = upnp_database_find_next_playlist(&walk)) {
    pass(record);
    // The record ends here, so a pass must copy whatever it wants to keep.
    upnp_playlist_release(record);
    // Tested after the pass, so the first playlist is handled even when the server is already
    // stopping.
    if (g_file_server_running.load() != 1) break;
  }
  upnp_database_find_playlist_release(&walk);
}

// The folder of a user playlist type, by the persistent container name.
int32_t user_location(int32_t type) {
  static const char *const k_names[] = {"music/playlists", "picture/playlists", "video/playlists"};
  // The index type - 1 below relies on the types being numbered from 1 in the order of the names;
  // where the assertion does not stop the program, a type out of range falls back to music.
  if (type < UPNP_PLAYLIST_MUSIC || type > UPNP_PLAYLIST_VIDEOS) {
    UPNP_ASSERT(type >= UPNP_PLAYLIST_MUSIC && type <= UPNP_PLAYLIST_VIDEOS);
    type = UPNP_PLAYLIST_MUSIC;
  }
  return upnp_database_get_location_for_user_generated_playlists(k_names[type - 1]);
}

// True when the file lies below the folder (whole names).
bool inside_folder(const char *file, const char *folder) {
  if (!file || !folder || !*folder) return false;
  size_t n = strlen(folder);
  // For the folder "/p/list", "/p/list/a" matches but "/p/list2/a" does not, since the byte after
  // the prefix is '2'. An equal prefix proves that file has at least n bytes, so file[n] can be
  // read.
  return strncmp(file, folder, n) == 0 && (folder[n - 1] == '/' || file[n] == '/');
}

}  // namespace

void upnp_database_playlists_init() noexcept {
  // A second call leaves the lock and the running counter as they are.
  if (g_section_exists.exchange(true)) return;
  InitializeCriticalSection(&g_playlists_section);
  g_file_counter = 0;
}

void upnp_database_playlists_release() noexcept {
  // Once the flag is down, file names come from the unlocked counter.
  if (g_section_exists.exchange(false)) DeleteCriticalSection(&g_playlists_section);
}

// With the folder "/db" and the counter at 0 the result is "/db/0_" followed by
// UPNP_PLAYLIST_TEMP_NAME. The caller frees it with upnp_free_impl; null means that no database
// folder is set or memory ran out.
char *upnp_database_create_playlist_filename() noexcept {
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  if (!dbdir || !*dbdir) return nullptr;
  int32_t n;
  if (g_section_exists.load()) {
    upnp_lock_guard lock(&g_playlists_section);
    // The number is copied out under the lock, so two importers at once get different names, and
    // the formatting is done outside it.
    n = g_file_counter++;
  } else {
    // Without the lock an atomic of its own hands out the numbers.
    static std::atomic<int32_t> unlocked{0};
    n = unlocked++;
  }
  upnp_string *name = upnp_string_sprintf(nullptr, "%s%c%ld_%s", dbdir, '/', static_cast<long>(n),
                                          UPNP_PLAYLIST_TEMP_NAME);
  if (!name) return nullptr;
  char *text = upnp_strdup_impl(name->data);
  upnp_string_free(name);
  return text;
}

// The unnamed parameters keep the signature the same as that of db_add_wpl_music and db_add_pls;
// they play no part in the import.
int32_t db_add_m3u(const char *path, int32_t, char) noexcept { return db_add_m3u_with_title(path); }

// "M" is a default here: a Type given in the file itself replaces it.
int32_t db_add_wpl_music(const char *path, int32_t, char) noexcept { return db_add_wpl(path, "M"); }

int32_t db_add_m3u_with_title(const char *path) noexcept {
  std::string text;
  if (!path || !read_whole(path, &text)) return UPNP_E_FAILED;
  return upnp_playlist_read_m3u(path, text.data(), text.size());
}

int32_t db_add_wpl(const char *path, const char *type) noexcept {
  std::string text;
  if (!path || !read_whole(path, &text)) return UPNP_E_FAILED;
  return upnp_playlist_read_wpl(path, text.data(), text.size(), type);
}

int32_t db_add_pls(const char *path, int32_t, char) noexcept {
  std::string text;
  if (!path || !read_whole(path, &text)) return UPNP_E_FAILED;
  return upnp_playlist_read_pls(path, text.data(), text.size());
}

int32_t upnp_playlist_read_m3u(const char *path, const char *text, size_t size) noexcept {
  if (!path || (!text && size > 0)) return UPNP_E_BAD_PARAM;
  uint64_t start = getSystemTime();
  // An .m3u8 file first looks for its title in the playlists.xml beside it; when that gives
  // nothing, and for every other extension, the title is built from the file name.
  std::string title = is_m3u8(path) ? take_text(get_winamp_playlist_title(path)) : std::string();
  if (title.empty()) title = title_from_filename(path);
  wpl_output out;
  std::string name;
  if (!open_output(&out, &name)) return UPNP_E_FAILED;
  // A UTF-8 byte order mark would otherwise stick to the first line, and a leading "#EXTM3U" would
  // no longer start with '#' and be taken for an entry.
  if (size >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    size -= 3;
  }
  for_each_line(text, size, [&](const std::string &line) {
    if (line[0] == '#') return;
    if (!out.head)
      out.ok = upnp_wpl_write_head(out.file, "M", title.c_str(), path, line.find("http://") != std::string::npos,
                                   false) &&
               out.ok;
    out.head = true;
    // Entries come in Latin-1 from older players; Shift-JIS cannot be
    // converted on the box, so that attempt never finds anything.
    std::string latin = take_text(upnp_util_convert_enhanced_ascii_to_utf8(line.c_str()));
    // The attempts run in order until one is found, so an entry gives at most one track line.
    if (!latin.empty() && write_entry(&out, latin.c_str(), path)) return;
    char *shift_jis = upnp_util_convert_shift_jis_to_utf8(line.c_str());
    if (shift_jis) {
      bool written = write_entry(&out, shift_jis, path);
      upnp_free_impl(shift_jis);
      if (written) return;
    }
    // The last attempt takes the bytes as they stand, which serves lines that were already UTF-8.
    write_entry(&out, line.c_str(), path);
  });
  // A playlist without entries gives a file holding only the tail, which
  // the import refuses.
  return close_output(&out, true, path, start);
}

int32_t upnp_playlist_read_wpl(const char *path, const char *text, size_t size, const char *type) noexcept {
  if (!path || (!text && size > 0)) return UPNP_E_BAD_PARAM;
  uint64_t start = getSystemTime();
  wpl_output out;
  std::string name;
  if (!open_output(&out, &name)) return UPNP_E_FAILED;
  // The parser gets a terminated copy, as text comes with a length and need not end in a NUL.
  std::string document(text ? text : "", size);
  upnp_xml_node *tree = upnp_xml_parse(document.c_str());
  const char *title_value = upnp_xml_find_tag_value(tree, "title");
  std::string title = title_value ? title_value : title_from_filename(path);
  std::vector<upnp_xml_node *> metas = all_nodes(tree, "meta");
  // The type is chosen in this order: the content of the file's Type element, then, for a user's
  // list without such an element, the kind of its first entry, then the caller's type, then "M".
  std::string type_text = type ? type : "M";
  bool type_given = false;
  int32_t network_feed = 0, user_generated = 0;
  // When a name occurs more than once the last element wins, unlike in meta_content, where the
  // first does.
  for (upnp_xml_node *meta : metas) {
    const char *meta_name = upnp_xml_find_attribute_value(meta, "name");
    const char *content = upnp_xml_find_attribute_value(meta, "content");
    if (!meta_name) continue;
    if (strcmp(meta_name, "IsNetworkFeed") == 0) network_feed = upnp_string_to_int(content, nullptr);
    if (strcmp(meta_name, "IsUserGenerated") == 0) user_generated = upnp_string_to_int(content, nullptr);
    if (strcmp(meta_name, "Type") == 0) {
      // A Type element with empty content keeps the caller's type, yet still switches off the
      // guess from the first entry.
      type_given = true;
      if (content && *content) type_text = content;
    }
  }
  for (upnp_xml_node *media : all_nodes(tree, "media")) {
    const char *src = upnp_xml_find_attribute_value(media, "src");
    if (!src) continue;
    // The head cannot be written before the first entry with a src, as that entry may decide the
    // type.
    if (!out.head) {
      if (user_generated && !type_given) {
        const char *dot = strrchr(src, '.');
        char letter = upnp_database_scanner().filetype_by_extension(dot ? dot + 1 : nullptr);
        // Other letters leave type_text alone, so an unknown extension does not end up in the
        // head.
        if (letter == 'P' || letter == 'V' || letter == 'M') type_text = std::string(1, letter);
      }
      out.ok = upnp_wpl_write_head(out.file, type_text.c_str(), title.c_str(), path, network_feed != 0,
                                   user_generated != 0) &&
               out.ok;
      out.head = true;
    }
    // Some writers escape the entries twice.
    std::string entry(src);
    // Unescaping works in place on this copy. It does not adjust the string's own size, which is
    // why c_str() and not the string is passed on.
    upnp_xml_unescape(&entry[0]);
    write_entry(&out, entry.c_str(), path);
  }
  // Released after the loop, since the metas and src values are read from the tree until then.
  upnp_xml_release(tree);
  // Without entries the file stays empty.
  return close_output(&out, out.head, path, start);
}

int32_t upnp_playlist_read_pls(const char *path, const char *text, size_t size) noexcept {
  if (!path || (!text && size > 0)) return UPNP_E_BAD_PARAM;
  uint64_t start = getSystemTime();
  wpl_output out;
  std::string name;
  if (!open_output(&out, &name)) return UPNP_E_FAILED;
  std::string title = title_from_filename(path);
  for_each_line(text, size, [&](const std::string &line) {
    size_t equals = line.find('=');
    // "File1=/m/a.mp3" has its first '=' at 5, so the entry is "/m/a.mp3"; later '=' signs stay
    // part of it, as a URL may need them. Keys such as Title1 or Length1 are skipped.
    if (line.compare(0, 4, "File") != 0 || equals == std::string::npos) return;
    if (!out.head) out.ok = upnp_wpl_write_head(out.file, "M", title.c_str(), path, false, false) && out.ok;
    out.head = true;
    write_entry(&out, line.substr(equals + 1).c_str(), path);
  });
  return close_output(&out, true, path, start);
}

char *get_winamp_playlist_title(const char *path) noexcept {
  const char *slash = path ? strrchr(path, '/') : nullptr;
  if (!slash) return nullptr;
  // The list is expected in the playlist's own folder: "/m/a.m3u8" looks in "/m/playlists.xml".
  std::string list = std::string(path, static_cast<size_t>(slash - path) + 1) + k_winamp_file;
  std::string bytes;
  if (!read_whole(list.c_str(), &bytes) || bytes.size() < 2) return nullptr;
  // The first two bytes, the byte order mark, are skipped and one zero unit is added as the end:
  // 10 bytes give (10 - 2) / 2 + 1 = 5 units, 4 copied and the last one 0. An odd last byte is
  // dropped.
  std::vector<uint16_t> units((bytes.size() - 2) / 2 + 1, 0);
  // The units are taken in the byte order of the host; the mark is not looked at.
  if (!units.empty()) memcpy(units.data(), bytes.data() + 2, (units.size() - 1) * 2);
  std::string text = take_text(upnp_string_utf16_to_utf8(units.data()));
  std::string file_name = std::string(slash + 1).substr(0, k_winamp_text_max);
  size_t at = text.find(file_name);
  if (file_name.empty() || at == std::string::npos) return nullptr;
  size_t equals = text.find('=', at);
  // Keeps begin within the text, since substr would throw beyond its end and the function is
  // noexcept.
  if (equals == std::string::npos || equals + 2 > text.size()) return nullptr;
  // Steps over the '=' and the opening quote. In a.m3u8" title="Mix" the '=' is at 13, begin is
  // 15, the closing quote is at 18 and the title is Mix.
  size_t begin = equals + 2;
  size_t end = text.find('"', begin);
  // Without a closing quote the title runs to the end of the text, cut at k_winamp_text_max bytes.
  // An empty title sends the M3U reader back to the file name.
  std::string title = text.substr(begin, std::min(end == std::string::npos ? text.size() : end, begin + k_winamp_text_max) -
                                             begin);
  return upnp_strdup_impl(title.c_str());
}

upnp_xml_node *parse_playlist_file(const char *path) noexcept {
  // Tested apart from the read so that the log tells a missing file from an unreadable one. The
  // caller releases the returned tree.
  if (!path || !upnp_file_exists(path)) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "parse_playlist_file - file %s not found", path ? path : "(null)");
    return nullptr;
  }
  std::string text;
  if (!read_whole(path, &text)) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "parse_playlist_file - upnp_file_open_read failed: %s", path);
    return nullptr;
  }
  return upnp_xml_parse(text.c_str());
}

upnp_playlist *parse_playlist(const char *path) noexcept {
  upnp_xml_node *tree = parse_playlist_file(path);
  if (!tree) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "parse_playlist - parse_playlist_file failed %s", path ? path : "(null)");
    return nullptr;
  }
  const char *title = upnp_xml_find_tag_value(tree, "title");
  std::vector<upnp_xml_node *> metas = all_nodes(tree, "meta");
  const char *type = meta_content(metas.data(), static_cast<int32_t>(metas.size()), "Type");
  // A normalised file names the playlist it was made from here, so the record carries that path
  // and not the temporary one; without the element the parsed path is used.
  const char *orig = meta_content(metas.data(), static_cast<int32_t>(metas.size()), "OrigFilename");
  int user = upnp_string_to_int(meta_content(metas.data(), static_cast<int32_t>(metas.size()), "IsUserGenerated"),
                                nullptr);
  int feed = upnp_string_to_int(meta_content(metas.data(), static_cast<int32_t>(metas.size()), "IsNetworkFeed"),
                                nullptr);
  // Gathered before the record is allocated, because the track array is sized by the entries that
  // have a src.
  std::vector<const char *> sources;
  for (upnp_xml_node *media : all_nodes(tree, "media"))
    if (const char *src = upnp_xml_find_attribute_value(media, "src")) sources.push_back(src);
  upnp_playlist *record = nullptr;
  bool ok = upnp_playlist_alloc(static_cast<int32_t>(sources.size()), &record) == UPNP_OK;
  if (ok) {
    record->strFileName = upnp_strdup_impl(orig ? orig : path);
    record->title = title ? upnp_strdup_impl(title) : nullptr;
    // A playlist may lack a title, but a title that could not be copied fails the parse.
    ok = record->strFileName && (!title || record->title);
  }
  if (ok) {
    record->type = upnp_playlist_type(type);
    // A list marked both as a feed and as user-generated counts as a feed.
    record->source = feed ? UPNP_PLAYLIST_SOURCE_FEED : user ? UPNP_PLAYLIST_SOURCE_USER : UPNP_PLAYLIST_SOURCE_FILE;
    for (size_t i = 0; i < sources.size(); ++i) {
      // Only the record is wanted: the stamp of the row carries it.
      db_object *item = nullptr;
      upnp_database_item_get_stamp_by_path(sources[i], &item);
      // Written for every i, so a source that is not in the database does not shift the tracks
      // after it.
      record->tracks[i] = db_object_get_numprop(item, DB_PROP_ID, 0);
      if (!item) UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "parse_playlist - can't find file %s in DB, skip it", sources[i]);
      db_object_release(item);
    }
  }
  upnp_xml_release(tree);
  if (ok) return record;
  upnp_playlist_release(record);
  return nullptr;
}

int upnp_database_add_or_update_playlist(const char *path) noexcept {
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "upnp_database_add_or_update_playlist - %s", path ? path : "(null)");
  upnp_playlist *record = parse_playlist(path);
  if (!record) return UPNP_E_FAILED;
  if (!record->strFileName) {
    upnp_playlist_release(record);
    return UPNP_E_NO_MEMORY;
  }
  const char *itunes = upnp_ini_file_getString(UPNP_INI_ITUNESLIB);
  // The record carries the name of the original file, so this recognises a playlist that was taken
  // from the library file set in UPNP_INI_ITUNESLIB.
  bool from_itunes = itunes && strcmp(record->strFileName, itunes) == 0;
  record->location = upnp_database_location_find_matching_location(record->strFileName);
  upnp_file_info info{};
  int rc = UPNP_OK;
  // The original must still exist and lie in a known location; the library file is exempt from the
  // location rule but not from the existence check.
  if ((record->location < 0 && !from_itunes) || upnp_file_stat(record->strFileName, &info) != 0) rc = UPNP_E_FAILED;
  if (rc == UPNP_OK) {
    record->modificationDate = info.modification_time;
    if (from_itunes) {
      // The row of a library playlist is keyed by the path given here instead of by the library
      // file. The swap comes after the stat, so the row still gets the library file's time.
      char *own = upnp_strdup_impl(path);
      if (!own) rc = UPNP_E_NO_MEMORY;
      upnp_free_impl(record->strFileName);
      record->strFileName = own;
    }
  }
  upnp_playlist *stored = nullptr;
  if (rc == UPNP_OK && upnp_database_playlist_get_by_path(record->strFileName, &stored) != UPNP_OK) {
    log_failed("upnp_database_playlist_get_by_path(pPlaylist->strFileName,&pOldPlaylist)", __func__, __LINE__);
    rc = UPNP_E_FAILED;
  }
  if (rc == UPNP_OK) {
    // A successful lookup with the id 0 means that there is no row yet.
    if (stored->nPlaylistId != 0) {
      // A stored time of 100 against a file time of 100 changes nothing and still returns UPNP_OK;
      // library playlists are updated whatever the times say.
      if (stored->modificationDate < record->modificationDate || from_itunes)
        rc = upnp_database_playlist_update_by_record(stored->nPlaylistId, record);
    } else {
      rc = upnp_database_playlist_add(record);
      upnp_database_playlist_add_all_to_views(record->location);
    }
  }
  upnp_playlist_release(stored);
  upnp_playlist_release(record);
  return rc;
}

void upnp_database_playlist_add_all_to_views(int32_t location) noexcept {
  for_each_playlist(location, [](upnp_playlist *record) {
    // The row must have both a title and a file name to be shown in the views.
    if (!record->title || !record->strFileName) return;
    db_object *object = upnp_playlist_to_view_object(record);
    if (object) views_add_or_update_object(object, nullptr);
    db_object_release(object);
  });
}

void upnp_database_playlist_remove_all_by_location_from_views(int32_t location) noexcept {
  for_each_playlist(location, [location](upnp_playlist *record) {
    // Tests the location once more, so a row of another location keeps its place in the views.
    if (!record->title || !record->strFileName || record->location != location) return;
    db_object *object = upnp_playlist_to_view_object(record);
    if (object) views_remove_object(object);
    db_object_release(object);
  });
}

// With time 100, a row of 150 and a file of 200 the scanner is told to update; a row of 90 is
// skipped for its age, and a file of 150 because it is no newer than its row.
void upnp_database_playlists_update_items(int32_t location, int32_t time) noexcept {
  for_each_playlist(location, [time](upnp_playlist *record) {
    upnp_file_info info{};
    if (record->modificationDate <= time || !record->strFileName || upnp_file_stat(record->strFileName, &info) != 0 ||
        info.modification_time <= record->modificationDate)
      return;
    upnp_database_scanner().action_update(record->strFileName,
                                          upnp_database_location_find_matching_location(record->strFileName));
  });
}

int upnp_database_playlist_remove_by_filename(const char *path) noexcept {
  upnp_playlist *record = nullptr;
  // The view object is built from the row, so the views must be cleared before the row is deleted
  // below.
  if (path && upnp_database_playlist_get_by_path(path, &record) == UPNP_OK && record->title && record->strFileName) {
    db_object *object = upnp_playlist_to_view_object(record);
    if (object) views_remove_object(object);
    db_object_release(object);
  }
  upnp_playlist_release(record);
  return upnp_database_playlist_delete_by_path(path);
}

db_object *upnp_playlist_to_view_object(const upnp_playlist *record) noexcept {
  if (!record) return nullptr;
  struct numbered {
    int id;
    int32_t value;
  };
  const numbered numbers[] = {
      {DB_PROP_QH_LOCATION, record->location},
      {DB_PROP_QH_PLAYLIST_LOCATION_ID, record->location},
      {DB_PROP_QH_USER_GENERATED_PLAYLIST, record->source == UPNP_PLAYLIST_SOURCE_USER ? 1 : 0},
      {DB_PROP_QH_MODIFICATION_TIME, record->modificationDate},
      {DB_PROP_QH_PLAYLIST_CONTAINER_ID, record->nPlaylistId},
  };
  db_object *object = nullptr;
  // The setters return the object to go on with, and the first call starts from null, so each
  // result must be kept.
  for (const numbered &n : numbers) object = db_object_set_numprop(object, n.id, n.value);
  object = db_object_set_prop(object, DB_PROP_UPNP_CLASS, "object.container.playlistContainer", 1);
  for (auto [id, text] : {std::pair<int, const char *>{DB_PROP_DC_TITLE, record->title},
                          std::pair<int, const char *>{DB_PROP_RES, record->strFileName}}) {
    // The texts are copied because the object outlives neither rule nor record by itself: the
    // walks release the record after each pass. A null text or a failed copy leaves the property
    // out.
    char *copy = text ? upnp_strdup_impl(text) : nullptr;
    if (copy) object = db_object_set_prop(object, id, copy, 0);
  }
  // A type outside 1 to 4 leaves the property off the object.
  if (record->type >= 1 && record->type <= 4) object = db_object_set_numprop(object, DB_PROP_UPNP_PLAYLIST, record->type);
  return object;
}

char upnp_playlist_type_letter(int32_t type) noexcept {
  static const char k_letters[] = {'M', 'P', 'V'};
  // The reverse of upnp_playlist_type; a type out of range gives 'M' after the assertion.
  if (type >= UPNP_PLAYLIST_MUSIC && type <= UPNP_PLAYLIST_VIDEOS) return k_letters[type - 1];
  UPNP_ASSERT(type >= UPNP_PLAYLIST_MUSIC && type <= UPNP_PLAYLIST_VIDEOS);
  return 'M';
}

int32_t upnp_playlist_type(const char *letter) noexcept {
  // Looks at the first character only, in upper case: "P" and "Pictures" both give pictures, while
  // null, an empty text or any other letter gives music.
  if (letter && letter[0] == 'P') return UPNP_PLAYLIST_PICTURES;
  if (letter && letter[0] == 'V') return UPNP_PLAYLIST_VIDEOS;
  return UPNP_PLAYLIST_MUSIC;
}

// The caller frees the returned path, as upnp_playlist_save_user_generated does.
char *upnp_playlist_get_folder(int32_t type) noexcept {
  return upnp_database_location_get_location(user_location(type));
}

int upnp_playlist_save(const upnp_playlist *record, const char *file) noexcept {
  if (!record || !file) {
    log_invalid(!record ? "pPlaylist != NULL" : "strFilename != NULL", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  // The list is written beside the file and renamed over it when whole.
  // The folder watch then never sees the playlist's file go: a deletion
  // followed by a new file, which is what rewriting it in place looks like,
  // let the scanner drop the playlist the user was editing (and catalogue
  // the new file later under another id) whenever it ran between the two.
  // A write that fails leaves the old list as it was.
  const std::string temporary = std::string(file) + ".new";
  // Clears what an interrupted save may have left under the temporary name.
  upnp_file_unlink(temporary.c_str());
  upnp_file *out = upnp_file_open_write(temporary.c_str());
  if (!out) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "upnp_playlist_save - upnp_file_open_write failed: %s", file);
    return UPNP_E_FAILED;
  }
  const char type[2] = {upnp_playlist_type_letter(record->type), '\0'};
  // The last argument marks the list as user-generated, so that reading the file back gives
  // UPNP_PLAYLIST_SOURCE_USER again.
  bool ok = upnp_wpl_write_head(out, type, record->title, record->strFileName, false, true);
  for (int32_t i = 0; i < record->nTracks; ++i) {
    db_object *item = upnp_database_item_get_by_record(record->tracks[i]);
    // One track without a row gives up the whole save, so the file is not replaced by a list that
    // lacks it.
    if (!item) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "upnp_playlist_save - can't find item record = %ld",
               static_cast<long>(record->tracks[i]));
      upnp_file_close(out);
      upnp_file_unlink(temporary.c_str());
      return UPNP_E_FAILED;
    }
    ok = upnp_wpl_write_item(out, db_object_get_prop(item, DB_PROP_RES)) && ok;
    db_object_release(item);
  }
  ok = upnp_wpl_write_tail(out) && ok;
  // A failed flush clears ok, and the rename below is then not reached.
  ok = upnp_file_flush(out) == 0 && ok;
  upnp_file_close(out);
  // The stored tracks are what this file holds: its time (kept by the
  // rename) goes to the row before the file is moved in. The scanner may
  // have copied an older version of the file for an import still to come;
  // that copy then counts as no newer than the row and replaces none of
  // the tracks added since. A file the owner edits later is still read.
  upnp_file_info info{};
  // A record without a row has no time to store. Failing to store it is logged but does not stop
  // the save.
  if (ok && record->nPlaylistId != 0 && upnp_file_stat(temporary.c_str(), &info) == 0 &&
      upnp_database_playlist_set_modification_date(record->nPlaylistId, info.modification_time) != UPNP_OK)
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "upnp_playlist_save - can't store the time of %s", file);
  // The temporary file lies in the same folder as its target, as rename cannot move a file from
  // one file system to another.
  if (ok && std::rename(temporary.c_str(), file) == 0) return UPNP_OK;
  UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "upnp_playlist_save - writing %s failed", file);
  upnp_file_unlink(temporary.c_str());
  return UPNP_E_FAILED;
}

int upnp_playlist_save_user_generated(int32_t playlist_id) noexcept {
  // Flushed before the row is read, so that changes still in the queue are part of what gets
  // written.
  dbx_queue_flush();
  upnp_playlist *record = nullptr;
  if (upnp_database_playlist_get_by_record(playlist_id, &record) != UPNP_OK) {
    log_failed("upnp_database_playlist_get_by_record(nPlaylistId,&pPlaylist)", __func__, __LINE__);
    return UPNP_E_FAILED;
  }
  char *folder = upnp_playlist_get_folder(record->type);
  int rc = UPNP_E_FAILED;
  // Playlists from a feed or a shared file, and user lists stored outside the user folder of their
  // type, are left alone and give UPNP_E_FAILED.
  if (record->source == UPNP_PLAYLIST_SOURCE_USER && inside_folder(record->strFileName, folder)) {
    // A user playlist without a title has its file removed instead of rewritten.
    if (!record->title || !*record->title) {
      upnp_file_unlink(record->strFileName);
      rc = UPNP_OK;
    } else {
      rc = upnp_playlist_save(record, record->strFileName);
    }
  }
  if (folder) upnp_free_impl(folder);
  upnp_playlist_release(record);
  return rc;
}

int upnp_database_playlist_change_track(int32_t playlist_id, int32_t from, int32_t to) noexcept {
  int rc = upnp_database_playlist_set_trackno(playlist_id, from, to);
  if (rc != UPNP_OK) return rc;
  // The row has changed by now; a failure returned from the save does not undo it.
  return upnp_playlist_save_user_generated(playlist_id);
}

int32_t db_object_get_playlisttrack(const db_object *object, int32_t playlist_id) noexcept {
  int32_t record = db_object_get_numprop(object, DB_PROP_ID, 0);
  // Search results inside a playlist include objects without a record
  // number (containers, online entries): that is normal and not logged,
  // as a line per result would fill the log.
  if (object && record == 0) return UPNP_E_BAD_PARAM;
  if (!object || playlist_id == 0) {
    log_invalid(!object ? "pObject != NULL" : "nPlaylistId != 0", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  // Stays 0 when the lookup sets no position, as its result code is not looked at.
  int32_t position = 0;
  upnp_database_playlist_get_trackno(playlist_id, record, &position);
  return position;
}

int db_object_get_playlist(const db_object *object, int32_t n, int32_t *playlist_id, char **title) noexcept {
  if (!object || !playlist_id || !title) {
    log_invalid(!object ? "pObject != NULL" : "pnPlaylistId != NULL", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  *playlist_id = 0;
  *title = nullptr;
  int32_t record = db_object_get_numprop(object, DB_PROP_ID, 0);
  if (record == 0) return UPNP_E_FAILED;
  upnp_playlist *playlist = upnp_database_find_item_playlist(record, n);
  // No n-th playlist is not an error: the result is UPNP_OK with the id 0 and a null title, by
  // which a caller counting n upwards can tell the end.
  if (!playlist) return UPNP_OK;
  *playlist_id = playlist->nPlaylistId;
  if (playlist->title) {
    *title = playlist->title;
    // The title now belongs to the caller; clearing the pointer keeps the release below from
    // freeing it.
    playlist->title = nullptr;
  }
  upnp_playlist_release(playlist);
  return UPNP_OK;
}

int db_object_get_playlist_items(int32_t playlist_id, int32_t **items, int32_t *count) noexcept {
  if (!items || !count) {
    log_invalid(!items ? "ppItems != NULL" : "pnCount != NULL", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  *items = nullptr;
  *count = 0;
  upnp_playlist *record = nullptr;
  if (upnp_database_playlist_get_by_record(playlist_id, &record) != UPNP_OK) return UPNP_E_FAILED;
  *items = record->tracks;
  *count = record->nTracks;
  // The track array passes to the caller in the same way, so it must be detached before the record
  // is released.
  record->tracks = nullptr;
  upnp_playlist_release(record);
  return UPNP_OK;
}
