#pragma once

#include <cstdint>

#include "upnp_fileio.h"

// Media files and the buffered reader over the open-file record. Media
// files are what the streaming code sends to clients; the buffered reader
// gives the metadata parsers sequential reads with a buffer of the size
// they choose and seeks inside the buffered window without a system call.

// A reader over one file, opened read-only. The record, its buffer and its
// file are on the accounting allocator and belong to the reader;
// upnp_file_close_b releases all three.
//
// The buffer holds the bytes of the file from
// (file position - read_offset - bytes_left) up to the file position; the
// logical position of the reader is file position - bytes_left.
struct upnp_buffered_file {
  upnp_file *file;
  uint8_t *buffer;
  uint32_t buffer_size;
  int32_t read_offset;  // next unread byte in the buffer
  uint32_t bytes_left;  // unread bytes from read_offset on
};

// ---- Media files (close them with upnp_file_close) ----

// Returns a record opened read-only with the media flag set, or null.
[[nodiscard]] upnp_file *upnp_mediafile_open_read(const char *path) noexcept;

// Fills info like upnp_file_stat; returns 0 or -1.
int upnp_mediafile_stat(const char *path, upnp_file_info *info) noexcept;

// Returns the new 64-bit position or -1; the kept position follows a success.
int64_t upnp_mediafile_seek(upnp_file *file, int64_t offset, int whence) noexcept;

// Returns bytes read (0 at the end, -1 on error or for null). A failed read
// of a record that is not a media file is tried once more after 50 ms.
int32_t upnp_mediafile_read(upnp_file *file, void *buffer, int32_t n) noexcept;

// ---- Buffered reader ----

// Returns a reader whose buffer is already filled from the start of the
// file, or null (nothing stays allocated).
[[nodiscard]] upnp_buffered_file *upnp_file_open_read_b(const char *path, uint32_t buffer_size) noexcept;

// Closes the file and frees buffer and record; null is logged as a caller error.
void upnp_file_close_b(upnp_buffered_file *reader) noexcept;

// Returns the bytes delivered: n, or fewer at the end of the file; -1 for a
// null reader or a negative n.
int32_t upnp_file_read_b(upnp_buffered_file *reader, void *buffer, int32_t n) noexcept;

// Returns the logical 64-bit position, -1 for null.
int64_t upnp_file_tell_b(upnp_buffered_file *reader) noexcept;

// Returns 1 when the logical position is at or past the file size (and for null).
int upnp_file_eof_b(upnp_buffered_file *reader) noexcept;

// Moves the logical position (whence as upnp_file_seek). Returns the new
// position, or the file seek's result (-1) when the target lies outside the
// buffered window and cannot be reached; then nothing has moved. An unknown
// whence is reported through upnp_assert and gives 0.
int64_t upnp_file_seek_b(upnp_buffered_file *reader, int64_t offset, int whence) noexcept;
