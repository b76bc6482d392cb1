#include "upnp_cds_misc.h"

#include <sched.h>
#include <stdio.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "dbx_playlist.h"
#include "dbx_queue.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_destroyobject.h"
#include "upnp_cds_update.h"
#include "upnp_charset.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_database_scanner.h"
#include "upnp_error.h"
#include "upnp_eventing.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_thread.h"
#include "upnp_varnel_common.h"
#include "upnp_xml.h"

bool g_bCDSSessionsInitialized = false;
const char g_strCdsDbVersionMarker[] = "5.1.4";
const char g_strCdsRebuildBackupName[] = "rebuild-backup.import.items";

namespace {

CriticalSection g_cds_section;
bool g_cds_section_exists = false;
cds_action_session g_sessions[CDS_ACTION_SESSION_COUNT];

struct object_free {
  void operator()(db_object *o) const { db_object_release(o); }
};
using object_ptr = std::unique_ptr<db_object, object_free>;
struct text_free {
  void operator()(char *t) const {
    if (t) upnp_free_impl(t);
  }
};
using text_ptr = std::unique_ptr<char, text_free>;
struct xml_free {
  void operator()(upnp_xml_node *n) const { upnp_xml_release(n); }
};
using xml_ptr = std::unique_ptr<upnp_xml_node, xml_free>;

void halt_uninitialised(const char *operation, const char *missing) {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_CRITICAL, "LOG_SYSTEM:%s - %s not initialized", operation, missing);
  printf("LOG_SYSTEM:%s - %s not initialized\n", operation, missing);
  fflush(stdout);
  upnp_log_shutdown_on_critical_error();
}

struct session_lock {
  session_lock() { cds_actions_lock(); }
  ~session_lock() { cds_actions_unlock(); }
  session_lock(const session_lock &) = delete;
  session_lock &operator=(const session_lock &) = delete;
};

int find_entry(uint32_t record) {
  for (int i = 0; i < CDS_ACTION_SESSION_COUNT; ++i)
    if (g_sessions[i].record == record) return i;
  return -1;
}

}  // namespace

// ---- Action sessions ----

const char *cds_action_state_to_string(uint32_t state) noexcept {
  static const char *const k_names[] = {"CDS_NO_SESSION", "CDS_WAITING_FOR_CONTENT_TRANSFER", "CDS_CONTENT_TRANSFER",
                                        "CDS_UPDATING_DB", "CDS_DELETING"};
  return state < std::size(k_names) ? k_names[state] : "ERROR!";
}

void upnp_cds_actions_init() noexcept {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_actions_init()");
  if (!g_cds_section_exists) {
    InitializeCriticalSection(&g_cds_section);
    g_cds_section_exists = true;
  }
  if (!g_bCDSSessionsInitialized) {
    memset(g_sessions, 0, sizeof g_sessions);
    g_bCDSSessionsInitialized = true;
  }
}

void upnp_cds_actions_release() noexcept {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_actions_release()");
  if (!g_cds_section_exists) return;
  DeleteCriticalSection(&g_cds_section);
  g_cds_section_exists = false;
}

void cds_actions_lock() noexcept {
  if (!g_bCDSSessionsInitialized) return halt_uninitialised("cds_actions_lock", "CDS action sessions");
  if (!g_cds_section_exists) return halt_uninitialised("cds_actions_lock", "CDS action session lock");
  EnterCriticalSection(&g_cds_section);
}

void cds_actions_unlock() noexcept {
  if (!g_bCDSSessionsInitialized) return halt_uninitialised("cds_actions_unlock", "CDS action sessions");
  if (!g_cds_section_exists) return halt_uninitialised("cds_actions_unlock", "CDS action session lock");
  LeaveCriticalSection(&g_cds_section);
}

int upnp_cds_action_set_state(uint32_t record, cds_action_state state, cds_action_state *out) noexcept {
  if (out) *out = CDS_NO_SESSION;
  if (record == 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "LOG_SYSTEM:upnp_cds_action_set_state - bad parameter (0)");
    return UPNP_E_BAD_PARAM;
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_action_set_state( %u, %s )", record,
           cds_action_state_to_string(state));
  session_lock guard;
  int index = find_entry(record);
  if (index < 0) index = find_entry(0);
  if (index < 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "LOG_SYSTEM:upnp_cds_action_set_state - failed!");
    return UPNP_E_FAILED;
  }
  cds_action_session &entry = g_sessions[index];
  int rc = UPNP_OK;
  if (state == CDS_NO_SESSION) {
    entry = cds_action_session{0, CDS_NO_SESSION, 0};
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_action_set_state: cleared action %u (at index %d)",
             record, index);
  } else if (state == entry.state) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
             "LOG_SYSTEM:upnp_cds_action_set_state: invalid state transition from %s to %s attempted for record %u "
             "(at index %u). cannot continue.",
             cds_action_state_to_string(entry.state), cds_action_state_to_string(state), record,
             static_cast<unsigned>(index));
    rc = UPNP_E_FAILED;
  } else if (entry.state == CDS_DELETING) {
    rc = UPNP_E_FAILED;
  } else {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
             "LOG_SYSTEM:upnp_cds_action_set_state: changing the action state of record %u from %s to %s (at index "
             "%u)",
             record, cds_action_state_to_string(entry.state), cds_action_state_to_string(state),
             static_cast<unsigned>(index));
    entry.record = record;
    entry.state = state;
    entry.changed_ms = getSystemTime();
  }
  if (out) *out = entry.state;
  return rc;
}

