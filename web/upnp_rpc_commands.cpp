// The RPC commands with decisions of their own: settings, the directory
// browser, the log switches, the client table, the drive reports of the
// removable-media monitor and the metadata backup.

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbx_item.h"
#include "db_owned.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_cds_db_files.h"
#include "upnp_cds_lookups.h"
#include "upnp_charset.h"
#include "upnp_client_table.h"
#include "upnp_database_locations.h"
#include "upnp_encoding.h"
#include "upnp_fileio.h"
#include "upnp_fileio_buffered.h"
#include "upnp_http_cgi.h"
#include "upnp_http_file.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_removable_media.h"
#include "upnp_rpc.h"
#include "upnp_rpc_int.h"
#include "upnp_run_state.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

constexpr char k_default_client_view[] = "simpledefault";
constexpr char k_backup_extension[] = "backup.import.items";
// Room of a stored password form: "::", one digit and two per character.
constexpr size_t k_stored_password_size = 256;

const int32_t k_filtered_keys[] = {
    UPNP_INI_ACCESSUSER,     UPNP_INI_ACCESSPWD,       UPNP_INI_CACHEDIR,         UPNP_INI_COMPILATIONSDIR,
    UPNP_INI_CONTENTBASE,    UPNP_INI_CONTENTDIR,      UPNP_INI_DBDIR,            UPNP_INI_DYNDNS,
    UPNP_INI_FRIENDLYNAME,   UPNP_INI_IGNOREDIR,       UPNP_INI_IP,               UPNP_INI_ITUNESLIB,
    UPNP_INI_UPLOADMUSICDIR, UPNP_INI_UPLOADPICTUREDIR, UPNP_INI_UPLOADVIDEODIR,  UPNP_INI_ONLINEDIR,
    UPNP_INI_WEBNODES,       UPNP_INI_MEDIASTATISTICSDIR, UPNP_INI_VARNELDIR,     UPNP_INI_RMDRIVES,
    UPNP_INI_RMHOMEDRIVE,
};

bool is_password(int32_t key) { return key == UPNP_INI_ACCESSPWD || key == UPNP_INI_ADSERVICEPASSWORD; }

// Whether a value sent for a setting may be stored at all: the settings
// file holds one setting per line and is written as UTF-16, so a value
// that is not one line of well-formed UTF-8 (an overlong line feed, a lone
// surrogate) is refused whole, logged with its name only.
bool value_accepted(const char *name, const char *text, size_t length) {
  if (upnp_utf8_is_setting_value(text, length)) return true;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:value of %s refused: not a one-line UTF-8 text", name);
  return false;
}

// Stores one value of a known key as the commands do: filtered, and a
// password in its stored form. Returns the store's changed flag; the value
// as stored by the filter goes to shown.
int store_setting(int32_t key, std::string value, std::string *shown) {
  if (rpc_setting_is_filtered(key)) {
    std::vector<char> buffer(value.begin(), value.end());
    buffer.push_back('\0');
    rpc_markup_filter(buffer.data());
    value = buffer.data();
  }
  if (shown) *shown = value;
  if (!is_password(key)) return upnp_ini_file_setPropertyByKey(key, value.c_str());
  char stored[k_stored_password_size];
  upnp_string_encrypt(value.c_str(), stored, sizeof stored);
  int changed = upnp_ini_file_setPropertyByKey(key, stored);
  memset(stored, 0, sizeof stored);
  return changed;
}

// Whether the store took the value stored_text (as the markup filter left
// it): it names no refusal, and the value in force is the one sent, or the
// key's default for an empty value of a number. A password is kept in its
// stored form only, so it is never compared.
bool store_took(int32_t key, const std::string &sent);

// The text a settings command shows for a key: passwords only in their
// stored form, also one that was typed into the settings file in the clear.
std::string shown_value(int32_t key) {
  const char *value = upnp_ini_file_getString(key);
  if (!value) return "";
  if (!is_password(key) || (value[0] == ':' && value[1] == ':')) return value;
  char stored[k_stored_password_size];
  upnp_string_encrypt(value, stored, sizeof stored);
  std::string text = stored;
  memset(stored, 0, sizeof stored);
  return text;
}

