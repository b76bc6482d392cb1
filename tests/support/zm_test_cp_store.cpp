// Installs the control point's settings store before main, for the test
// programs of the control point and the console, as lcx_console does
// (tests/support/CMakeLists.txt).

#include "upnp_cp_ini_file.h"

namespace {

struct install_store {
  install_store() { upnp_ini_file_set_store(upnp_cp_ini_file_store()); }
};
const install_store g_install;

}  // namespace
