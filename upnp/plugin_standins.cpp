#include "plugin_standins.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "upnp_ini_file.h"
#include "upnp_mem.h"

namespace {

// Written by connection threads and read by the scanner thread; an atomic
// 32-bit word, as the box has no lock-free 64-bit atomics.
std::atomic<int32_t> g_last_browse{0};

}  // namespace

time_t upnp_soap_idle_time() { return static_cast<time_t>(g_last_browse.load()); }

void plugin_standin_set_last_browse(time_t when) { g_last_browse.store(static_cast<int32_t>(when)); }

char *upnp_online_service_get_keystore_file_name() {
  const char *dir = upnp_ini_file_get_DATA_Dir();
  std::string path = dir ? dir : "";
  if (!path.empty() && path.back() != '/') path += '/';
  path += "skyloom_keystore.dat";
  return upnp_strdup_impl(path.c_str());
}
