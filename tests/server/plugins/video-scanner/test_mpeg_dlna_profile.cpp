// The DLNA profile and MIME mapping of MPEG streams, driven by records as
// the parser fills them: every profile name, every variant by container
// kind, the region rules of the language setting and the bounds.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mpeg_dlna_profile.h"
#include "mpeg_test_support.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_util.h"

namespace {

using Change = std::function<void(mpeg_stream_info &)>;

// Takes the base record by value, so the shared bases in the table stay as they are and each row
// differs from its base only in the changes it lists.
mpeg_stream_info make(std::initializer_list<Change> changes, mpeg_stream_info s) {
  // Changes run in list order; of two that set the same field, the later one wins.
  for (const Change &c : changes) c(s);
  return s;
}

// ---- base records ----

mpeg_stream_info vcd() {
  // A record that just qualifies as MPEG1. The rows made from it mostly change one field, so that
  // a missing name can be put down to that field alone.
  mpeg_stream_info s{};
  s.kind = MPEG_KIND_PS1;
  s.width = 352;
  s.height = 288;
  // Code 3 is 25 frames/s and goes with 288 lines. The 240-line rows have to change size and rate
  // together: 240 lines at 25 frames/s get no name.
  s.frame_rate_code = 3;
  s.video_codec = MPEG_VIDEO_MPEG1;
  // The highest rate that still gets a name; the row with 1152001 expects none.
  s.video_bitrate = 1152000;
  // The first pack offset tells the two disc layouts apart: 2324 here and 2048 in dvd(). Each base
  // loses its name when it is given the other's value.
  s.first_pack_offset = 2324;
  s.audio_codec = 6;
  s.audio_bitrate = 224000;
  s.audio_channels = 2;
  s.sample_rate = 44100;
  s.profile_level = 74;
  s.progressive = 1;
  return s;
}

// Serves PAL as dvd(576, 3) and NTSC as dvd(480, 4). Several fields sit exactly on their upper
// limit, so the plain rows show that the limits are inclusive and a row that adds 1 shows where
// they end.
mpeg_stream_info dvd(int32_t height, int32_t rate) {
  mpeg_stream_info s{};
  s.kind = MPEG_KIND_PS2;
  s.width = 720;
  s.height = height;
  s.frame_rate_code = rate;
  // Aspect code 3 is 16:9. The rows also use 1 for square pixels, 2 for 4:3 and 4 for 221:100.
  s.aspect_ratio = 3;
  // 72 is 0x48, Main profile at Main level in MPEG-2. The high digit is the profile and the low
  // digit the level, which runs downwards: 68 (0x44) is High level, 70 (0x46) High-1440 and 74
  // (0x4A) Low.
  s.profile_level = 72;
  s.video_codec = MPEG_VIDEO_MPEG2;
  s.video_bitrate = 9800000;
  s.first_pack_offset = 2048;
  // The rate of the whole multiplex, limited apart from the video rate: 10080001 loses the name
  // although the video rate is unchanged.
  s.bitrate = 10080000;
  s.video_streams = 1;
  // Two audio streams are accepted and three are not; a second video stream is refused as well.
  s.audio_streams = 2;
  s.audio_codec = MPEG_AUDIO_AC3;
  s.audio_bitrate = 448000;
  s.audio_channels = 6;
  s.sample_rate = 48000;
  return s;
}

// A transport stream; kind 0 stands for "each of 4, 5 and 6" in the table.
mpeg_stream_info ts(int32_t width, int32_t height, int32_t rate, int32_t profile_level) {
  // Value-initialization leaves kind at 0, which the table loop replaces, and progressive at 0, so
  // the picture counts as interlaced unless a row adds progressive(). The multiplex rate and the
  // stream counts stay 0 too, and the transport stream rows get their names without them.
  mpeg_stream_info s{};
  s.width = width;
  s.height = height;
  s.frame_rate_code = rate;
  s.aspect_ratio = 3;
  s.profile_level = profile_level;
  s.video_codec = MPEG_VIDEO_MPEG2;
  // Well above the 9800000 allowed for a DVD, yet the standard definition rows are named with it:
  // that limit does not hold for transport streams.
  s.video_bitrate = 15000000;
  s.audio_codec = MPEG_AUDIO_AC3;
  s.audio_bitrate = 384000;
  s.audio_channels = 2;
  s.sample_rate = 48000;
  return s;
}

mpeg_stream_info avc(int32_t rate) {
  // For H.264 the profile is in the high byte and the level, times ten, in the low byte: 100 << 8
  // | 40 is High profile at level 4.0, or 25640. MPEG-2 records use the same field for a single
  // byte.
  mpeg_stream_info s = ts(1920, 1080, rate, 100 << 8 | 40);
  s.video_codec = MPEG_VIDEO_H264;
  // Set here because ts() leaves the record interlaced.
  s.progressive = 1;
  return s;
}

// ---- changes ----

Change kind(int32_t k) { return [k](mpeg_stream_info &s) { s.kind = k; }; }
Change size(int32_t w, int32_t h) {
  return [w, h](mpeg_stream_info &s) {
    s.width = w;
    s.height = h;
  };
}
// Codes as in the MPEG sequence header: 1 is 23.976 frames/s, 2 is 24, 3 is 25, 4 is 29.97, 5 is
// 30, 6 is 50, 7 is 59.94 and 8 is 60. Interlaced 1080-line rows for 60 Hz therefore use 4, the
// rate of whole frames.
Change rate(int32_t code) { return [code](mpeg_stream_info &s) { s.frame_rate_code = code; }; }
Change aspect(int32_t a) { return [a](mpeg_stream_info &s) { s.aspect_ratio = a; }; }
Change progressive() { return [](mpeg_stream_info &s) { s.progressive = 1; }; }
Change pl(int32_t v) { return [v](mpeg_stream_info &s) { s.profile_level = v; }; }
// Sets codec and bitrate only; channels and sample rate stay those of the base. That is why LPCM
// rows on the six-channel DVD base add channels(2): 48000 * 16 * 2 = 1536000. The row with
// 1411200, which is 44100 * 16 * 2, keeps the base's 48000 Hz and gets no name.
Change audio(int32_t codec, int32_t bitrate) {
  return [codec, bitrate](mpeg_stream_info &s) {
    s.audio_codec = codec;
    s.audio_bitrate = bitrate;
  };
}
Change channels(int32_t n) { return [n](mpeg_stream_info &s) { s.audio_channels = n; }; }
Change sample_rate(int32_t hz) { return [hz](mpeg_stream_info &s) { s.sample_rate = hz; }; }
// Sets a field that has no helper of its own through a pointer to member. The type admits int32_t
// fields only, so a field of another width does not compile.
Change field(int32_t mpeg_stream_info::*f, int32_t v) { return [f, v](mpeg_stream_info &s) { s.*f = v; }; }

// Bits of ProfileRow::offered. ISO_T is 6, for names that exist with both suffixes but not in the
// bare form; ALL is 7.
constexpr int ALL = 7, PLAIN = 1, ISO = 2, T = 4, ISO_T = ISO | T;

// A row works in one of two ways. With info.kind set, it is checked once and name is the complete
// expected name, suffix included. With kind 0 and offered not 0, it is checked for three transport
// stream kinds, and name is the stem to which expected_for adds the suffix.
struct ProfileRow {
  int line;
  const char *what;
  const char *language;
  mpeg_stream_info info;
  const char *name;  // null: no profile
  int offered;       // kind 0: the variants the name has (PLAIN, ISO, T)
};

// A std::string must not be built from a null pointer. Turning null into "<null>" lets a missing
// name be compared and printed like any other.
std::string text(const char *value) { return value ? value : "<null>"; }

// For the stem MPEG_TS_HD_DTS with ISO_T, time-stamped packets expect MPEG_TS_HD_DTS_T, plain
// packets MPEG_TS_HD_DTS_ISO and zero prefixes "<null>", as PLAIN is not in the mask.
std::string expected_for(const ProfileRow &r, int32_t k) {
  // Comes first, so a refused row may carry ALL: there the mask only makes the loop try the three
  // kinds, each of which must give no name.
  if (!r.name) return "<null>";
  // A fixed kind already has its suffix in name; adding one here would double it.
  if (r.info.kind != 0) return r.name;
  if (k == MPEG_KIND_TS_TIMESTAMPED) return r.offered & T ? std::string(r.name) + "_T" : "<null>";
  if (k == MPEG_KIND_TS) return r.offered & ISO ? std::string(r.name) + "_ISO" : "<null>";
  return r.offered & PLAIN ? r.name : "<null>";
}

// The region rules read the language setting, which outlives a single test, so the fixture saves
// it and puts it back.
class MpegDlnaProfile : public testing::Test {
 protected:
  // The allocator is set up first because any_translation allocates its answer. The provider has
  // to be in place before a test sets a language, since the store takes a language only with its
  // translation.
  void SetUp() override {
    upnp_mem_init();
    upnp_resource_set_provider(zm_mpeg_test::any_translation);
    const char *old = upnp_ini_file_getString(UPNP_INI_LANGUAGE);
    // Kept as a copy because the test overwrites the setting. A null or empty setting is replaced
    // by "en", so TearDown has a language to set.
    saved_ = old && *old ? old : "en";
  }
  // The language goes back while the provider still answers; in the opposite order the store could
  // refuse it for want of a translation.
  void TearDown() override {
    upnp_ini_file_setPropertyByKey(UPNP_INI_LANGUAGE, saved_.c_str());
    upnp_resource_set_provider(nullptr);
  }
  std::string saved_;
};

TEST_F(MpegDlnaProfile, MapsEveryFamily) {
  const mpeg_stream_info pal = dvd(576, 3), ntsc = dvd(480, 4);
  // DVD fields changed to Main profile at High level with DTS. The multiplex rate sits on the
  // higher limit of this family: 30240000 passes and 30240001 does not.
  const mpeg_stream_info hd_ps = make({pl(68), size(1920, 1080), audio(MPEG_AUDIO_DTS, 1536000),
                                       field(&mpeg_stream_info::bitrate, 30240000)},
                                      dvd(1080, 3));
  const mpeg_stream_info es_pal = make({kind(MPEG_KIND_ES)}, dvd(576, 3));
  // The four bases below pair 50 and 60 Hz with Main and High level. sd50 uses code 3, 25
  // frames/s, but hd50 uses code 6, 50 frames/s: its DTS row changed to 25 expects no name.
  const mpeg_stream_info sd50 = ts(720, 576, 3, 72);
  const mpeg_stream_info hd50 = ts(1920, 1080, 6, 68);
  const mpeg_stream_info sd60 = ts(720, 480, 4, 72);
  const mpeg_stream_info hd60 = ts(1920, 1080, 4, 68);
  // The size arguments of ts() are 0 because size() sets them. Video at 4000000 and audio at
  // 256000 are both the highest accepted values, and the rows below exceed each by 1.
  const mpeg_stream_info lowlevel =
      make({pl(74), size(352, 288), aspect(2), progressive(), audio(128, 256000),
            field(&mpeg_stream_info::video_bitrate, 4000000)},
           ts(0, 0, 3, 74));
  // Stands for "no profile" in the rows.
  const char *N = nullptr;
  // Many rows come in pairs around a limit: AC-3 at 640000 is named and at 640001 is not. Rows fix
  // the kind where the variants belong to different families: sd50 with AC-3 is
  // MPEG_TS_SD_50_AC3_T time-stamped, but MPEG_TS_SD_EU_ISO in plain packets. The language matters
  // for 60 Hz rows only as exactly "jp" or "ko"; "jpn" and "kor" count as no region. A Korean row
  // that misses the regional sizes can still match a later family, as 720 wide does with
  // MPEG_TS_SD_NA_ISO.
  const ProfileRow rows[] = {
      // MPEG-1 program streams: Video CD only.
      {__LINE__, "Video CD PAL", "en", vcd(), "MPEG1", 0},
      {__LINE__, "Video CD NTSC", "en", make({size(352, 240), rate(4)}, vcd()), "MPEG1", 0},
      {__LINE__, "Video CD film rate", "en", make({size(352, 240), rate(1)}, vcd()), "MPEG1", 0},
      {__LINE__, "240 lines at 25 frames/s", "en", make({size(352, 240)}, vcd()), N, 0},
      {__LINE__, "audio at 192 kbit/s", "en", make({audio(6, 192000)}, vcd()), N, 0},
      {__LINE__, "DVD packs", "en", make({field(&mpeg_stream_info::first_pack_offset, 2048)}, vcd()), N, 0},
      {__LINE__, "video rate above 1152000", "en", make({field(&mpeg_stream_info::video_bitrate, 1152001)}, vcd()), N, 0},
      {__LINE__, "48 kHz", "en", make({sample_rate(48000)}, vcd()), N, 0},
      {__LINE__, "mono", "en", make({channels(1)}, vcd()), N, 0},
      {__LINE__, "MPEG-2 video", "en", make({field(&mpeg_stream_info::video_codec, 2)}, vcd()), N, 0},
      // MPEG-2 program streams.
      {__LINE__, "DVD PAL, AC-3 448k (bounds inclusive)", "en", pal, "MPEG_PS_PAL", 0},
      {__LINE__, "AC-3 640k", "en", make({audio(16, 640000)}, pal), "MPEG_PS_PAL_XAC3", 0},
      {__LINE__, "AC-3 above 640k", "en", make({audio(16, 640001)}, pal), N, 0},
      {__LINE__, "AC-3 below 64k", "en", make({audio(16, 56000)}, pal), N, 0},
      {__LINE__, "LPCM stereo 1536k", "en", make({audio(64, 1536000), channels(2)}, pal), "MPEG_PS_PAL", 0},
      {__LINE__, "LPCM at 44.1 kHz rates", "en", make({audio(64, 1411200), channels(2)}, pal), N, 0},
      {__LINE__, "LPCM without channels", "en", make({audio(64, 1536000), channels(0)}, pal), N, 0},
      {__LINE__, "44.1 kHz audio", "en", make({sample_rate(44100)}, pal), N, 0},
      {__LINE__, "no audio", "en", make({audio(0, 0), sample_rate(0)}, pal), "MPEG_PS_PAL", 0},
      {__LINE__, "DTS", "en", make({audio(32, 1536000)}, pal), "MPEG_PS_SD_DTS", 0},
      {__LINE__, "DTS NTSC", "en", make({audio(32, 1536000)}, ntsc), "MPEG_PS_SD_DTS", 0},
      {__LINE__, "MPEG-1 Layer II stereo 384k", "en", make({audio(6, 384000)}, pal), "MPEG_PS_PAL", 0},
      {__LINE__, "Layer II mono 192k", "en", make({audio(6, 192000), channels(1)}, pal), "MPEG_PS_PAL", 0},
      {__LINE__, "Layer II mono 224k", "en", make({audio(6, 224000), channels(1)}, pal), N, 0},
      {__LINE__, "Layer II below 64k", "en", make({audio(6, 56000)}, pal), N, 0},
      {__LINE__, "MP3 audio", "en", make({audio(7, 128000)}, pal), N, 0},
      {__LINE__, "Video CD packs", "en", make({field(&mpeg_stream_info::first_pack_offset, 2324)}, pal), N, 0},
      {__LINE__, "video above 9800000", "en", make({field(&mpeg_stream_info::video_bitrate, 9800001)}, pal), N, 0},
      {__LINE__, "mux above 10080000", "en", make({field(&mpeg_stream_info::bitrate, 10080001)}, pal), N, 0},
      {__LINE__, "three audio streams", "en", make({field(&mpeg_stream_info::audio_streams, 3)}, pal), N, 0},
      {__LINE__, "two video streams", "en", make({field(&mpeg_stream_info::video_streams, 2)}, pal), N, 0},
      {__LINE__, "width 640", "en", make({size(640, 576)}, pal), N, 0},
      {__LINE__, "square pixels", "en", make({aspect(1)}, pal), N, 0},
      {__LINE__, "4:3", "en", make({aspect(2)}, pal), "MPEG_PS_PAL", 0},
      {__LINE__, "352x288", "en", make({size(352, 288)}, pal), "MPEG_PS_PAL", 0},
      {__LINE__, "544x288", "en", make({size(544, 288)}, pal), N, 0},
      {__LINE__, "Simple profile at Low level", "en", make({pl(0x5A)}, pal), "MPEG_PS_PAL", 0},
      {__LINE__, "Main at High", "en", make({pl(68)}, pal), N, 0},
      {__LINE__, "DVD NTSC", "en", ntsc, "MPEG_PS_NTSC", 0},
      {__LINE__, "NTSC AC-3 640k", "en", make({audio(16, 640000)}, ntsc), "MPEG_PS_NTSC_XAC3", 0},
      {__LINE__, "352x240 NTSC", "en", make({size(352, 240)}, ntsc), "MPEG_PS_NTSC", 0},
      {__LINE__, "720x240 NTSC", "en", make({size(720, 240)}, ntsc), N, 0},
      {__LINE__, "30 frames/s", "en", make({rate(5)}, ntsc), N, 0},
      {__LINE__, "HD DTS 1080 at 25", "en", hd_ps, "MPEG_PS_HD_DTS", 0},
      {__LINE__, "HD DTS 1440x1080 at 29.97", "en", make({size(1440, 1080), rate(4)}, hd_ps), "MPEG_PS_HD_DTS", 0},
      {__LINE__, "HD DTS 720p59.94", "en", make({size(1280, 720), rate(7), progressive()}, hd_ps), "MPEG_PS_HD_DTS", 0},
      {__LINE__, "HD DTS 720i", "en", make({size(1280, 720), rate(7)}, hd_ps), N, 0},
      {__LINE__, "HD DTS 960x1280", "en", make({size(960, 1280)}, hd_ps), "MPEG_PS_HD_DTS", 0},
      {__LINE__, "HD DTS 1080 at 50", "en", make({rate(6)}, hd_ps), N, 0},
      {__LINE__, "HD DTS 4:3", "en", make({aspect(2)}, hd_ps), N, 0},
      {__LINE__, "HD DTS mux too high", "en", make({field(&mpeg_stream_info::bitrate, 30240001)}, hd_ps), N, 0},
      {__LINE__, "HD with AC-3", "en", make({audio(16, 448000)}, hd_ps), N, 0},
      {__LINE__, "High profile at High level", "en", make({pl(0x14)}, hd_ps), N, 0},
      // Elementary streams.
      {__LINE__, "ES PAL", "en", es_pal, "MPEG_ES_PAL", 0},
      {__LINE__, "ES NTSC", "en", make({kind(MPEG_KIND_ES)}, ntsc), "MPEG_ES_NTSC", 0},
      {__LINE__, "ES 352x240", "en", make({kind(MPEG_KIND_ES), size(352, 240)}, ntsc), "MPEG_ES_NTSC", 0},
      {__LINE__, "ES 704x288", "en", make({size(704, 288)}, es_pal), N, 0},
      {__LINE__, "ES video too fast", "en", make({field(&mpeg_stream_info::video_bitrate, 9800001)}, es_pal), N, 0},
      {__LINE__, "ES at 50 frames/s", "en", make({rate(6)}, es_pal), N, 0},
      {__LINE__, "ES MPEG-1", "en", make({field(&mpeg_stream_info::video_codec, 1)}, es_pal), N, 0},
      // Transport streams, Main profile at Low level with AAC.
      {__LINE__, "low level AAC", "en", lowlevel, "MPEG_TS_MP_LL_AAC", ALL},
      {__LINE__, "low level AAC above 256k", "en", make({audio(128, 256001)}, lowlevel), N, ALL},
      {__LINE__, "low level AAC interlaced", "en", make({field(&mpeg_stream_info::progressive, 0)}, lowlevel), N, ALL},
      {__LINE__, "low level AAC video too fast", "en",
       make({field(&mpeg_stream_info::video_bitrate, 4000001)}, lowlevel), N, ALL},
      // 50 Hz, Main level.
      {__LINE__, "SD 50 AC-3 time-stamped", "en", make({kind(6)}, sd50), "MPEG_TS_SD_50_AC3_T", 0},
      {__LINE__, "SD 50 AC-3 plain packets", "en", make({kind(5)}, sd50), "MPEG_TS_SD_EU_ISO", 0},
      {__LINE__, "SD 50 AC-3 zero prefixes", "en", make({kind(4)}, sd50), "MPEG_TS_SD_EU", 0},
      {__LINE__, "SD EU at 44.1 kHz", "en", make({sample_rate(44100)}, sd50), "MPEG_TS_SD_EU", ALL},
      {__LINE__, "SD EU 221:100 aspect", "en", make({aspect(4)}, sd50), "MPEG_TS_SD_EU", ALL},
      {__LINE__, "SD 50 progressive", "en", make({progressive()}, sd50), N, ALL},
      {__LINE__, "SD 50 CIF progressive", "en", make({kind(6), size(352, 288), progressive()}, sd50),
       "MPEG_TS_SD_50_AC3_T", 0},
      {__LINE__, "SD 50 AC-3 above 448k", "en", make({audio(16, 448001)}, sd50), N, ALL},
      {__LINE__, "SD 50 wrong height", "en", make({size(720, 480)}, sd50), N, ALL},
      {__LINE__, "SD 50 DTS", "en", make({audio(32, 1536000)}, sd50), "MPEG_TS_HD_DTS", ISO_T},
      {__LINE__, "SD 50 DTS 544 wide", "en", make({audio(32, 1536000), size(544, 576)}, sd50), N, ALL},
      {__LINE__, "SD 50 Layer II time-stamped", "en", make({kind(6), audio(6, 384000)}, sd50), "MPEG_TS_SD_50_L2_T", 0},
      {__LINE__, "SD 50 Layer II plain", "en", make({kind(5), audio(6, 384000)}, sd50), "MPEG_TS_SD_EU_ISO", 0},
      {__LINE__, "SD 50 Layer II above 384k", "en", make({kind(5), audio(6, 384001)}, sd50), N, 0},
      {__LINE__, "SD 50 MPEG-1 Layer I 448k", "en", make({audio(5, 448000)}, sd50), "MPEG_TS_SD_EU", ALL},
      {__LINE__, "SD 50 AAC", "en", make({audio(129, 128000)}, sd50), N, ALL},
      {__LINE__, "SD 50 no audio", "en", make({audio(0, 0)}, sd50), N, ALL},
      // 50 Hz, High levels.
      {__LINE__, "HD 50 DTS", "en", make({audio(32, 1536000)}, hd50), "MPEG_TS_HD_DTS", ISO_T},
      {__LINE__, "HD 50 DTS 1280x1080 progressive", "en", make({audio(32, 1536000), size(1280, 1080), progressive()}, hd50),
       "MPEG_TS_HD_DTS", ISO_T},
      {__LINE__, "HD 50 DTS at 25", "en", make({audio(32, 1536000), rate(3)}, hd50), N, ALL},
      {__LINE__, "HD 50 Layer II 1440 High-1440", "en", make({audio(6, 384000), size(1440, 1080), pl(70)}, hd50),
       "MPEG_TS_HD_50_L2", ISO_T},
      {__LINE__, "HD 50 Layer II 1920", "en", make({audio(6, 384000)}, hd50), "MPEG_TS_HD_X_50_L2", ISO_T},
      {__LINE__, "HD 50 Layer II 1440 High", "en", make({audio(6, 384000), size(1440, 1080)}, hd50),
       "MPEG_TS_HD_X_50_L2", ISO_T},
      {__LINE__, "HD 50 Layer II progressive", "en", make({audio(6, 384000), progressive()}, hd50), N, ALL},
      {__LINE__, "HD 50 AC-3", "en", hd50, N, ALL},
      {__LINE__, "50 Hz High profile", "en", make({pl(0x14)}, hd50), N, ALL},
      // 60 Hz, Main level.
      {__LINE__, "Japan Layer II", "jp", make({kind(6), audio(6, 384000)}, sd60), "MPEG_TS_SD_JP_MPEG1_L2_T", 0},
      {__LINE__, "jpn is no region", "jpn", make({kind(6), audio(6, 384000)}, sd60), "MPEG_TS_SD_60_L2_T", 0},
      {__LINE__, "Korea 704 AC-3", "ko", make({size(704, 480)}, sd60), "MPEG_TS_SD_KO", ALL},
      {__LINE__, "Korea 704 AC-3 640k", "ko", make({size(704, 480), audio(16, 640000)}, sd60), "MPEG_TS_SD_KO_XAC3", ALL},
      {__LINE__, "Korea 640 4:3", "ko", make({size(640, 480), aspect(2), kind(5)}, sd60), "MPEG_TS_SD_KO_ISO", 0},
      {__LINE__, "kor is no region", "kor", make({size(704, 480)}, sd60), "MPEG_TS_SD_NA", ALL},
      {__LINE__, "Korea film rate interlaced", "ko", make({size(704, 480), rate(1)}, sd60), N, ALL},
      {__LINE__, "Korea 720 wide goes on to NA", "ko", make({kind(5)}, sd60), "MPEG_TS_SD_NA_ISO", 0},
      {__LINE__, "SD 60 DTS", "en", make({audio(32, 1536000)}, sd60), "MPEG_TS_HD_DTS", ISO_T},
      {__LINE__, "SD 60 DTS progressive", "en", make({audio(32, 1536000), progressive()}, sd60), N, ALL},
      {__LINE__, "SD 60 Layer II time-stamped", "en", make({kind(6), audio(6, 384000)}, sd60), "MPEG_TS_SD_60_L2_T", 0},
      {__LINE__, "SD 60 Layer II SIF", "en", make({kind(6), audio(6, 384000), size(352, 240), progressive()}, sd60),
       "MPEG_TS_SD_60_L2_T", 0},
      {__LINE__, "SD 60 Layer II SIF plain", "en", make({kind(5), audio(6, 384000), size(352, 240), progressive()}, sd60),
       N, 0},
      {__LINE__, "SD 60 Layer II 44.1 kHz", "en", make({audio(6, 384000), sample_rate(44100)}, sd60),
       "MPEG_TS_SD_NA_MPEG1_L2", ISO_T},
      {__LINE__, "SD 60 Layer II above 384k", "en", make({audio(6, 384001)}, sd60), N, ALL},
      {__LINE__, "SD 60 AAC", "en", make({kind(6), audio(129, 256000), aspect(2), rate(7)}, sd60), "MPEG_TS_JP_T", 0},
      {__LINE__, "SD 60 AAC plain", "en", make({kind(5), audio(129, 256000)}, sd60), N, 0},
      {__LINE__, "SD 60 AC-3 640 wide", "en", make({kind(6), size(640, 480), aspect(2)}, sd60), "MPEG_TS_SD_60_AC3_T", 0},
      {__LINE__, "SD 60 AC-3 NA", "en", sd60, "MPEG_TS_SD_NA", ALL},
      {__LINE__, "SD 60 AC-3 NA 640k", "en", make({audio(16, 640000)}, sd60), "MPEG_TS_SD_NA_XAC3", ALL},
      {__LINE__, "SD 60 AC-3 above 640k", "en", make({audio(16, 640001)}, sd60), N, ALL},
      {__LINE__, "SD 60 AC-3 SIF", "en", make({size(352, 240)}, sd60), N, ALL},
      {__LINE__, "NA 720 progressive 29.97", "en", make({progressive()}, sd60), "MPEG_TS_SD_NA", ALL},
      {__LINE__, "NA 720 progressive 30", "en", make({progressive(), rate(5)}, sd60), N, ALL},
      {__LINE__, "NA 704 progressive film", "en", make({size(704, 480), progressive(), rate(1)}, sd60), "MPEG_TS_SD_NA", ALL},
      {__LINE__, "NA 704 interlaced film", "en", make({size(704, 480), rate(2)}, sd60), N, ALL},
      {__LINE__, "NA 640 square 60", "en", make({kind(5), size(640, 480), aspect(1), rate(8)}, sd60),
       "MPEG_TS_SD_NA_ISO", 0},
      {__LINE__, "NA 640 16:9", "en", make({kind(5), size(640, 480)}, sd60), N, 0},
      {__LINE__, "NA 544 progressive 4:3", "en", make({size(544, 480), aspect(2), progressive()}, sd60), "MPEG_TS_SD_NA",
       ALL},
      {__LINE__, "NA 544 progressive 16:9", "en", make({size(544, 480), progressive()}, sd60), N, ALL},
      {__LINE__, "NA 480 interlaced at 30", "en", make({size(480, 480), rate(5)}, sd60), N, ALL},
      {__LINE__, "SD 60 wrong size", "en", make({size(720, 576)}, sd60), N, ALL},
      {__LINE__, "SD 60 MP3 audio", "en", make({audio(7, 128000)}, sd60), N, ALL},
      // 60 Hz, High levels.
      {__LINE__, "Korea HD 1080i", "ko", hd60, "MPEG_TS_HD_KO", ALL},
      {__LINE__, "Korea HD 640k", "ko", make({audio(16, 640000)}, hd60), "MPEG_TS_HD_KO_XAC3", ALL},
      {__LINE__, "Korea HD 720p", "ko", make({size(1280, 720), progressive()}, hd60), "MPEG_TS_HD_KO", ALL},
      {__LINE__, "Korea HD-level 704 at 59.94", "ko", make({size(704, 480), rate(7)}, hd60), "MPEG_TS_HD_KO", ALL},
      {__LINE__, "Korea HD-level 704 at 29.97", "ko", make({size(704, 480)}, hd60), N, ALL},
      {__LINE__, "Korea HD above 640k", "ko", make({audio(16, 640001)}, hd60), N, ALL},
      {__LINE__, "HD NA 1080i", "en", hd60, "MPEG_TS_HD_NA", ALL},
      {__LINE__, "HD NA 1080i 640k", "en", make({audio(16, 640000)}, hd60), "MPEG_TS_HD_NA_XAC3", ALL},
      {__LINE__, "HD NA above 640k", "en", make({audio(16, 640001)}, hd60), N, ALL},
      {__LINE__, "HD NA 720p square", "en", make({size(1280, 720), progressive(), aspect(1), rate(7)}, hd60),
       "MPEG_TS_HD_NA", ALL},
      {__LINE__, "HD NA 720 interlaced", "en", make({size(1280, 720)}, hd60), N, ALL},
      {__LINE__, "HD NA 1440 square", "en", make({size(1440, 1080), aspect(1)}, hd60), N, ALL},
      {__LINE__, "HD NA 1280x1080", "en", make({size(1280, 1080)}, hd60), "MPEG_TS_HD_NA", ALL},
      {__LINE__, "HD NA 1080p at 59.94", "en", make({progressive(), rate(7)}, hd60), N, ALL},
      {__LINE__, "HD NA 1080i film", "en", make({rate(1)}, hd60), N, ALL},
      {__LINE__, "HD NA 1080 4:3", "en", make({aspect(2)}, hd60), N, ALL},
      {__LINE__, "HD-level 704 at 59.94", "en", make({size(704, 480), rate(7)}, hd60), "MPEG_TS_SD_NA", ALL},
      {__LINE__, "HD-level 640 square at 60", "en", make({size(640, 480), aspect(1), rate(8)}, hd60), "MPEG_TS_SD_NA",
       ALL},
      {__LINE__, "HD-level 640 16:9", "en", make({size(640, 480), rate(8)}, hd60), N, ALL},
      {__LINE__, "HD-level 704 at 29.97", "en", make({size(704, 480)}, hd60), N, ALL},
      {__LINE__, "HD-level 704 640k", "en", make({size(704, 480), rate(7), audio(16, 640000)}, hd60),
       "MPEG_TS_SD_NA_XAC3", ALL},
      {__LINE__, "HD 60 DTS", "en", make({audio(32, 1536000)}, hd60), "MPEG_TS_HD_DTS", ISO_T},
      {__LINE__, "HD 60 DTS 4:3", "en", make({audio(32, 1536000), aspect(2)}, hd60), N, ALL},
      {__LINE__, "HD 60 Layer II 1440 High-1440", "en", make({audio(6, 384000), size(1440, 1080), pl(70)}, hd60),
       "MPEG_TS_HD_60_L2", ISO_T},
      {__LINE__, "HD 60 Layer II 1920", "en", make({audio(6, 384000)}, hd60), "MPEG_TS_HD_X_60_L2", ISO_T},
      {__LINE__, "HD 60 Layer II 44.1 kHz", "en", make({audio(6, 384000), sample_rate(44100)}, hd60),
       "MPEG_TS_HD_NA_MPEG1_L2", ISO_T},
      {__LINE__, "HD 60 Layer II 720i", "en", make({audio(6, 384000), size(1280, 720)}, hd60), N, ALL},
      {__LINE__, "HD 60 Layer II above 384k", "en", make({audio(6, 384001)}, hd60), N, ALL},
      {__LINE__, "HD 60 AAC 1080i", "en", make({kind(6), audio(129, 256000)}, hd60), "MPEG_TS_JP_T", 0},
      {__LINE__, "HD 60 AAC 720p", "en", make({kind(6), audio(129, 256000), size(1280, 720), progressive(), rate(7)}, hd60),
       "MPEG_TS_JP_T", 0},
      {__LINE__, "High-1440 AAC 480p", "en",
       make({kind(6), audio(129, 256000), pl(70), size(720, 480), progressive(), rate(7)}, hd60), "MPEG_TS_JP_T", 0},
      {__LINE__, "High-1440 AAC 1080i", "en", make({kind(6), audio(129, 256000), pl(70)}, hd60), N, 0},
      {__LINE__, "HD 60 AAC plain", "en", make({kind(5), audio(129, 256000)}, hd60), N, 0},
      {__LINE__, "HD 60 MP3", "en", make({audio(7, 128000)}, hd60), N, ALL},
      {__LINE__, "60 Hz other level", "en", make({pl(0x4A)}, hd60), N, ALL},
      {__LINE__, "unknown frame rate", "en", make({rate(0)}, hd60), N, ALL},
      // H.264.
      {__LINE__, "AVC 50", "en", avc(3), "AVC_TS_HD_50_AC3", ALL},
      {__LINE__, "AVC 50 fields", "en", avc(6), "AVC_TS_HD_50_AC3", ALL},
      {__LINE__, "AVC 60", "en", avc(7), "AVC_TS_HD_60_AC3", ALL},
      {__LINE__, "AVC 29.97", "en", avc(4), "AVC_TS_HD_60_AC3", ALL},
      {__LINE__, "AVC 24", "en", avc(2), "AVC_TS_HD_24_AC3", ALL},
      {__LINE__, "AVC 30", "en", avc(5), N, ALL},
      {__LINE__, "AVC Main 3.0", "en", make({pl(77 << 8 | 30)}, avc(3)), "AVC_TS_HD_50_AC3", ALL},
      {__LINE__, "AVC level 4.2", "en", make({pl(100 << 8 | 42)}, avc(3)), N, ALL},
      {__LINE__, "AVC level 2.9", "en", make({pl(100 << 8 | 29)}, avc(3)), N, ALL},
      {__LINE__, "AVC Baseline", "en", make({pl(66 << 8 | 30)}, avc(3)), N, ALL},
      {__LINE__, "AVC AC-3 640k", "en", make({audio(16, 640000)}, avc(3)), "AVC_TS_HD_50_AC3", ALL},
      {__LINE__, "AVC AC-3 above 640k", "en", make({audio(16, 640001)}, avc(3)), N, ALL},
      {__LINE__, "AVC AAC", "en", make({audio(129, 128000)}, avc(3)), N, ALL},
      // Nothing else has a name.
      {__LINE__, "several programs", "en", make({kind(7)}, hd60), N, 0},
      {__LINE__, "not recognised", "en", make({kind(0)}, vcd()), N, 0},
      {__LINE__, "MPEG-1 video in a transport stream", "en", make({field(&mpeg_stream_info::video_codec, 1)}, hd60), N,
       ALL},
  };
  for (const ProfileRow &r : rows) {
    // Set anew for each row, because the mapping takes the region from the setting and not from
    // the record.
    upnp_ini_file_setPropertyByKey(UPNP_INI_LANGUAGE, r.language);
    // Had the store refused the language, the row would run under the one before it and the
    // failure would look like a mapping error; the assertion ends the test instead. The getter may
    // give null, which ASSERT_STREQ would not treat as equal to an empty string.
    ASSERT_STREQ(upnp_ini_file_getString(UPNP_INI_LANGUAGE) ? upnp_ini_file_getString(UPNP_INI_LANGUAGE) : "",
                 r.language);
    std::vector<int32_t> kinds;
    // The mask separates two uses of kind 0: a transport stream row, tried as three kinds, and the
    // "not recognised" row, whose mask is 0 and which is checked as kind 0 itself.
    if (r.info.kind == 0 && r.offered != 0)
      kinds = {MPEG_KIND_TS_ZERO_PREFIX, MPEG_KIND_TS, MPEG_KIND_TS_TIMESTAMPED};
    else
      kinds = {r.info.kind};
    for (int32_t k : kinds) {
      // Names the table row and the kind, since a failure in this loop would otherwise point at
      // the same EXPECT_EQ for every row.
      SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.what << ", kind " << k);
      // A copy, because the row is const and serves up to three kinds.
      mpeg_stream_info s = r.info;
      s.kind = k;
      // The name comes back as an allocated string that the caller frees, or as null when no
      // profile fits.
      char *name = mpeg_map_dlna_profile(&s);
      // Compared before the release below; text() copies the characters into a std::string.
      EXPECT_EQ(text(name), expected_for(r, k));
      if (name) upnp_free_impl(name);
    }
  }
}

// Kinds 4 and 6, whose packets carry a zero prefix or a time stamp, have a MIME type of their own;
// plain packets, kind 5, share video/mpeg with program and elementary streams. Kinds 0 and 7 get
// none.
TEST(MpegMimeType, FollowsTheContainer) {
  const struct {
    int32_t kind;
    const char *mime;
  } rows[] = {
      {0, nullptr}, {1, "video/mpeg"}, {2, "video/mpeg"}, {3, "video/mpeg"}, {4, "video/vnd.dlna.mpeg-tts"},
      {5, "video/mpeg"}, {6, "video/vnd.dlna.mpeg-tts"}, {7, nullptr},
  };
  for (const auto &r : rows) {
    // All fields but kind are zero, so the type has to follow from the container alone, without
    // codec or picture size.
    mpeg_stream_info s{};
    s.kind = r.kind;
    // Starts as null, so a mapping that writes nothing is compared as "<null>" and not as a stray
    // pointer, and the release below is skipped.
    char *mime = nullptr;
    mpeg_map_mimetype(&s, &mime);
    EXPECT_EQ(text(mime), text(r.mime)) << "kind " << r.kind;
    if (mime) upnp_free_impl(mime);
  }
}

}  // namespace
