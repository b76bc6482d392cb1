// The ContentDirectory housekeeping on a real catalogue: the action-session
// table, the object files left in the database directory, and the start-up
// check, wipe and rebuild of that directory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_test_support.h"
#include "db_object.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_db_files.h"
#include "upnp_cds_db_import.h"
#include "upnp_cds_sessions.h"
#include "upnp_database_items.h"

namespace {

// Path that the removal hook in the upload sweep test was last called with. The hook is a lambda
// without captures, so what it sees has to be kept outside the test body.
std::string g_removed;

// Runs the session, object file and start-up tests on the catalogue that the base fixture sets up.
// The session table is reached through free functions and belongs to no fixture object, so its
// entries are put back to no session around each test. The helpers write object files in the form
// the import reads and look up the stored result by path.
class CdsMiscTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    zm_test::CatalogueTest::SetUp();
    upnp_cds_actions_init();
    // Records 1 to 200 cover the record numbers the tests put into the table directly, including
    // the 128 that fill it. Setting a record without a session to CDS_NO_SESSION succeeds, so the
    // loop need not know which ones are in use.
    for (uint32_t r = 1; r <= 200; ++r) upnp_cds_action_set_state(r, CDS_NO_SESSION);
  }
  void TearDown() override {
    // SessionStateChanges ends with a full table. Without this release, whatever next starts a
    // session in the same process would be answered with 14.
    for (uint32_t r = 1; r <= 200; ++r) upnp_cds_action_set_state(r, CDS_NO_SESSION);
    zm_test::CatalogueTest::TearDown();
  }

  // One property line of the object-file form.
  static std::string line(int id, const std::string &value) {
    // Two hex digits of property id, three of value length and the terminator take six bytes. Id
    // 0x14 with "hello" gives "14005hello". The length counts bytes and has to stay within 0xFFF,
    // or a fourth digit would shift the value.
    char head[8];
    snprintf(head, sizeof head, "%02X%03X", id, static_cast<unsigned>(value.size()));
    return head + value + "\n";
  }
  std::string record(const std::string &path, const std::string &title) {
    // The separator opens the record, so records can simply be joined to make a file. The id 99 is
    // the same in all of them on purpose: a test checks that the import does not take it over.
    return ">>>>\n" + line(DB_PROP_ID, "99") + line(DB_PROP_RES, path) + line(DB_PROP_DC_TITLE, title) +
           line(DB_PROP_UPNP_CLASS, g_strClassTrack) + line(DB_PROP_QH_LOCATION, "10");
  }
  std::string title_of(const std::string &path) {
    db_object *object = nullptr, *user = nullptr;
    upnp_database_item_get_by_path2(path.c_str(), &object, &user);
    std::string title = object ? zm_test::prop(object, DB_PROP_DC_TITLE) : "<none>";
    db_object_release(object);
    db_object_release(user);
    return title;
  }
  void share_music() {
    music_ = media_.file("music");
    upnp_file_create_path(music_.c_str());
    // The folder is created first, then shared, and the sources are read last so that the new
    // share is known. Tests that put files below "music/" call this before they import records for
    // them.
    share({"+A|" + music_});
    upnp_database_read_local_sources();
  }
  std::string music_;
};

