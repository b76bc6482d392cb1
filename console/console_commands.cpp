#include "console_commands.h"

#include <climits>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "console_icons.h"
#include "console_transfer.h"
#include "upnp_charset.h"
#include "upnp_client_util.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"
#include "upnp_xml.h"
#include "zr_dmrcp_api.h"
#include "zr_dmrcp_queue.h"
#include "zr_dmrcp_wpl.h"
#include "zr_dmscp_bookmark.h"
#include "zr_dmscp_meta.h"
#include "zr_dmscp_nav.h"
#include "zr_lcx_bookmark_parts.h"
#include "zr_lcx_icon.h"

namespace {

constexpr zr_context k_server = CONSOLE_SERVER_CONTEXT;
constexpr zr_context k_renderer = CONSOLE_RENDERER_CONTEXT;
constexpr uint32_t k_transfer_chunk = 4096;
constexpr int32_t k_wait_step_ms = 100;
constexpr uint32_t k_queue_end = 0x7fffffff;

std::mutex g_icon_directory_lock;
std::string g_icon_directory = CONSOLE_ICON_DIRECTORY;

// The last "main list renderer" frame the client got; empty before the
// first and after a client connected.
std::mutex g_renderer_list_lock;
std::string g_renderer_list_sent;

// The volume and mute of the renderer the client was last told of with a
// volume frame, all under g_told_volume_lock; known is false before the
// first frame, after a renderer came or went, and when they could not be
// read.
struct told_volume {
  bool known = false;
  std::string UDN;
  uint32_t percent = 0;
  int32_t mute = 0;
};
std::mutex g_told_volume_lock;
told_volume g_told_volume;

struct message_deleter {
  void operator()(np_message *message) const { np_message_free(message); }
};
using message_ptr = std::unique_ptr<np_message, message_deleter>;

// A new message with owner, command and option, or none without memory.
message_ptr new_message(const char *owner, const char *command, const char *option) {
  message_ptr message(np_message_new());
  if (!message || !np_message_set_owner(message.get(), owner ? owner : "main") ||
      !np_message_set_command(message.get(), command) || !np_message_set_option(message.get(), option))
    return nullptr;
  return message;
}

// Builds the frame and writes it when a client is connected. 1 when built.
int send_built(np_message *message) {
  if (!np_message_make_string(message)) return 0;
  np_send_message(message);
  return 1;
}

const char *item(const np_message *request, int32_t index) {
  return request && index < request->count && request->items[index] ? request->items[index] : nullptr;
}

bool starts_with_digit(const char *text) { return text && isdigit(static_cast<unsigned char>(text[0])); }

// The leading decimal value of text, held below INT_MAX.
uint32_t leading_value(const char *text) {
  uint64_t value = 0;
  for (const char *c = text; c && isdigit(static_cast<unsigned char>(*c)); ++c) {
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<uint32_t>(value);
}

// The prefix of an entry by its media type.
const char *media_prefix(const char *type) {
  static const struct {
    const char *type;
    const char *prefix;
  } k_prefixes[] = {{"Audio", "a:"}, {"Image", "i:"}, {"Video", "v:"}};
  for (const auto &row : k_prefixes)
    if (type && strcmp(type, row.type) == 0) return row.prefix;
  return "";
}

// Appends prefix and title as one item, cut to CONSOLE_ENTRY_MAX bytes
// between two characters: a client decodes each item as UTF-8 by itself.
int append_entry(np_message *message, const char *prefix, const char *title) {
  std::string entry = std::string(prefix) + (title ? title : "");
  entry.resize(upnp_utf8_cut(entry.data(), entry.size(), CONSOLE_ENTRY_MAX));
  return np_message_append_data(message, entry.c_str());
}

// Reads the friendly name of the device a context stands on into name,
// cut to CONSOLE_NAME_MAX_CHARS characters (a name longer than the buffer
// still gives its first part); false, with name empty, when it cannot be
// read.
template <typename Extract>
bool read_device_name(Extract extract, zr_context context, std::string *name) {
  char text[CONSOLE_NAME_MAX_CHARS * 4 + 1] = "";
  const int32_t rc = extract(context, "friendlyName", 0, sizeof text, text);
  const bool read = rc == 0 || rc == UPNP_CLIENT_BUFFER_TOO_SMALL;
  name->assign(text, read ? upnp_utf8_prefix_bytes(text, CONSOLE_NAME_MAX_CHARS) : 0);
  return read;
}

char *output() { return g_console_state.output_buffer; }
uint32_t output_size() { return static_cast<uint32_t>(g_console_state.output_size); }

int32_t current_server_index() {
  uint32_t index = 0;
  return zr_dmscp_get_index(k_server, &index) == 0 ? static_cast<int32_t>(index) : 0;
}

// The extension of an icon file: the MIME subtype, or the whole type when
// it has no "/"; made safe as a file name.
std::string icon_extension(const char *mime) {
  const char *slash = mime ? strchr(mime, '/') : nullptr;
  std::unique_ptr<char, upnp_mem_deleter> safe(console_safe_file_name(slash ? slash + 1 : (mime ? mime : "")));
  return safe ? safe.get() : "_";
}

std::string icon_path(const char *kind, const std::string &key, const char *mime) {
  std::unique_ptr<char, upnp_mem_deleter> safe_key(console_safe_file_name(key.c_str()));
  std::lock_guard<std::mutex> guard(g_icon_directory_lock);
  return g_icon_directory + "/" + kind + "-icon-" + (safe_key ? safe_key.get() : "_") + "." + icon_extension(mime);
}

// Waits until the download callback reports the end, at most
// CONSOLE_ICON_WAIT_SECONDS. True when it did.
bool wait_download_finished() {
  const int32_t steps = CONSOLE_ICON_WAIT_SECONDS * 1000 / k_wait_step_ms;
  for (int32_t i = 0; i < steps && !g_is_download_callback_finished.load(); ++i) Sleep(k_wait_step_ms);
  return g_is_download_callback_finished.load() != 0;
}

// The item that names an icon file once its transfer has ended: the path,
// or "no-icon" when the transfer left no file (refused, failed, or not
// done in time).
const char *icon_item(const std::string &path) { return access(path.c_str(), F_OK) == 0 ? path.c_str() : "no-icon"; }

// Starts the icon transfer of the context's current icon into path; with
// an owner (a server's UDN) the file goes to that server when the transfer
// ends. 0 when it runs; the callback then owns the file.
int32_t start_icon_download(zr_context context, const std::string &path, const char *owner = nullptr) {
  console_transfer *transfer = console_transfer_create(path.c_str());
  if (!transfer) {
    console_report_error("Cannot open file for writing", 500);
    return -1;
  }
  transfer->is_icon = 1;
  if (owner && console_transfer_set_owner(transfer, 0, owner) != 0) {
    console_report_error("Cannot name the icon's server", 8);
    console_transfer_abort(transfer);
    return -1;
  }
  std::unique_ptr<char, upnp_mem_deleter> full(upnp_file_fullpath(path.c_str()));
  printf("Writing %s to %s\n", "icon", full ? full.get() : path.c_str());
  g_is_download_callback_finished = 0;
  const int32_t rc = zr_get_device_icon(context, transfer, k_transfer_chunk, downloadCallback);
  if (rc != 0) {
    console_report_error("Could not initiate icon download", static_cast<uint32_t>(rc));
    console_transfer_abort(transfer);
    g_is_download_callback_finished = 1;
  }
  return rc;
}

}  // namespace

// ---- Request actions: the handlers the request table runs ----

int np_list_server(const np_message *) noexcept {
  send_server_list();
  return 1;
}

int np_browse_up(const np_message *request) noexcept {
  if (zr_dmscp_go_parent(k_server) != 0) return 0;
  console_save_server_bookmark(k_server);
  g_console_state.selected_server_index = 0;
  zr_dmscp_go_index(k_server, 0);
  return np_list_object(request);
}

// Home is the list of servers, listed whole: the context may stand on any
// server there, and a listing starts at the selection.
int np_browse_home(const np_message *request) noexcept {
  if (zr_dmscp_go_home(k_server) != 0) return 0;
  zr_dmscp_go_index(k_server, 0);
  console_save_server_bookmark(k_server);
  g_console_state.selected_server_index = current_server_index();
  return np_list_object(request);
}

int np_search(const np_message *request) noexcept {
  const bool placed = zr_dmscp_go_index(k_server, static_cast<uint32_t>(g_console_state.selected_server_index)) == 0;
  console_save_server_bookmark(k_server);
  const char *criteria = item(request, 0);
  const int32_t rc = zr_dmscp_search(k_server, criteria ? criteria : "");
  // A search without hits gives 9 and leaves the levels as they were; it
  // is answered as an empty container is, with a list of no entries. On a
  // selection that holds no entry the search itself failed.
  if (rc == UPNP_CLIENT_NOT_FOUND && placed) {
    message_ptr message = new_message(request ? request->owner : nullptr, "list", "object");
    return message && send_built(message.get()) ? 1 : 0;
  }
  if (rc != 0) {
    console_report_error("Search failed", static_cast<uint32_t>(rc));
    return 0;
  }
  g_console_state.selected_server_index = 0;
  return np_list_object(request);
}

int np_playlist_clear(const np_message *) noexcept { return zr_queue_clear(k_renderer) == 0 ? 1 : 0; }

int np_playlist_load(const np_message *request) noexcept {
  const char *name = item(request, 0);
  if (!name) {
    puts("Usage: Qr <filename.wpl>");
    return 0;
  }
  const std::string path = console_playlist_path(name, true);
  upnp_file *file = path.empty() ? nullptr : upnp_file_open_read(path.c_str());
  if (!file) {
    console_report_error("Cannot open file for reading", 2);
    return 0;
  }
  const int32_t rc = zr_dmrcp_import_queue(k_renderer, file, 0, k_transfer_chunk, import_callback);
  if (rc != 0) {
    console_report_error("Cannot import queue", static_cast<uint32_t>(rc));
    upnp_file_close(file);
    return 0;
  }
  return 1;
}

int np_playlist_save(const np_message *request) noexcept {
  const char *name = item(request, 0);
  if (!name) {
    puts("Usage: Qw <filename.wpl>");
    return 0;
  }
  const std::string path = console_playlist_path(name, false);
  console_transfer *transfer = path.empty() ? nullptr : console_transfer_create(path.c_str());
  if (!transfer) {
    console_report_error("Cannot open file for writing", 500);
    return 0;
  }
  printf("Writing %s to %s\n", "queue", path.c_str());
  const int32_t rc = zr_dmrcp_export_queue(k_renderer, transfer, 0, k_transfer_chunk, export_callback);
  if (rc != 0) {
    console_report_error("Cannot export queue", static_cast<uint32_t>(rc));
    console_transfer_abort(transfer);
    return 0;
  }
  return 1;
}

// Starts the queue from its first item with the play flags of mode. An
// empty queue has nothing to play: the request succeeds and nothing plays.
// A queue that cannot be read or positioned (no renderer answers) fails
// the request, so a client never hears of a play that had no renderer.
int np_play_mode(const np_message *, int32_t mode) noexcept {
  static const uint32_t k_mode_flags[] = {1, 512, 1024, 256};
  const uint32_t flags = mode >= 0 && mode < static_cast<int32_t>(std::size(k_mode_flags)) ? k_mode_flags[mode] : 0;
  uint32_t total = 0;
  int32_t rc = zr_queue_get_count(k_renderer, &total);
  if (rc != 0) {
    console_report_error("Cannot get queue count", static_cast<uint32_t>(rc));
    return 0;
  }
  if (total == 0) return 1;
  rc = zr_queue_go_index(k_renderer, 0);
  if (rc != 0) console_report_error("Could not go to queue index", static_cast<uint32_t>(rc));
  console_save_renderer_bookmark(k_renderer);
  if (rc != 0) return 0;
  const int32_t played = zr_dmrcp_play(k_renderer, flags);
  if (played != 0) console_report_error("Play failed on renderer", static_cast<uint32_t>(played));
  return played == 0 ? 1 : 0;
}

int np_play_next(const np_message *) noexcept { return np_play_direction(0); }
int np_play_previous(const np_message *) noexcept { return np_play_direction(1); }

int np_stop(const np_message *) noexcept { return zr_dmrcp_stop(k_renderer) == 0 ? 1 : 0; }

// A renderer that already is paused (or playing) is left as it is.
int np_pause(const np_message *) noexcept { return zr_dmrcp_pause(k_renderer, 0) == 0 ? 1 : 0; }
int np_resume(const np_message *) noexcept { return zr_dmrcp_pause(k_renderer, 1) == 0 ? 1 : 0; }

// A volume that is not a number (or none) changes nothing and succeeds,
// as a slider that sends no value is no error; a number the renderer does
// not take fails.
int np_volume_set(const np_message *request) noexcept {
  const char *value = item(request, 0);
  if (!starts_with_digit(value)) return 1;
  const uint32_t percent = leading_value(value);
  upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester parse_socket_buffer - volume set %u", static_cast<unsigned>(percent));
  return zr_dmrcp_set_volume_percent(k_renderer, percent) == 0 ? 1 : 0;
}

int np_mute(const np_message *) noexcept { return zr_dmrcp_set_mute(k_renderer, 1) == 0 ? 1 : 0; }
int np_unmute(const np_message *) noexcept { return zr_dmrcp_set_mute(k_renderer, 0) == 0 ? 1 : 0; }

namespace {

// The requests "playlist delete", "nextitem" and "current" are answered
// with success and do nothing.
int succeed(const np_message *) { return 1; }

// The play requests by their mode (np_play_mode); a mode outside the
// table plays without flags.
constexpr int32_t k_play_normal = -1;
constexpr int32_t k_play_shuffle = 0;
constexpr int32_t k_play_repeat_list = 1;
constexpr int32_t k_play_repeat_one = 2;
constexpr int32_t k_play_consume = 3;

template <int32_t Mode>
int play_in_mode(const np_message *request) {
  return np_play_mode(request, Mode);
}

// How a request is answered.
enum reply_kind {
  k_reply_list,    // the handler's own frame; the failure answer when it fails
  k_reply_result,  // the success or failure answer
};

struct request_row {
  const char *command;
  const char *option;  // none: any option
  int (*action)(const np_message *);
  reply_kind reply;
};

const request_row k_requests[] = {
    {"list", "server", np_list_server, k_reply_list},
    {"list", "renderer", np_list_renderer, k_reply_list},
    {"list", "object", np_list_object, k_reply_list},
    {"select", "server", np_select_server, k_reply_result},
    {"select", "renderer", np_select_renderer, k_reply_result},
    {"browse", "none", np_browse_index, k_reply_list},
    {"browse", "up", np_browse_up, k_reply_list},
    {"browse", "home", np_browse_home, k_reply_list},
    {"icon", "server", np_icon_server, k_reply_list},
    {"icon", "renderer", np_icon_renderer, k_reply_list},
    {"playlist", "list", np_playlist_list, k_reply_list},
    {"playlist", "clear", np_playlist_clear, k_reply_result},
    {"playlist", "delete", succeed, k_reply_result},
    {"playlist", "append", np_playlist_append, k_reply_result},
    {"playlist", "nextitem", succeed, k_reply_result},
    {"playlist", "load", np_playlist_load, k_reply_result},
    {"playlist", "save", np_playlist_save, k_reply_result},
    {"playlist", "current", succeed, k_reply_result},
    {"play", "normal", play_in_mode<k_play_normal>, k_reply_result},
    {"play", "shuffle", play_in_mode<k_play_shuffle>, k_reply_result},
    {"play", "delete", play_in_mode<k_play_consume>, k_reply_result},
    {"play", "repeat-list", play_in_mode<k_play_repeat_list>, k_reply_result},
    {"play", "repeat-one", play_in_mode<k_play_repeat_one>, k_reply_result},
    {"play", "next", np_play_next, k_reply_result},
    {"play", "previous", np_play_previous, k_reply_result},
    {"stop", nullptr, np_stop, k_reply_result},
    {"pause", nullptr, np_pause, k_reply_result},
    {"resume", nullptr, np_resume, k_reply_result},
    {"volume", "get", np_volume_get, k_reply_list},
    {"volume", "set", np_volume_set, k_reply_result},
    {"volume", "mute", np_mute, k_reply_result},
    {"volume", "unmute", np_unmute, k_reply_result},
    {"search", "none", np_search, k_reply_list},
};

// Commands whose other options are passed over without an answer.
const char *const k_quiet_commands[] = {"list", "select", "browse", "icon", "playlist", "play", "volume", "search"};

// Reads the i-th blank-separated word after "^^^" (up to "$$$").
std::string header_word(const char *text, int index) {
  const char *start = text ? strstr(text, "^^^") : nullptr;
  if (!start) return "";
  const char *end = strstr(start + 3, "$$$");
  std::string header(start + 3, end ? static_cast<size_t>(end - start - 3) : strlen(start + 3));
  // Words end at the blanks the message parser splits at, so the answer
  // reads back with the same three words.
  const auto blank = [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; };
  size_t at = 0;
  for (int i = 0;; ++i) {
    while (at < header.size() && blank(header[at])) ++at;
    if (at >= header.size()) return "";
    size_t stop = at;
    while (stop < header.size() && !blank(header[stop])) ++stop;
    if (i == index) return header.substr(at, stop - at);
    at = stop;
  }
}

bool same_text(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// Locks the console lock for a restore of a saved bookmark.
template <typename Body>
void under_console_lock(Body body) {
  if (!upnp_client_lock_mutex(&g_console_state.console_lock, 0)) return;
  body();
  upnp_client_unlock_mutex(g_console_state.console_lock);
}

}  // namespace

void console_set_icon_directory(const char *directory) noexcept {
  std::lock_guard<std::mutex> guard(g_icon_directory_lock);
  g_icon_directory = directory && *directory ? directory : CONSOLE_ICON_DIRECTORY;
}

std::string console_playlist_path(const char *name, bool must_exist) {
  if (!name || !*name || name[0] == '/') return "";
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return "";
  std::unique_ptr<char, decltype(&free)> root(realpath(cwd, nullptr), free);
  if (!root) return "";
  const std::string inside = std::string(root.get()) == "/" ? "/" : std::string(root.get()) + "/";
  std::string text = name;
  std::string resolved;
  if (must_exist) {
    std::unique_ptr<char, decltype(&free)> real(realpath(name, nullptr), free);
    if (!real) return "";
    resolved = real.get();
  } else {
    const size_t slash = text.rfind('/');
    const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return "";
    const std::string folder = slash == std::string::npos ? "." : text.substr(0, slash + 1);
    std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), free);
    if (!real) return "";
    resolved = std::string(real.get()) + (std::string(real.get()) == "/" ? "" : "/") + base;
  }
  if (resolved.compare(0, inside.size(), inside) != 0 || resolved.size() == inside.size()) return "";
  return resolved;
}

