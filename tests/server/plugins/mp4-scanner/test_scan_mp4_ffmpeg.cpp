// The MP4 parser against files made by ffmpeg, field by field against what
// ffprobe reports for the same files, through the parser's own formulas
// (durations rounded to whole seconds, rates truncated to kbit/s).

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <ostream>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "db_object.h"
#include "mp4_test_support.h"
#include "scan_mp4.h"
#include "upnp_date.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace {

using mp4_test::Info;
using mp4_test::text;

// Makes small media files with ffmpeg in a scratch directory and runs the scanner on them. One
// table checks the parsed fields, then walks the boxes a second time to check where the first
// audio sample lies. The other table goes one step further, from the parsed info to the catalogue
// item, and compares its properties with fixed texts. In both, a row carries the ffmpeg arguments,
// which the test puts between the common options and the output path. The tests are skipped when a
// needed tool is not installed.
const char kFfmpeg[] = "/usr/bin/ffmpeg";
const char kFfprobe[] = "/usr/bin/ffprobe";

using Section = std::map<std::string, std::string>;

// The format section and the stream sections of ffprobe's report.
struct Probe {
  // There is room for one stream of either kind. A second one of the same kind would replace the
  // first, so the rows make at most one video and one audio stream.
  Section format;
  Section video;
  Section audio;
};

