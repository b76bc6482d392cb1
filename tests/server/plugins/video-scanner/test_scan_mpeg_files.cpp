// The MPEG parser and the video entry against streams made by ffmpeg: the
// container, picture size and play time against ffprobe, and the DLNA
// profile and MIME type the catalogue item gets; hand-made program streams
// for what an encoder does not write.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db_object.h"
#include "mpeg_bit_reader.h"
#include "mpeg_test_support.h"
#include "scan_mpeg.h"
#include "scan_video.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_thread.h"
#include "upnp_util.h"
#include "zm_test_util.h"

namespace {

using zm_mpeg_test::Bytes;
using zm_mpeg_test::operator+;
using zm_mpeg_test::MediaDir;
using zm_mpeg_test::prop;
using zm_test::k_ffmpeg;
using zm_test::k_ffprobe;

// The first list is taken by value, so shared base lists such as the DVD options stay unchanged
// when a row extends them. Order counts for ffmpeg: inputs must precede output options, and an
// option appended later can override an earlier one, as "-b:a 640k" does after "-target pal-dvd".
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Picture and tone come from ffmpeg's own generators, so the tests need no media files.
std::vector<std::string> video(const std::string &size, const std::string &rate) {
  return {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + rate};
}

std::vector<std::string> sine(int rate) {
  return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate)};
}

bool make_with_ffmpeg(const std::string &path, const std::vector<std::string> &arguments) {
  // The output path must come last, after the options that apply to it. "-y" lets ffmpeg replace
  // an existing file without asking.
  std::vector<std::string> argv = {k_ffmpeg, "-v", "error", "-y"};
  argv = with(argv, arguments);
  argv.push_back(path);
  return zm_test::run_command(argv, 300);
}

// Width, height and play time in ms as ffprobe reports them.
struct Probe {
  int width = 0, height = 0;
  double duration_ms = 0;
};

Probe probe(const std::string &path) {
  // This output format prints plain key=value lines without section wrappers, so a line such as
  // "duration=4.000000" becomes 4000 ms. A key that ffprobe does not print leaves its field at 0,
  // and so does a value that is not a number.
  std::string out = zm_test::command_output({k_ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "stream=width,height:format=duration", "-of", "default=nw=1", path},
                                            1 << 16);
  Probe p;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "width") p.width = atoi(value.c_str());
    if (key == "height") p.height = atoi(value.c_str());
    if (key == "duration") p.duration_ms = atof(value.c_str()) * 1000;
  }
  return p;
}

// Bytes this process has read through system calls, or -1 without /proc.
long long bytes_read_so_far() {
  // The rchar counter includes reads served from the page cache, so a file that was just written
  // and is still cached is counted in full.
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("rchar:", 0) == 0) return atoll(line.c_str() + 6);
  return -1;
}

// Used as the failure message of the profile check, where the parsed fields show which input led
// to an unexpected profile.
std::string describe(const mpeg_stream_info &i) {
  std::ostringstream out;
  out << "kind " << i.kind << " rate " << i.bitrate << " first pack " << i.first_pack_offset << " video "
      << i.video_streams << "x codec " << i.video_codec << " " << i.width << "x" << i.height << " at "
      << i.video_bitrate << " aspect " << i.aspect_ratio << " profile/level " << i.profile_level << " frame rate "
      << i.frame_rate_code << " progressive " << i.progressive << " pid " << i.video_pid << " audio "
      << i.audio_streams << "x codec " << i.audio_codec << " at " << i.audio_bitrate << ", " << i.audio_channels
      << " channels, " << i.sample_rate << " Hz";
  return out.str();
}

// One row of the table: how to make a stream, the language setting to catalogue it under, and what
// the parser and the catalogue item must then report.
struct MadeStream {
  // Filled with __LINE__, so that a failure message leads to the row rather than to the shared
  // test body.
  int line;
  const char *what;
  // Used twice: as the file name inside the test's folder, extension included, and as the source
  // of the test's name. It must stay unique even after punctuation becomes underscores.
  const char *name;
  const char *language;
  std::vector<std::string> arguments;
  int32_t kind;
  const char *profile;  // "<null>": none
  const char *mime;
};

