// The MPEG fragment scanner against DVD streams made by ffmpeg and joined
// with clock and time-code jumps, and against hand-made packs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpeg_frag_scan.h"
#include "mpeg_test_support.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

using zm_mpeg_test::MediaDir;
using zm_test::k_ffmpeg;

// Matched byte for byte against the trace, so the space before the newline counts too.
const char kDiscontinuity[] = "The mpeg has discontinuities. Should generate an IFO file here. \n";

int64_t scr_at(const std::string &d, size_t at) {
  // The five bytes after the start code hold the 33-bit clock base of an MPEG-2 pack in pieces of
  // 3, 15 and 15 bits with marker bits between them. The result counts 90 kHz ticks; the finer 27
  // MHz extension is left out. The caller must make sure that nine bytes exist from at onwards.
  const uint8_t *b = reinterpret_cast<const uint8_t *>(d.data()) + at + 4;
  return static_cast<int64_t>((b[0] >> 3) & 7) << 30 | static_cast<int64_t>(b[0] & 3) << 28 |
         static_cast<int64_t>(b[1]) << 20 | static_cast<int64_t>(b[2] >> 3) << 15 |
         static_cast<int64_t>(b[2] & 3) << 13 | static_cast<int64_t>(b[3]) << 5 | (b[4] >> 3);
}

// Inverse of scr_at. The constants 0x44 and 4 put back the marker bits, and b[4] & 3 keeps the top
// two bits of the clock extension, which share that byte. Bits above the 33rd are masked off, so a
// sum past the range wraps round.
void set_scr(std::string &d, size_t at, int64_t scr) {
  char *b = &d[at + 4];
  b[0] = static_cast<char>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 3));
  b[1] = static_cast<char>(scr >> 20);
  b[2] = static_cast<char>(((scr >> 12) & 0xF8) | 4 | ((scr >> 13) & 3));
  b[3] = static_cast<char>(scr >> 5);
  b[4] = static_cast<char>(((scr << 3) & 0xF8) | 4 | (b[4] & 3));
}

// The explicit length is needed because the pattern begins with zero bytes, which would otherwise
// end the string at once. A tail shorter than four bytes compares unequal.
bool is_pack(const std::string &d, size_t at) { return d.compare(at, 4, std::string("\0\0\1\xBA", 4)) == 0; }

// Moves the clock references of every pack of the stream by ticks.
void shift_clock(std::string &d, int64_t ticks) {
  // Steps in DVD sectors of 2048 bytes, so packs at other offsets keep their clock. An MPEG-2 pack
  // header takes 14 bytes; a shorter tail is left alone.
  for (size_t at = 0; at + 14 <= d.size(); at += 2048)
    if (is_pack(d, at)) set_scr(d, at, scr_at(d, at) + ticks);
}

// The pointers still belong to the list and dangle once MpegFreeFrags has run.
std::vector<const MpegFrag *> nodes(const MpegFrag *list) {
  std::vector<const MpegFrag *> out;
  for (; list; list = list->next) out.push_back(list);
  return out;
}

// The trace goes beside the log file: the log is pointed into the media
// folder for the test and back to standard output afterwards.
class FragScan : public testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    ASSERT_EQ(upnp_log_init(dir_.file("server-log.txt").c_str()), 1);
  }
  void TearDown() override { upnp_log_init(nullptr); }
  std::string trace() { return zm_test::read_file(dir_.file("scan.log")); }

  // A 4 s DVD stream whose time codes start at timecode; with the end code
  // cut off, so that streams can be joined.
  std::string dvd(const std::string &name, const std::string &timecode) {
    const std::string path = dir_.file(name);
    // Groups of 12 pictures at 25 frames/s put a fresh time code into the stream about every 0.48
    // s.
    std::vector<std::string> argv = {k_ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25",
                                     "-t", "4", "-target", "pal-dvd", "-an", "-g", "12", "-timecode", timecode, path};
    // An empty string stands for a failed run; the callers assert on it before they index into the
    // bytes.
    if (!zm_test::run_command(argv)) return "";
    std::string bytes = zm_test::read_file(path);
    return bytes.substr(0, bytes.size() - bytes.size() % 2048);
  }
  std::string write(const std::string &name, const std::string &bytes) {
    zm_test::write_file(dir_.file(name), bytes);
    return dir_.file(name);
  }
  MediaDir dir_{"frag-scan"};
};

