#include "dbx_item.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "db_object.h"
#include "dbx_int.h"
#include "dbx_schema.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"

namespace {

constexpr char k_source[] = "server/sqlite/item";
// Result of read_item when the statement ran but found no row.
constexpr int k_no_row = -1;

void record_text(int32_t record, char (&text)[16]) { snprintf(text, sizeof text, "%ld", static_cast<long>(record)); }

// "SELECT <every column> FROM Item WHERE <key_column>=?".
std::string whole_row_select(const char *key_column) {
  std::string sql = "SELECT ";
  for (int i = 0; itemTable[i].name; ++i) sql += std::string(i ? "," : "") + itemTable[i].name;
  return sql + " FROM Item WHERE " + key_column + "=?;";
}

// Runs a select of whole Item rows and reads the first one. 0 with the
// objects, k_no_row, 8 or 14.
int read_item(upnp_string *sql, db_object **object, db_object **user) {
  *object = nullptr;
  if (user) *user = nullptr;
  if (!sql) return UPNP_E_NO_MEMORY;
  Row *row = nullptr;
  int rc = dbx_query1(&sql, &row);
  if (rc != UPNP_OK) return UPNP_E_FAILED;
  if (!row) return k_no_row;
  rc = dbx_item_extract(row, object, user);
  dbx_row_free(row);
  if (rc != UPNP_OK) DBX_FAILED("dbx_item_extract(pRow,pObject,pOwnObject)");
  return rc;
}

// The whole-row read by filename or by item_id with the key bound: these
// run for every file of a scan, so their statements are kept prepared.
int read_item_by(const char *key_column, const char *key, db_object **object, db_object **user) {
  static const std::string by_filename = whole_row_select("filename");
  static const std::string by_record = whole_row_select("item_id");
  *object = nullptr;
  if (user) *user = nullptr;
  // The row is read where the statement holds it: the objects copy what
  // they keep.
  struct reading {
    db_object **object;
    db_object **user;
    int rc;
  } r{object, user, k_no_row};
  int rc = dbx__read_row_bound(
      strcmp(key_column, "filename") == 0 ? by_filename.c_str() : by_record.c_str(), key,
      [](const Row *row, void *context) {
        auto *in = static_cast<reading *>(context);
        in->rc = dbx_item_extract(row, in->object, in->user);
      },
      &r);
  if (rc != UPNP_OK) return UPNP_E_FAILED;
  if (r.rc != UPNP_OK && r.rc != k_no_row) DBX_FAILED("dbx_item_extract(pRow,pObject,pOwnObject)");
  return r.rc;
}

// What tells whether a file changed since its row was written: the
// record, the modification time and the size.
constexpr int k_stamp_properties[] = {DB_PROP_ID, DB_PROP_QH_MODIFICATION_TIME, DB_PROP_SIZE};

bool stamp_property(int id) {
  return std::find(std::begin(k_stamp_properties), std::end(k_stamp_properties), id) != std::end(k_stamp_properties);
}

// "SELECT metadata,<the column of each paired stamp property, in pair
// order> FROM Item WHERE filename=?".
const std::string &stamp_select() {
  static const std::string sql = [] {
    std::string text = std::string("SELECT ") + itemTable[DBX_ITEM_METADATA].name;
    for (const dbx_pair &pair : itemPairs)
      if (stamp_property(pair.property)) text += std::string(",") + itemTable[pair.column].name;
    return text + " FROM Item WHERE filename=?;";
  }();
  return sql;
}

db_object *start_walk(upnp_string *sql, dbx_item_find_context **context, bool (*skip)(uint32_t) = nullptr) {
  *context = nullptr;
  if (!sql) return nullptr;
  auto *walk = static_cast<dbx_item_find_context *>(upnp_calloc_impl(1, sizeof(dbx_item_find_context)));
  if (!walk) {
    upnp_string_free(sql);
    return nullptr;
  }
  if (dbx_query2(&sql, &walk->ids) != UPNP_OK) {
    dbx_set_free(&walk->ids);
    upnp_free_impl(walk);
    return nullptr;
  }
  walk->skip = skip;
  *context = walk;
  return upnp_database_item_find_next_by_location(context);
}

// True when the first node of id carries the deleted marker.
bool has_marker(const db_object *object, int id) {
  for (const db_object *node = object; node; node = node->next)
    if (node->id == id) return strcmp(node->value, g_strDeletedMarker) == 0;
  return false;
}

// The columns of the properties the object carries with the deleted
// marker, set to NULL: a marked property is an explicit deletion, which the
// row builder cannot say (an empty slot leaves its column as it is). The
// path and the record number are never cleared. Null when there are none or
// memory runs out.
upnp_string *clear_marked_columns(const db_object *object, const char *key_column, const char *key_value) {
  upnp_string *sql = nullptr;
  for (const dbx_pair &pair : itemPairs) {
    if (pair.property == DB_PROP_ID || pair.property == DB_PROP_RES) continue;
    const char *value = db_object_get_prop_marked(object, pair.property);
    if (value || !has_marker(object, pair.property)) continue;
    sql = upnp_string_sprintf(sql, "%s%s=NULL", sql ? "," : "UPDATE Item SET ", itemTable[pair.column].name);
    if (!sql) return nullptr;
  }
  if (!sql) return nullptr;
  char *escaped = dbx_escape(key_value);
  upnp_string *done = escaped ? upnp_string_sprintf(sql, " WHERE %s='%s';", key_column, escaped) : nullptr;
  if (escaped) upnp_free_impl(escaped);
  if (!done) upnp_string_free(sql);
  return done;
}

// Runs the update of a row and, when the object deletes paired properties,
// the clearing of their columns.
int update_row(const Row *row, const db_object *object, const char *key_column, const char *key_value) {
  upnp_string *clear = clear_marked_columns(object, key_column, key_value);
  upnp_lock_guard lock(&g_dbx_section);
  int rc = dbx__update_bound(itemTable, "Item", row, key_column, key_value);
  if (rc == UPNP_OK && clear) return dbx__run(clear);
  upnp_string_free(clear);
  return rc;
}

bool left_out_of_backup(const db_object *item) {
  const char *class_text = db_object_get_prop(item, DB_PROP_UPNP_CLASS);
  return is_online_item(item) || (class_text && strcmp(class_text, g_strClassFeedData) == 0);
}

// Appends the items of one location; false when a statement or a write
// failed.
bool backup_location(upnp_file *file, upnp_string *walk_sql) {
  bool ok = true;
  dbx_item_find_context *walk = nullptr;
  for (db_object *item = start_walk(walk_sql, &walk); item; item = upnp_database_item_find_next_by_location(&walk)) {
    if (!left_out_of_backup(item)) {
      item = db_object_remove_prop(item, DB_PROP_ID);
      if (db_object_save(item, file) != UPNP_OK) ok = false;
    }
    db_object_release(item);
    if (!ok) break;
  }
  // A walk that stopped on a failed read keeps its context.
  if (walk) ok = false;
  upnp_database_item_find_by_location_release(&walk);
  return ok;
}

}  // namespace

