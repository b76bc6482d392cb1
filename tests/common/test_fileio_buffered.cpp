/*
 * Tests the buffered reader, which keeps a window of file bytes in memory, and the plain media
 * file functions beneath it. The fixture writes a small file in which each byte equals its own
 * offset, so the bytes a read returns also show where it took place. The tests compare the
 * reader's logical position with `file->position`, which runs ahead by the bytes buffered but not
 * yet handed out. A separate test uses a sparse file to check offsets that do not fit in 32 bits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "upnp_fileio.h"
#include "upnp_fileio_buffered.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

// 40 bytes whose values are their own offsets.
std::string forty_bytes() {
  std::string data;
  // The first byte is a NUL, so results are compared as std::string with a length, not as C
  // strings.
  for (int i = 0; i < 40; ++i) data.push_back(static_cast<char>(i));
  return data;
}

class BufferedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    path_ = dir_.file("forty.bin");
    zm_test::write_file(path_, forty_bytes());
  }
  void TearDown() override {
    upnp_log_exit();
    upnp_log_set_mode(0);
  }
  // Returns only the bytes delivered: a result of 0 or -1 in got gives an empty string, and a
  // short read leaves no padding behind.
  std::string read_b(upnp_buffered_file *reader, int32_t n, int32_t *got) {
    std::string out(static_cast<size_t>(n), '\0');
    *got = upnp_file_read_b(reader, &out[0], n);
    out.resize(*got > 0 ? static_cast<size_t>(*got) : 0);
    return out;
  }

  zm_test::ScratchDir dir_;
  std::string path_;
};

TEST_F(BufferedTest, SequentialReadsAcrossRefills) {
  upnp_buffered_file *reader = upnp_file_open_read_b(path_.c_str(), 16);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->file->position, 16) << "the buffer is filled at open";
  std::string all;
  // The second read takes bytes 10 to 19 and so crosses the end of the first 16-byte window; the
  // caller must still see one full read.
  for (int i = 0; i < 4; ++i) {
    int32_t got;
    all += read_b(reader, 10, &got);
    EXPECT_EQ(got, 10) << "read " << i;
  }
  EXPECT_EQ(all, forty_bytes());
  int32_t got;
  read_b(reader, 10, &got);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(upnp_file_eof_b(reader), 1);
  upnp_file_close_b(reader);

  reader = upnp_file_open_read_b(path_.c_str(), 16);
  ASSERT_NE(reader, nullptr);
  // Asking for more than the file holds is no error: the count is simply the 40 bytes available.
  EXPECT_EQ(read_b(reader, 100, &got), forty_bytes());
  EXPECT_EQ(got, 40);
  EXPECT_EQ(upnp_file_tell_b(reader), 40);
  upnp_file_close_b(reader);
}

TEST_F(BufferedTest, SeeksInsideTheWindowMoveOnlyTheBuffer) {
  upnp_buffered_file *reader = upnp_file_open_read_b(path_.c_str(), 16);
  ASSERT_NE(reader, nullptr);
  int32_t got;
  std::string first = read_b(reader, 10, &got);
  EXPECT_EQ(upnp_file_seek_b(reader, -10, UPNP_SEEK_CUR), 0);
  EXPECT_EQ(reader->file->position, 16) << "no file seek inside the window";
  EXPECT_EQ(upnp_file_tell_b(reader), 0);
  EXPECT_EQ(read_b(reader, 10, &got), first);

  EXPECT_EQ(upnp_file_seek_b(reader, 15, UPNP_SEEK_SET), 15);
  EXPECT_EQ(reader->file->position, 16);
  // Byte 15 is the last of the first window and byte 16 lies beyond it, so this short read needs a
  // refill midway.
  EXPECT_EQ(read_b(reader, 2, &got), std::string("\x0f\x10", 2));

  // The file position itself lies just outside the window.
  upnp_file_close_b(reader);
  reader = upnp_file_open_read_b(path_.c_str(), 16);
  ASSERT_NE(reader, nullptr);
  read_b(reader, 10, &got);
  EXPECT_EQ(upnp_file_seek_b(reader, 16, UPNP_SEEK_SET), 16);
  // Offset 16 equals the file position, so the seek amounts to dropping the buffered bytes: 16
  // minus 0 left gives a tell of 16.
  EXPECT_EQ(reader->bytes_left, 0u);
  EXPECT_EQ(upnp_file_tell_b(reader), 16);
  EXPECT_EQ(read_b(reader, 1, &got), std::string("\x10", 1));

  EXPECT_EQ(upnp_file_seek_b(reader, -5, UPNP_SEEK_END), 35);
  EXPECT_EQ(read_b(reader, 10, &got), forty_bytes().substr(35));
  EXPECT_EQ(upnp_file_seek_b(reader, 3, UPNP_SEEK_SET), 3);
  EXPECT_EQ(read_b(reader, 2, &got), std::string("\x03\x04", 2));

  // A target the file cannot reach moves nothing.
  int64_t before = upnp_file_tell_b(reader);
  // The reader stands at 5 after the two bytes read from offset 3, so the next byte must be 5 if
  // the failed seek kept both position and buffer.
  EXPECT_EQ(upnp_file_seek_b(reader, -100, UPNP_SEEK_SET), -1);
  EXPECT_EQ(upnp_file_tell_b(reader), before);
  EXPECT_EQ(read_b(reader, 1, &got), std::string("\x05", 1));
  upnp_file_close_b(reader);
}

TEST_F(BufferedTest, CallerErrorsAreReported) {
  ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
  upnp_log_set_mode(LOG_SYSTEM);
  upnp_buffered_file *reader = upnp_file_open_read_b(path_.c_str(), 16);
  ASSERT_NE(reader, nullptr);
  // 9 is no known seek mode. The result is 0, not the -1 of an unreachable target, so the log line
  // is what tells the error.
  EXPECT_EQ(upnp_file_seek_b(reader, 1, 9), 0);
  upnp_file_close_b(reader);
  upnp_file_close_b(nullptr);
  std::string log = zm_test::read_file(dir_.file("log.txt"));
  EXPECT_NE(log.find("!\"upnp_file_seek_b - unknown seek mode\" File: common/upnp_fileio_buffered"),
            std::string::npos)
      << log;
  // The expected text stops before the line number, so edits to the source that shift lines do not
  // break the test.
  EXPECT_NE(log.find("Invalid argument pBufFile != NULL\nFile: common/upnp_fileio_buffered\nFunction: "
                     "upnp_file_close_b\nLine: "),
            std::string::npos)
      << log;
  EXPECT_EQ(upnp_file_read_b(nullptr, nullptr, 0), -1);
  EXPECT_EQ(upnp_file_eof_b(nullptr), 1);
}

TEST_F(BufferedTest, FailedOpenLeavesNothingAllocated) {
  int32_t used = upnp_mem_used();
  EXPECT_EQ(upnp_file_open_read_b(dir_.file("none").c_str(), 16), nullptr);
  // Each round lets a different number of allocations through, so the open fails at a different
  // stage and has different pieces to give back.
  for (int32_t allowed = 0; allowed < 3; ++allowed) {
    upnp_mem_fail_after(allowed);
    EXPECT_EQ(upnp_file_open_read_b(path_.c_str(), 16), nullptr) << allowed;
    upnp_mem_fail_after(-1);
  }
  EXPECT_EQ(upnp_mem_used(), used);
}

TEST(LargeFile, ReadsPastFourGibibytes) {
  upnp_mem_init();
  zm_test::ScratchDir dir;
  std::string path = dir.file("sparse.ts");
  const int64_t four_gib = int64_t{1} << 32;
  // An offset cut to 32 bits would land on 1000, inside the hole, and read zeros instead of the
  // mark.
  const int64_t mark_at = four_gib + 1000;
  const int64_t size = four_gib + (int64_t{1} << 20);
  {
    int fd = open64(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    bool made = ftruncate64(fd, size) == 0 && pwrite64(fd, "MARK-4G", 7, mark_at) == 7 &&
                pwrite64(fd, "END", 3, size - 3) == 3;
    // Closed before the skip, which leaves the test at once.
    close(fd);
    if (!made) GTEST_SKIP() << "the scratch file system cannot hold a sparse file of 4 GiB";
  }
  upnp_file_info info;
  ASSERT_EQ(upnp_mediafile_stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.size, size);

  upnp_file *file = upnp_mediafile_open_read(path.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->media, 1);
  EXPECT_EQ(file->size, size);
  EXPECT_EQ(upnp_mediafile_seek(file, mark_at, UPNP_SEEK_SET), mark_at);
  // One byte more than is read, so the zero fill ends the string.
  char buffer[8] = {};
  EXPECT_EQ(upnp_mediafile_read(file, buffer, 7), 7);
  EXPECT_STREQ(buffer, "MARK-4G");
  EXPECT_EQ(file->position, mark_at + 7);
  EXPECT_EQ(upnp_mediafile_seek(file, -3, UPNP_SEEK_END), size - 3);
  EXPECT_EQ(upnp_file_eof(file), 0);
  EXPECT_EQ(upnp_mediafile_read(file, buffer, 8), 3);
  EXPECT_EQ(upnp_file_eof(file), 1);
  upnp_file_close(file);

  upnp_buffered_file *reader = upnp_file_open_read_b(path.c_str(), 4096);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(upnp_file_seek_b(reader, mark_at, UPNP_SEEK_SET), mark_at);
  char mark[8] = {};
  EXPECT_EQ(upnp_file_read_b(reader, mark, 7), 7);
  EXPECT_STREQ(mark, "MARK-4G");
  EXPECT_EQ(upnp_file_tell_b(reader), mark_at + 7);
  EXPECT_EQ(upnp_file_seek_b(reader, -7, UPNP_SEEK_CUR), mark_at);
  // The seek to the mark refilled 4096 bytes from there; stepping back 7 must reuse them.
  EXPECT_EQ(reader->file->position, mark_at + 4096) << "a step back inside the window";
  EXPECT_EQ(upnp_file_read_b(reader, mark, 7), 7);
  EXPECT_STREQ(mark, "MARK-4G");
  EXPECT_EQ(upnp_file_seek_b(reader, -3, UPNP_SEEK_END), size - 3);
  EXPECT_EQ(upnp_file_eof_b(reader), 0);
  char end[4] = {};
  EXPECT_EQ(upnp_file_read_b(reader, end, 3), 3);
  EXPECT_STREQ(end, "END");
  EXPECT_EQ(upnp_file_eof_b(reader), 1);
  upnp_file_close_b(reader);
}

}  // namespace
