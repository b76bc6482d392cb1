/*
 * Walks the database directory for import files, cuts them into records and passes the records on
 * to the catalogue or the online service. upnp_cds_db_read_files runs the steps in a fixed order:
 * object files, online files, import logs, playlists. Object and online files share
 * upnp_cds_db_read_records, which hands each record to a callback: import_record sends it through
 * the create-object gate, while take_header and take_online_item feed the installed hooks. A
 * pass_state travels through the steps so that background transcoding is paused once and resumed
 * once. A result of 1 from a reader moves the file aside; otherwise it is deleted.
 */
#include "upnp_cds_db_import.h"

#include <sched.h>
#include <stdio.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "db_object.h"
#include "db_owned.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "dbx_playlist.h"
#include "dbx_queue.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_db_files.h"
#include "upnp_cds_db_import.h"
#include "upnp_cds_destroyobject.h"
#include "upnp_cds_sessions.h"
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
#include "upnp_thread.h"
#include "upnp_varnel_common.h"
#include "upnp_xml.h"

// ---- Database-directory imports ----

namespace {

// The background transcoding service is told directly: its commands live
// in the transcoding library below this one.
void notify_varnel(int pausing) { upnp_varnel_notify_db_update(pausing); }
// Releases the header because the hook owns what it is given. The null result makes
// upnp_cds_db_read_this_online_file stop before it reads an item.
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

// A null flag means that nobody can stop the work; with a flag, a value other than 1 stops it.
bool still_running(const std::atomic<int> *running) { return !running || running->load() == 1; }

// Reads exactly n digits of either case and returns -1 when one of them is not hexadecimal, which
// callers take as a malformed head. "1aF" gives 1, then 26, then 431. Callers pass 2 or 3 digits,
// so the value stays far below the int limit.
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
  // Reads instead of seeking, because a seek beyond the end of the file would succeed and hide
  // that the file was cut off.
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
  // Copied before the object is handed on: db_createobject_add_to_db_persistent consumes the
  // object, and the path is still needed for the log lines after it.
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
    // The substr(7) drops ".import" from the kind, so "a.import.items" becomes "a.refused.items",
    // and text after the kind is kept. The new name no longer contains the pattern that
    // for_each_file looks for.
    std::string base = p.substr(0, at) + ".refused" + std::string(kind).substr(7) + p.substr(at + strlen(kind));
    std::string target = base;
    // If "a.refused.items" is taken, "a.refused.items.1" is tried, then ".2" and so on up to
    // ".999", to keep files refused earlier.
    for (int n = 1; n < 1000 && upnp_file_exists(target.c_str()); ++n) target = base + "." + std::to_string(n);
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:malformed import file %s kept as %s", path, target.c_str());
    upnp_file_rename(path, target.c_str());
    // Success is judged by whether the old name is gone. A file that stays is found again by the
    // next pass.
    if (upnp_file_exists(path))
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:malformed import file %s could not be renamed; it stays", path);
    return;
  }
}

// Lives as long as one pass. paused records that the pause was sent, so the end of the pass knows
// whether a resume is owed.
struct pass_state {
  bool paused = false;
  bool read_any = false;
};

void mark_working(pass_state &pass, const char *path) {
  // The pause goes out with the first file found, so a pass over a directory without imports does
  // not disturb the transcoding service.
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
      // Leaving early has to close the handle here, because the walk has not reached its end.
      upnp_file_find_close(handle);
      return;
    }
    // The pattern may stand anywhere in the name, so "feed.import.online.3" matches
    // ".import.online" too.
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
    // Set for a file that was malformed as well: the result says that a file was found, not that
    // its import succeeded.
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

// Reads from the current position of the stream, one line at a time. A property line is a
// five-byte head, two hex digits of id and three of length, followed by the value and one line-end
// byte: "0a005Hello" has id 10 and length 5, so six bytes follow the head. Lines gather in record
// until a ">>>>" separator hands them on. The callback gets a pointer into that buffer, which is
// cleared right after the call, so it must copy what it keeps.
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
    // Comment, separator and property lines all begin with five bytes, so one read fits the three
    // kinds. A remainder of one to four bytes means the file was cut off.
    char head[5];
    size_t got = fread(head, 1, sizeof head, in);
    if (got == 0) break;  // the end of the file at a line start
    if (got != sizeof head) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:import file ends within a line head");
      rc = 1;
      break;
    }
    // Where comments are not allowed, a '#' falls through to hex_value, fails there and ends the
    // reading as malformed.
    if (comments && head[0] == '#') {
      // The length of a comment is decimal, unlike that of a property: "# 012" gives 12, and 13
      // bytes are skipped with the line end. The added zero ends the text for strtol, and the
      // range check catches a minus sign.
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
      // The separator is already consumed at this point, so the next call on the same stream
      // starts at the first line after the header. A separator before the first record does not
      // count, since record is still empty.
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
    // The extra byte is the line end. It stays in the value, so that the record keeps the exact
    // text form that upnp_database_object_create_from_data is given.
    value.resize(static_cast<size_t>(length) + 1);
    if (fread(&value[0], 1, value.size(), in) != value.size()) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "LOG_DB:import file ends within a line");
      rc = 1;
      break;
    }
    // Tested after the value has been read, because skipping the line earlier would leave the
    // stream in the middle of it.
    if (id == DB_PROP_ID) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_DEBUG,
               "LOG_DB:data set contains an id string. This is handled by the db, use the file name as identifyer. "
               "skipping line: %.5s%.*s",
               head, length, value.data());
      continue;
    }
    // Appended once the whole line is in, so a line that was cut off does not reach the record.
    record.append(head, sizeof head);
    record.append(value);
  }
  // The last record of a file need not have a separator after it, so it is handed on here. This
  // also delivers the header of a header_only call and the complete lines gathered before a
  // malformed one; an empty record is skipped by hand_on.
  if (!header_done || header_only) hand_on();
  return rc;
}