// GoogleTest finds this by argument lookup and prints the row's name; without it a failing row
// would be shown as raw bytes.
void PrintTo(const MadeStream &m, std::ostream *out) { *out << m.name; }

std::vector<MadeStream> made_streams() {
  // The lists below are bases shared by several rows, so a change to one affects every row built
  // from it.
  const auto pal = with(video("720x576", "25"), sine(48000));
  const std::vector<std::string> dvd = {"-t", "4", "-target", "pal-dvd", "-aspect", "16:9"};
  const auto hd = with(video("1920x1080", "30000/1001"), sine(48000));
  // The ildct and ilme flags turn on interlaced coding, which makes this a 1080i stream.
  const std::vector<std::string> hd_mpeg2 = {"-t", "2", "-c:v", "mpeg2video", "-b:v", "12M", "-flags", "+ildct+ilme",
                                             "-aspect", "16:9", "-c:a", "ac3", "-b:a", "384k"};
  const auto sd = with(video("704x480", "30000/1001"), sine(48000));
  const std::vector<std::string> sd_mpeg2 = {"-t", "2", "-c:v", "mpeg2video", "-b:v", "5M", "-aspect", "16:9",
                                             "-c:a", "ac3", "-b:a", "384k", "-f", "mpegts"};
  const auto avc = with(video("1920x1080", "25"), sine(48000));
  // ultrafast alone would make a Baseline stream; 8x8dct keeps it High.
  const std::vector<std::string> high40 = {"-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                                           "ultrafast", "-profile:v", "high", "-level", "4.0", "-c:a", "ac3",
                                           "-b:a", "384k", "-f", "mpegts"};
  // Many rows differ from a neighbour in one respect, to show what decides the profile. Raising
  // AC-3 from 448k to 640k turns MPEG_PS_PAL into MPEG_PS_PAL_XAC3, and 44.1 kHz audio removes the
  // profile. The same SD stream gets the KO profile for language "ko" but the NA one for "kor".
  return {
      {__LINE__, "DVD with AC-3 448k", "dvd448.mpg", "en", with(pal, dvd), 3, "MPEG_PS_PAL", "video/mpeg"},
      {__LINE__, "DVD with AC-3 640k", "dvd640.mpg", "en", with(with(pal, dvd), {"-b:a", "640k"}), 3,
       "MPEG_PS_PAL_XAC3", "video/mpeg"},
      {__LINE__, "DVD with LPCM", "dvdlpcm.vob", "en", with(with(pal, dvd), {"-c:a", "pcm_s16be"}), 3, "MPEG_PS_PAL",
       "video/mpeg"},
      {__LINE__, "DVD with 44.1 kHz audio", "dvd441.mpg", "en", with(with(pal, dvd), {"-ar", "44100"}), 3, "<null>",
       "video/mpeg"},
      {__LINE__, "MPEG-2 elementary stream", "es.m2v", "en",
       with(video("720x576", "25"), {"-t", "2", "-c:v", "mpeg2video", "-b:v", "5M", "-maxrate", "9M", "-bufsize",
                                     "1835k", "-aspect", "16:9", "-f", "mpeg2video"}),
       1, "MPEG_ES_PAL", "video/mpeg"},
      {__LINE__, "Video CD", "vcd.mpg", "en",
       with(with(video("352x288", "25"), sine(44100)), {"-t", "4", "-target", "pal-vcd"}), 2, "MPEG1", "video/mpeg"},
      {__LINE__, "MPEG-2 1080i in 188-byte packets", "hd.ts", "en", with(with(hd, hd_mpeg2), {"-f", "mpegts"}), 5,
       "MPEG_TS_HD_NA_ISO", "video/mpeg"},
      {__LINE__, "MPEG-2 1080i in time-stamped packets", "hd.m2ts", "en",
       with(with(hd, hd_mpeg2), {"-f", "mpegts", "-mpegts_m2ts_mode", "1"}), 6, "MPEG_TS_HD_NA_T",
       "video/vnd.dlna.mpeg-tts"},
      {__LINE__, "SD 704x480 16:9", "sd.ts", "en", with(sd, sd_mpeg2), 5, "MPEG_TS_SD_NA_ISO", "video/mpeg"},
      {__LINE__, "SD 704x480 16:9 in Korea", "sdko.ts", "ko", with(sd, sd_mpeg2), 5, "MPEG_TS_SD_KO_ISO", "video/mpeg"},
      {__LINE__, "SD 704x480 16:9, language kor", "sdkor.ts", "kor", with(sd, sd_mpeg2), 5, "MPEG_TS_SD_NA_ISO",
       "video/mpeg"},
      {__LINE__, "H.264 High 4.0 1080p25 constant rate", "avc.ts", "en",
       with(with(avc, high40), {"-x264-params", "force-cfr=1:8x8dct=1"}), 5, "AVC_TS_HD_50_AC3_ISO", "video/mpeg"},
      // ffmpeg announces a multiplex rate of hundreds of Mbit/s in the packs
      // of a plain program stream; the clock still gives the play time.
      {__LINE__, "MPEG-2 with MPEG audio in MPEG-1 packs", "rusty.mpg", "en",
       with(with(video("320x240", "25"), sine(48000)), {"-t", "2", "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpeg"}),
       2, "<null>", "video/mpeg"},
      // DTS audio adds a third to the 4 Mbit/s of the video.
      {__LINE__, "MPEG-2 4 Mbit/s constant rate with DTS", "dts.ts", "en",
       with(with(video("720x576", "25"), sine(48000)),
            {"-t", "8", "-c:v", "mpeg2video", "-b:v", "4M", "-minrate", "4M", "-maxrate", "4M", "-bufsize", "1835k",
             "-c:a", "dca", "-strict", "-2", "-f", "mpegts"}),
       5, "<null>", "video/mpeg"},
      {__LINE__, "H.264 without fixed frame rate", "avcvfr.ts", "en", with(with(avc, high40), {"-x264-params", "8x8dct=1"}), 5, "<null>", "video/mpeg"},
  };
}

