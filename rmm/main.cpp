// The removable-media monitor: reports the removable drives of the mount
// table to the media server that started it, and ends with that server.

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "rmm_monitor.h"

namespace {

constexpr int k_poll_ms = 1000;
constexpr int k_request_timeout_ms = 10000;

const char *from_environment(const char *name, const char *fallback) {
  const char *value = getenv(name);
  return value && *value ? value : fallback;
}

void pause_ms(int milliseconds) {
  struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

pid_t g_parent = 0;

// The kernel sends the parent-death signal when the thread that forked the
// monitor ends, not only when the whole server does, and the server starts
// the monitor on the thread of the request that set rmautoshare, which ends
// with its connection. The monitor then belongs to another thread of the
// same server and getppid() still names the server; only once the server
// is gone does it name another process.
void on_parent_death(int) {
  if (getppid() != g_parent) _exit(0);
}

// Sends one report; false when it was not delivered: no server could be
// reached (the port is then looked for again), or the server took the
// request but gave no answer in time, so the report is sent again on the
// next round. An answer of any status counts as delivered: the server
// refuses drives it knows already, so a report it did act on before is
// refused, not doubled, and a drive it refuses is not offered forever.
bool report(int *port, pid_t parent, const std::string &path) {
  if (*port == 0) *port = rmm_find_server_port(parent);
  if (*port == 0) return false;
  std::string answer = rmm_http_get(*port, path, k_request_timeout_ms);
  if (answer.empty()) {
    *port = 0;
    return false;
  }
  int status = rmm_answer_status(answer);
  fprintf(stderr, "rmm: %s -> %d\n", path.c_str(), status);
  return status != 0;
}

}  // namespace

int main() {
  const pid_t parent = getppid();
  // The server kills its children at its end; should it die without that,
  // the monitor goes with it.
  g_parent = parent;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_parent_death;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (getppid() != parent) return 0;
  const std::string mounts_path = from_environment("ZM_RMM_MOUNTS", "/proc/self/mounts");
  const std::string sys = from_environment("ZM_RMM_SYSFS", "/sys");

  std::map<std::string, std::string> reported;  // root -> type
  int port = 0;
  while (getppid() == parent) {
    std::string table = rmm_read_file(mounts_path, 1 << 20);
    std::vector<rmm_drive> drives = rmm_drives(rmm_parse_mount_table(table.data(), table.size()), sys);
    std::map<std::string, std::string> present;
    for (const rmm_drive &drive : drives) present[drive.root] = drive.type;
    for (auto it = reported.begin(); it != reported.end();) {
      auto now = present.find(it->first);
      if (now != present.end() && now->second == it->second) {
        ++it;
        continue;
      }
      std::string path = rmm_report_path(it->first, "");
      if (!path.empty() && !report(&port, parent, path)) break;
      it = reported.erase(it);
    }
    for (const rmm_drive &drive : drives) {
      if (reported.count(drive.root)) continue;
      std::string path = rmm_report_path(drive.root, drive.type);
      if (path.empty()) {
        reported[drive.root] = drive.type;
        continue;
      }
      if (!report(&port, parent, path)) break;
      reported[drive.root] = drive.type;
    }
    pause_ms(k_poll_ms);
  }
  return 0;
}