int upnp_cds_action_change_state(uint32_t record, cds_action_state from, cds_action_state to,
                                 cds_action_state *out) noexcept {
  if (out) *out = CDS_NO_SESSION;
  if (record == 0) return UPNP_E_BAD_PARAM;
  session_lock guard;
  int index = find_entry(record);
  if (index < 0) return UPNP_E_FAILED;
  cds_action_session &entry = g_sessions[index];
  if (out) *out = entry.state;
  if (entry.state != from) return UPNP_E_FAILED;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
           "LOG_SYSTEM:upnp_cds_action_change_state: changing the action state of record %u from %s to %s (at index "
           "%u)",
           record, cds_action_state_to_string(from), cds_action_state_to_string(to), static_cast<unsigned>(index));
  if (to == CDS_NO_SESSION) {
    entry = cds_action_session{0, CDS_NO_SESSION, 0};
  } else {
    entry.state = to;
    entry.changed_ms = getSystemTime();
  }
  if (out) *out = entry.state;
  return UPNP_OK;
}

int upnp_cds_action_start(uint32_t record, cds_action_state state) noexcept {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_action_start - new session with record number %u",
           record);
  return upnp_cds_action_set_state(record, state);
}

int upnp_cds_action_terminate(uint32_t record) noexcept {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
           "LOG_SYSTEM:upnp_cds_action_terminate - ending session with record number %u", record);
  return upnp_cds_action_set_state(record, CDS_NO_SESSION);
}

cds_action_state upnp_cds_action_get_state(uint32_t record) noexcept {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_action_get_state( %u )", record);
  session_lock guard;
  int index = record ? find_entry(record) : -1;
  if (index < 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
             "LOG_SYSTEM:upnp_cds_action_get_state: record %u not found. no active session with this record number.",
             record);
    return CDS_NO_SESSION;
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_action_get_state: record %u is in state %s (at index %u)",
           record, cds_action_state_to_string(g_sessions[index].state), static_cast<unsigned>(index));
  return g_sessions[index].state;
}

int upnp_cds_can_browse_this_item_now(uint32_t record) noexcept {
  if (record == 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_cds_can_browse_this_item_now - invalid record (0)");
    return 1;
  }
  // The catalogue write of an upload takes a moment; the wait is bounded so
  // that a writer that went away never holds a Browse for ever.
  for (int waits = 0;; ++waits) {
    cds_action_state state;
    int index;
    {
      session_lock guard;
      index = find_entry(record);
      state = index < 0 ? CDS_NO_SESSION : g_sessions[index].state;
    }
    if (state == CDS_DELETING) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
               "LOG_SYSTEM:CDS Actions not allowed for record %u (at index %u) because it is being deleted", record,
               static_cast<unsigned>(index));
      return 0;
    }
    if (state != CDS_UPDATING_DB) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_can_browse_this_item_now: Actions allowed on record %u",
               record);
      return 1;
    }
    if (waits >= CDS_UPDATING_WAIT_LIMIT_S) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
               "LOG_SYSTEM:CDS Actions on record %u still blocked after %d s of database update; giving up", record,
               CDS_UPDATING_WAIT_LIMIT_S);
      return 0;
    }
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM:CDS Actions not allowed right now for record %u (at index %u) because it is being updated to "
             "DB",
             record, static_cast<unsigned>(index));
    Sleep(1000);
  }
}

