// Playlists: the readers' normalised WPL files, the import into the
// playlist tables, and user playlists written back as WPL files.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "dbx_item.h"
#include "upnp_charset.h"
#include "upnp_database_items.h"
#include "upnp_result.h"

namespace {

using zm_test::read_file;

// The normalised file as the import expects it, written out by hand.
std::string wpl(const std::string &type, const std::string &title, const std::string &orig, char feed, char user,
                const std::vector<std::string> &tracks) {
  // Title, orig and tracks go into the markup as they are, so a caller passes text already
  // escaped: "Tom &amp; Jerry", not "Tom & Jerry". A raw ampersand here would make the expected
  // file differ from what the readers write.
  std::string text = "<?wpl version=\"1.0\"?>\n<smil>\n <head>\n  <meta name=\"Generator\" content=\"ZavrelMedia\"/>\n"
                     "  <meta name=\"IsNetworkFeed\" content=\"" +
                     std::string(1, feed) + "\"/>\n  <meta name=\"IsUserGenerated\" content=\"" + std::string(1, user) +
                     "\"/>\n  <meta name=\"OrigFilename\" content=\"" + orig + "\"/>\n  <meta name=\"Type\" content=\"" +
                     type + "\"/>\n  <title>" + title + "</title>\n </head>\n <body>\n  <seq>\n";
  for (const std::string &t : tracks) text += "   <media src=\"" + t + "\" />\n";
  return text + "  </seq>\n </body>\n</smil>\n";
}

// The whole content expected from the M3U and PLS readers when a list has no entry at all: the
// closing part stands alone, without head or title. The WPL reader differs, as an empty seq is
// expected to give empty content.
const std::string k_tail = "  </seq>\n </body>\n</smil>\n";

// Fixture with one shared music folder. The readers number their output files in the catalogue
// folder, and files_ follows that numbering, so each reader call must be matched by one increment
// or later reads open the wrong file.
class PlaylistTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    zm_test::CatalogueTest::SetUp();
    music_ = media_.file("music");
    media_.put("music/Tom & Jerry.mp3", "x");
    media_.put("music/Bj\xC3\xB6rk/J\xC3\xB3ga.mp3", "x");
    media_.put("music/\xC3\xA9t\xC3\xA9.mp3", "x");
    media_.put("music/sub/x.mp3", "x");
    media_.put("music/pics/p.jpg", "x");
    media_.put("outside/secret.mp3", "x");
    // Only the music folder is shared. outside/secret.mp3 does exist on disk, so when a list entry
    // leading to it is dropped, the cause is its place outside the share and not a missing file.
    share({"+M|" + music_});
    upnp_database_read_local_sources();
  }

  // Runs a reader on a playlist file and returns the normalised file.
  std::string normalised(int32_t (*reader)(const char *, int32_t, char), const std::string &name,
                         const std::string &text) {
    std::string path = media_.put("music/lists/" + name, text);
    EXPECT_EQ(reader(path.c_str(), 10, 'M'), 0) << name;
    // The number is used and then advanced, so the first call reads 0_temp_playlist.wpl and
    // last_file() names that same file afterwards.
    return read_file(db_dir_ + "/" + std::to_string(files_++) + "_temp_playlist.wpl");
  }
  // Needs at least one reader call before it, since files_ - 1 is the number of the newest file.
  std::string last_file() const { return db_dir_ + "/" + std::to_string(files_ - 1) + "_temp_playlist.wpl"; }

  // Stores a bare item and returns its record number. The number is taken from a second object
  // fetched by path, because the one passed in is built here with only a path and a title. Both
  // objects are released here.
  int32_t store_item(const std::string &path) {
    db_object *object = zm_test::make_object({{DB_PROP_RES, path}, {DB_PROP_DC_TITLE, "T"}});
    EXPECT_EQ(upnp_database_item_add_or_update(path.c_str(), object), 0);
    db_object_release(object);
    db_object *item = upnp_database_item_get_by_path(path.c_str());
    int32_t record = db_object_get_numprop(item, DB_PROP_ID, 0);
    db_object_release(item);
    return record;
  }
  // Gives each row as "position:item", in order of position and counted from 0. A position without
  // a row shows up as a gap, for example "0:5" followed by "2:6".
  static std::vector<std::string> tracks(int32_t playlist) {
    return column("SELECT track || ':' || item_id FROM PlayListItem WHERE playlist_id = " + std::to_string(playlist) +
                  " ORDER BY track;");
  }

  // Makes the folder "upload" the upload folder of music, and so of the
  // user's music playlists.
  std::string use_upload_folder() {
    std::string upload = media_.file("upload");
    upnp_file_create_path(upload.c_str());
    // The property must be set before the sources are initialised and read. It can be cleared at
    // the end because the folder is registered by then: upnp_playlist_get_folder still returns it
    // afterwards.
    upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADMUSICDIR, upload.c_str());
    upnp_database_init_local_sources();
    unlink(locations_file().c_str());
    upnp_database_read_local_sources();
    upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADMUSICDIR, nullptr);
    return upload;
  }

  std::string music_;
  // Number the next normalised file will get. A test that calls a reader directly, not through
  // normalised(), has to advance it itself.
  int files_ = 0;
};

