#pragma once

// What the console does with the line protocol: parse_socket_buffer runs
// one request frame and answers it; the event callbacks send the
// unsolicited "main" frames when the device lists change, when a server's
// icon has arrived and when the renderer reports a new transport state.
// Requests run one at a time on the read loop's thread; the callbacks run
// on the library's notifier threads.

#include <cstdint>
#include <string>

#include "console_state.h"
#include "np_message.h"

// Longest entry text of an object listing in bytes; a longer title is cut
// between two characters.
constexpr size_t CONSOLE_ENTRY_MAX = 1023;
// Most characters of a device's friendly name the console keeps and sends;
// a longer name is cut between two characters.
constexpr size_t CONSOLE_NAME_MAX_CHARS = 64;
// Longest an icon request waits for one icon, and a new server's icon
// download for the transfer before it.
constexpr int32_t CONSOLE_ICON_WAIT_SECONDS = 10;
// Icon files go below this folder unless console_set_icon_directory names
// another; console_icons.h bounds them and deletes them when their device
// leaves and when the program ends.
#define CONSOLE_ICON_DIRECTORY "/tmp"

// ---- Settings ----

// Sets the folder of the icon files (copied; none puts the default back).
void console_set_icon_directory(const char *directory) noexcept;

// ---- Requests ----

// Runs one request frame ("^^^...$$$") and writes its answer.
void parse_socket_buffer(const char *text) noexcept;

// Writes the failure answer for a frame that cannot be run (unparsable or
// over-long): owner, command and option are the first three words after
// "^^^" in text, "none" for a missing word or one longer than NP_WORD_MAX.
void console_send_failure_for_text(const char *text) noexcept;

// The path of a playlist named by a request when name is relative and
// resolves, without leaving it, inside the working directory; for
// must_exist the file must exist (load), else its folder (save). Empty
// when the name is refused.
std::string console_playlist_path(const char *name, bool must_exist);

// ---- Handlers (1 success, 0 failure) ----

int np_list_object(const np_message *request) noexcept;
// Appends the entry texts of a server context's level from start (at most
// limit when limit is not 0) to message; 0 or the failing API code.
int32_t np_traverse_server(zr_context context, int32_t flag, uint32_t start, uint32_t limit,
                           np_message *message) noexcept;
int np_list_renderer(const np_message *request) noexcept;
int np_select_server(const np_message *request) noexcept;
int np_select_renderer(const np_message *request) noexcept;
int np_browse_index(const np_message *request) noexcept;
int np_icon_server(const np_message *request) noexcept;
int np_icon_renderer(const np_message *request) noexcept;
int np_playlist_list(const np_message *request) noexcept;
int np_playlist_append(const np_message *request) noexcept;
int np_volume_get(const np_message *request) noexcept;
int np_play_direction(int32_t previous) noexcept;

// The other actions of the request table (np_play_mode for its five play
// rows).
int np_list_server(const np_message *request) noexcept;
int np_browse_up(const np_message *request) noexcept;
int np_browse_home(const np_message *request) noexcept;
int np_playlist_clear(const np_message *request) noexcept;
// Starts the queue from its first item with the flags of mode: 0 shuffle,
// 1 repeat the list, 2 repeat one, 3 consume, any other none. 1 on an
// empty queue without playing; 0 when the queue cannot be read.
int np_play_mode(const np_message *request, int32_t mode) noexcept;
int np_play_next(const np_message *request) noexcept;
int np_play_previous(const np_message *request) noexcept;
int np_stop(const np_message *request) noexcept;
int np_pause(const np_message *request) noexcept;
int np_resume(const np_message *request) noexcept;
int np_volume_set(const np_message *request) noexcept;
int np_mute(const np_message *request) noexcept;
int np_unmute(const np_message *request) noexcept;
int np_search(const np_message *request) noexcept;
// The "playlist" requests "load" and "save" (item 0 names the file).
int np_playlist_load(const np_message *request) noexcept;
int np_playlist_save(const np_message *request) noexcept;

// Appends entry index of server context 0's current level to the end of
// the queue of renderer context 0x10000 and "Added object ..." to
// pending_output; the queue index stays where it was. 0, or the code of
// the step that failed (reported).
int32_t console_queue_append_entry(uint32_t index) noexcept;

// ---- Unsolicited frames ----

// Sends "^^^main list server" with name, UDN and icon of every known server.
void send_server_list() noexcept;
// Sends "^^^main list renderer" with the renderers as request "list
// renderer" lists them, unless the client got that very frame last.
void send_renderer_list() noexcept;
// Lets the next renderer list frame go out whatever was sent before: for
// a client that has just connected.
void console_forget_renderer_list() noexcept;
// Sends "^^^main icon server-device 3 name|UDN|icon" for the server with
// that UDN; nothing when it is not listed.
void send_server_device_list(const char *udn) noexcept;
// Fetches the icon of a newly detected server, waiting for it at most
// CONSOLE_ICON_WAIT_SECONDS; the icon frame goes out when the transfer ends.
// Runs on the server notifier thread, the only one that removes node.
void download_icon(dlna_device *node) noexcept;

// ---- Icons ----

// The icon transfer of the device of kind with UDN id has put its file at
// path (recorded in the icon folder's record). The device's node takes it
// (a server's client then gets the icon frame) and the file it named
// before is deleted; when the device has left, the file is deleted. Runs on
// the thread that ends the transfer, at any time after the wait for it.
void console_device_icon_arrived(int32_t kind, const char *id, const char *path) noexcept;

// ---- Event callbacks ----

int32_t lcx_renderer_callback(zr_context context, int32_t event, const char *text) noexcept;
int32_t lcx_server_callback(uint32_t context, int32_t type, const char *bookmark) noexcept;
