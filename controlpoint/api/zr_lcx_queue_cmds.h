#pragma once

// The XML commands that create, name, fill, reorder, select, copy, page
// through and release the play queues of a session. Each is a handler of
// the command table (zr_lcx_xml.h). A queue is named by its QueueID (most
// commands fall back to the session's default queue) and is held locked
// from the lookup to the command's last use of it. AddChildrenToQueue, the
// two playlist transfers and BrowseQueue with BrowseObjects talk to media
// servers while they hold the lock; each exchange is bounded by the
// control point's HTTP time-outs.

#include "zr_lcx_xml.h"

struct upnp_cp_queue;
struct upnp_cp_queue_object;

upnp_string *zr_lcx_cmd_create_queue(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_release_queue(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_queues(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_set_default_queue(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_set_default_queue_renderer(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_add_to_queue(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_add_children_to_queue(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_copy_queue_objects(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_clear_queue(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_remove_from_queue(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_move_in_queue_by_index(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_change_queue_object_selection(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_queue_contains_object(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_index_of_queue_object(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_browse_queue(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_add_queue_to_playlist(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_remove_queue_from_playlist(const upnp_xml_node *command, zr_lcx_session *session);

// The selection step: "toggle" flips the object's flag, "true" and "false"
// set it (nothing when it does not change), anything else does nothing;
// after a change <Index selected="true|false">position</Index> is appended.
// The caller holds the queue's lock.
void zr_lcx_queue_select_object(upnp_cp_queue *queue, upnp_cp_queue_object *object, int32_t position,
                                const char *select, upnp_string **answer) noexcept;