TEST_F(CdsMiscTest, SessionStateChanges) {
  // The rows build on one another and must stay in this order. Record 7 goes through one session:
  // waiting, refused a second wait with 14, then transfer, back to waiting, and deleting. From
  // deleting a transfer is refused with 14 and the state stays, while CDS_NO_SESSION still ends
  // it. Record 0 is turned down with 2.
  struct step {
    int line;
    uint32_t record;
    cds_action_state to;
    int rc;
    cds_action_state after;
  } steps[] = {
      {__LINE__, 0, CDS_CONTENT_TRANSFER, 2, CDS_NO_SESSION},
      {__LINE__, 7, CDS_WAITING_FOR_CONTENT_TRANSFER, 0, CDS_WAITING_FOR_CONTENT_TRANSFER},
      {__LINE__, 7, CDS_WAITING_FOR_CONTENT_TRANSFER, 14, CDS_WAITING_FOR_CONTENT_TRANSFER},
      {__LINE__, 7, CDS_CONTENT_TRANSFER, 0, CDS_CONTENT_TRANSFER},
      {__LINE__, 7, CDS_WAITING_FOR_CONTENT_TRANSFER, 0, CDS_WAITING_FOR_CONTENT_TRANSFER},
      {__LINE__, 7, CDS_DELETING, 0, CDS_DELETING},
      {__LINE__, 7, CDS_CONTENT_TRANSFER, 14, CDS_DELETING},
      {__LINE__, 7, CDS_NO_SESSION, 0, CDS_NO_SESSION},
      {__LINE__, 8, CDS_NO_SESSION, 0, CDS_NO_SESSION},
  };
  for (const step &s : steps) {
    // Preset to a state that most rows do not expect, so that a call which leaves the output
    // unwritten shows up there. Refused changes must report the state that still holds.
    cds_action_state out = CDS_DELETING;
    EXPECT_EQ(upnp_cds_action_set_state(s.record, s.to, &out), s.rc) << "line " << s.line;
    EXPECT_EQ(out, s.after) << "line " << s.line;
  }
  EXPECT_STREQ(cds_action_state_to_string(9), "ERROR!");
  // The steps above left records 7 and 8 without a session, so the table is empty here and records
  // 1 to 128 fill it exactly. Record 129 is then refused with 14, the same code as a forbidden
  // change of state.
  for (uint32_t r = 1; r <= 128; ++r) ASSERT_EQ(upnp_cds_action_start(r, CDS_CONTENT_TRANSFER), 0) << r;
  EXPECT_EQ(upnp_cds_action_start(129, CDS_CONTENT_TRANSFER), 14) << "the table holds 128 sessions";
}

TEST_F(CdsMiscTest, BrowseWaitsForTheDatabaseWriteAndRefusesDeletedItems) {
  // Neither record 0 nor a record without a session holds up a browse. Record 5 is asked again
  // once it is being deleted, and the answer turns to 0 without any wait.
  EXPECT_EQ(upnp_cds_can_browse_this_item_now(0), 1);
  EXPECT_EQ(upnp_cds_can_browse_this_item_now(5), 1);
  upnp_cds_action_start(5, CDS_DELETING);
  EXPECT_EQ(upnp_cds_can_browse_this_item_now(5), 0);
  upnp_cds_action_start(6, CDS_UPDATING_DB);
  // The write ends once the browse is known to wait for it (its thread
  // asleep after it said it would ask); the browse must come back only
  // after that (a browse that did not wait would come back before the flag
  // is set).
  const pid_t browser = zm_test::thread_id();
  // The main thread sets asking just before its call and returned just after it; the writer sets
  // ended. The writer also watches returned, so that it need not go on waiting for a sleeping
  // thread when the browse has come back early.
  std::atomic<bool> asking{false}, returned{false}, ended{false};
  std::thread writer([&] {
    zm_test::wait_until([&] { return asking.load(); }, 60);
    zm_test::wait_thread_sleeping(browser, [&] { return returned.load(); });
    // This has to come before the session ends. Ending it may wake the browse at once, and with
    // the two lines swapped the main thread could test the flag before it was set.
    ended.store(true);
    upnp_cds_action_terminate(6);
  });
  asking = true;
  EXPECT_EQ(upnp_cds_can_browse_this_item_now(6), 1);
  returned = true;
  // An EXPECT, not an ASSERT: a fatal failure would leave the function before the join, and
  // destroying a thread that is still joinable ends the whole process.
  EXPECT_TRUE(ended.load()) << "the browse came back while the write still ran";
  writer.join();
}

