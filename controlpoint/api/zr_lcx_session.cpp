/*
 * Keeps the list of client sessions, the events each holds for polling, and the registry of shared
 * queues, which is worked through a table of callbacks. A request is matched to a session by MAC,
 * then by IP; a closed session is resumed, while a client whose session still has an open socket
 * gets an extra one marked busy. Events wait in two lists per session, where a newer event for the
 * same device replaces, cancels or merges with the waiting one until a fetch pops it. Locks are
 * taken in the order session, queue registry, single queue. zr_lcx_session_init must run before a
 * session can be created.
 */
#include "zr_lcx_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "http_server.h"
#include "upnp_client_util.h"
#include "upnp_cp_device.h"
#include "upnp_date.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "zr_lcx_int.h"
#include "upnp_netif.h"
#include "upnp_server.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_xml.h"

namespace {

// Null before zr_lcx_session_init and after zr_lcx_session_exit; create_session refuses to work
// then.
upnp_client_list *g_sessions = nullptr;
// Number of sessions created since init, used in the log. It is not lowered when a session goes,
// so it does not tell how many are open.
uint32_t g_session_counter = 0;
// Serialises the lookup and creation of the API session, so that two first
// queries at once make one.
std::mutex g_api_session_mutex;

// Guards g_queue_ops while it is replaced or copied, not the callbacks while they run.
std::mutex g_ops_mutex;
zr_lcx_queue_ops g_queue_ops = {};

// Bounds every walk of the device tables and the queue list.
const int32_t k_walk_limit = 100000;

// The mode travels through the list's untyped pointer argument, hence the pointer-sized base type.
enum match_mode : intptr_t {
  MATCH_IP = 0,
  MATCH_MAC = 1,
  MATCH_MAC_SKIP_BUSY = 2,
  MATCH_IP_SKIP_BUSY = 3,
  MATCH_API = 4,
};

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

const char *or_empty(const char *text) { return text ? text : ""; }

// Copies as much of from as fits, always terminated.
void copy_text(char *to, size_t size, const char *from) {
  // With no room even for the terminator, nothing may be written. Otherwise at most size - 1
  // characters are copied: a size of 16 and a text of 20 characters keep the first 15.
  if (size == 0) return;
  const char *text = or_empty(from);
  const size_t length = strnlen(text, size - 1);
  memcpy(to, text, length);
  to[length] = '\0';
}

// Hands out a copy, so that one operation works with the same callbacks from start to end even if
// the table is replaced meanwhile, and no callback runs under this mutex.
zr_lcx_queue_ops queue_ops() {
  std::lock_guard<std::mutex> lock(g_ops_mutex);
  return g_queue_ops;
}

// ---- events ----

zr_lcx_session_event *new_event(int32_t kind, int32_t index, const char *text, int32_t added) {
  auto *event = static_cast<zr_lcx_session_event *>(upnp_calloc_impl(1, sizeof(zr_lcx_session_event)));
  if (!event) return nullptr;
  event->kind = kind;
  event->device_index = index;
  event->added = added;
  event->text = upnp_strdup_impl(text);
  // An event is either complete or not made at all. The zeroed allocation leaves merged_tree null,
  // which marks an event that still has its plain text.
  if (!event->text) {
    zr_lcx__free(event);
    return nullptr;
  }
  return event;
}

// Takes ownership of the event in both outcomes: one that cannot be appended is destroyed here. A
// null event simply gives false, so the result of new_event can be passed in unchecked.
bool append_event(upnp_client_list *list, zr_lcx_session_event *event) {
  if (event && upnp_client_append_list_item(list, event, 0, 0)) return true;
  zr_lcx_session_event_destroy(event, UPNP_CLIENT_LIST_REMOVED);
  return false;
}

// Matches an event by device index (a) and kind (b); a null index matches
// by kind alone.
int32_t event_match(upnp_client_list *, void *item, void *a, void *b, void *) {
  const auto *event = static_cast<const zr_lcx_session_event *>(item);
  const bool index_ok = !a || event->device_index == *static_cast<const int32_t *>(a);
  return index_ok && event->kind == *static_cast<const int32_t *>(b) ? UPNP_CLIENT_LIST_ACCEPT
                                                                      : UPNP_CLIENT_LIST_NEXT;
}

zr_lcx_session_event *find_event(upnp_client_list *list, int32_t index, int32_t kind) {
  return static_cast<zr_lcx_session_event *>(upnp_client_list_find_item(list, event_match, &index, &kind, 0, nullptr));
}

const char *kind_word(int32_t kind) { return kind == ZR_LCX_EVENT_SERVER ? "server" : "renderer"; }

// Parses a renderer event and replaces the text value of its LastChange
// element by the parsed tree of that value; null when either fails.
upnp_xml_node *parse_with_last_change(const char *text) {
  upnp_xml_node *tree = text ? upnp_xml_parse(text) : nullptr;
  upnp_xml_node *last_change = tree ? upnp_xml_find_tag(tree, "LastChange") : nullptr;
  upnp_xml_node *value = last_change && last_change->value ? upnp_xml_parse(last_change->value) : nullptr;
  // A missing LastChange, an empty one and one whose text is not XML all end here, and the outer
  // tree must go with them.
  if (!value) {
    upnp_xml_release(tree);
    return nullptr;
  }
  // The text is dropped once its tree hangs below the element; merge_into can then find InstanceID
  // by searching from the root.
  zr_lcx__free(last_change->value);
  last_change->value = nullptr;
  upnp_xml_add_as_subnode(last_change, value);
  return tree;
}

// Copies into kept's first InstanceID every child of other's first
// InstanceID whose name kept lacks, in front; other is released.
void merge_into(upnp_xml_node *kept, upnp_xml_node *other) {
  upnp_xml_node *kept_instance = upnp_xml_find_tag(kept, "InstanceID");
  const upnp_xml_node *other_instance = upnp_xml_find_tag(other, "InstanceID");
  if (kept_instance && other_instance) {
    for (const upnp_xml_node *child = other_instance->child; child; child = child->next) {
      if (!child->name) continue;
      bool present = false;
      // Children already in kept win, so the caller passes the newer event as kept. If kept has
      // Volume and other has Volume and Mute, only Mute is copied.
      for (const upnp_xml_node *k = kept_instance->child; k && !present; k = k->next)
        present = k->name && std::strcmp(k->name, child->name) == 0;
      if (present) continue;
      upnp_xml_node *copy = upnp_xml_copy_node(child);
      if (!copy) continue;
      // Overwrites the next link of the copy, which must lead into kept's own children and not to
      // siblings in the other tree.
      copy->next = kept_instance->child;
      kept_instance->child = copy;
    }
  }
  upnp_xml_release(other);
}

// Turns a merged renderer event back into text: the LastChange tree becomes
// the element's text again, which the writer escapes once, as it came.
char *merged_text(zr_lcx_session_event *event) {
  upnp_xml_node *last_change = upnp_xml_find_tag(event->merged_tree, "LastChange");
  if (!last_change) {
    upnp_log_problem_impl(LOG_PLUGIN, "dump session renderer event: No last change entry");
    return nullptr;
  }
  // Only the content below LastChange is written here; the element itself comes with the second
  // pass over the whole tree.
  upnp_string *inner = upnp_xml_tree_to_string_valid(last_change->child, false, false);
  if (!inner) return nullptr;
  // The subtree must be gone before the text takes its place, or the second pass would write the
  // content twice. The tree is therefore no longer fit for merging afterwards, and fetch_events
  // destroys the event right after this call.
  upnp_xml_release(last_change->child);
  last_change->child = nullptr;
  zr_lcx__free(last_change->value);
  last_change->value = upnp_strdup_impl(inner->data ? inner->data : "");
  upnp_string_free(inner);
  upnp_string *whole = upnp_xml_tree_to_string_valid(event->merged_tree, false, true);
  char *text = whole && whole->data ? upnp_strdup_impl(whole->data) : nullptr;
  upnp_string_free(whole);
  return text;
}

// ---- sessions ----

int32_t session_match(upnp_client_list *, void *item, void *a, void *b, void *) {
  const auto *session = static_cast<const zr_lcx_session *>(item);
  const auto mode = reinterpret_cast<intptr_t>(a);
  const char *key = static_cast<const char *>(b);
  bool hit = false;
  switch (mode) {
    case MATCH_IP:
    case MATCH_IP_SKIP_BUSY:
      // The plain modes accept busy sessions too; only the skip modes pass them over. MATCH_API
      // further down ignores the key.
      hit = std::strcmp(session->IP, key) == 0 && !(mode == MATCH_IP_SKIP_BUSY && session->busy);
      break;
    case MATCH_MAC:
    case MATCH_MAC_SKIP_BUSY:
      hit = std::strcmp(session->MAC, key) == 0 && !(mode == MATCH_MAC_SKIP_BUSY && session->busy);
      break;
    case MATCH_API:
      hit = session->api != 0;
      break;
    default:
      break;
  }
  return hit ? UPNP_CLIENT_LIST_ACCEPT : UPNP_CLIENT_LIST_NEXT;
}

// With lock_member set, the session found comes back locked and the caller has to unlock it. Gives
// null during termination, the same as for no match.
zr_lcx_session *find_session(intptr_t mode, const char *key, int32_t lock_member) {
  if (zr_lcx_is_terminating()) return nullptr;
  return static_cast<zr_lcx_session *>(upnp_client_list_find_item(
      g_sessions, session_match, reinterpret_cast<void *>(mode), const_cast<char *>(key), lock_member, nullptr));
}

zr_lcx_session *create_session(int32_t socket, int32_t server, int32_t renderer, const char *queue_id,
                               const char *info, HTTP_request *request, int32_t is_api, int32_t busy,
                               const char *ip, const char *mac) {
  if (zr_lcx_is_terminating() || !g_sessions) return nullptr;
  if (is_api)
    upnp_log_info_impl(LOG_PLUGIN, "Creating session for API client");
  else
    upnp_log_info_impl(LOG_PLUGIN, "Creating session for client %s/%s", or_empty(ip), or_empty(mac));
  auto *session = static_cast<zr_lcx_session *>(upnp_calloc_impl(1, sizeof(zr_lcx_session)));
  if (!session) {
    upnp_log_err_impl(LOG_PLUGIN, "zr_lcx_create_session Out of memory error");
    return nullptr;
  }
  session->session_info = info ? upnp_strdup_impl(info) : nullptr;
  session->default_queue_id = queue_id ? upnp_strdup_impl(queue_id) : nullptr;
  session->socket = socket;
  session->current_server = server;
  session->current_renderer = renderer;
  // Makes the first fetch of network events begin with the DropPrevious marker.
  session->drop_previous = 1;
  session->api = is_api ? 1 : 0;
  session->busy = busy;
  copy_text(session->IP, sizeof session->IP, ip);
  copy_text(session->MAC, sizeof session->MAC, mac);
  // A client that comes with a request gets its event lists at once. A busy session gets none,
  // because its event calls are passed on to the client's main session. The filling is done before
  // the session joins the list, while no other thread can find it.
  if (request) {
    session->client_request = request;
    if (!busy) zr_lcx_session_fill_network_events(session);
  }
  // If the list does not take the session, destroying it also closes the socket that was passed
  // in, so the caller must not go on using that socket after a null result.
  if (!upnp_client_append_list_item(g_sessions, session, 1, 0)) {
    zr_lcx_session_destroy(session, UPNP_CLIENT_LIST_REMOVED);
    return nullptr;
  }
  ++g_session_counter;
  session->last_access = now_seconds();
  upnp_log_info_impl(LOG_PLUGIN, "Created session number %u", static_cast<unsigned>(g_session_counter));
  return session;
}

// Locks the session an event operation works on: a busy session hands the
// work to its client's main session when there is one. Null when nothing
// can be locked.
zr_lcx_session *lock_event_target(zr_lcx_session *session) {
  // The caller must unlock the session returned here, which may be a different one from the
  // session passed in.
  if (!zr_lcx_lock_session(session)) return nullptr;
  if (!session->busy) return session;
  // The lookup skips busy sessions and returns its find already locked, so the busy session's own
  // lock can be given back afterwards. Without a main session, the busy one serves itself.
  zr_lcx_session *main_session = zr_lcx_find_client_session(session->socket, session->client_request, nullptr,
                                                            nullptr, 1);
  if (!main_session) return session;
  zr_lcx_unlock_session(session);
  return main_session;
}

// Null lists are the sign that polling is off: the store functions then drop their events, and
// zr_lcx_session_is_polling asks for both lists. The pointers must therefore be cleared along with
// the release.
void release_event_lists(zr_lcx_session *session) {
  upnp_client_release_list(session->network_events);
  upnp_client_release_list(session->renderer_events);
  session->network_events = nullptr;
  session->renderer_events = nullptr;
}

typedef int32_t (*next_index)(int32_t);

void fill_kind(zr_lcx_session *session, int32_t kind, next_index next) {
  // The walk starts before the first device and ends at a negative index. With devices 0 and 2 it
  // goes from -1 to 0, then 2, then out.
  int32_t index = -1;
  for (int32_t steps = 0; steps < k_walk_limit; ++steps) {
    index = next(index);
    if (index < 0) break;
    upnp_string *event = zr_lcx_event_device_added_simple(nullptr, index, 0, kind);
    if (event && event->data) append_event(session->network_events, new_event(kind, index, event->data, 1));
    upnp_string_free(event);
  }
}

int32_t event_count(upnp_client_list *list) { return list ? upnp_client_list_count_items(list) : 0; }

typedef char *(*event_text)(zr_lcx_session_event *event, bool *keep);

// Moves the text out of the event, so that the later destroy does not free it; the caller frees it
// instead.
char *plain_text(zr_lcx_session_event *event, bool *) {
  char *text = event->text;
  event->text = nullptr;
  return text;
}

// A renderer event normally holds either text or a merged tree. If both are there, the mismatch is
// logged and the text is used.
char *renderer_text(zr_lcx_session_event *event, bool *) {
  if (event->merged_tree && event->text) {
    upnp_log_problem_impl(LOG_PLUGIN, "dump session renderer event: Found string event plus xml event");
    return plain_text(event, nullptr);
  }
  if (event->merged_tree) return merged_text(event);
  return plain_text(event, nullptr);
}

// Pops events from the front, oldest first, and adds their text to the answer. A maximum of 0
// means no limit. Events handed out are gone from the session, so a second call continues with the
// rest.
int32_t fetch_events(zr_lcx_session *session, uint32_t maximum, upnp_string **answer, uint32_t *returned,
                     uint32_t *total, bool network) {
  if (returned) *returned = 0;
  if (total) *total = 0;
  zr_lcx_session *target = answer ? lock_event_target(session) : nullptr;
  if (!target) return UPNP_CLIENT_INVALID_PARAMETER;
  upnp_client_list *list = network ? target->network_events : target->renderer_events;
  const uint32_t queued = static_cast<uint32_t>(event_count(list));
  upnp_string *out = *answer;
  // The marker is written once and ahead of the events, as it concerns what the client learned
  // before them. A refill of the lists asks for it again.
  if (network && target->drop_previous) {
    target->drop_previous = 0;
    upnp_string *grown = upnp_string_concat(out, "<DropPrevious/>");
    if (grown) out = grown;
  }
  uint32_t delivered = 0;
  bool failed = false;
  while (list && (maximum == 0 || delivered < maximum)) {
    auto *event = static_cast<zr_lcx_session_event *>(upnp_client_pop_first_list_item(list, 0));
    if (!event) break;
    char *text = (network ? plain_text : renderer_text)(event, nullptr);
    if (text) {
      const uint32_t before = out ? out->length : 0;
      upnp_string *grown = upnp_string_concat(out, text);
      // Success is recognised by the answer having grown. An empty text cannot make it grow and is
      // counted as delivered without that test.
      if (*text == '\0' || (grown && grown->length > before)) {
        if (grown) out = grown;
        ++delivered;
      } else {
        failed = true;
      }
      zr_lcx__free(text);
    }
    zr_lcx_session_event_destroy(event, UPNP_CLIENT_LIST_REMOVED);
  }
  zr_lcx_unlock_session(target);
  *answer = out;
  // After a failed append, returned and total stay at the zeros set on entry, though the answer
  // may already hold the marker and other events.
  if (failed) return UPNP_CLIENT_OUT_OF_MEMORY;
  if (returned) *returned = delivered;
  // The total is the count from before the first pop, so it includes what this call delivered.
  // With 5 events waiting and a maximum of 2, returned is 2 and total is 5.
  if (total) *total = queued > delivered ? queued : delivered;
  return UPNP_CLIENT_OK;
}

// Registry walks: both locks taken in order, left by the guard in reverse.
struct registry_guard {
  zr_lcx_session *session;
  bool held = false;
  // The session lock comes first, then the registry lock. If the second cannot be had, the first
  // is given back and held stays false, so users must test held before touching the list.
  explicit registry_guard(zr_lcx_session *s) : session(s) {
    if (!zr_lcx_lock_session(session)) return;
    if (!zr_lcx_lock_queues()) {
      zr_lcx_unlock_session(session);
      return;
    }
    held = true;
  }
  // May be called before the end of the scope to let go early; clearing held turns the
  // destructor's own call into a no-op.
  void leave() {
    if (!held) return;
    held = false;
    zr_lcx_unlock_queues();
    zr_lcx_unlock_session(session);
  }
  ~registry_guard() { leave(); }
};

upnp_cp_queue **shared_head() {
  // Only called under the registry lock; the pointer names the manager's
  // list head.
  return zr_lcx_get_shared_queues();
}

// An id missing on either side, or a table without queue_id, counts as no match.
bool same_id(const zr_lcx_queue_ops &ops, const upnp_cp_queue *queue, const char *id) {
  const char *queue_id = ops.queue_id ? ops.queue_id(queue) : nullptr;
  return queue_id && id && std::strcmp(queue_id, id) == 0;
}

}  // namespace

