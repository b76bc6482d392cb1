/*
 * Keeps a fixed table of object records that are being uploaded, written to the catalogue or
 * deleted, so that a Browse and an upload do not collide. A slot is free when its record is 0, and
 * session_lock guards access to the table. Callers move a record through the states with the set
 * and change functions, and upnp_cds_can_browse_this_item_now reads them to allow, delay or refuse
 * access. The sweep in upnp_cds_actions_check_sessions ages the slots and removes uploads whose
 * content did not arrive in time. upnp_cds_actions_init has to run before any of these take the
 * lock.
 */
#include "upnp_cds_sessions.h"

#include <stdio.h>

#include <cstring>
#include <memory>
#include <string>

#include "db_object.h"
#include "db_owned.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "dbx_playlist.h"
#include "dbx_queue.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_db_import.h"
#include "upnp_cds_destroyobject.h"
#include "upnp_cds_sessions.h"
#include "upnp_client_db.h"
#include "upnp_client_table.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_database_scanner.h"
#include "upnp_error.h"
#include "upnp_eventing.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_thread.h"
#include "upnp_varnel_common.h"
#include "upnp_xml.h"

// Set by the first init and left set by release, so a later init makes a new lock but keeps the
// table's contents.
bool g_bCDSSessionsInitialized = false;

namespace {

CriticalSection g_cds_section;
// Tracks the lock separately from the table: init and release can be repeated without creating or
// deleting the section twice.
bool g_cds_section_exists = false;
cds_action_session g_sessions[CDS_ACTION_SESSION_COUNT];

// Reports a use of the lock outside init and release. The message goes to stdout as well as the
// log and is flushed first, so that it is out before the shutdown call.
void halt_uninitialised(const char *operation, const char *missing) {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_CRITICAL, "LOG_SYSTEM:%s - %s not initialized", operation, missing);
  printf("LOG_SYSTEM:%s - %s not initialized\n", operation, missing);
  fflush(stdout);
  upnp_log_shutdown_on_critical_error();
}

// Ties the lock to a scope, so the early returns below cannot leave it held. It is not copyable
// because a copy would unlock a second time.
struct session_lock {
  session_lock() { cds_actions_lock(); }
  ~session_lock() { cds_actions_unlock(); }
  session_lock(const session_lock &) = delete;
  session_lock &operator=(const session_lock &) = delete;
};

// Linear search that the caller must run under the lock, since the index is only good while the
// table cannot change. Passing 0 finds the first free slot; -1 means the record has no slot, or
// for 0 that the table is full.
int find_entry(uint32_t record) {
  for (int i = 0; i < CDS_ACTION_SESSION_COUNT; ++i)
    if (g_sessions[i].record == record) return i;
  return -1;
}

}  // namespace

// ---- Action sessions ----

const char *cds_action_state_to_string(uint32_t state) noexcept {
  // Indexed by the numeric state, so the order of the names must follow the enum values. A number
  // past the end, such as 5, gives "ERROR!".
  static const char *const k_names[] = {"CDS_NO_SESSION", "CDS_WAITING_FOR_CONTENT_TRANSFER", "CDS_CONTENT_TRANSFER",
                                        "CDS_UPDATING_DB", "CDS_DELETING"};
  return state < std::size(k_names) ? k_names[state] : "ERROR!";
}

// Creates the lock before marking the table ready, and does nothing on a repeated call. It takes
// no lock itself, so it must finish before other threads use the sessions.
void upnp_cds_actions_init() noexcept {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_actions_init()");
  if (!g_cds_section_exists) {
    InitializeCriticalSection(&g_cds_section);
    g_cds_section_exists = true;
  }
  if (!g_bCDSSessionsInitialized) {
    // All-zero slots carry record 0, which is what find_entry(0) looks for as free.
    memset(g_sessions, 0, sizeof g_sessions);
    g_bCDSSessionsInitialized = true;
  }
}

// No thread may hold or be waiting for the lock here. Afterwards cds_actions_lock ends in the halt
// path until init runs again.
void upnp_cds_actions_release() noexcept {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_actions_release()");
  if (!g_cds_section_exists) return;
  DeleteCriticalSection(&g_cds_section);
  g_cds_section_exists = false;
}

void cds_actions_lock() noexcept {
  if (!g_bCDSSessionsInitialized) return halt_uninitialised("cds_actions_lock", "CDS action sessions");
  if (!g_cds_section_exists) return halt_uninitialised("cds_actions_lock", "CDS action session lock");
  EnterCriticalSection(&g_cds_section);
}

void cds_actions_unlock() noexcept {
  if (!g_bCDSSessionsInitialized) return halt_uninitialised("cds_actions_unlock", "CDS action sessions");
  if (!g_cds_section_exists) return halt_uninitialised("cds_actions_unlock", "CDS action session lock");
  LeaveCriticalSection(&g_cds_section);
}

