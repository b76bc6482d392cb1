#include "dbx_playlist.h"

#include "dbx_adapter.h"
#include "dbx_int.h"
#include "dbx_schema.h"
#include "upnp_result.h"

namespace {

constexpr char k_source[] = "server/sqlite/playlist";

}  // namespace

int dbx_playlist_init() noexcept {
  static const dbx_table_setup k_tables[] = {
      {playList, "PlayList", "createTable(playList,\"PlayList\")"},
      {playListItem, "PlayListItem", "createTable(playListItem,\"PlayListItem\")"},
  };
  // The tracks of a playlist and the playlists of an item are read by these
  // columns; without an index every read would scan all tracks.
  static const char *const k_indexes[] = {
      "CREATE INDEX IF NOT EXISTS PlayListItem_playlist_id ON PlayListItem (playlist_id);",
      "CREATE INDEX IF NOT EXISTS PlayListItem_item_id ON PlayListItem (item_id);",
  };
  return DBX_CREATE_TABLES(k_tables, k_indexes);
}
