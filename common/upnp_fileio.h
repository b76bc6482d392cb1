#pragma once

#include <cstdint>

// An open file: descriptor, media flag, size taken at open and position.
// The record is on the accounting allocator; upnp_file_close frees it.
struct upnp_file {
  int32_t fd;
  int32_t media;
  int64_t size;
  int64_t position;
};

// Returns a record opened read-only, or null.
[[nodiscard]] upnp_file *upnp_file_open_read(const char *path) noexcept;

// Returns a record opened write-only (created 0644, not truncated), or null.
[[nodiscard]] upnp_file *upnp_file_open_write(const char *path) noexcept;

// Returns a record opened for reading and appending (created 0644), or null.
[[nodiscard]] upnp_file *upnp_file_open_append(const char *path) noexcept;

// Closes the descriptor and frees the record; null does nothing.
void upnp_file_close(upnp_file *file) noexcept;

// Returns bytes read (0 at the end, -1 on error); the position follows.
int32_t upnp_file_read(upnp_file *file, void *buffer, int32_t n) noexcept;

// Returns bytes written or -1; the kept position does not change.
int32_t upnp_file_write(upnp_file *file, const void *data, int32_t n) noexcept;

// Returns 0 when the file was removed, -1 otherwise.
int upnp_file_delete(const char *path) noexcept;

// Creates the directory path and every missing parent; returns 0 or -1.
int upnp_file_create_path(const char *path) noexcept;
