/*
 * Runs the file layer against real files in a scratch folder: opening, reading, seeking, paths,
 * disk space, folder iteration, tree removal, change monitoring, replacing and copying. FileTest
 * gives a test its own folder and, on request, a log file inside it, so that error messages can be
 * checked by reading that file back. Results are mostly verified through the zm_test helpers or
 * plain system calls instead of the functions under test. Texts that the path functions allocate
 * go into owned_text, which frees them when it leaves scope. Tests that change files on purpose
 * check what must survive as well as what must go.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

// Owns a text of the accounting allocator.
struct owned_text {
  // This pointer has one owner: a copy of the struct would hold the same address, and both
  // destructors would free it.
  char *text = nullptr;
  ~owned_text() {
    if (text) upnp_free_impl(text);
  }
  std::string str() const { return text ? text : "<null>"; }
};

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
  // Runs before dir_ is destroyed, so the log is closed while its folder still exists. Resetting
  // the mode keeps later tests from inheriting it.
  void TearDown() override {
    upnp_log_exit();
    upnp_log_set_mode(0);
  }
  void start_log() {
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // without a log. The same holds for mkdir_p.
    ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
    upnp_log_set_mode(LOG_SYSTEM);
  }
  std::string log() const { return zm_test::read_file(dir_.file("log.txt")); }
  void mkdir_p(const std::string &name) { ASSERT_EQ(upnp_file_create_path(dir_.file(name).c_str()), 0); }

  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  zm_test::ScratchDir dir_;
};

TEST_F(FileTest, CreatePathMakesParentsAndFailsUnderAFile) {
  start_log();
  EXPECT_EQ(upnp_file_create_path(dir_.file("x/y/z").c_str()), 0);
  EXPECT_TRUE(zm_test::exists(dir_.file("x/y/z")));
  // The path exists by now and ends in '/': neither may count as an error, and the log check below
  // confirms that nothing was reported.
  EXPECT_EQ(upnp_file_create_path(dir_.file("x/y/z/").c_str()), 0);
  EXPECT_EQ(upnp_file_ensure_path_exists(dir_.file("x/y").c_str()), 0);
  EXPECT_EQ(log().find("error creating directory"), std::string::npos);

  zm_test::write_file(dir_.file("f"), "data");
  // "f" is a regular file, so no folder can be made beneath it. The log must name the path in
  // full.
  EXPECT_EQ(upnp_file_create_path(dir_.file("f/sub").c_str()), -1);
  EXPECT_NE(log().find("LOG_SYSTEM:upnp_file_create_path: error creating directory: " + dir_.file("f/sub")),
            std::string::npos)
      << log();
  EXPECT_EQ(upnp_file_create_path(nullptr), -1);
}

TEST_F(FileTest, AppendKeepsContentsAndWriteDoesNotTruncate) {
  std::string path = dir_.file("a.txt");
  zm_test::write_file(path, "abc");
  upnp_file *file = upnp_file_open_append(path.c_str());
  ASSERT_NE(file, nullptr);
  // A handle opened for appending knows the size of the existing contents, while the one opened
  // for writing below reports 0 although the file holds five bytes.
  EXPECT_EQ(file->size, 3);
  EXPECT_EQ(upnp_file_write(file, "de", 2), 2);
  upnp_file_close(file);
  EXPECT_EQ(zm_test::read_file(path), "abcde");

  file = upnp_file_open_write(path.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size, 0);
  EXPECT_EQ(upnp_file_write(file, "X", 1), 1);
  EXPECT_EQ(file->position, 0) << "a write leaves the kept position alone";
  upnp_file_close(file);
  // Writing starts at the front without truncating, so "X" replaces only the "a" of "abcde". A
  // caller that writes a shorter text keeps the old tail.
  EXPECT_EQ(zm_test::read_file(path), "Xbcde");

  file = upnp_file_open_read(path.c_str());
  ASSERT_NE(file, nullptr);
  char buffer[8] = {};
  EXPECT_EQ(upnp_file_eof(file), 0);
  // Asking for eight bytes of a five-byte file gives 5 and moves the position to the end; the next
  // read returns 0, not an error.
  EXPECT_EQ(upnp_file_read(file, buffer, 8), 5);
  EXPECT_EQ(file->position, 5);
  EXPECT_EQ(upnp_file_eof(file), 1);
  EXPECT_EQ(upnp_file_read(file, buffer, 8), 0);
  // Seeking returns the new position: two before the end of five bytes is 3, and one back from
  // there is 2.
  EXPECT_EQ(upnp_file_seek(file, -2, UPNP_SEEK_END), 3);
  EXPECT_EQ(file->position, 3);
  EXPECT_EQ(upnp_file_seek(file, -1, UPNP_SEEK_CUR), 2);
  EXPECT_EQ(upnp_file_seek(file, -10, UPNP_SEEK_SET), -1);
  EXPECT_EQ(file->position, 2) << "a failed seek keeps the position";
  // 7 is none of the three UPNP_SEEK values used above, and an unknown origin is refused.
  EXPECT_EQ(upnp_file_seek(file, 0, 7), -1);
  upnp_file_close(file);

  EXPECT_EQ(upnp_file_open_read(dir_.file("missing").c_str()), nullptr);
  EXPECT_EQ(upnp_file_read(nullptr, buffer, 1), -1);
  EXPECT_EQ(upnp_file_eof(nullptr), 1);
  upnp_file_close(nullptr);
}

TEST(FileOpen, FilesPastFourGiBKeepTheirSize) {
  // Recordings pass 4 GiB. On the 32-bit box a size kept in a long or a
  // size_t wraps, and without the large-file interface open fails outright.
  upnp_mem_init();
  zm_test::ScratchDir dir;
  std::string path = dir.file("big.ts");
  // The 5 is made 64 bits wide before the shift, since 5 << 30 overflows an int. The size is
  // 5368709123; cut to 32 bits it would read 1073741827, which the checks below would catch.
  const int64_t size = (int64_t{5} << 30) + 3;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Only the last bytes are written: the file is sparse and costs no space.
  bool written = pwrite(fd, "end", 3, size - 3) == 3;
  // The descriptor is closed before the outcome is looked at, so skipping the test does not leak
  // it.
  close(fd);
  if (!written) GTEST_SKIP() << "the scratch file system holds no sparse 5 GiB file";

  upnp_file *file = upnp_file_open_read(path.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size, size);
  upnp_file_close(file);

  file = upnp_file_open_append(path.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size, size);
  EXPECT_EQ(upnp_file_write(file, "!", 1), 1);
  upnp_file_close(file);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // One byte more proves that the write landed at the true end: at a wrapped offset it would fall
  // inside the file and leave the size unchanged.
  EXPECT_EQ(static_cast<int64_t>(info.st_size), size + 1);
}

TEST_F(FileTest, OpenWriteFailureIsLogged) {
  start_log();
  EXPECT_EQ(upnp_file_open_write(dir_.file("no/such/dir").c_str()), nullptr);
  EXPECT_EQ(upnp_file_open_write(nullptr), nullptr);
  std::string text = log();
  EXPECT_NE(text.find("LOG_SYSTEM:upnp_file_open_write file open write error \"" + dir_.file("no/such/dir") +
                      "\""),
            std::string::npos)
      << text;
  // A null path is logged as "(NULL)", so the message can be written without reading through the
  // pointer.
  EXPECT_NE(text.find("file open write error \"(NULL)\""), std::string::npos) << text;
}

TEST_F(FileTest, QuietOpenForWritingLogsNothing) {
  start_log();
  EXPECT_EQ(upnp_file_open_write_quiet(dir_.file("no/such/dir").c_str()), nullptr);
  EXPECT_EQ(upnp_file_open_write_quiet(nullptr), nullptr);
  // An empty log is asserted as a whole, so this also relies on upnp_log_init writing no opening
  // line of its own.
  EXPECT_EQ(log(), "");
  // Opened without truncating, like upnp_file_open_write.
  zm_test::write_file(dir_.file("kept"), "0123456789");
  upnp_file *file = upnp_file_open_write_quiet(dir_.file("kept").c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(upnp_file_write(file, "ab", 2), 2);
  upnp_file_close(file);
  EXPECT_EQ(zm_test::read_file(dir_.file("kept")), "ab23456789");
}

// The expected lists end with "", because at the end of the file the call returns the buffer with
// an empty text, where fgets would return null. A loop must therefore stop on the empty text: a
// blank line in the file still arrives as "\n".
TEST_F(FileTest, GetsReturnsOneLineAtATime) {
  struct gets_case {
    int line;
    const char *contents;
    int32_t size;
    std::vector<std::string> lines;  // what successive calls return
  };
  const gets_case cases[] = {
      {__LINE__, "ab\ncd", 64, {"ab\n", "cd", ""}},
      {__LINE__, "ab\ncd\n", 64, {"ab\n", "cd\n", ""}},
      {__LINE__, "\n\nx", 64, {"\n", "\n", "x", ""}},
      // A line longer than the buffer comes in pieces of size - 1 bytes.
      {__LINE__, "abcdef\ng", 4, {"abc", "def", "\n", "g", ""}},
      {__LINE__, "", 8, {""}},
  };
  for (const gets_case &c : cases) {
    std::string path = dir_.file("lines.txt");
    zm_test::write_file(path, c.contents);
    upnp_file *file = upnp_file_open_read(path.c_str());
    ASSERT_NE(file, nullptr);
    for (const std::string &expected : c.lines) {
      char buffer[64];
      // The size passed is that of the case and not of the array, so a new case must stay within
      // 64. With size 4, "abcdef\ng" arrives as "abc", "def", "\n" and "g".
      ASSERT_EQ(upnp_file_gets(buffer, c.size, file), buffer) << "line " << c.line;
      EXPECT_EQ(std::string(buffer), expected) << "line " << c.line;
    }
    upnp_file_close(file);
  }
  char buffer[4];
  EXPECT_EQ(upnp_file_gets(buffer, 4, nullptr), nullptr);
}

TEST_F(FileTest, StatReportsSizeModeAndTimes) {
  std::string path = dir_.file("s.bin");
  zm_test::write_file(path, std::string(1234, 'x'));
  upnp_file_info info;
  ASSERT_EQ(upnp_file_stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.size, 1234);
  EXPECT_TRUE(S_ISREG(info.mode));
  // Both fields are expected to carry the same time, so creation_time is no independent record of
  // when the file was made.
  EXPECT_EQ(info.creation_time, info.modification_time);
  EXPECT_GT(info.modification_time, 0);
  EXPECT_EQ(upnp_file_stat(dir_.file("none").c_str(), &info), -1);
  EXPECT_EQ(upnp_file_stat(nullptr, &info), -1);
  EXPECT_EQ(upnp_file_stat(path.c_str(), nullptr), -1);

  EXPECT_EQ(upnp_file_exists(path.c_str()), 1);
  EXPECT_EQ(upnp_is_file(path.c_str()), 1);
  EXPECT_EQ(upnp_is_file(dir_.path().c_str()), 0);
  EXPECT_EQ(upnp_file_exists(dir_.file("none").c_str()), 0);

  upnp_file_rename(path.c_str(), dir_.file("t.bin").c_str());
  EXPECT_EQ(upnp_file_exists(path.c_str()), 0);
  EXPECT_EQ(upnp_file_unlink(dir_.file("t.bin").c_str()), 0);
  // Removing the same name twice shows that the first call really deleted the file.
  EXPECT_EQ(upnp_file_unlink(dir_.file("t.bin").c_str()), -1);

  EXPECT_EQ(upnp_file_mkdir(dir_.file("d").c_str()), 0);
  upnp_dir_unlink(dir_.file("d").c_str());
  EXPECT_EQ(upnp_file_exists(dir_.file("d").c_str()), 0);
}

// Separators on either side of the joint, '/' or '\\', merge into a single '/': "a/" and "/b" give
// "a/b". A missing or empty part gives no result at all, so callers have to check for null.
TEST(FilePath, BuildJoinsWithExactlyOneSeparator) {
  upnp_mem_init();
  struct build_case {
    int line;
    const char *dir;
    const char *name;
    const char *expected;  // null: no result
  };
  const build_case cases[] = {
      {__LINE__, "a", "b", "a/b"},      {__LINE__, "a/", "/b", "a/b"},
      {__LINE__, "a\\", "b", "a/b"},    {__LINE__, "a", "\\b", "a/b"},
      {__LINE__, "/", "b", "/b"},       {__LINE__, "", "b", nullptr},
      {__LINE__, "a", "", nullptr},     {__LINE__, nullptr, "b", nullptr},
      {__LINE__, "a", nullptr, nullptr},
  };
  for (const build_case &c : cases) {
    owned_text result{upnp_file_build_path(c.dir, c.name)};
    EXPECT_EQ(result.str(), c.expected ? c.expected : "<null>") << "line " << c.line;
  }
  owned_text full{upnp_file_fullpath("C:\\media\\a.mp3")};
  EXPECT_EQ(full.str(), "C:/media/a.mp3");
  EXPECT_EQ(upnp_file_fullpath(nullptr), nullptr);
}

// The root cases are the unusual ones. "X:/y" keeps the separator in its folder, "X:/", since "X:"
// alone is not the root. A name directly below '/' is not split: "/x" comes back whole as the
// folder, with no name. A trailing separator also means no name, as in "/x/".
TEST(FilePath, SplitSeparatesFolderAndName) {
  upnp_mem_init();
  struct split_case {
    int line;
    const char *path;
    const char *dir;   // null: none
    const char *name;  // null: none
  };
  const split_case cases[] = {
      {__LINE__, "/x/y.txt", "/x", "y.txt"},
      {__LINE__, "X:/y", "X:/", "y"},
      {__LINE__, "X:/", "X:/", nullptr},
      {__LINE__, "X:\\a\\b", "X:\\a", "b"},
      {__LINE__, "/x/", "/x", nullptr},
      {__LINE__, "/x", "/x", nullptr},
      {__LINE__, "\\x", "\\x", nullptr},
      {__LINE__, "y.txt", nullptr, "y.txt"},
      {__LINE__, "a/b/c", "a/b", "c"},
      {__LINE__, "", nullptr, nullptr},
      {__LINE__, nullptr, nullptr, nullptr},
  };
  for (const split_case &c : cases) {
    // Both out pointers start out as garbage; the split must set them.
    char sentinel = 0;
    char *dir_out = &sentinel;
    char *name_out = &sentinel;
    upnp_file_split_path(c.path, &dir_out, &name_out);
    // These checks must come before owned_text takes the pointers: an output left unset would
    // still hold the address of a local variable, which must not be freed.
    ASSERT_NE(dir_out, &sentinel) << "line " << c.line;
    ASSERT_NE(name_out, &sentinel) << "line " << c.line;
    owned_text dir{dir_out}, name{name_out};
    EXPECT_EQ(dir.str(), c.dir ? c.dir : "<null>") << "line " << c.line;
    EXPECT_EQ(name.str(), c.name ? c.name : "<null>") << "line " << c.line;
  }
  owned_text only_name;
  // A caller that wants only one half may pass null for the other.
  upnp_file_split_path("/x/y", nullptr, &only_name.text);
  EXPECT_EQ(only_name.str(), "y");
}

TEST_F(FileTest, DiskInfoGivesKibibytesAndChecksArguments) {
  uint64_t total = 0, available = 0;
  ASSERT_EQ(upnp_get_disk_info(dir_.path().c_str(), &total, &available), 0);
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);
  // The results separate the causes: 14 for a path that does not exist, 2 for a null argument.
  EXPECT_EQ(upnp_get_disk_info(dir_.file("none").c_str(), &total, &available), 14);

  start_log();
  EXPECT_EQ(upnp_get_disk_info(nullptr, &total, &available), 2);
  EXPECT_EQ(upnp_get_disk_info(dir_.path().c_str(), nullptr, &available), 2);
  EXPECT_EQ(upnp_get_disk_info(dir_.path().c_str(), &total, nullptr), 2);
  std::string text = log();
  // The text ends at "Line: " because the number after it changes whenever the source file is
  // edited.
  EXPECT_NE(text.find("Invalid argument strPathName\nFile: common/upnp_fileio\nFunction: upnp_get_disk_info\nLine: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Invalid argument pnTotal\n"), std::string::npos);
  EXPECT_NE(text.find("Invalid argument pnAvailable\n"), std::string::npos);
}

TEST_F(FileTest, DiskSpaceTakesEitherOutputAndClearsThem) {
  uint64_t total = 0, available = 0;
  ASSERT_EQ(upnp_get_disk_info(dir_.path().c_str(), &total, &available), 0);
  uint64_t only_total = 1;
  // Only the total is compared between two calls; the available space may change meanwhile through
  // other programs.
  EXPECT_EQ(upnp_get_disk_space(dir_.path().c_str(), &only_total, nullptr), 0);
  EXPECT_EQ(only_total, total);
  EXPECT_EQ(upnp_get_disk_space(dir_.path().c_str(), nullptr, nullptr), 0);
  struct Case {
    int line;
    const char *path;
  } failing[] = {{__LINE__, nullptr}, {__LINE__, ""}, {__LINE__, "/no/such/folder/at/all"}};
  for (const Case &c : failing) {
    // Starting from 7 shows that a failure sets both outputs to 0 and does not leave them as they
    // were.
    uint64_t t = 7, a = 7;
    EXPECT_EQ(upnp_get_disk_space(c.path, &t, &a), -1) << "line " << c.line;
    EXPECT_EQ(t, 0u) << "line " << c.line;
    EXPECT_EQ(a, 0u) << "line " << c.line;
  }
}

// name -> (is_dir, is_link) of every entry the iteration shows.
std::map<std::string, std::pair<int, int>> list_dir(const std::string &dir) {
  std::map<std::string, std::pair<int, int>> entries;
  // The loop runs until the iterator returns null and then closes nothing. Code that stops earlier
  // must call upnp_file_find_close, as the iteration test does with its unfinished handle.
  for (upnp_find_handle *h = upnp_file_find_first_file(dir.c_str()); h; h = upnp_file_find_next_file(h)) {
    // Trailing slashes are cut from the folder first, so "d" and "d/" both expect "d/a" and not
    // "d//a".
    EXPECT_EQ(std::string(h->full_path), dir.substr(0, dir.find_last_not_of('/') + 1) + "/" + h->name);
    entries[h->name] = {h->is_dir, h->is_link};
  }
  return entries;
}

TEST_F(FileTest, IterationHidesDotFilesAndLostFound) {
  mkdir_p("d/lost+found");
  mkdir_p("target");
  zm_test::write_file(dir_.file("d/.hidden"), "h");
  zm_test::write_file(dir_.file("d/a"), "a");
  ASSERT_EQ(symlink(dir_.file("target").c_str(), dir_.file("d/l").c_str()), 0);

  using entry = std::pair<int, int>;
  // The link "l" points to a folder and shows both flags, so code that descends wherever is_dir is
  // set must test is_link as well. The map sorts by name, which makes the comparison independent
  // of the order on disk.
  std::map<std::string, entry> expected = {{"a", {0, 0}}, {"l", {1, 1}}};
  EXPECT_EQ(list_dir(dir_.file("d")), expected);
  EXPECT_EQ(list_dir(dir_.file("d/")), expected) << "one trailing '/' is dropped";

  mkdir_p("empty");
  zm_test::write_file(dir_.file("empty/.only_hidden"), "h");
  // A folder with nothing to show gives null, exactly like one that does not exist; null alone
  // does not mean an error.
  EXPECT_EQ(upnp_file_find_first_file(dir_.file("empty").c_str()), nullptr);
  EXPECT_EQ(upnp_file_find_first_file(dir_.file("none").c_str()), nullptr);
  EXPECT_EQ(upnp_file_find_first_file(nullptr), nullptr);
  EXPECT_EQ(upnp_file_find_first_file("/proc"), nullptr);
  EXPECT_EQ(upnp_file_find_first_file("/proc/self"), nullptr);

  upnp_find_handle *early = upnp_file_find_first_file(dir_.file("d").c_str());
  ASSERT_NE(early, nullptr);
  upnp_file_find_close(early);
  upnp_file_find_close(nullptr);
}

TEST_F(FileTest, EmptyDirDeletesFilesAndKeepsFolders) {
  mkdir_p("d/sub");
  zm_test::write_file(dir_.file("d/a"), "a");
  zm_test::write_file(dir_.file("d/sub/b"), "b");
  zm_test::write_file(dir_.file("d/.keep"), "k");
  // Only plain files directly inside the folder go. Subfolders keep their contents, and names
  // beginning with a dot stay too.
  upnp_file_empty_dir(dir_.file("d").c_str());
  EXPECT_FALSE(zm_test::exists(dir_.file("d/a")));
  EXPECT_TRUE(zm_test::exists(dir_.file("d/sub/b")));
  EXPECT_TRUE(zm_test::exists(dir_.file("d/.keep")));
}

// Files ending in the suffix survive, and so does every folder above them, because a folder goes
// only once it is empty. In the first case "sub/y.txt" and then "sub" disappear, while
// "x.import.items" keeps "d". A null suffix protects nothing, and the sub-tree variant empties "d"
// but leaves the folder itself.
TEST_F(FileTest, TreeRemovalKeepsProtectedFilesAndTheirFolders) {
  struct removal_case {
    int line;
    std::vector<std::string> files;  // under d; folders are made as needed
    const char *suffix;
    bool sub_tree;                   // upnp_file_remove_dir_sub_tree
    std::vector<std::string> kept;   // what exists afterwards, d included
    std::vector<std::string> gone;
  };
  const removal_case cases[] = {
      {__LINE__, {"x.import.items", "sub/y.txt"}, ".import.items", false, {"d", "d/x.import.items"},
       {"d/sub"}},
      {__LINE__, {"a.txt", "sub/b.txt"}, ".import.items", false, {}, {"d"}},
      {__LINE__, {"a.txt", "sub/c/b.txt"}, nullptr, false, {}, {"d"}},
      {__LINE__, {"sub/keep.import.items", "sub/z"}, ".import.items", false,
       {"d/sub/keep.import.items"}, {"d/sub/z"}},
      // The suffix must stand at the very end of the path.
      {__LINE__, {"x.import.items.bak"}, ".import.items", false, {}, {"d"}},
      {__LINE__, {"a.txt", "sub/b.txt"}, nullptr, true, {"d"}, {"d/a.txt", "d/sub"}},
      // Hidden entries are never deleted, so their folder stays.
      {__LINE__, {".hidden", "a.txt"}, nullptr, false, {"d/.hidden"}, {"d/a.txt"}},
  };
  for (const removal_case &c : cases) {
    std::string top = dir_.file("d");
    for (const std::string &f : c.files) {
      std::string path = top + "/" + f;
      // Cutting the path at its last '/' gives the parent folder, which must exist before the file
      // can be written.
      ASSERT_EQ(upnp_file_create_path(path.substr(0, path.rfind('/')).c_str()), 0);
      zm_test::write_file(path, "x");
    }
    if (c.sub_tree) {
      upnp_file_remove_dir_sub_tree(top.c_str(), c.suffix);
    } else {
      upnp_file_remove_dir_tree(top.c_str(), c.suffix);
    }
    for (const std::string &k : c.kept) EXPECT_TRUE(zm_test::exists(dir_.file(k))) << "line " << c.line << " " << k;
    for (const std::string &g : c.gone) EXPECT_FALSE(zm_test::exists(dir_.file(g))) << "line " << c.line << " " << g;
    // Some cases leave files behind on purpose, so the folder is cleared by other means before the
    // next case builds its own. The single quotes only work for a path that contains none.
    std::string clean = "rm -rf '" + top + "'";
    ASSERT_EQ(system(clean.c_str()), 0);
  }
}

// The links stand at the top level and one folder down, so both the first step and the recursion
// are covered. The links themselves must go, or "cache" could not be removed, while the file
// behind them stays.
TEST_F(FileTest, TreeRemovalNeverFollowsSymbolicLinks) {
  mkdir_p("shared");
  zm_test::write_file(dir_.file("shared/movie.mkv"), "precious");
  mkdir_p("cache/sub");
  ASSERT_EQ(symlink(dir_.file("shared").c_str(), dir_.file("cache/link").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("shared").c_str(), dir_.file("cache/sub/link2").c_str()), 0);
  upnp_file_remove_dir_tree(dir_.file("cache").c_str(), nullptr);
  EXPECT_FALSE(zm_test::exists(dir_.file("cache")));
  EXPECT_EQ(zm_test::read_file(dir_.file("shared/movie.mkv")), "precious");
}

TEST_F(FileTest, MonitorReportsACreatedFile) {
  int monitor = fsmon_init();
  ASSERT_GE(monitor, 0);
  // The watch must exist before the file is written, since inotify reports only what happens
  // afterwards.
  ASSERT_GE(fsmon_add_watch(monitor, dir_.path().c_str()), 0);
  EXPECT_LT(fsmon_add_watch(monitor, dir_.file("none").c_str()), 0);
  zm_test::write_file(dir_.file("new.mp3"), "id3");

  bool created = false, closed_after_write = false;
  // Creation and closing may arrive in separate reads, so the loop collects until it has seen
  // both. Twenty rounds of at most 250 ms limit the wait to about five seconds.
  for (int round = 0; round < 20 && !(created && closed_after_write); ++round) {
    struct pollfd entry = {monitor, POLLIN, 0};
    if (poll(&entry, 1, 250) <= 0) continue;
    // The bytes are read as inotify_event structures below, so the buffer needs their alignment
    // and not that of char.
    alignas(struct inotify_event) char buffer[4096];
    ssize_t n = read(monitor, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    for (ssize_t at = 0; at < n;) {
      const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
      // Events about the watched folder itself carry no name and have len 0, so the name may only
      // be read after this check.
      if (event->len > 0 && std::string(event->name) == "new.mp3") {
        if (event->mask & IN_CREATE) created = true;
        if (event->mask & IN_CLOSE_WRITE) closed_after_write = true;
      }
      // Records vary in length: len counts the name with its padding, and the next record starts
      // right behind it.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(closed_after_write);
  fsmon_release(monitor);
}

}  // namespace

namespace {

// A file is replaced whole or not at all, and no temporary is left behind.
TEST(FileReplace, WholeOrNotAtAll) {
  upnp_mem_init();
  zm_test::ScratchDir dir;
  std::string path = dir.file("settings.ini");
  zm_test::write_file(path, "old");
  EXPECT_EQ(upnp_file_replace(path.c_str(), "new text", 8), 0);
  EXPECT_EQ(zm_test::read_file(path), "new text");
  EXPECT_EQ(upnp_file_replace(path.c_str(), "", 0), 0);
  EXPECT_EQ(zm_test::read_file(path), "");
  // The same bytes again leave the file itself in place; other bytes of
  // the same length replace it.
  EXPECT_EQ(upnp_file_replace(path.c_str(), "same", 4), 0);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_EQ(upnp_file_replace(path.c_str(), "same", 4), 0);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // A file renamed into place would have a different inode number, so an equal one shows that
  // unchanged contents cause no replacement.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(upnp_file_replace(path.c_str(), "diff", 4), 0);
  EXPECT_EQ(zm_test::read_file(path), "diff");

  // The new file cannot be made: its folder is missing.
  std::string missing = dir.file("no/such/file");
  EXPECT_EQ(upnp_file_replace(missing.c_str(), "x", 1), -1);
  EXPECT_FALSE(zm_test::exists(missing + ".new"));

  // Written, but the rename fails: a non-empty folder stands at the path.
  std::string folder = dir.file("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  zm_test::write_file(folder + "/inside", "kept");
  // -2 means that the new contents were written but could not be moved into place, -1 above that
  // they could not be written at all. In both cases no ".new" file may remain.
  EXPECT_EQ(upnp_file_replace(folder.c_str(), "x", 1), -2);
  EXPECT_EQ(zm_test::read_file(folder + "/inside"), "kept");
  EXPECT_FALSE(zm_test::exists(folder + ".new"));
  EXPECT_EQ(upnp_file_replace(nullptr, "x", 1), -1);
}

// A copy leaves the destination holding exactly the source, whatever it
// held before; a failed copy leaves it as it was.
TEST_F(FileTest, CopyGivesExactlyTheSource) {
  start_log();
  // The lengths sit around the copy's piece size: exactly one piece, and one piece plus five
  // bytes. The latter goes over an old destination of three pieces, whose tail would show if the
  // copy overwrote it without shortening it.
  const std::string piece_and_more(UPNP_FILE_COPY_PIECE + 5, 'p');
  const std::string three_pieces(3 * UPNP_FILE_COPY_PIECE, 'o');
  struct Case {
    int line;
    std::string source;  // contents
    const char *before;  // destination contents, or null for none
  } cases[] = {
      {__LINE__, "short", "a much longer old destination"},
      {__LINE__, "", "old"},
      {__LINE__, "new", nullptr},
      {__LINE__, std::string(UPNP_FILE_COPY_PIECE, 'q'), "old"},
      {__LINE__, piece_and_more, three_pieces.c_str()},
  };
  std::string source = dir_.file("source");
  std::string destination = dir_.file("destination");
  for (const Case &c : cases) {
    zm_test::write_file(source, c.source);
    // Clears the result of the previous case, so that a case with a null "before" really starts
    // without a destination.
    upnp_file_unlink(destination.c_str());
    if (c.before) zm_test::write_file(destination, c.before);
    EXPECT_EQ(upnp_file_copy(source.c_str(), destination.c_str()), 0) << "line " << c.line;
    EXPECT_EQ(zm_test::read_file(destination), c.source) << "line " << c.line;
    EXPECT_FALSE(zm_test::exists(destination + ".new")) << "line " << c.line;
  }

  zm_test::write_file(destination, "kept");
  // The sign of the failing side is in the result: -1 when the source cannot be opened, -2 when
  // the destination cannot be.
  EXPECT_EQ(upnp_file_copy(dir_.file("missing").c_str(), destination.c_str()), -1);
  EXPECT_EQ(upnp_file_copy(source.c_str(), dir_.file("no/folder/file").c_str()), -2);
  EXPECT_EQ(upnp_file_copy(source.c_str(), nullptr), -2);
  // None of the failed calls, not even the one that named this file as its destination, may have
  // changed its contents.
  EXPECT_EQ(zm_test::read_file(destination), "kept");
  EXPECT_NE(log().find("upnp_file_open_write file open write error \"(NULL)\""), std::string::npos) << log();
}

}  // namespace
