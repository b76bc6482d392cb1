// The background transcoding service: converts the items the media server
// queued ahead of time, within a disk budget, and takes commands on its
// RPC port on 127.0.0.1.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_server.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_program_start.h"
#include "upnp_varnel_scheduler.h"
#include "upnp_varnel_service.h"
#include "varnel_hooks.h"

namespace {

const char k_service[] = "varnel";

}  // namespace

int main(int argc, char **argv) {
  upnp_mem_init();
  char log_path[1024];
  const char *log_target = upnp_program_log_target(argc, argv, k_service, log_path, sizeof log_path);
  printf("using logfile %s\n", log_target ? log_target : "(null)");
  fflush(stdout);
  if (!upnp_log_init(log_target)) {
    upnp_mem_exit();
    return 1;
  }
  upnp_log_set_mode(1);
  upnp_program_log_command_line(argc, argv, "cmdline[%d] \"%s\"");
  upnp_program_apply_homedir(argc, argv);
  varnel_install_hooks();
  upnp_ini_file_set_program(UPNP_INI_PROGRAM_VARNEL);
  upnp_ini_file_read_cmdline(argc, argv);
  varnel_set_command_line(argc, argv);
  HTTP_set_server_socket_rule(VARNEL_RPC_PORT_FOR_ZERO, false);

  upnp_program_set_user_agent(k_service);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "RPC port = %d",
           static_cast<int>(upnp_ini_file_getInt(UPNP_INI_VARNELRPCPORT)));
  upnp_log_set_mode(0);

  // The end signals reach only the main thread, which waits for them below;
  // until then their default action ends the program.
  upnp_program_catch_end_signals(SIG_IGN);
  sigset_t previous;
  upnp_program_block_end_signals(&previous);

  varnel_start();

  atexit(exit_handler);
  endSignal(upnp_program_wait_for_end_signal(&previous));
  return 0;
}
