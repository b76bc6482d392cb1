// The AIFF parser: chunk walks over hand-built files (rates, texts, pad
// bytes, damaged sizes) and files made by sox, checked against soxi.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "db_object.h"
#include "scan_aiff.h"
#include "scan_test_util.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"

using scan_test::be16;
using scan_test::be32;
using scan_test::MediaDir;
using scan_test::ObjectHolder;
using scan_test::prop;

namespace {

// The 80-bit extended float of a whole rate, as AIFF stores it.
std::string extended(uint32_t rate) {
  int exponent = 31;
  while (exponent > 0 && !(rate & (1u << exponent))) --exponent;
  uint64_t mantissa = static_cast<uint64_t>(rate) << (63 - exponent);
  std::string s = be16(0x3FFF + exponent);
  s += be32(static_cast<uint32_t>(mantissa >> 32)) + be32(static_cast<uint32_t>(mantissa));
  return s;
}

// A chunk as AIFF writes it: its size big-endian, its data padded to an even
// length.
std::string be_chunk(const std::string &id, const std::string &data) {
  std::string c = id + be32(static_cast<uint32_t>(data.size())) + data;
  if (data.size() % 2) c += '\0';
  return c;
}

std::string comm(uint16_t channels, uint32_t frames, uint16_t bits, uint32_t rate) {
  return be_chunk("COMM", be16(channels) + be32(frames) + be16(bits) + extended(rate));
}

std::string form(const std::string &chunks, const std::string &type = "AIFF") {
  return "FORM" + be32(static_cast<uint32_t>(chunks.size() + 4)) + type + chunks;
}

class AiffTest : public zm_test::MemCheckedTest {
 protected:
  MediaDir dir_;
  db_object *parse(const std::string &path) {
    aiff_metadata record = {};
    aiff_get_metadata(path.c_str(), &record);
    db_object *object = aiff_create_object(path.c_str(), &record);
    aiff_metadata_release(&record);
    return object;
  }
  db_object *parse_bytes(const std::string &name, const std::string &bytes) {
    std::string path = dir_.file(name);
    scan_test::write_bytes(path, bytes);
    return parse(path);
  }
};

struct AiffCase {
  int line;
  std::string bytes;
  std::vector<std::pair<int, std::string>> expected;  // "-": absent
};

TEST_F(AiffTest, WalksChunks) {
  const std::string cd = comm(2, 441000, 16, 44100);
  const std::string sound = be_chunk("SSND", std::string(8, '\0') + std::string(64, '\x11'));
  const std::string anno = be_chunk("ANNO", "Caf\xC3\xA9\x01" "bar\x7F");
  const std::string comm17 = be_chunk("COMM", be16(2) + be32(441000) + be16(16) + extended(44100).substr(0, 9));
  const std::string comm_aifc = be_chunk("COMM", be16(1) + be32(8000) + be16(8) + extended(8000) + "NONE" +
                                                  std::string("\x0Enot compressed\0", 16));
  const AiffCase cases[] = {
      {__LINE__, form(cd + sound),
       {{DB_PROP_DURATION, "0:00:10"},
        {DB_PROP_BITRATE, "1411200"},
        {DB_PROP_NR_AUDIO_CHANNELS, "2"},
        {DB_PROP_SAMPLE_FREQUENCY, "44100"},
        {DB_PROP_DC_TITLE, "t"},
        {DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"},
        {DB_PROP_PROTOCOL, "d"},
        {DB_PROP_QH_EXTENSION, "aiff"},
        {DB_PROP_DC_DESCRIPTION, "-"}}},
      // 10.5 s keeps its milliseconds.
      {__LINE__, form(comm(2, 463050, 16, 44100)), {{DB_PROP_DURATION, "0:00:10.500"}}},
      // AIFF-C: version chunk, longer COMM with the compression type.
      {__LINE__, form(be_chunk("FVER", be32(0xA2805140)) + comm_aifc, "AIFC"),
       {{DB_PROP_DURATION, "0:00:01"}, {DB_PROP_SAMPLE_FREQUENCY, "8000"}, {DB_PROP_BITRATE, "64000"}}},
      // Texts: bytes from 0x80 up and control bytes become blanks (0x7F stays).
      {__LINE__, form(anno + be_chunk("AUTH", "Ann") + be_chunk("(c) ", "2001 Me") + be_chunk("NAME", "Kept out") + cd),
       {{DB_PROP_DC_DESCRIPTION, "Caf   bar\x7F"},
        {DB_PROP_UPNP_AUTHOR, "Ann"},
        {DB_PROP_DC_CREATOR, "2001 Me"},
        {DB_PROP_DC_TITLE, "t"},
        {DB_PROP_DURATION, "0:00:10"}}},
      // Odd sizes are followed by a pad byte, in skipped and in text chunks.
      {__LINE__, form(be_chunk("MARK", "abc") + be_chunk("NAME", "odd") + be_chunk("AUTH", "x") + cd),
       {{DB_PROP_UPNP_AUTHOR, "x"}, {DB_PROP_NR_AUDIO_CHANNELS, "2"}}},
      // A COMM of 17 bytes is refused and ends the walk; 18 bytes is enough.
      {__LINE__, form(comm17 + be_chunk("AUTH", "after")),
       {{DB_PROP_DURATION, "-"}, {DB_PROP_NR_AUDIO_CHANNELS, "-"}, {DB_PROP_UPNP_AUTHOR, "-"}}},
      // Rate 0: no duration.
      {__LINE__, form(be_chunk("COMM", be16(1) + be32(100) + be16(16) + std::string(10, '\0'))),
       {{DB_PROP_DURATION, "-"}, {DB_PROP_SAMPLE_FREQUENCY, "-"}, {DB_PROP_NR_AUDIO_CHANNELS, "1"}}},
      // Damaged sizes: a huge skipped chunk ends the walk at the file size,
      // a text larger than the file is not read; what came before stays.
      {__LINE__, form(be_chunk("AUTH", "first") + "JUNK" + be32(0xFFFFFFFF) + cd),
       {{DB_PROP_UPNP_AUTHOR, "first"}, {DB_PROP_DURATION, "-"}}},
      {__LINE__, form(be_chunk("AUTH", "first") + "ANNO" + be32(0xFFFFFFFF) + "x" + cd),
       {{DB_PROP_UPNP_AUTHOR, "first"}, {DB_PROP_DC_DESCRIPTION, "-"}, {DB_PROP_DURATION, "-"}}},
      {__LINE__, form(be_chunk("AUTH", "first") + "ANNO" + be32(0xFFFFFFFE) + "x"),
       {{DB_PROP_UPNP_AUTHOR, "first"}, {DB_PROP_DC_DESCRIPTION, "-"}}},
      // A text chunk cut short by the end of the file is not stored.
      {__LINE__, form(cd) + "ANNO" + be32(50) + "short", {{DB_PROP_DC_DESCRIPTION, "-"}, {DB_PROP_DURATION, "0:00:10"}}},
      // A form of 2 GiB or more (a long recording) is still walked.
      {__LINE__, "FORM" + be32(0x80000010) + "AIFF" + cd, {{DB_PROP_DURATION, "0:00:10"}}},
      // The walk stays within the form: a chunk behind it is not read.
      {__LINE__, form(cd) + be_chunk("AUTH", "outside"), {{DB_PROP_UPNP_AUTHOR, "-"}, {DB_PROP_DURATION, "0:00:10"}}},
      // Not AIFF: the file name and the file system only.
      {__LINE__, "RIFF" + be32(4) + "WAVE" + cd, {{DB_PROP_DURATION, "-"}, {DB_PROP_DC_TITLE, "t"}}},
      {__LINE__, form(cd, "AIFX"), {{DB_PROP_DURATION, "-"}}},
      {__LINE__, "FORM" + be32(4), {{DB_PROP_DURATION, "-"}}},
      {__LINE__, form("COMM"), {{DB_PROP_DURATION, "-"}}},
      {__LINE__, form("COMM" + be32(18)), {{DB_PROP_DURATION, "-"}}},
  };
  for (const AiffCase &c : cases) {
    SCOPED_TRACE(c.line);
    ObjectHolder o(parse_bytes("t.aiff", c.bytes));
    ASSERT_NE(o.object, nullptr);
    for (const auto &[id, value] : c.expected) EXPECT_EQ(prop(o.object, id), value) << "property " << id;
    EXPECT_EQ(prop(o.object, DB_PROP_SIZE), std::to_string(c.bytes.size()));
    EXPECT_NE(prop(o.object, DB_PROP_QH_MODIFICATION_TIME), "-");
  }
}

TEST_F(AiffTest, RatesOfTheExtendedFloat) {
  for (uint32_t rate : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u, 88200u, 96000u, 192000u}) {
    SCOPED_TRACE(rate);
    ObjectHolder o(parse_bytes("r.aif", form(comm(1, rate * 3, 16, rate))));
    EXPECT_EQ(prop(o.object, DB_PROP_SAMPLE_FREQUENCY), std::to_string(rate));
    EXPECT_EQ(prop(o.object, DB_PROP_DURATION), "0:00:03");
    EXPECT_EQ(prop(o.object, DB_PROP_BITRATE), std::to_string(rate * 16));
  }
}

TEST_F(AiffTest, MissingAndEmptyFilesGetTheirNameOnly) {
  ObjectHolder missing(parse(dir_.file("gone.aif")));
  EXPECT_EQ(prop(missing.object, DB_PROP_DC_TITLE), "gone");
  EXPECT_EQ(prop(missing.object, DB_PROP_SIZE), "-");
  ObjectHolder empty(parse_bytes("empty.aif", ""));
  EXPECT_EQ(prop(empty.object, DB_PROP_DC_TITLE), "empty");
  EXPECT_EQ(prop(empty.object, DB_PROP_RES), dir_.file("empty.aif"));
  EXPECT_EQ(db_add_aiff(nullptr, 0, 'M'), 14);
  EXPECT_EQ(aiff_create_object(nullptr, nullptr), nullptr);
}

TEST_F(AiffTest, SurvivesAllocationFailures) {
  std::string path = dir_.file("oom.aif");
  scan_test::write_bytes(path, form(be_chunk("ANNO", "a") + be_chunk("AUTH", "b") + comm(2, 44100, 16, 44100)));
  for (int32_t n = 0; n < 30; ++n) {
    upnp_mem_fail_after(n);
    db_object *object = parse(path);
    upnp_mem_fail_after(-1);
    db_object_release(object);
  }
}

TEST_F(AiffTest, AgreesWithSoxi) {
  if (!scan_test::tool_present("/usr/bin/sox") || !scan_test::tool_present("/usr/bin/soxi"))
    GTEST_SKIP() << "sox and soxi (Debian package sox) are needed to make and check AIFF files";
  struct ToolCase {
    int line;
    std::string name;
    std::string arguments;
    double seconds;
    std::string duration;
  } const cases[] = {
      {__LINE__, "ten.aiff", "-r 44100 -c 2 -b 16", 10, "0:00:10"},
      {__LINE__, "half.aifc", "-r 44100 -c 2 -b 16 -e signed", 10.5, "0:00:10.500"},
      {__LINE__, "mono8k.aif", "-r 8000 -c 1 -b 8", 4, "0:00:04"},
      {__LINE__, "hires.aiff", "-r 96000 -c 2 -b 24", 2.25, "0:00:02.250"},
  };
  for (const ToolCase &c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = dir_.file(c.name);
    std::string command =
        "/usr/bin/sox -n " + c.arguments + " '" + path + "' synth " + std::to_string(c.seconds) + " sine 440";
    ASSERT_TRUE(scan_test::run(command)) << command;
    auto info = scan_test::soxi(path);
    ObjectHolder o(parse(path));
    EXPECT_EQ(prop(o.object, DB_PROP_DURATION), c.duration);
    EXPECT_NEAR(scan_test::duration_seconds(prop(o.object, DB_PROP_DURATION)), std::atof(info["D"].c_str()), 0.001);
    EXPECT_EQ(prop(o.object, DB_PROP_NR_AUDIO_CHANNELS), info["c"]);
    EXPECT_EQ(prop(o.object, DB_PROP_SAMPLE_FREQUENCY), info["r"]);
    EXPECT_EQ(prop(o.object, DB_PROP_BITRATE),
              std::to_string(std::atoi(info["c"].c_str()) * std::atoi(info["b"].c_str()) * std::atoi(info["r"].c_str())));
  }
}

}  // namespace
