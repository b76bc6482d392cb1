/*
 * Checks what the JPEG scanner puts into a catalogue object: size, DLNA profile, dates, rating,
 * titles, orientation and embedded thumbnail. Most tests assemble a picture byte by byte from
 * builder segments, write it into the fixture's media directory, scan it through jpg_create_object
 * and compare the object's properties with literal values. Others feed damaged EXIF data, failing
 * allocations and names reserved for album art. The last two tests have ImageMagick and exiftool
 * make the pictures and compare the scanner with exiftool or with the embedded bytes; they are
 * skipped where the tools are absent.
 */
#include <gtest/gtest.h>
#include <utime.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "db_object.h"
#include "jpeg_builder.h"
#include "scan_jpeg.h"
#include "scan_picture.h"
#include "scan_test_util.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"

using scan_test::expect_props;
using scan_test::ExpectedProps;
using scan_test::MediaDir;
using scan_test::ObjectHolder;
using scan_test::prop;
using scan_test::TiffBuilder;

namespace {

// Gives each test its own media directory and a way from bytes to a scanned object. The scanner
// takes a path, so even purely synthetic data has to go through a real file.
class JpegTest : public zm_test::MemCheckedTest {
 protected:
  MediaDir dir_;
  // Takes the content as std::string because pictures contain zero bytes. Rows of a table reuse
  // one name, so the file of the previous row is replaced.
  std::string write(const std::string &name, const std::string &bytes) {
    std::string path = dir_.file(name);
    scan_test::write_bytes(path, bytes);
    return path;
  }
  // The returned pointer belongs to the caller and is null when the scanner refuses the file. The
  // temporary path lives until the call has returned.
  db_object *parse(const std::string &name, const std::string &bytes) {
    return jpg_create_object(write(name, bytes).c_str());
  }
};

struct JpegCase {
  // Set from __LINE__ in each row and passed to SCOPED_TRACE, so a failure in the shared loop
  // names the row that caused it.
  int line;
  std::string bytes;
  ExpectedProps expected;  // "-": absent
};

TEST_F(JpegTest, SizeClassesFollowTheFrameHeader) {
  // The rows sit on both sides of the limits: 640x480 is still JPEG_SM, one column more makes
  // 641x480 JPEG_MED, and 480x640 is JPEG_MED too, because its height exceeds 480. 5000x4000 fits
  // no profile yet keeps its resolution. Raw byte strings carry an explicit length, since a zero
  // byte inside the literal would otherwise end them early. The damaged row stops after one of the
  // two length bytes of its last segment.
  const JpegCase cases[] = {
      {__LINE__, scan_test::jpeg(scan_test::sof(160, 120)),
       {{DB_PROP_RESOLUTION, "160x120"}, {DB_PROP_DLNA_PN, "JPEG_TN"}}},
      {__LINE__, scan_test::jpeg(scan_test::sof(640, 480)), {{DB_PROP_DLNA_PN, "JPEG_SM"}}},
      {__LINE__, scan_test::jpeg(scan_test::sof(641, 480)), {{DB_PROP_DLNA_PN, "JPEG_MED"}}},
      {__LINE__, scan_test::jpeg(scan_test::sof(480, 640)), {{DB_PROP_DLNA_PN, "JPEG_MED"}}},
      {__LINE__, scan_test::jpeg(scan_test::sof(1024, 768)), {{DB_PROP_DLNA_PN, "JPEG_MED"}}},
      {__LINE__, scan_test::jpeg(scan_test::sof(4096, 3072)), {{DB_PROP_DLNA_PN, "JPEG_LRG"}}},
      {__LINE__, scan_test::jpeg(scan_test::sof(5000, 4000)),
       {{DB_PROP_RESOLUTION, "5000x4000"}, {DB_PROP_DLNA_PN, "-"}}},
      // A later frame header overwrites an earlier one.
      {__LINE__, scan_test::jpeg(scan_test::sof(10, 10) + scan_test::sof(800, 600)),
       {{DB_PROP_RESOLUTION, "800x600"}}},
      // Four components make the header too long to be read; without EXIF
      // sizes the picture has no size.
      {__LINE__, scan_test::jpeg(scan_test::sof(800, 600, 4)), {{DB_PROP_RESOLUTION, "-"}, {DB_PROP_DLNA_PN, "-"}}},
      // Filler bytes and a doubled 0xFF between segments are passed over.
      {__LINE__, std::string("\xFF\xD8\xFF\x00\xFF", 5) + scan_test::sof(320, 200) + std::string("\xFF\xD9", 2),
       {{DB_PROP_RESOLUTION, "320x200"}}},
      // A damaged file keeps what the walk found before the damage.
      {__LINE__, std::string("\xFF\xD8", 2) + scan_test::sof(300, 200) + std::string("\xFF\xE1\x40", 3),
       {{DB_PROP_RESOLUTION, "300x200"}}},
  };
  for (const JpegCase &c : cases) {
    SCOPED_TRACE(c.line);
    ObjectHolder o(parse("pic.jpg", c.bytes));
    ASSERT_NE(o.object, nullptr);
    expect_props(o.object, c.expected);
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_CLASS), "object.item.imageItem.photo");
    EXPECT_EQ(prop(o.object, DB_PROP_DC_TITLE), "pic");
    // The album falls back to the name of the containing directory, so for a file in /a/b the
    // expected value is "b".
    EXPECT_EQ(prop(o.object, DB_PROP_UPNP_ALBUM), dir_.path().substr(dir_.path().rfind('/') + 1));
    EXPECT_EQ(prop(o.object, DB_PROP_SIZE), std::to_string(c.bytes.size()));
    EXPECT_EQ(prop(o.object, DB_PROP_QH_EXTENSION), "jpg");
  }
}

