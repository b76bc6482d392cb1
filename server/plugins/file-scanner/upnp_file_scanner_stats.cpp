#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_item.h"
#include "upnp_charset.h"
#include "upnp_client_table.h"
#include "upnp_database_items.h"
#include "upnp_database_locations.h"
#include "upnp_date.h"
#include "upnp_file_scanner_int.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

const std::string k_rule(76, '-');

void append(std::string *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string *text, const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *text += line;
}

float per_file(float total, int32_t files) { return files > 0 ? total / static_cast<float>(files) : 0.0f; }

bool write_all(upnp_file *file, const std::string &text) {
  return upnp_file_write(file, text.data(), static_cast<int32_t>(text.size())) == static_cast<int32_t>(text.size());
}

}  // namespace

upnp_string *upnp_filescanner_get_statistics(upnp_string **text_out) noexcept {
  std::string text = "File scanner statistics\r\n" + k_rule + "\r\n" +
                     "file type - files - ms/file (  scan  /   db   /  view  ) - files/per second  \r\n" + k_rule +
                     "\r\n";
  int32_t files = 0;
  float total = 0, scan = 0, db = 0, view = 0;
  for (const file_type_entry *row = g_File_Types; row->extension; ++row) {
    if (row->files <= 0) continue;
    float a = per_file(row->total_ms, row->files);
    append(&text, "%8s:  %5d  %8.2f  (%8.2f/%8.2f/%8.2f) %8.2f \r\n", row->extension, static_cast<int>(row->files),
           static_cast<double>(a), static_cast<double>(per_file(row->scan_ms, row->files)),
           static_cast<double>(per_file(row->db_ms, row->files)),
           static_cast<double>(per_file(row->view_ms, row->files)), a > 0 ? 1000.0 / static_cast<double>(a) : 0.0);
    files += row->files;
    total += row->total_ms;
    scan += row->scan_ms;
    db += row->db_ms;
    view += row->view_ms;
  }
  float a = per_file(total, files);
  text += k_rule + "\r\n";
  append(&text, "%8s: %5d  %8.2f  (%8.2f/%8.2f/%8.2f) %8.2f \r\n", "Avg/Total", static_cast<int>(files),
         static_cast<double>(a), static_cast<double>(per_file(scan, files)), static_cast<double>(per_file(db, files)),
         static_cast<double>(per_file(view, files)), a > 0 ? 1000.0 / static_cast<double>(a) : 0.0);
  bool active = upnp_file_scanner_active() != 0;
  int64_t until = active ? static_cast<int64_t>(time(nullptr)) : static_cast<int64_t>(upnp_cds_db_get_last_updatetime());
  int64_t elapsed = until - static_cast<int64_t>(upnp_database_get_server_start_time());
  if (elapsed < 0) elapsed = 0;
  append(&text, "scan time %02d:%02d %s\r\n", static_cast<int>(elapsed / 60), static_cast<int>(elapsed % 60),
         active ? "" : "done");
  upnp_string *out = upnp_string_create(text.c_str(), static_cast<uint32_t>(text.size() + 1));
  if (text_out) *text_out = out;
  return out;
}

void upnp_db_log_file_access(const char *path) noexcept { upnp_db_log_file_accesses(path, 1); }

void upnp_db_log_file_accesses(const char *path, int32_t plays) noexcept {
  if (!path || plays < 1) return;
  db_object *item = upnp_database_item_get_by_path(path);
  int32_t record = item ? db_object_get_numprop(item, DB_PROP_ID, 0) : 0;
  if (record > 0) {
    int32_t count = db_object_get_numprop(item, DB_PROP_QH_PLAYCOUNT, 0) + plays;
    time_t now = time(nullptr);
    char played[64];
    upnp_time_convertToLocaltime(&now, played, sizeof played);
    // Only the two play properties change; the merge keeps everything else.
    db_object *change = db_object_set_numprop(nullptr, DB_PROP_QH_PLAYCOUNT, count);
    change = db_object_set_prop(change, DB_PROP_QH_LAST_PLAYED_TIME, upnp_strdup_impl(played), 0);
    if (change) upnp_database_item_add_or_update_by_record(record, change);
    db_object_release(change);
  }
  db_object_release(item);
}

namespace {

const char k_statistics_name[] = "media-statistics-";
const char k_statistics_suffix[] = ".log";

// Whether the character of n bytes at text (n 0: a byte that begins no
// UTF-8 character) is written as %XX per byte. Control characters, the
// line and paragraph separators and bytes that are no UTF-8 end a line for
// some reader (a Latin-1 reader takes a lone 0x85 byte for NEL); ';' ends
// a field; '%' is escaped too, so that the escapes read back unambiguously.
bool statistics_escaped(const char *text, int32_t n) {
  if (n == 0) return true;
  if (n == 1 && (text[0] == ';' || text[0] == '%')) return true;
  return upnp_utf8_is_control(text, n);
}

// A field of a statistics line as written: escaped as above and cut to
// SCAN_STATISTICS_FIELD_BYTES between two characters (an escape is never
// split either).
std::string statistics_field(const char *text) {
  static const char k_hex[] = "0123456789ABCDEF";
  std::string out;
  const char *at = text ? text : "";
  while (*at) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(at);
    const int32_t n = upnp_utf8_char_length(at);
    const size_t length = n > 0 ? static_cast<size_t>(n) : 1;
    const bool escaped = statistics_escaped(at, n);
    if (out.size() + (escaped ? 3 * length : length) > static_cast<size_t>(SCAN_STATISTICS_FIELD_BYTES)) break;
    for (size_t i = 0; i < length; ++i) {
      if (escaped) {
        out += '%';
        out += k_hex[bytes[i] >> 4];
        out += k_hex[bytes[i] & 15];
      } else {
        out += static_cast<char>(bytes[i]);
      }
    }
    at += length;
  }
  return out;
}

