#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The imports of the files other programs leave in the database directory
// (object files, online import files and their logs, WPL playlists), read by
// the scanner thread.

struct db_object;

// Longest value of one property line, and of one comment, of an object file.
constexpr uint32_t UPNP_CDS_IMPORT_MAX_VALUE = 2041;
constexpr uint32_t UPNP_CDS_IMPORT_MAX_COMMENT = 2042;

// What an object file held, record by record. Called with the record's text
// form (property lines exactly as read); the reader goes on after it.
typedef void (*upnp_cds_import_record_fn)(void *context, const char *record, size_t length);

// Reads the object-file lines of in and hands every record on. comments
// says whether comment lines are allowed (object files) or not (online
// files). header_only stops at the first separator after a record. Stops
// when *running (may be null) is no longer 1. Returns 0 when the file ended
// cleanly, 1 when a line was malformed or too long (the records before it
// were handed on, the rest is not read).
int upnp_cds_db_read_records(FILE *in, const std::atomic<int> *running, bool comments, bool header_only,
                             upnp_cds_import_record_fn on_record, void *context) noexcept;

// The pass over the database directory: object files, online import files
// and their logs, WPL playlists; each file is deleted after reading, a
// malformed one is kept aside under a name the pass no longer reads.
void upnp_cds_db_read_files(const std::atomic<int> *running) noexcept;

// Imports one object file; 0 when it was read whole, 1 when it was
// malformed, -1 when it could not be opened.
int upnp_cds_db_read_this_file(const std::atomic<int> *running, const char *path) noexcept;

// Imports every online import file of the directory; 1 when at least one
// was read.
int read_import_online_files(const char *directory, const std::atomic<int> *running) noexcept;

// Imports one online import file; same results as upnp_cds_db_read_this_file.
int upnp_cds_db_read_this_online_file(const std::atomic<int> *running, const char *path) noexcept;

// What the pass needs of the online service, which sits above this library,
// and of the background transcoding service; installed by the program. A
// null entry keeps its default (in brackets).
struct upnp_cds_import_hooks {
  // Pause (1) or resume (0) the background transcoding service (the
  // service's RPC command).
  void (*notify_db_update)(int pausing);
  // Stores a feed's data object (consumed); a new text with its object id
  // (accounting allocator) or null (null: the feed is ignored).
  char *(*create_or_update_feed_data)(struct db_object *header, const char *feed_id);
  // Stores one online item (consumed) of a feed.
  void (*add_or_update_online_object)(struct db_object *item, const char *feed_id, const char *feed_data_id);
  // Removes the feed's items not updated since time.
  void (*remove_not_updated_online_objects)(const char *feed_id, int64_t time);
  // Cleans the feeds named by an import log.
  void (*clean_online_feeds)(const char *log_path);
};

// Installs the hooks (copied); null restores the stand-ins.
void upnp_cds_set_import_hooks(const upnp_cds_import_hooks *hooks) noexcept;
