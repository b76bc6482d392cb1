#pragma once

// The database directory itself: its start-up check, the conversion of an
// older version's metadata, the wipe and the rebuild at shutdown.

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
