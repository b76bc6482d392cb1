#include "upnp_mem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upnp_thread.h"

namespace {

CriticalSection g_mem_section;
bool g_mem_section_exists = false;
int32_t g_mem_total = 0;
// Negative: no injected failures. Otherwise the number of allocations that
// may still succeed; guarded by the same lock as the total.
int32_t g_mem_fail_after = -1;

void ensure_lock() {
  if (!g_mem_section_exists) {
    fputs("upnp_malloc: MemCriticalSection not initialized\n", stderr);
    InitializeCriticalSection(&g_mem_section);
    g_mem_section_exists = true;
  }
}

// Returns false when the test switch says this allocation must fail.
bool take_allocation_slot() {
  if (g_mem_fail_after < 0) return true;
  if (g_mem_fail_after == 0) return false;
  --g_mem_fail_after;
  return true;
}

int32_t header_size(const void *block) {
  int32_t size;
  memcpy(&size, static_cast<const char *>(block) - UPNP_MEM_HEADER_SIZE, sizeof size);
  return size;
}

}  // namespace

void upnp_mem_init() noexcept {
  if (g_mem_section_exists) return;
  InitializeCriticalSection(&g_mem_section);
  g_mem_section_exists = true;
}

void upnp_mem_exit() noexcept {
  if (!g_mem_section_exists) return;
  g_mem_section_exists = false;
  DeleteCriticalSection(&g_mem_section);
}

void *upnp_malloc_impl(size_t size) noexcept {
  // The size word is signed 32-bit; larger requests cannot be accounted.
  if (size > static_cast<size_t>(INT32_MAX) - UPNP_MEM_HEADER_SIZE) return nullptr;
  ensure_lock();
  EnterCriticalSection(&g_mem_section);
  bool allowed = take_allocation_slot();
  LeaveCriticalSection(&g_mem_section);
  if (!allowed) return nullptr;

  char *raw = static_cast<char *>(malloc(size + UPNP_MEM_HEADER_SIZE));
  if (!raw) return nullptr;
  int32_t word = static_cast<int32_t>(size);
  memcpy(raw, &word, sizeof word);
  EnterCriticalSection(&g_mem_section);
  g_mem_total += word;
  LeaveCriticalSection(&g_mem_section);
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
  if (g_mem_section_exists) {
    EnterCriticalSection(&g_mem_section);
    g_mem_total -= size;
    LeaveCriticalSection(&g_mem_section);
  } else {
    fputs("upnp_free: MemCriticalSection not initialized when upnp_free called\n", stderr);
    g_mem_total -= size;
  }
  free(static_cast<char *>(block) - UPNP_MEM_HEADER_SIZE);
}

int32_t upnp_mem_used() noexcept {
  if (!g_mem_section_exists) return g_mem_total;
  EnterCriticalSection(&g_mem_section);
  int32_t total = g_mem_total;
  LeaveCriticalSection(&g_mem_section);
  return total;
}

void upnp_mem_fail_after(int32_t n) noexcept {
  ensure_lock();
  EnterCriticalSection(&g_mem_section);
  g_mem_fail_after = n;
  LeaveCriticalSection(&g_mem_section);
}
