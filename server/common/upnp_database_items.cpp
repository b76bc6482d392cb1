#include "upnp_database_items.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "dbx_keywords.h"
#include "dbx_queue.h"
#include "kvs_views.h"
#include "upnp_database_locations.h"
#include "upnp_database_object_cache.h"
#include "upnp_database_scanner.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_run_state.h"
#include "upnp_thread.h"

namespace {

constexpr char k_source[] = "server/common/upnp_database_items";

void log_failed(const char *what, const char *function, int line) {
  upnp_log_message(LOG_LEVEL_ERROR, LOG_DB, "%s failed\nFile: %s\nFunction: %s\nLine: %d", what, k_source, function, line);
}

void log_invalid(const char *what, const char *function, int line) {
  upnp_log_message(LOG_LEVEL_DEBUG, LOG_DB, "Invalid argument %s\nFile: %s\nFunction: %s\nLine: %d", what, k_source, function, line);
}

#define ITEMS_FAILED(what) log_failed((what), __func__, __LINE__)
#define ITEMS_INVALID(what) log_invalid((what), __func__, __LINE__)

// The current time as the decimal seconds the time stamps hold.
char *now_text() {
  char text[24];
  snprintf(text, sizeof text, "%ld", static_cast<long>(time(nullptr)));
  return upnp_strdup_impl(text);
}

// True when a node of id exists, also one carrying the deleted marker: a
// marker is the caller's explicit deletion and must not be filled in from
// the stored version.
bool has_node(const db_object *object, int id) {
  for (const db_object *node = object; node; node = node->next)
    if (node->id == id) return true;
  return false;
}

// Gives target the value of source's node (static values stay static,
// owned ones are copied); the new head, or null with *ok false.
db_object *take_value(db_object *target, const db_object *node, bool *ok) {
  if (node->is_static) return db_object_set_prop(target, node->id, node->value, 1);
  char *copy = upnp_strdup_impl(node->value);
  if (!copy) {
    *ok = false;
    return target;
  }
  return db_object_set_prop(target, node->id, copy, 0);
}

// Own properties win: each node of own whose value differs from the new
// version's is set in it.
db_object *apply_own(db_object *object, const db_object *own, bool *ok) {
  for (const db_object *node = own; node && *ok; node = node->next) {
    // This node's value, not that of an earlier node of the same id.
    db_object single{node->id, 1, node->value, nullptr};
    if (database_compare_generic(&single, object, node->id) != 0) object = take_value(object, node, ok);
  }
  return object;
}

// A copy in the same node order (the object model's copy reverses it).
db_object *ordered_copy(const db_object *object) {
  db_object *reversed = db_object_copy(object);
  if (!reversed) return nullptr;
  db_object *copy = db_object_copy(reversed);
  db_object_release(reversed);
  return copy;
}

bool is_feed_data(const db_object *object) {
  const char *cls = db_object_get_prop(object, DB_PROP_UPNP_CLASS);
  return cls && strcmp(cls, g_strClassFeedData) == 0;
}

bool keywords_differ(const db_object *a, const db_object *b) {
  const char *x = db_object_get_prop(a, DB_PROP_QH_AV_KEYWORDS);
  const char *y = db_object_get_prop(b, DB_PROP_QH_AV_KEYWORDS);
  if (!x || !y) return x != y;
  return strcmp(x, y) != 0;
}

// Steps shared by the path and record forms once the stored and own
// versions are read: own properties, copy, merge and write, statistics.
int write_item(const char *path, const db_object *object, db_object *stored, db_object *own, uint64_t start) {
  bool ok = true;
  db_object *copy = ordered_copy(object);
  if (object && !copy) ok = false;
  copy = apply_own(copy, own, &ok);
  uint64_t views_ms = 0;
  int rc = ok ? upnp_database_item_add_or_update_impl1(stored, &copy, own, &views_ms)
              : static_cast<int>(UPNP_E_NO_MEMORY);
  db_object_release(copy);
  db_object_release(stored);
  db_object_release(own);
  if (path) {
    uint64_t elapsed = getSystemTime() - start;
    upnp_database_scanner().mark_time(path, 0, 0, elapsed > views_ms ? elapsed - views_ms : 0, views_ms);
  }
  return rc;
}

}  // namespace

