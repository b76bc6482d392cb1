// The scanner over real folders where it walks (zm_test::media_base) with media made by
// Debian's tools, a real SQLite catalogue and the item write path: the file
// rules and the parser dispatch, the folder walk, the hand-over to the
// catalogue, the job queue with its delays, removals, the playlist-entry
// lookup, externally inserted rows, the statistics and the media log.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "dbx_reselem.h"
#include "upnp_cds_createobject.h"
#include "upnp_database_items.h"
#include "upnp_date.h"
#include "upnp_file_scanner.h"

namespace {

using zm_test::read_file;
using zm_test::write_file;

// One small file of each kind the scanner parses, made once per build tree.
class MediaKit {
 public:
  // The function-local static runs the media commands on the first call and keeps the result for
  // the rest of the process, so each test after the first gets the bytes without running a tool.
  static MediaKit &get() {
    static MediaKit kit;
    return kit;
  }
  // True only when both tools exist and no command came back empty. SetUp must check this before a
  // test asks for bytes, because bytes() looks up with operator[] and would give an empty string
  // for a kind that was not made.
  bool ready() const { return ready_; }
  // The bytes of a kind ("mp3", "jpg", ...).
  const std::string &bytes(const std::string &kind) { return bytes_[kind]; }
  // The kinds come in the map's key order. Each is also a usable file extension, which the
  // corrupt-file test relies on when it builds names such as noise.mp3.
  std::vector<std::string> kinds() const {
    std::vector<std::string> all;
    for (const auto &k : bytes_) all.push_back(k.first);
    return all;
  }

 private:
  // Either early return leaves ready_ false, and SetUp then skips the test instead of failing it
  // on a machine without the tools.
  MediaKit() {
    if (!zm_test::executable("/usr/bin/ffmpeg") || !zm_test::executable("/usr/bin/convert")) return;
    const std::string ff = "/usr/bin/ffmpeg -v error -y ";
    // The key serves twice, as the name tests ask for and as the extension of the generated file.
    // Only the mp3 command writes a title and an artist; the title check on Song.MP3 and the
    // artist check outside the compilation folder depend on those two values.
    const std::map<std::string, std::string> commands = {
        {"mp3", ff + "-f lavfi -i sine=d=1 -metadata title=Sine -metadata artist=Tone {out}"},
        {"m4a", ff + "-f lavfi -i sine=d=1 -c:a aac {out}"},
        {"mp4", ff + "-f lavfi -i testsrc=d=1:s=64x48 -c:v mpeg4 -pix_fmt yuv420p {out}"},
        {"wma", ff + "-f lavfi -i sine=d=1 -c:a wmav2 {out}"},
        {"wmv", ff + "-f lavfi -i testsrc=d=1:s=64x48 -c:v wmv2 {out}"},
        {"jpg", "/usr/bin/convert -size 32x24 xc:red {out}"},
        {"png", "/usr/bin/convert -size 320x240 xc:blue {out}"},
        {"gif", "/usr/bin/convert -size 32x24 xc:green {out}"},
        {"bmp", "/usr/bin/convert -size 32x24 xc:white {out}"},
        {"tif", "/usr/bin/convert -size 32x24 xc:black {out}"},
        {"wav", ff + "-f lavfi -i sine=d=1 {out}"},
        {"aif", ff + "-f lavfi -i sine=d=1 -f aiff {out}"},
        {"ogg", ff + "-f lavfi -i sine=d=1 -c:a libvorbis {out}"},
        {"flac", ff + "-f lavfi -i sine=d=1 {out}"},
        {"aac", ff + "-f lavfi -i sine=d=1 -c:a aac -f adts {out}"},
        {"avi", ff + "-f lavfi -i testsrc=d=1:s=64x48 -c:v mpeg4 {out}"},
        {"mpg", ff + "-f lavfi -i testsrc=d=1:s=352x288 -c:v mpeg2video -f vob {out}"},
        {"ts", ff + "-f lavfi -i testsrc=d=1:s=352x288 -c:v mpeg2video -f mpegts {out}"},
        {"mkv", ff + "-f lavfi -i testsrc=d=1:s=64x48 -c:v mpeg4 {out}"},
    };
    // Made once for all the test processes of the build.
    for (const auto &c : commands) {
      // The extension matters to the tools: where a command has no -f before its output, ffmpeg
      // picks the container from the output name, and convert picks the image format the same way.
      bytes_[c.first] = zm_test::made_once(c.second, "." + c.first);
      // One kind that could not be made ends the loop with ready_ still false, so a partly filled
      // map is never used by a test.
      if (bytes_[c.first].empty()) return;
    }
    ready_ = true;
  }
  // Keyed by kind without a dot, for example "mp3".
  std::map<std::string, std::string> bytes_;
  bool ready_ = false;
};

// Fixture that runs the scanner against a catalogue of its own. A test shares folders with
// locations(), writes files with put(), offers them through db_add_dir_entry, scan_directory or
// the job queue, and calls dbx_queue_flush before it asks stored() or stored_prop(). What leaves
// no trace in the catalogue, such as whether a file was parsed or taken from stored data, is
// checked through the log text.
class ScannerTest : public zm_test::CatalogueTest {
 protected:
  // GTEST_SKIP returns from SetUp before the scanner is initialised, but GoogleTest still calls
  // TearDown after a skip. The calls there therefore also run when none of the lines below the
  // skip did.
  void SetUp() override {
    CatalogueTest::SetUp();
    if (!MediaKit::get().ready()) GTEST_SKIP() << "ffmpeg or /usr/bin/convert is missing";
    upnp_file_scanner_init();
    // Catalogue code calls the scanner through this table, and two tests fetch it back with
    // upnp_database_scanner() to call it the same way.
    upnp_database_set_scanner_hooks(upnp_file_scanner_hooks());
    zm_test::start_item_write_path();
    // Many expectations search for LOG_SCAN lines, so switching that category off here would break
    // them although the scanner works.
    upnp_log_set_mode(LOG_DB | LOG_SCAN);
  }
  void TearDown() override {
    // The item write path stops before the scanner exits, the reverse of the order in which SetUp
    // started them.
    upnp_database_item_stop();
    upnp_file_scanner_exit();
    // These are the settings that single tests change. One left behind, such as a limit of two
    // items, could reach the next test in the same process.
    for (int key : {UPNP_INI_MAXITEMS, UPNP_INI_FOLLOWLINKS, UPNP_INI_VARNELDIR, UPNP_INI_MEDIASTATISTICSENABLED,
                    UPNP_INI_MEDIASTATISTICSDIR, UPNP_INI_UPLOADPICTUREDIR, UPNP_INI_IGNOREDIR, UPNP_INI_COMPILATIONSDIR})
      upnp_ini_file_setPropertyByKey(key, nullptr);
    // A rescan request also clears the per-type parse counts, as the end of the statistics test
    // shows. Without it that test could start with counts from an earlier one and not find its
    // empty table.
    trigger_rescan();
    CatalogueTest::TearDown();
  }

