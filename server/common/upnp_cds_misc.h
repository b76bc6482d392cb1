#pragma once

#include <atomic>
#include <cstdint>

// ContentDirectory action sessions and the database-folder check. For now
// the start-up and stop hooks only: the actions join as the ContentDirectory
// service is built.

// Creates the lock of the action sessions and clears their table; once.
void upnp_cds_actions_init() noexcept;

// Deletes the lock of the action sessions.
void upnp_cds_actions_release() noexcept;

// Start-up check of the database folder: creates it and its "temp"
// subfolder and empties the latter. A failed check ends the process
// through the stop path with -1.
void upnp_cds_db_file_init() noexcept;

// Shutdown hook of the database files.
void upnp_cds_db_file_exit() noexcept;

// 1 when actions on a catalogue record are allowed now, 0 while it is being
// removed. No session is kept yet, so every record is allowed.
int upnp_cds_can_browse_this_item_now(uint32_t record) noexcept;
// ---- Scanner-cycle work ----
//
// The action sessions are stand-ins with the real prototypes; of the
// database-directory imports only the object files are read so far (online
// import files, their logs and WPL playlists are left where they are).

// Reads the object files (names holding ".import.items") left in the
// database directory into the catalogue and deletes them, the background
// transcoding service paused meanwhile; stops as soon as *running is no
// longer 1.
void upnp_cds_db_read_files(const std::atomic<int> *running) noexcept;

// Hands every record of one object file to the catalogue (a record whose
// reading was cut short included); nothing when it cannot be opened.
void upnp_cds_db_read_this_file(const std::atomic<int> *running, const char *path) noexcept;

// Times out the action sessions whose content never arrived. For now there
// are none.
void upnp_cds_actions_check_sessions() noexcept;
