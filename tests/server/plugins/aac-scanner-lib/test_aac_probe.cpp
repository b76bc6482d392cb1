// The configuration probe on ffmpeg-made streams, on HE-AAC vectors built
// from them, on AudioSpecificConfig bytes and on bad arguments; the trace
// texts it hands to the scanners' hook.

#include <gtest/gtest.h>

#include <ostream>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aac_scanner_lib_impl.h"
#include "aac_test_support.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "zm_test_util.h"

namespace {

// Test cases print as their source line.
using aac_test::operator<<;

// The AAC file parser hands the probe this many bytes from the first sync.
constexpr size_t PARSER_BUFFER = 6288;

// Fields stand in the order in which the tables write them: return code, stream kind, rate,
// channels. In those tables kind 1 is plain LC, 2 adds SBR, 3 adds PS and 5 is LTP. A refusal
// reads {14, 0, 0, 0}.
struct Answer {
  int32_t rc;
  int32_t kind;
  int32_t rate;
  int32_t channels;
};

// Only the first `limit` bytes are handed over, so a long stream is judged by its opening frames,
// as in the file parser.
Answer probe(const std::vector<uint8_t> &data, size_t limit = PARSER_BUFFER) {
  // A private copy of exactly the bytes handed over, so that any read past
  // them is an address error.
  std::vector<uint8_t> buffer(data.begin(), data.begin() + std::min(limit, data.size()));
  // Zeroed first, so that the zeros expected in a refused case show that the probe wrote nothing
  // to the record.
  aac_config_params params = {0, 0, 0};
  // data() of an empty vector may be null; the literal keeps the pointer non-null, so that an
  // empty input is refused for its size and not for its pointer.
  int32_t rc = aac_decode_config(buffer.empty() ? reinterpret_cast<const uint8_t *>("") : buffer.data(),
                                 static_cast<int32_t>(buffer.size()), &params);
  return {rc, params.stream_kind, params.sampling_rate, params.channels};
}

std::string ffmpeg_stream(const char *name, int rate, int channels, const char *bitrate,
                          std::vector<std::string> extra = {}) {
  std::vector<std::string> options = {"-ac", std::to_string(channels), "-c:a", "aac", "-b:a", bitrate};
  // The extra options follow the common ones, and "-f adts" comes last so that it stands directly
  // before whatever output ffmpeg_media adds.
  options.insert(options.end(), extra.begin(), extra.end());
  options.insert(options.end(), {"-f", "adts"});
  return aac_test::ffmpeg_media(name, aac_test::test_signal(rate, channels), options);
}

// ---- Streams made by ffmpeg ----

struct StreamAnswer {
  int line;
  const char *name;
  int rate;
  int channels;
  const char *bitrate;
  std::vector<std::string> options;
  Answer expected;
};

class ProbeFfmpeg : public ::testing::TestWithParam<StreamAnswer> {};

TEST_P(ProbeFfmpeg, KindRateChannels) {
  const StreamAnswer &c = GetParam();
  std::string path = ffmpeg_stream(c.name, c.rate, c.channels, c.bitrate, c.options);
  if (path.empty()) GTEST_SKIP() << "ffmpeg is missing or cannot make " << c.name;
  Answer got = probe(aac_test::read_bytes(path));
  EXPECT_EQ(got.rc, c.expected.rc) << "line " << c.line;
  EXPECT_EQ(got.kind, c.expected.kind) << "line " << c.line;
  EXPECT_EQ(got.rate, c.expected.rate) << "line " << c.line;
  EXPECT_EQ(got.channels, c.expected.channels) << "line " << c.line;
}

// The 24000 Hz row guards against doubling the rate merely because it is low: with no SBR in the
// frame it stays 24000. AAC Main and six channels are refused with 14. "-strict -2" lets ffmpeg
// use encoder features it marks as experimental.
const StreamAnswer FFMPEG_ANSWERS[] = {
    {__LINE__, "stereo44k_lc.aac", 44100, 2, "128k", {}, {0, 1, 44100, 2}},
    {__LINE__, "mono24k_lc.aac", 24000, 1, "48k", {}, {0, 1, 24000, 1}},
    {__LINE__, "stereo48k_ltp.aac", 48000, 2, "128k", {"-profile:a", "aac_ltp", "-aac_ltp", "1", "-strict", "-2"},
     {0, 5, 48000, 2}},
    {__LINE__, "stereo44k_main.aac", 44100, 2, "128k", {"-profile:a", "aac_main", "-aac_pred", "1"}, {14, 0, 0, 0}},
    {__LINE__, "surround48k.aac", 48000, 6, "192k", {}, {14, 0, 0, 0}},
};

// GoogleTest allows only letters, digits and underscores in a parameter name, so the extension is
// cut: stereo44k_lc.aac gives stereo44k_lc. The parts before the dot must stay unique.
std::string answer_name(const ::testing::TestParamInfo<StreamAnswer> &info) {
  std::string name = info.param.name;
  return name.substr(0, name.find('.'));
}

INSTANTIATE_TEST_SUITE_P(Aac, ProbeFfmpeg, ::testing::ValuesIn(FFMPEG_ANSWERS), answer_name);

// The probe falls back to ADTS when the bytes fail as a raw configuration. Were the object type 29
// of the first attempt kept, the plain LC stream would come out as kind 3 or with a wrong rate.
TEST(ProbeFfmpegPrefix, ARefusedConfigurationLeavesNothingForTheAdtsParse) {
  std::string path = ffmpeg_stream("stereo44k_lc.aac", 44100, 2, "128k");
  if (path.empty()) GTEST_SKIP() << "ffmpeg is missing or cannot make stereo44k_lc.aac";
  // Three bytes that begin an AudioSpecificConfig of object type 29 (SBR
  // and PS) and then fail: the ADTS stream after them is plain LC.
  std::vector<uint8_t> data = {0xE8, 0x00, 0x00};
  std::vector<uint8_t> stream = aac_test::read_bytes(path);
  data.insert(data.end(), stream.begin(), stream.end());
  Answer got = probe(data);
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.kind, 1);
  EXPECT_EQ(got.rate, 44100);
  EXPECT_EQ(got.channels, 2);
}

