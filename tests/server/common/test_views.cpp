// The view engine on a real catalogue: items written through the write path
// are placed by a small fixture navigation tree and by the shipped view
// files; the trees are read back through every object id form.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_test_support.h"
#include "kvs_views.h"
#include "kvs_views_int.h"
#include "upnp_client_db.h"
#include "dbx_item.h"
#include "dbx_playlist.h"
#include "upnp_database_items.h"
#include "upnp_database_object_cache.h"
#include "upnp_eventing.h"
#include "upnp_stringpool.h"

namespace {

using zm_test::make_object;
using zm_test::prop;

// The definitions the fixture tests place items by. Containers with an id can be looked up by that
// name, and a child with buildon makes one container per value of the property. A bracket shapes
// the value: artist[1] gives one letter, artist[3] groups of three letters, album[3:2] two bytes
// from the third. So an album "Highway" goes to "gh". The container inside <other> is there to be
// skipped. Many tests compare titles, child counts and object ids taken from this text, so a
// change here changes their expected values.
const char k_fixture_definitions[] = R"(<?xml version="1.0"?>
<view name="definitions">
<navtree sortcriteria="+upnp:originalTrackNumber">
  <container id="music" name="Music" createClass="object.item.audioItem.musicTrack" upnp:originalTrackNumber="1">
    <container id="music/all" name="AllTracks" upnp:originalTrackNumber="1"/>
    <container id="music/artistindex" name="Index" upnp:originalTrackNumber="2">
      <container buildon="upnp:artist[1]"/>
    </container>
    <container id="music/artists" name="Groups3" upnp:originalTrackNumber="3">
      <container buildon="upnp:artist[3]"/>
    </container>
    <container id="music/genre" name="Genre" upnp:originalTrackNumber="4">
      <container buildon="upnp:genre"/>
    </container>
    <container id="music/folders" name="Folders" upnp:originalTrackNumber="5">
      <container buildon="res"/>
    </container>
    <container id="music/rating" name="Rating" upnp:originalTrackNumber="6">
      <container buildon="qh:rating"/>
    </container>
    <container id="music/albums" name="Albums" upnp:originalTrackNumber="7">
      <container buildon="upnp:album[3:2]"/>
    </container>
    <container name="Extra" groupid="extra" upnp:originalTrackNumber="8">
      <container name="Newest" maxitems="3" sortcriteria="-dc:date"/>
      <container buildon="dc:title[1:2]"/>
    </container>
    <other><container id="music/composers" name="Never"/></other>
  </container>
  <container id="picture" name="Pictures" createClass="object.item.imageItem.photo" upnp:originalTrackNumber="2">
    <container id="picture/year" name="Year"><container buildon="qh:year"/></container>
    <container id="picture/date" name="Month"><container buildon="qh:month"/></container>
    <container id="picture/albums" name="Day"><container buildon="qh:day"/></container>
    <container id="picture/keywords" name="Keywords"><container buildon="qh:avKeywords"/></container>
  </container>
  <container id="playlists" name="Lists" upnp:originalTrackNumber="3">
    <container buildon="upnp:playlist"/>
  </container>
</navtree>
</view>
)";

// A named view that filters the definitions above. Below music it links two containers by id and
// Extra by its group id, and at the top it names music and picture but not playlists. The last
// line tries to nest a filter below music/all. ANamedViewFiltersTheTopContainers expects that
// nesting to be refused.
const char k_fixture_view[] = R"(<?xml version="1.0"?>
<view name="small">
<navtree>
  <container id="music">
    <link id="music/all"/>
    <link id="music/genre"/>
    <link groupid="extra"/>
  </container>
  <link id="picture"/>
  <container id="music/all"><link id="music/genre"/></container>
</navtree>
</view>
)";

// Gives each test a catalogue with one shared music folder, a string pool and running servers, but
// no views: a test calls start_fixture or start_shipped itself, so it can also look at the state
// before views_init. Items go in with track, leave the views with remove, and are read back as
// titles with children, child_id and tree.
class ViewsTest : public zm_test::CatalogueTest {
 protected:
  // A fatal failure here skips the test body, while TearDown still runs.
  void SetUp() override {
    CatalogueTest::SetUp();
    ASSERT_EQ(init_string_pool(), 0);
    // The views answer only while this flag is set. EveryObjectIdFormResolvesBackToItsObject
    // clears it and then gets null even for the root.
    g_server_running.store(1);
    // The folder is created before it is shared and read as a local source, so the sources are
    // read with the folder already on disk.
    music_ = media_.file("music");
    upnp_file_create_path(music_.c_str());
    share({"+M|" + music_});
    upnp_database_read_local_sources();
  }
  // Undoes SetUp in reverse: the views go first, while the string pool and the catalogue still
  // exist, and the base class goes last. The directory is reset as well, so the next test does not
  // start with the view files of this one.
  void TearDown() override {
    views_release();
    views_set_directory(nullptr);
    exit_string_pool();
    g_server_running.store(0);
    CatalogueTest::TearDown();
  }

  // Writes the two fixture files into the test's media folder and reads them. A test may call it
  // again after views_release to get empty trees over a catalogue that keeps its items, which is
  // how the batch tests imitate a restart.
  void start_fixture() {
    std::string dir = media_.file("views");
    upnp_file_create_path(dir.c_str());
    zm_test::write_file(dir + "/view-definitions.xml", k_fixture_definitions);
    zm_test::write_file(dir + "/small.xml", k_fixture_view);
    views_set_directory(dir.c_str());
    ASSERT_EQ(views_init(), 0);
  }
  // Reads the view files of the resource directory in place of the fixture, for the tests that
  // check what is delivered with the server.
  void start_shipped() {
    views_set_directory((std::string(ZM_RESOURCE_DIR) + "/views").c_str());
    ASSERT_EQ(views_init(), 0);
  }

  // Writes a track below the shared folder through the write path.
  int32_t track(const std::string &name, std::vector<std::pair<int, std::string>> properties,
                const char *cls = g_strClassTrack) {
    // The name may hold subfolders, as in "a/b/c.mp3". The path built from it is the key for the
    // write and for the read back below, so a second call with the same name updates the item in
    // place of adding one.
    std::string path = music_ + "/" + name;
    // Path, class and location are put in front of the caller's properties, so a test lists only
    // what matters to it.
    properties.insert(properties.begin(), {{DB_PROP_RES, path}, {DB_PROP_UPNP_CLASS, cls}, {DB_PROP_QH_LOCATION, "1"}});
    // Without a title of its own the item is titled by its name. That is why many expected entries
    // read like "g.mp3#" and a record number.
    bool titled = false;
    for (auto &p : properties) titled = titled || p.first == DB_PROP_DC_TITLE;
    if (!titled) properties.push_back({DB_PROP_DC_TITLE, name});
    db_object *object = make_object(properties);
    // A non-fatal check, since a fatal one can only be used in a function that returns void and
    // this one returns the record number.
    EXPECT_EQ(upnp_database_item_add_or_update(path.c_str(), object), 0);
    db_object_release(object);
    // The record number is given by the catalogue, so the stored item is read back to learn it.
    // Tests need it to build object ids and the "title#record" entries.
    db_object *stored = upnp_database_item_get_by_path(path.c_str());
    int32_t record = db_object_get_numprop(stored, DB_PROP_ID, 0);
    db_object_release(stored);
    return record;
  }
  // Takes the item out of the views through views_remove_object, using the stored form of the item
  // so that its properties are the ones it was placed by. No catalogue delete is called here. The
  // fatal check leaves only this helper, not the calling test.
  void remove(const std::string &name) {
    db_object *stored = upnp_database_item_get_by_path((music_ + "/" + name).c_str());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(views_remove_object(stored), 0);
    db_object_release(stored);
  }

  // The titles of the children of an object id ("title" for containers,
  // "title#record" for items), in order.
  static std::vector<std::string> children(const std::string &id, const char *view = nullptr) {
    // Reads the way a client browses: the container first, then child 0, 1, 2 and on until a null
    // ends the list. The limit of 1000 stops a list that would not end.
    std::vector<std::string> out;
    db_object *container = views_read_object(view, id.c_str());
    // A missing container gives one marker entry, so a test can tell it from a container that is
    // there but empty. A size of 0 therefore also proves that the container was found.
    if (!container) return {"<no container>"};
    for (uint32_t i = 0; i < 1000; ++i) {
      db_object *child = views_read_child(view, container, i);
      if (!child) break;
      std::string entry = prop(child, DB_PROP_DC_TITLE);
      // The record number tells apart items that share a title, and the '#' is what tree uses to
      // know an item from a container.
      if (!db_object_is_container(child)) entry += "#" + std::to_string(getRecord(prop(child, DB_PROP_ID).c_str()));
      out.push_back(entry);
      db_object_release(child);
    }
    db_object_release(container);
    return out;
  }
  // The object id of the child of id titled title, or "".
  static std::string child_id(const std::string &id, const std::string &title) {
    // Looks in the unfiltered tree, since null is passed as the view. When nothing matches, the
    // result is "". Passed on to children, that reads as "<no container>", so a missing step in a
    // chain of child_id calls shows up in the comparison.
    std::string found;
    db_object *container = views_read_object(nullptr, id.c_str());
    for (uint32_t i = 0; container && i < 1000; ++i) {
      db_object *child = views_read_child(nullptr, container, i);
      if (!child) break;
      // The first match is kept when siblings share a title.
      if (prop(child, DB_PROP_DC_TITLE) == title && found.empty()) found = prop(child, DB_PROP_ID);
      db_object_release(child);
    }
    db_object_release(container);
    return found;
  }
  static std::string id(const char *name) {
    const char *text = upnp_database_get_persistant_id(name);
    return text ? text : "<none>";
  }

