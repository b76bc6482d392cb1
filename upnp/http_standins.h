#pragma once

// Stand-ins for the modules the HTTP server calls that are not part of this
// tree yet: the open-file cache of the file delivery, and the IFO lookup
// of the ContentDirectory. Each prototype is the real
// module's; when that module arrives, its file replaces the matching part
// of http_standins.cpp and the callers stay as they are.

#include <atomic>
#include <cstdint>

// The quirks of a client type come from the real client profiles.
#include "upnp_client_db.h"

struct HTTP_request;
struct http_file_cache;

// Closes and frees a connection's open-file cache; null does nothing.
void http_file_filecache_free(http_file_cache *cache);

// The modification time of the cached file (seconds since the epoch), 0
// when unknown or for null.
int64_t http_file_cache_modification_time(const http_file_cache *cache);

// Sets *uri to a new text with the IFO address of the object, or leaves it
// null when the object has none; the caller frees it.
void db_get_ifo_uri_for_object(const char *object_id, HTTP_request *request, char **uri);

// Test hook of the stand-in client profiles: loads a profile table in which
// the entry client_id (when above 0) is fixed to every request, so that the
// seen-client list gives requests from 127.0.0.1 that type, with the quirks
// given.
void http_standin_set_client(int32_t client_id, int32_t DLNA_version, int32_t needs_1_0_response,
                             int32_t redsonic);
