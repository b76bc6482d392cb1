/*
 * Keeps the sorted list of known servers and the contexts through which an application browses
 * them, and reports server changes to the callbacks of the contexts. Adding or removing a server
 * puts an entry in a queue; a notifier thread takes the entries in order, unlinks and frees
 * removed records and calls the callbacks, while a second thread polls the servers' update ids. A
 * context is a stack of levels with the server list at the bottom, and a level fetches its entries
 * on demand and keeps one page of them. Lookups hand back list members locked and the caller
 * unlocks them, whereas the departing record comes back without a lock. zr_dmscp_init has to come
 * first, and zr_dmscp_exit waits for both threads before it releases the lists they read.
 */
#include "zr_dmscp.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "upnp_client_list.h"
#include "upnp_client_util.h"
#include "upnp_cp_proxy.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "zr_dmscp_bookmark.h"
#include "zr_lcx_metadata.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_xml.h"

namespace {

// The lists exist from init to exit. Threads and API calls read the
// pointers without a lock; exit stops the threads before it frees them.
std::atomic<upnp_client_list *> g_servers{nullptr};
// Both thread loops run only while this pointer is set, and the poll thread is started by the init
// call that creates the list.
std::atomic<upnp_client_list *> g_contexts{nullptr};
// First in, first out: entries are appended at the end and popped from the front, so a server's
// events are handled in the order they were queued. An entry points at its server record without
// owning it; event_destructor frees the entry alone.
std::atomic<upnp_client_list *> g_queue{nullptr};
// The record being removed: unlinked, still reachable, never locked. Only
// the discovery notifier sets and clears it.
std::atomic<zr_dmscp_server *> g_departing{nullptr};
// The last id given out. The first created context gets 1, because 0 stands for the default
// context that zr_dmscp_find_context makes on first use.
std::atomic<uint32_t> g_context_counter{0};
// Copied into a context when it is made. Changing it later reaches existing contexts only through
// zr_dmscp_set_global_item_cache.
std::atomic<uint32_t> g_default_item_cache{ZR_DMSCP_DEFAULT_ITEM_CACHE};
// Serialises the making of the default context, so that two first uses
// cannot make two of them.
std::mutex g_default_context_mutex;
std::atomic<int32_t> g_stopping{0};
// Threads that may still touch the lists. start_thread counts one before it starts and the thread
// takes itself off as its last act, so 0 tells zr_dmscp_exit that the lists can be released.
std::atomic<int32_t> g_threads{0};

// Object id and sort text must be escaped before they go in. The flag, the filter and the trailing
// extra elements are inserted as they are, so they have to be valid XML text already.
const char k_browse_template[] =
    "<BrowseSimple><ServerIndex>%u</ServerIndex><RendererIndex>none</RendererIndex><ObjectID>%s</ObjectID>"
    "<BrowseFlag>%s</BrowseFlag><Filter>%s</Filter><SortCriteria>%s</SortCriteria><StartIndex>%u</StartIndex>"
    "<RequestCount>%u</RequestCount>%s</BrowseSimple>";
const char k_search_template[] =
    "<SearchSimple><ServerIndex>%u</ServerIndex><RendererIndex>none</RendererIndex><ObjectID>%s</ObjectID>"
    "<Filter>*</Filter><SortCriteria>%s</SortCriteria><SearchCriteria>%s</SearchCriteria><StartIndex>%u</StartIndex>"
    "<RequestCount>%u</RequestCount>%s</SearchSimple>";

bool stopping() { return zr_lcx_is_terminating() || g_stopping.load(); }

// Sleeps up to total ms in short steps; false when a stop came meanwhile.
bool nap(uint32_t total) {
  // The wait is rounded up to whole steps of 100 ms: a total of 250 sleeps three times, 300 ms in
  // all. A total of 0 does not sleep and only reports whether a stop has come.
  for (uint32_t slept = 0; slept < total && !stopping(); slept += 100) Sleep(100);
  return !stopping();
}

// Null counts as empty text. The result is a new string that the caller releases with
// zr_lcx__free, and the callers test it for null before they format a command with it.
char *escaped(const char *text) { return upnp_xml_escape_cond(text ? text : "", false); }

// ---- records ----

void server_free(zr_dmscp_server *server) {
  // Also used for a half-built record when zr_dmscp_add_server runs out of memory, so fields may
  // still be null. The record must not be in the server list any more, or never have been.
  if (!server) return;
  zr_lcx__free(server->friendly_name);
  zr_lcx__free(server->UDN);
  upnp_xml_release(server->description);
  zr_lcx__free(server->device_info);
  upnp_xml_release(server->icon_list);
  upnp_free_impl(server);
}

// The list frees its records only when it is released as a whole; a single
// removal unlinks the departing server, which the notifier frees.
void server_destructor(void *item, int32_t reason) {
  if (reason == UPNP_CLIENT_LIST_RELEASED) server_free(static_cast<zr_dmscp_server *>(item));
}

// Ignores the reason, unlike server_destructor: a level belongs to its context's list alone, so it
// is freed whenever the list lets go of it.
void level_destructor(void *item, int32_t) { zr_dmscp_level_free(static_cast<zr_dmscp_level *>(item)); }

void context_free(zr_dmscp_context *context) {
  if (!context) return;
  upnp_log_info_impl(LOG_PLUGIN, "LCX: Releasing server context %u", static_cast<unsigned>(context->id));
  upnp_client_release_list(context->levels);
  zr_lcx__free(context->sort_option);
  upnp_free_impl(context);
}

// Frees the context for whatever reason the list gives, which is why zr_dmscp_delete_context only
// removes the member and does not free it itself.
void context_destructor(void *item, int32_t) { context_free(static_cast<zr_dmscp_context *>(item)); }

void event_destructor(void *item, int32_t) { zr_lcx__free(item); }

// Builds a context that holds just the server-list level. It is in no list yet and not locked: the
// caller must append it to g_contexts or give it to context_free.
zr_dmscp_context *context_new(uint32_t id) {
  zr_dmscp_context *context = static_cast<zr_dmscp_context *>(upnp_calloc_impl(1, sizeof(zr_dmscp_context)));
  zr_dmscp_level *root = zr_dmscp_level_new(ZR_DMSCP_MODE_SERVER_LIST, ZR_DMSCP_ROOT_TITLE, nullptr);
  upnp_client_list *levels = context && root ? upnp_client_create_list(level_destructor, 0) : nullptr;
  if (!levels || !upnp_client_append_list_item(levels, root, 0, 0)) {
    upnp_log_err_impl(LOG_PLUGIN, "LCX: Out of memory creating server context");
    if (levels)
      upnp_client_release_list(levels);
    // On this path the root level never got into the list, so releasing the list has not freed it
    // and it has to go separately.
    zr_dmscp_level_free(root);
    zr_lcx__free(context);
    return nullptr;
  }
  context->id = id;
  // The zeroed memory would read as server index 0, which is a valid index; -1 means that no
  // server is selected.
  context->server_index = -1;
  context->levels = levels;
  context->item_cache_size = g_default_item_cache.load();
  upnp_log_info_impl(LOG_PLUGIN, "LCX: Created server context %u", static_cast<unsigned>(id));
  return context;
}

// ---- list callbacks ----

int32_t match_context_id(upnp_client_list *, void *item, void *a, void *, void *) {
  return static_cast<zr_dmscp_context *>(item)->id == *static_cast<uint32_t *>(a) ? UPNP_CLIENT_LIST_ACCEPT
                                                                                  : UPNP_CLIENT_LIST_NEXT;
}

int32_t match_server_index(upnp_client_list *, void *item, void *a, void *, void *) {
  return static_cast<zr_dmscp_server *>(item)->device_index == *static_cast<int32_t *>(a) ? UPNP_CLIENT_LIST_ACCEPT
                                                                                          : UPNP_CLIENT_LIST_NEXT;
}

int32_t match_server_udn(upnp_client_list *, void *item, void *a, void *, void *) {
  const zr_dmscp_server *server = static_cast<zr_dmscp_server *>(item);
  return server->UDN && std::strcmp(server->UDN, static_cast<const char *>(a)) == 0 ? UPNP_CLIENT_LIST_ACCEPT
                                                                                   : UPNP_CLIENT_LIST_NEXT;
}

// Equal names keep their arrival order: the new server goes in front of
// the first one whose name compares greater.
int32_t compare_server_name(upnp_client_list *, void *item, void *a, void *, void *) {
  // Leaves the sorted insertion without a place for the record. zr_dmscp_add_server then sees the
  // add fail and tells the shutdown from a lack of memory by asking zr_lcx_is_terminating again.
  if (zr_lcx_is_terminating()) return 0;
  // The comparison is by byte, so capitals sort before small letters: "Zoo" comes before "attic".
  return std::strcmp(static_cast<zr_dmscp_server *>(item)->friendly_name, static_cast<const char *>(a)) > 0
             ? UPNP_CLIENT_LIST_INSERT_BEFORE
             : UPNP_CLIENT_LIST_GO_ON;
}

// Collects context ids, or server device indexes, without member locks, so
// that the threads can visit each member afterwards one lock at a time.
int32_t collect_context_id(upnp_client_list *, void *item, void *a, void *, void *) {
  static_cast<std::vector<uint32_t> *>(a)->push_back(static_cast<zr_dmscp_context *>(item)->id);
  return UPNP_CLIENT_LIST_NEXT;
}

// The ids of the contexts there are now, to be visited one lock at a time.
std::vector<uint32_t> context_ids() {
  // A snapshot. A context deleted after it was taken is noticed when lock_existing_context returns
  // null, and one created later is not visited in this round.
  std::vector<uint32_t> ids;
  upnp_client_list *contexts = g_contexts.load();
  if (contexts) upnp_client_list_find_item(contexts, collect_context_id, &ids, nullptr, 0, nullptr);
  return ids;
}

int32_t collect_server_index(upnp_client_list *, void *item, void *a, void *, void *) {
  static_cast<std::vector<int32_t> *>(a)->push_back(static_cast<zr_dmscp_server *>(item)->device_index);
  return UPNP_CLIENT_LIST_NEXT;
}

// An existing context, locked; never makes the default one.
zr_dmscp_context *lock_existing_context(uint32_t id) {
  // The caller owes a zr_dmscp_unlock_context for a result that is not null. Null means that the
  // id is unknown or that there is no list.
  upnp_client_list *contexts = g_contexts.load();
  if (!contexts) return nullptr;
  return static_cast<zr_dmscp_context *>(
      upnp_client_list_find_item(contexts, match_context_id, &id, nullptr, 1, nullptr));
}

// ---- fetching ----

char *search_command(int32_t device_index, const char *object_id, const char *sort, const char *criteria,
                     uint32_t start, uint32_t count) {
  // All three texts are escaped first and freed whether or not the command could be built, so a
  // single failed allocation gives null and leaks nothing. Unlike the browse command, the filter
  // is fixed and the search criteria are escaped as well.
  char *id = escaped(object_id);
  char *sort_text = escaped(sort);
  char *criteria_text = escaped(criteria);
  char *command = id && sort_text && criteria_text
                      ? upnp_string_format(k_search_template, static_cast<unsigned>(device_index), id, sort_text,
                                           criteria_text, static_cast<unsigned>(start), static_cast<unsigned>(count),
                                           ZR_DMSCP_THUMBNAIL_ELEMENTS)
                      : nullptr;
  zr_lcx__free(id);
  zr_lcx__free(sort_text);
  zr_lcx__free(criteria_text);
  return command;
}

// One page of a browse or search level from position i.
// True when every object of nodes, fetched from position i, is one of the
// level's cached page, which starts before i.
bool repeats_page(const zr_dmscp_level *level, uint32_t i, const upnp_xml_node *nodes) {
  // With a cached page from 0 that holds objects A and B, an answer from 2 with B and A counts as
  // repeated, while A and C does not, because C is new. A page that starts at or after i is no
  // evidence, so the answer is then false.
  if (!level->page || level->page_start >= i || !nodes) return false;
  for (const upnp_xml_node *n = nodes; n; n = n->next) {
    const char *id = upnp_xml_find_attribute_value(n, "id");
    bool seen = false;
    for (const upnp_xml_node *old = level->page; old && id && !seen; old = old->next) {
      const char *old_id = upnp_xml_find_attribute_value(old, "id");
      seen = old_id && std::strcmp(old_id, id) == 0;
    }
    // An object without an id also ends up here, so an answer that cannot be compared counts as
    // new.
    if (!seen) return false;
  }
  return true;
}

// Finds entry i in the level's cached page or replaces that page with one that begins at i and
// holds up to item_cache_size objects. With a page from 20 that holds ten objects, 20 to 29 are
// answered without a command, while 30 and 19 each cause a fetch. The node stays the property of
// the level and is valid only until its cache is dropped.
int32_t page_fetch(zr_dmscp_context *context, zr_dmscp_level *level, uint32_t i, upnp_xml_node **node) {
  if (level->page && i >= level->page_start) {
    uint32_t at = level->page_start;
    for (upnp_xml_node *n = level->page; n; n = n->next, ++at)
      if (at == i) {
        *node = n;
        return UPNP_CLIENT_OK;
      }
  }
  char *command =
      level->mode == ZR_DMSCP_MODE_SEARCH
          ? search_command(context->server_index, level->object_id, context->sort_option, level->search_criteria, i,
                           context->item_cache_size)
          : zr_dmscp_browse_command(context->server_index, level->object_id, "BrowseDirectChildren", "*",
                                    context->sort_option, i, context->item_cache_size, ZR_DMSCP_THUMBNAIL_ELEMENTS);
  upnp_xml_node *nodes = nullptr;
  uint32_t total = 0;
  int32_t rc = zr_lcx_read_browse_result(command, &nodes, i, &total);
  // An answer without objects becomes "not found", the code by which zr_dmscp_count_level
  // recognises an empty container.
  if (rc == UPNP_CLIENT_OK && !nodes) rc = UPNP_CLIENT_NOT_FOUND;
  // The count is the server's TotalMatches, but only as far as the server
  // gives objects: a page past the first that brings nothing, or only the
  // objects of the page before it (a server that ignores the start index),
  // ends the list there. Otherwise a count of a billion would list the same
  // few objects over and over.
  if (i > 0 && (rc == UPNP_CLIENT_NOT_FOUND || (rc == UPNP_CLIENT_OK && repeats_page(level, i, nodes)))) {
    if (rc == UPNP_CLIENT_OK)
      upnp_log_problem_impl(LOG_PLUGIN, "LCX: Server %d answered the objects from %u with ones it listed before",
                            static_cast<int>(context->server_index), static_cast<unsigned>(i));
    upnp_xml_release(nodes);
    // With a claimed total of 1000000000 and nothing new from position 40, the count becomes 40. A
    // total already at or below i is kept. The cached page is left in place here, since the fetch
    // brought nothing to replace it.
    if (total > i) total = i;
    level->child_count = total;
    return UPNP_CLIENT_NOT_FOUND;
  }
  if (rc == UPNP_CLIENT_OK) {
    // Has to come before the assignments: it frees the old page and also clears page_start and
    // child_count, which are set again below.
    zr_dmscp_level_drop_cache(level);
    level->page = nodes;
    level->page_start = i;
    *node = nodes;
  } else {
    upnp_xml_release(nodes);
  }
  // Stored for a failed fetch too, so that an empty container, which gives "not found" at position
  // 0, still leaves its total behind for zr_dmscp_count_level.
  level->child_count = total;
  return rc;
}

// The server record's description tree; 0, 8, or 7 when it does not parse
// (tried again next time).
int32_t ensure_description(zr_dmscp_server *server) {
  // The tree is built once and then kept in the record, so the caller must hold the record's lock
  // or be dealing with the departing one.
  if (server->description) return UPNP_CLIENT_OK;
  // A failure is passed over on purpose: the description then consists of the name alone, and the
  // server can still be shown.
  if (!server->device_info) (void)zr_dmscp_load_device_info(server);
  // The name is text inside the element: escaped once, so that a name
  // holding "&" or "<" still gives a description.
  char *name = escaped(server->friendly_name);
  char *text = name ? upnp_string_format("<server><name>%s</name>%s</server>", name,
                                         server->device_info ? server->device_info : "")
                    : nullptr;
  zr_lcx__free(name);
  if (!text) return UPNP_CLIENT_OUT_OF_MEMORY;
  server->description = upnp_xml_parse(text);
  zr_lcx__free(text);
  return server->description ? UPNP_CLIENT_OK : UPNP_CLIENT_BAD_RESPONSE;
}

// The entry of the server-list level at position i.
int32_t server_entry_fetch(zr_dmscp_context *context, zr_dmscp_level *level, uint32_t i, upnp_xml_node **node) {
  zr_dmscp_server_ref ref = {nullptr, 0};
  if (i == ZR_DMSCP_DEPARTING_POSITION) {
    // The departing record is in no list, so it has no position of its own and is reached by this
    // reserved one. It carries no lock, and ref.locked stays 0.
    ref.server = g_departing.load();
  } else if (i <= 0x7fffffff && g_servers.load()) {
    // The list takes a signed index, hence the upper bound on i. The record comes back locked and
    // stays so until the single unlock at the end of the method.
    ref.server = static_cast<zr_dmscp_server *>(upnp_client_get_list_item(g_servers.load(), static_cast<int32_t>(i), 1));
    ref.locked = ref.server ? 1 : 0;
  }
  if (!ref.server) return UPNP_CLIENT_DEVICE_GONE;
  zr_dmscp_server *server = ref.server;
  int32_t rc = UPNP_CLIENT_OK;
  if (!server->friendly_name) {
    rc = UPNP_CLIENT_DEVICE_GONE;
  } else if (server->device_index == context->server_index && i == level->current_index && level->current_node) {
    *node = level->current_node;
  } else {
    rc = ensure_description(server);
    // The level gets its own copy, because it frees its page itself and may outlive the server
    // record, whose tree goes with it.
    upnp_xml_node *copy = rc == UPNP_CLIENT_OK ? upnp_xml_copy_tree(server->description) : nullptr;
    if (rc == UPNP_CLIENT_OK && !copy) rc = UPNP_CLIENT_OUT_OF_MEMORY;
    if (copy) {
      zr_dmscp_level_drop_cache(level);
      level->page = copy;
      level->page_start = i;
      *node = copy;
    }
  }
  // Selecting an entry of the server list also makes that server the context's current one. Taking
  // over its update id at the same moment means that poll_contexts reports only changes that come
  // after the selection.
  if (rc == UPNP_CLIENT_OK && server->device_index != context->server_index) {
    context->server_index = server->device_index;
    context->update_id = server->system_update_id;
  }
  zr_dmscp_unlock_server(&ref);
  return rc;
}

// Asks for the container's own childCount attribute first, and only when that is missing lists its
// children with a count of 1 to read the total. A childCount of 12 is thus found with one command;
// a server that leaves it out needs two.
int32_t detached_count(zr_dmscp_context *context, zr_dmscp_level *level, uint32_t *count) {
  char *command = zr_dmscp_browse_command(context->server_index, level->object_id, "BrowseMetadata",
                                          "container,container@childCount", "", 0, 1, "");
  if (!command) return UPNP_CLIENT_OUT_OF_MEMORY;
  upnp_xml_node *nodes = nullptr;
  uint32_t total = 0;
  int32_t rc = zr_lcx_read_browse_result(command, &nodes, 0, &total);
  const char *child_count = rc == UPNP_CLIENT_OK ? upnp_xml_find_attribute_value(nodes, "childCount") : nullptr;
  if (child_count) {
    *count = upnp_atoui(child_count);
    upnp_xml_release(nodes);
    return UPNP_CLIENT_OK;
  }
  upnp_xml_release(nodes);
  // The variable is handed to a second read, and the tree it pointed at has just been released.
  nodes = nullptr;
  command = zr_dmscp_browse_command(context->server_index, level->object_id, "BrowseDirectChildren", "*", "", 0, 1,
                                    "");
  if (!command) return UPNP_CLIENT_OUT_OF_MEMORY;
  rc = zr_lcx_read_browse_result(command, &nodes, 0, &total);
  upnp_xml_release(nodes);
  // An answer without objects still tells the count.
  if (rc == UPNP_CLIENT_OK || rc == UPNP_CLIENT_NOT_FOUND) {
    *count = total;
    return UPNP_CLIENT_OK;
  }
  return UPNP_CLIENT_INVALID_INDEX;
}

// Returns the context to the server list after its server went, for the
// threads (the context is locked by the caller).
void forget_server(zr_dmscp_context *context) { (void)zr_dmscp_reset_to_server_list(context, 1); }

// ---- the threads ----

// The server-list bookmark of a server: "%s,0" with the escaped UDN.
bool server_list_bookmark(const char *escaped_udn, char *buffer, size_t size) {
  // snprintf returns the length the full text needs without its terminator, so it must stay below
  // size. With a size of 10, an escaped UDN of 7 characters makes 9 and fits, while one of 8 makes
  // 10 and is refused.
  return std::snprintf(buffer, size, "%s,0", escaped_udn) < static_cast<int>(size);
}

// Tells every context with a callback about one server event.
void notify_contexts(const zr_dmscp_server_event *event, const char *escaped_udn, char *buffer) {
  // Contexts that are on the event's server get a bookmark of their own place in it; the others
  // get the server's entry in the server list. The buffer is used again for the next context, so a
  // callback must copy the bookmark if it wants to keep it.
  for (uint32_t id : context_ids()) {
    if (stopping()) break;
    zr_dmscp_context *context = lock_existing_context(id);
    if (!context) continue;
    // Copied under the lock, because the call itself comes after the unlock. A callback can
    // therefore use the API on its own context.
    zr_dmscp_callback callback = context->callback;
    bool written = false;
    if (callback && context->server_index == event->device_index) {
      // Emptied first, so that a successful write that leaves no text is not taken for a bookmark;
      // the server-list form is used then.
      buffer[0] = '\0';
      written = zr_dmscp_write_bookmark(context, escaped_udn, 1, 1, ZR_DMSCP_THREAD_BUFFER, buffer) ==
                    UPNP_CLIENT_OK &&
                buffer[0] != '\0';
      // Only after the bookmark has been written, since the reset cuts off the levels that it
      // describes.
      if (event->kind == ZR_DMSCP_EVENT_REMOVED) forget_server(context);
    }
    zr_dmscp_unlock_context(context);
    if (!callback) continue;
    if (written || server_list_bookmark(escaped_udn, buffer, ZR_DMSCP_THREAD_BUFFER))
      callback(id, event->kind, buffer);
  }
}

// Carries out one queue entry.
void process_event(zr_dmscp_server_event *event, char *buffer) {
  // The entry's record must still exist at this point. Single records are freed only at the end of
  // this method, and queue_removal lets just one removal entry per record into the queue.
  zr_dmscp_server *server = event->server;
  upnp_client_list *servers = g_servers.load();
  char *escaped_udn = server && server->UDN ? zr_lcx_escapeBookmarkPart(server->UDN, 1) : nullptr;
  if (escaped_udn && servers) {
    bool go_on = false;
    if (event->kind == ZR_DMSCP_EVENT_REMOVED) {
      if (g_departing.load() == server) {
        go_on = true;
      } else if (upnp_client_lock_list_item(servers, server)) {
        // Published before it is unlinked, so that a lookup finds the record in one place or the
        // other at any moment. From here on zr_dmscp_add_server also waits until the removal is
        // finished.
        g_departing.store(server);
        // The list calls server_destructor with a reason other than release, which leaves the
        // record alive for the bookmarks and callbacks that follow.
        upnp_client_remove_list_item(servers, server, 1);
        go_on = true;
      }
    } else if (event->kind == ZR_DMSCP_EVENT_ADDED) {
      const bool departing = g_departing.load() == server;
      if (departing || upnp_client_lock_list_item(servers, server)) {
        // The callbacks hear of a new server only once its device information is there. If it
        // cannot be loaded, the record stays listed but no event goes out.
        go_on = zr_dmscp_load_device_info(server) == UPNP_CLIENT_OK;
        if (!departing) upnp_client_unlock_list_item(servers, server);
      }
    }
    if (go_on) notify_contexts(event, escaped_udn, buffer);
  }
  zr_lcx__free(escaped_udn);
  // From here lookups no longer return the record, but its memory stays until the contexts below
  // have left it.
  zr_dmscp_server *departing = g_departing.exchange(nullptr);
  if (!departing) return;
  if (!stopping() && departing->device_index >= 0) {
    // A second pass is needed because notify_contexts resets only contexts with a callback, and a
    // callback may have moved a context onto the departing server since then.
    for (uint32_t id : context_ids()) {
      zr_dmscp_context *context = lock_existing_context(id);
      if (!context) continue;
      if (context->server_index == departing->device_index ||
          static_cast<uint32_t>(context->server_index) == ZR_DMSCP_DEPARTING_POSITION)
        forget_server(context);
      zr_dmscp_unlock_context(context);
    }
  }
  upnp_log_info_impl(LOG_PLUGIN, "LCX: Removing server %s", departing->friendly_name ? departing->friendly_name : "");
  server_free(departing);
}

void *network_changed_notifier_thread(void *) {
  upnp_init_thread("LCX DMS Discovery Notifier");
  char *buffer = static_cast<char *>(upnp_malloc_impl(ZR_DMSCP_THREAD_BUFFER));
  upnp_log_info_impl(LOG_PLUGIN, "LCX DMS networkChangedNotifierThread started");
  if (buffer && nap(ZR_DMSCP_NOTIFIER_START_DELAY)) {
    while (!stopping() && g_contexts.load()) {
      upnp_client_list *queue = g_queue.load();
      // Popping hands the entry to this thread, which frees it after processing.
      zr_dmscp_server_event *event =
          queue ? static_cast<zr_dmscp_server_event *>(upnp_client_pop_first_list_item(queue, 0)) : nullptr;
      if (!event) {
        nap(ZR_DMSCP_NOTIFIER_IDLE);
        continue;
      }
      process_event(event, buffer);
      zr_lcx__free(event);
    }
  }
  zr_lcx__free(buffer);
  upnp_log_info_impl(LOG_PLUGIN, "LCX DMS networkChangedNotifierThread terminated");
  // Must stay the last access to anything shared: as soon as the counter reaches 0, zr_dmscp_exit
  // may release the lists.
  g_threads.fetch_sub(1);
  return nullptr;
}

// Reads a server's SystemUpdateID through the command interface; false
// when no answer with an UpdateID came.
bool query_update_id(int32_t device_index, uint32_t *id) {
  // Large enough for any index: the fixed text has 54 characters and a 32-bit number at most 10
  // digits, which makes 65 bytes with the terminator.
  char command[96];
  std::snprintf(command, sizeof command, "<GetSystemUpdateID><Index>%u</Index></GetSystemUpdateID>",
                static_cast<unsigned>(device_index));
  upnp_string *answer = zr_lcx_api_query_string(command);
  // The element is looked for before its number is read, so that an error answer leaves the
  // caller's value alone instead of passing for an update id.
  bool found = answer && answer->data && std::strstr(answer->data, "<UpdateID");
  if (found) *id = zr_lcx_extractXmlUintValue(answer->data, "<UpdateID");
  upnp_string_free(answer);
  return found;
}

// Stores the current update id in each server record that can be asked; poll_contexts then
// compares the contexts with it. The indexes are collected first, so no list walk is in progress
// while commands run.
void poll_servers() {
  std::vector<int32_t> indexes;
  upnp_client_list *servers = g_servers.load();
  if (!servers) return;
  upnp_client_list_find_item(servers, collect_server_index, &indexes, nullptr, 0, nullptr);
  for (int32_t index : indexes) {
    if (stopping()) return;
    zr_dmscp_server_ref ref = zr_dmscp_find_server(index);
    if (!ref.server) continue;
    // A server about to be removed, or one whose device information has not been loaded yet, is
    // left out of this round.
    const bool ask = !ref.server->removal_pending && ref.server->device_info;
    zr_dmscp_server *server = ref.server;
    zr_dmscp_unlock_server(&ref);
    uint32_t id = 0;
    if (!ask || !query_update_id(index, &id)) continue;
    ref.server = server;
    // The lock was given up for the duration of the command, and the record may have gone
    // meanwhile. The pointer may be used again only when this succeeds.
    if (zr_dmscp_relock_server(&ref)) {
      server->system_update_id = id;
      zr_dmscp_unlock_server(&ref);
    }
  }
}

// Tells a context that its current server has changed since the context last looked. Context and
// server are locked in turn and not together: the values needed are copied, the lock is dropped,
// and the context is checked again afterwards.
void poll_contexts(char *buffer) {
  for (uint32_t id : context_ids()) {
    if (stopping()) return;
    zr_dmscp_context *context = lock_existing_context(id);
    if (!context) continue;
    const int32_t server_index = context->server_index;
    const bool wanted = context->callback && server_index >= 0;
    const uint32_t seen = context->update_id;
    zr_dmscp_unlock_context(context);
    if (!wanted) continue;
    zr_dmscp_server_ref ref = zr_dmscp_find_server(server_index);
    if (!ref.server) continue;
    const uint32_t current = ref.server->system_update_id;
    char *escaped_udn = ref.server->UDN ? zr_lcx_escapeBookmarkPart(ref.server->UDN, 1) : nullptr;
    zr_dmscp_unlock_server(&ref);
    // A context that has seen 41 is told when its server reaches 42; with equal ids nothing
    // happens.
    if (seen < current && escaped_udn && (context = lock_existing_context(id)) != nullptr) {
      zr_dmscp_callback callback = nullptr;
      // The context was unlocked in between and may have moved to another server, for which this
      // update id means nothing.
      if (context->server_index == server_index) {
        zr_dmscp_level *last = zr_dmscp_last_level(context);
        // Only the deepest level is made to fetch again. The server-list level is left out, since
        // its entries describe servers and not their contents.
        if (last && last->mode != ZR_DMSCP_MODE_SERVER_LIST && last->update_id_at_load < current) {
          zr_dmscp_level_drop_cache(last);
          last->update_id_at_load = current;
        }
        // Set before the bookmark is tried, so that a change is handled once even when no bookmark
        // can be written and no callback follows.
        context->update_id = current;
        buffer[0] = '\0';
        if (zr_dmscp_write_bookmark(context, escaped_udn, 1, 1, ZR_DMSCP_THREAD_BUFFER, buffer) == UPNP_CLIENT_OK &&
            buffer[0] != '\0')
          callback = context->callback;
      }
      zr_dmscp_unlock_context(context);
      if (callback) callback(id, ZR_DMSCP_EVENT_UPDATED, buffer);
    }
    zr_lcx__free(escaped_udn);
  }
}

void *server_updated_poll_thread(void *) {
  upnp_init_thread("LCX Server Poll Thread");
  char *buffer = static_cast<char *>(upnp_malloc_impl(ZR_DMSCP_THREAD_BUFFER));
  upnp_log_info_impl(LOG_PLUGIN, "LCX serverUpdatedPollThread started");
  if (buffer && nap(ZR_DMSCP_POLL_START_DELAY)) {
    while (!stopping() && g_contexts.load()) {
      // Waits before the first round as well, so the first poll comes one start delay plus one
      // interval after the thread began. A stop during the wait ends the loop.
      if (!nap(ZR_DMSCP_POLL_INTERVAL)) break;
      poll_servers();
      poll_contexts(buffer);
    }
  }
  upnp_log_info_impl(LOG_PLUGIN, "LCX serverUpdatedPollThread terminated");
  zr_lcx__free(buffer);
  g_threads.fetch_sub(1);
  return nullptr;
}

void start_thread(upnp_thread_entry entry) {
  // Counted before the start, because a short-lived thread could otherwise take itself off before
  // it was counted. A failed start takes the count back.
  g_threads.fetch_add(1);
  if (!upnp_start_thread(entry, nullptr, 5)) g_threads.fetch_sub(1);
}

// Appends a removal entry for a locked (or departing) record.
void queue_removal(zr_dmscp_server *server) {
  upnp_client_list *queue = g_queue.load();
  // A second removal of the same record would leave an entry pointing at a
  // record the first one frees.
  if (!queue || server->removal_pending) return;
  zr_dmscp_server_event *event =
      static_cast<zr_dmscp_server_event *>(upnp_calloc_impl(1, sizeof(zr_dmscp_server_event)));
  if (!event) return;
  event->kind = ZR_DMSCP_EVENT_REMOVED;
  event->device_index = server->device_index;
  event->server = server;
  // The pending mark is set only when the entry is in the queue, so a removal that failed for lack
  // of memory can be asked for again. For a listed record the caller's lock keeps the notifier
  // from unlinking it before the mark is there.
  if (upnp_client_append_list_item(queue, event, 0, 0))
    server->removal_pending = 1;
  else
    zr_lcx__free(event);
}

}  // namespace

