#include "upnp_fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_thread.h"

// The large-file calls (open64, lseek64, stat64, readdir64, statvfs64) are
// used explicitly: on the 32-bit target the plain ones carry 32-bit offsets
// and fail on files of 2 GiB and more, whatever flags a build passes.
// Media files pass 4 GiB; on the 32-bit box that takes the large-file
// interface, which the top-level build turns on.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

constexpr char k_source[] = "common/upnp_fileio";
constexpr char k_inotify_device[] = "/dev/inotify";
// The watch request of the inotify character device: _IOW('Q', 1, 8 bytes).
constexpr unsigned long k_inotify_device_watch = 0x40085101;

// Request of the inotify character device; its layout is the kernel's.
struct inotify_device_watch {
  int32_t fd;
  uint32_t mask;
};

// Set once by fsmon_init; read by every later fsmon_add_watch.
std::atomic<bool> g_fsmon_device_mode{false};

void log_invalid_argument(const char *what, const char *function, int line) {
  upnp_log_message(LOG_LEVEL_DEBUG, LOG_SYSTEM, "Invalid argument %s\nFile: %s\nFunction: %s\nLine: %d", what, k_source,
                   function, line);
}

upnp_file *new_record(int fd, int64_t size) {
  auto *file = static_cast<upnp_file *>(upnp_malloc_impl(sizeof(upnp_file)));
  if (!file) return nullptr;
  file->fd = fd;
  file->media = 0;
  file->size = size;
  file->position = 0;
  return file;
}