struct reader_case {
  // Line of the table row, printed on failure, since all rows share one expectation in a loop.
  int line;
  int32_t (*reader)(const char *, int32_t, char);
  std::string name;
  // The input goes through expand() as well, so a literal @ or ^ cannot be used in it.
  std::string text;
  // Expected with @ for the shared music folder and ^ for the lists folder.
  std::string expected;
};

// With music as /m, "^/mix.m3u" becomes "/m/lists/mix.m3u". Each search starts again at the
// beginning of the text, so the music path itself must contain neither of the two marks.
std::string expand(std::string text, const std::string &music) {
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, music);
  for (size_t at; (at = text.find('^')) != std::string::npos;) text.replace(at, 1, music + "/lists");
  return text;
}

// Besides the entries, the rows check where the title comes from: the playlists.xml written first
// names "Björk live.m3u8", a title element names user.wpl, and the other lists with entries take
// their file name without its extension.
TEST_F(PlaylistTest, ReadersWriteTheNormalisedFile) {
  // playlists.xml of Winamp beside an m3u8 file: UTF-16LE with its mark.
  std::string winamp = "<playlists><playlist filename=\"Bj\xC3\xB6rk live.m3u8\" title=\"Bj\xC3\xB6rk \xE2\x80\x93 Live\"/>"
                       "</playlists>";
  uint16_t *units = upnp_string_utf8_to_utf16(winamp.c_str());
  std::string bytes("\xFF\xFE", 2);
  // Copies two bytes per unit in the machine's own order, which agrees with the FF FE mark on a
  // little-endian host. The closing zero unit ends the loop and is not written.
  for (const uint16_t *u = units; *u; ++u) bytes.append(reinterpret_cast<const char *>(u), 2);
  upnp_free_impl(units);
  media_.put("music/lists/playlists.xml", bytes);

  // Of the eight entries in mix.m3u four stay: the missing file, the mms address and the two paths
  // outside the share go, while the Latin-1 name is matched to its UTF-8 file. The feed flag is 1
  // where a stream comes first and 0 where it comes later. In the PLS file, file4 lies past
  // NumberOfEntries=3 and is left out. In user.wpl a doubly escaped ampersand still finds "Tom &
  // Jerry.mp3". That list comes out as type P although the reader is given M, while typed.wpl
  // keeps its own V.
  const reader_case cases[] = {
      {__LINE__, db_add_m3u, "mix.m3u",
       "#EXTM3U\r\n#EXTINF:123,Tom\r\n../Tom & Jerry.mp3\r\n@/sub/x.mp3\r\nmissing.mp3\r\nhttp://radio.example/a?b=1&c=2\r\n"
       "mms://radio.example/x\r\n../../outside/secret.mp3\r\n/etc/passwd\r\n../\xE9t\xE9.mp3\r\n",
       wpl("M", "mix", "^/mix.m3u", '0', '0',
           {"@/Tom &amp; Jerry.mp3", "@/sub/x.mp3", "http://radio.example/a?b=1&amp;c=2", "@/\xC3\xA9t\xC3\xA9.mp3"})},
      {__LINE__, db_add_m3u, "Bj\xC3\xB6rk live.m3u8", "\xEF\xBB\xBFhttp://radio.example/live\n../Bj\xC3\xB6rk/J\xC3\xB3ga.mp3\n",
       wpl("M", "Bj\xC3\xB6rk \xE2\x80\x93 Live", "^/Bj\xC3\xB6rk live.m3u8", '1', '0',
           {"http://radio.example/live", "@/Bj\xC3\xB6rk/J\xC3\xB3ga.mp3"})},
      {__LINE__, db_add_m3u, "none.m3u", "#EXTM3U\n# nothing\n", k_tail},
      {__LINE__, db_add_pls, "Rock & Roll.pls",
       "[playlist]\nFile1=@/sub/x.mp3\nTitle1=X\nFile2=../Bj\xC3\xB6rk/J\xC3\xB3ga.mp3\nFile3=https://radio.example/s\n"
       "file4=../sub/x.mp3\nNumberOfEntries=3\n",
       wpl("M", "Rock &amp; Roll", "^/Rock &amp; Roll.pls", '0', '0',
           {"@/sub/x.mp3", "@/Bj\xC3\xB6rk/J\xC3\xB3ga.mp3", "https://radio.example/s"})},
      {__LINE__, db_add_pls, "empty.pls", "[playlist]\nNumberOfEntries=0\n", k_tail},
      {__LINE__, db_add_wpl_music, "user.wpl",
       "<?wpl version=\"1.0\"?><smil><head><meta name=\"IsUserGenerated\" content=\"1\"/><title>Mine &amp; "
       "&lt;Yours&gt;</title></head><body><seq><media src=\"../pics/p.jpg\"/><media src=\"../Tom &amp;amp; "
       "Jerry.mp3\"/><media src=\"&quot;quoted&quot;.mp3\"/></seq></body></smil>",
       wpl("P", "Mine &amp; &lt;Yours&gt;", "^/user.wpl", '0', '1', {"@/pics/p.jpg", "@/Tom &amp; Jerry.mp3"})},
      {__LINE__, db_add_wpl_music, "typed.wpl",
       "<smil><head><meta name=\"Type\" content=\"V\"/></head><body><seq><media src=\"@/sub/x.mp3\"/></seq></body>"
       "</smil>",
       wpl("V", "typed", "^/typed.wpl", '0', '0', {"@/sub/x.mp3"})},
      {__LINE__, db_add_wpl_music, "nothing.wpl", "<smil><head><title>T</title></head><body><seq/></body></smil>", ""},
  };
  for (const reader_case &c : cases)
    EXPECT_EQ(normalised(c.reader, c.name, expand(c.text, music_)), expand(c.expected, music_)) << "line " << c.line;
}

