// The video entry through the scanner's dispatch into a real catalogue:
// files made by ffmpeg in a shared video folder are read back from the
// catalogue with their profiles, MIME types and companions.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include "catalogue_test_support.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "upnp_database_items.h"
#include "upnp_file_scanner.h"

namespace {

using zm_test::k_ffmpeg;

// Runs the scanner against a real catalogue. SetUp goes from the catalogue to the scanner, its
// hooks and then the item write path, and TearDown undoes this from the other end.
class VideoCatalogue : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    if (!zm_test::executable(k_ffmpeg)) GTEST_SKIP() << k_ffmpeg << " is missing (Debian package ffmpeg)";
    upnp_file_scanner_init();
    // The database reaches the scanner through these hooks, so they are set before the write path
    // starts.
    upnp_database_set_scanner_hooks(upnp_file_scanner_hooks());
    zm_test::start_item_write_path();
  }
  void TearDown() override {
    // The item path stops first, while the scanner and the catalogue that it works with are still
    // up.
    upnp_database_item_stop();
    upnp_file_scanner_exit();
    CatalogueTest::TearDown();
  }
  bool make(const std::string &path, const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {k_ffmpeg, "-v", "error", "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // ffmpeg applies options to the file named after them, so the output path has to come last.
    argv.push_back(path);
    return zm_test::run_command(argv, 300);
  }
  static std::string stored_prop(const std::string &path, int id) {
    db_object *item = upnp_database_item_get_by_path(path.c_str());
    // "<no item>" is kept apart from the "<null>" of an item without the property. The value is
    // copied into a string before the item is released.
    std::string value = item ? zm_test::prop(item, id) : "<no item>";
    db_object_release(item);
    return value;
  }
};

TEST_F(VideoCatalogue, ScannedVideosReachTheCatalogue) {
  const std::string folder = media_.file("videos");
  upnp_file_create_path((folder + "/rec").c_str());
  // The folder must exist and be shared before the local sources are read, since that step gives
  // it the location id used for every entry below.
  share({"+V|" + folder});
  upnp_database_read_local_sources();
  int32_t location = upnp_database_location_find_by_folder(folder.c_str());
  ASSERT_GT(location, 0);

  const std::vector<std::string> pal = {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-f", "lavfi", "-i",
                                        "sine=sample_rate=48000", "-t", "2"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  ASSERT_TRUE(make(folder + "/movie.mpg", with(pal, {"-target", "pal-dvd", "-aspect", "16:9"})));
  // The m2ts mode puts a four-byte timestamp before each 188-byte transport packet, which fits the
  // time-stamped MIME type expected further down.
  ASSERT_TRUE(make(folder + "/hd.m2ts", with({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=30000/1001", "-f",
                                              "lavfi", "-i", "sine=sample_rate=48000", "-t", "1"},
                                             {"-c:v", "mpeg2video", "-b:v", "12M", "-flags", "+ildct+ilme", "-aspect",
                                              "16:9", "-c:a", "ac3", "-b:a", "384k", "-f", "mpegts",
                                              "-mpegts_m2ts_mode", "1"})));
  ASSERT_TRUE(make(folder + "/clip.avi", with(pal, {"-c:v", "mpeg4", "-vtag", "DX50", "-c:a", "mp3"})));
  zm_test::write_file(folder + "/movie.srt", "1\n00:00:00,500 --> 00:00:01,500\nHello\n");
  zm_test::write_file(folder + "/movie.ifo", std::string(2048, '\0'));
  zm_test::write_file(folder + "/clip.ssa", "[Script Info]\n");
  // Both .vdr files get the bytes of the DVD stream, so index.vdr can be refused for its name
  // alone, while 001.vdr gets the profile of movie.mpg.
  const std::string dvd = zm_test::read_file(folder + "/movie.mpg");
  zm_test::write_file(folder + "/rec/001.vdr", dvd);
  zm_test::write_file(folder + "/rec/index.vdr", dvd);
  zm_test::write_file(folder + "/News_BBC ONE_05_03_2009_20_00_00.dvr-ms", std::string(4096, 'x'));

  // movie.srt and movie.ifo are offered to the scanner to show that they make no items. clip.ssa
  // is not offered and is still found beside clip.avi.
  const std::vector<std::string> names = {"movie.mpg", "hd.m2ts", "clip.avi", "movie.srt", "movie.ifo",
                                          "rec/001.vdr", "rec/index.vdr", "News_BBC ONE_05_03_2009_20_00_00.dvr-ms"};
  for (const std::string &name : names) {
    std::string path = folder + "/" + name;
    struct utimbuf times;
    times.actime = times.modtime = time(nullptr) - 60;
    utime(path.c_str(), &times);
    db_add_dir_entry(path.c_str(), upnp_database_location_get_cFilter(location), 0, location);
  }
  // Entries pass through a queue, so it is flushed before anything is read back.
  dbx_queue_flush();

  const std::string movie = folder + "/movie.mpg";
  EXPECT_EQ(stored_prop(movie, DB_PROP_DLNA_PN), "MPEG_PS_PAL");
  EXPECT_EQ(stored_prop(movie, DB_PROP_MIME_TYPE), "video/mpeg");
  EXPECT_EQ(stored_prop(movie, DB_PROP_RESOLUTION), "720x576");
  EXPECT_EQ(stored_prop(movie, DB_PROP_SUBTITLE), folder + "/movie.srt");
  EXPECT_EQ(stored_prop(movie, DB_PROP_IFO), folder + "/movie.ifo");
  EXPECT_EQ(stored_prop(movie, DB_PROP_UPNP_CLASS), "object.item.videoItem.movie");
  const std::string hd = folder + "/hd.m2ts";
  EXPECT_EQ(stored_prop(hd, DB_PROP_DLNA_PN), "MPEG_TS_HD_NA_T");
  EXPECT_EQ(stored_prop(hd, DB_PROP_MIME_TYPE), "video/vnd.dlna.mpeg-tts");
  // Kind, video codec and video PID for the time seek.
  EXPECT_EQ(stored_prop(hd, DB_PROP_TIMESEEK_INFO).substr(0, 4), "6,2,");
  EXPECT_EQ(stored_prop(movie, DB_PROP_TIMESEEK_INFO), "<null>");
  const std::string clip = folder + "/clip.avi";
  EXPECT_EQ(stored_prop(clip, DB_PROP_DLNA_PN), "QH_DIVX_DX50");
  EXPECT_EQ(stored_prop(clip, DB_PROP_SUBTITLE), folder + "/clip.ssa");
  // Companions are no items of their own; a VDR index is no video.
  EXPECT_EQ(stored_prop(folder + "/movie.srt", DB_PROP_UPNP_CLASS), "<no item>");
  EXPECT_EQ(stored_prop(folder + "/movie.ifo", DB_PROP_UPNP_CLASS), "<no item>");
  EXPECT_EQ(stored_prop(folder + "/rec/index.vdr", DB_PROP_UPNP_CLASS), "<no item>");
  EXPECT_EQ(stored_prop(folder + "/rec/001.vdr", DB_PROP_DLNA_PN), "MPEG_PS_PAL");
  const std::string recording = folder + "/News_BBC ONE_05_03_2009_20_00_00.dvr-ms";
  // The same name as in the entry test, now read back from the catalogue: the title and the
  // recording date survive being stored.
  EXPECT_EQ(stored_prop(recording, DB_PROP_DC_TITLE), "News");
  EXPECT_EQ(stored_prop(recording, DB_PROP_DC_DATE), "2009-03-05");
}

}  // namespace