void console_send_failure_for_text(const char *text) noexcept {
  std::string words[3];
  for (int i = 0; i < 3; ++i) {
    words[i] = header_word(text, i);
    if (words[i].empty() || words[i].size() > NP_WORD_MAX) words[i] = "none";
  }
  message_ptr answer = new_message(words[0].c_str(), words[1].c_str(), words[2].c_str());
  if (answer) np_send_result_false(answer.get());
}

void parse_socket_buffer(const char *text) noexcept {
  message_ptr request(np_message_new());
  if (!request) return;
  // The frame as read: markers included.
  std::string body = text ? text : "";
  const bool framed = body.size() >= 6 && body.compare(0, 3, "^^^") == 0 &&
                      body.compare(body.size() - 3, 3, "$$$") == 0;
  if (!framed || !np_message_set_string(request.get(), body.substr(3, body.size() - 6).c_str())) {
    console_send_failure_for_text(text);
    return;
  }
  const np_message *message = request.get();
  const request_row *found = nullptr;
  for (const request_row &row : k_requests) {
    if (same_text(row.command, message->command) && (!row.option || same_text(row.option, message->option))) {
      found = &row;
      break;
    }
  }
  if (!found) {
    bool quiet = false;
    for (const char *command : k_quiet_commands) quiet = quiet || same_text(command, message->command);
    if (!quiet) np_send_result_false(message);
    return;
  }
  const int ok = found->action(message);
  if (found->reply == k_reply_result)
    ok ? np_send_result_ok(message) : np_send_result_false(message);
  else if (!ok)
    np_send_result_false(message);
}

