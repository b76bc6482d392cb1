#include "http_file_cache_hooks.h"

#include "http_standins.h"

namespace {

// Copied at install, before the servers run; read by every connection
// thread without a lock.
HTTP_file_cache_hooks g_hooks = {};

const HTTP_file_cache_hooks &hooks() { return g_hooks; }

}  // namespace

void HTTP_set_file_cache_hooks(const HTTP_file_cache_hooks *hooks) noexcept {
  g_hooks = hooks ? *hooks : HTTP_file_cache_hooks{};
}

void HTTP_file_cache_free(http_file_cache *cache) noexcept {
  if (!cache) return;
  auto free_cache = hooks().filecache_free;
  (free_cache ? free_cache : g_http_file_cache_standins.filecache_free)(cache);
}

int64_t HTTP_file_cache_modification_time(const http_file_cache *cache) noexcept {
  if (!cache) return 0;
  auto time_of = hooks().modification_time;
  return (time_of ? time_of : g_http_file_cache_standins.modification_time)(cache);
}
