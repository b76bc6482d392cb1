#include "upnp_rpc.h"

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"

namespace {

void *delayed_stop(void *raw) {
  upnp_init_thread("upnp_restart_server");
  auto *param = static_cast<upnp_thread_param *>(raw);
  int code = param->value;
  upnp_free_impl(param);
  Sleep(500);
  upnp_request_stop(code);
  upnp_end_thread();
}

void stop_later(int code) {
  upnp_thread_param *param = upnp_int_thread_param(code);
  if (!param) {
    upnp_request_stop(code);
    return;
  }
  if (!upnp_start_thread(delayed_stop, param, 5)) {
    upnp_free_impl(param);
    upnp_request_stop(code);
  }
}

}  // namespace

void upnp_restart_server() noexcept { stop_later(42); }

void upnp_stop_server() noexcept { stop_later(41); }