// Runs the same checks once per row. The translation provider is installed for the whole test
// because building a catalogue item may look up texts.
class MpegMadeStreams : public testing::TestWithParam<MadeStream> {
 protected:
  void SetUp() override {
    upnp_mem_init();
    upnp_resource_set_provider(zm_mpeg_test::any_translation);
  }
  void TearDown() override {
    // Rows change the language setting, so it goes back to "en" here; otherwise a Korean row could
    // alter the profile expected by a later test.
    upnp_ini_file_setPropertyByKey(UPNP_INI_LANGUAGE, "en");
    upnp_resource_set_provider(nullptr);
  }
};

// The file is checked in two stages: first the parser's raw measurements against ffprobe, then the
// item that video_build_object makes from the same path.
TEST_P(MpegMadeStreams, MeasuresAndProfiles) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
  const MadeStream &m = GetParam();
  SCOPED_TRACE(testing::Message() << "line " << m.line << ": " << m.what);
  MediaDir dir("mpeg-made");
  const std::string path = dir.file(m.name);
  ASSERT_TRUE(make_with_ffmpeg(path, m.arguments)) << "ffmpeg could not make " << path;
  // Must be set before the item is built: the two SD rows for "en" and "ko" use identical ffmpeg
  // options, and the language alone separates their profiles.
  upnp_ini_file_setPropertyByKey(UPNP_INI_LANGUAGE, m.language);

  mpeg_stream_info info{};
  int64_t duration = -1;
  mpeg_get_metadata(path.c_str(), &duration, &info);
  // The expected size and play time come from ffprobe, not from the row, so they hold even where
  // ffmpeg makes a stream slightly longer or shorter than asked.
  Probe p = probe(path);
  EXPECT_EQ(info.kind, m.kind);
  EXPECT_EQ(info.width, p.width);
  EXPECT_EQ(info.height, p.height);
  // An elementary stream has no clock: no play time.
  EXPECT_NEAR(static_cast<double>(duration), m.kind == MPEG_KIND_ES ? 0.0 : p.duration_ms, 500.0);
  // DVD packs fill sectors of 2048 bytes, so this is the distance expected for each kind 3 row.
  if (m.kind == MPEG_KIND_PS2) {
    EXPECT_EQ(info.first_pack_offset, 2048);
  }
  // Video CD sectors hold 2324 bytes.
  if (m.kind == MPEG_KIND_PS1 && std::string(m.name) == "vcd.mpg") {
    EXPECT_EQ(info.first_pack_offset, 2324);
  }

  db_object *object = nullptr;
  // Zero means success here; the object is checked separately since the remaining checks read from
  // it.
  ASSERT_EQ(video_build_object(path.c_str(), &object), 0);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(prop(object, DB_PROP_DLNA_PN), m.profile) << describe(info);
  EXPECT_EQ(prop(object, DB_PROP_MIME_TYPE), m.mime);
  EXPECT_EQ(prop(object, DB_PROP_RESOLUTION), std::to_string(p.width) + "x" + std::to_string(p.height));
  EXPECT_EQ(prop(object, DB_PROP_UPNP_CLASS), "object.item.videoItem.movie");
  // Compares two truth values, so it works both ways: an elementary stream must have no duration,
  // and every other kind must have one.
  EXPECT_EQ(prop(object, DB_PROP_DURATION) == "<null>", m.kind == MPEG_KIND_ES);
  db_object_release(object);
}

