#include "kvs_views.h"

#include "db_object.h"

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
