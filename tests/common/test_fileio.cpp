#include <gtest/gtest.h>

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

}  // namespace
