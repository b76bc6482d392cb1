// The MP4 tag readers and the cover-art check against hand-built item
// lists and 3GPP user-data boxes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp4_test_boxes.h"
#include "mp4_test_support.h"
#include "scan_mp4.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace {

using mp4_test::be16;
using mp4_test::be32;
using mp4_test::box;
using mp4_test::ftyp;
using mp4_test::full_box;
using mp4_test::hdlr;
using mp4_test::Info;
using mp4_test::media_base;
using mp4_test::mvhd;
using mp4_test::text;
using mp4_test::u8;
using mp4_test::zeros;

// The table tests write each row to the same file name in this directory, so a row replaces the
// file of the one before it.
class Mp4Tags : public zm_test::MemCheckedTest {
 protected:
  zm_test::ScratchDir dir_{media_base()};
};

// An item-list atom with its value in a "data" box (type indicator 1: text).
std::string item(const std::string &type, const std::string &value, uint32_t indicator = 1) {
  // The value follows two 32-bit words inside "data", the type indicator and a zero. Numbers and
  // pictures pass their own indicator in place of the text default.
  return box(type, box("data", be32(indicator) + be32(0) + value));
}

// A 3GPP text box in English.
std::string text_box(const std::string &type, const std::string &text) {
  // The language is packed as three 5-bit letters, each less 0x60: e, n, g give 5, 14, 7, and 5 *
  // 1024 + 14 * 32 + 7 is 0x15C7. No terminating zero is added; a case that wants one puts it in
  // its text.
  return full_box(type, 0, 0, be16(0x15C7) + text);
}

// Kept apart from the rest of the atom name because a hex escape takes in all hex digits that
// follow: "\xA9" written directly before "ART" or "day" would swallow the A or the "da".
const std::string k_copyright = "\xA9";

// A movie whose user data holds the 3GPP boxes and an item list.
std::string tagged(const std::string &atoms, const std::string &user_data = "") {
  // Without atoms there is no "meta" box at all. Otherwise it comes behind the 3GPP boxes, so a
  // case that needs the item list first builds its "moov" by hand.
  std::string ilst = atoms.empty() ? "" : full_box("meta", 0, 0, hdlr("mdir") + box("ilst", atoms));
  return ftyp("isom") + box("moov", mvhd(1000, 1000) + box("udta", user_data + ilst));
}

// The expectations cover all the fields checked, also those a row does not set, so a tag that
// lands in the wrong field is noticed.
struct TagCase {
  int line;
  const char *what;
  std::string data;
  const char *title;
  const char *artist;
  const char *album;
  const char *genre;
  const char *author;
  const char *description;
  const char *date;
  uint32_t track;
  uint32_t rating;
  int32_t compilation;
};

// Stands for a field without a value. The fields are compared through text(), so this must stay
// equal to what text() gives for a null pointer.
const char *const N = "<null>";

