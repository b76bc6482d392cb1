#pragma once

#include <cstdint>

#include "scan_mpeg.h"

// The catalogue entry of most video files (AVI and DivX, MPEG program and
// transport streams, dvr-ms recordings, VDR recordings and other
// containers whose content is not read): size, date, title, resolution,
// duration, DLNA profile, the folder as album, the subtitle and DVD
// information companions and the folder picture. MPEG files are measured by
// the MPEG parser on a timed worker, so that a damaged file cannot stop the
// scanner.

struct db_object;

// Limits of the timed MPEG runs, in milliseconds.
constexpr uint32_t MPEG_SCAN_TIMEOUT_MS = 30000;
constexpr uint32_t MPEG_KEYFRAME_TIMEOUT_MS = 600000;

// ---- AVI ----

// Reads the fixed header layout of an AVI file: duration in milliseconds,
// frame size and the DLNA profile ("AVI", or "QH_DIVX_<fourcc>" and
// "QH_DRM_DIVX_<fourcc>" for DivX video; a new text the caller frees).
// *mime is cleared and never set. Returns 1 for a RIFF file of form "AVI",
// else 0 (also when it cannot be opened). Only bytes inside the file are
// read: a stream header size that points outside it ends the DivX test.
int32_t parse_avi(const char *path, int64_t *duration_ms, int32_t *width, int32_t *height, char **profile,
                  char **mime) noexcept;

// ---- Subtitles and DVD information files ----

// 1 when the text after the last '.' of name is a subtitle or DVD
// information extension (any case), else 0 (also for null).
int has_subtitle_extension(const char *name) noexcept;

// The type word ("SRT", "SUB", "TXT", "SMI", "SSA", "PSB", "ASS", "IFO") of
// the extension after the last '.' of name, compared in lower case; "SRT"
// when none matches or name is null. Constant text.
const char *get_subtitle_filetype(const char *name) noexcept;

// For DB_PROP_SUBTITLE the first existing file named like the video with a
// subtitle extension (in the order of get_subtitle_filetype's list), for
// DB_PROP_IFO the file with ".ifo", is added to the item; returns the new
// head (the item unchanged when there is none).
[[nodiscard]] db_object *add_subtitle_or_ifo(db_object *item, const char *path, int property) noexcept;

// ---- Timed MPEG runs ----

// The argument record of safe_fun_with_mpeg.
struct mpeg_scan_args {
  const char *path;
  int64_t *duration_ms;
  mpeg_stream_info *info;
};

// The argument record of safe_fun_findkframe: findKeyFrames's arguments.
struct mpeg_keyframe_args {
  const char *path;
  int32_t kind;
  int32_t video_codec;
  int32_t video_pid;
  int64_t *duration_ms;
  const char *suffix;
  int32_t *count;
};

// Workers of the timed call: unpack the record and run the parser
// (mpeg_get_metadata) or the key-frame index (findKeyFrames).
void safe_fun_with_mpeg(void *arguments);
void safe_fun_findkframe(void *arguments);

// Run the parser and the key-frame index on a timed worker (30 s and
// 10 min) with their clean-ups; a run that was given up is logged and
// keeps what it had filled. Return 1 when the run ended in time, else 0.
int32_t video_scan_mpeg_guarded(const char *path, int64_t *duration_ms, mpeg_stream_info *info) noexcept;
int32_t video_find_keyframes_guarded(const mpeg_keyframe_args *arguments) noexcept;

// ---- Items ----

// Builds the catalogue object of a video file into *object (the caller
// releases it). Returns 0; the stat's result when the file cannot be
// examined; 0 without object for an empty file, an AVI that is not one or
// has no duration.
int32_t video_build_object(const char *path, db_object **object) noexcept;

// False for the index and summary files of a VDR recording, which are no
// video of their own.
bool vdr_file_is_video(const char *path) noexcept;

// Parser entries of the scanner's extension table (the filter is not used):
// build the item and hand it to the catalogue. db_add_vdr leaves out the
// index and summary files of a VDR recording. Return the hand-over's result,
// or the builder's when no item was made.
int32_t db_add_video(const char *path, int32_t location, char filter) noexcept;
int32_t db_add_vdr(const char *path, int32_t location, char filter) noexcept;
