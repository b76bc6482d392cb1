// The scheduler of the background transcoding service on a real catalogue
// made by the adapter, with converter descriptors whose programs are small
// stubs (they write a chosen number of bytes and record their arguments)
// and, where installed, the shipped ImageMagick and ffmpeg converters.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_test_support.h"
#include "dbx_item.h"
#include "dbx_reselem.h"
#include "upnp_database_items.h"
#include "upnp_encoding.h"
#include "upnp_varnel.h"
#include "upnp_varnel_scheduler.h"
#include "upnp_varnel_service.h"

namespace {

using zm_test::make_object;
using zm_test::prop;

// Gives each test a catalogue, an output folder, a folder for stub converters and freshly reset
// scheduler globals. Most tests store an item, call the scheduler's step on it directly and then
// compare the stored status, the resources, the output file and the arguments that the stub
// recorded.
class SchedulerTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    // The base comes first because it prepares what the lines below build on; TearDown goes the
    // other way round.
    CatalogueTest::SetUp();
    upnp_log_set_mode(LOG_SYSTEM | LOG_DB);
    out_ = media_.file("out");
    cgi_ = media_.file("cgi-bin");
    upnp_file_create_path(out_.c_str());
    upnp_file_create_path(cgi_.c_str());
    args_ = media_.file("args.txt");
    upnp_ini_file_setPropertyByKey(UPNP_INI_VARNELDIR, out_.c_str());
    upnp_ini_file_setPropertyByKey(UPNP_INI_VARNELMAXSIZEMB, "10000");
    upnp_ini_file_setPropertyByKey(UPNP_INI_VARNEL, "photo=1,music=1");
    // The group text and the converter count are global to the process and would otherwise carry
    // over from the test before.
    g_bg_transcoding_group[0] = '\0';
    g_installedCGIPROGS = 0;
    g_varnel_used_bytes.store(0);
    // Set by hand, since most tests call the step without the thread: the state is that of a
    // service that runs and is not paused.
    g_varnel_running.store(1);
    g_varnel_paused.store(0);
  }
  void TearDown() override {
    upnp_varnel_release();
    g_bg_transcoding_group[0] = '\0';
    g_varnel_running.store(0);
    g_varnel_used_bytes.store(0);
    for (int32_t key : {UPNP_INI_VARNELDIR, UPNP_INI_VARNELMAXSIZEMB, UPNP_INI_VARNEL})
      upnp_ini_file_setPropertyByKey(key, nullptr);
    CatalogueTest::TearDown();
  }

  void profiles(const std::string &text) { upnp_varnel_parse_profiles(text.data(), text.size()); }

  // A converter program that records its arguments, writes bytes bytes to
  // its second argument and exits with status.
  void stub(const std::string &name, int bytes, int status, const std::string &from, const std::string &to) {
    // Arguments are appended one per line, so the file grows with each run and tests can tell from
    // its length whether the converter ran again.
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + zm_test::shell_quote(args_) +
                         "\nhead -c " + std::to_string(bytes) + " /dev/zero > \"$2\"\nexit " + std::to_string(status) +
                         "\n";
    zm_test::write_file(cgi_ + "/" + name, script);
    chmod((cgi_ + "/" + name).c_str(), 0755);
    // The second placeholder becomes "$2" of the script. The third argument is the target size,
    // such as 320x240.
    std::string desc = "exec: " + name + " \"$infile\" \"$outfile\" $targetgeometry\nfrom=" + from + "\nto=" + to + "\n";
    // The descriptor is registered from memory; only the script itself is written to the folder.
    upnp_varnel_read_desc_text(cgi_.c_str(), desc.data(), desc.size(), (name + ".desc").c_str());
  }

  // Stores an item for a file below the media folder; its record.
  int32_t item(const std::string &name, const std::string &cls, const std::string &extension,
               std::vector<std::pair<int, std::string>> more = {}, const std::string &data = "media") {
    std::string path = media_.put("share/" + name, data);
    // The test's own properties stay in front and the common ones follow. Priority 9 with status 0
    // queues the item.
    more.insert(more.end(), {{DB_PROP_RES, path},
                             {DB_PROP_DC_TITLE, name},
                             {DB_PROP_UPNP_CLASS, cls},
                             {DB_PROP_QH_EXTENSION, extension},
                             {DB_PROP_QH_TRANSCODING_PRIORITY, "9"},
                             {DB_PROP_QH_TRANSCODING_STATUS, "0"}});
    db_object *object = make_object(more);
    EXPECT_EQ(upnp_database_item_add_or_update(path.c_str(), object), 0) << name;
    db_object_release(object);
    // The record number is read from the stored item, so the object built above can be released
    // first.
    db_object *stored = upnp_database_item_get_by_path(path.c_str());
    int32_t record = db_object_get_numprop(stored, DB_PROP_ID, 0);
    db_object_release(stored);
    return record;
  }

  // Runs the scheduler's step on one item; its result.
  static int convert(int32_t record) {
    db_object *object = upnp_database_item_get_by_record(record);
    // The step gets the address of the pointer, so whatever object it leaves there is the one
    // released below.
    int rc = transcode_this_item(&object);
    db_object_release(object);
    return rc;
  }
  static std::string status(int32_t record) {
    // Reads the column directly. The tests meet 0 for waiting, 1 for converted, 2 for in progress,
    // 3 for failed, 4 for a full disk budget and 5 for no matching job.
    return one("SELECT transcodingstatus FROM Item WHERE item_id = " + std::to_string(record) + ";");
  }
  static std::vector<std::string> resources(int32_t record) {
    db_object **objects = nullptr;
    int32_t count = 0;
    std::vector<std::string> rows;
    // A failed query gives a row of its own, so a test that expects no resources does not pass by
    // mistake.
    if (upnp_database_item_res_get(record, &objects, &count) != 0) return {"<failed>"};
    for (int32_t i = 0; i < count; ++i) {
      // One row reads path|size|resolution|MIME type, with <null> where a property is not set.
      rows.push_back(prop(objects[i], DB_PROP_RES) + "|" + prop(objects[i], DB_PROP_SIZE) + "|" +
                     prop(objects[i], DB_PROP_RESOLUTION) + "|" + prop(objects[i], DB_PROP_MIME_TYPE));
      db_object_release(objects[i]);
    }
    // The rows were released one by one above; this frees the array that held them.
    if (objects) upnp_free_impl(objects);
    return rows;
  }
  std::vector<std::string> arguments() const {
    std::vector<std::string> lines;
    std::string text = zm_test::read_file(args_);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      // Without a final newline end is npos; the length is then larger than the rest, and substr
      // stops at the end of the text.
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  std::string output(int32_t record, const std::string &folder, const std::string &file) const {
    char digits[32];
    // Record 123 with folder "JPEG_SM,SM" and file "big.jpg" gives
    // /JPEG_SM,SM/23/000000123-big.jpg below the output folder.
    snprintf(digits, sizeof digits, "/%02d/%09d-", record % 100, record);
    return out_ + "/" + folder + digits + file;
  }

  std::string out_, cgi_, args_;
};

