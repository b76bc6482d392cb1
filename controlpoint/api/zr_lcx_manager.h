#pragma once

// The manager of the control-point API: the process-wide owner of the
// library. It starts the library lazily on the first API call (or on the
// StartLCX ioctl), reads the log and settings options, starts the
// control-point engine and registers its callbacks there, turns the
// engine's network and GENA events into XML events for the sessions, owns
// the registry of shared play queues and the queue identifiers, and takes
// everything down again on a stop request or an end signal through the
// "LCX Terminator" thread.
//
// The manager calls the other parts of its own library directly, so no
// program has to wire the library to itself: the server and renderer APIs
// (zr_dmscp, zr_dmrcp) start and stop with it and take its device reports,
// and the queue playback engine takes the renderers' reports, each handed
// its queue locked (the engine unlocks it), and lets go of a shared queue
// before the manager frees it. Only the local renderers' calls into the
// API come from a layer below and stay a registration the program installs
// (zr_ldmr_set_api_hooks).
//
// End signals (SIGINT, SIGABRT, SIGTERM) are only recorded by their
// handler; the library's "LCX Signal Watch" thread turns the record into a
// stop request, so no thread is started and no lock taken inside a
// handler. At process exit a library that still runs is stopped on the
// exiting thread, bounded, and a completed stop is not repeated.
//
// The flags and the termination state are single 32-bit words; every long
// loop of the API polls zr_lcx_is_terminating.

#include <cstdint>

#include "upnp_string.h"
#include "upnp_xml.h"

struct upnp_cp_queue;

// The defaults the manager gives the settings.
#define ZR_LCX_VERSION "ZR LCX 1.1.0RC2"
#define ZR_LCX_ININAME "zavrelmedia-lcx.ini"
#define ZR_LCX_OLD_ININAME "zavrelmedia-dmc.ini"
#define ZR_LCX_TELNETPORT "9950"
#define ZR_LCX_HTTPPORT "9085"
#define ZR_LCX_NICRESTART "1"
#define ZR_LCX_USER_AGENT "ZavrelMedia-LCX DLNADOC/1.50"
// Appended to the program path to name the default log file.
#define ZR_LCX_LOG_SUFFIX "-log.txt"
constexpr uint32_t ZR_LCX_LOG_PATH_MAX = 1023;

// Termination states.
enum zr_lcx_termination : int32_t {
  ZR_LCX_RUNNING = 0,
  ZR_LCX_TERMINATING = 1,
  ZR_LCX_TERMINATED = 2,
};

// Run-state names.
#define ZR_LCX_STATE_RUNNING "Running"
#define ZR_LCX_STATE_TERMINATING "Terminating"
#define ZR_LCX_STATE_STOPPED "Stopped"

// Kinds of the API callback: 1 an XML event text, 0 the manager shuts down.
enum zr_lcx_api_kind : int32_t {
  ZR_LCX_API_SHUTDOWN = 0,
  ZR_LCX_API_EVENT = 1,
};

// The API callback: kind, the event text (owned by the caller, valid only
// during the call; null for kind 0) and two values passed through.
typedef int32_t (*zr_lcx_api_callback)(int32_t kind, upnp_string *text, void *a, void *b);

// ---- Lifecycle ----

// Starts the library when needed; 1 when it is up and not terminating.
int32_t zr_lcx_conn_init() noexcept;
int32_t zr_lcx_conn_init_with_args(int argc, char **argv, int32_t install_signals, int32_t allow_restart) noexcept;
int32_t zr_lcx_conn_restart(int argc, char **argv, int32_t install_signals) noexcept;
int32_t zr_lcx_conn_exit() noexcept;

// Log, settings, engine, signal handlers, manager init; always 0.
int32_t zr_lcx_start(int argc, char **argv, int32_t install_signals) noexcept;

// Request termination; the previous non-zero state when one was requested
// already, else 0 (14 when the terminator could not be started).
int32_t zr_lcx_stop() noexcept;
int32_t endSignalLCX(int signal) noexcept;

// The signal path of the library: the watch thread (started once) reads
// the signals that zr_lcx_record_signal, a handler safe to run inside a
// signal, hands it, and ends the library as endSignalLCX does. Handlers of
// the application's own forward to zr_lcx_record_signal after starting the
// watch.
void zr_lcx_start_signal_watch() noexcept;
void zr_lcx_record_signal(int signal) noexcept;

void zr_lcx_reset_termination_flag() noexcept;
int32_t zr_lcx_is_terminating() noexcept;
int32_t zr_lcx_is_terminated() noexcept;

int32_t zr_lcx_manager_init() noexcept;
int32_t zr_lcx_manager_exit() noexcept;

// "Running", "Terminating" or "Stopped" (constant).
const char *zr_lcx_run_state() noexcept;

// ---- Events ----

void zr_lcx_register_api_callback(zr_lcx_api_callback callback) noexcept;
void zr_lcx_send_xml_event(struct zr_lcx_session *session, upnp_string *event, void *a, void *b) noexcept;
void zr_lcx_send_queue_event(upnp_string *event, int32_t renderer) noexcept;
int32_t zr_lcx_ldmr_updated(int32_t renderer, int32_t state) noexcept;
int32_t zr_lcx_network_callback(int32_t type, int32_t kind, int32_t index, const char *name) noexcept;
int32_t zr_lcx_device_callback(int32_t kind, int32_t index, int32_t service, uint32_t sequence,
                               const char *body) noexcept;
int32_t zr_lcx_device_added_handler(const upnp_xml_node *element) noexcept;
int32_t zr_lcx_device_removed_handler(const upnp_xml_node *element) noexcept;
int32_t zr_lcx_api_event_handler(int32_t kind, upnp_string *event, void *a, void *b) noexcept;
void zr_lcx_fire_network_callback() noexcept;

// ---- Queue registry and identifiers ----

// "%llu-%u": the engine clock in ms and a counter; a new text
// (upnp_free_impl), null without memory.
[[nodiscard]] char *zr_lcx_gen_queue_id() noexcept;
int32_t zr_lcx_lock_queues() noexcept;
void zr_lcx_unlock_queues() noexcept;
// The head of the shared queue list, null while the registry cannot be
// locked. Read and change it only under zr_lcx_lock_queues.
upnp_cp_queue **zr_lcx_get_shared_queues() noexcept;

// ---- Helpers ----

// Sleeps step ms at a time up to total, stopping early on termination;
// returns zr_lcx_is_terminating.
int32_t zr_lcx_sleep(uint32_t total, uint32_t step) noexcept;
int32_t zr_lcx_is_dmr_context(uintptr_t context) noexcept;
