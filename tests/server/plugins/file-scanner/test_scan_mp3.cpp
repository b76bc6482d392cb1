#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "db_object.h"
#include "scan_mp3.h"
#include "scan_test_util.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"

using scan_test::be24;
using scan_test::be32;
using scan_test::MediaDir;
using scan_test::ObjectHolder;
using scan_test::prop;
using scan_test::syncsafe;

namespace {

// ---- fixtures built byte by byte ----

// Version 4 counts frame sizes 7 bits per byte; plain_size writes them as
// version 3 does, as some version 4 writers do.
std::string frame(int version, const std::string &id, const std::string &body, uint8_t flags2 = 0,
                  bool plain_size = false) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  if (version == 2) return id.substr(0, 3) + be24(n) + body;
  return id + (version == 4 && !plain_size ? syncsafe(n) : be32(n)) + std::string(1, '\0') +
         std::string(1, static_cast<char>(flags2)) + body;
}

std::string tag(int version, const std::string &frames, size_t padding = 16, uint8_t flags = 0) {
  return std::string("ID3") + static_cast<char>(version) + std::string(1, '\0') + static_cast<char>(flags) +
         syncsafe(static_cast<uint32_t>(frames.size() + padding)) + frames + std::string(padding, '\0');
}

// Versions 2 and 3 unsynchronise the frames of a tag as one run of bytes: a
// 0 goes behind every 0xFF that precedes 0, 0xE0 or more, or ends them
// (header flag 0x80). Frame sizes count the bytes as they were before.
std::string unsynchronise(const std::string &frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    out += frames[i];
    const uint8_t next = i + 1 < frames.size() ? static_cast<uint8_t>(frames[i + 1]) : 0;
    if (static_cast<uint8_t>(frames[i]) == 0xFF && (next == 0 || next >= 0xE0)) out += '\0';
  }
  return out;
}

std::string latin1(const std::string &text) { return std::string(1, '\0') + text; }
// n Cyrillic letters, two bytes each in UTF-8.
std::string zh(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xD0\x96";
  return s;
}
std::string utf8(const std::string &text) { return std::string(1, '\3') + text; }

// UTF-16 of ASCII text, with a little- or big-endian byte-order mark.
std::string utf16_string(const std::string &ascii, bool little) {
  std::string s = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
  for (char c : ascii) s += little ? std::string(1, c) + '\0' : std::string(1, '\0') + c;
  return s + std::string(2, '\0');
}

std::string v1_tag(const std::string &title, const std::string &artist, const std::string &album,
                   const std::string &year, int track, int genre, const std::string &comment = "") {
  auto field = [](const std::string &text, size_t n) {
    std::string s = text.substr(0, n);
    return s + std::string(n - s.size(), '\0');
  };
  std::string t = "TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4);
  if (track >= 0) {
    t += field(comment, 28) + std::string(1, '\0') + static_cast<char>(track);
  } else {
    t += field(comment, 30);
  }
  return t + static_cast<char>(genre);
}

// One MPEG audio frame header followed by zeros up to size bytes.
std::string mpeg_frame(uint8_t b1, uint8_t b2, uint8_t b3, size_t size = 417) {
  std::string f(size, '\0');
  f[0] = '\xFF';
  f[1] = static_cast<char>(b1);
  f[2] = static_cast<char>(b2);
  f[3] = static_cast<char>(b3);
  return f;
}

class Mp3Test : public zm_test::MemCheckedTest {
 protected:
  MediaDir dir_;
  db_object *parse(const std::string &name, const std::string &bytes) {
    std::string path = dir_.file(name);
    scan_test::write_bytes(path, bytes);
    return mp3_create_object(path.c_str());
  }
};

// ---- frame header, Xing and VBRI ----

struct FrameCase {
  int line;
  std::string frame;
  int64_t audio_bytes;
  int32_t bitrate, vbr, channels, rate;
  int64_t duration;
};

std::string with_at(std::string base, size_t offset, const std::string &bytes) {
  base.replace(offset, bytes.size(), bytes);
  return base;
}