int upnp_database_item_add_or_update(const char *path, const db_object *object) noexcept {
  if (!path || !object) {
    ITEMS_INVALID(!path ? "strFilename != NULL" : "pObject != NULL");
    return UPNP_E_BAD_PARAM;
  }
  uint64_t start = getSystemTime();
  db_object *stored = nullptr;
  db_object *own = nullptr;
  if (upnp_database_item_get_by_path2(path, &stored, &own) != UPNP_OK) {
    ITEMS_FAILED("upnp_database_item_get_by_path2(strFilename,&pOldObject,&pOwnObject)");
    return UPNP_E_FAILED;
  }
  return write_item(path, object, stored, own, start);
}

int upnp_database_item_add_or_update_by_record(int32_t record, const db_object *object) noexcept {
  if (!object) {
    ITEMS_INVALID("pObject != NULL");
    return UPNP_E_BAD_PARAM;
  }
  db_object *stored = nullptr;
  db_object *own = nullptr;
  if (upnp_database_item_get_by_record2(record, &stored, &own) != UPNP_OK) {
    ITEMS_FAILED("upnp_database_item_get_by_record2(nItemRecord,&pOldObject,&pOwnObject)");
    return UPNP_E_FAILED;
  }
  return write_item(nullptr, object, stored, own, 0);
}

int upnp_database_item_add_or_update_impl1(const db_object *stored, db_object **object, const db_object *own,
                                           uint64_t *views_ms) noexcept {
  if (views_ms) *views_ms = 0;
  if (!object || !*object) {
    ITEMS_INVALID("ppObject != NULL");
    return UPNP_E_BAD_PARAM;
  }
  int32_t record = 0;
  int keywords_changed = 1;
  {
    // The row, its number and its keywords are written together; the lock
    // is left before the views step, which takes the views lock.
    upnp_lock_guard lock(&g_dbx_section);
    if (stored) {
      if (upnp_database_compare_is_equal(*object, stored)) return UPNP_OK;
      for (const db_object *node = stored; node; node = node->next) {
        if (has_node(*object, node->id)) continue;
        char *copy = upnp_strdup_impl(node->value);
        if (!copy) return UPNP_E_NO_MEMORY;
        *object = db_object_add_prop(*object, node->id, copy, 0);
      }
      keywords_changed = keywords_differ(*object, stored) ? 1 : 0;
      record = db_object_get_numprop(*object, DB_PROP_ID, 0);
    } else {
      char *added = now_text();
      if (!added) return UPNP_E_NO_MEMORY;
      *object = db_object_add_prop(*object, DB_PROP_QH_ADDED_TIME, added, 0);
      if (upnp_database_item_add_empty(db_object_get_prop(*object, DB_PROP_RES), &record) != UPNP_OK) {
        ITEMS_FAILED("upnp_database_item_add_empty(strFilename,&nRecord)");
        return UPNP_E_FAILED;
      }
      *object = db_object_set_numprop(*object, DB_PROP_ID, record);
    }
    char *updated = now_text();
    if (!updated) return UPNP_E_NO_MEMORY;
    *object = db_object_set_prop(*object, DB_PROP_QH_LAST_UPDATED, updated, 0);
    if (upnp_database_item_update_by_record2(record, *object, own) != UPNP_OK) {
      ITEMS_FAILED("upnp_database_item_update_by_record2(nRecord,*ppObject,pOwn)");
      return UPNP_E_FAILED;
    }
    if (maintain_keywords(record, *object, keywords_changed) != UPNP_OK) {
      ITEMS_FAILED("maintain_keywords(nRecord,*ppObject,bKeywordsChanged)");
      return UPNP_E_FAILED;
    }
  }
  // A feed's data object is read by its record and never browsed; the
  // views, which refuse it for its missing title, are left out.
  if (is_feed_data(*object)) return UPNP_OK;
  uint64_t start = getSystemTime();
  if (views_add_or_update_object(*object, const_cast<db_object *>(stored)) != UPNP_OK) {
    ITEMS_FAILED("views_add_or_update_object(*ppObject,pOldObject)");
    return UPNP_E_FAILED;
  }
  if (views_ms) *views_ms = getSystemTime() - start;
  return UPNP_OK;
}