TEST_F(JpegTest, ExifFieldsInBothByteOrders) {
  // Every row runs in both byte orders with the same expected values, so a field read without
  // regard to the TIFF header's order fails in one of the two rounds.
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    TiffBuilder t(big);
    const std::string thumb = scan_test::jpeg(scan_test::sof(32, 24));
    // Rows also settle which source wins. Tag 274 appears twice in the first row, and the later 6
    // replaces the 3. For tag 18249 the values 50, 51 and 10 give ratings 2, 3 and none, while a 4
    // in tag 18246 beats a 99 in 18249. The rational 900/3 counts as width 300, and tags 40962 and
    // 40963 are accepted in the first directory as well as in the second.
    const JpegCase cases[] = {
        // Camera pictures: the pixel dimensions beat a smaller frame header.
        {__LINE__,
         scan_test::jpeg(scan_test::exif_segment(t.build(
                             {t.short_(274, 3), t.ascii(306, "2019:02:03 04:05:06"), t.short_(274, 6)},
                             {t.ascii(36867, "2020:01:02 03:04:05"), t.long_(40962, 3264), t.short_(40963, 2448)},
                             {}, thumb)) +
                         scan_test::sof(1600, 1200)),
         {{DB_PROP_RESOLUTION, "3264x2448"},
          {DB_PROP_DLNA_PN, "JPEG_LRG"},
          {DB_PROP_QH_ORIENTATION, "6"},
          {DB_PROP_DC_DATE, "2020-01-02T03:04:05"},
          {DB_PROP_QH_ALBUM_ART_LENGTH, std::to_string(thumb.size())},
          {DB_PROP_QH_ALBUM_ART_RESOLUTION, "32x24"}}},
        // A DateTimeOriginal of year 0 gives way to DateTime.
        {__LINE__,
         scan_test::jpeg(scan_test::exif_segment(t.build({t.ascii(306, "2019:02:03 04:05:06")},
                                                         {t.ascii(36867, "0000:00:00 00:00:00")}, {}, "")) +
                         scan_test::sof(100, 100)),
         {{DB_PROP_DC_DATE, "2019-02-03T04:05:06"}, {DB_PROP_QH_ALBUM_ART_OFFSET, "-"}}},
        // Without dates the modification time's day (set below) is taken.
        {__LINE__, scan_test::jpeg(scan_test::exif_segment(t.build({t.ascii(306, "1900:01:01 00:00:00")}, {}, {}, ""))),
         {{DB_PROP_DC_DATE, "2001-09-09"}, {DB_PROP_RESOLUTION, "-"}}},
        // A thumbnail of 4 bytes is no album art.
        {__LINE__, scan_test::jpeg(scan_test::exif_segment(t.build({t.short_(274, 1)}, {}, {t.short_(259, 6)}, "\xFF\xD8\xFF\xD9"))),
         {{DB_PROP_QH_ALBUM_ART_OFFSET, "-"}, {DB_PROP_QH_ALBUM_ART_LENGTH, "-"}, {DB_PROP_QH_ORIENTATION, "1"}}},
        {__LINE__, scan_test::jpeg(scan_test::exif_segment(t.build({t.short_(18249, 50)}, {}, {}, ""))),
         {{DB_PROP_QH_RATING, "2"}}},
        {__LINE__, scan_test::jpeg(scan_test::exif_segment(t.build({t.short_(18249, 51)}, {}, {}, ""))),
         {{DB_PROP_QH_RATING, "3"}}},
        {__LINE__, scan_test::jpeg(scan_test::exif_segment(t.build({t.short_(18249, 10)}, {}, {}, ""))),
         {{DB_PROP_QH_RATING, "-"}}},
        {__LINE__, scan_test::jpeg(scan_test::exif_segment(t.build({t.short_(18246, 4), t.short_(18249, 99)}, {}, {}, ""))),
         {{DB_PROP_QH_RATING, "4"}}},
        // Windows title and keywords; TIFF sizes when no frame header says.
        {__LINE__,
         scan_test::jpeg(scan_test::exif_segment(t.build({t.long_(256, 700), t.long_(257, 500), t.xp(40091, "Beach day"),
                                                          t.xp(40094, "sea;sun")},
                                                         {}, {}, ""))),
         {{DB_PROP_DC_DESCRIPTION, "Beach day"},
          {DB_PROP_QH_AV_KEYWORDS, "sea;sun"},
          {DB_PROP_DC_TITLE, "exif"},
          {DB_PROP_RESOLUTION, "700x500"}}},
        {__LINE__, scan_test::jpeg(scan_test::exif_segment(t.build({t.xp(40091, "   ")}, {}, {}, ""))),
         {{DB_PROP_DC_DESCRIPTION, "-"}}},
        {__LINE__, scan_test::jpeg(scan_test::exif_segment(t.build({t.rational(40962, 900, 3), t.short_(40963, 200)}, {}, {}, ""))),
         {{DB_PROP_RESOLUTION, "300x200"}}},
    };
    for (const JpegCase &c : cases) {
      SCOPED_TRACE(c.line);
      std::string path = write("exif.jpg", c.bytes);
      struct utimbuf times = {1000000000, 1000000000};  // 2001-09-09
      // Has to come after the write, which sets a fresh modification time, and before the scan.
      // The row dated 1900 depends on it, as its date is rejected and the file's day is used
      // instead.
      utime(path.c_str(), &times);
      ObjectHolder o(jpg_create_object(path.c_str()));
      ASSERT_NE(o.object, nullptr);
      expect_props(o.object, c.expected);
    }
  }
}

