#include "upnp_socket_timeout.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_thread.h"

struct SocketTimeout {
  int socket;
  uint64_t deadline;  // getSystemTime milliseconds
  SocketTimeout *next;
};

namespace {

constexpr int k_release_thread_priority = 5;

// Ordered by deadline, earliest first. Both only change under the
// process-wide lock.
SocketTimeout *g_head = nullptr;
bool g_thread_started = false;

struct global_lock {
  upnp_net_hooks hooks = upnp_net_get_hooks();
  bool held = hooks.global_lock && hooks.global_unlock && hooks.global_lock();
  ~global_lock() {
    if (held) hooks.global_unlock();
  }
};

bool servers_running() {
  upnp_net_hooks hooks = upnp_net_get_hooks();
  return hooks.server_running && hooks.server_running() == 1;
}

void close_socket(int socket) {
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

// Frees every entry without closing its socket; the owners close them.
void free_all() {
  while (g_head) {
    SocketTimeout *entry = g_head;
    g_head = entry->next;
    upnp_free_impl(entry);
  }
}

// Unlinks the head when its deadline has passed. Returns it (the caller
// closes and frees it outside the lock), or null with the time to wait.
// The look and the unlink happen under one hold of the lock, so a head
// released in between is never closed by mistake.
SocketTimeout *take_expired(uint64_t *wait) {
  *wait = UPNP_SOCKET_TIMEOUT_TICK_MS;
  if (!g_head) return nullptr;
  uint64_t now = getSystemTime();
  if (now < g_head->deadline) {
    uint64_t rest = g_head->deadline - now;
    if (rest < *wait) *wait = rest;
    return nullptr;
  }
  SocketTimeout *entry = g_head;
  g_head = entry->next;
  return entry;
}

}  // namespace

SocketTimeout *upnp_enforce_socket_timeout(uint32_t milliseconds, int socket) noexcept {
  if (milliseconds == 0 || socket == -1) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "[Error] - LOG_SYSTEM: createSocketTimeout(): Invalid parameters");
    return nullptr;
  }
  auto *entry = static_cast<SocketTimeout *>(upnp_malloc_impl(sizeof(SocketTimeout)));
  if (!entry) {
    char text[128];
    snprintf(text, sizeof text, "[Critical] - LOG_SYSTEM:createSocketTimeout(): Failed to allocate %u bytes",
             static_cast<unsigned>(sizeof(SocketTimeout)));
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_CRITICAL, "%s", text);
    upnp_print_message_to_console(LOG_LEVEL_CRITICAL, LOG_SYSTEM, "%s", text);
    upnp_log_shutdown_on_critical_error();
    return nullptr;
  }
  entry->socket = socket;
  entry->deadline = getSystemTime() + milliseconds;
  entry->next = nullptr;

  global_lock lock;
  if (!lock.held) {
    upnp_free_impl(entry);
    return nullptr;
  }
  if (!g_head || g_head->deadline >= entry->deadline) {
    entry->next = g_head;
    g_head = entry;
  } else {
    SocketTimeout *before = g_head;
    while (before->next && before->next->deadline <= entry->deadline) before = before->next;
    entry->next = before->next;
    before->next = entry;
  }
  if (!g_thread_started) {
    g_thread_started = true;
    if (upnp_start_thread(SocketRelease, nullptr, k_release_thread_priority) == 0) g_thread_started = false;
  }
  return entry;
}

int upnp_release_socket_timeout(SocketTimeout *handle, int close_flag) noexcept {
  if (!handle) return 0;
  bool found = false;
  {
    global_lock lock;
    if (!lock.held) {
      // Without the lock the list is gone with the servers; whatever is
      // still armed is freed, and the sockets stay with their owners.
      return 1;
    }
    // Compared by identity only: an entry the thread has freed is never
    // touched through the handle.
    for (SocketTimeout **link = &g_head; *link; link = &(*link)->next) {
      if (*link == handle) {
        *link = handle->next;
        found = true;
        break;
      }
    }
  }
  if (!found) return 1;
  int socket = handle->socket;
  upnp_free_impl(handle);
  if (!close_flag) return 0;
  close_socket(socket);
  return 1;
}

void *SocketRelease(void *) {
  upnp_init_thread("SocketRelease");
  for (;;) {
    while (servers_running()) {
      uint64_t wait;
      SocketTimeout *expired;
      {
        global_lock lock;
        if (!lock.held) break;
        expired = take_expired(&wait);
        // Shut down, never closed, here: the owner may still be in a call on
        // the socket, and a descriptor closed under it could be reused by
        // another thread's new socket before that call returns. The shut-down
        // ends the call; the owner closes the socket afterwards.
        if (expired) shutdown(expired->socket, SHUT_RDWR);
      }
      if (!expired) {
        Sleep(static_cast<uint32_t>(wait));
        continue;
      }
      upnp_free_impl(expired);
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "LOG_SYSTEM:releaseSocketTimeout(): Socket shut down by thread");
    }
    global_lock lock;
    if (lock.held && g_head && servers_running()) continue;
    // The servers stopped (or their lock is gone): the owners close their
    // own sockets, and the next arming starts a new thread.
    free_all();
    g_thread_started = false;
    break;
  }
  upnp_end_thread();
}
