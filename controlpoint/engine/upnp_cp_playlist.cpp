/*
 * Builds and edits playlists that live on a media server as containers, by sending content
 * directory actions for each step. Nothing is cached here: the entry count and an entry's track
 * number are asked from the server again in each operation that needs them. The array, container
 * and queue forms feed object ids one at a time into upnp_cp_append_to_playList, which creates a
 * reference in the playlist. Placing or moving an entry means rewriting its track number with
 * UpdateObject. The queue forms first copy ids out of the queue, then talk to the servers.
 */
#include "upnp_cp_playlist.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "upnp_client_util.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_queue.h"
#include "upnp_error.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

// The track number as UpdateObject carries it: escaped XML, as it travels
// inside the SOAP argument; empty for no number.
std::string track_tag(uint32_t number) {
  // An empty text stands for an element that isn't there. Passed to UpdateObject as the current
  // value, it makes the server add the new element instead of replacing one.
  if (number == 0) return "";
  return "&lt;upnp:originalTrackNumber&gt;" + std::to_string(number) + "&lt;/upnp:originalTrackNumber&gt;";
}

// The position behind an opening double quote at text: the plain one of
// an unescaped Result or the "&quot;" of an escaped one; null when neither.
const char *after_quote(const char *text) {
  // Both forms are accepted because attributes are searched as raw text, without parsing the XML.
  if (*text == '"') return text + 1;
  if (strncmp(text, "&quot;", 6) == 0) return text + 6;
  return nullptr;
}

// The positive number after key and its quote in text, else 0.
uint32_t number_after(const char *text, const char *key) {
  const char *at = text ? strstr(text, key) : nullptr;
  const char *value = at ? after_quote(at + strlen(key)) : nullptr;
  if (!value) return 0;
  // strtol stops at the closing quote, so the end of the value need not be found. Zero, negative
  // numbers and anything above 0x7fffffff come back as 0, which keeps count + 1 in the callers
  // from wrapping.
  const long n = strtol(value, nullptr, 10);
  return n > 0 && n <= 0x7fffffffL ? static_cast<uint32_t>(n) : 0;
}

// BrowseMetadata of one object with its answer text; 6 when there is none.
int32_t metadata_text(int32_t server, const char *object_id, const char *filter, std::string *text) {
  upnp_string *answer = nullptr;
  const int32_t rc = upnp_control_browse_xml(server, object_id, filter, 0, 1, "", UPNP_CP_BROWSE_METADATA, &answer);
  // Success with no text is turned into an error, so after UPNP_CLIENT_OK the callers have a
  // non-empty text to search. The answer is freed on both ways out.
  if (rc == UPNP_CLIENT_OK && (!answer || !answer->data || !*answer->data)) {
    upnp_string_free(answer);
    return UPNP_CLIENT_NO_RESPONSE;
  }
  if (rc == UPNP_CLIENT_OK) *text = answer->data;
  upnp_string_free(answer);
  return rc;
}

// The parentID of the first item (or else container) of an answer text.
int32_t parent_of(const std::string &text, std::string *parent) {
  size_t at = text.find("&lt;item");
  if (at == std::string::npos) at = text.find("&lt;container");
  if (at == std::string::npos) return UPNP_CLIENT_BAD_RESPONSE;
  // The search starts at the element found above, so only text from that element on can match. The
  // 9 below is the length of "parentID=".
  at = text.find("parentID=", at);
  if (at == std::string::npos) return UPNP_CLIENT_BAD_RESPONSE;
  const char *value = after_quote(text.c_str() + at + 9);
  if (!value) return UPNP_CLIENT_BAD_RESPONSE;
  // The value ends at a plain or an escaped quote, or at the end of the text if neither follows.
  const char *end = value;
  while (*end && *end != '"' && strncmp(end, "&quot;", 6) != 0) ++end;
  *parent = std::string(value, end);
  return UPNP_CLIENT_OK;
}

