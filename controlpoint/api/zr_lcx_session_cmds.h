#pragma once

// The XML commands that concern the caller's session itself: its stored
// information, its event polling and its queued events, and a new network
// search. Each is a handler of the command table (zr_lcx_xml.h): it takes
// the command element and the session and returns a new answer, or null
// (NetworkScan, which answers nothing).

#include "zr_lcx_xml.h"

upnp_string *zr_lcx_cmd_get_session_info(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_set_session_info(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_change_polling(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_network_events(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_renderer_events(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_network_scan(const upnp_xml_node *command, zr_lcx_session *session);
