// Content locations: the locations file, the merge with contentdir, the
// path lookups, and the pass over the locations with the item write path.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "dbx_item.h"
#include "upnp_database_items.h"
#include "upnp_server.h"

namespace {

using zm_test::read_file;
using zm_test::write_file;

// Drives the location list through three inputs: the locations file, the contentdir entries set by
// share() and the passes of upnp_database_check_all_locations. In an entry such as
// "+M|/share/Music" the sign enables or disables the folder and the letter is its filter.
class LocationsTest : public zm_test::CatalogueTest {
 protected:
  // Gives 0 for an unknown folder, unlike the path lookups, which give -1.
  int32_t id_of(const std::string &folder) { return upnp_database_location_find_by_folder(folder.c_str()); }

  // What a location looks like through its getters.
  static std::string state(int32_t id) {
    // The getter hands over a string that the caller must free, or null.
    char *folder = upnp_database_location_get_location(id);
    std::string text = std::to_string(id) + " " + (folder ? folder : "<none>") + " type " +
                       std::to_string(upnp_database_location_get_type(id)) + " filter " +
                       upnp_database_location_get_cFilter(id) + " enabled " +
                       std::to_string(upnp_database_location_get_enabled(id)) + " evented " +
                       std::to_string(upnp_database_location_get_evented(id)) + " rescan " +
                       std::to_string(upnp_database_location_get_rescanTime(id)) + " last " +
                       std::to_string(upnp_database_location_get_timeOfLastScan(id));
    if (folder) upnp_free_impl(folder);
    return text;
  }
  static std::vector<std::string> states() {
    std::vector<std::string> all;
    // 0 starts the walk and -1 ends it. The ids come in list order, which need not be numeric
    // order.
    for (int32_t id = upnp_database_get_next_location(0); id != -1; id = upnp_database_get_next_location(id))
      all.push_back(state(id));
    return all;
  }
  // Stands in for a restart: the first call drops the list in memory, the second builds it from
  // the file and contentdir. State that was not written to the file before is lost.
  void reload() {
    upnp_database_init_local_sources();
    upnp_database_read_local_sources();
  }

