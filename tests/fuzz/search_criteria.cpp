// Feeds arbitrary texts to the search criteria reader. A criteria that
// reads is then evaluated against two fixed objects and turned into the
// catalogue SELECT (with the input's first line also tried as the sort),
// which must prepare in SQLite as exactly one statement: a value that
// escaped its quotes would leave a syntax error or a second statement.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "db_object.h"
#include "dbx_criteria.h"
#include "dbx_schema.h"
#include "dbx_sort.h"
#include "upnp_cds_search.h"
#include "upnp_mem.h"

namespace {

sqlite3 *open_catalogue() {
  sqlite3 *db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) __builtin_trap();
  std::string sql = "CREATE TABLE Item (";
  for (const dbx_column *c = itemTable; c->name; ++c)
    sql += std::string(c == itemTable ? "" : ",") + c->name + " " + c->type;
  sql += "); CREATE TABLE Keyword (value TEXT, item_id INTEGER, keyword_id INTEGER PRIMARY KEY);";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) __builtin_trap();
  return db;
}

db_object *object_of(std::initializer_list<std::pair<int, const char *>> properties) {
  db_object *object = nullptr;
  for (const auto &p : properties) object = db_object_add_prop(object, p.first, p.second, 1);
  return object;
}

void check_sql(sqlite3 *db, const char *criteria, const char *sort) {
  char *sql = nullptr;
  int rc = dbx_search_build_sql(criteria, sort, 7, 0, &sql);
  if (rc != 0 && rc != 14) __builtin_trap();
  if (rc != 0) return;
  sqlite3_stmt *statement = nullptr;
  const char *tail = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, &tail) != SQLITE_OK || !statement) __builtin_trap();
  while (*tail == ' ') ++tail;
  if (*tail != '\0') __builtin_trap();
  sqlite3_finalize(statement);
  upnp_free_impl(sql);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static sqlite3 *db = [] {
    upnp_mem_init();
    return open_catalogue();
  }();
  static db_object *track = object_of({{DB_PROP_UPNP_CLASS, g_strClassTrack},
                                       {DB_PROP_DC_TITLE, "Lovesong"},
                                       {DB_PROP_UPNP_ARTIST, "Guns N' Roses & Friends"},
                                       {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "12"},
                                       {DB_PROP_DURATION, "0:06:10.000"},
                                       {DB_PROP_DC_DATE, "1999-12-31T23:00:00"},
                                       {DB_PROP_QH_AV_KEYWORDS, "sea,sun"}});
  static db_object *photo = object_of({{DB_PROP_UPNP_CLASS, g_strClassPhoto}, {DB_PROP_REF_ID, "I12"}});

  std::string criteria(reinterpret_cast<const char *>(data), size);
  criteria = criteria.c_str();  // a NUL ends the text, as it does on the wire
  dbx_criteria_node tree;
  int rc = dbx_criteria_parse(criteria.c_str(), &tree);
  if (rc != 0 && rc != 14) __builtin_trap();
  // The evaluator reads what the reader reads, and knows every name that
  // its own table holds.
  bool known = rc == 0 && upnp_cds_criteria_prepare(&tree) == 0;
  for (const db_object *object : {track, photo}) {
    int match = item_meets_search_criteria(object, criteria.c_str());
    if (match < -1 || match > 1) __builtin_trap();
    if (criteria.empty() ? match != 0 : known != (match >= 0)) __builtin_trap();
    if (known && match != upnp_cds_criteria_match(object, tree)) __builtin_trap();
  }
  size_t line_end = criteria.find('\n');
  std::string sort = line_end == std::string::npos ? "" : criteria.substr(0, line_end);
  check_sql(db, criteria.c_str(), nullptr);
  check_sql(db, criteria.c_str(), sort.c_str());
  return 0;
}
