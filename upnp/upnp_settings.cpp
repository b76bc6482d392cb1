#include "upnp_settings.h"

#include <atomic>

#include "upnp_ini_file.h"

const char *const g_upnp_setting_names[UPNP_SETTING_COUNT] = {
    "ip",          "nicrestart",       "httpport",      "ssdpttl",    "clearclientsonrestart", "disablelocalssdp",
    "friendlyname", "dyndns",          "httpremoteport", "enableweb", "clientautoenable",      "uploadenabled",
    "accessuser",  "accesspwd",        "rtpport",       "contentbase", "adservicepassword",
    "varnelrpcport",
};

namespace {

// Each resolved key plus one; 0 while unresolved. Written by whichever
// thread resolves a name first; every thread finds the same key, so a race
// only repeats the lookup.
std::atomic<int32_t> g_keys[UPNP_SETTING_COUNT] = {};

}  // namespace

int32_t upnp_setting_key_of_name(const char *name) noexcept {
  if (!name) return -1;
  int32_t key = upnp_ini_file_getPropertyKey(name);
  // The stores differ in their no-key value; a key without a name is none.
  return upnp_ini_file_getPropParamName(key) ? key : -1;
}

int32_t upnp_setting_key(upnp_setting setting) noexcept {
  if (setting < 0 || setting >= UPNP_SETTING_COUNT) return -1;
  int32_t stored = g_keys[setting].load(std::memory_order_relaxed);
  if (stored > 0) return stored - 1;
  int32_t key = upnp_setting_key_of_name(g_upnp_setting_names[setting]);
  if (key >= 0) g_keys[setting].store(key + 1, std::memory_order_relaxed);
  return key;
}

const char *upnp_setting_string(upnp_setting setting) noexcept {
  int32_t key = upnp_setting_key(setting);
  return key < 0 ? nullptr : upnp_ini_file_getString(key);
}

int32_t upnp_setting_int(upnp_setting setting) noexcept {
  int32_t key = upnp_setting_key(setting);
  return key < 0 ? 0 : upnp_ini_file_getInt(key);
}

int upnp_setting_set(upnp_setting setting, const char *value) noexcept {
  int32_t key = upnp_setting_key(setting);
  return key < 0 ? 0 : upnp_ini_file_setPropertyByKey(key, value);
}
