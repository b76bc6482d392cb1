/*
 * Turns two kinds of text, the target records and the converter descriptors, into an in-memory
 * list and a fixed array, and answers look-ups in both. Records go from the parser straight to the
 * head of the target list, and group lines are gathered in one string beside it. A descriptor is
 * first collected line by line in a draft, and only a complete draft whose program is found on
 * disk takes an array slot. The name lists are snapshots of the target list, so they have to be
 * built after the targets are parsed. All of this state is global and is changed here without a
 * lock.
 */
#include "upnp_varnel_profiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"

transcode_target *g_transcode_targets = nullptr;
cgi_prog cgi_progs[CGI_PROGS_MAX];
int32_t g_installedCGIPROGS = 0;
// Holds all group lines joined by '+'. upnp_varnel_init empties it before loading, and the parser
// only ever appends.
char g_bg_transcoding_group[BG_TRANSCODING_GROUP_MAX + 1] = "";
char *g_common_tr_string = nullptr;
char *g_common_tr_image_string = nullptr;
char *g_common_tr_audio_string = nullptr;
char *g_common_tr_video_string = nullptr;

namespace {

// Group lines are hidden in comment lines: the parser skips every '#' line and reads just those
// that start with this text.
const char k_group_prefix[] = "# background-transcoding-group:";
constexpr size_t k_group_prefix_length = sizeof k_group_prefix - 1;
const char k_jpeg_scaler[] = "jpeg-scale.desc";

const char *const k_wildcards[] = {"audio/all", "audio/*", "video/all", "video/*", "image/all", "image/*", "*/*"};

bool ends_field(char c) { return c == ',' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// Unlike ends_field this does not stop at the NUL, so a loop over it must check the end of the
// text itself.
bool ends_record(char c) { return c == '\t' || c == '\r' || c == '\n'; }

// Joins groups with '+': "A=x" followed by "B=y" gives "A=x+B=y". Text beyond
// BG_TRANSCODING_GROUP_MAX is cut off. At 1022 used characters the '+' takes the last place, room
// becomes 0, and the NUL still falls on the array's last byte.
void append_group(const char *text, size_t length) {
  size_t used = strlen(g_bg_transcoding_group);
  if (used > 0 && used < BG_TRANSCODING_GROUP_MAX) g_bg_transcoding_group[used++] = '+';
  size_t room = BG_TRANSCODING_GROUP_MAX - used;
  if (length > room) length = room;
  memcpy(g_bg_transcoding_group + used, text, length);
  g_bg_transcoding_group[used + length] = '\0';
}

// The group text after the prefix at p: up to the first CR, else the first
// LF, each looked for within the 1023 characters after the prefix.
void read_group_line(const char *p) {
  const char *start = p + k_group_prefix_length;
  size_t window = strnlen(start, BG_TRANSCODING_GROUP_MAX);
  const char *end = static_cast<const char *>(memchr(start, '\r', window));
  if (!end) end = static_cast<const char *>(memchr(start, '\n', window));
  // Without a line end inside the window nothing is appended.
  if (end) append_group(start, static_cast<size_t>(end - start));
}

// Copies the half-open range from begin to end, so an empty field becomes an empty text, not null.
// The caller owns the result; null means that no memory was left.
char *copy_range(const char *begin, const char *end) {
  size_t n = static_cast<size_t>(end - begin);
  char *text = static_cast<char *>(upnp_malloc_impl(n + 1));
  if (!text) return nullptr;
  memcpy(text, begin, n);
  text[n] = '\0';
  return text;
}

// Also accepts a half-built target, because add_target starts from zeroed memory and a text not
// yet copied is null.
void free_target(transcode_target *target) {
  if (!target) return;
  for (char *text : {target->name, target->extension, target->mime, target->dlna_profile})
    if (text) upnp_free_impl(text);
  upnp_free_impl(target);
}

// Builds a target from the fields of one record; a record that cannot get
// its memory is skipped.
void add_target(const char *const begins[6], const char *const ends[6], int fields) {
  // The zeroed memory supplies the defaults of a short record: no DLNA profile and a width and
  // height of 0.
  auto *target = static_cast<transcode_target *>(upnp_calloc_impl(1, sizeof(transcode_target)));
  if (!target) return;
  target->name = copy_range(begins[0], ends[0]);
  target->extension = copy_range(begins[1], ends[1]);
  target->mime = copy_range(begins[2], ends[2]);
  bool ok = target->name && target->extension && target->mime;
  // Entries of begins and ends from index fields on were never set, so each optional field is
  // touched only after its count is checked.
  if (fields >= 4) {
    target->dlna_profile = copy_range(begins[3], ends[3]);
    ok = ok && target->dlna_profile;
  }
  // The numbers stop at the first character that is not a digit; the
  // field's end is a separator, so atoi never reads past it.
  if (fields >= 5) target->width = static_cast<int32_t>(atoi(std::string(begins[4], ends[4]).c_str()));
  if (fields >= 6) target->height = static_cast<int32_t>(atoi(std::string(begins[5], ends[5]).c_str()));
  if (!ok) {
    free_target(target);
    return;
  }
  // Adding at the head reverses the order: records A, then B, give the list B, A. Of two records
  // with the same name, the later one is therefore found first by upnp_varnel_get_target_by_name.
  target->next = g_transcode_targets;
  g_transcode_targets = target;
  upnp_settings_changed();
}

// Builds the text of one name list.
char *join_names(const char *family) {
  std::string joined;
  for (const transcode_target *t = g_transcode_targets; t; t = t->next) {
    // Six characters cover "image/", "audio/" and "video/" alike, slash included. A null family
    // takes every target.
    if (family && (!t->mime || strncmp(t->mime, family, 6) != 0)) continue;
    if (!joined.empty()) joined += ',';
    joined += t->name;
  }
  return joined.empty() ? nullptr : upnp_strdup_impl(joined.c_str());
}

void free_name_lists() {
  // Resetting each pointer to null lets the lists be rebuilt or released again without freeing a
  // text twice.
  for (char **list : {&g_common_tr_string, &g_common_tr_image_string, &g_common_tr_audio_string,
                      &g_common_tr_video_string}) {
    if (*list) upnp_free_impl(*list);
    *list = nullptr;
  }
}

// A null folder becomes an empty text here, since a std::string must not be built from null.
std::string program_dir() {
  const char *dir = upnp_ini_file_get_EXE_Dir();
  return dir ? dir : "";
}

// False means the file could not be examined or opened, and out is then untouched. Otherwise out
// holds what was read until a read returned zero or less.
bool read_whole_file(const char *path, std::string *out) {
  upnp_file_info info;
  if (upnp_file_stat(path, &info) != 0 || info.size < 0) return false;
  upnp_file *file = upnp_file_open_read(path);
  if (!file) return false;
  out->clear();
  char buffer[4096];
  int32_t n;
  while ((n = upnp_file_read(file, buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<size_t>(n));
  upnp_file_close(file);
  return true;
}

void load_profiles() {
  std::string path = program_dir() + "/resources/transcoding.db";
  std::string text;
  if (!read_whole_file(path.c_str(), &text)) return;
  upnp_varnel_parse_profiles(text.data(), text.size());
}

// What one descriptor sets, before it is installed.
struct desc_draft {
  // A later line with the same key overwrites the earlier value. Nothing here reaches the
  // converter table before install has checked it.
  std::string exec, from, to, dlna_profile, priority;
  bool has_priority = false;
  int32_t scale = 0, asynchronous = 0, max_bitrate = 0, default_bitrate = 0;
};

// The value of a line from its n-th character on ("" when shorter).
std::string from_position(const std::string &line, size_t n) {
  return line.size() > n ? line.substr(n) : std::string();
}

void apply_desc_line(desc_draft *draft, std::string line) {
  if (line.empty() || line[0] == '#') return;
  // The line feed goes before the carriage return, so "to=image/jpeg\r\n" leaves "to=image/jpeg".
  size_t cut = line.rfind('\n');
  if (cut != std::string::npos) line.erase(cut);
  cut = line.rfind('\r');
  if (cut != std::string::npos) line.erase(cut);
  auto begins = [&line](const char *key) { return line.compare(0, strlen(key), key) == 0; };
  auto contains = [&line](const char *key) { return line.find(key) != std::string::npos; };
  // The order of the tests matters. The keys further down are searched anywhere in the line, so an
  // "exec:" line whose program name contains "scale" must be caught here first, or it would only
  // set the scale flag.
  if (begins("exec:")) {
    // Position 6 skips the five characters of the key and the one blank after it: "exec: conv -q
    // 5" gives "conv -q 5".
    draft->exec = from_position(line, 6);
  } else if (begins("from=")) {
    draft->from = line.substr(5);
  } else if (begins("to=")) {
    draft->to = line.substr(3);
  } else if (begins("dlnaprofile=")) {
    draft->dlna_profile = line.substr(12);
  } else if (contains("scale")) {
    draft->scale = 1;
  } else if (contains("asynchronous")) {
    draft->asynchronous = 1;
  } else if (contains("priority=")) {
    // The key may be found anywhere, but the value is taken from a fixed position, the key's own
    // length. The same holds for both bitrates: "bitrate>320" is read from position 8 and gives
    // 320.
    draft->priority = from_position(line, 9);
    draft->has_priority = true;
  } else if (contains("bitrate>")) {
    draft->max_bitrate = static_cast<int32_t>(atoi(from_position(line, 8).c_str()));
  } else if (contains("defaultbitrate=")) {
    draft->default_bitrate = static_cast<int32_t>(atoi(from_position(line, 15).c_str()));
  }
}

// Returns the first line of the file, looking at no more than its first 1024 bytes and stopping at
// a NUL. The result is empty when the file cannot be opened.
std::string read_location(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rb");
  if (!file) return std::string();
  char buffer[1025];
  size_t n = fread(buffer, 1, 1024, file);
  fclose(file);
  buffer[n] = '\0';
  std::string text(buffer, strnlen(buffer, n));
  size_t cut = text.find('\r');
  if (cut != std::string::npos) text.erase(cut);
  cut = text.find('\n');
  if (cut != std::string::npos) text.erase(cut);
  return text;
}

// The program's full path: in the cgi-bin folder, or in the folder its
// ".location" file names; empty when it is in neither.
std::string find_program(const std::string &cgi_dir, const std::string &name) {
  std::string here = cgi_dir + "/" + name;
  // A program lying in the cgi-bin folder wins; its ".location" file is then not read.
  if (upnp_file_exists(here.c_str())) return here;
  std::string location_file = here + ".location";
  if (!upnp_file_exists(location_file.c_str())) return std::string();
  std::string dir = read_location(location_file);
  if (dir.empty()) return std::string();
  std::string there = dir + (dir.back() == '/' ? "" : "/") + name;
  return upnp_file_exists(there.c_str()) ? there : std::string();
}

std::string strip_right(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '\v' || text.back() == '\f'))
    text.pop_back();
  return text;
}

// Leaves the slot all zero, ready for reuse. It needs each text to be either owned or null, which
// is why a slot is cleared before it is filled.
void free_prog(cgi_prog *prog) {
  for (char **text : {&prog->exec, &prog->params, &prog->desc_name, &prog->from, &prog->to, &prog->dlna_profile,
                      &prog->priority})
    if (*text) upnp_free_impl(*text);
  memset(prog, 0, sizeof *prog);
}

// Reports a failed allocation so that the chain in install stops there; the texts after it stay
// null and free_prog passes over them.
bool copy_stripped(char **out, const std::string &text) {
  *out = upnp_strdup_impl(strip_right(text).c_str());
  return *out != nullptr;
}

void install(const std::string &cgi_dir, const desc_draft &draft, const char *desc_name) {
  // The first blank parts program and parameters: "conv -q 5" gives "conv" and "-q 5". Without a
  // blank the whole text is the name and the parameters are empty.
  size_t blank = draft.exec.find(' ');
  std::string name = draft.exec.substr(0, blank);
  std::string params = blank == std::string::npos ? std::string() : draft.exec.substr(blank + 1);
  if (name.empty()) return;
  std::string program = find_program(cgi_dir, name);
  if (program.empty()) return;
  if (draft.from.empty() || draft.to.empty() || g_installedCGIPROGS >= CGI_PROGS_MAX) return;
  if (is_wildcard_mime(draft.from.c_str())) {
    for (int32_t i = 0; i < g_installedCGIPROGS; ++i) {
      const cgi_prog &other = cgi_progs[i];
      if (is_wildcard_mime(other.from) && strncmp(other.from, draft.from.c_str(), 6) == 0 &&
          strcmp(other.to, draft.to.c_str()) == 0) {
        UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "LOG_CGI skiping second default target: %s (some other already defined)\n",
                 program.c_str());
        return;
      }
    }
  }
  // This slot lies just past the counted entries, so look-ups do not see it until the count is
  // raised at the end. A failed copy can therefore simply clear it and leave.
  cgi_prog &prog = cgi_progs[g_installedCGIPROGS];
  memset(&prog, 0, sizeof prog);
  bool ok = copy_stripped(&prog.exec, program) && copy_stripped(&prog.params, params) &&
            copy_stripped(&prog.desc_name, desc_name ? desc_name : "") && copy_stripped(&prog.from, draft.from) &&
            copy_stripped(&prog.to, draft.to) && copy_stripped(&prog.dlna_profile, draft.dlna_profile) &&
            copy_stripped(&prog.priority, draft.priority);
  if (!ok) {
    free_prog(&prog);
    return;
  }
  prog.cache_dir = 0;
  prog.asynchronous = draft.asynchronous;
  // One "scale" line sets all four fields to 1; without it they are 0.
  prog.width = prog.height = prog.source_start = prog.source_length = draft.scale;
  prog.max_bitrate = draft.max_bitrate;
  prog.default_bitrate = draft.default_bitrate;
  ++g_installedCGIPROGS;
  UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO,
           "LOG_CGI cgi added: %s\nParams: %s\nShortFilename: %s\nFrom: %s\nTo:   %s\nWidth:   %d\nHeight:  "
           "%d\nbCacheDir:     %d\nbSourceStart:  %d\nbSourceLength: %d\nbAsync:        %d\nPriority:      "
           "%s\nMaxBitrate:    %d\nDefaultBitrate:%d\n",
           prog.exec, prog.params, prog.desc_name, prog.from, prog.to, prog.width, prog.height, prog.cache_dir,
           prog.source_start, prog.source_length, prog.asynchronous, prog.priority, prog.max_bitrate,
           prog.default_bitrate);
}

