#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbx_adapter.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mediaserver.h"
#include "upnp_mediaserver_hooks.h"
#include "upnp_mem.h"
#include "upnp_program_start.h"
#include "upnp_removable_media.h"
#include "upnp_server.h"

namespace {

constexpr const char *k_product = "ZavrelMedia";
constexpr const char *k_version = "5.1.4";
constexpr const char *k_server_name = "ZavrelMediaServer";

void read_early_switches(int argc, char **argv) {
  if (upnp_program_find_argument(argc, argv, "-utf8")) g_FORCE_UTF8_INIFILE = 1;
  if (upnp_program_find_argument(argc, argv, "-nossdp")) g_bNoSSDP = 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-instance") != 0 && strcmp(argv[i], "-serviceversion") != 0) continue;
    if (i + 1 < argc) g_nInstance = atoi(argv[i + 1]);
    break;
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Standard output is often a pipe or a file (a supervisor, the demo's
  // terminal logger): every line goes out when it is complete, not when a
  // buffer is full or the server ends.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("%s Version %s\n", k_product, k_version);
  upnp_mem_init();
  upnp_mem_bound_arenas();
  // The end signals reach only the main thread: every thread started from
  // here on inherits this mask, and the main thread waits for them below.
  sigset_t previous;
  upnp_program_block_end_signals(&previous);

  read_early_switches(argc, argv);

  char log_path[1024];
  const char *log_target = upnp_program_log_target(argc, argv, k_server_name, log_path, sizeof log_path);
  printf("using logfile %s\n", log_target ? log_target : "stdout");
  if (!upnp_log_init(log_target)) {
    upnp_mem_exit();
    return 1;
  }
  // "-logmaxsize N": the log file's bound in MiB (16 unless given).
  int log_max = upnp_program_find_argument(argc, argv, "-logmaxsize");
  if (log_max && log_max + 1 < argc) upnp_log_set_max_size(static_cast<int64_t>(atol(argv[log_max + 1])) << 20);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:using logfile %s\n", log_target ? log_target : "stdout");
  upnp_program_log_command_line(argc, argv, "LOG_SYSTEM:cmdline %d:%s");

  upnp_program_apply_homedir(argc, argv);
  int backup = upnp_program_find_argument(argc, argv, "-backupusermetadata");
  if (backup && backup + 1 < argc) dbx_request_backup(argv[backup + 1]);

  // The settings store sits below the modules it tells about changes.
  upnp_mediaserver_install_runtime_hooks();
  // The folder is claimed before the settings are read, since reading them
  // writes the settings file (and may delete the client file) there.
  upnp_ini_file_init_DATA_Dir(argc, argv);
  if (!upnp_mediaserver_claim_data_dir(upnp_ini_file_get_DATA_Dir())) endSignal(SERVER_EXIT_STARTUP_FAILED);
  upnp_ini_file_read_cmdline(argc, argv);
  upnp_mediaserver_install_net_hooks();

  char readme[1200];
  snprintf(readme, sizeof readme, "%s%ccgi-bin%cconvert-readme.txt", upnp_ini_file_get_EXE_Dir(), '/', '/');
  struct stat info;
  if (stat(readme, &info) == 0)
    printf("\nFor image conversion and scaling the KVS utilizes ImageMagick. For details on the license please see %s\n",
           readme);

  upnp_program_set_user_agent(k_product);

  upnp_mediaserver_start();

  atexit(endExit);
  // The end signal's handler only records it; the main thread runs the stop
  // path on its own stack, where no lock can be held by interrupted code.
  upnp_program_catch_end_signals(ignoreSignal);
  endSignal(upnp_program_wait_for_end_signal(&previous));
  return 0;
}
