#include "plugin_standins.h"

#include <cstdio>
#include <string>

#include "upnp_ini_file.h"
#include "upnp_mem.h"

char *upnp_online_service_get_keystore_file_name() {
  const char *dir = upnp_ini_file_get_DATA_Dir();
  std::string path = dir ? dir : "";
  if (!path.empty() && path.back() != '/') path += '/';
  path += "skyloom_keystore.dat";
  return upnp_strdup_impl(path.c_str());
}
