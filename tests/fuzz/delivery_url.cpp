// Feeds outside text as the URL of a "/disk" or "/albumart" request to the
// delivery's URL handling: the object lookup (which cuts the id) and the
// rewrite of a scaled album-art URL into a converter URL. A rewritten URL
// must be the converter form with no negative number and an id without
// '/'; a URL that is not rewritten must stay as it was.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "http_delivery_hooks.h"
#include "upnp_cds_lookups.h"
#include "http_server.h"
#include "upnp_http_albumart.h"
#include "upnp_http_file.h"
#include "upnp_mem.h"

namespace {

int64_t g_offset = 0;

void no_file(char *id, char **path, int64_t *duration, char **mime, int32_t *wav) {
  if (char *slash = strchr(id, '/')) *slash = '\0';
  *path = nullptr;
  *duration = 0;
  if (mime) *mime = nullptr;
  if (wav) *wav = 44;
}

void some_picture(char *id, char **path, int64_t *offset, int64_t *length) {
  if (char *slash = strchr(id, '/')) *slash = '\0';
  *path = upnp_strdup_impl("/nonexistent/file.mp3");
  *offset = g_offset;
  *length = 1000;
}

void no_queue(const char *, const char *, const char *, int32_t, int32_t, int32_t) {}
const char *scaler() { return "jpeg-scale.desc"; }

const db_lookup_hooks k_lookups = {no_file, nullptr, nullptr, some_picture, nullptr, nullptr};
const HTTP_delivery_hooks k_hooks = {no_queue, nullptr, nullptr, scaler, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    HTTP_set_delivery_hooks(&k_hooks);
    db_set_lookup_hooks(&k_lookups);
    return true;
  }();
  (void)ready;
  std::unique_ptr<HTTP_request> request(new HTTP_request);
  memset(request.get(), 0, sizeof(HTTP_request));
  size_t n = size < sizeof request->URL - 1 ? size : sizeof request->URL - 1;
  memcpy(request->URL, data, n);
  request->URL[n] = '\0';
  request->method = HTTP_METHOD_HEAD;
  g_offset = static_cast<int64_t>(size % 7) - 1;

  char before[HTTP_URL_SIZE];
  memcpy(before, request->URL, sizeof before);
  if (HTTP_send_buildScaledAlbumArtUrl(request.get())) {
    const char *url = request->URL;
    if (strncmp(url, "/cgi-bin/W", 10) != 0 || strstr(url, "/W-") || strstr(url, "/H-") || strstr(url, "/S-") ||
        strstr(url, "/L-"))
      __builtin_trap();
    const char *id = strstr(url, "/Xjpeg-scale.desc/O");
    if (!id || strchr(id + 19, '/')) __builtin_trap();
  } else if (strcmp(before, request->URL) != 0) {
    __builtin_trap();
  }

  memcpy(request->URL, before, sizeof before);
  if (http_file_filecache_open(request.get())) __builtin_trap();
  return 0;
}