// ---- Handlers ----

int32_t np_traverse_server(zr_context context, int32_t, uint32_t start, uint32_t limit,
                           np_message *message) noexcept {
  uint32_t count_of_level = 0;
  int32_t level = 0;
  char level_name[256] = "";
  int32_t rc = zr_dmscp_get_count(context, &count_of_level);
  if (rc != 0) console_report_error("Could not get count", static_cast<uint32_t>(rc));
  rc = zr_dmscp_get_level(context, &level);
  if (rc != 0) console_report_error("Could not get level", static_cast<uint32_t>(rc));
  rc = zr_dmscp_get_levelname(context, sizeof level_name, level_name);
  if (rc != 0) console_report_error("Could not get level name", static_cast<uint32_t>(rc));
  char media_type[64];
  // The count may shrink on the way: a server that announced more objects
  // than it gives ends its list where it stops giving them.
  auto ended_at = [context](uint32_t i) {
    uint32_t now = 0;
    return zr_dmscp_get_count(context, &now) == 0 && i >= now;
  };
  // Bounded by the limit or the count; a level whose count reads 0 ends at
  // the first index the context refuses.
  for (uint32_t i = start; !lcx_run_state_ended() && (limit == 0 || i - start < limit) &&
                           (count_of_level == 0 || i < count_of_level);
       ++i) {
    rc = zr_dmscp_go_index(context, i);
    int32_t directory = 0;
    const int32_t entry_rc = rc == 0 ? zr_dmscp_is_directory(context, &directory) : rc;
    if (entry_rc != 0 && ended_at(i)) break;
    if (rc != 0) {
      upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester np_traverse_server - go index error!");
      return rc;
    }
    console_save_server_bookmark(context);
    const char *prefix = "";
    if (entry_rc == 0 && directory) {
      prefix = "d:";
    } else {
      rc = zr_dmscp_extract_metadata(context, "MediaType", 0, sizeof media_type, media_type);
      if (rc != 0) {
        upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester np_traverse_server - get media type error!");
        return rc;
      }
      prefix = media_prefix(media_type);
    }
    rc = zr_dmscp_extract_metadata(context, "Title", 0, output_size(), output());
    if (rc != 0) {
      upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester np_traverse_server - get media title error!");
      return rc;
    }
    if (!append_entry(message, prefix, output())) return 8;
  }
  return 0;
}

