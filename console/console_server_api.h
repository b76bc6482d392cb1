#pragma once

// The server-context calls the interpreter and the printers use to read
// and change an object's metadata, to download, upload and delete, and the
// server ioctl. While the library is built without them, stand-ins answer
// 13 (not implemented) and the server ioctl reaches the manager's commands
// only, so that the console builds and its other commands work.

#include <cstdint>

#include "zr_lcx_download.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_metadata.h"

#if __has_include("zr_dmscp_meta.h")
#include "zr_dmscp_meta.h"
#else
inline int32_t zr_dmscp_extract_metadata(uint32_t, const char *, uint32_t, uint32_t size, char *buffer) noexcept {
  if (buffer && size) buffer[0] = '\0';
  return 13;
}
inline int32_t zr_dmscp_extract_metadata_int(uint32_t, const char *, uint32_t, int32_t *) noexcept { return 13; }
inline int32_t zr_dmscp_extract_metadata_uint64(uint32_t, const char *, uint32_t, uint64_t *) noexcept { return 13; }
inline int32_t zr_dmscp_load_metadata(uint32_t, zr_lcx_metadata_callback, uint32_t, void *) noexcept { return 13; }
inline int32_t zr_dmscp_set_metadata(uint32_t, const char *, uint32_t, const char *) noexcept { return 13; }
inline int32_t zr_dmscp_download(uint32_t, void *, const char *, uint32_t, uint32_t,
                                 zr_lcx_download_callback) noexcept {
  return 13;
}
inline int32_t zr_dmscp_delete_object(uint32_t) noexcept { return 13; }
inline int32_t zr_dmscp_ioctl(uint32_t context, const char *command, uint32_t size, char *buffer) noexcept {
  return zr_lcx_ioctl(reinterpret_cast<void *>(static_cast<uintptr_t>(context)), command, size, buffer);
}
#endif

#if __has_include("zr_dmscp_upload.h")
#include "zr_dmscp_upload.h"
#else
typedef int32_t (*zr_dmscp_read_callback)(uint32_t context, void **file, uint32_t chunk_size, char *buffer,
                                          uint32_t *count);
inline int32_t zr_dmscp_upload(uint32_t, void *, const char *, const char *, uint32_t, zr_dmscp_read_callback,
                               uint32_t size, char *bookmark) noexcept {
  if (bookmark && size) bookmark[0] = '\0';
  return 13;
}
inline int32_t zr_dmscp_upload_playlist(uint32_t, void *, const char *, uint32_t, int32_t, uint32_t,
                                        zr_dmscp_read_callback, uint32_t size, char *bookmark) noexcept {
  if (bookmark && size) bookmark[0] = '\0';
  return 13;
}
#endif