  // The whole tree below an id, one line per child: containers by title
  // with their children indented, items as title#record.
  static std::string tree(const std::string &id, const std::string &indent = "") {
    // Gives one text that can be compared whole, so two ways of placing the same items can be
    // checked for equal titles, order, nesting and record numbers at once. Object ids are left
    // out, except for the record numbers of items.
    std::string out;
    for (const std::string &entry : children(id)) {
      out += indent + entry + "\n";
      // An entry without '#' is taken for a container and followed through its title. Container
      // titles in these tests must therefore have no '#' and be unique among their siblings.
      if (entry.find('#') == std::string::npos) out += tree(child_id(id, entry), indent + "  ");
    }
    return out;
  }

  // Path of the shared folder, without a slash at the end. SetUp fills it, and the helpers add "/"
  // and a name.
  std::string music_;
};

using list = std::vector<std::string>;

// Covers both directions of the persistent names: name to object id, without regard to letter
// case, and the ids a client may ask for to the ids in this tree. The numbers show the nesting:
// "0$1$7" is container 7 inside container 1 inside the root.
TEST_F(ViewsTest, PersistentIdsFollowTheNestingAndRequestedIdsMap) {
  EXPECT_EQ(upnp_database_get_persistant_id("music"), nullptr) << "nothing before the definitions are read";
  start_fixture();
  EXPECT_EQ(id("music/all"), "0$1$7");
  EXPECT_EQ(id("MUSIC/ALL"), "0$1$7");
  EXPECT_EQ(id("picture/year"), "0$2$23");
  EXPECT_EQ(id("music/composers"), "<none>") << "rules inside other elements are skipped";
  struct Case {
    // The flag changes only what the root means in these rows: "0" is "0$1" for a music client and
    // stays "0" for others. Short numbers such as "4" and "101" are mapped to persistent
    // containers, "42" passes unchanged, and a null marks a requested id that has no container to
    // go to.
    const char *requested;
    int music_client;
    const char *mapped;
  } cases[] = {
      {"0", 1, "0$1"},          {"0", 0, "0"},          {"music/all", 0, "0$1$7"}, {"Music/All", 0, "0$1$7"},
      {"101", 0, "0$1$13"},     {"0\\Radio\\", 0, nullptr}, {"107", 0, nullptr},   {"0$1$7$12", 0, "0$1$7$12"},
      {"42", 0, "42"},          {"4", 0, "0$1$7"},
  };
  for (const Case &c : cases) {
    const char *mapped = upnp_database_map_object_id(c.requested, c.music_client);
    // Both sides turn null into the same text, so a null result can be expected like any other and
    // no null reaches std::string.
    EXPECT_EQ(mapped ? std::string(mapped) : "<null>", c.mapped ? std::string(c.mapped) : "<null>") << c.requested;
  }
  // The class of a track leads to its main container. A class without one gives the root "0", and
  // only a null class gives null.
  EXPECT_EQ(std::string(upnp_database_get_main_container_id(g_strClassTrack)), "0$1$7");
  EXPECT_EQ(std::string(upnp_database_get_main_container_id("object.item.audioItem")), "0");
  EXPECT_EQ(upnp_database_get_main_container_id(nullptr), nullptr);
}

// One set of tracks feeds several rules at once, so each rule can be checked for values it groups,
// cuts or leaves out.
TEST_F(ViewsTest, LetterGroupsSubstringsAndRatings) {
  start_fixture();
  int32_t abba = track("1.mp3", {{DB_PROP_UPNP_ARTIST, "Abba"}, {DB_PROP_QH_RATING, "4"}, {DB_PROP_UPNP_ALBUM, "Hi"}});
  int32_t acdc = track("2.mp3", {{DB_PROP_UPNP_ARTIST, "ACDC"}, {DB_PROP_UPNP_ALBUM, "Highway"}});
  track("3.mp3", {{DB_PROP_UPNP_ARTIST, "Zappa"}, {DB_PROP_DC_TITLE, "X"}});
  // Two edge cases in one track: an artist that starts with a digit, which is filed under A, and a
  // rating of 0, which makes no rating container.
  track("4.mp3", {{DB_PROP_UPNP_ARTIST, "10cc"}, {DB_PROP_QH_RATING, "0"}});
  track("5.mp3", {{DB_PROP_UPNP_ARTIST, "Moby"}, {DB_PROP_DC_TITLE, "Porcelain"}});
  track("6.mp3", {{DB_PROP_UPNP_ARTIST, "Yello"}});
  track("7.mp3", {{DB_PROP_UPNP_ARTIST, "~tilde"}});
  // Seven artists give four letters: A takes Abba, ACDC and 10cc, M takes Moby, Y takes Yello, and
  // Z takes Zappa and also "~tilde", whose first byte sorts after the letters.
  EXPECT_EQ(children(id("music/artistindex")), (list{"A", "M", "Y", "Z"}));
  EXPECT_EQ(children(child_id(id("music/artistindex"), "A")).size(), 3u) << "Abba, ACDC and 10cc";
  EXPECT_EQ(children(id("music/artists")), (list{"ABC", "MNO", "YZ"})) << "after Z joins the last group";
  // Only the track rated 4 makes a container, titled with four stars. The tracks without a rating
  // and the one rated 0 appear nowhere below Rating.
  EXPECT_EQ(children(id("music/rating")), (list{"****"}));
  EXPECT_EQ(children(child_id(id("music/rating"), "****")), (list{"1.mp3#" + std::to_string(abba)}));
  // Hi is too short for [3:2]; tracks without album read as the missing
  // value of their class.
  list albums = children(id("music/albums"));
  // The second album container holds the tracks without an album. Its title depends on the missing
  // value text, so only the count of two is checked and "gh" is searched for by name.
  EXPECT_NE(std::find(albums.begin(), albums.end(), "gh"), albums.end());
  EXPECT_EQ(albums.size(), 2u);
  EXPECT_EQ(children(child_id(id("music/albums"), "gh")), (list{"2.mp3#" + std::to_string(acdc)}));
  // Extra has no persistent name, so it has to be found through its title.
  std::string extra = child_id(id("music"), "Extra");
  list substrings = children(extra);
  EXPECT_NE(std::find(substrings.begin(), substrings.end(), "X"), substrings.end()) << "a one-byte title gives X";
  EXPECT_NE(std::find(substrings.begin(), substrings.end(), "Po"), substrings.end());
}

// Year, month and day containers are built from the same date. A photo dated 2008-07-15 goes to
// "2008", "07" and "15", and one without a date goes to "0000", "00" and "00".
TEST_F(ViewsTest, DateContainersAndTheNoDateCase) {
  start_fixture();
  // Without the class fallback (a photo without date reads as 1900-01-01).
  db_object_use_class_fallbacks(0);
  // The fallback switch is global and is set back at the end of this test. The checks in between
  // are non-fatal, so a failed one does not skip that line.
  track("a.jpg", {{DB_PROP_DC_DATE, "2008-07-15T10:00:00"}}, g_strClassPhoto);
  track("b.jpg", {}, g_strClassPhoto);
  EXPECT_EQ(children(id("picture/year")), (list{"0000", "2008"}));
  EXPECT_EQ(children(id("picture/date")), (list{"00", "07"}));
  EXPECT_EQ(children(id("picture/albums")), (list{"00", "15"}));
  EXPECT_EQ(children(id("music")).size(), 0u) << "photos stay out of music";
  db_object_use_class_fallbacks(1);
}

// A genre text with commas places one item in several containers. An update has to take it out of
// the places it no longer belongs to, and a removal has to take away the genre containers it
// leaves empty.
TEST_F(ViewsTest, MultiGenrePlacementAndRemoval) {
  start_fixture();
  int32_t record = track("g.mp3", {{DB_PROP_UPNP_GENRE, "Rock,Pop"}});
  EXPECT_EQ(children(id("music/genre")), (list{"Pop", "Rock"}));
  // Only Pop is opened here. Both genres were listed above, and the entry shows that the same
  // record is found below the genre that comes second in the text.
  EXPECT_EQ(children(child_id(id("music/genre"), "Pop")), (list{"g.mp3#" + std::to_string(record)}));
  // A change to Jazz alone moves the track out of both.
  track("g.mp3", {{DB_PROP_UPNP_GENRE, "Jazz"}});
  EXPECT_EQ(children(id("music/genre")), (list{"Jazz"}));
  track("h.mp3", {{DB_PROP_UPNP_GENRE, "Rock,Pop"}});
  // Jazz still holds g.mp3 at this point, so this shows that removing one item takes away only the
  // containers emptied by it.
  remove("h.mp3");
  EXPECT_EQ(children(id("music/genre")), (list{"Jazz"})) << "deleting leaves no genre of its own behind";
  remove("g.mp3");
  // Empty lists, not "<no container>": the persistent containers can still be read by their ids
  // after their last item has gone.
  EXPECT_EQ(children(id("music/genre")), (list{}));
  EXPECT_EQ(children(id("music/all")), (list{}));
}

