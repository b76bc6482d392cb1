#pragma once

// The deferred writes: producers (the scanner, uploads, imports, online
// feeds) put their item writes into a ring of 1000 slots, and the ring is
// applied later in one SQLite transaction, by the scanner after each pass,
// by batch writers after their batches, and by a producer that finds the
// ring full. The kinds of write: add or update the item of a path from an
// object, store the time-seek table of a path, delete all extra resources
// of a record, delete the item of a path. Writes still waiting at the stop
// are applied before the ring goes.
//
// The ring's indexes and slots are guarded by the database lock. A flush
// commits in slices of a few tens of milliseconds; each slice opens the
// bracket (the views lock, for the write path), then takes the database
// lock and holds it from its BEGIN IMMEDIATE to its COMMIT, so no other
// thread's statement ever becomes part of the flush's transaction, and the
// other process cannot commit between a read of the slice and its write.
// One flush runs at a time. Producers must not hold the database lock: one
// that meets a full ring flushes it.
//
// Results are 0, 2 bad argument, 8 no memory, 14 failure.

#include <cstdint>

struct db_object;
struct upnp_timeseek_info;

// Slots of the ring; one always stays free, so it holds 999 writes.
constexpr int32_t DBX_QUEUE_CAPACITY = 1000;

// An object waiting in the ring, kept in one block (see dbx_queue.cpp)
// rather than as a list of nodes and texts: a scan fills the ring with up to
// 999 objects of twenty-odd properties each.
struct dbx_object_copy;

// One waiting write. The kind follows from what is set, in this order: an
// object, seek info, a record, else only the path.
struct dbx_queue_item {
  char *filename;                 // owned, or null
  dbx_object_copy *object;        // owned copy, or null
  upnp_timeseek_info *seek_info;  // owned, or null
  int32_t record;                 // item record, or 0
};

// Writes the item of a path from an object (the add-or-update step of the
// item write path). It may change the list *object heads; the flush
// releases *object afterwards. Returns 0 or an error code.
typedef int (*dbx_item_writer)(const char *path, db_object **object);

// Called with true before the first write of each slice of a flush and
// with false after its last, on the flushing thread, before the database
// lock is taken and after it is let go, so that the layer above can take
// what the writes hand on as one batch (and take its own lock first).
typedef void (*dbx_flush_bracket)(bool begin);

// ---- Life cycle ----

// Makes the ring's slots. Until then, and after the stop, writes are
// applied at once instead of being queued.
void upnp_database_async_start() noexcept;

// Applies every waiting write (whatever the run flag says), then frees the
// slots. Call before the adapter closes.
void upnp_database_async_stop() noexcept;

// Installs the item writer of the flush and of the writes applied at once
// outside the ring; null restores the default, dbx_queue_write_row. The
// media server installs the catalogue's write path
// (upnp_database_item_queue_writer) in upnp_mediaserver_install_hooks, before
// the ring starts; read on the writing thread without a lock.
void dbx_queue_set_item_writer(dbx_item_writer writer) noexcept;

// Installs the bracket around the writes of each flush; null (the default)
// removes it. The media server installs the catalogue's
// (upnp_database_item_queue_bracket) beside the item writer.
void dbx_queue_set_flush_bracket(dbx_flush_bracket bracket) noexcept;

// The default item writer: stores the object's columns and metadata in the
// path's row (a new row for a new path) and keeps the user's own
// properties. Returns 0 or an error code; *object stays the caller's.
int dbx_queue_write_row(const char *path, db_object **object) noexcept;

// ---- Producers ----

// Queues an add-or-update of the item of path with a copy of object (the
// caller keeps its object).
int upnp_database_item_add_or_update_async(const char *path, const db_object *object) noexcept;

// Queues storing the time-seek table of path. The queue owns info in every
// case: it is freed once written, at the stop, or at once when it cannot be
// queued.
int upnp_timeseek_write_info_async(const char *path, upnp_timeseek_info *info) noexcept;

// Queues the deletion of the item of path.
int upnp_database_item_delete_async(const char *path) noexcept;

// Queues the deletion of all extra resources of a record.
int upnp_database_item_res_delete_all_async(int32_t record) noexcept;

// The common worker of the four above: 0 queued (or applied at once when
// the ring is not running), 2 when all four are empty, 8 no memory, 14 when
// the ring is full and cannot be flushed. Takes info in every case.
int add_to_queue(const char *path, const db_object *object, upnp_timeseek_info *info, int32_t record) noexcept;

// ---- Flushing ----

// Applies every waiting write, in queue order, in transactions of a few
// tens of milliseconds each. A write or a transaction that meets a busy
// catalogue is tried again (bounded, with pauses); a write that fails
// otherwise is logged and not retried. Stops after the slice in progress
// when the server stops running; what is left waits for the stop. 0 when
// done or the ring was empty, else the failed BEGIN's or COMMIT's result.
int dbx_queue_flush() noexcept;

// Writes added since the last flush.
int32_t dbx_queue_item_count() noexcept;
