#include "console_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "console_commands.h"
#include "console_icons.h"
#include "console_state.h"
#include "upnp_client_util.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

// Frees a block of the accounting allocator; none does nothing.
void release(void *block) {
  if (block) upnp_free_impl(block);
}

// Template of the temporary name beside the final one: hidden, so that a
// directory listing does not show a half-written file as the real one.
constexpr char k_temp_suffix[] = ".XXXXXX";

char *temp_name_for(const char *path) {
  const char *slash = strrchr(path, '/');
  const size_t dir_length = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  const char *name = path + dir_length;
  const size_t size = dir_length + 1 + strlen(name) + sizeof k_temp_suffix;
  char *temp = static_cast<char *>(upnp_malloc_impl(size));
  if (!temp) return nullptr;
  snprintf(temp, size, "%.*s.%s%s", static_cast<int>(dir_length), path, name, k_temp_suffix);
  return temp;
}

// Ends a download or icon transfer held in slot: renames the file into
// place and logs the size.
void end_download(void **slot) {
  auto *transfer = static_cast<console_transfer *>(*slot);
  *slot = nullptr;
  if (!transfer) return;
  printf("Downloaded %lld bytes\n", static_cast<long long>(transfer->size));
  // A transfer that delivered nothing (an icon refused for its size, say)
  // leaves no file behind.
  if (transfer->size == 0) {
    console_transfer_abort(transfer);
    return;
  }
  if (console_transfer_finish(transfer) != 0) console_report_error("Failed to append data to file", 500);
}

int32_t download_step(void **slot, const char *url, const char *data, uint32_t length) {
  if (!slot) return 0;
  if (!data) {
    end_download(slot);
    return 0;
  }
  if (!*slot) {
    std::unique_ptr<char, upnp_mem_deleter> raw(upnp_client_get_url_filename(url, 1));
    std::unique_ptr<char, upnp_mem_deleter> name(raw ? console_safe_file_name(raw.get()) : nullptr);
    if (!name) {
      fprintf(stderr, "Cannot get filename for %s\n", url ? url : "<null>");
      return 0;
    }
    console_transfer *transfer = console_transfer_create(name.get());
    if (!transfer) {
      console_report_error("Cannot open file for writing", 500);
      console_report_error("Cannot create file info", 8);
      return 0;
    }
    std::unique_ptr<char, upnp_mem_deleter> full(upnp_file_fullpath(name.get()));
    printf("Writing %s to %s\n", url ? url : "<null>", full ? full.get() : name.get());
    *slot = transfer;
  }
  auto *transfer = static_cast<console_transfer *>(*slot);
  if (console_transfer_write(transfer, data, length) != 0) {
    console_report_error("Failed to append data to file", 500);
    console_transfer_abort(transfer);
    *slot = nullptr;
    return 0;
  }
  return 1;
}

// The common reader of imports and uploads.
int32_t read_step(void **slot, uint32_t maximum, void *buffer, uint32_t *length, const char *done,
                  const char *aborted) {
  auto *file = slot ? static_cast<upnp_file *>(*slot) : nullptr;
  if (buffer && length && maximum) {
    *length = 0;
    if (!file) return 0;
    const uint32_t cap = maximum > 0x7fffffffu ? 0x7fffffffu : maximum;
    const int32_t n = upnp_file_read(file, buffer, static_cast<int32_t>(cap));
    if (n > 0) {
      *length = static_cast<uint32_t>(n);
      return 1;
    }
    if (done) puts(done);
  } else {
    if (!file) return 1;
    puts(aborted);
  }
  upnp_file_close(file);
  *slot = nullptr;
  return 0;
}

}  // namespace

