// The DVD VIDEO_TS.IFO reader against a DVD folder made by dvdauthor and
// against tables with chosen menu video attributes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_object.h"
#include "mpeg_test_support.h"
#include "scan_ifo.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

using zm_mpeg_test::MediaDir;
using zm_mpeg_test::prop;
using zm_test::k_ffmpeg;

const char kDvdauthor[] = "/usr/bin/dvdauthor";

// All values of a property, in the order they were added (the list holds
// the last one first).
std::vector<std::string> props_in_added_order(db_object *object, int id) {
  // Each value goes to the front, which undoes the newest-first order of the list. With "1" at the
  // head and "720x576" behind it, the result is {"720x576", "1"}.
  std::vector<std::string> values;
  for (db_object *node = object; node; node = node->next)
    if (node->id == id) values.insert(values.begin(), node->value);
  return values;
}

// The catalogue calls in these tests allocate, so the memory layer is set up before each test body
// runs.
class IfoReader : public testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
};

// A video manager table with the menu video attributes and nothing else.
std::string table(uint16_t attributes, size_t size = 2048) {
  // The 12 signature bytes are written whatever the size, so a size below 12 still gives a 12-byte
  // string.
  std::string t(size, '\0');
  t.replace(0, 12, "DVDVIDEO-VMG");
  // The attribute word takes bytes 256 and 257, high byte first: 0x5C00 is stored as 5C 00. A
  // table too short to hold both bytes gets neither.
  if (size > 257) {
    t[256] = static_cast<char>(attributes >> 8);
    t[257] = static_cast<char>(attributes);
  }
  return t;
}

TEST_F(IfoReader, CataloguesAFolderMadeByDvdauthor) {
  if (!zm_test::executable(k_ffmpeg) || !zm_test::executable(kDvdauthor))
    GTEST_SKIP() << "ffmpeg and dvdauthor are needed (Debian packages ffmpeg, dvdauthor)";
  // The one generated clip serves as both menu and title. Only the menu's video tag states an
  // aspect, and that tag is the source of the 16:9 expected below.
  MediaDir dir("ifo-dvdauthor");
  const std::string menu = dir.file("menu.mpg");
  ASSERT_TRUE(zm_test::run_command({k_ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25",
                                    "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "1", "-target", "pal-dvd",
                                    "-aspect", "16:9", menu}));
  const std::string xml = dir.file("dvd.xml");
  zm_test::write_file(xml, "<dvdauthor><vmgm><menus><video format=\"pal\" aspect=\"16:9\"/><pgc><vob file=\"" + menu +
                               "\"/></pgc></menus></vmgm><titleset><titles><video format=\"pal\"/><pgc><vob file=\"" +
                               menu + "\"/></pgc></titles></titleset></dvdauthor>");
  // The folder given with -o becomes the film's folder, with VIDEO_TS inside it. Its name matters
  // because the title is checked against it.
  ASSERT_TRUE(zm_test::run_command({"env", "VIDEO_FORMAT=PAL", kDvdauthor, "-o", dir.file("MyFilm"), "-x", xml}));
  const std::string ifo = dir.file("MyFilm/VIDEO_TS/VIDEO_TS.IFO");
  ASSERT_TRUE(zm_test::exists(ifo));
  // The other layout: the IFO directly in the DVD's folder.
  zm_test::run_command({"mkdir", "-p", dir.file("Flat")});
  zm_test::write_file(dir.file("Flat/VIDEO_TS.IFO"), zm_test::read_file(ifo));

  for (const char *path : {"MyFilm/VIDEO_TS/VIDEO_TS.IFO", "Flat/VIDEO_TS.IFO"}) {
    SCOPED_TRACE(path);
    db_object *object = nullptr;
    video_ts_ifo_build_object(dir.file(path).c_str(), &object);
    ASSERT_NE(object, nullptr);
    // The expected title is the part of the path before the first slash: "MyFilm" for the nested
    // layout, "Flat" for the other. The nested case therefore fails if the reader takes the IFO's
    // direct parent, VIDEO_TS, as the title.
    EXPECT_EQ(prop(object, DB_PROP_DC_TITLE), std::string(path).substr(0, std::string(path).find('/')));
    EXPECT_EQ(prop(object, DB_PROP_RESOLUTION), "720x576");
    EXPECT_EQ(prop(object, DB_PROP_QH_ASPECT_RATIO), "16:9");
    EXPECT_EQ(prop(object, DB_PROP_UPNP_CLASS), "object.item.videoItem.movie");
    EXPECT_EQ(prop(object, DB_PROP_QH_EXTENSION), "IFO");
    // The date depends on when the test runs, so just its length is checked, that of YYYY-MM-DD.
    EXPECT_EQ(prop(object, DB_PROP_DC_DATE).size(), 10u);
    db_object_release(object);
  }
}

