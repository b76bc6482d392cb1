#include "upnp_fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"

// Media files pass 4 GiB; on the 32-bit box that takes the large-file
// interface, which the top-level build turns on.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

upnp_file *new_record(int fd, int64_t size) {
  auto *file = static_cast<upnp_file *>(upnp_malloc_impl(sizeof(upnp_file)));
  if (!file) return nullptr;
  file->fd = fd;
  file->media = 0;
  file->size = size;
  file->position = 0;
  return file;
}

int64_t size_of(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

}  // namespace

upnp_file *upnp_file_open_read(const char *path) noexcept {
  if (!path) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return nullptr;
  }
  upnp_file *file = new_record(fd, static_cast<int64_t>(info.st_size));
  if (!file) close(fd);
  return file;
}

upnp_file *upnp_file_open_write(const char *path) noexcept {
  int fd = path ? open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
  upnp_file *file = fd >= 0 ? new_record(fd, 0) : nullptr;
  if (fd >= 0 && !file) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM:upnp_file_open_write Malloc fails on upnp_file_open_write ");
    close(fd);
  }
  if (!file)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_file_open_write file open write error \"%s\"",
             path ? path : "(NULL)");
  return file;
}

upnp_file *upnp_file_open_append(const char *path) noexcept {
  if (!path) return nullptr;
  int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  upnp_file *file = new_record(fd, size_of(fd));
  if (!file) close(fd);
  return file;
}

void upnp_file_close(upnp_file *file) noexcept {
  if (!file) return;
  if (file->fd != -1) close(file->fd);
  upnp_free_impl(file);
}

int32_t upnp_file_read(upnp_file *file, void *buffer, int32_t n) noexcept {
  if (!file || n < 0) return -1;
  if (upnp_thread_cancelled()) return -1;
  ssize_t got;
  do {
    got = read(file->fd, buffer, static_cast<size_t>(n));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  file->position += got;
  return static_cast<int32_t>(got);
}

int32_t upnp_file_write(upnp_file *file, const void *data, int32_t n) noexcept {
  if (!file || n < 0) return -1;
  const char *p = static_cast<const char *>(data);
  int32_t done = 0;
  while (done < n) {
    ssize_t put = write(file->fd, p + done, static_cast<size_t>(n - done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return done > 0 ? done : -1;
    done += static_cast<int32_t>(put);
  }
  return done;
}

int upnp_file_delete(const char *path) noexcept {
  return path && unlink(path) == 0 ? 0 : -1;
}

int upnp_file_create_path(const char *path) noexcept {
  if (!path || !*path) return -1;
  std::string part;
  std::string whole(path);
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t slash = whole.find('/', pos + 1);
    part = whole.substr(0, slash);
    pos = slash;
    if (part.empty() || part == "/") continue;
    struct stat info;
    if (stat(part.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
               "LOG_SYSTEM:upnp_file_create_path: error creating directory: %s", part.c_str());
      return -1;
    }
    if (stat(part.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
               "LOG_SYSTEM:upnp_file_create_path: error creating directory: %s", part.c_str());
      return -1;
    }
  }
  return 0;
}