// ---- HE-AAC vectors ----

struct VectorCase {
  int line;
  const char *name;
  int channels;  // of the LC stream the vector is made from
  aac_test::SbrVector sbr;
  const char *profile;  // what ffprobe must say ("" either HE-AAC profile)
  int probe_channels;   // what ffprobe must count (0 not checked)
  // The rate here is the SBR output rate, twice that of the core: 24000 gives 48000. With PS
  // found, a mono core counts as 2 channels.
  Answer expected;
};

// Sets only these five switches; iid_mode, ps_envelopes and header keep the defaults of SbrVector,
// and the PS mode test changes them afterwards.
aac_test::SbrVector sbr(bool pair, bool coupling, bool ps, bool crc = false, bool wrong_crc = false) {
  aac_test::SbrVector v;
  v.pair = pair;
  v.coupling = coupling;
  v.ps = ps;
  v.crc = crc;
  v.wrong_crc = wrong_crc;
  return v;
}

// Makes (once) the HE-AAC vector of a case from a 24 kHz LC stream.
std::vector<uint8_t> he_vector(const VectorCase &c) {
  // Mono and stereo cores need separate file names, since all vectors of one channel count share a
  // source. The last two options switch off noise substitution and intensity stereo in the
  // encoder.
  std::string source = ffmpeg_stream(c.channels == 1 ? "mono24k_core.aac" : "stereo24k_core.aac", 24000,
                                     c.channels, c.channels == 1 ? "32k" : "48k", {"-aac_pns", "0", "-aac_is", "0"});
  if (source.empty()) return {};
  return aac_test::add_sbr(aac_test::read_bytes(source), c.sbr);
}

class ProbeHeAac : public ::testing::TestWithParam<VectorCase> {};

