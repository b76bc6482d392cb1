#pragma once

// Sends the log to a scratch file for the life of the object, so that a
// test can read back what the code under test logged.

#include <cstdint>
#include <string>

#include "upnp_log.h"
#include "zm_test_util.h"

namespace zm_test {

class LogCapture {
 public:
  // sections: the mask of sections whose debug and info lines are written.
  explicit LogCapture(int32_t sections = 1) {
    upnp_log_init(dir_.file("log.txt").c_str());
    upnp_log_set_mode(sections);
  }
  ~LogCapture() {
    upnp_log_set_mode(0);
    upnp_log_exit();
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::string text() const { return read_file(dir_.file("log.txt")); }

 private:
  ScratchDir dir_;
};

}  // namespace zm_test
