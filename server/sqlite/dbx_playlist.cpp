#include "dbx_playlist.h"

#include "dbx_adapter.h"
#include "dbx_int.h"
#include "dbx_schema.h"
#include "upnp_result.h"

namespace {

constexpr char k_source[] = "server/sqlite/playlist";

}  // namespace

int dbx_playlist_init() noexcept {
  if (createTable(playList, "PlayList") != UPNP_OK) {
    DBX_FAILED("createTable(playList,\"PlayList\")");
    return UPNP_E_FAILED;
  }
  if (createTable(playListItem, "PlayListItem") != UPNP_OK) {
    DBX_FAILED("createTable(playListItem,\"PlayListItem\")");
    return UPNP_E_FAILED;
  }
  // The tracks of a playlist and the playlists of an item are read by these
  // columns; without an index every read would scan all tracks.
  static const char *const k_indexes[] = {
      "CREATE INDEX IF NOT EXISTS PlayListItem_playlist_id ON PlayListItem (playlist_id);",
      "CREATE INDEX IF NOT EXISTS PlayListItem_item_id ON PlayListItem (item_id);",
  };
  for (const char *index : k_indexes) {
    if (dbx_query_nolock(index, nullptr) != UPNP_OK) {
      DBX_FAILED(index);
      return UPNP_E_FAILED;
    }
  }
  return UPNP_OK;
}