TEST_F(SchedulerTest, OutputsAreKeptOrDroppedByTheirSizeAndTheConverterEnd) {
  struct output_case {
    int line;
    int bytes, exit_status;
    std::string target;     // profile line of the target
    std::string status;     // stored afterwards
    bool kept;
  };
  // Columns: line, bytes written by the stub, its exit status, profile line, status stored
  // afterwards and whether the output stays.
  const output_case cases[] = {
      {__LINE__, 2000, 0, "BIG,png,image/png,PNG_LRG", "1", true},
      // Too small for a target without size: deleted, the only job failed.
      {__LINE__, 999, 0, "BIG,png,image/png,PNG_LRG", "3", false},
      // A sized target keeps a small output.
      {__LINE__, 500, 0, "BIG,png,image/png,PNG_TN,160,120", "1", true},
      {__LINE__, 0, 0, "BIG,png,image/png,PNG_TN,160,120", "3", false},
      // A converter that failed loses its output, whatever its size.
      {__LINE__, 2000, 1, "BIG,png,image/png,PNG_LRG", "3", false},
  };
  int n = 0;
  for (const output_case &c : cases) {
    // Drops the profiles and converters of the row before, so the stub registered below is the
    // only one that can be chosen.
    upnp_varnel_release();
    g_bg_transcoding_group[0] = '\0';
    g_installedCGIPROGS = 0;
    profiles("# background-transcoding-group:photo=BIG\n" + c.target + "\n");
    stub("conv", c.bytes, c.exit_status, "image/jpeg", "image/png");
    std::string name = "p" + std::to_string(++n) + ".jpg";
    int32_t record = item(name, g_strClassPhoto, "jpg", {{DB_PROP_RESOLUTION, "640x480"}});
    // The step returns 1 for a failed conversion as well; whether it worked shows only in the
    // stored status.
    EXPECT_EQ(convert(record), 1) << "line " << c.line;
    EXPECT_EQ(status(record), c.status) << "line " << c.line;
    // Cuts the profile name out of the line: the 10 characters of "image/png," are skipped, and
    // "PNG_TN,160,120" is then cut at its comma to PNG_TN. PNG_LRG has no comma and stays whole.
    std::string profile = c.target.substr(c.target.find("image/png,") + 10);
    profile = profile.substr(0, profile.find(','));
    std::string path = output(record, profile + ",BIG", "p" + std::to_string(n) + ".png");
    EXPECT_EQ(zm_test::exists(path), c.kept) << "line " << c.line << " " << path;
    // The marker is the output path with "_" added. It has to be gone after a failure too, because
    // a marker left behind makes a later run convert again.
    EXPECT_FALSE(zm_test::exists(path + "_")) << "line " << c.line << ": no marker left";
    std::vector<std::string> rows = resources(record);
    if (c.kept) {
      // The 640x480 source has the same shape as 160x120, so it fills the target exactly. A target
      // without a size registers no resolution.
      std::string resolution = c.target.find(",160,120") != std::string::npos ? "160x120" : "<null>";
      EXPECT_EQ(rows, (std::vector<std::string>{path + "|" + std::to_string(c.bytes) + "|" + resolution +
                                                "|image/png"}))
          << "line " << c.line;
    } else {
      EXPECT_TRUE(rows.empty()) << "line " << c.line;
    }
  }
  EXPECT_NE(log().find("transcoder has failed, remove "), std::string::npos);
  EXPECT_NE(log().find("(size=999)"), std::string::npos);
}

