/*
 * Checks the readers of PNG, BMP, GIF and TIFF files and the lookup of folder images as album art.
 * Small builder functions make just enough of each format for its header to be read; the fixture
 * writes the bytes with a fixed modification time, and the resulting object's properties are
 * compared with a table. The readers differ in how they treat bad input: a PNG that is damaged or
 * icon-sized gives no object, while damaged BMP and GIF files still give one without a resolution.
 * The last test repeats the size checks on files made by ImageMagick, with exiftool as the
 * reference.
 */
#include <gtest/gtest.h>
#include <utime.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "db_object.h"
#include "jpeg_builder.h"
#include "scan_picture.h"
#include "scan_test_util.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"

using scan_test::be16;
using scan_test::be32;
using scan_test::le16;
using scan_test::le32;
using scan_test::expect_props;
using scan_test::ExpectedProps;
using scan_test::MediaDir;
using scan_test::ObjectHolder;
using scan_test::prop;

namespace {

class PictureTest : public zm_test::MemCheckedTest {
 protected:
  MediaDir dir_;
  // The modification time is set after writing, since writing would change it again. The fixed
  // value makes the date and time properties predictable.
  std::string write(const std::string &name, const std::string &bytes) {
    std::string path = dir_.file(name);
    scan_test::write_bytes(path, bytes);
    struct utimbuf times = {1000000000, 1000000000};  // 2001-09-09
    utime(path.c_str(), &times);
    return path;
  }
};

// Holds the signature and an IHDR chunk of 13 bytes: width, height, bit depth 8, colour type 2 and
// three zero bytes. The chunk's checksum is left at zero and no image data follows, so the file
// serves for reading sizes and not for decoding.
std::string png(uint32_t width, uint32_t height) {
  return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) + "\x08\x02" +
         std::string(3, '\0') + be32(0) + std::string(20, '\0');
}

// A negative height marks a top-down bitmap and is stored as its two's complement. header_size has
// to be at least 16, the bytes written explicitly, or the padding length wraps around.
std::string bmp(int32_t width, int32_t height, uint32_t header_size = 40, uint32_t declared_size = 0) {
  std::string body = le32(header_size) + le32(static_cast<uint32_t>(width)) + le32(static_cast<uint32_t>(height)) +
                     le16(1) + le16(24) + std::string(header_size - 16, '\0') + std::string(64, '\0');
  // A declared_size of 0 means the true length: 14 + 40 + 64 = 118 bytes for the usual header. Any
  // other value is written as given, to make a header that disagrees with its file.
  uint32_t size = declared_size ? declared_size : static_cast<uint32_t>(14 + body.size());
  return "BM" + le32(size) + le32(0) + le32(54) + body;
}

std::string gif(uint32_t width, uint32_t height, const char *version = "GIF89a") {
  return std::string(version) + le16(width) + le16(height) + std::string(20, '\0');
}

// A TIFF header and IFD0 with the width and height entries given.
std::string tiff(bool big, const std::vector<std::pair<uint16_t, std::pair<uint16_t, uint32_t>>> &entries) {
  // Each entry is a tag, then its type and value. Type 3 is written as a 16-bit value and any
  // other type as a 32-bit one.
  scan_test::TiffBuilder t(big);
  std::vector<scan_test::TiffEntry> ifd;
  for (const auto &[tag, typed] : entries)
    ifd.push_back(typed.first == 3 ? t.short_(tag, typed.second) : t.long_(tag, typed.second));
  // Tag 259 (compression, 1 for none) keeps the directory from being empty when no sizes are
  // given. It goes last because TIFF wants its tags in ascending order, after 256 and 257.
  ifd.push_back(t.short_(259, 1));
  return t.build(ifd, {}, {}, "") + std::string(64, '\0');
}