TEST(Mp3FrameInfo, DecodesHeadersAndVbrCounts) {
  const std::string cbr = mpeg_frame(0xFB, 0x90, 0x44, 256);       // MPEG-1 L3 128k 44100 joint stereo
  const std::string mono48 = mpeg_frame(0xFB, 0x94, 0xC4, 256);    // MPEG-1 L3 128k 48000 mono
  const std::string mono11 = mpeg_frame(0xE3, 0x40, 0xC4, 256);    // MPEG-2.5 L3 32k 11025 mono
  const std::string xing = "Xing" + be32(0x0F) + be32(10000);
  const std::string xing_no_count = "Xing" + be32(0x06) + be32(123456);
  const std::string vbri = "VBRI" + std::string(6, '\0') + be32(1) + be32(10000);
  const FrameCase cases[] = {
      {__LINE__, cbr, 4000000, 128, 1, 2, 44100, 250000},
      // 10,000 frames of 1152 samples at 44100 Hz last 261,224 ms; in
      // whole kHz (44) they would last 261,818 ms.
      {__LINE__, with_at(cbr, 36, xing), 4000000, 128, 2, 2, 44100, 261224},
      {__LINE__, with_at(mono48, 36, vbri), 4000000, 128, 2, 1, 48000, 240000},
      // 5742 frames of 576 samples at 11025 Hz: 299,990 ms, 300 s once
      // rounded; whole kHz would give 300,672 ms, 0:05:01.
      {__LINE__, with_at(mono11, 21, "Xing" + be32(1) + be32(5742)), 100000, 32, 2, 1, 11025, 299990},
      {__LINE__, mpeg_frame(0xF3, 0x80, 0xC0, 256), 1000, 64, 1, 1, 22050, 125},   // MPEG-2 L3 64k
      {__LINE__, mpeg_frame(0xE3, 0x18, 0x00, 256), 1000, 8, 1, 2, 8000, 1000},    // MPEG-2.5 L3 8k
      // LAME's constant-bit-rate header: the frame count gives the length,
      // the bytes over the length the bit rate (its own frame is larger).
      {__LINE__, with_at(mpeg_frame(0xE3, 0x38, 0xC4, 256), 21, "Info" + be32(1) + be32(1000)), 144000 + 300,
       16, 1, 1, 8000, 72000},
      // Without the frame-count flag the Xing header says nothing of the
      // length: the byte count decides, and the file still counts as VBR.
      {__LINE__, with_at(cbr, 36, xing_no_count), 4000000, 128, 2, 2, 44100, 250000},
      {__LINE__, mpeg_frame(0xEB, 0x90, 0x44, 256), 1000, 0, 1, 0, 0, 0},  // reserved version
      {__LINE__, mpeg_frame(0xC3, 0x90, 0x44, 256), 1000, 0, 1, 0, 0, 0},  // no sync
      {__LINE__, cbr.substr(0, 3), 1000, 0, 1, 0, 0, 0},
      // Short frame: the Xing area is not looked at.
      {__LINE__, with_at(cbr, 36, xing).substr(0, 100), 4000000, 128, 1, 2, 44100, 250000},
  };
  for (const FrameCase &c : cases) {
    SCOPED_TRACE(c.line);
    int32_t bitrate = -1, vbr = -1, channels = 0, rate = 0;
    int64_t duration = -1;
    mp3_get_frame_info(reinterpret_cast<const uint8_t *>(c.frame.data()), static_cast<int32_t>(c.frame.size()),
                       c.audio_bytes, &bitrate, &duration, &vbr, &channels, &rate);
    EXPECT_EQ(bitrate, c.bitrate);
    EXPECT_EQ(vbr, c.vbr);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(duration, c.duration);
  }
}

// ---- tags ----

struct TagCase {
  int line;
  std::string bytes;
  std::vector<std::pair<int, std::string>> expected;  // "-": absent
};

