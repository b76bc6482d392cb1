#pragma once

// Bookmarks of server contexts: one line of text naming a server, an object
// on it, or a whole browse position with every level that led there.
//
//   position   UDN,object,{,index,mode,title,object id,criteria}...,|levels
//   temporary  UDN,-,{level groups},|levels
//   server     UDN,0
//   object     UDN,object
//
// Parts are separated by commas; a comma inside a part is written "\,".
// A backslash run that stands directly before a comma is doubled by the
// writer, both before a separating comma (so that a part may end in a
// backslash, as the ids "0\Music\" of some servers do) and before an
// escaped one; the reader takes a comma after an odd run as escaped and
// after an even run as a separator, halving the run. Texts without a
// backslash directly before a comma read and write as they always did.
//
// The UDN part "." names the server the context has selected; with it and
// no level groups the object part may be a symbolic id of a well-known
// container (the tables below).

#include <cstddef>
#include <cstdint>

#include "zr_dmscp.h"
#include "zr_lcx_bookmark_parts.h"

// One row of a well-known container table.
struct zr_dmscp_container_row {
  const char *symbolic_id;
  const char *object_id;
};

extern const zr_dmscp_container_row zr_dmscp_sony_containers[8];
extern const zr_dmscp_container_row zr_dmscp_generic_containers[7];
extern const zr_dmscp_container_row zr_dmscp_fallback_containers[2];

// The parts of a bookmark text are read and written by zr_lcx_bookmark_parts.h.

// ---- API ----

int32_t zr_dmscp_get_bookmark(uint32_t context, size_t size, char *buffer) noexcept;
int32_t zr_dmscp_get_temp_bookmark(uint32_t context, size_t size, char *buffer) noexcept;
int32_t zr_dmscp_go_bookmark(uint32_t context, const char *bookmark) noexcept;

// ---- Internal ----

// Writes the context's bookmark (the context locked by the caller); UDN
// null: the selected server's. 0, 10 (cut), 8, 3, 500 or a fetch error.
int32_t zr_dmscp_write_bookmark(zr_dmscp_context *context, const char *UDN, int32_t UDN_escaped, int32_t permanent,
                                size_t size, char *buffer) noexcept;
// Writes the object form "UDN,object".
int32_t zr_dmscp_write_object_bookmark(int32_t device_index, const char *UDN, int32_t UDN_escaped,
                                       const char *object_id, int32_t object_escaped, size_t size,
                                       char *buffer) noexcept;
// Brings the locked context to the place named; releases the server in
// every case. groups is the text of the level groups, or null.
int32_t zr_dmscp_restore_position(zr_dmscp_server_ref *server, const char *object_id, int32_t symbolic,
                                  const char *groups, zr_dmscp_context *context) noexcept;
