#pragma once

#include <cstddef>
#include <cstdint>

// The catalogue entries of Windows Media files: WMA music ("wma", "pya")
// and WMV/ASF video ("wmv", "asf"; an audio-only "asf" becomes a music
// track). Each reads the header, builds the item with its DLNA profile,
// hands it to the catalogue and queues the file's time-seek table.

struct db_object;

// One row of the WMV profile table: the limits a video must keep for the
// profile name.
struct wmv_profile_entry {
  const char *name;
  uint32_t max_video_kbps;
  uint32_t max_width;
  uint32_t max_height;
  int32_t max_frame_rate;
};

constexpr size_t WMV_PROFILE_ROWS = 7;

// Searched in order; the first row whose four limits all hold wins.
extern const wmv_profile_entry g_WMV_Profiles[WMV_PROFILE_ROWS];

// ---- Profiles (new texts the caller frees, or null for no profile) ----

// "WMABASE", "WMAFULL" or "WMAPRO" by bit rate, sampling rate and channels,
// "WMDRM_" in front when protected; null for an unknown (0) bit rate or
// one outside every profile.
[[nodiscard]] char *wma_map_dlna_profile(uint32_t audio_kbps, uint32_t sampling_rate, uint32_t channels,
                                         int is_protected) noexcept;

// The first fitting row of the WMV table joined with the audio profile
// without its "WMA" ("WMVMED_BASE"), "WMDRM_" in front when protected; null
// without audio profile or fitting row.
[[nodiscard]] char *wmv_map_dlna_profile(uint32_t audio_kbps, uint32_t sampling_rate, uint32_t channels,
                                         uint32_t video_kbps, int32_t frame_rate, uint32_t width,
                                         uint32_t height, int is_protected) noexcept;

// ---- Items ----

// Builds the catalogue object of a WMA file into *object (the caller
// releases it). A path without extension gives no object and 0.
int32_t wma_build_object(const char *path, db_object **object) noexcept;

// Builds the catalogue object of a WMV or ASF file into *object (the caller
// releases it). No object is made for another extension (result 2), a file
// that cannot be examined (the stat's result) or an empty file (0).
int32_t wmv_build_object(const char *path, db_object **object) noexcept;

// Parser entries of the scanner's extension table: build the item, hand it
// to the catalogue, then queue the time-seek table. Return the queueing
// result when the file has seek information, 0 when it has none, or the
// builder's result when no item was made. The filter is not used.
int32_t db_add_wma(const char *path, int32_t location, char filter) noexcept;
int32_t db_add_wmv(const char *path, int32_t location, char filter) noexcept;