// Sets a state without asking which one the caller expected, creating the session if the record
// has none. It fails for record 0, for a full table, for the state the record already has, and for
// any change out of CDS_DELETING other than clearing. When a slot was found, out receives the
// state after the call, even on failure.
int upnp_cds_action_set_state(uint32_t record, cds_action_state state, cds_action_state *out) noexcept {
  if (out) *out = CDS_NO_SESSION;
  if (record == 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "LOG_SYSTEM:upnp_cds_action_set_state - bad parameter (0)");
    return UPNP_E_BAD_PARAM;
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_action_set_state( %u, %s )", record,
           cds_action_state_to_string(state));
  session_lock guard;
  int index = find_entry(record);
  // The record's own slot is tried first, so a free one is taken only for a new record and no
  // record gets two slots here.
  if (index < 0) index = find_entry(0);
  if (index < 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "LOG_SYSTEM:upnp_cds_action_set_state - failed!");
    return UPNP_E_FAILED;
  }
  cds_action_session &entry = g_sessions[index];
  int rc = UPNP_OK;
  // Tested before the other cases so that clearing also works from CDS_DELETING; it is the way a
  // deletion ends.
  if (state == CDS_NO_SESSION) {
    entry = cds_action_session{0, CDS_NO_SESSION, 0};
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_action_set_state: cleared action %u (at index %d)",
             record, index);
  } else if (state == entry.state) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
             "LOG_SYSTEM:upnp_cds_action_set_state: invalid state transition from %s to %s attempted for record %u "
             "(at index %u). cannot continue.",
             cds_action_state_to_string(entry.state), cds_action_state_to_string(state), record,
             static_cast<unsigned>(index));
    rc = UPNP_E_FAILED;
  } else if (entry.state == CDS_DELETING) {
    rc = UPNP_E_FAILED;
  } else {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
             "LOG_SYSTEM:upnp_cds_action_set_state: changing the action state of record %u from %s to %s (at index "
             "%u)",
             record, cds_action_state_to_string(entry.state), cds_action_state_to_string(state),
             static_cast<unsigned>(index));
    entry.record = record;
    entry.state = state;
    entry.changed_ms = getSystemTime();
  }
  if (out) *out = entry.state;
  return rc;
}

// Compares and changes under one lock, so of two threads moving a record from waiting to transfer
// only the first succeeds. The second gets UPNP_E_FAILED and reads CDS_CONTENT_TRANSFER in out.
// Unlike upnp_cds_action_set_state it never creates a session, and with from equal to to it just
// restarts the slot's age.
int upnp_cds_action_change_state(uint32_t record, cds_action_state from, cds_action_state to,
                                 cds_action_state *out) noexcept {
  if (out) *out = CDS_NO_SESSION;
  if (record == 0) return UPNP_E_BAD_PARAM;
  session_lock guard;
  int index = find_entry(record);
  if (index < 0) return UPNP_E_FAILED;
  cds_action_session &entry = g_sessions[index];
  if (out) *out = entry.state;
  if (entry.state != from) return UPNP_E_FAILED;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
           "LOG_SYSTEM:upnp_cds_action_change_state: changing the action state of record %u from %s to %s (at index "
           "%u)",
           record, cds_action_state_to_string(from), cds_action_state_to_string(to), static_cast<unsigned>(index));
  if (to == CDS_NO_SESSION) {
    entry = cds_action_session{0, CDS_NO_SESSION, 0};
  } else {
    entry.state = to;
    entry.changed_ms = getSystemTime();
  }
  if (out) *out = entry.state;
  return UPNP_OK;
}

// Fails if the record is already in this state, so a second identical start is refused.
int upnp_cds_action_start(uint32_t record, cds_action_state state) noexcept {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_action_start - new session with record number %u",
           record);
  return upnp_cds_action_set_state(record, state);
}

int upnp_cds_action_terminate(uint32_t record) noexcept {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
           "LOG_SYSTEM:upnp_cds_action_terminate - ending session with record number %u", record);
  return upnp_cds_action_set_state(record, CDS_NO_SESSION);
}

// The answer is a snapshot that may be outdated once the lock is released. To act on a state, use
// upnp_cds_action_change_state, which checks and changes in one step.
cds_action_state upnp_cds_action_get_state(uint32_t record) noexcept {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_action_get_state( %u )", record);
  session_lock guard;
  int index = record ? find_entry(record) : -1;
  if (index < 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG,
             "LOG_SYSTEM:upnp_cds_action_get_state: record %u not found. no active session with this record number.",
             record);
    return CDS_NO_SESSION;
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_action_get_state: record %u is in state %s (at index %u)",
           record, cds_action_state_to_string(g_sessions[index].state), static_cast<unsigned>(index));
  return g_sessions[index].state;
}

