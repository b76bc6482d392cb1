#pragma once

// What the media server and the background transcoding service share of
// background transcoding, below the catalogue so that the resource builder,
// the database-folder imports and the settings store reach it: the names of
// the output tree below varneldir, the target table text of the web pages,
// and the commands the media server sends to the service.
//
// The output tree: "<varneldir>/<DLNA profile>,<target>/<id mod 100>/
// <id, 9 digits>-<source file name>", the source's extension replaced by the
// target's when it has at most three characters.
//
// Commands go as one GET to "http://127.0.0.1:<varnelrpcport>/rpc/<word>",
// marked as forwarded (below), in the order they were given, from one short-lived sender
// thread that runs while commands wait. Nothing waits for them: a service
// that is not running is not noticed, and one that does not answer holds
// the sender for the 10 s receive time-out of each command it is sent.
// Waiting commands are coalesced: a word already waiting is not queued
// again, and "pause" and "unpause" replace a waiting one of either, so the
// last of them always reaches the service (an import's "unpause" is never
// lost behind its "pause"). At most VARNEL_COMMANDS_MAX other commands
// wait; a further one is dropped and logged. A port this process serves
// itself is never the service's: a command for it is not sent (logged).

#include <cstdint>

#include "upnp_varnel_profiles.h"

struct db_object;
struct uString2;

// Receive time-out of a command, in milliseconds.
constexpr int32_t VARNEL_COMMAND_TIMEOUT_MS = 10000;
// Commands waiting at most (the one being sent, and the one "pause" or
// "unpause", not counted).
constexpr int32_t VARNEL_COMMANDS_MAX = 4;
// Longest output path, terminating NUL excluded.
constexpr int32_t VARNEL_PATH_MAX = 1023;
// Longest DLNA profile an output path carries, terminating NUL excluded.
constexpr int32_t VARNEL_PROFILE_MAX = 9;

// Background-transcoding defaults of the catalogue: priorities by class
// (higher first, 0 or none: not to be transcoded).
constexpr int32_t VARNEL_PRIORITY_PHOTO = 9;
constexpr int32_t VARNEL_PRIORITY_TRACK = 8;
constexpr int32_t VARNEL_PRIORITY_MOVIE = 7;

// The background-transcoding state of an item, stored in the shared
// catalogue (qh:transcoding_status).
enum transcode_status : int32_t {
  TRANSCODE_OUTSTANDING = 0,
  TRANSCODE_OK = 1,
  TRANSCODE_IN_PROGRESS = 2,
  TRANSCODE_FAILED = 3,
  TRANSCODE_MAX_DISK = 4,
  TRANSCODE_NO_PLUGIN = 5,
  TRANSCODE_SLEEPING = 6,
};

// ---- Output tree ----

// Heap text (upnp_free_impl) of the output path of an item for a target,
// its two folders created; null when the object or target name is missing,
// varneldir is unset or empty, the item has no res, its res holds neither
// "/" nor "\", the path would exceed VARNEL_PATH_MAX or a folder cannot be
// made. profile may be null (no DLNA profile); extension null keeps the
// source's own.
[[nodiscard]] char *upnp_varnel_build_res(const db_object *object, const char *target, const char *profile,
                                          const char *extension) noexcept;

// Heap copy of the DLNA profile an output path carries (the folder name up
// to its comma), or null: no path, no varneldir in it, no comma, an empty
// profile or one of 10 characters or more.
[[nodiscard]] char *upnp_varnel_get_dlna_profile(const char *path) noexcept;

// The character that switches group key on in the switch text (the one
// after the first "<key>="), or '0' when the text is missing or lacks it.
char upnp_varnel_group_switch(const char *switch_text, const char *key) noexcept;

// ---- Target table of the web pages ----

// Appends to out one record "K=<switch><flag>|<from>|<to>|<converter>|
// <template>|<w>|<h>+" per background group K, target name and target of
// that name; without a converter writing the target's MIME type the middle
// is "0||<MIME>|". switch_text is the varnel setting (may be null). Reads
// the profiles without a lock: the media server loads them once at start.
void get_transcoding_targets(const char *switch_text, uString2 *out) noexcept;

// ---- Commands to the service ----

// The header line every command carries. A request that carries it was
// forwarded by a media server; it is never forwarded again, so that a
// port that leads back to a media server (its own, or another's that
// forwards to this one) cannot make servers call each other without end.
extern const char *const VARNEL_FORWARDED_HEADER;
extern const char *const VARNEL_FORWARDED_NAME;

// Whether a request's header (request line and headers as received)
// carries the forwarded mark.
bool upnp_varnel_forwarded(const char *request_header) noexcept;

// "log_clear": the service empties its log.
void upnp_varnel_log_clear() noexcept;

// "pause" (flag 1) or "unpause" (flag 0), around database-folder imports.
void upnp_varnel_notify_db_update(int32_t flag) noexcept;

// "reload": the settings file was written.
void upnp_varnel_notify_param_change() noexcept;

// Thread entry of the sender: GETs the URL of each waiting command in turn
// and drops the answers; ends when none waits. The argument is unused.
void *http_get_async_thread(void *unused);

// Commands waiting or being sent now (for tests and the stop path's log).
int32_t upnp_varnel_commands_in_flight() noexcept;

// Whether the sender thread runs now (for tests).
bool upnp_varnel_command_sender_runs() noexcept;
