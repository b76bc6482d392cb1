// The MP4 reader on hand-made movies: which tables each track takes,
// payloads and AU headers, send times and timestamps, rewinds, the media
// description, and the damaged files it refuses.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mp4_movie_builder.h"
#include "upnp_mem.h"
#include "upnp_rtp_mp4.h"
#include "zm_test_util.h"

namespace {

using mp4_movie::audio_entry;
using mp4_movie::box;
using mp4_movie::box64;
using mp4_movie::box_sized;
using mp4_movie::full_box;
using mp4_movie::movie;
using mp4_movie::mp4a_entry;
using mp4_movie::mp4v_entry;
using mp4_movie::stco;
using mp4_movie::stsz;
using mp4_movie::Track;
using mp4_movie::track;
using mp4_movie::video_entry;
using mp4_movie::zeros;

struct Mp4Packet {
  std::string data;
  uint32_t send_time = 0;
  uint32_t timestamp = 0;
  int32_t marker = -1;
  int32_t result = 0;
};

Mp4Packet read_mp4_packet(void *handle, int32_t capacity) {
  Mp4Packet packet;
  std::string buffer(static_cast<size_t>(capacity), '\0');
  packet.result = mp4read(handle, reinterpret_cast<uint8_t *>(&buffer[0]), capacity, &packet.send_time,
                          &packet.timestamp, &packet.marker);
  if (packet.result > 0) packet.data = buffer.substr(0, static_cast<size_t>(packet.result));
  return packet;
}

struct HandleCloser {
  void operator()(void *handle) const { mp4close(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A video track of the given sample sizes and an audio track of AAC
// frames (1024 samples each).
std::vector<Track> av_tracks(const std::vector<uint32_t> &video_sizes, const std::vector<uint32_t> &audio_sizes) {
  Track video = track("vide", mp4v_entry(320, 240), 0, 0, 0);
  video.sizes = video_sizes;
  video.durations = {{static_cast<uint32_t>(video_sizes.size()), 24}};
  Track audio = track("soun", mp4a_entry(), 0, 0, 0);
  audio.sizes = audio_sizes;
  audio.durations = {{static_cast<uint32_t>(audio_sizes.size()), 1024}};
  return {video, audio};
}

class RtpMp4Test : public ::testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }

  std::string write(const std::string &name, const std::string &bytes) {
    std::string path = dir_.file(name);
    zm_test::write_file(path, bytes);
    return path;
  }

  zm_test::ScratchDir dir_{ZM_BINARY_DIR};
};

TEST_F(RtpMp4Test, EachTrackTakesTheTablesBehindItsHandler) {
  struct Case {
    int line;
    bool video_first;
  } cases[] = {{__LINE__, true}, {__LINE__, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Track> tracks = av_tracks({4000, 100, 200}, {300, 310});
    if (!c.video_first) std::swap(tracks[0], tracks[1]);
    const std::string path = write("order.mp4", movie(tracks, 600, 72));

    Handle video(mp4open(path.c_str(), 1));
    ASSERT_NE(video, nullptr);
    auto *v = static_cast<rtp_mp4_file *>(video.get());
    EXPECT_EQ(v->sample_count, 3);
    EXPECT_EQ(v->codec, 0x6d703476u);  // "mp4v"
    EXPECT_EQ(v->width, 320);
    EXPECT_EQ(v->height, 240);
    EXPECT_EQ(v->profile, 1);
    EXPECT_STREQ(v->config, "000001b001000001b509");
    EXPECT_EQ(v->max_bit_rate, 400);
    EXPECT_EQ(v->buffer_size, 4000);

    // Any track number but 1 is the audio track.
    for (int32_t number : {0, 2}) {
      Handle audio(mp4open(path.c_str(), number));
      ASSERT_NE(audio, nullptr);
      auto *a = static_cast<rtp_mp4_file *>(audio.get());
      EXPECT_EQ(a->sample_count, 2);
      EXPECT_EQ(a->codec, 0x6d703461u);  // "mp4a"
      EXPECT_EQ(a->sample_rate, 44100);
      EXPECT_EQ(a->sample_size, 16);
      EXPECT_EQ(a->channels, 2);
      EXPECT_STREQ(a->config, "1210");
      EXPECT_EQ(a->max_bit_rate, 128);
      EXPECT_EQ(a->buffer_size, 310);
    }

    // Every box of the file is in the list, in file order.
    std::string types;
    for (const mp4_box *box = v->boxes->next; box; box = box->next) types += std::string(box->type) + " ";
    const std::string trak = "trak tkhd mdia mdhd hdlr minf stbl stsd stts stsc stsz stco ";
    EXPECT_EQ(types, "ftyp mdat moov mvhd " + trak + trak);
  }
}

TEST_F(RtpMp4Test, PacketsOfVideoAndAudioSamples) {
  const std::string file = movie(av_tracks({4000, 700}, {300, 310, 2000}), 600, 48);
  const std::string path = write("packets.mp4", file);
  // Offsets of the samples: the mdat's data, video first.
  const size_t video_at = file.find("mdat") + 4;
  const size_t audio_at = video_at + 4700;

  // A 4000-byte frame goes out in pieces of 1500, 1500 and 1000 bytes with
  // one timestamp; only the last has the marker.
  Handle video(mp4open(path.c_str(), 1));
  ASSERT_NE(video, nullptr);
  struct Expected {
    size_t from, size;
    uint32_t timestamp;
    int32_t marker;
  } pieces[] = {{0, 1500, 0, 0}, {1500, 1500, 0, 0}, {3000, 1000, 0, 1}, {4000, 700, 3600, 1}};
  for (const Expected &e : pieces) {
    Mp4Packet packet = read_mp4_packet(video.get(), 1500);
    EXPECT_EQ(packet.data, file.substr(video_at + e.from, e.size)) << e.from;
    EXPECT_EQ(packet.timestamp, e.timestamp) << e.from;
    EXPECT_EQ(packet.marker, e.marker) << e.from;
  }
  EXPECT_EQ(read_mp4_packet(video.get(), 1500).result, 0);

  // Audio: the AU header section (16 bits of headers, then the AU size
  // times 8 plus the counter modulo 8) before the frame.
  Handle audio(mp4open(path.c_str(), 0));
  ASSERT_NE(audio, nullptr);
  Mp4Packet first = read_mp4_packet(audio.get(), 1500);
  ASSERT_EQ(first.result, 304);
  EXPECT_EQ(first.data.substr(0, 4), std::string("\x00\x10", 2) + mp4_test::be16(300 * 8 + 0));
  EXPECT_EQ(first.data.substr(4), file.substr(audio_at, 300));
  EXPECT_EQ(first.marker, 1);
  Mp4Packet second = read_mp4_packet(audio.get(), 1500);
  ASSERT_EQ(second.result, 314);
  EXPECT_EQ(second.data.substr(0, 4), std::string("\x00\x10", 2) + mp4_test::be16(310 * 8 + 1));

  // A frame larger than the packet: every piece names the whole frame's
  // size, so that the receiver can join them; the marker ends the frame.
  const size_t big_at = audio_at + 610;
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    Mp4Packet piece = read_mp4_packet(audio.get(), 1000);
    ASSERT_GT(piece.result, 4);
    EXPECT_EQ(piece.data.substr(0, 4), std::string("\x00\x10", 2) + mp4_test::be16(2000 * 8 + (2 + i) % 8)) << i;
    EXPECT_EQ(piece.marker, i == 2 ? 1 : 0) << i;
    EXPECT_EQ(piece.timestamp, 2048u);
    joined += piece.data.substr(4);
  }
  EXPECT_EQ(joined, file.substr(big_at, 2000));
  EXPECT_EQ(read_mp4_packet(audio.get(), 1000).result, 0);
}

// An empty sample is passed over; it does not end the track.
TEST_F(RtpMp4Test, EmptySamplesArePassedOver) {
  const std::string file = movie(av_tracks({100, 0, 200}, {300}), 600, 72);
  const std::string path = write("empty.mp4", file);
  const size_t video_at = file.find("mdat") + 4;
  Handle video(mp4open(path.c_str(), 1));
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(read_mp4_packet(video.get(), 1500).data, file.substr(video_at, 100));
  Mp4Packet third = read_mp4_packet(video.get(), 1500);
  EXPECT_EQ(third.data, file.substr(video_at + 100, 200));
  EXPECT_EQ(third.timestamp, 7200u);
  EXPECT_EQ(read_mp4_packet(video.get(), 1500).result, 0);
}

TEST_F(RtpMp4Test, SendTimesAndTimestamps) {
  struct Case {
    int line;
    int32_t track;
    std::vector<std::pair<uint32_t, uint32_t>> durations;
    uint32_t timescale, duration;
    std::vector<uint32_t> send_times, timestamps;
  } cases[] = {
      // 25 frames/s, constant durations: the movie's length over the frame
      // count, on the 90 kHz clock.
      {__LINE__, 1, {{250, 24}}, 600, 6000, {0, 40, 80}, {0, 3600, 7200}},
      // Varying durations: the decoding times on the movie's clock.
      {__LINE__, 1, {{1, 24}, {249, 36}}, 600, 6000, {0, 40, 100}, {0, 3600, 9000}},
      // Audio: the decoding times are the timestamps, at the sample rate.
      {__LINE__, 0, {{250, 1024}}, 600, 6000, {0, 23, 46}, {0, 1024, 2048}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Track t = track(c.track == 1 ? "vide" : "soun", c.track == 1 ? mp4v_entry(320, 240) : mp4a_entry(), 250, 10, 0);
    t.durations = c.durations;
    Track other = track(c.track == 1 ? "soun" : "vide", c.track == 1 ? mp4a_entry() : mp4v_entry(320, 240), 1, 10, 1);
    const std::string path = write("times.mp4", movie({t, other}, c.timescale, c.duration));
    Handle handle(mp4open(path.c_str(), c.track));
    ASSERT_NE(handle, nullptr);
    for (size_t i = 0; i < c.send_times.size(); ++i) {
      Mp4Packet packet = read_mp4_packet(handle.get(), 1500);
      EXPECT_EQ(packet.send_time, c.send_times[i]) << i;
      EXPECT_EQ(packet.timestamp, c.timestamps[i]) << i;
    }
  }
}

TEST_F(RtpMp4Test, RewindGoesBackWholeSamplesNotBelowTheFirst) {
  const std::string file = movie(av_tracks({4000, 100, 200, 300}, {300}), 600, 96);
  const std::string path = write("rewind.mp4", file);
  const size_t video_at = file.find("mdat") + 4;
  Handle video(mp4open(path.c_str(), 1));
  ASSERT_NE(video, nullptr);
  for (int i = 0; i < 5; ++i) read_mp4_packet(video.get(), 1500);  // three pieces, then samples 1 and 2
  mp4rewind(video.get(), 2);
  EXPECT_EQ(read_mp4_packet(video.get(), 1500).data, file.substr(video_at + 4000, 100));
  // Half way through a sample, one back is that sample from its start.
  mp4rewind(video.get(), 100);
  read_mp4_packet(video.get(), 1500);
  mp4rewind(video.get(), 1);
  Mp4Packet again = read_mp4_packet(video.get(), 1500);
  EXPECT_EQ(again.data, file.substr(video_at, 1500));
  EXPECT_EQ(again.marker, 0);
  mp4rewind(video.get(), 0);
  mp4rewind(nullptr, 3);
}

TEST_F(RtpMp4Test, MediaDescription) {
  struct Case {
    int line;
    uint32_t timescale, duration;
    const char *range;
  } cases[] = {
      // Milliseconds are always three digits.
      {__LINE__, 1000, 5070, "5.070"},
      {__LINE__, 600, 6000, "10.000"},
      {__LINE__, 90000, 90001 * 3, "3.000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = write("sdp.mp4", movie(av_tracks({2000, 700}, {300, 310}), c.timescale, c.duration));
    char buffer[2048];
    int32_t type = 0, size = 0;
    ASSERT_EQ(mp4getsdp(path.c_str(), buffer, sizeof buffer, &type, &size), 1);
    EXPECT_EQ(std::string(buffer),
              "b=AS:528\r\n"
              "a=control:*\r\n"
              "a=isma-compliance:1,1.0,1\r\n"
              "a=range:npt=0-" +
                  std::string(c.range) +
                  "\r\n"
                  "m=video 0 RTP/AVP 96\r\n"
                  "b=AS:400\r\n"
                  "a=rtpmap:96 MP4V-ES/90000\r\n"
                  "a=control:trackID=1\r\n"
                  "a=cliprect:0,0,240,320\r\n"
                  "a=framesize:96 320-240\r\n"
                  "a=fmtp:96 profile-level-id=1;config=000001b001000001b509\r\n"
                  "a=mpeg4-esid:201\r\n"
                  "m=audio 0 RTP/AVP 97\r\n"
                  "b=AS:128\r\n"
                  "a=rtpmap:97 mpeg4-generic/44100/2\r\n"
                  "a=control:trackID=2\r\n"
                  "a=fmtp:97 profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
                  "config=1210\r\n"
                  "a=mpeg4-esid:101\r\n");
    EXPECT_EQ(type, 96);
    // The largest sample, at most 1500 bytes.
    EXPECT_EQ(size, 1500);
  }
  // A description that does not fit the buffer is no description.
  const std::string path = write("small.mp4", movie(av_tracks({200}, {300}), 600, 24));
  char small[64];
  int32_t type = 0, size = 0;
  EXPECT_EQ(mp4getsdp(path.c_str(), small, sizeof small, &type, &size), 0);
  char buffer[2048];
  EXPECT_EQ(mp4getsdp(path.c_str(), buffer, sizeof buffer, &type, &size), 1);
  EXPECT_EQ(size, 300);
}

TEST_F(RtpMp4Test, DamagedOrUnsuitableFilesCannotBeOpened) {
  const std::vector<Track> good = av_tracks({200, 100}, {300, 310});
  const std::string good_file = movie(good, 600, 48);
  auto with = [&](int which, void (*change)(Track *)) {
    std::vector<Track> tracks = good;
    change(&tracks[static_cast<size_t>(which)]);
    return movie(tracks, 600, 48);
  };
  // Nested moov boxes, deeper than any real file.
  std::string nested = box("stsd", "");
  for (int i = 0; i < 20; ++i) nested = box("moov", nested);
  struct Case {
    int line;
    std::string bytes;
    bool video, audio;  // whether each track opens
  } cases[] = {
      {__LINE__, good_file, true, true},
      // Without an audio track, or with an H.264 video track.
      {__LINE__, movie({good[0]}, 600, 48), true, false},
      {__LINE__, with(0, [](Track *t) { t->entry = video_entry("avc1", 320, 240); }), false, true},
      {__LINE__, with(1, [](Track *t) { t->entry = audio_entry("mp4a", 2, 44100); }), true, false},
      {__LINE__, with(1, [](Track *t) { t->entry = audio_entry("ac-3", 2, 44100); }), true, false},
      // A track without samples in its tables (as in a fragmented file).
      {__LINE__, with(0, [](Track *t) { t->sizes.clear(); t->durations.clear(); }), false, true},
      // An audio entry without a sample rate.
      {__LINE__, with(1, [](Track *t) { t->entry = mp4a_entry(0); }), true, false},
      // A sample that no chunk covers: two samples, one chunk of one.
      {__LINE__, with(1, [](Track *t) { t->stco = stco({100}); }), true, false},
      // Table counts beyond their boxes.
      {__LINE__, with(0, [](Track *t) { t->stsz = stsz(0, 1000, {200, 100}); }), false, true},
      {__LINE__, with(0, [](Track *t) { t->stco = full_box("stco", 0, 0, mp4_test::be32(3) + mp4_test::be32(44)); }),
       false, true},
      {__LINE__, with(1,
                      [](Track *t) {
                        t->stsc = full_box("stsc", 0, 0,
                                           mp4_test::be32(2) + mp4_test::be32(1) + mp4_test::be32(1) +
                                               mp4_test::be32(1));
                      }),
       true, false},
      {__LINE__, with(1, [](Track *t) { t->stts = full_box("stts", 0, 0, mp4_test::be32(0x20000000)); }), true, false},
      // Fixed-size samples more than the file holds.
      {__LINE__, with(0, [](Track *t) { t->stsz = stsz(100, 0x7FFFFFFF); }), false, true},
      // A chunk offset and a sample past the end of the file.
      {__LINE__, with(0, [](Track *t) { t->stco = stco({0x7FFFFF00, 0x7FFFFFFF}); }), false, true},
      {__LINE__, with(1, [](Track *t) { t->stsz = stsz(0, 2, {300, 0x10000}); }), true, false},
      // A sample size that does not fit the int range.
      {__LINE__, with(1, [](Track *t) { t->stsz = stsz(0, 2, {300, 0x80000000u}); }), true, false},
      // A box size that is negative, below the header, beyond the file or,
      // nested, beyond its parent; a nested box of size 0.
      {__LINE__, good_file + box_sized(0x80000000u, "free", ""), false, false},
      {__LINE__, good_file + box_sized(4, "free", "abcd"), false, false},
      {__LINE__, good_file + box_sized(100, "free", "abcd"), false, false},
      {__LINE__, box("moov", box_sized(100, "trak", "")) + good_file, false, false},
      {__LINE__, box("moov", box_sized(0, "trak", "")) + good_file, false, false},
      {__LINE__, good_file + nested, false, false},
      // No timescale in the movie header.
      {__LINE__, movie(good, 0, 48), false, false},
      // A 64-bit box size is not read: the walk ends there.
      {__LINE__, box64("mdat", "") + good_file, false, false},
      {__LINE__, good_file + box64("free", zeros(8)), true, true},
      // A top-level box of size 0 runs to the end of the file; a few bytes
      // behind the last box are no box.
      {__LINE__, good_file + box_sized(0, "free", zeros(20)), true, true},
      {__LINE__, good_file + "abc", true, true},
      {__LINE__, std::string(1000, 'x'), false, false},
      {__LINE__, "", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = write("damaged.mp4", c.bytes);
    Handle video(mp4open(path.c_str(), 1));
    Handle audio(mp4open(path.c_str(), 0));
    EXPECT_EQ(video != nullptr, c.video);
    EXPECT_EQ(audio != nullptr, c.audio);
    char buffer[2048];
    int32_t type = 0, size = 0;
    EXPECT_EQ(mp4getsdp(path.c_str(), buffer, sizeof buffer, &type, &size), c.video && c.audio ? 1 : 0);
  }
  EXPECT_EQ(mp4open(dir_.file("missing.mp4").c_str(), 1), nullptr);
}

// Every allocation of an open can fail; the open then fails whole.
TEST_F(RtpMp4Test, OpenSurvivesEveryAllocationFailure) {
  const std::string path = write("memory.mp4", movie(av_tracks({200, 100}, {300, 310}), 600, 48));
  const int32_t before = upnp_mem_used();
  bool opened = false;
  for (int32_t n = 0; n < 200 && !opened; ++n) {
    SCOPED_TRACE(n);
    upnp_mem_fail_after(n);
    void *handle = mp4open(path.c_str(), 1);
    upnp_mem_fail_after(-1);
    opened = handle != nullptr;
    mp4close(handle);
    EXPECT_EQ(upnp_mem_used(), before);
  }
  EXPECT_TRUE(opened);
}

TEST(RtpMp4Names, AacModes) {
  struct Case {
    int line;
    int32_t type;
    const char *name;
  } cases[] = {
      {__LINE__, 0, "Reserved0"}, {__LINE__, 2, "AAC-LC"},
      {__LINE__, 5, "High Efficiency (SBR) AAC"}, {__LINE__, 27, "DRM Low Complexity w/ error resilience"},
      {__LINE__, 6, "?"},         {__LINE__, 31, "?"},
      // Only the low five bits count.
      {__LINE__, 34, "AAC-LC"},
  };
  for (const Case &c : cases) EXPECT_STREQ(aac_get_mode(c.type), c.name) << c.line;
}

}  // namespace
