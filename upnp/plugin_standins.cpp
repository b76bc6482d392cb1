/*
 * Builds the default keystore path as a new string on each call.
 */
#include "plugin_standins.h"

#include <string>

#include "upnp_ini_file.h"
#include "upnp_mem.h"

namespace {

char *keystore_file_name() {
  const char *dir = upnp_ini_file_get_DATA_Dir();
  std::string path = dir ? dir : "";
  // "/data" and "/data/" give the same path; a null or empty directory leaves the bare file name.
  if (!path.empty() && path.back() != '/') path += '/';
  path += "skyloom_keystore.dat";
  return upnp_strdup_impl(path.c_str());
}

}  // namespace

const upnp_plugins_hooks g_upnp_plugins_standins = {keystore_file_name};