// Opens path and wraps it with the size of a stat of the open descriptor
// (the same file as the path, without a window for a rename in between).
upnp_file *open_with_size(const char *path, int flags) {
  if (!path) return nullptr;
  int fd = open64(path, flags | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat64 info;
  if (fstat64(fd, &info) != 0) {
    close(fd);
    return nullptr;
  }
  upnp_file *file = new_record(fd, static_cast<int64_t>(info.st_size));
  if (!file) close(fd);
  return file;
}

// Replaces a text of the handle with a new copy; false without memory.
bool replace_text(char **slot, const char *text) {
  char *copy = upnp_strdup_impl(text);
  if (!copy) return false;
  if (*slot) upnp_free_impl(*slot);
  *slot = copy;
  return true;
}

bool hidden(const char *name) { return name[0] == '.' || strcmp(name, "lost+found") == 0; }

// The process file system is never walked: it is endless and its files
// change under the reader. Only /proc itself and paths below it count.
bool in_proc(const char *path) {
  return strncmp(path, "/proc", 5) == 0 && (path[5] == '\0' || path[5] == '/');
}

// Moves the handle to the next visible entry; false at the end or when an
// entry's texts cannot be allocated.
bool step(upnp_find_handle *handle) {
  for (;;) {
    struct dirent64 *entry = readdir64(handle->dir);
    if (!entry) return false;
    if (hidden(entry->d_name)) continue;
    std::string full = std::string(handle->directory) + '/' + entry->d_name;
    if (!replace_text(&handle->full_path, full.c_str())) return false;
    if (!replace_text(&handle->name, entry->d_name)) return false;
    // The entry's type from the folder itself spares a plain file or folder
    // the two status reads; they cost more than the rest of a walk over an
    // unchanged library. Only a link (followed for is_dir) and a file system
    // that does not give types are asked.
    if (entry->d_type == DT_REG || entry->d_type == DT_DIR) {
      handle->is_link = 0;
      handle->is_dir = entry->d_type == DT_DIR ? 1 : 0;
      return true;
    }
    struct stat64 info;
    handle->is_link = entry->d_type == DT_LNK || (lstat64(full.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) ? 1 : 0;
    handle->is_dir = stat64(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
    return true;
  }
}

bool ends_with(const char *text, const char *suffix) {
  size_t n = strlen(text);
  size_t m = strlen(suffix);
  return m <= n && memcmp(text + n - m, suffix, m) == 0;
}

void remove_dir_tree(const char *dir, const char *suffix, bool remove_top) {
  for (upnp_find_handle *h = upnp_file_find_first_file(dir); h; h = upnp_file_find_next_file(h)) {
    // A link is removed as a link: following one would delete files outside
    // the tree, such as a shared folder the link points to.
    if (h->is_dir && !h->is_link) {
      remove_dir_tree(h->full_path, suffix, true);
      continue;
    }
    if (suffix && *suffix && ends_with(h->full_path, suffix)) continue;
    unlink(h->full_path);
  }
  // A folder that still holds a protected or hidden file stays; rmdir
  // refuses it.
  if (remove_top) rmdir(dir);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Creates one directory of the path unless something of that name exists.
bool make_one(const std::string &part) {
  struct stat64 info;
  if (stat64(part.c_str(), &info) == 0) return true;
  // Another thread may create the same folder at the same moment.
  if (mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) return true;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:upnp_file_create_path: error creating directory: %s",
           part.c_str());
  return false;
}

}  // namespace

upnp_file *upnp_file_open_read(const char *path) noexcept { return open_with_size(path, O_RDONLY); }

upnp_file *upnp_file_open_write_quiet(const char *path) noexcept {
  int fd = path ? open64(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
  upnp_file *file = fd >= 0 ? new_record(fd, 0) : nullptr;
  if (fd >= 0 && !file) close(fd);
  return file;
}

upnp_file *upnp_file_open_write(const char *path) noexcept {
  int fd = path ? open64(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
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
  return open_with_size(path, O_RDWR | O_APPEND | O_CREAT);
}

void upnp_file_close(upnp_file *file) noexcept {
  if (!file) return;
  if (file->fd != -1) close(file->fd);
  upnp_free_impl(file);
}

int32_t upnp_file_read(upnp_file *file, void *buffer, int32_t n) noexcept {
  if (!file || n < 0 || (!buffer && n > 0)) return -1;
  // A timed call that was given up must unwind through its error paths.
  if (upnp_thread_cancelled()) return -1;
  ssize_t got;
  do {
    got = read(file->fd, buffer, static_cast<size_t>(n));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  file->position += got;
  return static_cast<int32_t>(got);
}

int32_t upnp_file_read_fully(upnp_file *file, void *buffer, int32_t n) noexcept {
  char *bytes = static_cast<char *>(buffer);
  int32_t done = 0;
  while (done < n) {
    int32_t got = upnp_file_read(file, bytes + done, n - done);
    if (got <= 0) break;
    done += got;
  }
  return done;
}

int32_t upnp_file_write(upnp_file *file, const void *data, int32_t n) noexcept {
  if (!file || n < 0 || (!data && n > 0)) return -1;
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

int64_t upnp_file_seek(upnp_file *file, int64_t offset, int whence) noexcept {
  if (!file) return -1;
  int how;
  switch (whence) {
    case UPNP_SEEK_SET: how = SEEK_SET; break;
    case UPNP_SEEK_CUR: how = SEEK_CUR; break;
    case UPNP_SEEK_END: how = SEEK_END; break;
    default: return -1;
  }
  off64_t now = lseek64(file->fd, static_cast<off64_t>(offset), how);
  if (now < 0) return -1;
  file->position = static_cast<int64_t>(now);
  return file->position;
}

int upnp_file_eof(upnp_file *file) noexcept {
  if (!file) return 1;
  off64_t now = lseek64(file->fd, 0, SEEK_CUR);
  if (now >= 0) file->position = static_cast<int64_t>(now);
  return file->position >= file->size ? 1 : 0;
}

char *upnp_file_gets(char *buffer, int32_t size, upnp_file *file) noexcept {
  if (!buffer || !file) return nullptr;
  if (size <= 0) return buffer;
  memset(buffer, 0, static_cast<size_t>(size));
  int32_t got = upnp_file_read(file, buffer, size - 1);
  if (got <= 0) {
    buffer[0] = '\0';
    return buffer;
  }
  const char *newline = static_cast<const char *>(memchr(buffer, '\n', static_cast<size_t>(got)));
  if (newline) {
    int32_t keep = static_cast<int32_t>(newline - buffer) + 1;
    memset(buffer + keep, 0, static_cast<size_t>(got - keep));
    if (keep < got) upnp_file_seek(file, keep - got, UPNP_SEEK_CUR);
  }
  return buffer;
}

int upnp_file_flush(upnp_file *file) noexcept { return file ? fsync(file->fd) : 0; }

namespace {

// Files that a replace compares with its new bytes before writing, up to
// this size: settings and lists, not media.
constexpr size_t k_replace_compare_limit = 1 << 20;

// True when path is a regular file that holds exactly the n bytes of data.
bool holds_already(const char *path, const void *data, size_t n) {
  struct stat64 info;
  if (stat64(path, &info) != 0 || !S_ISREG(info.st_mode) || n > k_replace_compare_limit ||
      static_cast<uint64_t>(info.st_size) != n)
    return false;
  int fd = open64(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string held(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, &held[done], n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  return done == n && (n == 0 || memcmp(held.data(), data, n) == 0);
}

}  // namespace

namespace {

// Writes all n bytes; false with errno set when that fails.
bool write_all(int fd, const void *data, size_t n) {
  const char *bytes = static_cast<const char *>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t put = write(fd, bytes + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put == 0) errno = ENOSPC;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Ends the write of a temporary file: when ok, it reaches the disk and is
// renamed over path (0); otherwise, or when that fails, it goes away (-2,
// errno telling why).
int finish_temporary(int fd, bool ok, const std::string &temporary, const char *path) {
  ok = ok && fsync(fd) == 0;
  int error = errno;
  close(fd);
  if (ok && rename(temporary.c_str(), path) == 0) return 0;
  if (ok) error = errno;
  unlink(temporary.c_str());
  errno = error;
  return -2;
}

// The replace of both modes. A file that holds the bytes already keeps
// them; a private one still loses the bits of group and others, which an
// older release may have left on it.
int replace_file(const char *path, const void *data, size_t n, mode_t mode, bool enforce_mode) {
  if (!path || !*path || (!data && n > 0)) {
    errno = EINVAL;
    return -1;
  }
  // A leftover of an interrupted write goes in any case. A file that holds
  // these bytes already stays as it is: the settings, locations and
  // folder-watch files are written at every start, and each write with its
  // sync wears the box's flash and, on a busy disk, costs tens of
  // milliseconds.
  std::string temporary = std::string(path) + ".new";
  unlink(temporary.c_str());
  if (holds_already(path, data, n)) {
    if (enforce_mode && chmod(path, mode) != 0) return -2;
    return 0;
  }
  int fd = open64(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // The process umask may take bits away but never adds them; a private
  // file must not keep group or other bits from an umask of 0.
  bool ok = (!enforce_mode || fchmod(fd, mode) == 0) && write_all(fd, data, n);
  return finish_temporary(fd, ok, temporary, path);
}

}  // namespace

int upnp_file_replace(const char *path, const void *data, size_t n) noexcept {
  return replace_file(path, data, n, 0644, false);
}

int upnp_file_replace_private(const char *path, const void *data, size_t n) noexcept {
  return replace_file(path, data, n, 0600, true);
}

int upnp_file_copy(const char *source, const char *destination) noexcept {
  upnp_file *from = upnp_file_open_read(source);
  if (!from) return -1;
  int fd = -1;
  std::string temporary;
  if (destination && *destination) {
    temporary = std::string(destination) + ".new";
    unlink(temporary.c_str());
    fd = open64(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_file_open_write file open write error \"%s\"",
             destination ? destination : "(NULL)");
    upnp_file_close(from);
    return -2;
  }
  char buffer[UPNP_FILE_COPY_PIECE];
  bool ok = true;
  // Until the end of the file; a read error leaves the old destination.
  for (int32_t got = 1; ok && got > 0;) {
    got = upnp_file_read(from, buffer, static_cast<int32_t>(sizeof buffer));
    ok = got >= 0 && write_all(fd, buffer, static_cast<size_t>(got > 0 ? got : 0));
  }
  upnp_file_close(from);
  return finish_temporary(fd, ok, temporary, destination);
}

int open_write(const char *path) noexcept {
  return path ? open64(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
}

int open_append(const char *path) noexcept {
  return path ? open64(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
}

int open_read(const char *path) noexcept { return path ? open64(path, O_RDONLY | O_CLOEXEC) : -1; }

void close_file(int fd) noexcept {
  if (fd >= 0) close(fd);
}

int upnp_file_stat(const char *path, upnp_file_info *info) noexcept {
  if (!path || !info) return -1;
  struct stat64 st;
  if (stat64(path, &st) != 0) return -1;
  info->creation_time = static_cast<int32_t>(st.st_mtime);
  info->modification_time = static_cast<int32_t>(st.st_mtime);
  info->access_time = static_cast<int32_t>(st.st_atime);
  info->size = static_cast<int64_t>(st.st_size);
  info->mode = static_cast<uint32_t>(st.st_mode);
  return 0;
}

int upnp_file_exists(const char *path) noexcept {
  struct stat64 st;
  return path && stat64(path, &st) == 0 ? 1 : 0;
}

int upnp_is_file(const char *path) noexcept {
  struct stat64 st;
  return path && stat64(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int upnp_file_unlink(const char *path) noexcept { return path ? unlink(path) : -1; }

int upnp_file_delete(const char *path) noexcept { return path && unlink(path) == 0 ? 0 : -1; }

void upnp_file_rename(const char *from, const char *to) noexcept {
  if (from && to) rename(from, to);
}

int upnp_file_mkdir(const char *path) noexcept { return path ? mkdir(path, 0777) : -1; }

void upnp_dir_unlink(const char *path) noexcept {
  if (path) rmdir(path);
}

int upnp_file_create_path(const char *path) noexcept {
  if (!path || !*path) return -1;
  std::string whole(path);
  size_t start = 0;
  // A drive prefix ("C:" or "C:/") of a path written on Windows, and the
  // root, are never created.
  if (whole.size() >= 2 && isalpha(static_cast<unsigned char>(whole[0])) && whole[1] == ':') start = 2;
  if (start < whole.size() && whole[start] == '/') ++start;
  for (size_t slash = whole.find('/', start); slash != std::string::npos;
       slash = whole.find('/', slash + 1)) {
    if (slash == 0) continue;
    if (!make_one(whole.substr(0, slash))) return -1;
  }
  return make_one(whole) ? 0 : -1;
}

int upnp_file_ensure_path_exists(const char *path) noexcept {
  return upnp_file_exists(path) ? 0 : upnp_file_create_path(path);
}

char *upnp_file_fullpath(const char *path) noexcept {
  char *copy = upnp_strdup_impl(path);
  if (!copy) return nullptr;
  for (char *p = copy; *p; ++p)
    if (*p == '\\') *p = '/';
  return copy;
}

char *upnp_file_build_path(const char *dir, const char *name) noexcept {
  if (!dir || !*dir || !name || !*name) return nullptr;
  size_t dir_len = strlen(dir);
  if (is_separator(dir[dir_len - 1])) --dir_len;
  if (is_separator(name[0])) ++name;
  size_t name_len = strlen(name);
  auto *text = static_cast<char *>(upnp_malloc_impl(dir_len + 1 + name_len + 1));
  if (!text) return nullptr;
  memcpy(text, dir, dir_len);
  text[dir_len] = '/';
  memcpy(text + dir_len + 1, name, name_len + 1);
  return text;
}

void upnp_file_split_path(const char *path, char **dir, char **name) noexcept {
  if (dir) *dir = nullptr;
  if (name) *name = nullptr;
  if (!path || !*path) return;
  size_t n = strlen(path);
  size_t at = n;
  for (size_t i = n - 1; i > 0; --i) {
    if (is_separator(path[i])) {
      at = i;
      break;
    }
  }
  if (at == n) {
    // No separator after the first character: a rooted path is a folder,
    // anything else a bare name.
    if (is_separator(path[0])) {
      if (dir) *dir = upnp_strdup_impl(path);
    } else if (name) {
      *name = upnp_strdup_impl(path);
    }
    return;
  }
  // The separator after a drive letter and colon belongs to the folder.
  size_t dir_len = at == 2 && path[1] == ':' ? at + 1 : at;
  if (dir) *dir = upnp_strndup_impl(path, dir_len);
  if (name && path[at + 1] != '\0') *name = upnp_strdup_impl(path + at + 1);
}

int upnp_get_disk_info(const char *path, uint64_t *total, uint64_t *available) noexcept {
  if (!path) {
    log_invalid_argument("strPathName", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  if (!total) {
    log_invalid_argument("pnTotal", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  if (!available) {
    log_invalid_argument("pnAvailable", __func__, __LINE__);
    return UPNP_E_BAD_PARAM;
  }
  struct statvfs64 fs;
  if (statvfs64(path, &fs) != 0) return UPNP_E_FAILED;
  // In 64 bits and in fragment units, the unit the block counts are given
  // in: 32 bits overflow at 4 TiB, and a block size below 1 KiB gave 0.
  uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  *total = static_cast<uint64_t>(fs.f_blocks) * unit / 1024u;
  *available = static_cast<uint64_t>(fs.f_bavail) * unit / 1024u;
  return UPNP_OK;
}

int upnp_get_disk_space(const char *path, uint64_t *total, uint64_t *available) noexcept {
  if (total) *total = 0;
  if (available) *available = 0;
  if (!path || !*path) return -1;
  uint64_t all = 0;
  uint64_t free_kib = 0;
  if (upnp_get_disk_info(path, &all, &free_kib) != UPNP_OK) return -1;
  if (total) *total = all;
  if (available) *available = free_kib;
  return 0;
}

upnp_find_handle *upnp_file_find_first_file(const char *dir) noexcept {
  if (!dir || in_proc(dir)) return nullptr;
  std::string open_path = std::string(dir) + "/.";
  DIR *stream = opendir(open_path.c_str());
  if (!stream) return nullptr;
  auto *handle = static_cast<upnp_find_handle *>(upnp_calloc_impl(1, sizeof(upnp_find_handle)));
  if (!handle) {
    closedir(stream);
    return nullptr;
  }
  handle->dir = stream;
  handle->directory = upnp_strdup_impl(dir);
  if (!handle->directory) {
    upnp_file_find_close(handle);
    return nullptr;
  }
  size_t n = strlen(handle->directory);
  if (n > 0 && handle->directory[n - 1] == '/') handle->directory[n - 1] = '\0';
  return upnp_file_find_next_file(handle);
}

upnp_find_handle *upnp_file_find_next_file(upnp_find_handle *handle) noexcept {
  if (!handle) return nullptr;
  if (step(handle)) return handle;
  upnp_file_find_close(handle);
  return nullptr;
}

void upnp_file_find_close(upnp_find_handle *handle) noexcept {
  if (!handle) return;
  if (handle->dir) closedir(handle->dir);
  if (handle->directory) upnp_free_impl(handle->directory);
  if (handle->full_path) upnp_free_impl(handle->full_path);
  if (handle->name) upnp_free_impl(handle->name);
  upnp_free_impl(handle);
}

void upnp_file_empty_dir(const char *dir) noexcept {
  for (upnp_find_handle *h = upnp_file_find_first_file(dir); h; h = upnp_file_find_next_file(h))
    if (!h->is_dir || h->is_link) unlink(h->full_path);
}

void upnp_file_remove_dir_tree(const char *dir, const char *protected_suffix) noexcept {
  if (dir) remove_dir_tree(dir, protected_suffix, true);
}

void upnp_file_remove_dir_sub_tree(const char *dir, const char *protected_suffix) noexcept {
  if (dir) remove_dir_tree(dir, protected_suffix, false);
}

int fsmon_init() noexcept {
  int fd = open(k_inotify_device, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    g_fsmon_device_mode.store(true);
  } else {
    g_fsmon_device_mode.store(false);
    fd = inotify_init1(IN_CLOEXEC);
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:fsmon_init returns %d", fd);
  return fd;
}

int fsmon_add_watch(int monitor, const char *directory) noexcept {
  if (!directory) return -1;
  if (g_fsmon_device_mode.load()) {
    int dir_fd = open(directory, O_RDONLY | O_CLOEXEC);
    if (dir_fd < 0) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:fsmon_add_watch can not open watchdir %s!",
               directory);
      return -1;
    }
    inotify_device_watch request{dir_fd, UPNP_FSMON_MASK};
    int rc = ioctl(monitor, k_inotify_device_watch, &request);
    close(dir_fd);
    return rc;
  }
  int rc = inotify_add_watch(monitor, directory, UPNP_FSMON_MASK);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:fsmon_add_watch inotify_add_watch (%d, %s) returns %d",
           monitor, directory, rc);
  return rc;
}

void fsmon_release(int monitor) noexcept {
  if (monitor >= 0) close(monitor);
}
