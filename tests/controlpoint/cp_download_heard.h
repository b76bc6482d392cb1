#pragma once

// What the caller of a download or an icon fetch heard through its
// callback: each chunk's length, the bytes, the end calls, and whether
// every call carried the caller's context and handle.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zr_lcx_metadata.h"

namespace cp_test {

struct Heard {
  explicit Heard(zr_context expected = 0) : context(expected) {}

  std::mutex mutex;
  std::vector<uint32_t> lengths;
  std::string bytes;
  std::string name;
  int ends = 0;
  bool foreign = false;    // a call with another context or handle
  bool after_end = false;  // a call after the end call
  int32_t answer = 1;      // what the callback answers to chunks
  zr_context context;      // the context the calls should carry

  int end_count() {
    std::lock_guard<std::mutex> g(mutex);
    return ends;
  }
};

// The callback: the handle is the Heard.
inline int32_t hear(zr_context context, void **user, const char *name, const char *data, uint32_t length) {
  Heard *h = user ? static_cast<Heard *>(*user) : nullptr;
  if (!h) return 0;
  std::lock_guard<std::mutex> g(h->mutex);
  if (context != h->context) h->foreign = true;
  if (h->ends) h->after_end = true;
  h->name = name ? name : "<null>";
  if (!data && length == 0) {
    ++h->ends;
    return 0;
  }
  h->lengths.push_back(length);
  h->bytes.append(data, length);
  return h->answer;
}

}  // namespace cp_test
