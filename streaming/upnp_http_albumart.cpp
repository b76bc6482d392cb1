#include "upnp_http_albumart.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http_delivery_hooks.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_fileio_buffered.h"
#include "upnp_http_file.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"

namespace {

constexpr size_t k_copy_block = 64 * 1024;
constexpr char k_cache_prefix[] = "albumart-";

// The object id after "/O" up to the next '/', copied into id.
bool object_id(const char *url, char *id, size_t size) {
  const char *object = strstr(url, "/O");
  if (!object) return false;
  object += 2;
  size_t n = strcspn(object, "/");
  if (n >= size) return false;
  memcpy(id, object, n);
  id[n] = '\0';
  return true;
}

// The decimal number behind marker in url; values below 0 count as 0, so
// that nothing taken from a URL reaches a converter as an option.
int32_t number_after(const char *url, const char *marker) {
  const char *p = strstr(url, marker);
  if (!p) return 0;
  long value = strtol(p + strlen(marker), nullptr, 10);
  if (value < 0) return 0;
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

struct cached_picture {
  std::string path;
  int64_t size;
  int32_t time;
};

// Keeps the extracted pictures within their budget: the oldest go first,
// never the one just made. Linear in the files of the cache directory; runs
// once per extraction.
void trim_cache(const char *cachedir, const std::string &keep) {
  std::vector<cached_picture> pictures;
  int64_t total = 0;
  for (upnp_find_handle *h = upnp_file_find_first_file(cachedir); h; h = upnp_file_find_next_file(h)) {
    const char *name = h->name;
    size_t n = strlen(name);
    if (h->is_dir || strncmp(name, k_cache_prefix, sizeof k_cache_prefix - 1) != 0 || n < 4 ||
        strcmp(name + n - 4, ".jpg") != 0)
      continue;
    upnp_file_info info{};
    if (upnp_file_stat(h->full_path, &info) != 0) continue;
    pictures.push_back({h->full_path, info.size, info.modification_time});
    total += info.size;
  }
  if (total <= HTTP_ALBUMART_CACHE_BYTES && pictures.size() <= static_cast<size_t>(HTTP_ALBUMART_CACHE_FILES)) return;
  std::sort(pictures.begin(), pictures.end(),
            [](const cached_picture &a, const cached_picture &b) { return a.time < b.time; });
  size_t count = pictures.size();
  for (const cached_picture &p : pictures) {
    if (total <= HTTP_ALBUMART_CACHE_BYTES && count <= static_cast<size_t>(HTTP_ALBUMART_CACHE_FILES)) break;
    if (p.path == keep) continue;
    if (upnp_file_unlink(p.path.c_str()) == 0) {
      total -= p.size;
      --count;
    }
  }
}

// Copies length bytes at offset of the media file into a new file beside
// target and renames it into place, so that a reader never sees a half
// written picture, also when two first requests extract it at once. False
// (and nothing left behind) when the region cannot be read whole.
bool extract_picture(const char *media_path, int64_t offset, int64_t length, const std::string &target) {
  upnp_file *in = upnp_mediafile_open_read(media_path);
  if (!in) return false;
  if (upnp_mediafile_seek(in, offset, UPNP_SEEK_SET) != offset) {
    upnp_file_close(in);
    return false;
  }
  std::string temporary = target + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    upnp_file_close(in);
    return false;
  }
  std::vector<char> block(k_copy_block);
  int64_t left = length;
  bool ok = true;
  while (ok && left > 0) {
    int32_t want = static_cast<int32_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    int32_t got = upnp_mediafile_read(in, block.data(), want);
    if (got <= 0) {
      ok = false;
      break;
    }
    for (int32_t done = 0; ok && done < got;) {
      ssize_t n = write(fd, block.data() + done, static_cast<size_t>(got - done));
      if (n <= 0) ok = false;
      else done += static_cast<int32_t>(n);
    }
    left -= got;
  }
  upnp_file_close(in);
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(name.data(), target.c_str()) == 0;
  if (!ok) upnp_file_unlink(name.data());
  return ok;
}

}  // namespace