int dbx_item_init() noexcept {
  static const dbx_table_setup k_tables[] = {{itemTable, "Item", "createTable(itemTable,\"Item\")"}};
  // Locations are walked one after another: the walk reads the index of
  // its column instead of the whole table.
  static const char *const k_indexes[] = {"CREATE INDEX IF NOT EXISTS Item_location ON Item (location);"};
  return DBX_CREATE_TABLES(k_tables, k_indexes);
}

int dbx_item_extract(const Row *row, db_object **object, db_object **user) noexcept {
  if (!object) {
    DBX_INVALID("pObject != NULL");
    return UPNP_E_BAD_PARAM;
  }
  *object = nullptr;
  if (user) *user = nullptr;
  if (!row || row->count != DBX_ITEM_COLUMNS) return UPNP_E_FAILED;
  db_object *item = dbx__parse_column(row->value[DBX_ITEM_METADATA]);
  for (const dbx_pair &pair : itemPairs) {
    const char *value = row->value[pair.column];
    if (!value) continue;
    char *copy = upnp_strdup_impl(value);
    if (!copy) {
      db_object_release(item);
      return UPNP_E_NO_MEMORY;
    }
    item = db_object_add_prop(item, pair.property, copy, 0);
  }
  *object = item;
  if (user) *user = dbx__parse_column(row->value[DBX_ITEM_USERMETADATA]);
  return UPNP_OK;
}