// The object stores only the place of the thumbnail, not its bytes, so the offset must count from
// the start of the file and not from the EXIF segment or TIFF header.
TEST_F(JpegTest, ThumbnailIsServedFromItsPlaceInTheFile) {
  TiffBuilder t(false);
  const std::string thumb = scan_test::jpeg(scan_test::sof(48, 36));
  std::string path = write("t.jpg", scan_test::jpeg(scan_test::exif_segment(t.build({t.short_(274, 1)}, {}, {t.short_(259, 6)}, thumb)) +
                                                    scan_test::sof(1200, 900)));
  ObjectHolder o(jpg_create_object(path.c_str()));
  // An absent property reads as "-", which converts to 0; the comparison below would then look at
  // the head of the main picture and fail.
  int64_t offset = std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_OFFSET).c_str());
  EXPECT_EQ(scan_test::read_bytes(path, offset, static_cast<int64_t>(thumb.size())), thumb);
  EXPECT_EQ(prop(o.object, DB_PROP_QH_ALBUM_ART_RESOLUTION), "48x36");
  // The walk goes on behind the thumbnail and finds the main frame header.
  EXPECT_EQ(prop(o.object, DB_PROP_RESOLUTION), "1200x900");
}

TEST_F(JpegTest, XmpTitleRatingAndKeywords) {
  // The rating is an attribute while title and keywords are nested elements. The dc prefix is
  // never declared here, so a parser that insists on declared namespaces would find neither title
  // nor subject.
  const std::string packet =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='4'>"
      "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Caf\xC3\xA9 \xE6\x97\xA5</rdf:li></rdf:Alt></dc:title>"
      "<dc:subject><rdf:Bag><rdf:li>sea</rdf:li><rdf:li>sun</rdf:li></rdf:Bag></dc:subject>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  TiffBuilder t(false);
  // The EXIF keywords "old" come first in the file and must give way to the packet's list, whose
  // items are joined with a comma. The title also fills the description.
  ObjectHolder o(parse("x.jpg", scan_test::jpeg(scan_test::exif_segment(t.build({t.xp(40094, "old")}, {}, {}, "")) +
                                                scan_test::xmp_segment(packet) + scan_test::sof(200, 100))));
  // The packet's UTF-8 reaches the catalogue as UTF-8.
  expect_props(o.object, {{DB_PROP_DC_TITLE, "Caf\xC3\xA9 \xE6\x97\xA5"},
                          {DB_PROP_DC_DESCRIPTION, "Caf\xC3\xA9 \xE6\x97\xA5"},
                          {DB_PROP_QH_RATING, "4"},
                          {DB_PROP_QH_AV_KEYWORDS, "sea,sun"}});
  // Covers the xap prefix for the rating, a title without the rdf:Alt and rdf:li wrapping, and a
  // packet with neither outer elements nor EXIF data beside it.
  const std::string old_prefix = "<rdf:Description xap:Rating='2'><dc:title>Plain</dc:title></rdf:Description>";
  ObjectHolder p(parse("y.jpg", scan_test::jpeg(scan_test::xmp_segment(old_prefix))));
  expect_props(p.object, {{DB_PROP_DC_TITLE, "Plain"}, {DB_PROP_QH_RATING, "2"}});
}