TEST_F(SchedulerTest, NoConverterMeansNoPlugin) {
  profiles("# background-transcoding-group:photo=BIG\nBIG,png,image/png,PNG_LRG\n");
  // Accepts only audio, so the photo profile finds no converter for its JPEG source.
  stub("conv", 2000, 0, "audio/*", "image/png");
  int32_t record = item("a.jpg", g_strClassPhoto, "jpg");
  EXPECT_EQ(convert(record), 1);
  EXPECT_EQ(status(record), "5");
  EXPECT_NE(log().find("no transcoding profile, " + media_.file("share/a.jpg")), std::string::npos);
  // Disabled groups give no job either.
  upnp_ini_file_setPropertyByKey(UPNP_INI_VARNEL, "photo=0");
  // This converter does accept JPEG, so the missing job comes from the disabled group and not from
  // a missing converter.
  stub("conv2", 2000, 0, "image/jpeg", "image/png");
  int32_t second = item("b.jpg", g_strClassPhoto, "jpg");
  EXPECT_EQ(convert(second), 1);
  EXPECT_EQ(status(second), "5");
}

TEST_F(SchedulerTest, JobsOfAGroupRunLastFoundFirst) {
  profiles("# background-transcoding-group:photo=ONE,TWO\nONE,png,image/png,P1\nTWO,gif,image/gif,P2\n");
  // "image/all" accepts any image type, so both converters fit the one source.
  stub("conv", 2000, 0, "image/all", "image/png");
  stub("conv2", 2000, 0, "image/all", "image/gif");
  varnel_transcode_job *jobs = varnel_build_jobs("image/jpeg");
  std::vector<std::string> names;
  // The names are copied out because the list belongs to the caller and is freed before the
  // comparison.
  for (varnel_transcode_job *j = jobs; j; j = j->next) names.push_back(j->name);
  varnel_free_jobs(jobs);
  EXPECT_EQ(names, (std::vector<std::string>{"TWO", "ONE"}));
  EXPECT_EQ(varnel_build_jobs("audio/mpeg"), nullptr) << "the family must agree";
  upnp_ini_file_setPropertyByKey(UPNP_INI_VARNEL, nullptr);
  EXPECT_EQ(varnel_build_jobs("image/jpeg"), nullptr) << "without the setting nothing is built";
}

