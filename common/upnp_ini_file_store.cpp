// The front of the settings stores (upnp_ini_file.h): the shared names call
// the store the program installed. It lives in the platform runtime, below
// both stores, so the libraries that read settings link no store and a
// program gets exactly the one it installs.

#include <atomic>

#include "upnp_ini_file.h"
#include "upnp_log.h"

namespace {

std::atomic<bool> g_missing_reported{false};

// Said once per run: a program that reads its settings before installing a
// store has a start-up fault, but it goes on with the defaults.
void report_missing() {
  if (g_missing_reported.exchange(true)) return;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
           "[Error] - LOG_SYSTEM: settings used before a settings store was installed; defaults used");
}

// The stand-in until a store is installed: an empty store.
const char *none_text(int32_t) noexcept {
  report_missing();
  return nullptr;
}
int32_t none_int(int32_t) noexcept {
  report_missing();
  return 0;
}
const char *none_item(int32_t, int32_t) noexcept {
  report_missing();
  return nullptr;
}
int none_is_set(int32_t) noexcept {
  report_missing();
  return 0;
}
int32_t none_key(const char *) noexcept {
  report_missing();
  return -1;
}
int none_flag() noexcept {
  report_missing();
  return 0;
}
const char *none_path() noexcept {
  report_missing();
  return "";
}
int none_set(int32_t, const char *) noexcept {
  report_missing();
  return 0;
}
void none_action() noexcept { report_missing(); }

constexpr upnp_ini_file_store k_none = {none_text, none_int,    none_is_set, none_item, none_key,
                                        none_text, none_flag,   none_path,   none_path, none_path,
                                        none_set,  none_action, none_action, none_path};

// Copied at install and read without a lock: installed before the threads
// that read settings start.
upnp_ini_file_store g_store = k_none;

}  // namespace

void upnp_ini_file_set_store(const upnp_ini_file_store *store) noexcept { g_store = store ? *store : k_none; }

const char *upnp_ini_file_getString(int32_t key) noexcept { return g_store.getString(key); }
int32_t upnp_ini_file_getInt(int32_t key) noexcept { return g_store.getInt(key); }
int upnp_ini_file_isSet(int32_t key) noexcept { return g_store.isSet(key); }
const char *upnp_ini_file_get_next_CSV(int32_t key, int32_t index) noexcept {
  return g_store.get_next_CSV(key, index);
}
int32_t upnp_ini_file_getPropertyKey(const char *name) noexcept { return g_store.getPropertyKey(name); }
const char *upnp_ini_file_getPropParamName(int32_t key) noexcept { return g_store.getPropParamName(key); }
int upnp_ini_file_restartPending() noexcept { return g_store.restartPending(); }
const char *upnp_ini_file_get_EXE_Name() noexcept { return g_store.get_EXE_Name(); }
const char *upnp_ini_file_get_EXE_Dir() noexcept { return g_store.get_EXE_Dir(); }
const char *upnp_ini_file_get_DATA_Dir() noexcept { return g_store.get_DATA_Dir(); }
int upnp_ini_file_setPropertyByKey(int32_t key, const char *value) noexcept {
  return g_store.setPropertyByKey(key, value);
}
void writeProperties() noexcept { g_store.writeProperties(); }
void upnp_ini_file_release() noexcept { g_store.release(); }
const char *getIniPath() noexcept { return g_store.getIniPath(); }
