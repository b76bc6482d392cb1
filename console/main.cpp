// The control-point console. It starts the control-point library through
// its "StartLCX" command with the program's own command line (the library
// opens its log, reads its settings, starts the engine with the program's
// device identities and finds the servers and renderers of the network),
// sets up its contexts and callbacks, publishes the local renderer, and
// then either runs the automatic tests once ("-auto") or serves the line
// protocol on 127.0.0.1 to one client at a time until the library
// terminates. SIGINT, SIGTERM or SIGABRT stop it through the library's own
// signal handling; the read loop then ends and the console waits for the
// library's stop.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_commands.h"
#include "console_hooks.h"
#include "console_main.h"
#include "console_printers.h"
#include "console_state.h"
#include "w_socket.h"
#include "lcx_renderer_wrapper.h"
#include "lcx_test_ldmr.h"
#include "qh_util.h"
#include "upnp_client_util.h"
#include "upnp_cp_ini_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"
#include "zr_lcx_ioctl.h"

namespace {

// An argument holding "?" or "help" asks for the usage text, which ends
// the program with status 1 before anything starts.
bool usage_asked(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && (strchr(argv[i], '?') || strstr(argv[i], "help"))) return true;
  return false;
}

// The value after option on the command line, or none.
const char *option_value(const char *option, int argc, char **argv) {
  const int32_t at = upnp_client_have_option(option, argc, argv);
  return at > 0 && at + 1 < argc ? argv[at + 1] : nullptr;
}

// The line protocol's port: "-consoleport N" (0 lets the system pick).
int32_t console_port(int argc, char **argv) {
  const char *value = option_value("-consoleport", argc, argv);
  if (!value) return CONSOLE_PORT;
  char *end = nullptr;
  const long port = strtol(value, &end, 10);
  return end && *end == '\0' && port >= 0 && port <= 65535 ? static_cast<int32_t>(port) : CONSOLE_PORT;
}

void print_run_state(const char *format) {
  char state[64] = "";
  zr_lcx_ioctl(nullptr, "GetLCXRunState", sizeof state, state);
  printf(format, state);
}

// The automatic tests: wait for devices, then the renderer and server
// tests of the printers.
void run_automatic_tests() {
  for (int left = 14; left >= 0 && !lcx_run_state_ended(); --left) {
    printf("Waiting for devices to appear ... %d  \r", left);
    fflush(stdout);
    Sleep(1000);
  }
  puts("Starting renderer tests                  ");
  console_renderer_tests();
  for (int left = 4; left >= 0 && !lcx_run_state_ended(); --left) {
    printf("Starting server tests ... %d  \r", left);
    fflush(stdout);
    Sleep(1000);
  }
  puts("Starting server tests                  ");
  console_traverse_server(CONSOLE_SERVER_CONTEXT, 1, 0, 0);
  puts("\n\nTests done");
}

}  // namespace

int main(int argc, char **argv) {
  console_install_settings_store();
  if (usage_asked(argc, argv)) {
    upnp_mem_init();
    upnp_ini_file_init();
    upnp_ini_file_dmc_init();
    upnp_ini_file_usage(argv[0]);
    upnp_ini_file_release();
    return 1;
  }
  upnp_mem_init();
  upnp_mem_keep_peak(true);
  upnp_log_set_line_form(UPNP_LOG_LINE_LEVELED);
  if (console_state_init() != 0) {
    console_report_error("Cannot allocate output buffer for tests", 8);
    return 1;
  }
  puts("LCX test application");
  print_run_state("Initial LCX state: %s\n");
  console_install_hooks();
  const char *icons = option_value("-icondir", argc, argv);
  if (icons) console_set_icon_directory(icons);

  // The library takes its command line as one text and splits it again.
  upnp_string *line = upnp_string_create("StartLCX", 1024);
  if (line) qh_string_argv_to_string(argv, argc, 0, &line);
  const int32_t rc = line && line->data ? zr_lcx_ioctl(nullptr, line->data, 0, nullptr) : 8;
  upnp_string_free(line);
  if (rc != 0) {
    fprintf(stderr, "Initialization of LCX failed - exiting\n");
    console_state_release();
    upnp_mem_exit();
    return 0;
  }
  cp_init();
  // The local renderer goes on the network beside the control point, on
  // the library's HTTP server; its settings are written with the others.
  lcx_ldmr_init(getenv("devicename"));
  lcx_renderer_wrapper_init();
  // The settings as the library settled them, written once.
  upnp_ini_file_write_properties();
  print_run_state("After init LCX state: %s\n");
  upnp_log_info_impl(LOG_SYSTEM, "lcx_console started, settings in %s",
                     upnp_ini_file_get_path() ? upnp_ini_file_get_path() : "(none)");

  if (upnp_client_have_option("-auto", argc, argv) > 0) {
    run_automatic_tests();
  } else {
    console_install_writer();
    const int32_t port = console_socket_setup(console_port(argc, argv));
    if (port < 0) {
      fprintf(stderr, "*** Cannot listen on %s port %d\n", W_SOCKET_ADDRESS, static_cast<int>(console_port(argc, argv)));
    } else {
      printf("Line protocol on %s:%d\n", W_SOCKET_ADDRESS, static_cast<int>(port));
      fflush(stdout);
      console_serve(port);
    }
    console_socket_release();
  }
  zr_app_quit();
}