TEST_F(SchedulerTest, AFileNameIsOneArgumentWhateverItHolds) {
  profiles("# background-transcoding-group:photo=BIG\nBIG,png,image/png,PNG_LRG,320,240\n");
  stub("conv", 2000, 0, "image/jpeg", "image/png");
  // Quotes, a semicolon, a command substitution and a part that looks like an option: the name
  // would fall apart if a shell ever read it unquoted.
  std::string name = "a \"quoted\" name; $(touch x) -o.jpg";
  int32_t record = item(name, g_strClassPhoto, "jpg");
  EXPECT_EQ(convert(record), 1);
  // Only the extension changes, from .jpg to .png; the rest of the name is kept as it is.
  std::string output_path = output(record, "PNG_LRG,BIG", "a \"quoted\" name; $(touch x) -o.png");
  // Exactly three lines show that neither path was split. The item has no resolution of its own,
  // so the target size is passed on unchanged.
  EXPECT_EQ(arguments(), (std::vector<std::string>{media_.file("share/" + name), output_path, "320x240"}));
  EXPECT_TRUE(zm_test::exists(output_path));
  EXPECT_EQ(status(record), "1");
}

TEST_F(SchedulerTest, NoUpscalingAndNoSecondRun) {
  profiles("# background-transcoding-group:photo=SM\nSM,jpg,image/jpeg,JPEG_SM,640,480\n");
  stub("conv", 2000, 0, "image/jpeg", "image/jpeg");
  // Smaller than the target and already of the target type, so a conversion would only enlarge the
  // picture.
  int32_t small = item("small.jpg", g_strClassPhoto, "jpg",
                       {{DB_PROP_RESOLUTION, "320x240"}, {DB_PROP_MIME_TYPE, "image/jpeg"}});
  EXPECT_EQ(convert(small), 1);
  EXPECT_TRUE(resources(small).empty());
  EXPECT_EQ(arguments(), std::vector<std::string>{}) << "the converter never ran";
  EXPECT_NE(log().find("no upscaling from 320x240 to 640x480"), std::string::npos);

  int32_t big = item("big.jpg", g_strClassPhoto, "jpg",
                     {{DB_PROP_RESOLUTION, "1280x720"}, {DB_PROP_MIME_TYPE, "image/jpeg"}});
  EXPECT_EQ(convert(big), 1);
  std::string path = output(big, "JPEG_SM,SM", "big.jpg");
  // 1280x720 has to fit into 640x480. The width allows a factor of 0.5 and the height 0.67; the
  // smaller one gives 640x360.
  EXPECT_EQ(resources(big), (std::vector<std::string>{path + "|2000|640x360|image/jpeg"})) << "fitted, aspect kept";
  // Queued again: the stored result is found and not made twice.
  size_t runs = arguments().size();
  EXPECT_EQ(convert(big), 1);
  EXPECT_EQ(arguments().size(), runs);
  EXPECT_NE(log().find(path + " is already in db and in fs"), std::string::npos);
  // A marker left by an interrupted run (which registered nothing) makes it
  // convert again.
  ASSERT_EQ(upnp_database_item_res_delete(path.c_str()), 0);
  zm_test::write_file(path + "_", "");
  zm_test::write_file(path, "half");
  EXPECT_EQ(convert(big), 1);
  // Three more lines mean exactly one more run.
  EXPECT_EQ(arguments().size(), runs + 3);
  // The four bytes of "half" were replaced by a complete output.
  EXPECT_EQ(zm_test::read_file(path).size(), 2000u);
  EXPECT_FALSE(zm_test::exists(path + "_"));
}