// A created object whose content never came: the sweep destroys item and
// file once the wait has run out, and frees the entry.
TEST_F(CdsMiscTest, SweepDestroysAbandonedUploads) {
  std::string folder = media_.file("upload");
  upnp_file_create_path(folder.c_str());
  // The property is set before the sources are read, so that the reading can pick up the upload
  // folder. The check against -1 below confirms that a path in it has an upload location.
  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADMUSICDIR, folder.c_str());
  upnp_database_read_local_sources();
  // The file exists but is empty, as for an upload whose content has not arrived. It has to exist,
  // since its disappearance is how the test sees the sweep at work.
  std::string path = media_.put("upload/Song.mp3", "");
  int32_t location = upnp_database_get_upload_location(path.c_str());
  ASSERT_NE(location, -1);
  db_object *item = zm_test::make_object({{DB_PROP_RES, path},
                                          {DB_PROP_DC_TITLE, "Song"},
                                          {DB_PROP_UPNP_CLASS, g_strClassTrack},
                                          {DB_PROP_IMPORT_URI, "http://x/createobject/O1"},
                                          {DB_PROP_QH_LOCATION, std::to_string(location)}});
  ASSERT_EQ(upnp_database_item_add_or_update(path.c_str(), item), 0);
  db_object_release(item);
  // Sessions are keyed by the number the database gave the item, so it is read back from the
  // single row instead of being assumed.
  uint32_t record = static_cast<uint32_t>(std::stoul(one("SELECT item_id FROM Item")));
  g_removed.clear();
  upnp_database_scanner_hooks hooks{};
  // The hook answers 1 for success and 0 for failure, whereas the delete call answers 0 for
  // success, hence the conversion.
  hooks.action_remove = [](const char *p) {
    g_removed = p;
    return upnp_database_item_delete_by_path(p) == 0 ? 1 : 0;
  };
  upnp_database_set_scanner_hooks(&hooks);
  ASSERT_EQ(upnp_cds_action_start(record, CDS_WAITING_FOR_CONTENT_TRANSFER), 0);
  upnp_cds_actions_check_sessions();
  EXPECT_TRUE(zm_test::exists(path)) << "not yet timed out";
  // The polling itself runs the sweep, so the file goes at the first pass after the session's wait
  // has run out. The limit of 40 must stay above that wait, or the test gives up too early.
  bool gone = zm_test::wait_until(
      [&] {
        upnp_cds_actions_check_sessions();
        return !zm_test::exists(path);
      },
      40);
  EXPECT_TRUE(gone);
  EXPECT_EQ(g_removed, path);
  EXPECT_EQ(upnp_cds_action_get_state(record), CDS_NO_SESSION);
  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADMUSICDIR, nullptr);
}

