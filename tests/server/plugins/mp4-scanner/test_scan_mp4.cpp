// The MP4 box walk and its readers against hand-built files: size forms,
// levels, the nesting bound, headers, sample tables, codec detection,
// fragments and the guards of the AAC refinement.

#include "scan_mp4.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "mp4_test_boxes.h"
#include "mp4_test_support.h"
#include "upnp_fileio_buffered.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace {

using mp4_test::audio_entry;
using mp4_test::be16;
using mp4_test::be32;
using mp4_test::be64;
using mp4_test::box;
using mp4_test::box64;
using mp4_test::box_sized;
using mp4_test::esds_audio;
using mp4_test::ftyp;
using mp4_test::full_box;
using mp4_test::hdlr;
using mp4_test::Info;
using mp4_test::media_base;
using mp4_test::mvhd;
using mp4_test::mvhd_v1;
using mp4_test::stco;
using mp4_test::stsd;
using mp4_test::stsz;
using mp4_test::stts;
using mp4_test::text;
using mp4_test::tkhd;
using mp4_test::trak;
using mp4_test::u8;
using mp4_test::video_entry;
using mp4_test::walk_file;
using mp4_test::zeros;

// Fixture of the tests that parse a real file. A test builds the bytes with the box builders,
// stores them through write(), and then either calls mp4_get_metadata() and looks at the result
// record, or calls walk_file() when the values it needs stay in the parse state. GoogleTest makes
// a new fixture object for each test, so tests share no files, while the rows of one test do share
// the folder.
class Mp4Walk : public zm_test::MemCheckedTest {
 protected:
  // media_base() runs first and creates the parent folder, so the scratch folder has a place to go
  // before a test body starts.
  zm_test::ScratchDir dir_{media_base()};

  // Returns the full path, ready for the parser. The extension in name matters, because the parser
  // weighs it against the file's brand.
  std::string write(const std::string &name, const std::string &data) {
    std::string path = dir_.file(name);
    zm_test::write_file(path, data);
    return path;
  }
};

// Fields of the result record a row can check.
enum Field {
  // The values double as indices into the names array of field_name(), so a new entry needs its
  // text at the same position there and a case in field().
  SYSTEM, HAS_AUDIO, CHANNELS, RATE, AUDIO_CODEC, HAS_VIDEO, WIDTH, HEIGHT, VIDEO_CODEC, LEVEL,
  PROTECTED, AUDIO_KBPS, VIDEO_KBPS, TOTAL_KBPS, FRAME_RATE_MILLI, BITRATE,
};

// Widens each member to one integer type so that a single table of (field, value) pairs can check
// flags, codes, sizes and rates alike.
int64_t field(const mp4_media_info &info, Field f) {
  switch (f) {
    case SYSTEM: return info.system;
    case HAS_AUDIO: return info.has_audio;
    case CHANNELS: return info.channels;
    case RATE: return info.sampling_rate;
    case AUDIO_CODEC: return info.audio_codec;
    case HAS_VIDEO: return info.has_video;
    case WIDTH: return info.width;
    case HEIGHT: return info.height;
    case VIDEO_CODEC: return info.video_codec;
    // One member carries several numberings, so a value has meaning only together with
    // video_codec. In the rows below H.264 gives codes such as -30 or -51, H.263 gives -10 to -12,
    // and MPEG-4 Visual gives the level byte itself, 0xF5 read as 245.
    case LEVEL: return info.video_level_code;
    case PROTECTED: return info.is_protected;
    case AUDIO_KBPS: return info.audio_kbps;
    case VIDEO_KBPS: return info.video_kbps;
    // Has to saturate: the row with timescale 1000000 and duration 1 packs a little over 1 MiB
    // into a microsecond, about 8.4 million bits, or 8.4 billion kbit/s, which is past INT32_MAX.
    case TOTAL_KBPS: return info.total_kbps;
    // The frame rate is a fraction, so it is compared in thousandths and rounded to keep
    // floating-point noise out: 30 frames in 2 seconds are 15.0, checked as 15000.
    case FRAME_RATE_MILLI: return std::llround(info.frame_rate * 1000);
    case BITRATE: return info.bitrate;
  }
  // Reached only with a value outside the enumerators. The switch has no default, which lets a
  // compiler warn about an entry that lacks its case.
  return -1;
}

// Gives the label printed when a row's check fails. The array follows the order of Field, with no
// bounds check on the index.
const char *field_name(Field f) {
  static const char *const names[] = {"system",  "has_audio",  "channels",   "sampling_rate", "audio_codec",
                                      "has_video", "width",    "height",     "video_codec",   "video_level_code",
                                      "protected", "audio_kbps", "video_kbps", "total_kbps",  "frame_rate x1000",
                                      "bitrate"};
  return names[f];
}

// One hand-built file and what the parser must report for it. The file size and the duration are
// compared for each row; other fields count only when the row lists them, so an empty list still
// tests the walk.
struct WalkCase {
  // Filled with __LINE__, so a failure inside the shared loop points at the row and not at the
  // loop.
  int line;
  const char *what;
  // The extension and the brand decide the system code together: brand mp42 under .3gp gives 6 and
  // brand 3gp4 under .mp4 gives 1, while .m4b follows the brand, with 3gp6 giving 6 and isom
  // giving 0.
  const char *name;  // file name; its extension takes part
  std::string data;
  const char *duration;  // "<null>" when none
  std::vector<std::pair<Field, int64_t>> expected;
};