  // A scan that writes every file of the folder through the write path:
  // the title is the file name, the keywords the file's text.
  static void scan_with_write_path(const char *folder, int32_t location) {
    DIR *dir = opendir(folder);
    if (!dir) return;
    while (dirent *entry = readdir(dir)) {
      // Also passes over "." and "..", which readdir returns as well.
      if (entry->d_name[0] == '.') continue;
      std::string path = std::string(folder) + "/" + entry->d_name;
      db_object *object = zm_test::make_object({{DB_PROP_RES, path},
                                                {DB_PROP_DC_TITLE, entry->d_name},
                                                {DB_PROP_UPNP_CLASS, g_strClassTrack},
                                                {DB_PROP_QH_LOCATION, std::to_string(location)},
                                                {DB_PROP_QH_AV_KEYWORDS, read_file(path)}});
      upnp_database_item_add_or_update(path.c_str(), object);
      db_object_release(object);
    }
    closedir(dir);
  }
  // The join starts from Keyword, so a row left behind by a deleted item still gives a NULL line
  // and fails the comparison. An item without keywords does not show here.
  static std::vector<std::string> keyword_table() {
    return column(
        "SELECT Item.title || ':' || Keyword.value FROM Keyword LEFT JOIN Item ON Item.item_id = Keyword.item_id "
        "ORDER BY 1;");
  }
};

TEST_F(LocationsTest, TheFileKeepsEveryStoredField) {
  std::string music = media_.file("music"), pictures = media_.file("pictures"), all = media_.file("all");
  share({"+M|" + music, "-P|" + pictures, "+D|" + all});
  upnp_database_read_local_sources();
  // Written at once because there was none; newest first.
  EXPECT_EQ(read_file(locations_file()),
            "11011A12#-1#0\n" + all + "\n10010P11#-1#0\n" + pictures + "\n11010M10#-1#0\n" + music + "\n");
  int32_t id = id_of(music);
  upnp_database_location_set_timeOfLastScan(id, 1700000000);
  upnp_database_location_set_rescanTime(id, 30);
  upnp_database_location_set_evented(id_of(pictures), 0);
  // The setters' changes have to be in the file before reload() drops the list, or the comparison
  // below would fail.
  upnp_database_write_local_sources();
  std::vector<std::string> before = states();
  reload();
  EXPECT_EQ(states(), before) << "in the same order: lookups that take the first match stay as they were";
  EXPECT_EQ(upnp_database_location_get_cFilter(id_of(all)), 'D');
  EXPECT_EQ(upnp_database_location_get_initial_scan_required(id), 1) << "not stored: every start scans once";
}

// The next id is one above the highest id loaded, whatever the order in the file: 17 and 12 give
// 18. With nothing loaded, numbering starts at 10.
struct load_case {
  int line;
  std::string file;
  std::vector<std::string> entries;
  std::vector<int32_t> ids;  // in list order
  int32_t next_id;           // of the next new folder
};

TEST_F(LocationsTest, LoadingTheFile) {
  const load_case cases[] = {
      {__LINE__, "11010M10#-1#0\n/share/Music\n", {"+M|/share/Music"}, {10}, 11},
      {__LINE__, "11010M17#-1#0\n/a\n11010M12#-1#0\n/b\n", {}, {17, 12}, 18},
      // A record without its separators ends the file; earlier ones stay.
      {__LINE__, "11010M10#-1#0\n/a\n11010M11-1\n/b\n11010M12#-1#0\n/c\n", {}, {10}, 11},
      {__LINE__, "", {}, {}, 10},
  };
  for (const load_case &c : cases) {
    write_file(locations_file(), c.file);
    share(c.entries);
    reload();
    std::vector<int32_t> ids;
    for (int32_t id = upnp_database_get_next_location(0); id != -1; id = upnp_database_get_next_location(id))
      ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << "line " << c.line;
    share({"+M|/new/folder"});
    // The list is already loaded, so it is the pass that takes up the new entry and gives it an
    // id.
    upnp_database_check_all_locations();
    EXPECT_EQ(id_of("/new/folder"), c.next_id) << "line " << c.line;
  }
  // The example of a shared, evented music folder never scanned.
  write_file(locations_file(), "11010M10#-1#0\n/share/Music\n");
  // The entry has to match the record's folder, or the location would load disabled, as the last
  // step shows.
  share({"+M|/share/Music"});
  reload();
  EXPECT_EQ(state(10), "10 /share/Music type 1 filter M enabled 1 evented 1 rescan -1 last 0");
  // A record that no entry claims is loaded disabled.
  share({});
  reload();
  // The record still has 1 as its enabled digit; the missing entry overrules it.
  EXPECT_EQ(upnp_database_location_get_enabled(10), 0);
}

// Both lookups give -1 for no match. They differ for nested folders: one takes the first match in
// list order, the other the longest folder.
struct match_case {
  int line;
  const char *path;
  int32_t first;    // upnp_database_get_location_by_path
  int32_t longest;  // upnp_database_location_find_matching_location
};

TEST_F(LocationsTest, FoldersHoldPathsByWholeNames) {
  // An upload location with an empty folder, a folder and one inside it.
  write_file(locations_file(), "11010A1#-1#0\n\n11010M10#-1#0\n/data/music\n11010M11#-1#0\n/data/music/rock\n");
  reload();
  // /data/musicbox begins with the text /data/music but not with that folder name, so it matches
  // nothing; rockabilly falls back to 10 in the same way. The empty folder of location 1 must not
  // match either, though it is a prefix of every path.
  const match_case cases[] = {
      {__LINE__, "/data/music/a.mp3", 10, 10},
      {__LINE__, "/data/music/rock/b.mp3", 10, 11},
      {__LINE__, "/data/musicbox/a.mp3", -1, -1},
      {__LINE__, "/data/music", 10, 10},
      {__LINE__, "/data/music/rockabilly/c.mp3", 10, 10},
      {__LINE__, "/elsewhere/a.mp3", -1, -1},
      {__LINE__, nullptr, -1, -1},
  };
  for (const match_case &c : cases) {
    EXPECT_EQ(upnp_database_get_location_by_path(c.path), c.first) << "line " << c.line;
    EXPECT_EQ(upnp_database_location_find_matching_location(c.path), c.longest) << "line " << c.line;
  }
  struct relative_case {
    int line;
    const char *path;
    const char *folder;  // null: none
  } relatives[] = {
      {__LINE__, "/data/music/a/b/c.mp3", "a/b"},
      {__LINE__, "/data/music/c.mp3", nullptr},
      {__LINE__, "/data/mu", nullptr},
  };
  // The result is what lies between the location's folder and the file name: /data/music/a/b/c.mp3
  // leaves a/b. With nothing in between, or a path outside the folder, it is null.
  for (const relative_case &c : relatives)
    EXPECT_EQ(zm_test::take(upnp_database_translate_full_path_to_relative_path(c.path, 10)),
              c.folder ? c.folder : "<null>")
        << "line " << c.line;
}

TEST_F(LocationsTest, APassAddsChangesAndRemovesThroughTheWritePath) {
  std::string music = media_.file("music");
  media_.put("music/a.mp3", "k1,k2");
  media_.put("music/b.mp3", "k3");
  share({"+M|" + music});
  upnp_database_read_local_sources();
  int32_t id = id_of(music);
  upnp_database_location_set_evented(id, 0);  // rescans by time; no watch thread here
  // The hook must be set before the first pass, because it is what writes the items.
  zm_test::FakeScanner::on_scan() = scan_with_write_path;
  upnp_database_check_all_locations();
  EXPECT_EQ(keyword_table(), (std::vector<std::string>{"a.mp3:k1", "a.mp3:k2", "b.mp3:k3"}));
  // These two values keep the next pass from scanning again at once.
  EXPECT_GT(upnp_database_location_get_timeOfLastScan(id), 0);
  EXPECT_EQ(upnp_database_location_get_initial_scan_required(id), 0);

  upnp_database_check_all_locations();
  EXPECT_EQ(zm_test::FakeScanner::taken().size(), 0u);
  EXPECT_EQ(zm_test::FakeScanner::scanned().size(), 1u) << "not due: not scanned again";

  media_.put("music/a.mp3", "k9");
  media_.put("music/c.mp3", "k4");
  unlink(media_.file("music/b.mp3").c_str());
  // Asks for a scan although the rescan time has not run out.
  zm_test::FakeScanner::rescan() = 1;
  upnp_database_check_all_locations();
  // The hook writes only files it finds, so the removal of b.mp3 and its keyword is the work of
  // the pass. The old k1 and k2 give way to k9.
  EXPECT_EQ(keyword_table(), (std::vector<std::string>{"a.mp3:k9", "c.mp3:k4"}));
  // Asked separately, since an item left without keywords would not appear in keyword_table().
  EXPECT_EQ(column("SELECT title FROM Item ORDER BY title;"), (std::vector<std::string>{"a.mp3", "c.mp3"}));
}

TEST_F(LocationsTest, AChangedEntryChangesTheLocation) {
  std::string music = media_.file("music");
  media_.put("music/a.mp3", "x");
  share({"+M|" + music});
  upnp_database_read_local_sources();
  int32_t id = id_of(music);
  upnp_database_location_set_evented(id, 0);
  zm_test::FakeScanner::on_scan() = scan_with_write_path;
  upnp_database_check_all_locations();
  ASSERT_EQ(one("SELECT COUNT(*) FROM Item;"), "1");

  // Another filter: removed and scanned again in the same pass.
  share({"+A|" + music});
  upnp_database_check_all_locations();
  // The count runs over the whole test. The item count is 1 before and after, so only this shows
  // that the folder was scanned again.
  EXPECT_EQ(zm_test::FakeScanner::scanned().size(), 2u);
  EXPECT_EQ(upnp_database_location_get_cFilter(id), 'A');
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "1");