TEST_F(SchedulerTest, EmbeddedArtBecomesTheThumbnailOfTheTrack) {
  profiles("# background-transcoding-group:music=THUMBS\nTHUMBS,jpg,image/jpeg,JPEG_TN,160,160\n");
  stub("thumb", 1500, 0, "*/*", "image/jpeg");
  // The length is passed along with the bytes, which form the start of a JPEG file.
  const std::string picture = std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF-body-bytes";
  // "ID3-header" is 10 bytes long, which is the art offset stored with the item below.
  const std::string file = "ID3-header" + picture + "audio-frames";
  int32_t record = item("song.mp3", g_strClassTrack, "mp3",
                        {{DB_PROP_QH_ALBUM_ART_OFFSET, "10"},
                         {DB_PROP_QH_ALBUM_ART_LENGTH, std::to_string(picture.size())}},
                        file);
  EXPECT_EQ(convert(record), 1);
  std::string embed = output(record, ",EMBED", "song.jpg");
  // The extracted file is the picture with an APP1 segment put in after its first two bytes, the
  // JPEG start marker.
  std::string expected = picture.substr(0, 2) +
                         std::string(reinterpret_cast<const char *>(g_varnel_app1), VARNEL_APP1_LENGTH) +
                         picture.substr(2);
  EXPECT_EQ(zm_test::read_file(embed), expected);
  // The literal is split after \x4A because the E of "Exif" would otherwise be read as another hex
  // digit. The 12 bytes are the marker (2), the length (2), "Exif" with two zeros (6) and "II"
  // (2).
  EXPECT_EQ(expected.substr(2, 12), std::string("\xFF\xE1\x00\x4A" "Exif\0\0", 10) + "II");
  std::vector<std::string> args = arguments();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], embed) << "the thumbnail is made from the extracted picture";
  db_object *stored = upnp_database_item_get_by_record(record);
  std::string uri = prop(stored, DB_PROP_UPNP_ALBUM_ART_URI);
  db_object_release(stored);
  // "varnel/" is 7 characters; the encoded path starts right after it.
  ASSERT_EQ(uri.substr(0, 7), "varnel/");
  char *decoded = upnp_string_from_encoded_url(uri.c_str() + 7);
  ASSERT_NE(decoded, nullptr);
  // With an empty folder name, output() puts two slashes after the output folder. Skipping its
  // length plus 2 leaves the subfolder and the file name.
  EXPECT_EQ(std::string(decoded), "JPEG_TN,THUMBS/" + output(record, "", "song.jpg").substr(out_.size() + 2))
      << "the thumbnail's place below the output folder";
  upnp_free_impl(decoded);
  EXPECT_TRUE(resources(record).empty()) << "album art, not an extra resource";

  // A length past the file's end extracts nothing; the job is skipped.
  int32_t bad = item("bad.mp3", g_strClassTrack, "mp3",
                     {{DB_PROP_QH_ALBUM_ART_OFFSET, "10"}, {DB_PROP_QH_ALBUM_ART_LENGTH, "100000"}}, file);
  EXPECT_EQ(convert(bad), 1);
  EXPECT_FALSE(zm_test::exists(output(bad, ",EMBED", "bad.jpg")));
  // An APP1 segment that is there already is not added twice.
  const std::string exif = std::string("\xFF\xD8\xFF\xE1", 4) + "exif-data";
  // Offset 2 skips the "xx" in front. The picture already has FF E1 after its start marker, so it
  // has to come out byte for byte the same.
  int32_t own = item("own.mp3", g_strClassTrack, "mp3",
                     {{DB_PROP_QH_ALBUM_ART_OFFSET, "2"}, {DB_PROP_QH_ALBUM_ART_LENGTH, std::to_string(exif.size())}},
                     "xx" + exif);
  EXPECT_EQ(convert(own), 1);
  EXPECT_EQ(zm_test::read_file(output(own, ",EMBED", "own.jpg")), exif);
}