db_object *upnp_database_item_get_own_by_record(int32_t record) noexcept {
  db_object *stored = nullptr;
  db_object *own = nullptr;
  if (upnp_database_item_get_by_record2(record, &stored, &own) != UPNP_OK) return nullptr;
  db_object_release(stored);
  return own;
}

int upnp_database_item_add_or_update_user_generated(int32_t record, const db_object *object) noexcept {
  upnp_lock_guard lock(&g_dbx_section);
  db_object *stored = nullptr;
  if (upnp_database_item_get_by_record2(record, &stored, nullptr) != UPNP_OK) {
    ITEMS_FAILED("upnp_database_item_get_by_record2(nItemRecord,&pObject,NULL)");
    return UPNP_E_FAILED;
  }
  bool ok = true;
  int keywords_changed = 0;
  for (const db_object *node = object; node && ok; node = node->next) {
    db_object single{node->id, 1, node->value, nullptr};
    if (database_compare_generic(stored, &single, node->id) == 0) continue;
    // A deleted marker replaces the stored value and the property goes.
    stored = take_value(stored, node, &ok);
    if (node->id == DB_PROP_QH_AV_KEYWORDS) keywords_changed = 1;
  }
  int rc = ok ? upnp_database_item_update_by_record2(record, stored, object) : static_cast<int>(UPNP_E_NO_MEMORY);
  if (rc == UPNP_OK) rc = maintain_keywords(record, stored, keywords_changed);
  db_object_release(stored);
  return rc;
}

int maintain_keywords(int32_t record, const db_object *object, int changed) noexcept {
  if (!changed) return UPNP_OK;
  if (dbx_keyword_delete(record) != UPNP_OK) {
    ITEMS_FAILED("dbx_keyword_delete(nItemId)");
    return UPNP_E_FAILED;
  }
  const char *keywords = db_object_get_prop(object, DB_PROP_QH_AV_KEYWORDS);
  if (!keywords) return UPNP_OK;
  int32_t count = 0;
  char **pieces = dbx_csv_split(keywords, &count);
  if (!pieces) return UPNP_E_NO_MEMORY;
  int rc = UPNP_OK;
  for (int32_t i = 0; i < count && rc == UPNP_OK; ++i) rc = dbx_keyword_add(pieces[i], record);
  dbx_csv_free(pieces, count);
  return rc;
}