std::string row_name(const testing::TestParamInfo<MadeStream> &info) {
  std::string name = info.param.name;
  // GoogleTest accepts only letters, digits and underscores in these names, so "hd.m2ts" becomes
  // "hd_m2ts". The cast matters because isalnum is undefined for negative char values.
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// The rows are built when the tests are registered, before any check for ffmpeg. That is harmless,
// since building them only assembles argument lists; ffmpeg starts in the test body.
INSTANTIATE_TEST_SUITE_P(Made, MpegMadeStreams, testing::ValuesIn(made_streams()), row_name);

class MpegFiles : public testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
};

// A 20 MB DVD stream is read at its head and over its last 1000000 bytes,
// and its play time still covers the whole file.
TEST_F(MpegFiles, LargeProgramStreamIsReadAtHeadAndTail) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
  MediaDir dir("mpeg-large");
  const std::string path = dir.file("long.vob");
  // Noise keeps the encoder at its rate: 20 s at 8 Mbit/s.
  ASSERT_TRUE(make_with_ffmpeg(path, with(with(video("720x576", "25"), sine(48000)),
                                          {"-t", "20", "-vf", "noise=alls=60:allf=t", "-target", "pal-dvd", "-b:v",
                                           "8M", "-maxrate", "8M", "-bufsize", "1835k"})));
  Probe p = probe(path);
  upnp_file_info st;
  ASSERT_EQ(upnp_file_stat(path.c_str(), &st), 0);
  // The read limit below proves something only if the file is much larger than it. 20 s at 8
  // Mbit/s is about 20 MB, and a file of 16 MB or less stops the test here.
  ASSERT_GT(st.size, 16 * 1000 * 1000);
  mpeg_stream_info info{};
  int64_t duration = 0;
  // The counter is sampled directly around the parser call, so the reads caused by ffmpeg, ffprobe
  // and the setup stay out of the difference.
  long long before = bytes_read_so_far();
  mpeg_get_metadata(path.c_str(), &duration, &info);
  long long after = bytes_read_so_far();
  EXPECT_EQ(info.kind, MPEG_KIND_PS2);
  // The play time has to come from clock values at both ends; the head alone would give far less
  // than 20 s.
  EXPECT_NEAR(static_cast<double>(duration), p.duration_ms, 500.0);
  // Without /proc the counter is -1 and the read check is left out, while the play time check
  // still counts.
  if (before >= 0 && after >= 0) {
    EXPECT_LT(after - before, 3 * 1000 * 1000) << "the middle of the file was read";
  }
}

