// The DLNA profile decision of the MP4 parser on records filled by hand:
// audio and video classes, the rate and frame-rate limits, the fallbacks
// between the MP4 and 3GPP families and the MIME rewrites.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "scan_mp4.h"

namespace {

// The inputs of one decision. The tables fill this by position, so adding or moving a field shifts
// the values in kAacLc, kBaselineCif15 and the rows written out in full.
struct Facts {
  // Family code: 1 is MP4, 6 is 3GPP, and 0 stands for a brand that did not tell the family.
  int32_t system;
  int32_t audio_codec;
  int32_t channels;
  int32_t sampling_rate;
  int32_t audio_kbps;
  bool video;
  // Codec and level in one number: -21 is H.264 Baseline 1.2, -50 is High 4.0, -10 belongs to the
  // H.263 row and 2 to the MPEG-4 part 2 row.
  int32_t level;
  int32_t width;
  int32_t height;
  double frame_rate;
  int32_t video_kbps;
  // Set on its own, not summed from the audio and video rates: kBaselineCif15 has 96 and 300 there
  // but 400 here.
  int32_t total_kbps;
};

// An audio key of 0 means that no class fits. For video, 1 goes with the rows without a video
// track and 0 with a video that fits no class.
struct ProfileCase {
  // Filled with __LINE__ in the row itself, so a failure inside the shared loop points back to its
  // row.
  int line;
  const char *what;
  Facts facts;
  int32_t audio_key;
  int32_t video_key;
  const char *profile;  // null: none
  const char *mime;
};

// AAC LC stereo at 44.1 kHz and 96 kbit/s, no video, in an MP4.
constexpr Facts kAacLc = {1, 1, 2, 44100, 96, false, 0, 0, 0, 0, 0, 100};
// H.264 Baseline 1.2, 176x144 at 15 frames/s with 300 kbit/s, and AAC LC.
constexpr Facts kBaselineCif15 = {1, 1, 2, 44100, 96, true, -21, 176, 144, 15, 300, 400};

Facts with_system(Facts f, int32_t system) {
  f.system = system;
  return f;
}

// Leaves the audio and video rates alone, so the 600 kbit/s case differs from its 400 kbit/s
// neighbour in nothing but the total and shows that the total picks the row.
Facts with_total(Facts f, int32_t total) {
  f.total_kbps = total;
  return f;
}

// Both bit rates of the base stay: kAacLc with 1080p video still has 0 kbit/s of video and 100 in
// all. These rows therefore vary level, size and frame rate without nearing a bit-rate limit.
Facts with_video(Facts f, int32_t level, int32_t width, int32_t height, double rate) {
  f.video = true;
  f.level = level;
  f.width = width;
  f.height = height;
  f.frame_rate = rate;
  return f;
}

TEST(Mp4Profile, MapsTheFactsToAProfile) {
  const ProfileCase cases[] = {
      {__LINE__, "stereo AAC LC without video", kAacLc, 1, 1, "AAC_ISO", "audio/mp4"},
      {__LINE__, "the rate limit of the capped row behind it is never reached", with_total(kAacLc, 128), 1, 1,
       "AAC_ISO", "audio/mp4"},
      {__LINE__, "HE-AAC stereo at 112 kbit/s: class 3, then level 2",
       {1, 2, 2, 44100, 112, false, 0, 0, 0, 0, 0, 120}, 13, 1, "HEAAC_L2_ISO", "audio/mp4"},
      {__LINE__, "HE-AAC at 90 kbit/s is level 2 directly", {1, 2, 1, 22050, 90, false, 0, 0, 0, 0, 0, 95}, 13, 1,
       "HEAAC_L2_ISO", "audio/mp4"},
      {__LINE__, "HE-AAC v2 stereo", {1, 3, 2, 48000, 64, false, 0, 0, 0, 0, 0, 70}, 21, 1, "HEAACv2_L3",
       "audio/mp4"},
      {__LINE__, "AAC above the largest audio class has no key", {1, 1, 2, 44100, 600, false, 0, 0, 0, 0, 0, 600}, 0,
       1, nullptr, nullptr},
      {__LINE__, "a sampling rate outside the lists has no key", {1, 1, 2, 7350, 96, false, 0, 0, 0, 0, 0, 100}, 0, 1,
       nullptr, nullptr},
      {__LINE__, "Baseline CIF15 below 520 kbit/s in all", kBaselineCif15, 1, 22, "AVC_MP4_BL_CIF15_AAC_520",
       "video/mp4"},
      {__LINE__, "the same above 520 kbit/s", with_total(kBaselineCif15, 600), 1, 22, "AVC_MP4_BL_CIF15_AAC",
       "video/mp4"},
      {__LINE__, "the same in 3GPP takes the MP4 row with the 3GPP type", with_system(kBaselineCif15, 6), 1, 22,
       "AVC_MP4_BL_CIF15_AAC_520", "video/3gpp"},
      {__LINE__, "a family the brand did not tell finds nothing", with_system(kBaselineCif15, 0), 1, 22, nullptr,
       nullptr},
      {__LINE__, "H.264 High 4.0 1080p", with_video(kAacLc, -50, 1920, 1080, 25), 1, 31, "AVC_MP4_HP_HD_AAC",
       "video/mp4"},
      {__LINE__, "29.97 frames/s within an exact entry of 30", with_video(kAacLc, -23, 352, 288, 29.97), 1, 21,
       "AVC_MP4_BL_L2_CIF30_AAC", "video/mp4"},
      {__LINE__, "30.5 frames/s counts as 30 for an exact entry", with_video(kAacLc, -23, 352, 288, 30.5), 1, 21,
       "AVC_MP4_BL_L2_CIF30_AAC", "video/mp4"},
      {__LINE__, "31 frames/s is past every entry of that size", with_video(kAacLc, -23, 352, 288, 31), 1, 0,
       nullptr, nullptr},
      {__LINE__, "29.97 frames/s below an up-to entry of 30", with_video(kAacLc, -24, 600, 400, 29.97), 1, 19,
       "AVC_MP4_BL_L3L_SD_AAC", "video/mp4"},
      {__LINE__, "30.5 frames/s, truncated to 30, fails an up-to entry of 30",
       with_video(kAacLc, -24, 600, 400, 30.5), 1, 0, nullptr, nullptr},
      {__LINE__, "HE-AAC level 2 falls back to the HE-AAC class",
       {1, 2, 2, 44100, 90, true, 2, 352, 288, 25, 300, 400}, 13, 4, "MPEG4_P2_MP4_SP_HEAAC", "video/mp4"},
      {__LINE__, "an MP4 takes a 3GPP-only row with the MP4 type", {1, 6, 1, 8000, 12, true, -10, 176, 144, 15, 64, 80},
       10, 9, "MPEG4_H263_3GPP_P3_L10_AMR", "video/mp4"},
      {__LINE__, "AMR-WB+ is its own class", {6, 7, 1, 16000, 24, false, 0, 0, 0, 0, 0, 30}, 11, 1, nullptr, nullptr},
  };
  for (const ProfileCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    mp4_media_info info;
    // Zeroing makes the result pointers start as null, so a row that expects no profile also
    // proves that the mapping wrote none.
    memset(&info, 0, sizeof info);
    const Facts &f = c.facts;
    info.system = f.system;
    // Set for the whole table; the case without audio has its own test below.
    info.has_audio = 1;
    info.audio_codec = f.audio_codec;
    info.channels = f.channels;
    info.sampling_rate = f.sampling_rate;
    info.audio_kbps = f.audio_kbps;
    info.has_video = f.video ? 1 : 0;
    info.video_level_code = f.level;
    info.width = f.width;
    info.height = f.height;
    info.frame_rate = f.frame_rate;
    info.video_kbps = f.video_kbps;
    info.total_kbps = f.total_kbps;
    mp4_map_profile(&info);
    // The two keys are checked ahead of the names: if a key is wrong the classification failed, if
    // just the name is wrong the table lookup did.
    EXPECT_EQ(info.audio_profile, c.audio_key);
    EXPECT_EQ(info.video_profile, c.video_key);
    // EXPECT_STREQ accepts null against null and fails null against a string, so the rows without
    // a profile need no branch.
    EXPECT_STREQ(info.dlna_profile, c.profile);
    EXPECT_STREQ(info.mime_type, c.mime);
  }
}

// The same High 4.0 1080p video that gets key 31 beside AAC above. Without audio even its video
// key stays 0.
TEST(Mp4Profile, NothingIsChosenWithoutAudio) {
  mp4_media_info info;
  memset(&info, 0, sizeof info);
  info.system = 1;
  info.has_video = 1;
  info.video_level_code = -50;
  info.width = 1920;
  info.height = 1080;
  info.frame_rate = 25;
  mp4_map_profile(&info);
  EXPECT_EQ(info.dlna_profile, nullptr);
  EXPECT_EQ(info.mime_type, nullptr);
  EXPECT_EQ(info.video_profile, 0);
  // Passes by returning: a null record must be tolerated, and there is no result to look at.
  mp4_map_profile(nullptr);
}

// The row counts add up to 341, so adding or removing a table row means changing its family's
// number here.
TEST(Mp4Profile, ProfileTableHoldsItsRowsPerFamily) {
  const std::map<int32_t, int> expected = {{1, 115}, {2, 41}, {3, 55}, {4, 54}, {5, 3}, {6, 45}, {7, 22}, {8, 6}};
  std::map<int32_t, int> counted;
  for (size_t i = 0; i < MP4_PROFILE_ROWS; ++i) {
    const mp4_dlna_profile &row = g_MP4_Profiles[i];
    // A null name marks the end of the table, so one inside the counted range stops the test at
    // once.
    ASSERT_NE(row.name, nullptr) << i;
    // A family missing from the expected map gets a new entry here, which makes the comparison of
    // the maps fail.
    ++counted[row.system];
    // Only the families a parser produces carry a MIME type.
    bool produced = row.system == 1 || row.system == 6 || row.system == 7;
    // Checks both directions: families 1, 6 and 7 must have a MIME type, and the others must not.
    EXPECT_EQ(row.mime_type != nullptr, produced) << row.name;
  }
  EXPECT_EQ(counted, expected);
  // Reads one element past the counted rows, so the array must keep a closing entry with a null
  // name that MP4_PROFILE_ROWS leaves out.
  EXPECT_EQ(g_MP4_Profiles[MP4_PROFILE_ROWS].name, nullptr);
}

TEST(Mp4Profile, LookupWithoutARateFindsTheAdtsRows) {
  // The AAC file parser's lookup: video key 1, system 7, no rate limit.
  struct Case {
    int line;
    int32_t audio;
    const char *profile;
  };
  const Case cases[] = {
      {__LINE__, 1, "AAC_ADTS"},         {__LINE__, 2, "AAC_MULT5_ADTS"}, {__LINE__, 3, nullptr},
      {__LINE__, 4, "HEAAC_MULT5_ADTS"}, {__LINE__, 13, "HEAAC_L2_ADTS"}, {__LINE__, 14, "AAC_LTP_ISO"},
      {__LINE__, 36, "HEAAC_MULT7"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // The family comes before the audio key in the arguments; both are plain integers, so swapping
    // them would still compile.
    const mp4_dlna_profile *row = mp4_profile_lookup(1, 7, c.audio, 0);
    // Audio key 3 has no row in this family, so the lookup returns null there and must not be
    // dereferenced.
    EXPECT_STREQ(row ? row->name : nullptr, c.profile);
    if (row) {
      EXPECT_STREQ(row->mime_type, "audio/mp4");
    }
  }
}

}  // namespace
