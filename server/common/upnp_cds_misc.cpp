#include "upnp_cds_misc.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db_object.h"
#include "upnp_cds_createobject.h"
#include "upnp_fileio.h"
#include "upnp_ini_file.h"
#include "upnp_log.h"
#include "upnp_thread.h"
#include "upnp_varnel_common.h"

namespace {

constexpr int k_session_count = 128;

CriticalSection g_cds_section;
bool g_cds_section_exists = false;
void *g_sessions[k_session_count];

constexpr char k_object_file_mark[] = ".import.items";
constexpr size_t k_line_head = 5;
constexpr size_t k_comment_max = 2042;
constexpr size_t k_value_max = 2041;

bool hex_digits(const char *text, size_t count, size_t *value) {
  *value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    *value = *value * 16 + static_cast<size_t>(digit);
  }
  return true;
}

// Hands one record of an object file to the catalogue and empties it.
void import_record(std::string *record) {
  if (record->empty()) return;
  db_object *object = upnp_database_object_create_from_data(record->data(), record->size());
  const char *res = db_object_get_prop(object, DB_PROP_RES);
  std::string path = res ? res : "";
  if (db_createobject_add_to_db_persistent(object, res ? path.c_str() : nullptr) == 0)
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:metadata of file %s updated\n%s", path.c_str(), record->c_str());
  else
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:metadata import failed for file %s", path.c_str());
  record->clear();
}

}  // namespace

void upnp_cds_db_read_this_file(const std::atomic<int> *running, const char *path) noexcept {
  FILE *file = path ? fopen(path, "rb") : nullptr;
  if (!file) return;
  std::string record;
  char head[k_line_head + 1] = "";
  std::vector<char> value(k_comment_max + 2);
  while ((!running || running->load() == 1) && fread(head, 1, k_line_head, file) == k_line_head) {
    sched_yield();
    size_t length = 0;
    if (head[0] == '#') {
      // A comment: its length stands in the head from the third byte on.
      length = strtoul(head + 2, nullptr, 10);
      if (length > k_comment_max || fread(value.data(), 1, length + 1, file) != length + 1) break;
    } else if (memcmp(head, ">>>>", 4) == 0) {
      import_record(&record);
    } else {
      size_t id = 0;
      if (!hex_digits(head, 2, &id) || !hex_digits(head + 2, 3, &length) || length > k_value_max ||
          fread(value.data(), 1, length + 1, file) != length + 1)
        break;
      if (id == DB_PROP_ID) {
        UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG,
                 "LOG_DB:data set contains an id string. This is handled by the db, use the file name as "
                 "identifyer. skipping line: %.*s",
                 static_cast<int>(length), value.data());
        continue;
      }
      record.append(head, k_line_head);
      record.append(value.data(), length + 1);
    }
  }
  import_record(&record);
  fclose(file);
}

namespace {

}  // namespace

void upnp_cds_actions_init() noexcept {
  if (g_cds_section_exists) return;
  InitializeCriticalSection(&g_cds_section);
  g_cds_section_exists = true;
  for (void *&session : g_sessions) session = nullptr;
}

void upnp_cds_actions_release() noexcept {
  if (!g_cds_section_exists) return;
  DeleteCriticalSection(&g_cds_section);
  g_cds_section_exists = false;
}

void upnp_cds_db_file_init() noexcept {
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  bool ok = dbdir && *dbdir && upnp_file_create_path(dbdir) == 0;
  std::string temp = ok ? std::string(dbdir) + "/temp" : std::string();
  ok = ok && upnp_file_create_path(temp.c_str()) == 0;
  if (!ok) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:(upnp_cds_db_file_init) failed");
    upnp_request_stop(-1);
    return;
  }
  upnp_file_empty_dir(temp.c_str());
}

void upnp_cds_db_file_exit() noexcept {}

int upnp_cds_can_browse_this_item_now(uint32_t) noexcept { return 1; }

void upnp_cds_db_read_files(const std::atomic<int> *running) noexcept {
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  if (!dbdir || !*dbdir) return;
  bool paused = false;
  for (upnp_find_handle *entry = upnp_file_find_first_file(dbdir); entry;
       entry = upnp_file_find_next_file(entry)) {
    if (running && running->load() != 1) {
      upnp_file_find_close(entry);
      break;
    }
    sched_yield();
    if (entry->is_dir || !strstr(entry->name, k_object_file_mark)) continue;
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:adding file %s!", entry->full_path);
    // The transcoding service keeps off the catalogue while it is filled.
    if (!paused) upnp_varnel_notify_db_update(1);
    paused = true;
    upnp_cds_db_read_this_file(running, entry->full_path);
    upnp_file_unlink(entry->full_path);
  }
  if (paused) upnp_varnel_notify_db_update(0);
}

void upnp_cds_actions_check_sessions() noexcept {}
