#include "upnp_client_db.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "http_client.h"
#include "http_server.h"
#include "upnp_client_table.h"
#include "upnp_ini_file.h"
#include "upnp_settings.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_util.h"
#include "upnp_xml.h"

namespace {

// Slot n holds the n-th entry of the profile file; the table and the MIME
// rows are written only before the servers start and after they stop.
char *g_entries[UPNP_CLIENT_DB_SLOTS];
upnp_client_db_mime_row g_mime_rows[UPNP_CLIENT_DB_MIME_ROWS];

upnp_client_db_hooks g_hooks;

// The header patterns of each entry, taken out of its text once at load:
// the header test runs on every request, over every entry, and finding the
// tags in the entry texts each time cost more than the test itself. The
// first pattern is kept folded to lower case for a search in a folded
// header; the second is compared with case.
struct header_patterns {
  char first[UPNP_CLIENT_DB_PATTERN_MAX + 1];
  char second[UPNP_CLIENT_DB_PATTERN_MAX + 1];
  int fix;
};
header_patterns g_patterns[UPNP_CLIENT_DB_SLOTS];

// How the value of a tag ends.
enum class value_rule {
  pattern,        // first byte below 32 or above 127, or the length limit
  line,           // line feed (one carriage return before it dropped)
  template_name,  // carriage return, line feed or the end
  trimmed_line,   // line feed, trailing white space dropped
};

struct tag_rule {
  const char *tag;
  value_rule rule;
  size_t max;  // 0: no limit
};

const tag_rule k_tag_rules[] = {
    {"HH:", value_rule::pattern, UPNP_CLIENT_DB_PATTERN_MAX},
    {"H2:", value_rule::pattern, UPNP_CLIENT_DB_PATTERN_MAX},
    {"NA:", value_rule::pattern, UPNP_CLIENT_DB_PATTERN_MAX},
    {"DD:", value_rule::pattern, UPNP_CLIENT_DB_DD_PATTERN_MAX},
    {"D2:", value_rule::pattern, UPNP_CLIENT_DB_DD_PATTERN_MAX},
    {"DV:", value_rule::line, UPNP_CLIENT_DB_VIEW_MAX},
    {"DF:", value_rule::template_name, UPNP_CLIENT_DB_TEMPLATE_MAX},
    {"TR:", value_rule::trimmed_line, 0},
};

// The views that the numbers 0 to 3 of a DV: value stand for.
const char *const k_numbered_views[] = {"simpledefault", "simpledefault", "ipodlike", "advanceddefault"};

const char *entry_of(unsigned int type) {
  return type < static_cast<unsigned int>(UPNP_CLIENT_DB_SLOTS) ? g_entries[type] : nullptr;
}

int has_tag(unsigned int type, const char *tag) {
  const char *entry = entry_of(type);
  return entry && strstr(entry, tag) ? 1 : 0;
}

const tag_rule *rule_of(const char *tag) {
  for (const tag_rule &rule : k_tag_rules)
    if (strcmp(rule.tag, tag) == 0) return &rule;
  return nullptr;
}

// Copies the value that follows the first occurrence of the tag in the
// entry by the tag's rule; false when the entry lacks the tag.
bool read_value(const char *entry, const tag_rule &rule, std::string *out) {
  out->clear();
  const char *at = entry ? strstr(entry, rule.tag) : nullptr;
  if (!at) return false;
  const char *p = at + strlen(rule.tag);
  for (; *p && (rule.max == 0 || out->size() < rule.max); ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool end = false;
    switch (rule.rule) {
      case value_rule::pattern:
        end = c < 32 || c > 127;
        break;
      case value_rule::line:
      case value_rule::trimmed_line:
        end = c == '\n';
        break;
      case value_rule::template_name:
        end = c == '\r' || c == '\n';
        break;
    }
    if (end) break;
    out->push_back(static_cast<char>(c));
  }
  if (rule.rule == value_rule::line && !out->empty() && out->back() == '\r') out->pop_back();
  if (rule.rule == value_rule::trimmed_line)
    while (!out->empty() && upnp_is_white_space(static_cast<unsigned char>(out->back()))) out->pop_back();
  return true;
}

std::string value_of(const char *entry, const char *tag) {
  std::string value;
  const tag_rule *rule = rule_of(tag);
  if (rule) read_value(entry, *rule, &value);
  return value;
}

int fix_flag_of(const char *entry) {
  if (!entry) return UPNP_CLIENT_FIX_NONE;
  if (strstr(entry, "DB:FIXPC")) return UPNP_CLIENT_FIX_PC;
  if (strstr(entry, "DB:FIX")) return UPNP_CLIENT_FIX;
  return UPNP_CLIENT_FIX_NONE;
}

char *copy_text(const std::string &text) { return upnp_strdup_impl(text.c_str()); }

void set_text(char **out, const std::string &text) {
  if (out) *out = copy_text(text);
}

// Copies text into a MIME-table field: at most max bytes, ending at the
// first byte below '!', above 127 or a comma.
void copy_cut(char *field, size_t max, const char *text) {
  size_t n = 0;
  for (; text && text[n] && n < max; ++n) {
    unsigned char c = static_cast<unsigned char>(text[n]);
    if (c < '!' || c > 127 || c == ',') break;
    field[n] = static_cast<char>(c);
  }
  field[n] = '\0';
}

// Feeds every MT: line of the profile text into the MIME table. An MT: line
// is "MT:" followed by extensions separated by commas, one blank and a MIME
// type; the extensions are read only up to the blank of their own line, so
// a malformed line cannot pair text of later lines.
void load_mime_lines(const char *text) {
  for (const char *mt = strstr(text, "MT:"); mt; mt = strstr(mt + 3, "MT:")) {
    const char *line_end = strchr(mt, '\n');
    const char *blank = strchr(mt + 3, ' ');
    if (!blank || (line_end && blank > line_end)) continue;
    for (const char *extension = mt + 3; extension < blank;) {
      upnp_client_db_add_mime_table(extension, blank + 1);
      const char *comma = strchr(extension, ',');
      if (!comma || comma > blank) break;
      extension = comma + 1;
    }
  }
}

void fold_in_place(char *text) {
  for (; *text; ++text) *text = static_cast<char>(upnp_tolower(static_cast<unsigned char>(*text)));
}

void take_patterns(int entry) {
  header_patterns &p = g_patterns[entry];
  std::string first = value_of(g_entries[entry], "HH:");
  std::string second = value_of(g_entries[entry], "H2:");
  snprintf(p.first, sizeof p.first, "%s", first.c_str());
  fold_in_place(p.first);
  snprintf(p.second, sizeof p.second, "%s", second.c_str());
  p.fix = fix_flag_of(g_entries[entry]);
}

// Stores the text between one ">>" and the next as an entry, for every such
// pair, until the table is full or memory runs out. The last byte before the
// next marker (the line break of the entry's last line) becomes the
// terminator. Returns the number stored.
int32_t load_entries(const char *text) {
  int32_t count = 0;
  const char *start = strstr(text, ">>");
  while (start && count < UPNP_CLIENT_DB_MAX_ENTRIES) {
    const char *next = strstr(start + 2, ">>");
    if (!next) break;
    size_t length = static_cast<size_t>(next - start);
    char *entry = static_cast<char *>(upnp_malloc_impl(length));
    if (!entry) break;
    memcpy(entry, start, length - 1);
    entry[length - 1] = '\0';
    g_entries[count] = entry;
    take_patterns(count++);
    start = next;
  }
  return count;
}

// The configured tree view, else the view engine's default (copies).
char *fallback_view() {
  const char *tree = g_hooks.tree_view_name ? g_hooks.tree_view_name() : nullptr;
  if (tree && strcmp(tree, "classified") != 0) return upnp_strdup_impl(tree);
  const char *engine = g_hooks.default_view_name ? g_hooks.default_view_name() : nullptr;
  return engine ? upnp_strdup_impl(engine) : nullptr;
}

// Tells the settings that the profiles changed (what they derive from them
// is made again); the media server installs its store's mark.
void settings_changed() {
  if (g_hooks.settings_changed) g_hooks.settings_changed();
}

bool view_exists(const char *name) { return g_hooks.view_exists && name && g_hooks.view_exists(name) != 0; }

// Writes a header match into the outputs that were given.
void write_match(int entry, const std::string &pattern, int fix, int *client_type, int *fix_out,
                 char **first_pattern, char **second_pattern, char **model_name) {
  if (client_type) *client_type = entry;
  if (fix_out) *fix_out = fix;
  set_text(first_pattern, pattern);
  set_text(second_pattern, value_of(g_entries[entry], "H2:"));
  set_text(model_name, value_of(g_entries[entry], "NA:"));
}

}  // namespace

