#pragma once

#include <cstdint>

// The key-frame index of an MPEG-1/2 video program or transport stream:
// beside the file, an index file of 40-byte entries, about one per second
// of play time, each giving the offsets at which a player can start
// decoding at an intra-coded picture. Five unsigned 64-bit offsets per
// entry, most significant byte first:
//   program stream: pack header, video packet, last sequence header, last
//   group of pictures, picture start code;
//   transport stream: the packet where the entry starts (twice), and the
//   packets in which the last sequence header, the last group of pictures
//   and the picture start code began.
// It shares the MPEG parser's read buffer, so it runs when no parse does.

constexpr int32_t MPEG_KEYFRAME_ENTRY_SIZE = 40;
// Clock ticks between entries (one second).
constexpr int64_t MPEG_KEYFRAME_SPACING = 90000;
// More pictures than this without an entry restart the spacing.
constexpr int32_t MPEG_KEYFRAME_MAX_PICTURES = 70;

// Writes the index of the file at path to path followed by suffix, which is
// emptied first. kind, video_codec and video_pid are the parser's findings;
// *count (set to 0 first) gets the number of entries. Does nothing more for
// kind 0, 1 or 7, a video codec other than MPEG-1 or MPEG-2, a null path or
// suffix, or a transport stream without a video PID. *duration_ms (may be
// null) gets the play time of the clock runs when it differs.
void findKeyFrames(const char *path, int32_t kind, int32_t video_codec, int32_t video_pid, int64_t *duration_ms,
                   const char *suffix, int32_t *count) noexcept;

// Closes the input and index files of a run that was given up, if they are
// still open. The clean-up of the timed call.
void findKeyFrames_cleanup() noexcept;
