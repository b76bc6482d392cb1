#include "upnp_cds_lookups.h"

#include <cstring>

namespace {

void cut_at_slash(char *id) {
  if (!id) return;
  if (char *slash = strchr(id, '/')) *slash = '\0';
}

}  // namespace

void db_get_filename_duration_wav_header_length(char *id, char **path, int64_t *duration, char **mime,
                                                int32_t *wav_header_length) noexcept {
  if (!path || !duration) return;
  *path = nullptr;
  *duration = 0;
  if (mime) *mime = nullptr;
  if (wav_header_length) *wav_header_length = 0;
  cut_at_slash(id);
}

void db_get_filename_and_duration(char *id, char **path, int64_t *duration, char **mime) noexcept {
  db_get_filename_duration_wav_header_length(id, path, duration, mime, nullptr);
}

void db_get_subtitle_file(char *id, char **subtitle_path) noexcept {
  if (subtitle_path) *subtitle_path = nullptr;
  cut_at_slash(id);
}

void db_get_ifo_uri_for_object(char *id, const HTTP_request *, char **url) noexcept {
  if (url) *url = nullptr;
  cut_at_slash(id);
}

void db_get_orientation(const char *, int32_t *) noexcept {}

void db_get_filename_and_albumart(char *id, char **path, int64_t *offset, int64_t *length) noexcept {
  if (path) *path = nullptr;
  if (offset) *offset = 0;
  if (length) *length = 0;
  cut_at_slash(id);
}
