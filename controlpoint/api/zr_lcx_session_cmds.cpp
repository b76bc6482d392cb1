/*
 * Answers the commands with which a client inspects and changes its own session. A handler opens
 * an answer for its command, works on the session under its lock or through the session functions,
 * and closes the answer with a result code, so a failure still yields a complete element. The two
 * event commands share one helper and differ only in the fetch and count functions handed to it.
 * The network scan ignores the session and gives no answer.
 */
#include "zr_lcx_session_cmds.h"

#include <cstdio>

#include "upnp_client_util.h"
#include "upnp_control.h"
#include "upnp_cp_ssdp.h"
#include "upnp_error.h"
#include "upnp_mem.h"
#include "zr_lcx_int.h"
#include "zr_lcx_rules.h"
#include "zr_lcx_session.h"

namespace {

// Finishes an answer when the session's lock could not be taken; the session may be gone by then,
// so none of its fields may be read on this path.
upnp_string *going_down(upnp_string *answer, const upnp_xml_node *command) {
  return zr_lcx_xml_result(answer, command, upnp_get_errmsg(UPNP_CLIENT_GOING_DOWN), UPNP_CLIENT_GOING_DOWN, -1);
}

// GetNetworkEvents and GetRendererEvents share everything but the queue.
typedef int32_t (*event_fetch)(zr_lcx_session *, uint32_t, upnp_string **, uint32_t *, uint32_t *);
typedef int32_t (*event_count)(zr_lcx_session *);

upnp_string *get_events(const upnp_xml_node *command, zr_lcx_session *session, event_fetch fetch,
                        event_count count) {
  upnp_string *answer = zr_lcx_xml_answer_open(command, nullptr, 256, 1);
  const char *requested = zr_lcx_wide_value(command, "NumRequested");
  // A NumRequested that is missing, zero or not led by a digit selects the counting branch, which
  // removes no events; 5 fetches and removes up to five. Zero must not reach fetch, which would
  // read it as all.
  const uint32_t number = zr_lcx_digit_led(requested) ? upnp_atoui(requested) : 0;
  uint32_t returned = 0;
  uint32_t total = 0;
  int32_t code = UPNP_CLIENT_OK;
  if (number > 0) {
    // The answer goes in by address because growing it may replace the string. A failure code
    // still runs through the counts and the closing tag below.
    code = fetch(session, number, &answer, &returned, &total);
  } else {
    // A negative count would become a huge total in the unsigned conversion, so it is reported as
    // 0.
    const int32_t queued = count(session);
    total = queued > 0 ? static_cast<uint32_t>(queued) : 0;
  }
  char line[96];
  snprintf(line, sizeof line, "<%s>%u</%s><%s>%u</%s>", "NumberReturned", static_cast<unsigned>(returned),
           "NumberReturned", "TotalMatches", static_cast<unsigned>(total), "TotalMatches");
  upnp_string *grown = upnp_string_concat(answer, line);
  if (grown) answer = grown;
  return zr_lcx_xml_result(answer, command, code == 0 ? ZR_LCX_TEXT_OK : upnp_get_errmsg(code),
                           static_cast<uint32_t>(code), -1);
}

}  // namespace

upnp_string *zr_lcx_cmd_get_session_info(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx_xml_answer_open(command, nullptr, 256, 1);
  if (!zr_lcx_lock_session(session)) return going_down(answer, command);
  zr_lcx__put_index(answer, "RendererIndex", session->current_renderer);
  zr_lcx__put_index(answer, "ServerIndex", session->current_server);
  // Appended without escaping because it is stored as finished XML, and under the lock because the
  // setter frees this text.
  upnp_string *grown = upnp_string_concat(answer, session->session_info ? session->session_info : "<SessionInfo/>");
  if (grown) answer = grown;
  zr_lcx_unlock_session(session);
  return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_OK, UPNP_CLIENT_OK, -1);
}

// Swaps the stored information: the answer carries the previous text, and a missing or empty
// SessionInfo element leaves the session with none.
upnp_string *zr_lcx_cmd_set_session_info(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx_xml_answer_open(command, nullptr, 256, 1);
  const upnp_xml_node *info = zr_lcx_find_child(command, "SessionInfo");
  if (!zr_lcx_lock_session(session)) return going_down(answer, command);
  upnp_string *grown = upnp_string_concat(answer, session->session_info ? session->session_info : "<SessionInfo/>");
  if (grown) answer = grown;
  zr_lcx__free(session->session_info);
  session->session_info = nullptr;
  if (info && (info->child || (info->value && info->value[0] != '\0') || info->attributes)) {
    // Stored as XML text with its values escaped, so it can be handed back
    // inside an answer as it came.
    upnp_string *xml = upnp_xml_tree_to_string_valid(info, false, true);
    if (xml && xml->data) session->session_info = upnp_strdup_impl(xml->data);
    upnp_string_free(xml);
  }
  zr_lcx_unlock_session(session);
  return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_OK, UPNP_CLIENT_OK, -1);
}

upnp_string *zr_lcx_cmd_change_polling(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx_xml_answer_open(command, nullptr, 128, 1);
  const int32_t enable = zr_lcx_tri_state(zr_lcx_child_value(command, "Enable"), ZR_LCX_TRI_KEEP);
  // Without a clear on or off the command is refused before the session's event queues are
  // touched.
  if (enable == ZR_LCX_TRI_KEEP)
    return zr_lcx_xml_result(answer, command, upnp_get_errmsg(UPNP_CLIENT_INVALID_PARAMETER),
                             UPNP_CLIENT_INVALID_PARAMETER, -1);
  zr_lcx_session_enable_polling_events(session, enable);
  return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_OK, UPNP_CLIENT_OK, -1);
}

upnp_string *zr_lcx_cmd_get_network_events(const upnp_xml_node *command, zr_lcx_session *session) {
  return get_events(command, session, zr_lcx_session_get_network_events, zr_lcx_session_get_network_event_count);
}

upnp_string *zr_lcx_cmd_get_renderer_events(const upnp_xml_node *command, zr_lcx_session *session) {
  return get_events(command, session, zr_lcx_session_get_renderer_events, zr_lcx_session_get_renderer_event_count);
}

// Returns null on every path, which the command loop takes as nothing to append.
upnp_string *zr_lcx_cmd_network_scan(const upnp_xml_node *command, zr_lcx_session *) {
  // Without a running engine there are no lists to renew and no one to
  // take the answers of a search.
  if (!upnp_control_threads_running()) return nullptr;
  if (zr_lcx_true_flag(zr_lcx_attribute(command, "reload")))
    upnp_cp_renew_device_lists();
  else
    upnp_control_scan_net(0);
  return nullptr;
}