TEST_F(Mp4Tags, ReadsItemListAnd3gppBoxes) {
  // Texts with zero bytes carry an explicit length: "3GPP title" and its zero make 11. "trkn"
  // holds four 16-bit numbers, of which the second is the track: 0, 3, 12, 0 gives 3. The "yrrc"
  // sizes count the 4 bytes of version and flags: 6 is 4 + 2 for the year, while 8 has the
  // language before the year. Literals are split where a letter such as A or B would otherwise
  // extend a hex escape.
  const TagCase cases[] = {
      {__LINE__, "item-list texts and numbers",
       tagged(item(k_copyright + "nam", "Song") + item(k_copyright + "ART", "Band") +
              item(k_copyright + "alb", "Disc") + item(k_copyright + "gen", "Jazz") +
              item(k_copyright + "day", "2021-05-06") + item("trkn", be16(0) + be16(3) + be16(12) + be16(0), 0) +
              item("cpil", u8(1), 21)),
       "Song", "Band", "Disc", "Jazz", N, N, "2021-05-06", 3, 0, 1},
      {__LINE__, "a later item replaces, a second name does not",
       tagged(item(k_copyright + "nam", "First") + item(k_copyright + "nam", "Second") +
              item(k_copyright + "ART", "A") + item(k_copyright + "ART", "B")),
       "First", "B", N, N, N, N, N, 0, 0, 0},
      {__LINE__, "titl after the name replaces it",
       tagged(item(k_copyright + "nam", "Item name"), text_box("titl", std::string("3GPP title\0", 11))),
       "3GPP title", N, N, N, N, N, N, 0, 0, 0},
      {__LINE__, "the name after titl is ignored",
       ftyp("isom") + box("moov", box("udta", text_box("titl", "3GPP title") +
                                                  full_box("meta", 0, 0, box("ilst", item(k_copyright + "nam", "X"))))),
       "3GPP title", N, N, N, N, N, N, 0, 0, 0},
      {__LINE__, "3GPP performer, author, description, copyright and year",
       tagged("", text_box("perf", "Singer") + text_box("auth", "Writer") + text_box("dscp", "About") +
                      full_box("yrrc", 0, 0, be16(2019))),
       N, "Singer", N, N, "Writer", "About", "2019-01-01", 0, 0, 0},
      {__LINE__, "the copyright notice takes the description's place",
       tagged("", text_box("dscp", "About") + text_box("cprt", "(c) Someone")), N, N, N, N, N, "(c) Someone", N, 0,
       0, 0},
      {__LINE__, "UTF-16 little-endian with FF FE",
       tagged("", text_box("titl", std::string("\xFF\xFE" "A\0\xE9\0", 6))), "A\xC3\xA9", N, N, N, N, N, N, 0, 0,
       0},
      {__LINE__, "UTF-16 big-endian with FE FF",
       tagged("", text_box("titl", std::string("\xFE\xFF\0A\0\xE9", 6))), "A\xC3\xA9", N, N, N, N, N, N, 0, 0, 0},
      {__LINE__, "control bytes become dots, other bytes stay",
       tagged("", text_box("titl", "A\x01" "B\tC\xE9")), "A.B.C\xE9", N, N, N, N, N, N, 0, 0, 0},
      {__LINE__, "an empty 3GPP text empties the field",
       ftyp("isom") + box("moov", box("udta", full_box("meta", 0, 0, box("ilst", item(k_copyright + "ART", "Band"))) +
                                                  text_box("perf", std::string("\0\0", 2)))),
       N, N, N, N, N, N, N, 0, 0, 0},
      {__LINE__, "a 3GPP box too short for its text is ignored", tagged("", full_box("titl", 0, 0, u8(0) + u8(0))), N,
       N, N, N, N, N, N, 0, 0, 0},
      {__LINE__, "yrrc of 6 bytes, the 3GPP form", tagged("", full_box("yrrc", 0, 0, be16(2021))), N, N, N, N, N, N,
       "2021-01-01", 0, 0, 0},
      {__LINE__, "yrrc of 8 bytes", tagged("", full_box("yrrc", 0, 0, be16(0x15C7) + be16(1999))), N, N, N, N, N, N,
       "1999-01-01", 0, 0, 0},
      {__LINE__, "yrrc of 7 bytes is ignored", tagged("", full_box("yrrc", 0, 0, be16(2021) + u8(0))), N, N, N, N, N,
       N, N, 0, 0, 0},
      {__LINE__, "rate 80 is four stars", tagged(item("rate", "80")), N, N, N, N, N, N, N, 0, 4, 0},
      {__LINE__, "rate 3 is three stars", tagged(item("rate", "3")), N, N, N, N, N, N, N, 0, 3, 0},
      {__LINE__, "rate 8 leaves the rating", tagged(item("rate", "3") + item("rate", "8")), N, N, N, N, N, N, N, 0, 3,
       0},
      {__LINE__, "rate 100 and 11 are the ends of the percent scale",
       tagged(item("rate", "11") + item("rate", "100")), N, N, N, N, N, N, N, 0, 5, 0},
      {__LINE__, "rate 31 is two stars", tagged(item("rate", "31")), N, N, N, N, N, N, N, 0, 2, 0},
      {__LINE__, "item atoms without a value are ignored",
       tagged(box(k_copyright + "nam", zeros(16)) + box("trkn", zeros(18)) + box("cpil", zeros(16))), N, N, N, N, N,
       N, N, 0, 0, 0},
      {__LINE__, "a 3GPP genre text is no genre number",
       tagged("", text_box("gnre", "Rock and roll, long enough")), N, N, N, N, N, N, N, 0, 0, 0},
      {__LINE__, "an item value ends at its first 0 byte",
       tagged(item(k_copyright + "ART", std::string("Band\0junk", 9))), N, "Band", N, N, N, N, N, 0, 0, 0},
  };
  for (const TagCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    const std::string path = dir_.file("a.m4a");
    zm_test::write_file(path, c.data);
    // A new record for each file; the rows that expect N or 0 depend on nothing being left from
    // the row before.
    Info parsed;
    mp4_get_metadata(path.c_str(), &parsed.info);
    const mp4_media_info &info = parsed.info;
    EXPECT_EQ(text(info.title), c.title);
    EXPECT_EQ(text(info.artist), c.artist);
    EXPECT_EQ(text(info.album), c.album);
    EXPECT_EQ(text(info.genre), c.genre);
    EXPECT_EQ(text(info.author), c.author);
    EXPECT_EQ(text(info.description), c.description);
    EXPECT_EQ(text(info.date), c.date);
    EXPECT_EQ(info.track_number, c.track);
    EXPECT_EQ(info.rating, c.rating);
    EXPECT_EQ(info.compilation, c.compilation);
  }
}