// Whatever the EXIF data claims, the scan must return an object and still reach the frame header
// behind the segment.
TEST_F(JpegTest, DamagedExifStaysInsideItsSegment) {
  TiffBuilder t(false);
  // Layout the patch positions rely on: 8 header bytes, a 2-byte entry count at 8, then entries of
  // 12 bytes from 10, each with its value at +8. The first directory has three entries, the two
  // listed and the link to the second directory, so the IFD1 offset lies at 8 + 2 + 36 = 46.
  // Adding a tag to the first list moves these positions.
  std::string good = t.build({t.short_(274, 8), t.ascii(306, "2019:02:03 04:05:06")}, {t.long_(40962, 10)}, {t.short_(259, 6)},
                             scan_test::jpeg(""));
  struct Damage {
    int line;
    size_t at;
    std::string bytes;
  } const damages[] = {
      {__LINE__, 4, t.u32(0xFFFFFFF0)},   // IFD0 offset past the data
      {__LINE__, 8, t.u16(0xFFFF)},       // entry count far beyond the data
      {__LINE__, 10 + 8, t.u32(500)},     // value of the first entry
      {__LINE__, 22 + 8, t.u32(0x7FFFFFFF)},  // value offset of the date
      {__LINE__, 8 + 2 + 3 * 12, t.u32(0xFFFFFF00)},  // IFD1 offset
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.line);
    std::string tiff = good;
    // Replaces as many bytes as it inserts, so the length and all later positions stay as they
    // were and only the patched field is wrong.
    tiff.replace(d.at, d.bytes.size(), d.bytes);
    // Also cut short, so that every offset may point past the end.
    for (size_t cut : {tiff.size(), tiff.size() / 2, size_t{12}}) {
      // A cut at 12 leaves the header, the entry count and two bytes of the first entry. The
      // segment is built around the shortened data, so its own length is right and the walk can
      // step over it to the 64x48 frame.
      ObjectHolder o(parse("d.jpg", scan_test::jpeg(scan_test::exif_segment(tiff.substr(0, cut)) + scan_test::sof(64, 48))));
      ASSERT_NE(o.object, nullptr);
      EXPECT_EQ(prop(o.object, DB_PROP_RESOLUTION), "64x48");
    }
  }
}

