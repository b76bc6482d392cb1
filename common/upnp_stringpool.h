#pragma once

#include <cstdint>

#include "upnp_thread.h"

// Process-wide pool of reference-counted texts. The compact objects of the
// media database store each distinct metadata text (artist, album, genre,
// folder name) once here and keep a small index to it, three bytes wide.
//
// The pool has no lock of its own: every call is made while the caller
// holds the views lock, which the suffix _locked records. A text obtained
// from the pool is not used after that lock is released.

// One slot of the entry array; a free slot has no text and count 0.
struct string_pool_entry {
  char *strValue;  // owned by the pool
  int32_t refCount;
};

// Number of hash buckets: a few texts each in a library of tens of
// thousands of names (16 KiB of buckets on the target).
constexpr uint32_t STRING_POOL_BUCKETS = 2048;
// The entry array starts with and grows by this many slots (64 KiB on the
// target), so that growth is rare.
constexpr int32_t STRING_POOL_BLOCK = 8192;
// Compact objects keep an index in three bytes; no entry lies beyond that.
constexpr int32_t STRING_POOL_MAX_ENTRIES = 1 << 24;
// What string_pool_add_locked returns when it stores nothing. Index 0 is a
// valid entry, so failures must be told apart from it.
constexpr int32_t STRING_POOL_NO_INDEX = -1;

// ---- lifecycle ----

// Creates an empty pool of 8192 slots and 1000 buckets. Returns 0, or 8 when
// memory runs out (the pool then stays uninitialised).
int init_string_pool() noexcept;

// Frees every text, the entry array and the buckets; adding fails afterwards
// until the pool is created again.
void exit_string_pool() noexcept;

// Names the lock the callers hold (the views lock, once the views exist).
// While one is set, every pool operation checks with a soft assertion that
// the calling thread holds it. Null turns the check off.
void string_pool_set_guard(CriticalSection *section) noexcept;

// ---- changes ----

// Returns the index of the entry holding an equal text and raises its count,
// or stores a copy of text in a new entry with count 1. Returns
// STRING_POOL_NO_INDEX for null text, an uninitialised pool, lack of memory
// or a full index space; the pool is then unchanged.
int32_t string_pool_add_locked(const char *text) noexcept;

// Drops one reference of the entry at index; at 0 the slot becomes free.
// An index at or above the entry count is logged and ignored.
void string_pool_remove_locked(int32_t index) noexcept;

// Drops one reference of the entry with an equal text; nothing when none.
void string_pool_remove_locked_by_string(const char *text) noexcept;

// ---- queries ----

// Returns the text of the entry (owned by the pool), or null for a free slot
// or an index outside the entries (the latter is logged).
const char *string_pool_get_string(int32_t index) noexcept;

// Returns the index of the entry holding an equal text without taking a
// reference, or STRING_POOL_NO_INDEX when there is none.
int32_t string_pool_find_locked(const char *text) noexcept;

// True when pointer is the very text pointer of an entry.
bool string_pool_is_pooled(const void *pointer) noexcept;

// Returns the reference count of the entry at index; 0 for a free slot or an
// index outside the entries.
int32_t string_pool_get_refcount(int32_t index) noexcept;

// Returns the slots in use so far (a high-water mark; valid indexes lie
// below it) and the slots allocated.
int32_t string_pool_entry_count() noexcept;
int32_t string_pool_capacity() noexcept;
