#include "upnp_database_object_cache.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "db_object.h"
#include "upnp_charset.h"
#include "upnp_date.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_stringpool.h"

namespace {

// Bytes of a value of each DB_TYPE in the compact form.
// Numbers take 4 bytes: with 3, an album-art offset beyond 16 MiB into a
// large file was cut and the picture read from the wrong place. Small
// numbers take 2, so that track 300 of an audio book stays 300.
constexpr uint8_t k_type_size[] = {3, 1, 1, 4, 2, 4, 4, 8, 4};

// Properties never kept: derived from where the item is shown, its path,
// or the background transcoding state.
bool is_derived(int id) {
  switch (id) {
    case DB_PROP_PARENT_ID:
    case DB_PROP_QH_GROUPID:
    case DB_PROP_REF_ID:
    case DB_PROP_QH_ADDED_LAST60:
    case DB_PROP_QH_HIGHRATED:
    case DB_PROP_RES:
    case DB_PROP_RES_ONLINE:
    case DB_PROP_QH_TRANSCODING_PRIORITY:
    case DB_PROP_QH_TRANSCODING_STATUS:
      return true;
    default:
      return false;
  }
}

size_t size_of_type(int type) {
  if (type < 0 || type > DB_TYPE_DATA) {
    puts("compact object corrupted");
    UPNP_ASSERT(type >= 0 && type <= DB_TYPE_DATA);
    return 0;
  }
  return k_type_size[type];
}

// The DB_TYPE of every id byte, and the length of its entry (id byte and
// value; 0 for a type no entry can have), looked up once: every read of a
// property walks the entries before it, and sorting or placing a library
// reads a few properties of every item many times over.
// For the properties that are not texts or dates, also the sort key of an
// object that lacks the property, from its constant default value: a
// container sorted by a number most of its items lack (a track number, a
// rating) would otherwise read that default's text for every item at every
// comparison.
struct type_table {
  int16_t types[256];
  uint8_t steps[256];
  uint64_t absent_keys[256];
  type_table() {
    for (int id = 0; id < 256; ++id) types[id] = db_property_type(id);
    types[DB_PROP_ID] = DB_TYPE_UINT;
    for (int id = 0; id < 256; ++id) {
      int16_t type = types[id];
      steps[id] = type >= 0 && type <= DB_TYPE_DATA ? static_cast<uint8_t>(1 + k_type_size[type]) : 0;
      const char *def = db_property_default_value(id);
      uint32_t number = def ? static_cast<uint32_t>(strtoul(def, nullptr, 10)) : 0;
      switch (type) {
        case DB_TYPE_CHAR:
          absent_keys[id] = static_cast<uint64_t>(static_cast<int>(def ? def[0] : '\0') - CHAR_MIN);
          break;
        case DB_TYPE_SIZE:
          absent_keys[id] = def ? static_cast<uint64_t>(strtoull(def, nullptr, 10)) : 0;
          break;
        case DB_TYPE_DATA:
          absent_keys[id] = UINT32_MAX - number;
          break;
        default:
          absent_keys[id] = number;
          break;
      }
    }
  }
};

const type_table &types() {
  static const type_table table;
  return table;
}

int16_t type_of(int id) { return id >= 0 && id < 256 ? types().types[id] : db_property_type(id); }

uint64_t read_be(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void write_be(uint8_t *p, size_t n, uint64_t v) {
  for (size_t i = n; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
}

// Writes value in decimal, as "%llu" does; a listing formats several
// numbers per child, and printf's machinery was a visible part of it.
void write_decimal(char *out, uint64_t value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) *out++ = digits[--n];
  *out = '\0';
}

time_t date_of(const uint8_t *p) { return static_cast<time_t>(static_cast<int32_t>(read_be(p, 4))); }

// Offset of the entry of id (its id byte), or 0 when absent.
size_t find_entry(const compact_object *c, int id) {
  if (!c) return 0;
  const type_table &table = types();
  size_t offset = 1;
  for (unsigned i = 0; i < c[0]; ++i) {
    uint8_t at = c[offset];
    if (at == id) return offset;
    uint8_t step = table.steps[at];
    // A type no entry can have is reported as a corruption.
    offset += step ? step : 1 + size_of_type(table.types[at]);
  }
  return 0;
}

uint32_t number_of(const char *text) { return text ? static_cast<uint32_t>(strtoul(text, nullptr, 10)) : 0; }

// Encodes a text as the value of id into out (size_of_type bytes). Returns
// false when nothing can be stored (the pool refused the text).
bool encode_text(int id, const char *text, uint8_t *out) {
  int16_t type = type_of(id);
  switch (type) {
    case DB_TYPE_STRING: {
      int32_t index = string_pool_add_locked(text);
      if (index < 0) return false;
      write_be(out, 3, static_cast<uint32_t>(index));
      return true;
    }
    case DB_TYPE_BOOL:
      out[0] = static_cast<uint8_t>(number_of(text) & 0xff);
      return true;
    case DB_TYPE_SMALLINT:
      write_be(out, 2, number_of(text) & 0xffff);
      return true;
    case DB_TYPE_CHAR:
      out[0] = static_cast<uint8_t>(text[0]);
      return true;
    case DB_TYPE_DATE:
      // Two's complement, so that dates before 1970 (old recordings) keep
      // their year: 1901 to 2038 fit, as in a 32-bit time_t.
      write_be(out, 4, static_cast<uint32_t>(static_cast<int32_t>(upnp_convert_date_time_to_long(text))));
      return true;
    case DB_TYPE_UINT:
      write_be(out, 4, id == DB_PROP_ID ? getRecord(text) : number_of(text));
      return true;
    case DB_TYPE_TIME:
      write_be(out, 4,
               id == DB_PROP_DURATION ? static_cast<uint32_t>(upnp_convert_time_to_long(text)) : number_of(text));
      return true;
    case DB_TYPE_SIZE:
      write_be(out, 8, strtoull(text, nullptr, 10));
      return true;
    case DB_TYPE_DATA:
      write_be(out, 4, number_of(text));
      return true;
    default:
      return false;
  }
}

// Encodes a typed value of the property's own type.
bool encode_value(int id, const compact_value &v, uint8_t *out) {
  int16_t type = type_of(id);
  switch (type) {
    case DB_TYPE_STRING:
      return encode_text(id, v.text, out);
    case DB_TYPE_CHAR:
      out[0] = static_cast<uint8_t>(v.character);
      return true;
    case DB_TYPE_DATE:
      return encode_text(id, v.date, out);
    case DB_TYPE_SIZE:
      write_be(out, 8, v.size);
      return true;
    default:
      write_be(out, size_of_type(type), v.number);
      return true;
  }
}

void drop_text(const uint8_t *value) { string_pool_remove_locked(static_cast<int32_t>(read_be(value, 3))); }

// True when a value equals the property's default, so it is not kept.
bool is_default(int id, const compact_value &v) {
  const char *def = db_property_default_value(id);
  if (!def) return false;
  int16_t type = type_of(id);
  if (v.type == COMPACT_TYPE_TEXT || v.type == DB_TYPE_STRING) return v.text && strcmp(v.text, def) == 0;
  switch (type) {
    case DB_TYPE_DATE:
      return strcmp(v.date, def) == 0;
    case DB_TYPE_CHAR:
      return v.character == def[0];
    case DB_TYPE_BOOL:
    case DB_TYPE_SMALLINT:
    case DB_TYPE_UINT:
    case DB_TYPE_TIME:
      return v.number == number_of(def);
    default:
      return false;
  }
}

char g_allname[256];
bool g_allname_read = false;

// One cached item: its record beside the compact object, so a bucket walk
// needs no decoding.
struct cache_entry {
  uint32_t record;
  compact_object *compact;
};

using cache_bucket = std::vector<cache_entry, upnp_mem_allocator<cache_entry>>;
cache_bucket g_buckets[OBJECT_CACHE_BUCKETS];

}  // namespace

// The translated title of the "all" entries, which sorts first. Read once.
const char *upnp_database_allname_text() noexcept {
  if (!g_allname_read) {
    char *text = upnp_ini_file_translate("allname");
    snprintf(g_allname, sizeof g_allname, "%s", text ? text : "");
    if (text) upnp_free_impl(text);
    g_allname_read = true;
  }
  return g_allname;
}

uint32_t getRecord(const char *id) noexcept {
  if (!id) return 0;
  const char *r = strchr(id, 'R');
  if (!r) r = strchr(id, 'I');
  return static_cast<uint32_t>(strtoul(r ? r + 1 : id, nullptr, 10));
}

size_t object_cache_compact_size(const compact_object *c) noexcept {
  if (!c) return 0;
  size_t offset = 1;
  for (unsigned i = 0; i < c[0]; ++i) offset += 1 + size_of_type(type_of(c[offset]));
  return offset;
}

compact_value compact_value_text(const char *text) noexcept {
  compact_value v{};
  v.type = COMPACT_TYPE_TEXT;
  v.text = text;
  return v;
}

compact_value compact_value_number(int16_t type, uint32_t number) noexcept {
  compact_value v{};
  v.type = type;
  v.number = number;
  return v;
}

compact_object *object_cache_store(const db_object *object) noexcept {
  std::vector<uint8_t> bytes(1, 0);
  unsigned count = 0;
  for (const db_object *node = object; node && count < 255; node = node->next) {
    int id = node->id;
    if (id <= 0 || id > 255 || is_derived(id) || !node->value || !node->value[0]) continue;
    if (strcmp(node->value, g_strDeletedMarker) == 0) continue;
    const char *def = db_property_default_value(id);
    if (def && strcmp(def, node->value) == 0) continue;
    uint8_t value[8];
    if (!encode_text(id, node->value, value)) continue;
    bytes.push_back(static_cast<uint8_t>(id));
    bytes.insert(bytes.end(), value, value + size_of_type(type_of(id)));
    ++count;
  }
  if (count == 0) return nullptr;
  bytes[0] = static_cast<uint8_t>(count);
  auto *c = static_cast<compact_object *>(upnp_malloc_impl(bytes.size()));
  if (!c) {
    // The pool references taken for the entries go again.
    compact_object *tmp = bytes.data();
    size_t offset = 1;
    for (unsigned i = 0; i < count; ++i) {
      if (type_of(tmp[offset]) == DB_TYPE_STRING) drop_text(tmp + offset + 1);
      offset += 1 + size_of_type(type_of(tmp[offset]));
    }
    return nullptr;
  }
  memcpy(c, bytes.data(), bytes.size());
  return c;
}

void object_cache_release(compact_object *c) noexcept {
  if (!c) return;
  size_t offset = 1;
  for (unsigned i = 0; i < c[0]; ++i) {
    int16_t type = type_of(c[offset]);
    if (type == DB_TYPE_STRING) drop_text(c + offset + 1);
    offset += 1 + size_of_type(type);
  }
  upnp_free_impl(c);
}

db_object *object_cache_convert_from_compact_object(const compact_object *c) noexcept {
  if (!c) return nullptr;
  db_object *object = nullptr;
  size_t offset = 1;
  for (unsigned i = 0; i < c[0]; ++i) {
    int id = c[offset];
    int16_t type = type_of(id);
    const uint8_t *p = c + offset + 1;
    char buffer[COMPACT_DATE_SIZE];
    char *text = nullptr;
    switch (type) {
      case DB_TYPE_STRING: {
        const char *pooled = string_pool_get_string(static_cast<int32_t>(read_be(p, 3)));
        text = upnp_strdup_impl(pooled ? pooled : "");
        break;
      }
      case DB_TYPE_BOOL:
        snprintf(buffer, sizeof buffer, "%d", p[0]);
        break;
      case DB_TYPE_SMALLINT:
        write_decimal(buffer, read_be(p, 2));
        break;
      case DB_TYPE_UINT:
        write_decimal(buffer, read_be(p, 4));
        break;
      case DB_TYPE_CHAR:
        buffer[0] = static_cast<char>(p[0]);
        buffer[1] = '\0';
        break;
      case DB_TYPE_DATE: {
        time_t t = date_of(p);
        upnp_time_convertToGMT(&t, buffer, sizeof buffer);
        break;
      }
      case DB_TYPE_TIME:
        if (id == DB_PROP_DURATION)
          text = upnp_duration_to_string(read_be(p, 4));
        else
          write_decimal(buffer, read_be(p, 4));
        break;
      case DB_TYPE_SIZE:
        write_decimal(buffer, read_be(p, 8));
        break;
      default:
        write_decimal(buffer, read_be(p, 4));
        break;
    }
    if (!text && type != DB_TYPE_STRING && !(type == DB_TYPE_TIME && id == DB_PROP_DURATION))
      text = upnp_strdup_impl(buffer);
    if (text) object = db_object_add_prop(object, id, text, 0);
    offset += 1 + size_of_type(type);
  }
  return object;
}

int32_t object_cache_get_text_index(const compact_object *c, int id) noexcept {
  if (type_of(id) != DB_TYPE_STRING) return STRING_POOL_NO_INDEX;
  size_t at = find_entry(c, id);
  return at ? static_cast<int32_t>(read_be(c + at + 1, 3)) : STRING_POOL_NO_INDEX;
}

compact_value object_cache_get_prop(const compact_object *c, int id) noexcept {
  compact_value v{};
  int16_t type = type_of(id);
  v.type = type;
  size_t at = find_entry(c, id);
  if (at) {
    const uint8_t *p = c + at + 1;
    switch (type) {
      case DB_TYPE_STRING:
        v.text = string_pool_get_string(static_cast<int32_t>(read_be(p, 3)));
        break;
      case DB_TYPE_CHAR:
        v.character = static_cast<char>(p[0]);
        break;
      case DB_TYPE_DATE: {
        time_t t = date_of(p);
        upnp_time_convertToGMT(&t, v.date, sizeof v.date);
        break;
      }
      case DB_TYPE_SIZE:
        v.size = read_be(p, 8);
        break;
      default:
        v.number = static_cast<uint32_t>(read_be(p, size_of_type(type)));
        break;
    }
    return v;
  }
  const char *def = db_property_default_value(id);
  if (!def) return v;
  switch (type) {
    case DB_TYPE_STRING:
      v.text = def;
      break;
    case DB_TYPE_CHAR:
      v.character = def[0];
      break;
    case DB_TYPE_DATE:
      snprintf(v.date, sizeof v.date, "%s", def);
      break;
    case DB_TYPE_SIZE:
      v.size = strtoull(def, nullptr, 10);
      break;
    default:
      v.number = number_of(def);
      break;
  }
  return v;
}

compact_object *object_cache_set_prop(compact_object *c, int id, const compact_value *value) noexcept {
  if (!value || id <= 0 || id > 255 || is_derived(id)) return c;
  int16_t type = type_of(id);
  bool text_value = value->type == COMPACT_TYPE_TEXT || value->type == DB_TYPE_STRING;
  if (text_value && !value->text) return c;
  if (value->type != COMPACT_TYPE_TEXT && value->type != type) {
    puts("missmatch on data types");
    UPNP_ASSERT(value->type == COMPACT_TYPE_TEXT || value->type == type);
    return c;
  }
  if (is_default(id, *value)) return object_cache_remove_prop(c, id);
  uint8_t encoded[8];
  bool ok = value->type == COMPACT_TYPE_TEXT ? encode_text(id, value->text, encoded) : encode_value(id, *value, encoded);
  if (!ok) return c;
  size_t width = size_of_type(type);
  size_t at = find_entry(c, id);
  if (at) {
    if (type == DB_TYPE_STRING) drop_text(c + at + 1);
    memcpy(c + at + 1, encoded, width);
    return c;
  }
  size_t old_size = object_cache_compact_size(c);
  if (c && c[0] == 255) {
    if (type == DB_TYPE_STRING) drop_text(encoded);
    return c;
  }
  size_t new_size = (old_size ? old_size : 1) + 1 + width;
  auto *grown = static_cast<compact_object *>(upnp_malloc_impl(new_size));
  if (!grown) {
    if (type == DB_TYPE_STRING) drop_text(encoded);
    return c;
  }
  if (c) {
    memcpy(grown, c, old_size);
    upnp_free_impl(c);
  } else {
    grown[0] = 0;
    old_size = 1;
  }
  grown[0] = static_cast<uint8_t>(grown[0] + 1);
  grown[old_size] = static_cast<uint8_t>(id);
  memcpy(grown + old_size + 1, encoded, width);
  return grown;
}

compact_object *object_cache_remove_prop(compact_object *c, int id) noexcept {
  size_t at = find_entry(c, id);
  if (!at) return c;
  int16_t type = type_of(id);
  size_t width = 1 + size_of_type(type);
  size_t size = object_cache_compact_size(c);
  if (type == DB_TYPE_STRING) drop_text(c + at + 1);
  memmove(c + at, c + at + width, size - at - width);
  c[0] = static_cast<uint8_t>(c[0] - 1);
  size -= width;
  auto *shrunk = static_cast<compact_object *>(upnp_malloc_impl(size));
  if (!shrunk) return c;
  memcpy(shrunk, c, size);
  upnp_free_impl(c);
  return shrunk;
}

namespace {

// Texts of one property: an absent text first, the translated "allname"
// title before every other title, the rest by the rule X_BrowseByLetter
// finds its start with (case and accents folded), so that a letter's
// titles stand together; texts that rule finds equal go byte-wise, which
// keeps the order strict.
int compare_texts(const char *a, const char *b, int id) {
  if (!a || !b) return !a && !b ? 0 : !a ? -1 : 1;
  // The keys of a sort are the pool's texts, one copy for each value: the
  // same address is the same text, which a library of albums and artists
  // compares often.
  if (a == b) return 0;
  if (id == DB_PROP_DC_TITLE) {
    const char *all = upnp_database_allname_text();
    if (all[0]) {
      // The first bytes first: a sort compares titles millions of times.
      bool a_all = a[0] == all[0] && strcmp(a, all) == 0, b_all = b[0] == all[0] && strcmp(b, all) == 0;
      // Both "all" entries are equal, so the order stays strict.
      if (a_all != b_all) return a_all ? -1 : 1;
    }
  }
  int r = upnp_utf8_stricmp(a, b);
  if (r == 0) r = strcmp(a, b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace

int compare_compact_object_prop(const compact_object *lhs, const compact_object *rhs, int id) noexcept {
  if (!lhs || !rhs) return !lhs && !rhs ? 0 : !lhs ? 1 : -1;
  if (type_of(id) == DB_TYPE_DATE) {
    // Two stored dates compare as their seconds: the text form of a 32-bit
    // time (years 1901 to 2038) sorts in the same order, and a sort would
    // otherwise format both dates at every comparison.
    size_t x = find_entry(lhs, id), y = find_entry(rhs, id);
    if (x && y) {
      int32_t a = static_cast<int32_t>(read_be(lhs + x + 1, 4)), b = static_cast<int32_t>(read_be(rhs + y + 1, 4));
      return a < b ? -1 : a > b ? 1 : 0;
    }
  }
  compact_value a = object_cache_get_prop(lhs, id);
  compact_value b = object_cache_get_prop(rhs, id);
  switch (a.type) {
    case DB_TYPE_STRING:
      return compare_texts(a.text, b.text, id);
    case DB_TYPE_CHAR:
      return a.character < b.character ? -1 : a.character > b.character ? 1 : 0;
    case DB_TYPE_DATE: {
      int r = strcmp(a.date, b.date);
      return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    case DB_TYPE_SIZE:
      return a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
    case DB_TYPE_DATA:
      return a.number == b.number ? 0 : a.number < b.number ? 1 : -1;
    default:
      // Bool, smallint, uint and time: unsigned numbers; equal values are
      // equal, so a sort by a flag is a strict order.
      return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
  }
}

compact_sort_key object_cache_sort_key(const compact_object *c, int id) noexcept {
  compact_sort_key key{nullptr, 0};
  int16_t type = type_of(id);
  if (type == DB_TYPE_DATE) {
    // A stored date after every absent one (no date property has a default
    // value, so an absent date reads as the empty text), in seconds order.
    size_t at = find_entry(c, id);
    if (at) key.number = 1 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(read_be(c + at + 1, 4))) +
                                                   INT64_C(2147483648));
    return key;
  }
  if (type == DB_TYPE_STRING) {
    // The text, as object_cache_get_prop reads it, without filling a whole
    // value: titles are the keys of most orders.
    size_t at = find_entry(c, id);
    key.text = at ? string_pool_get_string(static_cast<int32_t>(read_be(c + at + 1, 3))) : db_property_default_value(id);
    return key;
  }
  if (id >= 0 && id < 256 && !find_entry(c, id)) {
    key.number = types().absent_keys[id];
    return key;
  }
  compact_value v = object_cache_get_prop(c, id);
  switch (type) {
    case DB_TYPE_STRING:
      key.text = v.text;
      break;
    case DB_TYPE_CHAR:
      // char may be signed or not; the key keeps the host's order.
      key.number = static_cast<uint64_t>(static_cast<int>(v.character) - CHAR_MIN);
      break;
    case DB_TYPE_SIZE:
      key.number = v.size;
      break;
    case DB_TYPE_DATA:
      // Data handles sort in falling order.
      key.number = UINT32_MAX - v.number;
      break;
    default:
      key.number = v.number;
      break;
  }
  return key;
}

int compare_compact_sort_keys(const compact_sort_key &lhs, const compact_sort_key &rhs, int id) noexcept {
  if (type_of(id) == DB_TYPE_STRING) return compare_texts(lhs.text, rhs.text, id);
  return lhs.number < rhs.number ? -1 : lhs.number > rhs.number ? 1 : 0;
}

// ---- the cache ----

void init_object_cache() noexcept {
  for (auto &bucket : g_buckets) cache_bucket().swap(bucket);
}

void exit_object_cache() noexcept {
  for (auto &bucket : g_buckets) {
    for (cache_entry &e : bucket) object_cache_release(e.compact);
    cache_bucket().swap(bucket);
  }
}

void upnp_database_object_cache_add_or_update(const db_object *object) noexcept {
  if (!object) return;
  const char *id = db_object_get_prop(object, DB_PROP_ID);
  if (!id) return;
  const char *cls = db_object_get_prop(object, DB_PROP_UPNP_CLASS);
  if (cls && strstr(cls, "container")) return;
  uint32_t record = getRecord(id);
  compact_object *compact = object_cache_store(object);
  if (!compact) return;
  cache_bucket &bucket = g_buckets[record & (OBJECT_CACHE_BUCKETS - 1)];
  for (cache_entry &e : bucket) {
    if (e.record != record) continue;
    object_cache_release(e.compact);
    e.compact = compact;
    return;
  }
  bucket.push_back({record, compact});
}

void upnp_database_object_cache_remove(uint32_t record) noexcept {
  cache_bucket &bucket = g_buckets[record & (OBJECT_CACHE_BUCKETS - 1)];
  for (size_t i = 0; i < bucket.size(); ++i) {
    if (bucket[i].record != record) continue;
    object_cache_release(bucket[i].compact);
    bucket[i] = bucket.back();
    bucket.pop_back();
    if (bucket.empty()) cache_bucket().swap(bucket);
    return;
  }
}

const compact_object *upnp_database_object_cache_get_compact_object_by_index(uint32_t record) noexcept {
  for (const cache_entry &e : g_buckets[record & (OBJECT_CACHE_BUCKETS - 1)])
    if (e.record == record) return e.compact;
  return nullptr;
}

db_object *upnp_database_object_cache_get_by_index(uint32_t record) noexcept {
  return object_cache_convert_from_compact_object(upnp_database_object_cache_get_compact_object_by_index(record));
}

uint32_t upnp_database_object_cache_count() noexcept {
  size_t n = 0;
  for (const auto &bucket : g_buckets) n += bucket.size();
  return static_cast<uint32_t>(n);
}

size_t upnp_database_object_cache_bytes() noexcept {
  size_t n = 0;
  for (const auto &bucket : g_buckets) {
    n += bucket.capacity() * sizeof(cache_entry);
    for (const cache_entry &e : bucket) n += object_cache_compact_size(e.compact);
  }
  return n;
}