bool store_took(int32_t key, const std::string &sent) {
  if (upnp_ini_file_last_refusal()) return false;
  if (is_password(key)) return true;
  const std::string now = shown_value(key);
  if (now == sent) return true;
  const upnp_ini_property *row = upnp_ini_file_row(key);
  return sent.empty() && row && row->kind != UPNP_INI_KIND_TEXT && row->kind != UPNP_INI_KIND_PATH &&
         row->kind != UPNP_INI_KIND_LIST && row->kind != UPNP_INI_KIND_ADDRESS;
}

// ---- the log switch ----

std::mutex g_log_switch_mutex;
char g_disabled_log_path[1024];

// ---- the backup target ----

std::string canonical_folder(const std::string &folder) {
  char resolved[PATH_MAX];
  return realpath(folder.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The backup's own format: a list of items, the form its temporary file
// takes as well.
constexpr char k_backup_name_end[] = ".items";

// Writes the backup into a new file in folder and moves it to name; a
// link at name is replaced, never followed.
bool write_backup(const std::string &folder, const std::string &name) {
  std::string temporary = folder + "/." + name + ".XXXXXX";
  std::vector<char> pattern(temporary.begin(), temporary.end());
  pattern.push_back('\0');
  int fd = mkstemp(pattern.data());
  if (fd < 0) return false;
  close(fd);
  bool ok = dbx_create_user_metadata_backup(pattern.data()) == 0 &&
            rename(pattern.data(), (folder + "/" + name).c_str()) == 0;
  if (!ok) unlink(pattern.data());
  return ok;
}

int send_plain(HTTP_request *request, const char *text) { return rpc__send_text(request, text, RPC_PLAIN_TYPE); }

// The answer of a string a module handed back (empty when none).
int send_string(HTTP_request *request, upnp_string *text) {
  upnp_string_ptr owned(text);
  return rpc__send_text(request, text && text->data ? text->data : "");
}

}  // namespace

// ---- parsing ----

bool rpc_setting_is_filtered(int32_t key) noexcept {
  for (int32_t filtered : k_filtered_keys)
    if (filtered == key) return true;
  return false;
}

void rpc_markup_filter(char *value) noexcept {
  if (!value) return;
  if (char *at = strchr(value, '<')) *at = '\0';
  if (char *at = strchr(value, '>')) *at = '\0';
  if (char *at = upnp_istrstr(value, "&lt")) *at = '\0';
  if (char *at = upnp_istrstr(value, "&gt")) *at = '\0';
}

size_t rpc_split_settings_body(const char *body, size_t length,
                               void (*line)(const char *, size_t, const char *, size_t, void *),
                               void *context) noexcept {
  size_t count = 0;
  size_t at = 0;
  while (body && at < length) {
    const char *start = body + at;
    const void *feed = memchr(start, '\n', length - at);
    size_t n = feed ? static_cast<size_t>(static_cast<const char *>(feed) - start) : length - at;
    at += n + (feed ? 1 : 0);
    size_t end = n;
    if (end > 0 && start[end - 1] == '\r') --end;
    const void *equals = memchr(start, '=', end);
    if (!equals) continue;
    size_t name_length = static_cast<size_t>(static_cast<const char *>(equals) - start);
    line(start, name_length, start + name_length + 1, end - name_length - 1, context);
    ++count;
  }
  return count;
}

const char *rpc_find_listing_folder(const char *listing, const char *number, size_t number_length) noexcept {
  if (!listing || !number || number_length == 0) return nullptr;
  for (const char *line = listing; *line;) {
    if (strncmp(line, number, number_length) == 0 && line[number_length] == 'D') return line;
    const char *feed = strchr(line, '\n');
    if (!feed) break;
    line = feed + 1;
  }
  return nullptr;
}

void rpc_format_scan_position(const char *location, const char *directory, char *out, size_t size) noexcept {
  if (!out || size == 0) return;
  char position[RPC_SCAN_POSITION_SIZE];
  snprintf(position, sizeof position, "[%s]%s", location ? location : "", directory ? directory : "");
  size_t n = strlen(position);
  if (n > RPC_SCAN_POSITION_SHOWN)
    snprintf(out, size, "%.50s...%s", position, position + n - (RPC_SCAN_POSITION_SHOWN - 53));
  else
    snprintf(out, size, "%s", position);
}

namespace {

// The value of "?name=" in text up to the next "?" or the end; false when
// it is missing. The value is cut to fit out.
bool question_parameter(const char *text, const char *name, char *out, size_t size) {
  const char *at = strstr(text, name);
  if (!at) return false;
  at += strlen(name);
  size_t n = strcspn(at, "?");
  if (n >= size) n = size - 1;
  memcpy(out, at, n);
  out[n] = '\0';
  return true;
}

}  // namespace

bool rpc_parse_client_add(const char *url, rpc_client_add_params *out) noexcept {
  if (!url || !out) return false;
  memset(out, 0, sizeof *out);
  const char *params = strchr(url, '?');
  if (!params) return false;
  char id[32], enabled[32];
  if (!question_parameter(params, "?mac=", out->mac, sizeof out->mac) ||
      !question_parameter(params, "?id=", id, sizeof id) ||
      !question_parameter(params, "?enabled=", enabled, sizeof enabled))
    return false;
  out->type = static_cast<int32_t>(strtol(id, nullptr, 10));
  out->enabled = static_cast<int32_t>(strtol(enabled, nullptr, 10));
  question_parameter(params, "?view=", out->view, sizeof out->view);
  return true;
}

int rpc_parse_drive_added(const char *query, rpc_drive_params *out) noexcept {
  if (!out) return 1;
  out->root[0] = '\0';
  out->type = "unknown";
  const char *at = query ? strstr(query, "path=") : nullptr;
  if (!at || !at[5]) return 1;
  at += 5;
  const char *amp = strchr(at, '&');
  if (!amp) return 2;
  if (strncmp(amp + 1, "mediatype=", 10) != 0) return 3;
  size_t n = static_cast<size_t>(amp - at);
  if (n >= sizeof out->root) n = sizeof out->root - 1;
  memcpy(out->root, at, n);
  out->root[n] = '\0';
  const char *word = amp + 11;
  if (strcmp(word, "flash") == 0) out->type = "flash";
  else if (strcmp(word, "harddrive") == 0) out->type = "harddrive";
  return 0;
}

// ---- settings ----

int rpc_get_option(HTTP_request *request) {
  const char *name = rpc_query(request->URL);
  int32_t key = upnp_ini_file_getPropertyKey(name ? name : "");
  if (key == UPNP_INI_NO_KEY) return rpc__send_text(request, RPC_NO_PROPERTY_ANSWER);
  return rpc__send_text(request, shown_value(key).c_str());
}

int rpc_translate_option(HTTP_request *request) {
  const char *key = rpc_query(request->URL);
  upnp_text_ptr text(key && *key ? upnp_ini_file_translate(key) : nullptr);
  if (!text) return HTTP_send_file_not_found(request);
  return rpc__send_text(request, text.get());
}

int rpc_translate_help(HTTP_request *request) {
  const char *key = rpc_query(request->URL);
  upnp_text_ptr text(key && *key ? upnp_ini_file_translate_help(key) : nullptr);
  if (!text) return HTTP_send_file_not_found(request);
  return rpc__send_text(request, text.get());
}

int rpc_get_all(HTTP_request *request) {
  std::string text;
  for (int32_t key = 0; key < UPNP_INI_NO_KEY; ++key) {
    const char *name = upnp_ini_file_getPropParamName(key);
    if (name) text += std::string(name) + "=" + shown_value(key) + "\r\n";
  }
  return rpc__send_text(request, text.c_str());
}

void rpc_update_scan_time(int32_t minutes) noexcept {
  if (minutes < -1) return;
  for (int32_t id = upnp_database_get_next_location(0); id >= 0 && g_file_server_running.load() == 1;
       id = upnp_database_get_next_location(id)) {
    if (minutes > 0) {
      upnp_database_location_set_watch_active(id, 0);
      upnp_database_location_set_evented(id, 0);
      upnp_database_location_set_rescanTime(id, minutes);
    } else if (minutes == 0) {
      upnp_database_location_set_watch_active(id, 0);
      upnp_database_location_set_rescanTime(id, 0);
    } else {
      upnp_database_location_set_evented(id, 1);
      upnp_database_location_set_rescanTime(id, -1);
    }
  }
}

namespace {

// What set_all learns line by line: who asked, and the names of the
// settings it did not take.
struct settings_body {
  const HTTP_request *request;
  std::vector<std::string> refused;
};

void store_body_line(const char *name, size_t name_length, const char *value, size_t value_length, void *context) {
  settings_body *body = static_cast<settings_body *>(context);
  std::string key_name(name, name_length);
  int32_t key = upnp_ini_file_getPropertyKey(key_name.c_str());
  if (key == UPNP_INI_NO_KEY) {
    body->refused.push_back(key_name);
    return;
  }
  const char *why = nullptr;
  std::string text(value, value_length);
  if (!value_accepted(key_name.c_str(), value, value_length) ||
      !rpc__setting_change_allowed(body->request, key, text.c_str(), &why)) {
    if (why) UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:set_all %s from %s %s", key_name.c_str(),
                      body->request->peer_IP, why);
    body->refused.push_back(key_name);
    return;
  }
  std::string stored;
  store_setting(key, text, &stored);
  // The store refuses values out of range and keeps the old one; a password
  // is kept in its stored form only, so it is never compared. A refused
  // value reaches nothing else either.
  if (!store_took(key, stored)) {
    body->refused.push_back(key_name);
    return;
  }
  if (key == UPNP_INI_SCANTIME) rpc_update_scan_time(static_cast<int32_t>(strtol(stored.c_str(), nullptr, 10)));
  if (key == UPNP_INI_RMAUTOSHARE) rmm_start_stop(static_cast<int32_t>(strtol(stored.c_str(), nullptr, 10)));
}

}  // namespace

