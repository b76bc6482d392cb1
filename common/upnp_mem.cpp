#include "upnp_mem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upnp_thread.h"

namespace {

// The lock of the running total lives as long as the process: threads of
// the server still allocate while the stop path ends it, so destroying the
// lock there (or making it again from two threads at once) would break the
// very allocations it guards. A function-local static is made exactly once,
// whichever thread comes first, also before main.
CriticalSection *mem_lock() {
  static struct holder {
    holder() { InitializeCriticalSection(&section); }
    CriticalSection section;
  } lock;
  return &lock.section;
}

// Whether upnp_mem_init has been called; only for the notice of an
// allocation that comes before it.
std::atomic<bool> g_mem_initialised{false};
// The running total is a 32-bit atomic (the box has those), so that an
// allocation costs no lock: the catalogue's write path makes hundreds of
// them per file.
std::atomic<int32_t> g_mem_total{0};
// Negative: no injected failures. Otherwise the number of allocations that
// may still succeed; counted down under the lock.
std::atomic<int32_t> g_mem_fail_after{-1};

CriticalSection *ensure_lock() {
  if (!g_mem_initialised.load(std::memory_order_relaxed) && !g_mem_initialised.exchange(true))
    fputs("upnp_malloc: MemCriticalSection not initialized\n", stderr);
  return mem_lock();
}

// Returns false when the test switch says this allocation must fail; takes
// the lock only while the switch is set.
bool take_allocation_slot(CriticalSection *lock) {
  if (g_mem_fail_after.load(std::memory_order_relaxed) < 0) return true;
  EnterCriticalSection(lock);
  int32_t left = g_mem_fail_after.load(std::memory_order_relaxed);
  bool allowed = left != 0;
  if (left > 0) g_mem_fail_after.store(left - 1, std::memory_order_relaxed);
  LeaveCriticalSection(lock);
  return allowed;
}

int32_t header_size(const void *block) {
  int32_t size;
  memcpy(&size, static_cast<const char *>(block) - UPNP_MEM_HEADER_SIZE, sizeof size);
  return size;
}

}  // namespace

void upnp_mem_init() noexcept {
  mem_lock();
  g_mem_initialised.store(true);
}

void upnp_mem_exit() noexcept {
  // The lock stays: other threads may still allocate until the process ends.
}

void *upnp_malloc_impl(size_t size) noexcept {
  // The size word is signed 32-bit; larger requests cannot be accounted.
  if (size > static_cast<size_t>(INT32_MAX) - UPNP_MEM_HEADER_SIZE) return nullptr;
  if (!take_allocation_slot(ensure_lock())) return nullptr;

  char *raw = static_cast<char *>(malloc(size + UPNP_MEM_HEADER_SIZE));
  if (!raw) return nullptr;
  int32_t word = static_cast<int32_t>(size);
  memcpy(raw, &word, sizeof word);
  g_mem_total.fetch_add(word, std::memory_order_relaxed);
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
  g_mem_total.fetch_sub(size, std::memory_order_relaxed);
  free(static_cast<char *>(block) - UPNP_MEM_HEADER_SIZE);
}

int32_t upnp_mem_used() noexcept { return g_mem_total.load(std::memory_order_relaxed); }

void upnp_mem_fail_after(int32_t n) noexcept {
  CriticalSection *lock = ensure_lock();
  EnterCriticalSection(lock);
  g_mem_fail_after.store(n, std::memory_order_relaxed);
  LeaveCriticalSection(lock);
}
