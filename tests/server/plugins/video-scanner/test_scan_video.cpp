// The video entry: AVI headers (made by ffmpeg and by hand), the subtitle
// and DVD information companions, dvr-ms names and the items it builds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "db_object.h"
#include "mpeg_test_support.h"
#include "scan_video.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace {

using zm_mpeg_test::MediaDir;
using zm_mpeg_test::prop;
using zm_test::k_ffmpeg;
using zm_test::k_ffprobe;

// All values of a property, in list order.
std::vector<std::string> props(db_object *object, int id) {
  std::vector<std::string> values;
  // An object is the head of a linked list of property nodes, so a null object gives an empty
  // vector. A node whose value is null still counts and is listed as "".
  for (db_object *node = object; node; node = node->next)
    if (node->id == id) values.push_back(node->value ? node->value : "");
  return values;
}

// upnp_mem_init runs before each test because the profile strings from parse_avi are given back
// through upnp_free_impl.
class VideoEntry : public testing::Test {
 protected:
  void SetUp() override { upnp_mem_init(); }
};

// ---- AVI ----

void put32(std::string &data, size_t at, uint32_t value) {
  // Lowest byte first, as RIFF stores its numbers: 250 becomes FA 00 00 00. The bytes are
  // overwritten in place, so at + 3 must lie inside data.
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(value >> (8 * i));
}
// Four bytes replace four, so the length and every offset behind them stay as they are.
void put4(std::string &data, size_t at, const char *fourcc) { data.replace(at, 4, fourcc, 4); }

// The defaults describe a DivX 5 file on which both sources of the duration agree: 250 frames of
// 40000 microseconds and 250 units of 1/25 second are both 10 s. A case that is to show which
// source was read must make them differ.
struct Avi {
  const char *form = "AVI ";
  const char *list = "LIST";
  const char *type = "vids";
  const char *handler = "DX50";
  const char *compression = "DX50";
  const char *after_format = "JUNK";
  uint32_t header_size = 56;
  uint32_t usec_per_frame = 40000;
  uint32_t frames = 250;
  uint32_t scale = 1, rate = 25, length = 250;
};

// The usual layout: main header, then the first stream list with a 56-byte
// stream header and a 40-byte bitmap header.
std::string avi_bytes(const Avi &a) {
  // Fields not set below read as 0, among them the two list sizes at 16 and 92.
  std::string d(300, '\0');
  put4(d, 0, "RIFF");
  // The RIFF size leaves out the eight bytes of its own id and size: 300 - 8 = 292.
  put32(d, 4, 292);
  put4(d, 8, a.form);
  put4(d, 12, "LIST");
  put4(d, 20, "hdrl");
  put4(d, 24, "avih");
  // The main header's data starts at 32, so its 56 bytes end at 88, where the stream list begins.
  put32(d, 28, 56);
  put32(d, 32, a.usec_per_frame);
  put32(d, 48, a.frames);
  put32(d, 64, 720);
  put32(d, 68, 576);
  put4(d, 88, a.list);
  put4(d, 96, "strl");
  put4(d, 100, "strh");
  // The stream header's data starts at 108 and with the true size of 56 ends at 164, where "strf"
  // stands. Another size here moves no bytes; it just sends a reader that trusts it to the wrong
  // place.
  put32(d, 104, a.header_size);
  put4(d, 108, a.type);
  put4(d, 112, a.handler);
  put32(d, 128, a.scale);
  put32(d, 132, a.rate);
  put32(d, 140, a.length);
  put4(d, 164, "strf");
  put32(d, 168, 40);
  // The bitmap header starts at 172 with its own size. The compression code is 16 bytes in, at
  // 188, and the next chunk id follows after 40 bytes, at 212.
  put32(d, 172, 40);
  put4(d, 188, a.compression);
  put4(d, 212, a.after_format);
  return d;
}