int np_list_object(const np_message *request) noexcept {
  message_ptr message = new_message(request ? request->owner : nullptr, "list", "object");
  if (!message) return 0;
  console_state &state = g_console_state;
  state.selected_server_index = current_server_index();
  const int32_t rc = np_traverse_server(k_server, 0, static_cast<uint32_t>(state.selected_server_index),
                                        static_cast<uint32_t>(state.page_size), message.get());
  zr_dmscp_go_index(k_server, static_cast<uint32_t>(state.selected_server_index));
  if (rc != 0) return 0;
  if (!send_built(message.get())) return 0;
  upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester np_list_object - message sent!");
  return 1;
}

namespace {

// Appends each renderer's friendly name to message, the console's own
// local renderer marked "!!!(me)@@@"; false when a renderer cannot be
// selected or named. Whether a renderer is the console's own is asked of
// the library: a renderer elsewhere on this host is not, and one whose
// UDN the engine has just forgotten (it said goodbye) is not either.
bool append_renderers(np_message *message) {
  const zr_context list = console_renderer_list_context();
  uint32_t total = 0;
  if (zr_dmrcp_get_count(list, &total) != 0) return false;
  std::string entry;
  for (uint32_t i = 0; i < total && !lcx_run_state_ended(); ++i) {
    if (zr_dmrcp_go_index(list, i) != 0) return false;
    console_save_renderer_bookmark(list);
    if (!read_device_name(zr_dmrcp_extract_metadata, list, &entry)) return false;
    if (zr_dmrcp_is_local_dmr(list, nullptr) == 1) entry += "!!!(me)@@@";
    if (!np_message_append_data(message, entry.c_str())) return false;
  }
  return true;
}

// The renderer list frame for owner, or none. The walk holds the console
// lock: the read loop and the renderer notifier both list, and each moves
// the list context and puts it back under that lock.
message_ptr renderer_list(const char *owner) {
  message_ptr message = new_message(owner, "list", "renderer");
  if (!message || !upnp_client_lock_mutex(&g_console_state.console_lock, 0)) return nullptr;
  const bool listed = append_renderers(message.get());
  upnp_client_unlock_mutex(g_console_state.console_lock);
  return listed ? std::move(message) : nullptr;
}

}  // namespace

