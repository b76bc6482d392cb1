#include "upnp_stringpool.h"

#include <atomic>
#include <cstring>

#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

struct bucket {
  uint32_t count;
  int32_t *indexes;  // exactly count long; null when empty
};

// Where the assertion lines point: this file, and the line of the call that
// handed in the index or text.
const char k_source[] = "common/upnp_stringpool.cpp";
const char k_index_check[] = "string pool index outside its entries";

string_pool_entry *g_db_pool_all_strings = nullptr;
int32_t g_db_pool_entries = 0;
int32_t g_db_pool_capacity = 0;
bucket *g_db_pool_buckets = nullptr;
std::atomic<CriticalSection *> g_guard{nullptr};

// FNV-1a over the text's bytes: it spreads names that differ only in a
// number ("Track 01234") over the buckets, so a bucket holds a few texts
// and a lookup of a text not stored yet (every text a start puts back)
// compares only those.
uint32_t text_hash(const char *text) {
  uint32_t h = 2166136261u;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) h = (h ^ *p) * 16777619u;
  return h ^ (h >> 15);
}

uint32_t bucket_of(uint32_t hash) { return hash % STRING_POOL_BUCKETS; }

// The texts looked up last. Placing an item looks its artist and album up
// again for every container they name, so most lookups end here with a
// single comparison. A slot holds an index + 1 (0: empty); it is only a
// hint, checked against the entry's text, so one left behind by a freed or
// reused entry costs a bucket walk and nothing else.
constexpr uint32_t k_recent_slots = 4096;
uint32_t g_recent[k_recent_slots];

// The recent slot takes the hash's high bits, the bucket its remainder.
uint32_t recent_slot(uint32_t hash) { return (hash >> 20) & (k_recent_slots - 1); }

// The entry of an equal text that the hint at slot names, or -1.
int32_t recent_hit(uint32_t slot, const char *text) {
  uint32_t hint = g_recent[slot];
  if (!hint) return -1;
  int32_t index = static_cast<int32_t>(hint - 1);
  if (index >= g_db_pool_entries) return -1;
  const char *value = g_db_pool_all_strings[index].strValue;
  return value && strcmp(value, text) == 0 ? index : -1;
}

void check_guard() {
  CriticalSection *section = g_guard.load();
  if (!section) return;
  bool held = pthread_equal(section->owner.load(), pthread_self()) != 0;
  upnp_assert(held, "string pool used without the views lock", k_source, __LINE__);
}

bool index_valid(int32_t index, long line) {
  bool valid = index >= 0 && index < g_db_pool_entries;
  upnp_assert(valid, k_index_check, k_source, line);
  return valid;
}

// Returns the entry index holding text in its bucket, or -1.
int32_t find_in_bucket(const bucket &b, const char *text, long line) {
  for (uint32_t i = 0; i < b.count; ++i) {
    int32_t index = b.indexes[i];
    if (!index_valid(index, line)) continue;
    const char *value = g_db_pool_all_strings[index].strValue;
    if (value && strcmp(value, text) == 0) return index;
  }
  return -1;
}

// Picks the slot for a new entry: the next unused one while more than one is
// left, else the first freed one, else a slot of a grown array. Freed slots
// are thus reused late, so an index just released is not handed out again
// at once. Returns -1 when the array cannot grow.
int32_t take_slot() {
  if (g_db_pool_entries + 1 < g_db_pool_capacity) return g_db_pool_entries++;
  for (int32_t i = 0; i < g_db_pool_entries; ++i)
    if (g_db_pool_all_strings[i].refCount == 0) return i;
  if (g_db_pool_capacity > STRING_POOL_MAX_ENTRIES - STRING_POOL_BLOCK) return -1;
  int32_t grown = g_db_pool_capacity + STRING_POOL_BLOCK;
  auto *entries = static_cast<string_pool_entry *>(
      upnp_calloc_impl(static_cast<size_t>(grown), sizeof(string_pool_entry)));
  if (!entries) return -1;
  memcpy(entries, g_db_pool_all_strings,
         static_cast<size_t>(g_db_pool_capacity) * sizeof(string_pool_entry));
  upnp_free_impl(g_db_pool_all_strings);
  g_db_pool_all_strings = entries;
  g_db_pool_capacity = grown;
  return g_db_pool_entries++;
}

void release_text(const char *text, long line) {
  uint32_t hash = text_hash(text);
  bucket &b = g_db_pool_buckets[bucket_of(hash)];
  int32_t index = recent_hit(recent_slot(hash), text);
  if (index < 0) index = find_in_bucket(b, text, line);
  if (index < 0) return;
  string_pool_entry &entry = g_db_pool_all_strings[index];
  if (--entry.refCount > 0) return;
  upnp_free_impl(entry.strValue);
  entry.strValue = nullptr;
  entry.refCount = 0;
  if (b.count == 1) {
    upnp_free_impl(b.indexes);
    b.indexes = nullptr;
    b.count = 0;
    return;
  }
  for (uint32_t i = 0; i < b.count; ++i) {
    if (b.indexes[i] == index) {
      b.indexes[i] = b.indexes[b.count - 1];
      break;
    }
  }
  --b.count;
}

}  // namespace