// A movie of one audio track: 2 channels at 44100 Hz AAC LC unless the
// entry says otherwise; 1000 samples of 4 bytes in one second.
std::string audio_movie(const std::string &entry, const std::string &extra_stbl = "") {
  // The numbers are chosen for easy sums: 1000 samples of 4 bytes are 4000 bytes, or 32000 bits,
  // over a movie of 1000/1000 = 1 second, hence the 32 kbit/s the rows expect. Boxes in
  // extra_stbl, such as a chunk offset table, come last in the sample table.
  return ftyp("isom") +
         box("moov", mvhd(1000, 1000) + trak(1, "soun", stsd(entry) + stts({{1000, 1}}) + stsz(4, 1000) + extra_stbl));
}

// The entry says 2 channels at 44100 Hz whatever the configuration says, so a row with a different
// configuration shows that the configuration wins. The bytes 0x12 0x10 split into object type 2 (5
// bits), frequency index 4 (4 bits, 44100 Hz) and 2 channels (4 bits).
std::string aac_entry(const std::string &config) { return audio_entry("mp4a", 2, 44100, esds_audio(config)); }

// Thirty samples of 1000 bytes over 2000/1000 = 2 seconds give 15 frames per second and 240000 / 2
// = 120 kbit/s. The brands go into ftyp as compatible ones behind the major brand isom.
std::string video_movie(const std::string &entry, const std::vector<std::string> &brands = {}) {
  return ftyp("isom", brands) +
         box("moov", mvhd(1000, 2000) + trak(1, "vide", stsd(entry) + stts({{30, 1}}) + stsz(1000, 30), 320, 240));
}

// A track whose "mdia" holds mdia_children behind its "mdhd".
std::string media_track(uint32_t id, const std::string &mdia_children, uint32_t width = 0, uint32_t height = 0) {
  // Unlike trak(), this leaves the place of "hdlr" to the caller. With "hdlr" behind "minf" the
  // sample tables come before the track's kind is known, and the results must still be right:
  // audio sizes 100 and 150 are 250 bytes, or 2 kbit/s over one second.
  return box("trak", tkhd(id, width, height) + box("mdia", box("mdhd", zeros(24)) + mdia_children));
}

// The profile is the second byte of the body and the level the fourth. The body ends after six
// bytes, so there are no parameter sets to fall back on and the level code must come from these
// two bytes.
std::string avcc(uint32_t profile, uint32_t level) {
  return box("avcC", u8(1) + u8(profile) + u8(0) + u8(level) + u8(0xFF) + u8(0xE1));
}

// The level comes before the profile, in the arguments and in the bytes, so d263(10, 3) means
// level 10 of profile 3.
std::string d263(uint32_t level, uint32_t profile) { return box("d263", "FFMP" + u8(0) + u8(level) + u8(profile)); }

// Boxes nested count levels deep around inner, built front to back: the
// header of level i covers the headers below it and inner.
std::string nested(const std::string &type, size_t count, const std::string &inner) {
  // Wrapping with box() once per level would copy the whole string each time, which is quadratic
  // work at the 100000 levels used below. Appending headers to a reserved string copies inner just
  // once.
  std::string out;
  out.reserve(count * 8 + inner.size());
  // Each size counts its own header, the headers still to come and inner. With count 2 and an
  // inner of 108 bytes the outer box says 124 and the one inside it 116, so both end exactly where
  // the file does.
  for (size_t i = 0; i < count; ++i) out += be32(static_cast<uint32_t>(8 * (count - i) + inner.size())) + type;
  return out + inner;
}

// Seconds since 1904 of 2021-05-06T12:00:00Z.
constexpr uint32_t k_noon_2021_05_06 = 2082844800u + 1620302400u;