Row *dbx_item_fill(const db_object *object, const db_object *user) noexcept {
  if (!object) return nullptr;
  Row *row = dbx_row_alloc(DBX_ITEM_COLUMNS);
  db_object *rest = db_object_copy(object);
  bool ok = row && rest;
  // The copy lists the nodes in reverse, so its text form reads back in the
  // object's own order. A column takes the value the object's getter gives
  // (the newest node), and every node of that property leaves the copy.
  for (const dbx_pair &pair : itemPairs) {
    if (!ok) break;
    const char *value = db_object_get_prop_marked(object, pair.property);
    if (value) {
      row->value[pair.column] = upnp_strdup_impl(value);
      ok = row->value[pair.column] != nullptr;
    }
    rest = dbx__remove_all(rest, pair.property);
  }
  ok = ok && dbx__fill_text_form(row, DBX_ITEM_METADATA, rest) && dbx__fill_text_form(row, DBX_ITEM_USERMETADATA, user);
  db_object_release(rest);
  if (ok) return row;
  dbx_row_free(row);
  return nullptr;
}

int upnp_database_item_add_empty(const char *path, int32_t *record) noexcept {
  if (!record) {
    DBX_INVALID("pnRecord != NULL");
    return UPNP_E_BAD_PARAM;
  }
  if (!path) {
    DBX_INVALID("strFilename != NULL");
    return UPNP_E_BAD_PARAM;
  }
  // No other thread's INSERT may come between this one and its row id. The
  // path is bound to a statement kept prepared: a scan adds a row per file.
  upnp_lock_guard lock(&g_dbx_section);
  Row *row = nullptr;
  int rc = dbx__query_row_bound("INSERT INTO Item (filename) VALUES (?);", path, &row);
  dbx_row_free(row);
  if (rc != UPNP_OK) return rc;
  if (dbx_get_last_insert_rowid(record) != UPNP_OK) {
    DBX_FAILED("dbx_get_last_insert_rowid(pnRecord)");
    return UPNP_E_FAILED;
  }
  return UPNP_OK;
}

int upnp_database_item_delete_by_path(const char *path) noexcept {
  int rc = UPNP_OK;
  char *escaped = DBX_ESCAPE_ARGUMENT(path, "strFilename != NULL", "strEscapedFilename", &rc);
  if (!escaped) return rc;
  // The time-seek table and the keyword rows of the file go with its item;
  // the subquery gives the stored path, whatever letter case the caller
  // used.
  upnp_string *sql = dbx__sql(
      "DELETE FROM SeekPoint WHERE seekitem_id IN (SELECT seekitem_id FROM SeekItem WHERE filename IN "
      "(SELECT filename FROM Item WHERE filename='%s'));"
      "DELETE FROM SeekItem WHERE filename IN (SELECT filename FROM Item WHERE filename='%s');"
      "DELETE FROM Keyword WHERE item_id IN (SELECT item_id FROM Item WHERE filename='%s');"
      "DELETE FROM Item WHERE filename='%s';",
      escaped, escaped, escaped, escaped);
  upnp_free_impl(escaped);
  upnp_lock_guard lock(&g_dbx_section);
  return dbx__run(sql);
}

