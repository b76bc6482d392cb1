#pragma once

// The XML commands about the devices rather than their content: the lists
// of servers and renderers, the session's current server and renderer (the
// defaults of every other command), selected fields of a device
// description, a device's icons and its event subscription. Each is a
// handler of the command table (zr_lcx_xml.h). The list commands walk the
// engine's tables under the engine's own lock; the current-device fields
// are single words written without the session lock.

#include "zr_lcx_xml.h"

upnp_string *zr_lcx_cmd_get_server_list(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_renderer_list(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_set_current_server(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_set_current_renderer(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_server_info(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_renderer_info(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_subscribe_renderer(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_unsubscribe_renderer(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_subscribe_server(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_unsubscribe_server(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_server_icons(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_renderer_icons(const upnp_xml_node *command, zr_lcx_session *session);
