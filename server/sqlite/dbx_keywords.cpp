#include "dbx_keywords.h"

#include "dbx_adapter.h"
#include "dbx_int.h"
#include "dbx_schema.h"
#include "upnp_result.h"

namespace {

constexpr char k_source[] = "server/sqlite/keywords";

}  // namespace

int dbx_keyword_init() noexcept {
  static const dbx_table_setup k_tables[] = {{keywordTable, "Keyword", "createTable(keywordTable,\"Keyword\")"}};
  // The keywords of an item are replaced by item_id at every change.
  static const char *const k_indexes[] = {"CREATE INDEX IF NOT EXISTS Keyword_item_id ON Keyword (item_id);"};
  return DBX_CREATE_TABLES(k_tables, k_indexes);
}