int32_t set_track(int32_t server, const char *entry_id, uint32_t present, uint32_t target) {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "updatePosition: Changing track number from %u to %u", present, target);
  return upnp_control_update_object(server, entry_id, track_tag(present).c_str(), track_tag(target).c_str());
}

// Passes ownership of id to the caller, or frees it when the caller gave no place for it.
void hand_over(char *id, char **out) {
  if (out)
    *out = id;
  else
    upnp_mem_deleter{}(id);
}

// The object ids (with their servers) a queue form works on, copied under
// the queue lock so that the actions run without it.
int32_t queue_ids(upnp_cp_queue *queue, int32_t selected_only, int32_t lock,
                  std::vector<std::pair<int32_t, std::string>> *ids) {
  if (!queue) return UPNP_CLIENT_INVALID_PARAMETER;
  // With lock 0 the queue is walked as it is, so the caller must already keep it from changing. On
  // failure ids stays empty.
  if (lock && !upnp_cp_lock_queue(queue)) return UPNP_CLIENT_GOING_DOWN;
  uint32_t i = 0;
  // The walk ends at a null link or after object_count entries, whichever comes first. Entries
  // without an object id are left out, and queue order is kept, which the removal below depends
  // on.
  for (const upnp_cp_queue_object *o = queue->first_object; o && i < queue->object_count; o = o->next, ++i)
    if (o->object_id && *o->object_id && (!selected_only || o->selected))
      ids->emplace_back(o->server_index, o->object_id);
  if (lock) upnp_cp_unlock_queue(queue);
  return UPNP_CLIENT_OK;
}

// Carried through the container browse to append_item. The playlist id is borrowed, so it must
// outlive the browse.
struct append_context {
  int32_t server;
  const char *playlist_id;
  int32_t count;
};

int32_t append_item(upnp_xml_node *item, void *context) {
  append_context *c = static_cast<append_context *>(context);
  const char *id = upnp_xml_find_attribute_value(item, "id");
  // An item without an id is passed over as a success and not counted.
  if (!id || !*id) return UPNP_CLIENT_OK;
  const int32_t rc = upnp_cp_append_to_playList(c->server, c->playlist_id, id, nullptr);
  if (rc == UPNP_CLIENT_OK) ++c->count;
  return rc;
}

}  // namespace

int32_t upnp_cp_create_playlist(int32_t server, const char *title, const char *parent_id, upnp_xml_node **tree,
                                char **new_id) noexcept {
  return upnp_control_create_object(server, parent_id, nullptr, title, UPNP_CP_PLAYLIST_CLASS, "", nullptr, nullptr,
                                    nullptr, nullptr, 0, tree, new_id);
}

int32_t upnp_cp_get_num_playlist_items(int32_t server, const char *container_id, uint32_t *count) noexcept {
  if (!count || !container_id) return UPNP_CLIENT_INVALID_PARAMETER;
  *count = 0;
  std::string text;
  const int32_t rc = metadata_text(server, container_id, "container@childCount", &text);
  // A server that leaves out childCount gives success with a count of 0, the same as an empty
  // playlist.
  if (rc == UPNP_CLIENT_OK) *count = number_after(text.c_str(), "childCount=");
  return rc;
}

// An entry without a usable track number reports position 0; real positions start at 1.
int32_t upnp_cp_get_playlist_item_position(int32_t server, const char *object_id, uint32_t *position) noexcept {
  if (!position || !object_id) return UPNP_CLIENT_INVALID_PARAMETER;
  *position = 0;
  char *value = nullptr;
  const int32_t rc = upnp_cp_get_object_property(server, object_id, "upnp:originalTrackNumber", 0, &value);
  if (value) {
    const long n = strtol(value, nullptr, 10);
    *position = n > 0 && n <= 0x7fffffffL ? static_cast<uint32_t>(n) : 0;
    upnp_free_impl(value);
  }
  return rc;
}

