#pragma once

// Set-up shared by the playlist reader targets: a scratch database folder
// for the normalised files (emptied after every input), one location that
// holds every path, and an entry lookup that finds every entry as it is,
// so the entry filter and the writer see all of them.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "upnp_database_locations.h"
#include "upnp_database_scanner.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"

namespace playlist_fuzz {

inline int locate_all(const char *entry, const char *, char **found, int32_t *is_url) {
  *found = upnp_strdup_impl(entry);
  *is_url = strstr(entry, "://") ? 1 : 0;
  return *found ? 1 : 0;
}

inline const std::string &set_up() {
  static const std::string folder = [] {
    upnp_mem_init();
    char pattern[] = "/tmp/zmfuzz.XXXXXX";
    if (!mkdtemp(pattern)) abort();
    std::string dir = pattern;
    static std::string made = dir;
    atexit([] { upnp_file_remove_dir_tree(made.c_str(), nullptr); });
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, dir.c_str());
    upnp_database_scanner_hooks hooks{};
    hooks.locate_playlist_file = locate_all;
    upnp_database_set_scanner_hooks(&hooks);
    upnp_database_init_local_sources();
    if (!upnp_database_location_create("+A|/", 10)) abort();
    return dir;
  }();
  return folder;
}

// Runs a reader on the input and removes what it wrote.
template <typename F>
int run(const uint8_t *data, size_t size, F reader) {
  const std::string &folder = set_up();
  reader("/media/music/lists/list", reinterpret_cast<const char *>(data), size);
  upnp_file_empty_dir(folder.c_str());
  return 0;
}

}  // namespace playlist_fuzz
