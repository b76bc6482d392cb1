/*
 * Holds the run flags and turns a stop or restart request into a stored exit status and a thread
 * that ends the process later, so the requester is not held up.
 */
#include "upnp_run_state.h"

#include "upnp_log.h"
#include "upnp_thread.h"

std::atomic<int> g_file_server_running{0};
std::atomic<int> g_server_running{0};
std::atomic<int> g_server_in_restart{0};
int g_bNoSSDP = 0;
std::atomic<int> g_pending_exit_status{SERVER_EXIT_STOP};

namespace {

void stop_later(int status) {
  // Stored before the thread starts, so neither the thread nor the fallback below can read the
  // status of an earlier request.
  g_pending_exit_status.store(status);
  if (!upnp_start_thread(rpc_stop_server, nullptr, 5)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM:rpc_stop_server cannot be started, stopping now");
    upnp_exit(g_pending_exit_status.load());
  }
}

}  // namespace

void *rpc_stop_server(void *) {
  upnp_init_thread("rpc_stop_server");
  Sleep(UPNP_DELAYED_STOP_MS);
  upnp_exit(g_pending_exit_status.load());
  upnp_end_thread();
}

void upnp_restart_server() noexcept { stop_later(SERVER_EXIT_RESTART); }

void upnp_stop_server() noexcept { stop_later(SERVER_EXIT_STOP); }

int upnp_server_is_in_restart() noexcept { return g_server_in_restart.load(); }
