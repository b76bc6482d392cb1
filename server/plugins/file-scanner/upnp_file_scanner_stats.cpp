#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "db_object.h"
#include "dbx_item.h"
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

// A field of a statistics line with its control characters written as
// %XX, so that a request (its URL is decoded by then) writes one line and
// no more, whatever it holds.
std::string statistics_field(const char *text) {
  static const char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char *at = reinterpret_cast<const unsigned char *>(text ? text : ""); *at; ++at) {
    if (*at < 0x20 || *at == 0x7f) {
      out += '%';
      out += k_hex[*at >> 4];
      out += k_hex[*at & 15];
    } else {
      out += static_cast<char>(*at);
    }
  }
  return out;
}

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
  std::string name = std::string(dir) + "media-statistics-" + std::string(stamp, strnlen(stamp, 10)) + ".log";
  upnp_file *file = upnp_file_exists(name.c_str()) ? upnp_file_open_append(name.c_str())
                                                    : upnp_file_open_write(name.c_str());
  if (!file) {
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: file_write_statistics - cannot open %s", name.c_str());
    return;
  }
  char *friendly = upnp_client_get_friendlyname(client);
  std::string line = std::string(stamp) + ';' + statistics_field(ip) + ';' + statistics_field(url) + ';' +
                     statistics_field(friendly ? friendly : "generic client") + ';' + statistics_field(path) + ";\n";
  if (friendly) upnp_free_impl(friendly);
  if (!write_all(file, line))
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN: file_write_statistics - cannot write %s", name.c_str());
  upnp_file_close(file);
}
