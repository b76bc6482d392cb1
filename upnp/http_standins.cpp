#include "http_standins.h"

#include <atomic>
#include <cstdlib>
#include <string>


void http_file_filecache_free(http_file_cache *) {}

int64_t http_file_cache_modification_time(const http_file_cache *) { return 0; }

void db_get_ifo_uri_for_object(const char *, HTTP_request *, char **uri) {
  if (uri) *uri = nullptr;
}

void http_standin_set_client(int32_t client_id, int32_t DLNA_version, int32_t needs_1_0_response,
                             int32_t redsonic) {
  std::string profiles;
  for (int32_t i = 0; i <= client_id && i < UPNP_CLIENT_DB_MAX_ENTRIES; ++i) {
    profiles += ">>" + std::to_string(i) + "\n";
    if (i != client_id) continue;
    // Every request line holds the version text, so this entry decides.
    profiles += "HH:HTTP/1.\nDB:FIX\n";
    if (DLNA_version == 10 || DLNA_version == 15) profiles += "XM:DLNA" + std::to_string(DLNA_version) + "\n";
    if (needs_1_0_response) profiles += "HP:1.0RESPONSE\n";
    if (redsonic) profiles += "DX:REDSONIC\n";
  }
  profiles += ">>\n";
  upnp_client_db_load_profiles(profiles.data(), profiles.size());
}
