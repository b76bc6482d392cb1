#include "dbx_queue.h"

#include <sched.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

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
// A flush commits in slices of about this long; between them it lets go of
// the database lock and of what the layer above holds in the bracket (the
// views, for the write path), so Browse and the other writers wait at most
// this long.
constexpr uint64_t k_slice_ms = 40;
// Flushes a producer that meets a full ring runs at most before it gives up.
constexpr int k_full_flushes = 8;

int32_t next_index(int32_t index) { return index + 1 == q.capacity ? 0 : index + 1; }
bool empty() { return q.head == q.tail; }
bool full() { return next_index(q.head) == q.tail; }


// The block of a waiting object: the count of properties, then each
// property from the head of the list, its 32-bit id followed by its value
// with the NUL. One allocation holds what the list keeps in two per
// property (node and text), each with the allocator's header and rounding.
dbx_object_copy *pack_object(const db_object *object) {
  uint32_t count = 0;
  size_t size = sizeof count;
  for (const db_object *node = object; node; node = node->next, ++count)
    size += sizeof(int32_t) + strlen(node->value) + 1;
  auto *block = static_cast<unsigned char *>(upnp_malloc_impl(size));
  if (!block) return nullptr;
  memcpy(block, &count, sizeof count);
  size_t at = sizeof count;
  for (const db_object *node = object; node; node = node->next) {
    int32_t id = node->id;
    memcpy(block + at, &id, sizeof id);
    at += sizeof id;
    size_t length = strlen(node->value) + 1;
    memcpy(block + at, node->value, length);
    at += length;
  }
  return reinterpret_cast<dbx_object_copy *>(block);
}

// The object of a block as db_object_copy makes it of the original: each
// value copied, the same values refused, the order reversed. Null when
// memory ran out.
db_object *unpack_object(const dbx_object_copy *copy) {
  const auto *at = reinterpret_cast<const unsigned char *>(copy);
  uint32_t count = 0;
  memcpy(&count, at, sizeof count);
  at += sizeof count;
  db_object *object = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    int32_t id = 0;
    memcpy(&id, at, sizeof id);
    at += sizeof id;
    const char *text = reinterpret_cast<const char *>(at);
    at += strlen(text) + 1;
    char *value = upnp_strdup_impl(text);
    if (!value) {
      db_object_release(object);
      return nullptr;
    }
    object = db_object_add_prop(object, id, value, 0);
  }
  return object;
}

void free_entry(dbx_queue_item *entry) {
  if (!entry) return;
  if (entry->filename) upnp_free_impl(entry->filename);
  if (entry->object) upnp_free_impl(entry->object);
  upnp_timeseek_free(entry->seek_info);
  upnp_free_impl(entry);
}

int apply(dbx_queue_item *entry) {
  if (entry->object) {
    // The object lives only while it is written: the layer above keeps
    // what it needs of it.
    db_object *object = unpack_object(entry->object);
    if (!object) return UPNP_E_NO_MEMORY;
    dbx_item_writer writer = g_item_writer.load();
    int rc = (writer ? writer : dbx_queue_write_row)(entry->filename, &object);
    db_object_release(object);
    return rc;
  }
  if (entry->seek_info) return upnp_timeseek_write_info(entry->filename, entry->seek_info);
  if (entry->record != 0) return upnp_database_item_res_delete_all(entry->record);
  return upnp_database_item_delete_by_path(entry->filename);
}

void log_failed(const dbx_queue_item *entry) {
  UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_flush failed for item %s",
           entry->filename ? entry->filename : "null");
}

// Applies one entry outside the ring and frees it; its result. An entry
// whose statements met a busy catalogue is tried again.
int apply_and_free(dbx_queue_item *entry) {
  int rc = dbx_retry_busy([entry] { return apply(entry); });
  if (rc != UPNP_OK) log_failed(entry);
  free_entry(entry);
  return rc;
}

