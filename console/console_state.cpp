#include "console_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "np_message.h"
#include "upnp_error.h"
#include "upnp_mem.h"
#include "zr_dmrcp_api.h"
#include "zr_dmscp.h"
#include "zr_dmscp_bookmark.h"
#include "zr_dmscp_nav.h"
#include "zr_lcx_ioctl.h"

console_state g_console_state = {};

w_socket *sock = nullptr;
std::atomic<int> is_socket_connected{0};
std::atomic<int> count{0};
dlna_device *DLNA_SERVER_HEAD = nullptr;
dlna_device *DLNA_RENDERER_HEAD = nullptr;
std::atomic<int> g_is_download_icon_finished{1};
std::atomic<int> g_is_download_callback_finished{1};

namespace {

// Frees a block of the accounting allocator; none does nothing.
void release(void *block) {
  if (block) upnp_free_impl(block);
}

// Guards the operator text: handlers on the main thread and printers
// called from the library's threads add to it.
std::mutex g_pending_lock;
// Guards the links and texts of both device lists: the notifier threads
// append and set icons while the main thread reads.
std::mutex g_device_lock;

dlna_device **head_of(int32_t kind) { return kind == 1 ? &DLNA_RENDERER_HEAD : &DLNA_SERVER_HEAD; }

int set_text(char **field, const char *text) {
  char *copy = text ? upnp_strdup_impl(text) : nullptr;
  if (text && !copy) return 0;
  std::lock_guard<std::mutex> guard(g_device_lock);
  release(*field);
  *field = copy;
  return 1;
}

void free_list(dlna_device **head) {
  std::lock_guard<std::mutex> guard(g_device_lock);
  while (*head) {
    dlna_device *next = (*head)->next;
    dlna_device_free(*head);
    *head = next;
  }
}

// Copies a context's bookmark into saved under the console lock; the copy
// is made only when the whole bookmark could be read.
template <typename Reader>
void save_bookmark(char *saved, Reader read) {
  if (!upnp_client_lock_mutex(&g_console_state.console_lock, 0)) return;
  char bookmark[CONSOLE_BOOKMARK_SIZE] = "";
  if (read(bookmark) == 0) snprintf(saved, CONSOLE_BOOKMARK_SIZE, "%s", bookmark);
  upnp_client_unlock_mutex(g_console_state.console_lock);
}

}  // namespace

namespace {

// A list context read under the console lock; fallback when the lock
// cannot be had.
zr_context locked_context(const zr_context &field, zr_context fallback) {
  if (!upnp_client_lock_mutex(&g_console_state.console_lock, 0)) return fallback;
  const zr_context context = field;
  upnp_client_unlock_mutex(g_console_state.console_lock);
  return context;
}

}  // namespace

zr_context console_server_list_context() noexcept {
  return locked_context(g_console_state.server_list_context, CONSOLE_SERVER_CONTEXT);
}

zr_context console_renderer_list_context() noexcept {
  return locked_context(g_console_state.renderer_list_context, CONSOLE_RENDERER_CONTEXT);
}

void console_set_list_contexts(zr_context server, zr_context renderer) noexcept {
  // Forced: the contexts are also put back while the control point goes
  // down, when an unforced lock is refused.
  if (!upnp_client_lock_mutex(&g_console_state.console_lock, 1)) return;
  g_console_state.server_list_context = server;
  g_console_state.renderer_list_context = renderer;
  upnp_client_unlock_mutex(g_console_state.console_lock);
}

int32_t console_state_init() noexcept {
  console_state &state = g_console_state;
  state = console_state{};
  state.output_size = CONSOLE_OUTPUT_SIZE;
  state.event_renderer_context = CONSOLE_RENDERER_CONTEXT;
  state.server_list_context = CONSOLE_SERVER_CONTEXT;
  state.renderer_list_context = CONSOLE_RENDERER_CONTEXT;
  state.page_size = CONSOLE_PAGE_SIZE;
  state.listing_verbosity = CONSOLE_LISTING_VERBOSITY;
  state.output_buffer = static_cast<char *>(upnp_malloc_impl(CONSOLE_OUTPUT_SIZE));
  state.console_lock = upnp_client_create_mutex(0);
  if (!state.output_buffer || !state.console_lock) {
    console_state_release();
    return 8;
  }
  state.output_buffer[0] = '\0';
  g_is_download_icon_finished = 1;
  g_is_download_callback_finished = 1;
  return 0;
}