// All names get the same valid picture, so only the name can decide. The match ignores case but is
// strict about form: an identifier one digit short, one with a "g" in it, or the ending "_Medium"
// makes an ordinary picture.
TEST_F(JpegTest, AlbumArtNamesAndEmptyFilesAreNotCatalogued) {
  const std::string picture = scan_test::jpeg(scan_test::sof(200, 200));
  struct Case {
    int line;
    const char *name;
    bool catalogued;
  } const cases[] = {
      {__LINE__, "holiday.jpg", true},
      {__LINE__, "Folder.jpg", false},
      {__LINE__, "FOLDER.JPG", false},
      {__LINE__, "AlbumArtSmall.jpg", false},
      {__LINE__, "AlbumArt_{0123abcd-4567-89AB-cdef-0123456789ab}_Large.jpg", false},
      {__LINE__, "albumart_{0123ABCD-4567-89ab-CDEF-0123456789AB}_small.JPG", false},
      {__LINE__, "AlbumArt_{0123abcd-4567-89AB-cdef-0123456789a}_Large.jpg", true},
      {__LINE__, "AlbumArt_{0123abcd-4567-89AB-cdef-0123456789ag}_Large.jpg", true},
      {__LINE__, "AlbumArt_{0123abcd-4567-89AB-cdef-0123456789ab}_Medium.jpg", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    ObjectHolder o(parse(c.name, picture));
    EXPECT_EQ(o.object != nullptr, c.catalogued);
    // The name check is also called directly with the bare file name, and must agree with what the
    // scanner did with the full path.
    EXPECT_EQ(scan_generic_isAlbumArt(c.name), c.catalogued ? 0 : 1);
  }
  EXPECT_EQ(jpg_create_object(write("empty.jpg", "").c_str()), nullptr);
  EXPECT_EQ(jpg_create_object(dir_.file("missing.jpg").c_str()), nullptr);
  // A missing file gives null from jpg_create_object but the code 14 from db_add_jpg, which
  // returns 0 for a picture it accepts.
  EXPECT_EQ(db_add_jpg(dir_.file("missing.jpg").c_str(), 0, 'P'), 14);
  EXPECT_EQ(db_add_jpg(write("fine.jpg", picture).c_str(), 0, 'P'), 0);
}

TEST_F(JpegTest, SurvivesAllocationFailures) {
  TiffBuilder t(false);
  // Combines date, Windows title, thumbnail, XMP title and frame header, so that failures can
  // strike in many branches of the scan. It is written before the loop, outside the injected
  // failures.
  std::string path = write("oom.jpg", scan_test::jpeg(scan_test::exif_segment(t.build(
                                                          {t.ascii(306, "2019:02:03 04:05:06"), t.xp(40091, "T")}, {},
                                                          {t.short_(259, 6)}, scan_test::jpeg(scan_test::sof(8, 8)))) +
                                                      scan_test::xmp_segment("<dc:title>X</dc:title>") +
                                                      scan_test::sof(64, 64)));
  // Moves the failure point one step further per round. The bound of 60 has to stay above the
  // number of allocations in one scan, or the last ones go untested.
  for (int32_t n = 0; n < 60; ++n) {
    upnp_mem_fail_after(n);
    db_object *object = jpg_create_object(path.c_str());
    // Ends the injection before the object is released, so only the scan runs under it. The result
    // is not compared with anything: null and a partly filled object both pass, and null also goes
    // to db_object_release.
    upnp_mem_fail_after(-1);
    db_object_release(object);
  }
}

// ---- pictures made by ImageMagick and exiftool, compared with exiftool ----

TEST_F(JpegTest, AgreesWithExiftoolOnDateOrientationAndSize) {
  if (!scan_test::tool_present("/usr/bin/convert") || !scan_test::tool_present("/usr/bin/exiftool"))
    GTEST_SKIP() << "ImageMagick's /usr/bin/convert and exiftool (libimage-exiftool-perl) are needed";
  struct Case {
    int line;
    const char *size;
    int orientation;
  } const cases[] = {
      {__LINE__, "160x120", 1}, {__LINE__, "640x480", 2}, {__LINE__, "800x600", 3}, {__LINE__, "1024x768", 4},
      {__LINE__, "120x90", 5},  {__LINE__, "300x200", 6}, {__LINE__, "64x64", 7},    {__LINE__, "2000x1500", 8},
  };
  std::vector<std::string> paths;
  // Collects the edits of all pictures into one exiftool run, with -execute between them, which
  // saves a process start per file. The local name hides the fixture's write method within this
  // test.
  std::string write = "/usr/bin/exiftool";
  for (const Case &c : cases) {
    std::string n = std::to_string(c.orientation);
    paths.push_back(dir_.file("cam" + n + ".jpg"));
    ASSERT_TRUE(scan_test::run(std::string("/usr/bin/convert -size ") + c.size + " gradient:blue-yellow '" +
                               paths.back() + "'"));
    // The orientation doubles as day and title number, so each picture has distinct values and a
    // mix-up shows. "0" + n forms a valid day only while n has one digit.
    write += " -Orientation=" + n + " '-DateTimeOriginal=2021:07:0" + n + " 10:11:12' -XMP-dc:Title='Shot " + n +
             "' '" + paths.back() + "' -execute";
  }
  // Options after -common_args apply to every -execute block. -n makes exiftool take the
  // orientation as a number instead of its descriptive text.
  ASSERT_TRUE(scan_test::run(write + " -common_args -q -overwrite_original -n"));
  auto reports = scan_test::exiftool(paths);
  // Paths, reports and cases are matched by index alone, so all three must keep the same order.
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    auto &tool = reports[i];
    ObjectHolder o(jpg_create_object(paths[i].c_str()));
    ASSERT_NE(o.object, nullptr);
    // The size is the stored one, not turned by the orientation: the 300x200 picture with
    // orientation 6 must stay 300x200.
    EXPECT_EQ(prop(o.object, DB_PROP_RESOLUTION), tool["ImageWidth"] + "x" + tool["ImageHeight"]);
    // Confirms first that exiftool really wrote the tag, so that the comparison below rests on a
    // known value.
    ASSERT_EQ(tool["Orientation"], std::to_string(cases[i].orientation));
    EXPECT_EQ(prop(o.object, DB_PROP_QH_ORIENTATION), tool["Orientation"]);
    std::string date = tool["DateTimeOriginal"];
    // Guards the fixed positions written next, which turn "2021:07:01 10:11:12" into
    // "2021-07-01T10:11:12".
    ASSERT_EQ(date.size(), 19u) << date;
    date[4] = date[7] = '-';
    date[10] = 'T';
    EXPECT_EQ(prop(o.object, DB_PROP_DC_DATE), date);
    EXPECT_EQ(prop(o.object, DB_PROP_DC_TITLE), tool["Title"]);
    // The expected profile comes from jpeg_dlna_profile itself, fed with exiftool's sizes; a null
    // result stands for an absent property. The limits themselves are pinned by the literal rows
    // of the first test.
    const char *profile =
        jpeg_dlna_profile(std::atoi(tool["ImageWidth"].c_str()), std::atoi(tool["ImageHeight"].c_str()));
    EXPECT_EQ(prop(o.object, DB_PROP_DLNA_PN), profile ? profile : "-");
  }
}

