#include "upnp_cds_createobject.h"

#include "db_object.h"

int32_t db_createobject_add_to_db_persistent(db_object *object, const char *) noexcept {
  db_object_release(object);
  return 0;
}

int32_t db_createobject_add_to_db(db_object *object, const char *path, int32_t) noexcept {
  return db_createobject_add_to_db_persistent(object, path);
}