// Drives the public entry point over one file per row. Many rows put a damaged box in front of a
// good one and use the duration as the witness: a "tkhd" claiming 200 bytes in a "trak" that holds
// 28 would, if believed, carry the walk over the 108-byte "mvhd" behind it and leave no duration.
TEST_F(Mp4Walk, ReadsBoxesAsTheFileLaysThemOut) {
  // Rows with two movie headers give them different durations to show which was read. With a
  // size-4 box first in "moov", its 5999/600 header is never reached, and the next "moov" supplies
  // 3000/1000 = 3 seconds. The two probe rows differ only in the chunk offset: 16 lies inside the
  // file and the probe changes codec, rate and channels; 100000 lies past its end and the values
  // from the configuration stay.
  const WalkCase cases[] = {
      {__LINE__, "timescale 600, duration 5999 rounds to 10 s", "a.mp4",
       ftyp("isom") + box("moov", mvhd(600, 5999)), "0:00:10", {}},
      {__LINE__, "a movie duration of 0 is not known, not zero", "a.mp4", ftyp("isom") + box("moov", mvhd(1000, 0)),
       "<null>", {}},
      {__LINE__, "64-bit movie duration", "a.mp4", ftyp("isom") + box("moov", mvhd_v1(1000, 3600000000ull)),
       "1000:00:00", {}},
      {__LINE__, "a size-0 box at the top level runs to the end of the file", "a.mp4",
       ftyp("isom") + box_sized(0, "free", mvhd(600, 5999)), "<null>", {}},
      {__LINE__, "a size-0 moov has its children walked to the end of the file", "a.mp4",
       ftyp("isom") + box_sized(0, "moov", mvhd(600, 5999)), "0:00:10", {}},
      {__LINE__, "a 64-bit mdat is skipped by its 64-bit size", "a.mp4",
       ftyp("isom") + box64("mdat", zeros(5000)) + box("moov", mvhd(1000, 2000)), "0:00:02", {}},
      {__LINE__, "a box of size 4 ends its level; the parent goes on", "a.mp4",
       ftyp("isom") + box("moov", box_sized(4, "junk", "") + mvhd(600, 5999)) + box("moov", mvhd(1000, 3000)),
       "0:00:03", {}},
      {__LINE__, "a box of size 4 at the top level ends the walk", "a.mp4",
       ftyp("isom") + box_sized(4, "junk", "") + box("moov", mvhd(600, 5999)), "<null>", {}},
      {__LINE__, "a 64-bit size below its header ends its level", "a.mp4",
       ftyp("isom") + box("moov", be32(1) + "junk" + be64(3) + mvhd(600, 5999)) + box("moov", mvhd(1000, 4000)),
       "0:00:04", {}},
      {__LINE__, "a leaf reaching past its level does not swallow the parent's sibling", "a.mp4",
       ftyp("isom") + box("free", zeros(1000)) +
           box("moov", box("trak", box_sized(200, "tkhd", zeros(20))) + mvhd(600, 5999)),
       "0:00:10", {}},
      {__LINE__, "an unknown box reaching past its level does not either", "a.mp4",
       ftyp("isom") + box("free", zeros(1000)) +
           box("moov", box("trak", box_sized(200, "uuid", zeros(20))) + mvhd(600, 5999)),
       "0:00:10", {}},
      {__LINE__, "a container reaching past its level is read only up to it", "a.mp4",
       ftyp("isom") + box("moov", box_sized(500, "udta", "") + mvhd(600, 5999)), "0:00:10", {}},
      {__LINE__, "a header cut by the end of its level is not read across it", "a.mp4",
       ftyp("isom") + box("moov", box("udta", be32(0x40) + "fr") + mvhd(600, 5999)), "0:00:10", {}},
      {__LINE__, "nesting far past the bound: the deep levels are skipped, the walk goes on", "a.mp4",
       ftyp("isom") + nested("moov", 100000, mvhd(600, 5999)) + box("moov", mvhd(1000, 4000)), "0:00:04", {}},
      {__LINE__, "the nesting bound leaves real depths alone", "a.mp4",
       ftyp("isom") + nested("moov", 20, mvhd(600, 5999)), "0:00:10", {}},
      {__LINE__, "a truncated file keeps what came before the cut", "a.mp4",
       ftyp("isom") + box("moov", mvhd(600, 5999) + box("trak", zeros(10))).substr(0, 140), "0:00:10", {}},
      {__LINE__, "an mvhd too short for its fields is ignored", "a.mp4",
       ftyp("isom") + box("moov", full_box("mvhd", 0, 0, zeros(10))), "<null>", {}},
      {__LINE__, "a fragment duration stands in for an empty movie duration", "a.mp4",
       ftyp("isom") + box("moov", mvhd(1000, 0) + box("mvex", full_box("mehd", 0, 0, be32(3400)))) +
           box("mdat", zeros(3000)),
       "0:00:03", {{TOTAL_KBPS, 8}}},
      {__LINE__, "a tiny duration saturates the rates instead of overflowing", "a.mp4",
       ftyp("isom") + box("moov", mvhd(1000000, 1)) + box("mdat", zeros(1 << 20)), "0:00:00",
       {{TOTAL_KBPS, INT32_MAX}}},
      {__LINE__, ".3gp with major brand mp42 is 3GPP", "a.3gp", ftyp("mp42"), "<null>", {{SYSTEM, 6}}},
      {__LINE__, "the extension is compared without case", "a.3GP", ftyp("mp42"), "<null>", {{SYSTEM, 6}}},
      {__LINE__, ".mov with a QuickTime brand has no family", "a.mov", ftyp("qt  "), "<null>", {{SYSTEM, 0}}},
      {__LINE__, ".mp4 with a 3GPP brand is MP4", "a.mp4", ftyp("3gp4"), "<null>", {{SYSTEM, 1}}},
      {__LINE__, "brand M4A on .m4b is MP4", "a.m4b", ftyp("M4A "), "<null>", {{SYSTEM, 1}}},
      {__LINE__, "brand 3gp6 on .m4b is 3GPP", "a.m4b", ftyp("3gp6"), "<null>", {{SYSTEM, 6}}},
      {__LINE__, "brand isom on .m4b leaves it open", "a.m4b", ftyp("isom"), "<null>", {{SYSTEM, 0}}},
      {__LINE__, "AAC LC from the decoder configuration", "a.m4a", audio_movie(aac_entry(u8(0x12) + u8(0x10))),
       "0:00:01",
       {{HAS_AUDIO, 1}, {CHANNELS, 2}, {RATE, 44100}, {AUDIO_CODEC, 1}, {AUDIO_KBPS, 32}, {HAS_VIDEO, 0}}},
      {__LINE__, "the AAC probe finds parametric stereo in the first sample's configuration", "a.m4a",
       audio_movie(aac_entry(u8(0xEB) + u8(0x09) + u8(0x88) + u8(0x00)), stco({16})), "0:00:01",
       {{AUDIO_CODEC, 3}, {RATE, 48000}, {CHANNELS, 2}, {BITRATE, 576000}}},
      {__LINE__, "a first sample past the end of the file is not probed", "a.m4a",
       audio_movie(aac_entry(u8(0xEB) + u8(0x09) + u8(0x88) + u8(0x00)), stco({100000})), "0:00:01",
       {{AUDIO_CODEC, 1}, {RATE, 24000}, {CHANNELS, 1}, {BITRATE, 0}}},
      {__LINE__, "audio object type 5 is AAC with SBR", "a.m4a",
       audio_movie(aac_entry(u8(0x2B) + u8(0x10))), "0:00:01", {{CHANNELS, 2}, {RATE, 24000}, {AUDIO_CODEC, 2}}},
      {__LINE__, "audio object type 4 is AAC LTP", "a.m4a", audio_movie(aac_entry(u8(0x21) + u8(0x88))),
       "0:00:01", {{CHANNELS, 1}, {RATE, 48000}, {AUDIO_CODEC, 5}}},
      {__LINE__, "mp4a without esds is AAC LC with the entry's values", "a.m4a",
       audio_movie(audio_entry("mp4a", 1, 22050)), "0:00:01", {{CHANNELS, 1}, {RATE, 22050}, {AUDIO_CODEC, 1}}},
      {__LINE__, "a decoder configuration cut by the entry's end", "a.m4a",
       audio_movie(audio_entry("mp4a", 2, 44100,
                               full_box("esds", 0, 0,
                                        u8(3) + u8(40) + be16(1) + u8(0) + u8(4) + u8(30) + zeros(13) + u8(5) +
                                            u8(10) + u8(0x11) + u8(0x90)))),
       "0:00:01", {{CHANNELS, 2}, {RATE, 48000}, {AUDIO_CODEC, 1}}},
      {__LINE__, "samr is AMR at 8000 Hz", "a.3gp", audio_movie(audio_entry("samr", 1, 16000)), "0:00:01",
       {{RATE, 8000}, {AUDIO_CODEC, 6}, {SYSTEM, 6}}},
      {__LINE__, "sawp is AMR-WB+", "a.3gp", audio_movie(audio_entry("sawp", 1, 16000)), "0:00:01",
       {{AUDIO_CODEC, 7}}},
      {__LINE__, "drms is protected audio", "a.m4a", audio_movie(audio_entry("drms", 2, 44100)), "0:00:01",
       {{AUDIO_CODEC, 0}, {PROTECTED, 1}, {CHANNELS, 2}}},
      {__LINE__, "drmi is protected video", "a.m4v", video_movie(video_entry("drmi", 320, 240)), "0:00:02",
       {{VIDEO_CODEC, 3}, {PROTECTED, 1}}},
      {__LINE__, "H.264 Main 4.0", "a.mp4", video_movie(video_entry("avc1", 1920, 1080, avcc(77, 40))),
       "0:00:02", {{VIDEO_CODEC, 1}, {LEVEL, -30}, {WIDTH, 1920}, {HEIGHT, 1080}, {HAS_VIDEO, 1}}},
      {__LINE__, "H.264 High 4.1", "a.mp4", video_movie(video_entry("avc1", 1920, 1080, avcc(100, 41))),
       "0:00:02", {{LEVEL, -51}}},
      {__LINE__, "H.264 Baseline 3.1", "a.mp4", video_movie(video_entry("avc1", 640, 480, avcc(66, 31))),
       "0:00:02", {{LEVEL, -25}}},
      {__LINE__, "an H.264 pair outside the table keeps the default", "a.mp4",
       video_movie(video_entry("avc1", 640, 480, avcc(88, 40))), "0:00:02", {{LEVEL, -21}}},
      {__LINE__, "an avcC at the very end of the entry is not read past it", "a.mp4",
       video_movie(video_entry("avc1", 640, 480, be32(8) + "avcC")), "0:00:02", {{LEVEL, -21}}},
      {__LINE__, "an avcC in another codec's entry counts under an avc1 brand", "a.mp4",
       video_movie(video_entry("xvid", 640, 480, avcc(77, 30)), {"avc1"}), "0:00:02",
       {{VIDEO_CODEC, 3}, {LEVEL, -37}}},
      {__LINE__, "MPEG-4 Visual level byte behind the start code", "a.mp4",
       video_movie(video_entry("mp4v", 352, 288,
                               full_box("esds", 0, 0, zeros(20) + u8(0) + u8(0) + u8(1) + u8(0xB0) + u8(0xF5)))),
       "0:00:02", {{VIDEO_CODEC, 0}, {LEVEL, 245}, {WIDTH, 352}, {HEIGHT, 288}}},
      {__LINE__, "MPEG-4 Visual without the start code", "a.mp4",
       video_movie(video_entry("mp4v", 352, 288, full_box("esds", 0, 0, zeros(20)))), "0:00:02", {{LEVEL, 0}}},
      {__LINE__, "a start code as the entry's last bytes has no level byte", "a.mp4",
       video_movie(video_entry("mp4v", 352, 288, full_box("esds", 0, 0, u8(0) + u8(0) + u8(1) + u8(0xB0)))),
       "0:00:02", {{LEVEL, 0}}},
      {__LINE__, "MPEG-4 Visual without esds", "a.mp4", video_movie(video_entry("mp4v", 352, 288)), "0:00:02",
       {{LEVEL, 3}}},
      {__LINE__, "H.263 profile 0 level 10", "a.3gp", video_movie(video_entry("s263", 176, 144, d263(10, 0))),
       "0:00:02", {{VIDEO_CODEC, 2}, {LEVEL, -10}}},
      {__LINE__, "H.263 profile 3 level 10", "a.3gp", video_movie(video_entry("s263", 176, 144, d263(10, 3))),
       "0:00:02", {{LEVEL, -11}}},
      {__LINE__, "H.263 profile 0 level 45", "a.3gp", video_movie(video_entry("s263", 176, 144, d263(45, 0))),
       "0:00:02", {{LEVEL, -12}}},
      {__LINE__, "H.263 without d263", "a.3gp", video_movie(video_entry("s263", 176, 144)), "0:00:02",
       {{LEVEL, -12}}},
      {__LINE__, "frame count and bytes give frame rate and video rate", "a.mp4",
       video_movie(video_entry("avc1", 320, 240)), "0:00:02",
       {{FRAME_RATE_MILLI, 15000}, {VIDEO_KBPS, 120}, {WIDTH, 320}, {HEIGHT, 240}}},
      {__LINE__, "hdlr after stbl: the tables are read again", "a.mp4",
       ftyp("isom") +
           box("moov", mvhd(1000, 1000) +
                           media_track(1, box("minf", box("stbl", stsd(aac_entry(u8(0x11) + u8(0x90))) +
                                                                      stts({{10, 1}}) + stsz(0, 2, {100, 150}))) +
                                              hdlr("soun")) +
                           media_track(2, box("minf", box("stbl", stsd(video_entry("avc1", 64, 48)) +
                                                                      stts({{20, 1}, {5, 2}}) + stsz(125, 25))) +
                                              hdlr("vide"),
                                       64, 48)),
       "0:00:01",
       {{HAS_AUDIO, 1}, {CHANNELS, 2}, {RATE, 48000}, {AUDIO_CODEC, 1}, {AUDIO_KBPS, 2}, {HAS_VIDEO, 1},
        {FRAME_RATE_MILLI, 25000}, {VIDEO_KBPS, 25}, {WIDTH, 64}}},
      {__LINE__, "a QuickTime data handler keeps the track's media handler", "a.mov",
       ftyp("qt  ") +
           box("moov", mvhd(1000, 1000) +
                           media_track(1, hdlr("soun", "mhlr") +
                                              box("minf", hdlr("url ", "dhlr") +
                                                              box("stbl", stsd(audio_entry("mp4a", 2, 32000)))))),
       "0:00:01", {{HAS_AUDIO, 1}, {CHANNELS, 2}, {RATE, 32000}, {AUDIO_CODEC, 1}}},
      {__LINE__, "a table count larger than its body is cut to the body", "a.mp4",
       ftyp("isom") +
           box("moov", mvhd(1000, 1000) +
                           trak(1, "vide",
                                stsd(video_entry("avc1", 64, 48)) +
                                    full_box("stts", 0, 0, be32(1000) + be32(7) + be32(1)) +
                                    full_box("stsz", 0, 0, be32(0) + be32(1000) + be32(500) + be32(500)),
                                64, 48)),
       "0:00:01", {{FRAME_RATE_MILLI, 7000}, {VIDEO_KBPS, 8}}},
  };
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    const std::string path = write(c.name, c.data);
    // Declared inside the loop so that each row starts from a zeroed record and its texts are
    // freed before the next row; a value left over from an earlier row could otherwise pass for a
    // result.
    Info parsed;
    mp4_get_metadata(path.c_str(), &parsed.info);
    // Checked even for files whose boxes are broken: the size belongs to the file and must not
    // depend on how far the walk got.
    EXPECT_EQ(parsed.info.file_size, static_cast<int64_t>(c.data.size()));
    // text() turns a null pointer into "<null>", which lets a row expect a missing duration, and
    // makes the comparison one of characters rather than of addresses.
    EXPECT_EQ(text(parsed.info.duration), c.duration);
    for (const auto &e : c.expected) EXPECT_EQ(field(parsed.info, e.first), e.second) << field_name(e.first);
  }
}