// Returns 1 when the record may be used and 0 when it is being deleted or stays in CDS_UPDATING_DB
// too long. A record without a session is allowed, and so are the waiting and transfer states. The
// call can block its thread for about CDS_UPDATING_WAIT_LIMIT_S seconds, so do not call it with
// the session lock held.
int upnp_cds_can_browse_this_item_now(uint32_t record) noexcept {
  if (record == 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:upnp_cds_can_browse_this_item_now - invalid record (0)");
    return 1;
  }
  // The catalogue write of an upload takes a moment; the wait is bounded so
  // that a writer that went away never holds a Browse for ever.
  for (int waits = 0;; ++waits) {
    cds_action_state state;
    int index;
    {
      // Held only while the state is copied. Sleeping with the lock would keep the writer from
      // leaving CDS_UPDATING_DB.
      session_lock guard;
      index = find_entry(record);
      state = index < 0 ? CDS_NO_SESSION : g_sessions[index].state;
    }
    if (state == CDS_DELETING) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
               "LOG_SYSTEM:CDS Actions not allowed for record %u (at index %u) because it is being deleted", record,
               static_cast<unsigned>(index));
      return 0;
    }
    if (state != CDS_UPDATING_DB) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:upnp_cds_can_browse_this_item_now: Actions allowed on record %u",
               record);
      return 1;
    }
    // Checked before the sleep: a limit of 3 would give three one-second sleeps and four looks at
    // the state.
    if (waits >= CDS_UPDATING_WAIT_LIMIT_S) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
               "LOG_SYSTEM:CDS Actions on record %u still blocked after %d s of database update; giving up", record,
               CDS_UPDATING_WAIT_LIMIT_S);
      return 0;
    }
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM:CDS Actions not allowed right now for record %u (at index %u) because it is being updated to "
             "DB",
             record, static_cast<unsigned>(index));
    Sleep(1000);
  }
}

// Works slot by slot in two steps: the decision is made under the lock, the slow catalogue and
// file work without it, so other sessions are not held up meanwhile.
void upnp_cds_actions_check_sessions() noexcept {
  for (int index = 0; index < CDS_ACTION_SESSION_COUNT; ++index) {
    uint32_t record = 0;
    bool timed_out = false;
    {
      session_lock guard;
      cds_action_session &entry = g_sessions[index];
      uint64_t now = getSystemTime();
      // A clock that went backwards counts as expired.
      uint64_t age = now >= entry.changed_ms ? now - entry.changed_ms : UINT64_MAX;
      if (entry.record && entry.state == CDS_WAITING_FOR_CONTENT_TRANSFER && age > CDS_WAITING_TIMEOUT_MS) {
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
                 "LOG_SYSTEM:upnp_cds_actions_check_sessions: CreateObject operation timed out for object %u (at index "
                 "%u), which is in state %s",
                 entry.record, static_cast<unsigned>(index), cds_action_state_to_string(entry.state));
        // Marking the slot before the lock is dropped makes Browse refuse the record and
        // upnp_cds_action_set_state reject a late upload while the object is removed.
        entry.state = CDS_DELETING;
        entry.changed_ms = now;
        record = entry.record;
        timed_out = true;
      } else if (entry.record && (entry.state == CDS_CONTENT_TRANSFER || entry.state == CDS_UPDATING_DB) &&
                 age > CDS_STALE_SESSION_MS) {
        // Its connection or worker went away without ending it; the object
        // waits for content again and the next sweeps clean it up.
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
                 "LOG_SYSTEM:upnp_cds_actions_check_sessions: session of object %u (at index %u) left in state %s; "
                 "waiting for content again",
                 entry.record, static_cast<unsigned>(index), cds_action_state_to_string(entry.state));
        entry.state = CDS_WAITING_FOR_CONTENT_TRANSFER;
        // Restarting the age gives the object a full CDS_WAITING_TIMEOUT_MS for new content before
        // a later sweep deletes it.
        entry.changed_ms = now;
      }
    }
    if (!timed_out) continue;
    db_object_ptr item(upnp_database_item_get_by_record(static_cast<int32_t>(record)));
    if (!item) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
               "LOG_SYSTEM:upnp_cds_actions_check_sessions: object with RecordID=%u no longer found", record);
    } else {
      const char *import_uri = db_object_get_prop(item.get(), DB_PROP_IMPORT_URI);
      const char *res = db_object_get_prop(item.get(), DB_PROP_RES);
      // Only an object that has both an import URI and a resource is removed; for any other, just
      // the session is cleared.
      if (import_uri && *import_uri && res) {
        std::string file = res;
        int32_t location = upnp_database_get_upload_location(file.c_str());
        if (location == -1) {
          UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
                   "LOG_SYSTEM:upnp_cds_actions_check_sessions: auto-destroy failed - invalid location");
          return;
        }
        UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
                 "LOG_SYSTEM:upnp_cds_actions_check_sessions: perform auto-destroy of failed upload: RecordID=%u "
                 "filename=%s location=%d",
                 record, file.c_str(), static_cast<int>(location));
        // Keep this order: the scanner's removal and the queue flush come before the file itself
        // is deleted.
        upnp_database_scanner().action_remove(file.c_str());
        dbx_queue_flush();
        upnp_cds_remove_file_and_ifo(file.c_str());
      }
    }
    // The lock is taken again only now, after the removal, and is released at the end of this pass
    // of the loop.
    session_lock guard;
    g_sessions[index] = cds_action_session{0, CDS_NO_SESSION, 0};
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM:upnp_cds_actions_check_sessions: auto-destroy complete. cleared action at index %u",
             static_cast<unsigned>(index));
  }
}