TEST_F(Mp3Test, ReadsTagFramesOfEachVersionAndEncoding) {
  const std::string two_strings = std::string(1, '\1') + utf16_string("A", true) + utf16_string("B", false);
  const std::string popm = std::string("x@y") + '\0' + static_cast<char>(0xFF) + be32(7);
  const TagCase cases[] = {
      {__LINE__,
       tag(3, frame(3, "TIT2", latin1("Caf\xE9")) + frame(3, "TPE1", two_strings) +
                  frame(3, "TALB", latin1("Album  ")) + frame(3, "TRCK", latin1("05/12")) +
                  frame(3, "TPOS", latin1("2/3")) + frame(3, "TYER", latin1("1999")) +
                  frame(3, "TCOM", latin1("Bach")) + frame(3, "POPM", popm)),
       {{DB_PROP_DC_TITLE, "Caf\xC3\xA9"},
        {DB_PROP_UPNP_ARTIST, "A,B"},
        {DB_PROP_DC_CREATOR, "A,B"},
        {DB_PROP_UPNP_ALBUM_ARTIST, "A,B"},
        {DB_PROP_UPNP_ALBUM, "Album"},
        {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "5"},
        {DB_PROP_QH_NUMBER_OF_THIS_DISC, "2"},
        {DB_PROP_QH_NUMBER_OF_DISCS, "3"},
        {DB_PROP_DC_DATE, "1999-01-01"},
        {DB_PROP_UPNP_AUTHOR, "Bach"},
        {DB_PROP_QH_RATING, "5"},
        {DB_PROP_DLNA_PN, "MP3"},
        {DB_PROP_DURATION, "-"}}},
      // Version 4: UTF-16 with mark, big-endian UTF-16, UTF-8, the
      // recording time frame as the year, a data-length field.
      {__LINE__,
       tag(4, frame(4, "TIT2", std::string(1, '\1') + utf16_string("Song", true)) +
                  frame(4, "TPE1", std::string(1, '\2') + std::string("\0B\0e", 4) + std::string(2, '\0')) +
                  frame(4, "TALB", utf8("\xC3\x9C" "ber")) + frame(4, "TDRC", utf8("2004-05-06")) +
                  frame(4, "TPE2", be32(6) + utf8("Band"), 1)),
       {{DB_PROP_DC_TITLE, "Song"},
        {DB_PROP_UPNP_ARTIST, "Be"},
        {DB_PROP_UPNP_ALBUM, "\xC3\x9C" "ber"},
        {DB_PROP_DC_DATE, "2004-01-01"},
        {DB_PROP_UPNP_ALBUM_ARTIST, "Band"}}},
      // Version 2 three-letter ids and six-byte headers.
      {__LINE__,
       tag(2, frame(2, "TT2", latin1("Old")) + frame(2, "TP1", latin1("Who")) + frame(2, "TAL", latin1("LP")) +
                  frame(2, "TYE", latin1("1971")) + frame(2, "TCO", latin1("(17)")) +
                  frame(2, "TRK", latin1("7"))),
       {{DB_PROP_DC_TITLE, "Old"},
        {DB_PROP_UPNP_ARTIST, "Who"},
        {DB_PROP_UPNP_ALBUM, "LP"},
        {DB_PROP_DC_DATE, "1971-01-01"},
        {DB_PROP_UPNP_GENRE, "Rock"},
        {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "7"}}},
      // A title of blanks gives way to the file name; TLEN gives the
      // duration when no audio frame does.
      {__LINE__, tag(3, frame(3, "TIT2", latin1("   ")) + frame(3, "TLEN", latin1("12345"))),
       {{DB_PROP_DC_TITLE, "blanks"}, {DB_PROP_DURATION, "0:00:12"}, {DB_PROP_BITRATE, "-"}}},
      // A TLEN too large to round to whole seconds, or below zero, is no
      // duration; a length of a hundred hours is still rounded.
      {__LINE__, tag(3, frame(3, "TLEN", latin1("9223372036854775807"))), {{DB_PROP_DURATION, "-"}}},
      {__LINE__, tag(3, frame(3, "TLEN", latin1("99999999999999999999"))), {{DB_PROP_DURATION, "-"}}},
      {__LINE__, tag(3, frame(3, "TLEN", latin1("-4000"))), {{DB_PROP_DURATION, "-"}}},
      {__LINE__, tag(3, frame(3, "TLEN", latin1("360000499"))), {{DB_PROP_DURATION, "100:00:00"}}},
      // A frame that claims to run past the tag end ends the walk; what
      // was read before stays.
      {__LINE__,
       tag(3, frame(3, "TPE1", latin1("Kept")) + "TALB" + be32(500) + std::string(2, '\0') + latin1("Lost"), 0),
       {{DB_PROP_UPNP_ARTIST, "Kept"}, {DB_PROP_UPNP_ALBUM, "-"}}},
      // Version 3 extended header: its size leaves out its own four bytes.
      {__LINE__,
       tag(3, be32(6) + std::string(6, '\0') + frame(3, "TPE1", latin1("Ext")), 16, 0x40),
       {{DB_PROP_UPNP_ARTIST, "Ext"}}},
      {__LINE__,
       tag(4, syncsafe(6) + std::string(2, '\0') + frame(4, "TPE1", utf8("Ext4")), 16, 0x40),
       {{DB_PROP_UPNP_ARTIST, "Ext4"}}},
      // Version 4 frames of 128 bytes and more: a comment, the text frames
      // and an album whose size bytes read plain would end past the tag.
      {__LINE__,
       tag(4, frame(4, "COMM", utf8("eng" + std::string(1, '\0') + std::string(300, 'c'))) +
                  frame(4, "TIT2", utf8("V4 " + zh(100))) + frame(4, "TPE1", utf8("Long Artist")) +
                  frame(4, "TALB", utf8(std::string(200, 'a'))),
           0),
       {{DB_PROP_DC_TITLE, "V4 " + zh(100)},
        {DB_PROP_UPNP_ARTIST, "Long Artist"},
        {DB_PROP_UPNP_ALBUM, std::string(200, 'a')}}},
      // Sizes a version 4 writer wrote plain: the 7-bit reading of 300 ends
      // inside the frame, the plain one on the next frame's id; 131 has a
      // byte that no 7-bit size has.
      {__LINE__,
       tag(4, frame(4, "TIT2", utf8("Plain" + zh(147)), 0, true) + frame(4, "TPE1", utf8("Next"), 0, true) +
                  frame(4, "TALB", latin1(std::string(130, 'b')), 0, true) + frame(4, "TCON", utf8("Jazz"))),
       {{DB_PROP_DC_TITLE, "Plain" + zh(147)},
        {DB_PROP_UPNP_ARTIST, "Next"},
        {DB_PROP_UPNP_ALBUM, std::string(130, 'b')},
        {DB_PROP_UPNP_GENRE, "Jazz"}}},
      // A 7-bit size that ends on the next frame wins even where the plain
      // reading (260) would end on a frame id too.
      {__LINE__,
       tag(4, frame(4, "TIT2", utf8(std::string(127, 't') + "TPE1")) + frame(4, "TPE1", utf8("Right")) +
                  std::string(112, '\0') + "TPE1" + be32(6) + std::string(2, '\0') + utf8("Wrong")),
       {{DB_PROP_DC_TITLE, std::string(127, 't') + "TPE1"}, {DB_PROP_UPNP_ARTIST, "Right"}}},
      // Unsynchronisation takes the 0 out behind each 0xFF (of the frame,
      // or of every frame by the tag's flag); a group byte and a data
      // length lead the text; compressed and encrypted text is left out.
      {__LINE__,
       tag(4, frame(4, "TIT2", std::string("\1\xFF\0\xFE", 4) + std::string("S\0o\0\0\0", 6), 0x02) +
                  frame(4, "TPE1", std::string(1, '\x47') + be32(6) + utf8("Group"), 0x41) +
                  frame(4, "TALB", be32(100) + "zlib", 0x09) + frame(4, "TCON", std::string(1, '\1') + "xx", 0x04) +
                  frame(4, "TCOM", utf8("After"))),
       {{DB_PROP_DC_TITLE, "So"},
        {DB_PROP_UPNP_ARTIST, "Group"},
        {DB_PROP_UPNP_ALBUM, "-"},
        {DB_PROP_UPNP_GENRE, "-"},
        {DB_PROP_UPNP_AUTHOR, "After"}}},
      {__LINE__, tag(4, frame(4, "TIT2", std::string("\1\xFF\0\xFE", 4) + std::string("A\0\0\0", 4)), 16, 0x80),
       {{DB_PROP_DC_TITLE, "A"}}},
      // A tag whose size runs past the file keeps what it holds.
      {__LINE__, std::string("ID3\3\0\0", 6) + syncsafe(100000) + frame(3, "TIT2", latin1("Cut")),
       {{DB_PROP_DC_TITLE, "Cut"}}},
      {__LINE__, std::string("ID3\x05") + std::string(20, '\0'), {{DB_PROP_DC_TITLE, "blanks"}}},
  };
  for (const TagCase &c : cases) {
    SCOPED_TRACE(c.line);
    ObjectHolder o(parse("blanks.mp3", c.bytes));
    ASSERT_NE(o.object, nullptr);
    for (const auto &[id, value] : c.expected) EXPECT_EQ(prop(o.object, id), value) << "property " << id;
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_CLASS), "object.item.audioItem.musicTrack");
    EXPECT_EQ(prop(o.object, DB_PROP_QH_EXTENSION), "mp3");
    EXPECT_EQ(prop(o.object, DB_PROP_PROTOCOL), "d");
    EXPECT_EQ(prop(o.object, DB_PROP_SIZE), std::to_string(c.bytes.size()));
  }
}

