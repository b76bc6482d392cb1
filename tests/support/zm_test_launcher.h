#pragma once

// The media server program under its launcher, as the box runs it: a
// program folder that holds both, and the launcher started with its output
// and pid file in a test's scratch folder.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zm_test_util.h"

namespace zm_test {

#ifdef ZM_BINARY_DIR
// Makes folder (new) a program folder of this build: the launcher, which
// starts the server beside itself ("<its own path>server"), the server, and
// the resources, the removable-media monitor and the default settings that
// the server finds beside itself. True when all of it is there.
inline bool make_program_folder(const std::string &folder) {
  const std::string build = ZM_BINARY_DIR;
  if (mkdir(folder.c_str(), 0755) != 0) return false;
  bool ok = symlink((build + "/launcher/zavrelmedia").c_str(), (folder + "/zavrelmedia").c_str()) == 0;
  for (const char *name : {"zavrelmediaserver", "resources", "rmm", "zavrelmedia-server-default.ini"})
    ok = ok && symlink((build + "/server/" + name).c_str(), (folder + "/" + name).c_str()) == 0;
  return ok;
}
#endif

// Starts the launcher by command (its path and arguments, or a host
// program such as setpriv that runs it) with its pid file at pid_file and a
// pause of pause_seconds before it starts a server again, its output and
// that of every server it starts appended to out_path. The process started
// hands the launcher's work to a second one and ends: returns the second's
// pid from the pid file, or -1 with what went wrong in *failure.
inline pid_t start_launcher(const std::vector<std::string> &command, const std::string &out_path,
                            const std::string &pid_file, int pause_seconds, std::string *failure) {
  const pid_t starter = start_command(
      command, out_path, true,
      {"ZM_LAUNCHER_PIDFILE=" + pid_file, "ZM_LAUNCHER_PAUSE=" + std::to_string(pause_seconds)});
  const int status = starter > 0 ? wait_status(starter, 20) : -1;
  if (status != 0) {
    *failure = starter <= 0   ? std::string("the launcher could not be forked")
               : status == -1 ? std::string("the launcher's first process did not end in time, or died by a signal")
                              : "the launcher's first process ended with status " + std::to_string(status) +
                                    (status == 127 ? " (it could not be started)" : "");
    return -1;
  }
  pid_t launcher = -1;
  wait_until(
      [&] {
        launcher = atoi(read_file(pid_file).c_str());
        return launcher > 0;
      },
      20);
  if (launcher <= 0) {
    *failure = "the launcher wrote no pid to " + pid_file;
    return -1;
  }
  return launcher;
}

}  // namespace zm_test
