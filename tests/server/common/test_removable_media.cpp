// The removable-media manager in the test process: its pure steps, and its
// plans against the settings store of a scratch data folder with drives
// that are plain folders or tmpfs file systems mounted in a mount namespace
// of the test's own (each test runs in a forked child, so the module's
// table and the settings start fresh).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <vector>

#include "dbx_adapter.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mediaserver_hooks.h"
#include "upnp_mem.h"
#include "upnp_removable_media.h"
#include "upnp_run_state.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

// ---- pure steps ----

TEST(RemovableMediaRules, SpaceRule) {
  // Sizes are counted in KiB. A drive needs 500 KiB for each whole 5 GiB of its size, and at least
  // one such unit. For 500 GB that is 488281250 / 5242880 = 93.1, so 93 units or 46500 KiB; one
  // KiB less is refused. At 10 GiB the need is 1000 KiB, and one KiB below that size it is 500.
  constexpr uint64_t MiB = 1024, GiB = 1024 * 1024;
  struct Case {
    int line;
    uint64_t size_kib, free_kib;
    int enough;
  };
  const Case cases[] = {
      // 500 GB needs 93 units of 500 KiB.
      {__LINE__, 500000000000ull / 1024, 100 * MiB, 1},
      {__LINE__, 500000000000ull / 1024, 93 * 500, 1},
      {__LINE__, 500000000000ull / 1024, 93 * 500 - 1, 0},
      // Below one step a drive still needs one unit.
      {__LINE__, 4000000000ull / 1024, 0, 0},
      {__LINE__, 4000000000ull / 1024, 1 * MiB, 1},
      {__LINE__, 4000000000ull / 1024, 499, 0},
      {__LINE__, 0, 0, 0},
      // Whole steps only: 10 GiB needs two units, just under it one.
      {__LINE__, 10 * GiB, 999, 0},
      {__LINE__, 10 * GiB, 1000, 1},
      {__LINE__, 10 * GiB - 1, 500, 1},
      // The count stops at 100,000 steps (50,000,000 KiB).
      {__LINE__, 1000000 * 5 * GiB, 50000000, 1},
      {__LINE__, 1000000 * 5 * GiB, 49999999, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(rm_space_is_enough(c.size_kib, c.free_kib), c.enough) << "line " << c.line;
}

// Callback for the list parser. It joins root and word with "=", so a bar that belongs to the root
// stays visible in the result; context must point to the vector that collects the items.
void collect_item(const char *root, const char *word, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(std::string(root) + "=" + word);
}

TEST(RemovableMediaRules, DriveListsSplitAtCommasAndTheLastBar) {
  // An item needs a bar and a root before it. In the third list "noline" has no bar and "|flash"
  // has no root, so both are dropped, as are the empty items; "/mnt/a|" stays with an empty word.
  struct Case {
    int line;
    const char *list;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {__LINE__, "/mnt/a|flash,/mnt/b|harddrive", {"/mnt/a=flash", "/mnt/b=harddrive"}},
      {__LINE__, "/mnt/a|b|flash", {"/mnt/a|b=flash"}},
      {__LINE__, "/mnt/a|,noline,|flash,,/mnt/c|cdrom,", {"/mnt/a=", "/mnt/c=cdrom"}},
      {__LINE__, "", {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> got;
    // The return value counts the items handed to the callback, not the pieces between the commas.
    EXPECT_EQ(rm_parse_drive_list(c.list, collect_item, &got), static_cast<int32_t>(c.items.size()))
        << "line " << c.line;
    EXPECT_EQ(got, c.items) << "line " << c.line;
  }
  // The null context would crash the callback, so this also shows that a null list never calls it.
  EXPECT_EQ(rm_parse_drive_list(nullptr, collect_item, nullptr), 0);

  // Words are matched with their case. The parser passes "cdrom" through as it stands; only here
  // does it become an unknown type.
  EXPECT_EQ(rm_drive_type_of_word("flash"), RM_DRIVE_FLASH);
  EXPECT_EQ(rm_drive_type_of_word("harddrive"), RM_DRIVE_HARDDRIVE);
  EXPECT_EQ(rm_drive_type_of_word("cdrom"), RM_DRIVE_UNKNOWN);
  EXPECT_EQ(rm_drive_type_of_word("Flash"), RM_DRIVE_UNKNOWN);
  EXPECT_EQ(rm_drive_type_of_word(nullptr), RM_DRIVE_UNKNOWN);
}

TEST(RemovableMediaRules, PathsLieOnARootAtAPathBoundary) {
  // After the root the path must end or go on with a slash, which keeps /media/usb2 off
  // /media/usb. A slash at the end of the root makes no difference, "/" takes in the absolute
  // path, and an empty root matches nothing.
  struct Case {
    int line;
    const char *path, *root;
    int on;
  };
  const Case cases[] = {
      {__LINE__, "/media/usb", "/media/usb", 1},
      {__LINE__, "/media/usb/a/b.mp3", "/media/usb", 1},
      {__LINE__, "/media/usb2/a.mp3", "/media/usb", 0},
      {__LINE__, "/media/usb/a", "/media/usb/", 1},
      {__LINE__, "/media/usb", "/media/usb/", 1},
      {__LINE__, "/media/usb2", "/media/usb/", 0},
      {__LINE__, "/anything", "/", 1},
      {__LINE__, "/media", "/media/usb", 0},
      {__LINE__, "/media/usb", "", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(rm_path_on_root(c.path, c.root), c.on) << "line " << c.line;
}

// ---- the module with its settings ----

std::atomic<int> g_stop_code{0};

// Stands in for the real stop of the server: it only notes the code, so the test process lives on
// and can look at it.
int record_stop(int code) {
  g_stop_code.store(code);
  return 0;
}

std::string setting(int32_t key) {
  // An unset key reads as null, from which no string may be built; the marker also keeps it apart
  // from a value that is set but empty.
  const char *value = upnp_ini_file_getString(key);
  return value ? value : "(unset)";
}

std::string dump() {
  char *text = nullptr;
  // The text arrives in a block that the caller owns, so it is copied before the block is freed.
  // It has one "root|word" line for each drive and ends with a line holding a lone bar.
  if (upnp_rm_dump(&text) != 0 || !text) return "(failed)";
  std::string out = text;
  upnp_free_impl(text);
  return out;
}

// The settings start-up of a server whose data folder is data; the home
// drive is that folder.
void start_settings(const std::string &data) {
  upnp_mem_init();
  std::string program = data + "/zavrelmediaserver";
  std::vector<std::string> args = {program, "-appdata", data};
  std::vector<char *> argv;
  // The pointers lead into the strings of args, so args must neither change nor go away until the
  // command line has been read.
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  rm_set_default_db_dir(data.c_str());
  // The count leaves out the closing null: three arguments, four pointers.
  upnp_ini_file_read_cmdline(static_cast<int>(args.size()), argv.data());
  upnp_set_exit_callback(record_stop);
}

// A fresh module as after a restart: the settings stay, the table is read
// again from rmdrives.
void restart_module() {
  upnp_rm_release();
  // Cleared between release and init, so a later look sees only restarts asked for from init
  // onwards.
  g_pending_exit_status.store(SERVER_EXIT_STOP);
  upnp_rm_init();
}

bool mount_tmpfs(const std::string &dir, const std::string &options, unsigned long flags = 0) {
  // The result of mkdir is ignored because the folder may be left from an earlier case. A refused
  // mount makes the callers skip their test.
  mkdir(dir.c_str(), 0755);
  return mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

// Fills a file system until about keep_kib are left free.
void fill_to(const std::string &dir, uint64_t keep_kib) {
  uint64_t total = 0, free_kib = 0;
  // Without this check the unsigned subtraction below would wrap to a huge size when less is free
  // than should be kept. With 4000 KiB free and 100 to keep, the filler gets 3900 KiB.
  if (upnp_get_disk_info(dir.c_str(), &total, &free_kib) != 0 || free_kib <= keep_kib) return;
  zm_test::write_file(dir + "/filler", std::string(static_cast<size_t>((free_kib - keep_kib) * 1024), 'x'));
}

// Runs parallel to k_follow_keys: the folder name at an index belongs to the setting at the same
// index, so the two lists must be changed together.
const char *const k_follow_names[] = {
    "zavrelmedia-server-uploaded-music", "zavrelmedia-server-uploaded-pictures",
    "zavrelmedia-server-uploaded-videos", "zavrelmedia-server-online-data",
    "zavrelmedia-server-transcoding-data"};
const int32_t k_follow_keys[] = {UPNP_INI_UPLOADMUSICDIR, UPNP_INI_UPLOADPICTUREDIR, UPNP_INI_UPLOADVIDEODIR,
                                 UPNP_INI_ONLINEDIR, UPNP_INI_VARNELDIR};

// Runs five drives through the same steps. The first meets every condition and receives the
// database; each of the others fails one of them and is merely shared.
TEST(RemovableMedia, TheOnlyDriveTakesTheDatabaseWhenItIsAWritableHarddriveWithRoom) {
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  auto body = [&]() -> std::string {
    // The body runs in a forked child, where a failed gtest expectation would never reach the
    // parent. The checks are therefore gathered as text and returned; an empty text means success.
    zm_test::Checks checks;
    const std::string data = dir.file("data"), drive = dir.file("drive");
    start_settings(data);
    struct Case {
      int line;
      const char *type;
      unsigned long flags;  // mount flags
      int64_t keep_kib;     // free space left, -1: not filled
      bool placed;
    };
    // The drive of 4 MiB is smaller than one step of the space rule, so it needs 500 KiB free; the
    // 100 KiB of the second case are too few.
    const Case cases[] = {
        {__LINE__, "harddrive", 0, -1, true},
        {__LINE__, "harddrive", 0, 100, false},
        {__LINE__, "harddrive", MS_RDONLY, -1, false},
        {__LINE__, "flash", 0, -1, false},
        {__LINE__, "cdrom", 0, -1, false},
    };
    for (const Case &c : cases) {
      const std::string at = " (line " + std::to_string(c.line) + ")";
      // Settings outlive restart_module, so each case puts them back first. Cache folder and
      // upload switch get values that differ from those a placed database leaves behind, otherwise
      // a missing change would go unnoticed.
      upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, (data + "/db").c_str());
      upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, nullptr);
      upnp_ini_file_setPropertyByKey(UPNP_INI_RMDRIVES, nullptr);
      upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, "0");
      upnp_ini_file_setPropertyByKey(UPNP_INI_CACHEDIR, (data + "/db/cache").c_str());
      // Comes after the settings are reset, because init fills the drive table from rmdrives.
      restart_module();
      if (!mount_tmpfs(drive, "size=4m")) {
        checks.skip("tmpfs cannot be mounted here");
        return checks.result();
      }
      if (c.keep_kib >= 0) fill_to(drive, static_cast<uint64_t>(c.keep_kib));
      // A link where the write test makes its file is replaced, never followed.
      zm_test::write_file(dir.file("victim"), "keep");
      symlink(dir.file("victim").c_str(), (drive + "/zavrel.tmp").c_str());
      // The drive turns read-only only now: mounted that way from the start, it could take neither
      // the filler nor the link.
      if (c.flags) mount(nullptr, drive.c_str(), nullptr, MS_REMOUNT | c.flags, nullptr);

      checks.expect(upnp_rm_drive_add(drive.c_str(), c.type) == 0, __LINE__, "added" + at);
      // A type word that is not known is not kept as given: table and setting both show "unknown".
      const std::string word = strcmp(c.type, "cdrom") == 0 ? "unknown" : c.type;
      checks.expect(dump() == drive + "|" + word + "\n|\n", __LINE__, "dump" + at);
      checks.expect(setting(UPNP_INI_RMDRIVES) == drive + "|" + word, __LINE__, "rmdrives" + at);
      // Sharing does not depend on the type, the free space or the mount flags; all five cases
      // expect it.
      checks.expect(setting(UPNP_INI_CONTENTDIR) == "+A|" + drive, __LINE__,
                    "shared: " + setting(UPNP_INI_CONTENTDIR) + at);
      checks.expect(zm_test::read_file(dir.file("victim")) == "keep", __LINE__, "link followed" + at);
      // lstat looks at the link itself, while stat would follow it to the victim file and report
      // that one. The check is limited to the harddrives that can be written to.
      if (!c.flags && strcmp(c.type, "harddrive") == 0) {
        struct stat info;
        checks.expect(lstat((drive + "/zavrel.tmp").c_str(), &info) != 0, __LINE__, "zavrel.tmp left" + at);
      }
      if (c.placed) {
        checks.expect(setting(UPNP_INI_DBDIR) == drive + "/.zavrel/", __LINE__, "dbdir " + setting(UPNP_INI_DBDIR));
        checks.expect(setting(UPNP_INI_CACHEDIR) == "(unset)", __LINE__, "cachedir" + at);
        checks.expect(setting(UPNP_INI_UPLOADENABLED) == "1", __LINE__, "uploadenabled" + at);
        // The upload, online and transcoding folders move along with the database, each below the
        // same hidden folder of the drive.
        for (size_t i = 0; i < std::size(k_follow_keys); ++i)
          checks.expect(setting(k_follow_keys[i]) == drive + "/.zavrel/" + k_follow_names[i], __LINE__,
                        std::string("folder ") + k_follow_names[i] + at);
        checks.expect(g_pending_exit_status.load() == SERVER_EXIT_RESTART, __LINE__, "restart" + at);
        // Read from disk as well, since the values have to survive the restart. The line breaks on
        // both sides make the search match a whole line, not part of another key or a longer path.
        const std::string ini = zm_test::read_ini_ascii(data + "/zavrelmedia-server.ini");
        checks.expect(ini.find("\ndbdir=" + drive + "/.zavrel/\n") != std::string::npos, __LINE__, "ini" + at);
        // Placing it where dbdir points already asks for no restart.
        g_pending_exit_status.store(SERVER_EXIT_STOP);
        // The plan is called directly here, so the test takes the module's lock around it. 0 is
        // the index of the only drive.
        rm_lock();
        checks.expect(rm_plan_add(0) == 0, __LINE__, "plan again" + at);
        rm_unlock();
        checks.expect(g_pending_exit_status.load() == SERVER_EXIT_STOP, __LINE__, "second restart" + at);
        // The drive reported again is refused and starts no plan.
        checks.expect(upnp_rm_drive_add(drive.c_str(), c.type) == 14, __LINE__, "known" + at);
      } else {
        // Everything has to stand as it was reset above; the drive is in the table and shared, but
        // nothing has moved.
        checks.expect(setting(UPNP_INI_DBDIR) == data + "/db", __LINE__, "dbdir moved" + at);
        checks.expect(setting(UPNP_INI_UPLOADENABLED) == "0", __LINE__, "uploadenabled" + at);
        checks.expect(g_pending_exit_status.load() == SERVER_EXIT_STOP, __LINE__, "restart" + at);
      }
      checks.expect(dump() == drive + "|" + word + "\n|\n", __LINE__, "table after" + at);
      // Detaching works even if a file on the drive is still open, and frees the folder for the
      // mount of the next case.
      umount2(drive.c_str(), MNT_DETACH);
    }
    return checks.result();
  };
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 120, true);
  // A skip inside the child only comes back as a message and has to be repeated here for gtest to
  // count it.
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// One long run in which each step builds on the one before: the database goes to drive a, then to
// b when a is removed, and home when no drive is left. After a step that asks for a restart the
// module is restarted, which clears the request, so the next step is judged on its own.
TEST(RemovableMedia, TheDatabaseFollowsItsDriveAwayToAnotherHarddriveOrHome) {
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  auto body = [&]() -> std::string {
    zm_test::Checks checks;
    const std::string data = dir.file("data"), a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    start_settings(data);
    mkdir(c.c_str(), 0755);
    // Both harddrives get a file system of their own and so their own free space; c is a plain
    // folder and serves as the flash drive.
    if (!mount_tmpfs(a, "size=4m") || !mount_tmpfs(b, "size=4m")) {
      checks.skip("tmpfs cannot be mounted here");
      return checks.result();
    }
    restart_module();
    checks.expect(upnp_rm_drive_add(c.c_str(), "flash") == 0, __LINE__, "c");
    // A harddrive beside a flash drive takes the database and restarts.
    checks.expect(upnp_rm_drive_add(a.c_str(), "harddrive") == 0, __LINE__, "a");
    // Drives are listed in the order they were added, so c has index 0 and a has index 1.
    checks.expect(dump() == c + "|flash\n" + a + "|harddrive\n|\n", __LINE__, "dump " + dump());
    checks.expect(setting(UPNP_INI_DBDIR) == a + "/.zavrel/", __LINE__, "dbdir on a");
    checks.expect(g_pending_exit_status.load() == SERVER_EXIT_RESTART, __LINE__, "restart for a");
    restart_module();
    // With the database on a, another harddrive is only shared.
    checks.expect(upnp_rm_drive_add(b.c_str(), "harddrive") == 0, __LINE__, "b");
    checks.expect(dump() == c + "|flash\n" + a + "|harddrive\n" + b + "|harddrive\n|\n", __LINE__, "three");
    checks.expect(setting(UPNP_INI_RMDRIVES) == c + "|flash," + a + "|harddrive," + b + "|harddrive", __LINE__,
                  "rmdrives " + setting(UPNP_INI_RMDRIVES));
    checks.expect(setting(UPNP_INI_CONTENTDIR) == "+A|" + c + ",+A|" + a + ",+A|" + b, __LINE__,
                  "shared " + setting(UPNP_INI_CONTENTDIR));
    // The request made for a was cleared by the restart, so this value belongs to b alone.
    checks.expect(g_pending_exit_status.load() == SERVER_EXIT_STOP, __LINE__, "no restart for b");
    // All three come back after a restart.
    restart_module();
    checks.expect(dump() == c + "|flash\n" + a + "|harddrive\n" + b + "|harddrive\n|\n", __LINE__, "restarted");
    // Removing c moves a down to index 0; it still counts as the database drive.
    checks.expect(upnp_rm_drive_remove(c.c_str()) == 0, __LINE__, "remove c");
    checks.expect(dump() == a + "|harddrive\n" + b + "|harddrive\n|\n", __LINE__, "c gone");
    // A removed drive keeps its place in the shared list and only turns from "+A" to "-A", whereas
    // it disappears from the drive table.
    checks.expect(setting(UPNP_INI_CONTENTDIR) == "-A|" + c + ",+A|" + a + ",+A|" + b, __LINE__,
                  "c off " + setting(UPNP_INI_CONTENTDIR));
    checks.expect(g_pending_exit_status.load() == SERVER_EXIT_STOP, __LINE__, "no restart for c");
    checks.expect(upnp_rm_drive_remove(a.c_str()) == 0, __LINE__, "remove a");
    checks.expect(dump() == b + "|harddrive\n|\n", __LINE__, "a gone");
    // b was known all along and is a harddrive with room, so it is preferred to the home folder.
    checks.expect(setting(UPNP_INI_DBDIR) == b + "/.zavrel/", __LINE__, "dbdir on b " + setting(UPNP_INI_DBDIR));
    checks.expect(setting(UPNP_INI_UPLOADENABLED) == "1", __LINE__, "upload on b");
    checks.expect(g_pending_exit_status.load() == SERVER_EXIT_RESTART, __LINE__, "restart for a");
    restart_module();
    checks.expect(upnp_rm_drive_remove(b.c_str()) == 0, __LINE__, "remove b");
    checks.expect(dump() == "|\n", __LINE__, "empty");
    // At home the database lies in the data folder itself, without the hidden folder used on
    // drives, and uploads are switched off again.
    checks.expect(setting(UPNP_INI_DBDIR) == data, __LINE__, "dbdir home " + setting(UPNP_INI_DBDIR));
    checks.expect(setting(UPNP_INI_UPLOADENABLED) == "0", __LINE__, "upload off");
    // With the last drive gone the key is removed rather than left with an empty text.
    checks.expect(setting(UPNP_INI_RMDRIVES) == "(unset)", __LINE__, "rmdrives unset");
    checks.expect(g_pending_exit_status.load() == SERVER_EXIT_RESTART, __LINE__, "restart for b");
    // A root that is not in the table and a missing root are told apart by their codes, 14 and 2.
    checks.expect(upnp_rm_drive_remove(b.c_str()) == 14, __LINE__, "unknown");
    checks.expect(upnp_rm_drive_remove(nullptr) == 2, __LINE__, "no root");
    return checks.result();
  };
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 120, true);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// Start-up has to cope with a list that no longer fits the machine, and with a database folder
// that is neither at home nor on a listed drive.
TEST(RemovableMedia, StartUpReadsTheListAndCorrectsDbdir) {
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  auto body = [&]() -> std::string {
    zm_test::Checks checks;
    const std::string data = dir.file("data"), a = dir.file("a"), gone = dir.file("gone");
    start_settings(data);
    mkdir(a.c_str(), 0755);
    // Left unset so that init has to find the home drive itself; below it is expected to be the
    // data folder.
    upnp_ini_file_setPropertyByKey(UPNP_INI_RMHOMEDRIVE, nullptr);
    upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, ("+A|" + gone).c_str());
    // Only the first entry can stay: the second names a folder that does not exist, the third
    // repeats a root already in the table, and the last has no bar. The repeat does not turn a
    // into a harddrive either.
    upnp_ini_file_setPropertyByKey(UPNP_INI_RMDRIVES,
                                   (a + "|flash," + gone + "|harddrive," + a + "|harddrive,junk").c_str());
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, dir.file("elsewhere/db").c_str());
    restart_module();
    checks.expect(dump() == a + "|flash\n|\n", __LINE__, "table " + dump());
    checks.expect(setting(UPNP_INI_RMHOMEDRIVE) == data, __LINE__, "home " + setting(UPNP_INI_RMHOMEDRIVE));
    checks.expect(setting(UPNP_INI_DBDIR) == data, __LINE__, "dbdir " + setting(UPNP_INI_DBDIR));
    // The missing drive is switched off, and a is not added: reading the list at start-up does not
    // share a drive anew.
    checks.expect(setting(UPNP_INI_CONTENTDIR) == "-A|" + gone, __LINE__, "gone off");
    // A database on a known drive stays there.
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, (a + "/.zavrel/").c_str());
    restart_module();
    // a is a flash drive, which would not be chosen for a new database, yet one that already lies
    // there is left alone.
    checks.expect(setting(UPNP_INI_DBDIR) == a + "/.zavrel/", __LINE__, "dbdir on a");
    return checks.result();
  };
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 60, true);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// A path that cannot be reached makes the module look at the drive below it, and a drive whose
// root has vanished is removed as if it had been unplugged.
TEST(RemovableMedia, ThePathCheckRemovesADriveWhoseRootIsGone) {
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  auto body = [&]() -> std::string {
    zm_test::Checks checks;
    const std::string data = dir.file("data"), d = dir.file("usb");
    start_settings(data);
    mkdir(d.c_str(), 0755);
    restart_module();
    // The result 1 means that the drive of the path is gone. Without a drive in the table there is
    // none to lose, so this gives 0 although the file does not exist.
    checks.expect(upnp_rm_check_path((d + "/a.mp3").c_str()) == 0, __LINE__, "no drive yet");
    checks.expect(upnp_rm_drive_add(d.c_str(), "flash") == 0, __LINE__, "added");
    // The file is still missing; what counts is that the root of its drive exists.
    checks.expect(upnp_rm_check_path((d + "/a.mp3").c_str()) == 0, __LINE__, "reachable");
    // The path begins with the text of the root but lies in another folder, so the drive is not
    // involved.
    checks.expect(upnp_rm_check_path((d + "2/a.mp3").c_str()) == 0, __LINE__, "a neighbour");
    checks.expect(upnp_rm_check_path("") == 0 && upnp_rm_check_path(nullptr) == 0, __LINE__, "no path");
    // Renaming the folder makes the root disappear while the module still has it in its table.
    rename(d.c_str(), (d + ".away").c_str());
    checks.expect(upnp_rm_check_path((d + "/a.mp3").c_str()) == 1, __LINE__, "gone");
    // The second check waits for the plan, then finds no drive.
    checks.expect(upnp_rm_check_path((d + "/b.mp3").c_str()) == 0, __LINE__, "second check");
    checks.expect(dump() == "|\n", __LINE__, "removed");
    // The same end state as after an explicit removal: shared entry off, and below, the drive list
    // unset.
    checks.expect(setting(UPNP_INI_CONTENTDIR) == "-A|" + d, __LINE__, "switched off");
    checks.expect(setting(UPNP_INI_RMDRIVES) == "(unset)", __LINE__, "rmdrives");
    return checks.result();
  };
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 60, true);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

// The database adapter's registration, as the server installs it: an I/O
// error with the database on a drive whose root is gone moves the database
// home. The error is a write to a catalogue that SQLite had to open
// read-only (its file system is mounted read-only).
TEST(RemovableMedia, AnIoErrorOnAVanishedDriveMovesTheDatabaseHome) {
  zm_test::ScratchDir dir(ZM_BINARY_DIR);
  auto body = [&]() -> std::string {
    zm_test::Checks checks;
    const std::string data = dir.file("data"), a = dir.file("a");
    start_settings(data);
    if (!mount_tmpfs(a, "size=8m")) {
      checks.skip("tmpfs cannot be mounted here");
      return checks.result();
    }
    const std::string dbdir = a + "/.zavrel/";
    // The folder has to exist before the catalogue can be made in it.
    upnp_file_create_path(dbdir.c_str());
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, dbdir.c_str());
    checks.expect(dbx_init() == 0, __LINE__, "catalogue made");
    // Closed before the remount, because Linux refuses to make a file system read-only while a
    // file on it is open for writing.
    dbx_close();
    // Back to a rollback journal, which a read-only file system can serve.
    sqlite3 *db = nullptr;
    sqlite3_open((dbdir + DBX_FILE_NAME).c_str(), &db);
    // The journal mode set here is kept in the database file, so it still holds when the adapter
    // opens the catalogue again.
    sqlite3_exec(db, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    checks.expect(mount(nullptr, a.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0, __LINE__, "read-only");

    // The drive is entered through the setting and read at the restart, not added as new; an add
    // would start a plan of its own.
    upnp_ini_file_setPropertyByKey(UPNP_INI_RMDRIVES, (a + "|harddrive").c_str());
    restart_module();
    // From here on an I/O error in the adapter reaches the drive module.
    upnp_mediaserver_install_hooks();
    checks.expect(dbx_init() == 0, __LINE__, "catalogue opened read-only");
    checks.expect(setting(UPNP_INI_DBDIR) == dbdir, __LINE__, "dbdir on the drive");
    // An error while the drive is there changes nothing.
    checks.expect(dbx_query("DELETE FROM Item;", nullptr) != 0, __LINE__, "write refused");
    // The failed write led to a look at the drive, but its root is still there, so the drive stays
    // in the table.
    checks.expect(dump() == a + "|harddrive\n|\n", __LINE__, "drive kept");
    // The adapter still has the catalogue open, so an ordinary unmount would be refused. Detaching
    // takes the file system out of the tree but keeps it alive for the open file, and the next
    // write fails in the same way as the first.
    umount2(a.c_str(), MNT_DETACH);
    // Without the mount an empty folder would remain, and the root would still count as present.
    rmdir(a.c_str());
    checks.expect(dbx_query("DELETE FROM Item;", nullptr) != 0, __LINE__, "write refused again");
    checks.expect(dump() == "|\n", __LINE__, "drive removed " + dump());
    checks.expect(setting(UPNP_INI_DBDIR) == data, __LINE__, "dbdir home " + setting(UPNP_INI_DBDIR));
    checks.expect(g_pending_exit_status.load() == SERVER_EXIT_RESTART, __LINE__, "restart");
    // The stop arrives some time after the failed query, so it is polled for: up to 400 waits of
    // 25 ms, which is 10 seconds, stretched by the slack factor for loaded machines.
    for (int i = 0; i < 400 * zm_test::k_load_slack && g_stop_code.load() == 0; ++i) usleep(25000);
    checks.expect(g_stop_code.load() == SERVER_EXIT_RESTART, __LINE__, "stop path with 42");
    dbx_close();
    return checks.result();
  };
  zm_test::NetnsOutcome outcome = zm_test::run_in_netns(body, 60, true);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