// ---- Lifecycle ----

void zr_lcx_set_queue_ops(const zr_lcx_queue_ops *ops) noexcept {
  std::lock_guard<std::mutex> lock(g_ops_mutex);
  // A null table clears all callbacks; the registry functions then find, add, remove and visit
  // nothing. A call that has already taken its copy finishes with the old callbacks.
  g_queue_ops = ops ? *ops : zr_lcx_queue_ops{};
}

const zr_lcx_queue_ops *zr_lcx_get_queue_ops() noexcept { return &g_queue_ops; }

void zr_lcx_session_init() noexcept {
  // A repeated init keeps the existing list and its sessions.
  if (g_sessions) return;
  g_sessions = upnp_client_create_list(zr_lcx_session_destroy, 1);
  g_session_counter = 0;
}

void zr_lcx_session_exit() noexcept {
  // Held so that the API session is not being looked up or created while the list goes away.
  std::lock_guard<std::mutex> lock(g_api_session_mutex);
  upnp_client_list *list = g_sessions;
  // The global is cleared before the release, so create_session refuses new sessions from here on.
  g_sessions = nullptr;
  upnp_client_release_list(list);
  g_session_counter = 0;
}

zr_lcx_session *zr_lcx_get_session(int32_t socket, int32_t current_server, int32_t current_renderer,
                                   const char *default_queue_id, const char *session_info,
                                   HTTP_request *client_request, int32_t is_api) noexcept {
  if (socket != -1) {
    // The lookup fills both buffers even when it finds no session, so that a new session can be
    // created with the client's addresses.
    char mac[ZR_LCX_SESSION_MAC_SIZE] = "";
    char ip[ZR_LCX_SESSION_IP_SIZE] = "";
    zr_lcx_session *found = zr_lcx_find_client_session(socket, client_request, mac, ip, 0);
    int32_t busy = 0;
    if (found) {
      // A socket of -1 marks a session that zr_lcx_close_session kept. It takes over the new
      // socket and request and keeps its waiting events, default queue and renderer; the other
      // arguments are ignored.
      if (found->socket == -1) {
        upnp_log_info_impl(LOG_PLUGIN, "Resuming session for client %s/%s", found->IP, found->MAC);
        found->socket = socket;
        found->client_request = client_request;
        found->busy = 0;
        found->last_access = now_seconds();
        zr_lcx_unlock_session(found);
        return found;
      }
      upnp_log_problem_impl(LOG_PLUGIN, "Already busy session found for client %s/%s", found->IP, found->MAC);
      found->last_access = now_seconds();
      zr_lcx_unlock_session(found);
      // The client's earlier connection is still open, so this one gets a separate session with
      // the same addresses that is removed again on close.
      busy = 1;
    }
    return create_session(socket, current_server, current_renderer, default_queue_id, session_info, client_request,
                          is_api, busy, ip, mac);
  }
  // Only the API session may exist without a socket.
  if (!is_api) {
    upnp_log_err_impl(LOG_PLUGIN, "zr_lcx_create_session Invoked with closed socket");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_api_session_mutex);
  // The session is looked up unlocked because the access update below takes the lock itself.
  zr_lcx_session *api = find_session(MATCH_API, "", 0);
  if (api) {
    zr_lcx_session_update_last_access(api, 1);
    return api;
  }
  return create_session(-1, current_server, current_renderer, default_queue_id, session_info, client_request, 1, 0,
                        "", "");
}