// In a keyword text the comma separates keywords and the slash nests them. "holiday/2008,family"
// gives family, and holiday with 2008 inside it, so the photo is listed twice: in family and in
// 2008.
TEST_F(ViewsTest, KeywordHierarchies) {
  start_fixture();
  int32_t record = track("k.jpg", {{DB_PROP_QH_AV_KEYWORDS, "holiday/2008,family"}}, g_strClassPhoto);
  std::string item = "k.jpg#" + std::to_string(record);
  EXPECT_EQ(children(id("picture/keywords")), (list{"family", "holiday"}));
  std::string holiday = child_id(id("picture/keywords"), "holiday");
  EXPECT_EQ(children(holiday), (list{"2008"})) << "listed only in the deepest part";
  EXPECT_EQ(children(child_id(holiday, "2008")), (list{item}));
  EXPECT_EQ(children(child_id(id("picture/keywords"), "family")), (list{item}));
  // Removing the only photo must clear 2008 first, since holiday becomes empty only when 2008 has
  // gone.
  remove("k.jpg");
  EXPECT_EQ(children(id("picture/keywords")), (list{})) << "emptied containers go bottom up";
}

// The folder rule follows the path of an item below the shared folder. "a/b/c.mp3" goes to b
// inside a, while "top.mp3" has no folder left to make a container from.
TEST_F(ViewsTest, FolderContainers) {
  start_fixture();
  upnp_file_create_path((music_ + "/a/b").c_str());
  int32_t deep = track("a/b/c.mp3", {});
  int32_t top = track("top.mp3", {});
  // The protocol value makes this an online item. It has a path like the others, yet it gets no
  // place among the folders.
  int32_t online = track("online.mp3", {{DB_PROP_PROTOCOL, "h"}});
  std::string a = child_id(id("music/folders"), "a");
  EXPECT_EQ(children(id("music/folders")), (list{"a", "top.mp3#" + std::to_string(top)}))
      << "a file directly in the folder is listed in the enclosing container, an online item nowhere";
  EXPECT_EQ(children(a), (list{"b"}));
  // The title is the whole "a/b/c.mp3", because track uses the name as the title when none is
  // given.
  EXPECT_EQ(children(child_id(a, "b")), (list{"a/b/c.mp3#" + std::to_string(deep)}));
  EXPECT_EQ(children(id("music/all")).size(), 3u) << "the online item is still a track: " << online;
}

// The class test of a rule: an item is taken when its class is part of the
// rule's createClass; online items count as the kind they are online.
TEST_F(ViewsTest, ARuleTakesTheClassesItNamesOnlineOrNot) {
  // These name what a rule takes. The function is called directly with a rule made by hand, so
  // neither view files nor a catalogue item take part and only the class test decides the result.
  const char photo[] = "object.item.imageItem.photo";
  const char music[] = "object.item.audioItem.musicTrack";
  const char movie[] = "object.item.videoItem.movie";
  // The line number of each row is kept so that a failure inside the loop names the row it came
  // from.
  struct Case {
    int line;
    const char *create_class;
    const char *cls;
    // For playlist objects the class alone does not decide: the photo rule takes the one marked
    // "2" and refuses the one marked "1". Null leaves the property out.
    const char *playlist;
    bool taken;
  } cases[] = {
      {__LINE__, photo, "object.item.imageItem.photo", nullptr, true},
      {__LINE__, photo, "object.item.imageItem.online.photo", nullptr, true},
      {__LINE__, photo, "object.item.imageItem", nullptr, true},
      {__LINE__, photo, "object.item.audioItem.online.musicTrack", nullptr, false},
      {__LINE__, photo, "object.item.feedDataItem", nullptr, false},
      {__LINE__, photo, ".online", nullptr, false},
      {__LINE__, photo, "object.item.imageItem.online.photo.online", nullptr, false},
      {__LINE__, music, "object.item.audioItem.online.musicTrack", nullptr, true},
      {__LINE__, music, "object.item.imageItem.online.photo", nullptr, false},
      {__LINE__, movie, "object.item.videoItem.online.movie", nullptr, true},
      {__LINE__, movie, "object.item.videoItem.online", nullptr, true},
      {__LINE__, nullptr, "object.item.imageItem.online.photo", nullptr, true},
      {__LINE__, photo, "object.container.playlistContainer", "2", true},
      {__LINE__, photo, "object.container.playlistContainer", "1", false},
  };
  for (const Case &c : cases) {
    // The braces set the rest of the rule to zero or null, so each row differs only in its class,
    // and a null create_class stands for a rule that takes any of them.
    view_rule rule{};
    rule.name = "Everything";
    rule.create_class = c.create_class;
    std::vector<std::pair<int, std::string>> properties = {{DB_PROP_UPNP_CLASS, c.cls}, {DB_PROP_DC_TITLE, "t"}};
    if (c.playlist) properties.push_back({DB_PROP_UPNP_PLAYLIST, c.playlist});
    db_object *item = make_object(properties);
    int16_t property = -1;
    // A container comes back when the rule takes the item and null when it does not. The caller
    // owns the returned container and releases it.
    db_object *container = upnp_database_view_create_containers(&rule, "0$2", item, nullptr, &property, 0, 0);
    EXPECT_EQ(container != nullptr, c.taken) << "line " << c.line;
    db_object_release(container);
    db_object_release(item);
  }
}

// The same class test seen from the outside, through the write path. The item has both an online
// class and an online protocol, and still gets its year container, stays out of music and leaves
// no empty year behind.
TEST_F(ViewsTest, AnOnlinePhotoIsPlacedWithThePhotos) {
  start_fixture();
  int32_t record = track("o.jpg", {{DB_PROP_PROTOCOL, "h"}, {DB_PROP_DC_DATE, "2009-03-04"}},
                         "object.item.imageItem.online.photo");
  EXPECT_EQ(children(id("picture/year")), (list{"2009"}));
  EXPECT_EQ(children(child_id(id("picture/year"), "2009")), (list{"o.jpg#" + std::to_string(record)}));
  EXPECT_EQ(children(id("music")).size(), 0u);
  remove("o.jpg");
  EXPECT_EQ(children(id("picture/year")), (list{}));
}

TEST_F(ViewsTest, EveryObjectIdFormResolvesBackToItsObject) {
  start_fixture();
  int32_t record = track("f.mp3", {{DB_PROP_UPNP_GENRE, "Rock"}, {DB_PROP_UPNP_ARTIST, "Queen"}});
  // The main form, as in "0$1$7I12" for record 12.
  std::string main = id("music/all") + "I" + std::to_string(record);
  std::string rock = child_id(id("music/genre"), "Rock");
  ASSERT_FALSE(rock.empty());
  // The reference form names the container the item was found in. Its parent is therefore Rock,
  // while its reference id leads back to the main form.
  std::string ref = rock + "R" + std::to_string(record);
  // The children carry the forms; reading each id gives the same item.
  db_object *all = views_read_object(nullptr, id("music/all").c_str());
  db_object *child = views_read_child(nullptr, all, 0);
  EXPECT_EQ(prop(child, DB_PROP_ID), main);
  EXPECT_EQ(prop(child, DB_PROP_PARENT_ID), id("music/all"));
  db_object_release(child);
  db_object_release(all);
  for (const std::string &form : {main, ref}) {
    db_object *object = views_read_object(nullptr, form.c_str());
    ASSERT_NE(object, nullptr) << form;
    EXPECT_EQ(prop(object, DB_PROP_ID), form);
    EXPECT_EQ(prop(object, DB_PROP_UPNP_ARTIST), "Queen");
    db_object_release(object);
  }
  db_object *object = views_read_object(nullptr, ref.c_str());
  EXPECT_EQ(prop(object, DB_PROP_REF_ID), main);
  EXPECT_EQ(prop(object, DB_PROP_PARENT_ID), rock);
  db_object_release(object);
  // The position counts from 0 and the track number from 1, so P2 reads as track number 3.
  object = views_read_object(nullptr, (rock + "P2R" + std::to_string(record)).c_str());
  EXPECT_EQ(prop(object, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER), "3");
  db_object_release(object);
  // Containers, the root and the ids that name nothing.
  object = views_read_object(nullptr, rock.c_str());
  EXPECT_EQ(prop(object, DB_PROP_DC_TITLE), "Rock");
  EXPECT_EQ(prop(object, DB_PROP_PARENT_ID), id("music/genre"));
  EXPECT_EQ(prop(object, DB_PROP_CHILD_COUNT), "1");
  db_object_release(object);
  // The root has the parent "-1" and reports the system update id, not one of its own.
  object = views_read_object(nullptr, "0");
  EXPECT_EQ(prop(object, DB_PROP_DC_TITLE), "root");
  EXPECT_EQ(prop(object, DB_PROP_PARENT_ID), "-1");
  EXPECT_EQ(prop(object, DB_PROP_UPDATE_ID), std::to_string(upnp_eventing_get_system_update_id()));
  db_object_release(object);
  // A text without a container number is no container, least of all the
  // root.
  for (const char *nothing : {"abc", "no-such-object-42", "", "0$", "0$1$x7", "$7"})
    EXPECT_EQ(views_read_object(nullptr, nothing), nullptr) << "\"" << nothing << "\"";
  // Here the id is well formed but no container has that number.
  EXPECT_EQ(views_read_object(nullptr, "0$99999"), nullptr);
  // The added "0" makes the record number ten times as large, which no item has.
  EXPECT_EQ(views_read_object(nullptr, (main + "0").c_str()), nullptr) << "an item that is not cached";
  // The number after the last letter or '$' is what counts, so the same function gives a record
  // for an item id and a container number for a container id.
  EXPECT_EQ(views_id_to_record(ref.c_str()), static_cast<uint32_t>(record));
  EXPECT_EQ(views_id_to_record("0$1$7"), 7u);
  // Done last, since the reads above need the servers running. TearDown clears the flag again
  // without harm.
  g_server_running.store(0);
  EXPECT_EQ(views_read_object(nullptr, "0"), nullptr) << "nothing while the servers do not run";
}