// Once an upload's content has arrived, its import addresses leave the
// stored item and the user's own properties, and everything else of both
// stays. For an object that cannot be read nothing is written, and the
// failure is logged.
TEST_F(CdsMiscTest, DeliveredUploadsDropTheirImportAddresses) {
  std::string path = media_.put("upload/Song.mp3", "content");
  db_object *item = zm_test::make_object({{DB_PROP_RES, path},
                                          {DB_PROP_DC_TITLE, "Song"},
                                          {DB_PROP_UPNP_CLASS, g_strClassTrack},
                                          {DB_PROP_IMPORT_URI, "http://x/createobject/O1I1"},
                                          {DB_PROP_IFOIMPORT_URI, "http://x/createobject/O1I1.ifo"}});
  ASSERT_EQ(upnp_database_item_add_or_update(path.c_str(), item), 0);
  db_object_release(item);
  const int32_t record = std::stoi(one("SELECT item_id FROM Item"));
  // The user's properties carry an import address as well, so the drop has to reach both objects.
  // The rating is there to prove that the rest of them survives.
  db_object *own = zm_test::make_object({{DB_PROP_QH_RATING, "4"}, {DB_PROP_IMPORT_URI, "http://x/createobject/O1I1"}});
  ASSERT_EQ(upnp_database_item_add_or_update_user_generated(record, own), 0);
  db_object_release(own);
  // All rows are flattened into one "id:metadata" string, so a change to any stored item shows in
  // a single comparison. It is taken while the addresses are still in place.
  const std::string rows_before = one("SELECT group_concat(item_id || ':' || metadata, '|') FROM Item");

  struct Case {
    int line;
    uint32_t record;
    bool logged;
  };
  // The unknown object has to come first, because its rows are compared with the text taken before
  // any drop. The second row changes the stored item, and the third repeats the call on an item
  // that has no addresses left.
  const Case cases[] = {
      {__LINE__, static_cast<uint32_t>(record) + 100, true},  // no such object: nothing written
      {__LINE__, static_cast<uint32_t>(record), false},
      {__LINE__, static_cast<uint32_t>(record), false},  // dropped already: no change, no failure
  };
  for (const Case &c : cases) {
    const std::string log_before = log();
    // The object id passed along ends in the same record number: record 1 gives "1$2I1". The queue
    // is flushed afterwards so that pending writes are done before the log and the rows are read.
    upnp_cds_drop_import_uris(c.record, ("1$2I" + std::to_string(c.record)).c_str());
    dbx_queue_flush();
    // Only the text added since the call counts, so a message logged by an earlier case cannot
    // satisfy or spoil this one.
    const std::string added = log().substr(log_before.size());
    const std::string failure = "the import addresses of object " + std::to_string(c.record) + " could not be dropped";
    EXPECT_EQ(added.find(failure) != std::string::npos, c.logged) << "line " << c.line << ": " << added;
    if (c.logged) {
      EXPECT_EQ(one("SELECT group_concat(item_id || ':' || metadata, '|') FROM Item"), rows_before)
          << "line " << c.line;
      EXPECT_EQ(one("SELECT count(*) FROM Item"), "1") << "line " << c.line;
      continue;
    }
    db_object *stored = nullptr, *user = nullptr;
    ASSERT_EQ(upnp_database_item_get_by_record2(record, &stored, &user), 0) << "line " << c.line;
    for (const db_object *object : {stored, user}) {
      EXPECT_EQ(zm_test::prop(object, DB_PROP_IMPORT_URI), "<null>") << "line " << c.line;
      EXPECT_EQ(zm_test::prop(object, DB_PROP_IFOIMPORT_URI), "<null>") << "line " << c.line;
    }
    EXPECT_EQ(zm_test::prop(stored, DB_PROP_DC_TITLE), "Song") << "line " << c.line;
    EXPECT_EQ(zm_test::prop(stored, DB_PROP_RES), path) << "line " << c.line;
    EXPECT_EQ(zm_test::prop(user, DB_PROP_QH_RATING), "4") << "line " << c.line;
    db_object_release(stored);
    db_object_release(user);
  }
}

TEST_F(CdsMiscTest, ObjectFilesBecomeItemsAndAreRemoved) {
  share_music();
  std::string a = media_.put("music/a.mp3", "x"), b = media_.put("music/b.mp3", "x"),
              c = media_.put("music/c.mp3", "x");
  // Shaped like a property line but with "#" in front, and placed before the first separator. The
  // reader has to pass over it without taking it for a record or a fault.
  std::string comment = "#0005hello\n";
  media_.put("db/two.import.items", comment + record(a, "Alpha") + record(b, "Beta"));
  // Without any separator the file is one record.
  media_.put("db/one.import.items", line(DB_PROP_RES, c) + line(DB_PROP_DC_TITLE, "Gamma") +
                                        line(DB_PROP_UPNP_CLASS, g_strClassTrack));
  upnp_cds_db_read_files(&g_file_server_running);
  dbx_queue_flush();
  EXPECT_EQ(title_of(a), "Alpha");
  EXPECT_EQ(title_of(b), "Beta");
  EXPECT_EQ(title_of(c), "Gamma");
  // Two of the three records carried id 99. Had the import used it, there would be a row with that
  // number.
  EXPECT_NE(one("SELECT count(*) FROM Item WHERE item_id = 99"), "1") << "the database gives the id";
  EXPECT_FALSE(zm_test::exists(db_dir_ + "/two.import.items"));
  EXPECT_FALSE(zm_test::exists(db_dir_ + "/one.import.items"));
}