void upnp_cds_actions_check_sessions() noexcept {
  for (int index = 0; index < CDS_ACTION_SESSION_COUNT; ++index) {
    uint32_t record = 0;
    bool timed_out = false;
    {
      session_lock guard;
      cds_action_session &entry = g_sessions[index];
      uint64_t now = getSystemTime();
      // A clock that went backwards counts as expired.
      uint64_t age = now >= entry.changed_ms ? now - entry.changed_ms : UINT64_MAX;
      if (entry.record && entry.state == CDS_WAITING_FOR_CONTENT_TRANSFER && age > CDS_WAITING_TIMEOUT_MS) {
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
                 "LOG_SYSTEM:upnp_cds_actions_check_sessions: CreateObject operation timed out for object %u (at index "
                 "%u), which is in state %s",
                 entry.record, static_cast<unsigned>(index), cds_action_state_to_string(entry.state));
        entry.state = CDS_DELETING;
        entry.changed_ms = now;
        record = entry.record;
        timed_out = true;
      } else if (entry.record && (entry.state == CDS_CONTENT_TRANSFER || entry.state == CDS_UPDATING_DB) &&
                 age > CDS_STALE_SESSION_MS) {
        // Its connection or worker went away without ending it; the object
        // waits for content again and the next sweeps clean it up.
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
                 "LOG_SYSTEM:upnp_cds_actions_check_sessions: session of object %u (at index %u) left in state %s; "
                 "waiting for content again",
                 entry.record, static_cast<unsigned>(index), cds_action_state_to_string(entry.state));
        entry.state = CDS_WAITING_FOR_CONTENT_TRANSFER;
        entry.changed_ms = now;
      }
    }
    if (!timed_out) continue;
    object_ptr item(upnp_database_item_get_by_record(static_cast<int32_t>(record)));
    if (!item) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
               "LOG_SYSTEM:upnp_cds_actions_check_sessions: object with RecordID=%u no longer found", record);
    } else {
      const char *import_uri = db_object_get_prop(item.get(), DB_PROP_IMPORT_URI);
      const char *res = db_object_get_prop(item.get(), DB_PROP_RES);
      if (import_uri && *import_uri && res) {
        std::string file = res;
        int32_t location = upnp_database_get_upload_location(file.c_str());
        if (location == -1) {
          UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
                   "LOG_SYSTEM:upnp_cds_actions_check_sessions: auto-destroy failed - invalid location");
          return;
        }
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
                 "LOG_SYSTEM:upnp_cds_actions_check_sessions: perform auto-destroy of failed upload: RecordID=%u "
                 "filename=%s location=%d",
                 record, file.c_str(), static_cast<int>(location));
        upnp_database_scanner().action_remove(file.c_str());
        dbx_queue_flush();
        upnp_cds_remove_file_and_ifo(file.c_str());
      }
    }
    session_lock guard;
    g_sessions[index] = cds_action_session{0, CDS_NO_SESSION, 0};
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM:upnp_cds_actions_check_sessions: auto-destroy complete. cleared action at index %u",
             static_cast<unsigned>(index));
  }
}

int upnp_cds_changes_allowed(const HTTP_request *request) noexcept {
  if (!request) return 0;
  if (upnp_ini_file_getInt(UPNP_INI_UPLOADENABLED) == 0) return 0;
  return upnp_client_db_access_allowed(request->peer_IP) ? 1 : 0;
}

// ---- Database-directory imports ----

namespace {

// The background transcoding service is told directly: its commands live
// in the transcoding library below this one.
void notify_varnel(int pausing) { upnp_varnel_notify_db_update(pausing); }
char *no_feed_data(db_object *header, const char *) {
  db_object_release(header);
  return nullptr;
}
void drop_online_object(db_object *item, const char *, const char *) { db_object_release(item); }
void no_stale_removal(const char *, int64_t) {}
void no_feed_cleanup(const char *) {}

constexpr upnp_cds_import_hooks k_import_stand_ins = {notify_varnel, no_feed_data, drop_online_object, no_stale_removal,
                                                      no_feed_cleanup};
upnp_cds_import_hooks g_import_hooks = k_import_stand_ins;

bool still_running(const std::atomic<int> *running) { return !running || running->load() == 1; }

int hex_value(const char *text, int n) {
  int value = 0;
  for (int i = 0; i < n; ++i) {
    int c = static_cast<unsigned char>(text[i]);
    if (!isxdigit(c)) return -1;
    value = value * 16 + (isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
  }
  return value;
}

// Skips n bytes; false on a short read.
bool skip_bytes(FILE *in, size_t n) {
  char buffer[512];
  while (n > 0) {
    size_t step = n < sizeof buffer ? n : sizeof buffer;
    if (fread(buffer, 1, step, in) != step) return false;
    n -= step;
  }
  return true;
}

struct record_sink {
  const char *file;
  int imported;
};

void import_record(void *context, const char *text, size_t length) {
  record_sink *sink = static_cast<record_sink *>(context);
  db_object *object = upnp_database_object_create_from_data(text, length);
  const char *res = db_object_get_prop(object, DB_PROP_RES);
  std::string path = res ? res : "";
  if (!object || path.empty()) {
    db_object_release(object);
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:metadata import failed for file %s", path.c_str());
    return;
  }
  if (db_createobject_add_to_db_persistent(object, path.c_str()) == 0) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:metadata of file %s updated\n%.*s", path.c_str(),
             static_cast<int>(length), text);
    ++sink->imported;
  } else {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:metadata import failed for file %s", path.c_str());
  }
}

