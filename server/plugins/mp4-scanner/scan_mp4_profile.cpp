// The DLNA profile decision of the MP4 parser: an audio table classifies
// the audio track, a video table the video track, and the profile table
// maps the two keys with the container family to a DLNA profile name and
// MIME type. The tables are the DLNA media-format profiles this server
// announces; their order decides between overlapping rows.

#include <cstring>
#include <iterator>

#include "scan_mp4.h"
#include "scan_mp4_int.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// Turns the codec, bit rate, channel, level, picture size and frame rate values in an
// mp4_media_info into a DLNA profile name and MIME type. mp4_map_profile has audio_key and
// video_key reduce each track to one small number, tries up to five lookups in g_MP4_Profiles,
// from the exact keys to near relatives, and writes the result back into the same struct. The
// three tables are constant and scanned from the top, so row order is part of the logic. Results
// point into static storage; mp4_get_dlna_profile starts from a path instead and hands out a copy
// of the name.
const char k_audio_mp4[] = "audio/mp4";
const char k_video_mp4[] = "video/mp4";
// Compared by content in mp4_map_profile, which swaps this type and the video/mp4 one so that a
// profile borrowed from the other family does not change how the file is announced.
const char k_video_3gpp[] = "video/3gpp";

// Audio keys the decision rewrites by channel count, and the key of AMR-WB+.
constexpr int32_t k_audio_heaac = 3;
// Has its own AudioPortion row, up to 96 kbps, and is also what key 3 becomes for one or two
// channels. It is the one key for which mp4_map_profile retries with the generic class 3.
constexpr int32_t k_audio_heaac_l2 = 13;
constexpr int32_t k_audio_heaac_l3 = 19;
// An intermediate key: the AudioPortion row yields it, but audio_key replaces it by channel count
// before returning.
constexpr int32_t k_audio_heaac_v2 = 26;
constexpr int32_t k_audio_heaac_v2_l2 = 21;
constexpr int32_t k_audio_heaac_v2_l4 = 23;
// Equals the id of the matching AudioPortion row, but audio_key returns it on the codec alone.
// Change both together.
constexpr int32_t k_audio_amr_wbplus = 11;
// The video key of a file without video.
constexpr int32_t k_video_none = 1;

}  // namespace

// Columns are the key, the codec, the highest bit rate in kbps, the sampling rates and the channel
// values. The first row that fits wins, so for one codec the tighter limits stand first: codec 2
// in stereo at 44100 Hz gives key 13 at 96 kbps, key 3 at 100 and key 4 at 200. Unused places in
// the two lists are zero, which ends them for listed(). The array bound is fixed elsewhere:
// surplus rows do not compile, and missing ones become zero rows whose empty lists match nothing.
const mp4_audio_portion AudioPortion[MP4_AUDIO_PORTION_ROWS] = {
    {1, 1, 576, {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}, {1, 2}},
    {13, 2, 96, {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}, {1, 2}},
    {3, 2, 128, {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}, {1, 2}},
    {4, 2, 1440, {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}, {1, 2, 3, 4, 5, 51}},
    {14, 5, 576, {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000}, {1, 2}},
    {5, 5, 2880, {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000}, {2}},
    {15, 5, 2880, {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000},
     {1, 2, 3, 4, 5, 51}},
    {16, 5, 4032, {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000},
     {1, 2, 3, 4, 5, 51, 7, 71}},
    {26, 3, 1440, {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}, {1, 2, 3, 4, 5, 51}},
    {6, 10, 320, {32000, 44100, 48000}, {1, 2}},
    {8, 4, 0, {32000, 44100, 48000}, {20, 30, 21, 31, 22, 32}},
    {9, 8, 32, {8000}, {1}},
    {10, 6, 12, {8000}, {1, 2}},
    {11, 7, 48, {8000, 16000, 24000, 32000, 48000}, {1, 2}},
    {12, 4, 0, {}, {}},
    {17, 9, 128, {16000, 22050, 24000, 32000, 44100, 48000}, {1, 2}},
    {18, 2, 128, {16000, 22050, 24000, 32000, 44100, 48000}, {3, 4, 5, 51}},
};