TEST_F(Mp3Test, ResolvesGenres) {
  struct Case {
    int line;
    std::vector<std::string> tcon;
    std::string genre;
  } const cases[] = {
      {__LINE__, {"(17)"}, "Rock"},
      {__LINE__, {"(17)(18)"}, "Rock,Techno"},
      {__LINE__, {"17"}, "Rock"},
      {__LINE__, {"Rock"}, "Rock"},
      {__LINE__, {"(RX)"}, "Remix"},
      {__LINE__, {"(CR)"}, "Cover"},
      {__LINE__, {"(200)"}, "(200)"},
      {__LINE__, {"((Foo)"}, "Foo)"},
      {__LINE__, {"Pop", "Rock"}, "Pop,Rock"},
      {__LINE__, {"(147)"}, "SynthPop"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string frames;
    for (const std::string &g : c.tcon) frames += frame(3, "TCON", latin1(g));
    ObjectHolder o(parse("g.mp3", tag(3, frames)));
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_GENRE), c.genre);
  }
  EXPECT_STREQ(id3_genre_name(0), "Blues");
  EXPECT_STREQ(id3_genre_name(64), "Native US");
  EXPECT_EQ(id3_genre_name(148), nullptr);
  EXPECT_EQ(id3_genre_name(-1), nullptr);
}

TEST_F(Mp3Test, Id3v1FillsWhatIsMissing) {
  const std::string audio = mpeg_frame(0xFB, 0x90, 0x44) + mpeg_frame(0xFB, 0x90, 0x44);
  const TagCase cases[] = {
      {__LINE__, audio + v1_tag("Title  ", "Artist", "Album", "1999", 4, 17),
       {{DB_PROP_DC_TITLE, "Title"},
        {DB_PROP_UPNP_ARTIST, "Artist"},
        {DB_PROP_UPNP_ALBUM, "Album"},
        {DB_PROP_DC_DATE, "1999-01-01"},
        {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "4"},
        {DB_PROP_UPNP_GENRE, "Rock"}}},
      // Version 1.0: the last comment byte is text, not a track; a year
      // up to 1900 is no year.
      {__LINE__, audio + v1_tag("T", "A", "B", "1800", -1, 200, std::string(30, 'c')),
       {{DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "-"}, {DB_PROP_DC_DATE, "-"}, {DB_PROP_UPNP_GENRE, "-"}}},
      // A complete version 2 tag wins over the version 1 tag.
      {__LINE__,
       tag(3, frame(3, "TIT2", latin1("V2")) + frame(3, "TPE1", latin1("V2")) + frame(3, "TALB", latin1("V2")) +
                  frame(3, "TCON", latin1("Jazz")) + frame(3, "TYER", latin1("2001")) +
                  frame(3, "TRCK", latin1("1"))) +
           audio + v1_tag("V1", "V1", "V1", "1999", 4, 17),
       {{DB_PROP_DC_TITLE, "V2"}, {DB_PROP_UPNP_GENRE, "Jazz"}, {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "1"}}},
      // Only the missing fields come from version 1.
      {__LINE__, tag(3, frame(3, "TIT2", latin1("V2"))) + audio + v1_tag("V1", "V1", "V1", "1999", 4, 17),
       {{DB_PROP_DC_TITLE, "V2"}, {DB_PROP_UPNP_ARTIST, "V1"}, {DB_PROP_DC_DATE, "1999-01-01"}}},
  };
  for (const TagCase &c : cases) {
    SCOPED_TRACE(c.line);
    ObjectHolder o(parse("v1.mp3", c.bytes));
    for (const auto &[id, value] : c.expected) EXPECT_EQ(prop(o.object, id), value) << "property " << id;
  }
}

