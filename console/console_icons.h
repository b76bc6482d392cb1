#pragma once

// The record of the icon files this console wrote into its icon folder,
// and the bounds it holds them to. Every icon transfer that ends with its
// file in place enters the record as its newest entry; the oldest entries
// beyond the bounds are deleted at once, a device's icon file is deleted
// when the device leaves, and every recorded file when the program ends.
//
// Only recorded files are ever deleted: names the console made itself, in
// its own icon folder. A recorded name that no longer holds the very file
// the console wrote (another program replaced it, or put a link there) is
// forgotten but left alone; a link is never followed.
//
// The record has its own lock; the notifier threads (a new server's icon,
// a server that leaves) and the read loop (icon requests) change it. No
// other lock is held while it is taken.

#include <sys/stat.h>

#include <cstdint>

// Most icon files the folder holds. A home network rarely shows more than a
// few dozen servers, and each keeps one icon file here; the icon requests
// add one file per listed device. 64 keeps every icon a household's
// devices show, while a network that announces hundreds of servers (or a
// stranger that invents a new UDN per announcement) cannot fill the folder.
constexpr uint32_t CONSOLE_ICON_FILES_MAX = 64;
// Most bytes the icon files hold together. The folder is /tmp by default,
// which on the box lies in RAM beside the programs; 4 MiB holds sixteen
// icons of the largest size the library accepts (ZR_LCX_ICON_MAX_BYTES,
// 256 KiB) and all 64 at the few kilobytes a device's icon usually has.
constexpr int64_t CONSOLE_ICON_BYTES_MAX = 4 * 1024 * 1024;

// ---- Bounds ----

// The number of entries to delete, oldest first, so that the rest hold at
// most max_files files and max_bytes bytes; sizes lists the entries' sizes
// oldest first (count of them). An entry larger than max_bytes by itself
// leaves with everything older.
uint32_t console_icons_excess(const int64_t *sizes, uint32_t count, uint32_t max_files, int64_t max_bytes) noexcept;

// ---- Changes ----

// Records the file the console has just put in place at path, with the
// device, inode and size of made (an entry for the same path is replaced),
// then deletes the oldest recorded files beyond CONSOLE_ICON_FILES_MAX and
// CONSOLE_ICON_BYTES_MAX. A device list node naming a deleted file gets
// "no-icon" back.
void console_icons_add(const char *path, const struct stat *made) noexcept;

// Deletes the recorded file at path and forgets it; a device list node
// naming it gets "no-icon" back. Returns 1 when a file was deleted, 0 when
// path is not recorded or no longer holds the file the console wrote.
int console_icons_remove(const char *path) noexcept;

// Deletes every recorded file and empties the record (at the end of the
// program, once no transfer runs).
void console_icons_clear() noexcept;

// ---- Queries ----

// The number of recorded files, and their bytes into bytes when not none.
uint32_t console_icons_count(int64_t *bytes) noexcept;