TEST_F(JpegTest, ExiftoolThumbnailIsFound) {
  if (!scan_test::tool_present("/usr/bin/convert") || !scan_test::tool_present("/usr/bin/exiftool"))
    GTEST_SKIP() << "ImageMagick's /usr/bin/convert and exiftool (libimage-exiftool-perl) are needed";
  std::string path = dir_.file("big.jpg"), thumb = dir_.file("small.jpg");
  ASSERT_TRUE(scan_test::run("/usr/bin/convert -size 1280x960 plasma:fractal '" + path + "'"));
  // A single colour compresses to a small file, which matters because an EXIF segment has a 16-bit
  // length and the thumbnail must fit inside it.
  ASSERT_TRUE(scan_test::run("/usr/bin/convert -size 160x120 xc:green '" + thumb + "'"));
  ASSERT_TRUE(scan_test::run("/usr/bin/exiftool -q -overwrite_original '-ThumbnailImage<=" + thumb + "' '" + path + "'"));
  ObjectHolder o(jpg_create_object(path.c_str()));
  int64_t offset = std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_OFFSET).c_str());
  int64_t length = std::atoll(prop(o.object, DB_PROP_QH_ALBUM_ART_LENGTH).c_str());
  // Compares the embedded bytes with the whole thumbnail file; 1 << 20 is merely an upper bound
  // well above its size. A wrong offset or length breaks the equality.
  EXPECT_EQ(scan_test::read_bytes(path, offset, length), scan_test::read_bytes(thumb, 0, 1 << 20));
  EXPECT_EQ(prop(o.object, DB_PROP_QH_ALBUM_ART_RESOLUTION), "160x120");
  EXPECT_EQ(prop(o.object, DB_PROP_RESOLUTION), "1280x960");
}

}  // namespace