  // Puts a media file of a kind (or the given bytes) at name; its
  // modification time a minute back, so that a stored item is newer.
  std::string put(const std::string &name, const std::string &kind) {
    std::string path = media_.put(name, MediaKit::get().bytes(kind));
    // This has to follow the write, which sets the modification time to now.
    age(path, 60);
    return path;
  }
  // Sets access and modification time to the given number of seconds before now; a negative number
  // puts them in the future.
  static void age(const std::string &path, int seconds) {
    struct utimbuf times;
    times.actime = times.modtime = time(nullptr) - seconds;
    utime(path.c_str(), &times);
  }
  // Shares the folders and makes them locations; returns their ids.
  std::vector<int32_t> locations(const std::vector<std::string> &entries) {
    // Takes entries such as "+A|/media/x": a sign, a filter letter and a bar before the folder.
    // The ids come back in the order of the entries, so ids[1] belongs to the second one.
    share(entries);
    // Sharing only changes the setting; this call makes locations of it, so it must come before
    // the lookup by folder. A test that wants the setting and the known location to differ calls
    // share() alone.
    upnp_database_read_local_sources();
    std::vector<int32_t> ids;
    // The first three characters are cut off, so "+A|/media/x" is looked up as "/media/x".
    for (const std::string &e : entries) ids.push_back(upnp_database_location_find_by_folder(e.substr(3).c_str()));
    return ids;
  }
  // Asks the catalogue by path, not the disk. Callers flush the write queue first, otherwise a
  // false could just mean that the write is still waiting.
  static bool stored(const std::string &path) {
    db_object *item = upnp_database_item_get_by_path(path.c_str());
    db_object_release(item);
    return item != nullptr;
  }
  // "<no item>" keeps a missing item apart from an item without the property, so a failed
  // comparison shows which of the two happened. The value is copied into a string before the
  // object that holds it is released.
  static std::string stored_prop(const std::string &path, int id) {
    db_object *item = upnp_database_item_get_by_path(path.c_str());
    std::string value = item ? zm_test::prop(item, id) : "<no item>";
    db_object_release(item);
    return value;
  }
  // Counts plain substring matches in the whole log so far, so tests that act repeatedly compare
  // the count before and after. The text "adding file " plus a path does not match "adding file
  // based on db data " plus the same path, which lets the tests tell a parse from a catalogue hit.
  size_t count_in_log(const std::string &text) const {
    std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
};

// Offers each file straight to db_add_dir_entry, without a walk, so the result depends on the
// name, the content and the location's filter alone. All rows are offered first, flushed once and
// then compared.
TEST_F(ScannerTest, FileRulesDecideWhatIsParsedAndByWhichParser) {
  std::string all = media_.file("all"), music = media_.file("music"), pictures = media_.file("pictures");
  upnp_file_create_path(all.c_str());
  upnp_file_create_path(music.c_str());
  upnp_file_create_path(pictures.c_str());
  // The location column of the table indexes this vector: 0 takes everything, 1 only music, 2 only
  // pictures.
  std::vector<int32_t> ids = locations({"+A|" + all, "+M|" + music, "+P|" + pictures});
  struct Case {
    // The row's own source line, printed on failure because all rows share one EXPECT.
    int line;
    std::string name;
    std::string kind;  // "" for an empty file
    int location;      // index into ids
    std::string cls;   // expected class, "" when not stored
  } cases[] = {
      {__LINE__, "all/Song.MP3", "mp3", 0, "object.item.audioItem.musicTrack"},
      {__LINE__, "all/song", "mp3", 0, ""},
      {__LINE__, "all/song.txt", "mp3", 0, ""},
      {__LINE__, "all/.hidden.mp3", "mp3", 0, ""},
      {__LINE__, "all/empty.mp3", "", 0, ""},
      {__LINE__, "all/a.b/c", "mp3", 0, ""},
      {__LINE__, "all/tune.m4a", "m4a", 0, "object.item.audioItem.musicTrack"},
      {__LINE__, "all/clip.mp4", "mp4", 0, "object.item.videoItem.movie"},
      {__LINE__, "all/voice.wma", "wma", 0, "object.item.audioItem.musicTrack"},
      {__LINE__, "all/clip.wmv", "wmv", 0, "object.item.videoItem.movie"},
      {__LINE__, "all/photo.JPG", "jpg", 0, "object.item.imageItem.photo"},
      {__LINE__, "all/image.png", "png", 0, "object.item.imageItem.photo"},
      {__LINE__, "all/image.gif", "gif", 0, "object.item.imageItem.photo"},
      {__LINE__, "all/image.bmp", "bmp", 0, "object.item.imageItem.photo"},
      {__LINE__, "all/image.tif", "tif", 0, "object.item.imageItem.photo"},
      {__LINE__, "all/tone.wav", "wav", 0, "object.item.audioItem.musicTrack"},
      {__LINE__, "all/tone.AIF", "aif", 0, "object.item.audioItem.musicTrack"},
      {__LINE__, "all/tone.ogg", "ogg", 0, "object.item.audioItem.musicTrack"},
      {__LINE__, "all/tone.flac", "flac", 0, "object.item.audioItem.musicTrack"},
      {__LINE__, "all/tone.aac", "aac", 0, "object.item.audioItem.musicTrack"},
      {__LINE__, "all/clip.avi", "avi", 0, "object.item.videoItem.movie"},
      {__LINE__, "all/clip.mpg", "mpg", 0, "object.item.videoItem.movie"},
      {__LINE__, "all/clip.ts", "ts", 0, "object.item.videoItem.movie"},
      {__LINE__, "all/clip.mkv", "mkv", 0, "object.item.videoItem.movie"},
      {__LINE__, "music/song.mp3", "mp3", 1, "object.item.audioItem.musicTrack"},
      {__LINE__, "music/photo.jpg", "jpg", 1, ""},
      {__LINE__, "pictures/photo.jpg", "jpg", 2, "object.item.imageItem.photo"},
      {__LINE__, "pictures/song.mp3", "mp3", 2, ""},
  };
  for (const Case &c : cases) {
    // Files without a kind are written with no content and keep their fresh time. The others go
    // through the fixture's put(), which adds the kit's bytes and ages them.
    std::string path = c.kind.empty() ? media_.put(c.name, "") : put(c.name, c.kind);
    int32_t id = ids[static_cast<size_t>(c.location)];
    // The filter comes from the location, as it would in a walk. That is what turns away photo.jpg
    // below music and song.mp3 below pictures, while the same kinds are accepted below all.
    db_add_dir_entry(path.c_str(), upnp_database_location_get_cFilter(id), 0, id);
  }
  dbx_queue_flush();
  for (const Case &c : cases) {
    std::string path = media_.file(c.name);
    // A file that was not stored yields an empty string, which matches the empty class of the rows
    // that must be refused. The refused names cover no extension, an unknown one, a leading dot,
    // an empty file, and a dot that is only in the folder name, as in a.b/c.
    EXPECT_EQ(stored(path) ? stored_prop(path, DB_PROP_UPNP_CLASS) : "", c.cls) << "line " << c.line;
  }
  // The title comes from the tag that the kit's mp3 command wrote, which proves that the file was
  // parsed and not merely listed under its name.
  EXPECT_EQ(stored_prop(media_.file("all/Song.MP3"), DB_PROP_DC_TITLE), "Sine");
  EXPECT_EQ(stored_prop(media_.file("music/song.mp3"), DB_PROP_QH_LOCATION), std::to_string(ids[1]));
  // The expected priority follows the class of the item: 8 for a track, 9 for a photo, 7 for a
  // movie.
  EXPECT_EQ(stored_prop(media_.file("music/song.mp3"), DB_PROP_QH_TRANSCODING_PRIORITY), "8");
  EXPECT_EQ(stored_prop(media_.file("all/photo.JPG"), DB_PROP_QH_TRANSCODING_PRIORITY), "9");
  EXPECT_EQ(stored_prop(media_.file("all/clip.mp4"), DB_PROP_QH_TRANSCODING_PRIORITY), "7");
  EXPECT_EQ(stored_prop(media_.file("all/clip.mp4"), DB_PROP_QH_TRANSCODING_STATUS), "0");
  EXPECT_EQ(db_get_filetype_by_extension("JPEG"), 'P');
  // The file table has a music row and a video row for mp4, and a lookup by extension alone gives
  // the music one. The letter therefore does not decide the class: clip.mp4 above is stored as a
  // movie.
  EXPECT_EQ(db_get_filetype_by_extension("mp4"), 'M');
  EXPECT_EQ(db_get_filetype_by_extension("txt"), 'X');
  EXPECT_EQ(db_get_filetype_by_extension(nullptr), 'X');
}

// Feeds each parser four kinds of damaged input and then looks for one good file and the closing
// log line of the walk. A crash, a hang or an early return in any parser would leave one of them
// out.
TEST_F(ScannerTest, CorruptFilesOfEveryKindDoNotStopTheWalk) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  std::string noise;
  // A fixed seed gives the same noise on each run with the same C library, so a parser failure can
  // be repeated.
  srand(7);
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>(rand() & 0xff);
  for (const std::string &kind : MediaKit::get().kinds()) {
    const std::string &good = MediaKit::get().bytes(kind);
    media_.put("share/a/noise." + kind, noise);
    // A third of the file usually keeps a valid beginning whose announced lengths run past the
    // end, which random noise rarely does. With 9000 bytes, 3000 are written.
    media_.put("share/a/truncated." + kind, good.substr(0, good.size() / 3));
    // Enough for a parser to recognise the signature of many formats, but with next to nothing
    // behind it.
    media_.put("share/a/header_only." + kind, good.substr(0, 16));
    media_.put("share/a/zeros." + kind, std::string(2048, '\0'));
  }
  // No Debian tool writes AMR; random bytes under its names all the same.
  media_.put("share/a/noise.amr", noise);
  media_.put("share/a/noise.awb", noise);
  // The good file lies in a sibling folder, so storing it shows that the walk got through more
  // than the folder with the damaged files.
  std::string last = put("share/z/last.mp3", "mp3");
  scan_directory(share.c_str(), 'A', 0, 0, id);
  dbx_queue_flush();
  EXPECT_TRUE(stored(last));
  EXPECT_NE(log().find("LOG_SCAN: scanned " + share), std::string::npos);
}

// Lays out one tree that has a case for each folder rule and walks it twice, first with links
// ignored and then with links followed. The settings for ignored folders and compilations must be
// in place before the first walk.
TEST_F(ScannerTest, WalkKeepsToTheFolderRules) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  upnp_ini_file_setPropertyByKey(UPNP_INI_IGNOREDIR, "AppleDouble,skipme");
  upnp_ini_file_setPropertyByKey(UPNP_INI_COMPILATIONSDIR, "Compilations,Sampler");
  std::string nested = put("share/one/two/nested.mp3", "mp3");
  std::string hidden = put("share/.hidden/h.mp3", "mp3");
  std::string ignored = put("share/skipme/i.mp3", "mp3");
  // The folder matches the listed "Compilations" although its case differs and other words stand
  // before it. "Comp" below is only the beginning of a listed name and must not match.
  std::string compilation = put("share/Best of compilations/c.mp3", "mp3");
  std::string not_compilation = put("share/Comp/n.mp3", "mp3");
  std::string deep = "share", deepest;
  // deep grows by one folder per round, from share/d1 to share/d1/d2 and on. The file put in round
  // 20 lies 20 folders below the share and is the last one the walk may reach; after the loop deep
  // also includes d21, one level too far.
  for (int level = 1; level <= 21; ++level) {
    deep += "/d" + std::to_string(level);
    if (level == 20) deepest = put(deep + "/level20.mp3", "mp3");
  }
  std::string too_deep = put(deep + "/level21.mp3", "mp3");
  std::string target = put("elsewhere/linked.mp3", "mp3");
  // link leads to a folder that is not shared, loop leads back to the share itself. The first
  // tests the border of the shared folders, the second that the walk ends.
  ASSERT_EQ(symlink(media_.file("elsewhere").c_str(), media_.file("share/link").c_str()), 0);
  ASSERT_EQ(symlink(share.c_str(), media_.file("share/loop").c_str()), 0);
  std::string through_link = media_.file("share/link/linked.mp3");