// The rows sit on both sides of the limits. 160x160 is still an icon, and 161x100 is not, so one
// side above 160 is enough. A side of 4096 keeps the PNG_LRG profile, while 5000 leaves the
// picture listed without one. The last row is cut at byte 20, after the width and before the
// height.
TEST_F(PictureTest, PngIconsAreSkippedAndLargerPicturesGetTheirProfile) {
  struct Case {
    int line;
    std::string bytes;
    bool catalogued;
    ExpectedProps expected;
  } const cases[] = {
      {__LINE__, png(128, 128), false, {}},
      {__LINE__, png(160, 160), false, {}},
      {__LINE__, png(161, 100), true, {{DB_PROP_RESOLUTION, "161x100"}, {DB_PROP_DLNA_PN, "PNG_LRG"}}},
      {__LINE__, png(100, 4096), true, {{DB_PROP_DLNA_PN, "PNG_LRG"}}},
      {__LINE__, png(5000, 100), true, {{DB_PROP_RESOLUTION, "5000x100"}, {DB_PROP_DLNA_PN, "-"}}},
      {__LINE__, "\x89PNX" + png(500, 500).substr(4), false, {}},
      {__LINE__, png(500, 500).substr(0, 20), false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = write("p.png", c.bytes);
    ObjectHolder o(png_create_object(path.c_str()));
    ASSERT_EQ(o.object != nullptr, c.catalogued);
    // A picture that was skipped on purpose has no object, so there are no properties to compare.
    if (!o.object) continue;
    expect_props(o.object, c.expected);
    expect_props(o.object, {{DB_PROP_DC_TITLE, "p"},
                            {DB_PROP_UPNP_ALBUM, dir_.path().substr(dir_.path().rfind('/') + 1)},
                            {DB_PROP_DC_DATE, "2001-09-09"},
                            {DB_PROP_QH_MODIFICATION_TIME, "1000000000"},
                            {DB_PROP_SIZE, std::to_string(c.bytes.size())},
                            {DB_PROP_QH_EXTENSION, "png"},
                            {DB_PROP_UPNP_CLASS, "object.item.imageItem.photo"}});
  }
}

// Every row gives an object with a title, but how much else is filled in depends on the header. A
// negative height loses just the resolution, whereas an unsupported header size or a declared size
// beyond the file also loses the file size.
TEST_F(PictureTest, BmpHeaders) {
  const std::string bottom_up = bmp(300, 200);
  struct Case {
    int line;
    std::string bytes;
    ExpectedProps expected;
  } const cases[] = {
      {__LINE__, bottom_up,
       {{DB_PROP_RESOLUTION, "300x200"},
        {DB_PROP_SIZE, std::to_string(bottom_up.size())},
        {DB_PROP_DC_DATE, "2001-09-09"},
        {DB_PROP_UPNP_ALBUM, "-"},
        {DB_PROP_DLNA_PN, "-"}}},
      // Top-down bitmaps (negative height) get no resolution.
      {__LINE__, bmp(300, -200), {{DB_PROP_RESOLUTION, "-"}, {DB_PROP_DC_DATE, "2001-09-09"}}},
      // Only the 40-byte header is read; other headers and a declared size
      // beyond the file leave the item with its name.
      {__LINE__, bmp(300, 200, 124), {{DB_PROP_RESOLUTION, "-"}, {DB_PROP_SIZE, "-"}, {DB_PROP_DC_DATE, "-"}}},
      {__LINE__, bmp(300, 200, 40, 100000), {{DB_PROP_RESOLUTION, "-"}, {DB_PROP_SIZE, "-"}}},
      {__LINE__, "XM" + bottom_up.substr(2), {{DB_PROP_RESOLUTION, "-"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    ObjectHolder o(bmp_create_object(write("b.bmp", c.bytes).c_str()));
    ASSERT_NE(o.object, nullptr);
    expect_props(o.object, c.expected);
    expect_props(o.object, {{DB_PROP_DC_TITLE, "b"}, {DB_PROP_QH_EXTENSION, "bmp"}, {DB_PROP_PROTOCOL, "d"}});
  }
  int64_t size;
  int32_t w, h, bits, mtime;
  // b.bmp still holds the last row, whose signature is wrong. The null width pointer gives 2 and
  // the same file with all pointers gives -1, so the arguments are checked before the contents.
  EXPECT_EQ(bmp_get_metadata(dir_.file("b.bmp").c_str(), &size, nullptr, &h, &bits, &mtime), 2);
  EXPECT_EQ(bmp_get_metadata(dir_.file("b.bmp").c_str(), &size, &w, &h, &bits, &mtime), -1);
}

// The TIFF rows cover both byte orders and 16-bit, 32-bit and mixed entries; a width of 70000 does
// not fit in 16 bits and so needs the 32-bit type.
TEST_F(PictureTest, GifAndTiffSizes) {
  const std::string jpeg = scan_test::jpeg(scan_test::sof(640, 480));
  struct Case {
    int line;
    std::string name;
    std::string bytes;
    ExpectedProps expected;
  } const cases[] = {
      {__LINE__, "a.gif", gif(320, 240), {{DB_PROP_RESOLUTION, "320x240"}, {DB_PROP_DLNA_PN, "-"}}},
      {__LINE__, "a.GIF", gif(17, 9, "GIF87a"), {{DB_PROP_RESOLUTION, "17x9"}}},
      {__LINE__, "a.gif", gif(17, 9, "GIF90a"), {{DB_PROP_RESOLUTION, "-"}, {DB_PROP_DC_DATE, "2001-09-09"}}},
      {__LINE__, "a.tif", tiff(false, {{256, {3, 1200}}, {257, {3, 800}}}), {{DB_PROP_RESOLUTION, "1200x800"}}},
      {__LINE__, "a.tiff", tiff(true, {{256, {4, 70000}}, {257, {4, 3}}}), {{DB_PROP_RESOLUTION, "70000x3"}}},
      {__LINE__, "a.tif", tiff(true, {{256, {3, 5}}, {257, {4, 6}}}), {{DB_PROP_RESOLUTION, "5x6"}}},
      // A TIFF without size tags still says "0x0".
      {__LINE__, "a.tif", tiff(false, {}), {{DB_PROP_RESOLUTION, "0x0"}}},
      // A JPEG named .tiff is read as a JPEG; named .tif it has no size.
      {__LINE__, "a.tiff", jpeg, {{DB_PROP_RESOLUTION, "640x480"}, {DB_PROP_DLNA_PN, "JPEG_SM"}}},
      {__LINE__, "a.tif", jpeg, {{DB_PROP_RESOLUTION, "-"}, {DB_PROP_DLNA_PN, "-"}}},
      // The IFD offset points past the file.
      {__LINE__, "a.tif", std::string("II*\0", 4) + le32(9999) + std::string(8, '\0'), {{DB_PROP_RESOLUTION, "0x0"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // The extension is part of each case, as it decides how the contents are read, and the
    // upper-case .GIF shows that its case does not matter.
    ObjectHolder o(picture_create_object(write(c.name, c.bytes).c_str()));
    ASSERT_NE(o.object, nullptr);
    expect_props(o.object, c.expected);
    expect_props(o.object, {{DB_PROP_DC_TITLE, "a"}, {DB_PROP_SIZE, std::to_string(c.bytes.size())}});
  }
  // Unlike the Ogg and FLAC reader, a missing picture gives no object, and the add function
  // reports it as 14.
  EXPECT_EQ(picture_create_object(dir_.file("gone.gif").c_str()), nullptr);
  EXPECT_EQ(db_add_picture(dir_.file("gone.gif").c_str(), 0, 'P'), 14);
}

// Goes from a folder without images, to one with two candidates, to a track in the parent
// directory, where the images of the album folder must not be found.
TEST_F(PictureTest, FolderImagesTakeThePlaceOfEmbeddedArt) {
  std::string folder = dir_.folder("album");
  std::string song = folder + "/song.mp3";
  ObjectHolder none(db_add_albumart(song.c_str(), nullptr));
  EXPECT_EQ(none.object, nullptr);

  scan_test::write_bytes(folder + "/AlbumArtSmall.jpg", "small");
  // The contents are 10 bytes long and "small" is 5, so the length returned below tells which of
  // the two files was chosen.
  scan_test::write_bytes(folder + "/folder.jpg", "lower case");
  // The path is a heap copy because the function may put another string in its place. Whichever
  // string the pointer holds afterwards is the one to free.
  char *path = upnp_strdup_impl(song.c_str());
  // The odd starting values show that offset and length are really written: 0 and 10 cannot be
  // left over from before.
  int32_t offset = 77, length = 88;
  ASSERT_EQ(db_check_albumart_file(&path, &offset, &length), 1);
  EXPECT_EQ(std::string(path), folder + "/folder.jpg");
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(length, 10);
  upnp_free_impl(path);

  // The object gets 1 and 1 as a marker for folder art, not the offset 0 and length 10 found
  // above.
  ObjectHolder marked(db_add_albumart(song.c_str(), nullptr));
  expect_props(marked.object, {{DB_PROP_QH_ALBUM_ART_OFFSET, "1"}, {DB_PROP_QH_ALBUM_ART_LENGTH, "1"}});

  path = upnp_strdup_impl((dir_.path() + "/x.mp3").c_str());
  // When nothing is found the result is 0 and the path keeps its text, but it still has to be
  // freed.
  EXPECT_EQ(db_check_albumart_file(&path, &offset, &length), 0);
  EXPECT_EQ(std::string(path), dir_.path() + "/x.mp3");
  upnp_free_impl(path);
}

// ---- files made by ImageMagick, compared with exiftool ----

TEST_F(PictureTest, AgreesWithExiftoolOnSizes) {
  if (!scan_test::tool_present("/usr/bin/convert") || !scan_test::tool_present("/usr/bin/exiftool"))
    GTEST_SKIP() << "ImageMagick's /usr/bin/convert and exiftool (libimage-exiftool-perl) are needed";
  // The file name and the output argument are separate because ImageMagick takes a format prefix
  // that is not part of the name. BMP3 asks for the variant with the 40-byte header, the one the
  // BMP reader accepts.
  struct Case {
    int line;
    const char *name;  // the output format is ImageMagick's prefix, when given
    const char *output;
    db_object *(*create)(const char *);
  } const cases[] = {
      {__LINE__, "wide.png", "wide.png", png_create_object},
      {__LINE__, "icon.bmp", "BMP3:icon.bmp", bmp_create_object},
      {__LINE__, "anim.gif", "anim.gif", picture_create_object},
      {__LINE__, "scan.tif", "scan.tif", picture_create_object},
      {__LINE__, "scan_be.tiff", "scan_be.tiff", picture_create_object},
  };
  std::vector<std::string> paths;
  for (const auto &c : cases) {
    paths.push_back(dir_.file(c.name));
    // Asks for big-endian byte order, so that both TIFF byte orders are covered by files from a
    // real encoder.
    std::string extra = std::string(c.name) == "scan_be.tiff" ? " -endian MSB" : "";
    // Changing into the directory first lets the output be a bare name, so the format prefix can
    // stand directly before it.
    ASSERT_TRUE(scan_test::run("cd '" + dir_.path() + "' && /usr/bin/convert -size 333x222 gradient:red-blue" + extra +
                               " '" + c.output + "'"));
  }
  // One exiftool run covers all files. The loop below relies on the paths, the reports and the
  // cases being in the same order.
  auto reports = scan_test::exiftool(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.line);
    auto &tool = reports[i];
    ObjectHolder o(c.create(paths[i].c_str()));
    ASSERT_NE(o.object, nullptr);
    // The expected size comes from exiftool's report and not from the 333x222 asked for, so the
    // two readers are compared on the file as written.
    EXPECT_EQ(prop(o.object, DB_PROP_RESOLUTION), tool["ImageWidth"] + "x" + tool["ImageHeight"]);
  }
}

}  // namespace