namespace {

// Placing in batches holds the views lock; Browse waits at most this long
// (or this many items) before a batch ends and the lock is let go.
constexpr size_t k_batch_items = 4096;
constexpr uint64_t k_batch_ms = 100;

// The records placed ahead of a location's walk, in rising order, and
// which of them the walk confirmed.
std::mutex g_preplaced_lock;
std::vector<uint32_t> g_preplaced;
std::vector<uint8_t> g_confirmed;

// What the walk needs to confirm a placed item of a file that did not
// change without asking the catalogue: the file's path below the
// location's folder (an offset into the names), its record and its stored
// modification time and size, read from the row that the placing read
// anyway. Sorted by path; kept only while the walk runs.
struct preplaced_file {
  uint32_t name;
  uint32_t record;
  int32_t modification_time;
  int64_t size;
};
std::string g_preplaced_folder;  // the location's folder and '/'
std::string g_preplaced_names;   // the paths below it, each ended by '\0'
std::vector<preplaced_file> g_preplaced_files;

// The folder a location's items are stored below, with one '/' at its
// end; empty when the location has none.
std::string folder_prefix(int32_t location) {
  char *folder = upnp_database_location_get_location(location);
  if (!folder) return std::string();
  std::string prefix = folder;
  upnp_free_impl(folder);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + '/';
}

// The part of a path below the prefix, or null when it lies elsewhere.
const char *below(const std::string &prefix, const char *path) {
  if (!path || prefix.size() < 2 || strncmp(path, prefix.c_str(), prefix.size()) != 0) return nullptr;
  return path + prefix.size();
}

// The stamp of a placed item, when it has both halves, added to files.
void remember_file(const db_object *item, uint32_t record, const std::string &prefix, std::string *names,
                   std::vector<preplaced_file> *files) {
  const char *rest = below(prefix, db_object_get_prop(item, DB_PROP_RES));
  const char *size = db_object_get_prop(item, DB_PROP_SIZE);
  if (!rest || !size || !db_object_prop_exists(item, DB_PROP_QH_MODIFICATION_TIME)) return;
  preplaced_file file{static_cast<uint32_t>(names->size()), record,
                      db_object_get_numprop(item, DB_PROP_QH_MODIFICATION_TIME, 0), strtoll(size, nullptr, 10)};
  names->append(rest, strlen(rest) + 1);
  files->push_back(file);
}

// Hands every stored item of a location to the views in batches; stops
// within one item when the server stops, and lets go of the views lock
// (yielding the processor) between batches, so that placing a large
// library at start does not starve the HTTP threads. With skip_placed an
// item placed already is left alone; the records placed are added to
// placed when given, and their stamps to files below prefix.
void place_location(int32_t location, bool skip_placed, std::vector<uint32_t> *placed,
                    const std::string &prefix = std::string(), std::string *names = nullptr,
                    std::vector<preplaced_file> *files = nullptr) {
  dbx_item_find_context *walk = nullptr;
  views_begin_batch();
  uint64_t batch_start = getSystemTime();
  size_t in_batch = 0;
  // Items are read a few dozen at a time; whatever was read ahead is read
  // again after each pause of the batch, when a deletion may have come. A
  // batch that the clock ends after a few items (a busy machine) reads as
  // few ahead in the next, so that little is read twice.
  db_object *item = upnp_database_item_find_first_by_location(location, &walk);
  upnp_database_item_find_set_read_ahead(walk, DBX_ITEM_WALK_AHEAD);
  for (; item; item = upnp_database_item_find_next_by_location(&walk)) {
    uint32_t record = getRecord(db_object_get_prop(item, DB_PROP_ID));
    bool known = skip_placed && upnp_database_object_cache_get_compact_object_by_index(record) != nullptr;
    // An item without a title is refused (14) and not counted as placed.
    if (!known && views_add_or_update_object(item, nullptr) == UPNP_OK && placed && record) {
      placed->push_back(record);
      if (files) remember_file(item, record, prefix, names, files);
    }
    db_object_release(item);
    if (g_file_server_running.load() != 1) break;
    if (++in_batch >= k_batch_items || getSystemTime() - batch_start >= k_batch_ms) {
      upnp_database_item_find_drop_ahead(walk);
      upnp_database_item_find_set_read_ahead(walk, static_cast<int32_t>(std::min<size_t>(in_batch, DBX_ITEM_WALK_AHEAD)));
      views_end_batch();
      sched_yield();
      views_begin_batch();
      batch_start = getSystemTime();
      in_batch = 0;
    }
  }
  views_end_batch();
  upnp_database_item_find_by_location_release(&walk);
}

// Under the preplaced lock: marks a placed record confirmed; false when it
// was not placed ahead or is confirmed already.
bool confirm_locked(uint32_t record) {
  auto at = std::lower_bound(g_preplaced.begin(), g_preplaced.end(), record);
  if (at == g_preplaced.end() || *at != record) return false;
  uint8_t &confirmed = g_confirmed[static_cast<size_t>(at - g_preplaced.begin())];
  if (confirmed) return false;
  confirmed = 1;
  return true;
}

}  // namespace

void upnp_database_item_add_all_to_views(int32_t location) noexcept { place_location(location, false, nullptr); }

void upnp_database_item_preplace_location(int32_t location) noexcept {
  std::vector<uint32_t> placed;
  std::string prefix = folder_prefix(location);
  std::string names;
  std::vector<preplaced_file> files;
  place_location(location, true, &placed, prefix, &names, &files);
  std::sort(placed.begin(), placed.end());
  placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
  auto name_less = [&names](const preplaced_file &a, const preplaced_file &b) {
    return strcmp(names.c_str() + a.name, names.c_str() + b.name) < 0;
  };
  std::sort(files.begin(), files.end(), name_less);
  // A path read twice (an item read again after a pause) keeps one entry.
  files.erase(std::unique(files.begin(), files.end(),
                          [&names](const preplaced_file &a, const preplaced_file &b) {
                            return strcmp(names.c_str() + a.name, names.c_str() + b.name) == 0;
                          }),
              files.end());
  std::lock_guard<std::mutex> hold(g_preplaced_lock);
  g_preplaced.swap(placed);
  g_confirmed.assign(g_preplaced.size(), 0);
  g_preplaced_folder.swap(prefix);
  g_preplaced_names.swap(names);
  g_preplaced_files.swap(files);
}