TEST_F(PlaylistTest, TheImportStoresResolvedTracks) {
  // The items are stored before the import, so that the paths in the list can be resolved to their
  // record numbers.
  int32_t tom = store_item(music_ + "/Tom & Jerry.mp3");
  int32_t x = store_item(music_ + "/sub/x.mp3");
  std::string list = "../Tom & Jerry.mp3\nhttp://radio.example/s\n../sub/x.mp3\n";
  normalised(db_add_m3u, "mix.m3u", list);
  ASSERT_EQ(upnp_database_add_or_update_playlist(last_file().c_str()), 0);
  std::string id = one("SELECT playlist_id FROM PlayList;");
  // The filename column holds the list's own path and not that of the normalised copy. The removal
  // at the end of the test finds the playlist by this path.
  EXPECT_EQ(one("SELECT filename || '|' || title || '|' || location || '|' || source || '|' || type FROM PlayList;"),
            music_ + "/lists/mix.m3u|mix|10|1|1");
  EXPECT_EQ(tracks(std::stoi(id)), (std::vector<std::string>{"0:" + std::to_string(tom), "2:" + std::to_string(x)}))
      << "the stream has no item: its position stays free";

  // Unchanged: nothing happens; touched: the rows are replaced.
  ASSERT_EQ(upnp_database_add_or_update_playlist(last_file().c_str()), 0);
  // The time is set 100 seconds ahead because a touch within the same second could leave the
  // modification time equal, and the import would then see an unchanged list.
  struct utimbuf later = {time(nullptr) + 100, time(nullptr) + 100};
  ASSERT_EQ(utime((music_ + "/lists/mix.m3u").c_str(), &later), 0);
  ASSERT_EQ(upnp_database_add_or_update_playlist(last_file().c_str()), 0);
  // The replaced rows differ from those of the first import: the stream at position 1 now has a
  // row of its own, with item 0.
  EXPECT_EQ(tracks(std::stoi(id)),
            (std::vector<std::string>{"0:" + std::to_string(tom), "1:0", "2:" + std::to_string(x)}));

  // A file of the readers that names no entry, or a file outside every
  // location, is refused.
  normalised(db_add_m3u, "none.m3u", "#EXTM3U\n");
  EXPECT_EQ(upnp_database_add_or_update_playlist(last_file().c_str()), 14);
  EXPECT_EQ(upnp_database_add_or_update_playlist(media_.file("no/such.wpl").c_str()), 14);

  ASSERT_EQ(upnp_database_playlist_remove_by_filename((music_ + "/lists/mix.m3u").c_str()), 0);
  // The two counts are joined as text, so "00" means both tables are empty. It also shows that the
  // refused imports left no rows behind.
  EXPECT_EQ(one("SELECT COUNT(*) FROM PlayList;") + one("SELECT COUNT(*) FROM PlayListItem;"), "00");
}