TEST_F(SchedulerTest, TheDiskBudget) {
  profiles("# background-transcoding-group:photo=BIG\nBIG,png,image/png,PNG_LRG\n");
  stub("conv", 2000, 0, "image/jpeg", "image/png");
  int32_t record = item("a.jpg", g_strClassPhoto, "jpg");
  // The budget set in SetUp is 10000 MB. The LL suffix matters, because the product is over 10
  // billion and does not fit in 32 bits.
  g_varnel_used_bytes.store(10000LL * 1048576);
  EXPECT_EQ(convert(record), 1) << "exactly the budget still converts";
  EXPECT_EQ(status(record), "1");
  int32_t next = item("b.jpg", g_strClassPhoto, "jpg");
  // One megabyte over the budget: the item is not converted and its status says why.
  g_varnel_used_bytes.store(10001LL * 1048576);
  EXPECT_EQ(convert(next), TRANSCODE_MAX_DISK);
  EXPECT_EQ(status(next), "4");
  upnp_ini_file_setPropertyByKey(UPNP_INI_VARNELDIR, nullptr);
  EXPECT_EQ(convert(next), 14) << "without the output folder the thread ends";
}

TEST_F(SchedulerTest, SumTreeBytesCountsEveryFileBelow) {
  media_.put("out/a/b/c.bin", std::string(1000, 'x'));
  media_.put("out/d.bin", std::string(24, 'x'));
  media_.put("out/.hidden", std::string(5000, 'x'));
  // 1000 + 24 = 1024: files in subfolders count, while the 5000 bytes of the file whose name
  // starts with a dot do not.
  EXPECT_EQ(sum_tree_bytes(out_.c_str()), 1024);
  // A folder that does not exist counts as empty.
  EXPECT_EQ(sum_tree_bytes(media_.file("none").c_str()), 0);
}

// The thread: the first start resets what an earlier run left in progress,
// the budget ends it, and the status page then says it is idle.
TEST_F(SchedulerTest, TheThreadResetsLeftoversAndStopsAtTheBudget) {
  profiles("# background-transcoding-group:photo=BIG\nBIG,png,image/png,PNG_LRG\n");
  stub("conv", 2000, 0, "image/jpeg", "image/png");
  int32_t left = item("left.jpg", g_strClassPhoto, "jpg");
  // Moves the waiting item to "in progress", the state that an interrupted run leaves behind; the
  // next line confirms it.
  ASSERT_EQ(dbx_change_transcoding_status(TRANSCODE_IN_PROGRESS, TRANSCODE_OUTSTANDING), 0);
  ASSERT_EQ(status(left), "2");
  // Closed here and opened again after the join, so this test does not hold the catalogue open
  // while the thread works on it.
  dbx_close();
  // The reset of leftovers belongs to the first start only. This makes the next start count as the
  // first again, whichever tests ran before.
  varnel_scheduler_reset_first_start();
  g_varnel_running.store(1);
  std::thread runner(schedule_jobs, nullptr);
  // Converted, then idle: stopped by the flag.
  bool done = zm_test::wait_until([&] { return zm_test::exists(output(left, "PNG_LRG,BIG", "left.png")); }, 20);
  EXPECT_TRUE(done);
  g_varnel_running.store(0);
  // The output file can exist before its result is stored. Joining lets the thread finish, so the
  // status is read only afterwards.
  runner.join();
  ASSERT_EQ(dbx_init(), 0);
  EXPECT_EQ(status(left), "1");

  int32_t over = item("over.jpg", g_strClassPhoto, "jpg");
  dbx_close();
  // Set before the thread starts, so it finds the budget exceeded as soon as it looks at the item.
  g_varnel_used_bytes.store(10001LL * 1048576);
  g_varnel_running.store(1);
  std::thread second(schedule_jobs, nullptr);
  // Here the thread clears the flag itself; the test only waits for it.
  EXPECT_TRUE(zm_test::wait_until([] { return g_varnel_running.load() == 0; }, 20)) << "ended by the budget";
  second.join();
  ASSERT_EQ(dbx_init(), 0);
  EXPECT_EQ(status(over), "4");
  char *page = varnel_status_page("http://127.0.0.1:9030/");
  std::string text = page;
  upnp_free_impl(page);
  EXPECT_NE(text.find("<br><b>varnel is idle</b>"), std::string::npos) << text;
  // 10001 of 10000 MB is 100.01 percent, shown as 100.
  EXPECT_NE(text.find("<br><b>disk usage       : </b> 10001 MB of 10000 MB, 100 %"), std::string::npos) << text;
}

