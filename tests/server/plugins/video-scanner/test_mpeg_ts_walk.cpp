// The transport stream walk: streams made by ffmpeg and checked against
// ffprobe, and hand-made packets for detection, resynchronisation, the
// continuity counter, damaged tables and the timed call.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mpeg_bit_reader.h"
#include "mpeg_es_headers.h"
#include "mpeg_test_support.h"
#include "mpeg_ts_walk.h"
#include "scan_mpeg.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "upnp_thread.h"
#include "zm_test_util.h"

using zm_mpeg_test::BitWriter;
using zm_mpeg_test::MediaDir;
using zm_mpeg_test::run_program;

namespace {

// ---- streams made by ffmpeg ----

using Fields = std::map<std::string, std::string>;

// key=value lines of ffprobe for one stream selector (and the format).
Fields probe_fields(const std::string &path, const std::string &selector, const std::string &out) {
  // Stays empty when ffprobe fails, which the caller takes as "could not read". If a key is
  // printed more than once, the first value is kept.
  Fields fields;
  int rc = run_program({"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                        "stream=codec_name,width,height,r_frame_rate,field_order,profile,level,sample_rate,"
                        "channels,bit_rate:format=duration",
                        "-of", "default=noprint_wrappers=1", path},
                       out);
  if (rc != 0) return fields;
  std::istringstream lines(zm_test::read_file(out));
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && !fields.count(line.substr(0, eq)))
      fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

int number(const Fields &f, const std::string &key) {
  // A missing key gives -1 and not 0, so that it cannot pass for a field the walker left at zero.
  auto it = f.find(key);
  return it == f.end() ? -1 : atoi(it->second.c_str());
}

int frame_rate_code_of(const std::string &rate) {
  // The codes are those of the MPEG-2 sequence header; a rate outside the table gives 0.
  static const std::map<std::string, int> codes = {
      {"24000/1001", 1}, {"24/1", 2}, {"25/1", 3}, {"30000/1001", 4},
      {"30/1", 5},       {"50/1", 6}, {"60000/1001", 7}, {"60/1", 8}};
  auto it = codes.find(rate);
  return it == codes.end() ? 0 : it->second;
}

// How the file from ffmpeg is changed before the walk. relayout treats whatever is not zero_prefix
// as junk, so it must not be called for plain.
enum class Layout { plain, zero_prefix, junk };

struct StreamCase {
  int line;
  const char *name;
  const char *video;             // lavfi source
  const char *audio;             // lavfi source, null for none
  std::vector<std::string> encode;
  Layout layout;
  int kind;
  int video_codec;  // 0: the program is not examined
  int audio_codec;
  // Without -maxrate ffmpeg announces the variable-rate marker, which must
  // not turn the play time into a tiny fraction of the clock range.
  int video_bitrate;
};

constexpr int kVbrMarker = MPEG_VBR_MARKER_BITRATE;

// GoogleTest picks up this overload for its messages; without it a failing row would be shown as
// raw bytes.
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

const char kSd[] = "testsrc=size=720x480:rate=30000/1001:duration=3";
const char kSmall[] = "testsrc=size=352x288:rate=25:duration=3";
const char kStereo48[] = "sine=frequency=440:sample_rate=48000:duration=3";

const StreamCase kStreamCases[] = {
    {__LINE__, "mpeg2_mp2", kSd, kStereo48,
     {"-c:v", "mpeg2video", "-b:v", "2M", "-c:a", "mp2", "-b:a", "192k", "-ac", "2"},
     Layout::plain, MPEG_KIND_TS, MPEG_VIDEO_MPEG2, 6, kVbrMarker},
    {__LINE__, "mpeg2_1080i_ac3", "testsrc=size=1920x1080:rate=25:duration=3", kStereo48,
     {"-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1", "-b:v", "6M", "-maxrate", "8M",
      "-bufsize", "4M", "-c:a", "ac3", "-b:a", "384k", "-ac", "2"},
     Layout::plain, MPEG_KIND_TS, MPEG_VIDEO_MPEG2, MPEG_AUDIO_AC3, 8000000},
    {__LINE__, "h264_high_1080p_ac3", "testsrc=size=1920x1080:rate=25:duration=3", kStereo48,
     // The frame rate is taken only from a VUI that declares it fixed.
     {"-c:v", "libx264", "-preset", "superfast", "-profile:v", "high", "-pix_fmt", "yuv420p",
      "-x264-params", "force-cfr=1", "-c:a", "ac3", "-b:a", "256k", "-ac", "2"},
     Layout::plain, MPEG_KIND_TS, MPEG_VIDEO_H264, MPEG_AUDIO_AC3, 0},
    {__LINE__, "aac", kSmall, kStereo48,
     {"-c:v", "mpeg2video", "-c:a", "aac", "-b:a", "128k", "-ac", "2"},
     Layout::plain, MPEG_KIND_TS, MPEG_VIDEO_MPEG2, MPEG_AUDIO_AAC_BASE + 1, kVbrMarker},
    {__LINE__, "dts", kSmall, kStereo48,
     {"-c:v", "mpeg2video", "-c:a", "dca", "-strict", "-2", "-ac", "2"},
     Layout::plain, MPEG_KIND_TS, MPEG_VIDEO_MPEG2, MPEG_AUDIO_DTS, kVbrMarker},
    // The Blu-ray layout knows no MPEG audio stream type; its AC-3 travels
    // in extended stream id 0xFD.
    {__LINE__, "m2ts", kSd, kStereo48,
     {"-c:v", "mpeg2video", "-c:a", "ac3", "-b:a", "192k", "-ac", "2", "-mpegts_m2ts_mode", "1"},
     Layout::plain, MPEG_KIND_TS_TIMESTAMPED, MPEG_VIDEO_MPEG2, MPEG_AUDIO_AC3, kVbrMarker},
    {__LINE__, "zero_prefix", kSd, kStereo48,
     {"-c:v", "mpeg2video", "-c:a", "mp2", "-b:a", "192k", "-ac", "2"},
     Layout::zero_prefix, MPEG_KIND_TS_ZERO_PREFIX, MPEG_VIDEO_MPEG2, 6, kVbrMarker},
    {__LINE__, "leading_junk", kSd, kStereo48,
     {"-c:v", "mpeg2video", "-c:a", "mp2", "-b:a", "192k", "-ac", "2"},
     Layout::junk, MPEG_KIND_TS, MPEG_VIDEO_MPEG2, 6, kVbrMarker},
    {__LINE__, "two_programs", kSmall, kStereo48,
     {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", "-c:a", "mp2", "-program",
      "title=one:st=0", "-program", "title=two:st=1"},
     Layout::plain, MPEG_KIND_TS_PROGRAMS, 0, 0, 0},
    {__LINE__, "video_only", kSd, nullptr, {"-c:v", "mpeg2video"}, Layout::plain, MPEG_KIND_TS, 0, 0, 0},
};

// Rewrites the 188-byte packets of a file as 192-byte packets behind four
// zero bytes, or puts 100 bytes that hold no sync byte in front of them.
void relayout(const std::string &path, Layout layout) {
  std::string data = zm_test::read_file(path), out;
  if (layout == Layout::zero_prefix) {
    // Makes 192-byte units out of 188-byte packets; a partial packet at the end is dropped.
    for (size_t i = 0; i + 188 <= data.size(); i += 188) out += std::string(4, '\0') + data.substr(i, 188);
  } else {
    // The filler runs from 0x10 to 0x3F and so stays below the sync byte 0x47. Its 100 bytes are
    // also few enough for ts_detect, which finds no stream behind 200 bytes of junk in the
    // detection cases.
    for (int i = 0; i < 100; ++i) out += static_cast<char>(0x10 + i % 0x30);
    out += data;
  }
  zm_test::write_file(path, out);
}

class StreamTest : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override { upnp_mem_init(); }
};