  // Set explicitly, so the first walk does not depend on the default of the setting.
  upnp_ini_file_setPropertyByKey(UPNP_INI_FOLLOWLINKS, "0");
  scan_directory(share.c_str(), 'A', 0, 0, id);
  dbx_queue_flush();
  EXPECT_TRUE(stored(nested));
  EXPECT_FALSE(stored(hidden));
  EXPECT_FALSE(stored(ignored));
  EXPECT_TRUE(stored(deepest));
  EXPECT_FALSE(stored(too_deep));
  EXPECT_FALSE(stored(through_link));
  EXPECT_NE(log().find("LOG_SCAN: ignored link " + media_.file("share/link")), std::string::npos);
  EXPECT_NE(log().find("LOG_SCAN: do not descend further"), std::string::npos);
  EXPECT_EQ(stored_prop(compilation, DB_PROP_QH_COMPILATION), "1");
  // The mp3 has the artist tag "Tone". In the compilation the item's artist is "Various" instead,
  // while the file below "Comp" keeps its tag.
  EXPECT_EQ(stored_prop(compilation, DB_PROP_UPNP_ARTIST), "Various");
  EXPECT_EQ(stored_prop(not_compilation, DB_PROP_UPNP_ARTIST), "Tone");

  // Followed links reach a linked folder inside the shared folders (the
  // loop ends at the depth limit); one leading out of them is not followed.
  upnp_ini_file_setPropertyByKey(UPNP_INI_FOLLOWLINKS, "1");
  scan_directory(share.c_str(), 'A', 0, 0, id);
  dbx_queue_flush();
  EXPECT_FALSE(stored(through_link));
  EXPECT_NE(log().find("LOG_SCAN: ignored link leading out of the shared folders " + media_.file("share/link")),
            std::string::npos);
  // The same file is stored a second time under the path through the loop, since items are
  // identified by path and not by what a link resolves to.
  EXPECT_TRUE(stored(media_.file("share/loop/one/two/nested.mp3")));

  // A blacklisted or database folder is never walked or watched.
  EXPECT_EQ(upnp_folder_check_blacklist((db_dir_ + "/x").c_str()), 1);
  EXPECT_EQ(upnp_folder_check_blacklist(share.c_str()), 0);
  // A null path counts as blacklisted, so a caller that has no path does not go on to walk it.
  EXPECT_EQ(upnp_folder_check_blacklist(nullptr), 1);
}

// A listed system folder excludes itself and what lies below it, compared by
// whole path components: a folder that merely begins like one is walked.
TEST_F(ScannerTest, BlacklistComparesWholePathComponents) {
  // The rows with 1 cover an entry itself, a trailing slash, content below it, another case and an
  // entry without a leading slash. The rows with 0 begin like an entry but go on with a letter:
  // "/library" starts with "/lib", yet the next character is "r" and not a slash or the end.
  const struct {
    int line;
    const char *path;
    int excluded;
  } cases[] = {
      {__LINE__, "/lib", 1},
      {__LINE__, "/lib/", 1},
      {__LINE__, "/lib/modules/x.mp3", 1},
      {__LINE__, "/LIB/x", 1},
      {__LINE__, "/tmp/music", 1},
      {__LINE__, "/usr/local/share/sounds", 1},
      {__LINE__, "/Program Files/Music", 1},
      {__LINE__, "AppleDouble/x", 1},
      {__LINE__, "/library/music", 0},
      {__LINE__, "/library/music/song.mp3", 0},
      {__LINE__, "/optical/a.mp3", 0},
      {__LINE__, "/binaries", 0},
      {__LINE__, "/srvdata/films", 0},
      {__LINE__, "/tmpfiles/music", 0},
      {__LINE__, "/usr/local/shared/x", 0},
      {__LINE__, "/var/library/x", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(upnp_folder_check_blacklist(c.path), c.excluded) << "line " << c.line << ": " << c.path;
    // ignore_dir must give the same answer for each of these paths; if the two differed, a folder
    // could be excluded in one place and accepted in another.
    EXPECT_EQ(ignore_dir(c.path), c.excluded) << "line " << c.line << ": " << c.path;
  }
}

// Covers a setting that changes while a walk of the old location is under way. The known location
// keeps its old entry because share() is called without upnp_database_read_local_sources, and
// location_still_unchanged compares the two.
TEST_F(ScannerTest, ChangedLocationStopsTheWalkAndDropsItsObjects) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  std::string song = put("share/sub/song.mp3", "mp3");
  EXPECT_EQ(location_still_unchanged(id), 1);
  // The class name is needed because the local string share hides the fixture's method. Only the
  // filter letter differs from the first entry, and that alone makes the location count as
  // changed.
  CatalogueTest::share({"+M|" + share});
  EXPECT_EQ(location_still_unchanged(id), 0);
  scan_directory(share.c_str(), 'A', 0, 0, id);
  EXPECT_NE(log().find("LOG_SCAN: canceling current recursion on scan as location got updated"), std::string::npos);
  db_add_dir_entry(song.c_str(), 'A', 0, id);
  // The second variant keeps the folder and the letter A but has a minus sign, and that counts as
  // changed too.
  CatalogueTest::share({"-A|" + share});
  EXPECT_EQ(location_still_unchanged(id), 0);
  db_add_dir_entry(song.c_str(), 'A', 0, id);
  // The flush makes sure that an item wrongly queued by one of the calls above would be in the
  // catalogue when stored() looks.
  dbx_queue_flush();
  EXPECT_FALSE(stored(song));
}

