/*
 * Stores and reads back time-seek tables: one SeekItem row per file for the header fields, and
 * SeekPoint rows tied to it by seekitem_id. Writing looks the file up by name, updates or inserts
 * its row, replaces the points under g_dbx_section, then records the row id in the item's
 * qh:seek_id. Reading takes the same lookup and fetches points when isvbr is set. Throughout, a
 * seek id of 0 means that no row was found, so ids are set to 0 before each lookup.
 */
#include "dbx_timeseek.h"

#include <cstdio>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_int.h"
#include "dbx_item.h"
#include "dbx_schema.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"

namespace {

constexpr char k_source[] = "server/sqlite/timeseek";
// Must equal the number of columns the SELECT in dbx_timeseek_get names, since values are picked
// by position.
constexpr int32_t k_header_columns = 6;
// Counts seekitem_id too, which the point query selects but the reader doesn't copy.
constexpr int32_t k_point_columns = 3;

uint32_t column_u32(const char *text) { return static_cast<uint32_t>(dbx__column_number(text)); }

}  // namespace

int dbx_seekpoint_init() noexcept {
  static const dbx_table_setup k_tables[] = {
      {seekItem, "SeekItem", "createTable(seekItem,\"SeekItem\")"},
      {seekPoint, "SeekPoint", "createTable(seekPoint,\"SeekPoint\")"},
  };
  // The points of a table are read and replaced by their seek item.
  static const char *const k_indexes[] = {
      "CREATE INDEX IF NOT EXISTS SeekPoint_seekitem_id ON SeekPoint (seekitem_id);"};
  // The index names SeekPoint, so that table has to exist before the index statement can succeed.
  return DBX_CREATE_TABLES(k_tables, k_indexes);
}

// The points are a separate allocation reached through the record, so they go first; a table
// without points holds null there.
void upnp_timeseek_free(upnp_timeseek_info *info) noexcept {
  if (!info) return;
  if (info->points) upnp_free_impl(info->points);
  upnp_free_impl(info);
}

// Leaves point_count and points of the header untouched, so callers pass a zeroed record.
int dbx_timeseek_get(const char *file_name, upnp_timeseek_info *header, int32_t *seekitem_id) noexcept {
  if (!file_name || !header || !seekitem_id) {
    DBX_INVALID(!file_name ? "strFileName != NULL" : !header ? "pHeader != NULL" : "pnSeekId != NULL");
    return UPNP_E_BAD_PARAM;
  }
  // The name is placed between apostrophes in the statement, where an unescaped one would end the
  // text early.
  char *escaped = dbx_escape(file_name);
  if (!escaped) return UPNP_E_NO_MEMORY;
  upnp_string *sql = dbx__sql(
      "SELECT headerlength,packetlength,packetcount,packetduration,isvbr,seekitem_id FROM SeekItem WHERE filename = "
      "'%s';",
      escaped);
  upnp_free_impl(escaped);
  if (!sql) return UPNP_E_NO_MEMORY;
  Row *row = nullptr;
  int rc = dbx_query1(&sql, &row);
  // Success without a matching row still returns 0 here; callers tell it apart by the id they
  // preset.
  if (rc == UPNP_OK && row && row->count == k_header_columns) {
    header->headerlength = column_u32(row->value[0]);
    header->packetlength = column_u32(row->value[1]);
    header->packetcount = column_u32(row->value[2]);
    header->packetduration = column_u32(row->value[3]);
    header->isvbr = static_cast<int32_t>(dbx__column_number(row->value[4]));
    *seekitem_id = static_cast<int32_t>(dbx__column_number(row->value[5]));
  }
  dbx_row_free(row);
  return rc;
}

// Neither argument is checked for null here. The number of points isn't stored, and the new row's
// id isn't returned, so the caller looks the file up again.
int dbx_timeseek_add(const char *file_name, const upnp_timeseek_info *info) noexcept {
  char *escaped = dbx_escape(file_name);
  if (!escaped) return UPNP_E_NO_MEMORY;
  // The casts match the widths that %lu and %ld expect, as variable arguments aren't converted to
  // the format.
  upnp_string *sql = dbx__sql(
      "INSERT INTO SeekItem (filename,headerlength,packetlength,packetcount,packetduration,isvbr) VALUES "
      "('%s','%lu','%lu','%lu','%lu','%ld');",
      escaped, static_cast<unsigned long>(info->headerlength), static_cast<unsigned long>(info->packetlength),
      static_cast<unsigned long>(info->packetcount), static_cast<unsigned long>(info->packetduration),
      static_cast<long>(info->isvbr));
  upnp_free_impl(escaped);
  return dbx__run(sql);
}