dbx_queue_item *make_entry(const char *path, const db_object *object, upnp_timeseek_info *info, int32_t record) {
  auto *entry = static_cast<dbx_queue_item *>(upnp_calloc_impl(1, sizeof(dbx_queue_item)));
  if (!entry) return nullptr;
  entry->seek_info = info;
  entry->record = record;
  entry->filename = path ? upnp_strdup_impl(path) : nullptr;
  entry->object = object ? pack_object(object) : nullptr;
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

bool ring_empty() {
  upnp_lock_guard lock(&g_dbx_section);
  return !q.slots || empty();
}

// Runs a statement of the transaction's frame (BEGIN, COMMIT), again after
// a pause while the other process holds the catalogue longer than the busy
// time-out. The caller holds the database lock.
int run_frame(const char *sql) { return dbx_retry_busy([sql] { return dbx_query(sql, nullptr); }); }

// The writes of one slice: the applied entries are kept until their
// transaction is committed, so that a failed commit names each lost write.
struct flush_slice {
  std::vector<dbx_queue_item *> applied;
  std::vector<int> results;
  ~flush_slice() {
    for (dbx_queue_item *entry : applied) free_entry(entry);
  }
};

struct flush_totals {
  int32_t taken = 0;
  int32_t successes = 0;
  int32_t errors = 0;
};

// One slice of a flush: BEGIN IMMEDIATE takes the catalogue's write lock
// at once, so the other process cannot commit between a read of the slice
// and its write (a deferred transaction that has read then fails busy at
// once, and the busy handler cannot help). The database lock is held from
// BEGIN to COMMIT, so no statement of another thread of this process runs
// inside the transaction: a CreateObject or UpdateObject reported done can
// never be rolled back with the slice. False when the flush is to stop
// (ring empty, server stopping, or the transaction could not be opened or
// committed).
bool flush_slice_run(bool final, dbx_flush_bracket bracket, flush_totals *totals, int *rc) {
  // The views lock (through the bracket) before the database lock: the
  // order every other thread takes them in.
  if (bracket) bracket(true);
  EnterCriticalSection(&g_dbx_section);
  *rc = run_frame("BEGIN IMMEDIATE TRANSACTION;");
  if (*rc != UPNP_OK) {
    LeaveCriticalSection(&g_dbx_section);
    if (bracket) bracket(false);
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_flush begin transaction failed");
    return false;
  }
  flush_slice slice;
  uint64_t opened = getSystemTime();
  bool more = true;
  dbx_queue_item *entry = nullptr;
  while (true) {
    if (!final && g_file_server_running.load() != 1) {
      more = false;
      break;
    }
    if (!take(&entry)) {
      more = false;
      break;
    }
    ++totals->taken;
    if (!entry) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_flush: error fetching item from queue, trying next one");
      ++totals->errors;
      continue;
    }
    slice.applied.push_back(entry);
    slice.results.push_back(dbx_retry_busy([entry] { return apply(entry); }));
    if (getSystemTime() - opened >= k_slice_ms) break;
  }
  *rc = run_frame("COMMIT TRANSACTION;");
  if (*rc != UPNP_OK) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_ERROR, "dbx_queue_flush end transaction failed\n");
    // An open transaction would make every later BEGIN fail and would take
    // in the statements of the other threads.
    dbx_query("ROLLBACK TRANSACTION;", nullptr);
  }
  LeaveCriticalSection(&g_dbx_section);
  if (bracket) bracket(false);
  for (size_t i = 0; i < slice.applied.size(); ++i) {
    if (slice.results[i] == UPNP_OK && *rc == UPNP_OK) {
      ++totals->successes;
      continue;
    }
    log_failed(slice.applied[i]);
    ++totals->errors;
  }
  return more && *rc == UPNP_OK;
}

// The flush; at the stop (final) it does not look at the run flag.
int flush(bool final) {
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "dbx_queue_flush flushing cache");
  std::lock_guard<std::recursive_mutex> one_at_a_time(g_flush_mutex);
  if (ring_empty()) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "dbx_queue_flush cache empty");
    return UPNP_OK;
  }
  flush_totals totals;
  dbx_flush_bracket bracket = g_flush_bracket.load();
  int rc = UPNP_OK;
  while (flush_slice_run(final, bracket, &totals, &rc)) {
    // Browse and the other writers get their turn between slices.
    sched_yield();
  }
  {
    upnp_lock_guard lock(&g_dbx_section);
    q.count = 0;
  }
  UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "dbx_queue_flush cache flushed: count=%d, success=%d, err=%d\n", totals.taken,
           totals.successes, totals.errors);
  return rc;
}

}  // namespace

int dbx_queue_write_row(const char *path, db_object **object) noexcept {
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
  // Other producers may fill the ring again while this one waits for its
  // flush; a few flushes in a row, and the write is refused only when one
  // fails or the ring keeps filling (a server that is stopping).
  for (int attempt = 0; attempt <= k_full_flushes; ++attempt) {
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
    if (attempt == k_full_flushes || dbx_queue_flush() != UPNP_OK) break;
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
