#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

// The file interface of every program: open files with a kept 64-bit size
// and position, directory iteration, tree removal, path helpers, disk space
// and the folder change monitor. Sizes and offsets are 64-bit everywhere:
// the box stores recordings larger than 4 GiB while its plain file calls
// carry 32-bit offsets, so the layer uses the large-file calls throughout.

// Whence values of the seek functions.
constexpr int UPNP_SEEK_SET = 0;
constexpr int UPNP_SEEK_CUR = 1;
constexpr int UPNP_SEEK_END = 2;

// Events every folder watch asks for: close after writing, moved from,
// moved to, create, delete, delete of the watched folder, unmount.
constexpr uint32_t UPNP_FSMON_MASK = 0x27C8;

// An open file: descriptor, media flag, size taken at open and position.
// The record is on the accounting allocator; upnp_file_close frees it.
struct upnp_file {
  int32_t fd;        // -1 when the open failed
  int32_t media;     // 1 when opened by upnp_mediafile_open_read
  int64_t size;      // at open time; 0 for files opened for writing
  int64_t position;  // kept by read and seek
};

// Result of a stat, owned by the caller. Times are in seconds since the epoch.
struct upnp_file_info {
  int32_t creation_time;  // the modification time; the file system has no other
  int32_t modification_time;
  int32_t access_time;
  int64_t size;
  uint32_t mode;  // file type and permission bits as the system gives them
};

// One directory iteration on the accounting allocator. The texts belong to
// the handle; they change with every step and go away with the handle.
struct upnp_find_handle {
  DIR *dir;
  char *directory;  // without a trailing '/'
  char *full_path;  // directory, '/', name of the current entry
  char *name;       // name of the current entry
  int32_t is_dir;   // the entry is a directory, symbolic links followed
  int32_t is_link;  // the entry itself is a symbolic link
};

// ---- Open files (every function accepts a null record) ----

// Returns a record opened read-only with size and position 0, or null.
[[nodiscard]] upnp_file *upnp_file_open_read(const char *path) noexcept;

// Returns a record opened write-only (created 0644, not truncated), or null.
[[nodiscard]] upnp_file *upnp_file_open_write(const char *path) noexcept;

// The same without any log line, for callers that report failures
// themselves.
[[nodiscard]] upnp_file *upnp_file_open_write_quiet(const char *path) noexcept;
// Returns a record opened for reading and appending (created 0644), or null.
[[nodiscard]] upnp_file *upnp_file_open_append(const char *path) noexcept;

// Closes the descriptor and frees the record; null does nothing.
void upnp_file_close(upnp_file *file) noexcept;

// Returns bytes read (0 at the end, -1 on error); the position follows.
// Fails on a timed-call worker whose caller has given up (safe_fun_call).
int32_t upnp_file_read(upnp_file *file, void *buffer, int32_t n) noexcept;

// Reads until n bytes are in buffer, the end of the file or an error;
// returns the bytes read (fewer than n only at the end or on an error).
int32_t upnp_file_read_fully(upnp_file *file, void *buffer, int32_t n) noexcept;

// Returns bytes written or -1; the kept position does not change.
int32_t upnp_file_write(upnp_file *file, const void *data, int32_t n) noexcept;

// Returns the new position or -1; the kept position follows a success.
int64_t upnp_file_seek(upnp_file *file, int64_t offset, int whence) noexcept;

// Returns 1 when the position is at or past the size taken at open (and for
// null), else 0. The position is asked from the system and stored.
int upnp_file_eof(upnp_file *file) noexcept;

// Reads one line of at most size - 1 bytes, its '\n' included, and leaves
// the file just behind it. Returns buffer (empty at the end of the file), or
// null for a null buffer or record.
char *upnp_file_gets(char *buffer, int32_t size, upnp_file *file) noexcept;

// Returns the result of forcing the data to the disk; 0 for null.
int upnp_file_flush(upnp_file *file) noexcept;

// Replaces the file at path by the n bytes of data. They go to "<path>.new",
// reach the disk, and that file is renamed over the old one, so a power cut
// or a full disk leaves the old file whole. Returns 0; -1 when the new file
// cannot be created; -2 when writing or renaming failed. On failure errno
// tells why, the old file is untouched and no ".new" file is left. A
// regular file that holds these bytes already is left as it is.
int upnp_file_replace(const char *path, const void *data, size_t n) noexcept;

// upnp_file_replace for a file only its owner may read (credentials): the
// new file has mode 0600, and so has a file that held the bytes already.
int upnp_file_replace_private(const char *path, const void *data, size_t n) noexcept;

// Bytes copied per read by upnp_file_copy.
constexpr int32_t UPNP_FILE_COPY_PIECE = 8192;

