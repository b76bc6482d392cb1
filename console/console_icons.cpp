#include "console_icons.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "console_state.h"
#include "upnp_log.h"

namespace {

// One file the console wrote: what lstat must still show before it is
// deleted.
struct icon_file {
  std::string path;
  dev_t device;
  ino_t inode;
  int64_t size;
};

// Guards g_files. The entries run oldest first; at most
// CONSOLE_ICON_FILES_MAX + 1 of them exist, for the moment between an
// addition and its pruning.
std::mutex g_files_lock;
std::vector<icon_file> g_files;

// Deletes the file of entry when its name still holds the file the console
// wrote: the same device and inode, a regular file (lstat does not follow a
// link, and unlink removes a name, never what a link points at). The
// caller holds g_files_lock, so that no entry of the same name is recorded
// between the check and the unlink.
bool delete_file(const icon_file &entry) {
  struct stat now;
  if (lstat(entry.path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != entry.device ||
      now.st_ino != entry.inode)
    return false;
  if (unlink(entry.path.c_str()) == 0) return true;
  const int saved = errno;
  upnp_log_err_impl(LOG_SYSTEM, "cannot delete icon file %s: %s", entry.path.c_str(), strerror(saved));
  return false;
}

// Takes the entries of the given path out of the record; the caller holds
// g_files_lock.
std::vector<icon_file> take_path(const char *path) {
  std::vector<icon_file> taken;
  for (size_t i = 0; i < g_files.size();) {
    if (g_files[i].path != path) {
      ++i;
      continue;
    }
    taken.push_back(g_files[i]);
    g_files.erase(g_files.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return taken;
}

// The device lists no longer name the files of gone; called without
// g_files_lock, which is never held while the lists' lock is taken.
void drop_from_devices(const std::vector<icon_file> &gone) {
  for (const icon_file &entry : gone) dlna_device_drop_icon(entry.path.c_str());
}

}  // namespace

uint32_t console_icons_excess(const int64_t *sizes, uint32_t count, uint32_t max_files, int64_t max_bytes) noexcept {
  if (!sizes) return 0;
  // Kept from the newest back while both bounds allow; whatever is older
  // than the first entry that does not fit goes, so the folder always loses
  // its oldest files first.
  uint32_t kept = 0;
  int64_t bytes = 0;
  while (kept < count && kept < max_files) {
    const int64_t size = sizes[count - 1 - kept] > 0 ? sizes[count - 1 - kept] : 0;
    if (size > max_bytes - bytes) break;
    bytes += size;
    ++kept;
  }
  return count - kept;
}

void console_icons_add(const char *path, const struct stat *made) noexcept {
  if (!path || !made) return;
  std::vector<icon_file> gone;
  {
    std::lock_guard<std::mutex> guard(g_files_lock);
    // The same name written again holds a new file: the old entry names a
    // file the rename has already replaced.
    take_path(path);
    g_files.push_back(icon_file{path, made->st_dev, made->st_ino, static_cast<int64_t>(made->st_size)});
    std::vector<int64_t> sizes;
    for (const icon_file &entry : g_files) sizes.push_back(entry.size);
    const uint32_t excess = console_icons_excess(sizes.data(), static_cast<uint32_t>(sizes.size()),
                                                 CONSOLE_ICON_FILES_MAX, CONSOLE_ICON_BYTES_MAX);
    for (uint32_t i = 0; i < excess; ++i) {
      delete_file(g_files[i]);
      gone.push_back(g_files[i]);
    }
    g_files.erase(g_files.begin(), g_files.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  drop_from_devices(gone);
}

int console_icons_remove(const char *path) noexcept {
  if (!path) return 0;
  std::vector<icon_file> gone;
  bool deleted = false;
  {
    std::lock_guard<std::mutex> guard(g_files_lock);
    gone = take_path(path);
    for (const icon_file &entry : gone) deleted = delete_file(entry) || deleted;
  }
  drop_from_devices(gone);
  return deleted ? 1 : 0;
}

void console_icons_clear() noexcept {
  std::vector<icon_file> gone;
  {
    std::lock_guard<std::mutex> guard(g_files_lock);
    gone.swap(g_files);
    for (const icon_file &entry : gone) delete_file(entry);
  }
  drop_from_devices(gone);
}

uint32_t console_icons_count(int64_t *bytes) noexcept {
  std::lock_guard<std::mutex> guard(g_files_lock);
  if (bytes) {
    *bytes = 0;
    for (const icon_file &entry : g_files) *bytes += entry.size;
  }
  return static_cast<uint32_t>(g_files.size());
}
