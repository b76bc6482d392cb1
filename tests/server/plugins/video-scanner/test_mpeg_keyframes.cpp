// The key-frame index against DVD and transport streams made by ffmpeg:
// the entries' offsets point at what they name, one entry per second, and
// the index is written big-endian.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpeg_keyframes.h"
#include "mpeg_test_support.h"
#include "scan_mpeg.h"
#include "scan_video.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

using zm_mpeg_test::MediaDir;
using zm_test::k_ffmpeg;

// Appended to the whole media path, so dvd.vob gets dvd.vob.kfi beside it.
const char kSuffix[] = ".kfi";

// One 40-byte record of five file offsets. In a program stream they name, in order, the pack
// header, the video packet, the sequence header, the group header and the picture start code. In a
// transport stream they name the packets that hold these things.
struct Entry {
  uint64_t v[5];
};

// A tail shorter than 40 bytes is dropped silently, so a test that cares about the exact length
// must check the file size itself.
std::vector<Entry> read_index(const std::string &path) {
  std::string bytes = zm_test::read_file(path);
  std::vector<Entry> entries;
  for (size_t at = 0; at + 40 <= bytes.size(); at += 40) {
    Entry e;
    for (int i = 0; i < 5; ++i) {
      e.v[i] = 0;
      // Without the cast a byte from 0x80 up would be sign-extended and overwrite the higher bytes
      // already gathered.
      for (int b = 0; b < 8; ++b) e.v[i] = e.v[i] << 8 | static_cast<uint8_t>(bytes[at + 8 * i + b]);
    }
    entries.push_back(e);
  }
  return entries;
}

// The bound is tested first, since compare throws when its position lies past the end of the
// string.
bool code_at(const std::string &file, uint64_t at, uint8_t code) {
  return at + 4 <= file.size() && file.compare(at, 3, std::string("\0\0\1", 3)) == 0 &&
         static_cast<uint8_t>(file[at + 3]) == code;
}

class KeyFrames : public testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
  std::string make(const std::string &name, const std::vector<std::string> &format) {
    const std::string path = dir_.file(name);
    std::vector<std::string> argv = {k_ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25",
                                     "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "10", "-target", "pal-dvd",
                                     "-g", "12"};
    // The caller's options come after the common ones, so that "-f mpegts" replaces the container
    // chosen by the dvd target.
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(path);
    return zm_test::run_command(argv) ? path : "";
  }
  MediaDir dir_{"keyframes"};
};

TEST_F(KeyFrames, ProgramStream) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
  const std::string path = make("dvd.vob", {});
  ASSERT_FALSE(path.empty());
  // An older, longer index of the same name must not trail the new one.
  zm_test::write_file(path + kSuffix, std::string(100 * 40, '\x7F'));
  int64_t duration = 0;
  int32_t count = -1;
  findKeyFrames(path.c_str(), MPEG_KIND_PS2, MPEG_VIDEO_MPEG2, 0, &duration, kSuffix, &count);
  // The stream lasts 10 s and has a key picture at least every 12 frames, or 0.48 s, so each
  // second offers one; 11 leaves room for one more at the end.
  EXPECT_GE(count, 10);
  EXPECT_LE(count, 11);
  EXPECT_NEAR(static_cast<double>(duration), 10000.0, 600.0);
  const std::string index = zm_test::read_file(path + kSuffix);
  // The old index had 4000 bytes; the exact size shows that nothing of it is left.
  ASSERT_EQ(index.size(), static_cast<size_t>(count) * 40);
  // The first video lies in the second pack: 2048, most significant first.
  EXPECT_EQ(index.substr(0, 8), std::string("\0\0\0\0\0\0\x08\0", 8));
  const std::string file = zm_test::read_file(path);
  uint64_t previous = 0;
  for (const Entry &e : read_index(path + kSuffix)) {
    SCOPED_TRACE(testing::Message() << "picture at " << e.v[4]);
    EXPECT_TRUE(code_at(file, e.v[0], 0xBA));
    EXPECT_TRUE(code_at(file, e.v[1], 0xE0));
    EXPECT_TRUE(code_at(file, e.v[2], 0xB3));
    EXPECT_TRUE(code_at(file, e.v[3], 0xB8));
    ASSERT_TRUE(code_at(file, e.v[4], 0x00));
    EXPECT_EQ((static_cast<uint8_t>(file[e.v[4] + 5]) >> 3) & 7, 1) << "an intra-coded picture";
    EXPECT_GT(e.v[4], previous);
    EXPECT_LT(e.v[0], e.v[4]);
    previous = e.v[4];
  }
}