int np_list_renderer(const np_message *request) noexcept {
  message_ptr message = renderer_list(request ? request->owner : nullptr);
  return message ? send_built(message.get()) : 0;
}

int np_select_server(const np_message *request) noexcept {
  if (!request || request->count != 1) return 0;
  zr_dmscp_go_home(k_server);
  const char *target = item(request, 0);
  if (!starts_with_digit(target)) {
    if (zr_dmscp_go_bookmark(k_server, target ? target : "") != 0) return 0;
    console_save_server_bookmark(k_server);
    return 1;
  }
  if (zr_dmscp_go_index(k_server, leading_value(target)) != 0) return 0;
  console_save_server_bookmark(k_server);
  if (zr_dmscp_go_directory(k_server) != 0) return 0;
  // The selection belongs to the level now shown: an index kept from the
  // list of servers would name an entry of the server's own top level.
  g_console_state.selected_server_index = current_server_index();
  return 1;
}

int np_select_renderer(const np_message *request) noexcept {
  const char *target = item(request, 0);
  // No item or a negative number keeps the renderer selected as it is;
  // any other text not led by a digit is taken for a bookmark.
  if (!target || (target[0] == '-' && leading_value(target + 1) > 0)) return 1;
  const int32_t rc = starts_with_digit(target) ? zr_dmrcp_go_index(k_renderer, leading_value(target))
                                               : zr_dmrcp_go_bookmark(k_renderer, target);
  if (rc != 0) {
    console_report_error("Cannot select renderer at specified index", static_cast<uint32_t>(rc));
    return 0;
  }
  const int32_t read = zr_dmrcp_get_bookmark(k_renderer, output_size(), output());
  if (read != 0) console_report_error("Cannot retrieve renderer bookmark", static_cast<uint32_t>(read));
  printf("Renderer bookmark: %s\n", read == 0 ? output() : "");
  console_save_renderer_bookmark(k_renderer);
  uint32_t index = 0;
  if (zr_dmrcp_get_index(k_renderer, &index) == 0) g_console_state.selected_renderer_index = static_cast<int32_t>(index);
  return 1;
}

int np_browse_index(const np_message *request) noexcept {
  const char *target = item(request, 0);
  if (target && !starts_with_digit(target)) {
    if (zr_dmscp_go_bookmark(k_server, target) == 0) console_save_server_bookmark(k_server);
  } else {
    const uint32_t index = target ? leading_value(target) : static_cast<uint32_t>(g_console_state.selected_server_index);
    if (zr_dmscp_go_index(k_server, index) == 0) {
      console_save_server_bookmark(k_server);
      zr_dmscp_go_directory(k_server);
    }
  }
  return np_list_object(request);
}

int np_icon_server(const np_message *request) noexcept {
  message_ptr message = new_message(request ? request->owner : nullptr, "icon", "server");
  if (!message) return 0;
  // A list that cannot be counted fails the request rather than answering
  // with no icons.
  uint32_t total = 0;
  if (zr_dmscp_get_count(g_console_state.server_list_context, &total) != 0) return 0;
  char mime[256];
  for (uint32_t i = 0; i < total && !lcx_run_state_ended(); ++i) {
    zr_dmscp_go_home(k_server);
    zr_dmscp_go_index(k_server, i);
    zr_dmscp_go_directory(k_server);
    int32_t rc = zr_go_device_icon_index(k_server, 0);
    if (rc != 0) {
      console_report_error("Could not go to icon index", static_cast<uint32_t>(rc));
      return 0;
    }
    mime[0] = '\0';
    rc = zr_get_device_icon_info(k_server, nullptr, nullptr, sizeof mime, mime, 0, nullptr);
    if (rc != 0) {
      console_report_error("Could not get icon info", static_cast<uint32_t>(rc));
      return 0;
    }
    const std::string path = icon_path("server", std::to_string(i), mime);
    rc = start_icon_download(k_server, path);
    if (rc < 0) continue;
    if (rc != 0) return 0;
    printf("g_is_download_callback_finished = %d\n", g_is_download_callback_finished.load());
    wait_download_finished();
    if (!np_message_append_data(message.get(), icon_item(path))) return 0;
  }
  sync();
  if (!send_built(message.get())) return 0;
  upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester np_icon_server - icon server data sent!!");
  return 1;
}

int np_icon_renderer(const np_message *request) noexcept {
  message_ptr message = new_message(request ? request->owner : nullptr, "icon", "renderer");
  if (!message) return 0;
  uint32_t total = 0;
  if (zr_dmrcp_get_count(console_renderer_list_context(), &total) != 0) return 0;
  char mime[256];
  for (uint32_t i = 0; i < total && !lcx_run_state_ended(); ++i) {
    zr_dmrcp_go_index(k_renderer, i);
    int32_t rc = zr_go_device_icon_index(k_renderer, 0);
    if (rc != 0) {
      console_report_error("Could not go to icon index", static_cast<uint32_t>(rc));
      return 0;
    }
    mime[0] = '\0';
    rc = zr_get_device_icon_info(k_renderer, nullptr, nullptr, sizeof mime, mime, 0, nullptr);
    if (rc != 0) {
      console_report_error("Could not get icon info", static_cast<uint32_t>(rc));
      return 0;
    }
    const std::string path = icon_path("renderer", std::to_string(i), mime);
    rc = start_icon_download(k_renderer, path);
    if (rc < 0) continue;
    if (rc != 0) return 0;
    // The file is complete only at the end of its transfer; wait for it
    // before the client is told the name.
    wait_download_finished();
    if (!np_message_append_data(message.get(), icon_item(path))) return 0;
  }
  return send_built(message.get());
}