TEST_F(ScannerTest, UnchangedFilesComeFromTheCatalogue) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  // Takes the location out of its first-scan state, so the second offer of an untouched file can
  // be answered from stored data.
  upnp_database_location_set_initial_scan_required(id, 0);
  std::string song = put("share/song.mp3", "mp3");
  db_add_dir_entry(song.c_str(), 'A', 0, id);
  dbx_queue_flush();
  ASSERT_TRUE(stored(song));
  db_add_dir_entry(song.c_str(), 'A', 0, id);
  // Two offers, one log line of each sort: the first parsed the file, the second used the stored
  // item.
  EXPECT_EQ(count_in_log("LOG_SCAN: adding file " + song), 1u);
  EXPECT_EQ(count_in_log("LOG_SCAN: adding file based on db data " + song), 1u);
  // Any file whose modification time or size is not the stored one is read
  // again: touched, replaced by an older copy (a restore from a backup), or
  // of another size with the same time; also while the location awaits its
  // first scan after a restart.
  struct change {
    int line;
    int older_by;  // seconds the file's time moves back (negative: ahead)
    const char *content;
    int initial_scan;
  } changes[] = {
      {__LINE__, -60, "mp3", 0},
      {__LINE__, 3600, "mp3", 0},
      {__LINE__, 0, "mp3 grown", 0},
      {__LINE__, 7200, "mp3", 1},
  };
  const std::string parsed = "LOG_SCAN: adding file " + song;
  // Each round stores a three-byte file dated 100 seconds back, changes it and expects exactly one
  // more parse. The rows give a file 40 seconds old (newer), 3700 seconds old (older), equally old
  // but nine bytes long, and 7300 seconds old while the location awaits its first scan.
  for (const change &c : changes) {
    // The stored item takes the file as it is first.
    zm_test::write_file(song, "mp3");
    age(song, 100);
    upnp_database_location_set_initial_scan_required(id, 0);
    db_add_dir_entry(song.c_str(), 'A', 0, id);
    // The stored time and size must be those of the first state before the file changes, or the
    // second offer would be compared with something else.
    dbx_queue_flush();
    zm_test::write_file(song, c.content);
    age(song, 100 + c.older_by);
    upnp_database_location_set_initial_scan_required(id, c.initial_scan);
    // Taken after the first offer of the round, which may add a parse line itself, so only the
    // offer of the changed file counts below.
    size_t before = count_in_log(parsed);
    db_add_dir_entry(song.c_str(), 'A', 0, id);
    dbx_queue_flush();
    EXPECT_EQ(count_in_log(parsed), before + 1) << "line " << c.line;
  }
  // Unchanged since its last read, it comes from the catalogue again.
  size_t before = count_in_log(parsed);
  // Both counts are taken just before the last offer: the catalogue line must rise by one and the
  // parse line must stay where it is.
  size_t shortcuts = count_in_log("LOG_SCAN: adding file based on db data " + song);
  db_add_dir_entry(song.c_str(), 'A', 0, id);
  EXPECT_EQ(count_in_log("LOG_SCAN: adding file based on db data " + song), shortcuts + 1);
  EXPECT_EQ(count_in_log(parsed), before);
}

// Content a client has just sent is read at once, even though its item was
// stored before the content came or the location still awaits its first
// scan; the item keeps its record number.
TEST_F(ScannerTest, UploadedContentIsReadWhateverItsStoredItemSays) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  const upnp_database_scanner_hooks &hooks = upnp_database_scanner();
  // Each round uses a file of its own, upload0.mp3 and upload1.mp3, so the second does not find an
  // item that the first has already completed.
  for (int awaiting_first_scan : {0, 1}) {
    SCOPED_TRACE(awaiting_first_scan);
    std::string song = put("share/upload" + std::to_string(awaiting_first_scan) + ".mp3", "mp3");
    // The item has only a path, a title and a class, as if stored before the content was there. It
    // has no duration, size or time, and that gap is what the expectations below see being filled.
    db_object *created = zm_test::make_object(
        {{DB_PROP_RES, song}, {DB_PROP_DC_TITLE, "Upload"}, {DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"}});
    ASSERT_EQ(upnp_database_item_add_or_update(song.c_str(), created), 0);
    db_object_release(created);
    // Remembered before any read. The duration must change, which proves a parse, and the record
    // number must not, which proves that the row was updated and not replaced.
    std::string record = stored_prop(song, DB_PROP_ID), unread = stored_prop(song, DB_PROP_DURATION);
    upnp_database_location_set_initial_scan_required(id, awaiting_first_scan);
    hooks.add_dir_entry(song.c_str(), 'A', 0, id);
    dbx_queue_flush();
    // The stored item has no time and size of the content yet: the walk
    // reads it too.
    EXPECT_NE(stored_prop(song, DB_PROP_DURATION), unread) << "the walk reads content its item does not describe";
    // By now the walk's read has made the item describe the file. This entry point is the one for
    // fresh content and must leave a complete item under the same record number.
    hooks.read_dir_entry(song.c_str(), 'A', id);
    dbx_queue_flush();
    EXPECT_NE(stored_prop(song, DB_PROP_DURATION), unread);
    EXPECT_EQ(stored_prop(song, DB_PROP_SIZE), std::to_string(MediaKit::get().bytes("mp3").size()));
    EXPECT_EQ(stored_prop(song, DB_PROP_ID), record);
  }
}

TEST_F(ScannerTest, MaxItemsLeavesFurtherFilesOut) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  upnp_ini_file_setPropertyByKey(UPNP_INI_MAXITEMS, "2");
  std::vector<std::string> songs = {put("share/a.mp3", "mp3"), put("share/b.mp3", "mp3"), put("share/c.mp3", "mp3")};
  // The three files are offered without a flush in between, so the limit of two has to hold even
  // if the earlier items are not written yet.
  for (const std::string &s : songs) db_add_dir_entry(s.c_str(), 'A', 0, id);
  dbx_queue_flush();
  EXPECT_EQ(one("SELECT count(*) FROM Item;"), "2");
}

// Hands finished objects to the catalogue directly, without a file on disk, and checks which paths
// are accepted. The calls return 0 for accepted and refused objects alike, so the outcome is read
// from the catalogue and the log.
TEST_F(ScannerTest, HandOverKeepsObjectsOutOfTheWrongLocations) {
  std::string music = media_.file("music"), upload = media_.file("upload");
  upnp_file_create_path(upload.c_str());
  // The upload folder lies outside the only shared folder. Its picture is accepted because of this
  // setting, while a picture inside the music location is refused.
  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADPICTUREDIR, upload.c_str());
  locations({"+M|" + music});
  // The caller never releases these objects: db_createobject_add_to_db and its persistent variant
  // take them over, also when they refuse them.
  auto picture = [](const std::string &path) {
    return zm_test::make_object({{DB_PROP_RES, path}, {DB_PROP_DC_TITLE, "p"}, {DB_PROP_UPNP_CLASS, g_strClassPhoto}});
  };
  // Compared again at the end. An object that a refusing branch forgot to release, including the
  // call with a null file name, would show up as a difference.
  int32_t before = upnp_mem_used();
  EXPECT_EQ(db_createobject_add_to_db(picture("/nowhere/p.jpg"), "/nowhere/p.jpg", 0), 0);
  EXPECT_EQ(db_createobject_add_to_db(picture(music + "/p.jpg"), (music + "/p.jpg").c_str(), 0), 0);
  EXPECT_EQ(db_createobject_add_to_db(picture(upload + "/p.jpg"), (upload + "/p.jpg").c_str(), 0), 0);
  EXPECT_EQ(db_createobject_add_to_db_persistent(nullptr, "/x"), 0);
  EXPECT_EQ(db_createobject_add_to_db_persistent(picture("/x"), nullptr), 0);
  dbx_queue_flush();
  EXPECT_FALSE(stored(music + "/p.jpg"));
  EXPECT_TRUE(stored(upload + "/p.jpg"));
  EXPECT_EQ(stored_prop(upload + "/p.jpg", DB_PROP_QH_LOCATION), "2");
  EXPECT_NE(log().find("no matching location for /nowhere/p.jpg"), std::string::npos);
  EXPECT_NE(log().find("skipping item [" + music + "/p.jpg] as it is not a song"), std::string::npos);
  EXPECT_NE(log().find("pObject is NULL"), std::string::npos);
  EXPECT_NE(log().find("strFilename is NULL"), std::string::npos);
  // The accepted picture has to leave the catalogue again before the memory in use can return to
  // its first value.
  upnp_database_action_remove((upload + "/p.jpg").c_str());
  dbx_queue_flush();
  EXPECT_EQ(upnp_mem_used(), before);
}