// Each vector is checked up to three ways: by ffprobe where it is installed, by the probe as ADTS,
// and by the probe as a raw block behind a two-byte configuration.
TEST_P(ProbeHeAac, SbrAndPsFoundInTheFirstFrame) {
  const VectorCase &c = GetParam();
  std::vector<uint8_t> vector = he_vector(c);
  if (vector.empty()) GTEST_SKIP() << "ffmpeg is missing or cannot make the 24 kHz LC stream";
  if (aac_test::have_program("ffprobe")) {
    // The vector is what a real decoder takes for HE-AAC.
    std::string path = aac_test::media_dir() + "/" + c.name + ".part" + std::to_string(getpid());
    // The process id in the file name keeps test processes running side by side from overwriting
    // or deleting each other's vector.
    aac_test::write_bytes(path, vector);
    std::string out = aac_test::capture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                         "stream=profile,sample_rate,channels", "-of",
                                         "default=noprint_wrappers=1", path});
    unlink(path.c_str());
    // A mono HE-AAC stream may carry PS without saying so in its header, so
    // ffmpeg takes every one for HE-AACv2 and decodes it to stereo.
    EXPECT_TRUE(out.find("profile=HE-AAC\n") != std::string::npos ||
                out.find("profile=HE-AACv2\n") != std::string::npos)
        << out << " line " << c.line;
    if (*c.profile) {
      // The newline is part of the match: without it "profile=HE-AAC" would also be found in
      // "profile=HE-AACv2".
      EXPECT_NE(out.find(std::string("profile=") + c.profile + "\n"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("sample_rate=48000"), std::string::npos) << out;
    if (c.probe_channels) {
      EXPECT_NE(out.find("channels=" + std::to_string(c.probe_channels)), std::string::npos) << out;
    }
  }
  Answer got = probe(vector);
  EXPECT_EQ(got.rc, c.expected.rc) << "line " << c.line;
  EXPECT_EQ(got.kind, c.expected.kind) << "line " << c.line;
  EXPECT_EQ(got.rate, c.expected.rate) << "line " << c.line;
  EXPECT_EQ(got.channels, c.expected.channels) << "line " << c.line;

  // The same first frame under an AudioSpecificConfig of AAC LC at 24000 Hz:
  // implicit signalling, the frame decides.
  std::vector<aac_test::AdtsFrame> frames = aac_test::split_adts(vector);
  // Must stop the test here, because frames[0] is read on the next line.
  ASSERT_FALSE(frames.empty());
  // Seven bytes is the length of an ADTS header without a CRC; a frame with one would need nine.
  // The frame length counts the header too, so it marks the end of the raw block.
  std::vector<uint8_t> raw(vector.begin() + 7, vector.begin() + frames[0].length);
  // 0x13 0x08 is 00010 0110 0001 000: object type 2 (LC), rate index 6 (24000 Hz), one channel.
  // With 0x10 as second byte the channel field is 0010, two channels.
  const uint8_t asc[2] = {0x13, static_cast<uint8_t>(c.channels == 1 ? 0x08 : 0x10)};
  aac_config_params params = {0, 0, 0};
  ASSERT_EQ(mp4_decode_config(asc, 2, raw.data(), static_cast<int32_t>(raw.size()), &params), 0);
  EXPECT_EQ(params.stream_kind, c.expected.kind) << "line " << c.line;
  EXPECT_EQ(params.sampling_rate, 48000);
  EXPECT_EQ(params.channels, c.expected.channels);
}

// In the last row the extension's CRC does not match: the probe then reports SBR on one channel
// and no PS, while ffprobe is still expected to say HE-AACv2 with two channels.
const VectorCase VECTORS[] = {
    {__LINE__, "he_mono", 1, sbr(false, false, false), "", 0, {0, 2, 48000, 1}},
    {__LINE__, "he_stereo", 2, sbr(true, false, false), "HE-AAC", 2, {0, 2, 48000, 2}},
    {__LINE__, "he_stereo_coupled", 2, sbr(true, true, false), "HE-AAC", 2, {0, 2, 48000, 2}},
    {__LINE__, "he_mono_ps", 1, sbr(false, false, true), "HE-AACv2", 2, {0, 3, 48000, 2}},
    {__LINE__, "he_mono_ps_crc", 1, sbr(false, false, true, true), "HE-AACv2", 2, {0, 3, 48000, 2}},
    {__LINE__, "he_mono_ps_wrong_crc", 1, sbr(false, false, true, true, true), "HE-AACv2", 2, {0, 2, 48000, 1}},
};

