#pragma once

#include <ctime>

#include "upnp_run_state.h"

// The media server's life: start of every module in a fixed order, the
// scheduler, and the one stop path that releases them and ends the process
// with the status the launcher reads.

// Moment the server start began (seconds since the epoch).
extern time_t g_tServerStart;

// Takes the lock of the application-data folder (a file locked for the
// life of the process; its name carries the instance number) so that a
// second server on the same folder does not announce the same device and
// share its database. Returns false, with the reason on standard error and
// in the log, when another server holds it; true otherwise (also when the
// folder cannot take the file).
bool upnp_mediaserver_claim_data_dir(const char *directory) noexcept;

// Records the start time, sets the modules up and starts the server threads.
void upnp_mediaserver_start() noexcept;

// Registers the URL handlers and starts the modules in order; ends the
// process with status 1 when the database adapter cannot start.
void upnp_mediaserver_setup() noexcept;

// Thread entry of the scheduler: checks the network interfaces every second.
void *upnp_mediaserver_scheduler(void *argument);

// Stops the per-interface servers, clears the module run flag and releases
// the modules.
void upnp_mediaserver_stop() noexcept;

// Releases the modules in order.
void upnp_mediaserver_cleanup() noexcept;

// The one stop path: ends the process with code as exit status (-1 gives
// 255). Returns only when a stop is already under way, with its state.
int endSignal(int code);

// atexit handler: runs endSignal(0).
void endExit();

// The handler installed for SIGPIPE: does nothing.
void ignoreSignal(int sig);
