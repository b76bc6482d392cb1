// Installs the media server's settings store before main, for the test
// programs of the media server's side (tests/support/CMakeLists.txt).

#include "upnp_ini_file_server.h"

namespace {

struct install_store {
  install_store() { upnp_ini_file_set_store(upnp_ini_file_server_store()); }
};
const install_store g_install;

}  // namespace