TEST_F(KeyFrames, TransportStream) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
  const std::string path = make("dvd.ts", {"-f", "mpegts"});
  ASSERT_FALSE(path.empty());
  mpeg_stream_info info{};
  int64_t duration = 0;
  mpeg_get_metadata(path.c_str(), &duration, &info);
  ASSERT_EQ(info.kind, MPEG_KIND_TS);
  // Must hold before the index is asked for: with a PID of 0 no index is made, as
  // NoIndexForOtherStreams shows.
  ASSERT_NE(info.video_pid, 0);
  int32_t count = -1;
  findKeyFrames(path.c_str(), info.kind, info.video_codec, info.video_pid, &duration, kSuffix, &count);
  EXPECT_GE(count, 10);
  EXPECT_LE(count, 11);
  const std::string file = zm_test::read_file(path);
  for (const Entry &e : read_index(path + kSuffix)) {
    SCOPED_TRACE(testing::Message() << "picture packet at " << e.v[4]);
    // Offset 1 is left out because it is compared with offset 0 below. Here the offsets are those
    // of whole 188-byte packets, not of start codes inside them.
    for (int i : {0, 2, 3, 4}) {
      ASSERT_EQ(e.v[i] % 188, 0u);
      ASSERT_LT(e.v[i], file.size());
      EXPECT_EQ(file[e.v[i]], '\x47');
      // The 13-bit PID is made of the low five bits of the second byte and the whole third byte.
      EXPECT_EQ(((static_cast<uint8_t>(file[e.v[i] + 1]) & 0x1F) << 8) | static_cast<uint8_t>(file[e.v[i] + 2]),
                info.video_pid);
    }
    EXPECT_EQ(e.v[0], e.v[1]);
    // The headers come before the picture or share its packet, hence not strictly less.
    EXPECT_LE(e.v[2], e.v[4]);
    EXPECT_LE(e.v[3], e.v[4]);
    EXPECT_TRUE(e.v[0] == e.v[4] || e.v[0] == e.v[2]);
  }
}

TEST_F(KeyFrames, ClockCutRestartsTheSpacing) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
  const std::string one = make("one.vob", {});
  ASSERT_FALSE(one.empty());
  // The second copy's clock starts again at 0: without the restart no
  // entry would be due before its tenth second.
  const std::string path = dir_.file("twice.vob");
  zm_test::write_file(path, zm_test::read_file(one) + zm_test::read_file(one));
  int64_t duration = 0;
  int32_t count = 0;
  findKeyFrames(path.c_str(), MPEG_KIND_PS2, MPEG_VIDEO_MPEG2, 0, &duration, kSuffix, &count);
  // Each copy gives 10 or 11 entries by itself; the lower bound allows for one lost at the joint.
  EXPECT_GE(count, 19);
  EXPECT_LE(count, 22);
  // The play times of both copies add up although the clock starts over; the tolerance is twice
  // that of a single copy.
  EXPECT_NEAR(static_cast<double>(duration), 20000.0, 1200.0);
}

TEST_F(KeyFrames, NoIndexForOtherStreams) {
  const std::string path = dir_.file("any.mpg");
  zm_test::write_file(path, std::string(4096, '\0'));
  const struct {
    int32_t kind, codec, pid;
  } rows[] = {
      {MPEG_KIND_ES, MPEG_VIDEO_MPEG2, 0},  {MPEG_KIND_NONE, MPEG_VIDEO_MPEG2, 0},
      {MPEG_KIND_TS, MPEG_VIDEO_H264, 256}, {MPEG_KIND_PS2, MPEG_VIDEO_H264, 0},
      {MPEG_KIND_TS, MPEG_VIDEO_MPEG2, 0},  {MPEG_KIND_TS_PROGRAMS, MPEG_VIDEO_MPEG2, 256},
  };
  for (const auto &r : rows) {
    int32_t count = -1;
    // The duration pointer may be null. These rows are refused outright: the count is set to 0 and
    // no index file appears, unlike the program stream kind below, which runs over the same zero
    // bytes and finds nothing.
    findKeyFrames(path.c_str(), r.kind, r.codec, r.pid, nullptr, kSuffix, &count);
    EXPECT_EQ(count, 0) << r.kind << " " << r.codec;
    EXPECT_FALSE(zm_test::exists(path + kSuffix)) << r.kind << " " << r.codec;
  }
  // A stream that is no program stream: an empty index.
  int32_t count = -1;
  findKeyFrames(path.c_str(), MPEG_KIND_PS2, MPEG_VIDEO_MPEG2, 0, nullptr, kSuffix, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(zm_test::read_file(path + kSuffix), "");
  // Nothing is checked after these two calls; they just have to return with a null path and with
  // no index in hand.
  findKeyFrames(nullptr, MPEG_KIND_PS2, MPEG_VIDEO_MPEG2, 0, nullptr, kSuffix, &count);
  findKeyFrames_cleanup();
}

TEST_F(KeyFrames, GuardedRun) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
  const std::string path = make("guarded.vob", {});
  ASSERT_FALSE(path.empty());
  int64_t duration = 0;
  int32_t count = 0;
  // The struct carries bare pointers to the locals, through which the results come back, so they
  // have to outlive the call.
  mpeg_keyframe_args arguments = {path.c_str(), MPEG_KIND_PS2, MPEG_VIDEO_MPEG2, 0, &duration, kSuffix, &count};
  EXPECT_EQ(video_find_keyframes_guarded(&arguments), 1);
  EXPECT_GE(count, 10);
}

}  // namespace
