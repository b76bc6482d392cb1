#include "varnel_hooks.h"

#include "http_response.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_varnel_service.h"

namespace {

int stop_handler(int code) {
  endSignal(code);
  return 0;
}

}  // namespace

void varnel_install_hooks() noexcept {
  // The service reads the media server's settings file through its store.
  upnp_ini_file_set_store(upnp_ini_file_server_store());
  upnp_set_exit_callback(stop_handler);
  // The error pages speak the language of the media server's settings.
  HTTP_set_page_text_hook(upnp_ini_file_translate);
}
