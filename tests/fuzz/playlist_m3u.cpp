// Feeds arbitrary bytes to the m3u playlist reader as a playlist file's
// text; every entry is found, so each one goes through the entry filter
// and the escaped writer.

#include "playlist_fuzz.h"
#include "upnp_database_playlists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return playlist_fuzz::run(data, size, [](const char *path, const char *text, size_t n) {
    upnp_playlist_read_m3u(path, text, n);
  });
}