// Newest holds three items sorted by falling date. Of five tracks the last three stay, and the two
// older ones are left out for good.
TEST_F(ViewsTest, MaxItemsKeepsTheNewestAndTheSameItemOnce) {
  start_fixture();
  std::vector<int32_t> records;
  for (int day = 1; day <= 5; ++day)
    records.push_back(track("n" + std::to_string(day) + ".mp3", {{DB_PROP_DC_DATE, "2020-01-0" + std::to_string(day)}}));
  std::string newest = child_id(child_id(id("music"), "Extra"), "Newest");
  // Builds the expected entry of a day. Days count from 1 and the vector from 0.
  auto item = [&](int day) { return "n" + std::to_string(day) + ".mp3#" + std::to_string(records[day - 1]); };
  EXPECT_EQ(children(newest), (list{item(5), item(4), item(3)}));
  // Placing the same item again changes nothing.
  db_object *stored = upnp_database_item_get_by_path((music_ + "/n5.mp3").c_str());
  EXPECT_EQ(views_add_or_update_object(stored, nullptr), 0);
  db_object_release(stored);
  EXPECT_EQ(children(newest), (list{item(5), item(4), item(3)}));
  // The list shrinks to two, because n1 and n2 were dropped when newer tracks came and are not
  // brought back to fill the gap.
  remove("n4.mp3");
  EXPECT_EQ(children(newest), (list{item(5), item(3)})) << "49 of 50 until the next one arrives";
  // n2 is not in the list any more, so its removal must not disturb what is shown. The track
  // written next then fills the third place: n6, n5, n3.
  remove("n2.mp3");
  int32_t six = track("n6.mp3", {{DB_PROP_DC_DATE, "2020-01-06"}});
  EXPECT_EQ(children(newest), (list{"n6.mp3#" + std::to_string(six), item(5), item(3)}))
      << "a removed hidden item never comes back";
}

// The stored items of a location listed in one batch, as a restart lists
// them before its walk, give the same trees as placing them one by one:
// the same order, ties in record order, the 3 newest of a MaxItems list,
// dates before 1970, several genres and folders. An item placed on its own
// before the batch stays once; the walk confirms each listed item once,
// and the ones it leaves unconfirmed leave the views but not the catalogue.
TEST_F(ViewsTest, AStartListsStoredItemsInABatchAsOneByOne) {
  start_fixture();
  upnp_file_create_path((music_ + "/sub/deeper").c_str());
  // The rows are chosen for their edges: three share the title "Tie", two have dates before 1970,
  // one has a date in 2038, one has no date, one has two genres and two lie in subfolders. The
  // last two rows have roles of their own below, so their places in the table matter.
  struct Row {
    const char *name;
    std::vector<std::pair<int, std::string>> properties;
  } rows[] = {
      {"t1.mp3", {{DB_PROP_DC_TITLE, "Tie"}, {DB_PROP_DC_DATE, "2020-01-01"}, {DB_PROP_UPNP_ARTIST, "Bach"}}},
      {"sub/t2.mp3", {{DB_PROP_DC_TITLE, "Tie"}, {DB_PROP_DC_DATE, "1969-07-20"}, {DB_PROP_UPNP_GENRE, "Rock,Pop"}}},
      {"early.mp3", {{DB_PROP_DC_TITLE, "Early"}, {DB_PROP_DC_DATE, "1901-12-14"}, {DB_PROP_QH_RATING, "4"}}},
      {"sub/deeper/x.mp3", {{DB_PROP_DC_TITLE, "Alpha"}, {DB_PROP_DC_DATE, "2038-01-19"}, {DB_PROP_UPNP_ALBUM, "Album"}}},
      {"t3.mp3", {{DB_PROP_DC_TITLE, "Tie"}, {DB_PROP_UPNP_ARTIST, "Bach"}, {DB_PROP_UPNP_GENRE, "Pop"}}},
      {"own.mp3", {{DB_PROP_DC_TITLE, "Own"}, {DB_PROP_DC_DATE, "2021-05-05"}, {DB_PROP_UPNP_ARTIST, "Berg"}}},
      {"gone.mp3", {{DB_PROP_DC_TITLE, "Gone"}, {DB_PROP_DC_DATE, "2019-02-02"}, {DB_PROP_UPNP_GENRE, "Rock"}}},
  };
  std::vector<int32_t> records;
  for (const Row &row : rows) records.push_back(track(row.name, row.properties));
  // The reference text. It is taken while the items are placed singly, before the trees are thrown
  // away.
  std::string one_by_one = tree("0");
  ASSERT_NE(one_by_one.find("Tie#"), std::string::npos) << one_by_one;
  // Read before the views are released, as both the item and its location number are needed for
  // the fresh start.
  db_object *own = upnp_database_item_get_by_path((music_ + "/own.mp3").c_str());
  ASSERT_NE(own, nullptr);
  int32_t location = db_object_get_numprop(own, DB_PROP_QH_LOCATION, 0);

  // A fresh start: empty trees, one item placed by a change, then the batch.
  views_release();
  start_fixture();
  EXPECT_EQ(children(id("music/all")), (list{}));
  // Placed before the batch, like an item that changes while a start is still under way. The batch
  // meets it again and must not list it twice.
  EXPECT_EQ(views_add_or_update_object(own, nullptr), 0);
  db_object_release(own);
  // Lists the stored items of the location and remembers which of them it placed, for the
  // confirmations below.
  upnp_database_item_preplace_location(location);
  EXPECT_EQ(tree("0"), one_by_one);
  // Placing listed items again inside a batch leaves each in place once.
  views_begin_batch();
  for (const char *name : {"t1.mp3", "t1.mp3", "early.mp3"}) {
    db_object *again = upnp_database_item_get_by_path((music_ + "/" + name).c_str());
    EXPECT_EQ(views_add_or_update_object(again, nullptr), 0) << name;
    db_object_release(again);
  }
  views_end_batch();
  EXPECT_EQ(tree("0"), one_by_one);

  // Row 5 is own.mp3. It was in the views before the batch, so the batch does not count it as its
  // own and there is nothing to confirm.
  EXPECT_FALSE(upnp_database_item_confirm_preplaced(static_cast<uint32_t>(records[5])))
      << "placed before the batch: the walk places it as before";
  // Confirms rows 0 to 4. With seven records, i + 2 < 7 ends before own.mp3 (5), which was just
  // checked, and gone.mp3 (6), which is left unconfirmed on purpose.
  for (size_t i = 0; i + 2 < records.size(); ++i) {
    EXPECT_TRUE(upnp_database_item_confirm_preplaced(static_cast<uint32_t>(records[i]))) << rows[i].name;
    EXPECT_FALSE(upnp_database_item_confirm_preplaced(static_cast<uint32_t>(records[i]))) << "once: " << rows[i].name;
  }
  // Takes out what was listed from the catalogue but not met by the walk, which here is gone.mp3
  // alone. Six of the seven items stay, and Rock keeps only the second row.
  upnp_database_item_drop_unconfirmed();
  list all = children(id("music/all"));
  EXPECT_EQ(std::count(all.begin(), all.end(), "Gone#" + std::to_string(records[6])), 0);
  EXPECT_EQ(all.size(), records.size() - 1);
  EXPECT_EQ(children(child_id(id("music/genre"), "Rock")), (list{"Tie#" + std::to_string(records[1])}));
  db_object *gone = upnp_database_item_get_by_path((music_ + "/gone.mp3").c_str());
  EXPECT_NE(gone, nullptr) << "its row stays";
  db_object_release(gone);
  // Row 0 was confirmed before, and after the drop a further question about it still gets no.
  EXPECT_FALSE(upnp_database_item_confirm_preplaced(static_cast<uint32_t>(records[0]))) << "the set is gone";
}