// Needs no program on disk, so it skips the checks of install. The priority stays null from the
// memset, and code that reads it must allow for that.
void add_builtin() {
  if (g_installedCGIPROGS >= CGI_PROGS_MAX) return;
  cgi_prog &prog = cgi_progs[g_installedCGIPROGS];
  memset(&prog, 0, sizeof prog);
  prog.exec = upnp_strdup_impl("internal");
  prog.params = upnp_strdup_impl("");
  prog.desc_name = upnp_strdup_impl("internal.desc");
  prog.from = upnp_strdup_impl("audio/x-wav");
  prog.to = upnp_strdup_impl("audio/L16");
  prog.dlna_profile = upnp_strdup_impl("LPCM");
  if (!prog.exec || !prog.params || !prog.desc_name || !prog.from || !prog.to || !prog.dlna_profile) {
    free_prog(&prog);
    return;
  }
  ++g_installedCGIPROGS;
}

// One pass over the cgi-bin folder: the JPEG scalers, or everything else.
void load_descriptors(const std::string &cgi_dir, bool scalers) {
  for (upnp_find_handle *h = upnp_file_find_first_file(cgi_dir.c_str()); h; h = upnp_file_find_next_file(h)) {
    // The text is searched anywhere in the file name, not just at its end.
    if (!strstr(h->name, ".desc")) continue;
    // Comparing the two truth values lets one loop serve both passes: each descriptor is taken in
    // exactly one of them, so none is installed twice.
    if ((strstr(h->name, k_jpeg_scaler) != nullptr) != scalers) continue;
    upnp_varnel_read_desc_file(cgi_dir.c_str(), h->full_path, h->name);
  }
}

}  // namespace

