#include "varnel_hooks.h"

#include "upnp_log.h"
#include "upnp_varnel_service.h"

namespace {

int stop_handler(int code) {
  endSignal(code);
  return 0;
}

}  // namespace

void varnel_install_hooks() noexcept { upnp_set_exit_callback(stop_handler); }