void upnp_client_db_set_hooks(const upnp_client_db_hooks *hooks) noexcept {
  g_hooks = hooks ? *hooks : upnp_client_db_hooks{};
}

void upnp_client_db_release_profiles() noexcept {
  for (char *&entry : g_entries) {
    if (entry) upnp_free_impl(entry);
    entry = nullptr;
  }
  memset(g_patterns, 0, sizeof g_patterns);
  memset(g_mime_rows, 0, sizeof g_mime_rows);
  settings_changed();
}

int32_t upnp_client_db_load_profiles(const char *text, size_t size) noexcept {
  upnp_client_db_release_profiles();
  if (!text || size == 0) return 0;
  // The file's last byte gives way to the terminator, so a file ends with a
  // line break; the copy keeps the caller's buffer as it is.
  std::string copy(text, size - 1);
  load_mime_lines(copy.c_str());
  int32_t count = load_entries(copy.c_str());
  settings_changed();
  return count;
}

void upnp_client_db_init() noexcept {
  uint32_t size = 0;
  char *text = nullptr;
  upnp_client_db_release_profiles();
  if (upnp_resource_get(UPNP_CLIENT_DB_FILE, &size, &text)) {
    int32_t count = upnp_client_db_load_profiles(text, size);
    UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_INFO, "LOG_CLIENT_DB:upnp_client_db_init %d client profiles loaded", count);
  } else {
    UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_PROBLEM, "LOG_CLIENT_DB:upnp_client_db_init no client profiles (%s)",
             UPNP_CLIENT_DB_FILE);
  }
  if (text) upnp_free_impl(text);
  // The seen clients are matched against the profiles, so they come second.
  client_table_read();
}