zr_lcx_session *zr_lcx_get_api_session() noexcept {
  return zr_lcx_get_session(-1, -1, -1, nullptr, nullptr, nullptr, 1);
}

// A caller that passes already_locked hands over its lock and must not unlock afterwards: the
// session is either unlocked here or, when busy, removed from the list.
void zr_lcx_close_session(zr_lcx_session *session, int32_t already_locked) noexcept {
  if (!session) return;
  if (!already_locked && !zr_lcx_lock_session(session)) return;
  // The API session has no connection to close and stays for the next query.
  if (session->api) {
    zr_lcx_unlock_session(session);
    return;
  }
  if (session->socket != -1) {
    shutdown(session->socket, SHUT_RDWR);
    close(session->socket);
    session->socket = -1;
  }
  // A busy session ends with its connection. Any other stays listed with its socket at -1, so that
  // the client's next request can resume it together with the events still waiting.
  if (session->busy)
    upnp_client_remove_list_item(g_sessions, session, 1);
  else
    zr_lcx_unlock_session(session);
}

// A closed session without a client request is not valid and cannot be locked through
// zr_lcx_lock_session. It can still be resumed, because find_session locks through the list
// itself.
int32_t zr_lcx_is_valid_session(const zr_lcx_session *session) noexcept {
  return session && (session->socket != -1 || session->api || session->client_request) && !zr_lcx_is_terminating()
             ? 1
             : 0;
}

