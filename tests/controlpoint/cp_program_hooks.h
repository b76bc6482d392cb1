#pragma once

// The hooks lcx_console installs before it starts the control-point
// library: the local renderers reach the library, the engine and the
// renderer API, and the engine's downloads run on the stream receiver.

#include <string>

#include "console_hooks.h"
#include "upnp_cp_ini_file.h"
#include "upnp_cp_queue.h"
#include "upnp_ldmr_hooks.h"
#include "zr_dmrcp.h"
#include "zr_dmscp.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_queue_engine.h"
#include "zr_ldmr.h"
#include "zm_test_util.h"

namespace cp_test {

inline void install_program_hooks() { console_install_api_hooks(); }

// Stops the library, waits (bounded: 30 s) until it says so and takes
// the hooks away again; false when it did not stop.
inline bool stop_program_library() {
  zr_ldmr_clear_hooks();
  zr_lcx_ioctl(nullptr, "StopLCX", 0, nullptr);
  const bool stopped = zm_test::wait_until(
      [] {
        char state[32] = "";
        zr_lcx_ioctl(nullptr, "GetLCXRunState", sizeof state, state);
        return std::string(state) == "Stopped";
      },
      30);
  zr_ldmr_set_api_hooks(nullptr);
  upnp_ini_file_release();
  return stopped;
}

}  // namespace cp_test