int np_playlist_list(const np_message *request) noexcept {
  message_ptr message = new_message(request ? request->owner : nullptr, "list", "object");
  if (!message) return 0;
  uint32_t saved = 0;
  uint32_t total = 0;
  int32_t rc = zr_queue_get_index(k_renderer, &saved);
  if (rc != 0) console_report_error("Cannot get queue index", static_cast<uint32_t>(rc));
  rc = zr_queue_get_count(k_renderer, &total);
  // A queue that cannot be counted (no renderer answers) is not an empty one.
  if (rc != 0) {
    console_report_error("Cannot get queue count", static_cast<uint32_t>(rc));
    return 0;
  }
  char media_type[64];
  for (uint32_t i = 0; i < total; ++i) {
    if (zr_queue_go_index(k_renderer, i) != 0) return 0;
    if (zr_queue_extract_metadata(k_renderer, "MediaType", 0, sizeof media_type, media_type) != 0) return 0;
    if (zr_queue_extract_metadata(k_renderer, "Title", 0, output_size(), output()) != 0) return 0;
    if (!append_entry(message.get(), media_prefix(media_type), output())) return 0;
  }
  zr_queue_go_index(k_renderer, saved);
  return send_built(message.get());
}

int32_t console_queue_append_entry(uint32_t index) noexcept {
  int32_t rc = zr_dmscp_go_index(k_server, index);
  if (rc != 0) {
    console_report_error("Could not go to selected index", static_cast<uint32_t>(rc));
    return rc;
  }
  rc = zr_dmscp_get_bookmark(k_server, output_size(), output());
  if (rc != 0) {
    console_report_error("Could not get bookmark", static_cast<uint32_t>(rc));
    return rc;
  }
  uint32_t saved = 0;
  zr_queue_get_index(k_renderer, &saved);
  zr_queue_go_index(k_renderer, k_queue_end);
  rc = zr_queue_add_bookmark(k_renderer, output());
  if (rc != 0) {
    console_report_error("Could not add object to queue", static_cast<uint32_t>(rc));
    zr_queue_go_index(k_renderer, saved);
    return rc;
  }
  uint32_t total = 0;
  const int32_t counted = zr_queue_get_count(k_renderer, &total);
  if (counted != 0) console_report_error("Could not get num of items in queue", static_cast<uint32_t>(counted));
  console_pending_append("Added object %u to queue (in queue: %u)\n", static_cast<unsigned>(index),
                         static_cast<unsigned>(total));
  zr_queue_go_index(k_renderer, saved);
  return 0;
}

int np_playlist_append(const np_message *request) noexcept {
  for (int32_t n = 0; request && n < request->count; ++n) {
    const char *entry = item(request, n);
    if (!starts_with_digit(entry)) continue;
    if (console_queue_append_entry(leading_value(entry)) != 0) return 0;
  }
  return 1;
}

int np_play_direction(int32_t previous) noexcept {
  uint32_t index = 0;
  uint32_t pending = 0;
  int32_t rc = zr_queue_get_playindex(k_renderer, &index, &pending);
  if (rc != 0) {
    console_report_error("Cannot get play index", static_cast<uint32_t>(rc));
    return 0;
  }
  uint32_t target = 0;
  if (previous) {
    if (index == 0)
      puts("Restarting first song");
    else
      target = index - 1;
  } else {
    if (pending == 0) {
      puts("No more items to play");
      return zr_dmrcp_stop(k_renderer) == 0 ? 1 : 0;
    }
    target = index + 1;
  }
  printf("Skipping from index %u to %u\n", static_cast<unsigned>(index), static_cast<unsigned>(target));
  zr_dmrcp_stop(k_renderer);
  rc = zr_queue_go_index(k_renderer, target);
  if (rc != 0) {
    console_report_error("Cannot skip to index", static_cast<uint32_t>(rc));
    return 0;
  }
  console_save_renderer_bookmark(k_renderer);
  rc = zr_dmrcp_play(k_renderer, 0);
  if (rc != 0) console_report_error("Cannot resume playing after skip", static_cast<uint32_t>(rc));
  return rc == 0 ? 1 : 0;
}

// A renderer that does not answer the volume (gone, or without volume)
// fails the request; one without a mute state reads as not muted.
int np_volume_get(const np_message *request) noexcept {
  uint32_t percent = 0;
  int32_t muted = 0;
  const int32_t rc = zr_dmrcp_get_volume_percent(k_renderer, &percent);
  if (rc != 0) {
    console_report_error("Cannot get volume", static_cast<uint32_t>(rc));
    return 0;
  }
  if (zr_dmrcp_get_mute(k_renderer, &muted) != 0) muted = 0;
  message_ptr message = new_message(request ? request->owner : nullptr, "volume", "none");
  if (!message) return 0;
  const std::string volume = std::to_string(percent);
  const std::string mute_text = muted ? "1" : "0";
  if (!np_message_append_data(message.get(), volume.c_str()) ||
      !np_message_append_data(message.get(), mute_text.c_str()))
    return 0;
  return send_built(message.get());
}

// ---- Unsolicited frames ----

void send_server_list() noexcept {
  message_ptr message = new_message("main", "list", "server");
  if (!message) return;
  const zr_context list = g_console_state.server_list_context;
  zr_dmscp_go_home(list);
  uint32_t total = 0;
  zr_dmscp_get_count(list, &total);
  char udn[1024];
  for (uint32_t i = 0; i < total && !lcx_run_state_ended(); ++i) {
    if (zr_dmscp_go_index(list, i) != 0) return;
    console_save_server_bookmark(list);
    if (zr_dmscp_extract_metadata(list, "UDN", 0, sizeof udn, udn) != 0) return;
    dlna_device_add_to_message(0, udn, message.get());
  }
  if (!np_message_make_string(message.get())) return;
  np_message_print(message.get());
  np_send_message(message.get());
}

