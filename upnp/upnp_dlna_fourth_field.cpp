#include "upnp_dlna_fourth_field.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_server.h"
#include "upnp_client_db.h"
#include "upnp_string.h"

namespace {

unsigned client_of(const HTTP_request *request) { return static_cast<unsigned>(request->client_id); }

// The text after marker in a cache name, up to the next '-'; false when the
// marker is absent.
bool marker_text(const std::string &cache, const char *marker, std::string *out) {
  size_t at = cache.find(marker);
  if (at == std::string::npos) return false;
  at += strlen(marker);
  size_t end = cache.find('-', at);
  *out = cache.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return true;
}

// The cache name in a URL: the path segment that begins with "DLNA-PN" or
// "NON-DLNA", the first one the URL holds, without control characters (a
// decoded %0d%0a must never reach a header line). Empty when there is none.
std::string cache_name_of(const char *url) {
  const char *named = strstr(url, "DLNA-PN");
  const char *plain = strstr(url, "NON-DLNA");
  const char *start = !named ? plain : !plain ? named : named < plain ? named : plain;
  std::string cache;
  for (const char *p = start; p && *p && *p != '/'; ++p)
    if (static_cast<unsigned char>(*p) >= 0x20) cache += *p;
  return cache;
}

}  // namespace

void upnp_build_dlna_fourth_field(const HTTP_request *request, const char *profile, int byte_seek, int time_seek,
                                  int converted, int streaming, int interactive, int background, char *fourth_field,
                                  size_t fourth_field_size, char *cache_name, size_t cache_name_size) noexcept {
  if (fourth_field && fourth_field_size) snprintf(fourth_field, fourth_field_size, "*");
  if (!fourth_field || !cache_name || fourth_field_size == 0 || cache_name_size == 0) return;
  snprintf(cache_name, cache_name_size, "NON-DLNA");
  unsigned client = request ? client_of(request) : 0;
  auto flags_of = [&](char *out, size_t size, bool wmdrm_rule) {
    if (wmdrm_rule && upnp_istrstr(profile, "WMDRM")) {
      snprintf(out, size, "41104000");
      return;
    }
    int second = 0x10 + (interactive ? 0x80 : 0) + (background ? 0x60 : 0x20);
    snprintf(out, size, "%02x%02x%02x%02x", streaming ? 1 : 0, second, 0, 0);
  };
  char flags[16];
  const char *ci_text = converted ? "DLNA.ORG_CI=1;" : "";
  const char *ci_cache = converted ? "-CI1" : "";
  if (profile) {
    if (request && upnp_client_db_force_mp4_profile(client)) {
      snprintf(fourth_field, fourth_field_size, "DLNA.ORG_PN=%s;DLNA.ORG_OP=%d%d%s", profile, time_seek, byte_seek,
               converted ? ";DLNA.ORG_CI=1" : "");
      snprintf(cache_name, cache_name_size, "DLNA-PN%s-OP%d%d%s", profile, time_seek, byte_seek, ci_cache);
      return;
    }
    flags_of(flags, sizeof flags, true);
    int t = 0, b = 0;
    if (time_seek || byte_seek) {
      t = time_seek;
      b = byte_seek;
      snprintf(fourth_field, fourth_field_size,
               "DLNA.ORG_PN=%s;DLNA.ORG_OP=%d%d;%sDLNA.ORG_FLAGS=%s000000000000000000000000", profile, t, b, ci_text,
               flags);
    } else {
      snprintf(fourth_field, fourth_field_size, "DLNA.ORG_PN=%s;%sDLNA.ORG_FLAGS=%s000000000000000000000000",
               profile, ci_text, flags);
    }
    snprintf(cache_name, cache_name_size, "DLNA-PN%s-OP%d%d%s-FLAGS%s", profile, t, b, ci_cache, flags);
    if (request && upnp_client_db_viera_divxprofile(client)) {
      if (strstr(profile, "AVI"))
        snprintf(fourth_field, fourth_field_size,
                 "DLNA.ORG_OP=%d%d;DLNA.ORG_CI=%d;DLNA.ORG_FLAGS=%s000000000000000000000000", time_seek, byte_seek,
                 converted ? 1 : 0, flags);
      else
        snprintf(fourth_field, fourth_field_size,
                 "DLNA.ORG_PN=%s;DLNA.ORG_OP=%d%d;DLNA.ORG_CI=%d;DLNA.ORG_FLAGS=%s000000000000000000000000", profile,
                 time_seek, byte_seek, converted ? 1 : 0, flags);
      snprintf(cache_name, cache_name_size, "DLNA-PN%s-OP%d%d%s-FLAGS%s", profile, time_seek, byte_seek, ci_cache,
               flags);
    }
    return;
  }
  if (!request || !upnp_client_db_needs_4th_field(client)) return;
  flags_of(flags, sizeof flags, false);
  int t = 0, b = 0;
  if (time_seek || byte_seek) {
    t = time_seek;
    b = byte_seek;
    snprintf(fourth_field, fourth_field_size, "DLNA.ORG_OP=%d%d;%sDLNA.ORG_FLAGS=%s000000000000000000000000", t, b,
             ci_text, flags);
  } else {
    snprintf(fourth_field, fourth_field_size, "%sDLNA.ORG_FLAGS=%s000000000000000000000000", ci_text, flags);
  }
  snprintf(cache_name, cache_name_size, "NON-DLNA-OP%d%d%s-FLAGS%s", t, b, ci_cache, flags);
}

