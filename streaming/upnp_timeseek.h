#pragma once

// DLNA time seek: turns the play times a client asks for
// ("TimeSeekRange.dlna.org: npt=...") into byte offsets of the file, with
// the file's stored time-seek table (dbx_timeseek.h, which also frees the
// tables). Pure functions on the caller's request and table; the request
// thread owns both.

#include <cstdint>

#include "dbx_timeseek.h"

struct HTTP_request;
struct db_object;

// Converts the request's time range (range_start and range_end, in ms) into
// bytes in place. A start of 0 stays byte 0. An end within a packet (or a
// second) of the request's duration becomes the request's length, the
// whole file; an open end stays open. Nothing happens when either argument
// is null.
void upnp_timeseek_set_range(HTTP_request *request, const upnp_timeseek_info *info) noexcept;

// The packet that holds time t (ms); 0 for a null table.
uint64_t upnp_timeseek_time_to_packet(int64_t t, const upnp_timeseek_info *info) noexcept;

// The first byte of the packet that holds time t (ms); 0 for a null table.
uint64_t upnp_timeseek_time_to_byte(int64_t t, const upnp_timeseek_info *info) noexcept;

// Applies upnp_timeseek_set_range with the stored table of the object named
// after "/O" in the request URL (the URL is left as it is); 1 when the
// object has a table, else 0.
int upnp_timeseek_set_range_for_object(HTTP_request *request) noexcept;

// The start of the request's range as a time in ms: the requested time of a
// time seek, else the start byte scaled by duration / size (0 without a
// range, a duration or a size).
uint64_t upnp_timeseek_get_start_time(HTTP_request *request, uint64_t size) noexcept;

// The packet number at time t (ms) for the request's object: the table's
// packet, or for a constant-rate table t / packetduration + 1; 0 when the
// object has no table.
uint64_t upnp_timeseek_get_packet(HTTP_request *request, int64_t t) noexcept;