void upnp_database_item_delete_by_location(int32_t location) noexcept {
  long id = location;
  upnp_string *sql = dbx__sql(
      "DELETE FROM SeekPoint WHERE seekitem_id IN (SELECT seekitem_id FROM SeekItem WHERE filename IN "
      "(SELECT filename FROM Item WHERE location = %ld));"
      "DELETE FROM SeekItem WHERE filename IN (SELECT filename FROM Item WHERE location = %ld);"
      "DELETE FROM Keyword WHERE item_id IN (SELECT item_id FROM Item WHERE location = %ld);"
      "DELETE FROM Item WHERE location = %ld;",
      id, id, id, id);
  upnp_lock_guard lock(&g_dbx_section);
  dbx__run(sql);
}

int upnp_database_item_get_by_record2(int32_t record, db_object **object, db_object **user) noexcept {
  if (!object) {
    DBX_INVALID("ppObject != NULL");
    return UPNP_E_BAD_PARAM;
  }
  char key[16];
  record_text(record, key);
  int rc = read_item_by("item_id", key, object, user);
  return rc == k_no_row ? UPNP_E_FAILED : rc;
}

db_object *upnp_database_item_get_by_record(int32_t record) noexcept {
  db_object *object = nullptr;
  upnp_database_item_get_by_record2(record, &object, nullptr);
  return object;
}

int upnp_database_item_get_by_path2(const char *path, db_object **object, db_object **user) noexcept {
  if (!path || !object) {
    DBX_INVALID(!path ? "strFilename != NULL" : "ppObject != NULL");
    return UPNP_E_BAD_PARAM;
  }
  int rc = read_item_by("filename", path, object, user);
  return rc == k_no_row ? UPNP_OK : rc;
}

db_object *upnp_database_item_get_by_path(const char *path) noexcept {
  db_object *object = nullptr;
  if (upnp_database_item_get_by_path2(path, &object, nullptr) != UPNP_OK) return nullptr;
  return object;
}

int upnp_database_item_get_stamp_by_path(const char *path, db_object **stamp) noexcept {
  if (!path || !stamp) {
    DBX_INVALID(!path ? "strFilename != NULL" : "ppStamp != NULL");
    return UPNP_E_BAD_PARAM;
  }
  *stamp = nullptr;
  struct reading {
    db_object *object;
    int rc;
  } r{nullptr, UPNP_OK};
  int rc = dbx__read_row_bound(
      stamp_select().c_str(), path,
      [](const Row *row, void *context) {
        auto *in = static_cast<reading *>(context);
        // Built as dbx_item_extract builds the whole object, so that each of
        // these properties reads the same from both.
        const char *metadata = row->value[0];
        db_object *object = metadata ? upnp_database_object_create_from_data_only(metadata, strlen(metadata),
                                                                                 k_stamp_properties,
                                                                                 std::size(k_stamp_properties))
                                     : nullptr;
        int32_t column = 1;
        for (const dbx_pair &pair : itemPairs) {
          if (!stamp_property(pair.property)) continue;
          const char *value = column < row->count ? row->value[column] : nullptr;
          ++column;
          if (!value) continue;
          char *copy = upnp_strdup_impl(value);
          if (!copy) {
            db_object_release(object);
            in->rc = UPNP_E_NO_MEMORY;
            return;
          }
          object = db_object_add_prop(object, pair.property, copy, 0);
        }
        in->object = object;
      },
      &r);
  if (rc != UPNP_OK) return UPNP_E_FAILED;
  *stamp = r.object;
  return r.rc;
}

