#include "dbx_keywords.h"

#include "dbx_adapter.h"
#include "dbx_int.h"
#include "dbx_schema.h"
#include "upnp_result.h"

namespace {

constexpr char k_source[] = "server/sqlite/keywords";
// The keywords of an item are replaced by item_id at every change.
constexpr char k_index[] = "CREATE INDEX IF NOT EXISTS Keyword_item_id ON Keyword (item_id);";

}  // namespace

int dbx_keyword_init() noexcept {
  if (createTable(keywordTable, "Keyword") != UPNP_OK) {
    DBX_FAILED("createTable(keywordTable,\"Keyword\")");
    return UPNP_E_FAILED;
  }
  if (dbx_query_nolock(k_index, nullptr) != UPNP_OK) {
    DBX_FAILED(k_index);
    return UPNP_E_FAILED;
  }
  return UPNP_OK;
}
