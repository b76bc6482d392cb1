#pragma once

// Playlists on media servers that offer CreateObject, CreateReference,
// UpdateObject and DestroyObject: a playlist is a container of class
// object.container.playlistContainer whose entries are references to other
// objects. The control point keeps the order of the entries in each entry's
// upnp:originalTrackNumber (1 for the first), set with UpdateObject; only
// the entry added or moved gets a number, the others keep theirs, so two
// entries may share one.
//
// Results are 0 or the codes of the ContentDirectory actions
// (upnp_cp_cds_actions.h), 2 for missing arguments, 6 when the server gave
// no answer text, 7 for an answer without the expected element, 8 out of
// memory. No lock is held while an action runs: the queue forms copy what
// they need under the queue lock and send after releasing it.

#include <cstdint>

struct upnp_cp_queue;
struct upnp_xml_node;

#define UPNP_CP_PLAYLIST_CLASS "object.container.playlistContainer"

// CreateObject of a playlist with title in the parent container; tree
// (optional) receives the created object's DIDL-Lite (upnp_xml_release),
// new_id its id (upnp_free_impl).
int32_t upnp_cp_create_playlist(int32_t server, const char *title, const char *parent_id, upnp_xml_node **tree,
                                char **new_id) noexcept;

// The playlist's childCount (0 when missing or not positive).
int32_t upnp_cp_get_num_playlist_items(int32_t server, const char *container_id, uint32_t *count) noexcept;

// The entry's upnp:originalTrackNumber (0 when missing or not positive).
int32_t upnp_cp_get_playlist_item_position(int32_t server, const char *object_id, uint32_t *position) noexcept;

// CreateReference of the object in the playlist, without a track number;
// new_id (optional) receives the entry's id. 8 when the server names none.
int32_t upnp_cp_append_to_playList(int32_t server, const char *playlist_id, const char *object_id,
                                   char **new_id) noexcept;

// CreateReference plus a track number: position 0 gives 1, a position from
// 1 to count + 1 gives itself, anything else count + 1. The number is set
// only when the server did not give the entry that number already; a
// failure to set it is logged and leaves the entry without it (the result
// stays 0). Out position (optional) receives the number.
int32_t upnp_cp_add_to_playList(int32_t server, const char *playlist_id, const char *object_id, int32_t position,
                                char **new_id, uint32_t *out_position) noexcept;

// DestroyObject of the entry.
int32_t upnp_cp_remove_from_playList(int32_t server, const char *entry_id) noexcept;

// Rewrites the entry's track number for the new position (as for adding;
// an entry of a playlist that reports no children gets 1). Out position
// (optional) receives the number.
int32_t upnp_cp_move_playList_item(int32_t server, const char *entry_id, int32_t new_position,
                                   uint32_t *out_position) noexcept;

// Append each id, each item of a container (pages of 30), or each object of
// a queue that belongs to the server (only selected ones with
// selected_only), in order, until one fails; count (optional) receives the
// number appended.
int32_t upnp_cp_append_objects_to_playList(int32_t server, const char *playlist_id, const char *const *object_ids,
                                           int32_t number, int32_t *count) noexcept;
int32_t upnp_cp_append_container_to_playList(int32_t server, const char *playlist_id, const char *container_id,
                                             int32_t *count) noexcept;
int32_t upnp_cp_append_queue_to_playlist(upnp_cp_queue *queue, int32_t server, const char *playlist_id,
                                         int32_t selected_only, int32_t lock, int32_t *count) noexcept;

// DestroyObject of each queue object's id on its own server (only selected
// ones with selected_only), from the last object to the first; failures do
// not stop the walk. Count (optional) receives the number destroyed; the
// result is that of the last DestroyObject sent (the first object's).
int32_t upnp_cp_remove_queue_from_playlist(upnp_cp_queue *queue, int32_t selected_only, int32_t lock,
                                           int32_t *count) noexcept;