TEST_F(FragScan, JoinedDvdStreams) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
  const std::string first = dvd("a.vob", "00:00:00:00");
  ASSERT_FALSE(first.empty());
  // The clock of a joined stream goes on one pack interval after the last
  // pack of the first, plus the gap.
  const size_t last = first.size() - 2048;
  ASSERT_TRUE(is_pack(first, last));
  // Last clock plus the last interval: packs at 1000 and 4600 give 2 * 4600 - 1000 = 8200. The
  // first stream must therefore hold at least two packs.
  const int64_t next_scr = 2 * scr_at(first, last) - scr_at(first, last - 2048);
  const struct {
    int line;
    const char *what;
    int64_t gap;  // 90 kHz ticks; -1: no second stream
    const char *timecode;
    size_t fragments;
  } cases[] = {
      {__LINE__, "one stream", -1, "", 1},
      {__LINE__, "continued clock and time codes", 0, "00:00:04:00", 1},
      {__LINE__, "the clock jumps by 2 s", 180000, "00:00:04:00", 2},
      {__LINE__, "the time codes jump by 3 s", 0, "00:00:07:00", 2},
      {__LINE__, "the time codes jump by 1.5 s", 0, "00:00:05:12", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    std::string joined = first;
    if (c.gap >= 0) {
      std::string second = dvd("b.vob", c.timecode);
      ASSERT_FALSE(second.empty());
      // Moves the second stream so that its first pack lands exactly on next_scr + gap, whatever
      // clock ffmpeg started it with.
      shift_clock(second, next_scr + c.gap - scr_at(second, 0));
      joined += second;
    }
    const std::string path = write("joined.vob", joined);
    // Removes the trace of the previous case, so that the text found below can only come from this
    // case's calls.
    unlink(dir_.file("scan.log").c_str());
    MpegFrag *list = nullptr;
    ASSERT_EQ(MpegScanFrags(path.c_str(), &list), 1);
    std::vector<const MpegFrag *> frags = nodes(list);
    // Fatal, because front() and back() below need a list that is not empty.
    ASSERT_EQ(frags.size(), c.fragments);
    EXPECT_EQ(frags.front()->start, 0);
    EXPECT_EQ(frags.back()->end, static_cast<int64_t>(joined.size()));
    if (frags.size() == 2) {
      // The cut lies at the start of a pack before the joint.
      EXPECT_EQ(frags[0]->end, frags[1]->start);
      EXPECT_EQ(frags[1]->start % 2048, 0);
      EXPECT_LE(frags[1]->start, static_cast<int64_t>(first.size()));
      // The cut may lie up to three packs ahead of the joint, or right on it.
      EXPECT_GT(frags[1]->start, static_cast<int64_t>(first.size()) - 4 * 2048);
      // Exactly one of the two causes may be recorded: the case that moves the clock keeps its
      // time codes running on, and the other way round.
      EXPECT_NE(frags[0]->clock_jump != 0, frags[0]->time_code_jump != 0);
    }
    MpegPrintFrags(list);
    MpegFreeFrags(list);
    // Both calls take the path and not the list, so they work after the list is freed.
    EXPECT_EQ(MpegCheckDiscontinuities(path.c_str()), c.fragments > 1 ? 1 : 0);
    EXPECT_EQ(MpegHasFragments(path.c_str()), c.fragments > 1 ? 1 : 0);
    const std::string log = trace();
    EXPECT_NE(log.find("scaning file - " + path + "\n"), std::string::npos);
    EXPECT_NE(log.find("Total duration "), std::string::npos);
    EXPECT_EQ(log.find(kDiscontinuity) != std::string::npos, c.fragments > 1) << log;
  }
}

TEST_F(FragScan, MpegOneAndOtherPackSizes) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
  const std::string path = dir_.file("vcd.mpg");
  ASSERT_TRUE(zm_test::run_command({k_ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=352x288:rate=25",
                                    "-t", "4", "-target", "pal-vcd", "-an", path}));
  // MPEG-1 packs are ignored; its time codes alone show no cut.
  MpegFrag *list = nullptr;
  // The pal-vcd target writes an MPEG-1 program stream, whose pack header has a layout of its own.
  ASSERT_EQ(MpegScanFrags(path.c_str(), &list), 1);
  EXPECT_EQ(nodes(list).size(), 1u);
  MpegFreeFrags(list);
}