int32_t zr_lcx_lock_session(zr_lcx_session *session) noexcept {
  if (!session || !upnp_client_lock_list_item(g_sessions, session)) return 0;
  // Validity is tested after the lock is held, since the session may have been closed during the
  // wait.
  if (zr_lcx_is_valid_session(session)) return 1;
  upnp_client_unlock_list_item(g_sessions, session);
  return 0;
}

void zr_lcx_unlock_session(zr_lcx_session *session) noexcept {
  if (session) upnp_client_unlock_list_item(g_sessions, session);
}

// The session comes back unlocked; a caller that reads it takes the lock itself, as
// zr_lcx_list_sessions does.
zr_lcx_session *zr_lcx_get_first_session() noexcept {
  return static_cast<zr_lcx_session *>(upnp_client_list_get_first_item(g_sessions, 0));
}

zr_lcx_session *zr_lcx_get_next_session(zr_lcx_session *session) noexcept {
  return session ? static_cast<zr_lcx_session *>(upnp_client_list_get_next_item(g_sessions, session, 0)) : nullptr;
}

// With take_lock at 0 the caller must already hold the session lock.
void zr_lcx_session_update_last_access(zr_lcx_session *session, int32_t take_lock) noexcept {
  if (!session || (take_lock && !zr_lcx_lock_session(session))) return;
  session->last_access = now_seconds();
  if (take_lock) zr_lcx_unlock_session(session);
}

