#pragma once

// The console's ends of the API's transfers: the download and icon sink,
// the queue export sink, and the readers of queue imports and uploads.
//
// Files the console writes (downloads, icons, saved playlists) never
// overwrite in place: each is created exclusively under a temporary name
// beside its final name, with no symbolic link followed, and renamed into
// place once complete, so that a name planted in a shared directory is
// never written through and an aborted transfer leaves the old file whole.
// Names taken from the network (a URL's file name, a device's UDN or an
// icon's MIME type) pass through console_safe_file_name first.

#include <cstdint>

#include "upnp_fileio.h"
#include "zr_lcx_metadata.h"

// One file being written; the slot of a download, icon or export transfer
// holds it. Made by console_transfer_create, ended by _finish or _abort.
struct console_transfer {
  upnp_file *file;   // the temporary file, open for writing
  char *path;        // the final name
  char *temp_path;   // the temporary name beside it
  int64_t size;      // bytes written so far
  int32_t is_icon;   // 1: enters the icon folder's record once in place (console_icons_add)
  int32_t owner_kind;  // the device list of owner_id: 0 servers, 1 renderers
  char *owner_id;      // UDN of the device whose icon this is; none for other files. Owned, freed with the record
};

// ---- Names ----

// Returns a new copy of text (accounting allocator) usable as one file
// name: "/" and control characters become "_", and an empty name, "." or
// ".." becomes "_". None for none or without memory.
[[nodiscard]] char *console_safe_file_name(const char *text) noexcept;

// ---- Writing files ----

// Creates a temporary file beside path, exclusively and with mode 0644.
// Returns the record, or none when the directory is not writable or memory
// runs out (errno tells why).
[[nodiscard]] console_transfer *console_transfer_create(const char *path) noexcept;

// Makes the transfer the icon of the device of kind with UDN id: once in
// place, its file is handed to that device, or deleted when the device has
// left (console_device_icon_arrived), however long after the wait for it
// the transfer ends. Returns 0, or -1 for no transfer or id, or without
// memory.
int console_transfer_set_owner(console_transfer *transfer, int32_t kind, const char *id) noexcept;

// Appends length bytes; returns 0, or -1 when they were not all written.
int console_transfer_write(console_transfer *transfer, const void *data, uint32_t length) noexcept;

// Forces the file to the disk, closes it and renames it over the final
// name (an icon's file then enters the icon folder's record, and a device's
// icon goes to its device); frees the record. Returns 0, or -1 when the data could not be
// forced to the disk or the rename failed (the temporary file is then
// removed and the final name left as it was). None gives -1.
int console_transfer_finish(console_transfer *transfer) noexcept;

// Closes and removes the temporary file and frees the record; none does
// nothing.
void console_transfer_abort(console_transfer *transfer) noexcept;

// ---- Transfer callbacks (1 to go on, 0 to stop) ----

// Download and icon sink. slot holds a console_transfer: an icon request
// puts one there before the transfer starts; a download without one makes
// one in the working directory from the URL's file name on its first
// chunk. Without data the transfer has ended: the file is renamed into
// place. Sets g_is_download_callback_finished to 0 while the transfer goes
// on and to 1 when it has ended or failed.
int32_t downloadCallback(zr_context context, void **slot, const char *url, const char *data, uint32_t length) noexcept;

// Queue export sink; slot holds the console_transfer of the playlist file.
// A short write removes the temporary file and stops the export; the end
// call renames the file into place.
int32_t export_callback(int32_t context, void **slot, const char *queue_id_element, const void *data,
                        uint32_t length) noexcept;

// Queue import and upload readers (the upload's reader has the type of
// zr_dmscp_read_callback); slot holds an upnp_file open for reading,
// closed and cleared when the data ends or the API stops.
int32_t import_callback(int32_t context, void **slot, uint32_t maximum, void *buffer, uint32_t *length) noexcept;
int32_t upload_callback(uint32_t context, void **slot, uint32_t maximum, char *buffer, uint32_t *length) noexcept;