int upnp_database_item_update_by_record2(int32_t record, const db_object *object, const db_object *user) noexcept {
  Row *row = dbx_item_fill(object, user);
  if (!row) return UPNP_E_FAILED;
  char key[16];
  record_text(record, key);
  // The row keeps its number whatever "id" the object carries.
  if (row->value[DBX_ITEM_ITEM_ID]) upnp_free_impl(row->value[DBX_ITEM_ITEM_ID]);
  row->value[DBX_ITEM_ITEM_ID] = upnp_strdup_impl(key);
  int rc = row->value[DBX_ITEM_ITEM_ID] ? update_row(row, object, "item_id", key)
                                        : static_cast<int>(UPNP_E_NO_MEMORY);
  dbx_row_free(row);
  return rc;
}

int upnp_database_item_update_by_path2(const char *path, const db_object *object, const db_object *user) noexcept {
  if (!path) {
    DBX_INVALID("strFilename != NULL");
    return UPNP_E_BAD_PARAM;
  }
  Row *row = dbx_item_fill(object, user);
  if (!row) {
    DBX_INVALID("pRow != NULL");
    return UPNP_E_BAD_PARAM;
  }
  int rc = update_row(row, object, "filename", path);
  dbx_row_free(row);
  return rc;
}

db_object *upnp_database_item_find_first_by_location(int32_t location, dbx_item_find_context **context) noexcept {
  if (!context) return nullptr;
  return start_walk(dbx__sql("SELECT item_id FROM Item WHERE location = %ld %s;", static_cast<long>(location), ""),
                    context);
}

db_object *upnp_database_item_find_first_by_location_skipping(int32_t location, bool (*skip)(uint32_t record),
                                                              dbx_item_find_context **context) noexcept {
  if (!context) return nullptr;
  return start_walk(dbx__sql("SELECT item_id FROM Item WHERE location = %ld;", static_cast<long>(location)), context,
                    skip);
}

db_object *upnp_database_item_find_first_by_location_and_folder(int32_t location, const char *folder,
                                                                dbx_item_find_context **context) noexcept {
  if (!context) return nullptr;
  *context = nullptr;
  char *escaped = dbx_escape(folder);
  if (!escaped) return nullptr;
  // SUBSTR counts characters and, applied to the column, compares without
  // its NOCASE collation: exactly the paths that begin with the folder text.
  // The folder is matched as a whole name: "/media/music" holds
  // "/media/music/a.mp3" but not "/media/music2/b.mp3".
  size_t length = strlen(escaped);
  const char *separator = length > 0 && escaped[length - 1] != '/' ? "/" : "";
  upnp_string *condition =
      dbx__sql("AND SUBSTR(filename,1,LENGTH('%s%s')) = '%s%s'", escaped, separator, escaped, separator);
  upnp_free_impl(escaped);
  if (!condition) return nullptr;
  upnp_string *sql =
      dbx__sql("SELECT item_id FROM Item WHERE location = %ld %s;", static_cast<long>(location), condition->data);
  upnp_string_free(condition);
  return start_walk(sql, context);
}

db_object *upnp_database_item_find_next_by_location(dbx_item_find_context **context) noexcept {
  if (!context || !*context) return nullptr;
  dbx_item_find_context *walk = *context;
  if (walk->ahead_at < walk->ahead_count) {
    db_object *object = walk->ahead[walk->ahead_at];
    walk->ahead[walk->ahead_at++] = nullptr;
    return object;
  }
  walk->ahead_count = 0;
  walk->ahead_at = 0;
  int32_t wanted = walk->read_ahead > 1 ? walk->read_ahead : 1;
  bool failed = false;
  {
    // Rows read ahead are read in one read transaction: each statement on
    // its own would take and drop the catalogue's file locks, which cost
    // more than the row itself when a start lists every stored item. The
    // database lock is held throughout, as for the write ring's slices,
    // so no other statement of this process runs inside it.
    upnp_lock_guard lock(&g_dbx_section);
    bool began = wanted > 1 && dbx__run_kept("BEGIN TRANSACTION;") == UPNP_OK;
    while (walk->ahead_count < wanted && walk->cursor < walk->ids.count) {
      if (walk->skip && walk->skip(static_cast<uint32_t>(walk->ids.items[walk->cursor]))) {
        ++walk->cursor;
        continue;
      }
      char key[16];
      record_text(walk->ids.items[walk->cursor], key);
      db_object *object = nullptr;
      int rc = read_item_by("item_id", key, &object, nullptr);
      if (rc != UPNP_OK && rc != k_no_row) {
        // The failed read is tried again by the next call.
        failed = true;
        break;
      }
      // A row deleted since the walk began is stepped over.
      if (rc == UPNP_OK) {
        walk->ahead_cursor[walk->ahead_count] = walk->cursor;
        walk->ahead[walk->ahead_count++] = object;
      }
      ++walk->cursor;
    }
    if (began) dbx__run_kept("COMMIT TRANSACTION;");
  }
  if (walk->ahead_count > 0) return upnp_database_item_find_next_by_location(context);
  if (!failed) upnp_database_item_find_by_location_release(context);
  return nullptr;
}

