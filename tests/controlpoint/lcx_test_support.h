#pragma once

// Shared pieces of the library API tests: the text answers of the ioctl
// commands and of the command documents that the apps send.

#include <cstdint>
#include <string>

#include "cp_test_support.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_xml.h"

namespace cp_test {

// What the ioctl command answers in its text buffer (512 bytes); its result
// goes to rc when given.
inline std::string ioctl_text(const std::string &command, int32_t *rc = nullptr) {
  char out[512] = "";
  const int32_t result = zr_lcx_ioctl(nullptr, command.c_str(), sizeof out, out);
  if (rc) *rc = result;
  return out;
}

// The library's answer to a command document run by the library itself,
// never handed to a stationary peer; "<null>" without one.
inline std::string query(const std::string &document) { return take(zr_lcx_api_query(document.c_str(), 1)); }

// The answer to a document sent through the apps' entry, which hands it to
// the stationary peer in the Mobile proxy mode; "<null>" without one.
inline std::string app_query(const std::string &document) {
  return take(zr_lcx_api_query_string(document.c_str()));
}

}  // namespace cp_test