int HTTP_send_buildScaledAlbumArtUrl(HTTP_request *request) noexcept {
  if (!request) return 0;
  const char *url = request->URL;
  UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "HTTP_send_buildScaledAlbumArtUrl - building scaled url for %s", url);
  if (!strstr(url, "/W")) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "HTTP_send_buildScaledAlbumArtUrl - no /W parameter");
    return 0;
  }
  if (!strstr(url, "/H")) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "HTTP_send_buildScaledAlbumArtUrl - no /H parameter");
    return 0;
  }
  char id[HTTP_URL_SIZE];
  if (!object_id(url, id, sizeof id)) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "HTTP_send_buildScaledAlbumArtUrl - no /O parameter");
    return 0;
  }
  // The lookup cuts its argument; the request URL must stay whole for the
  // unscaled road.
  char lookup_id[HTTP_URL_SIZE];
  memcpy(lookup_id, id, sizeof lookup_id);
  char *path = nullptr;
  int64_t offset = -1;
  int64_t length = -1;
  http_delivery_lookup_albumart(lookup_id, &path, &offset, &length);
  const bool found = path && offset >= 0 && length >= 0;
  if (path) upnp_free_impl(path);
  if (!found) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "HTTP_send_buildScaledAlbumArtUrl - no embedded thumbnail found");
    return 0;
  }
  const int32_t width = number_after(url, "/W");
  const int32_t height = number_after(url, "/H");
  if (width == 0 || height == 0) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "HTTP_send_buildScaledAlbumArtUrl - can't parse /W %d /H %d", width, height);
    return 0;
  }
  const char *scaler = http_delivery_albumart_scaler();
  if (!scaler) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "HTTP_send_buildScaledAlbumArtUrl - can't find jpeg scaler");
    return 0;
  }
  char rewritten[HTTP_URL_SIZE];
  int n = snprintf(rewritten, sizeof rewritten, "/cgi-bin/W%d/H%d/S%" PRId64 "/L%" PRId64 "/X%s/O%s", width, height,
                   offset, length, scaler, id);
  if (n < 0 || static_cast<size_t>(n) >= sizeof rewritten) {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "HTTP_send_buildScaledAlbumArtUrl - out of memory in upnp_string_sprintf");
    return 0;
  }
  memcpy(request->URL, rewritten, static_cast<size_t>(n) + 1);
  return 1;
}

int HTTP_send_albumart(HTTP_request *request) {
  if (!request) return 1;
  UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "HTTP_send_albumart - requested url %s", request->URL);
  if (strstr(request->URL, "/W") && strstr(request->URL, "/H")) {
    if (HTTP_send_buildScaledAlbumArtUrl(request)) return http_delivery_cgi_handler(request);
    UPNP_LOG(LOG_CGI, LOG_LEVEL_INFO, "HTTP_send_albumart - sending not scaled albumart for %s", request->URL);
  }
  char *object = strstr(request->URL, "/O");
  if (!object) return HTTP_send_file_not_found(request);
  char *path = nullptr;
  int64_t offset = -1;
  int64_t length = 0;
  http_delivery_lookup_albumart(object + 2, &path, &offset, &length);
  // The id ends at the first '/' whatever the lookup did, so that the
  // cache name is one name inside the cache directory.
  object[2 + strcspn(object + 2, "/")] = '\0';
  if (!path || offset < 0 || length <= 0 || length > HTTP_ALBUMART_CACHE_BYTES / 2) {
    if (path) upnp_free_impl(path);
    return HTTP_send_file_not_found(request);
  }

  const char *setting = upnp_ini_file_getString(UPNP_INI_CACHEDIR);
  const std::string cachedir = setting ? setting : "";
  if (cachedir.empty()) {
    // Without a cache directory the picture is neither kept nor written
    // elsewhere: it goes out from memory.
    UPNP_LOG(LOG_CGI, LOG_LEVEL_PROBLEM, "[Problem] - LOG_CGI:HTTP_send_albumart no cache directory for %s",
             request->URL);
    std::vector<char> picture(static_cast<size_t>(length));
    upnp_file *in = upnp_mediafile_open_read(path);
    bool ok = in && upnp_mediafile_seek(in, offset, UPNP_SEEK_SET) == offset &&
              upnp_file_read_fully(in, picture.data(), static_cast<int32_t>(length)) == length;
    upnp_file_close(in);
    if (path) upnp_free_impl(path);
    if (!ok) return HTTP_send_file_not_found(request);
    request->content_type = HTTP_get_mime_type(request, "jpg");
    HTTP_add_file_safety_headers(request);
    request->length = length;
    return HTTP_send(request, picture.data());
  }
  std::string cache_name = cachedir + '/' + k_cache_prefix + (object + 2) + ".jpg";
  int rc;
  if (upnp_file_exists(cache_name.c_str())) {
    rc = HTTP_send_this_file(request, cache_name.c_str(), 'x');
  } else if (extract_picture(path, offset, length, cache_name)) {
    trim_cache(cachedir.c_str(), cache_name);
    rc = HTTP_send_this_file(request, cache_name.c_str(), 'x');
  } else {
    UPNP_LOG(LOG_CGI, LOG_LEVEL_PROBLEM, "[Problem] - LOG_CGI:HTTP_send_albumart picture of %s unreadable", path);
    rc = HTTP_send_file_not_found(request);
  }
  if (path) upnp_free_impl(path);
  return rc;
}