TEST_F(PlaylistTest, UserPlaylistsAreWrittenBack) {
  std::string upload = use_upload_folder();
  ASSERT_EQ(zm_test::take(upnp_playlist_get_folder(UPNP_PLAYLIST_MUSIC)), upload);

  int32_t tom = store_item(music_ + "/Tom & Jerry.mp3");
  int32_t x = store_item(music_ + "/sub/x.mp3");
  int32_t id = 0;
  ASSERT_EQ(upnp_database_create_playlist("Best & <Worst>", UPNP_PLAYLIST_MUSIC, &id), 0);
  std::string file = upload + "/1.wpl";
  // The file name is set before any track is added. No save is called before the file is read
  // below, so the calls that change the tracks write it themselves.
  ASSERT_EQ(upnp_database_playlist_set_user_generated_filename(id, file.c_str()), 0);
  for (int32_t item : {tom, x}) ASSERT_EQ(upnp_database_playlist_add_file(id, item, nullptr), 0);
  // Positions in this call count from 1, unlike the track column: moving 2 to 1 turns Tom, x into
  // x, Tom.
  ASSERT_EQ(upnp_database_playlist_change_track(id, 2, 1), 0);
  const std::string written = wpl("M", "Best &amp; &lt;Worst&gt;", upload + "/1.wpl", '0', '1',
                                  {music_ + "/sub/x.mp3", music_ + "/Tom &amp; Jerry.mp3"});
  EXPECT_EQ(read_file(file), written);

  // A rewrite replaces the file in one rename, as the folder watch sees
  // it: the playlist's file never goes (the scanner would drop the
  // playlist), it is moved in whole. The kernel queues the events within
  // the calls that cause them.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is added only now, so the events of the earlier writes are not in its queue.
  // IN_CLOSE_WRITE is included so that writing into 1.wpl directly would show up as "other".
  ASSERT_GE(inotify_add_watch(watch, upload.c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  ASSERT_EQ(upnp_database_playlist_change_track(id, 1, 2), 0);
  std::vector<std::string> events;
  // The buffer is read through inotify_event pointers and therefore needs that type's alignment.
  alignas(inotify_event) char buffer[4096];
  // The descriptor is non-blocking: once the queue is empty, read returns -1 and the loop ends
  // instead of waiting.
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
      // An event about the watched folder itself carries no name, and len is then 0.
      const std::string name = event->len ? event->name : "";
      // Events of other names, such as a temporary 1.wpl.new, are passed over; only what happens
      // to the playlist's own name counts.
      if (name == "1.wpl")
        events.push_back(event->mask & IN_MOVED_TO ? "moved in" : event->mask & IN_DELETE ? "deleted" : "other");
      // Events vary in size: the fixed part is followed by len bytes of name, padding included.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  close(watch);
  EXPECT_EQ(events, std::vector<std::string>{"moved in"});
  EXPECT_EQ(read_file(file), wpl("M", "Best &amp; &lt;Worst&gt;", upload + "/1.wpl", '0', '1',
                                 {music_ + "/Tom &amp; Jerry.mp3", music_ + "/sub/x.mp3"}));
  EXPECT_FALSE(zm_test::exists(file + ".new"));

  // A track that is gone fails the rewrite and leaves the file as it was.
  ASSERT_EQ(upnp_database_playlist_change_track(id, 2, 1), 0);
  // No item has this number, yet the add returns 0. The failure is reported by the explicit save
  // that follows.
  ASSERT_EQ(upnp_database_playlist_add_file(id, x + 1000, nullptr), 0);
  EXPECT_EQ(upnp_playlist_save_user_generated(id), 14);
  EXPECT_EQ(read_file(file), written);
  EXPECT_FALSE(zm_test::exists(file + ".new"));

  // An emptied title deletes the file at the next rewrite.
  ASSERT_EQ(upnp_database_playlist_rename(id, ""), 0);
  // Deleting the file counts as a successful save, so the result is 0.
  ASSERT_EQ(upnp_playlist_save_user_generated(id), 0);
  EXPECT_FALSE(zm_test::exists(file));

  // A playlist file the user keeps in the upload folder is never replaced.
  std::string own = media_.put("upload/mine.m3u", "../music/sub/x.mp3\n");
  upnp_playlist *imported = nullptr;
  // Room for one track, which tracks[0] fills below.
  ASSERT_EQ(upnp_playlist_alloc(1, &imported), 0);
  imported->strFileName = upnp_strdup_impl(own.c_str());
  imported->title = upnp_strdup_impl("mine");
  imported->type = UPNP_PLAYLIST_MUSIC;
  imported->source = UPNP_PLAYLIST_SOURCE_FILE;
  imported->location = 1;
  imported->tracks[0] = x;
  ASSERT_EQ(upnp_database_playlist_add(imported), 0);
  upnp_playlist_release(imported);
  // The new record number is looked up by title, which is unique here because the first playlist's
  // title has been emptied.
  int32_t mine = std::stoi(one("SELECT playlist_id FROM PlayList WHERE title = 'mine';"));
  EXPECT_EQ(upnp_playlist_save_user_generated(mine), 14);
  EXPECT_EQ(read_file(own), "../music/sub/x.mp3\n");
}

TEST_F(PlaylistTest, AnOlderCopyOfAUserPlaylistReplacesNoTrackAddedSince) {
  std::string file = use_upload_folder() + "/1.wpl";
  int32_t tom = store_item(music_ + "/Tom & Jerry.mp3");
  int32_t x = store_item(music_ + "/sub/x.mp3");
  int32_t id = 0;
  ASSERT_EQ(upnp_database_create_playlist("Mine", UPNP_PLAYLIST_MUSIC, &id), 0);
  ASSERT_EQ(upnp_database_playlist_set_user_generated_filename(id, file.c_str()), 0);
  ASSERT_EQ(upnp_database_playlist_add_file(id, tom, nullptr), 0);
  // Makes sure the file on disk holds the first track before the reader copies it.
  ASSERT_EQ(upnp_playlist_save_user_generated(id), 0);

  // The scanner copies the file for its import; the user adds a track
  // before the import reads the copy.
  ASSERT_EQ(db_add_wpl_music(file.c_str(), 1, 'M'), 0);
  // The path is kept by name because this copy is imported only after the playlist has changed.
  // The counter is advanced by hand, as the reader was called directly.
  const std::string copy = db_dir_ + "/" + std::to_string(files_++) + "_temp_playlist.wpl";
  ASSERT_EQ(upnp_database_playlist_add_file(id, x, nullptr), 0);
  ASSERT_EQ(upnp_playlist_save_user_generated(id), 0);
  const std::vector<std::string> both = {"0:" + std::to_string(tom), "1:" + std::to_string(x)};
  ASSERT_EQ(tracks(id), both);
  // The import of the stale copy returns 0 although it changes nothing. Were it applied, the track
  // x at position 1 would be lost.
  ASSERT_EQ(upnp_database_add_or_update_playlist(copy.c_str()), 0);
  EXPECT_EQ(tracks(id), both);

  // The owner's own later edit of the file is read.
  zm_test::write_file(file, wpl("M", "Mine", file, '0', '1', {music_ + "/sub/x.mp3"}));
  // Puts the edit clearly later than the server's own last write, which may have happened within
  // the same second.
  struct utimbuf later = {time(nullptr) + 100, time(nullptr) + 100};
  ASSERT_EQ(utime(file.c_str(), &later), 0);
  ASSERT_EQ(db_add_wpl_music(file.c_str(), 1, 'M'), 0);
  files_++;
  ASSERT_EQ(upnp_database_add_or_update_playlist(last_file().c_str()), 0);
  // The edit replaces the list as a whole: Tom is gone and x moves from position 1 to 0.
  EXPECT_EQ(tracks(id), std::vector<std::string>{"0:" + std::to_string(x)});
}

TEST_F(PlaylistTest, ItemsKnowTheirPlaylists) {
  int32_t tom = store_item(music_ + "/Tom & Jerry.mp3");
  int32_t x = store_item(music_ + "/sub/x.mp3");
  int32_t b = 0, a = 0;
  // B is created before A, so the order expected further down, A and then B, follows the titles
  // and not the order of creation.
  ASSERT_EQ(upnp_database_create_playlist("B", UPNP_PLAYLIST_MUSIC, &b), 0);
  ASSERT_EQ(upnp_database_create_playlist("A", UPNP_PLAYLIST_MUSIC, &a), 0);
  for (int32_t item : {tom, x}) ASSERT_EQ(upnp_database_playlist_add_file(b, item, nullptr), 0);
  ASSERT_EQ(upnp_database_playlist_add_file(a, x, nullptr), 0);
  db_object *item = upnp_database_item_get_by_record(x);
  // x was added to B after Tom, so its position is 1, counted from 0.
  EXPECT_EQ(db_object_get_playlisttrack(item, b), 1);
  // Search results inside a playlist hold objects without a record number
  // (one per result): no position, and no problem line in the log.
  db_object *loose = db_object_add_prop(nullptr, DB_PROP_DC_TITLE, "Online", 1);
  ASSERT_NE(loose, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(db_object_get_playlisttrack(loose, b), UPNP_E_BAD_PARAM);
  db_object_release(loose);
  EXPECT_EQ(log().find("Invalid argument"), std::string::npos) << log();
  // Asking past the last playlist is no error: with two playlists, n = 2 still returns 0, with
  // record number 0 and a null title, which appears here as "<null>".
  struct nth_case {
    int line;
    int32_t n;
    int32_t id;
    const char *title;
  } cases[] = {{__LINE__, 0, a, "A"}, {__LINE__, 1, b, "B"}, {__LINE__, 2, 0, "<null>"}};
  for (const nth_case &c : cases) {
    // Starts at -1 so that the expected 0 of the last case can only come from the call itself.
    int32_t found = -1;
    char *title = nullptr;
    ASSERT_EQ(db_object_get_playlist(item, c.n, &found, &title), 0);
    EXPECT_EQ(found, c.id) << "line " << c.line;
    EXPECT_EQ(zm_test::take(title), c.title) << "line " << c.line;
  }
  db_object_release(item);
  int32_t *items = nullptr;
  int32_t count = 0;
  ASSERT_EQ(db_object_get_playlist_items(b, &items, &count), 0);
  // The items come in track order. They are copied into a vector for the comparison, and the array
  // is then freed by the caller.
  EXPECT_EQ(std::vector<int32_t>(items, items + count), (std::vector<int32_t>{tom, x}));
  upnp_free_impl(items);
}

}  // namespace