// Batches that add to lists already in order, as the batches of a long
// start do: a single record searched into a longer list, many stepped
// into it, records of the list placed again and a title shared by two
// records, all give the trees of placing one by one.
TEST_F(ViewsTest, BatchesMergeIntoListsAlreadyInOrder) {
  // The 24 tracks are placed singly for the reference and then again in three batches of different
  // shape, each ended before the next begins.
  start_fixture();
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) {
    std::string name = "m" + std::to_string(i) + ".mp3";
    // Titles in another order than the records; 5 and 17 share one.
    std::string title = "Song " + std::to_string(i == 17 ? 5 : (i * 7) % 24);
    // Since 7 and 24 have no common factor, i * 7 % 24 gives each title number once. Only i = 17
    // is changed, from 23 to 5, which is also the number for i = 11 (77 % 24). So "m11.mp3" and
    // "m17.mp3" are both "Song 5", and no track is "Song 23".
    track(name, {{DB_PROP_DC_TITLE, title}, {DB_PROP_UPNP_ARTIST, i % 3 ? "Bach" : "Berg"},
                 {DB_PROP_UPNP_GENRE, i % 2 ? "Rock" : "Pop"}});
    names.push_back(name);
  }
  std::string one_by_one = tree("0");
  views_release();
  start_fixture();
  // Places the given tracks between begin and end. The trees are compared only after the last
  // batch has ended.
  auto batch = [&](const std::vector<int> &which) {
    views_begin_batch();
    for (int i : which) {
      db_object *stored = upnp_database_item_get_by_path((music_ + "/" + names[static_cast<size_t>(i)]).c_str());
      EXPECT_EQ(views_add_or_update_object(stored, nullptr), 0) << i;
      db_object_release(stored);
    }
    views_end_batch();
  };
  std::vector<int> even, rest;
  for (int i = 0; i < 24; i += 2) even.push_back(i);
  // Ties keep the order of placement, which a start gives by record.
  for (int i = 1; i < 24; i += 2)
    if (i != 7) rest.push_back(i);
  // Track 4 came with the even ones, so this batch meets a record that its lists already hold.
  rest.push_back(4);
  // The order of the three calls sets the cases: twelve tracks into empty lists, one into lists
  // that are in order, then twelve into lists that are in order, eleven of them new. The two
  // tracks with the same title both come in the last batch, the lower record first.
  batch(even);
  batch({7});
  batch(rest);
  EXPECT_EQ(tree("0"), one_by_one);
}

// New containers join their siblings in the parent's order whatever order
// they come in: titles equal but for case in byte order, a title before
// the longer one it starts, digits by their bytes; and a start placing the
// same items in a batch lists the same children.
TEST_F(ViewsTest, NewContainersTakeTheirPlaceAmongTheirSiblings) {
  // Items are written in an order unlike the sorted one, so each new container has to find its
  // place among those already there.
  start_fixture();
  // The substring rule of Extra titles a container by a title's first two
  // bytes; Newest is the named container beside them.
  const char *const titles[] = {"zz top", "ab", "9x", "ne", "Ab", "10", "AB", "NE0", "Ba", "bA"};
  for (size_t i = 0; i < sizeof titles / sizeof titles[0]; ++i)
    track("x" + std::to_string(i) + ".mp3", {{DB_PROP_DC_TITLE, titles[i]}});
  // Ten containers of two bytes plus Newest. Letter case is ignored first and decides only between
  // equals, where capitals have the lower bytes: AB, Ab, ab. "ne" comes before Newest as its
  // beginning, and "10" comes before "9x" because '1' is below '9', although 10 is the greater
  // number.
  const list expected{"10", "9x", "AB", "Ab", "ab", "Ba", "bA", "NE", "ne", "Newest", "zz"};
  std::string extra = child_id(id("music"), "Extra");
  EXPECT_EQ(children(extra), expected);
  std::string one_by_one = tree("0");

  // One item is enough to learn the location, which track sets to the same value for its items.
  db_object *first = upnp_database_item_get_by_path((music_ + "/x0.mp3").c_str());
  ASSERT_NE(first, nullptr);
  int32_t location = db_object_get_numprop(first, DB_PROP_QH_LOCATION, 0);
  db_object_release(first);
  views_release();
  start_fixture();
  upnp_database_item_preplace_location(location);
  EXPECT_EQ(children(child_id(id("music"), "Extra")), expected);
  EXPECT_EQ(tree("0"), one_by_one);
}

// A request's order is applied to the children of a container as it stands, and the container's
// own order returns later. The second half checks how changed containers are reported with an
// update id.
TEST_F(ViewsTest, SortingOnDemandAndUpdateIds) {
  start_fixture();
  // Titles and track numbers run against each other: b is number 1 and a is number 2. That makes
  // an order by title differ from one by rising track number.
  int32_t b = track("b.mp3", {{DB_PROP_DC_TITLE, "b"}, {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "1"}});
  int32_t a = track("a.mp3", {{DB_PROP_DC_TITLE, "a"}, {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "2"}});
  std::string all = id("music/all");
  EXPECT_EQ(children(all), (list{"a#" + std::to_string(a), "b#" + std::to_string(b)}));
  db_object *container = views_read_object(nullptr, all.c_str());
  // Falling track numbers give a, b, the same as the container's own order by title. The rising
  // order after it is the one that shows a change.
  views_set_sort(container, "-upnp:originalTrackNumber");
  EXPECT_EQ(children(all), (list{"a#" + std::to_string(a), "b#" + std::to_string(b)}));
  views_set_sort(container, "+upnp:originalTrackNumber");
  EXPECT_EQ(children(all), (list{"b#" + std::to_string(b), "a#" + std::to_string(a)}));
  views_set_sort(container, "");
  EXPECT_EQ(children(all), (list{"a#" + std::to_string(a), "b#" + std::to_string(b)})) << "back to its own order";
  // The result of a shuffle is not fixed, so only the count is checked: no child is lost and none
  // is doubled.
  views_set_sort(container, "+qh:shuffle:1");
  list shuffled = children(all);
  EXPECT_EQ(shuffled.size(), 2u);
  db_object_release(container);
  // A Browse of the music container in another order; the next placement
  // sets its own order again and no child is linked twice.
  db_object *music = views_read_object(nullptr, id("music").c_str());
  views_set_sort(music, "-dc:title");
  db_object_release(music);
  list reversed = children(id("music"));
  EXPECT_EQ(reversed.back(), "Albums");
  track("c.mp3", {{DB_PROP_DC_TITLE, "c"}});
  list again = children(id("music"));
  EXPECT_EQ(again.size(), reversed.size());
  EXPECT_EQ(again.front(), "Albums");
  // Children come before their parent; only changes after the time count.
  upnp_string *ids = views_collect_container_update_ids(time(nullptr) - 60, 12);
  ASSERT_NE(ids, nullptr);
  std::string text = ids->data;
  upnp_string_free(ids);
  EXPECT_NE(text.find(all + ",12"), std::string::npos);
  EXPECT_LT(text.find(all + ",12"), text.find(id("music") + ",12"));
  // The root is the last pair. ",0,12" has five bytes, which is the length cut off here.
  EXPECT_EQ(text.substr(text.size() - 5), ",0,12") << text;
  EXPECT_EQ(views_collect_container_update_ids(time(nullptr) + 60, 13), nullptr);
  // Collecting also stores the number in the containers it reports, so a later read shows the same
  // update id that the event carried.
  db_object *object = views_read_object(nullptr, all.c_str());
  EXPECT_EQ(prop(object, DB_PROP_UPDATE_ID), "12");
  db_object_release(object);
}

// Each event reports the containers changed after the previous one, also a
// change in the same second as that event, and each change once.
TEST_F(ViewsTest, ChangesInTheSecondOfTheLastEventAreReported) {
  // Times have a resolution of one second, so the time alone cannot tell a change just before an
  // event from one just after it. The test passes the same second to each later call to stay in
  // that case.
  start_fixture();
  time_t first_event = time(nullptr);
  // Stands for the first event and takes up the changes made so far. Its text does not matter.
  upnp_string_free(views_collect_container_update_ids(first_event - 2, 30));
  track("x.mp3", {{DB_PROP_UPNP_GENRE, "Jazz"}});
  upnp_string *ids = views_collect_container_update_ids(first_event, 31);
  ASSERT_NE(ids, nullptr) << "a change right after the last event was lost";
  std::string text = ids->data;
  upnp_string_free(ids);
  EXPECT_NE(text.find(child_id(id("music/genre"), "Jazz") + ",31"), std::string::npos) << text;
  EXPECT_EQ(views_collect_container_update_ids(first_event, 32), nullptr) << "each change is reported once";
  track("y.mp3", {{DB_PROP_UPNP_GENRE, "Blues"}});
  ids = views_collect_container_update_ids(first_event, 33);
  ASSERT_NE(ids, nullptr);
  text = ids->data;
  upnp_string_free(ids);
  EXPECT_NE(text.find(child_id(id("music/genre"), "Blues") + ",33"), std::string::npos) << text;
  // The comma after the id keeps a longer id with the same beginning from matching. Jazz was
  // reported with 31 and has not changed since, so only Blues and the containers above it belong
  // in this text.
  EXPECT_EQ(text.find(child_id(id("music/genre"), "Jazz") + ","), std::string::npos) << text;
}

// The filter works while the tree is read, not while items are placed. The same containers are
// listed with no view, with the small one and with an unknown one, and only the selection differs.
TEST_F(ViewsTest, ANamedViewFiltersTheTopContainers) {
  start_fixture();
  track("v.mp3", {{DB_PROP_UPNP_GENRE, "Rock"}, {DB_PROP_DC_TITLE, "Vx"}});
  track("v.jpg", {}, g_strClassPhoto);
  // Container 1 is music, the highest number for which a filter was taken from the file.
  EXPECT_EQ(g_nMaxFilteredParentNode, 1u) << "the nesting below music/all (7) is refused";
  // The top follows the track numbers of the definitions, as the navtree asks. By title, Lists
  // would come first.
  EXPECT_EQ(children("0"), (list{"Music", "Pictures", "Lists"}));
  EXPECT_EQ(children("0", "small"), (list{"Music", "Pictures"})) << "the playlists are not linked at the top";
  EXPECT_EQ(children(id("music"), "small"), (list{"AllTracks", "Extra", "Genre"}))
      << "the group member is shown, the other containers not";
  // The child count must follow the same filter as the listing, or a client would ask for children
  // it cannot get.
  db_object *music = views_read_object("small", id("music").c_str());
  EXPECT_EQ(prop(music, DB_PROP_CHILD_COUNT), "3");
  db_object_release(music);
  // These are the eight containers directly below music. Rating is among them even though the
  // track has no rating, because a named container needs only an item its rule takes.
  EXPECT_EQ(children(id("music"), "unknown").size(), 8u) << "an unknown view filters nothing";
  // View names are compared with their letter case, unlike the persistent container names.
  EXPECT_EQ(views_view_exists("small"), 1);
  EXPECT_EQ(views_view_exists("Small"), 0);
  EXPECT_EQ(std::string(views_get_default_view_name()), "small");
}

