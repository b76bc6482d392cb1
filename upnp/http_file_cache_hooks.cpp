#include "http_file_cache_hooks.h"

#include <atomic>

#include "http_standins.h"

namespace {

// Read by every connection thread; the table itself never changes once
// installed.
std::atomic<const HTTP_file_cache_hooks *> g_hooks{nullptr};

const HTTP_file_cache_hooks &hooks() {
  const HTTP_file_cache_hooks *installed = g_hooks.load(std::memory_order_acquire);
  return installed ? *installed : g_http_file_cache_standins;
}

}  // namespace

void HTTP_set_file_cache_hooks(const HTTP_file_cache_hooks *hooks) noexcept {
  g_hooks.store(hooks, std::memory_order_release);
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
