#pragma once

// A fixture that proves a test gave back every block of the accounting
// allocator it took, and turns the out-of-memory switch off again.

#include <gtest/gtest.h>

#include <string>

#include "upnp_mem.h"

namespace zm_test {

class MemCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    start_ = upnp_mem_used();
  }
  void TearDown() override {
    upnp_mem_fail_after(-1);
    EXPECT_EQ(upnp_mem_used(), start_);
  }
  int32_t start_ = 0;
};

// Takes a text of the accounting allocator, frees it and returns a copy
// ("<null>" for null).
inline std::string take(char *text) {
  if (!text) return "<null>";
  std::string s(text);
  upnp_free_impl(text);
  return s;
}

// Owns a text of the accounting allocator, for the functions that hand one
// back through a char ** parameter; frees it when it goes out of scope.
struct OwnedText {
  char *p = nullptr;
  ~OwnedText() {
    if (p) upnp_free_impl(p);
  }
  std::string str() const { return p ? p : "<null>"; }
};

}  // namespace zm_test
