#pragma once

// The console's process-wide state: the text buffer for query results, the
// operator text waiting to be printed, the lock of the saved bookmarks, the
// extra contexts and the selections, and the globals the program exports.
// main creates it once with console_state_init; the read loop, the request
// handlers, the interpreter and the library's notifier threads all read it.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "upnp_client_list.h"
#include "upnp_string.h"
#include "zr_lcx_metadata.h"

// The API's default contexts, through which the console browses and plays.
constexpr zr_context CONSOLE_SERVER_CONTEXT = 0;
constexpr zr_context CONSOLE_RENDERER_CONTEXT = 0x10000;

constexpr int32_t CONSOLE_OUTPUT_SIZE = 32768;
constexpr size_t CONSOLE_BOOKMARK_SIZE = 256;
constexpr int32_t CONSOLE_PAGE_SIZE = 1000;
constexpr int32_t CONSOLE_LISTING_VERBOSITY = 5;

struct console_state {
  char *output_buffer;             // output_size bytes on the accounting allocator
  int32_t output_size;             // 0 once the program ends
  upnp_string *pending_output;     // operator text printed before the next read; none when empty
  upnp_client_mutex *console_lock;  // guards every update of a saved bookmark
  zr_context event_server_context;
  zr_context event_renderer_context;
  zr_context server_list_context;
  zr_context renderer_list_context;
  int32_t selected_server_index;    // entry of server context 0's current level
  int32_t selected_renderer_index;  // renderer of renderer context 0x10000
  int32_t page_size;                // most entries one object listing returns
  int32_t listing_verbosity;        // 5 or 10; below 6 item listings print titles only
  char server_list_bookmark[CONSOLE_BOOKMARK_SIZE];
  char server_bookmark[CONSOLE_BOOKMARK_SIZE];
  char renderer_bookmark[CONSOLE_BOOKMARK_SIZE];
  char renderer_list_bookmark[CONSOLE_BOOKMARK_SIZE];
};

// One detected device of the console's device lists.
struct dlna_device {
  int32_t kind;  // 0 media server, 1 renderer
  char *name;    // friendly name
  char *id;      // UDN
  char *icon;    // path of the downloaded icon file; "no-icon" until one is written
  int32_t spare;
  dlna_device *next;
};

struct w_socket;
struct np_message;

// The state itself; zero until console_state_init.
extern console_state g_console_state;

// The exported globals: the line protocol's socket object, 1 while a client
// is connected (read by the library's notifier threads), the number of
// server events received, the device lists (one node per UDN in the order
// of detection, dropped when the device goes) and the two transfer flags
// the icon waits poll (1 at start).
extern w_socket *sock;
extern std::atomic<int> is_socket_connected;
extern std::atomic<int> count;
extern dlna_device *DLNA_SERVER_HEAD;
extern dlna_device *DLNA_RENDERER_HEAD;
extern std::atomic<int> g_is_download_icon_finished;
extern std::atomic<int> g_is_download_callback_finished;

// ---- Lifecycle ----

// Puts every field to its initial value, allocates the output buffer and
// creates the console lock. Returns 0, or 8 when memory runs out (nothing
// is then left allocated).
int32_t console_state_init() noexcept;

// Frees the output buffer, the pending text, the lock and the device
// lists; output_size becomes 0. Safe to call twice.
void console_state_release() noexcept;

// ---- Queries ----

// 1 when the library's run state reads "Terminating" or "Stopped", else 0.
int32_t lcx_run_state_ended() noexcept;

// ---- Operator text ----

// Writes "*** what: code - text of code\n" to standard error.
void console_report_error(const char *what, uint32_t code) noexcept;

// Appends formatted text to pending_output (text lost when memory runs out).
void console_pending_append(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Prints pending_output unchanged to standard output and drops it.
void console_pending_flush() noexcept;

// ---- List contexts ----

// The contexts of the device lists that the client is sent, read and set
// under the console lock: the main thread makes and deletes them while the
// notifier thread reads them. A reader gets the placeholder context when
// the lock cannot be had.
zr_context console_server_list_context() noexcept;
zr_context console_renderer_list_context() noexcept;

// Sets both list contexts under the console lock; the caller deletes the
// contexts they replace.
void console_set_list_contexts(zr_context server, zr_context renderer) noexcept;

// ---- Saved bookmarks ----

// Stores where a server context stands into its saved bookmark (context 0
// into server_bookmark, any other into server_list_bookmark), only while it
// stands on the list of servers; under console_lock, skipped when the lock
// cannot be had.
void console_save_server_bookmark(zr_context context) noexcept;

// Stores the bookmark of a renderer context: renderer context 0x10000 into
// renderer_bookmark, any other into renderer_list_bookmark; under the lock.
void console_save_renderer_bookmark(zr_context context) noexcept;

// ---- Device lists ----

// Returns a new node (kind 0, no texts, icon "no-icon"), or none without
// memory. Free it with dlna_device_free.
[[nodiscard]] dlna_device *dlna_device_new() noexcept;

int dlna_device_set_id(dlna_device *node, const char *text) noexcept;
int dlna_device_set_icon(dlna_device *node, const char *text) noexcept;

// Appends the node behind the last node of the list of its kind. Returns 1,
// or 0 for no node. The list then owns the node.
int dlna_device_append(dlna_device *node) noexcept;

// Frees a node with its texts; none does nothing.
void dlna_device_free(dlna_device *node) noexcept;

// Appends the name, id and icon of the first node of kind with id to
// message as three items, read under the lists' lock (the icon may change on
// another thread). Returns 1, or 0 when no node has that id or memory runs out.
int dlna_device_add_to_message(int32_t kind, const char *id, np_message *message) noexcept;

// Lists the device of kind with UDN id under name: the node already listed
// with that id takes the name (and keeps its icon), else a new node is
// appended. Returns the node, which the list owns; none for no id or
// without memory (nothing changes then).
dlna_device *dlna_device_put(int32_t kind, const char *name, const char *id) noexcept;

// Unlinks and frees every node of kind with UDN id; returns how many.
int dlna_device_remove_id(int32_t kind, const char *id) noexcept;

// Unlinks and frees every node of kind with UDN id under one hold of the
// lists' lock, so that no icon can be given to the node in between.
// Returns the first icon path one of them named (accounting allocator, the
// caller frees it and deletes the file); none when they named none or no node
// had that id.
[[nodiscard]] char *dlna_device_take_id(int32_t kind, const char *id) noexcept;

// Names path as the icon of the node of kind with UDN id, under the lists'
// lock, so that the node cannot leave in between. Returns 1, with the other
// file the node named before in *replaced (when replaced is not none; the
// caller frees the text and deletes the file), or 0 when no node has that
// id or memory runs out (nothing changes; whoever holds the file deletes
// it).
int dlna_device_adopt_icon(int32_t kind, const char *id, const char *path, char **replaced) noexcept;

// Returns a copy (accounting allocator, the caller frees it) of the icon
// path of the first node of kind with UDN id, read under the lists' lock;
// none when no node has that id, its icon is "no-icon", or memory runs out.
[[nodiscard]] char *dlna_device_icon_copy(int32_t kind, const char *id) noexcept;

// Puts "no-icon" back on every node of both lists whose icon is path (its
// file is gone). Returns how many nodes changed.
int dlna_device_drop_icon(const char *path) noexcept;
