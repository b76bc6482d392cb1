#include "upnp_cds_render_cache.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_server.h"
#include "kvs_views.h"
#include "upnp_ini_file_server.h"
#include "upnp_run_state.h"
#include "upnp_string.h"
#include "upnp_varnel_profiles.h"

namespace {

// Contexts kept at most; a new one past them starts the cache over.
constexpr size_t k_max_contexts = 16;

struct context_table {
  std::string key;
  std::unordered_map<std::string, std::string> elements;
};

struct render_cache {
  std::shared_mutex lock;
  uint32_t epoch = 1;
  uint32_t views = 0;
  uint32_t settings = 0;
  size_t bytes = 0;
  size_t count = 0;
  std::vector<context_table> contexts;
};

render_cache &cache() {
  static render_cache instance;
  return instance;
}

// Starts over; the caller holds the lock.
void start_over(render_cache &c) {
  c.contexts.clear();
  c.bytes = 0;
  c.count = 0;
  if (++c.epoch == 0) c.epoch = 1;
}

// True when what is kept was rendered from the views and settings as they
// are now; otherwise starts over at the current generations. The caller
// holds the lock.
bool current(render_cache &c) {
  uint32_t views = views_generation();
  uint32_t settings = upnp_settings_generation();
  if (views == c.views && settings == c.settings) return true;
  start_over(c);
  c.views = views;
  c.settings = settings;
  return false;
}

// The table of a context still valid, or null; the caller holds the lock.
context_table *table_of(render_cache &c, const cds_render_context &context) {
  if (context.index == 0 || context.epoch != c.epoch || context.index > c.contexts.size()) return nullptr;
  return &c.contexts[context.index - 1];
}

std::string key_of(const HTTP_request *request, const char *filter) {
  std::string key = std::to_string(request->client_id);
  key += '\n';
  key.append(request->base_URL, strnlen(request->base_URL, sizeof request->base_URL));
  key += '\n';
  if (filter) key += filter;
  return key;
}

}  // namespace

cds_render_context upnp_cds_render_cache_context(const HTTP_request *request, const char *filter) noexcept {
  cds_render_context none{0, 0};
  if (!request) return none;
  // Background results are read from the catalogue file at every
  // rendering, and the background service writes them from outside.
  if (upnp_varnel_background_enabled()) return none;
  try {
    std::string key = key_of(request, filter);
    render_cache &c = cache();
    std::unique_lock<std::shared_mutex> hold(c.lock);
    current(c);
    for (size_t i = 0; i < c.contexts.size(); ++i)
      if (c.contexts[i].key == key) return {c.epoch, static_cast<uint32_t>(i + 1)};
    if (c.contexts.size() >= k_max_contexts) start_over(c);
    c.bytes += key.size();
    c.contexts.push_back(context_table{std::move(key), {}});
    return {c.epoch, static_cast<uint32_t>(c.contexts.size())};
  } catch (...) {
    return none;
  }
}

int upnp_cds_render_cache_append(const cds_render_context &context, const char *id, upnp_string **answer) noexcept {
  if (context.index == 0 || !id || !answer || !*answer) return 0;
  try {
    render_cache &c = cache();
    // Readers share the lock; a change of generation is left to the next
    // context or store, which start over.
    std::shared_lock<std::shared_mutex> hold(c.lock);
    if (views_generation() != c.views || upnp_settings_generation() != c.settings) return 0;
    const context_table *table = table_of(c, context);
    if (!table) return 0;
    auto found = table->elements.find(id);
    if (found == table->elements.end()) return 0;
    const std::string &text = found->second;
    uint32_t before = (*answer)->length;
    upnp_string *s = upnp_string_add(*answer, text.data(), text.size());
    if (!s || s->length != before + text.size()) {
      upnp_string_free(s);
      *answer = nullptr;
      return 0;
    }
    *answer = s;
    return 1;
  } catch (...) {
    return 0;
  }
}

void upnp_cds_render_cache_store(const cds_render_context &context, const char *id, const char *text,
                                 size_t length) noexcept {
  if (context.index == 0 || !id || !text || length == 0) return;
  // A rendering made while the server stops may lack its converted
  // resources.
  if (!g_server_running.load()) return;
  try {
    render_cache &c = cache();
    std::unique_lock<std::shared_mutex> hold(c.lock);
    if (!current(c)) return;
    context_table *table = table_of(c, context);
    if (!table) return;
    size_t size = strlen(id) + length;
    if (size > UPNP_CDS_RENDER_CACHE_BYTES / 4) return;
    if (c.bytes + size > UPNP_CDS_RENDER_CACHE_BYTES) {
      // Starting over drops the contexts, this one with them.
      start_over(c);
      return;
    }
    auto placed = table->elements.emplace(id, std::string(text, length));
    if (!placed.second) return;
    c.bytes += size;
    ++c.count;
  } catch (...) {
  }
}

void upnp_cds_render_cache_clear() noexcept {
  render_cache &c = cache();
  std::unique_lock<std::shared_mutex> hold(c.lock);
  start_over(c);
}

size_t upnp_cds_render_cache_count() noexcept {
  render_cache &c = cache();
  std::unique_lock<std::shared_mutex> hold(c.lock);
  return c.count;
}

size_t upnp_cds_render_cache_bytes() noexcept {
  render_cache &c = cache();
  std::unique_lock<std::shared_mutex> hold(c.lock);
  return c.bytes;
}