TEST_F(CdsMiscTest, MalformedObjectFilesAreKeptAside) {
  share_music();
  std::string a = media_.put("music/a.mp3", "x"), b = media_.put("music/b.mp3", "x");
  // Each tail follows one good record. "14800" announces 0x800, that is 2048 bytes; "zz" is no hex
  // number; "14010abc" announces 0x010, that is 16 bytes, while the file ends after three. The
  // first two tails go on with a good record for Beta, which must not be read.
  struct bad {
    int line;
    const char *name;
    std::string tail;
  } cases[] = {
      // A value of 2048 bytes: longer than a line may be.
      {__LINE__, "long", ">>>>\n" + std::string("14800") + std::string(2048, 'x') + "\n" + record(b, "Beta")},
      {__LINE__, "head", ">>>>\nzz005hello\n" + record(b, "Beta")},
      {__LINE__, "short", ">>>>\n14010abc"},
  };
  for (const bad &c : cases) {
    std::string name = std::string(c.name) + ".import.items";
    media_.put("db/" + name, record(a, "Alpha") + c.tail);
    upnp_cds_db_read_files(&g_file_server_running);
    dbx_queue_flush();
    EXPECT_EQ(title_of(a), "Alpha") << "line " << c.line << ": the records before the fault are read";
    EXPECT_EQ(title_of(b), "<none>") << "line " << c.line << ": nothing after it";
    EXPECT_FALSE(zm_test::exists(db_dir_ + "/" + name)) << "line " << c.line;
    std::string kept = db_dir_ + "/" + c.name + ".refused.items";
    // The whole file is kept byte for byte, including the record that was already imported, and
    // only the middle part of its name changes from "import" to "refused".
    EXPECT_EQ(zm_test::read_file(kept), record(a, "Alpha") + c.tail) << "line " << c.line;
  }
  // A second pass leaves the kept files alone.
  upnp_cds_db_read_files(&g_file_server_running);
  // The new name no longer contains ".import.", which is what keeps later passes from reading the
  // same fault again.
  EXPECT_TRUE(zm_test::exists(db_dir_ + "/long.refused.items"));
  EXPECT_NE(log().find("more than 2041"), std::string::npos);
}

// The playlist readers leave normalised playlists in the database
// directory; the pass stores them and removes the files.
TEST_F(CdsMiscTest, PlaylistFilesAreStored) {
  share_music();
  media_.put("music/a.mp3", "x");
  std::string m3u = media_.put("music/mix.m3u", "a.mp3\n");
  // Reading the m3u does not fill the PlayList table directly in this test's view: it first leaves
  // one .wpl file in the database directory, and the pass below turns that into the row.
  ASSERT_EQ(db_add_m3u(m3u.c_str(), upnp_database_location_find_matching_location(m3u.c_str()), 'A'), 0);
  auto wpl_files = [&] {
    int n = 0;
    // The search call hands back null once the directory is exhausted, so the loop runs to the end
    // and counts every name that contains ".wpl".
    for (upnp_find_handle *h = upnp_file_find_first_file(db_dir_.c_str()); h; h = upnp_file_find_next_file(h))
      n += strstr(h->name, ".wpl") != nullptr;
    return n;
  };
  ASSERT_EQ(wpl_files(), 1);
  upnp_cds_db_read_files(&g_file_server_running);
  EXPECT_EQ(wpl_files(), 0);
  EXPECT_EQ(one("SELECT count(*) FROM PlayList"), "1");
}

TEST_F(CdsMiscTest, OnlineFileWithoutFeedIdIsDropped) {
  // The lines before the first separator are the feed's header. This one has a title but no
  // service id, so there is no feed to file the item under; the file is removed and not kept
  // aside.
  media_.put("db/feed.import.online", line(DB_PROP_DC_TITLE, "no id") + ">>>>\n" + line(DB_PROP_DC_TITLE, "item"));
  upnp_cds_db_read_files(&g_file_server_running);
  EXPECT_FALSE(zm_test::exists(db_dir_ + "/feed.import.online"));
  EXPECT_NE(log().find("no service id in header"), std::string::npos);
}

// What the online import handed to the online service.
std::vector<std::string> g_online_calls;

void record_pause(int pausing) { g_online_calls.push_back("pause " + std::to_string(pausing)); }
// The hook owns the header it is given and has to release it. The text it returns is allocated
// with the library's own function, and the import passes it on as the feed data id of each item,
// which is why "F7" turns up in the item calls.
char *record_feed(db_object *header, const char *feed_id) {
  g_online_calls.push_back(std::string("feed ") + feed_id + " " + zm_test::prop(header, DB_PROP_DC_TITLE));
  db_object_release(header);
  return upnp_strdup_impl("F7");
}
// The item is handed over as well, so its title is read before the release.
void record_item(db_object *item, const char *feed_id, const char *feed_data_id) {
  g_online_calls.push_back(std::string("item ") + feed_id + " " + feed_data_id + " " +
                           zm_test::prop(item, DB_PROP_DC_TITLE));
  db_object_release(item);
}
void record_stale(const char *feed_id, int64_t) { g_online_calls.push_back(std::string("stale ") + feed_id); }