  // Disabled: the items go, the location stays in the file, disabled.
  share({"-A|" + music});
  upnp_database_check_all_locations();
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "0");
  // Enabled and evented digits are 0, the id is still 10, and the rescan time is 60 where an
  // evented location has -1.
  EXPECT_NE(read_file(locations_file()).find("10000A10#60#"), std::string::npos) << read_file(locations_file());

  // Enabled again: scanned in full.
  share({"+A|" + music});
  upnp_database_check_all_locations();
  // Only one more than before: the pass that disabled the location did not scan it.
  EXPECT_EQ(zm_test::FakeScanner::scanned().size(), 3u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "1");

  // No longer shared: the items go and so does the location.
  share({});
  upnp_database_check_all_locations();
  EXPECT_EQ(one("SELECT COUNT(*) FROM Item;"), "0");
  // Unlike a disabled location, an unshared one leaves no record.
  EXPECT_EQ(read_file(locations_file()), "");
  EXPECT_EQ(upnp_database_get_next_location(0), -1);
}

TEST_F(LocationsTest, UploadLocationsComeFromTheSettingsOnce) {
  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADMUSICDIR, media_.file("up").c_str());
  upnp_database_read_local_sources();
  // Upload locations have fixed low ids, apart from shared folders, which count from 10.
  EXPECT_EQ(id_of(media_.file("up")), 1);
  EXPECT_EQ(upnp_database_location_get_cFilter(1), 'A');
  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADMUSICDIR, media_.file("other").c_str());
  // The file now holds location 1, and the stored record takes precedence over the changed
  // setting.
  reload();
  EXPECT_EQ(id_of(media_.file("up")), 1) << "a stored upload location stays as it was";
  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADMUSICDIR, nullptr);
  EXPECT_EQ(upnp_database_get_location_for_user_generated_playlists("video/playlists"), 3);
  // A name that is not known falls back to the music upload location.
  EXPECT_EQ(upnp_database_get_location_for_user_generated_playlists("nonsense"), 1);
}