std::string vector_name(const ::testing::TestParamInfo<VectorCase> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Aac, ProbeHeAac, ::testing::ValuesIn(VECTORS), vector_name);

TEST(ProbeHeAacPs, UnusablePsModesStillReportPs) {
  VectorCase c = {__LINE__, "he_mono_ps_mode6", 1, sbr(false, false, true), "", 2, {0, 3, 48000, 2}};
  // PS counts as present even when its parameters cannot be used, so kind 3 and two channels are
  // still expected.
  c.sbr.iid_mode = 6;
  std::vector<uint8_t> vector = he_vector(c);
  if (vector.empty()) GTEST_SKIP() << "ffmpeg is missing or cannot make the 24 kHz LC stream";
  Answer got = probe(vector);
  EXPECT_EQ(got.kind, 3);
  EXPECT_EQ(got.channels, 2);

  // Back to mode 0, so that the missing envelopes are the only thing that differs from an ordinary
  // PS frame.
  c.sbr.iid_mode = 0;
  c.sbr.ps_envelopes = 0;  // a fixed frame without envelopes
  got = probe(he_vector(c));
  EXPECT_EQ(got.kind, 3);

  // Without bs_header_flag the first frame has no tables: SBR is reported
  // and its frame data are not read, so PS is not looked for.
  c.sbr.ps_envelopes = 1;
  // The vector still carries PS with one envelope; that kind 2 and one channel come back shows
  // that the missing header alone stops the search.
  c.sbr.header = false;
  got = probe(he_vector(c));
  EXPECT_EQ(got.kind, 2);
  EXPECT_EQ(got.channels, 1);
}

// ---- AudioSpecificConfig bytes ----

// A raw data block of the mono vector (SBR, and PS when asked).
std::vector<uint8_t> mono_raw_block(bool ps) {
  // he_vector reads only the channel count and the SBR settings, so the name, profile and expected
  // answer can stay empty.
  VectorCase c = {__LINE__, "", 1, sbr(false, false, ps), "", 1, {}};
  std::vector<uint8_t> vector = he_vector(c);
  if (vector.empty()) return {};
  std::vector<aac_test::AdtsFrame> frames = aac_test::split_adts(vector);
  return std::vector<uint8_t>(vector.begin() + 7, vector.begin() + frames[0].length);
}

// Packs {value, width} pairs into bytes and pads the last one. {2, 5}, {6, 4}, {1, 4}, {0, 3} is
// 00010 0110 0001 000, the bytes 0x13 0x08 for LC at 24000 Hz mono.
std::vector<uint8_t> bits_of(std::vector<std::pair<uint32_t, int>> fields) {
  aac_test::BitWriter w;
  for (const auto &f : fields) w.put(f.first, f.second);
  return w.align().data();
}

struct ConfigCase {
  int line;
  const char *what;
  std::vector<uint8_t> config;
  // The garbage choice also proves a point: a case that passes with it was answered from the
  // configuration alone.
  int frame;  // 0 none (garbage), 1 mono SBR block, 2 mono SBR+PS block, 3 two bytes
  Answer expected;
};

class ProbeConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ProbeConfig, ConfigurationWithFirstAccessUnit) {
  const ConfigCase &c = GetParam();
  std::vector<uint8_t> frame;
  // Only these two choices need ffmpeg; the other rows run without it.
  if (c.frame == 1 || c.frame == 2) {
    frame = mono_raw_block(c.frame == 2);
    if (frame.empty()) GTEST_SKIP() << "ffmpeg is missing or cannot make the 24 kHz LC stream";
  } else if (c.frame == 3) {
    frame = {0x21, 0x10};
  } else {
    frame.assign(64, 0xFF);  // never parsed: a frame of this would be refused
  }
  aac_config_params params = {0, 0, 0};
  int32_t rc = mp4_decode_config(c.config.data(), static_cast<int32_t>(c.config.size()), frame.data(),
                                 static_cast<int32_t>(frame.size()), &params);
  EXPECT_EQ(rc, c.expected.rc) << c.what << " (line " << c.line << ")";
  EXPECT_EQ(params.stream_kind, c.expected.kind) << c.what;
  EXPECT_EQ(params.sampling_rate, c.expected.rate) << c.what;
  EXPECT_EQ(params.channels, c.expected.channels) << c.what;
}

