/*
 * Maps the measured properties of an MPEG stream to a DLNA profile name and to a MIME type.
 * profile_name branches on the container kind, and for transport streams on the video codec, into
 * functions that test picture, rate and audio limits and return a name or an empty string. An
 * empty string travels up unchanged and becomes a null pointer in mpeg_map_dlna_profile. Nothing
 * is kept between calls; besides the stream record, the result depends on the language setting,
 * which is read for MPEG-2 transport streams at the 60 Hz and film rates.
 */
#include "mpeg_dlna_profile.h"

#include <cstring>
#include <string>

#include "upnp_ini_file_server.h"
#include "upnp_mem.h"

namespace {

// Korea and Japan add names that are tried before the general 60 Hz ones; the 50 Hz functions take
// no region.
enum class region { none, korea, japan };

// Which of the three transport-stream variants a family has.
enum variants : int { PLAIN = 1, ISO = 2, TIMED = 4, ALL = PLAIN | ISO | TIMED, ISO_T = ISO | TIMED };

// The stream's kind picks the variant: time-stamped packets "_T", plain
// 188-byte packets "_ISO", zero-prefixed 192-byte packets the bare name.
// Empty when the family has no name for the kind.
std::string variant(const mpeg_stream_info &s, const char *base, int offered = ALL) {
  // The kind and its bit in offered must both match. MPEG_KIND_TS with "MPEG_TS_SD_EU" gives
  // "MPEG_TS_SD_EU_ISO", while a zero-prefixed stream in a family offered as ISO_T gives the empty
  // string.
  if (s.kind == MPEG_KIND_TS_TIMESTAMPED && (offered & TIMED)) return std::string(base) + "_T";
  if (s.kind == MPEG_KIND_TS && (offered & ISO)) return std::string(base) + "_ISO";
  if (s.kind == MPEG_KIND_TS_ZERO_PREFIX && (offered & PLAIN)) return base;
  return "";
}

bool one_of(int32_t value, std::initializer_list<int32_t> values) {
  for (int32_t v : values)
    if (v == value) return true;
  return false;
}

bool tv_aspect(const mpeg_stream_info &s) { return s.aspect_ratio == 2 || s.aspect_ratio == 3; }
bool sd_width(int32_t width) { return one_of(width, {352, 480, 544, 704, 720}); }
bool picture(const mpeg_stream_info &s, int32_t width, int32_t height) {
  return s.width == width && s.height == height;
}
bool interlaced(const mpeg_stream_info &s) { return s.progressive == 0; }
// Splits the MPEG-2 profile_level byte: bits 4 to 6 are the profile and the low four bits the
// level. 72 (0x48) gives profile 4 and level 8, 70 (0x46) gives 4 and 6, 68 (0x44) gives 4 and 4.
int32_t profile_of(const mpeg_stream_info &s) { return (s.profile_level >> 4) & 7; }
int32_t level_of(const mpeg_stream_info &s) { return s.profile_level & 0xF; }

region region_setting() {
  const char *language = upnp_ini_file_getString(UPNP_INI_LANGUAGE);
  if (!language) return region::none;
  // The comparison is exact, so "KO" or "ko-KR" counts as no region, just like a missing setting.
  if (strcmp(language, "ko") == 0) return region::korea;
  if (strcmp(language, "jp") == 0) return region::japan;
  return region::none;
}

// AC-3 names by audio bit rate: up to 448000 the plain name, up to 640000
// its XAC3 twin, above none.
std::string by_ac3_rate(const mpeg_stream_info &s, const char *name, const char *xac3_name) {
  // Both limits are inclusive: 448000 still takes the plain name and 448001 the twin. A caller
  // that does not check the upper limit itself relies on the empty string below.
  if (s.audio_bitrate <= 448000) return variant(s, name);
  if (s.audio_bitrate <= 640000) return variant(s, xac3_name);
  return "";
}

// ---- program streams ----

std::string mpeg1_system(const mpeg_stream_info &s) {
  // Height and frame rate code go together: 240 lines need code 1 or 4, 288 lines need code 3. One
  // failed condition leaves the stream without a name, since MPEG-1 system streams have no second
  // choice here.
  bool vcd = s.width == 352 && s.video_codec == MPEG_VIDEO_MPEG1 &&
             ((s.height == 240 && one_of(s.frame_rate_code, {1, 4})) || (s.height == 288 && s.frame_rate_code == 3)) &&
             s.video_bitrate <= 1152000 && s.first_pack_offset == 2324 && s.audio_codec == 6 &&
             s.audio_bitrate == 224000 && s.audio_channels == 2 && s.sample_rate == 44100;
  return vcd ? "MPEG1" : "";
}

// The picture heights of the SD program and elementary stream names:
// width 352 also takes the half height.
bool sd_height(const mpeg_stream_info &s, int32_t full, int32_t half) {
  // With 480 and 240, both 352 x 240 and 352 x 480 fit, but 720 x 240 does not.
  return s.width == 352 ? (s.height == half || s.height == full) : s.height == full;
}

std::string mpeg2_program(const mpeg_stream_info &s) {
  int32_t profile = profile_of(s), level = level_of(s);
  // In MPEG-2 a larger code means a simpler profile or a lower level, so this takes main profile
  // at main level and whatever is below it. Each path through the block returns, so a stream that
  // fails here never reaches the HD test.
  if (profile >= 4 && level >= 8) {
    bool ok = tv_aspect(s) && s.video_bitrate <= 9800000 && s.first_pack_offset == 2048 && s.bitrate <= 10080000 &&
              s.audio_streams <= 2 && s.video_streams == 1 && s.video_codec == MPEG_VIDEO_MPEG2 && sd_width(s.width);
    bool xac3 = false, dts = false;
    // Codec 0 skips the audio tests, and such a stream can still take the plain NTSC or PAL name.
    if (s.audio_codec != 0) {
      if (s.sample_rate != 48000) ok = false;
      switch (s.audio_codec) {
        case MPEG_AUDIO_LPCM:
          // The channel test must come first because it guards the division. At the required 48000
          // Hz, 768000 bit/s per channel means 16-bit samples: two channels at 1536000 pass.
          ok = ok && s.audio_channels > 0 && s.audio_bitrate / s.audio_channels == 768000;
          break;
        case MPEG_AUDIO_AC3:
          ok = ok && s.audio_bitrate >= 64000 && s.audio_bitrate <= 640000;
          // Only picks the name; a rate above 640000 has already cleared ok.
          xac3 = s.audio_bitrate > 448000;
          break;
        case 6:
          ok = ok && s.audio_bitrate >= 64000 && s.audio_bitrate <= (s.audio_channels == 1 ? 192000 : 384000);
          break;
        case MPEG_AUDIO_DTS:
          dts = true;
          break;
        default:
          ok = false;
      }
    }
    if (!ok) return "";
    // Frame rate code and height must agree, so 720 x 576 at code 4 gets no name. DTS has one name
    // for both systems, while LPCM, codec 6 and silent streams take the plain one.
    if (s.frame_rate_code == 4 && sd_height(s, 480, 240))
      return xac3 ? "MPEG_PS_NTSC_XAC3" : dts ? "MPEG_PS_SD_DTS" : "MPEG_PS_NTSC";
    if (s.frame_rate_code == 3 && sd_height(s, 576, 288))
      return xac3 ? "MPEG_PS_PAL_XAC3" : dts ? "MPEG_PS_SD_DTS" : "MPEG_PS_PAL";
    return "";
  }
  // With profile 4, levels of 8 and more were handled above, so only 4 to 7 arrive here. DTS is
  // the only audio that has a name at these levels.
  if (profile == 4 && level >= 4 && s.audio_codec == MPEG_AUDIO_DTS) {
    bool film_or_tv = one_of(s.frame_rate_code, {3, 4});
    bool size = (one_of(s.width, {1920, 1440, 1280}) && s.height == 1080 && film_or_tv) ||
                (picture(s, 1280, 720) && one_of(s.frame_rate_code, {6, 7}) && s.progressive) ||
                (picture(s, 960, 1280) && film_or_tv);
    if (size && s.aspect_ratio == 3 && s.first_pack_offset == 2048 && s.bitrate <= 30240000 &&
        s.video_streams == 1 && s.video_codec == MPEG_VIDEO_MPEG2)
      return "MPEG_PS_HD_DTS";
  }
  return "";
}

std::string mpeg2_elementary(const mpeg_stream_info &s) {
  // Only video properties count here; the pack offset, the total bit rate and the audio fields are
  // not consulted.
  bool ok = profile_of(s) >= 4 && level_of(s) >= 8 && s.video_codec == MPEG_VIDEO_MPEG2 &&
            s.video_bitrate <= 9800000 && tv_aspect(s) && sd_width(s.width);
  if (!ok) return "";
  if (s.frame_rate_code == 4 && sd_height(s, 480, 240)) return "MPEG_ES_NTSC";
  if (s.frame_rate_code == 3 && sd_height(s, 576, 288)) return "MPEG_ES_PAL";
  return "";
}

// ---- MPEG-2 transport streams, 50 Hz ----

// 352 x 288 must be progressive at 25 frames/s, every other size interlaced.
bool scan_rule_50(const mpeg_stream_info &s) {
  return picture(s, 352, 288) ? s.frame_rate_code == 3 && s.progressive : interlaced(s);
}

bool eu_aspect(const mpeg_stream_info &s) { return one_of(s.aspect_ratio, {2, 3, 4}); }

std::string ts_50_main_level(const mpeg_stream_info &s) {
  if (!((sd_width(s.width) && s.height == 576) || picture(s, 352, 288))) return "";
  // Opens the two names that exist only for time-stamped packets, which are tried before the
  // general one. Interlaced 720 x 576 AC-3 with aspect code 2 at 44100 Hz fails here but still
  // gets "MPEG_TS_SD_EU_T".
  bool timed_48k = s.kind == MPEG_KIND_TS_TIMESTAMPED && s.sample_rate == 48000 && tv_aspect(s) && scan_rule_50(s);
  switch (s.audio_codec) {
    case MPEG_AUDIO_AC3:
      // Stands before both AC-3 names, so the limit holds for each of them.
      if (s.audio_bitrate > 448000) return "";
      if (timed_48k) return "MPEG_TS_SD_50_AC3_T";
      return interlaced(s) && eu_aspect(s) ? variant(s, "MPEG_TS_SD_EU") : "";
    case MPEG_AUDIO_DTS:
      return picture(s, 720, 576) && tv_aspect(s) && interlaced(s) ? variant(s, "MPEG_TS_HD_DTS", ISO_T) : "";
    case 5:
    case 6:
      if (s.audio_codec == 6 && timed_48k) return "MPEG_TS_SD_50_L2_T";
      // Codec 6 may use up to 384000 bit/s, codec 5 up to 448000.
      if (s.audio_bitrate <= (s.audio_codec == 6 ? 384000 : 448000) && interlaced(s) && eu_aspect(s))
        return variant(s, "MPEG_TS_SD_EU");
      return "";
    default:
      return "";
  }
}

std::string ts_50_high_level(const mpeg_stream_info &s) {
  if (s.audio_codec == MPEG_AUDIO_DTS) {
    bool size = (picture(s, 1920, 1080) && interlaced(s)) || (picture(s, 1280, 1080) && s.progressive);
    return s.frame_rate_code == 6 && s.aspect_ratio == 3 && size ? variant(s, "MPEG_TS_HD_DTS", ISO_T) : "";
  }
  if (s.audio_codec == 6 && s.audio_bitrate <= 384000 && s.sample_rate == 48000 && one_of(s.width, {1920, 1440}) &&
      s.height == 1080 && interlaced(s) && s.aspect_ratio == 3) {
    // Only 1440 wide pictures at profile_level 70 take the name without X. The same 1440 x 1080
    // picture at 68 becomes "MPEG_TS_HD_X_50_L2", as does any 1920 wide one.
    bool x = !(s.profile_level == 70 && s.width == 1440);
    return variant(s, x ? "MPEG_TS_HD_X_50_L2" : "MPEG_TS_HD_50_L2", ISO_T);
  }
  return "";
}

// ---- MPEG-2 transport streams, 60 Hz and film ----

bool ntsc_rate(const mpeg_stream_info &s) { return one_of(s.frame_rate_code, {4, 7}); }

// The North American SD sizes and rates (height 480).
bool na_rule(const mpeg_stream_info &s) {
  int32_t fr = s.frame_rate_code;
  // Looks at the width alone and trusts the caller to have settled the height; ts_60_main_level
  // rejects 240 lines before it asks. Another caller has to do the same.
  switch (s.width) {
    case 720:
      return tv_aspect(s) && (interlaced(s) ? ntsc_rate(s) : fr == 4);
    case 704:
    case 640: {
      bool aspect = s.width == 704 ? tv_aspect(s) : one_of(s.aspect_ratio, {1, 2});
      // Interlaced pictures may not use codes 1 and 2, progressive ones may not use 7 and 8; 4 and
      // 5 suit both.
      return aspect && (interlaced(s) ? one_of(fr, {4, 5, 7, 8}) : one_of(fr, {1, 2, 4, 5}));
    }
    case 352:
    case 480:
    case 544:
      return interlaced(s) ? tv_aspect(s) && ntsc_rate(s) : s.aspect_ratio == 2 && fr == 4;
    default:
      return false;
  }
}

// 352 x 240 progressive at 29.97 frames/s, other sizes interlaced at
// 29.97 or 59.94 fields.
bool scan_rule_60(const mpeg_stream_info &s) {
  return picture(s, 352, 240) ? s.frame_rate_code == 4 && s.progressive : ntsc_rate(s) && interlaced(s);
}

std::string ts_60_main_level(const mpeg_stream_info &s, region where) {
  if (!((one_of(s.width, {352, 480, 544, 640, 704, 720}) && s.height == 480) || picture(s, 352, 240))) return "";
  bool timed = s.kind == MPEG_KIND_TS_TIMESTAMPED;
  // Must precede the switch, where codec 6 at 48000 Hz would take "MPEG_TS_SD_60_L2_T" instead. A
  // stream that fails the Japanese test goes on to the general names.
  if (where == region::japan && timed && one_of(s.width, {720, 544, 480}) && tv_aspect(s) && ntsc_rate(s) &&
      interlaced(s) && s.audio_codec == 6 && s.audio_bitrate <= 384000)
    return "MPEG_TS_SD_JP_MPEG1_L2_T";
  // A Korean stream that misses the size, scan or bit rate rule is not rejected; it falls through
  // to the general AC-3 case.
  if (where == region::korea && s.audio_codec == MPEG_AUDIO_AC3) {
    bool size = (s.width == 704 && tv_aspect(s)) || (picture(s, 640, 480) && s.aspect_ratio == 2);
    if (one_of(s.frame_rate_code, {1, 2}) && !s.progressive) size = false;
    if (size && s.audio_bitrate <= 640000) return by_ac3_rate(s, "MPEG_TS_SD_KO", "MPEG_TS_SD_KO_XAC3");
  }
  switch (s.audio_codec) {
    case MPEG_AUDIO_DTS:
      return picture(s, 720, 480) && tv_aspect(s) && ntsc_rate(s) && interlaced(s)
                 ? variant(s, "MPEG_TS_HD_DTS", ISO_T)
                 : "";
    case 6:
      // Checked first so that it limits both names of this case.
      if (s.audio_bitrate > 384000) return "";
      if (timed && s.width != 640 && s.sample_rate == 48000 && tv_aspect(s) && scan_rule_60(s))
        return "MPEG_TS_SD_60_L2_T";
      // 352 x 240 can only have the time-stamped name above; the North American names need 480
      // lines.
      if (s.height == 240 || !na_rule(s)) return "";
      return variant(s, "MPEG_TS_SD_NA_MPEG1_L2", ISO_T);
    case 129:
      return timed && one_of(s.width, {720, 544, 480}) && s.height == 480 && tv_aspect(s) && ntsc_rate(s) &&
                     interlaced(s)
                 ? "MPEG_TS_JP_T"
                 : "";
    case MPEG_AUDIO_AC3:
      if (timed && s.width == 640 && tv_aspect(s) && scan_rule_60(s)) return "MPEG_TS_SD_60_AC3_T";
      if (s.height == 240 || !na_rule(s)) return "";
      return by_ac3_rate(s, "MPEG_TS_SD_NA", "MPEG_TS_SD_NA_XAC3");
    default:
      return "";
  }
}

// The North American HD sizes and rates.
bool hd_rule(const mpeg_stream_info &s) {
  // Among the rates that reach this function, interlaced pictures keep codes 4, 5, 7 and 8 and
  // progressive ones 1, 2, 4 and 5. So 1920 x 1080 at code 7 passes only when interlaced.
  bool frame_rule = interlaced(s) ? !one_of(s.frame_rate_code, {1, 2}) : !one_of(s.frame_rate_code, {7, 8});
  if (picture(s, 1920, 1080)) return one_of(s.aspect_ratio, {1, 3}) && frame_rule;
  if (picture(s, 1280, 720)) return one_of(s.aspect_ratio, {1, 3}) && s.progressive;
  if (picture(s, 1440, 1080) || picture(s, 1280, 1080)) return s.aspect_ratio == 3 && frame_rule;
  return false;
}

std::string ts_60_high_level(const mpeg_stream_info &s, region where) {
  // A stream can announce a high level and still carry an SD picture; with AC-3 audio it then
  // takes the SD names below.
  bool sd_size = picture(s, 704, 480) || picture(s, 640, 480);
  if (where == region::korea && s.audio_codec == MPEG_AUDIO_AC3) {
    bool size = (picture(s, 1920, 1080) && interlaced(s) && s.aspect_ratio == 3 &&
                 !one_of(s.frame_rate_code, {1, 2})) ||
                (picture(s, 1280, 720) && s.progressive && s.aspect_ratio == 3) ||
                (((picture(s, 704, 480) && tv_aspect(s)) || (picture(s, 640, 480) && s.aspect_ratio == 2)) &&
                 one_of(s.frame_rate_code, {7, 8}));
    if (size && s.audio_bitrate <= 640000) return by_ac3_rate(s, "MPEG_TS_HD_KO", "MPEG_TS_HD_KO_XAC3");
  }
  switch (s.audio_codec) {
    case MPEG_AUDIO_DTS:
      return s.aspect_ratio == 3 ? variant(s, "MPEG_TS_HD_DTS", ISO_T) : "";
    case 6:
      if (s.audio_bitrate > 384000) return "";
      // The narrower L2 names go first. Interlaced 1920 x 1080 at 44100 Hz misses them and can
      // still be named through hd_rule.
      if (one_of(s.width, {1920, 1440}) && s.height == 1080 && interlaced(s) && s.aspect_ratio == 3 && ntsc_rate(s) &&
          s.sample_rate == 48000) {
        bool x = !(s.profile_level == 70 && s.width == 1440);
        return variant(s, x ? "MPEG_TS_HD_X_60_L2" : "MPEG_TS_HD_60_L2", ISO_T);
      }
      return hd_rule(s) ? variant(s, "MPEG_TS_HD_NA_MPEG1_L2", ISO_T) : "";
    case 129: {
      if (s.kind != MPEG_KIND_TS_TIMESTAMPED || !tv_aspect(s)) return "";
      // The caller lets only 68 and 70 through, so the second half of the choice is the rule for
      // 68.
      bool fits = s.profile_level == 70
                      ? picture(s, 720, 480) && s.progressive && s.frame_rate_code == 7
                      : s.progressive ? picture(s, 1280, 720) && s.frame_rate_code == 7
                                      : one_of(s.width, {1920, 1440}) && s.height == 1080 && ntsc_rate(s);
      return fits ? "MPEG_TS_JP_T" : "";
    }
    case MPEG_AUDIO_AC3:
      if (sd_size) {
        bool aspect = s.aspect_ratio == 2 || (s.width == 704 && s.aspect_ratio == 3) ||
                      (s.width == 640 && s.aspect_ratio == 1);
        if (!aspect || !one_of(s.frame_rate_code, {7, 8})) return "";
        return by_ac3_rate(s, "MPEG_TS_SD_NA", "MPEG_TS_SD_NA_XAC3");
      }
      return hd_rule(s) ? by_ac3_rate(s, "MPEG_TS_HD_NA", "MPEG_TS_HD_NA_XAC3") : "";
    default:
      return "";
  }
}

std::string mpeg2_transport(const mpeg_stream_info &s) {
  // Tested before the frame rate split, so this name carries no frame rate condition. With other
  // audio, 74 matches neither 72 nor the high levels below and ends without a name.
  if (s.profile_level == 74 && s.audio_codec == 128) {
    bool fits = s.audio_bitrate <= 256000 && picture(s, 352, 288) && tv_aspect(s) && s.progressive &&
                s.video_bitrate <= 4000000;
    return fits ? variant(s, "MPEG_TS_MP_LL_AAC") : "";
  }
  bool high = s.profile_level == 68 || s.profile_level == 70;
  // The frame rate code alone decides between the 50 Hz and 60 Hz families; a code in neither list
  // gives no name.
  if (one_of(s.frame_rate_code, {3, 6})) {
    if (s.profile_level == 72) return ts_50_main_level(s);
    return high ? ts_50_high_level(s) : "";
  }
  if (one_of(s.frame_rate_code, {1, 2, 4, 5, 7, 8})) {
    if (s.profile_level == 72) return ts_60_main_level(s, region_setting());
    return high ? ts_60_high_level(s, region_setting()) : "";
  }
  return "";
}

std::string avc_transport(const mpeg_stream_info &s) {
  // For H.264 the field holds two bytes, profile_idc above level_idc: 0x6428 gives 100 and 40. The
  // range below admits levels 3.0 to 4.1.
  int32_t profile_idc = (s.profile_level >> 8) & 0xFF, level_idc = s.profile_level & 0xFF;
  if (!one_of(profile_idc, {77, 100}) || level_idc < 30 || level_idc > 41) return "";
  if (s.audio_codec != MPEG_AUDIO_AC3 || s.audio_bitrate > 640000) return "";
  // Frame rate codes 5 and 8 match none of the three families and give no name.
  if (ntsc_rate(s)) return variant(s, "AVC_TS_HD_60_AC3");
  if (one_of(s.frame_rate_code, {6, 3})) return variant(s, "AVC_TS_HD_50_AC3");
  if (one_of(s.frame_rate_code, {1, 2})) return variant(s, "AVC_TS_HD_24_AC3");
  return "";
}

std::string profile_name(const mpeg_stream_info &s) {
  switch (s.kind) {
    case MPEG_KIND_PS1:
      return mpeg1_system(s);
    case MPEG_KIND_PS2:
      return mpeg2_program(s);
    case MPEG_KIND_ES:
      return mpeg2_elementary(s);
    case MPEG_KIND_TS_ZERO_PREFIX:
    case MPEG_KIND_TS:
    case MPEG_KIND_TS_TIMESTAMPED:
      if (s.video_codec == MPEG_VIDEO_MPEG2) return mpeg2_transport(s);
      if (s.video_codec == MPEG_VIDEO_H264) return avc_transport(s);
      return "";
    default:
      return "";
  }
}

}  // namespace