int32_t zr_lcx_session_is_polling(zr_lcx_session *session, int32_t already_locked) noexcept {
  if (!session || (!already_locked && !zr_lcx_lock_session(session))) return 0;
  // A client request alone is enough; without one, both lists must exist.
  const int32_t polling = session->client_request || (session->network_events && session->renderer_events);
  if (!already_locked) zr_lcx_unlock_session(session);
  return polling;
}

upnp_string *zr_lcx_list_sessions(upnp_string *text) noexcept {
  uint32_t number = 0;
  for (zr_lcx_session *session = zr_lcx_get_first_session(); session; session = zr_lcx_get_next_session(session)) {
    // Sessions that cannot be locked, such as closed ones, are left out and get no number: if the
    // second of three is closed, the third is listed as 2.
    if (!zr_lcx_lock_session(session)) continue;
    const time_t when = static_cast<time_t>(session->last_access);
    char date[64] = "";
    upnp_format_time_to_localdate(&when, date, sizeof date);
    upnp_string *grown = upnp_string_sprintf(
        text, "%4u:\t%s\t%s\t%s / %llu\n", static_cast<unsigned>(++number),
        session->IP[0] ? session->IP : "---.---.---.---", session->MAC[0] ? session->MAC : "--:--:--:--:--:--", date,
        static_cast<unsigned long long>(session->last_access));
    // When the text cannot grow, the earlier text is kept and the walk goes on.
    if (grown) text = grown;
    zr_lcx_unlock_session(session);
  }
  return text;
}

// Returns the session locked, or null. The mac and ip buffers are optional but must have the full
// session sizes; they stay untouched when no address can be found.
zr_lcx_session *zr_lcx_find_client_session(int32_t socket, HTTP_request *client_request, char *mac, char *ip,
                                           int32_t skip_busy) noexcept {
  char ip_text[ZR_LCX_SESSION_IP_SIZE] = "";
  char mac_text[ZR_LCX_SESSION_MAC_SIZE] = "";
  // The address noted in the request is preferred; the socket is asked only when the request has
  // none, and then only an IPv4 peer is accepted.
  if (client_request && client_request->peer_IP[0]) {
    copy_text(ip_text, sizeof ip_text, client_request->peer_IP);
  } else if (socket >= 0) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sin_family == AF_INET)
      inet_ntop(AF_INET, &peer.sin_addr, ip_text, sizeof ip_text);
  }
  if (!ip_text[0]) {
    upnp_log_problem_impl(LOG_PLUGIN, "No IP for connected client");
    return nullptr;
  }
  // All addresses of this host are mapped to one fixed pair, so a local client finds the same
  // session whichever local address it used.
  if (is_local_ip(ip_text)) {
    copy_text(ip_text, sizeof ip_text, ZR_LCX_LOCAL_IP);
    copy_text(mac_text, sizeof mac_text, ZR_LCX_LOCAL_MAC);
  } else {
    char found[UPNP_MAC_TEXT_SIZE] = "";
    if (GetMACaddress(ip_text, found) == 0) copy_text(mac_text, sizeof mac_text, found);
  }
  if (ip) copy_text(ip, ZR_LCX_SESSION_IP_SIZE, ip_text);
  if (mac) copy_text(mac, ZR_LCX_SESSION_MAC_SIZE, mac_text);
  zr_lcx_session *session = nullptr;
  // The MAC is tried first because it stays the same when a client gets another IP. The IP serves
  // when the MAC is unknown or matches no session.
  if (mac_text[0])
    session = find_session(skip_busy ? MATCH_MAC_SKIP_BUSY : MATCH_MAC, mac_text, 1);
  else
    upnp_log_info_impl(LOG_PLUGIN, "No MAC for IP %s", ip_text);
  if (!session) session = find_session(skip_busy ? MATCH_IP_SKIP_BUSY : MATCH_IP, ip_text, 1);
  return session;
}

