#pragma once

// The XML commands that work on one media server: browsing and searching
// its ContentDirectory (in the simplified listing the API reads, or the
// server's own Browse answer passed through), its update id and
// capabilities, and changes of its content (playlists, titles, deletion,
// UpdateObject). Each is a handler of the command table (zr_lcx_xml.h):
// it reads its elements by the shared rules (zr_lcx_rules.h), makes one or
// two engine calls and returns a new answer.
//
// Texts read from a command reach the engine as the caller wrote them:
// plain values are escaped by the engine's envelope, and the values that
// travel as XML text (search criteria, tag values) are escaped once here.
// Texts the engine hands back are escaped once when an answer carries
// them; a server's own answer passed through stays as it came.

#include "zr_lcx_xml.h"

upnp_string *zr_lcx_cmd_browse_simple(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_search_simple(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_browse(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_system_update_id(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_sort_capabilities(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_search_capabilities(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_create_playlist(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_add_to_playlist(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_move_in_playlist(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_remove_from_playlist(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_rename_object(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_delete_object(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_update_object(const upnp_xml_node *command, zr_lcx_session *session);