// The header counts seconds from 1904 and the date needs them from 1970, 2082844800 seconds later.
// Only the date part is compared, since the time of day depends on the zone of the machine.
TEST_F(Mp4Walk, CreationTimeBecomesTheDate) {
  const std::string path = write("a.mp4", ftyp("isom") + box("moov", mvhd(1000, 1000, k_noon_2021_05_06)));
  Info parsed;
  mp4_get_metadata(path.c_str(), &parsed.info);
  // Local time: noon UTC is the same day in every zone.
  EXPECT_EQ(text(parsed.info.date).substr(0, 11), "2021-05-06T");

  // A creation time of 1000 is still in 1904, before 1970, and must give no date at all.
  const std::string before_1970 = write("b.mp4", ftyp("isom") + box("moov", mvhd(1000, 1000, 1000)));
  Info old;
  mp4_get_metadata(before_1970.c_str(), &old.info);
  EXPECT_EQ(old.info.date, nullptr);
}

// A file that cannot be opened must leave the zeroed record as it was, with no path and no size.
// The calls with null arguments have no result to compare; returning from them is the check.
TEST_F(Mp4Walk, MissingFilesAndArgumentsLeaveTheRecordAlone) {
  Info parsed;
  mp4_get_metadata(dir_.file("absent.mp4").c_str(), &parsed.info);
  EXPECT_EQ(parsed.info.path, nullptr);
  EXPECT_EQ(parsed.info.file_size, 0);
  mp4_get_metadata(nullptr, &parsed.info);
  mp4_get_metadata(dir_.file("absent.mp4").c_str(), nullptr);
  mp4_media_info_release(nullptr);
}

