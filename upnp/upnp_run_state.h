#pragma once

#include <atomic>

// Run flags of the media server, polled by its long-running threads, and
// its delayed stop. They live here, below every module of the server, so
// that each module can poll them or end the server without depending on the
// program that sets them.

// Exit statuses of the media server as the launcher reads them: it starts
// the server again after 0 and 42 and stays down after any other status.
enum server_exit_status {
  SERVER_EXIT_NORMAL = 0,
  SERVER_EXIT_STARTUP_FAILED = 1,
  SERVER_EXIT_STOP = 41,
  SERVER_EXIT_RESTART = 42,
  SERVER_EXIT_CRITICAL = 255,
};

// Time between a stop or restart request and the end of the process, so
// that the answer of the request that asked can leave first.
constexpr int UPNP_DELAYED_STOP_MS = 500;

// 1 while the media server's modules run; 0 once the stop path has stopped
// the per-interface servers (before any module is released).
extern std::atomic<int> g_file_server_running;

// Run flag of the per-interface servers: 1 running, -1 stopping, 0 stopped.
extern std::atomic<int> g_server_running;

// 1 while the check for interface changes restarts the servers. Threads
// that end when the servers stop go on while either flag says so, so that
// a restart is not taken for a shutdown.
extern std::atomic<int> g_server_in_restart;

// The restart flag.
int upnp_server_is_in_restart() noexcept;

// Set by -nossdp: no SSDP threads are started on any interface.
extern int g_bNoSSDP;

// The status the delayed stop ends the process with: 41 at start, 42 once
// a restart was asked for, 41 again once a stop was. The request that
// starts the stop thread writes it; the thread reads it when it wakes, so
// of two requests within the delay the later one decides.
extern std::atomic<int> g_pending_exit_status;

// ---- Delayed stop ----

// Thread entry of the delayed stop (no argument): names itself
// "rpc_stop_server", sleeps UPNP_DELAYED_STOP_MS, then ends the process
// with the pending exit status through the program's stop path
// (upnp_exit), which runs once whoever calls it.
void *rpc_stop_server(void *argument);

// Sets the pending exit status to 42 and starts rpc_stop_server as a
// detached thread of priority class 5. When no thread can be started the
// stop path runs at once. Used by the RPC commands and the removable-media
// plans.
void upnp_restart_server() noexcept;

// The same with the status 41: the launcher stays down.
void upnp_stop_server() noexcept;