// Keeps a malformed import file under a name the pass no longer reads, so
// that nothing it held is lost without a trace.
void keep_aside(const char *path) {
  std::string p = path;
  for (const char *kind : {".import.items", ".import.online"}) {
    size_t at = p.find(kind);
    if (at == std::string::npos) continue;
    std::string base = p.substr(0, at) + ".refused" + std::string(kind).substr(7) + p.substr(at + strlen(kind));
    std::string target = base;
    for (int n = 1; n < 1000 && upnp_file_exists(target.c_str()); ++n) target = base + "." + std::to_string(n);
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:malformed import file %s kept as %s", path, target.c_str());
    upnp_file_rename(path, target.c_str());
    if (upnp_file_exists(path))
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:malformed import file %s could not be renamed; it stays", path);
    return;
  }
}

struct pass_state {
  bool paused = false;
  bool read_any = false;
};

void mark_working(pass_state &pass, const char *path) {
  if (!pass.paused) {
    g_import_hooks.notify_db_update(1);
    pass.paused = true;
  }
  pass.read_any = true;
  upnp_database_scanner().start_updating();
  upnp_database_scanner().set_location_update(-1, '+');
  UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG, "LOG_DB:working on %s", path);
}

// Calls work(path) for every entry of dir whose name contains pattern.
template <typename Work>
void for_each_file(const char *dir, const char *pattern, const std::atomic<int> *running, Work work) {
  upnp_find_handle *handle = upnp_file_find_first_file(dir);
  while (handle) {
    sched_yield();
    if (!still_running(running)) {
      upnp_file_find_close(handle);
      return;
    }
    if (!handle->is_dir && strstr(handle->name, pattern)) {
      std::string path = handle->full_path;
      work(path.c_str());
    }
    handle = upnp_file_find_next_file(handle);
  }
}

int read_online_files(const char *dir, const std::atomic<int> *running, pass_state &pass) {
  int read = 0;
  for_each_file(dir, ".import.online", running, [&](const char *path) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:adding file %s!", path);
    mark_working(pass, path);
    if (upnp_cds_db_read_this_online_file(running, path) == 1)
      keep_aside(path);
    else
      upnp_file_unlink(path);
    read = 1;
  });
  return read;
}

}  // namespace

void upnp_cds_set_import_hooks(const upnp_cds_import_hooks *hooks) noexcept {
  upnp_cds_import_hooks given = hooks ? *hooks : upnp_cds_import_hooks{};
  g_import_hooks.notify_db_update = given.notify_db_update ? given.notify_db_update : notify_varnel;
  g_import_hooks.create_or_update_feed_data =
      given.create_or_update_feed_data ? given.create_or_update_feed_data : no_feed_data;
  g_import_hooks.add_or_update_online_object =
      given.add_or_update_online_object ? given.add_or_update_online_object : drop_online_object;
  g_import_hooks.remove_not_updated_online_objects =
      given.remove_not_updated_online_objects ? given.remove_not_updated_online_objects : no_stale_removal;
  g_import_hooks.clean_online_feeds = given.clean_online_feeds ? given.clean_online_feeds : no_feed_cleanup;
}

int upnp_cds_db_read_records(FILE *in, const std::atomic<int> *running, bool comments, bool header_only,
                             upnp_cds_import_record_fn on_record, void *context) noexcept {
  std::string record;
  std::string value;
  int rc = 0;
  auto hand_on = [&]() {
    if (!record.empty()) on_record(context, record.data(), record.size());
    record.clear();
  };
  bool header_done = false;
  while (still_running(running)) {
    sched_yield();
    char head[5];
    size_t got = fread(head, 1, sizeof head, in);
    if (got == 0) break;  // the end of the file at a line start
    if (got != sizeof head) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:import file ends within a line head");
      rc = 1;
      break;
    }
    if (comments && head[0] == '#') {
      char digits[4] = {head[2], head[3], head[4], 0};
      long n = strtol(digits, nullptr, 10);
      if (n < 0 || n > static_cast<long>(UPNP_CDS_IMPORT_MAX_COMMENT) || !skip_bytes(in, static_cast<size_t>(n) + 1)) {
        UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:import file has a malformed comment line");
        rc = 1;
        break;
      }
      continue;
    }
    if (memcmp(head, ">>>>", 4) == 0) {
      if (!record.empty() && header_only) {
        header_done = true;
        break;
      }
      hand_on();
      continue;
    }
    int id = hex_value(head, 2);
    int length = hex_value(head + 2, 3);
    if (id < 0 || length < 0) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:import file has a malformed line head \"%.5s\"", head);
      rc = 1;
      break;
    }
    if (static_cast<uint32_t>(length) > UPNP_CDS_IMPORT_MAX_VALUE) {
      // Reading on would cut the value into pieces that look like records.
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR,
               "LOG_DB:import file has a line of %d bytes, more than %u; the rest of the file is refused", length,
               UPNP_CDS_IMPORT_MAX_VALUE);
      rc = 1;
      break;
    }
    value.resize(static_cast<size_t>(length) + 1);
    if (fread(&value[0], 1, value.size(), in) != value.size()) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:import file ends within a line");
      rc = 1;
      break;
    }
    if (id == DB_PROP_ID) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG,
               "LOG_DB:data set contains an id string. This is handled by the db, use the file name as identifyer. "
               "skipping line: %.5s%.*s",
               head, length, value.data());
      continue;
    }
    record.append(head, sizeof head);
    record.append(value);
  }
  if (!header_done || header_only) hand_on();
  return rc;
}

