#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

TEST(FileCreatePath, CreatesParentsAndFailsUnderAFile) {
  upnp_mem_init();
  zm_test::ScratchDir dir;
  EXPECT_EQ(upnp_file_create_path(dir.file("x/y/z").c_str()), 0);
  EXPECT_TRUE(zm_test::exists(dir.file("x/y/z")));
  EXPECT_EQ(upnp_file_create_path(dir.file("x/y/z").c_str()), 0);
  zm_test::write_file(dir.file("f"), "data");
  EXPECT_EQ(upnp_file_create_path(dir.file("f/sub").c_str()), -1);
}

TEST(FileOpen, AppendKeepsContentsAndWriteDoesNotTruncate) {
  upnp_mem_init();
  zm_test::ScratchDir dir;
  std::string path = dir.file("a.txt");
  zm_test::write_file(path, "abc");
  upnp_file *file = upnp_file_open_append(path.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size, 3);
  EXPECT_EQ(upnp_file_write(file, "de", 2), 2);
  upnp_file_close(file);
  EXPECT_EQ(zm_test::read_file(path), "abcde");

  file = upnp_file_open_read(path.c_str());
  ASSERT_NE(file, nullptr);
  char buffer[8] = {};
  EXPECT_EQ(upnp_file_read(file, buffer, 8), 5);
  EXPECT_EQ(file->position, 5);
  EXPECT_EQ(upnp_file_read(file, buffer, 8), 0);
  upnp_file_close(file);
  EXPECT_EQ(upnp_file_open_read(dir.file("missing").c_str()), nullptr);
  upnp_file_close(nullptr);
}

TEST(FileOpen, FilesPastFourGiBKeepTheirSize) {
  // Recordings pass 4 GiB. On the 32-bit box a size kept in a long or a
  // size_t wraps, and without the large-file interface open fails outright.
  upnp_mem_init();
  zm_test::ScratchDir dir;
  std::string path = dir.file("big.ts");
  const int64_t size = (int64_t{5} << 30) + 3;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Only the last bytes are written: the file is sparse and costs no space.
  bool written = pwrite(fd, "end", 3, size - 3) == 3;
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
  EXPECT_EQ(static_cast<int64_t>(info.st_size), size + 1);
}

}  // namespace