char *mpeg_map_dlna_profile(const mpeg_stream_info *info) noexcept {
  if (!info) return nullptr;
  // Building the name can throw when memory runs out, and an exception leaving a noexcept function
  // would end the program. Callers see the same null as for a stream without a profile.
  try {
    std::string name = profile_name(*info);
    // The copy is needed because name is destroyed on return.
    return name.empty() ? nullptr : upnp_strdup_impl(name.c_str());
  } catch (...) {
    return nullptr;
  }
}

void mpeg_map_mimetype(const mpeg_stream_info *info, char **mime) noexcept {
  // The output is cleared before info is checked, so a null info or an unknown kind leaves null.
  // An earlier pointer in *mime is overwritten without being released.
  if (!mime) return;
  *mime = nullptr;
  if (!info) return;
  switch (info->kind) {
    // Both 192-byte packet kinds share the DLNA type; plain 188-byte packets are served as
    // "video/mpeg" below.
    case MPEG_KIND_TS_ZERO_PREFIX:
    case MPEG_KIND_TS_TIMESTAMPED:
      *mime = upnp_strdup_impl("video/vnd.dlna.mpeg-tts");
      break;
    case MPEG_KIND_ES:
    case MPEG_KIND_PS1:
    case MPEG_KIND_PS2:
    case MPEG_KIND_TS:
      *mime = upnp_strdup_impl("video/mpeg");
      break;
    default:
      break;
  }
}
