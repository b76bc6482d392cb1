// The folder watch: a real watch thread on a shared folder under the build
// tree, with the scanner's queue recording the jobs it is handed.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "upnp_database_watch.h"

namespace {

using Job = zm_test::FakeScanner::job;

class WatchTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    zm_test::CatalogueTest::SetUp();
    share_ = media_.file("share");
    upnp_file_create_path((share_ + "/old/inner").c_str());
    upnp_file_create_path(media_.file("outside").c_str());
    // The folders were changed a minute ago: the watch's start walks only
    // folders changed since it began.
    for (const std::string &folder : {share_ + "/old/inner", share_ + "/old", share_}) set_changed(folder, -60);
    share({"+A|" + share_});
    upnp_database_read_local_sources();
    id_ = upnp_database_location_find_by_folder(share_.c_str());
    map_folder_ = db_dir_ + "/watch" + std::to_string(id_);
  }

  // Gives a folder the modification time of now plus seconds.
  static void set_changed(const std::string &folder, int seconds) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += seconds;
    times[1] = times[0];
    utimensat(AT_FDCWD, folder.c_str(), times, 0);
  }

  // Map files in the thread's map folder: one per watched folder.
  int map_files() const {
    int n = 0;
    if (DIR *dir = opendir(map_folder_.c_str())) {
      while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') ++n;
      closedir(dir);
    }
    return n;
  }

  // Waits until the queue holds the expected jobs; what it holds then. A
  // fence follows: the server's own info file is written, whose event the
  // watch logs and ignores. The thread handles events in their order, so
  // once the fence's is logged, every job of the events before it is in
  // the queue, also one that should not be there.
  std::vector<Job> jobs_after(const std::vector<Job> &expected) const {
    zm_test::wait_until([&] { return zm_test::FakeScanner::taken().size() >= expected.size(); }, 10);
    const std::string seen = std::string("LOG_DB:inotify name=") + UPNP_DB_INFO_FILE_NAME + " ";
    const auto fences = [&] {
      const std::string log = zm_test::read_file(log_path_);
      size_t count = 0;
      for (size_t at = log.find(seen); at != std::string::npos; at = log.find(seen, at + 1)) ++count;
      return count;
    };
    const size_t before = fences();
    zm_test::write_file(share_ + "/" + UPNP_DB_INFO_FILE_NAME, "fence");
    EXPECT_TRUE(zm_test::wait_until([&] { return fences() > before; }, 10)) << "the fence's event was not seen";
    return zm_test::FakeScanner::taken();
  }

  Job file(const std::string &name, int32_t action) const { return {share_ + "/" + name, 0, id_, action}; }
  Job folder(const std::string &name, int32_t action) const { return {share_ + "/" + name, 1, id_, action}; }

  std::string share_;
  std::string map_folder_;
  int32_t id_ = 0;
};

std::string describe(const std::vector<Job> &jobs) {
  std::string text;
  for (const Job &j : jobs)
    text += j.path + " dir " + std::to_string(j.is_directory) + " action " + std::to_string(j.action) + "\n";
  return text;
}