// Checks that the delivered view files fit the names the code knows: a persistent name without a
// container in the definitions would leave its lookup null.
TEST_F(ViewsTest, ShippedViewsPlaceAndNameEveryPersistentContainer) {
  start_shipped();
  for (uint32_t n = 0; n < VIEWS_PERSISTENT_COUNT; ++n) {
    const char *name = views__persistent_name(n);
    EXPECT_NE(upnp_database_get_persistant_id(name), nullptr) << name;
  }
  EXPECT_EQ(id("music/all"), "0$1$7");
  EXPECT_NE(g_strClassifiedID, nullptr);
  // The text is allocated for the caller, who frees it. The classified view is not in it, although
  // it can be read by name further down.
  char *names = views_get_available_view_names();
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names, "simpledefault,ipodlike,advanceddefault");
  upnp_free_impl(names);
  EXPECT_STREQ(views_get_default_view_name(), g_strTreeSimpleView);
  int32_t record = track("s.mp3", {{DB_PROP_UPNP_GENRE, "Rock"},
                                   {DB_PROP_UPNP_ARTIST, "Queen"},
                                   {DB_PROP_UPNP_ALBUM, "Jazz"},
                                   {DB_PROP_DC_DATE, "1978-11-10"}});
  std::string item = "s.mp3#" + std::to_string(record);
  EXPECT_EQ(children(id("music/all")), (list{item}));
  EXPECT_EQ(children(id("music/genre")), (list{"Rock"}));
  EXPECT_EQ(children(id("music/artistindex")), (list{"Q"}));
  list simple = children(id("music"), g_strTreeSimpleView);
  EXPECT_EQ(simple.size(), 7u) << "six persistent containers and the group of extras";
  EXPECT_EQ(children(id("music"), g_strTreeEnhancedView).size(), 14u);
  // The protected movie is what makes the classified view show something. The music track written
  // above does not appear there.
  track("m.avi", {{DB_PROP_QH_PROTECTED, "1"}}, g_strClassMovie);
  // No translations are loaded here: titles are the keys.
  EXPECT_EQ(children("0", "classified"), (list{"view_videos"}));
  EXPECT_EQ(children(id("video"), "classified"), (list{"view_classified"}));
  remove("s.mp3");
  EXPECT_EQ(children(id("music/genre")), (list{}));
}

// Follows a view name through the two places that can configure one, the settings store and the
// client profiles. Both ask the views through hooks, so the hooks are installed after the views
// are read.
TEST_F(ViewsTest, ClientProfilesNameViewsThatExist) {
  start_shipped();
  zm_test::install_view_hooks();
  struct Case {
    const char *name;
    int exists;
  } cases[] = {{"simpledefault", 1}, {"ipodlike", 1}, {"classified", 1}, {"nosuchview", 0}, {nullptr, 0}};
  for (const Case &c : cases) EXPECT_EQ(views_view_exists(c.name), c.exists) << (c.name ? c.name : "null");
  // The settings store takes a configured view only when it exists.
  upnp_ini_file_setPropertyByKey(UPNP_INI_DEFAULTVIEW, "ipodlike");
  EXPECT_STREQ(upnp_ini_file_get_tree_view_name(), "ipodlike");
  // A refused name gives the default view, not the ipodlike set just before. The null after it
  // clears the setting, so the profile checks start from the default.
  upnp_ini_file_setPropertyByKey(UPNP_INI_DEFAULTVIEW, "nosuchview");
  EXPECT_STREQ(upnp_ini_file_get_tree_view_name(), "simpledefault");
  upnp_ini_file_setPropertyByKey(UPNP_INI_DEFAULTVIEW, nullptr);
  // A profile's view is taken when it exists, else the default one.
  const char profiles[] = ">>0\nDV:ipodlike\n>>1\nDV:nosuchview\n>>\n";
  // The length leaves out the closing zero byte of the array. The result is the number of profiles
  // read, one for each numbered block.
  ASSERT_EQ(upnp_client_db_load_profiles(profiles, sizeof profiles - 1), 2);
  for (unsigned int type : {0u, 1u}) {
    char *view = upnp_client_db_default_view(type);
    EXPECT_STREQ(view, type == 0 ? "ipodlike" : "simpledefault") << type;
    upnp_free_impl(view);
  }
  // Profiles and hooks are global. They are taken out here so that later tests do not reach views
  // that TearDown has released.
  upnp_client_db_release_profiles();
  upnp_client_db_set_hooks(nullptr);
  upnp_ini_file_set_view_hooks(nullptr, nullptr);
}

// A playlist container does not hold its entries like other containers: they come from the stored
// playlist, in its order and with repeats. The test holds one track twice, so only the position
// can tell the two entries apart.
TEST_F(ViewsTest, APlaylistShowsItsEntriesInItsOwnOrder) {
  start_fixture();
  int32_t z = track("z.mp3", {{DB_PROP_DC_TITLE, "z"}});
  int32_t a = track("a.mp3", {{DB_PROP_DC_TITLE, "a"}});
  int32_t list_id = 0;
  ASSERT_EQ(upnp_database_create_playlist("Mix", 1, &list_id), 0);
  // The order z, a, z is no title order in either direction, so a sort that took effect would be
  // seen.
  for (int32_t record : {z, a, z}) ASSERT_EQ(upnp_database_playlist_add_file(list_id, record, nullptr), 0);
  // The views place an object that describes the playlist. The list id inside it is the link to
  // the stored entries.
  db_object *playlist = make_object({{DB_PROP_UPNP_CLASS, "object.container.playlistContainer"},
                                     {DB_PROP_DC_TITLE, "Mix"},
                                     {DB_PROP_QH_PLAYLIST_CONTAINER_ID, std::to_string(list_id)},
                                     {DB_PROP_UPNP_PLAYLIST, "1"},
                                     {DB_PROP_QH_USER_GENERATED_PLAYLIST, "1"}});
  ASSERT_EQ(views_add_or_update_object(playlist, nullptr), 0);
  std::string mix = child_id(id("playlists"), "Mix");
  ASSERT_FALSE(mix.empty());
  db_object *container = views_read_object(nullptr, mix.c_str());
  // A requested order must not move the entries of a playlist.
  views_set_sort(container, "+dc:title");
  const int32_t expected[] = {z, a, z};
  for (uint32_t i = 0; i < 3; ++i) {
    db_object *entry = views_read_child(nullptr, container, i);
    ASSERT_NE(entry, nullptr) << i;
    // For the first entry this is the container id followed by "P0R" and the record of z. The
    // third is the same track with "P2R".
    std::string entry_id = mix + "P" + std::to_string(i) + "R" + std::to_string(expected[i]);
    EXPECT_EQ(prop(entry, DB_PROP_ID), entry_id);
    EXPECT_EQ(prop(entry, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER), std::to_string(i + 1));
    EXPECT_EQ(prop(entry, DB_PROP_RESTRICTED), "0") << "a user's playlist may be changed";
    EXPECT_EQ(prop(entry, DB_PROP_REF_ID), id("music/all") + "I" + std::to_string(expected[i]));
    db_object_release(entry);
    // Read back by its id, the entry names the playlist as its parent.
    db_object *again = views_read_object(nullptr, entry_id.c_str());
    EXPECT_EQ(prop(again, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER), std::to_string(i + 1));
    EXPECT_EQ(prop(again, DB_PROP_RESTRICTED), "0");
    // Only the container number is compared, not the whole text of the two ids.
    EXPECT_EQ(views__container_number(prop(again, DB_PROP_PARENT_ID).c_str()), views__container_number(mix.c_str()));
    db_object_release(again);
  }
  EXPECT_EQ(views_read_child(nullptr, container, 3), nullptr);
  db_object_release(container);
  // Elsewhere the same track keeps its own restricted value (the default,
  // which is not stored).
  db_object *ref = views_read_object(nullptr, (id("music/all") + "I" + std::to_string(a)).c_str());
  EXPECT_EQ(prop(ref, DB_PROP_RESTRICTED), "<null>");
  db_object_release(ref);
  // The entries are kept between listings only while the playlist stays as
  // stored: each change shows at the next reading of the container.
  struct Change {
    int line;
    // The steps build on each other. From z, a, z, adding a gives z, a, z, a. Removing position 0
    // gives a, z, a. Moving track number 2 to 3 gives a, a, z. Removal counts from 0 and track
    // numbers from 1, and the first row changes nothing.
    std::function<void()> change;
    std::vector<int32_t> entries;
  } changes[] = {
      {__LINE__, [] {}, {z, a, z}},
      {__LINE__, [&] { ASSERT_EQ(upnp_database_playlist_add_file(list_id, a, nullptr), 0); }, {z, a, z, a}},
      {__LINE__, [&] { upnp_database_playlist_remove_file(list_id, 0); }, {a, z, a}},
      {__LINE__, [&] { ASSERT_EQ(upnp_database_playlist_set_trackno(list_id, 2, 3), 0); }, {a, a, z}},
  };
  for (const Change &c : changes) {
    c.change();
    // The container is read anew after each change, and both its child count and its entries must
    // show the new state.
    db_object *now = views_read_object(nullptr, mix.c_str());
    ASSERT_NE(now, nullptr) << "line " << c.line;
    EXPECT_EQ(db_object_get_numprop(now, DB_PROP_CHILD_COUNT, -1), static_cast<int32_t>(c.entries.size()))
        << "line " << c.line;
    for (uint32_t i = 0; i < c.entries.size(); ++i) {
      db_object *entry = views_read_child(nullptr, now, i);
      EXPECT_EQ(prop(entry, DB_PROP_ID), mix + "P" + std::to_string(i) + "R" + std::to_string(c.entries[i]))
          << "line " << c.line;
      db_object_release(entry);
    }
    db_object_release(now);
  }
  // Removing the playlist object takes its container away.
  ASSERT_EQ(views_remove_object(playlist), 0);
  EXPECT_EQ(child_id(id("playlists"), "Mix"), "");
  db_object_release(playlist);
}

