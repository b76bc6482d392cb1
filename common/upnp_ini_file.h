#pragma once

// What every settings store answers. Two stores exist: the media server's
// (upnp_ini_file_server.h, library zm_settings), which the media server, the
// background transcoding service and the feed plugin use, and the control
// point's (controlpoint/engine/upnp_cp_ini_file.h, library zm_cp_engine),
// which the console uses. The functions below are the one front the shared
// code of common/ and upnp/ reads settings through: each calls the store the
// program installed with upnp_ini_file_set_store at start-up, so no library
// of the lower layers links either store. The key numbers are the installed
// store's.
//
// Until a store is installed the front answers as an empty store (null
// texts, 0, no key, empty paths; changes refused, nothing written) and logs
// once that the program read its settings without a store.
//
// Texts the getters return belong to the store; the installed store's header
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

// The path of the ini file the store reads and writes; owned by the store,
// empty or null while it has none.
const char *getIniPath() noexcept;

// ---- The installed store ----

// One store's answers to the functions above, entry for entry. A store
// hands out its table (upnp_ini_file_server_store, upnp_cp_ini_file_store);
// every entry is set.
struct upnp_ini_file_store {
  const char *(*getString)(int32_t key) noexcept;
  int32_t (*getInt)(int32_t key) noexcept;
  int (*isSet)(int32_t key) noexcept;
  const char *(*get_next_CSV)(int32_t key, int32_t index) noexcept;
  int32_t (*getPropertyKey)(const char *name) noexcept;
  const char *(*getPropParamName)(int32_t key) noexcept;
  int (*restartPending)() noexcept;
  const char *(*get_EXE_Name)() noexcept;
  const char *(*get_EXE_Dir)() noexcept;
  const char *(*get_DATA_Dir)() noexcept;
  int (*setPropertyByKey)(int32_t key, const char *value) noexcept;
  void (*writeProperties)() noexcept;
  void (*release)() noexcept;
  const char *(*getIniPath)() noexcept;
};

// Installs the store (copied); null goes back to the empty store. Each
// program calls it from its hooks file before anything reads a setting and
// before threads start; tests install theirs from a static initialiser.
void upnp_ini_file_set_store(const upnp_ini_file_store *store) noexcept;