int upnp_cds_db_read_this_file(const std::atomic<int> *running, const char *path) noexcept {
  FILE *in = path ? fopen(path, "rb") : nullptr;
  if (!in) return -1;
  record_sink sink{path, 0};
  int rc = upnp_cds_db_read_records(in, running, true, false, import_record, &sink);
  fclose(in);
  return rc;
}

namespace {

struct online_header {
  db_object *object = nullptr;
  std::string feed_id;
};

void take_header(void *context, const char *text, size_t length) {
  online_header *header = static_cast<online_header *>(context);
  db_object_release(header->object);
  header->object = upnp_database_object_create_from_data(text, length);
  const char *id = db_object_get_prop(header->object, DB_PROP_QH_ONLINE_SERVICE_ID);
  header->feed_id = id ? std::string(id).substr(0, std::string(id).find_first_of("\r\n")) : "";
}

struct online_items {
  const char *feed_id;
  const char *feed_data_id;
};

void take_online_item(void *context, const char *text, size_t length) {
  online_items *items = static_cast<online_items *>(context);
  db_object *object = upnp_database_object_create_from_data(text, length);
  if (object) g_import_hooks.add_or_update_online_object(object, items->feed_id, items->feed_data_id);
}

}  // namespace

int upnp_cds_db_read_this_online_file(const std::atomic<int> *running, const char *path) noexcept {
  int64_t started = static_cast<int64_t>(time(nullptr));
  FILE *in = path ? fopen(path, "rb") : nullptr;
  if (!in) return -1;
  online_header header;
  int rc = upnp_cds_db_read_records(in, running, false, true, take_header, &header);
  if (rc != 0 || !header.object || header.feed_id.empty()) {
    db_object_release(header.object);
    fclose(in);
    if (rc != 0) return rc;
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: no service id in header, ignoring import file");
    return 0;
  }
  text_ptr feed_data(g_import_hooks.create_or_update_feed_data(header.object, header.feed_id.c_str()));
  if (!feed_data) {
    fclose(in);
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: error creating feed data file, ignoring import file");
    return 0;
  }
  online_items items{header.feed_id.c_str(), feed_data.get()};
  rc = upnp_cds_db_read_records(in, running, false, false, take_online_item, &items);
  fclose(in);
  dbx_queue_flush();
  g_import_hooks.remove_not_updated_online_objects(header.feed_id.c_str(), started);
  return rc;
}

int read_import_online_files(const char *directory, const std::atomic<int> *running) noexcept {
  pass_state pass;
  int read = read_online_files(directory, running, pass);
  if (pass.paused) g_import_hooks.notify_db_update(0);
  return read;
}

void upnp_cds_db_read_files(const std::atomic<int> *running) noexcept {
  const char *configured = upnp_ini_file_getString(UPNP_INI_DBDIR);
  if (!configured || !*configured) return;
  std::string dbdir = configured;
  pass_state pass;

  for_each_file(dbdir.c_str(), ".import.items", running, [&](const char *path) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:adding file %s!", path);
    mark_working(pass, path);
    if (upnp_cds_db_read_this_file(running, path) == 1)
      keep_aside(path);
    else
      upnp_file_unlink(path);
  });
  read_online_files(dbdir.c_str(), running, pass);
  for_each_file(dbdir.c_str(), ".import.log", running, [&](const char *path) {
    read_online_files(dbdir.c_str(), running, pass);
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:online item import finished cleaning database");
    mark_working(pass, path);
    g_import_hooks.clean_online_feeds(path);
    upnp_file_unlink(path);
  });
  upnp_find_handle *any = still_running(running) ? upnp_file_find_first_file(dbdir.c_str()) : nullptr;
  if (any) {
    upnp_file_find_close(any);
    for (const char *name : {"music/playlists", "picture/playlists", "video/playlists"})
      upnp_database_get_location_for_user_generated_playlists(name);
    for_each_file(dbdir.c_str(), ".wpl", running, [&](const char *path) {
      mark_working(pass, path);
      upnp_database_add_or_update_playlist(path);
      upnp_file_unlink(path);
    });
  }
  if (pass.paused) g_import_hooks.notify_db_update(0);
}

// ---- Database files ----