// The shipped converters, run for real.
TEST_F(SchedulerTest, RealConvertersRegisterTheirOutputs) {
  if (!zm_test::executable("/usr/bin/ffmpeg") || !zm_test::executable("/usr/bin/convert"))
    GTEST_SKIP() << "ffmpeg or /usr/bin/convert is missing";
  std::string shipped = std::string(ZM_RESOURCE_DIR) + "/cgi-bin";
  for (const char *desc : {"jpeg-scale.desc", "audio-mp3.desc"})
    upnp_varnel_read_desc_file(shipped.c_str(), (shipped + "/" + desc).c_str(), desc);
  // Stops the test if either descriptor was not accepted; the conversions below need both.
  ASSERT_EQ(g_installedCGIPROGS, 2);
  profiles("# background-transcoding-group:photo=JPEG_TN\n# background-transcoding-group:music=MP3\n"
           "JPEG_TN,jpg,image/jpeg,JPEG_TN,160,160\nMP3,mp3,audio/mpeg,MP3\n");
  std::string picture = media_.file("share/photo.png");
  std::string sound = media_.file("share/tone.wav");
  // The two tools write straight into this folder, so it has to exist before they run.
  upnp_file_create_path(media_.file("share").c_str());
  ASSERT_TRUE(zm_test::run_command({"/usr/bin/convert", "-size", "320x240", "gradient:red-blue", picture}));
  ASSERT_TRUE(zm_test::run_command(
      {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=2", sound}));
  // Unlike item(), this stores a file that exists already and leaves its content alone. The
  // resolution is set only when one is given, as the sound has none.
  auto stored = [&](const std::string &path, const std::string &cls, const std::string &ext,
                    const std::string &resolution) {
    db_object *object = make_object({{DB_PROP_RES, path}, {DB_PROP_DC_TITLE, "t"}, {DB_PROP_UPNP_CLASS, cls},
                                     {DB_PROP_QH_EXTENSION, ext}, {DB_PROP_QH_TRANSCODING_PRIORITY, "9"}});
    // The call returns the object to go on with, so its result has to replace the old pointer.
    if (!resolution.empty()) object = db_object_set_prop(object, DB_PROP_RESOLUTION, resolution.c_str(), 1);
    EXPECT_EQ(upnp_database_item_add_or_update(path.c_str(), object), 0);
    db_object_release(object);
    db_object *item = upnp_database_item_get_by_path(path.c_str());
    int32_t record = db_object_get_numprop(item, DB_PROP_ID, 0);
    db_object_release(item);
    return record;
  };
  int32_t photo = stored(picture, g_strClassPhoto, "png", "320x240");
  int32_t tone = stored(sound, g_strClassTrack, "wav", "");
  EXPECT_EQ(convert(photo), 1);
  EXPECT_EQ(convert(tone), 1);
  std::string thumb = output(photo, "JPEG_TN,JPEG_TN", "photo.jpg");
  std::string mp3 = output(tone, "MP3,MP3", "tone.mp3");
  EXPECT_EQ(status(photo), "1");
  EXPECT_EQ(status(tone), "1");
  std::string jpeg = zm_test::read_file(thumb);
  ASSERT_GT(jpeg.size(), 100u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // 320x240 has to fit into 160x160: the width allows a factor of 0.5, which gives 160x120.
  EXPECT_EQ(zm_test::command_output({"/usr/bin/identify", "-format", "%wx%h", thumb}, 100), "160x120");
  EXPECT_EQ(resources(photo), (std::vector<std::string>{thumb + "|" + std::to_string(jpeg.size()) +
                                                         "|160x120|image/jpeg"}));
  std::string music = zm_test::read_file(mp3);
  EXPECT_GT(music.size(), 1000u);
  EXPECT_EQ(resources(tone), (std::vector<std::string>{mp3 + "|" + std::to_string(music.size()) +
                                                        "|<null>|audio/mpeg"}));
  // SetUp put the counter at 0, so after two conversions it has to equal the sizes of the two
  // outputs added together.
  EXPECT_EQ(g_varnel_used_bytes.load(), static_cast<int64_t>(jpeg.size() + music.size()));
}

}  // namespace