void send_renderer_list() noexcept {
  message_ptr message = renderer_list("main");
  if (!message || !np_message_make_string(message.get())) return;
  // Renderers found together (the console's own and the network's at
  // start) each have their event, and each event lists them all: a list
  // the client holds already is not sent again.
  std::lock_guard<std::mutex> guard(g_renderer_list_lock);
  if (g_renderer_list_sent == message->frame) return;
  np_message_print(message.get());
  if (np_send_message(message.get())) g_renderer_list_sent = message->frame;
}

void console_forget_renderer_list() noexcept {
  std::lock_guard<std::mutex> guard(g_renderer_list_lock);
  g_renderer_list_sent.clear();
}

void send_server_device_list(const char *udn) noexcept {
  message_ptr message = new_message("main", "icon", "server-device");
  if (!message || !udn) return;
  if (!dlna_device_add_to_message(0, udn, message.get())) return;
  if (!np_message_make_string(message.get())) return;
  np_message_print(message.get());
  np_send_message(message.get());
}

void download_icon(dlna_device *node) noexcept {
  if (!node || !node->id) return;
  upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester download_icon - icon of %s", node->id);
  // The search runs in the event context: the client's browse context must
  // not move under it from this thread.
  const zr_context context = g_console_state.event_server_context;
  zr_dmscp_go_home(context);
  uint32_t total = 0;
  zr_dmscp_get_count(context, &total);
  char udn[256];
  bool found = false;
  for (uint32_t i = 0; i < total && !lcx_run_state_ended() && !found; ++i) {
    zr_dmscp_go_home(context);
    zr_dmscp_go_index(context, i);
    zr_dmscp_go_directory(context);
    found = zr_dmscp_extract_metadata(context, "UDN", 0, sizeof udn, udn) == 0 && strcmp(udn, node->id) == 0;
  }
  if (!found) return;
  char mime[256] = "";
  if (zr_go_device_icon_index(context, 0) != 0 ||
      zr_get_device_icon_info(context, nullptr, nullptr, sizeof mime, mime, 0, nullptr) != 0)
    return;
  const std::string path = icon_path("server", udn, mime);
  // One icon download at a time; a stuck one is given up after the bound.
  const int32_t steps = CONSOLE_ICON_WAIT_SECONDS * 1000 / k_wait_step_ms;
  for (int32_t i = 0; i < steps && !g_is_download_icon_finished.load(); ++i) Sleep(k_wait_step_ms);
  g_is_download_icon_finished = 0;
  // The transfer's end hands the file to the server, or deletes it when the
  // server has left by then (console_device_icon_arrived): the wait below
  // only keeps one download at a time, and may give up before the end.
  if (start_icon_download(context, path, node->id) != 0) {
    upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester download_icon - Could not initiate icon download");
    g_is_download_icon_finished = 1;
    return;
  }
  const bool done = wait_download_finished();
  g_is_download_icon_finished = 1;
  g_is_download_callback_finished = 1;
  if (!done)
    printf("Icon of %s not received within %d s: still taken while the server is listed\n", node->id,
           static_cast<int>(CONSOLE_ICON_WAIT_SECONDS));
}

void console_device_icon_arrived(int32_t kind, const char *id, const char *path) noexcept {
  if (!id || !path) return;
  char *replaced = nullptr;
  if (!dlna_device_adopt_icon(kind, id, path, &replaced)) {
    // The device left before its icon arrived, whether the wait for it had
    // given up or not: nobody would ever name or delete the file.
    console_icons_remove(path);
    printf("Icon of %s arrived after it left: deleted\n", id);
    return;
  }
  // The device now shows an icon of another type, under another name: the
  // file of the old one is nobody's any more.
  std::unique_ptr<char, upnp_mem_deleter> old(replaced);
  if (old) console_icons_remove(old.get());
  if (kind == 0) send_server_device_list(id);
}

// ---- Event callbacks ----

int32_t lcx_server_callback(uint32_t, int32_t type, const char *bookmark) noexcept {
  ++count;
  console_state &state = g_console_state;
  std::string name;
  char udn[1024] = "";
  if (bookmark && zr_dmscp_go_bookmark(state.event_server_context, bookmark) == 0) {
    read_device_name(zr_dmscp_extract_metadata, state.event_server_context, &name);
    if (zr_dmscp_extract_metadata(state.event_server_context, "UDN", 0, sizeof udn, udn) != 0) udn[0] = '\0';
    // Network texts, printed to the console's output from here on.
    np_text_drop_controls(name);
    np_text_drop_controls(udn);
  }
  const zr_context contexts[] = {k_server, console_server_list_context()};
  char *saved[] = {state.server_bookmark, state.server_list_bookmark};
  for (int i = 0; i < 2; ++i) {
    under_console_lock([&] {
      int32_t level = -1;
      if (zr_dmscp_get_level(contexts[i], &level) == 0 && level == 0 &&
          zr_dmscp_go_bookmark(contexts[i], saved[i]) != 0)
        zr_dmscp_go_home(contexts[i]);
    });
  }
  state.selected_server_index = current_server_index();
  if (type == 4) {
    // A server that comes back (restarted, perhaps renamed) keeps its one
    // node under its UDN, with the name it has now.
    dlna_device *node = udn[0] ? dlna_device_put(0, name.c_str(), udn) : nullptr;
    send_server_list();
    download_icon(node);
  } else if (type == 2) {
    printf("-----> Last bookmark: %s\n", bookmark ? bookmark : "");
    // The server is gone from the library: its UDN is the bookmark's first
    // part.
    const char *cursor = bookmark;
    std::unique_ptr<char, upnp_mem_deleter> gone(zr_lcx_getNextBookmarkPart(&cursor));
    if (gone) {
      // Its icon file goes with it, whether it said byebye or its
      // announcements ran out: a network where servers come and go must
      // not fill the icon folder. The node leaves with the name of its file
      // in one step: an icon transfer ending on its own thread either gave
      // the file to the node before (deleted here) or finds the node gone
      // (and deletes the file itself).
      std::unique_ptr<char, upnp_mem_deleter> icon(dlna_device_take_id(0, gone.get()));
      if (icon) console_icons_remove(icon.get());
    }
    send_server_list();
  }
  return 0;
}