// Follows jobs of each sort through check_scan_queue: a removal runs on the first pass, while an
// update and an added folder stay queued until their delay is over.
TEST_F(ScannerTest, QueueDelaysChangesButRemovesAtOnce) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  std::string old_song = put("share/old.mp3", "mp3");
  db_add_dir_entry(old_song.c_str(), 'A', 0, id);
  dbx_queue_flush();
  ASSERT_TRUE(stored(old_song));

  // Names that never make a job.
  upnp_file_scanner_add_to_queue(share.c_str(), media_.file("share/.part.mp3").c_str(), nullptr, 0, id, 3);
  // These calls are refused when they are queued, not when they run: an extension the scanner does
  // not know, no extension, no path, and a hidden folder. The queue is still empty afterwards.
  upnp_file_scanner_add_to_queue(share.c_str(), media_.file("share/notes.txt").c_str(), nullptr, 0, id, 3);
  upnp_file_scanner_add_to_queue(share.c_str(), media_.file("share/noext").c_str(), nullptr, 0, id, 3);
  upnp_file_scanner_add_to_queue(share.c_str(), nullptr, nullptr, 0, id, 3);
  upnp_file_scanner_add_to_queue(share.c_str(), media_.file("share/.dotdir").c_str(), nullptr, 1, id, 1);
  EXPECT_TRUE(upnp_file_scanner_queue_empty());

  std::string new_song = put("share/new.mp3", "mp3");
  std::string folder_song = put("share/moved in/f.mp3", "mp3");
  upnp_file_scanner_add_to_queue(share.c_str(), new_song.c_str(), nullptr, 0, id, SCAN_JOB_UPDATE);
  upnp_file_scanner_add_to_queue(share.c_str(), media_.file("share/moved in").c_str(), nullptr, 1, id, SCAN_JOB_ADD);
  // The file is gone before its removal is queued, as it would be when a watcher reports it.
  unlink(old_song.c_str());
  upnp_file_scanner_add_to_queue(share.c_str(), old_song.c_str(), nullptr, 0, id, SCAN_JOB_REMOVE);
  // A single pass: only the removal is due, so the old song disappears while the two other jobs
  // keep the queue from being empty.
  check_scan_queue();
  dbx_queue_flush();
  EXPECT_FALSE(stored(old_song));
  EXPECT_FALSE(stored(new_song));
  EXPECT_FALSE(upnp_file_scanner_queue_empty());
  // The status texts show the job that ran last: a minus sign with the location's folder, and the
  // file's path relative to that folder.
  EXPECT_EQ(std::string(g_currentLocationUpdate), "<b>-</b>" + share);
  EXPECT_EQ(std::string(g_currentDirectoryUpdate), "/old.mp3");

  // The condition runs check_scan_queue itself, since a job whose delay has passed is only worked
  // off by such a call.
  ASSERT_TRUE(zm_test::wait_until(
      [&] {
        check_scan_queue();
        return upnp_file_scanner_queue_empty();
      },
      10));
  dbx_queue_flush();
  EXPECT_TRUE(stored(new_song));
  EXPECT_TRUE(stored(folder_song));

  // A job of a disabled location does nothing.
  std::string late = put("share/late.mp3", "mp3");
  // Disabled before the job is queued. The job still leaves the queue when its turn comes, so an
  // empty queue together with a missing item shows that it ran without effect.
  upnp_database_location_set_enabled(id, 0);
  upnp_file_scanner_add_to_queue(share.c_str(), late.c_str(), nullptr, 0, id, SCAN_JOB_ADD);
  ASSERT_TRUE(zm_test::wait_until(
      [&] {
        check_scan_queue();
        return upnp_file_scanner_queue_empty();
      },
      10));
  dbx_queue_flush();
  EXPECT_FALSE(stored(late));
}

// A removal of a path whose update waits replaces that job: it runs at
// once, and the update never runs.
TEST_F(ScannerTest, RemovalOvertakesAWaitingUpdate) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  std::string song = put("share/song.mp3", "mp3");
  upnp_file_scanner_add_to_queue(share.c_str(), song.c_str(), nullptr, 0, id, SCAN_JOB_UPDATE);
  upnp_file_scanner_add_to_queue(share.c_str(), song.c_str(), nullptr, 0, id, SCAN_JOB_REMOVE);
  // One job, not two: the removal took the place of the update with the same path.
  EXPECT_EQ(upnp_file_scanner_job_count(), 1);
  check_scan_queue();
  // An empty queue holds no update that could run once its delay is over.
  EXPECT_TRUE(upnp_file_scanner_queue_empty());
  EXPECT_EQ(count_in_log("LOG_SCAN working on " + song), 1u);
  // A second pass gives a surviving update a chance to run. The file is still on disk, so such an
  // update would store it and fail the next expectation.
  check_scan_queue();
  dbx_queue_flush();
  EXPECT_FALSE(stored(song));
  EXPECT_EQ(count_in_log("LOG_SCAN: adding file " + song), 0u);
}

