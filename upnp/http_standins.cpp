/*
 * Default table entries that ignore their argument, so even null is accepted.
 */
#include "http_standins.h"

namespace {

void filecache_free(http_file_cache *) {}

int64_t modification_time(const http_file_cache *) { return 0; }

}  // namespace

const HTTP_file_cache_hooks g_http_file_cache_standins = {filecache_free, modification_time};