// Only the online import files of the directory are read: each feed's items
// go to the online service, a malformed file is kept aside, other files
// stay, and the background service is paused around the work only.
TEST_F(CdsMiscTest, OnlineImportReadsOnlyTheOnlineFilesOfTheDirectory) {
  // All four hooks append to the same list, so the test can compare the order across them and not
  // just the calls. Members left unset stay null.
  upnp_cds_import_hooks hooks{};
  hooks.notify_db_update = record_pause;
  hooks.create_or_update_feed_data = record_feed;
  hooks.add_or_update_online_object = record_item;
  hooks.remove_not_updated_online_objects = record_stale;
  upnp_cds_set_import_hooks(&hooks);
  g_online_calls.clear();
  const std::string dir = media_.file("incoming");
  media_.put("incoming/news.import.online", line(DB_PROP_QH_ONLINE_SERVICE_ID, "feed1") +
                                                line(DB_PROP_DC_TITLE, "News") + ">>>>\n" +
                                                line(DB_PROP_DC_TITLE, "one") + ">>>>\n" + line(DB_PROP_DC_TITLE, "two"));
  const std::string broken = ">>>>\nzz005hello\n";
  // This file fails before any hook but the pause could be called for it, so the expected list is
  // the same whichever of the two online files is read first.
  media_.put("incoming/bad.import.online", broken);
  media_.put("incoming/keep.import.items", record("/x/a.mp3", "Alpha"));

  EXPECT_EQ(read_import_online_files(dir.c_str(), &g_file_server_running), 1);
  // The feed is stored before its items because they need the id it returns. Items that were not
  // updated are removed only after the last item has been handed over, and the pause encloses all
  // of it.
  EXPECT_EQ(g_online_calls, (std::vector<std::string>{"pause 1", "feed feed1 News", "item feed1 F7 one",
                                                      "item feed1 F7 two", "stale feed1", "pause 0"}));
  EXPECT_FALSE(zm_test::exists(dir + "/news.import.online"));
  EXPECT_FALSE(zm_test::exists(dir + "/bad.import.online"));
  EXPECT_EQ(zm_test::read_file(dir + "/bad.refused.online"), broken);
  EXPECT_TRUE(zm_test::exists(dir + "/keep.import.items"));

  // Nothing left to read: no pause, and 0.
  g_online_calls.clear();
  // The refused file and the object file are still in the directory, yet neither counts as work. A
  // directory that does not exist gives the same answer.
  EXPECT_EQ(read_import_online_files(dir.c_str(), &g_file_server_running), 0);
  EXPECT_EQ(read_import_online_files(media_.file("absent").c_str(), &g_file_server_running), 0);
  EXPECT_TRUE(g_online_calls.empty());
  // The hooks stay in force beyond the test unless they are taken out, and later imports would
  // then end up in the recorders.
  upnp_cds_set_import_hooks(nullptr);
}

