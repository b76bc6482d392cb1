#include "http_standins.h"

#include <atomic>
#include <cstdlib>

// Until the client profiles exist every sender is the generic client; tests
// give it quirks through http_standin_set_client.
namespace {

std::atomic<int32_t> g_client_id{0};
std::atomic<int32_t> g_dlna_version{0};
std::atomic<int32_t> g_needs_1_0{0};
std::atomic<int32_t> g_redsonic{0};

}  // namespace

std::atomic<int> g_server_running{0};

void http__request_stop(int code) { exit(code); }

int upnp_client_db_redsonic_compliant(unsigned int) { return g_redsonic.load(); }

int upnp_client_db_needs_1_0_response(unsigned int) { return g_needs_1_0.load(); }

int upnp_client_db_DLNA_version(unsigned int) { return g_dlna_version.load(); }

const char *upnp_client_db_needs_special_mime_type(unsigned int, const char *) { return nullptr; }

const char *upnp_client_db_special_mime_type_get_extension(const char *) { return nullptr; }

void http_file_filecache_free(http_file_cache *) {}

int64_t http_file_cache_modification_time(const http_file_cache *) { return 0; }

void db_get_ifo_uri_for_object(const char *, HTTP_request *, char **uri) {
  if (uri) *uri = nullptr;
}

void http_standin_set_client(int32_t client_id, int32_t DLNA_version, int32_t needs_1_0_response,
                             int32_t redsonic) {
  g_client_id = client_id;
  g_dlna_version = DLNA_version;
  g_needs_1_0 = needs_1_0_response;
  g_redsonic = redsonic;
}