// Stored items of a location go into the views without any file being read;
// those without a title are left out.
TEST_F(ScannerTest, StoredItemsOfALocationComeBackWithoutReading) {
  // The items have web addresses that are never fetched, and location 4 is just a number written
  // into them. Without a file behind them, they can only come from the stored rows.
  for (const char *name : {"a", "b"}) {
    db_object *item = zm_test::make_object({{DB_PROP_RES, std::string("http://feed/") + name},
                                            {DB_PROP_DC_TITLE, name},
                                            {DB_PROP_UPNP_CLASS, g_strClassTrack},
                                            {DB_PROP_QH_LOCATION, "4"}});
    ASSERT_EQ(upnp_database_item_add_or_update(db_object_get_prop(item, DB_PROP_RES), item), 0);
    db_object_release(item);
  }
  read_location_data_from_db(4);
  read_location_data_from_db(0);
  read_location_data_from_db(-1);
  EXPECT_NE(log().find("LOG_SCAN: added 2 items from location 4 database"), std::string::npos);
  EXPECT_EQ(count_in_log("based on db data"), 1u);
  EXPECT_EQ(upnp_database_get_file_last_updated_time("http://feed/a") > 0, true);
  // A path without an item reports 0, so callers can take 0 as not known.
  EXPECT_EQ(upnp_database_get_file_last_updated_time("http://feed/none"), 0);
}

// Removes a folder whose name is the beginning of its neighbour's name. "share/Rock" is a text
// prefix of "share/Rock and Roll", so a plain prefix match would take roll along.
TEST_F(ScannerTest, RemovalsTakeTheFolderAndTheTranscodedCopies) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  std::vector<std::string> rock = {put("share/Rock/a.mp3", "mp3"), put("share/Rock/sub/b.mp3", "mp3")};
  std::string roll = put("share/Rock and Roll/c.mp3", "mp3");
  scan_directory(share.c_str(), 'A', 0, 0, id);
  dbx_queue_flush();
  ASSERT_EQ(one("SELECT count(*) FROM Item;"), "3");

  // Two background-transcoded copies of a.mp3 in the output tree, one
  // resource row outside it.
  std::string varnel = media_.file("varnel");
  // Names the output tree for transcoded copies. Two of the three resource files below lie inside
  // it and one outside.
  upnp_ini_file_setPropertyByKey(UPNP_INI_VARNELDIR, varnel.c_str());
  std::string copy1 = media_.put("varnel/7/a.wav", "x"), copy2 = media_.put("varnel/7/a.mp4", "y");
  std::string outside = media_.put("keep/a.wav", "z");
  // The resource rows hang on the record number of a.mp3, so removing that item must take them and
  // their files with it.
  int32_t record = std::stoi(stored_prop(rock[0], DB_PROP_ID));
  for (const std::string &p : {copy1, copy2, outside}) {
    db_object *res = zm_test::make_object({{DB_PROP_RES, p}});
    ASSERT_EQ(upnp_database_item_res_add_or_update(record, p.c_str(), res), 0);
    db_object_release(res);
  }
  upnp_database_action_remove_dir((share + "/Rock").c_str(), id);
  dbx_queue_flush();
  for (const std::string &s : rock) EXPECT_FALSE(stored(s)) << s;
  EXPECT_TRUE(stored(roll));
  EXPECT_FALSE(zm_test::exists(copy1));
  EXPECT_FALSE(zm_test::exists(copy2));
  // The subfolder goes once its last copy is deleted, but the root of the tree stays. The folder
  // of the copy outside the tree stays too, although it is empty now.
  EXPECT_FALSE(zm_test::exists(varnel + "/7"));
  EXPECT_TRUE(zm_test::exists(varnel));
  EXPECT_FALSE(zm_test::exists(outside));
  EXPECT_TRUE(zm_test::exists(media_.file("keep")));
  EXPECT_EQ(one("SELECT count(*) FROM ResElem;"), "0");
  // The result tells whether there was an item to remove: 0 for one already gone and for a null
  // path, 1 for one still stored.
  EXPECT_EQ(upnp_database_action_remove(rock[0].c_str()), 0);
  EXPECT_EQ(upnp_database_action_remove(nullptr), 0);
  EXPECT_EQ(upnp_database_action_remove(roll.c_str()), 1);
}

// Resolves entries as they occur in playlists from other machines. The playlist lies two folders
// below the share, so an entry can match from there or, after leading parts are dropped, anywhere
// the search looks below an enabled location.
TEST_F(ScannerTest, PlaylistEntriesResolveBelowTheSharedFolders) {
  std::string share = media_.file("music");
  // The second entry is switched off by its minus sign, so hidden.mp3 exists on disk and must
  // still not be found.
  locations({"+M|" + share, "-A|" + media_.file("off")});
  put("music/Album/01.mp3", "mp3");
  put("music/other/song.mp3", "mp3");
  put("off/hidden.mp3", "mp3");
  std::string playlist = media_.put("music/lists/deep/list.m3u", "");
  struct Case {
    int line;
    std::string entry;
    int result;
    std::string found;
    int is_url;
  } cases[] = {
      {__LINE__, "C:\\Music\\Artist\\Album\\01.mp3", 1, share + "/Album/01.mp3", 0},
      {__LINE__, "..\\..\\other\\song.mp3", 1, share + "/other/song.mp3", 0},
      {__LINE__, "./other/song.mp3\r\n", 1, share + "/other/song.mp3", 0},
      {__LINE__, "http://host/stream.mp3", 1, "http://host/stream.mp3", 1},
      {__LINE__, "mms://host/stream", 2, "mms://host/stream", 1},
      {__LINE__, "HTTP://host/x.mp3", 0, "", 0},
      {__LINE__, "hidden.mp3", 0, "", 0},
      {__LINE__, "missing.mp3", 0, "", 0},
  };
  // is_url starts at -1, a value the function does not return here, so the comparison also proves
  // that it was written when nothing was found.
  for (const Case &c : cases) {
    char *found = nullptr;
    int32_t is_url = -1;
    EXPECT_EQ(upnp_locate_playlist_file(c.entry.c_str(), playlist.c_str(), &found, &is_url), c.result)
        << "line " << c.line;
    EXPECT_EQ(found ? found : "", c.found) << "line " << c.line;
    EXPECT_EQ(is_url, c.is_url) << "line " << c.line;
    // The caller owns the returned path and frees it with the server's own function, not with free
    // or delete.
    if (found) upnp_free_impl(found);
  }
  char *found = nullptr;
  // The folder ends with a slash and the entry begins with one; the result must have a single
  // slash between them.
  EXPECT_EQ(upnp_locate_playlist_file_by_dir((share + "/").c_str(), "/Album/01.mp3", &found), 1);
  EXPECT_EQ(found ? found : "", share + "/Album/01.mp3");
  if (found) upnp_free_impl(found);
  // Shows the first attempt for the Windows path: the whole entry below the share. The match came
  // only after C:, Music and Artist had been dropped.
  EXPECT_NE(log().find("locate_playlist_file_by_dir check=[" + share + "/C:/Music/Artist/Album/01.mp3]"),
            std::string::npos);
}

TEST_F(ScannerTest, ExternallyInsertedRowsReachTheViewsOnlyInsideALocation) {
  std::string share = media_.file("share");
  locations({"+A|" + share});
  // Makes an empty row through the catalogue and then changes it with plain SQL, as another
  // program would. A path that begins with "nores" also loses its file name, which gives the row
  // that the check reports as having no res.
  auto insert = [](const std::string &res, const std::string &title) {
    int32_t record = 0;
    ASSERT_EQ(upnp_database_item_add_empty(res.c_str(), &record), 0);
    std::string sql = "UPDATE Item SET externalyinserted = 1, title = '" + title + "'" +
                      (res.rfind("nores", 0) == 0 ? ", filename = NULL" : "") +
                      " WHERE item_id = " + std::to_string(record) + ";";
    ASSERT_EQ(one(sql), "<none>");
  };
  insert(share + "/in.mp3", "inside");
  insert("/etc/passwd", "outside");
  insert("nores-1", "no res");
  // With the three rows above this makes twelve. One call of the check handles ten, so two stay
  // marked after the first call and none after the second.
  for (int i = 0; i < 9; ++i) insert(share + "/more" + std::to_string(i) + ".mp3", "more");
  check_externally_inserted_items();
  EXPECT_EQ(one("SELECT count(*) FROM Item WHERE externalyinserted = 1;"), "2");
  check_externally_inserted_items();
  // Refused rows lose their mark as well. Otherwise the row outside the locations would come up
  // again on each call.
  EXPECT_EQ(one("SELECT count(*) FROM Item WHERE externalyinserted = 1;"), "0");
  EXPECT_NE(log().find("check_externally_inserted_items - adding " + share + "/in.mp3"), std::string::npos);
  EXPECT_EQ(log().find("check_externally_inserted_items - adding /etc/passwd"), std::string::npos);
  EXPECT_NE(log().find("check_externally_inserted_items - no res in"), std::string::npos);
}

