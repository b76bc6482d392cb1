#pragma once

#include <cstdint>

// A DVD folder as one movie item, read from its VIDEO_TS.IFO: the folder's
// name as title, the file's date, and the aspect and resolution of the
// video manager menu.

struct db_object;
struct upnp_file;

// Bytes of the video manager information table that the item needs: the
// menu audio attributes end at 332.
constexpr int32_t IFO_VMGI_MAT_BYTES = 332;

// Big-endian readers at the file's position; false when the file has not
// the bytes (the value is then 0).
bool ifo_read_be16(upnp_file *file, uint16_t *value) noexcept;
bool ifo_read_be32(upnp_file *file, uint32_t *value) noexcept;
bool ifo_read_be64(upnp_file *file, uint64_t *value) noexcept;

// Builds the item of a VIDEO_TS.IFO file (the name compared in any case)
// into *object (the caller releases it). No item, and 0, for a missing,
// empty or short file, another name, or a path without a folder.
int32_t video_ts_ifo_build_object(const char *path, db_object **object) noexcept;

// Parser entry with the signature of the extension table's (the filter is
// not used); no extension row names it. Returns the hand-over's result, or
// 0 when no item was made.
int32_t db_add_video_ts_ifo(const char *path, int32_t location, char filter) noexcept;