int rpc_set_all(HTTP_request *request) {
  settings_body body{request, {}};
  if (request->body && request->length > 0)
    rpc_split_settings_body(request->body, static_cast<size_t>(request->length), store_body_line, &body);
  writeProperties();
  if (body.refused.empty()) return rpc__send_text(request, "<html><body>ok</body></html>\r\n");
  // The names come from the request: escaped, as the answer is a page.
  std::string names;
  for (const std::string &name : body.refused) names += (names.empty() ? "" : ", ") + name;
  upnp_text_ptr shown(upnp_xml_escape_cond(names.c_str(), false));
  std::string text = std::string("<html><body>refused: ") + (shown ? shown.get() : "") + "</body></html>\r\n";
  return rpc__send_text(request, text.c_str());
}

int rpc_set_option(HTTP_request *request) {
  const char *query = rpc_query(request->URL);
  if (!query) return HTTP_send_file_not_found(request);
  const char *equals = strchr(query, '=');
  if (!equals) return rpc__send_text(request, "");
  std::string name(query, static_cast<size_t>(equals - query));
  std::string value = equals + 1;
  int32_t key = upnp_ini_file_getPropertyKey(name.c_str());
  if (key == UPNP_INI_NO_KEY) return rpc__send_text(request, RPC_NO_PROPERTY_ANSWER);
  // A refused value changes nothing; the answer shows the value in force.
  if (!value_accepted(name.c_str(), value.data(), value.size()))
    return rpc__send_text(request, shown_value(key).c_str());

  const char *why = nullptr;
  if (!rpc__setting_change_allowed(request, key, value.c_str(), &why)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:set_option %s from %s %s", name.c_str(), request->peer_IP, why);
    return rpc_refuse(request, why);
  }

  int changed = store_setting(key, value, nullptr);
  // A value the store refused (out of its range) reaches nothing else; the
  // answer names why beside the value in force.
  const bool in_force = shown_value(key) == value;
  if (const char *refusal = upnp_ini_file_last_refusal()) {
    char line[256];
    snprintf(line, sizeof line, "X-Setting-Refused: %s\r\n", refusal);
    HTTP_add_header(request, line);
  }
  // The interval reaches the locations also when it does not change.
  if (key == UPNP_INI_SCANTIME && in_force)
    rpc_update_scan_time(static_cast<int32_t>(strtol(value.c_str(), nullptr, 10)));
  // Passwords are always written, so that the file never keeps one that
  // was typed into it in the clear.
  if (changed || is_password(key)) writeProperties();
  // Sending the value it already has starts the monitor; a change waits
  // for that second request (or for the next start).
  if (!changed && in_force && key == UPNP_INI_RMAUTOSHARE)
    rmm_start_stop(static_cast<int32_t>(strtol(value.c_str(), nullptr, 10)));

  if (key == UPNP_INI_LANGUAGE) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "LOG_HTTP:rpc_set_option - Langugage change, need to rebuild db");
    upnp_cds_db_rebuild();
    int result = rpc_send_restart_answer(request);
    upnp_restart_server();
    return result;
  }
  // The answer is the value now in force: the one sent after the markup
  // filter when it was taken, the old one when the store refused it (out
  // of range, say), and a password only in its stored form, never as sent.
  return rpc__send_text(request, shown_value(key).c_str());
}

