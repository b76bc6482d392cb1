// The audio parsers behind the scanner: a shared folder of AAC, AMR, AIFF,
// Ogg, FLAC, WAV and raw PCM files made by ffmpeg and sox is walked into a
// real catalogue, and the stored items are read back by path.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "catalogue_test_support.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "upnp_database_items.h"
#include "upnp_file_scanner.h"

namespace {

using zm_test::read_file;

// The fixture brings up the scanner and the item write path on top of CatalogueTest, in the order
// init, hooks, write path, and takes them down in reverse. When ffmpeg or sox is missing, SetUp
// skips before any of these starts.
class AudioCatalogueTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    if (!zm_test::executable("/usr/bin/ffmpeg") || !zm_test::executable("/usr/bin/sox"))
      GTEST_SKIP() << "ffmpeg and sox (Debian packages ffmpeg, sox) are needed to make the audio files";
    upnp_file_scanner_init();
    upnp_database_set_scanner_hooks(upnp_file_scanner_hooks());
    zm_test::start_item_write_path();
  }
  // gtest calls TearDown after a skipped SetUp too, so these stops also run when nothing was
  // started. The compilations setting is put back to null here because the test body sets it and
  // may leave early at a failed ASSERT.
  void TearDown() override {
    upnp_database_item_stop();
    upnp_file_scanner_exit();
    upnp_ini_file_setPropertyByKey(UPNP_INI_COMPILATIONSDIR, nullptr);
    CatalogueTest::TearDown();
  }
  // Keeps two kinds of absence apart: "<no item>" when the path has no catalogue entry, "-" when
  // the entry exists but lacks the property. A refused file therefore cannot pass for one that
  // merely has no duration.
  static std::string stored_prop(const std::string &path, int id) {
    db_object *item = upnp_database_item_get_by_path(path.c_str());
    std::string value = "<no item>";
    if (item) value = db_object_prop_exists(item, id) ? zm_test::prop(item, id) : "-";
    db_object_release(item);
    return value;
  }
  // Runs a command of the test's own making; false when it fails.
  static bool make(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
};