TEST_F(Mp3Test, EmbeddedJpegIsFoundAndPngIsLeftToTheFolderImage) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0") + std::string(200, 'j') + "\xFF\xD9";
  const std::string png = std::string("\x89PNG\r\n\x1A\n") + std::string(40, 'p');
  const std::string apic_head = std::string(1, '\0') + "image/jpeg" + '\0' + '\3' + "cover" + '\0';
  std::string with_jpeg = tag(3, frame(3, "TIT2", latin1("x")) + frame(3, "APIC", apic_head + jpeg));
  ObjectHolder o(parse("art.mp3", with_jpeg));
  int64_t offset = std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_OFFSET).c_str());
  int64_t length = std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_LENGTH).c_str());
  EXPECT_EQ(length, static_cast<int64_t>(jpeg.size()));
  EXPECT_EQ(scan_test::read_bytes(dir_.file("art.mp3"), offset, length), jpeg);

  // A cover frame cut short by the end of the file ends with the file.
  std::string cut = with_jpeg.substr(0, with_jpeg.find("\xFF\xD8") + 100);
  ObjectHolder c(parse("cut.mp3", cut));
  EXPECT_EQ(prop(c.object, DB_PROP_QH_ALBUM_ART_LENGTH), "100");

  // The picture lies behind the description, whatever its encoding; a
  // UTF-16 description begins with a byte-order mark of 0xFF. Version 4
  // counts the frame 7 bits per byte, and the frames behind it are read.
  const std::string type = std::string("image/jpeg") + '\0' + '\3';
  const std::string utf16_cover = std::string("\xFF\xFE" "C\0o\0v\0e\0r\0\0\0", 14);
  const struct {
    int line;
    std::string bytes;
    bool served;
  } layouts[] = {
      {__LINE__, tag(3, frame(3, "APIC", '\1' + type + utf16_cover + jpeg)), true},
      {__LINE__, tag(4, frame(4, "APIC", '\1' + type + utf16_cover + jpeg) + frame(4, "TIT2", utf8("After"))), true},
      {__LINE__, tag(4, frame(4, "APIC", '\2' + type + std::string("\0C\0o\0\0", 6) + jpeg)), true},
      {__LINE__, tag(4, frame(4, "APIC", '\3' + type + std::string(1, '\0') + jpeg)), true},
      {__LINE__, tag(4, frame(4, "APIC", syncsafe(220) + '\0' + type + std::string(1, '\0') + jpeg, 0x01)), true},
      {__LINE__, tag(2, frame(2, "PIC", std::string("\0JPG\3cover\0", 11) + jpeg)), true},
      // Unsynchronised bytes are not the picture as stored.
      {__LINE__, tag(4, frame(4, "APIC", '\0' + type + std::string(1, '\0') + jpeg, 0x02)), false},
      // A description without its end, and a GIF.
      {__LINE__, tag(3, frame(3, "APIC", '\1' + type + "\xFF\xFE" "C")), false},
      {__LINE__, tag(3, frame(3, "APIC", '\0' + std::string("image/gif") + '\0' + '\3' + '\0' + "GIF89a\xFF\xD8")),
       false},
  };
  for (const auto &l : layouts) {
    SCOPED_TRACE(l.line);
    ObjectHolder a(parse("layout.mp3", l.bytes));
    int64_t at = std::atoll(prop(a.object, DB_PROP_QH_ALBUM_ART_OFFSET).c_str());
    int64_t n = std::atoll(prop(a.object, DB_PROP_QH_ALBUM_ART_LENGTH).c_str());
    EXPECT_EQ(n > 0 ? scan_test::read_bytes(dir_.file("layout.mp3"), at, n) : "", l.served ? jpeg : "");
    if (l.bytes.find("After") != std::string::npos) {
      EXPECT_EQ(prop(a.object, DB_PROP_DC_TITLE), "After");
    }
  }

  std::string png_head = std::string(1, '\0') + "image/png" + '\0' + '\3' + '\0';
  ObjectHolder p(parse("png.mp3", tag(3, frame(3, "APIC", png_head + png))));
  EXPECT_EQ(prop(p.object, DB_PROP_QH_ALBUM_ART_OFFSET), "-");
  EXPECT_EQ(prop(p.object, DB_PROP_QH_ALBUM_ART_LENGTH), "-");

  // A folder image beside the file marks it as having art.
  std::string folder = dir_.folder("album");
  scan_test::write_bytes(folder + "/Folder.jpg", jpeg);
  scan_test::write_bytes(folder + "/t.mp3", tag(3, frame(3, "APIC", png_head + png)));
  ObjectHolder f(mp3_create_object((folder + "/t.mp3").c_str()));
  EXPECT_EQ(prop(f.object, DB_PROP_QH_ALBUM_ART_OFFSET), "1");
  EXPECT_EQ(prop(f.object, DB_PROP_QH_ALBUM_ART_LENGTH), "1");
}

TEST_F(Mp3Test, UnreadableFilesGetTheirNameOnly) {
  ObjectHolder missing(mp3_create_object(dir_.file("gone.mp3").c_str()));
  EXPECT_EQ(prop(missing.object, DB_PROP_DC_TITLE), "gone");
  EXPECT_EQ(prop(missing.object, DB_PROP_SIZE), "-");
  EXPECT_EQ(prop(missing.object, DB_PROP_RES), dir_.file("gone.mp3"));
  EXPECT_EQ(mp3_create_object(nullptr), nullptr);

  // A missing output reads nothing.
  char *text = nullptr;
  int32_t n = 0;
  int64_t size = 0;
  EXPECT_EQ(mp3_get_metadata(dir_.file("gone.mp3").c_str(), nullptr, &text, &text, &text, &text, &text, &text,
                             &text, &n, &n, &n, &size, &n, &n, &n, &n, nullptr, nullptr, nullptr, &n),
            2);
  EXPECT_EQ(db_add_mp3(nullptr, 0, 'M'), 14);
}

TEST_F(Mp3Test, SurvivesAllocationFailures) {
  std::string bytes = tag(3, frame(3, "TIT2", latin1("T")) + frame(3, "TPE1", latin1("A")) +
                                 frame(3, "TCON", latin1("(17)")) + frame(3, "TYER", latin1("1999"))) +
                      mpeg_frame(0xFB, 0x90, 0x44);
  std::string path = dir_.file("oom.mp3");
  scan_test::write_bytes(path, bytes);
  for (int32_t n = 0; n < 60; ++n) {
    upnp_mem_fail_after(n);
    db_object *object = mp3_create_object(path.c_str());
    upnp_mem_fail_after(-1);
    db_object_release(object);
  }
}

