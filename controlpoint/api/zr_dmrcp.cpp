/*
 * Keeps a name-sorted list of renderers and a set of caller contexts, each pointing at one list
 * position and caching the description found there. Changes enter as events through
 * zr_dmrcp_post_event and are queued; a single notifier thread pops them, drops stale caches and
 * calls the contexts' callbacks. A removed renderer moves from the list into the removal slot,
 * stays findable there while its removal is delivered, and is then freed. Device queries run with
 * no record or context locked, so results are stored after a second lookup. zr_dmrcp_init must
 * come before other calls; zr_dmrcp_exit waits for the notifier before it releases the lists.
 */
#include "zr_dmrcp.h"
#include "zr_dmrcp_api.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "upnp_client_list.h"
#include "upnp_client_util.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_metadata.h"
#include "zr_lcx_xml.h"
#include "zr_ldmr.h"

// Row order is the order in which zr_dmrcp_post_event queues events for one text. The prefixes
// leave out the closing bracket so that elements with attributes match too; this also makes the
// Volume prefix match a VolumeDB element. Unused places are null and are skipped by the search.
const zr_dmrcp_keyword zr_dmrcp_keywords[6] = {
    {"DmrChangedMetadata", {"<CurrentTrackMetaData", "<CurrentTrackURI", "<AVTransportURIMetaData", "<AVTransportURI"}},
    {"DmrChangedState", {"<TransportState", nullptr, nullptr, nullptr}},
    {"DmrChangedStatus", {"<TransportStatus", nullptr, nullptr, nullptr}},
    {"DmrChangedVolume", {"<Volume", "<VolumeDB", nullptr, nullptr}},
    {"DmrChangedMute", {"<Mute", nullptr, nullptr, nullptr}},
    {"DmrChangedDuration", {"<CurrentTrackDuration", nullptr, nullptr, nullptr}},
};

// Properties that zr_dmrcp_metadata_accessor can still answer by asking the device when the cached
// description does not hold them.
const zr_dmrcp_prop zr_dmrcp_props[1] = {
    {ZR_DMRCP_PROP_STATUS, zr_dmrcp_get_status},
};