void upnp_client_db_exit() noexcept {
  upnp_client_db_release_seen_clients();
  upnp_client_db_release_profiles();
}

int upnp_client_db_check_header(const char *header, int *client_type, int *fix, char **first_pattern,
                                char **second_pattern, char **model_name) noexcept {
  if (fix) *fix = UPNP_CLIENT_FIX_NONE;
  if (!header) return 0;
  if (upnp_log_to_appender(LOG_CLIENT_DB, LOG_LEVEL_DEBUG)) {
    // Request headers may carry credentials; the log never does.
    char shown[2 * HTTP_HEADER_SIZE];
    HTTP_redact_header(header, shown, sizeof shown);
    upnp_log_message(LOG_LEVEL_DEBUG, LOG_CLIENT_DB, "LOG_CLIENT_DB:Checking http header to find a matching client.db entry (%s)", shown);
  }
  int candidate = -1;
  std::string candidate_pattern;
  // Folded once, so that each entry's first pattern is a plain search; case
  // folding changes only the ASCII letters, as in upnp_istrstr.
  std::string folded(header);
  fold_in_place(&folded[0]);
  for (int i = 0; i < UPNP_CLIENT_DB_SLOTS && g_entries[i]; ++i) {
    // An entry with a first pattern is decided by it alone; the second
    // pattern, compared with case, stands in only where there is no first.
    const header_patterns &patterns = g_patterns[i];
    if (patterns.first[0]) {
      if (!strstr(folded.c_str(), patterns.first)) continue;
    } else if (!patterns.second[0] || !strstr(header, patterns.second)) {
      continue;
    }
    std::string pattern = value_of(g_entries[i], patterns.first[0] ? "HH:" : "H2:");
    UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_DEBUG,
             "LOG_CLIENT_DB:Found matching candidate for client using the http header (%s) id=%d", pattern.c_str(),
             i);
    int entry_fix = patterns.fix;
    if (entry_fix != UPNP_CLIENT_FIX_NONE) {
      write_match(i, pattern, entry_fix, client_type, fix, first_pattern, second_pattern, model_name);
      return 1;
    }
    candidate = i;
    candidate_pattern = pattern;
  }
  // Entry 0 becomes a client type only through a final match.
  if (candidate > 0) {
    write_match(candidate, candidate_pattern, UPNP_CLIENT_FIX_NONE, client_type, fix, first_pattern, second_pattern,
                model_name);
    return 1;
  }
  return 0;
}