// For types 29 and 5 the fields are object type, core rate index, channels, SBR rate index (3 is
// 48000 Hz), core object type and three flag bits. 0x2B7 and 0x548 are the sync words that append
// SBR and PS to a plain LC configuration. In the 48000 Hz LC row, 0x11 0x90 says two channels
// while the block is mono with SBR: the answer {1, 48000, 2} can only come from the configuration.
// 0x22 0x10 starts with 00100, type 4 (LTP), and 0x0A 0x10 with 00001, type 1 (Main).
const ConfigCase CONFIG_CASES[] = {
    {__LINE__, "object type 29 on a 24000 Hz core: PS without the frame",
     bits_of({{29, 5}, {6, 4}, {1, 4}, {3, 4}, {2, 5}, {0, 3}}), 0, {0, 3, 48000, 2}},
    {__LINE__, "object type 5: the frame shows PS", bits_of({{5, 5}, {6, 4}, {1, 4}, {3, 4}, {2, 5}, {0, 3}}), 2,
     {0, 3, 48000, 2}},
    {__LINE__, "object type 5: the frame has no PS", bits_of({{5, 5}, {6, 4}, {1, 4}, {3, 4}, {2, 5}, {0, 3}}), 1,
     {0, 2, 48000, 1}},
    {__LINE__, "0x2B7 with SBR: the frame decides",
     bits_of({{2, 5}, {6, 4}, {1, 4}, {0, 3}, {0x2B7, 11}, {5, 5}, {1, 1}, {3, 4}}), 1, {0, 2, 48000, 1}},
    {__LINE__, "0x2B7 and 0x548 with PS: no frame needed",
     bits_of({{2, 5}, {6, 4}, {1, 4}, {0, 3}, {0x2B7, 11}, {5, 5}, {1, 1}, {3, 4}, {0x548, 11}, {1, 1}}), 0,
     {0, 3, 48000, 2}},
    {__LINE__, "LC at 48000 Hz: SBR in the frame is not looked for", {0x11, 0x90}, 1, {0, 1, 48000, 2}},
    {__LINE__, "LC at 24000 Hz: implicit SBR found in the frame", {0x13, 0x08}, 1, {0, 2, 48000, 1}},
    {__LINE__, "LC at 22050 Hz with fewer than 4 frame bytes", {0x13, 0x88}, 3, {14, 0, 0, 0}},
    {__LINE__, "LTP at 44100 Hz", {0x22, 0x10}, 0, {0, 5, 44100, 2}},
    {__LINE__, "AAC Main refused", {0x0A, 0x10}, 0, {14, 0, 0, 0}},
};

// Without a name function the cases are simply numbered, which is why the failure messages carry
// the description and the source line.
INSTANTIATE_TEST_SUITE_P(Aac, ProbeConfig, ::testing::ValuesIn(CONFIG_CASES));

// ---- MP4 ----

// The payload [begin, end) of the first box of a type inside [from, to).
bool find_box(const std::vector<uint8_t> &d, size_t from, size_t to, const char *type, size_t *begin, size_t *end) {
  // Walks sibling boxes only and does not descend; callers go down a level by passing the payload
  // they found as the next range. At least eight bytes must remain for the size and type.
  while (from + 8 <= to) {
    size_t size = (size_t{d[from]} << 24) | (size_t{d[from + 1]} << 16) | (size_t{d[from + 2]} << 8) | d[from + 3];
    // The size includes the eight header bytes. Refusing less also ends the walk on 0, which would
    // loop for ever, and on 1, which announces a 64-bit size that is not handled here.
    if (size < 8 || from + size > to) return false;
    if (std::memcmp(&d[from + 4], type, 4) == 0) {
      *begin = from + 8;
      *end = from + size;
      return true;
    }
    from += size;
  }
  return false;
}