int rpc_reset(HTTP_request *request) {
  // A reset undoes every setting the owner made, the shared folders among
  // them. While no credentials are set every host of the network passes the
  // access check, so only the device itself resets then, as it stops.
  if (!rpc__device_or_credentials(request))
    return rpc__refuse_off_device(request, "reset",
                                  "reset refused: without a password the settings are reset on the device only");
  upnp_ini_file_reset();
  upnp_cds_db_rebuild();
  int result = rpc__send_text(request, "reset to defaults!\n");
  upnp_restart_server();
  return result;
}

// ---- objects and folders ----

int rpc_translate(HTTP_request *request) {
  const char *query = rpc_query(request->URL);
  const char *at = query ? strstr(query, "/O") : nullptr;
  if (!at || !at[2]) return HTTP_send_file_not_found(request);
  std::vector<char> id(at + 2, at + strlen(at));
  id.push_back('\0');
  char *path = nullptr;
  int64_t duration = 0;
  db_get_filename_and_duration(id.data(), &path, &duration, nullptr);
  upnp_text_ptr owned(path);
  upnp_file_info info;
  if (!path || upnp_mediafile_stat(path, &info) < 0) return HTTP_send_file_not_found(request);
  return rpc__send_text(request, path);
}

char *get_dir(const char *path) noexcept {
  const bool root = !path || !*path;
  const char *base = upnp_ini_file_getString(UPNP_INI_CONTENTBASE);
  std::string folder = base && *base ? std::string(base) + (root ? "" : path) : (root ? "/" : path);
  std::string text = root ? "001D/\n" : "";
  int number = root ? 2 : 1;
  for (upnp_find_handle *h = upnp_file_find_first_file(folder.c_str()); h; h = upnp_file_find_next_file(h)) {
    // A name with a line break would read as a listing line of its own.
    if (strpbrk(h->name, "\r\n")) continue;
    char head[16];
    snprintf(head, sizeof head, "%03d%s%s", number++, h->is_dir ? "D" : "F", root ? "/" : "");
    text += head;
    text += h->name;
    text += '\n';
  }
  return upnp_strdup_impl(text.c_str());
}