TEST_F(CdsMiscTest, StartupCheckKeepsAMarkedDirectoryAndRebuildsOthers) {
  // An empty file with this name in the database directory is what tells the start-up check that
  // the directory can be kept.
  std::string marker = db_dir_ + "/5.1.4";
  // Marked: only the temp folder is emptied.
  media_.put("db/5.1.4", "");
  media_.put("db/temp/scratch", "x");
  media_.put("db/keep.txt", "x");
  upnp_cds_db_file_init();
  EXPECT_FALSE(zm_test::exists(db_dir_ + "/temp/scratch"));
  EXPECT_TRUE(zm_test::exists(db_dir_ + "/keep.txt"));

  // Unmarked: the directory is wiped but for object files, the catalogue is
  // emptied, and the marker is written.
  share_music();
  std::string a = media_.put("music/a.mp3", "x");
  db_object *item = zm_test::make_object({{DB_PROP_RES, a}, {DB_PROP_DC_TITLE, "A"}, {DB_PROP_UPNP_CLASS, g_strClassTrack}});
  ASSERT_EQ(upnp_database_item_add_or_update(a.c_str(), item), 0);
  db_object_release(item);
  // The first half left the marker in place. Taking it away makes the next check wipe and rebuild.
  upnp_file_unlink(marker.c_str());
  // It names the same track as the stored item. The file must survive unchanged, and the empty
  // Item table afterwards shows that the start-up only keeps it and does not import it.
  media_.put("db/pending.import.items", record(a, "Kept"));
  media_.put("db/old.txt", "x");
  // Metadata of an older version: a pair of files.
  std::string scanned = line(DB_PROP_RES, a) + line(DB_PROP_UPNP_CLASS, g_strClassTrack);
  // The first file holds what the scan found and the second only the user's rating. The rating
  // alone names no media file, so the two have to be joined before either can be removed.
  media_.put("db/legacy/A.dat", scanned);
  media_.put("db/legacy/A.dat.qh", line(DB_PROP_QH_RATING, "4"));
  upnp_cds_db_file_init();
  EXPECT_TRUE(zm_test::exists(marker));
  EXPECT_TRUE(zm_test::exists(db_dir_ + "/temp"));
  EXPECT_FALSE(zm_test::exists(db_dir_ + "/old.txt"));
  EXPECT_FALSE(zm_test::exists(db_dir_ + "/legacy/A.dat"));
  EXPECT_FALSE(zm_test::exists(db_dir_ + "/legacy/A.dat.qh"));
  EXPECT_EQ(zm_test::read_file(db_dir_ + "/pending.import.items"), record(a, "Kept"));
  EXPECT_EQ(one("SELECT count(*) FROM Item"), "0");
  int legacy = 0;
  for (upnp_find_handle *h = upnp_file_find_first_file(db_dir_.c_str()); h; h = upnp_file_find_next_file(h)) {
    std::string name = h->name;
    // The converted file is found by how its name begins and by ".import.items", since the part
    // between is not fixed here. Both the rating and the path must be in it, and the final count
    // rules out a second copy.
    if (name.find("A.dat.qh") == 0 && name.find(".import.items") != std::string::npos) {
      std::string text = zm_test::read_file(h->full_path);
      EXPECT_NE(text.find(line(DB_PROP_QH_RATING, "4")), std::string::npos);
      EXPECT_NE(text.find(line(DB_PROP_RES, a)), std::string::npos);
      ++legacy;
    }
  }
  EXPECT_EQ(legacy, 1);
}

TEST_F(CdsMiscTest, RebuildKeepsTheUsersMetadata) {
  share_music();
  std::string a = media_.put("music/a.mp3", "x");
  db_object *item = zm_test::make_object({{DB_PROP_RES, a},
                                          {DB_PROP_DC_TITLE, "A"},
                                          {DB_PROP_UPNP_CLASS, g_strClassTrack},
                                          {DB_PROP_QH_LOCATION, "10"}});
  ASSERT_EQ(upnp_database_item_add_or_update(a.c_str(), item), 0);
  db_object_release(item);
  // The marker is put there so that its absence after the rebuild means something.
  media_.put("db/5.1.4", "");
  // The rebuild empties the catalogue but writes the items to a backup file first. That file has
  // the object-file form, so the ordinary pass below reads it and then removes it like any other.
  EXPECT_EQ(upnp_cds_db_rebuild(), 0);
  upnp_cds_db_file_exit();
  EXPECT_EQ(one("SELECT count(*) FROM Item"), "0");
  EXPECT_FALSE(zm_test::exists(db_dir_ + "/5.1.4")) << "the next start builds anew";
  std::string backup = db_dir_ + "/" + g_strCdsRebuildBackupName;
  ASSERT_TRUE(zm_test::exists(backup));
  upnp_cds_db_read_files(&g_file_server_running);
  dbx_queue_flush();
  EXPECT_EQ(title_of(a), "A") << "the first pass after the rebuild reads the backup back";
  EXPECT_FALSE(zm_test::exists(backup));
}

}  // namespace