// The profile of a file as the walk and the profile decision find it,
// as a copy the caller frees; none for a file without audio or none at all.
TEST_F(Mp4Walk, ProfileOfAFileIsACopyOrNull) {
  const struct {
    int line;
    const char *name;
    // For an empty string the loop just forms the path and writes nothing. The names differ
    // between the rows because they share one folder, and "absent.mp4" must really be absent.
    std::string data;  // empty: no file
    const char *profile;
  } cases[] = {
      {__LINE__, "aac.m4a", audio_movie(aac_entry(u8(0x12) + u8(0x10))), "AAC_ISO"},
      {__LINE__, "video.mp4", video_movie(video_entry("avc1", 176, 144, avcc(66, 12))), nullptr},
      {__LINE__, "absent.mp4", "", nullptr},
  };
  for (const auto &c : cases) {
    const std::string path = c.data.empty() ? dir_.file(c.name) : write(c.name, c.data);
    // The returned string belongs to the caller and goes back through upnp_free_impl(), which here
    // also receives the null of the rows without a profile.
    char *profile = mp4_get_dlna_profile(path.c_str());
    // EXPECT_STREQ takes null pointers: two nulls are equal, and a null differs from any string,
    // so one check serves both kinds of row.
    EXPECT_STREQ(profile, c.profile) << "line " << c.line;
    upnp_free_impl(profile);
  }
  EXPECT_EQ(mp4_get_dlna_profile(nullptr), nullptr);
}

