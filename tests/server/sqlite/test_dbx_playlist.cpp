// The playlist tables: records, tracks and their contiguous positions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbx_keywords.h"
#include "dbx_playlist.h"
#include "dbx_test_support.h"

namespace {

using zm_test::DbxTest;

// Stores a playlist of the given items (0: an entry without item).
int32_t add_playlist(const std::string &file, const std::string &title, const std::vector<int32_t> &items) {
  // The steps here use EXPECT because a gtest ASSERT returns without a value, which a function
  // that returns an id cannot do.
  upnp_playlist *record = nullptr;
  EXPECT_EQ(upnp_playlist_alloc(static_cast<int32_t>(items.size()), &record), 0);
  record->strFileName = upnp_strdup_impl(file.c_str());
  record->title = upnp_strdup_impl(title.c_str());
  record->type = UPNP_PLAYLIST_MUSIC;
  record->source = UPNP_PLAYLIST_SOURCE_FILE;
  record->location = 10;
  for (size_t i = 0; i < items.size(); ++i) record->tracks[i] = items[i];
  EXPECT_EQ(upnp_database_playlist_add(record), 0);
  upnp_playlist_release(record);
  // The add reports only a status, so the id is read back through the path. Every playlist in a
  // test therefore needs a file name of its own.
  upnp_playlist *stored = nullptr;
  EXPECT_EQ(upnp_database_playlist_get_by_path(file.c_str(), &stored), 0);
  // An id of 0 means nothing was stored: an unknown path also yields a record, with nPlaylistId 0.
  int32_t id = stored ? stored->nPlaylistId : 0;
  upnp_playlist_release(stored);
  return id;
}

class PlaylistTableTest : public DbxTest {
 protected:
  // "position:item" of every track in position order.
  static std::vector<std::string> tracks(int32_t playlist) {
    // Only existing rows are listed, so a position without a row shows up as a gap in the numbers.
    return column("SELECT track || ':' || item_id FROM PlayListItem WHERE playlist_id = " +
                  std::to_string(playlist) + " ORDER BY track;");
  }
};

struct move_case {
  // Names the failing row in messages and also makes the playlist's path unique.
  int line;
  // Track numbers count from 1, while the positions in `after` count from 0: moving 3 to 1 takes
  // item 3 from position 2 to position 0.
  int32_t from, to;
  int rc;
  std::vector<std::string> after;
};

TEST_F(PlaylistTableTest, MovingTracksKeepsPositionsContiguous) {
  const move_case cases[] = {
      {__LINE__, 3, 1, 0, {"0:3", "1:1", "2:2", "3:4", "4:5"}},
      {__LINE__, 3, 5, 0, {"0:1", "1:2", "2:4", "3:5", "4:3"}},
      {__LINE__, 1, 3, 0, {"0:2", "1:3", "2:1", "3:4", "4:5"}},
      {__LINE__, 2, 2, 0, {"0:1", "1:2", "2:3", "3:4", "4:5"}},
      {__LINE__, 2, 9, 0, {"0:1", "1:3", "2:4", "3:5", "4:2"}},  // past the end: to the end
      {__LINE__, 7, 1, 2, {"0:1", "1:2", "2:3", "3:4", "4:5"}},  // no such track: nothing moves
      {__LINE__, 0, 1, 2, {"0:1", "1:2", "2:3", "3:4", "4:5"}},
  };
  for (const move_case &c : cases) {
    // Item n starts as track n, so the expected lists show directly which entry moved and which
    // ones closed up behind it.
    int32_t id = add_playlist("/p/" + std::to_string(c.line) + ".m3u", "P", {1, 2, 3, 4, 5});
    EXPECT_EQ(upnp_database_playlist_set_trackno(id, c.from, c.to), c.rc) << "line " << c.line;
    EXPECT_EQ(tracks(id), c.after) << "line " << c.line;
  }
}

TEST_F(PlaylistTableTest, AddingAndRemovingTracks) {
  int32_t id = add_playlist("/p/a.m3u", "A", {7, 0, 9});
  EXPECT_EQ(tracks(id), (std::vector<std::string>{"0:7", "2:9"})) << "an entry without item leaves its position";
  upnp_playlist *record = nullptr;
  // Slot 1 is left unset on purpose. The update stores it as a row with item 0, where the add
  // above wrote no row for its 0.
  ASSERT_EQ(upnp_playlist_alloc(3, &record), 0);
  record->strFileName = upnp_strdup_impl("/p/a.m3u");
  record->title = upnp_strdup_impl("A");
  record->tracks[0] = 7;
  record->tracks[2] = 9;
  ASSERT_EQ(upnp_database_playlist_update_by_record(id, record), 0);
  upnp_playlist_release(record);
  EXPECT_EQ(tracks(id), (std::vector<std::string>{"0:7", "1:0", "2:9"}));

  // The second argument is a position counted from 0, not an item: item 7 goes, and the entries at
  // 1 and 2 move up to 0 and 1.
  upnp_database_playlist_remove_file(id, 0);
  EXPECT_EQ(tracks(id), (std::vector<std::string>{"0:0", "1:9"}));
  int32_t row = 0;
  // The new entry goes behind the last one, at position 2, and `row` receives the id of its table
  // row.
  ASSERT_EQ(upnp_database_playlist_add_file(id, 11, &row), 0);
  EXPECT_EQ(tracks(id), (std::vector<std::string>{"0:0", "1:9", "2:11"}));
  // Starts at -1 so that an output left untouched cannot pass for a position.
  int32_t position = -1;
  ASSERT_EQ(upnp_database_playlist_get_trackno(id, 11, &position), 0);
  EXPECT_EQ(position, 2);
  // Looks up the row from the position; it must be the row the add reported.
  int32_t same = 0;
  ASSERT_EQ(upnp_database_playlist_get_playlistitemid(id, 2, &same), 0);
  EXPECT_EQ(same, row);
  // Deleting the playlist must take its tracks along, hence the count over the whole table.
  ASSERT_EQ(upnp_database_playlist_delete_by_record(id), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM PlayListItem;"), "0");
}

// An entry is removed only where it still stands: ids name the position an
// entry was listed at, and a removal in front of it moves it up.
TEST_F(PlaylistTableTest, RemovingAnEntryChecksItsItem) {
  const struct {
    int line;
    // Position counts from 0, and both values must match the stored entry. Item 8 stands at 1 and
    // 3, so the item alone would not tell which one is meant.
    int32_t position, item;
    int rc;
    std::vector<std::string> after;
  } cases[] = {
      {__LINE__, 1, 8, 0, {"0:7", "1:9", "2:8"}},           // the entry named
      {__LINE__, 3, 8, 0, {"0:7", "1:8", "2:9"}},           // the second of the same item
      {__LINE__, 1, 9, 2, {"0:7", "1:8", "2:9", "3:8"}},    // another item stands there now
      {__LINE__, 4, 8, 2, {"0:7", "1:8", "2:9", "3:8"}},    // past the last entry
      {__LINE__, -1, 8, 2, {"0:7", "1:8", "2:9", "3:8"}},
      {__LINE__, 0, 0, 2, {"0:7", "1:8", "2:9", "3:8"}},    // no item named
  };
  for (const auto &c : cases) {
    int32_t id = add_playlist("/p/e" + std::to_string(c.line) + ".m3u", "E", {7, 8, 9, 8});
    EXPECT_EQ(upnp_database_playlist_remove_entry(id, c.position, c.item), c.rc) << "line " << c.line;
    // Checked for refused removals too: a return of 2 must leave all four entries in place.
    EXPECT_EQ(tracks(id), c.after) << "line " << c.line;
  }
  // Removing first to last by the positions of one listing: the second id
  // is stale after the first removal and removes nothing.
  int32_t id = add_playlist("/p/stale.m3u", "S", {4, 5, 6});
  EXPECT_EQ(upnp_database_playlist_remove_entry(id, 0, 4), 0);
  // Item 5 has moved up to position 0 and item 6 now stands at 1, so the pair (1, 5) no longer
  // matches. Removing from last to first would keep the remaining positions valid.
  EXPECT_EQ(upnp_database_playlist_remove_entry(id, 1, 5), 2);
  EXPECT_EQ(upnp_database_playlist_remove_entry(id, 2, 6), 2);
  EXPECT_EQ(tracks(id), (std::vector<std::string>{"0:5", "1:6"}));
}

TEST_F(PlaylistTableTest, ReadingPlaylists) {
  // The apostrophes in path and title check that text reaches the SQL statements intact.
  int32_t id = add_playlist("/p/it's.m3u", "It's mine", {3});
  int32_t found = 0;
  ASSERT_EQ(upnp_database_playlist_find_by_title("It's mine", UPNP_PLAYLIST_MUSIC, &found), 0);
  EXPECT_EQ(found, id);
  // The type is part of the search: the same title under another type gives 14.
  EXPECT_EQ(upnp_database_playlist_find_by_title("It's mine", UPNP_PLAYLIST_VIDEOS, &found), 14);
  // Unknown ids and paths are an empty record, never a failure.
  for (int pass = 0; pass < 2; ++pass) {
    upnp_playlist *record = nullptr;
    ASSERT_EQ(pass ? upnp_database_playlist_get_by_record(4711, &record)
                   : upnp_database_playlist_get_by_path("/no/such.m3u", &record),
              0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->nPlaylistId, 0);
    EXPECT_EQ(record->title, nullptr);
    EXPECT_EQ(record->nTracks, 0);
    // Even the empty record is allocated and has to be released.
    upnp_playlist_release(record);
  }
  add_playlist("/p/b.m3u", "B", {});
  upnp_playlist_find_context *walk = nullptr;
  std::vector<std::string> titles;
  // Location 10 is what add_playlist gives every record. Each record of the walk belongs to the
  // caller, and the context is null again once the walk has reached its end.
  for (upnp_playlist *r = upnp_database_find_first_playlist(10, &walk); r; r = upnp_database_find_next_playlist(&walk)) {
    titles.push_back(r->title);
    upnp_playlist_release(r);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"It's mine", "B"}));
  EXPECT_EQ(walk, nullptr);
  EXPECT_EQ(upnp_database_find_first_playlist(99, &walk), nullptr);
  ASSERT_EQ(upnp_database_playlist_delete_by_path("/p/it's.m3u"), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM PlayList;"), "1");
}

TEST_F(PlaylistTableTest, KeywordRows) {
  ASSERT_EQ(dbx_keyword_add("it's", 5), 0);
  ASSERT_EQ(dbx_keyword_add("", 5), 0);
  ASSERT_EQ(dbx_keyword_add("x", 6), 0);
  // An empty keyword is accepted, a null one is refused with 2.
  EXPECT_EQ(dbx_keyword_add(nullptr, 5), 2);
  EXPECT_EQ(column("SELECT value FROM Keyword WHERE value = 'IT''S';"), std::vector<std::string>{"it's"})
      << "compared without regard to case";
  // Deletes by item id, so both keywords of item 5 go, the empty one included.
  ASSERT_EQ(dbx_keyword_delete(5), 0);
  EXPECT_EQ(column("SELECT item_id FROM Keyword;"), std::vector<std::string>{"6"});
}

}  // namespace