uint32_t be32(const std::vector<uint8_t> &d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// The esds decoder-specific configuration and the first access unit of the
// first track of an MP4 file.
bool mp4_first_sample(const std::vector<uint8_t> &d, std::vector<uint8_t> *config, std::vector<uint8_t> *sample) {
  size_t b = 0, e = d.size();
  const char *path[] = {"moov", "trak", "mdia", "minf", "stbl"};
  // Each payload found becomes the range for the next name. The range goes in by value, so b and e
  // can be inputs and outputs of the same call.
  for (const char *type : path)
    if (!find_box(d, b, e, type, &b, &e)) return false;
  // The stbl range is kept, because stsz and stco are looked up beside stsd, after sb and se have
  // moved into it.
  size_t stbl_b = b, stbl_e = e, sb, se;
  if (!find_box(d, stbl_b, stbl_e, "stsd", &sb, &se)) return false;
  // Skips the version and flags and the entry count of stsd, four bytes each.
  if (!find_box(d, sb + 8, se, "mp4a", &sb, &se)) return false;
  // The fixed fields of an audio sample entry take 28 bytes; its child boxes begin after them.
  if (!find_box(d, sb + 28, se, "esds", &sb, &se)) return false;
  size_t p = sb + 4;
  // Reads a descriptor length, seven bits per byte and at most four bytes, where a set top bit
  // means that more follow: 0x81 0x00 is 128, and 0x80 0x80 0x80 0x05 is 5. It moves p past the
  // length, so it is called even where the value is not used.
  auto length = [&]() {
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t byte = d[p++];
      n = (n << 7) | (byte & 0x7F);
      if (!(byte & 0x80)) break;
    }
    return n;
  };
  if (d[p++] != 3) return false;
  length();
  // After the two-byte stream id, the flags tell which optional fields follow: 0x80 a two-byte id
  // of another stream, 0x40 a URL with a length byte, 0x20 a two-byte clock stream id. They must
  // be skipped in that order to reach tag 4.
  uint8_t flags = d[p + 2];
  p += 3;
  if (flags & 0x80) p += 2;
  if (flags & 0x40) p += 1 + d[p];
  if (flags & 0x20) p += 2;
  if (d[p++] != 4) return false;
  length();
  // The fixed part of the decoder configuration: object type 1, stream type 1, buffer size 3,
  // maximum and average bit rate 4 each, 13 bytes in all.
  p += 13;
  if (d[p++] != 5) return false;
  size_t n = length();
  config->assign(d.begin() + p, d.begin() + p + n);
  if (!find_box(d, stbl_b, stbl_e, "stsz", &sb, &se)) return false;
  // A non-zero value at 4 is the common size of all samples. When it is 0 the sizes are listed one
  // by one, the first at 12, after the sample count.
  uint32_t size = be32(d, sb + 4) ? be32(d, sb + 4) : be32(d, sb + 12);
  if (!find_box(d, stbl_b, stbl_e, "stco", &sb, &se)) return false;
  // The first chunk offset, after version and flags and the entry count. It counts from the start
  // of the file, so it indexes d directly, and the first sample opens the first chunk.
  uint32_t offset = be32(d, sb + 8);
  if (offset + size > d.size()) return false;
  sample->assign(d.begin() + offset, d.begin() + offset + size);
  return true;
}

TEST(ProbeMp4, EsdsConfigurationWithItsFirstAccessUnit) {
  std::string path = aac_test::ffmpeg_media("stereo48k.m4a", aac_test::test_signal(48000, 2),
                                            {"-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "mp4"});
  if (path.empty()) GTEST_SKIP() << "ffmpeg is missing or cannot make an m4a";
  std::vector<uint8_t> config, sample;
  ASSERT_TRUE(mp4_first_sample(aac_test::read_bytes(path), &config, &sample));
  upnp_mem_init();
  // Taken just before the call, so that the later comparison covers only what the probe allocates.
  int32_t before = upnp_mem_used();
  aac_config_params params = {0, 0, 0};
  ASSERT_EQ(mp4_decode_config(config.data(), static_cast<int32_t>(config.size()), sample.data(),
                              static_cast<int32_t>(sample.size()), &params),
            0);
  EXPECT_EQ(params.stream_kind, 1);
  EXPECT_EQ(params.sampling_rate, 48000);
  EXPECT_EQ(params.channels, 2);
  EXPECT_EQ(upnp_mem_used(), before) << "the joined buffer is freed";

  // Makes the next allocation fail, the one for the buffer that joins configuration and access
  // unit; the error must reach the caller.
  upnp_mem_fail_after(0);
  EXPECT_EQ(mp4_decode_config(config.data(), static_cast<int32_t>(config.size()), sample.data(),
                              static_cast<int32_t>(sample.size()), &params),
            UPNP_E_NO_MEMORY);
  // Turns the forced failure off again; left on, it would reach into later tests of the same
  // process.
  upnp_mem_fail_after(-1);
}

// ---- Arguments and trace texts ----

class ProbeArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
  }
  void TearDown() override { upnp_log_exit(); }
  // Counts the refusals logged since SetUp by their common words; the log is not emptied between
  // calls, so the count only grows.
  int log_lines() {
    std::string text = zm_test::read_file(dir_.file("log.txt"));
    int lines = 0;
    for (size_t at = text.find("Invalid argument"); at != std::string::npos; at = text.find("Invalid argument", at + 1))
      ++lines;
    return lines;
  }
  // As a member it is there before SetUp opens the log in it and goes only after TearDown has
  // closed the log.
  zm_test::ScratchDir dir_;
};