// Destructor given to the session list. It frees the strings and event lists and closes an open
// socket, but leaves client_request alone.
void zr_lcx_session_destroy(void *item, int32_t) noexcept {
  auto *session = static_cast<zr_lcx_session *>(item);
  if (!session) return;
  if (session->socket >= 0) {
    shutdown(session->socket, SHUT_RDWR);
    close(session->socket);
  }
  release_event_lists(session);
  zr_lcx__free(session->session_info);
  zr_lcx__free(session->default_queue_id);
  zr_lcx__free(session);
}

void zr_lcx_session_event_destroy(void *item, int32_t) noexcept {
  auto *event = static_cast<zr_lcx_session_event *>(item);
  // Null is allowed here; append_event relies on it when new_event has failed.
  if (!event) return;
  upnp_xml_release(event->merged_tree);
  zr_lcx__free(event->text);
  zr_lcx__free(event);
}

// ---- Polled events ----

void zr_lcx_session_enable_polling_events(zr_lcx_session *session, int32_t enable) noexcept {
  zr_lcx_session *target = lock_event_target(session);
  if (!target) return;
  // Enabling again starts afresh: waiting events are dropped, and the lists are refilled from the
  // devices known now.
  if (enable)
    zr_lcx_session_fill_network_events(target);
  else
    release_event_lists(target);
  zr_lcx_unlock_session(target);
}

// The caller holds the session lock, or the session is not yet in the list, as in create_session.
void zr_lcx_session_fill_network_events(zr_lcx_session *session) noexcept {
  if (!session) return;
  release_event_lists(session);
  session->network_events = upnp_client_create_list(zr_lcx_session_event_destroy, 0);
  session->renderer_events = upnp_client_create_list(zr_lcx_session_event_destroy, 0);
  // fill_kind appends to this list without a check of its own. The renderer list starts empty.
  if (session->network_events) {
    fill_kind(session, ZR_LCX_EVENT_SERVER, upnp_control_get_next_server_index);
    fill_kind(session, ZR_LCX_EVENT_RENDERER, upnp_control_get_next_renderer_index);
  }
  session->drop_previous = 1;
}

void zr_lcx_session_store_network_event(zr_lcx_session *session, const char *text, int32_t kind, int32_t index,
                                        int32_t added, int32_t already_locked) noexcept {
  if (!session || !text || !*text) return;
  if (!already_locked && !zr_lcx_lock_session(session)) return;
  // A busy session stores nothing, since its fetches read from the main session.
  upnp_client_list *list = session->busy ? nullptr : session->network_events;
  if (list) {
    const char *what = added ? "added" : "removed";
    zr_lcx_session_event *event = find_event(list, index, kind);
    // The stored flag is 0 or 1, so the argument is reduced to the same before the comparison.
    if (event && event->added == (added ? 1 : 0)) {
      upnp_log_info_impl(LOG_PLUGIN, "Replacing device %s event for %s %d in polling session %s", what,
                         kind_word(kind), static_cast<int>(index), session->IP);
      // The copy is made before the old text is freed, so a failed allocation leaves the waiting
      // event as it was.
      char *copy = upnp_strdup_impl(text);
      if (copy) {
        zr_lcx__free(event->text);
        event->text = copy;
      }
    } else if (event) {
      // An added and a removed event of one device cancel each other.
      upnp_log_info_impl(LOG_PLUGIN, "Dropping device %s event for %s %d from polling session %s", what,
                         kind_word(kind), static_cast<int>(index), session->IP);
      // If device 3 was reported as added and is removed before the client polls, neither event is
      // delivered.
      upnp_client_remove_list_item(list, event, 0);
    } else if (append_event(list, new_event(kind, index, text, added ? 1 : 0))) {
      upnp_log_info_impl(LOG_PLUGIN, "Device %s event for %s %d added to session %s for polling", what,
                         kind_word(kind), static_cast<int>(index), session->IP);
    } else if (!zr_lcx_is_terminating()) {
      upnp_log_err_impl(LOG_PLUGIN, "Out of memory adding network event");
    }
  }
  if (!already_locked) zr_lcx_unlock_session(session);
}

// Keeps one event per renderer. The first is stored as plain text, and parsing is put off until a
// second arrives, so a lone event is delivered as it came.
void zr_lcx_session_store_renderer_event(zr_lcx_session *session, int32_t renderer, const char *text) noexcept {
  if (!session || !text || !*text || !zr_lcx_lock_session(session)) return;
  upnp_client_list *list = session->busy ? nullptr : session->renderer_events;
  zr_lcx_session_event *event = list ? find_event(list, renderer, ZR_LCX_EVENT_RENDERER) : nullptr;
  if (list && !event) {
    if (append_event(list, new_event(ZR_LCX_EVENT_RENDERER, renderer, text, 1)))
      upnp_log_info_impl(LOG_PLUGIN, "Renderer event for renderer %d added to session %s for polling",
                         static_cast<int>(renderer), session->IP);
    else
      upnp_log_err_impl(LOG_PLUGIN, "Out of memory adding renderer event");
  } else if (event) {
    upnp_log_info_impl(LOG_PLUGIN, "Updating renderer event for renderer %d in polling session %s",
                       static_cast<int>(renderer), session->IP);
    // Second event for this renderer: the stored text turns into a tree. If it cannot be parsed,
    // text and tree are both null and the new text takes its place below.
    if (event->text) {
      upnp_xml_release(event->merged_tree);
      event->merged_tree = parse_with_last_change(event->text);
      zr_lcx__free(event->text);
      event->text = nullptr;
    }
    if (event->merged_tree) {
      upnp_xml_node *incoming = parse_with_last_change(text);
      // An incoming event that cannot be parsed is dropped, and the merged state stays.
      if (incoming) {
        const int32_t stored_sequence = upnp_xml_find_tag_value_int(event->merged_tree, "Sequence");
        const int32_t new_sequence = upnp_xml_find_tag_value_int(incoming, "Sequence");
        // The lower Sequence is the older event and may only fill gaps. With 7 stored, an incoming
        // 6 adds just the names that are missing, while an incoming 8, or another 7, becomes the
        // base and takes over what it lacks from the stored one.
        if (new_sequence < stored_sequence) {
          merge_into(event->merged_tree, incoming);
        } else {
          merge_into(incoming, event->merged_tree);
          // merge_into has released the old tree, so the event must point to the new one before
          // anything else reads it.
          event->merged_tree = incoming;
        }
      }
    } else {
      event->text = upnp_strdup_impl(text);
    }
  }
  zr_lcx_unlock_session(session);
}

