#pragma once

// What every settings store answers. Each program links one store: the media
// server, the background transcoding service and the feed plugin link the
// media server's (upnp_ini_file_server.h, library zm_settings), the
// control-point console links its own (controlpoint/engine/upnp_cp_ini_file.h,
// library zm_cp_engine). Both keep these names, so the shared code of
// common/ and upnp/ reads settings through them whichever store is linked;
// the key numbers are the linked store's.
//
// Texts the getters return belong to the store; the linked store's header
// says how long they stay valid.

#include <cstdint>

// ---- Queries ----

// Returns the effective text of key, or null when it has none or the key is
// unknown.
const char *upnp_ini_file_getString(int32_t key) noexcept;

// Returns the effective text as a signed decimal number; 0 when unset or no
// number.
int32_t upnp_ini_file_getInt(int32_t key) noexcept;

// Returns 1 when the setting counts as switched on, else 0 (the media
// server: a non-zero number; the control point: a text not starting with 0).
int upnp_ini_file_isSet(int32_t key) noexcept;

// Returns item index (from 0) of a list key, or null past the end.
const char *upnp_ini_file_get_next_CSV(int32_t key, int32_t index) noexcept;

// Returns the key of a name compared without regard to case, or the store's
// no-key value (the media server's UPNP_INI_NO_KEY, the control point's -1).
int32_t upnp_ini_file_getPropertyKey(const char *name) noexcept;

// Returns the name of a key, or null for an unknown key.
const char *upnp_ini_file_getPropParamName(int32_t key) noexcept;

// Returns 1 while a change needs a restart.
int upnp_ini_file_restartPending() noexcept;

// The program path (first argument as passed), the program directory and
// the data directory; texts owned by the store.
const char *upnp_ini_file_get_EXE_Name() noexcept;
const char *upnp_ini_file_get_EXE_Dir() noexcept;
const char *upnp_ini_file_get_DATA_Dir() noexcept;

// ---- Changes ----

// Stores a copy of value (null unsets) and returns 1 when the stored value
// changed, 0 when it was refused, equal or the key is unknown.
int upnp_ini_file_setPropertyByKey(int32_t key, const char *value) noexcept;

// Writes the ini file from the table.
void writeProperties() noexcept;

// Frees what the store holds; texts handed out earlier become invalid.
void upnp_ini_file_release() noexcept;
