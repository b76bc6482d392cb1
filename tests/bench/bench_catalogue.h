#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include "dbx_adapter.h"
#include "kvs_views.h"
#include "upnp_database_locations.h"
#include "upnp_database_playlists.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_stringpool.h"

// Opens an empty catalogue below `base` (removed first) whose one content
// location is `base`/`folder` of type `type` ("A", "M", ...), with the extra
// settings given, and brings up the views over it. Returns false when the
// database cannot be opened; the caller then measures nothing.
inline bool bench_catalogue_open(const std::string &base, const char *folder, const char *type,
                                 std::initializer_list<std::pair<int, const char *>> settings) {
  upnp_mem_init();
  std::error_code error;
  std::filesystem::remove_all(base, error);
  std::filesystem::create_directories(base + "/db", error);
  std::filesystem::create_directories(base + "/" + folder, error);
  std::string data = base + "/data";
  const char *argv[] = {"bench", "-appdata", data.c_str()};
  upnp_ini_file_init_DATA_Dir(3, const_cast<char **>(argv));
  upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, (base + "/db").c_str());
  upnp_ini_file_setPropertyByKey(UPNP_INI_SCANTIME, "-1");
  upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, ("+" + std::string(type) + "|" + base + "/" + folder).c_str());
  for (const auto &setting : settings) upnp_ini_file_setPropertyByKey(setting.first, setting.second);
  if (dbx_init() != 0) return false;
  upnp_database_init_local_sources();
  upnp_database_playlists_init();
  g_file_server_running.store(1);
  init_string_pool();
  g_server_running.store(1);
  upnp_database_read_local_sources();
  views_set_directory(ZM_RESOURCE_DIR "/views");
  views_init();
  return true;
}