// The stored number is the ID3v1 index plus one: 1 is index 0, Blues, and 18 is index 17, Rock.
// Thus 0 means no genre, and 148 is the last number with a name.
TEST_F(Mp4Tags, GenreNumbersUseTheId3v1Names) {
  struct Case {
    int line;
    uint32_t number;
    const char *genre;
  };
  const Case cases[] = {
      {__LINE__, 1, "Blues"}, {__LINE__, 18, "Rock"}, {__LINE__, 148, "SynthPop"}, {__LINE__, 0, N}, {__LINE__, 149, N},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = dir_.file("g.m4a");
    // Indicator 0 marks the value as binary, since the two bytes are a number and not text.
    zm_test::write_file(path, tagged(item("gnre", be16(c.number), 0)));
    Info parsed;
    mp4_get_metadata(path.c_str(), &parsed.info);
    EXPECT_EQ(text(parsed.info.genre), c.genre);
  }
}

// ---- cover art ----

const std::string k_jfif = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01", 13) + std::string(300, 'j') + "\xFF\xD9";
// Starts with the same JPEG marker as k_jfif but continues with an Exif segment, FF E1, instead of
// FF E0 and JFIF. A check of the first three bytes alone would keep it.
const std::string k_exif = std::string("\xFF\xD8\xFF\xE1\x00\x10" "Exif\0\0", 12) + std::string(300, 'e') + "\xFF\xD9";
// The 8-byte PNG signature and filler, 308 bytes in all; the filler makes it long enough that its
// length is no reason to refuse it.
const std::string k_png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(300, 'p');

struct CoverCase {
  int line;
  const char *what;
  std::string atoms;  // of the item list
  std::string picture;  // expected at the art offset; empty: no art kept
  uint32_t track;       // from a "trkn" behind the cover
};