namespace {

bool g_rebuild_requested = false;
std::atomic<int> g_legacy_counter{0};

std::string dbdir_setting() {
  const char *dbdir = upnp_ini_file_getString(UPNP_INI_DBDIR);
  return dbdir ? dbdir : "";
}

// Reads a whole file as one object; null when it cannot be read.
db_object *read_object_file(const std::string &path) {
  FILE *in = fopen(path.c_str(), "rb");
  if (!in) return nullptr;
  std::string data;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;) data.append(buffer, n);
  bool failed = ferror(in) != 0;
  fclose(in);
  if (failed || data.empty()) return nullptr;
  return upnp_database_object_create_from_data(data.data(), data.size());
}

// The folder a legacy playlist moves to: the music upload folder, else the
// first shared folder.
std::string legacy_playlist_folder() {
  const char *upload = upnp_ini_file_getString(UPNP_INI_UPLOADMUSICDIR);
  if (upload && *upload) return upload;
  const char *content = upnp_ini_file_getString(UPNP_INI_CONTENTDIR);
  if (!content) return "";
  std::string first = content;
  first = first.substr(0, first.find(','));
  size_t bar = first.find('|');
  return bar == std::string::npos ? first : first.substr(bar + 1);
}

}  // namespace

void upnp_cds_db_convert_legacy_metadata(const char *folder, const char *target) noexcept {
  if (!folder || !target) return;
  upnp_find_handle *handle = upnp_file_find_first_file(folder);
  while (handle) {
    std::string path = handle->full_path;
    std::string name = handle->name;
    if (handle->is_dir && !handle->is_link) {
      upnp_cds_db_convert_legacy_metadata(path.c_str(), target);
    } else if (name.find(".dat.qh") != std::string::npos) {
      object_ptr user(read_object_file(path));
      upnp_file_unlink(path.c_str());
      std::string dat = path.substr(0, path.size() - 3);
      object_ptr scanned(read_object_file(dat));
      upnp_file_unlink(dat.c_str());
      if (user && scanned) {
        db_object *merged = user.release();
        const char *res = db_object_get_prop(scanned.get(), DB_PROP_RES);
        const char *cls = db_object_get_prop(scanned.get(), DB_PROP_UPNP_CLASS);
        if (res) merged = db_object_set_prop(merged, DB_PROP_RES, upnp_strdup_impl(res), 0);
        if (cls) merged = db_object_set_prop(merged, DB_PROP_UPNP_CLASS, upnp_strdup_impl(cls), 0);
        user.reset(merged);
        char out[4096];
        int n = snprintf(out, sizeof out, "%s%c%s%d%ld.import.items", target, '/', name.c_str(),
                         g_legacy_counter.fetch_add(1), static_cast<long>(time(nullptr)));
        if (n > 0 && static_cast<size_t>(n) < sizeof out) {
          upnp_file *file = upnp_file_open_write(out);
          if (file) {
            db_object_save(user.get(), file);
            upnp_file_close(file);
            UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:dpdb-import: created importfile (%s)", out);
          }
        }
      }
    } else if (name.find(".wpl") != std::string::npos) {
      std::string destination = legacy_playlist_folder();
      if (!destination.empty()) {
        upnp_file_create_path(destination.c_str());
        char out[4096];
        int n = snprintf(out, sizeof out, "%s%c%d%s", destination.c_str(), '/', g_legacy_counter.fetch_add(1),
                         name.c_str());
        if (n > 0 && static_cast<size_t>(n) < sizeof out) upnp_file_rename(path.c_str(), out);
      }
    }
    handle = upnp_file_find_next_file(handle);
  }
}

void upnp_cds_db_delete() noexcept {
  upnp_database_reset_locations();
  dump_db_info();
  std::string dbdir = dbdir_setting();
  std::string marker = dbdir + "/" + g_strCdsDbVersionMarker;
  if (!dbdir.empty()) upnp_file_unlink(marker.c_str());
  if (!dbdir.empty() && dbdir.find("db") != std::string::npos) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:removing directory tree: %s", dbdir.c_str());
    upnp_file_remove_dir_sub_tree(dbdir.c_str(), ".import.items");
  }
  if (!dbdir.empty()) {
    for (const char *sub : {"watch", "cache", "temp"}) {
      std::string folder = dbdir + "/" + sub;
      upnp_file_empty_dir(folder.c_str());
    }
  }
  dbx_delete_db();
}

int upnp_cds_db_initial_check() noexcept {
  std::string dbdir = dbdir_setting();
  std::string marker = dbdir + "/" + g_strCdsDbVersionMarker;
  if (!dbdir.empty() && upnp_file_exists(marker.c_str())) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:database check ok");
    return 1;
  }
  upnp_cds_db_convert_legacy_metadata(dbdir.c_str(), dbdir.c_str());
  upnp_cds_db_delete();
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:invoking initial database build");
  if (upnp_ini_file_create_db_dir() != 0) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:initial database build failed");
    return 0;
  }
  dbdir = dbdir_setting();
  marker = dbdir + "/" + g_strCdsDbVersionMarker;
  upnp_database_reset_locations();
  upnp_cds_db_trigger_rescan();
  upnp_file *file = upnp_file_open_write(marker.c_str());
  if (!file) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:initial database build failed");
    return 0;
  }
  upnp_file_close(file);
  return 1;
}