// Parses the same file under budgets 0 to 11, which moves the point of failure through the parse.
// The loop compares no fields, because how much of the record gets filled depends on where memory
// ran out; the parser has to return each time and leave a record that can be released.
TEST_F(Mp4Walk, OutOfMemoryEndsTheLevelWithoutLeaks) {
  const std::string path = write("a.m4a", audio_movie(aac_entry(u8(0x12) + u8(0x10))));
  for (int32_t budget = 0; budget < 12; ++budget) {
    SCOPED_TRACE(budget);
    Info parsed;
    upnp_mem_fail_after(budget);
    mp4_get_metadata(path.c_str(), &parsed.info);
    // Ends the simulated shortage before the record is released and the next round begins, so that
    // the failures hit the parser alone.
    upnp_mem_fail_after(-1);
  }
}

// ---- fragments: the first audio sample's place and size ----

struct FragmentCase {
  int line;
  const char *what;
  std::string data;
  // Given by the row because these files have no "moov" from which the walk could learn the track
  // number.
  uint32_t audio_track;
  int64_t offset;
  uint32_t size;
};

// The flags say which optional fields follow the track number, and fields must hold them in the
// standard order: base offset, description index, default duration, default size, default flags.
// Nothing checks that the two agree, which lets a row claim more than it supplies.
std::string tfhd(uint32_t flags, uint32_t track, const std::string &fields) {
  return full_box("tfhd", 0, flags, be32(track) + fields);
}

// The count covers the samples of the run, but the rows write out at most the first sample's
// record, since that is the one the walk looks for. Flag 0x1 announces a data offset, 0x4 the
// first sample's flags, 0x100 a duration and 0x200 a size per sample.
std::string trun(uint32_t flags, uint32_t count, const std::string &fields) {
  return full_box("trun", 0, flags, be32(count) + fields);
}