int rpc_dir(HTTP_request *request) {
  const char *query = rpc_query(request->URL);
  const char *walk = query ? strstr(query, "path=") : nullptr;
  if (!walk) return HTTP_send_file_not_found(request);
  walk += 5;
  if (*walk == '/') ++walk;
  std::string path;
  upnp_text_ptr listing(get_dir(""));
  while (*walk && listing && *listing) {
    const char *slash = strchr(walk, '/');
    size_t n = slash ? static_cast<size_t>(slash - walk) : strlen(walk);
    const char *line = rpc_find_listing_folder(listing.get(), walk, n);
    if (!line) break;
    if (!path.empty() && path.back() != '/') path += '/';
    const char *name = line + 4;
    size_t name_length = strcspn(name, "\n");
    if (path.size() + name_length > RPC_DIR_PATH_MAX) name_length = RPC_DIR_PATH_MAX - path.size();
    path.append(name, name_length);
    listing.reset(get_dir(path.c_str()));
    if (!slash || !slash[1]) break;
    walk = slash + 1;
  }
  if (!listing) return HTTP_send_error_code(request, 500);
  return rpc__send_text(request, (std::string("/\n") + listing.get()).c_str());
}

// ---- log ----

int rpc_log_getfile(HTTP_request *request) {
  const char *path = upnp_log_get_filename();
  if (!path) return HTTP_send_file_not_found(request);
  upnp_file *file = upnp_file_open_read(path);
  if (!file) return HTTP_send_file_not_found(request);
  std::unique_ptr<upnp_file, void (*)(upnp_file *)> guard(file, [](upnp_file *f) { upnp_file_close(f); });
  upnp_text_ptr buffer(static_cast<char *>(upnp_malloc_impl(RPC_LOG_READ_SIZE)));
  if (!buffer) return HTTP_send_file_not_found(request);
  // The log grows while it is sent (this request is logged too): the size
  // taken at the open is what is announced and sent.
  const int64_t size = file->size;
  request->content_type = "text/plain";
  request->length = size;
  request->close = 1;
  if (HTTP_send_header(request, 200) != 0) return 1;
  for (int64_t sent = 0; sent < size;) {
    int64_t want = size - sent < static_cast<int64_t>(RPC_LOG_READ_SIZE) ? size - sent : RPC_LOG_READ_SIZE;
    int32_t got = upnp_file_read(file, buffer.get(), static_cast<int32_t>(want));
    if (got <= 0 || upnp_send(request->socket, buffer.get(), got) < 0) break;
    sent += got;
  }
  return 1;
}

