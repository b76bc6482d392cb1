#pragma once

// Saving a renderer's play queue as a WPL playlist and filling a queue from
// one. The library touches no files: the application hands in a read or
// write callback and an opaque handle, and a detached "LCX WPL Handler"
// thread moves the playlist text through the callback in chunks while it
// browses the queue ten items at a time (export) or adds the playlist's
// media items one by one behind the context's position (import). The
// callbacks run on that thread; the outcome reaches the application only
// through them.

#include <cstdint>

#include "zr_lcx_metadata.h"

struct upnp_string;

// Bytes per callback call when the application passes 0.
constexpr uint32_t ZR_WPL_DEFAULT_CHUNK = 8192;
// Items asked for per BrowseQueue page of an export.
constexpr uint32_t ZR_WPL_PAGE_SIZE = 10;
// Longest media item an import holds while it waits for the item's end;
// a longer one (or as much text without any item end) is dropped and
// logged, so that a playlist without "</media>" cannot fill the memory.
constexpr uint32_t ZR_WPL_MAX_ITEM = 1024 * 1024;
// Thread priority class of the handler.
constexpr int ZR_WPL_THREAD_CLASS = 5;

// Fills buffer with up to chunk_size bytes of the playlist and sets
// *length; answers 0 to end the import (bytes delivered with that answer
// are still imported). handle points at the application's handle, which
// the callback may change.
typedef int32_t (*zr_wpl_read_callback)(int32_t context, void **handle, uint32_t chunk_size, void *buffer,
                                        uint32_t *length);
// Takes the next length bytes of the playlist; no data and length 0 mean
// the export is complete. Answers 0 to abort.
typedef int32_t (*zr_wpl_write_callback)(int32_t context, void **handle, const char *queue_id_element,
                                         const void *data, uint32_t length);

// One import or export; made by the API call, owned and freed by its
// handler thread.
struct zr_wpl_job {
  zr_context context;
  void *handle;
  int32_t format;        // always 0 (WPL)
  int32_t device_index;  // the renderer's, -1 for an import
  uint32_t chunk_size;
  char *queue_id;        // "<QueueID>..</QueueID>" of an export, else null
  zr_wpl_write_callback write;
  zr_wpl_read_callback read;
};

// Starts exporting the queue of the context's renderer through callback:
// 0 once the handler runs; 2 without callback or for a format other than
// 0, 11 when the library is not running, the context's error, 500 without
// renderer or queue id, 8 without memory, 14 when no thread starts.
int32_t zr_dmrcp_export_queue(zr_context ctx, void *handle, uint32_t format, uint32_t chunk_size,
                              zr_wpl_write_callback callback) noexcept;

// Starts importing a playlist read through callback into the context's
// queue behind its position: 0, 11, 2, 8 or 14 as above.
int32_t zr_dmrcp_import_queue(zr_context ctx, void *handle, uint32_t format, uint32_t chunk_size,
                              zr_wpl_read_callback callback) noexcept;

// Hands text to the job's write callback in chunks: full chunks only, or
// with final everything; a null text sends the end signal. Returns the
// callback's last answer.
int32_t firePlaylistExport(zr_wpl_job *job, upnp_string *text, int32_t final) noexcept;

// The handler thread's entry; takes over the job and frees it.
void *importWpl(void *job) noexcept;