int32_t upnp_cp_append_to_playList(int32_t server, const char *playlist_id, const char *object_id,
                                   char **new_id) noexcept {
  if (new_id) *new_id = nullptr;
  char *id = nullptr;
  const int32_t rc = upnp_control_create_reference(server, playlist_id, object_id, &id);
  // Success without an id also counts as a failure, so callers that go on to use the id never get
  // null with UPNP_CLIENT_OK.
  if (rc == UPNP_CLIENT_BAD_RESPONSE || (rc == UPNP_CLIENT_OK && !id)) return UPNP_CLIENT_OUT_OF_MEMORY;
  if (rc != UPNP_CLIENT_OK) return rc;
  hand_over(id, new_id);
  return UPNP_CLIENT_OK;
}

// Appends first, then renumbers the new entry. The count is taken before the append, so count + 1
// is the new last place. With 4 entries, position 2 gives target 2, position 0 gives 1, and -1 or
// 9 gives 5.
int32_t upnp_cp_add_to_playList(int32_t server, const char *playlist_id, const char *object_id, int32_t position,
                                char **new_id, uint32_t *out_position) noexcept {
  if (new_id) *new_id = nullptr;
  if (out_position) *out_position = 0;
  if (!playlist_id || !object_id) return UPNP_CLIENT_INVALID_PARAMETER;
  uint32_t count = 0;
  int32_t rc = upnp_cp_get_num_playlist_items(server, playlist_id, &count);
  if (rc != UPNP_CLIENT_OK) return rc;
  uint32_t target = count + 1;
  if (position == 0)
    target = 1;
  else if (position > 0 && static_cast<uint32_t>(position) <= count + 1)
    target = static_cast<uint32_t>(position);
  char *id = nullptr;
  rc = upnp_cp_append_to_playList(server, playlist_id, object_id, &id);
  if (rc != UPNP_CLIENT_OK) return rc;
  uint32_t present = 0;
  // The result is ignored: if the number can't be read, present stays 0 and the update below adds
  // a number instead of replacing one.
  upnp_cp_get_playlist_item_position(server, id, &present);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "updatePosition: Changing track number from %u to %u", present, target);
  if (present != target) {
    rc = upnp_control_update_object(server, id, track_tag(present).c_str(), track_tag(target).c_str());
    // The entry already exists by now, so a failed renumbering is only logged and the caller still
    // gets the new id.
    if (rc != UPNP_CLIENT_OK)
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM, "upnp_cp_add_to_playList: Cannot update track number: %s",
               upnp_get_errmsg(rc));
  }
  hand_over(id, new_id);
  if (out_position) *out_position = target;
  return UPNP_CLIENT_OK;
}

int32_t upnp_cp_remove_from_playList(int32_t server, const char *entry_id) noexcept {
  return upnp_control_destroy_object(server, entry_id);
}

int32_t upnp_cp_move_playList_item(int32_t server, const char *entry_id, int32_t new_position,
                                   uint32_t *out_position) noexcept {
  if (out_position) *out_position = 0;
  if (!entry_id) return UPNP_CLIENT_INVALID_PARAMETER;
  std::string text, playlist;
  // The caller gives only the entry, so its playlist is found from the parentID in the entry's own
  // metadata.
  int32_t rc = metadata_text(server, entry_id, "", &text);
  if (rc != UPNP_CLIENT_OK) return rc;
  rc = parent_of(text, &playlist);
  if (rc != UPNP_CLIENT_OK) return rc;
  uint32_t present = 0, count = 0;
  upnp_cp_get_playlist_item_position(server, entry_id, &present);
  upnp_cp_get_num_playlist_items(server, playlist.c_str(), &count);
  // Reached when the count is 0 or could not be read; the entry is then simply numbered 1.
  if (count == 0) {
    if (out_position) *out_position = 1;
    if (present != 1) set_track(server, entry_id, present, 1);
    return UPNP_CLIENT_OK;
  }
  // An unnumbered entry first gets the number count + 1, so the move has a current value to
  // replace. With 5 entries and new_position 2 the updates are none to 6, then 6 to 2; with
  // new_position -1 the target is 6 as well and the second update is skipped.
  if (present == 0) {
    set_track(server, entry_id, 0, count + 1);
    present = count + 1;
  }
  uint32_t target = count + 1;
  if (new_position == 0)
    target = 1;
  else if (new_position > 0 && static_cast<uint32_t>(new_position) <= count + 1)
    target = static_cast<uint32_t>(new_position);
  if (out_position) *out_position = target;
  return target != present ? set_track(server, entry_id, present, target) : UPNP_CLIENT_OK;
}