TEST_F(AudioCatalogueTest, ScannedFilesReachTheCatalogue) {
  std::string share = media_.file("share");
  upnp_file_create_path((share + "/Compilations").c_str());
  upnp_ini_file_setPropertyByKey(UPNP_INI_COMPILATIONSDIR, "Compilations");
  // The local string share hides the fixture's method of the same name, so the call needs this->.
  // The location id looked up below depends on this setting and on the sources being read again.
  this->share({"+A|" + share});
  upnp_database_read_local_sources();
  int32_t id = upnp_database_location_find_by_folder(share.c_str());
  ASSERT_GT(id, 0);

  const std::string ff = "/usr/bin/ffmpeg -v error -y ";
  const std::string cover = share + "/cover.jpeg.src";
  // The ending .src names no picture format to ffmpeg, hence the explicit -f mjpeg. The cover has
  // to exist before the command list runs, because covered.flac takes it as its second input.
  ASSERT_TRUE(make(ff + "-f lavfi -i color=c=red:s=32x32 -frames:v 1 -f mjpeg '" + cover + "'"));
  const std::vector<std::string> commands = {
      ff + "-f lavfi -i sine=duration=3 -ac 2 -ar 44100 -c:a aac '" + share + "/lc.aac'",
      ff + "-f lavfi -i sine=duration=3:sample_rate=48000 -c:a libvorbis -metadata artist=A '" + share + "/v.ogg'",
      ff + "-f lavfi -i anullsrc=r=44100:cl=stereo -t 300 -c:a flac -metadata title=Long -metadata date=2004-05-06 '" +
          share + "/long.flac'",
      ff + "-f lavfi -i sine=duration=2 -i '" + cover + "' -map 0 -map 1 -c:a flac -c:v copy "
           "-disposition:v attached_pic '" + share + "/covered.flac'",
      "/usr/bin/sox -n -r 44100 -c 2 -b 16 '" + share + "/Rock_Artist_Album_03_Song.wav' synth 100 sine 440",
      "/usr/bin/sox -n -r 44100 -c 2 -b 16 '" + share + "/ten.aiff' synth 10 sine 440",
      "/usr/bin/sox -n -r 44100 -c 1 -b 16 -t raw '" + share + "/test-1.pcm' synth 1 sine 440",
      "/usr/bin/sox -n -r 44100 -c 1 -b 16 -t raw '" + share + "/song.pcm' synth 1 sine 440",
      "/usr/bin/sox -n -r 44100 -c 2 -b 16 '" + share + "/Compilations/various.aif' synth 1 sine 440",
  };
  for (const std::string &command : commands) ASSERT_TRUE(make(command)) << command;
  zm_test::write_file(share + "/voice.awb", "#!AMR-WB\n" + std::string(100, '\x04'));
  zm_test::write_file(share + "/broken.wav", "RIFF" + std::string(2000, 'x'));

  scan_directory(share.c_str(), 'A', 0, 0, id);
  // Flushing comes between the scan and the first stored_prop, so that items still queued for
  // writing are in the catalogue when they are read back by path.
  dbx_queue_flush();

  // Expected values follow from the commands above: 100 s of sine reads 0:01:40, and 44100 x 2 x
  // 16 gives the bit rate 1411200. The WAV has no tags, so genre, album, track 3 and title come
  // from its underscore-separated name. The FLAC date 2004-05-06 is stored as 2004-01-01, keeping
  // just the year.
  struct Expected {
    int line;
    std::string name;
    std::vector<std::pair<int, std::string>> properties;
  } const expected[] = {
      {__LINE__, "lc.aac",
       {{DB_PROP_DLNA_PN, "AAC_ADTS"}, {DB_PROP_MIME_TYPE, "audio/mp4"}, {DB_PROP_BITRATE, "529200"},
        {DB_PROP_DURATION, "-"}}},
      {__LINE__, "v.ogg", {{DB_PROP_DURATION, "0:00:03"}, {DB_PROP_UPNP_ARTIST, "A"}, {DB_PROP_DLNA_PN, "-"}}},
      {__LINE__, "long.flac",
       {{DB_PROP_DURATION, "0:05:00"}, {DB_PROP_DC_TITLE, "Long"}, {DB_PROP_DC_DATE, "2004-01-01"}}},
      {__LINE__, "Rock_Artist_Album_03_Song.wav",
       {{DB_PROP_DURATION, "0:01:40"}, {DB_PROP_QH_WAV_HEADER_SIZE, "44"}, {DB_PROP_BITRATE, "1411200"},
        {DB_PROP_BITS_PER_SAMPLE, "16"}, {DB_PROP_DC_TITLE, "Song"}, {DB_PROP_UPNP_GENRE, "Rock"},
        {DB_PROP_UPNP_ALBUM, "Album"}, {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "3"}}},
      {__LINE__, "ten.aiff",
       {{DB_PROP_DURATION, "0:00:10"}, {DB_PROP_NR_AUDIO_CHANNELS, "2"}, {DB_PROP_SAMPLE_FREQUENCY, "44100"}}},
      {__LINE__, "test-1.pcm",
       {{DB_PROP_DLNA_PN, "LPCM"}, {DB_PROP_DURATION, "0:01:00"}, {DB_PROP_NR_AUDIO_CHANNELS, "1"}}},
      {__LINE__, "voice.awb", {{DB_PROP_SAMPLE_FREQUENCY, "16000"}, {DB_PROP_NR_AUDIO_CHANNELS, "1"}}},
      {__LINE__, "Compilations/various.aif", {{DB_PROP_UPNP_ARTIST, "Various"}, {DB_PROP_QH_COMPILATION, "1"}}},
  };
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.line);
    std::string path = share + "/" + e.name;
    // Checked first for each row: a file that was not stored fails here with "<no item>" as its
    // class.
    EXPECT_EQ(stored_prop(path, DB_PROP_UPNP_CLASS), "object.item.audioItem.musicTrack");
    for (const auto &[property, value] : e.properties)
      EXPECT_EQ(stored_prop(path, property), value) << "property " << property;
  }
  // The embedded cover is served by offset and length from the file.
  std::string covered = share + "/covered.flac";
  // If the property or the item is absent, atoll turns the "-" or "<no item>" text into 0. The cut
  // below is then empty or misplaced and differs from the cover. The match can be byte for byte
  // because ffmpeg embedded the picture with -c:v copy.
  int64_t offset = std::atoll(stored_prop(covered, DB_PROP_QH_ALBUM_ART_OFFSET).c_str());
  size_t length = static_cast<size_t>(std::atoll(stored_prop(covered, DB_PROP_QH_ALBUM_ART_LENGTH).c_str()));
  EXPECT_EQ(read_file(covered).substr(static_cast<size_t>(offset), length), read_file(cover));
  // Refused files are not stored.
  EXPECT_EQ(stored_prop(share + "/song.pcm", DB_PROP_UPNP_CLASS), "<no item>");
  EXPECT_EQ(stored_prop(share + "/broken.wav", DB_PROP_UPNP_CLASS), "<no item>");
  // The log lines show that both files were seen and refused, not just overlooked. song.pcm is
  // made with the same sox arguments as the accepted test-1.pcm, so the name makes the difference.
  EXPECT_NE(log().find("ignore PCM/LPCM " + share + "/song.pcm"), std::string::npos);
  EXPECT_NE(log().find("db_add_wav - " + share + "/broken.wav file seems to be broken,  skipping"),
            std::string::npos);
}

}  // namespace
