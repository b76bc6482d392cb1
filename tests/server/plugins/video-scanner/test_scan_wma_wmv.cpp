/*
 * Checks how Windows Media files become items and seek tables. The profile tests pass plain
 * numbers to the mapping functions. Hand-built headers are then written to files and given to the
 * item builders, whose property lists are read with first_prop. The last group encodes real files
 * with ffmpeg once for the suite, shares them through static members and compares the results with
 * ffprobe; when a tool is missing or a file cannot be made, its tests are skipped. Objects and
 * seek tables that a call hands out are released by the test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "asf_test_support.h"
#include "db_object.h"
#include "dbx_timeseek.h"
#include "scan_asf.h"
#include "scan_wma_wmv.h"
#include "upnp_date.h"
#include "upnp_fileio.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"

namespace {

using asf_test::audio_stream;
using asf_test::bytes;
using asf_test::content_description;
using asf_test::extended_content_description;
using asf_test::extended_stream_properties;
using asf_test::ffprobe;
using asf_test::HandBuiltFileTest;
using asf_test::header;
using asf_test::header_extension;
using asf_test::k_encrypted;
using asf_test::k_seekable;
using asf_test::run;
using asf_test::text_attribute;
using asf_test::tool_exists;
using asf_test::video_stream;
using asf_test::wm_picture;

// The value of the first node of id as stored, "<null>" when there is none
// (the getter's class fallbacks are not wanted here).
std::string first_prop(const db_object *object, int id) {
  for (const db_object *node = object; node; node = node->next)
    if (node->id == id) return node->value;
  return "<null>";
}

// Milliseconds of a "H:MM:SS.mmm" text.
int64_t clock_ms(const std::string &text) {
  unsigned h = 0, m = 0, s = 0, ms = 0;
  // The milliseconds may be missing and then count as 0, but hours, minutes and seconds must all
  // be there. Any other text gives -1, which no real duration equals.
  if (sscanf(text.c_str(), "%u:%u:%u.%u", &h, &m, &s, &ms) < 3) return -1;
  // "0:00:20.015" gives 20015. The fraction is read as a whole number, so it must have three
  // digits: ".5" would count as 5 ms.
  return ((h * 60 + m) * 60 + s) * 1000LL + ms;
}

// One row for either mapping function. Audio rows leave the video fields at 0, and the audio test
// does not pass them on.
struct profile_case {
  int line;
  uint32_t audio_kbps, sampling_rate, channels, video_kbps;
  int32_t frame_rate;
  uint32_t width, height;
  int is_protected;
  const char *profile;  // null: none
};

TEST(WindowsMediaProfiles, AudioProfiles) {
  // The profiles are no simple scale of bit rates. 96 kHz gets none with two channels at 128
  // kbit/s but WMAPRO with six at 384, while six channels at 256 kbit/s and 44.1 kHz get none. A
  // bit rate of 0 never matches, and protection puts "WMDRM_" before the name.
  const profile_case cases[] = {
      {__LINE__, 128, 44100, 2, 0, 0, 0, 0, 0, "WMABASE"},
      {__LINE__, 192, 48000, 2, 0, 0, 0, 0, 0, "WMABASE"},
      {__LINE__, 256, 44100, 2, 0, 0, 0, 0, 0, "WMAFULL"},
      {__LINE__, 128, 96000, 2, 0, 0, 0, 0, 0, nullptr},
      {__LINE__, 256, 44100, 6, 0, 0, 0, 0, 0, nullptr},
      {__LINE__, 384, 96000, 6, 0, 0, 0, 0, 0, "WMAPRO"},
      {__LINE__, 384, 96000, 9, 0, 0, 0, 0, 0, nullptr},
      {__LINE__, 0, 44100, 2, 0, 0, 0, 0, 0, nullptr},
      {__LINE__, 128, 44100, 2, 0, 0, 0, 0, 1, "WMDRM_WMABASE"},
  };
  for (const profile_case &c : cases) {
    // take turns the returned string into a std::string and a null one into "<null>", which is why
    // a null profile is compared as that text.
    std::string got = zm_test::take(wma_map_dlna_profile(c.audio_kbps, c.sampling_rate, c.channels, c.is_protected));
    EXPECT_EQ(got, c.profile ? c.profile : "<null>") << "line " << c.line;
  }
}

TEST(WindowsMediaProfiles, VideoProfiles) {
  // Some neighbouring rows differ in one value to show what moves the result: 352x288 at 384
  // kbit/s is WMVSPML_BASE at 15 frames per second and WMVMED_BASE at 25. The ending follows the
  // audio, as in BASE, FULL and PRO. Too high a video bit rate or frame rate, or an audio bit rate
  // of 0, leaves no profile.
  const profile_case cases[] = {
      // 640x480 fails the 320x240 row on its width; 720x480 fits.
      {__LINE__, 128, 44100, 2, 1500, 30, 640, 480, 0, "WMVMED_BASE"},
      {__LINE__, 128, 44100, 2, 96, 15, 176, 144, 0, "WMVSPLL_BASE"},
      {__LINE__, 128, 44100, 2, 384, 25, 240, 176, 0, "WMVSPML_BASE"},
      {__LINE__, 128, 44100, 2, 384, 15, 352, 288, 0, "WMVSPML_BASE"},
      {__LINE__, 128, 44100, 2, 384, 25, 352, 288, 0, "WMVMED_BASE"},
      {__LINE__, 256, 48000, 2, 9000, 25, 720, 576, 0, "WMVMED_FULL"},
      {__LINE__, 384, 48000, 6, 15000, 30, 1920, 1080, 0, "WMVHIGH_PRO"},
      {__LINE__, 128, 44100, 2, 25000, 30, 1920, 1080, 0, nullptr},
      {__LINE__, 128, 44100, 2, 1500, 60, 1280, 720, 0, nullptr},
      {__LINE__, 0, 44100, 2, 1500, 30, 640, 480, 0, nullptr},
      {__LINE__, 128, 44100, 2, 1500, 30, 640, 480, 1, "WMDRM_WMVMED_BASE"},
  };
  for (const profile_case &c : cases) {
    std::string got = zm_test::take(wmv_map_dlna_profile(c.audio_kbps, c.sampling_rate, c.channels, c.video_kbps,
                                                         c.frame_rate, c.width, c.height, c.is_protected));
    EXPECT_EQ(got, c.profile ? c.profile : "<null>") << "line " << c.line;
  }
}

// Adds nothing to its base but a suite name of its own; write_file and media_ are inherited.
class WindowsMediaEntryTest : public HandBuiltFileTest {};

// The strings are the expected properties, where "<null>" means that the item must not have the
// property at all.
struct wma_case {
  int line;
  std::string name;
  bytes file;
  std::string title, profile, protection, author, actor;
};

TEST_F(WindowsMediaEntryTest, MusicItemsFromHandBuiltHeaders) {
  const bytes stream = audio_stream(1, 2, 44100, 16000);
  // Differs from the plain stream in the encrypted flag alone, so the first two rows show what
  // that flag changes: the profile's prefix and the protection text.
  const bytes encrypted = audio_stream(1, 2, 44100, 16000, k_encrypted);
  // A title such as "07_VBR_192_48_2.wma" is passed over, and the file name without its extension
  // is used, as it is when the header has no title. The composer fills both author and actor. A
  // header without an audio stream still makes a track, but one without a profile.
  const wma_case cases[] = {
      {__LINE__, "plain.wma", header({stream, content_description("Song", "")}), "Song", "WMABASE", "<null>",
       "<null>", "<null>"},
      {__LINE__, "drm.wma", header({encrypted, content_description("Song", "")}), "Song", "WMDRM_WMABASE",
       "Microsoft WM DRM", "<null>", "<null>"},
      // The extension alone marks protected content.
      {__LINE__, "shop.PYA", header({stream}), "shop", "WMDRM_WMABASE", "Microsoft WM DRM", "<null>", "<null>"},
      {__LINE__, "placeholder.wma", header({stream, content_description("07_VBR_192_48_2.wma", "")}), "placeholder",
       "WMABASE", "<null>", "<null>", "<null>"},
      {__LINE__, "cbr.wma", header({stream, content_description("06_CBR_192_48_2.wma", "")}), "cbr", "WMABASE",
       "<null>", "<null>", "<null>"},
      {__LINE__, "composed.wma",
       header({stream, extended_content_description({text_attribute("WM/Composer", "Bach")})}), "composed",
       "WMABASE", "<null>", "Bach", "Bach"},
      {__LINE__, "silent.wma", header({content_description("Quiet", "")}), "Quiet", "<null>", "<null>", "<null>",
       "<null>"},
  };
  for (const wma_case &c : cases) {
    // The case's own file name is kept, since the extension and the fallback title are both taken
    // from it.
    std::string path = write_file(c.name, c.file);
    db_object *object = nullptr;
    ASSERT_EQ(wma_build_object(path.c_str(), &object), 0) << "line " << c.line;
    EXPECT_EQ(first_prop(object, DB_PROP_DC_TITLE), c.title) << "line " << c.line;
    EXPECT_EQ(first_prop(object, DB_PROP_DLNA_PN), c.profile) << "line " << c.line;
    EXPECT_EQ(first_prop(object, DB_PROP_PROTECTION), c.protection) << "line " << c.line;
    EXPECT_EQ(first_prop(object, DB_PROP_UPNP_AUTHOR), c.author) << "line " << c.line;
    EXPECT_EQ(first_prop(object, DB_PROP_UPNP_ACTOR), c.actor) << "line " << c.line;
    EXPECT_EQ(first_prop(object, DB_PROP_UPNP_CLASS), g_strClassTrack) << "line " << c.line;
    EXPECT_EQ(first_prop(object, DB_PROP_RES), path) << "line " << c.line;
    EXPECT_EQ(first_prop(object, DB_PROP_PROTOCOL), "d") << "line " << c.line;
    // Hand-built files have a known length, so the size property can be compared with the bytes
    // written.
    EXPECT_EQ(first_prop(object, DB_PROP_SIZE), std::to_string(c.file.size())) << "line " << c.line;
    db_object_release(object);
  }
  // The pointer starts out non-null to show that it is cleared. No such file is created, yet the
  // result is 0 and not an error, so a name without an extension is turned down before the file
  // matters.
  db_object *object = reinterpret_cast<db_object *>(1);
  EXPECT_EQ(wma_build_object("no_extension", &object), 0);
  EXPECT_EQ(object, nullptr);
}

TEST_F(WindowsMediaEntryTest, VideoItemFromAHandBuiltHeader) {
  // Stream 2 is the video: 640x480 from its stream header, with a bit rate of 1500000 from the
  // extended properties, which the item shows as 1500. Its frame time of 333667 is in units of 100
  // ns, so 10000000 / 333667 is about 29.97 frames per second.
  std::string path = write_file(
      "clip.wmv",
      header({file_properties(k_seekable), audio_stream(1, 2, 44100, 16000), video_stream(2, 640, 480),
              header_extension({extended_stream_properties({2, 1500000, 333667, {}})}),
              content_description("Clip", "Director"),
              extended_content_description({text_attribute("WM/Year", "2004"),
                                            {"WM/Picture", 1, wm_picture(bytes(8, 7), 8)}})}));
  db_object *object = nullptr;
  ASSERT_EQ(wmv_build_object(path.c_str(), &object), 0);
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_CLASS), g_strClassMovie);
  EXPECT_EQ(first_prop(object, DB_PROP_DC_TITLE), "Clip");
  // The single author of the content description fills artist, creator and actor.
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_ARTIST), "Director");
  EXPECT_EQ(first_prop(object, DB_PROP_DC_CREATOR), "Director");
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_ACTOR), "Director");
  EXPECT_EQ(first_prop(object, DB_PROP_DLNA_PN), "WMVMED_BASE");
  EXPECT_EQ(first_prop(object, DB_PROP_RESOLUTION), "640x480");
  // Both bit rates known: the item's bit rate is the video's.
  EXPECT_EQ(first_prop(object, DB_PROP_BITRATE), "1500");
  EXPECT_EQ(first_prop(object, DB_PROP_DURATION), "0:00:20.015");
  // The header's date comes after the file's and is the one read.
  EXPECT_EQ(first_prop(object, DB_PROP_DC_DATE), "2004-01-01");
  // Without an album the folder's name stands for it.
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_ALBUM), media_->path().substr(media_->path().rfind('/') + 1));
  EXPECT_NE(first_prop(object, DB_PROP_QH_ALBUM_ART_OFFSET), "<null>");
  // The item stores where the picture lies in the file and not the picture itself. The length
  // counts the eight image bytes without the fields in front of them in the attribute.
  EXPECT_EQ(first_prop(object, DB_PROP_QH_ALBUM_ART_LENGTH), "8");
  EXPECT_EQ(first_prop(object, DB_PROP_QH_EXTENSION), "wmv");
  EXPECT_EQ(first_prop(object, DB_PROP_QH_SEEK_ID), "1");
  db_object_release(object);
}

// The result code and the item are checked apart, because 0 can also come without an item, as it
// does for the empty file.
struct wmv_case {
  int line;
  std::string name;
  bytes file;  // empty: not written
  int32_t result;
  bool item;
  std::string klass, profile;
};

TEST_F(WindowsMediaEntryTest, VideoEntryExtensionsAndFiles) {
  // The same bytes are used under four extensions, so the name decides the outcome: .asf makes a
  // track, .wmv a movie, and .pyv and .wma are refused with 2.
  const bytes audio_only = header({audio_stream(1, 2, 44100, 16000)});
  const bytes drm_video =
      header({audio_stream(1, 2, 44100, 16000, k_encrypted), video_stream(2, 640, 480)});
  // A file that is no ASF at all, text.wmv, still makes an item by its extension, though without a
  // profile. A missing file gives -1, an empty one 0 and no item.
  const wmv_case cases[] = {
      {__LINE__, "voice.asf", audio_only, 0, true, g_strClassTrack, "WMABASE"},
      {__LINE__, "voice.wmv", audio_only, 0, true, g_strClassMovie, "WMVSPLL_BASE"},
      {__LINE__, "drm.wmv", drm_video, 0, true, g_strClassMovie, "WMDRM_WMVMED_BASE"},
      {__LINE__, "other.pyv", audio_only, 2, false, "", ""},
      {__LINE__, "other.wma", audio_only, 2, false, "", ""},
      {__LINE__, "missing.wmv", {}, -1, false, "", ""},
      {__LINE__, "empty.wmv", bytes(), 0, false, "", ""},
      {__LINE__, "text.wmv", bytes(100, 'x'), 0, true, g_strClassMovie, "<null>"},
  };
  // The loop does not write rows that have no bytes, so this file is made here. Without it the
  // empty row would behave like the missing one and give -1.
  write_file("empty.wmv", {});
  for (const wmv_case &c : cases) {
    std::string path = c.file.empty() ? media_->file(c.name) : write_file(c.name, c.file);
    db_object *object = nullptr;
    EXPECT_EQ(wmv_build_object(path.c_str(), &object), c.result) << "line " << c.line;
    // Stops the test on a mismatch, since the rest of the loop relies on item and pointer
    // agreeing.
    ASSERT_EQ(object != nullptr, c.item) << "line " << c.line;
    if (!object) {
      // The entry must pass on the builder's result when there is nothing to add. Rows with an
      // item are left out here.
      EXPECT_EQ(db_add_wmv(path.c_str(), 0, 'V'), c.result) << "line " << c.line;
      continue;
    }
    EXPECT_EQ(first_prop(object, DB_PROP_UPNP_CLASS), c.klass) << "line " << c.line;
    EXPECT_EQ(first_prop(object, DB_PROP_DLNA_PN), c.profile) << "line " << c.line;
    EXPECT_EQ(first_prop(object, DB_PROP_RES), path) << "line " << c.line;
    EXPECT_NE(first_prop(object, DB_PROP_DC_TITLE), "<null>") << "line " << c.line;
    db_object_release(object);
  }
}

// ---- Files made by ffmpeg, checked against ffprobe ----

class WindowsMediaFfmpegTest : public zm_test::MemCheckedTest {
 protected:
  // Runs once for the whole suite, so the files are encoded a single time. A problem is not
  // reported here but noted in skip_, which SetUp turns into a skip for each test.
  static void SetUpTestSuite() {
    if (!tool_exists("ffmpeg") || !tool_exists("ffprobe")) {
      skip_ = "ffmpeg and ffprobe are needed to make and probe the Windows Media files";
      return;
    }
    media_ = new asf_test::MediaDir("wm_ffmpeg");
    // The audio bit rates are chosen for different profiles: 128k comes out as WMABASE and 256k as
    // WMAFULL. voice.asf has no video stream, which makes it a track when it goes through the
    // video entry.
    struct made {
      const char *name;
      std::vector<std::string> arguments;
    } files[] = {
        {"song.wma",
         {"-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-ac", "2", "-c:a", "wmav2", "-b:a", "128k",
          "-metadata", "title=Test Song", "-metadata", "artist=Test Artist", "-metadata", "album=Test Album",
          "-metadata", "genre=Jazz", "-metadata", "track=7"}},
        {"loud.wma", {"-f", "lavfi", "-i", "sine=duration=4", "-ac", "2", "-c:a", "wmav2", "-b:a", "256k"}},
        {"movie.wmv",
         {"-f", "lavfi", "-i", "testsrc=size=640x480:rate=30:duration=10", "-f", "lavfi", "-i", "sine=duration=10",
          "-ac", "2", "-c:v", "wmv2", "-b:v", "1500k", "-c:a", "wmav2", "-b:a", "128k"}},
        {"voice.asf", {"-f", "lavfi", "-i", "sine=duration=4", "-ac", "2", "-c:a", "wmav2", "-b:a", "128k"}},
    };
    for (const made &f : files) {
      std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
      argv.insert(argv.end(), f.arguments.begin(), f.arguments.end());
      argv.push_back(media_->file(f.name));
      // The first failure ends the setup, as a set of files with gaps is of no use; the folder is
      // still removed in TearDownTestSuite.
      if (run(argv) != 0) {
        skip_ = std::string("ffmpeg could not make ") + f.name;
        return;
      }
    }
    // The copy has the same bytes as movie.wmv, so it can be refused for its extension alone.
    if (run({"cp", media_->file("movie.wmv"), media_->file("movie.pyv")}) != 0) skip_ = "cannot copy movie.wmv";
  }
  static void TearDownTestSuite() {
    // When the tools are missing no folder was made and media_ is null, which delete accepts.
    delete media_;
    media_ = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP returns at once, so the memory check of the base class is not started for a
    // skipped test.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    MemCheckedTest::SetUp();
  }
  void TearDown() override {
    // gtest calls TearDown after a skip too. The condition keeps the base class's TearDown paired
    // with its SetUp.
    if (skip_.empty()) MemCheckedTest::TearDown();
  }
  static std::map<std::string, std::string> probe(const std::string &name, const std::string &entries) {
    // Every call uses the same probe.txt, so a result must be taken over into the map before the
    // next probe, and probes must not run side by side.
    return ffprobe(media_->file(name), entries, media_->file("probe.txt"));
  }
  static asf_test::MediaDir *media_;
  static std::string skip_;
};

asf_test::MediaDir *WindowsMediaFfmpegTest::media_ = nullptr;
// An empty text means that the files are ready and the tests may run.
std::string WindowsMediaFfmpegTest::skip_;

TEST_F(WindowsMediaFfmpegTest, MusicTrackAgreesWithFfprobe) {
  std::string path = media_->file("song.wma");
  // The result is looked up by the bare field name, without its section, so duration is asked from
  // the format alone and not from the stream as well.
  auto probed = probe("song.wma", "format=duration,size:format_tags=title,artist,album,genre,track:stream="
                                  "sample_rate,channels,bit_rate");
  ASSERT_FALSE(probed.empty());
  db_object *object = nullptr;
  ASSERT_EQ(wma_build_object(path.c_str(), &object), 0);
  EXPECT_EQ(first_prop(object, DB_PROP_DC_TITLE), probed["title"]);
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_ARTIST), probed["artist"]);
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_ALBUM), probed["album"]);
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_GENRE), probed["genre"]);
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER), probed["track"]);
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER), "7");
  // ffprobe gives seconds with a fraction and the item a clock text; both are brought to whole
  // milliseconds before they are compared.
  EXPECT_EQ(clock_ms(first_prop(object, DB_PROP_DURATION)), std::llround(std::stod(probed["duration"]) * 1000));
  EXPECT_EQ(first_prop(object, DB_PROP_SIZE), probed["size"]);
  EXPECT_EQ(first_prop(object, DB_PROP_SAMPLE_FREQUENCY), probed["sample_rate"]);
  EXPECT_EQ(first_prop(object, DB_PROP_NR_AUDIO_CHANNELS), probed["channels"]);
  // The item holds kbit/s and ffprobe prints bit/s, so 128 is compared as 128000.
  EXPECT_EQ(std::to_string(std::stoi(first_prop(object, DB_PROP_BITRATE)) * 1000), probed["bit_rate"]);
  EXPECT_EQ(first_prop(object, DB_PROP_DLNA_PN), "WMABASE");
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_CLASS), g_strClassTrack);
  EXPECT_EQ(first_prop(object, DB_PROP_QH_EXTENSION), "wma");
  EXPECT_EQ(first_prop(object, DB_PROP_QH_SEEK_ID), "1");
  db_object_release(object);

  ASSERT_EQ(wma_build_object(media_->file("loud.wma").c_str(), &object), 0);
  EXPECT_EQ(first_prop(object, DB_PROP_DLNA_PN), "WMAFULL");
  EXPECT_EQ(first_prop(object, DB_PROP_BITRATE), "256");
  db_object_release(object);
}

TEST_F(WindowsMediaFfmpegTest, VideoAgreesWithFfprobe) {
  std::string path = media_->file("movie.wmv");
  // The streams' duration: ffprobe's format duration adds the gap between
  // the streams' ends.
  auto probed = probe("movie.wmv", "format=size:stream=width,height,duration");
  ASSERT_FALSE(probed.empty());
  db_object *object = nullptr;
  ASSERT_EQ(wmv_build_object(path.c_str(), &object), 0);
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_CLASS), g_strClassMovie);
  EXPECT_EQ(first_prop(object, DB_PROP_RESOLUTION), probed["width"] + "x" + probed["height"]);
  EXPECT_EQ(first_prop(object, DB_PROP_RESOLUTION), "640x480");
  EXPECT_EQ(first_prop(object, DB_PROP_DLNA_PN), "WMVMED_BASE");
  EXPECT_EQ(clock_ms(first_prop(object, DB_PROP_DURATION)), std::llround(std::stod(probed["duration"]) * 1000));
  EXPECT_EQ(first_prop(object, DB_PROP_SIZE), probed["size"]);
  upnp_file_info info;
  ASSERT_EQ(upnp_file_stat(path.c_str(), &info), 0);
  time_t modified = info.modification_time;
  char date[32];
  // This file has no year in its header, so the date is the file's modification time in the
  // project's own format. The hand-built clip with WM/Year shows the other case.
  upnp_date_convertToGMT(&modified, date, sizeof date);
  EXPECT_EQ(first_prop(object, DB_PROP_DC_DATE), date);
  db_object_release(object);

  ASSERT_EQ(wmv_build_object(media_->file("voice.asf").c_str(), &object), 0);
  // Through the same builder as the movie, a file with sound alone becomes a track and gets an
  // audio profile.
  EXPECT_EQ(first_prop(object, DB_PROP_UPNP_CLASS), g_strClassTrack);
  EXPECT_EQ(first_prop(object, DB_PROP_DLNA_PN), "WMABASE");
  EXPECT_EQ(first_prop(object, DB_PROP_NR_AUDIO_CHANNELS), "2");
  db_object_release(object);

  // object still holds the address of the item released above, so the null check after this call
  // shows that a refusal clears it.
  EXPECT_NE(wmv_build_object(media_->file("movie.pyv").c_str(), &object), 0);
  EXPECT_EQ(object, nullptr);
  EXPECT_NE(db_add_wmv(media_->file("movie.pyv").c_str(), 0, 'V'), 0);
}

// The packet that a time falls into by the seek table: the point pair that
// holds the time, else the last point.
uint64_t packet_at(const upnp_timeseek_info &info, uint32_t ms) {
  // A table without points has nothing to choose from, so every time falls to the first packet.
  if (info.point_count == 0) return 0;
  // A pair holds its first time but not its second. With points at 0, 1000 and 2000 ms, 1500 gives
  // the packet of 1000, while 2000 and 5000 both give the last. Two points with the same time hold
  // nothing between them, so the later one is used. A single point skips the loop.
  for (int32_t i = 0; i + 1 < info.point_count; ++i)
    if (info.points[i].timeoffset <= ms && ms < info.points[i + 1].timeoffset) return info.points[i].packet;
  return info.points[info.point_count - 1].packet;
}

// ffmpeg writes a simple index for video: the seek points are read from it,
// and the packet of second 5 holds the key frame that starts second 5.
TEST_F(WindowsMediaFfmpegTest, VideoSeeksByItsIndex) {
  std::string path = media_->file("movie.wmv");
  upnp_timeseek_info *info = nullptr;
  ASSERT_EQ(asf_get_seek_info(path.c_str(), &info), 1);
  ASSERT_NE(info, nullptr);
  // Here 1 marks a table with points of its own; the music file without an index has 0 and no
  // points.
  EXPECT_EQ(info->isvbr, 1);
  EXPECT_GE(info->point_count, 10);
  // packet_at relies on this order. Equal times are allowed.
  for (int32_t i = 1; i < info->point_count; ++i) EXPECT_LE(info->points[i - 1].timeoffset, info->points[i].timeoffset);
  std::string probe_out = media_->file("packets.txt");
  // One line per video packet, as time, byte position and flags, written to a file of its own and
  // read back below.
  ASSERT_EQ(run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,pos,flags",
                 "-of", "csv=p=0", path},
                probe_out, 60),
            0);
  // The last key frame at or before 5 s, and the data packet it starts in.
  double best = -1;
  int64_t key_position = -1;
  std::ifstream in(probe_out);
  for (std::string line; std::getline(in, line);) {
    double pts = 0;
    long long pos = 0;
    char flags[8] = {};
    // A line without all three values, such as one with no known time, is dropped, and so is a
    // packet whose flags do not start with K for a key frame. The %7s leaves room in flags for the
    // closing null.
    if (sscanf(line.c_str(), "%lf,%lld,%7s", &pts, &pos, flags) != 3 || flags[0] != 'K') continue;
    // Taking the largest time up to 5 s, instead of the last line read, makes the result
    // independent of the order of the packets.
    if (pts <= 5.0 && pts > best) {
      best = pts;
      key_position = pos;
    }
  }
  // Stops here if no key frame was found, since -1 would turn into a huge offset in the
  // comparisons below.
  ASSERT_GE(key_position, 0);
  // The data packets all have the same length, so the number gives the offset: with a header of
  // 5000 bytes and packets of 3200, packet 100 starts at 325000, and the key frame must lie from
  // there up to 328199. packet_at returns 64 bits, which keeps the product from overflowing.
  uint64_t start = info->headerlength + packet_at(*info, 5000) * info->packetlength;
  EXPECT_LE(start, static_cast<uint64_t>(key_position));
  EXPECT_LT(static_cast<uint64_t>(key_position), start + info->packetlength);
  upnp_timeseek_free(info);
}

// Without an index the table is the packet geometry alone: the packets fill
// the file behind the header.
TEST_F(WindowsMediaFfmpegTest, MusicSeeksByPacketGeometry) {
  std::string path = media_->file("song.wma");
  upnp_timeseek_info *info = nullptr;
  ASSERT_EQ(asf_get_seek_info(path.c_str(), &info), 1);
  EXPECT_EQ(info->isvbr, 0);
  EXPECT_EQ(info->point_count, 0);
  EXPECT_EQ(info->points, nullptr);
  auto probed = probe("song.wma", "format=duration,size");
  // Nothing follows the last packet, so header and packets add up to the exact file size. The cast
  // makes the product 64 bits wide.
  EXPECT_EQ(info->headerlength + static_cast<uint64_t>(info->packetlength) * info->packetcount,
            std::stoull(probed["size"]));
  // The packet duration is rounded, which may cost up to a millisecond for each packet, hence a
  // slack of packetcount. For example, 20000 ms over 108 packets, taken as 185 ms each, come to
  // 19980, which is 20 off and within 108.
  EXPECT_NEAR(static_cast<double>(info->packetduration) * info->packetcount, std::stod(probed["duration"]) * 1000,
              info->packetcount);
  upnp_timeseek_free(info);
}

// No catalogue is open here, so a seek table that is written at once fails
// (14); what matters is that the entries hand everything over and keep
// nothing (the leak check sees it).
TEST_F(WindowsMediaFfmpegTest, EntriesHandOverWithoutKeepingAnything) {
  // The first row names std::tuple, which fixes the type for the bare lists after it.
  for (auto [name, location, filter] : {std::tuple{"song.wma", 5, 'M'}, {"movie.wmv", 6, 'V'}, {"voice.asf", 6, 'A'}}) {
    std::string path = media_->file(name);
    // The extension chooses the entry, as .wma has its own and .wmv and .asf share the other.
    int32_t rc = strstr(name, ".wma") ? db_add_wma(path.c_str(), location, filter)
                                      : db_add_wmv(path.c_str(), location, filter);
    EXPECT_TRUE(rc == 0 || rc == 14) << name << ": " << rc;
  }
}

}  // namespace