void upnp_dlna_offered_fourth_field(const HTTP_request *request, const char *profile, int byte_seek, int time_seek,
                                    int converted, int streaming, int interactive, int background,
                                    char *fourth_field, size_t fourth_field_size, char *cache_name,
                                    size_t cache_name_size) noexcept {
  std::string name = profile ? profile : "";
  const unsigned client = request ? client_of(request) : 0;
  if (request && upnp_client_db_DLNA_version(client) < 0) name.clear();
  // Only a Viera knows the DivX profiles; every other client is told AVI.
  if (request && !upnp_client_db_viera_divxprofile(client) && name.find("DIVX") != std::string::npos) name = "AVI";
  upnp_build_dlna_fourth_field(request, name.empty() ? nullptr : name.c_str(), byte_seek, time_seek, converted,
                               streaming, interactive, background, fourth_field, fourth_field_size, cache_name,
                               cache_name_size);
  if (!request || upnp_client_db_takes_avi_parameters(client) || name.find("AVI") == std::string::npos ||
      fourth_field_size == 0 || cache_name_size == 0)
    return;
  // AVI is no DLNA profile: a client that takes no AVI parameters is
  // offered none. The URL names no profile either, but keeps the seek
  // digits and flags that the delivery's range and transfer-mode rules read.
  snprintf(fourth_field, fourth_field_size, "*");
  const std::string named = "DLNA-PN" + name;
  if (strncmp(cache_name, named.c_str(), named.size()) == 0) {
    std::string rest = cache_name + named.size();
    snprintf(cache_name, cache_name_size, "NON-DLNA%s", rest.c_str());
  }
}

void upnp_dlna_content_features(const HTTP_request *request, char *out, size_t size) noexcept {
  if (!out || size == 0) return;
  snprintf(out, size, "*");
  if (!request) return;
  const std::string cache = cache_name_of(request->URL);
  std::string profile, op, ci, flags;
  const bool named = cache.rfind("DLNA-PN", 0) == 0;
  if (named) marker_text(cache, "DLNA-PN", &profile);
  const bool has_op = marker_text(cache, "-OP", &op);
  const bool has_flags = marker_text(cache, "-FLAGS", &flags);
  // A URL with neither a profile nor parameters was offered with "*".
  if (!named && !has_op && !has_flags) return;
  const int time_seek = op.size() > 0 && op[0] == '1';
  const int byte_seek = op.size() > 1 && op[1] == '1';
  const int converted = marker_text(cache, "-CI", &ci) && !ci.empty() && ci != "0";
  // The transfer choices come from the flags the URL carries; a URL without
  // them (a client whose field has no flags) takes those of its kind, as
  // the ContentDirectory chose them: pictures interactive, online items
  // neither, all else streamed.
  int streaming, interactive, background = 1;
  if (has_flags) {
    unsigned long bits = strtoul(flags.c_str(), nullptr, 16);
    streaming = (bits >> 24) & 0x01;
    interactive = ((bits >> 16) & 0x80) != 0;
    background = ((bits >> 16) & 0x60) == 0x60;
  } else {
    const bool picture = strstr(request->URL, "/photo/") != nullptr;
    const bool online = strstr(request->URL, "httpproxy/") != nullptr;
    streaming = !picture && !online;
    interactive = picture;
  }
  char cache_again[256];
  upnp_dlna_offered_fourth_field(request, named && !profile.empty() ? profile.c_str() : nullptr, byte_seek,
                                 time_seek, converted, streaming, interactive, background, out, size, cache_again,
                                 sizeof cache_again);
}