// ---- files made by ffmpeg and sox, compared with ffprobe ----

struct ToolCase {
  int line;
  const char *tool;  // "ffmpeg" or "sox"
  std::string arguments;
  bool vbr;
};

TEST_F(Mp3Test, AgreesWithFfprobeOnToolMadeFiles) {
  if (!scan_test::tool_present("/usr/bin/ffmpeg") || !scan_test::tool_present("/usr/bin/ffprobe"))
    GTEST_SKIP() << "ffmpeg and ffprobe (Debian package ffmpeg) are needed to make and check MP3 files";
  const std::string tags3 =
      "-id3v2_version 3 -metadata title='Caf\xC3\xA9 \xC3\x91" "and\xC3\xBA' -metadata artist='Sigur R\xC3\xB3s' "
      "-metadata album=Plain -metadata genre=Rock -metadata track=3/12 -metadata date=2021";
  // A title frame of 128 bytes and more: version 4 counts it 7 bits per
  // byte, and the frames behind it are read.
  std::string long_title = "\xE6\x97\xA5\xE6\x9C\xAC ";
  for (int i = 0; i < 70; ++i) long_title += "\xD0\x96";
  const std::string tags4 =
      "-id3v2_version 4 -metadata title='" + long_title + "' -metadata artist=Latin "
      "-metadata album='B\xC3\xA9la' -metadata genre=Jazz -metadata track=9 -metadata date=2004-05-06";
  const ToolCase cases[] = {
      {__LINE__, "ffmpeg", "-ar 44100 -ac 2 -b:a 128k " + tags3, false},
      {__LINE__, "ffmpeg", "-ar 48000 -ac 1 -b:a 64k " + tags4, false},
      {__LINE__, "ffmpeg", "-ar 22050 -ac 2 -q:a 5 " + tags3, true},
      {__LINE__, "ffmpeg", "-ar 32000 -ac 1 -q:a 2 " + tags4, true},
      {__LINE__, "ffmpeg", "-ar 8000 -ac 1 -b:a 16k " + tags4, false},
      {__LINE__, "ffmpeg", "-ar 12000 -ac 2 -q:a 7 " + tags3, true},
      {__LINE__, "ffmpeg", "-ar 24000 -ac 2 -b:a 48k " + tags3, false},
      // The rate of the frames, not of bytes that count LAME's header
      // frame and the ID3v1 tag as audio.
      {__LINE__, "ffmpeg", "-ar 48000 -ac 2 -b:a 192k -write_id3v1 1 " + tags3, false},
      {__LINE__, "ffmpeg", "-ar 44100 -ac 2 -b:a 320k -write_id3v1 1 " + tags4, false},
      {__LINE__, "sox", "-r 16000 -c 1 -C 32", false},
      {__LINE__, "sox", "-r 11025 -c 2 -C -4.2", true},
  };
  int index = 0;
  for (const ToolCase &c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = dir_.file("tool" + std::to_string(index++) + ".mp3");
    std::string command;
    if (std::string(c.tool) == "sox") {
      if (!scan_test::tool_present("/usr/bin/sox")) continue;
      command = "/usr/bin/sox -n " + c.arguments + " '" + path + "' synth 7 sine 440";
    } else {
      command = "/usr/bin/ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=7 -c:a libmp3lame " +
                c.arguments + " '" + path + "'";
    }
    ASSERT_TRUE(scan_test::run(command)) << command;
    auto probe = scan_test::ffprobe(path);
    ObjectHolder o(mp3_create_object(path.c_str()));
    ASSERT_NE(o.object, nullptr);

    // Durations are kept in whole seconds.
    double seconds = std::atof(probe["duration"].c_str());
    std::string d = prop(o.object, DB_PROP_DURATION);
    int h = 0, m = 0, s = 0;
    ASSERT_EQ(sscanf(d.c_str(), "%d:%d:%d", &h, &m, &s), 3) << d;
    EXPECT_LE(std::fabs(h * 3600 + m * 60 + s - seconds), 1.0) << d << " against " << seconds;
    EXPECT_EQ(prop(o.object, DB_PROP_NR_AUDIO_CHANNELS), probe["channels"]);
    EXPECT_EQ(prop(o.object, DB_PROP_SAMPLE_FREQUENCY), probe["sample_rate"]);
    if (c.vbr) {
      EXPECT_EQ(prop(o.object, DB_PROP_BITRATE), "-");
    } else {
      EXPECT_EQ(prop(o.object, DB_PROP_BITRATE), std::to_string(std::atoi(probe["bit_rate"].c_str()) / 1000));
    }
    const std::pair<const char *, int> tag_props[] = {{"TAG:title", DB_PROP_DC_TITLE},
                                                      {"TAG:artist", DB_PROP_UPNP_ARTIST},
                                                      {"TAG:album", DB_PROP_UPNP_ALBUM},
                                                      {"TAG:genre", DB_PROP_UPNP_GENRE}};
    for (const auto &[key, id] : tag_props) {
      if (probe.count(key)) {
        EXPECT_EQ(prop(o.object, id), probe[key]) << key;
      }
    }
    if (probe.count("TAG:track")) {
      EXPECT_EQ(prop(o.object, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER),
                std::to_string(std::atoi(probe["TAG:track"].c_str())));
    }
    if (probe.count("TAG:date")) {
      EXPECT_EQ(prop(o.object, DB_PROP_DC_DATE), probe["TAG:date"].substr(0, 4) + "-01-01");
    }
  }
}