// Clearing frees the list but not its lock: the list is empty at once and
// the file loads into it again.
TEST_F(LocationsTest, ClearingEmptiesTheListWhichLoadsAgain) {
  write_file(locations_file(), "11010M10#-1#0\n/data/music\n11010P11#-1#0\n/data/pictures\n");
  share({"+M|/data/music", "+P|/data/pictures"});
  reload();
  ASSERT_EQ(id_of("/data/music"), 10);
  upnp_database_clear_locations();
  EXPECT_EQ(upnp_database_get_next_location(0), -1);
  EXPECT_EQ(id_of("/data/music"), 0) << "no folder has that name";
  EXPECT_EQ(upnp_database_get_location_by_path("/data/music/a.mp3"), -1);
  upnp_database_clear_locations();  // an empty list stays empty
  EXPECT_EQ(upnp_database_get_next_location(0), -1);
  // No init call is needed after clearing; reading alone fills the list.
  upnp_database_read_local_sources();
  EXPECT_EQ(id_of("/data/music"), 10);
  EXPECT_EQ(id_of("/data/pictures"), 11);
}

// The playlists users make go to the three upload locations of their
// media; the online location (an upload location as well) holds none.
TEST_F(LocationsTest, UserPlaylistLocationsAreTheThreeMediaUploads) {
  // The ids on both sides of each range are included: 0 and 5 are no upload locations, and 4 is
  // one without playlists. 10 stands for shared folders.
  const struct {
    int line;
    int32_t id;
    bool upload;
    bool playlists;
  } cases[] = {
      {__LINE__, 0, false, false}, {__LINE__, 1, true, true},    {__LINE__, 2, true, true},
      {__LINE__, 3, true, true},   {__LINE__, 4, true, false},   {__LINE__, 5, false, false},
      {__LINE__, 10, false, false}, {__LINE__, -1, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(upnp_database_is_upload_location(c.id), c.upload) << "line " << c.line;
    EXPECT_EQ(upnp_database_is_user_playlist_location(c.id), c.playlists) << "line " << c.line;
  }
  // "unknown" belongs here too, because its fallback is location 1.
  for (const char *name : {"music/playlists", "picture/playlists", "video/playlists", "unknown"})
    EXPECT_TRUE(upnp_database_is_user_playlist_location(upnp_database_get_location_for_user_generated_playlists(name)))
        << name;
  EXPECT_FALSE(upnp_database_is_user_playlist_location(upnp_database_get_location_for_online_content()));
}

TEST_F(LocationsTest, TheStatusFile) {
  share({"+M|" + media_.file("music")});
  upnp_database_read_local_sources();
  upnp_database_location_set_timeOfLastScan(id_of(media_.file("music")), 0);
  upnp_database_set_server_start_time(1234);
  dump_db_info();
  std::string text = read_file(media_.file("data/db.info"));
  // Compares everything from "m:" to the end, so an added or reordered line fails. The four counts
  // are 0 as no item is stored.
  EXPECT_EQ(text.substr(text.find("m:")), "m:0\np:0\nv:0\nr:0\nst:1234\nsp:" + std::to_string(g_localPort) + "\n");
  // rfind with position 0 tests only the start of the text; the value after "t:" is left
  // unchecked.
  EXPECT_EQ(text.rfind("t:", 0), 0u);
}

}  // namespace