// Updating in place keeps seekitem_id, so a qh:seek_id already recorded for the file stays valid.
int dbx_timeseek_set(int32_t seekitem_id, const upnp_timeseek_info *info) noexcept {
  return dbx__run(dbx__sql(
      "UPDATE SeekItem SET headerlength = '%lu', packetlength = '%lu', packetcount = '%lu', packetduration = '%lu', "
      "isvbr = '%ld' WHERE seekitem_id = %ld;",
      static_cast<unsigned long>(info->headerlength), static_cast<unsigned long>(info->packetlength),
      static_cast<unsigned long>(info->packetcount), static_cast<unsigned long>(info->packetduration),
      static_cast<long>(info->isvbr), static_cast<long>(seekitem_id)));
}

int dbx_seekpoint_delete(int32_t seekitem_id) noexcept {
  return dbx__run(dbx__sql("DELETE FROM SeekPoint WHERE seekitem_id = %ld;", static_cast<long>(seekitem_id)));
}

int dbx_seekpoint_add(const upnp_timeseek_point *point, int32_t seekitem_id) noexcept {
  return dbx__run(dbx__sql("INSERT INTO SeekPoint (packet,timeoffset,seekitem_id) VALUES ('%llu','%lu','%ld');",
                           static_cast<unsigned long long>(point->packet),
                           static_cast<unsigned long>(point->timeoffset), static_cast<long>(seekitem_id)));
}

int upnp_timeseek_write_info_impl(const char *file_name, const upnp_timeseek_info *info,
                                  int32_t *seekitem_id) noexcept {
  if (!file_name || !info || !seekitem_id) {
    DBX_INVALID(!file_name ? "strFileName != NULL" : !info ? "pSeekInfo != NULL" : "pnSeekId != NULL");
    return UPNP_E_BAD_PARAM;
  }
  // The file's row and its points change together.
  upnp_lock_guard lock(&g_dbx_section);
  // Just receives the old header; the lookup is made for the id.
  upnp_timeseek_info stored{};
  int32_t id = 0;
  if (dbx_timeseek_get(file_name, &stored, &id) != UPNP_OK) {
    DBX_FAILED("dbx_timeseek_get(strFileName,&info,&nSeekId)");
    return UPNP_E_FAILED;
  }
  // An existing row loses its points before the new ones are added: without that, 100 old and 80
  // new points would read back as 180. A new row is inserted and then looked up to learn its id.
  if (id != 0) {
    if (dbx_seekpoint_delete(id) != UPNP_OK || dbx_timeseek_set(id, info) != UPNP_OK) {
      DBX_FAILED("dbx_timeseek_set(nSeekId,pSeekInfo)");
      return UPNP_E_FAILED;
    }
  } else if (dbx_timeseek_add(file_name, info) != UPNP_OK || dbx_timeseek_get(file_name, &stored, &id) != UPNP_OK) {
    DBX_FAILED("dbx_timeseek_add(strFileName,pSeekInfo)");
    return UPNP_E_FAILED;
  }
  *seekitem_id = id;
  // Points go in array order, which the reader relies on; a count of 0 or a null array stores the
  // header alone.
  for (int32_t i = 0; i < info->point_count && info->points; ++i) {
    int rc = dbx_seekpoint_add(&info->points[i], id);
    if (rc != UPNP_OK) {
      DBX_FAILED("dbx_seekpoint_add(&pSeekInfo->points[i],nSeekId)");
      return rc;
    }
  }
  return UPNP_OK;
}