TEST_F(Mp3Test, VbrFileOfFiveMinutesLastsFiveMinutes) {
  if (!scan_test::tool_present("/usr/bin/ffmpeg"))
    GTEST_SKIP() << "ffmpeg (Debian package ffmpeg) is needed to make the MP3 file";
  std::string path = dir_.file("long.mp3");
  // Ten seconds of tone and ten of silence in turn, so that the bit rate
  // varies and the encoder writes a Xing header.
  ASSERT_TRUE(scan_test::run("/usr/bin/ffmpeg -v error -y -f lavfi -i "
                             "'aevalsrc=sin(440*2*PI*t)*gt(mod(t\\,20)\\,10):s=11025' -t 300 -ac 1 "
                             "-c:a libmp3lame -q:a 9 '" + path + "'"));
  std::string head = scan_test::read_bytes(path, 0, 4096);
  ASSERT_NE(head.find("Xing"), std::string::npos);
  ObjectHolder o(mp3_create_object(path.c_str()));
  EXPECT_EQ(prop(o.object, DB_PROP_DURATION), "0:05:00");
  EXPECT_EQ(prop(o.object, DB_PROP_SAMPLE_FREQUENCY), "11025");
}

// Covers and long frames as ffmpeg and a tagger (mutagen) write them in
// both tag versions: every tag is read and the cover is served by offset.
TEST_F(Mp3Test, EmbeddedCoverFromFfmpegIsServedByOffset) {
  if (!scan_test::tool_present("/usr/bin/ffmpeg"))
    GTEST_SKIP() << "ffmpeg (Debian package ffmpeg) is needed to make the MP3 file and its cover";
  const bool tagger = scan_test::run("/usr/bin/python3 -c 'import mutagen'");
  std::string cover = dir_.file("cover.jpg");
  ASSERT_TRUE(scan_test::run("/usr/bin/ffmpeg -v error -y -f lavfi -i color=c=red:s=64x64 -frames:v 1 '" + cover +
                             "'"));
  std::string long_title;
  for (int i = 0; i < 100; ++i) long_title += "\xD0\x96";
  const std::string ffmpeg = "/usr/bin/ffmpeg -v error -y -f lavfi -i sine=duration=2 -i '" + cover +
                             "' -map 0 -map 1 -c:a libmp3lame -c:v copy -metadata:s:v comment='Cover (front)' ";
  const struct {
    int line;
    std::string name, command, title, artist, album;  // the file's path is appended to command
  } cases[] = {
      {__LINE__, "ffmpeg3.mp3", ffmpeg + "-id3v2_version 3", "", "", ""},
      {__LINE__, "ffmpeg4.mp3",
       ffmpeg + "-id3v2_version 4 -metadata title='V4 " + long_title + "' -metadata artist='Long Artist'",
       "V4 " + long_title, "Long Artist", ""},
      // The tagger replaces the tag of the ffmpeg file made first.
      {__LINE__, "tagger4.mp3",
       "cp '" + dir_.file("ffmpeg3.mp3") + "' '" + dir_.file("tagger4.mp3") + "' && /usr/bin/python3 '" ZM_ID3_TAGGER
       "' 4 '" + cover + "' 'title=T4 " + long_title + "' artist=Tagger album=Tagged",
       "T4 " + long_title, "Tagger", "Tagged"},
      {__LINE__, "tagger3.mp3",
       "cp '" + dir_.file("ffmpeg3.mp3") + "' '" + dir_.file("tagger3.mp3") + "' && /usr/bin/python3 '" ZM_ID3_TAGGER
       "' 3 '" + cover + "' 'title=T3 " + long_title + "' artist=Tagger album=Tagged",
       "T3 " + long_title, "Tagger", "Tagged"},
  };
  const std::string expected = scan_test::read_bytes(cover, 0, 1 << 20);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    if (!tagger && c.name.rfind("tagger", 0) == 0) continue;
    std::string path = dir_.file(c.name);
    ASSERT_TRUE(scan_test::run(c.command + " '" + path + "'")) << c.command;
    ObjectHolder o(mp3_create_object(path.c_str()));
    int64_t offset = std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_OFFSET).c_str());
    int64_t length = std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_LENGTH).c_str());
    EXPECT_EQ(scan_test::read_bytes(path, offset, length), expected);
    const std::pair<int, const std::string &> tags[] = {
        {DB_PROP_DC_TITLE, c.title}, {DB_PROP_UPNP_ARTIST, c.artist}, {DB_PROP_UPNP_ALBUM, c.album}};
    for (const auto &[id, value] : tags) {
      if (!value.empty()) {
        EXPECT_EQ(prop(o.object, id), value) << "property " << id;
      }
    }
  }
  if (!tagger) GTEST_SKIP() << "python3-mutagen (scripts/deps.sh installs it) is needed to tag files as a tagger does";
}

// Title and artist of an ID3 tag as mutagen reads them, "title|artist".
std::string mutagen_reading(const std::string &path) {
  std::string out;
  scan_test::run("/usr/bin/python3 -c 'import sys; from mutagen.id3 import ID3; t = ID3(sys.argv[1]); "
                 "text = lambda id: \",\".join(t[id].text); "
                 "sys.stdout.buffer.write((text(\"TIT2\") + \"|\" + text(\"TPE1\")).encode())' '" +
                     path + "'",
                 &out);
  return out;
}

