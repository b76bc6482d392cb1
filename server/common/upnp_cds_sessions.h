#pragma once

#include <cstdint>

// The action sessions of the ContentDirectory: they keep Browse,
// DestroyObject and ImportResource away from an item while its content
// arrives or while it is removed. One table under one lock, shared by the
// connection threads and the scanner's time-out sweep.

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