int upnp_timeseek_write_info(const char *file_name, const upnp_timeseek_info *info) noexcept {
  int32_t id = 0;
  if (upnp_timeseek_write_info_impl(file_name, info, &id) != UPNP_OK) {
    DBX_FAILED("upnp_timeseek_write_info_impl(strFileName,pSeekInfo,&nSeekId)");
    return UPNP_E_FAILED;
  }
  db_object *item = nullptr;
  db_object *own = nullptr;
  // The lookup hands back two objects, and both are released here once the update is done.
  if (upnp_database_item_get_by_path2(file_name, &item, &own) != UPNP_OK || !item) {
    DBX_FAILED("upnp_database_item_get_by_path2(strFileName,&pObject,&pOwnObject)");
    db_object_release(own);
    return UPNP_E_FAILED;
  }
  char *text = dbx__number_text(id);
  // Stands as the result if the id's text can't be made, so that path still reaches the releases
  // below.
  int rc = UPNP_E_NO_MEMORY;
  if (text) {
    // The call returns the object to use from here on, so its result replaces item.
    item = db_object_set_prop(item, DB_PROP_QH_SEEK_ID, text, 0);
    rc = upnp_database_item_update_by_path2(file_name, item, own);
  }
  db_object_release(item);
  db_object_release(own);
  return rc;
}

int upnp_timeseek_read_info(const char *file_name, upnp_timeseek_info **info) noexcept {
  if (!file_name || !info) {
    DBX_INVALID(!file_name ? "strFileName != NULL" : "ppSeekInfo != NULL");
    return UPNP_E_BAD_PARAM;
  }
  upnp_timeseek_info header{};
  int32_t id = 0;
  if (dbx_timeseek_get(file_name, &header, &id) != UPNP_OK) {
    DBX_FAILED("dbx_timeseek_get(strFileName,&info,&nSeekId)");
    return UPNP_E_FAILED;
  }
  // A file without a stored table reads as none. A constant-rate table
  // has no points: its packet geometry alone turns a time into a packet.
  if (id == 0) return UPNP_OK;
  if (header.isvbr == 0) {
    auto *geometry = static_cast<upnp_timeseek_info *>(upnp_calloc_impl(1, sizeof(upnp_timeseek_info)));
    if (!geometry) return UPNP_E_NO_MEMORY;
    *geometry = header;
    geometry->point_count = 0;
    geometry->points = nullptr;
    *info = geometry;
    return UPNP_OK;
  }
  // Ordered by row id: the points come back in the order they were written.
  upnp_string *sql = dbx__sql("SELECT packet,timeoffset,seekitem_id FROM SeekPoint WHERE seekitem_id = %ld ORDER BY "
                              "seekpoint_id;",
                              static_cast<long>(id));
  if (!sql) return UPNP_E_NO_MEMORY;
  // Starts empty so that it can be freed even when the query fails.
  RowSet rows{};
  if (dbx_query3(&sql, &rows) != UPNP_OK) {
    DBX_FAILED("dbx_query3(&pSql,&RowSet)");
    dbx_rowset_free(&rows);
    return UPNP_E_FAILED;
  }
  auto *result = static_cast<upnp_timeseek_info *>(upnp_calloc_impl(1, sizeof(upnp_timeseek_info)));
  if (result) {
    *result = header;
    // Taken from the rows found, so it always agrees with the array allocated below.
    result->point_count = rows.count;
    result->points = nullptr;
  }
  // With no rows the array stays null and the read still succeeds; a zero-size allocation might
  // return null and pass for lack of memory.
  if (result && rows.count > 0) {
    void *points = upnp_calloc_impl(static_cast<size_t>(rows.count), sizeof(upnp_timeseek_point));
    result->points = static_cast<upnp_timeseek_point *>(points);
    if (!result->points) {
      upnp_timeseek_free(result);
      result = nullptr;
    }
  }
  if (!result) {
    dbx_rowset_free(&rows);
    return UPNP_E_NO_MEMORY;
  }
  for (int32_t i = 0; i < rows.count; ++i) {
    const Row *row = rows.rows[i];
    // One row of the wrong shape discards the whole result, and *info is left unset.
    if (row->count != k_point_columns) {
      upnp_timeseek_free(result);
      dbx_rowset_free(&rows);
      return UPNP_E_FAILED;
    }
    // Packet numbers are 64 bits wide, so they don't go through column_u32; a null column counts
    // as 0.
    result->points[i].packet = upnp_string_to_longlong(row->value[0] ? row->value[0] : "0", nullptr);
    result->points[i].timeoffset = column_u32(row->value[1]);
  }
  dbx_rowset_free(&rows);
  *info = result;
  return UPNP_OK;
}

// An object without the property gets the default 0 and so reports 0, while an id of 37 gives 1.
int upnp_timeseek_is_supported(const db_object *object) noexcept {
  return db_object_get_numprop(object, DB_PROP_QH_SEEK_ID, 0) != 0 ? 1 : 0;
}