int init_string_pool() noexcept {
  if (g_db_pool_all_strings) return 0;
  auto *entries = static_cast<string_pool_entry *>(
      upnp_calloc_impl(STRING_POOL_BLOCK, sizeof(string_pool_entry)));
  auto *buckets = static_cast<bucket *>(upnp_calloc_impl(STRING_POOL_BUCKETS, sizeof(bucket)));
  if (!entries || !buckets) {
    if (entries) upnp_free_impl(entries);
    if (buckets) upnp_free_impl(buckets);
    return 8;
  }
  g_db_pool_all_strings = entries;
  g_db_pool_buckets = buckets;
  g_db_pool_capacity = STRING_POOL_BLOCK;
  g_db_pool_entries = 0;
  return 0;
}

void exit_string_pool() noexcept {
  if (g_db_pool_all_strings) {
    for (int32_t i = 0; i < g_db_pool_entries; ++i)
      if (g_db_pool_all_strings[i].strValue) upnp_free_impl(g_db_pool_all_strings[i].strValue);
    upnp_free_impl(g_db_pool_all_strings);
    g_db_pool_all_strings = nullptr;
  }
  if (g_db_pool_buckets) {
    for (uint32_t i = 0; i < STRING_POOL_BUCKETS; ++i)
      if (g_db_pool_buckets[i].indexes) upnp_free_impl(g_db_pool_buckets[i].indexes);
    upnp_free_impl(g_db_pool_buckets);
    g_db_pool_buckets = nullptr;
  }
  g_db_pool_entries = 0;
  g_db_pool_capacity = 0;
  memset(g_recent, 0, sizeof g_recent);
}

void string_pool_set_guard(CriticalSection *section) noexcept { g_guard.store(section); }

int32_t string_pool_find_locked(const char *text) noexcept {
  if (!text || !g_db_pool_all_strings) return STRING_POOL_NO_INDEX;
  check_guard();
  uint32_t hash = text_hash(text);
  uint32_t slot = recent_slot(hash);
  int32_t found = recent_hit(slot, text);
  if (found < 0) found = find_in_bucket(g_db_pool_buckets[bucket_of(hash)], text, __LINE__);
  if (found >= 0) g_recent[slot] = static_cast<uint32_t>(found) + 1;
  return found;
}

int32_t string_pool_add_locked(const char *text) noexcept {
  if (!text || !g_db_pool_all_strings) return STRING_POOL_NO_INDEX;
  check_guard();
  uint32_t hash = text_hash(text);
  uint32_t recent = recent_slot(hash);
  int32_t found = recent_hit(recent, text);
  if (found >= 0) {
    ++g_db_pool_all_strings[found].refCount;
    return found;
  }
  bucket &b = g_db_pool_buckets[bucket_of(hash)];
  found = find_in_bucket(b, text, __LINE__);
  if (found >= 0) {
    ++g_db_pool_all_strings[found].refCount;
    g_recent[recent] = static_cast<uint32_t>(found) + 1;
    return found;
  }

  // Everything that can fail is allocated before the pool changes, so a
  // failure leaves it exactly as it was.
  char *copy = upnp_strdup_impl(text);
  auto *indexes = static_cast<int32_t *>(upnp_malloc_impl((b.count + 1) * sizeof(int32_t)));
  int32_t slot = copy && indexes ? take_slot() : -1;
  if (slot < 0) {
    if (copy) upnp_free_impl(copy);
    if (indexes) upnp_free_impl(indexes);
    return STRING_POOL_NO_INDEX;
  }

  string_pool_entry &entry = g_db_pool_all_strings[slot];
  upnp_assert(entry.strValue == nullptr, "free string pool slot still holds a text", k_source, __LINE__);
  if (entry.strValue) upnp_free_impl(entry.strValue);
  entry.strValue = copy;
  entry.refCount = 1;
  if (b.count) memcpy(indexes, b.indexes, b.count * sizeof(int32_t));
  indexes[b.count] = slot;
  if (b.indexes) upnp_free_impl(b.indexes);
  b.indexes = indexes;
  ++b.count;
  g_recent[recent] = static_cast<uint32_t>(slot) + 1;
  return slot;
}

void string_pool_remove_locked(int32_t index) noexcept {
  if (!g_db_pool_all_strings) return;
  check_guard();
  if (!index_valid(index, __LINE__)) return;
  const char *text = g_db_pool_all_strings[index].strValue;
  if (text) release_text(text, __LINE__);
}

void string_pool_remove_locked_by_string(const char *text) noexcept {
  if (!text || !g_db_pool_all_strings) return;
  check_guard();
  release_text(text, __LINE__);
}

const char *string_pool_get_string(int32_t index) noexcept {
  if (!g_db_pool_all_strings) return nullptr;
  check_guard();
  if (!index_valid(index, __LINE__)) return nullptr;
  return g_db_pool_all_strings[index].strValue;
}

bool string_pool_is_pooled(const void *pointer) noexcept {
  if (!pointer || !g_db_pool_all_strings) return false;
  for (int32_t i = 0; i < g_db_pool_entries; ++i)
    if (g_db_pool_all_strings[i].strValue == pointer) return true;
  return false;
}

int32_t string_pool_get_refcount(int32_t index) noexcept {
  if (!g_db_pool_all_strings || index < 0 || index >= g_db_pool_entries) return 0;
  return g_db_pool_all_strings[index].refCount;
}

int32_t string_pool_entry_count() noexcept { return g_db_pool_entries; }

int32_t string_pool_capacity() noexcept { return g_db_pool_capacity; }