TEST_F(WatchTest, EventsBecomeScannerJobs) {
  upnp_database_check_all_locations();
  upnp_database_check_all_locations();
  EXPECT_EQ(upnp_database_watch_thread_count(), 1) << "one thread per location, also when passes follow quickly";
  ASSERT_TRUE(zm_test::wait_until([&] { return map_files() == 3; }, 10)) << "the folder and its two subfolders";
  EXPECT_EQ(upnp_database_location_get_watch_active(id_), 1);

  std::vector<Job> expected;
  auto step = [&](int line, const std::vector<Job> &more) {
    expected.insert(expected.end(), more.begin(), more.end());
    std::vector<Job> got = jobs_after(expected);
    EXPECT_EQ(got, expected) << "line " << line << "\n" << describe(got);
  };

  zm_test::write_file(share_ + "/a.mp3", "x");
  step(__LINE__, {file("a.mp3", UPNP_SCAN_UPDATE)});
  rename((share_ + "/a.mp3").c_str(), (share_ + "/b.mp3").c_str());
  step(__LINE__, {file("a.mp3", UPNP_SCAN_REMOVE), file("b.mp3", UPNP_SCAN_UPDATE)});
  rename((share_ + "/b.mp3").c_str(), media_.file("outside/b.mp3").c_str());
  step(__LINE__, {file("b.mp3", UPNP_SCAN_REMOVE)});
  zm_test::write_file(share_ + "/old/inner/c.mp3", "x");
  step(__LINE__, {file("old/inner/c.mp3", UPNP_SCAN_UPDATE)});
  unlink((share_ + "/old/inner/c.mp3").c_str());
  step(__LINE__, {file("old/inner/c.mp3", UPNP_SCAN_REMOVE)});

  // Folders made after the watch began are watched, nested ones too, and
  // walked: files written into one before its watch was placed give no
  // event of their own. Files written later still give theirs.
  mkdir((share_ + "/new").c_str(), 0755);
  ASSERT_TRUE(zm_test::wait_until([&] { return map_files() == 4; }, 10));
  step(__LINE__, {folder("new", UPNP_SCAN_ADD)});
  mkdir((share_ + "/new/deeper").c_str(), 0755);
  ASSERT_TRUE(zm_test::wait_until([&] { return map_files() == 5; }, 10));
  step(__LINE__, {folder("new/deeper", UPNP_SCAN_ADD)});
  zm_test::write_file(share_ + "/new/deeper/d.mp3", "x");
  step(__LINE__, {file("new/deeper/d.mp3", UPNP_SCAN_UPDATE)});

  // A folder moved in is one add job and is watched with its subfolders.
  upnp_file_create_path(media_.file("outside/album/cd1").c_str());
  rename(media_.file("outside/album").c_str(), (share_ + "/album").c_str());
  step(__LINE__, {folder("album", UPNP_SCAN_ADD)});
  ASSERT_TRUE(zm_test::wait_until([&] { return map_files() == 7; }, 10));
  zm_test::write_file(share_ + "/album/cd1/e.mp3", "x");
  step(__LINE__, {file("album/cd1/e.mp3", UPNP_SCAN_UPDATE)});

  // Moved out and deleted folders.
  rename((share_ + "/album").c_str(), media_.file("outside/album").c_str());
  step(__LINE__, {folder("album", UPNP_SCAN_REMOVE)});
  unlink((share_ + "/new/deeper/d.mp3").c_str());
  rmdir((share_ + "/new/deeper").c_str());
  step(__LINE__, {file("new/deeper/d.mp3", UPNP_SCAN_REMOVE), folder("new/deeper", UPNP_SCAN_REMOVE)});

  // The server's own files never reach the queue.
  zm_test::write_file(share_ + "/db.info", "x");
  zm_test::write_file(share_ + "/zavrelmedia-locations.db", "x");
  zm_test::write_file(share_ + "/f.mp3", "x");
  step(__LINE__, {file("f.mp3", UPNP_SCAN_UPDATE)});
}

// The location's first walk runs beside the thread that places the
// watches: a folder changed after the watch was asked for, which that walk
// may have passed before its watch was placed, is walked once more; the
// folders changed before are not.
TEST_F(WatchTest, FoldersChangedWhileTheWatchesArePlacedAreWalked) {
  set_changed(share_ + "/old", 3600);
  upnp_database_check_all_locations();
  ASSERT_TRUE(zm_test::wait_until([&] { return map_files() == 3; }, 10));
  const std::vector<Job> expected = {folder("old", UPNP_SCAN_ADD)};
  std::vector<Job> got = jobs_after(expected);
  EXPECT_EQ(got, expected) << describe(got);
}

// A link to a folder of the share gets the folder's own descriptor, and
// events name the path in the map: the folder's own path stays there, also
// when the link is placed after it, so a new file in the folder is handed
// over under its own path and not under a path that dies with the link.
TEST_F(WatchTest, AFolderKeepsItsOwnPathWhenALinkLeadsToIt) {
  upnp_ini_file_setPropertyByKey(UPNP_INI_FOLLOWLINKS, "1");
  upnp_file_create_path((share_ + "/real").c_str());
  for (const std::string &f : {share_ + "/real", share_}) set_changed(f, -60);
  upnp_database_check_all_locations();
  ASSERT_TRUE(zm_test::wait_until([&] { return map_files() == 4; }, 10));
  // A link moved in is placed after the folder it leads to.
  ASSERT_EQ(symlink((share_ + "/real").c_str(), media_.file("outside/alias").c_str()), 0);
  ASSERT_EQ(rename(media_.file("outside/alias").c_str(), (share_ + "/old/alias").c_str()), 0);
  std::vector<Job> expected = {file("old/alias", UPNP_SCAN_UPDATE)};
  std::vector<Job> got = jobs_after(expected);
  ASSERT_EQ(got, expected) << describe(got);
  zm_test::write_file(share_ + "/real/x.mp3", "x");
  expected.push_back(file("real/x.mp3", UPNP_SCAN_UPDATE));
  got = jobs_after(expected);
  EXPECT_EQ(got, expected) << "a new file in a folder that a link leads to\n" << describe(got);
}