bool upnp_database_item_confirm_preplaced(uint32_t record) noexcept {
  std::lock_guard<std::mutex> hold(g_preplaced_lock);
  return confirm_locked(record);
}

bool upnp_database_item_confirm_preplaced_file(const char *path, int32_t modification_time, int64_t size) noexcept {
  std::lock_guard<std::mutex> hold(g_preplaced_lock);
  const char *rest = below(g_preplaced_folder, path);
  if (!rest) return false;
  auto at = std::lower_bound(g_preplaced_files.begin(), g_preplaced_files.end(), rest,
                             [](const preplaced_file &file, const char *name) {
                               return strcmp(g_preplaced_names.c_str() + file.name, name) < 0;
                             });
  if (at == g_preplaced_files.end() || strcmp(g_preplaced_names.c_str() + at->name, rest) != 0) return false;
  return at->modification_time == modification_time && at->size == size && confirm_locked(at->record);
}

bool upnp_database_item_preplaced_confirmed(uint32_t record) noexcept {
  std::lock_guard<std::mutex> hold(g_preplaced_lock);
  auto at = std::lower_bound(g_preplaced.begin(), g_preplaced.end(), record);
  return at != g_preplaced.end() && *at == record && g_confirmed[static_cast<size_t>(at - g_preplaced.begin())];
}

void upnp_database_item_drop_unconfirmed() noexcept {
  std::vector<uint32_t> unconfirmed;
  {
    std::lock_guard<std::mutex> hold(g_preplaced_lock);
    for (size_t i = 0; i < g_preplaced.size(); ++i)
      if (!g_confirmed[i]) unconfirmed.push_back(g_preplaced[i]);
    std::vector<uint32_t>().swap(g_preplaced);
    std::vector<uint8_t>().swap(g_confirmed);
    std::string().swap(g_preplaced_folder);
    std::string().swap(g_preplaced_names);
    std::vector<preplaced_file>().swap(g_preplaced_files);
  }
  for (uint32_t record : unconfirmed) {
    db_object *item = nullptr;
    // A row deleted meanwhile left the views with it.
    if (upnp_database_item_get_by_record2(static_cast<int32_t>(record), &item, nullptr) == UPNP_OK && item)
      views_remove_object(item);
    db_object_release(item);
    if (g_file_server_running.load() != 1) break;
  }
}

namespace {

// Set from upnp_database_item_start to upnp_database_item_stop: only then do
// the views stand beside the ring, so only then does a write go through
// this write path.
std::atomic<bool> g_ring_path_running{false};
// One bit per open flush bracket of this thread, the innermost lowest: set
// when that bracket opened a views batch, so that its end closes exactly
// what its begin opened.
thread_local uint32_t t_open_batches = 0;

}  // namespace

int upnp_database_item_queue_writer(const char *path, db_object **object) noexcept {
  if (!g_ring_path_running.load()) return dbx_queue_write_row(path, object);
  return upnp_database_item_add_or_update(path, object ? *object : nullptr);
}

void upnp_database_item_queue_bracket(bool begin) noexcept {
  if (begin) {
    bool open = g_ring_path_running.load();
    // The items of one flush (a scan queues up to a ring's worth) are
    // placed as one batch: each container is sorted once, not at every item.
    if (open) views_begin_batch();
    t_open_batches = (t_open_batches << 1) | (open ? 1u : 0u);
    return;
  }
  bool open = (t_open_batches & 1u) != 0;
  t_open_batches >>= 1;
  if (open) views_end_batch();
}

void upnp_database_item_start() noexcept {
  g_ring_path_running.store(true);
  upnp_database_async_start();
}

void upnp_database_item_stop() noexcept {
  upnp_database_async_stop();
  // From here on the views go away; a late write stores its row alone.
  g_ring_path_running.store(false);
}
