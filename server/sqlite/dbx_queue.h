#pragma once

// The catalogue's deferred writes. For now only the entry through which
// the parsers queue a file's time-seek table, with its real prototype; the
// write ring joins as the media database is built.

struct upnp_timeseek_info;

// Queues the time-seek table of the file at path and takes ownership of
// info on every path. Returns 0, or 2 for a missing argument. For now the
// table is dropped: no seek rows are stored yet.
int upnp_timeseek_write_info_async(const char *path, upnp_timeseek_info *info) noexcept;