void console_state_release() noexcept {
  console_state &state = g_console_state;
  state.output_size = 0;
  release(state.output_buffer);
  state.output_buffer = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_pending_lock);
    upnp_string_safe_free(&state.pending_output);
  }
  if (state.console_lock) upnp_client_delete_mutex(&state.console_lock, 0);
  state.console_lock = nullptr;
  free_list(&DLNA_SERVER_HEAD);
  free_list(&DLNA_RENDERER_HEAD);
}

int32_t lcx_run_state_ended() noexcept {
  char state[64] = "";
  zr_lcx_ioctl(nullptr, "GetLCXRunState", sizeof state, state);
  return strcmp(state, "Terminating") == 0 || strcmp(state, "Stopped") == 0 ? 1 : 0;
}

void console_report_error(const char *what, uint32_t code) noexcept {
  const char *text = upnp_get_errmsg(static_cast<int>(code));
  fprintf(stderr, "*** %s: %u - %s\n", what ? what : "", static_cast<unsigned>(code), text ? text : "");
}

void console_pending_append(const char *format, ...) noexcept {
  char stack[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(stack, sizeof stack, format, args);
  va_end(args);
  if (n < 0) return;
  char *text = stack;
  char *heap = nullptr;
  if (static_cast<size_t>(n) >= sizeof stack) {
    heap = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(n) + 1));
    if (!heap) return;
    va_start(args, format);
    vsnprintf(heap, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    text = heap;
  }
  {
    std::lock_guard<std::mutex> guard(g_pending_lock);
    g_console_state.pending_output = upnp_string_concat(g_console_state.pending_output, text);
  }
  release(heap);
}

void console_pending_flush() noexcept {
  upnp_string *text = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_pending_lock);
    text = g_console_state.pending_output;
    g_console_state.pending_output = nullptr;
  }
  if (text && text->data) fputs(text->data, stdout);
  upnp_string_free(text);
}

void console_save_server_bookmark(zr_context context) noexcept {
  int32_t level = -1;
  if (zr_dmscp_get_level(context, &level) != 0 || level != 0) return;
  char *saved = context == CONSOLE_SERVER_CONTEXT ? g_console_state.server_bookmark
                                                   : g_console_state.server_list_bookmark;
  save_bookmark(saved, [context](char *out) { return zr_dmscp_get_bookmark(context, CONSOLE_BOOKMARK_SIZE, out); });
}

void console_save_renderer_bookmark(zr_context context) noexcept {
  char *saved = context == CONSOLE_RENDERER_CONTEXT ? g_console_state.renderer_bookmark
                                                     : g_console_state.renderer_list_bookmark;
  save_bookmark(saved, [context](char *out) { return zr_dmrcp_get_bookmark(context, CONSOLE_BOOKMARK_SIZE, out); });
}

dlna_device *dlna_device_new() noexcept {
  auto *node = static_cast<dlna_device *>(upnp_calloc_impl(1, sizeof(dlna_device)));
  if (!node) return nullptr;
  node->icon = upnp_strdup_impl("no-icon");
  if (!node->icon) {
    release(node);
    return nullptr;
  }
  return node;
}

int dlna_device_set_id(dlna_device *node, const char *text) noexcept { return node ? set_text(&node->id, text) : 0; }
int dlna_device_set_icon(dlna_device *node, const char *text) noexcept { return node ? set_text(&node->icon, text) : 0; }

int dlna_device_append(dlna_device *node) noexcept {
  if (!node) return 0;
  std::lock_guard<std::mutex> guard(g_device_lock);
  node->next = nullptr;
  dlna_device **link = head_of(node->kind);
  while (*link) link = &(*link)->next;
  *link = node;
  return 1;
}

int dlna_device_add_to_message(int32_t kind, const char *id, np_message *message) noexcept {
  if (!id || !message) return 0;
  std::lock_guard<std::mutex> guard(g_device_lock);
  for (dlna_device *node = *head_of(kind); node; node = node->next) {
    if (!node->id || strcmp(node->id, id) != 0) continue;
    return np_message_append_data(message, node->name ? node->name : "") &&
                   np_message_append_data(message, node->id) &&
                   np_message_append_data(message, node->icon ? node->icon : "no-icon")
               ? 1
               : 0;
  }
  return 0;
}

