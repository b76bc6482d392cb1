#pragma once

// The RPC interface under "/rpc/": one URL handler that takes the command
// word from the request path, checks the caller, and hands the request to
// the command's row. The device's management software, the scripts of the
// configuration pages and the removable-media monitor call it.
//
// The command word is the path after "/rpc/" up to the first "?" (or the
// end), compared exactly with the words of g_rpc_commands; text in the
// query never selects a command, so a parameter value such as a drive path
// "/media/stopmotion" cannot stop the server. Anything else, "/rpc/" alone,
// "/rpcstop" and "help" get the unknown-command page.
//
// Access: a request that a browser sent for a page of another site (see
// rpc_request_from_other_site) is refused with 403 for every command but
// the few that only tell the version or a translation: with no token in
// the interface, any page the owner opens could otherwise stop the server
// or change its settings through an image or a form. Then the caller must
// carry the web credentials (every caller passes while the web user name
// or password is empty) or have reached the server on 127.0.0.1, judged by
// the connection's local address. Every command but log_getfile and
// log_clear must then also pass the enableweb rule (406 otherwise) and is
// answered with the no-cache headers on a connection that closes after the
// answer. While no credentials are set, stop is taken from loopback only:
// it ends the server for good (the launcher does not start it again), and
// without credentials every host of the network would pass.
//
// Answers are plain text ("text/plain; charset=utf-8") but for the pages
// (the restart page, the unknown-command page, the set_all page and the
// two fixed HTML fragments of copyright_message and info_nics), and every
// answer carries "X-Content-Type-Options: nosniff", so that no setting,
// folder name or status text is ever read as markup.
//
// Commands run on the HTTP connection thread of their request; the module
// keeps no state of its own beyond the path of a disabled log file.

#include <cstddef>
#include <cstdint>

struct HTTP_request;

// Answer texts and sizes the commands share with their callers and tests.
constexpr size_t RPC_RESTART_ANSWER_SIZE = 256;
constexpr size_t RPC_DBUPDATE_SIZE = 256;
constexpr size_t RPC_SCAN_POSITION_SIZE = 1024;
// A scan position longer than this is shown as its first 50 characters,
// "..." and its last 47.
constexpr size_t RPC_SCAN_POSITION_SHOWN = 100;
constexpr size_t RPC_DIR_PATH_MAX = 1023;
constexpr size_t RPC_LOG_READ_SIZE = 8192;
constexpr int RPC_MAX_NICS = 5;
extern const char *const RPC_UNKNOWN_COMMAND_ANSWER;  // "<h1>unknown RPC call</h1>"
extern const char *const RPC_NO_PROPERTY_ANSWER;      // "PROPERTY NOT FOUND!"
extern const char *const RPC_PLAIN_TYPE;              // "text/plain; charset=utf-8"

// One command of the interface. open marks the two log rows that need the
// caller's credentials (or loopback) only: no enableweb rule, no close or
// no-cache marks. any_site marks the rows a page of another site may call:
// they change nothing and tell nothing of the settings, the folders or the
// clients.
struct rpc_command_row {
  const char *word;
  int (*answer)(HTTP_request *request);
  int32_t open;
  int32_t any_site;
};

// Every command word in the order of the interface's documentation.
extern const rpc_command_row g_rpc_commands[];
extern const size_t g_rpc_command_count;

// ---- The handler ----

// The URL handler of "/rpc" (GET and POST, body read first). Returns the
// handler result (nonzero: close the connection); 1 without answering for a
// missing request.
int HTTP_answer_rpc(HTTP_request *request);

// rpc_request_from_other_site over the head of request, the loopback rule
// judged by the address its connection reached (never by a header); false
// for a null request. The media browser's upload takes the same rule.
bool rpc_request_sent_for_other_site(const HTTP_request *request) noexcept;

// Answers request with 403 and the fixed text why as plain text
// ("text/plain; charset=utf-8"), nothing of the request echoed, on a
// connection that closes after the answer, so that no unread rest of a
// body is taken for a request. Returns the send result.
int rpc_refuse(HTTP_request *request, const char *why) noexcept;

// ---- Parsing (pure; the fuzz target drives these) ----

// The command row of a decoded request URL, or null for the unknown-command
// answer. The word must follow "/rpc/" directly and end at "?" or the end.
const rpc_command_row *rpc_find_command(const char *url) noexcept;

// The text after the "?" that ends the command word, or null when the URL
// has no "?" there. Points into url.
const char *rpc_query(const char *url) noexcept;

// True when the request head (request line and header lines) shows that a
// browser sent it for a page of another site: a Sec-Fetch-Site other than
// "same-origin" or "none", or an Origin or Referer whose host and port are
// not those of the Host line (an opaque "null" origin included), or a
// browser's User-Agent ("Mozilla/...") with none of these lines to show
// the server's own origin (over plain http browsers send no
// Sec-Fetch-Site, and a "no-referrer" image sends neither Referer nor
// Origin). A head with none of these lines and no browser's User-Agent
// (the management software, the monitor, tools) is not; pages cannot set
// or remove these lines beyond that. The User-Agent rule is left out for
// a caller on loopback (on_loopback): the device's own programs send a
// "Mozilla/4.0 (Compatible, ...)" agent, and a browser on the device that
// sends for another site says so, as browsers send Sec-Fetch-Site to
// loopback addresses over plain http as well.
bool rpc_request_from_other_site(const char *header, bool on_loopback) noexcept;

