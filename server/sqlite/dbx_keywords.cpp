#include "dbx_keywords.h"

#include <cstring>

#include "dbx_adapter.h"
#include "dbx_int.h"
#include "dbx_schema.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_string.h"

namespace {

constexpr char k_source[] = "server/sqlite/keywords";

}  // namespace

int dbx_keyword_init() noexcept {
  static const dbx_table_setup k_tables[] = {{keywordTable, "Keyword", "createTable(keywordTable,\"Keyword\")"}};
  // The keywords of an item are replaced by item_id at every change.
  static const char *const k_indexes[] = {"CREATE INDEX IF NOT EXISTS Keyword_item_id ON Keyword (item_id);"};
  return DBX_CREATE_TABLES(k_tables, k_indexes);
}

int dbx_keyword_add(const char *keyword, int32_t record) noexcept {
  int rc = UPNP_OK;
  char *escaped = DBX_ESCAPE_ARGUMENT(keyword, "strKeyWord", "strEscapedKeyword", &rc);
  if (!escaped) return rc;
  upnp_string *sql =
      dbx__sql("INSERT INTO Keyword (value,item_id) VALUES ('%s',%ld);", escaped, static_cast<long>(record));
  upnp_free_impl(escaped);
  return dbx__run(sql);
}

int dbx_keyword_delete(int32_t record) noexcept {
  return dbx__run(dbx__sql("DELETE FROM Keyword WHERE item_id = %ld;", static_cast<long>(record)));
}

char **dbx_csv_split(const char *text, int32_t *count) noexcept {
  if (!text || !count) return nullptr;
  *count = 0;
  char *copy = upnp_strdup_impl(text);
  if (!copy) return nullptr;
  int32_t commas = 0;
  for (const char *c = copy; *c; ++c)
    if (*c == ',') ++commas;
  auto **pieces = static_cast<char **>(upnp_calloc_impl(static_cast<size_t>(commas) + 1, sizeof(char *)));
  if (!pieces) {
    upnp_free_impl(copy);
    return nullptr;
  }
  char *piece = copy;
  for (int32_t i = 0; i <= commas; ++i) {
    char *comma = strchr(piece, ',');
    if (comma) *comma = '\0';
    pieces[i] = upnp_strdup_impl(piece);
    if (!pieces[i]) break;
    ++*count;
    if (!comma) break;
    piece = comma + 1;
  }
  upnp_free_impl(copy);
  return pieces;
}

void dbx_csv_free(char **pieces, int32_t count) noexcept {
  if (!pieces) return;
  for (int32_t i = 0; i < count; ++i)
    if (pieces[i]) upnp_free_impl(pieces[i]);
  upnp_free_impl(pieces);
}