TEST_F(ScannerTest, StatisticsTextCountsParsesPerRow) {
  // The function returns the same string that it stores through its argument, so it is freed once,
  // after its text has been copied.
  auto text = [] {
    upnp_string *out = nullptr;
    upnp_string *returned = upnp_filescanner_get_statistics(&out);
    EXPECT_EQ(out, returned);
    std::string s = out ? out->data : "";
    upnp_string_free(out);
    return s;
  };
  const std::string rule(76, '-');
  const std::string head = "File scanner statistics\r\n" + rule + "\r\n" +
                           "file type - files - ms/file (  scan  /   db   /  view  ) - files/per second  \r\n" + rule +
                           "\r\n";
  std::string empty = text();
  // The second rule follows the heading at once, which means that no file type has a row before
  // anything was parsed.
  EXPECT_EQ(empty.substr(0, head.size() + rule.size() + 2), head + rule + "\r\n");
  EXPECT_NE(empty.find("Avg/Total:     0      0.00  (    0.00/    0.00/    0.00)     0.00 \r\nscan time "),
            std::string::npos)
      << empty;

  std::string share = media_.file("video");
  // A video location, so the mp4 file is parsed under the video row and not under the music row of
  // the same extension.
  int32_t id = locations({"+V|" + share})[0];
  std::string clip = put("video/clip.mp4", "mp4");
  db_add_dir_entry(clip.c_str(), 'V', 0, id);
  dbx_queue_flush();
  std::string after = text();
  // The video row counts the parse; the reported times go to the first
  // row of the extension, the music row, which prints only once it has
  // parsed a file itself.
  EXPECT_NE(after.find("     mp4:      1 "), std::string::npos) << after;
  size_t first = after.find("     mp4:");
  // Only one mp4 line may appear although the table has two mp4 rows, since a row without parsed
  // files is not printed.
  EXPECT_EQ(after.find("     mp4:", first + 1), std::string::npos) << after;
  const file_type_entry *music_row = nullptr, *video_row = nullptr;
  // The table ends with an entry whose extension is null.
  for (const file_type_entry *row = g_File_Types; row->extension; ++row) {
    if (std::string(row->extension) != "mp4") continue;
    (row->class_letter == 'M' ? music_row : video_row) = row;
  }
  ASSERT_TRUE(music_row && video_row);
  EXPECT_EQ(music_row->files, 0);
  EXPECT_EQ(video_row->files, 1);
  upnp_filescanner_mark_time(clip.c_str(), 0, 5, 6, 7);
  // Lower bounds only, because the parse above may already have added time of its own to this row.
  // The video row's time stays exactly 0, although it counted the file.
  EXPECT_EQ(music_row->scan_ms - 5 >= 0 && music_row->db_ms >= 6 && music_row->view_ms >= 7, true);
  EXPECT_EQ(video_row->scan_ms, 0.0f);
  EXPECT_NE(after.find("Avg/Total:     1 "), std::string::npos) << after;
  trigger_rescan();
  EXPECT_EQ(rescan_was_requested(), 1);
  EXPECT_EQ(text().find("     mp4:"), std::string::npos);
}

// First counts plays directly, then writes log lines directly, and at last does both through a
// queued job.
TEST_F(ScannerTest, FileAccessCountsPlaysAndWritesTheDailyLog) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  std::string song = put("share/song.mp3", "mp3");
  db_add_dir_entry(song.c_str(), 'A', 0, id);
  dbx_queue_flush();
  upnp_db_log_file_access(song.c_str());
  upnp_db_log_file_access(song.c_str());
  // Neither the null path nor the unknown file changes the count, which stays at the two plays
  // above.
  upnp_db_log_file_access(nullptr);
  upnp_db_log_file_access(media_.file("share/none.mp3").c_str());
  EXPECT_EQ(stored_prop(song, DB_PROP_QH_PLAYCOUNT), "2");
  EXPECT_EQ(stored_prop(song, DB_PROP_QH_LAST_PLAYED_TIME).size(), 19u);

  std::string stats = media_.file("stats") + "/";
  upnp_ini_file_setPropertyByKey(UPNP_INI_MEDIASTATISTICSDIR, stats.c_str());
  file_write_statistics("/disk/x.mp3", song.c_str(), "127.0.0.1", 0);
  // With the statistics still switched off, not even the folder is made.
  EXPECT_FALSE(zm_test::exists(stats));
  upnp_ini_file_setPropertyByKey(UPNP_INI_MEDIASTATISTICSENABLED, "1");
  file_write_statistics("/disk/x.mp3", song.c_str(), "127.0.0.1", 0);
  // A missing URL and a missing address leave their fields empty but keep the separators, so the
  // columns stay in place.
  file_write_statistics(nullptr, song.c_str(), nullptr, 0);
  // A request's decoded URL with line breaks still writes one line.
  file_write_statistics("/disk/x.mp3?q=a\nnewline\r\nline2\x7f", song.c_str(), "127.0.0.1", 0);
  time_t now = time(nullptr);
  char day[64];
  upnp_time_convertToLocaltime(&now, day, sizeof day);
  // The first ten characters of the local time are the date, which gives each day its own file.
  std::string file = stats + "media-statistics-" + std::string(day, 10) + ".log";
  std::string lines = read_file(file);
  // Three calls were made since the statistics were enabled. A line break let through from the
  // third URL would raise this count.
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
  std::string first = lines.substr(0, lines.find('\n'));
  // The first 19 characters are the time of the entry, which the test cannot know in advance.
  EXPECT_EQ(first.substr(19), ";127.0.0.1;/disk/x.mp3;generic client;" + song + ";");
  size_t second = lines.find('\n') + 1, third = lines.find('\n', second) + 1;
  // The slice runs up to the start of the third line, so unlike the first comparison it includes
  // the line's own newline.
  EXPECT_EQ(lines.substr(second + 19, third - second - 19), ";;;generic client;" + song + ";\n");
  // Control characters are written as percent codes: the newline as %0A, the carriage return as
  // %0D and the byte 0x7F as %7F.
  EXPECT_EQ(lines.substr(third + 19),
            ";127.0.0.1;/disk/x.mp3?q=a%0Anewline%0D%0Aline2%7F;generic client;" + song + ";\n");

  // A statistics folder outside the data folder is made only where its
  // parent exists: no chain of folders grows from the setting.
  std::string chain = media_.file("stats2/deep/er") + "/";
  upnp_ini_file_setPropertyByKey(UPNP_INI_MEDIASTATISTICSDIR, chain.c_str());
  file_write_statistics("/disk/x.mp3", song.c_str(), "127.0.0.1", 0);
  EXPECT_FALSE(zm_test::exists(media_.file("stats2")));
  // Back to the first folder, because the queued job below must write to the file that is read at
  // the end.
  upnp_ini_file_setPropertyByKey(UPNP_INI_MEDIASTATISTICSDIR, stats.c_str());

  // File-access jobs wait their turn in the queue like changes; each counts.
  upnp_file_scanner_add_to_queue("/disk/y", song.c_str(), "10.0.0.9", 0, 0, SCAN_JOB_FILE_ACCESS);
  ASSERT_TRUE(zm_test::wait_until(
      [&] {
        check_scan_queue();
        return upnp_file_scanner_queue_empty();
      },
      10));
  // Two plays from the start plus the queued one. The direct calls of file_write_statistics in
  // between wrote log lines without counting as plays.
  EXPECT_EQ(stored_prop(song, DB_PROP_QH_PLAYCOUNT), "3");
  EXPECT_NE(read_file(file).find(";10.0.0.9;/disk/y;generic client;"), std::string::npos);
}

