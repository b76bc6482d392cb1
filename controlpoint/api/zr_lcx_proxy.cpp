#include "zr_lcx_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "http_client.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_client_list.h"
#include "upnp_client_util.h"
#include "upnp_control.h"
#include "upnp_cp_ini_file.h"
#include "upnp_ini_file.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_thread.h"
#include "zr_dmrcp.h"
#include "zr_dmscp.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_ldmr.h"

namespace {

// The mode is one word read without the lock by every thread.
std::atomic<uint32_t> g_mode{ZR_LCX_PROXY_STANDALONE};
upnp_client_mutex *g_proxy_mutex = nullptr;
// Guarded by the proxy mutex.
char *g_url = nullptr;
int32_t g_connected = 0;
uint32_t g_option = ZR_LCX_PROXY_OPTION_DEFAULT;

// Every start of the polling thread gets a new number; a thread whose
// number is no longer the latest leaves, so that a quick reconnection
// never leaves two threads polling. The engine restarts of the threads run
// one at a time, and the leaving thread switches the engine back only when
// no newer thread took over.
std::atomic<uint32_t> g_poll_generation{0};
std::mutex g_poll_transition;
// Held (inside the transition lock) while a polling thread stops and starts
// the engine; the library's stop takes it before it stops the engine, so
// that no restart runs alongside the stop or follows it.
std::mutex g_engine_switch;

const int32_t k_priority_polling = 5;

bool mobile_family(uint32_t mode) {
  return mode == ZR_LCX_PROXY_MOBILE || mode == ZR_LCX_PROXY_MOBILE_OFFLINE || mode == ZR_LCX_PROXY_MOBILE_DISCOVERY;
}

struct mode_name {
  const char *name;
  uint32_t mode;
};

const mode_name k_setter[] = {
    {"Standalone", ZR_LCX_PROXY_STANDALONE},
    {"Mobile", ZR_LCX_PROXY_MOBILE},
    {"Stationary", ZR_LCX_PROXY_STATIONARY},
};

const mode_name k_getter[] = {
    {"Standalone", ZR_LCX_PROXY_STANDALONE}, {"Stationary", ZR_LCX_PROXY_STATIONARY},
    {"Mobile", ZR_LCX_PROXY_MOBILE},         {"Mobile Offline", ZR_LCX_PROXY_MOBILE_OFFLINE},
    {"Mobile Discovery", ZR_LCX_PROXY_MOBILE_DISCOVERY},
};

const uint32_t k_options[] = {1, 16, 256};

// A copy of the URL for one request: 0, 11 without the lock, 701 without
// URL, 8 without memory.
int32_t copy_url(char **out) {
  *out = nullptr;
  if (!upnp_client_lock_mutex(&g_proxy_mutex, 0)) return UPNP_CLIENT_GOING_DOWN;
  int32_t rc = UPNP_CLIENT_TRANSITION_NOT_AVAILABLE;
  if (g_url) {
    *out = upnp_strdup_impl(g_url);
    rc = *out ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_client_unlock_mutex(g_proxy_mutex);
  return rc;
}

void close_connection(int socket) {
  if (socket < 0) return;
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

// Opens a connection to url and sends the document; the socket, or -1
// with nothing left open.
int send_document(const char *url, const char *text, size_t length) {
  const int socket = HTTP_open(url);
  if (socket < 0) return -1;
  if (HTTP_post_header(socket, url, ZR_LCX_PROXY_CONTENT_TYPE, static_cast<int64_t>(length), 0, nullptr) != 0 ||
      upnp_send(socket, text, static_cast<int64_t>(length)) < 0) {
    close_connection(socket);
    return -1;
  }
  return socket;
}

void empty_device_lists() {
  (void)zr_dmrcp_remove_all_renderers(1);
  (void)zr_dmscp_remove_all_servers();
}

// Switches the stationary's event queueing for this client (the answer
// does not matter).
void send_polling_switch(bool enable) {
  char command[sizeof ZR_LCX_PROXY_CHANGE_POLLING + 8];
  snprintf(command, sizeof command, ZR_LCX_PROXY_CHANGE_POLLING, enable ? "true" : "false");
  (void)zr_lcx_proxy_request_string(command, nullptr);
}

// Whatever the stationary held before the switch is of no use afterwards,
// and neither are the lists built from it.
void change_polling(bool enable) {
  send_polling_switch(enable);
  empty_device_lists();
}

bool may_poll() { return g_mode.load() == ZR_LCX_PROXY_MOBILE && !zr_lcx_is_terminating(); }

bool is_latest(uint32_t generation) { return g_poll_generation.load() == generation; }

void register_local_renderers() {
  zr_ldmr_register();
  zr_ldmr_img_register();
}

int32_t start_polling_thread() {
  const uint32_t generation = g_poll_generation.fetch_add(1) + 1;
  void *argument = reinterpret_cast<void *>(static_cast<uintptr_t>(generation));
  if (upnp_start_thread(zr_lcx_proxy_polling_thread, argument, k_priority_polling)) return UPNP_CLIENT_OK;
  upnp_log_err_impl(LOG_PLUGIN, "[LCX] The event polling thread did not start");
  return UPNP_CLIENT_FAILED;
}

// The decimal value of a child element; 0 when it is missing.
uint32_t child_number(const upnp_xml_node *root, const char *name) {
  for (const upnp_xml_node *child = root->child; child; child = child->next)
    if (child->name && std::strcmp(child->name, name) == 0) return child->value ? upnp_atoui(child->value) : 0;
  return 0;
}

bool has_child(const upnp_xml_node *root, const char *name) {
  for (const upnp_xml_node *child = root->child; child; child = child->next)
    if (child->name && std::strcmp(child->name, name) == 0) return true;
  return false;
}

}  // namespace

// ---- Lifecycle ----

int32_t zr_lcx_proxy_init() noexcept {
  if (!g_proxy_mutex) g_proxy_mutex = upnp_client_create_mutex(0);
  return g_proxy_mutex ? 0 : UPNP_CLIENT_OUT_OF_MEMORY;
}

int32_t zr_lcx_proxy_server_init() noexcept { return 0; }
int32_t zr_lcx_proxy_client_init() noexcept { return 0; }

int32_t zr_lcx_proxy_exit() noexcept {
  const bool held = upnp_client_lock_mutex(&g_proxy_mutex, 1) != 0;
  g_mode.store(ZR_LCX_PROXY_STANDALONE);
  zr_lcx__free(g_url);
  g_url = nullptr;
  g_connected = 0;
  if (held) upnp_client_delete_mutex(&g_proxy_mutex, 1);
  return 0;
}

// ---- Mode ----

uint32_t zr_lcx_get_proxy_mode() noexcept { return g_mode.load(); }

int32_t zr_lcx_is_proxy_client(int32_t strict) noexcept {
  const uint32_t mode = g_mode.load();
  return strict ? mode == ZR_LCX_PROXY_MOBILE : mobile_family(mode);
}

int32_t zr_lcx_proxy_in_detection() noexcept { return g_mode.load() == ZR_LCX_PROXY_MOBILE_DISCOVERY; }
int32_t zr_lcx_is_standalone() noexcept { return g_mode.load() == ZR_LCX_PROXY_STANDALONE; }
int32_t zr_lcx_is_stationary() noexcept { return g_mode.load() == ZR_LCX_PROXY_STATIONARY; }
int32_t zr_lcx_is_mobile_offline() noexcept { return g_mode.load() == ZR_LCX_PROXY_MOBILE_OFFLINE; }

int32_t zr_lcx_set_proxy_mode(uint32_t mode) noexcept {
  const uint32_t current = g_mode.load();
  if (mode == current) return 0;
  // The mobile sub-modes change only with the URL.
  if (mobile_family(mode) && mobile_family(current)) return 0;
  if (mode == ZR_LCX_PROXY_STANDALONE) {
    g_mode.store(ZR_LCX_PROXY_STANDALONE);
    // The stationary stops queueing events for this client while its URL
    // is still known: the polling thread leaves only after it is cleared.
    if (current == ZR_LCX_PROXY_MOBILE) send_polling_switch(false);
    zr_lcx_set_proxy_url(nullptr);
    return 0;
  }
  if (mode == ZR_LCX_PROXY_MOBILE && current == ZR_LCX_PROXY_STANDALONE) {
    // Offline until a stationary answers; a URL stored while standalone is
    // checked now.
    g_mode.store(ZR_LCX_PROXY_MOBILE_OFFLINE);
    char *url = zr_lcx_get_proxy_url();
    const int32_t rc = url ? zr_lcx_set_proxy_url(url) : UPNP_CLIENT_OK;
    zr_lcx__free(url);
    return rc;
  }
  upnp_log_info_impl(LOG_PLUGIN, "[LCX] Invalid proxy mode: %u", static_cast<unsigned>(mode));
  return UPNP_CLIENT_INVALID_PARAMETER;
}

// ---- Stationary URL ----

int32_t zr_lcx_set_proxy_ip(const char *ip, uint32_t port) noexcept {
  if (!ip || !*ip) return UPNP_CLIENT_INVALID_PARAMETER;
  if (port == 0) {
    const int32_t setting = upnp_ini_file_getInt(UPNP_INI_KEY_HTTPPORT);
    port = setting > 0 ? static_cast<uint32_t>(setting) : ZR_LCX_PROXY_DEFAULT_PORT;
  }
  char *url = upnp_string_format("http://%s:%u%s", ip, static_cast<unsigned>(port), ZR_LCX_PROXY_COMMAND_PATH);
  if (!url) return UPNP_CLIENT_OUT_OF_MEMORY;
  const int32_t rc = zr_lcx_set_proxy_url(url);
  zr_lcx__free(url);
  return rc;
}

int32_t zr_lcx_set_proxy_url(const char *url) noexcept {
  if (!upnp_client_lock_mutex(&g_proxy_mutex, 0)) return UPNP_CLIENT_GOING_DOWN;
  const int32_t was_connected = g_connected;
  g_connected = 0;
  zr_lcx__free(g_url);
  g_url = url ? upnp_strdup_impl(url) : nullptr;
  const bool copy_failed = url && !g_url;
  if (!g_url) {
    uint32_t expected = ZR_LCX_PROXY_MOBILE;
    if (!g_mode.compare_exchange_strong(expected, ZR_LCX_PROXY_MOBILE_OFFLINE)) {
      expected = ZR_LCX_PROXY_MOBILE_DISCOVERY;
      g_mode.compare_exchange_strong(expected, ZR_LCX_PROXY_MOBILE_OFFLINE);
    }
  }
  upnp_client_unlock_mutex(g_proxy_mutex);
  if (copy_failed) return UPNP_CLIENT_OUT_OF_MEMORY;
  if (!url || !mobile_family(g_mode.load())) return UPNP_CLIENT_OK;

  g_mode.store(ZR_LCX_PROXY_MOBILE);
  char *answer = nullptr;
  const int32_t code = zr_lcx_proxy_request(ZR_LCX_PROXY_CHECK_COMMAND, &answer);
  const bool passed = code == UPNP_CLIENT_OK && answer && std::strstr(answer, "code=\"0\"");
  if (!passed)
    upnp_log_err_impl(LOG_PLUGIN, "[LCX]: Invalid response from LCX proxy: %s", answer ? answer : "<null>");
  zr_lcx__free(answer);
  if (!passed) {
    zr_lcx_set_proxy_url(nullptr);
    return UPNP_CLIENT_DEVICE_GONE;
  }
  if (!upnp_client_lock_mutex(&g_proxy_mutex, 0)) return UPNP_CLIENT_GOING_DOWN;
  // A forwarding failure of another thread may have given the stationary
  // up while it was being checked.
  const bool still_set = g_url != nullptr;
  g_connected = still_set ? 1 : 0;
  upnp_client_unlock_mutex(g_proxy_mutex);
  if (!still_set) return UPNP_CLIENT_DEVICE_GONE;
  if (was_connected) return UPNP_CLIENT_OK;
  const int32_t rc = start_polling_thread();
  // Without its thread the connection would forward commands but never
  // hear of the stationary's devices: it is given up.
  if (rc != UPNP_CLIENT_OK) zr_lcx_set_proxy_url(nullptr);
  return rc;
}

char *zr_lcx_get_proxy_url() noexcept {
  if (!upnp_client_lock_mutex(&g_proxy_mutex, 0)) return nullptr;
  char *copy = g_url ? upnp_strdup_impl(g_url) : nullptr;
  upnp_client_unlock_mutex(g_proxy_mutex);
  return copy;
}

int32_t zr_lcx_set_proxy_option(uint32_t value) noexcept {
  bool known = false;
  for (uint32_t option : k_options) known = known || option == value;
  if (!known) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!upnp_client_lock_mutex(&g_proxy_mutex, 0)) return UPNP_CLIENT_GOING_DOWN;
  g_option = value;
  upnp_client_unlock_mutex(g_proxy_mutex);
  return UPNP_CLIENT_OK;
}

uint32_t zr_lcx_get_proxy_option() noexcept {
  if (!upnp_client_lock_mutex(&g_proxy_mutex, 0)) return ZR_LCX_PROXY_OPTION_DEFAULT;
  const uint32_t value = g_option;
  upnp_client_unlock_mutex(g_proxy_mutex);
  return value;
}

// ---- Forwarding ----

int32_t zr_lcx_proxy_read_answer(int socket, upnp_string **answer) noexcept {
  if (!answer) return UPNP_CLIENT_INVALID_PARAMETER;
  *answer = nullptr;
  char *header = static_cast<char *>(upnp_malloc_impl(ZR_LCX_PROXY_HEADER_SIZE));
  if (!header) return UPNP_CLIENT_OUT_OF_MEMORY;
  int32_t rc = UPNP_CLIENT_BAD_RESPONSE;
  if (HTTP_get_header(socket, header, ZR_LCX_PROXY_HEADER_SIZE) > 0) {
    const int status = HTTP_parse_header_response(header);
    // Only a real HTTP status passes through as the result: a small number
    // would read as one of the library's own codes (0 as success).
    if (status < 100 || status > 599) {
      rc = UPNP_CLIENT_BAD_RESPONSE;
    } else if (status != 200) {
      rc = status;
    } else {
      HTTP_body_status body_status = HTTP_BODY_OK;
      upnp_string *body = HTTP_receive_body_limited(socket, header, ZR_LCX_PROXY_MAX_ANSWER, &body_status);
      if (body_status == HTTP_BODY_NO_MEMORY) {
        rc = UPNP_CLIENT_OUT_OF_MEMORY;
      } else if (body_status == HTTP_BODY_TOO_LARGE) {
        upnp_log_err_impl(LOG_PLUGIN, "LCX: Answer of the stationary over %ld bytes refused",
                          static_cast<long>(ZR_LCX_PROXY_MAX_ANSWER));
      } else if (body_status == HTTP_BODY_OK && body && body->length > 0) {
        *answer = body;
        body = nullptr;
        rc = UPNP_CLIENT_OK;
      }
      upnp_string_free(body);
    }
  }
  upnp_free_impl(header);
  return rc;
}

int32_t zr_lcx_proxy_request_string(const char *text, upnp_string **answer) noexcept {
  if (answer) *answer = nullptr;
  if (!text || !*text) return UPNP_CLIENT_INVALID_PARAMETER;
  const size_t length = std::strlen(text);
  char *url = nullptr;
  int socket = -1;
  for (int attempt = 0; socket < 0; ++attempt) {
    const int32_t rc = copy_url(&url);
    if (rc != UPNP_CLIENT_OK) return rc;
    socket = send_document(url, text, length);
    if (socket >= 0) break;
    zr_lcx__free(url);
    url = nullptr;
    if (attempt == 0) {
      upnp_log_err_impl(LOG_PLUGIN, "LCX: No response from stationary - retrying");
      continue;
    }
    upnp_log_err_impl(LOG_PLUGIN, "LCX: No response from stationary - disabling it");
    zr_lcx_set_proxy_url(nullptr);
    upnp_cp_renew_device_lists();
    return UPNP_CLIENT_DEVICE_GONE;
  }
  upnp_string *body = nullptr;
  const int32_t rc = zr_lcx_proxy_read_answer(socket, &body);
  close_connection(socket);
  zr_lcx__free(url);
  if (answer)
    *answer = body;
  else
    upnp_string_free(body);
  return rc;
}

int32_t zr_lcx_proxy_request(const char *text, char **answer) noexcept {
  if (!answer) return UPNP_CLIENT_INVALID_PARAMETER;
  *answer = nullptr;
  upnp_string *body = nullptr;
  int32_t rc = zr_lcx_proxy_request_string(text, &body);
  if (body && body->data) {
    *answer = upnp_strdup_impl(body->data);
    if (!*answer) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_string_free(body);
  return rc;
}

// ---- Event polling ----

int32_t zr_lcx_proxy_read_poll_answer(const char *text, zr_lcx_proxy_router router, void (*drop_previous)(),
                                      zr_lcx_proxy_poll_result *result) noexcept {
  if (!result) return UPNP_CLIENT_INVALID_PARAMETER;
  *result = zr_lcx_proxy_poll_result{};
  upnp_xml_node *root = text ? upnp_xml_parse(text) : nullptr;
  if (!root) return UPNP_CLIENT_BAD_RESPONSE;
  result->returned = child_number(root, "NumberReturned");
  result->total = child_number(root, "TotalMatches");
  result->drop_previous = has_child(root, "DropPrevious") ? 1 : 0;
  // What was listed before the stationary dropped its queue goes first,
  // so that the events of this answer rebuild the lists.
  if (result->drop_previous && drop_previous) drop_previous();
  if (result->returned > 0)
    for (const upnp_xml_node *child = root->child; child; child = child->next) {
      if (!child->child) continue;
      ++result->routed;
      if (router) router(child);
    }
  upnp_xml_release(root);
  return UPNP_CLIENT_OK;
}

int32_t zr_lcx_proxy_poll(const char *command, zr_lcx_proxy_router router) noexcept {
  for (uint32_t round = 0; round <= ZR_LCX_PROXY_POLL_REPEATS && may_poll(); ++round) {
    char *answer = nullptr;
    int32_t rc = zr_lcx_proxy_request(command, &answer);
    zr_lcx_proxy_poll_result result = {};
    if (rc == UPNP_CLIENT_OK) rc = zr_lcx_proxy_read_poll_answer(answer, router, empty_device_lists, &result);
    zr_lcx__free(answer);
    if (rc != UPNP_CLIENT_OK) {
      upnp_log_err_impl(LOG_PLUGIN, "[LCX] Cannot poll network events: %s", upnp_get_errmsg(rc));
      return rc;
    }
    // A stationary that keeps saying it holds more, or returns nothing of
    // what it claims, is asked again only so often.
    if (result.returned == 0 || result.returned >= result.total) break;
  }
  return UPNP_CLIENT_OK;
}

int32_t zr_lcx_proxy_route_network_event(const upnp_xml_node *element) noexcept {
  if (!element || !element->name) return 0;
  if (std::strstr(element->name, "Added")) return zr_lcx_device_added_handler(element->child);
  if (std::strstr(element->name, "Removed")) return zr_lcx_device_removed_handler(element->child);
  return 0;
}

int32_t zr_lcx_proxy_route_renderer_event(const upnp_xml_node *element) noexcept {
  if (!element || !element->name) return 0;
  if (std::strcmp(element->name, "RendererUpdated") == 0) return zr_dmrcp_renderer_updated(element);
  if (std::strcmp(element->name, "QueueEvent") == 0) return zr_dmrcp_queue_event(element);
  return 0;
}

void *zr_lcx_proxy_polling_thread(void *argument) {
  upnp_init_thread("LCX Proxy Event Polling");
  auto leave = [] {
    upnp_log_info_impl(LOG_PLUGIN, "[LCX] Leaving event polling thread");
    return static_cast<void *>(nullptr);
  };
  const uint32_t generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
  upnp_log_info_impl(LOG_PLUGIN, "[LCX] Entering event polling thread");
  auto polling = [generation] { return may_poll() && is_latest(generation); };
  bool switched = false;
  {
    std::lock_guard<std::mutex> transition(g_poll_transition);
    if (polling()) {
      {
        // The stationary discovers for this client: the local engine stops
        // looking for devices itself.
        std::lock_guard<std::mutex> engine(g_engine_switch);
        if (zr_lcx_is_terminating()) return leave();
        upnp_control_exit();
        upnp_control_init2(1);
      }
      change_polling(true);
      register_local_renderers();
      switched = true;
    }
  }
  while (polling()) {
    if (polling()) (void)zr_lcx_proxy_poll(ZR_LCX_PROXY_NETWORK_POLL, zr_lcx_proxy_route_network_event);
    if (polling()) (void)zr_lcx_proxy_poll(ZR_LCX_PROXY_RENDERER_POLL, zr_lcx_proxy_route_renderer_event);
    for (uint32_t waited = 0; waited < ZR_LCX_PROXY_POLL_INTERVAL_MS && polling();
         waited += ZR_LCX_PROXY_POLL_STEP_MS)
      Sleep(ZR_LCX_PROXY_POLL_STEP_MS);
  }
  {
    std::lock_guard<std::mutex> transition(g_poll_transition);
    // Back to discovering alone, unless the library stops or a newer
    // connection's thread owns the engine now.
    if (switched && !zr_lcx_is_terminating() && is_latest(generation) &&
        g_mode.load() != ZR_LCX_PROXY_MOBILE) {
      change_polling(false);
      {
        std::lock_guard<std::mutex> engine(g_engine_switch);
        if (zr_lcx_is_terminating()) return leave();
        g_server_running.store(0);
        if (upnp_control_init() != 0) upnp_log_err_impl(LOG_SYSTEM, "LCX: the control point did not start");
        zr_lcx_manager_init();
      }
      register_local_renderers();
    }
  }
  return leave();
}

void zr_lcx_proxy_await_engine_switch() noexcept { std::lock_guard<std::mutex> engine(g_engine_switch); }

// ---- Ioctl handlers ----

int32_t zr_lcx_proxy_ioctl_setmode(void *, const char *argument, size_t, char *) noexcept {
  if (!argument) return UPNP_CLIENT_INVALID_PARAMETER;
  for (const mode_name &row : k_setter)
    if (std::strcmp(argument, row.name) == 0) return zr_lcx_set_proxy_mode(row.mode);
  return UPNP_CLIENT_INVALID_PARAMETER;
}

int32_t zr_lcx_proxy_ioctl_getstate(void *, const char *, size_t size, char *output) noexcept {
  const uint32_t mode = g_mode.load();
  for (const mode_name &row : k_getter)
    if (row.mode == mode) return upnp_client_store_string(row.name, size, output);
  return UPNP_ERROR_INTERNAL;
}

int32_t zr_lcx_proxy_ioctl_getstationary(void *, const char *, size_t size, char *output) noexcept {
  return upnp_client_store_string("0", size, output);
}

int32_t zr_lcx_proxy_ioctl_getstationaryurl(void *, const char *, size_t size, char *output) noexcept {
  char *copy = nullptr;
  int32_t rc = copy_url(&copy);
  if (rc == UPNP_CLIENT_OK) rc = upnp_client_store_string(copy, size, output);
  zr_lcx__free(copy);
  return rc;
}
