#pragma once

// Compact objects and the object cache. The view trees keep every container
// and every item of the catalogue in memory; each is held as a compact
// object, a byte string in which every property is packed by its value type
// and every text is an index into the string pool, so a text that a
// thousand tracks share is stored once. The items' compact objects live in
// a 1024-bucket hash table by record number; containers are kept by the
// views themselves.
//
// Nothing here has a lock of its own: every call is made while the caller
// holds the views lock g_views_section, and a compact object or pool text
// obtained under it is not used after it is released.
//
// Layout: byte 0 is the property count (1 to 255), then per property its id
// byte and its value, big-endian, sized by the property's DB_TYPE: text 3
// (pool index), bool 1, char 1, date 4 (signed seconds since 1970, GMT),
// smallint 2, uint 4, time 4 (milliseconds for duration), size 8, data 4. A data
// value is a 32-bit handle that the views give out, never an address, so the
// layout is the same on every host.

#include <cstddef>
#include <cstdint>

struct db_object;

typedef uint8_t compact_object;

// Marks a compact_value holding a text to be encoded by the property's own
// type.
constexpr int16_t COMPACT_TYPE_TEXT = 99;
// Buffer of a date read back as "YYYY-MM-DDTHH:MM:SS".
constexpr size_t COMPACT_DATE_SIZE = 32;
// Number of buckets of the object cache.
constexpr uint32_t OBJECT_CACHE_BUCKETS = 1024;

// A typed value exchanged with the property operations. Which member holds
// it follows type: text for DB_TYPE_STRING and COMPACT_TYPE_TEXT (a text
// read from a compact object points into the string pool and is only read),
// character for DB_TYPE_CHAR, date for DB_TYPE_DATE, number for bool,
// smallint, uint, time and data, size for DB_TYPE_SIZE.
struct compact_value {
  int16_t type;
  const char *text;
  char character;
  char date[COMPACT_DATE_SIZE];
  uint32_t number;
  uint64_t size;
};

// ---- compact objects ----

// Returns a new compact object with the object's properties in list order,
// or null when nothing is to be stored or memory runs out. Derived and
// per-location properties (parentID, qh:groupid, refID, 50, 51, res,
// resOnline, the transcoding state), empty values and default values are
// left out. The caller releases it with object_cache_release.
[[nodiscard]] compact_object *object_cache_store(const db_object *object) noexcept;

// Drops the object's pool references and frees it; null is ignored.
void object_cache_release(compact_object *compact) noexcept;

// Returns a new db_object with every entry as text (reverse order of the
// compact form), "id" as the record number in decimal; null for null. The
// caller releases it with db_object_release.
[[nodiscard]] db_object *object_cache_convert_from_compact_object(const compact_object *compact) noexcept;

// The value of a property: the stored one, else the property's default,
// else an empty value (no text, number 0), typed by the property.
compact_value object_cache_get_prop(const compact_object *compact, int id) noexcept;

// The string-pool index of a text property that is stored, else -1 (the
// same text always has the same index while it is referenced).
int32_t object_cache_get_text_index(const compact_object *compact, int id) noexcept;

// Writes one property and returns the compact object, which may have moved:
// callers always go on with the result. A default value removes the
// property; a value of another type than the property's (or 99) is refused.
[[nodiscard]] compact_object *object_cache_set_prop(compact_object *compact, int id,
                                                    const compact_value *value) noexcept;

// Removes the property's entry and returns the compact object, which may
// have moved; unchanged when absent.
[[nodiscard]] compact_object *object_cache_remove_prop(compact_object *compact, int id) noexcept;

// -1, 0 or 1 comparing two compact objects on one property (a strict weak
// order): a null object sorts last; texts with case and accents folded as
// X_BrowseByLetter compares them (byte-wise among texts equal so), with the
// translated "allname" title first; numbers unsigned.
int compare_compact_object_prop(const compact_object *lhs, const compact_object *rhs, int id) noexcept;

// One property of one object read once for sorting, so that a sort of n
// objects reads each value once instead of at every one of its n log n
// comparisons. Texts point into the string pool (valid under the views
// lock); every other type is folded into number so that numbers compare in
// the order compare_compact_object_prop gives.
struct compact_sort_key {
  const char *text;
  uint64_t number;
};

// The sort key of a property of a compact object (not null).
compact_sort_key object_cache_sort_key(const compact_object *compact, int id) noexcept;

// -1, 0 or 1 comparing two sort keys of property id, exactly as
// compare_compact_object_prop compares the objects they were read from.
int compare_compact_sort_keys(const compact_sort_key &lhs, const compact_sort_key &rhs, int id) noexcept;

// The record number of an object id text: the digits after the first R,
// else after the first I, else the whole text; 0 for none.
uint32_t getRecord(const char *id) noexcept;

// Number of bytes the compact object occupies; 0 for null.
size_t object_cache_compact_size(const compact_object *compact) noexcept;

// The translated title of the "all" entries (read once, at most 255
// bytes), which sorts before every other title; empty turns the rule off.
const char *upnp_database_allname_text() noexcept;

// Small helpers building a compact_value.
compact_value compact_value_text(const char *text) noexcept;
compact_value compact_value_number(int16_t type, uint32_t number) noexcept;

// ---- the cache ----

// Empties all buckets (views start).
void init_object_cache() noexcept;

// Releases every cached compact object and empties the buckets.
void exit_object_cache() noexcept;

// Caches an item by the record of its "id", replacing an entry of the same
// record; null objects, objects without id and containers are ignored.
void upnp_database_object_cache_add_or_update(const db_object *object) noexcept;

// Drops the cached entry of a record; nothing when none.
void upnp_database_object_cache_remove(uint32_t record) noexcept;

// Returns a new db_object rebuilt from the cached entry, or null when the
// record is not cached. The caller releases it.
[[nodiscard]] db_object *upnp_database_object_cache_get_by_index(uint32_t record) noexcept;

// The cached compact object itself (the cache's), or null; read only while
// the views lock is held.
const compact_object *upnp_database_object_cache_get_compact_object_by_index(uint32_t record) noexcept;

// Number of cached items and the bytes their compact objects and bucket
// arrays take.
uint32_t upnp_database_object_cache_count() noexcept;
size_t upnp_database_object_cache_bytes() noexcept;
