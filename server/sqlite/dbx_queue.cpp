#include "dbx_queue.h"

#include <sched.h>

#include <atomic>
#include <mutex>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_int.h"
#include "dbx_item.h"
#include "dbx_reselem.h"
#include "dbx_timeseek.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_run_state.h"

namespace {

constexpr char k_source[] = "server/sqlite/queue";

// The ring: empty when head equals tail, full when advancing the head
// would reach the tail. Guarded by g_dbx_section.
struct dbx_queue {
  int32_t head;  // next slot to fill
  int32_t tail;  // next slot to take
  dbx_queue_item **slots;
  int32_t capacity;
  int32_t count;  // writes added since the last flush
} q = {0, 0, nullptr, DBX_QUEUE_CAPACITY, 0};

// One flush at a time. Recursive, so that a writer that queues from inside
// a flush finds its own thread's flush instead of waiting for it.
std::recursive_mutex g_flush_mutex;
std::atomic<dbx_item_writer> g_item_writer{nullptr};
std::atomic<dbx_flush_bracket> g_flush_bracket{nullptr};
// A long flush closes the bracket and opens it again after this long, so
// that what the layer above holds inside it (the views, for the write
// path) is let go of between writes.
constexpr uint64_t k_bracket_ms = 100;

int32_t next_index(int32_t index) { return index + 1 == q.capacity ? 0 : index + 1; }
bool empty() { return q.head == q.tail; }
bool full() { return next_index(q.head) == q.tail; }

// Until the write path installs its own, an item is written by its row
// alone: the object's columns and metadata, the user's own properties kept.
int default_item_writer(const char *path, db_object **object) {
  if (!path || !object || !*object) return UPNP_E_BAD_PARAM;
  // The read of the row and its write belong together.
  upnp_lock_guard lock(&g_dbx_section);
  db_object *stored = nullptr;
  db_object *own = nullptr;
  int rc = upnp_database_item_get_by_path2(path, &stored, &own);
  int32_t record = 0;
  if (rc == UPNP_OK) {
    if (stored)
      record = db_object_get_numprop(stored, DB_PROP_ID, 0);
    else
      rc = upnp_database_item_add_empty(path, &record);
  }
  if (rc == UPNP_OK) rc = upnp_database_item_update_by_record2(record, *object, own);
  db_object_release(stored);
  db_object_release(own);
  return rc;
}

void free_entry(dbx_queue_item *entry) {
  if (!entry) return;
  if (entry->filename) upnp_free_impl(entry->filename);
  db_object_release(entry->object);
  upnp_timeseek_free(entry->seek_info);
  upnp_free_impl(entry);
}

int apply(dbx_queue_item *entry) {
  if (entry->object) {
    dbx_item_writer writer = g_item_writer.load();
    return (writer ? writer : default_item_writer)(entry->filename, &entry->object);
  }
  if (entry->seek_info) return upnp_timeseek_write_info(entry->filename, entry->seek_info);
  if (entry->record != 0) return upnp_database_item_res_delete_all(entry->record);
  return upnp_database_item_delete_by_path(entry->filename);
}

// Applies one entry outside the ring and frees it; its result.
int apply_and_free(dbx_queue_item *entry) {
  int rc = apply(entry);
  if (rc != UPNP_OK)
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_flush failed for item %s",
             entry->filename ? entry->filename : "null");
  free_entry(entry);
  return rc;
}

dbx_queue_item *make_entry(const char *path, const db_object *object, upnp_timeseek_info *info, int32_t record) {
  auto *entry = static_cast<dbx_queue_item *>(upnp_calloc_impl(1, sizeof(dbx_queue_item)));
  if (!entry) return nullptr;
  entry->seek_info = info;
  entry->record = record;
  entry->filename = path ? upnp_strdup_impl(path) : nullptr;
  entry->object = object ? db_object_copy(object) : nullptr;
  if ((path && !entry->filename) || (object && !entry->object)) {
    entry->seek_info = nullptr;  // the caller frees it
    free_entry(entry);
    return nullptr;
  }
  return entry;
}

// Takes the entry at the tail; false when the ring is empty or gone.
bool take(dbx_queue_item **entry) {
  upnp_lock_guard lock(&g_dbx_section);
  if (!q.slots || empty()) return false;
  *entry = q.slots[q.tail];
  q.slots[q.tail] = nullptr;
  q.tail = next_index(q.tail);
  return true;
}

int end_transaction() {
  int rc = dbx_query("END TRANSACTION;", nullptr);
  if (rc == UPNP_OK) return rc;
  UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_flush end transaction failed\n");
  // An open transaction would make every later BEGIN fail: try the commit
  // once more, then give the connection back to the other threads.
  rc = dbx_query("END TRANSACTION;", nullptr);
  if (rc != UPNP_OK) dbx_query("ROLLBACK;", nullptr);
  return rc;
}