void upnp_varnel_parse_profiles(const char *data, size_t length) noexcept {
  if (!data) return;
  // A terminated copy: every scan below may then stop at the NUL.
  std::string copy(data, length);
  const char *p = copy.c_str();
  // strlen rather than length: a NUL inside the data ends the text, and the loops that stop at a
  // NUL agree with those that stop at end.
  const char *const end = p + strlen(p);
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    if (p >= end) break;
    if (*p == '#') {
      if (strncmp(p, k_group_prefix, k_group_prefix_length) == 0) read_group_line(p);
      while (p < end && !ends_record(*p)) ++p;
      continue;
    }
    // A record has up to six fields, and a tab ends it just as a line end does.
    // "P,jpg,image/jpeg,,640,480" gives six fields with an empty, non-null profile, while
    // "P,jpg,image/jpeg" gives three and a null profile.
    const char *begins[6];
    const char *ends[6];
    int fields = 0;
    for (;;) {
      begins[fields] = p;
      while (!ends_field(*p)) ++p;
      ends[fields] = p;
      ++fields;
      char stop = *p;
      // The NUL is not stepped over, so p stops at end and the outer loop finishes.
      if (stop != '\0') ++p;
      // The limit of six keeps the writes inside both arrays. Text behind a sixth comma is read as
      // the start of the next record.
      if (stop != ',' || fields == 6) break;
    }
    if (fields >= 3) add_target(begins, ends, fields);
  }
}