// True for the settings whose values are cut at markup before they are
// stored (paths, names and the access user and password).
bool rpc_setting_is_filtered(int32_t key) noexcept;

// Cuts value in place at its first "<", its first ">", its first "&lt" and
// its first "&gt" (the last two without regard to case).
void rpc_markup_filter(char *value) noexcept;

// Splits a set_all body into name/value lines: each line runs to its line
// feed (a carriage return before it is dropped), a last line without one
// counts as well, and a line without "=" is skipped. Calls line for each
// with pointers into body and lengths; returns the number of lines given.
size_t rpc_split_settings_body(const char *body, size_t length,
                               void (*line)(const char *name, size_t name_length, const char *value,
                                            size_t value_length, void *context),
                               void *context) noexcept;

// The line of a directory listing that begins with the three-digit number
// followed by "D", or null. Only the start of a line counts, so a name
// holding such digits cannot be taken for an entry.
const char *rpc_find_listing_folder(const char *listing, const char *number, size_t number_length) noexcept;

// Writes the scan position "[location]directory" into out (size bytes),
// shortened to its first 50 characters, "..." and its last 47 when it is
// longer than 100.
void rpc_format_scan_position(const char *location, const char *directory, char *out, size_t size) noexcept;

// The parameters of client_add: each starts with "?" and runs to the next
// "?" or the end. Returns false when mac, id or enabled is missing. The
// view is empty when absent.
struct rpc_client_add_params {
  char mac[64];
  int32_t type;
  int32_t enabled;
  char view[128];
};
bool rpc_parse_client_add(const char *url, rpc_client_add_params *out) noexcept;

// The parameters of drive_added ("path=R&mediatype=T"): root path and type
// word ("unknown" for any word but "flash" and "harddrive"). Returns 0, or
// 1 for no path, 2 for no "&", 3 when the rest is not "mediatype=".
struct rpc_drive_params {
  char root[1024];
  const char *type;
};
int rpc_parse_drive_added(const char *query, rpc_drive_params *out) noexcept;

// ---- Commands with decisions of their own ----

// One numbered listing of the folder path below contentbase (the root for
// an empty path); a new text (upnp_free_impl) or null when none can be made.
[[nodiscard]] char *get_dir(const char *path) noexcept;

// Applies a new scantime to every content location: positive drops the
// folder watch, clears the evented flag and sets the rescan interval; 0
// drops the watch with interval 0; -1 sets the evented flag with interval
// -1; other negative numbers change nothing. Only while the server runs.
void rpc_update_scan_time(int32_t minutes) noexcept;

// The folder and name a metadata backup may be written to: path is a plain
// file name, or a path whose folder is the data directory itself (taken
// from the command line; no command changes it, unlike the shared folders
// and drives). The name must end in ".items" (the backup's own item-list
// format, so no settings, database or client file of the server can be
// replaced) and must not begin with ".". On success the canonical data
// directory goes to folder_out and the name to name_out.
bool rpc_backup_target_allowed(const char *path, char *folder_out, size_t folder_size, char *name_out,
                               size_t name_size) noexcept;

// True when a drive report may be acted on: it came from a loopback peer
// (the monitor runs on this machine; with the default empty credentials any
// host could otherwise share "/"), and root is an absolute path of one line
// of well-formed UTF-8 without commas; with must_exist, also the canonical
// path of an existing folder.
bool rpc_drive_report_allowed(const char *peer_ip, const char *root, bool must_exist) noexcept;

int rpc_log_getfile(HTTP_request *request);
int rpc_get_option(HTTP_request *request);
int rpc_translate_option(HTTP_request *request);
int rpc_translate_help(HTTP_request *request);
int rpc_get_all(HTTP_request *request);
int rpc_set_all(HTTP_request *request);
int rpc_set_option(HTTP_request *request);
int rpc_translate(HTTP_request *request);
int rpc_dir(HTTP_request *request);
int rpc_status(HTTP_request *request);
int rpc_NICs(HTTP_request *request);
int rpc_reset(HTTP_request *request);
int rpc_log_disable(HTTP_request *request);
int rpc_info_connected_clients(HTTP_request *request);
int rpc_client_enable(HTTP_request *request, int32_t access);
int rpc_client_add(HTTP_request *request);
int rpc_client_delete(HTTP_request *request);
int rpc_drive_added(HTTP_request *request);
int rpc_drive_removed(HTTP_request *request);
int rpc_drive_dump(HTTP_request *request);
int rpc_backup_metadata(HTTP_request *request);

// Sends the restart answer (a page that reloads the configuration after
// five seconds) and closes the connection; the caller restarts the server.
int rpc_send_restart_answer(HTTP_request *request);
