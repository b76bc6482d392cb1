#include "kvs_views.h"

#include <cstdlib>
#include <cstring>

#include "db_object.h"
#include "upnp_charset.h"

CriticalSection g_views_section;

void views_init() noexcept { InitializeCriticalSection(&g_views_section); }
void views_release() noexcept {}

int views_add_or_update_object(db_object *object, db_object *old) noexcept {
  if ((object && !db_object_get_prop(object, DB_PROP_DC_TITLE)) || (old && !db_object_get_prop(old, DB_PROP_DC_TITLE)))
    return 14;
  return 0;
}

int views_remove_object(db_object *object) noexcept {
  return object && !db_object_get_prop(object, DB_PROP_DC_TITLE) ? 14 : 0;
}

db_object *views_read_object(const char *, const char *) noexcept { return nullptr; }

const char *upnp_database_map_object_id(const char *object_id, int) noexcept { return object_id; }

int database_compare_generic(const db_object *a, const db_object *b, int property) noexcept {
  const char *x = db_object_get_prop(a, property);
  const char *y = db_object_get_prop(b, property);
  if (!x) return y ? -1 : 0;
  if (!y) return 1;
  if (property == DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER) {
    long m = strtol(x, nullptr, 10), n = strtol(y, nullptr, 10);
    return m < n ? -1 : m > n ? 1 : 0;
  }
  int order = upnp_utf8_stricmp(x, y);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int upnp_database_compare_is_equal(const db_object *a, const db_object *b) noexcept {
  if (!a || !b) return 0;
  int nodes = 0;
  for (const db_object *node = a; node; node = node->next) ++nodes;
  for (const db_object *node = b; node; node = node->next) --nodes;
  if (nodes != 0) return 0;
  for (const db_object *node = b; node; node = node->next)
    if (database_compare_generic(a, b, node->id) != 0) return 0;
  return 1;
}

const char *g_strClassifiedID = nullptr;

db_object *views_read_child(const char *, const db_object *, uint32_t) noexcept { return nullptr; }

void views_set_sort(const db_object *, const char *) noexcept {}

uint32_t views_id_to_record(const char *object_id) noexcept {
  if (!object_id) return 0;
  const char *p = strrchr(object_id, 'R');
  if (!p) p = strrchr(object_id, 'I');
  if (!p) p = strrchr(object_id, '$');
  p = p ? p + 1 : object_id;
  return static_cast<unsigned int>(strtoul(p, nullptr, 10));
}

db_object *upnp_database_views_get_object_by_index(int32_t) noexcept { return nullptr; }

db_object *upnp_database_object_cache_get_by_index(uint32_t) noexcept { return nullptr; }

const char *upnp_database_get_persistant_id(const char *) noexcept { return nullptr; }
