/*
 * Turns ResElem rows into media objects and back, and runs the statements that read, store and
 * delete them. resPairs decides which properties travel in a column of their own and the rest goes
 * as one text into the metadata slot, so dbx_res_fill and dbx_res_extract must follow the same
 * table. Reading fetches a RowSet and makes an object of each row; storing looks the row up and
 * then updates or inserts it, both under g_dbx_section.
 */
#include "dbx_reselem.h"

#include <cstdio>

#include "db_object.h"
#include "dbx_int.h"
#include "dbx_schema.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"

namespace {

constexpr char k_source[] = "server/sqlite/reselem";

// Frees the former text before it stores the copy, so a slot that dbx_res_fill has already set can
// be set again. False means no memory and leaves the slot null.
bool set_slot(Row *row, int32_t column, const char *value) {
  if (row->value[column]) upnp_free_impl(row->value[column]);
  row->value[column] = upnp_strdup_impl(value);
  return row->value[column] != nullptr;
}

}  // namespace

int dbx_reselem_init() noexcept {
  static const dbx_table_setup k_tables[] = {{resElem, "ResElem", "createTable(resElem,\"ResElem\")"}};
  // Resources are read by their item for every rendering of it.
  static const char *const k_indexes[] = {"CREATE INDEX IF NOT EXISTS ResElem_item_id ON ResElem (item_id);"};
  return DBX_CREATE_TABLES(k_tables, k_indexes);
}

// Starts from the properties in the metadata text and adds the paired columns to them.
// dbx_res_fill keeps paired properties out of that text, so a row it made does not bring one in
// from both places.
db_object *dbx_res_extract(const Row *row) noexcept {
  if (!row || row->count != DBX_RESELEM_COLUMNS) return nullptr;
  db_object *object = dbx__parse_column(row->value[DBX_RESELEM_METADATA]);
  for (const dbx_pair &pair : resPairs) {
    const char *value = row->value[pair.column];
    if (!value) continue;
    char *copy = upnp_strdup_impl(value);
    if (!copy) {
      db_object_release(object);
      return nullptr;
    }
    object = db_object_add_prop(object, pair.property, copy, 0);
  }
  return object;
}

Row *dbx_res_fill(const db_object *object) noexcept {
  if (!object) {
    DBX_INVALID("pObject0 != NULL");
    return nullptr;
  }
  Row *row = dbx_row_alloc(DBX_RESELEM_COLUMNS);
  // The loop takes the paired properties out of this copy and what is left becomes the metadata
  // text, while the caller's object stays whole. A size, for example, ends in slot 1 and not in
  // the metadata.
  db_object *rest = db_object_copy(object);
  bool ok = row && rest;
  for (const dbx_pair &pair : resPairs) {
    if (!ok) break;
    const char *value = db_object_get_prop(object, pair.property);
    if (value) ok = set_slot(row, pair.column, value);
    rest = dbx__remove_all(rest, pair.property);
  }
  ok = ok && dbx__fill_text_form(row, DBX_RESELEM_METADATA, rest);
  db_object_release(rest);
  if (ok) return row;
  dbx_row_free(row);
  return nullptr;
}

int upnp_database_item_res_get(int32_t item_id, db_object ***objects, int32_t *count) noexcept {
  if (!objects || !count) {
    DBX_INVALID(!objects ? "pppObjects != NULL" : "pnCount != NULL");
    return UPNP_E_BAD_PARAM;
  }
  *objects = nullptr;
  *count = 0;
  upnp_string *sql = dbx__sql("SELECT * FROM ResElem WHERE item_id = %ld;", static_cast<long>(item_id));
  if (!sql) return UPNP_E_NO_MEMORY;
  RowSet rows{};
  if (dbx_query3(&sql, &rows) != UPNP_OK) {
    DBX_FAILED("dbx_query3(&pSql,&RowSet)");
    dbx_rowset_free(&rows);
    return UPNP_E_FAILED;
  }
  int rc = UPNP_OK;
  if (rows.count > 0) {
    auto *list = static_cast<db_object **>(upnp_calloc_impl(static_cast<size_t>(rows.count), sizeof(db_object *)));
    if (!list) {
      rc = UPNP_E_NO_MEMORY;
    } else {
      for (int32_t i = 0; i < rows.count; ++i) list[i] = dbx_res_extract(rows.rows[i]);
      *objects = list;
      *count = rows.count;
    }
  }
  dbx_rowset_free(&rows);
  return rc;
}

int upnp_database_item_res_add_or_update(int32_t item_id, const char *path, const db_object *object) noexcept {
  int rc = UPNP_OK;
  char *escaped = DBX_ESCAPE_ARGUMENT(path, "strExtraFilename != NULL", "strEscapedExtraFilename", &rc);
  if (!escaped) return rc;
  upnp_string *sql = dbx__sql("SELECT * FROM ResElem WHERE item_id = %ld AND extrafilename = '%s';",
                              static_cast<long>(item_id), escaped);
  upnp_free_impl(escaped);
  if (!sql) return UPNP_E_NO_MEMORY;
  // The lookup and the write belong together against a second writer.
  upnp_lock_guard lock(&g_dbx_section);
  Row *found = nullptr;
  if (dbx_query1(&sql, &found) != UPNP_OK) {
    DBX_FAILED("dbx_query1(&pSql,&pRow)");
    return UPNP_E_FAILED;
  }
  Row *row = dbx_res_fill(object);
  // An int32_t needs at most 11 characters, as in -2147483648, so 16 bytes hold it with its
  // terminator.
  char item_text[16];
  snprintf(item_text, sizeof item_text, "%ld", static_cast<long>(item_id));
  // A row without its item or path could never be found again.
  bool ok = row && set_slot(row, DBX_RESELEM_ITEM_ID, item_text) && set_slot(row, DBX_RESELEM_EXTRAFILENAME, path);
  // Stands when the row could not be made; a null object, which also gives no row, is told apart
  // below.
  rc = UPNP_E_NO_MEMORY;
  if (ok) {
    // The key of the row found selects the update; without a key the write becomes an insert.
    const char *key = found && found->count == DBX_RESELEM_COLUMNS ? found->value[DBX_RESELEM_RESELEM_ID] : nullptr;
    rc = dbx__run(key ? buildUpdateSql(resElem, "ResElem", row, "reselem_id", key)
                      : buildInsertSql(resElem, "ResElem", row));
  } else if (!object) {
    rc = UPNP_E_BAD_PARAM;
  }
  dbx_row_free(row);
  dbx_row_free(found);
  return rc;
}

// Matches by path alone, whatever the item: extrafilename is UNIQUE, so at most one row goes.
int upnp_database_item_res_delete(const char *path) noexcept {
  int rc = UPNP_OK;
  char *escaped = DBX_ESCAPE_ARGUMENT(path, "strExtraFilename != NULL", "strEscapedExtraFilename", &rc);
  if (!escaped) return rc;
  upnp_string *sql = dbx__sql("DELETE FROM ResElem WHERE extrafilename = '%s'", escaped);
  upnp_free_impl(escaped);
  return dbx__run(sql);
}

int upnp_database_item_res_delete_all(int32_t item_id) noexcept {
  return dbx__run(dbx__sql("DELETE FROM ResElem WHERE item_id = %ld;", static_cast<long>(item_id)));
}