TEST_F(Mp4Tags, KeepsOnlyJfifCoversInsideTheFile) {
  // Placed behind a cover, it shows that reading goes on at the next atom whether the picture was
  // kept or dropped: the track must come out as 7.
  const std::string trkn = item("trkn", be16(0) + be16(7) + be16(9) + be16(0), 0);
  // The Exif picture carries the same indicator, 13, as the JFIF one, so the bytes of the picture
  // decide and not the indicator.
  const CoverCase cases[] = {
      {__LINE__, "a JFIF JPEG", item("covr", k_jfif, 13), k_jfif, 0},
      {__LINE__, "further atoms behind the cover are read, the picture ends at covr",
       item("covr", k_jfif, 13) + trkn + item(k_copyright + "ART", "After"), k_jfif, 7},
      {__LINE__, "an Exif-only JPEG is not kept", item("covr", k_exif, 13), "", 0},
      {__LINE__, "a PNG is not kept", item("covr", k_png, 14) + trkn, "", 7},
      {__LINE__, "a cover too short for its data header", box("covr", zeros(4)), "", 0},
      {__LINE__, "a cover shorter than the JFIF check", item("covr", k_jfif.substr(0, 8), 13), "", 0},
  };
  for (const CoverCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    // Kept in memory because the record holds an offset and a length into the file, not the
    // picture; the bytes are compared with this copy.
    const std::string data = tagged(c.atoms);
    const std::string path = dir_.file("c.m4a");
    zm_test::write_file(path, data);
    Info parsed;
    mp4_get_metadata(path.c_str(), &parsed.info);
    const mp4_media_info &info = parsed.info;
    EXPECT_EQ(info.track_number, c.track);
    // A dropped cover must clear both numbers, and there is no range left to compare.
    if (c.picture.empty()) {
      EXPECT_EQ(info.art_offset, 0u);
      EXPECT_EQ(info.art_length, 0u);
      continue;
    }
    // An offset of 0 means no art. It cannot be a real position, since the file starts with its
    // "ftyp" box.
    ASSERT_NE(info.art_offset, 0u);
    // Adds in size_t, so that two large 32-bit values do not wrap where size_t is wider. The check
    // must precede substr, which throws for a start past the end and silently shortens a range
    // that is too long.
    ASSERT_LE(static_cast<size_t>(info.art_offset) + info.art_length, data.size());
    // An exact match proves that the offset skips the headers in front of the picture and that the
    // length stops before the next atom.
    EXPECT_EQ(data.substr(info.art_offset, info.art_length), c.picture);
  }
}

// Calls the check directly on a file that is no MP4: 10 digits, the 315 bytes of k_jfif and the
// 308 of k_png, 633 in all.
TEST_F(Mp4Tags, CoverCheckRestoresThePosition) {
  const std::string path = dir_.file("probe.bin");
  zm_test::write_file(path, "0123456789" + k_jfif + k_png);
  upnp_buffered_file *file = upnp_file_open_read_b(path.c_str(), 16);
  ASSERT_NE(file, nullptr);
  // Position 3 is neither the start of the file nor one of the probed offsets, so a check that
  // rewinds or stays where it read is caught.
  ASSERT_EQ(upnp_file_seek_b(file, 3, UPNP_SEEK_SET), 3);
  struct Case {
    int line;
    uint32_t offset;
    bool kept;
  };
  // The offsets come to 10, 325 and 629; the last leaves 4 of the 633 bytes.
  const Case cases[] = {
      {__LINE__, 10, true},
      {__LINE__, static_cast<uint32_t>(10 + k_jfif.size()), false},
      {__LINE__, static_cast<uint32_t>(10 + k_jfif.size() + k_png.size() - 4), false},  // fewer than 12 bytes left
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // Copies, because the check takes both numbers by pointer and sets them to 0 when it refuses
    // the picture.
    uint32_t offset = c.offset;
    // Not the real 315 bytes on purpose of the comparison below: an accepted cover must keep the
    // length it was given.
    uint32_t length = 100;
    mp4_parse_scan_cover(file, &length, &offset);
    EXPECT_EQ(offset, c.kept ? c.offset : 0u);
    EXPECT_EQ(length, c.kept ? 100u : 0u);
    // All rows share one open file, so the position must also survive the probe that runs out of
    // data near the end.
    EXPECT_EQ(upnp_file_tell_b(file), 3);
  }
  upnp_file_close_b(file);
}

}  // namespace