void upnp_cds_db_file_init() noexcept {
  if (!upnp_cds_db_initial_check()) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:(upnp_cds_db_file_init) failed");
    upnp_exit(-1);
    return;
  }
  std::string dbdir = dbdir_setting();
  if (dbdir.empty()) return;
  std::string temp = dbdir + "/temp";
  upnp_file_create_path(dbdir.c_str());
  upnp_file_create_path(temp.c_str());
  upnp_file_empty_dir(temp.c_str());
}

int upnp_cds_db_rebuild() noexcept {
  g_rebuild_requested = true;
  return 0;
}

void upnp_cds_db_file_exit() noexcept {
  if (!g_rebuild_requested) return;
  // The user's own metadata (ratings, titles they changed, play counts)
  // lives only in the catalogue; it is saved as an object file, which the
  // wipe keeps and the first pass after the rebuild reads back.
  std::string dbdir = dbdir_setting();
  if (!dbdir.empty()) {
    std::string backup = dbdir + "/" + g_strCdsRebuildBackupName;
    if (dbx_create_user_metadata_backup(backup.c_str()) != 0)
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:user metadata backup before the rebuild failed");
  }
  upnp_cds_db_delete();
  g_rebuild_requested = false;
}

void upnp_cds_db_trigger_rescan() noexcept { upnp_database_scanner().trigger_rescan(); }

// ---- Answers and the small actions ----

#define CDS_SOAP_HEAD                                                                    \
  "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" UPNP_SOAP_ENVELOPE_NS \
  "\" s:encodingStyle=\"" UPNP_SOAP_ENCODING_NS "\">"
#define CDS_SERVICE_TYPE "urn:schemas-upnp-org:service:ContentDirectory:1"

int upnp_cds_send_answer(HTTP_request *request, const char *text, size_t length) noexcept {
  if (!request) return 1;
  UPNP_ASSERT(text != nullptr);
  request->length = text ? static_cast<int64_t>(length) : 0;
  request->content_type = HTTP_CONTENT_TYPE_XML;
  return HTTP_send(request, text ? text : "");
}

int upnp_cds_send_response(HTTP_request *request, const char *action, const char *inner) noexcept {
  std::string answer = CDS_SOAP_HEAD "<s:Body><u:";
  answer += action;
  answer += "Response xmlns:u=\"" CDS_SERVICE_TYPE "\">";
  answer += inner ? inner : "";
  answer += "</u:";
  answer += action;
  answer += "Response></s:Body></s:Envelope>\r\n";
  return upnp_cds_send_answer(request, answer.data(), answer.size());
}

int upnp_cds_get_system_update_id(HTTP_request *request) noexcept {
  if (!request) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  std::string inner = "<Id>" + std::to_string(upnp_eventing_get_system_update_id()) + "</Id>";
  return upnp_cds_send_response(request, "GetSystemUpdateID", inner.c_str());
}

namespace {

// The element name and text of a tag value: the value is decoded once and
// parsed as an XML fragment.
struct tag_fragment {
  xml_ptr tree;
  std::string decoded;
};

void parse_fragment(const char *value, tag_fragment &out) {
  if (!value) return;
  out.decoded = value;
  upnp_xml_unescape(&out.decoded[0]);
  out.decoded.resize(strlen(out.decoded.c_str()));
  if (!out.decoded.empty()) out.tree.reset(upnp_xml_parse(out.decoded.c_str()));
}

const char *fragment_name(const tag_fragment &f) {
  return f.tree && f.tree->name && *f.tree->name ? f.tree->name : nullptr;
}

}  // namespace