// The flush; at the stop (final) it does not look at the run flag.
int flush(bool final) {
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "dbx_queue_flush flushing cache");
  std::lock_guard<std::recursive_mutex> one_at_a_time(g_flush_mutex);
  {
    upnp_lock_guard lock(&g_dbx_section);
    if (!q.slots || empty()) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "dbx_queue_flush cache empty");
      return UPNP_OK;
    }
  }
  int rc = dbx_query("BEGIN TRANSACTION;", nullptr);
  if (rc != UPNP_OK) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_flush begin transaction failed");
    return rc;
  }
  int32_t taken = 0, successes = 0, errors = 0;
  dbx_queue_item *entry = nullptr;
  dbx_flush_bracket bracket = g_flush_bracket.load();
  uint64_t opened = getSystemTime();
  if (bracket) bracket(true);
  while ((final || g_file_server_running.load() == 1) && take(&entry)) {
    ++taken;
    if (!entry) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_flush: error fetching item from queue, trying next one");
      ++errors;
      continue;
    }
    if (apply_and_free(entry) == UPNP_OK)
      ++successes;
    else
      ++errors;
    // A long flush must not starve the connection threads.
    sched_yield();
    if (bracket && getSystemTime() - opened >= k_bracket_ms) {
      bracket(false);
      sched_yield();
      bracket(true);
      opened = getSystemTime();
    }
  }
  if (bracket) bracket(false);
  {
    upnp_lock_guard lock(&g_dbx_section);
    q.count = 0;
  }
  rc = end_transaction();
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "dbx_queue_flush cache flushed: count=%d, success=%d, err=%d\n", taken, successes,
           errors);
  return rc;
}

}  // namespace

void upnp_database_async_start() noexcept {
  upnp_lock_guard lock(&g_dbx_section);
  if (q.slots) return;
  UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_init called");
  q.slots = static_cast<dbx_queue_item **>(upnp_calloc_impl(static_cast<size_t>(q.capacity), sizeof(dbx_queue_item *)));
  q.head = q.tail = q.count = 0;
  if (!q.slots) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_init - out of memory");
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "upnp_database_async_start - can't init queue\n");
  }
}

void upnp_database_async_stop() noexcept {
  // What the producers queued is written before the catalogue closes; a
  // stop must not lose the last scan's results.
  flush(true);
  std::lock_guard<std::recursive_mutex> one_at_a_time(g_flush_mutex);
  dbx_queue_item **slots;
  int32_t head, tail;
  {
    upnp_lock_guard lock(&g_dbx_section);
    slots = q.slots;
    head = q.head;
    tail = q.tail;
    q.slots = nullptr;
    q.head = q.tail = q.count = 0;
  }
  if (!slots) return;
  // Writes queued after the flush, or left by a flush that could not begin,
  // are applied one by one; from here on producers apply their own.
  for (int32_t i = tail; i != head; i = i + 1 == q.capacity ? 0 : i + 1)
    if (slots[i]) apply_and_free(slots[i]);
  upnp_free_impl(slots);
  UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_release called");
}

void dbx_queue_set_item_writer(dbx_item_writer writer) noexcept { g_item_writer.store(writer); }

void dbx_queue_set_flush_bracket(dbx_flush_bracket bracket) noexcept { g_flush_bracket.store(bracket); }

int add_to_queue(const char *path, const db_object *object, upnp_timeseek_info *info, int32_t record) noexcept {
  if (!path && !object && !info && record == 0) {
    DBX_INVALID("strFilename != NULL || pObject != NULL || pSeekInfo != NULL || nRecord != 0");
    return UPNP_E_BAD_PARAM;
  }
  dbx_queue_item *entry = make_entry(path, object, info, record);
  if (!entry) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "add_to_queue - out of memory");
    upnp_timeseek_free(info);
    return UPNP_E_NO_MEMORY;
  }
  // At most one flush: a ring that is full again right after it belongs to
  // a server that is stopping.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool running;
    {
      upnp_lock_guard lock(&g_dbx_section);
      running = q.slots != nullptr;
      if (running && !full()) {
        q.slots[q.head] = entry;
        q.head = next_index(q.head);
        ++q.count;
        return UPNP_OK;
      }
    }
    if (!running) {
      // Outside the ring's life a write is applied at once rather than
      // lost.
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_add - pQ->pQueue == NULL");
      return apply_and_free(entry);
    }
    if (attempt == 0 && dbx_queue_flush() != UPNP_OK) break;
  }
  free_entry(entry);
  return UPNP_E_FAILED;
}

int upnp_database_item_add_or_update_async(const char *path, const db_object *object) noexcept {
  if (!path || !object) {
    DBX_INVALID(!path ? "strFilename != NULL" : "pObject != NULL");
    return UPNP_E_BAD_PARAM;
  }
  return add_to_queue(path, object, nullptr, 0);
}

int upnp_timeseek_write_info_async(const char *path, upnp_timeseek_info *info) noexcept {
  if (!path || !info) {
    DBX_INVALID(!path ? "strFilename != NULL" : "pSeekInfo != NULL");
    upnp_timeseek_free(info);
    return UPNP_E_BAD_PARAM;
  }
  return add_to_queue(path, nullptr, info, 0);
}

int upnp_database_item_delete_async(const char *path) noexcept {
  if (!path) {
    DBX_INVALID("strFilename != NULL");
    return UPNP_E_BAD_PARAM;
  }
  return add_to_queue(path, nullptr, nullptr, 0);
}

int upnp_database_item_res_delete_all_async(int32_t record) noexcept {
  return add_to_queue(nullptr, nullptr, nullptr, record);
}

int dbx_queue_flush() noexcept { return flush(false); }

int32_t dbx_queue_item_count() noexcept {
  upnp_lock_guard lock(&g_dbx_section);
  return q.count;
}