// Jobs are merged by path: 10,000 fetches of one item by one client make
// one job that raises the play count by 10,000 (a second client's fetches
// are a job of their own), and repeated changes of one file make one job.
// The list is bounded: a change that finds it full becomes one walk of its
// location, which still finds the file.
TEST_F(ScannerTest, JobsMergeByPathAndTheListIsBounded) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  std::string song = put("share/song.mp3", "mp3");
  db_add_dir_entry(song.c_str(), 'A', 0, id);
  dbx_queue_flush();
  for (int i = 0; i < 10000; ++i)
    upnp_file_scanner_add_to_queue("/disk/song", song.c_str(), "10.0.0.9", 0, 3, SCAN_JOB_FILE_ACCESS);
  // Same item and URL but another client, so this becomes a second job and not one more play in
  // the first.
  upnp_file_scanner_add_to_queue("/disk/song", song.c_str(), "10.0.0.10", 0, 4, SCAN_JOB_FILE_ACCESS);
  for (int i = 0; i < 100; ++i)
    upnp_file_scanner_add_to_queue(share.c_str(), song.c_str(), nullptr, 0, id, SCAN_JOB_UPDATE);
  // One job for each of the two clients and one for the hundred updates. Worked off, they give
  // 10000 + 1 plays and three "working on" lines.
  EXPECT_EQ(upnp_file_scanner_job_count(), 3);
  ASSERT_TRUE(zm_test::wait_until(
      [&] {
        check_scan_queue();
        return upnp_file_scanner_queue_empty();
      },
      10));
  dbx_queue_flush();
  EXPECT_EQ(stored_prop(song, DB_PROP_QH_PLAYCOUNT), "10001");
  EXPECT_EQ(count_in_log("LOG_SCAN working on " + song), 3u);

  // A full list: the changes beyond the bound are one walk of the share.
  std::vector<std::string> late;
  for (int i = 0; i < 3; ++i) late.push_back(put("share/late" + std::to_string(i) + ".mp3", "mp3"));
  // Each removal names a different path, so none are merged and the list reaches its bound
  // exactly.
  for (size_t i = 0; i < SCAN_QUEUE_MAX_JOBS; ++i)
    upnp_file_scanner_add_to_queue(share.c_str(), media_.file("share/gone" + std::to_string(i) + ".mp3").c_str(),
                                   nullptr, 0, id, SCAN_JOB_REMOVE);
  for (const std::string &path : late)
    upnp_file_scanner_add_to_queue(share.c_str(), path.c_str(), nullptr, 0, id, SCAN_JOB_UPDATE);
  upnp_file_scanner_add_to_queue("/disk/song", song.c_str(), "10.0.0.11", 0, 5, SCAN_JOB_FILE_ACCESS);
  // The three updates beyond the bound add a single walk, hence the one extra job. The play that
  // came after them adds none and is reported as not counted instead.
  EXPECT_EQ(upnp_file_scanner_job_count(), static_cast<int32_t>(SCAN_QUEUE_MAX_JOBS) + 1);
  EXPECT_EQ(count_in_log("further changes become walks of their locations"), 1u);
  // Twice the time of the other waits, because a full list has to be worked off.
  ASSERT_TRUE(zm_test::wait_until(
      [&] {
        check_scan_queue();
        return upnp_file_scanner_queue_empty();
      },
      20));
  dbx_queue_flush();
  // None of these files has a job of its own; only the walk that replaced their updates can have
  // stored them.
  for (const std::string &path : late) EXPECT_TRUE(stored(path)) << path;
  EXPECT_EQ(count_in_log("1 plays were not counted"), 1u);
}

// The catalogue modules below the scanner reach it through the hooks that
// its start-up installs.
TEST_F(ScannerTest, CatalogueModulesReachTheScannerThroughItsHooks) {
  std::string share = media_.file("share");
  int32_t id = locations({"+M|" + share})[0];
  std::string song = put("share/song.mp3", "mp3");
  // The calls go through the table that SetUp installed, so a hook left empty or connected to the
  // wrong function fails here.
  const upnp_database_scanner_hooks &hooks = upnp_database_scanner();
  hooks.add_dir_entry(song.c_str(), 'A', 0, id);
  dbx_queue_flush();
  EXPECT_TRUE(stored(song));
  EXPECT_GT(hooks.file_last_updated_time(song.c_str()), 0);
  EXPECT_EQ(hooks.filetype_by_extension("mp3"), 'M');
  EXPECT_EQ(hooks.location_still_unchanged(id), 1);
  EXPECT_EQ(hooks.folder_check_blacklist("/proc/1"), 1);
  hooks.trigger_rescan();
  EXPECT_EQ(hooks.rescan_was_requested(), 1);
  // The location comes first, because the folder text on the next line is shortened by the folder
  // of the current location.
  hooks.set_location_update(id, '+');
  hooks.set_directory_update((share + "/x").c_str());
  EXPECT_EQ(std::string(g_currentDirectoryUpdate), "/x");
  EXPECT_EQ(hooks.action_remove(song.c_str()), 1);
  dbx_queue_flush();
  EXPECT_FALSE(stored(song));
}

TEST_F(ScannerTest, StatusTextsFollowTheLocation) {
  std::string share = media_.file("share");
  int32_t id = locations({"+A|" + share})[0];
  upnp_filescanner_set_location_update(id, '+');
  EXPECT_EQ(std::string(g_currentLocationUpdate), "<b>+</b>" + share);
  // Setting a location also resets the folder text to its placeholder, so no folder of the
  // previous location stays visible.
  EXPECT_EQ(std::string(g_currentDirectoryUpdate), "...");
  upnp_filescanner_set_directory_update((share + "/a/b").c_str());
  EXPECT_EQ(std::string(g_currentDirectoryUpdate), "/a/b");
  // A path outside the current location is shown whole, since there is no common beginning to cut
  // off.
  upnp_filescanner_set_directory_update("/x");
  EXPECT_EQ(std::string(g_currentDirectoryUpdate), "/x");
  upnp_filescanner_set_directory_update(nullptr);
  EXPECT_EQ(std::string(g_currentDirectoryUpdate), "...");
  // An id without a location still shows the sign, with the placeholder in place of the folder.
  upnp_filescanner_set_location_update(999, '~');
  EXPECT_EQ(std::string(g_currentLocationUpdate), "<b>~</b>...");
}

}  // namespace

// The tests choose where to make their media by the scanner's folder
// blacklist (zm_test::media_base); a folder added to or taken from the
// blacklist must change that choice too, or a build folder there would give
// scans that find nothing.
TEST(ScannerBlacklist, TheTestsMediaRootFollowsIt) {
  // Needs no fixture, because it only compares two constant lists. Only absolute entries are
  // collected: names such as AppleDouble match a folder by name and say nothing about where a
  // build tree lies.
  std::vector<std::string> absolute;
  for (const char *const *entry = g_Dir_Blacklist; *entry; ++entry)
    if (**entry == '/') absolute.push_back(*entry);
  // Compares the order as well as the content, so an entry inserted in one list must go to the
  // same place in the other.
  EXPECT_EQ(absolute, zm_test::scanner_skipped_prefixes());
  EXPECT_FALSE(zm_test::scanner_walks("/tmp/build/test-media"));
  EXPECT_TRUE(zm_test::scanner_walks("/home/user/build/test-media"));
}