TEST_F(WatchTest, TheWakeUpFileStopsTheThreadAndLeavesNothing) {
  upnp_database_check_all_locations();
  ASSERT_TRUE(zm_test::wait_until([&] { return map_files() == 3; }, 10));
  // A wake-up file left behind (its writer died before deleting it) goes
  // as soon as its event is seen, without a job.
  zm_test::write_file(share_ + "/" + UPNP_WATCH_WAKEUP_FILE_NAME, "KVS");
  EXPECT_TRUE(zm_test::wait_until([&] { return !zm_test::exists(share_ + "/temp.kvs"); }, 10));

  upnp_database_location_set_watch_active(id_, 0);
  EXPECT_TRUE(zm_test::wait_until([] { return upnp_database_watch_thread_count() == 0; }, 10));
  EXPECT_FALSE(zm_test::exists(share_ + "/temp.kvs"));
  EXPECT_FALSE(zm_test::exists(map_folder_)) << "the map folder goes with the thread";
  EXPECT_EQ(upnp_database_location_get_fsmon_fd(id_), 0);
  EXPECT_EQ(zm_test::FakeScanner::taken(), std::vector<Job>{});
  // The next pass starts a new thread for the evented location.
  upnp_database_check_all_locations();
  EXPECT_TRUE(zm_test::wait_until([&] { return map_files() == 3; }, 10));
  EXPECT_EQ(upnp_database_watch_thread_count(), 1);
}

// A burst of 20,000 new files overflows the kernel's event queue (16,384
// events by default), so single changes are lost: the overflow is logged
// and makes one walk of the whole location, which finds them all.
TEST_F(WatchTest, AQueueOverflowWalksTheLocation) {
  upnp_database_check_all_locations();
  ASSERT_TRUE(zm_test::wait_until([&] { return map_files() == 3; }, 10));
  {
    // The thread is held in its first job while the files are made, so the
    // kernel's queue surely fills.
    std::lock_guard<std::mutex> hold(zm_test::FakeScanner::lock());
    for (int i = 0; i < 20000; ++i) zm_test::write_file(share_ + "/b" + std::to_string(i) + ".mp3", "x");
  }
  Job walk = {share_, 1, id_, UPNP_SCAN_ADD};
  EXPECT_TRUE(zm_test::wait_until(
      [&] {
        std::vector<Job> jobs = zm_test::FakeScanner::taken();
        return std::find(jobs.begin(), jobs.end(), walk) != jobs.end();
      },
      60));
  EXPECT_NE(log().find("inotify queue overflow on " + share_), std::string::npos);
}

TEST(WatchActions, MasksAndTheirJobs) {
  struct mask_case {
    int line;
    uint32_t mask;
    int32_t action;
  };
  const mask_case cases[] = {
      {__LINE__, 0x8, UPNP_SCAN_UPDATE},         {__LINE__, 0x40, UPNP_SCAN_REMOVE},
      {__LINE__, 0x80, UPNP_SCAN_UPDATE},        {__LINE__, 0x200, UPNP_SCAN_REMOVE},
      {__LINE__, 0x40000040, UPNP_SCAN_REMOVE},  {__LINE__, 0x40000080, UPNP_SCAN_ADD},
      {__LINE__, 0x40000100, UPNP_SCAN_ADD},     {__LINE__, 0x40000200, UPNP_SCAN_REMOVE},
      {__LINE__, 0x100, 0},                      {__LINE__, 0x400, 0},
      {__LINE__, 0x2000, 0},                     {__LINE__, 0x48, 0},
  };
  for (const mask_case &c : cases) EXPECT_EQ(upnp_database_watch_action(c.mask), c.action) << "line " << c.line;
}

}  // namespace
