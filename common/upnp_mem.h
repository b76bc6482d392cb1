#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// Every block carries this many bytes in front of the caller's address; the
// first 32-bit word holds the size the caller asked for, the second whether
// the block counts in the shared total of upnp_mem_keep_peak.
constexpr size_t UPNP_MEM_HEADER_SIZE = 8;

// Marks the allocator started; first call of main. The running total is
// kept with atomic counters, so there is nothing to make or tear down.
void upnp_mem_init() noexcept;

// Bounds the C library's per-thread allocator arenas to two, so that the
// memory a burst of connection threads took is not held in many arenas at
// their peak. Call at start, before other threads run.
void upnp_mem_bound_arenas() noexcept;

// Gives the free memory of the arenas back to the system (after a load);
// costs one walk over the heap.
void upnp_mem_give_back() noexcept;

// Last call of the stop path. It releases nothing: threads of the program may
// still allocate and free until the process has ended.
void upnp_mem_exit() noexcept;

// Returns a block of size bytes, or null; release it with upnp_free_impl.
[[nodiscard]] void *upnp_malloc_impl(size_t size) noexcept;

// Returns count * size zeroed bytes, or null on overflow or lack of memory.
[[nodiscard]] void *upnp_calloc_impl(size_t count, size_t size) noexcept;

// Returns a copy of text on this allocator, or null for null text or no memory.
[[nodiscard]] char *upnp_strdup_impl(const char *text) noexcept;

// Returns the first n bytes of text (fewer at its end) as a new text, or null.
[[nodiscard]] char *upnp_strndup_impl(const char *text, size_t n) noexcept;

// Returns a block of size bytes holding the old contents, or null (the old
// block then stays valid). A null block behaves as upnp_malloc_impl.
[[nodiscard]] void *upnp_realloc_impl(void *block, size_t size) noexcept;

// Releases a block of this allocator; null prints a notice and does nothing.
void upnp_free_impl(void *block) noexcept;

// Returns the bytes currently held by live blocks (headers not counted).
int32_t upnp_mem_used() noexcept;

// Switches the peak on (the control-point console, right after
// upnp_mem_init) or off. While it is on, every allocation also adds to one
// shared total, whose highest value is kept; the media server leaves it
// off, so its threads add only to their own counters. Switching it on
// starts the total and the peak at the bytes in use at that moment; blocks
// made before stay counted in the total.
void upnp_mem_keep_peak(bool keep) noexcept;

// Returns the highest number of bytes in use since the peak was switched
// on (0 when it never was).
int32_t upnp_max_mem_used() noexcept;

// Test hook: after n further successful allocations every allocation fails,
// until called again with a negative n.
void upnp_mem_fail_after(int32_t n) noexcept;

// Deleter for std::unique_ptr over memory of this allocator.
struct upnp_mem_deleter {
  void operator()(void *block) const noexcept {
    if (block) upnp_free_impl(block);
  }
};

// Deleter for std::unique_ptr over memory of the C library's allocator
// (malloc, calloc, realpath): blocks that no total of this one counts.
struct upnp_c_free_deleter {
  void operator()(void *block) const noexcept { std::free(block); }
};

// Standard-library allocator over this allocator, for long-lived containers
// whose memory belongs in the running total. Like the default allocator it
// reports a failure with std::bad_alloc.
template <typename T>
struct upnp_mem_allocator {
  using value_type = T;
  upnp_mem_allocator() noexcept = default;
  template <typename U>
  upnp_mem_allocator(const upnp_mem_allocator<U> &) noexcept {}
  T *allocate(size_t n) {
    void *block = n <= SIZE_MAX / sizeof(T) ? upnp_malloc_impl(n * sizeof(T)) : nullptr;
    if (!block) throw std::bad_alloc();
    return static_cast<T *>(block);
  }
  void deallocate(T *block, size_t) noexcept {
    if (block) upnp_free_impl(block);
  }
  template <typename U>
  bool operator==(const upnp_mem_allocator<U> &) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const upnp_mem_allocator<U> &) const noexcept {
    return false;
  }
};