// ---- Lifecycle ----

int32_t zr_dmscp_init() noexcept {
  // Has to precede the thread starts: a flag left over from zr_dmscp_exit would end the new
  // threads at once.
  g_stopping.store(0);
  int32_t rc = UPNP_CLIENT_OK;
  if (!g_servers.load()) {
    upnp_log_info_impl(LOG_PLUGIN, "LCX: Initializing DMS CP");
    g_servers.store(upnp_client_create_list(server_destructor, 1));
    if (!g_servers.load()) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // A thread is started only together with its list, so a repeated init neither replaces a list
  // nor starts a second thread.
  if (!g_contexts.load()) {
    g_contexts.store(upnp_client_create_list(context_destructor, 1));
    if (g_contexts.load())
      start_thread(server_updated_poll_thread);
    else
      rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // Comes after the context list, because the notifier's loop ends as soon as it finds no such
  // list.
  if (!g_queue.load()) {
    g_queue.store(upnp_client_create_list(event_destructor, 1));
    if (g_queue.load())
      start_thread(network_changed_notifier_thread);
    else
      rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  return rc;
}

int32_t zr_dmscp_exit() noexcept {
  // The wait that follows is bounded: 600 steps of 50 ms, about 30 seconds.
  g_stopping.store(1);
  // The threads look at the stop flag at least every 100 ms between
  // commands; a command in flight ends within the engine's time-outs.
  for (int32_t waited = 0; g_threads.load() > 0 && waited < 600; ++waited) Sleep(50);
  if (g_threads.load() > 0) {
    // Freeing the lists under a running thread would be worse than keeping
    // them: they stay until the next exit.
    upnp_log_err_impl(LOG_PLUGIN, "LCX: DMS CP threads still running, lists kept");
  } else {
    // The pointer is cleared before the list is released, so that a later lookup finds no list
    // rather than a freed one.
    upnp_client_list *servers = g_servers.exchange(nullptr);
    if (servers) {
      upnp_log_info_impl(LOG_PLUGIN, "LCX: Releasing DMS CP");
      upnp_client_release_list(servers);
    }
    upnp_client_release_list(g_contexts.exchange(nullptr));
    upnp_client_release_list(g_queue.exchange(nullptr));
    // An unlinked record is not freed along with the server list, so one left in the middle of a
    // removal is freed here.
    server_free(g_departing.exchange(nullptr));
  }
  if (upnp_cp_has_proxy_base()) return upnp_cp_set_proxy_base(nullptr);
  return UPNP_CLIENT_OK;
}

// ---- Servers ----

int32_t zr_dmscp_add_server(int32_t device_index, const char *UDN, const char *friendly_name) noexcept {
  bool waited = false;
  // Repeats until no record with this UDN is left. A server that comes back while its old record
  // still awaits removal must wait for the notifier, or two records would share one UDN. A record
  // that is not due for removal makes the call a duplicate.
  for (;;) {
    while (g_departing.load() && !stopping()) {
      if (!waited) upnp_log_info_impl(LOG_PLUGIN, "Delaying add server notification until server removal done");
      waited = true;
      Sleep(ZR_DMSCP_ADD_WAIT_STEP);
    }
    if (stopping()) return UPNP_CLIENT_GOING_DOWN;
    zr_dmscp_server_ref listed = UDN && *UDN ? zr_dmscp_find_server_by_udn(UDN) : zr_dmscp_server_ref{nullptr, 0};
    if (!listed.server) break;
    const bool pending = listed.server->removal_pending != 0;
    // Unlocked before the sleep, because the notifier needs this lock to unlink the record that is
    // being waited for.
    zr_dmscp_unlock_server(&listed);
    if (!pending) {
      upnp_log_info_impl(LOG_PLUGIN, "LCX: Received duplicate add server event for %s",
                         friendly_name ? friendly_name : "");
      return UPNP_CLIENT_DUPLICATE;
    }
    waited = true;
    Sleep(ZR_DMSCP_ADD_WAIT_STEP);
  }
  if (waited) upnp_log_info_impl(LOG_PLUGIN, "Resuming notification process");
  if (device_index < 0 || !UDN || !*UDN || !friendly_name || !*friendly_name) {
    upnp_log_err_impl(LOG_PLUGIN, "LCX: Cannot add server due to missing/empty parameters");
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  upnp_client_list *servers = g_servers.load();
  upnp_client_list *queue = g_queue.load();
  zr_dmscp_server *server = static_cast<zr_dmscp_server *>(upnp_calloc_impl(1, sizeof(zr_dmscp_server)));
  // Allocated before the record is listed, so that a lack of memory is found while everything can
  // still be freed here.
  zr_dmscp_server_event *event =
      static_cast<zr_dmscp_server_event *>(upnp_calloc_impl(1, sizeof(zr_dmscp_server_event)));
  if (server) {
    server->friendly_name = upnp_strdup_impl(friendly_name);
    server->UDN = upnp_strdup_impl(UDN);
    server->device_index = device_index;
  }
  if (!servers || !queue || !server || !event || !server->friendly_name || !server->UDN) {
    upnp_log_err_impl(LOG_PLUGIN, "LCX: Out of memory adding server");
    server_free(server);
    zr_lcx__free(event);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  uint32_t id = 0;
  // Asked before the record is in the list, so no lock is held during the command. Without an
  // answer the id stays 0.
  if (query_update_id(device_index, &id)) server->system_update_id = id;
  // On success the list owns the record, and other threads can see it at once. On failure it still
  // belongs to this method, which frees it below.
  if (!upnp_client_add_list_item_sorted(servers, server, 1, 0, compare_server_name, server->friendly_name, nullptr,
                                        nullptr)) {
    if (zr_lcx_is_terminating())
      upnp_log_info_impl(LOG_PLUGIN, "LCX: Stopping server sort add due to system shutdown");
    else
      upnp_log_err_impl(LOG_PLUGIN, "LCX: Out of memory adding server");
    server_free(server);
    zr_lcx__free(event);
    return zr_lcx_is_terminating() ? UPNP_CLIENT_GOING_DOWN : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_log_info_impl(LOG_PLUGIN, "LCX: Added server %s", friendly_name);
  event->kind = ZR_DMSCP_EVENT_ADDED;
  event->device_index = device_index;
  event->server = server;
  if (!upnp_client_append_list_item(queue, event, 0, 0)) zr_lcx__free(event);
  return UPNP_CLIENT_OK;
}

int32_t zr_dmscp_remove_server(int32_t device_index) noexcept {
  zr_dmscp_server_ref ref = zr_dmscp_find_server(device_index);
  if (!ref.server) return UPNP_CLIENT_NOT_FOUND;
  // Only queues the removal; the notifier carries it out later, so the server may still be found
  // after this call returns. For a record already departing or pending nothing is added.
  queue_removal(ref.server);
  zr_dmscp_unlock_server(&ref);
  return UPNP_CLIENT_OK;
}

int32_t zr_dmscp_remove_all_servers() noexcept {
  std::vector<int32_t> indexes;
  upnp_client_list *servers = g_servers.load();
  if (!servers) return UPNP_CLIENT_OK;
  upnp_client_list_find_item(servers, collect_server_index, &indexes, nullptr, 0, nullptr);
  for (int32_t index : indexes) {
    // Looks in the list itself and not through zr_dmscp_find_server, so the departing record,
    // whose removal is already under way, is left out.
    zr_dmscp_server *server =
        static_cast<zr_dmscp_server *>(upnp_client_list_find_item(servers, match_server_index, &index, nullptr, 1, nullptr));
    if (!server) continue;
    queue_removal(server);
    upnp_client_unlock_list_item(servers, server);
  }
  return UPNP_CLIENT_OK;
}

int32_t zr_dmscp_get_index_by_udn(const char *UDN) noexcept {
  if (!UDN || !*UDN) return -1;
  zr_dmscp_server_ref ref = zr_dmscp_find_server_by_udn(UDN);
  const int32_t index = ref.server ? ref.server->device_index : -1;
  zr_dmscp_unlock_server(&ref);
  return index;
}

// ---- Contexts ----

int32_t zr_dmscp_create_context(uint32_t *id) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  if (!id) return UPNP_CLIENT_INVALID_PARAMETER;
  // fetch_add returns the old value, hence the 1 added to it: the first call gives 1. Deleting a
  // context does not give its id back, so the limit counts contexts ever created, not those that
  // exist.
  const uint32_t next = g_context_counter.fetch_add(1) + 1;
  // A larger id would be taken for a renderer context.
  if (next > ZR_DMSCP_MAX_CONTEXT) return UPNP_CLIENT_OUT_OF_MEMORY;
  upnp_client_list *contexts = g_contexts.load();
  zr_dmscp_context *context = contexts ? context_new(next) : nullptr;
  if (!context) return UPNP_CLIENT_OUT_OF_MEMORY;
  if (!upnp_client_append_list_item(contexts, context, 1, 0)) {
    context_free(context);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  *id = next;
  return UPNP_CLIENT_OK;
}

int32_t zr_dmscp_delete_context(uint32_t id) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_NOT_FOUND;
  // The context is locked by the lookup and leaves the list in that state, so no unlock follows.
  // For id 0 the lookup may first create the default context, which is then removed again.
  upnp_client_remove_list_item(g_contexts.load(), context, 1);
  return UPNP_CLIENT_OK;
}

int32_t zr_dmscp_register_callback(uint32_t id, zr_dmscp_callback callback) noexcept {
  zr_dmscp_log_entry(__func__);
  if (!zr_lcx_conn_init()) return UPNP_CLIENT_GOING_DOWN;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  // Written under the context's lock, under which both threads read it. A null callback switches
  // the notifications off.
  context->callback = callback;
  zr_dmscp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

// A size outside the limits is moved to the nearest one instead of being refused. Returns the
// previous default.
uint32_t zr_dmscp_set_default_item_cache(uint32_t size) noexcept {
  if (size < ZR_DMSCP_MIN_ITEM_CACHE) size = ZR_DMSCP_MIN_ITEM_CACHE;
  if (size > ZR_DMSCP_MAX_ITEM_CACHE) size = ZR_DMSCP_MAX_ITEM_CACHE;
  return g_default_item_cache.exchange(size);
}

uint32_t zr_dmscp_get_default_item_cache() noexcept { return g_default_item_cache.load(); }

uint32_t zr_dmscp_set_global_item_cache(uint32_t size) noexcept {
  const uint32_t old = zr_dmscp_set_default_item_cache(size);
  // Read back rather than taken from size, which may have been limited on the way.
  const uint32_t now = g_default_item_cache.load();
  for (uint32_t id : context_ids()) {
    zr_dmscp_context *context = lock_existing_context(id);
    if (!context) continue;
    // Only contexts still at the old default follow. When it goes from 10 to 20, a context at 10
    // changes to 20, while one set to 50 keeps its own size.
    if (context->item_cache_size == old) context->item_cache_size = now;
    zr_dmscp_unlock_context(context);
  }
  return old;
}

// ---- Internal operations ----

zr_dmscp_context *zr_dmscp_find_context(uint32_t id) noexcept {
  upnp_client_list *contexts = g_contexts.load();
  if (!contexts) return nullptr;
  zr_dmscp_context *context = lock_existing_context(id);
  // Only id 0 is made on demand, and not during shutdown; for any other id the result of the
  // lookup stands.
  if (context || id != 0 || zr_lcx_is_terminating()) return context;
  std::lock_guard<std::mutex> guard(g_default_context_mutex);
  context = lock_existing_context(0);
  if (context) return context;
  context = context_new(0);
  // Appended with the last argument 1, where zr_dmscp_create_context passes 0: callers unlock what
  // this method returns, so a new context must come back locked just like a found one.
  if (context && !upnp_client_append_list_item(contexts, context, 1, 1)) {
    context_free(context);
    context = nullptr;
  }
  return context;
}

void zr_dmscp_unlock_context(zr_dmscp_context *context) noexcept {
  upnp_client_list *contexts = g_contexts.load();
  if (context && contexts) upnp_client_unlock_list_item(contexts, context);
}

zr_dmscp_server_ref zr_dmscp_find_server(int32_t device_index) noexcept {
  zr_dmscp_server_ref ref = {nullptr, 0};
  zr_dmscp_server *departing = g_departing.load();
  // Checked before the list, since the record may already be unlinked. The reference then has
  // locked at 0, which makes the later unlock do nothing.
  if (departing && (static_cast<uint32_t>(device_index) == ZR_DMSCP_DEPARTING_POSITION ||
                    departing->device_index == device_index)) {
    ref.server = departing;
    return ref;
  }
  upnp_client_list *servers = g_servers.load();
  if (device_index < 0 || !servers) return ref;
  ref.server = static_cast<zr_dmscp_server *>(
      upnp_client_list_find_item(servers, match_server_index, &device_index, nullptr, 1, nullptr));
  ref.locked = ref.server ? 1 : 0;
  return ref;
}

zr_dmscp_server_ref zr_dmscp_find_server_by_udn(const char *UDN) noexcept {
  zr_dmscp_server_ref ref = {nullptr, 0};
  if (!UDN) return ref;
  zr_dmscp_server *departing = g_departing.load();
  if (departing && departing->UDN && std::strcmp(departing->UDN, UDN) == 0) {
    ref.server = departing;
    return ref;
  }
  upnp_client_list *servers = g_servers.load();
  if (!servers) return ref;
  ref.server = static_cast<zr_dmscp_server *>(
      upnp_client_list_find_item(servers, match_server_udn, const_cast<char *>(UDN), nullptr, 1, nullptr));
  ref.locked = ref.server ? 1 : 0;
  return ref;
}

void zr_dmscp_unlock_server(zr_dmscp_server_ref *ref) noexcept {
  if (!ref || !ref->server) return;
  upnp_client_list *servers = g_servers.load();
  if (ref->locked && servers) upnp_client_unlock_list_item(servers, ref->server);
  // The pointer is kept and only the mark is cleared. A second unlock is therefore harmless, and
  // the same reference can go to zr_dmscp_relock_server.
  ref->locked = 0;
}

int32_t zr_dmscp_relock_server(zr_dmscp_server_ref *ref) noexcept {
  if (!ref || !ref->server) return 0;
  if (ref->locked) return 1;
  // The departing record counts as usable without a lock, so a result of 1 does not mean that
  // ref->locked is set.
  if (g_departing.load() == ref->server) return 1;
  upnp_client_list *servers = g_servers.load();
  ref->locked = servers && upnp_client_lock_list_item(servers, ref->server) ? 1 : 0;
  return ref->locked;
}

// The position holds only until the list changes, because sorted insertions and removals shift the
// entries behind them.
int32_t zr_dmscp_server_position(const zr_dmscp_server *server) noexcept {
  upnp_client_list *servers = g_servers.load();
  return server && servers ? upnp_client_list_get_item_index(servers, const_cast<zr_dmscp_server *>(server)) : -1;
}

int32_t zr_dmscp_is_departing(const zr_dmscp_server *server) noexcept {
  return server && g_departing.load() == server ? 1 : 0;
}

// Copies both texts, so the caller keeps its own. The level belongs to the caller until
// zr_dmscp_push_level takes it; a null object id is allowed and is used for the server list.
zr_dmscp_level *zr_dmscp_level_new(uint32_t mode, const char *title, const char *object_id) noexcept {
  if (!title) return nullptr;
  zr_dmscp_level *level = static_cast<zr_dmscp_level *>(upnp_calloc_impl(1, sizeof(zr_dmscp_level)));
  if (level) {
    level->mode = mode;
    level->title = upnp_strdup_impl(title);
    level->object_id = object_id ? upnp_strdup_impl(object_id) : nullptr;
  }
  if (!level || !level->title || (object_id && !level->object_id)) {
    upnp_log_err_impl(LOG_PLUGIN, "LCX: Out of memory creating browse level");
    zr_dmscp_level_free(level);
    return nullptr;
  }
  return level;
}

void zr_dmscp_level_free(zr_dmscp_level *level) noexcept {
  if (!level) return;
  zr_lcx__free(level->title);
  zr_lcx__free(level->object_id);
  zr_lcx__free(level->sort_option);
  zr_lcx__free(level->search_criteria);
  // current_node points into this tree and must not be released separately.
  upnp_xml_release(level->page);
  upnp_free_impl(level);
}

void zr_dmscp_level_drop_cache(zr_dmscp_level *level) noexcept {
  if (!level) return;
  upnp_xml_release(level->page);
  level->page = nullptr;
  // Would otherwise point into the tree just released. Together with the zeroed child_count it
  // makes the next read or count fetch again.
  level->current_node = nullptr;
  level->page_start = 0;
  level->child_count = 0;
}

zr_dmscp_level *zr_dmscp_first_level(zr_dmscp_context *context) noexcept {
  return context ? static_cast<zr_dmscp_level *>(upnp_client_list_get_first_item(context->levels, 0)) : nullptr;
}

zr_dmscp_level *zr_dmscp_last_level(zr_dmscp_context *context) noexcept {
  return context ? static_cast<zr_dmscp_level *>(upnp_client_list_get_last_item(context->levels, 0)) : nullptr;
}

int32_t zr_dmscp_level_count(zr_dmscp_context *context) noexcept {
  return context ? upnp_client_list_count_items(context->levels) : 0;
}

int32_t zr_dmscp_push_level(zr_dmscp_context *context, zr_dmscp_level *level) noexcept {
  // The level is taken over in either case: appended on success, freed on failure. The caller must
  // not use it after an error.
  if (!context || !level || !upnp_client_append_list_item(context->levels, level, 0, 0)) {
    zr_dmscp_level_free(level);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  return UPNP_CLIENT_OK;
}

void zr_dmscp_pop_level(zr_dmscp_context *context) noexcept {
  // The bottom level stays whatever happens, so a context always has a server list to return to.
  if (context && zr_dmscp_level_count(context) > 1) upnp_client_remove_last_list_item(context->levels, 0);
}

void zr_dmscp_cut_to_server_list(zr_dmscp_context *context) noexcept {
  if (context) upnp_client_cut_off_list_at(context->levels, 0, 0, 0);
}

int32_t zr_dmscp_get_level_node(zr_dmscp_context *context, zr_dmscp_level *level, upnp_xml_node **node) noexcept {
  if (node) *node = nullptr;
  if (!context || !level || !node) return ZR_DMSCP_INTERNAL_ERROR;
  // The selected node is remembered apart from the page, so code that changes current_index must
  // clear current_node or drop the cache, or the old entry would be returned.
  if (level->current_node) {
    *node = level->current_node;
    return UPNP_CLIENT_OK;
  }
  upnp_xml_node *found = nullptr;
  int32_t rc;
  switch (level->mode) {
    case ZR_DMSCP_MODE_BROWSE:
    case ZR_DMSCP_MODE_DETACHED:
    case ZR_DMSCP_MODE_SEARCH:
      rc = page_fetch(context, level, level->current_index, &found);
      break;
    case ZR_DMSCP_MODE_SERVER_LIST:
      rc = server_entry_fetch(context, level, level->current_index, &found);
      break;
    default:
      upnp_log_err_impl(LOG_PLUGIN, "LCX: Invalid browse mode %u", static_cast<unsigned>(level->mode));
      return ZR_DMSCP_INTERNAL_ERROR;
  }
  if (found) {
    level->current_node = found;
    *node = found;
  }
  return rc;
}

int32_t zr_dmscp_count_level(zr_dmscp_context *context, zr_dmscp_level *level, uint32_t *count) noexcept {
  if (!count) return UPNP_CLIENT_INVALID_PARAMETER;
  *count = 0;
  if (!context || !level) return ZR_DMSCP_INTERNAL_ERROR;
  upnp_xml_node *node = nullptr;
  int32_t rc;
  switch (level->mode) {
    case ZR_DMSCP_MODE_SERVER_LIST: {
      upnp_client_list *servers = g_servers.load();
      *count = servers ? static_cast<uint32_t>(upnp_client_list_count_items(servers)) : 0;
      return UPNP_CLIENT_OK;
    }
    case ZR_DMSCP_MODE_BROWSE:
    case ZR_DMSCP_MODE_SEARCH:
      // 0 stands for "not known", so an empty container is asked again at each count. The fetch
      // fills child_count as a side effect, and its page is then ready for reading.
      if (level->child_count == 0) {
        rc = zr_dmscp_get_level_node(context, level, &node);
        // An empty container answers without objects, and so does a page
        // after the end (the selected entry was the last and has been
        // removed); either answer still tells the count.
        if (rc == UPNP_CLIENT_NOT_FOUND) {
          *count = level->child_count;
          return UPNP_CLIENT_OK;
        }
        if (rc != UPNP_CLIENT_OK) return rc;
      }
      *count = level->child_count;
      return UPNP_CLIENT_OK;
    case ZR_DMSCP_MODE_DETACHED:
      if (level->child_count == 0) {
        // Uses commands of its own for the count, so a detached level can be counted without
        // loading a page of its objects.
        rc = detached_count(context, level, &level->child_count);
        if (rc != UPNP_CLIENT_OK) return rc;
      }
      *count = level->child_count;
      return UPNP_CLIENT_OK;
    default:
      upnp_log_err_impl(LOG_PLUGIN, "LCX: Invalid browse mode %u", static_cast<unsigned>(level->mode));
      return ZR_DMSCP_INTERNAL_ERROR;
  }
}

// Cuts the context back to the server list and selects an entry there. With forget_server the
// current server is given up; without it the selection follows that server to its present position
// in the list.
int32_t zr_dmscp_reset_to_server_list(zr_dmscp_context *context, int32_t forget_server) noexcept {
  zr_dmscp_cut_to_server_list(context);
  zr_dmscp_level *first = zr_dmscp_first_level(context);
  if (!first) return ZR_DMSCP_INTERNAL_ERROR;
  bool placed = false;
  if (!forget_server && context->server_index >= 0) {
    zr_dmscp_server *departing = g_departing.load();
    if (departing && departing->device_index == context->server_index) {
      first->current_index = ZR_DMSCP_DEPARTING_POSITION;
      placed = true;
    } else {
      zr_dmscp_server_ref ref = zr_dmscp_find_server(context->server_index);
      const int32_t position = ref.server && !zr_dmscp_is_departing(ref.server) ? zr_dmscp_server_position(ref.server) : -1;
      zr_dmscp_unlock_server(&ref);
      if (position >= 0) {
        first->current_index = static_cast<uint32_t>(position);
        placed = true;
      }
    }
  }
  if (!placed) {
    zr_dmscp_level_drop_cache(first);
    if (forget_server) context->server_index = -1;
  }
  if (first->current_index == ZR_DMSCP_DEPARTING_POSITION) first->current_index = context->saved_position;
  if (first->current_node) return UPNP_CLIENT_OK;
  upnp_xml_node *node = nullptr;
  int32_t rc = zr_dmscp_get_level_node(context, first, &node);
  // Steps back until an entry can be read. If the selection was 3 and two servers are left, 3 and
  // 2 fail and 1 is taken. With no servers at all it stops at 0 and returns the error.
  while (rc != UPNP_CLIENT_OK && first->current_index > 0) {
    // Cleared so that server_entry_fetch takes the entry it finds as the new current server.
    context->server_index = -1;
    --first->current_index;
    rc = zr_dmscp_get_level_node(context, first, &node);
  }
  return rc;
}

int32_t zr_dmscp_get_object_title(int32_t device_index, const char *object_id, char **title) noexcept {
  if (!title) return UPNP_CLIENT_INVALID_PARAMETER;
  *title = nullptr;
  char *command = zr_dmscp_browse_command(device_index, object_id, "BrowseMetadata", "dc:title", "", 0, 1, "");
  if (!command) return UPNP_CLIENT_OUT_OF_MEMORY;
  upnp_string *answer = zr_lcx_api_query_string(command);
  zr_lcx__free(command);
  if (!answer || !answer->data) {
    upnp_string_free(answer);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  *title = zr_lcx_extractXmlValue(answer->data, "<dc:title", "</dc:title", 0, 1);
  int32_t rc = UPNP_CLIENT_OK;
  if (!*title) {
    // Without a title the answer's own result code is returned. An answer that reports success and
    // still yields no title must not look like one, so it becomes "out of memory".
    rc = zr_lcx_getXmlResultCode(answer->data);
    if (rc == UPNP_CLIENT_OK) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_string_free(answer);
  return rc;
}

char *zr_dmscp_browse_command(int32_t device_index, const char *object_id, const char *browse_flag, const char *filter,
                              const char *sort, uint32_t start, uint32_t count, const char *extra) noexcept {
  // The caller frees the returned command; null means that a text could not be escaped or the
  // command not built. Only the object id and the sort text are escaped here.
  char *id = escaped(object_id);
  char *sort_text = escaped(sort);
  char *command = id && sort_text
                      ? upnp_string_format(k_browse_template, static_cast<unsigned>(device_index), id, browse_flag,
                                           filter, sort_text, static_cast<unsigned>(start),
                                           static_cast<unsigned>(count), extra ? extra : "")
                      : nullptr;
  zr_lcx__free(id);
  zr_lcx__free(sort_text);
  return command;
}

int32_t zr_dmscp_load_device_info(zr_dmscp_server *server) noexcept {
  if (!server) return UPNP_CLIENT_INVALID_PARAMETER;
  // Loaded once and then kept. After a failure the field stays null, so the next call tries again.
  if (server->device_info) return UPNP_CLIENT_OK;
  upnp_string *info = nullptr;
  int32_t rc = zr_lcx_get_device_info(server->device_index, ZR_LCX_INFO_SERVER, &info);
  // The record keeps its own copy, because the answer is released below.
  if (rc == UPNP_CLIENT_OK) server->device_info = info && info->data ? upnp_strdup_impl(info->data) : nullptr;
  if (rc == UPNP_CLIENT_OK && !server->device_info) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  upnp_string_free(info);
  return rc;
}

// Finds the first row whose text occurs anywhere in the protocol info and returns a static string
// that must not be freed. "http-get:*:audio/mpeg:*" contains ":audio/" and gives the music track
// class. Null means no input or no matching row.
const char *mapMimeToClass(const char *protocol_info) noexcept {
  static const struct {
    const char *part;
    const char *upnp_class;
  } k_rows[] = {
      {":audio/", "object.item.audioItem.musicTrack"},
      {":video/", "object.item.videoItem.movie"},
      {":image/", "object.item.imageItem.photo"},
      {"application/vnd.ms-wpl", "object.container.playlistContainer"},
  };
  if (!protocol_info) return nullptr;
  for (const auto &row : k_rows)
    if (std::strstr(protocol_info, row.part)) return row.upnp_class;
  return nullptr;
}

void zr_dmscp_log_entry(const char *function) noexcept {
  upnp_log_info_impl(LOG_PLUGIN, "[TEST_COVERAGE] API : zr_lcx_result_t %s", function ? function : "");
}