namespace {

// The lists exist from init to exit; API calls and the notifier read the
// pointers without a lock, and exit stops the notifier before freeing them.
std::atomic<upnp_client_list *> g_renderers{nullptr};
// Also keeps the notifier alive: its loop ends when this pointer is null.
std::atomic<upnp_client_list *> g_contexts{nullptr};
// Doubles as the mark that the notifier was started: zr_dmrcp_init starts a thread just when it
// creates this list.
std::atomic<upnp_client_list *> g_events{nullptr};
// The record whose removal is being delivered: unlinked from the list,
// never locked. Only the notifier sets and clears it.
std::atomic<zr_dmrcp_renderer *> g_removal{nullptr};
// Holds the last id given out. It starts at the default id, so the first context made by
// zr_dmrcp_new_context gets the default id plus one and does not collide with the default context.
std::atomic<uint32_t> g_context_counter{ZR_DMRCP_DEFAULT_CONTEXT};
// Held in 32 bits but set from a 16-bit value, so the narrowing casts where it is read lose
// nothing once it has been set.
std::atomic<uint32_t> g_default_slideshow{ZR_DMRCP_DEFAULT_SLIDESHOW};
// Both modes are copied into an event when it is posted. A later change of mode therefore leaves
// queued events as they were, and is_metadata_change judges a text by the mode it was written in.
std::atomic<int32_t> g_update_mode{ZR_DMRCP_UPDATE_KEYWORD};
std::atomic<int32_t> g_network_mode{ZR_DMRCP_NETWORK_BOOKMARK};
// Stop flag of this module alone, set by exit and cleared by init; the library-wide flag is asked
// separately in stopping().
std::atomic<int32_t> g_stopping{0};
// Number of notifier threads started and not yet ended. Exit releases the lists only after this
// has come down to zero.
std::atomic<int32_t> g_threads{0};
// Serialises the making of the default context.
std::mutex g_default_context_mutex;
// Wakes the idle notifier when an event is posted or the library stops;
// g_woken is guarded by g_wake_mutex.
std::mutex g_wake_mutex;
std::condition_variable g_wake;
// Remembers a wake that arrives while the notifier is busy with an event and not waiting. Without
// it that notification would be lost and the new event would sit until the idle time ran out.
bool g_woken = false;

// True for either kind of stop: the whole library going down or just this module's exit.
bool stopping() { return zr_lcx_is_terminating() || g_stopping.load(); }

// Sleeps up to total ms in steps; false when a stop came meanwhile.
bool nap(uint32_t total) {
  // The total is rounded up to whole steps: with steps of 500 ms, a total of 1200 sleeps three
  // times, 1500 ms. A stop is noticed after one step at the latest.
  for (uint32_t slept = 0; slept < total && !stopping(); slept += ZR_DMRCP_NOTIFIER_STEP)
    Sleep(ZR_DMRCP_NOTIFIER_STEP);
  return !stopping();
}

void wake_notifier() {
  {
    // The flag is set under the mutex so that the change cannot fall between the waiter's test and
    // its sleep. The notification follows after the unlock, so the woken thread does not run
    // straight into a held mutex.
    std::lock_guard<std::mutex> guard(g_wake_mutex);
    g_woken = true;
  }
  g_wake.notify_one();
}

// Waits up to the idle time for an event, looking at the stop flag every
// step: a posted event is handled at once, not at the next round.
void wait_for_event() {
  std::unique_lock<std::mutex> lock(g_wake_mutex);
  // A wait that returns early still counts as a full step. That can only shorten the idle time,
  // and the notifier's loop then looks at the event list again, so an early return costs nothing.
  for (uint32_t waited = 0; waited < ZR_DMRCP_NOTIFIER_IDLE && !g_woken && !stopping();
       waited += ZR_DMRCP_NOTIFIER_STEP)
    g_wake.wait_for(lock, std::chrono::milliseconds(ZR_DMRCP_NOTIFIER_STEP));
  // Cleared before the caller goes back to pop events. append_event puts the event in the list
  // before it sets the flag, so an event whose wake is cleared here is already there to be popped,
  // and a later one sets the flag anew.
  g_woken = false;
}

// Null is taken as empty text, so a null result means that escaping failed and not that the input
// was missing. The caller frees the result.
char *escaped(const char *text) { return upnp_xml_escape_cond(text ? text : "", false); }

// As a null text becomes an empty copy, callers may read a null result as out of memory.
char *copy_of(const char *text) { return upnp_strdup_impl(text ? text : ""); }

// ---- records and contexts ----

void renderer_free(zr_dmrcp_renderer *renderer) {
  // Null is accepted because exit passes on whatever the removal slot held, which may be nothing.
  // A half-built record from zr_dmrcp_add_renderer works too, as its unset fields are zero from
  // the calloc.
  if (!renderer) return;
  zr_lcx__free(renderer->name);
  zr_lcx__free(renderer->UDN);
  zr_lcx__free(renderer->queue_id);
  zr_lcx__free(renderer->device_info);
  zr_lcx__free(renderer->track_info);
  upnp_xml_release(renderer->icon_list);
  upnp_free_impl(renderer);
}

// The list frees its records only when it is released as a whole; a single
// removal unlinks the record in the removal slot, which the notifier frees.
void renderer_destructor(void *item, int32_t reason) {
  zr_dmrcp_renderer *renderer = static_cast<zr_dmrcp_renderer *>(item);
  // The record in the slot is freed by process_event or by exit; freeing it here as well would
  // free it twice.
  if (reason != UPNP_CLIENT_LIST_RELEASED || renderer == g_removal.load()) return;
  upnp_log_info_impl(LOG_PLUGIN, "LCX: Removing renderer %s", renderer->name ? renderer->name : "");
  renderer_free(renderer);
}

void context_free(zr_dmrcp_context *context) {
  if (!context) return;
  upnp_log_info_impl(LOG_PLUGIN, "LCX: Releasing renderer context %u", static_cast<unsigned>(context->id));
  // The context owns both trees. Code that was handed one of them must not release it.
  upnp_xml_release(context->description);
  upnp_xml_release(context->queue_item);
  upnp_free_impl(context);
}

// The reason is ignored, unlike in renderer_destructor: a context has no life outside its list, so
// it is freed whenever the list calls this.
void context_destructor(void *item, int32_t) { context_free(static_cast<zr_dmrcp_context *>(item)); }

void event_free(zr_dmrcp_event *event) {
  if (!event) return;
  zr_lcx__free(event->text);
  upnp_free_impl(event);
}

// Serves events still queued when the list goes; an event popped by the notifier is freed by the
// notifier itself.
void event_destructor(void *item, int32_t) { event_free(static_cast<zr_dmrcp_event *>(item)); }

// Returns a context that is in no list yet: the caller either appends it or gives it to
// context_free. The zeroed memory means no callbacks, no cached trees and list position 0, the
// first renderer.
zr_dmrcp_context *context_new(zr_context id) {
  zr_dmrcp_context *context = static_cast<zr_dmrcp_context *>(upnp_calloc_impl(1, sizeof(zr_dmrcp_context)));
  if (!context) {
    upnp_log_err_impl(LOG_PLUGIN, "LCX: Out of memory creating renderer context");
    return nullptr;
  }
  context->id = id;
  // No renderer resolved yet. Renderers are added with indexes from 0 up, so -1 keeps device
  // events away from this context until a description has been built.
  context->device_index = -1;
  context->slideshow_interval = static_cast<uint16_t>(g_default_slideshow.load());
  upnp_log_info_impl(LOG_PLUGIN, "LCX: Created renderer context %u", static_cast<unsigned>(id));
  return context;
}

// The caller must hold the context's lock. The pointers are set to null after the release because
// a null tree is what makes zr_dmrcp_resolve and zr_dmrcp_get_queue_item fetch again, and because
// context_free releases whatever is still stored.
void drop_caches(zr_dmrcp_context *context, bool description, bool queue_item) {
  if (description) {
    upnp_xml_release(context->description);
    context->description = nullptr;
  }
  if (queue_item) {
    upnp_xml_release(context->queue_item);
    context->queue_item = nullptr;
  }
}

// ---- list callbacks ----

int32_t match_context_id(upnp_client_list *, void *item, void *a, void *, void *) {
  // Termination is tested first, so once the library goes down a lookup no longer accepts a
  // context.
  if (zr_lcx_is_terminating()) return 0;
  return static_cast<zr_dmrcp_context *>(item)->id == *static_cast<zr_context *>(a) ? UPNP_CLIENT_LIST_ACCEPT
                                                                                    : UPNP_CLIENT_LIST_NEXT;
}

int32_t match_renderer_index(upnp_client_list *, void *item, void *a, void *, void *) {
  if (zr_lcx_is_terminating()) return 0;
  return static_cast<zr_dmrcp_renderer *>(item)->device_index == *static_cast<int32_t *>(a)
             ? UPNP_CLIENT_LIST_ACCEPT
             : UPNP_CLIENT_LIST_NEXT;
}

int32_t match_renderer_udn(upnp_client_list *, void *item, void *a, void *, void *) {
  if (zr_lcx_is_terminating()) return 0;
  const zr_dmrcp_renderer *renderer = static_cast<zr_dmrcp_renderer *>(item);
  // The comparison is exact, including upper and lower case. A record without a UDN is passed
  // over.
  return renderer->UDN && std::strcmp(renderer->UDN, static_cast<const char *>(a)) == 0 ? UPNP_CLIENT_LIST_ACCEPT
                                                                                       : UPNP_CLIENT_LIST_NEXT;
}

// Equal names keep their arrival order: the new record goes in front of
// the first one whose name compares greater.
int32_t compare_renderer_name(upnp_client_list *, void *item, void *a, void *, void *) {
  if (zr_lcx_is_terminating()) {
    upnp_log_info_impl(LOG_PLUGIN, "LCX: Stopping sort add due to system shutdown");
    return 0;
  }
  // With Bath and Kitchen listed, adding Den passes Bath and stops in front of Kitchen. The order
  // is by byte value, so names starting with an upper-case letter come before those starting with
  // a lower-case one: Zoo before attic.
  return std::strcmp(static_cast<zr_dmrcp_renderer *>(item)->name, static_cast<const char *>(a)) > 0
             ? UPNP_CLIENT_LIST_INSERT_BEFORE
             : UPNP_CLIENT_LIST_GO_ON;
}

int32_t collect_context_id(upnp_client_list *, void *item, void *a, void *, void *) {
  // Going on after each item is what turns the search into a walk over the whole list; the search
  // itself therefore finds nothing.
  static_cast<std::vector<zr_context> *>(a)->push_back(static_cast<zr_dmrcp_context *>(item)->id);
  return UPNP_CLIENT_LIST_NEXT;
}

int32_t collect_renderer_index(upnp_client_list *, void *item, void *a, void *, void *) {
  const zr_dmrcp_renderer *renderer = static_cast<zr_dmrcp_renderer *>(item);
  // The argument is a pair of pointers set up by zr_dmrcp_remove_all_renderers: first the vector
  // to fill, then the keep_local flag. The order here must match the order there.
  const int32_t keep_local = *static_cast<int32_t *>(static_cast<void **>(a)[1]);
  if (!keep_local || !zr_is_ldmr(renderer->device_index))
    static_cast<std::vector<int32_t> *>(static_cast<void **>(a)[0])->push_back(renderer->device_index);
  return UPNP_CLIENT_LIST_NEXT;
}

// Returns the context locked, or null. Unlike zr_dmrcp_lock_context it does not make a missing
// default context, so the notifier cannot bring a removed context back while delivering.
zr_dmrcp_context *lock_existing_context(zr_context id) {
  upnp_client_list *contexts = g_contexts.load();
  if (!contexts) return nullptr;
  return static_cast<zr_dmrcp_context *>(
      upnp_client_list_find_item(contexts, match_context_id, &id, nullptr, 1, nullptr));
}

// Takes a snapshot of ids and not of pointers. Contexts may come and go while the caller works
// through it, so each id has to be locked again and skipped when it is no longer there.
std::vector<zr_context> context_ids() {
  std::vector<zr_context> ids;
  upnp_client_list *contexts = g_contexts.load();
  if (contexts) upnp_client_list_find_item(contexts, collect_context_id, &ids, nullptr, 0, nullptr);
  return ids;
}

// ---- device and track information ----

bool is_av(int32_t index) { return index == static_cast<int32_t>(ZR_LDMR_DEVICE_INDEX); }

// A local renderer's device information: what its hook writes, completed
// with the local flag and its name.
int32_t local_device_info(int32_t index, char **text) {
  std::vector<char> buffer(ZR_DMRCP_DEVICE_INFO_SIZE, '\0');
  const int32_t rc = is_av(index) ? zr_ldmr_get_device_info(buffer.data(), ZR_DMRCP_DEVICE_INFO_SIZE)
                                  : zr_ldmr_img_get_device_info(buffer.data(), ZR_DMRCP_DEVICE_INFO_SIZE);
  // A hook that is not there is no failure: the empty text counts as device information, so
  // zr_dmrcp_build_info can still describe the renderer by its name alone.
  if (rc == UPNP_CLIENT_NOT_IMPLEMENTED) {
    *text = copy_of("");
    return *text ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  if (rc != UPNP_CLIENT_OK) return rc;
  // Ends the text even when the hook filled the whole buffer; the searches below read up to a zero
  // byte.
  buffer.back() = '\0';
  upnp_string *info = upnp_string_create(buffer.data(), 256);
  // The search looks for the bare word in what the hook wrote, so an element the hook already
  // supplied is not added a second time.
  if (info && !std::strstr(buffer.data(), "isLocalDevice")) zr_lcx__put(info, "<isLocalDevice>true</isLocalDevice>");
  if (info && !std::strstr(buffer.data(), "friendlyName")) {
    char *name = is_av(index) ? zr_ldmr_get_name() : zr_ldmr_img_get_name();
    char *name_text = escaped(name);
    zr_lcx__put_text(info, "friendlyName", name_text);
    zr_lcx__free(name_text);
    zr_lcx__free(name);
  }
  *text = info && info->data ? upnp_strdup_impl(info->data) : nullptr;
  upnp_string_free(info);
  return *text ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
}

int32_t read_device_info(int32_t index, char **text) {
  *text = nullptr;
  // Local renderers are asked by direct calls; others go through the control point, which may mean
  // waiting for the network.
  if (zr_is_ldmr(index)) return local_device_info(index, text);
  upnp_string *info = nullptr;
  int32_t rc = zr_lcx_get_device_info(index, 1, &info);
  if (rc == UPNP_CLIENT_OK) {
    *text = copy_of(info ? info->data : "");
    if (!*text) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_string_free(info);
  return rc;
}

// "<TrackURI>..</TrackURI><TrackMetaData>..</TrackMetaData>" from a URI and
// metadata holding an item element. The URI is escaped once, so that a URL
// with a query keeps the description well formed.
char *track_text(const char *uri, const char *metadata) {
  // Keeps just the item element, tags included, and drops whatever wraps it. Missing metadata, or
  // metadata without an item, ends up as an empty TrackMetaData element.
  char *item = metadata && *metadata ? zr_lcx_extractXmlValue(metadata, "<item", "</item>", 1, 0) : nullptr;
  char *uri_text = escaped(uri);
  char *text = uri_text ? upnp_string_format("<TrackURI>%s</TrackURI><TrackMetaData>%s</TrackMetaData>", uri_text,
                                             item ? item : "")
                        : nullptr;
  zr_lcx__free(uri_text);
  zr_lcx__free(item);
  return text;
}

int32_t read_track_info(int32_t index, char **text) {
  *text = nullptr;
  if (zr_is_ldmr(index)) {
    std::vector<char> uri(ZR_DMRCP_TRACK_URI_SIZE, '\0');
    std::vector<char> metadata(ZR_DMRCP_TRACK_METADATA_SIZE, '\0');
    const int32_t rc = is_av(index) ? zr_ldmr_get_playinfo(uri.data(), ZR_DMRCP_TRACK_URI_SIZE, metadata.data(),
                                                           ZR_DMRCP_TRACK_METADATA_SIZE)
                                    : zr_ldmr_img_get_playinfo(uri.data(), ZR_DMRCP_TRACK_URI_SIZE, metadata.data(),
                                                               ZR_DMRCP_TRACK_METADATA_SIZE);
    if (rc != UPNP_CLIENT_OK) return rc;
    // Both buffers are ended by hand, as the hooks may have filled them to the last byte.
    uri.back() = '\0';
    metadata.back() = '\0';
    *text = track_text(uri.data(), metadata.data());
    return *text ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  char *value = nullptr;
  int32_t rc = zr_dmrcp_run_command(index, "GetPositionInfo", nullptr, "Index", 0, "<GetPositionInfoResponse",
                                    "</GetPositionInfoResponse>", 1, 1, &value);
  // A renderer that fails this action still gets a track text. The command left value null, so uri
  // and metadata are null too and track_text returns both elements empty; cached() then stores
  // that text like any other.
  if (rc == UPNP_CLIENT_BROKEN_ACTION) rc = UPNP_CLIENT_OK;
  if (rc != UPNP_CLIENT_OK) {
    zr_lcx__free(value);
    return rc;
  }
  char *uri = value ? zr_lcx_extractXmlValue(value, "<TrackURI", "</TrackURI>", 0, 0) : nullptr;
  char *metadata = value ? zr_lcx_extractXmlValue(value, "<TrackMetaData", "</TrackMetaData>", 0, 0) : nullptr;
  // Some renderers escape the metadata twice.
  if (metadata && std::strncmp(metadata, "&lt;", 4) == 0) upnp_xml_unescape(metadata);
  *text = track_text(uri, metadata);
  zr_lcx__free(uri);
  zr_lcx__free(metadata);
  zr_lcx__free(value);
  return *text ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
}

// Names the two texts that cached() handles with the same steps: look up, read, store.
enum class cached_text { device, track };

// Gives the address of the field and not its value, so cached() can use it both to read and to
// fill.
char **field_of(zr_dmrcp_renderer *renderer, cached_text which) {
  return which == cached_text::device ? &renderer->device_info : &renderer->track_info;
}

// The record's cached text, read (without any lock held) and stored when
// missing.
int32_t cached(int32_t device_index, cached_text which, char **text) {
  *text = nullptr;
  zr_dmrcp_renderer_ref ref = zr_dmrcp_find_renderer(device_index);
  if (!ref.renderer) return UPNP_CLIENT_DEVICE_GONE;
  // A record that was found but is not locked can only be the one in the removal slot.
  const bool in_slot = !ref.locked;
  char *field = *field_of(ref.renderer, which);
  // A renderer on its way out is not asked for its track: a missing track text comes back empty
  // and is not stored. Device information is still read for it when missing.
  if (field || (in_slot && which == cached_text::track)) {
    *text = copy_of(field);
    zr_dmrcp_release_renderer(&ref);
    return *text ? UPNP_CLIENT_OK : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // Let go before the device is asked, which can take long; the notifier and other callers need
  // the record meanwhile.
  zr_dmrcp_release_renderer(&ref);
  char *read = nullptr;
  const int32_t rc = which == cached_text::device ? read_device_info(device_index, &read)
                                                 : read_track_info(device_index, &read);
  if (rc != UPNP_CLIENT_OK) return rc;
  // The record is looked up again because it may have been removed during the read, or another
  // thread may have filled the field. A text already stored stays; this caller still gets the one
  // it read. If the copy fails the field stays null, and the next call simply reads again.
  ref = zr_dmrcp_find_renderer(device_index);
  if (ref.renderer && !*field_of(ref.renderer, which)) *field_of(ref.renderer, which) = copy_of(read);
  zr_dmrcp_release_renderer(&ref);
  *text = read;
  return UPNP_CLIENT_OK;
}

// ---- the notifier ----

void start_thread(upnp_thread_entry entry) {
  // Counted before the thread starts, so exit cannot see zero while a thread is about to run. A
  // failed start takes the count back; a running thread lowers it itself at its end.
  g_threads.fetch_add(1);
  if (!upnp_start_thread(entry, nullptr, 5)) g_threads.fetch_sub(1);
}

// In keyword mode the text is exactly one keyword from the table and is compared as a whole. In
// the other mode it is the XML itself, where the prefix matches the URI element and its metadata
// element alike.
bool is_metadata_change(const zr_dmrcp_event *event) {
  if (!event->text) return false;
  return event->update_mode == ZR_DMRCP_UPDATE_KEYWORD ? std::strcmp(event->text, "DmrChangedMetadata") == 0
                                                       : std::strstr(event->text, "<AVTransportURI") != nullptr;
}

// Drops the context's description and resolves it again at its position,
// moving towards the front while no renderer answers there.
void reresolve(zr_context id) {
  zr_dmrcp_context *context = lock_existing_context(id);
  if (!context) return;
  drop_caches(context, true, false);
  // The removal position stands for the slot and not for a place in the list, so the search
  // restarts from the position saved in the context.
  if (static_cast<uint32_t>(context->list_position) == ZR_DMRCP_REMOVAL_POSITION)
    context->list_position = context->saved_position;
  int32_t position = context->list_position;
  zr_dmrcp_unlock_context(context);
  // The context is locked anew in each round, because building a description asks the device and
  // must run unlocked. The limit and the stop test keep the loop from running on without end.
  for (int32_t tries = 0; tries < 0x10000 && !stopping(); ++tries) {
    upnp_xml_node *tree = nullptr;
    int32_t device_index = -1;
    const int32_t rc = zr_dmrcp_build_info(position, &tree, &device_index);
    context = lock_existing_context(id);
    // The context went away while the description was built; nobody else knows the tree, so it is
    // released here.
    if (!context) {
      upnp_xml_release(tree);
      return;
    }
    if (rc == UPNP_CLIENT_OK) {
      // Another thread may have stored a description meanwhile, so the cache is emptied again
      // before the new tree goes in. The queue item belonged to the former renderer and goes with
      // it.
      drop_caches(context, true, true);
      context->description = tree;
      context->list_position = position;
      context->device_index = device_index;
      zr_dmrcp_unlock_context(context);
      return;
    }
    // Nothing answered, down to the first position. The context is left at 0 with no device and no
    // description, and zr_dmrcp_resolve tries again at the next use.
    if (position <= 0) {
      context->list_position = 0;
      context->device_index = -1;
      drop_caches(context, false, true);
      zr_dmrcp_unlock_context(context);
      return;
    }
    // With two renderers left and the context at position 2, position 2 fails and position 1 is
    // tried next. The step is stored in every round so that other callers see where the context
    // stands.
    --position;
    context->list_position = position;
    context->device_index = -1;
    zr_dmrcp_unlock_context(context);
  }
}

// Delivers one prepared event to every context.
void deliver(zr_dmrcp_event *event, bool changes_renderer, bool removal, int32_t added_position) {
  // Local copies, because a fetched state replaces them: the first context that gets an answer
  // asks the renderer, and later contexts on the same device reuse the code without another query.
  int32_t code = event->code;
  int32_t fetch_state = event->fetch_state;
  for (zr_context id : context_ids()) {
    if (stopping()) return;
    zr_dmrcp_context *context = lock_existing_context(id);
    if (!context) continue;
    const bool on_device = context->device_index == event->device_index;
    bool again = false;
    if (changes_renderer || removal) {
      // An added renderer pushes those behind it one place back. If it lands at position 1, a
      // context at position 3 now points at what used to be position 2, so its description no
      // longer fits; a context at position 0 is untouched. The removal position is no real place
      // and does not shift.
      const bool concerned =
          on_device || (added_position >= 0 && context->list_position >= added_position &&
                        static_cast<uint32_t>(context->list_position) != ZR_DMRCP_REMOVAL_POSITION);
      if (concerned) {
        drop_caches(context, true, false);
        // After a removal the context needs another renderer at once. In the other cases dropping
        // the description is enough, as the next zr_dmrcp_resolve builds it again.
        again = removal;
      }
    }
    // The queue of this renderer started or stopped playing, so the cached queue item may no
    // longer be the current one.
    if (event->kind == ZR_DMRCP_EVENT_QUEUE && on_device) drop_caches(context, false, true);
    // The callbacks are copied under the lock and called after the unlock. A callback may thus use
    // the same context through the API without meeting a lock held by this thread.
    const zr_dmrcp_callback renderer_callback = context->renderer_callback;
    const zr_queue_callback queue_callback = context->queue_callback;
    zr_dmrcp_unlock_context(context);
    if (again) reresolve(id);
    // List changes concern everyone and go to each context with a renderer callback; updates below
    // go just to contexts on the device that changed.
    if (event->kind == ZR_DMRCP_EVENT_LIST) {
      if (renderer_callback) renderer_callback(id, code, event->text ? event->text : "");
    } else if (event->kind == ZR_DMRCP_EVENT_UPDATE) {
      if (!renderer_callback || !on_device) continue;
      if (fetch_state) {
        uint32_t state = 0;
        // If the state cannot be read, this context gets no call. The fetch flag stays set, so the
        // next context on the device asks again.
        if (zr_dmrcp_get_state(id, &state, 0, nullptr, 0, nullptr) != UPNP_CLIENT_OK) continue;
        code = static_cast<int32_t>(state);
        fetch_state = 0;
      }
      renderer_callback(id, code, event->text ? event->text : "");
    } else if (event->kind == ZR_DMRCP_EVENT_QUEUE && on_device && queue_callback) {
      // Start at 0 because the result of the query is ignored; the callback is made even if the
      // play index could not be read.
      uint32_t index = 0;
      uint32_t pending = 0;
      (void)zr_queue_get_playindex(id, &index, &pending);
      queue_callback(id, code, index, pending);
    }
  }
}

// Runs on the notifier thread. It first brings the records up to date, then lets deliver() tell
// the contexts, and last frees the record in the removal slot if there is one. Freeing has to come
// after the delivery, as callbacks may still ask about the renderer that leaves.
void process_event(zr_dmrcp_event *event) {
  bool deliverable = true;
  bool changes_renderer = false;
  bool removal = false;
  int32_t added_position = -1;
  upnp_client_list *renderers = g_renderers.load();
  if (event->kind == ZR_DMRCP_EVENT_UPDATE && event->text) {
    const bool metadata = is_metadata_change(event);
    // An update that arrives with code 1 already known; like a metadata change it can make the
    // cached track text stale, but it counts just for devices whose information holds the text
    // tested below.
    const bool playing = !metadata && !event->fetch_state && event->code == 1;
    if (metadata || playing) {
      zr_dmrcp_renderer_ref ref = zr_dmrcp_find_renderer(event->device_index);
      if (ref.renderer &&
          (metadata || (ref.renderer->device_info && std::strstr(ref.renderer->device_info, "ZRM Player")))) {
        // With the field null, the next request for the track text reads it from the device again.
        zr_lcx__free(ref.renderer->track_info);
        ref.renderer->track_info = nullptr;
        changes_renderer = true;
      }
      zr_dmrcp_release_renderer(&ref);
    }
  } else if (event->kind == ZR_DMRCP_EVENT_LIST && event->code == ZR_DMRCP_RENDERER_REMOVED) {
    zr_dmrcp_renderer *renderer = event->renderer;
    // The pointer in the event may name a record that has gone, so it is compared and looked up in
    // the list before anything reads through it.
    if (g_removal.load() == renderer) {
      removal = true;
    } else if (renderers && upnp_client_lock_list_item(renderers, renderer)) {
      // The slot is filled before the record is unlinked, so lookups find it there without a gap,
      // and renderer_destructor can tell that this record is not its to free.
      g_removal.store(renderer);
      upnp_client_remove_list_item(renderers, renderer, 1);
      removal = true;
    } else {
      deliverable = false;
    }
  } else if (event->kind == ZR_DMRCP_EVENT_LIST && event->code == ZR_DMRCP_RENDERER_ADDED) {
    zr_dmrcp_renderer *renderer = event->renderer;
    const bool in_slot = g_removal.load() == renderer;
    if (in_slot || (renderers && upnp_client_lock_list_item(renderers, renderer))) {
      // Read while the record is held, because it is let go before the device is asked below.
      const int32_t device_index = renderer->device_index;
      added_position = in_slot ? static_cast<int32_t>(ZR_DMRCP_REMOVAL_POSITION)
                               : upnp_client_list_get_item_index(renderers, renderer);
      if (!in_slot) upnp_client_unlock_list_item(renderers, renderer);
      char *info = nullptr;
      // The device information is fetched before the contexts hear of the renderer, so callbacks
      // find it cached. A renderer that does not answer stays listed, but its arrival is not
      // announced.
      deliverable = cached(device_index, cached_text::device, &info) == UPNP_CLIENT_OK;
      zr_lcx__free(info);
      changes_renderer = true;
    } else {
      deliverable = false;
    }
  }
  // Even when the event is not delivered, the slot below is still dealt with.
  if (deliverable && !stopping()) deliver(event, changes_renderer, removal, added_position);
  zr_dmrcp_renderer *leaving = g_removal.load();
  if (!leaving) return;
  if (!stopping() && leaving->device_index >= 0) {
    for (zr_context id : context_ids()) {
      zr_dmrcp_context *context = lock_existing_context(id);
      if (!context) continue;
      // Delivery may have left contexts on the leaving renderer, for instance when a callback
      // selected it or chose the removal position. They are moved to another renderer before the
      // record is freed.
      const bool concerned = context->device_index == leaving->device_index ||
                             static_cast<uint32_t>(context->device_index) == ZR_DMRCP_REMOVAL_POSITION ||
                             static_cast<uint32_t>(context->list_position) == ZR_DMRCP_REMOVAL_POSITION;
      zr_dmrcp_unlock_context(context);
      if (concerned) reresolve(id);
    }
  }
  // Emptied before the record is freed, so later lookups no longer find it. This is also what
  // zr_dmrcp_add_renderer waits for.
  g_removal.store(nullptr);
  upnp_log_info_impl(LOG_PLUGIN, "LCX: Removing renderer %s", leaving->name ? leaving->name : "");
  renderer_free(leaving);
}

void *notifier_thread(void *) {
  upnp_init_thread("LCX Renderer Context Notifier");
  upnp_log_info_impl(LOG_PLUGIN, "LCX DMR networkChangedNotifierThread started");
  // Gives the program time to set up before the first delivery; events posted meanwhile stay
  // queued. A stop during the delay skips the loop altogether.
  if (nap(ZR_DMRCP_NOTIFIER_START_DELAY)) {
    while (!stopping() && g_contexts.load()) {
      upnp_client_list *events = g_events.load();
      // Popping hands the event to this thread, which frees it below whether or not it was
      // processed.
      zr_dmrcp_event *event = events ? static_cast<zr_dmrcp_event *>(upnp_client_pop_first_list_item(events, 0))
                                     : nullptr;
      if (!event) {
        wait_for_event();
        continue;
      }
      if (!stopping()) process_event(event);
      event_free(event);
    }
  }
  upnp_log_info_impl(LOG_PLUGIN, "LCX DMR networkChangedNotifierThread terminated");
  // Has to stay the last step that touches shared state: once the count is zero, exit releases the
  // lists.
  g_threads.fetch_sub(1);
  return nullptr;
}

int32_t append_event(int32_t code, int32_t device_index, const char *text, zr_dmrcp_renderer *renderer,
                     int32_t update_mode, int32_t network_mode, int32_t fetch_state, int32_t kind) {
  upnp_client_list *events = g_events.load();
  // With no event list, before init or after exit, the event is dropped and reported as success,
  // since nobody is there to hear it.
  if (!events) return UPNP_CLIENT_OK;
  zr_dmrcp_event *event = static_cast<zr_dmrcp_event *>(upnp_calloc_impl(1, sizeof(zr_dmrcp_event)));
  if (event && text) event->text = upnp_strdup_impl(text);
  // A null text stays null and is valid; it is an error only when a given text could not be
  // copied.
  if (!event || (text && !event->text)) {
    event_free(event);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  event->code = code;
  event->device_index = device_index;
  event->renderer = renderer;
  event->kind = kind;
  event->update_mode = update_mode;
  event->network_mode = network_mode;
  event->fetch_state = fetch_state;
  if (!upnp_client_append_list_item(events, event, 0, 0)) {
    event_free(event);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // After the append, so that the woken notifier finds the event in the list.
  wake_notifier();
  return UPNP_CLIENT_OK;
}

// The text of a list change: the UDN, or "<renderer><name>..</name></renderer>"
// with the name escaped once; null when the mode has nothing to say.
char *list_change_text(const zr_dmrcp_renderer *renderer, int32_t network_mode) {
  // In bookmark mode the text is the UDN as it stands, without XML around it; in the other mode it
  // is the name wrapped in XML. The caller frees the result.
  if (network_mode == ZR_DMRCP_NETWORK_BOOKMARK) return renderer->UDN && *renderer->UDN ? copy_of(renderer->UDN) : nullptr;
  if (!renderer->name || !*renderer->name) return nullptr;
  char *name = escaped(renderer->name);
  char *text = name ? upnp_string_format("<renderer><name>%s</name></renderer>", name) : nullptr;
  zr_lcx__free(name);
  return text;
}

void post_list_change(int32_t code, zr_dmrcp_renderer *renderer, bool removal) {
  const int32_t mode = g_network_mode.load();
  char *text = list_change_text(renderer, mode);
  // An addition is posted even when there is no text; deliver() then passes an empty string to the
  // callbacks.
  if (text || !removal)
    (void)zr_dmrcp_post_event(code, renderer->device_index, text, renderer, g_update_mode.load(), mode, 0,
                              ZR_DMRCP_EVENT_LIST);
  zr_lcx__free(text);
}

void request_removal(zr_dmrcp_renderer *renderer) {
  // A second request for the same record would queue an event naming a
  // record the first one frees.
  if (renderer->removing) return;
  // zr_dmrcp_add_renderer reads this mark to tell a record that is leaving, for which it waits,
  // from a real duplicate, which it refuses.
  renderer->removing = 1;
  post_list_change(ZR_DMRCP_RENDERER_REMOVED, renderer, true);
}

const upnp_xml_node *child(const upnp_xml_node *element, const char *name) {
  // Looks at direct children only and returns the first with this exact name. A null element has
  // no children, so callers need not test it.
  for (const upnp_xml_node *n = element ? element->child : nullptr; n; n = n->next)
    if (n->name && std::strcmp(n->name, name) == 0) return n;
  return nullptr;
}

int32_t child_index(const upnp_xml_node *element, const char *name) {
  const upnp_xml_node *node = child(element, name);
  if (!node || !node->value || !*node->value) return -1;
  char *end = nullptr;
  const long value = std::strtol(node->value, &end, 10);
  // The whole value must be a decimal number from 0 to 0x7fffffff: 12 gives 12, while 12x, -1 and
  // an empty value give -1, which callers treat as no index.
  return end && *end == '\0' && value >= 0 && value <= 0x7fffffff ? static_cast<int32_t>(value) : -1;
}

}  // namespace

// ---- Lifecycle ----

void zr_dmrcp_fill_ldmr_hooks(zr_ldmr_api_hooks *hooks) noexcept {
  if (!hooks) return;
  hooks->add_renderer = zr_dmrcp_add_renderer;
  hooks->remove_renderer = zr_dmrcp_remove_renderer;
  // A small adapter: the hook has an unsigned state, while the event code is signed.
  hooks->renderer_updated = [](int32_t index, uint32_t state, const char *text) {
    return zr_dmrcp_ldmr_updated(index, static_cast<int32_t>(state), text);
  };
}

int32_t zr_dmrcp_init() noexcept {
  // Lets the module start again after an earlier exit, which left the flag set.
  g_stopping.store(0);
  int32_t rc = UPNP_CLIENT_OK;
  // Each list is made only when missing, so a second call keeps the renderers and contexts already
  // there.
  if (!g_renderers.load()) {
    upnp_log_info_impl(LOG_PLUGIN, "LCX: Initializing DMR CP");
    g_renderers.store(upnp_client_create_list(renderer_destructor, 1));
    if (!g_renderers.load()) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  if (!g_contexts.load()) {
    g_contexts.store(upnp_client_create_list(context_destructor, 1));
    if (!g_contexts.load()) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // An event list from an earlier call means its notifier was started too. A second one would
  // share the removal slot, which is written for a single thread.
  if (g_events.load()) return rc;
  g_events.store(upnp_client_create_list(event_destructor, 1));
  if (!g_events.load()) return UPNP_CLIENT_OUT_OF_MEMORY;
  start_thread(notifier_thread);
  return rc;
}

int32_t zr_dmrcp_exit() noexcept {
  // Shut down first, while the lists still exist, so that hooks called on the way still find their
  // records.
  zr_ldmr_shutdown();
  zr_ldmr_img_shutdown();
  g_stopping.store(1);
  wake_notifier();
  // The notifier looks at the stop flag between events and every 500 ms
  // while idle; an event in flight ends within the engine's time-outs.
  for (int32_t waited = 0; g_threads.load() > 0 && waited < 600; ++waited) Sleep(50);
  // The wait above lasts at most 600 rounds of 50 ms, which is 30 seconds.
  if (g_threads.load() > 0) {
    // Freeing the lists under a running thread would be worse than keeping
    // them: they stay until the next exit.
    upnp_log_err_impl(LOG_PLUGIN, "LCX: DMR CP notifier still running, lists kept");
    return UPNP_CLIENT_FAILED;
  }
  // The pointers are exchanged for null before the release, so calls that start from now on find
  // no list instead of one being freed.
  upnp_client_list *renderers = g_renderers.exchange(nullptr);
  if (renderers) {
    upnp_log_info_impl(LOG_PLUGIN, "LCX: Releasing DMR CP");
    upnp_client_release_list(renderers);
  }
  upnp_client_release_list(g_contexts.exchange(nullptr));
  upnp_client_release_list(g_events.exchange(nullptr));
  // This record was unlinked from the list, so releasing the list did not free it.
  renderer_free(g_removal.exchange(nullptr));
  return UPNP_CLIENT_OK;
}

// ---- Renderers and events ----

int32_t zr_dmrcp_add_renderer(int32_t device_index, const char *UDN, const char *name) noexcept {
  // Used just for logging: the delay is logged once, however many rounds are waited, and the
  // resume line appears only if there was a delay.
  bool waited = false;
  for (;;) {
    // The same renderer may come back while its old record is still being removed. Adding it early
    // would let its arrival mix with the delivery of the removal, so the call blocks here until
    // the slot is empty or a stop comes.
    while (g_removal.load() && !stopping()) {
      if (!waited) upnp_log_info_impl(LOG_SYSTEM, "Delaying add renderer notification until renderer removal done");
      waited = true;
      Sleep(ZR_DMRCP_ADD_WAIT_STEP);
    }
    if (stopping()) return UPNP_CLIENT_GOING_DOWN;
    // The parameters are checked further down, so a missing UDN is caught here; it skips the
    // search for duplicates and is refused after the loop.
    zr_dmrcp_renderer_ref listed =
        UDN && *UDN ? zr_dmrcp_find_renderer_by_udn(UDN) : zr_dmrcp_renderer_ref{nullptr, 0};
    if (!listed.renderer) break;
    // Both facts are read before the record is let go, as it may be freed at any time afterwards.
    const bool removing = listed.renderer->removing != 0;
    const bool local = zr_is_ldmr(listed.renderer->device_index) != 0;
    zr_dmrcp_release_renderer(&listed);
    if (!removing) {
      if (waited) upnp_log_info_impl(LOG_SYSTEM, "Resuming notification process");
      // The program's own local renderer, published on the network, is
      // found there as well at every start: it stays listed once, as the
      // local renderer, and that is no error.
      if (local)
        upnp_log_debug_impl(LOG_PLUGIN, "LCX: %s on the network is the local renderer", name ? name : "");
      else
        upnp_log_err_impl(LOG_PLUGIN, "LCX: Received duplicate add renderer event for %s", name ? name : "");
      return UPNP_CLIENT_DUPLICATE;
    }
    if (!waited) upnp_log_info_impl(LOG_SYSTEM, "Delaying add renderer notification until renderer removal done");
    waited = true;
    // The old record is marked for removal but its event has not been handled yet. The loop starts
    // over, waits for the slot and searches again.
    Sleep(ZR_DMRCP_ADD_WAIT_STEP);
  }
  if (waited) upnp_log_info_impl(LOG_SYSTEM, "Resuming notification process");
  if (device_index < 0 || !UDN || !*UDN || !name || !*name) {
    upnp_log_err_impl(LOG_PLUGIN, "LCX: Cannot add renderer due to missing/empty parameters");
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  upnp_client_list *renderers = g_renderers.load();
  zr_dmrcp_renderer *renderer = static_cast<zr_dmrcp_renderer *>(upnp_calloc_impl(1, sizeof(zr_dmrcp_renderer)));
  if (renderer) {
    renderer->name = upnp_strdup_impl(name);
    renderer->UDN = upnp_strdup_impl(UDN);
    renderer->device_index = device_index;
  }
  // One test for every allocation above; renderer_free copes with a null or half-filled record.
  if (!renderers || !renderer || !renderer->name || !renderer->UDN) {
    upnp_log_err_impl(LOG_PLUGIN, "LCX: Out of memory adding renderer");
    renderer_free(renderer);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  if (!upnp_client_add_list_item_sorted(renderers, renderer, 1, 0, compare_renderer_name, renderer->name, nullptr,
                                        nullptr)) {
    // The record did not enter the list, so it is still owned here. A refused insert during
    // shutdown comes from compare_renderer_name giving up and is reported as such, not as lack of
    // memory.
    renderer_free(renderer);
    return zr_lcx_is_terminating() ? UPNP_CLIENT_GOING_DOWN : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_log_info_impl(LOG_PLUGIN, "LCX: Added renderer %s", name);
  post_list_change(ZR_DMRCP_RENDERER_ADDED, renderer, false);
  // The result is ignored: a renderer that refuses the subscription stays listed and the call
  // still succeeds. Local renderers report through their hooks and need none.
  if (!zr_is_ldmr(device_index))
    (void)zr_dmrcp_run_command(device_index, "SubscribeRenderer", nullptr, "Index", 0, nullptr, nullptr, 0, 0,
                               nullptr);
  return UPNP_CLIENT_OK;
}

int32_t zr_dmrcp_remove_renderer(int32_t device_index) noexcept {
  zr_dmrcp_renderer_ref ref = zr_dmrcp_find_renderer(device_index);
  if (!ref.renderer) return UPNP_CLIENT_NOT_FOUND;
  // Just asks for the removal. The record stays in the list until the notifier handles the event,
  // so success here does not mean that the renderer is gone.
  request_removal(ref.renderer);
  zr_dmrcp_release_renderer(&ref);
  return UPNP_CLIENT_OK;
}

int32_t zr_dmrcp_remove_all_renderers(int32_t keep_local) noexcept {
  std::vector<int32_t> indexes;
  upnp_client_list *renderers = g_renderers.load();
  if (!renderers) return UPNP_CLIENT_OK;
  // The order of the two pointers is the one collect_renderer_index reads.
  void *args[2] = {&indexes, &keep_local};
  upnp_client_list_find_item(renderers, collect_renderer_index, args, nullptr, 0, nullptr);
  // Indexes are gathered first and removed afterwards, because each removal searches and locks the
  // same list the walk was using.
  for (int32_t index : indexes) (void)zr_dmrcp_remove_renderer(index);
  return UPNP_CLIENT_OK;
}

int32_t zr_dmrcp_renderer_updated(const upnp_xml_node *element) noexcept {
  const int32_t index = child_index(element, "Index");
  const upnp_xml_node *last_change = child(element, "LastChange");
  // An element that cannot be used is passed over without an error; this handler returns 0 in
  // every case.
  if (index < 0 || !last_change || !last_change->value) return 0;
  char *content = zr_lcx_extractXmlValue(last_change->value, "<InstanceID", "</InstanceID>", 0, 0);
  if (!content || !*content) {
    zr_lcx__free(content);
    return 0;
  }
  int32_t code = 0;
  // Without a readable transport state the event asks deliver() to fetch it, so that callbacks
  // still get a real state code. A state found in the text sets the code directly and saves the
  // query.
  int32_t fetch_state = 1;
  char *state = zr_lcx_extractXmlAttributeValue(content, "<TransportState val=\"");
  const int32_t parsed = state ? upnp_client_convert_transport_state2(state) : -1;
  if (parsed >= 0) {
    code = parsed;
    fetch_state = 0;
  }
  zr_lcx__free(state);
  const int32_t mode = g_update_mode.load();
  // In XML mode the whole content travels wrapped in one element; otherwise it goes on bare, and
  // zr_dmrcp_post_event splits it into keywords.
  char *text = mode == ZR_DMRCP_UPDATE_XML ? upnp_string_format("<RendererUpdated>%s</RendererUpdated>", content)
                                           : copy_of(content);
  if (text)
    (void)zr_dmrcp_post_event(code, index, text, nullptr, mode, g_network_mode.load(), fetch_state,
                              ZR_DMRCP_EVENT_UPDATE);
  zr_lcx__free(text);
  zr_lcx__free(content);
  return 0;
}

int32_t zr_dmrcp_queue_event(const upnp_xml_node *element) noexcept {
  const bool stopped = child(element, "Stopped") != nullptr;
  const bool playing = child(element, "Playing") != nullptr;
  const int32_t index = child_index(element, "RendererIndex");
  // If both elements are present, Stopped wins and the code is 0. Without either, or without a
  // valid renderer index, no event is posted.
  if ((!stopped && !playing) || index < 0) return 0;
  (void)zr_dmrcp_post_event(stopped ? 0 : 1, index, nullptr, nullptr, g_update_mode.load(), g_network_mode.load(), 0,
                            ZR_DMRCP_EVENT_QUEUE);
  return 0;
}

int32_t zr_dmrcp_ldmr_updated(int32_t device_index, int32_t code, const char *text) noexcept {
  // The local renderer hands over its state itself, so no fetch is asked for.
  return zr_dmrcp_post_event(code, device_index, text, nullptr, g_update_mode.load(), g_network_mode.load(), 0,
                             ZR_DMRCP_EVENT_UPDATE);
}

int32_t zr_dmrcp_post_event(int32_t code, int32_t device_index, const char *text, zr_dmrcp_renderer *renderer,
                            int32_t update_mode, int32_t network_mode, int32_t fetch_state, int32_t kind) noexcept {
  // Only updates with text in keyword mode are split; other events, including updates without
  // text, are queued once as they are.
  if (kind != ZR_DMRCP_EVENT_UPDATE || !text || !*text || update_mode != ZR_DMRCP_UPDATE_KEYWORD)
    return append_event(code, device_index, text, renderer, update_mode, network_mode, fetch_state, kind);
  int32_t rc = UPNP_CLIENT_OK;
  for (const zr_dmrcp_keyword &row : zr_dmrcp_keywords) {
    bool hit = false;
    for (const char *prefix : row.prefixes)
      if (prefix && std::strstr(text, prefix)) hit = true;
    // One event per row, however many of its prefixes match: a text with a Volume and a Mute
    // element queues DmrChangedVolume and then DmrChangedMute. The result is used as a truth
    // value, which relies on success being zero. A failed row does not keep later rows from being
    // tried.
    if (hit && append_event(code, device_index, row.keyword, renderer, update_mode, network_mode, fetch_state, kind))
      rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  // A text that matches no row queues nothing and still counts as success.
  return rc;
}

int32_t zr_dmrcp_get_update_mode() noexcept { return g_update_mode.load(); }
void zr_dmrcp_set_update_mode(int32_t mode) noexcept { g_update_mode.store(mode); }
int32_t zr_dmrcp_get_network_mode() noexcept { return g_network_mode.load(); }
void zr_dmrcp_set_network_mode(int32_t mode) noexcept { g_network_mode.store(mode); }
uint16_t zr_dmrcp_get_default_slideshow() noexcept { return static_cast<uint16_t>(g_default_slideshow.load()); }

void zr_dmrcp_set_default_slideshow(uint16_t seconds) noexcept {
  const uint32_t old = g_default_slideshow.exchange(seconds);
  for (zr_context id : context_ids()) {
    zr_dmrcp_context *context = lock_existing_context(id);
    if (!context) continue;
    // Contexts still on the old default follow the new one. Going from 5 to 10, a context at 5
    // moves to 10 and one at 7 keeps its value; a context set to 5 on purpose looks the same as an
    // untouched one and moves too.
    if (context->slideshow_interval == old) context->slideshow_interval = seconds;
    zr_dmrcp_unlock_context(context);
  }
}

// ---- Contexts ----

zr_dmrcp_context *zr_dmrcp_lock_context(zr_context id) noexcept {
  upnp_client_list *contexts = g_contexts.load();
  if (!contexts) return nullptr;
  zr_dmrcp_context *context = lock_existing_context(id);
  // Only the default context is made on demand; other ids must come from zr_dmrcp_new_context. A
  // context found is returned locked and the caller has to unlock it.
  if (context || id != ZR_DMRCP_DEFAULT_CONTEXT || zr_lcx_is_terminating()) return context;
  std::lock_guard<std::mutex> guard(g_default_context_mutex);
  // Looked up again under the mutex: two threads may both have missed it above, and without this
  // test each would append its own default context.
  context = lock_existing_context(id);
  if (context) return context;
  context = context_new(id);
  // The last argument is 1 here and 0 in zr_dmrcp_new_context: this caller expects the context
  // locked, just as the search would have returned it.
  if (context && !upnp_client_append_list_item(contexts, context, 1, 1)) {
    context_free(context);
    context = nullptr;
  }
  return context;
}

void zr_dmrcp_unlock_context(zr_dmrcp_context *context) noexcept {
  upnp_client_list *contexts = g_contexts.load();
  if (context && contexts) upnp_client_unlock_list_item(contexts, context);
}

int32_t zr_dmrcp_new_context(zr_context *id) noexcept {
  if (!id) return UPNP_CLIENT_INVALID_PARAMETER;
  upnp_client_list *contexts = g_contexts.load();
  if (!contexts || zr_lcx_is_terminating()) return UPNP_CLIENT_OUT_OF_MEMORY;
  // fetch_add returns the value before the addition, so with the counter at 4 the new id is 5. Two
  // threads cannot get the same number, and a number whose context could not be made is not given
  // out again.
  const zr_context next = g_context_counter.fetch_add(1) + 1;
  zr_dmrcp_context *context = context_new(next);
  if (!context) return UPNP_CLIENT_OUT_OF_MEMORY;
  // The id is written for the caller only after the list holds the context, so a failed call
  // leaves it unchanged.
  if (!upnp_client_append_list_item(contexts, context, 1, 0)) {
    context_free(context);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  *id = next;
  return UPNP_CLIENT_OK;
}

int32_t zr_dmrcp_remove_context(zr_context id) noexcept {
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_NOT_FOUND;
  // The context is freed through its destructor and must not be unlocked or read afterwards.
  // Removing the default context is not final: the next lock by its id makes a fresh one.
  upnp_client_remove_list_item(g_contexts.load(), context, 1);
  return UPNP_CLIENT_OK;
}

int32_t zr_dmrcp_build_info(int32_t position, upnp_xml_node **description, int32_t *device_index) noexcept {
  *description = nullptr;
  *device_index = -1;
  zr_dmrcp_renderer_ref ref = {nullptr, 0};
  upnp_client_list *renderers = g_renderers.load();
  if (static_cast<uint32_t>(position) == ZR_DMRCP_REMOVAL_POSITION) {
    // The slot's record is in no list and so is not locked; the locked mark stays 0 and releasing
    // it unlocks nothing.
    ref.renderer = g_removal.load();
  } else if (position >= 0 && renderers) {
    ref.renderer = static_cast<zr_dmrcp_renderer *>(upnp_client_get_list_item(renderers, position, 1));
    ref.locked = ref.renderer ? 1 : 0;
  }
  if (!ref.renderer) return UPNP_CLIENT_DEVICE_GONE;
  // Index and name are copied out so the record can be let go before cached() is called, which
  // looks it up again and may ask the device.
  const int32_t index = ref.renderer->device_index;
  char *name = escaped(ref.renderer->name);
  zr_dmrcp_release_renderer(&ref);
  if (!name) return UPNP_CLIENT_OUT_OF_MEMORY;
  char *device = nullptr;
  int32_t rc = cached(index, cached_text::device, &device);
  // Device information is required: without it the renderer counts as not answering, and reresolve
  // moves on to another position. Track information is optional, and a failure there just leaves
  // it out.
  if (rc != UPNP_CLIENT_OK) {
    zr_lcx__free(name);
    return rc;
  }
  char *track = nullptr;
  if (cached(index, cached_text::track, &track) != UPNP_CLIENT_OK) track = nullptr;
  char *text = upnp_string_format("<renderer><name>%s</name>%s%s</renderer>", name, device ? device : "",
                                  track ? track : "");
  zr_lcx__free(name);
  zr_lcx__free(device);
  zr_lcx__free(track);
  if (!text) return UPNP_CLIENT_OUT_OF_MEMORY;
  *description = upnp_xml_parse(text);
  zr_lcx__free(text);
  if (!*description) return UPNP_CLIENT_OUT_OF_MEMORY;
  *device_index = index;
  return UPNP_CLIENT_OK;
}

namespace {

// The device index of the renderer at a list position (the removal slot's
// for ZR_DMRCP_REMOVAL_POSITION), -1 when none is there.
int32_t device_index_at(int32_t position) {
  if (static_cast<uint32_t>(position) == ZR_DMRCP_REMOVAL_POSITION) {
    const zr_dmrcp_renderer *in_slot = g_removal.load();
    return in_slot ? in_slot->device_index : -1;
  }
  upnp_client_list *renderers = g_renderers.load();
  if (position < 0 || !renderers) return -1;
  // Marked as locked even if nothing was found; releasing a reference without a renderer does
  // nothing.
  zr_dmrcp_renderer_ref ref = {static_cast<zr_dmrcp_renderer *>(upnp_client_get_list_item(renderers, position, 1)), 1};
  const int32_t index = ref.renderer ? ref.renderer->device_index : -1;
  zr_dmrcp_release_renderer(&ref);
  return index;
}

// Unlocks the context, builds the description of the list position (which
// asks the device, so no lock is held) into *tree, *index and *rc, and
// locks the context again. The context, or null when it went meanwhile
// (the tree is then released).
zr_dmrcp_context *build_info_outside_lock(zr_context id, zr_dmrcp_context *context, int32_t position,
                                          upnp_xml_node **tree, int32_t *index, int32_t *rc) {
  zr_dmrcp_unlock_context(context);
  *rc = zr_dmrcp_build_info(position, tree, index);
  // For the default id this may be a newly made context if the old one was removed meanwhile.
  // Callers must look at its fields again and not rely on what they read before.
  context = zr_dmrcp_lock_context(id);
  if (!context) {
    upnp_xml_release(*tree);
    *tree = nullptr;
  }
  return context;
}

}  // namespace

int32_t zr_dmrcp_resolve(zr_context id, int32_t *device_index) noexcept {
  if (device_index) *device_index = -1;
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  if (context->description) {
    if (device_index) *device_index = context->device_index;
    zr_dmrcp_unlock_context(context);
    return UPNP_CLIENT_OK;
  }
  const int32_t position = context->list_position;
  upnp_xml_node *tree = nullptr;
  int32_t index = -1;
  int32_t rc = UPNP_CLIENT_OK;
  context = build_info_outside_lock(id, context, position, &tree, &index, &rc);
  // This code is kept for a missing context; zr_dmrcp_metadata_accessor relies on it to tell that
  // case from a renderer that does not answer.
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  // Another caller may have moved the context meanwhile; its choice stands.
  if (rc == UPNP_CLIENT_OK && !context->description && context->list_position == position) {
    context->description = tree;
    context->device_index = index;
    tree = nullptr;
  }
  // Null when the context took the tree over, otherwise the description that came too late.
  upnp_xml_release(tree);
  // Taken from the context and not from the local build, so the caller gets the renderer that
  // really stands there if another thread was faster.
  if (device_index) *device_index = context->device_index;
  zr_dmrcp_unlock_context(context);
  return rc;
}

int32_t zr_dmrcp_select(zr_context id, int32_t position) noexcept {
  // A renderer enters the list before the notifier tells the contexts, so
  // a position a context still describes may hold another renderer now:
  // the cached description stands only when it is of the one listed there.
  const int32_t listed = device_index_at(position);
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  // The quick way when nothing has changed: no device is asked, and only the queue item is dropped
  // so that it is fetched afresh.
  if (context->list_position == position && context->description && listed >= 0 &&
      context->device_index == listed) {
    drop_caches(context, false, true);
    zr_dmrcp_unlock_context(context);
    return UPNP_CLIENT_OK;
  }
  upnp_xml_node *tree = nullptr;
  int32_t index = -1;
  int32_t rc = UPNP_CLIENT_OK;
  context = build_info_outside_lock(id, context, position, &tree, &index, &rc);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  // If the new position does not answer, the old description, position and device stay as they
  // were and the error is returned; the queue item is dropped either way.
  drop_caches(context, rc == UPNP_CLIENT_OK, true);
  if (rc == UPNP_CLIENT_OK) {
    context->description = tree;
    context->list_position = position;
    context->device_index = index;
  }
  zr_dmrcp_unlock_context(context);
  return rc;
}

// ---- Records ----

zr_dmrcp_renderer_ref zr_dmrcp_find_renderer(int32_t device_index) noexcept {
  zr_dmrcp_renderer_ref ref = {nullptr, 0};
  zr_dmrcp_renderer *in_slot = g_removal.load();
  // The slot is tried before the list, by its special position or by its device index. The record
  // comes back with the locked mark at 0, which is how cached() and zr_dmrcp_position_by_udn
  // recognise it.
  if (in_slot && (static_cast<uint32_t>(device_index) == ZR_DMRCP_REMOVAL_POSITION ||
                  in_slot->device_index == device_index)) {
    ref.renderer = in_slot;
    return ref;
  }
  upnp_client_list *renderers = g_renderers.load();
  if (device_index < 0 || !renderers) return ref;
  ref.renderer = static_cast<zr_dmrcp_renderer *>(
      upnp_client_list_find_item(renderers, match_renderer_index, &device_index, nullptr, 1, nullptr));
  ref.locked = ref.renderer ? 1 : 0;
  return ref;
}

zr_dmrcp_renderer_ref zr_dmrcp_find_renderer_by_udn(const char *UDN) noexcept {
  zr_dmrcp_renderer_ref ref = {nullptr, 0};
  if (!UDN) return ref;
  zr_dmrcp_renderer *in_slot = g_removal.load();
  if (in_slot && in_slot->UDN && std::strcmp(in_slot->UDN, UDN) == 0) {
    ref.renderer = in_slot;
    return ref;
  }
  upnp_client_list *renderers = g_renderers.load();
  if (!renderers) return ref;
  // The cast only serves the untyped callback argument; match_renderer_udn reads the text as
  // constant.
  ref.renderer = static_cast<zr_dmrcp_renderer *>(
      upnp_client_list_find_item(renderers, match_renderer_udn, const_cast<char *>(UDN), nullptr, 1, nullptr));
  ref.locked = ref.renderer ? 1 : 0;
  return ref;
}

void zr_dmrcp_release_renderer(zr_dmrcp_renderer_ref *ref) noexcept {
  if (!ref || !ref->renderer) return;
  upnp_client_list *renderers = g_renderers.load();
  if (ref->locked && renderers) upnp_client_unlock_list_item(renderers, ref->renderer);
  // The reference is emptied, so releasing it a second time does nothing.
  ref->locked = 0;
  ref->renderer = nullptr;
}

uint32_t zr_dmrcp_renderer_count() noexcept {
  upnp_client_list *renderers = g_renderers.load();
  // A renderer in the removal slot has left the list and is not counted.
  return renderers ? static_cast<uint32_t>(upnp_client_list_count_items(renderers)) : 0;
}

int32_t zr_dmrcp_position_by_udn(const char *UDN) noexcept {
  zr_dmrcp_renderer_ref ref = zr_dmrcp_find_renderer_by_udn(UDN);
  if (!ref.renderer) return -1;
  // An unlocked record is the one in the slot, which has no place in the list; the special
  // position lets a context still describe it while its removal is delivered.
  const int32_t position = ref.locked ? upnp_client_list_get_item_index(g_renderers.load(), ref.renderer)
                                      : static_cast<int32_t>(ZR_DMRCP_REMOVAL_POSITION);
  zr_dmrcp_release_renderer(&ref);
  return position;
}

// ---- Commands ----

int32_t zr_dmrcp_run_command(int32_t device_index, const char *command, char *extra, const char *index_element,
                             int32_t with_queue_id, const char *value_start, const char *value_end,
                             int32_t with_tags, int32_t unescape, char **value) noexcept {
  // This call takes over extra and frees it on each way out, including the parameter error, so
  // callers must not use or free it afterwards.
  if (value) *value = nullptr;
  // A negative device index is accepted as long as it is not written into the command, neither as
  // an element nor through a queue id.
  if (!command || !*command || (device_index < 0 && (index_element || with_queue_id))) {
    zr_lcx__free(extra);
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  // Finding the queue id may itself run GetQueues or CreateQueue through this function. Those
  // calls do not ask for a queue id, so the nesting ends after one level.
  char *queue_id = with_queue_id ? zr_dmrcp_get_queue_id(device_index) : nullptr;
  upnp_string *text = upnp_string_create("", 256);
  // Builds the request from the outside in: for GetMaxVolume with index element Index and device
  // 3, a GetMaxVolume element holding an Index element with 3. Extra and the queue id follow the
  // index, already as finished XML. A failed step leaves text null, and the steps after it are
  // skipped.
  text = text ? upnp_string_sprintf(text, "<%s>", command) : nullptr;
  if (text && index_element) zr_lcx__put_int(text, index_element, device_index);
  if (text && extra) zr_lcx__put(text, extra);
  if (text && queue_id) zr_lcx__put(text, queue_id);
  if (text) zr_lcx__put_close(text, command);
  zr_lcx__free(extra);
  zr_lcx__free(queue_id);
  if (!text || !text->data) {
    upnp_string_free(text);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_string *answer = zr_lcx_api_query(text->data, zr_is_ldmr(device_index) ? 1 : 0);
  upnp_string_free(text);
  if (!answer || !answer->data) {
    upnp_string_free(answer);
    return UPNP_CLIENT_NO_RESPONSE;
  }
  int32_t rc = zr_lcx_getXmlResultCode(answer->data);
  // Without value_end, value_start is the beginning of an element up to its attribute's opening
  // quote, and the attribute's value is returned.
  if (rc == UPNP_CLIENT_OK && value_start && value) {
    *value = value_end ? zr_lcx_extractXmlValue(answer->data, value_start, value_end, with_tags, unescape)
                       : zr_lcx_extractXmlAttributeValue(answer->data, value_start);
    // A missing element gives an empty string, so success with a value asked for means a pointer
    // that is not null. On failure the value stays null.
    if (!*value) *value = copy_of("");
    if (!*value) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  upnp_string_free(answer);
  return rc;
}

char *zr_dmrcp_get_queue_id(int32_t device_index) noexcept {
  zr_dmrcp_renderer_ref ref = zr_dmrcp_find_renderer(device_index);
  if (!ref.renderer) return nullptr;
  // The record stores the complete QueueID element and not the bare id, so it can go into a
  // command as it is. The caller frees the copy.
  char *stored = ref.renderer->queue_id ? copy_of(ref.renderer->queue_id) : nullptr;
  char *udn = escaped(ref.renderer->UDN);
  zr_dmrcp_release_renderer(&ref);
  // The escaped UDN is needed only to create a queue. If there is neither a stored id nor a UDN
  // text, this returns null.
  if (stored || !udn) {
    zr_lcx__free(udn);
    return stored;
  }
  char *element = nullptr;
  if (!zr_is_ldmr(device_index)) {
    char *value = nullptr;
    char *extra = upnp_string_format("<RendererIndex defaultonly=\"true\">%d</RendererIndex>",
                                     static_cast<int>(device_index));
    // The answer is not unescaped, so the id can be put straight back into XML below without
    // escaping it again.
    if (extra &&
        zr_dmrcp_run_command(device_index, "GetQueues", extra, nullptr, 0, "<QueueID", "</QueueID>", 0, 0, &value) ==
            UPNP_CLIENT_OK &&
        value && *value)
      element = upnp_string_format("<QueueID>%s</QueueID>", value);
    zr_lcx__free(value);
  }
  if (!element) {
    // The queue of a renderer without one is named after its UDN, escaped
    // once since it travels as element text.
    char *candidate = upnp_string_format("<QueueID>%s</QueueID>", udn);
    char *extra = candidate ? upnp_string_format("%s<RendererIndex>%d</RendererIndex>", candidate,
                                                 static_cast<int>(device_index))
                            : nullptr;
    const int32_t rc = extra ? zr_dmrcp_run_command(device_index, "CreateQueue", extra, nullptr, 0, nullptr, nullptr,
                                                    0, 0, nullptr)
                             : UPNP_CLIENT_OUT_OF_MEMORY;
    // A duplicate means that the queue exists already under this name, which serves just as well
    // as a new one.
    if (rc == UPNP_CLIENT_OK || rc == UPNP_CLIENT_DUPLICATE)
      element = candidate;
    else
      zr_lcx__free(candidate);
  }
  zr_lcx__free(udn);
  if (!element) return nullptr;
  ref = zr_dmrcp_find_renderer(device_index);
  // Another thread may have stored an id meanwhile; the first one stays in the record, while this
  // caller gets its own.
  if (ref.renderer && !ref.renderer->queue_id) ref.renderer->queue_id = copy_of(element);
  zr_dmrcp_release_renderer(&ref);
  return element;
}

uint32_t zr_dmrcp_get_max_volume(zr_context id) noexcept {
  int32_t device_index = -1;
  (void)zr_dmrcp_resolve(id, &device_index);
  zr_dmrcp_renderer_ref ref = zr_dmrcp_find_renderer(device_index);
  // 100 stands in whenever the real maximum is unknown: no renderer, a failed command, or an
  // answer that is not a number.
  if (!ref.renderer) return 100;
  const uint32_t stored = ref.renderer->max_volume;
  zr_dmrcp_release_renderer(&ref);
  if (zr_is_ldmr(device_index)) return 100;
  if (stored) return stored;
  char *value = nullptr;
  uint32_t maximum = 100;
  if (zr_dmrcp_run_command(device_index, "GetMaxVolume", nullptr, "Index", 0, "<MaxVolume", "</MaxVolume", 0, 0,
                           &value) == UPNP_CLIENT_OK &&
      value && *value >= '0' && *value <= '9') {
    const uint32_t read = upnp_atoui(value);
    ref = zr_dmrcp_find_renderer(device_index);
    // A maximum of 0 is stored but reads as unknown, so the next call asks the renderer again and
    // this one returns 100.
    if (ref.renderer) ref.renderer->max_volume = read;
    zr_dmrcp_release_renderer(&ref);
    if (read) maximum = read;
  }
  zr_lcx__free(value);
  return maximum;
}

int32_t zr_dmrcp_get_status(int32_t device_index, char **text) noexcept {
  if (device_index < 0 || !text) return ZR_DMRCP_INTERNAL_ERROR;
  *text = nullptr;
  int32_t rc;
  if (zr_is_ldmr(device_index)) {
    char buffer[ZR_DMRCP_STATUS_SIZE] = "";
    rc = is_av(device_index) ? zr_ldmr_get_property(ZR_DMRCP_PROP_STATUS, 0, buffer, sizeof buffer)
                             : zr_ldmr_img_get_property(ZR_DMRCP_PROP_STATUS, 0, buffer, sizeof buffer);
    // Ends the text even when the hook used the whole buffer.
    buffer[sizeof buffer - 1] = '\0';
    if (rc == UPNP_CLIENT_OK) *text = copy_of(buffer);
  } else {
    rc = zr_dmrcp_run_command(device_index, "GetTransportInfo", nullptr, "Index", 0, "<CurrentTransportStatus",
                              "</CurrentTransportStatus>", 0, 1, text);
  }
  // Callers can rely on a text whenever the result is success; a copy that failed above is turned
  // into an error here.
  if (rc == UPNP_CLIENT_OK && !*text) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  return rc;
}

int32_t zr_dmrcp_get_device_text(int32_t device_index, char **text) noexcept {
  if (!text) return UPNP_CLIENT_INVALID_PARAMETER;
  return cached(device_index, cached_text::device, text);
}

int32_t zr_dmrcp_get_track_text(int32_t device_index, char **text) noexcept {
  if (!text) return UPNP_CLIENT_INVALID_PARAMETER;
  return cached(device_index, cached_text::track, text);
}

// ---- Accessors ----

int32_t zr_dmrcp_metadata_accessor(zr_context id, const char *device_element, int32_t count, const char *name,
                                   const char *attribute, uint32_t index, uint32_t size, char *buffer,
                                   int32_t *out32, uint64_t *out64, char **name_out, int32_t *plain_out) noexcept {
  int32_t device_index = -1;
  const int32_t resolved = zr_dmrcp_resolve(id, &device_index);
  // Only a missing context ends the call. When the renderer did not answer, the description may be
  // missing, but the lookups below still run and report in their own way.
  if (resolved == UPNP_CLIENT_INVALID_INDEX) return resolved;
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  int32_t rc;
  // With a device element the answer comes from the description alone; the fallbacks further down
  // are not tried.
  if (device_element) {
    rc = count ? zr_lcx_get_property_count(context->description, device_element, 0, -1, 1, size, buffer, out32, out64)
               : zr_lcx_get_property(context->description, device_element, nullptr, 0, index, -1, 1, size, buffer,
                                     out32, out64, name_out, plain_out);
    zr_dmrcp_unlock_context(context);
    return rc;
  }
  if (count) {
    rc = zr_lcx_get_property_count(context->description, name, 1, -1, 1, size, buffer, out32, out64);
    // A count of zero is turned into not found, so that counting falls back to the device just as
    // reading a value does.
    if (rc == UPNP_CLIENT_OK && zr_lcx_getMetadataCount(size, buffer, out32, out64) == 0) rc = UPNP_CLIENT_NOT_FOUND;
  } else {
    rc = zr_lcx_get_property(context->description, name, attribute, 1, index, -1, 1, size, buffer, out32, out64,
                             name_out, plain_out);
  }
  zr_dmrcp_unlock_context(context);
  // The fallbacks are for plain properties of a known renderer. They run after the unlock because
  // they may ask the device.
  if (rc != UPNP_CLIENT_NOT_FOUND || attribute || device_index < 0) return rc;
  for (const zr_dmrcp_prop &prop : zr_dmrcp_props) {
    if (!name || std::strcmp(name, prop.name) != 0) continue;
    if (count) {
      // A property with a getter has exactly one value, so its count is known without asking the
      // device.
      rc = zr_lcx_storeMetadataCount(1, size, buffer, out32, out64);
    } else {
      char *text = nullptr;
      rc = prop.getter(device_index, &text);
      if (rc == UPNP_CLIENT_OK) rc = zr_lcx_storeMetadataString(text, size, buffer, out32, out64);
      zr_lcx__free(text);
    }
    if (name_out) {
      // The lookup above may already have stored a name here, so the old one is freed first;
      // callers must pass a pointer that is null or owns its memory.
      zr_lcx__free(*name_out);
      *name_out = copy_of(prop.name);
    }
    if (plain_out) *plain_out = 0;
    if (rc != UPNP_CLIENT_NOT_FOUND) return rc;
  }
  // The last attempt passes no tree but the device index, where the lookups above passed the
  // description and -1.
  return count ? zr_lcx_get_property_count(nullptr, name, 1, device_index, 1, size, buffer, out32, out64)
               : zr_lcx_get_property(nullptr, name, attribute, 1, index, device_index, 1, size, buffer, out32, out64,
                                     name_out, plain_out);
}

// On success the context comes back locked and still owns the tree: the caller reads it, then
// unlocks, and must not release it. On failure nothing is locked and both pointers are null.
int32_t zr_dmrcp_get_queue_item(zr_context id, upnp_xml_node **tree, zr_dmrcp_context **locked) noexcept {
  *tree = nullptr;
  *locked = nullptr;
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  if (context->queue_item) {
    *tree = context->queue_item;
    *locked = context;
    return UPNP_CLIENT_OK;
  }
  // Unlocked before the queue position and the renderer are looked up, as zr_dmrcp_resolve locks
  // the context itself and the browse waits for an answer.
  zr_dmrcp_unlock_context(context);
  uint32_t position = 0;
  int32_t rc = zr_queue_get_index(id, &position);
  int32_t device_index = -1;
  if (rc == UPNP_CLIENT_OK) rc = zr_dmrcp_resolve(id, &device_index);
  char *value = nullptr;
  if (rc == UPNP_CLIENT_OK) {
    // Asks for the one object at the current position, with its thumbnail choice limited to the
    // size and type given here.
    char *extra = upnp_string_format(
        "<StartIndex>%u</StartIndex><RequestCount>1</RequestCount><BrowseObjects>true</BrowseObjects>"
        "<MaxTNResolution fallback=\"smallest\">120x120</MaxTNResolution>"
        "<TNProtocolInfo>http-get:*:image/jpeg</TNProtocolInfo>",
        static_cast<unsigned>(position));
    rc = extra ? zr_dmrcp_run_command(device_index, "BrowseQueue", extra, "RendererIndex", 1, "<Object", "</Object>",
                                      0, 0, &value)
               : UPNP_CLIENT_OUT_OF_MEMORY;
  }
  if (rc != UPNP_CLIENT_OK) {
    zr_lcx__free(value);
    return rc;
  }
  // Tries three shapes in turn: an item element, then a container, both kept with their tags, and
  // last the content of a MetaData element, which is XML stored as text and is therefore
  // unescaped.
  char *item = zr_lcx_extractXmlValue(value, "<item", "</item>", 1, 0);
  if (!item) item = zr_lcx_extractXmlValue(value, "<container", "</container>", 1, 0);
  if (!item) item = zr_lcx_extractXmlValue(value, "<MetaData", "</MetaData>", 0, 1);
  zr_lcx__free(value);
  if (!item || !*item) {
    zr_lcx__free(item);
    return UPNP_CLIENT_BAD_RESPONSE;
  }
  // Parsed before the context is locked again, to keep the lock short.
  upnp_xml_node *parsed = upnp_xml_parse(item);
  zr_lcx__free(item);
  context = zr_dmrcp_lock_context(id);
  if (!context) {
    upnp_xml_release(parsed);
    return UPNP_CLIENT_INVALID_INDEX;
  }
  if (!parsed) {
    zr_dmrcp_unlock_context(context);
    return UPNP_CLIENT_BAD_RESPONSE;
  }
  // Another caller may have stored an item since the unlock; it is replaced. Its tree was handed
  // out only under this lock, so nobody holding the lock is still reading it.
  drop_caches(context, false, true);
  context->queue_item = parsed;
  *tree = parsed;
  *locked = context;
  return UPNP_CLIENT_OK;
}

int32_t zr_dmrcp_queue_item_accessor(zr_context id, const char *, int32_t count, const char *name,
                                     const char *attribute, uint32_t index, uint32_t size, char *buffer,
                                     int32_t *out32, uint64_t *out64, char **name_out, int32_t *plain_out) noexcept {
  upnp_xml_node *tree = nullptr;
  zr_dmrcp_context *context = nullptr;
  const int32_t found = zr_dmrcp_get_queue_item(id, &tree, &context);
  // Apart from a missing context, each failure becomes not found: to the caller, a queue item that
  // could not be fetched is the same as a property that is not there.
  if (found != UPNP_CLIENT_OK) return found == UPNP_CLIENT_INVALID_INDEX ? found : UPNP_CLIENT_NOT_FOUND;
  int32_t rc;
  if (count) {
    rc = zr_lcx_get_property_count(tree, name, 1, -1, 0, size, buffer, out32, out64);
    // A count of zero is reported as not found, as in zr_dmrcp_metadata_accessor.
    if (rc == UPNP_CLIENT_OK && zr_lcx_getMetadataCount(size, buffer, out32, out64) == 0) rc = UPNP_CLIENT_NOT_FOUND;
  } else {
    rc = zr_lcx_get_property(tree, name, attribute, 1, index, -1, 0, size, buffer, out32, out64, name_out,
                             plain_out);
  }
  // Comes after the last use of the tree, which another thread may replace once the lock is gone.
  zr_dmrcp_unlock_context(context);
  return rc;
}

int32_t zr_dmrcp_drop_queue_item(zr_context id) noexcept {
  zr_dmrcp_context *context = zr_dmrcp_lock_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  drop_caches(context, false, true);
  zr_dmrcp_unlock_context(context);
  return UPNP_CLIENT_OK;
}

void zr_dmrcp_log_entry(const char *function) noexcept {
  upnp_log_info_impl(LOG_PLUGIN, "[TEST_COVERAGE] API : zr_lcx_result_t %s", function ? function : "");
}