// Whether name is prefix followed by a date "dddd-dd-dd" and ".log": a
// file this module wrote, the only kind it ever deletes.
bool is_statistics_file(const char *name, const std::string &prefix) {
  if (strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
  const char *date = name + prefix.size();
  for (int i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return strcmp(date + 10, k_statistics_suffix) == 0;
}

// Deletes the oldest files of the log (by the date in their names) until
// keep of them remain. folder is where the log lies, prefix the part of
// their names before the date. Symbolic links and folders of that name
// are not the module's and stay. The folder is read directly rather than
// through the file layer's iteration, which leaves out names beginning
// with '.' (a statistics setting such as "/share/.stats" gives such names).
void prune_statistics_files(const std::string &folder, const std::string &prefix, size_t keep) {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return;
  std::vector<std::string> files;
  // A folder of statistics holds a few dozen entries; the bound keeps a
  // folder shared with much else from costing more than one pass.
  for (size_t seen = 0; seen < 100000; ++seen) {
    const struct dirent *entry = readdir(dir.get());
    if (!entry) break;
    if (!is_statistics_file(entry->d_name, prefix)) continue;
    std::string path = folder + "/" + entry->d_name;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.push_back(std::move(path));
  }
  if (files.size() <= keep) return;
  // The names differ only in their dates, which sort as text.
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i + keep < files.size(); ++i) {
    if (upnp_file_unlink(files[i].c_str()) == 0)
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: file_write_statistics - removed the old log %s", files[i].c_str());
  }
}

// The file of the day that was last pruned for and the one whose bound was
// last reported, so that each happens once a day; guarded by
// g_statistics_lock. The scanner thread is the only writer in the program,
// but the lock keeps other callers (tests, tools) sound.
std::mutex g_statistics_lock;
std::string g_statistics_pruned_for;
std::string g_statistics_full;

}  // namespace

void file_write_statistics(const char *url, const char *path, const char *ip, int32_t client) noexcept {
  if (upnp_ini_file_getInt(UPNP_INI_MEDIASTATISTICSENABLED) == 0) return;
  const char *dir = upnp_ini_file_getString(UPNP_INI_MEDIASTATISTICSDIR);
  if (!dir || !*dir) {
    // Without a folder the log would land wherever the process happens to
    // run; it is left out instead.
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: file_write_statistics - mediastatisticsdir is not set");
    return;
  }
  time_t now = time(nullptr);
  char stamp[64];
  upnp_time_convertToLocaltime(&now, stamp, sizeof stamp);
  upnp_ini_file_make_folder(dir);
  // The setting's text is followed directly by the name, so the log lies
  // in the folder up to its last '/' and its names begin with the rest.
  const std::string prefix = std::string(dir) + k_statistics_name;
  const size_t slash = prefix.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : prefix.substr(0, slash);
  const std::string name_prefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  const std::string name = prefix + std::string(stamp, strnlen(stamp, 10)) + k_statistics_suffix;

  char *friendly = upnp_client_get_friendlyname(client);
  const std::string line = std::string(stamp) + ';' + statistics_field(ip) + ';' + statistics_field(url) + ';' +
                           statistics_field(friendly ? friendly : "generic client") + ';' + statistics_field(path) +
                           ";\n";
  if (friendly) upnp_free_impl(friendly);

  std::lock_guard<std::mutex> guard(g_statistics_lock);
  upnp_file_info info{};
  const bool exists = upnp_file_stat(name.c_str(), &info) == 0;
  if (!exists || g_statistics_pruned_for != name) {
    // Once a day (and once after each start), before the day's file is
    // made, so that with it the log holds at most the files kept.
    prune_statistics_files(folder, name_prefix, static_cast<size_t>(SCAN_STATISTICS_FILES_KEPT) - (exists ? 0 : 1));
    g_statistics_pruned_for = name;
  }
  const int64_t size = exists ? info.size : 0;
  if (size + static_cast<int64_t>(line.size()) > SCAN_STATISTICS_FILE_BYTES) {
    if (g_statistics_full != name) {
      g_statistics_full = name;
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_PROBLEM,
               "LOG_SCAN: file_write_statistics - %s holds %lld bytes; further lines of this day are dropped",
               name.c_str(), static_cast<long long>(size));
    }
    return;
  }
  upnp_file *file = exists ? upnp_file_open_append(name.c_str()) : upnp_file_open_write(name.c_str());
  if (!file) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: file_write_statistics - cannot open %s", name.c_str());
    return;
  }
  if (!write_all(file, line))
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: file_write_statistics - cannot write %s", name.c_str());
  upnp_file_close(file);
}
