#pragma once

// The background transcoding service around its scheduler: the RPC server
// on 127.0.0.1 at varnelrpcport (commands under "/rpc/", a status page, no
// authorization: only programs on the box reach it), the start that waits
// for the settings, the one lock that keeps a second service off the same
// database folder, and the end sequence that runs once.

#include <cstdint>

struct HTTP_request;

// Port of the RPC server when the setting asks for 0, and the setting's
// default.
constexpr int32_t VARNEL_RPC_PORT_FOR_ZERO = 9020;
// File in the database folder that one running service holds locked.
constexpr const char *VARNEL_LOCK_FILE = "varnel.lock";

// One command of the RPC port with the help text of the status page.
struct varnel_rpc_command {
  const char *word;
  const char *help;
};
// In the order the URL is searched for them: the first found decides.
extern const varnel_rpc_command g_varnel_rpc_commands[8];

// Sets up and starts the service: the profiles lock, the "/rpc" handler,
// the profiles and settings, the RPC server; then waits (10 s steps) until
// dbdir and the groups are set, takes the database folder's lock (a second
// service on it ends with status 1), and starts the scheduler when varnel
// holds "=1". Returns when the service runs.
void varnel_start() noexcept;

// Stops the RPC server, removes the URL handlers, releases the profiles and
// deletes the profiles lock.
void varnel_stop() noexcept;

// Starts the RPC server on 127.0.0.1 (accept thread, class 6); without a
// port it logs and the service goes on without RPC.
void upnp_rpcserver_start() noexcept;

// Stops the RPC server and closes its socket.
void upnp_rpcserver_stop() noexcept;

// The "/rpc" handler (GET and POST): the command found in the URL, then the
// status page, or for quit the farewell and the end of the program.
int varnel_rpc_handler(HTTP_request *request);

// Builds the status page for the request's base URL (new text of the
// accounting allocator; upnp_free_impl).
[[nodiscard]] char *varnel_status_page(const char *base_url) noexcept;

// Starts the scheduler thread unless it runs (running flag set first).
void varnel_start_scheduler() noexcept;

// The end: runs once (later calls return at once), stops the service,
// releases settings and log, and ends the process with status.
void endSignal(int status);

// The atexit form of the end, with status 0.
void exit_handler();

// Takes the lock file in folder; false (logged) when another process holds
// it. The lock lasts as long as the process.
bool varnel_lock_folder(const char *folder) noexcept;