// A version 2 or 3 tag unsynchronised as a whole is read as written, frame
// headers and sizes included, whether a 0 was put in a frame before the
// texts (a cover, a UTF-16 byte-order mark), in a frame size or behind the
// last frame. Delivery reads the cover from the file, so a cover that
// unsynchronisation changed is not offered; one it left alone is served by
// its offset in the file. The audio begins behind the tag as stored.
TEST_F(Mp3Test, UnsynchronisedTagsOfVersions2And3AreReadAsWritten) {
  const std::string changed_jpeg = std::string("\xFF\xD8\xFF\xE0" "JFIF") + std::string("\xFF\x00\x01\xFF\xE1", 5) +
                                   std::string(100, 'j') + "\xFF\xD9";
  const std::string plain_jpeg = std::string("\xFF\xD8\xFF\xDB") + std::string(100, 'k') + "\xFF\xD9";
  const std::string type = std::string("image/jpeg") + '\0' + '\3';
  const std::string utf16_cover = std::string("\xFF\xFE" "C\0o\0v\0e\0r\0\0\0", 14);
  const std::string long_title(510, 'x');
  const std::string audio = mpeg_frame(0xFB, 0x90, 0x44);
  const struct {
    int line;
    std::string tag;
    std::string title, artist, cover;  // cover "": not offered
  } cases[] = {
      {__LINE__,
       tag(3,
           unsynchronise(frame(3, "APIC", '\1' + type + utf16_cover + changed_jpeg) +
                         frame(3, "TIT2", latin1("Caf\xE9")) + frame(3, "TPE1", '\1' + utf16_string("Unsync", true))),
           16, 0x80),
       "Caf\xC3\xA9", "Unsync", ""},
      {__LINE__,
       tag(2,
           unsynchronise(frame(2, "PIC", std::string("\0JPG\3cover\0", 11) + changed_jpeg) +
                         frame(2, "TT2", latin1("Old")) + frame(2, "TP1", '\1' + utf16_string("Who", true))),
           16, 0x80),
       "Old", "Who", ""},
      // The byte-order mark before the cover moves it one byte in the file.
      {__LINE__,
       tag(3,
           unsynchronise(frame(3, "TIT2", '\1' + utf16_string("Wide", true)) +
                         frame(3, "APIC", '\0' + type + '\0' + plain_jpeg) + frame(3, "TPE1", latin1("Plain"))),
           16, 0x80),
       "Wide", "Plain", plain_jpeg},
      // A size of 511 ends in 0xFF; the last frame ends in 0xFF.
      {__LINE__,
       tag(3, unsynchronise(frame(3, "TIT2", latin1(long_title)) + frame(3, "TPE1", latin1("Zo\xFF"))), 16, 0x80),
       long_title, "Zo\xC3\xBF", ""},
  };
  const bool mutagen = scan_test::run("/usr/bin/python3 -c 'import mutagen'");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_NE(c.tag.find(std::string("\xFF\0", 2), 10), std::string::npos) << "the tag is changed by unsynchronising";
    std::string path = dir_.file("unsync.mp3");
    ObjectHolder o(parse("unsync.mp3", c.tag + audio));
    if (mutagen) {
      EXPECT_EQ(mutagen_reading(path), c.title + "|" + c.artist);
    }
    EXPECT_EQ(prop(o.object, DB_PROP_DC_TITLE), c.title);
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_ARTIST), c.artist);
    EXPECT_EQ(prop(o.object, DB_PROP_SAMPLE_FREQUENCY), "44100");
    if (c.cover.empty()) {
      EXPECT_EQ(prop(o.object, DB_PROP_QH_ALBUM_ART_OFFSET), "-");
      EXPECT_EQ(prop(o.object, DB_PROP_QH_ALBUM_ART_LENGTH), "-");
    } else {
      int64_t offset = std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_OFFSET).c_str());
      int64_t length = std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_LENGTH).c_str());
      EXPECT_EQ(scan_test::read_bytes(path, offset, length), c.cover);
    }
  }

  // A tagger's tag with a real JPEG cover first, unsynchronised.
  if (!mutagen || !scan_test::tool_present("/usr/bin/ffmpeg"))
    GTEST_SKIP() << "ffmpeg and python3-mutagen (scripts/deps.sh installs them) are needed for the tagger's file";
  const std::string cover = dir_.file("unsync-cover.jpg"), path = dir_.file("tagger3u.mp3");
  ASSERT_TRUE(scan_test::run("/usr/bin/ffmpeg -v error -y -f lavfi -i color=c=red:s=64x64 -frames:v 1 '" + cover +
                             "' && /usr/bin/ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a libmp3lame "
                             "-id3v2_version 0 '" + path + "' && /usr/bin/python3 '" ZM_ID3_TAGGER "' 3u '" + cover +
                             "' 'title=T3u \xC3\x9C' artist=Tagger '" + path + "'"));
  ASSERT_EQ(scan_test::read_bytes(path, 5, 1), "\x80");
  EXPECT_EQ(mutagen_reading(path), "T3u \xC3\x9C|Tagger");
  ObjectHolder o(mp3_create_object(path.c_str()));
  EXPECT_EQ(prop(o.object, DB_PROP_DC_TITLE), "T3u \xC3\x9C");
  EXPECT_EQ(prop(o.object, DB_PROP_UPNP_ARTIST), "Tagger");
  EXPECT_EQ(prop(o.object, DB_PROP_QH_ALBUM_ART_OFFSET), "-");
  EXPECT_EQ(prop(o.object, DB_PROP_SAMPLE_FREQUENCY), "44100");
}

}  // namespace