void zr_lcx_session_store_queue_event(zr_lcx_session *session, int32_t renderer, const char *text) noexcept {
  if (!session || !text || !*text || !zr_lcx_lock_session(session)) return;
  upnp_client_list *list = session->busy ? nullptr : session->renderer_events;
  // Queue events share the list with renderer events and are told apart by kind. A newer one
  // replaces the text entirely, without merging.
  zr_lcx_session_event *event = list ? find_event(list, renderer, ZR_LCX_EVENT_QUEUE) : nullptr;
  if (event) {
    upnp_log_info_impl(LOG_PLUGIN, "Replacing queue event for renderer %d in polling session %s",
                       static_cast<int>(renderer), session->IP);
    char *copy = upnp_strdup_impl(text);
    if (copy) {
      zr_lcx__free(event->text);
      event->text = copy;
    }
  } else if (list) {
    if (append_event(list, new_event(ZR_LCX_EVENT_QUEUE, renderer, text, 1)))
      upnp_log_info_impl(LOG_PLUGIN, "Queue event for renderer %d added to session %s for polling",
                         static_cast<int>(renderer), session->IP);
    else
      upnp_log_err_impl(LOG_PLUGIN, "Out of memory adding queue event");
  }
  zr_lcx_unlock_session(session);
}

void zr_lcx_session_remove_network_events(zr_lcx_session *session, int32_t kind) noexcept {
  zr_lcx_session *target = lock_event_target(session);
  if (!target) return;
  for (int32_t steps = 0; target->network_events && steps < k_walk_limit; ++steps) {
    // A null index matches by kind alone. Each removal is followed by a new search from the list,
    // so no reference to a removed item is used.
    int32_t wanted = kind;
    auto *event = static_cast<zr_lcx_session_event *>(
        upnp_client_list_find_item(target->network_events, event_match, nullptr, &wanted, 0, nullptr));
    if (!event) break;
    upnp_client_remove_list_item(target->network_events, event, 0);
  }
  zr_lcx_unlock_session(target);
}

int32_t zr_lcx_session_get_network_event_count(zr_lcx_session *session) noexcept {
  // For a busy session this counts what waits in the client's main session, the same list a fetch
  // would read.
  zr_lcx_session *target = lock_event_target(session);
  if (!target) return 0;
  const int32_t count = event_count(target->network_events);
  zr_lcx_unlock_session(target);
  return count;
}

int32_t zr_lcx_session_get_renderer_event_count(zr_lcx_session *session) noexcept {
  zr_lcx_session *target = lock_event_target(session);
  if (!target) return 0;
  const int32_t count = event_count(target->renderer_events);
  zr_lcx_unlock_session(target);
  return count;
}

int32_t zr_lcx_session_get_network_events(zr_lcx_session *session, uint32_t maximum, upnp_string **answer,
                                          uint32_t *returned, uint32_t *total) noexcept {
  return fetch_events(session, maximum, answer, returned, total, true);
}

int32_t zr_lcx_session_get_renderer_events(zr_lcx_session *session, uint32_t maximum, upnp_string **answer,
                                           uint32_t *returned, uint32_t *total) noexcept {
  return fetch_events(session, maximum, answer, returned, total, false);
}

// ---- Queue registry ----

upnp_cp_queue *zr_lcx_get_queue_for_renderer(zr_lcx_session *session, int32_t renderer, void **binding) noexcept {
  // Cleared first, so that the caller sees null on each failing path.
  if (binding) *binding = nullptr;
  const zr_lcx_queue_ops ops = queue_ops();
  if (!ops.find_by_renderer || !ops.lock || !ops.unlock) return nullptr;
  registry_guard guard(session);
  if (!guard.held) return nullptr;
  upnp_cp_queue **head = shared_head();
  upnp_cp_queue *queue = head ? ops.find_by_renderer(*head, renderer, 1, 1) : nullptr;
  // The wider flag value 3 is tried only when 1 finds nothing. zr_lcx_iterate_queues passes the
  // same two values, 1 for default_only and 3 otherwise.
  if (!queue && head) queue = ops.find_by_renderer(*head, renderer, 0, 3);
  // The queue is locked while the registry is still held, so it cannot be unlinked between lookup
  // and lock. It is returned locked, and the caller unlocks it.
  if (queue && !ops.lock(queue)) queue = nullptr;
  guard.leave();
  if (!queue || !binding) return queue;
  *binding = ops.get_renderer ? ops.get_renderer(queue, renderer, 3) : nullptr;
  if (*binding) return queue;
  // A caller that asked for a binding gets no queue without one, so the queue lock has to be given
  // back here.
  ops.unlock(queue);
  return nullptr;
}