// The expected place is the base plus the data offset of the run. A base of 5000 with -100 gives
// 4900, so the offset must be read as signed. Without a base the start of the "moof" counts, 16 +
// 200 = 216, and the row with a base of 0 gets the same treatment, 16 + 8 = 24.
TEST_F(Mp4Walk, FragmentsGiveTheFirstAudioSample) {
  const std::string lead = ftyp("isom");  // 16 bytes: the moof starts at 16
  const FragmentCase cases[] = {
      {__LINE__, "base offset and data offset, size from the first sample", lead +
           box("moof", box("traf", tfhd(0x01, 2, be64(5000)) +
                                        trun(0x000301, 3, be32(static_cast<uint32_t>(-100)) + be32(1024) + be32(300)))),
       2, 4900, 300},
      {__LINE__, "no base offset: the moof start plus the data offset", lead +
           box("moof", box("traf", tfhd(0x00, 2, "") + trun(0x000201, 1, be32(200) + be32(77)))),
       2, 216, 77},
      {__LINE__, "no sample size in trun: the tfhd default behind its optional fields", lead +
           box("moof", box("traf", tfhd(0x1B, 2, be64(0) + be32(1) + be32(1024) + be32(321)) +
                                        trun(0x000005, 1, be32(8) + be32(0)))),
       2, 24, 321},
      {__LINE__, "a video traf first: its trun is not the audio track's", lead +
           box("moof", box("traf", tfhd(0x01, 1, be64(16)) + trun(0x000201, 1, be32(100) + be32(999))) +
                           box("traf", tfhd(0x01, 2, be64(16)) + trun(0x000201, 1, be32(600) + be32(55)))),
       2, 616, 55},
      {__LINE__, "a later fragment does not move a first sample already found", lead +
           box("moof", box("traf", tfhd(0x01, 2, be64(16)) + trun(0x000201, 1, be32(40) + be32(60)))) +
           box("moof", box("traf", tfhd(0x01, 2, be64(9000)) + trun(0x000201, 1, be32(40) + be32(61)))),
       2, 56, 60},
      {__LINE__, "a tfhd too short for its flags reads nothing beyond its body", lead +
           box("moof", box("traf", tfhd(0x11, 2, be32(7)) + trun(0x000001, 1, be32(8)))),
       2, 24, 0},
  };
  for (const FragmentCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    const std::string path = write("f.mp4", c.data);
    Info parsed;
    mp4_parse_state state;
    memset(&state, 0, sizeof state);
    // Has to be set after the memset and before the walk, which compares it with the track number
    // of each "tfhd". In the row with two "traf" boxes it selects track 2, so the result is 16 +
    // 600 = 616 and not the 116 of track 1.
    state.audio_track_id = c.audio_track;
    // The assertion stops the test when the file cannot be opened, as the state would then hold
    // nothing but the zeros set above.
    ASSERT_TRUE(walk_file(path, &parsed.info, &state));
    EXPECT_EQ(state.first_audio_offset, c.offset);
    EXPECT_EQ(state.first_audio_size, c.size);
  }
}

// Looks at what the walk hands on to the later steps. The first sample is placed by the first
// entry of the offset table, 777 and not 9000, and its size is the constant 4 of the size table.
// The track number starts at 0 here, so the 1 must come from the track header.
TEST_F(Mp4Walk, SampleTablesGiveByteCountsAndTheFirstSample) {
  const std::string path = write("a.m4a", audio_movie(aac_entry(u8(0x12) + u8(0x10)), stco({777, 9000})));
  Info parsed;
  mp4_parse_state state;
  memset(&state, 0, sizeof state);
  ASSERT_TRUE(walk_file(path, &parsed.info, &state));
  EXPECT_EQ(state.audio_bytes, 4000);
  EXPECT_EQ(state.first_audio_size, 4u);
  EXPECT_EQ(state.first_audio_offset, 777);
  EXPECT_EQ(state.audio_track_id, 1u);
  // The length in bytes of the configuration inside "esds", here 0x12 0x10. The refinement step
  // does nothing while it is 0.
  EXPECT_EQ(state.aac_config_length, 2);
  EXPECT_EQ(state.timescale, 1000);
  // Still in units of the timescale: 1000 units at 1000 per second make the one second shown
  // elsewhere.
  EXPECT_EQ(state.movie_duration, 1000);
}

// The constant-size form of the table needs no list, so a tiny file can describe this much data.
// In 32 bits the sum 4587520000 would wrap to 292552704.
TEST_F(Mp4Walk, ByteSumsAre64Bit) {
  // 70000 samples of 65536 bytes: 4.27 GiB, past what 32 bits hold.
  const std::string path = write("a.m4a", ftyp("isom") + box("moov", mvhd(1000, 1000) +
                                                                      trak(1, "soun", stsd(aac_entry(u8(0x12) + u8(0x10))) +
                                                                                          stsz(65536, 70000))));
  Info parsed;
  mp4_parse_state state;
  memset(&state, 0, sizeof state);
  ASSERT_TRUE(walk_file(path, &parsed.info, &state));
  // The ll suffix keeps the product in 64 bits on the test's side too; with plain int operands it
  // would overflow.
  EXPECT_EQ(state.audio_bytes, 70000ll * 65536);
}