// Of two audio streams only the first one met is read: two MPEG audio
// streams in an MPEG-1 system stream, two AC-3 sub-streams in a DVD stream.
TEST_F(MpegFiles, FirstAudioStreamFillsTheFields) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
  MediaDir dir("mpeg-two-audio");
  // Input 0 is the picture, 1 the 48 kHz tone and 2 the 44.1 kHz tone. The maps below keep that
  // order, so the 48 kHz tone is the first audio stream.
  const auto inputs = with(with(video("352x288", "25"), sine(48000)), sine(44100));
  const std::vector<std::string> maps = {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-t", "2"};
  // The two audio streams get different bit rates so that the result shows which one was read:
  // 128k against 256k, and 192k against 448k. In the AC-3 case both are resampled to 48 kHz, so
  // there the bit rate alone tells them apart.
  const struct {
    const char *name;
    std::vector<std::string> format;
    int32_t kind, codec, bitrate, sample_rate;
  } cases[] = {
      {"two-mp2.mpg",
       {"-c:v", "mpeg1video", "-c:a", "mp2", "-b:a:0", "128k", "-b:a:1", "256k", "-f", "mpeg"},
       MPEG_KIND_PS1, 6, 128000, 48000},
      {"two-ac3.vob",
       {"-target", "pal-dvd", "-c:a", "ac3", "-ar", "48000", "-b:a:0", "192k", "-b:a:1", "448k"},
       MPEG_KIND_PS2, MPEG_AUDIO_AC3, 192000, 48000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    ASSERT_TRUE(make_with_ffmpeg(path, with(with(inputs, maps), c.format)));
    mpeg_stream_info info{};
    int64_t duration = 0;
    mpeg_get_metadata(path.c_str(), &duration, &info);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.audio_codec, c.codec);
    EXPECT_EQ(info.audio_bitrate, c.bitrate);
    EXPECT_EQ(info.sample_rate, c.sample_rate);
    // The second stream is still counted, although its rates must not replace those of the first.
    EXPECT_EQ(info.audio_streams, 2);
  }
}

// ---- hand-made program streams ----

Bytes pack_header(int64_t scr, uint32_t mux_rate) {
  zm_mpeg_test::BitWriter w;
  // The 33-bit clock is split into 3, 15 and 15 bits, each followed by a marker bit, and put has
  // to keep just the low bits of what it is given. A clock of 36000 is stored as 0, 1 and 3232,
  // since 32768 + 3232 = 36000.
  w.put(0x000001BA, 32).put(1, 2).put(scr >> 30, 3).put(1, 1).put(scr >> 15, 15).put(1, 1).put(scr, 15).put(1, 1);
  // The clock extension is zero and so is the stuffing length in the last 3 bits, which makes the
  // header exactly 14 bytes long.
  w.put(0, 9).put(1, 1).put(mux_rate, 22).put(3, 2).put(0x1F, 5).put(0, 3);
  return w.data();
}

Bytes system_header(int audio_bound, int video_bound) {
  zm_mpeg_test::BitWriter w;
  // The length field counts the bytes after itself: the header is 12 bytes in total, 6 for start
  // code and length and 6 for the rest. No per-stream entries follow.
  w.put(0x000001BB, 32).put(6, 16).put(1, 1).put(25200, 22).put(1, 1).put(audio_bound, 6).put(0, 2);
  w.put(3, 2).put(1, 1).put(video_bound, 5).put(0x7F, 8);
  return w.data();
}