TEST_F(ProbeArguments, EachBadArgumentGivesTwoAndOneLogLine) {
  const uint8_t byte = 0;
  aac_config_params params = {0, 0, 0};
  struct Call {
    int line;
    std::function<int32_t()> run;
    const char *expression;
  };
  // The last call adds two sizes of 0x40000000, which makes 0x80000000, one more than an int32_t
  // can hold. It must be refused before anything is read, since each pointer has just one byte
  // behind it.
  const Call calls[] = {
      {__LINE__, [&] { return aac_decode_config(nullptr, 100, &params); }, "pConfigHeader != NULL"},
      {__LINE__, [&] { return aac_decode_config(&byte, 0, &params); }, "nConfigHeaderSize > 0"},
      {__LINE__, [&] { return aac_decode_config(&byte, -5, &params); }, "nConfigHeaderSize > 0"},
      {__LINE__, [&] { return aac_decode_config_impl(&byte, 1, 0, 0, &params); }, "nFirstAACFrameSize > 0"},
      {__LINE__, [&] { return aac_decode_config(&byte, 1, nullptr); }, "pParams != NULL"},
      {__LINE__, [&] { return mp4_decode_config(nullptr, 2, &byte, 1, &params); }, "pConfigHeader != NULL"},
      {__LINE__, [&] { return mp4_decode_config(&byte, 1, nullptr, 10, &params); }, "pFrame"},
      {__LINE__, [&] { return mp4_decode_config(&byte, 1, &byte, -1, &params); }, "pFrame"},
      {__LINE__, [&] { return mp4_decode_config(&byte, 0x40000000, &byte, 0x40000000, &params); },
       "nConfigHeaderSize + nFrameSize"},
  };
  int expected_lines = 0;
  for (const Call &call : calls) {
    EXPECT_EQ(call.run(), UPNP_E_BAD_PARAM) << "line " << call.line;
    // The expected total rises by one per call, so both a missing and a doubled log line fail at
    // the call that caused it.
    EXPECT_EQ(log_lines(), ++expected_lines) << "line " << call.line;
    std::string text = zm_test::read_file(dir_.file("log.txt"));
    EXPECT_NE(text.find(call.expression), std::string::npos) << "line " << call.line;
    // Holds for the mp4_decode_config calls too: their refusals are logged under the name of the
    // shared implementation.
    EXPECT_NE(text.find("Function: aac_decode_config_impl"), std::string::npos);
  }
  EXPECT_EQ(params.stream_kind, 0) << "the record is left untouched";
}

// The hook is a plain function without a context argument, so the texts pass to the tests through
// this global. Whoever reads it clears it first.
std::vector<std::string> g_traces;

void record_trace(const char *format, va_list args) {
  char text[256];
  // Formatted at once, because the argument list is valid only during the call. A text over 255
  // characters would be cut.
  vsnprintf(text, sizeof text, format, args);
  g_traces.push_back(text);
}