// ---- the AAC refinement's guards ----

TEST_F(Mp4Walk, RefinementReadsOnlyAPlausibleFirstSampleInsideTheFile) {
  // The 4000 bytes of "mdat" make the file long enough for the largest accepted sample, 200 + 1536
  // = 1736, so in the rows at offset 200 the end of the file plays no part.
  const std::string path = write("a.m4a", audio_movie(aac_entry(u8(0x12) + u8(0x10))) + box("mdat", zeros(4000)));
  upnp_buffered_file *file = upnp_file_open_read_b(path.c_str(), MP4_READ_BUFFER_SIZE);
  ASSERT_NE(file, nullptr);
  struct Case {
    int line;
    const char *what;
    int32_t codec;
    int32_t channels;
    int64_t offset;
    uint32_t size;
    int32_t config_length;
    // Tells which check stopped the call: 14 for a sample that is too large or leaves the file, 0
    // when there is nothing to refine.
    int32_t expected;  // 8: the sample would have been read (allocation fails)
  };
  // Used both for the record and for the rows at the end of the file: from file_size - 100 a
  // sample of 100 bytes ends exactly at the end and passes, while 101 bytes go one too far.
  const int64_t file_size = file->file->size;
  // The size limit is 768 bytes per channel: 1536 passes and 1537 fails for stereo, 769 fails for
  // mono, and a channel count of 0 is treated as 1, so 768 passes.
  const Case cases[] = {
      {__LINE__, "a plausible sample is read", 1, 2, 200, 1536, 2, 8},
      {__LINE__, "larger than a stereo AAC frame", 1, 2, 200, 1537, 2, 14},
      {__LINE__, "mono frame limit", 2, 1, 200, 769, 2, 14},
      {__LINE__, "no channel count counts as one", 5, 0, 200, 768, 2, 8},
      {__LINE__, "reaching past the end of the file", 1, 2, file_size - 100, 101, 2, 14},
      {__LINE__, "ending at the end of the file", 1, 2, file_size - 100, 100, 2, 8},
      {__LINE__, "not AAC: nothing to refine", 6, 2, 200, 100, 2, 0},
      {__LINE__, "no configuration: nothing to refine", 1, 2, 200, 100, 0, 0},
      {__LINE__, "no sample: nothing to refine", 1, 2, 0, 100, 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    mp4_media_info info;
    memset(&info, 0, sizeof info);
    info.file_size = file_size;
    info.audio_codec = c.codec;
    info.channels = c.channels;
    mp4_parse_state state;
    memset(&state, 0, sizeof state);
    state.info = &info;
    state.first_audio_offset = c.offset;
    state.first_audio_size = c.size;
    state.aac_config_length = c.config_length;
    // Makes the first allocation fail. A sample that passes the checks then ends in 8 before any
    // of it is decoded, which tells "accepted" from "rejected" without needing real AAC data in
    // the file.
    upnp_mem_fail_after(0);
    EXPECT_EQ(mp4_enhance_aac(&state, file), c.expected);
    // Restored within the same round, so that building the next row's trace message and the calls
    // after the loop can allocate again.
    upnp_mem_fail_after(-1);
  }
  EXPECT_EQ(mp4_enhance_aac(nullptr, file), 2);
  mp4_parse_state state;
  memset(&state, 0, sizeof state);
  // The zeroed state has no info pointer, so the missing file must be noticed before info is
  // followed.
  EXPECT_EQ(mp4_enhance_aac(&state, nullptr), 2);
  upnp_file_close_b(file);
}

// The function maps the 4-bit frequency index of an AAC configuration to Hz, despite its name.
// Indices 12 to 15 have no frequency in the table and give 0.
TEST(Mp4Tables, AacSamplingFrequencies) {
  const int32_t expected[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000,  0,     0,     0,     0};
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(aac_get_br(i), expected[i]) << i;
  // 20 is binary 10100, whose low four bits are 0100, or 4, the index of 44100 Hz.
  EXPECT_EQ(aac_get_br(16 + 4), 44100);  // only the low 4 bits count
}

// Guards the table that maps box types to reader functions. It has one row more than
// MP4_BOX_TYPE_ROWS, and the null reader in that last row marks the end, so the constant and the
// table must be changed together.
TEST(Mp4Tables, DispatchTableHasItsRowsAndEnds) {
  EXPECT_EQ(g_MP4_Box_Types[MP4_BOX_TYPE_ROWS].reader, nullptr);
  for (size_t i = 0; i < MP4_BOX_TYPE_ROWS; ++i) {
    EXPECT_NE(g_MP4_Box_Types[i].reader, nullptr) << i;
    // A box type is exactly four characters in the file, so a shorter or longer name here could
    // not stand for one.
    EXPECT_EQ(strlen(g_MP4_Box_Types[i].type), 4u) << i;
    // Compares each row with those before it, which covers each pair once. With two rows of the
    // same type it would depend on the search order which reader gets the box.
    for (size_t j = 0; j < i; ++j) EXPECT_STRNE(g_MP4_Box_Types[i].type, g_MP4_Box_Types[j].type);
  }
}

}  // namespace
