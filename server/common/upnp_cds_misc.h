#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// ContentDirectory housekeeping: the action sessions that keep Browse,
// DestroyObject and ImportResource away from an item while its content
// arrives or while it is removed; the imports of the files other programs
// leave in the database directory; the start-up check, rebuild and wipe of
// that directory; and the small actions (capabilities, UpdateObject,
// CreateReference).

struct HTTP_request;
struct upnp_xml_node;

// ---- Action sessions ----

enum cds_action_state : uint32_t {
  CDS_NO_SESSION = 0,
  CDS_WAITING_FOR_CONTENT_TRANSFER = 1,
  CDS_CONTENT_TRANSFER = 2,
  CDS_UPDATING_DB = 3,
  CDS_DELETING = 4,
};

struct cds_action_session {
  uint32_t record;  // 0 marks a free entry
  cds_action_state state;
  uint64_t changed_ms;  // getSystemTime of the last change
};

constexpr int CDS_ACTION_SESSION_COUNT = 128;
// A created object whose content has not started to arrive by then is
// destroyed again.
constexpr uint64_t CDS_WAITING_TIMEOUT_MS = 31000;
// Longest time a request waits for an item being written to the catalogue;
// the write itself never takes that long, so a longer wait means the writer
// went away, and the request is answered as for an item being removed.
constexpr int CDS_UPDATING_WAIT_LIMIT_S = 30;
// A session in transfer or in the catalogue write that has not changed for
// this long belongs to a connection or worker that went away; the sweep ends
// it (a receiving connection gives up after 30.5 s without data).
constexpr uint64_t CDS_STALE_SESSION_MS = 10 * 60 * 1000;

extern bool g_bCDSSessionsInitialized;

// Creates the lock when missing and clears the table once per process.
void upnp_cds_actions_init() noexcept;

// Deletes the lock; the table stays cleared-flagged.
void upnp_cds_actions_release() noexcept;

// Enter and leave the table lock; a use before init halts the server.
void cds_actions_lock() noexcept;
void cds_actions_unlock() noexcept;

// Moves the record's session to state (CDS_NO_SESSION clears it). 0 done,
// 2 for record 0, 14 when refused (same state, a deleting session, table
// full). *out (may be null) receives the entry's state after the call, 0
// when refused before an entry was found.
int upnp_cds_action_set_state(uint32_t record, cds_action_state state, cds_action_state *out = nullptr) noexcept;

// Moves the record's session from state from to state to, as one step
// under the table lock. 0 done; 2 for record 0; 14 when the record has no
// session in state from (nothing changes then, and no session is made).
// *out (may be null) receives the state found, CDS_NO_SESSION without an
// entry.
int upnp_cds_action_change_state(uint32_t record, cds_action_state from, cds_action_state to,
                                 cds_action_state *out = nullptr) noexcept;

// upnp_cds_action_set_state with a log line each.
int upnp_cds_action_start(uint32_t record, cds_action_state state) noexcept;
int upnp_cds_action_terminate(uint32_t record) noexcept;

// The record's state, CDS_NO_SESSION without an entry.
cds_action_state upnp_cds_action_get_state(uint32_t record) noexcept;

// 1 when actions on the record are allowed now, 0 while it is being
// deleted. Waits while the item is written to the catalogue, at most
// CDS_UPDATING_WAIT_LIMIT_S seconds (then 0).
int upnp_cds_can_browse_this_item_now(uint32_t record) noexcept;

// The time-out sweep of the scanner cycle: destroys created objects whose
// content never came and ends sessions whose owner went away.
void upnp_cds_actions_check_sessions() noexcept;

// Constant name of a state for the log; "ERROR!" for unknown values.
const char *cds_action_state_to_string(uint32_t state) noexcept;

// ---- Changing actions ----

// 1 when the request's client may change the catalogue: the setting
// uploadenabled is on and the client's access flag (the seen-client list,
// clientautoenable for new ones) allows it; else 0.
int upnp_cds_changes_allowed(const HTTP_request *request) noexcept;

// ---- Database-directory imports (scanner thread) ----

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

// ---- Database files, start-up check and rebuild ----

// Name of the version marker in the database directory.
extern const char g_strCdsDbVersionMarker[];
// Name of the user-metadata backup a rebuild leaves in the database
// directory (an object file, so the first pass after the rebuild reads it).
extern const char g_strCdsRebuildBackupName[];

// Start-up check; afterwards dbdir and its empty "temp" folder exist. A
// failed initial build ends the server with -1.
void upnp_cds_db_file_init() noexcept;

// 1 when the database may be used, 0 when the initial build failed.
int upnp_cds_db_initial_check() noexcept;

// Turns metadata files of an older version below folder into object files
// in target and moves old playlists to the upload or first shared folder.
void upnp_cds_db_convert_legacy_metadata(const char *folder, const char *target) noexcept;

// Wipes the database directory (object files stay) and the catalogue.
void upnp_cds_db_delete() noexcept;

// Marks the catalogue for rebuilding at shutdown; 0.
int upnp_cds_db_rebuild() noexcept;

// Shutdown: carries out a requested rebuild, first saving the user's own
// metadata as an object file that survives the wipe.
void upnp_cds_db_file_exit() noexcept;

// Asks the scanner for a full rescan.
void upnp_cds_db_trigger_rescan() noexcept;

// ---- Small actions ----

int upnp_cds_get_system_update_id(HTTP_request *request) noexcept;
int upnp_cds_update_object(HTTP_request *request, upnp_xml_node *body) noexcept;
int upnp_cds_createreference(HTTP_request *request, const char *container_id, const char *object_id) noexcept;

// Sends a ready SOAP answer whole with the ContentDirectory MIME type;
// shared by the actions of the service. An answer that is missing is
// reported and sent empty.
int upnp_cds_send_answer(HTTP_request *request, const char *text, size_t length) noexcept;

// Sends the SOAP envelope with u:<action>Response (ContentDirectory
// namespace) holding inner (may be empty) as the answer.
int upnp_cds_send_response(HTTP_request *request, const char *action, const char *inner) noexcept;