void upnp_varnel_read_desc_text(const char *cgi_dir, const char *text, size_t length,
                                const char *desc_name) noexcept {
  if (!text) return;
  desc_draft draft;
  size_t at = 0;
  while (at < length) {
    // A line of more than 1023 characters is read as several.
    size_t stop = at;
    while (stop < length && stop - at < CGI_DESC_LINE_MAX && text[stop] != '\n') ++stop;
    // The line feed is taken along only if it still fits the limit. Otherwise it forms the next
    // piece alone, which matches no key. Either way at least one character is consumed, so the
    // loop ends.
    if (stop < length && text[stop] == '\n' && stop - at < CGI_DESC_LINE_MAX) ++stop;
    std::string line(text + at, stop - at);
    line.erase(strnlen(line.c_str(), line.size()));
    apply_desc_line(&draft, line);
    at = stop;
  }
  // One descriptor text yields at most one converter, installed after its last line, so the order
  // of its keys does not matter.
  install(cgi_dir ? cgi_dir : "", draft, desc_name);
}

void upnp_varnel_read_desc_file(const char *cgi_dir, const char *path, const char *desc_name) noexcept {
  if (!path) return;
  std::string text;
  if (!read_whole_file(path, &text)) return;
  upnp_varnel_read_desc_text(cgi_dir, text.data(), text.size(), desc_name);
}