// The rows change a few fields of the default file, and the expected values show which header the
// parser took them from. The result is 1 for an AVI and 0 for another form type, durations are in
// milliseconds, and an AVI that fits no DivX profile gets the plain name "AVI".
TEST_F(VideoEntry, ReadsHandMadeAviHeaders) {
  MediaDir dir("avi-hand");
  auto with = [](std::function<void(Avi &)> change) {
    Avi a;
    change(a);
    return a;
  };
  struct Case {
    // The row's own __LINE__, put into the trace so that a failure inside the loop points back to
    // its row.
    int line;
    const char *what;
    Avi avi;
    int32_t result;
    int64_t duration;
    const char *profile;
  } cases[] = {
      {__LINE__, "DivX 5", Avi(), 1, 10000, "QH_DIVX_DX50"},
      {__LINE__, "DivX 5 with DRM", with([](Avi &a) { a.after_format = "strd"; }), 1, 10000, "QH_DRM_DIVX_DX50"},
      {__LINE__, "lower-case handler and compression", with([](Avi &a) {
         // Lower-case codes still map to a profile, whose name is in capitals: "dx50" ends up as
         // QH_DIVX_DX50.
         a.handler = "divx";
         a.compression = "dx50";
       }),
       1, 10000, "QH_DIVX_DX50"},
      {__LINE__, "DivX 3 by its compression", with([](Avi &a) {
         // The end of the profile follows the compression, here "div3". The next row shows that
         // the handler must fit as well: DIV4 over DX50 falls back to "AVI".
         a.handler = "DIV3";
         a.compression = "div3";
       }),
       1, 10000, "QH_DIVX_DIV3"},
      {__LINE__, "DIV4 handler with another compression", with([](Avi &a) { a.handler = "DIV4"; }), 1, 10000, "AVI"},
      {__LINE__, "XviD", with([](Avi &a) {
         a.handler = "XVID";
         a.compression = "XVID";
       }),
       1, 10000, "AVI"},
      {__LINE__, "stream header size below 12", with([](Avi &a) { a.header_size = 8; }), 1, 10000, "AVI"},
      {__LINE__, "stream header size beyond the file", with([](Avi &a) { a.header_size = 0xFFFFFFF0u; }), 1, 10000,
       "AVI"},
      {__LINE__, "stream header size just past the file", with([](Avi &a) { a.header_size = 300 - 132 - 3; }), 1,
       10000, "AVI"},
      {__LINE__, "stream rate gives the duration", with([](Avi &a) {
         // One microsecond per frame would give 250 microseconds by the main header, so 4000 ms
         // can come from the stream alone: 100 units of 1/25 s.
         a.usec_per_frame = 1;
         a.length = 100;
       }),
       1, 4000, "QH_DIVX_DX50"},
      {__LINE__, "no length: the frames at the stream rate", with([](Avi &a) {
         // Without a stream length the count is the main header's 250 frames, but still timed by
         // the stream: 250 / 25 = 10 s.
         a.usec_per_frame = 1;
         a.length = 0;
       }),
       1, 10000, "QH_DIVX_DX50"},
      {__LINE__, "no rate: the main header", with([](Avi &a) {
         // A zero rate cannot be divided by, so the main header gives the time: 250 frames of
         // 20000 microseconds are 5000 ms.
         a.rate = 0;
         a.usec_per_frame = 20000;
       }),
       1, 5000, "QH_DIVX_DX50"},
      {__LINE__, "an audio stream first", with([](Avi &a) {
         // The first stream is no video, so its rate and codes are not used. The main header's
         // 5000 ms tells this apart from the 10000 ms of the stream rate.
         a.type = "auds";
         a.usec_per_frame = 20000;
       }),
       1, 5000, "AVI"},
      {__LINE__, "no stream list", with([](Avi &a) { a.list = "JUNK"; }), 1, 10000, "AVI"},
      {__LINE__, "zero frames", with([](Avi &a) {
         // Both counts are cleared, since either one would still give a duration. The file parses
         // all the same and keeps its profile.
         a.frames = 0;
         a.length = 0;
       }),
       1, 0, "QH_DIVX_DX50"},
      {__LINE__, "form type in lower case", with([](Avi &a) { a.form = "avi "; }), 1, 10000, "QH_DIVX_DX50"},
      {__LINE__, "a WAVE file", with([](Avi &a) { a.form = "WAVE"; }), 0, 0, "<null>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    const std::string path = dir.file("clip.avi");
    zm_test::write_file(path, avi_bytes(c.avi));
    // No row expects -1, so an output that parse_avi leaves untouched is noticed. Even the refused
    // WAVE row must set the duration to 0.
    int64_t duration = -1;
    int32_t width = -1, height = -1;
    char *profile = nullptr;
    // A non-null start value shows that parse_avi itself sets the MIME type to null.
    char *mime = reinterpret_cast<char *>(1);
    EXPECT_EQ(parse_avi(path.c_str(), &duration, &width, &height, &profile, &mime), c.result);
    EXPECT_EQ(duration, c.duration);
    EXPECT_EQ(mime, nullptr);
    EXPECT_EQ(profile ? std::string(profile) : "<null>", c.profile);
    if (c.result) {
      EXPECT_EQ(width, 720);
      EXPECT_EQ(height, 576);
    }
    // The profile string belongs to the caller, and the refused row leaves it null.
    if (profile) upnp_free_impl(profile);
  }
  // A file too short for the form type, and one that is missing.
  zm_test::write_file(dir.file("short.avi"), "RIFF");
  char *profile = nullptr;
  int64_t duration = 0;
  int32_t width = 0, height = 0;
  // The MIME type's out-parameter may be null, as it is in both calls here.
  EXPECT_EQ(parse_avi(dir.file("short.avi").c_str(), &duration, &width, &height, &profile, nullptr), 0);
  EXPECT_EQ(parse_avi(dir.file("none.avi").c_str(), &duration, &width, &height, &profile, nullptr), 0);
  EXPECT_EQ(profile, nullptr);
}

double stream_duration_ms(const std::string &path) {
  std::string out = zm_test::command_output(
      {k_ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "csv=p=0", path},
      4096);
  // ffprobe prints seconds, so "3.000000" becomes 3000. Output without a number reads as 0, which
  // then fails the comparison.
  return atof(out.c_str()) * 1000;
}

TEST_F(VideoEntry, CataloguesAviMadeByFfmpeg) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
  MediaDir dir("avi-made");
  struct Case {
    const char *name;
    // Both files are MPEG-4 from the same encoder; the code written by -vtag is what sets their
    // profiles apart.
    const char *tag;
    const char *profile;
  } cases[] = {{"divx5.avi", "DX50", "QH_DIVX_DX50"}, {"xvid.divx", "XVID", "AVI"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    ASSERT_TRUE(zm_test::run_command({k_ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=44100", "-t", "3", "-c:v", "mpeg4", "-vtag", c.tag,
                                      "-c:a", "mp3", "-f", "avi", path}));
    int64_t duration = 0;
    int32_t width = 0, height = 0;
    char *profile = nullptr;
    ASSERT_EQ(parse_avi(path.c_str(), &duration, &width, &height, &profile, nullptr), 1);
    // One millisecond of slack allows for rounding to whole milliseconds.
    EXPECT_NEAR(static_cast<double>(duration), stream_duration_ms(path), 1.0);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    if (profile) upnp_free_impl(profile);

    db_object *object = nullptr;
    ASSERT_EQ(video_build_object(path.c_str(), &object), 0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(prop(object, DB_PROP_DLNA_PN), c.profile);
    EXPECT_EQ(prop(object, DB_PROP_RESOLUTION), "320x240");
    // "0:00:03" is seven characters long, so a fraction behind the seconds is ignored.
    EXPECT_EQ(prop(object, DB_PROP_DURATION).substr(0, 7), "0:00:03");
    EXPECT_EQ(prop(object, DB_PROP_MIME_TYPE), "<null>");
    db_object_release(object);

    // The same file with its frame counts patched to 0 is not catalogued.
    std::string bytes = zm_test::read_file(path);
    // The offsets of avi_bytes are used on ffmpeg's file too: 48 is the main header's frame count
    // and 140 the first stream's length. Both must go, since the parser can time the file from
    // either.
    put32(bytes, 48, 0);
    put32(bytes, 140, 0);
    zm_test::write_file(path, bytes);
    // The earlier object has been released, so the pointer is cleared before reuse. A file without
    // a duration is no error: the result is 0 and there is no item.
    object = nullptr;
    EXPECT_EQ(video_build_object(path.c_str(), &object), 0);
    EXPECT_EQ(object, nullptr);
  }
}

// ---- companions ----

TEST_F(VideoEntry, SubtitleHelpers) {
  const struct {
    const char *name;
    int has;
    // movie.SRT and movie.SSA are both recognised as subtitles, but the type is matched by exact
    // case and falls back to "SRT", so movie.SSA gets SRT and not SSA. A dot in a folder name is
    // no extension.
    const char *type;
  } rows[] = {
      {"movie.srt", 1, "SRT"}, {"movie.SRT", 1, "SRT"}, {"movie.ssa", 1, "SSA"}, {"movie.SSA", 1, "SRT"},
      {"movie.ass", 1, "ASS"}, {"movie.ifo", 1, "IFO"}, {"movie.sub", 1, "SUB"}, {"movie.avi", 0, "SRT"},
      {"movie", 0, "SRT"},     {"a.b/movie", 0, "SRT"}, {"movie.", 0, "SRT"},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(has_subtitle_extension(r.name), r.has) << r.name;
    EXPECT_STREQ(get_subtitle_filetype(r.name), r.type) << r.name;
  }
  EXPECT_EQ(has_subtitle_extension(nullptr), 0);
  EXPECT_STREQ(get_subtitle_filetype(nullptr), "SRT");
}

TEST_F(VideoEntry, FindsCompanionsInTableOrder) {
  MediaDir dir("companions");
  const std::string video = dir.file("movie.avi");
  struct Case {
    const char *what;
    // Files are written in this order. The second row writes the .ssa first, so the order of
    // creation cannot be why the .srt wins.
    std::vector<const char *> present;
    const char *subtitle;  // file name, or null
    const char *ifo;
  } cases[] = {
      {"none", {}, nullptr, nullptr},
      {".srt before .ssa", {"movie.ssa", "movie.srt"}, "movie.srt", nullptr},
      {".ssa alone", {"movie.ssa"}, "movie.ssa", nullptr},
      {".ifo is no subtitle", {"movie.ifo"}, nullptr, "movie.ifo"},
      {"upper case is another file", {"movie.SRT"}, nullptr, nullptr},
      {"another stem", {"other.srt"}, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *name : c.present) zm_test::write_file(dir.file(name), "1\n");
    // Starting from a null list, the call returns the head of the new one, which the test must
    // release. Asking for both properties in each row shows a .ifo taken for a subtitle, or the
    // reverse.
    db_object *sub = add_subtitle_or_ifo(nullptr, video.c_str(), DB_PROP_SUBTITLE);
    db_object *ifo = add_subtitle_or_ifo(nullptr, video.c_str(), DB_PROP_IFO);
    EXPECT_EQ(prop(sub, DB_PROP_SUBTITLE), c.subtitle ? dir.file(c.subtitle) : "<null>");
    EXPECT_EQ(prop(ifo, DB_PROP_IFO), c.ifo ? dir.file(c.ifo) : "<null>");
    db_object_release(sub);
    db_object_release(ifo);
    // Left in place, the movie.srt of the second row would win over the .ssa of the third.
    for (const char *name : c.present) unlink(dir.file(name).c_str());
  }
  // A video without extension: the companion is the path plus extension.
  zm_test::write_file(dir.file("plain.srt"), "1\n");
  db_object *sub = add_subtitle_or_ifo(nullptr, dir.file("plain").c_str(), DB_PROP_SUBTITLE);
  EXPECT_EQ(prop(sub, DB_PROP_SUBTITLE), dir.file("plain.srt"));
  db_object_release(sub);
  // Another property adds nothing.
  EXPECT_EQ(add_subtitle_or_ifo(nullptr, video.c_str(), DB_PROP_DC_TITLE), nullptr);
}

// ---- items ----

TEST_F(VideoEntry, BuildsItems) {
  MediaDir dir("video-items");
  // An AVI with a subtitle beside it.
  zm_test::write_file(dir.file("movie.avi"), avi_bytes(Avi()));
  zm_test::write_file(dir.file("movie.srt"), "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  db_object *object = nullptr;
  ASSERT_EQ(video_build_object(dir.file("movie.avi").c_str(), &object), 0);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(prop(object, DB_PROP_SUBTITLE), dir.file("movie.srt"));
  EXPECT_EQ(prop(object, DB_PROP_DC_TITLE), "movie");
  EXPECT_EQ(prop(object, DB_PROP_DURATION), "0:00:10");
  EXPECT_EQ(prop(object, DB_PROP_RESOLUTION), "720x576");
  EXPECT_EQ(prop(object, DB_PROP_DLNA_PN), "QH_DIVX_DX50");
  EXPECT_EQ(prop(object, DB_PROP_UPNP_CLASS), "object.item.videoItem.movie");
  EXPECT_EQ(prop(object, DB_PROP_RES), dir.file("movie.avi"));
  EXPECT_EQ(prop(object, DB_PROP_PROTOCOL), "d");
  EXPECT_EQ(prop(object, DB_PROP_QH_EXTENSION), "avi");
  // The size is that of avi_bytes, which makes 300 bytes.
  EXPECT_EQ(prop(object, DB_PROP_SIZE), "300");
  // The folder holding the file is the album.
  const std::string folder = dir.file("");
  // The folder ends in a slash, so that one is cut off and the search starts before it: "/tmp/x/"
  // has its last inner slash at 4, which leaves "x".
  const std::string folder_name = folder.substr(0, folder.size() - 1).substr(folder.rfind('/', folder.size() - 2) + 1);
  EXPECT_EQ(prop(object, DB_PROP_UPNP_ALBUM), folder_name);
  // Just the width of a YYYY-MM-DD date is checked, not the day.
  EXPECT_EQ(prop(object, DB_PROP_DC_DATE).size(), 10u);
  db_object_release(object);

  // A .spts file is always 720x576, whatever it holds.
  zm_test::write_file(dir.file("channel.spts"), std::string(4096, '\x47'));
  ASSERT_EQ(video_build_object(dir.file("channel.spts").c_str(), &object), 0);
  EXPECT_EQ(prop(object, DB_PROP_RESOLUTION), "720x576");
  EXPECT_EQ(prop(object, DB_PROP_DC_TITLE), "channel");
  db_object_release(object);

  // A dvr-ms recording name: title, channel as album, recording date.
  const std::string recording = dir.file("News_BBC ONE_05_03_2009_20_00_00.dvr-ms");
  // The contents are filler, so title, channel and date can come from the name alone.
  zm_test::write_file(recording, std::string(1024, 'x'));
  ASSERT_EQ(video_build_object(recording.c_str(), &object), 0);
  EXPECT_EQ(prop(object, DB_PROP_DC_TITLE), "News");
  // The name gives day, month and year in that order: 05_03_2009 is 5 March.
  EXPECT_EQ(prop(object, DB_PROP_DC_DATE), "2009-03-05");
  std::vector<std::string> albums = props(object, DB_PROP_UPNP_ALBUM);
  ASSERT_EQ(albums.size(), 2u);
  // The channel stands beside another album entry, and either order passes.
  EXPECT_NE(std::find(albums.begin(), albums.end(), "BBC ONE"), albums.end());
  db_object_release(object);

  // Names that lack a part of the full pattern. The text before the first underscore is the title
  // unless it is empty; then the whole name without its extension is used.
  struct Name {
    const char *file;
    const char *title;
    bool recording_date;
  } names[] = {
      {"_Channel_05_03_2009.dvr-ms", "_Channel_05_03_2009", false},  // empty title: the file name
      {"Show_Channel_05_03.dvr-ms", "Show", false},                   // too short for a date
      {"Show.dvr-ms", "Show", false},
  };
  for (const Name &n : names) {
    SCOPED_TRACE(n.file);
    zm_test::write_file(dir.file(n.file), "x");
    ASSERT_EQ(video_build_object(dir.file(n.file).c_str(), &object), 0);
    EXPECT_EQ(prop(object, DB_PROP_DC_TITLE), n.title);
    EXPECT_EQ(prop(object, DB_PROP_DC_DATE).size(), 10u);
    db_object_release(object);
  }

  // Empty and missing files make no item.
  zm_test::write_file(dir.file("empty.mkv"), "");
  // A non-null start value shows that the pointer is cleared even when no item is made.
  object = reinterpret_cast<db_object *>(1);
  EXPECT_EQ(video_build_object(dir.file("empty.mkv").c_str(), &object), 0);
  EXPECT_EQ(object, nullptr);
  // A missing file is an error, while an empty one gives 0; a caller must therefore test the
  // pointer as well as the result.
  EXPECT_NE(video_build_object(dir.file("missing.mkv").c_str(), &object), 0);
  EXPECT_EQ(object, nullptr);

  // A VDR recording's index and summary are no videos.
  EXPECT_FALSE(vdr_file_is_video("/rec/show/index.vdr"));
  EXPECT_FALSE(vdr_file_is_video("/rec/show/summary.vdr"));
  EXPECT_TRUE(vdr_file_is_video("/rec/show/001.vdr"));
  EXPECT_FALSE(vdr_file_is_video(nullptr));
}

// A DVD stream mapped to MPEG_PS_PAL gets its .ifo and its .srt.
TEST_F(VideoEntry, DvdStreamGetsIfoAndSubtitle) {
  if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
  MediaDir dir("video-dvd");
  const std::string path = dir.file("movie.mpg");
  ASSERT_TRUE(zm_test::run_command({k_ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25",
                                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "2", "-target",
                                    "pal-dvd", "-aspect", "16:9", path}));
  // The .ifo holds zeros and no DVD data; it is matched by its name, and its path is what the item
  // stores.
  zm_test::write_file(dir.file("movie.ifo"), std::string(2048, '\0'));
  zm_test::write_file(dir.file("movie.srt"), "1\n");
  db_object *object = nullptr;
  ASSERT_EQ(video_build_object(path.c_str(), &object), 0);
  EXPECT_EQ(prop(object, DB_PROP_DLNA_PN), "MPEG_PS_PAL");
  EXPECT_EQ(prop(object, DB_PROP_IFO), dir.file("movie.ifo"));
  EXPECT_EQ(prop(object, DB_PROP_SUBTITLE), dir.file("movie.srt"));
  // This program stream gets no time seek property.
  EXPECT_EQ(prop(object, DB_PROP_TIMESEEK_INFO), "<null>");
  db_object_release(object);
}

}  // namespace
