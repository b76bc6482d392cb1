#pragma once

// Stand-ins for the modules the HTTP server calls that are not part of this
// tree yet: the servers' run flag and the stop path, the seen-client list
// and the client profiles, the open-file cache of the file delivery, and
// the IFO lookup of the ContentDirectory. Each prototype is the real
// module's; when that module arrives, its file replaces the matching part
// of http_standins.cpp and the callers stay as they are.

#include <atomic>
#include <cstdint>

struct HTTP_request;
struct http_file_cache;

// Run flag of the per-interface servers: 1 running, -1 stopping, 0 stopped.
extern std::atomic<int> g_server_running;

// Ends the process through its stop path with code (42: the launcher starts
// the server again). The program's stop path is not linked into this
// library; until it can be reached from here this ends the process directly.
void http__request_stop(int code);

// Client-profile quirks of a client type.
int upnp_client_db_redsonic_compliant(unsigned int type);
int upnp_client_db_needs_1_0_response(unsigned int type);
int upnp_client_db_DLNA_version(unsigned int type);

// The client table's own MIME type of an extension, and back; null when it
// has none. The texts belong to the table.
const char *upnp_client_db_needs_special_mime_type(unsigned int type, const char *extension);
const char *upnp_client_db_special_mime_type_get_extension(const char *mime_type);

// Closes and frees a connection's open-file cache; null does nothing.
void http_file_filecache_free(http_file_cache *cache);

// The modification time of the cached file (seconds since the epoch), 0
// when unknown or for null.
int64_t http_file_cache_modification_time(const http_file_cache *cache);

// Sets *uri to a new text with the IFO address of the object, or leaves it
// null when the object has none; the caller frees it.
void db_get_ifo_uri_for_object(const char *object_id, HTTP_request *request, char **uri);

// Test hook of the stand-in client profiles: the quirks every client type
// has (client_id is kept for the callers; the seen-client list gives the
// type).
void http_standin_set_client(int32_t client_id, int32_t DLNA_version, int32_t needs_1_0_response,
                             int32_t redsonic);