void upnp_varnel_build_name_lists() noexcept {
  free_name_lists();
  g_common_tr_string = join_names(nullptr);
  g_common_tr_image_string = join_names("image/");
  g_common_tr_audio_string = join_names("audio/");
  g_common_tr_video_string = join_names("video/");
  upnp_settings_changed();
}

// Adds to the tables without emptying them; only the group string is reset. Loading again
// therefore needs upnp_varnel_release first.
void upnp_varnel_init() noexcept {
  g_bg_transcoding_group[0] = '\0';
  load_profiles();
  add_builtin();
  std::string cgi_dir = program_dir() + "/cgi-bin";
  // The scalers go first so that they get their slots before the table fills up, and so that their
  // wildcard entries win over later ones for the same family and target.
  load_descriptors(cgi_dir, true);
  load_descriptors(cgi_dir, false);
  upnp_varnel_build_name_lists();
}

void upnp_varnel_release() noexcept {
  // Pointers handed out by upnp_varnel_get_target_by_name or taken from the name lists are
  // dangling after this.
  while (g_transcode_targets) {
    transcode_target *next = g_transcode_targets->next;
    free_target(g_transcode_targets);
    g_transcode_targets = next;
  }
  for (int32_t i = 0; i < g_installedCGIPROGS; ++i) free_prog(&cgi_progs[i]);
  g_installedCGIPROGS = 0;
  free_name_lists();
  upnp_settings_changed();
}