void upnp_database_item_find_set_read_ahead(dbx_item_find_context *context, int32_t count) noexcept {
  if (context) context->read_ahead = count < 1 ? 1 : count > DBX_ITEM_WALK_AHEAD ? DBX_ITEM_WALK_AHEAD : count;
}

void upnp_database_item_find_drop_ahead(dbx_item_find_context *context) noexcept {
  if (!context || context->ahead_at >= context->ahead_count) return;
  context->cursor = context->ahead_cursor[context->ahead_at];
  for (int32_t i = context->ahead_at; i < context->ahead_count; ++i) {
    db_object_release(context->ahead[i]);
    context->ahead[i] = nullptr;
  }
  context->ahead_count = 0;
  context->ahead_at = 0;
}

void upnp_database_item_find_by_location_release(dbx_item_find_context **context) noexcept {
  if (!context || !*context) return;
  upnp_database_item_find_drop_ahead(*context);
  dbx_set_free(&(*context)->ids);
  upnp_free_impl(*context);
  *context = nullptr;
}

int dbx_get_next_transcoding_task(db_object **object) noexcept {
  if (!object) {
    DBX_INVALID("ppObject != NULL");
    return UPNP_E_BAD_PARAM;
  }
  int rc = read_item(dbx__sql("SELECT * FROM Item WHERE transcodingpriority > 0 AND (transcodingstatus is NULL OR "
                              "transcodingstatus = 0) ORDER BY transcodingpriority DESC LIMIT 1;"),
                     object, nullptr);
  if (rc == k_no_row) return UPNP_OK;
  if (rc != UPNP_OK) DBX_FAILED("dbx_query1(&pSql,&pRow)");
  return rc;
}

int dbx_get_tasks_by_status(int32_t *count, int32_t status) noexcept {
  if (!count) {
    DBX_INVALID("pnCount != NULL");
    return UPNP_E_BAD_PARAM;
  }
  upnp_string *sql =
      status <= 0
          ? dbx__sql("SELECT COUNT(*) FROM Item WHERE transcodingpriority > 0 AND (transcodingstatus is NULL OR "
                     "transcodingstatus = 0);")
          : dbx__sql("SELECT COUNT(*) FROM Item WHERE transcodingpriority > 0 AND transcodingstatus = %ld;",
                     static_cast<long>(status));
  if (!sql) return UPNP_E_NO_MEMORY;
  Row *row = nullptr;
  int rc = dbx_query1(&sql, &row);
  if (rc != UPNP_OK) {
    DBX_FAILED("dbx_query1(&pSql,&pRow)");
    return UPNP_E_FAILED;
  }
  *count = row && row->count > 0 ? static_cast<int32_t>(dbx__column_number(row->value[0])) : 0;
  dbx_row_free(row);
  return UPNP_OK;
}

int dbx_set_transcoding_priority_by_location(int32_t location, int32_t priority) noexcept {
  return dbx__run(dbx__sql("UPDATE Item SET transcodingpriority = %ld WHERE location = %ld;",
                             static_cast<long>(priority), static_cast<long>(location)));
}