TEST_P(StreamTest, AgreesWithFfprobe) {
  const StreamCase &c = GetParam();
  if (!zm_mpeg_test::tool_exists("ffmpeg") || !zm_mpeg_test::tool_exists("ffprobe"))
    GTEST_SKIP() << "ffmpeg and ffprobe are needed to make and measure the streams";
  MediaDir dir(std::string("mpeg-ts-") + c.name);
  std::string path = dir.file("stream.ts");
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i", c.video};
  if (c.audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", c.audio});
  // Options in ffmpeg apply to the next file named, so the encoder settings must follow the inputs
  // and precede the output path.
  argv.insert(argv.end(), c.encode.begin(), c.encode.end());
  argv.insert(argv.end(), {"-f", "mpegts", path});
  ASSERT_EQ(run_program(argv), 0) << "ffmpeg could not make " << c.name;
  if (c.layout != Layout::plain) relayout(path, c.layout);

  mpeg_stream_info info{};
  // Starts at -1 to tell a play time set to 0 from one that was not set.
  int64_t duration = -1;
  ASSERT_TRUE(zm_mpeg_test::walk_ts_file(path, &info, &duration));
  EXPECT_EQ(info.kind, c.kind);

  if (c.kind == MPEG_KIND_TS_PROGRAMS) {
    mpeg_stream_info zero{};
    zero.kind = MPEG_KIND_TS_PROGRAMS;
    EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0) << "several programs fill no other field";
    EXPECT_EQ(duration, 0);
    return;
  }

  // ffprobe reads the stream as ffmpeg wrote it, before any relayout.
  std::string reference = path;
  if (c.layout == Layout::zero_prefix) {
    reference = dir.file("reference.ts");
    std::string data = zm_test::read_file(path), plain;
    // Undoes relayout by skipping the four prefix bytes of each unit. The junk layout is not
    // undone; ffprobe gets that file as it stands.
    for (size_t i = 0; i + 192 <= data.size(); i += 192) plain += data.substr(i + 4, 188);
    zm_test::write_file(reference, plain);
  }
  Fields video = probe_fields(reference, "v:0", dir.file("video.txt"));
  Fields audio = probe_fields(reference, "a:0", dir.file("audio.txt"));
  ASSERT_FALSE(video.empty()) << "ffprobe could not read " << c.name;
  double seconds = atof(video["duration"].c_str());
  // The walker reports milliseconds and ffprobe seconds; half a second of difference is accepted.
  EXPECT_NEAR(duration / 1000.0, seconds, 0.5);

  // Kind and play time are still expected for such a stream, but the stream counts and codecs stay
  // at zero.
  if (c.video_codec == 0) {
    EXPECT_EQ(info.video_streams, 0);
    EXPECT_EQ(info.audio_streams, 0);
    EXPECT_EQ(info.video_codec, 0);
    EXPECT_EQ(info.audio_codec, 0);
    return;
  }
  EXPECT_EQ(info.video_streams, 1);
  EXPECT_EQ(info.audio_streams, 1);
  EXPECT_EQ(info.video_codec, c.video_codec);
  EXPECT_EQ(info.width, number(video, "width"));
  EXPECT_EQ(info.height, number(video, "height"));
  EXPECT_EQ(info.frame_rate_code, frame_rate_code_of(video["r_frame_rate"]));
  // Any other field order, or none reported, is expected as 0.
  EXPECT_EQ(info.progressive, video["field_order"] == "progressive" ? 1 : 0);
  EXPECT_EQ(info.video_bitrate, c.video_bitrate);
  if (c.video_codec == MPEG_VIDEO_MPEG2) {
    static const std::map<std::string, int> profiles = {{"Main", 4}, {"Simple", 5}, {"High", 1}};
    // For MPEG-2 the profile is in bits 6 to 4 and the level in bits 3 to 0: 0x48 is profile 4
    // with level 8, Main at Main. A profile outside the table makes at() throw, which fails the
    // test.
    EXPECT_EQ((info.profile_level >> 4) & 7, profiles.at(video["profile"]));
    EXPECT_EQ(info.profile_level & 0xF, number(video, "level"));
    EXPECT_NE(info.video_pid, 0);

  } else {
    static const std::map<std::string, int> profiles = {{"High", 100}, {"Main", 77}, {"Baseline", 66}};
    // For H.264 the profile number fills the second byte and the level the lowest: High at level
    // 4.0 is 100 << 8 | 40, or 0x6428.
    EXPECT_EQ((info.profile_level >> 8) & 0xFF, profiles.at(video["profile"]));
    EXPECT_EQ(info.profile_level & 0xFF, number(video, "level"));
    // The PID is recorded for MPEG-2 video alone; the key-frame tests likewise expect no index for
    // H.264.
    EXPECT_EQ(info.video_pid, 0);
  }

  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(info.audio_codec, c.audio_codec);
  // For DTS the walker reports the codec but no sample rate or channel count, so ffprobe's values
  // are not compared.
  EXPECT_EQ(info.sample_rate, c.audio_codec == MPEG_AUDIO_DTS ? 0 : number(audio, "sample_rate"));
  EXPECT_EQ(info.audio_channels, c.audio_codec == MPEG_AUDIO_DTS ? 0 : number(audio, "channels"));
  // ADTS and DTS headers carry no bit rate of their own.
  bool rated = c.audio_codec != MPEG_AUDIO_DTS && c.audio_codec < MPEG_AUDIO_AAC_BASE;
  EXPECT_EQ(info.audio_bitrate, rated ? number(audio, "bit_rate") : 0);
  EXPECT_GT(info.bitrate, 0);
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, StreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

// ---- hand-made packets ----

using zm_mpeg_test::Bytes;
using zm_mpeg_test::operator+;

// One 188-byte packet; an adaptation field carries the PCR (when pcr >= 0)
// and stuffs a short payload. adaptation_length forces that field's length.
Bytes packet(int pid, bool start, int counter, const Bytes &payload, int64_t pcr = -1,
             int adaptation_length = -1) {
  // The second byte joins the unit start flag with the top five bits of the PID: a start on PID
  // 0x101 gives 0x41 0x01. The flags that tell whether an adaptation field or payload follows are
  // added to p[3] below.
  Bytes p = {0x47, static_cast<uint8_t>((start ? 0x40 : 0) | pid >> 8), static_cast<uint8_t>(pid),
             static_cast<uint8_t>(counter & 0x0F)};
  // The forced length is written as given, even past the end of the packet, and the payload
  // argument is ignored. This is how a damaged packet is made.
  if (adaptation_length >= 0) {
    p[3] |= 0x30;
    p.push_back(static_cast<uint8_t>(adaptation_length));
    while (p.size() < 188) p.push_back(0xFF);
    return p;
  }
  // A payload that fills the packet needs no adaptation field. Bytes beyond 184 are dropped; the
  // caller has to send them in further packets.
  if (pcr < 0 && payload.size() >= 184) {
    p[3] |= 0x10;
    p.insert(p.end(), payload.begin(), payload.begin() + 184);
    return p;
  }
  // The adaptation field needs a length byte and a flags byte, and six more for a PCR. That leaves
  // room for 182 bytes of payload, or 176 with a PCR.
  size_t fixed = pcr >= 0 ? 8 : 2;
  size_t take = std::min(payload.size(), 184 - fixed);
  // 0x30 announces an adaptation field and a payload, 0x20 the field alone.
  p[3] |= take ? 0x30 : 0x20;
  // The length does not count its own byte. With a PCR and 176 bytes of payload it is 7: one byte
  // of flags and six of PCR, with no stuffing.
  p.push_back(static_cast<uint8_t>(183 - take));
  p.push_back(pcr >= 0 ? 0x10 : 0x00);
  if (pcr >= 0) {
    // The 33-bit base is spread over four bytes and the top bit of the fifth; 0x7E sets the
    // reserved bits and the 27 MHz extension is 0. A pcr of 90000 becomes 00 00 AF C8 7E 00.
    p.insert(p.end(), {static_cast<uint8_t>(pcr >> 25), static_cast<uint8_t>(pcr >> 17),
                       static_cast<uint8_t>(pcr >> 9), static_cast<uint8_t>(pcr >> 1),
                       static_cast<uint8_t>((pcr & 1) << 7 | 0x7E), 0});
  }
  while (p.size() < 188 - take) p.push_back(0xFF);
  // The stuffing above has brought the packet to 188 - take bytes, so the payload ends exactly at
  // its last byte.
  p.insert(p.end(), payload.begin(), payload.begin() + take);
  return p;
}

// A table section behind a pointer field of 0, the packet stuffed with 0xFF.
Bytes psi_packet(int pid, int counter, const Bytes &section) {
  Bytes payload = Bytes{0} + section;
  // Fills up to a whole payload, so that packet adds no adaptation field. A section longer than
  // 183 bytes would be cut off here.
  payload.resize(184, 0xFF);
  return packet(pid, true, counter, payload);
}

// section_length covers the bytes after it, the (unchecked) CRC included.
Bytes section(uint8_t table_id, int length_adjust, const Bytes &body) {
  // One program gives a 9-byte body and a length of 13. length_adjust changes the announced length
  // alone and leaves the bytes as they are, which makes a table that misstates its own size.
  int length = static_cast<int>(body.size()) + 4 + length_adjust;
  return Bytes{table_id, static_cast<uint8_t>(0xB0 | length >> 8), static_cast<uint8_t>(length)} + body +
         Bytes{0, 0, 0, 0};
}

Bytes pat(const std::vector<std::pair<int, int>> &programs, int length_adjust = 0) {
  // The fixed part is the stream id 1, the version byte and the section numbers 0 of 0. Each
  // program adds four bytes: program 1 on PID 0x100 gives 00 01 E1 00. Program number 0 names the
  // network PID and not a program.
  Bytes body = {0x00, 0x01, 0xC1, 0x00, 0x00};
  for (auto [number, pid] : programs)
    body = body + Bytes{static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                        static_cast<uint8_t>(0xE0 | pid >> 8), static_cast<uint8_t>(pid)};
  return section(0x00, length_adjust, body);
}

// info_length is just the number announced; no descriptor bytes are written for it, so a value
// above 0 makes the walker step over whatever follows.
struct EsEntry {
  int type, pid, info_length;
};

Bytes pmt(const std::vector<EsEntry> &streams, int program_info_length = 0) {
  // As with the entries, program_info_length is announced without descriptors behind it. The value
  // 900 in the table cases therefore points far past the section.
  Bytes body = {0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00,
                static_cast<uint8_t>(0xF0 | program_info_length >> 8), static_cast<uint8_t>(program_info_length)};
  for (const EsEntry &e : streams)
    body = body + Bytes{static_cast<uint8_t>(e.type), static_cast<uint8_t>(0xE0 | e.pid >> 8),
                        static_cast<uint8_t>(e.pid), static_cast<uint8_t>(0xF0 | e.info_length >> 8),
                        static_cast<uint8_t>(e.info_length)};
  return section(0x02, 0, body);
}

// A PES packet whose header carries a time stamp (a PTS of 0).
Bytes pes_with_pts(uint8_t stream_id, const Bytes &payload) {
  // The packet length of 0 leaves the end open, which is allowed for video in a transport stream.
  // The flags 0x80 announce a PTS alone and 0x05 its five bytes, so the payload begins at byte 14.
  return Bytes{0, 0, 1, stream_id, 0, 0, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01} + payload;
}

// MPEG-2 sequence header, 720 x 576, 16:9, 25 frames/s, Main at Main.
Bytes mpeg2_video_payload() {
  BitWriter w;
  // After the start code come width, height, the aspect code 3 for 16:9 and the rate code 3 for 25
  // frames/s.
  w.put(0x000001B3, 32).put(720, 12).put(576, 12).put(3, 4).put(3, 4);
  w.put(0x3FFFF, 18).put(1, 1).put(112, 10).put(0, 3);
  // The sequence extension is what marks the stream as MPEG-2; 0x48 is Main at Main, followed by
  // the interlaced flag value and 4:2:0 chroma.
  w.put(0x000001B5, 32).put(1, 4).put(0x48, 8).put(0, 1).put(1, 2).put(0, 15);
  Bytes out = w.data();
  // Padding to 300 bytes makes the PES packet 314 bytes long, too much for one transport packet,
  // so the walker has to join two.
  out.resize(300, 0);
  return pes_with_pts(0xE0, out);
}

// MPEG-1 Layer II, 192 kbit/s, 48000 Hz, stereo.
Bytes mp2_audio_payload() { return pes_with_pts(0xC0, Bytes{0xFF, 0xFD, 0xA4, 0x00} + Bytes(100, 0)); }

constexpr int kPmtPid = 0x100, kVideoPid = 0x101, kAudioPid = 0x102;

// The good tables of one program with MPEG-2 video and MPEG-1 audio.
Bytes good_tables(int counter) {
  // Both PIDs get the same counter value. It must differ from that of the packet sent before on
  // the same PID, since a repeated counter is taken for a duplicate and its payload skipped.
  return psi_packet(0, counter, pat({{1, kPmtPid}})) +
         psi_packet(kPmtPid, counter, pmt({{0x02, kVideoPid, 0}, {0x03, kAudioPid, 0}}));
}

// Video (two packets, the first with a PCR) and audio, then a second PCR.
Bytes elementary_packets() {
  Bytes video = mpeg2_video_payload();
  // Goes on at byte 176 because the first packet carries a PCR and has room for just that much;
  // the second takes the other 138 bytes.
  Bytes second(video.begin() + 176, video.end());
  // The clock runs from 90000 to 270000, so the play time is 180000 / 90 = 2000 ms. The last
  // packet has no payload and serves only to carry the second PCR.
  return packet(kVideoPid, true, 0, video, 90000) + packet(kVideoPid, false, 1, second) +
         packet(kAudioPid, true, 0, mp2_audio_payload()) + packet(kVideoPid, false, 2, {}, 90000 + 2 * 90000);
}

struct TableCase {
  int line;
  const char *name;
  Bytes stream;
  int kind;
  int video_codec;
  int audio_codec;
  int64_t duration_ms;
};

void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

std::vector<TableCase> table_cases() {
  // A pointer field of 255 and a section of 1000 bytes cannot fit the
  // 1024-byte collection buffer: it must be dropped, or the entry would stay
  // full and ignore every later association.
  Bytes long_pat_start = Bytes{255} + Bytes(183, 0xFF);
  // The 183 bytes of the first packet and these 72 make up the 255 skipped by the pointer field.
  // The section then starts with length bits 0x3E8, or 1000.
  Bytes long_pat_rest = Bytes(72, 0xFF) + Bytes{0x00, 0xB3, 0xE8} + Bytes(109, 0);
  // Pointer byte, 255 skipped bytes and a section of 3 + 1000 make 1259 bytes. Eight packets of
  // 184 would bring enough for it, so it is the buffer and not the stream that falls short. They
  // use up counters 0 to 7, and the good tables go on with 8.
  Bytes unfit = packet(0, true, 0, long_pat_start) + packet(0, false, 1, long_pat_rest);
  for (int i = 2; i < 8; ++i) unfit = unfit + packet(0, false, i, Bytes(184, 0));
  // A video entry whose ES_info_length runs past the section, with an audio
  // entry in the stuffing behind the section: only the section counts.
  Bytes overrun_pmt = pmt({{0x02, kVideoPid, 40}});
  Bytes overrun = psi_packet(0, 0, pat({{1, kPmtPid}})) +
                  psi_packet(kPmtPid, 0,
                             overrun_pmt + Bytes(20, 0xFF) +
                                 Bytes{0x03, 0xE0 | kAudioPid >> 8, kAudioPid & 0xFF, 0xF0, 0x00});
  // A program map that cannot be used still leaves kind and play time in place, because the PCRs
  // are read without it: those rows expect codec 0 and 2000 ms. With no program, or with two, the
  // play time is 0 as well. The short association announces 5 bytes, less than the 9 that its
  // fixed part and the CRC take.
  return {
      {__LINE__, "good", good_tables(0) + elementary_packets(), MPEG_KIND_TS, MPEG_VIDEO_MPEG2, 6, 2000},
      {__LINE__, "association_too_long_for_buffer", unfit + good_tables(8) + elementary_packets(),
       MPEG_KIND_TS, MPEG_VIDEO_MPEG2, 6, 2000},
      {__LINE__, "association_too_short", psi_packet(0, 0, pat({{1, kPmtPid}}, -8)) + good_tables(1) +
       elementary_packets(), MPEG_KIND_TS, MPEG_VIDEO_MPEG2, 6, 2000},
      {__LINE__, "program_info_past_section",
       psi_packet(0, 0, pat({{1, kPmtPid}})) +
           psi_packet(kPmtPid, 0, pmt({{0x02, kVideoPid, 0}, {0x03, kAudioPid, 0}}, 900)) + elementary_packets(),
       MPEG_KIND_TS, 0, 0, 2000},
      {__LINE__, "es_info_past_section", overrun + elementary_packets(), MPEG_KIND_TS, 0, 0, 2000},
      {__LINE__, "network_pid_only", psi_packet(0, 0, pat({{0, 0x10}})) + elementary_packets(),
       MPEG_KIND_NONE, 0, 0, 0},
      {__LINE__, "two_programs", psi_packet(0, 0, pat({{1, kPmtPid}, {2, 0x200}})) + elementary_packets(),
       MPEG_KIND_TS_PROGRAMS, 0, 0, 0},
  };
}

class TableTest : public ::testing::TestWithParam<TableCase> {
 protected:
  void SetUp() override { upnp_mem_init(); }
};

TEST_P(TableTest, WalksOnlyTheCollectedSections) {
  const TableCase &c = GetParam();
  MediaDir dir(std::string("mpeg-tables-") + c.name);
  std::string path = dir.file("stream.ts");
  zm_test::write_file(path, std::string(c.stream.begin(), c.stream.end()));
  mpeg_stream_info info{};
  int64_t duration = -1;
  ASSERT_TRUE(zm_mpeg_test::walk_ts_file(path, &info, &duration));
  EXPECT_EQ(info.kind, c.kind);
  EXPECT_EQ(info.video_codec, c.video_codec);
  EXPECT_EQ(info.audio_codec, c.audio_codec);
  EXPECT_EQ(duration, c.duration_ms);
  // The picture size, PID and sample rate make sense only in rows whose program map is read.
  if (c.video_codec) {
    EXPECT_EQ(info.width, 720);
    EXPECT_EQ(info.height, 576);
    EXPECT_EQ(info.video_pid, kVideoPid);
    EXPECT_EQ(info.sample_rate, 48000);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, TableTest, ::testing::ValuesIn(table_cases()),
                         [](const ::testing::TestParamInfo<TableCase> &i) { return std::string(i.param.name); });

// ---- detection ----

struct DetectCase {
  int line;
  const char *name;
  Bytes data;
  int32_t length;  // -1: the whole data
  int32_t position, packet_size, kind;
};

Bytes plain_packets(int count) {
  Bytes out;
  // PID 0x1FFF marks null packets, so detection rests on the sync bytes and their distance, with
  // no help from the content.
  for (int i = 0; i < count; ++i) out = out + packet(0x1FFF, false, i, Bytes(184, 0));
  return out;
}

Bytes prefixed_packets(int count, uint8_t prefix) {
  Bytes out;
  // The prefix byte given is the last of the four; with 0 the whole prefix is zero.
  for (int i = 0; i < count; ++i) out = out + Bytes{0, 0, 0, prefix} + packet(0x1FFF, false, i, Bytes(184, 0));
  return out;
}

std::vector<DetectCase> detect_cases() {
  Bytes second_stamped = prefixed_packets(3, 0);
  // Byte 195 is the last prefix byte of the second packet. The first prefix alone looks like the
  // zero layout, so the later ones have to be examined too.
  second_stamped[195] = 0x12;
  return {
      {__LINE__, "plain_after_junk", Bytes(100, 0x11) + plain_packets(3), -1, 100, 188, MPEG_KIND_TS},
      {__LINE__, "zero_prefixes", prefixed_packets(3, 0), -1, 0, 192, MPEG_KIND_TS_ZERO_PREFIX},
      {__LINE__, "time_stamps", prefixed_packets(3, 0x5A), -1, 0, 192, MPEG_KIND_TS_TIMESTAMPED},
      {__LINE__, "second_prefix_stamped", second_stamped, -1, 0, 192, MPEG_KIND_TS_TIMESTAMPED},
      {__LINE__, "no_sync", Bytes(1000, 0x11), -1, -1, 0, 0},
      {__LINE__, "sync_beyond_193_positions", Bytes(200, 0x11) + plain_packets(3), -1, -1, 0, 0},
      // Bytes past the data are what an earlier parse left in the buffer.
      {__LINE__, "stale_bytes_past_the_data", Bytes(600, 0x47), 100, -1, 0, 0},
  };
}

void PrintTo(const DetectCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, FindsPacketSizeAndKind) {
  const DetectCase &c = GetParam();
  int32_t size = 0, kind = 0;
  // The length can be shorter than the data, which puts sync bytes within reach of a search that
  // runs past it.
  int32_t length = c.length < 0 ? static_cast<int32_t>(c.data.size()) : c.length;
  int32_t position = ts_detect(c.data.data(), length, &size, &kind);
  EXPECT_EQ(position, c.position);
  // Size and kind are not compared when nothing was found.
  if (c.position >= 0) {
    EXPECT_EQ(size, c.packet_size);
    EXPECT_EQ(kind, c.kind);
  }
}

INSTANTIATE_TEST_SUITE_P(Detect, DetectTest, ::testing::ValuesIn(detect_cases()),
                         [](const ::testing::TestParamInfo<DetectCase> &i) { return std::string(i.param.name); });

// ---- the packet walker ----

struct SyncCase {
  int line;
  const char *name;
  Bytes data;
  int32_t packet_size;
  std::vector<int32_t> sync_offsets;  // of the packets walked, in order
  bool ends;                          // the walk ends at the end of the data
};

std::vector<SyncCase> sync_cases() {
  Bytes four = plain_packets(4);
  // The cut at 376 lies after two whole packets. With 50 bytes of junk the third starts at 426 and
  // the fourth at 614.
  Bytes small_gap = Bytes(four.begin(), four.begin() + 376) + Bytes(50, 0x11) + Bytes(four.begin() + 376, four.end());
  // 400 bytes of junk are more than two packets, or 376 bytes, so the walk is expected to give up
  // here even though good packets follow.
  Bytes lost = Bytes(four.begin(), four.begin() + 376) + Bytes(400, 0x11) + Bytes(four.begin() + 376, four.end());
  // The first two prefixes begin with a sync byte and the first packet's own
  // sync byte is damaged: the search must not take a prefix byte for a sync
  // byte and start a packet four bytes before the buffer.
  Bytes stamped = prefixed_packets(4, 0);
  // Taking byte 0 for a sync byte would put its unit at -4. The first intact packet has its sync
  // byte at 192 + 4 = 196, where the expected offsets begin.
  stamped[0] = stamped[192] = 0x47;
  stamped[4] = 0x00;
  return {
      {__LINE__, "clean", four, 188, {0, 188, 376, 564}, true},
      {__LINE__, "gap_within_two_packets", small_gap, 188, {0, 188, 426, 614}, true},
      {__LINE__, "gap_beyond_two_packets", lost, 188, {0, 188}, false},
      {__LINE__, "prefix_bytes_look_like_sync", stamped, 192, {196, 388, 580}, true},
  };
}

void PrintTo(const SyncCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

class SyncTest : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncTest, ResynchronisesWithinTwoPackets) {
  const SyncCase &c = GetParam();
  Bytes data = c.data;
  ts_reader reader;
  ts_reader_init(&reader, data.data(), static_cast<int32_t>(data.size()), 0, c.packet_size, nullptr, 0);
  std::vector<int32_t> seen;
  // The bound turns a reader that stops moving forward into a failed comparison instead of an
  // endless loop.
  for (int i = 0; i < 100; ++i) {
    int32_t at = ts_packet_sync(&reader);
    if (at < 0) break;
    seen.push_back(at);
    ts_packet_advance(&reader);
  }
  EXPECT_EQ(seen, c.sync_offsets);
  // A negative offset ends the loop both at the end of the data and after a lost sync; reader.end
  // tells the two apart.
  EXPECT_EQ(reader.end != 0, c.ends);
}

INSTANTIATE_TEST_SUITE_P(Sync, SyncTest, ::testing::ValuesIn(sync_cases()),
                         [](const ::testing::TestParamInfo<SyncCase> &i) { return std::string(i.param.name); });

// fill is the number of payload bytes expected in the buffer and state the one the entry is left
// in. Two full payloads make 368.
struct CollectCase {
  int line;
  const char *name;
  Bytes data;
  int32_t fill, state;
};

std::vector<CollectCase> collect_cases() {
  // Seven payloads are 1288 bytes, more than the 1024 of the buffer: the last is cut to fit and
  // collecting is switched off.
  Bytes full = packet(0x100, true, 0, Bytes(184, 1));
  for (int i = 1; i < 7; ++i) full = full + packet(0x100, false, i, Bytes(184, 1));
  return {
      {__LINE__, "repeated_counter_taken_once",
       packet(0x100, true, 0, Bytes(184, 1)) + packet(0x100, true, 0, Bytes(184, 1)) +
           packet(0x100, false, 1, Bytes(184, 1)),
       368, TS_PID_COLLECTING},
      {__LINE__, "waits_for_unit_start",
       packet(0x100, false, 0, Bytes(184, 1)) + packet(0x100, true, 1, Bytes(184, 1)) +
           packet(0x100, false, 2, Bytes(184, 1)),
       368, TS_PID_COLLECTING},
      {__LINE__, "other_pid_ignored", packet(0x200, true, 0, Bytes(184, 1)), 0, TS_PID_WAITING},
      {__LINE__, "adaptation_field_past_packet", packet(0x100, true, 0, {}, -1, 200), 0, TS_PID_COLLECTING},
      {__LINE__, "stops_when_full", full, 1024, TS_PID_OFF},
  };
}

void PrintTo(const CollectCase &c, std::ostream *os) { *os << c.name << " (line " << c.line << ")"; }

class CollectTest : public ::testing::TestWithParam<CollectCase> {};

TEST_P(CollectTest, AppendsEachPayloadOnce) {
  const CollectCase &c = GetParam();
  Bytes data = c.data;
  ts_reader reader;
  ts_reader_init(&reader, data.data(), static_cast<int32_t>(data.size()), 0, 188, nullptr, 0);
  uint8_t buffer[TS_PID_BUFFER_SIZE];
  // The entry starts empty and waiting, so payload counts from the first unit start on PID 0x100.
  // The buffer is this test's own and must live as long as the entry.
  ts_pid_entry entry = {0x100, 2, -1, TS_PID_WAITING, 0, TS_PID_BUFFER_SIZE, buffer};
  // The work is done in the condition: the call returns 0 as long as there may be more, and the
  // bound ends a walk that does not stop.
  for (int i = 0; i < 100 && ts_next_packet(&reader, &entry, 1) == 0; ++i) {
  }
  EXPECT_EQ(entry.fill, c.fill);
  EXPECT_EQ(entry.state, c.state);
}

INSTANTIATE_TEST_SUITE_P(Collect, CollectTest, ::testing::ValuesIn(collect_cases()),
                         [](const ::testing::TestParamInfo<CollectCase> &i) { return std::string(i.param.name); });

// ---- the timed call ----

using zm_mpeg_test::close_walked_file;
using zm_mpeg_test::TimedWalk;

// Reads the first buffer, waits until the caller has given up, then walks:
// every later read fails, and the walk must still come back.
void ts_walk_after_give_up(void *argument) {
  auto *t = static_cast<TimedWalk *>(argument);
  mpeg_buffer_guard guard;
  int32_t got = upnp_file_read_fully(t->file, mpeg_buffer(), MPEG_BUFFER_SIZE);
  // Waits at most about 10 s in steps of 1 ms, so a cancellation that never comes cannot hang the
  // test.
  for (int i = 0; i < 10000 && !upnp_thread_cancelled(); ++i) usleep(1000);
  // Gets the full file size with a buffer that holds just the start, so the walk does try to read
  // on.
  mpeg_ts_walk(got, t->size, t->file, &t->info, &t->duration);
  // Reached only if the walk returned, which the test checks afterwards.
  t->walked = true;
}

TEST(TimedWalkTest, GivenUpWalkReturnsWithWhatItRead) {
  upnp_mem_init();
  // Tables first, then null packets with a PCR every 16 packets (0.1 s
  // apart), the elementary streams only past the first buffer.
  Bytes stream = good_tables(0);
  int64_t pcr = 0;
  for (int i = 0; stream.size() < 4 * MPEG_BUFFER_SIZE; ++i) {
    // With no payload the packet is nothing but an adaptation field; a pcr of -1 leaves the clock
    // out of it.
    stream = stream + packet(0x1FFF, false, i, {}, i % 16 == 0 ? pcr : -1);
    if (i % 16 == 0) pcr += 9000;
  }
  // Behind four buffers of packets the video header lies out of reach, so finding a codec would
  // mean that a later read succeeded.
  stream = stream + elementary_packets();
  MediaDir dir("mpeg-timed");
  std::string path = dir.file("stream.ts");
  zm_test::write_file(path, std::string(stream.begin(), stream.end()));

  TimedWalk t;
  // The file is opened here, but closing it is left to close_walked_file, which also clears the
  // pointer.
  t.file = upnp_file_open_read(path.c_str());
  ASSERT_NE(t.file, nullptr);
  t.size = static_cast<int64_t>(stream.size());
  // The worker reads its first buffer within the second the caller waits.
  EXPECT_EQ(safe_fun_call(ts_walk_after_give_up, &t, close_walked_file, 1000), 0);
  EXPECT_TRUE(t.walked);
  EXPECT_EQ(t.file, nullptr) << "the clean-up closes the file of a given-up walk";
  EXPECT_EQ(t.info.kind, MPEG_KIND_TS);
  // The tables were read, hence the kind, but no video packet was.
  EXPECT_EQ(t.info.video_codec, 0);
  // Only the PCRs of the first buffer were read.
  EXPECT_GT(t.duration, 0);
  // pcr / 90 is the clock range of the whole stream in milliseconds. One buffer out of four covers
  // about a quarter of it, well below the half allowed.
  EXPECT_LT(t.duration, pcr / 90 / 2);
}

}  // namespace
