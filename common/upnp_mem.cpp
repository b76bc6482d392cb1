#include "upnp_mem.h"

#if defined(__GLIBC__) || defined(__linux__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The running total is kept in striped counters, each on a cache line of its
// own, and every thread adds to the stripe it drew on its first allocation:
// every allocation and free of every thread passes here, and one shared
// counter (let alone one lock) made the cores fight over a single line. The
// total is the sum of the stripes, exact whenever no allocation is in
// flight (as the lock-taken total was); a block freed on
// another thread than the one that made it simply leaves one stripe high and
// another low. Nothing is ever torn down, so threads may still allocate
// while the stop path runs.
constexpr uint32_t MEM_STRIPES = 16;
struct alignas(64) mem_stripe {
  std::atomic<uint32_t> bytes{0};
};
mem_stripe g_mem_stripes[MEM_STRIPES];
std::atomic<uint32_t> g_mem_next_stripe{0};

mem_stripe &my_stripe() {
  static thread_local int32_t stripe = -1;
  if (stripe < 0) stripe = static_cast<int32_t>(g_mem_next_stripe.fetch_add(1, std::memory_order_relaxed) % MEM_STRIPES);
  return g_mem_stripes[stripe];
}

// The shared total and its peak, kept only while g_keep_peak is set: one
// more atomic add per allocation, which the media server does not pay.
std::atomic<bool> g_keep_peak{false};
std::atomic<uint32_t> g_shared_total{0};
std::atomic<uint32_t> g_peak{0};

void add_to_shared_total(uint32_t size) {
  uint32_t total = g_shared_total.fetch_add(size, std::memory_order_relaxed) + size;
  uint32_t peak = g_peak.load(std::memory_order_relaxed);
  while (total > peak && !g_peak.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
  }
}

// Whether upnp_mem_init has been called; only for the notice of an
// allocation that comes before it.
std::atomic<bool> g_mem_initialised{false};
// Negative: no injected failures. Otherwise the number of allocations that
// may still succeed.
std::atomic<int32_t> g_mem_fail_after{-1};

void note_uninitialised() {
  if (!g_mem_initialised.load(std::memory_order_relaxed) && !g_mem_initialised.exchange(true))
    fputs("upnp_malloc: MemCriticalSection not initialized\n", stderr);
}

// Returns false when the test switch says this allocation must fail.
bool take_allocation_slot() {
  int32_t left = g_mem_fail_after.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) return false;
    if (g_mem_fail_after.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}

int32_t header_size(const void *block) {
  int32_t size;
  memcpy(&size, static_cast<const char *>(block) - UPNP_MEM_HEADER_SIZE, sizeof size);
  return size;
}

// Whether the block was added to the shared total (second header word).
int32_t header_shared(const void *block) {
  int32_t shared;
  memcpy(&shared, static_cast<const char *>(block) - UPNP_MEM_HEADER_SIZE + sizeof(int32_t), sizeof shared);
  return shared;
}

}  // namespace

void upnp_mem_init() noexcept { g_mem_initialised.store(true); }

void upnp_mem_exit() noexcept {
  // Nothing to release: other threads may still allocate until the process ends.
}

void *upnp_malloc_impl(size_t size) noexcept {
  // The size word is signed 32-bit; larger requests cannot be accounted.
  if (size > static_cast<size_t>(INT32_MAX) - UPNP_MEM_HEADER_SIZE) return nullptr;
  note_uninitialised();
  if (!take_allocation_slot()) return nullptr;

  char *raw = static_cast<char *>(malloc(size + UPNP_MEM_HEADER_SIZE));
  if (!raw) return nullptr;
  int32_t word = static_cast<int32_t>(size);
  memcpy(raw, &word, sizeof word);
  int32_t shared = g_keep_peak.load(std::memory_order_relaxed) ? 1 : 0;
  memcpy(raw + sizeof word, &shared, sizeof shared);
  my_stripe().bytes.fetch_add(static_cast<uint32_t>(word), std::memory_order_relaxed);
  if (shared) add_to_shared_total(static_cast<uint32_t>(word));
  return raw + UPNP_MEM_HEADER_SIZE;
}

void *upnp_calloc_impl(size_t count, size_t size) noexcept {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void *block = upnp_malloc_impl(count * size);
  if (block) memset(block, 0, count * size);
  return block;
}

char *upnp_strdup_impl(const char *text) noexcept {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(upnp_malloc_impl(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

char *upnp_strndup_impl(const char *text, size_t n) noexcept {
  if (!text) return nullptr;
  size_t len = strnlen(text, n);
  char *copy = static_cast<char *>(upnp_malloc_impl(len + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

void *upnp_realloc_impl(void *block, size_t size) noexcept {
  if (!block) return upnp_malloc_impl(size);
  void *grown = upnp_malloc_impl(size);
  if (!grown) return nullptr;
  size_t old = static_cast<size_t>(header_size(block));
  memcpy(grown, block, old < size ? old : size);
  upnp_free_impl(block);
  return grown;
}

void upnp_free_impl(void *block) noexcept {
  if (!block) {
    fputs("upnp_free: NULL pointer\n", stderr);
    return;
  }
  int32_t size = header_size(block);
  if (!g_mem_initialised.load(std::memory_order_relaxed))
    fputs("upnp_free: MemCriticalSection not initialized when upnp_free called\n", stderr);
  my_stripe().bytes.fetch_sub(static_cast<uint32_t>(size), std::memory_order_relaxed);
  if (header_shared(block)) g_shared_total.fetch_sub(static_cast<uint32_t>(size), std::memory_order_relaxed);
  free(static_cast<char *>(block) - UPNP_MEM_HEADER_SIZE);
}

int32_t upnp_mem_used() noexcept {
  uint32_t total = 0;
  for (const mem_stripe &stripe : g_mem_stripes) total += stripe.bytes.load(std::memory_order_relaxed);
  return static_cast<int32_t>(total);
}

void upnp_mem_keep_peak(bool keep) noexcept {
  if (keep && !g_keep_peak.load()) {
    // The blocks made before stay in the total until the peak is switched
    // off: their release is not seen by it. The program switches it on
    // before it allocates anything.
    uint32_t used = static_cast<uint32_t>(upnp_mem_used());
    g_shared_total.store(used);
    g_peak.store(used);
  }
  g_keep_peak.store(keep);
}

int32_t upnp_max_mem_used() noexcept { return static_cast<int32_t>(g_peak.load()); }

void upnp_mem_fail_after(int32_t n) noexcept {
  note_uninitialised();
  g_mem_fail_after.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

void upnp_mem_bound_arenas() noexcept {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, 2);
#endif
}

void upnp_mem_give_back() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