void upnp_client_db_match_device_description(const char *description, char **friendly_name, char **second_pattern,
                                             char **first_pattern, char **icon_url, char **icon_mime_type,
                                             int *client_type, int *fix) noexcept {
  if (!description) return;
  upnp_xml_node *tree = upnp_xml_parse(description);
  if (tree) {
    const char *name = upnp_xml_find_tag_value(tree, "friendlyName");
    if (name && friendly_name) *friendly_name = upnp_strdup_impl(name);
    const upnp_xml_node *icon = upnp_xml_find_tag(tree, "icon");
    if (icon) {
      const char *mime = upnp_xml_find_tag_value(icon->child, "mimetype");
      const char *url = upnp_xml_find_tag_value(icon->child, "url");
      if (mime && icon_mime_type) *icon_mime_type = upnp_strdup_impl(mime);
      if (url && icon_url) *icon_url = upnp_strdup_impl(url);
    }
    upnp_xml_release(tree);
  }
  for (int i = 0; i < UPNP_CLIENT_DB_SLOTS && g_entries[i]; ++i) {
    std::string first = value_of(g_entries[i], "DD:");
    if (first.empty() || !strstr(description, first.c_str())) continue;
    std::string second = value_of(g_entries[i], "D2:");
    if (!second.empty() && !strstr(description, second.c_str())) continue;
    if (client_type) *client_type = i;
    if (fix) *fix = fix_flag_of(g_entries[i]);
    set_text(second_pattern, value_of(g_entries[i], "H2:"));
    set_text(first_pattern, value_of(g_entries[i], "HH:"));
    UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_DEBUG, "LOG_CLIENT_DB:Found matching candidate for client using the dd id=%d",
             i);
    return;
  }
}

int upnp_client_db_check_device_description(const char *url, char **friendly_name, char **second_pattern,
                                            char **first_pattern, char **icon_url, char **icon_mime_type,
                                            int *client_type, int *fix) noexcept {
  if (!url) return 0;
  UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_DEBUG, "LOG_CLIENT_DB:Trying to fetch the device description from client (%s)",
           url);
  upnp_string *body = HTTP_get(url);
  if (!body || !body->data || body->length == 0) {
    upnp_string_free(body);
    return 0;
  }
  UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_DEBUG, "LOG_CLIENT_DB:Got device description from client\n%s", body->data);
  upnp_client_db_match_device_description(body->data, friendly_name, second_pattern, first_pattern, icon_url,
                                          icon_mime_type, client_type, fix);
  upnp_string_free(body);
  return 1;
}

const char *upnp_client_db_get_entry(unsigned int type) noexcept { return entry_of(type); }

char *upnp_client_db_get_tag_value(unsigned int type, const char *tag) noexcept {
  const tag_rule *rule = tag ? rule_of(tag) : nullptr;
  std::string value;
  if (!rule || !read_value(entry_of(type), *rule, &value)) return nullptr;
  return copy_text(value);
}

int upnp_client_db_get_fix_flag(unsigned int type) noexcept { return fix_flag_of(entry_of(type)); }

int upnp_client_db_DLNA_version(unsigned int type) noexcept {
  const char *entry = entry_of(type);
  const char *level = entry ? strstr(entry, "XM:DLNA") : nullptr;
  if (!level) return 0;
  level += strlen("XM:DLNA");
  if (strncmp(level, "10", 2) == 0) return 10;
  if (strncmp(level, "15", 2) == 0) return 15;
  if (strncmp(level, "NO", 2) == 0) return -1;
  return 0;
}

char *upnp_client_db_get_description_file(unsigned int type) noexcept {
  return upnp_client_db_get_tag_value(type, "DF:");
}

char *upnp_client_db_get_supported_transcoding_profiles(unsigned int type) noexcept {
  return upnp_client_db_get_tag_value(type, "TR:");
}