int rpc_log_disable(HTTP_request *request) {
  const char *query = rpc_query(request->URL);
  if (!query || strlen(query) != 1) return HTTP_send_file_not_found(request);
  std::lock_guard<std::mutex> lock(g_log_switch_mutex);
  if (query[0] == '1') {
    const char *path = upnp_log_get_filename();
    if (!path || strlen(path) >= sizeof g_disabled_log_path) return HTTP_send_file_not_found(request);
    snprintf(g_disabled_log_path, sizeof g_disabled_log_path, "%s", path);
    upnp_log_exit();
    return rpc__send_text(request, "logfile disabled!\n");
  }
  if (query[0] == '0' && g_disabled_log_path[0]) {
    upnp_log_init(g_disabled_log_path);
    g_disabled_log_path[0] = '\0';
    return rpc__send_text(request, "logfile enabled!\n");
  }
  return HTTP_send_file_not_found(request);
}

// ---- clients ----

int rpc_info_connected_clients(HTTP_request *request) {
  return send_string(request, upnp_get_connected_client_list());
}

int rpc_client_enable(HTTP_request *request, int32_t access) {
  const char *query = rpc_query(request->URL);
  const char *equals = query ? strchr(query, '=') : nullptr;
  if (!equals || !equals[1]) return rpc__send_text(request, "");
  std::string key(query, static_cast<size_t>(equals - query));
  const char *value = equals + 1;
  upnp_string *changed = nullptr;
  if (key == "mac") changed = upnp_client_enable_by_mac(value, access);
  else if (key == "fn") changed = upnp_client_enable_by_friendlyname(value, access);
  else if (key == "ip") changed = upnp_client_enable_by_ip(value, access);
  else if (key == "udn") changed = upnp_client_enable_by_udn(value, access);
  return send_string(request, changed);
}

int rpc_client_add(HTTP_request *request) {
  rpc_client_add_params params;
  if (!rpc_parse_client_add(request->URL, &params)) return HTTP_send_file_not_found(request);
  return send_string(request, upnp_client_add(params.mac, params.type, params.enabled,
                                              params.view[0] ? params.view : k_default_client_view));
}

int rpc_client_delete(HTTP_request *request) {
  const char *at = strstr(request->URL, "?mac=");
  if (!at) return HTTP_send_file_not_found(request);
  return send_string(request, upnp_client_delete(at + 5));
}

// ---- drives ----

bool rpc_drive_report_allowed(const char *peer_ip, const char *root, bool must_exist) noexcept {
  struct in_addr peer;
  if (!peer_ip || inet_pton(AF_INET, peer_ip, &peer) != 1 || (ntohl(peer.s_addr) >> 24) != 127) return false;
  if (!root || root[0] != '/' || !upnp_utf8_is_setting_value(root, strlen(root))) return false;
  // The drive list keeps items between commas.
  if (strchr(root, ',')) return false;
  if (!must_exist) return true;
  std::string canonical = canonical_folder(root);
  struct stat info;
  return canonical == root && stat(root, &info) == 0 && S_ISDIR(info.st_mode);
}