TEST_F(IfoReader, MapsTheMenuVideoAttributes) {
  MediaDir dir("ifo-attributes");
  zm_test::run_command({"mkdir", "-p", dir.file("Film/VIDEO_TS")});
  // The lower-case name is deliberate: the reader has to accept it as well as the upper-case one
  // used elsewhere.
  const std::string path = dir.file("Film/VIDEO_TS/video_ts.ifo");
  // Each row varies a few bits of the word. Bits 13-12 select the standard (0 NTSC, 1 PAL), bits
  // 11-10 the aspect (0 is 4:3, 3 is 16:9) and bits 4-3 the picture size. For 0x5010 these are 1,
  // 0 and 2, which gives 4:3 and 352x576.
  const struct {
    uint16_t attributes;
    const char *aspect;
    std::vector<std::string> resolution;
  } rows[] = {
      {0x5C00, "16:9", {"720x576"}},        // PAL 16:9 full
      {0x4000, "4:3", {"720x480"}},         // NTSC 4:3
      {0x4008, "4:3", {"704x480"}},         // NTSC 704
      {0x5010, "4:3", {"352x576"}},         // PAL 352
      {0x4018, "4:3", {"352x240"}},         // NTSC half height
      {0x5418, "<null>", {"352x288"}},      // aspect 1 has no name
      {0x6000, "4:3", {"720x000"}},         // unknown standard
      {0x5C20, "16:9", {"720x576", "1"}},   // bit 5
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.attributes);
    // The same file is overwritten for each row, so the path, and with it the title, stays "Film"
    // throughout.
    zm_test::write_file(path, table(r.attributes));
    db_object *object = nullptr;
    video_ts_ifo_build_object(path.c_str(), &object);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(prop(object, DB_PROP_QH_ASPECT_RATIO), r.aspect);
    // The whole list is compared, so a stray second value fails the rows without bit 5. With bit 5
    // set, "1" must come after the size.
    EXPECT_EQ(props_in_added_order(object, DB_PROP_RESOLUTION), r.resolution);
    EXPECT_EQ(prop(object, DB_PROP_DC_TITLE), "Film");
    db_object_release(object);
  }

  // What is ignored: a table cut short, an empty file, another name, a
  // missing file.
  const std::string short_path = dir.file("Film/VIDEO_TS/VIDEO_TS.IFO");
  // One byte below the size the reader needs, which pins the limit itself. The signature is
  // intact, so the length is what gets the table refused.
  zm_test::write_file(short_path, table(0x5C00, IFO_VMGI_MAT_BYTES - 1));
  // The pointer is not reset between the calls below; it stays null only if none of them creates
  // an object.
  db_object *object = nullptr;
  video_ts_ifo_build_object(short_path.c_str(), &object);
  EXPECT_EQ(object, nullptr);
  zm_test::write_file(short_path, "");
  video_ts_ifo_build_object(short_path.c_str(), &object);
  EXPECT_EQ(object, nullptr);
  // The content is a full valid table, so the file name alone must cause the refusal.
  zm_test::write_file(dir.file("Film/VIDEO_TS/VTS_01_0.IFO"), table(0x5C00));
  video_ts_ifo_build_object(dir.file("Film/VIDEO_TS/VTS_01_0.IFO").c_str(), &object);
  EXPECT_EQ(object, nullptr);
  video_ts_ifo_build_object(dir.file("none/VIDEO_TS.IFO").c_str(), &object);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(db_add_video_ts_ifo(nullptr, 0, 'V'), 0);
}

TEST_F(IfoReader, BigEndianReaders) {
  MediaDir dir("ifo-readers");
  const std::string path = dir.file("numbers.bin");
  // Fifteen bytes cover reads of 2, 4 and 8 bytes and leave one over for the read that must fail.
  zm_test::write_file(path, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", 15));
  upnp_file *file = upnp_file_open_read(path.c_str());
  ASSERT_NE(file, nullptr);
  uint16_t a = 0;
  uint32_t b = 0;
  uint64_t c = 0;
  // The reads share the file position, so their order decides which bytes each gets: bytes 1-2,
  // then 3-6, then 7-14.
  EXPECT_TRUE(ifo_read_be16(file, &a));
  EXPECT_TRUE(ifo_read_be32(file, &b));
  EXPECT_TRUE(ifo_read_be64(file, &c));
  EXPECT_EQ(a, 0x0102);
  EXPECT_EQ(b, 0x03040506u);
  EXPECT_EQ(c, 0x0708090A0B0C0D0Eull);
  EXPECT_FALSE(ifo_read_be16(file, &a)) << "one byte is left";
  // A failed read also clears its output: the 0x0102 from the first read is gone.
  EXPECT_EQ(a, 0);
  upnp_file_close(file);
}

}  // namespace