namespace {

// Whether the volume or mute of the context's renderer differs from what
// the client was last told (they are then taken as told); true when they
// cannot be read. One event of a network renderer carries Volume and Mute
// together (every event after a subscription does), and each gives its
// own keyword: the client hears of them once.
bool volume_is_news(zr_context context) {
  char UDN[256] = "";
  uint32_t percent = 0;
  int32_t mute = 0;
  const bool read = zr_dmrcp_get_bookmark(context, sizeof UDN, UDN) == 0 &&
                    zr_dmrcp_get_volume_percent(context, &percent) == 0 && zr_dmrcp_get_mute(context, &mute) == 0;
  std::lock_guard<std::mutex> guard(g_told_volume_lock);
  told_volume &told = g_told_volume;
  if (read && told.known && told.UDN == UDN && told.percent == percent && told.mute == mute) return false;
  told.known = read;
  told.UDN = UDN;
  told.percent = percent;
  told.mute = mute;
  return true;
}

void forget_told_volume() {
  std::lock_guard<std::mutex> guard(g_told_volume_lock);
  g_told_volume.known = false;
}

}  // namespace

int32_t lcx_renderer_callback(zr_context context, int32_t event, const char *text) noexcept {
  console_state &state = g_console_state;
  const bool device_event = event == 0x4001 || event == 0x4002;
  // A renderer that comes back is told of once more.
  if (device_event) forget_told_volume();
  const char *event_name = nullptr;
  char mode[128] = "";
  if (device_event) {
    event_name = event == 0x4001 ? "contact lost" : "detected";
    zr_dmrcp_ioctl(state.event_renderer_context, "DMRGetNetworkNotification", sizeof mode, mode);
  } else {
    upnp_log_debug_impl(LOG_SYSTEM, "lcx_tester lcx_renderer_callback - event 0x%x", static_cast<unsigned>(event));
    zr_dmrcp_ioctl(state.event_renderer_context, "DMRGetUpdateNotification", sizeof mode, mode);
    event_name = upnp_client_convert_transport_state(event);
  }
  const bool xml_mode = strcmp(mode, "DMRXmlNotification") == 0;
  if (xml_mode) {
    printf("****** Renderer %s event:\n", event_name ? event_name : "");
    upnp_xml_node *tree = text ? upnp_xml_parse(text) : nullptr;
    upnp_string *printed = tree ? upnp_xml_tree_to_string(tree, true, false) : nullptr;
    printf("%s\n", printed && printed->data ? printed->data : "<null>");
    upnp_string_free(printed);
    upnp_xml_release(tree);
    if (!device_event) return 0;
  } else {
    zr_context source = context;
    if (device_event) {
      source = state.event_renderer_context;
      zr_dmrcp_go_bookmark(source, text ? text : "");
    }
    std::string name;
    read_device_name(zr_dmrcp_extract_metadata, source, &name);
    char udn[1024] = "";
    if (zr_dmrcp_extract_metadata(source, "UDN", 0, sizeof udn, udn) != 0) udn[0] = '\0';
    np_text_drop_controls(name);
    np_text_drop_controls(udn);

    // A lost renderer's bookmark is its UDN; the library may no longer
    // describe it.
    if (event == 0x4001) dlna_device_remove_id(1, text ? text : "");
    if (event == 0x4002) {
      // A renderer found again (restarted, perhaps renamed) keeps its one
      // node under its UDN, with the name it has now.
      dlna_device_put(1, name.c_str(), udn);
      int32_t position = 0;
      for (const dlna_device *listed = DLNA_RENDERER_HEAD; listed; listed = listed->next, ++position)
        printf("** Renderer[%2d] name = '%s'\n                  id = '%s'\n", static_cast<int>(position),
               listed->name ? listed->name : "", listed->id ? listed->id : "");
    }
    printf("****** Renderer %s event for '%s'\n", event_name ? event_name : "", name.c_str());
    static const struct {
      const char *state;
      const char *frame;
    } k_state_frames[] = {{"PAUSED_PLAYBACK", "main dmr event 1 pause"},
                          {"PLAYING", "main dmr event 1 play"},
                          {"STOPPED", "main dmr event 1 stop"}};
    // Every event of a renderer carries its state, but only a change of
    // the state is said: a volume or track event of a playing renderer is
    // no second "play". The console's own renderer tells the client of its
    // changes itself.
    int32_t image = 0;
    const bool state_change = !device_event && same_text(text, "DmrChangedState") &&
                              zr_dmrcp_is_local_dmr(context, &image) != 1;
    for (const auto &row : k_state_frames) {
      if (!state_change || !same_text(event_name, row.state)) continue;
      message_ptr frame(np_message_new_with_string(row.frame));
      if (frame && np_message_make_string(frame.get())) np_send_message(frame.get());
    }
    if (!device_event) {
      printf("-----> %s\n", text ? text : "");
      if ((same_text(text, "DmrChangedVolume") || same_text(text, "DmrChangedMute")) && volume_is_news(context)) {
        message_ptr frame(np_message_new_with_string("main dmr event 1 volume"));
        if (frame && np_message_make_string(frame.get())) np_send_message(frame.get());
      }
      return 0;
    }
  }
  under_console_lock([&] { zr_dmrcp_go_bookmark(k_renderer, state.renderer_bookmark); });
  under_console_lock([&] { zr_dmrcp_go_bookmark(state.renderer_list_context, state.renderer_list_bookmark); });
  // The client learns of renderers that come and go as it learns of
  // servers.
  if (device_event) send_renderer_list();
  return 0;
}
