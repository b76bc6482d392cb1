#pragma once

// The XML commands that drive one media renderer: its transport (URI,
// transport and position information, play, stop, pause, the three kinds of
// seek), its rendering control (volume, dB volume, mute, maximum volume) and
// the tests of what it can play. Each is a handler of the command table
// (zr_lcx_xml.h): it takes the command element and the caller's session and
// returns a new answer. The renderer is read from the command's Index (or
// RendererIndex) with the session's current renderer as default.
//
// Play and Stop also touch the queue that the session plays on the renderer
// (zr_lcx_queue_engine.h): Play clears its stop request, Stop marks it
// stopped and tells the session's clients. No handler holds a lock while it
// talks to a device.

#include "zr_lcx_xml.h"

upnp_string *zr_lcx_cmd_get_transport_info(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_position_info(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_set_avtransport_uri(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_set_auto_selected_uri(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_volume(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_set_volume(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_volume_db(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_volume_db_range(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_set_volume_db(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_play(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_stop(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_pause(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_seek_byte(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_seek_time(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_seek_pct(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_mute(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_set_mute(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_max_volume(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_can_play_object(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_can_play_stream(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_can_play_url(const upnp_xml_node *command, zr_lcx_session *session);
upnp_string *zr_lcx_cmd_get_seek_capabilities(const upnp_xml_node *command, zr_lcx_session *session);

// The session's current renderer and server, read under its lock; -1 when
// none is set or the session cannot be locked.
int32_t zr_lcx_session_renderer(zr_lcx_session *session) noexcept;
int32_t zr_lcx_session_server(zr_lcx_session *session) noexcept;
