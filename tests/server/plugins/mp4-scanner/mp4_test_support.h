#pragma once

// Shared by the MP4 parser tests: a scratch folder under the build tree,
// files written into it, and a walk that keeps the parse state for a look
// at the fields that never reach the result record.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scan_mp4.h"
#include "upnp_fileio_buffered.h"
#include "upnp_mem.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace mp4_test {

// Media of these tests lives where the scanner walks, never in /tmp.
inline std::string media_base() {
  std::string base = zm_test::media_base() + "/mp4-scanner";
  zm_test::run_command({"mkdir", "-p", base});
  return base;
}

// A zero-filled record that frees its texts when it goes.
struct Info {
  mp4_media_info info;
  Info() { memset(&info, 0, sizeof info); }
  ~Info() { mp4_media_info_release(&info); }
  Info(const Info &) = delete;
  Info &operator=(const Info &) = delete;
};

// The box walk of the whole file with a state the caller set up (its info
// pointer is filled in here); the walk's buffers are freed, the counters
// and offsets stay for the caller to read.
inline bool walk_file(const std::string &path, mp4_media_info *info, mp4_parse_state *state) {
  upnp_buffered_file *file = upnp_file_open_read_b(path.c_str(), MP4_READ_BUFFER_SIZE);
  if (!file) return false;
  info->file_size = file->file->size;
  state->info = info;
  mp4_atom_get_metadata(file, nullptr, info->file_size, state);
  if (state->payload) upnp_free_impl(state->payload);
  state->payload = nullptr;
  if (state->compatible_brands) upnp_free_impl(state->compatible_brands);
  state->compatible_brands = nullptr;
  upnp_file_close_b(file);
  return true;
}

inline std::string text(const char *value) { return value ? value : "<null>"; }

}  // namespace mp4_test