// A PES packet with an empty MPEG-2 header.
Bytes pes(uint8_t id, const Bytes &payload) {
  Bytes out = {0, 0, 1, id};
  // The length covers the 3 header bytes as well as the payload, so 100 payload bytes give 103. It
  // is stored in 16 bits, which limits the payload to 65532 bytes.
  size_t length = payload.size() + 3;
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  out = out + Bytes{0x80, 0, 0};
  return out + payload;
}

// A 2048-byte pack: header, packet, padding packet.
Bytes pack(int64_t scr, const Bytes &packet) {
  Bytes out = pack_header(scr, 25200) + packet;
  // The 6 bytes are the padding packet's own start code and length. A 64-byte payload makes 14 +
  // 73 = 87 bytes, so rest is 1955 and the sum is 2048 again. Header and packet together must not
  // exceed 2042 bytes, or this unsigned subtraction wraps round.
  size_t rest = 2048 - out.size() - 6;
  Bytes pad = {0, 0, 1, 0xBE, static_cast<uint8_t>(rest >> 8), static_cast<uint8_t>(rest)};
  pad.resize(6 + rest, 0xFF);
  return out + pad;
}

std::string write_stream(const MediaDir &dir, const std::string &name, const Bytes &data) {
  const std::string path = dir.file(name);
  zm_test::write_file(path, std::string(data.begin(), data.end()));
  return path;
}

TEST_F(MpegFiles, HandMadeProgramStreams) {
  MediaDir dir("mpeg-hand");
  // AC-3 sub-stream 0x80 with its sync word right after the pointer.
  const Bytes ac3 = {0x80, 1, 0, 1, 0x0B, 0x77, 0, 0, 0x1E, 0x40, 0xE0, 0};
  // The 0x55 filler contains no start code, so the video packets never offer a sequence header.
  // Odd packs carry AC-3 and even ones video, with clocks 3600 ticks, or 40 ms, apart. The audio
  // must be recognised even though the search for video details never succeeds.
  Bytes no_sequence = pack(0, system_header(1, 1) + pes(0xE0, Bytes(100, 0x55)));
  for (int i = 1; i < 50; ++i) no_sequence = no_sequence + pack(i * 3600, pes(i % 2 ? 0xBD : 0xE0, i % 2 ? ac3 : Bytes(64, 0x55)));

  // The pack header is enough to settle the kind; after it the zeros hold no further start code,
  // so the search has to end at the end of the file.
  Bytes zeros_after_pack = pack_header(0, 25200) + Bytes(5000, 0);
  // The last packet claims 0x7FFF = 32767 bytes, but a single byte follows the length field.
  Bytes truncated = pack(0, system_header(1, 1)) + Bytes{0, 0, 1, 0xE0, 0x7F, 0xFF, 0x80};
  Bytes random;
  // A fixed seed repeats the same bytes on each run with the same C library, so a failure can be
  // reproduced.
  srand(7);
  for (int i = 0; i < 300000; ++i) random.push_back(static_cast<uint8_t>(rand()));

  struct Case {
    int line;
    const char *what;
    Bytes data;
    int32_t kind;
    int32_t video_codec;
    int32_t audio_codec;
  } cases[] = {
      {__LINE__, "no sequence header at any video packet", no_sequence, 3, 0, 16},
      {__LINE__, "a pack followed by zero bytes to the end", zeros_after_pack, 3, 0, 0},
      {__LINE__, "a packet cut short", truncated, 3, 0, 0},
      {__LINE__, "random bytes", random, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    // Each case overwrites the same file, which is why the title is "hand" for all of them.
    std::string path = write_stream(dir, "hand.mpg", c.data);
    mpeg_stream_info info{};
    int64_t duration = 0;
    mpeg_get_metadata(path.c_str(), &duration, &info);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.video_codec, c.video_codec);
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.audio_codec, c.audio_codec);
    // A file that parses to nothing is still catalogued.
    db_object *object = nullptr;
    ASSERT_EQ(video_build_object(path.c_str(), &object), 0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(prop(object, DB_PROP_DC_TITLE), "hand");
    EXPECT_EQ(prop(object, DB_PROP_RESOLUTION), "<null>");
    db_object_release(object);
  }
  // Null arguments do nothing.
  int64_t duration = 5;
  mpeg_stream_info info{};
  mpeg_get_metadata(nullptr, &duration, &info);
  // A null path leaves the caller's value alone, whereas the missing file in the next call resets
  // it to 0.
  EXPECT_EQ(duration, 5);
  mpeg_get_metadata(dir.file("missing.mpg").c_str(), &duration, &info);
  EXPECT_EQ(duration, 0);
}