int dbx_set_transcoding_priority_by_path(const char *path, int32_t priority, int32_t *changed) noexcept {
  if (changed) *changed = 0;
  if (!path) {
    DBX_INVALID("strFilename != NULL");
    return UPNP_E_BAD_PARAM;
  }
  // The path comes from a request: it reaches the statement only as a
  // bound value.
  upnp_string *sql =
      dbx__sql("UPDATE Item SET transcodingpriority = %ld WHERE filename = ?1;", static_cast<long>(priority));
  if (!sql) return UPNP_E_NO_MEMORY;
  int rc = dbx_run_bound_text(sql->data, path, changed);
  upnp_string_free(sql);
  return rc;
}

int dbx_set_transcoding_status_by_location(int32_t location, int32_t status) noexcept {
  return dbx__run(dbx__sql("UPDATE Item SET transcodingstatus = %ld WHERE location = %ld;", static_cast<long>(status),
                             static_cast<long>(location)));
}

int dbx_change_transcoding_status(int32_t new_status, int32_t old_status) noexcept {
  return dbx__run(dbx__sql("UPDATE Item SET transcodingstatus = %ld WHERE transcodingstatus = %ld;",
                             static_cast<long>(new_status), static_cast<long>(old_status)));
}

int dbx_get_next_externally_inserted(db_object **object) noexcept {
  if (!object) {
    DBX_INVALID("ppObject != NULL");
    return UPNP_E_BAD_PARAM;
  }
  *object = nullptr;
  upnp_string *sql = buildSelectSql(itemTable, "Item", "externalyinserted", "1");
  if (sql) sql = upnp_string_concat(sql, " LIMIT 1;");
  db_object *item = nullptr;
  int rc = read_item(sql, &item, nullptr);
  if (rc == k_no_row) return UPNP_OK;
  if (rc != UPNP_OK) return rc;
  if (!item) return UPNP_E_FAILED;
  rc = dbx__run(dbx__sql("UPDATE Item SET externalyinserted = 0 WHERE item_id = %ld;",
                           static_cast<long>(db_object_get_numprop(item, DB_PROP_ID, 0))));
  if (rc != UPNP_OK) {
    db_object_release(item);
    return rc;
  }
  // The object says what the row now says, so writing it back does not
  // mark the row again.
  *object = db_object_set_prop(item, DB_PROP_EXTERNALLY_INSERTED, "0", 1);
  return UPNP_OK;
}

int dbx_create_user_metadata_backup(const char *file_name) noexcept {
  if (!file_name) {
    DBX_INVALID("strFilename != NULL");
    return UPNP_E_BAD_PARAM;
  }
  upnp_file_unlink(file_name);
  upnp_file *file = upnp_file_open_write(file_name);
  if (!file) return UPNP_E_FAILED;
  RowSet locations{};
  upnp_string *sql = dbx__sql("SELECT DISTINCT location FROM Item;");
  bool ok = sql && dbx_query3(&sql, &locations) == UPNP_OK;
  for (int32_t i = 0; ok && i < locations.count; ++i) {
    const char *location = locations.rows[i]->value[0];
    // Items that were never given a location are kept as well.
    upnp_string *walk = location ? dbx__sql("SELECT item_id FROM Item WHERE location = %ld;",
                                            static_cast<long>(dbx__column_number(location)))
                                 : dbx__sql("SELECT item_id FROM Item WHERE location IS NULL;");
    ok = walk && backup_location(file, walk);
  }
  dbx_rowset_free(&locations);
  if (upnp_file_flush(file) != 0) ok = false;
  upnp_file_close(file);
  if (!ok) DBX_FAILED("dbx_create_user_metadata_backup(strFilename)");
  return ok ? UPNP_OK : UPNP_E_FAILED;
}