int32_t upnp_cp_append_objects_to_playList(int32_t server, const char *playlist_id, const char *const *object_ids,
                                           int32_t number, int32_t *count) noexcept {
  if (count) *count = 0;
  int32_t rc = UPNP_CLIENT_OK, n = 0;
  // Stops at the first failure, and count then tells how many leading ids were appended. A null
  // array is an empty one.
  for (int32_t i = 0; object_ids && i < number && rc == UPNP_CLIENT_OK; ++i) {
    rc = upnp_cp_append_to_playList(server, playlist_id, object_ids[i], nullptr);
    if (rc == UPNP_CLIENT_OK) ++n;
  }
  if (count) *count = n;
  return rc;
}

int32_t upnp_cp_append_container_to_playList(int32_t server, const char *playlist_id, const char *container_id,
                                             int32_t *count) noexcept {
  if (count) *count = 0;
  if (!playlist_id || !container_id) return UPNP_CLIENT_INVALID_PARAMETER;
  append_context c = {server, playlist_id, 0};
  const int32_t rc = upnp_cp_browse_container_items(server, container_id, "", append_item, nullptr, &c);
  // Set even when the browse fails, so the caller learns how many references were already made.
  if (count) *count = c.count;
  return rc;
}

int32_t upnp_cp_append_queue_to_playlist(upnp_cp_queue *queue, int32_t server, const char *playlist_id,
                                         int32_t selected_only, int32_t lock, int32_t *count) noexcept {
  if (count) *count = 0;
  std::vector<std::pair<int32_t, std::string>> ids;
  int32_t rc = queue_ids(queue, selected_only, lock, &ids);
  int32_t n = 0;
  for (size_t i = 0; i < ids.size() && rc == UPNP_CLIENT_OK; ++i) {
    // A reference can only point to an object on the same server, so entries from other servers
    // are skipped without being counted or failing the call.
    if (ids[i].first != server) continue;
    rc = upnp_cp_append_to_playList(server, playlist_id, ids[i].second.c_str(), nullptr);
    if (rc == UPNP_CLIENT_OK) ++n;
  }
  if (count) *count = n;
  return rc;
}

int32_t upnp_cp_remove_queue_from_playlist(upnp_cp_queue *queue, int32_t selected_only, int32_t lock,
                                           int32_t *count) noexcept {
  if (count) *count = 0;
  std::vector<std::pair<int32_t, std::string>> ids;
  int32_t rc = queue_ids(queue, selected_only, lock, &ids);
  if (rc != UPNP_CLIENT_OK) return rc;
  // Last to first: servers number a playlist's entries by position in
  // their ids, and removing an entry moves the ones behind it, so ids from
  // one listing stay right only for the entries in front of those removed.
  int32_t n = 0;
  // A failed removal does not end the loop. Each entry is removed on the server it came from,
  // count holds the number that succeeded, and the returned code is that of the last request, for
  // the frontmost entry.
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    rc = upnp_control_destroy_object(id->first, id->second.c_str());
    if (rc == UPNP_CLIENT_OK) ++n;
  }
  if (count) *count = n;
  return rc;
}