void dlna_device_free(dlna_device *node) noexcept {
  if (!node) return;
  release(node->name);
  release(node->id);
  release(node->icon);
  release(node);
}

dlna_device *dlna_device_put(int32_t kind, const char *name, const char *id) noexcept {
  if (!id) return nullptr;
  char *name_copy = upnp_strdup_impl(name ? name : "");
  if (!name_copy) return nullptr;
  {
    std::lock_guard<std::mutex> guard(g_device_lock);
    for (dlna_device *node = *head_of(kind); node; node = node->next) {
      if (!node->id || strcmp(node->id, id) != 0) continue;
      release(node->name);
      node->name = name_copy;
      return node;
    }
  }
  dlna_device *node = dlna_device_new();
  if (!node || !dlna_device_set_id(node, id)) {
    release(name_copy);
    dlna_device_free(node);
    return nullptr;
  }
  node->kind = kind;
  node->name = name_copy;
  // The notifier thread of a kind is the only one that puts and removes
  // its nodes, so nothing listed the id in between.
  dlna_device_append(node);
  return node;
}

namespace {

// Unlinks and frees every node of kind with UDN id under one hold of the
// lists' lock; the first icon path one of them named goes to *icon when
// icon is not none (handed over rather than copied: the file it names must
// be deleted even when no memory is left). Returns how many nodes went.
int unlink_id(int32_t kind, const char *id, char **icon) {
  if (icon) *icon = nullptr;
  if (!id) return 0;
  dlna_device *gone = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_device_lock);
    for (dlna_device **link = head_of(kind); *link;) {
      dlna_device *node = *link;
      if (!node->id || strcmp(node->id, id) != 0) {
        link = &node->next;
        continue;
      }
      if (icon && !*icon && node->icon && strcmp(node->icon, "no-icon") != 0) {
        *icon = node->icon;
        node->icon = nullptr;
      }
      *link = node->next;
      node->next = gone;
      gone = node;
    }
  }
  int removed = 0;
  for (; gone; ++removed) {
    dlna_device *next = gone->next;
    dlna_device_free(gone);
    gone = next;
  }
  return removed;
}

}  // namespace

int dlna_device_remove_id(int32_t kind, const char *id) noexcept { return unlink_id(kind, id, nullptr); }

char *dlna_device_take_id(int32_t kind, const char *id) noexcept {
  char *icon = nullptr;
  unlink_id(kind, id, &icon);
  return icon;
}

int dlna_device_adopt_icon(int32_t kind, const char *id, const char *path, char **replaced) noexcept {
  if (replaced) *replaced = nullptr;
  if (!id || !path) return 0;
  char *copy = upnp_strdup_impl(path);
  if (!copy) return 0;
  std::lock_guard<std::mutex> guard(g_device_lock);
  for (dlna_device *node = *head_of(kind); node; node = node->next) {
    if (!node->id || strcmp(node->id, id) != 0) continue;
    const bool other_file = node->icon && strcmp(node->icon, "no-icon") != 0 && strcmp(node->icon, path) != 0;
    if (replaced && other_file) {
      *replaced = node->icon;
    } else {
      release(node->icon);
    }
    node->icon = copy;
    return 1;
  }
  release(copy);
  return 0;
}

char *dlna_device_icon_copy(int32_t kind, const char *id) noexcept {
  if (!id) return nullptr;
  std::lock_guard<std::mutex> guard(g_device_lock);
  for (dlna_device *node = *head_of(kind); node; node = node->next)
    if (node->id && strcmp(node->id, id) == 0)
      return node->icon && strcmp(node->icon, "no-icon") != 0 ? upnp_strdup_impl(node->icon) : nullptr;
  return nullptr;
}

int dlna_device_drop_icon(const char *path) noexcept {
  if (!path) return 0;
  int changed = 0;
  std::lock_guard<std::mutex> guard(g_device_lock);
  for (dlna_device *head : {DLNA_SERVER_HEAD, DLNA_RENDERER_HEAD}) {
    for (dlna_device *node = head; node; node = node->next) {
      if (!node->icon || strcmp(node->icon, path) != 0) continue;
      // Without memory for the new text the node keeps the old name of a
      // file that is gone: the client then finds no icon there, as it
      // would for "no-icon".
      char *copy = upnp_strdup_impl("no-icon");
      if (!copy) continue;
      release(node->icon);
      node->icon = copy;
      ++changed;
    }
  }
  return changed;
}