// The play count is no part of any rule here, so writing it must not touch a container. Otherwise
// each playback would be announced to clients as a change of the tree.
TEST_F(ViewsTest, AnUnrelatedChangeMovesNothing) {
  start_fixture();
  track("p.mp3", {{DB_PROP_UPNP_GENRE, "Rock"}, {DB_PROP_QH_PLAYCOUNT, "1"}});
  list before = children(child_id(id("music/genre"), "Rock"));
  time_t since = time(nullptr);
  // Takes up the changes made by the first write, so the next call can report only what the second
  // one causes.
  upnp_string_free(views_collect_container_update_ids(since, 19));
  track("p.mp3", {{DB_PROP_UPNP_GENRE, "Rock"}, {DB_PROP_QH_PLAYCOUNT, "7"}});
  EXPECT_EQ(views_collect_container_update_ids(since, 20), nullptr) << "no container changed";
  EXPECT_EQ(children(child_id(id("music/genre"), "Rock")), before);
  // "p.mp3#" is six bytes long, so the rest of the entry is the record number, from which the main
  // id of the item is built.
  db_object *item = views_read_object(nullptr, (id("music/all") + "I" + std::to_string(getRecord(before[0].substr(6).c_str()))).c_str());
  EXPECT_EQ(prop(item, DB_PROP_QH_PLAYCOUNT), "7") << "the cached item follows the change";
  db_object_release(item);
}

// A link by group id has to show the group container and also what rules make inside it later. The
// members are Extra, the named Newest, and "t.", made from the first two bytes of "t.mp3".
TEST_F(ViewsTest, GroupMembersAreTheGroupContainerAndWhatIsMadeInside) {
  start_fixture();
  track("t.mp3", {{DB_PROP_DC_DATE, "2001-01-01"}});
  std::string extra = child_id(id("music"), "Extra");
  std::vector<uint32_t> expected = {views__container_number(extra.c_str()),
                                    views__container_number(child_id(extra, "Newest").c_str()),
                                    views__container_number(child_id(extra, "t.").c_str())};
  ASSERT_EQ(g_filteredGroupNodes.size(), 1u);
  std::vector<uint32_t> members = g_filteredGroupNodes[0].members;
  // The order of the members has no meaning, so both lists are sorted before they are compared.
  std::sort(members.begin(), members.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(members, expected);
}

// Containers that later items find again keep what their rules gave them
// when they were made (an album the artist and art of its first track);
// containers made inside one found again take the restriction of their
// rule chain; a persistent container taken out when it emptied comes back
// as it was when an item needs it again.
TEST_F(ViewsTest, ContainersFoundAgainKeepWhatTheirRulesGave) {
  // Definitions made for this test: the same artist and album properties are used twice, once
  // below a container with restricted="0" and once below one that does not set it. Album
  // containers also take art from a track, through albumart.
  const char definitions[] = R"(<?xml version="1.0"?>
<view name="definitions">
<navtree sortcriteria="+upnp:originalTrackNumber">
  <container id="music" name="Music" createClass="object.item.audioItem.musicTrack" upnp:originalTrackNumber="1">
    <container id="music/all" name="AllTracks" upnp:originalTrackNumber="1"/>
    <container id="music/artistalbum" name="Open" restricted="0" upnp:originalTrackNumber="2">
      <container buildon="upnp:artist" class="object.container.person.musicArtist">
        <container buildon="upnp:album" class="object.container.album.musicAlbum" albumart="1"/>
      </container>
    </container>
    <container id="music/albums" name="Albums" upnp:originalTrackNumber="3">
      <container buildon="upnp:album" class="object.container.album.musicAlbum" albumart="1"/>
    </container>
  </container>
</navtree>
</view>
)";
  std::string dir = media_.file("views-found");
  upnp_file_create_path(dir.c_str());
  zm_test::write_file(dir + "/view-definitions.xml", definitions);
  zm_test::write_file(dir + "/plain.xml", "<?xml version=\"1.0\"?><view name=\"plain\"><navtree/></view>");
  views_set_directory(dir.c_str());
  ASSERT_EQ(views_init(), 0);
  // Puts the properties that could be lost or overwritten into one line, so a failed case shows
  // them together.
  auto describe = [](const std::string &object_id) {
    db_object *c = views_read_object(nullptr, object_id.c_str());
    std::string out = prop(c, DB_PROP_UPNP_CLASS) + " restricted=" + prop(c, DB_PROP_RESTRICTED) +
                      " artist=" + prop(c, DB_PROP_UPNP_ARTIST) + " art=" + prop(c, DB_PROP_UPNP_ALBUM_ART_URI);
    db_object_release(c);
    return out;
  };
  const std::string container = g_strClassContainer, artist = "object.container.person.musicArtist",
                    album = "object.container.album.musicAlbum";
  // The art offset marks a track as having art. The second track has none, which is why album Y
  // expects no art at all.
  int32_t first = track("1.mp3", {{DB_PROP_UPNP_ARTIST, "Ann"}, {DB_PROP_UPNP_ALBUM, "X"},
                                  {DB_PROP_QH_ALBUM_ART_OFFSET, "10"}});
  track("2.mp3", {{DB_PROP_UPNP_ARTIST, "Ann"}, {DB_PROP_UPNP_ALBUM, "Y"}});
  // Shares the album title with the first track but not the artist. Below the artists this makes a
  // second X, while below Albums it finds the X of the first track again.
  int32_t third = track("3.mp3", {{DB_PROP_UPNP_ARTIST, "Bob"}, {DB_PROP_UPNP_ALBUM, "X"},
                                  {DB_PROP_QH_ALBUM_ART_OFFSET, "20"}});
  const std::string open = id("music/artistalbum"), ann = child_id(open, "Ann"), bob = child_id(open, "Bob");
  // The art value of a container is the record number of the track that gave it.
  const std::string art1 = " art=" + std::to_string(first), art3 = " art=" + std::to_string(third);
  // The rows come in two groups. Below Open the restriction 0 reaches down to artists and albums.
  // Below Albums it is 1, and there X keeps Ann and her art although Bob's track came later.
  struct Case {
    int line;
    std::string id;
    std::string expected;
  } cases[] = {
      {__LINE__, open, container + " restricted=0 artist=<null> art=<null>"},
      {__LINE__, ann, artist + " restricted=0 artist=Ann art=<null>"},
      {__LINE__, child_id(ann, "X"), album + " restricted=0 artist=Ann" + art1},
      {__LINE__, child_id(ann, "Y"), album + " restricted=0 artist=Ann art=<null>"},
      {__LINE__, child_id(bob, "X"), album + " restricted=0 artist=Bob" + art3},
      {__LINE__, child_id(id("music/albums"), "X"), album + " restricted=1 artist=Ann" + art1},
      {__LINE__, child_id(id("music/albums"), "Y"), album + " restricted=1 artist=Ann art=<null>"},
  };
  for (const Case &c : cases) EXPECT_EQ(describe(c.id), c.expected) << "line " << c.line << ": " << c.id;

  // Kept to compare with the children of music after the tree has been emptied and filled again.
  list top = children(id("music"));
  EXPECT_EQ(top.size(), 3u);
  for (const char *name : {"1.mp3", "2.mp3", "3.mp3"}) remove(name);
  EXPECT_EQ(children("0"), (list{})) << "emptied containers leave their parents";
  // A new artist and album, so the containers below Open and Albums are made afresh while the
  // persistent ones come back with their old titles, order and restriction.
  int32_t again = track("4.mp3", {{DB_PROP_UPNP_ARTIST, "Cid"}, {DB_PROP_UPNP_ALBUM, "Z"}});
  EXPECT_EQ(children(id("music")), top);
  EXPECT_EQ(children(child_id(child_id(open, "Cid"), "Z")), (list{"4.mp3#" + std::to_string(again)}));
  EXPECT_EQ(describe(open), container + " restricted=0 artist=<null> art=<null>");
  EXPECT_EQ(describe(child_id(child_id(open, "Cid"), "Z")), album + " restricted=0 artist=Cid art=<null>");
}