// Copies the bytes of source to destination, which afterwards holds exactly
// them (not the tail of a longer old file): they go to "<destination>.new"
// and that file is renamed over it once complete. Returns 0; -1 when the
// source cannot be opened; -2 when the copy could not be written (the old
// destination is then untouched).
int upnp_file_copy(const char *source, const char *destination) noexcept;

// Raw descriptor helpers: write-only without truncation, read and append,
// read-only; each creates with 0644 where it creates. -1 on failure.
int open_write(const char *path) noexcept;
int open_append(const char *path) noexcept;
int open_read(const char *path) noexcept;
void close_file(int fd) noexcept;

// ---- Paths and files ----

// Fills info; returns 0, or -1 when the stat fails or an argument is null.
int upnp_file_stat(const char *path, upnp_file_info *info) noexcept;

// Returns 1 when the path exists, else 0.
int upnp_file_exists(const char *path) noexcept;

// Returns 1 when the path exists and is a regular file, else 0.
int upnp_is_file(const char *path) noexcept;

// Returns 0 when the file was removed, -1 otherwise.
int upnp_file_unlink(const char *path) noexcept;

// The same as upnp_file_unlink; the log's name for it.
int upnp_file_delete(const char *path) noexcept;

// Renames, replacing an existing target.
void upnp_file_rename(const char *from, const char *to) noexcept;

// Returns the result of creating one directory with mode 0777.
int upnp_file_mkdir(const char *path) noexcept;

// Removes one empty directory.
void upnp_dir_unlink(const char *path) noexcept;

// Creates the directory path and every missing parent; returns 0 or -1.
int upnp_file_create_path(const char *path) noexcept;

// Returns 0 when the path exists, else the result of upnp_file_create_path.
int upnp_file_ensure_path_exists(const char *path) noexcept;

// Returns a new copy (accounting allocator) with every '\' turned into '/';
// null for null.
[[nodiscard]] char *upnp_file_fullpath(const char *path) noexcept;

// Returns new text dir '/' name with exactly one separator at the joint;
// null when either part is null or empty. The caller frees it.
[[nodiscard]] char *upnp_file_build_path(const char *dir, const char *name) noexcept;

// Splits at the last '/' or '\' after the first character into new texts
// for the directory and the name (either may be null); out pointers that
// are not null are set, and the caller frees what they receive.
void upnp_file_split_path(const char *path, char **dir, char **name) noexcept;

// Stores the total and available KiB of the file system holding path.
// Returns 0, 14 when the query fails, 2 for a null argument.
int upnp_get_disk_info(const char *path, uint64_t *total, uint64_t *available) noexcept;

// The same two numbers for callers that want one or none of them: outputs
// that are not null are cleared first. Returns 0, or -1 for a null or empty
// path or a failed query.
int upnp_get_disk_space(const char *path, uint64_t *total, uint64_t *available) noexcept;

// ---- Directories ----

// Returns a handle on the first entry that is not hidden (names beginning
// with '.', "lost+found"), or null when there is none, the directory cannot
// be read, or it lies in /proc. The caller passes the handle on to
// upnp_file_find_next_file until that returns null, or releases it early
// with upnp_file_find_close.
[[nodiscard]] upnp_find_handle *upnp_file_find_first_file(const char *dir) noexcept;

// Returns the same handle on the next entry, or null at the end; the handle
// is then already released.
upnp_find_handle *upnp_file_find_next_file(upnp_find_handle *handle) noexcept;

// Releases a handle before the end; null does nothing.
void upnp_file_find_close(upnp_find_handle *handle) noexcept;

// Deletes every entry the iteration shows except subdirectories.
void upnp_file_empty_dir(const char *dir) noexcept;

// Deletes the tree below dir and dir itself. Files whose full path ends in
// protected_suffix (when not null) stay, and so do the folders holding them.
// Symbolic links are removed as links; what they point to is never touched.
void upnp_file_remove_dir_tree(const char *dir, const char *protected_suffix) noexcept;

// As upnp_file_remove_dir_tree, but dir itself always stays.
void upnp_file_remove_dir_sub_tree(const char *dir, const char *protected_suffix) noexcept;

// ---- Folder change monitor ----

// Returns the monitor descriptor (negative on failure). Uses the character
// device "/dev/inotify" where the kernel offers it, else inotify_init.
int fsmon_init() noexcept;

// Watches one directory with UPNP_FSMON_MASK; returns the watch descriptor
// (negative on failure).
int fsmon_add_watch(int monitor, const char *directory) noexcept;

// Closes the monitor descriptor.
void fsmon_release(int monitor) noexcept;