int upnp_cds_update_object(HTTP_request *request, upnp_xml_node *body) noexcept {
  if (!request) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  if (!upnp_cds_changes_allowed(request)) return upnp_send_error(request, UPNP_ERROR_ACTION_NOT_AUTHORIZED);
  const char *object_id = upnp_xml_find_tag_value(body, "ObjectID");
  tag_fragment current, next;
  parse_fragment(upnp_xml_find_tag_value(body, "CurrentTagValue"), current);
  parse_fragment(upnp_xml_find_tag_value(body, "NewTagValue"), next);
  const char *name = fragment_name(current);
  if (!name) name = fragment_name(next);
  if (!name) return upnp_send_error(request, UPNP_ERROR_BAD_METADATA);
  // A value that is not well-formed UTF-8, or holds characters XML cannot
  // carry, would make every later Browse of the object and its containers
  // unreadable.
  if (!upnp_utf8_is_xml_text(next.decoded.c_str())) return upnp_send_error(request, UPNP_ERROR_BAD_METADATA);
  std::string property = name;
  const upnp_xml_node *old_node = current.tree ? upnp_xml_find_tag(current.tree.get(), property.c_str()) : nullptr;
  const upnp_xml_node *new_node = next.tree ? upnp_xml_find_tag(next.tree.get(), property.c_str()) : nullptr;
  // An element without text (<dc:title/>) names an empty value: the
  // property is to be deleted.
  const char *old_value = old_node ? (old_node->value ? old_node->value : "") : nullptr;
  const char *new_value = new_node ? (new_node->value ? new_node->value : "") : nullptr;
  int rc = db_update_object(object_id, property.c_str(), old_value, new_value, request->client_id);
  if (rc != 0) return upnp_send_error(request, rc);
  static const char k_answer[] =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope xmlns:s=\"" UPNP_SOAP_ENVELOPE_NS
      "\" s:encodingStyle=\"" UPNP_SOAP_ENCODING_NS "\">\r\n<s:Body>\r\n<u:UpdateObjectResponse xmlns:u=\"" CDS_SERVICE_TYPE
      "\" />\r\n</s:Body>\r\n</s:Envelope>";
  return upnp_cds_send_answer(request, k_answer, sizeof k_answer - 1);
}

int upnp_cds_createreference(HTTP_request *request, const char *container_id, const char *object_id) noexcept {
  if (!request) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  if (!upnp_cds_changes_allowed(request)) return upnp_send_error(request, UPNP_ERROR_ACTION_NOT_AUTHORIZED);
  if (!container_id || !*container_id) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:createreference: no container id specified");
    return upnp_send_error(request, container_id ? UPNP_ERROR_BAD_METADATA : UPNP_ERROR_INVALID_ACTION);
  }
  if (!object_id || !*object_id) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:createreference: no object id specified");
    return upnp_send_error(request, UPNP_ERROR_INVALID_ACTION);
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
           "LOG_SYSTEM:createreference: creating new reference for object \"%s\" below container \"%s\"", object_id,
           container_id);
  text_ptr view(upnp_client_db_default_view(static_cast<unsigned>(request->client_id)));
  const char *mapped = upnp_database_map_object_id(container_id, 0);
  std::string container_key = mapped ? mapped : "";
  object_ptr container(mapped ? views_read_object(view.get(), container_key.c_str()) : nullptr);
  if (!container) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:createreference: container with id=%s not found", container_id);
    return upnp_send_error(request, UPNP_ERROR_INVALID_ACTION);
  }
  const char *cls = db_object_get_prop(container.get(), DB_PROP_UPNP_CLASS);
  if (!cls) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:createreference: error reading upnp class of container with id=%s",
             container_id);
    return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  }
  if (strcmp(cls, "object.container.playlistContainer") != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
             "LOG_SYSTEM:createreference: creating references is only allowed in playlist containers, the class of "
             "container \"%s\" is \"%s\"",
             container_id, cls);
    return upnp_send_error(request, UPNP_ERROR_RESTRICTED_PARENT);
  }
  if (db_object_get_numprop(container.get(), DB_PROP_QH_USER_GENERATED_PLAYLIST, 0) != 1) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
             "LOG_SYSTEM:createreference: creating references is only allowed in user generated playlist containers, "
             "container %s is not user generated",
             container_id);
    return upnp_send_error(request, UPNP_ERROR_RESTRICTED_PARENT);
  }
  mapped = upnp_database_map_object_id(object_id, 0);
  std::string item_key = mapped ? mapped : "";
  object_ptr item(mapped ? views_read_object(view.get(), item_key.c_str()) : nullptr);
  if (!item) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:createreference: referenced object with id=%s not found", object_id);
    return upnp_send_error(request, UPNP_ERROR_NO_SUCH_OBJECT);
  }
  uint32_t record = 0;
  size_t mark = item_key.find('I');
  if (mark == std::string::npos) mark = item_key.find('R');
  int32_t count = db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0);
  if (mark != std::string::npos) {
    record = static_cast<uint32_t>(strtoul(item_key.c_str() + mark + 1, nullptr, 10));
    int32_t playlist = db_object_get_numprop(container.get(), DB_PROP_QH_PLAYLIST_CONTAINER_ID, 0);
    upnp_database_playlist_add_file(playlist, static_cast<int32_t>(record), nullptr);
    upnp_playlist_save_user_generated(playlist);
  }
  const char *own_id = db_object_get_prop(container.get(), DB_PROP_ID);
  char new_id[256];
  snprintf(new_id, sizeof new_id, "%sP%uR%u", own_id ? own_id : container_key.c_str(), static_cast<unsigned>(count),
           record);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:CreateReference: created reference id for object %s below container %s is %s",
           object_id, container_id, new_id);
  std::string inner = std::string("<NewID>") + new_id + "</NewID>";
  return upnp_cds_send_response(request, "CreateReference", inner.c_str());
}