// Calls the comparison functions directly, without views or catalogue. It therefore sets up the
// memory functions itself, which the fixture does for the other tests.
TEST(ViewComparators, EqualityOrdersAndTheirSymmetry) {
  upnp_mem_init();
  db_object *a = make_object({{DB_PROP_DC_TITLE, "Song"}, {DB_PROP_UPNP_ARTIST, "Abba"}});
  // The same two properties as in a, in the other order and in other letter case.
  db_object *b = make_object({{DB_PROP_UPNP_ARTIST, "abba"}, {DB_PROP_DC_TITLE, "SONG"}});
  db_object *c = make_object({{DB_PROP_DC_TITLE, "Song"}, {DB_PROP_UPNP_ARTIST, "Abba"}, {DB_PROP_QH_PLAYCOUNT, "3"}});
  EXPECT_EQ(upnp_database_compare_is_equal(a, b), 1) << "order and letter case do not matter";
  EXPECT_EQ(upnp_database_compare_is_equal(a, c), 0);
  EXPECT_EQ(upnp_database_compare_is_equal(a, nullptr), 0);
  // Containers before items, whichever side they are on.
  db_object *folder = make_object({{DB_PROP_DC_TITLE, "Z"}, {DB_PROP_UPNP_CLASS, g_strClassContainer}});
  db_object *item = make_object({{DB_PROP_DC_TITLE, "A"}, {DB_PROP_UPNP_CLASS, g_strClassTrack}});
  // By title alone A would come before Z, so the result shows that the kind of object is compared
  // first. Both directions are checked because a sort needs them to agree.
  EXPECT_EQ(upnp_database_compare(folder, item, "+dc:title", 1), -1);
  EXPECT_EQ(upnp_database_compare(item, folder, "+dc:title", 1), 1);
  // Track numbers compare as numbers; the "all" title comes first.
  db_object *two = make_object({{DB_PROP_DC_TITLE, "x"}, {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "2"}});
  db_object *ten = make_object({{DB_PROP_DC_TITLE, "y"}, {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "10"}});
  EXPECT_EQ(upnp_database_compare(two, ten, nullptr, 1), -1);
  // The sign in the criteria turns the order round: ten now comes first. As text "10" would be
  // below "2" and the result would be the opposite.
  EXPECT_EQ(upnp_database_compare(ten, two, "-upnp:originalTrackNumber", 1), -1);
  db_object *all = make_object({{DB_PROP_DC_TITLE, upnp_database_allname_text()}});
  EXPECT_EQ(upnp_database_compare_title(all, item), -1);
  EXPECT_EQ(upnp_database_compare_title(item, all), 1);
  // A shuffle is a strict order that stays the same while it lasts.
  std::vector<db_object *> items;
  // The titles are equal, so the ids are what sets these items apart and the shuffle alone has to
  // order them.
  for (int i = 1; i <= 30; ++i) items.push_back(make_object({{DB_PROP_ID, std::to_string(i)}, {DB_PROP_DC_TITLE, "t"}}));
  for (db_object *x : items)
    for (db_object *y : items) {
      // std::sort needs a strict order: x before y must mean y after x, and only an object
      // compared with itself may be equal. Otherwise its behaviour is undefined, so all 900 pairs
      // are checked.
      int xy = upnp_database_compare(x, y, "+qh:shuffle:1", 1), yx = upnp_database_compare(y, x, "+qh:shuffle:1", 1);
      EXPECT_EQ(xy, -yx);
      EXPECT_EQ(xy == 0, x == y);
    }
  std::vector<db_object *> first = items, second = items;
  auto less = [](db_object *x, db_object *y) { return upnp_database_compare(x, y, "+qh:shuffle:1", 1) < 0; };
  std::sort(first.begin(), first.end(), less);
  // Sorting through reverse iterators starts from the opposite arrangement and leaves the vector
  // falling, and the reverse after it makes it rising. An equal result shows that the order does
  // not depend on where the items stood before.
  std::sort(second.rbegin(), second.rend(), less);
  std::reverse(second.begin(), second.end());
  EXPECT_EQ(first, second);
  for (db_object *o : items) db_object_release(o);
  for (db_object *o : {a, b, c, folder, item, two, ten, all}) db_object_release(o);
}

}  // namespace

namespace {

// The reading of a request's sort criteria: what is accepted, what the
// terms are, and where a strict reading refuses. The text of 20,000 terms
// is refused at its second term, whatever its length.
TEST(ViewsSortOrder, RequestOrdersAreReadOnceAndBounded) {
  // A reading that went on to the end would have to take 20,000 terms. The lenient one stops at 16
  // and keeps the repeated ones.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "+dc:title,";
  std::string sixteen, seventeen;
  const char *names[] = {"dc:title", "dc:date", "upnp:artist", "upnp:album", "upnp:genre",
                         "upnp:originalTrackNumber", "dc:creator", "upnp:albumArtist", "dc:description",
                         "qh:playcount", "qh:rating", "upnp:actor", "upnp:author", "qh:addedTime",
                         "qh:modificationTime", "qh:lastPlayedTime", "upnp:class"};
  // Builds two texts that differ by one term: sixteen is the most a strict reading accepts, and
  // seventeen is one over the limit. The property names differ, so a repeat cannot be the reason
  // for the refusal.
  for (size_t i = 0; i < std::size(names); ++i) {
    std::string term = (i ? "," : "") + std::string("+") + names[i];
    if (i < 16) sixteen += term;
    seventeen += term;
  }
  struct Case {
    int line;
    std::string criteria;
    bool strict_ok;
    uint32_t count;      // terms read (strict, or lenient when strict fails)
    int first_property;  // of the first term, 0 for none or the shuffle
    int first_sign;
  } cases[] = {
      {__LINE__, "", true, 0, 0, 0},
      {__LINE__, "+dc:title", true, 1, DB_PROP_DC_TITLE, 1},
      {__LINE__, "-dc:date,+dc:title", true, 2, DB_PROP_DC_DATE, -1},
      {__LINE__, "dc:title", true, 1, DB_PROP_DC_TITLE, 1},
      {__LINE__, " +dc:date , -dc:title,", true, 2, DB_PROP_DC_DATE, 1},
      {__LINE__, ",,+upnp:artist", true, 1, DB_PROP_UPNP_ARTIST, 1},
      {__LINE__, "+qh:shuffle:1,+dc:title", true, 2, 0, 1},
      {__LINE__, sixteen, true, 16, DB_PROP_DC_TITLE, 1},
      {__LINE__, seventeen, false, 16, DB_PROP_DC_TITLE, 1},
      {__LINE__, "+dc:title,-dc:title", false, 2, DB_PROP_DC_TITLE, 1},
      {__LINE__, "+dc:title,+upnp:nosuch", false, 2, DB_PROP_DC_TITLE, 1},
      {__LINE__, "+dc:title,+", false, 2, DB_PROP_DC_TITLE, 1},
      {__LINE__, many, false, 16, DB_PROP_DC_TITLE, 1},
  };
  // Reads each row strictly and, if that is refused, once more leniently into the same order. A
  // lenient reading accepts what the strict one refuses: repeated, unknown and empty terms still
  // count, up to 16.
  for (const Case &c : cases) {
    views_sort_order order;
    bool ok = views_parse_sort_order(c.criteria.c_str(), true, &order);
    EXPECT_EQ(ok, c.strict_ok) << "line " << c.line;
    if (!ok) {
      EXPECT_TRUE(views_parse_sort_order(c.criteria.c_str(), false, &order)) << "line " << c.line;
    }
    EXPECT_EQ(order.count, c.count) << "line " << c.line;
    // Without terms there is no first one to look at.
    if (order.count == 0) continue;
    EXPECT_EQ(order.terms[0].property, c.first_property) << "line " << c.line;
    EXPECT_EQ(order.terms[0].sign, c.first_sign) << "line " << c.line;
  }
}

}  // namespace

namespace {

// The container number of an id is read from the digits after its last
// '$' (the whole text without one) up to the first other character, as
// strtoul reads them: nine digits or fewer, ten digits, a sign or spaces
// before them, and no digits at all.
TEST(ViewsIds, ContainerNumbersAreTheDigitsAfterTheLastDollar) {
  // The rows with letters show that what follows the digits is ignored: "0$38$60P2R1234" gives 60,
  // not the position or the record. Leading zeros do not change the value, and 4294967295 is the
  // largest number that fits the result.
  struct Case {
    const char *id;
    uint32_t number;
  } cases[] = {
      {"0$1$7", 7u},           {"0$1$10$52R1234", 52u}, {"0$38$60P2R1234", 60u}, {"0$1$7I1234", 7u},
      {"17", 17u},             {"0$0042", 42u},         {"0$123456789", 123456789u},
      {"0$4294967295", 4294967295u}, {"0$1234567890x", 1234567890u},
      {"0$+5", 5u},            {"0$ 12", 12u},          {"0$", 0u},
      {"", 0u},                {"abc", 0u},             {"0$1$x7", 0u},
  };
  for (const Case &c : cases)
    EXPECT_EQ(views__container_number(c.id), c.number) << "\"" << c.id << "\"";
  // Null gives 0 like a text without digits. As 0 is also what an id ending in the digit 0 alone
  // would give, the number by itself does not tell the root from an id that names nothing.
  EXPECT_EQ(views__container_number(nullptr), 0u);
}

}  // namespace