char *upnp_client_db_albumart_scaling(unsigned int type) noexcept {
  static const char k_tag[] = "XM:AASCALE";
  const char *entry = entry_of(type);
  const char *p = entry ? strstr(entry, k_tag) : nullptr;
  if (!p) return nullptr;
  p += sizeof k_tag - 1;
  if (*p) ++p;  // the separator, "=" in the shipped file
  std::string value;
  for (; *p && *p != '\n' && *p != '#' && value.size() < UPNP_CLIENT_DB_AASCALE_MAX; ++p) value.push_back(*p);
  if (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  return copy_text(value);
}

char *upnp_client_db_default_view(unsigned int type) noexcept {
  const char *entry = entry_of(type);
  if (entry && strstr(entry, "DV:")) {
    std::string view = value_of(entry, "DV:");
    if (view_exists(view.c_str())) return copy_text(view);
    long number = strtol(view.c_str(), nullptr, 10);
    if (number >= 0 && number < static_cast<long>(std::size(k_numbered_views)) &&
        view_exists(k_numbered_views[number]))
      return upnp_strdup_impl(k_numbered_views[number]);
  }
  char *seen = upnp_client_db_seen_client_view(type);
  if (seen && strcmp(seen, "classified") != 0) return seen;
  if (seen) upnp_free_impl(seen);
  return fallback_view();
}

void upnp_client_db_add_mime_table(const char *extension, const char *mime_type) noexcept {
  upnp_client_db_mime_row row;
  copy_cut(row.extension, UPNP_CLIENT_DB_EXTENSION_MAX, extension);
  copy_cut(row.mime_type, UPNP_CLIENT_DB_MIME_MAX, mime_type);
  // An empty MIME type would end the table early and hide every later row.
  if (!row.extension[0] || !row.mime_type[0]) return;
  for (upnp_client_db_mime_row &slot : g_mime_rows) {
    if (!slot.mime_type[0]) {
      slot = row;
      settings_changed();
      return;
    }
    if (strcmp(slot.mime_type, row.mime_type) == 0 && strcmp(slot.extension, row.extension) == 0) return;
  }
  UPNP_LOG(LOG_CLIENT_DB, LOG_LEVEL_ERROR, "[Error] - LOG_CLIENT_DB:upnp_client_db_add_mime_table MIME TYPE TABLE FULL!");
}

const upnp_client_db_mime_row *upnp_client_db_mime_row_at(int32_t index) noexcept {
  if (index < 0 || index >= UPNP_CLIENT_DB_MIME_ROWS || !g_mime_rows[index].mime_type[0]) return nullptr;
  for (int32_t i = 0; i < index; ++i)
    if (!g_mime_rows[i].mime_type[0]) return nullptr;
  return &g_mime_rows[index];
}

const char *upnp_client_db_needs_special_mime_type(unsigned int type, const char *extension) noexcept {
  const char *entry = entry_of(type);
  const char *mt = entry && extension ? strstr(entry, "MT:") : nullptr;
  if (!mt) return nullptr;
  // Only the first occurrence after the first MT: counts, and it must be a
  // whole item of the extension list.
  const char *at = upnp_istrstr(mt, extension);
  if (!at || at == entry) return nullptr;
  char before = at[-1];
  char after = at[strlen(extension)];
  if ((before != ',' && before != ':') || (after != ',' && after != ' ')) return nullptr;
  const char *blank = strchr(at, ' ');
  if (!blank) return nullptr;
  const char *text = blank + 1;
  for (const upnp_client_db_mime_row &row : g_mime_rows) {
    if (!row.mime_type[0]) break;
    if (strncmp(text, row.mime_type, strlen(row.mime_type)) == 0) return row.mime_type;
  }
  return nullptr;
}

const char *upnp_client_db_special_mime_type_get_extension(const char *mime_type) noexcept {
  if (!mime_type) return nullptr;
  for (const upnp_client_db_mime_row &row : g_mime_rows) {
    if (!row.mime_type[0]) break;
    if (strcmp(row.mime_type, mime_type) == 0) return row.extension;
  }
  return nullptr;
}

char *upnp_client_db_get_table() noexcept {
  std::string list;
  for (int i = 0; i < UPNP_CLIENT_DB_SLOTS; ++i) {
    std::string name = value_of(g_entries[i], "NA:");
    if (name.empty()) continue;
    char number[16];
    snprintf(number, sizeof number, "%03d,", i);
    if (!list.empty()) list += ',';
    list += number;
    list += name;
  }
  return list.empty() ? nullptr : copy_text(list);
}

int upnp_client_db_is_musicclient(unsigned int type) noexcept { return has_tag(type, "AV:M"); }
int upnp_client_db_supports_chunked(unsigned int type) noexcept { return has_tag(type, "HP:chunked"); }
int upnp_client_db_wmc_compliant(unsigned int type) noexcept { return has_tag(type, "DX:WMC"); }
int upnp_client_db_needs_philips_srt_style(unsigned int type) noexcept { return has_tag(type, "XM:PHILIPSSRT"); }
int upnp_client_can_not_register_device(unsigned int type) noexcept {
  return has_tag(type, "XM:CANNOTREGISTERDEVICE");
}
int upnp_client_db_suppress_events(unsigned int type) noexcept { return has_tag(type, "ET:NO"); }
int upnp_client_db_redsonic_compliant(unsigned int type) noexcept { return has_tag(type, "DX:REDSONIC"); }
int upnp_client_db_needs_content_length_for_live(unsigned int type) noexcept {
  return has_tag(type, "HP:LIVEWITHLENGTH");
}
int upnp_client_db_needs_psp_sytle_content_length(unsigned int type) noexcept {
  return has_tag(type, "HP:LIVEPSPLENGTH");
}
int upnp_client_db_needs_1_0_response(unsigned int type) noexcept { return has_tag(type, "HP:1.0RESPONSE"); }
int upnp_client_db_needs_1_0_proxyresponse(unsigned int type) noexcept {
  return has_tag(type, "HP:1.0PROXYRESPONSE");
}
int upnp_client_db_give_roku_search(unsigned int type) noexcept { return has_tag(type, "SC:roku"); }
int upnp_client_db_no_utf(unsigned int type) noexcept { return has_tag(type, "XM:noutf8"); }
int upnp_client_db_force_res(unsigned int type) noexcept { return has_tag(type, "XM:FORCERES"); }
int upnp_client_db_philips_search(unsigned int type) noexcept { return has_tag(type, "XM:PHILIPSSEARCH"); }
int upnp_client_db_force_mp4_profile(unsigned int type) noexcept { return has_tag(type, "DL:MP4DLNA"); }
int upnp_client_db_add_time_to_date(unsigned int type) noexcept { return has_tag(type, "XM:DATETIME"); }
int upnp_client_db_viera_divxprofile(unsigned int type) noexcept { return has_tag(type, "XM:VIERA_DIVXPROFILE"); }
int upnp_client_db_is_sonybravia(unsigned int type) noexcept { return has_tag(type, "XM:BRAVIA_ROOT_DETECTION"); }
int upnp_client_db_give_only_transcoded_pictures(unsigned int type) noexcept {
  return has_tag(type, "XM:TRPICSONLY");
}
int upnp_client_db_give_no_transcoded_pictures(unsigned int type) noexcept { return has_tag(type, "XM:NOTRPICS"); }
int upnp_client_db_allow_unlimited_xml(unsigned int type) noexcept { return has_tag(type, "XM:UNLIMITED"); }
int upnp_client_db_exact_protocolinfo(unsigned int type) noexcept { return has_tag(type, "XM:EXACTPROTOCOLINFO"); }
int upnp_client_db_is_psp(unsigned int type) noexcept { return has_tag(type, "NA:PSP"); }
int upnp_client_db_supports_icy_data(unsigned int type) noexcept { return has_tag(type, "OS:supports_icy"); }
int upnp_client_db_needs_duration(unsigned int type) noexcept { return has_tag(type, "XM:FORCE_DURATION"); }
int upnp_client_db_needs_4th_field(unsigned int type) noexcept { return has_tag(type, "XM:FORCE_4TH_FIELD"); }
int upnp_client_db_takes_avi_parameters(unsigned int type) noexcept {
  return upnp_client_db_force_mp4_profile(type) || upnp_client_db_viera_divxprofile(type) ||
         upnp_client_db_needs_4th_field(type);
}
int upnp_client_db_needs_non_cachable_uris(unsigned int) noexcept { return 0; }