// Columns are the key, the number of level pairs, the pairs of level code and kbps limit, a kbps
// limit for the whole row, and the picture sizes with a frame rate and an up-to flag. A limit of 0
// means none. The pair count must agree with the pairs written, since the scan trusts it. Rows
// overlap and the first fit wins: level -21 at 320x240 and 15 frames per second gives key 22 at
// 300 kbps, but at 500 kbps it exceeds that row's 384 and falls through to key 20.
const mp4_video_portion VideoPortion[MP4_VIDEO_PORTION_ROWS] = {
    {22, 1, {{-21, 0}}, 384,
     {{352, 288, 15, 0}, {352, 240, 18, 0}, {320, 240, 20, 0}, {320, 180, 26, 0}, {240, 180, 30, 0},
      {208, 160, 30, 0}, {176, 144, 30, 0}, {176, 120, 30, 0}, {160, 120, 30, 0}, {160, 112, 30, 0},
      {128, 96, 30, 0}}},
    {34, 1, {{-38, 0}}, 14000,
     {{1280, 720, 30, 0}, {640, 480, 60, 0}}},
    {33, 2, {{-39, 0}, {-30, 0}}, 20000,
     {{1280, 720, 60, 0}, {640, 480, 60, 0}, {1920, 1080, 60, 0}}},
    {14, 1, {{-30, 20000}}, 0,
     {{1920, 1080, 60, 1}, {1920, 1152, 50, 1}}},
    {15, 1, {{-37, 10000}}, 0,
     {{720, 576, 30, 0}, {704, 576, 30, 0}, {960, 720, 30, 0}, {704, 480, 30, 0}, {640, 480, 30, 0},
      {640, 360, 30, 0}, {544, 576, 30, 0}, {544, 480, 30, 0}, {480, 576, 30, 0}, {480, 480, 30, 0},
      {480, 360, 30, 0}, {480, 270, 30, 0}, {352, 576, 30, 0}, {352, 480, 30, 0}, {352, 288, 30, 0},
      {352, 240, 30, 0}, {320, 240, 30, 0}, {320, 180, 30, 0}, {240, 180, 30, 0}, {208, 160, 30, 0},
      {176, 144, 30, 0}, {176, 120, 30, 0}, {160, 120, 30, 0}, {160, 112, 30, 0}, {160, 90, 30, 0},
      {128, 96, 30, 0}}},
    {21, 1, {{-23, 0}}, 2000,
     {{352, 288, 30, 0}, {352, 240, 30, 0}, {320, 240, 30, 0}, {320, 180, 30, 0}, {240, 180, 30, 0},
      {208, 160, 30, 0}, {176, 144, 30, 0}, {176, 120, 30, 0}, {160, 120, 30, 0}, {160, 112, 30, 0},
      {160, 90, 30, 0}, {128, 96, 30, 0}}},
    {24, 1, {{-20, 0}}, 128,
     {{176, 144, 15, 0}}},
    {17, 2, {{-24, 0}, {-25, 0}}, 14000,
     {{1280, 720, 30, 0}, {640, 480, 60, 0}, {320, 240, 30, 0}}},
    {18, 1, {{-26, 0}}, 21000,
     {{1280, 720, 60, 0}, {640, 480, 60, 0}, {320, 240, 60, 0}}},
    {20, 4, {{-20, 0}, {-21, 0}, {-22, 0}, {-23, 0}}, 2000,
     {{352, 288, 30, 0}, {352, 240, 30, 0}, {320, 240, 30, 0}, {320, 180, 30, 0}, {240, 180, 30, 0},
      {208, 160, 30, 0}, {176, 144, 30, 0}, {176, 120, 30, 0}, {160, 120, 30, 0}, {160, 112, 30, 0},
      {160, 90, 30, 0}, {128, 96, 30, 0}}},
    {19, 5, {{-20, 0}, {-21, 0}, {-22, 0}, {-23, 0}, {-24, 0}}, 4000,
     {{720, 576, 25, 0}, {720, 480, 30, 0}, {640, 480, 30, 1}, {640, 360, 30, 0}}},
    {16, 1, {{-24, 0}}, 4000,
     {{720, 576, 25, 0}, {720, 480, 30, 0}, {640, 480, 30, 0}, {640, 360, 30, 0}}},
    {31, 1, {{-50, 0}}, 0,
     {{1920, 1080, 60, 1}, {1920, 1152, 50, 1}}},
    {2, 2, {{8, 128}, {9, 128}}, 0,
     {{176, 144, 15, 0}, {128, 96, 15, 0}}},
    {3, 4, {{8, 0}, {9, 0}, {1, 0}, {2, 0}}, 128,
     {{352, 288, 15, 0}, {320, 240, 15, 0}, {320, 180, 15, 0}, {176, 144, 30, 0}, {128, 96, 30, 0}}},
    {5, 6, {{8, 0}, {9, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, 3000,
     {{640, 480, 30, 0}, {640, 360, 30, 0}, {320, 240, 30, 0}}},
    {4, 5, {{8, 64}, {9, 128}, {1, 64}, {2, 500}, {3, 800}}, 0,
     {{352, 288, 30, 0}, {352, 240, 30, 0}, {320, 240, 30, 0}, {320, 180, 30, 0}, {240, 180, 30, 0},
      {208, 160, 30, 0}, {176, 144, 30, 0}, {176, 120, 30, 0}, {160, 120, 30, 0}, {160, 112, 30, 0},
      {160, 90, 30, 0}, {128, 96, 30, 0}}},
    {6, 7, {{240, 128}, {241, 128}, {242, 384}, {243, 768}, {247, 1500}, {244, 3000}, {245, 8000}}, 0,
     {{720, 576, 30, 0}, {720, 480, 30, 0}, {704, 576, 30, 0}, {704, 480, 30, 0}, {640, 480, 30, 0},
      {640, 360, 30, 0}, {544, 576, 30, 0}, {544, 480, 30, 0}, {480, 576, 30, 0}, {480, 480, 30, 0},
      {480, 360, 30, 0}, {480, 270, 30, 0}, {352, 576, 30, 0}, {352, 480, 30, 0}, {352, 288, 30, 0},
      {352, 240, 30, 0}, {320, 240, 30, 0}, {320, 180, 30, 0}, {240, 180, 30, 0}, {208, 160, 30, 0},
      {176, 144, 30, 0}, {176, 120, 30, 0}, {160, 120, 30, 0}, {160, 112, 30, 0}, {160, 90, 30, 0},
      {128, 96, 30, 0}}},
    {8, 6, {{240, 128}, {241, 128}, {242, 384}, {243, 768}, {247, 1500}, {244, 3000}}, 0,
     {{352, 576, 30, 0}, {352, 480, 30, 0}, {352, 288, 30, 0}, {352, 240, 30, 0}, {320, 240, 30, 0},
      {320, 180, 30, 0}, {240, 180, 30, 0}, {208, 160, 30, 0}, {176, 144, 30, 0}, {176, 120, 30, 0},
      {160, 120, 30, 0}, {160, 90, 30, 0}, {128, 96, 30, 0}}},
    {9, 1, {{-10, 0}}, 0,
     {{176, 144, 15, 0}, {128, 96, 15, 0}}},
    {10, 1, {{-11, 0}}, 0,
     {{176, 144, 15, 0}, {128, 96, 15, 0}}},
    {12, 1, {{-12, 0}}, 128,
     {{176, 144, 60, 0}, {128, 96, 60, 0}}},
    {11, 2, {{33, 384}, {34, 2000}}, 0,
     {{352, 288, 30, 0}, {352, 240, 30, 0}, {320, 240, 30, 0}, {320, 180, 30, 0}, {240, 180, 30, 0},
      {208, 160, 30, 0}, {176, 144, 30, 0}, {176, 120, 30, 0}, {160, 120, 30, 0}, {160, 112, 30, 0},
      {160, 90, 30, 0}, {128, 96, 30, 0}}},
    {13, 6, {{8, 64}, {9, 128}, {1, 64}, {2, 128}, {3, 384}, {5, 10000}}, 0,
     {{640, 480, 100, 0}, {640, 360, 100, 0}, {720, 576, 100, 0}, {720, 480, 100, 0}, {352, 288, 30, 0},
      {352, 240, 30, 0}, {320, 240, 30, 0}, {320, 180, 30, 0}, {240, 180, 30, 0}, {208, 160, 30, 0},
      {176, 144, 30, 0}, {176, 120, 30, 0}, {160, 120, 30, 0}, {160, 112, 30, 0}, {160, 90, 30, 0}}},
};

// Columns are the video key, the container system, the audio key, the profile name, the MIME type
// and the highest total kbps, 0 for no limit. Where rows share all three keys the first that
// admits the rate wins: 22, 1, 1 gives the _520 name at 400 kbps and the plain one at 600. Rows of
// systems 1, 6 and 7 have no zero key, so a track left unclassified with key 0 finds nothing
// there. The extra element is the all-zero end row, which mp4_profile_lookup does not examine.
const mp4_dlna_profile g_MP4_Profiles[MP4_PROFILE_ROWS + 1] = {
    {3, 1, 1, "MPEG4_P2_MP4_SP_L2_AAC", k_video_mp4, 300},
    {3, 1, 10, "MPEG4_P2_MP4_SP_L2_AMR", k_video_mp4, 300},
    {4, 1, 1, "MPEG4_P2_MP4_SP_AAC", k_video_mp4, 900},
    {4, 1, 3, "MPEG4_P2_MP4_SP_HEAAC", k_video_mp4, 900},
    {4, 1, 12, "MPEG4_P2_MP4_SP_ATRAC3plus", k_video_mp4, 900},
    {4, 1, 5, "MPEG4_P2_MP4_SP_AAC_LTP", k_video_mp4, 900},
    {5, 1, 1, "MPEG4_P2_MP4_SP_VGA_AAC", k_video_mp4, 0},
    {5, 1, 3, "MPEG4_P2_MP4_SP_VGA_HEAAC", k_video_mp4, 0},
    {6, 1, 1, "MPEG4_P2_MP4_ASP_AAC", k_video_mp4, 1000},
    {6, 1, 3, "MPEG4_P2_MP4_ASP_HEAAC", k_video_mp4, 1000},
    {6, 1, 4, "MPEG4_P2_MP4_ASP_HEAAC_MULT5", k_video_mp4, 1000},
    {6, 1, 12, "MPEG4_P2_MP4_ASP_ATRAC3plus", k_video_mp4, 1000},
    {7, 1, 1, "MPEG4_P2_MP4_ASP_L5_SO_AAC", k_video_mp4, 10000},
    {7, 1, 3, "MPEG4_P2_MP4_ASP_L5_SO_HEAAC", k_video_mp4, 10000},
    {7, 1, 4, "MPEG4_P2_MP4_ASP_L5_SO_HEAAC_MULT5", k_video_mp4, 10000},
    {8, 1, 1, "MPEG4_P2_MP4_ASP_L4_SO_AAC", k_video_mp4, 10000},
    {8, 1, 3, "MPEG4_P2_MP4_ASP_L4_SO_HEAAC", k_video_mp4, 10000},
    {8, 1, 4, "MPEG4_P2_MP4_ASP_L4_SO_HEAAC_MULT5", k_video_mp4, 10000},
    {9, 1, 1, "MPEG4_H263_MP4_P0_L10_AAC", k_video_mp4, 150},
    {9, 1, 5, "MPEG4_H263_MP4_P0_L10_AAC_LTP", k_video_mp4, 150},
    {15, 1, 2, "AVC_MP4_MP_SD_AAC_MULT5", k_video_mp4, 0},
    {15, 1, 13, "AVC_MP4_MP_SD_HEAAC_L2", k_video_mp4, 0},
    {15, 1, 6, "AVC_MP4_MP_SD_MPEG1_L3", k_video_mp4, 0},
    {15, 1, 8, "AVC_MP4_MP_SD_AC3", k_video_mp4, 0},
    {15, 1, 14, "AVC_MP4_MP_SD_AAC_LTP", k_video_mp4, 0},
    {15, 1, 15, "AVC_MP4_MP_SD_AAC_LTP_MULT5", k_video_mp4, 0},
    {15, 1, 16, "AVC_MP4_MP_SD_AAC_LTP_MULT7", k_video_mp4, 0},
    {15, 1, 12, "AVC_MP4_MP_SD_ATRAC3plus", k_video_mp4, 0},
    {15, 1, 17, "AVC_MP4_MP_SD_BSAC", k_video_mp4, 0},
    {16, 1, 1, "AVC_MP4_BL_L3_SD_AAC", k_video_mp4, 0},
    {19, 1, 1, "AVC_MP4_BL_L3L_SD_AAC", k_video_mp4, 0},
    {19, 1, 13, "AVC_MP4_BL_L3L_SD_HEAAC", k_video_mp4, 0},
    {17, 1, 1, "AVC_MP4_BL_L31_HD_AAC", k_video_mp4, 0},
    {18, 1, 1, "AVC_MP4_BL_L32_HD_AAC", k_video_mp4, 0},
    {21, 1, 1, "AVC_MP4_BL_L2_CIF30_AAC", k_video_mp4, 0},
    {20, 1, 2, "AVC_MP4_BL_CIF30_AAC_MULT5", k_video_mp4, 0},
    {20, 1, 13, "AVC_MP4_BL_CIF30_HEAAC_L2", k_video_mp4, 0},
    {20, 1, 6, "AVC_MP4_BL_CIF30_MPEG1_L3", k_video_mp4, 0},
    {20, 1, 8, "AVC_MP4_BL_CIF30_AC3", k_video_mp4, 0},
    {20, 1, 14, "AVC_MP4_BL_CIF30_AAC_LTP", k_video_mp4, 0},
    {20, 1, 15, "AVC_MP4_BL_CIF30_AAC_LTP_MULT5", k_video_mp4, 0},
    {20, 1, 1, "AVC_MP4_BL_CIF30_AAC_940", k_video_mp4, 940},
    {20, 1, 17, "AVC_MP4_BL_CIF30_BSAC", k_video_mp4, 0},
    {20, 1, 18, "AVC_MP4_BL_CIF30_BSAC_MULT5", k_video_mp4, 0},
    {22, 1, 1, "AVC_MP4_BL_CIF15_AAC_520", k_video_mp4, 520},
    {22, 1, 1, "AVC_MP4_BL_CIF15_AAC", k_video_mp4, 0},
    {22, 1, 14, "AVC_MP4_BL_CIF15_AAC_LTP", k_video_mp4, 0},
    {22, 1, 14, "AVC_MP4_BL_CIF15_AAC_LTP_520", k_video_mp4, 520},
    {22, 1, 13, "AVC_MP4_BL_CIF15_HEAAC", k_video_mp4, 0},
    {23, 1, 13, "AVC_MP4_BL_L12_CIF15_HEAAC", k_video_mp4, 0},
    {22, 1, 17, "AVC_MP4_BL_CIF15_BSAC", k_video_mp4, 0},
    {22, 1, 10, "AVC_MP4_BL_CIF15_AMR", k_video_mp4, 0},
    {24, 1, 13, "AVC_MP4_BL_L1B_QCIF15_HEAAC", k_video_mp4, 0},
    {13, 1, 1, "MPEG4_P2_MP4_SP_L5_AAC", k_video_mp4, 0},
    {26, 1, 23, "AVC_MP4_HP_HD_HEAACv2_L4", k_video_mp4, 0},
    {27, 1, 23, "AVC_MP4_HP_SD_HEAACv2_L4", k_video_mp4, 0},
    {20, 1, 13, "AVC_MP4_BL_CIF30_HEAACv2_L2", k_video_mp4, 0},
    {22, 1, 13, "AVC_MP4_BL_CIF15_HEAACv2_L2", k_video_mp4, 0},
    {12, 1, 26, "MPEG4_H263_MP4_P0_L45_HEAACv2_L2", k_video_mp4, 0},
    {2, 1, 26, "MPEG4_P2_MP4_SP_L0B_HEAACv2_L2", k_video_mp4, 0},
    {4, 1, 26, "MPEG4_P2_MP4_SP_L3_HEAACv2_L2", k_video_mp4, 0},
    {28, 1, 3, "MPEG4_P2_MP4_SP_VGA_HEAAC_res", k_video_mp4, 0},
    {28, 1, 1, "MPEG4_P2_MP4_SP_VGA_AAC_res", k_video_mp4, 0},
    {29, 1, 1, "MPEG4_P2_MP4_SP_L6_AAC", k_video_mp4, 0},
    {29, 1, 14, "MPEG4_P2_MP4_SP_L6_AAC_LTP", k_video_mp4, 0},
    {29, 1, 3, "MPEG4_P2_MP4_SP_L6_HEAAC_L2", k_video_mp4, 0},
    {6, 1, 8, "MPEG4_P2_MP4_NDSD", k_video_mp4, 0},
    {6, 1, 6, "MPEG4_P2_MP4_NDSD", k_video_mp4, 0},
    {24, 1, 26, "AVC_MP4_BL_L1B_QCIF15_HEAACv2", k_video_mp4, 0},
    {23, 1, 26, "AVC_MP4_BL_L12_CIF15_HEAACv2", k_video_mp4, 0},
    {35, 1, 20, "AVC_MP4_MP_SD_HEAAC_L4", k_video_mp4, 0},
    {34, 1, 1, "AVC_MP4_MP_HD_720p_AAC", k_video_mp4, 0},
    {33, 1, 1, "AVC_MP4_MP_HD_1080i_AAC", k_video_mp4, 0},
    {33, 1, 1, "AVC_MP4_MP_HD_AAC_MPS", k_video_mp4, 0},
    {33, 1, 32, "AVC_MP4_MP_HD_AAC_MPS", k_video_mp4, 0},
    {35, 1, 1, "AVC_MP4_MP_SD_AAC_MPS", k_video_mp4, 0},
    {35, 1, 32, "AVC_MP4_MP_SD_AAC_MPS", k_video_mp4, 0},
    {35, 1, 3, "AVC_MP4_MP_SD_HEAAC_MPS", k_video_mp4, 0},
    {35, 1, 32, "AVC_MP4_MP_SD_HEAAC_MPS", k_video_mp4, 0},
    {33, 1, 3, "AVC_MP4_MP_HD_HEAAC_MPS", k_video_mp4, 0},
    {33, 1, 32, "AVC_MP4_MP_HD_HEAAC_MPS", k_video_mp4, 0},
    {20, 1, 3, "AVC_MP4_BL_CIF30_HEAAC_MPS", k_video_mp4, 0},
    {20, 1, 32, "AVC_MP4_BL_CIF30_HEAAC_MPS", k_video_mp4, 0},
    {31, 1, 1, "AVC_MP4_HP_HD_AAC", k_video_mp4, 0},
    {31, 1, 14, "AVC_MP4_HP_HD_AAC_LTP", k_video_mp4, 0},
    {31, 1, 3, "AVC_MP4_HP_HD_HEAAC_L2", k_video_mp4, 0},
    {31, 1, 3, "AVC_MP4_HP_HD_HEAAC_MULT7", k_video_mp4, 0},
    {30, 1, 8, "AVC_MP4_NDHD", k_video_mp4, 0},
    {14, 1, 1, "AVC_MP4_MP_HD_AAC_MPS", k_video_mp4, 0},
    {1, 1, 1, "AAC_ISO", k_audio_mp4, 0},
    {1, 1, 1, "AAC_ISO_320", k_audio_mp4, 320},
    {1, 1, 14, "AAC_LTP_ISO", k_audio_mp4, 0},
    {1, 1, 15, "AAC_LTP_MULT5_ISO", k_audio_mp4, 0},
    {1, 1, 16, "AAC_LTP_MULT7_ISO", k_audio_mp4, 0},
    {1, 1, 2, "AAC_MULT5_ISO", k_audio_mp4, 0},
    {1, 1, 13, "HEAAC_L2_ISO", k_audio_mp4, 0},
    {1, 1, 19, "HEAAC_L3_ISO", k_audio_mp4, 0},
    {1, 1, 4, "HEAAC_MULT5_ISO", k_audio_mp4, 0},
    {1, 1, 13, "HEAAC_L2_ISO_320", k_audio_mp4, 320},
    {1, 1, 17, "BSAC_ISO", k_audio_mp4, 0},
    {1, 1, 18, "BSAC_MULT5_ISO", k_audio_mp4, 0},
    {1, 1, 13, "HEAACv2_L2", k_audio_mp4, 0},
    {1, 1, 13, "HEAACv2_L2_320", k_audio_mp4, 320},
    {1, 1, 21, "HEAACv2_L3", k_audio_mp4, 0},
    {1, 1, 22, "HEAACv2_MULT5", k_audio_mp4, 0},
    {1, 1, 24, "ALS_ISO", k_audio_mp4, 0},
    {1, 1, 25, "ALS_MULT5_ISO", k_audio_mp4, 0},
    {1, 1, 35, "MPEG2_AAC_MPS", k_audio_mp4, 0},
    {1, 1, 34, "AAC_MPS", k_audio_mp4, 0},
    {1, 1, 20, "HEAAC_L4", k_audio_mp4, 0},
    {1, 1, 36, "HEAAC_MULT7", k_audio_mp4, 0},
    {1, 1, 37, "HEAAC_MPS", k_audio_mp4, 0},
    {1, 1, 23, "HEAACv2_L4", k_audio_mp4, 0},
    {1, 1, 38, "HEAACv2_MULT7", k_audio_mp4, 0},
    {1, 1, 39, "HEAACv2_L2_MPS_DAB", k_audio_mp4, 0},
    {0, 2, 0, "MPEG4_P2_TS_SP_AAC", nullptr, 0},
    {0, 2, 0, "MPEG4_P2_TS_SP_MPEG1_L3", nullptr, 0},
    {0, 2, 0, "MPEG4_P2_TS_SP_MPEG2_L2", nullptr, 0},
    {0, 2, 0, "MPEG4_P2_TS_SP_AC3", nullptr, 0},
    {0, 2, 0, "MPEG4_P2_TS_ASP_AAC", nullptr, 0},
    {0, 2, 0, "MPEG4_P2_TS_ASP_MPEG1_L3", nullptr, 0},
    {0, 2, 0, "MPEG4_P2_TS_ASP_AC3", nullptr, 0},
    {0, 2, 0, "MPEG4_P2_TS_CO_AC3", nullptr, 0},
    {0, 2, 0, "MPEG4_P2_TS_CO_MPEG2_L2", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_HD_AAC_MULT5", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_HD_HEAAC_L2", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_HD_MPEG1_L3", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_HD_AC3", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_HD_AAC_LTP", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_HD_AAC_LTP_MULT5", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_HD_AAC_LTP_MULT7", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_SD_AAC_MULT5", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_SD_HEAAC_L2", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_SD_BSAC", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_SD_MPEG1_L3", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_SD_AC3", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_SD_AAC_LTP", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_SD_AAC_LTP_MULT5", nullptr, 0},
    {0, 2, 0, "AVC_TS_MP_SD_AAC_LTP_MULT7", nullptr, 0},
    {0, 2, 0, "AVC_TS_BL_CIF30_AAC_MULT5", nullptr, 0},
    {0, 2, 0, "AVC_TS_BL_CIF30_HEAAC_L2", nullptr, 0},
    {0, 2, 0, "AVC_TS_BL_CIF30_MPEG1_L3", nullptr, 0},
    {0, 2, 0, "AVC_TS_BL_CIF30_AC3", nullptr, 0},
    {0, 2, 0, "AVC_TS_BL_CIF30_AAC_940", nullptr, 0},
    {0, 2, 0, "AVC_TS_BL_CIF30_AAC_LTP", nullptr, 0},
    {0, 2, 0, "AVC_TS_BL_CIF30_AAC_LTP_MULT5", nullptr, 0},
    {0, 2, 0, "AVC_TS_BL_CIF15_AAC", nullptr, 0},
    {0, 2, 0, "AVC_TS_BL_CIF15_AAC_540", nullptr, 0},
    {0, 2, 0, "AVC_TS_BL_CIF15_AAC_LTP", nullptr, 0},
    {0, 2, 0, "AVC_TS_BL_CIF15_BSAC", nullptr, 0},
    {0, 2, 0, "AVC_TS_SD_EU", nullptr, 0},
    {0, 2, 0, "AVC_TS_HD_EU", nullptr, 0},
    {0, 2, 0, "AVC_TS_HD_EU", nullptr, 0},
    {0, 2, 0, "AVC_TS_HD_60_AC3", nullptr, 0},
    {0, 2, 0, "AVC_TS_HD_50_AC3", nullptr, 0},
    {0, 2, 0, "AVC_TS_HD_24_AC3", nullptr, 0},
    {0, 3, 0, "MPEG4_P2_TS_SP_AAC_T", nullptr, 0},
    {0, 3, 0, "MPEG4_P2_TS_SP_MPEG1_L3_T", nullptr, 0},
    {0, 3, 0, "MPEG4_P2_TS_SP_MPEG2_L2_T", nullptr, 0},
    {0, 3, 0, "MPEG4_P2_TS_SP_AC3_T", nullptr, 0},
    {0, 3, 0, "MPEG4_P2_TS_ASP_AAC_T", nullptr, 0},
    {0, 3, 0, "MPEG4_P2_TS_ASP_MPEG1_L3_T", nullptr, 0},
    {0, 3, 0, "MPEG4_P2_TS_ASP_AC3_T", nullptr, 0},
    {0, 3, 0, "MPEG4_P2_TS_CO_AC3_T", nullptr, 0},
    {0, 3, 0, "MPEG4_P2_TS_CO_MPEG2_L2_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_HD_AAC_MULT5_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_HD_HEAAC_L2_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_HD_MPEG1_L3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_HD_AC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_HD_AAC_LTP_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_HD_AAC_LTP_MULT5_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_HD_AAC_LTP_MULT7_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_SD_AAC_MULT5_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_SD_HEAAC_L2_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_SD_BSAC_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_SD_MPEG1_L3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_SD_AC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_SD_AAC_LTP_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_SD_AAC_LTP_MULT5_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_SD_AAC_LTP_MULT7_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_BL_CIF30_AAC_MULT5_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_BL_CIF30_HEAAC_L2_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_BL_CIF30_MPEG1_L3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_BL_CIF30_AC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_BL_CIF30_AAC_940_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_BL_CIF30_AAC_LTP_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_BL_CIF30_AAC_LTP_MULT5_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_BL_CIF15_AAC_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_BL_CIF15_AAC_540_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_BL_CIF15_AAC_LTP_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_BL_CIF15_BSAC_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HP_HD_HEAACv2_L4_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HP_SD_HEAACv2_L4_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_SD_EAC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HP_SD_AC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HP_SD_EAC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HP_SD_MPEG1_L2_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_SD_EU_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_MP_HD_EAC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HP_HD_AC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HP_HD_EAC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HP_HD_MPEG1_L2_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HD_EU_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HD_EU_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_JP_AAC_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HD_60_AC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HD_50_AC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HD_24_AC3_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HD_DTS_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_HD_DTSHD_HRA_T", nullptr, 0},
    {0, 3, 0, "AVC_TS_DTSHD_MA_T", nullptr, 0},
    {0, 4, 0, "MPEG4_P2_TS_SP_AAC_ISO", nullptr, 0},
    {0, 4, 0, "MPEG4_P2_TS_SP_MPEG1_L3_ISO", nullptr, 0},
    {0, 4, 0, "MPEG4_P2_TS_SP_MPEG2_L2_ISO", nullptr, 0},
    {0, 4, 0, "MPEG4_P2_TS_SP_AC3_ISO", nullptr, 0},
    {0, 4, 0, "MPEG4_P2_TS_ASP_AAC_ISO", nullptr, 0},
    {0, 4, 0, "MPEG4_P2_TS_ASP_MPEG1_L3_ISO", nullptr, 0},
    {0, 4, 0, "MPEG4_P2_TS_ASP_AC3_ISO", nullptr, 0},
    {0, 4, 0, "MPEG4_P2_TS_CO_AC3_ISO", nullptr, 0},
    {0, 4, 0, "MPEG4_P2_TS_CO_MPEG2_L2_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_HD_AAC_MULT5_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_HD_HEAAC_L2_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_HD_MPEG1_L3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_HD_AC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_HD_AAC_LTP_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_HD_AAC_LTP_MULT5_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_HD_AAC_LTP_MULT7_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_SD_AAC_MULT5_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_SD_HEAAC_L2_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_SD_BSAC_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_SD_MPEG1_L3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_SD_AC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_SD_AAC_LTP_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_SD_AAC_LTP_MULT5_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_SD_AAC_LTP_MULT7_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_BL_CIF30_AAC_MULT5_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_BL_CIF30_HEAAC_L2_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_BL_CIF30_MPEG1_L3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_BL_CIF30_AC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_BL_CIF30_AAC_940_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_BL_CIF30_AAC_LTP_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_BL_CIF30_AAC_LTP_MULT5_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_BL_CIF15_AAC_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_BL_CIF15_AAC_540_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_BL_CIF15_AAC_LTP_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_BL_CIF15_BSAC_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HP_HD_HEAACv2_L4_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HP_SD_HEAACv2_L4_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_SD_EAC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HP_SD_AC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HP_SD_EAC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HP_SD_MPEG1_L2_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_SD_EU_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_MP_HD_EAC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HP_HD_AC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HP_HD_EAC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HP_HD_MPEG1_L2_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HD_EU_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HD_EU_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HD_60_AC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HD_50_AC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HD_24_AC3_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HD_DTS_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_HD_DTSHD_HRA_ISO", nullptr, 0},
    {0, 4, 0, "AVC_TS_DTSHD_MA_ISO", nullptr, 0},
    {0, 5, 0, "MPEG4_P2_ASF_SP_G726", nullptr, 0},
    {0, 5, 0, "MPEG4_P2_ASF_ASP_L5_SO_G726", nullptr, 0},
    {0, 5, 0, "MPEG4_P2_ASF_ASP_L4_SO_G726", nullptr, 0},
    {2, 6, 1, "MPEG4_P2_3GPP_SP_L0B_AAC", k_video_3gpp, 0},
    {2, 6, 10, "MPEG4_P2_3GPP_SP_L0B_AMR", k_video_3gpp, 0},
    {9, 6, 11, "MPEG4_H263_3GPP_P0_L10_AMR_WBplus", k_video_3gpp, 150},
    {9, 6, 10, "MPEG4_H263_3GPP_P3_L10_AMR", k_video_3gpp, 150},
    {25, 6, 1, "AVC_3GPP_BL_QCIF15_AAC", k_video_3gpp, 0},
    {25, 6, 14, "AVC_3GPP_BL_QCIF15_AAC_LTP", k_video_3gpp, 0},
    {25, 6, 13, "AVC_3GPP_BL_QCIF15_HEAAC", k_video_3gpp, 0},
    {25, 6, 10, "AVC_3GPP_BL_QCIF15_AMR", k_video_3gpp, 0},
    {25, 6, 11, "AVC_3GPP_BL_QCIF15_AMR_WBplus", k_video_3gpp, 0},
    {22, 6, 11, "AVC_3GPP_BL_CIF15_AMR_WBplus", k_video_3gpp, 0},
    {20, 6, 11, "AVC_3GPP_BL_CIF30_AMR_WBplus", k_video_3gpp, 0},
    {9, 6, 10, "MPEG4_H263_3GPP_P0_L10_AMR", k_video_3gpp, 0},
    {12, 6, 10, "MPEG4_H263_3GPP_P0_L45_AMR", k_video_3gpp, 0},
    {12, 6, 11, "MPEG4_H263_3GPP_P0_L45_AMR_WBplus", k_video_3gpp, 0},
    {20, 6, 11, "AVC_3GPP_BL_CIF30_AMR_WBplus_res", k_video_3gpp, 0},
    {22, 6, 11, "AVC_3GPP_BL_CIF15_AMR_WBplus_res", k_video_3gpp, 0},
    {24, 6, 11, "AVC_3GPP_BL_L1B_QCIF15_AMR_WBplus", k_video_3gpp, 0},
    {24, 6, 10, "AVC_3GPP_BL_L1B_QCIF15_AMR", k_video_3gpp, 0},
    {2, 6, 11, "MPEG4_P2_3GPP_SP_L0B_AMR_WBplus", k_video_3gpp, 0},
    {4, 6, 11, "MPEG4_P2_3GPP_SP_L3_AMR_WBplus", k_video_3gpp, 0},
    {23, 6, 11, "AVC_3GPP_BL_L12_CIF15_AMR_WBplus", k_video_3gpp, 0},
    {1, 6, 1, "AAC_ISO", k_audio_mp4, 0},
    {1, 6, 1, "AAC_ISO_320", k_audio_mp4, 320},
    {1, 6, 14, "AAC_LTP_ISO", k_audio_mp4, 0},
    {1, 6, 15, "AAC_LTP_MULT5_ISO", k_audio_mp4, 0},
    {1, 6, 16, "AAC_LTP_MULT7_ISO", k_audio_mp4, 0},
    {1, 6, 2, "AAC_MULT5_ISO", k_audio_mp4, 0},
    {1, 6, 13, "HEAAC_L2_ISO", k_audio_mp4, 0},
    {1, 6, 19, "HEAAC_L3_ISO", k_audio_mp4, 0},
    {1, 6, 4, "HEAAC_MULT5_ISO", k_audio_mp4, 0},
    {1, 6, 13, "HEAAC_L2_ISO_320", k_audio_mp4, 320},
    {1, 6, 17, "BSAC_ISO", k_audio_mp4, 0},
    {1, 6, 18, "BSAC_MULT5_ISO", k_audio_mp4, 0},
    {1, 6, 13, "HEAACv2_L2", k_audio_mp4, 0},
    {1, 6, 13, "HEAACv2_L2_320", k_audio_mp4, 320},
    {1, 6, 21, "HEAACv2_L3", k_audio_mp4, 0},
    {1, 6, 22, "HEAACv2_MULT5", k_audio_mp4, 0},
    {1, 6, 35, "MPEG2_AAC_MPS", k_audio_mp4, 0},
    {1, 6, 34, "AAC_MPS", k_audio_mp4, 0},
    {1, 6, 20, "HEAAC_L4", k_audio_mp4, 0},
    {1, 6, 36, "HEAAC_MULT7", k_audio_mp4, 0},
    {1, 6, 37, "HEAAC_MPS", k_audio_mp4, 0},
    {1, 6, 23, "HEAACv2_L4", k_audio_mp4, 0},
    {1, 6, 38, "HEAACv2_MULT7", k_audio_mp4, 0},
    {1, 6, 39, "HEAACv2_L2_MPS_DAB", k_audio_mp4, 0},
    {1, 7, 1, "AAC_ADTS", k_audio_mp4, 0},
    {1, 7, 1, "AAC_ADTS_320", k_audio_mp4, 320},
    {1, 7, 14, "AAC_LTP_ISO", k_audio_mp4, 0},
    {1, 7, 15, "AAC_LTP_MULT5_ISO", k_audio_mp4, 0},
    {1, 7, 16, "AAC_LTP_MULT7_ISO", k_audio_mp4, 0},
    {1, 7, 2, "AAC_MULT5_ADTS", k_audio_mp4, 0},
    {1, 7, 13, "HEAAC_L2_ADTS", k_audio_mp4, 0},
    {1, 7, 19, "HEAAC_L3_ADTS", k_audio_mp4, 0},
    {1, 7, 4, "HEAAC_MULT5_ADTS", k_audio_mp4, 0},
    {1, 7, 13, "HEAAC_L2_ADTS_320", k_audio_mp4, 320},
    {1, 7, 13, "HEAACv2_L2", k_audio_mp4, 0},
    {1, 7, 13, "HEAACv2_L2_320", k_audio_mp4, 320},
    {1, 7, 21, "HEAACv2_L3", k_audio_mp4, 0},
    {1, 7, 22, "HEAACv2_MULT5", k_audio_mp4, 0},
    {1, 7, 35, "MPEG2_AAC_MPS", k_audio_mp4, 0},
    {1, 7, 34, "AAC_MPS", k_audio_mp4, 0},
    {1, 7, 20, "HEAAC_L4", k_audio_mp4, 0},
    {1, 7, 36, "HEAAC_MULT7", k_audio_mp4, 0},
    {1, 7, 37, "HEAAC_MPS", k_audio_mp4, 0},
    {1, 7, 23, "HEAACv2_L4", k_audio_mp4, 0},
    {1, 7, 38, "HEAACv2_MULT7", k_audio_mp4, 0},
    {1, 7, 39, "HEAACv2_L2_MPS_DAB", k_audio_mp4, 0},
    {0, 8, 0, "AVC_PS_HD_DTS", nullptr, 0},
    {0, 8, 0, "AVC_PS_HD_DTSHD_HRA", nullptr, 0},
    {0, 8, 0, "AVC_PS_HD_DTSHD_MA", nullptr, 0},
    {0, 8, 0, "AVC_PS_HD_DTSHD", nullptr, 0},
    {0, 8, 0, "AVC_PS_HD_DTSHD", nullptr, 0},
    {0, 8, 0, "AVC_PS_HD_DTSHD", nullptr, 0},
    {0, 0, 0, nullptr, nullptr, 0},
};

// ---- Decision ----

namespace {

// Searches a list that ends at its first zero or, when full, at its size. A value of 0 is
// therefore not found in a partly filled or empty list, so an unknown channel count or sampling
// rate does not match the unused places.
bool listed(const int32_t *list, size_t size, int32_t value) {
  // The size test comes first, because a completely filled list has no zero to stop at and list[i]
  // would be read past its end.
  for (size_t i = 0; i < size && list[i] != 0; ++i)
    if (list[i] == value) return true;
  return false;
}

// All four conditions must hold in the same row. A track with the right codec but an unlisted
// sampling rate is passed on to later rows, not rejected outright.
bool audio_matches(const mp4_audio_portion &row, const mp4_media_info *info) {
  // The limit is inclusive: 96 kbps still fits a row of 96, while 97 moves on to the next row.
  return row.audio_codec == info->audio_codec && row.max_kbps >= info->audio_kbps &&
         listed(row.channels, std::size(row.channels), info->channels) &&
         listed(row.sampling_rates, std::size(row.sampling_rates), info->sampling_rate);
}

// Classifies the audio track: a codec shortcut, then the first fitting table row, then a split of
// the two HE-AAC classes by channels. Returns 0 when no row fits. It only reads info; the caller
// stores the key.
int32_t audio_key(const mp4_media_info *info) {
  // Leaves before the table is consulted, so bit rate, channels and sampling rate cannot
  // disqualify this codec.
  if (info->audio_codec == MP4_AUDIO_AMR_WBPLUS) return k_audio_amr_wbplus;
  // Stays 0 when no row fits. Neither rewrite below touches 0, so it reaches the caller as the
  // mark of an unclassified track.
  int32_t key = 0;
  for (const mp4_audio_portion &row : AudioPortion) {
    if (audio_matches(row, info)) {
      key = row.audio_id;
      // Without the break a later, wider row would overwrite the key: codec 2 in stereo at 64 kbps
      // fits the rows of 13, 3 and 4, and must stay 13.
      break;
    }
  }
  // The HE-AAC classes split by channel count.
  if (key == k_audio_heaac) key = info->channels > 2 ? k_audio_heaac_l3 : k_audio_heaac_l2;
  // Two channels turn 26 into 21, and three or more, including the channel value 51, turn it into
  // 23. The rewrite above yields neither 26 nor any value that this one would change again.
  if (key == k_audio_heaac_v2) key = info->channels < 3 ? k_audio_heaac_v2_l2 : k_audio_heaac_v2_l4;
  return key;
}

// Compares one size entry with the track in one of two ways, chosen by its up_to flag. Width and
// height are compared each with its own side and not swapped, so a 1080x1920 picture does not fit
// an entry of 1920x1080.
bool resolution_matches(const mp4_video_resolution &entry, const mp4_media_info *info, int32_t frame_rate) {
  // Here the entry is an upper bound for the size, and the frame rate must stay strictly below its
  // value. With the entries 1920x1080 at 60 and 1920x1152 at 50, a 1920x1088 picture at 25 is too
  // high for the first but fits the second; a 1280x720 picture at 60 fits neither.
  if (entry.up_to)
    return entry.width >= info->width && entry.height >= info->height && frame_rate < entry.frame_rate;
  // Here the size must be exact and the frame rate limit is inclusive: an entry of 320x240 at 20
  // takes 20 frames per second but not 21, and it does not take a smaller picture.
  return entry.width == info->width && entry.height == info->height && entry.frame_rate >= frame_rate;
}

// Three gates in turn: the row's own bit rate limit, a level pair that fits, and a picture size
// that fits. The level and the size are matched independently, so each size in a row goes with
// each of its levels.
bool video_matches(const mp4_video_portion &row, const mp4_media_info *info) {
  // A rate equal to the limit passes. This limit applies on top of the one in the level pair, so a
  // row that sets both needs both met.
  if (row.max_kbps != 0 && row.max_kbps < info->video_kbps) return false;
  bool level = false;
  // Ends at the first pair that fits. A pair with the right code but too low a limit does not end
  // the search.
  for (int32_t i = 0; i < row.level_count && !level; ++i) {
    const mp4_video_level &pair = row.levels[i];
    // Code and limit must hold in the same pair. In the row of key 4, code 8 passes at 64 kbps and
    // fails at 65, although other codes there allow more.
    level = pair.code == info->video_level_code && (pair.max_kbps == 0 || pair.max_kbps >= info->video_kbps);
  }
  if (!level) return false;
  // The fraction is cut off before any comparison, so 29.97 counts as 29 and passes an entry of
  // 30, and 59.94 counts as 59 and passes an up-to entry of 60. A rate that is not a number
  // becomes 0, which is within the frame rate limit of each filled entry.
  int32_t frame_rate = mp4__saturate_int32(info->frame_rate);
  for (const mp4_video_resolution &entry : row.resolutions) {
    // Unused entries are zero and end the list. Without this stop, a track of unknown size, 0x0 at
    // frame rate 0, would equal such an entry and be taken as a match.
    if (entry.width == 0) break;
    // Any fitting size is enough. Order within the size list does not affect the result, unlike
    // the order of the rows themselves.
    if (resolution_matches(entry, info, frame_rate)) return true;
  }
  return false;
}

// Classifies the video track by the first fitting row. The result has two special values that must
// stay apart: 1 for a file without video, which the audio-only profiles use as their video key,
// and 0 for video that fits no row.
int32_t video_key(const mp4_media_info *info) {
  // Tested before the table so that the size and level fields are not looked at when there is no
  // video track.
  if (!info->has_video) return k_video_none;
  // First fit decides between overlapping rows: level -24 at 640x360, 30 frames per second and
  // 3000 kbps fits both the row of key 19 and that of key 16, and gets 19 because it stands first.
  for (const mp4_video_portion &row : VideoPortion)
    if (video_matches(row, info)) return row.video_id;
  // Not the same as having no video: with 0 the file cannot be announced under an audio-only
  // profile.
  return 0;
}

}  // namespace

// Finds the first profile row with exactly these three keys whose total bit rate limit admits
// total_kbps. It does no substitution of its own; mp4_map_profile calls it again with altered
// keys. The result points into the constant table, so it stays valid for the life of the program
// and is not to be freed. Null means no row.
const mp4_dlna_profile *mp4_profile_lookup(int32_t video_id, int32_t system, int32_t audio_id,
                                           int32_t total_kbps) noexcept {
  // Stops one short of the array's end. The closing all-zero row would otherwise answer a lookup
  // for 0, 0, 0 with a row that has no name.
  for (size_t i = 0; i < MP4_PROFILE_ROWS; ++i) {
    const mp4_dlna_profile &row = g_MP4_Profiles[i];
    // A row that exceeds its limit is passed over and the search goes on, which lets a later row
    // with the same keys and a higher or no limit take the file.
    if (row.video_id == video_id && row.system == system && row.audio_id == audio_id &&
        (row.max_total_kbps == 0 || row.max_total_kbps >= total_kbps))
      return &row;
  }
  return nullptr;
}

// Fills in the profile from values already in info, so codec, bit rates, channels, level, size,
// frame rate and system must be set before the call. The two keys are stored for any file with
// audio, matched or not; the name and MIME type are written only on a match and otherwise keep
// what they held. Null is ignored.
void mp4_map_profile(mp4_media_info *info) noexcept {
  if (!info) return;
  // Declared outside the audio branch so that the closing message covers both a file without audio
  // and one whose lookups all failed.
  const mp4_dlna_profile *row = nullptr;
  // A file without audio gets no profile and its stored keys are left as they were.
  if (info->has_audio) {
    int32_t audio = audio_key(info);
    int32_t video = video_key(info);
    // Records the track's own keys before any lookup. When a neighbour is used below, these fields
    // still show the classification, not the key that found the row.
    info->audio_profile = audio;
    info->video_profile = video;
    int32_t system = info->system;
    int32_t total = info->total_kbps;
    // Near neighbours when the exact triple has no row: HE-AAC as its
    // generic class, and the other of the two MP4 families.
    row = mp4_profile_lookup(video, system, audio, total);
    // Only 13 is widened to 3. For example video key 4 in system 1 has no row for audio 13, so an
    // HE-AAC file with that video gets MPEG4_P2_MP4_SP_HEAAC, provided its total is at most 900
    // kbps.
    if (!row && audio == k_audio_heaac_l2) row = mp4_profile_lookup(video, system, k_audio_heaac, total);
    // Each step runs only while nothing has been found, so an earlier, closer match is not
    // replaced. A 3GPP file with video key 17 and audio key 1 has no row in its own family and
    // takes AVC_MP4_BL_L31_HD_AAC from the MP4 rows.
    if (!row && system == MP4_SYSTEM_3GPP) row = mp4_profile_lookup(video, MP4_SYSTEM_MP4, audio, total);
    // Changes family and audio class together, so it comes after the step that changes the family
    // alone. For a file that is already MP4 it repeats the second lookup and again finds nothing.
    if (!row && audio == k_audio_heaac_l2) row = mp4_profile_lookup(video, MP4_SYSTEM_MP4, k_audio_heaac, total);
    // The opposite direction, with the audio key unchanged. An MP4 file with video key 9 and audio
    // key 10 gets MPEG4_H263_3GPP_P3_L10_AMR at 120 kbps in total; at 200 it passes that row's
    // limit of 150 and gets MPEG4_H263_3GPP_P0_L10_AMR.
    if (!row && system == MP4_SYSTEM_MP4) row = mp4_profile_lookup(video, MP4_SYSTEM_3GPP, audio, total);
    if (row) {
      // Borrowed from the static table, not copied. Code that needs to own the text has to
      // duplicate it, as mp4_get_dlna_profile does.
      info->dlna_profile = row->name;
      // May be null, since the rows of systems 2 to 5 and 8 carry no MIME type; the tests that
      // follow guard strcmp against that.
      info->mime_type = row->mime_type;
      // The MIME type follows the file's own family.
      bool video_mp4 = info->mime_type && strcmp(info->mime_type, k_video_mp4) == 0;
      // Both flags are taken from the row's type before either rewrite, so the second rewrite
      // cannot act on the result of the first.
      bool video_3gpp = info->mime_type && strcmp(info->mime_type, k_video_3gpp) == 0;
      // Needed when an MP4 row served a 3GPP file. Only the MIME type changes: the profile name
      // remains that of the row found, and audio/mp4 is left alone in both families.
      if (system == MP4_SYSTEM_3GPP && video_mp4) info->mime_type = k_video_3gpp;
      // The mirror case: an MP4 file that took a 3GPP row is still announced as video/mp4.
      if (system == MP4_SYSTEM_MP4 && video_3gpp) info->mime_type = k_video_mp4;
      mp4scan_trace("scan_mp4_map_profile: %s\n", row->name);
      UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO, "LOG_SCAN:MP4: Matching DLNA Content Profile: %s.", row->name);
    }
  }
  // Reaching this without a row is a normal outcome and is reported only in the log; a caller
  // recognises it by the profile name it finds in info.
  if (!row)
    UPNP_LOG(LOG_SCAN, LOG_LEVEL_INFO,
             "LOG_SCAN:MP4: No matching DLNA Content Profile for this file. (this is not an error)");
}

// Returns the profile name for the file at path as a new string that belongs to the caller, or
// null when the struct holds no name after the parse. The rest of the metadata is discarded.
char *mp4_get_dlna_profile(const char *path) noexcept {
  mp4_media_info info;
  // The struct is a local with undefined contents. Clearing it first means that a field the parse
  // leaves untouched reads as null or zero in the test below and in the release.
  memset(&info, 0, sizeof info);
  mp4_get_metadata(path, &info);
  // The copy is made before the struct is released, and it is a copy because the name in the
  // struct is not the caller's to free. Success is judged by this pointer alone.
  char *profile = info.dlna_profile ? upnp_strdup_impl(info.dlna_profile) : nullptr;
  // Runs whether or not a profile was found, since the parse may have filled other fields in the
  // struct.
  mp4_media_info_release(&info);
  return profile;
}