// Reads ffprobe's default layout: key=value lines between an opening and a closing tag. Opening
// tags hold no equals sign and fall through all branches; a section is stored when its closing tag
// arrives.
Probe probe(const std::string &path) {
  std::string out = zm_test::command_output(
      {kFfprobe, "-v", "error", "-show_entries",
       "format=duration,size:stream=codec_type,codec_name,profile,level,width,height,channels,sample_rate,"
       "nb_frames",
       "-of", "default", path},
      1 << 20);
  Probe result;
  Section current;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Only at the end of the section is codec_type sure to have been read. Whatever is not video
    // is filed as audio.
    if (line == "[/STREAM]") {
      (current["codec_type"] == "video" ? result.video : result.audio) = current;
      // Without this, keys of one stream would leak into the next, for example a video width into
      // the audio section.
      current.clear();
    } else if (line == "[/FORMAT]") {
      result.format = current;
      current.clear();
    } else if (line.find('=') != std::string::npos) {
      // Splits at the first equals sign, so "width=320" becomes "width" and "320", and a value may
      // contain further equals signs.
      current[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  return result;
}

// Bytes of one stream's packets, and the place and size of its first.
struct Packets {
  // The position starts at -1 because 0 is a possible offset, whereas a size of 0 can stand for
  // "none seen yet".
  int64_t bytes = 0;
  int64_t first_pos = -1;
  int64_t first_size = 0;
};

// The stream is an ffprobe specifier such as "a:0", the first audio stream. With nw=1 the section
// tags are left out, so the output is bare pos= and size= lines.
Packets packets(const std::string &path, const char *stream) {
  std::string out = zm_test::command_output(
      {kFfprobe, "-v", "error", "-select_streams", stream, "-show_entries", "packet=pos,size", "-of",
       "default=nw=1", path},
      16 << 20);
  Packets result;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // On a line without an equals sign, find gives npos and adding 1 wraps to 0, so the whole line
    // is converted. That does no harm, as neither prefix below matches it.
    int64_t value = std::atoll(line.c_str() + line.find('=') + 1);
    if (line.rfind("size=", 0) == 0) {
      if (result.first_size == 0) result.first_size = value;
      result.bytes += value;
    } else if (line.rfind("pos=", 0) == 0 && result.first_pos < 0) {
      result.first_pos = value;
    }
  }
  return result;
}

// A missing key gives -1, which no file size, width or channel count equals. A comparison then
// fails instead of agreeing with a parser field that was left at 0.
int64_t number(const Section &section, const char *key) {
  auto it = section.find(key);
  return it == section.end() ? -1 : std::atoll(it->second.c_str());
}

double real(const Section &section, const char *key) {
  auto it = section.find(key);
  return it == section.end() ? 0 : std::atof(it->second.c_str());
}

// The rule of the parser: kbit/s truncated, from bytes over the movie time.
int64_t kbps(int64_t bytes, double seconds) { return static_cast<int64_t>(bytes * 8.0 / (seconds * 1000.0)); }

// Lies outside the real codes: the table uses zero or negative ones, and the packed profile and
// level stay below 256.
constexpr int32_t kLevelFromProbe = 1000;  // MPEG-4 Visual: profile and level as ffprobe reads them

struct MadeFile {
  int line;
  const char *what;
  const char *name;
  std::vector<std::string> arguments;  // ffmpeg's, between the inputs and the output
  // Without video the size, codec and level fields of the row are not compared, so their zeros are
  // only fillers.
  bool video;
  int32_t video_codec;
  int32_t level_code;  // or kLevelFromProbe
  // The expected container code: 1 for the m4a and mp4 rows, 0 for mov, 6 for 3gp. The value 0
  // also switches off the checks that need the AAC configuration.
  int32_t system;
  // Chooses between the derived values and the zeros expected when the movie box has no duration.
  bool fragmented;
};

// Test listings name a row by its file.
void PrintTo(const MadeFile &row, std::ostream *out) { *out << row.name; }

// This source never ends by itself, and neither does picture() below, so every row must limit the
// length with -t.
const std::vector<std::string> kSine44 = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"};

// a followed by b.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  // The first list is taken by value, so shared lists stay unchanged and calls can be nested.
  // Order matters to ffmpeg: inputs must come before the output options, so they belong in the
  // first argument.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A test's name from its row's file name.
template <typename Row>
std::string row_name(const testing::TestParamInfo<Row> &info) {
  // GoogleTest accepts only letters, digits and underscores here, so "baseline12-faststart.mp4"
  // becomes "baseline12_faststart_mp4". Names must stay distinct within a table after this
  // replacement.
  std::string name = info.param.name;
  // The cast below is needed because isalnum is undefined for negative values, which a plain char
  // can have.
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// A moving test picture as one ffmpeg input: "176x144" and 15 give
// "testsrc2=size=176x144:rate=15".
std::vector<std::string> picture(const char *size, int rate) {
  return {"-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=" + std::to_string(rate)};
}

std::vector<MadeFile> made_files() {
  // Shared by the plain, the faststart and the fragmented row, so these differ only in how the
  // boxes are laid out and must give the same codec and level. It holds no -t; the rows add it.
  const std::vector<std::string> baseline = {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline",
                                             "-level", "1.2", "-b:v", "200k", "-c:a", "aac", "-b:a", "96k", "-ac",
                                             "2"};
  return {
      {__LINE__, "m4a, AAC LC 44.1 kHz stereo", "lc44.m4a",
       with(kSine44, {"-t", "2", "-c:a", "aac", "-b:a", "128k", "-ac", "2"}), false, 0, 0, 1, false},
      {__LINE__, "m4a, AAC LC 48 kHz mono", "lc48.m4a",
       {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", "3", "-c:a", "aac", "-ac", "1"}, false,
       0, 0, 1, false},
      {__LINE__, "H.264 High 4.0 1080p with AAC", "high40.mp4",
       with(with(picture("1920x1080", 25), kSine44),
            {"-t", "1", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "8x8dct=1", "-profile:v", "high",
             "-level", "4.0", "-c:a", "aac", "-ac", "2"}),
       true, 1, -50, 1, false},
      {__LINE__, "H.264 Baseline 1.2 176x144 15 fps with AAC", "baseline12.mp4",
       with(with(with(picture("176x144", 15), kSine44), {"-t", "3"}), baseline), true, 1, -21, 1, false},
      {__LINE__, "the same with the movie box first", "baseline12-faststart.mp4",
       with(with(with(picture("176x144", 15), kSine44), {"-t", "3", "-movflags", "+faststart"}), baseline), true, 1,
       -21, 1, false},
      {__LINE__, "MPEG-4 Part 2 video with AAC", "mpeg4.mp4",
       with(with(picture("352x288", 25), kSine44), {"-t", "2", "-c:v", "mpeg4", "-c:a", "aac", "-ac", "2"}), true, 0,
       kLevelFromProbe, 1, false},
      {__LINE__, "QuickTime movie", "movie.mov",
       with(with(picture("320x240", 25), kSine44), {"-t", "2", "-c:v", "mpeg4", "-c:a", "aac", "-ac", "2"}), true, 0,
       kLevelFromProbe, 0, false},
      {__LINE__, "3GPP with H.263 176x144", "h263.3gp",
       with(with(picture("176x144", 15), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"}),
            {"-t", "2", "-c:v", "h263", "-c:a", "aac", "-ac", "1"}),
       true, 2, -10, 6, false},
      {__LINE__, "fragmented, the moov empty", "fragmented.mp4",
       with(with(with(picture("176x144", 15), kSine44), {"-t", "3", "-movflags", "frag_keyframe+empty_moov"}),
            baseline),
       true, 1, -21, 1, true},
  };
}

// Not built on the memory-checking fixture, so the test body sets up the allocator itself.
class Mp4Ffmpeg : public testing::TestWithParam<MadeFile> {};

TEST_P(Mp4Ffmpeg, MatchesFfprobeFieldByField) {
  if (!zm_test::executable(kFfmpeg) || !zm_test::executable(kFfprobe))
    GTEST_SKIP() << kFfmpeg << " or " << kFfprobe << " is missing (Debian package ffmpeg)";
  // Has to come before the parser runs, which stores its texts through this allocator.
  upnp_mem_init();
  zm_test::ScratchDir dir(mp4_test::media_base());
  const MadeFile &f = GetParam();
  SCOPED_TRACE(testing::Message() << "line " << f.line << ": " << f.what);
  // ffmpeg picks the container from the extension, so the row's name decides whether an MP4,
  // QuickTime or 3GPP file is made.
  const std::string path = dir.file(f.name);
  std::vector<std::string> argv = {kFfmpeg, "-v", "error", "-y"};
  argv.insert(argv.end(), f.arguments.begin(), f.arguments.end());
  // The output path goes last, because ffmpeg applies the options before it to that file.
  argv.push_back(path);
  ASSERT_TRUE(zm_test::run_command(argv)) << "ffmpeg could not make " << path;
  const Probe expected = probe(path);
  // Every row has sound. Stopping here also keeps the at() calls below from throwing on an empty
  // section.
  ASSERT_FALSE(expected.audio.empty());

  Info parsed;
  mp4_get_metadata(path.c_str(), &parsed.info);
  const mp4_media_info &info = parsed.info;
  EXPECT_EQ(info.system, f.system);
  EXPECT_EQ(info.file_size, number(expected.format, "size"));

  EXPECT_EQ(info.has_audio, 1);
  EXPECT_EQ(info.channels, number(expected.audio, "channels"));
  EXPECT_EQ(info.sampling_rate, number(expected.audio, "sample_rate"));
  // Checks the premise first: ffmpeg really made LC, so a wrong codec on the next line is the
  // parser's.
  EXPECT_EQ(expected.audio.at("profile"), "LC");
  // The nominal rate checked next grows with channels and sampling rate: stereo at 44.1 kHz gives
  // 2 * 44100 * 6 = 529200.
  EXPECT_EQ(info.audio_codec, MP4_AUDIO_AAC_LC);
  // The AAC probe confirmed the first sample: the nominal rate follows.
  // QuickTime's configuration is out of the parser's reach, so no probe.
  EXPECT_EQ(info.bitrate, f.system == 0 ? 0 : info.channels * info.sampling_rate * 6);

  EXPECT_EQ(info.has_video, f.video ? 1 : 0);
  if (f.video) {
    EXPECT_EQ(info.width, number(expected.video, "width"));
    EXPECT_EQ(info.height, number(expected.video, "height"));
    EXPECT_EQ(info.video_codec, f.video_codec);
    int32_t level = f.level_code;
    if (level == kLevelFromProbe) {
      // profile_and_level_indication: Simple is profile 0, Advanced Simple 15.
      int32_t profile = expected.video.at("profile") == "Advanced Simple Profile" ? 15 : 0;
      // The profile fills the upper four bits and the level the lower four: Simple at level 1
      // gives 1, Advanced Simple at level 5 gives 0xF5 = 245.
      level = (profile << 4) | static_cast<int32_t>(number(expected.video, "level"));
    }
    EXPECT_EQ(info.video_level_code, level);
  }

  // Packet sizes count the samples alone, without boxes. They serve for the rate of a single
  // stream, while the total rate below uses the whole file size.
  const Packets audio = packets(path, "a:0");
  // Without video the sum stays 0, and so does the expected video rate.
  const Packets video = f.video ? packets(path, "v:0") : Packets();
  if (f.fragmented) {
    // The empty movie box gives no duration, and without a fragment
    // duration box nothing is derived from the fragments.
    EXPECT_EQ(info.duration, nullptr);
    EXPECT_EQ(info.total_kbps, 0);
    EXPECT_EQ(info.frame_rate, 0);
  } else {
    const double seconds = real(expected.format, "duration");
    char *duration = upnp_duration_to_string(
        static_cast<uint64_t>((std::llround(seconds * 1000) + 500) / 1000) * 1000);
    EXPECT_EQ(text(info.duration), zm_test::take(duration));
    // One kbit/s of slack, because both sides truncate and a tiny difference in duration can tip a
    // value over a whole number. For scale, 48000 bytes in 3 s are 384000 / 3000 = 128.
    EXPECT_NEAR(info.total_kbps, kbps(number(expected.format, "size"), seconds), 1);
    EXPECT_NEAR(info.audio_kbps, kbps(audio.bytes, seconds), 1);
    EXPECT_NEAR(info.video_kbps, kbps(video.bytes, seconds), 1);
    if (f.video) {
      // Frames are divided by the length of the whole movie, not of the video track: 45 frames in
      // 3 s give 15, and slightly less if the sound runs longer.
      EXPECT_NEAR(info.frame_rate, number(expected.video, "nb_frames") / seconds, 0.001);
    }
  }

  // The first audio sample the AAC refinement would read: from the chunk
  // table, or from moof, tfhd and trun in a fragmented file.
  Info walked;
  // The public call does not hand out its parse state, so the boxes are walked again with a state
  // of our own and a separate info, leaving the results checked above untouched.
  mp4_parse_state state;
  memset(&state, 0, sizeof state);
  ASSERT_TRUE(mp4_test::walk_file(path, &walked.info, &state));
  // Both are offsets from the start of the file, so a slip in adding up box positions shows here.
  EXPECT_EQ(state.first_audio_offset, audio.first_pos);
  EXPECT_EQ(state.first_audio_size, static_cast<uint32_t>(audio.first_size));
  // QuickTime wraps the decoder configuration in a "wave" box, where the
  // sample entry's fixed place does not find it.
  if (f.system != 0) {
    // An AAC LC configuration needs two bytes at least: object type, frequency index and channel
    // configuration alone take 5 + 4 + 4 = 13 bits.
    EXPECT_GE(state.aac_config_length, 2);
  }
}

// The generator runs one test per row, named after its file, so a single row can be picked with a
// filter such as *lc44_m4a.
INSTANTIATE_TEST_SUITE_P(Made, Mp4Ffmpeg, testing::ValuesIn(made_files()), row_name<MadeFile>);

// ---- the catalogue item of made files ----

enum class Cover { NONE, JFIF, PNG, EXIF };

struct MadeItem {
  int line;
  const char *what;
  const char *name;
  // Decides which picture is made and whether a folder picture is laid beside the file. The
  // arguments must then hold the word COVER as an input.
  Cover cover;
  std::vector<std::string> arguments;  // COVER stands for the cover picture
  std::vector<std::pair<int, const char *>> expected;  // "<null>": absent
};

void PrintTo(const MadeItem &row, std::ostream *out) { *out << row.name; }

// The same word that text() gives for a null pointer, which is how an absent property is compared.
const char *const kAbsent = "<null>";

std::vector<MadeItem> made_items() {
  const std::vector<std::string> sine48 = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
  // The cover becomes input 1, so this list must follow exactly one other input, which supplies
  // the sound as input 0. The picture is copied, not encoded again; the byte comparison at the end
  // of the test depends on that.
  const std::vector<std::string> with_cover = {"-i", "COVER", "-t", "1", "-map", "0:a", "-map", "1:v", "-c:a", "aac",
                                               "-c:v", "copy", "-disposition:v", "attached_pic"};
  // Used for an mp4 and a 3gp row, so the two show that the container changes the MIME type but
  // not the profile. Unlike the baseline list above, it brings its own -t.
  const std::vector<std::string> cif15 = {"-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v",
                                          "baseline", "-level", "1.2", "-b:v", "200k", "-c:a", "aac", "-b:a", "96k",
                                          "-ac", "2"};
  const std::vector<std::string> small_picture = with(picture("176x144", 15), kSine44);
  return {
      {__LINE__, "a tagged m4a", "tagged.m4a", Cover::NONE,
       with(sine48, {"-t", "2", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-metadata", "title=Song", "-metadata",
                     "artist=Band", "-metadata", "album=Disc", "-metadata", "genre=Jazz", "-metadata",
                     "date=2021-05-06", "-metadata", "track=3"}),
       {{DB_PROP_DC_TITLE, "Song"}, {DB_PROP_UPNP_ARTIST, "Band"}, {DB_PROP_DC_CREATOR, "Band"},
        {DB_PROP_UPNP_ALBUM, "Disc"}, {DB_PROP_UPNP_GENRE, "Jazz"}, {DB_PROP_DC_DATE, "2021-05-06"},
        {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, "3"}, {DB_PROP_DLNA_PN, "AAC_ISO"}, {DB_PROP_MIME_TYPE, "audio/mp4"},
        {DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"}, {DB_PROP_NR_AUDIO_CHANNELS, "2"},
        {DB_PROP_SAMPLE_FREQUENCY, "48000"}, {DB_PROP_DURATION, "0:00:02"}, {DB_PROP_QH_EXTENSION, "m4a"}}},
      {__LINE__, "H.264 High 4.0 1080p with AAC", "high.mp4", Cover::NONE,
       with(with(picture("1920x1080", 25), kSine44),
            {"-t", "1", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "8x8dct=1",
             "-profile:v", "high", "-level", "4.0", "-c:a", "aac", "-ac", "2"}),
       {{DB_PROP_DLNA_PN, "AVC_MP4_HP_HD_AAC"}, {DB_PROP_MIME_TYPE, "video/mp4"},
        {DB_PROP_UPNP_CLASS, "object.item.videoItem.movie"}, {DB_PROP_RESOLUTION, "1920x1080"},
        {DB_PROP_DC_TITLE, "high"}}},
      {__LINE__, "Baseline 1.2 CIF15 at 200k with AAC 96k", "cif15.mp4", Cover::NONE, with(small_picture, cif15),
       {{DB_PROP_DLNA_PN, "AVC_MP4_BL_CIF15_AAC_520"}, {DB_PROP_MIME_TYPE, "video/mp4"},
        {DB_PROP_RESOLUTION, "176x144"}}},
      {__LINE__, "the same content as 3GPP", "cif15.3gp", Cover::NONE, with(small_picture, cif15),
       {{DB_PROP_DLNA_PN, "AVC_MP4_BL_CIF15_AAC_520"}, {DB_PROP_MIME_TYPE, "video/3gpp"}}},
      {__LINE__, "video without audio has no profile", "silent.mp4", Cover::NONE,
       with(picture("176x144", 15), {"-t", "1", "-pix_fmt", "yuv420p", "-c:v", "libx264"}),
       {{DB_PROP_DLNA_PN, kAbsent}, {DB_PROP_MIME_TYPE, kAbsent}, {DB_PROP_UPNP_CLASS, "object.item.videoItem.movie"}}},
      {__LINE__, "an m4a holding a video track is a music track", "clip.m4a", Cover::NONE,
       with(small_picture, {"-t", "1", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", "-ac", "2"}),
       {{DB_PROP_UPNP_CLASS, "object.item.audioItem.musicTrack"}}},
      {__LINE__, "cpil 1 is a compilation", "various.m4a", Cover::NONE,
       with(sine48, {"-t", "1", "-c:a", "aac", "-metadata", "artist=Band", "-metadata", "compilation=1"}),
       {{DB_PROP_UPNP_ARTIST, "Various"}, {DB_PROP_QH_COMPILATION, "1"}, {DB_PROP_DC_CREATOR, "Band"}}},
      {__LINE__, "no genre is Unknown", "plain.m4a", Cover::NONE, with(sine48, {"-t", "1", "-c:a", "aac"}),
       {{DB_PROP_UPNP_GENRE, "Unknown"}, {DB_PROP_DC_TITLE, "plain"}}},
      {__LINE__, "a JPEG cover", "jpeg-cover.m4a", Cover::JFIF, with(sine48, with_cover), {}},
      {__LINE__, "a PNG cover is left to the folder picture", "png-cover.m4a", Cover::PNG,
       with(sine48, with_cover), {{DB_PROP_QH_ALBUM_ART_OFFSET, "1"}, {DB_PROP_QH_ALBUM_ART_LENGTH, "1"}}},
      {__LINE__, "an Exif-only JPEG cover is left to the folder picture", "exif-cover.m4a", Cover::EXIF,
       with(sine48, with_cover), {{DB_PROP_QH_ALBUM_ART_OFFSET, "1"}, {DB_PROP_QH_ALBUM_ART_LENGTH, "1"}}},
      {__LINE__, "3GPP user data", "tagged.3gp", Cover::NONE,
       with(with(picture("176x144", 15), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"}),
            {"-t", "1", "-c:v", "h263", "-c:a", "aac", "-ac", "1", "-metadata", "title=Clip", "-metadata",
             "artist=Singer", "-metadata", "author=Writer", "-metadata", "comment=About the clip", "-metadata",
             "date=2021"}),
       {{DB_PROP_DC_TITLE, "Clip"}, {DB_PROP_UPNP_ARTIST, "Singer"}, {DB_PROP_UPNP_AUTHOR, "Writer"},
        {DB_PROP_DC_DESCRIPTION, "About the clip"}, {DB_PROP_DC_DATE, "2021-01-01"}}},
      // QuickTime writes its texts into "udta" as a length, a language and
      // the text, without the "data" box of the item list.
      {__LINE__, "QuickTime user-data texts", "iron.mov", Cover::NONE,
       with(small_picture, {"-t", "1", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", "-metadata",
                            "title=Iron Lantern [0039]", "-metadata", "artist=Ada Smith", "-metadata",
                            "album=Lamps", "-metadata", "date=2005"}),
       {{DB_PROP_DC_TITLE, "Iron Lantern [0039]"}, {DB_PROP_UPNP_ARTIST, "Ada Smith"},
        {DB_PROP_UPNP_ALBUM, "Lamps"}, {DB_PROP_DC_DATE, "2005-01-01"}}},
      {__LINE__, "a year tag in an MP4 video", "year.mp4", Cover::NONE,
       with(small_picture, {"-t", "1", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", "-metadata",
                            "title=Year Clip", "-metadata", "date=2005"}),
       {{DB_PROP_DC_TITLE, "Year Clip"}, {DB_PROP_DC_DATE, "2005-01-01"}}},
      {__LINE__, "a year tag in an m4a", "year.m4a", Cover::NONE,
       with(sine48, {"-t", "1", "-c:a", "aac", "-metadata", "date=2005"}), {{DB_PROP_DC_DATE, "2005-01-01"}}},
      // Neither a tag nor a creation time: no date at all.
      {__LINE__, "no date in a QuickTime movie", "undated.mov", Cover::NONE,
       with(small_picture, {"-t", "1", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac"}),
       {{DB_PROP_DC_DATE, kAbsent}}},
  };
}

// The cover picture of a row, made by ffmpeg; the Exif-only one is the
// JFIF picture with its APP0 segment replaced by a bare APP1 "Exif".
std::string make_cover(Cover cover, const std::string &dir) {
  // An empty path means no cover was wanted or that making it failed. The caller tells the two
  // apart by the row's cover value.
  if (cover == Cover::NONE) return "";
  // The extension also makes ffmpeg choose the picture format.
  const std::string path = dir + (cover == Cover::PNG ? "/cover.png" : "/cover.jpg");
  if (!zm_test::run_command({kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v",
                             "1", path}))
    return "";
  if (cover != Cover::EXIF) return path;
  std::string jpeg = zm_test::read_file(path);
  // The first two bytes start the JPEG, the next two must be the APP0 marker, and two more hold
  // its length, hence the minimum of six.
  if (jpeg.size() < 6 || jpeg.compare(2, 2, "\xFF\xE0") != 0) return "";
  // The length is big-endian and counts its own two bytes but not the marker. With 00 10 it is 16,
  // so the segment ends at 4 + 16 = 20, where the rest of the picture is picked up below.
  size_t app0 = (static_cast<uint8_t>(jpeg[4]) << 8) | static_cast<uint8_t>(jpeg[5]);
  const std::string exif = dir + "/exif.jpg";
  // The length 00 08 covers itself and the six bytes of "Exif" with two zeros. The explicit size
  // 10 keeps those zeros, which would otherwise end the string. The literal is split because the E
  // would be read as another hex digit after \x08.
  zm_test::write_file(exif, jpeg.substr(0, 2) + std::string("\xFF\xE1\x00\x08" "Exif\0\0", 10) + jpeg.substr(4 + app0));
  return exif;
}

class Mp4FfmpegItems : public testing::TestWithParam<MadeItem> {};

TEST_P(Mp4FfmpegItems, BuildsTheCatalogueItem) {
  if (!zm_test::executable(kFfmpeg)) GTEST_SKIP() << kFfmpeg << " is missing (Debian package ffmpeg)";
  upnp_mem_init();
  zm_test::ScratchDir dir(mp4_test::media_base());
  const MadeItem &m = GetParam();
  SCOPED_TRACE(testing::Message() << "line " << m.line << ": " << m.what);
  // Made before the media file, since ffmpeg reads it as an input.
  const std::string cover = make_cover(m.cover, dir.path());
  // A path must exist exactly when the row asks for a cover, so a failed picture stops the test
  // here instead of passing as a file without one.
  ASSERT_EQ(cover.empty(), m.cover == Cover::NONE) << "could not make the cover";
  // Beside every covered file lies a folder picture (marked by offset and
  // length 1): only a cover that is not taken falls back to it.
  if (m.cover != Cover::NONE) zm_test::write_file(dir.file("Folder.jpg"), zm_test::read_file(cover));
  // Must share the directory with Folder.jpg, which has to be in place before the item is created,
  // or the fallback would find nothing.
  const std::string path = dir.file(m.name);
  std::vector<std::string> argv = {kFfmpeg, "-v", "error", "-y"};
  // Only an argument that is exactly COVER is replaced; the path is not known until the scratch
  // directory exists.
  for (const std::string &word : m.arguments) argv.push_back(word == "COVER" ? cover : word);
  argv.push_back(path);
  ASSERT_TRUE(zm_test::run_command(argv)) << "ffmpeg could not make " << path;

  Info parsed;
  mp4_get_metadata(path.c_str(), &parsed.info);
  // Takes the info that the parser has just filled. The info stays in scope until the test ends,
  // after the object is released.
  db_object *object = mp4_create_object(path.c_str(), &parsed.info);
  ASSERT_NE(object, nullptr);
  // The row with the JPEG cover lists nothing, because its offset depends on the file layout; it
  // is checked by content below.
  for (const auto &e : m.expected) {
    const char *value = db_object_prop_exists(object, e.first) ? db_object_get_prop(object, e.first) : nullptr;
    EXPECT_EQ(text(value), e.second) << db_property_to_upnp_string(e.first);
  }
  if (m.cover == Cover::JFIF) {
    // Album-art delivery sends these bytes: they must be the picture.
    int32_t offset = db_object_get_numprop(object, DB_PROP_QH_ALBUM_ART_OFFSET, 0);
    // The default 0 stands in for a missing property, as it does for the offset, which the next
    // line then rejects.
    int32_t length = db_object_get_numprop(object, DB_PROP_QH_ALBUM_ART_LENGTH, 0);
    ASSERT_GT(offset, 0);
    const std::string file = zm_test::read_file(path);
    // Must come before the comparison: substr throws on an offset past the end and quietly
    // shortens a length that runs over it.
    ASSERT_LE(static_cast<size_t>(offset) + length, file.size());
    // Comparing whole contents catches an offset that still points at a box header as well as a
    // length that is off by a few bytes.
    EXPECT_EQ(file.substr(offset, length), zm_test::read_file(cover));
  }
  db_object_release(object);
}

// The prefix may be the same as above because the suites differ.
INSTANTIATE_TEST_SUITE_P(Made, Mp4FfmpegItems, testing::ValuesIn(made_items()), row_name<MadeItem>);

}  // namespace