using zm_mpeg_test::close_walked_file;
using zm_mpeg_test::TimedWalk;

// The walk given up by the timed call: reads fail from then on, and every
// loop of the walk ends on the failed reads.
void ps_walk_after_give_up(void *argument) {
  auto *t = static_cast<TimedWalk *>(argument);
  // Held until the function returns, because the reader goes on using the shared buffer during the
  // whole walk.
  mpeg_buffer_guard guard;
  // This read must come before the wait: it puts good data in the buffer while reads still work,
  // so the walk has something to parse once they fail.
  int32_t got = upnp_file_read_fully(t->file, mpeg_buffer(), MPEG_BUFFER_SIZE);
  // Waits in 1 ms steps for the timed call to give up. The bound of 10000 steps, about 10 s, keeps
  // the test from hanging if that never happens.
  for (int i = 0; i < 10000 && !upnp_thread_cancelled(); ++i) usleep(1000);
  mpeg_bit_reader reader;
  mpeg_bits_init(&reader, mpeg_buffer(), got, t->file, 0);
  if (mpeg_next_start_code(&reader) == MPEG_PACK_START_CODE) t->duration = mpeg_ps_walk(&reader, t->size, &t->info);
  // Reached only when the walk has returned, so the flag shows that it ended by itself.
  t->walked = true;
}

TEST_F(MpegFiles, GivenUpWalkEnds) {
  MediaDir dir("mpeg-timed");
  Bytes stream;
  // Eight buffers' worth of packs, so the walk needs further reads soon after the first buffer.
  // The clock moves on 40 ms with each 2048-byte pack.
  for (int i = 0; stream.size() < 8 * MPEG_BUFFER_SIZE; ++i) stream = stream + pack(i * 3600, pes(0xE0, Bytes(64, 0x55)));
  std::string path = write_stream(dir, "timed.mpg", stream);
  TimedWalk t;
  t.file = upnp_file_open_read(path.c_str());
  ASSERT_NE(t.file, nullptr);
  t.size = static_cast<int64_t>(stream.size());
  // The limit is 1000 ms, far below the walk's own 10 s wait, so the walk is given up while it is
  // still waiting.
  EXPECT_EQ(safe_fun_call(ps_walk_after_give_up, &t, close_walked_file, 1000), 0);
  // The walk's results are read from here on, so it must have finished by the time the timed call
  // returns.
  EXPECT_TRUE(t.walked);
  // Nothing in this test clears the handle, so a null here shows that the cleanup function has
  // run.
  EXPECT_EQ(t.file, nullptr);
  EXPECT_EQ(t.info.kind, MPEG_KIND_PS2);
  // Only the packs of the first buffer were read.
  EXPECT_GE(t.duration, 0);
  // One buffer is an eighth of the file, so its packs span roughly 10 s / 8 = 1.25 s. The limit
  // leaves some room above that and is still far from the full length.
  EXPECT_LT(t.duration, 2000) << "the whole file lasts 10 s";
}

}  // namespace