// Six ADTS frames of the AAC Main profile: headers found, none usable.
std::vector<uint8_t> main_profile_adts() {
  std::vector<uint8_t> data;
  for (int i = 0; i < 6; ++i) {
    // 0xFF 0xF1 is the sync without CRC; 0x10 holds profile 0 (Main) and rate index 4 (44100 Hz),
    // and the top bits of 0x80 give two channels. The length field is 2 << 3 = 16, the size of
    // this array, so each header is followed exactly by the next. The bytes not listed are zero.
    const uint8_t header[16] = {0xFF, 0xF1, 0x10, 0x80, 0x02, 0x1F, 0xFC};
    data.insert(data.end(), header, header + 16);
  }
  return data;
}

struct TraceCase {
  int line;
  std::vector<uint8_t> input;
  std::vector<std::string> texts;
};

class ProbeTrace : public ::testing::TestWithParam<TraceCase> {
 protected:
  void SetUp() override {
    g_traces.clear();
    aac_scanner_set_trace_hook(record_trace);
  }
  // The hook is process-wide; left in place, it would go on recording in later tests, among them
  // the one for the default hook.
  void TearDown() override { aac_scanner_set_trace_hook(nullptr); }
};

TEST_P(ProbeTrace, OneTextPerOutcome) {
  const TraceCase &c = GetParam();
  aac_config_params params = {0, 0, 0};
  aac_decode_config(c.input.data(), static_cast<int32_t>(c.input.size()), &params);
  // Compares the whole list, so the order, the number of texts and each newline count.
  EXPECT_EQ(g_traces, c.texts) << "line " << c.line;
}

// A success gives four texts, a failure one. The 0x55 bytes contain no 0xFF, so no ADTS sync can
// be found after the raw attempt fails. In 0x13 0x88 0x21 0x10 the first two bytes say LC at 22050
// Hz, which leaves only two for the frame. 0xE0 begins with 111, the END element.
const TraceCase TRACE_CASES[] = {
    {__LINE__,
     {0x12, 0x10, 0, 0, 0, 0, 0, 0},
     {"aac_decode_config_impl - Sampling rate = 44100\n", "aac_decode_config_impl - Number of Channels = 2\n",
      "aac_decode_config_impl - Stream Type = AAC\n", "Object Type = MP4AUDIO_AAC_LC\n"}},
    {__LINE__,
     bits_of({{29, 5}, {6, 4}, {1, 4}, {3, 4}, {2, 5}, {0, 3}, {0, 32}}),
     {"aac_decode_config_impl - Sampling rate = 48000\n", "aac_decode_config_impl - Number of Channels = 2\n",
      "aac_decode_config_impl - Stream Type = ENH_AACPLUS\n", "Object Type = MP4AUDIO_PS\n\n"}},
    // LC at 24000 Hz whose frame (here: END at once) has no channel element:
    // the doubled rate stands, object type SBR under stream type 1.
    {__LINE__,
     {0x13, 0x08, 0xE0, 0, 0, 0},
     {"aac_decode_config_impl - Sampling rate = 48000\n", "aac_decode_config_impl - Number of Channels = 1\n",
      "aac_decode_config_impl - Stream Type = AACPLUS\n", "Object Type = MP4AUDIO_SBR\n"}},
    {__LINE__, std::vector<uint8_t>(40, 0x55), {"aac_decode_config_impl - Intent to parse adts failed as it did raw format\n"}},
    {__LINE__, {0x13, 0x88, 0x21, 0x10}, {"aac_decode_config_impl - The aac frame is invalid or corrupted\n"}},
    {__LINE__, main_profile_adts(), {"aac_decode_config_impl - There was an error parsing the configuration\n"}},
};

INSTANTIATE_TEST_SUITE_P(Aac, ProbeTrace, ::testing::ValuesIn(TRACE_CASES));

// Runs with no hook set: a text in g_traces would mean that record_trace was still installed from
// an earlier test.
TEST(ProbeTraceDefault, TheDefaultHookWritesNothing) {
  g_traces.clear();
  aac_config_params params = {0, 0, 0};
  const uint8_t lc[8] = {0x12, 0x10};
  EXPECT_EQ(aac_decode_config(lc, 8, &params), 0);
  EXPECT_TRUE(g_traces.empty());
}

}  // namespace
