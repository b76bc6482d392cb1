#include "upnp_fileio_buffered.h"

#include <cstring>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"

namespace {

constexpr char k_source[] = "common/upnp_fileio_buffered";
// Pause before the one retry of a failed read of a plain file.
constexpr uint32_t k_retry_pause_ms = 50;

// Refills the buffer from the file position; an error counts as the end.
void refill(upnp_buffered_file *reader) {
  int32_t got = upnp_file_read(reader->file, reader->buffer, static_cast<int32_t>(reader->buffer_size));
  reader->read_offset = 0;
  reader->bytes_left = got > 0 ? static_cast<uint32_t>(got) : 0;
}

}  // namespace

upnp_file *upnp_mediafile_open_read(const char *path) noexcept {
  upnp_file *file = upnp_file_open_read(path);
  if (file) file->media = 1;
  return file;
}

int upnp_mediafile_stat(const char *path, upnp_file_info *info) noexcept {
  return upnp_file_stat(path, info);
}

int64_t upnp_mediafile_seek(upnp_file *file, int64_t offset, int whence) noexcept {
  return upnp_file_seek(file, offset, whence);
}

int32_t upnp_mediafile_read(upnp_file *file, void *buffer, int32_t n) noexcept {
  if (!file) return -1;
  int32_t got = upnp_file_read(file, buffer, n);
  // Media files are streamed to a waiting client and fail at once; other
  // files may sit on a disk that is just spinning up.
  if (got == -1 && file->media == 0) {
    Sleep(k_retry_pause_ms);
    got = upnp_file_read(file, buffer, n);
  }
  return got;
}

upnp_buffered_file *upnp_file_open_read_b(const char *path, uint32_t buffer_size) noexcept {
  // The buffer size travels through the 32-bit read count.
  if (buffer_size > static_cast<uint32_t>(INT32_MAX)) return nullptr;
  auto *reader = static_cast<upnp_buffered_file *>(upnp_calloc_impl(1, sizeof(upnp_buffered_file)));
  if (!reader) return nullptr;
  reader->buffer = static_cast<uint8_t *>(upnp_malloc_impl(buffer_size ? buffer_size : 1));
  reader->file = reader->buffer ? upnp_file_open_read(path) : nullptr;
  if (!reader->file) {
    if (reader->buffer) upnp_free_impl(reader->buffer);
    upnp_free_impl(reader);
    return nullptr;
  }
  reader->buffer_size = buffer_size;
  refill(reader);
  return reader;
}

void upnp_file_close_b(upnp_buffered_file *reader) noexcept {
  if (!reader) {
    upnp_log_message(LOG_LEVEL_DEBUG, LOG_SYSTEM, "Invalid argument %s\nFile: %s\nFunction: %s\nLine: %d", "pBufFile != NULL",
                     k_source, __func__, __LINE__);
    return;
  }
  upnp_file_close(reader->file);
  upnp_free_impl(reader->buffer);
  upnp_free_impl(reader);
}

int32_t upnp_file_read_b(upnp_buffered_file *reader, void *buffer, int32_t n) noexcept {
  if (!reader || n < 0 || (!buffer && n > 0)) return -1;
  auto *out = static_cast<uint8_t *>(buffer);
  uint32_t wanted = static_cast<uint32_t>(n);
  uint32_t done = 0;
  while (reader->bytes_left < wanted - done) {
    memcpy(out + done, reader->buffer + reader->read_offset, reader->bytes_left);
    done += reader->bytes_left;
    refill(reader);
    if (reader->bytes_left == 0) return static_cast<int32_t>(done);
  }
  uint32_t rest = wanted - done;
  memcpy(out + done, reader->buffer + reader->read_offset, rest);
  reader->read_offset += static_cast<int32_t>(rest);
  reader->bytes_left -= rest;
  return n;
}

int64_t upnp_file_tell_b(upnp_buffered_file *reader) noexcept {
  if (!reader) return -1;
  return reader->file->position - static_cast<int64_t>(reader->bytes_left);
}

int upnp_file_eof_b(upnp_buffered_file *reader) noexcept {
  if (!reader) return 1;
  return upnp_file_tell_b(reader) >= reader->file->size ? 1 : 0;
}

int64_t upnp_file_seek_b(upnp_buffered_file *reader, int64_t offset, int whence) noexcept {
  if (!reader) return -1;
  int64_t target;
  switch (whence) {
    case UPNP_SEEK_SET: target = offset; break;
    case UPNP_SEEK_CUR: target = upnp_file_tell_b(reader) + offset; break;
    case UPNP_SEEK_END: target = reader->file->size + offset; break;
    default:
      upnp_assert(false, "!\"upnp_file_seek_b - unknown seek mode\"", k_source, __LINE__);
      return 0;
  }
  int64_t end = reader->file->position;
  int64_t window = static_cast<int64_t>(reader->read_offset) + reader->bytes_left;
  if (target >= end - window && target < end) {
    reader->bytes_left = static_cast<uint32_t>(end - target);
    reader->read_offset = static_cast<int32_t>(window - reader->bytes_left);
    return target;
  }
  int64_t rc = upnp_file_seek(reader->file, target, UPNP_SEEK_SET);
  // A failed seek leaves the file where it was; emptying the buffer then
  // would silently move the logical position by what was still buffered.
  if (rc >= 0) {
    reader->read_offset = 0;
    reader->bytes_left = 0;
  }
  return rc;
}
