// The AAC (ADTS) and AMR parsers: streams made by ffmpeg and checked
// against ffprobe, HE-AAC vectors built from them, ID3 tags in front, the
// audio-profile table, and AMR magic numbers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "aac_test_support.h"
#include "db_object.h"
#include "scan_aac.h"
#include "scan_mp4.h"
#include "scan_test_util.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"

using scan_test::be32;
using scan_test::MediaDir;
using scan_test::ObjectHolder;
using scan_test::prop;
using scan_test::syncsafe;

namespace {

// Parser tests whose log lines go to a file of their own.
class LoggedTest : public zm_test::MemCheckedTest {
 protected:
  // The base fixture is set up first and the log is opened next. A failed upnp_log_init is fatal
  // here, so the test body does not run without the log file that log_text() reads.
  void SetUp() override {
    zm_test::MemCheckedTest::SetUp();
    ASSERT_EQ(upnp_log_init(dir_.file("log.txt").c_str()), 1);
    upnp_log_set_mode(LOG_SCAN);
  }
  // Undoes SetUp in reverse order. dir_ is a member and is destroyed only after TearDown, so the
  // log is closed while its directory object still exists.
  void TearDown() override {
    upnp_log_set_mode(0);
    upnp_log_exit();
    zm_test::MemCheckedTest::TearDown();
  }
  // Returns at most the first 1 MiB of the log, and can be called while the log is still open. A
  // test sees only its own messages, as each test gets a new fixture object.
  std::string log_text() { return scan_test::read_bytes(dir_.file("log.txt"), 0, 1 << 20); }
  MediaDir dir_;
};

class AacTest : public LoggedTest {
 protected:
  // Runs both parser steps on one file. The record must start zeroed, and the result of
  // aac_get_metadata is not looked at, so an object is still built for short, foreign or missing
  // files. The record is released once the object exists; the caller owns the object and hands it
  // to an ObjectHolder or to db_object_release.
  db_object *parse(const std::string &path) {
    mp4_media_info record;
    memset(&record, 0, sizeof record);
    aac_get_metadata(path.c_str(), &record);
    db_object *object = aac_create_object(path.c_str(), &record);
    mp4_media_info_release(&record);
    return object;
  }
  // The name matters as well as the bytes: without a title tag, the object's title is the file
  // name less its extension. Using the same name again replaces the earlier file.
  db_object *parse_bytes(const std::string &name, const std::string &bytes) {
    std::string path = dir_.file(name);
    scan_test::write_bytes(path, bytes);
    return parse(path);
  }
};

// Copies by iterator range, so zero bytes inside the stream are kept.
std::string text_of(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// An ADTS stream of ffmpeg's AAC encoder (made once per build tree).
std::string ffmpeg_adts(const std::string &name, int rate, int channels, std::vector<std::string> extra = {}) {
  // The extra options come after the codec choice and before the output format, so they act on the
  // AAC encoder. An empty path from ffmpeg_media means the stream could not be made, and callers
  // must check for it.
  std::vector<std::string> options = {"-ac", std::to_string(channels), "-c:a", "aac"};
  options.insert(options.end(), extra.begin(), extra.end());
  options.insert(options.end(), {"-f", "adts"});
  return aac_test::ffmpeg_media(name, aac_test::test_signal(rate, channels), options);
}

// An ID3v2.3 frame: four-character id, plain big-endian body size, two zero flag bytes, then the
// body. The size leaves out the ten header bytes, so a body of "\0T" is stored as size 2 and the
// frame takes 12 bytes.
std::string id3_frame(const std::string &id, const std::string &body) {
  return id + be32(static_cast<uint32_t>(body.size())) + std::string(2, '\0') + body;
}

// The literal needs its explicit length 6 because it holds zero bytes. The syncsafe size counts
// the frames and the ten bytes of padding but not the ten-byte header: one 12-byte frame gives
// size 22 and a tag of 32 bytes.
std::string id3_tag(const std::string &frames) {
  return std::string("ID3\3\0\0", 6) + syncsafe(static_cast<uint32_t>(frames.size() + 10)) + frames +
         std::string(10, '\0');
}

TEST(AacProfile, CodesByKindAndChannels) {
  // Each kind is tried on both sides of the channel limits: 1 and 2 channels share the first code,
  // 3 and 5 the second, 6 and 8 the third. Kinds 0 and 4 give code 1 whatever the channel count.
  struct Case {
    int kind;
    int codes[3];  // 2, 5 and 6 channels
  } const cases[] = {
      {1, {1, 2, 2}}, {2, {3, 4, 36}}, {3, {13, 4, 36}}, {5, {14, 15, 16}}, {0, {1, 1, 1}}, {4, {1, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(aac_audio_profile(c.kind, 1), c.codes[0]);
    EXPECT_EQ(aac_audio_profile(c.kind, 2), c.codes[0]);
    EXPECT_EQ(aac_audio_profile(c.kind, 3), c.codes[1]);
    EXPECT_EQ(aac_audio_profile(c.kind, 5), c.codes[1]);
    EXPECT_EQ(aac_audio_profile(c.kind, 6), c.codes[2]);
    EXPECT_EQ(aac_audio_profile(c.kind, 8), c.codes[2]);
  }
  // The codes of the ADTS rows and what they name.
  const std::pair<int, const char *> rows[] = {{1, "AAC_ADTS"},          {2, "AAC_MULT5_ADTS"},
                                               {4, "HEAAC_MULT5_ADTS"},  {13, "HEAAC_L2_ADTS"},
                                               {14, "AAC_LTP_ISO"},      {15, "AAC_LTP_MULT5_ISO"},
                                               {16, "AAC_LTP_MULT7_ISO"}, {36, "HEAAC_MULT7"}};
  for (const auto &[code, name] : rows) {
    const mp4_dlna_profile *row = mp4_profile_lookup(1, MP4_SYSTEM_ADTS, code, 0);
    // Fatal, because the next lines read through the pointer.
    ASSERT_NE(row, nullptr) << code;
    EXPECT_STREQ(row->name, name);
    EXPECT_STREQ(row->mime_type, "audio/mp4");
  }
  // Code 3 is what kind 2 gives for one or two channels. It must have no ADTS row, which is why
  // the stereo SBR stream in HeAacVectors ends up without a profile.
  EXPECT_EQ(mp4_profile_lookup(1, MP4_SYSTEM_ADTS, 3, 0), nullptr);
}

struct StreamCase {
  // Source line of the table row, shown by SCOPED_TRACE so that a failure names the row it came
  // from.
  int line;
  std::string name;
  int rate, channels;
  std::vector<std::string> options;
  std::string profile;
};

TEST_F(AacTest, FfmpegStreamsAgreeWithFfprobe) {
  if (!aac_test::have_program("ffmpeg") || !scan_test::tool_present("/usr/bin/ffprobe"))
    GTEST_SKIP() << "ffmpeg and ffprobe (Debian package ffmpeg) are needed to make and check ADTS streams";
  const StreamCase cases[] = {
      {__LINE__, "scan_lc_44k_2.aac", 44100, 2, {}, "AAC_ADTS"},
      {__LINE__, "scan_lc_22k_1.aac", 22050, 1, {}, "AAC_ADTS"},
      {__LINE__, "scan_lc_48k_6.aac", 48000, 6, {}, "AAC_MULT5_ADTS"},
      {__LINE__, "scan_lc_48k_5.aac", 48000, 5, {}, "AAC_MULT5_ADTS"},
      {__LINE__, "scan_ltp_44k_2.aac", 44100, 2, {"-profile:a", "aac_ltp", "-strict", "-2"}, "AAC_LTP_ISO"},
  };
  for (const StreamCase &c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = ffmpeg_adts(c.name, c.rate, c.channels, c.options);
    ASSERT_FALSE(path.empty()) << "ffmpeg cannot make " << c.name;
    auto probe = scan_test::ffprobe(path);
    ObjectHolder o(parse(path));
    EXPECT_EQ(prop(o.object, DB_PROP_DLNA_PN), c.profile);
    EXPECT_EQ(prop(o.object, DB_PROP_MIME_TYPE), "audio/mp4");
    EXPECT_EQ(prop(o.object, DB_PROP_NR_AUDIO_CHANNELS), probe["channels"]);
    EXPECT_EQ(prop(o.object, DB_PROP_SAMPLE_FREQUENCY), probe["sample_rate"]);
    // The bit rate is expected to be worked out as rate times channels times 6, not measured from
    // the stream: 22050 Hz mono gives 132300, whatever ffmpeg really used.
    EXPECT_EQ(prop(o.object, DB_PROP_BITRATE), std::to_string(c.rate * c.channels * 6));
    // A "-" from prop stands for a property that was not stored. Without a length tag, no duration
    // is expected for an ADTS stream.
    EXPECT_EQ(prop(o.object, DB_PROP_DURATION), "-");
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_CLASS), "object.item.audioItem.musicTrack");
    EXPECT_EQ(prop(o.object, DB_PROP_QH_EXTENSION), "aac");
    EXPECT_EQ(prop(o.object, DB_PROP_DC_TITLE), c.name.substr(0, c.name.size() - 4));
  }
  // The stream of the common case, in numbers.
  ObjectHolder lc(parse(ffmpeg_adts("scan_lc_44k_2.aac", 44100, 2)));
  EXPECT_EQ(prop(lc.object, DB_PROP_BITRATE), "529200");
}

TEST_F(AacTest, HeAacVectors) {
  // The cores are made at 24000 Hz because SBR doubles the rate, which gives the 48000 Hz expected
  // below. Noise substitution and intensity stereo are switched off in the encoder.
  std::string mono = ffmpeg_adts("scan_core_24k_1.aac", 24000, 1, {"-b:a", "32k", "-aac_pns", "0", "-aac_is", "0"});
  std::string stereo =
      ffmpeg_adts("scan_core_24k_2.aac", 24000, 2, {"-b:a", "48k", "-aac_pns", "0", "-aac_is", "0"});
  if (mono.empty() || stereo.empty()) GTEST_SKIP() << "ffmpeg (Debian package ffmpeg) is needed for the core streams";
  // Parametric stereo goes on the mono core and the SBR channel pair on the stereo core, so both
  // results play as two channels but differ in profile.
  aac_test::SbrVector ps;
  ps.ps = true;
  aac_test::SbrVector sbr_pair;
  sbr_pair.pair = true;
  const std::vector<uint8_t> ps_vector = aac_test::add_sbr(aac_test::read_bytes(mono), ps);
  const std::vector<uint8_t> sbr_vector = aac_test::add_sbr(aac_test::read_bytes(stereo), sbr_pair);
  ASSERT_FALSE(ps_vector.empty());
  ASSERT_FALSE(sbr_vector.empty());

  // HE-AAC v2: the probe counts the mono core plus one.
  ObjectHolder v2(parse_bytes("ps.aac", text_of(ps_vector)));
  EXPECT_EQ(prop(v2.object, DB_PROP_DLNA_PN), "HEAAC_L2_ADTS");
  EXPECT_EQ(prop(v2.object, DB_PROP_MIME_TYPE), "audio/mp4");
  EXPECT_EQ(prop(v2.object, DB_PROP_SAMPLE_FREQUENCY), "48000");
  EXPECT_EQ(prop(v2.object, DB_PROP_NR_AUDIO_CHANNELS), "2");
  // Worked out from the output values, 48000 * 2 * 6. The 24000 Hz mono core would give only
  // 144000.
  EXPECT_EQ(prop(v2.object, DB_PROP_BITRATE), "576000");
  // HE-AAC stereo has no ADTS row.
  ObjectHolder v1(parse_bytes("sbr.aac", text_of(sbr_vector)));
  // Without a matching row both the profile and the MIME type stay unset, while the sample rate
  // and channel count are still stored.
  EXPECT_EQ(prop(v1.object, DB_PROP_DLNA_PN), "-");
  EXPECT_EQ(prop(v1.object, DB_PROP_MIME_TYPE), "-");
  EXPECT_EQ(prop(v1.object, DB_PROP_SAMPLE_FREQUENCY), "48000");
  EXPECT_EQ(prop(v1.object, DB_PROP_NR_AUDIO_CHANNELS), "2");

  mp4_media_info record;
  memset(&record, 0, sizeof record);
  // aac_enhance takes no length and hands BUFF_SIZE bytes to the decoder, so the buffer must hold
  // at least that many.
  ASSERT_GE(ps_vector.size(), static_cast<size_t>(BUFF_SIZE));
  EXPECT_EQ(aac_enhance(ps_vector.data(), &record), 0);
  EXPECT_EQ(record.audio_codec, MP4_AUDIO_AAC_SBR_PS);
  EXPECT_EQ(aac_enhance(nullptr, &record), 2);
  EXPECT_EQ(aac_enhance(ps_vector.data(), nullptr), 2);
  std::vector<uint8_t> zeros(BUFF_SIZE, 0);
  // A marker value: after the failed decode of an all-zero buffer, the record must still hold 7.
  record.channels = 7;
  EXPECT_EQ(aac_enhance(zeros.data(), &record), 14);
  EXPECT_EQ(record.channels, 7);
  std::string log = log_text();
  EXPECT_NE(log.find("Invalid argument pBuffer != NULL"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid argument pMetadata != NULL"), std::string::npos) << log;
  EXPECT_NE(log.find("aac_decode_config(pBuffer,BUFF_SIZE,&Params) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Function: aac_enhance\nLine: 115"), std::string::npos) << log;
}

TEST_F(AacTest, TagsInFront) {
  if (!scan_test::tool_present("/usr/bin/ffmpeg") || !scan_test::tool_present("/usr/bin/ffprobe"))
    GTEST_SKIP() << "ffmpeg and ffprobe (Debian package ffmpeg) are needed to make and check tagged streams";
  std::string tagged = dir_.file("tagged.aac");
  ASSERT_TRUE(scan_test::run("/usr/bin/ffmpeg -v error -y -f lavfi -i sine=duration=3 -ac 2 -c:a aac "
                             "-write_id3v2 1 -metadata title=Tagged -metadata artist=Art -metadata album=Alb "
                             "-metadata genre=Jazz -metadata date=2001 -metadata track=4 -metadata composer=Comp "
                             "-metadata album_artist=Group '" + tagged + "'"));
  auto probe = scan_test::ffprobe(tagged);
  ObjectHolder o(parse(tagged));
  // The expected values come from ffprobe's reading of the same file. The artist fills both the
  // artist and the creator, and a bare year is completed to a full date, 2001 to 2001-01-01.
  const std::pair<int, std::string> expected[] = {
      {DB_PROP_DC_TITLE, probe["TAG:title"]},
      {DB_PROP_UPNP_ARTIST, probe["TAG:artist"]},
      {DB_PROP_DC_CREATOR, probe["TAG:artist"]},
      {DB_PROP_UPNP_ALBUM, probe["TAG:album"]},
      {DB_PROP_UPNP_GENRE, probe["TAG:genre"]},
      {DB_PROP_UPNP_AUTHOR, probe["TAG:composer"]},
      {DB_PROP_UPNP_ALBUM_ARTIST, probe["TAG:album_artist"]},
      {DB_PROP_DC_DATE, probe["TAG:date"] + "-01-01"},
      {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, probe["TAG:track"]},
      {DB_PROP_DLNA_PN, "AAC_ADTS"},
      {DB_PROP_SAMPLE_FREQUENCY, probe["sample_rate"]},
      {DB_PROP_DURATION, "-"},
  };
  for (const auto &[id, value] : expected) EXPECT_EQ(prop(o.object, id), value) << "property " << id;
  // A fixed value besides the ffprobe comparison, so the title is checked even if the probe gave
  // nothing useful.
  EXPECT_EQ(prop(o.object, DB_PROP_DC_TITLE), "Tagged");

  // A hand-made tag with a length and a cover in front of the same audio.
  std::string head = scan_test::read_bytes(tagged, 0, 10);
  // Starts at 10 because the stored size leaves out the tag header. Bytes 6 to 9 carry seven bits
  // each, shifted by 21, 14, 7 and 0: 00 00 01 0A means 128 + 10 = 138, so the audio would start
  // at 148.
  size_t tag_size = 10;
  for (int i = 6; i < 10; ++i) tag_size += static_cast<size_t>(head[i] & 0x7F) << (7 * (9 - i));
  std::string audio = scan_test::read_bytes(tagged, static_cast<int64_t>(tag_size), 1 << 20);
  // The first byte of an ADTS sync word shows that the cut fell exactly at the end of the tag.
  ASSERT_EQ(static_cast<uint8_t>(audio[0]), 0xFF);
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "cover" + std::string("\xFF\xD9", 2);
  // TLEN holds milliseconds as text. The APIC body is an encoding byte, the zero-terminated MIME
  // type, picture type 3 (front cover), an empty description and the image.
  std::string tag = id3_tag(id3_frame("TLEN", std::string(1, '\0') + "184000") +
                            id3_frame("APIC", std::string(1, '\0') + "image/jpeg" + std::string(1, '\0') + "\x03" +
                                                  std::string(1, '\0') + jpeg));
  // Three bytes of junk before the first frame are passed over.
  ObjectHolder covered(parse_bytes("covered.aac", tag + "abc" + audio));
  // 184000 ms is 184 seconds, or 3 minutes and 4 seconds.
  EXPECT_EQ(prop(covered.object, DB_PROP_DURATION), "0:03:04");
  EXPECT_EQ(prop(covered.object, DB_PROP_DLNA_PN), "AAC_ADTS");
  // The object keeps the cover's place in the media file. Here the image starts at 51: 10 bytes of
  // tag header, 17 of TLEN frame, 10 of APIC header and 14 of APIC fields before the picture; its
  // length is 11. An unset property would turn into 0 and fail the comparison.
  int64_t offset = std::atoll(prop(covered.object, DB_PROP_QH_ALBUM_ART_OFFSET).c_str());
  int64_t length = std::atoll(prop(covered.object, DB_PROP_QH_ALBUM_ART_LENGTH).c_str());
  EXPECT_EQ(scan_test::read_bytes(dir_.file("covered.aac"), offset, length), jpeg);
  EXPECT_EQ(prop(covered.object, DB_PROP_DC_TITLE), "covered");
}

TEST_F(AacTest, ShortAndForeignFiles) {
  // After the sync bytes, 0x50 holds profile bits 01 (LC) and rate index 4 (44100 Hz); the top two
  // bits of 0x80 complete the channel configuration 2.
  const std::string header = "\xFF\xF1\x50\x80";  // LC, 44100 Hz, 2 channels
  // The rows sit close to the limits: 6004 bytes of audio are too few and 8004 are enough, with or
  // without a tag; a header at offset 10 is found and one at offset 11 is not. The last tag claims
  // 268435455 bytes in a file of 7010.
  struct Case {
    int line;
    std::string bytes;
    std::string channels, profile;
  } const cases[] = {
      // Shorter than one read behind the tag: no audio values.
      {__LINE__, header + std::string(6000, '\0'), "-", "-"},
      {__LINE__, id3_tag(id3_frame("TIT2", std::string(1, '\0') + "T")) + header + std::string(6000, '\0'), "-", "-"},
      // No sync word among the first 11 bytes.
      {__LINE__, std::string(11, 'x') + header + std::string(8000, '\0'), "-", "-"},
      // The header alone gives the values when the probe cannot read the frame.
      {__LINE__, header + std::string(8000, '\0'), "2", "AAC_ADTS"},
      {__LINE__, std::string(10, 'x') + header + std::string(8000, '\0'), "2", "AAC_ADTS"},
      // A tag size past the file.
      {__LINE__, std::string("ID3\3\0\0\x7F\x7F\x7F\x7F", 10) + std::string(7000, '\0'), "-", "-"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    ObjectHolder o(parse_bytes("short.aac", c.bytes));
    ASSERT_NE(o.object, nullptr);
    EXPECT_EQ(prop(o.object, DB_PROP_NR_AUDIO_CHANNELS), c.channels);
    EXPECT_EQ(prop(o.object, DB_PROP_DLNA_PN), c.profile);
    EXPECT_EQ(prop(o.object, DB_PROP_SIZE), std::to_string(c.bytes.size()));
  }
  // Even a file that does not exist gives an object, titled from its name.
  ObjectHolder missing(parse(dir_.file("gone.aac")));
  EXPECT_EQ(prop(missing.object, DB_PROP_DC_TITLE), "gone");
  EXPECT_EQ(db_add_aac(nullptr, 0, 'M'), 14);
}

TEST_F(AacTest, SurvivesAllocationFailures) {
  std::string path = dir_.file("oom.aac");
  scan_test::write_bytes(path, id3_tag(id3_frame("TIT2", std::string(1, '\0') + "T") +
                                       id3_frame("TPE1", std::string(1, '\0') + "A")) +
                                   "\xFF\xF1\x50\x80" + std::string(8000, '\0'));
  // Moves the failing allocation one step further each round, over 40 rounds. Nothing is expected
  // of the object itself; the parser just has to get through each failure. Failures are switched
  // off with -1 before the release, so that neither the cleanup nor a later test is hit.
  for (int32_t n = 0; n < 40; ++n) {
    upnp_mem_fail_after(n);
    db_object *object = parse(path);
    upnp_mem_fail_after(-1);
    db_object_release(object);
  }
}

// ---- AMR ----

class AmrTest : public LoggedTest {};

TEST_F(AmrTest, MagicNumbers) {
  // The multichannel headers carry the channel count in the low four bits of the word after the
  // magic: 0xFFFFFFF6 gives 6, and 0x10 gives 0. The last row has a valid wideband magic but only
  // 9 bytes, so it falls back to 8000 Hz and one channel.
  struct Case {
    int line;
    std::string bytes;
    std::string rate, channels;
  } const cases[] = {
      {__LINE__, std::string("#!AMR-WB\n") + std::string(40, '\x24'), "16000", "1"},
      {__LINE__, std::string("#!AMR\n") + std::string(40, '\x3C'), "8000", "1"},
      {__LINE__, std::string("#!AMR_MC1.0\n") + be32(2) + std::string(40, '\0'), "8000", "2"},
      {__LINE__, std::string("#!AMR-WB_MC1.0\n") + be32(0xFFFFFFF6) + std::string(40, '\0'), "16000", "6"},
      // A multichannel header with channel count 0 stores none.
      {__LINE__, std::string("#!AMR_MC1.0\n") + be32(0x10) + std::string(40, '\0'), "8000", "-"},
      {__LINE__, std::string(64, 'z'), "8000", "1"},  // not AMR: the defaults
      {__LINE__, std::string("#!AMR-WB\n"), "8000", "1"},  // shorter than the 32 bytes read
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = dir_.file("voice.amr");
    scan_test::write_bytes(path, c.bytes);
    amr_params record = {0, 0, 0, 0};
    amr_get_params(path.c_str(), &record);
    ObjectHolder o(amr_create_object(path.c_str(), &record));
    EXPECT_EQ(prop(o.object, DB_PROP_SAMPLE_FREQUENCY), c.rate);
    EXPECT_EQ(prop(o.object, DB_PROP_NR_AUDIO_CHANNELS), c.channels);
    EXPECT_EQ(prop(o.object, DB_PROP_DC_TITLE), "voice");
    EXPECT_EQ(prop(o.object, DB_PROP_SIZE), std::to_string(c.bytes.size()));
    EXPECT_NE(prop(o.object, DB_PROP_QH_MODIFICATION_TIME), "-");
    EXPECT_EQ(prop(o.object, DB_PROP_DURATION), "-");
    EXPECT_EQ(prop(o.object, DB_PROP_DLNA_PN), "-");
    EXPECT_EQ(prop(o.object, DB_PROP_QH_EXTENSION), "amr");
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_CLASS), "object.item.audioItem.musicTrack");
  }
  // Comes from the row of 64 'z' bytes. The log covers the whole test, so one search after the
  // loop is enough.
  EXPECT_NE(log_text().find("LOG_SCAN: Filename: " + dir_.file("voice.amr") + " not a AMR file"), std::string::npos);
  // A file that cannot be opened still gets the default rate and channel count, with size 0.
  amr_params missing = {0, 0, 0, 0};
  amr_get_params(dir_.file("gone.awb").c_str(), &missing);
  EXPECT_EQ(missing.channels, 1);
  EXPECT_EQ(missing.sampling_rate, 8000);
  EXPECT_EQ(missing.file_size, 0);
  EXPECT_EQ(db_add_amr(nullptr, 0, 'M'), 14);
}

}  // namespace
