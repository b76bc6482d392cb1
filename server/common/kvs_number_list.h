#pragma once

// A list of 32-bit numbers for the view containers' child and item lists.
// Most containers hold one child or a few items, and a library holds tens
// of thousands of them: as many numbers as fit in a pointer are kept in
// the list itself, and only a longer list has a block of its own, from the
// accounting allocator. A block grows by half its size, so a long list
// holds less unused room than one that doubles. The interface is the part
// of std::vector the views use; an allocation that fails throws
// std::bad_alloc and leaves the list as it was.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "upnp_mem.h"

class number_list {
 public:
  using value_type = uint32_t;
  using iterator = uint32_t *;
  using const_iterator = const uint32_t *;

  // Numbers held without a block of their own: one on a 32-bit system,
  // two on a 64-bit one.
  static constexpr uint32_t k_inline = sizeof(uintptr_t) / sizeof(uint32_t);

  number_list() noexcept { heap_ = nullptr; }
  number_list(const number_list &other) : number_list() { assign(other.begin(), other.end()); }
  number_list(number_list &&other) noexcept : number_list() { swap(other); }
  ~number_list() { release(); }

  number_list &operator=(const number_list &other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  number_list &operator=(number_list &&other) noexcept {
    if (this != &other) {
      number_list().swap(*this);
      swap(other);
    }
    return *this;
  }

  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  uint32_t *data() noexcept { return is_inline() ? inline_ : heap_; }
  const uint32_t *data() const noexcept { return is_inline() ? inline_ : heap_; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  uint32_t &operator[](size_t i) noexcept { return data()[i]; }
  const uint32_t &operator[](size_t i) const noexcept { return data()[i]; }
  uint32_t &back() noexcept { return data()[size_ - 1]; }
  const uint32_t &back() const noexcept { return data()[size_ - 1]; }

  void push_back(uint32_t value) {
    if (size_ == capacity_) grow(size_ + 1);
    data()[size_++] = value;
  }

  // Inserts value before position; returns where it now is.
  iterator insert(const_iterator position, uint32_t value) {
    size_t at = static_cast<size_t>(position - begin());
    if (size_ == capacity_) grow(size_ + 1);
    uint32_t *numbers = data();
    memmove(numbers + at + 1, numbers + at, (size_ - at) * sizeof(uint32_t));
    numbers[at] = value;
    ++size_;
    return numbers + at;
  }

  // Removes the number at position; returns what follows it.
  iterator erase(const_iterator position) noexcept {
    size_t at = static_cast<size_t>(position - begin());
    uint32_t *numbers = data();
    memmove(numbers + at, numbers + at + 1, (size_ - at - 1) * sizeof(uint32_t));
    --size_;
    return numbers + at;
  }

  // Keeps the first count numbers, or adds zeros up to count.
  void resize(size_t count) {
    if (count > capacity_) reserve_exactly(count);
    if (count > size_) memset(data() + size_, 0, (count - size_) * sizeof(uint32_t));
    size_ = static_cast<uint32_t>(count);
  }

  // Copies the numbers of [first, last); the source may lie inside this
  // list.
  template <typename Number>
  void assign(const Number *first, const Number *last) {
    static_assert(sizeof(Number) == sizeof(uint32_t), "lists of 32-bit numbers");
    size_t count = static_cast<size_t>(last - first);
    if (count > capacity_) {
      number_list fresh;
      fresh.reserve_exactly(count);
      if (count) memcpy(fresh.data(), first, count * sizeof(uint32_t));
      fresh.size_ = static_cast<uint32_t>(count);
      swap(fresh);
      return;
    }
    if (count) memmove(data(), first, count * sizeof(uint32_t));
    size_ = static_cast<uint32_t>(count);
  }

  // Member by member: g++ 12 at -O3 lost the store of the block pointer
  // when both lists were updated in one loop over the pair, and the list
  // then read its numbers from wherever its inline room pointed.
  void swap(number_list &other) noexcept {
    uint32_t size = size_, capacity = capacity_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = size;
    other.capacity_ = capacity;
    unsigned char body[sizeof heap_];
    memcpy(body, &heap_, sizeof heap_);
    memcpy(&heap_, &other.heap_, sizeof heap_);
    memcpy(&other.heap_, body, sizeof heap_);
  }

 private:
  bool is_inline() const noexcept { return capacity_ <= k_inline; }

  void release() noexcept {
    if (!is_inline()) upnp_free_impl(heap_);
  }

  // Room for at least needed numbers, half as much again as now.
  void grow(size_t needed) {
    size_t wanted = static_cast<size_t>(capacity_) + capacity_ / 2;
    if (wanted < 4) wanted = 4;
    if (wanted < needed) wanted = needed;
    reserve_exactly(wanted);
  }

  // Moves the numbers into a block of exactly count numbers (count above
  // the inline room).
  void reserve_exactly(size_t count) {
    if (count > UINT32_MAX || count > SIZE_MAX / sizeof(uint32_t)) throw std::bad_alloc();
    auto *block = static_cast<uint32_t *>(upnp_malloc_impl(count * sizeof(uint32_t)));
    if (!block) throw std::bad_alloc();
    if (size_) memcpy(block, data(), size_ * sizeof(uint32_t));
    release();
    heap_ = block;
    capacity_ = static_cast<uint32_t>(count);
  }

  uint32_t size_ = 0;
  uint32_t capacity_ = k_inline;
  union {
    uint32_t *heap_;
    uint32_t inline_[k_inline];
  };
};

static_assert(sizeof(uint32_t *) == number_list::k_inline * sizeof(uint32_t), "the inline numbers fill a pointer");