char *console_safe_file_name(const char *text) noexcept {
  if (!text) return nullptr;
  if (!*text || strcmp(text, ".") == 0 || strcmp(text, "..") == 0) return upnp_strdup_impl("_");
  char *name = upnp_strdup_impl(text);
  if (!name) return nullptr;
  for (char *c = name; *c; ++c)
    if (*c == '/' || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '_';
  return name;
}

console_transfer *console_transfer_create(const char *path) noexcept {
  if (!path || !*path) {
    errno = EINVAL;
    return nullptr;
  }
  auto *transfer = static_cast<console_transfer *>(upnp_calloc_impl(1, sizeof(console_transfer)));
  auto *file = static_cast<upnp_file *>(upnp_calloc_impl(1, sizeof(upnp_file)));
  char *final_path = upnp_strdup_impl(path);
  char *temp_path = temp_name_for(path);
  // mkstemp creates with O_CREAT | O_EXCL, which never follows a link.
  const int fd = transfer && file && final_path && temp_path ? mkstemp(temp_path) : -1;
  if (fd < 0) {
    const int saved = transfer && file && final_path && temp_path ? errno : ENOMEM;
    release(transfer);
    release(file);
    release(final_path);
    release(temp_path);
    errno = saved;
    return nullptr;
  }
  fchmod(fd, 0644);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  file->fd = fd;
  transfer->file = file;
  transfer->path = final_path;
  transfer->temp_path = temp_path;
  return transfer;
}

int console_transfer_set_owner(console_transfer *transfer, int32_t kind, const char *id) noexcept {
  if (!transfer || !id) return -1;
  char *copy = upnp_strdup_impl(id);
  if (!copy) return -1;
  release(transfer->owner_id);
  transfer->owner_id = copy;
  transfer->owner_kind = kind;
  return 0;
}

int console_transfer_write(console_transfer *transfer, const void *data, uint32_t length) noexcept {
  if (!transfer || (!data && length)) return -1;
  const char *bytes = static_cast<const char *>(data);
  uint32_t done = 0;
  for (int tries = 0; done < length && tries < 64; ++tries) {
    const uint32_t piece = length - done > 0x40000000u ? 0x40000000u : length - done;
    const int32_t n = upnp_file_write(transfer->file, bytes + done, static_cast<int32_t>(piece));
    if (n <= 0) return -1;
    done += static_cast<uint32_t>(n);
  }
  if (done < length) return -1;
  transfer->size += length;
  return 0;
}

int console_transfer_finish(console_transfer *transfer) noexcept {
  if (!transfer) return -1;
  // A file whose data did not reach the disk is not renamed into place: a
  // power cut would leave it there under its final name, cut short.
  int rc = upnp_file_flush(transfer->file) == 0 ? 0 : -1;
  if (rc != 0) {
    const int saved = errno;
    upnp_log_err_impl(LOG_SYSTEM, "cannot write %s to disk: %s", transfer->temp_path, strerror(saved));
  }
  // The identity of the file as written, taken from the open descriptor:
  // the record of icon files deletes a name only while it still holds
  // this very file.
  struct stat made;
  const bool known = fstat(transfer->file->fd, &made) == 0;
  upnp_file_close(transfer->file);
  transfer->file = nullptr;
  if (rc == 0 && rename(transfer->temp_path, transfer->path) != 0) {
    const int saved = errno;
    upnp_log_err_impl(LOG_SYSTEM, "cannot rename %s to %s: %s", transfer->temp_path, transfer->path,
                        strerror(saved));
    rc = -1;
  }
  if (rc != 0) unlink(transfer->temp_path);
  const bool recorded = rc == 0 && transfer->is_icon && known;
  if (recorded) console_icons_add(transfer->path, &made);
  // Only a recorded file can be deleted later; it is handed over after it
  // entered the record, so that a device leaving at any moment from here
  // on takes it along or has it deleted here.
  if (recorded && transfer->owner_id)
    console_device_icon_arrived(transfer->owner_kind, transfer->owner_id, transfer->path);
  release(transfer->owner_id);
  release(transfer->path);
  release(transfer->temp_path);
  release(transfer);
  return rc;
}

void console_transfer_abort(console_transfer *transfer) noexcept {
  if (!transfer) return;
  upnp_file_close(transfer->file);
  unlink(transfer->temp_path);
  release(transfer->owner_id);
  release(transfer->path);
  release(transfer->temp_path);
  release(transfer);
}

int32_t downloadCallback(zr_context, void **slot, const char *url, const char *data, uint32_t length) noexcept {
  const int32_t result = download_step(slot, url, data, length);
  g_is_download_callback_finished = result ? 0 : 1;
  upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester downloadCallback - download callback %s",
                      result ? "not finished!!" : "finished!!");
  return result;
}

int32_t export_callback(int32_t, void **slot, const char *, const void *data, uint32_t length) noexcept {
  auto *transfer = slot ? static_cast<console_transfer *>(*slot) : nullptr;
  if (!transfer) return 1;
  if (data) {
    printf("Writing %u bytes to export file\n", static_cast<unsigned>(length));
    if (console_transfer_write(transfer, data, length) == 0) return 1;
    fprintf(stderr, "write() returned %d - aborting export\n", -1);
    console_transfer_abort(transfer);
  } else {
    puts("Closing export file");
    if (console_transfer_finish(transfer) != 0) console_report_error("Cannot export queue", 500);
  }
  *slot = nullptr;
  return 0;
}

int32_t import_callback(int32_t, void **slot, uint32_t maximum, void *buffer, uint32_t *length) noexcept {
  const bool reading = buffer && length && maximum && slot && *slot;
  const int32_t result = read_step(slot, maximum, buffer, length, nullptr, "Import aborted by LCX");
  if (reading) printf("Read %u bytes from import file\n", static_cast<unsigned>(*length));
  return result;
}

int32_t upload_callback(uint32_t, void **slot, uint32_t maximum, char *buffer, uint32_t *length) noexcept {
  return read_step(slot, maximum, buffer, length, "Upload complete", "Upload aborted by LCX");
}