// Hand-made MPEG-2 packs of any size with chosen clock references.
std::string sized_pack(int64_t scr, size_t size) {
  std::string p = {0, 0, 1, '\xBA'};
  p += static_cast<char>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 3));
  p += static_cast<char>(scr >> 20);
  p += static_cast<char>(((scr >> 12) & 0xF8) | 4 | ((scr >> 13) & 3));
  p += static_cast<char>(scr >> 5);
  p += static_cast<char>(((scr << 3) & 0xF8) | 4);
  p += std::string("\x01\x89\xC3\xF8", 4);
  // A padding packet fills the pack up to exactly size bytes; six of them are its start code and
  // 16-bit length. A size too small for both headers would make this unsigned difference wrap.
  size_t rest = size - p.size() - 6;
  p += std::string{0, 0, 1, '\xBE', static_cast<char>(rest >> 8), static_cast<char>(rest)};
  p += std::string(rest, '\xFF');
  return p;
}

// A pack holding one video packet whose data ends in the first three bytes
// of a picture start code; the next pack's header cuts it.
std::string cut_video_pack(int64_t scr) {
  std::string p = sized_pack(scr, 2048).substr(0, 14);
  size_t payload = 2048 - p.size() - 6;
  p += std::string{0, 0, 1, '\xE0', static_cast<char>(payload >> 8), static_cast<char>(payload)};
  // With 2048 bytes in the pack, 14 kept from sized_pack and 6 of packet header, the payload is
  // 2028 bytes: 2025 of filler, which holds no start code, and the cut one.
  p += std::string(payload - 3, '\x55') + std::string("\0\0\1", 3);
  return p;
}

TEST_F(FragScan, TraceLiesBesideTheLog) {
  char *path = MpegTracePath();
  EXPECT_EQ(std::string(path), dir_.file("scan.log"));
  // The returned path belongs to the caller, who frees it with the upnp allocator.
  upnp_free_impl(path);
  // With the log back on standard output there is no log folder to sit beside, and the path falls
  // back to /tmp.
  upnp_log_init(nullptr);
  path = MpegTracePath();
  EXPECT_EQ(std::string(path), "/tmp/scan.log");
  upnp_free_impl(path);
}

TEST_F(FragScan, HandMadePacks) {
  std::string even, odd, jump, cut;
  for (int i = 0; i < 40; ++i) {
    // Packs are 3600 ticks apart, which is 40 ms or one picture at 25 frames/s.
    even += sized_pack(i * 3600, 2048);
    // The 10 s jump at pack 10 is there to be missed: the expected single fragment shows that
    // these later packs are not looked at.
    odd += sized_pack(i * 3600 + (i >= 10 ? 900000 : 0), 2324);
    jump += sized_pack(i * 3600 + (i >= 20 ? 180000 : 0), 2048);
    cut += cut_video_pack(i * 3600 + (i >= 20 ? 180000 : 0));
  }
  const struct {
    const char *what;
    std::string bytes;
    size_t fragments;
    int64_t split;
  } cases[] = {
      {"steady clock", even, 1, 0},
      {"2324-byte packs: only the first two are taken", odd, 1, 0},
      {"a 2 s jump at pack 20", jump, 2, 19 * 2048},
      {"picture start codes cut by every pack header", cut, 2, 19 * 2048},
      {"a stream ending inside a start code", even + std::string("\0\0\1", 3), 1, 0},
      {"no start code at all", std::string(300000, '\x55'), 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write("hand.vob", c.bytes);
    MpegFrag *list = nullptr;
    ASSERT_EQ(MpegScanFrags(path.c_str(), &list), 1);
    std::vector<const MpegFrag *> frags = nodes(list);
    ASSERT_EQ(frags.size(), c.fragments);
    EXPECT_EQ(frags.back()->end, static_cast<int64_t>(c.bytes.size()));
    if (c.fragments == 2) {
      // Pack 20 is the first with the moved clock, yet the cut falls at the start of pack 19, the
      // last one before the jump.
      EXPECT_EQ(frags[1]->start, c.split);
      // Pack 19 has clock 68400 and pack 20 has 72000 + 180000 = 252000. The recorded jump is the
      // whole difference of 183600, the normal interval included.
      EXPECT_EQ(frags[0]->clock_jump, 180000 + 3600);
    }
    MpegFreeFrags(list);
  }
  // Starts as a pointer that is not null, to show that a failed scan clears it.
  MpegFrag *list = reinterpret_cast<MpegFrag *>(1);
  EXPECT_EQ(MpegScanFrags(dir_.file("missing.vob").c_str(), &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(MpegScanFrags(write("empty.vob", "").c_str(), &list), 0);
  EXPECT_EQ(MpegHasFragments(dir_.file("missing.vob").c_str()), 0);
}

}  // namespace