bool upnp_varnel_background_enabled() noexcept {
  const char *groups = upnp_ini_file_getString(UPNP_INI_VARNEL);
  // A single "=1" anywhere is enough, so a setting with "A=0" and "B=1" counts as enabled. An
  // unset setting counts as disabled.
  return groups && strstr(groups, "=1");
}

const transcode_target *upnp_varnel_get_target_by_name(const char *name) noexcept {
  if (!name) return nullptr;
  for (const transcode_target *t = g_transcode_targets; t; t = t->next)
    if (strcmp(t->name, name) == 0) return t;
  return nullptr;
}

bool is_wildcard_mime(const char *text) noexcept {
  if (!text) return false;
  for (const char *wildcard : k_wildcards)
    if (strstr(text, wildcard)) return true;
  return false;
}

int32_t http_cgi_find_default_dest(const char *source, const char *target) noexcept {
  if (!source || !target) return -1;
  for (int32_t i = 0; i < g_installedCGIPROGS; ++i) {
    const cgi_prog &prog = cgi_progs[i];
    if (is_wildcard_mime(prog.from) && strncmp(prog.from, source, 6) == 0 && strcmp(prog.to, target) == 0)
      return i;
  }
  return -1;
}

void upnp_varnel_for_each_group_target(
    const std::function<bool(const std::string &key, const std::string &name)> &visit) noexcept {
  // "A=x,y+B=z" leads to the visits (A, x), (A, y) and (B, z). An empty table has no "=" and ends
  // without a visit.
  std::string groups(g_bg_transcoding_group, strnlen(g_bg_transcoding_group, BG_TRANSCODING_GROUP_MAX));
  size_t begin = 0;
  // Each group takes at least one byte, so the loop ends; so does the one
  // over the names of a group.
  while (begin <= groups.size()) {
    size_t end = groups.find('+', begin);
    if (end == std::string::npos) end = groups.size();
    std::string group = groups.substr(begin, end - begin);
    begin = end + 1;
    size_t equals = group.find('=');
    // A group without "=" ends the whole table.
    if (equals == std::string::npos) return;
    const std::string key = group.substr(0, equals);
    const std::string names = group.substr(equals + 1);
    size_t name_begin = 0;
    // The comparison includes the size, so a group "A=" still gets one visit, with an empty name.
    // visit must be prepared for that.
    while (name_begin <= names.size()) {
      size_t name_end = names.find(',', name_begin);
      if (name_end == std::string::npos) name_end = names.size();
      // A false from visit ends the whole walk, not just the current group.
      if (!visit(key, names.substr(name_begin, name_end - name_begin))) return;
      name_begin = name_end + 1;
    }
    if (end == groups.size()) return;
  }
}
