#pragma once

// Time-seek tables: per media file the header that turns a play time into
// a byte offset (SeekItem) and, for files whose packets are not evenly
// spread over time, the points of its index (SeekPoint). The parsers build
// a table while scanning and queue it; the deferred writer stores it here
// and records its SeekItem id in the item's qh:seek_id; the streaming code
// reads it back for a time-seek request. A file's rows go with its item.
//
// Results are 0, 2 bad argument, 8 no memory, 14 failure.

#include <cstdint>

struct db_object;

struct upnp_timeseek_point {
  uint32_t timeoffset;  // milliseconds
  uint64_t packet;      // packet number
};

// The time-seek table of one file; record and points are on the accounting
// heap and belong to whoever holds the record (upnp_timeseek_free).
struct upnp_timeseek_info {
  uint32_t headerlength;    // bytes before the first data packet
  uint32_t packetlength;    // bytes per data packet
  uint32_t packetcount;     // number of data packets
  uint32_t packetduration;  // milliseconds per packet
  int32_t isvbr;            // nonzero: the points decide the packet of a time
  int32_t point_count;
  upnp_timeseek_point *points;  // ascending by time
};

// Creates SeekItem, then SeekPoint with its index by seek item; 0 or 14.
// Called by dbx_modules_init with the lock held.
[[nodiscard]] int dbx_seekpoint_init() noexcept;

// Frees the points and the record; null is ignored.
void upnp_timeseek_free(upnp_timeseek_info *info) noexcept;

// ---- Rows ----

// Reads the header fields and SeekItem id of a file into the outs; without
// a row both stay as they are. The statement's result.
int dbx_timeseek_get(const char *file_name, upnp_timeseek_info *header, int32_t *seekitem_id) noexcept;
int dbx_timeseek_add(const char *file_name, const upnp_timeseek_info *info) noexcept;
int dbx_timeseek_set(int32_t seekitem_id, const upnp_timeseek_info *info) noexcept;
int dbx_seekpoint_delete(int32_t seekitem_id) noexcept;
int dbx_seekpoint_add(const upnp_timeseek_point *point, int32_t seekitem_id) noexcept;

// ---- Tables ----

// Stores the table of a file (its one SeekItem row is reused and its points
// replaced) and its SeekItem id in *seekitem_id. The info stays the
// caller's.
int upnp_timeseek_write_info_impl(const char *file_name, const upnp_timeseek_info *info,
                                  int32_t *seekitem_id) noexcept;

// Stores the table and sets qh:seek_id of the file's item; 14 when the file
// has no item (the table is stored all the same). The info stays the
// caller's.
int upnp_timeseek_write_info(const char *file_name, const upnp_timeseek_info *info) noexcept;

// Reads the table of a file into a new record in *info (set *info to null
// before). A table with points (isvbr set) is read with its points, a
// constant-rate one as its packet geometry without points; a file without
// a table leaves *info null with result 0.
int upnp_timeseek_read_info(const char *file_name, upnp_timeseek_info **info) noexcept;

// 1 when the object names a stored time-seek table (qh:seek_id set and not
// 0), so its file can be entered at a time.
int upnp_timeseek_is_supported(const db_object *object) noexcept;