int upnp_cds_db_read_this_file(const std::atomic<int> *running, const char *path) noexcept {
  // Opened in binary mode, since the lengths in the file count bytes and a translation of line
  // ends would shift them.
  FILE *in = path ? fopen(path, "rb") : nullptr;
  if (!in) return -1;
  record_sink sink{path, 0};
  int rc = upnp_cds_db_read_records(in, running, true, false, import_record, &sink);
  fclose(in);
  return rc;
}

namespace {

// Owns object until create_or_update_feed_data takes it. feed_id is a copy of its own, because it
// is needed after the object has been consumed.
struct online_header {
  db_object *object = nullptr;
  std::string feed_id;
};

void take_header(void *context, const char *text, size_t length) {
  online_header *header = static_cast<online_header *>(context);
  // Releases an object from an earlier call, so that a repeated callback would not leak it.
  db_object_release(header->object);
  header->object = upnp_database_object_create_from_data(text, length);
  const char *id = db_object_get_prop(header->object, DB_PROP_QH_ONLINE_SERVICE_ID);
  // Property values may carry their line end, which must not become part of the feed id: "abc"
  // followed by CR and LF gives "abc". Without a line break, find_first_of returns npos and the
  // whole value is kept.
  header->feed_id = id ? std::string(id).substr(0, std::string(id).find_first_of("\r\n")) : "";
}

struct online_items {
  const char *feed_id;
  const char *feed_data_id;
};

void take_online_item(void *context, const char *text, size_t length) {
  online_items *items = static_cast<online_items *>(context);
  db_object *object = upnp_database_object_create_from_data(text, length);
  // The hook consumes the object, so it is not released here. A record that gives no object is
  // passed over and the reading goes on.
  if (object) g_import_hooks.add_or_update_online_object(object, items->feed_id, items->feed_data_id);
}

}  // namespace

int upnp_cds_db_read_this_online_file(const std::atomic<int> *running, const char *path) noexcept {
  // Taken before the first item is stored, so that items updated by this import count as newer and
  // the removal below hits those the file no longer lists.
  int64_t started = static_cast<int64_t>(time(nullptr));
  FILE *in = path ? fopen(path, "rb") : nullptr;
  if (!in) return -1;
  online_header header;
  int rc = upnp_cds_db_read_records(in, running, false, true, take_header, &header);
  // A malformed header returns 1, which keeps the file aside; a readable one without a service id
  // returns 0, which lets the caller delete it.
  if (rc != 0 || !header.object || header.feed_id.empty()) {
    db_object_release(header.object);
    fclose(in);
    if (rc != 0) return rc;
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: no service id in header, ignoring import file");
    return 0;
  }
  // The hook takes over header.object, so the paths below must not release it. The returned text
  // is owned here and lent to the items while they are read.
  upnp_text_ptr feed_data(g_import_hooks.create_or_update_feed_data(header.object, header.feed_id.c_str()));
  if (!feed_data) {
    fclose(in);
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:IMPORT: error creating feed data file, ignoring import file");
    return 0;
  }
  online_items items{header.feed_id.c_str(), feed_data.get()};
  // Continues on the same stream behind the header's separator, so the header is not read again as
  // an item.
  rc = upnp_cds_db_read_records(in, running, false, false, take_online_item, &items);
  fclose(in);
  // Item updates may still be waiting in the write queue; without the flush, the removal could
  // take items just imported for outdated ones.
  dbx_queue_flush();
  g_import_hooks.remove_not_updated_online_objects(header.feed_id.c_str(), started);
  return rc;
}

int read_import_online_files(const char *directory, const std::atomic<int> *running) noexcept {
  pass_state pass;
  int read = read_online_files(directory, running, pass);
  // This entry point has a pass of its own, so it sends its own resume, and none when no file was
  // found.
  if (pass.paused) g_import_hooks.notify_db_update(0);
  return read;
}

void upnp_cds_db_read_files(const std::atomic<int> *running) noexcept {
  const char *configured = upnp_ini_file_getString(UPNP_INI_DBDIR);
  if (!configured || !*configured) return;
  // Copied, so the paths of this long pass do not depend on the setting's own buffer.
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
    // Reads online files that arrived since the step above, so that their items are in place
    // before the feeds named by the log are cleaned.
    read_online_files(dbdir.c_str(), running, pass);
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:online item import finished cleaning database");
    mark_working(pass, path);
    // The hook gets the path of the log and needs the file itself, so the unlink has to come after
    // it.
    g_import_hooks.clean_online_feeds(path);
    upnp_file_unlink(path);
  });
  // A probe: a handle means that the directory has an entry and the pass is still wanted. It is
  // closed at once, as for_each_file opens its own.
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
  // Also reached after a stop request, so a paused transcoding service is not left paused.
  if (pass.paused) g_import_hooks.notify_db_update(0);
}