int rpc_drive_added(HTTP_request *request) {
  rpc_drive_params params;
  switch (rpc_parse_drive_added(rpc_query(request->URL), &params)) {
    case 0:
      break;
    case 1:
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:rpc_drive_added - URL too short %s", request->URL);
      return HTTP_send_file_not_found(request);
    case 2:
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:rpc_drive_added - no second parameter %s", request->URL);
      return HTTP_send_file_not_found(request);
    default:
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:rpc_drive_added - can't parse second parameter %s", request->URL);
      return HTTP_send_file_not_found(request);
  }
  if (!rpc_drive_report_allowed(request->peer_IP, params.root, true)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:rpc_drive_added - refused %s from %s", params.root,
             request->peer_IP);
    return HTTP_send_error_code(request, 500);
  }
  if (upnp_rm_drive_add(params.root, params.type) != 0) return HTTP_send_error_code(request, 500);
  return send_plain(request, "ok");
}

int rpc_drive_removed(HTTP_request *request) {
  const char *query = rpc_query(request->URL);
  const char *at = query ? strstr(query, "path=") : nullptr;
  if (!at || !at[5]) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:rpc_drive_removed - URL too short %s", request->URL);
    return HTTP_send_file_not_found(request);
  }
  // The root of a drive that went may be gone with it: only its form is
  // checked, and only a known root is acted on.
  if (!rpc_drive_report_allowed(request->peer_IP, at + 5, false)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:rpc_drive_removed - refused %s from %s", at + 5, request->peer_IP);
    return HTTP_send_error_code(request, 500);
  }
  if (upnp_rm_drive_remove(at + 5) != 0) return HTTP_send_error_code(request, 500);
  return send_plain(request, "ok");
}

int rpc_drive_dump(HTTP_request *request) {
  char *text = nullptr;
  if (upnp_rm_dump(&text) != 0 || !text) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:rpc_drive_dump - upnp_rm_dump failed");
    return HTTP_send_error_code(request, 500);
  }
  upnp_text_ptr owned(text);
  return send_plain(request, text);
}

// ---- metadata backup ----

bool rpc_backup_target_allowed(const char *path, char *folder_out, size_t folder_size, char *name_out,
                               size_t name_size) noexcept {
  if (!path || !*path || !folder_out || !name_out || !upnp_utf8_is_setting_value(path, strlen(path))) return false;
  const char *data = upnp_ini_file_get_DATA_Dir();
  std::string folder = canonical_folder(data && *data ? data : "");
  if (folder.empty()) return false;
  std::string whole = path;
  size_t slash = whole.rfind('/');
  std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (slash != std::string::npos && canonical_folder(slash == 0 ? "/" : whole.substr(0, slash)) != folder) return false;
  const size_t end_size = sizeof k_backup_name_end - 1;
  if (name.empty() || name[0] == '.' || name.size() <= end_size ||
      name.compare(name.size() - end_size, end_size, k_backup_name_end) != 0)
    return false;
  if (folder.size() >= folder_size || name.size() >= name_size) return false;
  snprintf(folder_out, folder_size, "%s", folder.c_str());
  snprintf(name_out, name_size, "%s", name.c_str());
  return true;
}

int rpc_backup_metadata(HTTP_request *request) {
  const char *params = strchr(request->URL, '?');
  const char *at = params ? upnp_istrstr(params, "?filename=") : nullptr;
  if (at) {
    char folder[PATH_MAX], name[PATH_MAX];
    bool ok = rpc_backup_target_allowed(at + 10, folder, sizeof folder, name, sizeof name) &&
              write_backup(folder, name);
    if (!ok) UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "LOG_HTTP:rpc_backup_metadata - backup to %s failed", at + 10);
    return send_plain(request, ok ? "ok" : "backup failed");
  }
  upnp_text_ptr file(cache_create_tmpfile(k_backup_extension));
  if (!file) {
    request->content_type = HTTP_CONTENT_TYPE_HTML;
    return HTTP_send_error_message(request, 500, "Out of memory");
  }
  if (dbx_create_user_metadata_backup(file.get()) != 0) return send_plain(request, "backup failed");
  request->content_type = RPC_PLAIN_TYPE;
  return HTTP_send_this_file(request, file.get(), 'X');
}