upnp_cp_queue *zr_lcx_get_queue_by_id(zr_lcx_session *session, const char *queue_id, int32_t use_default) noexcept {
  const zr_lcx_queue_ops ops = queue_ops();
  if (!ops.next || !ops.lock) return nullptr;
  registry_guard guard(session);
  if (!guard.held) return nullptr;
  // An empty id counts as none given. Without a key there is no search, and the result is null.
  const char *key = queue_id && *queue_id ? queue_id : (use_default ? session->default_queue_id : nullptr);
  upnp_cp_queue **head = shared_head();
  upnp_cp_queue *queue = head && key ? *head : nullptr;
  for (int32_t steps = 0; queue && steps < k_walk_limit && !same_id(ops, queue, key); ++steps)
    queue = ops.next(queue);
  // The walk may also have stopped at the step limit, on a queue that does not match. A match is
  // returned locked.
  if (queue && !same_id(ops, queue, key)) queue = nullptr;
  if (queue && !ops.lock(queue)) queue = nullptr;
  return queue;
}

int32_t zr_lcx_add_queue(zr_lcx_session *session, upnp_cp_queue *queue, int32_t make_default) noexcept {
  const zr_lcx_queue_ops ops = queue_ops();
  if (!queue || !ops.set_next) return 0;
  registry_guard guard(session);
  upnp_cp_queue **head = guard.held ? shared_head() : nullptr;
  if (!head) return 0;
  // The new queue goes to the front: with A as head, adding B gives B, then A. It must not be in
  // the list already, as relinking it would break the chain.
  ops.set_next(queue, *head);
  *head = queue;
  if (make_default) {
    const char *id = ops.queue_id ? ops.queue_id(queue) : nullptr;
    zr_lcx__free(session->default_queue_id);
    // A queue without an id leaves the session with no default.
    session->default_queue_id = id ? upnp_strdup_impl(id) : nullptr;
  }
  return 1;
}

int32_t zr_lcx_remove_queue(zr_lcx_session *session, const char *queue_id) noexcept {
  const zr_lcx_queue_ops ops = queue_ops();
  if (!queue_id || !ops.next || !ops.set_next) return 0;
  upnp_cp_queue *removed = nullptr;
  {
    registry_guard guard(session);
    upnp_cp_queue **head = guard.held ? shared_head() : nullptr;
    if (!head) return 0;
    upnp_cp_queue *previous = nullptr;
    upnp_cp_queue *queue = *head;
    for (int32_t steps = 0; queue && steps < k_walk_limit; ++steps) {
      if (same_id(ops, queue, queue_id)) break;
      previous = queue;
      queue = ops.next(queue);
    }
    // Covers both the end of the list and a walk stopped by the step limit.
    if (!queue || !same_id(ops, queue, queue_id)) return 0;
    if (previous)
      ops.set_next(previous, ops.next(queue));
    else
      *head = ops.next(queue);
    ops.set_next(queue, nullptr);
    // Only the default of the session passed in is cleared; other sessions may still name the
    // removed queue.
    if (session->default_queue_id && std::strcmp(session->default_queue_id, queue_id) == 0) {
      zr_lcx__free(session->default_queue_id);
      session->default_queue_id = nullptr;
    }
    removed = queue;
  }
  // Called after the guard's scope has ended, so the callback runs without the registry and
  // session locks taken here.
  if (ops.release) ops.release(removed);
  return 1;
}

// Returns a copy that the caller has to free, since the stored string may be replaced once the
// lock is gone. Null means no default or no lock.
char *zr_lcx_get_default_queue_id(zr_lcx_session *session) noexcept {
  if (!zr_lcx_lock_session(session)) return nullptr;
  char *copy = session->default_queue_id ? upnp_strdup_impl(session->default_queue_id) : nullptr;
  zr_lcx_unlock_session(session);
  return copy;
}

void zr_lcx_set_default_queue_id(zr_lcx_session *session, const char *queue_id) noexcept {
  if (!zr_lcx_lock_session(session)) return;
  zr_lcx__free(session->default_queue_id);
  // A null or empty id clears the default.
  session->default_queue_id = queue_id && *queue_id ? upnp_strdup_impl(queue_id) : nullptr;
  zr_lcx_unlock_session(session);
}

void zr_lcx_iterate_queues(zr_lcx_session *session, zr_lcx_queue_visitor callback, int32_t renderer,
                           int32_t default_only, void *user) noexcept {
  const zr_lcx_queue_ops ops = queue_ops();
  if (!callback || !ops.next || !ops.lock || !ops.unlock) return;
  // An index from 0 up picks the queues of that renderer, and -2 searches with -1 as the wanted
  // index. Other negative values, such as -1, visit the whole list, where default_only has no
  // effect.
  const bool by_renderer = renderer >= 0 || renderer == -2;
  if (by_renderer && !ops.find_by_renderer) return;
  registry_guard guard(session);
  upnp_cp_queue **head = guard.held ? shared_head() : nullptr;
  if (!head) return;
  const int32_t flags = default_only ? 1 : 3;
  const int32_t wanted = renderer >= 0 ? renderer : -1;
  upnp_cp_queue *queue = by_renderer ? ops.find_by_renderer(*head, wanted, 0, flags) : *head;
  for (int32_t steps = 0; queue && steps < k_walk_limit; ++steps) {
    // A queue that cannot be locked ends the whole walk, not just its own visit.
    if (!ops.lock(queue)) return;
    const int32_t is_default = session->default_queue_id && same_id(ops, queue, session->default_queue_id);
    // The callback runs with the session, registry and queue locks held, and returns zero to stop.
    // It must not remove the queue, whose next link is read afterwards.
    const int32_t go_on = callback(queue, user, is_default);
    ops.unlock(queue);
    if (!go_on) return;
    upnp_cp_queue *next = ops.next(queue);
    // The search goes on from the following queue; starting at the head or at this queue would
    // find the same one again.
    queue = by_renderer ? (next ? ops.find_by_renderer(next, wanted, 0, flags) : nullptr) : next;
  }
}
