// Feeds arbitrary bytes as one playlist entry to the entry lookup of the
// scanner, with the playlist below a shared folder: the separators, parent
// references and control characters of the entry are cut down before any
// candidate path is tried, and every candidate stays below the folder.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "upnp_file_scanner.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    upnp_mem_init();
    upnp_ini_file_setPropertyByKey(UPNP_INI_CONTENTDIR, "+A|/nonexistent/share");
    return true;
  }();
  (void)ready;
  std::string entry(reinterpret_cast<const char *>(data), size);
  entry = entry.c_str();  // an entry is a C text: it ends at its first NUL
  char *found = nullptr;
  int32_t is_url = 0;
  int result = upnp_locate_playlist_file(entry.c_str(), "/nonexistent/share/lists/list.m3u", &found, &is_url);
  if (result == 1 && !is_url && found && strncmp(found, "/nonexistent/share/", 19) != 0) __builtin_trap();
  if (found) upnp_free_impl(found);
  return 0;
}
